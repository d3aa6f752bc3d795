// Small integer filters: an exponential moving average, a ring average and a two-point rate line.
//
// The filters take their weights and shifts from callers and must stay well defined for every
// value of them: products and shifts are worked in 64 bits, shifts past the width of a value give
// what the shift means arithmetically, and a result that does not fit is held at the nearest end
// of its range instead of wrapping into a value of the wrong sign.
#include "devkit/mem.h"
#include "devkit/util.h"

namespace {

constexpr i64 kI32Max = 2147483647;
constexpr i64 kI32Min = -kI32Max - 1;

inline i32 narrow_i32(i64 v) { return (i32)(v > kI32Max ? kI32Max : v < kI32Min ? kI32Min : v); }

// x * 2^s, held at +-2^48: past that, one step of the average lies outside 32 bits whatever the
// weight (at most 65535, so the scaled sample over it is still at least 2^32), and the step
// saturates just the same as with the exact product.
inline i64 scale_up(i32 x, i32 s) {
    constexpr i64 kLimit = (i64)1 << 48;
    if (x == 0 || s <= 0) return x;
    if (s >= 48 || x > (kLimit >> s) || x < -(kLimit >> s)) return x > 0 ? kLimit : -kLimit;
    return (i64)x * ((i64)1 << s);
}

inline u64 shl_u64(u64 v, u32 s) { return s >= 64 ? 0 : v << s; }
inline u64 shr_u64(u64 v, u32 s) { return s >= 64 ? 0 : v >> s; }

}  // namespace

QTX_API i32 qtx_round_shift(i32 x, i32 s) {
    // No shift means no rounding term; there is no half of 2^0 to add.
    if (s <= 0) return x;
    // Half of 2^s is at least 2^31 here, so every i32 rounds to 0.
    if (s >= 32) return 0;
    return (i32)(((i64)x + ((i64)1 << (s - 1))) >> s);
}

// One thread feeds an average; others may read its value and accumulator at any time, so the
// stores are single atomic ones.
QTX_API void qtx_ema_init(qtx_ema *a, u16 weight, u16 shift) {
    __atomic_store_n(&a->value, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&a->accum, 0, __ATOMIC_RELAXED);
    // A weight of 0 has no average: such a filter keeps its value and ignores its samples.
    a->weight = weight;
    __atomic_store_n(&a->shift, (i32)shift, __ATOMIC_RELAXED);
}

QTX_API i32 qtx_ema_update(qtx_ema *a, i32 x) {
    if (a->weight <= 0) return a->value;
    i64 n = a->weight;
    i64 accum = scale_up(x, a->shift) / n + ((n - 1) * (i64)a->accum) / n;
    const i32 acc = narrow_i32(accum);
    const i32 value = qtx_round_shift(acc, a->shift);
    __atomic_store_n(&a->accum, acc, __ATOMIC_RELAXED);
    __atomic_store_n(&a->value, value, __ATOMIC_RELAXED);
    return value;
}

QTX_API int qtx_ring_avg_init(qtx_ring_avg *a, u16 count, u16 shift) {
    a->samples = nullptr;
    a->count = count;
    a->shift = shift;
    a->next = 0;
    a->sum = 0;
    // An average of no samples is refused: nothing to allocate and nothing to divide by.
    if (count == 0) return 0;
    size_t size = (size_t)count * sizeof(u64);
    u64 *samples = static_cast<u64 *>(kqtx_malloc(size));
    if (!samples) return 0;
    for (u32 i = 0; i < count; ++i) samples[i] = 0;
    a->samples = samples;
    return 1;
}

QTX_API u64 qtx_ring_avg_push(qtx_ring_avg *a, u64 x) {
    // An average whose init failed has no samples; it stays at 0.
    if (!a->samples || a->count == 0) return qtx_ring_avg_value(a);
    u64 oldest = a->samples[a->next];
    a->samples[a->next] = x;
    a->next = (a->next + 1) % a->count;
    a->sum = a->sum - shl_u64(oldest, a->shift) / a->count + shl_u64(x, a->shift) / a->count;
    return shr_u64(a->sum, a->shift);
}

QTX_API u64 qtx_ring_avg_value(const qtx_ring_avg *a) { return shr_u64(a->sum, a->shift); }

QTX_API void qtx_ring_avg_reset(qtx_ring_avg *a) {
    if (a->samples)
        for (u32 i = 0; i < a->count; ++i) a->samples[i] = 0;
    a->next = 0;
    a->sum = 0;
}

QTX_API void qtx_ring_avg_free(qtx_ring_avg *a) {
    if (a->samples) kqtx_free(a->samples, (size_t)a->count * sizeof(u64));
    a->samples = nullptr;
}

QTX_API void qtx_rate_line_init(qtx_rate_line *l, u64 x0, u64 x1, u64 y0, u64 y1) {
    l->dx = x1 - x0;
    l->dy = y1 - y0;
    l->slope = 0;
}

QTX_API u64 qtx_rate_line_slope(qtx_rate_line *l, u64 x, u64 y) {
    // At the reference point itself there is no slope to take; the last one stands.
    if (x == l->dx) return l->slope;
    l->slope = (l->dy - y) / (l->dx - x);
    return l->slope;
}
