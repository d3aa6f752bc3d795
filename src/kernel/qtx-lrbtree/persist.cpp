// A tree's life on the media: a new empty tree, the child references of its index nodes turned
// into tagged metadata addresses before the checkpoint writes the blocks, and turned back into
// references when the tree is attached from its root block again. And walks over whole levels.
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx-lrbtree/path.h"
#include "store/map/mblk.h"

namespace {

const char kMsgNoRoot[] = QTX_INF "Unable to attach: could not find root metadata node (%d)\n";
const char kMsgNoBlock[] = QTX_INF "Unable to attach: Could not find metadata block\n";
const char kMsgAttach[] = QTX_ERR "Unable to attach: (%d)\n";
const char kMsgTooDeep[] = QTX_ERR "Unable to attach: depth %u beyond the deepest level %d\n";
const char kMsgBadWindow[] = QTX_ERR "Unable to attach: node window %lx-%lx or root node %lx does not hold\n";
const char kMsgBadNode[] = QTX_ERR "Unable to attach: metadata node %lx does not check out at level %u\n";
const char kMsgBadChild[] = QTX_ERR "Unable to attach: entry %u of metadata node %lx names no node (%lx)\n";
const char kMsgSave[] = QTX_INF "%s failed to save metadata with error %d: %s\n";
const char kMsgKeys[] = QTX_INF "%10ld %10ld\n";

// A child field on the media: the child's address shifted up, bit 0 set; 1 alone for none.
constexpr u64 kTagged = 1;

void detach(LRBTree *t) {
    if (t->root_node)
        qtx_mblk_put(t->cache, t->root_node);
    if (t->root_block)
        qtx_mblk_put(t->cache, t->root_block);
    t->root_node = nullptr;
    t->root_block = nullptr;
    t->header = nullptr;
    t->depth = -1;
}

u8 *child_field(LRBTree *t, u8 *node, u32 i) {
    u8 *slot = qtx_lrbtree_slot(&t->index_geom, node, i);
    return qtx_lrbtree_wide(t) ? slot : slot + 4;
}

// What a restore that failed leaves for its undo: the level it was restoring, and how many nodes
// of that level the walk had finished, which are the ones the undo converts back. The node that
// failed is left as the flash had it, and the nodes after it were never looked at: their fields
// may hold anything.
struct restore_state {
    i32 level;
    u64 done;
};

// Whether a node block read from the flash can stand where the tree finds it: its own address,
// its kind and level those of its place, and a count and start its block can hold. An index node
// below the root always has entries.
bool node_checks_out(const LRBTree *t, qtx_mblk *b, u32 level, bool root) {
    const u8 *node = qtx_mblk_data(b);
    const qtx_lrbtree_node_hdr *h = qtx_lrbtree_hdr(node);
    const qtx_lrbtree_geom *g = qtx_lrbtree_level_geom(t, level);
    if (qtx_lrbtree_node_address(node) != qtx_mblk_key(b) || qtx_lrbtree_node_level(node) != level ||
        h->type != (level ? t->index_type : t->leaf_type) || h->count > g->capacity || h->start >= g->capacity ||
        (level && !root && h->count == 0)) {
        kqtx_print(kMsgBadNode, (unsigned long)qtx_mblk_key(b), level);
        return false;
    }
    return true;
}

// Gives back the references the first n child fields of a node took, tagging the fields again.
void untake_children(LRBTree *t, u8 *node, u32 n) {
    for (u32 i = 0; i < n; i++) {
        u8 *f = child_field(t, node, i);
        auto *child = reinterpret_cast<qtx_mblk *>((uintptr_t)qtx_lrbtree_get(f, 8));
        qtx_lrbtree_set(f, 8, qtx_mblk_key(child) << 1 | kTagged);
        qtx_mblk_put(t->cache, child);
    }
}

// Turns a node's tagged child fields into references to the blocks they name. Every field must be
// tagged and name a node of the tree's window that checks out at the level below; otherwise the
// node is left as it was and the attach fails.
int restore_children(LRBTree *t, qtx_mblk *b, void *arg) {
    auto *st = static_cast<restore_state *>(arg);
    u8 *node = qtx_mblk_data(b);
    const u32 level = (u32)st->level;
    const u32 n = qtx_lrbtree_count(node);
    for (u32 i = 0; i < n; i++) {
        u8 *f = child_field(t, node, i);
        const u64 v = qtx_lrbtree_get(f, 8);
        const u64 address = v >> 1;
        int rc = 0;
        qtx_mblk *child = nullptr;
        if (!(v & kTagged) || address <= t->base || address >= t->limit) {
            kqtx_print(kMsgBadChild, i, (unsigned long)qtx_mblk_key(b), (unsigned long)v);
            rc = -EINVAL;
        } else {
            rc = qtx_mblk_alloc(&child, t->cache, QTX_MBLK_CAT_BY_ADDRESS, address, QTX_MBLK_LOOKUP);
            if (rc) {
                kqtx_print(kMsgNoBlock);
            } else if (!node_checks_out(t, child, level - 1, false)) {
                qtx_mblk_put(t->cache, child);
                rc = -EINVAL;
            }
        }
        if (rc) {
            untake_children(t, node, i);
            return rc;
        }
        qtx_lrbtree_set(f, 8, (u64)(uintptr_t)child);
    }
    qtx_mblk_mark_dirty(b);
    st->done++;
    return 0;
}

// With a non-null argument the references go as well: an attach that failed gives back what it took.
int tag_children(LRBTree *t, qtx_mblk *b, void *drop) {
    u8 *node = qtx_mblk_data(b);
    if (qtx_lrbtree_node_level(node) == 0)
        return 0;
    for (u32 i = 0; i < qtx_lrbtree_count(node); i++) {
        u8 *f = child_field(t, node, i);
        const u64 v = qtx_lrbtree_get(f, 8);
        if (v & kTagged)
            continue;
        auto *child = reinterpret_cast<qtx_mblk *>((uintptr_t)v);
        qtx_lrbtree_set(f, 8, child ? qtx_mblk_key(child) << 1 | kTagged : kTagged);
        if (drop && child)
            qtx_mblk_put(t->cache, child);
    }
    qtx_mblk_mark_dirty(b);
    return 0;
}

// Undoes the first `left` nodes of a level, then stops the walk.
struct undo_state {
    u64 left;
};
int untag_restored(LRBTree *t, qtx_mblk *b, void *arg) {
    auto *u = static_cast<undo_state *>(arg);
    if (!u->left)
        return 1;
    u->left--;
    int drop = 1;
    return tag_children(t, b, &drop);
}

int print_keys(LRBTree *t, qtx_mblk *b, void *) {
    u8 *node = qtx_mblk_data(b);
    const u32 n = qtx_lrbtree_count(node), level = qtx_lrbtree_node_level(node);
    const u64 lo = n ? qtx_lrbtree_entry_key(t, level, node, 0) : 0;
    const u64 hi = n ? qtx_lrbtree_entry_key(t, level, node, n - 1) : 0;
    kqtx_print(kMsgKeys, (long)lo, (long)hi);
    return 0;
}

int dump_leaf(LRBTree *t, qtx_mblk *b, void *arg) {
    qtx_lrbtree_dump_leaf(t, qtx_mblk_data(b), *static_cast<int *>(arg));
    return 0;
}

}  // namespace

QTX_API int qtx_lrbtree_walk_levels(LRBTree *tree, u32 level_mask, qtx_lrbtree_level_fn fn, void *arg) {
    if (tree->depth < 0 || tree->depth > QTX_LRBTREE_MAX_DEPTH || !tree->root_node)
        return -EINVAL;
    for (i32 level = tree->depth; level >= 0; level--) {
        if (!(level_mask & (1u << level)))
            continue;
        qtx_lrbtree_cursor cur{};
        qtx_lrbtree_path_init(tree, &cur);
        int rc = 0;
        for (i32 l = tree->depth; l > level && !rc; l--) {
            qtx_lrbtree_level &up = cur.levels[l];
            u8 *node = qtx_mblk_data(up.node);
            if (!qtx_lrbtree_count(node)) {
                rc = -ENOENT;  // an empty root: nothing below it
                break;
            }
            up.index = 0;
            qtx_mblk *child = qtx_lrbtree_child(tree, node, 0);
            qtx_mblk_hold(child);
            cur.levels[l - 1].node = child;
            cur.levels[l - 1].index = 0;
            cur.levels[l - 1].ceiling = qtx_lrbtree_count(node) > 1 ? qtx_lrbtree_entry_key(tree, (u32)l, node, 1) : up.ceiling;
        }
        if (rc == -ENOENT) {
            qtx_lrbtree_path_release(tree, &cur);
            continue;
        }
        for (;;) {
            rc = fn(tree, cur.levels[level].node, arg);
            if (rc)
                break;
            rc = qtx_lrbtree_next_node(tree, &cur, (u32)level);
            if (rc) {
                rc = rc == -ENOENT ? 0 : rc;
                break;
            }
        }
        qtx_lrbtree_path_release(tree, &cur);
        if (rc)
            return rc;
    }
    return 0;
}

QTX_API void qtx_lrbtree_dump_leaves(LRBTree *tree, u32 level_mask, int verbosity) {
    qtx_lrbtree_walk_levels(tree, level_mask & 1u, dump_leaf, &verbosity);
    qtx_lrbtree_walk_levels(tree, level_mask & ~1u, print_keys, nullptr);
}

QTX_API int qtx_lrbtree_create(LRBTree *tree, u64 root_address) {
    qtx_mblk *rb = nullptr;
    int rc = qtx_mblk_alloc(&rb, tree->cache, QTX_MBLK_CAT_TREE_ROOT, root_address, QTX_MBLK_CREATE);
    if (rc) {
        qtx_lrbtree_set_error(tree, rc, __FILE__, __LINE__);
        return rc;
    }
    auto *h = reinterpret_cast<qtx_lrbtree_root_hdr *>(qtx_mblk_data(rb));
    kqtx_memset(h, 0, sizeof *h);
    h->version = QTX_LRBTREE_ROOT_VERSION;
    h->level = QTX_LRBTREE_ROOT_LEVEL;
    h->depth = 1;
    h->key_bits = tree->key_bits;
    h->alloc_cursor = tree->base + 1;
    h->base = tree->base;
    h->limit = tree->limit;
    // The node allocator counts into the header it is given.
    tree->header = h;
    qtx_mblk *root = qtx_lrbtree_alloc_index(tree, 1);
    qtx_mblk *leaf = root ? qtx_lrbtree_alloc_leaf(tree) : nullptr;
    if (!root || !leaf) {
        if (root) {
            qtx_mblk_put(tree->cache, root);
            qtx_mblk_evict(tree->cache, root);
        }
        qtx_mblk_put(tree->cache, rb);
        qtx_mblk_evict(tree->cache, rb);
        tree->header = nullptr;
        if (!tree->error)
            qtx_lrbtree_set_error(tree, -ENOMEM, __FILE__, __LINE__);
        return -ENOMEM;
    }
    h->root_address = qtx_mblk_key(root);
    // The entry names the leaf as the media does; the attach takes the tree's reference to it.
    u8 *slot = qtx_lrbtree_node_make_room(&tree->index_geom, qtx_mblk_data(root), 0, 1);
    qtx_lrbtree_index_write(qtx_lrbtree_wide(tree), slot, 0, qtx_mblk_key(leaf) << 1 | kTagged);
    qtx_mblk_mark_dirty(leaf);
    qtx_mblk_mark_dirty(root);
    qtx_mblk_mark_dirty(rb);
    qtx_mblk_put(tree->cache, leaf);
    qtx_mblk_put(tree->cache, root);
    qtx_mblk_put(tree->cache, rb);
    tree->header = nullptr;
    return qtx_lrbtree_attach(tree, root_address);
}

QTX_API int qtx_lrbtree_attach(LRBTree *tree, u64 root_address) {
    qtx_mblk *rb = nullptr;
    int rc = qtx_mblk_alloc(&rb, tree->cache, QTX_MBLK_CAT_TREE_ROOT, root_address, QTX_MBLK_LOOKUP);
    if (rc) {
        kqtx_print(kMsgAttach, rc);
        return rc;
    }
    tree->root_block = rb;
    tree->header = reinterpret_cast<qtx_lrbtree_root_hdr *>(qtx_mblk_data(rb));
    const qtx_lrbtree_root_hdr *h = tree->header;
    // A depth the paths cannot hold is refused before any node is looked up, and so is a root
    // node outside the window the nodes come from.
    if (h->depth > QTX_LRBTREE_MAX_DEPTH) {
        kqtx_print(kMsgTooDeep, h->depth, QTX_LRBTREE_MAX_DEPTH);
        rc = -EINVAL;
    } else if (h->key_bits != tree->key_bits) {
        rc = -EINVAL;
    } else if (h->base >= h->limit || h->root_address <= h->base || h->root_address >= h->limit) {
        kqtx_print(kMsgBadWindow, (unsigned long)h->base, (unsigned long)h->limit, (unsigned long)h->root_address);
        rc = -EINVAL;
    }
    if (!rc) {
        qtx_mblk *root = nullptr;
        rc = qtx_mblk_alloc(&root, tree->cache, QTX_MBLK_CAT_INDEX, h->root_address, QTX_MBLK_LOOKUP);
        if (rc)
            kqtx_print(kMsgNoRoot, rc);
        tree->root_node = root;
    }
    if (!rc) {
        tree->depth = (i32)h->depth;
        tree->base = h->base;
        tree->limit = h->limit;
        if (!node_checks_out(tree, tree->root_node, (u32)tree->depth, true))
            rc = -EINVAL;
    }
    // Levels are restored from the root down, each one before the walk goes through it to the
    // next; a failure is undone from the nodes of its level the walk had finished up to the root.
    for (i32 level = tree->depth; !rc && level >= 1; level--) {
        restore_state st{level, 0};
        rc = qtx_lrbtree_walk_levels(tree, 1u << level, restore_children, &st);
        if (!rc)
            continue;
        undo_state u{st.done};
        qtx_lrbtree_walk_levels(tree, 1u << level, untag_restored, &u);
        for (i32 up = level + 1; up <= tree->depth; up++) {
            int drop = 1;
            qtx_lrbtree_walk_levels(tree, 1u << up, tag_children, &drop);
        }
    }
    if (rc) {
        kqtx_print(kMsgAttach, rc);
        detach(tree);
    }
    return rc;
}

QTX_API int qtx_lrbtree_save(LRBTree *tree) {
    if (tree->depth < 0 || !tree->header)
        return -EINVAL;
    for (i32 level = 1; level <= tree->depth; level++) {
        const int rc = qtx_lrbtree_walk_levels(tree, 1u << level, tag_children, nullptr);
        if (rc) {
            kqtx_print(kMsgSave, qtx_lrbtree_dev_name(tree), rc, iqtx_strerror(rc));
            return rc;
        }
    }
    qtx_lrbtree_root_hdr *h = tree->header;
    h->depth = (u32)tree->depth;
    h->version = QTX_LRBTREE_ROOT_VERSION;
    h->key_bits = tree->key_bits;
    qtx_mblk_mark_dirty(tree->root_block);
    return 0;
}
