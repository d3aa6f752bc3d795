// The metadata block cache: every 4096-byte block of the store's own metadata (range-tree nodes and
// roots, validity-bitmap leaves, packet states, LEB records), keyed by its 56-bit metadata address,
// held in memory while the device is attached and written to the log as one packet each at a
// checkpoint. One cache per log, a hash table with a list of all blocks in creation order; block
// descriptors come from the module-wide object cache "mblk", or from a pool of descriptors set
// aside at device set-up when the channel preallocates its memory.
#pragma once
#include "devkit/mem.h"
#include "devkit/sync.h"
#include "devkit/types.h"
#include "host/types.h"

struct qtx_log;

// ---- metadata addresses ----
#define QTX_MBLK_ADDR_BITS 56u
#define QTX_MBLK_ADDR_MASK ((1ull << QTX_MBLK_ADDR_BITS) - 1)
#define QTX_MBLK_TREE_NODES 0xEFFFFF00000000ull   // + (sector >> 4): range-tree nodes of the forward map
#define QTX_MBLK_TREE_ROOTS 0xFFFFFFFFFF6E30ull   // + 8 x tree: range-tree root blocks
#define QTX_MBLK_VBM_LEAVES 0xFFFFFFFEF70000ull   // + n: validity-bitmap leaves
#define QTX_MBLK_PSTATES 0xFFFFFFFAF70000ull      // + n: packet-state blocks
#define QTX_MBLK_LEB_RECORDS 0xFFFFFFFFF90000ull  // + n: per-LEB information records

#define QTX_MBLK_BYTES 4096u
#define QTX_MBLK_PACKET_TYPE 0x8Au  // a metadata block's packet in the log

// What a block is for; the cache keeps no use of it.
#define QTX_MBLK_CAT_VBM 1
#define QTX_MBLK_CAT_PSTATE 2
#define QTX_MBLK_CAT_TREE_ROOT 4
#define QTX_MBLK_CAT_INDEX 5
#define QTX_MBLK_CAT_LEAF 6
#define QTX_MBLK_CAT_BY_ADDRESS 8

// Modes of qtx_mblk_alloc.
#define QTX_MBLK_LOOKUP 0
#define QTX_MBLK_GET_OR_CREATE 1
#define QTX_MBLK_CREATE 2

#define QTX_MBLK_DIRTY_BIT 0u
#define QTX_MBLK_DIRTY (1u << QTX_MBLK_DIRTY_BIT)

// 64 bytes: one object of the descriptor cache.
struct qtx_mblk {
    u64 address;
    qtx_mblk *hash_next;
    qtx_mblk **hash_pprev;  // the pointer that points at this descriptor
    qtx_mblk *list_next;
    qtx_mblk *list_prev;
    volatile u32 refs;
    volatile u32 data_refs;  // gets not yet released; only a debugging check reads it
    u8 *data;
    volatile u32 flags;      // QTX_MBLK_DIRTY
};
static_assert(sizeof(qtx_mblk) == 64, "a descriptor fills its cache object");

#define QTX_MBLK_HASH_BITS 18u
#define QTX_MBLK_BUCKETS (1u << QTX_MBLK_HASH_BITS)

// The cache of one log.
struct qtx_mblk_cache {
    qtx_fpa pages;              // of the log's channel: every block page comes from it
    nexora_spinlock lock;       // "mblk": buckets, list, count
    qtx_mblk list;              // head of the list of all blocks, oldest first (only its links are used)
    qtx_mblk **buckets;         // QTX_MBLK_BUCKETS chains, newest first
    u32 preallocated;           // descriptors this log added to the module-wide pool
    u64 cached;                 // blocks in the cache; changed under the lock, read without it
    u32 sectors_per_block;      // sectors a block takes in the log
    u8 prealloc_phase;          // the may-sleep argument of the page pool and the object cache
};

// ---- the module-wide descriptor cache (module load and unload) ----
QTX_API int qtx_mblk_cache_create(void);
QTX_API int qtx_mblk_cache_destroy(void);
// Descriptors set aside in the module-wide pool, for tests and statistics.
QTX_API u64 qtx_mblk_pool_count(void);

// ---- the cache of a log ----
// 0 or -ENOMEM; log->mblk is the cache. Free undoes it (a log without one is left alone).
QTX_API int qtx_mblk_cache_init(qtx_log *log);
QTX_API int qtx_mblk_cache_free(qtx_log *log);
// Sets the may-sleep argument of later allocations: 1 while the device is set up, 0 once running.
QTX_API void qtx_mblk_set_prealloc_phase(qtx_log *log, u8 may_sleep);
// Sets aside descriptors and pages for last - first + 1 blocks when the channel preallocates.
QTX_API int qtx_mblk_prealloc(qtx_log *log, int category, u64 first, u64 last, u64 base, u32 flags);

// The bucket of an address: FNV-1a over its 8 little-endian bytes, low 18 bits.
QTX_API u32 qtx_mblk_bucket(u64 address);

// ---- blocks ----
// Looks up or creates the block of an address (mode QTX_MBLK_*); on success a reference is taken
// for the caller and *out set, unless out is none. 0, -ENOENT, -EEXIST or -ENOMEM (the log fails).
QTX_API int qtx_mblk_alloc(qtx_mblk **out, qtx_log *log, int category, u64 address, int mode);
// Creates a block at the first free address from *cursor (raised to lo) up, wrapping to lo at hi.
QTX_API int qtx_mblk_alloc_free_key(qtx_log *log, int category, qtx_mblk **out, u64 lo, u64 hi, u64 *cursor);
QTX_API void qtx_mblk_hold(qtx_mblk *block);
QTX_API void qtx_mblk_put(qtx_log *log, qtx_mblk *block);
QTX_API u8 *qtx_mblk_get(qtx_mblk *block);
QTX_API void qtx_mblk_release(qtx_log *log, qtx_mblk *block, u8 **data);
QTX_API u8 *qtx_mblk_data(qtx_mblk *block);
QTX_API u64 qtx_mblk_key(const qtx_mblk *block);
QTX_API void qtx_mblk_mark_dirty(qtx_mblk *block);
QTX_API u8 *qtx_mblk_get_checked(qtx_mblk *block, const char *caller, int line);
QTX_API u32 qtx_mblk_refcount(const qtx_mblk *block);
QTX_API int qtx_mblk_exists(qtx_log *log, u64 address);
// 0, or -EBUSY while the block is referenced.
QTX_API int qtx_mblk_evict(qtx_log *log, qtx_mblk *block);
QTX_API int qtx_mblk_evict_key(qtx_log *log, u64 address);
QTX_API int qtx_mblk_clear(qtx_log *log, int category, u64 address);
QTX_API int qtx_mblk_rekey(qtx_log *log, qtx_mblk *block, u64 address);
QTX_API int qtx_mblk_drop_all(qtx_log *log);

// The callback owns the reference it is given. A nonzero result ends the walk: 1 quietly (0), any
// other is the walk's result. The cache must not change but by the callback's own evictions.
typedef int (*qtx_mblk_visit_fn)(qtx_log *log, qtx_mblk *block, void *arg, int previous);
QTX_API int qtx_mblk_for_each(qtx_log *log, qtx_mblk_visit_fn fn, void *arg);
QTX_API int qtx_mblk_find_by_data(qtx_log *log, const void *data, qtx_mblk **out);

// Appends one block to the log as a metadata packet and drops one reference of it once the write
// is done (at once when nothing was submitted): the submit result, -ENOMEM without a request.
QTX_API int qtx_mblk_write(qtx_log *log, qtx_mblk *block);

QTX_API u64 qtx_mblk_count(qtx_log *log);
QTX_API u32 qtx_mblk_sectors_per_block(qtx_log *log);
QTX_API u64 qtx_mblk_cache_stats(qtx_log *log);
