// The single-precision layer: one rounding per operation, round-to-nearest-even conversions,
// and ln and exp within the accuracy the layer states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "channel/media/f32.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;

class F32Test : public HostTest {};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Distance in units in the last place between a result and the exact value (taken in double).
double ulps(float got, double exact) {
    const float near = static_cast<float>(exact);
    if (std::isinf(near)) return std::isinf(got) ? 0 : 1e9;
    const int e = near == 0 ? -149 : std::max(std::ilogb(near) - 23, -149);
    return std::fabs(static_cast<double>(got) - exact) / std::ldexp(1.0, e);
}

TEST_F(F32Test, MultiplyThenAddRoundsTwice) {
    // (1 + 2^-12)^2 - 1 is 2^-11 + 2^-24 exactly; rounding the product first loses the 2^-24.
    const float a = 1.0f + std::ldexp(1.0f, -12);
    EXPECT_EQ(qtx_f32_add(qtx_f32_mul(a, a), -1.0f), std::ldexp(1.0f, -11));
    EXPECT_EQ(qtx_f32_sub(qtx_f32_div(1.0f, 3.0f), 0.333333343f), 0.0f);
}

TEST_F(F32Test, ConversionsRoundToNearestEven) {
    const struct {
        float in;
        int32_t out;
    } to_int[] = {
        {0.5f, 0},         {1.5f, 2},           {2.5f, 2},          {-0.5f, 0},          {-1.5f, -2},
        {-2.5f, -2},       {0.49999997f, 0},    {2.5000002f, 3},    {-3.4999998f, -3},   {8388609.0f, 8388609},
        {-8388607.5f, -8388608}, {3.0e9f, INT32_MAX}, {-3.0e9f, INT32_MIN}, {kInf, INT32_MAX}, {-kInf, INT32_MIN},
        {kNaN, 0},         {2147483520.0f, 2147483520},
    };
    for (auto c : to_int) EXPECT_EQ(qtx_f32_to_i32(c.in), c.out) << c.in;
    // Integers past 24 significant bits round to the even neighbour.
    EXPECT_EQ(qtx_f32_from_i32(16777217), 16777216.0f);
    EXPECT_EQ(qtx_f32_from_i32(16777219), 16777220.0f);
    EXPECT_EQ(qtx_f32_from_i32(-16777219), -16777220.0f);
    EXPECT_EQ(qtx_f32_from_u32(4294967295u), 4294967296.0f);
}

TEST_F(F32Test, CompareOrdersAndFlagsNaN) {
    EXPECT_EQ(qtx_f32_cmp(1.0f, 2.0f), -1);
    EXPECT_EQ(qtx_f32_cmp(2.0f, 1.0f), 1);
    EXPECT_EQ(qtx_f32_cmp(-0.0f, 0.0f), 0);
    EXPECT_EQ(qtx_f32_cmp(kNaN, 1.0f), 2);
    EXPECT_EQ(qtx_f32_cmp(1.0f, kNaN), 2);
    EXPECT_FALSE(qtx_f32_lt(kNaN, 0.0f));
    EXPECT_FALSE(qtx_f32_gt(kNaN, 0.0f));
}

TEST_F(F32Test, ExpSpecialValues) {
    EXPECT_EQ(qtx_f32_exp(0.0f), 1.0f);
    EXPECT_EQ(qtx_f32_exp(89.0f), kInf);
    EXPECT_EQ(qtx_f32_exp(-104.0f), 0.0f);
    EXPECT_EQ(qtx_f32_exp(-kInf), 0.0f);
    EXPECT_EQ(qtx_f32_exp(kInf), kInf);
    EXPECT_TRUE(std::isnan(qtx_f32_exp(kNaN)));
    EXPECT_GT(qtx_f32_exp(88.72f), 3.0e38f);
    EXPECT_GT(qtx_f32_exp(-103.0f), 0.0f);  // subnormal, not flushed
}

TEST_F(F32Test, LnSpecialValues) {
    EXPECT_EQ(qtx_f32_ln(1.0f), 0.0f);
    EXPECT_EQ(qtx_f32_ln(0.0f), -kInf);
    EXPECT_EQ(qtx_f32_ln(-0.0f), -kInf);
    EXPECT_TRUE(std::isnan(qtx_f32_ln(-1.0f)));
    EXPECT_TRUE(std::isnan(qtx_f32_ln(kNaN)));
    EXPECT_EQ(qtx_f32_ln(kInf), kInf);
    EXPECT_NEAR(qtx_f32_ln(std::numeric_limits<float>::denorm_min()), std::log(0x1p-149), 1e-4);
}

TEST_F(F32Test, ExpIsWithinTwoUlpsOverItsRange) {
    double worst = 0;
    float at = 0;
    // Steps that are not multiples of ln 2, and the normal range's ends.
    for (float x = -87.3f; x < 88.7f; x += 0.000731f * (1.0f + std::fabs(x))) {
        const double e = ulps(qtx_f32_exp(x), std::exp(static_cast<double>(x)));
        if (e > worst) worst = e, at = x;
    }
    for (float x = -1e-3f; x < 1e-3f; x += 1.37e-7f) {
        const double e = ulps(qtx_f32_exp(x), std::exp(static_cast<double>(x)));
        if (e > worst) worst = e, at = x;
    }
    EXPECT_LE(worst, 2.0) << "at " << at;
}

TEST_F(F32Test, LnIsWithinTwoUlpsForEveryBinade) {
    double worst = 0;
    float at = 0;
    // Every 4093rd bit pattern from the smallest subnormal to the largest finite value.
    for (uint32_t b = 1; b < 0x7F800000u; b += 4093) {
        const float x = qtx_f32_from_bits(b);
        const double e = ulps(qtx_f32_ln(x), std::log(static_cast<double>(x)));
        if (e > worst) worst = e, at = x;
    }
    // Around 1, where the result is small and cancellation would show.
    for (float x = 0.99f; x < 1.01f; x = std::nextafter(x, 2.0f) + 3e-8f) {
        const double e = ulps(qtx_f32_ln(x), std::log(static_cast<double>(x)));
        if (e > worst) worst = e, at = x;
    }
    EXPECT_LE(worst, 2.0) << "at " << at;
}

}  // namespace
