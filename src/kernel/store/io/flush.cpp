// The flush path: the block request's media request becomes a barrier.
#include "store/io/flush.h"

#include "channel/builders.h"
#include "channel/flush.h"
#include "channel/submit.h"
#include "store/io/io_common.h"

namespace {

// Sync modes of a barrier: forced at once, or by the open page's deadline.
constexpr u32 kSyncNow = 2;
constexpr u32 kSyncByDeadline = 0;

}  // namespace

QTX_API int qtx_flush_bio(qtx_device *dev, kqtx_bio *bio) {
    nexora_channel *chan = qtx_io_chan(dev);
    pellark_request *req = bio->ctx->request;
    req->type = QTX_REQ_BARRIER;
    req->callback = qtx_flush_complete;
    req->cb_arg = bio;
    const bool forced = (bio->flags & KQTX_BIO_FUA) && !chan->powercut_flush;
    qtx_ll_request_set_sync_mode(req, forced ? kSyncNow : kSyncByDeadline);
    // A channel without issue queues would hand the request back, and nothing would complete it.
    if (!chan->issue) {
        kqtx_bio_complete(bio, 0, -EIO);
        return -EIO;
    }
    // A refused barrier completes through its callback like any other.
    qtx_req_submit_deferred(req);
    qtx_io_kick(chan);
    return 0;
}

QTX_API void qtx_flush_complete(pellark_request *req, qtx_req_list *, u64, u16) {
    kqtx_bio *bio = static_cast<kqtx_bio *>(req->cb_arg);
    if (req->status_area[0] >= QTX_IO_MEDIA_FAULT_STATUS)
        bio->flags |= KQTX_BIO_MEDIA_FAULT;
    // A barrier that failed did not see the writes before it reach the media: the flush says so.
    // So does one behind a failed program of any page since the last flush: plain writes in it
    // were acknowledged before the program and are not on the media (taken in any case, so that
    // the next flush covers only what follows).
    const bool lost = qtx_flush_failures_take(req->channel);
    kqtx_bio_complete(bio, bio->length, req->status ? req->status : lost ? -EIO : 0);
}
