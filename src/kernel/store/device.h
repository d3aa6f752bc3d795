// The block device record: one per channel the store is attached to. It embeds the device's log
// and carries what the request paths, attach and detach share: the state word, the write mode,
// the I/O statistics and the forward map.
//
// Mechanisms built in their own files own their records and are reached through pointers here.
#pragma once
#include "devkit/state.h"
#include "devkit/sync.h"
#include "devkit/types.h"
#include "host/types.h"
#include "store/log/log.h"

struct qtx_mdtree;      // forward map
struct qtx_pps;         // persistent parameter store
struct qtx_vsu_table;   // virtual storage units
struct qtx_blk_file_registry;  // the device's open block files
struct qtx_dev_info;    // the device's info directory (control/ddinfo)

// Device states ("qtx_dev_state", QTX_DEV_*) come with the state words in devkit/state.h.

// Device flags (atomic bit operations).
#define QTX_DEV_FLAG_READ_ONLY 0x1u     // read-only was requested
#define QTX_DEV_FLAG_DETACHING 0x4u     // a detach is under way
#define QTX_DEV_FLAG_RESTORED 0x8u      // the metadata came from a checkpoint
#define QTX_DEV_FLAG_LU_STARTED 0x10u   // the SCSI logical unit is started
#define QTX_DEV_FLAG_ATTACH_RUNNING 0x20u  // qtx_attach has not returned yet
#define QTX_DEV_FLAG_FAIL_DETACH 0x40u      // a log failure has asked for the forced detach

// Write modes.
enum : u32 {
    QTX_WRITE_MODE_NORMAL = 0,
    QTX_WRITE_MODE_REDUCED = 1,
    QTX_WRITE_MODE_READ_ONLY = 2,
};

// I/O statistics, under the device's "qtx_stats" lock.
struct qtx_dev_stats {
    u64 reads;
    u64 writes;
    u64 reads_in_flight;
    u64 writes_in_flight;
    u64 reserved_blocks;   // write blocks reserved and not yet released
    u64 bytes_read;
    u64 bytes_written;
    u64 discards;
    u64 discarded_blocks;
    u64 pending_blocks;    // counted with the reserved blocks
};

// Internal counters, under the device's "qtx_istats" lock.
struct qtx_dev_istats {
    u64 range_queries;
};

#define QTX_DEV_NAME_BYTES 32

struct qtx_device {
    qtx_device *next, *prev;       // in qtx_device_list; both point at the record when on no list
    qtx_log log;                   // first field: the channel pointer
    qtx_state state;               // "qtx_dev_state", QTX_DEV_*
    u32 export_lu;                 // the device gets a SCSI logical unit and an info subtree
    qtx_leb *lebs;                 // the channel's LEB records
    volatile u32 flags;            // QTX_DEV_FLAG_*
    volatile u32 open_count;
    char name[QTX_DEV_NAME_BYTES]; // "qtxqel%u"
    u32 index;
    void *host_handle;             // host side of the write hold-off hooks; empty on this platform
    qtx_mdtree *mdtree;

    nexora_spinlock stats_lock;    // "qtx_stats"
    qtx_dev_stats stats;
    nexora_spinlock istats_lock;   // "qtx_istats"
    qtx_dev_istats istats;

    u32 prealloc_mb;
    u32 expected_io_size;

    nexora_mutex pps_lock;
    qtx_pps *pps;
    u64 pps_sectors;               // of the parameter area; 0: the device keeps no store
    qtx_vsu_table *vsu;
    qtx_blk_file_registry *blk_files;  // made at attach, or by the first open

    // Write mode and its reason; the time of the last reduced-mode write (microseconds).
    u32 write_mode;
    u32 write_mode_reason;
    u64 last_reduced_write_us;

    // From the format the device was attached with.
    u8 trim_notes;
    u8 atomic_writes;
    u8 cache;
    u64 block_count;
    u32 sector_size;

    // Set by a forced detach.
    u32 forced;
    // Threads of the forced detach a log failure started that may still touch the record; the
    // record is freed only once they are gone. Under the attach lock.
    u32 fail_detach_threads;

    // The device's info directory, from the end of its attach to the start of its detach.
    qtx_dev_info *info;
};
