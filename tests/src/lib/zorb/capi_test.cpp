/*
 * Checks the exported error functions, partly through C wrappers, for the returned status, the
 * filled-in fields and the message text.
 */
#include <zorb/zorb.h>

#include <gtest/gtest.h>

#include <cstring>

extern "C" qtx_error_code_t capi_c_set_error(qtx_error_code_t status, qtx_error_t* error);
extern "C" qtx_error_code_t capi_c_set_errorf_name(qtx_error_code_t status, qtx_error_t* error, const char* name);

namespace {

const char* program_messages(uint32_t code, uint32_t) {
    return code == 1 ? "Program failure one in '%s'." : "Program failure %s other.";
}

TEST(ExportedErrors, SetErrorFromC) {
    qtx_error_t r;
    // Nonzero filler makes a field the call leaves unwritten fail the checks below.
    std::memset(&r, 0x33, sizeof(r));
    EXPECT_EQ(capi_c_set_error(74, &r), 74u);
    EXPECT_EQ(r.code, 74);
    EXPECT_EQ(r.module, 0);
    EXPECT_STREQ(r.message, "The device is not properly configured.  No PPS found on this device.");
    EXPECT_EQ(capi_c_set_error(74, nullptr), 74u);
}

TEST(ExportedErrors, SetErrorfFormatsTheLibrarysText) {
    qtx_error_t r{};
    // The name holds format specifiers of its own, which must come out as plain text.
    EXPECT_EQ(capi_c_set_errorf_name(74, &r, "/dev/zpn0 %s%n"), 74u);
    EXPECT_STREQ(r.message, "The device '/dev/zpn0 %s%n' is not properly configured.  No PPS found on this device.");
}

TEST(ExportedErrors, RegisteredProviderAnswersItsModule) {
    // The module sits above the low 32 bits: first | 1 reads back as module 40, code 1.
    const qtx_error_code_t first = static_cast<qtx_error_code_t>(40) << 32;
    zorb_register_error_messages(first, program_messages);
    qtx_error_t r{};
    EXPECT_EQ(zorb_set_error(first | 1, &r), first | 1);
    EXPECT_EQ(r.module, 40);
    EXPECT_EQ(r.code, 1);
    // With no name given, the quoted '%s' goes together with the space before it.
    EXPECT_STREQ(r.message, "Program failure one in.");
    zorb_set_errorf(first | 2, &r, "X");
    EXPECT_STREQ(r.message, "Program failure X other.");
}

}  // namespace
