// The groom selector: one thread per attached log ("<bdev>-gselect") that decides which LEBs the
// groomer empties next. It queues the best victim at once when erased space is low, grooms ahead
// at a paced rate while the device is idle, and queues the oldest closed LEBs on a timer. It also
// returns LEBs whose failed data the host has overwritten to normal use, and replays groom and
// scan requests that arrived while the log was not running.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

struct qtx_log;
struct qtx_gc;
struct nexora_channel;

#define QTX_SELECTOR_STOP 0x1u
#define QTX_SELECTOR_EXITED 0x2u

// The victim rule's granule of valid packets and the ratio below which the fewest-valid candidate
// wins.
extern "C" u32 qtx_groom_select_granule;
extern "C" u32 qtx_groom_select_ratio;

struct qtx_groom_selector {
    qtx_gc *gc;
    qtx_log *log;
    nexora_spinlock lock;  // "qtx_groom_selector"
    nexora_condvar cv;     // "qtx_slct_cv"
    u8 awake;
    u8 replay;             // deferred requests wait for a replay
    u8 kicked;             // a wake came while the thread was not waiting: the next wait is skipped
    u8 no_victim;          // the last low-space selection found none: wait for a wake or the pause
    u64 oldest_at;         // microseconds
    u64 select_at;         // microseconds
    u32 flags;             // QTX_SELECTOR_STOP, QTX_SELECTOR_EXITED
    volatile u64 selections;  // victim selections that queued a LEB
};

// One candidate of a selection pass.
struct qtx_groom_candidate {
    u16 leb;
    u32 score;
    u32 valid;
    u32 erase;
    u32 room;
};

QTX_API int qtx_groom_selector_start(qtx_log *log);
QTX_API void qtx_groom_selector_stop(qtx_log *log);
QTX_API void qtx_groom_selector_wake(qtx_gc *gc);
QTX_API void qtx_groom_selector_poke(nexora_channel *chan);

// Packets of a LEB's capacity the victim rule keeps back: half a maximal read.
QTX_API u32 qtx_groom_half_read(const nexora_channel *chan, u32 packet_bytes);
// The selection pass over the log: the victim, or 65535 when no LEB qualifies. Runs the cured-LEB
// step on every LEB it visits; queues nothing.
QTX_API u16 qtx_groom_select_victim(qtx_log *log, u32 *valid_out);
// The selection with its queueing: the bytes the groomer will copy, 0 when nothing was queued.
QTX_API u64 qtx_groom_victim_selection(qtx_log *log);
// The oldest pass: LEBs queued.
QTX_API u32 qtx_groom_oldest_pass(qtx_log *log);
// Whether the device counts as idle now (the verdict of the last full second stands within it).
QTX_API bool qtx_groom_idle_test(qtx_log *log);
// The pause of idle grooming after `bytes` were queued, in microseconds.
QTX_API u64 qtx_groom_idle_wait_usec(u64 bytes, u32 erased_percent, u32 harder_threshold, u32 idle_rate);
// Deferred groom and scan requests of the log's LEBs, replayed.
QTX_API void qtx_groom_replay_deferred(qtx_log *log);
