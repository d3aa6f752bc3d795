// Wait queues, sleeping and counting semaphores.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ctl/hostctl.h"

#include "host/sema.h"
#include "host/time.h"
#include "host/wait.h"
#include "internal.h"

namespace hostimpl {
void load_sleep_begin();
void load_sleep_end();
}  // namespace hostimpl

namespace {

void q_lock(host_waitq *q) {
    while (__atomic_exchange_n(&q->lock, 1, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&q->lock, __ATOMIC_RELAXED)) host_cpu_relax();
    }
}

void q_unlock(host_waitq *q) { __atomic_store_n(&q->lock, 0, __ATOMIC_RELEASE); }

void list_init(host_list *l) { l->next = l->prev = l; }

bool list_empty(const host_list *l) { return l->next == l; }

void list_add_tail(host_list *n, host_list *head) {
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}

void list_add(host_list *n, host_list *head) {
    n->next = head->next;
    n->prev = head;
    head->next->prev = n;
    head->next = n;
}

void list_del_init(host_list *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    list_init(n);
}

host_wait_entry *entry_of(host_list *l) {
    return reinterpret_cast<host_wait_entry *>(reinterpret_cast<char *>(l) - offsetof(host_wait_entry, link));
}

// Called with the queue's lock held, which keeps the sleeper's record alive: it cannot finish its
// wait without that lock. The notice goes out once the state's lock is free, so that the sleeper
// does not wake only to block on it (and be woken a second time when the waker lets go).
void wake_task(host_thread *t) {
    {
        std::lock_guard<std::mutex> g(t->m);
        t->state = HOST_TASK_RUNNING;
    }
    t->cv.notify_all();
}

void prepare(host_waitq *q, host_wait_entry *e, int state, bool exclusive) {
    host_thread *self = host_current();
    q_lock(q);
    if (e->link.next == nullptr || list_empty(&e->link)) {
        e->task = self;
        e->flags = exclusive ? HOST_WAIT_EXCLUSIVE : 0;
        // Exclusive waiters queue at the tail, the others at the head, so a wake-up reaches every
        // non-exclusive waiter before the first exclusive one.
        if (exclusive)
            list_add_tail(&e->link, &q->head);
        else
            list_add(&e->link, &q->head);
    }
    host_set_current_state(state);
    q_unlock(q);
}

void wake(host_waitq *q, bool all) {
    q_lock(q);
    host_list *l = q->head.next;
    while (l != &q->head) {
        host_list *next = l->next;
        host_wait_entry *e = entry_of(l);
        bool exclusive = e->flags & HOST_WAIT_EXCLUSIVE;
        list_del_init(l);  // entries remove themselves when woken
        wake_task(e->task);
        if (exclusive && !all) break;
        l = next;
    }
    q_unlock(q);
}

}  // namespace

HOST_API void host_waitq_init(host_waitq *q, const char *name) {
    q->lock = 0;
    list_init(&q->head);
    memset(q->name, 0, sizeof q->name);
    if (name) strncpy(q->name, name, sizeof q->name - 1);
}

HOST_API int host_waitq_active(host_waitq *q) {
    q_lock(q);
    int active = !list_empty(&q->head);
    q_unlock(q);
    return active;
}

HOST_API void host_prepare_to_wait(host_waitq *q, host_wait_entry *e, int state) { prepare(q, e, state, false); }

HOST_API void host_prepare_to_wait_exclusive(host_waitq *q, host_wait_entry *e, int state) {
    prepare(q, e, state, true);
}

HOST_API void host_finish_wait(host_waitq *q, host_wait_entry *e) {
    host_set_current_state(HOST_TASK_RUNNING);
    q_lock(q);
    if (e->link.next && !list_empty(&e->link)) list_del_init(&e->link);
    q_unlock(q);
}

HOST_API void host_set_current_state(int state) {
    host_thread *t = host_current();
    std::lock_guard<std::mutex> g(t->m);
    t->state = state;
    if (state != HOST_TASK_RUNNING) t->interrupted = false;
}

namespace {
// Threads inside host_schedule_timeout with their deadline taken.
std::atomic<int> timeout_sleepers{0};
}  // namespace

namespace hostctl {
int timeout_sleepers_now() { return timeout_sleepers.load(); }
}  // namespace hostctl

HOST_API long host_schedule_timeout(long ticks) {
    host_might_sleep("schedule_timeout");
    host_thread *t = host_current();
    const uint64_t usec_per_tick = 1000000 / HOST_HZ;
    bool forever = ticks >= HOST_MAX_SCHEDULE_TIMEOUT / static_cast<long>(usec_per_tick) || ticks < 0;
    uint64_t deadline = forever ? UINT64_MAX : (host_ticks() + static_cast<uint64_t>(ticks)) * usec_per_tick;

    std::unique_lock<std::mutex> g(t->m);
    if (t->state == HOST_TASK_RUNNING) return ticks;
    bool counted = t->state == HOST_TASK_UNINTERRUPTIBLE;
    if (counted) {
        g.unlock();
        hostimpl::load_sleep_begin();
        g.lock();
    }
    timeout_sleepers.fetch_add(1);
    while (t->state != HOST_TASK_RUNNING) {
        if (forever) {
            t->cv.wait(g);
            continue;
        }
        if (hostimpl::now_usec() >= deadline) break;
        t->cv.wait_until(g, hostimpl::real_deadline(deadline));
    }
    t->state = HOST_TASK_RUNNING;
    timeout_sleepers.fetch_sub(1);
    g.unlock();
    if (counted) hostimpl::load_sleep_end();
    if (forever) return ticks;
    uint64_t now = hostimpl::now_usec();
    if (now >= deadline) return 0;
    // Whole ticks left, rounded up: a thread woken within its last tick still has time left.
    return static_cast<long>((deadline - now + usec_per_tick - 1) / usec_per_tick);
}

HOST_API void host_wake_up(host_waitq *q) { wake(q, false); }

HOST_API void host_wake_up_all(host_waitq *q) { wake(q, true); }

// ---- counting semaphores ----

namespace {

// Live semaphores by address, with their names.
struct sema_registry {
    std::mutex m;
    std::map<const host_sema *, std::string> live;
};

sema_registry &semas() {
    static sema_registry *r = new sema_registry;
    return *r;
}

}  // namespace

HOST_API void host_sema_init(host_sema *s, int count, const char *name) {
    s->count = count;
    s->sleepers = 0;
    host_waitq_init(&s->wait, name);
    std::lock_guard<std::mutex> g(semas().m);
    semas().live[s] = name ? name : "";
}

HOST_API void host_sema_destroy(host_sema *s) {
    std::lock_guard<std::mutex> g(semas().m);
    semas().live.erase(s);
}

namespace hostctl {

std::vector<std::string> live_semaphores() {
    std::lock_guard<std::mutex> g(semas().m);
    std::vector<std::string> out;
    for (auto &[s, name] : semas().live) out.push_back(name);
    return out;
}

}  // namespace hostctl

HOST_API int host_sema_trydown(host_sema *s) {
    q_lock(&s->wait);
    int busy = 1;
    if (s->count > 0) {
        s->count--;
        busy = 0;
    }
    q_unlock(&s->wait);
    return busy;
}

HOST_API void host_sema_down(host_sema *s) {
    host_might_sleep("down");
    for (;;) {
        host_wait_entry e;
        e.link.next = nullptr;
        q_lock(&s->wait);
        if (s->count > 0) {
            s->count--;
            q_unlock(&s->wait);
            return;
        }
        s->sleepers++;
        q_unlock(&s->wait);
        host_prepare_to_wait_exclusive(&s->wait, &e, HOST_TASK_UNINTERRUPTIBLE);
        // Re-test after queueing: an up() between the test and the queueing must not be lost.
        q_lock(&s->wait);
        bool free_now = s->count > 0;
        q_unlock(&s->wait);
        if (!free_now) host_schedule_timeout(HOST_MAX_SCHEDULE_TIMEOUT);
        host_finish_wait(&s->wait, &e);
        q_lock(&s->wait);
        s->sleepers--;
        q_unlock(&s->wait);
    }
}

HOST_API void host_sema_up(host_sema *s) {
    q_lock(&s->wait);
    s->count++;
    q_unlock(&s->wait);
    host_wake_up(&s->wait);
}
