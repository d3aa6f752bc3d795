// The range tree behind the forward map: a B-tree whose leaves map runs of consecutive sectors to
// runs of consecutive packet positions in the log. Every node, and one root block with the tree's
// persistent header and counters, is a metadata block of the log's block cache.
//
// Nodes are rings of entry slots, so that opening or closing a gap moves the shorter side.
#pragma once
#include "devkit/types.h"
#include "qtx-lrbtree/entry.h"

struct qtx_log;
struct qtx_mblk;
struct kqtx_info_node;
struct LRBTree;

// The deepest root level a tree may have: a path holds levels 0 to 4.
#define QTX_LRBTREE_MAX_DEPTH 4

#define QTX_LRBTREE_ROOT_VERSION 2u

// The root block's persistent header; all other bytes of the block are 0.
struct qtx_lrbtree_root_hdr {
    u8 version;
    u8 zero_1;
    u8 level;  // bits 0-3: QTX_LRBTREE_ROOT_LEVEL
    u8 zero_3[5];
    u32 depth;
    u32 key_bits;
    u8 zero_16[16];
    u64 root_address;
    u64 leaf_nodes;
    u64 index_nodes;
    u64 leaf_entries;
    u64 index_entries;
    u64 leaf_allocs;
    u64 index_allocs;
    u64 leaf_frees;
    u64 index_frees;
    u64 mapped_sectors;
    u8 zero_112[24];
    u64 alloc_cursor;  // the next address to try
    u64 base;
    u64 limit;
};
static_assert(sizeof(qtx_lrbtree_root_hdr) == 160, "root header");
static_assert(__builtin_offsetof(qtx_lrbtree_root_hdr, depth) == 8 &&
                  __builtin_offsetof(qtx_lrbtree_root_hdr, key_bits) == 12 &&
                  __builtin_offsetof(qtx_lrbtree_root_hdr, root_address) == 32 &&
                  __builtin_offsetof(qtx_lrbtree_root_hdr, leaf_nodes) == 40 &&
                  __builtin_offsetof(qtx_lrbtree_root_hdr, index_entries) == 64 &&
                  __builtin_offsetof(qtx_lrbtree_root_hdr, index_frees) == 96 &&
                  __builtin_offsetof(qtx_lrbtree_root_hdr, mapped_sectors) == 104 &&
                  __builtin_offsetof(qtx_lrbtree_root_hdr, alloc_cursor) == 136 &&
                  __builtin_offsetof(qtx_lrbtree_root_hdr, base) == 144 &&
                  __builtin_offsetof(qtx_lrbtree_root_hdr, limit) == 152,
              "root header layout");

// What follows from one node kind's entry size.
struct qtx_lrbtree_geom {
    u32 capacity;     // 4080 / entry size
    u32 entry_size;
    u32 header_size;  // 16
    u32 fill_target;  // (2 x capacity + 2) / 3: below it a leaf that lost entries is underfull
    LRBTree *tree;
};

// Called for every stretch of old mapping an update removes: the absolute first sector, the
// position of its first packet, its length; negative fails the update.
typedef int (*qtx_lrbtree_invalidate_fn)(LRBTree *tree, void *data, u64 sector, u64 position, u32 length,
                                         void *arg);

struct LRBTree {
    i32 depth;       // level of the root node, leaves 0; -1 until created or attached
    u32 key_bits;    // 32 or 48
    u64 base;        // node blocks take addresses base + 1 ... limit - 1
    u64 limit;
    qtx_mblk *root_block;  // held while attached
    qtx_mblk *root_node;   // held while attached, none while the depth is -1
    qtx_lrbtree_geom index_geom;
    qtx_lrbtree_geom leaf_geom;
    u32 index_type;
    u32 leaf_type;
    qtx_lrbtree_root_hdr *header;  // the root block's data while attached
    qtx_lrbtree_invalidate_fn invalidate;
    void *invalidate_data;
    qtx_log *cache;
    i32 error;       // nonzero: every update, add and walk fails
    u64 lba_base;    // absolute sector = key + LBA base
};

static inline bool qtx_lrbtree_wide(const LRBTree *tree) { return tree->key_bits == 48; }
static inline bool qtx_lrbtree_geom_wide(const qtx_lrbtree_geom *g) { return qtx_lrbtree_wide(g->tree); }

// The slot of logical entry i of a node.
static inline u8 *qtx_lrbtree_slot(const qtx_lrbtree_geom *g, u8 *node, u32 i) {
    const qtx_lrbtree_node_hdr *h = qtx_lrbtree_hdr(node);
    return node + QTX_LRBTREE_NODE_HEADER + ((h->start + i) % g->capacity) * g->entry_size;
}
static inline u32 qtx_lrbtree_count(const u8 *node) { return qtx_lrbtree_hdr(node)->count; }

// ---- the record ----
// -EINVAL for a key width other than 32 or 48, -ENOMEM; *out is none on failure.
QTX_API int qtx_lrbtree_alloc(LRBTree **out, qtx_log *cache, u32 key_bits, u64 base, u64 limit);
QTX_API int qtx_lrbtree_free(LRBTree *tree);
QTX_API int qtx_lrbtree_error(const LRBTree *tree);
// Puts the tree into its error state, with the message naming where.
QTX_API void qtx_lrbtree_set_error(LRBTree *tree, int error, const char *file, int line);
QTX_API u64 qtx_lrbtree_blocks(const LRBTree *tree);
QTX_API u64 qtx_lrbtree_mapped_sectors(const LRBTree *tree);
QTX_API u64 qtx_lrbtree_leaf_entries(const LRBTree *tree);
QTX_API void qtx_lrbtree_set_invalidate(LRBTree *tree, qtx_lrbtree_invalidate_fn fn, void *data);
// The device name of the tree's messages.
QTX_API const char *qtx_lrbtree_dev_name(const LRBTree *tree);

// ---- node blocks ----
// A new empty node held for the caller, or none: the tree is then in its error state (-ENOMEM),
// or, for an index level outside 1 to QTX_LRBTREE_MAX_DEPTH, the level was refused.
QTX_API qtx_mblk *qtx_lrbtree_alloc_leaf(LRBTree *tree);
QTX_API qtx_mblk *qtx_lrbtree_alloc_index(LRBTree *tree, u32 level);

// ---- entries of one node (counts and starts by the callers' rules) ----
// Opens n slots at logical position p (0 <= p <= count) and returns the first new slot; the new
// slots follow it along the ring. None, and nothing changed, when p is past the count or the
// node has not n free slots.
QTX_API u8 *qtx_lrbtree_node_make_room(const qtx_lrbtree_geom *g, u8 *node, u32 p, u32 n);
// Closes n entries at p; nothing when they are not all in the node.
QTX_API void qtx_lrbtree_node_remove(const qtx_lrbtree_geom *g, u8 *node, u32 p, u32 n);
// Copies count entries between logical positions of two nodes, or inside one (overlap-safe).
QTX_API void qtx_lrbtree_node_move(const qtx_lrbtree_geom *g, u8 *dst, u32 dst_pos, u8 *src, u32 src_pos, u32 count);

// ---- searches inside one node ----
// The entry to follow for key: the last whose key is not above it (entry 0 takes keys below).
QTX_API u32 qtx_lrbtree_index_search(const LRBTree *tree, u8 *node, u64 key);
// The first entry that ends after key: it covers key or starts after it; the count when none.
QTX_API u32 qtx_lrbtree_leaf_search(const LRBTree *tree, u8 *node, u64 key);

// ---- mappings ----
// A copy of a leaf entry handed to a walk's data callback; written back when the callback asks.
struct qtx_lrbtree_entry_copy {
    u64 first;     // the entry's key (the forward map adds its sub-range's first sector)
    u64 position;  // of the entry's first sector
    u16 length;    // 1 to 64
    u16 reserved;
};

// The callbacks of a range walk, each optional. Negative stops the walk and becomes its result
// (-EAGAIN without a message), 0 continues; a positive data result writes the copy back.
struct qtx_lrbtree_ops {
    int (*on_data_range)(u64 first, u64 count, void *arg, u64 position, qtx_lrbtree_entry_copy *copy);
    int (*on_empty_range)(u64 first, u64 count, void *arg);
    void (*on_leaf)(u64 first, u64 count, void *arg, LRBTree *tree, qtx_mblk *leaf);
};

#define QTX_LRBTREE_TRIM_ALL (~0ull)
#define QTX_LRBTREE_WALK_MERGE 2u

// With trim sequence 0 maps first ... first + count - 1 to the packets from position on; else
// removes their mappings (all of them for QTX_LRBTREE_TRIM_ALL, otherwise those written before the
// sequence). The net change of mapped sectors is added to *delta when given.
QTX_API int qtx_lrbtree_update(LRBTree *tree, u64 first, u64 count, u64 position, u64 trim_seq, u64 *delta,
                               void *arg);
QTX_API int qtx_lrbtree_add(LRBTree *tree, u64 first, u64 count, u64 position, u64 *delta, void *arg);
QTX_API int qtx_lrbtree_for_each_range(LRBTree *tree, u64 first, u64 count, const qtx_lrbtree_ops *ops, void *arg,
                                       u32 flags);

// ---- life on the media ----
QTX_API int qtx_lrbtree_create(LRBTree *tree, u64 root_address);
QTX_API int qtx_lrbtree_attach(LRBTree *tree, u64 root_address);
QTX_API int qtx_lrbtree_save(LRBTree *tree);
QTX_API int qtx_lrbtree_compact(LRBTree *tree, u32 fill_percent);
typedef int (*qtx_lrbtree_level_fn)(LRBTree *tree, qtx_mblk *node, void *arg);
QTX_API int qtx_lrbtree_walk_levels(LRBTree *tree, u32 level_mask, qtx_lrbtree_level_fn fn, void *arg);
QTX_API void qtx_lrbtree_dump_leaves(LRBTree *tree, u32 level_mask, int verbosity);

// ---- statistics and diagnosis ----
QTX_API int qtx_lrbtree_info_create(kqtx_info_node *dir, LRBTree *tree);
QTX_API int qtx_lrbtree_info_remove(kqtx_info_node *dir);
QTX_API void qtx_lrbtree_dump_leaf(const LRBTree *tree, u8 *leaf, int verbosity);

// The metadata blocks a forward map of capacity V sectors needs, d sectors per leaf entry, at a
// fill of f percent of a node (0xFFFFFFFF: the default fill targets), cut down to a budget of B
// blocks when B is nonzero. The result and the outputs count 4096-byte blocks.
#define QTX_LRBTREE_DEFAULT_FILL 0xFFFFFFFFu
#define QTX_LRBTREE_FIXED_BLOCKS 3u
QTX_API u64 qtx_lrbtree_estimate(u64 capacity, u64 lba_limit, u32 fill, u32 sectors_per_entry, u64 budget,
                                 u64 *fixed_blocks, u64 *index_blocks, u64 *leaf_blocks);
