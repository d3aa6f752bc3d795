// The forward map over a log's block cache on the model: sub-ranges and their trees, adds cut at
// sub-range boundaries and into leaf-entry chunks, the refusals, walks with absolute sectors and
// their locking, the unmapped-sector search, the figures and the "stats" text.
#include <string>

#include "ctl/hostctl.h"
#include "devkit/info.h"
#include "mdtree_fixture.h"
#include "store/map/mblk.h"

namespace {

using namespace mdtreetest;

LRBTree *tree_of(qtx_mdtree *m, const char *name) {
    for (u32 i = 0; i < m->subrange_count; i++)
        if (std::string(m->subranges[i].name) == name) return m->subranges[i].tree;
    return nullptr;
}

// Every entry of one tree as the tree itself reports it, keys relative to its sub-range.
std::vector<run> tree_entries(LRBTree *t) {
    recording r;
    const u64 top = qtx_lrbtree_wide(t) ? QTX_LRBTREE_KEY48_MAX : QTX_LRBTREE_KEY32_MAX;
    EXPECT_EQ(qtx_lrbtree_for_each_range(t, 0, top + 1, &kRecordData, &r, 0), 0);
    return r.runs;
}

// ---- creation ----

TEST_F(MdtreeTest, SubRangesAndTheirTreesFollowTheLbaLimit) {
    struct sub {
        const char *name;
        u64 first, end;
        u32 bits;
    };
    struct layout {
        u64 lba_limit;
        std::vector<sub> subs;
    };
    const std::vector<layout> cases = {
        {1ull << 20, {{"lo", 0, k32, 32}, {"sys", kSysFirst, kSysEnd, 32}}},
        {k32, {{"lo", 0, k32, 32}, {"sys", kSysFirst, kSysEnd, 32}}},
        {k32 + 1, {{"lo", 0, k32, 32}, {"hi", k32, k32 + 1, 32}, {"sys", kSysFirst, kSysEnd, 32}}},
        {2 * k32, {{"lo", 0, k32, 32}, {"hi", k32, 2 * k32, 32}, {"sys", kSysFirst, kSysEnd, 32}}},
        {2 * k32 + 1, {{"lo", 0, k32, 32}, {"hi", k32, 2 * k32 + 1, 48}, {"sys", kSysFirst, kSysEnd, 32}}},
        {QTX_MDTREE_MAX_LBA_LIMIT,
         {{"lo", 0, k32, 32}, {"hi", k32, QTX_MDTREE_MAX_LBA_LIMIT, 48}, {"sys", kSysFirst, kSysEnd, 32}}},
    };
    for (const layout &c : cases) {
        SCOPED_TRACE(c.lba_limit);
        ASSERT_NE(make(c.lba_limit, 777), nullptr);
        EXPECT_EQ(map->capacity, 777u);
        EXPECT_EQ(map->lba_limit, c.lba_limit);
        EXPECT_EQ(map->log, lg);
        ASSERT_EQ(map->subrange_count, c.subs.size());
        for (u32 i = 0; i < map->subrange_count; i++) {
            const qtx_mdtree_subrange &s = map->subranges[i];
            EXPECT_STREQ(s.name, c.subs[i].name);
            EXPECT_EQ(s.first, c.subs[i].first);
            EXPECT_EQ(s.end, c.subs[i].end);
            EXPECT_EQ(s.tree->key_bits, c.subs[i].bits);
            EXPECT_EQ(s.tree->lba_base, s.first);
            // One metadata address for every 16 sectors of the span.
            EXPECT_EQ(s.tree->base, QTX_MBLK_TREE_NODES + (s.first >> 4));
            // A short span's window still has room for its first nodes and their splits.
            EXPECT_EQ(s.tree->limit, std::max<u64>(QTX_MBLK_TREE_NODES + (s.end >> 4), s.tree->base + 64));
            EXPECT_EQ(s.tree->depth, 1);
            // The tree's root block sits at its index's root address.
            qtx_mblk *root = nullptr;
            ASSERT_EQ(qtx_mblk_alloc(&root, lg, QTX_MBLK_CAT_TREE_ROOT, QTX_MBLK_TREE_ROOTS + 8 * i, QTX_MBLK_LOOKUP), 0);
            EXPECT_EQ(qtx_mblk_data(root), reinterpret_cast<u8 *>(s.tree->header));
            qtx_mblk_put(lg, root);
        }
        EXPECT_EQ(qtx_mdtree_blocks(map), 3u * map->subrange_count);
        // The next map formats afresh.
        qtx_mdtree_destroy(&map);
        EXPECT_EQ(map, nullptr);
        ASSERT_EQ(qtx_mblk_cache_free(lg), 0);
        ASSERT_EQ(qtx_mblk_cache_init(lg), 0);
    }
    qtx_mdtree_destroy(&map);  // a null map is ignored
}

TEST_F(MdtreeTest, CreationRefusesWhatItCannotServeAndLeavesNothingBehind) {
    qtx_mdtree *m = reinterpret_cast<qtx_mdtree *>(1);
    EXPECT_EQ(qtx_mdtree_create(&m, lg, 1, QTX_MDTREE_MAX_LBA_LIMIT + 1), -EINVAL) << "keys the hi tree cannot hold";
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(qtx_mdtree_create(&m, nullptr, 1, 1000), -EINVAL);
    const size_t allocations = hostctl::heap_allocations_in_use();
    const size_t semaphores = hostctl::live_semaphores().size();
    // The record and its three trees: each allocation refused in turn.
    for (int after = 0; after < 4; after++) {
        SCOPED_TRACE(after);
        m = reinterpret_cast<qtx_mdtree *>(1);
        hostctl::heap_fail(after, 1);
        EXPECT_EQ(qtx_mdtree_create(&m, lg, 1, 2 * k32 + 1), -ENOMEM);
        hostctl::heap_fail(0, 0);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(hostctl::heap_allocations_in_use(), allocations);
        EXPECT_EQ(hostctl::live_semaphores().size(), semaphores);
    }
    ASSERT_EQ(qtx_mdtree_create(&m, lg, 1, 2 * k32 + 1), 0);
    EXPECT_EQ(hostctl::live_semaphores().size(), semaphores + 1);
    qtx_mdtree_destroy(&m);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(hostctl::heap_allocations_in_use(), allocations);
    EXPECT_EQ(hostctl::live_semaphores().size(), semaphores);
}

// ---- adds and updates ----

TEST_F(MdtreeTest, AddsAreCutAtSubRangeBoundariesAndIntoLeafEntryChunks) {
    ASSERT_NE(make(k32 + 1000), nullptr);
    const u64 p = pos(1, 10);
    u64 delta = 0;
    // Ten sectors below 2^32 and ten above it: the second chunk at the position advanced by ten.
    ASSERT_EQ(qtx_mdtree_add_range(map, k32 - 10, 20, p, &delta, nullptr), 0);
    EXPECT_EQ(delta, 20u);
    EXPECT_EQ(tree_entries(tree_of(map, "lo")), (std::vector<run>{{true, k32 - 10, 10, p}}));
    EXPECT_EQ(tree_entries(tree_of(map, "hi")), (std::vector<run>{{true, 0, 10, p + 10}})) << "keys relative to 2^32";
    EXPECT_EQ(walk(k32 - 20, 40).runs, (std::vector<run>{{false, k32 - 20, 10, 0},
                                                         {true, k32 - 10, 10, p},
                                                         {true, k32, 10, p + 10},
                                                         {false, k32 + 10, 10, 0}}));

    // 130 sectors: two full entries and a short one, each at its advanced position.
    const u64 q = pos(2, 0);
    delta = 0;
    ASSERT_EQ(qtx_mdtree_add_range(map, 1000, 130, q, &delta, nullptr), 0);
    EXPECT_EQ(delta, 130u);
    EXPECT_EQ(walk(1000, 130, 0, nullptr, &kRecordData).runs,
              (std::vector<run>{{true, 1000, 64, q}, {true, 1064, 64, q + 64}, {true, 1128, 2, q + 128}}));
    EXPECT_EQ(qtx_mdtree_leaf_entries(map), 5u);
    EXPECT_EQ(qtx_mdtree_sum_subtrees(map), 150u);

    // A mapping update takes 2048 sectors at most, cut into 32 entries of 64 whose positions
    // follow the ring from LEB to LEB.
    const u64 before = qtx_mdtree_leaf_entries(map);
    const u32 d = packets(kRing[0]);
    ASSERT_LT(d, 1024u);
    auto along = [&](u64 n) { return pos(kRing[n / d], (u32)(n % d)); };
    hostctl::log_clear();
    EXPECT_EQ(qtx_mdtree_update_range(map, 10000, 2049, along(0), 0, &delta, nullptr), -EINVAL);
    EXPECT_EQ(qtx_mdtree_leaf_entries(map), before);
    EXPECT_TRUE(hostctl::log_lines().empty());
    delta = 0;
    ASSERT_EQ(qtx_mdtree_update_range(map, 10000, 2048, along(0), 0, &delta, nullptr), 0);
    EXPECT_EQ(delta, 2048u);
    EXPECT_EQ(qtx_mdtree_leaf_entries(map), before + 32);
    const recording r = walk(10000, 2048, 0, nullptr, &kRecordData);
    ASSERT_EQ(r.runs.size(), 32u);
    for (u32 i = 0; i < 32; i++) EXPECT_EQ(r.runs[i], (run{true, 10000 + 64u * i, 64, along(64 * i)}));
    // The merged walk joins the chunks that start in one LEB.
    const recording m = walk(10000, 2048, QTX_MDTREE_WALK_MERGE, nullptr, &kRecordData);
    ASSERT_FALSE(m.runs.empty());
    EXPECT_EQ(m.runs[0], (run{true, 10000, (d + 63) / 64 * 64, along(0)}));
    EXPECT_EQ(m.runs.size(), 3u);
    EXPECT_EQ(walk(k32 - 10, 20, QTX_MDTREE_WALK_MERGE, nullptr, &kRecordData).runs,
              (std::vector<run>{{true, k32 - 10, 10, p}, {true, k32, 10, p + 10}}))
        << "runs never join across sub-ranges";

    // A trim is not cut into chunks: one unconditional trim over all of it in each tree.
    delta = 0;
    EXPECT_EQ(qtx_mdtree_update_range(map, 0, k32 + 1000, 0, QTX_LRBTREE_TRIM_ALL, &delta, nullptr), 0);
    EXPECT_EQ(delta, (u64)-(i64)(20 + 130 + 2048));
    EXPECT_EQ(qtx_mdtree_sum_subtrees(map), 0u);
    EXPECT_EQ(qtx_mdtree_add_range(map, 5, 0, p, nullptr, nullptr), 0) << "nothing to add";
}

TEST_F(MdtreeTest, SectorsOutsideEverySubRangeAreRefusedAfterTheChunksBeforeThem) {
    ASSERT_NE(make(1ull << 20), nullptr);
    const std::string dev = qtx_log_dev_name(lg);
    const u64 p = pos(1, 0);
    struct refusal {
        bool add;
        u64 first, count;
        std::string message;
        u64 mapped_after;  // what the chunks before the refusal left mapped
    };
    const std::vector<refusal> cases = {
        {true, k32, 5, dev + ": Unable to add metadata for sectors 4294967296 - 4294967301", 0},
        {true, k32 - 2, 4, dev + ": Unable to add metadata for sectors 4294967296 - 4294967298", 2},
        {false, k32, 5, dev + ": Unable to update metadata for sectors 4294967296 - 4294967301", 0},
        {true, kSysEnd - 1, 2, dev + ": Unable to add metadata for sectors 72057594037927936 - 72057594037927937", 1},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.message);
        hostctl::log_clear();
        const int rc = c.add ? qtx_mdtree_add_range(map, c.first, c.count, p, nullptr, nullptr)
                             : qtx_mdtree_update_range(map, c.first, c.count, p, 0, nullptr, nullptr);
        EXPECT_EQ(rc, -EINVAL);
        EXPECT_EQ(hostctl::log_lines(), (std::vector<std::string>{"<3>qtxerr " + c.message}));
        EXPECT_EQ(qtx_mdtree_sum_subtrees(map), c.mapped_after);
        EXPECT_TRUE(sem_free());
        ASSERT_EQ(qtx_mdtree_update_range(map, 0, k32, 0, QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), 0);
        ASSERT_EQ(qtx_mdtree_update_range(map, kSysFirst, kSysEnd - kSysFirst, 0, QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), 0);
        ASSERT_EQ(qtx_mdtree_sum_subtrees(map), 0u);
    }
    // The sectors between the LBA limit and 2^32 belong to "lo"; the notes' sub-range takes adds.
    EXPECT_EQ(qtx_mdtree_add_range(map, k32 - 64, 64, p, nullptr, nullptr), 0);
    EXPECT_EQ(qtx_mdtree_add_range(map, kSysFirst + 7, 3, p, nullptr, nullptr), 0);
    EXPECT_EQ(tree_entries(tree_of(map, "sys")), (std::vector<run>{{true, 7, 3, p}}));
    // A window that runs past the last sector number does not wrap round to look empty.
    EXPECT_EQ(qtx_mdtree_add_range(map, ~0ull - 1, 5, p, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(qtx_mdtree_update_range(map, 10, ~0ull - 5, 0, QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(qtx_mdtree_sum_subtrees(map), 67u);
    int rc = 0;
    walk(10, ~0ull - 5, 0, &rc);
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_TRUE(sem_free());
}

// A tree in its error state fails what reaches it; the other trees go on, and the map names the
// first tree's error.
TEST_F(MdtreeTest, ATreeInItsErrorStateFailsOnlyTheRequestsThatReachIt) {
    ASSERT_NE(make(k32 + 1000), nullptr);
    const u64 p = pos(1, 0);
    ASSERT_EQ(qtx_mdtree_add_range(map, k32 + 100, 8, p, nullptr, nullptr), 0);
    EXPECT_EQ(qtx_mdtree_error(map), 0);
    int fail = -EIO;
    EXPECT_EQ(qtx_mdtree_add_range(map, k32 + 100, 8, pos(2, 0), nullptr, &fail), -EIO) << "the invalidate call failed";
    EXPECT_EQ(qtx_mdtree_error(map), -EIO);
    EXPECT_EQ(qtx_lrbtree_error(tree_of(map, "hi")), -EIO);
    EXPECT_EQ(qtx_mdtree_add_range(map, k32 + 500, 8, p, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(qtx_mdtree_update_range(map, k32 + 500, 8, 0, QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), -EIO);
    int rc = 0;
    walk(k32 - 8, 16, 0, &rc);
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_TRUE(sem_free());
    EXPECT_EQ(qtx_mdtree_add_range(map, 100, 8, p, nullptr, nullptr), 0);
    EXPECT_EQ(walk(96, 16, 0).runs.size(), 3u);
    tree_of(map, "sys")->error = -ENOMEM;
    EXPECT_EQ(qtx_mdtree_error(map), -EIO) << "the first in sub-range order";
    tree_of(map, "hi")->error = 0;
    EXPECT_EQ(qtx_mdtree_error(map), -ENOMEM);
}

// ---- walks ----

TEST_F(MdtreeTest, AnUnmappedWindowIsReportedInPiecesSplitOnlyAtSubRangeBoundaries) {
    const u64 limit = k32 + 1000;
    ASSERT_NE(make(limit), nullptr);
    recording r = walk(k32 - 5, kSysFirst + 5 - (k32 - 5));
    EXPECT_EQ(r.runs, (std::vector<run>{{false, k32 - 5, 5, 0},
                                        {false, k32, 1000, 0},
                                        {false, limit, kSysFirst - limit, 0},
                                        {false, kSysFirst, 5, 0}}));
    r = walk(kSysEnd - 5, 10);
    EXPECT_EQ(r.runs, (std::vector<run>{{false, kSysEnd - 5, 5, 0}, {false, kSysEnd, 5, 0}})) << "beyond the last";
    // A window inside the gap between sub-ranges is one piece, like a window past the last.
    EXPECT_EQ(walk(limit + 10, 100).runs, (std::vector<run>{{false, limit + 10, 100, 0}}));
    EXPECT_EQ(walk(kSysEnd, 100).runs, (std::vector<run>{{false, kSysEnd, 100, 0}}));
    // Without an empty-range callback a window that no tree serves finds nothing.
    int rc = 0;
    walk(limit + 10, 100, 0, &rc, &kRecordData);
    EXPECT_EQ(rc, -ENOENT);
    walk(kSysEnd, 100, 0, &rc, &kRecordData);
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_TRUE(walk(k32 - 5, 10, 0, &rc, &kRecordData).runs.empty());
    EXPECT_EQ(rc, 0) << "the trees walked found their part unmapped";
    // A callback's stop in a gap ends the walk with its result.
    const qtx_lrbtree_ops stop{nullptr, [](u64, u64, void *) { return -EAGAIN; }, nullptr};
    walk(limit + 10, 100, 0, &rc, &stop);
    EXPECT_EQ(rc, -EAGAIN);
    EXPECT_TRUE(sem_free());
}

TEST_F(MdtreeTest, WalksShowAbsoluteSectorsAndWriteEntryCopiesBackAsTreeKeys) {
    ASSERT_NE(make(k32 + 1000), nullptr);
    const u64 p = pos(1, 20), q = pos(2, 40);
    ASSERT_EQ(qtx_mdtree_add_range(map, 50, 8, p, nullptr, nullptr), 0);
    ASSERT_EQ(qtx_mdtree_add_range(map, k32 + 100, 8, p, nullptr, nullptr), 0);
    ASSERT_EQ(qtx_mdtree_add_range(map, kSysFirst + 3, 4, p, nullptr, nullptr), 0);
    recording r = walk(k32 + 102, 2);
    EXPECT_EQ(r.runs, (std::vector<run>{{true, k32 + 102, 2, p + 2}}));
    ASSERT_EQ(r.copies.size(), 1u);
    EXPECT_EQ(r.copies[0].first, k32 + 100);
    EXPECT_EQ(r.copies[0].position, p);
    EXPECT_EQ(r.copies[0].length, 8u);
    r = walk(kSysFirst, 10);
    EXPECT_EQ(r.runs, (std::vector<run>{{false, kSysFirst, 3, 0}, {true, kSysFirst + 3, 4, p}, {false, kSysFirst + 7, 3, 0}}));
    EXPECT_EQ(r.copies[0].first, kSysFirst + 3);

    // A callback moves each entry one sector on and to another position; the trees keep their
    // own keys.
    const qtx_lrbtree_ops move{[](u64, u64, void *a, u64, qtx_lrbtree_entry_copy *c) {
                                   c->first += 1;
                                   c->length -= 1;
                                   c->position = *static_cast<u64 *>(a);
                                   return 1;
                               },
                               nullptr, nullptr};
    u64 target = q;
    int rc = 0;
    EXPECT_EQ(qtx_mdtree_for_each_range(map, 0, kSysEnd, &move, &target, 0), 0);
    EXPECT_EQ(tree_entries(tree_of(map, "lo")), (std::vector<run>{{true, 51, 7, q}}));
    EXPECT_EQ(tree_entries(tree_of(map, "hi")), (std::vector<run>{{true, 101, 7, q}}));
    EXPECT_EQ(tree_entries(tree_of(map, "sys")), (std::vector<run>{{true, 4, 3, q}}));
    EXPECT_EQ(qtx_mdtree_sum_subtrees(map), 17u);
    r = walk(0, kSysEnd, 0, &rc, &kRecordData);
    EXPECT_EQ(r.runs, (std::vector<run>{{true, 51, 7, q}, {true, k32 + 101, 7, q}, {true, kSysFirst + 4, 3, q}}));

    // Only the tree that starts at sector 0 shows its leaves.
    r = walk(0, kSysEnd);
    ASSERT_FALSE(r.leaves.empty());
    for (LRBTree *t : r.leaves) EXPECT_EQ(t, tree_of(map, "lo"));
    r = walk(k32, 1000);
    EXPECT_TRUE(r.leaves.empty());
}

// The walk takes the semaphore as bit 0 says unless the caller holds it (bit 2); either way it is
// free when the walk ends, and held while the callbacks run.
TEST_F(MdtreeTest, AWalkReleasesTheSemaphoreItOrItsCallerTook) {
    ASSERT_NE(make(k32 + 1000), nullptr);
    ASSERT_EQ(qtx_mdtree_add_range(map, k32 - 4, 8, pos(1, 0), nullptr, nullptr), 0);
    struct probe {
        MdtreeTest *t;
        int calls = 0, free_inside = 0;
    };
    const qtx_lrbtree_ops ops{[](u64, u64, void *a, u64, qtx_lrbtree_entry_copy *) {
                                  auto *p = static_cast<probe *>(a);
                                  p->calls++;
                                  p->free_inside += p->t->sem_free();
                                  return 0;
                              },
                              [](u64, u64, void *a) {
                                  auto *p = static_cast<probe *>(a);
                                  p->calls++;
                                  p->free_inside += p->t->sem_free();
                                  return 0;
                              },
                              nullptr};
    for (u32 flags = 0; flags < 8; flags++) {
        SCOPED_TRACE(flags);
        if (flags & QTX_MDTREE_WALK_HELD) {
            if (flags & QTX_MDTREE_WALK_WRITE) nexora_rwsem_down_write(&map->sem);
            else nexora_rwsem_down_read(&map->sem);
        }
        probe p{this};
        // Pieces in "lo", "hi" and the gap above the LBA limit.
        EXPECT_EQ(qtx_mdtree_for_each_range(map, k32 - 8, 2000, &ops, &p, flags), 0);
        EXPECT_EQ(p.calls, 5);
        EXPECT_EQ(p.free_inside, 0);
        EXPECT_TRUE(sem_free());
    }
    // Also when the walk is refused.
    nexora_rwsem_down_read(&map->sem);
    EXPECT_EQ(qtx_mdtree_for_each_range(map, 5, ~0ull, &ops, nullptr, 6), -EINVAL);
    EXPECT_TRUE(sem_free());
}

TEST_F(MdtreeTest, TheUnmappedSearchFindsTheFirstUnmappedSector) {
    ASSERT_NE(make(k32 + 1000), nullptr);
    u64 at = 0;
    for (u64 s = 0; s < 1000; s += 64) ASSERT_EQ(qtx_mdtree_add_range(map, s, std::min<u64>(64, 1000 - s), pos(1, 0), nullptr, nullptr), 0);
    ASSERT_EQ(qtx_mdtree_add_range(map, k32 - 64, 64, pos(2, 0), nullptr, nullptr), 0);
    ASSERT_EQ(qtx_mdtree_add_range(map, k32, 1000, pos(2, 64), nullptr, nullptr), 0);
    struct search {
        u64 first, count;
        int rc;
        u64 found;
    };
    const std::vector<search> cases = {
        {0, 1000, -ENOSPC, 0},           // every sector mapped
        {0, 5000, 0, 1000},              // the first unmapped one
        {10, 1, -ENOSPC, 0},
        {1000, 1, 0, 1000},
        {k32 - 64, 1064, -ENOSPC, 0},    // mapped across both trees to the LBA limit
        {k32 - 64, 1065, 0, k32 + 1000},  // the gap above the LBA limit
        {k32 - 65, 10, 0, k32 - 65},
        {5, 0, -ENOSPC, 0},
    };
    for (const search &c : cases) {
        SCOPED_TRACE(c.first);
        at = 12345;
        EXPECT_EQ(qtx_mdtree_find_unmapped(map, &at, c.first, c.count), c.rc);
        if (!c.rc) {
            EXPECT_EQ(at, c.found);
        }
        EXPECT_TRUE(sem_free());
    }
}

// ---- figures ----

TEST_F(MdtreeTest, TheExtentMetricIsTheAverageRunOnceEnoughIsMapped) {
    EXPECT_EQ(qtx_mdtree_extent_metric(nullptr), 4000u);
    ASSERT_NE(make(k32 + 10000), nullptr);
    EXPECT_EQ(qtx_mdtree_extent_metric(map), 4000u);
    // 10000 sectors in 157 entries (156 of 64, one of 16), 5000 on each side of 2^32.
    for (u64 s = 0; s < 10000; s += 2000)
        ASSERT_EQ(qtx_mdtree_add_range(map, k32 - 5000 + s, 2000, pos(kRing[0], 0), nullptr, nullptr), 0);
    EXPECT_EQ(qtx_mdtree_sum_subtrees(map), 10000u);
    EXPECT_EQ(qtx_mdtree_leaf_entries(map), 160u);  // 2000 = 31 x 64 + 16, five times
    EXPECT_EQ(qtx_mdtree_extent_metric(map), 4000u) << "10000 sectors are too few to tell";
    ASSERT_EQ(qtx_mdtree_add_range(map, 20, 1, pos(1, 0), nullptr, nullptr), 0);
    EXPECT_EQ(qtx_mdtree_extent_metric(map), 10001u * 1000 / 161);
    ASSERT_EQ(qtx_mdtree_add_range(map, 30, 63, pos(1, 0), nullptr, nullptr), 0);
    EXPECT_EQ(qtx_mdtree_extent_metric(map), 10064u * 1000 / 162);
    EXPECT_EQ(qtx_mdtree_blocks(map), qtx_lrbtree_blocks(tree_of(map, "lo")) + qtx_lrbtree_blocks(tree_of(map, "hi")) +
                                          qtx_lrbtree_blocks(tree_of(map, "sys")));
}

TEST_F(MdtreeTest, TheEstimateIsTheTreesEstimate) {
    u64 a[3] = {}, b[3] = {};
    EXPECT_EQ(qtx_mdtree_estimate(1ull << 31, 1ull << 31, QTX_LRBTREE_DEFAULT_FILL, 8, 0, &a[0], &a[1], &a[2]),
              qtx_lrbtree_estimate(1ull << 31, 1ull << 31, QTX_LRBTREE_DEFAULT_FILL, 8, 0, &b[0], &b[1], &b[2]));
    EXPECT_EQ(std::vector<u64>(a, a + 3), std::vector<u64>(b, b + 3));
    EXPECT_EQ(qtx_mdtree_estimate(1ull << 40, 1ull << 40, 90, 64, 1000, &a[0], &a[1], &a[2]),
              qtx_lrbtree_estimate(1ull << 40, 1ull << 40, 90, 64, 1000, &b[0], &b[1], &b[2]));
    EXPECT_EQ(std::vector<u64>(a, a + 3), std::vector<u64>(b, b + 3));
}

// ---- the info nodes ----

TEST_F(MdtreeTest, TheStatsTextShowsEachSubRangeAndTheTotals) {
    ASSERT_NE(make(1ull << 34, 5000), nullptr);  // "hi" with 48-bit keys
    for (u64 s = 0; s < 130; s++) ASSERT_EQ(qtx_mdtree_add_range(map, 2 * s, 1, pos(1, (u32)s), nullptr, nullptr), 0);
    kqtx_info_node *dir = nullptr;
    ASSERT_EQ(kqtx_info_create_dir(nullptr, "fm", &dir), 0);
    ASSERT_EQ(qtx_mdtree_info_create(dir, map), 0);
    EXPECT_EQ(info_text(info_child(dir, "stats")),
              "capacity: 5000\n"
              "lbalimit: 17179869184\n"
              "sub-range 0: [             0 -     4294967296]\n"
              "\tname: lo\n\tdepth: 1\n\tbits:  32\n\tleaf fan out: 453\n\tindex fan out: 340\n"
              "sub-range 1: [0x00000100000000 - 0x00000400000000]\n"
              "\tname: hi\n\tdepth: 1\n\tbits:  48\n\tleaf fan out: 370\n\tindex fan out: 291\n"
              "sub-range 2: [0xffffff00000000 - 0x100000000000000]\n"
              "\tname: sys\n\tdepth: 1\n\tbits:  32\n\tleaf fan out: 453\n\tindex fan out: 340\n"
              "max depth: 1\n"
              "leaf allocs: 3\nindex allocs: 3\nleaf frees: 0\nindex frees: 0\n"
              "leaf nodes: 3 (1276)\nindex nodes: 3 (971)\n"
              "leaf entries: 130 (10%)\nindex entries: 3 (0%)\n"
              "total memory usage: 1MiB\n");
    for (const char *name : {"lo", "hi", "sys"}) {
        kqtx_info_node *sub = info_child(dir, name);
        ASSERT_NE(sub, nullptr) << name;
        EXPECT_EQ(info_text(info_child(sub, "stats")).substr(0, 19),
                  std::string("depth: 1\nbits : ") + (std::string(name) == "hi" ? "48" : "32") + "\n");
    }
    kqtx_info_remove_node(&dir);
}

}  // namespace
