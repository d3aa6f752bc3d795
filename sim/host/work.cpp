// The shared work queue: host threads that run queued items in order, in thread context. An
// item never runs on two workers at once: one queued again while it runs waits for that run to
// end. A new worker starts whenever an item is queued and none is idle, so items that wait for
// each other cannot starve the queue.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "host/time.h"
#include "host/work.h"
#include "internal.h"

namespace {

constexpr int kMaxWorkers = 256;
constexpr unsigned long kQueued = 1UL;

struct work_queue {
    std::mutex m;
    std::condition_variable cv;
    host_list items;
    int workers = 0;
    int idle = 0;
    std::vector<host_work *> running;  // one slot per worker
};

void lst_init(host_list *l) { l->next = l->prev = l; }

void lst_add_tail(host_list *n, host_list *h) {
    n->next = h;
    n->prev = h->prev;
    h->prev->next = n;
    h->prev = n;
}

void lst_del_init(host_list *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    lst_init(n);
}

host_work *work_of(host_list *l) {
    return reinterpret_cast<host_work *>(reinterpret_cast<char *>(l) - offsetof(host_work, entry));
}

int worker(void *arg);

work_queue &wq() {
    static work_queue *q = [] {
        auto *nq = new work_queue;
        lst_init(&nq->items);
        return nq;
    }();
    return *q;
}

// With the queue's lock held: starts a worker when none is idle.
void add_worker_locked(work_queue &q) {
    if (q.idle > 0 || q.workers >= kMaxWorkers) return;
    int slot = q.workers++;
    q.running.push_back(nullptr);
    char name[24];
    snprintf(name, sizeof name, "events/%d", slot);
    hostimpl::start_service_thread(name, worker, reinterpret_cast<void *>(static_cast<intptr_t>(slot)));
}

bool running_elsewhere(const work_queue &q, const host_work *w) {
    for (const host_work *r : q.running)
        if (r == w) return true;
    return false;
}

// The first queued item that is not running on another worker, or nullptr.
host_work *next_runnable(work_queue &q) {
    for (host_list *l = q.items.next; l != &q.items; l = l->next) {
        host_work *w = work_of(l);
        if (!running_elsewhere(q, w)) return w;
    }
    return nullptr;
}

int worker(void *arg) {
    int slot = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    work_queue &q = wq();
    std::unique_lock<std::mutex> g(q.m);
    for (;;) {
        host_work *w;
        q.idle++;
        q.cv.wait(g, [&] { return (w = next_runnable(q)) != nullptr; });
        q.idle--;
        lst_del_init(&w->entry);
        w->data &= ~kQueued;
        q.running[slot] = w;
        host_work_fn fn = w->func;
        g.unlock();
        if (fn) fn(w);
        g.lock();
        q.running[slot] = nullptr;
        // An item queued again during the run may now go.
        q.cv.notify_all();
    }
    return 0;
}

void delayed_fire(unsigned long data) { host_schedule_work(&reinterpret_cast<host_delayed_work *>(data)->work); }

}  // namespace

HOST_API void host_init_work(host_work *w, host_work_fn fn) {
    w->data = 0;
    lst_init(&w->entry);
    w->func = fn;
    w->cpu = 0xFFFFFFFFu;
}

HOST_API int host_schedule_work(host_work *w) {
    work_queue &q = wq();
    std::lock_guard<std::mutex> g(q.m);
    if (w->data & kQueued) return 0;
    w->data |= kQueued;
    lst_add_tail(&w->entry, &q.items);
    add_worker_locked(q);
    q.cv.notify_all();
    return 1;
}

HOST_API void host_init_delayed_work(host_delayed_work *w, host_work_fn fn) {
    host_init_work(&w->work, fn);
    host_timer_init(&w->timer);
    w->timer.function = delayed_fire;
    w->timer.data = reinterpret_cast<unsigned long>(w);
}

HOST_API int host_schedule_delayed_work(host_delayed_work *w, uint64_t ticks) {
    // Pending means armed or queued; the queue's lock makes the test and the arming one step.
    work_queue &q = wq();
    std::unique_lock<std::mutex> g(q.m);
    if ((w->work.data & kQueued) || host_timer_pending(&w->timer)) return 0;
    if (ticks == 0) {
        w->work.data |= kQueued;
        lst_add_tail(&w->work.entry, &q.items);
        add_worker_locked(q);
        q.cv.notify_all();
        return 1;
    }
    host_mod_timer(&w->timer, host_ticks() + ticks);
    return 1;
}
