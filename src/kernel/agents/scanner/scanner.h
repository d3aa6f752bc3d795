// The scanner and the scan selector: two threads per attached log that watch the media age.
//
// The selector wakes once per LEB share of a day and queues, for a normal scan, every written LEB
// whose daily scan slot has passed. The scanner takes LEBs off the gc's scan lists (urgent first)
// and check-reads one ECC chunk of every page and plane of each into a statistics record. When the
// errors are high already it recalibrates the bank cache's read levels of the LEB, stepping each
// bank and pad down or up while that lowers its error rate. Then it marks the chips that
// misbehave, and either asks for an urgent groom, queues a refresh groom for data that is old or
// read often, or hands the LEB back. After each round it looks for banks whose chip error
// counters point at one pad and sweeps the channel's LEBs for that pad.
//
// Locks: each record's spin lock guards its flags and no-waiter flag. Chip error levels, bitmaps
// and the channel's chip error counters change under "ecc-count-lock"; EB-info flags with atomic
// AND and OR; the gc's lists and processing states only through groom control.
#pragma once
#include "channel/ebstat/ebstat.h"
#include "channel/requests.h"
#include "devkit/sync.h"
#include "devkit/types.h"

struct qtx_log;
struct nexora_channel;
struct kqtx_info_node;

#define QTX_SCAN_STOP 0x1u
#define QTX_SCAN_ENDED 0x2u

#define QTX_SCAN_DAY_SECONDS 86400u
#define QTX_SCAN_PERIOD_USEC 30000000ull
// The groom reason of a refresh groom the scanner queues.
#define QTX_GROOM_REASON_REFRESH 3u
// What a refresh must leave of the data's retention: 90 days, in seconds.
#define QTX_SCAN_REFRESH_MARGIN 7776000
// Error levels the scanner gives a chip: the parity check's failed parity pad.
#define QTX_SCAN_PARITY_LEVEL 176u
// A pad is swept when its per-plane share of its bank's chip error counters exceeds this.
#define QTX_SCAN_PAD_SWEEP_QUOTIENT 4u

// The scanner's counters, kept from its start to its stop.
struct qtx_scan_stats {
    u64 bits_read;
    u64 uncorrectable;
    u64 error_bits;
    u64 chip_bits[QTX_MAX_CHIPS];
    u64 chip_errors[QTX_MAX_CHIPS];
    u64 selector_passes;
    u64 leb_scans;           // calibration scans included
    u64 check_reads;
    u64 calibrations_abandoned;
    u64 calibrations;
    u64 calibration_scans;
    u64 urgent_grooms;
    u64 refresh_grooms;
    u64 scan_time_ms;
};

struct qtx_scan_selector {
    qtx_log *log;
    nexora_spinlock lock;  // "qtx_scan_selector"
    nexora_condvar cv;     // "qtx_scan_selector_cv"
    u8 no_waiter;          // 0 while the thread may wait: wakers broadcast only then
    u32 flags;             // QTX_SCAN_STOP, QTX_SCAN_ENDED
};

#define QTX_SCAN_VALUE_BYTES QTX_REQ_OWN_VALUE_BYTES

struct qtx_scanner {
    qtx_log *log;
    volatile u16 active_leb;  // 65535 none
    nexora_spinlock lock;     // "qtx_scnr"
    nexora_condvar cv;        // "qtx_scnr_cv"
    u8 no_waiter;
    u32 flags;                // QTX_SCAN_STOP, QTX_SCAN_ENDED
    volatile u32 started;     // 1 once the thread runs
    nexora_ioctx *ctx;        // the scanner's request, taken for the thread's lifetime
    i8 base[QTX_SCAN_VALUE_BYTES];     // the model's values of the LEB
    i8 due[QTX_SCAN_VALUE_BYTES];      // the levels due now
    i8 working[QTX_SCAN_VALUE_BYTES];  // what a calibration tries
    u32 counters[QTX_REQ_CHECK_COUNTER_BYTES / 4];  // of the check-read in flight
    qtx_ebstat current, down, baseline, up;
    i8 step[QTX_MAX_BANKS][QTX_MAX_TOTAL_PADS];
    u8 chip_counts[QTX_MAX_BANKS][QTX_MAX_TOTAL_PADS];
    i32 chosen_pad[QTX_MAX_BANKS];     // -1 none
    u32 mark_total[QTX_MAX_CHIPS];
    u32 swept[QTX_MAX_CHIPS];
    qtx_scan_stats stats;
    kqtx_info_node *info_dir;          // "scanner"
};

// Chip sweeps: a chip whose marks over all scans reach this is raised in every LEB of the
// channel; 0 (the default) disables the sweep.
extern "C" u32 qtx_scan_chip_mark_limit;

QTX_API int qtx_scan_selector_start(qtx_log *log);
QTX_API void qtx_scan_selector_stop(qtx_log *log);
QTX_API int qtx_scanner_start(qtx_log *log);
QTX_API void qtx_scanner_stop(qtx_log *log);
QTX_API void qtx_scanner_kick(qtx_log *log);
QTX_API u16 qtx_scanner_active_leb(qtx_log *log);

// LEB `leb`'s slot of the day: the last one at or before `now` (wall-clock seconds).
QTX_API u32 qtx_scan_slot_time(u32 now, u32 leb, u32 lebs);
QTX_API void qtx_scan_set_slot(nexora_channel *chan, u16 leb, u32 now);
// The selector's interval in microseconds for a channel of `lebs` LEBs.
QTX_API u64 qtx_scan_selector_interval_usec(u32 lebs);
// Whether a pass at `now` queues a LEB with this slot and interval.
QTX_API bool qtx_scan_due(u32 now, u32 slot, u32 interval);
// Whether a closed LEB is refreshed: refresh interval R, temperature-scaled age plus a day, its
// age and its largest read count against the board's limit.
QTX_API bool qtx_scan_refresh_due(u32 refresh_interval, u32 scaled_age_plus_day, i64 age, u32 reads, u32 read_limit);
// The bank's chosen pad for a sweep from its per-pad counts: -1 when no quotient exceeds the limit.
QTX_API i32 qtx_scan_choose_pad(const u8 *counts, u32 pads, u32 planes);

// The "scanner" directory under `parent`: "stats", "data" and "active-eb".
QTX_API int qtx_scanner_info_create(qtx_log *log, kqtx_info_node *parent);
QTX_API int qtx_scanner_info_remove(qtx_log *log);
