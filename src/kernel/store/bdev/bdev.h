// The block device's own face: the state changes between attach and detach that the SCSI front
// end makes, the write mode (normal, reduced write, read-only) with its reason, the open count,
// the names, the format's flags as the request paths ask for them, and the block device's
// command set.
//
// The write mode is independent of the state and stays until it is changed. Changes are plain
// stores, read by the write path without a lock: a change takes effect for the next request.
#pragma once
#include "devkit/types.h"

struct qtx_device;
struct nexora_channel;
struct nexora_nand_device;

// ---- states ----
// QTX_DEV_RUNNING -> QTX_DEV_QUIESCING_BDEV: 0; QTX_DEV_UNRECOVERABLE_ERROR (the state's value)
// for a failed device; -EINVAL (logged with the state found) from any other state.
QTX_API int kqtx_set_dev_state_quiescing(qtx_device *dev);
// QTX_DEV_ATTACHING -> QTX_DEV_RUNNING: 0, else -EINVAL (logged with the state found).
QTX_API int kqtx_set_dev_state_running(qtx_device *dev);

// ---- write modes and their reasons ----
// Reasons the driver gives a write mode; the ones from QTX_DEV_REASON_NO_BLOCKS up are failures.
#define QTX_DEV_REASON_NONE 0u
#define QTX_DEV_REASON_USER 1u
#define QTX_DEV_REASON_NO_BLOCKS 2u
#define QTX_DEV_REASON_NO_MEMORY 3u
#define QTX_DEV_REASON_FAILED_DIE 4u
#define QTX_DEV_REASON_FAILED_BLOCKS 5u
#define QTX_DEV_REASON_POWER_ADAPTER 6u
#define QTX_DEV_REASON_ASSERT 7u
#define QTX_DEV_REASON_POWER_LIMIT 8u
#define QTX_DEV_REASON_HARDWARE 9u
#define QTX_DEV_REASON_EXCESS_FAILURES 10u
// The reason's text; "unknown" past the table.
QTX_API const char *qtx_device_fail_reason_name(u32 reason);

// 0 without a device.
QTX_API u32 qtx_device_write_mode(const qtx_device *dev);
QTX_API u32 qtx_device_write_mode_reason(const qtx_device *dev);
// Mode QTX_WRITE_MODE_*: 0 (entering a degraded mode and leaving one are logged), or -EINVAL
// for another mode, which changes nothing. Leaving to normal clears the reason.
QTX_API int qtx_device_set_write_mode(qtx_device *dev, u32 mode, u32 reason);
// The write-mode command's change: as qtx_device_set_write_mode, but a read-only mode the driver
// entered for a failure is replaced only with a warning that names the failure.
QTX_API int qtx_device_request_write_mode(qtx_device *dev, u32 mode, u32 reason);

// ---- opens and names ----
QTX_API int qtx_open(qtx_device *dev);
QTX_API int qtx_release(qtx_device *dev);
// At most 31 characters and a zero; the channel's client name shows it from then on.
QTX_API void qtx_device_set_name(qtx_device *dev, const char *name);

// ---- what the format and the channel offer ----
QTX_API u8 qtx_device_ptrim_available(const qtx_device *dev);
// The channel's preallocated-memory flag; 0 without a device or channel.
QTX_API u8 qtx_device_prealloc_enabled(const qtx_device *dev);

// ---- the board's channels ----
// A board's pipelines hang off its master channel by their next-pipeline links.
QTX_API nexora_channel *qtx_board_first_channel(nexora_channel *chan);
QTX_API u32 qtx_board_channel_count(nexora_channel *chan);
// The board's channel of that index, none past the last.
QTX_API nexora_channel *qtx_board_channel(nexora_channel *chan, u32 index);
// The block device of the board's first channel; none when the board has no channel.
QTX_API qtx_device *kqtx_qtx_device_from_nand_dev(nexora_nand_device *board);
