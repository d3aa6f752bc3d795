// Groom control: the garbage-collection state of an attached log. It holds the work lists of LEBs
// waiting to be groomed or scanned, the water marks that say when erased space is short, the
// tunables of the groomer and the groom selector, the grooming effectiveness history and the
// credit balance with which the channel's issue pass keeps host traffic and groomer copies in
// proportion. It also handles LEBs that cannot be groomed and the compaction detach runs to make
// room for the metadata checkpoint.
//
// Every space figure of the gc and its agents (runway, water marks, surplus, the victim rule's
// room and the half read it keeps back) is counted in packets. The marks are fractions of the
// log's logical size in sectors outside cache format, which is the same count, since a data
// packet carries one sector; the half read is a maximal read's bytes over the packet size.
#pragma once
#include "devkit/state.h"
#include "devkit/sync.h"
#include "devkit/types.h"
#include "host/types.h"
#include "store/log/log.h"

struct qtx_leb;
struct qtx_device;
struct qtx_groomer;
struct qtx_groom_selector;
struct kqtx_info_node;
struct pellark_request;

// Groom reasons of a LEB (qtx_leb's groom reason).
#define QTX_GROOM_REASON_NONE 0u
#define QTX_GROOM_REASON_OLDEST 1u    // queued by the oldest-LEB pass
#define QTX_GROOM_REASON_SELECTOR 2u  // chosen by the groom selector
#define QTX_GROOM_REASON_REQUEST 4u   // requested through qtx_leb_request_groom

// The write-mode reason of the reduced-write mode groom failures impose.
#define QTX_GC_WRITE_MODE_REASON 10u

#define QTX_GC_EFFECT_WINDOWS 4u
#define QTX_GC_CACHE_THRESHOLDS 4u
#define QTX_GC_MAX_GROOMERS 1u
#define QTX_GC_RATE_TABLE_ENTRIES 33u
#define QTX_GC_REQUEST_RATE 800u     // the credit rate of a requested groom
#define QTX_GC_GROOMER_BYTES_WEIGHT 100  // what a groomer packet costs the balance

struct qtx_gc {
    qtx_log *log;
    qtx_state state;              // "qtx_gcs_state", QTX_GCS_*
    nexora_spinlock gc_lock;      // "qtx_ggc": groomers and selector
    nexora_mutex halt_lock;       // one halt at a time: a failure detach can race a detach

    // Under the log's "qtx_eb_maintainence", like every LEB processing-state change.
    host_list urgent_groom_list;  // PENDING_URGENT_GROOM, first in first out
    host_list groom_list;         // PENDING_NORMAL_GROOM, descending valid count
    host_list scan_list;          // PENDING_NORMAL_SCAN, first in first out
    host_list urgent_scan_list;   // PENDING_URGENT_SCAN, first in first out
    // Entries of each list, so that the pending checks need no lock.
    volatile u32 urgent_groom_count, groom_count, scan_count, urgent_scan_count;
    // LEBs in DATA_INTEGRITY_FAIL, under "qtx_eb_maintainence".
    u32 dif_count;

    u32 enabled;
    u32 scanner_enabled;
    volatile u32 paused;          // the groomer discards what it is handed
    volatile u32 below_high_water;
    u64 compaction_target;        // erased packets detach compaction waits for
    u64 low_water_delta;          // packets above the runway: the low-water mark
    u64 high_water_delta;         // packets above low water where grooming starts
    u64 idle_sample_time;         // ticks
    u64 oldest_pass_time;         // ticks
    volatile u64 host_bytes;      // host reads and writes since the last idle sample
    u8 idle;
    volatile u8 oldest_first;

    u32 groom_harder_threshold;   // percent of erased LEBs
    u32 consider_idle_rate;       // MiB/s
    u32 idle_groom_rate;          // MiB/s, 0: no idle grooming
    u32 oldest_interval_ms;
    u32 oldest_count;
    u32 cache_threshold[QTX_GC_CACHE_THRESHOLDS];

    // The groomer holds a LEB it took, from the take to the end of its reclaim.
    volatile u32 groomer_busy;
    qtx_groomer *groomers[QTX_GC_MAX_GROOMERS];
    qtx_groom_selector *selector;

    u32 effect_samples;
    i32 effect[QTX_GC_EFFECT_WINDOWS];  // hundredths of a percent

    volatile u32 groom_rate;
    volatile i64 balance;

    kqtx_info_node *info_dir;     // "groomer"
};

// The log's gc state as the channel's threads see it (published by qtx_gc_alloc, cleared by
// qtx_gc_free); none before and after.
static inline qtx_gc *qtx_gc_of(qtx_log *log) { return log ? __atomic_load_n(&log->gc, __ATOMIC_ACQUIRE) : nullptr; }

// ---- lifecycle (attach and detach) ----
QTX_API int qtx_gc_alloc(qtx_log *log);
QTX_API int qtx_gc_init(qtx_log *log, u32 attach_flags);
QTX_API int qtx_gc_start(qtx_log *log);
QTX_API void qtx_gc_halt(qtx_log *log);
QTX_API void qtx_gc_free(qtx_log *log);

// ---- queries and small operations ----
QTX_API u32 qtx_gc_enabled(qtx_log *log);
QTX_API u32 qtx_gc_scanner_enabled(qtx_log *log);
QTX_API qtx_groomer *qtx_gc_groomer(qtx_gc *gc, u32 index);
QTX_API void qtx_gc_add_written(qtx_log *log, u64 bytes);
QTX_API void qtx_gc_kick(qtx_gc *gc);
QTX_API int qtx_gc_urgent_groom_pending(qtx_gc *gc);
QTX_API int qtx_gc_groom_pending(qtx_gc *gc);
QTX_API int qtx_gc_scan_pending(qtx_gc *gc);
QTX_API int qtx_log_is_stopping(qtx_log *log);
QTX_API int qtx_gc_space_low(qtx_log *log);
QTX_API void qtx_gc_check_high_water(qtx_log *log, u64 free_packets);

// ---- water marks, in packets ----
QTX_API u64 qtx_gc_runway(qtx_log *log);
QTX_API u64 qtx_gc_low_water(qtx_log *log);
QTX_API u64 qtx_gc_high_water(qtx_log *log);
// Sets both deltas from the module parameters.
QTX_API void qtx_gc_compute_water_marks(qtx_gc *gc);

// ---- work lists ----
QTX_API qtx_leb *qtx_gc_next_groom_leb(qtx_gc *gc, int *urgent);
QTX_API void qtx_gc_requeue_groom(qtx_gc *gc, qtx_leb *leb);
QTX_API int qtx_gc_queue_groom(qtx_log *log, u16 leb, u32 reason);
QTX_API qtx_leb *qtx_gc_next_scan_leb(qtx_log *log);
QTX_API void qtx_gc_scan_done(qtx_log *log, qtx_leb *leb);
QTX_API int qtx_leb_request_groom(qtx_log *log, u16 leb);
QTX_API int qtx_leb_request_scan(qtx_log *log, u16 leb, int urgent);
// A LEB the groomer took and gives up without grooming: back to NORMAL, its reason cleared and
// its held reads released.
QTX_API void qtx_gc_return_leb(qtx_log *log, u16 leb);

// ---- compaction (detach) ----
QTX_API void qtx_gc_begin_compaction(qtx_gc *gc);
QTX_API void qtx_gc_end_compaction(qtx_gc *gc);
QTX_API int qtx_gc_compact_for_metadata(qtx_device *dev, u64 needed_packets);

// ---- accounting ----
QTX_API void qtx_gc_note_effectiveness(qtx_gc *gc, u32 valid_at_start, u16 leb);
QTX_API u32 qtx_gc_groom_rate(qtx_gc *gc, u16 leb);
QTX_API void qtx_gc_account_request(qtx_log *log, pellark_request *req, int force);
QTX_API i32 qtx_gc_balance_rate(qtx_log *log);
QTX_API int qtx_gc_groom_failed(qtx_log *log, u16 leb_number, qtx_leb *leb);
// The cured-LEB step: a LEB in DATA_INTEGRITY_FAIL whose data the host has overwritten goes back
// to NORMAL and, with the last one, a reduced-write mode the failures imposed is lifted. True
// when the LEB was cured.
QTX_API bool qtx_gc_cure_leb(qtx_log *log, u16 leb);

// The arithmetic of the credit and the effectiveness history, on plain figures.
//   e: valid x 10000 / capacity, a: e blended with the 10-sample filter; avail: erased packets
//   plus the room left in the append LEB.
QTX_API u32 qtx_gc_rate_for(u64 valid, u64 capacity, i32 filter10, u64 avail, u64 low_water, u64 high_water_delta);
QTX_API u32 qtx_gc_effect_sample(u64 valid_at_start, u64 capacity);
QTX_API void qtx_gc_effect_update(i32 effect[QTX_GC_EFFECT_WINDOWS], u32 samples, u32 sample);
extern "C" const u32 qtx_gc_rate_table[QTX_GC_RATE_TABLE_ENTRIES];

// ---- the "groomer" info directory ----
QTX_API int qtx_gc_info_create(qtx_log *log, kqtx_info_node *parent);
QTX_API void qtx_gc_info_remove(qtx_log *log);
QTX_API void qtx_gc_info_remove_dir(qtx_gc *gc);
