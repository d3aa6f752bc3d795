// hostsim's --provision from outside: a fresh board's store is brought up through its control
// device so that its unit dev/qtxsd0 serves reads and writes, later loads on the same state attach
// it without the setting, and a load with the setting on a board already set up formats nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace fs = std::filesystem;

namespace {

using e2e::read_file;
using e2e::spawn;
using e2e::temp_root;
using e2e::wait_for_text;

constexpr int kWaitMs = 600000;

class hostsim {
  public:
    hostsim(const fs::path &top, const fs::path &state, bool provision) : top_(top) {
        std::vector<std::string> args = {QTX_HOSTSIM, "--root", top.string(), "--state", state.string(), "--board", "gen3"};
        if (provision) args.push_back("--provision");
        pid_ = spawn(args);
    }
    ~hostsim() { stop(); }
    bool started() { return pid_ > 0 && wait_for_text(log(), "hostsim: started", kWaitMs); }
    bool stop() {
        if (pid_ <= 0) return true;
        kill(pid_, SIGTERM);
        int status = 0;
        const bool reaped = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    fs::path log() const { return top_ / "var/log/vmkernel.log"; }
    std::string text() const { return read_file(log()); }

  private:
    fs::path top_;
    pid_t pid_ = -1;
};

std::vector<unsigned char> pattern(size_t n, unsigned char seed) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(seed + i * 13 + (i >> 9));
    return b;
}

bool write_unit(const fs::path &unit, off_t at, const std::vector<unsigned char> &data) {
    const int fd = open(unit.c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, data.data(), data.size(), at) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}

std::vector<unsigned char> read_unit(const fs::path &unit, off_t at, size_t n) {
    std::vector<unsigned char> b(n);
    const int fd = open(unit.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const ssize_t got = pread(fd, b.data(), n, at);
    close(fd);
    if (got != static_cast<ssize_t>(n)) return {};
    return b;
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(HostsimProvision, AFreshBoardComesUpWithItsUnitAndLaterLoadsAttachIt) {
    temp_root root;
    const fs::path state = root.dir / "state";
    const std::vector<unsigned char> data = pattern(16384, 0x5a);
    {
        hostsim h(root.dir / "first", state, true);
        ASSERT_TRUE(h.started()) << h.text();
        const std::string text = h.text();
        EXPECT_NE(text.find("zpn0: erase-block map written"), std::string::npos) << text;
        EXPECT_NE(text.find("zpn0: store formatted"), std::string::npos) << text;
        // The unit is there by the time hostsim says it has started.
        const fs::path unit = root.dir / "first/dev/qtxsd0";
        ASSERT_TRUE(fs::exists(unit)) << text;
        ASSERT_TRUE(write_unit(unit, 1 << 20, data));
        EXPECT_EQ(read_unit(unit, 1 << 20, data.size()), data);
        EXPECT_TRUE(h.stop()) << h.text();
    }
    // Loads without the setting and with it both attach the store they find, and format nothing.
    for (const bool provision : {false, true}) {
        SCOPED_TRACE(provision ? "with --provision" : "without --provision");
        const fs::path top = root.dir / (provision ? "third" : "second");
        hostsim h(top, state, provision);
        ASSERT_TRUE(h.started()) << h.text();
        const fs::path unit = top / "dev/qtxsd0";
        for (int i = 0; i < kWaitMs / 100 && !fs::exists(unit); i++) usleep(100000);
        ASSERT_TRUE(fs::exists(unit)) << h.text();
        EXPECT_EQ(read_unit(unit, 1 << 20, data.size()), data) << h.text();
        const std::string text = h.text();
        EXPECT_EQ(count(text, "Format thread"), 0u) << text;
        EXPECT_EQ(text.find("erase-block map written"), std::string::npos) << text;
        EXPECT_TRUE(h.stop()) << h.text();
    }
}

}  // namespace
