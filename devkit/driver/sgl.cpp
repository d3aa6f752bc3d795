// Scatter-gather lists: building them from pages, buffers and what the storage stack has already
// mapped, bounce pages for unaligned fragments, mapping for DMA, and views of byte ranges of a
// mapped list.
#include "devkit/sgl.h"

#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "host/mem.h"

namespace {

constexpr u32 kPage = (u32)QTX_PAGE_SIZE;
constexpr int kBounceFlags = 1;  // a waiting allocation: lists that bounce are built in thread context

// The driver's PCI device is the host's record (see devkit/pci.h).
host_pci_dev *host_dev(kqtx_pci_dev *dev) { return reinterpret_cast<host_pci_dev *>(dev); }

int host_dir(u32 direction) { return direction == KQTX_DMA_FROM_DEVICE ? HOST_DMA_FROM_DEVICE : HOST_DMA_TO_DEVICE; }

bool has_bus(u64 bus) { return bus != 0 && bus != HOST_DMA_BAD_ADDR; }

// Mapped by whoever handed the entry over, and reached by the device where it lies.
bool premapped_in_place(const kqtx_sgl_entry *e) { return e->flags == KQTX_SGL_PREMAPPED; }

size_t list_bytes(u32 max_entries) { return sizeof(kqtx_sgl) + (size_t)max_entries * sizeof(kqtx_sgl_entry); }

// Gives back every bounce page the used entries still hold (a list may be emptied without ever
// having been mapped) and forgets it, so nothing can reach the page afterwards.
void release_bounce_pages(kqtx_sgl *sgl) {
    for (u32 i = 0; i < sgl->num_used; i++) {
        kqtx_sgl_entry *e = &sgl->entries[i];
        if ((e->flags & KQTX_SGL_BOUNCED) && e->page) {
            kqtx_free_page(e->page);
            e->page = 0;
        }
    }
}

// Whether the copies between a bounced fragment and the caller's page stay inside both pages.
bool bounce_copy_fits(const kqtx_sgl_entry *e) {
    return e->caller_offset <= kPage && e->length <= kPage - e->caller_offset && e->offset <= kPage &&
           e->length <= kPage - e->offset && kqtx_page_address(e->page) && kqtx_page_address(e->caller_page);
}

void bounce_copy(const kqtx_sgl_entry *e, bool to_bounce) {
    char *bounce = static_cast<char *>(kqtx_page_address(e->page)) + e->offset;
    char *caller = static_cast<char *>(kqtx_page_address(e->caller_page)) + e->caller_offset;
    if (to_bounce)
        memcpy(bounce, caller, e->length);
    else
        memcpy(caller, bounce, e->length);
}

// Whether the entry can be mapped as it stands: it has a page, and a bounce copy would stay inside
// its pages. An entry whose bounce page went back at an unmap has none; a premapped one is then
// refused too, as its own address is one the controller cannot reach.
bool mappable(const kqtx_sgl_entry *e) {
    if (premapped_in_place(e)) return e->caller_page == 0;
    if (!e->page) return false;
    return !(e->flags & KQTX_SGL_BOUNCED) || bounce_copy_fits(e);
}

// Ends the mapping this list made for the entry, if it made one; a premapped entry gets back the
// address it came with.
void unmap_entry(kqtx_sgl *sgl, kqtx_sgl_entry *e) {
    if (premapped_in_place(e)) return;
    if (has_bus(e->bus)) host_dma_unmap_page(host_dev(sgl->dev), e->bus, e->length, host_dir(sgl->direction));
    e->bus = (e->flags & KQTX_SGL_PREMAPPED) ? e->caller_bus : 0;
}

// Appends are all or nothing: room for `count` more entries and `bytes` more bytes.
bool has_room(const kqtx_sgl *sgl, u32 count, u64 bytes) {
    return count <= sgl->max_entries - sgl->num_used && bytes <= (u64)(UINT32_MAX - sgl->size);
}

void view_clear(kqtx_dma_map *map, u32 offset) {
    map->offset = offset;
    map->size = 0;
    map->count = 0;
    map->first_skip = 0;
    map->last_trim = 0;
    map->first = nullptr;
    map->last = nullptr;
}

void *entry_vaddr(const kqtx_sgl_entry *e) {
    if (!e->page) return nullptr;
    char *base = static_cast<char *>(kqtx_page_address(e->page));
    return base ? base + e->offset : nullptr;
}

// The bytes as rows of 16, each row one message; the first row opens with the line end that
// separates the data from the entry's line.
void dump_bytes(const char *data, u32 length) {
    if (length == 0) {
        kqtx_print("\n");
        return;
    }
    for (u32 row = 0; row < length; row += 16) {
        char line[8 + 16 * 3 + 2];
        int n = kqtx_snprintf(line, sizeof line, "%s%04d:", row == 0 ? "\n" : "", (int)row);
        for (u32 i = row; i < length && i < row + 16; i++)
            n += kqtx_snprintf(line + n, sizeof line - (size_t)n, " %02x", (unsigned)(u8)data[i]);
        kqtx_print("%s\n", line);
    }
}

}  // namespace

QTX_API int kqtx_sgl_alloc_nvec(kqtx_pci_dev *dev, int, kqtx_sgl **out, u32 max_entries) {
    if (!out) return -EINVAL;
    size_t bytes = list_bytes(max_entries);
    auto *sgl = static_cast<kqtx_sgl *>(kqtx_vmalloc(bytes));
    if (!sgl) return -ENOMEM;
    memset(sgl, 0, bytes);
    sgl->max_entries = max_entries;
    sgl->dev = dev;
    *out = sgl;
    return 0;
}

QTX_API void kqtx_sgl_reset(kqtx_sgl *sgl) {
    if (!sgl) return;
    if (sgl->num_mapped) kqtx_sgl_dma_unmap(sgl);
    release_bounce_pages(sgl);
    sgl->num_used = 0;
    sgl->num_mapped = 0;
    sgl->size = 0;
    sgl->direction = KQTX_DMA_TO_DEVICE;
}

QTX_API void kqtx_sgl_destroy(kqtx_sgl *sgl) {
    if (!sgl) return;
    kqtx_sgl_reset(sgl);
    kqtx_vfree(sgl, list_bytes(sgl->max_entries));
}

QTX_API u32 kqtx_sgl_size(const kqtx_sgl *sgl) { return sgl->size; }

QTX_API u32 kqtx_sgl_num_mapped(const kqtx_sgl *sgl) { return sgl->num_mapped; }

QTX_API int kqtx_sgl_map_page(kqtx_sgl *sgl, u64 pfn, u32 offset, u32 length) {
    if (!pfn || sgl->num_used >= sgl->max_entries) return -EINVAL;
    if (offset > kPage || length > kPage - offset) return -EINVAL;
    if (length > UINT32_MAX - sgl->size) return -EINVAL;

    kqtx_sgl_entry e = {};
    e.length = length;
    if (offset % KQTX_SGL_DMA_ALIGN) {
        u64 bounce = kqtx_alloc_0_page(kBounceFlags);
        if (!bounce) return -ENOMEM;
        e.page = bounce;
        e.offset = 0;
        e.caller_page = pfn;
        e.caller_offset = offset;
        e.flags = KQTX_SGL_BOUNCED;
    } else {
        e.page = pfn;
        e.offset = offset;
    }
    sgl->entries[sgl->num_used++] = e;
    sgl->size += length;
    return 0;
}

QTX_API int kqtx_sgl_map_bytes(kqtx_sgl *sgl, const void *addr, u32 length) {
    if (length == 0) return 0;
    uintptr_t start = (uintptr_t)addr;
    u32 first_offset = (u32)(start & (kPage - 1));
    u64 pages = ((u64)first_offset + length + kPage - 1) / kPage;
    if (pages > sgl->max_entries - sgl->num_used || length > UINT32_MAX - sgl->size) return -ENOMEM;

    u32 used = sgl->num_used;
    const char *p = static_cast<const char *>(addr);
    u32 left = length;
    u32 offset = first_offset;
    while (left) {
        u64 pfn = kqtx_page_from_virt(p);
        if (!pfn) {
            // Nothing was counted yet, so forgetting the entries made so far undoes the call.
            sgl->num_used = used;
            return -EFAULT;
        }
        u32 take = kPage - offset < left ? kPage - offset : left;
        kqtx_sgl_entry e = {};
        e.page = pfn;
        e.offset = offset;
        e.length = take;
        sgl->entries[sgl->num_used++] = e;
        p += take;
        left -= take;
        offset = 0;
    }
    sgl->size += length;
    return 0;
}

QTX_API int kqtx_sgl_map_scatter(kqtx_sgl *sgl, const host_sg_elem *sg, u32 count, u32) {
    if (count && !sg) return -EINVAL;
    u64 bytes = 0;
    for (u32 i = 0; i < count; i++) bytes += sg[i].len;
    if (!has_room(sgl, count, bytes)) return -ENOMEM;
    for (u32 i = 0; i < count; i++) {
        kqtx_sgl_entry e = {};
        e.length = sg[i].len;
        e.bus = sg[i].bus;
        e.flags = KQTX_SGL_PREMAPPED;
        sgl->entries[sgl->num_used++] = e;
    }
    sgl->size += (u32)bytes;
    return 0;
}

QTX_API int kqtx_sgl_map_bio(kqtx_sgl *sgl, const host_bio_cursor *bio) {
    if (!bio || (bio->count && !bio->segs)) return -EINVAL;
    const host_sg_elem *segs = bio->segs;
    const u32 count = bio->count;
    u64 bytes = 0;
    for (u32 i = 0; i < count; i++) {
        if (segs[i].len % KQTX_SGL_DMA_ALIGN) {
            kqtx_print(QTX_ERR "%s: Unaligned DMA size: 0x%x, rejecting I/O\n", "kqtx_sgl_map_bio", segs[i].len);
            return -EINVAL;
        }
        bytes += segs[i].len;
    }
    if (!has_room(sgl, count, bytes)) return -ENOMEM;

    // Built past the used entries and counted only once every segment has made it, so a failure
    // leaves the list as it was.
    kqtx_sgl_entry *fresh = &sgl->entries[sgl->num_used];
    int rc = 0;
    u32 made = 0;
    for (; made < count; made++) {
        const host_sg_elem *s = &segs[made];
        kqtx_sgl_entry e = {};
        e.length = s->len;
        e.bus = s->bus;
        e.flags = KQTX_SGL_PREMAPPED;
        if (s->bus % KQTX_SGL_DMA_ALIGN) {
            void *va = host_dma_bus_to_virt(s->bus);
            u64 pfn = va ? kqtx_page_from_virt(va) : 0;
            if (!pfn) {
                rc = -EFAULT;
                break;
            }
            // The copies to and from the bounce page reach one page of the caller's.
            u32 offset = (u32)((uintptr_t)va & (kPage - 1));
            if (s->len > kPage - offset) {
                rc = -EINVAL;
                break;
            }
            u64 bounce = kqtx_alloc_0_page(kBounceFlags);
            if (!bounce) {
                rc = -ENOMEM;
                break;
            }
            e.page = bounce;
            e.offset = 0;
            e.caller_page = pfn;
            e.caller_offset = offset;
            e.caller_bus = s->bus;
            e.flags |= KQTX_SGL_BOUNCED;
        }
        fresh[made] = e;
    }
    if (rc) {
        for (u32 i = 0; i < made; i++)
            if (fresh[i].flags & KQTX_SGL_BOUNCED) kqtx_free_page(fresh[i].page);
        return rc;
    }

    for (u32 i = 0; i < count; i++) {
        const kqtx_sgl_entry *e = &fresh[i];
        if (!(e->flags & KQTX_SGL_BOUNCED)) continue;
        kqtx_print(QTX_ERR "Fixed unaligned DMA: dma_addr=%p vaddr=%p page=%p length=%x\n",
                   (void *)(uintptr_t)e->caller_bus, host_dma_bus_to_virt(e->caller_bus),
                   (void *)(uintptr_t)e->caller_page, e->length);
    }
    sgl->num_used += count;
    sgl->size += (u32)bytes;
    return 0;
}

QTX_API int kqtx_sgl_dma_map(kqtx_sgl *sgl, kqtx_dma_map *map, u32 direction) {
    // Mapping again over a live mapping would lose the addresses the device may still be using.
    if (sgl->num_mapped) return -EINVAL;
    sgl->direction = direction == KQTX_DMA_FROM_DEVICE ? KQTX_DMA_FROM_DEVICE : KQTX_DMA_TO_DEVICE;

    // Everything that can be known to fail is refused before anything is copied or mapped.
    for (u32 i = 0; i < sgl->num_used; i++) {
        if (!mappable(&sgl->entries[i])) {
            sgl->direction = KQTX_DMA_TO_DEVICE;
            return -EINVAL;
        }
    }

    for (u32 i = 0; i < sgl->num_used; i++) {
        kqtx_sgl_entry *e = &sgl->entries[i];
        if ((e->flags & KQTX_SGL_BOUNCED) && sgl->direction == KQTX_DMA_TO_DEVICE) bounce_copy(e, true);
        if (!premapped_in_place(e)) {
            u64 bus = host_dma_map_page(host_dev(sgl->dev), e->page, e->offset, e->length, host_dir(sgl->direction));
            if (!has_bus(bus)) {
                // Only the host's mappings are undone: the bounce pages stay with their entries (a
                // read has nothing to copy back yet), so the list can be mapped again.
                for (u32 j = 0; j < i; j++) unmap_entry(sgl, &sgl->entries[j]);
                sgl->num_mapped = 0;
                sgl->direction = KQTX_DMA_TO_DEVICE;
                return -EINVAL;
            }
            e->bus = bus;
        }
        sgl->num_mapped++;
    }

    if (map) {
        map->offset = 0;
        map->size = sgl->size;
        map->count = sgl->num_mapped;
        map->first_skip = 0;
        map->last_trim = 0;
        map->first = sgl->num_mapped ? &sgl->entries[0] : nullptr;
        map->last = sgl->num_mapped ? &sgl->entries[sgl->num_mapped - 1] : nullptr;
    }
    return (int)sgl->num_mapped;
}

QTX_API int kqtx_sgl_dma_unmap(kqtx_sgl *sgl) {
    for (u32 i = 0; i < sgl->num_mapped; i++) {
        kqtx_sgl_entry *e = &sgl->entries[i];
        if (!has_bus(e->bus)) continue;
        if (e->flags & KQTX_SGL_BOUNCED) {
            if (sgl->direction == KQTX_DMA_FROM_DEVICE && bounce_copy_fits(e)) bounce_copy(e, false);
            unmap_entry(sgl, e);
            // Nothing may reach the page once it is back in the pool.
            kqtx_free_page(e->page);
            e->page = 0;
            e->flags &= ~(u32)KQTX_SGL_BOUNCED;
        } else {
            unmap_entry(sgl, e);
        }
    }
    sgl->num_mapped = 0;
    sgl->direction = KQTX_DMA_TO_DEVICE;
    return 0;
}

QTX_API int kqtx_sgl_dma_slice(kqtx_sgl *sgl, kqtx_dma_map *map, u32 offset, u32 length) {
    view_clear(map, offset);

    u32 i = 0;
    u32 rem = offset;
    while (i < sgl->num_mapped && rem >= sgl->entries[i].length) {
        rem -= sgl->entries[i].length;
        i++;
    }
    if (i == sgl->num_mapped) {
        // Only an empty range at the very end of the mapped bytes lies inside them.
        return rem == 0 && length == 0 ? 0 : -EINVAL;
    }

    kqtx_sgl_entry *e = &sgl->entries[i];
    u64 size = e->length - rem;
    kqtx_sgl_entry *last = e;
    u32 count = 1;
    for (u32 j = i + 1; size < length && j < sgl->num_mapped; j++) {
        last = &sgl->entries[j];
        size += last->length;
        count++;
    }
    if (size < length) return -EINVAL;

    map->size = length;
    map->count = count;
    map->first_skip = rem;
    map->last_trim = (u32)(size - length);
    map->first = e;
    map->last = last;
    return 0;
}

QTX_API kqtx_dma_map *kqtx_dma_map_alloc(bool may_sleep, int node) {
    size_t bytes = sizeof(kqtx_dma_map);
    void *p = may_sleep ? kqtx_malloc_node(bytes, node) : kqtx_malloc_atomic_node(bytes, node);
    if (p) memset(p, 0, bytes);
    return static_cast<kqtx_dma_map *>(p);
}

QTX_API void kqtx_dma_map_free(kqtx_dma_map *map) {
    if (map) kqtx_free(map, sizeof *map);
}

QTX_API u32 kqtx_dma_map_nvecs(const kqtx_dma_map *map) { return map->count; }

QTX_API kqtx_sgl_entry *kqtx_dma_map_first(const kqtx_dma_map *map, kqtx_dma_seg *seg) {
    if (!map->count || !map->first) return nullptr;
    kqtx_sgl_entry *e = map->first;
    if (seg) {
        seg->bus = e->bus + map->first_skip;
        seg->length = e->length - map->first_skip - (e == map->last ? map->last_trim : 0);
    }
    return e;
}

QTX_API kqtx_sgl_entry *kqtx_dma_map_next(const kqtx_dma_map *map, const kqtx_sgl_entry *entry,
                                          kqtx_dma_seg *seg) {
    if (!map->count || !entry || entry < map->first || entry >= map->last) return nullptr;
    kqtx_sgl_entry *e = map->first + (entry - map->first) + 1;
    if (seg) {
        seg->bus = e->bus;
        seg->length = e->length - (e == map->last ? map->last_trim : 0);
    }
    return e;
}

QTX_API kqtx_sgl_entry *kqtx_sgl_phys_first(kqtx_sgl *sgl, kqtx_dma_seg *seg) {
    if (!sgl->num_mapped) return nullptr;
    kqtx_sgl_entry *e = &sgl->entries[0];
    if (seg) {
        seg->bus = e->bus;
        seg->length = e->length;
    }
    return e;
}

QTX_API kqtx_sgl_entry *kqtx_sgl_phys_next(kqtx_sgl *sgl, const kqtx_sgl_entry *entry, kqtx_dma_seg *seg) {
    if (!entry || entry < sgl->entries) return nullptr;
    u64 next = (u64)(entry - sgl->entries) + 1;
    if (next >= sgl->num_mapped) return nullptr;
    kqtx_sgl_entry *e = &sgl->entries[next];
    if (seg) {
        seg->bus = e->bus;
        seg->length = e->length;
    }
    return e;
}

QTX_API void kqtx_sgl_dump(const kqtx_sgl *sgl, const kqtx_dma_map *map, const char *label, bool with_data) {
    kqtx_print(QTX_INF "%s sglist %p num %u max %u size %u\n", label, (const void *)sgl, sgl->num_used,
               sgl->max_entries, sgl->size);
    if (map)
        kqtx_print(QTX_INF "%s map %p offset %u size %u count %u\n", label, (const void *)map, map->offset,
                   map->size, map->count);
    for (u32 i = 0; i < sgl->num_used; i++) {
        const kqtx_sgl_entry *e = &sgl->entries[i];
        void *va = entry_vaddr(e);
        kqtx_print(QTX_INF "%s        mvec %d: vaddr: %p offset: %u size: %d paddr: %p\n", label, (int)i, va,
                   e->offset, (int)e->length, (void *)(uintptr_t)e->bus);
        if (map && map->count && e == map->first)
            kqtx_print(QTX_INF "%s        map first skip %u\n", label, map->first_skip);
        if (map && map->count && e == map->last)
            kqtx_print(QTX_INF "%s        map last trunc %u\n", label, map->last_trim);
        if (with_data && va) dump_bytes(static_cast<const char *>(va), e->length);
    }
}
