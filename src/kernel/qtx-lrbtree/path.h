// Keeping a range tree's shape: the path from the root to a node, moving along a level, separator
// keys, insertion with redistribution over up to three neighbours and a split into a fourth,
// growing and shrinking the root, merging underfull neighbourhoods, deleting emptied nodes and
// building a tree bottom-up.
//
// References: every node is held once by its parent's entry (the root by the tree), and once more
// by each path level and balance-set member that names it.
#pragma once
#include "qtx-lrbtree/lrbtree.h"

#define QTX_LRBTREE_LEVELS (QTX_LRBTREE_MAX_DEPTH + 1)
#define QTX_LRBTREE_UNSET_CEILING (~0ull)

struct qtx_lrbtree_level {
    qtx_mblk *node;  // held, or none
    i32 index;       // the path's entry in this node; -1 unset
    u64 ceiling;     // first key past this node's subtree; 0 for the last node of its level
};

struct qtx_lrbtree_cursor {
    i32 depth;     // the tree's depth when the path was started
    u32 leaf_pos;  // the update engine's entry in the leaf
    u8 flags;      // the update engine's; starting a path keeps the top two bits
    qtx_lrbtree_level levels[QTX_LRBTREE_LEVELS];
};

// What insertion takes: {key, child reference} for an index level (the reference passes to the
// tree), {key, position, length} for the leaf level.
struct qtx_lrbtree_index_rec {
    u64 key;
    u64 child;
};
struct qtx_lrbtree_leaf_rec {
    u64 key;
    u64 position;
    u16 length;
};
static_assert(sizeof(qtx_lrbtree_leaf_rec) == 24, "leaf records");

#define QTX_LRBTREE_SET_MAX 4
#define QTX_LRBTREE_STRATEGY_EVEN 0u

struct qtx_lrbtree_member_count {
    u16 current;
    u16 desired;
};

// Entries waiting to go into the home member at a position while a set is redistributed.
struct qtx_lrbtree_pending {
    const void *records;  // leaf or index records by the set's level
    u32 count;
    u32 position;         // in the home member
};

struct qtx_lrbtree_balance_set {
    qtx_lrbtree_cursor *cursor;
    u32 strategy;
    i32 cursor_pos;  // the member the cursor's node at the set's level is
    u32 level;
    qtx_lrbtree_member_count counts[QTX_LRBTREE_SET_MAX];
    qtx_mblk *members[QTX_LRBTREE_SET_MAX];  // held, in key order
    i32 member_count;
    i32 home;
    const qtx_lrbtree_geom *geom;
};

// The two moves the sweep makes, in runs: n entries from the tail of left to the head of right,
// and from the head of right to the tail of left.
struct qtx_lrbtree_shift_ops {
    void (*tail_to_head)(const qtx_lrbtree_geom *g, u8 *left, u8 *right, u32 n);
    void (*head_to_tail)(const qtx_lrbtree_geom *g, u8 *left, u8 *right, u32 n);
};
extern "C" const qtx_lrbtree_shift_ops *qtx_lrbtree_shift;
QTX_API int qtx_lrbtree_init_tables(void);

static inline const qtx_lrbtree_geom *qtx_lrbtree_level_geom(const LRBTree *t, u32 level) {
    return level ? &t->index_geom : &t->leaf_geom;
}
// The key of logical entry i of a node of the level.
QTX_API u64 qtx_lrbtree_entry_key(const LRBTree *t, u32 level, u8 *node, u32 i);
// The child an index entry holds.
QTX_API qtx_mblk *qtx_lrbtree_child(const LRBTree *t, u8 *node, u32 i);

// ---- paths ----
QTX_API void qtx_lrbtree_path_init(LRBTree *tree, qtx_lrbtree_cursor *cur);
QTX_API int qtx_lrbtree_path_lookup(LRBTree *tree, qtx_lrbtree_cursor *cur, u64 key);
QTX_API int qtx_lrbtree_path_release(LRBTree *tree, qtx_lrbtree_cursor *cur);
QTX_API int qtx_lrbtree_next_node(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level);
QTX_API int qtx_lrbtree_prev_node(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level);
QTX_API int qtx_lrbtree_is_rightmost(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level);
QTX_API int qtx_lrbtree_is_leftmost(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level);
QTX_API int qtx_lrbtree_fix_separators(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level);
QTX_API void qtx_lrbtree_print_path(LRBTree *tree, qtx_lrbtree_cursor *cur);

// ---- changing the shape ----
// Inserts count records at position p of the level's node; the path's references are dropped.
// -EINVAL for more records than a node holds, -ENOSPC when the root would have to grow past
// the deepest level (nothing changed), -ENOMEM when a node cannot be had (the tree is then in
// its error state, every entry still in it).
QTX_API int qtx_lrbtree_insert_entries(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level, u32 p, u32 count,
                                       const void *records);
QTX_API int qtx_lrbtree_rebalance_up(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level);
QTX_API int qtx_lrbtree_delete_node(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level);
QTX_API int qtx_lrbtree_delete_node_back(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level);
QTX_API int qtx_lrbtree_bulk_link_leaf(LRBTree *tree, qtx_lrbtree_cursor *cur, qtx_mblk *leaf, u32 fan_out);

// ---- balance sets ----
QTX_API int qtx_lrbtree_set_collect(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level, qtx_lrbtree_balance_set *set);
QTX_API int qtx_lrbtree_set_seek(LRBTree *tree, qtx_lrbtree_balance_set *set, i32 member);
QTX_API int qtx_lrbtree_set_commit(LRBTree *tree, qtx_lrbtree_balance_set *set, bool seek_home);
QTX_API void qtx_lrbtree_set_release(LRBTree *tree, qtx_lrbtree_balance_set *set, bool seek_home);
QTX_API int qtx_lrbtree_set_add_member(LRBTree *tree, qtx_lrbtree_balance_set *set, i32 at);
QTX_API qtx_mblk *qtx_lrbtree_set_remove_member(qtx_lrbtree_balance_set *set, i32 at);
QTX_API u32 qtx_lrbtree_set_total(const qtx_lrbtree_balance_set *set);
QTX_API bool qtx_lrbtree_set_underfull(const qtx_lrbtree_balance_set *set);
QTX_API void qtx_lrbtree_set_distribute(LRBTree *tree, qtx_lrbtree_balance_set *set);
QTX_API void qtx_lrbtree_set_distribute_excluding(LRBTree *tree, qtx_lrbtree_balance_set *set, i32 start, i32 count);
// Brings every member to its desired count; the pending entries, when given, count as part of
// the home member already. 0, or -EIO when the counts do not add up (reported).
QTX_API int qtx_lrbtree_set_sweep(LRBTree *tree, qtx_lrbtree_balance_set *set, qtx_lrbtree_pending *pending);
QTX_API int qtx_lrbtree_set_merge(LRBTree *tree, qtx_lrbtree_balance_set *set);
