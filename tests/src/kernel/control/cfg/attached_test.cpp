// The info keys of an attached store as a user process reaches them: the store fixtures'
// formatted board with its device attached in this process, its pipeline registered with the
// control devices, and a zpn_client process that lists, reads and writes the data device's
// groomer tunables by path through dev/zpn0.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agents/groom/gc.h"
#include "attach_fixture.h"
#include "ctl/hostctl_fs.h"
#include "devkit/info.h"
#include "session.h"

namespace {

using lebctl::client;
using lebctl::failed_with;
using lebctl::kOk;
using lebctl::session;

constexpr u32 R = ZPN_KEY_READ, W = ZPN_KEY_WRITE;
constexpr u32 U32 = ZPN_KEY_UINT32, U64 = ZPN_KEY_UINT64;

std::vector<u8> from_hex(const std::string &h) {
    std::vector<u8> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

std::vector<std::string> split_listing(const std::vector<u8> &bytes) {
    std::vector<std::string> out;
    std::string cur;
    for (u8 b : bytes) {
        if (b) {
            cur += char(b);
            continue;
        }
        out.push_back(cur);
        cur.clear();
    }
    return out;
}

class AttachedKeysTest : public storetest::FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        char tmpl[] = "/tmp/qtx-cfgatt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fs_root_ = std::filesystem::canonical(tmpl).string();
        std::string error;
        ASSERT_TRUE(hostctl::fs_start(fs_root_, &error)) << error;
        // The device layer with its info root, and the block layer's "qtx" below it.
        ASSERT_EQ(init_qtx_dev(), 0);
        ASSERT_EQ(init_qtx_blk(), 0);
        ASSERT_EQ(format(), 0);
        // An exported device publishes its info directory.
        ASSERT_EQ(attach(0, QTX_ATTACH_EXPORT), 0);
        ASSERT_NE(device(), nullptr);
        nexora_nand_device *d = pipeline();
        snprintf(d->bus_name, sizeof d->bus_name, "%s", "0000:07:00.0");
        nexora_init_spin(&d->poll_lock, "qtx_poll");
        kqtx_poll_init(&d->poll_queue);
        chan()->ctl_lock_owner = -1;
        ASSERT_EQ(nexora_register_device(d), 0);
        registered_ = true;
        c_ = std::make_unique<client>();
        ASSERT_TRUE(c_->running());
        ASSERT_EQ(c_->ask("open " + fs_root_ + "/dev/" + d->name), "0");
        dir_ = std::string("nexora.qtx.") + device()->name + "." + device()->log.name + ".groomer.";
    }
    void TearDown() override {
        c_.reset();
        if (board_ && device()) {
            EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        if (registered_) nexora_unregister_device(pipeline());
        cleanup_qtx_blk();
        cleanup_qtx_dev();
        hostctl::fs_stop();
        std::error_code ec;
        std::filesystem::remove_all(fs_root_, ec);
        FormattedTest::TearDown();
    }

    // One key request through the client: its answer; the record's value, size and type after it.
    struct answer {
        std::string rc;
        u64 value;
        u32 size, type, mode;
        std::vector<u8> data;
    };
    answer key(const std::string &path, u32 size, u32 type, u32 mode, u64 value = 0, u32 data_bytes = 0) {
        session x{*c_};
        x.clear();
        std::vector<u8> p(path.begin(), path.end());
        p.push_back(0);
        x.put(0, p);
        x.w32(256, size);
        x.w32(260, type);
        x.w32(264, mode);
        x.w64(272, value);
        answer a;
        a.rc = x.send(NEXORA_IOCTL_INFO_KEY);
        a.size = x.r32(256);
        a.type = x.r32(260);
        a.mode = x.r32(264);
        a.value = x.r64(272);
        if (data_bytes) a.data = from_hex(x.bytes(sizeof(zpn_key_req), data_bytes));
        return a;
    }
    u64 read(const std::string &node, u32 type) {
        const answer a = key(dir_ + node, type == U64 ? 8 : 4, type, R);
        EXPECT_EQ(a.rc, kOk) << node;
        return type == U64 ? a.value : u32(a.value);
    }
    std::string write(const std::string &node, u32 type, u64 v) { return key(dir_ + node, type == U64 ? 8 : 4, type, W, v).rc; }

    qtx_gc *gc() { return device()->log.gc; }

    std::string fs_root_, dir_;
    bool registered_ = false;
    std::unique_ptr<client> c_;
};

TEST_F(AttachedKeysTest, TheGroomerTunablesAreListedReadAndWrittenByPath) {
    // The listing names every node of the groomer's directory.
    const answer meta = key("", 0, 0, 0);
    ASSERT_EQ(meta.rc, kOk);
    ASSERT_GT(meta.size, 0u);
    const answer all = key("", meta.size, 0, 0, 0, meta.size);
    ASSERT_EQ(all.rc, kOk);
    std::vector<std::string> groomer;
    for (const std::string &p : split_listing(all.data))
        if (p.rfind("." + dir_, 0) == 0) groomer.push_back(p.substr(dir_.size() + 1));
    for (const char *n : {"low-water-delta", "high-water-delta", "groom-harder-threshold", "idle-groom-rate",
                          "groom-oldest-leb-interval", "groom-cache-threshold-4", "runway", "state"})
        EXPECT_NE(std::find(groomer.begin(), groomer.end(), n), groomer.end()) << n;
    EXPECT_EQ(groomer.size(), 21u);

    // Readings are the groomer's own figures.
    const u64 D = device()->log.data_packets;
    EXPECT_EQ(read("groom-harder-threshold", U32), gc()->groom_harder_threshold);
    EXPECT_EQ(read("low-water-delta", U64), gc()->low_water_delta);
    EXPECT_EQ(read("high-water", U64), qtx_gc_high_water(&device()->log));

    // Writes go to the groomer, bounded where a value would harm it; out-of-range ones are logged.
    struct change {
        const char *node;
        u32 type;
        u64 value, after;
        const char *logged;
    } const changes[] = {
        {"groom-harder-threshold", U32, 50, 50, nullptr},
        {"groom-harder-threshold", U32, 200, 98, nullptr},
        {"idle-groom-rate", U32, 2000000, gc()->idle_groom_rate, "too large"},
        {"groom-oldest-leb-interval", U32, 100, gc()->oldest_interval_ms, "should be greater than 1/10 second"},
        {"groom-oldest-leb-interval", U32, 5000, 5000, "set groom oldest leb interval to 5000ms"},
        {"low-water-delta", U64, 0, gc()->low_water_delta, "low water delta 0 too small"},
        {"low-water-delta", U64, 3 * D, 3 * D, "set low water delta to"},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(std::string(c.node) + " <- " + std::to_string(c.value));
        hostctl::log_clear();
        EXPECT_EQ(write(c.node, c.type, c.value), kOk);
        EXPECT_EQ(read(c.node, c.type), c.after);
        if (c.logged) {
            EXPECT_FALSE(qtxtest::log_matching(c.logged).empty());
        }
    }
    EXPECT_EQ(gc()->groom_harder_threshold, 98u);
    EXPECT_EQ(gc()->low_water_delta, 3 * D);
    // A write and its reading in one request.
    const answer both = key(dir_ + "groom-cache-threshold-2", 4, U32, R | W, 9);
    EXPECT_EQ(both.rc, kOk);
    EXPECT_EQ(u32(both.value), 9u);
    EXPECT_EQ(gc()->cache_threshold[1], 9u);

    // What the request protocol refuses, before the groomer sees anything.
    struct refusal {
        const char *node;
        u32 size, type, mode;
        int err;
    } const refusals[] = {
        {"runway", 8, U64, W, EACCES},
        {"runway", 8, U64, R | W, EACCES},
        {"groom-harder-threshold", 8, U64, R, EINVAL},  // the node is 4 bytes wide
        {"groom-harder-threshold", 2, U32, R, ENOMEM},
        {"groom-harder-threshold", 8, U32, W, ENOMEM},
        {"low-water-delta", 4, U64, R, ENOMEM},
        {"no-such-tunable", 4, U32, R, ENOENT},
    };
    for (const refusal &f : refusals) {
        SCOPED_TRACE(std::string(f.node) + " size " + std::to_string(f.size) + " mode " + std::to_string(f.mode));
        EXPECT_EQ(key(dir_ + f.node, f.size, f.type, f.mode, 1).rc, failed_with(f.err));
    }
    EXPECT_EQ(gc()->groom_harder_threshold, 98u);
    EXPECT_EQ(gc()->low_water_delta, 3 * D);

    // A text node: its length, then its text.
    const answer state = key(dir_ + "state", 0, 0, 0);
    ASSERT_EQ(state.rc, kOk);
    EXPECT_EQ(state.type, ZPN_KEY_TEXT);
    const answer text = key(dir_ + "state", state.size, ZPN_KEY_TEXT, R, 0, state.size);
    ASSERT_EQ(text.rc, kOk);
    EXPECT_EQ(std::string(text.data.begin(), text.data.end()).rfind("QTX_GRM_", 0), 0u);

    // Once the store is detached its keys are gone.
    ASSERT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
    EXPECT_EQ(key(dir_ + "groom-harder-threshold", 4, U32, R).rc, failed_with(ENOENT));
}

}  // namespace
