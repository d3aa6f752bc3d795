// hostsim's --provision from outside: a fresh board's store is brought up through its control
// device so that its unit dev/qtxsd0 serves reads and writes, later loads on the same state attach
// it without the setting, and a load with the setting on a board already set up formats nothing.
// A load also takes a careless caller's SCSI commands and goes on serving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace fs = std::filesystem;

namespace {

using e2e::temp_root;

constexpr int kWaitMs = 600000;

// hostsim on the model board, with --provision or without.
struct hostsim : e2e::hostsim {
    hostsim(const fs::path &top, const fs::path &state, bool provision)
        : e2e::hostsim(top, state, "gen3", provision ? std::vector<std::string>{"--provision"} : std::vector<std::string>{},
                       kWaitMs) {}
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

// 1 MiB written and read back through buffers that start off a 512-byte boundary, as an ordinary
// buffer may: the kernel hands such a transfer to the unit's file in pieces that are not whole
// blocks. Whether both moved every byte and the bytes came back.
bool unaligned_round_trip(const fs::path &unit, off_t at) {
    const size_t n = 1 << 20;
    const std::vector<unsigned char> data = pattern(n, 0x33);
    std::vector<unsigned char> out(n + 8192), in(n + 8192);
    auto skewed = [](std::vector<unsigned char> &b, size_t skew) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(b.data());
        return reinterpret_cast<unsigned char *>((a + 4095) / 4096 * 4096 + skew);
    };
    unsigned char *o = skewed(out, 1), *i = skewed(in, 3);
    std::copy(data.begin(), data.end(), o);
    const int fd = open(unit.c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool moved = pwrite(fd, o, n, at) == static_cast<ssize_t>(n) && fsync(fd) == 0 &&
                       pread(fd, i, n, at) == static_cast<ssize_t>(n);
    close(fd);
    return moved && std::equal(data.begin(), data.end(), i);
}

struct ran {
    int status;
    std::string out;
};

// A command line run to its end under a time limit: its exit status (124 when the limit ended it)
// and what it printed.
ran run_tool(const std::string &cmd) {
    ran r{-1, ""};
    FILE *p = popen(("timeout 60 " + cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Commands a careless caller sends to the unit: a WRITE whose data list goes the other way, and
// REPORT LUNS asking for 2^32 - 1 bytes with a data-out list and with a data-in one. Each ends with
// its answer (ILLEGAL REQUEST for the first two) in bounded time, and the WRITE writes nothing.
void careless_commands(const fs::path &unit, const fs::path &scratch) {
    const std::string send = (scratch / "send").string();
    {
        FILE *f = fopen(send.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::vector<unsigned char> fill(4096, 0x5a);
        ASSERT_EQ(fwrite(fill.data(), 1, fill.size(), f), fill.size());
        fclose(f);
    }
    const std::string u = unit.string() + " ";
    const struct {
        std::string args;
        int exit;
        const char *expect;
    } cases[] = {
        {"-r 512 " + u + "2a 00 00 00 08 00 00 00 01 00", 5, "Illegal Request"},
        {"-s 4096 -i " + send + " " + u + "a0 00 00 00 00 00 ff ff ff ff 00 00", 5, "Illegal Request"},
        {"-r 4096 " + u + "a0 00 00 00 00 00 ff ff ff ff 00 00", 0, "Received 16 bytes"},
    };
    for (const auto &c : cases) {
        ran r = run_tool("sg_raw " + c.args);
        EXPECT_EQ(r.status, c.exit) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args << "\n" << r.out;
    }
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
        EXPECT_TRUE(unaligned_round_trip(unit, 4 << 20)) << h.text();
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
        if (!provision) {
            careless_commands(unit, root.dir);
            EXPECT_TRUE(h.alive());
            EXPECT_EQ(read_unit(unit, 1 << 20, data.size()), data) << "the refused WRITE wrote nothing";
        }
        const std::string text = h.text();
        EXPECT_EQ(e2e::count_of(text, "Format thread"), 0u) << text;
        EXPECT_EQ(text.find("erase-block map written"), std::string::npos) << text;
        EXPECT_TRUE(h.stop()) << h.text();
    }
}

}  // namespace
