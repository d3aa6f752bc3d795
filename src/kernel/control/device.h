// The control interface's device list and control devices: every registered pipeline is on one
// driver-wide list (newest first, its insertion and removal under the mutex "qtx_layer") and has
// a control character device named after it ("zpn0", "zpn1", ...), through which management
// programs issue control commands and poll for the board's events.
#pragma once
#include "adapter/device.h"
#include "devkit/chrdev.h"
#include "devkit/types.h"

// The minor numbers a control device may take, tried from the highest down.
#define NEXORA_CONTROL_MINOR_FIRST 254u
#define NEXORA_CONTROL_MINOR_LAST 1u

// The file operations of every control device.
extern "C" kqtx_file_operations nexora_control_ops;

// Links the device at the head of the list, then makes its control device and its info nodes: 0,
// or the control device's negative result (the device stays on the list, its nodes are made).
QTX_API int nexora_register_device(nexora_nand_device *dev);
// Removes the info nodes and the control device, then unlinks the device: 0.
QTX_API int nexora_unregister_device(nexora_nand_device *dev);

// The device's info nodes under the info root: "<name>/bus_id" and, for its channel,
// "channels/0/" with "client", "stats", "interval-stats" and the "geom" words. 0 or the first
// failure (what was made stays until the removal).
QTX_API int qtx_nand_dev_info_create(nexora_nand_device *dev);
QTX_API int qtx_nand_dev_info_remove(nexora_nand_device *dev);

// Registers the device's misc device on the first free minor from 254 down to 1: 0 or the last
// negative result, with a message.
QTX_API int nexora_create_control_device(nexora_nand_device *dev);
QTX_API int nexora_destroy_control_device(nexora_nand_device *dev);

// The file operations.
QTX_API int nexora_control_open(kqtx_inode *inode, kqtx_file *file);
QTX_API int nexora_control_release(kqtx_inode *inode, kqtx_file *file);
QTX_API long nexora_control_ioctl_internal(kqtx_file *file, unsigned int cmd, unsigned long arg);
// POLLIN|POLLPRI while an event is pending, else 0; never writable.
QTX_API unsigned int nexora_control_ioctl_poll(kqtx_file *file, kqtx_poll_table *pt);

// Whether an event is pending (read under the poll lock).
QTX_API bool is_nand_device_event_set(nexora_nand_device *dev);

// The system-shutdown hook: every block device is detached, then every listed device's shutdown
// operation runs; a failure is logged and the others still run. 0.
QTX_API int nexora_do_shutdown(void);

// Accessors, without locks: the list's first device and the one after a device (null past the
// end), and a device's parts. The names are "zpn??" without a device.
QTX_API nexora_nand_device *nexora_nand_get_first(void);
QTX_API nexora_nand_device *nexora_nand_get_next(nexora_nand_device *dev);
QTX_API kqtx_miscdev *nexora_nand_get_miscdev(nexora_nand_device *dev);
QTX_API u32 nexora_nand_get_devnum(nexora_nand_device *dev);
QTX_API const char *nexora_nand_get_bus_name(nexora_nand_device *dev);
QTX_API kqtx_poll_queue *nand_device_get_poll_struct(nexora_nand_device *dev);
