// hostsim with the driver module: it loads qelmora-zorb.so with the settings of its command line,
// serves the info tree and the module parameters as files, and unloads the module on SIGTERM.
// Settings it cannot take are refused before anything loads.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using e2e::read_file;
using e2e::temp_root;
using e2e::wait_for_text;

// hostsim as a child: its standard error is kept, and it dies with this process.
class hostsim_process {
  public:
    ~hostsim_process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
    }

    bool spawn(std::vector<std::string> args) {
        args.insert(args.begin(), QTX_HOSTSIM);
        int p[2];
        if (pipe(p) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        err_ = p[0];
        pid_ = pid;
        return pid > 0;
    }

    // The exit status once it has ended (bounded wait), -1 when it did not end.
    int wait_exit(int real_ms = 30000) {
        for (int i = 0; i < real_ms; ++i) {
            drain();
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -1;
    }

    int stop() {
        kill(pid_, SIGTERM);
        return wait_exit();
    }

    const std::string &stderr_text() {
        drain();
        return err_text_;
    }

  private:
    void drain() {
        for (;;) {
            pollfd pfd{err_, POLLIN, 0};
            if (poll(&pfd, 1, 0) <= 0) return;
            char buf[512];
            ssize_t n = read(err_, buf, sizeof buf);
            if (n <= 0) return;
            err_text_.append(buf, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int err_ = -1;
    std::string err_text_;
};

// The lines of the text that contain the needle, in order.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

bool in_order(const std::string &text, const std::vector<std::string> &needles) {
    size_t at = 0;
    for (const std::string &n : needles) {
        at = text.find(n, at);
        if (at == std::string::npos) return false;
        at += n.size();
    }
    return true;
}

TEST(ModuleProcess, LoadsServesItsFilesAndUnloadsOnSigterm) {
    temp_root root;
    fs::path state = root.dir / "state";
    hostsim_process h;
    ASSERT_TRUE(h.spawn({"--root", root.dir.string(), "--state", state.string(), "--board", "gen3"}));
    fs::path log = root.dir / "var/log/vmkernel.log";
    ASSERT_TRUE(wait_for_text(log, "hostsim: started", e2e::kStartWaitMs)) << read_file(log) << h.stderr_text();

    std::string loaded = read_file(log);
    EXPECT_TRUE(in_order(loaded, {"hostsim: board 1e5a:0031", "<6>qtxinf Using Linux I/O Scheduler",
                                  "<6>qtxinf ZORB configuration hash: ", "<6>qtxinf Pellark driver 3.2.15.1699 glenwater@",
                                  " loading...", "hostsim: started, 1 board(s)"}))
        << loaded;
    EXPECT_TRUE(std::regex_match(read_file(root.dir / "proc/nexora/version"),
                                 std::regex("3\\.2\\.15\\.1699 glenwater@[0-9a-f]{12}\n")));
    fs::path params = root.dir / "sys/module/qelmora-zorb/parameters";
    EXPECT_EQ(read_file(params / "auto_attach"), "1\n");
    EXPECT_EQ(read_file(params / "scsi_queue_depth"), "256\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(params), fs::directory_iterator()), 49);
    // No parameter is writable while the module runs.
    EXPECT_LT(open((params / "auto_attach").c_str(), O_WRONLY), 0);
    EXPECT_TRUE(fs::is_directory(state));
    // The board's NAND contents live there, to be found again by the next run.
    EXPECT_TRUE(fs::exists(state / "board0" / "nand0.bin"));

    ASSERT_EQ(h.stop(), 0) << h.stderr_text();
    std::string text = read_file(log);
    EXPECT_TRUE(in_order(text, {"hostsim: SIGTERM received, stopping", "<6>qtxinf Pellark driver unloading...",
                                "<6>qtxinf Pellark driver unloaded...", "hostsim: stopped"}))
        << text;
    EXPECT_FALSE(fs::exists(root.dir / "proc/nexora"));
}

TEST(ModuleProcess, SettingsReachTheModule) {
    temp_root root;
    hostsim_process h;
    ASSERT_TRUE(h.spawn({"--root", root.dir.string(), "pellark_load_eb_map=0", "auto_attach=1", "use_workqueue=1",
                         "exclude_devices=0000:77:00.0", "--no-dual-pipeline", "--board", "gen3,pipelines=2"}));
    fs::path log = root.dir / "var/log/vmkernel.log";
    ASSERT_TRUE(wait_for_text(log, "hostsim: started", e2e::kStartWaitMs)) << read_file(log) << h.stderr_text();
    fs::path params = root.dir / "sys/module/qelmora-zorb/parameters";
    // The load itself turned automatic attach off: there is no erase-block map to attach from.
    EXPECT_EQ(read_file(params / "auto_attach"), "0\n");
    EXPECT_EQ(read_file(params / "pellark_load_eb_map"), "0\n");
    EXPECT_EQ(read_file(params / "exclude_devices"), "0000:77:00.0\n");
    std::string text = read_file(log);
    EXPECT_TRUE(lines_with(text, "I/O Scheduler").empty()) << text;
    EXPECT_EQ(lines_with(text, "hostsim: board 1e5a:0032 with 2 pipeline(s)").size(), 1u) << text;
    // The host's own setting reaches the driver too: without dual-pipeline support each pipeline
    // of the board warns.
    EXPECT_EQ(lines_with(text, "This firmware indicates support for dual pipeline, but this platform does not.").size(),
              2u)
        << text;
    ASSERT_EQ(h.stop(), 0) << h.stderr_text();
}

// A board's power cut is a setting of its spec, counted from its power-on; the log says when it
// comes and, at the stop, what each board consumed, so that a sweep driven from outside can count
// a workload first and then cut inside it. Board 0 loses its power at once and is refused; board
// 1's cut lies beyond what its start consumes, so it comes up and its cut never comes.
TEST(ModuleProcess, ABoardsPowerCutIsSetAtStartAndReported) {
    temp_root root;
    hostsim_process h;
    ASSERT_TRUE(h.spawn({"--root", root.dir.string(), "--state", (root.dir / "state").string(), "--board",
                         "gen3,cut=0,tear=uncorrectable", "--board", "gen3,cut-ops=100000,erase-tear=pages:2"}));
    fs::path log = root.dir / "var/log/vmkernel.log";
    ASSERT_TRUE(wait_for_text(log, "hostsim: started", e2e::kStartWaitMs)) << read_file(log) << h.stderr_text();
    ASSERT_EQ(h.stop(), 0) << h.stderr_text();
    std::string text = read_file(log);
    const std::string cut = "hostsim: board 0: 0 command ring entries and 0 NAND operations, power cut with nothing under way";
    EXPECT_EQ(lines_with(text, cut).size(), 2u) << "at the cut and at the stop\n" << text;
    EXPECT_TRUE(in_order(text, {cut, "Pellark 0000:01:00.0: Driver probe failed on all pipelines", "probed zpn1",
                                "hostsim: started", "hostsim: SIGTERM received", cut}))
        << text;
    const std::vector<std::string> board1 = lines_with(text, "hostsim: board 1: ");
    ASSERT_EQ(board1.size(), 1u) << text;
    EXPECT_TRUE(std::regex_match(board1[0], std::regex("hostsim: board 1: [1-9][0-9]* command ring entries and "
                                                       "[1-9][0-9]* NAND operations, no power cut")))
        << board1[0];
    EXPECT_TRUE(in_order(text, {"hostsim: SIGTERM received", "hostsim: board 1: ", "hostsim: stopped"})) << text;
}

TEST(ModuleProcess, RefusesWhatItCannotTakeAndLoadsNothing) {
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"bogus=1"}, "unknown parameter 'bogus'"},
        {{"auto_attach=yes"}, "parameter 'auto_attach': 'yes' is not a number"},
        {{"auto_attach=1", "auto_attach=010x"}, "'010x' is not a number"},
        {{"heap_initial=2000", "heap_max=1000"}, "heap_initial <= heap_max"},
        {{"--board", "gen9"}, "bad board spec 'gen9'"},
        {{"--board", "gen1,pipelines=2"}, "a gen1 board has one pipeline"},
        {{"--board", "gen3,fast"}, "unknown setting 'fast'"},
        {{"--board", "gen3,cut=ten"}, "'cut=ten' needs a count"},
        {{"--board", "gen3,cut-ops=1,tear=prefix:-4"}, "'tear=prefix:-4' needs a count of bytes"},
        {{"=1"}, "unknown parameter ''"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        temp_root root;
        std::vector<std::string> args = {"--root", root.dir.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        hostsim_process h;
        ASSERT_TRUE(h.spawn(args));
        EXPECT_EQ(h.wait_exit(), 2);
        EXPECT_NE(h.stderr_text().find(c.message), std::string::npos) << h.stderr_text();
        // Nothing was made under the root: no log, no mounts.
        EXPECT_TRUE(fs::is_empty(root.dir));
    }
}

TEST(ModuleProcess, AFailedLoadExitsWithItsStatus) {
    temp_root root;
    hostsim_process h;
    // A module heap too small for the private heap's first segment record.
    ASSERT_TRUE(h.spawn({"--root", root.dir.string(), "heap_initial=64", "heap_max=64"}));
    EXPECT_EQ(h.wait_exit(), 1);
    EXPECT_NE(h.stderr_text().find("qelmora-zorb failed to load, status -1"), std::string::npos) << h.stderr_text();
    std::string text = read_file(root.dir / "var/log/vmkernel.log");
    EXPECT_EQ(lines_with(text, "hostsim: started").size(), 0u) << text;
    EXPECT_FALSE(fs::exists(root.dir / "proc/nexora"));
}

}  // namespace
