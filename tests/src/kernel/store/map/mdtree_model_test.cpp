// The forward map against an ordered map of its entries: thousands of adds, unconditional and
// conditional trims and walks (merged and not) over sectors on both sides of every sub-range
// boundary and past the LBA limit, every mapping, invalidated stretch and counter compared, and the
// map saved and attached again from the block cache along the way.
#include <array>
#include <cstring>
#include <map>
#include <random>

#include "ctl/hostctl.h"
#include "mdtree_fixture.h"
#include "store/map/mblk.h"

namespace {

using namespace mdtreetest;

struct ent {
    u32 length;
    u64 position;
    bool operator==(const ent &o) const { return length == o.length && position == o.position; }
};
using oracle = std::map<u64, ent>;  // absolute first sector -> entry

struct cut {
    u64 sector, position;
    u32 length;
    bool operator==(const cut &o) const { return sector == o.sector && position == o.position && length == o.length; }
};

std::ostream &operator<<(std::ostream &os, const cut &c) { return os << c.sector << "+" << c.length << "@" << c.position; }

struct span {
    u64 first, end;
};

class MdtreeModelTest : public MdtreeTest, public ::testing::WithParamInterface<u64> {
  protected:
    void on_invalidate(u64 sector, u64 position, u32 length) override { cuts.push_back({sector, position, length}); }

    u64 advance(u64 position, u64 n) const { return n ? qtx_log_position_advance(lg, position, n) : position; }

    // Written before the trim sequence, by the write order of the entry's own position.
    bool older(u64 position, u64 seq) const {
        const u64 leb = (position - QTX_LOG_POSITION_BASE) / lg->stride;
        const u64 packet = (position - QTX_LOG_POSITION_BASE) % lg->stride;
        return (i64)((lg->lebs[leb].sequence << 24 | (packet & 0xFFFFFF)) - seq) < 0;
    }

    // One tree-sized piece of an update in the oracle: the old mappings it overlaps are cut
    // away (heads and tails kept), the new entry goes in.
    i64 piece(u64 first, u64 count, u64 position, u64 seq, std::vector<cut> *removed) {
        const u64 end = first + count;
        i64 net = 0;
        auto it = model.lower_bound(first);
        if (it != model.begin() && std::prev(it)->first + std::prev(it)->second.length > first) --it;
        std::vector<std::pair<u64, ent>> keep;
        while (it != model.end() && it->first < end) {
            const u64 k = it->first;
            const ent e = it->second;
            if (seq && seq != QTX_LRBTREE_TRIM_ALL && !older(e.position, seq)) {
                ++it;
                continue;
            }
            const u64 lo = std::max(k, first), hi = std::min(k + e.length, end);
            removed->push_back({lo, advance(e.position, lo - k), (u32)(hi - lo)});
            net -= (i64)(hi - lo);
            it = model.erase(it);
            if (k < first) keep.push_back({k, {(u32)(first - k), e.position}});
            if (k + e.length > end) keep.push_back({end, {(u32)(k + e.length - end), advance(e.position, end - k)}});
        }
        for (auto &p : keep) model[p.first] = p.second;
        if (!seq) {
            model[first] = {(u32)count, position};
            net += (i64)count;
        }
        return net;
    }

    // A whole request in the oracle: pieces cut at sub-range ends, adds also every 64 sectors;
    // -EINVAL once a sector lies outside every sub-range, the pieces before it applied.
    int expect(bool add, u64 first, u64 count, u64 position, u64 seq, i64 *net, std::vector<cut> *removed) {
        u64 cur = first, p = position;
        const u64 end = first + count;
        for (const span &s : subs) {
            while (s.first <= cur && cur < s.end) {
                u64 n = std::min(end, s.end) - cur;
                if (add) n = std::min<u64>(n, 64);
                *net += piece(cur, n, add ? p : 0, add ? 0 : seq, removed);
                if (cur + n == end) return 0;
                cur += n;
                if (add) p = advance(p, n);
            }
        }
        return -EINVAL;
    }

    // What a walk of the window shows: per sub-range the oracle's runs cut at the window's
    // edges (merged as merge mode joins them), the gaps between sub-ranges as one run each.
    std::vector<run> expect_walk(u64 first, u64 count, bool merge, std::vector<qtx_lrbtree_entry_copy> *copies) const {
        std::vector<run> out;
        const u64 end = first + count;
        u64 cur = first;
        for (const span &s : subs) {
            if (s.end <= cur) continue;
            if (s.first > cur) {
                const u64 gap_end = std::min(s.first, end);
                out.push_back({false, cur, gap_end - cur, 0});
                cur = gap_end;
                if (cur == end) return out;
            }
            const u64 piece_end = std::min(end, s.end);
            std::vector<run> runs;
            auto it = model.lower_bound(cur);
            if (it != model.begin() && std::prev(it)->first + std::prev(it)->second.length > cur) --it;
            u64 at = cur;
            for (; it != model.end() && it->first < piece_end; ++it) {
                const u64 k = it->first, e = std::min(k + it->second.length, piece_end);
                if (k > at) runs.push_back({false, at, k - at, 0});
                const u64 from = std::max(k, at);
                runs.push_back({true, from, e - from, advance(it->second.position, from - k)});
                if (copies) copies->push_back({k, it->second.position, (u16)it->second.length, 0});
                at = e;
            }
            if (at < piece_end) runs.push_back({false, at, piece_end - at, 0});
            if (merge) runs = merged(runs);
            out.insert(out.end(), runs.begin(), runs.end());
            cur = piece_end;
            if (cur == end) return out;
        }
        if (cur < end) out.push_back({false, cur, end - cur, 0});
        return out;
    }
    // Data runs that start in the LEB and at the packet where the one before ends join it.
    std::vector<run> merged(const std::vector<run> &runs) const {
        std::vector<run> out;
        for (const run &r : runs) {
            if (r.data && !out.empty() && out.back().data) {
                const u64 a = out.back().position - QTX_LOG_POSITION_BASE, b = r.position - QTX_LOG_POSITION_BASE;
                if (a / lg->stride == b / lg->stride && a + out.back().count == b) {
                    out.back().count += r.count;
                    continue;
                }
            }
            out.push_back(r);
        }
        return out;
    }

    // Every entry of the map, each with the copy the walk hands out, against the oracle; the
    // counters of the map and of each tree.
    ::testing::AssertionResult same() {
        int rc = 0;
        const recording r = walk(0, kSysEnd, 0, &rc, &kRecordData);
        if (rc) return ::testing::AssertionFailure() << "full walk " << rc;
        oracle got;
        for (size_t i = 0; i < r.runs.size(); i++) {
            const run &x = r.runs[i];
            const qtx_lrbtree_entry_copy &c = r.copies[i];
            if (c.first != x.first || c.position != x.position || c.length != x.count)
                return ::testing::AssertionFailure() << "copy of the entry at " << x.first << " is " << c.first << "+"
                                                     << c.length << "@" << c.position;
            got[x.first] = {(u32)x.count, x.position};
        }
        if (got != model) {
            auto a = got.begin(), b = model.begin();
            while (a != got.end() && b != model.end() && a->first == b->first && a->second == b->second) ++a, ++b;
            return ::testing::AssertionFailure() << got.size() << " entries, " << model.size()
                                                 << " in the oracle; first difference at "
                                                 << (a != got.end() ? a->first : ~0ull) << " / "
                                                 << (b != model.end() ? b->first : ~0ull);
        }
        u64 total = 0;
        for (u32 i = 0; i < map->subrange_count; i++) {
            const qtx_mdtree_subrange &s = map->subranges[i];
            u64 in = 0;
            for (auto it = model.lower_bound(s.first); it != model.end() && it->first < s.end; ++it) in += it->second.length;
            if (qtx_lrbtree_mapped_sectors(s.tree) != in)
                return ::testing::AssertionFailure() << s.name << " counts " << qtx_lrbtree_mapped_sectors(s.tree) << " of " << in;
            total += in;
        }
        if (qtx_mdtree_sum_subtrees(map) != total || qtx_mdtree_leaf_entries(map) != model.size())
            return ::testing::AssertionFailure() << "map counters " << qtx_mdtree_sum_subtrees(map) << "/"
                                                 << qtx_mdtree_leaf_entries(map);
        if (qtx_mdtree_error(map)) return ::testing::AssertionFailure() << "error state " << qtx_mdtree_error(map);
        return ::testing::AssertionSuccess();
    }

    // As at detach the map is compacted before it is saved, here at a fill that changes from one
    // round to the next; a tree whose rebuild would find no node to reuse is left as it was, so
    // the map must read the same either way, and the comparisons after the attach cover it too.
    void compact_before_save() {
        static constexpr u32 kFills[] = {100, 80, 50};
        u32 fill = kFills[compactions++ % 3];
        int rc = qtx_mdtree_compact(map, fill);
        ASSERT_TRUE(rc == 0 || rc == -ENOSPC) << "compaction at " << fill << "% gave " << rc;
        ASSERT_TRUE(same()) << "after compaction at " << fill << "%";
    }
    u32 compactions = 0;

    // The device detaches and comes back: the map is saved, every cached block copied out, the
    // cache emptied and filled again from the copies as the checkpoint loader does, and a fresh
    // map attaches from the root blocks.
    void reattach() {
        compact_before_save();
        ASSERT_EQ(qtx_mdtree_save(map), 0);
        std::map<u64, std::array<u8, QTX_MBLK_BYTES>> image;
        qtx_mblk_for_each(
            lg,
            [](qtx_log *l, qtx_mblk *b, void *arg, int) {
                auto &img = (*static_cast<std::map<u64, std::array<u8, QTX_MBLK_BYTES>> *>(arg))[qtx_mblk_key(b)];
                std::memcpy(img.data(), qtx_mblk_data(b), QTX_MBLK_BYTES);
                qtx_mblk_put(l, b);
                return 0;
            },
            &image);
        const u64 blocks = qtx_mdtree_blocks(map);
        EXPECT_EQ(image.size(), blocks) << "the cache holds the map's blocks and nothing else";
        const u64 capacity = map->capacity, limit = map->lba_limit;
        qtx_mdtree_destroy(&map);
        ASSERT_EQ(qtx_mblk_cache_free(lg), 0);
        ASSERT_EQ(qtx_mblk_cache_init(lg), 0);
        for (auto &p : image) {
            qtx_mblk *b = nullptr;
            ASSERT_EQ(qtx_mblk_alloc(&b, lg, QTX_MBLK_CAT_BY_ADDRESS, p.first, QTX_MBLK_CREATE), 0);
            std::memcpy(qtx_mblk_data(b), p.second.data(), QTX_MBLK_BYTES);
            qtx_mblk_put(lg, b);
        }
        ASSERT_EQ(qtx_mdtree_create(&map, lg, capacity, limit), 0);
        ASSERT_EQ(qtx_mdtree_attach(map), 0);
        qtx_mdtree_set_invalidate(map, invalidated, this);
        EXPECT_EQ(qtx_mdtree_blocks(map), blocks);
    }

    oracle model;
    std::vector<span> subs;
    std::vector<cut> cuts;
};

TEST_P(MdtreeModelTest, EveryMappingMatchesAnOrderedMapThroughSaveAndAttach) {
    const u64 limit = GetParam();
    ASSERT_NE(make(limit), nullptr);
    for (u32 i = 0; i < map->subrange_count; i++) subs.push_back({map->subranges[i].first, map->subranges[i].end});
    // Windows of sectors where requests meet: the bottom, both sides of 2^32, both sides of the
    // LBA limit, the bottom and the top of the notes' sub-range.
    std::vector<span> regions = {{0, 10000}, {k32 - 2000, k32 + 2000}, {kSysFirst, kSysFirst + 3000}, {kSysEnd - 400, kSysEnd + 40}};
    if (limit > k32) regions.push_back({std::max(limit - 3000, k32), limit + 100});
    const u32 d = packets(kRing[0]);
    std::mt19937_64 rng(limit);
    auto below = [&](u64 n) { return n ? rng() % n : 0; };
    u32 adds = 0, trims = 0, conditional = 0, walks = 0, refused = 0, reattached = 0;
    u64 most_entries = 0, most_leaves = 0;
    constexpr u32 kOps = 12000;
    for (u32 op = 1; op <= kOps; op++) {
        // The bottom is written most, so that its tree grows several leaves.
        const span &w = regions[below(2) ? 0 : below(regions.size())];
        const u64 first = w.first + below(w.end - w.first);
        const u32 kind = (u32)below(100);
        i64 net = 0;
        std::vector<cut> want;
        cuts.clear();
        u64 delta = 0;
        int rc = 0, want_rc = 0;
        if (kind < 65) {
            // Adds whose packets follow along the ring: mostly short writes, some of several
            // leaf entries.
            const u64 count = below(4) ? 1 + below(4) : 1 + below(160);
            const u32 r = (u32)below(3);
            const u32 packet = (u32)below(r == 2 ? d - count : d);
            const u64 p = pos(kRing[r], packet);
            want_rc = expect(true, first, count, p, 0, &net, &want);
            rc = qtx_mdtree_add_range(map, first, count, p, &delta, nullptr);
            adds++;
        } else if (kind < 80) {
            // Trims: unconditional, or of what was written before a point of the write order:
            // a whole LEB and those before it, or up to a packet inside it.
            const u64 count = 1 + below(64);
            u64 seq = QTX_LRBTREE_TRIM_ALL;
            if (kind >= 72) {
                const u64 s = lg->lebs[kRing[below(3)]].sequence;
                seq = below(2) ? (s << 24) + 0xFFFFFF : (s << 24) | below(d);
                conditional++;
            } else {
                trims++;
            }
            want_rc = expect(false, first, count, 0, seq, &net, &want);
            rc = qtx_mdtree_update_range(map, first, count, 0, seq, &delta, nullptr);
        } else {
            const u64 count = 1 + below(3000);
            const bool merge = below(2);
            std::vector<qtx_lrbtree_entry_copy> copies;
            const std::vector<run> runs = expect_walk(first, count, merge, merge ? nullptr : &copies);
            recording r = walk(first, count, merge ? QTX_MDTREE_WALK_MERGE : 0, &rc);
            ASSERT_EQ(rc, 0) << "walk " << first << "+" << count;
            ASSERT_EQ(r.runs, runs) << "walk " << first << "+" << count << (merge ? " merged" : "");
            std::vector<qtx_lrbtree_entry_copy> seen;
            for (const qtx_lrbtree_entry_copy &c : r.copies) {
                if (!merge) seen.push_back(c);
                else ASSERT_EQ(c.length, 0u) << "a merged run has no entry copy";
            }
            ASSERT_EQ(seen.size(), copies.size());
            for (size_t i = 0; i < seen.size(); i++)
                ASSERT_TRUE(seen[i].first == copies[i].first && seen[i].position == copies[i].position &&
                            seen[i].length == copies[i].length)
                    << "copy " << i << " of walk " << first << "+" << count;
            walks++;
        }
        if (kind < 80) {
            ASSERT_EQ(rc, want_rc) << "op " << op << " at " << first;
            refused += rc != 0;
            ASSERT_EQ(cuts, want) << "op " << op << " at " << first;
            ASSERT_EQ(delta, (u64)net) << "op " << op << " at " << first;
        }
        if (op % 500 == 0) {
            ASSERT_TRUE(same()) << "after op " << op;
            most_entries = std::max<u64>(most_entries, model.size());
            most_leaves = std::max<u64>(most_leaves, map->subranges[0].tree->header->leaf_nodes);
            hostctl::log_clear();
        }
        if (op % 3000 == 0) {
            ASSERT_NO_FATAL_FAILURE(reattach());
            ASSERT_TRUE(same()) << "after attaching again at op " << op;
            reattached++;
        }
    }
    // The run did what it says.
    EXPECT_GT(adds, kOps / 3);
    EXPECT_GT(trims, kOps / 20);
    EXPECT_GT(conditional, kOps / 20);
    EXPECT_GT(walks, kOps / 10);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(reattached, kOps / 3000);
    // The trees grew past their first leaves.
    EXPECT_GT(most_entries, 1000u);
    EXPECT_GE(most_leaves, 3u);
    if (limit > k32) {
        EXPECT_GT(qtx_lrbtree_mapped_sectors(map->subranges[1].tree), 1000u);
    }
}

// A "hi" sub-range with 48-bit keys, a short one whose few sectors end just past 2^32, and none.
INSTANTIATE_TEST_SUITE_P(LbaLimits, MdtreeModelTest, ::testing::Values(k32 + (1ull << 33), k32 + 1500, 3ull << 30));

}  // namespace
