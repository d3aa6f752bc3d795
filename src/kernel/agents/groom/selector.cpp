// The groom selector thread: the victim rule, the oldest-LEB pass, idle grooming and its pace, the
// cured-LEB step and the replay of deferred groom and scan requests.
#include "agents/groom/selector.h"

#include "adapter/device.h"
#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/bdev/bdev.h"
#include "store/device.h"
#include "store/log/log.h"

// Picks the LEBs to be groomed and queues them; the copying itself is the groomer's. One thread
// per log sleeps in wait_for_work until a deadline passes, space runs low or a wake arrives, then
// runs the victim rule when space is low or the log is idle, and the oldest-LEB pass on its own
// timer. The deadlines and flags of the selector are shared under its own lock, which is taken
// after gc_lock where both are held. Start publishes the selector in gc->selector before it
// creates the thread; stop withdraws it first, then waits for the thread's exit flag before it
// frees the memory.
u32 qtx_groom_select_granule = 32;
// A percentage: below it the victim rule takes the LEB with the fewest valid packets, from it
// upward the one with the most to reclaim.
u32 qtx_groom_select_ratio = 20;

namespace {

const char kMsgNoMemory[] = QTX_ERR "%s ERROR: Unable to alloc memory for groom selector, thread exiting.\n";

constexpr u64 kFirstSelectUsec = 5000000;
constexpr u64 kLowSpaceUsec = 100000;
constexpr u64 kCacheUsec = 10000000;
constexpr u64 kPollUsec = 200000;
constexpr u64 kNotIdleUsec = 1000000;
constexpr u64 kIdleBusyUsec = 250000;
constexpr u64 kNoVictimUsec = 20000;
constexpr u64 kIdleMinUsec = 10000;
constexpr u32 kIdleErasedPercent = 50;

u64 now_usec() { return nexora_hztousec(nexora_get_lbolt()); }
u64 tick_usec() { return nexora_hztousec(1); }

u32 log_state(qtx_log *log) { return __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST); }

const char *dev_name(qtx_log *log) {
    return log->device && log->device->name[0] ? log->device->name : qtx_log_dev_name(log);
}

// LEB 0 is never a LEB of a log.
u32 first_leb(const qtx_log *log) { return log->first_leb ? log->first_leb : 1u; }

// Rounded down: 37 erased of 120 gives 30. Takes leb_lock, so the caller must not hold it.
u32 erased_percent(qtx_log *log) {
    const u32 n = log->leb_count ? log->leb_count : 1;
    nexora_spin_lock(&log->leb_lock);
    const u64 erased = log->erased_count;
    nexora_spin_unlock(&log->leb_lock);
    return (u32)(erased * 100 / n);
}

// Whether the rule may look at LEB n at all.
bool candidate_state(qtx_log *log, u16 n) {
    const qtx_leb *l = &log->lebs[n];
    const u32 p = qtx_leb_proc_state(l);
    return (p == QTX_LEB_PROC_NORMAL || p == QTX_LEB_PROC_PENDING_NORMAL_SCAN ||
            p == QTX_LEB_PROC_PENDING_URGENT_SCAN) &&
           qtx_leb_func_state(l) == QTX_LEB_FUNC_CLOSED;
}

// The groomer has work queued or a LEB under way. While it copies a LEB, the valid counts of the
// LEBs its copies land in are not final until each copy is recorded: a LEB it has just filled
// reads as nearly empty and would be the worst choice there is. Its reclaim is waited for too:
// it may lift the log above high water, where no victim is wanted.
bool groom_busy(qtx_gc *gc) {
    return qtx_gc_groom_pending(gc) || __atomic_load_n(&gc->groomer_busy, __ATOMIC_SEQ_CST);
}

// The thread's last use of the selector: once stop sees the exit flag it frees the memory, so
// nothing may touch s after this.
void exit_thread(qtx_groom_selector *s) {
    nexora_spin_lock(&s->lock);
    s->awake = 0;
    s->flags |= QTX_SELECTOR_EXITED;
    nexora_condvar_broadcast(&s->cv);
    nexora_spin_unlock(&s->lock);
}

// The wait of step 3; true when the thread goes on to a selection, false when it ends.
bool wait_for_work(qtx_groom_selector *s) {
    qtx_log *log = s->log;
    qtx_gc *gc = s->gc;
    const bool cache = log->format.cache;
    for (;;) {
        if (qtx_log_is_stopping(log))
            return false;
        const bool paused = __atomic_load_n(&gc->paused, __ATOMIC_SEQ_CST);
        // Read before the selector lock: the space check takes the log's "qtx_leb", which the
        // high-water wake holds while it takes this lock.
        const bool low = gc->enabled && !paused && !groom_busy(gc) && qtx_gc_space_low(log);
        const u64 interval = (u64)__atomic_load_n(&gc->oldest_interval_ms, __ATOMIC_RELAXED) * 1000;
        nexora_spin_lock(&s->lock);
        const u64 now = now_usec();
        // In cache format oldest_at does not count, because the thread's timed oldest pass is
        // skipped there; otherwise the earlier deadline wins.
        const u64 deadline = cache || s->select_at < s->oldest_at ? s->select_at : s->oldest_at;
        // Signed, so that a deadline already past comes out negative and means no wait.
        i64 wait = (i64)(deadline - now);
        if (wait > 0 && (u64)wait < tick_usec())
            wait = (i64)tick_usec();
        // An interval shorter than the wait left pulls both deadlines in, so a lowered setting
        // need not sit out the old deadline. With 5 s left and an interval of 1000 ms, select_at
        // moves to 100 ms ahead, oldest_at to 1 s ahead, and the sleep is at most 1 s.
        if (gc->enabled && wait > 0 && interval < (u64)wait) {
            s->select_at = now + kLowSpaceUsec;
            s->oldest_at = now + interval;
            wait = (i64)interval;
        }
        // The flag is cleared before the replay, so a poke during it causes another one. The lock
        // is dropped because the replay may take gc_lock, which comes before this lock. The times
        // computed above are stale afterwards, hence the fresh turn of the loop.
        if (s->replay) {
            s->replay = 0;
            nexora_spin_unlock(&s->lock);
            qtx_groom_replay_deferred(log);
            continue;
        }
        // A wake that came since the space check was read is not lost: it ends this wait.
        // Low space with nothing under way goes straight on to a selection, unless the last one
        // found no victim: then the pause of a selection is kept, and a wake ends it.
        const bool kicked = s->kicked;
        s->kicked = 0;
        if (kicked)
            s->no_victim = 0;
        const bool urgent = low && !s->no_victim;
        if (wait > 0 && !urgent && !kicked && !(s->flags & QTX_SELECTOR_STOP) && !qtx_log_is_stopping(log)) {
            // Zero just while the thread sleeps: a wake then broadcasts, and otherwise leaves
            // kicked set. Both sides do this under the lock, so a wake cannot fall between the
            // test above and the sleep.
            s->awake = 0;
            nexora_condvar_timedwait_noload(&s->cv, &s->lock, (u64)wait);
            s->awake = 1;
            // One pause per fruitless selection: after it, low space is urgent again.
            s->no_victim = 0;
        }
        const bool stop = s->flags & QTX_SELECTOR_STOP;
        nexora_spin_unlock(&s->lock);
        if (stop || qtx_log_is_stopping(log))
            return false;
        if (gc->enabled && !__atomic_load_n(&gc->paused, __ATOMIC_SEQ_CST))
            return true;
        // Disabled or paused: both deadlines move 200 ms ahead, so the loop polls for the change
        // instead of spinning on deadlines that have passed.
        nexora_spin_lock(&s->lock);
        s->select_at = s->oldest_at = now_usec() + kPollUsec;
        nexora_spin_unlock(&s->lock);
    }
}

void set_select_at(qtx_groom_selector *s, u64 at) {
    nexora_spin_lock(&s->lock);
    s->select_at = at;
    nexora_spin_unlock(&s->lock);
}

int selector_thread(void *arg) {
    auto *s = static_cast<qtx_groom_selector *>(arg);
    qtx_log *log = s->log;
    qtx_gc *gc = s->gc;
    if (log->channel && log->channel->device)
        kqtx_bind_kthread_to_node(nexora_nand_get_node(log->channel->device));
    // Returns with the log's state lock held, which is released below once the state has been
    // read. A log that did not reach the running state still goes through exit_thread, or a later
    // stop would wait forever.
    qtx_wait_on_states(&log->state, 3, (u32)QTX_LOG_RUNNING, (u32)QTX_LOG_AGENTS_QUIESCING,
                       (u32)QTX_LOG_UNRECOVERABLE_ERROR);
    const u32 st = __atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST);
    nexora_spin_unlock_irqrestore(&log->state.lock);
    if (st != QTX_LOG_RUNNING) {
        exit_thread(s);
        return 0;
    }
    const bool cache = log->format.cache;
    nexora_spin_lock(&s->lock);
    const u64 start = now_usec();
    s->select_at = start + kFirstSelectUsec;
    s->oldest_at = start + (u64)__atomic_load_n(&gc->oldest_interval_ms, __ATOMIC_RELAXED) * 1000;
    nexora_spin_unlock(&s->lock);
    while (wait_for_work(s)) {
        const u64 now = now_usec();
        nexora_spin_lock(&s->lock);
        const u64 select_at = s->select_at, oldest_at = s->oldest_at;
        nexora_spin_unlock(&s->lock);
        // Checked afresh, as the thread may have slept since wait_for_work looked.
        if (qtx_gc_space_low(log)) {
            if (!groom_busy(gc)) {
                if (!cache) {
                    const bool none = !qtx_groom_victim_selection(log);
                    nexora_spin_lock(&s->lock);
                    // Keeps wait_for_work from returning at once while space stays low and there
                    // is nothing to pick.
                    s->no_victim = none;
                    nexora_spin_unlock(&s->lock);
                } else if (!__atomic_load_n(&gc->oldest_first, __ATOMIC_SEQ_CST)) {
                    // In cache format a zero oldest_first means an oldest pass. A nonzero one
                    // gives a single victim selection and is then reset, so the following rounds
                    // are oldest passes until it is set again.
                    qtx_groom_oldest_pass(log);
                } else {
                    qtx_groom_victim_selection(log);
                    __atomic_store_n(&gc->oldest_first, (u8)0, __ATOMIC_SEQ_CST);
                }
            }
            set_select_at(s, now + kLowSpaceUsec);
        } else if (cache) {
            set_select_at(s, now + kCacheUsec);
        } else if (now + tick_usec() > select_at) {
            // Reached when select_at is less than a tick away. If the thread woke for another
            // reason, select_at is left as it was.
            u64 wait;
            if (!qtx_groom_idle_test(log)) {
                wait = kNotIdleUsec;
            } else if (groom_busy(gc)) {
                wait = kIdleBusyUsec;
            } else {
                const u64 bytes = qtx_groom_victim_selection(log);
                // With nothing pending, the next try is in 1 s. Zero bytes with a groom pending
                // can mean a victim without valid packets, or a request from elsewhere, and gets
                // the short 20 ms pause.
                if (!qtx_gc_groom_pending(gc))
                    wait = kNotIdleUsec;
                else if (!bytes)
                    wait = kNoVictimUsec;
                else
                    wait = qtx_groom_idle_wait_usec(bytes, erased_percent(log), __atomic_load_n(&gc->groom_harder_threshold, __ATOMIC_RELAXED),
                                                    __atomic_load_n(&gc->idle_groom_rate, __ATOMIC_RELAXED));
            }
            set_select_at(s, now + wait);
        }
        if (!cache && oldest_at < now + tick_usec()) {
            qtx_groom_oldest_pass(log);
            const u64 interval = (u64)__atomic_load_n(&gc->oldest_interval_ms, __ATOMIC_RELAXED) * 1000;
            const u64 count = __atomic_load_n(&gc->oldest_count, __ATOMIC_RELAXED);
            // A pass may queue up to count LEBs, so the next one is that many intervals away: a
            // count of 4 at 60 s gives 240 s. Counting from the old deadline avoids drift; a
            // thread that has fallen behind starts again from now.
            u64 next = oldest_at + (count < 2 ? interval : count * interval);
            if (next < now)
                next = now + interval;
            nexora_spin_lock(&s->lock);
            s->oldest_at = next;
            nexora_spin_unlock(&s->lock);
        }
        if (qtx_gc_groom_pending(gc))
            qtx_groomer_wake(gc);
        if (log_state(log) == QTX_LOG_COMPACTING)
            __atomic_store_n(&log->progress_count, __atomic_load_n(&log->erased_count, __ATOMIC_SEQ_CST),
                             __ATOMIC_RELAXED);
    }
    exit_thread(s);
    return 0;
}

}  // namespace

// ---- the victim rule ----

QTX_API u32 qtx_groom_half_read(const nexora_channel *chan, u32 packet_bytes) {
    // In packets: a 32 KiB page and 4 KiB packets give 4. Without a channel it is 0, and nothing
    // is kept back.
    return (chan ? chan->geom.page_size : 0) / (packet_bytes ? packet_bytes : 1) / 2;
}

// Half a maximal read is kept back from each LEB's capacity.
QTX_API u16 qtx_groom_select_victim(qtx_log *log, u32 *valid_out) {
    nexora_channel *chan = log->channel;
    const u32 half = qtx_groom_half_read(chan, log->sizes.packet_size);
    const u32 granule = qtx_groom_select_granule ? qtx_groom_select_granule : 1;
    // Two choices are tracked in one walk: a has the fewest valid packets, b the highest score,
    // meaning the most packets freed by copying the rest away. As b starts at score 0, it takes
    // only LEBs with something to gain.
    qtx_groom_candidate a{QTX_LEB_NONE, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    qtx_groom_candidate b = a;
    const u32 end = (u32)log->first_leb + log->leb_count;
    for (u32 i = first_leb(log); i < end; i++) {
        const u16 n = (u16)i;
        // Comes before the state test, so that the test sees the state this step leaves. It must
        // not run under leb_lock, so neither may this function.
        qtx_gc_cure_leb(log, n);
        if (qtx_leb_is_unusable(chan, n) || !candidate_state(log, n))
            continue;
        const u64 cap = qtx_log_leb_capacity(log, n);
        const u32 room = cap > half ? (u32)(cap - half) : 0;
        const u32 valid = __atomic_load_n(&log->lebs[n].valid, __ATOMIC_SEQ_CST);
        // Signed, because the valid count can exceed the reduced room.
        const i64 score = (i64)room - (i64)valid;
        const qtx_eb_info *ei = qtx_chan_eb_info(chan, n);
        const u32 erase = ei ? ei->erase_count : 0;
        if (log->format.cache) {
            // In cache format at least a quarter of the room must be reclaimable: with a room of
            // 1000, a score of 250 passes and 249 does not.
            if (score < 0 || (u32)score < room / 4)
                continue;
        } else if (score <= 0) {
            continue;
        }
        // Valid counts are compared in steps of the granule, so near equals are decided by wear:
        // at 32, counts of 40 and 63 both fall in step 1 and the lower erase count wins. A full
        // tie keeps the lower LEB number.
        if (a.leb == QTX_LEB_NONE || valid / granule < a.valid / granule ||
            (valid / granule == a.valid / granule && erase < a.erase))
            a = {n, (u32)score, valid, erase, room};
        if ((u32)score > b.score)
            b = {n, (u32)score, valid, erase, room};
    }
    if (a.leb == QTX_LEB_NONE || b.leb == QTX_LEB_NONE)
        return QTX_LEB_NONE;
    // With a room of 1000, 150 valid packets make 15 percent and a is taken at the default ratio
    // of 20; 200 make 20 and b is taken. A room of zero counts as 100 percent.
    const u64 ratio = a.room ? (u64)a.valid * 100 / a.room : 100;
    const qtx_groom_candidate &v = ratio < qtx_groom_select_ratio ? a : b;
    if (valid_out)
        *valid_out = v.valid;
    return v.leb;
}

// Returns the bytes of valid data to be copied, which set the idle pace. Zero covers no victim, a
// request that was refused, and a queued victim with no valid packets.
QTX_API u64 qtx_groom_victim_selection(qtx_log *log) {
    u32 valid = 0;
    const u16 n = qtx_groom_select_victim(log, &valid);
    if (n == QTX_LEB_NONE || qtx_gc_queue_groom(log, n, QTX_GROOM_REASON_SELECTOR))
        return 0;
    qtx_groom_selector *s = log->gc ? log->gc->selector : nullptr;
    if (s)
        __atomic_add_fetch(&s->selections, 1ull, __ATOMIC_SEQ_CST);
    return (u64)valid * log->sizes.sector_size;
}

QTX_API u32 qtx_groom_oldest_pass(qtx_log *log) {
    qtx_gc *gc = log->gc;
    if (!gc)
        return 0;
    const u32 want = __atomic_load_n(&gc->oldest_count, __ATOMIC_RELAXED);
    u32 queued = 0;
    u16 visited[64];
    u32 nvisited = 0;
    nexora_spin_lock(&log->leb_lock);
    // Starts at the head and stops before the tail. The lock keeps the links steady, so the
    // queueing runs under it too. A refused LEB does not count towards the wanted number, and the
    // walk goes on.
    for (u16 c = log->head; c != 0 && c != QTX_LEB_NONE && c != log->tail && queued < want; c = log->lebs[c].next) {
        // Failed LEBs are noted for the step after the unlock; those beyond 64 are passed over in
        // this pass.
        if (nvisited < sizeof visited / sizeof visited[0] &&
            qtx_leb_proc_state(&log->lebs[c]) == QTX_LEB_PROC_DATA_INTEGRITY_FAIL)
            visited[nvisited++] = c;
        if (qtx_leb_proc_state(&log->lebs[c]) == QTX_LEB_PROC_NORMAL &&
            qtx_leb_func_state(&log->lebs[c]) == QTX_LEB_FUNC_CLOSED &&
            !qtx_gc_queue_groom(log, c, QTX_GROOM_REASON_OLDEST))
            queued++;
    }
    nexora_spin_unlock(&log->leb_lock);
    // The cured-LEB step may change the device's write mode, which is not done under "qtx_leb".
    for (u32 i = 0; i < nvisited; i++)
        qtx_gc_cure_leb(log, visited[i]);
    gc->oldest_pass_time = nexora_get_lbolt();
    return queued;
}

// ---- idle grooming ----

QTX_API bool qtx_groom_idle_test(qtx_log *log) {
    qtx_gc *gc = log->gc;
    if (!gc || !__atomic_load_n(&gc->idle_groom_rate, __ATOMIC_RELAXED))
        return false;
    if (log->device && qtx_device_write_mode(log->device) != QTX_WRITE_MODE_NORMAL)
        return false;
    if (erased_percent(log) > kIdleErasedPercent)
        return false;
    const u64 now = nexora_get_lbolt(), hz = nexora_HZ();
    const u64 elapsed = now - gc->idle_sample_time;
    // The rate is sampled once at least a second has gone by; calls in between get the last
    // verdict. The exchange empties the counter, so that no byte is counted in two samples.
    if (elapsed >= hz) {
        const u64 b = __atomic_exchange_n(&gc->host_bytes, 0ull, __ATOMIC_RELAXED);
        // Compares MiB per second without dividing: at 1000 ticks a second, 2000 ticks elapsed and
        // a limit of 10, 15 MiB gives 15000 < 20000 and is idle, while 20 MiB is not.
        gc->idle = (b >> 20) * hz < (u64)__atomic_load_n(&gc->consider_idle_rate, __ATOMIC_RELAXED) * elapsed;
        gc->idle_sample_time = now;
    }
    return gc->idle;
}

QTX_API u64 qtx_groom_idle_wait_usec(u64 bytes, u32 erased, u32 threshold, u32 rate) {
    u64 f = 1;
    // The fewer erased LEBs, the larger the factor and the shorter the wait. It stays between 1
    // and 100, so the divisor is never zero. With threshold 20 and 5 erased it is 75: 256 MiB at
    // rate 10 waits about 0.34 s instead of 25.6 s.
    if (threshold && erased < threshold)
        f = 100 - (u64)erased * 100 / threshold;
    const u64 d = f * (rate ? rate : 1);
    const u64 w = ((bytes * 1000000ull) >> 20) / d;
    return w < kIdleMinUsec ? kIdleMinUsec : w;
}

// ---- deferred requests ----

QTX_API void qtx_groom_replay_deferred(qtx_log *log) {
    const u32 end = (u32)log->first_leb + log->leb_count;
    for (u32 i = first_leb(log); i < end; i++) {
        const u16 n = (u16)i;
        qtx_eb_info *ei = qtx_chan_eb_info(log->channel, n);
        if (!ei || qtx_leb_is_unusable(log->channel, n))
            continue;
        if (__atomic_load_n(&ei->flags, __ATOMIC_SEQ_CST) & QTX_EBI_GROOM_PENDING) {
            // Cleared before the request, so that a flag set again meanwhile survives for the next
            // replay. If a scan is pending as well, its flag stays set and waits for that replay
            // too.
            __atomic_fetch_and(&ei->flags, ~QTX_EBI_GROOM_PENDING, __ATOMIC_SEQ_CST);
            qtx_leb_request_groom(log, n);
        } else if (__atomic_load_n(&ei->flags, __ATOMIC_SEQ_CST) & QTX_EBI_SCAN_PENDING) {
            __atomic_fetch_and(&ei->flags, ~QTX_EBI_SCAN_PENDING, __ATOMIC_SEQ_CST);
            qtx_leb_request_scan(log, n, 1);
        }
    }
}

// ---- start, stop, wake ----

QTX_API int qtx_groom_selector_start(qtx_log *log) {
    qtx_gc *gc = log->gc;
    if (!gc)
        return -EINVAL;
    auto *s = static_cast<qtx_groom_selector *>(kqtx_malloc(sizeof(qtx_groom_selector)));
    if (!s) {
        kqtx_print(kMsgNoMemory, qtx_log_dev_name(log));
        return -ENOMEM;
    }
    kqtx_memset(s, 0, sizeof *s);
    s->gc = gc;
    s->log = log;
    s->awake = 0;
    // The lock and condition variable must be ready before the selector is published, since a wake
    // uses both as soon as it finds it.
    nexora_init_spin(&s->lock, "qtx_groom_selector");
    nexora_condvar_init(&s->cv, "qtx_slct_cv");
    nexora_spin_lock(&gc->gc_lock);
    // A second start gets -EBUSY and leaves the running selector alone.
    const bool busy = gc->selector != nullptr;
    if (!busy)
        gc->selector = s;
    nexora_spin_unlock(&gc->gc_lock);
    int rc = busy ? -EBUSY : 0;
    if (!rc) {
        qtx_groom_replay_deferred(log);
        nexora_nand_device *nd = log->channel ? log->channel->device : nullptr;
        rc = nexora_create_kthread(selector_thread, s, nd ? nexora_nand_get_pci_dev(nd) : nullptr, "%s-gselect",
                                   dev_name(log));
        if (rc) {
            // Withdrawn before it is destroyed: wakes hold gc_lock for as long as they use the
            // selector, so none can still be inside it afterwards.
            nexora_spin_lock(&gc->gc_lock);
            gc->selector = nullptr;
            nexora_spin_unlock(&gc->gc_lock);
        }
    }
    if (rc) {
        nexora_condvar_destroy(&s->cv);
        nexora_destroy_spin(&s->lock);
        kqtx_free(s, sizeof *s);
        return rc < 0 ? rc : -ENOMEM;
    }
    return 0;
}

QTX_API void qtx_groom_selector_stop(qtx_log *log) {
    qtx_gc *gc = log->gc;
    if (!gc)
        return;
    nexora_spin_lock(&gc->gc_lock);
    qtx_groom_selector *s = gc->selector;
    // From here no wake or poke can reach the selector, and a second stop finds nothing to do.
    gc->selector = nullptr;
    nexora_spin_unlock(&gc->gc_lock);
    if (!s)
        return;
    nexora_spin_lock(&s->lock);
    s->flags |= QTX_SELECTOR_STOP;
    nexora_condvar_broadcast(&s->cv);
    // The thread may be in the middle of a selection, or still waiting for the log's first state,
    // and this wait lasts until it is through. So the caller must not be the selector thread, nor
    // hold a lock that thread needs.
    while (!(s->flags & QTX_SELECTOR_EXITED))
        nexora_condvar_wait(&s->cv, &s->lock);
    nexora_spin_unlock(&s->lock);
    nexora_condvar_destroy(&s->cv);
    nexora_destroy_spin(&s->lock);
    kqtx_free(s, sizeof *s);
}

QTX_API void qtx_groom_selector_wake(qtx_gc *gc) {
    if (!gc)
        return;
    nexora_spin_lock(&gc->gc_lock);
    qtx_groom_selector *s = gc->selector;
    if (s) {
        nexora_spin_lock(&s->lock);
        if (!s->awake)
            nexora_condvar_broadcast(&s->cv);
        else
            s->kicked = 1;
        nexora_spin_unlock(&s->lock);
    }
    nexora_spin_unlock(&gc->gc_lock);
}

namespace {

void poke_selector(nexora_channel *chan) {
    // Tested after the caller has counted itself into the client, so a log found attached here
    // stays until the poke leaves.
    if (__atomic_load_n(&chan->client_state.state, __ATOMIC_SEQ_CST) != QTX_CLIENT_ATTACHED)
        return;
    qtx_log *log = qtx_chan_log(chan);
    qtx_gc *gc = qtx_gc_of(log);
    if (!gc || log_state(log) != QTX_LOG_RUNNING)
        return;
    nexora_spin_lock(&gc->gc_lock);
    qtx_groom_selector *s = gc->selector;
    if (s) {
        nexora_spin_lock(&s->lock);
        // The flag is acted on when the thread next enters wait_for_work. A sleeping thread first
        // finishes the current wait and one round of its main loop, so the replay follows shortly
        // after the broadcast.
        s->replay = 1;
        nexora_condvar_broadcast(&s->cv);
        nexora_spin_unlock(&s->lock);
    }
    nexora_spin_unlock(&gc->gc_lock);
}

}  // namespace

// From the channel's worker. The replay itself runs on the selector's thread: it queues and
// wakes through "qtx_ggc", which the poke holds only to reach the selector. The poke counts
// itself into the client, as a detach frees the log and its groom control once the log has left
// the channel.
QTX_API void qtx_groom_selector_poke(nexora_channel *chan) {
    if (!chan)
        return;
    qtx_chan_client_enter(chan);
    poke_selector(chan);
    qtx_chan_client_leave(chan);
}
