// Time, delays, timers, work items and kernel threads of the platform layer.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "devkit/ktime.h"
#include "host/sched.h"
#include "host/time.h"
#include "support/host_test.h"
#include "support/kthread.h"

namespace {

using qtxtest::HostTest;

using qtxtest::until;

// The pause is in real time, not on the host clock that the tests advance. It is used before
// negative checks, to give a thread or timer the chance to do what it must not.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

using qtxtest::KThread;

class Time : public HostTest {};

TEST_F(Time, Conversions) {
    // A tick is 10000 microseconds and a part of a tick counts as a whole one, so 10001 gives 2.
    // The last finite input is 4294947296 (2^32 - 20000), which rounds up from 429494.7 to 429495.
    // One microsecond more already means no limit.
    struct {
        u64 usecs;
        u64 ticks;
    } const cases[] = {
        {0, 0},
        {1, 1},
        {9999, 1},
        {10000, 1},
        {10001, 2},
        {1000000, 100},
        {4294947296ULL, 429495},
        {4294947297ULL, NEXORA_WAIT_FOREVER},
        {~0ULL, NEXORA_WAIT_FOREVER},
    };
    for (const auto &c : cases) EXPECT_EQ(nexora_usectohz(c.usecs), c.ticks) << c.usecs;
    EXPECT_EQ(nexora_hztousec(3), 30000u);
    EXPECT_EQ(nexora_HZ(), 100u);
}

TEST_F(Time, ReadingsFollowTheTickCounter) {
    hostctl::clock_advance_usec(123456);  // somewhere inside a tick
    // The clock may tick between the calls, so the two tick readings bracket the others and the
    // checks use ranges instead of equality.
    u64 before = nexora_get_lbolt();
    u64 micro = nexora_getmicrotime();
    u64 nano = nexora_getnanotime();
    u64 after = nexora_get_lbolt();
    // Both readings are whole ticks converted to their unit: 10000 microseconds or 10000000
    // nanoseconds each. The 3456 microseconds past the twelfth tick of the advance must not show.
    EXPECT_EQ(micro % 10000, 0u);
    EXPECT_EQ(nano % 10000000, 0u);
    EXPECT_GE(micro, before * 10000);
    EXPECT_LE(micro, after * 10000);
    EXPECT_LE(nano, after * 10000000);
    EXPECT_LE(before, host_ticks());

    hostctl::clock_advance_usec(5000000);
    // 5000000 microseconds are 500 ticks. More may have passed on their own, hence the lower
    // bound.
    EXPECT_GE(nexora_get_lbolt(), after + 500);

    hostctl::clock_set_wallclock(1700000000);
    // The clock runs on after it is set, so each reading gets a window of 60 seconds.
    u64 secs = kqtx_get_seconds();
    EXPECT_GE(secs, 1700000000u);
    EXPECT_LT(secs, 1700000000u + 60);
    nexora_wallclock w = nexora_getwallclocktime();
    EXPECT_GE(w.sec, 1700000000);
    EXPECT_LT(w.sec, 1700000000 + 60);
    EXPECT_GE(w.nsec, 0);
    EXPECT_LT(w.nsec, 1000000000);
}

TEST_F(Time, MsleepSleepsAtLeastTheTime) {
    hostctl::clock_set_scale(100.0);
    std::atomic<u64> slept{0};
    {
        // The thread lives in its own block because the check below needs slept to be written, and
        // relies on the end of the block having waited for the thread.
        KThread t(
            [&] {
                // Both readings come from the host clock, so the bound of 1000000 microseconds
                // holds whatever the scale is.
                u64 t0 = host_usec();
                kqtx_msleep(1000);
                slept = host_usec() - t0;
            },
            "qtx-sleeper");
    }
    EXPECT_GE(slept, 1000000u);
}

// Beyond the limit at which a time-out means "no limit", a sleep still ends.
TEST_F(Time, VeryLongSleepsEnd) {
    for (auto sleep : {kqtx_msleep, kqtx_msleep_noload}) {
        // 4294948 ms are 4294948000 microseconds, just above the 4294947296 that still convert to
        // a finite number of ticks.
        KThread t([&] { sleep(4294948); }, "qtx-long-sleeper");
        // The thread must already be asleep when the clock jumps. A sleep begun after the jump
        // would have its whole time still ahead.
        settle();
        EXPECT_FALSE(t.done());
        // Three hours are 10800 seconds, well past the sleep's 4295 seconds.
        hostctl::clock_advance_usec(3ULL * 3600 * 1000000);
        t.join();
    }
}

TEST_F(Time, NoloadSleepWokenEarlySleepsTheRest) {
    std::atomic<u64> start{0}, slept{0};
    std::atomic<bool> started{false};
    KThread t(
        [&] {
            // start is stored before started, so whoever sees the flag set also reads a valid
            // start time.
            start = host_usec();
            started = true;
            kqtx_msleep_noload(100);
            slept = host_usec() - start;
        },
        "qtx-napper");
    host_thread *th = nullptr;
    // The predicate also stores the thread found, so th is not null once the wait has succeeded.
    until([&] { return started && (th = hostctl::find_thread("qtx-napper")) != nullptr; });
    // 30 ms into a sleep of 100 ms the thread is expected to be in its first, interruptible sleep,
    // the one checked next.
    until([&] { return host_usec() >= start + 30000; });
    EXPECT_EQ(hostctl::load_sleepers(), 0);  // the interruptible sleep is not counted
    bool rest_counted = false;
    while (!t.done()) {
        // The interrupt is repeated on each pass until the thread is done. Once it has ended the
        // first sleep, the remaining time must show up as one counted sleeper.
        hostctl::interrupt_thread(th);
        if (hostctl::load_sleepers() == 1) rest_counted = true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    t.join();
    // Interrupts must not shorten the sleep: all 100 ms have to pass.
    EXPECT_GE(slept, 100000u);
    EXPECT_TRUE(rest_counted) << "the interrupt never ended the first sleep";
}

TEST_F(Time, UdelayBusyWaitsWhereSleepingIsNotAllowed) {
    u64 waited = 0;
    hostctl::run_in_interrupt([&] {
        u64 t0 = host_usec();
        kqtx_udelay(2000);
        waited = host_usec() - t0;
        // In interrupt context this call only has to return; nothing else is checked about it.
        nexora_might_sleep();
    });
    EXPECT_GE(waited, 2000u);
}

// Shared between the test and the timer handler, hence the atomics. The -1 in in_interrupt tells a
// handler that has not run from one that saw 0 or 1. busy_usecs is a plain field, so set it before
// the timer is armed.
struct timer_probe {
    nexora_timer timer;
    std::atomic<int> fired{0};
    std::atomic<int> in_interrupt{-1};
    std::atomic<u64> tick{0};
    std::atomic<int> rearm{0};  // times the handler re-arms itself
    std::atomic<bool> running{false}, finished{false};
    u32 busy_usecs = 0;
};

// Sets running first and finished last, so a test can catch the handler in between. fired is
// raised after any re-arming, so a count that has been reached means the next expiry is already
// set.
void probe_timer(unsigned long data) {
    auto *p = reinterpret_cast<timer_probe *>(data);
    p->running = true;
    p->in_interrupt = host_in_interrupt();
    p->tick = host_ticks();
    if (p->busy_usecs) kqtx_udelay(p->busy_usecs);
    if (p->rearm > 0) {
        p->rearm--;
        nexora_set_relative_timer(&p->timer, 1);
    }
    p->fired++;
    p->finished = true;
}

// The timer holds the address of p, so TearDown deletes it while p still exists. Each test only
// arms it; function and data are set here.
class Timers : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        nexora_init_timer(&p.timer);
        nexora_set_timer_function(&p.timer, probe_timer);
        nexora_set_timer_data(&p.timer, reinterpret_cast<unsigned long>(&p));
    }
    void TearDown() override {
        nexora_del_timer(&p.timer);
        HostTest::TearDown();
    }
    timer_probe p;
};

TEST_F(Timers, FiresOnceInTimerContextWithItsData) {
    // Read before arming, so that armed + 2 is a true lower bound even if a tick passes in
    // between.
    u64 armed = nexora_get_lbolt();
    nexora_set_relative_timer(&p.timer, 2);
    until([&] { return p.fired == 1; });
    EXPECT_GE(p.tick, armed + 2);
    EXPECT_EQ(p.in_interrupt, 1);
    // One second is 100 ticks, ample for a wrong second expiry to come due.
    hostctl::clock_advance_usec(1000000);
    settle();
    EXPECT_EQ(p.fired, 1);
    EXPECT_EQ(host_timer_pending(&p.timer), 0);
}

TEST_F(Timers, RearmingMovesTheExpiry) {
    nexora_set_relative_timer(&p.timer, 100000);
    nexora_set_relative_timer(&p.timer, 1);
    until([&] { return p.fired == 1; });
    // 2000 seconds are 200000 ticks, and the replaced expiry was 100000 ticks away.
    hostctl::clock_advance_usec(2000ULL * 1000000);  // past the first expiry too
    settle();
    EXPECT_EQ(p.fired, 1);

    p.rearm = 3;  // the handler re-arms itself three times
    nexora_set_relative_timer(&p.timer, 1);
    // One firing from before, one from this arming and three from the handler's own re-arming make
    // 5.
    until([&] { return p.fired == 5; });
    settle();
    EXPECT_EQ(p.fired, 5);
}

TEST_F(Timers, DeletedTimerNeverFires) {
    nexora_set_relative_timer(&p.timer, 2);
    nexora_del_timer(&p.timer);
    EXPECT_EQ(host_timer_pending(&p.timer), 0);
    hostctl::clock_advance_usec(1000000);
    settle();
    EXPECT_EQ(p.fired, 0);
}

// The handler stays busy for 20 ms after setting running, so the delete arrives while it is at
// work. finished is its last write and can be true here only if the delete waited.
TEST_F(Timers, DeleteWaitsForARunningHandler) {
    p.busy_usecs = 20000;
    nexora_set_relative_timer(&p.timer, 0);
    until([&] { return p.running.load(); });
    nexora_del_timer(&p.timer);
    EXPECT_TRUE(p.finished);
}

struct work_probe {
    nexora_work work;  // first: the item's address is the probe's
    std::atomic<int> runs{0};
    std::atomic<int> in_interrupt{-1};
};

// runs is raised last: a test that sees it knows that the sleep is over and in_interrupt is set.
void probe_work(nexora_work *w) {
    auto *p = reinterpret_cast<work_probe *>(w);
    p->in_interrupt = host_in_interrupt();
    kqtx_msleep(10);  // work items run in thread context and may sleep
    p->runs++;
}

struct delayed_probe {
    nexora_delayed_work dw;  // first: the item's address is the probe's
    std::atomic<int> runs{0};
    std::atomic<u64> tick{0};
};

void probe_delayed(nexora_work *w) {
    auto *p = reinterpret_cast<delayed_probe *>(w);
    p->tick = host_ticks();
    p->runs++;
}

class Work : public HostTest {};

TEST_F(Work, ItemsRunInThreadContext) {
    work_probe p;
    nexora_init_work(&p.work, probe_work);
    // A fresh item has no data, a list entry linked to itself, which means on no list, and a cpu
    // field of all ones.
    EXPECT_EQ(p.work.data, 0u);
    EXPECT_EQ(p.work.entry.next, &p.work.entry);
    EXPECT_EQ(p.work.cpu, 0xFFFFFFFFu);
    nexora_schedule_work(&p.work);
    until([&] { return p.runs == 1; });
    EXPECT_EQ(p.in_interrupt, 0);

    work_probe d;
    host_list *link = nexora_setup_dpc(&d.work, probe_work);
    EXPECT_EQ(link, &d.work.entry);
    EXPECT_EQ(d.work.func, probe_work);
    nexora_schedule_dpc(&d.work);
    until([&] { return d.runs == 1; });
    // Both items have finished their handlers by now, so neither is destroyed while it is queued.
    nexora_destroy_work(&p.work);
    nexora_destroy_work(&d.work);
}

TEST_F(Work, DelayedItemsWaitTheirTicks) {
    hostctl::clock_set_scale(10.0);
    delayed_probe a, b;
    nexora_init_delayed_work(&a.dw, probe_delayed);
    nexora_setup_delayed_dpc(&b.dw, probe_delayed);
    // Taken before either item is scheduled, so both lower bounds hold even if the clock ticks
    // during the calls.
    u64 t0 = nexora_get_lbolt();
    nexora_schedule_delayed_work(&a.dw, 50000);  // 5 ticks
    nexora_schedule_delayed_work(&b.dw, 1);      // rounded up to 1 tick
    until([&] { return a.runs == 1 && b.runs == 1; });
    EXPECT_GE(a.tick, t0 + 5);
    EXPECT_GE(b.tick, t0 + 1);
    nexora_destroy_delayed_work(&a.dw);
    nexora_destroy_delayed_work(&b.dw);
}

struct thread_probe {
    std::atomic<int> ran{0};
    std::atomic<bool> release{false};
};

// Stays alive until released, so that a test can look the thread up by name. The probe must
// outlive the thread, which reads release to the end.
int probe_thread(void *arg) {
    auto *p = static_cast<thread_probe *>(arg);
    p->ran++;
    while (!p->release) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
}

class Threads : public HostTest {};

TEST_F(Threads, NamedFromTheFormatAndCutTo39Characters) {
    const std::string dev = "zpn0-a-device-name-of-forty-characters!!";  // 40 characters
    ASSERT_EQ(dev.size(), 40u);
    const std::string full = dev + "-worker";
    // The full name has 47 characters. Cut to 39 it loses "-worker" and the last character of the
    // device name.
    const std::string cut = full.substr(0, 39);

    thread_probe a, b;
    ASSERT_EQ(nexora_create_kthread(probe_thread, &a, nullptr, "%s-worker", dev.c_str()), 0);
    ASSERT_EQ(nexora_create_kthread(probe_thread, &b, nullptr, "%s-groom%d", "zpn3", 0), 0);
    until([&] { return a.ran == 1 && b.ran == 1; });
    // Both threads are still held in their loop here; after the release they could be gone before
    // the lookup.
    host_thread *ta = hostctl::find_thread(cut);
    ASSERT_NE(ta, nullptr);
    EXPECT_EQ(std::string(host_thread_name(ta)), cut);
    EXPECT_EQ(hostctl::find_thread(full), nullptr);
    EXPECT_NE(hostctl::find_thread("zpn3-groom0"), nullptr);
    a.release = true;
    b.release = true;
    // a and b are on this stack, so the threads must have exited before the test returns.
    EXPECT_EQ(hostctl::wait_threads_exit(60000), 0);
    kqtx_bind_kthread_to_node(0);
}

TEST_F(Threads, FailedCreationIsReported) {
    for (int err : {-EAGAIN, -ENOMEM}) {
        SCOPED_TRACE(err);
        thread_probe p;
        // release is still false, so a thread started by mistake would stay alive and show up in
        // the count and in the search by name.
        int live = hostctl::live_threads();
        hostctl::fail_thread_create(1, err);
        EXPECT_EQ(nexora_create_kthread(probe_thread, &p, nullptr, "zpn0-attach"), err);
        EXPECT_EQ(hostctl::live_threads(), live);
        EXPECT_EQ(hostctl::find_thread("zpn0-attach"), nullptr);

        // Only the one creation was refused.
        p.release = true;
        ASSERT_EQ(nexora_create_kthread(probe_thread, &p, nullptr, "zpn0-attach"), 0);
        until([&] { return p.ran == 1; });
        EXPECT_EQ(hostctl::wait_threads_exit(60000), 0);
        // Exactly one run in total: the refused creation never called the function.
        EXPECT_EQ(p.ran, 1);
    }
}

}  // namespace
