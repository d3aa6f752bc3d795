// Failing a channel, at once or deferred while the channel is being brought up, and the power-cut
// control registers.
#pragma once
#include "devkit/types.h"

struct nexora_channel;

#define QTX_POWERCUT_ARM 0xC00u
#define QTX_POWERCUT_ENABLE 0xC10u
#define QTX_WRITE_HOLDOFF 0xC14u
// The interrupt source of the hold-off's power-cut signal.
#define QTX_INTR_HOLDOFF 0x4000000u

// Moves the channel to BAD from any other state (logged once), or, while failures are deferred,
// queues the failure.
QTX_API void qtx_chan_fail_now(nexora_channel *chan, int immediate);
// Ends the deferral of failures and carries out a failure queued meanwhile: 1 then, else 0.
QTX_API int qtx_chan_fail_deferral_end(nexora_channel *chan);
// The queued form: always 0.
QTX_API int qtx_chan_fail(nexora_channel *chan);

QTX_API bool qtx_chan_powercut_caps(nexora_channel *chan, u8 *capable, u8 *enabled);
QTX_API void qtx_chan_powercut_arm(nexora_channel *chan);
QTX_API void qtx_chan_powercut_disarm(nexora_channel *chan);

// Write hold-off on: the controller holds writes back on a power cut, strict write flushing is
// what the parameter or the power-cut capability says and the hold-off interrupt is unmasked
// (both left alone in minimal mode); a channel with power-cut flushing arms the cut too.
QTX_API void qtx_write_holdoff_enable(nexora_channel *chan);
// Write hold-off off: the cut disarmed, writes flushed strictly, the interrupt masked.
QTX_API void qtx_write_holdoff_clear(nexora_channel *chan);
