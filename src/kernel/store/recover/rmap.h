// The attach scan's reverse map: one 32-bit slot per sector with the log position of the sector's
// newest copy. The scan visits the LEBs from the oldest on, so a later run simply overwrites an
// earlier one; when the scan ends the slots become the first forward-map tree in one bottom-up
// pass. Only the attach thread touches it, without a lock.
#pragma once
#include "devkit/types.h"
#include "store/recover/slots.h"

struct qtx_log;
struct LRBTree;

#define QTX_RMAP_LEAF_SHIFT 10u  // 1024 slots a leaf

struct qtx_rmap {
    qtx_slot_array slots;  // capacity N sectors, every node there from creation
    qtx_log *log;
};

// Whether a reverse map of this many sectors stays inside rmap_memory_limit_MiB.
QTX_API bool qtx_rmap_fits(u64 sectors);

// 0 or -ENOMEM (then *out is none and nothing is left allocated).
QTX_API int qtx_rmap_create(qtx_rmap **out, u64 sectors, qtx_log *log);
QTX_API void qtx_rmap_destroy(qtx_rmap **rmap);
// A data run of the scan, in log order. Sectors past the map's slots are not recorded.
QTX_API void qtx_rmap_set_run(qtx_rmap *rmap, u64 first, u64 count, u16 leb, u32 packet);
// A trim without a sequence: every slot of the window cleared; 1 when any was set, else 0.
QTX_API int qtx_rmap_clear_range(qtx_rmap *rmap, u64 first, u64 count);
// A trim with a sequence: the copies written before it cleared; the number cleared.
QTX_API u64 qtx_rmap_clear_older(qtx_rmap *rmap, u64 first, u64 count, u64 sequence);
// Loads the (empty) tree from slots first ... first + count - 1, marking the packets it maps
// valid, and gives back the array's pages behind it as it goes. 0 or an error.
QTX_API int qtx_rmap_build(qtx_rmap *rmap, u64 first, u64 count, LRBTree *tree, u32 fill_percent);
