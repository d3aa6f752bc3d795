// The lifetime extender on a channel of the board model, stepped as the board monitor steps it
// (every call a pass, minute steps on the scaled clock), with the pipeline's bytes-written counter
// moved as writes move it: the contribution grows while writes run ahead of the budget, stays 0
// when they run behind or the device is detached, follows the bypass flag and a target date, and
// stays sound at the end of the rated life.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "adapter/lifetime/lifetime.h"
#include "adapter/nvdata/nvdata.h"
#include "adapter/bringup.h"
#include "adapter/record.h"
#include "board_channel.h"
#include "devkit/ktime.h"

namespace {

using namespace chanboard;
using qtxtest::log_matching;

constexpr u64 kMinute = 60000000ull;     // microseconds
constexpr i64 kWall = 1700000000;
// Ten days of life and ten GB of budget: about 694,444 bytes a minute.
constexpr u16 kLifespanDays = 10;
constexpr u32 kBudgetGb = 10;
constexpr u64 kAffordable = 10000000000ull / (10 * 1440);
constexpr int kAverageMinutes = QTX_LIFETIME_RATE_SAMPLES;

struct mid_lifetime {
    u8 capable = 1, allow_disable = 1, allow_enable = 1, allow_config = 1;
    u16 lifespan_days = kLifespanDays;
    u32 budget_gb = kBudgetGb;
};

class LifetimeTest : public BoardChannelTest {
  protected:
    void TearDown() override {
        stop();
        BoardChannelTest::TearDown();
    }
    // A channel whose manufacturing record gives the extender these settings, with its usage
    // record made fresh (first use now).
    void start(const mid_lifetime &m = {}) {
        stop();
        wall_ = kWall;
        hostctl::clock_set_wallclock(kWall);
        board_ = std::make_unique<BoardChannel>();
        nexora_mutex_init(&bus_, "qtx_i2s_adapter");
        ASSERT_EQ(qtx_adapter_record_create(board_->dev(), &bus_), 0);
        qtx_mid_settings &s = board_->dev()->record->settings;
        s.lifetime_ext_capable = m.capable;
        s.lifetime_ext_allow_disable = m.allow_disable;
        s.lifetime_ext_allow_enable = m.allow_enable;
        s.lifetime_ext_allow_config = m.allow_config;
        s.rated_lifespan_days = m.lifespan_days;
        s.lifetime_target_gb = m.budget_gb;
        ASSERT_EQ(board_->init(), 0);
        // The write throttle register is the program time bring-up set: the throttle's base.
        base_ = board_->model().peek(0, qtxboard::window::controller, QTX_LIFETIME_REG_WRITE_THROTTLE);
        ASSERT_GT(base_, 0u);
        ASSERT_EQ(qtx_nvdata_init(board_->dev(), 0), 0);
        attached(true);
        now_ = 5 * kMinute;
    }
    void stop() {
        if (!board_) return;
        qtx_nvdata_free(board_->dev());
        board_->finish();
        qtx_adapter_record_destroy(board_->dev());
        nexora_mutex_destroy(&bus_);
        board_.reset();
    }
    nexora_channel *chan() { return board_->chan(); }
    qtx_lifetime *lt() { return chan()->lifetime; }
    void attached(bool on) {
        qtx_transition_state(&chan()->client_state, on ? QTX_CLIENT_ATTACHED : QTX_CLIENT_DETACHED, 0);
    }
    void written(u64 bytes) { __atomic_fetch_add(&chan()->xfer.bytes_packetized, bytes, __ATOMIC_RELAXED); }
    u32 pass(u64 after_us = 20000) {
        now_ += after_us;
        u32 l0 = 1, l1 = 1, l2 = 1;
        const u32 r = qtx_lifetime_step(chan(), now_, &l0, &l1, &l2);
        EXPECT_EQ(r, l0);
        EXPECT_EQ(l1, 0u);
        EXPECT_EQ(l2, 0u);
        return l0;
    }
    // One minute of the monitor: the writes of that minute, then the minute's step.
    u32 minute(u64 bytes) {
        written(bytes);
        hostctl::clock_set_wallclock(wall_ += 60);
        return pass(kMinute);
    }
    // Minutes of steady writes at `times` the affordable rate: the contributions given.
    std::vector<u32> minutes(int n, double times) {
        std::vector<u32> out;
        for (int i = 0; i < n; i++) out.push_back(minute((u64)(times * kAffordable)));
        return out;
    }

    std::unique_ptr<BoardChannel> board_;
    nexora_mutex bus_{};
    u64 now_ = 0;
    i64 wall_ = kWall;
    u32 base_ = 0;
};

TEST_F(LifetimeTest, WritesAheadOfTheBudgetRaiseTheContributionUpToTheCap) {
    start();
    ASSERT_TRUE(lt()->enabled);
    EXPECT_EQ(lt()->base, base_);
    // Three times the affordable rate: the eight-hour average overtakes the budget within the
    // first third of its window, and from then on every minute raises the contribution.
    const std::vector<u32> l0 = minutes(kAverageMinutes, 3);
    EXPECT_EQ(l0.front(), 0u) << "the first minute has no rate yet";
    EXPECT_EQ(l0[kAverageMinutes / 4], 0u) << "the average is still behind";
    const auto first = std::find_if(l0.begin(), l0.end(), [](u32 v) { return v > 0; });
    ASSERT_NE(first, l0.end());
    EXPECT_LT(first - l0.begin(), kAverageMinutes / 2);
    for (auto it = first + 1; it != l0.end(); ++it) EXPECT_GE(*it, *(it - 1)) << "minute " << (it - l0.begin());
    EXPECT_EQ(l0.back(), QTX_LIFETIME_CAP - base_) << "never beyond the cap";
    // Passes between minute steps keep what was given.
    for (int i = 0; i < 5; i++) EXPECT_EQ(pass(), l0.back());
}

TEST_F(LifetimeTest, WritesBehindTheBudgetOrADetachedDeviceAreNotThrottled) {
    start();
    for (u32 v : minutes(kAverageMinutes, 0.5)) ASSERT_EQ(v, 0u);
    // Far ahead, but no device is attached to throttle.
    attached(false);
    for (u32 v : minutes(60, 20)) ASSERT_EQ(v, 0u);
    EXPECT_EQ(pass(), 0u);
    attached(true);
    EXPECT_GT(minute(20 * kAffordable), 0u);
    // Behind again: the contribution falls back to 0 at the first minute the average allows.
    std::vector<u32> after = minutes(2 * kAverageMinutes, 0);
    EXPECT_EQ(after.back(), 0u);
}

// What was written already counts against the budget: a board that has used its whole budget is
// throttled by any writes at all, however few a minute.
TEST_F(LifetimeTest, ABudgetUsedUpThrottlesEvenSlowWrites) {
    start();
    written(11000000000ull);
    minute(0);
    u32 last = 0;
    for (int i = 0; i < 3; i++) {
        const u32 l0 = minute(1000);
        EXPECT_GT(l0, last) << "minute " << i;
        last = l0;
    }
}

// At the end of the rated life, and past it, nothing is left to afford: no division, and writes
// are held back.
TEST_F(LifetimeTest, TheEndOfRatedLifeAffordsNothing) {
    for (i64 past : {0, 1, 3600}) {
        start();
        minute(0);
        wall_ = kWall + kLifespanDays * 86400 + past - 60;
        EXPECT_GT(minute(1000), 0u) << past;
        EXPECT_GT(minute(1000), base_) << past;
    }
}

TEST_F(LifetimeTest, TheBypassFlagDisablesAndItsClearingEnablesAgain) {
    start();
    minute(0);
    written(11000000000ull);
    EXPECT_GT(minute(1000), 0u);
    ASSERT_EQ(qtx_nvdata_set_flags(board_->dev(), QTX_NVDATA_FLAG_GOVERNOR_OFF), 1);
    hostctl::log_clear();
    EXPECT_EQ(minute(1000), 0u);
    EXPECT_EQ(log_matching("Lifetime extender disabled due to bypass flag").size(), 1u);
    EXPECT_FALSE(lt()->enabled);
    for (int i = 0; i < 3; i++) EXPECT_EQ(pass(), 0u);
    ASSERT_EQ(qtx_nvdata_clear_flags(board_->dev(), QTX_NVDATA_FLAG_GOVERNOR_OFF), 1);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(lt()->enabled) << "re-enabled at the next pass";
    EXPECT_EQ(log_matching("Lifetime extender enabled").size(), 1u);
}

TEST_F(LifetimeTest, TheManufacturingRecordDecidesWhetherTheExtenderRuns) {
    struct mid_case {
        const char *what;
        mid_lifetime m;
        bool enabled;
        u64 run, rise;
    };
    const mid_case cases[] = {
        {"rated", {1, 1, 1, 1, 1825, 3000000}, true, 2628000, 3000000000000000ull},
        {"no lifespan", {1, 1, 1, 1, 0, 3000000}, false, 0, 0},
        {"no budget", {1, 1, 1, 1, 1825, 0}, false, 0, 0},
        {"not present", {0, 1, 1, 1, 1825, 3000000}, false, 0, 0},
    };
    for (const mid_case &c : cases) {
        hostctl::log_clear();
        start(c.m);
        EXPECT_EQ(lt()->enabled != 0, c.enabled) << c.what;
        if (c.enabled) {
            EXPECT_EQ(lt()->line.dx, c.run) << c.what;
            EXPECT_EQ(lt()->line.dy, c.rise) << c.what;
        }
        // Re-enabling is tried every pass; the reason is logged once.
        for (int i = 0; i < 10; i++) EXPECT_EQ(pass(), 0u) << c.what;
        const size_t mid_lines = log_matching("Lifetime extender disabled due to MID").size();
        EXPECT_EQ(mid_lines, c.m.capable && !c.enabled ? 1u : 0u) << c.what;
    }
}

TEST_F(LifetimeTest, ATargetDateInTheUsageRecordSetsTheLifespan) {
    start({1, 1, 1, 1, 1825, 3000000});
    const u64 first = qtx_nvdata_get_target_time(board_->dev()) - 1825ull * 86400;
    ASSERT_EQ(qtx_nvdata_set_target_time(board_->dev(), first + 100 * 86400), 1);
    hostctl::log_clear();
    minute(0);
    EXPECT_EQ(lt()->lifespan_days, 100u);
    EXPECT_EQ(lt()->line.dx, 100u * 1440);
    EXPECT_EQ(log_matching("configured for target date").size(), 1u);

    // A target the extender refuses (not after the first use) is reported once, not every minute.
    qtx_nvdata_body b;
    ASSERT_EQ(qtx_nvdata_snapshot(board_->dev(), &b), 0);
    b.target_time = b.first_use;
    ASSERT_EQ(qtx_nvdata_set_active_history(board_->dev(), &b), 0);
    hostctl::log_clear();
    for (int i = 0; i < 5; i++) minute(0);
    EXPECT_EQ(log_matching("could not configure target date").size(), 1u);
    EXPECT_EQ(lt()->target_time, 0u);
    EXPECT_EQ(lt()->lifespan_days, 100u) << "the lifespan in force stays";
}

TEST(LifetimeAdjustment, TheAllowedRateAgainstTheObservedOne) {
    struct adj_case {
        u64 allowed, observed;
        int adjustment;
    };
    const adj_case cases[] = {
        {5, 5, 0},          {0, 0, 0},   {10, 5, -100}, {2, 0, -100}, {1, 0, 0}, {5, 10, 50},
        {0, 5, 100},        {100, 101, 1}, {~0ull, 1, -100}, {1, ~0ull, 100}, {~0ull / 2, ~0ull, 50},
    };
    for (const adj_case &c : cases)
        EXPECT_EQ(qtx_lifetime_adjustment(c.allowed, c.observed), c.adjustment) << c.allowed << " vs " << c.observed;
}

}  // namespace
