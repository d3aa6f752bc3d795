// The metadata block cache of a log over a channel on the model: lookup and creation by mode,
// references and eviction, chains that share a bucket, the walk, the block limit that fails the
// log, racing creators, free-key allocation, preallocation and its accounting, a tear-down that
// gives everything back, and blocks written into the log and read back after a power cycle.
#include <atomic>
#include <cstring>
#include <vector>

#include "channel/append.h"
#include "channel/ebhdr.h"
#include "channel/fail.h"
#include "channel/worker.h"
#include "ctl/hostctl_mem.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "store/map/mblk.h"
#include "metadata_fixture.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

// The helpers differ in who owes a put: create() leaves its reference with the caller, while
// walk_keys() drops each one it is handed, so it can be called at any point without disturbing the
// counts under test.
class MblkTest : public MetadataTest {
  protected:
    // The caller owns the returned reference and must put it before the block can be evicted. The
    // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value, so a failed call carries on and returns whatever b holds.
    qtx_mblk *create(u64 address, int mode = QTX_MBLK_GET_OR_CREATE) {
        qtx_mblk *b = nullptr;
        EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_LEAF, address, mode), 0) << std::hex << address;
        return b;
    }
    std::vector<u64> walk_keys() {
        std::vector<u64> keys;
        // The walk takes a plain function and an untyped argument, so the lambda captures nothing
        // and reaches the vector through arg.
        qtx_mblk_for_each(
            log(),
            [](qtx_log *l, qtx_mblk *b, void *arg, int) {
                // The key is read before the put, while the walk's reference still keeps the block
                // from being evicted.
                static_cast<std::vector<u64> *>(arg)->push_back(qtx_mblk_key(b));
                qtx_mblk_put(l, b);
                return 0;
            },
            &keys);
        return keys;
    }
    // The counter belongs to the channel rather than to the log, so readings taken before a log is
    // started and after its cache is freed can be compared.
    u64 memstat() { return qtx_memstat_current(&chan()->mem.memstat); }
};

TEST_F(MblkTest, ModesReferencesAndEviction) {
    start();
    const u64 a = QTX_MBLK_TREE_NODES + 5;
    qtx_mblk *b = nullptr;
    EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_LEAF, a, QTX_MBLK_LOOKUP), -ENOENT);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(qtx_mblk_exists(log(), a), 0);

    qtx_mblk *first = create(a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qtx_mblk_refcount(first), 1u);
    EXPECT_EQ(qtx_mblk_key(first), a);
    const u8 *data = qtx_mblk_data(first);
    ASSERT_NE(data, nullptr);
    // An ASSERT ends the test at the first byte that is not zero, where an EXPECT could report
    // every byte of the block.
    for (u32 i = 0; i < QTX_MBLK_BYTES; i++) ASSERT_EQ(data[i], 0) << "a new block is zeroed at " << i;
    EXPECT_EQ(first->flags, 0u);
    EXPECT_EQ(qtx_mblk_count(log()), 1u);

    // The hit adds a reference to the one from the first create, so two puts are owed before the
    // eviction further down can succeed.
    EXPECT_EQ(create(a), first) << "mode 1 finds the block it made";
    EXPECT_EQ(qtx_mblk_refcount(first), 2u);
    EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_LEAF, a, QTX_MBLK_CREATE), -EEXIST);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(qtx_mblk_refcount(first), 2u) << "a refused create takes no reference";
    EXPECT_EQ(qtx_mblk_alloc(nullptr, log(), QTX_MBLK_CAT_LEAF, a, QTX_MBLK_LOOKUP), 0);
    EXPECT_EQ(qtx_mblk_refcount(first), 2u) << "a lookup without a result takes no reference";
    EXPECT_EQ(qtx_mblk_exists(log(), a), 1);

    // Data access is counted apart from references.
    u8 *p = qtx_mblk_get(first);
    // The release is given the address of p so that it can null the caller's pointer along with
    // dropping the data reference.
    EXPECT_EQ(p, data);
    EXPECT_EQ(first->data_refs, 1u);
    qtx_mblk_release(log(), first, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(first->data_refs, 0u);

    // Clearing zeroes and dirties, and drops the reference of its lookup.
    std::memset(first->data, 0x5A, QTX_MBLK_BYTES);
    EXPECT_EQ(qtx_mblk_clear(log(), QTX_MBLK_CAT_LEAF, a), 0);
    // The block was filled with 0x5A just before, so zeros in its first and last bytes come from
    // the clear and show that it covers both ends.
    EXPECT_EQ(first->data[0], 0);
    EXPECT_EQ(first->data[QTX_MBLK_BYTES - 1], 0);
    EXPECT_TRUE(first->flags & QTX_MBLK_DIRTY);
    EXPECT_EQ(qtx_mblk_refcount(first), 2u);
    EXPECT_EQ(qtx_mblk_clear(log(), QTX_MBLK_CAT_LEAF, a + 1), -ENOENT);

    qtx_mblk *found = nullptr;
    // Only the exact start of a block's data matches. A pointer one byte in is a miss, reported as
    // a null result with status 0 rather than an error. The hit takes no reference: the count was
    // 2, and the two puts below are enough to allow eviction.
    EXPECT_EQ(qtx_mblk_find_by_data(log(), data, &found), 0);
    EXPECT_EQ(found, first);
    EXPECT_EQ(qtx_mblk_find_by_data(log(), data + 1, &found), 0);
    EXPECT_EQ(found, nullptr);

    // A referenced block stays.
    qtx_mblk_put(log(), first);
    // One of the two references is left, and both ways of evicting, by pointer and by key, must
    // refuse it without unlinking the block.
    EXPECT_EQ(qtx_mblk_evict(log(), first), -EBUSY);
    EXPECT_EQ(qtx_mblk_evict_key(log(), a), -EBUSY);
    EXPECT_EQ(qtx_mblk_count(log()), 1u);
    qtx_mblk_put(log(), first);
    // Dropping the last reference does not remove a block. It stays cached at a count of zero
    // until it is evicted, and first must not be used after that.
    EXPECT_EQ(qtx_mblk_evict(log(), first), 0);
    EXPECT_EQ(qtx_mblk_count(log()), 0u);
    EXPECT_EQ(qtx_mblk_exists(log(), a), 0);
    EXPECT_EQ(qtx_mblk_evict_key(log(), a), -ENOENT);

    // Rekeying moves a block unless its new address is taken.
    qtx_mblk *x = create(0x100), *y = create(0x200);
    // The refused rekey must leave x as it was, since the next line moves the same block to a free
    // address.
    EXPECT_EQ(qtx_mblk_rekey(log(), x, 0x200), -EEXIST);
    EXPECT_EQ(qtx_mblk_rekey(log(), x, 0x300), 0);
    EXPECT_EQ(qtx_mblk_exists(log(), 0x100), 0);
    // Finding x under its new key takes a second reference, which is why x is put twice below and
    // y only once.
    EXPECT_EQ(create(0x300), x);
    EXPECT_EQ(qtx_mblk_refcount(x), 2u);
    qtx_mblk_put(log(), x);
    qtx_mblk_put(log(), x);
    qtx_mblk_put(log(), y);
    EXPECT_EQ(qtx_mblk_evict_key(log(), 0x300), 0);
    EXPECT_EQ(qtx_mblk_evict_key(log(), 0x200), 0);
    EXPECT_EQ(failure_.calls, 0);
}

TEST_F(MblkTest, BucketsAreFnvOfTheAddressAndSharedChainsUnlinkAnyMember) {
    const std::pair<u64, u32> buckets[] = {
        {0, 94565}, {1, 4676}, {QTX_MBLK_TREE_NODES, 29180}, {QTX_MBLK_TREE_ROOTS, 24416}};
    // Fixed bucket numbers pin the hash itself. A changed hash could still pass the chain checks
    // below, or break them only because the three addresses no longer collide.
    for (auto [a, want] : buckets) EXPECT_EQ(qtx_mblk_bucket(a), want) << std::hex << a;

    start();
    // Three addresses of one bucket: removing the middle, then the head, keeps the others found.
    const u64 same[] = {0x1000, 0x107d53, 0x128228};
    ASSERT_EQ(qtx_mblk_bucket(same[1]), qtx_mblk_bucket(same[0]));
    ASSERT_EQ(qtx_mblk_bucket(same[2]), qtx_mblk_bucket(same[0]));
    // Each block is put at once, so nothing blocks its eviction. New blocks go to the head, so the
    // chain reads 0x128228, 0x107d53, 0x1000, and same[1] is the middle one.
    for (u64 a : same) qtx_mblk_put(log(), create(a));
    EXPECT_EQ(qtx_mblk_evict_key(log(), same[1]), 0);
    EXPECT_EQ(qtx_mblk_exists(log(), same[0]), 1);
    EXPECT_EQ(qtx_mblk_exists(log(), same[2]), 1);
    EXPECT_EQ(qtx_mblk_evict_key(log(), same[2]), 0) << "the newest is the chain's head";
    EXPECT_EQ(qtx_mblk_exists(log(), same[0]), 1);
    // Created again, same[1] becomes the head in front of same[0], which makes same[0] the tail
    // for the rekey that follows.
    qtx_mblk_put(log(), create(same[1]));
    qtx_mblk *m = nullptr;
    ASSERT_EQ(qtx_mblk_alloc(&m, log(), QTX_MBLK_CAT_LEAF, same[0], QTX_MBLK_LOOKUP), 0);
    qtx_mblk_put(log(), m);
    // The block has no references here, yet m still points to it because a put alone does not
    // evict. Rekeying has to unlink it from the tail of the old chain without losing the head.
    EXPECT_EQ(qtx_mblk_rekey(log(), m, 0x2000), 0);
    EXPECT_EQ(qtx_mblk_exists(log(), same[1]), 1) << "rekeying the chain's tail keeps its head";
    // Rekeying changes the bucket but not the place in the list: 0x2000 is still the block created
    // first as 0x1000, so it comes before same[1].
    EXPECT_EQ(walk_keys(), (std::vector<u64>{0x2000, same[1]})) << "the list keeps creation order";
}

TEST_F(MblkTest, TheWalkGoesOldestFirstStopsOnResultsAndLetsTheCallbackEvict) {
    start();
    for (u64 a = 1; a <= 5; a++) qtx_mblk_put(log(), create(a * 16));
    EXPECT_EQ(walk_keys(), (std::vector<u64>{16, 32, 48, 64, 80}));

    // The callback returns result on call number stop_at, counted from 1, and 0 on the others, so
    // seen tells how far the walk went.
    struct visit {
        int seen = 0;
        int stop_at = 0;
        int result = 0;
    };
    auto fn = [](qtx_log *l, qtx_mblk *b, void *arg, int) {
        auto *v = static_cast<visit *>(arg);
        // The blocks were put right after creation, so the single reference seen here is the
        // walk's own, and the callback has to drop it.
        EXPECT_EQ(qtx_mblk_refcount(b), 1u) << "the walk hands over a reference";
        qtx_mblk_put(l, b);
        return ++v->seen == v->stop_at ? v->result : 0;
    };
    // Any result other than zero ends the walk, but only a negative one reaches the caller. The 1
    // returned on the third call stops it and is reported as 0, while -EIO on the second call
    // comes back unchanged.
    visit quiet{0, 3, 1};
    EXPECT_EQ(qtx_mblk_for_each(log(), fn, &quiet), 0);
    EXPECT_EQ(quiet.seen, 3);
    visit failing{0, 2, -EIO};
    EXPECT_EQ(qtx_mblk_for_each(log(), fn, &failing), -EIO);
    EXPECT_EQ(failing.seen, 2);

    // A callback that evicts every block it is given empties the cache.
    EXPECT_EQ(qtx_mblk_for_each(
                  log(),
                  [](qtx_log *l, qtx_mblk *b, void *, int) {
                      // The put has to come first. With the walk's reference still held the
                      // eviction would return -EBUSY, and that result would end the walk at the
                      // first block.
                      qtx_mblk_put(l, b);
                      return qtx_mblk_evict(l, b);
                  },
                  nullptr),
              0);
    EXPECT_EQ(qtx_mblk_count(log()), 0u);
    EXPECT_TRUE(walk_keys().empty());
}

TEST_F(MblkTest, TheBlockLimitFailsTheLogAndInsertsNothing) {
    start();
    // The limit is lowered after start() and still takes effect. Keys 0 to 9 use up the ten
    // blocks, so key 10 asks for the eleventh and is refused.
    max_md_blocks_per_device = 10;
    for (u64 a = 0; a < 10; a++) qtx_mblk_put(log(), create(a));
    qtx_mblk *b = nullptr;
    EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_LEAF, 10, QTX_MBLK_GET_OR_CREATE), -ENOMEM);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(qtx_mblk_count(log()), 10u);
    EXPECT_EQ(qtx_mblk_exists(log(), 10), 0);
    EXPECT_EQ(failure_.calls, 1);
    EXPECT_EQ(failure_.reason, QTX_LOG_FAIL_MBLK_ALLOC);
    EXPECT_TRUE(qtx_state_in_one_of(&log()->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR));
    // Blocks already cached are still found.
    EXPECT_EQ(qtx_mblk_alloc(nullptr, log(), QTX_MBLK_CAT_LEAF, 9, QTX_MBLK_GET_OR_CREATE), 0);
}

TEST_F(MblkTest, APageShortageFailsTheLogAndGivesTheDescriptorBack) {
    // A descriptor made and freed first, so that the next one needs no page of its own.
    start();
    qtx_mblk_put(log(), create(1));
    ASSERT_EQ(qtx_mblk_evict_key(log(), 1), 0);
    free_cache();
    start();  // a new page pool, empty
    // Read after start(), so what the new cache has already charged is part of the baseline and
    // only the failed allocation could move it.
    const u64 stat = memstat();
    // Earlier messages are cleared so that the count of one below belongs to this allocation
    // alone.
    hostctl::log_clear();
    hostctl::page_fail(0, 1000);
    qtx_mblk *b = nullptr;
    EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_LEAF, 7, QTX_MBLK_GET_OR_CREATE), -ENOMEM);
    hostctl::mem_fail_clear();
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(log_matching("zpn0: unable to allocate metadata page (-12)").size(), 1u);
    EXPECT_EQ(failure_.calls, 1);
    EXPECT_EQ(failure_.reason, QTX_LOG_FAIL_MBLK_ALLOC);
    EXPECT_EQ(qtx_mblk_count(log()), 0u);
    EXPECT_EQ(memstat(), stat) << "the descriptor went back";
}

TEST_F(MblkTest, RacingCreatorsOfOneAddressShareOneBlock) {
    start();
    constexpr int kRounds = 200;
    // Each thread appends to its own vector, so the results need no lock.
    std::vector<qtx_mblk *> got[2];
    {
        std::atomic<int> ready{0};
        auto body = [&](int t) {
            ready++;
            // Both threads spin until the other has arrived, so that their loops overlap and
            // really compete for the same addresses.
            while (ready.load() < 2) {
            }
            for (int i = 0; i < kRounds; i++) got[t].push_back(create(0x5000 + i));
        };
        qtxtest::KThread a([&] { body(0); }, "qtx-mblk-a");
        qtxtest::KThread b([&] { body(1); }, "qtx-mblk-b");
    }
    // The counts are read after the inner scope has destroyed both thread objects. The 400 creates
    // cover 200 addresses, so each block should hold two references, one from each thread.
    EXPECT_EQ(qtx_mblk_count(log()), u64(kRounds));
    for (int i = 0; i < kRounds; i++) {
        ASSERT_EQ(got[0][i], got[1][i]) << "address " << i;
        EXPECT_EQ(qtx_mblk_refcount(got[0][i]), 2u);
    }
    // A block linked twice into the list would show up here as more than 200 keys, even if the
    // lookups agreed.
    EXPECT_EQ(walk_keys().size(), size_t(kRounds));
}

TEST_F(MblkTest, FreeKeyAllocationWrapsAndEndsWhenTheWindowIsFull) {
    start();
    // The window is half-open: its keys are 0x40 to 0x43, and hi itself is not handed out. With
    // 0x42 taken first, three keys are left.
    const u64 lo = 0x40, hi = 0x44;
    qtx_mblk_put(log(), create(0x42));
    u64 cursor = 0x42;
    qtx_mblk *b = nullptr;
    // The cursor starts on the taken 0x42, so the search moves on to 0x43. The next value would be
    // 0x44, which equals hi, so the cursor is left at 0x40.
    ASSERT_EQ(qtx_mblk_alloc_free_key(log(), QTX_MBLK_CAT_LEAF, &b, lo, hi, &cursor), 0);
    EXPECT_EQ(qtx_mblk_key(b), 0x43u);
    EXPECT_EQ(cursor, lo) << "the cursor wraps from hi - 1 to lo";
    qtx_mblk_put(log(), b);
    cursor = 0;  // below the window: raised to lo
    ASSERT_EQ(qtx_mblk_alloc_free_key(log(), QTX_MBLK_CAT_LEAF, &b, lo, hi, &cursor), 0);
    EXPECT_EQ(qtx_mblk_key(b), lo);
    qtx_mblk_put(log(), b);
    ASSERT_EQ(qtx_mblk_alloc_free_key(log(), QTX_MBLK_CAT_LEAF, &b, lo, hi, &cursor), 0);
    EXPECT_EQ(qtx_mblk_key(b), lo + 1);
    qtx_mblk_put(log(), b);
    // All four keys are now cached, so the search must end after one pass over the window instead
    // of circling. b still points to the last block, so the null below is set by this call.
    EXPECT_EQ(qtx_mblk_alloc_free_key(log(), QTX_MBLK_CAT_LEAF, &b, lo, hi, &cursor), -EEXIST);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(qtx_mblk_count(log()), 4u);
}

TEST_F(MblkTest, SectorsPerBlockFollowTheSectorSize) {
    // A block holds 4096 data bytes, which gives 4096 / 512 = 8 and 4096 / 4096 = 1. With 520-byte
    // sectors the answer is also 8, where a plain division by the sector size would give 7.
    const std::pair<u32, u32> cases[] = {{512, 8}, {4096, 1}, {520, 8}};
    for (auto [sector, want] : cases) {
        SCOPED_TRACE(sector);
        qtx_log_format f = small_format();
        f.sector_size = sector;
        free_cache();
        start(f);
        EXPECT_EQ(qtx_mblk_sectors_per_block(log()), want);
    }
}

TEST_F(MblkTest, PreallocationSetsAsideDescriptorsAndPagesAndGivesThemBack) {
    power_on();
    // The baselines are taken before any log is started, so the final comparison also covers what
    // starting the log sets aside and charges.
    const u64 pool_before = qtx_mblk_pool_count();
    const u64 stat_before = memstat();
    const host_holdings before = host_holdings::now();

    // Without the channel's flag nothing is set aside.
    start();
    EXPECT_EQ(qtx_mblk_prealloc(log(), QTX_MBLK_CAT_VBM, 0, 9, 0, 0), 0);
    EXPECT_EQ(qtx_mblk_pool_count(), pool_before);
    EXPECT_EQ(qtx_mblk_cache_stats(log()), 0u);
    // Descriptors freed to the object cache, so that the next ones need no page of their own.
    for (u64 a = 0; a < 3; a++) qtx_mblk_put(log(), create(a));
    EXPECT_EQ(qtx_mblk_drop_all(log()), 0);
    free_cache();

    // The flag has to be set before start(), because the log's init already sets blocks aside
    // according to it.
    chan()->mem.preallocated = 1;
    start();
    // The log's init has set aside the blocks of its validity bitmap already.
    const u64 pool_init = qtx_mblk_pool_count();
    const u64 stat_init = memstat();
    const u64 pages_init = qtx_mblk_cache_stats(log());
    EXPECT_GT(pool_init, pool_before);
    // A page shortage undoes the call's descriptors.
    hostctl::page_fail(0, 1000);
    EXPECT_EQ(qtx_mblk_prealloc(log(), QTX_MBLK_CAT_VBM, 0, 2, 0, 0), -ENOMEM);
    hostctl::mem_fail_clear();
    EXPECT_EQ(qtx_mblk_pool_count(), pool_init);
    EXPECT_EQ(memstat(), stat_init);
    // The range includes both ends: 10 to 14 is five blocks, hence the + 5 in the pool and five
    // pages of 4096 bytes.
    ASSERT_EQ(qtx_mblk_prealloc(log(), QTX_MBLK_CAT_VBM, 10, 14, 0, 0), 0);
    EXPECT_EQ(qtx_mblk_pool_count(), pool_init + 5);
    EXPECT_EQ(qtx_mblk_cache_stats(log()), pages_init + 5u * 4096);
    // Each block set aside is charged 64 bytes for its descriptor and 4096 for its page, 4160 in
    // all, so five add 20800.
    EXPECT_EQ(memstat(), stat_init + 5 * (64 + 4096));
    // Blocks take their descriptors from the pool and their pages from the log's pool.
    for (u64 a = 0; a < 5; a++) qtx_mblk_put(log(), create(a));
    // Keys 0 to 4 lie outside the range preallocated and use another category, yet they consume
    // the reserve: it is a shared supply, not tied to an address.
    EXPECT_EQ(qtx_mblk_pool_count(), pool_init);
    EXPECT_EQ(qtx_mblk_cache_stats(log()), pages_init);
    EXPECT_EQ(memstat(), stat_init + 5 * (64 + 4096)) << "taking set-aside memory charges nothing more";
    // An evicted block's descriptor returns to the pool, not to the object cache. One comes back
    // here, and dropping the rest returns the other four.
    EXPECT_EQ(qtx_mblk_evict_key(log(), 0), 0);
    EXPECT_EQ(qtx_mblk_pool_count(), pool_init + 1);
    EXPECT_EQ(qtx_mblk_drop_all(log()), 0);
    EXPECT_EQ(qtx_mblk_count(log()), 0u);
    EXPECT_EQ(qtx_mblk_pool_count(), pool_init + 5);
    EXPECT_EQ(qtx_mblk_cache_stats(log()), pages_init + 5u * 4096);

    free_cache();
    EXPECT_EQ(qtx_mblk_pool_count(), pool_before);
    EXPECT_EQ(memstat(), stat_before) << "every charge is credited once";
    chan()->mem.preallocated = 0;
    // The snapshot to compare with was taken before the log existed, so the log must go too before
    // the holdings can match.
    drop_log();
    expect_same(before, host_holdings::now(), "preallocation and tear-down");
}

TEST_F(MblkTest, TearDownGivesBackEveryBlockAndTheTable) {
    power_on();
    const u64 stat_before = memstat();
    const host_holdings before = host_holdings::now();
    start();
    for (u64 a = 0; a < 300; a++) {
        qtx_mblk *b = create(QTX_MBLK_VBM_LEAVES + a);
        // Every third block, 100 of the 300, keeps its reference. Eviction would refuse those with
        // -EBUSY, but the tear-down has to free them as well.
        if (a % 3) qtx_mblk_put(log(), b);  // referenced blocks go too
    }
    EXPECT_GT(memstat(), stat_before);
    free_cache();
    EXPECT_EQ(log()->mblk, nullptr);
    EXPECT_EQ(memstat(), stat_before);
    drop_log();
    expect_same(before, host_holdings::now(), "cache init and free");
}

// ---- the write into the log ----

class MblkWriteTest : public MblkTest {
  protected:
    // The log over a ring of one LEB, appending into a second.
    void start_appending() {
        power_on();
        // A failed ASSERT inside start() returns only from start(), so this wrapper is what stops
        // the setup here.
        ASSERT_NO_FATAL_FAILURE(start());
        // The order matters: the opener is written into LEB 1 first, attaching then finds it as
        // the ring, and only after that can advance() open the LEB that receives the packets.
        ASSERT_EQ(write_openers({1}), 0);
        ASSERT_EQ(attach_ring(), 0);
        u16 opened = 0;
        ASSERT_EQ(advance(&opened), 0);
        append_leb_ = opened;
        sizes_ = log()->sizes;
    }
    // Kept apart from the log, which a power cycle drops.
    qtx_pkt_geom mblk_geom() const { return qtx_pkt_geom{0, sizes_.mblk_bytes, sizes_.mblk_entry_bytes}; }
    // The 4096 data bytes of the metadata packet at `at`: the read's status in *status.
    std::vector<u8> read_block(qtx_log_addr at, u64 address, int *status) {
        dbuf buf(QTX_MBLK_BYTES);
        struct wait {
            std::atomic<int> done{0};
            // Starts at a value other than 0, so a request that has not completed cannot be
            // mistaken for a successful read.
            int status = 1;
        } w;
        auto cb = [](pellark_request *head, qtx_req_list *, u64, u16) {
            auto *ww = static_cast<wait *>(head->cb_arg);
            // The status is stored before done, which is atomic, so a waiter that sees done as 1
            // also sees the final status.
            ww->status = head->status;
            ww->done = 1;
        };
        const qtx_pkt_geom g = mblk_geom();
        EXPECT_EQ(qtx_ll_read_packets_async(chan(), at, &g, buf.p, 1, address, QTX_MBLK_PACKET_TYPE, cb, &w, 0), 0);
        qtx_worker_kick(chan());
        EXPECT_TRUE(qtxtest::until([&] { return w.done.load() == 1; }));
        *status = w.status;
        return std::vector<u8>(buf.p, buf.p + buf.bytes);
    }
    static std::vector<u8> pattern(u64 address) {
        std::vector<u8> v(QTX_MBLK_BYTES);
        // Without the i >> 8 term the pattern would repeat every 256 bytes, since 13 * 256 is a
        // multiple of 256. With it, byte 256 is one more than byte 0, so data shifted by such a
        // step is noticed.
        for (u32 i = 0; i < QTX_MBLK_BYTES; i++) v[i] = static_cast<u8>(address * 7 + i * 13 + (i >> 8));
        return v;
    }
    u16 append_leb_ = QTX_LEB_NONE;
    qtx_log_sizes sizes_{};
};

TEST_F(MblkWriteTest, EveryCachedBlockGoesIntoTheLogAndReadsBackAfterAPowerCycle) {
    ASSERT_NO_FATAL_FAILURE(start_appending());
    const u64 keys[] = {QTX_MBLK_TREE_ROOTS, QTX_MBLK_TREE_NODES + 1, QTX_MBLK_LEB_RECORDS + 3};
    for (u64 k : keys) {
        qtx_mblk *b = create(k);
        const std::vector<u8> p = pattern(k);
        // Copying through the data pointer does not mark the block dirty. The write below is
        // called on each block directly and stores it all the same.
        std::memcpy(qtx_mblk_data(b), p.data(), p.size());
        qtx_mblk_put(log(), b);
    }
    const qtx_log_addr first = chan()->flush->write_pos;
    ASSERT_EQ(first.leb, append_leb_);
    const u32 entry = log()->sizes.mblk_entry_bytes;
    // The read-back computes the addresses from first, which holds only if all three packets land
    // one after another in this LEB.
    ASSERT_LE(first.offset + 3 * entry, qtx_append_footer_start(chan(), append_leb_)) << "the three fit the LEB";
    const u32 progress = log()->progress_count;

    struct walk {
        int calls = 0;
    } w;
    ASSERT_EQ(qtx_mblk_for_each(
                  log(),
                  [](qtx_log *l, qtx_mblk *b, void *arg, int) {
                      // The walk's reference is not put here: the write takes it over and drops it
                      // when it ends, so a put as well would drop it twice.
                      static_cast<walk *>(arg)->calls++;
                      return qtx_mblk_write(l, b);
                  },
                  &w),
              0);
    EXPECT_EQ(w.calls, 3);
    // Each write holds its block until the packet is done.
    ASSERT_TRUE(qtxtest::until([&] {
        // The polling walk adds a reference of its own, so a count of 1 means the block is idle
        // and anything above it means a write still holds the block.
        int held = 0;
        qtx_mblk_for_each(
            log(),
            [](qtx_log *l, qtx_mblk *b, void *arg, int) {
                *static_cast<int *>(arg) += qtx_mblk_refcount(b) > 1;
                qtx_mblk_put(l, b);
                return 0;
            },
            &held);
        return held == 0 && __atomic_load_n(&log()->mblk_writes, __ATOMIC_SEQ_CST) == 0;
    }));
    EXPECT_EQ(log()->last_mblk_leb, append_leb_);
    // The count rises once per LEB, not per block: three writes into the same LEB add 1.
    EXPECT_EQ(log()->progress_count, progress + 1) << "one further LEB holds metadata blocks";
    EXPECT_EQ(failure_.calls, 0);

    EXPECT_EQ(chan()->flush->write_pos.offset, first.offset + 3 * entry);
    // The detach ends its checkpoint by closing the append point, which programs the last page.
    const qtx_pkt_geom data_geom{0, log()->sizes.sector_size, log()->sizes.packet_size};
    u16 closed = 0;
    ASSERT_EQ(on_driver_thread([&] { return qtx_ll_close_append_point(chan(), &data_geom, append_leb_, &closed); }), 0);
    // The cache is freed before the power cycle, so the contents compared below can come only from
    // the media.
    free_cache();
    power_cycle();
    // The new channel learns the LEB's seed from its header chunk, as the attach's header pass does.
    dbuf chunk(chan()->geom.ecc_chunk_size);
    ASSERT_EQ(on_driver_thread([&] { return qtx_lebmap_read_block(chan(), chunk.p, append_leb_); }), 0);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        int status = 1;
        // The walk goes oldest first, so the blocks were written in the order of keys: keys[2],
        // for example, lies at first.offset + 2 * entry.
        const qtx_log_addr at = qtx_log_addr_make(append_leb_, first.offset + (u32)i * entry);
        EXPECT_EQ(read_block(at, keys[i], &status), pattern(keys[i]));
        EXPECT_EQ(status, 0);
    }
    EXPECT_TRUE(model().errors().empty());
}

TEST_F(MblkWriteTest, WithoutARequestTheWriteFailsAndDropsItsReference) {
    ASSERT_NO_FATAL_FAILURE(start_appending());
    // The block is created while the channel still works, so the failure tested is that of the
    // write and not of the allocation.
    qtx_mblk *b = create(QTX_MBLK_TREE_ROOTS);
    on_driver_thread([&] { return qtx_chan_fail(chan()); });
    ASSERT_TRUE(qtxtest::until([&] { return failure_.calls.load() == 1; }));
    // The worker is done with the log only once it has recorded the state it handled.
    nexora_channel *c = chan();
    ASSERT_TRUE(qtxtest::until(
        [&] { return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) == (u32)NEXORA_CHANNEL_BAD; }));
    // The error comes back directly, and the write still uses up the reference it was given. The
    // count is 0 without a put, and the eviction succeeds.
    EXPECT_EQ(on_driver_thread([&] { return qtx_mblk_write(log(), b); }), -ENOMEM);
    EXPECT_EQ(qtx_mblk_refcount(b), 0u);
    EXPECT_EQ(qtx_mblk_evict(log(), b), 0);
}

TEST_F(MblkWriteTest, AWriteTheChannelRefusesFailsTheLog) {
    // No ring and no append point: the channel has nowhere to put the packet.
    power_on();
    ASSERT_NO_FATAL_FAILURE(start());
    qtx_mblk *b = create(QTX_MBLK_TREE_ROOTS);
    // The result is kept and checked only after the wait, so that a write that never ends can
    // still print it.
    const int rc = on_driver_thread([&] { return qtx_mblk_write(log(), b); });
    // The count of writes in flight is the completion's last touch of the log.
    ASSERT_TRUE(qtxtest::until([&] {
        return qtx_mblk_refcount(b) == 0 && __atomic_load_n(&log()->mblk_writes, __ATOMIC_SEQ_CST) == 0;
    })) << "the write ends, rc " << rc;
    // The refusal shows up twice, as the return value and as a single failure of the log, while
    // last_mblk_leb stays unset because no block reached a LEB.
    EXPECT_EQ(failure_.calls, 1);
    EXPECT_EQ(failure_.reason, QTX_LOG_FAIL_META_WRITE);
    EXPECT_EQ(rc, -ENOSPC) << "refused by validation: no LEB to append to";
    EXPECT_EQ(log()->last_mblk_leb, QTX_LEB_NONE);
}

}  // namespace
