// Insertion: into a node with room; else spread over its neighbourhood; else split into a new
// node, linked into the parent (or under a new root), going up as far as needed. And the
// bottom-up building of a tree from leaves filled in key order.
#include "devkit/print.h"
#include "qtx-lrbtree/path.h"
#include "store/map/mblk.h"

namespace {

const char kMsgTooDeep[] = QTX_ERR "%s: lrbtree cannot grow past depth %d\n";

void write_records(LRBTree *t, u32 level, u8 *node, u32 at, const void *records, u32 n) {
    const bool wide = qtx_lrbtree_wide(t);
    const qtx_lrbtree_geom *g = qtx_lrbtree_level_geom(t, level);
    for (u32 i = 0; i < n; i++) {
        u8 *slot = qtx_lrbtree_slot(g, node, at + i);
        if (level) {
            const auto *r = static_cast<const qtx_lrbtree_index_rec *>(records) + i;
            qtx_lrbtree_index_write(wide, slot, r->key, r->child);
        } else {
            const auto *r = static_cast<const qtx_lrbtree_leaf_rec *>(records) + i;
            qtx_lrbtree_leaf_write(wide, slot, r->key, r->length, r->position);
        }
    }
}

u64 first_key(LRBTree *t, u32 level, qtx_mblk *b) {
    u8 *node = qtx_mblk_data(b);
    return qtx_lrbtree_count(node) ? qtx_lrbtree_entry_key(t, level, node, 0) : 0;
}

void set_root(LRBTree *t, qtx_mblk *root, i32 depth) {
    t->root_node = root;
    t->depth = depth;
    t->header->root_address = qtx_mblk_key(root);
    t->header->depth = (u32)depth;
    qtx_mblk_mark_dirty(t->root_block);
}

// An index node taken and not linked anywhere goes back.
void unalloc_index(LRBTree *t, qtx_mblk *b) {
    qtx_mblk_put(t->cache, b);
    qtx_mblk_evict(t->cache, b);
    t->header->index_nodes--;
    t->header->index_frees++;
}

// The new root over the set's members, at the level above them.
void grow_root(LRBTree *t, qtx_lrbtree_cursor *cur, qtx_lrbtree_balance_set *set, qtx_mblk *root) {
    const u32 level = set->level + 1;
    u8 *node = qtx_mblk_data(root);
    const bool wide = qtx_lrbtree_wide(t);
    for (i32 i = 0; i < set->member_count; i++) {
        u8 *slot = qtx_lrbtree_node_make_room(&t->index_geom, node, (u32)i, 1);
        qtx_mblk_hold(set->members[i]);
        qtx_lrbtree_index_write(wide, slot, first_key(t, set->level, set->members[i]), (u64)(uintptr_t)set->members[i]);
    }
    qtx_mblk_mark_dirty(root);
    qtx_mblk_put(t->cache, t->root_node);
    set_root(t, root, (i32)level);
    cur->depth = (i32)level;
    qtx_mblk_hold(root);
    cur->levels[level].node = root;
    cur->levels[level].index = 0;
    cur->levels[level].ceiling = 0;
}

void unset_level(qtx_lrbtree_cursor *cur, u32 level) {
    cur->levels[level].index = -1;
    cur->levels[level].ceiling = QTX_LRBTREE_UNSET_CEILING;
}

}  // namespace

QTX_API int qtx_lrbtree_insert_entries(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level, u32 p, u32 count,
                                       const void *records) {
    int rc = 0, first_error = 0;
    qtx_lrbtree_index_rec link{};
    for (;;) {
        const qtx_lrbtree_geom *g = qtx_lrbtree_level_geom(tree, level);
        qtx_mblk *b = cur->levels[level].node;
        if (!b || count > g->capacity || p > qtx_lrbtree_count(qtx_mblk_data(b))) {
            rc = -EINVAL;
            break;
        }
        u8 *node = qtx_mblk_data(b);
        // 1. Room in the node itself.
        if (g->capacity - qtx_lrbtree_count(node) >= count) {
            qtx_lrbtree_node_make_room(g, node, p, count);
            write_records(tree, level, node, p, records, count);
            qtx_mblk_mark_dirty(b);
            if (p == 0)
                qtx_lrbtree_fix_separators(tree, cur, level);
            break;
        }
        qtx_lrbtree_balance_set set;
        rc = qtx_lrbtree_set_collect(tree, cur, level, &set);
        if (rc) {
            qtx_lrbtree_set_release(tree, &set, false);
            break;
        }
        qtx_lrbtree_pending pending{records, count, p};
        // 2. Room in the neighbourhood.
        if (qtx_lrbtree_set_total(&set) + count <= g->capacity * (u32)set.member_count) {
            set.counts[set.home].current = (u16)(set.counts[set.home].current + count);
            qtx_lrbtree_set_distribute(tree, &set);
            rc = qtx_lrbtree_set_sweep(tree, &set, &pending);
            unset_level(cur, level);
            int crc = qtx_lrbtree_set_commit(tree, &set, false);
            rc = rc ? rc : crc;
            break;
        }
        // 3. A new node after home; at the root level a new root above them, taken first so
        // that no entry is moved into a node that cannot be linked.
        const bool at_root = (i32)level == tree->depth;
        qtx_mblk *new_root = nullptr;
        if (at_root) {
            if (level + 1 > QTX_LRBTREE_MAX_DEPTH) {
                kqtx_print(kMsgTooDeep, qtx_lrbtree_dev_name(tree), QTX_LRBTREE_MAX_DEPTH);
                qtx_lrbtree_set_release(tree, &set, false);
                rc = -ENOSPC;
                break;
            }
            new_root = qtx_lrbtree_alloc_index(tree, level + 1);
            if (!new_root) {
                qtx_lrbtree_set_release(tree, &set, false);
                rc = -ENOMEM;
                break;
            }
        }
        rc = qtx_lrbtree_set_add_member(tree, &set, set.home + 1);
        if (rc) {
            if (new_root)
                unalloc_index(tree, new_root);
            qtx_lrbtree_set_release(tree, &set, false);
            break;
        }
        const i32 added = set.home + 1;
        set.counts[set.home].current = (u16)(set.counts[set.home].current + count);
        qtx_lrbtree_set_distribute(tree, &set);
        rc = qtx_lrbtree_set_sweep(tree, &set, &pending);
        unset_level(cur, level);
        if (at_root) {
            grow_root(tree, cur, &set, new_root);
            qtx_lrbtree_set_release(tree, &set, false);
            break;
        }
        link.key = first_key(tree, level, set.members[added]);
        link.child = (u64)(uintptr_t)qtx_lrbtree_set_remove_member(&set, added);
        const int crc = qtx_lrbtree_set_commit(tree, &set, true);
        // The new node holds entries: after a sweep that went wrong it is linked all the same, so
        // that none is lost; only a path that cannot be followed stops here.
        if (!first_error)
            first_error = rc;
        rc = crc;
        if (rc)
            break;
        level++;
        p = (u32)(cur->levels[level].index + 1);
        count = 1;
        records = &link;
    }
    qtx_lrbtree_path_release(tree, cur);
    return first_error ? first_error : rc;
}

QTX_API int qtx_lrbtree_bulk_link_leaf(LRBTree *tree, qtx_lrbtree_cursor *cur, qtx_mblk *leaf, u32 fan_out) {
    const bool wide = qtx_lrbtree_wide(tree);
    const u64 k = first_key(tree, 0, leaf);
    qtx_lrbtree_level &l0 = cur->levels[0];
    if (l0.node == leaf) {
        qtx_lrbtree_level &l1 = cur->levels[1];
        if (l1.node && l1.index >= 0) {
            qtx_lrbtree_index_set_key(wide, qtx_lrbtree_slot(&tree->index_geom, qtx_mblk_data(l1.node), (u32)l1.index), k);
            qtx_mblk_mark_dirty(l1.node);
        }
        return 0;
    }
    qtx_mblk_hold(leaf);
    if (l0.node)
        qtx_mblk_put(tree->cache, l0.node);
    l0.node = leaf;
    qtx_mblk *child = leaf;
    u64 key = k;
    for (u32 level = 1; level <= QTX_LRBTREE_MAX_DEPTH; level++) {
        qtx_lrbtree_level &lv = cur->levels[level];
        if (lv.node && lv.index + 1 < (i32)fan_out && lv.index + 1 < (i32)tree->index_geom.capacity) {
            lv.index++;
            u8 *slot = qtx_lrbtree_node_make_room(&tree->index_geom, qtx_mblk_data(lv.node), (u32)lv.index, 1);
            qtx_mblk_hold(child);
            qtx_lrbtree_index_write(wide, slot, key, (u64)(uintptr_t)child);
            qtx_mblk_mark_dirty(lv.node);
            return 0;
        }
        // The level's node is full (or the level is new): a new node for it.
        if (lv.node && level + 1 > QTX_LRBTREE_MAX_DEPTH) {
            kqtx_print(kMsgTooDeep, qtx_lrbtree_dev_name(tree), QTX_LRBTREE_MAX_DEPTH);
            return -ENOSPC;
        }
        qtx_mblk *fresh = qtx_lrbtree_alloc_index(tree, level);
        if (!fresh)
            return -ENOMEM;
        u8 *slot = qtx_lrbtree_node_make_room(&tree->index_geom, qtx_mblk_data(fresh), 0, 1);
        qtx_mblk_hold(child);
        qtx_lrbtree_index_write(wide, slot, key, (u64)(uintptr_t)child);
        qtx_mblk_mark_dirty(fresh);
        qtx_mblk *old = lv.node;
        lv.node = fresh;  // the allocation's reference is the path's
        lv.index = 0;
        if (!old) {
            if (cur->depth < (i32)level)
                cur->depth = (i32)level;
            return 0;
        }
        qtx_lrbtree_level &up = cur->levels[level + 1];
        if (up.index < 0) {
            // No level above yet: a new top holding the old node.
            qtx_mblk *top = qtx_lrbtree_alloc_index(tree, level + 1);
            if (!top) {
                qtx_mblk_put(tree->cache, old);
                return -ENOMEM;
            }
            u8 *ts = qtx_lrbtree_node_make_room(&tree->index_geom, qtx_mblk_data(top), 0, 1);
            qtx_lrbtree_index_write(wide, ts, first_key(tree, level, old), (u64)(uintptr_t)old);  // the path's reference passes to it
            qtx_mblk_mark_dirty(top);
            up.node = top;
            up.index = 0;
            cur->depth = (i32)(level + 1);
        } else {
            qtx_mblk_put(tree->cache, old);
        }
        child = fresh;
        key = k;
    }
    return -ENOSPC;
}
