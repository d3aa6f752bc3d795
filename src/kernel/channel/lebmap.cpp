// The erase-block map object and its records: allocation, the all-good reset, the per-bank
// figures and the queries other components make.
#include "channel/upgrade/upgrade.h"
#include "channel/lebmap.h"

#include <string.h>

#include "channel/bch.h"
#include "channel/geom.h"
#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

// Shifting a 32-bit value by 32 is undefined in C++, so a full or larger count takes the constant.
// 25 pads give 0x1FFFFFF.
u32 pad_mask(u32 pads) { return pads >= 32 ? 0xFFFFFFFFu : ((1u << pads) - 1); }

u32 popcount(u32 v) { return (u32)__builtin_popcount(v); }

// The pad whose rank among the set bits of mask, counting from 1 at the lowest, is rank.
u32 pad_of_rank(u32 mask, u32 rank) {
    // Each pass clears the lowest set bit, so rank - 1 passes leave the wanted pad lowest. Mask
    // 0x16 with rank 2 drops bit 1 and yields pad 2.
    for (u32 i = 1; i < rank; i++)
        mask &= mask - 1;
    // A rank above the number of set bits empties the mask, and counting trailing zeros of 0 is
    // undefined.
    return mask ? (u32)__builtin_ctz(mask) : QTX_NO_PARITY_PAD;
}

// Bounded by eb_count, not by the records allocated, so a block the current geometry leaves out
// has no record. The accessors below turn the null into 0.
qtx_lebmap_record *record_of(nexora_channel *chan, u16 eb) {
    qtx_lebmap *map = chan->lebmap;
    if (!map || eb >= map->eb_count)
        return nullptr;
    return &map->records[eb];
}

// Reads chan->lebmap unchecked: call it only once record_of has returned a record, as the && order
// in the accessors does.
bool bank_ok(const nexora_channel *chan, u32 bank) { return bank < chan->lebmap->banks; }

// Ownership of a log block is told from its address alone, so pool_mem and pool_bytes must stay as
// allocated for as long as blocks exist.
bool in_pool(const qtx_lebmap *map, const qtx_mel_block *b) {
    const u8 *p = (const u8 *)b;
    return map->pool_mem && p >= map->pool_mem && p < map->pool_mem + map->pool_bytes;
}

// The map and its records share one allocation. The head is rounded up to the record alignment, so
// map_bytes(0) is also the offset of the first record.
size_t map_bytes(u32 records) {
    size_t head = (sizeof(qtx_lebmap) + alignof(qtx_lebmap_record) - 1) / alignof(qtx_lebmap_record) *
                  alignof(qtx_lebmap_record);
    return head + (size_t)records * sizeof(qtx_lebmap_record);
}

// The code protecting the EB header chunk, chosen by the data pad count.
const qtx_swecc_params *header_code(u32 data_pads) {
    if (data_pads <= 24)
        return qtx_swecc_find_params(289, 64, 27);
    // Pad masks are 32 bits wide; a geometry with more data pads gets no code and the allocation
    // is refused.
    if (data_pads <= 32)
        return qtx_swecc_find_params(232, 64, 26);
    return nullptr;
}

// Also takes a partly built map: the zeroed allocation leaves null whatever was not reached. The
// log blocks must go first, since sorting them needs the pool's address range and the log lock,
// both of which are torn down further on.
void free_parts(qtx_lebmap *map) {
    qtx_mel_free_entities(map, 0);
    qtx_swecc_destroy(map->mac);
    if (map->verify_buf)
        kqtx_vfree(map->verify_buf, map->page_buf_bytes);
    if (map->page_buf)
        kqtx_vfree(map->page_buf, map->page_buf_bytes);
    if (map->pool_mem)
        kqtx_vfree(map->pool_mem, map->pool_bytes);
    if (map->image)
        kqtx_vfree(map->image, QTX_LEBMAP_IMAGE_BUF_BYTES);
    nexora_mutex_destroy(&map->mutex);
    nexora_destroy_spin(&map->mel_lock);
    kqtx_vfree(map, map->alloc_bytes);
}

}  // namespace

QTX_API int qtx_lebmap_alloc(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    const qtx_chan_geom *g = &chan->geom;
    const qtx_swecc_params *code = header_code(g->data_pads);
    if (!code) {
        kqtx_print(QTX_ERR "%s: no MAC ECC scheme.\n", name);
        return -22;
    }
    // The records are sized and indexed by these words.
    if (qtx_chan_geom_check(chan))
        return -22;

    // Block numbers are u16 throughout, so the count is held to 16 bits.
    u32 count = g->num_erase_blocks & 0xFFFF;
    size_t bytes = map_bytes(count);
    qtx_lebmap *map = (qtx_lebmap *)kqtx_vmalloc(bytes);
    if (!map) {
        kqtx_print(QTX_ERR "%s: unable to allocate base LEB map: requested %d bytes\n", name, (int)bytes);
        return -12;
    }
    memset(map, 0, bytes);
    // Freeing needs the size again, and free_parts has only the map to take it from.
    map->alloc_bytes = bytes;
    map->record_count = count;
    map->records = (qtx_lebmap_record *)((u8 *)map + map_bytes(0));
    nexora_mutex_init(&map->mutex, "qtx_iemh");
    nexora_init_spin(&map->mel_lock, "qtx_mel_apply");

    int rc = 0;
    map->image = (u8 *)kqtx_vmalloc(QTX_LEBMAP_IMAGE_BUF_BYTES);
    if (!map->image) {
        kqtx_print(QTX_ERR "%s: cannot allocate LEB map header.\n", name);
        rc = -12;
        goto fail;
    }
    memset(map->image, 0, QTX_LEBMAP_IMAGE_BUF_BYTES);

    if (chan->mem.preallocated && g->block_max_bytes >= QTX_MEL_BLOCK_BYTES) {
        // Rounds down to whole blocks, so every address inside the pool range belongs to a block
        // that can be handed out.
        u64 blocks = g->block_max_bytes / QTX_MEL_BLOCK_BYTES;
        map->pool_bytes = blocks * QTX_MEL_BLOCK_BYTES;
        map->pool_mem = (u8 *)kqtx_vmalloc((size_t)map->pool_bytes);
        if (!map->pool_mem) {
            kqtx_print(QTX_ERR "%s: cannot preallocate LEB map free pool.\n", name);
            rc = -12;
            goto fail;
        }
        // Pushing from the last block to the first leaves the lowest address at the head of the
        // free list.
        for (u64 i = blocks; i-- > 0;) {
            qtx_mel_block *b = (qtx_mel_block *)(map->pool_mem + i * QTX_MEL_BLOCK_BYTES);
            b->used = 0;
            b->next = map->pool_free;
            map->pool_free = b;
        }
    }

    map->page_buf_bytes = g->page_size;
    map->page_buf = (u8 *)kqtx_vmalloc(map->page_buf_bytes ? map->page_buf_bytes : 1);
    if (!map->page_buf) {
        kqtx_print(QTX_ERR "%s: cannot preallocate LEB map nand page.\n", name);
        rc = -12;
        goto fail;
    }
    map->verify_buf = (u8 *)kqtx_vmalloc(map->page_buf_bytes ? map->page_buf_bytes : 1);
    if (!map->verify_buf) {
        kqtx_print(QTX_ERR "%s: cannot preallocate LEB map verification page.\n", name);
        rc = -12;
        goto fail;
    }

    map->mac = qtx_swecc_create_header(code);
    if (!map->mac) {
        kqtx_print(QTX_ERR "%s: cannot initialize MAC ECC engine.\n", name);
        rc = -22;
        goto fail;
    }

    map->chips_per_bank = g->total_pads * g->planes;
    map->total_pads = g->total_pads;
    map->banks = g->banks;
    map->planes = g->planes;
    map->eb_count = count;
    // The rebuild below resets the positions only when there are blocks, so a geometry with none
    // relies on this.
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++)
        map->copy_pos[c] = qtx_page_addr_make(QTX_LEB_NONE, 0, 0);
    // Published only when nothing can fail any more, so the failure path has no pointer to take
    // back. It must come before the rebuild, which finds the map through the channel.
    chan->lebmap = map;
    qtx_lebmap_rebuild_summary(chan);
    return 0;

fail:
    free_parts(map);
    return rc;
}

QTX_API void qtx_lebmap_free(nexora_channel *chan) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return;
    // Chips an upgrade preserved for a format that never came go with the map they are sized by.
    qtx_upgrade_free_preserved(chan);
    // Detached before the memory goes, so a later query finds no map and returns its default.
    chan->lebmap = nullptr;
    free_parts(map);
}

QTX_API void qtx_mel_free_entities(qtx_lebmap *map, int) {
    // Blocks of the pool can only go back to it; blocks from the heap are freed. The chain is
    // taken off under the log's lock, as completion may be adding to it.
    nexora_spin_lock_irqsave(&map->mel_lock);
    // The first block is embedded in the map and is only emptied; the blocks chained behind it are
    // the ones to release.
    qtx_mel_block *b = map->mel.next;
    map->mel.next = nullptr;
    map->mel.used = 0;
    // Each copy's cursor may point into a block about to be released, so all go back to the
    // embedded one.
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++) {
        map->cursor[c].block = &map->mel;
        map->cursor[c].offset = 0;
    }
    map->entities = 0;
    map->counter_entities = 0;
    // Collects the heap blocks, which are freed after the lock is dropped to keep the time with
    // interrupts off short.
    qtx_mel_block *to_pool = nullptr;
    while (b) {
        qtx_mel_block *next = b->next;
        if (in_pool(map, b)) {
            b->used = 0;
            b->next = map->pool_free;
            map->pool_free = b;
        } else {
            b->next = to_pool;
            to_pool = b;
        }
        b = next;
    }
    nexora_spin_unlock_irqrestore(&map->mel_lock);
    for (b = to_pool; b;) {
        qtx_mel_block *next = b->next;
        kqtx_free(b, sizeof(*b));
        b = next;
    }
}

QTX_API void qtx_lebmap_rebuild_summary(nexora_channel *chan) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return;
    // Held over the whole reset. The log's spin lock is taken inside it, so code holding mel_lock
    // must not go for this mutex.
    nexora_mutex_lock(&map->mutex);
    // The count follows the geometry, but never past the records allocated.
    u32 count = chan->geom.num_erase_blocks & 0xFFFF;
    map->eb_count = count < map->record_count ? count : map->record_count;
    if (map->eb_count) {
        for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++)
            map->copy_pos[c] = qtx_page_addr_make(QTX_LEB_NONE, 0, 0);
        qtx_mel_free_entities(map, 1);
        u32 all = pad_mask(map->total_pads);
        for (u32 eb = 0; eb < map->eb_count; eb++) {
            qtx_lebmap_record *rec = &map->records[eb];
            qtx_chan_leb_info_reset(chan, (u16)eb);
            rec->state = QTX_LEB_IN_SERVICE;
            rec->flags = 0;
            // With seed 0 the parity falls on the highest good pad, unless the 25-pad rule fixes
            // it.
            rec->seed = 0;
            for (u32 b = 0; b < map->banks; b++) {
                for (u32 p = 0; p < map->planes; p++)
                    rec->chip_mask[b][p] = all;
                rec->usable_mask[b] = all;
                qtx_leb_compute_geometry(chan, b, (u16)eb, rec);
            }
        }
    }
    // Set even when the map has no blocks: the map in memory now differs from what was stored, and
    // no copy counts as valid.
    chan->map_dirty = 1;
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++)
        map->copy_valid[c] = 0;
    nexora_mutex_unlock(&map->mutex);
}

// Largest multiple of chunk within bytes that is also a multiple of unit. With 10500 bytes, chunk
// 1000 and unit 4000 it tries 10000 and 9000 and returns 8000. The search ends above one chunk, so
// a result of a single chunk or less is given as 0.
QTX_API u32 qtx_leb_span_round(u32 bytes, u32 chunk, u32 unit) {
    if (!chunk)
        return 0;
    unit = unit ? unit : 1;
    u32 v = bytes / chunk * chunk;
    for (; v > chunk; v -= chunk)
        if (v % unit == 0)
            return v;
    return 0;
}

// Derives everything that follows from the bank's chip masks: parity pad, data mask, spans and
// capacities. Call it after each change of chip_mask or seed, or readers see figures of the old
// masks.
QTX_API void qtx_leb_compute_geometry(nexora_channel *chan, u32 bank, u16 eb, qtx_lebmap_record *rec) {
    const qtx_lebmap *map = chan->lebmap;
    const qtx_chan_geom *g = &chan->geom;
    if (!map || !rec || bank >= map->banks)
        return;
    // Plane 0 alone decides the parity pad and the data mask; the other planes only count towards
    // capacity.
    u32 plane0 = rec->chip_mask[bank][0];
    u32 parity_count = g->parity_pads;

    u32 parity = QTX_NO_PARITY_PAD;
    if (parity_count) {
        // With 25 pads the parity stays on pad 24 while that pad is good. Otherwise the seed
        // rotates it downwards through the good pads: with 8 good, seed 0 gives rank 8, seed 1
        // rank 7, and seed 8 is back at 8. The rank is thus within 1 to n.
        if (map->total_pads == 25 && (plane0 & (1u << 24))) {
            parity = 24;
        } else {
            u32 n = popcount(plane0);
            if (n)
                parity = pad_of_rank(plane0, n - (rec->seed % n));
        }
    }
    rec->parity_pad[bank] = parity;
    // Without parity, pads beyond the data pad count are left out. With it, every good pad but the
    // parity pad carries data, and the test against 32 keeps a bank that has no parity pad from
    // shifting out of range.
    if (!parity_count)
        rec->data_mask[bank] = plane0 & pad_mask(g->data_pads);
    else
        rec->data_mask[bank] = parity < 32 ? plane0 & ~(1u << parity) : plane0;

    // A substitute chosen under the earlier masks does not outlive them.
    qtx_eb_info *e = qtx_chan_eb_info(chan, eb);
    if (e)
        e->substitute_pad[bank] = QTX_NO_SUBSTITUTE_PAD;

    u32 pad_page = g->pad_page_size + g->pad_spare_size;
    u32 chunk = g->ecc_chunk_size_raw;
    u32 unit = g->read_align ? g->read_align : 1;
    // Stops at 0 when no more pads are good than parity takes; the unsigned difference would
    // otherwise wrap to a huge capacity.
    auto data_pads_of = [&](u32 mask) {
        u32 k = popcount(mask);
        return k ? (k > parity_count ? k - parity_count : 0) : 0;
    };
    u32 raw;
    if (map->planes == 1) {
        raw = qtx_leb_span_round(data_pads_of(plane0) * pad_page, chunk, unit);
        rec->span[bank][0] = raw;
        rec->span[bank][1] = 0;
    } else {
        // Planes may have lost different pads, so their capacities are summed before rounding to
        // whole chunks.
        u64 total = 0;
        for (u32 p = 0; p < map->planes; p++)
            total += (u64)data_pads_of(rec->chip_mask[bank][p]) * pad_page;
        u32 whole = chunk ? (u32)(total / chunk * chunk) : 0;
        // A LEB opened for append may split unevenly: only the total and plane 0 are rounded to
        // the unit, and plane 1 takes the rest. With two planes, unit 4096, chunk 1024 and 12288
        // bytes, the spans are 4096 and 8192.
        if (e && (__atomic_load_n(&e->flags, __ATOMIC_RELAXED) & QTX_EBI_OPENED_FOR_APPEND)) {
            raw = qtx_leb_span_round(whole, chunk, unit);
            rec->span[bank][0] = raw / map->planes / unit * unit;
            rec->span[bank][1] = raw - rec->span[bank][0];
        } else {
            // Rounding to the unit times the planes makes the shares equal and each aligned. The
            // same 12288 bytes drop to 8192, 4096 on each plane.
            raw = qtx_leb_span_round(whole, chunk, unit * map->planes);
            rec->span[bank][0] = rec->span[bank][1] = raw / map->planes;
        }
    }
    // raw is a whole number of raw chunks, so the division below is exact and swaps each raw chunk
    // for its payload size.
    rec->raw_bytes[bank] = raw;
    // The groomer's rate estimate reads the append LEB's capacity while the worker recomputes
    // its geometry at the switch to it.
    __atomic_store_n(&rec->data_bytes[bank], chunk ? raw / chunk * g->ecc_chunk_size : 0, __ATOMIC_RELAXED);
    qtx_chan_leb_info_reset(chan, eb);
}

// An unknown block passes a null record, which the computation ignores, as it does a bank out of
// range.
QTX_API void qtx_lebmap_update_leb(nexora_channel *chan, u32 bank, u16 eb) {
    qtx_leb_compute_geometry(chan, bank, eb, record_of(chan, eb));
}

QTX_API void qtx_leb_reset_stats(nexora_channel *chan, u16 eb) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    qtx_eb_info *e = qtx_chan_eb_info(chan, eb);
    if (e) {
        // Both counters are cleared under one hold of the lock, so no other holder sees one reset
        // and the other not.
        nexora_spin_lock_irqsave(&chan->ecc_count_lock);
        memset(e->error_level, 0, sizeof(e->error_level));
        memset(e->chip_errors, 0, sizeof(e->chip_errors));
        nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
    }
    if (!rec)
        return;
    for (u32 b = 0; b < chan->lebmap->banks; b++) {
        if (e)
            e->substitute_pad[b] = QTX_NO_SUBSTITUTE_PAD;
        // Pads dropped only from chip_mask come back, while those missing from usable_mask stay
        // out: usable 0xFF and chips 0xF7 give 0xFF. Covers all plane slots, in use or not.
        for (u32 p = 0; p < QTX_MAX_PLANES; p++)
            rec->chip_mask[b][p] = rec->usable_mask[b];
        qtx_leb_compute_geometry(chan, b, eb, rec);
    }
}

// ---- accessors ----

QTX_API qtx_lebmap_record *qtx_lebmap_get_record(nexora_channel *chan, u16 eb) { return record_of(chan, eb); }

QTX_API u32 qtx_lebmap_plane_mask(nexora_channel *chan, u16 eb, u32 bank) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    return rec && bank_ok(chan, bank) ? rec->chip_mask[bank][0] : 0;
}

QTX_API u32 qtx_lebmap_plane0_span(nexora_channel *chan, u16 eb, u32 bank) {
    return qtx_lebmap_plane_span(chan, eb, bank, 0);
}

// The limit is the array size, not the planes in use; on a single-plane channel plane 1 answers
// with its stored span of 0.
QTX_API u32 qtx_lebmap_plane_span(nexora_channel *chan, u16 eb, u32 bank, u32 plane) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    return rec && bank_ok(chan, bank) && plane < QTX_MAX_PLANES ? rec->span[bank][plane] : 0;
}

QTX_API u32 qtx_lebmap_usable_mask(nexora_channel *chan, u16 eb, u32 bank) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    return rec && bank_ok(chan, bank) ? rec->usable_mask[bank] : 0;
}

QTX_API u32 qtx_lebmap_bank_raw_bytes(nexora_channel *chan, u16 eb, u32 bank) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    return rec && bank_ok(chan, bank) ? rec->raw_bytes[bank] : 0;
}

// The relaxed load matches the store in qtx_leb_compute_geometry, which may run at the same time.
// It gives a whole value but no order with the record's other fields.
QTX_API u32 qtx_lebmap_bank_data_bytes(nexora_channel *chan, u16 eb, u32 bank) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    return rec && bank_ok(chan, bank) ? __atomic_load_n(&rec->data_bytes[bank], __ATOMIC_RELAXED) : 0;
}

QTX_API u32 qtx_lebmap_raw_bytes(nexora_channel *chan, u16 eb) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    u32 sum = 0;
    if (rec)
        for (u32 b = 0; b < chan->lebmap->banks; b++)
            sum += rec->raw_bytes[b];
    return sum;
}

// Banks are loaded one by one, so a sum taken during a recompute can mix old and new figures.
QTX_API u32 qtx_lebmap_data_bytes(nexora_channel *chan, u16 eb) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    u32 sum = 0;
    if (rec)
        for (u32 b = 0; b < chan->lebmap->banks; b++)
            sum += __atomic_load_n(&rec->data_bytes[b], __ATOMIC_RELAXED);
    return sum;
}

// An unknown block or bank gives 0, which is also a real pad number; a known bank without a parity
// pad gives QTX_NO_PARITY_PAD.
QTX_API u32 qtx_lebmap_parity_pad(nexora_channel *chan, u16 eb, u32 bank) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    return rec && bank_ok(chan, bank) ? rec->parity_pad[bank] : 0;
}

// The buffer must hold QTX_LEBMAP_IMAGE_USER_BYTES; the part of the image before the user offset
// is not handed out.
QTX_API int qtx_lebmap_get_image(nexora_channel *chan, void *buffer) {
    qtx_lebmap *map = chan->lebmap;
    if (!map || !map->image)
        return -EINVAL;
    memcpy(buffer, map->image + QTX_LEBMAP_IMAGE_USER_OFFSET, QTX_LEBMAP_IMAGE_USER_BYTES);
    return 0;
}

QTX_API int qtx_leb_is_mapped(nexora_channel *chan, u16 eb) {
    qtx_lebmap_record *rec = record_of(chan, eb);
    return rec && rec->state == QTX_LEB_IN_SERVICE ? 1 : 0;
}

QTX_API int qtx_leb_is_unusable(nexora_channel *chan, u16 eb) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return 2;
    // Blocks holding a copy of the map report 1 whatever their record says, so this can differ
    // from qtx_leb_is_mapped. Unset positions are skipped, so that asking for QTX_LEB_NONE itself
    // does not match them.
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++)
        if (map->copy_pos[c].leb != QTX_LEB_NONE && map->copy_pos[c].leb == eb)
            return 1;
    if (eb >= map->eb_count)
        return 2;
    return map->records[eb].state;
}

QTX_API u32 qtx_lebmap_count_usable(qtx_lebmap *map, u16 first, u32 count) {
    u32 n = 0;
    if (!map)
        return 0;
    for (u32 i = 0; i < count; i++) {
        // Block numbers wrap at 16 bits: from 65534, the third one is 0. Numbers at or past
        // eb_count add nothing.
        u16 eb = (u16)(first + i);
        if (eb < map->eb_count && map->records[eb].state == QTX_LEB_IN_SERVICE)
            n++;
    }
    return n;
}

QTX_API u16 qtx_lebmap_count_in_service(nexora_channel *chan, u16 first, u32 count, u32 *usable, u32 *long_ebs) {
    u32 good = 0, full = 0;
    for (u32 i = 0; i < count; i++) {
        u16 eb = (u16)(first + i);
        if (!qtx_leb_is_mapped(chan, eb))
            continue;
        good++;
        qtx_eb_info *e = qtx_chan_eb_info(chan, eb);
        // A block without an info entry counts as long.
        if (!e || !(__atomic_load_n(&e->flags, __ATOMIC_RELAXED) & QTX_EBI_SHORT))
            full++;
    }
    if (usable)
        *usable = good;
    if (long_ebs)
        *long_ebs = full;
    // The block after the range, cut to 16 bits, so a caller can go on from there.
    return (u16)(first + count);
}

QTX_API int qtx_leb_info(nexora_channel *chan, int *percent) {
    qtx_lebmap *map = chan->lebmap;
    if (!map || !map->eb_count)
        return -2;
    u64 nominal = 0, good = 0;
    for (u32 eb = 0; eb < map->eb_count; eb++) {
        // Planes are left out on both sides, as usable_mask is one mask per bank for all of them.
        nominal += (u64)map->total_pads * map->banks;
        for (u32 b = 0; b < map->banks; b++)
            good += popcount(map->records[eb].usable_mask[b]);
    }
    i64 reserve = chan->geom.raw_allowance;
    // The allowance is in ten-thousandths of the nominal pads. With 10000 nominal and an allowance
    // of 400 the base is 9600, so 9120 good pads give 95 percent and 9700 give 101, cut to 100.
    i64 base = (i64)nominal * (10000 - reserve) / 10000;
    i64 share = base > 0 ? (i64)good * 100 / base : 0;
    if (share > 99)
        share = 100;
    if (share < 0)
        share = 0;
    if (percent)
        *percent = (int)share;
    return 0;
}

QTX_API u32 qtx_chip_fold_plane(nexora_channel *chan, u32 chip) {
    u32 total = chan->geom.total_pads;
    u32 per_bank = total * chan->geom.planes;
    if (!per_bank)
        return chip;
    // Chips are numbered bank by bank, plane 0 first. With 25 pads and two planes, chip 80 is
    // place 30 of its bank and folds to 55, the same pad on plane 0. The subtraction goes down one
    // plane only.
    return chip % per_bank >= total ? chip - total : chip;
}

// ---- page buffers ----

QTX_API void *qtx_lebmap_take_page_buf(qtx_lebmap *map) {
    // The exchange leaves null behind, so one caller at a time owns the buffer; another gets null
    // until it is returned and must cope with that.
    return __atomic_exchange_n(&map->page_buf, nullptr, __ATOMIC_ACQ_REL);
}

QTX_API void qtx_lebmap_return_page_buf(qtx_lebmap *map, void *buf) {
    // The release pairs with the acquire of the next take, so the new owner sees the previous
    // owner's writes. Return only the buffer that was taken, as the slot is overwritten unchecked.
    __atomic_store_n(&map->page_buf, (u8 *)buf, __ATOMIC_RELEASE);
}

QTX_API void *qtx_lebmap_take_verify_buf(qtx_lebmap *map) {
    // A slot of its own, so a caller can hold this buffer and the page buffer together, to compare
    // one with the other.
    return __atomic_exchange_n(&map->verify_buf, nullptr, __ATOMIC_ACQ_REL);
}

QTX_API void qtx_lebmap_return_verify_buf(qtx_lebmap *map, void *buf) {
    __atomic_store_n(&map->verify_buf, (u8 *)buf, __ATOMIC_RELEASE);
}
