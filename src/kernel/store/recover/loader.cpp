// The bottom-up tree loader shared by the reverse map and the reverse sort.
#include "store/recover/loader.h"

#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx-lrbtree/entry.h"
#include "store/map/mblk.h"

namespace {

u32 entry_size(const qtx_tree_loader *l) { return l->tree->leaf_geom.entry_size; }

int fail(qtx_tree_loader *l, int rc, int line);

}  // namespace

QTX_API int qtx_tree_loader_abort(qtx_tree_loader *l, int rc) { return fail(l, rc, __LINE__); }

namespace {

// Every failure path ends here, and so does an outside abort. The data reference goes before the
// hold on the leaf, and the pointers are cleared so that a second call releases nothing twice and
// a later add is refused.
int fail(qtx_tree_loader *l, int rc, int line) {
    LRBTree *t = l->tree;
    if (l->leaf) {
        if (l->data)
            qtx_mblk_release(t->cache, l->leaf, &l->data);
        qtx_mblk_put(t->cache, l->leaf);
    }
    l->leaf = nullptr;
    l->data = nullptr;
    l->write = l->end = l->first_slot = nullptr;
    qtx_lrbtree_path_release(t, &l->cursor);
    // The first error recorded in the tree stays; a later one only comes back to the caller.
    if (!qtx_lrbtree_error(t))
        qtx_lrbtree_set_error(t, rc, __FILE__, line);
    return rc;
}

// Opens room for the leaf's share of entries in the empty leaf just taken.
int open_leaf(qtx_tree_loader *l) {
    LRBTree *t = l->tree;
    if (qtx_lrbtree_count(l->data))
        return fail(l, -EINVAL, __LINE__);
    // Room for the whole share is opened at once, so adding an entry only writes a slot and moves
    // the write pointer on.
    u8 *slot = qtx_lrbtree_node_make_room(&t->leaf_geom, l->data, 0, l->leaf_fill);
    if (!slot)
        return fail(l, -EINVAL, __LINE__);
    l->first_slot = l->write = slot;
    l->end = slot + (size_t)l->leaf_fill * entry_size(l);
    l->leaves++;
    return 0;
}

}  // namespace

QTX_API void qtx_tree_loader_init(qtx_tree_loader *l, LRBTree *tree, u32 fill_percent, const char *name) {
    kqtx_memset(l, 0, sizeof *l);
    l->tree = tree;
    l->name = name;
    // A share of 0 or above 100 means full nodes.
    if (fill_percent == 0 || fill_percent > 100)
        fill_percent = 100;
    // Both shares round down: 90 percent of a capacity of 85 gives 76.
    l->fan_out = fill_percent * tree->index_geom.capacity / 100;
    l->leaf_fill = fill_percent * tree->leaf_geom.capacity / 100;
    // A fan-out of one would stack index levels without end.
    if (l->fan_out < 2)
        l->fan_out = 2;
    if (l->leaf_fill < 1)
        l->leaf_fill = 1;
    l->keys32 = tree->key_bits == 32;
    // The first leaf's lookup starts the path; nothing is held until then.
    for (u32 i = 0; i < QTX_LRBTREE_LEVELS; i++) l->cursor.levels[i].index = -1;
}

QTX_API int qtx_tree_loader_next_leaf(qtx_tree_loader *l, int final) {
    LRBTree *t = l->tree;
    if (int rc = qtx_lrbtree_error(t))
        return fail(l, rc, __LINE__);
    if (l->leaf) {
        // The write pointer tells how many slots were filled: with 16-byte entries, 48 bytes past
        // the first slot make 3. That count replaces the full share, so the unused slots are not
        // taken for entries.
        const u32 n = (u32)((l->write - l->first_slot) / entry_size(l));
        qtx_lrbtree_hdr(l->data)->count = (u16)n;
        // Room was counted for the whole share when the leaf was opened.
        t->header->leaf_entries -= (u64)(l->leaf_fill - n);
        qtx_mblk_mark_dirty(l->leaf);
        qtx_mblk_release(t->cache, l->leaf, &l->data);
        l->data = nullptr;
        if (int rc = qtx_lrbtree_bulk_link_leaf(t, &l->cursor, l->leaf, l->fan_out))
            return fail(l, rc, __LINE__);
        qtx_mblk_put(t->cache, l->leaf);
        l->leaf = nullptr;
        if (!final) {
            l->leaf = qtx_lrbtree_alloc_leaf(t);
            if (!l->leaf)
                return fail(l, -ENOMEM, __LINE__);
            l->data = qtx_mblk_get(l->leaf);
            return open_leaf(l);
        }
    } else if (!final) {
        // The first call: the empty tree's only leaf.
        if (int rc = qtx_lrbtree_path_lookup(t, &l->cursor, 0))
            return fail(l, rc, __LINE__);
        l->leaf = l->cursor.levels[0].node;
        // The cursor's path has its own reference to this leaf; the loader needs another because
        // it puts the leaf after linking it.
        qtx_mblk_hold(l->leaf);
        l->data = qtx_mblk_get(l->leaf);
        return open_leaf(l);
    } else if (!l->cursor.levels[0].node) {
        // A finish without any leaf opened has no top node to make the root.
        return fail(l, -EINVAL, __LINE__);
    }
    // Finished: the top of the cursor becomes the root.
    qtx_lrbtree_root_hdr *h = t->header;
    h->mapped_sectors += l->sectors;
    qtx_mblk *top = l->cursor.levels[l->cursor.depth].node;
    if (t->root_node)
        qtx_mblk_put(t->cache, t->root_node);
    t->root_node = top;
    h->root_address = qtx_mblk_key(top);
    t->depth = l->cursor.depth;
    h->depth = (u32)l->cursor.depth;
    // The root's reference is taken before the cursor's path is released, so the top node is never
    // without a holder.
    qtx_mblk_hold(top);
    qtx_mblk_mark_dirty(t->root_block);
    qtx_lrbtree_path_release(t, &l->cursor);
    return 0;
}

QTX_API int qtx_tree_loader_add(qtx_tree_loader *l, u64 key, u32 length, u64 position) {
    // No leaf is open before the first call for one, after a failure or after the finish.
    if (!l->data)
        return -EINVAL;
    // A full leaf stays open until another entry comes, so a load that ends exactly at a leaf's
    // end leaves no empty leaf behind.
    if (l->write >= l->end) {
        if (int rc = qtx_tree_loader_next_leaf(l, 0))
            return rc;
    }
    if (int rc = qtx_lrbtree_leaf_write(!l->keys32, l->write, key, length, position))
        return fail(l, rc, __LINE__);
    // The slot and the totals advance only after the write succeeded; the sectors reach the tree's
    // header at the finish.
    l->write += entry_size(l);
    l->sectors += length;
    l->entries++;
    return 0;
}
