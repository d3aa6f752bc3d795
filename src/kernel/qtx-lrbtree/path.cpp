// Paths: the nodes from the root down to one node of a level, with the entry followed in each
// and the key where each node's subtree ends; moving a path along a level; separator keys.
#include "devkit/print.h"
#include "qtx-lrbtree/path.h"
#include "store/map/mblk.h"

namespace {

u8 *data(qtx_mblk *b) { return qtx_mblk_data(b); }

// Clearing the pointer makes a second drop do nothing, so a path can be released more than once.
void drop(LRBTree *t, qtx_lrbtree_level *l) {
    if (l->node)
        qtx_mblk_put(t->cache, l->node);
    l->node = nullptr;
}

// Makes the level name the child at entry `at` of the level above it, with its ceiling.
void load_child(LRBTree *t, qtx_lrbtree_cursor *cur, u32 level, u32 at) {
    qtx_lrbtree_level &up = cur->levels[level + 1];
    qtx_lrbtree_level &l = cur->levels[level];
    u8 *parent = data(up.node);
    qtx_mblk *child = qtx_lrbtree_child(t, parent, at);
    // Held before the old node is dropped, so that the reference does not lapse should both be the
    // same block.
    qtx_mblk_hold(child);
    drop(t, &l);
    l.node = child;
    // The next separator ends the child's subtree; a last entry inherits the parent's own ceiling.
    // With parent keys 0, 100, 200 and ceiling 500, child 1 gets 200 and child 2 gets 500. As the
    // root starts with 0, the 0 reaches the last node of each level.
    l.ceiling = at + 1 < qtx_lrbtree_count(parent) ? qtx_lrbtree_entry_key(t, level + 1, parent, at + 1) : up.ceiling;
}

// Moves the level's node one step along its level: the lowest ancestor that has an entry on
// that side steps over to it, and the levels below it descend along their first (forward) or
// last (backward) entries.
int step(LRBTree *t, qtx_lrbtree_cursor *cur, u32 level, bool forward) {
    const i32 depth = cur->depth;
    if (depth <= 0 || (i32)level >= depth)
        return -ENOENT;
    i32 a = (i32)level + 1;
    for (; a <= depth; a++) {
        qtx_lrbtree_level &l = cur->levels[a];
        if (!l.node)
            return -ENOENT;
        const u32 n = qtx_lrbtree_count(data(l.node));
        // An unset index, -1, steps forward to entry 0 but never backward; an index equal to the
        // count still steps back, to the last entry.
        if (forward ? l.index + 1 < (i32)n : l.index > 0 && l.index <= (i32)n)
            break;
    }
    if (a > depth)
        return -ENOENT;
    // The path changes only from here on, so -ENOENT leaves it as it was, while -EIO below leaves
    // it partly moved and still holding its nodes.
    cur->levels[a].index += forward ? 1 : -1;
    // Top down, because each load reads the index just set one level above. The target level keeps
    // the index it had in the node it left.
    for (i32 lvl = a - 1; lvl >= (i32)level; lvl--) {
        load_child(t, cur, (u32)lvl, (u32)cur->levels[lvl + 1].index);
        if (lvl > (i32)level) {
            const u32 n = qtx_lrbtree_count(data(cur->levels[lvl].node));
            // An index node below the root always has entries; one without is a broken tree.
            if (!n)
                return -EIO;
            cur->levels[lvl].index = forward ? 0 : (i32)n - 1;
        }
    }
    return 0;
}

}  // namespace

// The position is logical and not checked against the count; the caller must keep it below.
QTX_API u64 qtx_lrbtree_entry_key(const LRBTree *t, u32 level, u8 *node, u32 i) {
    const bool wide = qtx_lrbtree_wide(t);
    u8 *s = qtx_lrbtree_slot(qtx_lrbtree_level_geom(t, level), node, i);
    return level ? qtx_lrbtree_index_key(wide, s) : qtx_lrbtree_leaf_key(wide, s);
}

// An index entry holds the child's block pointer itself, not its address on the media. No
// reference is taken here, so a caller that keeps the child must hold it.
QTX_API qtx_mblk *qtx_lrbtree_child(const LRBTree *t, u8 *node, u32 i) {
    return reinterpret_cast<qtx_mblk *>(
        (uintptr_t)qtx_lrbtree_index_child(qtx_lrbtree_wide(t), qtx_lrbtree_slot(&t->index_geom, node, i)));
}

// Overwrites the levels without dropping them, so a path that still holds nodes must be released
// first.
QTX_API void qtx_lrbtree_path_init(LRBTree *tree, qtx_lrbtree_cursor *cur) {
    cur->depth = tree->depth;
    cur->leaf_pos = 0;
    cur->flags &= 0xC0u;
    for (u32 l = 0; l < QTX_LRBTREE_LEVELS; l++) {
        cur->levels[l].node = nullptr;
        cur->levels[l].index = -1;
        cur->levels[l].ceiling = 0;
    }
    // The depth indexes the levels array below, so one out of range leaves the path empty.
    if (tree->depth < 0 || tree->depth > QTX_LRBTREE_MAX_DEPTH || !tree->root_node)
        return;
    qtx_lrbtree_level &root = cur->levels[tree->depth];
    qtx_mblk_hold(tree->root_node);
    root.node = tree->root_node;
    root.index = 0;
}

// On success the path holds one node per level and the caller must release it; on failure nothing
// stays held. The leaf's index stays -1, since the search inside the leaf is not done here. At
// depth 0 the loop is skipped and the root is the leaf.
QTX_API int qtx_lrbtree_path_lookup(LRBTree *tree, qtx_lrbtree_cursor *cur, u64 key) {
    qtx_lrbtree_path_init(tree, cur);
    if (cur->depth < 0 || !cur->levels[cur->depth].node) {
        qtx_lrbtree_path_release(tree, cur);
        return -ENOENT;
    }
    for (i32 l = cur->depth; l > 0; l--) {
        qtx_lrbtree_level &lv = cur->levels[l];
        u8 *node = data(lv.node);
        if (qtx_lrbtree_count(node) == 0) {
            qtx_lrbtree_path_release(tree, cur);
            return -ENOENT;
        }
        lv.index = (i32)qtx_lrbtree_index_search(tree, node, key);
        load_child(tree, cur, (u32)l - 1, (u32)lv.index);
    }
    return 0;
}

QTX_API int qtx_lrbtree_path_release(LRBTree *tree, qtx_lrbtree_cursor *cur) {
    // Goes over all levels whatever the cursor's depth says; depth, leaf position and flags stay.
    for (u32 l = 0; l < QTX_LRBTREE_LEVELS; l++) {
        drop(tree, &cur->levels[l]);
        cur->levels[l].index = -1;
        cur->levels[l].ceiling = 0;
    }
    return 0;
}

QTX_API int qtx_lrbtree_next_node(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level) {
    return step(tree, cur, level, true);
}

QTX_API int qtx_lrbtree_prev_node(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level) {
    return step(tree, cur, level, false);
}

QTX_API int qtx_lrbtree_is_rightmost(LRBTree *, qtx_lrbtree_cursor *cur, u32 level) {
    // A real ceiling is the key of a later entry, hence above 0 in an ordered tree, which leaves 0
    // free as the mark.
    return cur->levels[level].ceiling == 0 ? 1 : 0;
}

QTX_API int qtx_lrbtree_is_leftmost(LRBTree *, qtx_lrbtree_cursor *cur, u32 level) {
    // The root level has no ancestors to check and gives 1; an unset index above counts as not
    // leftmost.
    for (i32 l = (i32)level + 1; l <= cur->depth; l++)
        if (cur->levels[l].index != 0)
            return 0;
    return 1;
}

// To be called after a node's first key changed, with the path's indexes above still valid.
QTX_API int qtx_lrbtree_fix_separators(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level) {
    if ((i32)level >= cur->depth || !cur->levels[level].node)
        return 0;
    u8 *node = data(cur->levels[level].node);
    const u64 k = qtx_lrbtree_count(node) ? qtx_lrbtree_entry_key(tree, level, node, 0) : 0;
    const bool wide = qtx_lrbtree_wide(tree);
    for (i32 l = (i32)level + 1; l <= cur->depth; l++) {
        qtx_lrbtree_level &up = cur->levels[l];
        if (!up.node)
            break;
        u8 *parent = data(up.node);
        if (up.index < 0 || up.index >= (i32)qtx_lrbtree_count(parent))
            break;
        u8 *slot = qtx_lrbtree_slot(&tree->index_geom, parent, (u32)up.index);
        // An equal key only spares the write and the dirty mark; the climb still goes on.
        if (qtx_lrbtree_index_key(wide, slot) != k) {
            qtx_lrbtree_index_set_key(wide, slot, k);
            qtx_mblk_mark_dirty(up.node);
        }
        // The key is also the parent's first key only when it sits in entry 0. If a leaf's first
        // key falls from 40 to 30 under parent entry 2, only that entry changes; under entry 0 the
        // grandparent's entry becomes 30 too.
        if (up.index != 0 || l == cur->depth)
            break;
    }
    return 0;
}

QTX_API void qtx_lrbtree_print_path(LRBTree *tree, qtx_lrbtree_cursor *cur) {
    kqtx_print(QTX_ERR "------ Print Path ------ \n");
    for (i32 l = cur->depth; l >= 0; l--) {
        const qtx_lrbtree_level &lv = cur->levels[l];
        if (!lv.node) {
            kqtx_print(QTX_ERR "%td: NO BLOCK - index=%d ceiling = %d \n", (ptrdiff_t)l, lv.index, (int)lv.ceiling);
            continue;
        }
        u8 *node = data(lv.node);
        const u32 n = qtx_lrbtree_count(node);
        // Guards the entry read below; an index outside the node shows its entry base as the
        // largest 64-bit value instead.
        const bool valid = lv.index >= 0 && lv.index < (i32)n;
        if (!valid)
            kqtx_print(QTX_ERR "%td: invalid index\n", (ptrdiff_t)l);
        const u64 first = n ? qtx_lrbtree_entry_key(tree, (u32)l, node, 0) : 0;
        const u64 at = valid ? qtx_lrbtree_entry_key(tree, (u32)l, node, (u32)lv.index) : ~0ull;
        kqtx_print(QTX_ERR "%td: index=%d of %d (based at %d): ceiling: %lunode: %lu base: %lu entry base: %lu\n",
                   (ptrdiff_t)l, lv.index, (int)n, (int)qtx_lrbtree_hdr(node)->start, (unsigned long)lv.ceiling,
                   (unsigned long)qtx_lrbtree_node_address(node), (unsigned long)first, (unsigned long)at);
    }
    kqtx_print(QTX_ERR "------------------------ \n");
}
