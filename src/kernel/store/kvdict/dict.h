// The key/value dictionary: 64-bit keys with small typed values, kept as a sorted array of fixed
// 32-byte entries so that the whole dictionary can be saved as a flat image of its entries and
// loaded back by putting them in again. Values up to 18 bytes live in the entry; larger values are
// the owner's business (the entry then carries whatever locates them).
//
// The array grows by doubling from the initial allocation and never shrinks; it is capped at
// QTX_DICT_MAX_BYTES so that an image always fits the owner's save area.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

#define QTX_DICT_VERSION 0x10000u
#define QTX_DICT_ENTRY_BYTES 32u
#define QTX_DICT_MAX_BYTES 0x20000u
#define QTX_DICT_MAX_ENTRIES (QTX_DICT_MAX_BYTES / QTX_DICT_ENTRY_BYTES)
#define QTX_DICT_INLINE_BYTES 18u
#define QTX_DICT_VALUE_BYTES 24u  // the part of an entry after its key
#define QTX_DICT_DEFAULT_SMALL 24u

// One entry, as it is kept and as it is saved (little-endian).
struct qtx_dict_entry {
    u64 key;
    u32 valbytes;
    u8 type;
    u8 zero;
    u8 value[QTX_DICT_INLINE_BYTES];
};
static_assert(sizeof(qtx_dict_entry) == QTX_DICT_ENTRY_BYTES, "dictionary entry");
static_assert(__builtin_offsetof(qtx_dict_entry, valbytes) == 8 && __builtin_offsetof(qtx_dict_entry, type) == 12 &&
                  __builtin_offsetof(qtx_dict_entry, value) == 14,
              "dictionary entry layout");

struct qtx_dict {
    u32 version;
    nexora_mutex lock;  // "dict_lock"
    u32 count;
    u32 capacity;       // entries
    u32 bytes;          // allocated
    u32 max_small;
    u32 initial_bytes;
    qtx_dict_entry *entries;
};

// A walk over a key range: the index it stands at, the key it started from and the last key of
// its range.
struct qtx_dict_iter {
    u32 index;
    u64 key;
    u64 end;
};

// 0, -ENOMEM, -EINVAL (initial bytes 0). A dictionary already there is kept. max_small 0: the
// default.
QTX_API int qtx_dict_create(qtx_dict **dict, u32 max_small, u32 initial_bytes);
QTX_API void qtx_dict_destroy(qtx_dict **dict);
QTX_API void qtx_dict_clear(qtx_dict *dict);
QTX_API u32 qtx_dict_version(void);

// Stores (valbytes, type, the first bytes of data) under key. 0, -ENOMEM (the array is at its
// cap), -EINVAL (no data, a zero length or zero valbytes).
QTX_API int qtx_dict_set(qtx_dict *dict, u64 key, u8 type, const void *data, u32 length, u32 valbytes);
// Stores the up to 24 bytes that follow a key in an entry.
QTX_API int qtx_dict_put(qtx_dict *dict, u64 key, const void *value, u32 length);
// 0 or -ENOENT; copies at most min(size, 18) value bytes. Every output is optional.
QTX_API int qtx_dict_get(qtx_dict *dict, u64 key, u8 *type, void *buffer, u32 size, u32 *valbytes);
// As get, then the entry goes; an absent key is not an error.
QTX_API int qtx_dict_remove(qtx_dict *dict, u64 key, u8 *type, void *buffer, u32 size, u32 *valbytes);

// Walks the keys from `key` to the end of its range: all keys from key 0; else the keys up to key
// + 2^(16 x floor(t / 16)), t the index of the key's lowest set bit, so that a key whose low
// 16-bit fields are zero covers every key under it. 0 with the entry, or -ENOENT at the range's
// end. The walk takes no lock: the caller keeps the dictionary still.
QTX_API int qtx_dict_iter_first(qtx_dict *dict, qtx_dict_iter *it, u64 key, const qtx_dict_entry **entry);
QTX_API int qtx_dict_iter_next(qtx_dict *dict, qtx_dict_iter *it, const qtx_dict_entry **entry);

// Copies every entry when they fit: 0 or -ENOSPC; *needed is count x 32.
QTX_API int qtx_dict_copy_all(qtx_dict *dict, void *buffer, u32 size, u32 *needed);
// Six u32: version, count, count x 32, largest small value, initial bytes, count x 32 rounded up
// to the initial bytes. 0 or -EINVAL.
QTX_API int qtx_dict_info(qtx_dict *dict, u32 *out);
QTX_API void qtx_dict_dump(qtx_dict *dict, const char *name);
