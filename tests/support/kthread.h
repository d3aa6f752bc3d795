// Test helpers for code that runs on driver kernel threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "devkit/ktime.h"

namespace qtxtest {

// Polls until `pred` holds; fails the test after `seconds` real seconds instead of hanging. The
// default is sized for a machine busy with other work, where threads get to run late: a wait
// whose condition comes ends as soon as it does.
template <class P>
bool until(P pred, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the awaited condition never came";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// A driver kernel thread running `body`; destroying it waits for the body to end.
class KThread {
  public:
    explicit KThread(std::function<void()> body, const char *name = "qtx-test") : body_(std::move(body)) {
        int err = nexora_create_kthread(&KThread::entry, this, nullptr, "%s", name);
        EXPECT_EQ(err, 0);
        if (err) done_ = true;
    }
    KThread(const KThread &) = delete;
    KThread &operator=(const KThread &) = delete;
    ~KThread() { join(); }
    void join() {
        while (!done_) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    bool done() const { return done_; }

  private:
    static int entry(void *p) {
        auto *k = static_cast<KThread *>(p);
        k->body_();
        k->done_ = true;
        return 0;
    }
    std::function<void()> body_;
    std::atomic<bool> done_{false};
};

}  // namespace qtxtest
