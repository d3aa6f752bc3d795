// Compaction: a tree repacked in place before a detach writes the metadata, so that it takes as few
// blocks as a fill target allows. One pass over the leaves from the left moves their entries into
// as few leaves as the target allows and lets the emptied ones go; the index levels are rebuilt
// over the surviving leaves inside the old index nodes, each taken over once the pass has read
// past the entries it would overwrite. No block is ever allocated: compaction is what runs when
// the metadata space is short.
//
// Taking over a node the pass has not finished reading would lose entries, and the pass frees old
// index nodes as it leaves them, so an odd shape (an index node left sparse beside full ones) can
// leave the rebuild without a node to take. The pass therefore runs twice: first as a trial that
// only counts, and changes the tree only when the trial found a node for every take-over. A
// refused compaction leaves the tree as it was.
#include "devkit/print.h"
#include "qtx-lrbtree/path.h"
#include "store/map/mblk.h"

namespace {

const char kMsgCompacting[] =
    QTX_INF "%s: Compacting tree to %d%% full blocks (%d leaf and %d index entries per block)\n";
const char kMsgFirstLeaf[] = QTX_ERR "%s: failed to get first leaf\n";
const char kMsgInvalidLevel[] = QTX_ERR "%s() called with invalid level: %d.\n";
const char kMsgNoNode[] = QTX_ERR "%s: compaction cannot reuse an index node at level %u\n";
const char kMsgRefused[] = QTX_ERR "%s: tree not compacted (%d), left as it was\n";

// What the pass knows of the old node at one level: level 0 the next input leaf, the levels above
// the walk's current index nodes.
struct walk_level {
    qtx_mblk *node;
    u8 *data;
    u32 count;
    u32 taken_over;
    u32 shift;  // the trial's: how far taking over would have moved the entries up
};

struct compact_walk {
    qtx_lrbtree_cursor cur;
    walk_level levels[QTX_LRBTREE_LEVELS];
    u32 index_target;
    bool done;  // every leaf read: no entry of an old node is needed any more
};

// The node being filled at each rebuilt level; level 0 is the last leaf linked.
struct rebuild_level {
    qtx_mblk *node;
    u8 *data;
    u32 count;
    u32 limit;
};

struct rebuild {
    rebuild_level levels[QTX_LRBTREE_LEVELS];
    i32 depth;          // the highest level built; 0 before the first leaf is linked
    u64 index_entries;  // held by the nodes filled and left behind
    bool trial;
};

struct out_leaf {
    qtx_mblk *leaf;
    u8 *data;
    u32 count;  // the header's is written when the leaf is linked
};

void record(compact_walk *w, u32 level) {
    walk_level &r = w->levels[level];
    r.node = w->cur.levels[level].node;
    r.data = r.node ? qtx_mblk_data(r.node) : nullptr;
    r.count = r.data ? qtx_lrbtree_count(r.data) : 0;
    r.taken_over = 0;
    r.shift = 0;
}

// A block whose last reference, its parent's, goes with it.
void free_node(LRBTree *t, qtx_mblk *b) {
    qtx_mblk_put(t->cache, b);
    qtx_mblk_evict(t->cache, b);
}

// The walk's node at the level becomes the rebuild's node there. With fewer entries than the
// target its entries move to the end of a window of target slots first (only the start slot
// moves), so that the new entries written from position 0 have room below them.
int take_over(LRBTree *t, compact_walk *w, rebuild *rb, u32 level) {
    if (level > QTX_LRBTREE_MAX_DEPTH) {
        kqtx_print(kMsgInvalidLevel, "lrbtree_cursor_borrow", (int)level);
        return -ENOSPC;
    }
    walk_level &wl = w->levels[level];
    if (!wl.node || wl.taken_over) {
        kqtx_print(kMsgNoNode, qtx_lrbtree_dev_name(t), level);
        return -ENOSPC;
    }
    const u32 e = wl.count, target = w->index_target;
    rb->levels[level] = {wl.node, wl.data, 0, e < target ? target : e};
    if (e < target) {
        const u32 d = target - e;
        if (rb->trial) {
            wl.shift = d;
        } else {
            qtx_lrbtree_node_hdr *h = qtx_lrbtree_hdr(wl.data);
            const u32 cap = t->index_geom.capacity;
            h->start = (u16)((h->start + cap - d) % cap);
            h->count = (u16)target;
            w->cur.levels[level].index += (i32)d;
            wl.count = target;
            qtx_mblk_mark_dirty(wl.node);
        }
    }
    wl.taken_over = 1;
    return 0;
}

// Writes {key, child} at a position of the rebuild's node at the level. A node the walk still
// reads takes new entries only where the walk has been.
int put_entry(LRBTree *t, compact_walk *w, rebuild *rb, u32 level, u32 at, u64 key, qtx_mblk *child) {
    rebuild_level &b = rb->levels[level];
    const walk_level &wl = w->levels[level];
    if (!w->done && wl.node == b.node && (i64)at > (i64)w->cur.levels[level].index + wl.shift) {
        kqtx_print(kMsgNoNode, qtx_lrbtree_dev_name(t), level);
        return -ENOSPC;
    }
    if (!rb->trial) {
        qtx_lrbtree_index_write(qtx_lrbtree_wide(t), qtx_lrbtree_slot(&t->index_geom, b.data, at), key,
                                (u64)(uintptr_t)child);
        qtx_mblk_mark_dirty(b.node);
    }
    return 0;
}

u64 first_index_key(LRBTree *t, const rebuild *rb, u32 level, u8 *node) {
    return rb->trial ? 0 : qtx_lrbtree_entry_key(t, level, node, 0);
}

// Links a finished output leaf into the rebuilt index levels, taking over a node of the walk for
// each level that fills up and for each level that has to be added on top.
int lrbtree_cursor_borrow(LRBTree *t, rebuild *rb, compact_walk *w, out_leaf *out) {
    // A leaf linked as it was stays clean: the checkpoint need not write it again.
    qtx_lrbtree_node_hdr *oh = qtx_lrbtree_hdr(out->data);
    if (!rb->trial && oh->count != out->count) {
        oh->count = (u16)out->count;
        qtx_mblk_mark_dirty(out->leaf);
    }
    int rc;
    if (rb->depth == 0) {
        rc = take_over(t, w, rb, 1);
        if (rc)
            return rc;
        rb->depth = 1;
    }
    rb->levels[0] = {out->leaf, out->data, out->count, 0};
    const u64 k = out->count && !rb->trial ? qtx_lrbtree_entry_key(t, 0, out->data, 0) : 0;
    qtx_mblk *child = out->leaf;
    for (u32 l = 1;; l++) {
        rebuild_level &b = rb->levels[l];
        if (b.count < b.limit) {
            rc = put_entry(t, w, rb, l, b.count, k, child);
            if (!rc)
                b.count++;
            return rc;
        }
        const rebuild_level full = b;
        rc = take_over(t, w, rb, l);
        if (!rc)
            rc = put_entry(t, w, rb, l, 0, k, child);
        if (rc)
            return rc;
        b.count = 1;
        rb->index_entries += full.count;
        child = b.node;
        if ((i32)l < rb->depth)
            continue;
        // The full node was the top: the level above comes from the walk as well.
        rc = take_over(t, w, rb, l + 1);
        if (!rc)
            rc = put_entry(t, w, rb, l + 1, 0, first_index_key(t, rb, l, full.data), full.node);
        if (!rc)
            rc = put_entry(t, w, rb, l + 1, 1, k, child);
        if (rc)
            return rc;
        rb->levels[l + 1].count = 2;
        rb->depth = (i32)l + 1;
        return 0;
    }
}

// The next leaf of the old tree into walk level 0; -ENOENT after the last. Old index nodes the
// walk leaves behind go, unless the rebuild took them over.
int next_input(LRBTree *t, compact_walk *w, bool trial, u64 *index_freed) {
    qtx_lrbtree_level &l1 = w->cur.levels[1];
    if (l1.index + 1 < (i32)qtx_lrbtree_count(qtx_mblk_data(l1.node))) {
        l1.index++;
    } else {
        walk_level old[QTX_LRBTREE_LEVELS];
        for (u32 l = 0; l < QTX_LRBTREE_LEVELS; l++) old[l] = w->levels[l];
        const int rc = qtx_lrbtree_next_node(t, &w->cur, 1);
        if (rc)
            return rc;
        l1.index = 0;
        for (i32 l = 1; l <= w->cur.depth; l++) {
            if (w->cur.levels[l].node == old[l].node)
                continue;
            // The walk's reference went with the move; the parent's is the last.
            if (!old[l].taken_over) {
                if (!trial)
                    free_node(t, old[l].node);
                ++*index_freed;
            }
            record(w, (u32)l);
        }
    }
    qtx_mblk *leaf = qtx_lrbtree_child(t, qtx_mblk_data(l1.node), (u32)l1.index);
    w->levels[0] = {leaf, qtx_mblk_data(leaf), qtx_lrbtree_count(qtx_mblk_data(leaf)), 0, 0};
    return 0;
}

// One pass. The trial changes nothing; the real pass fails only where the trial did.
int compact_pass(LRBTree *t, u32 leaf_target, u32 index_target, bool trial) {
    compact_walk w{};
    rebuild rb{};
    rb.trial = trial;
    w.index_target = index_target;
    int rc = qtx_lrbtree_path_lookup(t, &w.cur, 0);
    if (rc) {
        kqtx_print(kMsgFirstLeaf, qtx_lrbtree_dev_name(t));
        return rc;
    }
    // The first leaf stays held by its parent's entry alone, like every leaf the pass reads.
    qtx_mblk_put(t->cache, w.cur.levels[0].node);
    w.cur.levels[0].node = nullptr;
    for (i32 l = 1; l <= w.cur.depth; l++) record(&w, (u32)l);

    const qtx_lrbtree_geom *g = &t->leaf_geom;
    const u32 cap = g->capacity;
    u64 leaves_freed = 0, index_freed = 0;
    qtx_mblk *first = qtx_lrbtree_child(t, w.levels[1].data, (u32)w.cur.levels[1].index);
    out_leaf out{first, qtx_mblk_data(first), qtx_lrbtree_count(qtx_mblk_data(first))};
    for (;;) {
        rc = next_input(t, &w, trial, &index_freed);
        if (rc == -ENOENT) {
            rc = 0;
            break;
        }
        if (rc)
            break;
        walk_level &in = w.levels[0];
        qtx_lrbtree_node_hdr *ih = qtx_lrbtree_hdr(in.data);
        const u32 o = out.count, i = in.count;
        if (o >= leaf_target) {
            rc = lrbtree_cursor_borrow(t, &rb, &w, &out);
            out = {in.node, in.data, i};
        } else if (o + i > leaf_target) {
            // The output leaf is topped up to the target from the head of the input leaf.
            const u32 n = leaf_target - o;
            if (!trial) {
                qtx_lrbtree_node_move(g, out.data, o, in.data, 0, n);
                ih->start = (u16)((ih->start + n) % cap);
                ih->count = (u16)(i - n);
                qtx_mblk_mark_dirty(out.leaf);
                qtx_mblk_mark_dirty(in.node);
            }
            out.count = leaf_target;
            rc = lrbtree_cursor_borrow(t, &rb, &w, &out);
            out = {in.node, in.data, i - n};
        } else if (o >= i) {
            if (!trial) {
                qtx_lrbtree_node_move(g, out.data, o, in.data, 0, i);
                qtx_mblk_mark_dirty(out.leaf);
                free_node(t, in.node);
            }
            out.count = o + i;
            leaves_freed++;
        } else {
            // The shorter side moves: the output's entries go in front of the input's.
            if (!trial) {
                ih->start = (u16)((ih->start + cap - o) % cap);
                ih->count = (u16)(i + o);
                qtx_lrbtree_node_move(g, in.data, 0, out.data, 0, o);
                qtx_mblk_mark_dirty(in.node);
                free_node(t, out.leaf);
            }
            leaves_freed++;
            out = {in.node, in.data, o + i};
        }
        if (rc)
            break;
    }
    if (!rc) {
        w.done = true;
        rc = lrbtree_cursor_borrow(t, &rb, &w, &out);
    }
    if (rc || trial) {
        qtx_lrbtree_path_release(t, &w.cur);
        return rc;
    }

    // The walk's last nodes: the path's references go, and those not taken over go altogether
    // (the old root's last reference is the tree's).
    for (i32 l = w.cur.depth; l >= 1; l--) {
        qtx_mblk *b = w.cur.levels[l].node;
        qtx_mblk_put(t->cache, b);
        w.cur.levels[l].node = nullptr;
        if (!w.levels[l].taken_over) {
            free_node(t, b);
            index_freed++;
        }
    }
    qtx_lrbtree_path_release(t, &w.cur);

    qtx_lrbtree_root_hdr *h = t->header;
    h->leaf_nodes -= leaves_freed;
    h->leaf_frees += leaves_freed;
    h->index_nodes -= index_freed;
    h->index_frees += index_freed;
    // Counted from the nodes themselves: a node taken over with more entries than the target
    // keeps them all.
    u64 index_entries = rb.index_entries;
    for (i32 l = 1; l <= rb.depth; l++) {
        const rebuild_level &b = rb.levels[l];
        qtx_lrbtree_hdr(b.data)->count = (u16)b.count;
        qtx_mblk_mark_dirty(b.node);
        index_entries += b.count;
    }
    h->index_entries = index_entries;
    // The new top's last reference, its old parent's, passes to the tree; an old root that was
    // taken over is the top again.
    qtx_mblk *top = rb.levels[rb.depth].node;
    t->root_node = top;
    t->depth = rb.depth;
    h->root_address = qtx_mblk_key(top);
    h->depth = (u32)rb.depth;
    qtx_mblk_mark_dirty(t->root_block);
    return 0;
}

}  // namespace

// 0 (at once for a tree of depth 0); -EINVAL for a fill above 100 % or a tree not attached; the
// error state of a tree in it; the lookup's error when there is no first leaf; -ENOSPC when the
// rebuild would find no node to reuse, the tree then left as it was.
QTX_API int qtx_lrbtree_compact(LRBTree *tree, u32 fill_percent) {
    if (!tree->header || tree->depth < 0 || (tree->depth > 0 && !tree->root_node))
        return -EINVAL;
    if (tree->error)
        return tree->error;
    if (tree->depth == 0)
        return 0;
    // A target above a node's capacity would overrun it; the paths hold no deeper tree.
    if (fill_percent > 100 || tree->depth > QTX_LRBTREE_MAX_DEPTH)
        return -EINVAL;
    const u32 leaf_target = fill_percent * tree->leaf_geom.capacity / 100;
    const u32 index_target = fill_percent * tree->index_geom.capacity / 100;
    kqtx_print(kMsgCompacting, qtx_lrbtree_dev_name(tree), (int)fill_percent, (int)leaf_target, (int)index_target);
    int rc = compact_pass(tree, leaf_target, index_target, true);
    if (rc) {
        kqtx_print(kMsgRefused, qtx_lrbtree_dev_name(tree), rc);
        return rc;
    }
    rc = compact_pass(tree, leaf_target, index_target, false);
    if (rc)
        qtx_lrbtree_set_error(tree, rc, __FILE__, __LINE__);
    return rc;
}
