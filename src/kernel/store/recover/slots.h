// A three-level radix array of fixed-size slots for the attach scan's bulk structures: a top
// array of pointers to level-1 pages of 512 pointers, each to a 4096-byte leaf of slots. Level-1
// pages and leaves come from the log's page pool (zeroed), the top array from the virtual heap.
// Nodes are added in slot order as the array grows, and may be given back from the front while
// a build walks through it.
#pragma once
#include "devkit/types.h"

struct qtx_log;

#define QTX_SLOTS_MID_SHIFT 9u
#define QTX_SLOTS_MID_ENTRIES (1u << QTX_SLOTS_MID_SHIFT)

struct qtx_slot_array {
    void **top;
    u64 capacity;        // slots the top array can reach
    u64 populated;       // slots 0 ... populated - 1 have every node
    u32 top_size;        // bytes of the top array
    u32 slot_bytes;
    u32 leaf_shift;      // log2 of the slots of one leaf
    u32 released_below;  // slots below it have given their nodes back
    qtx_log *log;
};

// Sets up the array with its zeroed top array and no other node: 0 or -ENOMEM.
QTX_API int qtx_slots_init(qtx_slot_array *a, qtx_log *log, u64 capacity, u32 slot_bytes, u32 leaf_shift,
                           u32 top_size);
// Adds every node up to the one holding slot `last` (below the capacity): 0 or -ENOMEM; what was
// added before a failure stays for the teardown.
QTX_API int qtx_slots_populate(qtx_slot_array *a, u64 last);
// Gives back every level-1 page, with its leaves, whose slots all lie below i >> (leaf shift + 9)
// level-1 pages; the top array stays.
QTX_API void qtx_slots_release_below(qtx_slot_array *a, u64 i);
// Every node and the top array back; the record is cleared.
QTX_API void qtx_slots_teardown(qtx_slot_array *a);

// Slot i, which must be populated and not released.
static inline u8 *qtx_slots_at(const qtx_slot_array *a, u64 i) {
    void **mid = static_cast<void **>(a->top[i >> (a->leaf_shift + QTX_SLOTS_MID_SHIFT)]);
    u8 *leaf = static_cast<u8 *>(mid[(i >> a->leaf_shift) & (QTX_SLOTS_MID_ENTRIES - 1)]);
    return leaf + (i & ((1ull << a->leaf_shift) - 1)) * a->slot_bytes;
}
// Slots from i to the end of i's leaf.
static inline u64 qtx_slots_leaf_left(const qtx_slot_array *a, u64 i) {
    return (1ull << a->leaf_shift) - (i & ((1ull << a->leaf_shift) - 1));
}
