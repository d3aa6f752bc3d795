// The private heap for large objects: one allocation space of its own (a private jemalloc arena)
// over segments of host memory, each 64,512 pages of the pool "qtxVM" mapped at one virtual
// range. The arena's only source of memory is iqtx_more_core, and every call into the arena,
// hooks included, runs under "vmem_mtx".
#include <jemalloc/jemalloc.h>
#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "host/mem.h"
#include "host/module.h"
#include "mem_internal.h"

// The allocator's entry points, renamed in the platform layer's own copy of it.
extern "C" void *qtx_jemalloc_mallocx(size_t size, int flags);
extern "C" void qtx_jemalloc_dallocx(void *ptr, int flags);
extern "C" int qtx_jemalloc_mallctl(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t newlen);

namespace {

struct qtx_vm_segment {
    qtx_vm_segment *next;  // the older segment
    u8 *base;
    u8 *brk;               // first unused address
    u64 size;              // bytes
};

// Large extents are taken in steps of this much at most, so that the arena's growth does not
// leave long unused tails in the segments.
constexpr size_t kArenaGrowLimit = 4u << 20;

nexora_mutex vmem_mtx;
bool vmem_mtx_made;
host_mempool *vm_pool;     // "qtxVM"
u64 vm_pool_pages;         // its reservation and limit
qtx_vm_segment *segments;  // newest first

unsigned arena_index;
unsigned tcache_index;
bool arena_made;
bool tcache_made;
int arena_flags;
bool heap_ready;  // kqtx_vmalloc may use the arena

qtx_vm_segment *segment_of(const void *p) {
    auto *a = static_cast<const u8 *>(p);
    for (qtx_vm_segment *s = segments; s; s = s->next)
        if (a >= s->base && a < s->base + s->size) return s;
    return nullptr;
}

// Gives the raise of "qtxVM" back after a segment could not be made from it.
void undo_pool_raise() {
    vm_pool_pages -= QTX_VM_SEGMENT_PAGES;
    host_mempool_set_size(vm_pool, vm_pool_pages, vm_pool_pages);
}

// ---- the arena's hooks (called with "vmem_mtx" held, from inside the allocator) ----

void *vm_extent_alloc(extent_hooks_t *, void *new_addr, size_t size, size_t alignment, bool *zero, bool *commit,
                      unsigned) {
    // Growing an extent in place would need the break right behind it; the allocator moves instead.
    if (new_addr) return nullptr;
    if (alignment < QTX_PAGE_SIZE) alignment = QTX_PAGE_SIZE;
    if (size == 0 || alignment > QTX_VM_SEGMENT_BYTES || size > QTX_VM_SEGMENT_BYTES - (alignment - QTX_PAGE_SIZE))
        return nullptr;
    // Breaks advance by whole pages, so this much always holds an aligned extent.
    u64 want = size + alignment - QTX_PAGE_SIZE;
    void *old = iqtx_more_core(static_cast<i64>(want));
    if (old == QTX_MORE_CORE_FAIL) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(old);
    uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t)(alignment - 1);
    if (aligned + size > start + want) return nullptr;
    void *p = reinterpret_cast<void *>(aligned);
    // Pages of a segment hold whatever their last user left.
    if (*zero) memset(p, 0, size);
    *commit = true;
    return p;
}

// Memory goes back to the host only at unload: the allocator keeps what it frees.
bool vm_extent_dalloc(extent_hooks_t *, void *, size_t, bool, unsigned) { return true; }
void vm_extent_destroy(extent_hooks_t *, void *, size_t, bool, unsigned) {}
bool vm_extent_split(extent_hooks_t *, void *, size_t, size_t, size_t, bool, unsigned) { return false; }

// Segments that happen to lie side by side are still separate mappings.
bool vm_extent_merge(extent_hooks_t *, void *a, size_t, void *b, size_t, bool, unsigned) {
    qtx_vm_segment *s = segment_of(a);
    return !s || s != segment_of(b);
}

extent_hooks_t vm_hooks = {
    vm_extent_alloc, vm_extent_dalloc, vm_extent_destroy, nullptr, nullptr, nullptr, nullptr,
    vm_extent_split, vm_extent_merge,
};

int arena_set(const char *what, void *value, size_t len) {
    char name[64];
    kqtx_snprintf(name, sizeof name, "arena.%u.%s", arena_index, what);
    return qtx_jemalloc_mallctl(name, nullptr, nullptr, value, len);
}

// With "vmem_mtx" held and the first segment made.
int vm_arena_create() {
    // The allocator's own threads would call the hooks outside the mutex; whatever settings it
    // found in the environment, it runs none.
    bool off = false;
    qtx_jemalloc_mallctl("background_thread", nullptr, nullptr, &off, sizeof off);
    extent_hooks_t *hooks = &vm_hooks;
    size_t len = sizeof arena_index;
    if (qtx_jemalloc_mallctl("arenas.create", &arena_index, &len, &hooks, sizeof hooks) != 0) return -1;
    arena_made = true;
    // Freed memory is kept by the arena at once: no deferred purging, which could reach the hooks
    // from outside the mutex.
    ssize_t decay = 0;
    size_t grow = kArenaGrowLimit;
    if (arena_set("dirty_decay_ms", &decay, sizeof decay) != 0 || arena_set("muzzy_decay_ms", &decay, sizeof decay) != 0 ||
        arena_set("retain_grow_limit", &grow, sizeof grow) != 0)
        return -1;
    len = sizeof tcache_index;
    if (qtx_jemalloc_mallctl("tcache.create", &tcache_index, &len, nullptr, 0) != 0) return -1;
    tcache_made = true;
    arena_flags = MALLOCX_ARENA(arena_index) | MALLOCX_TCACHE(tcache_index);
    return 0;
}

// With "vmem_mtx" held.
void vm_arena_destroy() {
    if (tcache_made) qtx_jemalloc_mallctl("tcache.destroy", nullptr, nullptr, &tcache_index, sizeof tcache_index);
    tcache_made = false;
    if (arena_made) {
        char name[64];
        kqtx_snprintf(name, sizeof name, "arena.%u.destroy", arena_index);
        qtx_jemalloc_mallctl(name, nullptr, nullptr, nullptr, 0);
    }
    arena_made = false;
    arena_flags = 0;
}

}  // namespace

QTX_API int iqtx_new_heap(void) {
    if (vm_pool) {
        vm_pool_pages += QTX_VM_SEGMENT_PAGES;
        int rc = host_mempool_set_size(vm_pool, vm_pool_pages, vm_pool_pages);
        if (rc != 0) {
            vm_pool_pages -= QTX_VM_SEGMENT_PAGES;
            kqtx_print(QTX_ERR "Error %d in mod mem pool size.\n", rc);
            kqtx_print(QTX_ERR "Error %d in expand pool.\n", -1);
            return -1;
        }
    } else {
        int rc = host_mempool_create(host_module_self(), "qtxVM", QTX_VM_SEGMENT_PAGES, QTX_VM_SEGMENT_PAGES, &vm_pool);
        if (rc != 0) {
            vm_pool = nullptr;
            kqtx_print(QTX_ERR "Error %d in create VM pool\n", rc);
            kqtx_print(QTX_ERR "Error %d in expand pool.\n", -1);
            return -1;
        }
        vm_pool_pages = QTX_VM_SEGMENT_PAGES;
    }
    bool first = segments == nullptr;

    auto *seg = static_cast<qtx_vm_segment *>(kqtx_malloc(sizeof(qtx_vm_segment)));
    auto *pages = static_cast<host_pfn *>(kqtx_malloc(QTX_VM_SEGMENT_PAGES * sizeof(host_pfn)));
    if (!seg || !pages) {
        kqtx_free(pages, QTX_VM_SEGMENT_PAGES * sizeof(host_pfn));
        kqtx_free(seg, sizeof(qtx_vm_segment));
        if (!first) undo_pool_raise();
        return -1;
    }

    u32 held = 0;
    while (held < QTX_VM_SEGMENT_PAGES && host_page_alloc(vm_pool, HOST_PAGE_NOWAIT, &pages[held]) == 0) held++;
    if (held == 0) {
        kqtx_print(QTX_ERR "Could not allocate pages for new" " vm heap.\n");
        kqtx_free(pages, QTX_VM_SEGMENT_PAGES * sizeof(host_pfn));
        kqtx_free(seg, sizeof(qtx_vm_segment));
        if (!first) undo_pool_raise();
        return -1;
    }

    void *addr = nullptr;
    int rc = host_map_pages(pages, held, &addr);
    if (rc != 0) {
        kqtx_print(QTX_ERR "Error %d from vmk_Map()\n", rc);
        while (held > 0) host_page_free(vm_pool, pages[--held]);
        kqtx_free(pages, QTX_VM_SEGMENT_PAGES * sizeof(host_pfn));
        kqtx_free(seg, sizeof(qtx_vm_segment));
        if (!first) undo_pool_raise();
        return -1;
    }

    kqtx_free(pages, QTX_VM_SEGMENT_PAGES * sizeof(host_pfn));
    seg->base = seg->brk = static_cast<u8 *>(addr);
    seg->size = (u64)held * QTX_PAGE_SIZE;
    seg->next = segments;
    segments = seg;
    kqtx_print(QTX_INF "Successfully created new" " heap of %u MB.\n", (unsigned)(seg->size >> 20));
    return 0;
}

QTX_API void *iqtx_more_core(i64 increment) {
    if (!segments) return QTX_MORE_CORE_FAIL;
    if (increment == 0) return segments->brk;
    if (increment < 0) {
        kqtx_print(QTX_ERR "Cannot handle trim to morecore.\n");
        return QTX_MORE_CORE_FAIL;
    }
    u64 inc = static_cast<u64>(increment);
    // No segment can hold it: refuse before taking host memory that would stay unused.
    if (inc > QTX_VM_SEGMENT_BYTES) return QTX_MORE_CORE_FAIL;
    // Any segment with room serves, so that the tails of older segments and a segment the host
    // gave short are used before the heap grows again.
    qtx_vm_segment *seg = segments;
    while (seg && seg->size - (u64)(seg->brk - seg->base) < inc) seg = seg->next;
    if (!seg) {
        if (iqtx_new_heap() != 0) return QTX_MORE_CORE_FAIL;
        seg = segments;
        if (seg->size < inc) return QTX_MORE_CORE_FAIL;
    }
    u8 *old = seg->brk;
    seg->brk += inc;
    return old;
}

QTX_API int iqtx_init_vmalloc(void) {
    if (vm_pool) return 0;
    nexora_mutex_init(&vmem_mtx, "vmem_mtx");
    vmem_mtx_made = true;
    nexora_mutex_lock(&vmem_mtx);
    int rc = iqtx_new_heap();
    if (rc == 0) rc = vm_arena_create();
    if (rc == 0) __atomic_store_n(&heap_ready, true, __ATOMIC_RELEASE);
    nexora_mutex_unlock(&vmem_mtx);
    if (rc != 0) {
        kqtx_print(QTX_ERR "Unable to create VM pool.\n");
        iqtx_cleanup_vmalloc();
        return -1;
    }
    return 0;
}

QTX_API void iqtx_cleanup_vmalloc(void) {
    if (!vmem_mtx_made) return;
    nexora_mutex_lock(&vmem_mtx);
    __atomic_store_n(&heap_ready, false, __ATOMIC_RELEASE);
    vm_arena_destroy();
    while (segments) {
        qtx_vm_segment *seg = segments;
        for (u64 off = 0; off < seg->size; off += QTX_PAGE_SIZE)
            host_page_free(vm_pool, host_virt_to_page(seg->base + off));
        host_unmap_pages(seg->base);
        segments = seg->next;
        kqtx_free(seg, sizeof(qtx_vm_segment));
    }
    if (vm_pool) host_mempool_destroy(vm_pool);
    vm_pool = nullptr;
    vm_pool_pages = 0;
    nexora_mutex_unlock(&vmem_mtx);
    nexora_mutex_destroy(&vmem_mtx);
    vmem_mtx_made = false;
}

QTX_API void *kqtx_vmalloc(size_t size) {
    if (!__atomic_load_n(&heap_ready, __ATOMIC_ACQUIRE)) return nullptr;
    nexora_mutex_lock(&vmem_mtx);
    void *p = qtx_jemalloc_mallocx(size ? size : 1, arena_flags);
    nexora_mutex_unlock(&vmem_mtx);
    return p;
}

QTX_API void kqtx_vfree(void *p, size_t) {
    if (!p || !__atomic_load_n(&heap_ready, __ATOMIC_ACQUIRE)) return;
    nexora_mutex_lock(&vmem_mtx);
    qtx_jemalloc_dallocx(p, arena_flags);
    nexora_mutex_unlock(&vmem_mtx);
}
