// Object caches over the page pool.
//
// Four lists of entries: every page the cache took (data and bookkeeping pages), spare entries
// for that list, available entries, and the free objects oldest first. Entries are cut from
// bookkeeping pages: one made for the page list records itself in its first entry and gives the
// rest to the spares; one made for available entries is recorded like a data page and gives all
// of its entries to the available ones.
#include "devkit/cache.h"

#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sync.h"

struct kqtx_cache_entry {
    kqtx_cache_entry *next;
    kqtx_cache_entry *prev;
    u64 value;  // a page frame number on the page list, an object's address on the free list
};
static_assert(sizeof(kqtx_cache_entry) == 24);

struct kqtx_cache_internal {
    kqtx_cache_entry pages;  // list heads
    kqtx_cache_entry spare;
    kqtx_cache_entry avail;
    kqtx_cache_entry free;
    nexora_spinlock lock;  // "kc~lck"
    u32 align;
    u32 size;
};

namespace {

constexpr u32 kEntriesPerPage = QTX_PAGE_SIZE / sizeof(kqtx_cache_entry);  // 170
constexpr int kFlagsMaySleep = 1;

void list_init(kqtx_cache_entry *h) { h->next = h->prev = h; }
bool list_empty(const kqtx_cache_entry *h) { return h->next == h; }

void list_add_head(kqtx_cache_entry *h, kqtx_cache_entry *e) {
    e->next = h->next;
    e->prev = h;
    h->next->prev = e;
    h->next = e;
}

void list_add_tail(kqtx_cache_entry *h, kqtx_cache_entry *e) {
    e->prev = h->prev;
    e->next = h;
    h->prev->next = e;
    h->prev = e;
}

void list_del(kqtx_cache_entry *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
}

kqtx_cache_entry *list_take_first(kqtx_cache_entry *h) {
    if (list_empty(h)) return nullptr;
    kqtx_cache_entry *e = h->next;
    list_del(e);
    return e;
}

u64 round_up(u64 x, u64 a) { return (x + a - 1) / a * a; }

// The address of a new page of the cache, recorded on the page list; nullptr when none is to be
// had. With the cache's lock held; a caller that may sleep has it dropped while it waits.
void *new_page(kqtx_cache_internal *c, bool may_sleep) {
    if (list_empty(&c->spare)) {
        u64 bk = kqtx_alloc_0_page(KQTX_PAGE_NOWAIT);
        if (!bk) return nullptr;
        auto *entries = static_cast<kqtx_cache_entry *>(kqtx_page_address(bk));
        entries[0].value = bk;
        list_add_head(&c->pages, &entries[0]);
        for (u32 i = 1; i < kEntriesPerPage; ++i) list_add_tail(&c->spare, &entries[i]);
        if (list_empty(&c->spare)) {
            kqtx_print(QTX_ERR "NULL list head after successful expansion of list?!\n");
            return nullptr;
        }
    }
    kqtx_cache_entry *e = list_take_first(&c->spare);
    u64 pfn;
    if (may_sleep) {
        nexora_spin_unlock(&c->lock);
        pfn = kqtx_alloc_0_page(kFlagsMaySleep);
        nexora_spin_lock(&c->lock);
    } else {
        pfn = kqtx_alloc_0_page(KQTX_PAGE_NOWAIT);
    }
    if (!pfn) {
        list_add_head(&c->spare, e);
        return nullptr;
    }
    e->value = pfn;
    list_add_head(&c->pages, e);
    return kqtx_page_address(pfn);
}

// An entry for the free list, taken from the available ones (a new bookkeeping page is taken
// without waiting when there are none); nullptr when none is to be had.
kqtx_cache_entry *available_entry(kqtx_cache_internal *c) {
    nexora_spin_lock(&c->lock);
    if (list_empty(&c->avail)) {
        auto *entries = static_cast<kqtx_cache_entry *>(new_page(c, false));
        if (!entries) {
            nexora_spin_unlock(&c->lock);
            return nullptr;
        }
        for (u32 i = 0; i < kEntriesPerPage; ++i) list_add_tail(&c->avail, &entries[i]);
        if (list_empty(&c->avail)) {
            kqtx_print(QTX_ERR "NULL list head after successful avail list expansion?!\n");
            nexora_spin_unlock(&c->lock);
            return nullptr;
        }
    }
    kqtx_cache_entry *e = list_take_first(&c->avail);
    nexora_spin_unlock(&c->lock);
    return e;
}

// Cuts one new data page into objects on the free list.
int expand_free_list(kqtx_cache_internal *c, bool may_sleep) {
    if (!c) return -EINVAL;
    nexora_spin_lock(&c->lock);
    void *page = new_page(c, may_sleep);
    nexora_spin_unlock(&c->lock);
    if (!page) return -ENOMEM;
    u64 base = reinterpret_cast<uintptr_t>(page);
    u64 start = base;
    u64 size = c->size;
    if (c->align >= 2) {
        start = round_up(base, c->align);
        size = round_up(size, c->align);
    }
    u64 objects = (QTX_PAGE_SIZE - (start - base)) / size;
    for (u64 i = 0; i < objects; ++i) {
        kqtx_cache_entry *e = available_entry(c);
        if (!e) break;
        e->value = start + i * size;
        nexora_spin_lock(&c->lock);
        list_add_tail(&c->free, e);
        nexora_spin_unlock(&c->lock);
    }
    return 0;
}

// Gives every page on the page list back. The page list's own entries live in its bookkeeping
// pages, so those go last, once no entry in them is still to be read.
void release_pages(kqtx_cache_internal *c) {
    kqtx_cache_entry bookkeeping;
    list_init(&bookkeeping);
    kqtx_cache_entry *next;
    for (kqtx_cache_entry *e = c->pages.next; e != &c->pages; e = next) {
        next = e->next;
        if (kqtx_page_from_virt(e) == e->value) {
            list_del(e);
            list_add_tail(&bookkeeping, e);
        } else {
            kqtx_free_page(e->value);
        }
    }
    // Each of these is the first entry of its own page: nothing still to be read is freed with it.
    for (kqtx_cache_entry *e = bookkeeping.next; e != &bookkeeping; e = next) {
        next = e->next;
        kqtx_free_page(e->value);
    }
    list_init(&c->pages);
}

// Whether every page holds at least one object of this geometry.
bool geometry_fits(u32 size, u32 align) {
    if (size == 0) return false;
    if (align < 2) return size <= QTX_PAGE_SIZE;
    // Pages are page-aligned: a power-of-two alignment up to a page puts the first object at the
    // page's start on every page.
    if ((align & (align - 1)) != 0 || align > QTX_PAGE_SIZE) return false;
    return round_up(size, align) <= QTX_PAGE_SIZE;
}

}  // namespace

QTX_API int __kqtx_create_cache(kqtx_cache *cache, const char *name, u32 size, u32 align) {
    if (!cache) return -EINVAL;
    cache->internal = nullptr;
    u32 n = 0;
    for (; name && n < KQTX_CACHE_NAME_MAX - 1 && name[n]; ++n) cache->name[n] = name[n];
    cache->name[n] = '\0';
    // A page that holds no object would be taken by every allocation and never give one.
    if (!geometry_fits(size, align)) return -EINVAL;

    auto *c = static_cast<kqtx_cache_internal *>(kqtx_malloc(sizeof(kqtx_cache_internal)));
    if (!c) return -ENOMEM;
    c->size = size;
    c->align = align;
    list_init(&c->pages);
    list_init(&c->spare);
    list_init(&c->avail);
    list_init(&c->free);
    nexora_init_spin(&c->lock, "kc~lck");
    int rc = expand_free_list(c, true);
    if (rc != 0) {
        nexora_spin_lock(&c->lock);
        release_pages(c);
        nexora_spin_unlock(&c->lock);
        nexora_destroy_spin(&c->lock);
        kqtx_free(c, sizeof(kqtx_cache_internal));
        return rc;
    }
    cache->internal = c;
    return 0;
}

namespace {
constexpr int kExpandTries = 16;
}  // namespace

QTX_API void *kqtx_cache_alloc(kqtx_cache *cache, bool may_sleep) {
    if (!cache) return nullptr;
    kqtx_cache_internal *c = cache->internal;
    if (!c) {
        kqtx_print(QTX_INF "kqtx_cache_alloc() called with uninitialized cache.\n");
        return nullptr;
    }
    nexora_spin_lock(&c->lock);
    // Other takers may empty the list again between an expansion and our retaking the lock; the
    // cache is out of objects only when an expansion fails, or when expansions keep giving none.
    for (int tries = 0; list_empty(&c->free); tries++) {
        nexora_spin_unlock(&c->lock);
        if (tries == kExpandTries) {
            kqtx_print(QTX_ERR "NULL list head after successful free list expansion?!\n");
            kqtx_print(QTX_INF "kqtx_cache_alloc() pop_free_list() returned NULL.\n");
            return nullptr;
        }
        if (expand_free_list(c, may_sleep) != 0) {
            kqtx_print(QTX_ERR "pop_free_list() error from expand_free_list()!\n");
            kqtx_print(QTX_INF "kqtx_cache_alloc() pop_free_list() returned NULL.\n");
            return nullptr;
        }
        nexora_spin_lock(&c->lock);
    }
    kqtx_cache_entry *e = list_take_first(&c->free);
    nexora_spin_unlock(&c->lock);
    void *obj = reinterpret_cast<void *>(e->value);
    if (!obj) kqtx_print(QTX_ERR "kqtx_cache_alloc() ?! pe->pd == NULL!\n");
    nexora_spin_lock(&c->lock);
    list_add_tail(&c->avail, e);
    nexora_spin_unlock(&c->lock);
    return obj;
}

QTX_API void *kqtx_cache_alloc_node(kqtx_cache *cache, bool may_sleep, int) { return kqtx_cache_alloc(cache, may_sleep); }

QTX_API void kqtx_cache_free(kqtx_cache *cache, void *obj) {
    if (!cache || !obj || !cache->internal) return;
    kqtx_cache_internal *c = cache->internal;
    // Without an entry to record it, the object stays unused inside the cache until it is destroyed.
    kqtx_cache_entry *e = available_entry(c);
    if (!e) return;
    e->value = reinterpret_cast<uintptr_t>(obj);
    nexora_spin_lock(&c->lock);
    list_add_tail(&c->free, e);
    nexora_spin_unlock(&c->lock);
}

QTX_API void kqtx_cache_destroy(kqtx_cache *cache) {
    if (!cache) return;
    kqtx_print("destroying cache %s...\n", cache->name);
    kqtx_cache_internal *c = cache->internal;
    if (!c) return;
    nexora_spin_lock(&c->lock);
    release_pages(c);
    nexora_spin_unlock(&c->lock);
    nexora_destroy_spin(&c->lock);
    kqtx_free(c, sizeof(kqtx_cache_internal));
    cache->internal = nullptr;
    kqtx_print("cache destroyed\n");
}
