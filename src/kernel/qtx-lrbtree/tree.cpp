// The tree record: its geometry by key width, the error state and the counters of its header.
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

namespace {

// Makes and frees the in-memory record of a tree and answers questions about it. Allocation fixes
// the node geometry from the key width but reads no blocks; the root block, root node and header
// come with a later create or attach. The counters live in that header, so their readers return 0
// while it is null.
const char kMsgErrorState[] = QTX_ERR "%s: setting lrbtree to error state (@ %s:%d)\n";

void set_geom(qtx_lrbtree_geom *g, LRBTree *tree, u32 entry_size) {
    g->entry_size = entry_size;
    g->capacity = QTX_LRBTREE_NODE_ROOM / entry_size;
    g->header_size = QTX_LRBTREE_NODE_HEADER;
    // Two thirds of the capacity, rounded up: a capacity of 100 gives 202 / 3 = 67.
    g->fill_target = (2 * g->capacity + 2) / 3;
    g->tree = tree;
}

}  // namespace

// Key widths other than 32 and 48 are refused, and a failure leaves the caller's pointer null. An
// attach replaces base and limit with those in the root header.
QTX_API int qtx_lrbtree_alloc(LRBTree **out, qtx_log *cache, u32 key_bits, u64 base, u64 limit) {
    *out = nullptr;
    if (key_bits != 32 && key_bits != 48)
        return -EINVAL;
    auto *t = static_cast<LRBTree *>(kqtx_malloc(sizeof(LRBTree)));
    if (!t)
        return -ENOMEM;
    kqtx_memset(t, 0, sizeof *t);
    // Depth -1 marks a tree with nothing attached; level walks and saves refuse it with -EINVAL.
    t->depth = -1;
    t->key_bits = key_bits;
    t->base = base;
    t->limit = limit;
    t->cache = cache;
    const bool wide = key_bits == 48;
    t->leaf_type = wide ? QTX_LRBTREE_LEAF48 : QTX_LRBTREE_LEAF32;
    t->index_type = wide ? QTX_LRBTREE_INDEX48 : QTX_LRBTREE_INDEX32;
    set_geom(&t->leaf_geom, t, wide ? QTX_LRBTREE_LEAF48_BYTES : QTX_LRBTREE_LEAF32_BYTES);
    set_geom(&t->index_geom, t, wide ? QTX_LRBTREE_INDEX48_BYTES : QTX_LRBTREE_INDEX32_BYTES);
    *out = t;
    return 0;
}

QTX_API int qtx_lrbtree_free(LRBTree *tree) {
    if (!tree)
        return 0;
    // The tree holds one reference each to its root node and root block, and both must go back
    // while the record still names the cache.
    if (tree->root_node)
        qtx_mblk_put(tree->cache, tree->root_node);
    if (tree->root_block)
        qtx_mblk_put(tree->cache, tree->root_block);
    kqtx_free(tree, sizeof *tree);
    return 0;
}

QTX_API int qtx_lrbtree_error(const LRBTree *tree) { return tree->error; }

// A later error overwrites an earlier one. The log line gives the caller's place but not the error
// code.
QTX_API void qtx_lrbtree_set_error(LRBTree *tree, int error, const char *file, int line) {
    kqtx_print(kMsgErrorState, qtx_lrbtree_dev_name(tree), file, line);
    tree->error = error;
}

QTX_API u64 qtx_lrbtree_blocks(const LRBTree *tree) {
    const qtx_lrbtree_root_hdr *h = tree->header;
    // The 1 is the root block, which neither node counter includes.
    return h ? h->index_nodes + h->leaf_nodes + 1 : 0;
}

QTX_API u64 qtx_lrbtree_mapped_sectors(const LRBTree *tree) { return tree->header ? tree->header->mapped_sectors : 0; }

QTX_API u64 qtx_lrbtree_leaf_entries(const LRBTree *tree) { return tree->header ? tree->header->leaf_entries : 0; }

// The data pointer is kept as given and not released with the tree, so it stays the caller's.
QTX_API void qtx_lrbtree_set_invalidate(LRBTree *tree, qtx_lrbtree_invalidate_fn fn, void *data) {
    tree->invalidate = fn;
    tree->invalidate_data = data;
}

// The block device record is not built yet: the log's pipeline name stands in for its name.
QTX_API const char *qtx_lrbtree_dev_name(const LRBTree *tree) {
    // A missing cache, channel or name, or an empty name, falls through to the fixed text, so
    // callers can print the result unchecked.
    const char *n = tree->cache && tree->cache->channel ? qtx_chan_name(tree->cache->channel) : nullptr;
    return n && *n ? n : "zpn??";
}
