// The log's directory of a data device: its LEB counts, the space summary, the packet sizes, one
// line per LEB (by number and in log order), the persistent-trim figures of a log that keeps
// them, the metadata cache's unused blocks, and the groomer's and scanner's directories.
//
// Readers only look: no figure the store keeps is changed by a reading. The store keeps no
// high-water mark of its own apart from what was written, so a LEB's mark is its written count.
#include "control/ddinfo/ddinfo.h"

#include "agents/groom/gc.h"
#include "agents/scanner/scanner.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "devkit/info.h"
#include "devkit/mem.h"
#include "devkit/sync.h"
#include "devkit/util.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

namespace {

constexpr u32 kMode = 0444;
const char kVersion[] = "0.1";

qtx_log *log_of(void *data) { return static_cast<qtx_log *>(data); }

u32 load32(const volatile u32 *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
u16 load16(const u16 *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
u64 load64(const u64 *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

u32 channel_lebs(const qtx_log *log) { return log->channel ? log->channel->geom.num_erase_blocks & 0xFFFFu : 0; }

u64 sub0(u64 a, u64 b) { return a > b ? a - b : 0; }

int used_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%d\n", (int)load32(&log_of(data)->ring_count));
    return 0;
}

int free_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%d\n", (int)load32(&log_of(data)->erased_count));
    return 0;
}

int total_text(void *data, u32, kqtx_info_data *out) {
    const qtx_log *log = log_of(data);
    kqtx_info_printf(out, "%d\n", (int)(load32(&log->ring_count) + load32(&log->erased_count)));
    return 0;
}

// The window of the log's LEBs on its channel.
struct window {
    u32 first, count;
};

window window_of(const qtx_log *log) {
    const u32 n = channel_lebs(log);
    u32 first = log->first_leb, count = log->leb_count;
    if (first > n) first = n;
    if (count > n - first) count = n - first;
    return {first, count};
}

int stats_text(void *data, u32, kqtx_info_data *out) {
    qtx_log *log = log_of(data);
    nexora_channel *chan = log->channel;
    const u64 P = log->sizes.packet_size;
    const u64 N = channel_lebs(log);
    const u64 c1 = load64(&log->ring_packets), c2 = load64(&log->erased_packets);
    const u64 total = c1 + c2;
    const u64 raw = P ? chan->geom.block_max_bytes * N / P : 0;
    const u16 tail = load16(&log->tail);
    u64 room = 0;
    if (tail != QTX_LEB_NONE && tail < N) room = sub0(qtx_log_leb_capacity(log, tail), qtx_log_leb_written(log, tail));
    u64 overhead = P ? (u64)log->sizes.header_bytes * N / P : 0;
    u64 high = 0, written = 0;
    const window w = window_of(log);
    for (u32 i = w.first; i < w.first + w.count; i++) {
        overhead += sub0(qtx_log_leb_packets(log, (u16)i), qtx_log_leb_capacity(log, (u16)i));
        const u64 wr = qtx_log_leb_written(log, (u16)i);
        written += wr;
        high += wr;
    }
    kqtx_info_printf(out, "%s %lu %lu %lu %lu %lu %lu %lu %lu\n", kVersion, (unsigned long)total,
                     (unsigned long)sub0(raw, total), (unsigned long)c1, (unsigned long)(c2 + room),
                     (unsigned long)overhead, (unsigned long)(high - written), (unsigned long)written,
                     (unsigned long)sub0(c1, high + overhead));
    kqtx_info_printf(out, "groomEB %u state %u flags 0x%x.\n", (unsigned)load16(&log->groom_leb),
                     (unsigned)__atomic_load_n(&log->state.state, __ATOMIC_RELAXED), (unsigned)load32(&log->flags));
    return 0;
}

int static_text(void *data, u32, kqtx_info_data *out) {
    const qtx_log *log = log_of(data);
    const u32 P = log->sizes.packet_size, S = log->sizes.sector_size;
    kqtx_info_printf(out, "%u %u %u\n", P, S, P - S);
    return 0;
}

int empty_text(void *, u32, kqtx_info_data *) { return 0; }

int prealloc_text(void *data, u32, kqtx_info_data *out) {
    kqtx_info_printf(out, "%lu\n", (unsigned long)qtx_mblk_cache_stats(log_of(data)));
    return 0;
}

// One LEB's line.
void leb_line(qtx_log *log, u16 leb, kqtx_info_data *out) {
    const qtx_leb *r = log->lebs && leb < channel_lebs(log) ? &log->lebs[leb] : nullptr;
    const u32 state = r ? qtx_leb_func_state(r) : 0;
    if (!r || state == QTX_LEB_FUNC_UNKNOWN) {
        kqtx_info_printf(out,
                         "%5d ----- ----- -------- -------- -------- -------- ---------- ---------- ----- ----------\n",
                         (int)leb);
        return;
    }
    const u64 raw = qtx_log_leb_packets(log, leb);
    const u64 usable = qtx_log_leb_capacity(log, leb);
    const u64 written = qtx_log_leb_written(log, leb);
    const u64 high = written;
    const u64 room = sub0(raw, high);
    const u64 overhead = sub0(raw, usable);
    const qtx_eb_info *e = qtx_chan_eb_info(log->channel, leb);
    const u32 short_eb = e ? load32(&e->flags) & QTX_EBI_SHORT : 0;
    kqtx_info_printf(out, "%s %5u %8lu %5u %5u %10u %10u %10u %10u %10u %10u %10u %10u %10u %10u %2u\n", kVersion,
                     (unsigned)leb, (unsigned long)r->sequence, (unsigned)r->prev, (unsigned)r->next, (unsigned)raw,
                     (unsigned)sub0(log->data_packets, raw), (unsigned)room, (unsigned)high, (unsigned)overhead,
                     (unsigned)written, (unsigned)(high - written), (unsigned)(overhead < room ? sub0(usable, high) : 0),
                     (unsigned)state, (unsigned)load32(&r->valid), (unsigned)short_eb);
}

// Sequence items carry the LEB number plus one: an item is never null.
void *item_of(u32 leb) { return reinterpret_cast<void *>(static_cast<uintptr_t>(leb) + 1); }
u16 leb_of(void *item) { return static_cast<u16>(reinterpret_cast<uintptr_t>(item) - 1); }

void *by_number_start(void *data, u64 *pos, kqtx_info_data *) {
    const window w = window_of(log_of(data));
    return *pos < w.count ? item_of(w.first + (u32)*pos) : nullptr;
}
void *by_number_next(void *data, void *, u64 *pos) {
    ++*pos;
    return by_number_start(data, pos, nullptr);
}

// In log order from the ring's head; a link that loops ends the walk after the log's LEBs.
void *by_seq_start(void *data, u64 *pos, kqtx_info_data *) {
    qtx_log *log = log_of(data);
    const u16 head = load16(&log->head);
    return head != QTX_LEB_NONE && head < channel_lebs(log) && log->lebs ? (*pos = 0, item_of(head)) : nullptr;
}
void *by_seq_next(void *data, void *item, u64 *pos) {
    qtx_log *log = log_of(data);
    const u16 next = load16(&log->lebs[leb_of(item)].next);
    if (next == QTX_LEB_NONE || next >= channel_lebs(log) || ++*pos >= window_of(log).count) return nullptr;
    return item_of(next);
}

void seq_stop(void *, void *, kqtx_info_data *) {}
int seq_show(void *data, void *item, kqtx_info_data *out) {
    leb_line(log_of(data), leb_of(item), out);
    return 0;
}

const kqtx_info_seq_ops kByNumber = {by_number_start, by_number_next, seq_stop, seq_show};
const kqtx_info_seq_ops kBySeq = {by_seq_start, by_seq_next, seq_stop, seq_show};

// ---- persistent-trim data ----
//
// The validity-bitmap note writer keeps the ring's LEBs on a list ascending by the position of
// each one's newest note: that position is the LEB's time. Its mid mark is the cursor in the
// middle of the ring (ring index and LEB) with the target position as its time; the notes of the
// LEBs before the first one at or after the target are the ones due to be written again.
// A reading shows a snapshot of all of it taken at once under the leb lock.

struct ptrim_entry {
    u16 leb;
    u16 pad[3];
    u64 sequence;
    u64 time;
};
static_assert(sizeof(ptrim_entry) == 24, "one LEB of the snapshot");

struct ptrim_snapshot {
    u32 count;     // entries taken
    u32 shown;     // the entry being shown
    u32 mid_pos;   // the mid mark's ring index
    u16 mid_leb;
    u16 pad;
    u64 mid_time;
    u32 marked;    // the first entry at or after the mid-mark time; count when none is
    u32 bytes;     // of this allocation
    ptrim_entry e[1];
};
static_assert(sizeof(ptrim_snapshot) == 56, "the header and the first entry");

u32 snapshot_bytes(u32 entries) { return (entries ? entries - 1 : 0) * (u32)sizeof(ptrim_entry) + (u32)sizeof(ptrim_snapshot); }

qtx_leb *note_leb(host_list *link) {
    return reinterpret_cast<qtx_leb *>(reinterpret_cast<u8 *>(link) - __builtin_offsetof(qtx_leb, vbm_note.link));
}

// The snapshot, or none when the list is empty or no memory is to be had. The room is sized from
// the used-LEB count read before the lock; should the ring have grown past it by the time the
// lock is taken, the room is made again for the larger count.
ptrim_snapshot *take_ptrim_snapshot(qtx_log *log) {
    const u32 lebs = channel_lebs(log);
    for (int attempt = 0; attempt < 8; attempt++) {
        const u32 want = load32(&log->ring_count);
        if (!want || !log->lebs) return nullptr;
        const u32 bytes = snapshot_bytes(want);
        auto *s = static_cast<ptrim_snapshot *>(kqtx_malloc(bytes));
        if (!s) return nullptr;
        kqtx_memset(s, 0, bytes);
        s->bytes = bytes;
        nexora_spin_lock(&log->leb_lock);
        if (log->ring_count > want) {
            nexora_spin_unlock(&log->leb_lock);
            kqtx_free(s, bytes);
            continue;
        }
        const qtx_log_vbm_writer &w = log->vbm_writer;
        const u32 limit = log->ring_count;
        u32 n = 0;
        for (host_list *at = w.notes.next; at && at != &w.notes && n < limit; at = at->next) {
            const qtx_leb *l = note_leb(at);
            const u32 leb = (u32)(l - log->lebs);
            if (leb >= lebs) break;
            s->e[n++] = {(u16)leb, {0, 0, 0}, l->sequence, l->vbm_note.persisted_pos};
        }
        s->count = n;
        s->mid_pos = w.cursor_index;
        s->mid_leb = w.cursor_leb;
        s->mid_time = w.target;
        nexora_spin_unlock(&log->leb_lock);
        s->marked = n;
        for (u32 i = 0; i < n; i++)
            if (s->e[i].time >= s->mid_time) {
                s->marked = i;
                break;
            }
        if (!n) {
            kqtx_free(s, bytes);
            return nullptr;
        }
        return s;
    }
    return nullptr;
}

void *ptrim_start(void *data, u64 *pos, kqtx_info_data *) {
    ptrim_snapshot *s = take_ptrim_snapshot(log_of(data));
    if (s) *pos = 0;
    return s;
}
// Past the last entry the snapshot goes at once: stop is then handed none.
void *ptrim_next(void *, void *item, u64 *pos) {
    auto *s = static_cast<ptrim_snapshot *>(item);
    ++*pos;
    if (++s->shown < s->count) return s;
    kqtx_free(s, s->bytes);
    return nullptr;
}
void ptrim_stop(void *, void *item, kqtx_info_data *) {
    if (auto *s = static_cast<ptrim_snapshot *>(item)) kqtx_free(s, s->bytes);
}
int ptrim_show(void *, void *item, kqtx_info_data *out) {
    const auto *s = static_cast<const ptrim_snapshot *>(item);
    const u32 i = s->shown;
    const ptrim_entry &e = s->e[i];
    kqtx_info_printf(out, "%4d %4u 0x%-12lx 0x%-12lx%s\n", (int)i, (unsigned)e.leb, (unsigned long)e.sequence,
                     (unsigned long)e.time, i == s->marked ? "<===" : "");
    if (i + 1 == s->count) {
        kqtx_info_printf(out, "Log size: %u, min 0x%-12lxmax 0x%-12lx\n", (unsigned)s->count,
                         (unsigned long)s->e[0].time, (unsigned long)e.time);
        kqtx_info_printf(out, "Mid mark pos: %u, within LEB %u time 0x%-12lx\n", (unsigned)s->mid_pos,
                         (unsigned)s->mid_leb, (unsigned long)s->mid_time);
    }
    return 0;
}

const kqtx_info_seq_ops kPtrim = {ptrim_start, ptrim_next, ptrim_stop, ptrim_show};

}  // namespace

QTX_API u64 qtx_log_leb_written(qtx_log *log, u16 leb) {
    if (!log->lebs || leb >= channel_lebs(log)) return 0;
    const u32 state = qtx_leb_func_state(&log->lebs[leb]);
    const u64 capacity = qtx_log_leb_capacity(log, leb);
    if (state == QTX_LEB_FUNC_CLOSED) return capacity;
    if (state != QTX_LEB_FUNC_WRITING) return 0;
    const qtx_flush_state *f = log->channel->flush;
    if (!f) return 0;
    const qtx_log_addr at = f->write_pos;
    const u32 P = log->sizes.packet_size, H = log->sizes.header_bytes;
    if (at.leb != leb || !P || at.offset <= H) return 0;
    const u64 n = (at.offset - H) / P;
    return n < capacity ? n : capacity;
}

QTX_API int qtx_log_info_create(qtx_log *log, kqtx_info_node *parent, kqtx_info_node **out) {
    int rc = kqtx_info_create_dir(parent, log->name, out);
    if (rc) return rc;
    kqtx_info_node *d = *out;
    const struct {
        const char *name;
        kqtx_info_text_fn fn;
    } kTexts[] = {
        {"used_lebs", used_text},   {"free_lebs", free_text},          {"total_lebs", total_text},
        {"stats", stats_text},      {"stats_static", static_text},     {"leb_stats_hdr", empty_text},
        {"prealloc_unused", prealloc_text},
    };
    for (const auto &t : kTexts) kqtx_info_create_text(d, t.name, kMode, t.fn, log);
    kqtx_info_create_seqf(d, "leb_stats", kMode, &kByNumber, log);
    kqtx_info_create_seqf(d, "leb_stats_by_seq", kMode, &kBySeq, log);
    if (log->format.persistent_trim) kqtx_info_create_seqf(d, "ptrim_stats", kMode, &kPtrim, log);
    qtx_gc_info_create(log, d);
    qtx_scanner_info_create(log, d);
    return 0;
}

QTX_API void qtx_log_info_remove(qtx_log *log, kqtx_info_node **dir) {
    // The agents keep their directories' pointers: they go first, so that none is left dangling.
    qtx_gc_info_remove(log);
    qtx_scanner_info_remove(log);
    if (*dir) kqtx_info_remove_node(dir);
}
