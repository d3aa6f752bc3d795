// The control lock of hostsim's dev/zpn0 held by a process of many threads (lock_caller): any of
// its threads uses and releases it, and while the process runs no other process takes it over,
// whichever of its threads took it and however many of them have ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace fs = std::filesystem;

namespace {

using e2e::temp_root;

// A child with its input and output on pipes, killed when the object goes.
class piped {
  public:
    explicit piped(const std::vector<std::string> &args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~piped() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    piped(const piped &) = delete;
    piped &operator=(const piped &) = delete;

    // The next line it writes, "" when none comes within a minute.
    std::string line() {
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return "";
            char b[256];
            const ssize_t n = read(from_, b, sizeof b);
            if (n <= 0) return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    void send(const std::string &l) {
        const std::string t = l + "\n";
        EXPECT_EQ(write(to_, t.data(), t.size()), static_cast<ssize_t>(t.size()));
    }
    // Its exit status, -1 when it did not end normally.
    int wait() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

// lock_caller's one-off acquire from a process of its own: "acquire R E OWNER".
std::string acquire_from_another(const fs::path &control) {
    piped p({QTX_LOCK_CALLER, control.string(), "acquire"});
    const std::string l = p.line();
    p.wait();
    return l;
}

TEST(HostsimControlLock, IsTheProcesssWhicheverThreadTookItAndWhicheverEnded) {
    temp_root root;
    e2e::hostsim h(root.dir / "top", root.dir / "state", "gen1");
    ASSERT_TRUE(h.started()) << h.text();
    const std::string busy = "-1 " + std::to_string(EBUSY);
    // handover: a thread that is not the first takes it and ends; leader: the first thread does,
    // and the process runs on in another one.
    for (const char *how : {"handover", "leader"}) {
        SCOPED_TRACE(how);
        piped owner({QTX_LOCK_CALLER, h.control().string(), how});
        ASSERT_EQ(owner.line(), "acquire 0 0") << h.text();
        const std::string held = owner.line();
        ASSERT_EQ(held.rfind("held ", 0), 0u) << held;
        const std::string pid = held.substr(5);
        // The thread that took it has ended; its process still runs and keeps the lock.
        EXPECT_EQ(acquire_from_another(h.control()), "acquire " + busy + " " + pid);
        owner.send("go");
        EXPECT_EQ(owner.line(), "read 0 0");
        EXPECT_EQ(owner.line(), "release 0 0");
        EXPECT_EQ(owner.wait(), 0);
        EXPECT_EQ(h.text().find("taken over"), std::string::npos) << h.text();
    }
    // Released, the lock is free for the next process.
    const std::string next = acquire_from_another(h.control());
    EXPECT_EQ(next.rfind("acquire 0 0 ", 0), 0u) << next;
    EXPECT_TRUE(h.stop()) << h.text();
}

}  // namespace
