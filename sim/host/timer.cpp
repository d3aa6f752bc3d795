// Timers, run by one host thread in a context where sleeping is a violation.
#include <condition_variable>
#include <mutex>

#include "host/time.h"
#include "host/timer.h"
#include "internal.h"

namespace {

// Keeps armed timers in one list and runs their callbacks one at a time on a single service
// thread, started on first use. Arming and deleting edit the list under the same mutex and bump
// the generation, which sends the thread back to rescan. Callbacks run with the mutex released, so
// they may arm or delete timers themselves. A timer must be initialised before any other call on
// it.
struct timer_base {
    std::mutex m;
    std::condition_variable cv;
    host_list armed;  // unordered; few timers are armed at once
    host_timer *running = nullptr;
    std::condition_variable done;
    host_thread *thread = nullptr;
    uint64_t generation = 0;  // bumped when the armed set changes
};

void lst_init(host_list *l) { l->next = l->prev = l; }
void lst_del(host_list *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    lst_init(n);
}
void lst_add(host_list *n, host_list *h) {
    n->next = h->next;
    n->prev = h;
    h->next->prev = n;
    h->next = n;
}

host_timer *timer_of(host_list *l) {
    return reinterpret_cast<host_timer *>(reinterpret_cast<char *>(l) - offsetof(host_timer, link));
}

int timer_thread(void *arg);

// The object is never freed, so the thread can use it until the process ends. The thread's own
// call waits in call_once until its handle is stored, so no callback runs before that.
timer_base &base() {
    static timer_base *b = [] {
        auto *nb = new timer_base;
        lst_init(&nb->armed);
        return nb;
    }();
    static std::once_flag started;
    std::call_once(started, [] {
        host_thread *t = hostimpl::start_service_thread("timer", timer_thread, nullptr);
        std::lock_guard<std::mutex> g(b->m);
        b->thread = t;
    });
    return *b;
}

int timer_thread(void *) {
    timer_base &b = base();
    std::unique_lock<std::mutex> g(b.m);
    for (;;) {
        uint64_t now = host_ticks();
        host_timer *due = nullptr;
        uint64_t next = UINT64_MAX;
        for (host_list *l = b.armed.next; l != &b.armed; l = l->next) {
            host_timer *t = timer_of(l);
            // The first expired timer found is taken, not the earliest. With now at 100, expiries
            // of 105 and 103 leave next at 103, while one of 100 is due.
            if (t->expires <= now) {
                due = t;
                break;
            }
            if (t->expires < next) next = t->expires;
        }
        if (due) {
            lst_del(&due->link);
            // Cleared before the callback, so that the callback can arm the timer again.
            due->pending = 0;
            b.running = due;
            // Copied under the lock; the timer is not dereferenced after the callback starts.
            void (*fn)(unsigned long) = due->function;
            unsigned long data = due->data;
            g.unlock();
            hostimpl::enter_atomic_context();
            if (fn) fn(data);
            hostimpl::leave_atomic_context();
            g.lock();
            b.running = nullptr;
            b.done.notify_all();
            continue;
        }
        // The lock is held from the scan to the wait, so no change to the list slips between them.
        uint64_t gen = b.generation;
        if (next == UINT64_MAX)
            b.cv.wait(g, [&] { return b.generation != gen; });
        else
        {
            // A timer far in the future (a wait "without limit") must not wrap into the past.
            constexpr uint64_t per_tick = 1000000 / HOST_HZ;
            uint64_t usec = next > UINT64_MAX / per_tick ? UINT64_MAX : next * per_tick;
            b.cv.wait_until(g, hostimpl::real_deadline(usec));
        }
    }
    return 0;
}

}  // namespace

HOST_API void host_timer_init(host_timer *t) {
    t->expires = 0;
    t->function = nullptr;
    t->data = 0;
    lst_init(&t->link);
    t->pending = 0;
    t->deleting = 0;
}

HOST_API int host_mod_timer(host_timer *t, uint64_t expires) {
    timer_base &b = base();
    std::lock_guard<std::mutex> g(b.m);
    int was = t->pending;
    // A callback re-arming its timer while the timer is being deleted does not re-arm it.
    if (t->deleting) return was;
    if (was) lst_del(&t->link);
    t->expires = expires;
    t->pending = 1;
    lst_add(&t->link, &b.armed);
    b.generation++;
    b.cv.notify_all();
    return was;
}

// On return no callback of this timer is running, unless the caller is on the timer thread. A
// caller holding a lock that the callback takes would deadlock.
HOST_API int host_del_timer_sync(host_timer *t) {
    timer_base &b = base();
    std::unique_lock<std::mutex> g(b.m);
    int was = t->pending;
    if (was) {
        lst_del(&t->link);
        t->pending = 0;
        b.generation++;
    }
    // A handler that deletes its own timer must not wait for itself.
    if (host_current() != b.thread && b.running == t) {
        // A count, not a flag: with two deleters waiting, the first to leave takes it from 2 to 1
        // and re-arming stays blocked.
        t->deleting++;
        b.done.wait(g, [&] { return b.running != t; });
        t->deleting--;
    }
    return was;
}

// Gives 0 while the callback runs, unless the timer has been armed again.
HOST_API int host_timer_pending(const host_timer *t) {
    timer_base &b = base();
    std::lock_guard<std::mutex> g(b.m);
    return t->pending;
}
