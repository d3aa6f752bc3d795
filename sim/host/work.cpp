// The shared work queue: a few host threads that run queued items in order, in thread context.
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "host/time.h"
#include "host/work.h"
#include "internal.h"

namespace {

constexpr int kWorkers = 4;

struct work_queue {
    std::mutex m;
    std::condition_variable cv;
    host_list items;
};

void lst_init(host_list *l) { l->next = l->prev = l; }

int worker(void *arg);

work_queue &wq() {
    static work_queue *q = [] {
        auto *nq = new work_queue;
        lst_init(&nq->items);
        return nq;
    }();
    static std::once_flag started;
    std::call_once(started, [] {
        for (int i = 0; i < kWorkers; ++i) {
            char name[16];
            snprintf(name, sizeof name, "events/%d", i);
            hostimpl::start_service_thread(name, worker, nullptr);
        }
    });
    return *q;
}

int worker(void *) {
    work_queue &q = wq();
    std::unique_lock<std::mutex> g(q.m);
    for (;;) {
        q.cv.wait(g, [&] { return q.items.next != &q.items; });
        host_list *l = q.items.next;
        l->prev->next = l->next;
        l->next->prev = l->prev;
        lst_init(l);
        host_work *w = reinterpret_cast<host_work *>(reinterpret_cast<char *>(l) - offsetof(host_work, entry));
        w->data &= ~1UL;
        host_work_fn fn = w->func;
        g.unlock();
        if (fn) fn(w);
        g.lock();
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
    if (w->data & 1UL) return 0;
    w->data |= 1UL;
    w->entry.next = &q.items;
    w->entry.prev = q.items.prev;
    q.items.prev->next = &w->entry;
    q.items.prev = &w->entry;
    q.cv.notify_one();
    return 1;
}

HOST_API void host_init_delayed_work(host_delayed_work *w, host_work_fn fn) {
    host_init_work(&w->work, fn);
    host_timer_init(&w->timer);
    w->timer.function = delayed_fire;
    w->timer.data = reinterpret_cast<unsigned long>(w);
}

HOST_API int host_schedule_delayed_work(host_delayed_work *w, uint64_t ticks) {
    if (host_timer_pending(&w->timer)) return 0;
    if (ticks == 0) return host_schedule_work(&w->work);
    host_mod_timer(&w->timer, host_ticks() + ticks);
    return 1;
}
