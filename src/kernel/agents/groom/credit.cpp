// The gc's figures: the water marks, the grooming effectiveness history and the credit rate that
// the channel's issue pass balances host traffic against groomer copies with.
#include "agents/groom/gc.h"

#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/params.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

const u32 qtx_gc_rate_table[QTX_GC_RATE_TABLE_ENTRIES] = {
    10, 12, 12, 12, 12, 13, 13, 15, 15, 15, 18, 20, 25, 30, 40,  50,  60,     65, 70, 75, 80, 85,
    90, 93, 95, 98, 100, 105, 115, 150, 200, 400, 100000,
};

namespace {

constexpr u32 kFull = 10000;              // hundredths of a percent
constexpr u32 kWindows[QTX_GC_EFFECT_WINDOWS] = {1, 10, 100, 1000};
constexpr u64 kRateMax = 0x7FFFFFFFull;   // the rate travels as a signed 32-bit credit
constexpr i64 kBalanceLimit = 1ll << 62;  // the balance saturates long before it could wrap
constexpr u32 kReserveLebs = 5;

// a x b / c for a multiplier b below 2^32, without a wider type: the divisor is first brought
// below 2^32 (dividend with it), so that neither partial product can overflow.
u64 mul_div(u64 a, u32 b, u64 c) {
    if (!c)
        return 0;
    while (c >> 32) {
        c >>= 1;
        a >>= 1;
    }
    return (a / c) * b + (a % c) * b / c;
}

// A fraction in ten-thousandths; more than the whole is the whole.
u64 fraction(int hpcnt, u64 c) {
    if (hpcnt <= 0)
        return 0;
    return mul_div(c, hpcnt > (int)kFull ? kFull : (u32)hpcnt, kFull);
}

i64 saturate(i64 v) { return v > kBalanceLimit ? kBalanceLimit : v < -kBalanceLimit ? -kBalanceLimit : v; }

}  // namespace

// ---- water marks ----

QTX_API void qtx_gc_compute_water_marks(qtx_gc *gc) {
    qtx_log *log = gc->log;
    const u64 c = log->format.cache ? qtx_log_scaled_capacity(log) : log->format.capacity;
    u64 low = fraction(groomer_low_water_delta_hpcnt, c), high = fraction(groomer_high_water_delta_hpcnt, c);
    const u64 floor = log->data_packets ? log->data_packets : 1;
    gc->low_water_delta = low < floor ? floor : low;
    gc->high_water_delta = high < floor ? floor : high;
}

QTX_API u64 qtx_gc_runway(qtx_log *log) {
    return qtx_mblk_count(log) * qtx_mblk_sectors_per_block(log) + (u64)kReserveLebs * log->data_packets;
}
QTX_API u64 qtx_gc_low_water(qtx_log *log) {
    return qtx_gc_runway(log) + (log->gc ? __atomic_load_n(&log->gc->low_water_delta, __ATOMIC_RELAXED) : 0);
}
QTX_API u64 qtx_gc_high_water(qtx_log *log) {
    return qtx_gc_low_water(log) + (log->gc ? __atomic_load_n(&log->gc->high_water_delta, __ATOMIC_RELAXED) : 0);
}

// ---- effectiveness ----

QTX_API u32 qtx_gc_effect_sample(u64 valid_at_start, u64 capacity) {
    if (!capacity)
        return kFull;
    if (valid_at_start >= capacity)
        return kFull;
    return (u32)mul_div(valid_at_start, kFull, capacity);
}

QTX_API void qtx_gc_effect_update(i32 effect[QTX_GC_EFFECT_WINDOWS], u32 samples, u32 sample) {
    (void)samples;
    const i32 s = (i32)sample;
    for (u32 i = 0; i < QTX_GC_EFFECT_WINDOWS; i++) {
        if (kWindows[i] == 1) {
            effect[i] = s;
            continue;
        }
        const i32 d = s - effect[i];
        effect[i] += (d + (d >> 1)) / (i32)kWindows[i];
    }
}

QTX_API void qtx_gc_note_effectiveness(qtx_gc *gc, u32 valid_at_start, u16 leb) {
    if (!gc)
        return;
    const u32 s = qtx_gc_effect_sample(valid_at_start, qtx_log_leb_capacity(gc->log, leb));
    gc->effect_samples++;
    qtx_gc_effect_update(gc->effect, gc->effect_samples, s);
}

// ---- the credit rate ----

// Every step is done in 64 bits or wider, so that no valid count, capacity or free-space figure
// can overflow the rate or turn its sign: at a LEB that is all valid the rate is 2 x 10^9, which
// fits the signed 32-bit credit the channel reads.
QTX_API u32 qtx_gc_rate_for(u64 valid, u64 capacity, i32 filter10, u64 avail, u64 low_water, u64 high_water_delta) {
    // Beyond three times full the blend is capped whatever the filter says.
    const u64 e = !capacity || valid >= 3 * capacity ? 3 * kFull : mul_div(valid, kFull, capacity);
    const i64 f = filter10 < 0 ? 0 : filter10 > (i32)kFull ? kFull : filter10;
    i64 a = ((i64)e + 2 * f) / 3;
    if (a > (i64)kFull)
        a = kFull;
    const u64 k = 1000000ull / (u64)(kFull + 1 - a);
    const u64 base = k * 2 * (u64)a / kFull;
    const u64 surplus = avail > low_water ? avail - low_water : 0;
    const u64 h = high_water_delta ? high_water_delta : 1;
    const u64 m = surplus < h ? surplus : h;
    const u64 index = mul_div(h - m, QTX_GC_RATE_TABLE_ENTRIES - 1, h);
    const u64 rate = (u64)qtx_gc_rate_table[index] * base / 100;
    if (!rate)
        return 1;
    return rate > kRateMax ? (u32)kRateMax : (u32)rate;
}

QTX_API u32 qtx_gc_groom_rate(qtx_gc *gc, u16 n) {
    qtx_log *log = gc->log;
    __atomic_store_n(&gc->balance, (i64)0, __ATOMIC_SEQ_CST);
    u32 rate;
    if (__atomic_load_n(&log->lebs[n].groom_reason, __ATOMIC_SEQ_CST) == QTX_GROOM_REASON_REQUEST) {
        rate = QTX_GC_REQUEST_RATE;
    } else {
        nexora_spin_lock(&log->leb_lock);
        u64 avail = log->erased_packets;
        const u16 a = log->tail;
        if (a != QTX_LEB_NONE) {
            const u64 cap = qtx_log_leb_capacity(log, a), v = __atomic_load_n(&log->lebs[a].valid, __ATOMIC_SEQ_CST);
            avail += cap > v ? cap - v : 0;
        }
        nexora_spin_unlock(&log->leb_lock);
        rate = qtx_gc_rate_for(__atomic_load_n(&log->lebs[n].valid, __ATOMIC_SEQ_CST), qtx_log_leb_capacity(log, n),
                               gc->effect[1], avail, qtx_gc_low_water(log),
                               __atomic_load_n(&gc->high_water_delta, __ATOMIC_RELAXED));
    }
    __atomic_store_n(&gc->groom_rate, rate, __ATOMIC_SEQ_CST);
    return rate;
}

QTX_API void qtx_gc_account_request(qtx_log *log, pellark_request *req, int force) {
    qtx_gc *gc = qtx_gc_of(log);
    if (!gc || !req)
        return;
    if (req->type != QTX_REQ_APPEND && req->type != QTX_REQ_READ && req->type != QTX_REQ_MASKED_READ)
        return;
    const u64 s = log->sizes.sector_size ? log->sizes.sector_size : 1;
    const i64 p = (i64)(((u64)req->length + s - 1) / s);
    const i64 b = __atomic_load_n(&gc->balance, __ATOMIC_SEQ_CST);
    if (req->flags & QTX_REQF_GROOMER)
        __atomic_store_n(&gc->balance, saturate(b - QTX_GC_GROOMER_BYTES_WEIGHT * p), __ATOMIC_SEQ_CST);
    else if (force || b <= 0)
        __atomic_store_n(&gc->balance,
                         saturate(b + (i64)__atomic_load_n(&gc->groom_rate, __ATOMIC_SEQ_CST) * p), __ATOMIC_SEQ_CST);
}

QTX_API i32 qtx_gc_balance_rate(qtx_log *log) {
    qtx_gc *gc = qtx_gc_of(log);
    if (!gc)
        return 0;
    const i32 r = (i32)__atomic_load_n(&gc->groom_rate, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&gc->balance, __ATOMIC_SEQ_CST) > 0 ? r : -r;
}
