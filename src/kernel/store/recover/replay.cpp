// Trims and atomic writes through a power cut: the trim notes replayed by the rescan, the atomic
// notes applied by the pre-scan, and the search for a torn atomic write.
#include "store/recover/replay.h"

#include <string.h>

#include "devkit/print.h"
#include "store/device.h"
#include "store/io/atomic.h"
#include "store/io/write.h"
#include "store/log/log.h"
#include "store/map/mdtree.h"
#include "store/recover/rescan.h"
#include "store/recover/rmap.h"
#include "store/recover/rsort.h"
#include "store/validity/vbm.h"
#include "store/validity/vbm_note.h"

namespace {

const char kMsgTrimFailed[] = QTX_ERR "%s: Failed to remove sectors for trim note: %d\n";
const char kMsgReadStream[] = QTX_ERR "%s: error %d in reading packet stream.\n";
const char kMsgBeginFailed[] = QTX_ERR "%s: qtx_log_file_begin failed with result %d\n";

// A trim note: the range count at 10, the ranges from 16.
constexpr u32 kTrimCountOffset = 10;
constexpr u32 kTrimRangesOffset = 16;
constexpr u32 kTrimRangeBytes = 24;
// The invalidate argument of a trim note's removal.
constexpr u32 kKindTrimNote = 8;
// Data LBAs end here: a range from the flash is held inside them.
constexpr u64 kDataLimit = 1ull << 48;
// The chain marker of a packet type.
constexpr u8 kChainMarker = 0x08;

u64 get_u64(const u8 *p) {
    u64 v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

u32 packet_of(const qtx_log *log, u32 offset) {
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    return offset > h && p ? (offset - h) / p : 0;
}

// One range out of what the scan has recorded: true when it removed something (or, in the
// reverse sort, which decides only when it is sorted, when it was taken).
int remove_range(qtx_device *dev, u64 first, u64 count, u64 sequence, bool own_sequence, qtx_log_addr at,
                 bool *removed) {
    qtx_log *log = &dev->log;
    *removed = false;
    if (log->rmap_active) {
        *removed = qtx_rmap_clear_older(log->rmap, first, count, sequence) != 0;
        return 0;
    }
    if (log->rsort_active) {
        const int rc = own_sequence ? qtx_rsort_insert(log->rsort, first, count, sequence)
                                    : qtx_rsort_append(log->rsort, first, count, at.leb, packet_of(log, at.offset));
        if (rc == 0) {
            *removed = true;
            return 0;
        }
        // A full sort goes into the forward map now; the range follows it there.
        if (int b = qtx_scan_finish_bulk(dev))
            return b;
    }
    qtx_invalidate_arg kind;
    memset(&kind, 0, sizeof kind);
    kind.digest_kind = kKindTrimNote;
    u64 delta = 0;
    const int rc = qtx_mdtree_update_range(dev->mdtree, first, count, 0, sequence, &delta, &kind);
    if (rc) {
        kqtx_print(kMsgTrimFailed, qtx_log_dev_name(log), rc);
        return rc;
    }
    *removed = delta != 0;
    return 0;
}

}  // namespace

QTX_API int qtx_scan_on_trim_note(qtx_log_scan_cursor *cursor, const u8 *note, qtx_log_addr position) {
    qtx_log *log = cursor->reader->log;
    qtx_device *dev = static_cast<qtx_device *>(cursor->context);
    if (!dev || cursor->mode != QTX_LOG_SCAN_REBUILD || !qtx_vbm_note_test(cursor, position.offset))
        return 0;
    const u32 P = log->sizes.packet_size;
    // The count comes from the flash: no more ranges than the packet holds.
    u32 n = (u32)note[kTrimCountOffset] | (u32)note[kTrimCountOffset + 1] << 8;
    const u32 room = P > kTrimRangesOffset ? (P - kTrimRangesOffset) / kTrimRangeBytes : 0;
    if (n > room)
        n = room;
    const u32 packet = packet_of(log, position.offset);
    const u64 own = qtx_vbm_seq_position(log, position.leb, packet);
    u32 applied = 0;
    for (u32 i = 0; i < n; i++) {
        const u8 *r = note + kTrimRangesOffset + i * kTrimRangeBytes;
        u64 count = get_u64(r);
        const u64 first = get_u64(r + 8);
        const u64 seq = get_u64(r + 16);
        // One rule for every path: a range without a sequence of its own takes the note's.
        const u64 sequence = seq ? seq : own;
        if (!qtx_vbm_is_older(log, sequence))
            break;
        // Nothing is older than the first point of the log; a range outside the data LBAs
        // names nothing the scan recorded.
        if (!sequence || !count || first >= kDataLimit)
            continue;
        if (count > kDataLimit - first)
            count = kDataLimit - first;
        bool removed = false;
        if (int rc = remove_range(dev, first, count, sequence, seq != 0, position, &removed))
            return rc;
        // The storage units' accounting of the removal goes here once the VSU table exists.
        if (removed)
            applied++;
    }
    if (applied)
        return qtx_vbm_set_bits(log, position.leb, packet, 1);
    return 0;
}

QTX_API int qtx_scan_on_atomic_note(qtx_log_scan_cursor *cursor, const u8 *note, qtx_log_addr) {
    qtx_log *log = cursor->reader->log;
    if (!log->format.atomic_writes)
        return 0;
    qtx_atomic_note n;
    memcpy(&n, note, sizeof n);
    return qtx_atomic_note_apply(log, &n);
}

namespace {

// What a packet does to the backward walk over the end of the log: it carries the chain marker
// and belongs to the run, it ends the walk, or the walk passes it.
enum class walk_step { marked, stop, pass };

walk_step classify(qtx_logf *r, u8 type) {
    if (type == QTX_LOG_ENTRY_CKPT_START || type == QTX_LOG_ENTRY_CKPT_HEADER || type == QTX_LOG_ENTRY_MBLK ||
        type == QTX_LOG_ENTRY_CKPT_END)
        return walk_step::stop;
    if (qtx_log_entry_is_data(type))
        return (type & kChainMarker) ? walk_step::marked : walk_step::stop;
    if (qtx_log_entry_is_note(type)) {
        if (type & kChainMarker)
            return walk_step::marked;
        const u64 a = qtx_log_note_address(r);
        if (qtx_note_is_atomic(a) || !qtx_note_is_marker(a))
            return walk_step::stop;
    }
    return walk_step::pass;
}

struct leb_tail {
    qtx_log_addr first, last;  // of the marked packets after the LEB's last stop; LEB 65535: none
    bool stopped;
};

// The LEB's entries from its start: what of the trailing run lies in it.
int walk_leb(qtx_logf *r, u16 leb, leb_tail *out) {
    qtx_log *log = r->log;
    out->first = out->last = qtx_log_addr_make(QTX_LEB_NONE, 0);
    out->stopped = false;
    const qtx_log_addr at = qtx_log_addr_make(leb, log->sizes.header_bytes);
    int rc = qtx_log_file_begin(r, &at, QTX_LOGF_FORWARD);
    if (rc) {
        kqtx_print(kMsgBeginFailed, qtx_log_dev_name(log), rc);
        return rc;
    }
    qtx_logf_set_budget(r, 0);
    for (;;) {
        u8 t;
        qtx_log_addr pos;
        rc = qtx_log_get_next_entry(r, &t, &pos);
        if (rc == -2 || (!rc && pos.leb != leb) || qtx_log_torn_tail(r, leb, rc))
            return 0;
        if (rc) {
            kqtx_print(kMsgReadStream, qtx_log_dev_name(log), rc);
            return rc;
        }
        switch (classify(r, t)) {
        case walk_step::marked:
            if (out->first.leb == QTX_LEB_NONE)
                out->first = pos;
            out->last = pos;
            break;
        case walk_step::stop:
            out->first = out->last = qtx_log_addr_make(QTX_LEB_NONE, 0);
            out->stopped = true;
            break;
        case walk_step::pass:
            break;
        }
        // A packet the scan steps over has no length of its own.
        rc = t == QTX_LOG_ENTRY_SKIP_SCAN ? qtx_logf_advance(r, log->sizes.packet_size) : qtx_logf_skip_entry(r, t);
        if (qtx_log_torn_tail(r, leb, rc))
            return 0;
        if (rc) {
            kqtx_print(kMsgReadStream, qtx_log_dev_name(log), rc);
            return rc;
        }
    }
}

}  // namespace

QTX_API int qtx_scan_torn_atomic(qtx_device *dev, qtx_logf *reader, u16 newest_leb) {
    qtx_log *log = &dev->log;
    if (!qtx_leb_is_valid(log, newest_leb))
        return 0;
    qtx_log_addr first = qtx_log_addr_make(QTX_LEB_NONE, 0), last = first;
    u16 leb = newest_leb;
    // The walk goes back through the ring at most once round.
    for (u32 n = 0; n < log->ring_count; n++) {
        leb_tail t;
        if (int rc = walk_leb(reader, leb, &t))
            return rc;
        if (t.last.leb != QTX_LEB_NONE && last.leb == QTX_LEB_NONE)
            last = t.last;
        if (t.first.leb != QTX_LEB_NONE)
            first = t.first;
        if (t.stopped || leb == log->head)
            break;
        nexora_spin_lock(&log->leb_lock);
        leb = log->lebs[leb].prev;
        nexora_spin_unlock(&log->leb_lock);
        if (!qtx_leb_is_valid(log, leb))
            break;
    }
    if (first.leb == QTX_LEB_NONE)
        return 0;
    if (int rc = qtx_atomic_note_build(log, first, last))
        return rc;
    return qtx_atomic_note_apply(log, log->kept_atomic_note);
}
