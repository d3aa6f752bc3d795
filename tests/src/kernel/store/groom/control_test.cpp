// Groom control on a formatted log over the model board, with no agent running: the credit rate
// and the effectiveness history on plain figures, the water marks, the work lists and groom
// requests, the victim rule over a table of LEB states, and the groom-failure policy.
#include <atomic>
#include <string>
#include <vector>

#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "agents/groom/selector.h"
#include "channel/fail.h"
#include "channel/requests.h"
#include "devkit/params.h"
#include "device_fixture.h"
#include "store/bdev/bdev.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

// ---- the credit rate on plain figures ----

struct rate_case {
    const char *what;
    u64 valid, capacity;
    i32 filter;
    u64 avail, low, high_delta;
    u32 rate;
};

TEST(GroomRate, NeverOverflowsNorTurnsItsSignAtAnyFill) {
    // Capacity 620 packets, as a LEB of the model holds; no surplus above low water picks the
    // last table entry (100000), a full high-water delta of surplus the first (10).
    const rate_case cases[] = {
        {"0% valid, nothing to copy: the least rate", 0, 620, 0, 0, 1000, 620, 1},
        {"50% valid, filter 50%, no surplus", 310, 620, 5000, 0, 1000, 620, 199000},
        {"50% valid, filter 50%, all the surplus", 310, 620, 5000, 5000, 1000, 620, 19},
        {"50% valid, half the surplus: entry 16", 310, 620, 5000, 1310, 1000, 620, 60 * 199 / 100},
        {"99% valid, filter 99%, no surplus", 6138, 6200, 9900, 0, 1000, 620, 19602000},
        {"100% valid, filter 100%, no surplus", 620, 620, 10000, 0, 1000, 620, 2000000000},
        {"100% valid, starting filter, no surplus", 620, 620, 5000, 0, 1000, 620, 398000},
        {"fuller than the capacity counts as full", 5000, 620, 10000, 0, 1000, 620, 2000000000},
        {"valid counts near 2^32", 0xFFFFFFF0ull, 0xFFFFFFFFull, 10000, 0, 1000, 620, 999900000},
        {"a LEB without capacity divides nothing", 7, 0, 10000, 0, 1000, 620, 2000000000},
        {"a zero high-water delta divides nothing", 310, 620, 5000, 0, 1000, 0, 199000},
    };
    for (const rate_case &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 r = qtx_gc_rate_for(c.valid, c.capacity, c.filter, c.avail, c.low, c.high_delta);
        EXPECT_EQ(r, c.rate);
        EXPECT_GT((i32)r, 0) << "the rate travels as a signed credit";
    }
}

TEST(GroomRate, TheTableRunsFromTenToItsLastEntry) {
    EXPECT_EQ(qtx_gc_rate_table[0], 10u);
    EXPECT_EQ(qtx_gc_rate_table[16], 60u);
    EXPECT_EQ(qtx_gc_rate_table[32], 100000u);
}

// ---- effectiveness ----

TEST(GroomEffect, SamplesAreCappedAndFiltersFollowEachWindow) {
    EXPECT_EQ(qtx_gc_effect_sample(0, 620), 0u);
    EXPECT_EQ(qtx_gc_effect_sample(310, 620), 5000u);
    EXPECT_EQ(qtx_gc_effect_sample(620, 620), 10000u);
    EXPECT_EQ(qtx_gc_effect_sample(900, 620), 10000u);
    EXPECT_EQ(qtx_gc_effect_sample(0xFFFFFFFFull, 0xFFFFFFFFull), 10000u);
    EXPECT_EQ(qtx_gc_effect_sample(5, 0), 10000u);

    struct step {
        u32 sample;
        i32 after[QTX_GC_EFFECT_WINDOWS];
    };
    // From 5000 each: a step of d moves the window-w filter by (d + d / 2) / w, the halving an
    // arithmetic shift (so -1 halves to -1).
    const step steps[] = {
        {10000, {10000, 5750, 5075, 5007}},
        {0, {0, 4888, 4999, 5000}},
        {4887, {4887, 4888, 4998, 5000}},
    };
    i32 effect[QTX_GC_EFFECT_WINDOWS] = {5000, 5000, 5000, 5000};
    u32 n = 0;
    for (const step &s : steps) {
        qtx_gc_effect_update(effect, ++n, s.sample);
        for (u32 w = 0; w < QTX_GC_EFFECT_WINDOWS; w++) EXPECT_EQ(effect[w], s.after[w]) << "sample " << n << " window " << w;
    }
}

// ---- the groomer's decision at the end of an attempt ----

TEST(GroomerOutcome, AbandonedLebsAreNeverLeftInGroom) {
    struct c {
        const char *what;
        u32 left;
        bool failed, preempted, aborting;
        i32 attempt, error;
        u32 want;
    } const cases[] = {
        {"emptied", 0, false, false, false, 1, 0, QTX_GROOMER_RECLAIM},
        {"emptied though aborted", 0, false, false, true, 4, -EIO, QTX_GROOMER_RECLAIM},
        {"log failed", 5, true, false, true, 1, -EIO, QTX_GROOMER_LEAVE},
        {"preempted by urgent work", 5, false, true, true, 1, 0, QTX_GROOMER_REQUEUE_HEAD},
        {"read failed, first attempt", 5, false, false, true, 1, -1024, QTX_GROOMER_RETRY},
        {"no space, third attempt", 5, false, false, true, 3, -ENOSPC, QTX_GROOMER_RETRY},
        {"no space after the last attempt", 5, false, false, true, 4, -ENOSPC, QTX_GROOMER_RETURN},
        {"no memory after the last attempt", 5, false, false, true, 4, -ENOMEM, QTX_GROOMER_RETURN},
        {"media error after the last attempt", 5, false, false, true, 4, -1024, QTX_GROOMER_FAILED},
        {"valid data left after the last attempt", 5, false, false, false, 4, 0, QTX_GROOMER_FAILED},
    };
    for (auto &x : cases)
        EXPECT_EQ(qtx_groomer_outcome_for(x.left, x.failed, x.preempted, x.aborting, x.attempt, x.error), x.want)
            << x.what;
    EXPECT_EQ(qtx_groomer_next_attempt(1), 3);
    EXPECT_EQ(qtx_groomer_next_attempt(3), 4);
}

// ---- the pace of idle grooming ----

TEST(IdlePace, CopiesAtTheIdleRateAndFasterBelowTheThreshold) {
    const u64 mib = 1ull << 20;
    struct c {
        u64 bytes;
        u32 erased, threshold, rate;
        u64 usec;
    } const cases[] = {
        {mib, 40, 5, 1, 1000000},          // 1 MiB at 1 MiB/s
        {mib, 40, 5, 4, 250000},
        {mib, 0, 5, 1, 10000},             // no erased LEB: 100 times faster
        {mib, 4, 5, 1, 1000000 / 20},      // 100 - 4 x 100 / 5 = 20
        {mib, 4, 0, 1, 1000000},           // a threshold of 0 never speeds up
        {1024, 40, 5, 1, 10000},           // never below 10 ms
        {mib, 40, 5, 0, 1000000},          // a rate of 0 divides nothing
        {mib, 0, 98, 1000000, 10000},      // the largest rate the info node takes
    };
    for (auto &x : cases)
        EXPECT_EQ(qtx_groom_idle_wait_usec(x.bytes, x.erased, x.threshold, x.rate), x.usec)
            << x.bytes << " bytes, " << x.erased << "% erased, threshold " << x.threshold << ", rate " << x.rate;
}

// ---- on a formatted log ----

class GcTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        board_on();
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach_device(), 0);
        set_log_state(QTX_LOG_RUNNING);
        ASSERT_EQ(qtx_gc_alloc(dlog()), 0);
        ASSERT_EQ(qtx_gc_init(dlog(), 0), 0);
    }
    void before_teardown() override {
        if (dev_) qtx_gc_free(dlog());
        DeviceTest::before_teardown();
    }
    void set_log_state(u32 s) {
        qtx_state *st = &dlog()->state;
        nexora_spin_lock_irqsave(&st->lock);
        __atomic_store_n(&st->state, s, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&st->cv);
        nexora_spin_unlock_irqrestore(&st->lock);
    }
    qtx_gc *gc() { return dlog()->gc; }
    qtx_leb &L(u16 n) { return dlog()->lebs[n]; }
    // A LEB of the log outside the ring and the erased list, in the states given.
    void shape(u16 n, u32 func, u32 proc, u32 valid, u32 erase = 0) {
        qtx_leb_set_func_state(&L(n), func);
        qtx_leb_set_proc_state(&L(n), proc);
        L(n).valid = valid;
        qtx_chan_eb_info(chan(), n)->erase_count = erase;
    }
    // LEBs in the order the groomer would take them.
    std::vector<u16> drain() {
        std::vector<u16> out;
        int urgent = 0;
        while (qtx_leb *l = qtx_gc_next_groom_leb(gc(), &urgent)) {
            out.push_back(static_cast<u16>(l - dlog()->lebs));
            EXPECT_EQ(qtx_leb_proc_state(l), (u32)QTX_LEB_PROC_GROOM);
        }
        return out;
    }
    u32 eb_flags(u16 n) { return qtx_chan_eb_info(chan(), n)->flags; }
    // The last LEB of the log: never the append LEB of a fresh format.
    u16 last() { return static_cast<u16>(dlog()->first_leb + dlog()->leb_count - 1); }
};

TEST_F(GcTest, InitSetsTheTunablesAndTheWaterMarksInPackets) {
    qtx_gc *g = gc();
    qtx_log *l = dlog();
    EXPECT_EQ(g->state.state, (u32)QTX_GCS_INIT);
    EXPECT_EQ(g->enabled, 1u);
    EXPECT_EQ(g->idle_groom_rate, 1u);
    EXPECT_EQ(g->consider_idle_rate, 1u);
    EXPECT_EQ(g->oldest_interval_ms, 30000u);
    EXPECT_EQ(g->oldest_count, 0u);
    for (u32 w = 0; w < QTX_GC_EFFECT_WINDOWS; w++) EXPECT_EQ(g->effect[w], 5000);
    // 4096 sectors: both fractions are below a LEB's packets, which is their floor.
    EXPECT_EQ(g->low_water_delta, l->data_packets);
    EXPECT_EQ(g->high_water_delta, l->data_packets);
    EXPECT_EQ(qtx_gc_low_water(l), qtx_gc_runway(l) + l->data_packets);
    EXPECT_EQ(qtx_gc_high_water(l), qtx_gc_low_water(l) + l->data_packets);
    EXPECT_GE(qtx_gc_runway(l), 5ull * l->data_packets);
    // Larger fractions of the logical size, in ten-thousandths; more than the whole is the whole.
    const int low = groomer_low_water_delta_hpcnt, high = groomer_high_water_delta_hpcnt;
    groomer_low_water_delta_hpcnt = 5000;
    groomer_high_water_delta_hpcnt = 20000;
    qtx_gc_compute_water_marks(g);
    groomer_low_water_delta_hpcnt = low;
    groomer_high_water_delta_hpcnt = high;
    EXPECT_EQ(g->low_water_delta, 2048u);
    EXPECT_EQ(g->high_water_delta, 4096u);
    // A second init is refused.
    EXPECT_EQ(qtx_gc_init(l, 0), -EINVAL);
}

TEST_F(GcTest, GroomingIsDisabledByParameterAttachFlagOrAFullLog) {
    struct c {
        const char *what;
        int param;
        u32 flags;
        bool empty;
    } const cases[] = {{"module parameter", 1, 0, false}, {"attach flag", 0, 0x20, false}, {"no erased LEB", 0, 0, true}};
    for (auto &x : cases) {
        SCOPED_TRACE(x.what);
        qtx_gc_free(dlog());
        ASSERT_EQ(qtx_gc_alloc(dlog()), 0);
        const int saved = disable_groomer;
        const u32 erased = dlog()->erased_count;
        disable_groomer = x.param;
        if (x.empty) dlog()->erased_count = 0;
        hostctl::log_clear();
        ASSERT_EQ(qtx_gc_init(dlog(), x.flags), 0);
        disable_groomer = saved;
        dlog()->erased_count = erased;
        EXPECT_EQ(qtx_gc_enabled(dlog()), 0u);
        EXPECT_EQ(log_matching("not enough free space in data log, gc is disabled.").size(), x.empty ? 1u : 0u);
    }
}

TEST_F(GcTest, GroomRequestsFollowTheTransitionTable) {
    const u16 n = last();
    struct c {
        u32 from;
        int rc;
        u32 to;
        bool listed;
    } const cases[] = {
        {QTX_LEB_PROC_NORMAL, 0, QTX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {QTX_LEB_PROC_SCAN, 0, QTX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {QTX_LEB_PROC_PENDING_NORMAL_SCAN, 0, QTX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {QTX_LEB_PROC_PENDING_URGENT_SCAN, 0, QTX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {QTX_LEB_PROC_PENDING_NORMAL_GROOM, 0, QTX_LEB_PROC_PENDING_URGENT_GROOM, true},
        {QTX_LEB_PROC_PENDING_URGENT_GROOM, 0, QTX_LEB_PROC_PENDING_URGENT_GROOM, false},
        {QTX_LEB_PROC_GROOM, 0, QTX_LEB_PROC_GROOM, false},
        {QTX_LEB_PROC_DATA_INTEGRITY_FAIL, 0, QTX_LEB_PROC_DATA_INTEGRITY_FAIL, false},
        {QTX_LEB_PROC_BRICK, 0, QTX_LEB_PROC_BRICK, false},
        {0, -EINVAL, 0, false},
    };
    for (auto &x : cases) {
        SCOPED_TRACE(QTX_STATE_NAME(qtx_leb_proc_state_names, x.from));
        drain();
        // A LEB pending a normal groom sits on the normal list: the request moves it.
        const bool queued = x.from == QTX_LEB_PROC_PENDING_NORMAL_GROOM;
        shape(n, QTX_LEB_FUNC_CLOSED, queued ? QTX_LEB_PROC_NORMAL : x.from, 3);
        if (queued) {
            ASSERT_EQ(qtx_gc_queue_groom(dlog(), n, QTX_GROOM_REASON_SELECTOR), 0);
        }
        EXPECT_EQ(qtx_leb_request_groom(dlog(), n), x.rc);
        EXPECT_EQ(qtx_leb_proc_state(&L(n)), x.to);
        EXPECT_EQ(qtx_gc_urgent_groom_pending(gc()), x.listed ? 2 : 0);
        if (x.listed) {
            EXPECT_EQ(L(n).groom_reason, (u32)QTX_GROOM_REASON_REQUEST);
            EXPECT_EQ(qtx_gc_groom_pending(gc()), 1);
            int urgent = 0;
            EXPECT_EQ(qtx_gc_next_groom_leb(gc(), &urgent), &L(n));
            EXPECT_EQ(urgent, 1);
            EXPECT_EQ(qtx_gc_groom_pending(gc()), 0) << "it was on the urgent list alone";
        }
    }
}

TEST_F(GcTest, GroomRequestsThatCannotBeQueuedNowAreDeferredOrRefused) {
    const u16 n = last();
    shape(n, QTX_LEB_FUNC_CLOSED, QTX_LEB_PROC_NORMAL, 3);
    EXPECT_EQ(qtx_leb_request_groom(dlog(), 0), -EBADF) << "LEB 0 is no LEB of a log";
    EXPECT_EQ(qtx_leb_request_groom(dlog(), static_cast<u16>(last() + 1)), -EBADF);
    // An erased LEB has nothing to groom.
    shape(n, QTX_LEB_FUNC_ERASED, QTX_LEB_PROC_NORMAL, 0);
    EXPECT_EQ(qtx_leb_request_groom(dlog(), n), 0);
    EXPECT_EQ(qtx_gc_groom_pending(gc()), 0);
    EXPECT_EQ(eb_flags(n) & QTX_EBI_GROOM_PENDING, 0u);
    // While the log is not running, or its agents are stopping, the request waits in the flags
    // and the LEB keeps its state; the replay queues it once the log runs.
    shape(n, QTX_LEB_FUNC_CLOSED, QTX_LEB_PROC_NORMAL, 3);
    for (u32 s : {(u32)QTX_LOG_SCANNING, (u32)QTX_LOG_AGENTS_QUIESCING}) {
        set_log_state(s);
        EXPECT_EQ(qtx_leb_request_groom(dlog(), n), 0);
        EXPECT_EQ(qtx_leb_proc_state(&L(n)), (u32)QTX_LEB_PROC_NORMAL);
        EXPECT_NE(eb_flags(n) & QTX_EBI_GROOM_PENDING, 0u);
        EXPECT_EQ(qtx_gc_groom_pending(gc()), 0);
    }
    set_log_state(QTX_LOG_RUNNING);
    qtx_groom_replay_deferred(dlog());
    EXPECT_EQ(eb_flags(n) & QTX_EBI_GROOM_PENDING, 0u);
    EXPECT_EQ(qtx_leb_proc_state(&L(n)), (u32)QTX_LEB_PROC_PENDING_URGENT_GROOM);
    EXPECT_EQ(drain(), std::vector<u16>{n});
}

TEST_F(GcTest, TheNormalListKeepsDescendingValidCountsAfterEqualOnes) {
    const u16 base = static_cast<u16>(last() - 5);
    const u32 valid[] = {5, 9, 5, 1, 9, 0};
    for (u16 i = 0; i < 6; i++) {
        shape(static_cast<u16>(base + i), QTX_LEB_FUNC_CLOSED, QTX_LEB_PROC_NORMAL, valid[i]);
        ASSERT_EQ(qtx_gc_queue_groom(dlog(), static_cast<u16>(base + i), QTX_GROOM_REASON_SELECTOR), 0);
    }
    // A LEB that is not NORMAL or scanning is refused, its reason left as it was.
    shape(base, QTX_LEB_FUNC_CLOSED, QTX_LEB_PROC_PENDING_NORMAL_GROOM, 5);
    L(base).groom_reason = QTX_GROOM_REASON_SELECTOR;
    EXPECT_EQ(qtx_gc_queue_groom(dlog(), base, QTX_GROOM_REASON_OLDEST), -1);
    EXPECT_EQ(L(base).groom_reason, (u32)QTX_GROOM_REASON_SELECTOR);
    // An urgent request goes first (last() is base + 5: it moves from the normal list to the
    // urgent one); a preempted LEB returns to the head of the normal list.
    ASSERT_EQ(qtx_leb_request_groom(dlog(), last()), 0);
    int urgent = 0;
    qtx_leb *first = qtx_gc_next_groom_leb(gc(), &urgent);
    ASSERT_EQ(first, &L(last()));
    EXPECT_EQ(urgent, 1);
    qtx_leb *second = qtx_gc_next_groom_leb(gc(), &urgent);
    EXPECT_EQ(urgent, 0);
    qtx_gc_requeue_groom(gc(), second);
    const std::vector<u16> want = {static_cast<u16>(base + 1), static_cast<u16>(base + 4), base,
                                   static_cast<u16>(base + 2), static_cast<u16>(base + 3)};
    EXPECT_EQ(second, &L(static_cast<u16>(base + 1)));
    EXPECT_EQ(drain(), want);
}

TEST_F(GcTest, TheVictimRuleOverATableOfLebStates) {
    // Capacity 620 packets, less half a maximal read in packets: the room of every LEB.
    qtx_log *l = dlog();
    const u32 cap = static_cast<u32>(qtx_log_leb_capacity(l, last()));
    const u32 half = chan()->geom.page_size / l->sizes.packet_size / 2;
    const u32 room = cap - half;
    struct leb_shape {
        u32 func, proc, valid, erase;
    };
    struct c {
        const char *what;
        std::vector<leb_shape> lebs;  // from last() downwards
        int victim;                   // index into lebs, -1 none
    };
    const u32 C = QTX_LEB_FUNC_CLOSED, N = QTX_LEB_PROC_NORMAL;
    const std::vector<c> cases = {
        {"nothing closed", {{QTX_LEB_FUNC_ERASED, N, 0, 0}}, -1},
        {"the fewest valid wins while it is mostly empty", {{C, N, 300, 0}, {C, N, 10, 0}, {C, N, 200, 0}}, 1},
        {"equal granules: the lower erase count", {{C, N, 40, 9}, {C, N, 33, 7}, {C, N, 63, 3}}, 2},
        {"equal granules and erase counts: the lower LEB number", {{C, N, 40, 3}, {C, N, 33, 3}}, 1},
        // Fewest valid (granule 4, lowest erase count) is 25% full: the most reclaimable wins.
        {"a fuller fewest-valid: the most reclaimable", {{C, N, room / 2, 0}, {C, N, room / 4, 5}, {C, N, room / 4 + 1, 1}}, 1},
        {"equal scores: the lower LEB number", {{C, N, room / 2, 0}, {C, N, room / 2, 0}}, 1},
        {"no room left: never chosen", {{C, N, room, 0}, {C, N, cap, 0}}, -1},
        {"pending scans count, other states do not",
         {{C, QTX_LEB_PROC_PENDING_NORMAL_SCAN, 50, 0},
          {C, QTX_LEB_PROC_GROOM, 0, 0},
          {C, QTX_LEB_PROC_PENDING_NORMAL_GROOM, 0, 0},
          {QTX_LEB_FUNC_WRITING, N, 0, 0}},
         0},
    };
    const u32 granule = qtx_groom_select_granule;
    ASSERT_EQ(granule, 32u);
    const u32 base_last = last();
    for (const c &x : cases) {
        SCOPED_TRACE(x.what);
        // Every LEB of the log out of the rule's way, then the case's LEBs.
        for (u32 i = l->first_leb; i <= base_last; i++)
            shape(static_cast<u16>(i), QTX_LEB_FUNC_ERASED, N, 0);
        for (size_t i = 0; i < x.lebs.size(); i++) {
            const leb_shape &s = x.lebs[i];
            shape(static_cast<u16>(base_last - i), s.func, s.proc, s.valid, s.erase);
        }
        // The rule walks upwards: the case's first LEB is met last.
        u32 valid = 0;
        const u16 got = qtx_groom_select_victim(l, &valid);
        if (x.victim < 0) {
            EXPECT_EQ(got, QTX_LEB_NONE);
        } else {
            EXPECT_EQ(got, static_cast<u16>(base_last - x.victim));
            EXPECT_EQ(valid, x.lebs[x.victim].valid);
        }
    }
}

TEST_F(GcTest, FailedLebsThrottleThenFailTheDeviceAndCuredOnesLiftTheThrottle) {
    // Nine LEBs given up on: the fifth turns reduced writes on, the ninth fails the device.
    std::vector<u16> failed;
    for (u16 i = 0; i < 5; i++) {
        const u16 n = static_cast<u16>(last() - i);
        shape(n, QTX_LEB_FUNC_CLOSED, QTX_LEB_PROC_GROOM, 7);
        hostctl::log_clear();
        EXPECT_EQ(qtx_gc_groom_failed(dlog(), n, &L(n)), 0);
        EXPECT_EQ(qtx_leb_proc_state(&L(n)), (u32)QTX_LEB_PROC_DATA_INTEGRITY_FAIL);
        EXPECT_EQ(log_matching("must be overwritten before reboot").size(), 1u);
        EXPECT_EQ(qtx_device_write_mode(dev()), i < 4 ? (u32)QTX_WRITE_MODE_NORMAL : (u32)QTX_WRITE_MODE_REDUCED)
            << "after " << i + 1;
        failed.push_back(n);
    }
    EXPECT_EQ(qtx_device_write_mode_reason(dev()), (u32)QTX_GC_WRITE_MODE_REASON);
    EXPECT_EQ(gc()->dif_count, 5u);
    // The host overwrites them: each goes back to NORMAL once its last packet is gone; the throttle
    // stays until the last one.
    for (size_t i = 0; i < failed.size(); i++) {
        const u16 n = failed[i];
        EXPECT_FALSE(qtx_gc_cure_leb(dlog(), n)) << "valid data is still there";
        L(n).valid = 0;
        hostctl::log_clear();
        EXPECT_TRUE(qtx_gc_cure_leb(dlog(), n));
        EXPECT_EQ(qtx_leb_proc_state(&L(n)), (u32)QTX_LEB_PROC_NORMAL);
        EXPECT_EQ(log_matching("emptied of failed data").size(), 1u);
        const bool last_one = i + 1 == failed.size();
        EXPECT_EQ(qtx_device_write_mode(dev()), last_one ? (u32)QTX_WRITE_MODE_NORMAL : (u32)QTX_WRITE_MODE_REDUCED);
        EXPECT_EQ(log_matching("removing write throttling").size(), last_one ? 1u : 0u);
    }
    // A reduced mode of another reason is not the cure's to lift.
    const u16 n = last();
    shape(n, QTX_LEB_FUNC_CLOSED, QTX_LEB_PROC_GROOM, 0);
    qtx_gc_groom_failed(dlog(), n, &L(n));
    qtx_device_set_write_mode(dev(), QTX_WRITE_MODE_REDUCED, 3);
    EXPECT_TRUE(qtx_gc_cure_leb(dlog(), n));
    EXPECT_EQ(qtx_device_write_mode(dev()), (u32)QTX_WRITE_MODE_REDUCED);
    qtx_device_set_write_mode(dev(), QTX_WRITE_MODE_NORMAL, 0);
}

// The channel's worker reports the failed channel to the log; the test waits for that report to
// end before the log goes.
std::atomic<int> g_stopped{0};
const qtx_log_callbacks kStoppedCallbacks = {nullptr, [](qtx_log *) { g_stopped = 1; }, nullptr, nullptr};

TEST_F(GcTest, TheNinthFailedLebFailsTheDevice) {
    g_stopped = 0;
    qtx_log_set_callbacks(dlog(), &kStoppedCallbacks);
    for (u16 i = 0; i < 9; i++) {
        const u16 n = static_cast<u16>(last() - i);
        shape(n, QTX_LEB_FUNC_CLOSED, QTX_LEB_PROC_GROOM, 7);
        hostctl::log_clear();
        qtx_gc_groom_failed(dlog(), n, &L(n));
        EXPECT_EQ(log_matching("failing device due too many groom failures").size(), i == 8 ? 1u : 0u);
        EXPECT_EQ(__atomic_load_n(&dlog()->state.state, __ATOMIC_SEQ_CST) == (u32)QTX_LOG_UNRECOVERABLE_ERROR, i == 8)
            << "after " << i + 1;
    }
    EXPECT_EQ(__atomic_load_n(&chan()->chan_state.state, __ATOMIC_SEQ_CST), (u32)NEXORA_CHANNEL_BAD);
    EXPECT_TRUE(qtxtest::until([&] { return g_stopped.load() && !__atomic_load_n(&dlog()->failing, __ATOMIC_SEQ_CST); }));
    // Later state changes of the failed channel reach no log that is going.
    qtx_chan_set_client(chan(), nullptr, nullptr);
}

TEST_F(GcTest, TheCreditBalancesHostAgainstGroomerTraffic) {
    qtx_log *l = dlog();
    pellark_request r{};
    r.type = QTX_REQ_APPEND;
    r.length = 3 * kSector + 1;  // four packets
    gc()->groom_rate = 250;
    EXPECT_EQ(qtx_gc_balance_rate(l), -250) << "no credit yet: the host is ahead";
    qtx_gc_account_request(l, &r, 0);
    EXPECT_EQ(gc()->balance, 1000);
    EXPECT_EQ(qtx_gc_balance_rate(l), 250);
    qtx_gc_account_request(l, &r, 0);
    EXPECT_EQ(gc()->balance, 1000) << "a positive balance is raised only when forced";
    qtx_gc_account_request(l, &r, 1);
    EXPECT_EQ(gc()->balance, 2000);
    r.flags = QTX_REQF_GROOMER;
    for (int i = 0; i < 5; i++) qtx_gc_account_request(l, &r, 0);
    EXPECT_EQ(gc()->balance, 0);
    EXPECT_EQ(qtx_gc_balance_rate(l), -250);
    // Only appends and reads count.
    r.flags = 0;
    for (i32 t : {(i32)QTX_REQ_ERASE, 3, 5}) {
        r.type = t;
        qtx_gc_account_request(l, &r, 1);
    }
    EXPECT_EQ(gc()->balance, 0);
    r.type = QTX_REQ_MASKED_READ;
    qtx_gc_account_request(l, &r, 1);
    EXPECT_EQ(gc()->balance, 1000);
    // A requested groom always gets its own rate, and the balance starts over.
    const u16 n = last();
    shape(n, QTX_LEB_FUNC_CLOSED, QTX_LEB_PROC_NORMAL, 600);
    L(n).groom_reason = QTX_GROOM_REASON_REQUEST;
    EXPECT_EQ(qtx_gc_groom_rate(gc(), n), 800u);
    EXPECT_EQ(gc()->balance, 0);
    // Otherwise the rate follows the free space: a fresh log has far more than a high-water delta
    // above low water, which gives the first table entry.
    L(n).groom_reason = QTX_GROOM_REASON_SELECTOR;
    EXPECT_EQ(qtx_gc_groom_rate(gc(), n), qtx_gc_rate_for(600, qtx_log_leb_capacity(l, n), 5000, ~0ull >> 1, 0, 1));
    // The channel reaches both through the client table.
    EXPECT_EQ(qtx_log_client_ops.groomer_credit(l), qtx_gc_balance_rate(l));
    r.flags = 0;
    r.type = QTX_REQ_READ;
    const i64 before = gc()->balance;
    qtx_log_client_ops.request_issued(l, &r, 1);
    EXPECT_GT(gc()->balance, before);
}

}  // namespace
