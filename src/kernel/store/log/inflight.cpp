// The in-flight table: buckets by first block, the large list, and the overlap query.
#include "store/log/inflight.h"

#include <string.h>

#include "channel/submit.h"
#include "devkit/mem.h"

namespace {

constexpr const char *kLockName = "qtx_inflight";
constexpr const char *kCopyLockName = "qtx_inflight_copy";
constexpr const char *kCopyCvName = "qtx_inflight_copy_cv";
// A writer behind a copy looks again at least this often.
constexpr u64 kCopyWaitUsec = 2000;

bool overlaps(const qtx_inflight_entry *e, u64 first, u64 count) {
    return e->first < first + count && first < e->first + e->count;
}

// The entry is in the table before the copies are looked at: a copy checked against the table
// after this point sees it, and one entered before is seen here. The count is read with a
// read-modify-write, which the copy's own increment is ordered against.
void fence_entry(qtx_inflight *t, const qtx_inflight_entry *e) {
    if (e->count && __atomic_fetch_add(&t->copy_count, 0u, __ATOMIC_SEQ_CST))
        qtx_inflight_copy_wait(t, e->first, e->count);
}

u32 bucket_of(const qtx_inflight *t, u64 block) {
    const u64 b = block / t->width;
    return b < t->nbuckets - 1 ? (u32)b : t->nbuckets - 1;
}

bool is_large(const qtx_inflight_entry *e) { return e->count > QTX_INFLIGHT_LARGE_BLOCKS; }

qtx_inflight_entry *entry_of(qtx_req_list *n) { return QTX_REQ_CONTAINER(n, qtx_inflight_entry, link); }

// The lowest-starting overlap of [first, end) seen so far, the longer one for equal starts.
struct overlap {
    bool found = false;
    u64 start = 0;
    u64 count = 0;
};

// Walks one list (its lock held) into the overlap found so far. Written so that a range reaching
// the end of the block space does not wrap.
void merge_list(qtx_req_list *head, u64 first, u64 end, overlap *o) {
    for (qtx_req_list *n = head->next; n != head; n = n->next) {
        const qtx_inflight_entry *e = entry_of(n);
        const u64 s = e->first;
        if (s >= end || (s < first && first - s >= e->count))
            continue;
        if (!o->found || s < o->start || (s == o->start && e->count > o->count)) {
            o->found = true;
            o->start = s;
            o->count = e->count;
        }
    }
}

// The overlap, clipped to [first, end), and where it begins.
u64 clip(const overlap &o, u64 first, u64 end, u64 *offset) {
    const u64 s = o.start, l = o.count;
    if (first > s) {
        if (offset)
            *offset = 0;
        return l > end - s ? end - first : l - (first - s);
    }
    if (offset)
        *offset = s - first;
    return l > end - s ? end - s : l;
}

}  // namespace

QTX_API int qtx_inflight_init(qtx_inflight *t, u64 capacity) {
    u32 n = QTX_INFLIGHT_BUCKETS_MAX;
    while (n > 1 && capacity / n < QTX_INFLIGHT_BUCKET_BLOCKS_MIN)
        n /= 2;
    // A device smaller than one bucket's minimum still gets one bucket, at least a block wide,
    // so that no block ever divides by zero.
    u64 width = capacity / n;
    if (!width)
        width = 1;

    t->nbuckets = 0;
    t->buckets = nullptr;
    t->width = width;
    qtx_req_list_init(&t->large);
    nexora_init_spin(&t->large_lock, kLockName);
    __atomic_store_n(&t->large_count, 0u, __ATOMIC_RELAXED);

    const size_t bytes = sizeof(qtx_inflight_bucket) * n;
    auto *b = static_cast<qtx_inflight_bucket *>(kqtx_vmalloc(bytes));
    if (!b) {
        nexora_destroy_spin(&t->large_lock);
        return -ENOMEM;
    }
    qtx_req_list_init(&t->copies);
    nexora_init_spin(&t->copy_lock, kCopyLockName);
    nexora_condvar_init(&t->copy_cv, kCopyCvName);
    __atomic_store_n(&t->copy_count, 0u, __ATOMIC_RELAXED);
    memset(b, 0, bytes);
    for (u32 i = 0; i < n; i++) {
        qtx_req_list_init(&b[i].list);
        nexora_init_spin(&b[i].lock, kLockName);
    }
    t->buckets = b;
    t->nbuckets = n;
    return 0;
}

QTX_API void qtx_inflight_destroy(qtx_inflight *t) {
    if (!t->buckets)
        return;
    for (u32 i = 0; i < t->nbuckets; i++)
        nexora_destroy_spin(&t->buckets[i].lock);
    nexora_destroy_spin(&t->large_lock);
    nexora_destroy_spin(&t->copy_lock);
    nexora_condvar_destroy(&t->copy_cv);
    kqtx_vfree(t->buckets, sizeof(qtx_inflight_bucket) * t->nbuckets);
    t->buckets = nullptr;
    t->nbuckets = 0;
}

QTX_API void qtx_inflight_insert(qtx_inflight *t, qtx_inflight_entry *e) {
    if (!e->count)
        return;
    if (is_large(e)) {
        nexora_spin_lock_irqsave(&t->large_lock);
        qtx_req_list_add_before(&e->link, &t->large);
        __atomic_add_fetch(&t->large_count, 1u, __ATOMIC_SEQ_CST);
        nexora_spin_unlock_irqrestore(&t->large_lock);
        return;
    }
    qtx_inflight_bucket *b = &t->buckets[bucket_of(t, e->first)];
    nexora_spin_lock_irqsave(&b->lock);
    qtx_req_list_add_before(&e->link, &b->list);
    nexora_spin_unlock_irqrestore(&b->lock);
}

QTX_API void qtx_inflight_remove(qtx_inflight *t, qtx_inflight_entry *e) {
    if (!e->count)
        return;
    // An entry that was never entered, or is out already, must not count the large list down.
    if (is_large(e)) {
        nexora_spin_lock_irqsave(&t->large_lock);
        if (!qtx_req_list_empty(&e->link)) {
            qtx_req_list_del(&e->link);
            __atomic_sub_fetch(&t->large_count, 1u, __ATOMIC_SEQ_CST);
        }
        nexora_spin_unlock_irqrestore(&t->large_lock);
        return;
    }
    qtx_inflight_bucket *b = &t->buckets[bucket_of(t, e->first)];
    nexora_spin_lock_irqsave(&b->lock);
    if (!qtx_req_list_empty(&e->link))
        qtx_req_list_del(&e->link);
    nexora_spin_unlock_irqrestore(&b->lock);
}

QTX_API int qtx_inflight_insert_one(qtx_inflight *t, pellark_request *req) {
    if (!req->ioctx)
        return -EINVAL;
    // A channel without issue queues hands the request back untouched; its range must not stay
    // behind in the table with nothing to remove it.
    if (!req->channel || !req->channel->issue)
        return -EIO;
    qtx_inflight_entry *e = qtx_inflight_ioctx_entry(req->ioctx);
    qtx_inflight_insert(t, e);
    fence_entry(t, e);
    // The request may be complete and back in the pool once this returns.
    return qtx_req_submit_deferred(req);
}

QTX_API int qtx_inflight_insert_chain(qtx_inflight *t, pellark_request *head) {
    if (!head->channel || !head->channel->issue)
        return -EIO;
    pellark_request *r = head;
    do {
        if ((r->flags & QTX_REQF_INLINE) && r->length > QTX_INFLIGHT_INLINE_BYTES)
            return -EINVAL;
        r = qtx_req_chain_next(r);
    } while (r != head);
    r = head;
    do {
        qtx_inflight_insert(t, qtx_inflight_req_entry(r));
        r = qtx_req_chain_next(r);
    } while (r != head);
    r = head;
    do {
        fence_entry(t, qtx_inflight_req_entry(r));
        r = qtx_req_chain_next(r);
    } while (r != head);
    return qtx_req_submit_deferred(head);
}

QTX_API void qtx_inflight_remove_entry(qtx_inflight *t, qtx_inflight_entry *e) { qtx_inflight_remove(t, e); }

QTX_API void qtx_inflight_remove_chain(qtx_inflight *t, pellark_request *head) {
    pellark_request *r = head;
    do {
        qtx_inflight_remove(t, qtx_inflight_req_entry(r));
        r = qtx_req_chain_next(r);
    } while (r != head);
}

QTX_API void qtx_inflight_copy_insert(qtx_inflight *t, qtx_inflight_entry *e) {
    if (!e->count || !t->buckets)
        return;
    nexora_spin_lock_irqsave(&t->copy_lock);
    qtx_req_list_add_before(&e->link, &t->copies);
    __atomic_add_fetch(&t->copy_count, 1u, __ATOMIC_SEQ_CST);
    nexora_spin_unlock_irqrestore(&t->copy_lock);
}

QTX_API void qtx_inflight_copy_remove(qtx_inflight *t, qtx_inflight_entry *e) {
    if (!t->buckets)
        return;
    nexora_spin_lock_irqsave(&t->copy_lock);
    if (!qtx_req_list_empty(&e->link)) {
        qtx_req_list_del(&e->link);
        __atomic_sub_fetch(&t->copy_count, 1u, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&t->copy_cv);
    }
    nexora_spin_unlock_irqrestore(&t->copy_lock);
}

QTX_API void qtx_inflight_copy_wait(qtx_inflight *t, u64 first, u64 count) {
    if (!count || !t->buckets)
        return;
    if (count > ~0ull - first)
        count = ~0ull - first;
    nexora_spin_lock_irqsave(&t->copy_lock);
    for (;;) {
        bool busy = false;
        for (qtx_req_list *n = t->copies.next; n != &t->copies && !busy; n = n->next)
            busy = overlaps(entry_of(n), first, count);
        if (!busy)
            break;
        nexora_condvar_timedwait(&t->copy_cv, &t->copy_lock, kCopyWaitUsec);
    }
    nexora_spin_unlock_irqrestore(&t->copy_lock);
}

QTX_API u64 qtx_inflight_find_overlap(qtx_inflight *t, u64 first, u64 count, u64 *offset) {
    if (!count || !t->buckets)
        return 0;
    // A query running past the last block stops there.
    if (count > ~0ull - first)
        count = ~0ull - first;
    const u64 end = first + count;

    // A range short enough for a bucket that overlaps `first` starts at most
    // QTX_INFLIGHT_LARGE_BLOCKS - 1 blocks before it.
    u32 from = 0;
    if (bucket_of(t, first) && first >= QTX_INFLIGHT_LARGE_BLOCKS - 1)
        from = bucket_of(t, first - (QTX_INFLIGHT_LARGE_BLOCKS - 1));
    const u32 to = bucket_of(t, end - 1);

    overlap o;
    if (__atomic_load_n(&t->large_count, __ATOMIC_SEQ_CST)) {
        nexora_spin_lock_irqsave(&t->large_lock);
        merge_list(&t->large, first, end, &o);
        nexora_spin_unlock_irqrestore(&t->large_lock);
    }
    for (u32 i = from; i <= to; i++) {
        qtx_inflight_bucket *b = &t->buckets[i];
        nexora_spin_lock_irqsave(&b->lock);
        merge_list(&b->list, first, end, &o);
        nexora_spin_unlock_irqrestore(&b->lock);
        // Later buckets hold only ranges that start at or after the next bucket's first block, so
        // an overlap starting before it is the first; one from the large list that starts further
        // on may still be undercut by a bucket still to come.
        if (o.found && (i == to || o.start < (u64)(i + 1) * t->width))
            return clip(o, first, end, offset);
    }
    return 0;
}
