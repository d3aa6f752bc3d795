// The command dispatcher as a user process meets it through dev/zpn0: every code of the protocol
// in every mode gets its pass, refusal or unhandled answer and log line; test handlers put in the
// table show the callers the dispatcher lets in at once and a bad user address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "control_fixture.h"
#include "qtx/zpn_ioctl.h"

namespace ctltest {
namespace {

// The commands that pass while the control lock is held, those that pass for its owner only, and
// those that pass in minimal mode: the gates' lists, written out here as the protocol states them.
const std::set<u32> kLockList = {
    0x40016860, 0x4010686E, 0x44206826, 0x80046800, 0x80086817, 0x8010689D, 0x80186810,
    0x80186820, 0x80306862, 0x80686861, 0x8080683F, 0x84006816, 0x84286832, 0xC0086833,
    0xC0286815, 0xC050681C, 0xC058681F, 0xC1186866, 0xC388681B,
};
const std::set<u32> kOwnerOnly = {0xC028682F, 0xC0286830};
const std::set<u32> kMinimalList = {
    0x40016860, 0x4008683A, 0x4010686E, 0x44206826, 0x50E06837, 0x80046800, 0x80086817, 0x80086835, 0x8010681D,
    0x8010681E, 0x8010689D, 0x80186810, 0x80186820, 0x80186892, 0x80306862, 0x80486819, 0x80686861, 0x8080683F,
    0x84006816, 0x84286832, 0xC0086811, 0xC0086833, 0xC018682C, 0xC0286815, 0xC028682D, 0xC028682E, 0xC028682F,
    0xC0286830, 0xC02877FB, 0xC02877FC, 0xC058681F, 0xC0F06801, 0xC1186866, 0xC2086812, 0xC388681B, 0xE2C06836,
};
// The commands whose handlers read nothing and answer a fixed error.
const std::map<u32, int> kFixedAnswers = {
    {0x40016860, EINVAL}, {0x4008688C, EINVAL}, {0x4010688E, EINVAL}, {0x8008688A, EINVAL}, {0x80206894, EINVAL},
    {0x00006809, ENOTTY}, {0x00006887, ENOTTY}, {0xC0D06813, ENOTTY}, {0x4008688F, ENOTTY}, {0x8002686A, EPERM},
};
// Not codes of the protocol: the channel-count number with another size, and another number.
const u32 kForeignCodes[] = {0x80086800, 0x80046817, 0x000068F7};

constexpr i32 kOwner = 1234;
constexpr u32 kKeyOffset = offsetof(zpn_access_req, key);

struct outcome {
    int err;           // 0: the handler's answer, which none of these gives as success
    std::string line;  // the log line, or empty for none
};

outcome expected(u32 code, bool locked, bool owner_key, bool minimal, const std::string &bus) {
    if (locked && !kLockList.count(code) && !(owner_key && kOwnerOnly.count(code)))
        return {EINVAL, "qtxinf " + bus + ": IOCTL " + hex(code) + " unsupported in lock mode"};
    if (minimal && !kMinimalList.count(code))
        return {EINVAL, "qtxinf " + bus + ": IOCTL " + hex(code) + " unsupported in minimal mode"};
    auto fixed = kFixedAnswers.find(code);
    if (fixed != kFixedAnswers.end()) return {fixed->second, ""};
    return {ENOTTY, "qtxerr " + bus + ": Unhandled ioctl: " + hex(code)};
}

size_t lines_with(const std::string &text) { return qtxtest::log_matching(text).size(); }

class DispatchTest : public ControlTest {};

// The gates are the dispatcher's: the commands' own handlers are out of the table (those that do
// the command's work act on the board), only the fixed answers stay.
bool fixed_answer(u32 code) { return kFixedAnswers.count(code) != 0; }

TEST_F(DispatchTest, EveryCodeInEveryModeGetsTheGatesAnswerAndLogLine) {
    TestCommands only_fixed({}, fixed_answer);
    pipeline &p = add(0);
    auto c = open_client(p);
    std::vector<u32> codes;
    for (const zpn_code_info &info : zpn_codes) codes.push_back(info.code);
    codes.insert(codes.end(), std::begin(kForeignCodes), std::end(kForeignCodes));
    const std::string bus = p.dev->bus_name;

    // The owner's register accesses pass only for the owning process with its key in the record.
    const i32 client_pid = std::stoi(c->ask("pid"));
    const i32 other_pid = client_pid + 1;
    const struct {
        const char *name;
        bool locked, minimal;
        i32 holder;  // the lock's owner
        i32 key;     // in the register access record
    } modes[] = {
        {"normal", false, false, client_pid, client_pid},
        {"locked, another key", true, false, client_pid, other_pid},
        {"locked, the owner's key", true, false, client_pid, client_pid},
        {"locked by another process, its key", true, false, other_pid, other_pid},
        {"minimal", false, true, client_pid, client_pid},
        {"locked and minimal, another key", true, true, client_pid, other_pid},
        {"locked and minimal, the owner's key", true, true, client_pid, client_pid},
    };
    for (const auto &md : modes) {
        p.free_lock();
        p.set_minimal(md.minimal);
        if (md.locked) p.hold_lock(md.holder);
        const bool owner_access = md.holder == client_pid && md.key == client_pid;
        for (u32 code : codes) {
            const outcome want = expected(code, md.locked, owner_access, md.minimal, bus);
            const size_t before = want.line.empty() ? 0 : lines_with(want.line);
            const size_t mentions = lines_with(hex(code));
            const std::string got =
                c->ask("ioctl " + hex(code) + " " + std::to_string(kKeyOffset) + " " + std::to_string(md.key));
            EXPECT_EQ(got, failed_with(want.err)) << md.name << " " << hex(code);
            if (want.line.empty())
                EXPECT_EQ(lines_with(hex(code)), mentions) << md.name << " " << hex(code) << ": no line expected";
            else
                EXPECT_EQ(lines_with(want.line), before + 1) << md.name << " " << hex(code) << ": " << want.line;
        }
    }
}

TEST_F(DispatchTest, NoDeviceIsRefused) {
    EXPECT_EQ(nexora_control_ioctl(nullptr, NEXORA_IOCTL_GET_API_VERSION, 0), -EINVAL);
    EXPECT_EQ(lines_with("qtxinf control_ioctl() nand_dev is NULL"), 1u);
}

// The owner's key is read from the caller's record: a record that cannot be read is no key.
TEST_F(DispatchTest, LockedRegisterAccessWithAnUnreadableRecordIsRefused) {
    pipeline &p = add(0);
    p.hold_lock(kOwner);
    EXPECT_EQ(nexora_control_ioctl(p.dev.get(), NEXORA_IOCTL_REG_WRITE, 0), -EINVAL);
    EXPECT_EQ(lines_with(std::string(p.dev->bus_name) + ": IOCTL 0xc0286830 unsupported in lock mode"), 1u);
}

// Test commands, out of the driver's table: one that sleeps until the test lets it go, and one
// that reads four bytes from its argument although its code declares none.
constexpr u32 kLongCommand = 0x000068F0;
constexpr u32 kReadsArgument = 0x000068F1;

struct gate {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
} g_gate;

int long_command(unsigned long, nexora_nand_device *, nexora_nand_device *, nexora_channel *) {
    std::unique_lock<std::mutex> l(g_gate.m);
    g_gate.inside++;
    g_gate.cv.notify_all();
    // Bounded: a test that fails must not leave its callers waiting for ever.
    const bool opened = g_gate.cv.wait_for(l, std::chrono::seconds(30), [] { return g_gate.open; });
    g_gate.inside--;
    return opened ? 7 : -ETIMEDOUT;
}

int reads_argument(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *) {
    u32 v;
    return kqtx_copy_from_user(&v, reinterpret_cast<void *>(arg), sizeof v) ? -EFAULT : static_cast<int>(v);
}

TEST_F(DispatchTest, CallersInLongCommandsDoNotHoldUpAThird) {
    TestCommands t({{kLongCommand, long_command}});
    {
        std::lock_guard<std::mutex> l(g_gate.m);
        g_gate.open = false;
    }
    pipeline &p = add(0);
    auto a = open_client(p), b = open_client(p), third = open_client(p);
    a->send("ioctl " + hex(kLongCommand));
    b->send("ioctl " + hex(kLongCommand));
    {
        std::unique_lock<std::mutex> l(g_gate.m);
        EXPECT_TRUE(g_gate.cv.wait_for(l, std::chrono::seconds(20), [] { return g_gate.inside == 2; }))
            << "both long commands are inside the dispatcher at once";
    }
    // Answered while both are still inside.
    EXPECT_EQ(third->ask("ioctl " + hex(NEXORA_IOCTL_UNSUPPORTED_8A)), failed_with(EINVAL));
    EXPECT_EQ(third->ask("ioctl " + hex(kWhichDevice)), "0 0");
    {
        std::lock_guard<std::mutex> l(g_gate.m);
        EXPECT_EQ(g_gate.inside, 2);
        g_gate.open = true;
    }
    g_gate.cv.notify_all();
    EXPECT_EQ(a->answer(), "7 0");
    EXPECT_EQ(b->answer(), "7 0");
}

TEST_F(DispatchTest, ABadUserAddressFailsTheCommandAndTheDeviceServesOn) {
    TestCommands t({{kReadsArgument, reads_argument}});
    pipeline &p = add(0);
    auto c = open_client(p);
    EXPECT_EQ(c->ask("bad " + hex(kReadsArgument)), failed_with(EFAULT));
    EXPECT_EQ(c->ask("ioctl " + hex(kReadsArgument) + " 0 41"), "41 0");
    EXPECT_EQ(c->ask("ioctl " + hex(kWhichDevice)), "0 0");
}

}  // namespace
}  // namespace ctltest
