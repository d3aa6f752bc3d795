// The driver's clock, delays, timers and deferred work, all in ticks of the host's counter.
#include "devkit/ktime.h"

#include "host/sched.h"
#include "host/time.h"
#include "host/wait.h"

#define NEXORA_USEC_PER_TICK 10000ULL
// Longer time-outs are taken as none at all: the wait has no limit.
#define NEXORA_USEC_LIMIT 4294947296ULL

namespace {

// Sleeps in `state` until host time `until`, or until woken early; true when the time came.
bool sleep_until(u64 until, int state) {
    for (;;) {
        u64 now = host_usec();
        if (now >= until) return true;
        host_set_current_state(state);
        // The host ends a sleep on a tick boundary, which can come before `until`: go round again.
        // A long sleep is still a sleep with an end, so its ticks are counted here rather than
        // through nexora_usectohz, which takes very long time-outs as none at all.
        u64 ticks = (until - now + NEXORA_USEC_PER_TICK - 1) / NEXORA_USEC_PER_TICK;
        if (host_schedule_timeout(static_cast<long>(ticks)) > 0) return host_usec() >= until;
    }
}

}  // namespace

QTX_API u64 nexora_HZ(void) { return HOST_HZ; }

QTX_API u64 nexora_get_lbolt(void) { return host_ticks(); }

QTX_API u64 nexora_getmicrotime(void) { return host_ticks() * 1000000ULL / HOST_HZ; }

QTX_API u64 nexora_getnanotime(void) { return host_ticks() * 1000000000ULL / nexora_HZ(); }

QTX_API u64 nexora_usectohz(u64 usecs) {
    if (usecs > NEXORA_USEC_LIMIT) return NEXORA_WAIT_FOREVER;
    return (usecs + NEXORA_USEC_PER_TICK - 1) / NEXORA_USEC_PER_TICK;
}

QTX_API u64 nexora_hztousec(u64 ticks) { return ticks * NEXORA_USEC_PER_TICK; }

QTX_API nexora_wallclock nexora_getwallclocktime(void) {
    nexora_wallclock w;
    host_wallclock(&w.sec, &w.nsec);
    return w;
}

QTX_API u64 kqtx_get_seconds(void) {
    int64_t sec = 0;
    host_wallclock(&sec, nullptr);
    return static_cast<u64>(sec);
}

QTX_API void kqtx_msleep(u32 msecs) {
    u64 until = host_usec() + static_cast<u64>(msecs) * 1000;
    while (!sleep_until(until, HOST_TASK_UNINTERRUPTIBLE)) {
    }
}

QTX_API void kqtx_msleep_noload(u32 msecs) {
    u64 until = host_usec() + static_cast<u64>(msecs) * 1000;
    if (sleep_until(until, HOST_TASK_INTERRUPTIBLE)) return;
    // Woken early: the callers count on the whole time passing, so sleep the rest as msleep does.
    while (!sleep_until(until, HOST_TASK_UNINTERRUPTIBLE)) {
    }
}

QTX_API void kqtx_udelay(u32 usecs) { host_udelay(usecs); }

QTX_API void nexora_might_sleep(void) {}

// ---- timers ----

QTX_API void nexora_init_timer(nexora_timer *t) { host_timer_init(t); }

QTX_API void nexora_set_timer_function(nexora_timer *t, nexora_timer_fn fn) { t->function = fn; }

QTX_API void nexora_set_timer_data(nexora_timer *t, unsigned long data) { t->data = data; }

QTX_API void nexora_set_relative_timer(nexora_timer *t, u64 ticks) { host_mod_timer(t, host_ticks() + ticks); }

QTX_API void nexora_del_timer(nexora_timer *t) { host_del_timer_sync(t); }

// ---- work items ----

QTX_API void nexora_init_work(nexora_work *w, nexora_work_fn fn) { host_init_work(w, fn); }

QTX_API host_list *nexora_setup_dpc(nexora_work *w, nexora_work_fn fn) {
    host_init_work(w, fn);
    return &w->entry;
}

QTX_API void nexora_schedule_work(nexora_work *w) { host_schedule_work(w); }

QTX_API void nexora_schedule_dpc(nexora_work *w) { host_schedule_work(w); }

QTX_API void nexora_init_delayed_work(nexora_delayed_work *w, nexora_work_fn fn) { host_init_delayed_work(w, fn); }

QTX_API void nexora_setup_delayed_dpc(nexora_delayed_work *w, nexora_work_fn fn) { host_init_delayed_work(w, fn); }

QTX_API void nexora_schedule_delayed_work(nexora_delayed_work *w, u64 usecs) {
    host_schedule_delayed_work(w, nexora_usectohz(usecs));
}

QTX_API void nexora_destroy_work(nexora_work *) {}

QTX_API void nexora_destroy_delayed_work(nexora_delayed_work *) {}
