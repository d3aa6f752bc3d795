// Builds a range tree from entries handed over in key order: leaves are filled once to a share of
// their capacity and linked bottom-up, with no splits and no searches. The tree must be empty:
// the load starts in its only, empty, leaf.
#pragma once
#include "devkit/types.h"
#include "qtx-lrbtree/path.h"

struct qtx_mblk;

struct qtx_tree_loader {
    qtx_mblk *leaf;  // held by the loader
    u8 *data;
    u8 *first_slot;
    u8 *write;
    u8 *end;
    LRBTree *tree;
    qtx_lrbtree_cursor cursor;  // level 0: the last linked leaf
    u32 fan_out;                // children of an index node
    u32 leaf_fill;              // entries of a leaf
    u8 keys32;
    u32 leaves;
    u64 sectors;
    u64 entries;
    const char *name;
};

QTX_API void qtx_tree_loader_init(qtx_tree_loader *l, LRBTree *tree, u32 fill_percent, const char *name);
// Closes the current leaf and opens the next one (final 0), or finishes the tree (final 1): its
// root, depth and mapped-sector counter. 0, -ENOMEM for a leaf that cannot be had, -EINVAL for a
// tree that is not empty, or the linking's error; after an error the loader holds nothing and the
// tree is in its error state.
QTX_API int qtx_tree_loader_next_leaf(qtx_tree_loader *l, int final);
// Ends a load that failed outside the loader: everything it holds is dropped, the tree is put in
// its error state, and rc comes back.
QTX_API int qtx_tree_loader_abort(qtx_tree_loader *l, int rc);
// Appends one leaf entry of 1 to 64 sectors, opening the next leaf first when this one is full.
QTX_API int qtx_tree_loader_add(qtx_tree_loader *l, u64 key, u32 length, u64 position);
