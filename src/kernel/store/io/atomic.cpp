// Atomic writes: the context pool, the checks, the chain and its completion, and the atomic note
// of a torn write.
#include "store/io/atomic.h"

#include <string.h>

#include "channel/builders.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/device.h"
#include "store/io/discard.h"
#include "store/io/io_common.h"
#include "store/io/write.h"
#include "store/log/log.h"
#include "store/map/mdtree.h"
#include "store/validity/vbm.h"
#include "store/vsu/vsu.h"

namespace {

const char kMsgTooLarge[] = QTX_INF "%s: atomic write too large, nr_pages = %lu (max %lu)\n";
const char kMsgMapData[] = QTX_INF "%s: error mapping atomic write data %d, i = %d\n";
const char kMsgDmaMap[] = QTX_INF "%s: kqtx_sgl_dma_map returned 0x%x\n";
const char kMsgChainFailed[] = QTX_INF "%s: request chain failed with %d\n";
const char kMsgSglAlloc[] = QTX_INF "%s: kqtx_sgl_alloc_nvec returned failure 0x%x\n";
// Handed to qtx_write_record_finish instead of being printed in this code, so a change to its
// conversions has to be checked against that method too.
const char kMsgVsuFailed[] = QTX_ERR "%s: atomic write failed to update VSU accounting: %d\n";
const char kMsgWriteFailed[] = QTX_ERR "%s: Atomic write completion failed with error code %s: %s\n";
const char kMsgTrimFailed[] = QTX_ERR "%s: Atomic trim completion failed with error code %s: %s\n";

// The span count in check_vectors and the rounding in copy_user_data both use this unit and must
// agree, since the bounce copy relies on the page limit already checked.
constexpr u32 kPage = 4096;
// Flags of every element of the chain: the caller returns the chain, and the packets carry the
// chain marker.
constexpr u64 kChainFlags = QTX_REQF_KEEP | QTX_REQF_BARRIER;
constexpr u32 kSectorAddressBits = 48;
// Sync modes of the chain's elements: by the open page's deadline, or forced at once.
constexpr u32 kSyncByDeadline = 0;
constexpr u32 kSyncNow = 2;

qtx_device *device_of(qtx_log *log) { return log->device; }

u32 log_state(qtx_log *log) { return __atomic_load_n(&log->state.state, __ATOMIC_ACQUIRE); }

// Works from the page numbers of the first and last byte, so partly used pages count in full:
// address 0x1FF8 with length 16 ends at 0x2007, touching pages 1 and 2, which gives 2. The length
// must not be zero; check_vectors refuses that before calling.
u64 pages_spanned(u64 address, u32 length) {
    const u64 first = address / kPage, last = (address + length - 1) / kPage;
    return last - first + 1;
}

// The blocks a device of this kind can name.
u64 capacity_of(const qtx_device *dev) { return dev->cache ? 1ull << kSectorAddressBits : dev->block_count; }

// ---- write vectors ----

// An atomic batch keeps no cache digests: its blocks are recorded as a plain write's are, without
// the packet-state counts.
u64 vec_blocks(qtx_log *log, const qtx_atomic_vec &v) { return v.length / qtx_io_sector_size(device_of(log)); }

// Ranges are half-open, so neighbours do not overlap: blocks 0 to 7 and 8 to 15 fail the test 8 <
// 0 + 8.
bool ranges_overlap(u64 a, u64 an, u64 b, u64 bn) { return a < b + bn && b < a + an; }

// ---- the context's wait ----

void mark_done(struct qtx_atomic_req *ctx) {
    // The flag changes under the lock that wait_done holds while testing it, so the broadcast
    // cannot fall between the waiter's test and its sleep.
    nexora_spin_lock_irqsave(&ctx->lock);
    ctx->flags |= QTX_ATOMIC_DONE;
    nexora_condvar_broadcast(&ctx->cv);
    nexora_spin_unlock_irqrestore(&ctx->lock);
}

// Returns at once if the completion came first; otherwise the loop tests the flag again after each
// wake-up, because waking alone does not prove that the chain is done.
void wait_done(struct qtx_atomic_req *ctx) {
    nexora_spin_lock_irqsave(&ctx->lock);
    while (!(ctx->flags & QTX_ATOMIC_DONE))
        nexora_condvar_wait(&ctx->cv, &ctx->lock);
    nexora_spin_unlock_irqrestore(&ctx->lock);
}

// Clearing the pointer and the size makes a second call harmless, which matters because both
// qtx_atomic_req_put and qtx_atomic_reqs_destroy call this.
void bounce_free(struct qtx_atomic_req *ctx) {
    if (ctx->bounce)
        kqtx_vfree(ctx->bounce, ctx->bounce_bytes);
    ctx->bounce = nullptr;
    ctx->bounce_bytes = 0;
}

// Copies the user data of every write vector into one kernel buffer, each vector on a page
// boundary of its own so that it spans no more pages than the caller's buffer did, and points
// the vectors at the copies. 0, -ENOMEM or -EFAULT.
int copy_user_data(struct qtx_atomic_req *ctx) {
    // Lengths are rounded up to whole pages before they are added: writes of 4096 and 512 bytes
    // need 4096 + 4096 = 8192. The copy loop below must advance by the same rounding or it would
    // run past the buffer.
    u64 bytes = 0;
    for (u32 i = 0; i < ctx->count; i++)
        if (ctx->vectors[i].flags == QTX_ATOMIC_VEC_WRITE)
            bytes += ((u64)ctx->vectors[i].length + kPage - 1) / kPage * kPage;
    // A batch of trims alone carries no data, so it needs no buffer.
    if (!bytes)
        return 0;
    ctx->bounce = static_cast<u8 *>(kqtx_vmalloc(bytes));
    if (!ctx->bounce)
        return -ENOMEM;
    ctx->bounce_bytes = bytes;
    u64 at = 0;
    for (u32 i = 0; i < ctx->count; i++) {
        qtx_atomic_vec &v = ctx->vectors[i];
        if (v.flags != QTX_ATOMIC_VEC_WRITE)
            continue;
        // The buffer stays with the context on failure; qtx_atomic_req_put frees it when
        // qtx_atomic_write cleans up.
        if (kqtx_copy_from_user(ctx->bounce + at, reinterpret_cast<const void *>(v.buffer), v.length))
            return -EFAULT;
        v.buffer = reinterpret_cast<u64>(ctx->bounce + at);
        at += ((u64)v.length + kPage - 1) / kPage * kPage;
    }
    return 0;
}

// The checks of the batch: 0 with the data bytes and packets, or the refusal.
int check_vectors(qtx_device *dev, struct qtx_atomic_req *ctx, u64 *data_bytes, u64 *packets) {
    const u32 s = qtx_io_sector_size(dev);
    const u64 capacity = capacity_of(dev);
    u64 bytes = 0, pages = 0, npackets = 0;
    for (u32 i = 0; i < ctx->count; i++) {
        const qtx_atomic_vec &v = ctx->vectors[i];
        // The order of the tests matters: a zero sector size is caught before it can be used as a
        // divisor. The buffer alignment is demanded of trims as well as writes.
        if (v.buffer % QTX_ATOMIC_BUFFER_ALIGN || !v.length || !s || v.length % s)
            return -EINVAL;
        const u64 blocks = v.length / s;
        // The sum can wrap for a first block near the top of 64 bits; a wrapped end is smaller
        // than the start, so it is refused even though it would pass the capacity test.
        const u64 end = v.first_block + blocks;
        if (end < v.first_block || end > capacity)
            return -EINVAL;
        if (v.flags == QTX_ATOMIC_VEC_WRITE) {
            if (v.length > QTX_ATOMIC_MAX_WRITE_BYTES)
                return -EINVAL;
            bytes += v.length;
            pages += pages_spanned(v.buffer, v.length);
            // One packet is counted per sector, so a 16384-byte write with 4096-byte sectors adds
            // 4. The total sizes the log reservation.
            npackets += blocks;
        } else if (v.flags == QTX_ATOMIC_VEC_TRIM) {
            if (!dev->trim_notes)
                return QTX_ATOMIC_NOT_OFFERED;
            // A trim costs one packet however many blocks it covers.
            npackets += 1;
        } else {
            return -EINVAL;
        }
    }
    // The limit equals the number of entries allocated for a context's list. Thirty-two writes of
    // 0x20000 bytes span 32 pages each, or 33 when not page aligned, so at most 1056 against 1088.
    // Raising the vector or length limits means working this out again.
    if (pages > QTX_ATOMIC_MAX_PAGES) {
        kqtx_print(kMsgTooLarge, qtx_io_dev_name(dev), (unsigned long)pages, (unsigned long)QTX_ATOMIC_MAX_PAGES);
        return -EINVAL;
    }
    *data_bytes = bytes;
    *packets = npackets;
    return 0;
}

// Builds the chain's elements, one per vector, over the context's list: 0 or the error.
int build_chain(qtx_log *log, struct qtx_atomic_req *ctx, pellark_request **head) {
    qtx_device *dev = device_of(log);
    const u32 s = qtx_io_sector_size(dev);
    nexora_channel *chan = log->channel;
    for (u32 i = 0; i < ctx->count; i++) {
        const qtx_atomic_vec &v = ctx->vectors[i];
        // The first element was already obtained by qtx_atomic_write; later vectors extend the
        // same chain. Element i thus stands for vector i, and atomic_update and atomic_finish
        // depend on that when they walk both together.
        pellark_request *req = i == 0 ? *head : qtx_request_get_chain(chan, QTX_REQ_WAIT, head);
        if (!req)
            return -ENOMEM;
        req->flags |= kChainFlags;
        req->sgl = ctx->sgl;
        if (v.flags == QTX_ATOMIC_VEC_WRITE) {
            const u64 blocks = v.length / s;
            qtx_ll_request_init_append(req, QTX_SYNC_MODE_KEEP);
            qtx_ll_request_set_packets(req, &log->note.geom,
                                       v.first_block > QTX_IO_NOTE_KIND_ABOVE ? QTX_IO_PACKET_NOTE : QTX_IO_PACKET_DATA,
                                       blocks, v.first_block);
            // Buffers are appended to the one shared list in chain order, because map_chain later
            // cuts it into consecutive slices in that same order.
            const int rc = kqtx_sgl_map_bytes(ctx->sgl, reinterpret_cast<const void *>(v.buffer), v.length);
            if (rc) {
                kqtx_print(kMsgMapData, qtx_io_dev_name(dev), rc, (int)i);
                return rc;
            }
            // The block range has to be on the request before qtx_atomic_write enters the chain in
            // the log's in-flight records.
            qtx_inflight_entry_set(qtx_inflight_req_entry(req), v.first_block, blocks);
        } else {
            // Looks only at writes earlier in the batch, since those are the ones this trim
            // follows in the chain. With a write of blocks 0 to 7 first, a trim of blocks 4 to 11
            // is passed on as overlapping.
            bool overlap = false;
            for (u32 j = 0; j < i && !overlap; j++) {
                const qtx_atomic_vec &w = ctx->vectors[j];
                overlap = w.flags == QTX_ATOMIC_VEC_WRITE &&
                          ranges_overlap(w.first_block, w.length / s, v.first_block, v.length / s);
            }
            const int rc = qtx_trim_prepare(log, req, v.first_block, v.length / s, true, overlap);
            if (rc)
                return rc;
        }
    }
    return 0;
}

// Gives every element with a length its slice of the mapped list, and makes the last of them the
// commit element: 0 or the mapping's error.
int map_chain(qtx_log *log, struct qtx_atomic_req *ctx, pellark_request *head) {
    // The chain is a ring that leads back to the head, so the loops here test at the bottom: the
    // head is visited once and ends the walk when it comes round again.
    pellark_request *commit = nullptr;
    pellark_request *r = head;
    do {
        if (r->length)
            commit = r;
        r = qtx_req_chain_next(r);
    } while (r != head);
    // An empty list leaves here, before any slice, commit mark or sync mode is set.
    if (!kqtx_sgl_size(ctx->sgl))
        return 0;
    // A negative result is an error. Nothing is unmapped in this method when a later slice fails;
    // qtx_atomic_write does that for all outcomes.
    const int mapped = kqtx_sgl_dma_map(ctx->sgl, nullptr, KQTX_DMA_TO_DEVICE);
    if (mapped < 0) {
        kqtx_print(kMsgDmaMap, qtx_io_dev_name(device_of(log)), (unsigned)mapped);
        return mapped;
    }
    // Running byte offset into the mapped list. Elements of 16384 and 4096 bytes take the slices
    // at 0 and 16384; elements without a length take none and do not move it.
    u32 at = 0;
    r = head;
    do {
        if (r->length) {
            const int rc = kqtx_sgl_dma_slice(ctx->sgl, r->own_map, at, r->length);
            if (rc)
                return rc;
            r->mapped_map = r->own_map;
            at += r->length;
        }
        r = qtx_req_chain_next(r);
    } while (r != head);
    // The commit element must go out without the chain marker. A raw-format element has its packet
    // type rewritten directly, while other formats carry a request flag for it.
    if (commit) {
        if (commit->data_format == QTX_FMT_RAW)
            qtx_request_set_commit_type(commit);
        else
            commit->flags |= QTX_REQF_ATOMIC_COMMIT;
    }
    // The chain completes only once every page it went into is programmed, so that a program
    // that fails fails the chain before the forward map learns of it; the commit element's page
    // goes out at once.
    r = head;
    do {
        if (r->length)
            qtx_ll_request_set_sync_mode(r, r == commit ? kSyncNow : kSyncByDeadline);
        r = qtx_req_chain_next(r);
    } while (r != head);
    return 0;
}

}  // namespace

// ---- contexts ----

QTX_API int qtx_atomic_reqs_create(qtx_log *log) {
    // A second call keeps the existing pool and reports success.
    if (log->atomic)
        return 0;
    auto *pool = static_cast<qtx_atomic_pool *>(kqtx_malloc(sizeof(qtx_atomic_pool)));
    if (!pool)
        return -ENOMEM;
    // Zeroing leaves the free list null, which becomes the end link of the first context pushed
    // below.
    memset(pool, 0, sizeof *pool);
    const size_t bytes = sizeof(struct qtx_atomic_req) * QTX_ATOMIC_POOL_CONTEXTS;
    pool->reqs = static_cast<struct qtx_atomic_req *>(kqtx_vmalloc(bytes));
    if (!pool->reqs) {
        kqtx_free(pool, sizeof *pool);
        return -ENOMEM;
    }
    memset(pool->reqs, 0, bytes);
    kqtx_pci_dev *pci = log->channel ? nexora_nand_get_pci_dev(log->channel->device) : nullptr;
    for (u32 i = 0; i < QTX_ATOMIC_POOL_CONTEXTS; i++) {
        struct qtx_atomic_req *c = &pool->reqs[i];
        const int rc = kqtx_sgl_alloc_nvec(pci, -1, &c->sgl, QTX_ATOMIC_MAX_PAGES);
        if (rc) {
            kqtx_print(kMsgSglAlloc, qtx_log_dev_name(log), (unsigned)rc);
            c->sgl = nullptr;
            // Only the contexts before i are undone: context i got no list, and its condition
            // variable and lock are not yet initialised.
            for (u32 j = 0; j < i; j++) {
                kqtx_sgl_destroy(pool->reqs[j].sgl);
                nexora_condvar_destroy(&pool->reqs[j].cv);
                nexora_destroy_spin(&pool->reqs[j].lock);
            }
            kqtx_vfree(pool->reqs, bytes);
            kqtx_free(pool, sizeof *pool);
            return rc;
        }
        nexora_condvar_init(&c->cv, "qtx_atomic_req");
        nexora_init_spin(&c->lock, "qtx_atomic_req");
        // Contexts are pushed on the front, so the last one initialised is the first handed out.
        c->next_free = pool->free;
        pool->free = c;
    }
    // The pool is published in the log only after its count, condition variable and lock are
    // ready.
    pool->free_count = QTX_ATOMIC_POOL_CONTEXTS;
    nexora_condvar_init(&pool->cv, "qtx_atomic_ioctx_available_cv");
    nexora_init_spin(&pool->lock, "qtx_atomic_ioctx_available_lk");
    log->atomic = pool;
    return 0;
}

QTX_API void qtx_atomic_reqs_destroy(qtx_log *log) {
    qtx_atomic_pool *pool = log->atomic;
    if (!pool)
        return;
    // This neither takes the pool lock nor waits for contexts still in use, so the caller must
    // first have let the log's atomic writes end.
    for (u32 i = 0; i < QTX_ATOMIC_POOL_CONTEXTS; i++) {
        struct qtx_atomic_req *c = &pool->reqs[i];
        bounce_free(c);
        if (c->sgl)
            kqtx_sgl_destroy(c->sgl);
        nexora_condvar_destroy(&c->cv);
        nexora_destroy_spin(&c->lock);
    }
    // The size must be the one used for the allocation in qtx_atomic_reqs_create.
    kqtx_vfree(pool->reqs, sizeof(struct qtx_atomic_req) * QTX_ATOMIC_POOL_CONTEXTS);
    nexora_condvar_destroy(&pool->cv);
    nexora_destroy_spin(&pool->lock);
    kqtx_free(pool, sizeof *pool);
    log->atomic = nullptr;
}

QTX_API struct qtx_atomic_req *qtx_atomic_req(qtx_log *log) {
    qtx_atomic_pool *pool = log->atomic;
    if (!pool || !log->channel || qtx_chan_is_bad(log->channel))
        return nullptr;
    nexora_spin_lock_irqsave(&pool->lock);
    // Sleeps while all contexts are out, and tests again after waking because one broadcast may
    // wake several waiters for a single context.
    while (!pool->free)
        nexora_condvar_wait(&pool->cv, &pool->lock);
    struct qtx_atomic_req *c = pool->free;
    pool->free = c->next_free;
    pool->free_count--;
    nexora_spin_unlock_irqrestore(&pool->lock);
    c->next_free = nullptr;
    // The context is now owned by the caller, so it is reset outside the lock. Clearing the flags
    // removes the done mark of the previous use, without which wait_done would return before the
    // new chain completed. Old vectors stay in place; the count bounds what is read.
    kqtx_sgl_reset(c->sgl);
    c->count = 0;
    c->flags = 0;
    c->bytes_written = 0;
    c->log = log;
    return c;
}

QTX_API void qtx_atomic_req_put(qtx_log *log, struct qtx_atomic_req *ctx) {
    qtx_atomic_pool *pool = log->atomic;
    // Done before taking the pool lock, while the context still belongs to the caller and no other
    // thread can be handed it.
    bounce_free(ctx);
    nexora_spin_lock_irqsave(&pool->lock);
    ctx->next_free = pool->free;
    pool->free = ctx;
    // Waiters exist only when the list was empty, so the step from 0 to 1 is the one that needs a
    // wake-up. It wakes them all, and those that find the list empty again go back to sleep.
    if (++pool->free_count == 1)
        nexora_condvar_broadcast(&pool->cv);
    nexora_spin_unlock_irqrestore(&pool->lock);
}

// ---- the write ----

QTX_API void qtx_request_set_commit_type(pellark_request *req) {
    // The note type 0xA0 has bit 3, the chain marker, clear. The type is kept both in the inline
    // note and in the request, and the two must match.
    req->inline_buf[0] = QTX_ATOMIC_NOTE_TYPE;
    req->packet_type = QTX_ATOMIC_NOTE_TYPE;
}

QTX_API int qtx_atomic_write(qtx_device *dev, const void *vectors, u32 count, u64 *bytes_out, u32 flags) {
    if (bytes_out)
        *bytes_out = 0;
    // Comes before the count is looked at, so a refused path gets this answer even for an empty
    // batch.
    if (!dev || !dev->atomic_writes || (flags & QTX_ATOMIC_REFUSED))
        return QTX_ATOMIC_NOT_OFFERED;
    if (!count)
        return 0;
    // Also bounds the copy into the context's fixed array of vectors.
    if (count > QTX_ATOMIC_MAX_VECTORS)
        return -EINVAL;
    qtx_log *log = &dev->log;
    struct qtx_atomic_req *ctx = qtx_atomic_req(log);
    if (!ctx)
        return -EIO;
    ctx->start_usec = nexora_getmicrotime();
    ctx->count = count;
    const size_t vbytes = sizeof(qtx_atomic_vec) * count;
    int rc = 0;
    // The vectors are copied before they are checked, so later changes to the caller's array have
    // no effect. With QTX_ATOMIC_KERNEL_VECTORS set the array is read directly, though the buffers
    // it names are still fetched by copy_user_data.
    if ((flags & QTX_ATOMIC_USER) && !(flags & QTX_ATOMIC_KERNEL_VECTORS)) {
        if (kqtx_copy_from_user(ctx->vectors, vectors, vbytes))
            rc = -EFAULT;
    } else {
        memcpy(ctx->vectors, vectors, vbytes);
    }
    u64 data_bytes = 0, packets = 0;
    if (!rc)
        rc = check_vectors(dev, ctx, &data_bytes, &packets);
    // Follows the checks because they bound the allocation: at most 32 writes of 0x20000 bytes, 4
    // MiB. It replaces the buffer addresses before build_chain maps them.
    if (!rc && (flags & QTX_ATOMIC_USER))
        rc = copy_user_data(ctx);
    if (!rc && (__atomic_load_n(&dev->state.state, __ATOMIC_ACQUIRE) == QTX_DEV_UNRECOVERABLE_ERROR ||
                log_state(log) == QTX_LOG_UNRECOVERABLE_ERROR))
        rc = -EIO;
    bool reserved = false;
    if (!rc) {
        // Space for the whole batch is reserved in one step, before any request is taken. From
        // here each step runs only while rc is 0, and failures fall through to the common cleanup
        // below.
        rc = qtx_log_reserve(log, packets, true);
        reserved = rc == 0;
    }
    pellark_request *head = nullptr;
    if (!rc && !qtx_request_get_chain(log->channel, QTX_REQ_WAIT, &head))
        rc = -ENOMEM;
    if (!rc) {
        // Set on the head, whose completion stands for the whole chain; qtx_atomic_complete finds
        // the context again through cb_arg.
        head->callback = qtx_atomic_complete;
        head->cb_arg = ctx;
        rc = build_chain(log, ctx, &head);
    }
    if (!rc)
        rc = map_chain(log, ctx, head);
    bool submitted = false;
    if (!rc) {
        if (!log->channel->issue) {
            rc = -EIO;
        } else {
            // From here every outcome comes through the completion.
            submitted = true;
            // Must precede the kick: the chain may complete at once, and atomic_finish removes
            // these records before it wakes this thread.
            qtx_inflight_insert_chain(&log->inflight, head);
            qtx_io_kick(log->channel);
            wait_done(ctx);
            // The head's own status takes precedence; otherwise an error from elsewhere in the
            // chain is reported.
            rc = head->status ? head->status : head->chain_error;
            if (rc)
                kqtx_print(kMsgChainFailed, qtx_io_dev_name(dev), rc);
        }
    }
    // The count tells whether mapping was reached, so failures before map_chain skip this while a
    // failed slice after it does not.
    if (kqtx_sgl_num_mapped(ctx->sgl))
        kqtx_sgl_dma_unmap(ctx->sgl);
    if (head)
        qtx_request_put_list(head);
    // The bytes are read from the context, so this has to come before the context goes back to the
    // pool, where another write could reset it.
    if (reserved)
        qtx_log_release(log, packets, submitted && !rc ? ctx->bytes_written : 0);
    qtx_atomic_req_put(log, ctx);
    // Reports the data of the writes alone, whereas ctx->bytes_written also includes the trim
    // elements' lengths.
    if (bytes_out)
        *bytes_out = rc ? 0 : data_bytes;
    return rc;
}

namespace {

// With the map held: the chain's vectors enter it in their order, the whole chain in its place
// among the other completions.
void atomic_update(qtx_mdtree *, qtx_mdtree_step *step) {
    struct qtx_atomic_req *ctx = QTX_REQ_CONTAINER(step, struct qtx_atomic_req, step);
    pellark_request *head = ctx->head;
    qtx_log *log = ctx->log;
    qtx_device *dev = device_of(log);
    ctx->recorded = 0;
    // Nothing of a chain that failed anywhere reaches the forward map.
    if (head->status || head->chain_error)
        return;
    pellark_request *r = head;
    for (u32 i = 0; i < ctx->count; i++, r = qtx_req_chain_next(r)) {
        const qtx_atomic_vec &v = ctx->vectors[i];
        if (v.flags == QTX_ATOMIC_VEC_WRITE) {
            u64 delta = 0;
            const int rc = qtx_write_record_held(log, r, v.first_block, vec_blocks(log, v), 0, false, &delta);
            if (rc < 0) {
                kqtx_print(kMsgWriteFailed, qtx_io_dev_name(dev), iqtx_strerror_sym(rc), iqtx_strerror(rc));
                head->status = rc;
                return;
            }
            // Kept for atomic_finish, which runs later and passes the change on to the accounting.
            ctx->deltas[i] = (i64)delta;
        } else {
            u64 trimmed = 0;
            const int rc = qtx_trim_update_held(r, head->status, &trimmed);
            if (rc < 0) {
                kqtx_print(kMsgTrimFailed, qtx_io_dev_name(dev), iqtx_strerror_sym(rc), iqtx_strerror(rc));
                head->status = rc;
                return;
            }
            // Trims are stored as negative changes: 8 sectors trimmed become -8.
            ctx->deltas[i] = -(i64)trimmed;
        }
        // Advances only after a vector succeeded. If vector 2 fails, the count stays at 2 and
        // atomic_finish accounts for vectors 0 and 1.
        ctx->recorded = i + 1;
    }
}

// Once the map has the chain: the units' usage of what was recorded, and the waiter is told.
void atomic_finish(qtx_mdtree_step *step) {
    struct qtx_atomic_req *ctx = QTX_REQ_CONTAINER(step, struct qtx_atomic_req, step);
    pellark_request *head = ctx->head;
    qtx_log *log = ctx->log;
    qtx_device *dev = device_of(log);
    u64 written = 0;
    pellark_request *r = head;
    // Bounded by the vectors recorded, not by the batch, so a failed chain skips the loop and
    // still reaches the wake-up below.
    for (u32 i = 0; i < ctx->recorded; i++, r = qtx_req_chain_next(r)) {
        const qtx_atomic_vec &v = ctx->vectors[i];
        int rc;
        if (v.flags == QTX_ATOMIC_VEC_WRITE) {
            rc = qtx_write_record_finish(log, r, v.first_block, vec_blocks(log, v), 0, kMsgVsuFailed, false,
                                         (u64)ctx->deltas[i]);
            if (rc < 0)
                kqtx_print(kMsgWriteFailed, qtx_io_dev_name(dev), iqtx_strerror_sym(rc), iqtx_strerror(rc));
            written += v.length;
        } else {
            // The sign is turned back, so a stored -8 is passed as 8.
            rc = qtx_trim_update_finish(r, (u64)-ctx->deltas[i]);
            if (rc < 0)
                kqtx_print(kMsgTrimFailed, qtx_io_dev_name(dev), iqtx_strerror_sym(rc), iqtx_strerror(rc));
            written += r->length;
        }
        // Keeps the first error and goes on with the remaining vectors, since the map already
        // holds them. qtx_atomic_write reads this status once it wakes.
        if (rc < 0 && !head->status)
            head->status = rc;
    }
    // Comes before the wake-up, because the woken thread returns the chain's requests.
    qtx_inflight_remove_chain(&log->inflight, head);
    ctx->bytes_written = written;
    // Has to be last: afterwards the waiter may put the requests and the context back, so neither
    // may be touched here.
    mark_done(ctx);
}

}  // namespace

QTX_API void qtx_atomic_complete(pellark_request *head, qtx_req_list *, u64, u16) {
    struct qtx_atomic_req *ctx = static_cast<struct qtx_atomic_req *>(head->cb_arg);
    ctx->head = head;
    // Cleared here as well as in atomic_update because the path without a map calls atomic_finish
    // directly, which must then find nothing to account for.
    ctx->recorded = 0;
    ctx->step.update = atomic_update;
    ctx->step.finish = atomic_finish;
    qtx_mdtree *map = device_of(ctx->log)->mdtree;
    if (!map) {
        // An error the chain already has is kept. The finish still runs, or the thread in
        // wait_done would sleep for good.
        if (!head->status)
            head->status = -ENODEV;
        atomic_finish(&ctx->step);
        return;
    }
    qtx_mdtree_ordered(map, &ctx->step);
}

QTX_API int kqtx_handle_atomic(qtx_device *dev, const qtx_atomic_caller_vec *vectors, u32 count, u64 *bytes_out,
                               u32 flags) {
    if (count > QTX_ATOMIC_MAX_VECTORS)
        return -EINVAL;
    // An empty batch still allocates one entry, which avoids a request for zero bytes;
    // qtx_atomic_write then decides its result.
    const size_t bytes = sizeof(qtx_atomic_vec) * (count ? count : 1);
    auto *conv = static_cast<qtx_atomic_vec *>(kqtx_malloc(bytes));
    if (!conv)
        return -ENOMEM;
    for (u32 i = 0; i < count; i++) {
        const qtx_atomic_caller_vec &c = vectors[i];
        // The length is tested at its full 64 bits before it is narrowed below; otherwise
        // 0x100001000 would turn into 0x1000 and pass.
        if (c.length > 0xFFFFFFFFull || (c.flags != QTX_ATOMIC_VEC_WRITE && c.flags != QTX_ATOMIC_VEC_TRIM)) {
            kqtx_free(conv, bytes);
            return -EINVAL;
        }
        // The two layouts order their members differently: here the flags come before the first
        // block, in the caller's vector after it.
        conv[i] = qtx_atomic_vec{c.buffer, (u32)c.length, c.flags, c.first_block};
    }
    // The converted vectors are the kernel's own; with QTX_ATOMIC_USER the buffers they name stay
    // user memory.
    const int rc = qtx_atomic_write(dev, conv, count, bytes_out, (flags & ~QTX_ATOMIC_KERNEL_VECTORS) |
                                                                     QTX_ATOMIC_KERNEL_VECTORS);
    kqtx_free(conv, bytes);
    return rc;
}

QTX_API int qtx_device_ioctl_atomic_write(qtx_device *dev, void *user_arg) {
    qtx_atomic_ioctl_rec rec;
    if (kqtx_copy_from_user(&rec, user_arg, sizeof rec))
        return -EFAULT;
    u64 written = 0;
    // The vectors are passed as a user address, at offset 8 of the record. With QTX_ATOMIC_REFUSED
    // set the call returns before reading them, having set the byte count to 0.
    const int rc = qtx_atomic_write(dev, static_cast<u8 *>(user_arg) + __builtin_offsetof(qtx_atomic_ioctl_rec, first),
                                    rec.count, &written, QTX_ATOMIC_USER | QTX_ATOMIC_REFUSED);
    const u32 out = (u32)written;
    // Copied back whatever the result was, and a failed copy replaces that result with -EFAULT.
    if (kqtx_copy_to_user(static_cast<u8 *>(user_arg) + __builtin_offsetof(qtx_atomic_ioctl_rec, bytes_written), &out,
                          sizeof out))
        return -EFAULT;
    return rc;
}
