// Block requests: one read, write, discard or flush of a range of logical blocks of one block
// device. A block request is not a record of its own: it lives in an I/O context of the device's
// channel's request pool, so taking one also reserves the media request that will carry it and
// nothing is allocated on the I/O path. The context holds, behind its own fields, the block
// request, the submitter's area and the store's work area (the read path's read context, the write
// path's write context with its in-flight entry, which closes the context).
//
// A submitted request belongs to the store until it is completed, exactly once: status, callback,
// then the context goes back to the pool, unless the request is kept for a synchronous waiter.
#pragma once
#include "channel/requests.h"
#include "devkit/sgl.h"
#include "devkit/types.h"

struct qtx_device;
struct kqtx_bio;

// Operations.
#define KQTX_BIO_READ 1u
#define KQTX_BIO_WRITE 2u
#define KQTX_BIO_DISCARD 3u
#define KQTX_BIO_FLUSH 4u

// Flags.
#define KQTX_BIO_FUA 0x1u          // the write or flush is durable before it completes
#define KQTX_BIO_CACHE_LAYER 0x4u  // a request of the cache layer
#define KQTX_BIO_NO_DIGEST 0x8u    // the write carries no cache digest
#define KQTX_BIO_KEEP 0x10u        // completion does not free it: the submitter waits and frees
#define KQTX_BIO_NOWAIT 0x20u      // must not sleep: -EBUSY instead of waiting
#define KQTX_BIO_MEDIA_FAULT 0x40u // the media request reported a status byte of 128 or more

// The first block is computed from the offset when it holds this.
#define KQTX_BIO_NO_BLOCK (~0ull)

typedef void (*kqtx_bio_done_fn)(kqtx_bio *bio, u64 bytes, int status);

struct kqtx_bio {
    qtx_device *device;
    nexora_ioctx *ctx;   // the context that holds it
    kqtx_sgl *sgl;       // the context's list, filled by the submitter
    kqtx_dma_map *dma;   // the media request's own view
    i32 status;
    u32 flags;           // KQTX_BIO_*
    u64 length;          // bytes
    u64 offset;          // byte offset on the device
    u64 first_block;     // KQTX_BIO_NO_BLOCK: offset / sector size
    u8 op;               // KQTX_BIO_READ ... KQTX_BIO_FLUSH
    i32 cpu;             // -1
    kqtx_bio_done_fn done;
    void *arg;
    u64 submit_usec;
};

// The areas behind the block request. The work area takes the rest of the context and ends
// where the context does, so that a write's in-flight entry is the context's last bytes.
#define KQTX_BIO_SUBMITTER_BYTES 64u
#define KQTX_BIO_WORK_OFFSET (sizeof(kqtx_bio) + KQTX_BIO_SUBMITTER_BYTES)
#define KQTX_BIO_WORK_BYTES (sizeof(((nexora_ioctx *)nullptr)->submitter) - KQTX_BIO_WORK_OFFSET)
static_assert(sizeof(kqtx_bio) % 8 == 0 && KQTX_BIO_WORK_OFFSET % 8 == 0, "areas start aligned");

static inline kqtx_bio *kqtx_bio_of(nexora_ioctx *ctx) { return reinterpret_cast<kqtx_bio *>(ctx->submitter); }
static inline void *kqtx_bio_submitter(kqtx_bio *bio) { return bio->ctx->submitter + sizeof(kqtx_bio); }
static inline void *kqtx_bio_work(kqtx_bio *bio) { return bio->ctx->submitter + KQTX_BIO_WORK_OFFSET; }

// A block request from the device's channel's pool: alloc waits for a context, try_alloc does not.
// None when the pool refuses (the channel is bad, or, for try_alloc, the pool is empty).
QTX_API kqtx_bio *kqtx_bio_alloc(qtx_device *dev);
QTX_API kqtx_bio *kqtx_bio_try_alloc(qtx_device *dev);
// Hands the request to its path: 0 once accepted (it completes later), else a negative errno. A
// refused request has been completed with the result, except that a length-0 read, write or
// discard completes with 0 and answers -EIO.
QTX_API int kqtx_bio_submit(kqtx_bio *bio);
// Steps 1 to 3 of submission: the path's result as it is; -EBUSY and -ENOSPC leave the request
// uncompleted with that status, for the submitter to retry.
QTX_API int kqtx_bio_submit_handle_retryable(kqtx_bio *bio);
// Stores the status, runs the callback and gives the context back (or wakes the waiter of a kept
// request). The request must not be touched afterwards.
QTX_API void kqtx_bio_complete(kqtx_bio *bio, u64 bytes, int status);
QTX_API void kqtx_bio_free(kqtx_bio *bio);
// Waits until a kept request has completed: its status.
QTX_API int kqtx_bio_wait(kqtx_bio *bio);
QTX_API bool kqtx_bio_should_fail_requests(qtx_device *dev);
QTX_API void kqtx_dump_fbio(kqtx_bio *bio);

// Synchronous transfer of whole blocks between a kernel buffer and the device: 0, -ENOMEM when no
// block request could be had, the mapping error, or the request's status.
QTX_API int qtx_blk_read_blocks(qtx_device *dev, u64 first_block, u64 count, void *buffer);
QTX_API int qtx_blk_write_blocks(qtx_device *dev, u64 first_block, u64 count, const void *buffer);
