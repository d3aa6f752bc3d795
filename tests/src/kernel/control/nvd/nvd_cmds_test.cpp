// The usage record's commands from a separate process through dev/zpn0 of a probed model board:
// the NV data body read, restored byte for byte and carried by a format's headers over a restart;
// each refusal of the restore; the history tables read in pages and summarised; the timestamps,
// flags and format figures before and after a format (with the reserve of the detached channel);
// the lifetime governor read and changed, and left as it was by every refusal; and the board
// monitor's write-regulation averages, each at its place in the record.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter/lifetime/lifetime.h"
#include "adapter/monitor/monitor.h"
#include "adapter/nvdata/nvdata.h"
#include "adapter/record.h"
#include "board/sensors.h"
#include "board_control.h"
#include "devkit/ktime.h"
#include "store/log/log.h"

namespace lebctl {
namespace {

constexpr u32 kBody = QTX_NVDATA_BODY_BYTES;
constexpr u32 kHistory = NEXORA_IOCTL_QUERY_HISTORY;
constexpr u32 kRec = ZPN_HISTORY_RECORD_SIZE;
constexpr u64 kTenDays = 864000;
constexpr u64 kSixYears = 189216000;
constexpr u64 kModelLifespan = 1825ull * 86400;  // the model's manufacturing record

std::vector<u8> from_hex(const std::string &h) {
    std::vector<u8> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

qtx_nvdata_body body_of(const std::vector<u8> &b) {
    qtx_nvdata_body x;
    EXPECT_EQ(b.size(), sizeof x);
    std::memcpy(&x, b.data(), std::min(b.size(), sizeof x));
    return x;
}
std::vector<u8> bytes_of(const qtx_nvdata_body &b) {
    const u8 *p = reinterpret_cast<const u8 *>(&b);
    return {p, p + sizeof b};
}

// Ten days of life ending now (the fresh body's last sample): counters of their own, five usage
// samples an hour apart and three half-hour temperature periods, the newest of each just taken so
// that the next sample adds none.
qtx_nvdata_body lived(const qtx_nvdata_body &fresh) {
    qtx_nvdata_body b = fresh;
    const u64 now = fresh.updated;
    b.sequence = 5000;
    b.origin = now - kTenDays;
    b.phys_written = 7000000001ull;
    b.logical_written = 5000000003ull;
    b.phys_read = 9000000005ull;
    b.logical_read = 3000000007ull;
    b.attach_seconds = 777777;
    b.flags = 0;
    b.first_use = b.origin + 60;
    b.target_time = b.first_use + kModelLifespan;
    b.usage_count = 5;
    for (u32 i = 0; i < 5; i++)
        b.usage[i] = {static_cast<u32>(kTenDays - (4 - i) * 3600), 1000ull * (i + 1) + 1, 1000ull * (i + 1) + 2,
                      1000ull * (i + 1) + 3};
    b.temp_count = 3;
    for (u32 j = 0; j < 3; j++)
        b.temp[j] = {static_cast<u32>(kTenDays - (2 - j) * 1800), j ? 1800u : static_cast<u32>(kTenDays - 3600),
                     static_cast<i8>(50 + j), static_cast<i8>(40 + j), static_cast<i8>(30 + j),
                     static_cast<i8>(j ? 20 + j : -5)};
    return b;
}

class NvdControlTest : public lebctl::BoardControlTest {
  protected:
    std::string get(session &s, std::vector<u8> *out = nullptr) {
        s.clear();
        const std::string r = s.send(NEXORA_IOCTL_GET_NVDATA);
        if (r == kOk && out) *out = from_hex(s.bytes(0, kBody));
        return r;
    }
    std::string set(session &s, const std::vector<u8> &body) {
        s.clear();
        s.put(0, body);
        return s.send(NEXORA_IOCTL_SET_NVDATA);
    }
    // The body the pipeline holds, under its lock.
    std::vector<u8> held() {
        qtx_nvdata *nv = dev_->nvdata;
        std::vector<u8> b(kBody);
        nexora_spin_lock_irqsave(&nv->lock);
        std::memcpy(b.data(), nv->record + QTX_NVDATA_BODY_OFFSET, kBody);
        nexora_spin_unlock_irqrestore(&nv->lock);
        return b;
    }
    // A blank board's body replaced by `b`: the fresh one read, the lived one set.
    qtx_nvdata_body restore_lived(session &s) {
        std::vector<u8> fresh;
        EXPECT_EQ(get(s, &fresh), kOk);
        const qtx_nvdata_body b = lived(body_of(fresh));
        EXPECT_EQ(set(s, bytes_of(b)), kOk);
        return b;
    }
    // The map persisted as it stands, then a quick format by command run to its end.
    std::string format(session &s, u32 sector, u64 sectors) {
        std::vector<u8> image(ZPN_LEBMAP_IMAGE_SIZE);
        EXPECT_EQ(qtx_lebmap_get_image(chan(), image.data()), 0);
        s.clear();
        s.put(0, image);
        EXPECT_EQ(s.send(NEXORA_IOCTL_SET_LEB_MAP), kOk);
        s.clear();
        s.w32(0, sector);
        s.w32(4, 1);
        s.w64(16, sectors);
        std::vector<u8> uuid(16);
        for (u8 i = 0; i < 16; i++) uuid[i] = static_cast<u8>(0xA0 + i);
        s.put(24, uuid);
        s.put(40, {1, 1});  // quick, with the fast-rescan index
        s.put(46, {1, 1});  // persistent trim and atomic writes
        const int threads = hostctl::live_threads();
        const std::string r = s.send(NEXORA_IOCTL_FORMAT_START);
        if (r != kOk) return r;
        EXPECT_TRUE(qtxtest::until(
            [&] {
                return __atomic_load_n(&chan()->client_state.state, __ATOMIC_SEQ_CST) == QTX_CLIENT_DETACHED &&
                       hostctl::live_threads() <= threads;
            },
            600));
        return chan()->client_result ? "format " + std::to_string(chan()->client_result) : kOk;
    }
    // A history request: its answer, the record read back in *rec (56 bytes).
    std::string history(session &s, u32 type, u32 length, u64 start, u64 end) {
        s.clear();
        s.w32(0, type);
        s.w32(4, length);
        s.w64(8, start);
        s.w64(16, end);
        s.put(52, {0xC1, 0xC2, 0xC3, 0xC4});
        return s.send(kHistory);
    }
    qtx_mid_settings &settings() { return dev_->record->settings; }
};

// The library's round trip around a low-level format on a blank board: before the format the
// summary has no format to tell of (the flags and figures come back with its failure, the
// figures being the product's defaults, and the detached reserve is counted with the product's
// sector size); the body is restored byte for byte, and the next read differs only in what its
// sample refreshes; the format's figures are then the summary's, the reserve is counted with the
// format's sector size, and its headers carry the restored body over a restart. The restore is
// refused once attach is enabled, and while a store is attached.
TEST_F(NvdControlTest, TheBodyIsRestoredAroundAFormatAndItsHeadersCarryItOverARestart) {
    load(true);
    ASSERT_NE(plug(), nullptr);
    ASSERT_EQ(dev_->attach_disabled, 1) << "a blank board: about to be formatted";
    auto c = open_client();
    session s{*c};

    // A product whose record names 4,096-byte sectors, so that its default is not the channel's.
    const u32 product_sector = settings().sector_size;
    settings().sector_size = 4096;
    ASSERT_NE(qtx_log_reserve_lebs(chan(), 4096), qtx_log_reserve_lebs(chan(), 0));
    s.clear();
    s.put(0, std::vector<u8>(48, 0xEE));
    EXPECT_EQ(s.send(NEXORA_IOCTL_QUERY_FORMAT_INFO), failed_with(EPERM)) << "no format yet";
    EXPECT_EQ(s.r16(0), 0u);
    EXPECT_EQ(s.r32(4), 1u) << "index type";
    EXPECT_EQ(s.r32(24), 4096u) << "the board's default sector size";
    EXPECT_EQ(s.r64(32), 0u);
    EXPECT_EQ(s.bytes(40, 8), "0000000000000000");
    s.clear();
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_RESERVE), failed_with(EPERM)) << "the summary's failure";
    EXPECT_EQ(s.r64(0), qtx_log_reserve_lebs(chan(), 4096)) << "counted with the summary's sector size";
    settings().sector_size = product_sector;
    s.clear();
    s.put(0, std::vector<u8>(8, 0xEE));
    EXPECT_EQ(s.send(NEXORA_IOCTL_QUERY_NVDATA_FLAGS), failed_with(EPERM));
    EXPECT_EQ(s.bytes(0, 8), "0001000000000000") << "a blank board's record was not looked for";

    std::vector<u8> fresh;
    ASSERT_EQ(get(s, &fresh), kOk);
    const qtx_nvdata_body f = body_of(fresh);
    EXPECT_EQ(f.magic, QTX_NVDATA_MAGIC);
    EXPECT_EQ(f.end_magic, QTX_NVDATA_MAGIC);
    EXPECT_EQ(f.first_use, f.origin);
    const qtx_nvdata_body b = lived(f);
    const std::vector<u8> sent = bytes_of(b);
    ASSERT_EQ(set(s, sent), kOk);
    EXPECT_TRUE(held() == sent) << "the pipeline holds the body it was given";
    s.clear();
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_TIMESTAMPS), kOk);
    EXPECT_EQ(s.r64(0), b.origin);
    EXPECT_EQ(s.r64(8), b.first_use);

    std::vector<u8> back;
    ASSERT_EQ(get(s, &back), kOk);
    ASSERT_EQ(back.size(), sent.size());
    // What a sample refreshes: the update time, the media counters (the running ones, which the
    // restore set to the body's) and the temperatures of the last sample.
    const std::pair<u32, u32> refreshed[] = {{20, 28}, {28, 36}, {44, 52}, {126, 128}};
    std::vector<u8> got = back, want = sent;
    for (auto [from, to] : refreshed)
        for (u32 i = from; i < to; i++) got[i] = want[i] = 0;
    EXPECT_TRUE(got == want) << "only the sampled fields differ";
    const qtx_nvdata_body r = body_of(back);
    EXPECT_GE(r.phys_written, b.phys_written);
    EXPECT_GE(r.phys_read, b.phys_read);
    EXPECT_EQ(r.usage_count, 5u) << "no sample is due yet";

    ASSERT_EQ(format(s, 512, 2048), kOk);
    s.clear();
    s.put(0, std::vector<u8>(48, 0xEE));
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_FORMAT_INFO), kOk);
    EXPECT_GE(s.r16(0), QTX_NVDATA_HDR_MIN_VERSION);
    EXPECT_EQ(s.bytes(2, 2), "0001") << "no first format flag; persistent trim";
    EXPECT_EQ(s.r32(4), 2u) << "the fast-rescan index";
    EXPECT_EQ(s.bytes(8, 16), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(s.r32(24), 512u);
    EXPECT_EQ(s.r32(28), 0u);
    EXPECT_EQ(s.r64(32), 2048u);
    EXPECT_EQ(s.bytes(40, 8), "0100000000000000") << "atomic writes";
    s.clear();
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_NVDATA_FLAGS), kOk);
    EXPECT_EQ(s.bytes(0, 8), "0000000000000000");
    // The format's sector size counts now, whatever the product's record says.
    settings().sector_size = 4096;
    s.clear();
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_RESERVE), kOk);
    EXPECT_EQ(s.r64(0), qtx_log_reserve_lebs(chan(), 512));
    settings().sector_size = product_sector;

    c.reset();
    ASSERT_NE(replug(), nullptr);
    auto c2 = open_client();
    session s2{*c2};
    std::vector<u8> after;
    ASSERT_EQ(get(s2, &after), kOk);
    const qtx_nvdata_body n = body_of(after);
    EXPECT_GT(n.sequence, b.sequence) << "adopted from the newest header";
    EXPECT_EQ(n.origin, b.origin);
    EXPECT_EQ(n.first_use, b.first_use);
    EXPECT_EQ(n.target_time, b.target_time);
    EXPECT_EQ(n.logical_written, b.logical_written);
    EXPECT_EQ(n.logical_read, b.logical_read);
    EXPECT_EQ(n.attach_seconds, b.attach_seconds);
    EXPECT_EQ(n.flags, b.flags);
    EXPECT_GE(n.phys_written, b.phys_written);
    EXPECT_GE(n.phys_read, b.phys_read);
    ASSERT_GE(n.usage_count, b.usage_count);
    ASSERT_GE(n.temp_count, b.temp_count);
    EXPECT_EQ(std::memcmp(n.usage, b.usage, 5 * sizeof b.usage[0]), 0) << "the restored usage history";
    EXPECT_EQ(std::memcmp(n.temp, b.temp, 3 * sizeof b.temp[0]), 0) << "the restored temperature history";

    // The map was found: attach is enabled, and the restore refused.
    ASSERT_EQ(dev_->attach_disabled, 0);
    EXPECT_EQ(set(s2, after), failed_with(EINVAL));
    // Attached, with attach disabled afterwards (as a later map failure leaves it): refused with
    // its line.
    s2.clear();
    ASSERT_EQ(s2.send(NEXORA_IOCTL_ATTACH), kOk);
    __atomic_store_n(&dev_->attach_disabled, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(set(s2, after), failed_with(EINVAL));
    EXPECT_TRUE(logged(std::string(dev_->bus_name) + ": device attached, history data cannot be set."));
    s2.clear();
    ASSERT_EQ(s2.send(NEXORA_IOCTL_DETACH), kOk);
    __atomic_store_n(&dev_->attach_disabled, 0, __ATOMIC_SEQ_CST);
}

// A body that is not valid is refused, and so is an argument that cannot be read; the held body
// stays as it was. The timestamps are refused by the dispatcher in minimal mode.
TEST_F(NvdControlTest, ABodyThatIsNotValidIsRefusedAndChangesNothing) {
    load(true);
    ASSERT_NE(plug(), nullptr);
    auto c = open_client();
    session s{*c};
    EXPECT_EQ(c->ask("bad " + hex(NEXORA_IOCTL_SET_NVDATA)), failed_with(EFAULT));
    std::vector<u8> now;
    ASSERT_EQ(get(s, &now), kOk);
    const qtx_nvdata_body good = body_of(now);
    struct {
        const char *what;
        void (*spoil)(qtx_nvdata_body &);
    } const spoiled[] = {
        {"magic", [](qtx_nvdata_body &b) { b.magic = 0xc0ffef06; }},
        {"sequence all ones", [](qtx_nvdata_body &b) { b.sequence = ~0ull; }},
        {"counter past any board's", [](qtx_nvdata_body &b) { b.logical_read = QTX_NVDATA_COUNTER_MAX + 1; }},
        {"unknown flag", [](qtx_nvdata_body &b) { b.flags = 0x10; }},
        {"usage count over its capacity", [](qtx_nvdata_body &b) { b.usage_count = b.usage_capacity + 1; }},
        {"temperature count over the table", [](qtx_nvdata_body &b) {
             b.temp_capacity = 0xFFFF;
             b.temp_count = QTX_NVDATA_TEMP_CAPACITY + 1;
         }},
    };
    const std::vector<u8> kept = held();
    for (const auto &sp : spoiled) {
        qtx_nvdata_body b = good;
        sp.spoil(b);
        EXPECT_EQ(set(s, bytes_of(b)), failed_with(EINVAL)) << sp.what;
        EXPECT_TRUE(held() == kept) << sp.what;
    }
    // Attach enabled: a store may come up over the media at any time.
    __atomic_store_n(&dev_->attach_disabled, 0, __ATOMIC_SEQ_CST);
    EXPECT_EQ(set(s, bytes_of(good)), failed_with(EINVAL));
    EXPECT_TRUE(held() == kept);
    __atomic_store_n(&dev_->attach_disabled, 1, __ATOMIC_SEQ_CST);
    ASSERT_EQ(set(s, bytes_of(good)), kOk);

    // The dispatcher keeps the timestamps from a pipeline in minimal mode: its handler's answer
    // for that mode is not reached.
    __atomic_store_n(&dev_->minimal_mode, NEXORA_MINIMAL_MODE | 0x10u, __ATOMIC_SEQ_CST);
    s.clear();
    s.put(0, std::vector<u8>(16, 0xEE));
    EXPECT_EQ(s.send(NEXORA_IOCTL_QUERY_TIMESTAMPS), failed_with(EINVAL));
    EXPECT_EQ(s.bytes(0, 2), "eeee");
    __atomic_store_n(&dev_->minimal_mode, 0u, __ATOMIC_SEQ_CST);
}

// Pages of a window: as many records as the buffer holds, the start moved to the next entry, the
// last page short, then an empty window; the summary of a window; unknown types refused.
TEST_F(NvdControlTest, HistoryIsReadInPagesOfTheCallersBufferAndSummarised) {
    load(true);
    ASSERT_NE(plug(), nullptr);
    auto c = open_client();
    session s{*c};
    const qtx_nvdata_body b = restore_lived(s);
    auto when = [&](u32 i) { return b.origin + b.usage[i].t; };

    // Physical bytes written (type 2), two records a page, over the whole table.
    u64 start = 0;
    u32 seen = 0;
    for (u32 page : {2u, 2u, 1u}) {
        SCOPED_TRACE(seen);
        ASSERT_EQ(history(s, 2, 2 * kRec, start, 0), kOk);
        EXPECT_EQ(s.r32(48), page);
        EXPECT_EQ(s.r64(24), b.origin) << "the record's origin";
        EXPECT_EQ(s.bytes(52, 4), "c1c2c3c4") << "left as passed";
        for (u32 k = 0; k < page; k++) {
            EXPECT_EQ(s.r64(56 + k * kRec), when(seen + k));
            EXPECT_EQ(s.r64(64 + k * kRec), b.usage[seen + k].phys_written);
            EXPECT_EQ(s.r64(72 + k * kRec), 0u);
        }
        seen += page;
        if (seen < 5) {
            EXPECT_EQ(s.r64(32), when(seen)) << "the next page starts at the next entry";
        }
        start = s.r64(32);
        if (seen == 5) start = when(4) + 1;
    }
    EXPECT_EQ(history(s, 2, 2 * kRec, start, 0), failed_with(ERANGE)) << "nothing after the last entry";

    // Board temperatures (type 5) of a window that leaves out the first period; a buffer length
    // far past the table copies only the window and writes nothing after it.
    const u64 second_start = b.origin + b.temp[1].t - b.temp[1].period;
    s.clear();
    s.w32(0, 5);
    s.w32(4, 0xFFFFFFF0u);
    s.w64(8, second_start);
    s.put(56 + 2 * kRec, {0xEE, 0xEE});
    ASSERT_EQ(s.send(kHistory), kOk);
    EXPECT_EQ(s.r32(48), 2u);
    for (u32 k = 0; k < 2; k++) {
        const qtx_nvdata_temp_entry &e = b.temp[1 + k];
        EXPECT_EQ(s.r64(56 + k * kRec), b.origin + e.t - e.period);
        EXPECT_EQ(s.r64(64 + k * kRec), b.origin + e.t);
        EXPECT_EQ(s.bytes(72 + k * kRec, 8), hex_bytes({static_cast<u8>(e.board_max), static_cast<u8>(e.board_avg), 0, 0,
                                                        0, 0, 0, 0}));
    }
    EXPECT_EQ(s.bytes(56 + 2 * kRec, 2), "eeee");
    // The first period's negative average as a signed byte (FPGA, type 4, is 40 there).
    ASSERT_EQ(history(s, 4, kRec, 0, 0), kOk);
    EXPECT_EQ(s.bytes(72, 2), hex_bytes({50, 40}));
    ASSERT_EQ(history(s, 5, kRec, 0, 0), kOk);
    EXPECT_EQ(s.bytes(72, 2), hex_bytes({30, static_cast<u8>(-5)}));

    // The summary (length 0) of the usage table over the window of its middle three samples.
    ASSERT_EQ(history(s, 1, 0, when(1), when(3)), kOk);
    EXPECT_EQ(s.r32(4), 5u) << "the table's entries";
    EXPECT_EQ(s.r64(32), when(0));
    EXPECT_EQ(s.r64(40), when(4));
    EXPECT_EQ(s.r32(48), 3u) << "entries in the window";
    EXPECT_EQ(s.r64(24), b.origin);

    for (u32 type : {0u, 6u, 0xFFFFFFFFu}) {
        EXPECT_EQ(history(s, type, kRec, 0, 0), failed_with(EINVAL)) << type;
        EXPECT_TRUE(logged(": Unknown history type " + std::to_string(static_cast<int>(type)))) << type;
        EXPECT_EQ(s.r64(24), 0u) << "nothing written back";
    }
    // Without a buffer the summary names the table: it refuses an unknown one itself.
    EXPECT_EQ(history(s, 6, 0, 0, 0), failed_with(EINVAL));
}

// The governor as the product allows it: each refusal has its code and line and leaves the bypass
// flag and the target date as they were; an accepted bypass is noticed by the extender at its
// next minute, and enabling again with a date of 0 restores the default target.
TEST_F(NvdControlTest, TheGovernorIsSetOnlyAsTheProductAllowsAndARefusalChangesNothing) {
    load(true);
    ASSERT_NE(plug(), nullptr);
    auto c = open_client();
    session s{*c};
    const qtx_nvdata_body b = restore_lived(s);
    ASSERT_NE(chan()->lifetime, nullptr);
    ASSERT_EQ(chan()->lifetime->enabled, 1) << "the model's record enables the extender";

    s.clear();
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_GOVERNOR), kOk);
    EXPECT_EQ(s.bytes(0, 8), "0001010100000000") << "enabled; capable, may be disabled and enabled, no date";
    EXPECT_EQ(s.r64(8), b.target_time);

    const u64 now = kqtx_get_seconds();
    const u64 in_a_year = now + 365 * 86400;
    struct Case {
        const char *what;
        u8 allow_enable, allow_disable, allow_config;
        u8 enable;
        u64 target;
        int err;            // 0: accepted
        const char *line;   // the refusal's line
        bool bypass_after;  // the bypass flag afterwards
        u64 target_after;
    } const cases[] = {
        {"no date on this product", 1, 1, 0, 0, b.target_time, EINVAL, "Target date can not be configured.", false,
         b.target_time},
        {"a date in the past", 1, 1, 1, 0, now - 10, EINVAL, nullptr, false, b.target_time},
        {"six years ahead", 1, 1, 1, 0, now + kSixYears + 100, EINVAL, nullptr, false, b.target_time},
        {"a date not after the first use", 1, 1, 1, 0, b.first_use, EINVAL, nullptr, false, b.target_time},
        {"bypassed with a date", 1, 1, 1, 0, in_a_year, 0, nullptr, true, in_a_year},
        {"enable not allowed", 0, 1, 1, 1, 0, EINVAL, "Governor enable not allowed with this product.", true,
         in_a_year},
        {"enabled, default date", 1, 1, 1, 1, 0, 0, nullptr, false, b.first_use + kModelLifespan},
        {"disable not allowed", 1, 0, 1, 0, in_a_year, EINVAL, "Governor disable not allowed with this product.",
         false, b.first_use + kModelLifespan},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        settings().lifetime_ext_allow_enable = k.allow_enable;
        settings().lifetime_ext_allow_disable = k.allow_disable;
        settings().lifetime_ext_allow_config = k.allow_config;
        s.clear();
        s.put(0, {k.enable, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
        s.w64(8, k.target);
        EXPECT_EQ(s.send(NEXORA_IOCTL_SET_GOVERNOR), k.err ? failed_with(k.err) : kOk);
        if (k.line) {
            EXPECT_TRUE(logged(std::string(dev_->bus_name) + ": " + k.line));
        }
        EXPECT_EQ(qtx_nvdata_test_flags(dev_, QTX_NVDATA_FLAG_GOVERNOR_OFF), k.bypass_after);
        EXPECT_EQ(qtx_nvdata_get_target_time(dev_), k.target_after);
        s.clear();
        ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_GOVERNOR), kOk);
        EXPECT_EQ(s.r64(8), k.target_after);
        EXPECT_EQ(s.bytes(1, 4), hex_bytes({1, k.allow_disable, k.allow_enable, k.allow_config}));
    }

    // The extender takes a bypass at its next minute step and comes back once it is cleared.
    settings().lifetime_ext_allow_enable = settings().lifetime_ext_allow_disable = settings().lifetime_ext_allow_config = 1;
    auto governor_disabled = [&] {
        s.clear();
        EXPECT_EQ(s.send(NEXORA_IOCTL_QUERY_GOVERNOR), kOk);
        return s.bytes(0, 1);
    };
    auto minute = [&] {
        hostctl::clock_advance_usec(61000000);
        on_driver_thread([&] { return (int)qtx_lifetime_step(chan(), nexora_getmicrotime(), nullptr, nullptr, nullptr); });
    };
    minute();
    ASSERT_EQ(governor_disabled(), "00");
    s.clear();
    s.w64(8, in_a_year);
    ASSERT_EQ(s.send(NEXORA_IOCTL_SET_GOVERNOR), kOk);
    minute();
    EXPECT_EQ(governor_disabled(), "01");
    EXPECT_TRUE(logged("Lifetime extender disabled due to bypass flag"));
    s.clear();
    s.put(0, {1});
    s.w64(8, in_a_year);
    ASSERT_EQ(s.send(NEXORA_IOCTL_SET_GOVERNOR), kOk);
    minute();
    EXPECT_EQ(governor_disabled(), "00");
}

// Each of the monitor's averages and its statistics land in their own group: total at 0,
// lifetime at 24, power at 48, thermal at 72; then thermal throttling by the monitor itself
// shows in the total and thermal groups only.
TEST_F(NvdControlTest, EachWriteRegulationAverageLandsAtItsOffset) {
    load(false);
    ASSERT_NE(plug(), nullptr);
    auto c = open_client();
    session s{*c};
    nexora_channel *ch = chan();
    qtx_monitor_state &m = ch->watch.smp;

    // The monitor stopped, each of its averages and counter pairs is given figures of its own.
    ASSERT_EQ(on_driver_thread([&] {
                  qtx_smp_thread_stop(ch);
                  return 0;
              }),
              0);
    const u64 pushed[QTX_MONITOR_AVERAGES] = {1000, 7000, 5000, 3000};  // total, lifetime, power, thermal
    for (u32 i = 0; i < QTX_MONITOR_AVERAGES; i++) {
        qtx_ring_avg_reset(&m.avgs[i]);
        for (u32 n = 0; n < m.avgs[i].count; n++) qtx_ring_avg_push(&m.avgs[i], pushed[i]);
    }
    m.changes = 11, m.change_amount = 111;
    m.source_changes[QTX_SRC_THERMAL] = 33, m.source_amount[QTX_SRC_THERMAL] = 333;
    m.source_changes[QTX_SRC_POWER] = 55, m.source_amount[QTX_SRC_POWER] = 555;
    m.source_changes[QTX_SRC_LIFETIME] = 77, m.source_amount[QTX_SRC_LIFETIME] = 777;
    s.clear();
    s.put(0, std::vector<u8>(96, 0xEE));
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_WRITE_REG), kOk);
    const struct {
        u32 at;
        u64 value, amount, changes;
    } groups[] = {{0, 1000, 111, 11}, {24, 7000, 777, 77}, {48, 5000, 555, 55}, {72, 3000, 333, 33}};
    for (const auto &g : groups) {
        SCOPED_TRACE(g.at);
        EXPECT_NEAR(s.r32(g.at), g.value, 1) << "the average";
        EXPECT_EQ(s.r16(g.at + 4), 60u) << "its samples";
        EXPECT_EQ(s.r16(g.at + 6), 0u);
        EXPECT_EQ(s.r64(g.at + 8), g.amount);
        EXPECT_EQ(s.r64(g.at + 16), g.changes);
    }

    // The monitor again, from nothing: the board's core runs hot.
    for (u32 i = 0; i < QTX_MONITOR_AVERAGES; i++) qtx_ring_avg_reset(&m.avgs[i]);
    m.changes = m.change_amount = 0;
    for (u32 src = 0; src < 3; src++) m.source_changes[src] = m.source_amount[src] = 0;
    ASSERT_EQ(on_driver_thread([&] { return qtx_smp_thread_start(ch); }), 0);
    hostctl::clock_set_scale(20.0);
    board_->model().sensors().set_die_temperature(86);
    auto group = [&](u32 at) {
        s.clear();
        EXPECT_EQ(s.send(NEXORA_IOCTL_QUERY_WRITE_REG), kOk);
        return s.r32(at);
    };
    EXPECT_TRUE(qtxtest::until([&] { return group(72) > 0; }, 60)) << "thermal";
    board_->model().sensors().set_die_temperature(45);
    hostctl::clock_set_scale(1.0);
    s.clear();
    ASSERT_EQ(s.send(NEXORA_IOCTL_QUERY_WRITE_REG), kOk);
    EXPECT_GT(s.r32(0), 0u) << "the measured throttle";
    EXPECT_GT(s.r64(16), 0u) << "its changes";
    EXPECT_GT(s.r64(72 + 16), 0u) << "the thermal changes";
    EXPECT_EQ(s.r32(24), 0u) << "lifetime";
    EXPECT_EQ(s.r32(48), 0u) << "power";
    EXPECT_EQ(s.r64(24 + 16), 0u);
    EXPECT_EQ(s.r64(48 + 16), 0u);
}

}  // namespace
}  // namespace lebctl
