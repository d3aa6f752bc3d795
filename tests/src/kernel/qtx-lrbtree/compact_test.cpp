// Range-tree compaction over a log's block cache on the model: trees built bottom-up with leaves
// of chosen sizes, packed in place to their fill targets with no block taken, and trees grown by
// random updates, compacted at several fills, updated again and saved and attached, all against
// the ordered map.
#include "tree_fixture.h"

namespace {

using namespace treetest;

class CompactTest : public MappingTest {
  protected:
    // Leaves of the given sizes, keys rising across them, lengths and positions varied.
    static std::vector<std::vector<entry>> leaves_of(u32 bits, const std::vector<u32> &sizes) {
        std::vector<std::vector<entry>> out;
        u64 key = bits == 48 ? 1ull << 40 : 0, position = 16;
        for (u32 n : sizes) {
            std::vector<entry> leaf;
            for (u32 i = 0; i < n; i++) {
                const u32 length = 1 + static_cast<u32>(key / 64 % 64);
                leaf.push_back({key, length, position});
                key += 64;
                position += length;
            }
            out.push_back(leaf);
        }
        return out;
    }
    static oracle model_of(const std::vector<std::vector<entry>> &leaves) {
        oracle m;
        for (const auto &leaf : leaves)
            for (const entry &e : leaf) m[e.key] = {e.length, e.position};
        return m;
    }
    // The entry counts of every index level's nodes, left to right, from level 1 up.
    std::vector<std::vector<u32>> index_counts(LRBTree *t) {
        std::vector<std::vector<u32>> levels(static_cast<size_t>(t->depth));
        EXPECT_EQ(qtx_lrbtree_walk_levels(
                      t, ((1u << (t->depth + 1)) - 1) & ~1u,
                      [](LRBTree *, qtx_mblk *b, void *a) {
                          u8 *d = qtx_mblk_data(b);
                          (*static_cast<std::vector<std::vector<u32>> *>(a))[qtx_lrbtree_node_level(d) - 1].push_back(
                              qtx_lrbtree_count(d));
                          return 0;
                      },
                      &levels),
                  0);
        return levels;
    }
    u64 allocations(LRBTree *t) { return t->header->leaf_allocs + t->header->index_allocs; }
    u64 first_leaf_address(LRBTree *t) {
        u64 a = 0;
        qtx_lrbtree_walk_levels(
            t, 1, [](LRBTree *, qtx_mblk *b, void *arg) { *static_cast<u64 *>(arg) = qtx_mblk_key(b); return 1; }, &a);
        return a;
    }
    // Whether each leaf is dirty, left to right; with `clear` they are made clean first.
    std::vector<bool> leaf_dirt(LRBTree *t, bool clear = false) {
        std::pair<std::vector<bool>, bool> r{{}, clear};
        qtx_lrbtree_walk_levels(
            t, 1,
            [](LRBTree *, qtx_mblk *b, void *a) {
                auto *p = static_cast<std::pair<std::vector<bool>, bool> *>(a);
                if (p->second) b->flags = b->flags & ~QTX_MBLK_DIRTY;
                p->first.push_back(b->flags & QTX_MBLK_DIRTY);
                return 0;
            },
            &r);
        return r.first;
    }
    // Every node's bytes, level by level from the root.
    std::vector<u8> image(LRBTree *t) {
        std::vector<u8> v;
        qtx_lrbtree_walk_levels(
            t, (1u << (t->depth + 1)) - 1,
            [](LRBTree *, qtx_mblk *b, void *a) {
                auto *out = static_cast<std::vector<u8> *>(a);
                out->insert(out->end(), qtx_mblk_data(b), qtx_mblk_data(b) + QTX_MBLK_BYTES);
                return 0;
            },
            &v);
        return v;
    }

    // What every compaction keeps: the shape and all counters agree with the nodes, every entry
    // is as it was, no block was taken and none is left over.
    ::testing::AssertionResult compacted(LRBTree *t, u32 fill, const oracle &want, shape *s) {
        const u64 entries_before = qtx_lrbtree_leaf_entries(t), allocs = allocations(t);
        const int rc = qtx_lrbtree_compact(t, fill);
        if (rc) return ::testing::AssertionFailure() << "compaction: " << rc;
        auto ok = check(t, s);
        if (!ok) return ok;
        if (qtx_lrbtree_leaf_entries(t) != entries_before) return ::testing::AssertionFailure() << "leaf entries";
        if (allocations(t) != allocs) return ::testing::AssertionFailure() << "a block was allocated";
        if (stray_blocks() != 0) return ::testing::AssertionFailure() << stray_blocks() << " blocks left over";
        if (entries(t) != want) return ::testing::AssertionFailure() << "entries differ";
        return ::testing::AssertionSuccess();
    }
};

struct small_case {
    const char *name;
    u32 bits, fill;
    std::vector<u32> sizes;
    u32 fan_out;
    std::vector<u32> after;  // leaf counts
    std::vector<bool> dirty;  // of the leaves left: a leaf linked as it was is not written again
    u64 leaves_freed;
    i32 depth;
};

TEST_F(CompactTest, LeavesArePackedInPlaceAndTheIndexRebuiltOverThem) {
    std::vector<u32> sixty(60, 10);
    const small_case cases[] = {
        {"one leaf", 32, 100, {37}, 340, {37}, {false}, 0, 1},
        {"an empty tree", 48, 100, {0}, 291, {0}, {false}, 0, 1},
        // The second leaf goes into the first; the third tops it up with 53 and keeps 147.
        {"three leaves of 200", 32, 100, {200, 200, 200}, 340, {453, 147}, {true, true}, 1, 1},
        {"three leaves of 200, 48-bit keys", 48, 100, {200, 200, 200}, 291, {370, 230}, {true, true}, 1, 1},
        // A leaf already over the target is linked as it is.
        {"300 then 100 at half", 32, 50, {300, 100}, 340, {300, 100}, {false, false}, 0, 1},
        // The shorter output goes in front of the longer input.
        {"10 then 400", 32, 100, {10, 400}, 340, {410}, {true}, 1, 1},
        {"sixty leaves four levels deep", 32, 100, sixty, 3, {453, 147}, {true, true}, 58, 1},
    };
    for (const small_case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto leaves = leaves_of(c.bits, c.sizes);
        LRBTree *t = build(c.bits, leaves, c.fan_out);
        ASSERT_TRUE(check(t));
        const u64 leaf_nodes = t->header->leaf_nodes, frees = t->header->leaf_frees;
        const u64 root = t->header->root_address;
        const u64 first_leaf = first_leaf_address(t);
        leaf_dirt(t, true);
        hostctl::log_clear();
        shape s;
        ASSERT_TRUE(compacted(t, c.fill, model_of(leaves), &s));
        EXPECT_EQ(s.leaf_counts, c.after);
        EXPECT_EQ(leaf_dirt(t), c.dirty);
        EXPECT_EQ(t->depth, c.depth);
        EXPECT_EQ(t->header->leaf_nodes, leaf_nodes - c.leaves_freed);
        EXPECT_EQ(t->header->leaf_frees, frees + c.leaves_freed);
        if (c.sizes.size() == 1) {
            EXPECT_EQ(t->header->root_address, root) << "the root and its leaf stay";
            EXPECT_EQ(first_leaf_address(t), first_leaf);
        }
    }
    EXPECT_EQ(qtxtest::log_matching("zpn0: Compacting tree to 100% full blocks (453 leaf and 340 index entries per block)").size(), 1u);
}

// Trees four levels deep over leaves all below the target: afterwards every leaf but the last
// holds the leaf target, every index node but the last of its level the index target, and the
// tree is as deep as those counts make it.
struct deep_case {
    u32 bits, fill;
};
class DeepCompactTest : public CompactTest, public ::testing::WithParamInterface<deep_case> {};

TEST_P(DeepCompactTest, EveryNodeButTheLastOfItsLevelReachesTheTarget) {
    const u32 bits = GetParam().bits, fill = GetParam().fill;
    std::vector<u32> sizes;
    for (u32 l = 0; l < 1800; l++) sizes.push_back(1 + l * 37 % 180);
    const auto leaves = leaves_of(bits, sizes);
    LRBTree *t = build(bits, leaves, 8);
    ASSERT_EQ(t->depth, 4);
    const u64 total = qtx_lrbtree_leaf_entries(t), blocks = qtx_lrbtree_blocks(t);
    const u32 leaf_target = fill * t->leaf_geom.capacity / 100, index_target = fill * t->index_geom.capacity / 100;
    shape s;
    ASSERT_TRUE(compacted(t, fill, model_of(leaves), &s));
    ASSERT_EQ(s.leaves, (total + leaf_target - 1) / leaf_target);
    for (size_t i = 0; i + 1 < s.leaf_counts.size(); i++) ASSERT_EQ(s.leaf_counts[i], leaf_target) << "leaf " << i;
    u64 below = s.leaves;
    i32 depth = 0;
    for (const auto &level : index_counts(t)) {
        depth++;
        EXPECT_EQ(level.size(), (below + index_target - 1) / index_target) << "level " << depth;
        for (size_t i = 0; i + 1 < level.size(); i++) EXPECT_EQ(level[i], index_target) << "level " << depth << " node " << i;
        below = level.size();
    }
    EXPECT_EQ(below, 1u) << "one root";
    EXPECT_EQ(t->depth, depth);
    EXPECT_GE(depth, 2);
    EXPECT_LT(qtx_lrbtree_blocks(t), blocks);
    // The tree goes on taking updates.
    oracle want = model_of(leaves);
    const u64 key = s.leaf_counts.size() > 1 ? want.rbegin()->first + 1000 : 0;
    ASSERT_EQ(qtx_lrbtree_add(t, key, 8, 16, nullptr, nullptr), 0);
    want[key] = {8, 16};
    EXPECT_TRUE(check(t));
    EXPECT_EQ(entries(t), want);
}

INSTANTIATE_TEST_SUITE_P(KeyWidthsAndFills, DeepCompactTest,
                         ::testing::Values(deep_case{32, 100}, deep_case{32, 80}, deep_case{32, 50}, deep_case{48, 100},
                                           deep_case{48, 80}, deep_case{48, 50}),
                         [](const ::testing::TestParamInfo<deep_case> &i) {
                             return "bits" + std::to_string(i.param.bits) + "_fill" + std::to_string(i.param.fill);
                         });

// Two index nodes whose leaves just fill one rebuilt node, the second freed on the way, then a
// third as full as the target allows, taken over at its first child: it fills with its own
// leaves, and the last leaf has no node left to go to. Compaction is refused before anything
// moves, and the tree stays as it was and in use; at a lower fill the same tree compacts.
struct refused_case {
    u32 fill;
    u32 groups[3];   // leaves under each index node
    u32 leaf_size;   // at least the leaf target: every leaf is linked as it is
    u32 lower_fill;  // one that compacts
};

TEST_F(CompactTest, ARebuildWithoutANodeToTakeOverIsRefusedBeforeAnythingMoves) {
    const refused_case cases[] = {{50, {100, 71, 170}, 226, 100}, {100, {200, 141, 340}, 453, 80}};
    for (const refused_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fill << "%");
        std::vector<u32> sizes(c.groups[0] + c.groups[1] + c.groups[2], c.leaf_size);
        const auto leaves = leaves_of(32, sizes);
        LRBTree *t = tree(32, kBase, kLimit, QTX_MBLK_TREE_ROOTS + 8 * trees_.size());
        qtx_mblk *root = qtx_lrbtree_alloc_index(t, 2);
        ASSERT_NE(root, nullptr);
        u8 *rd = qtx_mblk_data(root);
        size_t next = 0;
        for (u32 g = 0; g < 3; g++) {
            qtx_mblk *ix = qtx_lrbtree_alloc_index(t, 1);
            ASSERT_NE(ix, nullptr);
            u8 *xd = qtx_mblk_data(ix);
            for (u32 n = 0; n < c.groups[g]; n++, next++) {
                qtx_mblk *leaf = qtx_lrbtree_alloc_leaf(t);
                ASSERT_NE(leaf, nullptr);
                fill_leaf(t, leaf, leaves[next]);
                qtx_lrbtree_index_write(false, qtx_lrbtree_node_make_room(&t->index_geom, xd, n, 1), leaves[next][0].key,
                                        (u64)(uintptr_t)leaf);
            }
            qtx_lrbtree_index_write(false, qtx_lrbtree_node_make_room(&t->index_geom, rd, g, 1),
                                    qtx_lrbtree_entry_key(t, 1, xd, 0), (u64)(uintptr_t)ix);
        }
        t->root_node = root;
        t->depth = 2;
        t->header->root_address = qtx_mblk_key(root);
        t->header->depth = 2;
        ASSERT_TRUE(check(t));
        oracle want = model_of(leaves);
        const std::vector<u8> before = image(t);
        const qtx_lrbtree_root_hdr header = *t->header;

        hostctl::log_clear();
        EXPECT_EQ(qtx_lrbtree_compact(t, c.fill), -ENOSPC);
        EXPECT_EQ(qtxtest::log_matching("zpn0: compaction cannot reuse an index node at level 1").size(), 1u);
        EXPECT_EQ(qtxtest::log_matching("zpn0: tree not compacted (-28), left as it was").size(), 1u);
        EXPECT_EQ(qtx_lrbtree_error(t), 0);
        EXPECT_TRUE(image(t) == before) << "every node byte for byte";
        EXPECT_EQ(std::memcmp(&header, t->header, sizeof header), 0);
        ASSERT_TRUE(check(t));
        EXPECT_EQ(stray_blocks(), 0u);
        const u64 key = want.rbegin()->first + 1000;
        ASSERT_EQ(qtx_lrbtree_add(t, key, 8, 16, nullptr, nullptr), 0);
        want[key] = {8, 16};
        shape s;
        ASSERT_TRUE(compacted(t, c.lower_fill, want, &s));
        const u32 target = c.lower_fill * t->leaf_geom.capacity / 100;
        for (size_t i = 0; i + 1 < s.leaf_counts.size(); i++) ASSERT_GE(s.leaf_counts[i], target) << "leaf " << i;
    }
}

TEST_F(CompactTest, RefusalsLeaveTheTreeAlone) {
    LRBTree *t = make(32);
    ASSERT_EQ(qtx_lrbtree_add(t, 0, 8, pos(0, 0), nullptr, nullptr), 0);
    // A target above a node's capacity.
    EXPECT_EQ(qtx_lrbtree_compact(t, 101), -EINVAL);
    EXPECT_TRUE(sound(t, {{0, {8, pos(0, 0)}}}));
    // A tree in its error state keeps its error.
    t->error = -EIO;
    EXPECT_EQ(qtx_lrbtree_compact(t, 100), -EIO);
    t->error = 0;
    // Nothing to compact in a tree that is not attached.
    LRBTree *d = nullptr;
    ASSERT_EQ(qtx_lrbtree_alloc(&d, log(), 32, kBase, kLimit), 0);
    trees_.push_back(d);
    EXPECT_EQ(qtx_lrbtree_compact(d, 100), -EINVAL);
    // At no fill at all every leaf and index node stays as it was.
    EXPECT_EQ(qtx_lrbtree_compact(t, 0), 0);
    EXPECT_TRUE(sound(t, {{0, {8, pos(0, 0)}}}));
    EXPECT_TRUE(check(t));
}

// Random inserts and trims grow a tree two index levels high; it is compacted at a half, four
// fifths and full, with more random updates between, and each time every mapping, walk, invalidation
// and counter must still be the model's, also after a save and an attach.
class RandomCompactTest : public CompactTest, public ::testing::WithParamInterface<u32> {};

TEST_P(RandomCompactTest, MappingsWalksAndUpdatesStayTheModelsThroughCompactionSaveAndAttach) {
    const u32 bits = GetParam();
    LRBTree *t = make(bits);
    const u64 origin = bits == 48 ? (1ull << 44) : 0x10000;
    const u32 prefill = 200000;
    random_updates r{std::mt19937_64(bits * 104729u + 3), origin, 8ull * prefill, 60000};
    oracle want;
    ASSERT_TRUE(prefill_every_eighth(t, want, r, prefill));
    auto updates = [&](u32 n) {
        for (u32 op = 0; op < n; op++) {
            ASSERT_TRUE(random_update(t, want, r)) << op;
            if (op % 64 == 0) {
                const u64 wf = origin + r.below(r.space), wc = 1 + r.below(5000);
                ASSERT_EQ(walk(t, wf, wc), expect_walk(want, wf, wc)) << op;
            }
        }
    };
    updates(3000);
    ASSERT_GE(t->depth, 2);
    ASSERT_TRUE(sound(t, want));
    for (u32 fill : {50u, 80u, 100u}) {
        SCOPED_TRACE(testing::Message() << fill << "%");
        const u64 blocks = qtx_lrbtree_blocks(t);
        shape s;
        ASSERT_TRUE(compacted(t, fill, want, &s));
        ASSERT_TRUE(sound(t, want));
        const u32 target = fill * t->leaf_geom.capacity / 100;
        for (size_t i = 0; i + 1 < s.leaf_counts.size(); i++) ASSERT_GE(s.leaf_counts[i], target) << "leaf " << i;
        EXPECT_LE(qtx_lrbtree_blocks(t), blocks);
        if (fill == 100) {
            EXPECT_EQ(s.leaves, (want.size() + target - 1) / target);
        }
        for (u32 w = 0; w < 50; w++) {
            const u64 wf = origin + r.below(r.space), wc = 1 + r.below(20000);
            ASSERT_EQ(walk(t, wf, wc), expect_walk(want, wf, wc)) << w;
            ASSERT_EQ(walk(t, wf, wc, QTX_LRBTREE_WALK_MERGE), merged(expect_walk(want, wf, wc))) << w;
        }
        // Full leaves split again as updates arrive.
        updates(2000);
        ASSERT_TRUE(sound(t, want));
        ASSERT_TRUE(check(t));
        EXPECT_EQ(stray_blocks(), 0u);
    }
    // Compacted, saved and attached again from copies of the blocks.
    shape s;
    ASSERT_TRUE(compacted(t, 100, want, &s));
    const i32 depth = t->depth;
    t = reload(t);
    EXPECT_EQ(t->depth, depth);
    ASSERT_TRUE(sound(t, want));
    ASSERT_TRUE(check(t));
    updates(1000);
    ASSERT_TRUE(sound(t, want));
}

INSTANTIATE_TEST_SUITE_P(KeyWidths, RandomCompactTest, ::testing::Values(32u, 48u),
                         [](const ::testing::TestParamInfo<u32> &i) { return "bits" + std::to_string(i.param); });

}  // namespace
