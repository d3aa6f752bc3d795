// Helpers of the multi-process tests: files under a private root that goes away with the test.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory under /tmp, removed (whatever is left in it) when the test ends.
struct temp_root {
    fs::path dir;
    temp_root() {
        char tmpl[] = "/tmp/qtx-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~temp_root() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// How long a hostsim start (the module's load, a fresh board's probe) may take on a machine busy
// with other work, under the sanitizers. A start that ends sooner ends the wait at once.
constexpr int kStartWaitMs = 600000;

// Waits up to `real_ms` real milliseconds for `needle` to appear in the file. The default is sized
// for a machine busy with other work; a line that comes ends the wait at once.
inline bool wait_for_text(const fs::path &p, const std::string &needle, int real_ms = 120000) {
    for (int i = 0; i < real_ms / 10; ++i) {
        if (read_file(p).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Starts a child running argv[0] with these arguments; its pid, or -1.
inline pid_t spawn(const std::vector<std::string> &args) {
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

inline size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

#ifdef QTX_HOSTSIM
// hostsim as a child over a root `top` and a state directory, with a model board (`board` is the
// value of --board) and the further arguments; its lines are waited for up to `wait_ms` real
// milliseconds. When it still runs as the object goes, it is asked to stop with SIGTERM and,
// should it not end within a minute (a board whose power was cut answers nothing, and the
// unload would wait for it), killed.
class hostsim {
  public:
    hostsim(const fs::path &top, const fs::path &state, const std::string &board = "gen3",
            const std::vector<std::string> &extra = {}, int wait_ms = kStartWaitMs)
        : top_(top), wait_ms_(wait_ms) {
        std::vector<std::string> args = {QTX_HOSTSIM, "--root", top.string(), "--state", state.string(), "--board", board};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = spawn(args);
    }
    ~hostsim() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 600 && alive(); i++) usleep(100000);
        }
        kill_now();
    }
    hostsim(const hostsim &) = delete;
    hostsim &operator=(const hostsim &) = delete;

    // Its load has ended ("hostsim: started"); false as soon as it has stopped before.
    bool started() {
        for (int i = 0; i < wait_ms_ / 10; i++) {
            if (read_file(log()).find("hostsim: started") != std::string::npos) return true;
            if (!alive()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The first unit's file is there; false when hostsim stopped first.
    bool unit_up() {
        for (int i = 0; i < wait_ms_ / 100; i++) {
            if (fs::exists(unit())) return true;
            if (!alive()) return false;
            usleep(100000);
        }
        return false;
    }
    bool alive() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    // SIGTERM, and whether it ended cleanly (exit status 0).
    bool stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (waitpid(pid_, &status_, 0) != pid_) status_ = -1;
            pid_ = -1;
        }
        return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    // SIGKILL: nothing of the host runs after it; the mounts it served are left to unmount.
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        for (const char *dir : {"dev", "proc", "sys"}) {
            const std::string cmd = "fusermount3 -u -z -q " + (top_ / dir).string() + " 2>/dev/null";
            if (system(cmd.c_str()) != 0) {
                // Not mounted.
            }
        }
    }
    // The board's NAND operations since its power-on, as hostsim logs them on SIGUSR1 (the last
    // line of its counts).
    uint64_t nand_ops_now() {
        const std::string key = " command ring entries and ";
        const size_t before = count_of(text(), key);
        kill(pid_, SIGUSR1);
        for (int i = 0; i < 3000 && count_of(text(), key) == before; i++) usleep(10000);
        const std::string t = text();
        const size_t at = t.rfind(key);
        return at == std::string::npos ? 0 : std::stoull(t.substr(at + key.size()));
    }
    int wait_ms() const { return wait_ms_; }
    fs::path log() const { return top_ / "var/log/vmkernel.log"; }
    fs::path unit() const { return top_ / "dev/qtxsd0"; }
    fs::path control() const { return top_ / "dev/zpn0"; }
    std::string text() const { return read_file(log()); }

  private:
    fs::path top_;
    int wait_ms_;
    pid_t pid_ = -1;
    int status_ = -1;  // of the ended child, -1 before
};
#endif

}  // namespace e2e
