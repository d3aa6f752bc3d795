// The store's control commands under hostsim, from user processes through dev/zpn0: a board whose
// erase-block map was stored before (by the driver run in this process over the same state
// directory) is formatted by command, its progress and result polled from another process,
// attached by command so that its unit dev/qtxsd0 appears, written through the unit, detached
// with a checkpoint and attached again with the data intact; then its write modes, trims,
// figures, storage units and parameter store, and a value of the store read back after hostsim
// has been stopped and started again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "board/model_nand.h"
#include "board/plug.h"
#include "channel/mapstore/mapstore.h"
#include "channel/record.h"
#include "control_fixture.h"
#include "ctl/hostctl_module.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "e2e_support.h"
#include "support/host_test.h"
#include "support/kthread.h"
#include "support/param_snapshot.h"

// The platform's info header names one record as the protocol does: the protocol's records are
// taken from a namespace of their own here.
namespace proto {
#include "qtx/zpn_ioctl.h"
}

namespace fs = std::filesystem;

namespace {

using ctltest::client;
using ctltest::hex;
using e2e::read_file;
using e2e::temp_root;
using e2e::wait_for_text;

// A format and a load take minutes on a loaded machine.
constexpr int kWaitMs = 600000;
constexpr u32 kSector = 512;

// hostsim on the model board, its lines waited for as long as a format may take.
struct hostsim : e2e::hostsim {
    hostsim(const fs::path &top, const fs::path &state) : e2e::hostsim(top, state, "gen3", {}, kWaitMs) {}
};

qtxboard::board_desc hostsim_gen3(const fs::path &dir) {
    qtxboard::board_desc d;
    d.nand = qtxboard::model_nand();
    d.device = d.subsystem_device = 0x31;
    d.state_dir = dir.string();
    return d;
}

class StoreCommandsProcess : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        params_.take();
        std::string error;
        ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) << error;
    }
    void TearDown() override {
        std::string error;
        hostctl::module_params_bind(nullptr, 0, &error);
        params_.restore();
        HostTest::TearDown();
    }
    // The driver loaded here over the board's state writes the pipeline's map, then unloads.
    void write_map(const fs::path &dir) {
        ASSERT_EQ(init_module(), 0);
        {
            qtxboard::plugged_board b(hostsim_gen3(dir));
            nexora_nand_device *d = nexora_nand_get_first();
            ASSERT_NE(d, nullptr);
            std::atomic<int> rc{1};
            {
                qtxtest::KThread t([&] { rc = qtx_lebmap_write(d->channel, 1); }, "qtx-map");
            }
            ASSERT_EQ(rc.load(), 0);
        }
        cleanup_module();
    }
    param_snapshot params_;
};

// "R E" of a command that succeeded.
const std::string kOk = "0 0";

std::string failed(int err) { return ctltest::failed_with(err); }

u64 quad(client &c, u32 off) { return std::stoull(c.ask("quad " + std::to_string(off))); }
u32 word(client &c, u32 off) { return static_cast<u32>(std::stoul(c.ask("word " + std::to_string(off)))); }
void putw(client &c, u32 off, u64 v) { ASSERT_EQ(c.ask("putw " + std::to_string(off) + " " + std::to_string(v)), "0"); }
void putq(client &c, u32 off, u64 v) { ASSERT_EQ(c.ask("putq " + std::to_string(off) + " " + std::to_string(v)), "0"); }
void put(client &c, u32 off, const std::string &hexbytes) {
    ASSERT_EQ(c.ask("put " + std::to_string(off) + " " + hexbytes), "0");
}
std::string send(client &c, u32 code) { return c.ask("send " + hex(code)); }

// The record of a quick format of `sectors` 512-byte sectors, in the client's buffer.
void start_format(client &c, u32 target, u64 sectors) {
    ASSERT_EQ(c.ask("clear"), "0");
    putw(c, 0, kSector);
    putw(c, 4, target);
    putq(c, 16, sectors);
    put(c, 24, "00112233445566778899aabbccddeeff");
    put(c, 40, "01");
}

// The state record's words as a user's tool reads them.
struct device_state {
    u32 client;
    int progress;
    u32 llf, phase;
    int result;
    u32 attached;
};
constexpr u32 kClientDetached = 1;

// Polls NEXORA_IOCTL_QUERY_DEVICE_STATE through a client of its own (the caller's buffer stays
// as it is) until the channel's client is detached again, or the time is up: every reading.
std::vector<device_state> poll_format(const fs::path &zpn0, int real_ms) {
    std::vector<device_state> out;
    client q;
    if (q.ask("open " + zpn0.string()) != "0") return out;
    for (int i = 0; i < real_ms / 5; i++) {
        if (q.ask("clear") != "0" || send(q, NEXORA_IOCTL_QUERY_DEVICE_STATE) != kOk) break;
        const device_state s{word(q, 4), static_cast<int>(word(q, 8)), word(q, 12), word(q, 16),
                             static_cast<int>(word(q, 20)), word(q, 24)};
        out.push_back(s);
        if (s.client == kClientDetached) break;
        usleep(5000);
    }
    return out;
}

std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<u8>(seed + i * 7 + (i >> 9));
    return b;
}

bool write_unit(const fs::path &unit, off_t at, const std::vector<u8> &data) {
    const int fd = open(unit.c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, data.data(), data.size(), at) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}
std::vector<u8> read_unit(const fs::path &unit, off_t at, size_t n) {
    std::vector<u8> b(n);
    const int fd = open(unit.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const ssize_t got = pread(fd, b.data(), n, at);
    close(fd);
    if (got != static_cast<ssize_t>(n)) return {};
    return b;
}
bool exists_within(const fs::path &p, int real_ms) {
    for (int i = 0; i < real_ms / 20; i++) {
        if (fs::exists(p)) return true;
        usleep(20000);
    }
    return false;
}
bool gone_within(const fs::path &p, int real_ms) {
    for (int i = 0; i < real_ms / 20; i++) {
        if (!fs::exists(p)) return true;
        usleep(20000);
    }
    return false;
}

TEST_F(StoreCommandsProcess, AFormatByCommandServesAUnitAndTheStoreCommandsWork) {
    temp_root root;
    const fs::path state = root.dir / "state";
    fs::create_directories(state / "board0");
    write_map(state / "board0");
    ASSERT_FALSE(HasFatalFailure());

    const fs::path top = root.dir / "run";
    const fs::path zpn0 = top / "dev/zpn0", unit = top / "dev/qtxsd0";
    const std::vector<u8> data = pattern(8192, 0x21);
    std::string text;
    {
        hostsim h(top, state);
        ASSERT_TRUE(h.started()) << h.text();
        // The automatic attach finds the media unformatted, and gives the channel back.
        ASSERT_TRUE(wait_for_text(h.log(), "zpn0: auto attach failed", kWaitMs)) << h.text();
        client c;
        ASSERT_EQ(c.ask("open " + zpn0.string()), "0");

        // Format: its capacity, then a quick format of part of it.
        ASSERT_EQ(c.ask("clear"), "0");
        ASSERT_EQ(send(c, NEXORA_IOCTL_FORMAT_CAPACITY), kOk) << h.text();
        const u32 sector = word(c, 0);
        const u64 factory = quad(c, 40);
        EXPECT_EQ(sector, kSector);
        ASSERT_GT(factory, 0u);
        // The model board's NAND holds far less than the record's capacity: a small format.
        const u64 sectors = u64{1} << 20;
        start_format(c, 1, sectors);
        ASSERT_EQ(send(c, NEXORA_IOCTL_FORMAT_START), kOk) << h.text();
        const u32 id = word(c, 52);
        EXPECT_GE(id, 101u) << "the format's id";
        // A second start while the first runs finds the channel taken.
        EXPECT_EQ(send(c, NEXORA_IOCTL_FORMAT_START), failed(EBUSY));

        // The format's progress and result, polled from another process as a user's tool does
        // while the format runs: the channel is the format's until its result lands.
        const std::vector<device_state> polled = poll_format(zpn0, kWaitMs);
        ASSERT_FALSE(polled.empty());
        std::vector<int> percents;
        for (const device_state &s : polled) {
            if (s.client == kClientDetached) break;
            EXPECT_EQ(s.attached, 0u) << "a format is no attached store";
            if (s.progress < 0) continue;  // before the format's client takes the channel
            EXPECT_LE(s.progress, 100);
            EXPECT_EQ(s.phase, id) << "the format's id while it runs";
            if (!percents.empty()) {
                EXPECT_GE(s.progress, percents.back()) << "the progress never falls";
            }
            percents.push_back(s.progress);
        }
        ASSERT_GE(percents.size(), 2u) << "the format was seen running";
        EXPECT_GT(percents.back(), percents.front()) << "the progress rose";
        const device_state &done = polled.back();
        EXPECT_EQ(done.client, kClientDetached) << "the format gave the channel back";
        EXPECT_EQ(done.llf, ZPN_LLF_STARTED);
        EXPECT_EQ(done.phase, id);
        EXPECT_EQ(done.result, 0) << "the format's result";
        EXPECT_EQ(done.progress, -1) << "no client reports progress after it";
        ASSERT_TRUE(wait_for_text(h.log(), "Format thread exiting", kWaitMs)) << h.text();
        EXPECT_NE(h.text().find("Qelmora format complete."), std::string::npos) << h.text();

        // Attach by command: the unit appears, takes a write, and a detach writes a checkpoint.
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_ATTACH) + " 0 1"), kOk) << h.text();
        ASSERT_TRUE(exists_within(unit, 30000)) << h.text();
        ASSERT_TRUE(write_unit(unit, 65536, data));
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_DETACH_CHECK)), kOk);
        EXPECT_EQ(c.ask("word 0"), "1");
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_DETACH) + " 0 0"), kOk) << h.text();
        EXPECT_TRUE(gone_within(unit, 30000));
        EXPECT_NE(h.text().find("Writing metadata starting at EB"), std::string::npos) << h.text();
        EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_DETACH) + " 0 0"), failed(EINVAL));
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_ATTACH) + " 0 1"), kOk) << h.text();
        EXPECT_NE(h.text().find("Found metadata in EBs"), std::string::npos) << h.text();
        ASSERT_TRUE(exists_within(unit, 30000));
        EXPECT_EQ(read_unit(unit, 65536, data.size()), data) << "the data came back with the checkpoint";

        // Write modes: read-only refuses the unit's writes and the trims until normal again.
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_SET_WRITE_MODE) + " 0 2"), kOk);
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_QUERY_WRITE_THROTTLE)), kOk);
        EXPECT_EQ(c.ask("word 0"), "2");
        ASSERT_EQ(c.ask("clear"), "0");
        putq(c, 0, 128);
        putq(c, 8, 8);
        EXPECT_EQ(send(c, NEXORA_IOCTL_TRIM), failed(EROFS));
        EXPECT_FALSE(write_unit(unit, 0, pattern(512, 1))) << "a read-only unit takes no write";
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_SET_WRITE_MODE) + " 0 0"), kOk);

        // A trim of the written range's first half: it reads back as zeros, the rest as written.
        ASSERT_EQ(c.ask("clear"), "0");
        putq(c, 0, 128);
        putq(c, 8, 8);
        putw(c, 16, 1);
        EXPECT_EQ(send(c, NEXORA_IOCTL_TRIM), kOk);
        std::vector<u8> expect = data;
        std::fill(expect.begin(), expect.begin() + 4096, 0);
        EXPECT_EQ(read_unit(unit, 65536, data.size()), expect);

        // The figures of the writes and of the groomer.
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_QUERY_USAGE_STATS)), kOk);
        EXPECT_GT(quad(c, 0), 0u) << "physical bytes written";
        EXPECT_GT(quad(c, 32) + quad(c, 40), 0u) << "operations since the attach";
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_QUERY_GROOMER)), kOk);
        EXPECT_EQ(c.ask("bytes 0 1"), "01") << "the groomer is enabled";
        EXPECT_EQ(word(c, 24), 1u);
        EXPECT_EQ(word(c, 28), 10u);
        EXPECT_EQ(word(c, 32), 100u);

        // Parameter store: a value set, read, listed by the info and deleted; one kept.
        ASSERT_EQ(c.ask("clear"), "0");
        ASSERT_EQ(c.ask("putw 0 0x00090007"), "0");  // class 7, client 9
        putw(c, 4, 0x00010000);                       // index 1
        putw(c, 12, 6);
        put(c, 16, "6b6570742121");
        ASSERT_EQ(send(c, NEXORA_IOCTL_PPS_SET_VALUE), kOk) << h.text();
        putw(c, 4, 0x00020000);
        ASSERT_EQ(send(c, NEXORA_IOCTL_PPS_SET_VALUE), kOk);
        putw(c, 8, 0);
        EXPECT_EQ(send(c, NEXORA_IOCTL_PPS_GET_VALUE), failed(EFBIG));
        EXPECT_EQ(word(c, 12), 6u) << "a zero-length buffer learns the length";
        putw(c, 8, 64);
        put(c, 16, "000000000000");
        ASSERT_EQ(send(c, NEXORA_IOCTL_PPS_GET_VALUE), kOk);
        EXPECT_EQ(c.ask("bytes 16 6"), "6b6570742121");
        ASSERT_EQ(send(c, NEXORA_IOCTL_PPS_DELETE_VALUE), kOk);
        EXPECT_EQ(send(c, NEXORA_IOCTL_PPS_GET_VALUE), failed(ENOENT));
        ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_PPS_INFO)), kOk);
        EXPECT_EQ(word(c, 0), 0x100000u);
        EXPECT_EQ(word(c, 16), 18u);
        ASSERT_EQ(c.ask("clear"), "0");
        putw(c, 0, 0xFFFFFFF0u);
        putw(c, 12, 0xFFFFFFF0u);
        EXPECT_EQ(send(c, NEXORA_IOCTL_PPS_SET_VALUE), failed(EFBIG)) << "refused before anything is allocated";

        // This store keeps no unit table outside a cache format.
        EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_VSU_ITERATE) + " 0 1"), failed(ENXIO));

        // The refusals of an attached store.
        EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_ATOMIC_WRITE) + " 0 1"), failed(ZPN_EATOMIC_REFUSED));
        EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_ATTACH) + " 0 1"), failed(EBUSY));
        EXPECT_TRUE(h.stop()) << h.text();
    }
    {
        // After a restart the automatic attach finds the store, its checkpoint and its values.
        hostsim h(top, state);
        ASSERT_TRUE(h.started()) << h.text();
        ASSERT_TRUE(exists_within(unit, kWaitMs)) << h.text();
        client c;
        ASSERT_EQ(c.ask("open " + zpn0.string()), "0");
        ASSERT_EQ(c.ask("clear"), "0");
        ASSERT_EQ(c.ask("putw 0 0x00090007"), "0");
        putw(c, 4, 0x00010000);
        putw(c, 8, 64);
        ASSERT_EQ(send(c, NEXORA_IOCTL_PPS_GET_VALUE), kOk) << h.text();
        EXPECT_EQ(c.ask("bytes 16 6"), "6b6570742121") << "the value survived the restart";
        std::vector<u8> expect = data;
        std::fill(expect.begin(), expect.begin() + 4096, 0);
        EXPECT_EQ(read_unit(unit, 65536, data.size()), expect);
        EXPECT_TRUE(h.stop()) << h.text();
        text = h.text();
    }
    EXPECT_EQ(text.find("failed to detach"), std::string::npos) << text;
}

// A board never written has no stored map: its attach is disabled, and a format, which would
// lose the map with the first erase of the EB a copy goes to, is refused until a map is written.
TEST_F(StoreCommandsProcess, AFreshBoardIsNeitherFormattedNorAttachedBeforeItsMapIsWritten) {
    temp_root root;
    const fs::path top = root.dir / "run";
    hostsim h(top, root.dir / "state");
    ASSERT_TRUE(h.started()) << h.text();
    client c;
    ASSERT_EQ(c.ask("open " + (top / "dev/zpn0").string()), "0");
    start_format(c, 1, 1 << 20);
    EXPECT_EQ(send(c, NEXORA_IOCTL_FORMAT_START), failed(EAGAIN)) << h.text();
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_ATTACH) + " 0 1"), failed(EINVAL));
    EXPECT_TRUE(wait_for_text(h.log(), "zpn0: Attaching explicitly disabled", 20000)) << h.text();
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_DETACH_CHECK)), failed(EINVAL));
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_DETACH) + " 0 0"), failed(EINVAL));
    EXPECT_TRUE(wait_for_text(h.log(), "qtx-blk not attached", 20000)) << h.text();
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_PPS_INFO)), failed(ENODEV));
    EXPECT_TRUE(h.stop()) << h.text();
}

// Storage units live in a cache-format store.
TEST_F(StoreCommandsProcess, ACacheFormatByCommandKeepsStorageUnits) {
    temp_root root;
    const fs::path state = root.dir / "state";
    fs::create_directories(state / "board0");
    write_map(state / "board0");
    ASSERT_FALSE(HasFatalFailure());
    const fs::path top = root.dir / "run";
    hostsim h(top, state);
    ASSERT_TRUE(h.started()) << h.text();
    ASSERT_TRUE(wait_for_text(h.log(), "zpn0: auto attach failed", kWaitMs)) << h.text();
    client c;
    ASSERT_EQ(c.ask("open " + (top / "dev/zpn0").string()), "0");
    start_format(c, 2, 1 << 20);
    ASSERT_EQ(send(c, NEXORA_IOCTL_FORMAT_START), kOk) << h.text();
    ASSERT_TRUE(wait_for_text(h.log(), "Format thread exiting", kWaitMs)) << h.text();
    ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_ATTACH) + " 0 0"), kOk) << h.text();
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_VSU_ITERATE) + " 0 1"), failed(ENOENT)) << "no unit yet";

    auto create = [&](const std::string &uuid, u64 sectors) {
        EXPECT_EQ(c.ask("clear"), "0");
        put(c, 0, uuid);
        putq(c, 16, sectors);
        putw(c, 40, kSector);
        putw(c, 44, 2);
        const std::string rc = send(c, NEXORA_IOCTL_VSU_CREATE);
        return std::make_pair(rc, word(c, 52));
    };
    const auto a = create("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", 256);
    const auto b = create("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf", 128);
    ASSERT_EQ(a.first, kOk) << h.text();
    ASSERT_EQ(b.first, kOk) << h.text();
    EXPECT_NE(a.second, b.second);
    EXPECT_EQ(create("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", 0).first, kOk);
    putw(c, 44, 3);
    EXPECT_EQ(send(c, NEXORA_IOCTL_VSU_CREATE), failed(EINVAL)) << "no third type";

    // Listed in LBA order, each with its figures.
    ASSERT_EQ(c.ask("clear"), "0");
    putw(c, 0, 1);
    std::vector<u32> ids;
    while (send(c, NEXORA_IOCTL_VSU_ITERATE) == kOk) {
        ids.push_back(word(c, 4));
        putw(c, 0, 0);
    }
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], a.second);
    EXPECT_EQ(ids[1], b.second);
    ASSERT_EQ(c.ask("clear"), "0");
    putw(c, 0, b.second);
    ASSERT_EQ(send(c, NEXORA_IOCTL_VSU_QUERY), kOk);
    EXPECT_EQ(word(c, 4), 2u);
    EXPECT_EQ(c.ask("bytes 8 16"), "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    EXPECT_EQ(quad(c, 24), 128u);
    EXPECT_EQ(word(c, 32), kSector);

    // A range map of a unit with nothing written: no extent; without slots: refused.
    ASSERT_EQ(c.ask("clear"), "0");
    putq(c, 8, 128);
    putw(c, 16, 4);
    putw(c, 28, b.second);
    ASSERT_EQ(send(c, NEXORA_IOCTL_VSU_MAP_RANGE), kOk);
    EXPECT_EQ(word(c, 20), 0u);
    putw(c, 16, 0);
    EXPECT_EQ(send(c, NEXORA_IOCTL_VSU_MAP_RANGE), failed(EINVAL));
    putw(c, 16, 1023);
    EXPECT_EQ(send(c, NEXORA_IOCTL_VSU_MAP_RANGE), failed(EINVAL));

    ASSERT_EQ(c.ask("clear"), "0");
    putw(c, 0, b.second);
    ASSERT_EQ(send(c, NEXORA_IOCTL_VSU_USAGE), kOk);
    EXPECT_EQ(quad(c, 8), 0u);
    ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_VSU_ERASE) + " 0 " + std::to_string(b.second)), kOk);
    ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_VSU_DELETE) + " 0 " + std::to_string(b.second)), kOk);
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_VSU_QUERY) + " 0 " + std::to_string(b.second)), failed(ENOENT));
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_VSU_DELETE) + " 0 " + std::to_string(b.second)), failed(ENOENT));

    // The units are kept on the media across a detach.
    ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_DETACH) + " 0 0"), kOk) << h.text();
    ASSERT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_ATTACH) + " 0 0"), kOk) << h.text();
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_VSU_QUERY) + " 0 " + std::to_string(a.second)), kOk);
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_VSU_QUERY) + " 0 " + std::to_string(b.second)), failed(ENOENT));
    EXPECT_TRUE(h.stop()) << h.text();
}

}  // namespace
