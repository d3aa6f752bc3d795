// The printer and the error-code table.
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "devkit/print.h"
#include "support/host_test.h"

namespace {

using qtxtest::HostTest;

// Checks what the driver's printer puts into the host log and how error codes become texts. The
// print tests send messages through kqtx_print() and compare the captured lines and the returned
// length, including messages of 3000 characters with and without memory for them. The table tests
// read qtx_strerror_entries row by row against kTexts, then put codes through the three lookup
// functions. Both halves share the host's log, which the lookups also write to when a code has no
// translation.
class Print : public HostTest {};

TEST_F(Print, OneCallIsOneWholeMessageWithItsLevelAndTag) {
    int n = kqtx_print(QTX_INF "%s: attached %d blocks\n", "zpn0", 42);
    // Without a line end of its own, this message must still stay apart from the next one.
    kqtx_print(QTX_ERR "no line end");
    // QTX_DBG brings no trailing space, unlike QTX_INF and QTX_ERR, so the format starts with one.
    kqtx_print(QTX_DBG " %s: %s\n", "zpn1", "tick");
    // The returned length counts the level mark, the tag and the line end, while the captured
    // lines have the line end removed.
    EXPECT_EQ(n, (int)strlen("<6>qtxinf zpn0: attached 42 blocks\n"));
    EXPECT_EQ(hostctl::log_lines(),
              (std::vector<std::string>{"<6>qtxinf zpn0: attached 42 blocks", "<3>qtxerr no line end",
                                        "<7>qtxdbg zpn1: tick"}));
}

TEST_F(Print, LongMessagesAreLoggedWholeEvenWhereSleepIsForbidden) {
    const std::string body(3000, 'x');
    // Taken before printing, so that a buffer left behind by the long message shows up as a higher
    // count.
    const size_t allocations = hostctl::heap_allocations_in_use();
    int n = -1;
    hostctl::run_in_interrupt([&] { n = kqtx_print(QTX_INF "%s.\n", body.c_str()); });
    // The 2 is the full stop and the line end: 10 + 3000 + 2 = 3012.
    EXPECT_EQ(n, (int)(strlen(QTX_INF) + body.size() + 2));
    EXPECT_EQ(hostctl::log_lines(), (std::vector<std::string>{QTX_INF + body + "."}));
    EXPECT_EQ(hostctl::heap_allocations_in_use(), allocations);
}

TEST_F(Print, LongMessageWithoutMemoryIsCutButKeepsItsLineEnd) {
    const std::string body(3000, 'y');
    // Fails the next heap allocation once; later allocations succeed again.
    hostctl::heap_fail(0, 1);
    int n = kqtx_print(QTX_INF "%s\n", body.c_str());
    kqtx_print(QTX_INF "next\n");
    auto lines = hostctl::log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Uncut, the message would be 10 + 3000 + 1 = 3011 characters. What is left is 1022 characters
    // of text and the line end, which the captured line no longer shows.
    EXPECT_EQ(n, 1023);
    EXPECT_EQ(lines[0], (QTX_INF + body).substr(0, 1022));
    EXPECT_EQ(lines[1], QTX_INF "next");
}

TEST_F(Print, BoundedFormatterReportsTheFullLength) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    // A bound of 5 leaves room for 4 characters and the terminator, yet the result is the length
    // of the whole text: "abcdef-7" is 8. buf[5] is the first byte past the bound and must keep
    // its fill.
    EXPECT_EQ(kqtx_snprintf(buf, 5, "%s-%d", "abcdef", 7), 8);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], '#');
}

TEST_F(Print, DumpStackGoesToTheLog) {
    kqtx_dump_stack();
    EXPECT_FALSE(qtxtest::log_matching("Call Trace:").empty());
}

// The rows that carry texts; every other row below the terminator is empty.
const std::map<int, std::pair<std::string, std::string>> kTexts = {
    {0, {"ENONE", "No error"}},
    {1, {"EPERM", "Operation not permitted"}},
    {2, {"ENOENT", "No such file or directory"}},
    {3, {"ESRCH", "No such process"}},
    {4, {"EINTR", "Interrupted system call"}},
    {5, {"EIO", "I/O error"}},
    {6, {"ENXIO", "No such device or address"}},
    {7, {"E2BIG", "Argument list too long"}},
    {8, {"ENOEXEC", "Exec format error"}},
    {9, {"EBADF", "Bad file number"}},
    {10, {"ECHILD", "No child processes"}},
    {11, {"EAGAIN", "Try again"}},
    {12, {"ENOMEM", "Out of memory"}},
    {13, {"EACCES", "Permission denied"}},
    {14, {"EFAULT", "Bad address"}},
    {16, {"EBUSY", "Device or resource busy"}},
    {17, {"EEXIST", "File exists"}},
    {18, {"EXDEV", "Cross-device link"}},
    {19, {"ENODEV", "No such device"}},
    {20, {"ENOTDIR", "Not a directory"}},
    {21, {"EISDIR", "Is a directory"}},
    {22, {"EINVAL", "Invalid argument"}},
    {23, {"ENFILE", "File table overflow"}},
    {24, {"EMFILE", "Too many open files"}},
    {25, {"ENOTTY", "Not a typewriter"}},
    {27, {"EFBIG", "File too large"}},
    {28, {"ENOSPC", "No space left on device"}},
    {29, {"ESPIPE", "Illegal seek"}},
    {30, {"EROFS", "Read-only file system"}},
    {31, {"EMLINK", "Too many links"}},
    {32, {"EPIPE", "Broken pipe"}},
    {33, {"EDOM", "Math argument out of domain of func"}},
    {34, {"ERANGE", "Math result not representable"}},
    {1024, {"EUNCORRECTABLEECC", "Uncorrectable ECC error"}},
    {1025, {"EUECC_BMOK", "Uncorrectable ECC error"}},
    {1027, {"EECC_VALIDATION_FAIL", "ECC validation failure"}},
};

class Strerror : public HostTest {};

TEST_F(Strerror, RowsAreIndexedByCodeAndOnlyTheKnownCodesCarryTexts) {
    for (int i = 0; i < QTX_STRERROR_ROWS - 1; ++i) {
        const qtx_strerror_entry &e = qtx_strerror_entries[i];
        auto want = kTexts.find(i);
        // A gap such as row 15 has code 0, the same as row 0, so the null texts are what tell it
        // from ENONE.
        if (want == kTexts.end()) {
            EXPECT_EQ(e.code, 0) << "row " << i;
            EXPECT_EQ(e.sym, nullptr) << "row " << i;
            EXPECT_EQ(e.msg, nullptr) << "row " << i;
            continue;
        }
        EXPECT_EQ(e.code, i);
        // A null text has to end the test here, because comparing a null pointer with a
        // std::string below is undefined.
        ASSERT_NE(e.sym, nullptr) << "row " << i;
        ASSERT_NE(e.msg, nullptr) << "row " << i;
        EXPECT_EQ(e.sym, want->second.first);
        EXPECT_EQ(e.msg, want->second.second);
    }
    const qtx_strerror_entry &last = qtx_strerror_entries[QTX_STRERROR_ROWS - 1];
    EXPECT_EQ(QTX_STRERROR_ROWS, 1029);
    EXPECT_EQ(last.code, -1);
    EXPECT_STREQ(last.sym, "EUNKNOWN");
    EXPECT_STREQ(last.msg, "Unknown error");
}

TEST_F(Strerror, EveryKnownCodeTranslatesQuietly) {
    for (const auto &[code, texts] : kTexts) {
        EXPECT_EQ(get_strerror_entries_index(-code), code);
        // One side is a std::string, so the characters are compared and not the pointers.
        EXPECT_EQ(iqtx_strerror(-code), texts.second);
        EXPECT_EQ(iqtx_strerror_sym(-code), texts.first);
    }
    EXPECT_TRUE(hostctl::log_lines().empty());
}

TEST_F(Strerror, Lookups) {
    struct Case {
        int err;
        int row;
        const char *sym;
        const char *msg;
        const char *logged;  // the untranslatable code as logged, or none
    };
    // Zero and positive values count as no error. Gaps inside the table, the terminator's own
    // index 1028 and codes beyond it end at row 1028 and are logged.
    const Case cases[] = {
        {0, 0, "ENONE", "No error", nullptr},
        {7, 0, "ENONE", "No error", nullptr},
        {1, 0, "ENONE", "No error", nullptr},
        {INT_MAX, 0, "ENONE", "No error", nullptr},
        {-12, 12, "ENOMEM", "Out of memory", nullptr},
        {-5, 5, "EIO", "I/O error", nullptr},
        {-1024, 1024, "EUNCORRECTABLEECC", "Uncorrectable ECC error", nullptr},
        {-1025, 1025, "EUECC_BMOK", "Uncorrectable ECC error", nullptr},
        {-1027, 1027, "EECC_VALIDATION_FAIL", "ECC validation failure", nullptr},
        {-15, 1028, "EUNKNOWN", "Unknown error", "15"},
        {-26, 1028, "EUNKNOWN", "Unknown error", "26"},
        {-35, 1028, "EUNKNOWN", "Unknown error", "35"},
        {-40, 1028, "EUNKNOWN", "Unknown error", "40"},
        {-252, 1028, "EUNKNOWN", "Unknown error", "252"},
        {-1023, 1028, "EUNKNOWN", "Unknown error", "1023"},
        {-1026, 1028, "EUNKNOWN", "Unknown error", "1026"},
        {-1028, 1028, "EUNKNOWN", "Unknown error", "1028"},
        {-100000, 1028, "EUNKNOWN", "Unknown error", "100000"},
        // It has no positive counterpart, and is a failure all the same.
        {INT_MIN, 1028, "EUNKNOWN", "Unknown error", "-2147483648"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        hostctl::log_clear();
        EXPECT_EQ(get_strerror_entries_index(c.err), c.row);
        EXPECT_STREQ(iqtx_strerror(c.err), c.msg);
        EXPECT_STREQ(iqtx_strerror_sym(c.err), c.sym);
        std::vector<std::string> want;
        // Each of the three lookups below logs the failure itself, hence three equal lines.
        if (c.logged) want.assign(3, std::string("<3>qtxerr Unable to find translation for errno ") + c.logged);
        EXPECT_EQ(hostctl::log_lines(), want);
    }
}

}  // namespace
