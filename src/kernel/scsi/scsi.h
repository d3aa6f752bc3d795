// The SCSI front end: the host port towards the host's SCSI mid-layer (one SCSI host per target
// id, the pipeline's device number), the logical unit of every attached block device with its
// submit thread, and the emulation of the commands a unit receives.
//
// A command's record rides inside its carrier block request (the submitter's area behind the
// request), so a READ or WRITE costs one pool allocation without waiting and nothing else.
#pragma once
#include "devkit/info.h"
#include "devkit/scsi.h"
#include "devkit/sync.h"
#include "devkit/types.h"
#include "host/types.h"
#include "store/io/bio.h"

struct qtx_device;
struct kqtx_pci_dev;
struct qtx_scsi_lu;
struct qtx_scsi_unmap;
struct kqtx_scsi_abort_waiter;

// ---- the command record ----
#define QTX_SCSI_CMD_FREE_CARRIER 0x1u  // the carrier never went to the block store

struct qtx_scsi_cmd {
    qtx_scsi_cmd *next, *prev;  // on the unit's pending, submitted or aborting list; self on none
    qtx_scsi_lu *lu;
    kqtx_scsi_cmnd *pcmd;       // the mid-layer's command
    u32 bytes_moved;
    u8 status;                  // 0 GOOD, 2 CHECK CONDITION
    u8 sense_key;
    u16 asc;                    // additional sense code << 8 | qualifier
    u32 seq;
    u32 flags;                  // QTX_SCSI_CMD_*
    qtx_scsi_unmap *unmap;      // the continuation of an UNMAP, else none
    kqtx_scsi_abort_waiter *waiter;  // none, a waiter, or the aborted-while-pending marker
};
static_assert(sizeof(qtx_scsi_cmd) <= KQTX_BIO_SUBMITTER_BYTES, "the record rides in its carrier");

// The carrier of a record, and the record of a carrier.
static inline kqtx_bio *qtx_scsi_cmd_carrier(qtx_scsi_cmd *c) {
    return reinterpret_cast<kqtx_bio *>(reinterpret_cast<u8 *>(c) - sizeof(kqtx_bio));
}
static inline qtx_scsi_cmd *qtx_scsi_cmd_of(kqtx_bio *bio) { return static_cast<qtx_scsi_cmd *>(kqtx_bio_submitter(bio)); }
// The block request the unit submits for the command: the carrier, or the UNMAP's discard.
QTX_API kqtx_bio *qtx_scsi_cmd_bio(qtx_scsi_cmd *c);

// ---- the continuation of an UNMAP ----
struct qtx_scsi_unmap {
    kqtx_bio *bio;       // the discard in flight, none between descriptors
    qtx_scsi_cmd *cmd;
    u8 *list;            // the parameter list
    u32 list_bytes;
    u32 cursor;          // offset of the next block descriptor
    u32 left;            // bytes of block descriptors left
    int first_error;     // of any descriptor
};

// ---- abort waiters ----
struct kqtx_scsi_abort_waiter {
    volatile u32 outstanding;
    nexora_condvar *cv;
    nexora_spinlock *lock;
    u32 seq;
    const char *bus_name;
};
// Marks a command aborted while it was still pending.
extern "C" kqtx_scsi_abort_waiter kqtx_scsi_aborted_pending;

// ---- the logical unit ----
enum : u32 {
    QTX_SCSI_LU_NEW = 0,
    QTX_SCSI_LU_STARTING = 1,
    QTX_SCSI_LU_RUNNING = 2,
    QTX_SCSI_LU_STOP = 3,
    QTX_SCSI_LU_STOPPED = 4,
};

struct qtx_scsi_io_stats {
    u64 completions;
    u64 bytes;
    u64 duration_us;
    u64 max_duration_us;
    u64 errors;
    u32 aborts;
};

enum { QTX_SCSI_IO_READ = 0, QTX_SCSI_IO_WRITE = 1, QTX_SCSI_IO_UNMAP = 2, QTX_SCSI_IO_OTHER = 3, QTX_SCSI_IO_TYPES = 4 };

struct qtx_scsi_lu {
    kqtx_scsi_device *port_lu;
    qtx_device *dev;
    const char *bus_name;
    u32 target_id;
    u32 lun;
    const u8 *identifier;  // 16 bytes
    const char *serial;
    u32 sector_size;
    u64 capacity;
    i32 thin;
    volatile u32 state;  // QTX_SCSI_LU_*
    qtx_scsi_cmd aborting;  // list heads: only the links are used
    nexora_condvar submit_cv;  // "qtx_scsi_submit_cv"
    nexora_spinlock lock;      // "qtx_scsi_submit_lk"
    qtx_scsi_cmd pending;
    qtx_scsi_cmd submitted;
    host_list link;            // on the unit list
    // Queue statistics.
    u64 queued;
    u64 queued_us;
    u32 aborted_submitted;
    u32 aborted_unsubmitted;
    u32 resets;
    qtx_scsi_io_stats io[QTX_SCSI_IO_TYPES];
    kqtx_pci_dev *pdev;
    nexora_condvar abort_done_cv;  // "qtx_scsi_abort_done_cv"
    nexora_spinlock abort_done_lk; // "qtx_scsi_abort_done_lk"
    kqtx_info_node *info_scsi;
    kqtx_info_node *info_qstats;
    kqtx_info_node *info_iostats;
    u8 id_bytes[16];
    char serial_text[132];
    // Target resets that reach the unit without the list lock, and the newest one's generation;
    // under "scsi_lus_lock".
    u32 pins;
    u32 reset_gen;
    kqtx_info_node *info_dir;  // the unit's own directory, when it made one
};

// Module level.
QTX_API int kqtx_scsi_init(void);
QTX_API void kqtx_scsi_cleanup(void);

// Device level: called by attach (at its end) and detach (at its start).
QTX_API int qtx_scsi_dev_lu_start(qtx_device *dev);
QTX_API void qtx_scsi_dev_lu_stop(qtx_device *dev);

// Unit level.
QTX_API qtx_scsi_lu *kqtx_scsi_lu_lookup_from_tid_lun(u32 target_id, u32 lun);
QTX_API void kqtx_scsi_lu_queue_cmd(qtx_scsi_lu *lu, qtx_scsi_cmd *cmd);
QTX_API int kqtx_scsi_lu_abort_cmd(qtx_scsi_lu *lu, qtx_scsi_cmd *cmd);
QTX_API int kqtx_scsi_lu_reset_all_in_target(u32 target_id);
QTX_API int kqtx_scsi_lu_for_each(int (*fn)(qtx_scsi_lu *lu, void *arg), void *arg);
QTX_API qtx_device *kqtx_scsi_lu_get_dev(qtx_scsi_lu *lu);
QTX_API void kqtx_scsi_lu_set_port_lu(qtx_scsi_lu *lu, kqtx_scsi_device *sdev);
QTX_API kqtx_scsi_device *kqtx_scsi_lu_get_port_lu(qtx_scsi_lu *lu);
QTX_API const char *kqtx_scsi_lu_get_bus_name(qtx_scsi_lu *lu);
QTX_API u32 kqtx_scsi_lu_get_target_id(qtx_scsi_lu *lu);
QTX_API u32 kqtx_scsi_lu_get_lun(qtx_scsi_lu *lu);
QTX_API kqtx_pci_dev *kqtx_scsi_lu_get_pci_dev(qtx_scsi_lu *lu);
QTX_API int kqtx_scsi_lu_self_test(qtx_scsi_lu *lu);
QTX_API int kqtx_scsi_lu_lba_status_walk(qtx_scsi_lu *lu, u64 first, u64 count,
                                         int (*mapped)(u64 start, u64 len, void *ctx),
                                         int (*unmapped)(u64 start, u64 len, void *ctx), void *ctx);
QTX_API void kqtx_scsi_lu_count_emulated(qtx_scsi_lu *lu, u64 bytes, int error);
// The block request callback of every command the unit queues.
QTX_API void kqtx_scsi_lu_bio_done(kqtx_bio *bio, u64 bytes, int error);
// Counts an abort of a submitted command and releases its waiter.
QTX_API void qtx_scsi_lu_release_waiter(qtx_scsi_lu *lu, kqtx_scsi_abort_waiter *w, u8 op);
// Ends a command that never reached the block store as aborted while pending.
QTX_API void kqtx_scsi_lu_finish_aborted_pending(qtx_scsi_cmd *cmd);
// Renders a statistics node ("values", "hdr", "read", "write", "unmap", "other") into a buffer,
// clearing the counts it shows: the text's length.
QTX_API int kqtx_scsi_lu_stats_text(qtx_scsi_lu *lu, const char *node, char *buf, u32 size);

// ---- command emulation ----
QTX_API int kqtx_scsi_cmd_alloc(qtx_scsi_cmd **out, const u8 *cdb, qtx_scsi_lu *lu, kqtx_scsi_cmnd *pcmd);
QTX_API int kqtx_scsi_cmd_rcvd(qtx_scsi_cmd *cmd);
QTX_API void kqtx_scsi_cmd_complete(qtx_scsi_cmd *cmd, u64 bytes, int port_error, int io_error);
QTX_API qtx_scsi_lu *kqtx_scsi_cmd_get_lu(qtx_scsi_cmd *cmd);
QTX_API const char *kqtx_scsi_cmd_get_bus_name(qtx_scsi_cmd *cmd);
QTX_API u32 kqtx_scsi_cmd_get_global_seq_num(qtx_scsi_cmd *cmd);

// ---- the host port ----
QTX_API int kqtx_init_storage_interface(void);
QTX_API int kqtx_teardown_storage_interface(void);
QTX_API int kqtx_port_scsi_new_lu(qtx_scsi_lu *lu);
QTX_API void kqtx_port_scsi_lu_hidden(qtx_scsi_lu *lu);
QTX_API void kqtx_port_scsi_lu_gone(qtx_scsi_lu *lu);
QTX_API void kqtx_port_scsi_cmd_completor(kqtx_scsi_cmnd *pcmd, u64 bytes, i32 status, i32 port_error);
QTX_API void kqtx_port_scsi_cmd_get_sense_buffer(kqtx_scsi_cmnd *pcmd, u8 **buf, u32 *size);
QTX_API int kqtx_port_scsi_cmd_copy_to_sg(kqtx_scsi_cmnd *pcmd, const void *buf, u32 len);
QTX_API int kqtx_port_scsi_cmd_copy_from_sg(kqtx_scsi_cmnd *pcmd, void *buf, u32 len);
QTX_API int kqtx_port_scsi_cmd_map_kqtx_bio(kqtx_scsi_cmnd *pcmd, kqtx_bio *bio, u32 hint);
QTX_API void kqtx_port_scsi_cmd_tweak_inq_response(kqtx_scsi_cmnd *pcmd, qtx_scsi_lu *lu, const u8 *cdb, u8 *data,
                                                   u32 len);
// The mid-layer entries.
QTX_API int qtx_shost_queuecommand(kqtx_scsi_cmnd *pcmd, kqtx_scsi_done_fn done);
QTX_API int qtx_shost_abort(kqtx_scsi_cmnd *pcmd);
QTX_API int qtx_shost_device_reset(kqtx_scsi_cmnd *pcmd);
QTX_API int qtx_shost_bus_reset(kqtx_scsi_cmnd *pcmd);
QTX_API int qtx_shost_host_reset(kqtx_scsi_cmnd *pcmd);

// The port's counters of the host of a target, for the statistics and the tests: false when the
// target has no host.
struct qtx_port_counters {
    u32 lu_count;
    u64 cmds_completed, cmds_failed, aborts, device_resets, bus_resets, host_resets;
};
QTX_API bool kqtx_port_scsi_counters(u32 target_id, qtx_port_counters *out);

// Block-device glue, empty on this platform.
QTX_API int kqtx_register_blkdev_pre_init(void *dev);
QTX_API void kqtx_disk_stat_read_update(void *dev, u64 bytes, u64 usecs);
QTX_API void kqtx_disk_stat_write_update(void *dev, u64 bytes, u64 usecs);
QTX_API int kqtx_get_gd_in_flight(void *dev);
QTX_API void kqtx_set_gd_in_flight(void *dev, int n);
QTX_API void kqtx_set_write_holdoff(void *dev);
QTX_API void kqtx_clear_write_holdoff(void *dev);
QTX_API void kqtx_mark_lock_pending(void *dev);
QTX_API void kqtx_unmark_lock_pending(void *dev);
