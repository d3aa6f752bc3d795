// Searches inside one node. Probes alternate interpolation and bisection: evenly spread keys are
// found in a few probes, and skewed nodes still converge like a binary search.
#include "qtx-lrbtree/lrbtree.h"

namespace {

// Rounds 0 and 1 and every odd round interpolate; rounds 2, 4, ... bisect. With v(lo) <= x < v(hi)
// the probe lies in [lo, hi - 1]; an interpolation that would leave it bisects instead.
u32 probe(u32 round, u32 lo, u32 hi, u64 x, u64 vlo, u64 vhi) {
    const bool interpolate = round < 2 || (round & 1);
    // x < v(hi) keeps x - v(lo) to the width of a key, so the product fits.
    if (interpolate && vhi > vlo && x >= vlo && x - vlo <= ~0ull / (hi - lo)) {
        const u64 i = (x - vlo) * (hi - lo) / (vhi - vlo);
        if (i < hi - lo)
            return lo + (u32)i;
    }
    return (lo + hi) / 2;
}

}  // namespace

QTX_API u32 qtx_lrbtree_index_search(const LRBTree *tree, u8 *node, u64 key) {
    const qtx_lrbtree_geom *g = &tree->index_geom;
    const bool wide = qtx_lrbtree_wide(tree);
    const u32 n = qtx_lrbtree_count(node);
    auto k = [&](u32 i) { return qtx_lrbtree_index_key(wide, qtx_lrbtree_slot(g, node, i)); };
    if (n < 2 || key < k(1))
        return 0;
    if (key >= k(n - 1))
        return n - 1;
    u32 lo = 0, hi = n - 1;
    for (u32 round = 0;; round++) {
        const u32 i = probe(round, lo, hi, key, k(lo), k(hi));
        if (key < k(i)) {
            hi = i;
        } else if (i == n - 1 || key < k(i + 1)) {
            return i;
        } else {
            lo = i + 1;
        }
        if (lo >= hi)
            return lo;
    }
}

QTX_API u32 qtx_lrbtree_leaf_search(const LRBTree *tree, u8 *node, u64 key) {
    const qtx_lrbtree_geom *g = &tree->leaf_geom;
    const bool wide = qtx_lrbtree_wide(tree);
    const u32 n = qtx_lrbtree_count(node);
    auto e = [&](u32 i) { return qtx_lrbtree_leaf_end(wide, qtx_lrbtree_slot(g, node, i)); };
    if (n == 0 || key < e(0))
        return 0;
    if (key >= e(n - 1))
        return n;
    u32 lo = 0, hi = n - 1;
    for (u32 round = 0;; round++) {
        const u32 i = probe(round, lo, hi, key, e(lo), e(hi));
        if (key >= e(i)) {
            lo = i + 1;
            if (key < e(lo))
                return lo;
        } else {
            hi = i;
        }
        if (lo >= hi)
            return lo;
    }
}
