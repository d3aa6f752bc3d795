// The groomer: one thread per attached log ("<bdev>-groom0") that takes LEBs from the gc's work
// lists and empties them so that they can be erased and written again. A LEB without a valid
// packet is reclaimed at once, without reading or writing anything; copying valid packets forward
// goes through the slot ring, which is not part of the driver yet, so a LEB that still holds
// valid packets is handed back untouched.
#pragma once
#include "devkit/state.h"
#include "devkit/sync.h"
#include "devkit/types.h"

struct qtx_log;
struct qtx_gc;

#define QTX_GROOMER_STOP 0x1u    // flags: stop requested
#define QTX_GROOMER_EXITED 0x2u  // flags: the thread has ended
#define QTX_GROOMER_ATTEMPT_LAST 4
#define QTX_GROOMER_IDLE_WAIT_USEC 20000000ull
#define QTX_GROOMER_DISCARD_REPORT 4000u
#define QTX_GROOMER_VBM_RANGES_MAX 100u
#define QTX_GROOMER_BUFFER_KIB_MAX 16384u

struct qtx_groomer {
    u16 leb;                 // LEB being groomed, 65535 none
    u8 urgent;               // it came from the urgent list
    u32 rate;                // credit rate computed for it
    u32 capacity;            // its data capacity in packets
    i32 error;               // last error seen for it
    qtx_log *log;
    qtx_gc *gc;
    u32 index;
    qtx_state state;         // "qtx_groomer_state", QTX_GRM_*
    nexora_condvar cv;       // "qtx_gtd_cv"
    nexora_spinlock lock;    // "qtx_gtd": everything below
    u8 awake;                // 0 while the thread is in its timed wait
    u32 flags;               // QTX_GROOMER_STOP, QTX_GROOMER_EXITED
    u32 discards;            // LEBs discarded while grooming was disabled or paused
    u32 valid_at_start;
    u32 phase;
    u32 aborting;
    u32 preempted;
    i32 attempt;             // 1, then 3, then 4
    u8 cache_check;
    u32 max_vbm_ranges;      // 1 to 100
    u32 groom_buffer_kib;
    u32 max_read_packets;
    // LEBs this thread reclaimed without copying anything.
    volatile u64 empty_reclaims;
};

// What the groomer does with a LEB once its attempt ends.
enum qtx_groomer_outcome : u32 {
    QTX_GROOMER_RECLAIM = 1,   // no valid packet left: reclaim it
    QTX_GROOMER_RETRY,         // try again with the next attempt
    QTX_GROOMER_REQUEUE_HEAD,  // preempted by urgent work: back to the head of the normal list
    QTX_GROOMER_RETURN,        // back to NORMAL for a later selection
    QTX_GROOMER_FAILED,        // the last attempt kept valid data after a media error
    QTX_GROOMER_LEAVE,         // the log failed: nothing more is done with it
};
// Decides the outcome from the LEB's state at the end of an attempt. Abandoned LEBs are never
// left in GROOM while the log runs: they are retried, requeued or returned.
QTX_API u32 qtx_groomer_outcome_for(u32 valid_left, bool log_failed, bool preempted, bool aborting, i32 attempt,
                                    i32 error);
QTX_API i32 qtx_groomer_next_attempt(i32 attempt);

QTX_API int qtx_groomer_start(qtx_log *log, u32 index);
QTX_API void qtx_groomer_stop(qtx_log *log, u32 index);
QTX_API u32 qtx_groomer_thread_state(qtx_groomer *g);
QTX_API const char *qtx_groomer_state_name(qtx_groomer *g);
QTX_API void qtx_groomer_wait_idle(qtx_groomer *g);
QTX_API void qtx_groomer_wake(qtx_gc *gc);
// Under "qtx_gtd".
QTX_API bool qtx_groomer_has_work(qtx_groomer *g);
QTX_API bool qtx_groomer_should_stop(qtx_groomer *g);

// Info nodes: the internals text and the two tunables' handlers. The setters return 0 when the
// value was stored, -EINVAL when it was refused (logged, the value unchanged).
QTX_API int qtx_groomer_set_max_vbm_ranges(qtx_groomer *g, u32 value);
QTX_API int qtx_groomer_set_buffer_kib(qtx_groomer *g, u32 kib);
QTX_API u32 qtx_groomer_buffer_kib_max(qtx_log *log);
QTX_API u32 qtx_groomer_buffer_kib_min(qtx_log *log);
