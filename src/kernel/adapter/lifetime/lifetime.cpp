// The lifetime extender's budget, its minute step and its configuration from the manufacturing
// record and the usage record.
#include "adapter/lifetime/lifetime.h"

#include "adapter/device.h"
#include "adapter/nvdata/nvdata.h"
#include "adapter/record.h"
#include "channel/hw.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/state.h"

namespace {

const char kMsgEnabled[] = QTX_INF "%s: Lifetime extender enabled\n";
const char kMsgMidDisabled[] = QTX_INF "%s: Lifetime extender disabled due to MID\n";
const char kMsgBypass[] = QTX_INF "%s: Lifetime extender disabled due to bypass flag\n";
const char kMsgTarget[] =
    QTX_INF "%s: Lifetime extender configured for target date %lu (posix time), lifespan days %d\n";
const char kMsgTargetRefused[] = QTX_INF
    "%s: Lifetime extender could not configure target date. Check system clock or target date configuration.\n";

// The budget line runs in minutes along and bytes up, so days and decimal gigabytes are turned
// into those units first.
constexpr u64 kMinutesPerDay = 1440;
constexpr u64 kBytesPerGb = 1000000000ull;
constexpr u64 kSecondsPerDay = 86400;

// Null when the channel has no device or the device no record; callers take that as the record
// granting nothing.
const qtx_mid_settings *settings_of(nexora_channel *chan) {
    nexora_nand_device *dev = chan->device;
    return dev && dev->record ? &dev->record->settings : nullptr;
}

// While this is false, minute_step and qtx_lifetime_step both fall back to the base, which makes
// the contribution 0.
bool attached(nexora_channel *chan) {
    return __atomic_load_n(&chan->client_state.state, __ATOMIC_ACQUIRE) == QTX_CLIENT_ATTACHED;
}

bool bypassed(nexora_channel *chan) { return qtx_nvdata_test_flags(chan->device, QTX_NVDATA_FLAG_GOVERNOR_OFF); }

// The caller holds lt->lock. The average, the contribution, the minute clock and the last total
// are dropped, so the next pass takes a minute step at once unless the caller restores the clock.
// The target and the refused pair stay, which keeps a configured target in force.
void configure_locked(nexora_channel *chan, qtx_lifetime *lt) {
    qtx_ring_avg_reset(&lt->rate);
    lt->applied = 0;
    lt->minute_clock = 0;
    lt->last_total = 0;
    lt->have_total = 0;
    const qtx_mid_settings *s = settings_of(chan);
    if (!s || !s->lifetime_ext_capable) {
        lt->enabled = 0;
        return;
    }
    // A configured target replaces the manufacturing record's lifespan.
    if (!lt->target_time) lt->lifespan_days = s->rated_lifespan_days;
    lt->budget_gb = s->lifetime_target_gb;
    if (lt->lifespan_days && lt->budget_gb) {
        kqtx_print(kMsgEnabled, qtx_chan_name(chan));
        lt->enabled = 1;
        lt->mid_disabled_logged = 0;
        // With 1825 days and 1000 GB the line ends at 2,628,000 minutes and 1,000,000,000,000
        // bytes.
        qtx_rate_line_init(&lt->line, 0, (u64)lt->lifespan_days * kMinutesPerDay, 0, lt->budget_gb * kBytesPerGb);
    } else {
        // Re-enabling is tried every pass: the reason is told once.
        if (!lt->mid_disabled_logged) kqtx_print(kMsgMidDisabled, qtx_chan_name(chan));
        lt->mid_disabled_logged = 1;
        lt->enabled = 0;
    }
}

// A target date the usage record carries, taken when it is sound.
void take_target(nexora_channel *chan, qtx_lifetime *lt, const qtx_nvdata_counters &c, u64 wall) {
    // The same refused pair is not judged (and reported) again every minute.
    if (c.target_time == lt->refused_target && c.first_use == lt->refused_first_use) return;
    // The limit is 2190 days and the comparison strict, so an accepted target spans at most 2189
    // whole days. The order test comes before the unsigned subtraction, which would wrap
    // otherwise.
    const bool sound = c.first_use && c.target_time > c.first_use && wall < c.target_time &&
                       c.target_time - c.first_use < QTX_LIFETIME_TARGET_LIMIT_S;
    if (!sound) {
        kqtx_print(kMsgTargetRefused, qtx_chan_name(chan));
        lt->target_time = lt->first_use = 0;
        lt->refused_target = c.target_time;
        lt->refused_first_use = c.first_use;
        return;
    }
    // Set before configure_locked runs, which would otherwise put the rated lifespan over the days
    // worked out here. A span of 94,608,000 seconds gives 1095 days; part of a day is dropped.
    lt->target_time = c.target_time;
    lt->first_use = c.first_use;
    lt->refused_target = lt->refused_first_use = 0;
    lt->lifespan_days = (u32)((c.target_time - c.first_use) / kSecondsPerDay);
    // The minute under way goes on with the new line.
    const u64 clock = lt->minute_clock;
    configure_locked(chan, lt);
    lt->minute_clock = clock;
    kqtx_print(kMsgTarget, qtx_chan_name(chan), (unsigned long)lt->target_time, (int)lt->lifespan_days);
}

// The rate the budget still affords per minute: what is left of it over the minutes left of the
// lifespan; nothing once either is used up.
u64 allowed_rate(const qtx_lifetime *lt, u64 total, u64 elapsed_minutes) {
    const u64 run = lt->line.dx, rise = lt->line.dy;
    // Keeps the divisor below from being 0 and both subtractions from wrapping. With
    // 600,000,000,000 bytes left and 1,200,000 minutes to go, the rate is 500,000 bytes a minute.
    if (elapsed_minutes >= run || total >= rise) return 0;
    return (rise - total) / (run - elapsed_minutes);
}

// One minute of the budget: the new throttle value v.
u64 minute_step(nexora_channel *chan, qtx_lifetime *lt, u64 v, u64 base) {
    const u64 wall = kqtx_get_seconds();
    const qtx_mid_settings *s = settings_of(chan);
    if (bypassed(chan) && s && s->lifetime_ext_allow_disable) {
        kqtx_print(kMsgBypass, qtx_chan_name(chan));
        lt->enabled = 0;
        return base;
    }
    qtx_nvdata_counters c{};
    // On a failed read the throttle stays as it is and no sample is pushed; last_total is
    // untouched, so the next good minute's difference covers the gap too.
    if (qtx_nvdata_update_counters(chan->device, &c)) return v;
    if ((c.target_time != lt->target_time || c.first_use != lt->first_use) && s && s->lifetime_ext_allow_config) {
        take_target(chan, lt, c, wall);
        if (!lt->enabled) return base;
    }
    u32 elapsed;
    // Without an accepted target's first use, or with a clock that stands before it, the attached
    // time counts as the age.
    if (!lt->first_use || wall < lt->first_use) elapsed = c.attach_seconds;
    else elapsed = (u32)(wall - lt->first_use);
    const u64 minutes = elapsed / 60;
    const u64 total = c.phys_written;
    // The first step after a configuration has no earlier total: it pushes 0, not the board's
    // whole write count as if written in one minute.
    const u64 d = lt->have_total ? total - lt->last_total : 0;
    lt->last_total = total;
    lt->have_total = 1;
    const u64 a = allowed_rate(lt, total, minutes);
    const u64 r = qtx_ring_avg_push(&lt->rate, d);
    const int adj = qtx_lifetime_adjustment(a, r);
    // Tested only after the sample is pushed, so the average goes on while no client is attached.
    if (!attached(chan)) return base;
    // The change is relative to the whole throttle value: v = 1000 with adj = 20 gives 1200, and
    // adj = -100 gives 0, which qtx_lifetime_step lifts back to the base.
    const i64 grown = (i64)v + (i64)v * adj / 100;
    return grown < 0 ? 0 : (u64)grown;
}

}  // namespace

namespace {
// a x 100 / r without overflow (r not 0).
u64 percent_of(u64 a, u64 r) {
    // Above this bound a x 100 would overflow, so r is divided by 100 instead, at the cost of its
    // last two digits; an r below 100 then counts as 1.
    if (a <= ~0ull / 100) return a * 100 / r;
    return a / (r / 100 ? r / 100 : 1);
}
}  // namespace

QTX_API int qtx_lifetime_adjustment(u64 a, u64 r) {
    if (a == r) return 0;
    i64 adj;
    if (a > r) {
        const u64 pct = percent_of(a, r ? r : 1);
        adj = pct > 100 ? -100 : (i64)pct - 100;
    } else {
        // Here a is below r, so r is not 0. Allowed 80 against observed 100 gives 20; allowed 0, a
        // spent budget, gives 100 and doubles the throttle each minute up to the cap.
        adj = 100 - (i64)percent_of(a, r);
    }
    return adj < -100 ? -100 : adj > 100 ? 100 : (int)adj;
}

QTX_API int qtx_lifetime_init(nexora_channel *chan) {
    auto *lt = static_cast<qtx_lifetime *>(kqtx_malloc(sizeof(qtx_lifetime)));
    if (!lt) return -ENOMEM;
    kqtx_memset(lt, 0, sizeof *lt);
    if (!qtx_ring_avg_init(&lt->rate, QTX_LIFETIME_RATE_SAMPLES, QTX_LIFETIME_RATE_SHIFT)) {
        kqtx_free(lt, sizeof *lt);
        return -ENOMEM;
    }
    nexora_mutex_init(&lt->lock, "qtx_lifetime");
    // The board monitor's base for the register: the register's value at initialisation, unless
    // that still held the control lock's hold-off.
    lt->base = chan->watch.smp.base[QTX_THR_WRITE];
    if (!lt->base && chan->regs) lt->base = qtx_nand_reg_read(chan->regs, QTX_LIFETIME_REG_WRITE_THROTTLE);
    lt->refused_target = lt->refused_first_use = ~0ull;
    // Published once the lock and the average exist, and before the configuration, which finds the
    // state through the channel.
    chan->lifetime = lt;
    qtx_lifetime_configure(chan);
    return 0;
}

QTX_API void qtx_lifetime_configure(nexora_channel *chan) {
    qtx_lifetime *lt = chan->lifetime;
    if (!lt) return;
    nexora_mutex_lock(&lt->lock);
    configure_locked(chan, lt);
    nexora_mutex_unlock(&lt->lock);
}

QTX_API void qtx_lifetime_free(nexora_channel *chan) {
    qtx_lifetime *lt = chan->lifetime;
    if (!lt) return;
    // Later passes find null and give 0. A step already running is not waited for, so the caller
    // must have ended those first.
    chan->lifetime = nullptr;
    qtx_ring_avg_free(&lt->rate);
    nexora_mutex_destroy(&lt->lock);
    kqtx_free(lt, sizeof *lt);
}

QTX_API u32 qtx_lifetime_step(nexora_channel *chan, u64 now_us, u32 *l0, u32 *l1, u32 *l2) {
    if (l0) *l0 = 0;
    if (l1) *l1 = 0;
    if (l2) *l2 = 0;
    qtx_lifetime *lt = chan ? chan->lifetime : nullptr;
    if (!lt || !qtx_nvdata_ready(chan->device)) return 0;
    nexora_mutex_lock(&lt->lock);
    const u64 base = lt->base;
    u64 v = (u64)lt->applied + base;
    if (!lt->enabled) {
        const qtx_mid_settings *s = settings_of(chan);
        // A configuration that succeeds here starts to throttle with the next pass; this one still
        // gives 0.
        if (!bypassed(chan) && s && s->lifetime_ext_allow_enable) configure_locked(chan, lt);
        lt->applied = 0;
        nexora_mutex_unlock(&lt->lock);
        return 0;
    }
    if (lt->minute_clock && now_us - lt->minute_clock < QTX_LIFETIME_MINUTE_USEC) {
        if (!attached(chan)) v = base;
    } else {
        // 0 stands for no step yet, so a clock reading of 0 is kept as 1.
        lt->minute_clock = now_us ? now_us : 1;
        v = minute_step(chan, lt, v, base);
    }
    if (v < base) v = base;
    if (v > QTX_LIFETIME_CAP) v = QTX_LIFETIME_CAP;
    // The cap bounds base and contribution together: a base of 500,000 leaves at most 12,000,000.
    // A base above the cap would make the difference wrap; the inner choice gives 0 then.
    const u32 out = (u32)(v - (v < base ? v : base));
    lt->applied = out;
    nexora_mutex_unlock(&lt->lock);
    if (l0) *l0 = out;
    return out;
}
