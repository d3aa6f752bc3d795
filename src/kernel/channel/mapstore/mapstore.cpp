// The erase-block map's two copies on the flash: writing them (page writes, full rewrites,
// appends of the log, compaction), finding and loading them at worker start, and the weekly
// rewrite.
#include "channel/mapstore/mapstore.h"

#include <string.h>

#include "channel/builders.h"
#include "channel/ebhdr.h"
#include "channel/geom.h"
#include "channel/mediaevt/mel.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/upgrade/upgrade.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"

namespace {

const char *name(nexora_channel *chan) { return qtx_chan_name(chan); }

// A shift by 32 or more is undefined in C++, so 32 pads or more take the constant. With 20 pads
// the mask is 0xFFFFF.
u32 all_pads(const qtx_lebmap *map) { return map->total_pads >= 32 ? 0xFFFFFFFFu : (1u << map->total_pads) - 1; }

// Whole days, seconds divided by 86400, so the image's day field and the weekly check count in the
// same unit.
u32 today() { return (u32)(kqtx_get_seconds() / 86400); }

// A map EB is never a usable short EB: its page limit is the EB's full page count.
u32 page_limit(nexora_channel *chan) { return chan->geom.block_num_pages; }

// Erased flash reads as 0xFF, so find_tail takes a row that passes this as the first one after the
// log. An empty range also passes.
bool all_ff(const u8 *p, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

// Marks both copies as holding the whole log: the next append then writes just what is logged
// after this point. The lock is needed because completions can extend the chain while the last
// block is looked up.
void cursors_to_end(qtx_lebmap *map) {
    nexora_spin_lock_irqsave(&map->mel_lock);
    qtx_mel_block *b = qtx_mel_last_block(map);
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++) {
        map->cursor[c].block = b;
        map->cursor[c].offset = b->used;
    }
    nexora_spin_unlock_irqrestore(&map->mel_lock);
}

// A number at or past the EB count is ignored, so callers can pass the position of a copy that
// found no EB.
void set_state(qtx_lebmap *map, u16 eb, u8 state) {
    if (eb < map->eb_count)
        map->records[eb].state = state;
}

// Reads one page row of an EB raw. The row's size comes from the address translation, so it
// follows the EB's current chip masks, and a row that is empty or larger than the page buffers is
// refused with -22 before anything is read.
int read_row(nexora_channel *chan, u16 eb, u32 row, u8 *buf, u32 *bytes_out) {
    qtx_log_addr addr;
    u32 bytes = 0;
    qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(eb, (u16)row, 0)), &addr, &bytes);
    if (!bytes || bytes > chan->lebmap->page_buf_bytes)
        return -22;
    *bytes_out = bytes;
    return qtx_ll_read_raw(chan, addr, buf, bytes, 0);
}

// Builds copy c's image into `img`: the EB's chip masks as they are now, the user part from the
// copy's image in memory.
void build_image(nexora_channel *chan, qtx_lebmap *map, u32 c, u8 *img) {
    const u16 eb = map->copy_pos[c].leb;
    // Clears the whole part before the user bytes, so header bytes that no field below covers go
    // to flash as zero.
    memset(img, 0, QTX_LEBMAP_IMAGE_USER_OFFSET);
    kqtx_put_le64(img, QTX_LEBMAP_MAGIC);
    kqtx_put_le32(img + QTX_LEBMAP_IMAGE_VERSION_OFFSET, QTX_LEBMAP_VERSION);
    kqtx_put_le32(img + QTX_LEBMAP_IMAGE_COPY0_OFFSET, map->copy_pos[0].leb);
    kqtx_put_le32(img + QTX_LEBMAP_IMAGE_COPY1_OFFSET, map->copy_pos[1].leb);
    kqtx_put_le32(img + QTX_LEBMAP_IMAGE_CHIPS_OFFSET, map->chips_per_bank);
    kqtx_put_le32(img + QTX_LEBMAP_IMAGE_BANKS_OFFSET, map->banks);
    kqtx_put_le32(img + QTX_LEBMAP_IMAGE_PLANES_OFFSET, map->planes);
    kqtx_put_le32(img + QTX_LEBMAP_IMAGE_EBS_OFFSET, map->eb_count);
    kqtx_put_le32(img + QTX_LEBMAP_IMAGE_DAY_OFFSET, today());
    const qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, eb);
    // The mask table has a fixed shape sized by the maxima, not by this channel: the entry for
    // bank b, plane p is number b * QTX_MAX_PLANES + p. Banks and planes the channel lacks are
    // written as 0. read_header uses the same index, so both must change together.
    for (u32 b = 0; b < QTX_MAX_BANKS; b++)
        for (u32 p = 0; p < QTX_MAX_PLANES; p++)
            kqtx_put_le32(img + QTX_LEBMAP_IMAGE_MASKS_OFFSET + 4 * (b * QTX_MAX_PLANES + p),
                  rec && b < map->banks && p < map->planes ? rec->chip_mask[b][p] : 0);
    // The user part has no other source than the in-memory image, so a rewrite has to carry it
    // over before the EB's new image replaces that one.
    memcpy(img + QTX_LEBMAP_IMAGE_USER_OFFSET, qtx_lebmap_image_of(map, c) + QTX_LEBMAP_IMAGE_USER_OFFSET,
           QTX_LEBMAP_IMAGE_USER_BYTES);
}

// A copy's write with its retries: the first attempt as asked, every other a full rewrite.
int write_one(nexora_channel *chan, qtx_lebmap *map, u32 c, bool whole) {
    // A copy that is not valid has no complete log on flash to extend, so it is written whole even
    // when an append was asked for.
    int rc = whole || !map->copy_valid[c] ? qtx_lebmap_write_copy(map, chan, c)
                                          : qtx_lebmap_append_entities(map, chan, c, nullptr);
    // Counting starts at 1 because the write above was the first attempt. An append that ran out
    // of rows returns -28 and is cured here, as the rewrite erases the EB and starts again at row
    // 0.
    for (u32 attempt = 1; rc < 0 && attempt < QTX_LEBMAP_WRITE_ATTEMPTS; attempt++)
        rc = qtx_lebmap_write_copy(map, chan, c);
    return rc;
}

}  // namespace

// ---- writing ----

QTX_API int qtx_lebmap_write_page(nexora_channel *chan, qtx_lebmap *map, u32 c, const u8 *page) {
    // Programs one page at the copy's next row, reads it back and moves the position on. The page
    // must hold as many bytes as the row's translation gives.
    const u32 limit = page_limit(chan);
    const u16 eb = map->copy_pos[c].leb;
    const u32 row = map->copy_pos[c].page;
    // No room: the copy has no EB or its rows are used up. Nothing is programmed and the position
    // stays where it is.
    if (eb >= map->eb_count || row >= limit)
        return -28;
    qtx_log_addr addr;
    u32 bytes = 0;
    qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(eb, (u16)row, 0)), &addr, &bytes);
    // The position moves before the program, so a row whose program failed is not used again: a
    // flash page cannot be programmed twice without an erase.
    map->copy_pos[c].page = (u16)(row + 1);
    if (!bytes || bytes > map->page_buf_bytes)
        return -22;
    int rc = qtx_ll_program_page(chan, addr, page, bytes, nullptr);
    if (rc)
        return rc;
    u8 *verify = (u8 *)qtx_lebmap_take_verify_buf(map);
    if (!verify)
        return -12;
    // The data is not compared: the read's own result tells whether the page holds.
    rc = qtx_ll_read_raw(chan, addr, verify, bytes, 0);
    qtx_lebmap_return_verify_buf(map, verify);
    // The flag can be raised while the page is written or read back. A good result then becomes
    // -11, so that the caller rewrites the copy instead of trusting the page.
    if (!rc && __atomic_load_n(&map->rewrite_needed[c], __ATOMIC_ACQUIRE))
        rc = -11;
    // Using up the last row counts as full even if the page itself is good. With 256 rows,
    // programming row 255 moves the position to 256 and returns -28, and this replaces an earlier
    // error code too.
    if (map->copy_pos[c].page == limit)
        rc = -28;
    return rc;
}

// Streams the log from the copy's cursor to the flash, then closes it with an end entity carrying
// the entity count. A caller that already holds the page buffer passes it in; null makes the
// method take the buffer itself. The cursor moves only after everything is written.
QTX_API int qtx_lebmap_append_entities(qtx_lebmap *map, nexora_channel *chan, u32 c, u8 *page) {
    // Nothing to do when the copy has the whole log.
    nexora_spin_lock_irqsave(&map->mel_lock);
    // The cursor is compared with the chain under the lock, because a completion may add bytes or
    // a block at that moment. The copy is up to date when its cursor stands at the end of the last
    // block.
    qtx_lebmap_cursor cur = map->cursor[c];
    const bool done = !cur.block || (!cur.block->next && cur.offset >= cur.block->used);
    nexora_spin_unlock_irqrestore(&map->mel_lock);
    if (done)
        return 0;
    const bool own_page = page == nullptr;
    if (own_page) {
        page = (u8 *)qtx_lebmap_take_page_buf(map);
        if (!page) {
            kqtx_print(QTX_ERR "%s: out of memory.\n", name(chan));
            return -12;
        }
    }
    // Log bytes are copied here under the spinlock and written from here after it is released, so
    // page programs do not run with interrupts off.
    u8 *staging = (u8 *)kqtx_vmalloc(QTX_MEL_BLOCK_DATA);
    if (!staging) {
        kqtx_print(QTX_ERR "%s: out of memory.\n", name(chan));
        if (own_page)
            qtx_lebmap_return_page_buf(map, page);
        return -12;
    }
    const u16 eb = map->copy_pos[c].leb;
    // Raw bytes the copy's next row can hold. It depends on the EB's usable chips, so it is asked
    // for again after each page written.
    u32 cap = qtx_chan_eb_phys_index(chan, eb, map->copy_pos[c].page);
    u32 fill = 0;
    int rc = 0;
    // The unused end of a page must be 0xFF: find_tail strips those bytes to find where the log
    // stops.
    memset(page, 0xFF, map->page_buf_bytes);
    // Puts bytes into the page, writing each page that fills.
    auto emit = [&](const u8 *src, u32 n) {
        while (n && !rc) {
            // A row without capacity, or one larger than the buffer, ends the append as if the EB
            // were full.
            if (!cap || cap > map->page_buf_bytes) {
                rc = -28;
                break;
            }
            // Entities may run across pages. With a capacity of 1000, 990 bytes filled and 24 to
            // add, 10 go into this page and 14 open the next.
            const u32 k = cap - fill < n ? cap - fill : n;
            memcpy(page + fill, src, k);
            fill += k;
            src += k;
            n -= k;
            if (fill == cap) {
                rc = qtx_lebmap_write_page(chan, map, c, page);
                memset(page, 0xFF, map->page_buf_bytes);
                fill = 0;
                cap = qtx_chan_eb_phys_index(chan, eb, map->copy_pos[c].page);
            }
        }
    };
    qtx_mel_block *b = cur.block;
    u32 off = cur.offset;
    u32 count = 0;
    for (;;) {
        nexora_spin_lock_irqsave(&map->mel_lock);
        // Moves on only when the block is exhausted and has a successor. A last block may still
        // grow, so it is kept and its new end is read below.
        if (off >= b->used && b->next) {
            b = b->next;
            off = 0;
        }
        const u32 used = b->used;
        const u32 n = used > off ? used - off : 0;
        memcpy(staging, b->data + off, n);
        const bool last = b->next == nullptr;
        // Taken under the same lock as the bytes and the last-block test, so on the final turn the
        // count matches exactly the log written so far. Entities added later stay beyond the
        // cursor for the next append.
        count = map->entities;
        nexora_spin_unlock_irqrestore(&map->mel_lock);
        // The log is held in the stored byte order on this host: the staged bytes go out as
        // they are.
        emit(staging, n);
        off = used;
        if (rc || last)
            break;
    }
    if (!rc) {
        // The end entity is a 16-bit type, a 16-bit length and a 32-bit count, low byte first.
        // find_tail decodes the same layout and the loader compares the counts to pick the newer
        // copy.
        u8 end[QTX_MEL_PAGE_END_BYTES];
        end[0] = (u8)QTX_MEL_PAGE_END;
        end[1] = (u8)(QTX_MEL_PAGE_END >> 8);
        end[2] = (u8)QTX_MEL_PAGE_END_BYTES;
        end[3] = 0;
        kqtx_put_le32(end + 4, count);
        emit(end, sizeof end);
    }
    // Writes the partly filled last page. A fill of 0 means that the end entity closed a page
    // exactly and emit has already written it.
    if (!rc && fill)
        rc = qtx_lebmap_write_page(chan, map, c, page);
    // After a failure the cursor stays put, so the same entities are still due for this copy.
    if (!rc) {
        map->cursor[c].block = b;
        map->cursor[c].offset = off;
    }
    kqtx_vfree(staging, QTX_MEL_BLOCK_DATA);
    if (own_page)
        qtx_lebmap_return_page_buf(map, page);
    return rc;
}

// Erases the copy's EB and writes it anew: EB header and image in row 0, then the whole log from
// its first block. The copy counts as valid again only after the last step, so a failure on the
// way leaves it marked invalid.
QTX_API int qtx_lebmap_write_copy(qtx_lebmap *map, nexora_channel *chan, u32 c) {
    const u16 eb = map->copy_pos[c].leb;
    if (eb == QTX_LEB_NONE || eb >= map->eb_count) {
        kqtx_print(QTX_ERR "%s: LEB map copy %u is not valid.\n", name(chan), c);
        return -22;
    }
    // Refuses to erase the one good copy. With validity 1 for copy 0 and 0 for copy 1, writing
    // copy 0 gives -30 while writing copy 1 goes ahead.
    if (map->copy_valid[c] && !(map->copy_valid[0] && map->copy_valid[1])) {
        kqtx_print(QTX_ERR "%s: too few valid copies of EB map -- not erasing\n", name(chan));
        return -30;
    }
    u8 *page = (u8 *)qtx_lebmap_take_page_buf(map);
    if (!page) {
        kqtx_print(QTX_ERR "%s: page buffer: out of memory.\n", name(chan));
        return -12;
    }
    int rc = 0;
    const qtx_lebmap_record *rec = &map->records[eb];
    // Each bank must keep more usable pads than the minimum. With a minimum of 2, a bank with 2
    // usable pads stops the write before the erase, and one with 3 passes.
    for (u32 b = 0; b < map->banks && b < QTX_MAX_BANKS; b++)
        if ((u32)__builtin_popcount(rec->usable_mask[b]) <= chan->geom.min_good_pads) {
            kqtx_print(QTX_ERR "%s: LEB map copy %d has failed itself out of existence\n", name(chan), (int)c);
            rc = -28;
            break;
        }
    if (!rc) {
        // Validity goes before the erase, because from then on the EB holds no complete map. The
        // rewrite flag is also cleared first, so that one raised during the erase or the writes
        // below is not lost and write_page can report it.
        map->copy_valid[c] = 0;
        __atomic_store_n(&map->rewrite_needed[c], 0, __ATOMIC_RELEASE);
        rc = qtx_ll_erase_leb(chan, eb, nullptr, 0);
    }
    // The image follows the EB header chunk, and both must fit into row 0, since read_header looks
    // for the image nowhere else. With a chunk of 2048 bytes, the row needs 2048 + 32872 = 34920.
    const u32 at = chan->geom.ecc_chunk_size;
    if (!rc && (u64)at + QTX_LEBMAP_IMAGE_BYTES > qtx_chan_eb_phys_index(chan, eb, 0))
        rc = -22;
    if (!rc) {
        memset(page, 0, map->page_buf_bytes);
        rc = qtx_eb_header_encode(chan, page, eb);
    }
    if (!rc) {
        build_image(chan, map, c, page + at);
        // The memory image is kept equal to what goes to flash; the weekly check takes the day of
        // the last write from it.
        memcpy(qtx_lebmap_image_of(map, c), page + at, QTX_LEBMAP_IMAGE_BYTES);
        map->copy_pos[c].page = 0;
        rc = qtx_lebmap_write_page(chan, map, c, page);
    }
    if (!rc) {
        // The erase took the log with it, so the copy starts again from the first block. The page
        // buffer is handed on because its slot is empty while this method holds it. An empty log
        // writes no page and still leaves a valid copy.
        map->cursor[c].block = &map->mel;
        map->cursor[c].offset = 0;
        rc = qtx_lebmap_append_entities(map, chan, c, page);
        if (!rc)
            map->copy_valid[c] = 1;
    }
    qtx_lebmap_return_page_buf(map, page);
    return rc;
}

// Rewrites a copy that is flagged or nearly full, and does nothing otherwise. With 256 rows,
// position 254 still leaves a row that can be written without a -28, while position 255 triggers
// the rewrite.
QTX_API int qtx_lebmap_compact_copy(qtx_lebmap *map, nexora_channel *chan, u32 c) {
    const u32 limit = page_limit(chan);
    if (!__atomic_load_n(&map->rewrite_needed[c], __ATOMIC_ACQUIRE) && map->copy_pos[c].page + 1u < limit)
        return 0;
    const int rc = qtx_lebmap_write_copy(map, chan, c);
    if (rc)
        return rc;
    // Still nearly full straight after a rewrite: the log itself takes up the EB, so rewriting
    // again would gain nothing.
    if (map->copy_pos[c].page + 1u >= limit) {
        kqtx_print(QTX_ERR "%s: Warning: cannot shrink LEB map, failures may go unrecorded.\n", name(chan));
        return -12;
    }
    return 0;
}

// Gives an EB to each copy that has none and leaves placed copies alone. It always returns 0, even
// if no EB was free; that shows up later as -22 from write_copy.
QTX_API int qtx_lebmap_place_copies(nexora_channel *chan) {
    qtx_lebmap *map = chan->lebmap;
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++) {
        if (map->copy_pos[c].leb != QTX_LEB_NONE && map->copy_pos[c].leb < map->eb_count)
            continue;
        const u16 other = map->copy_pos[1 - c].leb;
        // The default EB unless the other copy or a retirement has it: a single EB must never
        // carry both copies.
        u16 chosen = QTX_LEB_NONE;
        // The search starts at the copy's own number. If EB 0 is retired and neither copy is
        // placed, copy 0 takes EB 1, and copy 1 starts at EB 1, skips it as taken and gets EB 2.
        for (u32 eb = c; eb < map->eb_count && eb < QTX_LEB_NONE; eb++) {
            if (eb == other || map->records[eb].state == QTX_LEB_RETIRED)
                continue;
            chosen = (u16)eb;
            break;
        }
        // A newly placed copy has nothing on its EB yet. Marking it invalid makes write_one do a
        // full write and lets write_copy erase it without the -30 refusal.
        map->copy_pos[c] = qtx_page_addr_make(chosen, 0, 0);
        map->copy_valid[c] = 0;
        set_state(map, chosen, QTX_LEB_MAP_COPY);
    }
    return 0;
}

// Brings both copies up to date; the caller holds the map mutex. Without force and with a clean
// map this is an append to each valid copy, otherwise both are rewritten whole.
QTX_API int qtx_lebmap_write_locked(nexora_channel *chan, int force) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return -22;
    const bool dirty = chan->map_dirty != 0;
    if (dirty)
        qtx_lebmap_place_copies(chan);
    // A copy is erased only while the other is valid: when only copy 0 is, copy 1 goes first, so
    // that a rewrite of both never waits on the one good copy.
    const bool whole = force || dirty;
    const u32 first = whole && map->copy_valid[0] && !map->copy_valid[1] ? 1 : 0;
    int rc[QTX_LEBMAP_COPIES];
    // The second copy is tried even if the first failed. If copy 0 was the one good copy and the
    // rewrite of copy 1 failed, the write of copy 0 is then refused with -30 and its EB stays
    // intact.
    rc[first] = write_one(chan, map, first, whole);
    rc[1 - first] = write_one(chan, map, 1 - first, whole);
    // The flags are cleared only when both copies are written. A map left dirty makes the next
    // write a full one again.
    if (rc[0] >= 0 && rc[1] >= 0) {
        chan->map_dirty = 0;
        chan->upgrade_pending = 0;
        return 0;
    }
    // Either copy lost is reported: the next failure of the other would lose the map.
    qtx_chan_client_enter(chan);
    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
    if (ops && ops->event)
        ops->event(chan, 0, QTX_CHAN_EVENT_MAP_WRITE_FAILED);
    qtx_chan_client_leave(chan);
    return rc[0] < 0 ? rc[0] : rc[1];
}

QTX_API int qtx_lebmap_write(nexora_channel *chan, int force) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return -22;
    nexora_mutex_lock(&map->mutex);
    const int rc = qtx_lebmap_write_locked(chan, force);
    nexora_mutex_unlock(&map->mutex);
    return rc;
}

// ---- finding and loading ----

QTX_API int qtx_lebmap_read_header(nexora_channel *chan, u16 eb, qtx_lebmap *map, u8 *image) {
    // Checks whether an EB holds a map image for this channel. Only on success does it fill
    // `image` and set the EB's chip masks and layout from the image; the rows after row 0 are then
    // read with the layout the copy was written with.
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, eb);
    const u32 chunk = chan->geom.ecc_chunk_size;
    if (!rec || !chunk)
        return -22;
    u8 *buf = (u8 *)kqtx_vmalloc(chunk);
    if (!buf)
        return -12;
    // Just the result of this read matters, so the buffer is freed at once. The code is passed on
    // unchanged, because the search treats an erased header (-2) and QTX_ERR_VC_TRANSITION
    // differently from other errors.
    int rc = qtx_lebmap_read_block(chan, buf, eb);
    kqtx_vfree(buf, chunk);
    if (rc)
        return rc;
    u8 *page = (u8 *)qtx_lebmap_take_verify_buf(map);
    if (!page)
        return -12;
    u32 bytes = 0;
    rc = read_row(chan, eb, 0, page, &bytes);
    const u8 *img = page + chunk;
    if (!rc && (u64)chunk + QTX_LEBMAP_IMAGE_BYTES > bytes)
        rc = -22;
    if (!rc) {
        // The EB must also be one of the two the image names, so an image found in some other EB
        // is rejected. The first copy must have an EB, while the second may be QTX_LEB_NONE.
        const u32 c0 = kqtx_get_le32(img + QTX_LEBMAP_IMAGE_COPY0_OFFSET), c1 = kqtx_get_le32(img + QTX_LEBMAP_IMAGE_COPY1_OFFSET);
        // An image of another geometry, or naming EBs this channel does not have, is not this
        // channel's map.
        if (kqtx_get_le64(img) != QTX_LEBMAP_MAGIC || kqtx_get_le32(img + QTX_LEBMAP_IMAGE_VERSION_OFFSET) < QTX_LEBMAP_MIN_VERSION ||
            kqtx_get_le32(img + QTX_LEBMAP_IMAGE_CHIPS_OFFSET) != map->chips_per_bank ||
            kqtx_get_le32(img + QTX_LEBMAP_IMAGE_BANKS_OFFSET) != map->banks ||
            kqtx_get_le32(img + QTX_LEBMAP_IMAGE_PLANES_OFFSET) != map->planes ||
            kqtx_get_le32(img + QTX_LEBMAP_IMAGE_EBS_OFFSET) != map->eb_count || c0 >= map->eb_count ||
            (c1 >= map->eb_count && c1 != QTX_LEB_NONE) || (eb != c0 && eb != c1))
            rc = -22;
    }
    if (!rc) {
        memcpy(image, img, QTX_LEBMAP_IMAGE_BYTES);
        // The EB's chips as the image was written with them, cut to the pads the geometry has.
        const u32 pads = all_pads(map);
        for (u32 b = 0; b < map->banks && b < QTX_MAX_BANKS; b++) {
            // A pad is usable if it is good on every plane, hence the AND. Plane masks 0x0F and
            // 0x0D give 0x0D.
            u32 usable = pads;
            for (u32 p = 0; p < map->planes && p < QTX_MAX_PLANES; p++) {
                const u32 m = kqtx_get_le32(img + QTX_LEBMAP_IMAGE_MASKS_OFFSET + 4 * (b * QTX_MAX_PLANES + p)) & pads;
                rec->chip_mask[b][p] = m;
                usable &= m;
            }
            rec->usable_mask[b] = usable;
            qtx_leb_compute_geometry(chan, b, eb, rec);
        }
    }
    qtx_lebmap_return_verify_buf(map, page);
    return rc;
}

// Finds the last written log row and returns the entity count from its end entity: 0 for an image
// without a log, -1 for a broken end, -5 for an unreadable row, -12 without a buffer. `page` is
// the caller's scratch buffer and its contents are lost.
QTX_API int qtx_lebmap_find_tail(nexora_channel *chan, u16 eb, u8 *page, u32 *next_row) {
    qtx_lebmap *map = chan->lebmap;
    const u32 limit = page_limit(chan);
    u8 *probe = (u8 *)qtx_lebmap_take_verify_buf(map);
    if (!probe)
        return -12;
    u8 *last = page;
    u32 written = 0, last_bytes = 0;
    int result = 0;
    // Row 0 holds the EB header and the image, so the log starts at row 1.
    for (u32 row = 1; row < limit; row++) {
        u32 bytes = 0;
        if (read_row(chan, eb, row, probe, &bytes)) {
            result = -5;
            break;
        }
        if (all_ff(probe, bytes))
            break;
        // The row just read becomes the last written one; the buffers change roles.
        u8 *t = last;
        last = probe;
        probe = t;
        last_bytes = bytes;
        written = row;
    }
    *next_row = written + 1;
    if (result == 0 && written) {
        u32 end = last_bytes;
        // Strips the padding append_entities left. The end entity closes with the high byte of the
        // count, which is at most 0x7F in an accepted count, so the trimming stops at the entity
        // and does not eat into it.
        while (end && last[end - 1] == 0xFF)
            end--;
        u8 tail[QTX_MEL_PAGE_END_BYTES];
        if (end >= QTX_MEL_PAGE_END_BYTES) {
            memcpy(tail, last + end - QTX_MEL_PAGE_END_BYTES, QTX_MEL_PAGE_END_BYTES);
        } else {
            // The end entity ran on from the row before.
            const u32 from_last = end, from_prev = QTX_MEL_PAGE_END_BYTES - end;
            memcpy(tail + from_prev, last, from_last);
            u32 bytes = 0;
            // If row 1 is the last written one, the row before it is the image and cannot hold the
            // start of an entity. The probe buffer may be overwritten here, as the last row is
            // kept in the other one.
            if (written < 2 || read_row(chan, eb, written - 1, probe, &bytes) || bytes < from_prev)
                result = -1;
            else
                memcpy(tail, probe + bytes - from_prev, from_prev);
        }
        if (result == 0) {
            // Counts above 0x7FFFFFFF are rejected because the result is an int whose negative
            // values mean errors.
            const u32 type = (u32)tail[0] | (u32)tail[1] << 8, length = (u32)tail[2] | (u32)tail[3] << 8;
            const u32 count = kqtx_get_le32(tail + 4);
            result = type == QTX_MEL_PAGE_END && length == QTX_MEL_PAGE_END_BYTES && count <= 0x7FFFFFFFu ? (int)count
                                                                                                        : -1;
        }
    }
    // The caller's buffer goes back to the caller whichever role it ended in.
    if (probe == page)
        qtx_lebmap_return_verify_buf(map, last);
    else
        qtx_lebmap_return_verify_buf(map, probe);
    return result;
}

namespace {
// The load with the mutex held; on failure the caller resets the map.
int load_locked(nexora_channel *chan, qtx_lebmap *map) {
    // Map copies are looked for in the first few EBs only, and in all of them if the channel has
    // fewer than the search limit.
    const u32 search = map->eb_count < QTX_LEBMAP_SEARCH_EBS ? map->eb_count : QTX_LEBMAP_SEARCH_EBS;
    u8 *img0 = qtx_lebmap_image_of(map, 0), *img1 = qtx_lebmap_image_of(map, 1);
    u32 found = QTX_LEB_NONE;
    bool all_erased = true;
    for (u32 eb = 0; eb < search; eb++) {
        if (qtx_chan_is_bad(chan))
            return QTX_ERR_MAP_CHAN_BAD;
        // Older media keep an older map: its retired chips are recovered for the format that
        // must follow, and no map is loaded.
        if (chan->upgrade_mode) {
            u8 *old = (u8 *)kqtx_vmalloc(QTX_OLD_MAP_BUFFER_BYTES);
            if (!old)
                return -12;
            u16 seed = 0;
            const int probe = qtx_upgrade_probe_old_map(chan, (u16)eb, &seed, old);
            kqtx_vfree(old, QTX_OLD_MAP_BUFFER_BYTES);
            if (probe == 0) {
                upgrade_process_old_leb_map(chan, (u16)eb, seed);
                return -22;
            }
        }
        // The first image found is enough, whichever copy it is: it names the EBs of both. It
        // lands in copy 0's slot and is sorted out below.
        const int rc = qtx_lebmap_read_header(chan, (u16)eb, map, img0);
        if (rc == QTX_ERR_VC_TRANSITION)
            return rc;
        if (rc == 0) {
            found = eb;
            break;
        }
        // -2: the EB's header is erased. A map lost to damage leaves something else behind.
        if (rc != -2)
            all_erased = false;
    }
    if (found == QTX_LEB_NONE) {
        // Set only if each EB searched had an erased header, which tells a channel without a map
        // from one whose map was damaged.
        chan->map_never_written = all_erased ? 1 : 0;
        kqtx_print(QTX_ERR "%s: Error: no LEB map found.\n", name(chan));
        return -2;
    }
    u32 c0 = kqtx_get_le32(img0 + QTX_LEBMAP_IMAGE_COPY0_OFFSET), c1 = kqtx_get_le32(img0 + QTX_LEBMAP_IMAGE_COPY1_OFFSET);
    // An image that names one EB for both copies, or none for the second, has no second copy: it
    // is placed anew on an EB of its own.
    if (c1 == c0 || c1 >= map->eb_count)
        c1 = QTX_LEB_NONE;
    map->copy_pos[0] = qtx_page_addr_make((u16)c0, 0, 0);
    map->copy_pos[1] = qtx_page_addr_make((u16)c1, 0, 0);
    bool trusted[QTX_LEBMAP_COPIES] = {false, false};
    if (found != c0) {
        kqtx_print(QTX_INF "%s: first located copy of LEB map @ %u is *not* primary, assuming primary @ %u is "
                           "corrupted.\n",
                   name(chan), found, c0);
        // read_header accepts an image only in an EB it names, so this one belongs to copy 1. Slot
        // 0 keeps the same image, which gives a later rewrite of copy 0 the right user part.
        memcpy(img1, img0, QTX_LEBMAP_IMAGE_BYTES);
        trusted[1] = true;
    } else if (c1 == QTX_LEB_NONE || qtx_lebmap_read_header(chan, (u16)c1, map, img1)) {
        kqtx_print(QTX_INF "%s: primary LEB block @ %u points to invalid shadow LEB @ %u\n", name(chan), c0, c1);
        trusted[0] = true;
    } else if (kqtx_get_le32(img1 + QTX_LEBMAP_IMAGE_COPY0_OFFSET) == c0 && kqtx_get_le32(img1 + QTX_LEBMAP_IMAGE_COPY1_OFFSET) == c1) {
        // Both images name the same pair of EBs, so either log may be used and the entity counts
        // decide.
        trusted[0] = trusted[1] = true;
    } else {
        kqtx_print(QTX_INF "%s: primary LEB block @ %u and shadow disagree as to LEB block locations; trusting "
                           "primary.\n",
                   name(chan), c0);
        trusted[0] = true;
    }
    if (kqtx_get_le32(img0 + QTX_LEBMAP_IMAGE_VERSION_OFFSET) < QTX_LEBMAP_MIN_VERSION)
        return -22;

    u8 *page = (u8 *)qtx_lebmap_take_page_buf(map);
    if (!page) {
        kqtx_print(QTX_ERR "%s: unable to allocate buffer.\n", name(chan));
        return -12;
    }
    // -1 stands for a copy that is not trusted or has no readable end. It is below the count of
    // even an empty log, which is 0.
    int count[QTX_LEBMAP_COPIES] = {-1, -1};
    u32 next_row[QTX_LEBMAP_COPIES] = {1, 1};
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++)
        if (trusted[c]) {
            const int n = qtx_lebmap_find_tail(chan, map->copy_pos[c].leb, page, &next_row[c]);
            count[c] = n < 0 ? -1 : n;
        }
    int rc = 0;
    if (count[0] < 0 && count[1] < 0) {
        kqtx_print(QTX_ERR "%s: failed to read either copy of the LEB map.\n", name(chan));
        rc = -5;
    }
    u32 sel = 0;
    if (!rc) {
        // The log grows by appending, so the copy with more entities is the newer one. Counts of
        // 118 and 120 select copy 1, and equal counts select copy 0.
        sel = count[1] > count[0] ? 1 : 0;
        if (count[0] != count[1])
            kqtx_print(QTX_INF "%s: map sizes differ, selected %d\n", name(chan), (int)sel);
    }
    u8 *staging = nullptr;
    if (!rc) {
        staging = (u8 *)kqtx_vmalloc(QTX_MEL_BLOCK_DATA);
        if (!staging) {
            kqtx_print(QTX_ERR "%s: unable to allocate entity buffer.\n", name(chan));
            rc = -12;
        }
    }
    if (!rc) {
        const u32 other = 1 - sel;
        rc = qtx_mel_read(chan, map->copy_pos[sel].leb, page, staging);
        if (rc && count[other] >= 0) {
            // Entities of the failed read must go first, or the other copy's log would be added
            // behind them.
            qtx_mel_free_entities(map, 1);
            const int again = qtx_mel_read(chan, map->copy_pos[other].leb, page, staging);
            if (!again) {
                // Marks the unreadable copy as lost. The counts now differ, so the copy is
                // rewritten from the log in memory further down.
                count[sel] = -1;
                sel = other;
                rc = 0;
            }
        }
        if (rc)
            kqtx_print(QTX_ERR "%s: error loading mel from any valid lebmap.\n", name(chan));
    }
    if (staging)
        kqtx_vfree(staging, QTX_MEL_BLOCK_DATA);
    qtx_lebmap_return_page_buf(map, page);
    if (rc)
        return rc;

    // Chosen for the map: neither copy's EB holds data.
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++) {
        set_state(map, map->copy_pos[c].leb, QTX_LEB_MAP_COPY);
        // Appends continue after the last written row. A copy without a count stays invalid, so it
        // can be erased and rewritten.
        map->copy_valid[c] = count[c] != -1;
        if (map->copy_valid[c])
            map->copy_pos[c].page = (u16)next_row[c];
    }
    cursors_to_end(map);
    if (count[0] != count[1]) {
        qtx_lebmap_place_copies(chan);
        // The copy that was not selected is older or lost. It is rewritten whole from the log just
        // loaded, after place_copies has given it an EB if it had none.
        const u32 behind = 1 - sel;
        rc = qtx_lebmap_write_copy(map, chan, behind);
        if (rc) {
            kqtx_print(QTX_ERR "%s: cannot update copy %u of LEB map block.\n", name(chan), behind);
            return rc;
        }
        for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++)
            if (qtx_lebmap_compact_copy(map, chan, c)) {
                kqtx_print(QTX_ERR "%s: cannot compact LEB copy %u\n", name(chan), c);
                return -5;
            }
    }
    // The log's retirements narrowed the usable pads; an EB's layout must not count the pads it
    // lost, or data written before the restart is read with a stripe it was not written with.
    for (u32 eb = 0; eb < map->eb_count; eb++) {
        qtx_lebmap_record *rec = &map->records[eb];
        for (u32 b = 0; b < map->banks && b < QTX_MAX_BANKS; b++) {
            const u32 usable = rec->usable_mask[b];
            bool narrowed = false;
            for (u32 p = 0; p < QTX_MAX_PLANES; p++)
                if (rec->chip_mask[b][p] & ~usable) {
                    // With usable pads 0x0B, a plane mask of 0x0F becomes 0x0B. The bank's layout
                    // is recomputed once after its planes are done, and only if a mask changed.
                    rec->chip_mask[b][p] &= usable;
                    narrowed = true;
                }
            if (narrowed)
                qtx_lebmap_update_leb(chan, b, (u16)eb);
        }
    }
    for (u32 eb = 0; eb < map->eb_count; eb++)
        qtx_chan_leb_info_reset(chan, (u16)eb);
    chan->map_dirty = 0;
    cursors_to_end(map);
    // Copies whose pages failed while the log was read.
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++) {
        if (!__atomic_load_n(&map->rewrite_needed[c], __ATOMIC_ACQUIRE))
            continue;
        // Starts negative so that the loop runs at least once. A copy that still cannot be written
        // makes the whole load fail, and the caller then resets the map.
        int r = -1;
        for (u32 attempt = 0; attempt < QTX_LEBMAP_WRITE_ATTEMPTS && r < 0; attempt++)
            r = qtx_lebmap_write_copy(map, chan, c);
        if (r < 0)
            rc = r;
    }
    return rc;
}

}  // namespace

QTX_API int qtx_lebmap_load(nexora_channel *chan) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return -22;
    // The summary must stand before the search, because read_header compares the image's chip,
    // bank, plane and EB counts with the map's.
    qtx_lebmap_rebuild_summary(chan);
    nexora_mutex_lock(&map->mutex);
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++) {
        map->copy_pos[c] = qtx_page_addr_make(QTX_LEB_NONE, 0, 0);
        __atomic_store_n(&map->rewrite_needed[c], 0, __ATOMIC_RELEASE);
    }
    chan->map_never_written = 0;
    const int rc = load_locked(chan, map);
    nexora_mutex_unlock(&map->mutex);
    // A load that failed leaves the all-good map, dirty, without copies.
    if (rc)
        qtx_lebmap_rebuild_summary(chan);
    return rc;
}

QTX_API int qtx_lebmap_startup_load(nexora_channel *chan) {
    // Only a half-done split or merge stops the load here; a header that cannot be read is the
    // map search's to judge.
    int rc = qtx_lebmap_vc_transition_check(chan);
    // Other errors of the check are dropped here and replaced by the result of the load. The
    // transition code is kept, so it takes the same failure path below.
    if (rc != QTX_ERR_VC_TRANSITION)
        rc = qtx_lebmap_load(chan);
    if (rc) {
        kqtx_print(QTX_ERR "%s: Unable to read LEB map.  Disabling attach.\n", name(chan));
        if (chan->upgrade_mode)
            kqtx_print(QTX_INF "%s: Upgrade: attach disabled.\n", name(chan));
        // The channel is not given up when the map cannot be loaded: it goes to minimal mode, and
        // the error is still returned.
        qtx_transition_state(&chan->chan_state, NEXORA_CHANNEL_MINIMAL_MODE, 1, NEXORA_CHANNEL_RUNNING);
    }
    return rc;
}

// Writes both copies anew when copy 0's image is a week old, and skips this while an upgrade is
// pending. The result of the write is not returned; a failure reaches the client through the event
// in write_locked.
QTX_API int qtx_lebmap_weekly_write(nexora_channel *chan) {
    qtx_lebmap *map = chan->lebmap;
    if (!map || chan->upgrade_pending)
        return 0;
    // An image written on day 20000 is left alone through day 20006, since 20007 is still greater
    // than today, and is rewritten from day 20007 on.
    if (kqtx_get_le32(qtx_lebmap_image_of(map, 0) + QTX_LEBMAP_IMAGE_DAY_OFFSET) + 7 > today())
        return 0;
    qtx_lebmap_write(chan, 1);
    return 0;
}

QTX_API int qtx_lebmap_set_image(nexora_channel *chan, const void *user_image) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return -22;
    // The user's bytes go into a buffer of their own first, so a copy that faults halfway returns
    // -14 with both map images untouched and the mutex not yet taken.
    u8 *user = (u8 *)kqtx_vmalloc(QTX_LEBMAP_IMAGE_USER_BYTES);
    if (!user)
        return -12;
    if (kqtx_copy_from_user(user, user_image, QTX_LEBMAP_IMAGE_USER_BYTES)) {
        kqtx_vfree(user, QTX_LEBMAP_IMAGE_USER_BYTES);
        return -14;
    }
    nexora_mutex_lock(&map->mutex);
    // Both images get the new bytes, because each copy's rewrite takes the user part from its own
    // image.
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++)
        memcpy(qtx_lebmap_image_of(map, c) + QTX_LEBMAP_IMAGE_USER_OFFSET, user, QTX_LEBMAP_IMAGE_USER_BYTES);
    // Forced, since an append writes log entities only and would leave the old user part on flash.
    const int rc = qtx_lebmap_write_locked(chan, 1);
    nexora_mutex_unlock(&map->mutex);
    kqtx_vfree(user, QTX_LEBMAP_IMAGE_USER_BYTES);
    return rc;
}

// Makes the map forget where its copies are. The next write finds it dirty, places both copies
// again and writes them whole; with neither marked valid, the -30 refusal does not apply. The
// mutex is released again before the return.
QTX_API void qtx_lebmap_lock_for_ioctl(nexora_channel *chan) {
    qtx_lebmap *map = chan->lebmap;
    if (!map)
        return;
    nexora_mutex_lock(&map->mutex);
    chan->map_dirty = 1;
    for (u32 c = 0; c < QTX_LEBMAP_COPIES; c++) {
        map->copy_pos[c] = qtx_page_addr_make(QTX_LEB_NONE, 0, 0);
        map->copy_valid[c] = 0;
    }
    nexora_mutex_unlock(&map->mutex);
}
