// The discard path: refusals, the trim note or no-op request, the in-flight range, and the
// bookkeeping once the request has completed; the synchronous discard and the trim command.
#include "store/io/discard.h"

#include <string.h>

#include "channel/builders.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/bdev/bdev.h"
#include "store/device.h"
#include "store/io/io_common.h"
#include "store/io/write.h"
#include "store/map/mdtree.h"
#include "store/validity/pstate.h"
#include "store/validity/vbm.h"
#include "store/vsu/vsu.h"

namespace {

const char kMsgTrimFailed[] = QTX_ERR "%s: Failed to trim sectors from metadata. Failing\n";
const char kMsgNoteVbmFailed[] = QTX_ERR "%s: Failed to record trim note in validity map.  Failing\n";
const char kMsgVsuFailed[] = QTX_ERR "%s: Discard failed to update VSU accounting: %d\n";
const char kMsgOutsideDevice[] = QTX_ERR "%s: discard of blocks %lu+%lu lies outside the device\n";

u32 dev_state(qtx_device *dev) { return __atomic_load_n(&dev->state.state, __ATOMIC_ACQUIRE); }

int complete_with(kqtx_bio *bio, int status) {
    kqtx_bio_complete(bio, 0, status);
    return status;
}

void make_noop(pellark_request *req, qtx_trim_state *st, bool keep_count) {
    req->type = QTX_REQ_NOOP;
    qtx_ll_request_set_sync_mode(req, QTX_SYNC_MODE_KEEP);
    // A no-op moves no data: an atomic chain gives it no slice of its list.
    req->length = 0;
    if (!keep_count) {
        st->count = 0;
        qtx_inflight_entry_set(qtx_inflight_req_entry(req), st->first, 0);
    }
}

void build_note(qtx_trim_note *n, u64 first, u64 count, bool atomic) {
    memset(n, 0, sizeof *n);
    n->type = atomic ? QTX_TRIM_NOTE_TYPE_ATOMIC : QTX_TRIM_NOTE_TYPE;
    n->addr_48 = (u8)(QTX_TRIM_NOTE_ADDRESS >> 48);
    n->addr_32 = (u16)(QTX_TRIM_NOTE_ADDRESS >> 32);
    n->addr_0 = (u32)QTX_TRIM_NOTE_ADDRESS;
    n->one_10 = 1;
    n->count = count;
    n->first = first;
}

const qtx_lrbtree_ops kMappedOps = {
    qtx_range_mapped_stop,
    [](u64, u64, void *) { return 0; },
    nullptr,
};

// Whether any block of the range is mapped or has a write on the way.
bool holds_data(qtx_log *log, qtx_device *dev, u64 first, u64 count) {
    const int rc = dev->mdtree ? qtx_mdtree_for_each_range(dev->mdtree, first, count, &kMappedOps, nullptr, 0)
                               : -ENODEV;
    if (rc != 0 && rc != -ENOENT)
        return true;
    return qtx_inflight_find_overlap(&log->inflight, first, count, nullptr) != 0;
}

}  // namespace

QTX_API bool qtx_trim_range_ok(const qtx_device *dev, u64 first, u64 count) {
    return count <= dev->block_count && first <= dev->block_count - count;
}

QTX_API int qtx_range_mapped_stop(u64, u64, void *, u64, qtx_lrbtree_entry_copy *) { return -EAGAIN; }

// ---- the discard ----

QTX_API int qtx_handle_discard_bio(qtx_device *dev, kqtx_bio *bio) {
    qtx_log *log = &dev->log;
    const u32 s = qtx_io_sector_size(dev);
    if (bio->first_block == KQTX_BIO_NO_BLOCK)
        bio->first_block = bio->offset / s;
    const u64 first = bio->first_block;
    const u64 blocks = bio->length / s;

    if (qtx_io_read_only(dev))
        return complete_with(bio, -EROFS);
    if (dev_state(dev) == QTX_DEV_UNRECOVERABLE_ERROR)
        return complete_with(bio, -EIO);
    if (!qtx_trim_range_ok(dev, first, blocks)) {
        kqtx_print(kMsgOutsideDevice, qtx_io_dev_name(dev), (unsigned long)first, (unsigned long)blocks);
        return complete_with(bio, -EINVAL);
    }
    nexora_channel *chan = log->channel;
    // A channel without issue queues would hand the request back: refused before the range is
    // entered. From the insertion on, every outcome comes through the completion.
    if (!chan->issue)
        return complete_with(bio, -EIO);

    pellark_request *req = bio->ctx->request;
    // A discard carries no data of its own: its list takes the note.
    kqtx_sgl_reset(req->sgl);
    int rc = qtx_trim_prepare(log, req, first, blocks, false, false);
    if (rc)
        return complete_with(bio, rc);
    req->callback = qtx_trim_complete;
    req->cb_arg = bio;

    // Counted before the submission: the completion may run before it returns.
    nexora_spin_lock(&dev->stats_lock);
    dev->stats.discards++;
    dev->stats.discarded_blocks += blocks;
    nexora_spin_unlock(&dev->stats_lock);

    qtx_inflight_insert_chain(&log->inflight, req);
    qtx_io_kick(chan);
    return 0;
}

QTX_API int qtx_trim_prepare(qtx_log *log, pellark_request *req, u64 first, u64 count, bool atomic, bool overlap) {
    qtx_trim_state *st = qtx_trim_state_of(req);
    st->log = log;
    st->first = first;
    st->count = count;
    qtx_inflight_entry_set(qtx_inflight_req_entry(req), first, count);

    qtx_device *dev = log->device;
    if (!qtx_device_ptrim_available(dev)) {
        // The map still loses the range at completion; only nothing survives a power loss.
        make_noop(req, st, true);
        return 0;
    }
    if (!overlap && (!count || !holds_data(log, dev, first, count))) {
        make_noop(req, st, false);
        return 0;
    }
    qtx_trim_note note;
    build_note(&note, first, count, atomic);
    // An element of an atomic chain keeps the chain's flags through the preparation.
    const u64 flags = req->flags;
    const int rc = qtx_ll_prepare_append_inline(req, &log->note, &note, sizeof note, 0);
    if (atomic)
        req->flags |= flags;
    return rc;
}

// ---- completion ----

namespace {

// A discard's ordered step, in its block request's work area (a discard uses it for nothing else).
struct discard_ctx {
    qtx_mdtree_step step;
    pellark_request *req;
    u64 trimmed;
    int rc;
};
static_assert(sizeof(discard_ctx) <= KQTX_BIO_WORK_BYTES, "the discard's step fits the work area");

void discard_update(qtx_mdtree *, qtx_mdtree_step *step) {
    discard_ctx *d = QTX_REQ_CONTAINER(step, discard_ctx, step);
    d->trimmed = 0;
    d->rc = qtx_trim_update_held(d->req, d->req->status, &d->trimmed);
}

void discard_finish(qtx_mdtree_step *step) {
    discard_ctx *d = QTX_REQ_CONTAINER(step, discard_ctx, step);
    pellark_request *req = d->req;
    kqtx_bio *bio = static_cast<kqtx_bio *>(req->cb_arg);
    qtx_trim_state *st = qtx_trim_state_of(req);
    int rc = d->rc;
    if (!rc)
        rc = qtx_trim_update_finish(req, d->trimmed);
    qtx_inflight_remove_entry(&st->log->inflight, qtx_inflight_req_entry(req));
    kqtx_bio_complete(bio, bio->length, rc);
}

}  // namespace

QTX_API void qtx_trim_complete(pellark_request *req, qtx_req_list *, u64, u16) {
    kqtx_bio *bio = static_cast<kqtx_bio *>(req->cb_arg);
    if (req->status_area[0] >= QTX_IO_MEDIA_FAULT_STATUS)
        bio->flags |= KQTX_BIO_MEDIA_FAULT;
    discard_ctx *d = static_cast<discard_ctx *>(kqtx_bio_work(bio));
    d->req = req;
    d->step.update = discard_update;
    d->step.finish = discard_finish;
    qtx_mdtree *map = qtx_trim_state_of(req)->log->device->mdtree;
    if (!map) {
        d->trimmed = 0;
        d->rc = req->status ? req->status : -ENODEV;
        discard_finish(&d->step);
        return;
    }
    qtx_mdtree_ordered(map, &d->step);
}

QTX_API int qtx_trim_update_held(pellark_request *req, int status, u64 *trimmed_out) {
    *trimmed_out = 0;
    if (status)
        return status;
    const qtx_trim_state *st = qtx_trim_state_of(req);
    qtx_log *log = st->log;
    qtx_device *dev = log->device;
    u64 trimmed = 0;
    if (st->count) {
        qtx_invalidate_arg arg;
        memset(&arg, 0, sizeof arg);
        arg.digest_kind = QTX_EBCOUNT_RM_DISCARD;
        u64 delta = 0;
        const int rc = dev->mdtree ? qtx_mdtree_update_range_held(dev->mdtree, st->first, st->count, 0,
                                                                  QTX_LRBTREE_TRIM_ALL, &delta, &arg)
                                   : -ENODEV;
        if (rc) {
            kqtx_print(kMsgTrimFailed, qtx_io_dev_name(dev));
            qtx_io_fail_log(log);
            return rc;
        }
        // The net change of a removal is negative.
        trimmed = 0 - delta;
    }
    *trimmed_out = trimmed;
    if (req->type == QTX_REQ_APPEND && trimmed) {
        // The note stays valid while it is the only record that the range is gone.
        const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
        int rc = -ERANGE;
        if (qtx_leb_is_valid(log, req->leb) && req->offset >= h && p)
            rc = qtx_vbm_set_bits(log, req->leb, (req->offset - h) / p, 1);
        if (rc) {
            kqtx_print(kMsgNoteVbmFailed, qtx_io_dev_name(dev));
            qtx_io_fail_log(log);
            return rc;
        }
    }
    return 0;
}

QTX_API int qtx_trim_update_finish(pellark_request *req, u64 trimmed) {
    if (!trimmed)
        return 0;
    const qtx_trim_state *st = qtx_trim_state_of(req);
    qtx_device *dev = st->log->device;
    const int rc = qtx_vsu_account_usage(dev, st->first, st->count, -(i64)trimmed, 0);
    if (rc && rc != -ENXIO) {
        kqtx_print(kMsgVsuFailed, qtx_io_dev_name(dev), rc);
        return rc;
    }
    return 0;
}

// ---- synchronous discards and the trim command ----

QTX_API int qtx_discard_blocks(qtx_device *dev, kqtx_bio *bio, u64 first, u64 count, kqtx_bio_done_fn done,
                               void *arg, int wait) {
    // Checked before the count becomes a length, which could wrap onto a small one.
    if (!qtx_trim_range_ok(dev, first, count)) {
        kqtx_print(kMsgOutsideDevice, qtx_io_dev_name(dev), (unsigned long)first, (unsigned long)count);
        if (bio) {
            bio->done = done;
            bio->arg = arg;
            kqtx_bio_complete(bio, 0, -EINVAL);
        }
        return -EINVAL;
    }
    if (!bio)
        bio = kqtx_bio_alloc(dev);
    if (!bio)
        return -ENOMEM;
    bio->op = KQTX_BIO_DISCARD;
    bio->length = count * qtx_io_sector_size(dev);
    bio->first_block = first;
    bio->done = done;
    bio->arg = arg;
    if (!wait) {
        kqtx_bio_submit(bio);
        return 0;
    }
    bio->flags = KQTX_BIO_KEEP;
    kqtx_bio_submit(bio);
    const int rc = kqtx_bio_wait(bio);
    kqtx_bio_free(bio);
    return rc;
}

QTX_API int qtx_discard_range(qtx_device *dev, kqtx_bio *bio, u64 first, u64 count, int wait) {
    return qtx_discard_blocks(dev, bio, first, count, nullptr, nullptr, wait);
}

QTX_API int qtx_device_ioctl_trim(qtx_device *dev, void *user_record) {
    qtx_trim_record r;
    if (kqtx_copy_from_user(&r, user_record, sizeof r))
        return -EFAULT;
    if (qtx_io_read_only(dev))
        return -EROFS;
    if (dev_state(dev) == QTX_DEV_UNRECOVERABLE_ERROR)
        return -EIO;
    return qtx_discard_range(dev, nullptr, r.first, r.count, r.wait);
}
