// The atomic note of a torn atomic write: built by the attach scan from the trailing run of
// chain-marked packets, applied as skip windows, and appended to the log at the end of attach.
#include <string.h>

#include "channel/builders.h"
#include "devkit/mem.h"
#include "store/io/atomic.h"
#include "store/log/log.h"
#include "store/validity/vbm.h"

namespace {

constexpr size_t kNoteHeaderBytes = __builtin_offsetof(qtx_atomic_note, entries);

// The kept note is sized for its entries, and never smaller than a note packet.
size_t note_bytes(u32 entries) {
    const u32 room = entries > QTX_ATOMIC_NOTE_ENTRIES ? entries : QTX_ATOMIC_NOTE_ENTRIES;
    return kNoteHeaderBytes + (size_t)room * sizeof(qtx_atomic_note_entry);
}

void note_header(qtx_atomic_note *n, u16 count) {
    n->type = QTX_ATOMIC_NOTE_TYPE;
    n->addr_48 = 0xFF;
    n->addr_32 = 0xFFFF;
    n->addr_low = QTX_ATOMIC_NOTE_ADDR_LOW;
    n->zero_8 = 0;
    n->count = count;
    n->zero_12 = 0;
}

// The packet a log address lies in.
u32 packet_of(const qtx_log *log, u32 offset) {
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    return offset > h && p ? (offset - h) / p : 0;
}

u16 next_leb(qtx_log *log, u16 leb) {
    nexora_spin_lock(&log->leb_lock);
    const u16 n = log->lebs[leb].next;
    nexora_spin_unlock(&log->leb_lock);
    return n;
}

// LEBs from `first` along the ring up to `last`, or to the ring's end; never more than the log
// has, so that a damaged ring cannot make the walk go round.
u32 count_walk(qtx_log *log, u16 first, u16 last) {
    u32 n = 0;
    for (u16 l = first; qtx_leb_is_valid(log, l) && n < log->leb_count; l = next_leb(log, l)) {
        n++;
        if (l == last)
            break;
    }
    return n;
}

void note_done(pellark_request *head, qtx_req_list *, u64, u16) {
    qtx_log *log = qtx_chan_log(head->channel);
    if (!log || head->status)
        return;
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    if (qtx_leb_is_valid(log, head->leb) && head->offset >= h && p)
        qtx_vbm_set_bits(log, head->leb, (head->offset - h) / p, 1);
}

}  // namespace

QTX_API void qtx_atomic_note_free(qtx_log *log) {
    qtx_atomic_note *n = log->kept_atomic_note;
    if (!n)
        return;
    log->kept_atomic_note = nullptr;
    kqtx_free(n, note_bytes(n->count));
}

QTX_API int qtx_atomic_note_build(qtx_log *log, qtx_log_addr start, qtx_log_addr end) {
    qtx_atomic_note_free(log);
    const bool has_start = start.leb != QTX_LEB_NONE && qtx_leb_is_valid(log, start.leb);
    const u32 n = has_start ? count_walk(log, start.leb, end.leb) : 0;
    const size_t bytes = note_bytes(n);
    auto *note = static_cast<qtx_atomic_note *>(kqtx_malloc(bytes));
    if (!note)
        return -ENOMEM;
    memset(note, 0, bytes);
    note_header(note, (u16)n);
    u16 leb = start.leb;
    for (u32 i = 0; i < n; i++) {
        qtx_atomic_note_entry &e = note->entries[i];
        const u32 packets = qtx_log_leb_packets(log, leb);
        nexora_spin_lock(&log->leb_lock);
        e.sequence = log->lebs[leb].sequence;
        nexora_spin_unlock(&log->leb_lock);
        e.leb = leb;
        e.first_packet = i == 0 ? packet_of(log, start.offset) : 0;
        e.last_packet = leb == end.leb ? packet_of(log, end.offset) : (packets ? packets - 1 : 0);
        leb = next_leb(log, leb);
    }
    log->kept_atomic_note = note;
    return 0;
}

QTX_API int qtx_atomic_note_flush(qtx_log *log) {
    const qtx_atomic_note *kept = log->kept_atomic_note;
    if (!kept)
        return 0;
    // A note packet holds two entries; a longer note goes out as several.
    u32 done = 0;
    do {
        qtx_atomic_note rec;
        memset(&rec, 0, sizeof rec);
        const u32 left = kept->count - done;
        const u32 take = left < QTX_ATOMIC_NOTE_ENTRIES ? left : QTX_ATOMIC_NOTE_ENTRIES;
        note_header(&rec, (u16)take);
        memcpy(rec.entries, kept->entries + done, take * sizeof(qtx_atomic_note_entry));
        const int rc = qtx_ll_append_note(&log->note, &rec, sizeof rec, QTX_LL_DURABLE, nullptr, note_done);
        if (rc)
            return rc;
        done += take;
    } while (done < kept->count);
    qtx_atomic_note_free(log);
    return 0;
}

QTX_API bool qtx_atomic_entry_live(qtx_log *log, u16 leb, u64 sequence) {
    if (!qtx_leb_is_valid(log, leb))
        return false;
    const u32 state = qtx_leb_func_state(&log->lebs[leb]);
    if (state != QTX_LEB_FUNC_WRITING && state != QTX_LEB_FUNC_CLOSED)
        return false;
    nexora_spin_lock(&log->leb_lock);
    const bool same = log->lebs[leb].sequence == sequence;
    nexora_spin_unlock(&log->leb_lock);
    return same;
}

namespace {

u32 entries_of(qtx_log *log, const qtx_atomic_note *note) {
    // A note from the media has room for no more than a note packet holds.
    if (note == log->kept_atomic_note)
        return note->count;
    return note->count < QTX_ATOMIC_NOTE_ENTRIES ? note->count : QTX_ATOMIC_NOTE_ENTRIES;
}

}  // namespace

QTX_API bool qtx_atomic_lebs_live(qtx_log *log, const qtx_atomic_note *note) {
    const u32 n = entries_of(log, note);
    for (u32 i = 0; i < n; i++)
        if (qtx_atomic_entry_live(log, note->entries[i].leb, note->entries[i].sequence))
            return true;
    return false;
}

QTX_API int qtx_atomic_note_apply(qtx_log *log, const qtx_atomic_note *note) {
    const u32 n = entries_of(log, note);
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    for (u32 i = 0; i < n; i++) {
        const qtx_atomic_note_entry &e = note->entries[i];
        if (!qtx_atomic_entry_live(log, e.leb, e.sequence))
            continue;
        const u32 packets = qtx_log_leb_packets(log, e.leb);
        if (!packets || e.first_packet >= packets || e.last_packet < e.first_packet)
            continue;
        const u32 end = e.last_packet < packets ? e.last_packet + 1 : packets;
        qtx_leb_skip &w = log->lebs[e.leb].skip;
        w.start_packet = e.first_packet;
        w.end_packet = end;
        w.start_offset = e.first_packet * p + h;
        w.end_offset = end * p + h;
    }
    return 0;
}
