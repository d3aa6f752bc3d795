// Module-wide cache records: an object cache and the objects set aside from it, apart from the
// module's load chain so that the caches' users can be built without it.
#include "devkit/cache.h"
#include "devkit/module.h"
#include "devkit/sync.h"

namespace {

void list_init(host_list *l) { l->next = l->prev = l; }

}  // namespace

QTX_API int qtx_mem_cache_record_create(qtx_mem_cache_record *rec, const char *name, u32 size, u32 align) {
    nexora_init_spin(&rec->lock, "mem-cache-lock");
    list_init(&rec->set_aside);
    rec->count = 0;
    rec->size = size;
    rec->align = align;
    return __kqtx_create_cache(&rec->cache, name, size, align);
}

QTX_API void qtx_mem_cache_record_destroy(qtx_mem_cache_record *rec) {
    for (;;) {
        nexora_spin_lock(&rec->lock);
        host_list *obj = rec->set_aside.next;
        bool empty = obj == &rec->set_aside;
        if (!empty) {
            obj->prev->next = obj->next;
            obj->next->prev = obj->prev;
            rec->count--;
        }
        nexora_spin_unlock(&rec->lock);
        if (empty) break;
        kqtx_cache_free(&rec->cache, obj);
    }
    rec->count = 0;
    nexora_destroy_spin(&rec->lock);
    kqtx_cache_destroy(&rec->cache);
}
