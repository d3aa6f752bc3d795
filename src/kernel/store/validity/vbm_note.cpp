// Validity-bitmap notes: the writer, its completion, the pass that finds and loads them at
// attach, and the scan cursor's questions to a loaded note.
#include "store/validity/vbm_note.h"

#include "channel/builders.h"
#include "channel/flush.h"
#include "channel/submit.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sgl.h"
#include "devkit/util.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/device.h"
#include "store/io/io_common.h"
#include "store/io/write.h"
#include "store/log/entries.h"
#include "store/log/log.h"
#include "store/log/scan.h"
#include "store/map/mdtree.h"
#include "store/recover/rescan.h"
#include "store/validity/vbm.h"

namespace {

// Writes copies of a LEB's valid bits into the log as notes and uses them at attach to tell which
// packets still count. A flush picks the closed LEB with the oldest persisted position, takes a
// slot, copies the bits and submits the write. The completion then maps the note's sectors and
// advances the position. At attach the load pass finds whole notes through the forward map and
// rebuilds the sorted list, after which a scan cursor loads one note at a time. The LEB lock
// guards the list, the positions and the slots' busy marks, while an atomic counter tracks notes
// in flight.
const char kMsgInvalidate[] = QTX_ERR "%s: failed to invalidate VBM metadata: %d\n";
const char kMsgMapHeader[] = QTX_ERR "%s: unable to map bitmap header for DMA, error %d\n";
const char kMsgNoBlock[] = QTX_ERR "%s: unable to get bitmap data block %d, error %d\n";
const char kMsgMapUpdate[] = QTX_ERR "%s: failed to update metadata for VBM data for LEB %u: %d\n";
const char kMsgBits[] = QTX_ERR "%s: Failed to record packets in validity map %u+%u %u,%u %lu-%lu\n";
const char kMsgNoteLeb[] = QTX_ERR "%s: validity-bitmap note at LBA %lx names LEB %lu of %u\n";
const char kMsgCorrupt[] = QTX_ERR "%s: corrupt validity-bitmap note of LEB %u at %u+%u: %s\n";
const char kMsgCorruptPos[] = QTX_ERR "%s: corrupt validity-bitmap position of LEB %u: %lx\n";
const char kMsgOutside[] = QTX_ERR "%s: validity-bitmap note of LEB %u runs past the log\n";
const char kMsgReadFailed[] = QTX_ERR "%s: unable to read validity-bitmap note of LEB %u at %u+%u: %d\n";

constexpr u32 kFailMetadata = QTX_LOG_FAIL_META_WRITE;
// The note range the load pass walks: 2^24 addresses from the base.
constexpr u64 kNoteRange = 1ull << 24;
// How long a stop waits for notes in flight before it lets them go.
constexpr u32 kStopWaitMsec = 10000;

u32 channel_lebs(const qtx_log *log) { return log->channel->geom.num_erase_blocks & 0xFFFFu; }

// A note needs at least a header sector and the unused address after it. A width of 0, as computed
// without a sector size, therefore switches notes off.
bool notes_on(const qtx_log *log) { return log->format.persistent_trim && log->vbm && log->vbm->note_packets >= 2; }

bool log_failed(qtx_log *log) { return qtx_state_in_one_of(&log->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR); }

// Checks the state first, so a log that has already failed is not failed a second time.
void fail_log(qtx_log *log) {
    if (!log_failed(log))
        qtx_log_fail(log, kFailMetadata, 0, 0);
}

// With a width of 4, LEB 3 has its note at base + 12 to base + 14, and base + 15 stays unused.
u64 note_address(const qtx_log *log, u16 leb) { return QTX_NOTE_VBM_BASE + (u64)leb * log->vbm->note_packets; }
u32 note_sectors(const qtx_log *log) { return log->vbm->note_packets - 1; }

bool in_ring(const qtx_leb *l) {
    const u32 s = qtx_leb_func_state(l);
    return s == QTX_LEB_FUNC_CLOSED || s == QTX_LEB_FUNC_WRITING;
}

// ---- the note list (under the leb lock) ----

bool on_list(const host_list *link) { return link->next && link->next != link; }

void list_init(host_list *l) { l->next = l->prev = l; }

// The link ends up pointing to itself, which is what on_list tests for.
void unlink(host_list *link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link->prev = link;
}

void insert_after(host_list *at, host_list *link) {
    link->prev = at;
    link->next = at->next;
    at->next->prev = link;
    at->next = link;
}

// Must not be given the list head, which is not embedded in a LEB. The loops compare with the head
// first.
qtx_leb *leb_of(host_list *link) {
    return reinterpret_cast<qtx_leb *>(reinterpret_cast<u8 *>(link) - __builtin_offsetof(qtx_leb, vbm_note.link));
}

// A LEB without a note counts as persisted up to its own start, so nothing in it is taken as
// covered. Equal positions also say that no note is being prepared.
void reset_fields(qtx_log *log, u16 leb) {
    qtx_leb *l = &log->lebs[leb];
    l->vbm_note.at = qtx_log_addr_make(QTX_LEB_NONE, 0);
    l->vbm_note.persisted_pos = l->vbm_note.prepared_pos = qtx_vbm_seq_make(l->sequence, 0);
}

// The LEB moves to its place by persisted position, searched from the list's end: after the
// first LEB whose position is not newer, so that equal positions keep their order.
void place(qtx_log *log, qtx_leb *l) {
    host_list *head = &log->vbm_writer.notes;
    if (on_list(&l->vbm_note.link))
        unlink(&l->vbm_note.link);
    // Searching from the end is short for a note just written, whose position is among the newest.
    // With 10, 20, 20 on the list, a new 20 goes last and a 15 goes after the 10.
    host_list *at = head->prev;
    while (at != head && leb_of(at)->vbm_note.persisted_pos > l->vbm_note.persisted_pos) at = at->prev;
    insert_after(at, &l->vbm_note.link);
}

// The target of a ring of n LEBs (`excluded`, about to leave, not counted): with f notes per pass
// the cursor sits m LEBs from the head, and the notes of the LEBs before it are kept newer than
// r' / f of the way into it. Under the leb lock.
void compute_target(qtx_log *log, u16 excluded) {
    qtx_log_vbm_writer &w = log->vbm_writer;
    const u32 lebs = channel_lebs(log);
    // The ring count still includes a LEB that is about to leave.
    u32 n = log->ring_count;
    if (excluded != QTX_LEB_NONE && n)
        n--;
    // At least 1, because it is a divisor below.
    const u32 f = w.per_pass ? w.per_pass : 1;
    w.cursor_leb = QTX_LEB_NONE;
    w.cursor_index = 0;
    w.target = 0;
    if (!n)
        return;
    // The target lies n - n / f LEBs from the head. For n = 10 and f = 4 that is 7.5: q = 2 and r
    // = 2 give m = 7 and rp = 2, so with 1000 packets per LEB it is packet 500 of the LEB at index
    // 7. For n = 8 there is no remainder, and it is the start of the LEB at index 6.
    const u32 q = n / f, r = n % f;
    const u32 m = r ? n - q - 1 : n - q;
    const u32 rp = r ? f - r : 0;
    u16 c = log->head;
    // The excluded LEB is stepped over here and again inside the walk, so that index counts just
    // the LEBs that stay.
    if (c == excluded && c < lebs)
        c = log->lebs[c].next;
    u32 index = 0;
    u32 steps = 0;
    // The step count bounds the walk even if the links should form a loop.
    while (c < lebs && index < m && steps++ < lebs) {
        u16 nx = log->lebs[c].next;
        if (nx == excluded && nx < lebs)
            nx = log->lebs[nx].next;
        // The chain ended early, so the cursor stays on the last LEB reached.
        if (nx >= lebs)
            break;
        c = nx;
        index++;
    }
    // Without a usable head the target stays 0. No position is below 0, so a flush then finds
    // nothing to write.
    if (c >= lebs)
        return;
    w.cursor_leb = c;
    w.cursor_index = index;
    const u64 d = log->data_packets;
    // Rounded up to a whole packet: rp = 1, f = 3 and 1000 packets give 1002 / 3 = 334.
    const u32 into = (u32)((rp * d + f - 1) / f);
    w.target = qtx_vbm_seq_make(log->lebs[c].sequence, into);
    const u64 tail_pos = log->lebs[c].vbm_note.persisted_pos;
    // When the cursor falls on the append LEB, the target is not left below that LEB's own
    // persisted position.
    if (c == log->tail && !(tail_pos < w.target))
        w.target = tail_pos;
}

// ---- the writer ----

// The position up to which the log's appends have completed, as a sequence position: every bit
// change of an append before it (the completions run in log order) is in the bitmap.
u64 completed_position(qtx_log *log) {
    qtx_log_addr done;
    qtx_flush_state_snapshot(log->channel, &done);
    // The division rounds down, so a packet completed in part is not counted. With a header of
    // 1000 bytes and packets of 100, offset 1250 gives packet 2.
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    if (done.leb >= channel_lebs(log) || !p) {
        // Nothing appended since the attach: the attach point, the start of the append LEB.
        const u16 t = log->tail;
        return t < channel_lebs(log) ? qtx_vbm_seq_make(log->lebs[t].sequence, 0) : 0;
    }
    // An append point moved to the LEB's end (its close) lies past its data packets: the end of
    // the LEB is its last data packet's end.
    u32 packet = done.offset > h ? (done.offset - h) / p : 0;
    if (packet > log->data_packets)
        packet = log->data_packets;
    return qtx_vbm_seq_make(log->lebs[done.leb].sequence, packet);
}

// Called under the LEB lock, which also covers the changes to the busy marks. Without a slot
// array, before the start or after a stop, there is no free slot.
qtx_vbm_note_slot *free_slot(qtx_log *log) {
    qtx_vbm_note_slot *s = log->vbm_writer.slots;
    if (!s)
        return nullptr;
    for (u32 i = 0; i < QTX_VBM_NOTE_SLOTS; i++)
        if (!s[i].busy)
            return &s[i];
    return nullptr;
}

// Needed beside the comparison of prepared and persisted positions: when no append completed since
// the last note, both are equal although a note is in flight.
bool pending_for(qtx_log *log, u16 leb) {
    qtx_vbm_note_slot *s = log->vbm_writer.slots;
    for (u32 i = 0; s && i < QTX_VBM_NOTE_SLOTS; i++)
        if (s[i].busy && s[i].leb == leb)
            return true;
    return false;
}

// Takes back a preparation that came to nothing. Under the leb lock.
void unprepare(qtx_log *log, qtx_vbm_note_slot *s) {
    qtx_leb *l = &log->lebs[s->leb];
    // Undone just when the prepared position is still this slot's, because the LEB's fields may
    // have been reset in the meantime.
    if (l->vbm_note.prepared_pos == s->position)
        l->vbm_note.prepared_pos = l->vbm_note.persisted_pos;
    __atomic_sub_fetch(&l->in_use, 1u, __ATOMIC_SEQ_CST);
    s->busy = 0;
}

// Prepares, builds and submits the note of a LEB: 0, -EAGAIN (no slot or request free), or the
// build's error. The caller holds the leb lock, which this releases.
int submit_locked(qtx_log *log, u16 leb) {
    qtx_vbm_note_slot *s = free_slot(log);
    if (!s) {
        nexora_spin_unlock(&log->leb_lock);
        return -EAGAIN;
    }
    qtx_leb *l = &log->lebs[leb];
    // The slot, the prepared position and the use count are taken in one hold of the lock, so that
    // another caller sees this LEB as having a note in flight.
    s->busy = 1;
    s->leb = leb;
    // The position must be taken before the bits are copied. Packets at or after it are read back
    // as valid, so the copy has to answer just for appends completed before it.
    s->position = completed_position(log);
    l->vbm_note.prepared_pos = s->position;
    __atomic_add_fetch(&l->in_use, 1u, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&log->leb_lock);

    // From here on the lock is not held, and each failure must take it again to undo the
    // preparation.
    nexora_ioctx *ctx = qtx_request_get(log->channel, 0);
    int rc = ctx ? 0 : -EAGAIN;
    if (!rc) {
        rc = qtx_vbm_note_build(log, ctx->request, s);
        if (rc)
            qtx_request_put(ctx->request);
    }
    if (rc) {
        nexora_spin_lock(&log->leb_lock);
        unprepare(log, s);
        nexora_spin_unlock(&log->leb_lock);
        return rc;
    }
    pellark_request *r = ctx->request;
    // The range must be filled in before the request is inserted into the in-flight set.
    qtx_inflight_entry_set(qtx_inflight_ioctx_entry(ctx), note_address(log, leb), note_sectors(log));
    // A channel without issue queues would hand the request back; it is refused before the range
    // is entered. From the insertion on, every outcome comes through the completion.
    if (!log->channel->issue) {
        qtx_request_put(r);
        nexora_spin_lock(&log->leb_lock);
        unprepare(log, s);
        nexora_spin_unlock(&log->leb_lock);
        return -EIO;
    }
    // Counted before the insertion, because the completion may run at once and takes the count
    // down again. Counted later, a stop could see 0 and free the buffer of a running write.
    __atomic_add_fetch(&log->vbm_writer.pending, 1u, __ATOMIC_SEQ_CST);
    qtx_inflight_insert_one(&log->inflight, r);
    qtx_io_kick(log->channel);
    return 0;
}

}  // namespace

QTX_API u64 qtx_vbm_seq_position(qtx_log *log, u16 leb, u32 packet) {
    nexora_spin_lock(&log->leb_lock);
    const u64 seq = log->lebs[leb].sequence;
    nexora_spin_unlock(&log->leb_lock);
    return qtx_vbm_seq_make(seq, packet);
}

// Makes the list heads and the LEBs' links point to themselves, and must run before other
// functions here touch the list. Writing stays off until the start sets reqs_ready.
QTX_API void qtx_vbm_note_init(qtx_log *log) {
    qtx_log_vbm_writer &w = log->vbm_writer;
    w.cursor_leb = QTX_LEB_NONE;
    w.cursor_index = 0;
    w.target = 0;
    w.per_pass = QTX_VBM_NOTE_PER_PASS;
    w.pending = 0;
    list_init(&w.notes);
    list_init(&w.free_reqs);
    const u32 lebs = log->channel ? channel_lebs(log) : 0;
    for (u32 i = 0; log->lebs && i < lebs; i++) {
        list_init(&log->lebs[i].vbm_note.link);
        reset_fields(log, (u16)i);
    }
}

QTX_API int qtx_vbm_note_start(qtx_log *log) {
    if (!notes_on(log))
        return 0;
    qtx_log_vbm_writer &w = log->vbm_writer;
    // Slots from an earlier start are kept and used again.
    if (!w.slots) {
        // One header sector, then the bitmap blocks: 4096 + 2 x 4096 = 12288 bytes for two blocks
        // and 4096-byte sectors.
        const u32 bytes = log->sizes.sector_size + log->vbm->blocks_per_leb * QTX_VBM_BLOCK_BYTES;
        auto *s = static_cast<qtx_vbm_note_slot *>(kqtx_malloc(sizeof(qtx_vbm_note_slot) * QTX_VBM_NOTE_SLOTS));
        if (!s)
            return -ENOMEM;
        kqtx_memset(s, 0, sizeof(qtx_vbm_note_slot) * QTX_VBM_NOTE_SLOTS);
        for (u32 i = 0; i < QTX_VBM_NOTE_SLOTS; i++) {
            s[i].log = log;
            s[i].bytes = bytes;
            s[i].buffer = static_cast<u8 *>(kqtx_vmalloc(bytes));
            if (!s[i].buffer) {
                // Slot i has no buffer, so just the ones before it are freed. The array is
                // attached to the log after the last buffer is there, so a failure leaves nothing
                // half built.
                for (u32 j = 0; j < i; j++) kqtx_vfree(s[j].buffer, bytes);
                kqtx_free(s, sizeof(qtx_vbm_note_slot) * QTX_VBM_NOTE_SLOTS);
                return -ENOMEM;
            }
        }
        w.slots = s;
    }
    const u32 lebs = channel_lebs(log);
    nexora_spin_lock(&log->leb_lock);
    u32 steps = 0;
    // Appending from head to tail puts the list in ring order. Positions set before this call are
    // overwritten with the LEBs' starts, so loaded ones have to come later.
    for (u16 c = log->head; c < lebs && steps++ < lebs; c = log->lebs[c].next) {
        reset_fields(log, c);
        if (on_list(&log->lebs[c].vbm_note.link))
            unlink(&log->lebs[c].vbm_note.link);
        insert_after(w.notes.prev, &log->lebs[c].vbm_note.link);
    }
    compute_target(log, QTX_LEB_NONE);
    // Set under the lock once the list and the target are ready, because flush and refresh do
    // nothing before it.
    w.reqs_ready = 1;
    nexora_spin_unlock(&log->leb_lock);
    return 0;
}

QTX_API void qtx_vbm_note_stop(qtx_log *log) {
    qtx_log_vbm_writer &w = log->vbm_writer;
    // Each turn sleeps about a millisecond, so the wait is limited to roughly ten seconds. A bad
    // channel ends it at once, since its notes may not complete.
    for (u32 i = 0; __atomic_load_n(&w.pending, __ATOMIC_SEQ_CST) && i < kStopWaitMsec; i++) {
        if (log->channel && qtx_chan_is_bad(log->channel))
            break;
        kqtx_msleep(1);
    }
    nexora_spin_lock(&log->leb_lock);
    w.reqs_ready = 0;
    // A completion still writes through its slot, so the array is taken away just when no note is
    // pending. Once detached under the lock it can be freed outside it.
    qtx_vbm_note_slot *s = __atomic_load_n(&w.pending, __ATOMIC_SEQ_CST) ? nullptr : w.slots;
    if (s)
        w.slots = nullptr;
    nexora_spin_unlock(&log->leb_lock);
    // Slots of notes that never completed stay with the log, which goes with its channel.
    if (s) {
        for (u32 i = 0; i < QTX_VBM_NOTE_SLOTS; i++) kqtx_vfree(s[i].buffer, s[i].bytes);
        kqtx_free(s, sizeof(qtx_vbm_note_slot) * QTX_VBM_NOTE_SLOTS);
    }
}

// Takes no lock itself, so the caller must hold the LEB lock. The LEB goes to the end without a
// search, which keeps the list sorted as long as its sequence is the newest.
QTX_API void qtx_vbm_note_add_leb(qtx_log *log, u16 leb) {
    if (!notes_on(log) || leb >= channel_lebs(log))
        return;
    qtx_leb *l = &log->lebs[leb];
    reset_fields(log, leb);
    if (on_list(&l->vbm_note.link))
        unlink(&l->vbm_note.link);
    insert_after(log->vbm_writer.notes.prev, &l->vbm_note.link);
    compute_target(log, QTX_LEB_NONE);
}

QTX_API void qtx_vbm_note_remove_leb(qtx_log *log, u16 leb, int flush) {
    if (leb >= channel_lebs(log))
        return;
    qtx_leb *l = &log->lebs[leb];
    nexora_spin_lock(&log->leb_lock);
    if (on_list(&l->vbm_note.link))
        unlink(&l->vbm_note.link);
    // The LEB is passed as excluded just while it is still in the ring and therefore still
    // counted. Otherwise the count would be lowered twice for it.
    if (notes_on(log))
        compute_target(log, in_ring(l) ? leb : QTX_LEB_NONE);
    else if (log->vbm_writer.cursor_leb == leb)
        log->vbm_writer.cursor_leb = l->next;
    nexora_spin_unlock(&log->leb_lock);
    // After the unlock, because the flush takes the same lock.
    if (flush)
        qtx_vbm_note_flush(log);
}

// Writes up to per_pass notes, choosing anew under the lock for each one. It needs the target from
// compute_target and a sorted list.
QTX_API void qtx_vbm_note_flush(qtx_log *log) {
    if (!notes_on(log) || !log->vbm_writer.reqs_ready)
        return;
    qtx_log_vbm_writer &w = log->vbm_writer;
    for (u32 done = 0; done < w.per_pass && !log_failed(log);) {
        nexora_spin_lock(&log->leb_lock);
        // The oldest LEB without a note in flight, unless it is already newer than the target.
        // The append LEB never gets one: what is written into it after the note would count as
        // invalid in it.
        u16 pick = QTX_LEB_NONE;
        for (host_list *at = w.notes.next; at != &w.notes; at = at->next) {
            qtx_leb *l = leb_of(at);
            // The list is sorted by this position, so the LEBs behind this one are no older and
            // the search can end.
            if (!(l->vbm_note.persisted_pos < w.target))
                break;
            const u16 n = (u16)(l - log->lebs);
            // A LEB with a note in flight is passed over, not waited for, and the next oldest gets
            // its turn.
            if (l->vbm_note.prepared_pos != l->vbm_note.persisted_pos || pending_for(log, n))
                continue;
            if (n == log->tail || qtx_leb_func_state(l) != QTX_LEB_FUNC_CLOSED)
                continue;
            pick = n;
            break;
        }
        if (pick == QTX_LEB_NONE) {
            nexora_spin_unlock(&log->leb_lock);
            return;
        }
        // Returns with the lock released, whatever the result.
        const int rc = submit_locked(log, pick);
        // No slot or request is free, so further tries would fail as well. Other errors count as a
        // turn, which keeps the loop bounded when the same LEB is picked again.
        if (rc == -EAGAIN)
            return;
        done++;
    }
}

// Writes a note for one given LEB without regard to the target. It refuses the LEBs that a flush
// would pass over as open or being appended to.
QTX_API int qtx_vbm_note_refresh(qtx_log *log, u16 leb) {
    if (!notes_on(log) || !log->vbm_writer.reqs_ready || leb >= channel_lebs(log) || log_failed(log))
        return -EINVAL;
    nexora_spin_lock(&log->leb_lock);
    qtx_leb *l = &log->lebs[leb];
    if (!on_list(&l->vbm_note.link) || leb == log->tail || qtx_leb_func_state(l) != QTX_LEB_FUNC_CLOSED) {
        nexora_spin_unlock(&log->leb_lock);
        return -EINVAL;
    }
    // A note in flight is taken as the answer, even though it may have been prepared at an earlier
    // position.
    if (pending_for(log, leb)) {
        nexora_spin_unlock(&log->leb_lock);
        return 0;
    }
    return submit_locked(log, leb);
}

QTX_API u32 qtx_vbm_note_pending(qtx_log *log) { return __atomic_load_n(&log->vbm_writer.pending, __ATOMIC_SEQ_CST); }

// Unlike the stop, this has no time limit: just the last completion or a bad channel ends it.
QTX_API void qtx_vbm_note_wait(qtx_log *log) {
    while (qtx_vbm_note_pending(log) && !(log->channel && qtx_chan_is_bad(log->channel)))
        kqtx_msleep(1);
}

QTX_API int qtx_vbm_note_build(qtx_log *log, pellark_request *req, qtx_vbm_note_slot *s) {
    const u32 sector = log->sizes.sector_size;
    const u32 k = log->vbm->blocks_per_leb;
    u8 *b = s->buffer;
    // The cleared sector leaves bytes 4 to 7 at 0, and the reader refuses a header where they are
    // not.
    kqtx_memset(b, 0, sector);
    const u16 slot = (u16)(s - log->vbm_writer.slots);
    // Stored byte by byte, low byte first, as parse_header reads it: the slot in bytes 0 and 1,
    // the LEB in 2 and 3, the position in 8 to 15. LEB 0x0102 becomes 02 01.
    b[0] = (u8)slot;
    b[1] = (u8)(slot >> 8);
    b[2] = (u8)s->leb;
    b[3] = (u8)(s->leb >> 8);
    for (int i = 0; i < 8; i++) b[8 + i] = (u8)(s->position >> (8 * i));
    // The bits as they stand now: a change from here on is behind the prepared position.
    for (u32 i = 0; i < k; i++) {
        u32 *words = nullptr;
        const int rc = qtx_vbm_word_ptr(log, s->leb, i, &words);
        // A block that cannot be reached fails the build. Leaving it out would store zeros, which
        // read back as invalid packets.
        if (rc || !words) {
            kqtx_print(kMsgNoBlock, qtx_log_dev_name(log), (int)i, rc);
            return rc ? rc : -ENOENT;
        }
        u32 *out = reinterpret_cast<u32 *>(b + sector + (size_t)i * QTX_VBM_BLOCK_BYTES);
        // Read word by word without the bitmap lock: each 32-bit word is whole, but the block is
        // not a copy of a single moment.
        for (u32 j = 0; j < QTX_VBM_BLOCK_BYTES / 4; j++) out[j] = __atomic_load_n(&words[j], __ATOMIC_RELAXED);
    }
    qtx_ll_request_init_append(req, QTX_SYNC_MODE_KEEP);
    // Its map step may run after the callback: the request is given back by the step's finish.
    req->flags |= QTX_REQF_KEEP;
    qtx_ll_request_set_packets(req, &log->note.geom, (u8)QTX_IO_PACKET_NOTE, note_sectors(log),
                               note_address(log, s->leb));
    // The mapped length has to fill the sectors announced above: 4096 + 8192 bytes are 3 sectors,
    // the width of 4 less the unused address.
    const int rc = qtx_sgl_map_buffer(log->channel, &req->sgl, b, sector + k * QTX_VBM_BLOCK_BYTES);
    if (rc) {
        kqtx_print(kMsgMapHeader, qtx_log_dev_name(log), rc);
        return rc;
    }
    req->callback = qtx_vbm_note_done;
    req->cb_arg = s;
    return 0;
}

namespace {

// With the map held: the note's sectors point at it, in completion order.
void note_update(qtx_mdtree *map, qtx_mdtree_step *step) {
    auto *s = QTX_REQ_CONTAINER(step, qtx_vbm_note_slot, step);
    pellark_request *req = s->req;
    qtx_log *log = s->log;
    const u16 leb = s->leb;
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    const u32 n = note_sectors(log);
    const u64 first = note_address(log, leb);
    int rc = req->status;
    // An offset inside the LEB header would wrap in the subtraction below, so the address the
    // write ended up at is checked first.
    if (!rc && (!qtx_leb_is_valid(log, req->leb) || req->offset < h || !p))
        rc = -EIO;
    if (!rc) {
        const u32 packet = (req->offset - h) / p;
        qtx_invalidate_arg arg;
        kqtx_memset(&arg, 0, sizeof arg);
        u64 delta = 0;
        // Maps the note's addresses to the packets it was written to, replacing the place of an
        // older note of the same LEB.
        rc = qtx_mdtree_add_range_held(map, first, n, qtx_log_position_make(log, req->leb, packet), &delta, &arg);
        if (rc) {
            kqtx_print(kMsgMapUpdate, qtx_log_dev_name(log), (unsigned)leb, rc);
        } else {
            // The note's own packets become valid once the map points to them. The run may go on
            // in the next LEB, which the update handles.
            rc = qtx_vbm_set_bits(log, req->leb, packet, n);
            if (rc)
                kqtx_print(kMsgBits, qtx_log_dev_name(log), (unsigned)req->leb, (unsigned)req->offset,
                           (unsigned)req->leb, (unsigned)packet, (unsigned long)first, (unsigned long)(first + n));
        }
    }
    // Carries the result over to note_finish, which runs as the second half of this step.
    s->rc = rc;
}

// Ends the note in a fixed order: positions first, then the in-flight entry, the use count, the
// request, the slot and last the pending count.
void note_finish(qtx_mdtree_step *step) {
    auto *s = QTX_REQ_CONTAINER(step, qtx_vbm_note_slot, step);
    pellark_request *req = s->req;
    qtx_log *log = s->log;
    const u16 leb = s->leb;
    qtx_leb *l = &log->lebs[leb];
    const int rc = s->rc;
    nexora_spin_lock(&log->leb_lock);
    // After a failure the persisted position stays where the last good note put it.
    if (!rc) {
        l->vbm_note.persisted_pos = s->position;
        l->vbm_note.at = qtx_log_addr_make(req->leb, req->offset);
        // A LEB that left the ring meanwhile stays off the list.
        if (on_list(&l->vbm_note.link))
            place(log, l);
    }
    // On success this makes both positions equal. On failure it drops the prepared one, so the LEB
    // no longer looks busy.
    if (l->vbm_note.prepared_pos == s->position)
        l->vbm_note.prepared_pos = l->vbm_note.persisted_pos;
    nexora_spin_unlock(&log->leb_lock);
    if (rc) {
        qtx_request_dump(req, "VBMFAIL: ", 0);
        fail_log(log);
    }
    // The entry lives in the request's context, so it has to leave the set before the request is
    // given back.
    qtx_inflight_remove_entry(&log->inflight, qtx_inflight_ioctx_entry(req->ioctx));
    __atomic_sub_fetch(&l->in_use, 1u, __ATOMIC_SEQ_CST);
    qtx_request_put(req);
    nexora_spin_lock(&log->leb_lock);
    // Marked free after the request is gone, because the request's data is the slot's buffer and a
    // new note may claim it at once.
    s->busy = 0;
    nexora_spin_unlock(&log->leb_lock);
    // Must be the last step: once this reaches 0, a stop may free the slot array.
    __atomic_sub_fetch(&log->vbm_writer.pending, 1u, __ATOMIC_SEQ_CST);
}

}  // namespace

QTX_API void qtx_vbm_note_done(pellark_request *req, qtx_req_list *, u64, u16) {
    auto *s = static_cast<qtx_vbm_note_slot *>(req->cb_arg);
    s->req = req;
    s->step.update = note_update;
    s->step.finish = note_finish;
    // Without a map there is nowhere to record the note, so the update step is skipped. It ends
    // with the request's error, or -EIO if the write itself succeeded.
    qtx_mdtree *map = s->log->device ? s->log->device->mdtree : nullptr;
    if (!map) {
        s->rc = req->status ? req->status : -EIO;
        note_finish(&s->step);
        return;
    }
    qtx_mdtree_ordered(map, &s->step);
}

QTX_API bool qtx_vbm_is_older(qtx_log *log, u64 position) {
    if (!log->format.persistent_trim)
        return false;
    nexora_spin_lock(&log->leb_lock);
    const host_list *first = log->vbm_writer.notes.next;
    bool older = true;
    // The list is sorted, so its first LEB has the oldest persisted position. An empty list leaves
    // no LEB behind, and the answer stays true.
    if (first && first != &log->vbm_writer.notes)
        older = leb_of(const_cast<host_list *>(first))->vbm_note.persisted_pos < position;
    nexora_spin_unlock(&log->leb_lock);
    return older;
}

// Takes the LEB's note addresses out of the forward map. The unused address after them is left
// alone, hence a length of w - 1.
QTX_API int qtx_vbm_note_invalidate(qtx_log *log, u16 leb) {
    if (!log->format.persistent_trim || !log->device || !log->device->mdtree || !log->vbm)
        return 0;
    const u64 w = log->vbm->note_packets;
    if (w < 2)
        return 0;
    qtx_invalidate_arg kind;
    kqtx_memset(&kind, 0, sizeof kind);
    u64 delta = 0;
    const int rc = qtx_mdtree_update_range(log->device->mdtree, QTX_NOTE_VBM_BASE + (u64)leb * w, w - 1, 0,
                                           QTX_LRBTREE_TRIM_ALL, &delta, &kind);
    // A note left in the map could be found again at the next attach, so failing to remove it
    // fails the log.
    if (rc) {
        kqtx_print(kMsgInvalidate, qtx_log_dev_name(log), rc);
        fail_log(log);
    }
    return rc;
}

QTX_API int qtx_vbm_note_drop(qtx_log *log, u16 leb) {
    if (!log->format.persistent_trim)
        return 0;
    // The map is cleared first, so on an error the LEB's fields still describe its note.
    if (int rc = qtx_vbm_note_invalidate(log, leb))
        return rc;
    qtx_leb *l = &log->lebs[leb];
    nexora_spin_lock(&log->leb_lock);
    l->vbm_note.at = qtx_log_addr_make(QTX_LEB_NONE, 0);
    l->vbm_note.persisted_pos = l->vbm_note.prepared_pos = 0;
    nexora_spin_unlock(&log->leb_lock);
    return 0;
}

// ---- attach ----

namespace {

// One packet of a note read from the media, by its position in log order; the packet's sector
// (after its header) is at buf + QTX_LOG_PACKET_HEADER_BYTES.
int read_note_packet(qtx_log *log, qtx_log_position pos, u8 *buf, u16 leb) {
    const u32 p = log->sizes.packet_size;
    // A position that names no place becomes the number for no LEB, which the range test below
    // refuses with the same message.
    const u16 at = pos == QTX_LOG_POSITION_NONE || pos < QTX_LOG_POSITION_BASE ? QTX_LEB_NONE
                                                                               : qtx_log_position_leb(log, pos);
    const u32 packet = at == QTX_LEB_NONE ? 0 : qtx_log_position_packet(log, pos);
    // Both parts are checked before the offset is computed, so the read stays inside the LEB's
    // packets.
    if (at >= channel_lebs(log) || packet >= qtx_log_leb_packets(log, at)) {
        kqtx_print(kMsgOutside, qtx_log_dev_name(log), (unsigned)leb);
        return -EINVAL;
    }
    const u32 offset = log->sizes.header_bytes + packet * p;
    const int rc = qtx_ll_read_raw(log->channel, qtx_log_addr_make(at, offset), buf, p, 0);
    if (rc)
        kqtx_print(kMsgReadFailed, qtx_log_dev_name(log), (unsigned)leb, (unsigned)at, (unsigned)offset, rc);
    return rc;
}

// Turns the stored address into a log position. A bad address gives the empty position, which
// read_note_packet refuses.
qtx_log_position note_start(qtx_log *log, const qtx_log_addr &at) {
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    if (at.leb >= channel_lebs(log) || at.offset < h || !p)
        return QTX_LOG_POSITION_NONE;
    return qtx_log_position_make(log, at.leb, (at.offset - h) / p);
}

// The decoded start of a note's first sector. The slot number is read but plays no part in the
// checks.
struct note_header {
    u16 slot;
    u16 leb;
    u32 zero;
    u64 position;
};

note_header parse_header(const u8 *s) {
    note_header n;
    n.slot = (u16)(s[0] | s[1] << 8);
    n.leb = (u16)(s[2] | s[3] << 8);
    n.zero = (u32)s[4] | (u32)s[5] << 8 | (u32)s[6] << 16 | (u32)s[7] << 24;
    n.position = 0;
    // Goes from the top byte down, so byte 8 ends up lowest: 0x34 in byte 8 and 0x12 in byte 9
    // give 0x1234.
    for (int i = 7; i >= 0; i--) n.position = n.position << 8 | s[8 + i];
    return n;
}

// A position from the media must name a point of the LEB's own life: not before the LEB was
// opened, not past the LEB that holds the note, and a packet index inside a LEB.
const char *position_fault(qtx_log *log, u16 leb, u16 holder, u64 position) {
    const u64 own = qtx_vbm_seq_make(log->lebs[leb].sequence, 0);
    // The low 24 bits hold the packet index and the bits above them the LEB's sequence. An index
    // equal to the packet count is accepted, since completed_position gives it for a full LEB.
    if ((position & 0xFFFFFFu) > log->data_packets)
        return "packet index past the LEB";
    if (position < own)
        return "older than its LEB";
    // A note may be prepared and written in the same LEB, so an equal sequence passes.
    if (holder < channel_lebs(log) && (position >> 24) > (log->lebs[holder].sequence & ((1ull << 40) - 1)))
        return "newer than the LEB that holds it";
    return nullptr;
}

// The walk of the note range: consecutive pieces of one note gathered until it is whole.
struct gather {
    qtx_log *log;
    u64 w;
    u32 lebs;
    u16 leb;              // the note being gathered, 65535 none
    u16 last_leb;         // the LEB its last piece lies in
    // Where the next piece must begin in the note range, while next_pos below says where it should
    // lie in the log.
    u64 next_lba;
    qtx_log_position start, next_pos;
    // Sectors gathered so far. The note is whole at w - 1.
    u64 have;
    // Set by on_mapped and read by the load pass ahead of the walk's own result.
    int error;
};

// The other fields may keep old values, because they count just while a LEB number is set.
void gather_reset(gather *g) {
    g->leb = QTX_LEB_NONE;
    g->have = 0;
}

int on_mapped(u64 first, u64 count, void *arg, u64 position, qtx_lrbtree_entry_copy *) {
    auto *g = static_cast<gather *>(arg);
    qtx_log *log = g->log;
    // A range that names no place in the log holds no note.
    if (position == QTX_LOG_POSITION_NONE || position < QTX_LOG_POSITION_BASE) {
        gather_reset(g);
        return 0;
    }
    // One mapped range can cover parts of several notes, so it is cut at the note borders.
    while (count) {
        // With a width of 4, address base + 13 is sector 1 of LEB 3.
        const u64 rel = first - QTX_NOTE_VBM_BASE;
        const u64 leb = rel / g->w, index = rel % g->w;
        if (leb >= g->lebs) {
            kqtx_print(kMsgNoteLeb, qtx_log_dev_name(log), (unsigned long)first, (unsigned long)leb, g->lebs);
            g->error = -EINVAL;
            return -EINVAL;
        }
        if (index >= g->w - 1) {
            // The address between two notes is no note's.
            gather_reset(g);
            first++;
            count--;
            if (position != QTX_LOG_POSITION_NONE)
                position = qtx_log_position_advance(log, position, 1);
            continue;
        }
        // The piece ends with the note: from sector 1 at width 4 at most 2 sectors are left.
        const u64 piece = count < g->w - 1 - index ? count : g->w - 1 - index;
        // A piece goes on with the note when it has the same LEB and the next address, and, by the
        // next test, the expected place in the log.
        bool continues = g->leb == leb && g->next_lba == first && index != 0 && g->next_pos != QTX_LOG_POSITION_NONE;
        if (continues && position != g->next_pos) {
            // Across a LEB's end the note goes on at the start of the LEB that follows it.
            continues = position != QTX_LOG_POSITION_NONE && position >= QTX_LOG_POSITION_BASE &&
                        qtx_log_position_packet(log, position) == 0 &&
                        qtx_leb_is_successor(log, g->last_leb, qtx_log_position_leb(log, position));
        }
        // A new note can begin just at sector 0. A piece from the middle without its start is
        // dropped, since no LEB number is set for it.
        if (!continues) {
            gather_reset(g);
            if (index == 0) {
                g->leb = (u16)leb;
                g->start = position;
            }
        }
        if (g->leb == leb) {
            g->last_leb = position >= QTX_LOG_POSITION_BASE ? qtx_log_position_leb(log, position) : QTX_LEB_NONE;
            g->have += piece;
            g->next_lba = first + piece;
            g->next_pos = qtx_log_position_advance(log, position, piece);
            if (g->have == g->w - 1) {
                const u16 holder = qtx_log_position_leb(log, g->start);
                const qtx_leb *l = &log->lebs[leb];
                // Accepted just for a closed LEB whose sequence is no newer than that of the LEB
                // holding the note. A note from before the LEB was last opened is thus left out.
                if (holder < g->lebs && qtx_leb_func_state(l) == QTX_LEB_FUNC_CLOSED &&
                    l->sequence <= log->lebs[holder].sequence) {
                    const u32 pk = qtx_log_position_packet(log, g->start);
                    log->lebs[leb].vbm_note.at =
                        qtx_log_addr_make(holder, log->sizes.header_bytes + pk * log->sizes.packet_size);
                }
                gather_reset(g);
            }
        }
        first += piece;
        count -= piece;
        position = qtx_log_position_advance(log, position, piece);
        // The log ends here, so whatever follows has no known place and the note cannot be
        // completed.
        if (position == QTX_LOG_POSITION_NONE)
            gather_reset(g);
    }
    return 0;
}

int on_unmapped(u64, u64, void *arg) {
    // A hole in the map means the note being gathered is not whole.
    gather_reset(static_cast<gather *>(arg));
    return 0;
}

const qtx_lrbtree_ops kGatherOps = {on_mapped, on_unmapped, nullptr};

// The first sector of the LEB's note: its header must name the LEB and a position it can hold.
int read_header(qtx_log *log, u16 leb, u8 *buf, note_header *out) {
    const qtx_log_addr at = log->lebs[leb].vbm_note.at;
    int rc = read_note_packet(log, note_start(log, at), buf, leb);
    if (rc)
        return rc;
    *out = parse_header(buf + QTX_LOG_PACKET_HEADER_BYTES);
    const char *fault = nullptr;
    // The position is judged last, since its limits come from the LEB that the header has to name
    // first.
    if (out->leb != leb)
        fault = "names another LEB";
    else if (out->zero)
        fault = "reserved bytes set";
    else
        fault = position_fault(log, leb, at.leb, out->position);
    if (fault) {
        kqtx_print(kMsgCorrupt, qtx_log_dev_name(log), (unsigned)leb, (unsigned)at.leb, (unsigned)at.offset, fault);
        return -EINVAL;
    }
    return 0;
}

// Stable insertion sort of the note list by persisted position (the ring order it starts from is
// nearly sorted already). Under the leb lock.
void sort_list(qtx_log *log) {
    host_list *head = &log->vbm_writer.notes;
    host_list *at = head->next;
    while (at != head) {
        // Saved before the move, which changes the link of the entry at hand.
        host_list *next = at->next;
        qtx_leb *l = leb_of(at);
        host_list *before = at->prev;
        // Entries already in order are not touched. From 10, 30, 20 just the 20 moves, back to its
        // place after the 10.
        if (before != head && leb_of(before)->vbm_note.persisted_pos > l->vbm_note.persisted_pos) {
            unlink(at);
            while (before != head && leb_of(before)->vbm_note.persisted_pos > l->vbm_note.persisted_pos)
                before = before->prev;
            insert_after(before, at);
        }
        at = next;
    }
}

}  // namespace

// Must follow the start, which would reset the positions set here. With `keep` the positions
// already in memory are checked and used, otherwise they are read from the notes. A LEB without a
// whole note has its range removed from the map, so stray pieces do not turn up again.
QTX_API int qtx_vbm_note_load_pass(qtx_log *log, int keep) {
    if (!notes_on(log) || !log->device || !log->device->mdtree)
        return 0;
    const u32 lebs = channel_lebs(log);
    // 1. The newest whole note of each LEB, as the forward map has it.
    for (u32 i = 0; i < lebs; i++) log->lebs[i].vbm_note.at = qtx_log_addr_make(QTX_LEB_NONE, 0);
    gather g{};
    g.log = log;
    g.w = log->vbm->note_packets;
    g.lebs = lebs;
    gather_reset(&g);
    int rc = qtx_mdtree_for_each_range(log->device->mdtree, QTX_NOTE_VBM_BASE, kNoteRange, &kGatherOps, &g, 0);
    // Looked at first, because it holds the callback's own error code.
    if (g.error)
        return g.error;
    if (rc)
        return rc;
    // 2.
    for (u32 i = 0; i < lebs; i++)
        if (log->lebs[i].vbm_note.at.leb == QTX_LEB_NONE)
            if ((rc = qtx_vbm_note_invalidate(log, (u16)i)))
                return rc;
    // 3. The list holds the ring, each LEB with the position its note gives (or its records, with
    // `keep`); a LEB without a note starts at its own beginning.
    auto *buf = static_cast<u8 *>(kqtx_vmalloc(log->sizes.packet_size));
    if (!buf)
        return -ENOMEM;
    // The list is emptied and the head read in one hold of the lock. The media reads below are
    // then done without it.
    nexora_spin_lock(&log->leb_lock);
    host_list *head = &log->vbm_writer.notes;
    while (head->next != head) unlink(head->next);
    const u16 from = log->head;
    nexora_spin_unlock(&log->leb_lock);
    u32 steps = 0;
    for (u16 c = from; c < lebs && steps++ < lebs && !rc;) {
        qtx_leb *l = &log->lebs[c];
        if (l->vbm_note.at.leb == QTX_LEB_NONE) {
            reset_fields(log, c);
        } else if (keep) {
            // The position came from elsewhere than the note, so it gets the same checks as one
            // read from the media.
            if (const char *fault = position_fault(log, c, l->vbm_note.at.leb, l->vbm_note.persisted_pos)) {
                kqtx_print(kMsgCorruptPos, qtx_log_dev_name(log), (unsigned)c, (unsigned long)l->vbm_note.persisted_pos);
                (void)fault;
                rc = -EINVAL;
            }
            l->vbm_note.prepared_pos = l->vbm_note.persisted_pos;
        } else {
            note_header n;
            rc = read_header(log, c, buf, &n);
            if (!rc)
                l->vbm_note.persisted_pos = l->vbm_note.prepared_pos = n.position;
        }
        nexora_spin_lock(&log->leb_lock);
        // After a fault the LEB is not listed and the loop ends, so the LEBs behind it stay off
        // the list too.
        if (!rc)
            insert_after(head->prev, &l->vbm_note.link);
        const u16 nx = l->next;
        nexora_spin_unlock(&log->leb_lock);
        // The tail is the ring's last LEB, so its next link is not followed.
        if (c == log->tail)
            break;
        c = nx;
    }
    kqtx_vfree(buf, log->sizes.packet_size);
    // 4.
    nexora_spin_lock(&log->leb_lock);
    // Done after an error as well, so the LEBs listed so far are in order and the target fits the
    // ring.
    sort_list(log);
    compute_target(log, QTX_LEB_NONE);
    nexora_spin_unlock(&log->leb_lock);
    return rc;
}

QTX_API int qtx_vbm_note_cursor_init(qtx_log_scan_cursor *cursor) {
    qtx_vbm_note_cursor &c = cursor->vbm;
    qtx_log *log = cursor->reader->log;
    c.loaded = 0;
    c.loaded_leb = QTX_LEB_NONE;
    // A cursor that has its buffers keeps them and just forgets the loaded note. With notes off it
    // stays without buffers, and the questions below then answer valid.
    if (c.bits || !notes_on(log))
        return 0;
    const u32 bytes = log->vbm->blocks_per_leb * QTX_VBM_BLOCK_BYTES;
    c.bits = static_cast<u32 *>(kqtx_malloc(bytes));
    c.bits_bytes = bytes;
    c.packet = static_cast<u8 *>(kqtx_vmalloc(log->sizes.packet_size));
    c.packet_bytes = log->sizes.packet_size;
    // Either allocation may have failed. The release frees the one that succeeded.
    if (!c.bits || !c.packet) {
        qtx_vbm_note_cursor_release(cursor);
        return -ENOMEM;
    }
    return 0;
}

QTX_API void qtx_vbm_note_cursor_release(qtx_log_scan_cursor *cursor) {
    qtx_vbm_note_cursor &c = cursor->vbm;
    if (c.bits)
        kqtx_free(c.bits, c.bits_bytes);
    if (c.packet)
        kqtx_vfree(c.packet, c.packet_bytes);
    // Cleared so that a second release finds nothing to free and a later init allocates again.
    c.bits = nullptr;
    c.packet = nullptr;
    c.bits_bytes = c.packet_bytes = 0;
    c.loaded = 0;
    c.loaded_leb = QTX_LEB_NONE;
}

QTX_API int qtx_vbm_note_load_leb(qtx_log_scan_cursor *cursor, u16 leb) {
    qtx_vbm_note_cursor &c = cursor->vbm;
    if (!c.bits || c.loaded_leb == leb)
        return 0;
    // Noted before the read, so asking again for the same LEB costs nothing when it has no note.
    // The loaded mark stays 0 until the last sector is in, so a half-read bitmap does not answer.
    c.loaded_leb = leb;
    c.loaded = 0;
    qtx_log *log = cursor->reader->log;
    if (leb >= channel_lebs(log) || log->lebs[leb].vbm_note.at.leb == QTX_LEB_NONE)
        return 0;
    note_header n;
    int rc = read_header(log, leb, c.packet, &n);
    if (rc)
        return rc;
    const u32 sector = log->sizes.sector_size;
    const u32 n_sectors = note_sectors(log);
    qtx_log_position pos = note_start(log, log->lebs[leb].vbm_note.at);
    u8 *out = reinterpret_cast<u8 *>(c.bits);
    // Sector 0 is the header, which read_header has taken, so bitmap data starts at sector 1.
    for (u32 i = 1; i < n_sectors; i++) {
        // Advancing in log order, not by offset, follows a note that runs on into another LEB.
        pos = qtx_log_position_advance(log, pos, 1);
        rc = read_note_packet(log, pos, c.packet, leb);
        if (rc)
            return rc;
        const u32 at = (i - 1) * sector;
        // Cut to what the buffer still holds: one 4096-byte block in an 8192-byte sector copies
        // 4096 bytes and leaves out the padding.
        const u32 take = at >= c.bits_bytes ? 0 : (c.bits_bytes - at < sector ? c.bits_bytes - at : sector);
        kqtx_memcpy(out + at, c.packet + QTX_LOG_PACKET_HEADER_BYTES, take);
    }
    c.position = n.position;
    c.sequence = log->lebs[leb].sequence;
    c.loaded = 1;
    return 0;
}

namespace {

int note_bit(const qtx_vbm_note_cursor &c, u32 packet) {
    // Packets at or after the note's position were not covered by it and count as valid. With the
    // position at packet 100 of this LEB, packet 100 gives 1, while packet 99 is looked up in word
    // 3, bit 3.
    if (qtx_vbm_seq_make(c.sequence, packet) >= c.position)
        return 1;
    if ((u64)packet / 8 >= c.bits_bytes)
        return 0;
    return (c.bits[packet / 32] >> (packet % 32)) & 1u;
}

}  // namespace

QTX_API int qtx_vbm_note_test(qtx_log_scan_cursor *cursor, u32 offset) {
    const qtx_vbm_note_cursor &c = cursor->vbm;
    // Without a note nothing is known to be invalid, so the packet counts as valid.
    if (!c.loaded || !c.bits)
        return 1;
    qtx_log *log = cursor->reader->log;
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    if (offset < h || !p)
        return 0;
    return note_bit(c, (offset - h) / p);
}

// Passes on just the valid stretches of a run. For bits 1 1 0 1 at address 100 it records 2
// packets at 100 and 1 at 103. The loaded note has to be that of the LEB in `at`, which is not
// checked here.
QTX_API int qtx_vbm_note_record_runs(qtx_log_scan_cursor *cursor, qtx_log_addr at, u64 lba, u64 n) {
    qtx_log *log = cursor->reader->log;
    const qtx_vbm_note_cursor &c = cursor->vbm;
    if (!c.loaded || !c.bits)
        return qtx_scan_record_run(log, at, lba, n);
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    if (at.offset < h || !p)
        return -EINVAL;
    const u32 start = (at.offset - h) / p;
    for (u64 i = 0; i < n;) {
        if (!note_bit(c, start + (u32)i)) {
            i++;
            continue;
        }
        u64 j = i + 1;
        while (j < n && note_bit(c, start + (u32)j)) j++;
        // Log offset and address advance together, one packet for one address, so both are moved
        // by i.
        const qtx_log_addr from = qtx_log_addr_make(at.leb, at.offset + (u32)i * p);
        // Stops at the first failure. Stretches recorded before it stay recorded.
        if (int rc = qtx_scan_record_run(log, from, lba + i, j - i))
            return rc;
        i = j;
    }
    return 0;
}
