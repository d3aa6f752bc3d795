// The parameter store's values, its client table and its key walks. Every operation holds
// "pps_lock" over its change and the save behind it; a save that fails puts the dictionary back as
// the saved image has it.
#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "store/device.h"
#include "store/io/bio.h"
#include "store/params/pps.h"

namespace {

// Client requests become changes to an in-memory dictionary, and to area sectors for values too
// long to sit inline, and the dictionary image is saved after each change. Setting a value runs in
// a fixed order: check the key, take the lock, check that the store is started, write any sectors,
// change the entry, save, and only then free the old value's sectors. Deleting follows the same
// order without the sector write. The client table lives in the same dictionary under class 1,
// sub-key 2, so the key walks have to step over it and the store's own items.
const char kMsgTooManySectors[] = QTX_ERR "%s Attempt to write %u sectors to the PPS. Max is %u sectors.\n";
const char kMsgNoClientIds[] = QTX_ERR "PPS: Out of client-id handles.\n";

// Rounds up, so a partly filled last sector counts as a whole one: 10000 bytes in 4096-byte
// sectors give 3. `b` must not be zero.
u64 div_up(u64 a, u64 b) { return (a + b - 1) / b; }

// A client's key: only the client classes, so that no caller reaches the store's own items (the
// tags, the copy-1 address, the count) or the client table.
int client_key(const qtx_pps_key *k, u64 *key) {
    if (!k || k->cls < QTX_PPS_CLIENT_FIRST || k->cls > QTX_PPS_CLIENT_LAST)
        return -EINVAL;
    *key = QTX_PPS_KEY(k->cls, k->sub, k->item);
    return 0;
}

// Holds "pps_lock" for the rest of the scope, so every early return releases it. qtx_pps_save()
// expects its caller to hold this lock, which is why the guard stands before the first look at the
// store and lives past the save.
struct guard {
    explicit guard(qtx_device *d) : dev(d) { nexora_mutex_lock(&dev->pps_lock); }
    ~guard() { nexora_mutex_unlock(&dev->pps_lock); }
    qtx_device *dev;
};

// Call with the lock held, and before touching dev->pps->dict: only a result of 0 means that both
// pointers are set. No store at all gives -EINVAL, a store that is not started -EEXIST.
int started(qtx_device *dev) {
    const qtx_pps *pps = dev->pps;
    if (!pps)
        return -EINVAL;
    return pps->started && pps->dict ? 0 : -EEXIST;
}

// An entry as it was, to put back after a failed save.
struct saved_entry {
    bool present;
    qtx_dict_entry e;
};

// The key is kept even when the lookup fails, because restore_entry() needs it to remove an entry
// that was not there before.
void save_entry(qtx_dict *d, u64 key, saved_entry *s) {
    memset(s, 0, sizeof *s);
    s->e.key = key;
    s->present = qtx_dict_get(d, key, &s->e.type, s->e.value, sizeof s->e.value, &s->e.valbytes) == 0;
}

// Passes the entry's bytes from offset 8, behind the key, so that type, valbytes and inline value
// go back together. A large value gets its first sector back this way, which is valid only while
// its sectors have not been freed.
void restore_entry(qtx_dict *d, const saved_entry *s) {
    if (s->present)
        qtx_dict_put(d, s->e.key, reinterpret_cast<const u8 *>(&s->e) + 8, QTX_DICT_VALUE_BYTES);
    else
        qtx_dict_remove(d, s->e.key, nullptr, nullptr, 0, nullptr);
}

// Only for entries of type LARGE; for other types these bytes are the client's own data. Copied
// with memcpy, so the value bytes need no u64 alignment.
u64 large_at(const qtx_dict_entry *e) {
    u64 at = 0;
    memcpy(&at, e->value, sizeof at);
    return at;
}

// Writes a value of `length` bytes to sectors from `at`: the whole sectors straight from the
// data, the rest in one zero-filled sector.
int write_large(qtx_device *dev, u64 at, const u8 *data, u32 length) {
    const u32 S = dev->sector_size;
    const u32 whole = length / S, rest = length % S;
    if (whole > QTX_PPS_MAX_VALUE_SECTORS) {
        kqtx_print(kMsgTooManySectors, dev->name, whole, QTX_PPS_MAX_VALUE_SECTORS);
        return -EINVAL;
    }
    int rc = whole ? qtx_blk_write_blocks(dev, at, whole, data) : 0;
    if (rc || !rest)
        return rc;
    // The last part goes through a buffer of its own, because writing a full sector straight from
    // `data` would read past its end. With 4096-byte sectors, 10000 bytes are 2 whole sectors and
    // 1808 bytes in the third.
    u8 *tail = static_cast<u8 *>(kqtx_vmalloc(S));
    if (!tail)
        return -ENOMEM;
    memset(tail, 0, S);
    memcpy(tail, data + size_t{whole} * S, rest);
    rc = qtx_blk_write_blocks(dev, at + whole, 1, tail);
    kqtx_vfree(tail, S);
    return rc;
}

int first_client(qtx_dict *d, qtx_dict_iter *it, const qtx_dict_entry **e) {
    return qtx_dict_iter_first(d, it, QTX_PPS_CLIENTS, e);
}
// Iteration from the start of the table runs on into whatever keys follow it, so each entry is
// tested here. Item 0 is only the seek position and never counts as a client.
bool is_client_entry(const qtx_dict_entry *e) {
    return QTX_PPS_KEY_CLASS(e->key) == 1 && QTX_PPS_KEY_SUB(e->key) == 2 && QTX_PPS_KEY_ITEM(e->key) &&
           e->type == QTX_PPS_TYPE_UUID;
}

int find_client_locked(qtx_dict *d, const u8 *uuid, u16 *id) {
    qtx_dict_iter it{};
    const qtx_dict_entry *e = nullptr;
    for (int rc = first_client(d, &it, &e); rc == 0; rc = qtx_dict_iter_next(d, &it, &e))
        if (is_client_entry(e) && memcmp(e->value, uuid, 16) == 0) {
            if (id)
                *id = QTX_PPS_KEY_ITEM(e->key);
            return 0;
        }
    return -ENOENT;
}

// Steps from where the iterator stands to the first key of a client class.
int walk_to_client(qtx_dict *d, qtx_dict_iter *it, int rc, const qtx_dict_entry *e, qtx_pps_walk_record *rec) {
    for (; rc == 0; rc = qtx_dict_iter_next(d, it, &e)) {
        const u16 cls = QTX_PPS_KEY_CLASS(e->key);
        if (cls < QTX_PPS_CLIENT_FIRST || cls > QTX_PPS_CLIENT_LAST)
            continue;
        rec->cls = cls;
        rec->sub = QTX_PPS_KEY_SUB(e->key);
        rec->item = QTX_PPS_KEY_ITEM(e->key);
        rec->valbytes = e->valbytes;
        rec->cursor_index = it->index;
        rec->cursor_key = it->key;
        rec->cursor_end = it->end;
        return 0;
    }
    return -ENOENT;
}

// The caller holds the lock. A store that cannot be used reads as the end of the walk, -ENOENT.
int walk_from(qtx_device *dev, u64 key, qtx_pps_walk_record *rec) {
    if (started(dev))
        return -ENOENT;
    qtx_dict *d = dev->pps->dict;
    qtx_dict_iter it{};
    const qtx_dict_entry *e = nullptr;
    const int rc = qtx_dict_iter_first(d, &it, key, &e);
    return walk_to_client(d, &it, rc, e, rec);
}

}  // namespace

// ---- values ----

QTX_API int qtx_pps_get_value(qtx_device *dev, const qtx_pps_key *k, void *buffer, u32 size, u32 *valbytes) {
    u64 key = 0;
    int rc = client_key(k, &key);
    if (rc)
        return rc;
    guard g(dev);
    if ((rc = started(dev)))
        return rc;
    qtx_pps *pps = dev->pps;
    const u32 S = dev->sector_size;
    qtx_dict_entry e{};
    if ((rc = qtx_dict_get(pps->dict, key, &e.type, e.value, sizeof e.value, &e.valbytes)))
        return rc;
    // Given before the size check, so a caller can pass size 0, take -EFBIG and learn how large a
    // buffer it needs.
    if (valbytes)
        *valbytes = e.valbytes;
    if (size < e.valbytes)
        return -EFBIG;
    if (!buffer)
        return e.valbytes ? -EINVAL : 0;
    if (e.type != QTX_PPS_TYPE_LARGE) {
        memcpy(buffer, e.value, e.valbytes < QTX_DICT_INLINE_BYTES ? e.valbytes : QTX_DICT_INLINE_BYTES);
        return 0;
    }
    const u64 at = large_at(&e);
    const u32 whole = e.valbytes / S, rest = e.valbytes % S;
    if (whole && (rc = qtx_blk_read_blocks(dev, at, whole, buffer)))
        return rc;
    if (!rest)
        return 0;
    // The last partial sector is read into a separate buffer, since a full sector read into the
    // caller's buffer could run past its end.
    u8 *tail = static_cast<u8 *>(kqtx_vmalloc(S));
    if (!tail)
        return -ENOMEM;
    rc = qtx_blk_read_blocks(dev, at + whole, 1, tail);
    if (!rc)
        memcpy(static_cast<u8 *>(buffer) + size_t{whole} * S, tail, rest);
    kqtx_vfree(tail, S);
    return rc;
}

QTX_API int qtx_pps_set_value(qtx_device *dev, const qtx_pps_key *k, const void *data, u32 length) {
    u64 key = 0;
    int rc = client_key(k, &key);
    if (rc)
        return rc;
    if (!data || !length)
        return -EINVAL;
    guard g(dev);
    if ((rc = started(dev)))
        return rc;
    qtx_pps *pps = dev->pps;
    const u32 S = dev->sector_size;
    u64 at = 0, n = 0;
    if (length > QTX_DICT_INLINE_BYTES) {
        n = div_up(length, S);
        // Too little space in total is -EFBIG; enough space but no single extent long enough is
        // -ENOSPC, as a value must be contiguous. Two free extents of 5 sectors give the second
        // result for a value of 6.
        if (n > pps->free_total)
            return -EFBIG;
        const qtx_pps_extent *fit = pps->extents;
        while (fit && fit->length < n) fit = fit->next;
        if (!fit)
            return -ENOSPC;
        // Takes the end of the first extent that fits: from one at 100 with 50 sectors, a value of
        // 3 gets 147 to 149.
        at = fit->start + fit->length - n;
        if ((rc = qtx_pps_extent_alloc(pps, at, n)))
            return rc;
        // The data goes to newly taken sectors before any entry names them, so the old value stays
        // intact if this write or the later save fails.
        if ((rc = write_large(dev, at, static_cast<const u8 *>(data), length))) {
            qtx_pps_extent_free(pps, at, n);
            return rc;
        }
    }
    saved_entry old;
    save_entry(pps->dict, key, &old);
    if (n)
        rc = qtx_dict_set(pps->dict, key, QTX_PPS_TYPE_LARGE, &at, sizeof at, length);
    else
        rc = qtx_dict_set(pps->dict, key, QTX_PPS_TYPE_SMALL, data, length, length);
    if (!rc && (rc = qtx_pps_save(dev)))
        restore_entry(pps->dict, &old);
    // No saved image names the new sectors, so they can go back to the free list.
    if (rc) {
        if (n)
            qtx_pps_extent_free(pps, at, n);
        return rc;
    }
    // Only now does the current image no longer name the old sectors. Freed earlier, they could be
    // handed out while the old value might still have to be restored.
    if (old.present && old.e.type == QTX_PPS_TYPE_LARGE)
        qtx_pps_extent_free(pps, large_at(&old.e), div_up(old.e.valbytes, S));
    return 0;
}

QTX_API int qtx_pps_delete_value(qtx_device *dev, const qtx_pps_key *k) {
    u64 key = 0;
    int rc = client_key(k, &key);
    if (rc)
        return rc;
    guard g(dev);
    if ((rc = started(dev)))
        return rc;
    qtx_pps *pps = dev->pps;
    saved_entry old;
    save_entry(pps->dict, key, &old);
    // The result is not looked at: deleting a key that is absent still saves the image and returns
    // the save's result.
    qtx_dict_remove(pps->dict, key, nullptr, nullptr, 0, nullptr);
    // The sectors stay taken until the image that no longer names them is on the flash.
    if ((rc = qtx_pps_save(dev))) {
        restore_entry(pps->dict, &old);
        return rc;
    }
    if (old.present && old.e.type == QTX_PPS_TYPE_LARGE)
        qtx_pps_extent_free(pps, large_at(&old.e), div_up(old.e.valbytes, dev->sector_size));
    return 0;
}

// ---- clients ----

QTX_API int qtx_pps_find_client(qtx_device *dev, const u8 *uuid, u16 *id) {
    if (!uuid)
        return -EINVAL;
    guard g(dev);
    if (started(dev))
        return -ENOENT;
    return find_client_locked(dev->pps->dict, uuid, id);
}

QTX_API int qtx_pps_alloc_client_id(qtx_device *dev, const u8 *uuid, u16 *id) {
    if (!uuid)
        return -EINVAL;
    guard g(dev);
    int rc = started(dev);
    if (rc)
        return rc;
    qtx_dict *d = dev->pps->dict;
    if (find_client_locked(d, uuid, id) == 0)
        return 0;
    u32 highest = 0;
    qtx_dict_iter it{};
    const qtx_dict_entry *e = nullptr;
    for (rc = first_client(d, &it, &e); rc == 0; rc = qtx_dict_iter_next(d, &it, &e))
        if (is_client_entry(e) && QTX_PPS_KEY_ITEM(e->key) > highest)
            highest = QTX_PPS_KEY_ITEM(e->key);
    // One above the highest id in use, so gaps lower down are not filled: 6, 7 and 9 give 10. An
    // empty table gives 6.
    const u32 next = highest ? highest + 1 : QTX_PPS_CLIENT_FIRST;
    if (next > QTX_PPS_CLIENT_LAST) {
        kqtx_print(kMsgNoClientIds);
        return -EMFILE;
    }
    const u64 key = QTX_PPS_KEY(1, 2, next);
    if ((rc = qtx_dict_set(d, key, QTX_PPS_TYPE_UUID, uuid, 16, 16)))
        return rc;
    if ((rc = qtx_pps_save(dev))) {
        qtx_dict_remove(d, key, nullptr, nullptr, 0, nullptr);
        return rc;
    }
    if (id)
        *id = static_cast<u16>(next);
    return 0;
}

QTX_API int qtx_pps_client_get(qtx_device *dev, u16 id, u8 *uuid) {
    guard g(dev);
    if (started(dev))
        return -ENOENT;
    u8 type = 0;
    u8 value[QTX_DICT_INLINE_BYTES];
    int rc = qtx_dict_get(dev->pps->dict, QTX_PPS_KEY(1, 2, id), &type, value, sizeof value, nullptr);
    // The key alone does not prove a client entry, so the type is checked before 16 bytes are
    // taken as a UUID.
    if (!rc && type != QTX_PPS_TYPE_UUID)
        rc = -ENOENT;
    if (!rc && uuid)
        memcpy(uuid, value, 16);
    return rc;
}

// Removes the table entry only; values stored under client classes are not touched.
QTX_API int qtx_pps_client_delete(qtx_device *dev, u16 id) {
    guard g(dev);
    int rc = started(dev);
    if (rc)
        return rc;
    qtx_dict *d = dev->pps->dict;
    saved_entry old;
    save_entry(d, QTX_PPS_KEY(1, 2, id), &old);
    qtx_dict_remove(d, old.e.key, nullptr, nullptr, 0, nullptr);
    if ((rc = qtx_pps_save(dev)))
        restore_entry(d, &old);
    return rc;
}

// ---- key walks ----

QTX_API int qtx_pps_client_request(qtx_device *dev, qtx_pps_walk_record *rec) {
    u64 key;
    switch (rec->op) {
    case 1:
    case 5:
        key = 0;
        break;
    case 2:
    case 4:
        key = QTX_PPS_KEY(rec->req_class, 0, 0);
        break;
    case 3:
        key = QTX_PPS_KEY(rec->req_class, rec->req_sub, 0);
        break;
    default:
        return -ENOENT;
    }
    guard g(dev);
    return walk_from(dev, key, rec);
}

QTX_API int qtx_pps_register_client(qtx_device *dev, qtx_pps_walk_record *rec) {
    guard g(dev);
    // Skips the rest of the given class: 6 starts the walk at class 7. From 0xFFFF on, the next
    // class would not fit the key's 16 bits.
    if (rec->op == 1) {
        const u32 cls = u32{rec->cls} | u32{rec->sub} << 16;
        return cls >= 0xFFFF ? -ENOENT : walk_from(dev, QTX_PPS_KEY(cls + 1, 0, 0), rec);
    }
    // Moves to the next sub-key, so class 6, sub-key 3 starts at sub-key 4. Adding 1 to 0xFFFF
    // would spill into the class bits.
    if (rec->op == 2)
        return rec->sub == 0xFFFF ? -ENOENT : walk_from(dev, QTX_PPS_KEY(rec->cls, rec->sub + 1, 0), rec);
    if (started(dev))
        return -ENOENT;
    // The cursor comes back from the caller: an index past the entries ends the walk.
    qtx_dict *d = dev->pps->dict;
    if (rec->cursor_index >= d->count)
        return -ENOENT;
    // Any other op resumes from the cursor an earlier walk left in the record. It steps first, so
    // the key already returned is not given again.
    qtx_dict_iter it{rec->cursor_index, rec->cursor_key, rec->cursor_end};
    const qtx_dict_entry *e = nullptr;
    const int rc = qtx_dict_iter_next(d, &it, &e);
    return walk_to_client(d, &it, rc, e, rec);
}
