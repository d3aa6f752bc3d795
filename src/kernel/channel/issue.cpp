// The I/O scheduler and the issue pass: the scheduler table and its slots, resource
// reservation, read coalescing, the groomer and new-scheduler hold-offs, read-before-write
// parking, packetizing into the in-flight rings, the doorbell, and the bad-channel sweep.
#include "channel/issue.h"

#include <string.h>

#include "channel/flush.h"
#include "channel/packetize.h"
#include "channel/worker.h"
#include "devkit//ktime.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {

const char kMsgFailedFromBad[] = QTX_INF "%s: failed %d requests from bad state\n";

// The worker sleeps this long on a bad channel.
constexpr u64 kBadWorkerTimeoutUsec = 1000000;
// Issues in a row of one kind that flip the ordered preference.
constexpr u32 kPreferenceRun = 50;
// Host-read scans held back in a row by the new scheduler, unless the queue keeps growing.
constexpr u32 kNewHoldoffPasses = 5;
// Groomer work held back in a row for a small credit.
constexpr u32 kGroomerHoldoffPasses = 4;
// A credit from here up weighs the bytes in flight; below it any request in flight holds back.
constexpr u32 kCreditWeighsBytes = 1201;
// A groomer with priority and at least this credit keeps a lone ordered head back while more
// than kPriorityInflight requests are in flight.
constexpr i32 kCreditHoldsOrdered = 2001;
constexpr u32 kPriorityInflight = 3;
// Reads carrying any of these are issued alone: header, internal, groomer, substitute-pad,
// check, no-retry, own-equalisation and retried reads.
constexpr u64 kNoMergeFlags = 0xc00079200ull;
// Bytes of the header stored with each packet.
constexpr u32 kPacketHeaderBytes = 8;

constexpr u32 kSwNeedsIssueBit = 18;
static_assert((1u << kSwNeedsIssueBit) == QTX_SW_NEEDS_ISSUE, "needs-issue bit");

// A full memory fence: the instruction itself (the thread-sanitizer build refuses
// __atomic_thread_fence).
inline void full_fence() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_mfence();
#else
    __sync_synchronize();
#endif
}

void sw_set(nexora_channel *chan, u32 bits) { __atomic_or_fetch(&chan->sw_flags, bits, __ATOMIC_SEQ_CST); }
void sw_clear(nexora_channel *chan, u32 bits) { __atomic_and_fetch(&chan->sw_flags, ~bits, __ATOMIC_SEQ_CST); }
bool sw_test(nexora_channel *chan, u32 bits) { return __atomic_load_n(&chan->sw_flags, __ATOMIC_ACQUIRE) & bits; }
bool sw_test_and_clear(nexora_channel *chan, u32 bits) {
    return __atomic_fetch_and(&chan->sw_flags, ~bits, __ATOMIC_SEQ_CST) & bits;
}

// A kick leaves the needs-issue bit for the worker's next poll and wakes the worker.
void kick_worker(nexora_channel *chan) {
    kqtx_set_bit(kSwNeedsIssueBit, &chan->sw_flags);
    qtx_worker_kick(chan);
}

u32 bank_count(nexora_channel *chan) {
    u32 b = chan->geom.banks;
    return b < 1 ? 1 : b > QTX_MAX_BANKS ? QTX_MAX_BANKS : b;
}

u32 queued_now(qtx_issue_queues *iq) { return __atomic_load_n(&iq->queued, __ATOMIC_ACQUIRE); }

void set_reissue_wanted(qtx_issue_queues *iq) { __atomic_store_n(&iq->reissue_wanted, 1, __ATOMIC_SEQ_CST); }
bool reissue_wanted(qtx_issue_queues *iq) { return __atomic_load_n(&iq->reissue_wanted, __ATOMIC_ACQUIRE); }

// A part leaves the queued figures (and the QoS figure it was counted in at submission).
void uncount_queued(nexora_channel *chan, pellark_request *r) {
    qtx_issue_queues *iq = chan->issue;
    __atomic_sub_fetch(&iq->queued, 1, __ATOMIC_SEQ_CST);
    if (chan->qos_enable && (r->flags & QTX_REQF_QOS))
        __atomic_sub_fetch(&iq->qos_queued, 1, __ATOMIC_SEQ_CST);
}

pellark_request *head_of(pellark_request *r) { return r->head ? r->head : r; }

u32 reads_in(const qtx_inflight_rings *in) {
    return (__atomic_load_n(&in->read_producer, __ATOMIC_ACQUIRE) - __atomic_load_n(&in->read_consumer, __ATOMIC_ACQUIRE)) &
           QTX_INFLIGHT_MASK;
}
u32 ordered_in(const qtx_inflight_rings *in) {
    u32 p = __atomic_load_n(&in->ordered_producer, __ATOMIC_ACQUIRE);
    u32 c = __atomic_load_n(&in->ordered_consumer, __ATOMIC_ACQUIRE);
    return (p + in->ordered_slots - c) % in->ordered_slots;
}

// Gives a reservation back to the returned counts without waking anyone: the caller retries
// itself.
void give_back(nexora_channel *chan, const u32 *counts) {
    qtx_issue_queues *iq = chan->issue;
    nexora_spin_lock_irqsave(&iq->res_lock);
    for (u32 t = 0; t < QTX_RES_TYPES; t++) iq->res_returned[t] += counts[t];
    nexora_spin_unlock_irqrestore(&iq->res_lock);
}

u32 inflight_total(nexora_channel *chan) { return reads_in(chan->inflight) + ordered_in(chan->inflight); }

// ---- the preference counters of the slots ----

void count_ordered_issue(nexora_channel *chan, u32 state) {
    qtx_inflight_rings *in = chan->inflight;
    if (++in->ordered_run > kPreferenceRun)
        sw_clear(chan, QTX_SW_ORDERED_PREFERRED);
    in->read_run = 0;
    if (!(state & (QTX_SCHED_GROOMER_READ | QTX_SCHED_READ | QTX_SCHED_PREFER_ORDERED)))
        sw_set(chan, QTX_SW_ORDERED_PREFERRED);
}

void count_read_issue(nexora_channel *chan, u32 state) {
    qtx_inflight_rings *in = chan->inflight;
    if (++in->read_run > kPreferenceRun)
        sw_set(chan, QTX_SW_ORDERED_PREFERRED);
    in->ordered_run = 0;
    const u32 ordered_heads = QTX_SCHED_GROOMER_ORDERED | QTX_SCHED_ORDERED;
    if ((state & (ordered_heads | QTX_SCHED_PREFER_ORDERED)) == QTX_SCHED_PREFER_ORDERED)
        sw_clear(chan, QTX_SW_ORDERED_PREFERRED);
}

// ---- read coalescing ----

bool mergeable(const pellark_request *r) {
    return r->type == QTX_REQ_READ && r->data_format == QTX_FMT_PACKETS && r->packet_count &&
           !(r->flags & (kNoMergeFlags | QTX_REQF_FAILED));
}

// The address right after the read's packets; false when it is not inside the LEB.
bool read_end(nexora_channel *chan, const pellark_request *r, qtx_log_addr *end) {
    u64 span = r->packet_count * (u64)r->geom.raw_packet_size;
    if (span > 0xFFFFFFFFull)
        return false;
    *end = qtx_log_addr{r->offset, r->leb, r->tag};
    return qtx_chan_addr_add_check(chan, end, (u32)span) == 0;
}

enum merge_result { kMergeDone, kMergeAbandoned };

// Merges the reads that continue the head's packets, from the host read queue of the bank each
// next address lies on, into the head's coalescing chain.
merge_result coalesce(nexora_channel *chan, pellark_request *head) {
    qtx_issue_queues *iq = chan->issue;
    qtx_inflight_rings *in = chan->inflight;
    qtx_log_addr end;
    if (!read_end(chan, head, &end))
        return kMergeDone;
    pellark_request *prev = head;
    u32 merged = 0;
    u64 scanned = 0;
    // The chain's packets travel in one depacketizer word, whose block count has 15 bits.
    u64 packets = head->packet_count;
    while (merged < QTX_COALESCE_MAX) {
        qtx_leb_page_addr pa;
        if (qtx_chan_addr_decode(chan, qtx_log_addr_pack(end), &pa))
            break;
        qtx_req_queue *q = &iq->host_read[pa.page % bank_count(chan)];
        pellark_request *m = nullptr;
        u32 steps = 0;
        for (pellark_request *x = qtx_req_queue_first(q); x && steps < QTX_COALESCE_MAX; x = qtx_req_queue_next(q, x)) {
            steps++;
            if (x != head && x->leb == head->leb && x->tag == head->tag && x->offset == end.offset && mergeable(x) &&
                x->packet_addr == prev->packet_addr + prev->packet_count) {
                m = x;
                break;
            }
        }
        scanned += steps;
        if (!m || packets + m->packet_count > QTX_XFER_MAX_BLOCKS)
            break;
        qtx_log_addr next_end;
        if (!read_end(chan, m, &next_end))
            break;
        if (qtx_sched_reserve(chan, m)) {
            // Rather than read alone, the head waits for the pair to fit; but only while work in
            // flight will give resources back, or it would wait for ever.
            const u32 dma = QTX_RES_DMA_READ;
            if (!merged && head->reserved_res[dma] + m->reserved_res[dma] <= iq->res_max[dma] &&
                inflight_total(chan)) {
                give_back(chan, head->reserved_res);
                head->res_state = 0;
                in->failed_read_issues++;
                in->merge_scan += scanned;
                return kMergeAbandoned;
            }
            break;
        }
        qtx_req_queue_remove(m);
        // The head's controller read covers the member's pages and packets.
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
            const u32 kinds[] = {QTX_RES_BANK_CMD, QTX_RES_BANK_PARAM, QTX_RES_BANK_EQ};
            for (u32 kind : kinds) {
                head->reserved_res[kind + b] += m->reserved_res[kind + b];
                m->reserved_res[kind + b] = 0;
            }
        }
        head->reserved_res[QTX_RES_DEPACKETIZER] += m->reserved_res[QTX_RES_DEPACKETIZER];
        m->reserved_res[QTX_RES_DEPACKETIZER] = 0;
        m->merge_head = head;
        m->merge_next = nullptr;
        prev->merge_next = m;
        in->merges++;
        prev = m;
        packets += m->packet_count;
        end = next_end;
        merged++;
    }
    in->merge_scan += scanned;
    return kMergeDone;
}

// R and GR: the host (or groomer) read candidate, or the zero queue's head.
pellark_request *sched_read(nexora_channel *chan, u32 state, qtx_sched_candidates *c, bool groomer) {
    qtx_inflight_rings *in = chan->inflight;
    count_read_issue(chan, state);
    if (!groomer && (state & QTX_SCHED_ZERO) && c->zero) {
        pellark_request *z = c->zero;
        if (qtx_sched_reserve(chan, z)) {
            in->failed_read_issues++;
            return nullptr;
        }
        qtx_req_queue_remove(z);
        return z;
    }
    pellark_request *r = groomer ? c->groomer_read : c->read;
    if (!r)
        return nullptr;
    if (qtx_sched_reserve(chan, r)) {
        in->failed_read_issues++;
        return nullptr;
    }
    if (mergeable(r) && r->queue_kind >= QTX_QUEUE_BANK && coalesce(chan, r) == kMergeAbandoned)
        return nullptr;
    in->new_holdoff = 0;
    in->last_bank = r->bank;
    qtx_req_queue_remove(r);
    return r;
}

// ---- probing the queues (under "qtx_orq") ----

// Moves failed heads of an ordered queue to the fail queue; the first head that did not fail.
pellark_request *probe_ordered(nexora_channel *chan, qtx_req_queue *q) {
    qtx_issue_queues *iq = chan->issue;
    while (pellark_request *r = qtx_req_queue_first(q)) {
        if (!(r->flags & QTX_REQF_FAILED))
            return r;
        qtx_req_queue_remove(r);
        uncount_queued(chan, r);
        r->flags |= QTX_REQF_ISSUED;
        qtx_req_queue_add_tail(&iq->fail, r);
        sw_set(chan, QTX_SW_NEEDS_COMPLETION);
    }
    return nullptr;
}

// The first request of the read queues of the other banks, round robin from b0 + 1.
pellark_request *scan_banks(nexora_channel *chan, qtx_req_queue *qs, u32 b0) {
    u32 banks = bank_count(chan);
    for (u32 i = 1; i < banks; i++)
        if (pellark_request *r = qtx_req_queue_first(&qs[(b0 + i) % banks]))
            return r;
    return nullptr;
}

bool groomer_has_work(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (iq->groomer_ordered.count)
        return true;
    for (u32 b = 0; b < QTX_MAX_BANKS; b++)
        if (iq->groomer_read[b].count)
            return true;
    return false;
}

bool host_has_work(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (iq->ordered.count || iq->zero.count)
        return true;
    for (u32 b = 0; b < QTX_MAX_BANKS; b++)
        if (iq->host_read[b].count)
            return true;
    return false;
}

// The new scheduler leaves the other banks' reads queued while few parts wait and every bank is
// busy anyway, so that they gather into longer merged reads.
bool new_sched_holdoff(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    qtx_inflight_rings *in = chan->inflight;
    u32 banks = bank_count(chan);
    u32 queued = queued_now(iq);
    u32 busy = 0;
    for (u32 b = 0; b < banks; b++) busy += __atomic_load_n(&in->bank_inflight[b], __ATOMIC_ACQUIRE);
    if (queued < 2 * banks && busy >= banks && (in->new_holdoff < kNewHoldoffPasses || queued > in->new_holdoff_depth)) {
        in->new_holdoff++;
        in->new_holdoff_depth = queued;
        in->new_holdoffs++;
        set_reissue_wanted(iq);
        return true;
    }
    in->new_holdoff = 0;
    return false;
}

void probe_host(nexora_channel *chan, qtx_sched_candidates *c, u32 *state, u32 b0) {
    qtx_issue_queues *iq = chan->issue;
    if ((c->ordered = probe_ordered(chan, &iq->ordered)))
        *state |= QTX_SCHED_ORDERED;
    if ((c->zero = qtx_req_queue_first(&iq->zero)))
        *state |= QTX_SCHED_READ | QTX_SCHED_ZERO;
    if (*state & QTX_SCHED_READ)
        return;
    pellark_request *r = qtx_req_queue_first(&iq->host_read[b0]);
    // The hold-off is weighed before the scan, whether or not the scan would find a read: its run
    // of passes counts the busy passes, not only those that had a read to hold back.
    if (!r && !(use_new_io_sched && !(chan->qos_enable && groomer_has_work(chan)) && new_sched_holdoff(chan)))
        r = scan_banks(chan, iq->host_read, b0);
    if ((c->read = r))
        *state |= QTX_SCHED_READ;
}

void probe_groomer(nexora_channel *chan, qtx_sched_candidates *c, u32 *state, u32 b0) {
    qtx_issue_queues *iq = chan->issue;
    // A host barrier keeps the groomer's ordered work back; the groomer's own barrier chain has
    // to go on through this queue, or its tail would never close it.
    if (!(iq->ordered_barrier && !iq->ordered_barrier_groomer) &&
        (c->groomer_ordered = probe_ordered(chan, &iq->groomer_ordered)))
        *state |= QTX_SCHED_GROOMER_ORDERED;
    if (!c->credit)
        return;
    pellark_request *r = qtx_req_queue_first(&iq->groomer_read[b0]);
    if (!r && !(*state & (QTX_SCHED_READ | QTX_SCHED_GROOMER_READ)))
        r = scan_banks(chan, iq->groomer_read, b0);
    if ((c->groomer_read = r))
        *state |= QTX_SCHED_GROOMER_READ;
}

// Whether groomer work without host work should wait for the work in flight to drain.
bool groomer_holdoff(nexora_channel *chan, i32 credit) {
    qtx_inflight_rings *in = chan->inflight;
    nexora_spin_lock_irqsave(&in->req_comp_lock);
    u32 n = inflight_total(chan);
    u32 magnitude = credit < 0 ? (u32)0 - (u32)credit : (u32)credit;
    bool hold;
    if (magnitude >= kCreditWeighsBytes) {
        i32 reads = (i32)(__atomic_load_n(&in->read_bytes_issued, __ATOMIC_ACQUIRE) -
                          __atomic_load_n(&in->read_bytes_done, __ATOMIC_ACQUIRE));
        i32 ordered = (i32)(__atomic_load_n(&in->ordered_bytes_issued, __ATOMIC_ACQUIRE) -
                            __atomic_load_n(&in->ordered_bytes_done, __ATOMIC_ACQUIRE));
        u64 b = (u64)(reads > 0 ? reads : 0) + (u64)(ordered > 0 ? ordered : 0);
        hold = (b > 400000 && n > 1) || (b > 200000 && n > 2) || (b > 100000 && n > 3) || n > 10;
    } else {
        hold = n >= 1 && in->groomer_holdoff < kGroomerHoldoffPasses;
    }
    if (hold) {
        set_reissue_wanted(chan->issue);
        in->groomer_holdoff++;
        in->groomer_holdoffs++;
    } else {
        in->groomer_holdoff = 0;
    }
    nexora_spin_unlock_irqrestore(&in->req_comp_lock);
    return hold;
}

// ---- the rings ----

bool ring_room(qtx_inflight_rings *in) {
    // A merged read takes a slot for its head and one for each member.
    return QTX_INFLIGHT_SLOTS - 1 - reads_in(in) >= QTX_COALESCE_MAX + 1 && in->ordered_slots - 1 > ordered_in(in);
}

void ring_push_read(qtx_inflight_rings *in, pellark_request *r) {
    u32 p = in->read_producer;
    __atomic_store_n(&in->reads[p], r, __ATOMIC_RELAXED);
    full_fence();
    __atomic_store_n(&in->read_producer, (p + 1) & QTX_INFLIGHT_MASK, __ATOMIC_RELEASE);
}

void ring_push_ordered(qtx_inflight_rings *in, pellark_request *r) {
    u32 p = in->ordered_producer;
    __atomic_store_n(&in->ordered[p], r, __ATOMIC_RELAXED);
    full_fence();
    __atomic_store_n(&in->ordered_producer, (p + 1) % in->ordered_slots, __ATOMIC_RELEASE);
}

// Empties a ring into `to`: each slot is claimed by exchange, so completion running at the same
// time takes no request twice.
template <class Account>
void ring_drain(pellark_request **slots, volatile u32 *producer, volatile u32 *consumer, u32 size, qtx_req_queue *to,
                Account account) {
    for (;;) {
        u32 c = __atomic_load_n(consumer, __ATOMIC_ACQUIRE);
        if (c == __atomic_load_n(producer, __ATOMIC_ACQUIRE))
            return;
        if (pellark_request *r = __atomic_exchange_n(&slots[c], nullptr, __ATOMIC_ACQ_REL)) {
            account(r);
            qtx_req_queue_add_tail(to, r);
        }
        u32 next = (c + 1) % size;
        __atomic_compare_exchange_n(consumer, &c, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
}

// ---- packetizing ----

void window_start(qtx_req_window *w, u32 v) { w->first = w->end = v; }
bool window_moved(const qtx_req_window &w) { return w.first != w.end; }

// Every counter window of the request starts (and ends) at the counter's current value.
void windows_start(nexora_channel *chan, pellark_request *r) {
    qtx_chan_rings *rings = chan->rings;
    window_start(&r->win_cmd, rings ? rings->pipe[QTX_DMA_PIPE_WRITE].queued : 0);
    window_start(&r->win_cmd_done, rings ? rings->pipe[QTX_DMA_PIPE_READ].queued : 0);
    window_start(&r->win_packetizer, chan->xfer.pkt_cmd);
    window_start(&r->win_ecc, chan->nand.ecc_chunk);
    window_start(&r->win_depacketizer, chan->xfer.depkt_cmd);
    window_start(&r->win_flush, qtx_flush_sequence_now(chan));
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) r->bank_first[b] = r->bank_end[b] = chan->nand.bank[b].issued;
    window_start(&r->win_report, chan->report_seq);
}

bool hw_window_moved(const pellark_request *r) {
    if (window_moved(r->win_cmd) || window_moved(r->win_cmd_done) || window_moved(r->win_packetizer) ||
        window_moved(r->win_ecc) || window_moved(r->win_depacketizer) || window_moved(r->win_report))
        return true;
    for (u32 b = 0; b < QTX_MAX_BANKS; b++)
        if (r->bank_end[b] != r->bank_first[b])
            return true;
    return false;
}

bool append_like(const pellark_request *r) { return r->type == QTX_REQ_APPEND || r->type == QTX_REQ_NOOP; }

// Turns one request into controller work and files it in its in-flight ring.
void packetize(nexora_channel *chan, pellark_request *r) {
    qtx_issue_queues *iq = chan->issue;
    qtx_inflight_rings *in = chan->inflight;
    pellark_request *h = head_of(r);

    uncount_queued(chan, r);
    if (append_like(r) && h->unissued && h->unissued == h->parts_at_submit)
        sw_set(chan, QTX_SW_ISSUING_APPEND);
    in->issued++;
    if (h->unissued)
        h->unissued--;

    windows_start(chan, r);
    r->bank_mask = 0;
    r->issue_usec = nexora_getmicrotime();

    // A request that failed already carries its error and must not start controller work: it
    // completes at once.
    qtx_packetizer_fn fn = r->type >= 0 && r->type < (i32)QTX_REQ_TYPES ? qtx_packetizer_ops[r->type] : nullptr;
    if (r->flags & QTX_REQF_FAILED) {
    } else if (!fn) {
        qtx_packetize_fail(r, -EIO);
    } else {
        fn(chan, r);
    }

    if (r->flags & QTX_REQF_SYNC_SET) {
        r->win_flush.end = qtx_flush_sequence_now(chan);
        // A barrier answers for every page not yet programmed when it is issued: a program of
        // one of them that fails fails the barrier too.
        if (r->type == QTX_REQ_BARRIER)
            r->win_flush.first = qtx_flush_oldest_incomplete(chan) - 1;
        if (qtx_flush_has_open(chan))
            qtx_flush_set_deadline(chan, r);
    }

    // Reads and appends learn of their completion from other counters than their banks'.
    bool hw_expected = false;
    const bool own_counters = r->type == QTX_REQ_APPEND || r->type == QTX_REQ_READ || r->type == QTX_REQ_MASKED_READ;
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        if (r->bank_end[b] == r->bank_first[b])
            continue;
        if (own_counters) {
            r->bank_end[b] = r->bank_first[b];
        } else if (!(r->flags & QTX_REQF_FAILED)) {
            if (r->type == QTX_REQ_ERASE || h->unissued)
                hw_expected = true;
            else
                qtx_bank_sequence_point(chan, r, b);
        }
    }

    for (u32 t = 0; t < QTX_RES_TYPES; t++) {
        i64 avail = (i64)iq->res_avail[t] + r->reserved_res[t] - r->used_res[t];
        // Past its reservation the request failed the channel already; the count stays sane.
        iq->res_avail[t] = avail < 0 ? 0 : (u32)avail;
        r->reserved_res[t] = r->used_res[t];
    }
    r->flags |= QTX_REQF_ISSUED;
    r->res_state = 2;

    // Once a request is on its ring, completion (which reads the rings without the issue lock)
    // may finish it and give it back to the pool: everything the pass needs of it is taken
    // before the push.
    const bool done_at_once = (r->flags & QTX_REQF_FAILED) || !(hw_expected || hw_window_moved(r));
    const bool last_append_part = append_like(r) && !h->unissued;
    if (r->queue_kind != QTX_QUEUE_ORDERED) {
        __atomic_add_fetch(&in->read_bytes_issued, r->length, __ATOMIC_SEQ_CST);
        for (u32 b = 0; b < QTX_MAX_BANKS; b++)
            if (r->bank_mask & (1u << b))
                __atomic_add_fetch(&in->bank_inflight[b], 1, __ATOMIC_SEQ_CST);
        int banks = __builtin_popcount(r->bank_mask & ((1u << QTX_MAX_BANKS) - 1));
        if (banks == 1)
            in->single_bank++;
        else if (banks > 1)
            in->multi_bank++;
        ring_push_read(in, r);
    } else {
        __atomic_add_fetch(&in->ordered_bytes_issued, r->length, __ATOMIC_SEQ_CST);
        ring_push_ordered(in, r);
    }

    if (done_at_once)
        sw_set(chan, QTX_SW_NEEDS_COMPLETION);
    if (last_append_part)
        sw_clear(chan, QTX_SW_ISSUING_APPEND);
}

// ---- read-before-write ----

// Parks a read (and the reads merged into it) on the flush queue when its data is still in a
// page that was not programmed: true then.
bool park_behind_flush(nexora_channel *chan, pellark_request *r) {
    qtx_issue_queues *iq = chan->issue;
    u64 length = 0, packets = 0;
    for (pellark_request *m = r; m; m = m->merge_next) {
        length += m->length;
        packets += m->packet_count;
    }
    u64 end = (u64)r->offset + length;
    if (r->data_format == QTX_FMT_PACKETS && !bypass_ecc)
        end += packets * kPacketHeaderBytes;
    u32 sequence = 0;
    bool is_open = false;
    if (!qtx_flush_find_unprogrammed(chan, r->leb, r->offset, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)end, &sequence,
                                     &is_open))
        return false;
    const u64 now = nexora_getmicrotime();
    for (pellark_request *m = r; m; m = m->merge_next) {
        m->sync_mode = 2;
        m->win_flush.first = m->win_flush.end = sequence;
        m->issue_usec = now;
    }
    if (is_open) {
        qtx_flush_set_deadline(chan, r);
        sw_set(chan, QTX_SW_NEEDS_SYNC);
    }
    pellark_request *m = r;
    while (m) {
        pellark_request *next = m->merge_next;
        uncount_queued(chan, m);
        if (qtx_res_return(chan, m->reserved_res))
            kick_worker(chan);
        m->res_state = 0;
        m->merge_head = m->merge_next = nullptr;
        qtx_req_queue_add_tail(&iq->flush, m);
        m = next;
    }
    return true;
}

// ---- the pass ----

void take_queue(qtx_req_queue *from, qtx_req_queue *to) {
    while (pellark_request *r = qtx_req_queue_pop(from)) qtx_req_queue_add_tail(to, r);
}

// The bad channel: every queued and in-flight request fails. The requests are taken off under
// the locks, but the controller is reset after the issue lock is released (its pipe drains poll
// for up to a second) and before anything is failed, so that no buffer goes back while the
// controller may still move data into it.
u32 bad_sweep(nexora_channel *chan, u64 *timeout_usec) {
    qtx_issue_queues *iq = chan->issue;
    qtx_inflight_rings *in = chan->inflight;
    if (timeout_usec)
        *timeout_usec = kBadWorkerTimeoutUsec;
    qtx_req_queue taken;
    qtx_req_queue_init(&taken, nullptr, "Bad Q", 0);

    nexora_spin_lock_irqsave(&iq->issue_lock);
    nexora_spin_lock_irqsave(&iq->orq_lock);
    take_queue(&iq->ordered, &taken);
    take_queue(&iq->groomer_ordered, &taken);
    // A held chain waits by its head alone: every part of it fails, or the chain never ends.
    while (pellark_request *h = qtx_req_queue_pop(&iq->hold)) {
        qtx_req_queue_add_tail(&taken, h);
        for (pellark_request *p = qtx_req_chain_next(h); p != h; p = qtx_req_chain_next(p))
            qtx_req_queue_add_tail(&taken, p);
    }
    take_queue(&iq->zero, &taken);
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        take_queue(&iq->host_read[b], &taken);
        take_queue(&iq->groomer_read[b], &taken);
    }
    __atomic_store_n(&iq->queued, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&iq->qos_queued, 0u, __ATOMIC_SEQ_CST);
    // The rest of a partly issued append or barrier chain fails here with all other work, and the
    // marks of that chain go with it: no chain is being issued any more, and a barrier whose tail
    // will never be issued would keep the groomer's ordered work back once a shutdown brings the
    // channel back.
    sw_clear(chan, QTX_SW_ISSUING_APPEND);
    iq->ordered_barrier = 0;
    iq->ordered_barrier_groomer = 0;
    nexora_spin_unlock_irqrestore(&iq->orq_lock);

    nexora_spin_lock_irqsave(&iq->parity_sub_lock);
    take_queue(&iq->retry, &taken);
    nexora_spin_unlock_irqrestore(&iq->parity_sub_lock);
    take_queue(&iq->flush, &taken);

    ring_drain(in->ordered, &in->ordered_producer, &in->ordered_consumer, in->ordered_slots, &taken,
               [in](pellark_request *r) { __atomic_add_fetch(&in->ordered_bytes_done, r->length, __ATOMIC_SEQ_CST); });
    ring_drain(in->reads, &in->read_producer, &in->read_consumer, QTX_INFLIGHT_SLOTS, &taken, [in](pellark_request *r) {
        __atomic_add_fetch(&in->read_bytes_done, r->length, __ATOMIC_SEQ_CST);
        for (u32 b = 0; b < QTX_MAX_BANKS; b++)
            if (r->bank_mask & (1u << b))
                __atomic_sub_fetch(&in->bank_inflight[b], 1, __ATOMIC_SEQ_CST);
    });
    sw_clear(chan, QTX_SW_NEEDS_ISSUE);
    // One reset at a time: a pass finding the channel bad meanwhile only fails what it finds.
    const bool reset = !in->resetting;
    in->resetting = 1;
    nexora_spin_unlock_irqrestore(&iq->issue_lock);

    if (reset) {
        qtx_chan_hw_reset(chan);
        nexora_spin_lock_irqsave(&iq->issue_lock);
        in->resetting = 0;
        nexora_spin_unlock_irqrestore(&iq->issue_lock);
    }

    u32 failed = 0;
    while (pellark_request *r = qtx_req_queue_pop(&taken)) {
        if (r->flags & QTX_REQF_COMPLETED)
            continue;
        qtx_req_fail(chan, r);
        failed++;
    }
    if (failed) {
        kqtx_print(kMsgFailedFromBad, qtx_chan_name(chan), (int)failed);
        sw_set(chan, QTX_SW_NEEDS_COMPLETION);
        kick_worker(chan);
    }
    return failed;
}

// Whether work of the side the groomer's credit favours is still queued (under "qtx_orq").
bool more_of_side(nexora_channel *chan, i32 credit) {
    return credit > 0 ? groomer_has_work(chan) : host_has_work(chan);
}

// One choice under "qtx_orq": the request to issue, or none (the pass ends). Sets *reissue when
// work was left that a later pass should take.
pellark_request *choose(nexora_channel *chan, bool *reissue) {
    qtx_issue_queues *iq = chan->issue;
    qtx_inflight_rings *in = chan->inflight;

    nexora_spin_lock_irqsave(&iq->orq_lock);
    // Read under the lock, which the client's removal waits out before its context goes.
    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
    qtx_sched_candidates c{};
    c.credit = ops && ops->groomer_credit ? ops->groomer_credit(chan->client) : 0;
    const u32 b0 = (in->last_bank + 1) % bank_count(chan);
    u32 state = sw_test(chan, QTX_SW_ORDERED_PREFERRED) ? QTX_SCHED_PREFER_ORDERED : 0u;
    if (c.credit > 0)
        state |= QTX_SCHED_GROOMER_PRIORITY;

    const u32 groomer_bits = QTX_SCHED_GROOMER_ORDERED | QTX_SCHED_GROOMER_READ;
    const u32 host_bits = QTX_SCHED_ORDERED | QTX_SCHED_READ;
    if (!(state & QTX_SCHED_GROOMER_PRIORITY)) {
        probe_host(chan, &c, &state, b0);
        probe_groomer(chan, &c, &state, b0);
    } else {
        probe_groomer(chan, &c, &state, b0);
        if (chan->qos_enable || !(state & groomer_bits))
            probe_host(chan, &c, &state, b0);
    }

    if (c.credit && (state & groomer_bits) && !(state & (host_bits | QTX_SCHED_GROOMER_PRIORITY)) &&
        groomer_holdoff(chan, c.credit)) {
        nexora_spin_unlock_irqrestore(&iq->orq_lock);
        return nullptr;
    }

    qtx_sched_fn slot = qtx_io_sched_table[state & (QTX_SCHED_STATES - 1)];
    pellark_request *r = slot ? slot(chan, state, &c) : nullptr;
    // With QoS an older ordered head goes before the groomer read that could not go.
    if (!r && slot == qtx_sched_groomer_read && chan->qos_enable && c.ordered && c.groomer_read &&
        !__atomic_load_n(&iq->qos_queued, __ATOMIC_ACQUIRE) && c.ordered->sequence < c.groomer_read->sequence)
        r = qtx_sched_ordered(chan, state, &c);

    if (!r) {
        if ((state & (groomer_bits | host_bits)) && !reissue_wanted(iq))
            *reissue = true;
    } else if (ops && ops->request_issued) {
        ops->request_issued(chan->client, r, more_of_side(chan, c.credit) ? 1 : 0);
    }
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    return r;
}

u32 issue_pass(nexora_channel *chan, int from_worker) {
    qtx_issue_queues *iq = chan->issue;
    qtx_inflight_rings *in = chan->inflight;
    in->passes++;
    u32 issued = 0;
    bool reissue = false;
    while (!qtx_chan_is_bad(chan)) {
        if (!ring_room(in)) {
            // Completion wakes the pass again once it has reaped.
            set_reissue_wanted(iq);
            break;
        }
        pellark_request *r = choose(chan, &reissue);
        if (!r)
            break;
        if ((r->type == QTX_REQ_READ || r->type == QTX_REQ_MASKED_READ) && r->data_format != QTX_FMT_ZEROS &&
            park_behind_flush(chan, r))
            continue;
        for (pellark_request *m = r; m;) {
            pellark_request *next = m->merge_next;
            packetize(chan, m);
            issued++;
            m = next;
        }
    }

    if (reissue) {
        nexora_spin_lock_irqsave(&in->req_comp_lock);
        sw_set(chan, QTX_SW_NEEDS_ISSUE);
        set_reissue_wanted(iq);
        nexora_spin_unlock_irqrestore(&in->req_comp_lock);
    }
    // A channel that went bad during the pass gives the controller nothing more: the next pass
    // resets it and fails all that was issued.
    if (!qtx_chan_is_bad(chan)) {
        if (!sw_test(chan, QTX_SW_ISSUING_APPEND) && sw_test_and_clear(chan, QTX_SW_NEEDS_SYNC) &&
            qtx_flush_has_open(chan))
            qtx_flush_sync(chan, nullptr);
        qtx_flush_program_closed(chan);
        if (chan->rings)
            qtx_cmd_ring_doorbell(chan);
    }
    nexora_spin_unlock_irqrestore(&iq->issue_lock);
    if (!from_worker)
        kick_worker(chan);
    return issued;
}

// Reserves for an ordered head and unlinks it. A head marking a barrier opens it, or as its
// chain's tail closes it, whichever slot or queue it comes from, and before its reservation: a
// host chain waiting for resources keeps its place ahead of head inserts and of the groomer's
// ordered work. Which queue opened it is kept: a groomer chain must still be offered its rest.
pellark_request *take_ordered_head(nexora_channel *chan, pellark_request *r, bool groomer) {
    qtx_issue_queues *iq = chan->issue;
    const u8 was_open = iq->ordered_barrier, was_groomer = iq->ordered_barrier_groomer;
    if (r->flags & QTX_REQF_BARRIER) {
        iq->ordered_barrier = !(r->flags & QTX_REQF_TAIL);
        iq->ordered_barrier_groomer = iq->ordered_barrier && groomer;
    }
    if (qtx_sched_reserve(chan, r)) {
        // A tail that could not go leaves its chain in progress.
        if (r->flags & QTX_REQF_TAIL) {
            iq->ordered_barrier = was_open;
            iq->ordered_barrier_groomer = was_groomer;
        }
        return nullptr;
    }
    qtx_req_queue_remove(r);
    return r;
}

}  // namespace

// ---- the scheduler table and its slots ----

#define N nullptr
#define O qtx_sched_ordered
#define GO qtx_sched_groomer_ordered
#define R qtx_sched_read
#define GR qtx_sched_groomer_read
extern "C" const qtx_sched_fn qtx_io_sched_table[QTX_SCHED_STATES] = {
    N, GO, GR, GR, O, O,  O,  O,  R, R,  R,  R,  R, R,  R,  R,   // 0-15
    N, GO, GR, GO, O, O,  O,  O,  R, R,  R,  R,  O, O,  O,  O,   // 16-31: ordered preferred
    N, GO, GR, GR, O, GO, GR, GR, R, GO, GR, GR, R, GO, GR, GR,  // 32-47: groomer priority
    N, GO, GR, GO, O, GO, GR, GO, R, GO, GR, GO, O, GO, GR, GO,  // 48-63: both
};
#undef N
#undef O
#undef GO
#undef R
#undef GR

QTX_API pellark_request *qtx_sched_ordered(nexora_channel *chan, u32 state, qtx_sched_candidates *c) {
    qtx_issue_queues *iq = chan->issue;
    count_ordered_issue(chan, state);
    pellark_request *host = c->ordered, *groomer = c->groomer_ordered, *pick;
    if (host && groomer) {
        pick = iq->ordered_barrier || host->sequence <= groomer->sequence ? host : groomer;
    } else if (host) {
        if (!iq->ordered_barrier && (state & QTX_SCHED_GROOMER_PRIORITY) && c->credit >= kCreditHoldsOrdered &&
            inflight_total(chan) > kPriorityInflight)
            return nullptr;
        pick = host;
    } else {
        pick = groomer;
    }
    if (!pick)
        return nullptr;
    return take_ordered_head(chan, pick, pick == groomer);
}

QTX_API pellark_request *qtx_sched_groomer_ordered(nexora_channel *chan, u32 state, qtx_sched_candidates *c) {
    count_ordered_issue(chan, state);
    pellark_request *r = c->groomer_ordered;
    if (!r)
        return nullptr;
    return take_ordered_head(chan, r, true);
}

QTX_API pellark_request *qtx_sched_read(nexora_channel *chan, u32 state, qtx_sched_candidates *c) {
    return sched_read(chan, state, c, false);
}

QTX_API pellark_request *qtx_sched_groomer_read(nexora_channel *chan, u32 state, qtx_sched_candidates *c) {
    // With QoS and no QoS work waiting, host reads go first.
    bool as_host = chan->qos_enable && !__atomic_load_n(&chan->issue->qos_queued, __ATOMIC_ACQUIRE) &&
                   (c->read || c->zero);
    return sched_read(chan, state, c, !as_host);
}

QTX_API int qtx_sched_reserve(nexora_channel *chan, pellark_request *r) {
    qtx_issue_queues *iq = chan->issue;
    for (u32 t = 0; t < QTX_RES_TYPES; t++) {
        if (iq->res_avail[t] >= r->reserved_res[t])
            continue;
        nexora_spin_lock_irqsave(&iq->res_lock);
        if (!iq->res_awaited) {
            for (u32 u = 0; u < QTX_RES_TYPES; u++) {
                iq->res_avail[u] += iq->res_returned[u];
                iq->res_returned[u] = 0;
            }
        }
        bool short_of = false;
        for (u32 u = 0; u < QTX_RES_TYPES; u++)
            if (iq->res_avail[u] < r->reserved_res[u])
                short_of = true;
        if (short_of)
            iq->res_awaited = 1;
        nexora_spin_unlock_irqrestore(&iq->res_lock);
        if (short_of)
            return -EAGAIN;
        break;
    }
    for (u32 t = 0; t < QTX_RES_TYPES; t++) iq->res_avail[t] -= r->reserved_res[t];
    r->res_state = 1;
    return 0;
}

// ---- the rings ----

QTX_API int qtx_inflight_rings_init(nexora_channel *chan) {
    auto *in = static_cast<qtx_inflight_rings *>(kqtx_malloc(sizeof(qtx_inflight_rings)));
    if (!in)
        return -ENOMEM;
    memset(in, 0, sizeof *in);
    u32 requests = chan->req_pool ? chan->req_pool->requests_built : max_requests > 0 ? (u32)max_requests : 0u;
    in->ordered_slots = requests + 1;
    in->ordered = static_cast<pellark_request **>(kqtx_malloc(sizeof(pellark_request *) * in->ordered_slots));
    if (!in->ordered) {
        kqtx_free(in, sizeof *in);
        return -ENOMEM;
    }
    memset(in->ordered, 0, sizeof(pellark_request *) * in->ordered_slots);
    nexora_init_spin(&in->req_comp_lock, "qtx_req_comp");
    chan->inflight = in;
    return 0;
}

QTX_API void qtx_inflight_rings_destroy(nexora_channel *chan) {
    qtx_inflight_rings *in = chan->inflight;
    if (!in)
        return;
    nexora_destroy_spin(&in->req_comp_lock);
    kqtx_free(in->ordered, sizeof(pellark_request *) * in->ordered_slots);
    kqtx_free(in, sizeof *in);
    chan->inflight = nullptr;
}

QTX_API u32 qtx_sched_inflight_reads(nexora_channel *chan) { return chan->inflight ? reads_in(chan->inflight) : 0; }

QTX_API u32 qtx_sched_inflight_ordered(nexora_channel *chan) { return chan->inflight ? ordered_in(chan->inflight) : 0; }

// ---- the pass ----

QTX_API u32 qtx_chan_issue(nexora_channel *chan, int from_worker, u64 *timeout_usec) {
    qtx_issue_queues *iq = chan->issue;
    if (!iq || !chan->inflight)
        return 0;
    if (qtx_chan_is_bad(chan))
        return bad_sweep(chan, timeout_usec);
    if (!sw_test(chan, QTX_SW_NEEDS_ISSUE) && !queued_now(iq))
        return 0;
    if (from_worker) {
        nexora_spin_lock_irqsave(&iq->issue_lock);
    } else if (!nexora_spin_trylock_irqsave(&iq->issue_lock)) {
        kick_worker(chan);
        return 0;
    }
    // The state is checked again under the lock: a sweep that let it go may be resetting the
    // controller, which this pass must not touch.
    if (qtx_chan_is_bad(chan)) {
        nexora_spin_unlock_irqrestore(&iq->issue_lock);
        return bad_sweep(chan, timeout_usec);
    }
    if (!sw_test_and_clear(chan, QTX_SW_NEEDS_ISSUE) && !queued_now(iq)) {
        nexora_spin_unlock_irqrestore(&iq->issue_lock);
        if (!from_worker)
            kick_worker(chan);
        return 0;
    }
    // The release asks for the pass this one leaves.
    if (iq->issue_held) {
        nexora_spin_unlock_irqrestore(&iq->issue_lock);
        return 0;
    }
    return issue_pass(chan, from_worker);
}

QTX_API void qtx_chan_issue_hold(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (!iq)
        return;
    nexora_spin_lock_irqsave(&iq->issue_lock);
    iq->issue_held = 1;
    nexora_spin_unlock_irqrestore(&iq->issue_lock);
}

QTX_API void qtx_chan_issue_release(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (!iq)
        return;
    nexora_spin_lock_irqsave(&iq->issue_lock);
    iq->issue_held = 0;
    nexora_spin_unlock_irqrestore(&iq->issue_lock);
    kick_worker(chan);
}

QTX_API void qtx_chan_set_client(nexora_channel *chan, const qtx_client_ops *ops, void *client) {
    qtx_issue_queues *iq = chan->issue;
    if (iq)
        nexora_spin_lock_irqsave(&iq->orq_lock);
    if (ops)
        chan->client = client;
    __atomic_store_n(&chan->client_ops, ops, __ATOMIC_RELEASE);
    if (iq)
        nexora_spin_unlock_irqrestore(&iq->orq_lock);
    if (ops)
        return;
    // A call that entered before the table went may still be using the client. The count is read
    // with a read-modify-write: it sees every entry counted before it, and an entry counted after
    // it synchronises with it, so that call finds the table gone.
    while (__atomic_fetch_add(&chan->client_calls, 0u, __ATOMIC_SEQ_CST))
        kqtx_msleep(1);
}

QTX_API void qtx_chan_client_enter(nexora_channel *chan) {
    __atomic_add_fetch(&chan->client_calls, 1u, __ATOMIC_SEQ_CST);
}

QTX_API void qtx_chan_client_leave(nexora_channel *chan) { __atomic_sub_fetch(&chan->client_calls, 1u, __ATOMIC_SEQ_CST); }
