// Condition variables: exclusive waits on a host wait queue, released and retaken in the mode the
// spin lock records.
#include <string.h>

#include "devkit/ktime.h"
#include "devkit/sync.h"
#include "host/sched.h"

namespace {

// Returns the ticks left, as the host's timed sleep does.
long sleep_on(nexora_condvar *cv, nexora_spinlock *lock, int state, long ticks) {
    host_wait_entry entry;
    memset(&entry, 0, sizeof entry);
    host_prepare_to_wait_exclusive(&cv->wq, &entry, state);
    // Queued before the release, so a signal sent as soon as the lock is free is not lost.
    long left;
    if (nexora_spin_is_irqsaved(lock)) {
        nexora_spin_unlock_irqrestore(lock);
        left = host_schedule_timeout(ticks);
        nexora_spin_lock_irqsave(lock);
    } else {
        nexora_spin_unlock(lock);
        left = host_schedule_timeout(ticks);
        nexora_spin_lock(lock);
    }
    host_finish_wait(&cv->wq, &entry);
    return left;
}

// At most the wait-without-limit value, which still fits the host's tick count.
long timeout_ticks(u64 usecs) { return static_cast<long>(nexora_usectohz(usecs)); }

}  // namespace

QTX_API void nexora_condvar_init(nexora_condvar *cv, const char *name) { host_waitq_init(&cv->wq, name); }

QTX_API void nexora_condvar_destroy(nexora_condvar *) {}

QTX_API void nexora_condvar_wait(nexora_condvar *cv, nexora_spinlock *lock) {
    sleep_on(cv, lock, HOST_TASK_INTERRUPTIBLE, HOST_MAX_SCHEDULE_TIMEOUT);
}

QTX_API int nexora_condvar_timedwait(nexora_condvar *cv, nexora_spinlock *lock, u64 usecs) {
    return sleep_on(cv, lock, HOST_TASK_UNINTERRUPTIBLE, timeout_ticks(usecs)) > 0 ? 1 : 0;
}

QTX_API int nexora_condvar_timedwait_noload(nexora_condvar *cv, nexora_spinlock *lock, u64 usecs) {
    return sleep_on(cv, lock, HOST_TASK_INTERRUPTIBLE, timeout_ticks(usecs)) > 0 ? 1 : 0;
}

QTX_API u64 nexora_condvar_timedwait_noload_elapsed(nexora_condvar *cv, nexora_spinlock *lock, u64 usecs) {
    long left = sleep_on(cv, lock, HOST_TASK_INTERRUPTIBLE, timeout_ticks(usecs));
    // The wait is rounded up to whole ticks, so a wait woken at once can have more ticks left
    // than it asked microseconds for: none of them has passed then.
    if (static_cast<u64>(left) > usecs / 10000) return 0;
    return usecs - nexora_hztousec(static_cast<u64>(left));
}

QTX_API void nexora_condvar_signal(nexora_condvar *cv) { host_wake_up(&cv->wq); }

QTX_API void nexora_condvar_broadcast(nexora_condvar *cv) { host_wake_up_all(&cv->wq); }

QTX_API void nexora_cond_resched(void) { host_cond_resched(); }

QTX_API void nexora_schedule_yield(void) { host_schedule(); }
