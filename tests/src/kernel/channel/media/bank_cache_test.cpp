// Bank caching on a channel record: the retry's offsets per profile, clamping and scanner steps,
// what events, recorded retries and recalibrations leave in the tables, temperature scaling and
// the refresh interval.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "chan_fixture.h"
#include "channel/completion.h"
#include "channel/media/bank_cache.h"
#include "channel/requests.h"
#include "devkit/ktime.h"

namespace {

using chantest::Channel;
using chantest::ChannelTest;
using chantest::Layout;
using qtxtest::log_matching;

constexpr u32 kBanks = 2, kPads = 5, kV = 4, kVP = kV * kPads;

class BankCacheTest : public ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        Layout l;
        l.banks = kBanks;
        l.data_pads = 4;
        l.parity_pads = 1;
        l.lebs = 12;
        ASSERT_EQ(ch.build(l), 0);
        ch->geom.ecc_correctable = 39;
        ch->fpga_temp_c = 50;  // no sensor: the FPGA's 50 less 10 degrees
    }
    void TearDown() override {
        qtx_bank_cache_free(ch.get());
        ch.teardown();
        ChannelTest::TearDown();
    }
    void bring_up(u32 profile) {
        qtx_eq_profile_load(ch.get(), profile, 1);
        ch->eq.supported = 1;
        ch->config.eq_on = 1;
        ASSERT_EQ(qtx_bank_cache_init(ch.get()), 0);
    }
    std::vector<i8> level(u16 eb, u32 bank) {
        const i8 *s = qtx_bank_cache_slot(ch.get(), ch->eq.levels, eb, bank);
        return std::vector<i8>(s, s + kVP);
    }
    std::vector<i8> correction(u16 eb, u32 bank) {
        const i8 *s = qtx_bank_cache_slot(ch.get(), ch->eq.corrections, eb, bank);
        return std::vector<i8>(s, s + kVP);
    }
    static std::vector<i8> all(i8 v) { return std::vector<i8>(kVP, v); }

    Channel ch;
};

// The offsets a failing read walks through for its bank: first the values the cache has, then
// from the middle of the profile's range outwards; the other bank's values are left alone.
TEST_F(BankCacheTest, RetryWalksTheProfilesOffsetsThenGivesUp) {
    const struct {
        u32 profile;
        std::vector<int> offsets;
    } cases[] = {
        {QTX_EQ_PROFILE_A, {-6, -8, -4, -10, -2, -12, 0, -14, 2, -16, 4, -18, 6, -20, 8, -22, 10, -24, 12}},
        {QTX_EQ_PROFILE_B, {0, -3, 3, -6, 6, -9, 9, -12, 12, -15}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile);
        qtx_bank_cache_free(ch.get());
        bring_up(c.profile);
        const u16 eb = 3;
        const u32 bank = 1;
        qtx_bank_cache_event1(ch.get(), eb);
        const i8 cached = ch->eq.reset_value;
        auto req = std::make_unique<pellark_request>();
        memset(reinterpret_cast<u8 *>(req->own_values), 0x55, sizeof req->own_values);
        qtx_rr_slot slot{};
        slot.leb = eb;
        slot.page = 7;  // bank 1 of 2
        ASSERT_TRUE(qtx_bank_cache_retry_start(ch.get(), req.get(), &slot));
        EXPECT_TRUE(req->flags & QTX_REQF_OWN_EQ);
        EXPECT_EQ(req->own_values_mask, 1u << bank);
        std::vector<int> seen;
        auto bank_values = [&](u32 b) {
            return std::vector<i8>(reinterpret_cast<i8 *>(req->own_values) + b * kVP,
                                   reinterpret_cast<i8 *>(req->own_values) + (b + 1) * kVP);
        };
        EXPECT_EQ(bank_values(bank), all(cached));
        while (qtx_bank_cache_retry_step(ch.get(), req.get(), &slot)) {
            const std::vector<i8> v = bank_values(bank);
            EXPECT_EQ(v, all(v[0]));
            seen.push_back(v[0]);
        }
        EXPECT_EQ(seen, c.offsets);
        EXPECT_FALSE(req->flags & QTX_REQF_OWN_EQ);
        EXPECT_EQ(req->own_values_mask, 0u);
        EXPECT_EQ(bank_values(0), std::vector<i8>(kVP, 0x55));
    }
}

TEST_F(BankCacheTest, NoRetryWithoutBankCaching) {
    auto req = std::make_unique<pellark_request>();
    qtx_rr_slot slot{};
    slot.leb = 2;
    EXPECT_FALSE(qtx_bank_cache_retry_start(ch.get(), req.get(), &slot));
    EXPECT_FALSE(req->flags & QTX_REQF_OWN_EQ);
    // Events and lookups are harmless too.
    qtx_bank_cache_event0(ch.get(), 2);
    qtx_bank_cache_event1(ch.get(), 2);
    i8 out[kBanks * kVP];
    memset(out, 7, sizeof out);
    qtx_bank_cache_eb_levels(ch.get(), 2, out);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(qtx_bank_cache_refresh_interval(ch.get(), 2), 8640000u);
}

// What a recorded retry and a recalibration leave: the values as levels, less the model's as the
// correction; an erase installs the reset correction, a new write time clears it.
TEST_F(BankCacheTest, RetriesAndRecalibrationsAreRememberedPerBank) {
    bring_up(QTX_EQ_PROFILE_A);
    const u16 eb = 5;
    qtx_bank_cache_event1(ch.get(), eb);
    EXPECT_EQ(level(eb, 0), all(-8));
    EXPECT_EQ(correction(eb, 1), all(-8));

    auto req = std::make_unique<pellark_request>();
    qtx_rr_slot slot{};
    slot.leb = eb;
    slot.page = 4;  // bank 0
    ASSERT_TRUE(qtx_bank_cache_retry_start(ch.get(), req.get(), &slot));
    ASSERT_TRUE(qtx_bank_cache_retry_step(ch.get(), req.get(), &slot));  // -6
    ASSERT_TRUE(qtx_bank_cache_retry_step(ch.get(), req.get(), &slot));  // -8
    ASSERT_TRUE(qtx_bank_cache_retry_step(ch.get(), req.get(), &slot));  // -4
    req->own_values_mask |= 1u << 1;
    qtx_bank_cache_record_retry(ch.get(), req.get(), &slot);
    EXPECT_FALSE(req->flags & QTX_REQF_OWN_EQ);
    EXPECT_EQ(req->own_values_mask, 1u << 1);
    EXPECT_EQ(level(eb, 0), all(-4));
    EXPECT_EQ(correction(eb, 0), all(-4));  // no model: the base is 0
    EXPECT_EQ(level(eb, 1), all(-8));       // the other bank keeps its own
    i8 due[kBanks * kVP], base[kBanks * kVP];
    qtx_bank_cache_eb_levels(ch.get(), eb, due);
    qtx_bank_cache_eb_base_levels(ch.get(), eb, base);
    EXPECT_EQ(std::vector<i8>(due, due + kVP), all(-4));
    EXPECT_EQ(std::vector<i8>(due + kVP, due + 2 * kVP), all(-8));
    EXPECT_EQ(std::vector<i8>(base, base + 2 * kVP), std::vector<i8>(2 * kVP, 0));

    // A recalibration: one pad of bank 1 moves up two steps, clamped at the profile's bound.
    EXPECT_EQ(qtx_bank_cache_adjust(ch.get(), due, 1, 2, 2), 1);
    due[kVP] = 49;
    EXPECT_EQ(qtx_bank_cache_adjust(ch.get(), due, 1, 0, 3), 1);
    EXPECT_EQ(due[kVP], 50);
    EXPECT_EQ(qtx_bank_cache_adjust(ch.get(), due, 1, 0, 1), 1);  // the other values of pad 0
    EXPECT_EQ(qtx_bank_cache_adjust(ch.get(), due, 1, 0, 0), 0);
    qtx_bank_cache_update_levels(ch.get(), eb, due, base);
    EXPECT_EQ(level(eb, 1)[2], -6);
    EXPECT_EQ(level(eb, 1)[0], 50);
    EXPECT_EQ(correction(eb, 1)[kPads + 2], -6);

    // New data: the learned corrections are gone.
    qtx_bank_cache_event0(ch.get(), eb);
    EXPECT_EQ(level(eb, 0), all(0));
    EXPECT_EQ(correction(eb, 1), all(0));
    // Other EBs never heard of.
    EXPECT_EQ(level(eb + 1, 0), all(0));
}

TEST_F(BankCacheTest, ClampHoldsTheProfilesBounds) {
    bring_up(QTX_EQ_PROFILE_A);
    const struct {
        i8 a, b, out;
    } a_cases[] = {{40, 20, 50}, {-45, -10, -50}, {-8, -6, -14}, {50, 0, 50}, {127, 127, 50}, {-128, -128, -50}};
    for (auto c : a_cases) EXPECT_EQ(qtx_eq_clamp(ch.get(), c.a, c.b), c.out) << (int)c.a << "+" << (int)c.b;
    qtx_bank_cache_free(ch.get());
    bring_up(QTX_EQ_PROFILE_B);
    EXPECT_EQ(qtx_eq_clamp(ch.get(), 20, 20), 25);
    EXPECT_EQ(qtx_eq_clamp(ch.get(), -20, -20), -25);
}

TEST_F(BankCacheTest, TemperatureScalesTheAge) {
    const struct {
        u32 fpga;
        i32 elapsed;
        u32 scaled;
        const char *warning;
    } cases[] = {
        {50, 86400, 86400, nullptr},                      // 40 degrees
        {50, -5, 0, nullptr},
        {110, 1000000, 700928669, nullptr},               // 100 degrees
        {130, 1000000, 700928669, "Unlikely temperature from card: 120 C"},
        {0, 1000000, 2560, "Unlikely temperature from card: -10 C"},
        {110, 0x7FFFFFFF, 0xFFFFFFFFu, nullptr},          // held at the largest u32
    };
    for (auto c : cases) {
        hostctl::log_clear();
        ch->fpga_temp_c = c.fpga;
        EXPECT_EQ(qtx_bank_cache_temp_scale(ch.get(), c.elapsed), c.scaled) << c.fpga << " " << c.elapsed;
        EXPECT_EQ(log_matching(c.warning ? c.warning : "Unlikely temperature").size(), c.warning ? 1u : 0u);
    }
}

// A model whose shift falls with age: levels follow the EB's write time, and a wall clock that
// reads 0 counts as one day (said once).
TEST_F(BankCacheTest, LevelsFollowTheModelAndTheClock) {
    // Type 1: shift = 20 - ln(t): 9 at one day, 8 from two days (t = 172800: 7.94).
    const u8 rec[21] = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0x82, 0x02, 0, 0, 0x22, 0, 0, 0, 0, 0, 0, 0};
    memcpy(ch->eq.board.equalization, rec, sizeof rec);
    ch->eq.board.equalization_len = sizeof rec;
    bring_up(QTX_EQ_PROFILE_A);
    ASSERT_NE(ch->eq.model, nullptr);
    ASSERT_NE(ch->eq.model->shift, nullptr);
    const u16 eb = 2;
    qtx_eb_info *ei = qtx_chan_eb_info(ch.get(), eb);
    ei->erase_count = 6000;
    ei->write_time = (u32)kqtx_get_seconds() - 10;
    qtx_bank_cache_event0(ch.get(), eb);
    EXPECT_EQ(level(eb, 0), all(9));
    ei->write_time = (u32)kqtx_get_seconds() - 3 * 86400;
    qtx_bank_cache_event1(ch.get(), eb);
    EXPECT_EQ(level(eb, 1), all(8 - 8));
    EXPECT_EQ(correction(eb, 1), all(-8));

    hostctl::log_clear();
    const int64_t now = (int64_t)kqtx_get_seconds();
    hostctl::clock_set_wallclock(0);
    i8 out[kVP];
    qtx_bank_cache_compute(ch.get(), 0, eb, out, nullptr);
    qtx_bank_cache_compute(ch.get(), 1, eb, out, nullptr);
    hostctl::clock_set_wallclock(now);
    EXPECT_EQ(std::vector<i8>(out, out + kVP), all(9));
    EXPECT_EQ(log_matching("Time functions not working on this platform - trying to cope.").size(), 1u);
}

TEST_F(BankCacheTest, RefreshIntervalComesFromTheRetentionTable) {
    // Type 2 retention: rate = 1 / (2810 - 100 ln t), about 30 days at the 750 per million limit.
    std::vector<u8> rec = {2};
    const u16 d[13] = {(1 << 5) | 2, 2, 2, 2, (1 << 5) | 2, (281 << 5) | 3, 2, 2, (1 << 5) | 4, 2, 2, 2, 2};
    for (u16 w : d) rec.push_back((u8)w), rec.push_back((u8)(w >> 8));
    memcpy(ch->eq.board.retention, rec.data(), rec.size());
    ch->eq.board.retention_len = (u32)rec.size();
    bring_up(QTX_EQ_PROFILE_A);
    ASSERT_NE(ch->eq.model, nullptr);
    ASSERT_NE(ch->eq.model->retention, nullptr);
    const u32 r = qtx_bank_cache_refresh_interval(ch.get(), 1);
    EXPECT_EQ(r % 86400, 0u);
    EXPECT_GE(r, 29u * 86400);
    EXPECT_LE(r, 32u * 86400);
}

}  // namespace
