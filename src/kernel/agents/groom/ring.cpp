// The groomer's slot ring: its memory, its per-LEB reset, the host-side hook that marks slots
// whose packets were superseded, and the loop of one attempt at copying a LEB's valid packets:
// page reads into the ring, appends of what they brought, the forward map told of each append,
// until every valid packet was looked at and nothing is in flight any more.
#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "channel/geom.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "store/log/log.h"

namespace {

constexpr u64 kNone = ~0ull;
// How long the loop sleeps when it waits for a completion; the completions wake it before.
constexpr u64 kWaitUsec = 20000;
// Reads and writes in flight when a stop waits for them: each slice is logged once the budget of
// the shutdown wait is spent, and the wait goes on (their buffers are the ring's).
constexpr u64 kDrainBudgetUsec = 20000000;

const char kMsgHung[] =
    QTX_ERR "%s: Groomer timed out waiting for IO to complete on shutdown, assuming hung hardware\n";
const char kMsgAborting[] = QTX_INF "%s: groomer aborting\n";

u32 packet_bytes(const qtx_groomer *g) { return g->log->sizes.packet_size ? g->log->sizes.packet_size : 1; }

bool log_failed(qtx_log *log) {
    return __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST) == QTX_LOG_UNRECOVERABLE_ERROR;
}

void free_buf(void *p, size_t bytes) {
    if (p)
        kqtx_vfree(p, bytes);
}

void *zalloc(size_t bytes) {
    void *p = kqtx_vmalloc(bytes);
    if (p)
        kqtx_memset(p, 0, bytes);
    return p;
}

// The slots one ring needs: two LEBs' worth of packets at most (a LEB is copied one at a time),
// never fewer than three page reads, and never past the buffer the tunable allows.
u32 ring_slots(const qtx_groomer *g) {
    const u32 p = packet_bytes(g);
    u64 n = (u64)g->groom_buffer_kib * 1024 / p;
    const u64 leb = g->log->data_packets ? 2ull * g->log->data_packets + 2ull * g->max_read_packets : n;
    if (n > leb)
        n = leb;
    if (n < 3ull * g->max_read_packets + 1)
        n = 3ull * g->max_read_packets + 1;
    return (u32)n;
}

// Vectors of a pool request's list, as the channel's request pool sizes them.
u32 write_vectors(const qtx_log *log) {
    const nexora_channel *chan = log->channel;
    if (chan && chan->req_pool && chan->req_pool->page_vecs)
        return chan->req_pool->page_vecs;
    return QTX_REQ_MIN_PAGE_VECS;
}

void abort_groom(qtx_groomer *g) {
    nexora_spin_lock(&g->lock);
    const bool first = !g->aborting;
    g->aborting = 1;
    const bool quiet = g->preempted;
    nexora_spin_unlock(&g->lock);
    if (first && !quiet)
        kqtx_print(kMsgAborting, qtx_log_dev_name(g->log));
}

}  // namespace

QTX_API int qtx_groomer_ring_alloc(qtx_groomer *g) {
    qtx_log *log = g->log;
    const u32 p = packet_bytes(g);
    g->slot_alloc = ring_slots(g);
    u64 w = g->slot_alloc - g->max_read_packets - 1;
    const u64 append = log->channel ? log->channel->geom.max_append_media / p : w;
    if (w > append)
        w = append;
    // A write goes out in one request, whose list holds a vector per 4 KiB page the buffer
    // touches: a batch the list cannot carry fails to map and ends the groom. The heap need not
    // start the buffer on a page boundary, and one that starts inside a page touches one page
    // more than its bytes fill.
    const u32 vectors = write_vectors(log);
    const u64 carried = vectors > 1 ? (u64)(vectors - 1) * QTX_PAGE_SIZE / p : 1;
    if (w > carried)
        w = carried;
    if (w > QTX_GROOMER_RUN_MAX)
        w = QTX_GROOMER_RUN_MAX;
    if (!w)
        w = 1;
    g->max_write_slots = (u32)w;
    g->slots = static_cast<qtx_groomer_slot *>(zalloc((size_t)g->slot_alloc * sizeof(qtx_groomer_slot)));
    g->data = static_cast<u8 *>(zalloc((size_t)g->slot_alloc * p));
    bool ok = g->slots && g->data;
    const u32 page = log->channel && log->channel->geom.page_size ? log->channel->geom.page_size : p;
    for (u32 i = 0; ok && i < QTX_GROOMER_READS; i++) {
        qtx_groomer_read &r = g->reads[i];
        r.g = g;
        r.buffer_bytes = page + 2 * p;
        r.buffer = static_cast<u8 *>(zalloc(r.buffer_bytes));
        r.part = static_cast<qtx_groomer_read_part *>(zalloc((size_t)g->max_read_packets * sizeof(qtx_groomer_read_part)));
        ok = r.buffer && r.part;
    }
    for (u32 i = 0; ok && i < QTX_GROOMER_WRITES; i++) {
        qtx_groomer_write &wr = g->writes[i];
        wr.g = g;
        wr.buffer = static_cast<u8 *>(zalloc((size_t)g->max_write_slots * p));
        wr.run = static_cast<qtx_packet_run *>(zalloc((size_t)g->max_write_slots * sizeof(qtx_packet_run)));
        wr.run_slot = static_cast<u64 *>(zalloc((size_t)g->max_write_slots * sizeof(u64)));
        wr.run_kind = static_cast<u8 *>(zalloc(g->max_write_slots));
        wr.fence = static_cast<qtx_inflight_entry *>(zalloc((size_t)g->max_write_slots * sizeof(qtx_inflight_entry)));
        ok = wr.buffer && wr.run && wr.run_slot && wr.run_kind && wr.fence;
        for (u32 k = 0; ok && k < g->max_write_slots; k++) qtx_inflight_entry_set(&wr.fence[k], 0, 0);
    }
    if (!ok) {
        qtx_groomer_ring_free(g);
        return -ENOMEM;
    }
    g->slot_count = g->slot_alloc;
    g->incomplete = kNone;
    return 0;
}

QTX_API void qtx_groomer_ring_free(qtx_groomer *g) {
    const u32 p = packet_bytes(g);
    free_buf(g->slots, (size_t)g->slot_alloc * sizeof(qtx_groomer_slot));
    free_buf(g->data, (size_t)g->slot_alloc * p);
    g->slots = nullptr;
    g->data = nullptr;
    for (qtx_groomer_read &r : g->reads) {
        free_buf(r.buffer, r.buffer_bytes);
        free_buf(r.part, (size_t)g->max_read_packets * sizeof(qtx_groomer_read_part));
        r.buffer = nullptr;
        r.part = nullptr;
    }
    for (qtx_groomer_write &wr : g->writes) {
        free_buf(wr.buffer, (size_t)g->max_write_slots * p);
        free_buf(wr.run, (size_t)g->max_write_slots * sizeof(qtx_packet_run));
        free_buf(wr.run_slot, (size_t)g->max_write_slots * sizeof(u64));
        free_buf(wr.run_kind, g->max_write_slots);
        free_buf(wr.fence, (size_t)g->max_write_slots * sizeof(qtx_inflight_entry));
        wr.buffer = nullptr;
        wr.run = nullptr;
        wr.run_slot = nullptr;
        wr.run_kind = nullptr;
        wr.fence = nullptr;
    }
}

QTX_API void qtx_groomer_reset(qtx_groomer *g, u16 leb) {
    const u32 p = packet_bytes(g);
    u64 n = (u64)g->groom_buffer_kib * 1024 / p;
    if (n > g->slot_alloc)
        n = g->slot_alloc;
    if (n < 3ull * g->max_read_packets + 1)
        n = g->slot_alloc < 3ull * g->max_read_packets + 1 ? g->slot_alloc : 3ull * g->max_read_packets + 1;
    g->slot_count = (u32)n;
    g->first_free = g->released = g->next_write = 0;
    g->incomplete = kNone;
    g->enum_pos = 0;
    g->next_page = 0;
    g->page_count = leb == QTX_LEB_NONE || !g->log->channel ? 0 : qtx_chan_leb_page_count(g->log->channel, leb);
    g->read_done = 0;
    g->read_launch_error = 0;
    g->read_head = g->read_count = 0;
    g->write_head = g->write_count = 0;
}

QTX_API u32 qtx_groomer_free_slots(const qtx_groomer *g) {
    const u64 used = g->first_free - g->released;
    return used >= g->slot_count ? 0 : (u32)(g->slot_count - used);
}

QTX_API void qtx_groomer_skip_superseded(qtx_log *log, u16 leb, u32 first, u32 count) {
    if (!count || __atomic_load_n(&log->groom_leb, __ATOMIC_SEQ_CST) != leb)
        return;
    qtx_gc *gc = qtx_gc_of(log);
    if (!gc)
        return;
    nexora_spin_lock(&gc->gc_lock);
    qtx_groomer *g = gc->groomers[0];
    if (g && g->slots) {
        nexora_spin_lock(&g->lock);
        if (g->leb == leb) {
            // Slots hold packets in increasing order: the walk ends at the first one past the range.
            for (u64 s = g->next_write; s < g->first_free; s++) {
                qtx_groomer_slot &sl = g->slots[s % g->slot_count];
                if (sl.packet >= first + count)
                    break;
                if (sl.packet >= first)
                    __atomic_store_n(&sl.skip, 1u, __ATOMIC_SEQ_CST);
            }
        }
        nexora_spin_unlock(&g->lock);
    }
    nexora_spin_unlock(&gc->gc_lock);
}

QTX_API int qtx_groomer_copy(qtx_groomer *g) {
    qtx_log *log = g->log;
    qtx_gc *gc = g->gc;
    int error = 0;
    u64 waited = 0;
    for (;;) {
        if (!g->urgent && qtx_gc_urgent_groom_pending(gc)) {
            nexora_spin_lock(&g->lock);
            g->preempted = 1;
            nexora_spin_unlock(&g->lock);
            abort_groom(g);
        }
        nexora_spin_lock(&g->lock);
        const bool stopping = qtx_groomer_should_stop(g) || g->aborting || log_failed(log);
        nexora_spin_unlock(&g->lock);
        const bool go = !stopping && !error;
        int rc = go ? qtx_groomer_fill(g) : 0;
        if (rc && !error)
            error = rc;
        rc = qtx_groomer_parse(g);
        if (rc && !error)
            error = rc;
        const bool reads_over = g->read_done && !g->read_count;
        rc = go && !error ? qtx_groomer_build_writes(g, reads_over) : 0;
        if (rc && !error)
            error = rc;
        rc = qtx_groomer_finish_writes(g);
        if (rc && !error)
            error = rc;
        const bool quiet = !g->read_count && !g->write_count;
        if (quiet && (stopping || error || (reads_over && g->next_write == g->first_free)))
            break;
        // Nothing more to do until a read or a write completes.
        nexora_spin_lock(&g->lock);
        const bool read_ready = g->read_count && g->reads[g->read_head].done;
        const bool write_ready = g->write_count && g->writes[g->write_head].done;
        if (!read_ready && !write_ready && (g->read_count || g->write_count)) {
            nexora_condvar_timedwait_noload(&g->cv, &g->lock, kWaitUsec);
            waited += kWaitUsec;
        }
        nexora_spin_unlock(&g->lock);
        if (stopping && waited >= kDrainBudgetUsec) {
            kqtx_print(kMsgHung, qtx_log_dev_name(log));
            waited = 0;
        }
    }
    nexora_spin_lock(&g->lock);
    if (error && !g->error)
        g->error = error;
    g->phase = 4;
    nexora_spin_unlock(&g->lock);
    return error;
}
