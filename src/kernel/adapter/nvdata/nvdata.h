// The pipeline's NV data record: its usage counters, timestamps, flags and bounded usage and
// temperature history. It has no storage of its own: the log copies it into the header record of
// every erase block it opens, and registration adopts the newest valid copy found on the media.
//
// The device keeps a whole header record (the prefix of the header the copy was found in, then the
// body); the body is what travels.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

struct nexora_nand_device;
struct nexora_channel;

#define QTX_NVDATA_RECORD_BYTES 16584u
#define QTX_NVDATA_BODY_OFFSET 200u
#define QTX_NVDATA_BODY_BYTES 16028u
#define QTX_NVDATA_MAGIC 0xc0ffee06u
#define QTX_NVDATA_MAGIC_BASE 0xC0FFEEu
#define QTX_NVDATA_VERSION 6u
#define QTX_NVDATA_HEADER_SIZE 128u
#define QTX_NVDATA_USAGE_CAPACITY 490u
#define QTX_NVDATA_TEMP_CAPACITY 180u
// No counter of a real board comes near this; a larger one is a damaged copy.
#define QTX_NVDATA_COUNTER_MAX 788400000000000000ull
// Header fields the record reads.
#define QTX_NVDATA_HDR_MARKER 0x84u
#define QTX_NVDATA_HDR_VERSION_NONE 65535u
#define QTX_NVDATA_HDR_MIN_VERSION 4u

// Flags word.
#define QTX_NVDATA_FLAG_GOVERNOR_OFF 0x1u  // the user turned the lifetime extender off
#define QTX_NVDATA_FLAG_SCAN_SKIPPED 0x2u
#define QTX_NVDATA_FLAG_METER_RESET 0x4u
#define QTX_NVDATA_FLAGS_KNOWN 0xFu

// The rated lifespan when the manufacturing record gives none: 1,095 days.
#define QTX_NVDATA_DEFAULT_LIFESPAN_S 94608000ull
// A target may lie at most six years of 365 days ahead.
#define QTX_NVDATA_TARGET_LIMIT_S 189216000ull

// Sampling intervals and the first thinning threshold, in seconds.
#define QTX_NVDATA_USAGE_INTERVAL 56u
#define QTX_NVDATA_TEMP_INTERVAL 26u
#define QTX_NVDATA_THIN_THRESHOLD 600u

struct __attribute__((packed)) qtx_nvdata_usage_entry {
    u32 t;  // seconds since the origin
    u64 phys_read;
    u64 logical_written;
    u64 phys_written;
};
static_assert(sizeof(qtx_nvdata_usage_entry) == 28, "usage entry");

struct __attribute__((packed)) qtx_nvdata_temp_entry {
    u32 t;       // seconds since the origin at the end of the period
    u32 period;  // seconds
    i8 fpga_max, fpga_avg, board_max, board_avg;
};
static_assert(sizeof(qtx_nvdata_temp_entry) == 12, "temperature entry");

struct __attribute__((packed)) qtx_nvdata_body {
    u32 magic;
    u64 sequence;
    u64 origin;
    u64 updated;
    u64 phys_written;
    u64 logical_written;
    u64 phys_read;
    u64 logical_read;
    u32 attach_seconds;
    u32 flags;
    u64 target_time;
    u64 first_use;
    u32 header_size;
    u8 reserved_88[38];
    i8 fpga_temp;
    i8 board_temp;
    u16 usage_capacity;
    u16 usage_entry_size;
    u16 usage_count;
    u16 reserved_134;
    qtx_nvdata_usage_entry usage[QTX_NVDATA_USAGE_CAPACITY];
    u16 temp_capacity;
    u16 temp_entry_size;
    u16 temp_count;
    u16 reserved_13862;
    qtx_nvdata_temp_entry temp[QTX_NVDATA_TEMP_CAPACITY];
    u32 end_magic;
};
static_assert(sizeof(qtx_nvdata_body) == QTX_NVDATA_BODY_BYTES, "NV data body");
static_assert(__builtin_offsetof(qtx_nvdata_body, attach_seconds) == 60 &&
                  __builtin_offsetof(qtx_nvdata_body, target_time) == 68 &&
                  __builtin_offsetof(qtx_nvdata_body, header_size) == 84 &&
                  __builtin_offsetof(qtx_nvdata_body, fpga_temp) == 126 &&
                  __builtin_offsetof(qtx_nvdata_body, usage_capacity) == 128 &&
                  __builtin_offsetof(qtx_nvdata_body, usage) == 136 &&
                  __builtin_offsetof(qtx_nvdata_body, temp_capacity) == 13856 &&
                  __builtin_offsetof(qtx_nvdata_body, temp) == 13864 &&
                  __builtin_offsetof(qtx_nvdata_body, end_magic) == 16024,
              "NV data body layout");

// What a pipeline device keeps of its record.
struct qtx_nvdata {
    u8 *record;            // QTX_NVDATA_RECORD_BYTES: the header prefix, then the body
    nexora_spinlock lock;  // "qtx_nv_data"; taken before the block device's statistics lock
    u8 lock_made;
    volatile u8 ready;
    u8 upgraded;           // adopted from media of the older format
    // The running media counters are these bases plus the channel's packetizer counters.
    u64 written_base;
    u64 read_base;
    u32 attach_base;       // attach seconds when the block device was attached
    u64 attach_start;      // wall-clock seconds of that attach
    // The lowest board sensor reading, as the board monitor last gave it (on the master's record;
    // the board's other pipeline samples it from there).
    volatile i32 board_temp_c;
};

struct qtx_nvdata_counters {
    u64 origin;
    u64 phys_written;
    u64 logical_written;
    u64 phys_read;
    u64 logical_read;
    u32 attach_seconds;
    u64 target_time;
    u64 first_use;
};

struct qtx_nvdata_summary {
    u16 format_version;
    u64 sector_count;
    u32 sector_size;
    u8 format_uuid[16];
    u8 meter_reset;
    u8 scan_skipped;
    u8 format_bit0;
    u8 format_bit2;
    u8 index_type;
    u8 ptrim;
    u8 atomic_writes;
};

// One record of a history copy, as user space gets it.
struct qtx_nvdata_history_rec {
    u64 a;  // usage: time; temperature: period start
    u64 b;  // usage: counter; temperature: period end
    i8 max;
    i8 avg;
    u8 zero[6];
};
static_assert(sizeof(qtx_nvdata_history_rec) == 24, "history record");

// History types of the copy (0-4); the range query numbers them one higher (1-5).
#define QTX_NVDATA_HIST_PHYS_READ 0
#define QTX_NVDATA_HIST_PHYS_WRITTEN 1
#define QTX_NVDATA_HIST_LOGICAL_WRITTEN 2
#define QTX_NVDATA_HIST_FPGA_TEMP 3
#define QTX_NVDATA_HIST_BOARD_TEMP 4

struct qtx_nvdata_history_req {
    u32 type;         // 1-5
    u64 start, end;   // absolute seconds, 0 open
    u32 total;        // out: entries of the table
    u64 first_start;  // out: the first entry's start
    u64 last_end;     // out: the last entry's end
    u32 in_window;    // out, twice
    u32 in_window2;
};

// ---- life ----
QTX_API int qtx_nvdata_init(nexora_nand_device *dev, int scan);
QTX_API void qtx_nvdata_free(nexora_nand_device *dev);
QTX_API void qtx_nvdata_init_body(nexora_nand_device *dev, qtx_nvdata_body *body);
QTX_API u64 qtx_nvdata_default_target(nexora_nand_device *dev, u64 first_use);
QTX_API bool qtx_nvdata_body_valid(const qtx_nvdata_body *body);
QTX_API bool qtx_nvdata_valid(nexora_nand_device *dev);
QTX_API bool qtx_nvdata_ready(nexora_nand_device *dev);
QTX_API bool qtx_nvdata_upgraded(nexora_nand_device *dev);

// ---- the media ----
// 0 with the adopted body and the header record the prefix comes from, -2 when no copy
// qualifies, -12 without memory. Either output may be empty.
QTX_API int qtx_nvdata_scan(nexora_nand_device *dev, qtx_nvdata_body *body, u8 *record);
// Called for every header the log or format builds: sampling first, then the copy into it.
QTX_API void qtx_nvdata_sample_history(nexora_nand_device *dev, int header_write);
QTX_API void qtx_nvdata_stamp_header(nexora_nand_device *dev, void *header_record, int take_back);
// The store's hook for the header it builds (either may be empty): samples, then stamps.
QTX_API void qtx_nvdata_header_fill(nexora_channel *chan, void *header_record, int format_header, int first);

// ---- accessors ----
QTX_API int qtx_nvdata_snapshot(nexora_nand_device *dev, void *buffer);
QTX_API int qtx_nvdata_set_active_history(nexora_nand_device *dev, const void *body);
QTX_API int qtx_nvdata_update_counters(nexora_nand_device *dev, qtx_nvdata_counters *out);
QTX_API void qtx_nvdata_restore_counters(nexora_nand_device *dev);
QTX_API int qtx_nvdata_get_summary(nexora_nand_device *dev, qtx_nvdata_summary *out);
QTX_API bool qtx_nvdata_test_flags(nexora_nand_device *dev, u32 mask);
QTX_API int qtx_nvdata_set_flags(nexora_nand_device *dev, u32 mask);
QTX_API int qtx_nvdata_clear_flags(nexora_nand_device *dev, u32 mask);
QTX_API bool qtx_nvdata_scan_skipped(nexora_nand_device *dev);
QTX_API bool qtx_nvdata_meter_reset(nexora_nand_device *dev);
QTX_API void qtx_nvdata_mark_meter_reset(nexora_nand_device *dev);
QTX_API u64 qtx_nvdata_get_target_time(nexora_nand_device *dev);
QTX_API int qtx_nvdata_set_target_time(nexora_nand_device *dev, u64 proposed);
// The board monitor's lowest board temperature reading, in whole degrees, for the next sample.
QTX_API void qtx_nvdata_set_board_temp(nexora_nand_device *dev, i32 degrees);
// The physical bytes the pipeline has written over its life: the adopted record's figure and what
// the channel wrote since (only the channel's count while there is no record).
QTX_API u64 qtx_nvdata_bytes_written(nexora_nand_device *dev);

// ---- history ----
QTX_API int qtx_nvdata_history_get(nexora_nand_device *dev, qtx_nvdata_history_req *req);
QTX_API int qtx_nvdata_history_copy(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining, void *user_buf,
                                    u32 max, u32 type);
QTX_API int qtx_nvdata_history_copy_type0(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max);
QTX_API int qtx_nvdata_history_copy_type1(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max);
QTX_API int qtx_nvdata_history_copy_type2(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max);
QTX_API int qtx_nvdata_history_copy_type3(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max);
QTX_API int qtx_nvdata_history_copy_type4(nexora_nand_device *dev, u64 *start, u64 end, u32 *remaining,
                                          void *user_buf, u32 max);

// The thinning of a full table of n entries and capacity C (at most the room in the body), in
// place: at least C / 4 entries go (dropped, or merged into their neighbour), never from the newest
// quarter of a pass. The count left.
QTX_API u32 qtx_nvdata_thin_usage(qtx_nvdata_body *body, u32 n, u32 capacity);
QTX_API u32 qtx_nvdata_merge_temps(qtx_nvdata_body *body, u32 n, u32 capacity);
