// Pipeline bring-up and registration: the virtual controller start that turns a probed pipeline
// into an adapter device (identity, firmware revision, the board's management devices, the
// manufacturing record, power, the firmware gate, the minimal-mode decision, the channel), the
// registration that starts its worker and gives it a control device, and the unregistration.
#pragma once
#include "adapter/device.h"

// Reasons of the minimal-mode word (bit 0 is set with each).
#define QTX_MM_FIRMWARE 0x2u
#define QTX_MM_DUAL_PLANE 0x4u
#define QTX_MM_POWER 0x8u
#define QTX_MM_FORCED 0x10u
#define QTX_MM_LEB_MAP 0x20u
#define QTX_MM_SMP_NOT_RUNNING 0x100u
#define QTX_MM_NO_RECORD 0x200u
#define QTX_MM_UNSUPPORTED_NAND 0x400u
#define QTX_MM_DRIVER_TOO_OLD 0x800u
#define QTX_MM_HW_FAILURE 0x1000u
#define QTX_MM_CHANNEL_INIT 0x2000u

// Registers of the bring-up (offsets in the controller window).
#define QTX_REG_FW_REVISION 0x0D0u
#define QTX_REG_FEATURES 0x1204u
#define QTX_REG_CLOCK0 0x122Cu
#define QTX_FW_REVISION_PLUS 105900u
#define QTX_FEATURE_SMP 0x10000000u  // bit 28: the board has a management processor

// The firmware the driver runs on.
#define QTX_FW_MIN_REVISION 109322u
#define QTX_FW_MIN_VERSION 0x70040Du  // 7.1.13
#define QTX_FW_END_VERSION 0x700800u  // 7.2.0

// The step of the start where the board's manufacturing record is read and the pipeline's
// settings are filled from it (product name, serial numbers, board kind, the NAND part's options,
// the channel's board values): 0, or a negative errno when there is no record to read. While no
// record reader is installed the record counts as not loaded.
typedef int (*qtx_record_loader_fn)(nexora_nand_device *dev);
extern "C" qtx_record_loader_fn qtx_adapter_record_loader;
// The driver's loader, the hook's default: reads the record from the places in the master's
// address table through the master's cache, records the reasons the record gives, and fills the
// device and the channel from the settings. 0, or -1 when the record is missing or refused.
QTX_API int qtx_adapter_record_load(nexora_nand_device *dev);

// What the record step keeps of a pipeline (adapter/record.h), made with the start and freed by
// the registration's undo or the unregistration; on the master it holds the board's cache of
// record images, over the board bus whose mutex is given. 0 or -ENOMEM (then the record counts
// as not loaded).
QTX_API int qtx_adapter_record_create(nexora_nand_device *dev, nexora_mutex *bus);
QTX_API void qtx_adapter_record_destroy(nexora_nand_device *dev);

// Records a minimal-mode reason, with bit 0.
QTX_API void qtx_minimal_mode_set(nexora_nand_device *dev, u32 reason);

// The start: 0 or the channel initialisation's non-negative result; every failure of the start
// becomes a minimal-mode reason.
QTX_API int qtx_virtual_controller_start(nexora_nand_device *dev, u32 number, u32 pipeline, nexora_nand_device *master);
// 0 when the pipeline's firmware is supported, -1 (with its message) when not.
QTX_API int qtx_fw_version_check(nexora_nand_device *dev);
// Logs the management processor's firmware versions that are known.
QTX_API void qtx_smp_fw_versions_print(nexora_nand_device *dev);
// The description the messages carry once the start is done.
QTX_API void pellark_set_description(nexora_nand_device *dev);

// 0 or more on success; -EAGAIN for a stuck start-up flush, QTX_ERR_CHAN_FAILED when the channel
// failed, or another negative errno, with the registration undone.
QTX_API int qtx_adapter_register(nexora_nand_device *dev);
QTX_API int qtx_adapter_unregister(nexora_nand_device *dev);
