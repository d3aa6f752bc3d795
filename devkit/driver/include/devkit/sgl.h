// Scatter-gather lists: the memory of one transfer as a list of page fragments, and views of byte
// ranges of a mapped list that the packetizers walk entry by entry.
//
// The controller cannot transfer to or from an address that is not 8-byte aligned, so a fragment
// that starts elsewhere goes through a bounce page of its own: the device sees the bounce page,
// and the data is copied between it and the caller's page around the transfer.
#pragma once
#include "devkit/types.h"

struct kqtx_pci_dev;     // devkit/pci.h
struct host_sg_elem;     // host/mem.h
struct host_bio_cursor;  // host/mem.h

// Direction of a mapping.
#define KQTX_DMA_TO_DEVICE 0    // a write: the device reads memory
#define KQTX_DMA_FROM_DEVICE 1  // a read: the device writes memory

// Entry flags.
#define KQTX_SGL_BOUNCED 0x1    // the device transfers through a bounce page
#define KQTX_SGL_PREMAPPED 0x2  // the entry came with a bus address mapped by someone else

// Fragments start on this boundary or are bounced.
#define KQTX_SGL_DMA_ALIGN 8u

struct kqtx_sgl_entry {
    u64 page;           // page frame number the device transfers to or from (the bounce page when bounced)
    u32 offset;         // in that page
    u32 length;         // bytes
    u64 bus;            // while mapped; 0 when not
    u64 caller_page;    // bounced: the caller's page
    u32 caller_offset;  // bounced: the caller's offset in it
    u64 caller_bus;     // a premapped entry that had to be bounced: the address it came with
    u32 flags;          // KQTX_SGL_*
};

struct kqtx_sgl {
    u32 max_entries;  // fixed at allocation
    u32 num_used;
    u32 num_mapped;   // 0 while not mapped
    u32 size;         // bytes of the used entries
    kqtx_pci_dev *dev;
    u32 direction;    // of the current mapping, KQTX_DMA_*
    kqtx_sgl_entry entries[];
};

// A view of the byte range [offset, offset + size) of a mapped list: `count` entries from `first`
// to `last`, less `first_skip` bytes at the start of the first and `last_trim` at the end of the
// last.
struct kqtx_dma_map {
    u32 offset;
    u32 size;
    u32 count;
    u32 first_skip;
    u32 last_trim;
    kqtx_sgl_entry *first;
    kqtx_sgl_entry *last;
};

// What the walks give for each entry: the bytes the device transfers.
struct kqtx_dma_seg {
    u64 bus;
    u32 length;
};

// ---- lists ----
// A list with room for `max_entries` fragments, from the private heap (so for thread context); the
// node is where it would be placed and is not used here. 0 or -ENOMEM.
QTX_API int kqtx_sgl_alloc_nvec(kqtx_pci_dev *dev, int node, kqtx_sgl **out, u32 max_entries);
// Unmaps the list if it is mapped and frees it.
QTX_API void kqtx_sgl_destroy(kqtx_sgl *sgl);
// Empties the list for reuse, unmapping it first if it is mapped; the room stays.
QTX_API void kqtx_sgl_reset(kqtx_sgl *sgl);
QTX_API u32 kqtx_sgl_size(const kqtx_sgl *sgl);
QTX_API u32 kqtx_sgl_num_mapped(const kqtx_sgl *sgl);

// ---- building a list ----
// Appends [offset, offset + length) of a page, through a bounce page when the offset is not
// aligned (the bounce page is taken here and may wait: thread context). -EINVAL for no page, a
// full list or a range past the page's end; -ENOMEM when no bounce page can be had.
QTX_API int kqtx_sgl_map_page(kqtx_sgl *sgl, u64 pfn, u32 offset, u32 length);
// Appends a buffer as one fragment per page it crosses, as it lies (never bounced). -EFAULT when
// some part of it has no machine page behind it, -ENOMEM when the list has no room for it; on
// failure the list is left as it was.
QTX_API int kqtx_sgl_map_bytes(kqtx_sgl *sgl, const void *addr, u32 length);

// Appends `count` elements of a scatter list the storage stack has already mapped, as premapped
// entries at the bus addresses they came with (never bounced); `flags` is not used. -ENOMEM when
// the list has no room for them all (entries or bytes), and then nothing is appended; -EINVAL for
// elements without a cursor.
QTX_API int kqtx_sgl_map_scatter(kqtx_sgl *sgl, const host_sg_elem *sg, u32 count, u32 flags);
// Appends the premapped segments of a block request of the storage stack. Every length must be a
// multiple of 8 (-EINVAL, logged). A segment at an unaligned bus address is bounced: it must lie
// inside one page of host memory (-EFAULT when no page is behind it, -EINVAL when it runs past the
// page's end), and its bounce page is taken here and may wait (thread context). -ENOMEM when the
// list has no room or no bounce page can be had. On failure nothing is appended.
QTX_API int kqtx_sgl_map_bio(kqtx_sgl *sgl, const host_bio_cursor *bio);

// ---- mapping ----
// Maps every used entry for the device in `direction` (KQTX_DMA_*), copying each bounced fragment
// into its bounce page first for a write, and sets the view, when given, to the whole list.
// Returns the entries mapped, or -EINVAL: the list is already mapped (it stays as it was), an
// entry has no page to map (such as one whose bounce page went back at an earlier unmap), or the
// host refuses a mapping; apart from the first case the list is then left unmapped.
QTX_API int kqtx_sgl_dma_map(kqtx_sgl *sgl, kqtx_dma_map *map, u32 direction);
// Ends the mapping: for a read, each bounced fragment is copied back to the caller's page; bounce
// pages go back to the page pool (the entry then has no page: map it again only after building
// it anew). A premapped entry keeps the bus address it came with, and the mapping behind it is
// left to whoever made it. Returns 0.
QTX_API int kqtx_sgl_dma_unmap(kqtx_sgl *sgl);

// ---- views of a mapped list ----
// Sets the view to [offset, offset + length) of the mapped bytes. -EINVAL when the range reaches
// past them (a list that is not mapped has none); the view then holds no entry.
QTX_API int kqtx_sgl_dma_slice(kqtx_sgl *sgl, kqtx_dma_map *map, u32 offset, u32 length);

// A zeroed view from the module heap, or none; may_sleep chooses a waiting allocation.
QTX_API kqtx_dma_map *kqtx_dma_map_alloc(bool may_sleep, int node);
QTX_API void kqtx_dma_map_free(kqtx_dma_map *map);
QTX_API u32 kqtx_dma_map_nvecs(const kqtx_dma_map *map);

// Walk of a view: the first entry (none when the view has none) and then each following one up to
// the view's last; the segment, when given, gets the bytes of the entry that lie in the view.
QTX_API kqtx_sgl_entry *kqtx_dma_map_first(const kqtx_dma_map *map, kqtx_dma_seg *seg);
QTX_API kqtx_sgl_entry *kqtx_dma_map_next(const kqtx_dma_map *map, const kqtx_sgl_entry *entry,
                                          kqtx_dma_seg *seg);
// The same over every mapped entry of the list; none when the list is not mapped or at its end.
QTX_API kqtx_sgl_entry *kqtx_sgl_phys_first(kqtx_sgl *sgl, kqtx_dma_seg *seg);
QTX_API kqtx_sgl_entry *kqtx_sgl_phys_next(kqtx_sgl *sgl, const kqtx_sgl_entry *entry, kqtx_dma_seg *seg);

// Logs the list, the view when given, and with `with_data` the bytes of every entry.
QTX_API void kqtx_sgl_dump(const kqtx_sgl *sgl, const kqtx_dma_map *map, const char *label, bool with_data);
