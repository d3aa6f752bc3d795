// The channel's worker thread, the pipeline poll and the request watchdog. The worker sleeps until
// a submitter, the interrupt service or a deadline gives it work, then runs one poll: retire what
// the controller finished, look for requests stuck in the controller, issue queued work and keep
// the completion interrupt armed. The poll returns how long the worker may sleep. Submitters run
// the same poll in a reduced form that only tries an issue pass.
//
// Wakeups race with sleeping: the worker clears its awake bit under "qtx_work_lk" and looks for
// work once more before it waits, and a kick broadcasts under the same lock only while the worker
// is not awake, so no wakeup is lost and a kick costs nothing while the worker runs.
#pragma once
#include "channel/record.h"

// Without progress for this long the poll looks for stuck work.
#define QTX_WATCHDOG_IDLE_USEC 10000000ull
// Work in the controller this long is stuck whatever else completes...
#define QTX_WATCHDOG_STUCK_USEC 300000000ull
// ...and from this age on when nothing at all completed for as long.
#define QTX_WATCHDOG_QUIET_USEC 50000000ull
// Passes in a row without sleeping after which the worker yields the processor.
#define QTX_WORKER_BUSY_PASSES 512u

// The register that reads all ones once the board's bus enumeration is lost.
#define QTX_NAND_BUS_ENUM 0x120cu

// The worker's record (chan->worker), built by the channel initialisation.
struct qtx_worker {
    nexora_spinlock lock;       // "qtx_work_lk", interrupt-saving
    nexora_condvar cv;          // "qtx_work_cv"
    nexora_spinlock exit_lock;  // "qtx_exit_lk": the worker's exit signal
    nexora_condvar exit_cv;     // "qtx_exit_cv", broadcast when the worker-exited bit is set
    volatile u64 last_progress_usec;  // the last poll that retired ordered work or found nothing stuck
    volatile u32 bus_enum_check;      // nonzero while the bus enumeration is checked
    volatile u8 pipeline_flush;       // set while the write pipeline is flushed at worker start
};

// Bad-channel polls that still found completions flagged, over every channel of the module.
extern "C" volatile u32 qtx_worker_bad_polls;

// Builds the worker's record: its lock and condition variable, the exit signal, the last progress
// time set to now and the bus enumeration check on. 0 or -ENOMEM. Destroy is safe on a channel
// without one.
QTX_API int qtx_worker_init(nexora_channel *chan);
QTX_API void qtx_worker_destroy(nexora_channel *chan);

// The body of the "%s-worker" thread (the argument is the channel); 0 once the stop bit ended it.
QTX_API int qtx_worker_thread(void *chan);
// Whether requests failed onto the fail queue still wait for their completion.
QTX_API bool qtx_chan_failures_waiting(nexora_channel *chan);
// Wakes the worker when it sleeps and has work; nothing while it runs.
QTX_API void qtx_worker_kick(nexora_channel *chan);
QTX_API bool qtx_worker_has_work(nexora_channel *chan);
// False while the worker is awake, else whether it has work.
QTX_API bool qtx_worker_should_run(nexora_channel *chan);

// One poll: microseconds the worker may sleep (the flush timer, at most a second). From the
// worker (from_worker 1) the whole poll; from anyone else one issue pass that does not wait for
// the issue lock. Completion runs only in the full poll, so only one thread may run it at a time.
QTX_API u64 qtx_pipeline_poll(nexora_channel *chan, int from_worker);

// When the check is on: a register that reads all ones means the board fell off the bus; the
// check is turned off and the channel failed at once.
QTX_API void qtx_chan_bus_enum_check(nexora_channel *chan);
