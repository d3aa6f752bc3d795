// The destager of a log formatted as a cache. Data written to a cache device is dirty until the
// cache layer has written it back to its backing store. While the layer has given the driver a
// destage request, one thread per log walks the LEBs from the oldest, reads their valid dirty
// packets into range buffers and hands full buffers to the layer; a buffer that comes back has
// its packets marked clean or, when erased space is short and the LEB is the oldest, dropped
// from the cache at once. Packets overwritten while their buffer is out are neither cleaned nor
// dropped. The destager follows LEBs that leave the ring and gives way to the groomer.
//
// Besides the thread it keeps, for the packet states, the log's removal digests.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"
#include "host/types.h"

struct qtx_log;
struct qtx_device;
struct qtx_destager;

#define QTX_DESTAGE_BUFFERS 10u
#define QTX_DESTAGE_BUFFER_BYTES 0x200000u
// An LBA entry of a range buffer that has nothing to write back.
#define QTX_DESTAGE_LBA_NONE (~0ull)
// The hint of a cache layer that can take no more buffers for now.
#define QTX_DESTAGE_LAYER_FULL 0x7FFFFFFFu
#define QTX_DESTAGE_HEADER_ENTRY_BYTES 16u

// The cache layer's destage request. Kind 0 writes back LEB after LEB: `lebs_wanted` counts down
// as LEBs are finished, and the destager counts LEBs and sectors done into it. `rate` (bytes per
// second, 0 none) paces the LEBs.
//
// `sectors_cleaned` is the number of sectors the layer's own clean lists (qtx_destage_clean_ranges)
// have marked clean under this request; the destager adds to it. Those lists name data the layer
// received from the destager's buffers, so they may never clean more sectors than the destager
// handed over: a clean walk stops (quietly) once `sectors_cleaned` has caught up with
// `sectors_done`.
#define QTX_DESTAGE_KIND_LEBS 0u
#define QTX_DESTAGE_KIND_OTHER 1u
struct qtx_destage_request {
    u32 kind;              // 0
    u8 layer_4[12];
    u64 param;             // 16
    u64 rate;              // 24
    u32 lebs_wanted;       // 32 (kind 0)
    u8 layer_36[4];
    u32 lebs_done;         // 40 (kind 0); kind 1: a parameter
    u32 param_44;          // 44 (kind 1)
    u64 sectors_done;      // 48 (kind 0)
    u8 layer_56[8];
    u64 sectors_cleaned;   // 64
};
static_assert(__builtin_offsetof(qtx_destage_request, rate) == 24 &&
                  __builtin_offsetof(qtx_destage_request, lebs_wanted) == 32 &&
                  __builtin_offsetof(qtx_destage_request, lebs_done) == 40 &&
                  __builtin_offsetof(qtx_destage_request, sectors_done) == 48 &&
                  __builtin_offsetof(qtx_destage_request, sectors_cleaned) == 64,
              "destage request layout");

// A range buffer as the cache layer sees it: `entries` packets of one LEB in packet order, entry i
// with its data at data + i x sector size, its LBA at lba[i] (QTX_DESTAGE_LBA_NONE: nothing to
// write back) and at headers + 16 i the packet's first 8 header bytes and then its packet index
// (u32). The layer writes the data back and then calls qtx_destage_buffer_done.
struct qtx_destage_buffer {
    u8 *data;
    u64 *lba;
    u8 *headers;
    u32 entries;
    u32 first_packet;
    u32 last_packet;
    u16 leb;               // 65535 none
    u64 leb_seq;
    qtx_destage_request *request;
    u8 last;               // the LEB's last buffer
    u8 where;              // the destager's own
    qtx_destager *owner;
};

// The calls into the cache layer (its handler slots 1, 2, 3 and 6).
typedef u32 (*qtx_destage_hand_fn)(qtx_device *dev, qtx_destage_buffer *buffer);
typedef void (*qtx_destage_req_fn)(qtx_device *dev, qtx_destage_request *request);

// The layer's list of ranges to mark clean.
struct qtx_destage_range {
    u64 first;
    u64 count;
};
struct qtx_destage_ranges {
    u32 count;
    u32 pad;
    qtx_destage_range range[];
};

// ---- lifecycle ----
// The log's removal digests, zeroed: 0 or -ENOMEM. Freeing them clears the log's pointer.
QTX_API int qtx_destage_alloc_buffer(qtx_log *log);
QTX_API void qtx_destage_free_buffer(qtx_log *log);
// The context and its thread "<device>-<log>-destager": 0, -EINVAL for a log that is no cache, or
// -ENOMEM. Stop ends the thread and frees everything, the buffers at the layer included.
QTX_API int qtx_destager_start(qtx_log *log);
QTX_API qtx_destager *qtx_destager_init(qtx_log *log);
QTX_API void qtx_destager_stop(qtx_log *log);

// ---- operations given to the cache layer ----
// 0, -EINVAL (no destager, or a kind other than 0 and 1) or -EBUSY (a request is set already).
QTX_API int qtx_destage_register_request(qtx_device *dev, qtx_destage_request *request);
// Copies the parameters of the request's kind from `params`: 0 or -EINVAL.
QTX_API int qtx_destage_update_request(qtx_device *dev, const qtx_destage_request *params);
QTX_API void qtx_destage_buffer_done(qtx_destage_buffer *buffer);
// 0, or the first error of a walk (logged).
QTX_API int qtx_destage_clean_ranges(qtx_device *dev, const qtx_destage_ranges *ranges);
// Packets still dirty in the log.
QTX_API u64 qtx_destage_pending_packets(qtx_log *log);

// ---- used by the rest of the store ----
// Dirty packets of a LEB lost their data: entries of them in the buffers write back nothing.
QTX_API void qtx_destage_note_range(qtx_log *log, u16 leb, u32 packet, u32 count);
// Under the log's "qtx_leb" lock: the LEB leaves the ring.
QTX_API void qtx_destage_leb_recycled(qtx_log *log, u16 leb);
// The gc's four cache thresholds, the append LEB's sequence number (all ones none), and a zero.
struct qtx_destage_thresholds {
    u32 threshold[4];
    u64 append_seq;
    u64 zero;
};
QTX_API void qtx_destage_get_cache_thresholds(qtx_device *dev, qtx_destage_thresholds *out);
// The LEB being destaged, 65535 none.
QTX_API u16 qtx_destage_current_leb(qtx_log *log);
// The groomer takes a LEB: 1 when it may have it (the destager is off it and stays off it until
// released), 0 when the destager is on it and `wait` is not set.
QTX_API int qtx_destage_claim_leb(qtx_log *log, u16 leb, int wait);
QTX_API void qtx_destage_release_leb(qtx_log *log);
