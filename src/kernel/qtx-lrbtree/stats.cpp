// The tree's counters as the "stats" node shows them, and the debugging dump of a leaf.
#include "devkit/info.h"
#include "devkit/print.h"
#include "qtx-lrbtree/lrbtree.h"

namespace {

// Shows a tree's counters as a text node and prints a leaf's entries to the log. The create call
// registers the formatter with the tree as its data, so the tree must outlive the node. Each read
// takes the counts straight from the root header and works out the fill and memory figures from
// them.
constexpr u64 kMiB = 1ull << 20;

// Rounds down, so 50 of 300 gives 16. A whole of zero, as with no nodes yet, gives 0 instead of a
// division by zero.
u64 percent(u64 part, u64 whole) { return whole ? part * 100 / whole : 0; }

int stats_text(void *data, u32, kqtx_info_data *out) {
    const LRBTree *t = static_cast<const LRBTree *>(data);
    kqtx_info_printf(out, "depth: %u\n", (u32)t->depth);
    kqtx_info_printf(out, "bits : %u\n", t->key_bits);
    const qtx_lrbtree_root_hdr *h = t->header;
    // There is no header before an attach or after a failed one; the text then ends after depth
    // and bits.
    if (!h)
        return 0;
    const u64 leaf_cap = t->leaf_geom.capacity, index_cap = t->index_geom.capacity;
    // Slots are what the nodes could hold when full: 3 leaves of capacity 100 make 300 slots, so
    // 150 entries show as 50%.
    const u64 leaf_slots = h->leaf_nodes * leaf_cap, index_slots = h->index_nodes * index_cap;
    kqtx_info_printf(out, "leaf fan out: %d\n", (int)leaf_cap);
    kqtx_info_printf(out, "index fan out: %d\n", (int)index_cap);
    kqtx_info_printf(out, "leaf allocs: %lu\n", (unsigned long)h->leaf_allocs);
    kqtx_info_printf(out, "index allocs: %lu\n", (unsigned long)h->index_allocs);
    kqtx_info_printf(out, "leaf frees: %lu\n", (unsigned long)h->leaf_frees);
    kqtx_info_printf(out, "index frees: %lu\n", (unsigned long)h->index_frees);
    kqtx_info_printf(out, "leaf nodes: %lu (%lu)\n", (unsigned long)h->leaf_nodes, (unsigned long)leaf_slots);
    kqtx_info_printf(out, "index nodes: %lu (%lu)\n", (unsigned long)h->index_nodes, (unsigned long)index_slots);
    kqtx_info_printf(out, "leaf entries: %lu (%lu%%)\n", (unsigned long)h->leaf_entries,
                     (unsigned long)percent(h->leaf_entries, leaf_slots));
    kqtx_info_printf(out, "index entries: %lu (%lu%%)\n", (unsigned long)h->index_entries,
                     (unsigned long)percent(h->index_entries, index_slots));
    const u64 bytes = (h->leaf_nodes + h->index_nodes) * 4096;
    // Rounds up to whole MiB: 256 nodes of 4096 bytes show as 1, 257 as 2. The root block is not
    // counted here.
    kqtx_info_printf(out, "total memory usage: %luMiB\n", (unsigned long)((bytes + kMiB - 1) / kMiB));
    return 0;
}

}  // namespace

QTX_API int qtx_lrbtree_info_create(kqtx_info_node *dir, LRBTree *tree) {
    return kqtx_info_create_text(dir, "stats", 0444, stats_text, tree);
}

// The node goes with the forward map's directory.
QTX_API int qtx_lrbtree_info_remove(kqtx_info_node *) { return 0; }

// Verbosity 0 prints nothing, 1 just an empty line, 2 and above a line for each entry. Index nodes
// are turned away because the entries are read with the leaf geometry.
QTX_API void qtx_lrbtree_dump_leaf(const LRBTree *tree, u8 *leaf, int verbosity) {
    if (verbosity == 0 || qtx_lrbtree_node_level(leaf) != 0)
        return;
    kqtx_print(QTX_INF "\n");
    if (verbosity < 2)
        return;
    const bool wide = qtx_lrbtree_wide(tree);
    const u32 n = qtx_lrbtree_count(leaf);
    for (u32 i = 0; i < n; i++) {
        const u8 *e = qtx_lrbtree_slot(&tree->leaf_geom, leaf, i);
        kqtx_print(QTX_INF " LFE %3u: %15lu, %5u, %10lu\n", i, (unsigned long)qtx_lrbtree_leaf_key(wide, e),
                   qtx_lrbtree_leaf_length(wide, e), (unsigned long)qtx_lrbtree_leaf_position(wide, e));
    }
}
