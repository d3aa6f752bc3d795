// The attach scan's reverse sort: the data runs and trims of the scan kept in scan order, sorted
// by first sector with three counting passes when the scan ends, their overlaps resolved by age
// in the log, and loaded into the forward map's trees bottom-up. Ages are order positions: like
// log positions, but built from a LEB's place in the ring rather than its number, so that the
// larger is the newer. Only the attach thread touches it, without a lock.
#pragma once
#include "devkit/types.h"
#include "store/recover/loader.h"
#include "store/recover/slots.h"

struct qtx_log;
struct qtx_device;

#define QTX_RSORT_LEAF_SHIFT 8u        // 256 entries a leaf
#define QTX_RSORT_CHUNK 65536u         // the arrays grow by this many entries
#define QTX_RSORT_MAX_CAPACITY 0xFFFDFFFFu
#define QTX_RSORT_KEY_END (1ull << 48)  // first sectors are sorted on 48 bits
#define QTX_RSORT_MAX_COUNT 0x7FFFFFFFull

struct qtx_rsort_entry {
    u64 first;  // bits 0-55 the first sector, 56-63 bits 32-39 of the order position
    u32 count;  // bits 0-30 the sectors, bit 31 a trim
    u32 order;  // bits 0-31 of the order position
};
static_assert(sizeof(qtx_rsort_entry) == 16, "reverse-sort entry");

struct qtx_rsort {
    qtx_slot_array primary;  // entries as pushed
    qtx_slot_array sorted;   // the sort's destination
    qtx_log *log;
    u64 sort_limit;          // first sector of the second tree's range
    u32 maximum;
    u32 used;
    u32 capacity;            // entries both arrays are populated for
    u32 chunks;
    u32 resume;              // where the second tree's load starts
    u32 *counters;           // three tables of 65,536
    qtx_device *device;      // the scan builds the forward map from a full sort through it
    u64 key_base;            // subtracted from first sectors by the load under way
    qtx_tree_loader loader;
};

// Whether rsort_memory_limit_MiB admits a reverse sort for a map of this many sectors, and the
// entries it then admits.
QTX_API bool qtx_rsort_fits(u64 sectors);
QTX_API u64 qtx_rsort_max_entries(void);

// 0, -ENOMEM, or the log order's error; on failure nothing is left and *out is none.
QTX_API int qtx_rsort_create(qtx_rsort **out, u64 max_entries, qtx_log *log, qtx_device *device);
QTX_API void qtx_rsort_destroy(qtx_rsort **rsort);
// Room for n more entries: 0, -ENOMEM (past the most a sort holds, or no page), -ENOSPC (past the
// arrays' capacity fixed at creation). Either error means the sort is full: the caller builds the
// forward map from it and goes on without it.
QTX_API int qtx_rsort_reserve(qtx_rsort *rsort, u32 n);
// A data run at its packet.
QTX_API int qtx_rsort_push(qtx_rsort *rsort, u64 first, u64 count, u16 leb, u32 packet);
// A trim placed at the trim note's own packet.
QTX_API int qtx_rsort_append(qtx_rsort *rsort, u64 first, u64 count, u16 leb, u32 packet);
// A trim placed by its sequence.
QTX_API int qtx_rsort_insert(qtx_rsort *rsort, u64 first, u64 count, u64 sequence);
// Sorts the entries once; limit (0: 2^32) is the first sector of the second tree's range. After
// it nothing more can be recorded (-EINVAL).
QTX_API int qtx_rsort_sort(qtx_rsort *rsort, u64 limit);
// Loads the sorted entries below the limit into a, the rest into b (when given) with keys from
// b_first on, marking the packets they map valid. The trees must be empty. 0, -EINVAL before the
// sort, or the load's error.
QTX_API int qtx_rsort_load_trees(qtx_rsort *rsort, LRBTree *a, LRBTree *b, u64 b_first, u32 fill_percent);
