// The forward map: for every logical sector of a device, the packet of the log that holds its
// current data. The sector space is split into up to three sub-ranges, each its own range tree in
// the log's metadata block cache: "lo" below 2^32, "hi" from 2^32 to the LBA limit on devices
// that reach past it, and "sys" at the top of the 56-bit sector space for the store's own notes.
// One reader-writer semaphore, "qtx_mdtree", guards the whole map; the trees have no locks.
// Completions never wait for it: their map updates go through the map's ordered steps, which
// whoever holds the semaphore runs before it lets the semaphore go.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"
#include "qtx-lrbtree/lrbtree.h"

struct qtx_log;
struct kqtx_info_node;

#define QTX_MDTREE_MAX_SUBRANGES 3u

#define QTX_MDTREE_LO_END (1ull << 32)
#define QTX_MDTREE_SYS_FIRST 0xFFFFFF00000000ull
#define QTX_MDTREE_SYS_END (1ull << 56)
// The LBA limit the "hi" tree's 48-bit keys can serve.
#define QTX_MDTREE_MAX_LBA_LIMIT (QTX_MDTREE_LO_END + QTX_LRBTREE_KEY48_MAX + 1)

// Sectors of one add chunk: what one leaf entry covers.
#define QTX_MDTREE_CHUNK QTX_LRBTREE_MAX_LENGTH
// The most sectors an update that maps may name.
#define QTX_MDTREE_MAX_UPDATE 2048u

// Walk flags.
#define QTX_MDTREE_WALK_WRITE 1u  // take the semaphore for writing, else for reading
#define QTX_MDTREE_WALK_MERGE 2u  // physically contiguous runs are reported as one
#define QTX_MDTREE_WALK_HELD 4u   // the caller holds the semaphore (as bit 0 says); the walk releases it

struct qtx_mdtree_subrange {
    u64 first;
    u64 end;  // exclusive
    LRBTree *tree;
    const char *name;
};

// What a completion asks of the map, in completion order, without waiting for the semaphore: its
// update runs with the semaphore held (by the completing thread when it could have it at once,
// else by whoever held it, before letting it go) and uses the _held calls; its finish runs after
// the semaphore is let go. Updates run in the order their steps were given, so that a later
// discard never overtakes an earlier write; a finish always follows its own update.
struct qtx_mdtree;
struct qtx_mdtree_step {
    qtx_mdtree_step *next;
    void (*update)(qtx_mdtree *map, qtx_mdtree_step *step);
    void (*finish)(qtx_mdtree_step *step);  // optional; the step may be reused from here on
};

struct qtx_mdtree {
    nexora_rwsem sem;  // "qtx_mdtree"
    nexora_spinlock steps_lock;  // "qtx_mdtree_steps", taken with interrupts saved
    qtx_mdtree_step *steps;      // waiting for the semaphore, oldest first
    qtx_mdtree_step **steps_tail;
    volatile u32 steps_waiting;  // given and not yet past their updates
    u64 capacity;      // sectors, for display
    u64 lba_limit;     // one past the highest logical sector
    qtx_log *log;
    qtx_mdtree_subrange subranges[QTX_MDTREE_MAX_SUBRANGES];  // ascending
    u32 subrange_count;
};

// ---- life ----
// The trees are neither created on the media nor attached here. -ENOMEM, -EINVAL for an LBA limit
// the trees cannot serve; *out is none on failure and nothing is left allocated.
QTX_API int qtx_mdtree_create(qtx_mdtree **out, qtx_log *log, u64 capacity, u64 lba_limit);
QTX_API void qtx_mdtree_destroy(qtx_mdtree **map);
// Each returns the first tree's failure, in sub-range order.
QTX_API int qtx_mdtree_format(qtx_mdtree *map);
// The metadata blocks must already be in the cache.
QTX_API int qtx_mdtree_attach(qtx_mdtree *map);
QTX_API int qtx_mdtree_save(qtx_mdtree *map);
QTX_API int qtx_mdtree_compact(qtx_mdtree *map, u32 fill_percent);

// ---- the semaphore and the ordered steps ----
// Taking the semaphore outside these calls (a holder that must see the map unchanged across
// several of them): the release runs the steps that queued meanwhile.
QTX_API void qtx_mdtree_lock(qtx_mdtree *map);
QTX_API bool qtx_mdtree_trylock(qtx_mdtree *map);
QTX_API void qtx_mdtree_unlock(qtx_mdtree *map);
// Runs the step's update now when the semaphore can be had at once and no step waits before it,
// else leaves it to the holder; never waits for the semaphore. For completions.
QTX_API void qtx_mdtree_ordered(qtx_mdtree *map, qtx_mdtree_step *step);
// Steps given whose updates have not run yet, for tests.
QTX_API u32 qtx_mdtree_steps_waiting(qtx_mdtree *map);

// ---- mappings ----
// Sectors first ... first + count - 1 now live at the packets from position on. The net change of
// mapped sectors is added to *delta when given; arg goes to the invalidate callback.
QTX_API int qtx_mdtree_add_range(qtx_mdtree *map, u64 first, u64 count, u64 position, u64 *delta, void *arg);
// Trim sequence 0: as add_range, at most QTX_MDTREE_MAX_UPDATE sectors. Otherwise removes the
// mappings: all of them for QTX_LRBTREE_TRIM_ALL, else those written before the sequence.
QTX_API int qtx_mdtree_update_range(qtx_mdtree *map, u64 first, u64 count, u64 position, u64 trim_seq, u64 *delta,
                                    void *arg);
// The same, for a caller that holds the semaphore (a step's update).
QTX_API int qtx_mdtree_add_range_held(qtx_mdtree *map, u64 first, u64 count, u64 position, u64 *delta, void *arg);
QTX_API int qtx_mdtree_update_range_held(qtx_mdtree *map, u64 first, u64 count, u64 position, u64 trim_seq,
                                         u64 *delta, void *arg);
// What a conditional move asks of its caller: the position sector first + i must still be
// mapped to for it to move, and (optional) a call for each stretch [i, i + n) about to move to
// the packets from `position` on, made before the map changes; negative stops the move.
struct qtx_mdtree_move_ops {
    u64 (*expected)(void *ctx, u64 i);
    int (*moving)(void *ctx, u64 i, u64 n, u64 position);
};
// Points each of the sectors first ... first + count - 1 (at most QTX_MDTREE_MAX_UPDATE) at the
// packets from `position` on, sector i at the i-th, but only while its mapping is still the one
// `expected` names: a sector written or trimmed since keeps what it has. The check and the update
// are one step under the semaphore. *moved receives the sectors moved; 0, -EINVAL, -ENOMEM, or
// the update's error.
QTX_API int qtx_mdtree_move_range(qtx_mdtree *map, u64 first, u32 count, const qtx_mdtree_move_ops *ops, void *ctx,
                                  u64 position, u64 *moved, u64 *delta, void *arg);
// Walks the window with the callbacks, absolute sectors throughout (QTX_MDTREE_WALK_* flags).
QTX_API int qtx_mdtree_for_each_range(qtx_mdtree *map, u64 first, u64 count, const qtx_lrbtree_ops *ops, void *arg,
                                      u32 flags);
// 0 and the first unmapped sector of the window in *out, else -ENOSPC.
QTX_API int qtx_mdtree_find_unmapped(qtx_mdtree *map, u64 *out, u64 first, u64 count);

// ---- state and figures ----
QTX_API int qtx_mdtree_error(const qtx_mdtree *map);
QTX_API void qtx_mdtree_set_invalidate(qtx_mdtree *map, qtx_lrbtree_invalidate_fn fn, void *data);
QTX_API u64 qtx_mdtree_sum_subtrees(qtx_mdtree *map);
QTX_API u64 qtx_mdtree_leaf_entries(const qtx_mdtree *map);
QTX_API u64 qtx_mdtree_blocks(const qtx_mdtree *map);
// The average run length in thousandths of a sector; 4000 while too little is mapped to tell.
QTX_API u64 qtx_mdtree_extent_metric(qtx_mdtree *map);
QTX_API u64 qtx_mdtree_estimate(u64 capacity, u64 lba_limit, u32 fill, u32 sectors_per_entry, u64 budget,
                                u64 *fixed_blocks, u64 *index_blocks, u64 *leaf_blocks);
// A directory per sub-range with its tree's "stats", and the whole map's "stats" beside them.
QTX_API int qtx_mdtree_info_create(kqtx_info_node *dir, qtx_mdtree *map);
