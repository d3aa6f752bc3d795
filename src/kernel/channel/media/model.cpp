// The media model's tables, built once from the board's records.
#include "channel/media/model.h"

#include <string.h>

#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {

// Turns a board's packed coefficient records into two tables, one of signed shifts by erase count,
// reads and age, the other of retention times by erase count. qtx_media_model_load hangs a zeroed
// model on the state, then decode_equalization and decode_retention each fill their own half, so
// refusing one record leaves the other half usable. Both check length, type and divisors before
// running a model function at the axis points. A later lookup does no floating-point work:
// qtx_media_model_shift maps its three arguments to axis points and reads one byte.
const char kMsgNoEqualization[] = QTX_ERR "%s: No equalization information present for capable hardware.\n";
const char kMsgNoRetention[] = QTX_ERR "%s: No retention information present for capable hardware.\n";
const char kMsgBadEqualization[] = QTX_ERR "%s: Unable to decode equalization parameters.\n";
const char kMsgUnknownEqualization[] = QTX_ERR "%s: Unknown equalization parameter %d\n";
const char kMsgBadRetention[] = QTX_ERR "%s: Unable to decode endurance parameters.\n";
const char kMsgUnknownStrength[] = QTX_ERR "%s: Unknown ECC strength %d\n";
const char kMsgUnknownRetention[] = QTX_ERR "%s: Unknown endurance type %d.\n";
// The board's record names a divisor of 0, which no table can be built from.
const char kMsgZeroDivisor[] = QTX_ERR "%s: %s parameter %s is 0: record refused.\n";

// ---- the temperature factors, computed when the driver is built ----

// e^x in double precision for |x| < 700: x = k ln 2 + r with |r| <= ln 2 / 2, a Taylor series for
// e^r well past double precision, then 2^k.
constexpr double cexp(double x) {
    constexpr double ln2_hi = 6.93147180369123816490e-01;
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    const double q = x / 0.69314718055994530942;
    // Moving q by a half away from zero before the truncating cast gives the nearest whole k for
    // either sign. For x = -5.97, q is about -8.61, k is -9 and r about 0.27.
    long k = (long)(q < 0 ? q - 0.5 : q + 0.5);
    const double r = (x - (double)k * ln2_hi) - (double)k * ln2_lo;
    double term = 1.0, sum = 1.0;
    for (int n = 1; n < 30; n++) {
        term = term * r / n;
        sum = sum + term;
    }
    // At most one of the two loops runs. Doubling and halving are exact here, so they add no
    // rounding to the sum.
    for (; k > 0; k--) sum = sum * 2.0;
    for (; k < 0; k++) sum = sum * 0.5;
    return sum;
}

struct factor_table {
    u32 v[QTX_TEMP_FACTORS];
};

constexpr factor_table make_factors() {
    factor_table t{};
    for (u32 c = 0; c < QTX_TEMP_FACTORS; c++) {
        // At 40 degrees e is exactly 0 and the factor 1000000. Colder degrees make e negative and
        // the factor smaller, warmer ones the reverse.
        const double e = (1.1 / 0.0000862) * (1.0 / 313.15 - 1.0 / ((double)c + 273.15));
        t.v[c] = (u32)(1000000.0 * cexp(e));  // floor: the value is positive
    }
    return t;
}

constexpr factor_table kFactors = make_factors();

// ---- helpers ----

u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

// Writes n + 1 entries, shifted by one so that coefficient 1 of a formula is out[1]. It reads 2n
// bytes, which the callers' length checks have to cover.
void coefficients(const u8 *p, u32 n, qtx_f32 *out) {
    out[0] = 0.0f;
    for (u32 i = 0; i < n; i++) out[i + 1] = qtx_mid_decimal16(p + 2 * i);
}

bool is_zero(qtx_f32 v) { return qtx_f32_cmp(v, 0.0f) == 0; }

typedef i32 (*shift_fn)(const qtx_f32 *c, u32 P, u32 R, u32 t);

// The shift table of a decoded equalisation record; false when it could not be allocated.
bool build_shift(qtx_media_model *m, shift_fn model, const qtx_f32 *c, u32 step, u32 divisor, u32 threshold) {
    // The largest table is that of type 3: 31 x 11 x 24 = 8184 bytes.
    const u32 n = m->ec_count * m->read_count * m->age_count;
    m->shift = static_cast<i8 *>(kqtx_malloc(n));
    if (!m->shift) return false;
    m->shift_bytes = n;
    // Age runs fastest, then reads, then erase count. qtx_media_model_shift computes its index in
    // the same order, so the loops and that formula must change together.
    u32 at = 0;
    for (u32 i = 0; i < m->ec_count; i++) {
        const u32 P = m->ec_axis[i];
        for (u32 j = 0; j < m->read_count; j++) {
            for (u32 k = 0; k < m->age_count; k++) {
                i8 entry = 0;
                if (P > threshold) {
                    // Rounded up to whole steps, then scaled down, truncating toward zero. Wide
                    // arithmetic keeps a saturated model result from overflowing.
                    const i64 r = model(c, P, m->read_axis[j], m->age_axis[k]);
                    // With r = 10, step = 4 and divisor = 2, 13 / 4 gives 3 steps, up is 12 and
                    // the entry 6. Neither step nor divisor may be 0, which decode_equalization
                    // has checked.
                    const i64 up = (r + (i64)step - 1) / (i64)step * (i64)step;
                    entry = (i8)(u8)((up / (i64)divisor) & 0xFF);
                }
                m->shift[at++] = entry;
            }
        }
    }
    return true;
}

void decode_equalization(const char *name, qtx_media_model *m, const qtx_eq_board &b) {
    const u32 len = b.equalization_len;
    // 21 bytes are five leading bytes and eight two-byte coefficients, 23 add a ninth. Anything
    // else is refused before a byte of the record is read.
    if (len != QTX_EQ_RECORD_SHORT && len != QTX_EQ_RECORD_LONG) {
        kqtx_print(kMsgBadEqualization, name);
        return;
    }
    const u8 *rec = b.equalization;
    const u32 type = rec[0], step = rec[1], divisor = rec[2];
    qtx_f32 c[QTX_EQ_COEFFS + 1];
    coefficients(rec + 5, 8, c);
    // A short record leaves c[9] at 0. Type 3 divides by c[9], so a short record of that type is
    // refused below.
    c[9] = len == QTX_EQ_RECORD_LONG ? qtx_mid_decimal16(rec + 21) : 0.0f;
    m->read_axis = qtx_eq_read_axis;
    m->read_count = QTX_EQ_READ_POINTS;
    m->age_axis = qtx_eq_age_axis;
    m->age_count = QTX_EQ_AGE_POINTS;
    shift_fn model = type == 1 ? qtx_eq_shift_t1 : type == 2 ? qtx_eq_shift_t2 : type == 3 ? qtx_eq_shift_t3 : nullptr;
    m->ec_axis = qtx_eq_ec_axis(type, &m->ec_count);
    if (!model) {
        kqtx_print(kMsgUnknownEqualization, name, (int)type);
        // A count of 0 makes qtx_media_model_shift answer 0, although the read and age axes are
        // already set.
        m->ec_count = 0;
        return;
    }
    // Divisors of the table computation and of the type 3 model: a record that names 0 is
    // refused rather than divided by.
    const char *zero = !step ? "rounding step" : !divisor ? "divisor"
                       : type == 3 && is_zero(c[8]) ? "c8" : type == 3 && is_zero(c[9]) ? "c9" : nullptr;
    if (zero) {
        kqtx_print(kMsgZeroDivisor, name, "equalization", zero);
        m->ec_count = 0;
        return;
    }
    if (!build_shift(m, model, c, step, divisor, b.model_threshold)) m->ec_count = 0;
}

void decode_retention(const char *name, qtx_media_model *m, const qtx_eq_board &b, u32 t) {
    if (b.retention_len != QTX_RETENTION_RECORD) {
        kqtx_print(kMsgBadRetention, name);
        return;
    }
    const u8 *rec = b.retention;
    const u32 type = rec[0];
    qtx_f32 d[QTX_RETENTION_COEFFS + 1];
    coefficients(rec + 1, QTX_RETENTION_COEFFS, d);
    qtx_f32 limit;
    // The strength picks the limit, 0.00075 for 39 and 0.0013 for 49. With any other value no
    // table is built; bypass_ecc silences only the message.
    if (t == 39) {
        limit = qtx_f32_div(750.0f, 1000000.0f);
    } else if (t == 49) {
        limit = qtx_f32_div(1300.0f, 1000000.0f);
    } else {
        if (!bypass_ecc) kqtx_print(kMsgUnknownStrength, name, (int)t);
        return;
    }
    u32 count = 0;
    const u32 *axis = qtx_eq_ec_axis(type, &count);
    // Types 2 and 3 share one function but not their axes, which have 12 and 31 points.
    qtx_ber_model_fn model = type == 1 ? qtx_ber_model_t1 : (type == 2 || type == 3) ? qtx_ber_model_t2 : nullptr;
    if (!model) {
        kqtx_print(kMsgUnknownRetention, name, (int)type);
        return;
    }
    // d1 scales the erase count down; 0 would scale it to nothing.
    if (is_zero(d[1])) {
        kqtx_print(kMsgZeroDivisor, name, "endurance", "d1");
        return;
    }
    // Header and values share one allocation, so one free releases both. Its size is kept in the
    // header because kqtx_free is given it back.
    const u64 size = sizeof(qtx_retention_table) + 4ull * count;
    auto *rt = static_cast<qtx_retention_table *>(kqtx_malloc(size));
    if (!rt) return;
    rt->size = size;
    rt->count = count;
    rt->axis = axis;
    rt->values = reinterpret_cast<u32 *>(rt + 1);
    for (u32 i = 0; i < count; i++) rt->values[i] = qtx_retention_days(model, d, axis[i], b.scan_read_count, limit);
    m->retention = rt;
}

}  // namespace

// An array cannot be initialised from another array, so the macro names each element of the
// computed table. The elements are constants and need no code at load time.
const u32 qtx_temp_factors[QTX_TEMP_FACTORS] = {
#define F(i) kFactors.v[i]
    F(0),  F(1),  F(2),  F(3),  F(4),  F(5),  F(6),  F(7),  F(8),  F(9),  F(10), F(11), F(12), F(13), F(14),
    F(15), F(16), F(17), F(18), F(19), F(20), F(21), F(22), F(23), F(24), F(25), F(26), F(27), F(28), F(29),
    F(30), F(31), F(32), F(33), F(34), F(35), F(36), F(37), F(38), F(39), F(40), F(41), F(42), F(43), F(44),
    F(45), F(46), F(47), F(48), F(49), F(50), F(51), F(52), F(53), F(54), F(55), F(56), F(57), F(58), F(59),
    F(60), F(61), F(62), F(63), F(64), F(65), F(66), F(67), F(68), F(69), F(70), F(71), F(72), F(73), F(74),
    F(75), F(76), F(77), F(78), F(79), F(80), F(81), F(82), F(83), F(84), F(85), F(86), F(87), F(88), F(89),
    F(90), F(91), F(92), F(93), F(94), F(95), F(96), F(97), F(98), F(99), F(100),
#undef F
};

const u32 qtx_eq_read_axis[QTX_EQ_READ_POINTS] = {50000,  100000, 200000, 300000, 400000, 500000,
                                                   600000, 700000, 800000, 900000, 1000000};
const u32 qtx_eq_age_axis[QTX_EQ_AGE_POINTS] = {
    86400u * 1,   86400u * 2,   86400u * 3,   86400u * 4,   86400u * 6,   86400u * 8,   86400u * 10,  86400u * 12,
    86400u * 16,  86400u * 20,  86400u * 24,  86400u * 28,  86400u * 32,  86400u * 40,  86400u * 48,  86400u * 56,
    86400u * 72,  86400u * 88,  86400u * 104, 86400u * 120, 86400u * 200, 86400u * 300, 86400u * 400, 86400u * 500};
const u32 qtx_eq_ec_axis_t1[QTX_EQ_EC_POINTS_T1] = {5000,  6000,  7000,  8000,  9000,  10000, 11000,
                                                    12000, 13000, 14000, 15000, 16000, 17000, 18000,
                                                    19000, 20000, 21000, 22000, 23000, 24000, 25000};
const u32 qtx_eq_ec_axis_t2[QTX_EQ_EC_POINTS_T2] = {1000, 2000, 3000, 4000, 5000, 6000,
                                                    7000, 7500, 8000, 8200, 8400, 8500};
const u32 qtx_eq_ec_axis_t3[QTX_EQ_EC_POINTS_T3] = {
    3000,  4000,  5000,  6000,  7000,  8000,  9000,  10000, 11000, 12000, 13000, 14000, 15000, 16000, 17000, 18000,
    19000, 20000, 21000, 22000, 23000, 24000, 25000, 26000, 27000, 28000, 29000, 30000, 31000, 32000, 33000};

QTX_API const u32 *qtx_eq_ec_axis(u32 type, u32 *count) {
    switch (type) {
    case 1: *count = QTX_EQ_EC_POINTS_T1; return qtx_eq_ec_axis_t1;
    case 2: *count = QTX_EQ_EC_POINTS_T2; return qtx_eq_ec_axis_t2;
    case 3: *count = QTX_EQ_EC_POINTS_T3; return qtx_eq_ec_axis_t3;
    default: *count = 0; return nullptr;
    }
}

// On the read axis 60000 and 100000 both give index 1, and 2000000 gives 10. The loop stops at the
// last point, so the index is valid for any count but 0, where the caller must not use it.
QTX_API u32 qtx_eq_axis_index(u32 value, const u32 *axis, u32 count) {
    if (count <= 1 || value <= axis[0]) return 0;
    u32 i = 1;
    while (i < count - 1 && axis[i] < value) i++;
    return i;
}

// Bytes A3 00 make w = 163, so the mantissa is 5 and the exponent 3 - 2 = 1, which gives 50.
QTX_API qtx_f32 qtx_mid_decimal16(const u8 *p) {
    const u16 w = le16(p);
    i32 m = w >> 5;                 // 11 bits
    if (m & 0x400) m -= 0x800;
    i32 e = w & 31;                 // 5 bits
    if (e & 0x10) e -= 0x20;
    e -= 2;
    qtx_f32 v = qtx_f32_from_i32(m);
    // A tenth is not exact in binary. Multiplying by it repeatedly rounds differently from
    // dividing by a power of ten, so changing this loop can change table entries.
    const qtx_f32 tenth = qtx_f32_div(1.0f, 10.0f);
    for (i32 i = 0; i < (e < 0 ? -e : e); i++) v = qtx_f32_mul(v, e > 0 ? 10.0f : tenth);
    return v;
}

// ---- the shift models, each operation in the order written ----

QTX_API i32 qtx_eq_shift_t1(const qtx_f32 *c, u32 P, u32 R, u32 t) {
    const qtx_f32 p = qtx_f32_from_u32(P), r = qtx_f32_from_u32(R), lt = qtx_f32_ln(qtx_f32_from_u32(t));
    const qtx_f32 q = qtx_f32_sub(qtx_f32_add(qtx_f32_mul(c[2], p), c[3]),
                                  qtx_f32_mul(qtx_f32_add(qtx_f32_mul(c[4], p), c[5]), lt));
    qtx_f32 v;
    // A c[8] of 0 selects the form without the logarithm, since p / c[8] cannot be formed then.
    if (!is_zero(c[8]))
        v = qtx_f32_add(q, qtx_f32_mul(qtx_f32_mul(c[6], r), qtx_f32_add(qtx_f32_ln(qtx_f32_div(p, c[8])), c[7])));
    else
        v = qtx_f32_add(q, qtx_f32_mul(c[6], r));
    return qtx_f32_to_i32(v);
}

// The read count has no influence here, so a type 2 table holds the same value at all 11 read
// points of a given erase count and age.
QTX_API i32 qtx_eq_shift_t2(const qtx_f32 *c, u32 P, u32, u32 t) {
    const qtx_f32 p = qtx_f32_from_u32(P), tt = qtx_f32_from_u32(t);
    const qtx_f32 a = qtx_f32_add(qtx_f32_mul(c[2], p), c[3]);
    const qtx_f32 b = qtx_f32_add(qtx_f32_mul(c[4], qtx_f32_exp(qtx_f32_mul(p, c[5]))), c[6]);
    const qtx_f32 g = qtx_f32_sub(qtx_f32_exp(qtx_f32_mul(qtx_f32_add(qtx_f32_mul(c[7], p), c[8]), tt)), c[9]);
    return qtx_f32_to_i32(qtx_f32_add(a, qtx_f32_mul(b, g)));
}

// Adds a term of wear and age, one of wear alone, the constant c[7] and one proportional to P x R.
// c[8] and c[9] are divisors; decode_equalization refuses a record where either is 0.
QTX_API i32 qtx_eq_shift_t3(const qtx_f32 *c, u32 P, u32 R, u32 t) {
    const qtx_f32 p = qtx_f32_from_u32(P), r = qtx_f32_from_u32(R), tt = qtx_f32_from_u32(t);
    const qtx_f32 a = qtx_f32_mul(qtx_f32_add(qtx_f32_mul(c[2], p), c[3]), qtx_f32_exp(qtx_f32_mul(c[4], tt)));
    const qtx_f32 b = qtx_f32_mul(c[5], qtx_f32_exp(qtx_f32_mul(c[6], p)));
    const qtx_f32 d = qtx_f32_div(qtx_f32_mul(qtx_f32_div(p, c[8]), r), c[9]);
    return qtx_f32_to_i32(qtx_f32_add(qtx_f32_add(qtx_f32_add(a, b), c[7]), d));
}

// ---- the error-rate models ----

QTX_API qtx_f32 qtx_ber_model_t1(const qtx_f32 *d, qtx_f32 x, qtx_f32 r, qtx_f32 t) {
    const qtx_f32 lx = qtx_f32_ln(x), lt = qtx_f32_ln(t), lr = qtx_f32_ln(r);
    const qtx_f32 a = qtx_f32_add(qtx_f32_mul(d[2], qtx_f32_exp(qtx_f32_mul(d[3], x))), d[4]);
    const qtx_f32 b = qtx_f32_mul(qtx_f32_add(qtx_f32_mul(d[8], qtx_f32_exp(qtx_f32_mul(d[9], x))), d[10]), r);
    qtx_f32 g = qtx_f32_add(qtx_f32_add(d[5], qtx_f32_mul(d[6], lx)),
                            qtx_f32_mul(qtx_f32_mul(qtx_f32_add(qtx_f32_mul(d[11], lx), d[12]), lt),
                                        qtx_f32_add(d[7], qtx_f32_mul(d[13], lr))));
    // Written as a negated comparison so that a NaN, which is never greater, also becomes 0.
    if (!qtx_f32_gt(g, 0.0f)) g = 0.0f;
    return qtx_f32_add(a, qtx_f32_add(b, g));
}

QTX_API qtx_f32 qtx_ber_model_t2(const qtx_f32 *d, qtx_f32 x, qtx_f32 r, qtx_f32 t) {
    const qtx_f32 k = is_zero(d[10]) ? 1.0f : d[10];
    const qtx_f32 lx = qtx_f32_ln(x), lt = qtx_f32_ln(t);
    const qtx_f32 a = qtx_f32_sub(qtx_f32_mul(d[2], qtx_f32_exp(qtx_f32_mul(d[3], x))), d[4]);
    const qtx_f32 b = qtx_f32_mul(a, qtx_f32_add(1.0f, qtx_f32_div(r, d[5])));
    const qtx_f32 den = qtx_f32_add(qtx_f32_sub(d[6], qtx_f32_mul(d[7], lx)),
                                    qtx_f32_mul(qtx_f32_sub(qtx_f32_mul(d[8], lx), d[9]), lt));
    // b already contains the factor a, so the first term is a squared times (1 + r / d[5]).
    const qtx_f32 rate = qtx_f32_add(qtx_f32_mul(a, b), qtx_f32_div(k, den));
    // A negative rate is returned as 1, which qtx_retention_days cuts to 0.5 and so counts as over
    // either limit.
    return qtx_f32_lt(rate, 0.0f) ? 1.0f : rate;
}

QTX_API qtx_f32 qtx_ber_model_t3(const qtx_f32 *d, qtx_f32 x, qtx_f32 r, qtx_f32 t) { return qtx_ber_model_t2(d, x, r, t); }

QTX_API u32 qtx_retention_days(qtx_ber_model_fn model, const qtx_f32 *d, u32 P, u32 R, qtx_f32 limit) {
    const qtx_f32 x = qtx_f32_from_i32(qtx_f32_to_i32(qtx_f32_div(qtx_f32_from_u32(P), d[1])));
    const qtx_f32 r = qtx_f32_from_u32(R);
    i32 lo = 0, hi = QTX_RETENTION_LIMIT_SECONDS, mid = 0;
    // Twelve halvings bring the 315360000 seconds down to about 77000, below a day. While the loop
    // runs the interval exceeds a day, so mid is at least 43200 and the models never take the
    // logarithm of age 0.
    do {
        mid = (lo + hi) / 2;
        qtx_f32 rate = model(d, x, r, qtx_f32_from_i32(mid));
        if (qtx_f32_lt(rate, 0.0f) || qtx_f32_gt(rate, 0.5f)) rate = 0.5f;
        // A NaN rate does not compare as below the limit, so it shortens the time.
        if (qtx_f32_lt(rate, limit)) lo = mid;
        else hi = mid;
    } while (hi - lo > 86400);
    // Rounding up to whole days makes the smallest result one day. A rate that stays below the
    // limit throughout gives 3650 days.
    return (u32)((mid + 86399) / 86400) * 86400u;
}

// For type 1, P = 5500, R = 50000 and an age of one day give i = 1, j = 0, k = 0 and entry (1 x 11
// + 0) x 24 + 0 = 264. Arguments between two points use the higher one, those beyond an axis its
// last.
QTX_API i8 qtx_media_model_shift(const qtx_media_model *m, u32 P, u32 R, u32 age) {
    if (!m || !m->shift || !m->ec_count) return 0;
    const u32 i = qtx_eq_axis_index(P, m->ec_axis, m->ec_count);
    const u32 j = qtx_eq_axis_index(R, m->read_axis, m->read_count);
    const u32 k = qtx_eq_axis_index(age, m->age_axis, m->age_count);
    return m->shift[(i * m->read_count + j) * m->age_count + k];
}

QTX_API void qtx_media_model_load(const char *name, qtx_eq_state *state, u32 t) {
    if (!pellark_load_midprom) return;
    const qtx_eq_board &b = state->board;
    const bool eq = b.equalization_len != 0, ret = b.retention_len != 0;
    if (!eq) kqtx_print(kMsgNoEqualization, name);
    if (!ret) kqtx_print(kMsgNoRetention, name);
    if (!eq && !ret) return;
    auto *m = static_cast<qtx_media_model *>(kqtx_malloc(sizeof(qtx_media_model)));
    if (!m) return;
    memset(m, 0, sizeof *m);
    // Attached before decoding, so the model exists even when both records are refused. The memset
    // above matters then: the null tables are what the lookup and the free test for.
    state->model = m;
    if (eq) decode_equalization(name, m, b);
    if (ret) decode_retention(name, m, b, t);
}

// The tables go before the model because their pointers and sizes are read from it. The axes are
// static arrays and are not freed. Clearing the pointer makes a second call harmless.
QTX_API void qtx_media_model_free(qtx_eq_state *state) {
    qtx_media_model *m = state->model;
    if (!m) return;
    if (m->retention) kqtx_free(m->retention, m->retention->size);
    if (m->shift) kqtx_free(m->shift, m->shift_bytes);
    kqtx_free(m, sizeof *m);
    state->model = nullptr;
}
