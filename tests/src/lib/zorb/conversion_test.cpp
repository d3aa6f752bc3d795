/*
 * Pins the number and text conversions behind the helper and sensor headers to literal expected
 * values. Most tests are tables: a row holds the inputs and the expected result, a loop runs the
 * rows, and SCOPED_TRACE adds the row's inputs to a failure message. Where a conversion returns a
 * bool and writes through a pointer, the output is preset first, so the row also shows whether the
 * call wrote to it. The tests share no mutable state and can run in any order.
 */
#include "convert/helper_functions.h"
#include "convert/sensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using zorb::helper_functions;

// Preset for outputs. No row expects it as a converted value, so finding it after a call proves
// that the call left the output alone.
constexpr std::uint32_t untouched = 0xdeadbeef;

// Codes 1 to 3 become indexes 0 to 2. The codes around them return false and must not write, so
// value_or(untouched) serves both outcomes: code 2 expects 1, code 4 expects the preset.
TEST(HelperFunctions, LinkSpeedIndex) {
    const struct {
        std::uint32_t code;
        std::optional<std::uint32_t> index;
    } cases[] = {{0, {}}, {1, 0}, {2, 1}, {3, 2}, {4, {}}, {0xffffffff, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::uint32_t index = untouched;
        EXPECT_EQ(helper_functions::link_speed_index(c.code, &index), c.index.has_value());
        EXPECT_EQ(index, c.index.value_or(untouched));
    }
}

// The result is a per-lane rate times the lane count. Indexes 0 to 2 stand for 250, 500 and
// 984.6154 a lane, so index 1 with 8 lanes gives 4000. Index 3 has no rate and gives 0, as does a
// lane count of 0; 255 is the largest count the parameter can hold.
TEST(HelperFunctions, LinkBandwidth) {
    const struct {
        std::uint32_t index;
        std::uint8_t lanes;
        float mbps;
    } cases[] = {
        {0, 1, 250.0f}, {0, 4, 1000.0f}, {1, 8, 4000.0f}, {2, 1, 984.6154f}, {2, 8, 7876.923f},
        {2, 255, 251076.92f}, {3, 8, 0.0f}, {0, 0, 0.0f},
    };
    for (const auto& c : cases) {
        // Streamed as it is, a uint8_t would print as a character, hence the cast to int.
        SCOPED_TRACE(testing::Message() << c.index << " x" << int(c.lanes));
        EXPECT_FLOAT_EQ(helper_functions::link_bandwidth_mbps(c.index, c.lanes), c.mbps);
    }
}

// Reaching the required figure gives 2, reaching only the threshold gives 1, and anything lower
// gives 0. Both limits are inclusive: 4000 of 4000 is 2, and 2000 against a threshold of 2000 is
// 1. With all three at 0 the requirement wins, so the result is 2.
TEST(HelperFunctions, BandwidthCompatibility) {
    const struct {
        float available, threshold, required;
        int result;
    } cases[] = {
        {4000, 2000, 4000, 2}, {4000, 2000, 1000, 2}, {3999, 2000, 4000, 1},
        {2000, 2000, 4000, 1}, {1999, 2000, 4000, 0}, {0, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.available << " " << c.threshold << " " << c.required);
        EXPECT_EQ(helper_functions::bandwidth_compatibility(c.available, c.threshold, c.required), c.result);
    }
}

// Flag indexes count from 1 at the lowest bit: in 0b1010, index 2 reads bit 1 and gives 1. Indexes
// 0, 5 and -1 give 0 even with all bits set, so the range ends at 4.
TEST(HelperFunctions, FlagBitAndThousandths) {
    const struct {
        std::uint32_t word;
        int index;
        std::uint32_t bit;
    } bits[] = {{0b1010, 1, 0}, {0b1010, 2, 1}, {0b1010, 3, 0}, {0b1010, 4, 1}, {0xffffffff, 0, 0},
                {0xffffffff, 5, 0}, {0xffffffff, -1, 0}, {0x1, 1, 1}};
    for (const auto& c : bits) {
        SCOPED_TRACE(testing::Message() << c.word << " " << c.index);
        EXPECT_EQ(helper_functions::flag_bit(c.word, c.index), c.bit);
    }
    // Division by 1000 drops the remainder: 999 gives 0, and the largest 32-bit value gives
    // 4294967, not 4294968.
    EXPECT_EQ(helper_functions::thousandths(0), 0u);
    EXPECT_EQ(helper_functions::thousandths(999), 0u);
    EXPECT_EQ(helper_functions::thousandths(1000), 1u);
    EXPECT_EQ(helper_functions::thousandths(4294967295u), 4294967u);
}

// A board code is its kind plus one, so 1 becomes 0 and 16 becomes 15. Codes 0 and 17 lie just
// outside, return false and leave the output unwritten.
TEST(HelperFunctions, BoardKindAndModules) {
    const struct {
        std::uint16_t code;
        std::optional<std::uint32_t> kind;
    } codes[] = {{0, {}}, {1, 0}, {2, 1}, {16, 15}, {17, {}}, {0xffff, {}}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        std::uint32_t kind = untouched;
        EXPECT_EQ(helper_functions::board_kind_from_code(c.code, &kind), c.kind.has_value());
        EXPECT_EQ(kind, c.kind.value_or(untouched));
    }

    // A true return does not promise a module count. Kinds 16 and above return true without
    // writing, while the gaps among the lower kinds return false. A caller has to preset the count
    // to tell these cases apart.
    const struct {
        bool known;
        std::uint32_t modules;  // untouched when none is given
    } modules_of_kind[] = {
        /* 0 */ {true, 1},  /* 1 */ {true, 2},  /* 2 */ {true, 2},   /* 3 */ {true, 8},
        /* 4 */ {true, 8},  /* 5 */ {false, untouched}, /* 6 */ {false, untouched}, /* 7 */ {false, untouched},
        /* 8 */ {false, untouched}, /* 9 */ {false, untouched}, /* 10 */ {true, 1}, /* 11 */ {true, 1},
        /* 12 */ {false, untouched}, /* 13 */ {true, 2}, /* 14 */ {true, 1}, /* 15 */ {false, untouched},
        /* 16 */ {true, untouched}, /* 17 */ {true, untouched},
    };
    for (std::uint32_t kind = 0; kind < std::size(modules_of_kind); ++kind) {
        SCOPED_TRACE(kind);
        std::uint32_t modules = untouched;
        EXPECT_EQ(helper_functions::expected_modules(kind, &modules), modules_of_kind[kind].known);
        EXPECT_EQ(modules, modules_of_kind[kind].modules);
    }
    std::uint32_t modules = untouched;
    EXPECT_TRUE(helper_functions::expected_modules(0xffffffff, &modules));
    EXPECT_EQ(modules, untouched);
}

// Kinds fall into groups. Some read "Center" at each tested position; others name 0 "Upper" and 1
// "Lower" and give a bare "Unknown" beyond that, still returning true. Kinds 4 and 5 split eight
// positions into halves and restart the number in the upper one, so position 7 is "3 Upper".
TEST(HelperFunctions, ModulePositionText) {
    const struct {
        std::uint32_t kind, position;
        bool known;
        const char* text;
    } cases[] = {
        {1, 0, true, "0 Center"}, {11, 3, true, "3 Center"}, {12, 1, true, "1 Center"}, {15, 7, true, "7 Center"},
        {2, 0, true, "0 Upper"},  {3, 1, true, "1 Lower"},   {14, 2, true, "Unknown"},  {2, 9, true, "Unknown"},
        {4, 0, true, "0 Lower"},  {4, 3, true, "3 Lower"},   {5, 4, true, "0 Upper"},   {5, 7, true, "3 Upper"},
        {0, 0, false, ""},        {6, 1, false, ""},         {13, 0, false, ""},        {16, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.position);
        // Unlike the numeric conversions, a refused kind does write: the old text has to be
        // replaced by an empty string.
        std::string text = "stale";
        EXPECT_EQ(helper_functions::module_position_text(c.kind, c.position, &text), c.known);
        EXPECT_EQ(text, c.text);
    }
}

// All parts are hexadecimal. The first two are padded to two digits, the last is not padded, so 5,
// 0xb, 0x1c reads "05:0b.1c".
TEST(HelperFunctions, PciAddressText) {
    EXPECT_EQ(helper_functions::pci_address_text(0, 0, 0), "00:00.0");
    EXPECT_EQ(helper_functions::pci_address_text(0x3a, 0x1f, 7), "3a:1f.7");
    EXPECT_EQ(helper_functions::pci_address_text(5, 0xb, 0x1c), "05:0b.1c");
    EXPECT_EQ(helper_functions::pci_address_text(0xff, 0xff, 0xff), "ff:ff.ff");
}

// The result describes B relative to A: 1 when B is newer, -1 when it is older, 0 when equal. A
// missing version in B is checked before one in A, so two missing versions give -1. If either side
// has only a build number, the other fields are ignored: build 5 of 9.0.0 against a lone build 7
// gives 1.
TEST(HelperFunctions, CompareVersions) {
    using zorb::qvf_version;
    constexpr std::int32_t none = zorb::qvf_form_none, three = zorb::qvf_form_three_numbers,
                           four = zorb::qvf_form_four_numbers, build = zorb::qvf_form_build_only;
    // The two highest bits, which the mask flag must strip before builds are compared. Left in,
    // they make the int32_t negative.
    const auto top = static_cast<std::int32_t>(0xc0000000u);
    const struct {
        const char* name;
        qvf_version a, b;
        bool mask;
        int result;
    } cases[] = {
        {"older build", {7, 1, 13, 100, four}, {7, 1, 13, 99, four}, false, -1},
        {"newer build", {7, 1, 13, 99, four}, {7, 1, 13, 100, four}, false, 1},
        {"equal", {7, 1, 13, 100, four}, {7, 1, 13, 100, four}, false, 0},
        {"major first", {8, 0, 0, 0, four}, {7, 9, 99, 999, four}, false, -1},
        {"micro before build", {1, 2, 2, 500, three}, {1, 2, 3, 0, three}, false, 1},
        {"fields are unsigned", {static_cast<std::int32_t>(0x80000000u), 0, 0, 0, four}, {1, 0, 0, 0, four}, false, -1},
        {"B without a version", {1, 0, 0, 0, four}, {9, 9, 9, 9, none}, false, -1},
        {"neither has a version", {0, 0, 0, 0, none}, {0, 0, 0, 0, none}, false, -1},
        {"A without a version", {0, 0, 0, 0, none}, {1, 0, 0, 0, three}, false, 1},
        {"build only against full: builds alone", {9, 0, 0, 5, four}, {1, 0, 0, 7, build}, false, 1},
        {"build only, older", {0, 0, 0, 17351, build}, {0, 0, 0, 17350, build}, false, -1},
        {"top bits masked", {0, 0, 0, top | 17350, build}, {1, 2, 2, 17350, build}, true, 0},
        {"top bits masked, newer", {0, 0, 0, top | 17349, build}, {1, 2, 2, 17350, build}, true, 1},
        // Unmasked builds compare as signed: a build with its top bit set is the older.
        {"top bits kept", {0, 0, 0, top | 17350, build}, {1, 2, 2, 17350, build}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helper_functions::compare_versions(c.a, c.b, c.mask), c.result);
        // The overload taking separate fields must agree with the struct one on each row; its
        // arguments are all of A, then all of B.
        EXPECT_EQ(helper_functions::compare_version_fields(c.a.major, c.a.minor, c.a.micro, c.a.build, c.a.form,
                                                           c.b.major, c.b.minor, c.b.micro, c.b.build, c.b.form,
                                                           c.mask),
                  c.result);
    }
}

TEST(SensorConversions, TemperatureAndVoltage) {
    // Single precision throughout: 273.15 itself is 273.14999 as a float.
    const struct {
        // The reading is the upper ten bits, so 600 << 6 carries a reading of 600. Voltage spans 3
        // V over 1024 steps: 600 * 3 / 1024 = 1.7578125.
        std::uint16_t raw;
        float celsius, volts;
    } cases[] = {
        {0, -273.15f, 0.0f},
        {600 << 6, 22.147858f, 1.7578125f},
        {(600 << 6) | 0x3f, 22.147858f, 1.7578125f},  // the low six bits are not the reading
        {512 << 6, -21.162491f, 1.5f},
        {0xffff, 230.33281f, 2.9970703f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_FLOAT_EQ(zorb::sensor_temperature_c(c.raw), c.celsius);
        EXPECT_FLOAT_EQ(zorb::sensor_voltage_v(c.raw), c.volts);
    }
    EXPECT_FLOAT_EQ(zorb::temperature_less_five(40.5f), 35.5f);
    // The result may go below zero; it is not clamped.
    EXPECT_FLOAT_EQ(zorb::temperature_less_five(2.0f), -3.0f);
}

// One unit of the rating is 10^12 bytes, so 5 * 10^12 written against a rating of 10 leaves 50
// percent. Overuse goes negative instead of stopping at 0. The rating 1 << 52 is chosen because
// 2^52 * 10^12 is a multiple of 2^64: a 64-bit integer product would wrap to exactly 0 and look
// like no rating.
TEST(SensorConversions, RemainingLife) {
    const struct {
        std::uint64_t written, rated;
        std::uint8_t valid;
        float percent;
    } cases[] = {
        {0, 10, 1, 100.0f},
        {5'000'000'000'000ull, 10, 1, 50.0f},
        {10'000'000'000'000ull, 10, 1, 0.0f},
        {20'000'000'000'000ull, 10, 1, -100.0f},  // written past the rating
        {123, 0, 0, 0.0f},
        // A rating whose byte count passes 64 bits is still a rating.
        {0, 1ull << 52, 1, 100.0f},
        {0, ~0ull, 1, 100.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << " of " << c.rated);
        // 7 is neither outcome, so the check fails unless the call writes the flag itself, whether
        // to 0 or 1.
        std::uint8_t valid = 7;
        EXPECT_FLOAT_EQ(zorb::remaining_life_pct(c.written, c.rated, &valid), c.percent);
        EXPECT_EQ(valid, c.valid);
    }
}

}  // namespace
