// The groomer thread: its record, start and stop, the loop that takes LEBs from the gc's lists,
// and what it does with each: discard while grooming is disabled or paused, move the append point
// off the LEB, copy its valid packets forward (ring.cpp), reclaim it once no packet of it is
// valid, and decide the fate of one that still has some.
#include "agents/groom/groomer.h"

#include "adapter/device.h"
#include "agents/destage/destager.h"
#include "agents/groom/gc.h"
#include "agents/groom/selector.h"
#include "channel/builders.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/device.h"
#include "store/log/log.h"
#include "store/log/reclaim.h"
#include "store/validity/vbm_note.h"
#include "store/map/mdtree.h"

namespace {

const char kMsgDiscarding[] =
    QTX_INF "%s: The groomer is discarding many requests because it is %s (count %d)\n";
const char kMsgNoAdvance[] = QTX_ERR "%s: failed to advance append point\n";
const char kMsgNoBarrier[] = QTX_ERR "%s: groomer failed to insert barrier\n";
const char kMsgGaveUp[] =
    QTX_ERR "%s: Groomer was unable to groom EB %d after %d retries (error %d): %d sectors were ungroomed\n";
const char kMsgIndeterminate[] = QTX_ERR "%s: Groomer in indeterminate state\n";
const char kMsgTearDown[] = QTX_INF "%s: Groomer for %s log is tearing down\n";
const char kMsgVbmRanges[] = QTX_INF "%s: groomer max_vbm_ranges for log %s changed to %u.\n";
const char kMsgVbmRangesBad[] = QTX_INF "%s: groomer max_vbm_ranges for log %s out of range 1..100, unchanged.\n";
const char kMsgBufSmall[] = QTX_INF "%s: set groomer buffer size too small (%u min %u) for log %s\n";
const char kMsgBufLarge[] = QTX_INF "%s: set groomer buffer size too large (%u max %u) for log %s\n";
const char kMsgBufSet[] = QTX_INF "%s: set request batch size to %u for log %s\n";

constexpr u32 kFailAppendPoint = 4;
constexpr u32 kBarrierAppend = 4;
constexpr u32 kBarrierFinal = 8;
constexpr u32 kPhaseDone = 4;
// The slices bound the wait for host requests: 100 sleeps of 2 ms ask for about 200 ms in all, per
// attempt.
constexpr u32 kHostWaitSlices = 100;
constexpr u32 kHostWaitMsec = 2;

u32 log_state(qtx_log *log) { return __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST); }
// Only an unrecoverable error counts as failed here; a log whose agents are quiescing does not.
bool log_failed(qtx_log *log) { return log_state(log) == QTX_LOG_UNRECOVERABLE_ERROR; }

// Sets the thread's state and wakes its waiters only when the value changes. The thread also calls
// this with g->lock held, so the order is g->lock first, then the state's lock; taking them the
// other way round could deadlock.
void set_grm_state(qtx_groomer *g, u32 v) {
    nexora_spin_lock_irqsave(&g->state.lock);
    if (__atomic_load_n(&g->state.state, __ATOMIC_RELAXED) != v) {
        __atomic_store_n(&g->state.state, v, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&g->state.cv);
    }
    nexora_spin_unlock_irqrestore(&g->state.lock);
}

// Falls back to the log's own device name when no device is attached or its name is empty.
const char *dev_name(qtx_log *log) {
    return log->device && log->device->name[0] ? log->device->name : qtx_log_dev_name(log);
}

// The log's active LEB is read by the host paths under the forward map's read lock.
void set_active_leb(qtx_log *log, u16 leb) {
    qtx_mdtree *map = log->device ? log->device->mdtree : nullptr;
    if (map)
        qtx_mdtree_lock(map);
    // Holding the map's lock keeps the value steady for a host path that is inside its read
    // section. Without a map the atomic store alone publishes it.
    __atomic_store_n(&log->groom_leb, leb, __ATOMIC_SEQ_CST);
    if (map)
        qtx_mdtree_unlock(map);
}

// Runs before each attempt and once more with QTX_LEB_NONE when the LEB is finished. Clearing the
// error, phase, aborting and preempted marks lets a retry be judged on its own result.
// QTX_LEB_NONE is no index into the log's LEBs, so its capacity is set to 0 without asking the
// log.
void reset_leb_fields(qtx_groomer *g, u16 leb) {
    nexora_spin_lock(&g->lock);
    g->leb = leb;
    g->urgent = 0;
    g->error = 0;
    g->phase = 0;
    g->aborting = 0;
    g->preempted = 0;
    g->capacity = leb == QTX_LEB_NONE ? 0 : (u32)qtx_log_leb_capacity(g->log, leb);
    g->vbm_note_groomed = QTX_LEB_NONE;
    qtx_groomer_reset(g, leb);
    nexora_spin_unlock(&g->lock);
}

void discard(qtx_groomer *g, u16 n) {
    qtx_gc *gc = g->gc;
    // The message appears once per QTX_GROOMER_DISCARD_REPORT discards, so a long pause does not
    // flood the kernel log. A gc that is both disabled and paused is reported as disabled.
    if (++g->discards % QTX_GROOMER_DISCARD_REPORT == 0)
        kqtx_print(kMsgDiscarding, qtx_log_dev_name(g->log),
                   gc->enabled && __atomic_load_n(&gc->paused, __ATOMIC_SEQ_CST) ? "paused" : "disabled",
                   (int)g->discards);
    qtx_gc_return_leb(g->log, n);
}


// In cache format the destager gives the LEB up first. A LEB the oldest pass or the selector
// chose is not waited for: it goes back to NORMAL (the oldest pass then looks further) and false
// is returned; a LEB groomed on request is waited for.
bool claim_from_destager(qtx_groomer *g, qtx_leb *l, u16 n) {
    qtx_log *log = g->log;
    qtx_gc *gc = g->gc;
    // The reason is read before anything else because qtx_gc_return_leb clears it, and it is still
    // tested after that call.
    const u32 reason = l->groom_reason;
    const bool chosen = reason == QTX_GROOM_REASON_OLDEST || reason == QTX_GROOM_REASON_SELECTOR;
    // The last argument tells the destager whether to wait: 0 for a LEB the oldest pass or the
    // selector chose, 1 for any other reason. On failure the LEB goes back either way.
    if (!qtx_destage_claim_leb(log, n, chosen ? 0 : 1)) {
        qtx_gc_return_leb(log, n);
        // A refused oldest LEB leaves the groomer without a candidate when nothing else is queued,
        // so the oldest pass is armed again and the selector woken to run it. With other LEBs
        // pending, the groomer simply takes the next one.
        if (reason == QTX_GROOM_REASON_OLDEST && !qtx_gc_groom_pending(gc)) {
            __atomic_store_n(&gc->oldest_first, (u8)1, __ATOMIC_SEQ_CST);
            qtx_groom_selector_wake(gc);
        }
        return false;
    }
    // The oldest LEB's clean data is what the cache gives up first: it is dropped, not copied.
    if (reason == QTX_GROOM_REASON_OLDEST)
        g->cache_check = 1;
    return true;
}

// One LEB, from the list to its end.
void groom_leb_claimed(qtx_groomer *g, qtx_leb *l, int urgent);
// Wraps groom_leb_claimed with the destager's claim in cache format. The claim is held across the
// copy and the reclaim, and since every exit of groom_leb_claimed returns here, it is released
// exactly once.
void groom_leb(qtx_groomer *g, qtx_leb *l, int urgent) {
    qtx_log *log = g->log;
    qtx_gc *gc = g->gc;
    // Cleared for each LEB, since claim_from_destager only ever sets it; otherwise one oldest LEB
    // would make the next LEB drop its clean data too.
    g->cache_check = 0;
    // While the gc is disabled or paused the LEB will only be discarded, so no claim is taken for
    // it.
    if (log->format.cache && gc->enabled && !__atomic_load_n(&gc->paused, __ATOMIC_SEQ_CST)) {
        if (!claim_from_destager(g, l, (u16)(l - log->lebs)))
            return;
        groom_leb_claimed(g, l, urgent);
        qtx_destage_release_leb(log);
        return;
    }
    groom_leb_claimed(g, l, urgent);
}

void groom_leb_claimed(qtx_groomer *g, qtx_leb *l, int urgent) {
    qtx_log *log = g->log;
    qtx_gc *gc = g->gc;
    const u16 n = (u16)(l - log->lebs);
    // Tested again although groom_leb has looked already: the pause may have been set while the
    // destager was giving the LEB up.
    if (!gc->enabled || __atomic_load_n(&gc->paused, __ATOMIC_SEQ_CST)) {
        discard(g, n);
        return;
    }
    // This LEB was the last one queued, so the selector is woken now and can choose the next while
    // this one is being copied.
    if (!qtx_gc_groom_pending(gc))
        qtx_groom_selector_wake(gc);
    nexora_spin_lock(&log->leb_lock);
    // Copies are appended at the log's tail. If the tail were this LEB, its packets would be
    // copied into the very space about to be erased, so the append point has to move on first.
    const bool appending = log->tail == n;
    nexora_spin_unlock(&log->leb_lock);
    if (appending) {
        if (qtx_ll_advance_append_point(log->channel, &log->note.geom, n, nullptr)) {
            kqtx_print(kMsgNoAdvance, qtx_log_dev_name(log));
            qtx_log_fail(log, kFailAppendPoint, 0, 0);
            qtx_gc_return_leb(log, n);
            return;
        }
        qtx_ll_barrier(&log->note, kBarrierAppend);
    }
    // Taken once, before the first attempt, and not refreshed on a retry, so the effectiveness
    // figure covers the whole groom. Zero means there is nothing to copy: the attempt loop is
    // skipped and the LEB goes straight to the reclaim below.
    g->valid_at_start = __atomic_load_n(&l->valid, __ATOMIC_SEQ_CST);
    reset_leb_fields(g, n);
    nexora_spin_lock(&g->lock);
    g->urgent = (u8)urgent;
    nexora_spin_unlock(&g->lock);
    if (g->valid_at_start) {
        g->rate = qtx_gc_groom_rate(gc, n);
        set_active_leb(log, n);
        g->attempt = 1;
        for (;;) {
            const int rc = qtx_groomer_copy(g);
            // Notes written in place of copies land before the LEB is judged: their old packets
            // here stop being valid only then.
            qtx_vbm_note_wait(log);
            nexora_spin_lock(&g->lock);
            if (rc) {
                g->error = rc;
                g->aborting = 1;
            }
            // Only a LEB from the normal list gives way to urgent ones; an urgent LEB is never
            // preempted by another.
            if (!urgent && qtx_gc_urgent_groom_pending(gc))
                g->preempted = 1;
            g->phase = kPhaseDone;
            const bool preempted = g->preempted, aborting = g->aborting;
            const i32 error = g->error;
            nexora_spin_unlock(&g->lock);
            // The copy's return code does not decide the outcome by itself. The LEB's valid count
            // does: a copy that reported an error still ends in a reclaim if no packet is valid
            // any more.
            u32 left = __atomic_load_n(&l->valid, __ATOMIC_SEQ_CST);
            // Packets left out because a host write or trim of them was in flight stop being
            // valid when it completes: that is waited for a little before the LEB is judged.
            for (u32 i = 0; left && !rc && i < kHostWaitSlices &&
                            qtx_inflight_find_overlap(&log->inflight, 0, ~0ull, nullptr);
                 i++) {
                kqtx_msleep(kHostWaitMsec);
                left = __atomic_load_n(&l->valid, __ATOMIC_SEQ_CST);
            }
            if (left && qtx_ll_barrier(&log->note, 0)) {
                kqtx_print(kMsgNoBarrier, qtx_log_dev_name(log));
                qtx_log_fail(log, kFailAppendPoint, 0, 0);
            }
            // The log's state is read after the barrier, so a log that has failed by then yields
            // QTX_GROOMER_LEAVE. LEAVE and RECLAIM need no branch below: both leave the loop, and
            // the test after it decides whether the LEB is reclaimed.
            const u32 what = qtx_groomer_outcome_for(left, log_failed(log), preempted, aborting, g->attempt, error);
            if (what == QTX_GROOMER_RETRY) {
                g->attempt = qtx_groomer_next_attempt(g->attempt);
                reset_leb_fields(g, n);
                continue;
            }
            // The LEB gave way to an urgent one with packets still valid, so it keeps its place in
            // the queue instead of being selected afresh.
            if (what == QTX_GROOMER_REQUEUE_HEAD)
                qtx_gc_requeue_groom(gc, l);
            else if (what == QTX_GROOMER_RETURN)
                qtx_gc_return_leb(log, n);
            else if (what == QTX_GROOMER_FAILED) {
                kqtx_print(kMsgGaveUp, qtx_log_dev_name(log), (int)n, (int)g->attempt, -EIO, (int)left);
                qtx_gc_groom_failed(log, n, l);
            }
            break;
        }
        set_active_leb(log, QTX_LEB_NONE);
    }
    reset_leb_fields(g, QTX_LEB_NONE);
    // The processing state matters as much as the count: a LEB that was returned above may lose
    // its last valid packet to a host write just afterwards, but it is back in NORMAL and no
    // longer the groomer's to erase.
    if (!__atomic_load_n(&l->valid, __ATOMIC_SEQ_CST) && qtx_leb_proc_state(l) == QTX_LEB_PROC_GROOM &&
        !log_failed(log)) {
        // The copies must be on the flash before their originals are erased: without the power-cut
        // flush an append that completed may still be in the channel's buffers.
        if (g->valid_at_start && qtx_ll_barrier(&log->note, kBarrierAppend)) {
            kqtx_print(kMsgNoBarrier, qtx_log_dev_name(log));
            qtx_log_fail(log, kFailAppendPoint, 0, 0);
            return;
        }
        qtx_gc_note_effectiveness(gc, g->valid_at_start, n);
        qtx_leb_reclaim(log, n);
        // Counts the LEBs that were already empty when taken and so cost no copying.
        __atomic_add_fetch(&g->empty_reclaims, g->valid_at_start ? 0 : 1, __ATOMIC_SEQ_CST);
    }
}

// Waits for the log to run, then loops: sleep until there is work, take one LEB, groom it to its
// end. It holds g->lock only for the checks and the sleep, not while grooming. Whatever way it
// ends, it sets QTX_GROOMER_EXITED, which qtx_groomer_stop waits for.
int groomer_thread(void *arg) {
    auto *g = static_cast<qtx_groomer *>(arg);
    qtx_log *log = g->log;
    qtx_gc *gc = g->gc;
    if (log->channel && log->channel->device)
        kqtx_bind_kthread_to_node(nexora_nand_get_node(log->channel->device));
    // Returns with the state's lock held, so the state is read again under that lock before it is
    // released.
    const int s = qtx_wait_on_states(&log->state, 3, (u32)QTX_LOG_RUNNING, (u32)QTX_LOG_AGENTS_QUIESCING,
                                     (u32)QTX_LOG_UNRECOVERABLE_ERROR);
    (void)s;
    const u32 now = __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST);
    nexora_spin_unlock_irqrestore(&log->state.lock);
    // A log that quiesces or fails before it ever runs skips the loop, and the thread goes
    // straight to its exit marks.
    if (now == QTX_LOG_RUNNING) {
        set_active_leb(log, QTX_LEB_NONE);
        set_grm_state(g, QTX_GRM_BUSY);
        for (;;) {
            nexora_spin_lock(&g->lock);
            const bool stop = qtx_groomer_should_stop(g);
            nexora_spin_unlock(&g->lock);
            if (stop)
                break;
            if (!qtx_gc_groom_pending(gc) && qtx_gc_space_low(log))
                qtx_groom_selector_wake(gc);
            nexora_spin_lock(&g->lock);
            if (!qtx_groomer_has_work(g)) {
                set_grm_state(g, QTX_GRM_WAITING);
                // awake changes only under g->lock, the lock qtx_groomer_wake holds when it tests
                // it. A wake-up therefore falls either before the has-work check, which sees the
                // new work, or into the wait, which it ends.
                g->awake = 0;
                // The timeout makes the loop look again at conditions that nobody signals on
                // g->cv, such as space running low. The LEB taken below may therefore be null.
                nexora_condvar_timedwait_noload(&g->cv, &g->lock, QTX_GROOMER_IDLE_WAIT_USEC);
                g->awake = 1;
            }
            // Checked again because the stop may have come during the wait; no new LEB is taken
            // after it.
            const bool stop2 = qtx_groomer_should_stop(g);
            nexora_spin_unlock(&g->lock);
            if (stop2)
                break;
            set_grm_state(g, QTX_GRM_BUSY);
            int urgent = 0;
            // Raised before the LEB leaves its list and lowered only after its reclaim, so there
            // is no moment when the lists look empty and the groomer looks idle while it holds a
            // LEB.
            __atomic_store_n(&gc->groomer_busy, 1u, __ATOMIC_SEQ_CST);
            qtx_leb *l = qtx_gc_next_groom_leb(gc, &urgent);
            if (l)
                groom_leb(g, l, urgent);
            __atomic_store_n(&gc->groomer_busy, 0u, __ATOMIC_SEQ_CST);
        }
        set_grm_state(g, QTX_GRM_SHUTTING_DOWN);
        // The copy of a LEB ends only once none of its reads and writes is in flight.
        if (!log_failed(log))
            qtx_ll_barrier(&log->note, kBarrierFinal);
        if (!qtx_transition_state(&g->state, QTX_GRM_STOPPED, 1, (u32)QTX_GRM_SHUTTING_DOWN))
            kqtx_print(kMsgIndeterminate, qtx_log_dev_name(log));
    }
    nexora_spin_lock(&g->lock);
    // Set under g->lock, after the last work on the log. Once the lock is released
    // qtx_groomer_stop may free the record, so the thread must not touch g after that.
    g->flags |= QTX_GROOMER_EXITED;
    set_grm_state(g, QTX_GRM_STOPPED);
    nexora_condvar_broadcast(&g->cv);
    nexora_spin_unlock(&g->lock);
    return 0;
}

// Takes 90 percent of the channel's largest append payload in KiB, capped at
// QTX_GROOMER_BUFFER_KIB_MAX. A payload of 1 MiB gives 1024 * 90 / 100 = 921 before the cap;
// without a channel the result is 0. It is both the starting buffer size and the upper bound for
// the tunable.
u32 append_kib(qtx_log *log) {
    const u64 kib = (u64)(log->channel ? log->channel->geom.max_append_payload : 0) >> 10;
    const u64 v = kib * 90 / 100;
    return v > QTX_GROOMER_BUFFER_KIB_MAX ? QTX_GROOMER_BUFFER_KIB_MAX : (u32)v;
}

}  // namespace

// ---- outcome of an attempt ----

QTX_API i32 qtx_groomer_next_attempt(i32 attempt) { return attempt < 3 ? 3 : QTX_GROOMER_ATTEMPT_LAST; }

// The order of the tests is the rule: a failed log overrides everything, an empty LEB is reclaimed
// even if preempted, and preemption comes before a retry. With 12 packets left, no preemption and
// -ENOMEM, the first attempt gives RETRY and the last one, if aborting, RETURN; with -EIO the last
// one gives FAILED.
QTX_API u32 qtx_groomer_outcome_for(u32 valid_left, bool log_failed, bool preempted, bool aborting, i32 attempt,
                                    i32 error) {
    if (log_failed)
        return QTX_GROOMER_LEAVE;
    if (!valid_left)
        return QTX_GROOMER_RECLAIM;
    if (preempted)
        return QTX_GROOMER_REQUEUE_HEAD;
    if (attempt < QTX_GROOMER_ATTEMPT_LAST)
        return QTX_GROOMER_RETRY;
    // After the last attempt only a media error marks the data as at risk; a LEB abandoned for
    // want of space or memory goes back for a later selection, so that its space is not lost.
    const bool media = error == -EIO || (error <= -1024 && error >= -1030);
    // A last attempt that ended without aborting but left valid packets also falls through to
    // FAILED.
    if (aborting && !media)
        return QTX_GROOMER_RETURN;
    return QTX_GROOMER_FAILED;
}

// ---- start and stop ----

QTX_API int qtx_groomer_start(qtx_log *log, u32 index) {
    qtx_gc *gc = log->gc;
    if (!gc || index >= QTX_GC_MAX_GROOMERS)
        return -EINVAL;
    auto *g = static_cast<qtx_groomer *>(kqtx_malloc(sizeof(qtx_groomer)));
    if (!g)
        return -ENOMEM;
    kqtx_memset(g, 0, sizeof *g);
    g->log = log;
    g->gc = gc;
    g->index = index;
    // The thread counts as awake until its first wait, so early wake-ups send no signal; it checks
    // for work itself before sleeping.
    g->awake = 1;
    g->groom_buffer_kib = append_kib(log);
    g->max_vbm_ranges = QTX_GROOMER_VBM_RANGES_MAX;
    const u32 p = log->sizes.packet_size ? log->sizes.packet_size : 1;
    // A page of 16384 bytes with packets of 4096 gives 4 + 2 = 6. The fallback packet size of 1
    // above keeps the division defined.
    g->max_read_packets = (log->channel ? log->channel->geom.page_size : 0) / p + 2;
    g->leb = QTX_LEB_NONE;
    // Allocated before the locks and condition variables are set up, so a failure here has only
    // the record to free.
    if (qtx_groomer_ring_alloc(g)) {
        kqtx_free(g, sizeof *g);
        return -ENOMEM;
    }
    qtx_groomer_reset(g, QTX_LEB_NONE);
    qtx_state_init(&g->state, QTX_GRM_INIT, "qtx_groomer_state");
    nexora_condvar_init(&g->cv, "qtx_gtd_cv");
    nexora_init_spin(&g->lock, "qtx_gtd");
    // The record is published only after its lock and condition variable exist, because
    // qtx_groomer_wake may take g->lock as soon as it finds the slot filled. A slot already in use
    // stays with its owner and the call ends in -EBUSY.
    nexora_spin_lock(&gc->gc_lock);
    const bool busy = gc->groomers[index] != nullptr;
    if (!busy)
        gc->groomers[index] = g;
    nexora_spin_unlock(&gc->gc_lock);
    int rc = busy ? -EBUSY : 0;
    if (!rc) {
        nexora_nand_device *nd = log->channel ? log->channel->device : nullptr;
        rc = nexora_create_kthread(groomer_thread, g, nd ? nexora_nand_get_pci_dev(nd) : nullptr, "%s-groom%d",
                                   dev_name(log), (int)index);
        if (rc) {
            // qtx_groomer_wake uses the record only while holding gc_lock, so once the slot is
            // cleared under it no wake-up can still reach what is destroyed below.
            nexora_spin_lock(&gc->gc_lock);
            gc->groomers[index] = nullptr;
            nexora_spin_unlock(&gc->gc_lock);
        }
    }
    if (rc) {
        nexora_destroy_spin(&g->lock);
        nexora_condvar_destroy(&g->cv);
        nexora_condvar_destroy(&g->state.cv);
        nexora_destroy_spin(&g->state.lock);
        qtx_groomer_ring_free(g);
        kqtx_free(g, sizeof *g);
        // A positive code from the thread creation is turned into -ENOMEM, so callers see 0 or a
        // negative error.
        return rc < 0 ? rc : -ENOMEM;
    }
    return 0;
}

// Asks the thread to stop and sleeps until it has exited, which includes finishing the LEB in
// hand. Only then is the slot cleared and the record freed. Does nothing if no groomer was
// started.
QTX_API void qtx_groomer_stop(qtx_log *log, u32 index) {
    qtx_gc *gc = log->gc;
    if (!gc || index >= QTX_GC_MAX_GROOMERS)
        return;
    nexora_spin_lock(&gc->gc_lock);
    qtx_groomer *g = gc->groomers[index];
    nexora_spin_unlock(&gc->gc_lock);
    if (!g)
        return;
    nexora_spin_lock(&g->lock);
    g->flags |= QTX_GROOMER_STOP;
    nexora_condvar_broadcast(&g->cv);
    while (!(g->flags & QTX_GROOMER_EXITED))
        nexora_condvar_wait(&g->cv, &g->lock);
    nexora_spin_unlock(&g->lock);
    kqtx_print(kMsgTearDown, qtx_log_dev_name(log), qtx_log_name(log));
    nexora_spin_lock(&gc->gc_lock);
    gc->groomers[index] = nullptr;
    nexora_spin_unlock(&gc->gc_lock);
    nexora_destroy_spin(&g->lock);
    nexora_condvar_destroy(&g->cv);
    nexora_condvar_destroy(&g->state.cv);
    nexora_destroy_spin(&g->state.lock);
    qtx_groomer_ring_free(g);
    kqtx_free(g, sizeof *g);
}

// ---- state and wake-ups ----

QTX_API u32 qtx_groomer_thread_state(qtx_groomer *g) {
    return g ? __atomic_load_n(&g->state.state, __ATOMIC_SEQ_CST) : 0;
}
QTX_API const char *qtx_groomer_state_name(qtx_groomer *g) {
    return QTX_STATE_NAME(qtx_grm_state_names, qtx_groomer_thread_state(g));
}

QTX_API void qtx_groomer_wait_idle(qtx_groomer *g) {
    // A thread that has ended is as idle as it will get.
    nexora_spin_lock_irqsave(&g->state.lock);
    // The caller must not hold g->lock: the thread needs it to reach QTX_GRM_WAITING, and this
    // wait would never end.
    while (g->state.state != QTX_GRM_WAITING && g->state.state != QTX_GRM_STOPPED)
        nexora_condvar_wait(&g->state.cv, &g->state.lock);
    nexora_spin_unlock_irqrestore(&g->state.lock);
}

QTX_API bool qtx_groomer_should_stop(qtx_groomer *g) {
    return (g->flags & QTX_GROOMER_STOP) || qtx_log_is_stopping(g->log);
}

// Tells whether the thread should run rather than sleep. Between LEBs, when g->leb is
// QTX_LEB_NONE, that means a stop or a queued LEB; with a LEB in hand it means the attempt is
// done, aborting, or the log has failed.
QTX_API bool qtx_groomer_has_work(qtx_groomer *g) {
    if (g->flags & QTX_GROOMER_STOP)
        return true;
    if (g->leb == QTX_LEB_NONE)
        return qtx_groomer_should_stop(g) || qtx_gc_groom_pending(g->gc);
    return g->phase == kPhaseDone || g->aborting || log_failed(g->log);
}

QTX_API void qtx_groomer_wake(qtx_gc *gc) {
    if (!gc)
        return;
    // gc_lock is held to the end so that qtx_groomer_stop cannot free the record meanwhile. The
    // order is gc_lock, then g->lock.
    nexora_spin_lock(&gc->gc_lock);
    qtx_groomer *g = gc->groomers[0];
    if (g) {
        nexora_spin_lock(&g->lock);
        if (!g->awake && qtx_groomer_has_work(g))
            nexora_condvar_broadcast(&g->cv);
        nexora_spin_unlock(&g->lock);
    }
    nexora_spin_unlock(&gc->gc_lock);
}

// ---- tunables ----

QTX_API int qtx_groomer_set_max_vbm_ranges(qtx_groomer *g, u32 v) {
    qtx_log *log = g->log;
    nexora_spin_lock(&g->lock);
    const u32 cur = g->max_vbm_ranges;
    const bool ok = v >= 1 && v <= QTX_GROOMER_VBM_RANGES_MAX;
    if (ok)
        g->max_vbm_ranges = v;
    nexora_spin_unlock(&g->lock);
    // Setting the current value again succeeds without a message.
    if (v == cur)
        return 0;
    if (!ok) {
        kqtx_print(kMsgVbmRangesBad, qtx_log_dev_name(log), qtx_log_name(log));
        return -EINVAL;
    }
    kqtx_print(kMsgVbmRanges, qtx_log_dev_name(log), qtx_log_name(log), v);
    return 0;
}

QTX_API u32 qtx_groomer_buffer_kib_max(qtx_log *log) { return append_kib(log); }
// Three channel pages in KiB: 16 KiB pages give 48. Without a channel it is 0.
QTX_API u32 qtx_groomer_buffer_kib_min(qtx_log *log) {
    return 3 * ((log->channel ? log->channel->geom.page_size : 0) >> 10);
}

// Both bounds are allowed values. With 16 KiB pages and a 1 MiB append payload, 48 to 921 is
// accepted, subject to the cap in append_kib; anything outside leaves the size unchanged.
QTX_API int qtx_groomer_set_buffer_kib(qtx_groomer *g, u32 kib) {
    qtx_log *log = g->log;
    const u32 lo = qtx_groomer_buffer_kib_min(log), hi = qtx_groomer_buffer_kib_max(log);
    if (kib < lo) {
        kqtx_print(kMsgBufSmall, qtx_log_dev_name(log), kib, lo, qtx_log_name(log));
        return -EINVAL;
    }
    if (kib > hi) {
        kqtx_print(kMsgBufLarge, qtx_log_dev_name(log), kib, hi, qtx_log_name(log));
        return -EINVAL;
    }
    nexora_spin_lock(&g->lock);
    g->groom_buffer_kib = kib;
    nexora_spin_unlock(&g->lock);
    kqtx_print(kMsgBufSet, qtx_log_dev_name(log), kib, qtx_log_name(log));
    return 0;
}
