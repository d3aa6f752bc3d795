// The lifetime extender as the board monitor runs it, on an attached store of the board model on
// the scaled clock: the monitor's passes take its contribution into the write throttle register.
// A fresh board writing far behind its budget is never throttled; one whose usage record says
// nearly the whole budget is written is throttled by its writes, minute by minute, and not once
// the device is detached.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "adapter/monitor/monitor.h"
#include "adapter/nvdata/nvdata.h"
#include "attach_fixture.h"
#include "devkit/ktime.h"
#include "lifetime_record.h"

namespace {

using namespace storetest;

constexpr u64 kHostSecond = 1000000;
// Ten days of life and ten GB of budget: about 694,444 bytes a minute.
constexpr u16 kLifespanDays = 10;
constexpr u32 kBudgetGb = 10;
constexpr u64 kBudgetBytes = u64{kBudgetGb} * 1000000000ull;

class LifetimeMonitorTest : public FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        board_on();
        nexora_mutex_init(&bus_, "qtx_i2s_adapter");
        // The device's event lock, which registration makes: the monitor raises and clears the
        // board's events under it.
        nexora_init_spin(&pipeline()->poll_lock, "qtx_poll");
        ASSERT_EQ(lifetimetest::make_record(pipeline(), &bus_, kLifespanDays, kBudgetGb), 0);
        ASSERT_EQ(log_matching("zpn0: Lifetime extender enabled").size(), 1u);
        ASSERT_EQ(on_driver_thread([&] { return qtx_nvdata_init(pipeline(), 1); }), 0);
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(), 0);
        base_ = chan()->watch.smp.base[QTX_THR_WRITE];
        ASSERT_GT(base_, 0u);
        ASSERT_EQ(throttle(), base_);
    }
    void start_monitor() {
        ASSERT_EQ(qtx_smp_thread_start(chan()), 0);
        ASSERT_TRUE(__atomic_load_n(&chan()->sw_flags, __ATOMIC_SEQ_CST) & QTX_SW_MONITOR_RUNNING);
    }
    void TearDown() override {
        if (board_) {
            qtx_smp_thread_stop(chan());
            if (device()) { EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0); }
            qtx_nvdata_free(pipeline());
            lifetimetest::drop_record(pipeline());
            nexora_mutex_destroy(&bus_);
            nexora_destroy_spin(&pipeline()->poll_lock);
        }
        FormattedTest::TearDown();
    }
    u32 throttle() { return model().peek(0, qtxboard::window::controller, QTX_REG_WRITE_THROTTLE); }
    u32 lifetime() {
        return __atomic_load_n(&chan()->watch.smp.applied[QTX_THR_WRITE][QTX_SRC_LIFETIME], __ATOMIC_RELAXED);
    }
    // The lifetime contribution the monitor applied and the register it wrote, read between two
    // of its writes.
    std::pair<u32, u32> applied_and_register() {
        for (;;) {
            const u32 l = lifetime(), r = throttle();
            if (lifetime() == l) return {l, r};
        }
    }
    static void host_wait(u64 usec) {
        const u64 end = nexora_getmicrotime() + usec;
        qtxtest::until([&] { return nexora_getmicrotime() > end; }, 60);
    }
    // A minute of the monitor with some 256 KB written in it.
    void write_a_minute() {
        for (u64 lba = 0; lba < 512; lba += 64) ASSERT_EQ(write(lba, 64), 0);
        host_wait(61 * kHostSecond);
    }

    nexora_mutex bus_{};
    u32 base_ = 0;
};

TEST_F(LifetimeMonitorTest, AFreshBoardIsNotThrottled) {
    start_monitor();
    for (int minute = 0; minute < 3; minute++) {
        write_a_minute();
        EXPECT_EQ(applied_and_register(), std::make_pair(0u, base_)) << "minute " << minute;
    }
    EXPECT_GT(qtx_nvdata_bytes_written(pipeline()), 0u);
}

TEST_F(LifetimeMonitorTest, WritesPastTheBudgetAreThrottledWhileTheDeviceIsAttached) {
    // The usage record restored from a board that has written all but 1 MB of its budget: what
    // is left affords some 70 bytes a minute. The monitor's first minute takes it as it is.
    auto b = std::make_unique<qtx_nvdata_body>();
    ASSERT_EQ(qtx_nvdata_snapshot(pipeline(), b.get()), 0);
    b->phys_written = kBudgetBytes - 1000000;
    ASSERT_EQ(qtx_nvdata_set_active_history(pipeline(), b.get()), 0);
    start_monitor();
    std::vector<u32> seen;
    for (int minute = 0; minute < 3; minute++) {
        write_a_minute();
        // The minute ends at the monitor's first pass after it, which a loaded machine may run
        // late: the contribution is read once that pass has raised it.
        const u32 before = seen.empty() ? 0u : seen.back();
        EXPECT_TRUE(qtxtest::until([&] { return lifetime() > before; }, 60)) << "minute " << minute;
        const auto [l, r] = applied_and_register();
        seen.push_back(l);
        EXPECT_EQ(r, base_ + l) << "minute " << minute;
    }
    EXPECT_GT(seen[0], 0u);
    EXPECT_GT(seen[1], seen[0]) << "each minute raises it";
    EXPECT_GT(seen[2], seen[1]);
    EXPECT_LE(base_ + seen[2], 12500000u) << "the extender's cap";

    ASSERT_EQ(detach(), 0);
    EXPECT_TRUE(qtxtest::until([&] { return lifetime() == 0 && throttle() == base_; }));
}

// The attach seconds the record counts go on from what it held when the wall clock is set back
// behind the attach's start; they never wrap to some 136 years of attach time, which would have
// the extender take the whole lifespan as elapsed.
TEST_F(LifetimeMonitorTest, AWallClockSetBackLeavesTheAttachSecondsWhereTheyWere) {
    qtx_nvdata_counters c{};
    const u64 now = kqtx_get_seconds();
    hostctl::clock_set_wallclock(static_cast<int64_t>(now + 100));
    ASSERT_EQ(qtx_nvdata_update_counters(pipeline(), &c), 0);
    const u32 before = c.attach_seconds;
    EXPECT_GE(before, 100u);
    hostctl::clock_set_wallclock(static_cast<int64_t>(now - 86400));
    ASSERT_EQ(qtx_nvdata_update_counters(pipeline(), &c), 0);
    EXPECT_GE(c.attach_seconds, before);
    EXPECT_LT(c.attach_seconds, before + 10);
    hostctl::clock_set_wallclock(static_cast<int64_t>(now - 86400 + 50));
    ASSERT_EQ(qtx_nvdata_update_counters(pipeline(), &c), 0);
    EXPECT_GE(c.attach_seconds, before + 50) << "and runs on from there";
    EXPECT_LT(c.attach_seconds, before + 60);
    hostctl::clock_set_wallclock(static_cast<int64_t>(now));
}

}  // namespace
