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
const char kMsgSave[] = QTX_INF "%s failed to save metadata with error %d: %s\n";
const char kMsgKeys[] = QTX_INF "%10ld %10ld\n";

#define QTX_LRBTREE_ALL_LEVELS ((1u << QTX_LRBTREE_LEVELS) - 1)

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

// The argument keeps the level being restored, where an attach that fails starts undoing.
int restore_children(LRBTree *t, qtx_mblk *b, void *level) {
    u8 *node = qtx_mblk_data(b);
    *static_cast<i32 *>(level) = (i32)qtx_lrbtree_node_level(node);
    if (qtx_lrbtree_node_level(node) == 0)
        return 0;
    qtx_mblk_mark_dirty(b);
    for (u32 i = 0; i < qtx_lrbtree_count(node); i++) {
        u8 *f = child_field(t, node, i);
        const u64 v = qtx_lrbtree_get(f, 8);
        if (!(v & kTagged))
            continue;
        qtx_mblk *child = nullptr;
        const int rc = (v >> 1) ? qtx_mblk_alloc(&child, t->cache, QTX_MBLK_CAT_BY_ADDRESS, v >> 1, QTX_MBLK_LOOKUP)
                                : -ENOENT;
        if (rc) {
            kqtx_print(kMsgNoBlock);
            return rc;
        }
        qtx_lrbtree_set(f, 8, (u64)(uintptr_t)child);
    }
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
    u8 *slot = qtx_lrbtree_node_make_room(&tree->index_geom, qtx_mblk_data(root), 0, 1);
    qtx_lrbtree_index_write(qtx_lrbtree_wide(tree), slot, 0, (u64)(uintptr_t)leaf);  // the leaf's reference passes to it
    qtx_mblk_mark_dirty(root);
    qtx_mblk_mark_dirty(rb);
    qtx_mblk_put(tree->cache, root);
    qtx_mblk_put(tree->cache, rb);
    tree->header = nullptr;
    // The index node's entry is a reference; attach expects every child field tagged or not.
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
    // A depth the paths cannot hold is refused before any node is looked up.
    if (h->depth > QTX_LRBTREE_MAX_DEPTH) {
        kqtx_print(kMsgTooDeep, h->depth, QTX_LRBTREE_MAX_DEPTH);
        rc = -EINVAL;
    } else if (h->key_bits != tree->key_bits) {
        rc = -EINVAL;
    }
    if (!rc && h->root_address) {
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
        if (tree->root_node) {
            i32 failed = tree->depth;
            rc = qtx_lrbtree_walk_levels(tree, QTX_LRBTREE_ALL_LEVELS & ~1u, restore_children, &failed);
            // Levels are restored from the root down, and undone from the level that failed up:
            // the levels below it hold addresses still, and each level's parents are references
            // while it is walked.
            for (i32 level = failed; rc && level <= tree->depth; level++) {
                int drop = 1;
                qtx_lrbtree_walk_levels(tree, 1u << level, tag_children, &drop);
            }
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
