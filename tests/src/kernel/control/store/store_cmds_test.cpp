// The store's control commands as the dispatcher runs them on a model board's pipeline: format by
// command to an attach by command that starts the SCSI unit, a detach that writes its checkpoint
// and an attach that loads it; the block device's write modes, trims and figures; storage units;
// the parameter store across a detach; and each refusal with its code and log line.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/device.h"
#include "control/dispatch.h"
#include "ctl/hostctl_scsi.h"
#include "device/attach_fixture.h"
#include "store/bdev/bdev.h"

// The platform's info header names one record as the protocol does: the protocol's records are
// taken from a namespace of their own here.
namespace proto {
#include "qtx/zpn_ioctl.h"
}
using namespace proto;

namespace storetest {
namespace {

// Formats here use this size unless a caller passes another, and the SCSI unit's block count is
// compared with it.
constexpr u64 kSectors = 2048;

// A record passed to the control entry point, held as raw bytes so that one buffer can be viewed
// as whichever request type the command takes. The fill matters where an output is checked: with
// 0xFF, a field that reads 0 afterwards was written by the handler and not just left alone.
struct ioc {
    std::vector<u8> bytes;
    explicit ioc(size_t n, u8 fill = 0) : bytes(n, fill) {}
    template <class T>
    T &as() {
        // Nothing compares the size of T with the buffer, so the size given to the constructor has
        // to cover every type the test views it as.
        return *reinterpret_cast<T *>(bytes.data());
    }
    // The address is good only while this object lives and its vector is not resized.
    unsigned long arg() { return reinterpret_cast<unsigned long>(bytes.data()); }
};

// Fixture for the tests below: it turns the board on, runs control commands on the driver's thread
// and hands back their raw return codes, 0 or a negative error. Formatting goes through the
// commands as well, so each test begins with nothing attached and calls format_and_attach where it
// needs a store.
class StoreCommandsTest : public FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        board_on();
        start_kicker();
    }

    // The pipeline is looked up on the calling thread and the ioctl runs on the driver thread. The
    // call waits for its result, so a record on the test's stack may be passed by address.
    int cmd(u32 code, unsigned long arg) {
        nexora_nand_device *d = pipeline();
        return on_driver_thread([&] { return nexora_control_ioctl(d, code, arg); });
    }
    int cmd(u32 code, ioc &r) { return cmd(code, r.arg()); }
    // For commands whose whole record is one u32, such as the attach and detach options. Anything
    // the handler writes back is dropped with the local record; a test that wants the answer
    // passes its own ioc.
    int cmd_u32(u32 code, u32 v) {
        ioc r(4);
        r.as<u32>() = v;
        return cmd(code, r);
    }

    // A quick format started by command and run to its end: the start's error, or the thread's.
    int format_by_command(u32 target = 1, u64 sectors = kSectors, u32 *id = nullptr) {
        // The buffer has the size of zpn_format_req, the record both format commands are given,
        // while its start is viewed as the start request.
        ioc r(sizeof(zpn_format_req));
        zpn_format_start_req &s = r.as<zpn_format_start_req>();
        s.sector_size = kSector;
        s.target = target;
        s.sectors = sectors;
        s.option = 1;
        for (u8 i = 0; i < 16; i++) s.uuid[i] = static_cast<u8>(0x40 + i);
        // Counted before the start, so that the wait below can tell when the format's own thread
        // has gone. A count taken afterwards could include that thread and let the wait end too
        // soon.
        const int threads = hostctl::live_threads();
        const int rc = cmd(NEXORA_IOCTL_FORMAT_START, r);
        // A refused start has nothing to wait for, and sectors_ keeps describing the media, which
        // the format has not touched.
        if (rc) return rc;
        if (id) *id = s.format_id;
        // Both conditions are needed: the client being detached says the channel was given back,
        // and the thread count says the worker has ended. A timeout is recorded as a failure but
        // does not stop the function.
        EXPECT_TRUE(qtxtest::until(
            [&] { return client_state() == QTX_CLIENT_DETACHED && hostctl::live_threads() <= threads; }, 120));
        // The format drops what earlier writes left, so the expected contents start empty again.
        sectors_.clear();
        return chan()->client_result;
    }
    // The ASSERTs return from this helper only. After a failure here the calling test still runs
    // on, with no store attached.
    void format_and_attach(u32 target = 1) {
        ASSERT_EQ(format_by_command(target), 0);
        ASSERT_EQ(cmd_u32(NEXORA_IOCTL_ATTACH, QTX_ATTACH_EXPORT), 0);
        ASSERT_NE(device(), nullptr);
    }
    std::string unit() { return "qtxsd" + std::to_string(pipeline()->number); }
    std::string bus() { return nexora_nand_get_bus_name(pipeline()); }
    // Counts matching log lines, not just whether there is one. Tests therefore expect an exact
    // total, or take a count first and look for one more.
    size_t lines(const std::string &text) { return log_matching(text).size(); }
};

// Follows one store through its life: capacity query, two formats, attach, writes, clean detach,
// second attach. The sectors written before the detach are compared after the second attach, so
// the data has to survive by way of the checkpoint and the media.
TEST_F(StoreCommandsTest, AFormatByCommandIsAttachedWrittenDetachedWithACheckpointAndAttachedAgain) {
    ioc cap(sizeof(zpn_format_req));
    ASSERT_EQ(cmd(NEXORA_IOCTL_FORMAT_CAPACITY, cap), 0);
    const zpn_format_capacity_req &c = cap.as<zpn_format_capacity_req>();
    EXPECT_EQ(c.sector_size, kSector) << "0 asks for the channel's default";
    EXPECT_EQ(c.factory_bytes, 2000000u);
    EXPECT_EQ(c.max_bytes, 4000000u);
    // The limit is 2^48 sectors. Widening to u64 before the shift keeps it defined even where
    // kSector is a 32-bit value.
    EXPECT_EQ(c.addressable_bytes, u64{kSector} << 48);

    u32 first = 0, second = 0;
    ASSERT_EQ(format_by_command(1, kSectors, &first), 0);
    // Only a lower bound can be tested here, as formats of earlier tests in the same process may
    // already have moved the counter on.
    EXPECT_GE(first, QTX_FORMAT_FIRST_ID);
    EXPECT_EQ(lines("Qelmora format complete."), 1u);
    // The id is the module's counter: the next format gets the next one.
    ASSERT_EQ(format_by_command(1, kSectors, &second), 0);
    EXPECT_EQ(second, first + 1);

    ASSERT_EQ(cmd_u32(NEXORA_IOCTL_ATTACH, QTX_ATTACH_EXPORT), 0);
    u64 blocks = 0;
    u32 block_bytes = 0;
    // The attach command may return before the unit answers, so its capacity is polled for. The
    // two figures are filled in by the call that succeeds.
    ASSERT_TRUE(qtxtest::until([&] { return hostctl::scsi_capacity(unit(), &blocks, &block_bytes); }))
        << "the attach by command starts the unit";
    EXPECT_EQ(blocks, kSectors);
    EXPECT_EQ(block_bytes, kSector);
    write_workload();

    ASSERT_EQ(cmd_u32(NEXORA_IOCTL_DETACH, 0), 0);
    // The device has to be gone as soon as the detach returns, while the removal of the SCSI
    // device is polled for below.
    EXPECT_EQ(device(), nullptr);
    EXPECT_EQ(lines("Writing metadata starting at EB"), 1u) << "the detach wrote its checkpoint";
    EXPECT_TRUE(qtxtest::until([&] { return hostctl::scsi_devices().empty(); }));

    ASSERT_EQ(cmd_u32(NEXORA_IOCTL_ATTACH, QTX_ATTACH_EXPORT), 0);
    EXPECT_EQ(lines("Found metadata in EBs"), 1u) << "the attach loaded the checkpoint";
    // Reads back what write_workload wrote before the detach, now through the mapping that the
    // second attach loaded.
    expect_sectors();
}

TEST_F(StoreCommandsTest, TheCapacityQueryShapesTheParameterStoreReserve) {
    // With the reserve asked for, 0 gives the default of 524288 bytes, 1000 is raised to the
    // minimum of 65536, 70000 lies within the limits and passes unchanged, and 2^40 is cut to
    // kSector * 2^17. With it not asked for, the 777 passed in is ignored and comes back as 0.
    const struct {
        u8 asked;
        u64 in, out;
    } cases[] = {
        {1, 0, 524288}, {1, 1000, 65536}, {1, 70000, 70000}, {1, u64{1} << 40, u64{kSector} << 17}, {0, 777, 0},
    };
    for (const auto &k : cases) {
        ioc r(sizeof(zpn_format_req));
        zpn_format_capacity_req &c = r.as<zpn_format_capacity_req>();
        c.pps_reserve = k.asked;
        c.reserve_bytes = k.in;
        c.caller = 0x5A;
        ASSERT_EQ(cmd(NEXORA_IOCTL_FORMAT_CAPACITY, r), 0) << k.in;
        EXPECT_EQ(c.reserve_bytes, k.out) << k.in;
        EXPECT_EQ(c.overformat_refused, 0u);
        EXPECT_EQ(c.caller, 0x5A) << "byte 49 is left as passed";
    }
}

// Every command of the store with no store attached, and the two format starts the checks refuse.
TEST_F(StoreCommandsTest, EachCommandRefusesWithItsCodeAndLineWhenNothingIsAttached) {
    // Each row holds the name shown on failure, the command, its expected return and the log line
    // it must add. An empty line means the log is not looked at for that command. The codes are
    // not uniform: the same missing store gives -EINVAL, -ENODEV or a plain -1, depending on the
    // handler.
    const struct {
        const char *name;
        u32 code;
        int rc;
        std::string line;
    } cases[] = {
        {"detach", NEXORA_IOCTL_DETACH, -EINVAL, "qtxinf " + bus() + ": qtx-blk not attached"},
        {"trim", NEXORA_IOCTL_TRIM, -EINVAL, "qtxerr " + bus() + ": Invalid request for TRIM. Pellark is not attached."},
        {"write mode", NEXORA_IOCTL_SET_WRITE_MODE, -EINVAL,
         "qtxinf " + bus() + ": Cannot set reduced-write mode: device not attached."},
        {"write throttle", NEXORA_IOCTL_QUERY_WRITE_THROTTLE, -EINVAL, ""},
        {"atomic write", NEXORA_IOCTL_ATOMIC_WRITE, -ENODEV, ""},
        {"groomer", NEXORA_IOCTL_QUERY_GROOMER, -1, ""},
        {"vsu iterate", NEXORA_IOCTL_VSU_ITERATE, -ENODEV, ""},
        {"vsu usage", NEXORA_IOCTL_VSU_USAGE, -ENODEV, ""},
        {"vsu query", NEXORA_IOCTL_VSU_QUERY, -ENODEV, ""},
        {"vsu create", NEXORA_IOCTL_VSU_CREATE, -ENODEV, ""},
        {"vsu delete", NEXORA_IOCTL_VSU_DELETE, -ENODEV, ""},
        {"vsu erase", NEXORA_IOCTL_VSU_ERASE, -ENODEV, ""},
        {"vsu map", NEXORA_IOCTL_VSU_MAP_RANGE, -EINVAL, ""},
        {"pps format", NEXORA_IOCTL_PPS_FORMAT, -ENODEV, ""},
        {"pps info", NEXORA_IOCTL_PPS_INFO, -ENODEV, ""},
        {"pps set", NEXORA_IOCTL_PPS_SET_VALUE, -ENODEV, ""},
        {"pps get", NEXORA_IOCTL_PPS_GET_VALUE, -ENODEV, ""},
        {"pps delete", NEXORA_IOCTL_PPS_DELETE_VALUE, -ENODEV, ""},
        {"pps client", NEXORA_IOCTL_PPS_CLIENT, -ENODEV, ""},
        {"pps register", NEXORA_IOCTL_PPS_REGISTER_CLIENT, -ENODEV, ""},
        {"pps request", NEXORA_IOCTL_PPS_CLIENT_REQUEST, -ENODEV, ""},
    };
    for (const auto &k : cases) {
        // One zeroed buffer size serves every command in the table, so a row needs no record type
        // of its own.
        ioc r(4096);
        // The count is taken before the command, so lines logged earlier do not matter and exactly
        // one new line is required.
        const size_t before = k.line.empty() ? 0 : lines(k.line);
        EXPECT_EQ(cmd(k.code, r), k.rc) << k.name;
        if (!k.line.empty()) {
            EXPECT_EQ(lines(k.line), before + 1) << k.name;
        }
    }
    // The parameter store's commands read their ioc before anything else.
    EXPECT_EQ(cmd(NEXORA_IOCTL_PPS_SET_VALUE, 0), -EFAULT);
    EXPECT_EQ(cmd(NEXORA_IOCTL_PPS_CLIENT, 0), -EFAULT);

    // Filled with ones, so the 0 expected below can only come from the handler, which writes the
    // flag even though it returns an error.
    ioc check(4, 0xFF);
    EXPECT_EQ(cmd(NEXORA_IOCTL_DETACH_CHECK, check), -EINVAL);
    EXPECT_EQ(check.as<u32>(), 0u) << "the flag is written in every case";
    ioc groomer(sizeof(zpn_groomer_info), 0xFF);
    EXPECT_EQ(cmd(NEXORA_IOCTL_QUERY_GROOMER, groomer), -1);
    EXPECT_EQ(groomer.bytes, std::vector<u8>(sizeof(zpn_groomer_info), 0)) << "the zero ioc is copied out";

    // Sector size and sector count are those of a format that succeeds elsewhere in this file.
    // Persistent trim is what this request adds, with every field not set here left at zero.
    ioc ptrim(sizeof(zpn_format_req));
    zpn_format_start_req &p = ptrim.as<zpn_format_start_req>();
    p.sector_size = kSector;
    p.sectors = kSectors;
    p.ptrim = 1;
    EXPECT_EQ(cmd(NEXORA_IOCTL_FORMAT_START, ptrim), -EINVAL);
    EXPECT_EQ(lines("Persistent trim is not supported at requested fast rescan support level."), 1u);
    // Here the sector size is given but the sector count stays 0, which the capacity check
    // refuses.
    ioc none(sizeof(zpn_format_req));
    none.as<zpn_format_start_req>().sector_size = kSector;
    EXPECT_EQ(cmd(NEXORA_IOCTL_FORMAT_START, none), -EINVAL);
    EXPECT_EQ(lines("Unsupported physical capacity"), 1u);
    EXPECT_EQ(client_state(), (u32)QTX_CLIENT_DETACHED) << "a refused start leaves the channel as it was";
    // No claim on the channel may be left behind by a refused start, or a later format or attach
    // would find it taken.
    EXPECT_EQ(chan()->claim_count, 0u);
}

// An open handle is what keeps the store in use here. While it is held, the check and every detach
// answer -EBUSY; once it is released, a plain detach goes through.
TEST_F(StoreCommandsTest, AStoreInUseIsNotDetachedWhateverTheOptions) {
    format_and_attach();
    ioc check(4);
    ASSERT_EQ(cmd(NEXORA_IOCTL_DETACH_CHECK, check), 0);
    EXPECT_EQ(check.as<u32>(), 1u);
    EXPECT_EQ(format_by_command(), -EBUSY) << "an attached channel is not formatted";

    qtx_device *d = device();
    // The handle is taken directly on the device and not through a command. The pointer stays good
    // until the release below because the detaches in between are all refused.
    qtx_open(d);
    ioc busy(4, 0xFF);
    EXPECT_EQ(cmd(NEXORA_IOCTL_DETACH_CHECK, busy), -EBUSY);
    EXPECT_EQ(busy.as<u32>(), 0u);
    // Tried with no option, with force, and with force plus skipping the checkpoint: none of them
    // overrides an open handle.
    for (u32 options : {0u, QTX_DETACH_FORCE, QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT})
        EXPECT_EQ(cmd_u32(NEXORA_IOCTL_DETACH, options), -EBUSY) << options;
    // The refused detaches must leave the same device object in place and the client still
    // attached, not a store that is half taken down.
    EXPECT_EQ(device(), d);
    EXPECT_EQ(client_state(), (u32)QTX_CLIENT_ATTACHED);
    qtx_release(d);
    EXPECT_EQ(cmd_u32(NEXORA_IOCTL_DETACH, 0), 0);
    expect_released();
}

// The order of steps matters: the usage figures are taken around one write, the write modes then
// go from read-only through reduced to normal, and the trim that must succeed comes last because
// read-only mode refuses it.
TEST_F(StoreCommandsTest, WriteModesTrimsAndTheFiguresOfWritesAndTheGroomer) {
    format_and_attach();
    // The store writes sectors of its own too (its parameter area): the figures are compared
    // across the test's write.
    auto usage = [&] {
        ioc r(sizeof(zpn_usage_stats), 0xFF);
        EXPECT_EQ(cmd(NEXORA_IOCTL_QUERY_USAGE_STATS, r), 0);
        return r.as<zpn_usage_stats>();
    };
    const zpn_usage_stats u0 = usage();
    // One request of 64 sectors: logical bytes have to grow by exactly 64 * kSector and write
    // operations by exactly 1. Physical bytes may grow by more, so that figure has only a lower
    // bound.
    ASSERT_EQ(write(0, 64), 0);
    const zpn_usage_stats u = usage();
    EXPECT_EQ(u.logical_written - u0.logical_written, 64u * kSector);
    EXPECT_EQ(u.write_ops - u0.write_ops, 1u);
    EXPECT_GE(u.phys_written - u0.phys_written, 64u * kSector) << "the packets went through the channel";
    EXPECT_EQ(u.logical_read, u0.logical_read);
    EXPECT_GT(u.mem_current, 0u);
    EXPECT_GE(u.mem_peak, u.mem_current);
    EXPECT_EQ(u.endurance_days, 0u);

    ioc groomer(sizeof(zpn_groomer_info), 0xFF);
    ASSERT_EQ(cmd(NEXORA_IOCTL_QUERY_GROOMER, groomer), 0);
    const zpn_groomer_info &g = groomer.as<zpn_groomer_info>();
    EXPECT_EQ(g.enabled, 1u);
    // The groomer works on its own while the test runs, so its state at the moment of the query is
    // not fixed and several values are accepted.
    EXPECT_TRUE(g.state == 0 || g.state == 1 || g.state == 3 || g.state == 5) << g.state;
    EXPECT_EQ(g.samples[0], 1u);
    EXPECT_EQ(g.samples[1], 10u);
    EXPECT_EQ(g.samples[2], 100u);
    EXPECT_GT(g.low_water, 0u);
    EXPECT_GT(g.high_water, g.low_water);

    auto set_mode = [&](u32 mode, u32 reason) {
        ioc r(sizeof(zpn_write_mode_req));
        r.as<zpn_write_mode_req>().mode = mode;
        r.as<zpn_write_mode_req>().reason = reason;
        return cmd(NEXORA_IOCTL_SET_WRITE_MODE, r);
    };
    // Returns the mode and the reason together, so that one comparison covers both.
    auto throttle = [&] {
        ioc r(sizeof(zpn_write_throttle), 0xFF);
        EXPECT_EQ(cmd(NEXORA_IOCTL_QUERY_WRITE_THROTTLE, r), 0);
        return std::make_pair(r.as<zpn_write_throttle>().mode, r.as<zpn_write_throttle>().reason);
    };
    auto trim = [&](u64 first, u64 count) {
        ioc r(sizeof(zpn_trim_req));
        r.as<zpn_trim_req>().first_sector = first;
        r.as<zpn_trim_req>().sectors = count;
        r.as<zpn_trim_req>().discard = 1;
        return cmd(NEXORA_IOCTL_TRIM, r);
    };
    ASSERT_EQ(set_mode(ZPN_WRITE_MODE_READ_ONLY, 3), 0);
    EXPECT_EQ(throttle(), std::make_pair(ZPN_WRITE_MODE_READ_ONLY, 3u));
    // Sector 200 lies outside the 64 sectors written above, so a write that wrongly got through
    // would not disturb them.
    EXPECT_NE(write(200, 1), 0) << "a read-only device takes no write";
    EXPECT_EQ(trim(0, 8), -EROFS);
    // Mode 3 is not accepted. The query after it has to show the earlier mode and its reason of 3
    // still in force.
    EXPECT_EQ(set_mode(3, 1), -EINVAL);
    EXPECT_EQ(throttle(), std::make_pair(ZPN_WRITE_MODE_READ_ONLY, 3u)) << "a refused mode changes nothing";
    ASSERT_EQ(set_mode(ZPN_WRITE_MODE_REDUCED, 4), 0);
    EXPECT_EQ(throttle(), std::make_pair(ZPN_WRITE_MODE_REDUCED, 4u));
    // A reason of 4 is passed in, yet the query that follows reads it back as 0.
    ASSERT_EQ(set_mode(ZPN_WRITE_MODE_NORMAL, 4), 0);
    EXPECT_EQ(throttle(), std::make_pair(ZPN_WRITE_MODE_NORMAL, 0u)) << "normal mode keeps no reason";

    ASSERT_EQ(trim(0, 16), 0);
    // The trimmed sectors leave the expected contents, so of the 64 written, sectors 16 to 63 are
    // still to be found intact.
    for (u64 lba = 0; lba < 16; lba++) sectors_.erase(lba);
    expect_sectors();

    // All fields but the count begin as ones, so a result of 0 shows that the record was copied
    // back although the command was refused.
    ioc atomic(sizeof(zpn_atomic_write_req), 0xFF);
    atomic.as<zpn_atomic_write_req>().count = 1;
    EXPECT_EQ(cmd(NEXORA_IOCTL_ATOMIC_WRITE, atomic), -ZPN_EATOMIC_REFUSED);
    EXPECT_EQ(atomic.as<zpn_atomic_write_req>().result, 0u);
}

// Status queries and groom requests racing detaches: each handler that reads the store's log, its
// groom control or its record counts itself into the channel's client, so that a detach frees
// them only once no query is inside (without that, the sanitizers find a read of freed memory).
TEST_F(StoreCommandsTest, QueriesAndGroomRequestsRacingADetachReadNothingFreed) {
    format_and_attach();
    // A command of a racer's list, with the size of the record it is given.
    struct query {
        u32 code;
        size_t bytes;
    };
    // Two racers, so that the groom requests' own counting orders nothing of the queries.
    const std::vector<std::vector<query>> racers = {
        {
            {NEXORA_IOCTL_QUERY_GROOMER, sizeof(zpn_groomer_info)},
            {NEXORA_IOCTL_QUERY_USAGE_STATS, sizeof(zpn_usage_stats)},
            {NEXORA_IOCTL_QUERY_LEB_LAYOUT, sizeof(zpn_leb_layout)},
            {NEXORA_IOCTL_QUERY_RESERVE, sizeof(zpn_reserve_info)},
            {NEXORA_IOCTL_PROBE, sizeof(zpn_probe_rec)},
            {NEXORA_IOCTL_QUERY_DEVICE_INFO, sizeof(zpn_device_info)},
        },
        {{NEXORA_IOCTL_GROOM_LEB, sizeof(u16)}},
    };
    // The queries race the detaches; they pause while the store attaches again (what they read
    // of a store that is still being set up is not this test's matter).
    std::atomic<bool> stop{false}, paused{false};
    // The number of racers now paused. The attach below waits until it reaches 2, one for each
    // racer.
    std::atomic<int> idle{0};
    // Counts full passes over a command list, by either racer. The main thread watches it to know
    // that commands are still being issued.
    std::atomic<u64> issued{0};
    nexora_nand_device *d = pipeline();
    // The body of both racers. It goes round its list until told to stop, and while paused it only
    // sleeps. was_idle makes a racer count itself in once for each pause and out once when it goes
    // on, however many times it sleeps in between.
    auto race = [&](const std::vector<query> &queries) {
        std::vector<ioc> recs;
        for (const query &q : queries) recs.emplace_back(q.bytes);
        bool was_idle = false;
        while (!stop.load()) {
            if (paused.load()) {
                if (!was_idle) idle++;
                was_idle = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (was_idle) idle--;
            was_idle = false;
            for (size_t i = 0; i < queries.size(); i++) {
                // The last pass left its answers in the record, and these buffers are used again,
                // so each command gets a zeroed one.
                std::fill(recs[i].bytes.begin(), recs[i].bytes.end(), 0);
                if (queries[i].code == NEXORA_IOCTL_GROOM_LEB) recs[i].as<u16>() = 2;
                // Called straight from the racer's thread, not through cmd, so that it can overlap
                // a detach running on the driver thread. The result is ignored: with the store
                // coming and going, both success and refusal are valid.
                nexora_control_ioctl(d, queries[i].code, recs[i].arg());
            }
            issued++;
        }
    };
    qtxtest::KThread racer([&] { race(racers[0]); }, "qtx-query-race");
    qtxtest::KThread groomer([&] { race(racers[1]); }, "qtx-groom-race");
    constexpr int kRounds = 4;
    // A failed ASSERT returns from this lambda only, so the stop and the joins below still run.
    // Returning from the test itself would leave the racers using its local variables.
    [&] {
        for (int round = 0; round < kRounds; round++) {
            // A pass has to finish in this round before the detach starts, which shows that
            // commands are flowing when it does.
            const u64 before = issued.load();
            ASSERT_TRUE(qtxtest::until([&] { return issued.load() > before; }));
            ASSERT_EQ(cmd_u32(NEXORA_IOCTL_DETACH, 0), 0) << round;
            EXPECT_EQ(device(), nullptr);
            // A further pass has to finish once the store is gone, so the commands also meet a
            // channel with nothing attached.
            const u64 detached = issued.load();
            ASSERT_TRUE(qtxtest::until([&] { return issued.load() > detached; }));
            // The pause is set first and the idle count awaited after it, so the attach starts
            // once both racers count themselves idle.
            paused = true;
            ASSERT_TRUE(qtxtest::until([&] { return idle.load() == 2; }));
            ASSERT_EQ(cmd_u32(NEXORA_IOCTL_ATTACH, QTX_ATTACH_EXPORT), 0) << round;
            paused = false;
        }
    }();
    stop = true;
    racer.join();
    groomer.join();
}

// Storage units live in a cache-format store; a unit's LBAs start at its base.
TEST_F(StoreCommandsTest, StorageUnitsAreCreatedListedMappedErasedAndDeleted) {
    format_and_attach(2);
    // The same record is passed to each iterate call. A restart of 1 begins the listing and 0 goes
    // on to the next unit, so the record must keep its contents between calls.
    ioc it(sizeof(zpn_vsu_iter));
    it.as<zpn_vsu_iter>().restart = 1;
    EXPECT_EQ(cmd(NEXORA_IOCTL_VSU_ITERATE, it), -ENOENT) << "no unit yet";

    // The uuid is sixteen bytes counting up from the tag: 0x10 gives 0x10 to 0x1F. Units with
    // different tags therefore have different uuids, and using a tag again makes a duplicate.
    auto create = [&](u8 tag, u32 type, u64 sectors, u32 *id) {
        ioc r(sizeof(zpn_vsu_create_req));
        zpn_vsu_create_req &c = r.as<zpn_vsu_create_req>();
        for (u8 i = 0; i < 16; i++) c.uuid[i] = static_cast<u8>(tag + i);
        c.sectors = sectors;
        c.sector_size = kSector;
        c.type = type;
        const int rc = cmd(NEXORA_IOCTL_VSU_CREATE, r);
        if (id) *id = c.id;
        return rc;
    };
    u32 a = 0, b = 0;
    ASSERT_EQ(create(0x10, ZPN_VSU_TYPE_2, 256, &a), 0);
    ASSERT_EQ(create(0x20, ZPN_VSU_TYPE_2, 128, &b), 0) << "a second unit finds room beside the first";
    EXPECT_NE(a, b);
    // This tag is new, so the type of 3 is what is refused. The next call has a valid type and a
    // different size, but the uuid of the second unit.
    EXPECT_EQ(create(0x30, 3, 64, nullptr), -EINVAL);
    EXPECT_EQ(create(0x20, ZPN_VSU_TYPE_2, 64, nullptr), -EEXIST);

    std::vector<u32> listed;
    it.as<zpn_vsu_iter>().restart = 1;
    // Any nonzero return ends the loop, so the comparison below is what shows that the listing was
    // complete. It expects the order of creation.
    while (cmd(NEXORA_IOCTL_VSU_ITERATE, it) == 0) {
        listed.push_back(it.as<zpn_vsu_iter>().id);
        it.as<zpn_vsu_iter>().restart = 0;
    }
    EXPECT_EQ(listed, (std::vector<u32>{a, b}));

    // The 0xEE fill makes the zero area of the answer worth checking, as bytes the handler skipped
    // would still read 0xEE.
    auto query = [&](u32 id, zpn_vsu_info *out) {
        ioc r(sizeof(zpn_vsu_info), 0xEE);
        r.as<zpn_vsu_info>().id = id;
        const int rc = cmd(NEXORA_IOCTL_VSU_QUERY, r);
        if (out) *out = r.as<zpn_vsu_info>();
        return rc;
    };
    zpn_vsu_info info{};
    ASSERT_EQ(query(b, &info), 0);
    EXPECT_EQ(info.type, ZPN_VSU_TYPE_2);
    EXPECT_EQ(info.uuid[0], 0x20);
    EXPECT_EQ(info.sectors, 128u);
    EXPECT_EQ(info.sector_size, kSector);
    EXPECT_EQ(std::vector<u8>(info.zero, info.zero + sizeof info.zero), std::vector<u8>(sizeof info.zero, 0));

    // Eight blocks starting four past the unit's base. The usage must then be 8 for this unit and
    // 0 for the other, and the map must show one extent at 4 with a length of 8.
    ASSERT_EQ(write(info.base_lba + 4, 8), 0);
    auto usage = [&](u32 id) {
        ioc r(sizeof(zpn_vsu_usage));
        r.as<zpn_vsu_usage>().id = id;
        EXPECT_EQ(cmd(NEXORA_IOCTL_VSU_USAGE, r), 0);
        return r.as<zpn_vsu_usage>().sectors;
    };
    EXPECT_EQ(usage(b), 8u);
    EXPECT_EQ(usage(a), 0u);

    // Asks for the extents within the unit's first 128 LBAs, which is the whole of the second
    // unit. The buffer has room for the header, the slots and 64 spare bytes, so its size always
    // fits the slot count it states.
    auto map = [&](u32 id, u32 slots, ioc *out) {
        ioc r(ZPN_VSU_MAP_HEADER_SIZE + size_t{slots} * sizeof(zpn_vsu_extent) + 64);
        zpn_vsu_map_req &m = r.as<zpn_vsu_map_req>();
        m.lbas = 128;
        m.slots = slots;
        m.vsu_id = id;
        const int rc = cmd(NEXORA_IOCTL_VSU_MAP_RANGE, r);
        if (out) *out = r;
        return rc;
    };
    ioc mapped(0);
    ASSERT_EQ(map(b, 4, &mapped), 0);
    EXPECT_EQ(mapped.as<zpn_vsu_map_req>().filled, 1u);
    EXPECT_EQ(mapped.as<zpn_vsu_map_req>().extents[0].first_lba, 4u) << "relative to the unit's base";
    EXPECT_EQ(mapped.as<zpn_vsu_map_req>().extents[0].blocks, 8u);
    EXPECT_EQ(map(b, 0, nullptr), -EINVAL) << "a ioc without slots";
    EXPECT_EQ(map(b, 1023, nullptr), -EINVAL) << "past the 16,384 bytes";
    // The largest slot count that is accepted: one more, tried just above, is refused for the size
    // of the record.
    EXPECT_EQ(map(b, 1022, nullptr), 0);
    EXPECT_EQ(map(0x7777, 4, nullptr), -ENOENT);

    ioc erase(sizeof(zpn_vsu_id));
    erase.as<zpn_vsu_id>().id = b;
    ASSERT_EQ(cmd(NEXORA_IOCTL_VSU_ERASE, erase), 0);
    EXPECT_EQ(usage(b), 0u);
    // The erase dropped the only data written, so no sector is expected any more.
    sectors_.clear();

    // Uses the erase's record again, whose id still names the second unit. An erase empties a unit
    // but keeps it; after the delete, both a query and a second delete find nothing.
    ASSERT_EQ(cmd(NEXORA_IOCTL_VSU_DELETE, erase), 0);
    EXPECT_EQ(query(b, nullptr), -ENOENT);
    EXPECT_EQ(cmd(NEXORA_IOCTL_VSU_DELETE, erase), -ENOENT);

    // The units are on the media: a detach and an attach find the one that stayed.
    ASSERT_EQ(cmd_u32(NEXORA_IOCTL_DETACH, 0), 0);
    // This attach does not ask for an export, and the unit queries are expected to work without
    // one.
    ASSERT_EQ(cmd_u32(NEXORA_IOCTL_ATTACH, 0), 0);
    EXPECT_EQ(query(a, nullptr), 0);
    EXPECT_EQ(query(b, nullptr), -ENOENT);
}

// Uses two values under one class and client: 12 bytes at index 1 and 3000 bytes at index 2. Both
// are read back, the large one again after a new attach, and then it alone is deleted.
TEST_F(StoreCommandsTest, ParameterValuesAreSetReadDeletedAndKeptOverADetach) {
    format_and_attach();
    // Class, client and index together name a value. All the calls below use class 7 and client 9,
    // so the index tells the values apart.
    auto header = [](ioc &r, u16 cls, u16 client, u16 index) {
        zpn_pps_hdr &h = r.as<zpn_pps_hdr>();
        h.key_class = cls;
        h.client_id = client;
        h.index = index;
    };
    // The value follows directly after the header in one buffer, and value_len gives its length.
    auto set = [&](u16 index, const std::vector<u8> &value) {
        ioc r(sizeof(zpn_pps_hdr) + value.size());
        header(r, 7, 9, index);
        r.as<zpn_pps_hdr>().value_len = static_cast<u32>(value.size());
        std::memcpy(r.bytes.data() + sizeof(zpn_pps_hdr), value.data(), value.size());
        return cmd(NEXORA_IOCTL_PPS_SET_VALUE, r);
    };
    // Only the header is cleared and the rest stays 0xEE. All of the room is handed back, not just
    // the stored length, so a caller with a larger buffer has to cut the result to the length it
    // is told.
    auto get = [&](u16 index, u32 room, std::vector<u8> *value, u32 *length) {
        ioc r(sizeof(zpn_pps_hdr) + room + 16, 0xEE);
        std::memset(r.bytes.data(), 0, sizeof(zpn_pps_hdr));
        header(r, 7, 9, index);
        r.as<zpn_pps_hdr>().buffer_len = room;
        const int rc = cmd(NEXORA_IOCTL_PPS_GET_VALUE, r);
        if (length) *length = r.as<zpn_pps_hdr>().value_len;
        if (value) value->assign(r.bytes.begin() + sizeof(zpn_pps_hdr), r.bytes.begin() + sizeof(zpn_pps_hdr) + room);
        return rc;
    };

    std::vector<u8> small(12), large(3000);
    for (size_t i = 0; i < small.size(); i++) small[i] = static_cast<u8>(0xA0 + i);
    // The pattern takes 256 bytes to repeat, so a piece put at a wrong offset shows up unless it
    // is off by a multiple of that. Byte 20, for example, is 20 * 13 + 1 = 261, stored as 5.
    for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<u8>(i * 13 + 1);
    ASSERT_EQ(set(1, small), 0);
    ASSERT_EQ(set(2, large), 0);

    u32 length = 0;
    EXPECT_EQ(get(2, 0, nullptr, &length), -EFBIG) << "a zero-length buffer learns the length";
    EXPECT_EQ(length, large.size());
    std::vector<u8> got;
    ASSERT_EQ(get(2, 3000, &got, &length), 0);
    EXPECT_EQ(got, large);
    // A room of 64 for a value of 12 bytes succeeds and reports 12, so only the first 12 bytes are
    // compared.
    ASSERT_EQ(get(1, 64, &got, &length), 0);
    EXPECT_EQ(length, small.size());
    EXPECT_EQ(std::vector<u8>(got.begin(), got.begin() + 12), small);

    ioc info(sizeof(zpn_pps_info), 0xFF);
    ASSERT_EQ(cmd(NEXORA_IOCTL_PPS_INFO, info), 0);
    EXPECT_EQ(info.as<zpn_pps_info>().version, ZPN_PPS_VERSION);
    EXPECT_EQ(info.as<zpn_pps_info>().eighteen, 18u);
    EXPECT_EQ(info.as<zpn_pps_info>().zero0, 0u);

    // A length past the store's longest value is refused before anything is allocated for it;
    // a read's buffer of any size is served.
    ioc huge(sizeof(zpn_pps_hdr));
    header(huge, 7, 9, 3);
    // The buffer ends with the header, so there are no value bytes behind this length. The refusal
    // has to come from the length alone.
    huge.as<zpn_pps_hdr>().value_len = 0xFFFFFFF0u;
    EXPECT_EQ(cmd(NEXORA_IOCTL_PPS_SET_VALUE, huge), -EFBIG);
    EXPECT_EQ(lines("Attempt to write"), 1u);
    {
        ioc r(sizeof(zpn_pps_hdr) + 4096);
        header(r, 7, 9, 1);
        // The stated room is far larger than the 4096 bytes really there. That works because the
        // stored value has 12 bytes and no more than those need copying; they are found at offsets
        // 16 to 27, right after the header.
        r.as<zpn_pps_hdr>().buffer_len = 0xFFFFFFF0u;
        EXPECT_EQ(cmd(NEXORA_IOCTL_PPS_GET_VALUE, r), 0);
        EXPECT_EQ(std::vector<u8>(r.bytes.begin() + 16, r.bytes.begin() + 28), small);
    }

    ioc op(sizeof(zpn_pps_client_op), 0x3C);
    op.as<zpn_pps_client_op>().op = 5;
    // The copy is taken after op is set, so it is exactly what the handler receives.
    const std::vector<u8> before = op.bytes;
    EXPECT_EQ(cmd(NEXORA_IOCTL_PPS_CLIENT, op), -EINVAL);
    EXPECT_EQ(op.bytes, before) << "an unknown op leaves the ioc as it was";

    ASSERT_EQ(cmd_u32(NEXORA_IOCTL_DETACH, 0), 0);
    ASSERT_EQ(cmd_u32(NEXORA_IOCTL_ATTACH, 0), 0);
    ASSERT_EQ(get(2, 3000, &got, &length), 0) << "the value is on the media";
    EXPECT_EQ(got, large);

    ioc del(sizeof(zpn_pps_hdr));
    header(del, 7, 9, 2);
    ASSERT_EQ(cmd(NEXORA_IOCTL_PPS_DELETE_VALUE, del), 0);
    EXPECT_EQ(get(2, 3000, nullptr, nullptr), -ENOENT);
    // Deleting index 2 must leave its neighbour under the same class and client readable.
    EXPECT_EQ(get(1, 64, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace storetest
