// Chain validation, submission (immediate and deferred), the issue hold, re-queueing and the
// fail queue.
#include "channel/submit.h"
#include "adapter/dump/dump.h"

#include <string.h>

#include "channel/worker.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {

// Takes request chains from callers, validates every part, and places the parts on the ordered,
// zero or per-bank read queues that the worker issues from. A chain with any bad part becomes
// failed no-ops, which still pass through the queues rather than being dropped. Submissions can
// wait as whole chains on the hold queue, and releasing a hold sends them down the same queueing
// path. The orq_lock spinlock covers the placement, while the atomic queued counters and the bits
// in sw_flags tell the worker there is something to do. The queues must be built by
// qtx_req_queues_init before any of this runs.
constexpr u32 kSwNeedsIssueBit = 18;
constexpr u32 kSwNeedsCompletionBit = 21;
// kqtx_set_bit takes a bit number while the loads and ORs use the mask, so both forms must agree:
// bit 18 is 0x40000 and bit 21 is 0x200000.
static_assert((1u << kSwNeedsIssueBit) == QTX_SW_NEEDS_ISSUE, "needs-issue bit");
static_assert((1u << kSwNeedsCompletionBit) == QTX_SW_NEEDS_COMPLETION, "needs-completion bit");

// Resource maxima of the controller.
constexpr u32 kMaxBankCommands = 462;
constexpr u32 kMaxBankEqualization = 60;
// Serves as the limit for the packetizer and for the depacketizer.
constexpr u32 kMaxPacketizer = 462;
constexpr u32 kMaxFlushPages = 126;
constexpr u32 kMaxDmaDescriptors = 510;

// A request has a single queue_link, so it can sit on one queue at a time and must leave it before
// joining another.
pellark_request *req_of_queue_link(qtx_req_list *n) { return QTX_REQ_CONTAINER(n, pellark_request, queue_link); }

// A request whose head is not set yet counts as its own head.
pellark_request *head_of(pellark_request *r) { return r->head ? r->head : r; }

void set_needs_issue(nexora_channel *chan) { kqtx_set_bit(kSwNeedsIssueBit, &chan->sw_flags); }
void set_needs_completion(nexora_channel *chan) { kqtx_set_bit(kSwNeedsCompletionBit, &chan->sw_flags); }

bool chan_stopping(nexora_channel *chan) {
    return qtx_chan_is_bad(chan) || (__atomic_load_n(&chan->sw_flags, __ATOMIC_ACQUIRE) & QTX_SW_STOP_WORKER);
}

// Counts parts, not chains: a chain of three ordered parts adds 3. The queue primitives leave
// these totals alone, so whoever takes a part off a counted queue must subtract it, as
// qtx_req_fail does.
void count_queued(qtx_issue_queues *iq, u32 parts, u32 qos_parts) {
    if (parts)
        __atomic_add_fetch(&iq->queued, parts, __ATOMIC_SEQ_CST);
    if (qos_parts)
        __atomic_add_fetch(&iq->qos_queued, qos_parts, __ATOMIC_SEQ_CST);
}

// Must give the same answer when a part is queued and when it is taken off again, or qos_queued
// drifts away from what the queues hold.
bool counts_as_qos(nexora_channel *chan, pellark_request *r) { return chan->qos_enable && (r->flags & QTX_REQF_QOS); }

void too_many_resources(nexora_channel *chan, pellark_request *r, u32 t) {
    const u32 *max = chan->issue->res_max;
    kqtx_print(QTX_ERR "pellark: too many (%d) %s resources requested (%d max)\n", (int)r->reserved_res[t],
               qtx_res_type_name(t), (int)max[t]);
    for (u32 i = 0; i < QTX_RES_TYPES; i++)
        kqtx_print(QTX_INF "%s: %d %s\n", "req", (int)r->reserved_res[i], qtx_res_type_name(i));
    for (u32 i = 0; i < QTX_RES_TYPES; i++)
        kqtx_print(QTX_INF "%s: %d %s\n", "chan", (int)max[i], qtx_res_type_name(i));
    kqtx_dump_stack();
    // Cleared only after the printout above has used the numbers, so the failed request no longer
    // asks for any resource.
    memset(r->reserved_res, 0, sizeof r->reserved_res);
    kqtx_print(QTX_ERR "%s: request %s %p failed (takes too many resources)\n", qtx_chan_name(chan),
               qtx_request_type_name(r->type), (void *)r);
}

// The checks every part passes, in order; the first that fails gives the error.
int check_part(nexora_channel *chan, pellark_request *h, pellark_request *r) {
    // Everything a type's validator may fill in starts from a known state, even for a part that
    // fails the next check. Such a part is therefore left on the ordered kind with bank 0 and no
    // reservation.
    memset(r->reserved_res, 0, sizeof r->reserved_res);
    memset(r->used_res, 0, sizeof r->used_res);
    r->queue_kind = QTX_QUEUE_ORDERED;
    r->bank = 0;
    r->res_state = 0;
    if (chan_stopping(chan))
        return -EIO;
    // An empty request (type -1) has no validator either.
    if (r->type < 0 || r->type >= (i32)QTX_REQ_TYPES) {
        kqtx_print(QTX_ERR "%s: request failed bad type %d\n", qtx_chan_name(chan), r->type);
        return -EINVAL;
    }
    // Only the head of a chain may carry a callback.
    if (r != h && r->callback) {
        kqtx_print(QTX_ERR "%s: subordinate request should not have callback function\n", qtx_chan_name(chan));
        return -EINVAL;
    }
    const qtx_lebio_fn *ops = chan->issue->lebio_ops;
    // Runs after the range check because the type indexes the table. A missing table or entry
    // means the type has no checks of its own.
    if (ops && ops[r->type]) {
        int e = ops[r->type](chan, r);
        if (e) {
            kqtx_print(QTX_ERR "%s: request %s %p failed %d\n", qtx_chan_name(chan), qtx_request_type_name(r->type),
                       (void *)r, e);
            return e;
        }
    }
    // The bank picks one of eight queues.
    if (r->queue_kind >= QTX_QUEUE_BANK && r->bank >= QTX_MAX_BANKS)
        return -EINVAL;
    // A reservation equal to the maximum passes, one above it is refused: 462 commands on a bank
    // are accepted, 463 give -EINVAL. A type whose maximum is 0 accepts no reservation at all.
    for (u32 t = 0; t < QTX_RES_TYPES; t++) {
        if (r->reserved_res[t] > chan->issue->res_max[t]) {
            too_many_resources(chan, r, t);
            return -EINVAL;
        }
    }
    return 0;
}

// Parts of other types may only join a barrier chain: an append head takes no-ops, a no-op head
// takes appends, any other head takes anything.
bool type_may_join(pellark_request *h, pellark_request *r) {
    if (r->type == h->type)
        return true;
    // Without the barrier flag on the head, a chain holds parts of one type only.
    if (!(h->flags & QTX_REQF_BARRIER))
        return false;
    if (h->type == QTX_REQ_APPEND)
        return r->type == QTX_REQ_NOOP;
    if (h->type == QTX_REQ_NOOP)
        return r->type == QTX_REQ_APPEND;
    return true;
}

// The type is overwritten as well as the status, so even a request that came in with type -1 can
// afterwards be used as an index by type.
void make_failed_noop(pellark_request *r, int err) {
    r->flags |= QTX_REQF_FAILED;
    r->type = QTX_REQ_NOOP;
    r->status = err;
}

// Host and groomer share the zero queue but have separate queues per bank. The bank index is not
// checked here; check_part has already refused a bank out of range.
qtx_req_queue *read_queue(qtx_issue_queues *iq, pellark_request *r, bool groomer) {
    if (r->queue_kind == QTX_QUEUE_ZERO)
        return &iq->zero;
    return groomer ? &iq->groomer_read[r->bank] : &iq->host_read[r->bank];
}

// The last part of the chain at the front of the queue.
pellark_request *front_chain_end(qtx_req_queue *q) {
    pellark_request *pos = qtx_req_queue_first(q);
    if (!pos)
        return nullptr;
    // Parts of one chain stand next to each other on an ordered queue, so the first part with a
    // different head ends the chain.
    pellark_request *front = head_of(pos);
    for (pellark_request *n = qtx_req_queue_next(q, pos); n && head_of(n) == front; n = qtx_req_queue_next(q, n))
        pos = n;
    return pos;
}

// Places a head on an ordered queue; a head-insert goes before all other work, but never into
// the middle of a barrier chain that the issue pass is working through.
void place_ordered_head(qtx_issue_queues *iq, qtx_req_queue *q, pellark_request *h, bool groomer) {
    if (!(h->flags & QTX_REQF_HEAD_INSERT)) {
        qtx_req_queue_add_tail(q, h);
        return;
    }
    // Only a host barrier chain sits at the front of the host's queue.
    pellark_request *pos = (iq->ordered_barrier && !iq->ordered_barrier_groomer && !groomer) ? front_chain_end(q)
                                                                                              : nullptr;
    // With a barrier chain A1 A2 in front of B, a host head-insert H gives A1 A2 H B; without the
    // barrier it gives H A1 A2 B. An empty queue has no chain end, so H simply becomes the first
    // entry.
    if (pos)
        qtx_req_queue_insert_after(q, pos, h);
    else
        qtx_req_queue_add_head(q, h);
}

// Under "qtx_orq": queues every part of the head's chain. True when work was queued on a queue
// that was empty before.
bool queue_chain_locked(nexora_channel *chan, pellark_request *h) {
    qtx_issue_queues *iq = chan->issue;
    bool groomer = h->flags & QTX_REQF_GROOMER;
    bool woke = false;
    u32 parts = 0, qos_parts = 0;
    // The head's queue kind decides for the whole chain: either each part goes to its own read
    // queue, or all parts stay together on one ordered queue.
    if (h->queue_kind != QTX_QUEUE_ORDERED) {
        pellark_request *r = h;
        do {
            pellark_request *next = qtx_req_chain_next(r);
            r->flags |= QTX_REQF_QUEUED;
            // Failed parts skip the read queues and stay out of the queued count, as nothing will
            // issue them; the completion bit gets them finished.
            if (r->flags & QTX_REQF_FAILED) {
                qtx_req_queue_add_tail(&iq->fail, r);
                set_needs_completion(chan);
            } else {
                qtx_req_queue *q = read_queue(iq, r, groomer);
                // Tested before the part is added, since afterwards the count is never zero.
                if (!q->count)
                    woke = true;
                qtx_req_queue_add_tail(q, r);
                parts++;
                if (counts_as_qos(chan, r))
                    qos_parts++;
            }
            r = next;
        } while (r != h);
    } else {
        // Failed chains of the ordered kind come this way too: their no-ops take a place in the
        // order and are counted like other parts.
        qtx_req_queue *q = groomer ? &iq->groomer_ordered : &iq->ordered;
        // With QoS on, submit or release_held_locked has already numbered the head. Without it,
        // only ordered chains get a number, one per chain.
        if (!chan->qos_enable)
            h->sequence = iq->sequence++;
        if (!q->count)
            woke = true;
        place_ordered_head(iq, q, h, groomer);
        pellark_request *prev = h;
        pellark_request *r = h;
        do {
            r->flags |= QTX_REQF_QUEUED;
            if (r != h) {
                // Each part goes directly behind the previous one, so the chain stays whole and in
                // order even when its head was placed in front of other work.
                qtx_req_queue_insert_after(q, prev, r);
                prev = r;
            }
            parts++;
            if (counts_as_qos(chan, r))
                qos_parts++;
            r = qtx_req_chain_next(r);
        } while (r != h);
    }
    count_queued(iq, parts, qos_parts);
    return woke && parts;
}

int submit(pellark_request *h, bool deferred) {
    nexora_channel *chan = h->channel;
    qtx_issue_queues *iq = chan->issue;
    // Without queues nothing could ever complete the chain.
    if (!iq)
        return -EIO;
    // A time already set by the caller is kept.
    if (!h->submit_usec)
        h->submit_usec = nexora_getmicrotime();
    // A validation error does not stop the submission: the chain, now failed no-ops, is still
    // queued below and the error is returned as well. The caller must not free or reuse it on that
    // return. Only the -EIO for missing queues above leaves the chain unqueued.
    int e = qtx_req_validate_chain(h);

    nexora_spin_lock_irqsave(&iq->orq_lock);
    // Indexing by type relies on validation having run: a bad type has been turned into a no-op by
    // now and is counted as one.
    chan->type_stats[h->type].submitted++;
    if (chan->qos_enable)
        h->sequence = iq->sequence++;
    // An issue hold delays deferred submissions only, while submit_held delays both kinds. The
    // count is read under the lock that qtx_req_release_hold takes to lower it and drain the
    // queue, so no chain can land on the hold queue just after its last release.
    if ((deferred && __atomic_load_n(&iq->holds, __ATOMIC_ACQUIRE)) || iq->submit_held) {
        // Only the head is linked here; the other parts stay reachable through the chain. The hold
        // queue is not counted, so held work does not show in the queued total.
        qtx_req_queue_add_tail(&iq->hold, h);
        nexora_spin_unlock_irqrestore(&iq->orq_lock);
        return e;
    }
    if (queue_chain_locked(chan, h))
        set_needs_issue(chan);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    // The worker issues what was queued: left for its next timed look, a request would wait up
    // to a second for it.
    if (__atomic_load_n(&chan->sw_flags, __ATOMIC_ACQUIRE) & QTX_SW_NEEDS_ISSUE)
        qtx_worker_kick(chan);
    return e;
}

// Under "qtx_orq": queues every chain that waited on the hold queue, in order, once neither an
// issue hold nor the hold of submissions keeps it there.
void release_held_locked(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (__atomic_load_n(&iq->holds, __ATOMIC_ACQUIRE) || iq->submit_held)
        return;
    while (pellark_request *h = qtx_req_queue_pop(&iq->hold)) {
        // Held chains are numbered again in release order. One that got 7 on submission, while 8
        // and 9 went ahead, gets 10 here.
        if (chan->qos_enable)
            h->sequence = iq->sequence++;
        if (queue_chain_locked(chan, h))
            set_needs_issue(chan);
    }
}

// Puts back a single part, not its chain. The part must be off every queue and already subtracted
// from the queued total, which is raised by one here. Only the needs-issue bit is set; the worker
// is not kicked.
void requeue(nexora_channel *chan, pellark_request *r, bool front) {
    qtx_issue_queues *iq = chan->issue;
    bool groomer = head_of(r)->flags & QTX_REQF_GROOMER;
    nexora_spin_lock_irqsave(&iq->orq_lock);
    r->flags |= QTX_REQF_QUEUED;
    if (r->flags & QTX_REQF_FAILED) {
        qtx_req_queue_add_tail(&iq->fail, r);
        set_needs_completion(chan);
        nexora_spin_unlock_irqrestore(&iq->orq_lock);
        return;
    }
    qtx_req_queue *q;
    if (r->queue_kind == QTX_QUEUE_ORDERED) {
        q = groomer ? &iq->groomer_ordered : &iq->ordered;
        bool was_empty = !q->count;
        // The front argument plays no role for ordered parts: the head-insert flag alone decides
        // the place.
        place_ordered_head(iq, q, r, groomer);
        if (was_empty)
            set_needs_issue(chan);
    } else {
        q = read_queue(iq, r, groomer);
        if (!q->count)
            set_needs_issue(chan);
        if (front)
            qtx_req_queue_add_head(q, r);
        else
            qtx_req_queue_add_tail(q, r);
    }
    count_queued(iq, 1, counts_as_qos(chan, r) ? 1 : 0);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
}

}  // namespace

// ---- queue primitives ----

QTX_API void qtx_req_queue_init(qtx_req_queue *q, nexora_spinlock *lock, const char *name, u32 counted) {
    // The lock is only recorded. The primitives never take it, so callers must already hold
    // whatever guards the queue.
    q->lock = lock;
    q->name = name;
    q->count = 0;
    // Tells whether parts on this queue are included in the channel's queued total; qtx_req_fail
    // reads it to know whether to subtract.
    q->counted = counted;
    qtx_req_list_init(&q->list);
}

QTX_API void qtx_req_queue_add_tail(qtx_req_queue *q, pellark_request *req) {
    // The list is circular around the queue's own link, so inserting before that link appends at
    // the end.
    qtx_req_list_add_before(&req->queue_link, &q->list);
    req->queue = q;
    q->count++;
}

QTX_API void qtx_req_queue_add_head(qtx_req_queue *q, pellark_request *req) {
    qtx_req_list_add_after(&req->queue_link, &q->list);
    req->queue = q;
    q->count++;
}

// The position must be on this same queue; this is not checked.
QTX_API void qtx_req_queue_insert_after(qtx_req_queue *q, pellark_request *pos, pellark_request *req) {
    qtx_req_list_add_after(&req->queue_link, &pos->queue_link);
    req->queue = q;
    q->count++;
}

QTX_API void qtx_req_queue_remove(pellark_request *req) {
    qtx_req_queue *q = req->queue;
    // A request on no queue is left alone, so removing twice does no harm.
    if (!q)
        return;
    qtx_req_list_del(&req->queue_link);
    q->count--;
    req->queue = nullptr;
}

QTX_API pellark_request *qtx_req_queue_first(qtx_req_queue *q) {
    return qtx_req_list_empty(&q->list) ? nullptr : req_of_queue_link(q->list.next);
}

QTX_API pellark_request *qtx_req_queue_next(qtx_req_queue *q, pellark_request *req) {
    // Reads the request's own link, so a loop that removes entries must fetch the next one before
    // the removal.
    qtx_req_list *n = req->queue_link.next;
    return n == &q->list ? nullptr : req_of_queue_link(n);
}

QTX_API pellark_request *qtx_req_queue_pop(qtx_req_queue *q) {
    pellark_request *r = qtx_req_queue_first(q);
    if (r)
        qtx_req_queue_remove(r);
    return r;
}

// ---- the queues of a channel ----

QTX_API int qtx_req_queues_init(nexora_channel *chan) {
    auto *iq = static_cast<qtx_issue_queues *>(kqtx_malloc(sizeof(qtx_issue_queues)));
    if (!iq)
        return -ENOMEM;
    // Zeroing also sets the starting state: no holds, no queued parts, sequence 0, and no
    // validator table, so check_part skips the per-type checks until one is set.
    memset(iq, 0, sizeof *iq);
    nexora_init_spin(&iq->issue_lock, "qtx_issue");
    nexora_init_spin(&iq->orq_lock, "qtx_orq");
    nexora_init_spin(&iq->parity_sub_lock, "qtx_parity_sub");
    qtx_req_queue_init(&iq->ordered, &iq->orq_lock, "Ordered Q", 1);
    qtx_req_queue_init(&iq->groomer_ordered, &iq->orq_lock, "Groomer Ordered Q", 1);
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        qtx_req_queue_init(&iq->host_read[b], &iq->orq_lock, "Read Q", 1);
        qtx_req_queue_init(&iq->groomer_read[b], &iq->orq_lock, "Read Q", 1);
    }
    qtx_req_queue_init(&iq->fail, &iq->orq_lock, "Fail Q", 0);
    qtx_req_queue_init(&iq->zero, &iq->orq_lock, "Zero Q", 1);
    qtx_req_queue_init(&iq->flush, &iq->issue_lock, "Flush Q", 0);
    qtx_req_queue_init(&iq->retry, &iq->parity_sub_lock, "RR Q", 0);
    qtx_req_queue_init(&iq->hold, &iq->orq_lock, "Hold Q", 0);

    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        // Each per-bank resource is a run of consecutive types: bank 3 has its command limit at
        // QTX_RES_BANK_CMD + 3.
        iq->res_max[QTX_RES_BANK_CMD + b] = kMaxBankCommands;
        iq->res_max[QTX_RES_BANK_PARAM + b] = kMaxBankCommands;
        iq->res_max[QTX_RES_BANK_EQ + b] = kMaxBankEqualization;
    }
    // A negative depth cast directly would become a huge limit, -1 turning into 4294967295. It
    // becomes 0 instead, which refuses any reservation of this type.
    iq->res_max[QTX_RES_NAND_BUSY] = read_pipe_depth > 0 ? (u32)read_pipe_depth : 0;
    iq->res_max[QTX_RES_PACKETIZER] = kMaxPacketizer;
    iq->res_max[QTX_RES_DEPACKETIZER] = kMaxPacketizer;
    iq->res_max[QTX_RES_FLUSH_PAGES] = kMaxFlushPages;
    iq->res_max[QTX_RES_DMA_WRITE] = kMaxDmaDescriptors;
    iq->res_max[QTX_RES_DMA_READ] = kMaxDmaDescriptors;
    nexora_init_spin(&iq->res_lock, "qtx_res");
    // Everything starts out available, so this copy must come after the last maximum is set.
    memcpy(iq->res_avail, iq->res_max, sizeof iq->res_avail);
    // Set last, because a non-null pointer is what submit and the submission holds take as a sign
    // that the queues exist.
    chan->issue = iq;
    return 0;
}

// Collects returned resources in res_returned without touching res_avail; counts needs an entry
// for every resource type. True means the needs-issue bit was raised. The worker is not kicked
// here, so a caller that wants it to run at once must do that.
QTX_API bool qtx_res_return(nexora_channel *chan, const u32 *counts) {
    qtx_issue_queues *iq = chan->issue;
    nexora_spin_lock_irqsave(&iq->res_lock);
    for (u32 t = 0; t < QTX_RES_TYPES; t++) iq->res_returned[t] += counts[t];
    // Must be worked out before the two marks are cleared below. A return nobody waited for, or
    // one with nothing queued, wakes nothing.
    const bool wake = (iq->res_awaited || iq->reissue_wanted) && __atomic_load_n(&iq->queued, __ATOMIC_RELAXED);
    iq->res_awaited = 0;
    iq->reissue_wanted = 0;
    nexora_spin_unlock_irqrestore(&iq->res_lock);
    if (wake) __atomic_or_fetch(&chan->sw_flags, QTX_SW_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
    return wake;
}

// Nothing is drained. Requests still queued would keep pointing into the freed block, so the
// queues must be empty and out of use by then; a second call finds null and returns.
QTX_API void qtx_req_queues_destroy(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (!iq)
        return;
    nexora_destroy_spin(&iq->issue_lock);
    nexora_destroy_spin(&iq->orq_lock);
    nexora_destroy_spin(&iq->parity_sub_lock);
    nexora_destroy_spin(&iq->res_lock);
    chan->issue = nullptr;
    kqtx_free(iq, sizeof *iq);
}

// ---- validation ----

QTX_API int qtx_req_validate_chain(pellark_request *h) {
    nexora_channel *chan = h->channel;
    h->flags |= QTX_REQF_HEAD;
    // The outstanding count must be set by the caller before submission, as both copies come from
    // it.
    h->unissued = h->outstanding;
    h->parts_at_submit = h->outstanding;

    int err = 0;
    pellark_request *r = h;
    pellark_request *last = h;
    // Keeps going after an error so that every part gets its head and fresh fields; the first
    // error found is the one returned.
    do {
        r->head = h;
        int e = check_part(chan, h, r);
        if (!e && r != h && !type_may_join(h, r))
            e = -EINVAL;
        if (e && !err)
            err = e;
        last = r;
        r = qtx_req_chain_next(r);
    } while (r != h);
    last->flags |= QTX_REQF_TAIL;

    if (err) {
        // Conversion waits until all parts are checked, because type_may_join compares each part
        // with the head's original type. One bad part fails the whole chain with the same error.
        make_failed_noop(h, err);
        for (r = qtx_req_chain_next(h); r != h; r = qtx_req_chain_next(r)) {
            // Dumped before the conversion, while the part still shows its own type.
            pellark_dump_request(r, "related:");
            make_failed_noop(r, err);
        }
    }
    return err;
}

QTX_API int qtx_req_validate_one(pellark_request *req) { return check_part(req->channel, head_of(req), req); }

// ---- submission ----

QTX_API int qtx_req_submit(pellark_request *head) { return submit(head, false); }

QTX_API int qtx_req_submit_deferred(pellark_request *head) { return submit(head, true); }

// Holds nest, so each needs its own release. The queues must exist, as the pointer is not checked.
QTX_API void qtx_req_hold_issue(nexora_channel *chan) { __atomic_add_fetch(&chan->issue->holds, 1, __ATOMIC_SEQ_CST); }

QTX_API void qtx_req_release_hold(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    // A release without a hold does nothing, and this early look avoids the lock in that case.
    if (!__atomic_load_n(&iq->holds, __ATOMIC_ACQUIRE))
        return;
    nexora_spin_lock_irqsave(&iq->orq_lock);
    // Checked again under the lock: two releases of one hold must not both count it down.
    u32 holds = __atomic_load_n(&iq->holds, __ATOMIC_ACQUIRE);
    if (!holds) {
        nexora_spin_unlock_irqrestore(&iq->orq_lock);
        return;
    }
    __atomic_sub_fetch(&iq->holds, 1, __ATOMIC_SEQ_CST);
    // Drains only when the count has reached zero: with two holds, the first release leaves 1 and
    // the chains stay where they are.
    release_held_locked(chan);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    // Looks at all queued work, not only what was just released, and kicks the worker after the
    // lock is dropped.
    if (__atomic_load_n(&iq->queued, __ATOMIC_ACQUIRE)) {
        set_needs_issue(chan);
        qtx_worker_kick(chan);
    }
}

QTX_API void qtx_req_hold_submissions(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (!iq)
        return;
    nexora_spin_lock_irqsave(&iq->orq_lock);
    // A flag, not a count: however often it is set, one release clears it.
    iq->submit_held = 1;
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
}

QTX_API void qtx_req_release_submissions(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (!iq)
        return;
    nexora_spin_lock_irqsave(&iq->orq_lock);
    iq->submit_held = 0;
    // Chains stay on the hold queue if an issue hold is still in force; the last
    // qtx_req_release_hold then queues them.
    release_held_locked(chan);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    if (__atomic_load_n(&iq->queued, __ATOMIC_ACQUIRE)) {
        set_needs_issue(chan);
        qtx_worker_kick(chan);
    }
}

QTX_API void qtx_req_requeue(nexora_channel *chan, pellark_request *req) { requeue(chan, req, false); }

QTX_API void qtx_req_requeue_front(nexora_channel *chan, pellark_request *req) { requeue(chan, req, true); }

QTX_API void qtx_req_fail(nexora_channel *chan, pellark_request *req) {
    qtx_issue_queues *iq = chan->issue;
    nexora_spin_lock_irqsave(&iq->orq_lock);
    // Failing a request twice, or after it has completed, changes nothing.
    if (req->queue == &iq->fail || (req->flags & QTX_REQF_COMPLETED)) {
        nexora_spin_unlock_irqrestore(&iq->orq_lock);
        return;
    }
    // A request that has already failed keeps its first status; only a fresh failure gets -EIO.
    if (!(req->flags & QTX_REQF_FAILED)) {
        req->flags |= QTX_REQF_FAILED;
        memset(req->status_area, 0, sizeof req->status_area);
        req->status = -EIO;
    }
    qtx_req_queue *q = req->queue;
    if (q) {
        // Subtracted while the request still names its queue, since removal clears that pointer. A
        // request from the hold queue was never counted, so the total stays as it is.
        if (q->counted) {
            __atomic_sub_fetch(&iq->queued, 1, __ATOMIC_SEQ_CST);
            if (counts_as_qos(chan, req))
                __atomic_sub_fetch(&iq->qos_queued, 1, __ATOMIC_SEQ_CST);
        }
        qtx_req_queue_remove(req);
    }
    qtx_req_queue_add_tail(&iq->fail, req);
    // The next pass completes it, whatever else that pass finds to do.
    __atomic_or_fetch(&chan->sw_flags, QTX_SW_NEEDS_COMPLETION, __ATOMIC_SEQ_CST);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
}
