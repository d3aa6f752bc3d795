// The block device's failure path: a failure with one of the reasons of the write-mode record
// (QTX_DEV_REASON_*, bdev.h) first makes a running device read-only, so that what it holds can
// still be read; a device that cannot go read-only, or meets a second failure while it is, is
// failed for good: its state, its log and its channel fail, and every later block request fails
// with -EIO.
#pragma once
#include "devkit/types.h"

struct qtx_device;

// A running device that is not read-only yet switches to read-only with the reason; any other is
// failed with the reason's text. Always 0.
QTX_API int qtx_device_fail_reason(qtx_device *dev, u32 reason);
// Fails the device with a printf-style text that names why; nothing for a device that has failed
// already or is still starting. Always 0.
QTX_API int qtx_device_fail(qtx_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
