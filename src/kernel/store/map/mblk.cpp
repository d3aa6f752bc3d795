// The metadata block cache: the module-wide descriptor cache and its pool, the cache of each log,
// block lookup and creation, eviction, the walk, and the write of a block into the log.
#include "store/map/mblk.h"

#include "channel/builders.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/submit.h"
#include "channel/worker.h"
#include "devkit/cache.h"
#include "devkit/mem.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/print.h"
#include "devkit/sgl.h"
#include "devkit/util.h"
#include "store/log/log.h"

namespace {

constexpr u32 kDescriptorSize = sizeof(qtx_mblk);
constexpr u32 kDescriptorAlign = 8;
// Both values are left in the bucket links of a freed block. They are not null, so a stale pointer
// followed through them does not look like the end of a chain.
constexpr u64 kUnlinkedNext = 0xC001C0DEull;
constexpr u64 kUnlinkedPrev = 0xCAFEC0DEull;

const char kMsgNoDescriptor[] = QTX_ERR "%s: unable to allocate metadata block structure\n";
const char kMsgNoPage[] = QTX_ERR "%s: unable to allocate metadata page (%d)\n";
const char kMsgGetUnreferenced[] = QTX_INF "Get data ref=0 block %16.16lx: %s : %d\n";

// One record serves the logs of the whole module: the object cache, the list of descriptors set
// aside, their count, and the lock over list and count.
qtx_mem_cache_record mblk_descriptors;

qtx_mblk_cache *cache_of(qtx_log *log) { return log->mblk; }

nexora_channel *chan_of(qtx_log *log) { return log->channel; }

bool preallocating(qtx_log *log) { return chan_of(log)->mem.preallocated != 0; }

qtx_memstat *memstat_of(qtx_log *log) { return &chan_of(log)->mem.memstat; }


// ---- the module-wide pool (under "mem-cache-lock") ----

void *pool_take() {
    // A free descriptor carries the list links in its own first bytes, so the pool needs no memory
    // of its own. Entries are interchangeable, and whichever was given back last comes out first.
    // An empty pool yields null, and the caller decides whether to fall back.
    nexora_spin_lock(&mblk_descriptors.lock);
    host_list *obj = mblk_descriptors.set_aside.next;
    if (obj == &mblk_descriptors.set_aside) {
        nexora_spin_unlock(&mblk_descriptors.lock);
        return nullptr;
    }
    obj->prev->next = obj->next;
    obj->next->prev = obj->prev;
    mblk_descriptors.count--;
    nexora_spin_unlock(&mblk_descriptors.lock);
    return obj;
}

// Overwrites the start of the descriptor with list links, so nothing in it may be needed any more,
// not even a chain pointer kept there.
void pool_give(void *p) {
    auto *obj = static_cast<host_list *>(p);
    nexora_spin_lock(&mblk_descriptors.lock);
    host_list *head = &mblk_descriptors.set_aside;
    obj->next = head->next;
    obj->prev = head;
    head->next->prev = obj;
    head->next = obj;
    mblk_descriptors.count++;
    nexora_spin_unlock(&mblk_descriptors.lock);
}

// A descriptor from the object cache is charged to the channel; one from the pool was charged
// when it was set aside.
qtx_mblk *descriptor_get(qtx_log *log) {
    // With preallocation on, a dry pool is not an error: the request falls through to the object
    // cache. The contents are undefined either way, so the caller clears the descriptor before
    // use.
    if (preallocating(log))
        if (void *p = pool_take())
            return static_cast<qtx_mblk *>(p);
    void *p = kqtx_cache_alloc(&mblk_descriptors.cache, cache_of(log)->prealloc_phase != 0);
    if (!p)
        return nullptr;
    qtx_memstat_add(memstat_of(log), kDescriptorSize);
    return static_cast<qtx_mblk *>(p);
}

// A descriptor going back to the pool stays charged until the cache gives its set-aside count
// back, so that every charge is credited once.
void descriptor_put(qtx_log *log, qtx_mblk *d) {
    if (preallocating(log)) {
        pool_give(d);
        return;
    }
    kqtx_cache_free(&mblk_descriptors.cache, d);
    qtx_memstat_sub(memstat_of(log), kDescriptorSize);
}

// ---- buckets and the list (under "mblk") ----

qtx_mblk *find(qtx_mblk_cache *c, u64 address) {
    // Walks one bucket only, so a block must sit in the bucket of its current address or it is not
    // found. No reference is taken: the result stays valid just while the lock is held, unless the
    // caller raises the count first.
    for (qtx_mblk *b = c->buckets[qtx_mblk_bucket(address)]; b; b = b->hash_next)
        if (b->address == address)
            return b;
    return nullptr;
}

// The back link holds the address of whichever pointer leads to this block, be it the bucket head
// or the previous block's next field. Removal therefore needs neither the bucket index nor a walk.
void bucket_insert(qtx_mblk_cache *c, qtx_mblk *b) {
    qtx_mblk **head = &c->buckets[qtx_mblk_bucket(b->address)];
    b->hash_next = *head;
    if (*head)
        (*head)->hash_pprev = &b->hash_next;
    b->hash_pprev = head;
    *head = b;
}

void bucket_remove(qtx_mblk *b) {
    *b->hash_pprev = b->hash_next;
    if (b->hash_next)
        b->hash_next->hash_pprev = b->hash_pprev;
}

// The list is a ring through the sentinel in the cache, so an empty list needs no special case.
// New blocks go to the tail, which makes a walk run from oldest to newest.
void list_append(qtx_mblk_cache *c, qtx_mblk *b) {
    b->list_next = &c->list;
    b->list_prev = c->list.list_prev;
    c->list.list_prev->list_next = b;
    c->list.list_prev = b;
}

// Unlinks and frees a block the caller has taken off the count, with the cache's lock held.
void free_block(qtx_log *log, qtx_mblk *b) {
    // With preallocation on, returning the descriptor takes the pool's lock inside the cache's
    // lock. The pool functions must therefore not take a cache's lock themselves.
    qtx_mblk_cache *c = cache_of(log);
    bucket_remove(b);
    b->list_prev->list_next = b->list_next;
    b->list_next->list_prev = b->list_prev;
    b->hash_next = reinterpret_cast<qtx_mblk *>(kUnlinkedNext);
    b->hash_pprev = reinterpret_cast<qtx_mblk **>(kUnlinkedPrev);
    // The page goes back before the descriptor, because the descriptor holds the only pointer to
    // it used here.
    qtx_fpa_put_page(&c->pages, b->data);
    b->data = nullptr;
    descriptor_put(log, b);
}

// A new block that lost the race for its address, never linked.
void free_unlinked(qtx_log *log, qtx_mblk *b) {
    qtx_fpa_put_page(&cache_of(log)->pages, b->data);
    descriptor_put(log, b);
}

// Called under the cache's lock, so an eviction cannot read a count of zero between the lookup and
// the increment. A caller that passes no out pointer gets no reference and has nothing to put.
void take(qtx_mblk *b, qtx_mblk **out) {
    if (!out)
        return;
    __atomic_add_fetch(&b->refs, 1, __ATOMIC_SEQ_CST);
    __builtin_prefetch(b->data, 0);
    *out = b;
}

// Only running out of memory fails the log. Any other code is handed through unchanged, so callers
// can wrap every allocation result in this.
int fail_alloc(qtx_log *log, int rc) {
    if (rc == -ENOMEM)
        qtx_log_fail(log, QTX_LOG_FAIL_MBLK_ALLOC, 0, 0);
    return rc;
}

// ---- the write into the log ----

// The writer's record in its request's I/O context.
struct write_ctx {
    qtx_log *log;
    qtx_mblk *block;
};
static_assert(sizeof(write_ctx) <= sizeof(nexora_ioctx::submitter), "fits the submitter's room");

// Completes a write begun by qtx_mblk_write and drops the reference that write was given, on
// success and failure alike. A failed write leaves the progress alone. If writes complete in LEBs
// 7, 7 and 8 and 7 differs from the last one noted, the progress grows by two.
void write_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *w = reinterpret_cast<write_ctx *>(head->ioctx->submitter);
    qtx_log *log = w->log;
    qtx_mblk *block = w->block;
    const u16 leb = head->leb;
    if (head->status == 0 && leb != log->last_mblk_leb) {
        // Every further LEB holding metadata blocks counts towards the attach progress.
        log->progress_count++;
        log->last_mblk_leb = leb;
    }
    // A block that did not reach the log would be missing from the checkpoint that wrote it.
    if (head->status)
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
    qtx_mblk_put(log, block);
    // The last touch of the log: a detach may free it once the count is down.
    __atomic_sub_fetch(&log->mblk_writes, 1u, __ATOMIC_SEQ_CST);
}

}  // namespace

// ---- module-wide ----

QTX_API int qtx_mblk_cache_create(void) {
    return qtx_mem_cache_record_create(&mblk_descriptors, "mblk", kDescriptorSize, kDescriptorAlign);
}

QTX_API int qtx_mblk_cache_destroy(void) {
    qtx_mem_cache_record_destroy(&mblk_descriptors);
    return 0;
}

QTX_API u64 qtx_mblk_pool_count(void) {
    nexora_spin_lock(&mblk_descriptors.lock);
    const u64 n = mblk_descriptors.count;
    nexora_spin_unlock(&mblk_descriptors.lock);
    return n;
}

// An FNV-1a hash over the eight address bytes, lowest byte first, so that neighbouring addresses
// spread over the table. The mask at the end replaces a modulo and reaches every bucket only if
// the bucket count is a power of two.
QTX_API u32 qtx_mblk_bucket(u64 address) {
    u32 h = 0x811C9DC5u;
    for (int i = 0; i < 8; i++) {
        h ^= (u8)(address >> (8 * i));
        h *= 16777619u;
    }
    return h & (QTX_MBLK_BUCKETS - 1);
}

// ---- the cache of a log ----

QTX_API int qtx_mblk_cache_init(qtx_log *log) {
    nexora_channel *chan = chan_of(log);
    auto *c = static_cast<qtx_mblk_cache *>(kqtx_malloc(sizeof(qtx_mblk_cache)));
    if (!c)
        return -ENOMEM;
    kqtx_memset(c, 0, sizeof *c);
    const size_t table = sizeof(qtx_mblk *) * QTX_MBLK_BUCKETS;
    c->buckets = static_cast<qtx_mblk **>(kqtx_vmalloc(table));
    if (!c->buckets) {
        kqtx_free(c, sizeof *c);
        return -ENOMEM;
    }
    kqtx_memset(c->buckets, 0, table);
    qtx_fpa_init(&c->pages, &chan->mem, chan);
    nexora_init_spin(&c->lock, "mblk");
    c->list.list_next = c->list.list_prev = &c->list;
    const u32 s = log->sizes.sector_size;
    // Rounds up, so a block smaller than a sector still takes one. For a block of 4096 bytes,
    // 512-byte sectors give (512 + 4095) / 512 = 8, and 4160-byte sectors give 8255 / 4160 = 1. A
    // sector size of zero yields zero instead of a division fault.
    c->sectors_per_block = s ? (s + QTX_MBLK_BYTES - 1) / s : 0;
    // Allocations may sleep from here until qtx_mblk_set_prealloc_phase says otherwise.
    c->prealloc_phase = 1;
    // Published last, so a failed init leaves the log's pointer as it was.
    log->mblk = c;
    return 0;
}

// A log without a cache is accepted, and the pointer is cleared at the end, so a second call does
// nothing.
QTX_API int qtx_mblk_cache_free(qtx_log *log) {
    qtx_mblk_cache *c = cache_of(log);
    if (!c)
        return 0;
    // Has to come first: it returns the blocks' pages to the page allocator destroyed below, and
    // with preallocation on it refills the pool from which the set-aside descriptors are then
    // taken.
    qtx_mblk_drop_all(log);
    kqtx_vfree(c->buckets, sizeof(qtx_mblk *) * QTX_MBLK_BUCKETS);
    nexora_destroy_spin(&c->lock);
    qtx_fpa_destroy(&c->pages);
    // Takes back as many descriptors as this log set aside. The pool is shared, so they need not
    // be the same objects, only the same number.
    for (u32 i = 0; i < c->preallocated; i++) {
        void *p = pool_take();
        if (!p)
            break;
        kqtx_cache_free(&mblk_descriptors.cache, p);
    }
    qtx_memstat_sub(memstat_of(log), (u64)c->preallocated * kDescriptorSize);
    c->preallocated = 0;
    kqtx_free(c, sizeof *c);
    log->mblk = nullptr;
    return 0;
}

QTX_API void qtx_mblk_set_prealloc_phase(qtx_log *log, u8 may_sleep) { cache_of(log)->prealloc_phase = may_sleep; }

// Sets aside one descriptor and one page for each key from first to last, both ends included: 5 to
// 7 makes three. It only fills the reserves and creates no block. Without preallocation, or with
// last below first, it succeeds and does nothing.
QTX_API int qtx_mblk_prealloc(qtx_log *log, int, u64 first, u64 last, u64, u32) {
    if (!preallocating(log))
        return 0;
    qtx_mblk_cache *c = cache_of(log);
    if (last < first)
        return 0;
    const u64 n = last - first + 1;
    const bool may_sleep = c->prealloc_phase != 0;
    // Taken onto a private chain first, so that a failure gives back only this call's.
    void *chain = nullptr;
    // Until they reach the pool, the new descriptors are chained through their first word.
    for (u64 i = 0; i < n; i++) {
        void *p = kqtx_cache_alloc(&mblk_descriptors.cache, may_sleep);
        if (!p) {
            while (chain) {
                void *next = *static_cast<void **>(chain);
                kqtx_cache_free(&mblk_descriptors.cache, chain);
                chain = next;
            }
            return -ENOMEM;
        }
        *static_cast<void **>(p) = chain;
        chain = p;
    }
    while (chain) {
        // Read before the descriptor is given away, since pool_give writes its list links over the
        // chain word.
        void *next = *static_cast<void **>(chain);
        pool_give(chain);
        chain = next;
    }
    qtx_memstat_add(memstat_of(log), n * kDescriptorSize);
    int rc = qtx_fpa_prealloc(&c->pages, n, may_sleep);
    if (rc) {
        // The descriptors are already in the shared pool, so the undo takes out the same number,
        // whichever they are, and credits the charge made just above.
        for (u64 i = 0; i < n; i++) {
            void *p = pool_take();
            if (!p)
                break;
            kqtx_cache_free(&mblk_descriptors.cache, p);
        }
        qtx_memstat_sub(memstat_of(log), n * kDescriptorSize);
        return rc;
    }
    // Raised only once both reserves are in place, so qtx_mblk_cache_free gives back completed
    // preallocations and not those undone here.
    c->preallocated += (u32)n;
    return 0;
}

// ---- blocks ----

QTX_API int qtx_mblk_alloc(qtx_mblk **out, qtx_log *log, int, u64 address, int mode) {
    qtx_mblk_cache *c = cache_of(log);
    // Cleared before anything can fail, so the caller sees null on every error. Lookup mode fails
    // with -ENOENT for an absent block, create mode with -EEXIST for a present one, and any other
    // mode finds the block or makes it.
    if (out)
        *out = nullptr;
    nexora_spin_lock(&c->lock);
    qtx_mblk *found = find(c, address);
    if (found) {
        if (mode == QTX_MBLK_CREATE) {
            nexora_spin_unlock(&c->lock);
            return -EEXIST;
        }
        take(found, out);
        nexora_spin_unlock(&c->lock);
        return 0;
    }
    if (mode == QTX_MBLK_LOOKUP) {
        nexora_spin_unlock(&c->lock);
        return -ENOENT;
    }
    // Applies to new blocks only; cached ones are still found at the limit. With a limit of 100, a
    // count of 99 passes and 100 is refused, which also fails the log. A limit of zero or less
    // means none.
    if (max_md_blocks_per_device > 0 && c->cached >= (u64)max_md_blocks_per_device) {
        nexora_spin_unlock(&c->lock);
        return fail_alloc(log, -ENOMEM);
    }
    // Taking memory may sleep, which is not allowed under a spinlock.
    nexora_spin_unlock(&c->lock);

    qtx_mblk *b = descriptor_get(log);
    if (!b) {
        kqtx_print(kMsgNoDescriptor, qtx_log_dev_name(log));
        return fail_alloc(log, -ENOMEM);
    }
    // A pooled descriptor still carries old links and counts. Clearing it starts the references,
    // page users and flags at zero.
    kqtx_memset(b, 0, sizeof *b);
    void *page = nullptr;
    int rc = qtx_fpa_get_page(&page, &c->pages, c->prealloc_phase != 0);
    if (rc) {
        kqtx_print(kMsgNoPage, qtx_log_dev_name(log), rc);
        descriptor_put(log, b);
        return fail_alloc(log, rc);
    }
    b->data = static_cast<u8 *>(page);
    b->address = address;

    // The lock was dropped while memory was taken: another creator may have come first.
    nexora_spin_lock(&c->lock);
    found = find(c, address);
    // Unless the mode demands a new block, the loser of the race returns the winner's block and
    // gives its own memory back after the unlock.
    if (found) {
        if (mode == QTX_MBLK_CREATE) {
            nexora_spin_unlock(&c->lock);
            free_unlinked(log, b);
            return -EEXIST;
        }
        take(found, out);
        nexora_spin_unlock(&c->lock);
        free_unlinked(log, b);
        return 0;
    }
    // The count changes under the same lock as the links, so it matches the list whenever the lock
    // is free.
    __atomic_add_fetch(&c->cached, 1, __ATOMIC_RELAXED);
    bucket_insert(c, b);
    list_append(c, b);
    take(b, out);
    nexora_spin_unlock(&c->lock);
    return 0;
}

// Creates a block at the next unused key in lo up to but not including hi, going round from the
// cursor. With lo 10, hi 13 and cursor 12 it tries 12, 10 and 11; if all are taken, the cursor is
// back at 12 and the result is -EEXIST. The range must hold at least one key.
QTX_API int qtx_mblk_alloc_free_key(qtx_log *log, int category, qtx_mblk **out, u64 lo, u64 hi, u64 *cursor) {
    if (*cursor < lo || *cursor >= hi)
        *cursor = lo;
    const u64 start = *cursor;
    int rc = -EEXIST;
    do {
        // The cursor moves on before the attempt, so the next call begins past this key whether it
        // succeeded or not. Any error but -EEXIST ends the search at once.
        const u64 a = *cursor;
        *cursor = a + 1 >= hi ? lo : a + 1;
        rc = qtx_mblk_alloc(out, log, category, a, QTX_MBLK_CREATE);
    } while (rc == -EEXIST && *cursor != start);
    return rc;
}

// Works without the cache's lock, so the caller must already be sure that the block cannot be
// evicted, usually by holding a reference.
QTX_API void qtx_mblk_hold(qtx_mblk *block) { __atomic_add_fetch(&block->refs, 1, __ATOMIC_SEQ_CST); }

// Reaching zero frees nothing: the block stays cached and can be found again until it is evicted
// or the cache is dropped.
QTX_API void qtx_mblk_put(qtx_log *, qtx_mblk *block) { __atomic_sub_fetch(&block->refs, 1, __ATOMIC_SEQ_CST); }

// Counts users of the page separately from references to the block. Eviction looks at the
// references alone, so the caller must hold one of those too for as long as it uses the page.
QTX_API u8 *qtx_mblk_get(qtx_mblk *block) {
    __atomic_add_fetch(&block->data_refs, 1, __ATOMIC_SEQ_CST);
    return block->data;
}

// Pairs with qtx_mblk_get and clears the caller's pointer so that it is not used afterwards. The
// block reference is left in place.
QTX_API void qtx_mblk_release(qtx_log *, qtx_mblk *block, u8 **data) {
    if (data)
        *data = nullptr;
    __atomic_sub_fetch(&block->data_refs, 1, __ATOMIC_SEQ_CST);
}

QTX_API u8 *qtx_mblk_data(qtx_mblk *block) { return block->data; }

QTX_API u64 qtx_mblk_key(const qtx_mblk *block) { return block->address; }

QTX_API void qtx_mblk_mark_dirty(qtx_mblk *block) { __atomic_fetch_or(&block->flags, QTX_MBLK_DIRTY, __ATOMIC_SEQ_CST); }

// Unlike qtx_mblk_get it does not count a page user. A block without references is merely reported
// with the caller's name and line, and its page is returned all the same.
QTX_API u8 *qtx_mblk_get_checked(qtx_mblk *block, const char *caller, int line) {
    if (__atomic_load_n(&block->refs, __ATOMIC_SEQ_CST) == 0)
        kqtx_print(kMsgGetUnreferenced, (unsigned long)block->address, caller, line);
    return block->data;
}

QTX_API u32 qtx_mblk_refcount(const qtx_mblk *block) { return __atomic_load_n(&block->refs, __ATOMIC_SEQ_CST); }

// The answer is a snapshot: without a reference the block may be gone, or a new one created, as
// soon as the lock is dropped.
QTX_API int qtx_mblk_exists(qtx_log *log, u64 address) {
    qtx_mblk_cache *c = cache_of(log);
    nexora_spin_lock(&c->lock);
    const bool found = find(c, address) != nullptr;
    nexora_spin_unlock(&c->lock);
    return found ? 1 : 0;
}

// The block must still be in the cache, since it is read without a lookup; qtx_mblk_evict_key
// suits a caller that knows only the address. Lookups raise the count under this lock, so a zero
// seen here cannot be turned into a reference by one. The dirty flag is not consulted, and nothing
// is written out.
QTX_API int qtx_mblk_evict(qtx_log *log, qtx_mblk *block) {
    qtx_mblk_cache *c = cache_of(log);
    nexora_spin_lock(&c->lock);
    if (__atomic_load_n(&block->refs, __ATOMIC_SEQ_CST) != 0) {
        nexora_spin_unlock(&c->lock);
        return -EBUSY;
    }
    __atomic_sub_fetch(&c->cached, 1, __ATOMIC_RELAXED);
    free_block(log, block);
    nexora_spin_unlock(&c->lock);
    return 0;
}

QTX_API int qtx_mblk_evict_key(qtx_log *log, u64 address) {
    qtx_mblk_cache *c = cache_of(log);
    nexora_spin_lock(&c->lock);
    qtx_mblk *b = find(c, address);
    if (!b) {
        nexora_spin_unlock(&c->lock);
        return -ENOENT;
    }
    // Looked up and evicted under one hold of the lock, so that the block cannot go in between.
    if (__atomic_load_n(&b->refs, __ATOMIC_SEQ_CST) != 0) {
        nexora_spin_unlock(&c->lock);
        return -EBUSY;
    }
    __atomic_sub_fetch(&c->cached, 1, __ATOMIC_RELAXED);
    free_block(log, b);
    nexora_spin_unlock(&c->lock);
    return 0;
}

// Zeroes a cached block and marks it dirty. An absent one is not created: the result is then
// -ENOENT. The reference from the lookup keeps the page in place while it is cleared.
QTX_API int qtx_mblk_clear(qtx_log *log, int category, u64 address) {
    qtx_mblk *b = nullptr;
    int rc = qtx_mblk_alloc(&b, log, category, address, QTX_MBLK_LOOKUP);
    if (rc)
        return rc;
    kqtx_memset(b->data, 0, QTX_MBLK_BYTES);
    qtx_mblk_mark_dirty(b);
    qtx_mblk_put(log, b);
    return 0;
}

// Moves a block to another address with its page, references and list place unchanged. A taken
// address gives -EEXIST, and so does the block's own, because the lookup finds the block itself.
QTX_API int qtx_mblk_rekey(qtx_log *log, qtx_mblk *block, u64 address) {
    qtx_mblk_cache *c = cache_of(log);
    nexora_spin_lock(&c->lock);
    if (find(c, address)) {
        nexora_spin_unlock(&c->lock);
        return -EEXIST;
    }
    bucket_remove(block);
    // The address may change only while the block is out of its bucket: the bucket is computed
    // from it, and a block left in the old one would be missed by later lookups.
    block->address = address;
    bucket_insert(c, block);
    nexora_spin_unlock(&c->lock);
    return 0;
}

// Frees every block whatever its reference count or dirty flag, so no user and no write in flight
// may remain.
QTX_API int qtx_mblk_drop_all(qtx_log *log) {
    qtx_mblk_cache *c = cache_of(log);
    nexora_spin_lock(&c->lock);
    while (c->list.list_next != &c->list) {
        __atomic_sub_fetch(&c->cached, 1, __ATOMIC_RELAXED);
        free_block(log, c->list.list_next);
    }
    nexora_spin_unlock(&c->lock);
    return 0;
}

// Walks without the cache's lock, so the visitor may call functions that take it, while the caller
// has to keep others from changing the list. A visitor's 1 ends the walk early as success; any
// other nonzero result ends it and is returned.
QTX_API int qtx_mblk_for_each(qtx_log *log, qtx_mblk_visit_fn fn, void *arg) {
    qtx_mblk_cache *c = cache_of(log);
    int rc = 0;
    for (qtx_mblk *b = c->list.list_next; b != &c->list;) {
        // Fetched before the visit, so the visitor may let go of the current block and evict it.
        qtx_mblk *next = b->list_next;
        // The walk does not drop this reference. It passes to the visitor, which can hand it on to
        // qtx_mblk_write or put it.
        qtx_mblk_hold(b);
        rc = fn(log, b, arg, rc);
        if (rc)
            return rc == 1 ? 0 : rc;
        b = next;
    }
    return 0;
}

// A linear search by page address, without the lock and without taking a reference. Finding
// nothing still returns 0, so the caller has to test the out pointer.
QTX_API int qtx_mblk_find_by_data(qtx_log *log, const void *data, qtx_mblk **out) {
    qtx_mblk_cache *c = cache_of(log);
    *out = nullptr;
    for (qtx_mblk *b = c->list.list_next; b != &c->list; b = b->list_next)
        if (b->data == data) {
            *out = b;
            break;
        }
    return 0;
}

// Consumes one reference to the block on every path: the early failures put it here, and once
// submitted it belongs to write_done. The caller must not put it again, even when an error is
// returned.
QTX_API int qtx_mblk_write(qtx_log *log, qtx_mblk *block) {
    nexora_channel *chan = chan_of(log);
    nexora_ioctx *ctx = qtx_request_get(chan, QTX_REQ_WAIT);
    if (!ctx) {
        qtx_mblk_put(log, block);
        return -ENOMEM;
    }
    pellark_request *req = ctx->request;
    if (req->sgl && req->sgl->num_used == 0) {
        int rc = kqtx_sgl_map_page(req->sgl, kqtx_page_from_virt(block->data), 0, QTX_MBLK_BYTES);
        if (rc) {
            qtx_request_put(req);
            qtx_mblk_put(log, block);
            return rc;
        }
    }
    qtx_ll_request_init_append(req, QTX_SYNC_MODE_KEEP);
    const qtx_log_sizes &z = log->sizes;
    // The first field packs two sizes into one word, the header in the low 32 bits and the summary
    // in the high ones: 16 and 32 become 0x0000002000000010.
    const qtx_pkt_geom geom{(u64)z.header_bytes2 | (u64)z.summary_bytes2 << 32, z.mblk_bytes, z.mblk_entry_bytes};
    qtx_ll_request_set_packets(req, &geom, QTX_MBLK_PACKET_TYPE, 1, block->address);
    req->callback = write_done;
    // The block stays referenced while its page is being written.
    auto *w = reinterpret_cast<write_ctx *>(ctx->submitter);
    w->log = log;
    w->block = block;
    // Checked before the write is counted, because no callback will run for it: request and
    // reference are undone by hand.
    if (!chan->issue) {
        qtx_request_put(req);
        qtx_mblk_put(log, block);
        return -EIO;
    }
    // Every outcome from here on, a refusal by validation included, comes through the callback.
    __atomic_add_fetch(&log->mblk_writes, 1u, __ATOMIC_SEQ_CST);
    // The callback may have run by the time this returns, so neither the block nor the request may
    // be touched after it. That is also why the write was counted beforehand.
    int rc = qtx_req_submit(req);
    qtx_worker_kick(chan);
    return rc;
}

// Read without the lock, so it may be out of date at once. A log with no cache counts as empty.
QTX_API u64 qtx_mblk_count(qtx_log *log) {
    qtx_mblk_cache *c = cache_of(log);
    return c ? __atomic_load_n(&c->cached, __ATOMIC_RELAXED) : 0;
}

QTX_API u32 qtx_mblk_sectors_per_block(qtx_log *log) {
    qtx_mblk_cache *c = cache_of(log);
    return c ? c->sectors_per_block : 0;
}

QTX_API u64 qtx_mblk_cache_stats(qtx_log *log) {
    qtx_mblk_cache *c = cache_of(log);
    return c ? qtx_fpa_free_bytes(&c->pages) : 0;
}
