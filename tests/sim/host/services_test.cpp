// The host stand-in's own services: sleeping and waking, clock, timers, work queue, and the
// checks a kernel would make.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/sema.h"
#include "host/time.h"
#include "host/timer.h"
#include "host/wait.h"
#include "host/work.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;

// Shared between a test and the thread it starts. The test owns it on its own stack, so it has to
// see done set before the struct goes out of scope; -1 in left marks a sleep that has not returned
// yet.
struct sleeper {
    host_waitq q;
    std::atomic<int> done{0};
    std::atomic<long> left{-1};
    long ticks = 0;
};

int sleep_on_queue(void *arg) {
    auto *s = static_cast<sleeper *>(arg);
    host_wait_entry e{};
    // Queued before sleeping, because the test wakes the queue as soon as the entry shows there,
    // which can be before the next line is reached.
    host_prepare_to_wait_exclusive(&s->q, &e, HOST_TASK_UNINTERRUPTIBLE);
    s->left = host_schedule_timeout(s->ticks);
    host_finish_wait(&s->q, &e);
    // Set last: whoever sees done may read left, and this thread no longer touches the queue.
    s->done = 1;
    return 0;
}

class HostServices : public HostTest {};

TEST_F(HostServices, SleepEndsOnWakeOrTimeout) {
    sleeper s;
    host_waitq_init(&s.q, "test");
    s.ticks = 1000;  // 10 s
    host_thread *t = nullptr;
    ASSERT_EQ(host_thread_create(1, sleep_on_queue, &s, "sleeper", &t), 0);
    host_thread_wake(t);
    while (!host_waitq_active(&s.q)) std::this_thread::yield();
    EXPECT_EQ(hostctl::find_thread("sleeper"), t);
    host_wake_up(&s.q);
    while (!s.done) std::this_thread::yield();
    // Woken early, the sleep returns the ticks it had left: more than 900 of 1000 means the wake
    // took effect within about a second.
    EXPECT_GT(s.left.load(), 900);

    sleeper s2;
    host_waitq_init(&s2.q, "test2");
    // Nobody wakes this queue, so only the time-out can end the sleep, and nothing is left of it.
    s2.ticks = 2;
    ASSERT_EQ(host_thread_create(1, sleep_on_queue, &s2, "sleeper2", &t), 0);
    host_thread_wake(t);
    while (!s2.done) std::this_thread::yield();
    EXPECT_EQ(s2.left.load(), 0);
}

TEST_F(HostServices, ScaledClockRunsFaster) {
    hostctl::clock_set_scale(1000.0);
    uint64_t t0 = host_ticks();
    // At 10 ms a tick, 20 s is about 2000 ticks; the check asks for half of that.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 20 ms of real time is about 20 s of host time.
    EXPECT_GE(host_ticks() - t0, 1000u);
    uint64_t u0 = host_usec();
    // The clock also runs on by itself between the two readings, so the jump of 5 s is checked as
    // a lower bound.
    hostctl::clock_advance_usec(5000000);
    EXPECT_GE(host_usec() - u0, 5000000u);
}

TEST_F(HostServices, TimerFiresInAtomicContextAndDeletes) {
    static std::atomic<int> fired;
    static std::atomic<int> atomic_ctx;
    fired = 0;
    atomic_ctx = 0;
    host_timer t;
    host_timer_init(&t);
    t.function = [](unsigned long d) {
        // Stored before fired changes, so the test, which waits on fired, reads a value already
        // written.
        atomic_ctx = host_in_interrupt();
        fired += static_cast<int>(d);
    };
    t.data = 1;
    host_mod_timer(&t, host_ticks() + 1);
    while (!fired) std::this_thread::yield();
    EXPECT_EQ(atomic_ctx.load(), 1);
    EXPECT_EQ(host_timer_pending(&t), 0);
    // Far enough ahead that the timer is still armed when deleted: the delete returns 1 and fired
    // stays at 1.
    host_mod_timer(&t, host_ticks() + 100000);
    EXPECT_EQ(host_del_timer_sync(&t), 1);
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(HostServices, DeleteDisarmsATimerThatRearmsItself) {
    static std::atomic<int> runs;
    static host_timer t;
    runs = 0;
    host_timer_init(&t);
    t.function = [](unsigned long) {
        runs++;
        host_mod_timer(&t, host_ticks());  // again at once, for ever
    };
    host_mod_timer(&t, host_ticks());
    while (runs < 3) std::this_thread::yield();
    // The result is not checked, since the delete may find the timer armed or its function
    // running.
    host_del_timer_sync(&t);
    EXPECT_EQ(host_timer_pending(&t), 0);
    int after = runs;
    // About three ticks, in which a timer still armed for the current tick would run again and
    // raise runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(runs.load(), after);
}

TEST_F(HostServices, WorkRunsInThreadContext) {
    static std::atomic<int> ran;
    ran = 0;
    host_work w;
    host_init_work(&w, [](host_work *) {
        host_might_sleep("work");  // allowed here
        ran++;
    });
    EXPECT_EQ(host_schedule_work(&w), 1);
    while (!ran) std::this_thread::yield();
    host_delayed_work d;
    host_init_delayed_work(&d, [](host_work *) { ran++; });
    EXPECT_EQ(host_schedule_delayed_work(&d, 2), 1);
    while (ran < 2) std::this_thread::yield();
}

TEST_F(HostServices, SemaphoreCountsAndBlocks) {
    host_sema s;
    host_sema_init(&s, 1, "sem");
    // Zero means the count was taken; the second try finds none left and returns 1 without
    // blocking.
    EXPECT_EQ(host_sema_trydown(&s), 0);
    EXPECT_EQ(host_sema_trydown(&s), 1);
    std::atomic<int> got{0};
    std::thread other([&] {
        host_sema_down(&s);
        got = 1;
        host_sema_up(&s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), 0);
    host_sema_up(&s);
    other.join();
    EXPECT_EQ(got.load(), 1);
}

TEST_F(HostServices, CatchesSleepInAtomicContext) {
    qtxtest::ExpectViolations v;
    host_preempt_disable();
    host_might_sleep("test sleep");
    // Balanced before the next case, so that the second report comes from the interrupt context
    // alone.
    host_preempt_enable();
    hostctl::run_in_interrupt([] { host_might_sleep("irq sleep"); });
    ASSERT_EQ(v.seen().size(), 2u);
    EXPECT_NE(v.seen()[0].find("test sleep"), std::string::npos);
    EXPECT_NE(v.seen()[1].find("in interrupt 1"), std::string::npos);
}

TEST_F(HostServices, CatchesThreadExitingWithLockHeld) {
    qtxtest::ExpectViolations v;
    host_thread *t = nullptr;
    ASSERT_EQ(host_thread_create(1, [](void *) {
        host_preempt_disable();
        return 0;
    }, nullptr, "leaker", &t), 0);
    host_thread_wake(t);
    // The report is made as the thread exits, so the exit has to be waited for before the list is
    // read.
    EXPECT_EQ(hostctl::wait_threads_exit(60000), 0);
    ASSERT_EQ(v.seen().size(), 1u);
    EXPECT_NE(v.seen()[0].find("leaker exited holding a spin lock"), std::string::npos);
}

TEST_F(HostServices, ThreadCreationCanBeRefused) {
    hostctl::fail_thread_create(1, -ENOMEM);
    host_thread *t = nullptr;
    // A refused creation leaves no thread, so t is neither woken nor waited for.
    EXPECT_EQ(host_thread_create(1, [](void *) { return 0; }, nullptr, "x", &t), -ENOMEM);
}

}  // namespace

namespace {

// Work items must not run twice at once, and items that wait for a later item must not stall
// the queue.
TEST_F(HostServices, WorkItemNeverRunsOnTwoWorkersAtOnce) {
    static std::atomic<int> inside, overlap, runs;
    static host_work w;
    inside = overlap = runs = 0;
    host_init_work(&w, [](host_work *self) {
        // fetch_add gives the value before the addition: anything but 0 means another worker is
        // still inside.
        if (inside.fetch_add(1) != 0) overlap++;
        // Runs that read 0 to 49 queue the item again and the one that reads 50 does not, which
        // makes 51 runs. Queueing before the sleep gives a second worker 200 microseconds to
        // overlap.
        if (runs.fetch_add(1) < 50) host_schedule_work(self);  // queued again while it runs
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside--;
    });
    host_schedule_work(&w);
    while (runs < 51) std::this_thread::yield();
    while (w.data & 1UL) std::this_thread::yield();
    while (inside) std::this_thread::yield();
    EXPECT_EQ(overlap.load(), 0);
}

TEST_F(HostServices, ItemsWaitingForALaterItemDoNotStallTheQueue) {
    static std::mutex m;
    static std::condition_variable cv;
    static bool go;
    static std::atomic<int> done;
    go = false;
    done = 0;
    static host_work waiters[8], releaser;
    for (auto &wk : waiters) {
        host_init_work(&wk, [](host_work *) {
            std::unique_lock<std::mutex> g(m);
            // A waiter that starts after the notify finds go already true and does not block.
            cv.wait(g, [] { return go; });
            done++;
        });
        host_schedule_work(&wk);
    }
    host_init_work(&releaser, [](host_work *) {
        std::lock_guard<std::mutex> g(m);
        go = true;
        cv.notify_all();
    });
    // Queued ninth, behind eight items that each hold up their worker. With no worker free for it,
    // go would stay false and the loop below would not end.
    host_schedule_work(&releaser);
    while (done < 8) std::this_thread::yield();
}

TEST_F(HostServices, DelayedWorkIsPendingUntilItRuns) {
    static std::atomic<int> ran;
    ran = 0;
    host_delayed_work d;
    host_init_delayed_work(&d, [](host_work *) { ran++; });
    EXPECT_EQ(host_schedule_delayed_work(&d, 1000000), 1);
    EXPECT_EQ(host_schedule_delayed_work(&d, 1), 0);  // already armed: the expiry stays
    // Had the second call moved the expiry, it would be about one tick away instead of a million.
    EXPECT_GT(d.timer.expires, host_ticks() + 900000);
    // One tick more than the delay, at 10000 microseconds a tick; the product is over 32 bits,
    // hence the ULL.
    hostctl::clock_advance_usec(1000001ULL * 10000);
    while (!ran) std::this_thread::yield();
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
