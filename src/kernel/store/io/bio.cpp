// Block requests: allocation from the channel's pool, submission to the paths, completion and the
// synchronous transfer helpers.
#include "store/io/bio.h"

#include <string.h>

#include "devkit/print.h"
#include "devkit/sync.h"
#include "store/io/discard.h"
#include "store/io/flush.h"
#include "store/io/io_common.h"
#include "store/io/read.h"
#include "store/io/write.h"

// Turns pooled I/O contexts into block requests, hands each to the read, write, discard or flush
// code by its operation and length, and finishes it through one completion routine. The request
// lives inside the context's submitter area, so freeing it gives back the context and its memory
// together. Completion stores the status, runs the callback, then either frees the request or
// wakes a waiter. The synchronous transfers at the end use the second form: allocate, map, submit,
// wait, unmap, free.
static_assert(KQTX_BIO_WORK_BYTES >= 128, "the work area holds a read or a write context");

namespace {

const char kMsgUnknownBio[] = QTX_ERR "%s: Unknown bio\n";
const char kMsgDumpBio[] = QTX_ERR "%s: bio - cmd: %d, flags: 0x%x, size: %lu, offset: %lu, cpu: %d\n";

kqtx_bio *bio_init(qtx_device *dev, nexora_ioctx *ctx) {
    if (!ctx)
        return nullptr;
    kqtx_bio *bio = kqtx_bio_of(ctx);
    memset(ctx->submitter, 0, sizeof ctx->submitter);
    bio->device = dev;
    bio->ctx = ctx;
    bio->sgl = ctx->sgl;
    bio->dma = ctx->request->own_map;
    // Zero is a real block number, so the cleared field needs this marker to mean "not set".
    bio->first_block = KQTX_BIO_NO_BLOCK;
    bio->cpu = -1;
    // The request stays with the block request after its completion: the store returns it.
    ctx->request->flags |= QTX_REQF_KEEP;
    return bio;
}

bool log_failed(qtx_device *dev) {
    return __atomic_load_n(&dev->log.state.state, __ATOMIC_ACQUIRE) == QTX_LOG_UNRECOVERABLE_ERROR;
}

// The dump comes before the completion, which may free the request.
int unknown(kqtx_bio *bio) {
    kqtx_print(kMsgUnknownBio, qtx_io_dev_name(bio->device));
    kqtx_dump_fbio(bio);
    kqtx_bio_complete(bio, 0, -EINVAL);
    return -EINVAL;
}

}  // namespace

QTX_API kqtx_bio *kqtx_bio_alloc(qtx_device *dev) {
    nexora_channel *chan = qtx_io_chan(dev);
    return chan ? bio_init(dev, qtx_request_get(chan, QTX_REQ_WAIT)) : nullptr;
}

QTX_API kqtx_bio *kqtx_bio_try_alloc(qtx_device *dev) {
    nexora_channel *chan = qtx_io_chan(dev);
    return chan ? bio_init(dev, qtx_request_get(chan, 0)) : nullptr;
}

QTX_API int kqtx_bio_submit_handle_retryable(kqtx_bio *bio) {
    qtx_device *dev = bio->device;
    // Tested before the operation, so on a failed log even an unknown operation gets -EIO, not
    // -EINVAL.
    if (log_failed(dev)) {
        kqtx_bio_complete(bio, 0, -EIO);
        return -EIO;
    }
    if (bio->length) {
        switch (bio->op) {
        case KQTX_BIO_READ:
            return qtx_read_bio(dev, bio);
        case KQTX_BIO_WRITE:
            return qtx_write_bio(dev, bio);
        case KQTX_BIO_DISCARD:
            return qtx_handle_discard_bio(dev, bio);
        default:
            return unknown(bio);
        }
    }
    // Only length 0 gets here. A flush is accepted only in this switch: one with a length has
    // already ended as unknown with -EINVAL.
    switch (bio->op) {
    case KQTX_BIO_READ:
    case KQTX_BIO_WRITE:
    case KQTX_BIO_DISCARD:
        kqtx_bio_complete(bio, 0, 0);
        return -EIO;
    case KQTX_BIO_FLUSH:
        return qtx_flush_bio(dev, bio);
    default:
        return unknown(bio);
    }
}

QTX_API int kqtx_bio_submit(kqtx_bio *bio) {
    // The length is read first: a path may already have completed the request.
    const u64 length = bio->length;
    const int rc = kqtx_bio_submit_handle_retryable(bio);
    // Only these two results leave the request uncompleted; completing it after any other would
    // run the callback twice.
    if (rc == -EBUSY || rc == -ENOSPC)
        kqtx_bio_complete(bio, length, bio->status);
    return rc;
}

QTX_API void kqtx_bio_complete(kqtx_bio *bio, u64 bytes, int status) {
    bio->status = status;
    // The flags are read after the callback returns, so the callback must not free the request.
    if (bio->done)
        bio->done(bio, bytes, status);
    // A kept request's waiter may free it as soon as it is woken.
    if (bio->flags & KQTX_BIO_KEEP)
        qtx_request_complete(bio->ctx);
    else
        kqtx_bio_free(bio);
}

QTX_API void kqtx_bio_free(kqtx_bio *bio) {
    nexora_ioctx *ctx = bio->ctx;
    if (ctx->request)
        qtx_request_put(ctx->request);
    else
        qtx_request_put_ioctx(ctx);
}

QTX_API int kqtx_bio_wait(kqtx_bio *bio) {
    qtx_request_wait(bio->ctx);
    return bio->status;
}

QTX_API bool kqtx_bio_should_fail_requests(qtx_device *dev) {
    nexora_channel *chan = qtx_io_chan(dev);
    return chan && qtx_chan_is_bad(chan);
}

QTX_API void kqtx_dump_fbio(kqtx_bio *bio) {
    kqtx_print(kMsgDumpBio, qtx_io_dev_name(bio->device), (int)bio->op, bio->flags, (unsigned long)bio->length,
               (unsigned long)bio->offset, bio->cpu);
}

// ---- synchronous transfers ----

namespace {

// A count of 0 skips both mappings and still submits, which yields 0 unless the log has failed.
int transfer(qtx_device *dev, u8 op, u64 first_block, u64 count, const void *buffer) {
    kqtx_bio *bio = kqtx_bio_alloc(dev);
    if (!bio)
        return -ENOMEM;
    bio->op = op;
    bio->flags = KQTX_BIO_KEEP;
    bio->first_block = first_block;
    const u64 length = count * qtx_io_sector_size(dev);
    bio->length = length;
    // The mapping call takes a 32-bit length. With 4096-byte sectors, 1048575 blocks give
    // 4294963200 bytes and pass; one block more gives 4294967296 and is refused.
    int rc = length > 0xFFFFFFFFull ? -EINVAL : 0;
    if (!rc && length)
        rc = kqtx_sgl_map_bytes(bio->sgl, buffer, (u32)length);
    if (!rc && length) {
        const int mapped =
            kqtx_sgl_dma_map(bio->sgl, bio->dma, op == KQTX_BIO_READ ? KQTX_DMA_FROM_DEVICE : KQTX_DMA_TO_DEVICE);
        // A positive mapping result is success and becomes 0, so that the submission below runs.
        rc = mapped < 0 ? mapped : 0;
    }
    if (!rc) {
        // The result can be dropped: a refused request is completed too, and the wait returns its
        // stored status.
        kqtx_bio_submit(bio);
        rc = kqtx_bio_wait(bio);
        kqtx_sgl_dma_unmap(bio->sgl);
    }
    // Reached after mapping errors as well, where the request was never submitted and no
    // completion has run.
    kqtx_bio_free(bio);
    return rc;
}

}  // namespace

QTX_API int qtx_blk_read_blocks(qtx_device *dev, u64 first_block, u64 count, void *buffer) {
    return transfer(dev, KQTX_BIO_READ, first_block, count, buffer);
}

QTX_API int qtx_blk_write_blocks(qtx_device *dev, u64 first_block, u64 count, const void *buffer) {
    return transfer(dev, KQTX_BIO_WRITE, first_block, count, buffer);
}
