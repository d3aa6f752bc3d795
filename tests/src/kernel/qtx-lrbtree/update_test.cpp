// Range-tree update, walks and persistence over a log's block cache on the oracle. Every mapping is
// compared with an ordered map that cuts entries the same way: an insert leaves one entry for its
// range, the parts of old entries outside it stay as heads and tails.
#include <random>

#include "tree_fixture.h"

namespace {

using namespace treetest;

class UpdateTest : public MappingTest {};

TEST_F(UpdateTest, AnInsertInsideAnEntryLeavesItsHeadAndTailAroundTheNewOne) {
    LRBTree *t = make(32);
    const u64 p = pos(1, 10), q = pos(2, 0);
    ASSERT_EQ(qtx_lrbtree_add(t, 96, 16, p, nullptr, nullptr), 0);
    cuts.clear();
    u64 delta = 5;
    ASSERT_EQ(qtx_lrbtree_add(t, 100, 8, q, &delta, nullptr), 0);
    EXPECT_EQ(delta, 5u);
    EXPECT_EQ(cuts, (std::vector<cut>{{100 + kLbaBase, p + 4, 8}}));
    EXPECT_TRUE(sound(t, {{96, {4, p}}, {100, {8, q}}, {108, {4, p + 12}}}));
    EXPECT_EQ(qtx_lrbtree_mapped_sectors(t), 16u);
}

TEST_F(UpdateTest, ATrimAcrossSixteenEntriesRemovesFifteenAndKeepsATail) {
    LRBTree *t = make(32);
    oracle want;
    for (u32 i = 0; i < 16; i++) {
        ASSERT_EQ(qtx_lrbtree_add(t, 64 * i, 64, pos(i % 3, 64), nullptr, nullptr), 0);
        want[64 * i] = {64, pos(i % 3, 64)};
    }
    cuts.clear();
    u64 delta = 0;
    ASSERT_EQ(qtx_lrbtree_update(t, 0, 1000, 0, QTX_LRBTREE_TRIM_ALL, &delta, nullptr), 0);
    EXPECT_EQ(cuts.size(), 16u);
    EXPECT_EQ(delta, u64(0) - 1000);
    EXPECT_EQ(qtx_lrbtree_mapped_sectors(t), 1024u - 1000u);
    EXPECT_TRUE(sound(t, {{1000, {24, pos(15 % 3, 64) + 40}}}));
}

TEST_F(UpdateTest, RefusalsLeaveTheTreeAsItWas) {
    LRBTree *t = make(32);
    ASSERT_EQ(qtx_lrbtree_add(t, 0, 64, pos(0, 0), nullptr, nullptr), 0);
    struct {
        u64 first, count, position;
    } cases[] = {
        {100, 65, pos(0, 0)},                       // longer than an entry
        {100, 8, QTX_LRBTREE_MAX_POSITION + 1},     // a position the entry cannot hold
        {QTX_LRBTREE_KEY32_MAX - 3, 8, pos(0, 0)},  // past the key width
        {QTX_LRBTREE_KEY32_MAX + 1, 1, pos(0, 0)},
    };
    for (auto &c : cases) EXPECT_EQ(qtx_lrbtree_add(t, c.first, c.count, c.position, nullptr, nullptr), -EINVAL) << c.first;
    EXPECT_EQ(qtx_lrbtree_add(t, 500, 0, pos(0, 0), nullptr, nullptr), 0);
    EXPECT_TRUE(sound(t, {{0, {64, pos(0, 0)}}}));
    // A trim that runs past the key width stops at its end.
    EXPECT_EQ(qtx_lrbtree_update(t, 32, ~0ull, 0, QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), 0);
    EXPECT_TRUE(sound(t, {{0, {32, pos(0, 0)}}}));
}

TEST_F(UpdateTest, AConditionalTrimRemovesOnlyWhatWasWrittenBeforeItsSequence) {
    LRBTree *t = make(32);
    const u64 s = lg->lebs[lg->first_leb + 1].sequence;
    ASSERT_EQ(qtx_lrbtree_add(t, 0, 8, pos(1, 500), nullptr, nullptr), 0);  // sequence s
    ASSERT_EQ(qtx_lrbtree_add(t, 8, 8, pos(2, 0), nullptr, nullptr), 0);    // sequence s + 1
    ASSERT_EQ(qtx_lrbtree_add(t, 16, 8, 3, nullptr, nullptr), 0);           // below the first position
    cuts.clear();
    ASSERT_EQ(qtx_lrbtree_update(t, 0, 24, 0, (s << 24) + 0xFFFFFF, nullptr, nullptr), 0);
    EXPECT_EQ(cuts, (std::vector<cut>{{kLbaBase, pos(1, 500), 8}}));
    EXPECT_TRUE(sound(t, {{8, {8, pos(2, 0)}}, {16, {8, 3}}}));
    // Within a LEB the packet offset orders: an entry from packet 500 is not older than 500.
    ASSERT_EQ(qtx_lrbtree_add(t, 0, 8, pos(1, 500), nullptr, nullptr), 0);
    ASSERT_EQ(qtx_lrbtree_update(t, 0, 8, 0, (s << 24) + 500, nullptr, nullptr), 0);
    EXPECT_EQ(qtx_lrbtree_mapped_sectors(t), 24u);
    ASSERT_EQ(qtx_lrbtree_update(t, 0, 8, 0, (s << 24) + 501, nullptr, nullptr), 0);
    EXPECT_EQ(qtx_lrbtree_mapped_sectors(t), 16u);
    // An unconditional trim removes the entry that names no packet, without telling anyone.
    cuts.clear();
    ASSERT_EQ(qtx_lrbtree_update(t, 0, 100, 0, QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), 0);
    EXPECT_EQ(cuts.size(), 1u);
    EXPECT_TRUE(sound(t, {}));
}

TEST_F(UpdateTest, AFailedInvalidationPutsTheTreeInItsErrorState) {
    LRBTree *t = make(32);
    ASSERT_EQ(qtx_lrbtree_add(t, 0, 16, pos(0, 0), nullptr, nullptr), 0);
    ASSERT_EQ(qtx_lrbtree_add(t, 16, 16, pos(0, 100), nullptr, nullptr), 0);
    // The second stretch's invalidation fails.
    int calls = 0;
    qtx_lrbtree_set_invalidate(
        t, [](LRBTree *, void *data, u64, u64, u32, void *) { return ++*static_cast<int *>(data) == 2 ? -EIO : 0; },
        &calls);
    u64 delta = 0;
    EXPECT_EQ(qtx_lrbtree_update(t, 0, 32, 0, QTX_LRBTREE_TRIM_ALL, &delta, nullptr), -EIO);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(delta, u64(0) - 16);
    EXPECT_EQ(qtx_lrbtree_error(t), -EIO);
    // The first entry was cut before the callback failed, and is counted.
    EXPECT_EQ(qtx_lrbtree_mapped_sectors(t), 16u);
    EXPECT_EQ(qtx_lrbtree_update(t, 0, 1, 0, QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), -EIO);
    EXPECT_EQ(qtx_lrbtree_add(t, 100, 1, pos(0, 0), nullptr, nullptr), -EINVAL);
    int rc = 0;
    walk(t, 0, 10, 0, &rc);
    EXPECT_EQ(rc, -EINVAL);
}

TEST_F(UpdateTest, AWalkReportsGapsAndRunsAndMergesOnlyWithinALeb) {
    LRBTree *t = make(32);
    const u64 p = pos(0, 20);
    ASSERT_EQ(qtx_lrbtree_add(t, 12, 4, p, nullptr, nullptr), 0);
    EXPECT_EQ(walk(t, 10, 10), (std::vector<run>{{false, 10, 2, 0}, {true, 12, 4, p}, {false, 16, 4, 0}}));
    EXPECT_EQ(walk(t, 13, 2), (std::vector<run>{{true, 13, 2, p + 1}}));

    const u64 last = pos(1, packets - 8);
    ASSERT_EQ(qtx_lrbtree_add(t, 100, 8, pos(1, 0), nullptr, nullptr), 0);
    ASSERT_EQ(qtx_lrbtree_add(t, 108, 8, pos(1, 8), nullptr, nullptr), 0);
    ASSERT_EQ(qtx_lrbtree_add(t, 200, 8, last, nullptr, nullptr), 0);
    ASSERT_EQ(qtx_lrbtree_add(t, 208, 8, pos(2, 0), nullptr, nullptr), 0);
    EXPECT_EQ(walk(t, 100, 16, QTX_LRBTREE_WALK_MERGE), (std::vector<run>{{true, 100, 16, pos(1, 0)}}));
    EXPECT_EQ(walk(t, 100, 16), (std::vector<run>{{true, 100, 8, pos(1, 0)}, {true, 108, 8, pos(1, 8)}}));
    EXPECT_EQ(walk(t, 200, 16, QTX_LRBTREE_WALK_MERGE), (std::vector<run>{{true, 200, 8, last}, {true, 208, 8, pos(2, 0)}}));
    // A gap ends a merged run.
    EXPECT_EQ(walk(t, 0, 120, QTX_LRBTREE_WALK_MERGE),
              (std::vector<run>{{false, 0, 12, 0}, {true, 12, 4, p}, {false, 16, 84, 0}, {true, 100, 16, pos(1, 0)}, {false, 116, 4, 0}}));
}

TEST_F(UpdateTest, WalkCallbacksStopTheWalkOrWriteTheirCopyBack) {
    LRBTree *t = make(48);
    for (u32 i = 0; i < 4; i++) ASSERT_EQ(qtx_lrbtree_add(t, (1ull << 40) + 10 * i, 5, pos(0, 10 * i), nullptr, nullptr), 0);
    struct state {
        int result;
        u32 calls = 0, leaves = 0;
    };
    qtx_lrbtree_ops ops{
        [](u64, u64, void *a, u64, qtx_lrbtree_entry_copy *c) {
            auto *s = static_cast<state *>(a);
            s->calls++;
            if (s->result > 0) c->position += 1000;
            return s->calls == 2 ? s->result : 0;
        },
        nullptr,
        [](u64, u64, void *a, LRBTree *, qtx_mblk *) { static_cast<state *>(a)->leaves++; }};
    for (int result : {-EIO, -EAGAIN}) {
        state s{result};
        EXPECT_EQ(qtx_lrbtree_for_each_range(t, 1ull << 40, 40, &ops, &s, 0), result);
        EXPECT_EQ(s.calls, 2u);
        EXPECT_EQ(s.leaves, 1u);
    }
    state s{1};
    EXPECT_EQ(qtx_lrbtree_for_each_range(t, 1ull << 40, 40, &ops, &s, 0), 0);
    EXPECT_EQ(s.calls, 4u);
    oracle want;
    for (u32 i = 0; i < 4; i++) want[(1ull << 40) + 10 * i] = {5, pos(0, 10 * i) + (i == 1 ? 1000 : 0)};
    EXPECT_TRUE(sound(t, want));
    // A window with no data: only the empty callback runs, and its -EAGAIN is the result.
    qtx_lrbtree_ops stop{nullptr, [](u64, u64, void *) { return -EAGAIN; }, nullptr};
    EXPECT_EQ(qtx_lrbtree_for_each_range(t, 0, 100, &stop, nullptr, 0), -EAGAIN);
}

// The copy moves every entry one key up and one sector shorter: separators and the mapped-sector
// counter follow.
TEST_F(UpdateTest, AnEntryWrittenBackMovesItsSeparatorAndCounter) {
    LRBTree *t = make(32);
    oracle want;
    for (u32 i = 0; i < 2000; i++) {
        ASSERT_EQ(qtx_lrbtree_add(t, 10 * i, 5, pos(0, i % 100), nullptr, nullptr), 0);
        want[10 * i + 1] = {4, pos(0, i % 100)};
    }
    ASSERT_GT(t->header->leaf_nodes, 2u);
    qtx_lrbtree_ops shift{[](u64, u64, void *, u64, qtx_lrbtree_entry_copy *c) {
                              c->first += 1;
                              c->length -= 1;
                              return 1;
                          },
                          nullptr, nullptr};
    ASSERT_EQ(qtx_lrbtree_for_each_range(t, 0, 20000, &shift, nullptr, 0), 0);
    EXPECT_TRUE(sound(t, want));
}

TEST_F(UpdateTest, SavingTagsEveryChildAndAttachingRestoresTheTree) {
    LRBTree *t = make(32);
    oracle want;
    // More leaves than one index node holds: the root grows to level 2.
    const u32 entries_n = 130000;
    for (u32 i = 0; i < entries_n; i++) {
        ASSERT_EQ(qtx_lrbtree_add(t, 100 * i, 50, pos(i % 4, i % 200), nullptr, nullptr), 0);
        want[100 * i] = {50, pos(i % 4, i % 200)};
    }
    ASSERT_GE(t->depth, 2);
    ASSERT_TRUE(sound(t, want));
    const i32 depth = t->depth;
    ASSERT_EQ(qtx_lrbtree_save(t), 0);
    u32 tagged = 0, untagged = 0;
    qtx_lrbtree_level_fn count = [](LRBTree *tr, qtx_mblk *b, void *a) {
        auto *c = static_cast<std::pair<u32 *, u32 *> *>(a);
        u8 *d = qtx_mblk_data(b);
        for (u32 i = 0; i < qtx_lrbtree_count(d); i++)
            (qtx_lrbtree_index_child(false, qtx_lrbtree_slot(&tr->index_geom, d, i)) & 1 ? *c->first : *c->second)++;
        return 0;
    };
    // Only the root's level can be walked now: the levels below hold addresses.
    std::pair<u32 *, u32 *> counts{&tagged, &untagged};
    ASSERT_EQ(qtx_lrbtree_walk_levels(t, 1u << depth, count, &counts), 0);
    EXPECT_GT(tagged, 1u);
    EXPECT_EQ(untagged, 0u);
    qtx_lrbtree_free(t);
    trees_.clear();
    // A header whose depth the paths cannot hold is refused, and nothing stays held.
    qtx_mblk *rb = nullptr;
    ASSERT_EQ(qtx_mblk_alloc(&rb, log(), QTX_MBLK_CAT_TREE_ROOT, kRoot, QTX_MBLK_LOOKUP), 0);
    auto *h = reinterpret_cast<qtx_lrbtree_root_hdr *>(qtx_mblk_data(rb));
    LRBTree *n = nullptr;
    ASSERT_EQ(qtx_lrbtree_alloc(&n, log(), 32, 0, 0), 0);
    trees_.push_back(n);
    h->depth = QTX_LRBTREE_MAX_DEPTH + 1;
    EXPECT_EQ(qtx_lrbtree_attach(n, kRoot), -EINVAL);
    EXPECT_EQ(n->depth, -1);
    EXPECT_EQ(qtx_mblk_refcount(rb), 1u);
    h->depth = (u32)depth;
    qtx_mblk_put(log(), rb);
    // A node missing from the cache fails the attach.
    EXPECT_EQ(qtx_lrbtree_attach(n, kRoot + 8), -ENOENT);
    // Attached again in a cache filled from copies of the blocks.
    ASSERT_EQ(qtx_lrbtree_save(n), -EINVAL);
    EXPECT_EQ(qtx_lrbtree_attach(n, kRoot), 0);
    EXPECT_EQ(n->depth, depth);
    n->lba_base = kLbaBase;
    // Attached in the same cache the nodes are held twice, by the saved entries and by the
    // attach; a checkpoint loader fills a fresh cache instead, as the reload does.
    LRBTree *r = reload(n);
    EXPECT_EQ(r->depth, depth);
    EXPECT_TRUE(sound(r, want));
    EXPECT_EQ(qtx_lrbtree_mapped_sectors(r), 50ull * entries_n);

    // A leaf missing from the cache fails the attach, and every reference it took goes back.
    u64 last_leaf = 0;
    ASSERT_EQ(qtx_lrbtree_walk_levels(
                  r, 1, [](LRBTree *, qtx_mblk *b, void *a) { *static_cast<u64 *>(a) = qtx_mblk_key(b); return 0; },
                  &last_leaf),
              0);
    LRBTree *bad = reload(r, last_leaf, -ENOENT);
    EXPECT_EQ(bad->depth, -1);
    EXPECT_EQ(bad->root_node, nullptr);
    u32 held = 0;
    qtx_mblk_for_each(
        log(),
        [](qtx_log *l, qtx_mblk *b, void *a, int) {
            if (qtx_mblk_refcount(b) != 1) ++*static_cast<u32 *>(a);
            qtx_mblk_put(l, b);
            return 0;
        },
        &held);
    EXPECT_EQ(held, 0u);
}

// The blocks a tree attaches from come from the flash. One that does not check out where the
// tree finds it (a child field that is no tagged address of the tree's window, a node whose
// address, kind or level is not that of its place, a count or start its block cannot hold, an
// index node below the root with no entries, a node reached twice) is refused: the attach fails
// without following anything the block holds, and every reference it took goes back. The blocks
// as saved attach again.
TEST_F(UpdateTest, AttachRefusesTreeBlocksThatDoNotCheckOut) {
    // Eight leaves two to an index node: three index levels, every node of a level reachable.
    auto make_tree = [&] {
        std::vector<std::vector<entry>> leaves;
        for (u32 l = 0; l < 8; l++) leaves.push_back({{100ull * l, 8, pos(l % 3, l)}, {100ull * l + 50, 4, pos(1, 70)}});
        return build(32, leaves, 2);
    };
    // The nodes of each level, in walk order.
    auto levels_of = [](LRBTree *t) {
        std::vector<std::vector<u64>> out(t->depth + 1);
        for (i32 l = 0; l <= t->depth; l++)
            EXPECT_EQ(qtx_lrbtree_walk_levels(
                          t, 1u << l,
                          [](LRBTree *, qtx_mblk *b, void *a) {
                              static_cast<std::vector<u64> *>(a)->push_back(qtx_mblk_key(b));
                              return 0;
                          },
                          &out[l]),
                      0);
        return out;
    };
    const qtx_lrbtree_geom ig = [&] {
        LRBTree *t = make_tree();
        const qtx_lrbtree_geom g = t->index_geom;
        EXPECT_EQ(t->depth, 3);
        return g;
    }();
    const u32 leaf_capacity = QTX_LRBTREE_NODE_ROOM / QTX_LRBTREE_LEAF32_BYTES;
    using nodes = std::vector<std::vector<u64>>;
    auto hdr = [](block_image &img, u64 key) { return qtx_lrbtree_hdr(img.at(key).data()); };
    auto field = [&](block_image &img, u64 key, u32 i) { return qtx_lrbtree_slot(&ig, img.at(key).data(), i) + 4; };
    auto root_hdr = [](block_image &img) { return reinterpret_cast<qtx_lrbtree_root_hdr *>(img.at(kRoot).data()); };
    auto tagged = [](u64 address) { return address << 1 | 1; };

    struct row {
        const char *what;
        int rc;
        std::function<void(block_image &, const nodes &)> edit;
    };
    const row rows[] = {
        {"an untagged child field", -EINVAL,
         [&](block_image &img, const nodes &n) { qtx_lrbtree_set(field(img, n[2][0], 0), 8, n[1][0] << 1); }},
        {"a child field naming no block", -ENOENT,
         [&](block_image &img, const nodes &n) { qtx_lrbtree_set(field(img, n[1][0], 1), 8, tagged(kLimit - 1)); }},
        {"a child outside the window", -EINVAL,
         [&](block_image &img, const nodes &n) { qtx_lrbtree_set(field(img, n[2][0], 0), 8, tagged(kRoot)); }},
        {"an empty child field", -EINVAL,
         [&](block_image &img, const nodes &n) { qtx_lrbtree_set(field(img, n[1][3], 1), 8, 1); }},
        {"an index node that says it is a leaf", -EINVAL,
         [&](block_image &img, const nodes &n) { qtx_lrbtree_node_set_level(img.at(n[2][1]).data(), 0); }},
        {"a leaf one level up", -EINVAL,
         [&](block_image &img, const nodes &n) { qtx_lrbtree_node_set_level(img.at(n[0][6]).data(), 1); }},
        {"an index node of a leaf's kind", -EINVAL,
         [&](block_image &img, const nodes &n) { hdr(img, n[1][2])->type = QTX_LRBTREE_LEAF32; }},
        {"a node with another node's address", -EINVAL,
         [&](block_image &img, const nodes &n) { qtx_lrbtree_node_set_address(img.at(n[1][3]).data(), n[1][2]); }},
        {"an index node counting past its block", -EINVAL,
         [&](block_image &img, const nodes &n) { hdr(img, n[2][0])->count = static_cast<u16>(ig.capacity + 1); }},
        {"a leaf counting past its block", -EINVAL,
         [&](block_image &img, const nodes &n) { hdr(img, n[0][5])->count = static_cast<u16>(leaf_capacity + 1); }},
        {"a start past the block", -EINVAL,
         [&](block_image &img, const nodes &n) { hdr(img, n[1][1])->start = static_cast<u16>(ig.capacity); }},
        {"an empty index node below the root", -EINVAL,
         [&](block_image &img, const nodes &n) { hdr(img, n[1][1])->count = 0; }},
        {"a child named twice", -EINVAL,
         [&](block_image &img, const nodes &n) {
             qtx_lrbtree_set(field(img, n[3][0], 1), 8, qtx_lrbtree_get(field(img, n[3][0], 0), 8));
         }},
        {"a root node of another level", -EINVAL,
         [&](block_image &img, const nodes &n) { qtx_lrbtree_node_set_level(img.at(n[3][0]).data(), 2); }},
        {"a root node outside the window", -EINVAL, [&](block_image &img, const nodes &) { root_hdr(img)->root_address = kRoot; }},
        {"a window the header cannot hold", -EINVAL,
         [&](block_image &img, const nodes &) { root_hdr(img)->base = root_hdr(img)->limit; }},
    };
    auto start_over = [&] {
        for (LRBTree *t : trees_) qtx_lrbtree_free(t);
        trees_.clear();
        ASSERT_EQ(qtx_mblk_cache_free(log()), 0);
        ASSERT_EQ(qtx_mblk_cache_init(log()), 0);
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(start_over());
        LRBTree *t = make_tree();
        const nodes n = levels_of(t);
        ASSERT_EQ(n.size(), 4u);
        ASSERT_EQ(n[1].size(), 4u);
        hostctl::log_clear();
        LRBTree *bad = reload(t, 0, r.rc, [&](block_image &img) { r.edit(img, n); });
        EXPECT_EQ(qtxtest::log_matching("Unable to attach: (" + std::to_string(r.rc) + ")").size(), 1u);
        EXPECT_EQ(bad->depth, -1);
        EXPECT_EQ(bad->root_node, nullptr);
        u32 held = 0;
        qtx_mblk_for_each(
            log(),
            [](qtx_log *l, qtx_mblk *b, void *a, int) {
                if (qtx_mblk_refcount(b) != 1) ++*static_cast<u32 *>(a);
                qtx_mblk_put(l, b);
                return 0;
            },
            &held);
        EXPECT_EQ(held, 0u) << "a reference the attach took stayed";
    }
    ASSERT_NO_FATAL_FAILURE(start_over());
    LRBTree *good = reload(make_tree());
    EXPECT_EQ(good->depth, 3);
    EXPECT_TRUE(check(good));
}

TEST_F(UpdateTest, ATreeNotAttachedHasNoLeafToUpdateOrWalk) {
    LRBTree *t = nullptr;
    ASSERT_EQ(qtx_lrbtree_alloc(&t, log(), 32, kBase, kLimit), 0);
    trees_.push_back(t);
    EXPECT_EQ(qtx_lrbtree_add(t, 0, 8, pos(0, 0), nullptr, nullptr), -ENOENT);
    EXPECT_EQ(qtx_lrbtree_update(t, 0, 8, 0, QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), -ENOENT);
    EXPECT_EQ(walk(t, 5, 10), (std::vector<run>{{false, 5, 10, 0}}));
    qtx_lrbtree_ops none{};
    EXPECT_EQ(qtx_lrbtree_for_each_range(t, 5, 10, &none, nullptr, 0), -ENOENT);
    EXPECT_EQ(qtx_lrbtree_save(t), -EINVAL);
}

TEST_F(UpdateTest, ACreateWithoutRoomForItsNodesFailsAndKeepsNothing) {
    LRBTree *t = nullptr;
    // The window has one address: the root's index node, and no leaf.
    ASSERT_EQ(qtx_lrbtree_alloc(&t, log(), 32, kBase, kBase + 2), 0);
    trees_.push_back(t);
    const u64 before = qtx_mblk_count(log());
    EXPECT_EQ(qtx_lrbtree_create(t, kRoot), -ENOMEM);
    EXPECT_EQ(qtx_lrbtree_error(t), -ENOMEM);
    EXPECT_EQ(t->depth, -1);
    EXPECT_EQ(qtx_mblk_count(log()), before);
}

TEST_F(UpdateTest, CreatingOverAnExistingRootFails) {
    make(32);
    LRBTree *t = nullptr;
    ASSERT_EQ(qtx_lrbtree_alloc(&t, log(), 32, kBase, kLimit), 0);
    trees_.push_back(t);
    EXPECT_EQ(qtx_lrbtree_create(t, kRoot), -EEXIST);
    EXPECT_EQ(qtx_lrbtree_error(t), -EEXIST);
}

// Thousands of inserts, trims and conditional trims at random, with walks over random windows,
// against the ordered map; the tree is saved, reloaded and attached again midway and at the end.
// With a prefill the tree starts two levels high, and the operations spread over its leaves.
struct random_case {
    u32 bits;
    u32 prefill;
};
class RandomUpdateTest : public UpdateTest, public ::testing::WithParamInterface<random_case> {};

TEST_P(RandomUpdateTest, EveryMappingMatchesTheModelThroughSaveAndAttach) {
    const u32 bits = GetParam().bits, prefill = GetParam().prefill;
    LRBTree *t = make(bits);
    const u64 origin = bits == 48 ? (1ull << 44) : 0x10000;
    const u64 space = prefill ? 8ull * prefill : 200000;
    random_updates r{std::mt19937_64(bits * 7919u + prefill + 1), origin, space, prefill ? 60000u : 3000u};
    oracle want;
    ASSERT_TRUE(prefill_every_eighth(t, want, r, prefill));
    if (prefill) {
        ASSERT_GE(t->depth, 2);
    }
    for (u32 round = 0; round < 3; round++) {
        for (u32 op = 0; op < 4000; op++) {
            ASSERT_TRUE(random_update(t, want, r)) << op;
            if (op % 16 == 0) {
                const u64 wf = origin + r.below(space), wc = 1 + r.below(2000);
                ASSERT_EQ(walk(t, wf, wc), expect_walk(want, wf, wc)) << op;
                ASSERT_EQ(walk(t, wf, wc, QTX_LRBTREE_WALK_MERGE), merged(expect_walk(want, wf, wc))) << op;
            }
            if (op % 1000 == 999) {
                ASSERT_TRUE(sound(t, want)) << op;
            }
        }
        ASSERT_TRUE(sound(t, want));
        ASSERT_GT(want.size(), 1000u);  // several leaves
        t = reload(t);
        ASSERT_TRUE(sound(t, want)) << "after attach " << round;
    }
    // Trimming everything leaves one empty leaf under the root.
    ASSERT_EQ(qtx_lrbtree_update(t, 0, ~0ull, 0, QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), 0);
    EXPECT_TRUE(sound(t, {}));
    EXPECT_EQ(qtx_lrbtree_mapped_sectors(t), 0u);
    EXPECT_EQ(t->header->leaf_nodes, 1u);
}

INSTANTIATE_TEST_SUITE_P(KeyWidths, RandomUpdateTest,
                         ::testing::Values(random_case{32, 0}, random_case{48, 0}, random_case{32, 200000}),
                         [](const ::testing::TestParamInfo<random_case> &i) {
                             return "bits" + std::to_string(i.param.bits) + (i.param.prefill ? "_deep" : "");
                         });

}  // namespace
