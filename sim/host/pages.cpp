// Mappings of scattered machine pages at one contiguous virtual range. Each range is reserved
// whole, then every run of consecutive pages is mapped over it from the file behind machine
// memory, so the range and the host's own view share the pages.
#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "ctl/hostctl_mem.h"
#include "host/mem.h"
#include "host/sched.h"
#include "internal.h"
#include "mem_internal.h"

namespace {

// Shows scattered machine pages as one contiguous range and remembers which page lies behind each
// address. A successful map records the page numbers under the range's start address; the unmap
// needs exactly that address, while the page lookup takes any address inside the range. The table
// of ranges and the injected failure share one mutex, which is not held during the mmap and munmap
// calls.
struct mapping {
    size_t count;
    std::vector<host_pfn> pfns;
};

struct mappings {
    std::mutex m;
    std::map<uintptr_t, mapping> by_start;
    hostimpl::refusal fail;
};

mappings &maps() {
    static mappings *m = new mappings;
    return *m;
}

}  // namespace

HOST_API int host_map_pages(const host_pfn *pfns, size_t count, void **addr) {
    host_might_sleep("host_map_pages");
    // The bound on count keeps count * HOST_PAGE_SIZE from overflowing size_t.
    if (!pfns || count == 0 || !addr || count > (SIZE_MAX >> HOST_PAGE_SHIFT)) return -EINVAL;
    for (size_t i = 0; i < count; ++i)
        if (!hostimpl::page_held(pfns[i])) return -EINVAL;
    mappings &ms = maps();
    {
        std::lock_guard<std::mutex> g(ms.m);
        if (ms.fail.fire()) return -ENOMEM;
    }
    size_t len = count * HOST_PAGE_SIZE;
    void *range = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return -ENOMEM;
    auto *base = static_cast<unsigned char *>(range);
    int fd = hostimpl::machine_fd();
    for (size_t i = 0; i < count;) {
        // Pages 7, 8, 9, 20 make a run of three and a run of one, so two mmap calls instead of
        // four. MAP_FIXED replaces that part of the reservation in place.
        size_t run = 1;
        while (i + run < count && pfns[i + run] == pfns[i] + run) run++;
        void *at = mmap(base + i * HOST_PAGE_SIZE, run * HOST_PAGE_SIZE, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(hostimpl::page_file_offset(pfns[i])));
        if (at == MAP_FAILED) {
            // Unmapping the full length drops the runs already mapped along with the rest of the
            // reservation.
            munmap(range, len);
            return -ENOMEM;
        }
        i += run;
    }
    std::lock_guard<std::mutex> g(ms.m);
    ms.by_start[reinterpret_cast<uintptr_t>(base)] = mapping{count, std::vector<host_pfn>(pfns, pfns + count)};
    *addr = range;
    return 0;
}

HOST_API void host_unmap_pages(void *addr) {
    mappings &ms = maps();
    std::unique_lock<std::mutex> g(ms.m);
    auto it = ms.by_start.find(reinterpret_cast<uintptr_t>(addr));
    if (it == ms.by_start.end()) {
        g.unlock();
        hostimpl::violation("unmap of %p, which starts no mapping", addr);
        return;
    }
    size_t len = it->second.count * HOST_PAGE_SIZE;
    // The entry goes before the munmap: once the range is free, another thread may get the same
    // address and record it, and a late erase would remove that new entry.
    ms.by_start.erase(it);
    g.unlock();
    munmap(addr, len);
}

namespace hostimpl {

host_pfn mapping_page_of(const void *addr) {
    mappings &ms = maps();
    auto a = reinterpret_cast<uintptr_t>(addr);
    std::lock_guard<std::mutex> g(ms.m);
    // upper_bound finds the first range starting after the address, so the one before it is the
    // only candidate. The index check then rejects addresses past its end. 0 means no mapping.
    auto it = ms.by_start.upper_bound(a);
    if (it == ms.by_start.begin()) return 0;
    --it;
    size_t index = (a - it->first) / HOST_PAGE_SIZE;
    if (index >= it->second.count) return 0;
    return it->second.pfns[index];
}

void mem_fail_clear_maps() {
    std::lock_guard<std::mutex> g(maps().m);
    maps().fail.set(0, 0);
}

}  // namespace hostimpl

namespace hostctl {

int mappings_live() {
    std::lock_guard<std::mutex> g(maps().m);
    return static_cast<int>(maps().by_start.size());
}

void map_fail(int after, int count) {
    std::lock_guard<std::mutex> g(maps().m);
    maps().fail.set(after, count);
}

}  // namespace hostctl
