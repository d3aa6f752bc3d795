// Coherent DMA memory and the registry of bus addresses. The host gives out bus addresses itself
// (as an I/O memory management unit would), so memory of any kind can be made reachable by a
// device; a device model turns a bus address back into host memory through this one registry.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "ctl/hostctl_mem.h"
#include "host/mem.h"
#include "host/pci.h"
#include "host/sched.h"
#include "internal.h"
#include "mem_internal.h"

namespace {

// Being above zero, this also keeps 0 free as the failure value of dma_bus_register.
constexpr uint64_t kBusBase = 0x10000000;     // nothing is reachable below
constexpr uint64_t kBusEnd = 1ull << 48;      // nor above

// A device reaches just the len bytes from key + offset; the rest of the span is padding that
// keeps the next region on a page boundary.
struct region {
    uint64_t span;         // bus space taken, whole pages from the key
    uint64_t offset;       // where the registered bytes start inside it
    uint64_t len;          // registered bytes
    unsigned char *va;     // host address of the first registered byte
    host_pci_dev *dev;
};

struct coherent {
    void *va;
    size_t len;
    host_pci_dev *dev;
};

struct stream {
    host_pci_dev *dev;
    uint32_t len;
    int dir;
};

// regions holds every mapping, whoever made it, while buffers, streams and premapped record which
// interface made it and so which call may release it. m guards all of them. dma_bus_register and
// dma_bus_unregister lock m themselves, so callers must let go of it first.
struct dma_state {
    std::mutex m;
    std::map<uint64_t, region> regions;   // by page-aligned bus start
    std::map<uint64_t, coherent> buffers;  // by bus address
    std::map<uint64_t, stream> streams;    // streaming mappings, by bus address
    std::map<uint64_t, size_t> premapped;  // mappings of the storage stack, by bus address
    hostimpl::refusal fail;
    hostimpl::refusal map_fail;
};

dma_state &ds() {
    static dma_state *d = new dma_state;
    return *d;
}

uint64_t round_up_page(uint64_t n) { return (n + HOST_PAGE_SIZE - 1) & ~(HOST_PAGE_SIZE - 1); }

}  // namespace

namespace hostimpl {

// Returns the bus address of va, or 0 when the arguments are bad or no gap fits. The address keeps
// va's offset within its page. Nothing is copied, so the memory must outlive the registration.
uint64_t dma_bus_register(host_pci_dev *dev, void *va, size_t len) {
    if (!va || len == 0) return 0;
    uint64_t mask = dev ? host_pci_dma_mask(dev) : 0xFFFFFFFFull;
    // end is exclusive, hence mask + 1; a mask of all ones would wrap to 0 and is taken as kBusEnd
    // instead.
    uint64_t end = std::min(kBusEnd, mask == ~0ull ? kBusEnd : mask + 1);
    uint64_t offset = reinterpret_cast<uintptr_t>(va) & (HOST_PAGE_SIZE - 1);
    // Checked before the sum below, so that offset + len and its rounding cannot wrap.
    if (len > kBusEnd) return 0;
    uint64_t span = round_up_page(offset + len);
    dma_state &d = ds();
    std::lock_guard<std::mutex> g(d.m);
    // First fit in the gaps between registrations.
    uint64_t at = kBusBase;
    // The map is in address order and its regions never overlap, so one pass is enough. With one
    // page taken at 0x10000000 and the next region at 0x10003000, a span of 0x2000 moves past the
    // first and stops at 0x10001000, where it fits exactly.
    for (auto &[start, r] : d.regions) {
        if (start >= at + span) break;
        at = std::max(at, start + r.span);
    }
    if (at + span > end) return 0;
    d.regions[at] = region{span, offset, len, static_cast<unsigned char *>(va), dev};
    return at + offset;
}

bool dma_bus_unregister(uint64_t bus) {
    dma_state &d = ds();
    std::lock_guard<std::mutex> g(d.m);
    auto it = d.regions.find(bus & ~(HOST_PAGE_SIZE - 1));
    // Takes back just the exact address that was handed out; one further inside the region has
    // another offset, or another page and so no key.
    if (it == d.regions.end() || it->second.offset != (bus & (HOST_PAGE_SIZE - 1))) return false;
    d.regions.erase(it);
    return true;
}

void mem_fail_clear_dma() {
    std::lock_guard<std::mutex> g(ds().m);
    ds().fail.set(0, 0);
    ds().map_fail.set(0, 0);
}

}  // namespace hostimpl

HOST_API void *host_dma_alloc_coherent(host_pci_dev *dev, size_t size, uint64_t *bus) {
    host_might_sleep("host_dma_alloc_coherent");
    // The size limit keeps round_up_page from wrapping.
    if (!dev || size == 0 || !bus || size > (SIZE_MAX >> 1)) return nullptr;
    {
        std::lock_guard<std::mutex> g(ds().m);
        if (ds().fail.fire()) return nullptr;
    }
    size_t len = round_up_page(size);
    void *va = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (va == MAP_FAILED) return nullptr;
    // Registers size, not len, so a device running past the requested bytes into the page's
    // padding is not resolved. mmap returns page-aligned, zeroed memory, so the bus address is
    // page-aligned too.
    uint64_t b = hostimpl::dma_bus_register(dev, va, size);
    if (!b) {
        munmap(va, len);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(ds().m);
    ds().buffers[b] = coherent{va, len, dev};
    *bus = b;
    return va;
}

HOST_API void host_dma_free_coherent(host_pci_dev *dev, size_t size, void *addr, uint64_t bus) {
    dma_state &d = ds();
    std::unique_lock<std::mutex> g(d.m);
    auto it = d.buffers.find(bus);
    // Sizes are compared after rounding, so any size that fills the same number of pages matches.
    if (it == d.buffers.end() || it->second.va != addr || it->second.dev != dev ||
        it->second.len != round_up_page(size)) {
        // Unlocked before reporting, because a violation handler that calls back into this
        // registry, say for dma_buffers_live, would deadlock on m.
        g.unlock();
        hostimpl::violation("free of coherent DMA memory %p (bus %#llx, %zu bytes) that was not so allocated", addr,
                            static_cast<unsigned long long>(bus), size);
        return;
    }
    size_t len = it->second.len;
    d.buffers.erase(it);
    g.unlock();
    // The bus address goes before the memory, so that dma_resolve cannot find a region whose pages
    // are already unmapped.
    hostimpl::dma_bus_unregister(bus);
    munmap(addr, len);
}

HOST_API uint64_t host_dma_map_page(host_pci_dev *dev, host_pfn pfn, uint32_t offset, uint32_t len, int dir) {
    // The sum is made in 64 bits because two uint32_t values could wrap and pass. Bad arguments
    // return before map_fail.fire(), so they do not use up a planned refusal.
    if (!dev || pfn == 0 || len == 0 || uint64_t(offset) + len > HOST_PAGE_SIZE) return HOST_DMA_BAD_ADDR;
    auto *page = static_cast<unsigned char *>(host_page_address(pfn));
    if (!page) return HOST_DMA_BAD_ADDR;
    {
        std::lock_guard<std::mutex> g(ds().m);
        if (ds().map_fail.fire()) return HOST_DMA_BAD_ADDR;
    }
    uint64_t bus = hostimpl::dma_bus_register(dev, page + offset, len);
    if (!bus) return HOST_DMA_BAD_ADDR;
    std::lock_guard<std::mutex> g(ds().m);
    ds().streams[bus] = stream{dev, len, dir};
    return bus;
}

HOST_API void host_dma_unmap_page(host_pci_dev *dev, uint64_t bus, uint32_t len, int dir) {
    dma_state &d = ds();
    std::unique_lock<std::mutex> g(d.m);
    auto it = d.streams.find(bus);
    // Device, length and direction must all repeat those of host_dma_map_page. On a mismatch the
    // mapping stays in place.
    if (it == d.streams.end() || it->second.dev != dev || it->second.len != len || it->second.dir != dir) {
        bool premapped = d.premapped.count(bus) != 0;
        g.unlock();
        hostimpl::violation("unmap of DMA address %#llx (%u bytes, direction %d) that %s", static_cast<unsigned long long>(bus),
                            len, dir, premapped ? "came premapped from the storage stack" : "no streaming mapping made");
        return;
    }
    d.streams.erase(it);
    g.unlock();
    hostimpl::dma_bus_unregister(bus);
}

HOST_API void *host_dma_bus_to_virt(uint64_t bus) { return hostctl::dma_resolve(bus, 1); }

namespace hostctl {

int dma_mappings_live() {
    std::lock_guard<std::mutex> g(ds().m);
    return static_cast<int>(ds().streams.size());
}

void dma_map_fail(int after, int count) {
    std::lock_guard<std::mutex> g(ds().m);
    ds().map_fail.set(after, count);
}

// Does not consult map_fail, so refusals set by dma_map_fail hit host_dma_map_page alone. Being
// kept apart from streams, these mappings are also left out of dma_mappings_live.
uint64_t dma_premap(host_pci_dev *dev, void *va, size_t len) {
    uint64_t bus = hostimpl::dma_bus_register(dev, va, len);
    if (!bus) return 0;
    std::lock_guard<std::mutex> g(ds().m);
    ds().premapped[bus] = len;
    return bus;
}

void dma_premap_release(uint64_t bus) {
    {
        std::lock_guard<std::mutex> g(ds().m);
        // An unknown or already released address ends here, which keeps this call from
        // unregistering a coherent buffer or a streaming mapping.
        if (!ds().premapped.erase(bus)) return;
    }
    hostimpl::dma_bus_unregister(bus);
}

int dma_buffers_live() {
    std::lock_guard<std::mutex> g(ds().m);
    return static_cast<int>(ds().buffers.size());
}

void dma_fail(int after, int count) {
    std::lock_guard<std::mutex> g(ds().m);
    ds().fail.set(after, count);
}

// The pointer is used after m is released, so it is good only while the mapping lasts.
void *dma_resolve(uint64_t bus, size_t len) {
    dma_state &d = ds();
    std::lock_guard<std::mutex> g(d.m);
    // upper_bound gives the first region starting beyond bus, so the one before it is the only
    // candidate; at begin() there is none.
    auto it = d.regions.upper_bound(bus);
    if (it == d.regions.begin()) return nullptr;
    --it;
    const region &r = it->second;
    uint64_t first = it->first + r.offset;
    // Compared by subtraction so that bus + len cannot overflow; len > r.len comes first to keep
    // r.len - len from wrapping. In a region of 0x100 bytes, 0x40 bytes may start at most 0xC0 in.
    if (bus < first || len > r.len || bus - first > r.len - len) return nullptr;
    return r.va + (bus - first);
}

void *dma_resolve_part(uint64_t bus, size_t *len) {
    dma_state &d = ds();
    std::lock_guard<std::mutex> g(d.m);
    auto it = d.regions.upper_bound(bus);
    if (it == d.regions.begin() || !*len) return nullptr;
    --it;
    const region &r = it->second;
    uint64_t first = it->first + r.offset;
    if (bus < first || bus - first >= r.len) return nullptr;
    *len = std::min<uint64_t>(*len, r.len - (bus - first));
    return r.va + (bus - first);
}

// Walks from mapping to mapping; dma_resolve_part yields at least one byte on success, so the loop
// ends. An empty range counts as mapped. m is taken anew for each part, so the answer is no
// snapshot if mappings change meanwhile.
bool dma_mapped(uint64_t bus, size_t len) {
    while (len) {
        size_t n = len;
        if (!dma_resolve_part(bus, &n)) return false;
        bus += n;
        len -= n;
    }
    return true;
}

}  // namespace hostctl
