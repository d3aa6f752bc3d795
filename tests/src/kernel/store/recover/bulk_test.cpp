#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "../../qtx-lrbtree/tree_fixture.h"
#include "devkit/params.h"
#include "store/recover/rmap.h"
#include "store/recover/rsort.h"
#include "store/validity/bitarray.h"
#include "store/validity/vbm.h"

namespace {

using namespace treetest;

// One thing the scan finds, in log order: a data run at its packets, or a trim note at its
// packet whose range has no sequence (0) or the sequence it was taken at.
struct op {
    bool data;
    u64 first, count;
    u16 leb;
    u32 packet;
    u64 seq;
};

using sectors = std::map<u64, u64>;  // sector -> position of its newest copy

enum class path { direct, rmap, rsort, rsort_split, rsort_full };

class BulkTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        ASSERT_EQ(qtx_lrbtree_init_tables(), 0);
        // Sequences run against the LEB numbers, so that the ring order is not the LEB order, and
        // start late enough for a trim to be older than the whole ring.
        std::vector<u64> seqs;
        u64 s = QTX_LEB_SEQ_FIRST + 10 * QTX_LEB_SEQ_STEP;
        for (int i = 0; i < 4; i++, s = qtx_leb_seq_after(s)) seqs.insert(seqs.begin(), s);
        ASSERT_EQ(write_openers({2, 3, 4, 5}, small_format(), seqs), 0);
        ASSERT_EQ(attach_ring(), 0);
        ASSERT_EQ(qtx_vbm_create_bitmap(log()), 0);
        lg = log();
        d = lg->data_packets;
        ASSERT_GT(d, 64u);
        for (u16 l = lg->head; ring.size() < lg->ring_count; l = lg->lebs[l].next) ring.push_back(l);
        ASSERT_EQ(ring.front(), 5u);
    }
    void before_teardown() override {
        qtx_rmap_destroy(&rm);
        qtx_rsort_destroy(&rs);
        TreeTest::before_teardown();
        EXPECT_EQ(qtx_sparse_bitmap_destroy(&log()->valid_bits), 0);
    }

    // An empty tree as a new forward map has it.
    LRBTree *fresh(u32 bits) {
        const u64 n = trees_.size();
        LRBTree *t = nullptr;
        EXPECT_EQ(qtx_lrbtree_alloc(&t, log(), bits, kBase + n * 0x100000, kBase + (n + 1) * 0x100000), 0);
        if (!t) return nullptr;
        trees_.push_back(t);
        EXPECT_EQ(qtx_lrbtree_create(t, kRoot + 8 * n), 0);
        // As the forward map does: what an update removes is no longer valid.
        qtx_lrbtree_set_invalidate(
            t,
            [](LRBTree *, void *data, u64, u64 position, u32 length, void *) {
                qtx_log *l = static_cast<qtx_log *>(data);
                return qtx_vbm_clear_bits(l, qtx_log_position_leb(l, position), qtx_log_position_packet(l, position), length);
            },
            log());
        return t;
    }

    u64 seq_key(u64 position) const {
        const u16 l = qtx_log_position_leb(lg, position);
        return lg->lebs[l].sequence << 24 | qtx_log_position_packet(lg, position);
    }

    // A random scan filling the ring: mostly data runs (a few long), trims of all sizes, half of
    // them carrying the sequence of an earlier trim note (a trim recorded late).
    std::vector<op> workload(u32 seed, u64 space) {
        std::mt19937_64 rng(seed);
        std::vector<op> ops;
        std::vector<u64> notes;
        for (u16 l : ring) {
            for (u32 p = 0; p < d;) {
                const u32 kind = (u32)(rng() % 100);
                op o{};
                o.leb = l;
                o.packet = p;
                o.first = rng() % space;
                if (kind < 75) {
                    const u64 cap = std::min<u64>(rng() % 8 ? 24 : 200, d - p);
                    o.data = true;
                    o.count = std::min<u64>(1 + rng() % cap, space - o.first);
                    p += (u32)o.count;
                } else {
                    o.count = 1 + rng() % (kind < 95 ? 100 : space);
                    notes.push_back(seq_key(qtx_log_position_make(lg, l, p)));
                    if (rng() % 2) o.seq = notes[rng() % notes.size()];
                    p++;
                }
                ops.push_back(o);
            }
        }
        return ops;
    }

    void apply(sectors &m, const op &o) const {
        for (u64 k = 0; k < o.count; k++) {
            if (o.data) {
                m[o.first + k] = qtx_log_position_make(lg, o.leb, o.packet + (u32)k);
                continue;
            }
            auto it = m.find(o.first + k);
            if (it != m.end() && (!o.seq || seq_key(it->second) < o.seq)) m.erase(it);
        }
    }
    sectors oracle(const std::vector<op> &ops) const {
        sectors m;
        for (const op &o : ops) apply(m, o);
        return m;
    }

    // The tree's data runs, one an entry, over keys [first, first + count) (all when 0).
    std::vector<run> walk_runs(LRBTree *t, u64 first = 0, u64 count = 0) {
        std::vector<run> runs;
        qtx_lrbtree_ops ops{[](u64 f, u64 c, void *a, u64 p, qtx_lrbtree_entry_copy *) {
                                static_cast<std::vector<run> *>(a)->push_back({true, f, c, p});
                                return 0;
                            },
                            nullptr, nullptr};
        if (!count) count = qtx_lrbtree_wide(t) ? QTX_LRBTREE_KEY48_MAX : QTX_LRBTREE_KEY32_MAX;
        EXPECT_EQ(qtx_lrbtree_for_each_range(t, first, count, &ops, &runs, 0), 0);
        return runs;
    }
    // The tree's mappings, sector by sector, keys moved by base.
    sectors read(LRBTree *t, u64 base = 0) {
        sectors m;
        for (const run &r : walk_runs(t))
            for (u64 k = 0; k < r.count; k++) m[base + r.first + k] = r.position + k;
        return m;
    }

    // The validity bitmap marks exactly the packets the map names, and each LEB's count agrees;
    // then every mark is taken back for the next build.
    ::testing::AssertionResult valid_matches(const sectors &m) {
        std::map<u16, std::vector<bool>> want;
        for (u16 l : ring) want[l].assign(d, false);
        for (auto &p : m) want[qtx_log_position_leb(lg, p.second)][qtx_log_position_packet(lg, p.second)] = true;
        for (auto &w : want) {
            u32 n = 0;
            for (u32 p = 0; p < d; p++) {
                const int bit = qtx_vbm_test_bit(lg, w.first, p);
                if (bit != (w.second[p] ? 1 : 0))
                    return ::testing::AssertionFailure() << "LEB " << w.first << " packet " << p << " bit " << bit;
                n += w.second[p];
            }
            if (lg->lebs[w.first].valid != n)
                return ::testing::AssertionFailure() << "LEB " << w.first << " valid " << lg->lebs[w.first].valid << "/" << n;
        }
        for (auto &p : m)
            if (qtx_vbm_clear_bits(lg, qtx_log_position_leb(lg, p.second), qtx_log_position_packet(lg, p.second), 1))
                return ::testing::AssertionFailure() << "clearing";
        for (u16 l : ring)
            if (lg->lebs[l].valid) return ::testing::AssertionFailure() << "LEB " << l << " still has valid packets";
        return ::testing::AssertionSuccess();
    }

    // The forward map's own way: an update a leaf entry at a time, or a trim.
    void direct(LRBTree *t, const op &o) {
        if (!o.data) {
            ASSERT_EQ(qtx_lrbtree_update(t, o.first, o.count, 0, o.seq ? o.seq : QTX_LRBTREE_TRIM_ALL, nullptr, nullptr), 0);
            return;
        }
        for (u64 k = 0; k < o.count; k += QTX_LRBTREE_MAX_LENGTH) {
            const u64 n = std::min<u64>(QTX_LRBTREE_MAX_LENGTH, o.count - k);
            ASSERT_EQ(qtx_lrbtree_update(t, o.first + k, n, qtx_log_position_make(lg, o.leb, o.packet + (u32)k), 0, nullptr,
                                         nullptr),
                      0);
        }
        ASSERT_EQ(qtx_vbm_set_bits(lg, o.leb, o.packet, (u32)o.count), 0);
    }
    int to_rsort(const op &o) {
        if (o.data) return qtx_rsort_push(rs, o.first, o.count, o.leb, o.packet);
        if (o.seq) return qtx_rsort_insert(rs, o.first, o.count, o.seq);
        return qtx_rsort_append(rs, o.first, o.count, o.leb, o.packet);
    }
    void to_rmap(const op &o) {
        if (o.data) qtx_rmap_set_run(rm, o.first, o.count, o.leb, o.packet);
        else if (o.seq) qtx_rmap_clear_older(rm, o.first, o.count, o.seq);
        else qtx_rmap_clear_range(rm, o.first, o.count);
    }

    // Builds the forward map of the scan one way; the mappings, keys made absolute.
    sectors rebuild(path how, const std::vector<op> &ops, u64 space, u64 limit = 0) {
        sectors out;
        LRBTree *a = fresh(32);
        switch (how) {
        case path::direct:
            for (const op &o : ops) direct(a, o);
            break;
        case path::rmap:
            EXPECT_EQ(qtx_rmap_create(&rm, space, lg), 0);
            for (const op &o : ops) to_rmap(o);
            EXPECT_EQ(qtx_rmap_build(rm, 0, space, a, 85), 0);
            qtx_rmap_destroy(&rm);
            break;
        case path::rsort:
        case path::rsort_split: {
            EXPECT_EQ(qtx_rsort_create(&rs, 1u << 20, lg, nullptr), 0);
            for (const op &o : ops) EXPECT_EQ(to_rsort(o), 0);
            EXPECT_EQ(qtx_rsort_sort(rs, how == path::rsort ? 0 : limit), 0);
            LRBTree *b = how == path::rsort ? nullptr : fresh(48);
            EXPECT_EQ(qtx_rsort_load_trees(rs, a, b, limit, 85), 0);
            qtx_rsort_destroy(&rs);
            if (b) {
                EXPECT_TRUE(check(b));
                out = read(b, limit);
                for (auto &p : out) EXPECT_GE(p.first, limit);
            }
            break;
        }
        case path::rsort_full: {
            // Half way through the scan the sort cannot take a LEB's worth of entries: the map is
            // built from what it holds and the scan goes on with direct updates.
            EXPECT_EQ(qtx_rsort_create(&rs, 1u << 20, lg, nullptr), 0);
            size_t i = 0;
            for (; i < ops.size() && ops[i].leb != ring[2]; i++) EXPECT_EQ(to_rsort(ops[i]), 0);
            EXPECT_EQ(qtx_rsort_reserve(rs, 0xFFFE0000u), -ENOMEM);
            EXPECT_EQ(qtx_rsort_reserve(rs, 4u << 20), -ENOSPC);
            EXPECT_EQ(qtx_rsort_sort(rs, 0), 0);
            EXPECT_EQ(qtx_rsort_load_trees(rs, a, nullptr, 0, 85), 0);
            qtx_rsort_destroy(&rs);
            for (; i < ops.size(); i++) direct(a, ops[i]);
            break;
        }
        }
        EXPECT_TRUE(check(a));
        for (auto &p : read(a)) {
            if (how == path::rsort_split) {
                EXPECT_LT(p.first, limit);
            }
            out[p.first] = p.second;
        }
        return out;
    }

    qtx_log *lg = nullptr;
    u32 d = 0;
    std::vector<u16> ring;
    qtx_rmap *rm = nullptr;
    qtx_rsort *rs = nullptr;
};

// Every way of building the map from the same scan gives the ordered map's mappings, and leaves
// validity marking exactly the mapped packets.
TEST_F(BulkTest, RebuildPathsGiveTheSameMap) {
    constexpr u64 kSpace = 3000;
    const struct {
        path how;
        const char *name;
    } paths[] = {
        {path::direct, "direct"},          {path::rmap, "rmap"},           {path::rsort, "rsort"},
        {path::rsort_split, "rsort split"}, {path::rsort_full, "rsort full"},
    };
    for (u32 seed : {1u, 2u, 3u, 4u}) {
        const std::vector<op> ops = workload(seed, kSpace);
        const sectors want = oracle(ops);
        ASSERT_GT(want.size(), 100u);
        for (const auto &p : paths) {
            SCOPED_TRACE(::testing::Message() << p.name << " seed " << seed);
            const u64 limit = 1 + seed * 577;
            const sectors got = rebuild(p.how, ops, kSpace, limit);
            ASSERT_EQ(got.size(), want.size());
            ASSERT_TRUE(got == want);
            ASSERT_TRUE(valid_matches(want));
        }
    }
}

// Overlaps by age, whatever the order of recording, and the trims between writes.
TEST_F(BulkTest, OverlapsResolvedByAge) {
    const u16 old_leb = ring[0], new_leb = ring[3];
    const u64 trim_at = seq_key(qtx_log_position_make(lg, ring[1], 7));
    const struct {
        const char *name;
        std::vector<op> ops;
    } cases[] = {
        {"newer pushed first", {{true, 100, 50, new_leb, 0, 0}, {true, 90, 80, old_leb, 0, 0}}},
        {"older inside newer", {{true, 80, 100, new_leb, 10, 0}, {true, 100, 10, old_leb, 3, 0}}},
        {"newer inside older", {{true, 100, 10, new_leb, 3, 0}, {true, 80, 100, old_leb, 10, 0}}},
        {"same start", {{true, 100, 20, old_leb, 0, 0}, {true, 100, 5, new_leb, 30, 0}, {true, 100, 10, ring[1], 40, 0}}},
        {"sequenced trim between writes",
         {{true, 100, 40, old_leb, 0, 0}, {true, 120, 40, ring[2], 0, 0}, {false, 90, 100, ring[3], 5, trim_at}}},
        // A trim's sequence at the first packet of a run keeps the run, and removes the run before.
        {"sequenced trim at a data packet",
         {{true, 100, 15, ring[1], 0, 0},
          {true, 110, 20, ring[1], 15, 0},
          {false, 90, 60, ring[2], 0, seq_key(qtx_log_position_make(lg, ring[1], 15))}}},
        {"sequenced trim past a LEB's data",
         {{true, 100, 20, ring[1], d - 20, 0},
          {true, 130, 5, ring[2], 0, 0},
          {false, 90, 60, ring[3], 0, lg->lebs[ring[1]].sequence << 24 | (d + 5)}}},
        {"sequenced trim older than the head", {{true, 100, 40, old_leb, 0, 0}, {false, 90, 100, ring[3], 5, 1}}},
        {"unsequenced trim then rewrite",
         {{true, 100, 40, old_leb, 0, 0}, {false, 110, 10, ring[1], 3, 0}, {true, 115, 2, ring[2], 9, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The oracle takes the entries in log order, the sort as listed.
        std::vector<op> in_log = c.ops;
        auto age = [&](const op &o) {
            return std::make_pair(std::find(ring.begin(), ring.end(), o.leb) - ring.begin(), o.packet);
        };
        std::stable_sort(in_log.begin(), in_log.end(), [&](const op &x, const op &y) { return age(x) < age(y); });
        const sectors want = oracle(in_log);
        ASSERT_EQ(qtx_rsort_create(&rs, 1000, lg, nullptr), 0);
        for (const op &o : c.ops) ASSERT_EQ(to_rsort(o), 0);
        ASSERT_EQ(qtx_rsort_sort(rs, 0), 0);
        LRBTree *t = fresh(32);
        ASSERT_EQ(qtx_rsort_load_trees(rs, t, nullptr, 0, 85), 0);
        qtx_rsort_destroy(&rs);
        ASSERT_TRUE(check(t));
        EXPECT_TRUE(read(t) == want);
        EXPECT_TRUE(valid_matches(want));
        // The reverse map sees the scan in log order.
        ASSERT_EQ(qtx_rmap_create(&rm, 1000, lg), 0);
        for (const op &o : in_log) to_rmap(o);
        LRBTree *u = fresh(32);
        ASSERT_EQ(qtx_rmap_build(rm, 0, 1000, u, 85), 0);
        qtx_rmap_destroy(&rm);
        ASSERT_TRUE(check(u));
        EXPECT_TRUE(read(u) == want);
        EXPECT_TRUE(valid_matches(want));
    }
}

// What the trims report to the scan: set slots found, older copies cleared.
TEST_F(BulkTest, ReverseMapTrimResults) {
    ASSERT_EQ(qtx_rmap_create(&rm, 500, lg), 0);
    qtx_rmap_set_run(rm, 10, 20, ring[0], 0);
    qtx_rmap_set_run(rm, 20, 20, ring[2], 0);
    // A run reaching past the slots keeps what fits.
    qtx_rmap_set_run(rm, 490, 30, ring[3], 0);
    const u64 mid = seq_key(qtx_log_position_make(lg, ring[1], 0));
    EXPECT_EQ(qtx_rmap_clear_older(rm, 0, 100, mid), 10u);   // sectors 10-19 of the oldest LEB
    EXPECT_EQ(qtx_rmap_clear_older(rm, 0, 100, mid), 0u);
    EXPECT_EQ(qtx_rmap_clear_range(rm, 0, 20), 0);
    EXPECT_EQ(qtx_rmap_clear_range(rm, 35, 10), 1);
    EXPECT_EQ(qtx_rmap_clear_range(rm, 600, 10), 0);
    EXPECT_EQ(qtx_rmap_clear_older(rm, 495, ~0ull, ~0ull), 5u);
    LRBTree *t = fresh(32);
    ASSERT_EQ(qtx_rmap_build(rm, 0, 500, t, 85), 0);
    sectors want;
    for (u64 s = 20; s < 35; s++) want[s] = qtx_log_position_make(lg, ring[2], (u32)(s - 20));
    for (u64 s = 490; s < 495; s++) want[s] = qtx_log_position_make(lg, ring[3], (u32)(s - 490));
    ASSERT_TRUE(check(t));
    EXPECT_TRUE(read(t) == want);
    EXPECT_TRUE(valid_matches(want));
}

// Leaf entries of at most 64 sectors, leaves filled to 85 percent but the last, and an empty scan
// leaving the trees empty; the same shape from both builds.
TEST_F(BulkTest, BuiltTreeShape) {
    // 200 consecutive sectors, then 1000 one-sector runs apart from one another.
    std::vector<op> ops{{true, 0, 200, ring[0], 0, 0}};
    for (u32 i = 0; i < 1000; i++) ops.push_back({true, 1000 + 2ull * i, 1, ring[1 + i % 3], i / 3, 0});
    for (int use_rmap = 0; use_rmap < 2; use_rmap++) {
        SCOPED_TRACE(use_rmap ? "rmap" : "rsort");
        LRBTree *t = fresh(32);
        if (use_rmap) {
            ASSERT_EQ(qtx_rmap_create(&rm, 4000, lg), 0);
            for (const op &o : ops) to_rmap(o);
            ASSERT_EQ(qtx_rmap_build(rm, 0, 4000, t, 85), 0);
            qtx_rmap_destroy(&rm);
        } else {
            ASSERT_EQ(qtx_rsort_create(&rs, 2000, lg, nullptr), 0);
            for (const op &o : ops) ASSERT_EQ(to_rsort(o), 0);
            ASSERT_EQ(qtx_rsort_sort(rs, 0), 0);
            ASSERT_EQ(qtx_rsort_load_trees(rs, t, nullptr, 0, 85), 0);
            qtx_rsort_destroy(&rs);
        }
        shape s;
        ASSERT_TRUE(check(t, &s));
        EXPECT_EQ(s.leaf_counts, (std::vector<u32>{385, 385, 234}));
        EXPECT_EQ(qtx_lrbtree_mapped_sectors(t), 1200u);
        std::vector<u64> lengths;
        for (const run &r : walk_runs(t, 0, 200)) lengths.push_back(r.count);
        EXPECT_EQ(lengths, (std::vector<u64>{64, 64, 64, 8}));
        EXPECT_TRUE(valid_matches(oracle(ops)));
    }
    // Nothing recorded: both sentinels, and two trees still empty and sound.
    ASSERT_EQ(qtx_rsort_create(&rs, 10, lg, nullptr), 0);
    ASSERT_EQ(qtx_rsort_sort(rs, 500), 0);
    EXPECT_EQ(rs->used, 2u);
    LRBTree *a = fresh(32), *b = fresh(48);
    ASSERT_EQ(qtx_rsort_load_trees(rs, a, b, 500, 85), 0);
    for (LRBTree *t : {a, b}) {
        ASSERT_TRUE(check(t));
        EXPECT_EQ(qtx_lrbtree_leaf_entries(t), 0u);
        EXPECT_TRUE(read(t).empty());
    }
}

// A run crossing the sort limit is split there, the rest keyed from the second tree's first sector.
TEST_F(BulkTest, RunAcrossTheLimitIsSplit) {
    ASSERT_EQ(qtx_rsort_create(&rs, 100, lg, nullptr), 0);
    ASSERT_EQ(qtx_rsort_push(rs, 990, 30, ring[1], 4), 0);
    ASSERT_EQ(qtx_rsort_push(rs, 1000, 2, ring[0], 0), 0);  // older, at the limit: hidden
    ASSERT_EQ(qtx_rsort_sort(rs, 1000), 0);
    LRBTree *a = fresh(32), *b = fresh(48);
    ASSERT_EQ(qtx_rsort_load_trees(rs, a, b, 1000, 85), 0);
    ASSERT_TRUE(check(a));
    ASSERT_TRUE(check(b));
    const u64 p = qtx_log_position_make(lg, ring[1], 4);
    EXPECT_EQ(walk_runs(a), (std::vector<run>{{true, 990, 10, p}}));
    EXPECT_EQ(walk_runs(b), (std::vector<run>{{true, 0, 20, p + 10}}));
}

// The sort fills up at its capacity: the entries it took still load, and the caller goes on.
TEST_F(BulkTest, FullSortStillLoads) {
    ASSERT_EQ(qtx_rsort_create(&rs, 0, lg, nullptr), 0);
    u64 pushed = 0;
    int rc = 0;
    for (;; pushed++) {
        rc = qtx_rsort_push(rs, 3 * pushed, 1, ring[pushed % 4], (u32)(pushed / 4 % d));
        if (rc) break;
    }
    EXPECT_EQ(rc, -ENOSPC);
    EXPECT_EQ(pushed, QTX_RSORT_CHUNK - 2);
    EXPECT_EQ(qtx_rsort_load_trees(rs, fresh(32), nullptr, 0, 85), -EINVAL);  // not sorted yet
    ASSERT_EQ(qtx_rsort_sort(rs, 0), 0);
    EXPECT_EQ(qtx_rsort_push(rs, 0, 1, ring[0], 0), -EINVAL);
    LRBTree *t = fresh(32);
    ASSERT_EQ(qtx_rsort_load_trees(rs, t, nullptr, 0, 85), 0);
    qtx_rsort_destroy(&rs);
    ASSERT_TRUE(check(t));
    const sectors got = read(t);
    ASSERT_EQ(got.size(), pushed);
    // Later copies of the same packets' LEBs overwrote earlier ones only where the sectors match:
    // every sector here was written once.
    for (u64 i = 0; i < pushed; i += 997)
        EXPECT_EQ(got.at(3 * i), qtx_log_position_make(lg, ring[i % 4], (u32)(i / 4 % d)));
    // Giant trims are kept whole across the count field's width.
    ASSERT_EQ(qtx_rsort_create(&rs, 10, lg, nullptr), 0);
    ASSERT_EQ(qtx_rsort_push(rs, 5, 3, ring[0], 0), 0);
    ASSERT_EQ(qtx_rsort_push(rs, (1ull << 31) + 7, 3, ring[0], 10), 0);
    ASSERT_EQ(qtx_rsort_append(rs, 0, 1ull << 33, ring[1], 0), 0);
    ASSERT_EQ(qtx_rsort_sort(rs, 0), 0);
    LRBTree *u = fresh(32);
    ASSERT_EQ(qtx_rsort_load_trees(rs, u, nullptr, 0, 85), 0);
    ASSERT_TRUE(check(u));
    EXPECT_TRUE(read(u).empty());
}

// The memory limits: what the parameters admit.
TEST_F(BulkTest, MemoryLimits) {
    const int saved_rmap = rmap_memory_limit_MiB, saved_rsort = rsort_memory_limit_MiB;
    rmap_memory_limit_MiB = 5;
    EXPECT_TRUE(qtx_rmap_fits((1ull << 20) - 1));  // 4 MiB of slots, and one to spare
    EXPECT_FALSE(qtx_rmap_fits(1ull << 20));
    rmap_memory_limit_MiB = 0;
    EXPECT_FALSE(qtx_rmap_fits(1));
    rsort_memory_limit_MiB = 0;
    EXPECT_FALSE(qtx_rsort_fits(1));
    EXPECT_EQ(qtx_rsort_max_entries(), 0u);
    rsort_memory_limit_MiB = 1;
    EXPECT_EQ(qtx_rsort_max_entries(), 32768u);
    EXPECT_TRUE(qtx_rsort_fits(32768));
    EXPECT_FALSE(qtx_rsort_fits(32769));
    rsort_memory_limit_MiB = 320;
    EXPECT_TRUE(qtx_rsort_fits(1ull << 40));  // past 10,485,760 sectors the need stops growing
    rmap_memory_limit_MiB = saved_rmap;
    rsort_memory_limit_MiB = saved_rsort;
    // The arrays never grow past the capacity fixed at creation.
    ASSERT_EQ(qtx_rsort_create(&rs, 3 * QTX_RSORT_CHUNK, lg, nullptr), 0);
    EXPECT_EQ(rs->primary.capacity, 4u * QTX_RSORT_CHUNK);
    EXPECT_EQ(qtx_rsort_reserve(rs, 4 * QTX_RSORT_CHUNK - 2), 0);
    EXPECT_EQ(rs->capacity, 4u * QTX_RSORT_CHUNK);
    EXPECT_EQ(qtx_rsort_reserve(rs, 4 * QTX_RSORT_CHUNK - 1), -ENOSPC);
}

}  // namespace
