// The media model: packed decimals, axes, the temperature factors, the shift and error-rate
// models as the tables hold them, the retention bisection, and which board records are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "channel/media/model.h"
#include "devkit/params.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;
using qtxtest::log_matching;

// A packed decimal of mantissa m and power of ten e.
uint16_t dec(int m, int e) { return static_cast<uint16_t>(((m & 0x7FF) << 5) | ((e + 2) & 31)); }
// Appends the word low byte first, the order in which qtx_mid_decimal16 is handed its two bytes in
// the tests below. dec(5, 0) is 0x00A2 and goes in as A2 00.
void put(std::vector<uint8_t> &rec, uint16_t w) {
    rec.push_back(static_cast<uint8_t>(w));
    rec.push_back(static_cast<uint8_t>(w >> 8));
}

// One coefficient as m times ten to the e, before dec packs it. The packed mantissa has 11 signed
// bits, so m must lie in -1024 to 1023; a larger value moves digits into the exponent, as {281, 1}
// does for 2810.
struct Coeff {
    int m, e;
};

// Builds an equalisation record: type, rounding step, divisor and two zero bytes, then the
// coefficients from c1 on. The number of coefficients sets the length: eight give 5 + 16 = 21
// bytes, nine give 23. The tests rely on this to leave c9 out.
std::vector<uint8_t> eq_record(int type, int step, int divisor, const std::vector<Coeff> &c) {
    std::vector<uint8_t> r{static_cast<uint8_t>(type), static_cast<uint8_t>(step), static_cast<uint8_t>(divisor), 0, 0};
    for (const Coeff &k : c) put(r, dec(k.m, k.e));
    return r;
}

// A retention record has only the type byte ahead of its coefficients, so d1 to d13 make 1 + 26 =
// 27 bytes.
std::vector<uint8_t> retention_record(int type, const std::vector<Coeff> &d) {
    std::vector<uint8_t> r{static_cast<uint8_t>(type)};
    for (const Coeff &k : d) put(r, dec(k.m, k.e));
    return r;
}

// Holds one model state per test. A test fills the board's records through the setters and then
// calls qtx_media_model_load, which hangs the built tables on st.model. Tests that load more than
// once must free the model before they reset st, or the pointer to the tables is lost.
class MediaModelTest : public HostTest {
  protected:
    qtx_eq_state st{};
    void TearDown() override {
        qtx_media_model_free(&st);
        HostTest::TearDown();
    }
    // Copies the bytes and sets the length, which the loader needs to tell a short record from a
    // full one and an absent one from either. The record must fit the board's field, as the copy
    // takes its size from the vector.
    void set_eq(const std::vector<uint8_t> &r) {
        memcpy(st.board.equalization, r.data(), r.size());
        st.board.equalization_len = static_cast<uint32_t>(r.size());
    }
    void set_retention(const std::vector<uint8_t> &r) {
        memcpy(st.board.retention, r.data(), r.size());
        st.board.retention_len = static_cast<uint32_t>(r.size());
    }
};

// The exponent is stored plus 2 in the low five bits and the signed mantissa sits above it.
// dec(-1, 0) is 0xFFE2, for example, and both ends of the mantissa range, -1024 and 1023, are
// among the cases.
TEST_F(MediaModelTest, PackedDecimals) {
    const struct {
        uint16_t w;
        float v;
    } cases[] = {
        {dec(5, 0), 5.0f},       {dec(1, 3), 1000.0f},   {dec(-1, 0), -1.0f},   {dec(1023, 0), 1023.0f},
        {dec(-1024, 0), -1024.0f}, {dec(25, 1), 250.0f},  {dec(0, 7), 0.0f},     {dec(3, 13), 3.0e13f},
    };
    for (auto c : cases) {
        const uint8_t b[2] = {static_cast<uint8_t>(c.w), static_cast<uint8_t>(c.w >> 8)};
        EXPECT_EQ(qtx_mid_decimal16(b), c.v) << std::hex << c.w;
    }
    // Negative powers multiply by a single-precision tenth once per step.
    const uint16_t w = dec(-7, -3);
    // The exponent -3 is stored as -1, which is 31 in five bits, so the decoder has to take that
    // field value as negative. The exact comparison below holds only if it multiplies in the same
    // order, rounding after each tenth; the second one checks that the result is still close to
    // -0.007.
    const uint8_t b[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
    EXPECT_EQ(qtx_mid_decimal16(b), -7.0f * 0.1f * 0.1f * 0.1f);
    EXPECT_NEAR(qtx_mid_decimal16(b), -0.007, 1e-9);
}

// A value between two points takes the upper one, and a value past the end takes the last. On the
// type 1 erase axis 5000 gives index 0, 5001 already gives 1, and 99999 gives 20, the same as
// 25000. An axis of one point gives 0 even for a value far above it.
TEST_F(MediaModelTest, AxisIndex) {
    const uint32_t one[] = {50};
    const struct {
        uint32_t value;
        const uint32_t *axis;
        uint32_t count;
        uint32_t index;
    } cases[] = {
        {0, qtx_eq_ec_axis_t1, QTX_EQ_EC_POINTS_T1, 0},       {5000, qtx_eq_ec_axis_t1, QTX_EQ_EC_POINTS_T1, 0},
        {5001, qtx_eq_ec_axis_t1, QTX_EQ_EC_POINTS_T1, 1},    {5500, qtx_eq_ec_axis_t1, QTX_EQ_EC_POINTS_T1, 1},
        {6000, qtx_eq_ec_axis_t1, QTX_EQ_EC_POINTS_T1, 1},    {25000, qtx_eq_ec_axis_t1, QTX_EQ_EC_POINTS_T1, 20},
        {99999, qtx_eq_ec_axis_t1, QTX_EQ_EC_POINTS_T1, 20},  {8300, qtx_eq_ec_axis_t2, QTX_EQ_EC_POINTS_T2, 10},
        {0xFFFFFFFFu, qtx_eq_age_axis, QTX_EQ_AGE_POINTS, 23}, {86401, qtx_eq_age_axis, QTX_EQ_AGE_POINTS, 1},
        {1000, one, 1, 0},
    };
    for (auto c : cases) EXPECT_EQ(qtx_eq_axis_index(c.value, c.axis, c.count), c.index) << c.value;
}

// The factors are in millionths and indexed by degrees, so 40 degrees is the neutral point with a
// factor of one, and 100 degrees ages data about 701 times as fast. The loop demands a strict
// rise, so two equal neighbours fail as well.
TEST_F(MediaModelTest, TemperatureFactorsArePinned) {
    EXPECT_EQ(qtx_temp_factors[0], 2560u);
    EXPECT_EQ(qtx_temp_factors[40], 1000000u);
    EXPECT_EQ(qtx_temp_factors[100], 700928669u);
    for (uint32_t t = 1; t < QTX_TEMP_FACTORS; t++) EXPECT_GT(qtx_temp_factors[t], qtx_temp_factors[t - 1]) << t;
}

// The shift table against the models evaluated in double precision at points whose results lie
// well away from a rounding tie, so both precisions round to the same integer.
TEST_F(MediaModelTest, ShiftTablesFollowTheModels) {
    // The model is a plain function pointer, so the lambdas must not capture anything; the
    // coefficients reach them as an array indexed from 1, to match the names c1 to c9. Each case
    // must list all nine, because the loop that decodes them reads nine.
    struct Case {
        const char *what;
        int type;
        std::vector<Coeff> c;  // c1 .. c9
        double (*model)(const double *c, double P, double R, double t);
    };
    const std::vector<Case> cases = {
        {"type 1 with c8", 1, {{0, 0}, {1, -3}, {1, 0}, {0, 0}, {5, -1}, {2, -6}, {1, 0}, {1, 3}, {0, 0}},
         [](const double *c, double P, double R, double t) {
             return (c[2] * P + c[3]) - (c[4] * P + c[5]) * std::log(t) + (c[6] * R) * (std::log(P / c[8]) + c[7]);
         }},
        {"type 1 without c8", 1, {{0, 0}, {-3, -4}, {4, 0}, {1, -5}, {-2, -1}, {3, -6}, {0, 0}, {0, 0}, {0, 0}},
         [](const double *c, double P, double R, double t) {
             return (c[2] * P + c[3]) - (c[4] * P + c[5]) * std::log(t) + c[6] * R;
         }},
        {"type 2", 2, {{0, 0}, {1, -3}, {-2, 0}, {3, 0}, {1, -4}, {-1, 0}, {1, -10}, {2, -9}, {1, 0}},
         [](const double *c, double P, double, double t) {
             return (c[2] * P + c[3]) + (c[4] * std::exp(P * c[5]) + c[6]) * (std::exp((c[7] * P + c[8]) * t) - c[9]);
         }},
        {"type 3", 3, {{0, 0}, {-1, -3}, {2, 0}, {-3, -9}, {5, 0}, {-1, -4}, {1, 0}, {1, 3}, {4, 4}},
         [](const double *c, double P, double R, double t) {
             return ((c[2] * P + c[3]) * std::exp(c[4] * t) + c[5] * std::exp(c[6] * P)) + c[7] + ((P / c[8]) * R) / c[9];
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        qtx_media_model_free(&st);
        st = {};
        // With step 1 and divisor 1 the table entry is the rounded model value itself. The
        // threshold stays 0 here, so it does not blank the entries for worn blocks.
        set_eq(eq_record(k.type, 1, 1, k.c));
        qtx_media_model_load("zpn0", &st, 39);
        ASSERT_NE(st.model, nullptr);
        ASSERT_NE(st.model->shift, nullptr);
        double c[10] = {};
        for (int i = 0; i < 9; i++) {
            const uint16_t w = dec(k.c[i].m, k.c[i].e);
            const uint8_t b[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
            // The coefficients go through the driver's own decoder, so the reference starts from
            // the same single-precision values as the table and only the evaluation differs.
            c[i + 1] = qtx_mid_decimal16(b);
        }
        uint32_t compared = 0;
        const qtx_media_model &m = *st.model;
        // The samples are taken on the axis points themselves. Between points the lookup would
        // move to the next one, and the model evaluated at the raw value would no longer match the
        // entry.
        for (uint32_t i = 0; i < m.ec_count; i += 3)
            for (uint32_t j = 0; j < m.read_count; j += 2)
                for (uint32_t a = 0; a < m.age_count; a += 5) {
                    const double v = k.model(c, m.ec_axis[i], m.read_axis[j], m.age_axis[a]);
                    // Distance of the fractional part from one half. For v = 3.49 it is 0.01 and
                    // the point is skipped, as the two precisions could round it to different
                    // integers; for v = 3.4 it is 0.1 and the entry must be 3. Values beyond 100
                    // are skipped to stay well inside a signed byte.
                    const double frac = std::fabs(v - std::floor(v) - 0.5);
                    if (frac < 0.02 || std::fabs(v) > 100) continue;
                    const auto want = static_cast<int8_t>(std::lround(v));
                    EXPECT_EQ(qtx_media_model_shift(&m, m.ec_axis[i], m.read_axis[j], m.age_axis[a]), want)
                        << "P " << m.ec_axis[i] << " R " << m.read_axis[j] << " t " << m.age_axis[a] << " model " << v;
                    compared++;
                }
        // Without this a case whose points were all skipped would pass with nothing compared.
        EXPECT_GT(compared, 20u);
    }
}

// Rounded up to whole steps, then divided truncating toward zero, kept as a signed byte; erase
// counts at or below the threshold predict nothing.
TEST_F(MediaModelTest, ShiftEntriesAreSteppedScaledAndThresholded) {
    // Type 1 with only c3: a constant shift of c3 everywhere.
    const struct {
        // For 6 with step 4 and divisor 2 the value goes up to 8 and is halved to 4. The entry -2
        // for -9 fits adding step - 1 and dividing with truncation: -9 + 3 = -6, which is -1 step,
        // so -4, halved to -2. In the same way -3 becomes 0, and -50 with step 3 becomes -48.
        int c3, step, divisor;
        int8_t entry;
    } cases[] = {
        {6, 4, 2, 4}, {-3, 4, 2, 0}, {-9, 4, 2, -2}, {7, 1, 1, 7}, {-50, 3, 1, -48}, {100, 1, 3, 33}, {-128, 1, 1, -128},
    };
    for (auto k : cases) {
        qtx_media_model_free(&st);
        st = {};
        st.board.model_threshold = 7000;
        set_eq(eq_record(1, k.step, k.divisor, {{0, 0}, {0, 0}, {k.c3, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}));
        qtx_media_model_load("zpn0", &st, 39);
        ASSERT_NE(st.model, nullptr);
        EXPECT_EQ(qtx_media_model_shift(st.model, 8000, 50000, 86400), k.entry) << k.c3 << "/" << k.step << "/" << k.divisor;
        // An erase count equal to the threshold still predicts nothing, and below it neither heavy
        // reading nor the greatest age changes that.
        EXPECT_EQ(qtx_media_model_shift(st.model, 7000, 50000, 86400), 0);
        EXPECT_EQ(qtx_media_model_shift(st.model, 5000, 1000000, 0xFFFFFFFFu), 0);
    }
}

// rate = 1 / (d6 - d9 ln t): it reaches the limit 1 / L at t* = e^((d6 - 1/L) / d9).
TEST_F(MediaModelTest, RetentionIsTheFirstWholeDayPastTheLimit) {
    // Here d6 is 2810 and d9 is 100, and the zero coefficients drop the terms for erase count and
    // reads, so every entry of the table has the same crossing time.
    const std::vector<Coeff> d = {{1, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}, {281, 1}, {0, 0},
                                  {0, 0}, {1, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    const struct {
        uint32_t t;
        double limit;
    } strengths[] = {{39, 750e-6}, {49, 1300e-6}};
    for (auto s : strengths) {
        // Both types reduce to the same rate with these coefficients; what differs is the number
        // of erase points, and so the length of the table.
        for (int type : {2, 3}) {
            qtx_media_model_free(&st);
            st = {};
            st.board.scan_read_count = 20000;
            set_retention(retention_record(type, d));
            qtx_media_model_load("zpn0", &st, s.t);
            ASSERT_NE(st.model, nullptr);
            const qtx_retention_table *rt = st.model->retention;
            ASSERT_NE(rt, nullptr);
            ASSERT_EQ(rt->count, type == 2 ? QTX_EQ_EC_POINTS_T2 : QTX_EQ_EC_POINTS_T3);
            // For strength 39, 1 / L is about 1333.3, the exponent 14.77 and the crossing about
            // 2.59 million seconds, just under 30 days. For strength 49 the exponent is 20.41 and
            // the crossing about 730 million seconds, far beyond ten years, so that run takes the
            // capped branch.
            const double crossing = std::exp((2810.0 - 1.0 / s.limit) / 100.0);
            for (uint64_t i = 0; i < rt->count; i++) {
                const uint32_t v = rt->values[i];
                EXPECT_EQ(v % 86400, 0u);
                if (crossing >= QTX_RETENTION_LIMIT_SECONDS) {
                    // The cap is 3650 days, itself a whole number of days.
                    EXPECT_EQ(v, 315360000u);
                } else {
                    EXPECT_GE(v, crossing);
                    // The bounds leave room for two whole-day values: with the crossing at 29.96
                    // days, 30 and 31 both pass.
                    EXPECT_LE(v, crossing + 2 * 86400.0);
                }
            }
        }
    }
}

TEST_F(MediaModelTest, ErrorRateModels) {
    // Type 1 at x = e, r = e^2, t = e^3 with ln terms that are whole numbers.
    float d[14] = {};
    d[2] = 1e-4f, d[3] = 0.5f, d[4] = 2e-5f, d[5] = -1.0f, d[6] = 0.5f, d[7] = 1.0f, d[8] = 1e-9f, d[9] = 0.0f;
    d[10] = 2e-9f, d[11] = 1e-5f, d[12] = 1e-5f, d[13] = 0.25f;
    const double x = std::exp(1.0), r = std::exp(2.0), t = std::exp(3.0);
    // Here a is about 4.1e-4 and b about 2.2e-8. The tolerance of 1e-9 is well below b, so a model
    // that left out the read term would fail.
    const double a = 1e-4 * std::exp(0.5 * x) + 2e-5, b = (1e-9 + 2e-9) * r;
    const double g = std::max(0.0, (-1.0 + 0.5 * 1) + ((1e-5 * 1 + 1e-5) * 3) * (1.0 + 0.25 * 2));
    EXPECT_NEAR(qtx_ber_model_t1(d, static_cast<float>(x), static_cast<float>(r), static_cast<float>(t)), a + (b + g), 1e-9);
    // g below 0 counts as 0.
    d[5] = -3.0f;
    EXPECT_NEAR(qtx_ber_model_t1(d, static_cast<float>(x), static_cast<float>(r), static_cast<float>(t)), a + b, 1e-9);
    // Types 2 and 3: a negative rate gives 1.
    float e[14] = {};
    // With the other coefficients 0 the denominator is e[6] alone, so -100 makes the rate
    // negative. A result of 1 means every bit is wrong, which puts such a point past any limit.
    e[5] = 1.0f, e[6] = -100.0f;
    EXPECT_EQ(qtx_ber_model_t2(e, 10.0f, 100.0f, 1000.0f), 1.0f);
    EXPECT_EQ(qtx_ber_model_t3(e, 10.0f, 100.0f, 1000.0f), 1.0f);
    e[6] = 1000.0f, e[10] = 2.0f;
    EXPECT_NEAR(qtx_ber_model_t2(e, 10.0f, 100.0f, 1000.0f), 2.0 / 1000.0, 1e-9);
}

// Records the model cannot be built from: each is refused with its message and builds nothing of
// its part; the other part still builds.
TEST_F(MediaModelTest, BadRecordsAreRefused) {
    const std::vector<Coeff> good_c = {{0, 0}, {1, -3}, {1, 0}, {0, 0}, {5, -1}, {0, 0}, {0, 0}, {1, 3}, {1, 0}};
    const std::vector<Coeff> good_d = {{1, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}, {281, 1}, {0, 0},
                                       {0, 0}, {1, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    // Cuts off c9. Type 1 does without it and still builds, while type 3 divides by c9 and must be
    // refused.
    auto short_eq = [](std::vector<uint8_t> r) {
        r.resize(QTX_EQ_RECORD_SHORT);
        return r;
    };
    std::vector<Coeff> d_zero = good_d;
    d_zero[0] = {0, 0};
    // Type 3 divides the erase count by c8, so 0 is refused there; type 1 takes a c8 of 0 to mean
    // that its logarithm term is absent.
    std::vector<Coeff> c8_zero = good_c;
    c8_zero[7] = {0, 0};
    std::vector<uint8_t> long_ret = retention_record(1, good_d);
    long_ret.push_back(0);
    const struct Case {
        const char *what;
        // An empty vector leaves the length in the board at 0, which the loader treats as a record
        // that is not there.
        std::vector<uint8_t> eq, ret;
        uint32_t t;
        int bypass;
        bool shift, retention;
        const char *message;  // null: none of ours
    } cases[] = {
        {"both good", eq_record(3, 2, 1, good_c), retention_record(1, good_d), 39, 0, true, true, nullptr},
        {"eq of 22 bytes", [&] { auto r = eq_record(1, 1, 1, good_c); r.push_back(0); r.resize(22); return r; }(),
         retention_record(2, good_d), 39, 0, false, true, "Unable to decode equalization parameters."},
        {"eq type 4", eq_record(4, 1, 1, good_c), retention_record(2, good_d), 39, 0, false, true,
         "Unknown equalization parameter 4"},
        {"rounding step 0", eq_record(1, 0, 1, good_c), retention_record(2, good_d), 39, 0, false, true, "rounding step is 0"},
        {"divisor 0", eq_record(2, 1, 0, good_c), retention_record(2, good_d), 49, 0, false, true, "divisor is 0"},
        {"type 3 of 21 bytes", short_eq(eq_record(3, 1, 1, good_c)), retention_record(2, good_d), 39, 0, false, true, "c9 is 0"},
        {"type 3 with c8 0", eq_record(3, 1, 1, c8_zero), retention_record(2, good_d), 39, 0, false, true, "c8 is 0"},
        {"type 1 of 21 bytes", short_eq(eq_record(1, 1, 1, good_c)), {}, 39, 0, true, false,
         "No retention information present"},
        {"retention of 28 bytes", eq_record(1, 1, 1, good_c), long_ret, 39, 0, true, false,
         "Unable to decode endurance parameters."},
        {"retention d1 0", eq_record(1, 1, 1, good_c), retention_record(1, d_zero), 39, 0, true, false, "d1 is 0"},
        {"retention type 5", {}, retention_record(5, good_d), 39, 0, false, false, "Unknown endurance type 5."},
        {"strength 41", eq_record(1, 1, 1, good_c), retention_record(1, good_d), 41, 0, true, false, "Unknown ECC strength 41"},
        {"strength 41, ECC bypassed", eq_record(1, 1, 1, good_c), retention_record(1, good_d), 41, 1, true, false, nullptr},
    };
    // bypass_ecc is a global of the driver, so it is put back right after each load, before an
    // assertion can leave the test early.
    const int saved_bypass = bypass_ecc;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The messages are counted per case, so those of the case before must be gone.
        hostctl::log_clear();
        qtx_media_model_free(&st);
        st = {};
        if (!k.eq.empty()) set_eq(k.eq);
        if (!k.ret.empty()) set_retention(k.ret);
        bypass_ecc = k.bypass;
        qtx_media_model_load("zpn0", &st, k.t);
        bypass_ecc = saved_bypass;
        // One record present is enough for a model, even if it is refused: the case with retention
        // type 5 and no equalisation record gets a model with neither table.
        ASSERT_NE(st.model, nullptr);
        EXPECT_EQ(st.model->shift != nullptr, k.shift);
        EXPECT_EQ(st.model->retention != nullptr, k.retention);
        if (k.message)
            EXPECT_EQ(log_matching(k.message).size(), 1u);
        else
            EXPECT_TRUE(log_matching("qtxerr zpn0").empty());
        // A model without a shift table predicts no shift.
        if (!k.shift) {
            EXPECT_EQ(qtx_media_model_shift(st.model, 30000, 50000, 86400 * 100), 0);
        }
    }
}

// Unlike a refused record, having no record at all leaves the model null, with one message for
// each kind. Turning the load off also leaves it null, although the record is good, and logs no
// error.
TEST_F(MediaModelTest, NoModelWithoutRecordsOrWhenTurnedOff) {
    qtx_media_model_load("zpn0", &st, 39);
    EXPECT_EQ(st.model, nullptr);
    EXPECT_EQ(log_matching("No equalization information present for capable hardware.").size(), 1u);
    EXPECT_EQ(log_matching("No retention information present for capable hardware.").size(), 1u);

    hostctl::log_clear();
    set_eq(eq_record(1, 1, 1, {{0, 0}, {0, 0}, {3, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}));
    const int saved = pellark_load_midprom;
    pellark_load_midprom = 0;
    qtx_media_model_load("zpn0", &st, 39);
    pellark_load_midprom = saved;
    EXPECT_EQ(st.model, nullptr);
    EXPECT_TRUE(log_matching("qtxerr").empty());
}

}  // namespace
