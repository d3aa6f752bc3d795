// Binary32 arithmetic with every operation rounded by itself. The build compiles this folder
// with floating-point contraction off, and the x86-64 and arm64 targets evaluate float
// expressions in float, so each operator below is one correctly rounded IEEE operation.
#include "channel/media/f32.h"

#include <string.h>

namespace {

constexpr u32 kSignBit = 0x80000000u;
constexpr u32 kExpMask = 0x7F800000u;
constexpr u32 kFracMask = 0x007FFFFFu;

bool is_nan(qtx_f32 v) {
    const u32 b = qtx_f32_bits(v);
    return (b & kExpMask) == kExpMask && (b & kFracMask);
}

// 2^k for a normal power (-126 <= k <= 127).
qtx_f32 pow2(int k) { return qtx_f32_from_bits((u32)(k + 127) << 23); }

// y x 2^k in at most three exact steps, the last one rounding once.
qtx_f32 scale(qtx_f32 y, int k) {
    while (k > 127) {
        y = y * pow2(127);
        k -= 127;
    }
    if (k < -126) {
        // Bring the value near the bottom of the normal range first so that only the final step
        // rounds (into the subnormals).
        y = y * pow2(-126 + 24);
        k += 126 - 24;
        if (k < -126) {
            y = y * pow2(-126);
            k += 126;
            if (k < -126) return y * 0.0f;
        }
    }
    return y * pow2(k);
}

// Constants of the reductions: ln 2 split so that k x hi is exact for the k that occur.
constexpr qtx_f32 kLn2Hi = 6.9314575195e-01f;  // 0x3f317200
constexpr qtx_f32 kLn2Lo = 1.4286067653e-06f;  // 0x35bfbe8e
constexpr qtx_f32 kInvLn2 = 1.4426950216e+00f;
constexpr qtx_f32 kExpHigh = 8.8722831726e+01f;   // above: overflow
constexpr qtx_f32 kExpLow = -1.0397208405e+02f;   // below: underflow to 0
// e^r on |r| <= ln2 / 2 through the rational form r c / (2 - c) of its odd part.
constexpr qtx_f32 kP1 = 1.6666625440e-01f;
constexpr qtx_f32 kP2 = -2.7667332906e-03f;
// ln(1 + f) = f - f^2 / 2 + s (f^2 / 2 + R(s^2)) with s = f / (2 + f).
constexpr qtx_f32 kLg1 = 0.66666662693f;
constexpr qtx_f32 kLg2 = 0.40000972152f;
constexpr qtx_f32 kLg3 = 0.28498786688f;
constexpr qtx_f32 kLg4 = 0.24279078841f;
constexpr qtx_f32 kSqrt2 = 1.41421353816986083984f;

}  // namespace

QTX_API u32 qtx_f32_bits(qtx_f32 v) {
    u32 b;
    memcpy(&b, &v, sizeof b);
    return b;
}

QTX_API qtx_f32 qtx_f32_from_bits(u32 bits) {
    qtx_f32 v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

QTX_API qtx_f32 qtx_f32_add(qtx_f32 a, qtx_f32 b) { return a + b; }
QTX_API qtx_f32 qtx_f32_sub(qtx_f32 a, qtx_f32 b) { return a - b; }
QTX_API qtx_f32 qtx_f32_mul(qtx_f32 a, qtx_f32 b) { return a * b; }
QTX_API qtx_f32 qtx_f32_div(qtx_f32 a, qtx_f32 b) { return a / b; }

QTX_API int qtx_f32_cmp(qtx_f32 a, qtx_f32 b) {
    if (is_nan(a) || is_nan(b)) return 2;
    return a < b ? -1 : a > b ? 1 : 0;
}

QTX_API qtx_f32 qtx_f32_from_i32(i32 v) { return (qtx_f32)v; }
QTX_API qtx_f32 qtx_f32_from_u32(u32 v) { return (qtx_f32)v; }

QTX_API i32 qtx_f32_to_i32(qtx_f32 v) {
    if (is_nan(v)) return 0;
    if (v >= 2147483648.0f) return 0x7FFFFFFF;
    if (v < -2147483648.0f) return (i32)0x80000000u;
    // From 2^23 on every value is an integer already.
    if (v >= 8388608.0f || v <= -8388608.0f) return (i32)v;
    i32 t = (i32)v;                       // toward zero, exact
    const qtx_f32 frac = v - (qtx_f32)t;  // exact: both lie within one binade of each other
    if (frac > 0.5f || (frac == 0.5f && (t & 1))) t += 1;
    else if (frac < -0.5f || (frac == -0.5f && (t & 1))) t -= 1;
    return t;
}

QTX_API qtx_f32 qtx_f32_exp(qtx_f32 x) {
    if (is_nan(x)) return x;
    if (x > kExpHigh) return qtx_f32_from_bits(kExpMask);
    if (x < kExpLow) return 0.0f;
    // x = k ln 2 + r, |r| <= ln 2 / 2, r carried as hi - lo.
    int k = 0;
    qtx_f32 hi = x, lo = 0.0f;
    if (x > 0.34657359f || x < -0.34657359f) {
        k = qtx_f32_to_i32(kInvLn2 * x);
        const qtx_f32 kf = (qtx_f32)k;
        hi = x - kf * kLn2Hi;
        lo = kf * kLn2Lo;
    }
    const qtx_f32 r = hi - lo;
    const qtx_f32 rr = r * r;
    const qtx_f32 c = r - rr * (kP1 + rr * kP2);
    const qtx_f32 y = 1.0f + ((r * c / (2.0f - c) - lo) + hi);
    return k ? scale(y, k) : y;
}

QTX_API qtx_f32 qtx_f32_ln(qtx_f32 x) {
    if (is_nan(x)) return x;
    u32 b = qtx_f32_bits(x);
    if (b & kSignBit) return (b & ~kSignBit) ? qtx_f32_from_bits(0x7FC00000u) : qtx_f32_from_bits(0xFF800000u);
    if (!b) return qtx_f32_from_bits(0xFF800000u);
    if (b == kExpMask) return x;
    int e = 0;
    if (!(b & kExpMask)) {
        // Subnormal: make it normal first.
        x = x * pow2(25);
        e = -25;
        b = qtx_f32_bits(x);
    }
    e += (int)((b >> 23) & 0xFF) - 127;
    // The significand in [sqrt(2) / 2, sqrt(2)).
    qtx_f32 m = qtx_f32_from_bits((b & kFracMask) | 0x3F800000u);
    if (m > kSqrt2) {
        m = m * 0.5f;
        e += 1;
    }
    const qtx_f32 f = m - 1.0f;  // exact
    const qtx_f32 s = f / (2.0f + f);
    const qtx_f32 z = s * s;
    const qtx_f32 w = z * z;
    const qtx_f32 t1 = w * (kLg2 + w * kLg4);
    const qtx_f32 t2 = z * (kLg1 + w * kLg3);
    const qtx_f32 R = t2 + t1;
    const qtx_f32 hfsq = 0.5f * f * f;
    const qtx_f32 ef = (qtx_f32)e;
    return ef * kLn2Hi - ((hfsq - (s * (hfsq + R) + ef * kLn2Lo)) - f);
}
