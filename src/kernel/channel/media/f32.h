// Single precision as the media model computes it: IEEE binary32 with every operation rounded on
// its own (no contraction into fused operations, no wider intermediates), so a table built from
// the board's coefficients is the same on every build. Conversions to integers round to nearest,
// ties to even. ln and exp are our own, so they do not depend on a C library:
//   qtx_f32_exp: within 2 units in the last place over its whole finite range (results below the
//                smallest normal number lose precision as subnormals do);
//   qtx_f32_ln:  within 2 units in the last place for every positive finite argument.
#pragma once
#include "devkit/types.h"

typedef float qtx_f32;
static_assert(sizeof(qtx_f32) == 4, "binary32");

QTX_API qtx_f32 qtx_f32_add(qtx_f32 a, qtx_f32 b);
QTX_API qtx_f32 qtx_f32_sub(qtx_f32 a, qtx_f32 b);
QTX_API qtx_f32 qtx_f32_mul(qtx_f32 a, qtx_f32 b);
QTX_API qtx_f32 qtx_f32_div(qtx_f32 a, qtx_f32 b);

// -1, 0 or 1 as a is below, equal to or above b; 2 when either is a NaN (unordered).
QTX_API int qtx_f32_cmp(qtx_f32 a, qtx_f32 b);
static inline bool qtx_f32_lt(qtx_f32 a, qtx_f32 b) { return qtx_f32_cmp(a, b) == -1; }
static inline bool qtx_f32_gt(qtx_f32 a, qtx_f32 b) { return qtx_f32_cmp(a, b) == 1; }

// Integer to single precision, rounding to nearest even where the integer has more than 24
// significant bits.
QTX_API qtx_f32 qtx_f32_from_i32(i32 v);
QTX_API qtx_f32 qtx_f32_from_u32(u32 v);
// Single precision to a 32-bit integer, rounding to nearest, ties to even. A NaN gives 0; values
// beyond the range give its nearest end.
QTX_API i32 qtx_f32_to_i32(qtx_f32 v);

QTX_API qtx_f32 qtx_f32_ln(qtx_f32 x);   // NaN below 0, minus infinity at 0
QTX_API qtx_f32 qtx_f32_exp(qtx_f32 x);  // infinity above about 88.72, 0 below about -103.97

// The bit pattern of a value and back.
QTX_API u32 qtx_f32_bits(qtx_f32 v);
QTX_API qtx_f32 qtx_f32_from_bits(u32 bits);
