// The in-flight table: how a capacity is cut into buckets (at least one, at least a block wide),
// the overlap query's clipped length and offset against ranges in one bucket, reaching back from
// the previous one, past the last bucket, on the large list and at the end of the block space,
// removals that must leave the table alone; last, threads entering, removing and querying ranges
// at once.
#include <atomic>
#include <memory>
#include <vector>

#include "board_channel.h"
#include "store/log/inflight.h"
#include "support/kthread.h"

namespace {

using namespace chanboard;
using qtxtest::KThread;
using qtxtest::until;

// The smallest device whose table has every bucket: 4096 buckets of 8188 blocks.
constexpr u64 kWidest = 8188ull * 4096;
constexpr u64 kNone = ~0ull;

struct hit {
    u64 length;
    u64 offset;  // kNone when nothing overlaps
    bool operator==(const hit &o) const { return length == o.length && offset == o.offset; }
};
std::ostream &operator<<(std::ostream &os, const hit &h) {
    return os << "{length " << h.length << ", offset " << (h.offset == kNone ? -1 : (long long)h.offset) << "}";
}

hit query(qtx_inflight *t, u64 first, u64 count) {
    u64 offset = kNone;
    const u64 length = qtx_inflight_find_overlap(t, first, count, &offset);
    return {length, length ? offset : kNone};
}

class InflightTest : public BoardChannelTest {
  protected:
    void TearDown() override {
        qtx_inflight_destroy(&t_);
        BoardChannelTest::TearDown();
    }
    void build(u64 capacity) { ASSERT_EQ(qtx_inflight_init(&t_, capacity), 0); }
    qtx_inflight_entry *enter(u64 first, u64 count) {
        entries_.push_back(std::make_unique<qtx_inflight_entry>());
        qtx_inflight_entry *e = entries_.back().get();
        qtx_inflight_entry_set(e, first, count);
        qtx_inflight_insert(&t_, e);
        return e;
    }
    hit find(u64 first, u64 count) { return query(&t_, first, count); }
    u32 large() { return __atomic_load_n(&t_.large_count, __ATOMIC_SEQ_CST); }

    qtx_inflight t_{};
    std::vector<std::unique_ptr<qtx_inflight_entry>> entries_;
};

// ---- buckets ----

TEST_F(InflightTest, ACapacityGivesUpTo4096BucketsOfAtLeast8188BlocksAndAnyDeviceAtLeastOneBlockWide) {
    struct Case {
        u64 capacity;
        u32 buckets;
        u64 width;
    } cases[] = {
        {1ull << 48, 4096, 1ull << 36},
        {kWidest, 4096, 8188},
        {kWidest - 1, 2048, (kWidest - 1) / 2048},
        {8188ull * 2, 2, 8188},
        {8188ull * 2 - 1, 1, 8188ull * 2 - 1},
        {8188, 1, 8188},
        {100, 1, 100},
        {1, 1, 1},
        {0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
        qtx_inflight t{};
        ASSERT_EQ(qtx_inflight_init(&t, c.capacity), 0);
        EXPECT_EQ(t.nbuckets, c.buckets);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.large_count, 0u);
        // Ranges anywhere, past the capacity too, are kept and found.
        qtx_inflight_entry at_start, inside, beyond;
        qtx_inflight_entry_set(&at_start, 0, 3);
        qtx_inflight_entry_set(&inside, c.capacity / 2 + 10, 7);
        qtx_inflight_entry_set(&beyond, c.capacity + 1000000, 2);
        for (qtx_inflight_entry *e : {&at_start, &inside, &beyond}) qtx_inflight_insert(&t, e);
        EXPECT_EQ(query(&t, 0, 1), (hit{1, 0}));
        EXPECT_EQ(query(&t, c.capacity / 2 + 12, 100), (hit{5, 0}));
        EXPECT_EQ(query(&t, c.capacity + 999990, 20), (hit{2, 10}));
        for (qtx_inflight_entry *e : {&at_start, &inside, &beyond}) qtx_inflight_remove(&t, e);
        EXPECT_EQ(query(&t, 0, kNone), (hit{0, kNone}));
        qtx_inflight_destroy(&t);
        EXPECT_EQ(t.buckets, nullptr);
        qtx_inflight_destroy(&t);  // a second destroy finds nothing to free
    }
}

// ---- the overlap query ----

TEST_F(InflightTest, AQueryGetsTheFirstOverlappingRangeClippedToItWithWhereTheOverlapBegins) {
    build(kWidest);
    enter(1000, 100);
    enter(1020, 10);   // inside the first: the lower start counts
    enter(3000, 50);
    enter(3000, 80);   // the same start: the longer counts
    enter(8188 - 2000, 2048);  // the longest a bucket holds, reaching into the next bucket
    enter(1ull << 40, 10);     // far past the capacity: the last bucket
    enter(kNone - 10, 10);     // up to the end of the block space
    struct Case {
        const char *what;
        u64 first, count;
        hit want;
    } cases[] = {
        {"a query inside a write", 1050, 10, {10, 0}},
        {"a query around a write", 900, 300, {100, 100}},
        {"a write starting inside the query and running past it", 950, 100, {50, 50}},
        {"the write's last block", 1099, 5, {1, 0}},
        {"the block after the write", 1100, 10, {0, kNone}},
        {"the blocks just before the write", 990, 10, {0, kNone}},
        {"two overlapping writes: the lower start", 1025, 20, {20, 0}},
        {"two writes of one start: the longer", 3040, 100, {40, 0}},
        {"a write of the previous bucket reaching in", 8188, 10, {10, 0}},
        {"the block after that write", 8188 + 48, 5, {0, kNone}},
        {"past the last bucket", (1ull << 40) - 5, 100, {10, 5}},
        {"a query running past the end of the block space", kNone - 5, 100, {5, 0}},
        {"a query of no blocks", 1000, 0, {0, kNone}},
    };
    for (const Case &c : cases) EXPECT_EQ(find(c.first, c.count), c.want) << c.what;
}

TEST_F(InflightTest, ALongWriteIsFoundThroughTheLargeListFromAnywhereInsideIt) {
    build(kWidest);
    qtx_inflight_entry *w = enter(100000, 5000);
    EXPECT_EQ(large(), 1u);
    struct Case {
        u64 first, count;
        hit want;
    } cases[] = {
        {100000, 1, {1, 0}},       {102500, 10, {10, 0}},        {104999, 10, {1, 0}},
        {105000, 10, {0, kNone}},  {99000, 2000, {1000, 1000}},  {90000, 20000, {5000, 10000}},
        {99999, 1, {0, kNone}},    {0, kNone, {5000, 100000}},
    };
    for (const Case &c : cases) EXPECT_EQ(find(c.first, c.count), c.want) << c.first << "+" << c.count;
    qtx_inflight_remove(&t_, w);
    EXPECT_EQ(large(), 0u);
    EXPECT_EQ(find(102500, 10), (hit{0, kNone}));
}

// A long write found on the large list first must not hide a write that starts lower in a bucket
// the query reaches only later.
TEST_F(InflightTest, ALongWriteStartingFurtherOnDoesNotHideAnEarlierWriteOfALaterBucket) {
    build(kWidest);
    enter(20000, 5000);                      // bucket 2's blocks, on the large list
    qtx_inflight_entry *early = enter(17000, 10);  // bucket 2
    EXPECT_EQ(find(8188, 30000), (hit{10, 17000 - 8188}));
    qtx_inflight_remove(&t_, early);
    EXPECT_EQ(find(8188, 30000), (hit{5000, 20000 - 8188}));
}

TEST_F(InflightTest, RemovingARangeOfNoBlocksOrOneNotInTheTableLeavesTheTableAlone) {
    build(kWidest);
    qtx_inflight_entry *small = enter(5000, 8);
    qtx_inflight_entry *big1 = enter(50000, 3000);
    qtx_inflight_entry *big2 = enter(60000, 3000);

    // A range of no blocks is never entered, and its removal touches not even its link.
    qtx_inflight_entry none;
    qtx_inflight_entry_set(&none, 5000, 0);
    qtx_inflight_insert(&t_, &none);
    EXPECT_TRUE(qtx_req_list_empty(&none.link));
    qtx_req_list poison{reinterpret_cast<qtx_req_list *>(0x10), reinterpret_cast<qtx_req_list *>(0x20)};
    none.link = poison;
    qtx_inflight_remove(&t_, &none);
    EXPECT_EQ(none.link.next, poison.next);
    EXPECT_EQ(none.link.prev, poison.prev);

    // A range removed twice, or never entered, counts nothing down.
    qtx_inflight_remove(&t_, big1);
    qtx_inflight_remove(&t_, big1);
    qtx_inflight_entry stray;
    qtx_inflight_entry_set(&stray, 70000, 4000);
    qtx_inflight_remove(&t_, &stray);
    EXPECT_EQ(large(), 1u);
    qtx_inflight_remove(&t_, small);
    qtx_inflight_remove(&t_, small);

    EXPECT_EQ(find(5000, 8), (hit{0, kNone}));
    EXPECT_EQ(find(50000, 10), (hit{0, kNone}));
    EXPECT_EQ(find(61000, 10), (hit{10, 0}));
    qtx_inflight_remove(&t_, big2);
    EXPECT_EQ(large(), 0u);
    EXPECT_EQ(find(0, kNone), (hit{0, kNone}));
}

// ---- threads ----

// Four threads each enter, check and remove ranges of their own stripe of blocks (the stripes
// share buckets, and every tenth range is long), while a fifth queries two ranges that stay in
// the table throughout.
TEST_F(InflightTest, RangesEnteredRemovedAndQueriedByManyThreadsAtOnceAreFoundExactly) {
    build(8188ull * 8);
    constexpr int kThreads = 4;
    constexpr u64 kStripe = 5000;
    constexpr int kRounds = 3000;
    enter(30000, 50);
    enter(40000, 3000);
    std::atomic<int> wrong{0};
    std::atomic<int> running{kThreads};
    {
        std::vector<std::unique_ptr<KThread>> threads;
        for (int k = 0; k < kThreads; k++) {
            threads.push_back(std::make_unique<KThread>(
                [&, k] {
                    const u64 base = k * kStripe;
                    qtx_inflight_entry e;
                    for (int i = 0; i < kRounds; i++) {
                        const bool longer = i % 10 == 0;
                        const u64 first = base + (longer ? 100 : i % 2000);
                        const u64 count = longer ? 4000 : 1 + i % 1000;
                        qtx_inflight_entry_set(&e, first, count);
                        qtx_inflight_insert(&t_, &e);
                        if (!(query(&t_, base, kStripe) == hit{count, first - base})) wrong++;
                        qtx_inflight_remove(&t_, &e);
                        if (query(&t_, base, kStripe).length) wrong++;
                    }
                    running--;
                },
                "qtx-inflight"));
        }
        threads.push_back(std::make_unique<KThread>(
            [&] {
                while (running.load()) {
                    if (!(query(&t_, 30010, 100) == hit{40, 0})) wrong++;
                    if (!(query(&t_, 39000, 2000) == hit{1000, 1000})) wrong++;
                }
            },
            "qtx-inflight-q"));
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(large(), 1u);
    EXPECT_EQ(find(0, 4 * kStripe), (hit{0, kNone}));
    EXPECT_EQ(find(0, kNone), (hit{50, 30000}));
}

}  // namespace
