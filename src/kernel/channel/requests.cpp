// The request pool, the request and context caches, the synchronous wait, the scatter-gather
// wrappers of a request and the I/O-context buffer sets.
#include "channel/requests.h"

#include <string.h>

#include "channel/hw.h"
#include "channel/packetize.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "devkit/print.h"

namespace {

// A module-wide cache with the lock of its record.
struct qtx_obj_cache {
    kqtx_cache cache;
    u32 size;
    u32 align;
    nexora_spinlock lock;  // "mem-cache-lock"
};

// Both caches serve the pools of whatever channels exist, so they must be created before a pool is
// built and may go only after the last pool has given its objects back.
qtx_obj_cache request_cache;
qtx_obj_cache ioctx_cache;

// The bit operations take a bit number while the header defines a mask, so the assertion below
// ties the two: 1 << 25 must equal QTX_SW_REQUEST_WAITER.
constexpr u32 kSwRequestWaiterBit = 25;  // QTX_SW_REQUEST_WAITER
static_assert((1u << kSwRequestWaiterBit) == QTX_SW_REQUEST_WAITER, "pool-waiter bit");
constexpr u32 kMinPageVecs = QTX_REQ_MIN_PAGE_VECS;
constexpr u32 kPage = (u32)QTX_PAGE_SIZE;

// Indexed by request type, so the order must follow qtx_request_type: 2 gives "read", 9 gives
// "masked_page read". The range check in qtx_request_type_name uses QTX_REQ_TYPES, not the length
// of this array, so a new type needs its string here as well.
const char *const kTypeNames[] = {
    "erase", "append", "read", "set append point", "barrier", "noop", "page program", "advance append point",
    "close append_point", "masked_page read",
};
// Indexed by qtx_data_format. Here the lookup takes its limit from the array itself, so a format
// without a string prints as "invalid-op".
const char *const kFormatNames[] = {
    "uninitialized", "raw data", "packets", "zeros", "raw-packets", "dont-care", "check-read",
};

kqtx_pci_dev *chan_pci(nexora_channel *chan) {
    return chan && chan->device ? nexora_nand_get_pci_dev(chan->device) : nullptr;
}
// Gives -1 when the channel has no device or the device no PCI record; the allocation calls then
// receive -1 as their node.
int chan_node(nexora_channel *chan) {
    kqtx_pci_dev *pci = chan_pci(chan);
    return pci ? kqtx_pci_get_node(pci) : -1;
}

pellark_request *req_of_queue_link(qtx_req_list *n) { return QTX_REQ_CONTAINER(n, pellark_request, queue_link); }
nexora_ioctx *ioctx_of_link(qtx_req_list *n) { return QTX_REQ_CONTAINER(n, nexora_ioctx, free_link); }

// Under the pool lock: wakes whoever waits on the pool.
void wake_pool_waiters(nexora_channel *chan, qtx_req_pool *pool) {
    // The bit spares the broadcast when nobody has slept since the last one. Clearing it loses no
    // one: the broadcast wakes every sleeper, and one that still finds too little sets the bit
    // again before it sleeps. A single wake-up would not do, because the sleepers wait for
    // different things: a request, a request with a context, or the return of the whole pool.
    if (kqtx_test_and_clear_bit(kSwRequestWaiterBit, &chan->sw_flags))
        nexora_condvar_broadcast(&pool->cv);
}

// Under the pool lock: sleeps once on the pool, counted so that destruction waits for the
// sleeper to leave before the lock goes away.
void wait_on_pool(nexora_channel *chan, qtx_req_pool *pool) {
    // Set while the pool lock is held and before the sleep, so a thread returning an object must
    // see the bit once it gets the lock.
    kqtx_set_bit(kSwRequestWaiterBit, &chan->sw_flags);
    pool->waiters++;
    nexora_condvar_wait(&pool->cv, &pool->lock);
    pool->waiters--;
}

// Under the pool lock: waits until the lists can give a request (and a context when asked).
// False when the caller gets nothing.
bool wait_for_free(nexora_channel *chan, qtx_req_pool *pool, u32 flags, bool with_ioctx) {
    for (;;) {
        if (pool->closing) {
            // Destruction waits for the last sleeper to leave.
            nexora_condvar_broadcast(&pool->cv);
            return false;
        }
        // Tested afresh after each wake-up, since another thread may have taken the object that
        // caused it. With a context asked for, both lists must have an entry before either is
        // touched, so no caller sits on a request while waiting for a context.
        bool have = !qtx_req_list_empty(&pool->free_requests) &&
                    (!with_ioctx || !qtx_req_list_empty(&pool->free_ioctx));
        if (have)
            return true;
        if (!(flags & QTX_REQ_WAIT))
            return false;
        wait_on_pool(chan, pool);
    }
}

pellark_request *pop_request(qtx_req_pool *pool) {
    // The caller has made sure the list is not empty; on an empty ring this would unlink the list
    // head itself. Entries leave at the front and return at the tail, so the request idle longest
    // goes out first.
    qtx_req_list *n = pool->free_requests.next;
    qtx_req_list_del(n);
    pool->request_count--;
    if (pool->request_count < pool->request_lowest)
        pool->request_lowest = pool->request_count;
    pellark_request *req = req_of_queue_link(n);
    req->queue = nullptr;
    return req;
}

void push_request(qtx_req_pool *pool, pellark_request *req) {
    req->queue = nullptr;
    qtx_req_list_add_before(&req->queue_link, &pool->free_requests);
    pool->request_count++;
}

void push_ioctx(qtx_req_pool *pool, nexora_ioctx *ctx) {
    qtx_req_list_add_before(&ctx->free_link, &pool->free_ioctx);
    pool->ioctx_count++;
}

void free_request_object(qtx_req_pool *pool, pellark_request *req) {
    // The DMA map goes first because its pointer is stored in the request that the next call
    // frees.
    kqtx_dma_map_free(req->own_map);
    kqtx_cache_free(&request_cache.cache, req);
    qtx_memstat_sub(pool->memstat, QTX_REQ_OBJECT_BYTES);
}

void free_ioctx_object(qtx_req_pool *pool, nexora_ioctx *ctx) {
    if (ctx->sgl)
        kqtx_sgl_destroy(ctx->sgl);
    kqtx_cache_free(&ioctx_cache.cache, ctx);
    qtx_memstat_sub(pool->memstat, QTX_IOCTX_OBJECT_BYTES);
}

void obj_cache_init(qtx_obj_cache *c, u32 size, u32 align) {
    nexora_init_spin(&c->lock, "mem-cache-lock");
    c->size = size;
    c->align = align;
}

void obj_cache_destroy(qtx_obj_cache *c) {
    kqtx_cache_destroy(&c->cache);
    nexora_destroy_spin(&c->lock);
}

}  // namespace

// The first three kinds take a run of eight numbers each, one per bank, so they are matched by
// upper bound in rising order: 11 is not below 8 but is below 16 and gives "bank NAND param".
// Reordering the tests would give the wrong name.
QTX_API const char *qtx_res_type_name(u32 type) {
    if (type < QTX_RES_BANK_PARAM)
        return "bank NAND command";
    if (type < QTX_RES_BANK_EQ)
        return "bank NAND param";
    if (type < QTX_RES_NAND_BUSY)
        return "bank equalization data queue";
    switch (type) {
    case QTX_RES_NAND_BUSY: return "NAND busy";
    case QTX_RES_PACKETIZER: return "packetizer command";
    case QTX_RES_DEPACKETIZER: return "depacketizer command";
    case QTX_RES_FLUSH_PAGES: return "flush pages";
    case QTX_RES_DMA_WRITE: return "dma write descriptors";
    case QTX_RES_DMA_READ: return "dma read descriptors";
    default: return "invalid";
    }
}

// ---- caches ----

QTX_API int qtx_request_caches_create(void) {
    obj_cache_init(&request_cache, QTX_REQ_OBJECT_BYTES, 32);
    int rc = __kqtx_create_cache(&request_cache.cache, "pellark_request", request_cache.size, request_cache.align);
    if (rc) {
        // The cache was not made, so only the lock is undone here; obj_cache_destroy would also
        // destroy a cache that does not exist.
        nexora_destroy_spin(&request_cache.lock);
        return rc;
    }
    obj_cache_init(&ioctx_cache, QTX_IOCTX_OBJECT_BYTES, 8);
    rc = __kqtx_create_cache(&ioctx_cache.cache, "nexora_ioctx", ioctx_cache.size, ioctx_cache.align);
    if (rc) {
        nexora_destroy_spin(&ioctx_cache.lock);
        // The request cache is complete by now and goes with its lock, so a failed call leaves
        // neither cache behind.
        obj_cache_destroy(&request_cache);
    }
    return rc;
}

QTX_API void qtx_request_caches_destroy(void) {
    obj_cache_destroy(&ioctx_cache);
    obj_cache_destroy(&request_cache);
}

// ---- the pool ----

QTX_API int pellark_initialize_request_allocator(nexora_channel *chan) {
    auto *pool = static_cast<qtx_req_pool *>(kqtx_malloc(sizeof(qtx_req_pool)));
    if (!pool)
        return -ENOMEM;
    memset(pool, 0, sizeof *pool);
    // The memset leaves null links, and an empty ring is one that points at itself, so both heads
    // need this before the first push or emptiness test.
    qtx_req_list_init(&pool->free_ioctx);
    qtx_req_list_init(&pool->free_requests);
    nexora_condvar_init(&pool->cv, "qtx_req_cv");
    nexora_init_spin(&pool->lock, "qtx_req_lk");
    pool->memstat = &chan->mem.memstat;
    for (u32 s = 0; s < 3; s++)
        pool->ioc[s].id = -1;
    kqtx_clear_bit(kSwRequestWaiterBit, &chan->sw_flags);
    // Published before anything can fail, because qtx_req_pool_destroy finds the pool through the
    // channel and serves as the cleanup of the error paths below.
    chan->req_pool = pool;

    const char *name = qtx_chan_name(chan);
    int wanted = max_requests;
    // An empty pool would make every waiting caller sleep for ever.
    if (wanted < 1) {
        kqtx_print(QTX_ERR "nexora: %s: unable to allocate %d requests. Try using the max_requests module "
                           "parameter.\n",
                   name, wanted);
        qtx_req_pool_destroy(chan);
        return -EINVAL;
    }

    // One vector per page of the NAND page size, rounded up, plus two. With 4096-byte pages, a
    // size of 16384 gives 4 + 2 = 6, which the next line raises to 257; a size of 1 MiB gives 256
    // + 2 = 258 and stands.
    u32 vecs = (chan->geom.page_size + kPage - 1) / kPage + 2;
    pool->page_vecs = vecs > kMinPageVecs ? vecs : kMinPageVecs;
    kqtx_pci_dev *pci = chan_pci(chan);
    int node = chan_node(chan);

    const char *failed = nullptr;
    for (int i = 0; i < wanted; i++) {
        auto *req = static_cast<pellark_request *>(kqtx_cache_alloc_node(&request_cache.cache, true, node));
        if (req) {
            memset(req, 0, sizeof *req);
            // The map is made once here and stays with the request through all its uses, so
            // qtx_request_reset must leave own_map alone. A request without its map is dropped at
            // once and counts as a failed allocation.
            req->own_map = kqtx_dma_map_alloc(true, node);
            if (!req->own_map) {
                kqtx_cache_free(&request_cache.cache, req);
                req = nullptr;
            }
        }
        if (!req) {
            failed = "requests";
            break;
        }
        qtx_request_reset(req);
        push_request(pool, req);
        // Counted one by one so that a build that stops halfway can be torn down: destruction
        // waits for exactly this many to be on the free list. If a context fails, requests_built
        // is one ahead of ioctx_built.
        pool->requests_built++;

        auto *ctx = static_cast<nexora_ioctx *>(kqtx_cache_alloc_node(&ioctx_cache.cache, true, node));
        if (ctx) {
            memset(ctx, 0, sizeof *ctx);
            if (kqtx_sgl_alloc_nvec(pci, node, &ctx->sgl, pool->page_vecs)) {
                kqtx_cache_free(&ioctx_cache.cache, ctx);
                ctx = nullptr;
            }
        }
        if (!ctx) {
            failed = "IO contexts";
            break;
        }
        push_ioctx(pool, ctx);
        pool->ioctx_built++;
    }

    // The low-water mark starts at the full count; left at zero from the memset, pop_request could
    // never lower it.
    pool->request_lowest = pool->request_count;
    // Accounted before the failure check, since destruction subtracts the size of each object it
    // frees. After a failure at the third context, three requests and two contexts are added here
    // and the same amounts come off again.
    qtx_memstat_add(pool->memstat, (u64)QTX_REQ_OBJECT_BYTES * pool->requests_built +
                                       (u64)QTX_IOCTX_OBJECT_BYTES * pool->ioctx_built);
    if (failed) {
        kqtx_print(QTX_ERR "nexora: %s: unable to allocate %d %s. Try using the max_requests module parameter.\n",
                   name, wanted, failed);
        qtx_req_pool_destroy(chan);
        return -ENOMEM;
    }
    return 0;
}

QTX_API void qtx_req_pool_destroy(nexora_channel *chan) {
    qtx_req_pool *pool = chan->req_pool;
    if (!pool)
        return;
    // Requests still out would otherwise come back into freed memory.
    nexora_spin_lock_irqsave(&pool->lock);
    pool->closing = 1;
    nexora_condvar_broadcast(&pool->cv);
    // wait_on_pool uncounts this thread before the test runs again, so `waiters` here means other
    // threads. Two conditions must hold together: each object built is back on its list, and
    // nobody is still inside a wait that uses the lock and condition variable destroyed below.
    while (pool->waiters || pool->request_count < pool->requests_built || pool->ioctx_count < pool->ioctx_built)
        wait_on_pool(chan, pool);
    nexora_spin_unlock_irqrestore(&pool->lock);

    while (!qtx_req_list_empty(&pool->free_requests)) {
        qtx_req_list *n = pool->free_requests.next;
        qtx_req_list_del(n);
        free_request_object(pool, req_of_queue_link(n));
    }
    while (!qtx_req_list_empty(&pool->free_ioctx)) {
        qtx_req_list *n = pool->free_ioctx.next;
        qtx_req_list_del(n);
        free_ioctx_object(pool, ioctx_of_link(n));
    }
    // A set that was never filled has a count of zero from the pool's memset, so freeing it does
    // no work.
    for (u32 s = 0; s < 3; s++)
        qtx_ioc_free(&pool->ioc[s]);
    nexora_condvar_destroy(&pool->cv);
    nexora_destroy_spin(&pool->lock);
    chan->req_pool = nullptr;
    kqtx_free(pool, sizeof *pool);
}

QTX_API nexora_ioctx *qtx_request_get(nexora_channel *chan, u32 flags) {
    // The state is read without a lock and before any wait, so a channel that turns BAD while the
    // caller sleeps in wait_for_free does not by itself end that sleep.
    if (qtx_chan_is_bad(chan))
        return nullptr;
    qtx_req_pool *pool = chan->req_pool;
    if (!pool)
        return nullptr;
    nexora_spin_lock_irqsave(&pool->lock);
    if (!wait_for_free(chan, pool, flags, true)) {
        nexora_spin_unlock_irqrestore(&pool->lock);
        return nullptr;
    }
    qtx_req_list *n = pool->free_ioctx.next;
    qtx_req_list_del(n);
    pool->ioctx_count--;
    nexora_ioctx *ctx = ioctx_of_link(n);
    pellark_request *req = pop_request(pool);
    nexora_spin_unlock_irqrestore(&pool->lock);

    // Once unlinked, the request and context belong to this caller alone, so they are filled in
    // outside the lock. The reset must come first: it clears sgl and outstanding, which are set
    // just below.
    qtx_request_reset(req);
    req->channel = chan;
    req->ioctx = ctx;
    req->sgl = ctx->sgl;
    req->outstanding = 1;
    ctx->request = req;
    ctx->channel = chan;
    ctx->done = 0;
    // The list is lent along with the context and outlives each use, so it is emptied for the new
    // holder instead of being allocated again.
    kqtx_sgl_reset(ctx->sgl);
    return ctx;
}

QTX_API pellark_request *qtx_request_get_chain(nexora_channel *chan, u32 flags, pellark_request **head) {
    if (qtx_chan_is_bad(chan))
        return nullptr;
    qtx_req_pool *pool = chan->req_pool;
    if (!pool)
        return nullptr;
    nexora_spin_lock_irqsave(&pool->lock);
    if (!wait_for_free(chan, pool, flags, false)) {
        nexora_spin_unlock_irqrestore(&pool->lock);
        return nullptr;
    }
    pellark_request *req = pop_request(pool);
    nexora_spin_unlock_irqrestore(&pool->lock);

    // The new part has no context and no data list; the caller supplies the list. A later part
    // keeps outstanding at 0, because the count of the chain lives in the head.
    qtx_request_reset(req);
    req->channel = chan;
    req->ioctx = nullptr;
    req->sgl = nullptr;
    if (!*head) {
        req->outstanding = 1;
        *head = req;
    } else {
        // Adding before the head puts the part at the tail of the ring, which keeps the parts in
        // the order they were asked for. A head with two more parts ends with outstanding at 3.
        // The links are changed without a lock, so one thread at a time may extend a chain.
        qtx_req_list_add_before(&req->chain, &(*head)->chain);
        qtx_req_ref_get(*head);
    }
    return req;
}

QTX_API void qtx_req_ref_get(pellark_request *req) { __atomic_add_fetch(&req->outstanding, 1, __ATOMIC_SEQ_CST); }

QTX_API void qtx_request_put(pellark_request *req) {
    if (!req)
        return;
    // Channel and context are read before the push: once the lock is dropped, another thread may
    // take the request and reset it. The context, if still attached, goes back in the same step,
    // so the caller must not use it afterwards.
    nexora_channel *chan = req->channel;
    qtx_req_pool *pool = chan->req_pool;
    nexora_ioctx *ctx = req->ioctx;
    req->ioctx = nullptr;
    if (ctx)
        ctx->request = nullptr;
    nexora_spin_lock_irqsave(&pool->lock);
    push_request(pool, req);
    if (ctx)
        push_ioctx(pool, ctx);
    wake_pool_waiters(chan, pool);
    nexora_spin_unlock_irqrestore(&pool->lock);
}

QTX_API void qtx_request_put_ioctx(nexora_ioctx *ctx) {
    if (!ctx)
        return;
    nexora_channel *chan = ctx->channel;
    qtx_req_pool *pool = chan->req_pool;
    // Cuts the link both ways and leaves the request out. It then has to come back through
    // qtx_request_put, which finds no context and does not return this one twice.
    if (ctx->request) {
        ctx->request->ioctx = nullptr;
        ctx->request = nullptr;
    }
    nexora_spin_lock_irqsave(&pool->lock);
    push_ioctx(pool, ctx);
    wake_pool_waiters(chan, pool);
    nexora_spin_unlock_irqrestore(&pool->lock);
}

QTX_API void qtx_request_put_list(pellark_request *head) {
    if (!head)
        return;
    // Count first: a part handed back may be taken and reset by another thread at once, so only
    // the links of parts not yet returned are followed.
    u32 parts = 1;
    for (pellark_request *r = qtx_req_chain_next(head); r != head; r = qtx_req_chain_next(r))
        parts++;
    pellark_request *r = head;
    for (u32 i = 0; i < parts; i++) {
        // The link is read before the part goes back. For a chain h, a, b the count is 3 and the
        // order of return h, a, b; testing for the head instead would mean following links that a
        // new owner may already have changed.
        pellark_request *next = qtx_req_chain_next(r);
        qtx_request_put(r);
        r = next;
    }
}

// Brings a request to its idle state and gives back its chain link, now a ring of one. The chain
// is not unlinked from its neighbours, so it must not be in use any more. Fields not set here,
// such as geom and check_counters, keep the values of the previous use.
QTX_API qtx_req_list *qtx_request_reset(pellark_request *req) {
    req->type = QTX_REQ_NONE;
    req->flags = 0;
    req->own_values_mask = 0;
    req->status = 0;
    memset(req->status_area, 0, sizeof req->status_area);
    qtx_req_list_init(&req->chain);
    req->chain_error = 0;
    req->sequence = 0;
    req->sync_mode = 1;
    req->leb = QTX_LEB_NONE;
    req->offset = 0;
    req->tag = 0;
    req->length = 0;
    req->data_format = QTX_FMT_NONE;
    req->packet_addr = 0;
    req->packet_type = 0;
    // The request's own view stays with it for its whole life; only the view in use is dropped.
    req->mapped_map = nullptr;
    req->sgl = nullptr;
    req->cb_arg = nullptr;
    req->cb_arg2 = 0;
    req->callback = nullptr;
    req->submit_usec = 0;
    req->media_bytes = 0;
    req->packet_count = 0;
    req->outstanding = 0;
    req->merge_head = nullptr;
    req->merge_next = nullptr;
    req->rr_slot = nullptr;
    // A read restarted after an uncorrectable chunk counts the chunks it delivered here; left
    // standing, the next read the request carries would start that many chunks late.
    req->reset_word = 0;
    req->touched_count = 0;
    req->ioc_c_mask = 0;
    req->ioc_c_word = 0;
    req->head = nullptr;
    return &req->chain;
}

// ---- the synchronous wait ----

QTX_API void qtx_request_complete(nexora_ioctx *ctx) {
    // The channel is kept in a local because the woken caller may return the context as soon as
    // the lock is released.
    nexora_channel *chan = ctx->channel;
    nexora_spin_lock_irqsave(&chan->req_lock);
    ctx->done |= 1u;
    // The condition variable is shared by the channel's contexts, so all sleepers are woken and
    // each tests its own done bit.
    nexora_condvar_broadcast(&chan->req_cv);
    nexora_spin_unlock_irqrestore(&chan->req_lock);
}

QTX_API void qtx_request_wait(nexora_ioctx *ctx) {
    nexora_channel *chan = ctx->channel;
    nexora_spin_lock_irqsave(&chan->req_lock);
    // A completion that came before this call is not lost, as the bit stays set; the loop then
    // ends without sleeping. qtx_request_get clears it for the next use of the context.
    while (!(ctx->done & 1u))
        nexora_condvar_wait(&chan->req_cv, &chan->req_lock);
    nexora_spin_unlock_irqrestore(&chan->req_lock);
}

// ---- names and dumps ----

QTX_API const char *qtx_request_type_name(i32 type) {
    if (type == QTX_REQ_NONE)
        return "uninitialized";
    if (type < 0 || type >= (i32)QTX_REQ_TYPES)
        return "invalid_request_type";
    return kTypeNames[type];
}

QTX_API const char *qtx_request_data_format_name(u32 format) {
    if (format >= sizeof kFormatNames / sizeof kFormatNames[0])
        return "invalid-op";
    return kFormatNames[format];
}

QTX_API const char *nexora_request_get_bus_name(pellark_request *req) {
    if (!req || !req->channel || !req->channel->device)
        return "zpn??";
    return nexora_nand_get_dev_name(req->channel->device);
}

QTX_API void qtx_request_dump(pellark_request *req, const char *prefix, u32 flags) {
    kqtx_print(QTX_INF "%s %s request %p\n", prefix, qtx_request_type_name(req->type), (void *)req);
    kqtx_print(QTX_INF "%s    %s leb %u offset %u length %u flags 0x%llx\n", prefix,
               qtx_request_data_format_name(req->data_format), (unsigned)req->leb, req->offset, req->length,
               (unsigned long long)req->flags);
    kqtx_print(QTX_INF "%s    scatter/gather list:\n", prefix);
    if (req->sgl)
        kqtx_sgl_dump(req->sgl, req->mapped_map, prefix, flags != 0);
}

// ---- lists of a request ----

QTX_API int qtx_request_sgl_get(pellark_request *) { return 0; }

QTX_API int qtx_request_dma_map(pellark_request *req, u32 direction) {
    int rc = kqtx_sgl_dma_map(req->sgl, req->own_map, direction);
    // Only a negative result is an error; a positive one is success and is returned as 0.
    // mapped_map is set after success alone, so a non-null value means the request has a mapped
    // view.
    if (rc < 0)
        return rc;
    req->mapped_map = req->own_map;
    return 0;
}

QTX_API void qtx_request_dma_unmap(pellark_request *req) {
    // Works on the list the request holds now, so sgl must not be exchanged between mapping and
    // unmapping.
    kqtx_sgl_dma_unmap(req->sgl);
    req->mapped_map = nullptr;
}

QTX_API int qtx_sgl_map_buffer(nexora_channel *chan, kqtx_sgl **slot, const void *buffer, u32 length) {
    kqtx_sgl *sgl = *slot;
    bool made = false;
    if (!sgl) {
        // Counts the pages the buffer touches, not its length in pages. With 4096-byte pages, 0x20
        // bytes at 0x1ff0 run from 0x1000 to 0x3000 and need two vectors. An aligned buffer of
        // length zero gives none, and the allocation then asks for one.
        uintptr_t start = (uintptr_t)buffer & ~(uintptr_t)(kPage - 1);
        uintptr_t end = ((uintptr_t)buffer + length + kPage - 1) & ~(uintptr_t)(kPage - 1);
        u32 vecs = (u32)((end - start) / kPage);
        int rc = kqtx_sgl_alloc_nvec(chan_pci(chan), chan_node(chan), &sgl, vecs ? vecs : 1);
        if (rc)
            return rc;
        made = true;
    }
    int rc = kqtx_sgl_map_bytes(sgl, buffer, length);
    // A list that the caller brought stays the caller's on failure; one made here is destroyed and
    // the slot stays empty.
    if (rc) {
        if (made)
            kqtx_sgl_destroy(sgl);
        return rc;
    }
    if (made)
        *slot = sgl;
    return 0;
}

QTX_API void qtx_sgl_put(kqtx_sgl **slot, int destroy) {
    if (!*slot)
        return;
    // Destroying also clears the slot, so the next qtx_sgl_map_buffer makes a new list; otherwise
    // the emptied list stays there for reuse with the vectors it has.
    if (destroy) {
        kqtx_sgl_destroy(*slot);
        *slot = nullptr;
    } else {
        kqtx_sgl_reset(*slot);
    }
}

// ---- buffer sets ----

QTX_API u32 qtx_ioc_nvec(const qtx_ioc_set *set) { return (set->size + kPage - 1) / kPage + 2; }

QTX_API int qtx_ioc_alloc(qtx_ioc_set *set, u32 count, u32 size, kqtx_pci_dev *pci, nexora_nand_device *dev,
                          const char *name) {
    // Wipes the record without freeing anything, so the set must not hold buffers. The null
    // pointers left here also let qtx_ioc_free tell which parts of a half-built slot exist.
    memset(set, 0, sizeof *set);
    set->id = -1;
    if (count > QTX_IOC_SLOTS)
        return -EINVAL;
    // Zero slots or zero bytes is a valid, empty set: count stays 0, qtx_ioc_take finds nothing
    // and qtx_ioc_free has nothing to do.
    if (!count || !size)
        return 0;
    set->size = size;
    // Stored before the first allocation because qtx_ioc_free walks `count` slots; the cleanup
    // after a failure relies on it.
    set->count = count;
    const char *who = name ? name : nexora_nand_get_dev_name(dev);
    int node = pci ? kqtx_pci_get_node(pci) : -1;
    for (u32 i = 0; i < count; i++) {
        set->buffers[i] = kqtx_vmalloc(size);
        if (!set->buffers[i]) {
            kqtx_print(QTX_ERR "%s: Failed to allocate IOC buffer\n", who);
            break;
        }
        if (kqtx_sgl_alloc_nvec(pci, node, &set->lists[i], qtx_ioc_nvec(set)) ||
            kqtx_sgl_map_bytes(set->lists[i], set->buffers[i], size)) {
            kqtx_print(QTX_ERR "%s: Failed to allocate IOC sgl\n", who);
            break;
        }
        set->maps[i] = kqtx_dma_map_alloc(true, node);
        if (!set->maps[i]) {
            kqtx_print(QTX_ERR "%s: Failed to map IOC DMA map\n", who);
            break;
        }
        if (i + 1 == count)
            return 0;
    }
    // Reached through one of the breaks above, as the last good slot returns from inside the loop.
    // Whatever step failed, the caller sees -ENOMEM.
    qtx_ioc_free(set);
    return -ENOMEM;
}

QTX_API void qtx_ioc_free(qtx_ioc_set *set) {
    for (u32 i = 0; i < set->count; i++) {
        // Ends a mapping that is still in place before the map, list and buffer under it go away.
        qtx_ioc_release(set, (int)i);
        kqtx_dma_map_free(set->maps[i]);
        if (set->lists[i])
            kqtx_sgl_destroy(set->lists[i]);
        if (set->buffers[i])
            kqtx_vfree(set->buffers[i], set->size);
        set->maps[i] = nullptr;
        set->lists[i] = nullptr;
        set->buffers[i] = nullptr;
    }
    // Cleared after the loop, which needs both the count and the size for kqtx_vfree. With count
    // at 0 a second call does nothing.
    set->id = -1;
    set->size = 0;
    set->count = 0;
}

// Claims the lowest free slot. Test and set are one atomic step, so two threads cannot get the
// same slot without a lock; -1 means all are taken, and there is no waiting.
QTX_API int qtx_ioc_take(qtx_ioc_set *set) {
    for (u32 i = 0; i < set->count; i++)
        if (!kqtx_test_and_set_bit(0, &set->slot_flags[i]))
            return (int)i;
    return -1;
}

QTX_API int qtx_ioc_write_dma(qtx_ioc_set *set, int slot, pellark_request *req, u32 bytes) {
    if (slot < 0 || (u32)slot >= set->count || !kqtx_test_bit(0, &set->slot_flags[slot]) || bytes > set->size || !req ||
        !req->channel)
        return -EINVAL;
    if (!bytes)
        return 0;
    volatile u32 *f = &set->slot_flags[slot];
    // The mapping stays until the slot is released: a second write of the same buffer reuses it.
    if (!kqtx_test_and_set_bit(1, f)) {
        int rc = kqtx_sgl_dma_map(set->lists[slot], set->maps[slot], KQTX_DMA_TO_DEVICE);
        if (rc < 0) {
            kqtx_clear_bit(1, f);
            return rc;
        }
    }
    // The whole of it goes, or nothing: a part queued would leave bytes in the write pipe that no
    // command takes, and the next request's data would be read behind them.
    kqtx_dma_seg seg{};
    u32 left = bytes;
    for (kqtx_sgl_entry *e = kqtx_dma_map_first(set->maps[slot], &seg); left && e;
         e = kqtx_dma_map_next(set->maps[slot], e, &seg)) {
        // Or-ing address and length tests both at once: a low bit set in either one makes the
        // segment unfit for a descriptor.
        if (!seg.bus || !seg.length || ((seg.bus | seg.length) & (KQTX_SGL_DMA_ALIGN - 1)))
            return -EIO;
        // The last segment may be longer than what remains, so the step is capped to keep the
        // unsigned count from wrapping. For 6000 bytes over two segments of 4096, left goes to
        // 1904 and then to 0.
        left -= seg.length < left ? seg.length : left;
    }
    // The map ended before the bytes did. Nothing has been queued yet, and the mapping stays until
    // the slot is released.
    if (left)
        return -EIO;
    qtx_dma_walk w;
    qtx_dma_walk_start_map(&w, req->channel, req, set->lists[slot], set->maps[slot], QTX_DMA_PIPE_WRITE);
    qtx_dma_walk_emit(req->channel, &w, bytes);
    return w.total == bytes ? 0 : -EIO;
}

QTX_API void qtx_ioc_release(qtx_ioc_set *set, int slot) {
    if (slot < 0 || (u32)slot >= set->count)
        return;
    volatile u32 *f = &set->slot_flags[slot];
    if (!kqtx_test_bit(0, f))
        return;
    // Unmapping comes before bit 0 is cleared: once that bit is clear another thread may take the
    // slot, and it must not find the old mapping being torn down.
    if (kqtx_test_and_clear_bit(1, f) && set->lists[slot])
        kqtx_sgl_dma_unmap(set->lists[slot]);
    kqtx_clear_bit(0, f);
}

QTX_API void qtx_ioc_release_mask(qtx_ioc_set *set, u32 mask) {
    // Bit i stands for slot i, so a mask of 0x5 releases slots 0 and 2. Bits past the set's count
    // and slots not taken are passed over by qtx_ioc_release.
    for (u32 i = 0; i < QTX_IOC_SLOTS; i++)
        if (mask & (1u << i))
            qtx_ioc_release(set, (int)i);
}
