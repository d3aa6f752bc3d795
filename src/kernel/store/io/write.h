// The write path: a block write becomes one append media request of packets, one logical block
// behind each packet header, written at the log's append point. Before that the write is checked
// against the request-size limits and the device's write mode, log space is reserved for it, and
// its range enters the log's in-flight table. When the append completes, the forward map learns
// the blocks' new position and the packets become valid; the forward map's invalidate callback
// clears the packets the blocks leave behind.
#pragma once
#include "channel/requests.h"
#include "store/io/bio.h"
#include "store/log/inflight.h"
#include "store/map/mdtree.h"

struct qtx_device;
struct qtx_log;
struct LRBTree;

// Cache digest kinds of a write on a cache device.
#define QTX_DIGEST_NONE 0u
#define QTX_DIGEST_HIGH 4u   // a block above QTX_DIGEST_HIGH_ABOVE
#define QTX_DIGEST_BLOCK 9u  // an ordinary block
#define QTX_DIGEST_HIGH_ABOVE 0xFFFFFFFFFFFFull

// What the forward map's invalidate callback receives of a write or a trim: the cache digest kind
// and an area the cache layer fills.
struct qtx_invalidate_arg {
    u32 digest_kind;
    u8 cache_area[128];
};

// The write context, in the work area of the block request's I/O context; it ends with the
// in-flight entry, which is the context's last bytes.
struct qtx_write_ctx {
    qtx_log *log;
    u64 first_block;
    u64 count;
    kqtx_bio *bio;
    u32 digest_kind;
    // The completion's ordered step on the forward map, and what its update leaves its finish.
    qtx_mdtree_step step;
    pellark_request *req;
    u64 delta;
    qtx_inflight_entry entry;
};

static inline qtx_write_ctx *qtx_write_ctx_of(nexora_ioctx *ctx) {
    return reinterpret_cast<qtx_write_ctx *>(reinterpret_cast<u8 *>(qtx_inflight_ioctx_entry(ctx) + 1) -
                                             sizeof(qtx_write_ctx));
}

// 0 (the request completes later), -EBUSY or -ENOSPC (the request holds that status; the
// submission completes it), or another negative errno after the request was completed with it.
QTX_API int qtx_write_bio(qtx_device *dev, kqtx_bio *bio);
// The chain callback of a write. It runs on the channel's completing thread and never waits for
// the forward map: a caller may hold the map while it waits for a completion behind this one. The
// map learns of the write through an ordered step, and the block request completes in its finish.
QTX_API void qtx_write_complete(pellark_request *req, qtx_req_list *returned, u64 submit_usec, u16 append_leb);
// Records blocks [first, first + count), written by the media request, in the forward map, the
// validity bitmap and (with cache_counts, on a cache device) the packet states, with the map's
// semaphore held; a failure of any of them fails the log, with its lines. The net change of
// mapped sectors lands in *delta. 0 or the error.
QTX_API int qtx_write_record_held(qtx_log *log, pellark_request *req, u64 first, u64 count, u32 digest_kind,
                                  bool cache_counts, u64 *delta);
// The rest of the record once the map is let go: the storage unit's usage (vsu_message is the
// caller's line for its failure) and, with cache_counts, the cache layer's word on a write
// without a digest. 0 or the error.
QTX_API int qtx_write_record_finish(qtx_log *log, pellark_request *req, u64 first, u64 count, u32 digest_kind,
                                    const char *vsu_message, bool cache_counts, u64 delta);

// Log space and, when *req is none, a media request: 0, the reservation's error, -EIO for a
// failed device, -ENOMEM when no request could be had. Fills the request's write context.
QTX_API int qtx_write_reserve(pellark_request **req, qtx_log *log, u64 first_block, u64 count, bool may_sleep);
// Reserves `blocks` of log space for a write: 0, -EIO (the log failed, or it is stopping with too
// few erased LEBs), -ENOSPC (short of space and the caller may not sleep).
QTX_API int qtx_log_reserve(qtx_log *log, u64 blocks, bool may_sleep);
// Gives a reservation back; `bytes` written, 0 when the write did not happen.
QTX_API void qtx_log_release(qtx_log *log, u64 blocks, u64 bytes);

// The forward map's invalidate callback: clears the valid bits of `count` packets from
// `old_position` on, along the ring. `data` is the log.
QTX_API int qtx_write_invalidate_range(LRBTree *tree, void *data, u64 first_block, u64 old_position, u32 count,
                                       void *arg);
