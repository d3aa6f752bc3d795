// A cache device serves as the backing store of a separate caching module, the cache layer. The
// two exchange tables of functions: the driver keeps eight handlers of the cache layer (read
// misses, read and write completions, destaging) and hands it its own operations (block requests,
// the persistent parameter store, storage units, destaging control, statistics).
//
// The exchange is made by three commands that only kernel code can give (qtx_cache_commands):
// their records hold function pointers, so the block device's command set, whose records come
// from user space, never serves them.
//
// One table serves the module. The cache layer registers and unregisters while none of its
// requests is in flight; the request paths read the slots without a lock.
#pragma once
#include "devkit/types.h"

struct kqtx_bio;
struct qtx_device;
struct qtx_log;
struct qtx_cache_stats;

#define QTX_CACHE_CMD_GET_VERSION 0x40106850u  // qtx_cache_version
#define QTX_CACHE_CMD_REGISTER 0x41286851u     // qtx_cache_registration
#define QTX_CACHE_CMD_UNREGISTER 0x40086852u   // the argument is not read

#define QTX_CACHE_INTERFACE_VERSION 10u

// A slot whose function the driver does not call itself, or whose caller casts it to its own
// type.
typedef void (*qtx_cache_fn)(void);

// Slot 0: an unmapped run [first, first + count) of a cache-layer read; `error` is -ENXIO. Nonzero
// ends the read with that result.
typedef int (*qtx_cache_read_miss_fn)(kqtx_bio *bio, u64 first, u64 count, int error, qtx_device *dev);
// Slot 5: a completed write that carried no cache digest, with the 128-byte area of its
// invalidation.
typedef void (*qtx_cache_write_done_fn)(kqtx_bio *bio, u8 *area);
// Slot 7: a cache-layer read whose runs have all been handed out.
typedef void (*qtx_cache_read_done_fn)(kqtx_bio *bio);

#define QTX_CACHE_AREA_BYTES 128u

struct qtx_cache_handlers {
    qtx_cache_read_miss_fn read_miss;   // 0
    qtx_cache_fn destage_buffer;        // 1: the destager hands over a ready buffer
    qtx_cache_fn destage_no_buffer;     // 2: no buffer of the request is left in the destager
    qtx_cache_fn destage_finished;      // 3: the request is given back as finished
    qtx_cache_fn unused;                // 4
    qtx_cache_write_done_fn write_done; // 5
    qtx_cache_fn destage_leb_done;      // 6: a LEB ended without a buffer to hand over
    qtx_cache_read_done_fn read_done;   // 7
};
static_assert(sizeof(qtx_cache_handlers) == 64, "eight handler slots");

// What the driver hands the cache layer, in the order of its record.
struct qtx_cache_ops {
    qtx_cache_fn destage_register;
    qtx_cache_fn destage_update;
    qtx_cache_fn destage_signal;
    qtx_cache_fn destage_clean_ranges;
    int (*get_stats)(qtx_log *log, qtx_cache_stats *record);
    u64 (*digest_sum)(const u64 *digest, u32 mask, u32 value);
    int (*open_close)(qtx_device *dev, int open);
    qtx_cache_fn pps_is_started;
    qtx_cache_fn pps_format;
    qtx_cache_fn pps_get_value;
    qtx_cache_fn pps_set_value;
    qtx_cache_fn pps_delete_value;
    qtx_cache_fn pps_client_request;
    qtx_cache_fn pps_register_client;
    qtx_cache_fn pps_alloc_client_id;
    qtx_cache_fn pps_find_client;
    qtx_cache_fn pps_client_get;
    qtx_cache_fn pps_client_delete;
    int (*bio_submit)(kqtx_bio *bio);
    kqtx_bio *(*bio_alloc)(qtx_device *dev);
    kqtx_bio *(*bio_try_alloc)(qtx_device *dev);
    void (*bio_free)(kqtx_bio *bio);
    qtx_cache_fn vsu_lookup_by_id;
    qtx_cache_fn vsu_op_stub;
    qtx_cache_fn vsu_get_info;
    qtx_cache_fn vsu_get_state;
    qtx_cache_fn vsu_lookup_by_uuid;
    qtx_cache_fn vsu_clean_range;
    qtx_cache_fn vsu_get_groom_released;
};
static_assert(sizeof(qtx_cache_ops) == 29 * 8, "twenty-nine operation slots");

// The cache layer's registration record.
struct qtx_cache_registration {
    qtx_cache_handlers handlers;  // in: copied into the driver's table
    qtx_cache_ops ops;            // out: filled by the driver
};
static_assert(sizeof(qtx_cache_registration) == 296, "registration record");

struct qtx_cache_version {
    u32 version;  // QTX_CACHE_INTERFACE_VERSION
    u8 zero[12];
};
static_assert(sizeof(qtx_cache_version) == 16, "version record");

// The cache layer's statistics record, as far as the driver fills it; the bytes between the
// fields are the cache layer's own and are left alone.
struct qtx_cache_stats {
    u8 layer_0[8];
    u32 digest_packets;   // packets the LEBs' digests count
    u8 layer_12[12];
    u64 capacity_packets; // LEBs x data packets per LEB
    u32 lebs;
    u32 sector_size;
    u8 layer_40[768];
    u32 erased_percent;   // erased LEBs of all LEBs
    u8 layer_812[16];
    u32 erased_lebs;
};
static_assert(sizeof(qtx_cache_stats) == 832, "statistics record");
static_assert(__builtin_offsetof(qtx_cache_stats, digest_packets) == 8 &&
                  __builtin_offsetof(qtx_cache_stats, capacity_packets) == 24 &&
                  __builtin_offsetof(qtx_cache_stats, lebs) == 32 &&
                  __builtin_offsetof(qtx_cache_stats, sector_size) == 36 &&
                  __builtin_offsetof(qtx_cache_stats, erased_percent) == 808 &&
                  __builtin_offsetof(qtx_cache_stats, erased_lebs) == 828,
              "statistics layout");

// A cache-layer command on a kernel record: its result; -ENOTTY for another command or a device
// that is no cache device, -EINVAL without the record a command reads or fills.
QTX_API int qtx_cache_commands(qtx_device *dev, u32 command, void *record);

// The registered handlers, read without a lock; none before registration and after it ends.
QTX_API qtx_cache_read_miss_fn qtx_cache_read_miss_handler(void);
QTX_API qtx_cache_write_done_fn qtx_cache_write_done_handler(void);
QTX_API qtx_cache_read_done_fn qtx_cache_read_done_handler(void);
// The destager's slot 1, 2, 3 or 6; none for another slot.
QTX_API qtx_cache_fn qtx_cache_destage_handler(u32 slot);

// Operations handed to the cache layer.
QTX_API int qtx_device_open_close(qtx_device *dev, int open);
QTX_API int qtx_cache_get_stats(qtx_log *log, qtx_cache_stats *record);
