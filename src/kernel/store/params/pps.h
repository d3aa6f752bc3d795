// The persistent parameter store: a small store of keyed values a device keeps for its clients,
// in the sectors of its own parameter area (written and read with the block requests). Its
// contents are a dictionary saved as a whole image, alternately into two copies at the front of
// the area; a start tag in the image's first entries and an end tag as its last entry carry the
// same save sequence, so a save cut short leaves a copy whose tags disagree and the other copy is
// used. Values longer than the dictionary's inline bytes live in sectors of the area behind the
// copies, handed out from a list of free extents.
//
// Every operation that changes the store or saves it holds the device's "pps_lock": two saves
// never write the same copy at once, so one of the copies is always whole.
#pragma once
#include "devkit/types.h"
#include "store/kvdict/dict.h"

struct qtx_device;

#define QTX_PPS_FORMAT_VERSION 0x100000u
#define QTX_PPS_BASE 0xFFFFFFFFF70000ull
#define QTX_PPS_REGION_SECTORS 0x20000ull  // up to the LEB information records
#define QTX_PPS_DEFAULT_COPY_BYTES 16384u
#define QTX_PPS_MAX_VALUE_SECTORS 2048u

// Key layout: class in bits 48 to 63, sub-key in 32 to 47, item in 0 to 15.
#define QTX_PPS_KEY(cls, sub, item) (((u64)(cls) << 48) | ((u64)(sub) << 32) | (u64)(u16)(item))
#define QTX_PPS_KEY_CLASS(k) ((u16)((k) >> 48))
#define QTX_PPS_KEY_SUB(k) ((u16)((k) >> 32))
#define QTX_PPS_KEY_ITEM(k) ((u16)(k))
#define QTX_PPS_START_TAG QTX_PPS_KEY(1, 1, 1)
#define QTX_PPS_COPY1_ITEM QTX_PPS_KEY(1, 1, 2)
#define QTX_PPS_COUNT_ITEM QTX_PPS_KEY(1, 1, 3)
#define QTX_PPS_CLIENTS QTX_PPS_KEY(1, 2, 0)
#define QTX_PPS_END_TAG (~0ull)
// Classes the clients own.
#define QTX_PPS_CLIENT_FIRST 6u
#define QTX_PPS_CLIENT_LAST 65530u

// Value types.
#define QTX_PPS_TYPE_SMALL 0u
#define QTX_PPS_TYPE_LARGE 1u  // inline: the u64 first sector of the value
#define QTX_PPS_TYPE_TAG 2u
#define QTX_PPS_TYPE_UUID 3u
#define QTX_PPS_TYPE_U64 4u

// A key as a client names it.
struct qtx_pps_key {
    u16 cls;
    u16 sub;
    u16 unused;
    u16 item;
};
static_assert(sizeof(qtx_pps_key) == 8, "key request");

// The image header, in the first 32 bytes of a copy.
struct qtx_pps_header {
    u32 format_version;
    u32 dict_version;
    u8 zero[24];
};
static_assert(sizeof(qtx_pps_header) == 32, "image header");

struct qtx_pps_extent {
    qtx_pps_extent *next;
    u64 start;
    u64 length;
};

struct qtx_pps {
    u32 format_version;
    u64 base;
    u64 sectors;        // of the area; 0: the device has none
    u32 started;
    u32 current;        // the copy last written
    u64 sequence;       // what the next image carries
    u64 copy[2];
    u64 copy_distance;  // sectors of one copy
    qtx_dict *dict;
    qtx_pps_extent *extents;
    u64 free_total;
};

// The walk record of the control interface's key walks (40 bytes).
struct qtx_pps_walk_record {
    u32 op;
    u16 req_class;    // the class a request walk starts from
    u16 req_sub;      // and its sub-key
    u16 cls;          // registration walks: in the class (op 2) or, with the next field, a u32
                      // class (op 1); out the class of the key found
    u16 sub;          // in the sub-key (op 2); out the sub-key found
    u16 unused;
    u16 item;         // out: the item of the key found
    u32 valbytes;     // out
    u32 cursor_index; // in/out: the walk
    u64 cursor_key;
    u64 cursor_end;
};
static_assert(sizeof(qtx_pps_walk_record) == 40 && __builtin_offsetof(qtx_pps_walk_record, item) == 14 &&
                  __builtin_offsetof(qtx_pps_walk_record, cursor_index) == 20 &&
                  __builtin_offsetof(qtx_pps_walk_record, cursor_key) == 24,
              "walk record");

// What the format request carries: its third u32 is the size of one copy in bytes (128 or less:
// the default).
struct qtx_pps_format_request {
    u32 unused[2];
    u32 copy_bytes;
    u32 unused_12;
};

// Attach: 0 or a negative errno; -EINVAL when the store is already loaded. A device without a
// parameter area gets an unstarted store; an area with no whole copy is formatted.
QTX_API int qtx_pps_load(qtx_device *dev);
QTX_API void qtx_pps_destroy(qtx_device *dev);
// 0, -EAGAIN (the store is busy), -EINVAL (no store), -ENXIO (no area), or the save's error.
QTX_API int qtx_pps_format(qtx_device *dev, const qtx_pps_format_request *req);
QTX_API bool qtx_pps_is_started(qtx_device *dev);
// Writes the image into the copy after the current one: 0, -EEXIST (not started), -ENOSPC (the
// image does not fit a copy), or the write's error, which leaves the current copy and sequence.
// The caller holds "pps_lock".
QTX_API int qtx_pps_save(qtx_device *dev);

// Client values. Keys name a client class; any other class is refused (-EINVAL).
// 0, -EFBIG (the buffer is smaller than the value; *valbytes still given), -ENOENT, -EEXIST (not
// started), -EINVAL.
QTX_API int qtx_pps_get_value(qtx_device *dev, const qtx_pps_key *key, void *buffer, u32 size, u32 *valbytes);
QTX_API int qtx_pps_set_value(qtx_device *dev, const qtx_pps_key *key, const void *data, u32 length);
QTX_API int qtx_pps_delete_value(qtx_device *dev, const qtx_pps_key *key);

// Clients: registered under a UUID with an id from 6 up.
QTX_API int qtx_pps_find_client(qtx_device *dev, const u8 *uuid, u16 *id);
// The client's id, registering and saving it when new: 0, -EMFILE (no id left), or an error.
QTX_API int qtx_pps_alloc_client_id(qtx_device *dev, const u8 *uuid, u16 *id);
QTX_API int qtx_pps_client_get(qtx_device *dev, u16 id, u8 *uuid);
QTX_API int qtx_pps_client_delete(qtx_device *dev, u16 id);

// Key walks over the client classes: 0 with the next key in the record, or -ENOENT.
QTX_API int qtx_pps_client_request(qtx_device *dev, qtx_pps_walk_record *rec);
QTX_API int qtx_pps_register_client(qtx_device *dev, qtx_pps_walk_record *rec);

// Five u32: format version, sector size, entry count, 0, the largest inline value. 0, -ENOENT
// (an area but no started store), -ENXIO (no area).
QTX_API int qtx_pps_get_info(qtx_device *dev, u32 *out);

// The free extents of the area, exposed for the store's own checks.
QTX_API int qtx_pps_extent_free(qtx_pps *pps, u64 start, u64 count);
QTX_API int qtx_pps_extent_alloc(qtx_pps *pps, u64 start, u64 count);
