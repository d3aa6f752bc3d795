// The log's table of LBA ranges in flight. A write, trim or atomic write holds its range in the
// table from before its media request is submitted until its completion has updated the forward
// map, so that the groomer, the read defragmenter and the trim path can tell that a range they
// look at is being rewritten. Ranges sit in buckets by their first block, each bucket under its
// own lock, so that inserts and removals of ordinary writes do not contend; the few ranges longer
// than QTX_INFLIGHT_LARGE_BLOCKS share one list, which a query skips while it is empty.
#pragma once
#include "channel/requests.h"
#include "devkit/sync.h"
#include "devkit/types.h"

#define QTX_INFLIGHT_BUCKETS_MAX 4096u
// A table of more than one bucket has buckets at least this wide.
#define QTX_INFLIGHT_BUCKET_BLOCKS_MIN 8188u
// Ranges longer than this go on the large list. Nothing shorter can start further than this less
// one before a block it covers, which bounds the buckets a query looks into.
#define QTX_INFLIGHT_LARGE_BLOCKS 2048u

struct qtx_inflight_entry {
    u64 first;
    u64 count;
    qtx_req_list link;  // empty while the range is not in a table
};
static_assert(sizeof(qtx_inflight_entry) == 32, "in-flight entry");

struct qtx_inflight_bucket {
    qtx_req_list list;
    nexora_spinlock lock;  // "qtx_inflight", taken with interrupts saved
};

struct qtx_inflight {
    u32 nbuckets;
    qtx_inflight_bucket *buckets;  // private heap; none before init and after destroy
    u64 width;                     // blocks of first-block space per bucket, at least 1
    qtx_req_list large;
    nexora_spinlock large_lock;    // "qtx_inflight", taken with interrupts saved
    volatile u32 large_count;      // entries on the large list, read without the lock
    // The ranges of the groomer's copies on their way to the media. A write, trim or atomic write
    // entered while one of them overlaps its range is submitted only once that copy is written,
    // so that it lands in the log behind the copy; a copy checked against the table after the
    // range was entered sees the range and leaves its sectors alone.
    qtx_req_list copies;
    nexora_spinlock copy_lock;     // "qtx_inflight_copy"
    nexora_condvar copy_cv;        // "qtx_inflight_copy_cv": a copy was written
    volatile u32 copy_count;       // copies on the list, read without the lock
};

// A range ready to be entered: an entry of count 0 is never entered.
static inline void qtx_inflight_entry_set(qtx_inflight_entry *e, u64 first, u64 count) {
    e->first = first;
    e->count = count;
    qtx_req_list_init(&e->link);
}

// Where a request's range is kept. A request submitted on its own keeps it in its I/O context:
// the store's work area closes the context, and a write's context ends with its entry.
static inline qtx_inflight_entry *qtx_inflight_ioctx_entry(nexora_ioctx *ctx) {
    return reinterpret_cast<qtx_inflight_entry *>(ctx->submitter + sizeof ctx->submitter - sizeof(qtx_inflight_entry));
}
// A request of a chain keeps it itself, in the last bytes of its inline buffer, which an inline
// record of such a request therefore leaves free.
#define QTX_INFLIGHT_INLINE_BYTES (QTX_REQ_INLINE_BYTES - (u32)sizeof(qtx_inflight_entry))
static inline qtx_inflight_entry *qtx_inflight_req_entry(pellark_request *req) {
    return reinterpret_cast<qtx_inflight_entry *>(req->inline_buf + QTX_INFLIGHT_INLINE_BYTES);
}
static_assert(QTX_INFLIGHT_INLINE_BYTES % 8 == 0, "the entry of a request starts aligned");

// Builds the table for a device of `capacity` blocks: 0, or -ENOMEM with the table left without
// buckets. The table must not move once built.
QTX_API int qtx_inflight_init(qtx_inflight *table, u64 capacity);
// Frees the buckets; nothing on a table without them, so it may be called twice.
QTX_API void qtx_inflight_destroy(qtx_inflight *table);

// Enters or removes one range. An entry of count 0 is left alone, and so is an entry that is not
// in the table. Safe from any context: each takes one lock with interrupts saved.
QTX_API void qtx_inflight_insert(qtx_inflight *table, qtx_inflight_entry *entry);
QTX_API void qtx_inflight_remove(qtx_inflight *table, qtx_inflight_entry *entry);

// Enters the range kept in the request's I/O context, then submits the request (deferred while an
// issue hold is taken): 0 or the validation error the request completes with. Refused without
// entering anything, the request staying with the caller: -EINVAL for a request without an I/O
// context, -EIO for a channel that cannot take requests.
QTX_API int qtx_inflight_insert_one(qtx_inflight *table, pellark_request *req);
// Enters the range kept in each request of the chain, then submits the chain; the same results,
// and -EINVAL for a request whose inline record reaches into its entry.
QTX_API int qtx_inflight_insert_chain(qtx_inflight *table, pellark_request *head);
// The removals at completion: the entry a request on its own was entered with, and every entry of
// a chain.
QTX_API void qtx_inflight_remove_entry(qtx_inflight *table, qtx_inflight_entry *entry);
QTX_API void qtx_inflight_remove_chain(qtx_inflight *table, pellark_request *head);

// A range of a groomer copy: entered before the copy is checked against the table and
// submitted, removed once the copy is on the media (or failed). Safe from any context.
QTX_API void qtx_inflight_copy_insert(qtx_inflight *table, qtx_inflight_entry *entry);
QTX_API void qtx_inflight_copy_remove(qtx_inflight *table, qtx_inflight_entry *entry);
// Waits while a groomer copy overlaps [first, first + count); thread context.
QTX_API void qtx_inflight_copy_wait(qtx_inflight *table, u64 first, u64 count);

// The first range in flight that overlaps [first, first + count): the length of the overlap,
// 0 when there is none; *offset (when given) receives where the overlap begins, relative to
// first. Of the overlapping ranges the one that starts lowest counts, and of those the longest.
// Takes the locks one at a time.
QTX_API u64 qtx_inflight_find_overlap(qtx_inflight *table, u64 first, u64 count, u64 *offset);
