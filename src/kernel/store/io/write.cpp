// The write path: limits and write modes, log-space reservation, the append of packets, and the
// bookkeeping of a completed write.
#include "store/io/write.h"

#include <string.h>

#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "channel/builders.h"
#include "devkit/ktime.h"
#include "devkit/print.h"
#include "store/bdev/cache.h"
#include "store/device.h"
#include "store/io/io_common.h"
#include "store/map/mdtree.h"
#include "store/validity/pstate.h"
#include "store/validity/vbm.h"
#include "store/vsu/vsu.h"

static_assert(sizeof(qtx_write_ctx) <= KQTX_BIO_WORK_BYTES, "the write context fits the work area");

namespace {

const char kMsgBadSize[] = QTX_ERR "%s: Invalid request size: %lu\n";
const char kMsgCompleteFailed[] = QTX_ERR "%s: qtx_txn_complete_write_request failed with error code %s: %s\n";
const char kMsgMapFailed[] = QTX_ERR "%s: Failed to record sectors in LRBTree nv_addr: %d+%d\n";
const char kMsgVsuFailed[] = QTX_ERR "%s: write failed to update VSU accounting: %d\n";
const char kMsgVbmFailed[] = QTX_ERR "%s: Failed to record packets in validity map %u+%u %u,%u %lu-%lu\n";
const char kMsgCacheFailed[] = QTX_ERR "%s: Failed to record cache information %u+%u %u,%u %lu-%lu\n";
const char kMsgDigestFailed[] = QTX_ERR "%s: Failed to record sectors in digest nv_addr: %d+%d\n";
const char kMsgOutsideDevice[] = QTX_ERR "%s: write of blocks %lu+%lu lies outside the device\n";

// Reduced-write mode spaces writes that must not sleep at least this far apart.
constexpr u64 kReducedGapUsec = 1000;
constexpr u32 kReducedDelayMsec = 1;
// A writer short of log space looks again after this long.
constexpr u64 kSpaceWaitUsec = 10000;
// LEBs of log space kept back from writers, and the part of it a device that is no longer
// writing normally may still use.
constexpr u64 kKeptLebs = 5;
constexpr u64 kKeptLebsDegraded = 3;
// A stopping log lets writes in while it has at least this many erased LEBs.
constexpr u32 kStoppingMinErased = 3;

qtx_device *device_of(qtx_log *log) { return log->device; }

u32 log_state(qtx_log *log) { return __atomic_load_n(&log->state.state, __ATOMIC_ACQUIRE); }

// The runway the groom control keeps for itself: no groom control runs yet, so none.
u64 runway_packets(qtx_log *) { return 0; }

int complete_with(kqtx_bio *bio, int status) {
    kqtx_bio_complete(bio, 0, status);
    return status;
}

u32 digest_kind(const qtx_device *dev, const kqtx_bio *bio, u64 first) {
    if (!dev->cache || (bio->flags & KQTX_BIO_NO_DIGEST))
        return QTX_DIGEST_NONE;
    return first > QTX_DIGEST_HIGH_ABOVE ? QTX_DIGEST_HIGH : QTX_DIGEST_BLOCK;
}

// Packets from `packet` to the end of the LEB's data area.
u32 packets_left(qtx_log *log, u16 leb, u32 packet) {
    const u32 c = qtx_log_leb_packets(log, leb);
    return c > packet ? c - packet : 0;
}

}  // namespace

// ---- log space ----

QTX_API int qtx_log_reserve(qtx_log *log, u64 blocks, bool may_sleep) {
    qtx_device *dev = device_of(log);
    qtx_dev_stats &st = dev->stats;
    const u64 d = log->data_packets;
    nexora_spin_lock(&dev->stats_lock);
    for (;;) {
        const u64 taken = st.reserved_blocks + st.pending_blocks + blocks;
        const u64 need = taken + kKeptLebs * d + runway_packets(log);
        nexora_spin_lock(&log->leb_lock);
        const u64 free = log->erased_packets;
        const u32 erased_lebs = log->erased_count;
        nexora_spin_unlock(&log->leb_lock);
        if (need < free)
            break;
        if (__atomic_load_n(&dev->write_mode, __ATOMIC_ACQUIRE) != QTX_WRITE_MODE_NORMAL &&
            kKeptLebsDegraded * d + taken < free)
            break;
        const u32 state = log_state(log);
        if (state == QTX_LOG_UNRECOVERABLE_ERROR) {
            nexora_spin_unlock(&dev->stats_lock);
            return -EIO;
        }
        if (state == QTX_LOG_AGENTS_QUIESCING || state == QTX_LOG_AGENTS_STOPPED) {
            if (erased_lebs < kStoppingMinErased) {
                nexora_spin_unlock(&dev->stats_lock);
                return -EIO;
            }
            break;
        }
        if (!may_sleep) {
            nexora_spin_unlock(&dev->stats_lock);
            return -ENOSPC;
        }
        nexora_condvar_timedwait(&log->leb_avail, &dev->stats_lock, kSpaceWaitUsec);
    }
    st.writes++;
    st.writes_in_flight++;
    st.reserved_blocks += blocks;
    nexora_spin_unlock(&dev->stats_lock);
    return 0;
}

QTX_API void qtx_log_release(qtx_log *log, u64 blocks, u64 bytes) {
    qtx_device *dev = device_of(log);
    qtx_dev_stats &st = dev->stats;
    nexora_spin_lock(&dev->stats_lock);
    st.reserved_blocks -= blocks;
    if (bytes)
        st.bytes_written += bytes;
    else
        st.writes--;
    st.writes_in_flight--;
    nexora_spin_unlock(&dev->stats_lock);
    qtx_gc_add_written(log, bytes);
}

QTX_API int qtx_write_reserve(pellark_request **req, qtx_log *log, u64 first_block, u64 count, bool may_sleep) {
    int rc = qtx_log_reserve(log, count, may_sleep);
    if (rc)
        return rc;
    qtx_device *dev = device_of(log);
    if (__atomic_load_n(&dev->state.state, __ATOMIC_ACQUIRE) == QTX_DEV_UNRECOVERABLE_ERROR) {
        qtx_log_release(log, count, 0);
        return -EIO;
    }
    if (!*req) {
        pellark_request *head = nullptr;
        if (!qtx_request_get_chain(log->channel, QTX_REQ_WAIT, &head)) {
            qtx_log_release(log, count, 0);
            return -ENOMEM;
        }
        *req = head;
    }
    // Only a request with a context has a write context.
    if (nexora_ioctx *ctx = (*req)->ioctx) {
        qtx_write_ctx *w = qtx_write_ctx_of(ctx);
        w->log = log;
        w->first_block = first_block;
        w->count = count;
        qtx_inflight_entry_set(&w->entry, first_block, count);
    }
    return 0;
}

// ---- the write ----

QTX_API int qtx_write_bio(qtx_device *dev, kqtx_bio *bio) {
    qtx_log *log = &dev->log;
    const u32 s = qtx_io_sector_size(dev);
    if (bio->first_block == KQTX_BIO_NO_BLOCK)
        bio->first_block = bio->offset / s;
    const u64 first = bio->first_block;
    const u64 blocks = bio->length / s;
    const bool may_sleep = !(bio->flags & KQTX_BIO_NOWAIT);

    if (blocks > qtx_io_block_limit(dev))
        return complete_with(bio, -E2BIG);
    if (qtx_io_read_only(dev))
        return complete_with(bio, -EROFS);
    bio->submit_usec = nexora_getmicrotime();
    if (__atomic_load_n(&dev->write_mode, __ATOMIC_ACQUIRE) == QTX_WRITE_MODE_REDUCED) {
        if (may_sleep) {
            kqtx_msleep(kReducedDelayMsec);
        } else {
            const u64 now = nexora_getmicrotime();
            const u64 last = __atomic_load_n(&dev->last_reduced_write_us, __ATOMIC_ACQUIRE);
            if (now - last < kReducedGapUsec) {
                bio->status = -EBUSY;
                return -EBUSY;
            }
        }
        __atomic_store_n(&dev->last_reduced_write_us, nexora_getmicrotime(), __ATOMIC_RELEASE);
    }
    if (blocks > QTX_IO_MAX_BLOCKS) {
        kqtx_print(kMsgBadSize, qtx_io_dev_name(dev), (unsigned long)blocks);
        return complete_with(bio, -EINVAL);
    }
    // A range the forward map cannot take would fail the whole log at completion.
    if (!qtx_io_range_ok(dev, first, blocks)) {
        kqtx_print(kMsgOutsideDevice, qtx_io_dev_name(dev), (unsigned long)first, (unsigned long)blocks);
        return complete_with(bio, -EINVAL);
    }

    nexora_ioctx *ctx = bio->ctx;
    pellark_request *req = ctx->request;
    int rc = qtx_write_reserve(&req, log, first, blocks, may_sleep);
    if (rc == -ENOSPC) {
        bio->status = -ENOSPC;
        return -ENOSPC;
    }
    if (rc)
        return complete_with(bio, -EIO);
    qtx_write_ctx *w = qtx_write_ctx_of(ctx);
    w->bio = bio;
    w->digest_kind = digest_kind(dev, bio, first);

    rc = qtx_request_sgl_get(req);
    if (rc < 0) {
        qtx_log_release(log, blocks, 0);
        return complete_with(bio, rc);
    }
    // The data is the block request's, mapped by its submitter; a list left unmapped is mapped
    // by the append's validation and unmapped at its completion.
    req->sgl = bio->sgl;
    req->mapped_map = kqtx_sgl_num_mapped(bio->sgl) ? bio->dma : nullptr;

    nexora_channel *chan = log->channel;
    const bool durable = chan->strict_sync && (bio->flags & KQTX_BIO_FUA) && !chan->powercut_flush;
    qtx_ll_request_init_append(req, durable ? 1 : QTX_SYNC_MODE_KEEP);
    qtx_ll_request_set_packets(req, &log->note.geom,
                               first > QTX_IO_NOTE_KIND_ABOVE ? QTX_IO_PACKET_NOTE : QTX_IO_PACKET_DATA, blocks, first);
    req->callback = qtx_write_complete;
    req->cb_arg = w;

    // A channel without issue queues would hand the request back; it is refused before the range
    // is entered. From the insertion on, every outcome comes through the completion.
    if (!chan->issue) {
        qtx_log_release(log, blocks, 0);
        return complete_with(bio, -EIO);
    }
    qtx_inflight_insert_one(&log->inflight, req);
    qtx_io_kick(chan);
    return 0;
}

// ---- completion ----

namespace {

// With the map held: the write's blocks enter it, in completion order.
void write_update(qtx_mdtree *, qtx_mdtree_step *step) {
    qtx_write_ctx *w = QTX_REQ_CONTAINER(step, qtx_write_ctx, step);
    pellark_request *req = w->req;
    if (req->status != 0)
        return;
    w->delta = 0;
    const int rc = qtx_write_record_held(w->log, req, w->first_block, w->count, w->digest_kind, true, &w->delta);
    if (rc < 0) {
        kqtx_print(kMsgCompleteFailed, nexora_request_get_bus_name(req), iqtx_strerror_sym(rc), iqtx_strerror(rc));
        req->status = rc;
    }
}

// Once the map has the write: its accounting, and the block request completes.
void write_finish(qtx_mdtree_step *step) {
    qtx_write_ctx *w = QTX_REQ_CONTAINER(step, qtx_write_ctx, step);
    pellark_request *req = w->req;
    kqtx_bio *bio = w->bio;
    qtx_log *log = w->log;
    if (req->status == 0) {
        const int rc = qtx_write_record_finish(log, req, w->first_block, w->count, w->digest_kind, kMsgVsuFailed,
                                               true, w->delta);
        if (rc < 0) {
            kqtx_print(kMsgCompleteFailed, nexora_request_get_bus_name(req), iqtx_strerror_sym(rc), iqtx_strerror(rc));
            req->status = rc;
        }
    }
    qtx_inflight_remove_entry(&log->inflight, &w->entry);
    // Everything the completion needs is read before it: the context may be reused at once.
    const int status = req->status;
    const u64 length = bio->length;
    const u64 blocks = w->count;
    qtx_log_release(log, blocks, status ? 0 : length);
    kqtx_bio_complete(bio, length, status);
}

}  // namespace

QTX_API void qtx_write_complete(pellark_request *req, qtx_req_list *, u64, u16) {
    qtx_write_ctx *w = static_cast<qtx_write_ctx *>(req->cb_arg);
    if (req->status_area[0] >= QTX_IO_MEDIA_FAULT_STATUS)
        w->bio->flags |= KQTX_BIO_MEDIA_FAULT;
    w->req = req;
    w->step.update = write_update;
    w->step.finish = write_finish;
    qtx_mdtree *map = device_of(w->log)->mdtree;
    if (!map) {
        if (req->status == 0)
            req->status = -ENODEV;
        write_finish(&w->step);
        return;
    }
    // A failed write leaves the map alone, but still completes behind the steps before it.
    qtx_mdtree_ordered(map, &w->step);
}

QTX_API int qtx_write_record_held(qtx_log *log, pellark_request *req, u64 first, u64 count, u32 digest_kind,
                                  bool cache_counts, u64 *delta) {
    qtx_device *dev = device_of(log);
    const u16 leb = req->leb;
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    if (!qtx_leb_is_valid(log, leb) || req->offset < h || !p) {
        kqtx_print(kMsgMapFailed, qtx_io_dev_name(dev), (int)leb, (int)req->offset);
        qtx_io_fail_log(log);
        return -EIO;
    }
    const u32 packet = (req->offset - h) / p;
    const qtx_log_position pos = qtx_log_position_make(log, leb, packet);

    qtx_invalidate_arg arg;
    memset(&arg, 0, sizeof arg);
    arg.digest_kind = digest_kind;
    int rc = dev->mdtree ? qtx_mdtree_add_range_held(dev->mdtree, first, count, pos, delta, &arg) : -ENODEV;
    if (rc) {
        kqtx_print(kMsgMapFailed, qtx_io_dev_name(dev), (int)leb, (int)req->offset);
        qtx_request_dump(req, "LRBTFAIL: ", 0);
        qtx_io_fail_log(log);
        return rc;
    }
    // The bits and the states change with the map, in the same order: a discard behind the write
    // clears what the write set.
    rc = qtx_vbm_set_bits(log, leb, packet, (u32)count);
    if (rc) {
        kqtx_print(kMsgVbmFailed, qtx_io_dev_name(dev), (unsigned)leb, (unsigned)req->offset, (unsigned)leb,
                   (unsigned)packet, (unsigned long)first, (unsigned long)(first + count));
        qtx_io_fail_log(log);
        return rc;
    }
    if (dev->cache && cache_counts) {
        rc = qtx_ebcount_update(log, leb, packet, (u32)count, digest_kind);
        if (rc) {
            kqtx_print(kMsgCacheFailed, qtx_io_dev_name(dev), (unsigned)leb, (unsigned)req->offset, (unsigned)leb,
                       (unsigned)packet, (unsigned long)first, (unsigned long)(first + count));
            qtx_io_fail_log(log);
            kqtx_print(kMsgDigestFailed, qtx_io_dev_name(dev), (int)leb, (int)req->offset);
            qtx_request_dump(req, "DGSTFAIL: ", 0);
            return rc;
        }
    }
    return 0;
}

QTX_API int qtx_write_record_finish(qtx_log *log, pellark_request *req, u64 first, u64 count, u32 digest_kind,
                                    const char *vsu_message, bool cache_counts, u64 delta) {
    qtx_device *dev = device_of(log);
    // The units' lock is taken by callers that then take the map: never under it.
    const int rc = qtx_vsu_account_usage(dev, first, count, (i64)delta, 0);
    if (rc && rc != -ENXIO) {
        kqtx_print(vsu_message, qtx_io_dev_name(dev), rc);
        return rc;
    }
    // A write without a cache digest is the cache layer's to account for; the area is the layer's
    // own, handed over clear.
    if (dev->cache && cache_counts && digest_kind == QTX_DIGEST_NONE && req->ioctx)
        if (qtx_cache_write_done_fn done = qtx_cache_write_done_handler()) {
            qtx_invalidate_arg area;
            memset(&area, 0, sizeof area);
            done(kqtx_bio_of(req->ioctx), area.cache_area);
        }
    return 0;
}

// ---- the invalidate callback ----

QTX_API int qtx_write_invalidate_range(LRBTree *, void *data, u64 first_block, u64 old_position, u32 count,
                                       void *arg) {
    qtx_log *log = static_cast<qtx_log *>(data);
    qtx_device *dev = device_of(log);
    const qtx_invalidate_arg *inv = static_cast<const qtx_invalidate_arg *>(arg);
    u16 leb = 0;
    u32 packet = 0;
    int rc = qtx_vbm_position_split(log, old_position, &leb, &packet);
    if (rc)
        return rc;
    u32 left = count;
    for (;;) {
        const u32 room = packets_left(log, leb, packet);
        const u32 n = left < room ? left : room;
        // On a cache device the bits and the packet states take the LEB's lock themselves. The
        // groomer's slots holding these packets, if it is copying the LEB, are not rewritten.
        rc = n ? qtx_vbm_update(log, QTX_VBM_CLEAR, leb, packet, n) : 0;
        if (!rc && n)
            qtx_groomer_skip_superseded(log, leb, packet, n);
        if (!rc && n && dev && dev->cache && first_block <= QTX_DIGEST_HIGH_ABOVE) {
            qtx_ebcount_reason reason{inv ? inv->digest_kind : 0u, nullptr};
            rc = qtx_ebcount_remove(log, leb, packet, n, &reason);
        }
        left -= n;
        if (rc || !left)
            return rc;
        // The rest lies in the LEBs that follow in the ring.
        if (!qtx_chan_client_ops(log->channel))
            return -ENOTTY;
        rc = qtx_log_next_leb(log->channel, &leb, nullptr);
        if (rc)
            return rc;
        packet = 0;
        first_block += n;
    }
}
