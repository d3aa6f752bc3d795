// Removal: rebalancing the neighbourhoods of a path after entries went, merging an underfull one
// into fewer nodes, deleting emptied nodes going up, and lowering a root left with one child.
#include "qtx-lrbtree/path.h"
#include "store/map/mblk.h"

namespace {

void count_free(LRBTree *t, u32 level) {
    if (level) {
        t->header->index_frees++;
        t->header->index_nodes--;
    } else {
        t->header->leaf_frees++;
        t->header->leaf_nodes--;
    }
}

// Descends from the level above to `level`, entry by entry: the first entries, or the last.
void descend(LRBTree *t, qtx_lrbtree_cursor *cur, u32 from, u32 level, bool last) {
    for (i32 l = (i32)from; l > (i32)level; l--) {
        qtx_lrbtree_level &up = cur->levels[l];
        u8 *parent = qtx_mblk_data(up.node);
        const u32 n = qtx_lrbtree_count(parent);
        if (!n)
            return;
        if (l < (i32)from)
            up.index = last ? (i32)n - 1 : 0;
        qtx_mblk *child = qtx_lrbtree_child(t, parent, (u32)up.index);
        qtx_mblk_hold(child);
        qtx_lrbtree_level &lv = cur->levels[l - 1];
        if (lv.node)
            qtx_mblk_put(t->cache, lv.node);
        lv.node = child;
        lv.ceiling = (u32)up.index + 1 < n ? qtx_lrbtree_entry_key(t, (u32)l, parent, (u32)up.index + 1) : up.ceiling;
    }
}

// Takes the level's node out of its parent and out of the cache, going up through parents left
// empty; the level's slot in the path is then empty and the parent's index names the entry that
// followed the removed one.
void unlink(LRBTree *t, qtx_lrbtree_cursor *cur, u32 level) {
    qtx_lrbtree_level &lv = cur->levels[level];
    qtx_lrbtree_level &up = cur->levels[level + 1];
    u8 *parent = qtx_mblk_data(up.node);
    const u32 idx = (u32)up.index;
    qtx_mblk *node = lv.node;
    qtx_lrbtree_node_remove(&t->index_geom, parent, idx, 1);
    qtx_mblk_mark_dirty(up.node);
    qtx_mblk_put(t->cache, node);  // the path's
    qtx_mblk_put(t->cache, node);  // the parent entry's
    qtx_mblk_evict(t->cache, node);
    lv.node = nullptr;
    count_free(t, level);
    const u32 left = qtx_lrbtree_count(parent);
    if (left == 0 && (i32)level + 1 < cur->depth) {
        unlink(t, cur, level + 1);
        return;
    }
    if (idx == 0 && left) {
        // Its new first child stands in the path, and its key goes up.
        up.index = 0;
        descend(t, cur, level + 1, level, false);
        qtx_lrbtree_fix_separators(t, cur, level);
        return;
    }
    up.index = (i32)idx;
}

// After an unlink: the path at `level` on the node that followed (forward) or preceded the
// removed one, or left empty when the level has none.
int place(LRBTree *t, qtx_lrbtree_cursor *cur, u32 level, bool forward) {
    // The lowest level that still has its node.
    u32 from = level + 1;
    while ((i32)from < cur->depth && !cur->levels[from].node) from++;
    qtx_lrbtree_level &up = cur->levels[from];
    if (!up.node)
        return 0;
    const u32 n = qtx_lrbtree_count(qtx_mblk_data(up.node));
    if (n == 0)
        return 0;
    if (forward) {
        if (up.index < (i32)n) {
            descend(t, cur, from, level, false);
            return 0;
        }
        // Past the parent's last entry: its last child, then one step on.
        up.index = (i32)n - 1;
        descend(t, cur, from, level, true);
        int rc = qtx_lrbtree_next_node(t, cur, level);
        return rc == -ENOENT ? 0 : rc;
    }
    if (up.index > 0) {
        up.index--;
        descend(t, cur, from, level, true);
        return 0;
    }
    descend(t, cur, from, level, false);
    int rc = qtx_lrbtree_prev_node(t, cur, level);
    return rc == -ENOENT ? 0 : rc;
}

int delete_at(LRBTree *t, qtx_lrbtree_cursor *cur, u32 level, bool forward) {
    if ((i32)level >= cur->depth || !cur->levels[level].node || !cur->levels[level + 1].node)
        return -EINVAL;
    unlink(t, cur, level);
    return place(t, cur, level, forward);
}

void shrink_root(LRBTree *t, qtx_lrbtree_cursor *cur, u32 level) {
    while (t->depth > (i32)level && t->depth >= 2) {
        qtx_mblk *root = t->root_node;
        u8 *node = qtx_mblk_data(root);
        if (qtx_lrbtree_count(node) != 1)
            break;
        qtx_mblk *child = qtx_lrbtree_child(t, node, 0);
        const i32 top = t->depth;
        qtx_lrbtree_level &lv = cur->levels[top];
        if (lv.node == root) {
            qtx_mblk_put(t->cache, root);
            lv.node = nullptr;
            lv.index = -1;
            lv.ceiling = 0;
        }
        qtx_mblk_put(t->cache, root);  // the tree's
        qtx_mblk_evict(t->cache, root);
        count_free(t, 1);
        // Its one entry goes with it, so that the entry counter keeps to what the nodes hold.
        t->header->index_entries--;
        // The child's reference from the old root's entry is now the tree's.
        t->root_node = child;
        t->depth = top - 1;
        t->header->root_address = qtx_mblk_key(child);
        t->header->depth = (u32)t->depth;
        qtx_mblk_mark_dirty(t->root_block);
        if (cur->depth == top) {
            cur->depth = top - 1;
            qtx_lrbtree_level &below = cur->levels[top - 1];
            if (below.node != child) {
                if (below.node)
                    qtx_mblk_put(t->cache, below.node);
                qtx_mblk_hold(child);
                below.node = child;
                below.index = 0;
            }
            below.ceiling = 0;
        }
    }
}

}  // namespace

QTX_API int qtx_lrbtree_delete_node(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level) {
    return delete_at(tree, cur, level, true);
}

QTX_API int qtx_lrbtree_delete_node_back(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level) {
    return delete_at(tree, cur, level, false);
}

QTX_API int qtx_lrbtree_set_merge(LRBTree *tree, qtx_lrbtree_balance_set *set) {
    const u32 cap = set->geom->capacity;
    const i32 n = set->member_count, home = set->home;
    const u32 free = cap * (u32)n - qtx_lrbtree_set_total(set);
    const bool two = free >= 2 * cap && home + 1 < n;
    if (two)
        qtx_lrbtree_set_distribute_excluding(tree, set, home, 2);
    else if (home + 1 < n)
        qtx_lrbtree_set_distribute_excluding(tree, set, home + 1, 1);
    else
        qtx_lrbtree_set_distribute_excluding(tree, set, home, 1);
    int rc = qtx_lrbtree_set_sweep(tree, set, nullptr);
    qtx_lrbtree_cursor *cur = set->cursor;
    const u32 level = set->level;
    int crc = qtx_lrbtree_set_commit(tree, set, true);
    if (rc || crc)
        return rc ? rc : crc;
    if (home + 1 < n) {
        rc = qtx_lrbtree_next_node(tree, cur, level);
        if (!rc)
            rc = qtx_lrbtree_delete_node_back(tree, cur, level);
        if (!rc && two)
            rc = home == 0 ? qtx_lrbtree_delete_node(tree, cur, level) : qtx_lrbtree_delete_node_back(tree, cur, level);
    } else {
        rc = qtx_lrbtree_delete_node_back(tree, cur, level);
    }
    return rc;
}

QTX_API int qtx_lrbtree_rebalance_up(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level) {
    int rc = 0;
    for (i32 l = (i32)level; !rc && l < cur->depth; l++) {
        if (!cur->levels[l].node)
            break;
        qtx_lrbtree_balance_set set;
        rc = qtx_lrbtree_set_collect(tree, cur, (u32)l, &set);
        if (rc) {
            qtx_lrbtree_set_release(tree, &set, false);
            break;
        }
        if (set.member_count == 1) {
            qtx_lrbtree_set_release(tree, &set, false);
            break;
        }
        if (!qtx_lrbtree_set_underfull(&set)) {
            qtx_lrbtree_set_release(tree, &set, false);
        } else {
            const u32 free = set.geom->capacity * (u32)set.member_count - qtx_lrbtree_set_total(&set);
            if (free < set.geom->capacity) {
                qtx_lrbtree_set_distribute(tree, &set);
                rc = qtx_lrbtree_set_sweep(tree, &set, nullptr);
                int crc = qtx_lrbtree_set_commit(tree, &set, true);
                rc = rc ? rc : crc;
            } else {
                rc = qtx_lrbtree_set_merge(tree, &set);
            }
        }
        cur->levels[l].index = -1;
    }
    shrink_root(tree, cur, level);
    qtx_lrbtree_path_release(tree, cur);
    return rc;
}
