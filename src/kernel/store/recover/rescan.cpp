// The callbacks of the attach rescan.
#include "store/recover/rescan.h"

#include "channel/media/bank_cache.h"
#include "channel/builders.h"
#include "channel/record.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/log/entries.h"
#include "store/log/lebnote.h"
#include "store/io/write.h"
#include "store/map/mdtree.h"
#include "store/recover/replay.h"
#include "store/recover/rmap.h"
#include "store/recover/rsort.h"
#include "store/validity/pstate.h"
#include "store/validity/vbm.h"
#include "store/validity/vbm_note.h"
#include "store/vsu/vsu.h"

namespace {

const char kMsgUnknownLba[] = QTX_ERR "%s: unknown system LBA %lx\n";
const char kMsgUnknownType[] = QTX_ERR "%s: unknown packet type %2.2x\n";
const char kMsgReadError[] = QTX_ERR "%s: error %d in reading packet stream\n";
const char kMsgRebuildVsu[] = QTX_ERR "%s: rebuild failed to update VSU accounting: %d\n";
const char kMsgStrangeState[] = QTX_INF "%s: strange state %s for EB on reading EB note\n";
const char kMsgReErase[] = QTX_INF "%s: re-erasing partially erased EB %d\n";
const char kMsgNoteLeb[] = QTX_ERR "%s: LEB-ready note at %d+%d names no LEB (%u of %u)\n";

constexpr u64 kDataLimit = 1ull << 48;
// The note regions a run of notes may not leave.
constexpr u64 kVbmRegionEnd = 0xFFFFFFFFF70000ull;
constexpr u64 kParamRegionEnd = 0xFFFFFFFFF90000ull;
constexpr u64 kVsuRegionEnd = 0xFFFFFFFAF60000ull;
// The invalidate argument of a run: a note's or a data packet's.
constexpr u32 kKindNote = 6;
constexpr u32 kKindData = 7;
constexpr u64 kNoteLbaFirst = 0xFFFFFFFFFFFFull;

constexpr u32 kEraseNoteCountOffset = 16;
constexpr u32 kEraseNoteTimeOffset = 20;

u32 get_u32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u16 get_u16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

QTX_API int qtx_scan_count_run(qtx_logf *reader, u64 *count, const u8 *header) {
    qtx_log *log = reader->log;
    const char *name = qtx_log_dev_name(log);
    const u32 type = header[0];
    const u64 first = qtx_log_packet_address(header);
    const u32 P = log->sizes.packet_size;
    *count = 0;
    u64 limit = 0;
    if (qtx_log_entry_is_data(type)) {
        limit = kDataLimit;
    } else if (qtx_log_entry_is_note(type)) {
        if (qtx_note_is_vbm(first))
            limit = kVbmRegionEnd;
        else if (qtx_note_is_param(first))
            limit = kParamRegionEnd;
        else if (qtx_note_is_vsu(first))
            limit = kVsuRegionEnd;
        else {
            kqtx_print(kMsgUnknownLba, name, (unsigned long)first);
            return -EINVAL;
        }
    } else if (type == QTX_LOG_ENTRY_MBLK) {
        *count = 1;
        return qtx_logf_advance(reader, log->sizes.mblk_entry_bytes);
    } else {
        kqtx_print(kMsgUnknownType, name, type);
        return -EINVAL;
    }
    if (first >= limit) {
        kqtx_print(kMsgUnknownLba, name, (unsigned long)first);
        return -EINVAL;
    }
    const qtx_log_addr at = qtx_logf_position(reader);
    // An unfinished atomic write further on in the LEB ends the run before it.
    const qtx_leb_skip &w = log->lebs[at.leb].skip;
    u64 most = limit - first;
    if (w.end_offset > w.start_offset && at.offset < w.start_offset)
    {
        const u64 room = (w.start_offset - at.offset) / P;
        if (room < most)
            most = room;
    }
    if (!most)
        return 0;
    const u32 family = qtx_log_entry_family(type);
    u64 n = 1;
    int rc = qtx_logf_advance(reader, P);
    while (!rc && n < most) {
        const qtx_log_addr next = qtx_logf_position(reader);
        if (next.leb != at.leb || next.offset != at.offset + n * P)
            break;
        u8 t = 0;
        if (qtx_logf_peek_type(reader, &t) || t != family)
            break;
        if (qtx_log_note_address(reader) != first + n)
            break;
        // A packet whose tail the power cut kept off the flash is no part of the run: the scan
        // meets it next and ends the LEB there.
        if (!qtx_logf_entry_on_flash(reader, P))
            break;
        rc = qtx_logf_advance(reader, P);
        if (!rc)
            n++;
    }
    if (rc) {
        kqtx_print(kMsgReadError, name, rc);
        return rc;
    }
    *count = n;
    return 0;
}

// Fill share of the leaves the bulk structures build.
constexpr u32 kBulkFill = 85;

}  // namespace

QTX_API int qtx_scan_finish_bulk(qtx_device *dev) {
    qtx_log *log = &dev->log;
    qtx_mdtree *map = dev->mdtree;
    int rc = 0;
    if (log->rmap_active) {
        rc = qtx_rmap_build(log->rmap, 0, map->capacity + 2, map->subranges[0].tree, kBulkFill);
        qtx_rmap_destroy(&log->rmap);
    } else if (log->rsort_active) {
        rc = qtx_rsort_sort(log->rsort, 0);
        if (!rc) {
            LRBTree *b = map->subrange_count == 3 ? map->subranges[1].tree : nullptr;
            const u64 b_first = map->subrange_count == 3 ? map->subranges[1].first : 0;
            rc = qtx_rsort_load_trees(log->rsort, map->subranges[0].tree, b, b_first, kBulkFill);
        }
        qtx_rsort_destroy(&log->rsort);
    }
    log->rmap_active = 0;
    log->rsort_active = 0;
    return rc;
}

QTX_API int qtx_scan_record_run(qtx_log *log, qtx_log_addr at, u64 lba, u64 count) {
    qtx_device *dev = log->device;
    const u32 packet = (at.offset - log->sizes.header_bytes) / log->sizes.packet_size;
    if (lba < kDataLimit) {
        if (log->rmap_active) {
            qtx_rmap_set_run(log->rmap, lba, count, at.leb, packet);
            return 0;
        }
        // A full sort goes into the forward map now, and the scan records there from here on.
        if (log->rsort_active) {
            if (qtx_rsort_push(log->rsort, lba, count, at.leb, packet) == 0)
                return 0;
            if (int rc = qtx_scan_finish_bulk(dev))
                return rc;
        }
    }
    const qtx_log_position pos = qtx_log_position_make(log, at.leb, packet);
    u64 replaced = 0;
    qtx_invalidate_arg kind{};
    kind.digest_kind = lba > kNoteLbaFirst ? kKindNote : kKindData;
    int rc = qtx_mdtree_add_range(dev->mdtree, lba, count, pos, &replaced, &kind);
    if (rc)
        return rc;
    rc = qtx_vsu_account_usage(dev, lba, count, (i64)replaced, 0);
    if (rc && rc != -ENXIO) {
        kqtx_print(kMsgRebuildVsu, dev->name, rc);
        return rc;
    }
    rc = qtx_vbm_set_bits(log, at.leb, packet, (u32)count);
    if (rc)
        return rc;
    // A cache's packets come out of the rescan dirty, as the bulk paths record them: whether the
    // cache layer saw the data before the cut is not known. Without a state here the removal of
    // the packet later would take a count from state 0 that was never added.
    if (log->format.cache)
        rc = qtx_ebcount_update(log, at.leb, packet, (u32)count, kind.digest_kind);
    return rc;
}

QTX_API int qtx_scan_on_data(qtx_log_scan_cursor *cursor, const u8 *header, qtx_log_addr position) {
    qtx_logf *r = cursor->reader;
    u64 n = 0;
    int rc = qtx_scan_count_run(r, &n, header);
    if (rc || !n)
        return rc;
    if (cursor->mode != QTX_LOG_SCAN_REBUILD)
        return 0;
    // With a note loaded for the LEB only the packets it shows valid are recorded.
    return qtx_vbm_note_record_runs(cursor, position, qtx_log_packet_address(header), n);
}

QTX_API int qtx_scan_on_mblk(qtx_log_scan_cursor *cursor, const u8 *, qtx_log_addr) {
    qtx_logf *r = cursor->reader;
    return qtx_logf_advance(r, r->log->sizes.mblk_entry_bytes);
}

// An erase a power cut cut off leaves its LEB corrupt; the note that started it keeps the erase
// count, and the LEB is erased again. The note that ends an erase keeps the count the erase left:
// a LEB still erased takes it back, as from a ready note, since a cut before the ready note that
// follows would otherwise leave the LEB with no record of its count at all (a ready note met
// later in the log still wins).
QTX_API int qtx_scan_on_erase_note(qtx_log_scan_cursor *cursor, const u8 *note, qtx_log_addr) {
    qtx_log *log = cursor->reader->log;
    const u16 leb = get_u16(note + QTX_ERASE_NOTE_LEB_OFFSET);
    if (note[QTX_ERASE_NOTE_PHASE_OFFSET] != QTX_ERASE_NOTE_STARTED) {
        if (qtx_leb_is_valid(log, leb) && qtx_leb_func_state(&log->lebs[leb]) == QTX_LEB_FUNC_ERASED)
            if (qtx_eb_info *e = qtx_chan_eb_info(log->channel, leb)) {
                e->erase_count = get_u32(note + kEraseNoteCountOffset);
                e->write_time = get_u32(note + kEraseNoteTimeOffset);
                qtx_bank_cache_event0(log->channel, leb);
            }
        return 0;
    }
    if (!qtx_leb_is_valid(log, leb) || qtx_leb_func_state(&log->lebs[leb]) != QTX_LEB_FUNC_CORRUPT)
        return 0;
    nexora_channel *chan = log->channel;
    kqtx_print(kMsgReErase, qtx_log_dev_name(log), (int)leb);
    if (qtx_eb_info *e = qtx_chan_eb_info(chan, leb)) {
        e->erase_count = get_u32(note + kEraseNoteCountOffset);
        e->write_time = get_u32(note + kEraseNoteTimeOffset);
        qtx_bank_cache_event0(chan, leb);
    }
    // The note's chip masks go back into the LEB's erase-block map record here once the map
    // keeps them.
    const int rc = qtx_ll_erase_leb(chan, leb, nullptr, 0);
    if (rc)
        return rc;
    if (log->format.corrupt_count)
        log->format.corrupt_count--;
    qtx_leb_set_func_state(&log->lebs[leb], QTX_LEB_FUNC_ERASED);
    return 0;
}

// A LEB-ready note keeps the erase count and time of a LEB that was erased for writing again; a
// LEB that is still erased takes them back, and the note becomes its newest. Notes are met in log
// order, so the newest one of a LEB, read last, wins.
QTX_API int qtx_scan_on_leb_note(qtx_log_scan_cursor *cursor, const u8 *note, qtx_log_addr position) {
    qtx_log *log = cursor->reader->log;
    if (!qtx_vbm_note_test(cursor, position.offset))
        return 0;
    const u16 leb = get_u16(note + QTX_LEB_NOTE_LEB_OFFSET);
    const u32 lebs = log->channel->geom.num_erase_blocks & 0xFFFFu;
    if (leb >= lebs) {
        kqtx_print(kMsgNoteLeb, qtx_log_dev_name(log), (int)position.leb, (int)position.offset, (unsigned)leb,
                   (unsigned)lebs);
        return -EINVAL;
    }
    const u32 state = qtx_leb_func_state(&log->lebs[leb]);
    switch (state) {
    case QTX_LEB_FUNC_ERASED:
        break;
    case QTX_LEB_FUNC_CLOSED:
    case QTX_LEB_FUNC_CORRUPT:
    case QTX_LEB_FUNC_RETIRED:
    case QTX_LEB_FUNC_USELESS:
        return 0;
    default:
        kqtx_print(kMsgStrangeState, qtx_log_dev_name(log), QTX_STATE_NAME(qtx_leb_func_state_names, state));
        return 0;
    }
    if (position.offset < log->sizes.header_bytes || !log->sizes.packet_size)
        return -EINVAL;
    const u32 packet = (position.offset - log->sizes.header_bytes) / log->sizes.packet_size;
    if (int rc = qtx_leb_note_track(log, leb, position.leb, packet, QTX_LEB_READY_NOTES_VALID))
        return rc;
    if (qtx_eb_info *e = qtx_chan_eb_info(log->channel, leb)) {
        e->erase_count = get_u32(note + QTX_LEB_NOTE_COUNT_OFFSET);
        e->write_time = get_u32(note + QTX_LEB_NOTE_TIME_OFFSET);
        qtx_bank_cache_event0(log->channel, leb);
    }
    return 0;
}

QTX_API int qtx_scan_on_vbm_note(qtx_log_scan_cursor *cursor, const u8 *header, qtx_log_addr position) {
    // Without persistent trim the notes are stepped over.
    if (!cursor->reader->log->format.persistent_trim)
        return 0;
    return qtx_scan_on_data(cursor, header, position);
}

const qtx_log_scan_callbacks qtx_rescan_callbacks = {
    qtx_scan_on_trim_note, nullptr, qtx_scan_on_data, qtx_scan_on_leb_note, nullptr, qtx_scan_on_mblk, nullptr, nullptr,
    qtx_scan_on_erase_note,
};

const qtx_log_scan_callbacks qtx_prescan_callbacks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, qtx_scan_on_atomic_note, qtx_scan_on_vbm_note, nullptr,
};
