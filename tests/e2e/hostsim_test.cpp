// hostsim as a process: it starts on a fresh root, logs to var/log/vmkernel.log, and stops
// cleanly on SIGTERM.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using e2e::read_file;
using e2e::spawn;
using e2e::temp_root;
using e2e::wait_for_text;

TEST(HostsimProcess, StartsLogsAndStopsOnSigterm) {
    temp_root root;
    pid_t pid = spawn({QTX_HOSTSIM, "--root", root.dir.string()});
    ASSERT_GT(pid, 0);
    fs::path log = root.dir / "var/log/vmkernel.log";
    ASSERT_TRUE(wait_for_text(log, "hostsim: started", e2e::kStartWaitMs)) << read_file(log);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = read_file(log);
    EXPECT_NE(text.find("SIGTERM received, stopping"), std::string::npos) << text;
    EXPECT_NE(text.find("hostsim: stopped"), std::string::npos) << text;
}

// The names of the process's threads.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::string name = read_file(t.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out.push_back(name);
    }
    return out;
}

bool has(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Ends the child with SIGTERM; its exit status, or -1 when it did not end normally.
int stop(pid_t pid) {
    if (kill(pid, SIGTERM) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A fresh model board takes a while to come up under the sanitizers: its channels read every
// erase block's header looking for a stored map.
constexpr int kBoardStartMs = e2e::kStartWaitMs;

// A model board on the command line is probed when the module loads: its pipelines read the
// board's manufacturing record, get their device numbers, control devices and info nodes, and
// their channels run with a worker each. Nothing of the board is missing for a pipeline, so
// neither is in minimal mode; a fresh board has no stored erase-block map, which disables the
// attach and nothing else. SIGTERM drains the channels and takes the devices down again.
TEST(HostsimProcess, BringsUpAModelBoard) {
    temp_root root;
    pid_t pid = spawn({QTX_HOSTSIM, "--root", root.dir.string(), "--board", "gen3,pipelines=2,nomsi"});
    ASSERT_GT(pid, 0);
    fs::path log = root.dir / "var/log/vmkernel.log";
    ASSERT_TRUE(wait_for_text(log, "hostsim: started", kBoardStartMs)) << read_file(log);
    std::string text = read_file(log);
    for (const char *line :
         {"Pellark 0000:03:00.0: using legacy interrupts",
          "Pellark 0000:03:00.0: Found device zpn0 (Pellark Model 1.2TB 0000:03:00.0) on pipeline 0",
          "zpn0: Error: no LEB map found.", "zpn0: Unable to read LEB map.  Disabling attach.",
          "Pellark Model 1.2TB 0000:03:00.0: probed zpn0", "zpn0: Attaching explicitly disabled",
          "zpn0: fresh board, not provisioned yet", "zpn1: fresh board, not provisioned yet",
          "Pellark 0000:03:00.0: Found device zpn1 (Pellark Model 1.2TB 0000:03:00.0) on pipeline 1",
          "zpn1: Error: no LEB map found.", "Pellark Model 1.2TB 0000:03:00.0: probed zpn1"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The minimal-mode word of both pipelines is 0: no reason is logged, nor the word.
    EXPECT_EQ(text.find("MINIMAL MODE"), std::string::npos) << text;
    EXPECT_EQ(text.find("minimal mode"), std::string::npos) << text;
    EXPECT_EQ(text.find("failed to load midprom data"), std::string::npos) << text;
    EXPECT_EQ(text.find("UNKNOWN PAD CONFIGURATION"), std::string::npos) << text;
    // A new board's refused attach is its first load's course, not a failure.
    EXPECT_EQ(text.find("auto attach failed"), std::string::npos) << text;
    // The host runs the two pipelines together, as a real host does: no warning of a lack.
    EXPECT_EQ(text.find("indicates support for dual pipeline"), std::string::npos) << text;
    const std::vector<std::string> threads = thread_names(pid);
    EXPECT_TRUE(has(threads, "zpn0-worker")) << testing::PrintToString(threads);
    EXPECT_TRUE(has(threads, "zpn1-worker")) << testing::PrintToString(threads);
    EXPECT_TRUE(fs::exists(root.dir / "dev/zpn0"));
    EXPECT_TRUE(fs::exists(root.dir / "dev/zpn1"));
    EXPECT_EQ(read_file(root.dir / "proc/nexora/zpn1/bus_id"), "0000:03:00.0\n");
    for (const char *dev : {"zpn0", "zpn1"}) {
        const fs::path geom = root.dir / "proc/nexora" / dev / "channels/0/geom";
        EXPECT_EQ(read_file(geom / "data-pads"), "7\n") << dev;
        EXPECT_EQ(read_file(geom / "total-pads"), "8\n") << dev;
        EXPECT_EQ(read_file(geom / "banks"), "2\n") << dev;
        EXPECT_EQ(read_file(geom / "num-erase-blocks"), "4096\n") << dev;
    }
    ASSERT_EQ(stop(pid), 0);
    text = read_file(log);
    const size_t at = text.find("SIGTERM received, stopping");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string unload = text.substr(at);
    EXPECT_NE(unload.find("0000:03:00.0: destroying device 1"), std::string::npos) << unload;
    EXPECT_NE(unload.find("0000:03:00.0: destroying device 0"), std::string::npos) << unload;
    EXPECT_LT(unload.find("destroying device 1"), unload.find("destroying device 0")) << unload;
    // Drained and stopped within their bounds.
    EXPECT_EQ(unload.find("work still outstanding"), std::string::npos) << unload;
    EXPECT_EQ(unload.find("Timed out waiting for WORKER1"), std::string::npos) << unload;
    EXPECT_NE(unload.find("hostsim: stopped"), std::string::npos) << unload;
}

// The board's NAND array is kept in the state directory. Its first start finds blank media and
// no erase-block map; the start stores none (only a format writes one), so the second start on
// the same state reads the same blank media and comes up the same way, its record read from the
// EEPROM images the first start left there.
TEST(HostsimProcess, AFreshBoardsMapLoadFindsNoneAtEveryStartUntilItIsFormatted) {
    temp_root root;
    const fs::path state = root.dir / "state";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const fs::path top = root.dir / ("run" + std::to_string(run));
        pid_t pid = spawn({QTX_HOSTSIM, "--root", top.string(), "--state", state.string(), "--board", "gen3"});
        ASSERT_GT(pid, 0);
        fs::path log = top / "var/log/vmkernel.log";
        ASSERT_TRUE(wait_for_text(log, "hostsim: started", kBoardStartMs)) << read_file(log);
        EXPECT_TRUE(has(thread_names(pid), "zpn0-worker"));
        ASSERT_EQ(stop(pid), 0);
        const std::string text = read_file(log);
        const size_t searched = text.find("zpn0: Error: no LEB map found.");
        EXPECT_NE(searched, std::string::npos) << text;
        EXPECT_NE(text.find("zpn0: Unable to read LEB map.  Disabling attach.", searched), std::string::npos) << text;
        EXPECT_NE(text.find("probed zpn0"), std::string::npos) << text;
        EXPECT_EQ(text.find("minimal mode"), std::string::npos) << text;
        EXPECT_EQ(text.find("failed to load midprom data"), std::string::npos) << text;
        EXPECT_TRUE(fs::exists(state / "board0/nand0.bin"));
        EXPECT_TRUE(fs::exists(state / "board0/eeprom-a8.bin"));
    }
}

TEST(HostsimProcess, RefusesBadCommandLines) {
    struct bad_case {
        std::vector<std::string> args;
    } cases[] = {
        {{QTX_HOSTSIM}},
        {{QTX_HOSTSIM, "--root"}},
        {{QTX_HOSTSIM, "--root", "/tmp", "--clock-scale", "zero"}},
        {{QTX_HOSTSIM, "--root", "/tmp", "--bogus"}},
    };
    for (auto &c : cases) {
        pid_t pid = spawn(c.args);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << c.args.size();
    }
}

}  // namespace
