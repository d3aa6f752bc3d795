// The block device's life over a channel: the registry of attached devices, attach, detach, the
// detach check, the automatic attach a pipeline's registration starts, and the shutdown paths.
//
// Every device is on the device list from the moment attach makes its record until detach (or the
// failed attach) frees it; the list and the count of automatic attaches under way are guarded by
// the adapter layer's attach lock.
#pragma once
#include "devkit/types.h"
#include "channel/types.h"
#include "host/types.h"

struct nexora_channel;
struct nexora_nand_device;
struct qtx_device;
struct qtx_log;

// Every attached block device, newest first. Its links are the first two fields of the record.
extern "C" host_list qtx_device_list;
// Automatic attaches started and not yet ended; the attach condition variable is broadcast when
// it drops to 0.
extern "C" i32 qtx_auto_attach_pending;

// Makes the device list empty.
QTX_API void qtx_device_list_init(void);

// Attach options.
#define QTX_ATTACH_EXPORT 0x1u          // a SCSI logical unit and an info subtree
#define QTX_ATTACH_AUTO 0x2u            // set by the automatic attach
#define QTX_ATTACH_FORCE_RESCAN 0x4u    // ignore any checkpoint
#define QTX_ATTACH_CHECKPOINT_ONLY 0x8u // -EAGAIN rather than a rescan
#define QTX_ATTACH_NO_CACHE_RESCAN 0x10u
#define QTX_ATTACH_NO_GROOM 0x20u
#define QTX_ATTACH_READ_ONLY 0x40u

// Detach options.
#define QTX_DETACH_SKIP_CHECKPOINT 0x1u
#define QTX_DETACH_FORCE 0x2u  // an open device is detached and an attach in progress aborted

// The highest device index an attach takes.
#define QTX_DEVICE_INDEX_MAX 1024

// 0 or a negative errno; every failure after the record exists leaves the channel detached and
// (but -EAGAIN) records the error in the pipeline's last-attach-error word.
QTX_API int qtx_attach(nexora_channel *chan, u32 index, u32 options);
// 0 or -EBUSY (open, or another detach under way). A forced detach that finds an attach in
// progress aborts it and returns once the attach has released everything.
QTX_API int qtx_detach(qtx_device *dev, u32 options);
// 0 with *can = 1 when the device may be detached; -EBUSY (open, or a detach under way) or
// -EINVAL (no device) with *can = 0. `can` may be null.
QTX_API int qtx_device_can_detach(qtx_device *dev, int *can);

// The attach a pipeline's registration runs: inline, or on a thread of its own when
// parallel_attach is set. 0 or the attach's error.
QTX_API int qtx_auto_attach(nexora_nand_device *ndev);

// Detaches every device with a checkpoint: the number that failed to detach.
QTX_API int qtx_detach_all(void);
// Sets every device read-only, then detaches each by force.
QTX_API void qtx_shutdown_all(void);
QTX_API void qtx_shutdown_device(qtx_device *dev);
QTX_API void qtx_device_set_read_only(qtx_device *dev, int on);
// The bus name of the device's pipeline, "zpn??" without one.
QTX_API const char *qtx_device_get_bus_name(const qtx_device *dev);
// The attached device of a channel, or none.
QTX_API qtx_device *qtx_chan_device(nexora_channel *chan);

// The attach-time recovery: the forward map, validity, LEB records and append point from the
// newest checkpoint, or by a rescan of the log. 0, -EAGAIN when the options forbid the rescan
// that is needed, or the error.
QTX_API int qtx_log_recover(qtx_device *dev, u32 options);
// Records a run of data packets the rescan found: 0 or the error.
QTX_API int qtx_scan_record_run(qtx_log *log, qtx_log_addr at, u64 lba, u64 count);
// Prints each line as one information message of the device.
QTX_API void qtx_scan_print_banner(qtx_device *dev, const char *const *lines);
