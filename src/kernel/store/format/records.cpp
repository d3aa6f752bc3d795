// What a format keeps of the format before it: the old format sequence, and the erase counts and
// times that the old log's LEB-ready notes recorded; and the erase counts no note could give.
#include "channel/media/bank_cache.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/util.h"
#include "store/format/format.h"
#include "store/format/messages.h"
#include "store/log/lebnote.h"
#include "store/log/scan.h"

namespace {

// Carries erase counts and write times from the previous format over into the channel's EB
// information. qtx_format_recover_records reads the EB headers, picks the old log and scans it on
// a temporary qtx_log. Before the scan the counts of its erased and corrupt LEBs are set to this
// marker, and on_leb_note then overwrites those that a note gives. qtx_format_average_erase_counts
// must run after that, since it replaces the markers still left with the mean of the known counts.
constexpr u32 kUnknownCount = 0xFFFFFFFFu;
constexpr u32 kLogInfoEntries = 4;

// Keeps the low 16 bits, as LEB numbers are passed around as u16.
u32 chan_lebs(const nexora_channel *chan) { return chan->geom.num_erase_blocks & 0xFFFFu; }

// Builds the value byte by byte, lowest first, so the note needs no alignment: 10 27 00 00 in hex
// gives 0x2710, which is 10000.
u32 get_u32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Writes to the channel's EB information, which outlives the temporary log. If several notes name
// one LEB, the last one the scan delivers stands.
int on_leb_note(qtx_log_scan_cursor *cursor, const u8 *note, qtx_log_addr) {
    qtx_log *log = cursor->reader->log;
    nexora_channel *chan = log->channel;
    const u16 leb = (u16)(note[QTX_LEB_NOTE_LEB_OFFSET] | note[QTX_LEB_NOTE_LEB_OFFSET + 1] << 8);
    // The LEB comes from the media.
    if (leb >= chan_lebs(chan))
        return -EINVAL;
    // The same two states that qtx_format_mark_unknown_counts marks. Keep both tests in step, or a
    // marked LEB could never get its count from a note.
    const u32 s = qtx_leb_func_state(&log->lebs[leb]);
    if (s != QTX_LEB_FUNC_ERASED && s != QTX_LEB_FUNC_CORRUPT)
        return 0;
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    if (ei) {
        ei->erase_count = get_u32(note + QTX_LEB_NOTE_COUNT_OFFSET);
        ei->write_time = get_u32(note + QTX_LEB_NOTE_TIME_OFFSET);
        qtx_bank_cache_event0(chan, leb);
    }
    return 0;
}

const qtx_log_scan_callbacks kRecoverCallbacks = [] {
    qtx_log_scan_callbacks cb{};
    cb.leb_ready = on_leb_note;
    return cb;
}();

// Id 1 is the one qtx_format_log_format gives a log. Null when no entry carries it; the first
// match wins.
const qtx_log_info *log_one(const qtx_log_info *table) {
    for (u32 i = 0; i < kLogInfoEntries; i++)
        if (table[i].log_id == 1)
            return &table[i];
    return nullptr;
}

// The channel's client is what it was before the scan's log took its place (a context without a
// table is no reader's, so it is set plainly).
void restore_client(nexora_channel *chan, const qtx_client_ops *ops, void *client) {
    qtx_chan_set_client(chan, ops, client);
    if (!ops)
        chan->client = client;
}

// The old log scanned for its LEB-ready notes, on a log of its own that lives only for the scan.
int scan_old_log(nexora_channel *chan, qtx_leb *lebs, const qtx_log_info *old) {
    auto *log = static_cast<qtx_log *>(kqtx_vmalloc(sizeof(qtx_log)));
    if (!log)
        return -ENOMEM;
    // Saved before qtx_log_init puts the scan's log in the client's place; each exit from here on
    // hands both back through restore_client.
    void *client = chan->client;
    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
    int rc = qtx_log_init(log, "data", chan, lebs, old, nullptr);
    if (rc) {
        kqtx_vfree(log, sizeof *log);
        restore_client(chan, ops, client);
        return rc;
    }
    rc = qtx_relink_leb_headers(log, 1);
    // The thread takes -ENOENT as nothing to recover and goes on, whereas another error stops a
    // format without force.
    if (rc == -EINVAL)
        rc = -ENOENT;
    qtx_logf *reader = nullptr;
    if (!rc) {
        reader = static_cast<qtx_logf *>(kqtx_malloc(sizeof(qtx_logf)));
        if (!reader)
            rc = -ENOMEM;
        else
            kqtx_memset(reader, 0, sizeof *reader);
    }
    if (!rc) {
        nexora_spin_lock_irqsave(&log->state.lock);
        log->state.state = QTX_LOG_SCANNING;
        nexora_condvar_broadcast(&log->state.cv);
        nexora_spin_unlock_irqrestore(&log->state.lock);
        rc = qtx_logf_init(reader, log);
    }
    if (!rc && log->head != QTX_LEB_NONE) {
        // Must come before the scan: marking afterwards would wipe the counts the notes had just
        // given.
        qtx_format_mark_unknown_counts(log);
        qtx_log_scan_cursor cursor;
        qtx_log_scan_cursor_init(&cursor, reader, &kRecoverCallbacks);
        rc = qtx_log_scan_log(&cursor, qtx_log_addr_make(log->head, log->sizes.header_bytes),
                              qtx_log_addr_make(QTX_LEB_NONE, 0), 1);
    }
    // The reader goes before the log it reads, and the client is put back last, whether the scan
    // went well or not.
    if (reader) {
        qtx_logf_free(reader);
        kqtx_free(reader, sizeof *reader);
    }
    qtx_log_destroy(log);
    kqtx_vfree(log, sizeof *log);
    restore_client(chan, ops, client);
    return rc;
}

}  // namespace

// The unnamed argument is the force flag, unused here because the thread decides what a failure
// means.
QTX_API int qtx_format_recover_records(nexora_channel *chan, int, u32 *format_seq) {
    *format_seq = 0;
    qtx_leb *lebs = nullptr;
    int rc = qtx_leb_array_alloc(chan, &lebs);
    if (rc)
        return rc;
    qtx_log_info table[kLogInfoEntries];
    rc = qtx_log_read_eb_headers(chan, lebs, table, kLogInfoEntries, 1);
    const qtx_log_info *old = log_one(table);
    // Set before the scan, so the sequence is kept even if the scan fails. With an old sequence of
    // 7 the new format takes 8 and its guard header 9.
    if (old)
        *format_seq = old->format_seq;
    if (chan->format_changed)
        kqtx_print(qtx_format_msg::kInvalidOld, qtx_chan_name(chan));
    if (!rc) {
        // Any other level, or no old log at all, gives -ENOENT, and the erase counts are left as
        // they stand.
        if (old && (old->fast_rescan == 1 || old->fast_rescan == 2))
            rc = scan_old_log(chan, lebs, old);
        else
            rc = -ENOENT;
    }
    qtx_leb_array_free(chan, &lebs);
    return rc;
}

// Counts of 10, 21 and unknown give a sum of 31 over 2 known, so the unknown one becomes 15, the
// fraction dropped. The sum is 64 bits wide because many 32-bit counts could overflow a u32.
QTX_API void qtx_format_average_erase_counts(nexora_channel *chan) {
    u64 sum = 0, known = 0;
    const u32 n = chan_lebs(chan);
    for (u32 l = 0; l < n; l++) {
        const qtx_eb_info *ei = qtx_chan_eb_info(chan, (u16)l);
        if (!ei || qtx_leb_is_unusable(chan, (u16)l) || ei->erase_count == kUnknownCount)
            continue;
        sum += ei->erase_count;
        known++;
    }
    // With no known count there is no mean to take and the division would be by zero, so the
    // markers stay.
    if (!known)
        return;
    const u32 mean = (u32)(sum / known);
    for (u32 l = 0; l < n; l++) {
        qtx_eb_info *ei = qtx_chan_eb_info(chan, (u16)l);
        if (ei && !qtx_leb_is_unusable(chan, (u16)l) && ei->erase_count == kUnknownCount)
            ei->erase_count = mean;
    }
}

QTX_API void qtx_format_mark_unknown_counts(qtx_log *log) {
    // Computed in 32 bits, so a range that ends at the top of the 16-bit LEB numbers does not
    // wrap.
    const u32 end = (u32)log->first_leb + log->leb_count;
    for (u32 l = log->first_leb; l < end; l++) {
        const u32 s = qtx_leb_func_state(&log->lebs[l]);
        if (s != QTX_LEB_FUNC_ERASED && s != QTX_LEB_FUNC_CORRUPT)
            continue;
        qtx_eb_info *ei = qtx_chan_eb_info(log->channel, (u16)l);
        if (ei)
            ei->erase_count = kUnknownCount;
    }
}
