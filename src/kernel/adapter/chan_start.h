// Channel start and stop: the channel of a pipeline from a zeroed record to the running state and
// back. The initialisation builds the channel's rings, queues, request pool and tables around the
// channel's own reset and configuration, each failure undoing, in reverse, what was built before
// it; the worker start hands the channel to its worker thread and acts on a failure that bring-up
// only queued; the stop drains outstanding work and stops the controller; the teardown waits for
// the worker and frees everything; the shutdown takes a running or failed channel through a
// controller reset and a new configuration.
#pragma once
#include "adapter/device.h"
#include "channel/record.h"

// The channel failed under the operation.
#define QTX_ERR_CHAN_FAILED (-1030)

// What qtx_chan_drain gives besides the idle wait's result: it stopped waiting.
#define QTX_DRAIN_GAVE_UP 0xFFFFFFFFu
#define QTX_DRAIN_ROUNDS 800u

// The teardown's wait for the worker: this many kicks, each followed by waits of this long.
#define QTX_WORKER_EXIT_KICKS 302u
#define QTX_WORKER_EXIT_WAIT_USEC 100000ull

// The second interrupt mask register of the NAND controller block; the stop masks both.
#define QTX_NAND_INTR_MASK2 0x508u

// The I/O-context buffer sets: EB header buffers, footer blocks, footer pages.
#define QTX_IOC_A_COUNT 8u
#define QTX_IOC_B_COUNT 10u
#define QTX_IOC_B_BYTES 18200u
#define QTX_IOC_C_COUNT 32u
#define QTX_EBHDR_RECORD_BYTES 16584u

// Builds the channel of the device (the board values and the register view already stored in it)
// and brings it to NEXORA_CHANNEL_RUNNING: 0, or the first failure with everything built before
// it undone: -ENOMEM, the configuration's error (QTX_BRINGUP_FAULT, -4 dual plane mode, -1024
// unsupported NAND, ...), -EIO when the channel failed during start-up, -EINVAL when it was in an
// unexpected state. A channel whose erase-block map object cannot be made is left in
// NEXORA_CHANNEL_MINIMAL_MODE with -ENOMEM.
QTX_API int qtx_chan_init(nexora_channel *chan, nexora_nand_device *dev);

// Starts the worker thread "%s-worker" and ends the deferral of failures: 0, the thread's
// creation error, or QTX_ERR_CHAN_FAILED when a failure was queued during bring-up (the channel
// fails now). Then arms power-cut protection.
QTX_API int qtx_adapter_start_worker(nexora_channel *chan);

// Stops the worker and the controller: drains outstanding work unless the channel is in minimal
// mode or bad (a drain that gives up is logged, and the stop goes on), masks every interrupt source
// and resets the controller.
QTX_API void qtx_chan_stop(nexora_channel *chan, nexora_nand_device *dev);

// Waits for the worker to exit, then frees everything the initialisation built. A worker that
// does not exit is reported, and the channel is left as it is: the running worker still uses it.
QTX_API void qtx_chan_teardown(nexora_channel *chan);

// Waits in 1 ms steps, polling the pipeline, until nothing is in flight or queued, or the channel
// is bad; gives up after QTX_DRAIN_ROUNDS steps with QTX_DRAIN_GAVE_UP. Then hands the
// depacketizer what it still has to discard, pads and programs a partly written page and waits
// for the flush records, polling as above, for up to QTX_DRAIN_ROUNDS steps and then for as long
// as the idle wait is bounded: QTX_WAIT_IDLE_DONE, QTX_WAIT_IDLE_BAD, or QTX_WAIT_IDLE_GAVE_UP when
// they do not finish.
QTX_API u32 qtx_chan_drain(nexora_channel *chan);

// Drains a channel that is not bad, resets the controller and programs its rings again, and
// configures the channel anew: the configuration's result, then NEXORA_CHANNEL_RUNNING. Chains
// submitted meanwhile wait until then, and nothing is issued from the drain's end on. A drain that
// gives up leaves the channel as it was, with a message: -EBUSY. A channel that cannot be brought
// back (its rings are still the controller's, the configuration fails, or a failure came during
// it) stays NEXORA_CHANNEL_BAD, with a message saying why.
QTX_API int qtx_chan_shutdown(nexora_channel *chan);
