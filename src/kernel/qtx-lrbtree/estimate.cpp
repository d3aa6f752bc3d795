// How many metadata blocks a forward map of a given capacity needs at a given fill: what the
// device preallocates before it runs. Everything here counts 4096-byte blocks.
#include "qtx-lrbtree/lrbtree.h"

namespace {

constexpr u32 kLeaf32 = QTX_LRBTREE_NODE_ROOM / QTX_LRBTREE_LEAF32_BYTES;    // 453
constexpr u32 kIndex32 = QTX_LRBTREE_NODE_ROOM / QTX_LRBTREE_INDEX32_BYTES;  // 340
constexpr u32 kLeaf48 = QTX_LRBTREE_NODE_ROOM / QTX_LRBTREE_LEAF48_BYTES;    // 370
constexpr u32 kIndex48 = QTX_LRBTREE_NODE_ROOM / QTX_LRBTREE_INDEX48_BYTES;  // 291

constexpr u32 fill_target(u32 capacity) { return (2 * capacity + 2) / 3; }

u64 div_up(u64 a, u64 b) { return a / b + (a % b != 0); }

// a x b / c for a quotient that fits 64 bits, without a 128-bit division helper: the product in
// 128 bits, divided bit by bit.
u64 scale(u64 a, u64 b, u64 c) {
    const unsigned __int128 p = (unsigned __int128)a * b;
    unsigned __int128 rem = 0;
    u64 q = 0;
    for (int bit = 127; bit >= 0; bit--) {
        rem = rem << 1 | (u64)(p >> bit & 1);
        if (rem >= c) {
            rem -= c;
            if (bit < 64)
                q |= 1ull << bit;
        }
    }
    return q;
}

void put(u64 *out, u64 v) {
    if (out)
        *out = v;
}

}  // namespace

QTX_API u64 qtx_lrbtree_estimate(u64 capacity, u64 lba_limit, u32 fill, u32 sectors_per_entry, u64 budget,
                                 u64 *fixed_blocks, u64 *index_blocks, u64 *leaf_blocks) {
    put(fixed_blocks, 0);
    put(index_blocks, 0);
    put(leaf_blocks, 0);
    const bool narrow = capacity <= (1ull << 32) && lba_limit <= 0xFFFFFFFFull;
    u32 leaf_fan, index_fan;
    if (fill == QTX_LRBTREE_DEFAULT_FILL) {
        leaf_fan = fill_target(narrow ? kLeaf32 : kLeaf48);
        index_fan = fill_target(narrow ? kIndex32 : kIndex48);
    } else {
        leaf_fan = ((narrow ? kLeaf32 : kLeaf48) * fill + 99) / 100;
        index_fan = ((narrow ? kIndex32 : kIndex48) * fill + 99) / 100;
    }
    // No entry size, an empty leaf or an index node that cannot narrow the levels has no answer.
    if (sectors_per_entry == 0 || leaf_fan == 0 || index_fan < 2)
        return 0;
    u64 leaves = div_up(capacity / sectors_per_entry, leaf_fan);
    // Every tree keeps one index level, even over a single leaf.
    u64 index = 0, m = leaves;
    do {
        m = div_up(m, index_fan);
        index += m;
    } while (m > 1);
    u64 total = leaves + index + QTX_LRBTREE_FIXED_BLOCKS;
    if (budget && total > budget) {
        leaves = scale(leaves, budget, total);
        index = scale(budget, index, total);
        total = leaves + index + QTX_LRBTREE_FIXED_BLOCKS;
    }
    put(fixed_blocks, QTX_LRBTREE_FIXED_BLOCKS);
    put(index_blocks, index);
    put(leaf_blocks, leaves);
    return total;
}
