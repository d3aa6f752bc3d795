// Channel bring-up: the steps that take a freshly reset controller to a channel the rest of the
// driver can size its tables from. Each step reads the controller through the channel's register
// view and keeps what it finds in the channel record.
#pragma once
#include "channel/types.h"

struct nexora_channel;

// A controller or NAND fault found while bringing the channel up.
#define QTX_BRINGUP_FAULT (-4096)

#define QTX_REG_DATA_PADS 0x0d4u
#define QTX_REG_POWER_CLOCK 0x73cu
#define QTX_REG_HOLDUP_VOLTAGE 0x550u
#define QTX_REG_FEATURES 0x1204u

#define QTX_POWER_GOOD 0x8u
#define QTX_POWER_GOOD2 0x10000u
#define QTX_NAND_CLOCK_LOCKED 0x80000000u

// The hold-up capacitor's raw reading that still carries a power-cut flush.
#define QTX_HOLDUP_RAW_MIN 20928u
#define QTX_HOLDUP_RAW_MAX 27136u

// The pad count the controller may report, once rounded up to whole groups of four.
#define QTX_PADS_ROUNDED_LIMIT 32u

// 0 when the controller sees good power, else QTX_BRINGUP_FAULT (logged).
QTX_API int qtx_chan_power_check(nexora_channel *chan);

// 0 when the NAND clock generator is locked, else QTX_BRINGUP_FAULT (logged).
QTX_API int qtx_chan_clock_lock_check(nexora_channel *chan);

// Decides power-cut flushing from the board's capability (the hold-up voltage when it is 1), then
// strict write flushing (the `strict_sync` parameter, or on exactly when the capability is 1).
QTX_API void qtx_chan_powercut_setup(nexora_channel *chan);

// Data, parity and total pads from the data-pads register and the feature word, into the
// geometry. 0, or -EINVAL (logged) with the geometry untouched for a layout the per-bank tables
// cannot hold or a parity width the driver does not support.
QTX_API int qtx_chan_pad_setup(nexora_channel *chan);
