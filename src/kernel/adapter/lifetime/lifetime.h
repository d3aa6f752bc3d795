// The lifetime extender: keeps a board from wearing its flash out before its target date. Once a
// minute it compares the write rate the remaining budget still affords with the rate observed
// over the last eight hours, and raises or lowers a contribution to the write throttle register.
// The board monitor asks for the contribution every pass and applies the largest of its sources.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"
#include "devkit/util.h"

struct nexora_channel;

#define QTX_LIFETIME_RATE_SAMPLES 480u  // eight hours of minutes
#define QTX_LIFETIME_RATE_SHIFT 15u
#define QTX_LIFETIME_MINUTE_USEC 60000000ull
#define QTX_LIFETIME_CAP 12500000u       // the throttle value the extender never goes beyond
#define QTX_LIFETIME_TARGET_LIMIT_S 189216000ull
#define QTX_LIFETIME_REG_WRITE_THROTTLE 0x94u

struct qtx_lifetime {
    nexora_mutex lock;  // "qtx_lifetime": the step and the configuration
    u8 enabled;
    u32 lifespan_days;      // in force: the manufacturing record's, or the configured target's
    u64 budget_gb;
    qtx_rate_line line;     // (0, 0) to (lifespan x 1440 minutes, budget in bytes)
    qtx_ring_avg rate;      // bytes written per minute
    u64 minute_clock;       // microseconds of the last minute step, 0 before the first
    u64 last_total;         // bytes written at the last minute step
    u8 have_total;
    u64 target_time;        // configured target and first use, 0 when none
    u64 first_use;
    u32 base;               // the write throttle register's value at initialisation
    u32 applied;            // the contribution last given
    // Lines that would repeat every pass or minute are logged once per cause.
    u8 mid_disabled_logged;
    u64 refused_target, refused_first_use;
};

// At channel initialisation: the average and the configuration. 0 or -ENOMEM.
QTX_API int qtx_lifetime_init(nexora_channel *chan);
QTX_API void qtx_lifetime_configure(nexora_channel *chan);
// At channel teardown.
QTX_API void qtx_lifetime_free(nexora_channel *chan);
// One pass of the board monitor (now: microseconds of the monotonic clock): the write throttle
// contribution in *l0 (also the result); *l1 and *l2 are always 0. Any thread may call it.
QTX_API u32 qtx_lifetime_step(nexora_channel *chan, u64 now_us, u32 *l0, u32 *l1, u32 *l2);
// The adjustment in per cent (-100 to 100) of an allowed rate a against an observed rate r.
QTX_API int qtx_lifetime_adjustment(u64 allowed, u64 observed);
