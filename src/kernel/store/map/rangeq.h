// Read-only questions about which blocks of a range hold data, answered by walks of the forward
// map: mapped runs of a range, blocks in use, the log address of one block, and the paged run
// listing that user space reads through the block device's command set.
#pragma once
#include "channel/types.h"
#include "devkit/types.h"

struct qtx_device;

// A mapped run of a mapped-runs request.
struct qtx_range_run {
    u64 first;
    u64 count;
};

// Filled by the control interface; the result array follows the record.
struct qtx_range_map_request {
    u64 first;
    u64 count;
    u32 capacity;        // entries the array holds
    u32 result_count;    // out
    u32 overflow_count;  // out
    u32 vsu_handle;      // QTX_VSU_HANDLE_NONE: the range is in device blocks
    qtx_range_run runs[];
};
#define QTX_VSU_HANDLE_NONE 0xFFFFFFFFu

// The run listing record shared with user space (little-endian): a 48-byte head and
// 24-byte entries.
#define QTX_RANGE_LIST_MAX_ENTRIES 100u
#define QTX_RANGE_LIST_UNMAPPED 0x1u  // report unmapped runs
#define QTX_RANGE_LIST_MAPPED 0x2u    // report mapped runs
#define QTX_RANGE_LIST_MERGE 0x4u     // merge neighbouring pieces of one kind
struct qtx_range_list_entry {
    u64 first;
    u64 count;
    u8 mapped;  // 1 mapped, 0 unmapped
    u8 unused[7];
};
struct qtx_range_list_record {
    u32 capacity;  // 1 to 100 entries
    u32 flags;     // QTX_RANGE_LIST_*
    u64 first;     // the whole range
    u64 count;
    u64 cursor;    // next block to report
    u64 left;      // blocks left
    u32 reset;     // nonzero: set the cursor to the whole range and return
    u32 result_count;
    qtx_range_list_entry entries[];
};
static_assert(sizeof(qtx_range_list_entry) == 24 && sizeof(qtx_range_list_record) == 48, "listing layout");
// What a reset call reads and writes: the head and the first entry.
#define QTX_RANGE_LIST_HEAD_BYTES 72u

// The mapped runs of the request's range: 0, -EINVAL for a request without room for a run, or
// the walk's error (what was collected up to it stays in the request).
QTX_API int qtx_vsu_map_range(qtx_device *dev, qtx_range_map_request *req);
// Stores the number of mapped blocks of [first, first + count) and returns the walk's result.
QTX_API int qtx_count_sectors_inuse(qtx_device *dev, u64 first, u64 count, u64 *inuse);
// The log address (byte offset, LEB; no tag) of one block: 0, -ENOENT when it is unmapped,
// -EINVAL when the map points outside the log.
QTX_API int qtx_lba_to_log_addr(qtx_device *dev, u64 block, qtx_log_addr *addr);
// The run listing command on a user record.
QTX_API int qtx_range_list(qtx_device *dev, void *user_record);
