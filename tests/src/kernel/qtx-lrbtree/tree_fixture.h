// Range-tree tests: a log's metadata block cache over a channel on the model, and trees whose
// root blocks live in it, set up the way a new tree's header is written; trees built bottom-up
// and checked node by node; and an ordered map that every mapping of a tree is compared with.
#pragma once
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "devkit/module.h"
#include "qtx-lrbtree/path.h"
#include "store/log/log.h"
#include "store/map/mblk.h"
#include "metadata_fixture.h"

namespace treetest {

using namespace storetest;

// A window of metadata addresses for a tree's nodes.
constexpr u64 kBase = QTX_MBLK_TREE_NODES;
constexpr u64 kLimit = QTX_MBLK_TREE_NODES + 0x100000;

struct entry {
    u64 key;
    u32 length;
    u64 position;
};

class TreeTest : public MetadataTest {
  protected:
    void SetUp() override {
        MetadataTest::SetUp();
        start();
    }
    void before_teardown() override {
        for (LRBTree *t : trees_) qtx_lrbtree_free(t);
        trees_.clear();
    }

    // A tree of the key width with its root block at root, header written, no root node yet.
    LRBTree *tree(u32 key_bits, u64 base = kBase, u64 limit = kLimit, u64 root = QTX_MBLK_TREE_ROOTS) {
        LRBTree *t = nullptr;
        EXPECT_EQ(qtx_lrbtree_alloc(&t, log(), key_bits, base, limit), 0);
        if (!t) return nullptr;
        trees_.push_back(t);
        qtx_mblk *rb = nullptr;
        EXPECT_EQ(qtx_mblk_alloc(&rb, log(), QTX_MBLK_CAT_TREE_ROOT, root, QTX_MBLK_CREATE), 0);
        if (!rb) return t;
        t->root_block = rb;
        auto *h = reinterpret_cast<qtx_lrbtree_root_hdr *>(qtx_mblk_data(rb));
        h->version = QTX_LRBTREE_ROOT_VERSION;
        h->level = QTX_LRBTREE_ROOT_LEVEL;
        h->key_bits = key_bits;
        h->base = base;
        h->limit = limit;
        h->alloc_cursor = base + 1;
        t->header = h;
        return t;
    }

    // Writes the entries into an empty leaf.
    static void fill_leaf(LRBTree *t, qtx_mblk *leaf, const std::vector<entry> &content) {
        u8 *d = qtx_mblk_data(leaf);
        qtx_lrbtree_node_make_room(&t->leaf_geom, d, 0, static_cast<u32>(content.size()));
        for (u32 i = 0; i < content.size(); i++)
            EXPECT_EQ(qtx_lrbtree_leaf_write(qtx_lrbtree_wide(t), qtx_lrbtree_slot(&t->leaf_geom, d, i), content[i].key,
                                             content[i].length, content[i].position),
                      0);
    }
    // A tree built bottom-up from leaves holding these entries, `fan_out` leaves an index node.
    LRBTree *build(u32 bits, const std::vector<std::vector<entry>> &leaves, u32 fan_out, u64 limit = kLimit) {
        LRBTree *t = tree(bits, kBase, limit, QTX_MBLK_TREE_ROOTS + 8 * trees_.size());
        qtx_lrbtree_cursor cur{};
        qtx_lrbtree_path_init(t, &cur);
        cur.depth = 0;
        for (const auto &content : leaves) {
            qtx_mblk *leaf = qtx_lrbtree_alloc_leaf(t);
            EXPECT_NE(leaf, nullptr);
            if (!leaf) return t;
            fill_leaf(t, leaf, content);
            EXPECT_EQ(qtx_lrbtree_bulk_link_leaf(t, &cur, leaf, fan_out), 0);
            qtx_mblk_put(log(), leaf);
        }
        qtx_mblk *top = cur.levels[cur.depth].node;
        qtx_mblk_hold(top);
        t->root_node = top;
        t->depth = cur.depth;
        t->header->root_address = qtx_mblk_key(top);
        t->header->depth = static_cast<u32>(cur.depth);
        qtx_lrbtree_path_release(t, &cur);
        return t;
    }

    struct shape {
        u64 leaves = 0, index_nodes = 0, leaf_entries = 0, index_entries = 0;
        std::vector<u32> leaf_counts;
    };
    // Walks every node from the root: levels, types, separators equal to each child's first key,
    // every node held exactly once; the counters of the header agree.
    ::testing::AssertionResult check(LRBTree *t, shape *out = nullptr) {
        shape s;
        std::string why;
        std::function<void(qtx_mblk *, u32)> visit = [&](qtx_mblk *b, u32 level) {
            if (!why.empty()) return;
            u8 *d = qtx_mblk_data(b);
            const u32 n = qtx_lrbtree_count(d);
            if (qtx_mblk_refcount(b) != 1) why = "a node held " + std::to_string(qtx_mblk_refcount(b)) + " times";
            if (qtx_lrbtree_node_level(d) != level) why = "a node of level " + std::to_string(qtx_lrbtree_node_level(d)) + " at " + std::to_string(level);
            if (qtx_lrbtree_node_address(d) != qtx_mblk_key(b)) why = "a node's own address";
            if (d[1] != (level ? t->index_type : t->leaf_type)) why = "a node type";
            if (!why.empty()) return;
            if (level == 0) {
                s.leaves++;
                s.leaf_entries += n;
                s.leaf_counts.push_back(n);
                return;
            }
            s.index_nodes++;
            s.index_entries += n;
            if (n == 0 && level != static_cast<u32>(t->depth)) why = "an empty index node below the root";
            for (u32 i = 0; i < n && why.empty(); i++) {
                qtx_mblk *c = qtx_lrbtree_child(t, d, i);
                u8 *cd = qtx_mblk_data(c);
                const u64 first = qtx_lrbtree_count(cd) ? qtx_lrbtree_entry_key(t, level - 1, cd, 0) : 0;
                if (qtx_lrbtree_entry_key(t, level, d, i) != first)
                    why = "separator " + std::to_string(i) + " at level " + std::to_string(level);
                visit(c, level - 1);
            }
        };
        if (t->depth < 0 || !t->root_node) return ::testing::AssertionFailure() << "no root";
        visit(t->root_node, static_cast<u32>(t->depth));
        if (!why.empty()) return ::testing::AssertionFailure() << why;
        const qtx_lrbtree_root_hdr *h = t->header;
        if (h->leaf_nodes != s.leaves || h->index_nodes != s.index_nodes || h->leaf_entries != s.leaf_entries ||
            h->index_entries != s.index_entries || h->depth != static_cast<u32>(t->depth) ||
            h->root_address != qtx_mblk_key(t->root_node))
            return ::testing::AssertionFailure() << "header counters: leaves " << h->leaf_nodes << "/" << s.leaves
                                                 << " index " << h->index_nodes << "/" << s.index_nodes << " entries "
                                                 << h->leaf_entries << "/" << s.leaf_entries << " index entries "
                                                 << h->index_entries << "/" << s.index_entries;
        if (qtx_mblk_refcount(t->root_block) != 1) return ::testing::AssertionFailure() << "root block references";
        if (out) *out = s;
        return ::testing::AssertionSuccess();
    }
    // Blocks the cache holds beside the trees' nodes and root blocks.
    u64 stray_blocks() {
        u64 nodes = 0;
        for (LRBTree *t : trees_) nodes += qtx_lrbtree_blocks(t);
        return qtx_mblk_count(log()) - nodes;
    }

    std::vector<LRBTree *> trees_;
};

struct ent {
    u32 length;
    u64 position;
    bool operator==(const ent &o) const { return length == o.length && position == o.position; }
};
using oracle = std::map<u64, ent>;

struct cut {
    u64 sector, position;
    u32 length;
    bool operator==(const cut &o) const { return sector == o.sector && position == o.position && length == o.length; }
};

struct run {
    bool data;
    u64 first, count, position;
    bool operator==(const run &o) const {
        return data == o.data && first == o.first && count == o.count && (!data || position == o.position);
    }
};

constexpr u64 kRoot = QTX_MBLK_TREE_ROOTS;
constexpr u64 kLbaBase = 1000000;

// Trees made as a new device makes them, whose mappings, walks, invalidations and counters are
// compared with the ordered map, and saved, reloaded and attached again as a checkpoint would.
class MappingTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        ASSERT_EQ(qtx_lrbtree_init_tables(), 0);
        lg = log();
        ASSERT_GT(lg->stride, 64u);
        ASSERT_GT(lg->leb_count, 2u);
        packets = qtx_log_leb_packets(lg, lg->first_leb);
        ASSERT_GT(packets, 128u);
        for (u32 l = 0; l < lg->leb_count; l++) lg->lebs[lg->first_leb + l].sequence = 100 + l;
    }

    LRBTree *make(u32 bits, u64 root = kRoot) {
        LRBTree *t = nullptr;
        EXPECT_EQ(qtx_lrbtree_alloc(&t, log(), bits, kBase, kLimit), 0);
        trees_.push_back(t);
        t->lba_base = kLbaBase;
        EXPECT_EQ(qtx_lrbtree_create(t, root), 0);
        qtx_lrbtree_set_invalidate(t, record_cut, this);
        return t;
    }
    static int record_cut(LRBTree *, void *data, u64 sector, u64 position, u32 length, void *arg) {
        auto *self = static_cast<MappingTest *>(data);
        self->cuts.push_back({sector, position, length});
        return arg ? *static_cast<int *>(arg) : 0;
    }

    // A position of the n-th LEB of the log whose packets run on for at least 64 in that LEB.
    u64 pos(u32 leb, u32 packet) const { return qtx_log_position_make(lg, (u16)(lg->first_leb + leb), packet); }

    // Every run the walk reports over a window, data and empty.
    std::vector<run> walk(LRBTree *t, u64 first, u64 count, u32 flags = 0, int *rc_out = nullptr) {
        std::vector<run> out;
        qtx_lrbtree_ops ops{
            [](u64 f, u64 c, void *a, u64 p, qtx_lrbtree_entry_copy *) {
                static_cast<std::vector<run> *>(a)->push_back({true, f, c, p});
                return 0;
            },
            [](u64 f, u64 c, void *a) {
                static_cast<std::vector<run> *>(a)->push_back({false, f, c, 0});
                return 0;
            },
            nullptr};
        const int rc = qtx_lrbtree_for_each_range(t, first, count, &ops, &out, flags);
        if (rc_out) *rc_out = rc;
        else EXPECT_EQ(rc, 0);
        return out;
    }
    // The tree's entries: a walk over every key, one data run per entry.
    oracle entries(LRBTree *t) {
        oracle m;
        const u64 top = qtx_lrbtree_wide(t) ? QTX_LRBTREE_KEY48_MAX : QTX_LRBTREE_KEY32_MAX;
        for (const run &r : walk(t, 0, top))
            if (r.data) m[r.first] = {(u32)r.count, r.position};
        return m;
    }
    // What the oracle's walk reports over a window, runs cut at the window's edges.
    static std::vector<run> expect_walk(const oracle &m, u64 first, u64 count) {
        std::vector<run> out;
        const u64 end = first + count;
        u64 at = first;
        auto it = m.lower_bound(first);
        if (it != m.begin() && std::prev(it)->first + std::prev(it)->second.length > first) --it;
        for (; it != m.end() && it->first < end; ++it) {
            const u64 k = it->first, e = std::min(k + it->second.length, end);
            if (k > at) out.push_back({false, at, k - at, 0});
            const u64 from = std::max(k, at);
            out.push_back({true, from, e - from, it->second.position + (from - k)});
            at = e;
        }
        if (at < end) out.push_back({false, at, end - at, 0});
        return out;
    }
    // The same runs merged as merge mode does: a data run that starts in the LEB and at the
    // packet where the previous one ends joins it.
    std::vector<run> merged(const std::vector<run> &runs) const {
        std::vector<run> out;
        for (const run &r : runs) {
            if (r.data && !out.empty() && out.back().data && out.back().first + out.back().count == r.first &&
                (out.back().position - 16) / lg->stride == (r.position - 16) / lg->stride &&
                out.back().position + out.back().count == r.position)
                out.back().count += r.count;
            else
                out.push_back(r);
        }
        return out;
    }
    // The oracle's update: the removed stretches (absolute sectors) and the net change.
    i64 apply(oracle &m, u64 first, u64 count, u64 position, u64 seq, std::vector<cut> *removed) const {
        const u64 end = first + count;
        i64 net = 0;
        auto it = m.lower_bound(first);
        if (it != m.begin() && std::prev(it)->first + std::prev(it)->second.length > first) --it;
        std::vector<std::pair<u64, ent>> keep;
        while (it != m.end() && it->first < end) {
            const u64 k = it->first;
            const ent e = it->second;
            if (seq && seq != QTX_LRBTREE_TRIM_ALL && !older(e.position, seq)) {
                ++it;
                continue;
            }
            const u64 lo = std::max(k, first), hi = std::min(k + e.length, end);
            removed->push_back({lo + kLbaBase, e.position + (lo - k), (u32)(hi - lo)});
            net -= (i64)(hi - lo);
            it = m.erase(it);
            if (k < first) keep.push_back({k, {(u32)(first - k), e.position}});
            if (k + e.length > end) keep.push_back({end, {(u32)(k + e.length - end), e.position + (end - k)}});
        }
        for (auto &p : keep) m[p.first] = p.second;
        if (!seq) {
            m[first] = {(u32)count, position};
            net += (i64)count;
        }
        return net;
    }
    bool older(u64 position, u64 seq) const {
        if (position < 16) return false;
        const u64 leb = (position - 16) / lg->stride, packet = (position - 16) % lg->stride;
        return (i64)((lg->lebs[leb].sequence << 24 | packet) - seq) < 0;
    }

    // Separators equal their child's first key, entries ascend without overlap, the counters hold.
    ::testing::AssertionResult sound(LRBTree *t, const oracle &want) {
        std::string why;
        u64 mapped = 0, leaf_entries = 0;
        std::function<void(qtx_mblk *, u32)> visit = [&](qtx_mblk *b, u32 level) {
            u8 *d = qtx_mblk_data(b);
            const u32 n = qtx_lrbtree_count(d);
            if (qtx_lrbtree_node_level(d) != level) why = "level";
            if (level == 0) {
                leaf_entries += n;
                for (u32 i = 0; i < n; i++) mapped += qtx_lrbtree_leaf_length(qtx_lrbtree_wide(t), qtx_lrbtree_slot(&t->leaf_geom, d, i));
                return;
            }
            for (u32 i = 0; i < n && why.empty(); i++) {
                qtx_mblk *c = qtx_lrbtree_child(t, d, i);
                u8 *cd = qtx_mblk_data(c);
                if (qtx_lrbtree_count(cd) && qtx_lrbtree_entry_key(t, level, d, i) != qtx_lrbtree_entry_key(t, level - 1, cd, 0))
                    why = "separator";
                if (qtx_mblk_refcount(c) != 1) why = "references";
                visit(c, level - 1);
            }
        };
        visit(t->root_node, (u32)t->depth);
        if (!why.empty()) return ::testing::AssertionFailure() << why;
        const oracle got = entries(t);
        u64 last_end = 0;
        for (auto &p : got) {
            if (p.first < last_end) return ::testing::AssertionFailure() << "overlap at " << p.first;
            last_end = p.first + p.second.length;
        }
        if (got != want) {
            auto a = got.begin(), b = want.begin();
            while (a != got.end() && b != want.end() && a->first == b->first && a->second == b->second) ++a, ++b;
            return ::testing::AssertionFailure() << got.size() << " entries, " << want.size() << " wanted; first difference at "
                                                 << (a != got.end() ? a->first : ~0ull) << " / " << (b != want.end() ? b->first : ~0ull);
        }
        if (t->header->mapped_sectors != mapped || t->header->leaf_entries != leaf_entries)
            return ::testing::AssertionFailure() << "counters " << t->header->mapped_sectors << "/" << mapped;
        return ::testing::AssertionSuccess();
    }

    // The device goes away and comes back: every cached block is copied out, the cache is
    // emptied and filled again from the copies as a checkpoint loader would, and a fresh record
    // attaches from the root block.
    // A block left out of the copies (missing), or copies changed by `edit` as the flash might
    // have changed them, make the attach fail with `expect`.
    using block_image = std::map<u64, std::array<u8, QTX_MBLK_BYTES>>;
    LRBTree *reload(LRBTree *t, u64 missing = 0, int expect = 0, const std::function<void(block_image &)> &edit = nullptr) {
        EXPECT_EQ(qtx_lrbtree_save(t), 0);
        block_image image;
        qtx_mblk_for_each(
            log(),
            [](qtx_log *l, qtx_mblk *b, void *arg, int) {
                auto &img = (*static_cast<block_image *>(arg))[qtx_mblk_key(b)];
                std::memcpy(img.data(), qtx_mblk_data(b), QTX_MBLK_BYTES);
                qtx_mblk_put(l, b);
                return 0;
            },
            &image);
        const u32 bits = t->key_bits;
        qtx_lrbtree_free(t);
        trees_.erase(std::find(trees_.begin(), trees_.end(), t));
        EXPECT_EQ(qtx_mblk_cache_free(log()), 0);
        EXPECT_EQ(qtx_mblk_cache_init(log()), 0);
        if (edit) edit(image);
        for (auto &p : image) {
            if (p.first == missing) continue;
            qtx_mblk *b = nullptr;
            EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_BY_ADDRESS, p.first, QTX_MBLK_CREATE), 0);
            std::memcpy(qtx_mblk_data(b), p.second.data(), QTX_MBLK_BYTES);
            qtx_mblk_put(log(), b);
        }
        LRBTree *n = nullptr;
        EXPECT_EQ(qtx_lrbtree_alloc(&n, log(), bits, 0, 0), 0);
        trees_.push_back(n);
        n->lba_base = kLbaBase;
        qtx_lrbtree_set_invalidate(n, record_cut, this);
        EXPECT_EQ(qtx_lrbtree_attach(n, kRoot), expect);
        return n;
    }

    // Random updates over a window of keys, and the mapped sectors the model counts.
    struct random_updates {
        std::mt19937_64 rng;
        u64 origin, space, big_trim;
        u64 mapped = 0;
        u64 last_first = 0, last_pos = 0, last_count = 0;
        u64 below(u64 n) { return rng() % n; }
    };
    // n entries of 4 sectors, one every 8 keys from the window's origin, in the tree and the model.
    ::testing::AssertionResult prefill_every_eighth(LRBTree *t, oracle &want, random_updates &r, u32 n) {
        for (u32 i = 0; i < n; i++) {
            const u64 p = pos(i % lg->leb_count, i % (packets - 64));
            const int rc = qtx_lrbtree_add(t, r.origin + 8ull * i, 4, p, nullptr, nullptr);
            if (rc) return ::testing::AssertionFailure() << "add " << i << ": " << rc;
            want[r.origin + 8ull * i] = {4, p};
            r.mapped += 4;
        }
        return ::testing::AssertionSuccess();
    }
    // One random update of the tree and the model together: mostly inserts, now and then one that
    // follows the last on the media as streams do; trims, a few of them long; conditional trims.
    // The invalidations and the mapped-sector counter must be the model's.
    ::testing::AssertionResult random_update(LRBTree *t, oracle &want, random_updates &r) {
        const u32 kind = (u32)r.below(100);
        u64 first = r.origin + r.below(r.space);
        cuts.clear();
        std::vector<cut> expect_cuts;
        u64 delta = 0;
        int rc;
        if (kind < 80) {
            const u64 count = 1 + r.below(64);
            const u32 leb = (u32)r.below(lg->leb_count);
            u64 p = pos(leb, (u32)r.below(packets - 64));
            if (r.below(4) == 0 && r.last_count && (r.last_pos - 16) % lg->stride + r.last_count + 64 < packets) {
                p = r.last_pos + r.last_count;
                first = r.last_first + r.last_count;
            }
            r.last_first = first, r.last_pos = p, r.last_count = count;
            r.mapped += (u64)apply(want, first, count, p, 0, &expect_cuts);
            rc = qtx_lrbtree_update(t, first, count, p, 0, &delta, nullptr);
        } else if (kind < 95) {
            const u64 count = 1 + r.below(kind < 92 ? 200 : kind < 94 ? 1500 : r.big_trim);
            r.mapped += (u64)apply(want, first, count, 0, QTX_LRBTREE_TRIM_ALL, &expect_cuts);
            rc = qtx_lrbtree_update(t, first, count, 0, QTX_LRBTREE_TRIM_ALL, &delta, nullptr);
        } else {
            const u64 count = 1 + r.below(500);
            const u64 seq = (lg->lebs[lg->first_leb + r.below(lg->leb_count)].sequence << 24) + r.below(packets);
            r.mapped += (u64)apply(want, first, count, 0, seq, &expect_cuts);
            rc = qtx_lrbtree_update(t, first, count, 0, seq, &delta, nullptr);
        }
        if (rc) return ::testing::AssertionFailure() << "update " << rc << ", kind " << kind << " first " << first;
        if (cuts != expect_cuts) return ::testing::AssertionFailure() << "invalidations, kind " << kind << " first " << first;
        if (qtx_lrbtree_mapped_sectors(t) != r.mapped)
            return ::testing::AssertionFailure() << "mapped sectors " << qtx_lrbtree_mapped_sectors(t) << "/" << r.mapped;
        return ::testing::AssertionSuccess();
    }

    qtx_log *lg = nullptr;
    u32 packets = 0;
    std::vector<cut> cuts;
};

}  // namespace treetest
