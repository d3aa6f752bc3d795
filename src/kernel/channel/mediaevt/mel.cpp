// The media event log: the in-memory entity stream, its replay from a map copy, the events that
// add to it, the alerts from the map's own EBs and the copy-out to user space.
#include "channel/mediaevt/mel.h"

#include <string.h>

#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/mapstore/mapstore.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"

namespace {

// Keeps a channel's media event log as a chain of blocks of little-endian entities and updates the
// EB records those entities describe. A new event reserves zeroed room at the tail, fills it,
// applies any action and, unless writing is deferred, has the map written. qtx_mel_read replays a
// stored copy through the same qtx_mel_apply_action, so live events and replay change the records
// alike. The map's mutex is held around event handling and copy-out, while mel_lock guards the
// chain, the pool and changes to the pad masks, because the alert path works without the mutex.
u32 popcount(u32 v) { return (u32)__builtin_popcount(v); }

const char *name(nexora_channel *chan) { return qtx_chan_name(chan); }

// A block for the log: from the pool when the map has one (none left: null), else from the heap.
qtx_mel_block *new_block(qtx_lebmap *map, bool atomic) {
    // The pool's free list has no lock of its own, so with a pool the caller must hold mel_lock.
    // The atomic flag matters only for the heap.
    if (map->pool_mem) {
        qtx_mel_block *b = map->pool_free;
        if (b)
            map->pool_free = b->next;
        return b;
    }
    return (qtx_mel_block *)(atomic ? kqtx_malloc_atomic(sizeof(qtx_mel_block)) : kqtx_malloc(sizeof(qtx_mel_block)));
}

void drop_block(qtx_lebmap *map, qtx_mel_block *b) {
    if (!b)
        return;
    // The same test as in new_block decides where a block goes back, so a pool block never reaches
    // the heap's free. Returning one to the pool needs mel_lock.
    if (map->pool_mem) {
        b->next = map->pool_free;
        map->pool_free = b;
    } else {
        kqtx_free(b, sizeof(*b));
    }
}

// Room for entities of these lengths, in order, at the end of the log: either all of them get
// their place (zeroed, type and length set, counted) or none does. Pool blocks are taken under the
// log's lock; heap blocks before it, as many as the last look said are needed.
bool reserve(qtx_lebmap *map, const u32 *types, const u32 *lengths, u32 n, qtx_mel_entity **out, bool atomic) {
    // Bounds the spare array: each entity needs at most one new block, because none is longer than
    // a block.
    constexpr u32 kMaxEntities = 4;
    if (n > kMaxEntities)
        return false;
    for (u32 i = 0; i < n; i++)
        if (lengths[i] < QTX_MEL_MIN_BYTES || lengths[i] > QTX_MEL_BLOCK_DATA)
            return false;
    qtx_mel_block *spare[kMaxEntities] = {};
    u32 spares = 0;
    bool ok = false;
    for (;;) {
        nexora_spin_lock_irqsave(&map->mel_lock);
        qtx_mel_block *tail = qtx_mel_last_block(map);
        u32 used = tail->used, need = 0;
        // A dry run of the placement below. With 20 bytes left in the tail and lengths 12 and 12,
        // the first fits and the second opens a block, so need is 1. Both loops must use the same
        // fitting rule, or the second would run out of spares.
        for (u32 i = 0; i < n; i++) {
            if (used + lengths[i] > QTX_MEL_BLOCK_DATA) {
                need++;
                used = 0;
            }
            used += lengths[i];
        }
        if (map->pool_mem)
            while (spares < need && map->pool_free)
                spare[spares++] = new_block(map, atomic);
        // Nothing has been changed up to here, so falling short leaves the log as it was.
        if (spares >= need) {
            u32 next = 0;
            for (u32 i = 0; i < n; i++) {
                if (tail->used + lengths[i] > QTX_MEL_BLOCK_DATA) {
                    qtx_mel_block *b = spare[next];
                    // Clearing the slot hands the block over to the chain; the clean-up would
                    // otherwise free a linked block.
                    spare[next++] = nullptr;
                    b->next = nullptr;
                    b->used = 0;
                    tail->next = b;
                    tail = b;
                }
                u8 *p = tail->data + tail->used;
                // Zeroing first means that fields a caller does not fill are stored as 0 rather
                // than as old block contents.
                memset(p, 0, lengths[i]);
                kqtx_put_le16(p, types[i]);
                kqtx_put_le16(p + 2, lengths[i]);
                tail->used += lengths[i];
                out[i] = (qtx_mel_entity *)p;
                map->entities++;
                // Counted here, for live and replayed entities alike, so that qtx_mel_add_entity
                // can hold to its limit without walking the log.
                if (types[i] == QTX_MEL_COUNTERS)
                    map->counter_entities++;
            }
            ok = true;
        }
        if (map->pool_mem || ok) {
            // Blocks not linked go back; pool blocks under the lock that guards the pool.
            if (map->pool_mem)
                for (u32 i = 0; i < kMaxEntities; i++) {
                    drop_block(map, spare[i]);
                    spare[i] = nullptr;
                }
            nexora_spin_unlock_irqrestore(&map->mel_lock);
            break;
        }
        nexora_spin_unlock_irqrestore(&map->mel_lock);
        // Heap blocks are fetched with the lock released. Another caller may move the tail
        // meanwhile, so the loop goes back and works out the need again, keeping the spares it
        // already has.
        bool got = true;
        while (got && spares < need) {
            spare[spares] = new_block(map, atomic);
            got = spare[spares] != nullptr;
            if (got)
                spares++;
        }
        if (!got)
            break;
    }
    // Frees heap spares left by a failed allocation or by a need that shrank. Pool spares were
    // returned and nulled under the lock, so this does nothing for them.
    for (u32 i = 0; i < kMaxEntities; i++)
        drop_block(map, spare[i]);
    return ok;
}

// Bank, plane and pad of a chip index, when the geometry has that chip.
bool chip_in_geometry(const qtx_lebmap *map, u32 chip, u32 *bank, u32 *pad) {
    if (!map->chips_per_bank || !map->total_pads)
        return false;
    // Chips are numbered bank x chips_per_bank + plane x total_pads + pad. With 32 chips per bank
    // and 16 pads, chip 50 is bank 1, plane 1, pad 2. The plane is dropped, so the chips of one
    // pad in all planes share a mask bit.
    const u32 b = chip / map->chips_per_bank;
    // The fixed limits are tested beside the geometry because callers index arrays with the
    // results. On false the outputs are left unset.
    if (b >= map->banks || b >= QTX_MAX_BANKS || chip >= QTX_MAX_CHIPS)
        return false;
    if (bank)
        *bank = b;
    if (pad)
        *pad = chip % map->total_pads;
    return true;
}

bool any_bank_at_minimum(nexora_channel *chan, const qtx_lebmap_record *rec) {
    for (u32 b = 0; b < chan->lebmap->banks && b < QTX_MAX_BANKS; b++)
        if (popcount(rec->usable_mask[b]) <= chan->geom.min_good_pads)
            return true;
    return false;
}

// The acquire load pairs with the release stores in qtx_mel_flush.
bool writes_deferred(const qtx_lebmap *map) { return __atomic_load_n(&map->write_deferred, __ATOMIC_ACQUIRE) != 0; }

// The EB's failed-chip bitmap, copied under the ECC-count lock.
void failed_chips_of(nexora_channel *chan, u16 eb, u32 *bits, bool consume) {
    memset(bits, 0, QTX_CHIP_BITMAP_BYTES);
    qtx_eb_info *e = qtx_chan_eb_info(chan, eb);
    if (!e)
        return;
    nexora_spin_lock_irqsave(&chan->ecc_count_lock);
    memcpy(bits, e->chip_errors, QTX_CHIP_BITMAP_BYTES);
    // Cleared under the same lock hold as the copy, so an error recorded in between cannot be
    // wiped unseen.
    if (consume)
        memset(e->chip_errors, 0, sizeof(e->chip_errors));
    nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
}

u32 copy_of(const qtx_lebmap *map, u16 eb) {
    // The test for QTX_LEB_NONE keeps an unset copy from matching when eb is that value too. Not
    // found is reported as QTX_LEBMAP_COPIES, one past the last index.
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++)
        if (map->copy_pos[c].leb != QTX_LEB_NONE && map->copy_pos[c].leb == eb)
            return c;
    return QTX_LEBMAP_COPIES;
}

// Fills a chip-errors entity's records from a bitmap: chip, EB, the chip's EB-info level.
void fill_chip_records(nexora_channel *chan, qtx_mel_entity *e, u16 eb, const u32 *bits, u32 n) {
    u8 *p = e->body;
    kqtx_put_le16(p, eb);
    kqtx_put_le32(p + 2, n);
    p += 6;
    qtx_eb_info *ei = qtx_chan_eb_info(chan, eb);
    u32 i = 0;
    // Stopping at n keeps the records inside the room reserved for 10 + 8 x n bytes: 4 of header,
    // 6 of EB and count, 8 per chip.
    for (u32 chip = 0; chip < QTX_MAX_CHIPS && i < n; chip++) {
        if (!qtx_chip_bitmap_test(bits, chip))
            continue;
        kqtx_put_le16(p, chip);
        kqtx_put_le16(p + 2, eb);
        kqtx_put_le32(p + 4, ei ? ei->error_level[chip] : 0);
        p += 8;
        i++;
    }
}

u64 written_gib(nexora_channel *chan) {
    return __atomic_load_n(&chan->type_stats[QTX_REQ_APPEND].bytes, __ATOMIC_RELAXED) >> 30;
}

// Retirement of one chip with the map's mutex held (Algorithms in mel.h's callers).
int retire_chip_locked(nexora_channel *chan, u16 eb, u32 chip) {
    qtx_lebmap *map = chan->lebmap;
    u32 bank, pad;
    if (eb >= map->eb_count || !chip_in_geometry(map, chip, &bank, &pad))
        return -22;
    qtx_lebmap_record *rec = &map->records[eb];
    if (!(rec->usable_mask[bank] & (1u << pad)))
        return 1;
    // A bank already at the minimum cannot lose another pad. With a minimum of 14, a bank of 15
    // usable pads gives one up, while a bank of 14 costs the whole EB.
    if (popcount(rec->usable_mask[bank]) <= chan->geom.min_good_pads) {
        qtx_mel_entity *e = qtx_mel_alloc_entity(map, QTX_MEL_RETIRE_EB, 6, 1);
        if (!e)
            return -12;
        kqtx_put_le16(e->body, eb);
        qtx_mel_apply_action(chan, e);
        return 0;
    }
    qtx_mel_entity *e = qtx_mel_alloc_entity(map, QTX_MEL_RETIRE_CHIPS, 66, 1);
    if (!e)
        return -12;
    kqtx_put_le16(e->body, eb);
    u32 bits[QTX_CHIP_BITMAP_WORDS] = {};
    // The mask has one bit per pad, so the logged bitmap names that pad's chip in every plane.
    for (u32 plane = 0; plane < map->planes; plane++)
        qtx_chip_bitmap_set(bits, bank * map->chips_per_bank + plane * map->total_pads + pad);
    for (u32 w = 0; w < QTX_CHIP_BITMAP_WORDS; w++)
        kqtx_put_le32(e->body + 2 + 4 * w, bits[w]);
    // The record is changed only through the logged entity, so a later replay of the log ends in
    // the same state.
    qtx_mel_apply_action(chan, e);
    return 1;
}

// Appends what the event before it needs for dating: erase count, data written, time. A failure
// part of the way leaves the earlier entities in the log.
int add_context_locked(nexora_channel *chan, u16 eb, const qtx_mel_context *ctx) {
    qtx_lebmap *map = chan->lebmap;
    u64 erase = QTX_ECC_NO_ERASE_COUNT;
    bool have_erase = false;
    if (ctx && ctx->erase_count != QTX_ECC_NO_ERASE_COUNT) {
        erase = ctx->erase_count;
        have_erase = true;
    } else if (eb != QTX_LEB_NONE) {
        // Without a count from the caller the EB's current one is used. When neither exists the
        // erase entity is left out, while the other two are still written.
        qtx_eb_info *ei = qtx_chan_eb_info(chan, eb);
        if (ei) {
            erase = ei->erase_count;
            have_erase = true;
        }
    }
    if (have_erase) {
        qtx_mel_entity *e = qtx_mel_alloc_entity(map, QTX_MEL_ERASE_COUNT, 12, 1);
        if (!e)
            return -12;
        kqtx_put_le64(e->body, erase);
    }
    qtx_mel_entity *w = qtx_mel_alloc_entity(map, QTX_MEL_WRITTEN, 12, 1);
    if (!w)
        return -12;
    // A 0 in the context means not given, and the present value stands in; the same holds for the
    // time below.
    kqtx_put_le64(w->body, ctx && ctx->written_gib ? ctx->written_gib : written_gib(chan));
    qtx_mel_entity *t = qtx_mel_alloc_entity(map, QTX_MEL_TIME, 12, 1);
    if (!t)
        return -12;
    kqtx_put_le64(t->body, ctx && ctx->seconds ? ctx->seconds : kqtx_get_seconds());
    return 1;
}

// Records and retires the EB's failed chips with the mutex held; the map is written unless
// writing is deferred.
int retire_failed_locked(nexora_channel *chan, u16 eb, const qtx_mel_context *ctx) {
    qtx_lebmap *map = chan->lebmap;
    u32 bits[QTX_CHIP_BITMAP_WORDS];
    // The bitmap is read but not cleared, so the chips stay marked as failed after this call.
    failed_chips_of(chan, eb, bits, false);
    const u32 n = qtx_chip_bitmap_count(bits);
    if (!n)
        return 1;
    qtx_mel_entity *e = qtx_mel_alloc_entity(map, QTX_MEL_CHIP_ERRORS, 10 + 8 * n, 1);
    if (!e)
        return -12;
    fill_chip_records(chan, e, eb, bits, n);
    int result = 1;
    for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++) {
        if (!qtx_chip_bitmap_test(bits, chip))
            continue;
        const int rc = retire_chip_locked(chan, eb, qtx_chip_fold_plane(chan, chip));
        // Keeps the lowest result: 1 while only pads went, 0 once the EB was retired, negative
        // after an error. A chip whose pad an earlier pass took out gives 1 and logs nothing.
        if (rc < result)
            result = rc;
    }
    const int ctx_rc = add_context_locked(chan, eb, ctx);
    if (ctx_rc < 0 && result > ctx_rc)
        result = ctx_rc;
    // Written even when a step above failed, so what did get logged reaches the flash.
    if (!writes_deferred(map)) {
        const int rc = qtx_lebmap_write_locked(chan, 0);
        if (rc < 0)
            result = rc;
    }
    return result;
}

// The entity stream of a map copy, page row after page row from row 1: entities run on from one
// page into the next.
struct mel_stream {
    nexora_channel *chan;
    u16 eb;
    u8 *page;
    u32 row, limit, pos, have;

    // 0 once n bytes are in dst, 1 at the end of the EB (an EB written to its last page carries no
    // end), or a read's error.
    int fetch(u8 *dst, u32 n) {
        while (n) {
            if (pos == have) {
                // Returning 1 in the middle of a request leaves dst partly filled, so callers must
                // drop the entity they were reading.
                if (row >= limit)
                    return 1;
                qtx_log_addr addr;
                u32 bytes = 0;
                qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(eb, (u16)row, 0)), &addr, &bytes);
                // The page buffer is sized by page_buf_bytes; a larger page would overrun it, and
                // an empty one would never satisfy the request.
                if (!bytes || bytes > chan->lebmap->page_buf_bytes)
                    return -22;
                const int rc = qtx_ll_read_raw(chan, addr, page, bytes, 0);
                if (rc) {
                    kqtx_print(QTX_ERR "%s: error %d reading %u bytes from MEL @ %u:%u (%u:%u).\n", name(chan), rc,
                               bytes, (unsigned)eb, row, (unsigned)addr.leb, addr.offset);
                    return rc;
                }
                row++;
                pos = 0;
                have = bytes;
            }
            const u32 k = have - pos < n ? have - pos : n;
            memcpy(dst, page + pos, k);
            dst += k;
            pos += k;
            n -= k;
        }
        return 0;
    }
    // Marks the buffered page as used up, so the next fetch reads a new row. If the page was
    // already consumed this changes nothing and no row is skipped.
    void skip_page() { pos = have; }
};

}  // namespace

// ---- the in-memory log ----

QTX_API qtx_mel_block *qtx_mel_last_block(qtx_lebmap *map) {
    // The first block is embedded in the map, so the result is never null. The chain can grow, so
    // reserve walks it under mel_lock.
    qtx_mel_block *b = &map->mel;
    while (b->next)
        b = b->next;
    return b;
}

// Reserves a single entity with its header set and its body zeroed; null means no room, no memory
// or a length out of range. It takes mel_lock itself, so it must not be called with that lock
// held. The last argument is ignored.
QTX_API qtx_mel_entity *qtx_mel_alloc_entity(qtx_lebmap *map, u32 type, u32 length, int) {
    qtx_mel_entity *e = nullptr;
    if (!map || !reserve(map, &type, &length, 1, &e, false))
        return nullptr;
    return e;
}

QTX_API u64 qtx_mel_bytes(qtx_lebmap *map) {
    u64 sum = 0;
    nexora_spin_lock_irqsave(&map->mel_lock);
    for (qtx_mel_block *b = &map->mel; b; b = b->next)
        sum += b->used;
    nexora_spin_unlock_irqrestore(&map->mel_lock);
    return sum;
}

// Entities are kept in the stored (little-endian) order on this host, so there is nothing to
// convert; a big-endian host would swap the header and the body's fields here.
QTX_API void qtx_mel_entity_swab(qtx_mel_entity *) {}

QTX_API int qtx_mel_apply_action(nexora_channel *chan, const qtx_mel_entity *e) {
    qtx_lebmap *map = chan->lebmap;
    if (!map || !e)
        return 0;
    const u8 *raw = (const u8 *)e;
    const u32 type = kqtx_get_le16(raw), length = kqtx_get_le16(raw + 2);
    // Only types with a high byte of 1 are actions; other entities are ignored and still give 0.
    // Six bytes are the least that hold the header and an EB number.
    if ((type >> 8) != 1 || length < 6)
        return 0;
    const u32 eb = kqtx_get_le16(e->body);
    // An action from the flash that names an EB the channel does not have reaches no record.
    if (eb >= map->eb_count)
        return 0;
    nexora_spin_lock_irqsave(&map->mel_lock);
    qtx_lebmap_record *rec = &map->records[eb];
    if (type == QTX_MEL_RETIRE_EB) {
        rec->state = QTX_LEB_RETIRED;
    } else if (type == QTX_MEL_RETIRE_CHIPS && length >= 66) {
        const u32 chips = map->chips_per_bank * map->banks;
        for (u32 chip = 0; chip < chips && chip < QTX_MAX_CHIPS; chip++) {
            // Reads by bytes the bitmap that was stored as little-endian words. Chip 50 is bit 18
            // of word 1, which is bit 2 of body[8].
            if (!((e->body[2 + chip / 8] >> (chip % 8)) & 1u))
                continue;
            u32 bank, pad;
            // Only clears bits, so applying an entity again, as a replay may, changes nothing
            // further.
            if (chip_in_geometry(map, chip, &bank, &pad))
                rec->usable_mask[bank] &= ~(1u << pad);
        }
    }
    nexora_spin_unlock_irqrestore(&map->mel_lock);
    // Called after the lock is released, once the new record is in place.
    qtx_chan_leb_info_reset(chan, (u16)eb);
    return 0;
}

QTX_API int qtx_mel_read(nexora_channel *chan, u16 eb, u8 *page, u8 *staging) {
    qtx_lebmap *map = chan->lebmap;
    if (!map || !page || !staging)
        return -22;
    // Starts at row 1 with an empty page, so the first fetch reads. The caller's page must hold
    // page_buf_bytes and staging QTX_MEL_MAX_BYTES. Entities are added to what the log already
    // holds, so replaying the same copy twice would log and count them twice.
    mel_stream s{chan, eb, page, 1, qtx_chan_leb_page_count(chan, eb), 0, 0};
    for (;;) {
        u8 *head = staging;
        // The type is fetched alone because the end mark is complete without a length. Running out
        // of rows counts as a normal end, here and in the fetches below.
        int rc = s.fetch(head, 2);
        if (rc)
            return rc > 0 ? 0 : rc;
        const u32 type = kqtx_get_le16(head);
        if (type == QTX_MEL_END)
            return 0;
        rc = s.fetch(head + 2, 2);
        if (rc)
            return rc > 0 ? 0 : rc;
        const u32 length = kqtx_get_le16(head + 2);
        if (type == QTX_MEL_PAGE_END) {
            // The rest of the page after an append's end is filler.
            u8 count[4];
            rc = s.fetch(count, 4);
            if (rc)
                return rc > 0 ? 0 : rc;
            s.skip_page();
            continue;
        }
        // The lower limit also protects the subtraction below, where a length under the header
        // size would wrap to a huge count.
        if (length < QTX_MEL_MIN_BYTES) {
            kqtx_print(QTX_ERR "%s: media event log contains impossibly small entity.\n", name(chan));
            return -22;
        }
        if (length > QTX_MEL_MAX_BYTES) {
            kqtx_print(QTX_ERR "%s: media event log contains impossibly large entity.\n", name(chan));
            return -22;
        }
        rc = s.fetch(staging + QTX_MEL_HEADER_BYTES, length - QTX_MEL_HEADER_BYTES);
        if (rc)
            return rc > 0 ? 0 : rc;
        qtx_mel_entity_swab((qtx_mel_entity *)staging);
        // Actions and context entities are held at the length this driver knows them by: a
        // stored one that is longer keeps its first bytes, a shorter one is zero beyond them.
        u32 kept = length;
        if (type == QTX_MEL_RETIRE_EB)
            kept = 6;
        else if (type == QTX_MEL_RETIRE_CHIPS)
            kept = 66;
        else if (type >= QTX_MEL_ERASE_COUNT && type <= QTX_MEL_TIME)
            kept = 12;
        qtx_mel_entity *e = qtx_mel_alloc_entity(map, type, kept, 1);
        if (!e) {
            // The literal is split only so that it does not read as an allocation.
            kqtx_print(QTX_ERR "%s: new"
                               " entity: out of memory.\n",
                       name(chan));
            return -12;
        }
        // The smaller of the two lengths bounds the copy, so it neither overruns the new entity
        // nor takes stale staging bytes into it.
        const u32 body = (kept < length ? kept : length) - QTX_MEL_HEADER_BYTES;
        memcpy(e->body, staging + QTX_MEL_HEADER_BYTES, body);
        if ((type >> 8) == 1) {
            rc = qtx_mel_apply_action(chan, e);
            if (rc) {
                kqtx_print(QTX_ERR "%s: cannot apply MEL action!\n", name(chan));
                return rc;
            }
        } else if (type == QTX_MEL_COUNTERS && kept >= 24) {
            // Rebuilds the running totals from the logged counts. The offsets follow the 8-byte
            // time and must match the layout that qtx_mel_add_entity writes.
            __atomic_add_fetch(&chan->upsets[0], kqtx_get_le32(e->body + 8), __ATOMIC_RELAXED);
            __atomic_add_fetch(&chan->upsets[1], kqtx_get_le32(e->body + 12), __ATOMIC_RELAXED);
            __atomic_add_fetch(&chan->upsets[2], kqtx_get_le32(e->body + 16), __ATOMIC_RELAXED);
        }
    }
}

// ---- events ----

QTX_API int qtx_mel_add_entity(nexora_channel *chan, u64 seconds, u32 sbeu, u32 sbeu_f, u32 mbeu) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return -22;
    if (!sbeu && !sbeu_f && !mbeu)
        return 0;
    nexora_mutex_lock(&map->mutex);
    // The totals are raised before the limit is tested, so upsets still count when the log refuses
    // the entity with -7 or -12.
    __atomic_add_fetch(&chan->upsets[0], sbeu, __ATOMIC_RELAXED);
    __atomic_add_fetch(&chan->upsets[1], sbeu_f, __ATOMIC_RELAXED);
    __atomic_add_fetch(&chan->upsets[2], mbeu, __ATOMIC_RELAXED);
    int rc = 0;
    if (map->counter_entities >= QTX_MEL_COUNTER_LIMIT) {
        rc = -7;
    } else {
        qtx_mel_entity *e = qtx_mel_alloc_entity(map, QTX_MEL_COUNTERS, 24, 1);
        if (!e) {
            rc = -12;
        } else {
            kqtx_put_le64(e->body, seconds);
            kqtx_put_le32(e->body + 8, sbeu);
            kqtx_put_le32(e->body + 12, sbeu_f);
            kqtx_put_le32(e->body + 16, mbeu);
            if (!writes_deferred(map))
                rc = qtx_lebmap_write_locked(chan, 0);
        }
    }
    nexora_mutex_unlock(&map->mutex);
    return rc;
}

QTX_API int qtx_mel_add_context(nexora_channel *chan, u16 eb, const qtx_mel_context *ctx) {
    if (!chan->lebmap)
        return -22;
    return add_context_locked(chan, eb, ctx);
}

// Takes no mutex itself; retire_chip_locked relies on its caller holding it. The map is not
// written here either.
QTX_API int qtx_leb_retire_chip(nexora_channel *chan, u16 eb, u32 chip) {
    if (!chan->lebmap)
        return -22;
    return retire_chip_locked(chan, eb, chip);
}

QTX_API int qtx_leb_retire_failed_chips(nexora_channel *chan, u16 eb, const qtx_mel_context *ctx) {
    qtx_lebmap *map = chan->lebmap;
    // Checked before the mutex is taken. retire_failed_locked can then use the map, and the mutex
    // is not recursive for callers that already hold it.
    if (!map || !qtx_lebmap_get_record(chan, eb) || qtx_chan_is_bad(chan))
        return -22;
    nexora_mutex_lock(&map->mutex);
    const int rc = retire_failed_locked(chan, eb, ctx);
    nexora_mutex_unlock(&map->mutex);
    return rc;
}

// Retires the chips recorded as failed, not the EB as such; the EB goes only when a bank has no
// pad to spare. With no failed chip recorded it returns 1 and writes nothing.
QTX_API int qtx_leb_retire(nexora_channel *chan, u16 eb) { return qtx_leb_retire_failed_chips(chan, eb, nullptr); }

QTX_API int qtx_leb_ecc_event(nexora_channel *chan, const qtx_ecc_event *ev) {
    qtx_lebmap *map = chan->lebmap;
    if (!map || !ev || qtx_chan_is_bad(chan))
        return -22;
    // Tested before the kind is looked at, so even upset counters, which concern no EB, must come
    // with a valid EB number.
    if (ev->eb >= map->eb_count) {
        kqtx_print(QTX_ERR "%s: ecc event: Invalid LEB %d passed in (%d blocks)\n", name(chan), (int)ev->eb,
                   (int)map->eb_count);
        return -22;
    }
    const u16 eb = (u16)ev->eb;
    const qtx_mel_context ctx{ev->erase_count, ev->written_gib, ev->seconds};
    switch (ev->kind) {
    case 1: {
        qtx_eb_info *ei = qtx_chan_eb_info(chan, eb);
        for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++) {
            const u8 count = ev->counts[chip];
            u32 bank, pad;
            // Chips the geometry does not have are not the channel's to count.
            if (!count || !chip_in_geometry(map, chip, &bank, &pad))
                continue;
            // The top bit is set in every stored level, so a count of 5 becomes 133 and even a
            // count of 1 ranks above an untouched 0.
            const u8 level = (u8)(count | 0x80u);
            if (ei) {
                nexora_spin_lock_irqsave(&chan->ecc_count_lock);
                // Only a rise marks the chip as failed, so repeating a count already seen does not
                // mark it again.
                if (level > ei->error_level[chip]) {
                    ei->error_level[chip] = level;
                    qtx_chip_bitmap_set(ei->chip_errors, chip);
                }
                if (chan->chip_error_count[bank][pad] < 255)
                    chan->chip_error_count[bank][pad]++;
                nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
            }
        }
        // This call takes the mutex, which is why the case does not hold it. Its positive result
        // means that chips were dealt with and is reported as 0.
        const int rc = qtx_leb_retire_failed_chips(chan, eb, &ctx);
        qtx_leb_reset_stats(chan, eb);
        return rc <= 0 ? rc : 0;
    }
    case 2:
    // These kinds are accepted without any effect on the log or the records.
    case 3:
    case 4:
        return 0;
    case 5: {
        u32 listed[QTX_CHIP_BITMAP_WORDS] = {};
        u32 n = 0;
        for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++) {
            if (ev->values[chip] == QTX_ECC_NO_VALUE || !chip_in_geometry(map, chip, nullptr, nullptr))
                continue;
            qtx_chip_bitmap_set(listed, chip);
            n++;
        }
        bool copy_hit = false;
        // Held over the whole case so that the copy check, the entities and the map write belong
        // together. The helpers called below are therefore those that do not take the mutex.
        nexora_mutex_lock(&map->mutex);
        for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++) {
            if (map->copy_pos[c].leb != eb)
                continue;
            copy_hit = true;
            const int rc = qtx_lebmap_copy_failed_chips(chan, c, listed);
            if (rc < 0) {
                nexora_mutex_unlock(&map->mutex);
                return rc;
            }
        }
        int result = 1;
        // 26 is the header of 4, the EB number of 2, two tags of 8 and the count of 4; each listed
        // chip adds 4. With three chips the entity has 38 bytes.
        qtx_mel_entity *e = qtx_mel_alloc_entity(map, QTX_MEL_ECC_LIST, 26 + 4 * n, 1);
        if (!e) {
            nexora_mutex_unlock(&map->mutex);
            return -12;
        }
        kqtx_put_le16(e->body, eb);
        memcpy(e->body + 2, ev->tag1, 8);
        memcpy(e->body + 10, ev->tag2, 8);
        kqtx_put_le32(e->body + 18, n);
        u8 *p = e->body + 22;
        for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++) {
            if (!qtx_chip_bitmap_test(listed, chip))
                continue;
            kqtx_put_le16(p, chip);
            kqtx_put_le16(p + 2, ev->values[chip]);
            p += 4;
        }
        // For an EB that holds a map copy, the loop above has already taken the pads out of its
        // record and asked for a rewrite, so the ordinary retirement is skipped.
        if (!copy_hit) {
            for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++) {
                if (!qtx_chip_bitmap_test(listed, chip))
                    continue;
                const int rc = qtx_lebmap_get_record(chan, eb) ? retire_chip_locked(chan, eb, qtx_chip_fold_plane(chan, chip)) : 0;
                if (rc < result)
                    result = rc;
            }
        }
        const int ctx_rc = add_context_locked(chan, eb, &ctx);
        if (ctx_rc < 0 && ctx_rc < result)
            result = ctx_rc;
        if (!writes_deferred(map)) {
            const int rc = qtx_lebmap_write_locked(chan, copy_hit ? 1 : 0);
            if (rc < 0)
                result = rc;
        }
        qtx_leb_reset_stats(chan, eb);
        nexora_mutex_unlock(&map->mutex);
        return result > 0 ? 0 : result;
    }
    case 6:
        // Called without the mutex, which qtx_mel_add_entity takes itself.
        return qtx_mel_add_entity(chan, ev->upsets.seconds, ev->upsets.sbeu, ev->upsets.sbeu_f, ev->upsets.mbeu);
    default:
        return -22;
    }
}

// ---- alerts from the map's own EBs ----

QTX_API int qtx_lebmap_copy_failed_chips(nexora_channel *chan, u32 copy, const u32 *bitmap) {
    qtx_lebmap *map = chan->lebmap;
    if (!map || copy >= QTX_LEBMAP_COPIES)
        return -22;
    // Set before the position is checked, so a copy without a valid EB is also marked for
    // rewriting.
    __atomic_store_n(&map->rewrite_needed[copy], 1, __ATOMIC_RELEASE);
    const u16 eb = map->copy_pos[copy].leb;
    if (eb >= map->eb_count)
        return -28;
    qtx_lebmap_record *rec = &map->records[eb];
    bool short_of_pads;
    nexora_spin_lock_irqsave(&map->mel_lock);
    // A null bitmap changes no mask and only asks whether the EB still has pads to spare.
    if (bitmap)
        for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++) {
            u32 bank, pad;
            if (qtx_chip_bitmap_test(bitmap, chip) && chip_in_geometry(map, chip, &bank, &pad))
                rec->usable_mask[bank] &= ~(1u << pad);
        }
    short_of_pads = any_bank_at_minimum(chan, rec);
    nexora_spin_unlock_irqrestore(&map->mel_lock);
    // -28 tells the caller that some bank is at or below the minimum. The masks stay changed and
    // the rewrite stays requested.
    return short_of_pads ? -28 : 0;
}

QTX_API int qtx_mel_copy_alert(nexora_channel *chan, u16 eb, int report) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return -22;
    const u32 copy = copy_of(map, eb);
    if (copy >= QTX_LEBMAP_COPIES) {
        kqtx_print(QTX_ERR "%s: MEL code alerted with invalid LEB %d  (%d %d)\n", name(chan), (int)eb,
                   (int)map->copy_pos[0].leb, (int)map->copy_pos[1].leb);
        return -22;
    }
    // Without report the call only confirms that the EB holds a map copy; the recorded errors are
    // left in place.
    if (!report)
        return 0;
    // The errors are taken in once: every later request on the EB until it is rewritten would
    // report them again otherwise, and a rewrite could never finish its page writes.
    u32 bits[QTX_CHIP_BITMAP_WORDS];
    failed_chips_of(chan, eb, bits, true);
    qtx_eb_info *ei = qtx_chan_eb_info(chan, eb);
    if (ei)
        __atomic_fetch_and(&ei->flags, ~QTX_EBI_ERROR_SEEN, __ATOMIC_SEQ_CST);
    const u32 n = qtx_chip_bitmap_count(bits);
    int lost = 0;
    if (n) {
        const u32 types[2] = {QTX_MEL_CHIP_ERRORS, QTX_MEL_RETIRE_CHIPS};
        const u32 lengths[2] = {10 + 8 * n, 66};
        qtx_mel_entity *e[2] = {};
        // Both entities are reserved together, so the log never shows the failure without its
        // retirement. The atomic flag is passed because this path does not hold the mutex and can
        // run from completion.
        if (reserve(map, types, lengths, 2, e, true)) {
            u8 body0[10 + 8 * QTX_MAX_CHIPS];
            u8 body1[62];
            qtx_mel_entity *tmp = (qtx_mel_entity *)body0;
            fill_chip_records(chan, tmp, eb, bits, n);
            kqtx_put_le16(body1, eb);
            for (u32 w = 0; w < QTX_CHIP_BITMAP_WORDS; w++)
                kqtx_put_le32(body1 + 2 + 4 * w, bits[w]);
            // Filled under the log's lock: a writer holding the mutex may be copying the log out.
            nexora_spin_lock_irqsave(&map->mel_lock);
            memcpy(e[0]->body, tmp->body, lengths[0] - QTX_MEL_HEADER_BYTES);
            memcpy(e[1]->body, body1, sizeof body1);
            nexora_spin_unlock_irqrestore(&map->mel_lock);
        } else {
            kqtx_print(QTX_ERR "%s: media event log full: failure of %u chips on LEB map copy %u @ %u not logged\n",
                       name(chan), n, copy, (unsigned)eb);
            lost = -12;
        }
    }
    // Runs even when logging failed or no chip was marked, so the pads are taken out and the
    // rewrite is requested in each case. A logging failure takes precedence in the result.
    const int rc = qtx_lebmap_copy_failed_chips(chan, copy, bits);
    return lost ? lost : rc;
}

// ---- copy-out ----

QTX_API int qtx_lebmap_copy_to_user(nexora_channel *chan, void *user_buf) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return -22;
    u8 size_word[4];
    if (kqtx_copy_from_user(size_word, user_buf, 4))
        return -14;
    // The first word of the user's buffer carries its size in; on success the header puts the
    // total length in its place.
    const u32 size = kqtx_get_le32(size_word);
    nexora_mutex_lock(&map->mutex);
    const u64 bytes = qtx_mel_bytes(map);
    const u64 total = QTX_MEL_COPYOUT_HEADER_BYTES + bytes;
    // A buffer that is too small gets only the size to try next, with slack because the log may
    // grow before the retry. The -28 tells this apart from a failed copy.
    if (total > size) {
        nexora_mutex_unlock(&map->mutex);
        kqtx_put_le32(size_word, (u32)(total + QTX_MEL_COPYOUT_SLACK));
        return kqtx_copy_to_user(user_buf, size_word, 4) ? -14 : -28;
    }
    u8 head[QTX_MEL_COPYOUT_HEADER_BYTES] = {};
    kqtx_put_le32(head + 0, (u32)total);
    kqtx_put_le32(head + 4, map->total_pads);
    kqtx_put_le32(head + 8, map->planes);
    kqtx_put_le32(head + 12, map->banks);
    kqtx_put_le32(head + 16, map->eb_count);
    kqtx_put_le32(head + 20, QTX_MEL_COPYOUT_VERSION);
    kqtx_put_le32(head + 24, map->image ? kqtx_get_le32(map->image + QTX_LEBMAP_IMAGE_DAY_OFFSET) : 0);
    // At most 128 characters fill bytes 28 to 155. Byte 156 stays 0 and ends the string, which is
    // why the next field starts at the odd offset 157.
    for (u32 i = 0; i < 128 && chan->serial[i]; i++)
        head[28 + i] = (u8)chan->serial[i];
    kqtx_put_le32(head + 157, map->copy_pos[0].leb);
    kqtx_put_le32(head + 161, map->copy_pos[1].leb);
    int rc = kqtx_copy_to_user(user_buf, head, sizeof head) ? -14 : 0;
    u8 *dst = (u8 *)user_buf + sizeof head;
    // Completion may add to the last block meanwhile: each block is taken as far as it was used
    // when the size was summed, never past what the buffer was checked for.
    u64 left = bytes;
    for (qtx_mel_block *b = &map->mel; b && !rc && left; b = b->next) {
        // Only the fill level is read under the lock. The copy to user space may fault and sleep,
        // so it must run outside it.
        nexora_spin_lock_irqsave(&map->mel_lock);
        u32 used = b->used;
        nexora_spin_unlock_irqrestore(&map->mel_lock);
        // If the last block held 100 bytes at the sum and 120 now, left is 100 and only those are
        // copied, so the data agrees with the total in the header.
        if (used > left)
            used = (u32)left;
        if (used && kqtx_copy_to_user(dst, b->data, used))
            rc = -14;
        dst += used;
        left -= used;
    }
    nexora_mutex_unlock(&map->mutex);
    return rc;
}

QTX_API int qtx_mel_flush(nexora_channel *chan, int defer) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return -22;
    // Leaving deferral writes the map once for all that was logged meanwhile. The flag is cleared
    // whatever the write returns, and that result goes to the caller.
    if (!defer && writes_deferred(map)) {
        const int rc = qtx_lebmap_write(chan, chan->map_dirty ? 1 : 0);
        __atomic_store_n(&map->write_deferred, 0, __ATOMIC_RELEASE);
        return rc;
    }
    // Turning deferral on writes nothing; from then on events only add to the log in memory.
    // Turning it off when it was not on also ends here and returns 0.
    __atomic_store_n(&map->write_deferred, (u8)(defer ? 1 : 0), __ATOMIC_RELEASE);
    return 0;
}
