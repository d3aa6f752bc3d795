// Runs a body on a driver kernel thread and waits for it: the synchronous builders and the
// store's calls sleep, which only a driver thread may do.
#pragma once
#include <condition_variable>
#include <mutex>

#include "devkit/ktime.h"

namespace benchrig {

template <class F>
int on_kthread(F body) {
    struct job {
        explicit job(F *body) : f(body) {}
        F *f;
        int rc = 0;
        bool done = false;
        std::mutex m;
        std::condition_variable cv;
    } j(&body);
    auto entry = [](void *p) -> int {
        auto *jj = static_cast<job *>(p);
        const int rc = (*jj->f)();
        // Told under the lock: the waiter cannot see `done` and drop the job before this ends.
        std::lock_guard<std::mutex> g(jj->m);
        jj->rc = rc;
        jj->done = true;
        jj->cv.notify_one();
        return 0;
    };
    if (nexora_create_kthread(entry, &j, nullptr, "%s", "qtx-bench") != 0) return -1;
    // Sleeps until the body ends (no polling: a woken waiter costs no CPU in the figures).
    std::unique_lock<std::mutex> g(j.m);
    j.cv.wait(g, [&] { return j.done; });
    return j.rc;
}

}  // namespace benchrig
