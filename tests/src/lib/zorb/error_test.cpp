#include "handles/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using zorb::make_status;

qtx_error_t filled_record() {
    qtx_error_t r;
    std::memset(&r, 0x5a, sizeof(r));
    return r;
}

TEST(ErrorRecord, LayoutIsTheFixedRecord) {
    static_assert(sizeof(qtx_error_t) == 1032);
    static_assert(offsetof(qtx_error_t, code) == 0);
    static_assert(offsetof(qtx_error_t, module) == 4);
    static_assert(offsetof(qtx_error_t, message) == 8);
    EXPECT_EQ(make_status(5, 7), 0x0000000700000005ull);
}

// Record texts that differ from the table text: the " '%s'" and " %s" placeholders are gone, any
// other placeholder stays as it is.
struct removal_case {
    std::uint32_t code;
    const char* record_text;
};
const removal_case removal_cases[] = {
    {4, "Invalid attribute %u specified for object."},
    {5, "Attribute %u is not settable for object."},
    {11, "Internal failure."},
    {12, "Missing required to perform function.."},
    {19, "The feature is not supported by the hardware, no changes were made to the hardware."},
    {39, "Proposed format size %.3fytes is larger than the default size %.3fytes.  Try again, specifying a valid format size."},
    {40, "Minimum format size is %dyte.  Try again, specifying a larger format size."},
    {74, "The device is not properly configured.  No PPS found on this device."},
    {76, "A PPS operation to the device failed."},
    {77, "Found an unexpected version of the PPS on the device.  Upgrade to the latest driver and software versions and try again."},
    {85, "Object is not found on object."},
    {96, "Related device is not in a valid state to handle request."},
    {99, "Device is not a control device."},
};

TEST(ErrorMessages, EveryBuiltinCodeFillsTheRecordWithItsTextPlaceholdersRemoved) {
    ASSERT_EQ(zorb::error_messages.size(), 103u);
    int changed = 0;
    for (std::uint32_t code = 0; code < zorb::builtin_message_count; ++code) {
        SCOPED_TRACE(code);
        const char* table_text = zorb::error_messages[code];
        ASSERT_NE(table_text, nullptr);
        std::string expected = table_text;
        for (const removal_case& c : removal_cases)
            if (c.code == code) expected = c.record_text;
        if (expected != table_text) ++changed;
        EXPECT_STREQ(zorb::error_message_of(code, 0), table_text);

        qtx_error_t r = filled_record();
        EXPECT_EQ(zorb::set_error(code, 0, &r), make_status(code));
        EXPECT_EQ(r.code, static_cast<std::int32_t>(code));
        EXPECT_EQ(r.module, 0);
        EXPECT_EQ(std::string(r.message), expected);
        // Only the placeholders that stay may remain; no " %s" ever does.
        EXPECT_EQ(std::string(r.message).find(" %s"), std::string::npos);
    }
    // Every listed removal really happened: the table text held the placeholder.
    EXPECT_EQ(changed, static_cast<int>(std::size(removal_cases)));
}

TEST(ErrorMessages, FixedTextsTheUtilitiesRelyOn) {
    EXPECT_STREQ(zorb::error_messages[0], "");
    EXPECT_STREQ(zorb::error_messages[10],
                 "Failed to lock channel.  Make sure the device is detached (by running qtx-detach) "
                 "and not running another configuration operation.");
    EXPECT_STREQ(zorb::error_messages[60], zorb::error_messages[61]);
    EXPECT_STREQ(zorb::error_messages[87], "The pid:%d currently holds a lock on the device in slot %d.");
    EXPECT_STREQ(zorb::error_messages[102], "This device is past the physical writes limit for this operation.");
    EXPECT_STREQ(zorb::error_message_of(103, 0), "Unrecognized internal error.");
}

TEST(ErrorMessages, PlaceholderRemovalSearchesFromTheStartEachTime) {
    // The quoted form goes first; removing one occurrence can form the next.
    EXPECT_EQ(zorb::remove_string_placeholders("a %s %s b '%s' c"), "a b c");
    EXPECT_EQ(zorb::remove_string_placeholders("x  %s%s"), "x");
    EXPECT_EQ(zorb::remove_string_placeholders("%s is %u"), "%s is %u");
    EXPECT_EQ(zorb::remove_string_placeholders("x '%s' '%s'."), "x.");
}

TEST(ErrorRecord, NullRecordOnlyReturnsTheStatus) {
    EXPECT_EQ(zorb::set_error(32, 0, nullptr), make_status(32));
    EXPECT_EQ(zorb::set_errorf(17, 3, nullptr, "x"), make_status(17, 3));
    EXPECT_EQ(zorb::error_from_errno(-EBUSY, nullptr), make_status(32));
    EXPECT_EQ(zorb::check_allocated(nullptr, nullptr), make_status(6));
    EXPECT_EQ(zorb::copy_error(nullptr, nullptr), 0u);
}

TEST(ErrorRecord, StatusZeroIsSuccessWithEmptyText) {
    qtx_error_t r = filled_record();
    EXPECT_EQ(zorb::set_error(0, 0, &r), 0u);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.module, 0);
    EXPECT_STREQ(r.message, "");
}

TEST(ErrorRecord, FormattedTextTakesArgumentsAsDataAndIsBounded) {
    qtx_error_t r = filled_record();
    // A caller's text that looks like a format is printed as it is.
    EXPECT_EQ(zorb::set_errorf(17, 0, &r, "used_%n%s%x"), make_status(17));
    EXPECT_STREQ(r.message, "used_%n%s%x is not available.");
    zorb::set_errorf(87, 0, &r, 4242, 3);
    EXPECT_STREQ(r.message, "The pid:4242 currently holds a lock on the device in slot 3.");

    const std::string long_name(3000, 'n');
    r = filled_record();
    zorb::set_errorf(17, 0, &r, long_name.c_str());
    EXPECT_EQ(std::strlen(r.message), 1023u);
    EXPECT_EQ(std::string(r.message), long_name.substr(0, 1023));
}

TEST(ErrorRecord, CopyCarriesStatusAndText) {
    qtx_error_t source{};
    zorb::set_errorf(74, 0, &source, "zpn0");
    qtx_error_t target = filled_record();
    EXPECT_EQ(zorb::copy_error(&target, &source), make_status(74));
    EXPECT_EQ(target.code, 74);
    EXPECT_EQ(target.module, 0);
    EXPECT_STREQ(target.message, source.message);
    EXPECT_EQ(zorb::copy_error(nullptr, &source), make_status(74));
    // A target without a source reads as success, not as what it held before.
    EXPECT_EQ(zorb::copy_error(&target, nullptr), 0u);
    EXPECT_EQ(target.code, 0);
    EXPECT_STREQ(target.message, "");
}

struct errno_case {
    int errno_value;
    std::uint32_t code;
    const char* text;
};
const errno_case errno_cases[] = {
    {EPERM, 25, "The requested operation is not supported on this device. No changes were made to this device."},
    {ENOENT, 2, "Device not found."},
    {ENXIO, 2, "Device not found."},
    {ENODEV, 2, "Device not found."},
    {EINTR, 23, "Canceled."},
    {EIO, 35, "Failed to read from or write to the device."},
    {ENOMEM, 6, "Out of memory."},
    {EACCES, 3, "Permission denied."},
    {EBUSY, 32, "The device is busy."},
    {EINVAL, 36, "Invalid input."},
    {ENOTTY, 11, "Internal failure."},
    {1029, 11, "Internal failure."},
    {EAGAIN, 11, "Internal failure."},
    {INT32_MIN, 11, "Internal failure."},
};

TEST(ErrnoMapping, BothSignsGiveTheSameCodeAndText) {
    for (const errno_case& c : errno_cases) {
        for (int sign : {1, -1}) {
            const int value = c.errno_value == INT32_MIN ? INT32_MIN : sign * c.errno_value;
            SCOPED_TRACE(value);
            qtx_error_t r = filled_record();
            EXPECT_EQ(zorb::error_from_errno(value, &r), make_status(c.code));
            EXPECT_EQ(r.code, static_cast<std::int32_t>(c.code));
            EXPECT_EQ(r.module, 0);
            EXPECT_STREQ(r.message, c.text);
        }
    }
    // errno 0 is success and leaves the record as it was.
    qtx_error_t r = filled_record();
    EXPECT_EQ(zorb::error_from_errno(0, &r), 0u);
    EXPECT_EQ(r.code, 0x5a5a5a5a);
}

TEST(ErrnoMapping, CheckErrnoReadsTheThreadsErrnoOnlyOnFailure) {
    qtx_error_t r{};
    errno = EBUSY;
    EXPECT_EQ(zorb::check_errno(1, &r), 0u);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(zorb::check_errno(0, &r), make_status(32));
    EXPECT_EQ(r.code, 32);
    int x = 0;
    EXPECT_EQ(zorb::check_allocated(&x, &r), 0u);
}

TEST(ErrorPrinter, PrintsRecordTextsAsDataEvenWithPlaceholdersLeft) {
    qtx_error_t r{};
    zorb::set_error(4, 0, &r);  // keeps its "%u"
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    zorb::print_error(f, &r);
    std::rewind(f);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "Invalid attribute %u specified for object.\n");
}

// Providers of this test name themselves so that each lookup shows who answered.
const char* provider_a(std::uint32_t, std::uint32_t) { return "provider a %s"; }
const char* provider_b(std::uint32_t, std::uint32_t) { return "provider b"; }
const char* provider_c(std::uint32_t, std::uint32_t) { return "provider c"; }
const char* provider_filler(std::uint32_t, std::uint32_t) { return "filler"; }

// The registry is process-wide and never emptied, so its whole story runs in one test.
TEST(ErrorRegistry, LookupRuleAcrossProvidersAndModules) {
    EXPECT_STREQ(zorb::error_message_of(5, 7), "Unrecognized internal error.");

    // Status 0 leaves the slot free: nothing reaches that provider.
    zorb::register_error_messages(0, provider_c);
    EXPECT_STREQ(zorb::error_message_of(200, 0), "Unrecognized internal error.");

    zorb::register_error_messages(make_status(0, 7), provider_a);
    EXPECT_STREQ(zorb::error_message_of(5, 7), "provider a %s");
    EXPECT_STREQ(zorb::error_message_of(0, 9), "provider a %s");  // a module without its own provider
    EXPECT_STREQ(zorb::error_message_of(200, 0), "Unrecognized internal error.");
    // Built-in codes never reach the registry.
    EXPECT_STREQ(zorb::error_message_of(2, 0), "Device not found.");

    // The nearest lower first status answers; registration order does not matter.
    zorb::register_error_messages(make_status(100, 8), provider_b);
    zorb::register_error_messages(make_status(0, 8), provider_c);
    EXPECT_STREQ(zorb::error_message_of(99, 8), "provider c");
    EXPECT_STREQ(zorb::error_message_of(100, 8), "provider b");
    EXPECT_STREQ(zorb::error_message_of(0, 9), "provider b");
    EXPECT_STREQ(zorb::error_message_of(0xffffffffu, 7), "provider a %s");

    // Records from a provider's text go through the same placeholder removal.
    qtx_error_t r{};
    zorb::set_error(5, 7, &r);
    EXPECT_EQ(r.module, 7);
    EXPECT_STREQ(r.message, "provider a");

    // The same first status again replaces the provider in its slot.
    zorb::register_error_messages(make_status(0, 7), provider_c);
    EXPECT_STREQ(zorb::error_message_of(5, 7), "provider c");

    // 3 slots used: fill the other 17; a 21st distinct status is dropped.
    for (std::uint32_t m = 20; m < 37; ++m) zorb::register_error_messages(make_status(0, m), provider_filler);
    EXPECT_STREQ(zorb::error_message_of(1, 36), "filler");
    zorb::register_error_messages(make_status(0, 50), provider_b);
    EXPECT_STREQ(zorb::error_message_of(1, 50), "filler");
    // A status already held may still have its provider replaced.
    zorb::register_error_messages(make_status(0, 36), provider_b);
    EXPECT_STREQ(zorb::error_message_of(1, 50), "provider b");
}

}  // namespace
