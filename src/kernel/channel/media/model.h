// The media model: how far the best read reference levels of an erase block drift with its wear
// (erase count), its reads and its age, and how long data written at a given wear may stay
// before its raw bit-error rate reaches what the ECC can carry. The board's manufacturing data
// describes both as coefficients of one of three shift models and one of three error-rate
// models; the model turns them into two tables once, in single precision (channel/media/f32.h),
// and reads only look tables up.
#pragma once
#include "channel/media/eq_state.h"
#include "channel/media/f32.h"

// ---- the fixed axes ----
#define QTX_EQ_READ_POINTS 11u
#define QTX_EQ_AGE_POINTS 24u
#define QTX_EQ_EC_POINTS_T1 21u
#define QTX_EQ_EC_POINTS_T2 12u
#define QTX_EQ_EC_POINTS_T3 31u
QTX_API const u32 qtx_eq_read_axis[QTX_EQ_READ_POINTS];
QTX_API const u32 qtx_eq_age_axis[QTX_EQ_AGE_POINTS];
QTX_API const u32 qtx_eq_ec_axis_t1[QTX_EQ_EC_POINTS_T1];
QTX_API const u32 qtx_eq_ec_axis_t2[QTX_EQ_EC_POINTS_T2];
QTX_API const u32 qtx_eq_ec_axis_t3[QTX_EQ_EC_POINTS_T3];

// The erase-count axis of a model type (1, 2 or 3): its points, or none for another type.
QTX_API const u32 *qtx_eq_ec_axis(u32 type, u32 *count);

// The index of a value on an axis of n points: 0 at or below the first point, else the first
// point at or above the value, the last one beyond it.
QTX_API u32 qtx_eq_axis_index(u32 value, const u32 *axis, u32 count);

// ---- temperature ----
// Per whole degree from 0 to 100 Celsius, in millionths, how much faster data ages than at 40
// degrees (Arrhenius, activation energy 1.1 eV); fixed when the driver is built.
#define QTX_TEMP_FACTORS 101u
QTX_API const u32 qtx_temp_factors[QTX_TEMP_FACTORS];

// ---- the board's records ----
#define QTX_EQ_RECORD_SHORT 21u
#define QTX_EQ_RECORD_LONG 23u
#define QTX_RETENTION_RECORD 27u
#define QTX_EQ_COEFFS 9u
#define QTX_RETENTION_COEFFS 13u
#define QTX_RETENTION_LIMIT_SECONDS 315360000  // ten years
#define QTX_REFRESH_DEFAULT_SECONDS 8640000u   // without a model

// A packed decimal of two bytes (little-endian): an 11-bit signed mantissa over a 5-bit signed
// exponent of ten, biased by -2.
QTX_API qtx_f32 qtx_mid_decimal16(const u8 *p);

// Shift models: c[1] to c[9] (c[0] unused), erase count P, read count R, age t in seconds; the
// shift in steps, rounded to nearest even.
QTX_API i32 qtx_eq_shift_t1(const qtx_f32 *c, u32 P, u32 R, u32 t);
QTX_API i32 qtx_eq_shift_t2(const qtx_f32 *c, u32 P, u32 R, u32 t);
QTX_API i32 qtx_eq_shift_t3(const qtx_f32 *c, u32 P, u32 R, u32 t);
// Error-rate models: d[1] to d[13] (d[0] unused), scaled erase count x, read count r, age t in
// seconds; raw bit errors per bit.
QTX_API qtx_f32 qtx_ber_model_t1(const qtx_f32 *d, qtx_f32 x, qtx_f32 r, qtx_f32 t);
QTX_API qtx_f32 qtx_ber_model_t2(const qtx_f32 *d, qtx_f32 x, qtx_f32 r, qtx_f32 t);
QTX_API qtx_f32 qtx_ber_model_t3(const qtx_f32 *d, qtx_f32 x, qtx_f32 r, qtx_f32 t);
typedef qtx_f32 (*qtx_ber_model_fn)(const qtx_f32 *d, qtx_f32 x, qtx_f32 r, qtx_f32 t);
// How long, in seconds and whole days, data written at erase count P and read R times stays
// below the error-rate limit: a bisection over ten years to within a day.
QTX_API u32 qtx_retention_days(qtx_ber_model_fn model, const qtx_f32 *d, u32 P, u32 R, qtx_f32 limit);

struct qtx_retention_table {
    u64 size;          // of the allocation, header included
    u64 count;
    const u32 *axis;   // the erase-count axis
    u32 *values;       // seconds per axis point, whole days; follows the header
};

struct qtx_media_model {
    u32 ec_count;
    const u32 *ec_axis;
    u32 read_count;
    const u32 *read_axis;
    u32 age_count;
    const u32 *age_axis;
    i8 *shift;         // ec x read x age entries; (i1 x read + i2) x age + i3
    u32 shift_bytes;
    qtx_retention_table *retention;
};

// Builds the model of the board's records into the state (state->model), or leaves none when the
// module parameter turns the records off, the board has none, or no memory is left. A record that
// cannot be decoded is refused with a message and builds nothing of its part: a bad equalisation
// record leaves every predicted shift 0, a bad retention record leaves the default refresh
// interval. `t` is the ECC correction strength, which chooses the error-rate limit.
QTX_API void qtx_media_model_load(const char *name, qtx_eq_state *state, u32 t);
QTX_API void qtx_media_model_free(qtx_eq_state *state);

// The model's shift at erase count P, read count R and (temperature-scaled) age in seconds: 0
// without a shift table or at and below the board's model threshold.
QTX_API i8 qtx_media_model_shift(const qtx_media_model *m, u32 P, u32 R, u32 age);
