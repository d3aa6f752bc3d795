// The log record over a channel on the model: its LEB range and size figures, the channel without a
// mapped LEB, capacity and the thresholds, the reserve check and its callbacks, log failure, the
// client operations the channel calls (the next LEB of a position crossing LEBs, a channel gone
// bad, attach progress, erase blocks in error), and a tear-down that gives everything back.
#include <atomic>
#include <vector>

#include "channel/fail.h"
#include "store/map/mblk.h"
#include "store_fixture.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

struct calls {
    std::atomic<int> failed{0}, stopped{0}, low{0}, restored{0};
    int reason = 0;
    u64 a = 0, b = 0;
};
calls *g_calls = nullptr;

const qtx_log_callbacks kCallbacks = {
    [](qtx_log *, int reason, u64 a, u64 b) {
        g_calls->reason = reason;
        g_calls->a = a;
        g_calls->b = b;
        g_calls->failed++;
    },
    [](qtx_log *) { g_calls->stopped++; },
    [](qtx_log *) { g_calls->low++; },
    [](qtx_log *) { g_calls->restored++; },
};

class LogTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        g_calls = &calls_;
    }
    void TearDown() override {
        StoreTest::TearDown();
        g_calls = nullptr;
    }
    void set_mapped(u16 first, u16 last) {
        for (u32 l = 0; l < chan()->geom.num_erase_blocks; l++)
            qtx_lebmap_get_record(chan(), static_cast<u16>(l))->state =
                l >= first && l <= last ? QTX_LEB_IN_SERVICE : QTX_LEB_RETIRED;
    }
    void check_reserve() {
        nexora_spin_lock(&log()->leb_lock);
        qtx_log_check_reserve(log());
        nexora_spin_unlock(&log()->leb_lock);
    }
    calls calls_;
};

TEST_F(LogTest, InitTakesTheMappedRangeAndTheSizeFiguresOfTheChannel) {
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(), 0);
    qtx_log *l = log();
    const u32 x = c->geom.ecc_chunk_size;
    const u32 h = x + x * ((16584 + x - 1) / x), p = kSector + 8, l85 = p * ((10016 + p - 1) / p);
    EXPECT_EQ(l->sizes.header_bytes, h);
    EXPECT_EQ(l->sizes.packet_size, p);
    EXPECT_EQ(l->sizes.summary_bytes, l85);
    EXPECT_EQ(l->sizes.sector_size, kSector);
    const u32 d = static_cast<u32>((c->geom.block_max_bytes - h - l85) / p);
    EXPECT_EQ(l->data_packets, d);
    EXPECT_EQ(l->stride, d + 1);
    EXPECT_EQ(l->first_leb, 0);
    EXPECT_EQ(l->leb_count, c->geom.num_erase_blocks);
    EXPECT_EQ(l->last_position, d - 1 + u64{d + 1} * (c->geom.num_erase_blocks - 1) + 16);
    // The channel measures a LEB's room with the log's figures.
    EXPECT_EQ(c->geom.log_first_offset, h);
    EXPECT_EQ(c->geom.log_end_free, l85);
    EXPECT_EQ(c->geom.log_word3, kSector);
    EXPECT_EQ(c->geom.log_granule, p);
    EXPECT_EQ(l->note.chan, c);
    EXPECT_EQ(l->note.geom.raw_packet_size, p);
    EXPECT_EQ(qtx_chan_log(c), l);
    EXPECT_EQ(c->client_ops, &qtx_log_client_ops);
    EXPECT_TRUE(qtx_state_in_one_of(&l->state, 1, (u32)QTX_LOG_SETUP));
    for (u16 v : {l->head, l->tail, l->erased_head, l->erased_tail, l->reclaim_leb}) EXPECT_EQ(v, QTX_LEB_NONE);
    EXPECT_EQ(log_matching("zpn0: setting channel range data to [0 .. 15]").size(), 1u);

    // A whole LEB holds D packets, and the reserve query counts every usable one.
    EXPECT_EQ(qtx_log_leb_capacity(l, 3), d);
    EXPECT_EQ(qtx_log_reserve_lebs(c, 0), 16ull * d);
    qtx_lebmap_get_record(c, 5)->state = QTX_LEB_RETIRED;
    EXPECT_EQ(qtx_log_reserve_lebs(c, 0), 15ull * d);
    const u32 p4 = 4096 + 8;
    EXPECT_EQ(qtx_log_reserve_lebs(c, 4096), 15ull * ((c->geom.block_max_bytes - h - p4 * 3) / p4));
    u32 usable = 0, in_use = 9, ring = 9;
    qtx_leb_set_func_state(&leb(7), QTX_LEB_FUNC_USELESS);
    qtx_leb_set_func_state(&leb(8), QTX_LEB_FUNC_RETIRED);
    qtx_log_leb_counts(l, &usable, &in_use, &ring);
    EXPECT_EQ(usable, 14u);
    EXPECT_EQ(in_use, 0u);
    EXPECT_EQ(ring, 0u);
}

TEST_F(LogTest, TheRangeIsTheMappedLebsAndAChannelWithoutOneIsRefused) {
    nexora_channel *c = power_on();
    set_mapped(3, 9);
    ASSERT_EQ(make_log(), 0);
    EXPECT_EQ(log()->first_leb, 3);
    EXPECT_EQ(log()->leb_count, 7);
    EXPECT_FALSE(qtx_leb_is_valid(log(), 2));
    EXPECT_TRUE(qtx_leb_is_valid(log(), 3));
    EXPECT_TRUE(qtx_leb_is_valid(log(), 9));
    EXPECT_FALSE(qtx_leb_is_valid(log(), 10));
    EXPECT_FALSE(qtx_leb_is_valid(log(), QTX_LEB_NONE));
    drop_log();

    set_mapped(0, 0);
    ASSERT_EQ(make_log(), 0);
    EXPECT_EQ(log()->first_leb, 0);
    EXPECT_EQ(log()->leb_count, 1);
    EXPECT_FALSE(qtx_leb_is_valid(log(), 0)) << "LEB 0 is never a LEB of a log";
    EXPECT_EQ(log()->last_position, log()->data_packets - 1 + 16ull);
    drop_log();

    // No mapped LEB: the 16-bit count would wrap, so there is no log.
    set_mapped(1, 0);
    hostctl::log_clear();
    EXPECT_EQ(make_log(), -ENODEV);
    EXPECT_EQ(log_matching("zpn0: no mapped LEB on the channel for log data").size(), 1u);
    EXPECT_EQ(c->client_ops, nullptr);
}

TEST_F(LogTest, TheThresholdsFollowTheCapacityAndTheChannelMargins) {
    struct row {
        u8 fast_rescan;
        u64 reduced, readonly, warn;
    };
    // D = 844 on this channel: (16 x 9800 x 841 / 10000 - 2 x 841) x 1000 weighs in the warning.
    const row rows[] = {{0, 4218, 4136, 4946}, {1, 4284, 4201, 5006}};
    power_on();
    for (const row &w : rows) {
        qtx_log_format f = small_format();
        f.fast_rescan = w.fast_rescan;
        ASSERT_EQ(make_log(f), 0);
        ASSERT_EQ(log()->data_packets, 844u);
        EXPECT_EQ(log()->reduced_write_threshold, w.reduced);
        EXPECT_EQ(log()->readonly_threshold, w.readonly);
        EXPECT_EQ(log()->warn_threshold, w.warn);
    }
}

// The in-flight table spans the formatted capacity, or the whole 48-bit LBA space of a cache or a
// sparse device, so a range anywhere the device can name is found again.
TEST_F(LogTest, TheInflightTableSpansWhatTheDeviceCanName) {
    struct row {
        u8 cache, sparse;
        u32 buckets;
    };
    // 4096 sectors make one bucket; 2^48 make the full 4096.
    const row rows[] = {{0, 0, 1}, {1, 0, 4096}, {0, 1, 4096}};
    power_on();
    for (const row &w : rows) {
        qtx_log_format f = small_format();
        f.cache = w.cache;
        f.sparse = w.sparse;
        ASSERT_EQ(make_log(f), 0);
        EXPECT_EQ(log()->inflight.nbuckets, w.buckets);
        qtx_inflight_entry e;
        qtx_inflight_entry_set(&e, (1ull << 47) + 5, 8);
        qtx_inflight_insert(&log()->inflight, &e);
        u64 off = 99;
        EXPECT_EQ(qtx_inflight_find_overlap(&log()->inflight, (1ull << 47), 16, &off), 8u);
        EXPECT_EQ(off, 5u);
        qtx_inflight_remove(&log()->inflight, &e);
    }
}

TEST_F(LogTest, TheReserveCallbacksRunOnTheTransitionAndTheWearWarningOnce) {
    power_on();
    ASSERT_EQ(make_log(), 0);
    qtx_log_set_callbacks(log(), &kCallbacks);
    // Before the log runs nothing serves writes: no reserve callback.
    check_reserve();
    EXPECT_EQ(calls_.low, 0);
    ASSERT_TRUE(qtx_transition_state(&log()->state, QTX_LOG_RUNNING, 1, (u32)QTX_LOG_SETUP));
    check_reserve();
    check_reserve();
    EXPECT_EQ(calls_.low, 1) << "the erased list is empty: below five LEBs of room";
    EXPECT_TRUE(log()->flags & QTX_LOG_FLAG_RESERVE_LOW);

    // Five LEBs of D packets: as much room as the line asks, so the reserve stays low; their
    // capacity lies between the reduced-write line and the warning line.
    for (u16 l = 1; l <= 6; l++) qtx_leb_set_func_state(&leb(l), QTX_LEB_FUNC_ERASED);
    for (u16 l = 1; l <= 5; l++) qtx_log_link_erased_leb(log(), l);
    hostctl::log_clear();
    check_reserve();
    check_reserve();
    EXPECT_EQ(calls_.low, 1);
    EXPECT_EQ(calls_.restored, 0);
    EXPECT_EQ(log_matching("zpn0: WARNING: The Qelmora is close to wearing out").size(), 1u);
    // A sixth: the reserve is back and the capacity above the warning line.
    qtx_log_link_erased_leb(log(), 6);
    check_reserve();
    check_reserve();
    EXPECT_EQ(calls_.restored, 1);
    EXPECT_FALSE(log()->flags & QTX_LOG_FLAG_RESERVE_LOW);
    // Taking one off crosses both lines again: the reserve callback runs again, the warning not.
    nexora_spin_lock(&log()->leb_lock);
    EXPECT_EQ(qtx_log_alloc_erased_leb(log()), 1);
    qtx_log_check_reserve(log());
    nexora_spin_unlock(&log()->leb_lock);
    EXPECT_EQ(calls_.low, 2);
    EXPECT_EQ(log_matching("close to wearing out").size(), 1u) << "printed once per log";

    // A cache tests no capacity line.
    qtx_log_format f = small_format();
    f.cache = 1;
    ASSERT_EQ(make_log(f), 0);
    hostctl::log_clear();
    for (u16 l = 1; l <= 5; l++) qtx_log_link_erased_leb(log(), l);
    check_reserve();
    EXPECT_TRUE(log_matching("wearing out").empty());
}

// The reserve keeps room for every metadata block the next checkpoint writes: 106 cached blocks of
// 8 sectors ask for more than a sixth LEB of 844 packets gives.
TEST_F(LogTest, CachedMetadataBlocksCountAgainstTheReserve) {
    ASSERT_EQ(qtx_mblk_cache_create(), 0);
    power_on();
    ASSERT_EQ(make_log(), 0);
    qtx_log_set_callbacks(log(), &kCallbacks);
    ASSERT_TRUE(qtx_transition_state(&log()->state, QTX_LOG_RUNNING, 1, (u32)QTX_LOG_SETUP));
    for (u16 l = 1; l <= 6; l++) {
        qtx_leb_set_func_state(&leb(l), QTX_LEB_FUNC_ERASED);
        qtx_log_link_erased_leb(log(), l);
    }
    check_reserve();
    EXPECT_EQ(calls_.low, 0);
    ASSERT_EQ(qtx_mblk_sectors_per_block(log()), 8u);
    std::vector<qtx_mblk *> blocks;
    for (u64 i = 0; i < 106; i++) {
        qtx_mblk *b = nullptr;
        ASSERT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_LEAF, QTX_MBLK_TREE_NODES + i, QTX_MBLK_GET_OR_CREATE), 0);
        blocks.push_back(b);
    }
    check_reserve();
    EXPECT_EQ(calls_.low, 1);
    for (qtx_mblk *b : blocks) {
        qtx_mblk_put(log(), b);
        ASSERT_EQ(qtx_mblk_evict(log(), b), 0);
    }
    check_reserve();
    EXPECT_EQ(calls_.restored, 1);
    drop_log();
    EXPECT_EQ(qtx_mblk_cache_destroy(), 0);
}

TEST_F(LogTest, AFailedLogCallsItsDeviceOnceAndFailsTheClient) {
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(), 0);
    hostctl::log_clear();
    EXPECT_EQ(qtx_log_fail(log(), QTX_LOG_FAIL_META_WRITE, 0, 0), 0);
    EXPECT_EQ(log_matching("zpn0:data: log failed (software)").size(), 1u);
    EXPECT_EQ(c->client_state.state, (u32)QTX_CLIENT_FAILED);
    EXPECT_TRUE(qtx_state_in_one_of(&log()->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR));

    ASSERT_EQ(make_log(), 0);
    qtx_log_set_callbacks(log(), &kCallbacks);
    hostctl::log_clear();
    EXPECT_EQ(qtx_log_fail(log(), QTX_LOG_FAIL_MBLK_ALLOC, 11, 12), 0);
    EXPECT_EQ(qtx_log_fail(log(), QTX_LOG_FAIL_META_WRITE, 0, 0), 0);
    EXPECT_EQ(calls_.failed, 1);
    EXPECT_EQ(calls_.reason, QTX_LOG_FAIL_MBLK_ALLOC);
    EXPECT_EQ(calls_.a, 11u);
    EXPECT_EQ(calls_.b, 12u);
    EXPECT_TRUE(log_matching("log failed").empty());
}

TEST_F(LogTest, APositionCrossingItsLebMovesToTheNextLebOfTheRing) {
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(), 0);
    ASSERT_EQ(write_openers({2, 6}), 0);
    ASSERT_EQ(attach_ring(), 0);
    const u32 h = log()->sizes.header_bytes, p = log()->sizes.packet_size, d = log()->data_packets;
    u32 unit[4] = {0, 0, 0, p};
    qtx_log_addr pos = qtx_log_addr_make(2, h + (d - 2) * p);
    ASSERT_EQ(qtx_chan_log_pos_advance(c, unit, &pos, 5), 0);
    EXPECT_EQ(pos.leb, 6);
    EXPECT_EQ(pos.offset, h + 3 * p);
    // The ring ends at its tail.
    EXPECT_EQ(qtx_chan_log_pos_advance(c, unit, &pos, d), -EIO);
    EXPECT_EQ(pos.leb, QTX_LEB_NONE);

    u16 l = 6;
    u32 bytes = 0;
    EXPECT_EQ(qtx_log_next_leb(c, &l, &bytes), -EIO);
    l = 9;  // on the erased list, which the same links chain
    EXPECT_EQ(qtx_log_next_leb(c, &l, &bytes), -EIO);
    l = 2;
    EXPECT_EQ(qtx_log_next_leb(c, &l, &bytes), 0);
    EXPECT_EQ(l, 6);
    EXPECT_EQ(bytes, h);
    const qtx_client_ops *ops = c->client_ops;
    qtx_chan_set_client(c, nullptr, nullptr);
    EXPECT_EQ(qtx_log_next_leb(c, &l, &bytes), -EINVAL) << "a channel without a log";
    qtx_chan_set_client(c, ops, log());
}

TEST_F(LogTest, AChannelGoneBadFailsTheLogAndReleasesItsHeldReads) {
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(), 0);
    qtx_log_set_callbacks(log(), &kCallbacks);
    struct held {
        qtx_held_read r;
        std::atomic<int> status{1};
    } h;
    h.r.resume = [](qtx_held_read *r, int status) { reinterpret_cast<held *>(r)->status = status; };
    qtx_leb_hold_reads(log(), 4);
    ASSERT_TRUE(qtx_leb_hold_read(&leb(4), &h.r));
    // A state change that leaves the channel good changes nothing.
    c->client_ops->state_changed(c, 0);
    EXPECT_EQ(calls_.failed, 0);

    on_driver_thread([&] { return qtx_chan_fail(c); });
    // The worker's poll hands the change to the log and then notes the state it has seen.
    ASSERT_TRUE(qtxtest::until(
        [&] { return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) == (u32)NEXORA_CHANNEL_BAD; }));
    EXPECT_EQ(calls_.stopped, 1);
    EXPECT_EQ(calls_.failed, 1);
    EXPECT_EQ(calls_.reason, QTX_LOG_FAIL_CHANNEL_BAD);
    EXPECT_EQ(h.status, -EIO);
    EXPECT_TRUE(qtx_state_in_one_of(&log()->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR));
}

TEST_F(LogTest, TheChannelsOtherCallsReachTheLog) {
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(), 0);
    const qtx_client_ops *ops = c->client_ops;

    // Progress while an attach scans.
    int percent = 0;
    ASSERT_EQ(ops->progress(c, &percent), 0);
    EXPECT_EQ(percent, -1);
    c->client_state.state = QTX_CLIENT_SCANNING_DATA;
    ASSERT_EQ(ops->progress(c, &percent), 0);
    EXPECT_EQ(percent, -1) << "nothing to scan";
    log()->progress_target = 8;
    log()->progress_count = 2;
    ASSERT_EQ(ops->progress(c, &percent), 0);
    EXPECT_EQ(percent, 25);
    log()->progress_count = 20;
    ASSERT_EQ(ops->progress(c, &percent), 0);
    EXPECT_EQ(percent, 100);
    c->client_state.state = QTX_CLIENT_ATTACHED;
    ASSERT_EQ(ops->progress(c, &percent), 0);
    EXPECT_EQ(percent, -1);

    // An erase block read back with errors: reads of the LEB held when asked, a groom asked for;
    // one found clean asks for a scan.
    EXPECT_EQ(ops->eb_has_errors(c, 5, 1), 0);
    EXPECT_EQ(leb(5).hold_reads, 1);
    EXPECT_TRUE(qtx_chan_eb_info(c, 5)->flags & QTX_EBI_GROOM_PENDING);
    EXPECT_EQ(ops->eb_has_errors(c, 6, 0), 0);
    EXPECT_EQ(leb(6).hold_reads, 0);
    EXPECT_EQ(ops->eb_checked_clean(c, 7, QTX_MAX_BANKS, QTX_LEB_NONE), 0);
    EXPECT_TRUE(qtx_chan_eb_info(c, 7)->flags & QTX_EBI_SCAN_PENDING);
    EXPECT_EQ(ops->unused, nullptr);
}

TEST_F(LogTest, TearDownGivesBackWhatInitTook) {
    power_on();
    const host_holdings before = host_holdings::now();
    ASSERT_EQ(make_log(), 0);
    drop_log();
    expect_same(before, host_holdings::now(), "log init and destroy");
    EXPECT_EQ(chan()->client_ops, nullptr);
    EXPECT_EQ(qtx_chan_log(chan()), nullptr);
}

}  // namespace
