// Machine memory: named memory pools, machine pages, mappings of pages at one virtual range, and
// coherent DMA memory.
#pragma once
#include "host/types.h"

struct host_pci_dev;

#define HOST_PAGE_SHIFT 12
#define HOST_PAGE_SIZE (1UL << HOST_PAGE_SHIFT)

// A machine page is named by its page frame number: its machine address >> HOST_PAGE_SHIFT.
// 0 names no page.
typedef uint64_t host_pfn;

// ---- memory pools ----
// A pool holds machine pages for a module. Its reservation is the number of pages set aside for
// it when it is created or resized (the host refuses what it cannot set aside); its limit is the
// most pages it may hold at once. Pages between the two are served while the machine has pages
// that no pool has reserved.
struct host_mempool;

// 0, -EINVAL (no name or out, limit below reservation), -ENOMEM (the host cannot reserve).
HOST_API int host_mempool_create(host_module_id module, const char *name, uint64_t reservation,
                                 uint64_t limit, host_mempool **out);
// Raises or lowers both sizes. On failure the pool keeps the sizes it had: -EINVAL (limit below
// reservation), -EBUSY (limit below the pages the pool holds), -ENOMEM (cannot reserve).
HOST_API int host_mempool_set_size(host_mempool *pool, uint64_t reservation, uint64_t limit);
// Destroys a pool that holds no page: 0, or -EBUSY while it holds pages (the pool stays).
HOST_API int host_mempool_destroy(host_mempool *pool);

// ---- machine pages ----
#define HOST_PAGE_NOWAIT 0x0
#define HOST_PAGE_WAIT 0x1  // sleep until the pool can give a page (may sleep)

// Takes one page from the pool; its contents are whatever its last user left. Without
// HOST_PAGE_WAIT the answer is immediate. 0, -EINVAL (no such pool), -ENOMEM (none to be had).
HOST_API int host_page_alloc(host_mempool *pool, int flags, host_pfn *out);
// Gives the page back to the pool it came from.
HOST_API void host_page_free(host_mempool *pool, host_pfn pfn);

// The page's address in the host's own mapping of all machine memory; nullptr for a number
// outside machine memory.
HOST_API void *host_page_address(host_pfn pfn);
// The page behind a virtual address: one of the host's own mapping or of a live range made by
// host_map_pages. 0 for any other address.
HOST_API host_pfn host_virt_to_page(const void *addr);

// Maps the pages, in order, at one contiguous virtual range; writes through either address of a
// page are seen through the other. May sleep. 0, -EINVAL (no pages, or a page not held by any
// pool), -ENOMEM.
HOST_API int host_map_pages(const host_pfn *pfns, size_t count, void **addr);
// Removes a range made by host_map_pages; `addr` is its start. The pages stay with their pool.
HOST_API void host_unmap_pages(void *addr);

// ---- coherent DMA memory ----
// Memory the device and the processor see alike, zeroed, with the bus address the device uses
// for it (inside the device's DMA mask). May sleep. nullptr when refused.
HOST_API void *host_dma_alloc_coherent(host_pci_dev *dev, size_t size, uint64_t *bus);
// Frees memory from host_dma_alloc_coherent; size, address and bus address as it gave them.
HOST_API void host_dma_free_coherent(host_pci_dev *dev, size_t size, void *addr, uint64_t bus);

// ---- streaming DMA mappings ----
// A mapping lets the device reach [offset, offset + len) of a machine page at a bus address
// inside its DMA mask, until it is unmapped.
#define HOST_DMA_BAD_ADDR (~(uint64_t)0)
#define HOST_DMA_TO_DEVICE 0
#define HOST_DMA_FROM_DEVICE 1

// The bus address, or HOST_DMA_BAD_ADDR (no such page, page 0, a range past the page's end, bus
// space exhausted, or refused).
HOST_API uint64_t host_dma_map_page(host_pci_dev *dev, host_pfn pfn, uint32_t offset, uint32_t len, int dir);
// Ends a mapping made by host_dma_map_page, with the length and direction it was made with.
// Unmapping anything else (an address this call did not hand out, such as one that came
// premapped from the storage stack) is a violation.
HOST_API void host_dma_unmap_page(host_pci_dev *dev, uint64_t bus, uint32_t len, int dir);
// The host memory behind a bus address that the host handed out, or nullptr.
HOST_API void *host_dma_bus_to_virt(uint64_t bus);

// One element of a scatter list the storage stack has already mapped for the device.
struct host_sg_elem {
    uint64_t bus;
    uint32_t len;
    uint32_t reserved;
};

// The segments of a block request of the storage stack, each already mapped for the device.
struct host_bio_cursor {
    const host_sg_elem *segs;
    uint32_t count;
    uint32_t reserved;
};
