// hostsim as a process: it starts on a fresh root, logs to var/log/vmkernel.log, and stops
// cleanly on SIGTERM.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using e2e::read_file;
using e2e::temp_root;
using e2e::wait_for_text;

pid_t spawn(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

TEST(HostsimProcess, StartsLogsAndStopsOnSigterm) {
    temp_root root;
    pid_t pid = spawn({QTX_HOSTSIM, "--root", root.dir.string()});
    ASSERT_GT(pid, 0);
    fs::path log = root.dir / "var/log/vmkernel.log";
    ASSERT_TRUE(wait_for_text(log, "hostsim: started", 10000)) << read_file(log);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = read_file(log);
    EXPECT_NE(text.find("SIGTERM received, stopping"), std::string::npos) << text;
    EXPECT_NE(text.find("hostsim: stopped"), std::string::npos) << text;
}

// A model board on the command line is probed when the module loads: its pipelines read the
// board's manufacturing record and get their device numbers, control devices and info nodes, each
// with its minimal-mode word, and SIGTERM takes them down again. The model's default NAND array
// has five pads, a wiring the channel does not know: pipeline 0 stops at a hardware failure and
// pipeline 1 follows it.
TEST(HostsimProcess, BringsUpAModelBoard) {
    temp_root root;
    pid_t pid = spawn({QTX_HOSTSIM, "--root", root.dir.string(), "--board", "gen3,pipelines=2,nomsi"});
    ASSERT_GT(pid, 0);
    fs::path log = root.dir / "var/log/vmkernel.log";
    ASSERT_TRUE(wait_for_text(log, "hostsim: started", 20000)) << read_file(log);
    std::string text = read_file(log);
    for (const char *line : {"Pellark 0000:03:00.0: using legacy interrupts",
                             "Pellark 0000:03:00.0: Found device zpn0 (Pellark Model 1.2TB 0000:03:00.0) on pipeline 0",
                             "Pellark Model 1.2TB 0000:03:00.0: probed zpn0",
                             "zpn0: UNKNOWN PAD CONFIGURATION -- pads = 5", "zpn0: minimal mode 0x1001",
                             "Pellark 0000:03:00.0: Found device zpn1 (Pellark Model 1.2TB 0000:03:00.0) on pipeline 1",
                             "zpn1: MINIMAL MODE DRIVER: pipeline 0 is in minimal mode.", "zpn1: minimal mode 0x11"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("failed to load midprom data"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(root.dir / "dev/zpn0"));
    EXPECT_TRUE(fs::exists(root.dir / "dev/zpn1"));
    EXPECT_EQ(read_file(root.dir / "proc/nexora/zpn1/bus_id"), "0000:03:00.0\n");
    EXPECT_TRUE(fs::exists(root.dir / "proc/nexora/zpn0/channels/0/geom/banks"));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    text = read_file(log);
    const size_t stop = text.find("SIGTERM received, stopping");
    ASSERT_NE(stop, std::string::npos) << text;
    EXPECT_NE(text.find("0000:03:00.0: destroying device 0", stop), std::string::npos) << text;
    EXPECT_NE(text.find("0000:03:00.0: destroying device 1", stop), std::string::npos) << text;
    EXPECT_NE(text.find("hostsim: stopped", stop), std::string::npos) << text;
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
