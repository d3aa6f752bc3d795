// The worker thread, the pipeline poll and the request watchdog.
#include "channel/worker.h"
#include "adapter/dump/dump.h"

#include <string.h>

#include "adapter/device.h"
#include "agents/groom/selector.h"
#include "channel/completion.h"
#include "channel/fail.h"
#include "channel/flush.h"
#include "channel/hw.h"
#include "channel/issue.h"
#include "channel/service.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"

volatile u32 qtx_worker_bad_polls;

namespace {

const char kMsgBusLost[] = QTX_ERR "%s: Detected lost bus enumeration.\n";
const char kMsgStuckOld[] = QTX_ERR "%s: Watchdog fired - %s stuck issued %lu (%lu, %lu) us ago\n";
const char kMsgStuckQuiet[] = QTX_ERR "%s: Watchdog fired - %s stuck issued %lu us ago last completion %lu us ago\n";
const char kMsgStuckReq[] = QTX_INF "%s: stuck req\n";
const char kMsgStuckOrdered[] = QTX_INF "%s: stuck ordered req\n";
const char kMsgFlushFailed[] = QTX_INF "%s: pipeline flush failed.\n";
const char kMsgStuckFlush[] =
    QTX_INF "%s: stuck flush %u:%u(%u) bank %u tag 0x%x seq %u bcomp 0x%x comp %u req %u.\n";
const char kMsgStillHandling[] = QTX_INF "%s: Still handling interrupts\n";
const char kDumpPrefix[] = "    ";

constexpr u32 kBusLost = 0xFFFFFFFFu;
constexpr int kFromDevice = 1;
// Bad-channel polls keep completions flagged once in this many.
constexpr u32 kBadPollKeep = 5;

// Software status bits that are work for the worker by themselves.
constexpr u32 kWorkBits =
    QTX_SW_STOP_WORKER | QTX_SW_NEEDS_ISSUE | QTX_SW_NEEDS_COMPLETION | QTX_SW_SYNC_DEADLINE | QTX_SW_POKE_GSELECT;

u32 sw(const nexora_channel *chan) { return __atomic_load_n(&chan->sw_flags, __ATOMIC_SEQ_CST); }
void sw_set(nexora_channel *chan, u32 bits) { __atomic_or_fetch(&chan->sw_flags, bits, __ATOMIC_SEQ_CST); }
void sw_clear(nexora_channel *chan, u32 bits) { __atomic_and_fetch(&chan->sw_flags, ~bits, __ATOMIC_SEQ_CST); }
bool sw_test_and_clear(nexora_channel *chan, u32 bits) {
    return __atomic_fetch_and(&chan->sw_flags, ~bits, __ATOMIC_SEQ_CST) & bits;
}

u32 chan_state(const nexora_channel *chan) { return __atomic_load_n(&chan->chan_state.state, __ATOMIC_ACQUIRE); }

u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }

u64 last_progress(const qtx_worker *w) { return __atomic_load_n(&w->last_progress_usec, __ATOMIC_ACQUIRE); }
void set_progress(qtx_worker *w, u64 now) { __atomic_store_n(&w->last_progress_usec, now, __ATOMIC_RELEASE); }

// When the last completion pass ran.
u64 last_completion(const nexora_channel *chan) {
    return __atomic_load_n(&chan->last_completion_usec, __ATOMIC_ACQUIRE);
}

// ---- the completion ring at its consumer ----

enum ring_look { kRingOff, kRingEmpty, kRingPending, kRingBusy };

// What the completion ring holds at its consumer. The consumer only moves while a service runs;
// with one running elsewhere the ring is that service's.
ring_look look_at_ring(nexora_channel *chan) {
    qtx_intr_state *is = chan->intr;
    qtx_chan_rings *r = chan->rings;
    if (!is || !qtx_rings_programmed(r))
        return kRingOff;
    nexora_spin_lock_irqsave(&is->lock);
    if (is->in_service) {
        nexora_spin_unlock_irqrestore(&is->lock);
        return kRingBusy;
    }
    const u32 at = is->consumer & (QTX_CPL_RING_ENTRIES - 1);
    kqtx_dma_sync(r->pdev, r->cpl_bus + 4ull * at, 4, kFromDevice);
    const u32 word = __atomic_load_n(&r->cpl[at], __ATOMIC_ACQUIRE);
    nexora_spin_unlock_irqrestore(&is->lock);
    return word == QTX_CPL_FILL ? kRingEmpty : kRingPending;
}

// ---- the watchdog ----

enum stuck_kind { kNotStuck, kStuckOld, kStuckQuiet };

// Work handed to the controller at `since_usec` is stuck when it is very old, or old while
// nothing else completed for a long time either.
stuck_kind stuck_rule(nexora_channel *chan, u64 now, u64 since_usec, u64 *age, u64 *quiet) {
    *age = since(now, since_usec);
    *quiet = since(now, last_completion(chan));
    if (*age > QTX_WATCHDOG_STUCK_USEC)
        return kStuckOld;
    if (*age > QTX_WATCHDOG_QUIET_USEC && *quiet > QTX_WATCHDOG_QUIET_USEC)
        return kStuckQuiet;
    return kNotStuck;
}

void watchdog_line(nexora_channel *chan, stuck_kind kind, const char *what, u64 now, u64 since_usec, u64 age,
                   u64 quiet) {
    if (__atomic_load_n(&chan->worker->pipeline_flush, __ATOMIC_ACQUIRE))
        return;
    const char *name = qtx_chan_name(chan);
    if (kind == kStuckOld)
        kqtx_print(kMsgStuckOld, name, what, (unsigned long)age, (unsigned long)now, (unsigned long)since_usec);
    else
        kqtx_print(kMsgStuckQuiet, name, what, (unsigned long)age, (unsigned long)quiet);
}

// The oldest entry of a ring when it was issued: the slot is read without a lock, as the issue
// pass publishes it before it moves the producer.
pellark_request *oldest_issued(pellark_request **slots, const volatile u32 *producer, const volatile u32 *consumer) {
    const u32 c = __atomic_load_n(consumer, __ATOMIC_ACQUIRE);
    if (c == __atomic_load_n(producer, __ATOMIC_ACQUIRE))
        return nullptr;
    pellark_request *r = __atomic_load_n(&slots[c], __ATOMIC_ACQUIRE);
    if (!r || !(__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & QTX_REQF_ISSUED))
        return nullptr;
    return r;
}

// A request of a ring: reported (on the second look) when stuck.
bool request_stuck(nexora_channel *chan, pellark_request *r, bool ordered, u64 now, bool report) {
    if (!r)
        return false;
    const u64 issued = r->issue_usec;
    u64 age, quiet;
    const stuck_kind kind = stuck_rule(chan, now, issued, &age, &quiet);
    if (kind == kNotStuck)
        return false;
    if (!report)
        return true;
    const char *name = qtx_chan_name(chan);
    watchdog_line(chan, kind, "request", now, issued, age, quiet);
    if (ordered && __atomic_load_n(&chan->worker->pipeline_flush, __ATOMIC_ACQUIRE)) {
        kqtx_print(kMsgFlushFailed, name);
        return true;
    }
    kqtx_print(ordered ? kMsgStuckOrdered : kMsgStuckReq, name);
    pellark_dump_request(r, kDumpPrefix);
    return true;
}

// The oldest flush record whose page went to the controller and is not done. A record not yet
// programmed is not the controller's: it waits for its data or its sync deadline.
bool flush_stuck(nexora_channel *chan, u64 now, bool report) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return false;
    nexora_spin_lock_irqsave(&fs->lock);
    if (fs->oldest == fs->next_program || fs->rec[fs->oldest].done) {
        nexora_spin_unlock_irqrestore(&fs->lock);
        return false;
    }
    const qtx_flush_record rec = fs->rec[fs->oldest];
    const u32 oldest = fs->oldest, next = fs->next_program;
    nexora_spin_unlock_irqrestore(&fs->lock);

    u64 age, quiet;
    const stuck_kind kind = stuck_rule(chan, now, rec.program_usec, &age, &quiet);
    if (kind == kNotStuck)
        return false;
    if (!report)
        return true;
    watchdog_line(chan, kind, "flush", now, rec.program_usec, age, quiet);
    const char *name = qtx_chan_name(chan);
    if (__atomic_load_n(&chan->worker->pipeline_flush, __ATOMIC_ACQUIRE)) {
        kqtx_print(kMsgFlushFailed, name);
        return true;
    }
    const u32 bank = rec.bank < QTX_MAX_BANKS ? rec.bank : 0;
    const u32 completed = __atomic_load_n(&chan->nand.bank[bank].completed, __ATOMIC_ACQUIRE);
    kqtx_print(kMsgStuckFlush, name, (unsigned)rec.leb, (unsigned)rec.programmed_page, (unsigned)rec.page,
               (unsigned)rec.bank, rec.tag, rec.sequence, completed, oldest, next);
    return true;
}

// One look for stuck work: the in-flight ring, then the ordered ring, then the flush records; the
// first stuck one counts. Nothing stuck is progress.
bool watchdog_look(nexora_channel *chan, u64 now, bool report) {
    qtx_inflight_rings *in = chan->inflight;
    if (in) {
        pellark_request *r = oldest_issued(in->reads, &in->read_producer, &in->read_consumer);
        if (request_stuck(chan, r, false, now, report))
            return true;
        if (in->ordered) {
            r = oldest_issued(in->ordered, &in->ordered_producer, &in->ordered_consumer);
            if (request_stuck(chan, r, true, now, report))
                return true;
        }
    }
    if (flush_stuck(chan, now, report))
        return true;
    set_progress(chan->worker, now);
    return false;
}

bool is_master(const nexora_channel *chan) { return !chan->master || chan->master == chan; }


}  // namespace

// Only a poll with completions flagged completes them.
QTX_API bool qtx_chan_failures_waiting(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (!iq)
        return false;
    nexora_spin_lock_irqsave(&iq->orq_lock);
    const bool waiting = iq->fail.count != 0;
    nexora_spin_unlock_irqrestore(&iq->orq_lock);
    return waiting;
}

// ---- the record ----

QTX_API int qtx_worker_init(nexora_channel *chan) {
    if (chan->worker)
        return 0;
    auto *w = static_cast<qtx_worker *>(kqtx_malloc(sizeof(qtx_worker)));
    if (!w)
        return -ENOMEM;
    memset(w, 0, sizeof *w);
    nexora_init_spin(&w->lock, "qtx_work_lk");
    nexora_condvar_init(&w->cv, "qtx_work_cv");
    nexora_init_spin(&w->exit_lock, "qtx_exit_lk");
    nexora_condvar_init(&w->exit_cv, "qtx_exit_cv");
    w->last_progress_usec = nexora_getmicrotime();
    w->bus_enum_check = 1;
    chan->worker = w;
    return 0;
}

QTX_API void qtx_worker_destroy(nexora_channel *chan) {
    qtx_worker *w = chan->worker;
    if (!w)
        return;
    nexora_condvar_destroy(&w->cv);
    nexora_destroy_spin(&w->lock);
    nexora_condvar_destroy(&w->exit_cv);
    nexora_destroy_spin(&w->exit_lock);
    chan->worker = nullptr;
    kqtx_free(w, sizeof *w);
}

// ---- waking ----

QTX_API bool qtx_worker_has_work(nexora_channel *chan) {
    const u32 flags = sw(chan);
    if (flags & kWorkBits)
        return true;
    if (!(flags & QTX_SW_COMPLETION_ARMED))
        return true;
    const u32 state = chan_state(chan);
    if (state != __atomic_load_n(&chan->last_seen_state, __ATOMIC_ACQUIRE))
        return true;
    if (state == NEXORA_CHANNEL_BAD)
        return false;
    qtx_worker *w = chan->worker;
    return w && since(nexora_getmicrotime(), last_progress(w)) > QTX_WATCHDOG_IDLE_USEC;
}

QTX_API bool qtx_worker_should_run(nexora_channel *chan) {
    if (sw(chan) & QTX_SW_WORKER_AWAKE)
        return false;
    return qtx_worker_has_work(chan);
}

QTX_API void qtx_worker_kick(nexora_channel *chan) {
    qtx_worker *w = chan->worker;
    if (!w || !qtx_worker_should_run(chan))
        return;
    nexora_spin_lock_irqsave(&w->lock);
    nexora_condvar_broadcast(&w->cv);
    nexora_spin_unlock_irqrestore(&w->lock);
}

// ---- the thread ----

QTX_API int qtx_worker_thread(void *arg) {
    auto *chan = static_cast<nexora_channel *>(arg);
    qtx_worker *w = chan->worker;
    kqtx_bind_kthread_to_node(nexora_nand_get_node(chan->device));
    sw_set(chan, QTX_SW_WORKER_AWAKE);
    u32 count = 0;
    u64 sleep_usec = 0;
    for (;;) {
        if (qtx_worker_should_run(chan)) {
            count++;
        } else {
            nexora_spin_lock_irqsave(&w->lock);
            for (;;) {
                if (qtx_worker_has_work(chan)) {
                    count++;
                    break;
                }
                sw_clear(chan, QTX_SW_WORKER_AWAKE);
                // A kick that saw the worker awake left its work for this look.
                if (qtx_worker_has_work(chan)) {
                    sw_set(chan, QTX_SW_WORKER_AWAKE);
                    count++;
                    break;
                }
                const int woken = nexora_condvar_timedwait_noload(&w->cv, &w->lock, sleep_usec);
                sw_set(chan, QTX_SW_WORKER_AWAKE);
                if (!woken) {
                    count = 1;
                    break;
                }
                count = 0;
            }
            nexora_spin_unlock_irqrestore(&w->lock);
        }

        sw_clear(chan, QTX_SW_SYNC_DEADLINE);
        if (sw_test_and_clear(chan, QTX_SW_POKE_GSELECT))
            qtx_groom_selector_poke(chan);

        sleep_usec = qtx_pipeline_poll(chan, 1);
        if (count % QTX_WORKER_BUSY_PASSES == 0)
            nexora_cond_resched();
        if (sw(chan) & QTX_SW_STOP_WORKER)
            break;
    }

    sw_clear(chan, QTX_SW_WORKER_AWAKE);
    nexora_spin_lock_irqsave(&w->exit_lock);
    sw_set(chan, QTX_SW_WORKER_EXITED);
    nexora_condvar_broadcast(&w->exit_cv);
    nexora_spin_unlock_irqrestore(&w->exit_lock);
    return 0;
}

// ---- the poll ----

QTX_API void qtx_chan_bus_enum_check(nexora_channel *chan) {
    qtx_worker *w = chan->worker;
    if (!w || !chan->regs || !__atomic_load_n(&w->bus_enum_check, __ATOMIC_ACQUIRE))
        return;
    if (qtx_nand_reg_read(chan->regs, QTX_NAND_BUS_ENUM) != kBusLost)
        return;
    kqtx_print(kMsgBusLost, qtx_chan_name(chan));
    __atomic_store_n(&w->bus_enum_check, 0u, __ATOMIC_RELEASE);
    qtx_chan_fail_now(chan, 1);
}

QTX_API u64 qtx_pipeline_poll(nexora_channel *chan, int from_worker) {
    const u64 now = nexora_getmicrotime();
    u64 t = qtx_flush_timer(chan, now);
    if (!from_worker) {
        qtx_chan_issue(chan, 0, nullptr);
        return t;
    }
    qtx_worker *w = chan->worker;

    const u32 state = chan_state(chan);
    if (state != __atomic_load_n(&chan->last_seen_state, __ATOMIC_ACQUIRE)) {
        qtx_chan_client_enter(chan);
        const qtx_client_ops *ops = qtx_chan_client_ops(chan);
        if (ops && ops->state_changed)
            ops->state_changed(chan, now);
        qtx_chan_client_leave(chan);
        __atomic_store_n(&chan->last_seen_state, state, __ATOMIC_RELEASE);
    }

    bool first_look = true, progress = false;
    for (;;) {
        if (sw_test_and_clear(chan, QTX_SW_NEEDS_COMPLETION) && qtx_chan_reap(chan)) {
            progress = true;
            if (w)
                set_progress(w, now);
        }
        if (!w || progress || qtx_chan_is_bad(chan) || since(now, last_progress(w)) < QTX_WATCHDOG_IDLE_USEC)
            break;
        qtx_chan_bus_enum_check(chan);
        if (!watchdog_look(chan, now, !first_look))
            break;
        if (!first_look) {
            qtx_chan_fail_now(chan, 1);
            break;
        }
        // Before anything is called stuck: a completion whose interrupt was lost.
        if (look_at_ring(chan) == kRingPending)
            qtx_chan_service(chan);
        first_look = false;
    }

    if (chan->regs && is_master(chan))
        qtx_chan_watchdog_rotate(chan, now);

    qtx_chan_issue(chan, 1, &t);

    switch (look_at_ring(chan)) {
    case kRingOff:
    case kRingEmpty:
        // A controller without programmed rings arms itself when they are programmed: only the
        // bit is set then, or the worker would find the disarmed interrupt to be work on every look.
        if (chan->intr && !(sw(chan) & QTX_SW_COMPLETION_ARMED))
            qtx_chan_intr_rearm(chan);
        break;
    case kRingPending:
        qtx_chan_service(chan);
        break;
    case kRingBusy:
        break;
    }

    if (qtx_chan_is_bad(chan) && (sw(chan) & QTX_SW_NEEDS_COMPLETION)) {
        kqtx_print(kMsgStillHandling, qtx_chan_name(chan));
        const u32 old = __atomic_fetch_add(&qtx_worker_bad_polls, 1u, __ATOMIC_SEQ_CST);
        // What the issue pass failed must still complete, or its callers wait for ever.
        if (old % kBadPollKeep && !qtx_chan_failures_waiting(chan))
            sw_clear(chan, QTX_SW_NEEDS_COMPLETION);
    }
    return t;
}
