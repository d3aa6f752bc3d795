// Request completion: the done tests of the counter windows, reaping the in-flight rings and the
// fail queue, completing requests and chains, the lookups by counter value, and read retry.
#include "channel/completion.h"

#include <string.h>

#include "channel/ebhdr.h"
#include "channel/eccfix.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/media/bank_cache.h"
#include "channel/mediaevt/mel.h"
#include "channel/service.h"
#include "channel/worker.h"
#include "devkit//ktime.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {

const char kMsgNoMemory[] = QTX_ERR "%s: cannot allocate %u bytes\n";
const char kMsgNoEccChunk[] = QTX_ERR "%s: no request found for ECC chunk %u.\n";
const char kMsgNoDepkt[] = QTX_ERR "%s: no request found for depacketizer cmd %u.\n";
const char kMsgPadRetryFailed[] =
    QTX_INF "%s: unexpected state: rrpss failed, rr_addr = %u:%u:%u, nv_addr = %u:%u.\n";
const char kMsgNoValidPads[] = QTX_INF "%s: unexpected state: no valid pads, LEB %u bank %u mask 0x%x.\n";
const char kMsgReadFailed[] = QTX_ERR "%s: Read request %p read failed (%u:%u - %u). EB read count = %u.\n";

constexpr u32 kNoPad = 0xFFFFFFFFu;  // a bank without a substitute pad
constexpr u64 kMappedFlags = QTX_REQF_MAPPED_FROM_DEV | QTX_REQF_MAPPED_TO_DEV;

const char *name(const nexora_channel *chan) { return qtx_chan_name(chan); }

void sw_set(nexora_channel *chan, u32 bits) { __atomic_or_fetch(&chan->sw_flags, bits, __ATOMIC_SEQ_CST); }

// A kick leaves the needs-issue bit for the worker's next poll and wakes the worker.
void kick_worker(nexora_channel *chan) {
    sw_set(chan, QTX_SW_NEEDS_ISSUE);
    qtx_worker_kick(chan);
}

pellark_request *head_of(pellark_request *r) { return r->head ? r->head : r; }

// A request's flags as another thread may be changing them (the bad-channel sweep fails what it
// takes out of the rings).
u64 flags_now(pellark_request *r) { return __atomic_load_n(&r->flags, __ATOMIC_ACQUIRE); }

u32 bank_count(const nexora_channel *chan) {
    const u32 b = chan->geom.banks;
    return b < 1 ? 1 : b > QTX_MAX_BANKS ? QTX_MAX_BANKS : b;
}

// first <= value < end at the width.
bool window_holds(const qtx_req_window &w, u32 value, u32 width) {
    return !qtx_seq_before(value, w.first, width) && qtx_seq_before(value, w.end, width);
}

bool seq_after(u32 a, u32 b) { return (i32)(a - b) > 0; }

// The counters the completion-ring service keeps, as they stand.
struct counters {
    u32 cmd;
    u32 packetizer;
    u32 report;
};

counters counters_now(nexora_channel *chan) {
    counters c{0, 0, 0};
    if (qtx_intr_state *is = chan->intr) {
        c.cmd = __atomic_load_n(&is->cmd_counter, __ATOMIC_ACQUIRE);
        c.packetizer = __atomic_load_n(&is->packetizer_counter, __ATOMIC_ACQUIRE);
        c.report = __atomic_load_n(&is->report_counter, __ATOMIC_ACQUIRE);
    }
    return c;
}

// ---- the done tests ----

// A read and the reads merged behind it are done together, once the last of them has all its
// descriptors done and the report the read ends with has come.
bool read_done(pellark_request *e, const counters &c) {
    pellark_request *m = e;
    while (m->merge_next) m = m->merge_next;
    if (!(flags_now(m) & QTX_REQF_ISSUED))
        return false;
    if (qtx_seq_before(c.cmd, m->win_cmd_done.end, QTX_SEQ_BITS_CMD))
        return false;
    return !qtx_seq_before(c.report, e->win_report.end - 1, QTX_SEQ_BITS_REPORT);
}

bool ordered_done(nexora_channel *chan, pellark_request *o, const counters &c) {
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        if (o->bank_end[b] == o->bank_first[b])
            continue;
        const u32 done = __atomic_load_n(&chan->nand.bank[b].completed, __ATOMIC_ACQUIRE);
        if (qtx_seq_before(done, o->bank_end[b], QTX_SEQ_BITS_BANK))
            return false;
    }
    if (o->win_packetizer.first != o->win_packetizer.end &&
        qtx_seq_before(c.packetizer, o->win_packetizer.end, QTX_SEQ_BITS_PACKETIZER))
        return false;
    // Durable data is done once every page it went into is programmed.
    if ((o->flags & QTX_REQF_SYNC_SET) && !seq_after(qtx_flush_oldest_incomplete(chan), o->win_flush.end))
        return false;
    return true;
}

// ---- reaping ----

void list_add(qtx_req_list *list, pellark_request *r) { qtx_req_list_add_before(&r->queue_link, list); }

pellark_request *list_pop(qtx_req_list *list) {
    if (qtx_req_list_empty(list))
        return nullptr;
    pellark_request *r = QTX_REQ_CONTAINER(list->next, pellark_request, queue_link);
    qtx_req_list_del(&r->queue_link);
    return r;
}

void reap_reads(nexora_channel *chan, const counters &c, qtx_req_list *list) {
    qtx_inflight_rings *in = chan->inflight;
    for (;;) {
        u32 at = __atomic_load_n(&in->read_consumer, __ATOMIC_ACQUIRE);
        if (at == __atomic_load_n(&in->read_producer, __ATOMIC_ACQUIRE))
            return;
        pellark_request *e = __atomic_load_n(&in->reads[at], __ATOMIC_ACQUIRE);
        if (!e || !read_done(e, c))
            return;
        // The sweep of a bad channel may have taken it meanwhile: it moves the consumer then.
        if (!__atomic_exchange_n(&in->reads[at], nullptr, __ATOMIC_ACQ_REL))
            return;
        __atomic_compare_exchange_n(&in->read_consumer, &at, (at + 1) & QTX_INFLIGHT_MASK, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
        __atomic_add_fetch(&in->read_bytes_done, e->length, __ATOMIC_SEQ_CST);
        for (u32 b = 0; b < QTX_MAX_BANKS; b++)
            if (e->bank_mask & (1u << b))
                __atomic_sub_fetch(&in->bank_inflight[b], 1, __ATOMIC_SEQ_CST);
        list_add(list, e);
    }
}

u32 reap_ordered(nexora_channel *chan, const counters &c, qtx_req_list *list) {
    qtx_inflight_rings *in = chan->inflight;
    u32 reaped = 0;
    for (;;) {
        u32 at = __atomic_load_n(&in->ordered_consumer, __ATOMIC_ACQUIRE);
        if (at == __atomic_load_n(&in->ordered_producer, __ATOMIC_ACQUIRE))
            break;
        pellark_request *o = __atomic_load_n(&in->ordered[at], __ATOMIC_ACQUIRE);
        if (!o || !ordered_done(chan, o, c))
            break;
        if (!__atomic_exchange_n(&in->ordered[at], nullptr, __ATOMIC_ACQ_REL))
            break;
        __atomic_compare_exchange_n(&in->ordered_consumer, &at, (at + 1) % in->ordered_slots, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
        __atomic_add_fetch(&in->ordered_bytes_done, o->length, __ATOMIC_SEQ_CST);
        list_add(list, o);
        reaped++;
    }
    return reaped;
}

// ---- read retry ----

u32 slot_bank(const nexora_channel *chan, const qtx_rr_slot *s) { return s->page % bank_count(chan); }

// The slot of the read's restart point.
qtx_rr_slot *slot_for(nexora_channel *chan, const pellark_request *r) {
    return qtx_rr_slot_of(chan, r->rr_leb, r->rr_page % bank_count(chan));
}

// The completion's calls into the client count themselves in: the requests' own callbacks may
// already have let a detach go on to remove the client and free it.
void report_errors(nexora_channel *chan, u16 leb, qtx_eb_info *ei) {
    qtx_chan_client_enter(chan);
    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
    if (ops && ops->eb_has_errors)
        ops->eb_has_errors(chan, leb, 0);
    else if (ei)
        __atomic_fetch_or(&ei->flags, QTX_EBI_GROOM_PENDING, __ATOMIC_SEQ_CST);
    qtx_chan_client_leave(chan);
}

// Retries are over: the failure is the client's to hear of, unless the read asked for quiet.
void retry_exhausted(nexora_channel *chan, pellark_request *r) {
    const u64 f = r->flags;
    if ((f & QTX_REQF_QUIET_READ) ||
        ((f & (QTX_REQF_INTERNAL_READ | QTX_REQF_NO_RETRY)) && !(f & QTX_REQF_EBHDR_READ)))
        return;
    qtx_eb_info *ei = qtx_chan_eb_info(chan, r->leb);
    u32 reads = 0;
    if (ei)
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
            const u32 n = __atomic_load_n(&ei->read_count[b], __ATOMIC_RELAXED);
            if (n > reads)
                reads = n;
        }
    kqtx_print(kMsgReadFailed, name(chan), (void *)r, (unsigned)r->leb, r->offset, r->length, reads);
    if (ei)
        __atomic_add_fetch(&ei->read_failures[r->bank < QTX_MAX_BANKS ? r->bank : 0], 1, __ATOMIC_SEQ_CST);
    report_errors(chan, r->leb, ei);
}

// Under "qtx_parity_sub": the next step of the slot's retry; its new state.
u32 retry_step(nexora_channel *chan, qtx_rr_slot *s, pellark_request *r) {
    qtx_retry_slot *rs = chan->retry_slots;
    switch (s->state) {
    case QTX_RR_STARTED:
        // A read can fail once for no lasting reason: the first retry reads as before.
        s->state = QTX_RR_FIRST;
        rs->retries++;
        break;
    case QTX_RR_FIRST: {
        const bool pads = chan->geom.read_retry && !(r->flags & QTX_REQF_INTERNAL_READ);
        if (pads) {
            s->tries = 0;
            s->pad = rs->last_good_pad[slot_bank(chan, s)] - 1;
            rs->pad_retries++;
        } else {
            s->pad = QTX_RR_NO_PAD;
        }
        if (qtx_rr_next_pad(chan, s, r)) {
            s->state = QTX_RR_PAD;
            break;
        }
        if (pads)
            kqtx_print(kMsgPadRetryFailed, name(chan), (unsigned)s->leb, (unsigned)s->page, s->offset,
                       (unsigned)r->leb, r->offset);
        s->state = qtx_rr_equalize(chan, s, r) ? QTX_RR_EQUALIZE : QTX_RR_DONE;
        break;
    }
    case QTX_RR_PAD:
        if (!qtx_rr_next_pad(chan, s, r))
            s->state = qtx_rr_equalize(chan, s, r) ? QTX_RR_EQUALIZE : QTX_RR_DONE;
        break;
    case QTX_RR_EQUALIZE:
        if (!qtx_rr_equalize(chan, s, r))
            s->state = QTX_RR_DONE;
        break;
    default:
        s->state = QTX_RR_DONE;
        break;
    }
    return s->state;
}

// Sends the read to the controller again, at the front of its queue.
void retry_read(nexora_channel *chan, qtx_rr_slot *s, pellark_request *r) {
    qtx_issue_queues *iq = chan->issue;
    r->status = 0;
    pellark_request *h = head_of(r);
    h->unissued++;
    r->flags &= ~(QTX_REQF_FAILED | QTX_REQF_ISSUED | QTX_REQF_COMPLETED | QTX_REQF_QUEUED);
    r->flags |= QTX_REQF_RETRIED;
    memset(r->status_area, 0, sizeof r->status_area);
    r->merge_head = r->merge_next = nullptr;
    memset(r->reserved_res, 0, sizeof r->reserved_res);
    memset(r->used_res, 0, sizeof r->used_res);
    r->queue_kind = QTX_QUEUE_ORDERED;
    r->res_state = 0;
    if (qtx_req_validate_one(r) == 0) {
        qtx_req_requeue_front(chan, r);
        return;
    }
    nexora_spin_lock_irqsave(&iq->parity_sub_lock);
    s->state = QTX_RR_ABANDONED;
    nexora_spin_unlock_irqrestore(&iq->parity_sub_lock);
    qtx_req_fail(chan, r);
    nexora_spin_lock_irqsave(&iq->parity_sub_lock);
    s->state = QTX_RR_DONE;
    nexora_spin_unlock_irqrestore(&iq->parity_sub_lock);
    sw_set(chan, QTX_SW_NEEDS_COMPLETION);
}

// The read leaves its slot. When it held the slot, the slot is freed (its outcome recorded first
// when asked) and goes to the oldest read waiting for it, whose retry runs in this pass.
void leave_slot(nexora_channel *chan, pellark_request *r, bool record, qtx_req_list *list) {
    qtx_rr_slot *s = static_cast<qtx_rr_slot *>(r->rr_slot);
    r->rr_slot = nullptr;
    if (!s)
        return;
    qtx_issue_queues *iq = chan->issue;
    nexora_spin_lock_irqsave(&iq->parity_sub_lock);
    const bool owned = s->owner == r;
    if (!owned && r->queue == &iq->retry)
        qtx_req_queue_remove(r);
    nexora_spin_unlock_irqrestore(&iq->parity_sub_lock);
    if (!owned)
        return;
    if (record)
        qtx_rr_finish(chan, s, r);

    pellark_request *next = nullptr;
    nexora_spin_lock_irqsave(&iq->parity_sub_lock);
    s->owner = nullptr;
    s->state = QTX_RR_IDLE;
    s->leb = QTX_LEB_NONE;
    s->pad = QTX_RR_NO_PAD;
    for (pellark_request *w = qtx_req_queue_first(&iq->retry); w; w = qtx_req_queue_next(&iq->retry, w)) {
        if (w->rr_slot == s) {
            qtx_req_queue_remove(w);
            qtx_rr_slot_start(chan, s, w);
            next = w;
            break;
        }
    }
    nexora_spin_unlock_irqrestore(&iq->parity_sub_lock);
    if (next)
        list_add(list, next);
}

// An uncorrectable read: true when it was sent again or waits for its slot, false when it
// completes now with its error.
bool read_retry(nexora_channel *chan, pellark_request *r, qtx_req_list *list) {
    qtx_issue_queues *iq = chan->issue;
    qtx_rr_slot *s = slot_for(chan, r);
    qtx_rr_slot *held = static_cast<qtx_rr_slot *>(r->rr_slot);
    if (held && held != s) {
        // It got past the trouble of its last slot and failed elsewhere.
        leave_slot(chan, r, true, list);
    } else {
        if (!(r->flags & QTX_REQF_INTERNAL_READ))
            r->flags &= ~QTX_REQF_SUB_PAD;
        if (!(r->flags & QTX_REQF_SUB_PAD))
            for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
                r->sub_pad[b] = kNoPad;
                r->sub_leb[b] = QTX_LEB_NONE;
            }
    }
    if (!s) {
        // Without a slot the read cannot be retried.
        retry_exhausted(chan, r);
        return false;
    }

    nexora_spin_lock_irqsave(&iq->parity_sub_lock);
    if (s->owner && s->owner != r) {
        r->rr_slot = s;
        qtx_req_queue_add_tail(&iq->retry, r);
        nexora_spin_unlock_irqrestore(&iq->parity_sub_lock);
        return true;
    }
    if (!s->owner)
        qtx_rr_slot_start(chan, s, r);
    if (s->state == QTX_RR_ABANDONED) {
        nexora_spin_unlock_irqrestore(&iq->parity_sub_lock);
        return false;
    }
    const u32 state = retry_step(chan, s, r);
    if (state != QTX_RR_DONE)
        s->attempts++;
    nexora_spin_unlock_irqrestore(&iq->parity_sub_lock);

    if (state == QTX_RR_DONE) {
        retry_exhausted(chan, r);
        return false;
    }
    retry_read(chan, s, r);
    return true;
}

// ---- completing ----

// Resources still held by the listed requests go back to the controller's returned counts; a
// pass that waited for them, or wants another go, is due.
void return_resources(nexora_channel *chan, qtx_req_list *list, int from_worker) {
    qtx_issue_queues *iq = chan->issue;
    u32 sum[QTX_RES_TYPES] = {};
    for (qtx_req_list *n = list->next; n != list; n = n->next) {
        pellark_request *r = QTX_REQ_CONTAINER(n, pellark_request, queue_link);
        if (!r->res_state)
            continue;
        for (u32 t = 0; t < QTX_RES_TYPES; t++) sum[t] += r->reserved_res[t];
        r->res_state = 0;
    }
    nexora_spin_lock_irqsave(&iq->res_lock);
    for (u32 t = 0; t < QTX_RES_TYPES; t++) iq->res_returned[t] += sum[t];
    if (iq->res_awaited) {
        iq->res_awaited = 0;
        __atomic_store_n(&iq->reissue_wanted, 1, __ATOMIC_SEQ_CST);
    }
    nexora_spin_unlock_irqrestore(&iq->res_lock);

    bool kick = false;
    if (qtx_inflight_rings *in = chan->inflight) {
        nexora_spin_lock_irqsave(&in->req_comp_lock);
        if (__atomic_exchange_n(&iq->reissue_wanted, 0, __ATOMIC_SEQ_CST)) {
            sw_set(chan, QTX_SW_NEEDS_ISSUE);
            kick = !from_worker && __atomic_load_n(&iq->queued, __ATOMIC_ACQUIRE);
        }
        nexora_spin_unlock_irqrestore(&in->req_comp_lock);
    }
    if (kick)
        kick_worker(chan);
}

// Gives back the I/O-context buffers the request holds: true when one of set A was among them.
bool release_buffers(nexora_channel *chan, pellark_request *r) {
    qtx_req_pool *pool = chan->req_pool;
    bool a = false;
    if (r->flags & QTX_REQF_IOC_A) {
        if (pool)
            qtx_ioc_release(&pool->ioc[QTX_IOC_SET_A], (int)r->ioc_a_slot);
        r->ioc_a_slot = QTX_REQ_NO_SLOT;
        a = true;
    }
    if ((r->flags & QTX_REQF_IOC_B) && pool)
        qtx_ioc_release(&pool->ioc[QTX_IOC_SET_B], (int)r->ioc_b_slot);
    if ((r->flags & QTX_REQF_IOC_C) && pool)
        qtx_ioc_release_mask(&pool->ioc[QTX_IOC_SET_C], r->ioc_c_mask);
    if (r->flags & QTX_REQF_IOC_B)
        r->ioc_b_slot = QTX_REQ_NO_SLOT;
    if (r->flags & QTX_REQF_IOC_C)
        r->ioc_c_mask = 0;
    r->flags &= ~(QTX_REQF_IOC_A | QTX_REQF_IOC_B | QTX_REQF_IOC_C);
    return a;
}

void buffers_released(nexora_channel *chan) {
    qtx_chan_client_enter(chan);
    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
    if (ops && ops->ioc_released)
        ops->ioc_released(chan);
    qtx_chan_client_leave(chan);
}

// The client hears of each LEB the request touched: whether it showed errors or read clean.
void report_touched(nexora_channel *chan, pellark_request *r) {
    qtx_chan_client_enter(chan);
    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
    const i32 n = r->touched_count < 0 ? 0 : r->touched_count > 2 ? 2 : r->touched_count;
    for (i32 i = 0; i < n; i++) {
        const u16 leb = r->touched_leb[i];
        qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
        bool errors = false;
        if (ei) {
            nexora_spin_lock_irqsave(&chan->ecc_count_lock);
            errors = qtx_chip_bitmap_count(ei->chip_errors) != 0;
            nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
            errors = errors || (__atomic_load_n(&ei->flags, __ATOMIC_ACQUIRE) & QTX_EBI_ERROR_SEEN);
        }
        // A copy of the LEB map is not the client's: its errors go to the map.
        if (qtx_leb_is_unusable(chan, leb) == QTX_LEB_MAP_COPY) {
            qtx_mel_copy_alert(chan, leb, errors);
            continue;
        }
        if (errors) {
            report_errors(chan, leb, ei);
        } else if (ops && ops->eb_checked_clean) {
            ops->eb_checked_clean(chan, leb, QTX_MAX_BANKS, QTX_LEB_NONE);
        } else if (ei) {
            __atomic_fetch_or(&ei->flags, QTX_EBI_SCAN_PENDING, __ATOMIC_SEQ_CST);
        }
    }
    qtx_chan_client_leave(chan);
}

// The last part of the chain is done: the chain's callback, the append position, the statistics,
// the return to the pool, and last of all the waiter, who may take the requests back at once.
void finish_chain(nexora_channel *chan, pellark_request *h, qtx_req_list *returned, bool released_a) {
    pellark_request *last = qtx_req_chain_last(h);
    u64 bytes = 0;
    pellark_request *p = h;
    do {
        bytes += p->media_bytes;
        if (p->flags & kMappedFlags) {
            qtx_request_dma_unmap(p);
            p->flags &= ~kMappedFlags;
        }
        p = qtx_req_chain_next(p);
    } while (p != h);

    // A chain its caller keeps may be taken back by the callback itself: what the rest needs is
    // read first.
    const u64 last_flags = last->flags;
    const i32 type = last->type;
    const bool groomer = h->flags & QTX_REQF_GROOMER;
    const u64 submitted = h->submit_usec;
    const qtx_log_addr appended = h->append_done;
    nexora_ioctx *ctx = h->ioctx ? h->ioctx : last->ioctx;

    if (h->callback)
        h->callback(h, returned, submitted, appended.leb);

    if ((type == QTX_REQ_APPEND || type == QTX_REQ_SET_APPEND_POINT) && chan->flush) {
        nexora_spin_lock_irqsave(&chan->flush->app_lock);
        chan->flush->app_done = appended;
        nexora_spin_unlock_irqrestore(&chan->flush->app_lock);
    }
    if (type >= 0 && type < (i32)QTX_REQ_TYPES) {
        qtx_req_type_stats &st = chan->type_stats[type];
        st.completed++;
        st.bytes += bytes;
        if (groomer)
            st.groomer_bytes += bytes;
        else
            st.host_bytes += bytes;
        const u64 now = nexora_getmicrotime();
        st.latency_usec += now > submitted ? now - submitted : 0;
    }
    if (released_a)
        buffers_released(chan);
    if (!(last_flags & QTX_REQF_KEEP))
        list_add(returned, h);
    if ((last_flags & QTX_REQF_WAITER) && ctx)
        qtx_request_complete(ctx);
}

void complete_one(nexora_channel *chan, pellark_request *r, qtx_req_list *list, qtx_req_list *returned) {
    qtx_issue_queues *iq = chan->issue;
    // An EB header chunk carries its own code and a copy on every pad: when it still decodes, the
    // reader corrects it in software and no read retry is needed.
    const bool uncorrectable = r->status == QTX_ERR_UNCORRECTABLE;
    if (uncorrectable && (r->flags & QTX_REQF_EBHDR_READ) && qtx_eb_header_check_request(chan, r)) {
        r->status = QTX_ERR_EBHDR;
        r->flags |= QTX_REQF_FAILED;
    } else if (uncorrectable && !(r->flags & QTX_REQF_NO_RETRY) && read_retry(chan, r, list)) {
        return;
    }
    if (r->rr_slot)
        leave_slot(chan, r, r->status == 0, list);

    // Under the queue lock, so that a sweep of a bad channel that still holds the request sees
    // it completed and does not queue it again.
    nexora_spin_lock_irqsave(&iq->orq_lock);
    r->flags |= QTX_REQF_COMPLETED;
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    const bool released_a = release_buffers(chan, r);
    // Bits a software decode corrected that the engine handed on as read.
    qtx_ecc_fix_apply(chan, r);
    report_touched(chan, r);

    pellark_request *h = head_of(r);
    if (r->status && !h->chain_error)
        h->chain_error = r->status;
    if (__atomic_sub_fetch(&h->outstanding, 1, __ATOMIC_SEQ_CST) != 0) {
        if (released_a)
            buffers_released(chan);
        return;
    }
    finish_chain(chan, h, returned, released_a);
}

// The lookups walk the issued requests of a ring from its consumer.
template <class Match>
pellark_request *find_read(nexora_channel *chan, Match match) {
    qtx_inflight_rings *in = chan->inflight;
    if (!in)
        return nullptr;
    const u32 producer = __atomic_load_n(&in->read_producer, __ATOMIC_ACQUIRE);
    u32 at = __atomic_load_n(&in->read_consumer, __ATOMIC_ACQUIRE);
    for (u32 seen = 0; seen < QTX_INFLIGHT_SLOTS && at != producer; seen++, at = (at + 1) & QTX_INFLIGHT_MASK) {
        pellark_request *r = __atomic_load_n(&in->reads[at], __ATOMIC_ACQUIRE);
        if (r && (flags_now(r) & QTX_REQF_ISSUED) && match(r))
            return r;
    }
    return nullptr;
}

}  // namespace

// ---- the slots ----

QTX_API int qtx_rr_slots_alloc(nexora_channel *chan) {
    qtx_rr_slots_free(chan);
    const u32 lebs = chan->geom.num_erase_blocks > 0x10000u ? 0x10000u : chan->geom.num_erase_blocks;
    auto *rs = static_cast<qtx_retry_slot *>(kqtx_malloc(sizeof(qtx_retry_slot)));
    if (!rs) {
        kqtx_print(kMsgNoMemory, name(chan), (unsigned)sizeof(qtx_retry_slot));
        return -ENOMEM;
    }
    memset(rs, 0, sizeof *rs);
    rs->count = lebs * QTX_RR_SLOTS_PER_LEB;
    const u32 bytes = rs->count * (u32)sizeof(qtx_rr_slot);
    rs->slots = static_cast<qtx_rr_slot *>(kqtx_vmalloc(bytes ? bytes : sizeof(qtx_rr_slot)));
    if (!rs->slots) {
        kqtx_print(kMsgNoMemory, name(chan), bytes);
        kqtx_free(rs, sizeof *rs);
        return -ENOMEM;
    }
    memset(rs->slots, 0, bytes);
    for (u32 i = 0; i < rs->count; i++) {
        rs->slots[i].state = QTX_RR_IDLE;
        rs->slots[i].leb = QTX_LEB_NONE;
        rs->slots[i].pad = QTX_RR_NO_PAD;
    }
    chan->retry_slots = rs;
    return 0;
}

QTX_API void qtx_rr_slots_free(nexora_channel *chan) {
    qtx_retry_slot *rs = chan->retry_slots;
    if (!rs)
        return;
    const u32 bytes = rs->count * (u32)sizeof(qtx_rr_slot);
    kqtx_vfree(rs->slots, bytes ? bytes : sizeof(qtx_rr_slot));
    kqtx_free(rs, sizeof *rs);
    chan->retry_slots = nullptr;
}

QTX_API qtx_rr_slot *qtx_rr_slot_of(nexora_channel *chan, u16 leb, u32 bank) {
    qtx_retry_slot *rs = chan->retry_slots;
    if (!rs || leb == QTX_LEB_NONE || bank >= QTX_RR_SLOTS_PER_LEB)
        return nullptr;
    const u32 i = (u32)leb * QTX_RR_SLOTS_PER_LEB + bank;
    return i < rs->count ? &rs->slots[i] : nullptr;
}

QTX_API void qtx_rr_slot_start(nexora_channel *, qtx_rr_slot *slot, pellark_request *req) {
    slot->state = QTX_RR_STARTED;
    slot->owner = req;
    slot->attempts = 0;
    slot->tries = 0;
    slot->leb = req->rr_leb;
    slot->page = req->rr_page;
    slot->offset = req->rr_offset;
    req->rr_slot = slot;
}

QTX_API bool qtx_rr_next_pad(nexora_channel *chan, qtx_rr_slot *slot, pellark_request *req) {
    if (slot->pad == QTX_RR_NO_PAD || !chan->retry_slots)
        return false;
    const u32 bank = slot_bank(chan, slot);
    const u32 mask = qtx_lebmap_usable_mask(chan, slot->leb, bank);
    if (!mask) {
        kqtx_print(kMsgNoValidPads, name(chan), (unsigned)slot->leb, bank, qtx_lebmap_plane_mask(chan, slot->leb, bank));
        return false;
    }
    slot->tries++;
    if (slot->tries > (u32)__builtin_popcount(mask))
        return false;
    const u32 total = chan->geom.total_pads;
    if (!total || total > QTX_MAX_TOTAL_PADS)
        return false;
    // The pad before the first, when the search starts afresh, is -1.
    const i64 from = (i64)(i32)slot->pad;
    for (u32 k = 1; k <= total; k++) {
        const u32 pad = (u32)(((from + k) % total + total) % total);
        if (!(mask & (1u << pad)))
            continue;
        slot->pad = pad;
        chan->retry_slots->pads_tried++;
        req->flags |= QTX_REQF_SUB_PAD;
        req->sub_leb[bank] = slot->leb;
        req->sub_pad[bank] = pad;
        return true;
    }
    return false;
}

// The slot enters its equalisation state with the bank cache's values and then walks the
// profile's offsets.
QTX_API bool qtx_rr_equalize(nexora_channel *chan, qtx_rr_slot *slot, pellark_request *req) {
    qtx_retry_slot *rs = chan->retry_slots;
    const bool more = slot->state == QTX_RR_EQUALIZE ? qtx_bank_cache_retry_step(chan, req, slot)
                                                     : qtx_bank_cache_retry_start(chan, req, slot);
    if (more && rs) {
        rs->retries++;
        rs->equalization_retries++;
    }
    return more;
}

QTX_API void qtx_rr_finish(nexora_channel *chan, qtx_rr_slot *slot, pellark_request *req) {
    qtx_retry_slot *rs = chan->retry_slots;
    const qtx_chan_geom &g = chan->geom;
    if (!rs)
        return;
    if (slot->state == QTX_RR_EQUALIZE) {
        qtx_bank_cache_record_retry(chan, req, slot);
        slot->state = QTX_RR_DONE;
        return;
    }
    if (slot->state == QTX_RR_PAD && slot->pad < g.total_pads) {
        rs->last_good_pad[slot_bank(chan, slot)] = slot->pad;
        if ((req->flags & QTX_REQF_SUB_PAD) && !(req->flags & QTX_REQF_INTERNAL_READ)) {
            const u32 planes = g.planes ? g.planes : 1;
            const u32 per_bank = g.total_pads * planes;
            for (u32 b = 0; b < bank_count(chan); b++) {
                const u32 pad = req->sub_pad[b];
                if (pad >= g.total_pads)
                    continue;
                const u16 leb = req->sub_leb[b] != QTX_LEB_NONE ? req->sub_leb[b] : slot->leb;
                qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
                if (ei)
                    ei->substitute_pad[b] = pad;
                if (retire_on_psub) {
                    nexora_spin_lock_irqsave(&chan->ecc_count_lock);
                    for (u32 plane = 0; plane < planes; plane++) {
                        const u32 chip = qtx_chip_index(g.total_pads, planes, b, plane, pad);
                        if (chip >= QTX_MAX_CHIPS)
                            continue;
                        if (ei) {
                            if (ei->error_level[chip] < QTX_CHIP_LEVEL_PAD_RETIRED)
                                ei->error_level[chip] = QTX_CHIP_LEVEL_PAD_RETIRED;
                            qtx_chip_bitmap_set(ei->chip_errors, chip);
                        }
                        u8 &count = chan->chip_error_count[b][chip % per_bank];
                        if (count < 255)
                            count++;
                    }
                    nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
                    // Its completion tells the client of the pad.
                    qtx_req_note_leb(chan, req, leb);
                } else {
                    qtx_chan_client_enter(chan);
                    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
                    if (ops && ops->eb_checked_clean)
                        ops->eb_checked_clean(chan, leb, b, leb);
                    else if (ei)
                        __atomic_fetch_or(&ei->flags, QTX_EBI_SCAN_PENDING, __ATOMIC_SEQ_CST);
                    qtx_chan_client_leave(chan);
                }
            }
        }
    }
    slot->state = QTX_RR_DONE;
}

// ---- reaping and completion ----

QTX_API int qtx_req_complete_list(nexora_channel *chan, qtx_req_list *list, int from_worker) {
    if (!chan->issue)
        return 0;
    return_resources(chan, list, from_worker);
    qtx_req_list returned;
    qtx_req_list_init(&returned);
    while (pellark_request *r = list_pop(list)) complete_one(chan, r, list, &returned);
    __atomic_store_n(&chan->last_completion_usec, nexora_getmicrotime(), __ATOMIC_RELEASE);
    int any = 0;
    while (pellark_request *h = list_pop(&returned)) {
        qtx_request_put_list(h);
        any = 1;
    }
    return any;
}

QTX_API bool qtx_chan_reap(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (!iq || !chan->inflight)
        return false;
    qtx_req_list list;
    qtx_req_list_init(&list);
    const counters c = counters_now(chan);
    reap_reads(chan, c, &list);
    const u32 ordered = reap_ordered(chan, c, &list);
    nexora_spin_lock_irqsave(&iq->orq_lock);
    while (pellark_request *r = qtx_req_queue_pop(&iq->fail)) list_add(&list, r);
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    qtx_req_complete_list(chan, &list, 1);
    return ordered != 0;
}

// ---- lookups ----

QTX_API pellark_request *qtx_req_find_in_completion_ring(nexora_channel *chan, u32 sequence) {
    return find_read(chan, [sequence](pellark_request *r) {
        return window_holds(r->win_report, sequence, QTX_SEQ_BITS_REPORT);
    });
}

QTX_API pellark_request *qtx_req_find_by_ecc_chunk(nexora_channel *chan, u32 chunk) {
    pellark_request *r =
        find_read(chan, [chunk](pellark_request *q) { return window_holds(q->win_ecc, chunk, QTX_SEQ_BITS_ECC); });
    if (!r)
        kqtx_print(kMsgNoEccChunk, name(chan), chunk);
    return r;
}

QTX_API pellark_request *qtx_req_find_by_depacketizer_cmd(nexora_channel *chan, u32 number) {
    pellark_request *r = find_read(chan, [number](pellark_request *q) {
        return window_holds(q->win_depacketizer, number, QTX_SEQ_BITS_DEPACKETIZER);
    });
    if (!r)
        kqtx_print(kMsgNoDepkt, name(chan), number);
    return r;
}

QTX_API pellark_request *qtx_req_find_ordered_by_bank(nexora_channel *chan, u32 bank, u32 count) {
    qtx_inflight_rings *in = chan->inflight;
    if (!in || bank >= QTX_MAX_BANKS)
        return nullptr;
    const u32 producer = __atomic_load_n(&in->ordered_producer, __ATOMIC_ACQUIRE);
    u32 at = __atomic_load_n(&in->ordered_consumer, __ATOMIC_ACQUIRE);
    for (u32 seen = 0; seen < in->ordered_slots && at != producer; seen++, at = (at + 1) % in->ordered_slots) {
        pellark_request *r = __atomic_load_n(&in->ordered[at], __ATOMIC_ACQUIRE);
        if (!r || !(flags_now(r) & QTX_REQF_ISSUED))
            continue;
        if (qtx_seq_before(r->bank_first[bank], count, QTX_SEQ_BITS_BANK) &&
            !qtx_seq_before(r->bank_end[bank], count, QTX_SEQ_BITS_BANK))
            return r;
    }
    return nullptr;
}

QTX_API bool qtx_req_next_in_flush_window(nexora_channel *chan, u32 sequence, u32 *cursor, pellark_request **out) {
    qtx_inflight_rings *in = chan->inflight;
    if (!in || !in->ordered)
        return false;
    u32 i = *cursor;
    for (; i < in->ordered_slots; i++) {
        pellark_request *r = __atomic_load_n(&in->ordered[i], __ATOMIC_ACQUIRE);
        if (!r || !(flags_now(r) & QTX_REQF_ISSUED))
            continue;
        if (seq_after(sequence, r->win_flush.first) && !seq_after(sequence, r->win_flush.end)) {
            *cursor = i + 1;
            *out = r;
            return true;
        }
    }
    *cursor = i;
    return false;
}

QTX_API void qtx_req_note_leb(nexora_channel *, pellark_request *req, u16 leb) {
    const i32 n = req->touched_count < 0 ? 0 : req->touched_count;
    for (i32 i = 0; i < n && i < 2; i++)
        if (req->touched_leb[i] == leb)
            return;
    if (n < 2) {
        req->touched_leb[n] = leb;
        req->touched_count = n + 1;
    }
}
