// The board monitor: one thread per board, "%s-smp" on the master pipeline. Every 20 ms it asks
// the throttle sources (thermal, slot power, lifetime) for their contributions and writes the
// controller's three throttle registers from the largest, unless a client holds the control
// lock; once a second it refreshes the sensor table; whatever the lock, it checks the fan speed,
// creates the "sensors" info node, disables implausible NAND sensors once and turns upset counts
// into log lines and media event log entities.
#pragma once
#include "adapter/monitor/state.h"
#include "devkit/sync.h"
#include "devkit/types.h"

struct nexora_channel;

// The throttle registers: the controller's NAND timings of reads, programs and erases, in
// NAND clock ticks. Writes are throttled by lengthening the program time.
#define QTX_REG_THROTTLE1 0x90u
#define QTX_REG_WRITE_THROTTLE 0x94u
#define QTX_REG_THROTTLE2 0x98u
#define QTX_REG_UPSET_REPORT 0x1B04u
// What the control lock holds the write throttle register at; never a base.
#define QTX_THROTTLE_HOLD 1000000u

#define QTX_SMP_PASS_USEC 20000u
#define QTX_SMP_STOP_WAIT_USEC 100000u

// The channel's part of board watching, from its initialisation to its teardown: the table's
// lock, the four averages, the throttle bases and, on the master, the power monitor and thermal
// monitoring. 0 or -ENOMEM.
QTX_API int qtx_board_watch_init(nexora_channel *chan);
QTX_API void qtx_board_watch_free(nexora_channel *chan);

// The board's request mutex "vart_lock", under which the write throttle register is written
// (by the monitor and by the control lock); none before the board's bring-up made it.
QTX_API nexora_mutex *qtx_smp_request_lock(nexora_channel *chan);

// One write-regulation average as the query reports it: `which` is QTX_WRITE_REG_TOTAL,
// _LIFETIME, _POWER or _THERMAL (adapter/monitor/state.h: the record's order). 0, or -EINVAL for
// another index or a channel whose board watch was never made.
struct qtx_smp_average {
    u64 value;    // the average (qtx_ring_avg_value)
    u32 samples;  // its window: one sample a second
    u64 sum;      // the accumulator
    u64 updates;  // samples taken since the channel was initialised
};
QTX_API int qtx_smp_write_reg_average(nexora_channel *chan, u32 which, qtx_smp_average *out);

// Start and stop on the board's master pipeline; nothing on another.
QTX_API int qtx_smp_thread_start(nexora_channel *chan);
QTX_API void qtx_smp_thread_stop(nexora_channel *chan);
// Holds the board monitor's passes off (waiting for one under way) until the release.
QTX_API void qtx_smp_hold(nexora_channel *chan);
QTX_API void qtx_smp_release(nexora_channel *chan);
QTX_API int qtx_smp_thread(void *arg);

// One line of the upset address report (the state machine's step): exposed for its tests.
struct qtx_upset_lines {
    u32 state;
    char parts[3][12];
};
QTX_API void qtx_upset_line(nexora_channel *chan, qtx_upset_lines *u, const char *line);
// Reads the report stream until it is empty (at most 400 reads).
QTX_API void qtx_upset_drain(nexora_channel *chan);
