/*
 * Runs parse_size_argument over a table of inputs and compares its return code, its outputs and
 * the exact text it prints. Each row carries both the call's settings and the expected outcome, so
 * a new case needs only a new row. The messages go to a temporary file that is read back after the
 * call.
 */
#include "handles/size_argument.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct size_case {
    const char* text;
    const char* units;
    bool binary;
    bool units_required;
    bool zero_allowed;
    // When false, the call gets a null flag pointer, and a percent sign then no longer means a
    // percentage: 80% comes back as 80 bytes.
    bool percent_out;
    // 0 is success, 2 a refused argument, and 1 a letter that the units list allows but the parser
    // has no case for, such as X.
    int result;
    std::uint64_t bytes;
    std::uint64_t percent;
    int flag;
    const char* message;
};

// Runs parallel to the letters of the units string by position, so for BKM the refusal lists
// bytes, KiB and MiB.
const char* const names[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "percent", nullptr};

// Letter case is irrelevant; the binary setting picks the multiplier, so 4k gives 4096 with it and
// 4K gives 4000 without. The limit depends on the unit: a binary P is 2^50, and 2^64 - 1 divided
// by that is 16383 in whole numbers, so 16383P fits in 64 bits and 16385P does not.
const size_case cases[] = {
    {"512", "BKMGTP%", true, false, false, true, 0, 512, 0, 0, ""},
    {"4k", "BKMGTP%", true, false, false, true, 0, 4096, 0, 0, ""},
    {"4K", "BKMGTP%", false, false, false, true, 0, 4000, 0, 0, ""},
    {"3m", "BKMGTP%", true, false, false, true, 0, 3ull << 20, 0, 0, ""},
    {"3M", "BKMGTP%", false, false, false, true, 0, 3000000, 0, 0, ""},
    {"2G", "BKMGTP%", true, false, false, true, 0, 2ull << 30, 0, 0, ""},
    {"2g", "BKMGTP%", false, false, false, true, 0, 2000000000ull, 0, 0, ""},
    {"5T", "BKMGTP%", true, false, false, true, 0, 5ull << 40, 0, 0, ""},
    {"5T", "BKMGTP%", false, false, false, true, 0, 5000000000000ull, 0, 0, ""},
    {"7p", "BKMGTP%", true, false, false, true, 0, 7ull << 50, 0, 0, ""},
    {"7P", "BKMGTP%", false, false, false, true, 0, 7000000000000000ull, 0, 0, ""},
    {"9b", "BKMGTP%", false, false, false, true, 0, 9, 0, 0, ""},
    {"80%", "BKMGTP%", false, false, false, true, 0, 0, 80, 1, ""},
    {"80%", "BKMGTP%", false, false, false, false, 0, 80, 0, 0, ""},  // no percent out: bytes
    {"0", "BKMGTP%", false, false, true, true, 0, 0, 0, 0, ""},
    {"18446744073709551615", "B", false, false, false, true, 0, 18446744073709551615ull, 0, 0, ""},
    {"0", "BK", false, false, false, true, 2, 0, 0, 0,
     "Invalid argument '0' for -s. Size must be numeric and non-zero,\n    and must be less than 18446744073709551615\n"},
    {"abc", "BK", false, false, false, true, 2, 0, 0, 0,
     "Invalid argument 'abc' for -s. Size must be numeric and non-zero,\n    and must be less than 18446744073709551615\n"},
    {"x1", "BK", false, false, true, true, 2, 0, 0, 0,
     "Invalid argument 'x1' for -s. Size must be numeric.\n    and must be less than 18446744073709551615\n"},
    {"12kb", "BK", false, false, false, true, 2, 0, 0, 0, "Invalid unit specification 'kb'.\n"},
    {"12", "BK", false, true, false, true, 2, 0, 0, 0, "Invalid parameter '-s 12'.\n  Did you specify units?\n"},
    {"12g", "BKM", false, false, false, true, 2, 0, 0, 0,
     "Argument -s has invalid units 'G'. Must be one of 'B', 'K', 'M'\n    (bytes, KiB, MiB)\n"},
    // A zero with a unit is refused before the unit is read, even where zero is allowed.
    {"0%", "%", false, false, true, true, 2, 0, 0, 0,
     "Invalid argument '0%' for -s. Size must be numeric.\n    and must be less than 18446744073709551615\n"},
    {"101%", "%", false, false, false, true, 2, 0, 0, 1,
     "Invalid argument '101%' for -s.  Percentage must be between 1% and 100%.\n"},
    {"100%", "%", false, false, false, true, 0, 0, 100, 1, ""},
    {"16385P", "P", true, false, false, true, 2, 0, 0, 0,
     "Invalid argument '16385P' for -s. Size must be less than 16383\n"},
    {"16383P", "P", true, false, false, true, 0, 16383ull << 50, 0, 0, ""},
    {"18446744073709551616", "B", false, false, false, true, 2, 0, 0, 0,
     "Invalid argument '18446744073709551616' for -s. Size must be less than 18446744073709551615\n"},
    {"3x", "X", false, false, false, true, 1, 0, 0, 0, "Internal error, unhandled unit type: X.\n"},
};

TEST(SizeArgument, SuffixesAndRefusals) {
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        // Starting values that no successful row expects, so an output the parser fails to write
        // shows up as a mismatch.
        std::uint8_t flag = 9;
        std::uint64_t percent = 99, bytes = 99;
        const int rc = zorb::parse_size_argument(c.text, 's', c.units, names, c.percent_out ? &flag : nullptr,
                                                 &percent, &bytes, c.binary, c.units_required, c.zero_allowed, f);
        // The stream was just written, and C requires a reposition before it is read.
        std::rewind(f);
        std::string printed;
        // The character is held as an int so that EOF stays distinct from a byte value.
        for (int ch; (ch = std::fgetc(f)) != EOF;) printed += static_cast<char>(ch);
        std::fclose(f);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(printed, c.message);
        // On failure the two numbers are left unchecked, so callers should not rely on them.
        if (rc == 0) {
            EXPECT_EQ(bytes, c.bytes);
            EXPECT_EQ(percent, c.percent);
        }
        // A refused argument leaves the flag unchecked as well, but result 1 does not: the X row
        // still expects it to be reset from 9 to 0.
        if (c.percent_out && c.result != 2) {
            EXPECT_EQ(flag, c.flag);
        }
    }
}

}  // namespace
