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

namespace {

// The image a location holds now, as the cache keeps it: version-1 images of the I2C places are
// converted. 0, or non-zero when the location could not be read.
int read_for_cache(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_image *image, u8 *converted) {
    qtx_mid_image_init(image);
    if (qtx_mid_read_location(p, loc, image)) return 1;
    *converted = 0;
    if (image->data[0] < 2 && qtx_mid1_convert(image, loc) == 0) *converted = 1;
    return 0;
}

void unlink_entry(qtx_mid_cache_entry *e) {
    e->link.prev->next = e->link.next;
    e->link.next->prev = e->link.prev;
}

}  // namespace

QTX_API int qtx_mid_cache_get_locked(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_cache_entry **entry) {
    qtx_mid_cache *c = p->cache;
    for (host_list *l = c->entries.next; l != &c->entries; l = l->next) {
        qtx_mid_cache_entry *e = entry_of(l);
        if (qtx_mid_location_compare(&e->location, loc)) {
            *entry = e;
            return 0;
        }
    }
    if (p->ctl_lock_count && __atomic_load_n(p->ctl_lock_count, __ATOMIC_RELAXED)) {
        kqtx_print(QTX_INF "Cannot read non-cached MID in lock mode.\n");
        return -22;
    }
    qtx_mid_cache_entry *e = (qtx_mid_cache_entry *)kqtx_malloc(sizeof *e);
    if (!e) return 1;
    memset(e, 0, sizeof *e);
    e->location = *loc;
    if (read_for_cache(p, loc, &e->image, &e->converted)) {
        kqtx_free(e, sizeof *e);
        return 1;
    }
    list_append(&c->entries, &e->link);
    *entry = e;
    return 0;
}

QTX_API int qtx_mid_cache_get(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_cache_entry **entry) {
    qtx_mid_cache *c = p->cache;
    if (!c) return 1;
    nexora_rwsem_down_write(&c->lock);
    const int rc = qtx_mid_cache_get_locked(p, loc, entry);
    nexora_rwsem_up_write(&c->lock);
    return rc;
}

QTX_API void qtx_mid_cache_refresh(qtx_mid_pipeline *p, const qtx_mid_location *loc) {
    qtx_mid_cache *c = p->cache;
    if (!c) return;
    nexora_rwsem_down_write(&c->lock);
    qtx_mid_cache_entry *found = nullptr;
    for (host_list *l = c->entries.next; l != &c->entries; l = l->next)
        if (qtx_mid_location_compare(&entry_of(l)->location, loc)) {
            found = entry_of(l);
            break;
        }
    if (found) {
        // Read anew where the board may be read; where it may not (lock mode) or the read fails,
        // the entry goes, and the next read meets the board or fails, never the old image.
        const bool locked = p->ctl_lock_count && __atomic_load_n(p->ctl_lock_count, __ATOMIC_RELAXED);
        qtx_mid_image *fresh = locked ? nullptr : (qtx_mid_image *)kqtx_malloc(sizeof *fresh);
        u8 converted = 0;
        if (fresh && read_for_cache(p, loc, fresh, &converted) == 0) {
            memcpy(&found->image, fresh, sizeof *fresh);
            found->converted = converted;
        } else {
            unlink_entry(found);
            kqtx_free(found, sizeof *found);
        }
        if (fresh) kqtx_free(fresh, sizeof *fresh);
    }
    nexora_rwsem_up_write(&c->lock);
}

QTX_API int qtx_mid_read_image(qtx_mid_pipeline *p, const qtx_mid_location *loc, qtx_mid_image *out) {
    qtx_mid_cache *c = p->cache;
    if (!c) return -14;
    // Copied under the lock: a refresh or a clear may replace or free the entry once it is let go.
    nexora_rwsem_down_write(&c->lock);
    qtx_mid_cache_entry *e = nullptr;
    const int rc = qtx_mid_cache_get_locked(p, loc, &e);
    if (!rc) memcpy(out, &e->image, sizeof *out);
    nexora_rwsem_up_write(&c->lock);
    return rc ? -14 : 0;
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
