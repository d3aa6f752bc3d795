// The dictionary's sorted array: binary search, insertion with growth, removal, key-range walks.
#include "store/kvdict/dict.h"

#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

const char kMsgDumpHead[] = QTX_INF "%s: Dumping dictionary, with large-value support.\n";
const char kMsgDumpSize[] = QTX_INF "   Size=%d bytes, %d entries, max=%d entries.\n";
const char kMsgDumpSmall[] = QTX_INF "   Max smallvalue=%u bytes, sector_bytes=%d\n";
const char kMsgDumpEntry[] = QTX_INF "  %3d: 0x%.016lx, type=%u, valbytes=%4u, value64=%lu\n";

// True with the key's index, or false with the index it would be inserted at.
bool search(const qtx_dict *d, u64 key, u32 *index) {
    // The candidate slot stays within [lo, hi]: keys before lo are smaller than key, keys from hi
    // on are larger. When the halves meet without a match, lo is the first larger key's index, or
    // count when there is none, so inserting there keeps the array sorted. An empty dictionary
    // yields index 0 without touching entries, which may be null.
    u32 lo = 0, hi = d->count;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        const u64 k = d->entries[mid].key;
        if (k == key) {
            *index = mid;
            return true;
        }
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    *index = lo;
    return false;
}

// The length copied depends on size alone, not on valbytes, so a caller reads *valbytes to learn
// how much of the buffer is meaningful.
void copy_out(const qtx_dict_entry *e, u8 *type, void *buffer, u32 size, u32 *valbytes) {
    if (type)
        *type = e->type;
    if (valbytes)
        *valbytes = e->valbytes;
    if (buffer && size)
        memcpy(buffer, e->value, size < QTX_DICT_INLINE_BYTES ? size : QTX_DICT_INLINE_BYTES);
}

// The last key of the range a walk from `key` covers; all ones where the sum would wrap.
u64 range_end(u64 key) {
    if (key == 0)
        return ~0ull;
    // The lowest set bit picks the 16-bit field that the step counts in. For key 0x50000, t is 16
    // and the step 0x10000, so the range ends at 0x60000; for key 5 the step is 1 and the end 6.
    // Key 0 has to be handled before this, as __builtin_ctzll is undefined for it.
    const u32 t = (u32)__builtin_ctzll(key);
    const u64 step = 1ull << (16 * (t / 16));
    return key > ~0ull - step ? ~0ull : key + step;
}

// Running off the array and passing the range's last key, itself still included, both give
// -ENOENT. The entry handed out points into the array, so it holds only until the dictionary next
// changes.
int answer(qtx_dict *d, qtx_dict_iter *it, const qtx_dict_entry **entry) {
    if (it->index >= d->count)
        return -ENOENT;
    const qtx_dict_entry *e = &d->entries[it->index];
    if (e->key > it->end)
        return -ENOENT;
    if (entry)
        *entry = e;
    return 0;
}

}  // namespace

QTX_API int qtx_dict_create(qtx_dict **dict, u32 max_small, u32 initial_bytes) {
    if (!dict)
        return -EINVAL;
    // A non-null pointer counts as an existing dictionary, so the caller must set it to null
    // before the first call.
    if (*dict)
        return 0;
    // qtx_dict_info divides by this value, so it can't be zero.
    if (!initial_bytes)
        return -EINVAL;
    qtx_dict *d = static_cast<qtx_dict *>(kqtx_malloc(sizeof *d));
    if (!d)
        return -ENOMEM;
    memset(d, 0, sizeof *d);
    d->version = QTX_DICT_VERSION;
    d->max_small = max_small ? max_small : QTX_DICT_DEFAULT_SMALL;
    d->initial_bytes = initial_bytes;
    nexora_mutex_init(&d->lock, "dict_lock");
    *dict = d;
    return 0;
}

QTX_API void qtx_dict_clear(qtx_dict *d) {
    if (!d)
        return;
    nexora_mutex_lock(&d->lock);
    if (d->entries)
        kqtx_vfree(d->entries, d->bytes);
    d->entries = nullptr;
    // With bytes back at 0, the next insertion allocates from initial_bytes again.
    d->count = d->capacity = d->bytes = 0;
    nexora_mutex_unlock(&d->lock);
}

QTX_API void qtx_dict_destroy(qtx_dict **dict) {
    if (!dict || !*dict)
        return;
    qtx_dict *d = *dict;
    // Clearing takes the lock, so it has to come before the mutex is destroyed.
    qtx_dict_clear(d);
    nexora_mutex_destroy(&d->lock);
    kqtx_free(d, sizeof *d);
    *dict = nullptr;
}

QTX_API u32 qtx_dict_version(void) { return QTX_DICT_VERSION; }

QTX_API int qtx_dict_set(qtx_dict *d, u64 key, u8 type, const void *data, u32 length, u32 valbytes) {
    if (!d || !data || !length || !valbytes)
        return -EINVAL;
    // Builds the entry's image after its key: valbytes at 0, type at 4, a zero byte at 5 and the
    // data from 6, matching entry offsets 8, 12, 13 and 14.
    u8 v[QTX_DICT_VALUE_BYTES] = {};
    memcpy(v, &valbytes, 4);
    v[4] = type;
    memcpy(v + 6, data, length < QTX_DICT_INLINE_BYTES ? length : QTX_DICT_INLINE_BYTES);
    return qtx_dict_put(d, key, v, sizeof v);
}

QTX_API int qtx_dict_put(qtx_dict *d, u64 key, const void *value, u32 length) {
    if (!d || !value || !length)
        return -EINVAL;
    const u32 n = length < QTX_DICT_VALUE_BYTES ? length : QTX_DICT_VALUE_BYTES;
    nexora_mutex_lock(&d->lock);
    u32 i = 0;
    int rc = 0;
    if (search(d, key, &i)) {
        // An existing key is overwritten in place, even when the array is full. Only n bytes
        // change, so a shorter value leaves the old tail; qtx_dict_set passes all 24 bytes and
        // replaces everything.
        memcpy(reinterpret_cast<u8 *>(&d->entries[i]) + 8, value, n);
    } else if (d->count + 1 <= d->capacity) {
        // The ranges overlap, hence memmove. The slot is then zeroed because value may be shorter
        // than 24 bytes.
        memmove(&d->entries[i + 1], &d->entries[i], size_t{d->count - i} * QTX_DICT_ENTRY_BYTES);
        memset(&d->entries[i], 0, QTX_DICT_ENTRY_BYTES);
        d->entries[i].key = key;
        memcpy(reinterpret_cast<u8 *>(&d->entries[i]) + 8, value, n);
        d->count++;
    } else {
        u32 size = d->bytes ? 2 * d->bytes : d->initial_bytes;
        // At the cap of 0x20000 bytes, 4096 entries, a new key is refused. Below it, a doubled
        // size is cut to the cap: 0x18000 grows to 0x20000, not 0x30000.
        if (d->bytes >= QTX_DICT_MAX_BYTES)
            rc = -ENOMEM;
        else if (size > QTX_DICT_MAX_BYTES)
            size = QTX_DICT_MAX_BYTES;
        qtx_dict_entry *grown = nullptr;
        // An initial allocation below one entry grows to one.
        if (!rc && size / QTX_DICT_ENTRY_BYTES <= d->count)
            size = (d->count + 1) * QTX_DICT_ENTRY_BYTES;
        // The old array is untouched until this succeeds, so a failed allocation leaves the
        // dictionary as it was.
        if (!rc && !(grown = static_cast<qtx_dict_entry *>(kqtx_vmalloc(size))))
            rc = -ENOMEM;
        if (!rc) {
            memset(grown, 0, size);
            if (d->entries) {
                // Copying in two parts around index i leaves the gap for the new entry, which
                // saves a second move.
                memcpy(grown, d->entries, size_t{i} * QTX_DICT_ENTRY_BYTES);
                memcpy(&grown[i + 1], &d->entries[i], size_t{d->count - i} * QTX_DICT_ENTRY_BYTES);
                kqtx_vfree(d->entries, d->bytes);
            }
            grown[i].key = key;
            memcpy(reinterpret_cast<u8 *>(&grown[i]) + 8, value, n);
            d->entries = grown;
            d->bytes = size;
            // Capacity rounds down while bytes keeps the exact size for kqtx_vfree: 100 bytes hold
            // 3 entries.
            d->capacity = size / QTX_DICT_ENTRY_BYTES;
            d->count++;
        }
    }
    nexora_mutex_unlock(&d->lock);
    return rc;
}

QTX_API int qtx_dict_get(qtx_dict *d, u64 key, u8 *type, void *buffer, u32 size, u32 *valbytes) {
    if (!d)
        return -ENOENT;
    nexora_mutex_lock(&d->lock);
    u32 i = 0;
    const bool found = search(d, key, &i);
    if (found)
        copy_out(&d->entries[i], type, buffer, size, valbytes);
    nexora_mutex_unlock(&d->lock);
    return found ? 0 : -ENOENT;
}

QTX_API int qtx_dict_remove(qtx_dict *d, u64 key, u8 *type, void *buffer, u32 size, u32 *valbytes) {
    if (!d)
        return 0;
    nexora_mutex_lock(&d->lock);
    u32 i = 0;
    if (search(d, key, &i)) {
        copy_out(&d->entries[i], type, buffer, size, valbytes);
        memmove(&d->entries[i], &d->entries[i + 1], size_t{d->count - i - 1} * QTX_DICT_ENTRY_BYTES);
        d->count--;
        // After the shift the last entry exists twice; its old slot is zeroed. The allocation
        // keeps its size.
        memset(&d->entries[d->count], 0, QTX_DICT_ENTRY_BYTES);
    }
    nexora_mutex_unlock(&d->lock);
    return 0;
}

QTX_API int qtx_dict_iter_first(qtx_dict *d, qtx_dict_iter *it, u64 key, const qtx_dict_entry **entry) {
    if (!d || !it)
        return -ENOENT;
    u32 i = 0;
    // The result is ignored on purpose: if key is absent, the walk starts at the next larger key.
    search(d, key, &i);
    it->index = i;
    it->key = key;
    it->end = range_end(key);
    return answer(d, it, entry);
}

QTX_API int qtx_dict_iter_next(qtx_dict *d, qtx_dict_iter *it, const qtx_dict_entry **entry) {
    // Checking before the increment keeps the index from moving beyond count, so repeated calls
    // after the end stay at -ENOENT.
    if (!d || !it || it->index >= d->count)
        return -ENOENT;
    it->index++;
    return answer(d, it, entry);
}

QTX_API int qtx_dict_copy_all(qtx_dict *d, void *buffer, u32 size, u32 *needed) {
    if (!d)
        return -EINVAL;
    nexora_mutex_lock(&d->lock);
    const u32 n = d->count * QTX_DICT_ENTRY_BYTES;
    // Set before the size check, so a call with size 0 can ask for the space needed. An empty
    // dictionary succeeds even with a null buffer.
    if (needed)
        *needed = n;
    int rc = 0;
    if (size < n || (n && !buffer))
        rc = -ENOSPC;
    else if (n)
        memcpy(buffer, d->entries, n);
    nexora_mutex_unlock(&d->lock);
    return rc;
}

QTX_API int qtx_dict_info(qtx_dict *d, u32 *out) {
    if (!d || !out)
        return -EINVAL;
    const u32 bytes = d->count * QTX_DICT_ENTRY_BYTES;
    out[0] = d->version;
    out[1] = d->count;
    out[2] = bytes;
    out[3] = d->max_small;
    out[4] = d->initial_bytes;
    // Rounds up: 3 entries take 96 bytes, which with 64 initial bytes gives 128.
    out[5] = (bytes + d->initial_bytes - 1) / d->initial_bytes * d->initial_bytes;
    return 0;
}

QTX_API void qtx_dict_dump(qtx_dict *d, const char *name) {
    if (!d)
        return;
    nexora_mutex_lock(&d->lock);
    kqtx_print(kMsgDumpHead, name);
    kqtx_print(kMsgDumpSize, (int)(d->count * QTX_DICT_ENTRY_BYTES), (int)d->count, (int)d->capacity);
    kqtx_print(kMsgDumpSmall, d->max_small, (int)d->initial_bytes);
    for (u32 i = 0; i < d->count; i++) {
        const qtx_dict_entry *e = &d->entries[i];
        u64 v = 0;
        // The value starts at offset 14, which isn't aligned for a u64, so its first 8 bytes are
        // copied out rather than read through a cast.
        memcpy(&v, e->value, sizeof v);
        kqtx_print(kMsgDumpEntry, (int)i, (unsigned long)e->key, (unsigned)e->type, (unsigned)e->valbytes,
                   (unsigned long)v);
    }
    nexora_mutex_unlock(&d->lock);
}
