// The attach scan: the dispatch of the stream's entries to a callback table, the scan of a log
// range, the pre-scan, and the searches for the newest checkpoint start and the stream's end.
#include "store/log/scan.h"

#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/log/log.h"
#include "store/recover/fastscan.h"
#include "store/validity/vbm_note.h"

namespace {

const char kMsgInterrupted[] = QTX_INF "%s: interrupted scan\n";
const char kMsgMetaHeader[] = QTX_INF "%s: scan metadata header failed\n";
const char kMsgWrongOpener[] = QTX_ERR "%s: Found EB opener at wrong offset: %d+%d\n";
const char kMsgSpaceOpcode[] =
    QTX_ERR "%s: Space opcode %d @ %d:%d returned by qtx_log_get_next_entry -- aborting\n";
const char kMsgUnknownOpcode[] = QTX_ERR "%s: Unknown opcode %d @ %d:%d\n";
const char kMsgBeginFailed[] = QTX_ERR "%s: qtx_log_file_begin failed with result %d\n";
const char kMsgPowercut[] = QTX_INF "%s: Powercut detected\n";
const char kMsgScanFailed[] = QTX_INF "%s: scan log failed with error %d\n";
const char kMsgTornEnd[] = QTX_INF "%s: unreadable page at %d+%d of the newest EB ends the log\n";
const char kMsgTornRow[] = QTX_INF "%s: unreadable page at %d+%d in the last row of an older EB ends that EB\n";
const char kMsgTornLeft[] = QTX_INF "%s: unreadable page at %d+%d of an older EB with nothing written behind it ends that EB\n";
const char kMsgLastOpener[] = QTX_ERR "%s: unable to read last EB opener during scan initialization (%d)\n";
const char kMsgAdvanceFailed[] =
    QTX_ERR "%s: failed to advance offset: opcode: %d addr: %d+%d logf addr: %d+%d\n";
const char kMsgTooManyCorrupt[] = QTX_ERR "%s: too many corrupt ebs\n";
const char kMsgNoAtomic[] = QTX_INF "%s: Drive does not support atomic writes\n";
const char kMsgNoTrim[] = QTX_INF "%s: Drive does not support persistent trim\n";
const char kMsgPrescanFailed[] = QTX_ERR "%s: pre-scan log failed with error %d\n";

// The device's name in the log's messages; its pipeline's name stands in until the block device
// record exists.

u32 channel_lebs(const qtx_log *log) { return log->channel->geom.num_erase_blocks & 0xFFFFu; }

bool in_ring(const qtx_leb *l) {
    const u32 s = qtx_leb_func_state(l);
    return s == QTX_LEB_FUNC_CLOSED || s == QTX_LEB_FUNC_WRITING;
}

// A page the power cut tore while it was being programmed reads back uncorrectable; in the newest
// LEB it ends the stream there, as the erased rest of the LEB would.
//
// The banks program in parallel, so a cut as the log moves on to a LEB can also find a page of
// the older LEB's last page row (its close padding) under way after the newer LEB's header went
// down. Such a page ends its LEB, and the stream goes on in the next one: a sync waits for every
// older program, so nothing acknowledged lies in or behind it, and the rest of the LEB is the
// same row, which nothing appends to again.
//
// A torn page deeper inside an older LEB ends it the same way when nothing was written behind
// it: that LEB was the newest when the power went, the attach after the cut ended the log at the
// page and moved the append point past the LEB, and nothing appends to it again. Whatever every
// later attach finds there is what that attach found, so they all decide alike, however many
// LEBs the log has gone on by. The banks keep at most one program each under way, so only the
// pages of the torn one's own row may hold what the cut caught in flight; the next row must read
// erased. A torn or unreadable page with more of its LEB written behind it held what the log went
// on past, and stays an error.
// The banks a page row spans: the map's count where it has one.
u32 row_banks(const nexora_channel *chan) {
    return chan->lebmap && chan->lebmap->banks ? chan->lebmap->banks : chan->geom.banks;
}

bool page_erased(nexora_channel *chan, u16 leb, u32 page) {
    qtx_log_addr at{};
    u32 valid = 0;
    qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(qtx_page_addr_make(leb, (u16)page, 0)), &at, &valid);
    if (!valid)
        return false;
    u8 *buf = static_cast<u8 *>(kqtx_vmalloc(valid));
    if (!buf)
        return false;
    bool erased = qtx_ll_read_raw(chan, at, buf, valid, 0) == 0;
    for (u32 i = 0; erased && i < valid; i++) erased = buf[i] == QTX_LOG_ENTRY_ERASED;
    kqtx_vfree(buf, valid);
    return erased;
}

bool nothing_behind(nexora_channel *chan, u16 leb, u32 page, u32 banks, u32 pages) {
    const u32 next_row = (page / banks + 1) * banks;
    for (u32 q = next_row; q < pages && q < next_row + banks; q++)
        if (!page_erased(chan, leb, q))
            return false;
    return true;
}

bool torn_tail(qtx_logf *r, u16 leb, int rc) {
    const qtx_logf_slot *s = &r->slots[r->slot];
    if (rc != QTX_ERR_UNCORRECTABLE || s->status != rc || s->page.leb != leb)
        return false;
    if (leb == r->log->tail)
        return true;
    nexora_channel *chan = r->log->channel;
    const u32 banks = row_banks(chan);
    const u32 pages = qtx_chan_leb_page_count(chan, leb);
    if (!banks || pages < banks)
        return false;
    return s->page.page >= pages - banks || nothing_behind(chan, leb, s->page.page, banks, pages);
}

// A ring LEB's neighbour, newer (next) or older.
u16 ring_neighbour(qtx_log *log, u16 leb, bool newer) {
    if (leb >= channel_lebs(log))
        return QTX_LEB_NONE;
    u16 n = QTX_LEB_NONE;
    nexora_spin_lock(&log->leb_lock);
    if (in_ring(&log->lebs[leb]))
        n = newer ? log->lebs[leb].next : log->lebs[leb].prev;
    nexora_spin_unlock(&log->leb_lock);
    return n;
}

// ---- the VBM note cursor ----
// The cursor's note buffer comes with the scan of the log and goes with it (vbm_note.cpp).
void vbm_note_cursor_reset(qtx_vbm_note_cursor *c) {
    c->scratch_leb = QTX_LEB_NONE;
    c->loaded_leb = QTX_LEB_NONE;
    c->loaded = 0;
}
int vbm_note_load_leb(qtx_log_scan_cursor *cursor, u16 leb) { return qtx_vbm_note_load_leb(cursor, leb); }
void vbm_note_cursor_drop_blocks(qtx_log_scan_cursor *cursor) { qtx_vbm_note_cursor_release(cursor); }
int vbm_note_load_pass(qtx_log *log) { return qtx_vbm_note_load_pass(log, 0); }

bool scanning(qtx_log *log) {
    const u32 cs = __atomic_load_n(&log->channel->client_state.state, __ATOMIC_SEQ_CST);
    return qtx_state_in_one_of(&log->state, 1, (u32)QTX_LOG_SCANNING) && cs != QTX_CLIENT_ABORT_ATTACH;
}

// A torn last page row of an older LEB ends that LEB: a reader free to cross LEBs goes on at the
// next one's first entry, one held to its LEB is at its end (-2). Any other error stands.
int pass_torn_row(qtx_logf *r, int rc) {
    qtx_log *log = r->log;
    const qtx_logf_slot *s = &r->slots[r->slot];
    const u16 leb = s->page.leb;
    if (leb == QTX_LEB_NONE || leb == log->tail || !torn_tail(r, leb, rc))
        return rc;
    nexora_channel *chan = log->channel;
    const u32 banks = row_banks(chan);
    const bool last_row = s->page.page + banks >= qtx_chan_leb_page_count(chan, leb);
    kqtx_print(last_row ? kMsgTornRow : kMsgTornLeft, qtx_log_dev_name(log), (int)s->addr.leb, (int)s->addr.offset);
    if (r->budget != QTX_LOGF_BUDGET_UNLIMITED)
        return -2;
    const u16 n = ring_neighbour(log, leb, true);
    if (n == QTX_LEB_NONE)
        return -2;
    const qtx_log_addr at = qtx_log_addr_make(n, log->sizes.header_bytes);
    return qtx_log_file_begin(r, &at, QTX_LOGF_FORWARD);
}

bool same_position(const qtx_log_addr &a, const qtx_log_addr &b) { return a.leb == b.leb && a.offset == b.offset; }

// A record the scan copies and steps over before the callback sees it.
int hand_record(qtx_log_scan_cursor *cursor, qtx_log_scan_fn fn, u32 bytes, qtx_log_addr pos, u8 *buf) {
    qtx_logf *r = cursor->reader;
    if (!fn)
        return qtx_logf_advance(r, bytes);
    int rc = qtx_logf_copy_out(r, buf, bytes);
    if (!rc)
        rc = qtx_logf_advance(r, bytes);
    return rc ? rc : fn(cursor, buf, pos);
}

// A whole packet, in the log's page buffer.
int hand_packet(qtx_log_scan_cursor *cursor, qtx_log_scan_fn fn, qtx_log_addr pos) {
    qtx_log *log = cursor->reader->log;
    const u32 P = log->sizes.packet_size;
    if (fn && log->page_buf_bytes < P)
        return -EINVAL;
    return hand_record(cursor, fn, P, pos, log->page_buf);
}

// The packet header goes to a callback that steps over what it takes. One that took nothing has
// its entry stepped over, so that the scan always moves on.
int hand_header(qtx_log_scan_cursor *cursor, qtx_log_scan_fn fn, u32 length, qtx_log_addr pos) {
    qtx_logf *r = cursor->reader;
    if (!fn)
        return qtx_logf_advance(r, length);
    u8 h[QTX_LOG_PACKET_HEADER_BYTES];
    int rc = qtx_logf_copy_out(r, h, sizeof h);
    if (!rc)
        rc = fn(cursor, h, pos);
    if (!rc && same_position(qtx_logf_position(r), pos))
        rc = qtx_logf_advance(r, length);
    return rc;
}

int dispatch_note(qtx_log_scan_cursor *cursor, qtx_log_addr pos) {
    qtx_logf *r = cursor->reader;
    const qtx_log_scan_callbacks *cb = cursor->callbacks;
    const u32 P = r->log->sizes.packet_size;
    const u64 a = qtx_log_note_address(r);
    if (a == QTX_LOG_ADDRESS_NONE)
        return -EINVAL;
    u8 rec[QTX_LOG_ATOMIC_NOTE_BYTES];
    if (qtx_note_is_trim(a))
        return hand_packet(cursor, cb->trim_note, pos);
    if (qtx_note_is_param(a) || qtx_note_is_vsu(a))
        return hand_header(cursor, cb->data, P, pos);
    if (qtx_note_is_leb_ready(a))
        return hand_packet(cursor, cb->leb_ready, pos);
    if (qtx_note_is_atomic(a)) {
        // The scan steps over the packet that holds the note.
        if (!cb->atomic_note)
            return qtx_logf_advance(r, P);
        int rc = qtx_logf_copy_out(r, rec, sizeof rec);
        if (!rc)
            rc = qtx_logf_advance(r, P);
        return rc ? rc : cb->atomic_note(cursor, rec, pos);
    }
    if (qtx_note_is_vbm(a))
        return hand_header(cursor, cb->vbm, P, pos);
    if (qtx_note_is_erase(a))
        return hand_packet(cursor, cb->erase_note, pos);
    return qtx_logf_advance(r, P);
}

int dispatch(qtx_log_scan_cursor *cursor, u8 type, qtx_log_addr pos) {
    qtx_logf *r = cursor->reader;
    qtx_log *log = r->log;
    const qtx_log_sizes &z = log->sizes;
    const qtx_log_scan_callbacks *cb = cursor->callbacks;
    u8 rec[QTX_LOG_CKPT_END_BYTES];
    int rc;
    switch (qtx_log_entry_family(type)) {
    case QTX_LOG_ENTRY_SUMMARY:
        return qtx_logf_advance(r, z.summary_bytes);
    case QTX_LOG_ENTRY_CKPT_START:
        return hand_record(cursor, cb->checkpoint_start, QTX_LOG_CKPT_START_BYTES, pos, rec);
    case QTX_LOG_ENTRY_FORMAT_MARK:
    case QTX_LOG_ENTRY_SKIP:
    case QTX_LOG_ENTRY_SKIP_SCAN:
        return qtx_logf_advance(r, z.packet_size);
    case QTX_LOG_ENTRY_CKPT_HEADER:
        rc = qtx_logf_copy_out(r, rec, QTX_LOG_CKPT_HEADER_BYTES);
        if (rc) {
            kqtx_print(kMsgMetaHeader, qtx_log_dev_name(log));
            return rc;
        }
        rc = qtx_logf_advance(r, QTX_LOG_CKPT_HEADER_BYTES);
        if (rc || !cb->checkpoint_header)
            return rc;
        return cb->checkpoint_header(cursor, rec, pos);
    case QTX_LOG_ENTRY_MBLK:
        return hand_header(cursor, cb->mblk, z.mblk_entry_bytes, pos);
    case QTX_LOG_ENTRY_CKPT_END:
        return qtx_logf_advance(r, QTX_LOG_CKPT_END_BYTES);
    case QTX_LOG_ENTRY_DATA:
        return hand_header(cursor, cb->data, z.packet_size, pos);
    case QTX_LOG_ENTRY_NOTE:
        return dispatch_note(cursor, pos);
    case QTX_LOG_ENTRY_OPENER:
        kqtx_print(kMsgWrongOpener, qtx_log_dev_name(log), (int)pos.leb, (int)pos.offset);
        return -EINVAL;
    case QTX_LOG_ENTRY_POWERCUT_FILL:
    case QTX_LOG_ENTRY_FILL:
    case QTX_LOG_ENTRY_ERASED:
        kqtx_print(kMsgSpaceOpcode, qtx_log_dev_name(log), (int)type, (int)pos.leb, (int)pos.offset);
        r->errors++;
        return -EINVAL;
    default:
        kqtx_print(kMsgUnknownOpcode, qtx_log_dev_name(log), (int)type, (int)pos.leb, (int)pos.offset);
        r->errors++;
        return -EINVAL;
    }
}

// Begins forward at the first entry of a LEB, held to that LEB.
int begin_in_leb(qtx_logf *r, u16 leb) {
    const qtx_log_addr at = qtx_log_addr_make(leb, r->log->sizes.header_bytes);
    int rc = qtx_log_file_begin(r, &at, QTX_LOGF_FORWARD);
    if (!rc)
        qtx_logf_set_budget(r, 0);
    return rc;
}

// The LEB-summary rescan: each LEB from its summary where it has a usable one, else entry by entry.
int fast_rescan(qtx_log_scan_cursor *cursor, u16 leb, qtx_log_addr end) {
    return qtx_log_fast_rescan(cursor, leb, end, 0, nullptr);
}

bool corrupt_beyond_tolerance(const qtx_log *log) {
    return log->format.corrupt_count > QTX_LOG_CORRUPT_LEBS_TOLERATED;
}

// The walk over a LEB's entries for its newest erase note: the candidate as it leaves it.
int prescan_erase_notes(qtx_log_scan_cursor *cursor, u16 leb, u16 *candidate) {
    qtx_logf *r = cursor->reader;
    qtx_log *log = r->log;
    int rc = begin_in_leb(r, leb);
    if (rc)
        return rc;
    for (;;) {
        u8 t;
        qtx_log_addr pos;
        rc = qtx_log_get_next_entry(r, &t, &pos);
        if (rc == -2 || torn_tail(r, leb, rc))
            return 0;
        if (rc)
            return rc;
        if (qtx_log_entry_is_note(t) && qtx_note_is_erase(qtx_log_note_address(r))) {
            u8 note[QTX_ERASE_NOTE_LEB_OFFSET + 2];
            rc = qtx_logf_copy_out(r, note, sizeof note);
            if (rc)
                return rc;
            *candidate = note[QTX_ERASE_NOTE_PHASE_OFFSET] == QTX_ERASE_NOTE_STARTED
                             ? (u16)(note[QTX_ERASE_NOTE_LEB_OFFSET] | note[QTX_ERASE_NOTE_LEB_OFFSET + 1] << 8)
                             : QTX_LEB_NONE;
        }
        rc = qtx_logf_skip_entry(r, t);
        if (torn_tail(r, leb, rc))
            return 0;
        if (rc) {
            const qtx_log_addr at = qtx_logf_position(r);
            kqtx_print(kMsgAdvanceFailed, qtx_log_dev_name(log), (int)t, (int)pos.leb, (int)pos.offset, (int)at.leb,
                       (int)at.offset);
            return -EIO;
        }
    }
}

// The candidate's erase was cut off: it leaves the ring as corrupt.
int prescan_take_candidate(qtx_log *log, u16 cand) {
    if (!qtx_leb_is_valid(log, cand))
        cand = QTX_LEB_NONE;
    if (cand != QTX_LEB_NONE) {
        qtx_leb *l = &log->lebs[cand];
        const u32 s = qtx_leb_func_state(l);
        if (s != QTX_LEB_FUNC_RETIRED) {
            if (s == QTX_LEB_FUNC_CLOSED) {
                qtx_vbm_note_remove_leb(log, cand, 0);
                int rc = qtx_log_unlink_leb(log, cand);
                if (rc)
                    return rc;
            }
            if (s != QTX_LEB_FUNC_CORRUPT) {
                log->format.corrupt_count++;
                qtx_leb_set_func_state(l, QTX_LEB_FUNC_CORRUPT);
            }
        }
    }
    if (corrupt_beyond_tolerance(log)) {
        kqtx_print(kMsgTooManyCorrupt, qtx_log_dev_name(log));
        return -EIO;
    }
    return 0;
}

}  // namespace

QTX_API bool qtx_log_torn_tail(qtx_logf *reader, u16 leb, int rc) { return torn_tail(reader, leb, rc); }

QTX_API void qtx_log_scan_cursor_init(qtx_log_scan_cursor *cursor, qtx_logf *reader,
                                      const qtx_log_scan_callbacks *callbacks) {
    static const qtx_log_scan_callbacks none{};
    kqtx_memset(cursor, 0, sizeof *cursor);
    vbm_note_cursor_reset(&cursor->vbm);
    cursor->reader = reader;
    cursor->callbacks = callbacks ? callbacks : &none;
    cursor->mode = QTX_LOG_SCAN_REBUILD;
    cursor->leb = QTX_LEB_NONE;
}

QTX_API int qtx_log_scan(qtx_log_scan_cursor *cursor, qtx_log_addr end) {
    qtx_logf *r = cursor->reader;
    qtx_log *log = r->log;
    for (;;) {
        if (!scanning(log)) {
            kqtx_print(kMsgInterrupted, qtx_log_dev_name(log));
            return -EINTR;
        }
        u8 t;
        qtx_log_addr pos;
        int rc = qtx_log_get_next_entry(r, &t, &pos);
        if (rc) {
            rc = pass_torn_row(r, rc);
            if (rc)
                return rc;
            continue;
        }
        if (end.leb != QTX_LEB_NONE && pos.leb == end.leb && pos.offset >= end.offset)
            return 0;
        if (pos.leb != cursor->leb) {
            cursor->leb = pos.leb;
            rc = vbm_note_load_leb(cursor, pos.leb);
            if (rc)
                return rc;
            __atomic_add_fetch(&log->progress_count, 1, __ATOMIC_RELAXED);
        }
        // What an unfinished atomic write left in the LEB is no part of the stream.
        const qtx_leb_skip &w = log->lebs[pos.leb].skip;
        if (w.end_offset > w.start_offset && pos.offset >= w.start_offset && pos.offset < w.end_offset) {
            rc = qtx_logf_advance(r, w.end_offset - pos.offset);
        } else {
            rc = dispatch(cursor, t, pos);
        }
        if (rc)
            rc = pass_torn_row(r, rc);
        if (rc)
            return rc;
    }
}

QTX_API int qtx_log_scan_log(qtx_log_scan_cursor *cursor, qtx_log_addr start, qtx_log_addr end, int fast) {
    qtx_logf *r = cursor->reader;
    qtx_log *log = r->log;
    int rc = qtx_vbm_note_cursor_init(cursor);
    if (rc)
        return rc;
    if (fast && log->format.fast_rescan == 1 && !log->format.persistent_trim) {
        rc = fast_rescan(cursor, start.leb, end);
    } else {
        rc = qtx_log_file_begin(r, &start, QTX_LOGF_FORWARD);
        if (rc)
            kqtx_print(kMsgBeginFailed, qtx_log_dev_name(log), rc);
        else
            rc = qtx_log_scan(cursor, end);
    }
    // What the scan recorded before a torn last page stands: the page ends the log.
    const qtx_logf_slot *at = &r->slots[r->slot];
    const bool torn = rc < 0 && at->page.leb == log->tail && torn_tail(r, at->page.leb, rc);
    if (torn) {
        kqtx_print(kMsgTornEnd, qtx_log_dev_name(log), (int)at->addr.leb, (int)at->addr.offset);
        rc = -2;
    }
    vbm_note_cursor_drop_blocks(cursor);
    if (rc == -2)
        rc = 0;
    if (!rc && ((r->errors && !torn) || corrupt_beyond_tolerance(log)))
        rc = -EINVAL;
    if (rc) {
        kqtx_print(kMsgScanFailed, qtx_log_dev_name(log), rc);
        return rc;
    }
    if (r->last_type == QTX_LOG_ENTRY_POWERCUT_FILL) {
        kqtx_set_bit(QTX_LOG_FLAG_POWERCUT_BIT, &log->flags);
        kqtx_print(kMsgPowercut, qtx_log_dev_name(log));
    }
    return 0;
}

QTX_API int qtx_log_prescan(qtx_log_scan_cursor *cursor, qtx_log_addr start, qtx_log_addr end) {
    qtx_logf *r = cursor->reader;
    qtx_log *log = r->log;
    int rc = 0;
    u16 cand = QTX_LEB_NONE;
    const u16 tail = log->tail;
    {
        // 1. The append LEB's header names the LEB that was under reclaim when it was opened.
        qtx_eb_header_record *rec = nullptr;
        rc = tail == QTX_LEB_NONE ? -2 : qtx_eb_header_read(log->channel, log->page_buf, tail, &rec, 0);
        if (!rc && rec->type != QTX_EB_OPENER)
            rc = -EINVAL;
        if (rc) {
            kqtx_print(kMsgLastOpener, qtx_log_dev_name(log), rc);
            goto fail;
        }
        // A field no LEB number fits names none.
        cand = rec->reclaim_leb < QTX_LEB_NONE ? (u16)rec->reclaim_leb : QTX_LEB_NONE;
    }
    // 2. Erase notes of the start LEB update it, then those of the append LEB: a reclaim writes
    // its notes at the append point, so a cut-off reclaim left its last note in the newest LEB
    // (or the append LEB's header names the LEB, when the notes went on into it).
    rc = prescan_erase_notes(cursor, start.leb != QTX_LEB_NONE ? start.leb : tail, &cand);
    if (!rc && start.leb != QTX_LEB_NONE && start.leb != tail)
        rc = prescan_erase_notes(cursor, tail, &cand);
    if (rc)
        goto fail;
    // 3.
    rc = prescan_take_candidate(log, cand);
    if (rc)
        goto fail;
    // 4.
    if (!log->format.persistent_trim && !log->format.atomic_writes)
        return 0;
    if (log->format.fast_rescan) {
        rc = fast_rescan(cursor, start.leb, end);
        // A page torn at the end of the newest LEB ends the stream here as in the rescan.
        if (rc < 0 && r->slots[r->slot].page.leb == tail && torn_tail(r, tail, rc))
            rc = -2;
        if (rc == -2)
            rc = 0;
        if (!rc)
            rc = vbm_note_load_pass(log);
        if (rc)
            goto fail;
        return 0;
    }
    if (log->format.atomic_writes)
        kqtx_print(kMsgNoAtomic, qtx_log_dev_name(log));
    if (log->format.persistent_trim)
        kqtx_print(kMsgNoTrim, qtx_log_dev_name(log));
    return 0;
fail:
    kqtx_print(kMsgPrescanFailed, qtx_log_dev_name(log), rc);
    return rc;
}

QTX_API int qtx_log_scan_rewind(qtx_logf *r, u32 limit) {
    u8 *p = nullptr;
    const qtx_log_addr at = qtx_logf_position(r);
    if (at.leb == QTX_LEB_NONE || !limit)
        return 0;
    const qtx_logf_slot *s = &r->slots[r->slot];
    if (s->status)
        return 0;
    const u32 floor = s->page.page == 0 ? r->log->sizes.header_bytes : 0;
    if (r->offset <= floor)
        return 0;
    const u32 from = r->offset - floor > limit ? r->offset - limit : floor;
    for (p = s->buf + from; p < s->buf + r->offset; p++)
        if (*p != QTX_LOG_ENTRY_ERASED)
            return 0;
    return 1;
}

QTX_API int qtx_log_find_trailer(qtx_logf *r, u16 leb, qtx_log_addr *address) {
    qtx_log *log = r->log;
    // Forward reading goes back in time through the older LEBs.
    const bool newer = r->direction != QTX_LOGF_FORWARD;
    *address = qtx_log_addr_make(QTX_LEB_NONE, 0);
    for (u32 n = 0; leb != QTX_LEB_NONE && n < log->ring_count; n++) {
        int rc = begin_in_leb(r, leb);
        if (rc)
            return rc;
        bool data = false, found = false;
        qtx_log_addr start{};
        for (;;) {
            u8 t;
            qtx_log_addr pos;
            rc = qtx_log_get_next_entry(r, &t, &pos);
            if (rc == -2 || torn_tail(r, leb, rc))
                break;
            if (rc)
                return rc;
            if (t == QTX_LOG_ENTRY_CKPT_START) {
                found = true;
                start = pos;
            } else if (qtx_log_entry_is_data(t)) {
                data = true;
            }
            rc = qtx_logf_skip_entry(r, t);
            if (torn_tail(r, leb, rc))
                break;
            if (rc)
                return rc;
        }
        if (found) {
            *address = start;
            return 0;
        }
        if (data)
            return -2;
        leb = ring_neighbour(log, leb, newer);
    }
    return -2;
}

QTX_API int qtx_log_find_start(qtx_logf *r, qtx_log_addr *address, void *buffer, u8 *type, u32 *kind) {
    qtx_log *log = r->log;
    *kind = QTX_LOG_START_NOTHING;
    *address = qtx_log_addr_make(QTX_LEB_NONE, 0);
    *type = QTX_LOG_ENTRY_ERASED;
    u16 leb = log->tail;
    if (leb == QTX_LEB_NONE)
        return -2;
    int rc = begin_in_leb(r, leb);
    if (rc)
        return rc;
    u32 lebs = 1;
    // A torn last row of an older LEB ends that LEB as its erased rest would, and so does a torn
    // page of the newest LEB: the cut fell while it was being programmed, so nothing acknowledged
    // lies in or behind it. When the newest LEB tears before anything in it could be told, the LEB
    // before it tells; taking the tear for an error instead sends the attach to the search for
    // the newest checkpoint start, which meets that LEB's data first and fails the attach. Only a
    // tear behind a checkpoint end stays an error: that checkpoint did not finish closing its
    // LEB, and the attach rescans up to its start.
    bool row_torn = false;
    auto ends_stream = [&](int e) {
        return e && e != -2 && torn_tail(r, leb, e) && (leb != log->tail || *kind != QTX_LOG_START_CHECKPOINT);
    };
    for (bool done = false; !done;) {
        u8 t;
        qtx_log_addr pos;
        rc = row_torn ? -2 : qtx_log_get_next_entry(r, &t, &pos);
        row_torn = false;
        if (ends_stream(rc))
            rc = -2;
        if (rc && rc != -2)
            return rc;
        if (rc == -2 || pos.leb != leb) {
            // Nothing in this LEB told: the one before it may.
            if (*kind != QTX_LOG_START_NOTHING || leb == log->head || lebs >= log->ring_count)
                break;
            leb = ring_neighbour(log, leb, false);
            if (leb == QTX_LEB_NONE)
                break;
            lebs++;
            rc = begin_in_leb(r, leb);
            if (rc)
                return rc;
            continue;
        }
        switch (qtx_log_entry_family(t)) {
        case QTX_LOG_ENTRY_CKPT_END:
            *kind = QTX_LOG_START_CHECKPOINT;
            *address = pos;
            *type = t;
            break;
        case QTX_LOG_ENTRY_CKPT_START:
        case QTX_LOG_ENTRY_CKPT_HEADER:
        case QTX_LOG_ENTRY_MBLK:
            *kind = QTX_LOG_START_IN_CHECKPOINT;
            *address = pos;
            *type = t;
            break;
        case QTX_LOG_ENTRY_DATA:
            *kind = QTX_LOG_START_DATA;
            *address = pos;
            *type = t;
            done = true;
            break;
        case QTX_LOG_ENTRY_FORMAT_MARK:
            *kind = QTX_LOG_START_FORMAT;
            *address = pos;
            *type = t;
            break;
        case QTX_LOG_ENTRY_NOTE: {
            const u64 a = qtx_log_note_address(r);
            if (a == QTX_LOG_ADDRESS_NONE)
                return -EINVAL;
            // Markers after a checkpoint end or a format marker leave it the newest entry.
            if ((*kind == QTX_LOG_START_CHECKPOINT || *kind == QTX_LOG_START_FORMAT) && qtx_note_is_marker(a)) {
                *type = *kind == QTX_LOG_START_CHECKPOINT ? QTX_LOG_ENTRY_CKPT_END : QTX_LOG_ENTRY_FORMAT_MARK;
            } else {
                const bool after_end = *kind == QTX_LOG_START_CHECKPOINT || *kind == QTX_LOG_START_FORMAT;
                *kind = after_end ? QTX_LOG_START_DATA : QTX_LOG_START_NOTES;
                *address = pos;
                *type = t;
            }
            break;
        }
        case QTX_LOG_ENTRY_SUMMARY:
            if (*kind == QTX_LOG_START_CHECKPOINT)
                *type = QTX_LOG_ENTRY_CKPT_END;
            break;
        default:
            break;
        }
        if (!done) {
            rc = qtx_logf_skip_entry(r, t);
            row_torn = ends_stream(rc);
            if (rc && !row_torn)
                return rc;
        }
    }
    if (*kind == QTX_LOG_START_CHECKPOINT) {
        rc = qtx_log_file_begin(r, address, QTX_LOGF_FORWARD);
        return rc ? rc : qtx_logf_copy_out(r, buffer, QTX_LOG_CKPT_END_BYTES);
    }
    return *kind == QTX_LOG_START_NOTHING ? -2 : 0;
}
