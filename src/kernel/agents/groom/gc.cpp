// Groom control: the gc state's life, its work lists, groom and scan requests, the groom-failure
// policy and the compaction detach runs for the metadata checkpoint.
#include "agents/groom/gc.h"

#include "agents/groom/groomer.h"
#include "agents/groom/list.h"
#include "agents/groom/selector.h"
#include "agents/scanner/scanner.h"
#include "channel/fail.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "channel/submit.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/bdev/bdev.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/log/log.h"

namespace {

using namespace qtx_groom;

const char kMsgNoSpace[] = QTX_INF "%s: not enough free space in data log, gc is disabled.\n";
const char kMsgHalted[] = QTX_INF "%s: %s gc halted.\n";
const char kMsgCompacting[] =
    QTX_INF "%s: Compacting to free space for metadata storage.  This may take several minutes.\n";
const char kMsgCompactFailed[] = QTX_ERR "%s: Groomer error while making room for metadata (%lu free %lu needed)\n";
const char kMsgCompactShort[] = QTX_INF "%s: Failed to reclaim enough space.\n";
const char kMsgOverwrite[] =
    QTX_ERR "%s: To ensure data integrity, LBAs in the failed LEB (%u) must be overwritten before reboot.\n";
const char kMsgRetard1[] = QTX_ERR "%s:*  Too many LEBs avoiding groom. Turning on write retardation. (writes will be slow)\n";
const char kMsgRetard2[] = QTX_ERR "%s:*  Rewrite all bad sectors to remove this limitation.\n";
const char kMsgFailDevice[] = QTX_ERR "%s: failing device due too many groom failures.\n";
const char kMsgUnthrottle[] = QTX_INF "%s: removing write throttling due to data integrity failure.\n";
const char kMsgCured[] = QTX_INF "%s: EB %d emptied of failed data\n";

constexpr u32 kDefaultIdleRate = 1;
constexpr u32 kDefaultConsiderIdle = 1;
constexpr u32 kDefaultOldestMs = 30000;
constexpr u32 kDefaultThresholds[QTX_GC_CACHE_THRESHOLDS] = {15, 5, 2, 1};
// The effect averages are in hundredths of a percent, so each window starts at one half. From
// 5000, a sample of 7000 gives d = 2000 in qtx_gc_effect_update, and the window of 10 moves by
// (2000 + 1000) / 10 = 300 to 5300.
constexpr i32 kEffectStart = 5000;
// Failed LEBs 1 to 4 are only reported, 5 to 8 also put the device into reduced write mode, and
// the ninth fails the channel. Both limits are compared with the number of LEBs failed at that
// moment, which qtx_gc_cure_leb brings down again.
constexpr u32 kReducedAbove = 4;
constexpr u32 kFailAbove = 8;
constexpr u64 kCompactSliceUsec = 1000000;

u32 log_state(qtx_log *log) { return __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST); }
u32 gc_state(qtx_gc *gc) { return __atomic_load_n(&gc->state.state, __ATOMIC_SEQ_CST); }

// Stores the state whatever it was before, where qtx_transition_state moves only from the states
// it is given. The store and the broadcast share the lock, so a waiter that tests the word under
// it cannot miss the change.
void set_state_word(qtx_state *s, u32 v) {
    nexora_spin_lock_irqsave(&s->lock);
    __atomic_store_n(&s->state, v, __ATOMIC_SEQ_CST);
    nexora_condvar_broadcast(&s->cv);
    nexora_spin_unlock_irqrestore(&s->lock);
}

// LEB 0 is never a LEB of a log, whatever its range says.
bool in_log(qtx_log *log, u32 n) { return n && n >= log->first_leb && n < (u32)log->first_leb + log->leb_count; }

// The list a LEB in this processing state sits on, and its counter.
host_list *list_for(qtx_gc *gc, u32 proc, volatile u32 **count) {
    // Only the four pending states have a list. For every other state both the list and the
    // counter come back null, so a caller must either pass a pending state or test the counter.
    switch (proc) {
    case QTX_LEB_PROC_PENDING_URGENT_GROOM: *count = &gc->urgent_groom_count; return &gc->urgent_groom_list;
    case QTX_LEB_PROC_PENDING_NORMAL_GROOM: *count = &gc->groom_count; return &gc->groom_list;
    case QTX_LEB_PROC_PENDING_NORMAL_SCAN: *count = &gc->scan_count; return &gc->scan_list;
    case QTX_LEB_PROC_PENDING_URGENT_SCAN: *count = &gc->urgent_scan_count; return &gc->urgent_scan_list;
    default: *count = nullptr; return nullptr;
    }
}

// A d of -1 becomes 0xFFFFFFFF, and the addition wraps to one less. A counter at zero would wrap
// to a huge value and look like pending work.
void count_add(volatile u32 *c, int d) { __atomic_add_fetch(c, (u32)d, __ATOMIC_SEQ_CST); }

// Takes a LEB off the list its current processing state names (under "qtx_eb_maintainence").
void unlist(qtx_gc *gc, qtx_leb *l) {
    // A link that is on no list reads as empty, which is how this code tells whether a LEB is
    // queued.
    if (lst_empty(&l->gc_link))
        return;
    volatile u32 *count = nullptr;
    // The state has to be the one the LEB was queued under: call this before changing it, or the
    // wrong counter goes down.
    list_for(gc, qtx_leb_proc_state(l), &count);
    lst_del(&l->gc_link);
    if (count && *count)
        count_add(count, -1);
}

// The state must be one of the four pending ones, since the list and counter are used without a
// test. The LEB must be off every other list, and the caller sets its state.
void enlist_tail(qtx_gc *gc, qtx_leb *l, u32 proc) {
    volatile u32 *count = nullptr;
    host_list *h = list_for(gc, proc, &count);
    lst_add_tail(h, &l->gc_link);
    count_add(count, 1);
}

// Takes the first LEB of a list whose state moves to `to`; LEBs whose state no longer matches the
// list are dropped from it.
qtx_leb *take_first(host_list *h, volatile u32 *count, u32 from, u32 to) {
    // Runs under "qtx_eb_maintainence". The entry leaves the list and its counter before the state
    // is tried, so a stale LEB is uncounted too. The third argument of qtx_transition_state is the
    // number of accepted old states that follow it.
    while (!lst_empty(h)) {
        qtx_leb *l = leb_of(h->next);
        lst_del(&l->gc_link);
        count_add(count, -1);
        if (qtx_transition_state(&l->proc_state, to, 1, from))
            return l;
    }
    return nullptr;
}

// The atomic OR leaves the other flags of the block as they are. For a LEB without an info record
// the request is dropped silently.
void mark_eb(qtx_log *log, u16 n, u32 bit) {
    qtx_eb_info *ei = qtx_chan_eb_info(log->channel, n);
    if (ei)
        __atomic_fetch_or(&ei->flags, bit, __ATOMIC_SEQ_CST);
}

// Grooming has nothing under way and nothing queued.
bool stalled(qtx_gc *gc) {
    // No gc at all counts as stalled, so that the compaction wait can give up instead of using its
    // whole budget.
    if (!gc)
        return true;
    nexora_spin_lock(&gc->gc_lock);
    qtx_groomer *g = gc->groomers[0];
    // The state is read under the lock that guards the groomer slot. An empty slot counts as a
    // stopped groomer.
    const u32 s = g ? qtx_groomer_thread_state(g) : QTX_GRM_STOPPED;
    nexora_spin_unlock(&gc->gc_lock);
    return !qtx_gc_groom_pending(gc) && (s == QTX_GRM_WAITING || s == QTX_GRM_STOPPED);
}

}  // namespace

// ---- lifecycle ----

QTX_API int qtx_gc_alloc(qtx_log *log) {
    auto *gc = static_cast<qtx_gc *>(kqtx_malloc(sizeof(qtx_gc)));
    if (!gc)
        return -ENOMEM;
    // State 0 is the only one qtx_gc_init accepts. The locks and list heads are set up before the
    // pointer is published, because a reader may use them as soon as it sees the record.
    kqtx_memset(gc, 0, sizeof *gc);
    gc->log = log;
    qtx_state_init(&gc->state, 0, "qtx_gcs_state");
    nexora_init_spin(&gc->gc_lock, "qtx_ggc");
    nexora_mutex_init(&gc->halt_lock, "qtx_gc_halt");
    lst_init(&gc->urgent_groom_list);
    lst_init(&gc->groom_list);
    lst_init(&gc->scan_list);
    lst_init(&gc->urgent_scan_list);
    // The channel's issue pass reaches the record through the log from here on.
    __atomic_store_n(&log->gc, gc, __ATOMIC_RELEASE);
    return 0;
}

// Needs a record from qtx_gc_alloc in state 0. qtx_gc_halt brings the state back to 0, so the same
// record can be initialised again, which is why every figure and flag is reset here rather than
// relying on the zeroed allocation.
QTX_API int qtx_gc_init(qtx_log *log, u32 attach_flags) {
    qtx_gc *gc = log->gc;
    if (!gc || gc_state(gc) != 0)
        return -EINVAL;
    gc->enabled = !(disable_groomer || (attach_flags & QTX_ATTACH_NO_GROOM));
    gc->scanner_enabled = !disable_scanner;
    gc->paused = 0;
    log->groomed_bytes = 0;
    log->reclaimed_count = 0;
    log->reclaimed_bytes = 0;
    // A negative parameter is taken as 0; cast directly it would become a huge unsigned threshold.
    gc->groom_harder_threshold = groom_harder_threshold < 0 ? 0 : (u32)groom_harder_threshold;
    gc->consider_idle_rate = kDefaultConsiderIdle;
    gc->idle_groom_rate = kDefaultIdleRate;
    gc->oldest_interval_ms = kDefaultOldestMs;
    gc->oldest_count = log->format.cache ? 1 : 0;
    for (u32 i = 0; i < QTX_GC_CACHE_THRESHOLDS; i++)
        gc->cache_threshold[i] = kDefaultThresholds[i];
    gc->idle_sample_time = gc->oldest_pass_time = nexora_get_lbolt();
    __atomic_store_n(&gc->balance, (i64)0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gc->groom_rate, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gc->host_bytes, 0ull, __ATOMIC_SEQ_CST);
    gc->below_high_water = 0;
    gc->oldest_first = 0;
    gc->effect_samples = 0;
    for (u32 i = 0; i < QTX_GC_EFFECT_WINDOWS; i++)
        gc->effect[i] = kEffectStart;
    qtx_gc_compute_water_marks(gc);
    // Without a single erased LEB the gc is switched off, but the initialisation still succeeds
    // and the state still moves to INIT. qtx_gc_space_low then answers 0 throughout.
    if (gc->enabled && !__atomic_load_n(&log->erased_count, __ATOMIC_SEQ_CST)) {
        kqtx_print(kMsgNoSpace, qtx_log_dev_name(log));
        gc->enabled = 0;
    }
    set_state_word(&gc->state, QTX_GCS_INIT);
    return 0;
}

// Starts the groomer before the selector and takes the groomer down again if the selector fails.
// Returns an error from either start, 0 once INIT has become RUNNING, or 1 if the state was not
// INIT; in that last case both agents stay up until qtx_gc_halt.
QTX_API int qtx_gc_start(qtx_log *log) {
    qtx_gc *gc = log->gc;
    if (!gc)
        return -EINVAL;
    int rc = qtx_groomer_start(log, 0);
    if (rc)
        return rc;
    rc = qtx_groom_selector_start(log);
    if (rc) {
        qtx_groomer_stop(log, 0);
        return rc;
    }
    return qtx_transition_state(&gc->state, QTX_GCS_RUNNING, 1, (u32)QTX_GCS_INIT) ? 0 : 1;
}

QTX_API void qtx_gc_halt(qtx_log *log) {
    qtx_gc *gc = log->gc;
    if (!gc)
        return;
    // Two halts at once would each stop and free the same threads' records; the second waits
    // for the first and then finds nothing left to stop.
    nexora_mutex_lock(&gc->halt_lock);
    // The selector stops before the groomer, the reverse of the start. Leaving RUNNING first
    // already makes qtx_gc_check_high_water return early, so it no longer wakes the selector. The
    // halted message is printed only for a gc that was running.
    if (qtx_transition_state(&gc->state, QTX_GCS_ENDING, 1, (u32)QTX_GCS_RUNNING)) {
        qtx_groom_selector_stop(log);
        qtx_groomer_stop(log, 0);
        kqtx_print(kMsgHalted, qtx_log_dev_name(log), qtx_log_name(log));
    } else {
        // A start that failed half-way leaves agents behind only when one of them started; the
        // stop calls find nothing otherwise.
        qtx_groom_selector_stop(log);
        qtx_groomer_stop(log, 0);
    }
    // Every way through ends in state 0, including a gc that was only initialised or never got
    // that far, so halting twice does no harm.
    qtx_transition_state(&gc->state, 0, 3, 0u, (u32)QTX_GCS_INIT, (u32)QTX_GCS_ENDING);
    nexora_mutex_unlock(&gc->halt_lock);
}

// Does not stop the agents itself: qtx_gc_halt must have finished before, since the locks and the
// record they use are destroyed here.
QTX_API void qtx_gc_free(qtx_log *log) {
    qtx_gc *gc = log->gc;
    if (!gc)
        return;
    // The issue pass reads the credit and accounts its requests under the channel's "qtx_orq",
    // through the log's client table, which a failed attach still has in place: once the record is
    // unpublished, a pass that may still hold it is waited out before it goes.
    __atomic_store_n(&log->gc, (qtx_gc *)nullptr, __ATOMIC_SEQ_CST);
    if (log->channel && log->channel->issue) {
        // Taking and dropping the lock is the whole wait: a pass that read the old pointer did so
        // while holding it, and one that comes later finds null. The pointer must therefore be
        // cleared before this line.
        nexora_spin_lock_irqsave(&log->channel->issue->orq_lock);
        nexora_spin_unlock_irqrestore(&log->channel->issue->orq_lock);
    }
    qtx_gc_info_remove_dir(gc);
    // LEBs still listed keep their links into the record: they are cut loose first.
    nexora_spin_lock(&log->eb_maint_lock);
    host_list *lists[] = {&gc->urgent_groom_list, &gc->groom_list, &gc->scan_list, &gc->urgent_scan_list};
    for (host_list *h : lists)
        while (!lst_empty(h))
            lst_del(h->next);
    nexora_spin_unlock(&log->eb_maint_lock);
    nexora_destroy_spin(&gc->gc_lock);
    nexora_mutex_destroy(&gc->halt_lock);
    nexora_condvar_destroy(&gc->state.cv);
    nexora_destroy_spin(&gc->state.lock);
    kqtx_free(gc, sizeof *gc);
}

// ---- queries ----

QTX_API u32 qtx_gc_enabled(qtx_log *log) { return log->gc ? log->gc->enabled : 0; }
QTX_API u32 qtx_gc_scanner_enabled(qtx_log *log) { return log->gc ? log->gc->scanner_enabled : 0; }
QTX_API qtx_groomer *qtx_gc_groomer(qtx_gc *gc, u32 index) {
    return gc && index < QTX_GC_MAX_GROOMERS ? gc->groomers[index] : nullptr;
}

// Relaxed order is enough for a plain running total, since no other data is published through it.
QTX_API void qtx_gc_add_written(qtx_log *log, u64 bytes) {
    qtx_gc *gc = qtx_gc_of(log);
    if (gc)
        __atomic_add_fetch(&gc->host_bytes, bytes, __ATOMIC_RELAXED);
}

QTX_API void qtx_gc_kick(qtx_gc *gc) {
    if (!gc)
        return;
    qtx_groomer_wake(gc);
    qtx_groom_selector_wake(gc);
}

// Answers 2 or 0, not 1. The counters are read without the list lock here and in the two queries
// below, so an answer may be out of date by the time it is used; the take functions decide under
// the lock.
QTX_API int qtx_gc_urgent_groom_pending(qtx_gc *gc) {
    return gc && __atomic_load_n(&gc->urgent_groom_count, __ATOMIC_SEQ_CST) ? 2 : 0;
}
QTX_API int qtx_gc_groom_pending(qtx_gc *gc) {
    return gc && (__atomic_load_n(&gc->urgent_groom_count, __ATOMIC_SEQ_CST) ||
                  __atomic_load_n(&gc->groom_count, __ATOMIC_SEQ_CST));
}
QTX_API int qtx_gc_scan_pending(qtx_gc *gc) {
    return gc && (__atomic_load_n(&gc->urgent_scan_count, __ATOMIC_SEQ_CST) ||
                  __atomic_load_n(&gc->scan_count, __ATOMIC_SEQ_CST));
}

QTX_API int qtx_log_is_stopping(qtx_log *log) {
    const u32 s = log_state(log);
    return s == QTX_LOG_AGENTS_QUIESCING || s == QTX_LOG_UNRECOVERABLE_ERROR;
}

// Says whether grooming should make room. It is 0 with the gc off or with a log whose head and
// tail are the same LEB. Otherwise the latched high-water flag decides, or during a compaction the
// target: with 4000 wanted, 3999 erased packets answer 1 and 4000 answer 0.
QTX_API int qtx_gc_space_low(qtx_log *log) {
    qtx_gc *gc = log->gc;
    if (!gc || !gc->enabled)
        return 0;
    nexora_spin_lock(&log->leb_lock);
    const bool one_leb = log->head == log->tail;
    const u64 erased = log->erased_packets;
    nexora_spin_unlock(&log->leb_lock);
    if (one_leb)
        return 0;
    if (__atomic_load_n(&gc->below_high_water, __ATOMIC_SEQ_CST))
        return 1;
    return log_state(log) == QTX_LOG_COMPACTING && erased < __atomic_load_n(&gc->compaction_target, __ATOMIC_SEQ_CST);
}

// Under the log's "qtx_leb", from the reserve check.
QTX_API void qtx_gc_check_high_water(qtx_log *log, u64 free_packets) {
    qtx_gc *gc = qtx_gc_of(log);
    if (!gc || gc_state(gc) != QTX_GCS_RUNNING)
        return;
    // The exchange wakes the selector only on the way down through the mark. With a mark of 1000,
    // 1001 free packets clear the flag, 1000 set it and wake the selector, and a following 990
    // finds it set and wakes nobody.
    if (free_packets > qtx_gc_high_water(log)) {
        __atomic_store_n(&gc->below_high_water, 0u, __ATOMIC_SEQ_CST);
    } else if (!__atomic_exchange_n(&gc->below_high_water, 1u, __ATOMIC_SEQ_CST)) {
        qtx_groom_selector_wake(gc);
    }
}

// ---- work lists ----

QTX_API qtx_leb *qtx_gc_next_groom_leb(qtx_gc *gc, int *urgent) {
    // The urgent list is emptied before the normal one is touched. Moving to GROOM under the lock
    // hands the LEB to one caller, who gives it up through qtx_gc_requeue_groom, qtx_gc_return_leb
    // or qtx_gc_groom_failed. With nothing to do the result is null and *urgent is 0.
    qtx_log *log = gc->log;
    nexora_spin_lock(&log->eb_maint_lock);
    qtx_leb *l = take_first(&gc->urgent_groom_list, &gc->urgent_groom_count, QTX_LEB_PROC_PENDING_URGENT_GROOM,
                            QTX_LEB_PROC_GROOM);
    if (l) {
        *urgent = 1;
    } else {
        l = take_first(&gc->groom_list, &gc->groom_count, QTX_LEB_PROC_PENDING_NORMAL_GROOM, QTX_LEB_PROC_GROOM);
        *urgent = 0;
    }
    nexora_spin_unlock(&log->eb_maint_lock);
    return l;
}

// The LEB goes to the front of the normal list, ahead of the order by valid count, even if it came
// from the urgent one. Its groom reason stays, so a requested LEB still gets the request rate in
// qtx_gc_groom_rate.
QTX_API void qtx_gc_requeue_groom(qtx_gc *gc, qtx_leb *l) {
    qtx_log *log = gc->log;
    nexora_spin_lock(&log->eb_maint_lock);
    if (qtx_transition_state(&l->proc_state, QTX_LEB_PROC_PENDING_NORMAL_GROOM, 1, (u32)QTX_LEB_PROC_GROOM)) {
        lst_del(&l->gc_link);
        lst_add_head(&gc->groom_list, &l->gc_link);
        count_add(&gc->groom_count, 1);
    }
    nexora_spin_unlock(&log->eb_maint_lock);
}

// Returns 0 once the LEB is queued, or -1 without a gc, for a LEB outside the log or for a state
// that refuses. A LEB may be taken in the middle of a scan: qtx_gc_scan_done moves only from SCAN
// and so leaves the pending groom alone.
QTX_API int qtx_gc_queue_groom(qtx_log *log, u16 n, u32 reason) {
    qtx_gc *gc = log->gc;
    if (!gc || !in_log(log, n))
        return -1;
    qtx_leb *l = &log->lebs[n];
    nexora_spin_lock(&log->eb_maint_lock);
    // Kept from before the transition, because the old state names the list and counter the LEB
    // has to be taken off.
    const u32 was = qtx_leb_proc_state(l);
    // The reason is set only for a LEB that is queued: a refused request must not overwrite the
    // reason of a LEB already on its way (an urgent request's rate depends on it).
    if (!qtx_transition_state(&l->proc_state, QTX_LEB_PROC_PENDING_NORMAL_GROOM, 4, (u32)QTX_LEB_PROC_NORMAL,
                              (u32)QTX_LEB_PROC_PENDING_NORMAL_SCAN, (u32)QTX_LEB_PROC_PENDING_URGENT_SCAN,
                              (u32)QTX_LEB_PROC_SCAN)) {
        nexora_spin_unlock(&log->eb_maint_lock);
        return -1;
    }
    __atomic_store_n(&l->groom_reason, reason, __ATOMIC_SEQ_CST);
    if (!lst_empty(&l->gc_link)) {
        volatile u32 *count = nullptr;
        list_for(gc, was, &count);
        lst_del(&l->gc_link);
        if (count && *count)
            count_add(count, -1);
    }
    const u32 v = __atomic_load_n(&l->valid, __ATOMIC_SEQ_CST);
    // The list runs from most to least valid, and a newcomer goes after its equals. Into 900, 500,
    // 300 a LEB with 500 goes between 500 and 300. One with 100 finds nothing smaller, so pos
    // stays the list head and it lands at the tail. Counts that change later do not reorder the
    // list.
    host_list *pos = &gc->groom_list;
    for (host_list *e = gc->groom_list.next; e != &gc->groom_list; e = e->next)
        if (__atomic_load_n(&leb_of(e)->valid, __ATOMIC_SEQ_CST) < v) {
            pos = e;
            break;
        }
    lst_add_tail(pos, &l->gc_link);  // just before pos
    count_add(&gc->groom_count, 1);
    nexora_spin_unlock(&log->eb_maint_lock);
    return 0;
}

// Urgent scans come first. The LEB leaves in state SCAN, and qtx_gc_scan_done puts it back to
// NORMAL unless a groom request has claimed it in the meantime.
QTX_API qtx_leb *qtx_gc_next_scan_leb(qtx_log *log) {
    qtx_gc *gc = log->gc;
    if (!gc)
        return nullptr;
    nexora_spin_lock(&log->eb_maint_lock);
    qtx_leb *l = take_first(&gc->urgent_scan_list, &gc->urgent_scan_count, QTX_LEB_PROC_PENDING_URGENT_SCAN,
                            QTX_LEB_PROC_SCAN);
    if (!l)
        l = take_first(&gc->scan_list, &gc->scan_count, QTX_LEB_PROC_PENDING_NORMAL_SCAN, QTX_LEB_PROC_SCAN);
    nexora_spin_unlock(&log->eb_maint_lock);
    return l;
}

QTX_API void qtx_gc_scan_done(qtx_log *log, qtx_leb *l) {
    nexora_spin_lock(&log->eb_maint_lock);
    qtx_transition_state(&l->proc_state, QTX_LEB_PROC_NORMAL, 1, (u32)QTX_LEB_PROC_SCAN);
    nexora_spin_unlock(&log->eb_maint_lock);
}

// Makes a LEB urgent groom work. 0 means queued, remembered for later or nothing to do: no gc, an
// erased LEB, or one already urgent, being groomed, failed or in the BRICK state. -EBADF is a LEB
// outside the log, -ENOSPC an unusable one and -EINVAL an unknown processing state.
QTX_API int qtx_leb_request_groom(qtx_log *log, u16 n) {
    qtx_gc *gc = qtx_gc_of(log);
    if (!gc)
        return 0;
    if (!in_log(log, n))
        return -EBADF;
    if (qtx_leb_is_unusable(log->channel, n))
        return -ENOSPC;
    qtx_leb *l = &log->lebs[n];
    if (qtx_leb_func_state(l) == QTX_LEB_FUNC_ERASED)
        return 0;
    // Only a running log's groomer takes work: a request that comes earlier, or while the agents
    // are stopping, waits in the EB-info flags for the selector's replay. Queued otherwise it
    // would sit in PENDING_URGENT_GROOM on no list, and never run.
    if (log_state(log) != QTX_LOG_RUNNING) {
        mark_eb(log, n, QTX_EBI_GROOM_PENDING);
        return 0;
    }
    int result = -EINVAL;
    nexora_spin_lock(&log->eb_maint_lock);
    const u32 s = qtx_leb_proc_state(l);
    switch (s) {
    case QTX_LEB_PROC_NORMAL:
    case QTX_LEB_PROC_SCAN:
        result = 2;
        break;
    case QTX_LEB_PROC_PENDING_NORMAL_SCAN:
    case QTX_LEB_PROC_PENDING_URGENT_SCAN:
    case QTX_LEB_PROC_PENDING_NORMAL_GROOM:
        result = 1;
        break;
    case QTX_LEB_PROC_PENDING_URGENT_GROOM:
    case QTX_LEB_PROC_GROOM:
    case QTX_LEB_PROC_DATA_INTEGRITY_FAIL:
    case QTX_LEB_PROC_BRICK:
        result = 0;
        break;
    default:
        break;
    }
    if (result <= 0) {
        nexora_spin_unlock(&log->eb_maint_lock);
        return result;
    }
    // Both results queue the LEB: one taken from NORMAL (or from a scan) is urgent work as much as
    // one taken from a pending list.
    unlist(gc, l);
    // Comes after unlist, which still needs the old state to find the right counter. Setting the
    // state without a transition is possible because the state was read under the same lock.
    qtx_leb_set_proc_state(l, QTX_LEB_PROC_PENDING_URGENT_GROOM);
    enlist_tail(gc, l, QTX_LEB_PROC_PENDING_URGENT_GROOM);
    __atomic_store_n(&l->groom_reason, (u32)QTX_GROOM_REASON_REQUEST, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&log->eb_maint_lock);
    qtx_groomer_wake(gc);
    return 0;
}

// Without a gc or a scanner the request waits in the EB-info flags, where the groom selector's
// replay finds it once both run.
QTX_API int qtx_leb_request_scan(qtx_log *log, u16 n, int urgent) {
    qtx_gc *gc = qtx_gc_of(log);
    // A request that cannot be served yet still answers 0, and a LEB outside the log is then
    // ignored without an error.
    if (!gc || !__atomic_load_n(&log->scanner, __ATOMIC_ACQUIRE)) {
        if (in_log(log, n))
            mark_eb(log, n, QTX_EBI_SCAN_PENDING);
        return 0;
    }
    if (!in_log(log, n))
        return -EBADF;
    if (qtx_leb_is_unusable(log->channel, n))
        return -ENOSPC;
    const u32 ls = log_state(log);
    // Unlike a groom request, a scan is still queued while the agents are quiescing. In other
    // states the request is flagged for later and also reported as -EINVAL.
    if (ls != QTX_LOG_RUNNING && ls != QTX_LOG_AGENTS_QUIESCING) {
        mark_eb(log, n, QTX_EBI_SCAN_PENDING);
        return -EINVAL;
    }
    qtx_leb *l = &log->lebs[n];
    nexora_spin_lock(&log->eb_maint_lock);
    const u32 was = qtx_leb_proc_state(l);
    const u32 to = urgent ? QTX_LEB_PROC_PENDING_URGENT_SCAN : QTX_LEB_PROC_PENDING_NORMAL_SCAN;
    // An urgent request may overtake a pending normal scan, but a normal one never lowers an
    // urgent one. A LEB already queued as asked, being scanned or in any groom state gives -EBUSY.
    const bool moved = urgent ? qtx_transition_state(&l->proc_state, to, 2, (u32)QTX_LEB_PROC_NORMAL,
                                                     (u32)QTX_LEB_PROC_PENDING_NORMAL_SCAN)
                              : qtx_transition_state(&l->proc_state, to, 1, (u32)QTX_LEB_PROC_NORMAL);
    if (!moved) {
        nexora_spin_unlock(&log->eb_maint_lock);
        return -EBUSY;
    }
    // Only an urgent request that overtakes a normal one should find the LEB listed here; it has
    // to leave that list and its count before it joins the other.
    if (!lst_empty(&l->gc_link)) {
        volatile u32 *count = nullptr;
        list_for(gc, was, &count);
        lst_del(&l->gc_link);
        if (count && *count)
            count_add(count, -1);
    }
    enlist_tail(gc, l, to);
    nexora_spin_unlock(&log->eb_maint_lock);
    qtx_scanner_kick(log);
    return 0;
}

// Ends a groom. Only GROOM moves back to NORMAL, so a LEB marked as failed stays failed, while the
// reason is cleared in either case. The hold is released last, outside the lock, once the state is
// settled.
QTX_API void qtx_gc_return_leb(qtx_log *log, u16 n) {
    qtx_leb *l = &log->lebs[n];
    nexora_spin_lock(&log->eb_maint_lock);
    qtx_transition_state(&l->proc_state, QTX_LEB_PROC_NORMAL, 1, (u32)QTX_LEB_PROC_GROOM);
    __atomic_store_n(&l->groom_reason, (u32)QTX_GROOM_REASON_NONE, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&log->eb_maint_lock);
    qtx_leb_release_hold(log, n);
}

// ---- compaction ----

QTX_API void qtx_gc_begin_compaction(qtx_gc *gc) {
    // The exchange returns the old value, so only the call that really lifted the pause wakes the
    // agents.
    if (gc && __atomic_exchange_n(&gc->paused, 0u, __ATOMIC_SEQ_CST) && gc_state(gc) == QTX_GCS_RUNNING)
        qtx_gc_kick(gc);
}

QTX_API void qtx_gc_end_compaction(qtx_gc *gc) {
    if (!gc || gc_state(gc) != QTX_GCS_RUNNING)
        return;
    __atomic_store_n(&gc->paused, 1u, __ATOMIC_SEQ_CST);
    // The lock covers only the read of the slot. It is a spin lock, so it must be dropped before
    // the wait for the groomer, which can sleep.
    nexora_spin_lock(&gc->gc_lock);
    qtx_groomer *g = gc->groomers[0];
    nexora_spin_unlock(&gc->gc_lock);
    if (g)
        qtx_groomer_wait_idle(g);
}

// Lets the groomer run until the wanted number of packets is erased, then pauses it again. Only an
// unrecoverable log gives -EIO. Running out of time or of work returns 0 with a message, so a
// caller that depends on the room must check erased_packets itself.
QTX_API int qtx_gc_compact_for_metadata(qtx_device *dev, u64 needed) {
    qtx_log *log = &dev->log;
    qtx_gc *gc = log->gc;
    qtx_gc_begin_compaction(gc);
    kqtx_print(kMsgCompacting, qtx_device_get_bus_name(dev));
    // Set before the kick, so that the agents it wakes already find the target qtx_gc_space_low
    // compares with.
    if (gc)
        __atomic_store_n(&gc->compaction_target, needed, __ATOMIC_SEQ_CST);
    qtx_gc_kick(gc);
    // The erased list's growth is signalled without the statistics lock: the wait goes in slices
    // so that a signal that slips by costs no more than one of them.
    // A slice that ends with the groomer idle, nothing queued and no LEB erased since the last
    // one ends the wait too: no more room is coming.
    const u64 budget = (u64)(compaction_timeout_ms < 0 ? 0 : compaction_timeout_ms) * 1000;
    u64 waited = 0, seen = __atomic_load_n(&log->erased_packets, __ATOMIC_SEQ_CST);
    nexora_spin_lock(&dev->stats_lock);
    while (needed > __atomic_load_n(&log->erased_packets, __ATOMIC_SEQ_CST) &&
           log_state(log) != QTX_LOG_UNRECOVERABLE_ERROR && waited < budget) {
        const u64 slice = budget - waited < kCompactSliceUsec ? budget - waited : kCompactSliceUsec;
        const u64 took = nexora_condvar_timedwait_noload_elapsed(&log->leb_avail, &dev->stats_lock, slice);
        waited += took;
        const u64 now = __atomic_load_n(&log->erased_packets, __ATOMIC_SEQ_CST);
        // Only a slice that ran its full length can end the wait early. One cut short by a signal
        // shows that something happened, so the loop tests the target again.
        if (took >= slice && now == seen && stalled(gc))
            break;
        seen = now;
    }
    nexora_spin_unlock(&dev->stats_lock);
    const u64 erased = __atomic_load_n(&log->erased_packets, __ATOMIC_SEQ_CST);
    if (log_state(log) == QTX_LOG_UNRECOVERABLE_ERROR) {
        kqtx_print(kMsgCompactFailed, qtx_device_get_bus_name(dev), (unsigned long)erased, (unsigned long)needed);
        qtx_gc_end_compaction(gc);
        return -EIO;
    }
    if (needed > erased)
        kqtx_print(kMsgCompactShort, qtx_device_get_bus_name(dev));
    qtx_gc_end_compaction(gc);
    return 0;
}

// ---- groom failures and cured LEBs ----

QTX_API int qtx_gc_groom_failed(qtx_log *log, u16 n, qtx_leb *l) {
    qtx_gc *gc = log->gc;
    if (!gc)
        return 0;
    // The count is taken together with the transition, so a LEB that was no longer in GROOM is
    // neither counted nor reported, though its hold is still released below.
    nexora_spin_lock(&log->eb_maint_lock);
    const bool moved =
        qtx_transition_state(&l->proc_state, QTX_LEB_PROC_DATA_INTEGRITY_FAIL, 1, (u32)QTX_LEB_PROC_GROOM);
    const u32 count = moved ? ++gc->dif_count : gc->dif_count;
    nexora_spin_unlock(&log->eb_maint_lock);
    const char *name = qtx_log_dev_name(log);
    if (moved && count <= kFailAbove) {
        kqtx_print(kMsgOverwrite, name, (unsigned)n);
        // Only the normal mode is replaced. A mode set earlier for another reason keeps that
        // reason, and qtx_gc_cure_leb will then not lift it.
        if (count > kReducedAbove && log->device &&
            qtx_device_write_mode(log->device) == QTX_WRITE_MODE_NORMAL) {
            qtx_device_set_write_mode(log->device, QTX_WRITE_MODE_REDUCED, QTX_GC_WRITE_MODE_REASON);
            kqtx_print(kMsgRetard1, name);
            kqtx_print(kMsgRetard2, name);
        }
    } else if (moved) {
        kqtx_print(kMsgFailDevice, name);
        qtx_chan_fail(log->channel);
        // Also wakes whoever waits on the log's state. A compaction under way sees this state and
        // returns -EIO.
        set_state_word(&log->state, QTX_LOG_UNRECOVERABLE_ERROR);
    }
    qtx_leb_release_hold(log, n);
    return 0;
}

// Returns a failed LEB to NORMAL once it holds no valid packets, and true only for the call that
// did so.
QTX_API bool qtx_gc_cure_leb(qtx_log *log, u16 n) {
    qtx_gc *gc = log->gc;
    if (!gc || !in_log(log, n))
        return false;
    qtx_leb *l = &log->lebs[n];
    // A cheap way out without the lock for a LEB that has not failed. The transition below decides
    // again under it, so two callers cannot both cure and count the same LEB.
    if (qtx_leb_proc_state(l) != QTX_LEB_PROC_DATA_INTEGRITY_FAIL)
        return false;
    nexora_spin_lock(&log->eb_maint_lock);
    bool cured = false, last = false;
    if (!__atomic_load_n(&l->valid, __ATOMIC_SEQ_CST) &&
        qtx_transition_state(&l->proc_state, QTX_LEB_PROC_NORMAL, 1, (u32)QTX_LEB_PROC_DATA_INTEGRITY_FAIL)) {
        cured = true;
        if (gc->dif_count)
            gc->dif_count--;
        last = !gc->dif_count;
    }
    nexora_spin_unlock(&log->eb_maint_lock);
    if (!cured)
        return false;
    qtx_device *dev = log->device;
    // The throttling is lifted with the last failed LEB, not on falling back under the limit:
    // after five failures, four cures leave it in place and the fifth removes it. A write mode set
    // for another reason is left alone.
    if (last && dev && qtx_device_write_mode(dev) != QTX_WRITE_MODE_NORMAL &&
        qtx_device_write_mode_reason(dev) == QTX_GC_WRITE_MODE_REASON) {
        qtx_device_set_write_mode(dev, QTX_WRITE_MODE_NORMAL, 0);
        kqtx_print(kMsgUnthrottle, qtx_log_dev_name(log));
    }
    kqtx_print(kMsgCured, qtx_log_dev_name(log), (int)n);
    return true;
}
