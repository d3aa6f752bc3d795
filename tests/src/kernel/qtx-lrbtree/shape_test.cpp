// Range-tree paths and balancing over a log's block cache on the model: trees built bottom-up,
// lookups and moves along a level, insertion that spreads over neighbours, splits and grows the
// root, removal that merges, deletes and lowers the root, and a randomized run against an ordered
// map with the tree's invariants (keys, separators, references, counters) checked throughout.
#include <map>
#include <random>

#include "tree_fixture.h"

namespace {

using namespace treetest;

class ShapeTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        ASSERT_EQ(qtx_lrbtree_init_tables(), 0);
    }

    // An empty tree as a new device makes it: a root index node over one empty leaf.
    LRBTree *empty(u32 bits) { return build(bits, {{}}, 340); }

    static std::vector<entry> run(u64 first, u32 n, u32 stride = 64) {
        std::vector<entry> v;
        for (u32 i = 0; i < n; i++) v.push_back({first + u64{i} * stride, 1 + i % 64, 16 + first + i});
        return v;
    }

    // Inserts one entry where a lookup puts it (entries never overlap here): the insertion's result.
    int insert(LRBTree *t, const entry &e) {
        qtx_lrbtree_cursor cur{};
        int rc = qtx_lrbtree_path_lookup(t, &cur, e.key);
        if (rc) return rc;
        const u32 pos = qtx_lrbtree_leaf_search(t, qtx_mblk_data(cur.levels[0].node), e.key);
        qtx_lrbtree_leaf_rec r{e.key, e.position, static_cast<u16>(e.length)};
        return qtx_lrbtree_insert_entries(t, &cur, 0, pos, 1, &r);
    }
    // Removes the entry that starts at key, deleting a leaf left empty and rebalancing from the
    // leaves, as the update does: -ENOENT when there is none.
    int erase(LRBTree *t, u64 key) {
        qtx_lrbtree_cursor cur{};
        int rc = qtx_lrbtree_path_lookup(t, &cur, key);
        if (rc) return rc;
        qtx_mblk *lb = cur.levels[0].node;
        u8 *leaf = qtx_mblk_data(lb);
        const u32 pos = qtx_lrbtree_leaf_search(t, leaf, key);
        if (pos >= qtx_lrbtree_count(leaf) || qtx_lrbtree_entry_key(t, 0, leaf, pos) != key) {
            qtx_lrbtree_path_release(t, &cur);
            return -ENOENT;
        }
        qtx_lrbtree_node_remove(&t->leaf_geom, leaf, pos, 1);
        qtx_mblk_mark_dirty(lb);
        if (qtx_lrbtree_count(leaf) == 0 && t->depth > 0 && !(qtx_lrbtree_is_leftmost(t, &cur, 0) && qtx_lrbtree_is_rightmost(t, &cur, 0))) {
            rc = qtx_lrbtree_delete_node(t, &cur, 0);
            if (rc) {
                qtx_lrbtree_path_release(t, &cur);
                return rc;
            }
        } else if (pos == 0) {
            qtx_lrbtree_fix_separators(t, &cur, 0);
        }
        if (!cur.levels[0].node) {
            qtx_lrbtree_path_release(t, &cur);
            return 0;
        }
        return qtx_lrbtree_rebalance_up(t, &cur, 0);
    }

    // Every entry of the tree in key order, walked leaf by leaf along level 0.
    std::vector<entry> entries(LRBTree *t) {
        std::vector<entry> out;
        qtx_lrbtree_cursor cur{};
        if (qtx_lrbtree_path_lookup(t, &cur, 0)) return out;
        const bool wide = qtx_lrbtree_wide(t);
        for (;;) {
            u8 *leaf = qtx_mblk_data(cur.levels[0].node);
            for (u32 i = 0; i < qtx_lrbtree_count(leaf); i++) {
                u8 *s = qtx_lrbtree_slot(&t->leaf_geom, leaf, i);
                out.push_back({qtx_lrbtree_leaf_key(wide, s), qtx_lrbtree_leaf_length(wide, s),
                               qtx_lrbtree_leaf_position(wide, s)});
            }
            if (qtx_lrbtree_next_node(t, &cur, 0)) break;
        }
        qtx_lrbtree_path_release(t, &cur);
        return out;
    }

};

::testing::AssertionResult same(const std::vector<entry> &got, const std::map<u64, entry> &want) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << got.size() << " entries, " << want.size() << " wanted";
    auto it = want.begin();
    for (size_t i = 0; i < got.size(); i++, ++it)
        if (got[i].key != it->second.key || got[i].length != it->second.length || got[i].position != it->second.position)
            return ::testing::AssertionFailure() << "entry " << i << " key " << got[i].key << " wanted " << it->second.key;
    return ::testing::AssertionSuccess();
}

TEST_F(ShapeTest, ABulkBuiltTreeIsWalkedAndLookedUpAlongEveryLevel) {
    std::vector<std::vector<entry>> leaves;
    std::map<u64, entry> want;
    for (u32 l = 0; l < 10; l++) {
        leaves.push_back(run(u64{l} * 100000, 50));
        for (const entry &e : leaves.back()) want[e.key] = e;
    }
    LRBTree *t = build(32, leaves, 3);  // three leaves an index node: depth 3
    ASSERT_EQ(t->depth, 3);
    shape s;
    ASSERT_TRUE(check(t, &s));
    EXPECT_EQ(s.leaves, 10u);
    EXPECT_EQ(s.index_nodes, 4u + 2 + 1);
    EXPECT_TRUE(same(entries(t), want));

    // A lookup lands on the leaf that covers the key, with ceilings the next leaf's first key.
    qtx_lrbtree_cursor cur{};
    ASSERT_EQ(qtx_lrbtree_path_lookup(t, &cur, 450000 + 5), 0);
    u8 *leaf = qtx_mblk_data(cur.levels[0].node);
    EXPECT_EQ(qtx_lrbtree_entry_key(t, 0, leaf, 0), 400000u);
    EXPECT_EQ(cur.levels[0].ceiling, 500000u);
    EXPECT_EQ(cur.levels[0].index, -1) << "the leaf's index is not set";
    EXPECT_FALSE(qtx_lrbtree_is_leftmost(t, &cur, 0));
    EXPECT_FALSE(qtx_lrbtree_is_rightmost(t, &cur, 0));
    // Back to the first leaf, which has no previous one.
    for (int i = 0; i < 4; i++) ASSERT_EQ(qtx_lrbtree_prev_node(t, &cur, 0), 0);
    EXPECT_TRUE(qtx_lrbtree_is_leftmost(t, &cur, 0));
    EXPECT_EQ(qtx_lrbtree_prev_node(t, &cur, 0), -ENOENT);
    EXPECT_EQ(qtx_lrbtree_entry_key(t, 0, qtx_mblk_data(cur.levels[0].node), 0), 0u);
    // On to the last, which has no next one; ceilings follow.
    for (int i = 0; i < 9; i++) {
        ASSERT_EQ(qtx_lrbtree_next_node(t, &cur, 0), 0);
        EXPECT_EQ(cur.levels[0].ceiling, i == 8 ? 0u : u64(i + 2) * 100000) << i;
    }
    EXPECT_TRUE(qtx_lrbtree_is_rightmost(t, &cur, 0));
    EXPECT_EQ(qtx_lrbtree_next_node(t, &cur, 0), -ENOENT);
    // Index levels move too; the root level has no neighbours.
    EXPECT_EQ(qtx_lrbtree_next_node(t, &cur, 3), -ENOENT);
    EXPECT_EQ(qtx_lrbtree_prev_node(t, &cur, 1), 0);
    qtx_lrbtree_path_release(t, &cur);
    EXPECT_TRUE(check(t)) << "the path gave every reference back";

    // A key below the first and above the last.
    ASSERT_EQ(qtx_lrbtree_path_lookup(t, &cur, ~0ull >> 32), 0);
    EXPECT_EQ(qtx_lrbtree_entry_key(t, 0, qtx_mblk_data(cur.levels[0].node), 0), 900000u);
    qtx_lrbtree_path_release(t, &cur);
    hostctl::log_clear();
    ASSERT_EQ(qtx_lrbtree_path_lookup(t, &cur, 5), 0);
    qtx_lrbtree_print_path(t, &cur);
    EXPECT_TRUE(qtxtest::log_has_in_order({"------ Print Path ------", "3: index=0 of 2 (based at", "0: invalid index",
                                           "------------------------"}));
    qtx_lrbtree_path_release(t, &cur);
}

TEST_F(ShapeTest, BulkLinkingTheLastLeafAgainRewritesItsKey) {
    LRBTree *t = tree(32);
    qtx_lrbtree_cursor cur{};
    qtx_lrbtree_path_init(t, &cur);
    cur.depth = 0;
    qtx_mblk *a = qtx_lrbtree_alloc_leaf(t), *b = qtx_lrbtree_alloc_leaf(t);
    ASSERT_TRUE(a && b);
    for (qtx_mblk *l : {a, b}) {
        u8 *d = qtx_mblk_data(l);
        qtx_lrbtree_node_make_room(&t->leaf_geom, d, 0, 1);
        qtx_lrbtree_leaf_write(false, qtx_lrbtree_slot(&t->leaf_geom, d, 0), l == a ? 10 : 500, 4, 16);
        ASSERT_EQ(qtx_lrbtree_bulk_link_leaf(t, &cur, l, 340), 0);
    }
    ASSERT_EQ(cur.depth, 1);
    u8 *top = qtx_mblk_data(cur.levels[1].node);
    ASSERT_EQ(qtx_lrbtree_count(top), 2u);
    EXPECT_EQ(qtx_lrbtree_entry_key(t, 1, top, 1), 500u);
    // The leaf took an entry in front of its first: linking it again only moves its key.
    u8 *d = qtx_mblk_data(b);
    qtx_lrbtree_node_make_room(&t->leaf_geom, d, 0, 1);
    qtx_lrbtree_leaf_write(false, qtx_lrbtree_slot(&t->leaf_geom, d, 0), 400, 4, 16);
    ASSERT_EQ(qtx_lrbtree_bulk_link_leaf(t, &cur, b, 340), 0);
    EXPECT_EQ(qtx_lrbtree_count(top), 2u);
    EXPECT_EQ(qtx_lrbtree_entry_key(t, 1, top, 1), 400u);
    qtx_mblk *root = cur.levels[1].node;
    qtx_mblk_hold(root);
    t->root_node = root;
    t->depth = 1;
    t->header->root_address = qtx_mblk_key(root);
    t->header->depth = 1;
    qtx_lrbtree_path_release(t, &cur);
    qtx_mblk_put(log(), a);
    qtx_mblk_put(log(), b);
    EXPECT_TRUE(check(t));
}

TEST_F(ShapeTest, AFullLeafSpreadsOverSiblingsWithRoomAndAllocatesNothing) {
    LRBTree *t = build(32, {run(0, 300, 64), run(100000, 453, 64), run(200000, 300, 64)}, 340);
    ASSERT_TRUE(check(t));
    const u64 allocs = t->header->leaf_allocs;
    ASSERT_EQ(insert(t, {100000 + 64 * 200 + 10, 3, 999}), 0);
    shape s;
    ASSERT_TRUE(check(t, &s));
    EXPECT_EQ(t->header->leaf_allocs, allocs);
    EXPECT_EQ(s.leaf_counts, (std::vector<u32>{352, 351, 351}));
    EXPECT_EQ(entries(t).size(), 1054u);
    EXPECT_EQ(stray_blocks(), 0u);
}

TEST_F(ShapeTest, AFullNeighbourhoodSplitsIntoFourAndTheParentGainsAnEntry) {
    LRBTree *t = build(48, {run(0, 370), run(100000, 370), run(200000, 370)}, 291);
    u8 *root = qtx_mblk_data(t->root_node);
    ASSERT_EQ(qtx_lrbtree_count(root), 3u);
    ASSERT_EQ(insert(t, {100000 + 64 * 100 + 1, 1, 5}), 0);
    shape s;
    ASSERT_TRUE(check(t, &s));
    EXPECT_EQ(s.leaves, 4u);
    EXPECT_EQ(qtx_lrbtree_count(root), 4u);
    const u32 total = 3 * 370 + 1;
    for (u32 c : s.leaf_counts) EXPECT_LE(c > total / 4 ? c - total / 4 : total / 4 - c, 1u);
    EXPECT_EQ(stray_blocks(), 0u);
}

TEST_F(ShapeTest, SplittingAFullRootGrowsANewRootOverTheMembers) {
    // 340 full leaves under one full root.
    std::vector<std::vector<entry>> leaves;
    for (u32 l = 0; l < 340; l++) leaves.push_back(run(u64{l} * 30000, 453));
    LRBTree *t = build(32, leaves, 340);
    ASSERT_EQ(t->depth, 1);
    ASSERT_EQ(qtx_lrbtree_count(qtx_mblk_data(t->root_node)), 340u);
    ASSERT_EQ(insert(t, {30000 * 100 + 64 * 7 + 2, 2, 77}), 0);
    shape s;
    ASSERT_TRUE(check(t, &s));
    EXPECT_EQ(t->depth, 2);
    EXPECT_EQ(qtx_lrbtree_count(qtx_mblk_data(t->root_node)), 2u) << "one entry per member";
    EXPECT_EQ(s.leaves, 341u);
    EXPECT_EQ(s.leaf_entries, 340u * 453 + 1);
    EXPECT_EQ(stray_blocks(), 0u);
}

TEST_F(ShapeTest, ASplitWithoutANodeFailsTheTreeAndKeepsEveryEntry) {
    // The window holds the three leaves and the root, and nothing more.
    LRBTree *t = build(48, {run(0, 370), run(100000, 370), run(200000, 370)}, 291, kBase + 5);
    std::map<u64, entry> want;
    for (const entry &e : entries(t)) want[e.key] = e;
    hostctl::log_clear();
    EXPECT_EQ(insert(t, {100000 + 64 * 100 + 1, 1, 5}), -ENOMEM);
    EXPECT_EQ(qtx_lrbtree_error(t), -ENOMEM);
    EXPECT_EQ(qtxtest::log_matching("failed to allocate leaf node: -17").size(), 1u);
    ASSERT_TRUE(check(t));
    EXPECT_TRUE(same(entries(t), want));
    EXPECT_EQ(stray_blocks(), 0u);
}

TEST_F(ShapeTest, TheRootCannotGrowPastTheDeepestLevel) {
    std::vector<std::vector<entry>> leaves;
    for (u32 l = 0; l < 60; l++) leaves.push_back(run(u64{l} << 20, 10));
    LRBTree *t = build(32, leaves, 3);
    ASSERT_EQ(t->depth, QTX_LRBTREE_MAX_DEPTH);
    // Fill the root with copies of its last entry past its own, so that it is full.
    u8 *root = qtx_mblk_data(t->root_node);
    const u32 own = qtx_lrbtree_count(root);
    const u64 last_key = qtx_lrbtree_entry_key(t, 4, root, own - 1);
    qtx_mblk *last_child = qtx_lrbtree_child(t, root, own - 1);
    const u32 pad = t->index_geom.capacity - own;
    qtx_lrbtree_node_make_room(&t->index_geom, root, own, pad);
    for (u32 i = 0; i < pad; i++)
        qtx_lrbtree_index_write(false, qtx_lrbtree_slot(&t->index_geom, root, own + i), last_key + 1 + i,
                                (u64)(uintptr_t)last_child);
    qtx_lrbtree_cursor cur{};
    qtx_lrbtree_path_init(t, &cur);
    const u64 cached = qtx_mblk_count(log());
    qtx_lrbtree_index_rec r{last_key + 1000, (u64)(uintptr_t)last_child};
    hostctl::log_clear();
    EXPECT_EQ(qtx_lrbtree_insert_entries(t, &cur, 4, 1, 1, &r), -ENOSPC);
    EXPECT_EQ(qtxtest::log_matching("zpn0: lrbtree cannot grow past depth 4").size(), 1u);
    EXPECT_EQ(qtx_mblk_count(log()), cached) << "nothing taken";
    EXPECT_EQ(qtx_lrbtree_count(root), t->index_geom.capacity) << "nothing moved";
    EXPECT_EQ(t->depth, QTX_LRBTREE_MAX_DEPTH);
    EXPECT_EQ(qtx_lrbtree_error(t), 0) << "the tree stays usable";
    qtx_lrbtree_node_remove(&t->index_geom, root, own, pad);
    ASSERT_TRUE(check(t));
    EXPECT_EQ(insert(t, {5, 1, 16}), 0);
    EXPECT_EQ(entries(t).size(), 601u);
}

TEST_F(ShapeTest, ThreeLeavesOfTenMergeIntoTheFirstAndTheOthersGo) {
    LRBTree *t = build(32, {run(0, 10), run(10000, 10), run(20000, 10), run(30000, 453), run(40000, 453)}, 340);
    qtx_lrbtree_cursor cur{};
    ASSERT_EQ(qtx_lrbtree_path_lookup(t, &cur, 10000), 0);
    qtx_lrbtree_balance_set set;
    ASSERT_EQ(qtx_lrbtree_set_collect(t, &cur, 0, &set), 0);
    EXPECT_EQ(set.member_count, 3);
    EXPECT_EQ(set.home, 1);
    EXPECT_TRUE(qtx_lrbtree_set_underfull(&set)) << "limit 302";
    EXPECT_EQ(453u * 3 - qtx_lrbtree_set_total(&set), 1329u);
    ASSERT_EQ(qtx_lrbtree_set_merge(t, &set), 0);
    qtx_lrbtree_path_release(t, &cur);
    shape s;
    ASSERT_TRUE(check(t, &s));
    EXPECT_EQ(s.leaf_counts, (std::vector<u32>{30, 453, 453}));
    EXPECT_EQ(t->header->leaf_frees, 2u);
    EXPECT_EQ(stray_blocks(), 0u);
}

TEST_F(ShapeTest, ARootLeftWithOneEntryIsRemovedUntilTheDepthIsOne) {
    // Depth 3 over four leaves, two an index node; emptying all but the first leaf.
    std::vector<std::vector<entry>> leaves = {run(0, 5), run(1000, 5), run(2000, 5), run(3000, 5)};
    LRBTree *t = build(32, leaves, 2);
    ASSERT_EQ(t->depth, 2);
    for (u32 l = 1; l < 4; l++)
        for (const entry &e : leaves[l]) ASSERT_EQ(erase(t, e.key), 0) << e.key;
    shape s;
    ASSERT_TRUE(check(t, &s));
    EXPECT_EQ(t->depth, 1);
    EXPECT_EQ(s.leaves, 1u);
    EXPECT_EQ(s.index_nodes, 1u);
    EXPECT_EQ(entries(t).size(), 5u);
    EXPECT_EQ(stray_blocks(), 0u);
}

TEST_F(ShapeTest, DistributionAndTheSweepWithPendingEntries) {
    // A set of three leaves, home in the middle with an insert position inside it.
    LRBTree *t = build(32, {run(0, 5), run(10000, 8), run(20000, 2)}, 340);
    qtx_lrbtree_cursor cur{};
    ASSERT_EQ(qtx_lrbtree_path_lookup(t, &cur, 10000), 0);
    qtx_lrbtree_balance_set set;
    ASSERT_EQ(qtx_lrbtree_set_collect(t, &cur, 0, &set), 0);
    ASSERT_EQ(set.home, 1);
    qtx_lrbtree_leaf_rec pending[3] = {{10000 + 64 * 3 + 1, 100, 1}, {10000 + 64 * 3 + 2, 101, 1}, {10000 + 64 * 3 + 3, 102, 1}};
    qtx_lrbtree_pending p{pending, 3, 4};
    set.counts[1].current += 3;
    qtx_lrbtree_set_distribute(t, &set);
    EXPECT_EQ(set.counts[0].desired, 6);
    EXPECT_EQ(set.counts[1].desired, 6);
    EXPECT_EQ(set.counts[2].desired, 6);
    ASSERT_EQ(qtx_lrbtree_set_sweep(t, &set, &p), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(qtx_lrbtree_count(qtx_mblk_data(set.members[i])), 6u) << i;
    ASSERT_EQ(qtx_lrbtree_set_commit(t, &set, true), 0);
    qtx_lrbtree_path_release(t, &cur);
    ASSERT_TRUE(check(t));
    std::vector<u64> keys;
    for (const entry &e : entries(t)) keys.push_back(e.key);
    std::vector<u64> want;
    for (u32 i = 0; i < 5; i++) want.push_back(i * 64);
    for (u32 i = 0; i < 8; i++) {
        want.push_back(10000 + i * 64);
        if (i == 3)
            for (u64 k = 1; k <= 3; k++) want.push_back(10000 + 64 * 3 + k);
    }
    want.push_back(20000);
    want.push_back(20064);
    EXPECT_EQ(keys, want);

    // Excluded members desire nothing; an unknown strategy leaves the counts alone.
    ASSERT_EQ(qtx_lrbtree_path_lookup(t, &cur, 10000), 0);
    ASSERT_EQ(qtx_lrbtree_set_collect(t, &cur, 0, &set), 0);
    qtx_lrbtree_set_distribute_excluding(t, &set, 1, 2);
    EXPECT_EQ(set.counts[0].desired, 18);
    EXPECT_EQ(set.counts[1].desired, 0);
    EXPECT_EQ(set.counts[2].desired, 0);
    set.strategy = 1;
    hostctl::log_clear();
    qtx_lrbtree_set_distribute(t, &set);
    EXPECT_EQ(qtxtest::log_matching("zpn0: Invalid LRBTree balancing strategy").size(), 1u);
    EXPECT_EQ(set.counts[0].desired, 18);
    // Counts that do not add up are reported, not followed.
    set.strategy = 0;
    set.counts[0].desired = 30;
    set.counts[1].desired = set.counts[2].desired = 0;
    hostctl::log_clear();
    EXPECT_EQ(qtx_lrbtree_set_sweep(t, &set, nullptr), -EIO);
    EXPECT_EQ(qtxtest::log_matching("entry: 0 current: 18 desired: 30").size(), 1u);
    qtx_lrbtree_set_release(t, &set, true);
    qtx_lrbtree_path_release(t, &cur);
}

// Random inserts and removals, checked against the map: from an empty tree, and from a deep tree
// of small index nodes built bottom-up, whose index levels then merge and whose root comes down.
TEST_F(ShapeTest, RandomInsertsAndRemovalsAgreeWithAnOrderedMap) {
    for (u32 bits : {32u, 48u}) {
        for (bool deep : {false, true}) {
            SCOPED_TRACE(testing::Message() << bits << (deep ? " bits, deep start" : " bits, empty start"));
            std::map<u64, entry> want;
            LRBTree *t = nullptr;
            if (deep) {
                std::vector<std::vector<entry>> leaves;
                for (u32 l = 0; l < 60; l++) {
                    leaves.push_back(run(u64{l} << 20, 100));
                    for (const entry &e : leaves.back()) want[e.key] = e;
                }
                t = build(bits, leaves, 3);
                ASSERT_EQ(t->depth, 4);
            } else {
                t = empty(bits);
            }
            ASSERT_TRUE(check(t));
            std::mt19937_64 rng(bits + deep);
            const u64 span = bits == 48 ? 1ull << 44 : 1ull << 26;
            u32 max_depth = 0, min_depth = 5;
            for (int step = 0; step < 8000; step++) {
                // Grow, then shrink to little, then grow again.
                const bool grow = (step / 2000) % 2 == (deep ? 1 : 0) ? rng() % 10 < 8 : rng() % 10 < 1;
                if (grow || want.empty()) {
                    // Clustered and scattered keys, on a grid of 64 so that entries never overlap.
                    const u64 key = (rng() % 4 == 0 ? rng() % 4096 : rng() % (span / 64)) * 64;
                    if (want.count(key)) continue;
                    entry e{key, 1 + static_cast<u32>(rng() % 64), 16 + rng() % 0x3FFFFFFE0ull};
                    ASSERT_EQ(insert(t, e), 0) << "step " << step;
                    want[key] = e;
                } else {
                    auto it = want.begin();
                    std::advance(it, rng() % want.size());
                    ASSERT_EQ(erase(t, it->first), 0) << "step " << step;
                    want.erase(it);
                }
                max_depth = std::max(max_depth, static_cast<u32>(t->depth));
                min_depth = std::min(min_depth, static_cast<u32>(t->depth));
                if (step % 250 == 0 || step > 7950) {
                    ASSERT_TRUE(check(t)) << "step " << step;
                    ASSERT_TRUE(same(entries(t), want)) << "step " << step;
                    ASSERT_EQ(stray_blocks(), 0u) << "step " << step;
                }
            }
            if (deep) {
                EXPECT_LT(min_depth, 4u) << "the root came down";
            }
            EXPECT_EQ(qtx_lrbtree_leaf_entries(t), want.size());
        }
    }
}

}  // namespace
