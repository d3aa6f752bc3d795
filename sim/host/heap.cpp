// The module heap: counted, and able to refuse on request.
#include <cstdlib>
#include <mutex>

#include "ctl/hostctl.h"
#include "host/heap.h"

namespace {

struct heap_state {
    std::mutex m;
    size_t bytes = 0;
    size_t allocations = 0;
    int fail_after = 0;
    int fail_count = 0;
};

heap_state &hs() {
    static heap_state *h = new heap_state;
    return *h;
}

// Each block carries its size in front, aligned for any object.
constexpr size_t kHeader = 16;

}  // namespace

HOST_API void *host_heap_alloc(host_module_id, size_t size) {
    heap_state &h = hs();
    {
        std::lock_guard<std::mutex> g(h.m);
        if (h.fail_count > 0) {
            if (h.fail_after > 0) {
                h.fail_after--;
            } else {
                h.fail_count--;
                return nullptr;
            }
        }
    }
    if (size > (SIZE_MAX >> 1)) return nullptr;
    auto *p = static_cast<unsigned char *>(malloc(size + kHeader));
    if (!p) return nullptr;
    *reinterpret_cast<size_t *>(p) = size;
    std::lock_guard<std::mutex> g(h.m);
    h.bytes += size;
    h.allocations++;
    return p + kHeader;
}

HOST_API void host_heap_free(host_module_id, void *ptr) {
    if (!ptr) return;
    auto *p = static_cast<unsigned char *>(ptr) - kHeader;
    size_t size = *reinterpret_cast<size_t *>(p);
    {
        heap_state &h = hs();
        std::lock_guard<std::mutex> g(h.m);
        h.bytes -= size;
        h.allocations--;
    }
    free(p);
}

namespace hostctl {

void heap_fail(int after, int count) {
    std::lock_guard<std::mutex> g(hs().m);
    hs().fail_after = after;
    hs().fail_count = count;
}

size_t heap_bytes_in_use() {
    std::lock_guard<std::mutex> g(hs().m);
    return hs().bytes;
}

size_t heap_allocations_in_use() {
    std::lock_guard<std::mutex> g(hs().m);
    return hs().allocations;
}

}  // namespace hostctl
