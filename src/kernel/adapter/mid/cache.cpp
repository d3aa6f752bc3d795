// The board's cache of record images, and the reading and writing of one location. Reading a
// location is slow (a register transaction per byte), so every image is read once and kept until
// the cache is cleared.
#include "adapter/mid/mid.h"

#include "adapter/mp/pmp.h"

#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

bool via_pmp(const qtx_mid_location *loc) { return loc->via_pmp != 0; }

// The record command's offset: the selector in its top byte.
constexpr u32 kRecordCommand = 7;
u32 record_offset(const qtx_mid_location *loc) { return (u32)loc->at.pmp.selector << 24; }

// The processor's address of a location, false when it has none.
bool pmp_address(const qtx_mid_location *loc, qtx_pmp_addr *a) {
    const u8 len = loc->at.pmp.len;
    if (!len || len > QTX_PMP_ADDR_MAX) return false;
    qtx_pmp_addr_set(a, loc->at.pmp.addr, len);
    return true;
}

void list_append(host_list *head, host_list *item) {
    item->prev = head->prev;
    item->next = head;
    head->prev->next = item;
    head->prev = item;
}

qtx_mid_cache_entry *entry_of(host_list *l) {
    return (qtx_mid_cache_entry *)((char *)l - offsetof(qtx_mid_cache_entry, link));
}

// Takes the bus for this pipeline: the mutex, then the selector.
int i2c_acquire(qtx_mid_pipeline *p) {
    if (!p->i2c || !p->i2c->bus_lock) return -14;
    qtx_i2c_bus_lock(p->i2c);
    if (qtx_i2c_mux_select(p->i2c)) {
        qtx_i2c_bus_unlock(p->i2c);
        return -14;
    }
    return 0;
}

}  // namespace

QTX_API bool qtx_mid_location_compare(const qtx_mid_location *a, const qtx_mid_location *b) {
    if (a->via_pmp != b->via_pmp) return false;
    if (via_pmp(a)) {
        u8 len = a->at.pmp.len;
        if (len != b->at.pmp.len || len > 8) return false;
        return memcmp(a->at.pmp.addr, b->at.pmp.addr, len) == 0 && a->at.pmp.selector == b->at.pmp.selector;
    }
    return a->at.i2c.addr == b->at.i2c.addr;
}

QTX_API void qtx_mid_cache_init(qtx_mid_pipeline *p) {
    if (!p->is_master || !p->cache) return;
    p->cache->entries.next = p->cache->entries.prev = &p->cache->entries;
    nexora_rwsem_init(&p->cache->lock, "MID Cache List Lock");
}

QTX_API void qtx_mid_cache_clear(qtx_mid_pipeline *p) {
    if (!p->is_master || !p->cache) return;
    qtx_mid_cache *c = p->cache;
    nexora_rwsem_down_write(&c->lock);
    while (c->entries.next != &c->entries) {
        host_list *l = c->entries.next;
        l->prev->next = l->next;
        l->next->prev = l->prev;
        kqtx_free(entry_of(l), sizeof(qtx_mid_cache_entry));
    }
    nexora_rwsem_up_write(&c->lock);
}

QTX_API void qtx_mid_cache_destroy(qtx_mid_pipeline *p) {
    qtx_mid_cache_clear(p);
    if (p->is_master && p->cache) nexora_rwsem_delete(&p->cache->lock);
}

QTX_API int qtx_mid_cache_get(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_cache_entry **entry) {
    qtx_mid_cache *c = p->cache;
    if (!c) return 1;
    nexora_rwsem_down_write(&c->lock);
    for (host_list *l = c->entries.next; l != &c->entries; l = l->next) {
        qtx_mid_cache_entry *e = entry_of(l);
        if (qtx_mid_location_compare(&e->location, loc)) {
            nexora_rwsem_up_write(&c->lock);
            *entry = e;
            return 0;
        }
    }
    if (p->ctl_lock_count && *p->ctl_lock_count) {
        kqtx_print(QTX_INF "Cannot read non-cached MID in lock mode.\n");
        nexora_rwsem_up_write(&c->lock);
        return -22;
    }
    qtx_mid_cache_entry *e = (qtx_mid_cache_entry *)kqtx_malloc(sizeof *e);
    if (!e) {
        nexora_rwsem_up_write(&c->lock);
        return 1;
    }
    memset(e, 0, sizeof *e);
    e->location = *loc;
    qtx_mid_image_init(&e->image);
    if (qtx_mid_read_location(p, loc, &e->image)) {
        kqtx_free(e, sizeof *e);
        nexora_rwsem_up_write(&c->lock);
        return 1;
    }
    e->converted = 0;
    if (e->image.data[0] < 2 && qtx_mid1_convert(&e->image, loc) == 0) e->converted = 1;
    list_append(&c->entries, &e->link);
    nexora_rwsem_up_write(&c->lock);
    *entry = e;
    return 0;
}

QTX_API int qtx_mid_read_image(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_image *out) {
    qtx_mid_cache_entry *e = nullptr;
    if (qtx_mid_cache_get(p, loc, &e)) return -14;
    memcpy(out, &e->image, sizeof *out);
    return 0;
}

QTX_API int qtx_mid_read_location(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_image *image) {
    if (via_pmp(loc)) {
        qtx_pmp_addr a;
        if (!pmp_address(loc, &a)) return -14;
        const u32 got = p->pmp ? qtx_pmp_read(p->pmp, &a, kRecordCommand, record_offset(loc), QTX_MID_DATA_SIZE, image->data) : 0;
        return got < QTX_MID_DATA_SIZE ? -5 : 0;
    }
    u32 addr = loc->at.i2c.addr;
    if (!addr) return -14;
    if (addr > 0xFF - 6) return -14;  // its pages would not all be bus addresses
    if (i2c_acquire(p)) return -14;
    int rc = qtx_eeprom_read(p->i2c, (u8)addr, 0, image->data, QTX_MID_DATA_SIZE);
    qtx_i2c_bus_unlock(p->i2c);
    return rc;
}

QTX_API int qtx_mid_write_bytes(qtx_mid_pipeline *p, const qtx_mid_location *loc, const qtx_mid_image *image) {
    if (via_pmp(loc)) {
        qtx_pmp_addr a;
        const u32 used = image->used < QTX_MID_DATA_SIZE ? image->used : QTX_MID_DATA_SIZE;
        if (!pmp_address(loc, &a) || !p->pmp) return -5;
        return qtx_pmp_write(p->pmp, &a, kRecordCommand, record_offset(loc), used, image->data) < used ? -5 : 0;
    }
    u32 addr = loc->at.i2c.addr;
    if (!addr || addr > 0xFF - 6) return -14;
    if (i2c_acquire(p)) return -14;
    qtx_eeprom_write_protect(p->i2c, 0);
    if (qtx_eeprom_protected(p->i2c)) {
        qtx_i2c_bus_unlock(p->i2c);
        return -1;
    }
    int rc = qtx_eeprom_write(p->i2c, (u8)addr, 0, image->data, image->used);
    u8 first = 0;
    qtx_eeprom_read(p->i2c, (u8)addr, 0, &first, 1);
    qtx_eeprom_write_protect(p->i2c, 1);
    if (!rc && !qtx_eeprom_protected(p->i2c)) rc = -2;
    qtx_i2c_bus_unlock(p->i2c);
    return rc;
}
