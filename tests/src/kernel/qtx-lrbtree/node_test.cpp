// Range-tree nodes: the geometry of the two key widths, the entry encodings at their limits, node
// blocks taken from a tree's window, the ring operations against a plain model, the searches
// against a linear scan, the metadata estimate and the "stats" text.
#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "devkit/info.h"
#include "tree_fixture.h"

namespace {

using namespace treetest;
using qtxtest::log_matching;

// Adds nothing to TreeTest but a name for the tests. A test that takes node blocks from a tree
// holds a reference on each and gives it back with qtx_mblk_put before it ends.
class NodeTest : public TreeTest {};

// The capacities follow from a 4096-byte block less its 16-byte header: 4080 / 9 gives 453, 4080 /
// 12 gives 340, 4080 / 11 gives 370 and 4080 / 14 gives 291, each rounded down. The fill targets
// are two thirds of these, with 226.67 and 246.67 taken up to 227 and 247.
TEST_F(NodeTest, GeometryFollowsTheKeyWidth) {
    struct row {
        u32 bits;
        bool leaf;
        u32 type, entry, capacity, fill;
    } rows[] = {
        {32, true, 1, 9, 453, 302},
        {32, false, 2, 12, 340, 227},
        {48, true, 3, 11, 370, 247},
        {48, false, 4, 14, 291, 194},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.bits << (r.leaf ? " leaf" : " index"));
        LRBTree *t = nullptr;
        ASSERT_EQ(qtx_lrbtree_alloc(&t, log(), r.bits, kBase, kLimit), 0);
        // A tree that is only allocated has no root yet, and a depth of -1 says so.
        EXPECT_EQ(t->depth, -1);
        EXPECT_EQ(t->error, 0);
        EXPECT_EQ(t->lba_base, 0u);
        const qtx_lrbtree_geom &g = r.leaf ? t->leaf_geom : t->index_geom;
        EXPECT_EQ(r.leaf ? t->leaf_type : t->index_type, r.type);
        EXPECT_EQ(g.entry_size, r.entry);
        EXPECT_EQ(g.capacity, r.capacity);
        EXPECT_EQ(g.fill_target, r.fill);
        EXPECT_EQ(g.header_size, 16u);
        // The geometry points back at its tree. The node operations are handed only a geometry and
        // a node, so this is how they reach the tree's counters.
        EXPECT_EQ(g.tree, t);
        EXPECT_EQ(qtx_lrbtree_free(t), 0);
    }
    // The pointer starts as a value that is not null, so the check after the refused width of 40
    // bits shows that a failed allocation clears it rather than leaving it alone.
    LRBTree *t = reinterpret_cast<LRBTree *>(1);
    EXPECT_EQ(qtx_lrbtree_alloc(&t, log(), 40, kBase, kLimit), -EINVAL);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(qtx_lrbtree_free(nullptr), 0);
}

// Accepted lengths run from 1 to 64, and positions up to 0x3FFFFFFFE: the value with all 34 bits
// set is refused. A key must fit its width, so 0x100000000 is refused in a narrow entry and
// accepted in a wide one.
TEST_F(NodeTest, LeafEntriesRoundTripAtTheirLimitsAndRefuseWhatTheyCannotHold) {
    struct row {
        bool wide;
        u64 key;
        u32 length;
        u64 position;
        int rc;
    } rows[] = {
        {false, 0xFFFFFFFFull, 64, 0x3FFFFFFFEull, 0},
        {false, 0, 1, 16, 0},
        {false, 0x12345678, 33, 0x2ABCDEF01ull, 0},
        {true, 0xFFFFFFFFFFFFull, 64, 0x3FFFFFFFEull, 0},
        {true, 0x100000000ull, 1, 0x100000000ull, 0},
        {false, 0, 65, 16, -EINVAL},
        {false, 0, 0, 16, -EINVAL},
        {false, 0, 1, 0x3FFFFFFFFull, -EINVAL},
        {false, 0x100000000ull, 1, 16, -EINVAL},
        {true, 0x1000000000000ull, 1, 16, -EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "key " << r.key << " len " << r.length << " pos " << r.position
                                        << (r.wide ? " wide" : " narrow"));
        u8 slot[16];
        // The pattern makes stray writes visible. Every refused row has a key whose lowest byte is
        // 0, so a key written before the refusal would change slot[0] from 0xCC.
        std::memset(slot, 0xCC, sizeof slot);
        ASSERT_EQ(qtx_lrbtree_leaf_write(r.wide, slot, r.key, r.length, r.position), r.rc);
        if (r.rc) {
            EXPECT_EQ(slot[0], 0xCC) << "nothing written";
            continue;
        }
        EXPECT_EQ(qtx_lrbtree_leaf_key(r.wide, slot), r.key);
        EXPECT_EQ(qtx_lrbtree_leaf_length(r.wide, slot), r.length);
        EXPECT_EQ(qtx_lrbtree_leaf_position(r.wide, slot), r.position);
        // The end is one past the last sector and is not cut to the key's width: key 0xFFFFFFFF
        // with length 64 ends at 0x10000003F even in a narrow entry.
        EXPECT_EQ(qtx_lrbtree_leaf_end(r.wide, slot), r.key + r.length);
        // Byte 9 or 11 is the first one after the entry. In a node it belongs to the next slot, so
        // a write that is one byte too long would damage the neighbouring entry.
        EXPECT_EQ(slot[r.wide ? 11 : 9], 0xCC) << "the entry keeps to its bytes";
    }

    // The bytes as they lie in a block: 64 sectors store 63, position bits 32-33 beside it.
    u8 narrow[9], wide[11];
    ASSERT_EQ(qtx_lrbtree_leaf_write(false, narrow, 0x11223344, 64, 0x2AABBCCDDull), 0);
    // The fifth byte shares its bits: the length less one in the low six and position bits 32-33
    // in the top two. Here 64 gives 0x3F, and the 2 at the top of 0x2AABBCCDD gives 2 << 6 = 0x80.
    // Key and low position bytes are little-endian on either side.
    const u8 want_narrow[9] = {0x44, 0x33, 0x22, 0x11, 0x3F | 0x80, 0xDD, 0xCC, 0xBB, 0xAA};
    EXPECT_EQ(std::memcmp(narrow, want_narrow, 9), 0);
    ASSERT_EQ(qtx_lrbtree_leaf_write(true, wide, 0x665544332211ull, 2, 0x1AABBCCDDull), 0);
    // The same packing after a six-byte key: length 2 is stored as 1, and position bits 32-33 are
    // 1, which gives 0x40.
    const u8 want_wide[11] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01 | 0x40, 0xDD, 0xCC, 0xBB, 0xAA};
    EXPECT_EQ(std::memcmp(wide, want_wide, 11), 0);
}

TEST_F(NodeTest, IndexEntriesRoundTripAndLieWhereTheFormatSays) {
    // All eight bytes differ, so a child pointer that is shifted, cut short or stored in the wrong
    // byte order cannot read back the same.
    const u64 child = 0x8877665544332211ull;
    u8 n[12], w[14];
    ASSERT_EQ(qtx_lrbtree_index_write(false, n, 0xFFFFFFFFull, child), 0);
    EXPECT_EQ(qtx_lrbtree_index_key(false, n), 0xFFFFFFFFull);
    EXPECT_EQ(qtx_lrbtree_index_child(false, n), child);
    EXPECT_EQ(qtx_lrbtree_get(n, 4), 0xFFFFFFFFull) << "key at 0";
    EXPECT_EQ(qtx_lrbtree_get(n + 4, 8), child) << "child at 4";
    EXPECT_EQ(qtx_lrbtree_index_write(false, n, 0x100000000ull, child), -EINVAL);

    // The wide entry has its fields the other way round from the narrow one: the child comes first
    // and the six key bytes after it.
    ASSERT_EQ(qtx_lrbtree_index_write(true, w, 0xFFFFFFFFFFFFull, child), 0);
    EXPECT_EQ(qtx_lrbtree_index_key(true, w), 0xFFFFFFFFFFFFull);
    EXPECT_EQ(qtx_lrbtree_index_child(true, w), child);
    EXPECT_EQ(qtx_lrbtree_get(w, 8), child) << "child at 0";
    // Changing only the key must leave the child alone. The child is read again below, since it
    // ends right where the key begins.
    qtx_lrbtree_index_set_key(true, w, 0xABCD12345678ull);
    EXPECT_EQ(qtx_lrbtree_get(w + 8, 4), 0x12345678ull) << "key bits 0-31 at 8";
    EXPECT_EQ(qtx_lrbtree_get(w + 12, 2), 0xABCDull) << "key bits 32-47 at 12";
    EXPECT_EQ(qtx_lrbtree_index_child(true, w), child);
    EXPECT_EQ(qtx_lrbtree_index_write(true, w, 0x1000000000000ull, child), -EINVAL);
}

TEST_F(NodeTest, NodeBlocksComeFromTheWindowWithTheirHeaderAndCounters) {
    // The tree hands out addresses from one above the base of its window, so the first node lies
    // at kBase + 1 and the next at kBase + 2.
    LRBTree *t = tree(32);
    qtx_mblk *leaf = qtx_lrbtree_alloc_leaf(t);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(qtx_mblk_key(leaf), kBase + 1);
    EXPECT_EQ(qtx_mblk_refcount(leaf), 1u) << "held for the caller";
    EXPECT_TRUE(leaf->flags & QTX_MBLK_DIRTY);
    const u8 *d = qtx_mblk_data(leaf);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], QTX_LRBTREE_LEAF32);
    EXPECT_EQ(d[2], 0);
    EXPECT_EQ(qtx_lrbtree_count(d), 0u);
    // An empty node's ring starts in the middle, here at 226 of 453, which leaves slots free on
    // both sides of the first entries.
    EXPECT_EQ(qtx_lrbtree_hdr(d)->start, 453u / 2);
    // The block's own address is kept in the second half of the 16-byte header. A later check
    // shows that its top byte is not part of the address.
    EXPECT_EQ(qtx_lrbtree_get(d + 8, 8), kBase + 1);

    qtx_mblk *index = qtx_lrbtree_alloc_index(t, 2);
    ASSERT_NE(index, nullptr);
    const u8 *x = qtx_mblk_data(index);
    EXPECT_EQ(x[1], QTX_LRBTREE_INDEX32);
    EXPECT_EQ(qtx_lrbtree_node_level(x), 2u);
    EXPECT_EQ(qtx_lrbtree_hdr(x)->start, 340u / 2);
    EXPECT_EQ(qtx_mblk_key(index), kBase + 2);
    // The cursor is left one past the address just taken, where the next search will begin.
    EXPECT_EQ(t->header->alloc_cursor, kBase + 3);
    EXPECT_EQ(t->header->leaf_allocs, 1u);
    EXPECT_EQ(t->header->leaf_nodes, 1u);
    EXPECT_EQ(t->header->index_allocs, 1u);
    EXPECT_EQ(t->header->index_nodes, 1u);
    // Two nodes make a count of three: the tree's blocks include one that is neither a leaf nor an
    // index node.
    EXPECT_EQ(qtx_lrbtree_blocks(t), 3u);

    // The level field's reserved bits and the address's top byte are kept.
    u8 *xd = qtx_mblk_data(index);
    // The level was 2, so the byte is now 0xA2. Setting level 3 must replace only the low bits and
    // give 0xA3.
    xd[2] |= 0xA0;
    qtx_lrbtree_node_set_level(xd, 3);
    EXPECT_EQ(xd[2], 0xA3);
    // Byte 15 is the most significant of the little-endian address field. Setting an address must
    // not touch it, and reading one must leave it out, or 0x123 would come back with 0x5A on top.
    xd[15] = 0x5A;
    qtx_lrbtree_node_set_address(xd, 0x123);
    EXPECT_EQ(qtx_lrbtree_node_address(xd), 0x123u);
    EXPECT_EQ(xd[15], 0x5A);

    // Levels a path cannot hold are refused without taking a block or failing the tree.
    hostctl::log_clear();
    // The number of cached blocks before the refused calls. Level 0 belongs to leaves and level 5
    // is too deep. Unlike a full window, such a request must leave the tree free of error.
    const u64 cached = qtx_mblk_count(log());
    EXPECT_EQ(qtx_lrbtree_alloc_index(t, 5), nullptr);
    EXPECT_EQ(qtx_lrbtree_alloc_index(t, 0), nullptr);
    EXPECT_EQ(log_matching("index node level 5 is beyond the deepest level 4").size(), 1u);
    EXPECT_EQ(qtx_mblk_count(log()), cached);
    EXPECT_EQ(qtx_lrbtree_error(t), 0);
    EXPECT_EQ(t->header->index_nodes, 1u);
    qtx_mblk_put(log(), leaf);
    qtx_mblk_put(log(), index);
}

TEST_F(NodeTest, AFullWindowFailsWithTheLastTryAndLeavesTheTreeInError) {
    // Four addresses: base + 1 to base + 4. One is taken by someone else already.
    LRBTree *t = tree(48, kBase, kBase + 5);
    // Takes kBase + 2 directly from the cache, so the tree's own counters know nothing of it, and
    // drops the reference at once. The address stays occupied all the same, because the block
    // remains cached.
    qtx_mblk_put(log(), [&] {
        qtx_mblk *b = nullptr;
        EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_LEAF, kBase + 2, QTX_MBLK_CREATE), 0);
        return b;
    }());
    // Starting at the last address makes the search wrap after one allocation: it takes base + 4,
    // goes on to base + 1, finds base + 2 occupied and takes base + 3.
    t->header->alloc_cursor = kBase + 4;
    std::vector<u64> got;
    for (int i = 0; i < 3; i++) {
        qtx_mblk *b = qtx_lrbtree_alloc_leaf(t);
        ASSERT_NE(b, nullptr);
        got.push_back(qtx_mblk_key(b));
        qtx_mblk_put(log(), b);
    }
    EXPECT_EQ(got, (std::vector<u64>{kBase + 4, kBase + 1, kBase + 3})) << "from the cursor, wrapping, past taken ones";
    hostctl::log_clear();
    // With all four addresses taken the search gives up. The log shows the last try's own result,
    // -17 (EEXIST), while the tree's error becomes -ENOMEM.
    EXPECT_EQ(qtx_lrbtree_alloc_leaf(t), nullptr);
    EXPECT_TRUE(qtxtest::log_has_in_order({"zpn0: failed to allocate leaf node: -17", "zpn0: setting lrbtree to error state (@ "}));
    EXPECT_EQ(qtx_lrbtree_error(t), -ENOMEM);
    // The failed call is not counted: only the three leaves that were really taken are.
    EXPECT_EQ(t->header->leaf_nodes, 3u);
    // The tree is in error by now, yet the allocation is still tried and fails with its own
    // message.
    EXPECT_EQ(qtx_lrbtree_alloc_index(t, 1), nullptr);
    EXPECT_EQ(log_matching("failed to allocate index node: -17").size(), 1u);

    // A freed address is found again.
    ASSERT_EQ(qtx_mblk_evict_key(log(), kBase + 1), 0);
    qtx_mblk *b = qtx_lrbtree_alloc_index(t, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(qtx_mblk_key(b), kBase + 1);
    qtx_mblk_put(log(), b);
}

// ---- entry operations against a model ----

// Entries are told apart by a tag in their key field.
struct ring_model {
    // The geometry and node under test, with the tags expected in them in logical order, entry 0
    // first. The model knows nothing of where the ring starts, so it stays valid however the node
    // shifts or wraps its slots.
    const qtx_lrbtree_geom *g;
    u8 *node;
    std::deque<u64> tags;
    bool wide() const { return qtx_lrbtree_geom_wide(g); }
    // Reads the key of the i-th logical entry. Level 0 means a leaf, any other level an index
    // node, and the two keep their key in different places.
    u64 tag_at(u32 i) const {
        u8 *s = qtx_lrbtree_slot(g, node, i);
        return qtx_lrbtree_node_level(node) ? qtx_lrbtree_index_key(wide(), s) : qtx_lrbtree_leaf_key(wide(), s);
    }
    // Writes entry i with contents derived from the tag, so that same() can tell an entry that was
    // torn or mixed with another. The remainders keep the values legal: tag 100 gives length 1 +
    // 36 = 37 and position 100, and no position can reach the refused 0x3FFFFFFFF. Only the node
    // is written; the caller must add the tag to the deque itself.
    void put(u32 i, u64 tag) const {
        u8 *s = qtx_lrbtree_slot(g, node, i);
        if (qtx_lrbtree_node_level(node))
            ASSERT_EQ(qtx_lrbtree_index_write(wide(), s, tag, ~tag), 0);
        else
            ASSERT_EQ(qtx_lrbtree_leaf_write(wide(), s, tag, 1 + tag % 64, tag % 0x3FFFFFFFFull), 0);
    }
    ::testing::AssertionResult same() const {
        // The counts are compared first, since the loop below reads as many slots as there are
        // tags.
        if (qtx_lrbtree_count(node) != tags.size())
            return ::testing::AssertionFailure() << "count " << qtx_lrbtree_count(node) << " != " << tags.size();
        // The start must stay a slot number below the capacity, also after it has moved backwards
        // past slot 0.
        if (qtx_lrbtree_hdr(node)->start >= g->capacity) return ::testing::AssertionFailure() << "start out of the ring";
        for (u32 i = 0; i < tags.size(); i++) {
            if (tag_at(i) != tags[i]) return ::testing::AssertionFailure() << "entry " << i;
            u8 *s = qtx_lrbtree_slot(g, node, i);
            // Keys alone would not show an entry whose key was moved without the rest, so the
            // position or child must belong to the same tag.
            if (!qtx_lrbtree_node_level(node) && qtx_lrbtree_leaf_position(wide(), s) != tags[i] % 0x3FFFFFFFFull)
                return ::testing::AssertionFailure() << "position of entry " << i;
            if (qtx_lrbtree_node_level(node) && qtx_lrbtree_index_child(wide(), s) != ~tags[i])
                return ::testing::AssertionFailure() << "child of entry " << i;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(NodeTest, OpeningAGapSetsTheStartByTheRule) {
    LRBTree *t = tree(32);
    qtx_mblk *b = qtx_lrbtree_alloc_leaf(t);
    ASSERT_NE(b, nullptr);
    u8 *node = qtx_mblk_data(b);
    const qtx_lrbtree_geom *g = &t->leaf_geom;
    // A gap in an empty node leaves the start in the middle at 226 instead of moving it one slot
    // back, so the returned slot lies 16 + 226 * 9 = 2050 bytes into the block.
    u8 *slot = qtx_lrbtree_node_make_room(g, node, 0, 1);
    EXPECT_EQ(qtx_lrbtree_hdr(node)->start, 226u);
    EXPECT_EQ(qtx_lrbtree_count(node), 1u);
    EXPECT_EQ(slot, node + 16 + 226 * 9);
    // Opening the gap already counts its entries in the tree's header, before anything is written
    // to them.
    EXPECT_EQ(t->header->leaf_entries, 1u);

    // Opening 5 slots at the front of a node whose start is 2 wraps the start to capacity - 3.
    qtx_lrbtree_node_remove(g, node, 0, 1);
    EXPECT_EQ(t->header->leaf_entries, 0u);
    ring_model m{g, node, {}};
    ASSERT_NE(qtx_lrbtree_node_make_room(g, node, 0, 4), nullptr);
    // The start is moved by hand before the entries are written, so the four of them lie in slots
    // 2 to 5.
    qtx_lrbtree_hdr(node)->start = 2;
    for (u32 i = 0; i < 4; i++) {
        m.put(i, 100 + i);
        m.tags.push_back(100 + i);
    }
    slot = qtx_lrbtree_node_make_room(g, node, 0, 5);
    // 2 - 5 = -3 wraps to 450. The new entries take slots 450, 451, 452, 0 and 1, and the old four
    // remain in slots 2 to 5 right behind them: the ring grows at its front without copying.
    EXPECT_EQ(qtx_lrbtree_hdr(node)->start, 453u - 3);
    EXPECT_EQ(slot, node + 16 + 450 * 9);
    for (u32 i = 0; i < 5; i++) {
        m.put(i, 10 + i);
        m.tags.insert(m.tags.begin() + i, 10 + i);
    }
    EXPECT_TRUE(m.same());
    EXPECT_EQ(t->header->leaf_entries, 9u);

    // More than the free slots, or a position past the count, changes nothing.
    EXPECT_EQ(qtx_lrbtree_node_make_room(g, node, 0, 453 - 9 + 1), nullptr);
    EXPECT_EQ(qtx_lrbtree_node_make_room(g, node, 10, 1), nullptr);
    // Entries 5 to 9 are asked for, but 8 is the last. A range that runs past the count is not
    // shortened to what is there; nothing is removed. Removing no entries is likewise without
    // effect.
    qtx_lrbtree_node_remove(g, node, 5, 5);
    qtx_lrbtree_node_remove(g, node, 3, 0);
    EXPECT_TRUE(m.same());
    EXPECT_EQ(t->header->leaf_entries, 9u);
    qtx_mblk_put(log(), b);
}

TEST_F(NodeTest, RandomGapsAndMovesKeepEveryEntryInOrder) {
    for (u32 bits : {32u, 48u}) {
        for (bool leaf : {true, false}) {
            SCOPED_TRACE(testing::Message() << bits << (leaf ? " leaf" : " index"));
            // The last argument grows by 8 with the number of trees in trees_, which keeps the
            // roots of trees on the same log apart.
            LRBTree *t = tree(bits, kBase, kLimit, QTX_MBLK_TREE_ROOTS + 8 * trees_.size());
            qtx_mblk *a = leaf ? qtx_lrbtree_alloc_leaf(t) : qtx_lrbtree_alloc_index(t, 1);
            qtx_mblk *b = leaf ? qtx_lrbtree_alloc_leaf(t) : qtx_lrbtree_alloc_index(t, 1);
            ASSERT_TRUE(a && b);
            const qtx_lrbtree_geom *g = leaf ? &t->leaf_geom : &t->index_geom;
            ring_model ma{g, qtx_mblk_data(a), {}}, mb{g, qtx_mblk_data(b), {}};
            // The seed depends only on the key width and the node kind, so a failing step comes up
            // again at the same number on the next run.
            std::mt19937_64 rng(bits * 7 + leaf);
            u64 next_tag = 1;
            u64 entries = 0;
            // Two of the four operations open gaps, so the nodes tend to fill up. A step whose
            // operation does not fit the node, such as a gap in a full one, does nothing.
            for (int step = 0; step < 3000; step++) {
                ring_model &m = rng() & 1 ? ma : mb;
                ring_model &o = &m == &ma ? mb : ma;
                const u32 c = static_cast<u32>(m.tags.size());
                const int op = static_cast<int>(rng() % 4);
                if (op <= 1 && c < g->capacity) {
                    // The position may equal the count, which appends. The gap is limited to 40
                    // entries and to the free slots, so it must succeed.
                    const u32 p = rng() % (c + 1), n = 1 + rng() % std::min<u32>(g->capacity - c, 40);
                    u8 *first = qtx_lrbtree_node_make_room(g, m.node, p, n);
                    ASSERT_EQ(first, qtx_lrbtree_slot(g, m.node, p));
                    for (u32 i = 0; i < n; i++) {
                        // Each slot of the gap is written before the comparison, because a newly
                        // opened gap holds no valid entries yet.
                        m.put(p + i, next_tag);
                        m.tags.insert(m.tags.begin() + p + i, next_tag++);
                    }
                    entries += n;
                } else if (op == 2 && c) {
                    // The number may come out as 0, which must change nothing.
                    const u32 p = rng() % c, n = rng() % (c - p + 1);
                    qtx_lrbtree_node_remove(g, m.node, p, n);
                    m.tags.erase(m.tags.begin() + p, m.tags.begin() + p + n);
                    entries -= n;
                } else if (op == 3 && c) {
                    // Inside one node, overlapping either way, or into the other node's entries.
                    const bool inside = rng() & 1;
                    ring_model &dst = inside ? m : o;
                    const u32 dc = static_cast<u32>(dst.tags.size());
                    if (!dc) continue;
                    const u32 sp = rng() % c, dp = rng() % dc;
                    // A move overwrites entries that exist and changes neither count, so it is
                    // limited to what both ranges hold. For that reason the running total of
                    // entries stays the same here.
                    const u32 n = 1 + rng() % std::min(c - sp, dc - dp);
                    // The tags are copied out first: within one node the two ranges may overlap,
                    // and the result must be as if the source had been read whole before any
                    // write. The source entries stay, so a tag can occur twice afterwards.
                    std::vector<u64> moved(m.tags.begin() + sp, m.tags.begin() + sp + n);
                    qtx_lrbtree_node_move(g, dst.node, dp, m.node, sp, n);
                    std::copy(moved.begin(), moved.end(), dst.tags.begin() + dp);
                }
                ASSERT_TRUE(ma.same()) << "step " << step;
                ASSERT_TRUE(mb.same()) << "step " << step;
            }
            // Both nodes belong to the same tree, so its counter must equal the sum of their
            // entries after all gaps and removals.
            EXPECT_EQ(leaf ? t->header->leaf_entries : t->header->index_entries, entries);
            qtx_mblk_put(log(), a);
            qtx_mblk_put(log(), b);
        }
    }
}

// ---- searches ----

TEST_F(NodeTest, SearchesAgreeWithALinearScanOverEvenSkewedAndClusteredKeys) {
    for (u32 bits : {32u, 48u}) {
        LRBTree *t = tree(bits, kBase, kLimit, QTX_MBLK_TREE_ROOTS + 8 * trees_.size());
        const bool wide = bits == 48;
        qtx_mblk *lb = qtx_lrbtree_alloc_leaf(t), *ib = qtx_lrbtree_alloc_index(t, 1);
        ASSERT_TRUE(lb && ib);
        u8 *leaf = qtx_mblk_data(lb), *index = qtx_mblk_data(ib);
        const u64 key_max = wide ? QTX_LRBTREE_KEY48_MAX : QTX_LRBTREE_KEY32_MAX;
        std::mt19937_64 rng(bits);
        for (int shape = 0; shape < 4; shape++) {
            // The largest size is the index node's capacity, which also fits in a leaf because
            // leaf entries are smaller.
            for (u32 n : {1u, 2u, 3u, 17u, t->index_geom.capacity}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, shape " << shape << ", " << n << " entries");
                // Leaf entries that never overlap, with gaps; index keys strictly rising, the
                // first possibly 0 (a child without entries).
                std::vector<u64> starts, lens, keys;
                // Shape 3 lies close to the highest key. An entry and its gap take at most 64 + 63
                // = 127 sectors, less than the 128 reserved for each, so the last entry still ends
                // below key_max.
                u64 at = shape == 3 ? key_max - 64 * 2 * n : rng() % 1000;
                for (u32 i = 0; i < n; i++) {
                    // Shape 0 has even gaps. Shape 1 is dense in its first half and very sparse in
                    // the second, which misleads a search that guesses positions from the key
                    // range. Shape 2 is packed, with gaps of 0 to 2 sectors, so entries often
                    // touch.
                    u64 gap = shape == 0 ? 64 : shape == 1 ? (i < n / 2 ? 1 : 100000 + rng() % 1000000)
                                                           : shape == 2 ? rng() % 3 : rng() % 64;
                    starts.push_back(at);
                    lens.push_back(1 + rng() % 64);
                    at += lens.back() + gap;
                }
                u64 k = shape == 2 ? 0 : rng() % 50;
                for (u32 i = 0; i < n; i++) {
                    keys.push_back(k);
                    k += 1 + (shape == 1 && i > n / 2 ? rng() % 1000000 : rng() % 40);
                }
                // Empties the nodes by hand between rounds. This bypasses the tree's entry
                // counters, which this test does not look at.
                qtx_lrbtree_hdr(leaf)->count = 0;
                qtx_lrbtree_hdr(index)->count = 0;
                ASSERT_NE(qtx_lrbtree_node_make_room(&t->leaf_geom, leaf, 0, n), nullptr);
                ASSERT_NE(qtx_lrbtree_node_make_room(&t->index_geom, index, 0, n), nullptr);
                for (u32 i = 0; i < n; i++) {
                    ASSERT_EQ(qtx_lrbtree_leaf_write(wide, qtx_lrbtree_slot(&t->leaf_geom, leaf, i), starts[i],
                                                     static_cast<u32>(lens[i]), 16 + i),
                              0);
                    ASSERT_EQ(qtx_lrbtree_index_write(wide, qtx_lrbtree_slot(&t->index_geom, index, i), keys[i], i), 0);
                }
                // Every probe goes to both searches. The values lie on and next to the borders,
                // where an answer changes from one entry to the next; the random ones added below
                // fall in between.
                std::vector<u64> probes = {0, starts[0], starts.back() + lens.back(), key_max, keys.back(), keys[0]};
                for (u32 i = 0; i < n; i++) {
                    probes.push_back(starts[i]);
                    probes.push_back(starts[i] + lens[i] - 1);
                    probes.push_back(starts[i] + lens[i]);
                    probes.push_back(keys[i]);
                    if (keys[i]) probes.push_back(keys[i] - 1);
                    probes.push_back(keys[i] + 1);
                }
                for (int r = 0; r < 50; r++) probes.push_back(rng() % (at + 10));
                for (u64 x : probes) {
                    // A leaf search returns the first entry that ends after the key, whether or
                    // not it covers the key. If there is none it returns the count, so the result
                    // must be checked before it is used as an entry.
                    u32 want_leaf = n;
                    for (u32 i = 0; i < n; i++)
                        if (starts[i] + lens[i] > x) {
                            want_leaf = i;
                            break;
                        }
                    ASSERT_EQ(qtx_lrbtree_leaf_search(t, leaf, x), want_leaf) << "leaf key " << x;
                    // An index search returns the last entry whose key is not above x. The scan
                    // begins at 1 because a key below the first one still goes to child 0: with
                    // keys 5 and 9, a search for 3 gives 0.
                    u32 want_index = 0;
                    for (u32 i = 1; i < n; i++)
                        if (keys[i] <= x) want_index = i;
                    ASSERT_EQ(qtx_lrbtree_index_search(t, index, x), want_index) << "index key " << x;
                }
            }
        }
        qtx_mblk_put(log(), lb);
        qtx_mblk_put(log(), ib);
    }
}

// An empty node gives 0 in both searches. For a leaf that is its count, meaning no entry; for an
// index node it looks like a valid child, so only the count tells them apart.
TEST_F(NodeTest, SearchEdges) {
    LRBTree *t = tree(32);
    qtx_mblk *lb = qtx_lrbtree_alloc_leaf(t), *ib = qtx_lrbtree_alloc_index(t, 1);
    u8 *leaf = qtx_mblk_data(lb), *index = qtx_mblk_data(ib);
    EXPECT_EQ(qtx_lrbtree_leaf_search(t, leaf, 5), 0u) << "an empty leaf";
    EXPECT_EQ(qtx_lrbtree_index_search(t, index, 5), 0u) << "an empty index node";
    const u64 keys[] = {0, 100, 200, 300};
    qtx_lrbtree_node_make_room(&t->index_geom, index, 0, 4);
    for (u32 i = 0; i < 4; i++) qtx_lrbtree_index_write(false, qtx_lrbtree_slot(&t->index_geom, index, i), keys[i], i);
    EXPECT_EQ(qtx_lrbtree_index_search(t, index, 99), 0u) << "below the second key";
    EXPECT_EQ(qtx_lrbtree_index_search(t, index, 300), 3u) << "at the last key";
    // The searched key may be wider than the node's own keys: a 64-bit maximum must not be cut to
    // 32 bits on the way.
    EXPECT_EQ(qtx_lrbtree_index_search(t, index, ~0ull), 3u) << "above the last key";
    EXPECT_EQ(qtx_lrbtree_index_search(t, index, 250), 2u);
    // Entries (10, 5) and (20, 64).
    qtx_lrbtree_node_make_room(&t->leaf_geom, leaf, 0, 2);
    // The entries cover sectors 10 to 14 and 20 to 83, which leaves 15 to 19 as the gap.
    qtx_lrbtree_leaf_write(false, qtx_lrbtree_slot(&t->leaf_geom, leaf, 0), 10, 5, 16);
    qtx_lrbtree_leaf_write(false, qtx_lrbtree_slot(&t->leaf_geom, leaf, 1), 20, 64, 32);
    EXPECT_EQ(qtx_lrbtree_leaf_search(t, leaf, 3), 0u) << "before the first entry";
    EXPECT_EQ(qtx_lrbtree_leaf_search(t, leaf, 14), 0u) << "its last sector";
    EXPECT_EQ(qtx_lrbtree_leaf_search(t, leaf, 15), 1u) << "in the gap: the next entry";
    EXPECT_EQ(qtx_lrbtree_leaf_search(t, leaf, 83), 1u);
    EXPECT_EQ(qtx_lrbtree_leaf_search(t, leaf, 84), 2u) << "at the end of the last entry";
    qtx_mblk_put(log(), lb);
    qtx_mblk_put(log(), ib);
}

// ---- the estimate ----

TEST_F(NodeTest, TheEstimateCountsBlocksAndMatchesTheWorkedFigure) {
    // In the first row 2^32 / 8 = 536870912 entries at 302 a leaf need 1777719 leaves. At 227
    // children a node these need 7832 + 35 + 1 = 7868 index blocks, and 3 fixed blocks bring the
    // total to 1785590. Under a budget, leaves and index blocks are scaled and rounded down, and
    // the fixed blocks are added on top.
    struct row {
        const char *what;
        u64 capacity, limit;
        u32 fill, d;
        u64 budget;
        u64 total, index, leaves;
    } rows[] = {
        {"4 Gi sectors, 8 per entry, default fill", 1ull << 32, 0xFFFFFFFFull, QTX_LRBTREE_DEFAULT_FILL, 8, 0,
         1785590, 7868, 1777719},
        // Wide: ceil(2^30 / 247) = 4347133 leaves; 22408 + 116 + 1 index blocks.
        {"a limit past 32 bits is wide", 1ull << 33, 1ull << 33, QTX_LRBTREE_DEFAULT_FILL, 8, 0,
         4347133 + 22525 + 3, 22525, 4347133},
        // 100 %: 453 and 340 a node. 1000000 / 453 = 2208 leaves; 7 + 1 index blocks.
        {"full nodes", 64000000, 64000000, 100, 64, 0, 2208 + 8 + 3, 8, 2208},
        // One leaf still has its index level.
        {"one leaf", 64, 64, QTX_LRBTREE_DEFAULT_FILL, 64, 0, 1 + 1 + 3, 1, 1},
        {"nothing to map", 0, 0, QTX_LRBTREE_DEFAULT_FILL, 8, 0, 3, 0, 0},
        // Scaled down to the budget: 1777719 x 100000 / 1785590 and 100000 x 7868 / 1785590.
        {"a budget", 1ull << 32, 0xFFFFFFFFull, QTX_LRBTREE_DEFAULT_FILL, 8, 100000, 99559 + 440 + 3, 440, 99559},
        {"a budget above the need", 1ull << 32, 0xFFFFFFFFull, QTX_LRBTREE_DEFAULT_FILL, 8, 2000000, 1785590, 7868,
         1777719},
        {"no sectors per entry", 1ull << 32, 0xFFFFFFFFull, QTX_LRBTREE_DEFAULT_FILL, 0, 0, 0, 0, 0},
        {"no fill", 1ull << 32, 0xFFFFFFFFull, 0, 8, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The 9s are no expected result, so a row of zeros passes only if the call stores its
        // outputs even when there is nothing to estimate.
        u64 fixed = 9, index = 9, leaves = 9;
        EXPECT_EQ(qtx_lrbtree_estimate(r.capacity, r.limit, r.fill, r.d, r.budget, &fixed, &index, &leaves), r.total);
        EXPECT_EQ(index, r.index);
        EXPECT_EQ(leaves, r.leaves);
        EXPECT_EQ(fixed, r.total ? 3u : 0u);
    }
}

// ---- statistics and the leaf dump ----

std::string render_stats(kqtx_info_node *dir) { return info_text(info_child(dir, "stats")); }

TEST_F(NodeTest, TheStatsNodePrintsTheCountersAndMemoryInWholeMiB) {
    kqtx_info_node *dir = nullptr;
    ASSERT_EQ(kqtx_info_create_dir(nullptr, "fm", &dir), 0);
    LRBTree *bare = nullptr;
    ASSERT_EQ(qtx_lrbtree_alloc(&bare, log(), 48, kBase, kLimit), 0);
    // From here on the fixture's list holds the tree, so the test does not free it itself.
    trees_.push_back(bare);
    kqtx_info_node *sub = nullptr;
    ASSERT_EQ(kqtx_info_create_dir(dir, "bare", &sub), 0);
    ASSERT_EQ(qtx_lrbtree_info_create(sub, bare), 0);
    // The depth of -1 is printed as an unsigned number. The lines on counters and memory are left
    // out, since a tree that is not attached has no header to read them from.
    EXPECT_EQ(render_stats(sub), "depth: 4294967295\nbits : 48\n") << "a tree without a header";

    LRBTree *t = tree(32);
    // Depth and counters are set by hand to give figures that show the rounding; no such nodes
    // exist.
    t->depth = 2;
    qtx_lrbtree_root_hdr *h = t->header;
    h->leaf_allocs = 260;
    h->index_allocs = 3;
    h->leaf_frees = 5;
    h->index_frees = 0;
    h->leaf_nodes = 255;
    h->index_nodes = 3;  // 258 blocks: 1056768 bytes, just over 1 MiB
    h->leaf_entries = 57800;
    h->index_entries = 257;
    ASSERT_EQ(qtx_lrbtree_info_create(dir, t), 0);
    EXPECT_EQ(qtx_lrbtree_info_create(dir, t), -EEXIST);
    // The figures in brackets are nodes times fan out: 255 * 453 = 115515 and 3 * 340 = 1020. The
    // percentages round down, 57800 / 115515 to 50 and 257 / 1020 to 25, while memory rounds up,
    // so just over 1 MiB prints as 2.
    EXPECT_EQ(render_stats(dir),
              "depth: 2\nbits : 32\nleaf fan out: 453\nindex fan out: 340\nleaf allocs: 260\nindex allocs: 3\n"
              "leaf frees: 5\nindex frees: 0\nleaf nodes: 255 (115515)\nindex nodes: 3 (1020)\n"
              "leaf entries: 57800 (50%)\nindex entries: 257 (25%)\ntotal memory usage: 2MiB\n");
    // Without nodes the room for entries is 0. The percentage must then be printed as 0 and not
    // come from a division by zero.
    h->leaf_nodes = h->index_nodes = 0;
    EXPECT_NE(render_stats(dir).find("leaf entries: 57800 (0%)\nindex entries: 257 (0%)\ntotal memory usage: 0MiB\n"),
              std::string::npos);
    EXPECT_EQ(qtx_lrbtree_info_remove(dir), 0);
    kqtx_info_remove_node(&dir);
}

TEST_F(NodeTest, TheLeafDumpPrintsEntriesOnlyWhenAsked) {
    LRBTree *t = tree(32);
    qtx_mblk *lb = qtx_lrbtree_alloc_leaf(t), *ib = qtx_lrbtree_alloc_index(t, 1);
    u8 *leaf = qtx_mblk_data(lb);
    qtx_lrbtree_node_make_room(&t->leaf_geom, leaf, 0, 2);
    // The values need more than a signed 32-bit number: the position is 17179869182, and the next
    // entry's key of 4000000000 is above 2^31.
    qtx_lrbtree_leaf_write(false, qtx_lrbtree_slot(&t->leaf_geom, leaf, 0), 7, 3, 0x3FFFFFFFEull);
    qtx_lrbtree_leaf_write(false, qtx_lrbtree_slot(&t->leaf_geom, leaf, 1), 4000000000ull, 64, 16);
    // The log may already hold such lines from earlier calls, so only the growth of their number
    // is compared.
    const size_t before = log_matching("qtxinf").size();
    qtx_lrbtree_dump_leaf(t, leaf, 0);
    EXPECT_EQ(log_matching("qtxinf").size(), before);
    // Level 1 prints a single line for the leaf; level 2 adds one for each entry.
    qtx_lrbtree_dump_leaf(t, leaf, 1);
    EXPECT_EQ(log_matching("qtxinf").size(), before + 1);
    EXPECT_TRUE(log_matching("LFE").empty());
    qtx_lrbtree_dump_leaf(t, leaf, 2);
    EXPECT_EQ(log_matching(" LFE   0:               7,     3, 17179869182").size(), 1u);
    EXPECT_EQ(log_matching(" LFE   1:      4000000000,    64,         16").size(), 1u);
    const size_t after = log_matching("qtxinf").size();
    qtx_lrbtree_dump_leaf(t, qtx_mblk_data(ib), 2);
    EXPECT_EQ(log_matching("qtxinf").size(), after) << "index nodes are not dumped";
    qtx_mblk_put(log(), lb);
    qtx_mblk_put(log(), ib);
}

}  // namespace
