// Runs a body on a driver kernel thread and waits for it: the synchronous builders and the
// store's calls sleep, which only a driver thread may do.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "devkit/ktime.h"

namespace benchrig {

template <class F>
int on_kthread(F body) {
    struct job {
        F *f;
        int rc = 0;
        std::atomic<bool> done{false};
    } j{&body};
    auto entry = [](void *p) -> int {
        auto *jj = static_cast<job *>(p);
        jj->rc = (*jj->f)();
        jj->done = true;
        return 0;
    };
    if (nexora_create_kthread(entry, &j, nullptr, "%s", "qtx-bench") != 0) return -1;
    while (!j.done) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return j.rc;
}

}  // namespace benchrig
