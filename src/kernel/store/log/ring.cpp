// The LEB ring and the erased list. The ring runs from the oldest written LEB (head) to the
// append LEB (tail) in sequence order; the erased list holds the LEBs ready for writing, least
// erased first. Both are chained through the same two links of the LEB records, under the log's
// leb lock. Attach rebuilds them from the EB headers; the channel's append path moves LEBs from
// the erased list to the ring; reclaim moves them back.
#include "adapter/nvdata/nvdata.h"
#include "agents/destage/destager.h"
#include "channel/lebmap.h"
#include "channel/media/bank_cache.h"
#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/log/log.h"
#include "store/validity/vbm_note.h"
#include "store/validity/vbm.h"

namespace {

// Narrow values are cast to int or unsigned at the calls to match the conversions in these
// strings, so a changed conversion needs the same change at each call that prints it.
const char kMsgReadFailed[] = QTX_INF "%s: failed in reading eb headers at EB %d, corrupt eb header (read failed).\n";
const char kMsgBogusOpcode[] = QTX_INF "%s: failed in reading eb headers at EB %d, corrupt eb header (bogus opcode 0x%x)\n";
const char kMsgVersion[] = QTX_ERR "%s: unsupported format version %d\n";
const char kMsgLogId[] = QTX_ERR "EB %d has invalid log_id: %d\n";
const char kMsgEboMismatch[] = QTX_ERR "EB %d has EBO number mismatch: %d\n";
const char kMsgTooManyLogs[] = QTX_ERR "Too many logs in channel, no room for log id: %d\n";
const char kMsgExistingLog[] = QTX_ERR "Existing log %d id: %d\n";
const char kMsgTooManyLogsFail[] = QTX_INF "%s: failed in reading eb headers at EB %d, too many logs in channel\n";
const char kMsgSectorMismatch[] = QTX_INF "eb %d had sector size mismatch\n";
const char kMsgCapacityMismatch[] = QTX_INF "eb %d had capacity mismatch\n";
const char kMsgCacheMismatch[] = QTX_INF "eb %d had cache format mismatch\n";
const char kMsgSparseMismatch[] = QTX_INF "eb %d had sparse format mismatch\n";
const char kMsgVolumeMismatch[] = QTX_INF "eb %d had volume id mismatch\n";
const char kMsgIncompleteFormat[] = QTX_ERR "%s: Possible incomplete format detected.\n";
const char kMsgMatchFailed[] =
    QTX_INF "%s: failed in reading eb headers at EB %d, corrupt eb header (qtx_match_or_add_log_info failed)\n";
const char kMsgTooManyCorrupt[] = QTX_ERR "%s: Unable to relink log -- too many corrupt lebs\n";
const char kMsgRelinkFailed[] = QTX_ERR "%s: Failed attach for %s due to qtx_relink_leb_headers\n";
const char kMsgLinkFailed[] = QTX_ERR "%s: Failed attach for %s due to qtx_link_erased_lebs\n";
const char kMsgBadErased[] = QTX_ERR "%s: EB %d in invalid state %s for append allocation\n";
const char kMsgNoErased[] = QTX_ERR "%s: Unable to allocate erased EB\n";
const char kMsgNoAppendLeb[] = QTX_ERR "%s: No append EB to switch from\n";
const char kMsgHeaderRoom[] = QTX_ERR "%s: EB header of %u bytes does not fit a buffer of %u bytes\n";
const char kMsgOldAppend[] =
    QTX_ERR "%s: Unable to transition old append EB (%d) to closed state from state %s\n";
const char kMsgNewAppend[] =
    QTX_ERR "%s: Unable to transition new"
            " EB (%d) to appending state from state %s\n";
const char kMsgInvalidLeb[] = QTX_ERR "%s: invalid LEB %u (valid range %u-%u).\n";
const char kMsgStartEb[] = QTX_INF "%s: Invalid start eb: %d\n";
const char kMsgMetaSeq[] = QTX_INF "%s: Metadata sequence mismatch: eb: %d %lu != %lu start: %d end: %d\n";

// The one log id that qtx_log_read_eb_headers accepts. It must not be 0, because a log-info entry
// with log_id 0 counts as free.
constexpr u32 kLogId = 1;

// LEB 0 is never a LEB of a log, even where it lies inside the log's mapped range: it never joins
// the ring or the erased list, so no LEB the log hands out is one it could not unlink again.
u32 first_log_leb(const qtx_log *log) { return log->first_leb ? log->first_leb : 1u; }

// The mask keeps the count within 16 bits, so every index below it fits the u16 that LEB numbers
// are kept in.
u32 channel_lebs(const nexora_channel *chan) { return chan->geom.num_erase_blocks & 0xFFFFu; }

// The device's name in the log's messages; its pipeline's name stands in until the block device
// record exists.

const char *func_name(u32 s) { return QTX_STATE_NAME(qtx_leb_func_state_names, s); }

// A LEB without an erase-block record counts as erased 0 times, which sorts it to the front of the
// erased list.
u32 erase_count(nexora_channel *chan, u16 leb) {
    const qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    return ei ? ei->erase_count : 0;
}

// The bank cache hears of every header time it could use.
void bank_cache_header_seen(nexora_channel *chan, u16 leb) { qtx_bank_cache_event0(chan, leb); }

// The VBM note writer's registration of a LEB that joined the ring (under the leb lock).
void vbm_note_add_leb(qtx_log *log, u16 leb) { qtx_vbm_note_add_leb(log, leb); }

// A LEB that leaves the ring keeps no valid bits or counts.
void vbm_reset_leb(qtx_log *log, u16 leb) {
    if (log->vbm)
        qtx_vbm_reset_leb(log->vbm, leb);
}


// The board's NV usage record rides in every header the log opens: brought up to date, then
// copied in.
void nvdata_fill(qtx_log *log, qtx_eb_header_record *r) { qtx_nvdata_header_fill(log->channel, r, 0, 0); }

// A held read resumes through its own hook; the read path supplies it.
void read_resume(qtx_held_read *held, int status) {
    // A held read without a hook is simply let go. The release loop has unlinked it by then, so
    // nothing on the LEB still points at it.
    if (held->resume)
        held->resume(held, status);
}

// Stops at 0 instead of wrapping: 5 less 8 gives 0, where plain u64 arithmetic would leave a huge
// packet total.
u64 sub_floor(u64 a, u64 b) { return a > b ? a - b : 0; }

// An empty list is a head that points to itself, so a head must be set up that way before use; a
// zeroed one would not test as empty.
bool list_empty(const host_list *l) { return l->next == l; }

// One header against the log-info table: 0, or -22 with the messages printed.
int match_or_add_log_info(nexora_channel *chan, qtx_log_info *table, u32 n, const qtx_eb_header_record *r, u16 leb,
                          u8 *format_changed) {
    const char *name = qtx_chan_name(chan);
    const u32 id = r->log_id;
    qtx_log_info *match = nullptr, *free_entry = nullptr;
    // One pass finds both the first entry with this log id and the first free slot, which is
    // needed when no entry matches.
    for (u32 i = 0; i < n; i++) {
        if (table[i].log_id == id && !match)
            match = &table[i];
        if (!table[i].log_id && !free_entry)
            free_entry = &table[i];
    }
    if (!match) {
        if (!free_entry) {
            kqtx_print(kMsgTooManyLogs, (int)id);
            for (u32 i = 0; i < n; i++)
                kqtx_print(kMsgExistingLog, (int)i, (int)table[i].log_id);
            kqtx_print(kMsgTooManyLogsFail, name, (int)leb);
            return -EINVAL;
        }
        qtx_log_info_fill(free_entry, r);
        return 0;
    }
    // The newest format wins whatever the order of the LEBs. With format_seq 4, 5, 4 the first
    // header fills the entry, the second replaces it, and the third leaves it alone; the second
    // and third each set format_changed, since LEBs of two formats are present.
    if (r->format_seq > match->format_seq) {
        qtx_log_info_fill(match, r);
        *format_changed = 1;
        return 0;
    }
    if (r->format_seq < match->format_seq) {
        *format_changed = 1;
        return 0;
    }
    // With equal format_seq the headers must agree. This one is decoded into a scratch entry
    // through the same routine as the table's, so flags are compared as 0 or 1 on both sides.
    qtx_log_info seen{};
    qtx_log_info_fill(&seen, r);
    const int eb = (int)qtx_eb_header_leb(r);
    // Collected rather than returned at once, so that one header reports every field in which it
    // differs.
    bool bad = false;
    if (seen.sector_size != match->sector_size) {
        kqtx_print(kMsgSectorMismatch, eb);
        bad = true;
    }
    if (seen.capacity != match->capacity) {
        kqtx_print(kMsgCapacityMismatch, eb);
        bad = true;
    }
    if (seen.cache != match->cache) {
        kqtx_print(kMsgCacheMismatch, eb);
        bad = true;
    }
    if (seen.sparse != match->sparse) {
        kqtx_print(kMsgSparseMismatch, eb);
        bad = true;
    }
    if (qtx_uuid_compare(&seen.volume_id, &match->volume_id)) {
        kqtx_print(kMsgVolumeMismatch, eb);
        bad = true;
    }
    if (!bad)
        return 0;
    kqtx_print(kMsgIncompleteFormat, name);
    kqtx_print(kMsgMatchFailed, name, (int)leb);
    return -EINVAL;
}

// LEBs in these states have no place in the ring. Corrupt is left out on purpose: the relink's
// first pass has to count those before it passes over them.
bool skipped_by_relink(u32 s) {
    return s == QTX_LEB_FUNC_RETIRED || s == QTX_LEB_FUNC_USELESS || s == QTX_LEB_FUNC_ERASED;
}

}  // namespace

QTX_API void qtx_log_info_fill(qtx_log_info *e, const qtx_eb_header_record *r) {
    // Only what comes from the header is written. corrupt_count is not touched, so the count the
    // header scan keeps in the first entry survives when that entry is filled or replaced.
    e->fast_rescan = r->fast_rescan;
    e->cache = (r->format_bits & QTX_EB_FORMAT_CACHE) ? 1 : 0;
    e->sparse = (r->format_bits & QTX_EB_FORMAT_SPARSE) ? 1 : 0;
    e->log_id = r->log_id;
    e->format_seq = r->format_seq;
    e->volume_id = r->volume_id;
    e->sector_size = r->sector_size;
    e->capacity = r->capacity;
    e->format_word = r->format_word;
    e->persistent_trim = (r->features & QTX_EB_FEATURE_TRIM) ? 1 : 0;
    e->atomic_writes = (r->features & QTX_EB_FEATURE_ATOMIC) ? 1 : 0;
}

// Gives each LEB its states and header fields and folds the formats found into the table. The
// first error ends the loop, and later LEBs then keep what they held before, so lebs and table are
// complete only when 0 comes back.
QTX_API int qtx_log_read_eb_headers(nexora_channel *chan, qtx_leb *lebs, qtx_log_info *table, u32 n, int raw) {
    const char *name = qtx_chan_name(chan);
    // Clearing makes every entry free, as log_id 0 marks a free slot, and starts corrupt_count at
    // 0.
    if (n)
        kqtx_memset(table, 0, (size_t)n * sizeof *table);
    const u32 bytes = chan->geom.page_size;
    u8 *buf = static_cast<u8 *>(kqtx_vmalloc(bytes));
    if (!buf)
        return -ENOMEM;
    chan->format_changed = 0;
    u32 unreadable = 0;
    int rc = 0;
    const u32 count = channel_lebs(chan);
    for (u32 i = 0; i < count && !rc; i++) {
        const u16 l = (u16)i;
        qtx_leb *leb = &lebs[l];
        // A LEB the channel calls unusable is not read at all, so it cannot add to the count of
        // unreadable ones.
        if (qtx_leb_is_unusable(chan, l)) {
            qtx_leb_set_proc_state(leb, QTX_LEB_PROC_BRICK);
            qtx_leb_set_func_state(leb, QTX_LEB_FUNC_RETIRED);
            continue;
        }
        qtx_leb_set_proc_state(leb, QTX_LEB_PROC_NORMAL);
        qtx_eb_header_record *r = nullptr;
        if (qtx_eb_header_read(chan, buf, l, &r, raw)) {
            // One unreadable LEB is tolerated: recovery erases it again.
            unreadable++;
            // The count goes into the first entry even while that entry has no log yet. It
            // includes the second unreadable LEB, the one that makes the scan fail.
            if (n)
                table[0].corrupt_count = unreadable;
            if (unreadable > 1) {
                kqtx_print(kMsgReadFailed, name, (int)l);
                rc = -EINVAL;
            } else {
                qtx_leb_set_func_state(leb, QTX_LEB_FUNC_CORRUPT);
            }
            continue;
        }
        // Such a LEB has no header fields to take over. Its state is what qtx_link_erased_lebs
        // later looks for.
        if (r->type == QTX_EB_ERASED_BYTE) {
            qtx_leb_set_func_state(leb, QTX_LEB_FUNC_ERASED);
            continue;
        }
        if (r->type != QTX_EB_OPENER) {
            kqtx_print(kMsgBogusOpcode, name, (int)l, (unsigned)r->type);
            rc = -EINVAL;
            continue;
        }
        if (r->version < QTX_EB_HEADER_VERSION_MIN || r->version > QTX_EB_HEADER_VERSION_MAX) {
            kqtx_print(kMsgVersion, name, (int)r->version);
            rc = -EBADF;
            continue;
        }
        // The erase count has to reach the erase-block record, because the erased list is ordered
        // by the count kept there.
        qtx_eb_info *ei = qtx_chan_eb_info(chan, l);
        if (ei) {
            ei->write_time = r->time;
            ei->erase_count = r->erase_count;
        }
        bank_cache_header_seen(chan, l);
        // No function state is set for a LEB with an opener. The relink orders these LEBs by the
        // sequence stored here, checks their format_seq, and marks those it links closed.
        leb->version = r->version;
        leb->sequence = r->sequence;
        leb->format_seq = r->format_seq;
        if (r->log_id != kLogId) {
            kqtx_print(kMsgLogId, (int)l, (int)r->log_id);
            kqtx_print(kMsgMatchFailed, name, (int)l);
            rc = -EINVAL;
            continue;
        }
        // The header must name the LEB it was read from. The second test also refuses a field
        // whose biased value exceeds 16 bits, even if the number derived from it equals this LEB.
        if (qtx_eb_header_leb(r) != l || r->leb_field + QTX_EB_LEB_FIELD_BIAS > 0xFFFFu) {
            kqtx_print(kMsgEboMismatch, (int)l, (int)(r->leb_field + QTX_EB_LEB_FIELD_BIAS));
            kqtx_print(kMsgMatchFailed, name, (int)l);
            rc = -EINVAL;
            continue;
        }
        // A guard header is what an unfinished format leaves: no log can be attached beside it.
        // A cache format is attached like any other.
        if (r->format_bits & QTX_EB_FORMAT_GUARD)
            chan->format_changed = 1;
        // Without a table, an erased channel still passes, but the first otherwise acceptable
        // opener ends the scan here.
        if (!n) {
            kqtx_print(kMsgTooManyLogs, (int)r->log_id);
            kqtx_print(kMsgTooManyLogsFail, name, (int)l);
            rc = -EINVAL;
            continue;
        }
        rc = match_or_add_log_info(chan, table, n, r, l, &chan->format_changed);
    }
    // The loop leaves through rc and continue, not through return, so the buffer is freed on every
    // path after its allocation.
    kqtx_vfree(buf, bytes);
    return rc;
}

// Rebuilds the ring from the sequences alone. The first pass finds the lowest and the highest; the
// second starts at the lowest and repeatedly searches for the next higher one. LEB 5 with sequence
// 10, LEB 9 with 11 and LEB 3 with 12 become 5, 9, 3. The search is quadratic in the number of
// LEBs.
QTX_API int qtx_relink_leb_headers(qtx_log *log, int quiet) {
    u32 corrupt = 0, foreign = 0;
    u16 head = QTX_LEB_NONE, tail = QTX_LEB_NONE;
    bool stopped = false;
    // Added in 32 bits, so that a range ending at the top of the u16 numbers does not wrap.
    const u32 end = (u32)log->first_leb + log->leb_count;
    for (u32 i = first_log_leb(log); i < end; i++) {
        qtx_leb *l = &log->lebs[i];
        const u32 s = qtx_leb_func_state(l);
        if (skipped_by_relink(s))
            continue;
        // One corrupt LEB is left out of the ring and a second stops the relink, the same limit
        // the header scan applies to unreadable LEBs.
        if (s == QTX_LEB_FUNC_CORRUPT) {
            if (++corrupt > 1) {
                stopped = true;
                break;
            }
            continue;
        }
        if (l->format_seq != log->format.format_seq) {
            foreign++;
            continue;
        }
        if (head == QTX_LEB_NONE || l->sequence < log->lebs[head].sequence)
            head = (u16)i;
        if (tail == QTX_LEB_NONE || l->sequence > log->lebs[tail].sequence)
            tail = (u16)i;
    }
    // This failure and the next return before the ring fields are touched.
    if (stopped) {
        if (!quiet)
            kqtx_print(kMsgTooManyCorrupt, qtx_log_dev_name(log));
        return -EINVAL;
    }
    if (foreign && !quiet) {
        log->channel->format_changed = 1;
        return -EINVAL;
    }
    nexora_spin_lock(&log->leb_lock);
    log->head = log->tail = QTX_LEB_NONE;
    log->ring_count = 0;
    log->ring_packets = 0;
    // A log with no written LEB is no error: the ring is left empty and the attach goes on.
    if (head == QTX_LEB_NONE) {
        nexora_spin_unlock(&log->leb_lock);
        return 0;
    }
    log->head = head;
    log->ring_count = 1;
    log->ring_packets = qtx_log_leb_capacity(log, head);
    log->lebs[head].prev = QTX_LEB_NONE;
    // Every linked LEB becomes closed, the newest included. qtx_log_restore_append_point is what
    // sets the append LEB back to writing.
    qtx_leb_set_func_state(&log->lebs[head], QTX_LEB_FUNC_CLOSED);
    u16 c = head;
    while (c != tail) {
        u16 best = QTX_LEB_NONE;
        const u64 cs = log->lebs[c].sequence;
        for (u32 i = first_log_leb(log); i < end; i++) {
            const u32 s = qtx_leb_func_state(&log->lebs[i]);
            // The comparison is strict, so each step moves to a higher sequence and the walk must
            // end. Of LEBs with equal sequences only the lowest numbered is linked.
            if (skipped_by_relink(s) || s == QTX_LEB_FUNC_CORRUPT || log->lebs[i].sequence <= cs)
                continue;
            if (best == QTX_LEB_NONE || log->lebs[i].sequence < log->lebs[best].sequence)
                best = (u16)i;
        }
        if (best == QTX_LEB_NONE)
            break;
        qtx_leb_set_func_state(&log->lebs[best], QTX_LEB_FUNC_CLOSED);
        log->ring_count++;
        log->ring_packets += qtx_log_leb_capacity(log, best);
        log->lebs[c].next = best;
        log->lebs[best].prev = c;
        c = best;
    }
    // The tail is taken from the last LEB linked, not from the first pass, so the list ends at its
    // tail even when the walk stopped early.
    log->lebs[c].next = QTX_LEB_NONE;
    log->tail = c;
    nexora_spin_unlock(&log->leb_lock);
    return 0;
}

// Needs a log in setup and leaves it in the linking state. When the relink fails, the log stays in
// the reading state, so a second call is refused by the first transition.
QTX_API int qtx_log_attach_relink(qtx_log *log) {
    if (!qtx_transition_state(&log->state, QTX_LOG_READING_EBS, 1, (u32)QTX_LOG_SETUP))
        return -EINVAL;
    int rc = qtx_relink_leb_headers(log, 0);
    if (rc) {
        kqtx_print(kMsgRelinkFailed, qtx_log_dev_name(log), log->name);
        return rc;
    }
    if (!qtx_transition_state(&log->state, QTX_LOG_LINKING_EBS, 1, (u32)QTX_LOG_READING_EBS))
        return -EINVAL;
    return 0;
}

// Takes the leb lock itself, so the caller must not hold it. The LEB must be off the ring, as its
// links are overwritten, and must already be in the erased state: that is not set here, and
// qtx_log_alloc_erased_leb throws out a LEB in another state.
QTX_API void qtx_log_link_erased_leb(qtx_log *log, u16 leb) {
    nexora_channel *chan = log->channel;
    qtx_leb *lebs = log->lebs;
    const u32 count = erase_count(chan, leb);
    nexora_spin_lock(&log->leb_lock);
    log->erased_count++;
    log->erased_packets += qtx_log_leb_capacity(log, leb);
    // After every LEB erased as often or less: equal counts keep their order of arrival.
    u16 after = QTX_LEB_NONE;
    // With counts 3, 5, 5, 8 on the list, a LEB erased 5 times goes between the second 5 and the
    // 8; one erased 2 times passes none and becomes the head.
    for (u16 c = log->erased_head; c != QTX_LEB_NONE && erase_count(chan, c) <= count; c = lebs[c].next)
        after = c;
    const u16 before = after == QTX_LEB_NONE ? log->erased_head : lebs[after].next;
    lebs[leb].prev = after;
    lebs[leb].next = before;
    if (after == QTX_LEB_NONE)
        log->erased_head = leb;
    else
        lebs[after].next = leb;
    if (before == QTX_LEB_NONE)
        log->erased_tail = leb;
    else
        lebs[before].prev = leb;
    qtx_leb_set_proc_state(&lebs[leb], QTX_LEB_PROC_NORMAL);
    nexora_spin_unlock(&log->leb_lock);
    // Writers waiting for room wait under the device's statistics lock once the device exists.
    nexora_condvar_broadcast(&log->leb_avail);
}

// Runs after the header scan has set the states. Each LEB is inserted at its place by erase count,
// so the numeric order of this walk matters only between equal counts.
QTX_API int qtx_link_erased_lebs(qtx_log *log) {
    const u32 end = (u32)log->first_leb + log->leb_count;
    for (u32 i = first_log_leb(log); i < end; i++)
        if (qtx_leb_func_state(&log->lebs[i]) == QTX_LEB_FUNC_ERASED)
            qtx_log_link_erased_leb(log, (u16)i);
    return 0;
}

QTX_API int qtx_log_attach_link(qtx_log *log) {
    int rc = qtx_link_erased_lebs(log);
    if (rc) {
        kqtx_print(kMsgLinkFailed, qtx_log_dev_name(log), log->name);
        return rc;
    }
    // The reserve is checked once, when the list is complete, rather than after each LEB; as in
    // the append switch, the leb lock is held for it.
    nexora_spin_lock(&log->leb_lock);
    qtx_log_check_reserve(log);
    nexora_spin_unlock(&log->leb_lock);
    return 0;
}

// Takes the least erased LEB off the list. The caller holds the leb lock, and the LEB returned is
// still in the erased state, so the caller makes the move to writing.
QTX_API u16 qtx_log_alloc_erased_leb(qtx_log *log) {
    const u16 leb = log->erased_head;
    if (leb == QTX_LEB_NONE)
        return QTX_LEB_NONE;
    qtx_leb *l = &log->lebs[leb];
    log->erased_count--;
    log->erased_packets = sub_floor(log->erased_packets, qtx_log_leb_capacity(log, leb));
    log->erased_head = l->next;
    if (l->next != QTX_LEB_NONE)
        log->lebs[l->next].prev = QTX_LEB_NONE;
    else
        log->erased_tail = QTX_LEB_NONE;
    l->next = l->prev = QTX_LEB_NONE;
    const u32 s = qtx_leb_func_state(l);
    // The LEB has already left the list and its totals. Marking it useless and bricked keeps it
    // out of use, and the caller gets the same answer as for an empty list, without a try at the
    // next LEB.
    if (s != QTX_LEB_FUNC_ERASED) {
        kqtx_print(kMsgBadErased, qtx_log_dev_name(log), (int)leb, func_name(s));
        qtx_leb_set_func_state(l, QTX_LEB_FUNC_USELESS);
        qtx_leb_set_proc_state(l, QTX_LEB_PROC_BRICK);
        return QTX_LEB_NONE;
    }
    return leb;
}

// Works in two stages: under the leb lock an erased LEB becomes the new tail of the ring, then,
// with the lock dropped, its header is built in the caller's buffer. leb_out and header_bytes are
// written only on success.
QTX_API int qtx_log_switch_append_leb(nexora_channel *chan, u16 *leb_out, void *header, u32 *header_bytes) {
    qtx_log *log = qtx_chan_log(chan);
    if (!log)
        return -EINVAL;
    const u32 h = log->sizes.header_bytes;
    // Checked before any LEB is taken, so a short buffer changes nothing. A null pointer or a size
    // of 0 skips the check, and the caller then has to be sure of the room.
    if (header_bytes && *header_bytes && *header_bytes < h) {
        kqtx_print(kMsgHeaderRoom, qtx_log_dev_name(log), h, *header_bytes);
        return -EINVAL;
    }
    qtx_leb *lebs = log->lebs;
    nexora_spin_lock(&log->leb_lock);
    const u16 old = log->tail;
    // The first LEB of a log is opened by format; a running log only switches from one it has.
    if (old == QTX_LEB_NONE) {
        nexora_spin_unlock(&log->leb_lock);
        kqtx_print(kMsgNoAppendLeb, qtx_log_dev_name(log));
        return -EIO;
    }
    const u16 nl = qtx_log_alloc_erased_leb(log);
    if (nl == QTX_LEB_NONE) {
        nexora_spin_unlock(&log->leb_lock);
        kqtx_print(kMsgNoErased, qtx_log_dev_name(log));
        return -ENOSPC;
    }
    qtx_eb_info *ei = qtx_chan_eb_info(chan, nl);
    // The fetch-or returns the flags as they were, so the map is updated for all banks only by the
    // call that first sets the bit.
    if (ei && !(__atomic_fetch_or(&ei->flags, QTX_EBI_OPENED_FOR_APPEND, __ATOMIC_SEQ_CST) & QTX_EBI_OPENED_FOR_APPEND))
        for (u32 b = 0; b < chan->geom.banks; b++)
            qtx_lebmap_update_leb(chan, b, nl);
    qtx_leb *o = &lebs[old], *n = &lebs[nl];
    // Keeps the count the LEB had as it was about to close, apart from the running count in valid.
    o->valid_at_close = __atomic_load_n(&o->valid, __ATOMIC_SEQ_CST);
    // An old append LEB that the groomer is already working on may fail the move to closed; for
    // any other LEB that failure ends the switch.
    if (!qtx_leb_func_transition(o, log, QTX_LEB_FUNC_CLOSED, 1, (u32)QTX_LEB_FUNC_WRITING) &&
        qtx_leb_proc_state(o) != QTX_LEB_PROC_GROOM) {
        nexora_spin_unlock(&log->leb_lock);
        kqtx_print(kMsgOldAppend, qtx_log_dev_name(log), (int)old, func_name(qtx_leb_func_state(o)));
        return -EIO;
    }
    if (!qtx_leb_func_transition(n, log, QTX_LEB_FUNC_WRITING, 1, (u32)QTX_LEB_FUNC_ERASED)) {
        nexora_spin_unlock(&log->leb_lock);
        kqtx_print(kMsgNewAppend, qtx_log_dev_name(log), (int)nl, func_name(qtx_leb_func_state(n)));
        return -EIO;
    }
    o->next = nl;
    n->prev = old;
    n->next = QTX_LEB_NONE;
    log->ring_count++;
    log->ring_packets += qtx_log_leb_capacity(log, nl);
    // Continues from the old tail, which keeps sequence order and ring order the same. The relink
    // at the next attach and qtx_log_check_meta_seq both depend on that.
    n->sequence = qtx_leb_seq_after(o->sequence);
    n->format_seq = log->format.format_seq;
    n->version = QTX_EB_HEADER_VERSION;
    log->tail = nl;
    vbm_note_add_leb(log, nl);
    qtx_log_check_reserve(log);
    // Copied while the lock is held, because the header is filled in after it is dropped. The LEB
    // under reclaim goes into the header so that the pre-scan can find a reclaim the power cut
    // interrupted.
    const u64 seq = n->sequence;
    const u16 reclaim = log->reclaim_leb;
    nexora_spin_unlock(&log->leb_lock);

    qtx_eb_header_record *r = nullptr;
    int rc = qtx_eb_header_build(chan, header, nl, &log->sizes, &r);
    if (rc)
        return rc;
    qtx_eb_header_set_format(r, &log->format, seq, reclaim);
    // The record takes its time from the header, so memory and media agree on when the LEB was
    // opened.
    if (ei)
        ei->write_time = r->time;
    bank_cache_header_seen(chan, nl);
    nvdata_fill(log, r);
    // A submitter's validation may be looking at the append LEB meanwhile.
    __atomic_store_n(leb_out, nl, __ATOMIC_RELAXED);
    if (header_bytes)
        *header_bytes = h;
    return 0;
}

// The LEB must be on the ring: the count and packet total go down whether or not it was linked.
// Taking 9 out of 5, 9, 3 joins 5 and 3; at either end the missing neighbour moves head or tail
// instead, and removing the last LEB leaves both at none.
QTX_API int qtx_log_unlink_leb(qtx_log *log, u16 leb) {
    if (!qtx_leb_is_valid(log, leb)) {
        kqtx_print(kMsgInvalidLeb, qtx_log_dev_name(log), (unsigned)leb, (unsigned)log->first_leb,
                   (unsigned)(log->first_leb + log->leb_count - 1));
        return -EINVAL;
    }
    qtx_leb *lebs = log->lebs;
    qtx_leb *l = &lebs[leb];
    nexora_spin_lock(&log->leb_lock);
    // Told under the leb lock and before the links change, while the LEB is still in its place in
    // the ring.
    if (log->format.cache)
        qtx_destage_leb_recycled(log, leb);
    const u16 p = l->prev, n = l->next;
    if (p != QTX_LEB_NONE)
        lebs[p].next = n;
    if (n != QTX_LEB_NONE)
        lebs[n].prev = p;
    if (log->head == leb)
        log->head = n;
    if (log->tail == leb)
        log->tail = p;
    if (log->ring_count)
        log->ring_count--;
    log->ring_packets = sub_floor(log->ring_packets, qtx_log_leb_capacity(log, leb));
    l->next = l->prev = QTX_LEB_NONE;
    nexora_spin_unlock(&log->leb_lock);
    // Done after the LEB has left the ring and the lock is dropped.
    vbm_reset_leb(log, leb);
    return 0;
}

// Checks that the LEBs from start to end still follow each other as they did when the metadata was
// written. No start LEB means nothing to check; an impossible one gives -EINVAL, and a broken
// sequence gives -EAGAIN.
QTX_API int qtx_log_check_meta_seq(qtx_log *log, u16 start, u16 end, u64 expected) {
    if (start == QTX_LEB_NONE)
        return 0;
    if (start >= channel_lebs(log->channel)) {
        kqtx_print(kMsgStartEb, qtx_log_dev_name(log), (int)start);
        return -EINVAL;
    }
    qtx_leb *lebs = log->lebs;
    int rc = 0;
    nexora_spin_lock(&log->leb_lock);
    if (lebs[start].sequence != expected) {
        kqtx_print(kMsgMetaSeq, qtx_log_dev_name(log), (int)start, (unsigned long)lebs[start].sequence,
                   (unsigned long)expected, (int)start, (int)end);
        rc = -EAGAIN;
    }
    // Ends at the end LEB, at the first mismatch, or at the ring's tail. An end of none therefore
    // checks everything from start onward.
    for (u16 c = start; !rc && c != end;) {
        const u16 n = lebs[c].next;
        if (n == QTX_LEB_NONE)
            break;
        const u64 want = qtx_leb_seq_after(lebs[c].sequence);
        if (lebs[n].sequence != want) {
            kqtx_print(kMsgMetaSeq, qtx_log_dev_name(log), (int)n, (unsigned long)lebs[n].sequence, (unsigned long)want,
                       (int)start, (int)end);
            rc = -EAGAIN;
        }
        c = n;
    }
    nexora_spin_unlock(&log->leb_lock);
    return rc;
}

// Has no result to return: each step that fails puts the log into failure instead, and the steps
// after it are skipped.
QTX_API void qtx_log_restore_append_point(qtx_log *log, qtx_log_addr addr) {
    nexora_channel *chan = log->channel;
    qtx_log_addr prev = qtx_log_addr_make(QTX_LEB_NONE, 0);
    int rc = qtx_ll_set_append_point(chan, addr, &prev);
    if (rc) {
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return;
    }
    // The LEB that was the append point before is closed, unless it is also the new one. The range
    // test comes before the transition because it guards the index into lebs.
    if (prev.leb != QTX_LEB_NONE && prev.leb != addr.leb && prev.leb < channel_lebs(chan) &&
        !qtx_leb_func_transition(&log->lebs[prev.leb], log, QTX_LEB_FUNC_CLOSED, 1, (u32)QTX_LEB_FUNC_WRITING)) {
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return;
    }
    // The relink left the LEB closed, while an append point that did not move may still be
    // writing, so both are accepted; the 2 is the number of states listed after it. An address
    // with no LEB needs no transition.
    if (addr.leb != QTX_LEB_NONE &&
        (addr.leb >= channel_lebs(chan) ||
         !qtx_leb_func_transition(&log->lebs[addr.leb], log, QTX_LEB_FUNC_WRITING, 2, (u32)QTX_LEB_FUNC_CLOSED,
                                  (u32)QTX_LEB_FUNC_WRITING)))
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
}

// ---- held reads ----

QTX_API void qtx_leb_hold_reads(qtx_log *log, u16 leb) {
    if (!qtx_leb_is_valid(log, leb)) {
        kqtx_print(kMsgInvalidLeb, qtx_log_dev_name(log), (unsigned)leb, (unsigned)log->first_leb,
                   (unsigned)(log->first_leb + log->leb_count - 1));
        return;
    }
    qtx_leb *l = &log->lebs[leb];
    nexora_spin_lock_irqsave(&l->freeze_lock);
    // Set under the lock that qtx_leb_hold_read takes, so a read either sees the flag and queues
    // or had passed the test before. Reads that already passed are not stopped here.
    l->hold_reads = 1;
    nexora_spin_unlock_irqrestore(&l->freeze_lock);
}

// True means the read is queued: the caller must stop there and keep the record alive until its
// resume hook is called. False means it may go on at once.
QTX_API bool qtx_leb_hold_read(qtx_leb *leb, qtx_held_read *held) {
    bool held_now = false;
    nexora_spin_lock_irqsave(&leb->freeze_lock);
    if (leb->hold_reads) {
        // Added at the end of the list, so reads are resumed in the order they came.
        held->link.prev = leb->held_reads.prev;
        held->link.next = &leb->held_reads;
        leb->held_reads.prev->next = &held->link;
        leb->held_reads.prev = &held->link;
        held_now = true;
    }
    nexora_spin_unlock_irqrestore(&leb->freeze_lock);
    return held_now;
}

QTX_API void qtx_leb_release_held_reads(qtx_leb *leb, int status) {
    // The whole list moves to a local head under the lock, and the hooks run after it is dropped.
    // A hook that tries its read again may take the same lock in qtx_leb_hold_read, which would
    // deadlock if it were still held.
    host_list out;
    nexora_spin_lock_irqsave(&leb->freeze_lock);
    // An empty head points to itself, so copying its links would make the local list point back
    // into the LEB; it needs its own empty form.
    if (list_empty(&leb->held_reads)) {
        out.next = out.prev = &out;
    } else {
        out.next = leb->held_reads.next;
        out.prev = leb->held_reads.prev;
        out.next->prev = &out;
        out.prev->next = &out;
        leb->held_reads.next = leb->held_reads.prev = &leb->held_reads;
    }
    nexora_spin_unlock_irqrestore(&leb->freeze_lock);
    while (!list_empty(&out)) {
        host_list *e = out.next;
        out.next = e->next;
        e->next->prev = &out;
        // Unlinked completely before the hook runs, because the hook may queue the same record
        // again.
        e->next = e->prev = e;
        // The cast from link to record holds only while link is the first member of qtx_held_read.
        read_resume(reinterpret_cast<qtx_held_read *>(e), status);
    }
}

QTX_API void qtx_leb_release_hold(qtx_log *log, u16 leb) {
    if (!qtx_leb_is_valid(log, leb))
        return;
    qtx_leb *l = &log->lebs[leb];
    nexora_spin_lock_irqsave(&l->freeze_lock);
    // The flag is cleared before the list is emptied. In the other order, a read arriving in
    // between would be queued with nobody left to resume it.
    l->hold_reads = 0;
    nexora_spin_unlock_irqrestore(&l->freeze_lock);
    qtx_leb_release_held_reads(l, 0);
}

// Hands every waiting read the given status but leaves hold_reads as it is, so a LEB still on hold
// queues later reads again.
QTX_API void qtx_log_release_all_held_reads(qtx_log *log, int status) {
    const u32 end = (u32)log->first_leb + log->leb_count;
    for (u32 i = log->first_leb; i < end; i++)
        qtx_leb_release_held_reads(&log->lebs[i], status);
}
