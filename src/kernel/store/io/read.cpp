// The read path: the walk of the forward map, media reads of packets and of zeros, batches, reads
// parked on a LEB whose reads are held, completion and finish.
#include "store/io/read.h"

#include <string.h>

#include "agents/groom/gc.h"
#include "channel/submit.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "store/bdev/cache.h"
#include "store/device.h"
#include "store/io/io_common.h"
#include "store/map/mdtree.h"

static_assert(sizeof(qtx_read_ctx) <= KQTX_BIO_WORK_BYTES, "the read context fits the work area");

namespace {

const char kMsgUnable[] = QTX_INF "%s: unable to complete read (errno = %d)";
const char kMsgMapBuffer[] = QTX_ERR "%s: failed to map bio buffer to request: %d\n";
const char kMsgMapZeros[] = QTX_ERR "%s: failed to map bio buffer to request\n";

// Media codes that reach a block request as -EIO.
constexpr int kMediaCodeFirst = -1030;
constexpr int kMediaCodeLast = -1024;

const qtx_lrbtree_ops kReadOps = {qtx_read_mapped_range, qtx_read_unmapped_range, nullptr};

qtx_read_ctx *ctx_of_work(nexora_work *w) {
    return reinterpret_cast<qtx_read_ctx *>(reinterpret_cast<u8 *>(w) - __builtin_offsetof(qtx_read_ctx, work));
}
qtx_read_ctx *ctx_of_held(qtx_held_read *h) {
    return reinterpret_cast<qtx_read_ctx *>(reinterpret_cast<u8 *>(h) - __builtin_offsetof(qtx_read_ctx, held));
}
pellark_request *req_of_queue_link(qtx_req_list *n) { return QTX_REQ_CONTAINER(n, pellark_request, queue_link); }

qtx_device *dev_of(qtx_read_ctx *r) { return r->bio->device; }
qtx_log *log_of(qtx_read_ctx *r) { return &dev_of(r)->log; }

u64 run_limit(const qtx_device *dev) { return qtx_io_block_limit(dev); }

// A cache-layer read whose every run has been handed out, to the media or to the cache layer.
void tell_cache_layer_read_done(qtx_device *dev, kqtx_bio *bio) {
    if (!dev->cache || !(bio->flags & KQTX_BIO_CACHE_LAYER))
        return;
    if (qtx_cache_read_done_fn done = qtx_cache_read_done_handler())
        done(bio);
}

void give_back_spares(qtx_read_ctx *r) {
    while (!qtx_req_list_empty(&r->spare)) {
        qtx_req_list *n = r->spare.next;
        qtx_req_list_del(n);
        qtx_request_put(req_of_queue_link(n));
    }
}

// The parts of a chain that hold a reader of their LEB.
bool holds_reader(const pellark_request *r) { return r->type == QTX_REQ_READ && r->data_format == QTX_FMT_PACKETS; }

void put_chain_readers(qtx_log *log, pellark_request *head) {
    pellark_request *r = head;
    do {
        if (holds_reader(r))
            qtx_leb_reader_put(log, r->leb);
        r = qtx_req_chain_next(r);
    } while (r != head);
}

// The head of a batch: the context's own request, kept by the store after its completion.
void make_head(qtx_read_ctx *r, pellark_request *head) {
    head->flags |= QTX_REQF_KEEP;
    head->sgl = r->sgl;
    head->cb_arg = r;
}

// Builds the next batch, or the first after a parked read was let through; in thread context.
void read_work(nexora_work *w) {
    qtx_read_ctx *r = ctx_of_work(w);
    kqtx_bio *bio = r->bio;
    nexora_ioctx *ctx = bio->ctx;
    pellark_request *head = ctx->request;
    if (!head) {
        if (!qtx_request_get_chain(qtx_io_chan(bio->device), QTX_REQ_WAIT, &head)) {
            qtx_read_finish(r, nullptr, -EIO, nullptr);
            return;
        }
        head->ioctx = ctx;
        ctx->request = head;
        bio->dma = head->own_map;
    }
    make_head(r, head);
    qtx_read_build(r, head, nullptr);
}

void held_resume(qtx_held_read *h, int status) { qtx_read_resume(ctx_of_held(h)->bio, status); }

// Takes the walk's next media request: the head while unused, a spare of the last batch, or a
// fresh chain member; none when the pool has none at hand.
pellark_request *take_request(qtx_read_walk *w) {
    pellark_request *head = w->first;
    if (!w->cur)
        return head;
    qtx_read_ctx *r = w->rctx;
    if (!qtx_req_list_empty(&r->spare)) {
        qtx_req_list *n = r->spare.next;
        qtx_req_list_del(n);
        pellark_request *p = req_of_queue_link(n);
        qtx_request_reset(p);
        qtx_req_list_add_before(&p->chain, &head->chain);
        qtx_req_ref_get(head);
        return p;
    }
    return qtx_request_get_chain(qtx_io_chan(w->dev), 0, &head);
}

// The context leaves its requests and goes onto the LEB's held reads. Whoever lets the reads
// through may build it again at once, so the walk touches nothing of it afterwards.
void park(qtx_read_walk *w, qtx_leb *leb) {
    qtx_read_ctx *r = w->rctx;
    nexora_ioctx *ctx = r->bio->ctx;
    give_back_spares(r);
    pellark_request *head = w->first;
    head->ioctx = nullptr;
    ctx->request = nullptr;
    qtx_request_put(head);
    w->first = nullptr;
    w->parked = true;
    r->held.resume = held_resume;
    if (!qtx_leb_hold_read(leb, &r->held)) {
        // The hold ended in between: build again once this walk has let the map go.
        nexora_schedule_work(&r->work);
    }
}

}  // namespace

// ---- start ----

QTX_API int qtx_read_bio(qtx_device *dev, kqtx_bio *bio) {
    const u32 s = qtx_io_sector_size(dev);
    bio->submit_usec = nexora_getmicrotime();
    if (bio->first_block == KQTX_BIO_NO_BLOCK)
        bio->first_block = bio->offset / s;
    qtx_read_ctx *r = static_cast<qtx_read_ctx *>(kqtx_bio_work(bio));
    r->bio = bio;
    r->first_block = r->next_block = bio->first_block;
    r->block_count = r->blocks_left = bio->length / s;
    qtx_req_list_init(&r->spare);
    r->sgl = bio->sgl;
    r->ones = ~0ull;
    r->held.link.next = r->held.link.prev = &r->held.link;
    r->held.resume = held_resume;
    nexora_init_work(&r->work, read_work);
    r->build_state = 0;

    pellark_request *head = bio->ctx->request;
    make_head(r, head);

    nexora_spin_lock(&dev->stats_lock);
    dev->stats.reads++;
    dev->stats.reads_in_flight++;
    nexora_spin_unlock(&dev->stats_lock);

    const int rc = qtx_read_build(r, head, nullptr);
    if (rc == -EBUSY) {
        // Refused before anything was built: the read never happened.
        nexora_spin_lock(&dev->stats_lock);
        dev->stats.reads--;
        dev->stats.reads_in_flight--;
        nexora_spin_unlock(&dev->stats_lock);
    }
    return rc;
}

// ---- build ----

QTX_API int qtx_read_build(qtx_read_ctx *r, pellark_request *head, qtx_req_list *) {
    kqtx_bio *bio = r->bio;
    qtx_device *dev = dev_of(r);
    qtx_log *log = &dev->log;
    qtx_read_walk w{};
    w.rctx = r;
    w.dev = dev;
    w.bio = bio;
    w.first = head;
    w.access = (!dev->cache || (bio->flags & KQTX_BIO_CACHE_LAYER)) ? QTX_READ_ACCESS_PLAIN : QTX_READ_ACCESS_CACHE;
    w.read_first = r->first_block;

    qtx_mdtree *map = dev->mdtree;
    int rc;
    if (!map) {
        rc = -ENODEV;
    } else {
        u32 flags = QTX_MDTREE_WALK_MERGE;
        rc = 0;
        if (bio->flags & KQTX_BIO_NOWAIT) {
            if (qtx_mdtree_trylock(map))
                flags |= QTX_MDTREE_WALK_HELD;
            else
                rc = -EBUSY;
        }
        if (!rc)
            rc = qtx_mdtree_for_each_range(map, r->next_block, r->blocks_left, &kReadOps, &w, flags);
    }
    // A parked read may already be running again elsewhere: nothing of it is touched here.
    if (w.parked)
        return 0;
    if (rc == -EBUSY && (bio->flags & KQTX_BIO_NOWAIT)) {
        bio->status = -EBUSY;
        return -EBUSY;
    }
    if (rc < 0 && rc != -EAGAIN && rc != -ENOENT) {
        kqtx_print(kMsgUnable, qtx_io_dev_name(dev), rc);
        put_chain_readers(log, head);
        qtx_read_finish(r, head, rc, nullptr);
        return 0;
    }
    if (!w.cur) {
        // Nothing was built, and no LEB holds the read: nothing is left, or the pool gave
        // nothing at all.
        if (!r->blocks_left)
            tell_cache_layer_read_done(dev, bio);
        qtx_read_finish(r, head, r->blocks_left ? -EIO : 0, nullptr);
        return 0;
    }
    give_back_spares(r);
    if (!r->blocks_left)
        tell_cache_layer_read_done(dev, bio);
    bio->flags &= ~KQTX_BIO_NOWAIT;
    head->callback = qtx_read_complete;
    head->cb_arg = r;
    nexora_channel *chan = qtx_io_chan(dev);
    // The chain may be complete once it is submitted; the block request is completed only after
    // the worker has been woken, so that its submitter cannot take the channel away first.
    __atomic_store_n(&r->build_state, 1u, __ATOMIC_SEQ_CST);
    qtx_req_submit(head);
    qtx_io_kick(chan);
    if (__atomic_exchange_n(&r->build_state, 0u, __ATOMIC_SEQ_CST) == 2u)
        kqtx_bio_complete(bio, bio->length, r->done_status);
    return 0;
}

// ---- the walk's runs ----

QTX_API int qtx_read_mapped_range(u64 first, u64 count, void *arg, u64 position, qtx_lrbtree_entry_copy *) {
    qtx_read_walk *w = static_cast<qtx_read_walk *>(arg);
    qtx_log *log = &w->dev->log;
    if (count > run_limit(w->dev))
        return -EINVAL;
    if (position < QTX_LOG_POSITION_BASE)
        return -EINVAL;
    const u16 leb = qtx_log_position_leb(log, position);
    const u32 packet = qtx_log_position_packet(log, position);
    if ((position - QTX_LOG_POSITION_BASE) / log->stride > 0xFFFFu || !qtx_leb_is_valid(log, leb))
        return -EINVAL;
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    const u32 c = qtx_log_leb_packets(log, leb);
    const u64 fit = c > packet ? c - packet : 0;
    if (!fit)
        return -EINVAL;
    qtx_read_part parts[2];
    u32 n = 1;
    parts[0] = qtx_read_part{packet * p + h, leb, 0, first, count < fit ? count : fit};
    if (count > fit) {
        const qtx_log_position next = qtx_log_position_advance(log, position, fit);
        if (next == QTX_LOG_POSITION_NONE || next < QTX_LOG_POSITION_BASE)
            return -EINVAL;
        const u16 leb2 = qtx_log_position_leb(log, next);
        const u32 packet2 = qtx_log_position_packet(log, next);
        const u32 c2 = qtx_log_leb_packets(log, leb2);
        if (!qtx_leb_is_valid(log, leb2) || c2 <= packet2 || count - fit > c2 - packet2)
            return -EINVAL;
        parts[1] = qtx_read_part{packet2 * p + h, leb2, 0, first + fit, count - fit};
        n = 2;
    }
    for (u32 i = 0; i < n; i++)
        if (int rc = qtx_read_add_request(log, w, &parts[i]))
            return rc;
    return 0;
}

QTX_API int qtx_read_unmapped_range(u64 first, u64 count, void *arg) {
    qtx_read_walk *w = static_cast<qtx_read_walk *>(arg);
    if (count > run_limit(w->dev))
        return -E2BIG;
    if (w->dev->cache && (w->bio->flags & KQTX_BIO_CACHE_LAYER)) {
        // The cache layer fills what the cache does not hold.
        qtx_cache_read_miss_fn miss = qtx_cache_read_miss_handler();
        if (!miss)
            return -ENXIO;
        if (int rc = miss(w->bio, first, count, -ENXIO, w->dev))
            return rc;
        w->rctx->next_block += count;
        w->rctx->blocks_left -= count;
        return 0;
    }
    pellark_request *req = take_request(w);
    if (!req)
        return -EAGAIN;
    const u32 s = qtx_io_sector_size(w->dev);
    req->sgl = w->rctx->sgl;
    if (qtx_request_sgl_get(req) < 0 ||
        kqtx_sgl_dma_slice(w->rctx->sgl, req->own_map, (u32)((first - w->read_first) * s), (u32)(count * s))) {
        kqtx_print(kMsgMapZeros, qtx_io_dev_name(w->dev));
        w->cur = req;
        return -1;
    }
    req->mapped_map = req->own_map;
    req->type = QTX_REQ_READ;
    req->leb = QTX_LEB_NONE;
    req->offset = 0;
    req->tag = 0;
    req->data_format = QTX_FMT_ZEROS;
    req->length = (u32)(count * s);
    req->flags |= QTX_REQF_KEEP;
    w->cur = req;
    w->rctx->next_block += count;
    w->rctx->blocks_left -= count;
    return 0;
}

QTX_API int qtx_read_add_request(qtx_log *log, qtx_read_walk *w, const qtx_read_part *part) {
    qtx_leb *leb = &log->lebs[part->leb];
    __atomic_add_fetch(&leb->in_use, 1u, __ATOMIC_SEQ_CST);
    nexora_spin_lock_irqsave(&leb->freeze_lock);
    const bool held = leb->hold_reads;
    nexora_spin_unlock_irqrestore(&leb->freeze_lock);
    if (held) {
        qtx_leb_reader_put(log, part->leb);
        // A batch already begun goes out as it is; the next one parks.
        if (!w->cur)
            park(w, leb);
        return -EAGAIN;
    }
    // Not a cache device: the erase-block counters' read hook does nothing.
    pellark_request *req = take_request(w);
    if (!req) {
        qtx_leb_reader_put(log, part->leb);
        return -EAGAIN;
    }
    const u32 s = qtx_io_sector_size(w->dev);
    const u32 length = (u32)(part->count * s);
    req->sgl = w->rctx->sgl;
    const int rc = kqtx_sgl_dma_slice(w->rctx->sgl, req->own_map, (u32)((part->first_block - w->read_first) * s),
                                      length);
    if (rc) {
        kqtx_print(kMsgMapBuffer, qtx_io_dev_name(w->dev), rc);
        qtx_leb_reader_put(log, part->leb);
        w->cur = req;
        return -1;
    }
    req->mapped_map = req->own_map;
    req->type = QTX_REQ_READ;
    req->leb = part->leb;
    req->offset = part->offset;
    req->tag = part->tag;
    req->data_format = QTX_FMT_PACKETS;
    req->length = length;
    req->geom = log->note.geom;
    req->packet_addr = part->first_block;
    req->packet_count = part->count;
    req->packet_type = part->first_block > QTX_IO_NOTE_KIND_ABOVE ? QTX_IO_PACKET_NOTE : QTX_IO_PACKET_DATA;
    req->flags |= QTX_REQF_KEEP;
    w->cur = req;
    w->rctx->next_block += part->count;
    w->rctx->blocks_left -= part->count;
    return 0;
}

// ---- completion ----

QTX_API void qtx_read_complete(pellark_request *head, qtx_req_list *returned, u64, u16) {
    qtx_read_ctx *r = static_cast<qtx_read_ctx *>(head->cb_arg);
    qtx_log *log = log_of(r);
    int status = head->status ? head->status : head->chain_error;
    if (status >= kMediaCodeFirst && status <= kMediaCodeLast)
        status = -EIO;
    put_chain_readers(log, head);
    if (status || !r->blocks_left) {
        qtx_read_finish(r, head, status, returned);
        return;
    }
    // The chain's requests serve the next batch; the head stays the context's.
    pellark_request *p = qtx_req_chain_next(head);
    while (p != head) {
        pellark_request *next = qtx_req_chain_next(p);
        qtx_request_reset(p);
        qtx_req_list_add_before(&p->queue_link, &r->spare);
        p = next;
    }
    qtx_request_reset(head);
    make_head(r, head);
    qtx_req_ref_get(head);
    // Not here: a walk on the worker could wait for a map whose holder waits for the worker.
    nexora_schedule_work(&r->work);
}

QTX_API void qtx_read_finish(qtx_read_ctx *r, pellark_request *head, int status, qtx_req_list *) {
    kqtx_bio *bio = r->bio;
    qtx_device *dev = dev_of(r);
    nexora_ioctx *ctx = bio->ctx;
    give_back_spares(r);
    if (head) {
        if (head->ioctx == ctx) {
            head->ioctx = nullptr;
            ctx->request = nullptr;
        }
        qtx_request_put_list(head);
    }
    // Taken before the completion: the context may be reused as soon as it is completed.
    const u64 length = bio->length;
    nexora_spin_lock(&dev->stats_lock);
    if (!status)
        dev->stats.bytes_read += length;
    dev->stats.reads_in_flight--;
    nexora_spin_unlock(&dev->stats_lock);
    qtx_gc_add_written(&dev->log, length);
    r->done_status = status;
    u32 submitting = 1;
    if (__atomic_compare_exchange_n(&r->build_state, &submitting, 2u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return;
    kqtx_bio_complete(bio, length, status);
}

QTX_API void qtx_leb_reader_put(qtx_log *log, u16 leb) { __atomic_sub_fetch(&log->lebs[leb].in_use, 1u, __ATOMIC_SEQ_CST); }

// ---- parked reads ----

QTX_API void qtx_read_resume(kqtx_bio *bio, int status) {
    qtx_read_ctx *r = static_cast<qtx_read_ctx *>(kqtx_bio_work(bio));
    bio->flags &= ~KQTX_BIO_NOWAIT;
    if (status) {
        qtx_read_finish(r, nullptr, status, nullptr);
        return;
    }
    // The new head is taken, and the read built, in thread context.
    nexora_schedule_work(&r->work);
}
