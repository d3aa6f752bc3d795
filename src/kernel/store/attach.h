// The block store's registry of attached devices and of the automatic attaches that are under
// way, guarded by the adapter layer's attach lock.
#pragma once
#include "devkit/types.h"
#include "host/types.h"

// Every attached block device, newest first.
extern "C" host_list qtx_device_list;
// Automatic attaches started and not yet ended; the attach condition variable is broadcast when
// it drops to 0.
extern "C" i32 qtx_auto_attach_pending;

// Makes the device list empty.
QTX_API void qtx_device_list_init(void);
