// The module heaps: one per module, sized by the module template's initial and maximum sizes,
// counted, and able to refuse on request.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "ctl/hostctl.h"
#include "ctl/hostctl_mem.h"
#include "host/heap.h"
#include "internal.h"
#include "mem_internal.h"

namespace {

constexpr size_t kDefaultInitial = 102400;
constexpr size_t kDefaultMax = 536870912;

struct module_heap {
    size_t initial = kDefaultInitial;
    size_t max = kDefaultMax;
    size_t size = kDefaultInitial;
    size_t bytes = 0;
};

struct heap_state {
    std::mutex m;
    std::map<host_module_id, module_heap> heaps;
    size_t bytes = 0;
    size_t allocations = 0;
    size_t largest = 0;  // the largest size asked for since the last reset, refused ones included
    hostimpl::refusal fail;
};

heap_state &hs() {
    static heap_state *h = new heap_state;
    return *h;
}

// Each block carries its size and heap in front, aligned for any object.
struct block_header {
    uint64_t size;
    uint32_t module;
    uint32_t magic;
};
static_assert(sizeof(block_header) == 16);
constexpr uint32_t kMagic = 0x48454150;  // marks a live block

// Whether the heap can hold `size` more bytes, growing it if need be. With the lock held.
bool reserve(module_heap &h, size_t size) {
    if (size > h.max || h.bytes > h.max - size) return false;
    size_t need = h.bytes + size;
    if (need > h.size) h.size = std::min(h.max, std::max(need, h.size * 2));
    h.bytes = need;
    return true;
}

}  // namespace

HOST_API void *host_heap_alloc(host_module_id module, size_t size) {
    heap_state &h = hs();
    {
        std::lock_guard<std::mutex> g(h.m);
        h.largest = std::max(h.largest, size);
        if (h.fail.fire()) return nullptr;
        if (!reserve(h.heaps[module], size)) return nullptr;
    }
    auto *p = static_cast<unsigned char *>(malloc(size + sizeof(block_header)));
    std::lock_guard<std::mutex> g(h.m);
    if (!p) {
        h.heaps[module].bytes -= size;
        return nullptr;
    }
    auto *hdr = reinterpret_cast<block_header *>(p);
    hdr->size = size;
    hdr->module = module;
    hdr->magic = kMagic;
    h.bytes += size;
    h.allocations++;
    return p + sizeof(block_header);
}

HOST_API void host_heap_free(host_module_id, void *ptr) {
    if (!ptr) return;
    auto *p = static_cast<unsigned char *>(ptr) - sizeof(block_header);
    auto *hdr = reinterpret_cast<block_header *>(p);
    if (hdr->magic != kMagic) {
        hostimpl::violation("free of %p, which is no live block of a module heap", ptr);
        return;
    }
    hdr->magic = 0;
    {
        heap_state &h = hs();
        std::lock_guard<std::mutex> g(h.m);
        h.heaps[hdr->module].bytes -= hdr->size;
        h.bytes -= hdr->size;
        h.allocations--;
    }
    free(p);
}

namespace hostimpl {

void heap_fail_clear() {
    std::lock_guard<std::mutex> g(hs().m);
    hs().fail.set(0, 0);
}

}  // namespace hostimpl

namespace hostctl {

void heap_fail(int after, int count) {
    std::lock_guard<std::mutex> g(hs().m);
    hs().fail.set(after, count);
}

size_t heap_bytes_in_use() {
    std::lock_guard<std::mutex> g(hs().m);
    return hs().bytes;
}

size_t heap_allocations_in_use() {
    std::lock_guard<std::mutex> g(hs().m);
    return hs().allocations;
}

size_t heap_largest_request() {
    std::lock_guard<std::mutex> g(hs().m);
    return hs().largest;
}

void heap_largest_reset() {
    std::lock_guard<std::mutex> g(hs().m);
    hs().largest = 0;
}

bool heap_configure(host_module_id module, size_t initial, size_t max) {
    std::lock_guard<std::mutex> g(hs().m);
    module_heap &h = hs().heaps[module];
    if (initial > max || h.bytes > max) return false;
    h.initial = initial;
    h.max = max;
    h.size = std::max(initial, h.bytes);
    return true;
}

heap_info heap_state(host_module_id module) {
    std::lock_guard<std::mutex> g(hs().m);
    const module_heap &h = hs().heaps[module];
    return heap_info{h.initial, h.max, h.size, h.bytes};
}

}  // namespace hostctl
