// The module heap.
#include "devkit/mem.h"
#include "host/heap.h"
#include "host/module.h"
#include "host/sched.h"

// Every call ends at one host heap under this module's handle. The atomic variants differ only in
// skipping the might-sleep notice; node and size arguments are ignored.
QTX_API void *kqtx_malloc(size_t size) {
    host_might_sleep("kqtx_malloc");
    return host_heap_alloc(host_module_self(), size);
}

QTX_API void *kqtx_malloc_node(size_t size, int) { return kqtx_malloc(size); }

QTX_API void *kqtx_malloc_atomic(size_t size) { return host_heap_alloc(host_module_self(), size); }

QTX_API void *kqtx_malloc_atomic_node(size_t size, int) { return kqtx_malloc_atomic(size); }

QTX_API void kqtx_free(void *p, size_t) { host_heap_free(host_module_self(), p); }
