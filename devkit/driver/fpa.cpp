// Pools of preallocated pages. The pool of a preallocated channel holds what was preallocated plus
// what its users gave back, and turns to the page pool only when it is empty; the pool of any
// other channel keeps a reserve of up to 512 pages, refilled when it can be, that serves when the
// page pool has no page.
#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sync.h"

namespace {

// Hands out and takes back single pages, keeping free ones on a circular list whose links are
// written into the pages themselves, so the list needs no memory of its own. The pool's lock
// guards the list and its count together. Memory statistics follow pages drawn from the page pool,
// whether a user or the list holds them: parking a page or reusing it changes nothing, and only
// returning it to the page pool subtracts. Init comes before any other call, and destroy releases
// the pages still on the list.
constexpr int kFlagsMaySleep = 2;

bool preallocated(const qtx_fpa *pool) { return pool->owner && pool->owner->preallocated; }

qtx_memstat *stats_of(qtx_fpa *pool) { return pool->owner ? &pool->owner->memstat : nullptr; }

void *page_alloc(bool may_sleep) {
    u64 pfn = kqtx_alloc_0_page(may_sleep ? kFlagsMaySleep : KQTX_PAGE_NOWAIT);
    return pfn ? kqtx_page_address(pfn) : nullptr;
}

void page_free(void *page) { kqtx_free_page(kqtx_page_from_virt(page)); }

void list_init(qtx_fpa_page *head) { head->next = head->prev = head; }

// Overwrites the start of the page with the list node, so the page must no longer be in use.
// Insertion is at the head, which makes the list last in, first out.
void list_push(qtx_fpa_page *head, void *page) {
    auto *p = static_cast<qtx_fpa_page *>(page);
    p->self = page;
    p->next = head->next;
    p->prev = head;
    head->next->prev = p;
    head->next = p;
}

// With the pool's lock held.
void push(qtx_fpa *pool, void *page) {
    list_push(&pool->free, page);
    pool->count++;
}

// Takes the first free page and zeroes it: 0, or -ENOMEM when the pool is empty.
int pop(qtx_fpa *pool, void **out) {
    nexora_spin_lock(&pool->lock);
    qtx_fpa_page *p = pool->free.next;
    if (p == &pool->free) {
        nexora_spin_unlock(&pool->lock);
        return -ENOMEM;
    }
    p->prev->next = p->next;
    p->next->prev = p->prev;
    pool->count--;
    nexora_spin_unlock(&pool->lock);
    void *page = p->self;
    // Clears the list node and whatever the last user left. It runs after the unlock because the
    // page is already off the list and belongs to this caller alone.
    memset(page, 0, QTX_PAGE_SIZE);
    *out = page;
    return 0;
}

u64 count_of(qtx_fpa *pool) {
    nexora_spin_lock(&pool->lock);
    u64 n = pool->count;
    nexora_spin_unlock(&pool->lock);
    return n;
}

}  // namespace

QTX_API void qtx_fpa_init(qtx_fpa *pool, qtx_mem_owner *owner, void *user) {
    memset(pool, 0, sizeof *pool);
    pool->owner = owner;
    pool->user = user;
    nexora_init_spin(&pool->lock, "qtx_fpa");
    list_init(&pool->free);
    pool->count = 0;
    pool->initialised = 1;
}

QTX_API int qtx_fpa_prealloc(qtx_fpa *pool, u64 pages, bool may_sleep) {
    // An empty private list must not reach the splice below, which would link the head on this
    // stack into the pool.
    if (pages == 0) {
        qtx_memstat_add(stats_of(pool), 0);
        return 0;
    }
    // Pages gather on a private list first, so no allocation, which may sleep, happens under the
    // spin lock, and a failure part way frees them all with the pool unchanged.
    qtx_fpa_page taken;
    list_init(&taken);
    for (u64 i = 0; i < pages; ++i) {
        void *page = page_alloc(may_sleep);
        if (!page) {
            while (taken.next != &taken) {
                qtx_fpa_page *p = taken.next;
                taken.next = p->next;
                page_free(p->self);
            }
            return -ENOMEM;
        }
        list_push(&taken, page);
    }
    nexora_spin_lock(&pool->lock);
    qtx_fpa_page *first = taken.next, *last = taken.prev;
    last->next = pool->free.next;
    pool->free.next->prev = last;
    first->prev = &pool->free;
    pool->free.next = first;
    pool->count += pages;
    nexora_spin_unlock(&pool->lock);
    qtx_memstat_add(stats_of(pool), pages * QTX_PAGE_SIZE);
    return 0;
}

QTX_API int qtx_fpa_get_page(void **page, qtx_fpa *pool, bool may_sleep) {
    bool pre = preallocated(pool);
    if (pre) {
        if (pop(pool, page) == 0) {
            qtx_memstat_add(stats_of(pool), 0);
            return 0;
        }
        // The exchange lets exactly one caller see 0, so the message appears once per pool even
        // when several run dry together.
        if (!__atomic_exchange_n(&pool->warned, 1, __ATOMIC_RELAXED)) {
            const char *name = pool->owner->name ? pool->owner->name : "zpn??";
            kqtx_print(QTX_INF "%s: preallocated memory footprint exceeded\n", name);
        }
    }

    void *fresh = page_alloc(may_sleep);
    if (pre) {
        if (fresh) {
            *page = fresh;
            qtx_memstat_add(stats_of(pool), QTX_PAGE_SIZE);
            return 0;
        }
        // Second try: another user may have put a page back since the first pop found the list
        // empty.
        int rc = pop(pool, page);
        qtx_memstat_add(stats_of(pool), 0);
        return rc;
    }

    u64 bytes = fresh ? QTX_PAGE_SIZE : 0;
    int rc = 0;
    if (count_of(pool) >= QTX_FPA_RESERVE_PAGES) {
        if (fresh)
            *page = fresh;
        else
            rc = pop(pool, page);
    } else if (fresh) {
        // Top the reserve up while pages are to be had without waiting.
        void *cur = fresh;
        nexora_spin_lock(&pool->lock);
        // With 510 pages in reserve, the fresh page and the next make 512, and a third goes to the
        // caller, so three pages are counted. If an allocation fails first, the caller's page is
        // popped from the reserve instead.
        while (cur && pool->count < QTX_FPA_RESERVE_PAGES) {
            push(pool, cur);
            cur = page_alloc(false);
            if (cur) bytes += QTX_PAGE_SIZE;
        }
        nexora_spin_unlock(&pool->lock);
        if (cur)
            *page = cur;
        else
            rc = pop(pool, page);
    } else {
        rc = pop(pool, page);
    }
    qtx_memstat_add(stats_of(pool), bytes);
    return rc;
}

QTX_API int qtx_fpa_put_page(qtx_fpa *pool, void *page) {
    if (!page) return 0;
    nexora_spin_lock(&pool->lock);
    // The limit is tested under the same lock as the push, so concurrent returns cannot carry the
    // reserve past it. A preallocated pool has no limit and keeps every page.
    if (!preallocated(pool) && pool->count >= QTX_FPA_RESERVE_PAGES) {
        nexora_spin_unlock(&pool->lock);
        page_free(page);
        qtx_memstat_sub(stats_of(pool), QTX_PAGE_SIZE);
        return 0;
    }
    push(pool, page);
    nexora_spin_unlock(&pool->lock);
    return 0;
}

QTX_API u64 qtx_fpa_free_bytes(qtx_fpa *pool) { return count_of(pool) * QTX_PAGE_SIZE; }

QTX_API void qtx_fpa_destroy(qtx_fpa *pool) {
    if (!pool->initialised) return;
    nexora_spin_lock(&pool->lock);
    qtx_fpa_page *p = pool->free.next;
    u64 n = pool->count;
    list_init(&pool->free);
    pool->count = 0;
    nexora_spin_unlock(&pool->lock);
    // The detached chain still ends at the pool's own head, since resetting the head left the
    // pages' links alone; that address therefore ends the walk. Each next link is read before its
    // page is freed.
    while (p != &pool->free) {
        qtx_fpa_page *next = p->next;
        page_free(p->self);
        p = next;
    }
    qtx_memstat_sub(stats_of(pool), n * QTX_PAGE_SIZE);
    pool->initialised = 0;
    nexora_destroy_spin(&pool->lock);
}
