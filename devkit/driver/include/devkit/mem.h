// Driver memory: the module heap for ordinary records, the private heap for large objects, the
// page pool for single pages, coherent DMA memory, memory statistics per channel and pools of
// preallocated pages.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

struct kqtx_pci_dev;  // the host's PCI device record (devkit/pci.h)

#define QTX_PAGE_SIZE 4096UL

// ---- module heap ----
// kqtx_malloc may sleep; the atomic forms never do. The node is ignored, and the size given to
// kqtx_free is not used.
QTX_API void *kqtx_malloc(size_t size);
QTX_API void *kqtx_malloc_node(size_t size, int node);
QTX_API void *kqtx_malloc_atomic(size_t size);
QTX_API void *kqtx_malloc_atomic_node(size_t size, int node);
QTX_API void kqtx_free(void *p, size_t size);

// ---- load and unload ----
// The private heap, then the page pool. 0, or nonzero when either cannot start (nothing is then
// left set up).
QTX_API int iqtx_init_memory(void);
QTX_API void iqtx_cleanup_memory(void);

// ---- private heap ----
// Grown by segments of QTX_VM_SEGMENT_PAGES pages, each mapped at one virtual range; memory is
// never given back to the host before unload. Both calls may sleep.
#define QTX_VM_SEGMENT_PAGES 64512
#define QTX_VM_SEGMENT_BYTES ((u64)QTX_VM_SEGMENT_PAGES * QTX_PAGE_SIZE)
QTX_API void *kqtx_vmalloc(size_t size);
QTX_API void kqtx_vfree(void *p, size_t size);

// The allocator's only source of memory, called with "vmem_mtx" held: returns the old break of
// the segment that serves `increment` bytes and advances it, or QTX_MORE_CORE_FAIL. Increment 0
// asks for the newest segment's break. A segment serves only what fits inside it, so memory
// from consecutive calls need not be contiguous.
#define QTX_MORE_CORE_FAIL ((void *)~(uintptr_t)0)
QTX_API void *iqtx_more_core(i64 increment);

// ---- page pool ----
// A page is named by its page frame number; 0 is none. Flags KQTX_PAGE_NOWAIT: the allocation
// must not wait; any other flags may wait (thread context only). The page comes zeroed.
#define KQTX_PAGE_NOWAIT 4
QTX_API u64 kqtx_alloc_0_page(int flags);
QTX_API void kqtx_free_page(u64 pfn);
QTX_API void *kqtx_page_address(u64 pfn);
QTX_API u64 kqtx_page_from_virt(const void *addr);

// ---- coherent DMA memory ----
// A sleeping allocation; the bus address is what the device uses for the memory.
QTX_API void *kqtx_dma_alloc_coherent(kqtx_pci_dev *dev, size_t size, u64 *bus);
QTX_API void kqtx_dma_free_coherent(kqtx_pci_dev *dev, size_t size, void *addr, u64 *bus);
// Coherent memory needs no synchronisation here: returns 0.
QTX_API int kqtx_dma_sync(kqtx_pci_dev *dev, u64 bus, size_t size, int direction);

// ---- memory statistics of a channel ----
struct qtx_memstat {
    nexora_spinlock lock;  // "memstat"
    u64 current;           // bytes
    u64 peak;              // bytes
};

QTX_API void qtx_memstat_init(qtx_memstat *stats);
QTX_API void qtx_memstat_destroy(qtx_memstat *stats);
// Both do nothing without a record.
QTX_API void qtx_memstat_add(qtx_memstat *stats, u64 bytes);
QTX_API void qtx_memstat_sub(qtx_memstat *stats, u64 bytes);
QTX_API u64 qtx_memstat_current(qtx_memstat *stats);
QTX_API u64 qtx_memstat_peak(qtx_memstat *stats);

// ---- pools of preallocated pages ----
// What a pool needs of the channel that owns it; the channel record embeds one. `preallocated`
// is set at board start-up from the preallocate_memory parameter; `name` is the board's device
// name (nullptr when unknown).
struct qtx_mem_owner {
    u8 preallocated;
    const char *name;
    qtx_memstat memstat;
};

// A free page holds its own link and its own address in its first words.
struct qtx_fpa_page {
    qtx_fpa_page *next;
    qtx_fpa_page *prev;
    void *self;
};

struct qtx_fpa {
    qtx_mem_owner *owner;
    nexora_spinlock lock;  // "qtx_fpa"
    qtx_fpa_page free;     // list head
    u64 count;             // free pages
    void *user;
    u8 warned;             // "preallocated memory footprint exceeded" was logged
    u8 initialised;
};

// A pool of a non-preallocated owner keeps a reserve of up to this many pages.
#define QTX_FPA_RESERVE_PAGES 512

QTX_API void qtx_fpa_init(qtx_fpa *pool, qtx_mem_owner *owner, void *user);
// 0 or -ENOMEM (then nothing was added).
QTX_API int qtx_fpa_prealloc(qtx_fpa *pool, u64 pages, bool may_sleep);
// Delivers a zeroed page: 0 or -ENOMEM.
QTX_API int qtx_fpa_get_page(void **page, qtx_fpa *pool, bool may_sleep);
QTX_API int qtx_fpa_put_page(qtx_fpa *pool, void *page);
QTX_API u64 qtx_fpa_free_bytes(qtx_fpa *pool);
QTX_API void qtx_fpa_destroy(qtx_fpa *pool);
