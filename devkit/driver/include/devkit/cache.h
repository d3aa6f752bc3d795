// Object caches: fixed-size objects cut from whole pages of the page pool. A cache only grows
// until it is destroyed; freed objects are handed out again oldest first. Its bookkeeping lives
// in pages of the page pool too, so that it needs no module heap once created.
#pragma once
#include "devkit/types.h"

struct kqtx_cache_internal;

#define KQTX_CACHE_NAME_MAX 40  // terminating zero included

struct kqtx_cache {
    kqtx_cache_internal *internal;  // none before creation and after destruction
    char name[KQTX_CACHE_NAME_MAX];
};

// An alignment of 0 or 1 packs objects from the page's start; 2 or more (a power of two) aligns
// each object and rounds its size up to it. -EINVAL when no object of that geometry fits a page,
// -ENOMEM; the handle is then left without a cache.
QTX_API int __kqtx_create_cache(kqtx_cache *cache, const char *name, u32 size, u32 align);
// The object holds whatever its last user left. A caller that may not sleep passes false, so
// that every page the call takes is taken without waiting.
QTX_API void *kqtx_cache_alloc(kqtx_cache *cache, bool may_sleep);
QTX_API void *kqtx_cache_alloc_node(kqtx_cache *cache, bool may_sleep, int node);
QTX_API void kqtx_cache_free(kqtx_cache *cache, void *obj);
QTX_API void kqtx_cache_destroy(kqtx_cache *cache);
