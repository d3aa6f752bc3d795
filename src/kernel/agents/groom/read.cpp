// The groomer's reads: the valid packets of the LEB, page by page, each page one masked read that
// brings only the packets still valid (a packet across a page end in two parts, one from each
// page's read, into one slot). Reads complete in any order; their bytes reach the slots and the
// headers are parsed in the order the reads were issued.
#include <string.h>

#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/record.h"
#include "channel/submit.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/device.h"
#include "store/io/atomic.h"
#include "store/log/entries.h"
#include "store/log/log.h"
#include "store/map/mdtree.h"
#include "store/validity/pstate.h"
#include "store/validity/vbm.h"
#include "store/validity/vbm_note.h"

namespace {

constexpr u64 kNone = ~0ull;
constexpr int kFailMetadata = 7;

const char kMsgNoCtx[] = QTX_ERR "%s: groomer read cannot allocate ctx\n";
const char kMsgMapFailed[] = QTX_ERR "%s: sgl map failed: %s: %d %d %p %d\n";
const char kMsgMapSlots[] = QTX_ERR "%s: qtx_groomer_map_slots failed\n";
const char kMsgChannelFailed[] = QTX_ERR "%s: Groomer aborting due to channel failure.\n";
const char kMsgEio[] = QTX_ERR "%s: groomer is unable to read data due to -EIO @ %d+%d len: %d\n";
const char kMsgEcc[] =
    QTX_ERR "%s: groomer is unable to recover data due to an uncorrectable ECC @ %d+%d error len: %d\n";
const char kMsgOther[] =
    QTX_ERR "%s: groomer is unable to read data due to an unexpected error (%s) @ %d+%d len: %d\n";
const char kMsgSubmit[] = QTX_ERR "%s: nexora_make_request failed in %s.\n";
const char kMsgOpcode[] = QTX_ERR "%s: Don't know how to handle opcode 0x%2.2x on %u, %u: 0x%x:0x%x\n";

// A trim note: its entry count at 10, 24-byte entries from 16 whose third u64 is their sequence.
constexpr u32 kTrimCount = 10;
constexpr u32 kTrimEntries = 16;
constexpr u32 kTrimEntryBytes = 24;

u32 P(const qtx_groomer *g) { return g->log->sizes.packet_size; }
qtx_groomer_slot &slot(qtx_groomer *g, u64 s) { return g->slots[s % g->slot_count]; }
u8 *slot_data(qtx_groomer *g, u64 s) { return g->data + (size_t)(s % g->slot_count) * P(g); }

u64 get_u64(const u8 *p) {
    u64 v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}
void put_u64(u8 *p, u64 v) {
    for (int i = 0; i < 8; i++) p[i] = (u8)(v >> (8 * i));
}

// The first packet of the LEB a page holds bytes of, and one past the last.
void page_packets(qtx_groomer *g, u32 page, u32 *first, u32 *end) {
    qtx_log *log = g->log;
    const u64 h = log->sizes.header_bytes, p = P(g);
    const u64 start = qtx_chan_page_phys(log->channel, g->leb, page);
    const u64 stop = start + qtx_chan_eb_phys_index(log->channel, g->leb, page);
    *first = start > h ? (u32)((start - h) / p) : 0;
    *end = stop > h ? (u32)((stop - h + p - 1) / p) : 0;
    if (*end > g->capacity)
        *end = g->capacity;
}

// Whether any packet the page holds bytes of is still to be read: the split packet carried over
// from the page before, or a valid packet not yet looked at.
bool page_has_work(qtx_groomer *g, u32 page) {
    u32 first = 0, end = 0;
    page_packets(g, page, &first, &end);
    if (g->incomplete != kNone)
        return true;
    u32 from = first > g->enum_pos ? first : g->enum_pos;
    return from < end && qtx_vbm_find_run(g->log, g->leb, &from, end, 1) != 0;
}

void fail_launch(qtx_groomer *g, int error) {
    nexora_spin_lock(&g->lock);
    g->read_launch_error = error;
    g->read_done = 1;
    g->aborting = 1;
    nexora_spin_unlock(&g->lock);
}

// Classifies a packet whose bytes are all in its slot, from its header. A note that the forward
// map does not map is kept only while it still means something: a trim note while it is newer
// than the oldest persisted validity note (its ranges then carry the note's own place, so that the
// copy removes what the original removed and nothing written after it), an atomic note while one
// of the LEBs it names is live. 0, or -22 for a packet the groomer does not know.
int parse_packet(qtx_groomer *g, u64 s, bool *drop) {
    qtx_log *log = g->log;
    qtx_groomer_slot &sl = slot(g, s);
    u8 *h = slot_data(g, s);
    const u8 op = h[0] & QTX_LOG_FAMILY_MASK;
    const u64 lba = qtx_log_packet_address(h);
    h[0] = op;
    sl.opcode = op;
    sl.lba = lba;
    *drop = false;
    qtx_mdtree *map = log->device ? log->device->mdtree : nullptr;
    if (op == QTX_LOG_ENTRY_DATA) {
        if (!map || lba >= map->lba_limit)
            return -EINVAL;
        sl.kind = QTX_GROOM_KIND_MAPPED;
        // In cache format the copy takes the packet's state; one that cannot be read counts as
        // dirty, so that the data is neither dropped nor lost to the destager.
        if (log->format.cache) {
            u32 state = 0;
            if (qtx_ebcount_state_of(log, g->leb, sl.packet, &state))
                state = QTX_EBCOUNT_DIRTY;
            sl.cache_state = (u8)state;
        }
        return 0;
    }
    if (op != QTX_LOG_ENTRY_NOTE)
        return -EINVAL;
    if (qtx_note_is_trim(lba)) {
        sl.kind = QTX_GROOM_KIND_TRIM;
        const u32 room = P(g) > kTrimEntries ? (P(g) - kTrimEntries) / kTrimEntryBytes : 0;
        u32 n = (u32)h[kTrimCount] | (u32)h[kTrimCount + 1] << 8;
        if (n > room)
            n = room;
        const u64 own = qtx_vbm_seq_position(log, g->leb, sl.packet);
        for (u32 i = 0; i < n; i++) {
            u8 *e = h + kTrimEntries + i * kTrimEntryBytes + 16;
            if (!get_u64(e))
                put_u64(e, own);
        }
        const u64 first = n ? get_u64(h + kTrimEntries + 16) : own;
        *drop = !qtx_vbm_is_older(log, first);
        return 0;
    }
    if (qtx_note_is_atomic(lba)) {
        sl.kind = QTX_GROOM_KIND_ATOMIC;
        qtx_atomic_note note;
        const u32 bytes = P(g) < sizeof note ? P(g) : (u32)sizeof note;
        memset(&note, 0, sizeof note);
        memcpy(&note, h, bytes);
        if (note.count > QTX_ATOMIC_NOTE_ENTRIES)
            note.count = QTX_ATOMIC_NOTE_ENTRIES;
        *drop = !log->format.atomic_writes || !qtx_atomic_lebs_live(log, &note);
        return 0;
    }
    if (qtx_note_is_leb_ready(lba)) {
        // Only the LEB's newest note carries its erase count forward; any other is dropped.
        sl.kind = QTX_GROOM_KIND_LEB_NOTE;
        const u64 leb = lba - QTX_NOTE_LEB_READY_BASE;
        const qtx_log_position own = qtx_log_position_make(log, g->leb, sl.packet);
        *drop = leb >= (log->channel->geom.num_erase_blocks & 0xFFFFu) ||
                __atomic_load_n(&log->lebs[leb].note_pos, __ATOMIC_SEQ_CST) != own;
        return 0;
    }
    if (!map || lba < QTX_MDTREE_SYS_FIRST)
        return -EINVAL;
    sl.kind = QTX_GROOM_KIND_MAPPED;
    // A note written afresh replaces the copy; the old packets stop being valid as it lands.
    if (qtx_groomer_vbm_note_replaced(g, lba))
        __atomic_store_n(&sl.skip, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

void report_read_error(qtx_groomer *g, const pellark_request *r, int status) {
    qtx_log *log = g->log;
    const char *dev = qtx_log_dev_name(log);
    if (status == -EIO) {
        if (log->channel && qtx_chan_is_bad(log->channel)) {
            kqtx_print(kMsgChannelFailed, dev);
            if (g->gc)
                g->gc->enabled = 0;
        } else {
            kqtx_print(kMsgEio, dev, (int)r->leb, (int)r->offset, (int)r->length);
        }
    } else if (status == QTX_ERR_UNCORRECTABLE) {
        if (g->attempt >= QTX_GROOMER_ATTEMPT_LAST)
            kqtx_print(kMsgEcc, dev, (int)r->leb, (int)r->offset, (int)r->length);
    } else {
        kqtx_print(kMsgOther, dev, iqtx_strerror(status), (int)r->leb, (int)r->offset, (int)r->length);
    }
}

}  // namespace

QTX_API int qtx_groomer_fill(qtx_groomer *g) {
    qtx_log *log = g->log;
    nexora_channel *chan = log->channel;
    const u32 p = P(g);
    const qtx_pkt_geom geom{0, log->sizes.sector_size, p};
    while (!g->read_done && g->read_count < QTX_GROOMER_READS && qtx_groomer_free_slots(g) >= g->max_read_packets) {
        if (g->next_page >= g->page_count || (g->enum_pos >= g->capacity && g->incomplete == kNone)) {
            nexora_spin_lock(&g->lock);
            g->read_done = 1;
            nexora_spin_unlock(&g->lock);
            break;
        }
        const u32 page = g->next_page;
        if (!page_has_work(g, page)) {
            g->next_page++;
            continue;
        }
        nexora_ioctx *ctx = qtx_request_get(chan, QTX_REQ_WAIT);
        if (!ctx) {
            kqtx_print(kMsgNoCtx, qtx_log_dev_name(log));
            fail_launch(g, -EIO);
            return -ENOMEM;
        }
        pellark_request *r = ctx->request;
        int rc = qtx_ll_request_set_masked_read(r, g->leb, page, &geom, log->sizes.header_bytes);
        if (rc) {
            qtx_request_put(r);
            fail_launch(g, -EIO);
            return rc;
        }
        u32 first = 0;
        const u32 n = qtx_ll_masked_read_packets(r, &first);
        qtx_groomer_read &rd = g->reads[(g->read_head + g->read_count) % QTX_GROOMER_READS];
        rd.parts = 0;
        // The bitmap is read and the slots assigned under "qtx_gtd": a host write that clears a
        // packet's bit either clears it before it is looked at here, or finds its slot and marks it.
        nexora_spin_lock(&g->lock);
        for (u32 k = first; !rc && k < first + n && k < g->capacity; k++) {
            if (g->incomplete != kNone && slot(g, g->incomplete).packet == k) {
                qtx_groomer_slot &sl = slot(g, g->incomplete);
                const u64 s = g->incomplete;
                g->incomplete = kNone;
                if (__atomic_load_n(&sl.skip, __ATOMIC_SEQ_CST) || qtx_vbm_test_bit(log, g->leb, k) != 1) {
                    // Superseded between the two reads: its rest is not read, and it is not copied.
                    __atomic_store_n(&sl.skip, 1u, __ATOMIC_SEQ_CST);
                    continue;
                }
                const u32 before = r->length;
                rc = qtx_ll_masked_read_select(r, k);
                if (!rc) {
                    rd.part[rd.parts++] = {s, sl.planned, r->length - before};
                    sl.planned += r->length - before;
                }
                continue;
            }
            if (k < g->enum_pos)
                continue;
            g->enum_pos = k + 1;
            if (qtx_vbm_test_bit(log, g->leb, k) != 1)
                continue;
            const u32 before = r->length;
            rc = qtx_ll_masked_read_select(r, k);
            if (rc)
                break;
            const u64 s = g->first_free++;
            qtx_groomer_slot &sl = slot(g, s);
            memset(&sl, 0, sizeof sl);
            sl.packet = k;
            sl.planned = r->length - before;
            rd.part[rd.parts++] = {s, 0, sl.planned};
        }
        // The last packet goes on in the next page.
        if (!rc && rd.parts) {
            const qtx_groomer_read_part &last = rd.part[rd.parts - 1];
            if (slot(g, last.slot).planned < p)
                g->incomplete = last.slot;
        }
        nexora_spin_unlock(&g->lock);
        if (rc) {
            qtx_request_put(r);
            fail_launch(g, -EIO);
            return rc;
        }
        g->next_page++;
        if (!rd.parts) {
            qtx_request_put(r);
            continue;
        }
        rc = qtx_sgl_map_buffer(chan, &r->sgl, rd.buffer, r->length);
        if (rc) {
            kqtx_print(kMsgMapFailed, qtx_log_dev_name(log), iqtx_strerror(rc), (int)QTX_GROOMER_READS, 0,
                       (void *)rd.buffer, (int)r->length);
            kqtx_print(kMsgMapSlots, qtx_log_dev_name(log));
            // The slots assigned stay in the ring, unreadable for this attempt.
            nexora_spin_lock(&g->lock);
            for (u32 i = 0; i < rd.parts; i++) {
                qtx_groomer_slot &sl = slot(g, rd.part[i].slot);
                __atomic_store_n(&sl.skip, 1u, __ATOMIC_SEQ_CST);
                sl.got += rd.part[i].bytes;
            }
            g->incomplete = kNone;
            nexora_spin_unlock(&g->lock);
            qtx_request_put(r);
            fail_launch(g, -EIO);
            return rc;
        }
        r->flags |= QTX_REQF_GROOMER;
        if (g->attempt < QTX_GROOMER_ATTEMPT_LAST)
            r->flags |= QTX_REQF_QUIET_READ;
        r->callback = qtx_groomer_read_callback;
        r->cb_arg = &rd;
        rd.status = 0;
        rd.done = 0;
        nexora_spin_lock(&g->lock);
        g->read_count++;
        nexora_spin_unlock(&g->lock);
        // A request that validation refuses completes with the refusal through the callback.
        if (qtx_req_submit(r) < 0) {
            kqtx_print(kMsgSubmit, qtx_log_dev_name(log), "qtx_groomer_launch_read");
            qtx_groomer_dump(g);
        }
    }
    return 0;
}

QTX_API void qtx_groomer_read_callback(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *rd = static_cast<qtx_groomer_read *>(head->cb_arg);
    qtx_groomer *g = rd->g;
    if (head->status)
        report_read_error(g, head, head->status);
    nexora_spin_lock(&g->lock);
    rd->status = head->status;
    rd->done = 1;
    nexora_condvar_broadcast(&g->cv);
    nexora_spin_unlock(&g->lock);
}

QTX_API int qtx_groomer_parse(qtx_groomer *g) {
    qtx_log *log = g->log;
    const u32 p = P(g);
    int error = 0;
    for (;;) {
        nexora_spin_lock(&g->lock);
        qtx_groomer_read *rd = g->read_count ? &g->reads[g->read_head] : nullptr;
        const bool done = rd && rd->done;
        nexora_spin_unlock(&g->lock);
        if (!done)
            break;
        u32 at = 0;
        for (u32 i = 0; i < rd->parts; i++) {
            const qtx_groomer_read_part &pt = rd->part[i];
            qtx_groomer_slot &sl = slot(g, pt.slot);
            if (rd->status) {
                __atomic_store_n(&sl.skip, 1u, __ATOMIC_SEQ_CST);
            } else if (pt.offset + pt.bytes <= p) {
                memcpy(slot_data(g, pt.slot) + pt.offset, rd->buffer + at, pt.bytes);
            }
            at += pt.bytes;
            nexora_spin_lock(&g->lock);
            sl.got += pt.bytes;
            const bool whole = sl.got == p && !__atomic_load_n(&sl.skip, __ATOMIC_SEQ_CST);
            nexora_spin_unlock(&g->lock);
            if (!whole)
                continue;
            bool drop = false;
            const int rc = parse_packet(g, pt.slot, &drop);
            if (rc) {
                const u8 *h = slot_data(g, pt.slot);
                u32 w0 = 0, w1 = 0;
                memcpy(&w0, h, 4);
                memcpy(&w1, h + 4, 4);
                kqtx_print(kMsgOpcode, qtx_log_dev_name(log), (unsigned)(h[0] & QTX_LOG_FAMILY_MASK), (unsigned)g->leb,
                           (unsigned)sl.packet, w0, w1);
                __atomic_store_n(&sl.skip, 1u, __ATOMIC_SEQ_CST);
                nexora_spin_lock(&g->lock);
                g->error = -EINVAL;
                g->read_launch_error = -EINVAL;
                g->read_done = 1;
                g->aborting = 1;
                nexora_spin_unlock(&g->lock);
                if (!error)
                    error = -EINVAL;
                qtx_log_fail(log, kFailMetadata, g->leb, sl.packet);
                continue;
            }
            if (drop) {
                // A note that no longer means anything: its packet stops being valid here.
                __atomic_store_n(&sl.skip, 1u, __ATOMIC_SEQ_CST);
                qtx_vbm_clear_bits(log, g->leb, sl.packet, 1);
            }
        }
        // A failed read leaves its packets unreadable for this attempt only; the rest of the LEB
        // is still copied, and a later attempt reads these again.
        nexora_spin_lock(&g->lock);
        if (rd->status && !g->error)
            g->error = rd->status;
        g->read_head = (g->read_head + 1) % QTX_GROOMER_READS;
        g->read_count--;
        nexora_spin_unlock(&g->lock);
    }
    return error;
}
