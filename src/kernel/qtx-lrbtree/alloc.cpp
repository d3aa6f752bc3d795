// Node blocks: each tree takes the addresses of its nodes from its own window of metadata
// addresses, trying them in turn from the header's cursor.
#include "devkit/print.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/map/mblk.h"

namespace {

const char kMsgLeafFailed[] = QTX_ERR "%s: failed to allocate leaf node: %d\n";
const char kMsgIndexFailed[] = QTX_ERR "%s: failed to allocate index node: %d\n";
const char kMsgLevelRefused[] = QTX_ERR "%s: index node level %u is beyond the deepest level %d\n";

// A block at the first address of the window the cache does not hold yet: 0 or the last result.
int take_address(LRBTree *tree, int category, qtx_mblk **out) {
    qtx_lrbtree_root_hdr *h = tree->header;
    const u64 lo = tree->base + 1, hi = tree->limit;
    if (!h || lo >= hi)
        return -EINVAL;
    u64 first = h->alloc_cursor < lo || h->alloc_cursor >= hi ? lo : h->alloc_cursor;
    u64 a = first;
    int rc;
    for (;;) {
        const u64 next = a + 1 >= hi ? lo : a + 1;
        h->alloc_cursor = next;
        rc = qtx_mblk_alloc(out, tree->cache, category, a, QTX_MBLK_CREATE);
        if (rc != -EEXIST || next == first)
            break;
        a = next;
    }
    return rc;
}

qtx_mblk *alloc_node(LRBTree *tree, u32 level) {
    const bool leaf = level == 0;
    qtx_mblk *b = nullptr;
    int rc = take_address(tree, leaf ? QTX_MBLK_CAT_LEAF : QTX_MBLK_CAT_INDEX, &b);
    if (rc) {
        kqtx_print(leaf ? kMsgLeafFailed : kMsgIndexFailed, qtx_lrbtree_dev_name(tree), rc);
        qtx_lrbtree_set_error(tree, -ENOMEM, __FILE__, __LINE__);
        return nullptr;
    }
    qtx_lrbtree_root_hdr *h = tree->header;
    if (leaf) {
        h->leaf_allocs++;
        h->leaf_nodes++;
    } else {
        h->index_allocs++;
        h->index_nodes++;
    }
    const qtx_lrbtree_geom &g = leaf ? tree->leaf_geom : tree->index_geom;
    u8 *data = qtx_mblk_data(b);
    qtx_lrbtree_node_hdr *n = qtx_lrbtree_hdr(data);
    n->type = (u8)(leaf ? tree->leaf_type : tree->index_type);
    qtx_lrbtree_node_set_level(data, level);
    qtx_lrbtree_node_set_address(data, qtx_mblk_key(b));
    n->count = 0;
    n->start = (u16)(g.capacity / 2);
    qtx_mblk_mark_dirty(b);
    return b;
}

}  // namespace

QTX_API qtx_mblk *qtx_lrbtree_alloc_leaf(LRBTree *tree) { return alloc_node(tree, 0); }

QTX_API qtx_mblk *qtx_lrbtree_alloc_index(LRBTree *tree, u32 level) {
    // A level the paths cannot hold, or the level field cannot, is refused before anything is taken.
    if (level == 0 || level > QTX_LRBTREE_MAX_DEPTH) {
        kqtx_print(kMsgLevelRefused, qtx_lrbtree_dev_name(tree), level, QTX_LRBTREE_MAX_DEPTH);
        return nullptr;
    }
    return alloc_node(tree, level);
}
