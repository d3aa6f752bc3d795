// The SCSI host port and the logical unit through the host's mid-layer: presentation at attach and
// removal at detach, commands through the submit thread to the store and back with their result
// words, a command that outlives its time-out in the model, the reset escalation, and a detach
// that finds commands pending and submitted.
#include <atomic>
#include <thread>

#include "ctl/hostctl.h"
#include "scsi_fixture.h"
#include "store/io/bio.h"

namespace scsitest {
namespace {

using qtxtest::until;

TEST_F(ScsiTest, UnitIsPresentedAtAttachAndGoesAtDetach) {
    EXPECT_EQ(hostctl::scsi_devices(), std::vector<std::string>{name_});
    EXPECT_EQ(port().lu_count, 1u);
    EXPECT_STREQ(device()->name, ("qtxqel" + std::to_string(pipeline()->number)).c_str());
    ASSERT_NE(unit(), nullptr);
    EXPECT_EQ(unit()->capacity, kBlocks);
    EXPECT_EQ(unit()->sector_size, kSector);

    EXPECT_EQ(detach(QTX_DETACH_SKIP_CHECKPOINT), 0);
    EXPECT_TRUE(hostctl::scsi_devices().empty());
    EXPECT_EQ(unit(), nullptr);
    EXPECT_FALSE(kqtx_port_scsi_counters(pipeline()->number, nullptr)) << "the host goes with its last unit";
    EXPECT_EQ(hostctl::scsi_hosts_live(), 0);
    // A command for a unit that went reaches no driver.
    hostctl::scsi_io io;
    io.cdb = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(hostctl::scsi_execute(name_, &io), -ENODEV);

    // Attached again, it is presented on a host made anew.
    ASSERT_EQ(attach(0, QTX_ATTACH_EXPORT), 0);
    EXPECT_EQ(hostctl::scsi_devices(), std::vector<std::string>{name_});
    EXPECT_EQ(outcome_of(run({0, 0, 0, 0, 0, 0})).status, 0u);
}

TEST_F(ScsiTest, WritesAndReadsOfEveryCommandSizeReachTheStore) {
    struct row {
        int write_size, read_size;
        u64 lba;
        u32 count;
    };
    const row rows[] = {{6, 10, 0, 8}, {10, 16, 100, 33}, {12, 6, 700, 5}, {16, 12, kBlocks - 16, 16}};
    u32 gen = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "WRITE(" << r.write_size << ") READ(" << r.read_size << ") at " << r.lba);
        std::vector<u8> out = pattern(r.lba, r.count, gen++);
        hostctl::scsi_io w = rw(true, r.write_size, r.lba, r.count, out.data());
        EXPECT_EQ(w.result, 0u);
        EXPECT_EQ(w.resid, 0u);
        std::vector<u8> in(out.size(), 0xEE);
        hostctl::scsi_io rd = rw(false, r.read_size, r.lba, r.count, in.data());
        EXPECT_EQ(rd.result, 0u);
        EXPECT_EQ(in, out);
    }
    // The store holds what the commands wrote.
    dbuf b(kSector);
    ASSERT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(device(), 700, 1, b.p); }), 0);
    EXPECT_EQ(std::vector<u8>(b.p, b.p + kSector), pattern(700, 1, 3));

    const qtx_scsi_lu *lu = unit();
    EXPECT_EQ(lu->io[QTX_SCSI_IO_WRITE].completions, 4u);
    EXPECT_EQ(lu->io[QTX_SCSI_IO_READ].completions, 4u);
    EXPECT_EQ(lu->io[QTX_SCSI_IO_READ].bytes, (8u + 33 + 5 + 16) * kSector);
}

TEST_F(ScsiTest, ResultWordsCarryStatusHostByteAndSense) {
    std::vector<u8> data(4 * kSector);
    struct row {
        const char *what;
        std::vector<u8> cdb;
        int dir;
        u32 len;
        u32 status, host, driver;
        u8 key;
        u16 asc;
    };
    const int in = HOST_SCSI_DATA_FROM_DEVICE;
    const row rows[] = {
        {"test unit ready", {0, 0, 0, 0, 0, 0}, HOST_SCSI_DATA_NONE, 0, 0, 0, 0, 0, 0},
        {"read of the last block", rw_cdb(false, 10, kBlocks - 1, 1), in, kSector, 0, 0, 0, 0, 0},
        {"read one block further", rw_cdb(false, 10, kBlocks, 1), in, kSector, 2, 0, 8, 5, 0x2100},
        {"read running past the end", rw_cdb(false, 16, kBlocks - 2, 4), in, 4 * kSector, 2, 0, 8, 5, 0x2100},
        {"a 16-byte address that wraps", rw_cdb(false, 16, ~0ull, 2), in, 2 * kSector, 2, 0, 8, 5, 0x2100},
        {"length 0 moves nothing", rw_cdb(false, 10, 5, 0), in, kSector, 0, 0, 0, 0, 0},
        {"unknown operation", {0xC1, 0, 0, 0, 0, 0}, HOST_SCSI_DATA_NONE, 0, 2, 0, 8, 5, 0x2000},
        {"protection information asked for", {0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, in, kSector, 2, 0, 8, 5, 0x2400},
        {"transfer longer than the data", rw_cdb(false, 10, 0, 4), in, kSector, 2, 0, 8, 5, 0x2400},
        {"self-test", {0x1D, 0x04, 0, 0, 0, 0}, HOST_SCSI_DATA_NONE, 0, 0, 0, 0, 0, 0},
        {"diagnostic without self-test", {0x1D, 0, 0, 0, 0, 0}, HOST_SCSI_DATA_NONE, 0, 2, 0, 8, 5, 0x2400},
        {"unmap while it is off", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, HOST_SCSI_DATA_TO_DEVICE, 24, 2, 0, 8, 5, 0x2000},
    };
    enable_unmap = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hostctl::scsi_io io = run(r.cdb, r.dir, r.len ? data.data() : nullptr, r.len, 0);
        outcome o = outcome_of(io);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.host, r.host);
        EXPECT_EQ(o.driver, r.driver);
        if (r.status) {
            EXPECT_EQ(io.sense[0], 0x70);
            EXPECT_EQ(o.key, r.key);
            EXPECT_EQ(o.asc, r.asc);
        }
    }
    // The field pointer names the byte and bit of the field at fault.
    hostctl::scsi_io io = run({0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, in, data.data(), kSector, 0);
    EXPECT_EQ(io.sense[15], 0xC0 | 0x08 | 7);
    EXPECT_EQ(io.sense[17], 1);
    EXPECT_EQ(port().cmds_failed, 9u) << "every CHECK CONDITION counts as failed";
}

TEST_F(ScsiTest, MediaErrorReachesTheHostWithItsSense) {
    // A read whose block request fails: the completion maps it to HARDWARE ERROR sense data that
    // the host receives as sense, not as a lost connection.
    std::vector<u8> out = pattern(40, 4, 1);
    ASSERT_EQ(rw(true, 10, 40, 4, out.data()).result, 0u);
    // A failed log fails every request the store takes from now on.
    qtx_log *l = &device()->log;
    const u32 was = __atomic_exchange_n(&l->state.state, (u32)QTX_LOG_UNRECOVERABLE_ERROR, __ATOMIC_SEQ_CST);
    std::vector<u8> in(4 * kSector);
    hostctl::scsi_io io = rw(false, 10, 40, 4, in.data());
    __atomic_store_n(&l->state.state, was, __ATOMIC_SEQ_CST);
    outcome o = outcome_of(io);
    EXPECT_EQ(o.status, 2u);
    EXPECT_EQ(o.host, 0u);
    EXPECT_EQ(o.driver, 8u);
    EXPECT_EQ(o.key, 4);
    EXPECT_EQ(o.asc, 0x1100);
    EXPECT_EQ(unit()->io[QTX_SCSI_IO_READ].errors, 1u);
}

TEST_F(ScsiTest, CommandThatOutlivesItsTimeOutIsAbortedAndTheUnitGoesOn) {
    std::vector<u8> out = pattern(300, 8, 1);
    ASSERT_EQ(rw(true, 10, 300, 8, out.data()).result, 0u);
    // The data must come from the NAND: a power cycle leaves nothing in the write path.
    ASSERT_EQ(detach(0), 0);
    ASSERT_EQ(attach(0, QTX_ATTACH_EXPORT), 0);

    hostctl::scsi_set_default_timeout(100);
    const auto before = hostctl::scsi_eh_stats();
    model().hold_completions(0, true);
    std::vector<u8> in(out.size());
    std::atomic<bool> done{false};
    hostctl::scsi_io io;
    std::thread t([&] {
        io = rw(false, 10, 300, 8, in.data());
        done = true;
    });
    // The abort waits for the store to end the request; the board goes on once it was asked.
    EXPECT_TRUE(until([&] { return hostctl::scsi_eh_stats().aborts > before.aborts; }));
    EXPECT_FALSE(done.load());
    model().hold_completions(0, false);
    hostctl::scsi_set_default_timeout(30000);
    t.join();
    EXPECT_EQ(io.result, 0u) << "the retry after the abort succeeds";
    EXPECT_GE(io.attempts, 2);
    EXPECT_EQ(in, out);
    const auto after = hostctl::scsi_eh_stats();
    EXPECT_GE(after.timeouts, before.timeouts + 1);
    EXPECT_EQ(after.device_resets, before.device_resets) << "the abort sufficed";
    EXPECT_EQ(port().aborts, 1u);
    EXPECT_EQ(unit()->aborted_submitted, 1u);
    EXPECT_EQ(unit()->io[QTX_SCSI_IO_READ].aborts, 1u);
    // The unit goes on.
    std::vector<u8> again(out.size());
    EXPECT_EQ(rw(false, 16, 300, 8, again.data()).result, 0u);
    EXPECT_EQ(again, out);
}

TEST_F(ScsiTest, ResetEscalationEndsWithTheUnitUsable) {
    std::vector<u8> out = pattern(500, 4, 2);
    ASSERT_EQ(rw(true, 10, 500, 4, out.data()).result, 0u);
    ASSERT_EQ(detach(0), 0);
    ASSERT_EQ(attach(0, QTX_ATTACH_EXPORT), 0);
    struct row {
        int skipped;  // steps taken as failed
        uint64_t hostctl::scsi_eh_counts::*step;
        u64 qtx_port_counters::*counter;
    };
    const row rows[] = {
        {1, &hostctl::scsi_eh_counts::device_resets, &qtx_port_counters::device_resets},
        {2, &hostctl::scsi_eh_counts::bus_resets, &qtx_port_counters::bus_resets},
        {3, &hostctl::scsi_eh_counts::host_resets, &qtx_port_counters::host_resets},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.skipped);
        const auto before = hostctl::scsi_eh_stats();
        const u64 resets = port().*r.counter;
        hostctl::scsi_set_default_timeout(100);
        hostctl::scsi_eh_skip_steps(r.skipped);
        model().hold_completions(0, true);
        std::vector<u8> in(out.size());
        hostctl::scsi_io io;
        std::thread t([&] { io = rw(false, 10, 500, 4, in.data()); });
        EXPECT_TRUE(until([&] { return hostctl::scsi_eh_stats().*r.step > before.*r.step; }));
        model().hold_completions(0, false);
        hostctl::scsi_set_default_timeout(30000);
        t.join();
        EXPECT_EQ(io.result, 0u);
        EXPECT_EQ(in, out);
        EXPECT_EQ(port().*r.counter, resets + 1);
        EXPECT_TRUE(qtxtest::log_has_in_order({"SCSI LUN Reset, target 0, LUN 0"}));
    }
    EXPECT_EQ(unit()->resets, 3u);
    EXPECT_EQ(outcome_of(run({0, 0, 0, 0, 0, 0})).status, 0u);
}

TEST_F(ScsiTest, DetachEndsEveryCommandPendingOrSubmittedOnce) {
    std::vector<u8> out = pattern(0, 64, 1);
    ASSERT_EQ(rw(true, 10, 0, 64, out.data()).result, 0u);
    ASSERT_EQ(detach(0), 0);
    ASSERT_EQ(attach(0, QTX_ATTACH_EXPORT), 0);

    constexpr int kCommands = 12;
    model().hold_completions(0, true);
    std::vector<std::vector<u8>> in(kCommands, std::vector<u8>(4 * kSector));
    std::vector<hostctl::scsi_io> ios(kCommands);
    std::vector<std::thread> ts;
    for (int i = 0; i < kCommands; i++)
        ts.emplace_back([&, i] { ios[i] = rw(false, 10, 4u * i, 4, in[i].data()); });
    EXPECT_TRUE(until([&] { return hostctl::scsi_commands_live() == kCommands; }));
    std::atomic<int> rc{1};
    std::thread d([&] { rc = detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT); });
    // Stopped, the unit takes nothing more; its destruction waits for what the board holds.
    EXPECT_TRUE(until([&] { return unit() == nullptr; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    model().hold_completions(0, false);
    d.join();
    EXPECT_EQ(rc.load(), 0);
    for (auto &t : ts) t.join();
    EXPECT_EQ(hostctl::scsi_commands_live(), 0);
    for (int i = 0; i < kCommands; i++) {
        SCOPED_TRACE(i);
        // Each ended once: with its data, or (the unit stopped before its retry) as one the unit
        // no longer takes.
        outcome o = outcome_of(ios[i]);
        if (o.status == 0 && o.host == 0)
            EXPECT_EQ(in[i], std::vector<u8>(out.begin() + 4 * kSector * i, out.begin() + 4 * kSector * (i + 1)));
        else
            EXPECT_TRUE(o.host == HOST_SCSI_DID_NO_CONNECT || o.host == HOST_SCSI_DID_TIME_OUT) << o.host;
    }
    EXPECT_TRUE(hostctl::scsi_devices().empty());
}

TEST_F(ScsiTest, StatisticsTextsCountSinceTheLastReading) {
    std::vector<u8> out = pattern(10, 2, 1);
    ASSERT_EQ(rw(true, 10, 10, 2, out.data()).result, 0u);
    ASSERT_EQ(rw(false, 10, 10, 2, out.data()).result, 0u);
    char text[512];
    qtx_scsi_lu *lu = unit();
    ASSERT_GT(kqtx_scsi_lu_stats_text(lu, "values", text, sizeof text), 0);
    EXPECT_NE(std::string(text).find(".tot_queued                    2\n"), std::string::npos) << text;
    kqtx_scsi_lu_stats_text(lu, "values", text, sizeof text);
    EXPECT_NE(std::string(text).find(".tot_queued                    0\n"), std::string::npos) << text;
    kqtx_scsi_lu_stats_text(lu, "write", text, sizeof text);
    EXPECT_EQ(std::string(text).substr(0, 19), "write      0      0") << text;
    EXPECT_NE(std::string(text).find(" 1024 "), std::string::npos) << text;
    kqtx_scsi_lu_stats_text(lu, "write", text, sizeof text);
    EXPECT_NE(std::string(text).find("                    0                    0"), std::string::npos) << text;
}

}  // namespace
}  // namespace scsitest

namespace scsitest {
namespace {

TEST_F(ScsiTest, AnswersAreCutToTheAllocationAndEdgesOfTheCommandSet) {
    enable_unmap = 1;
    u8 buf[256];
    auto in = [&](std::vector<u8> cdb, u32 len) {
        std::memset(buf, 0xEE, sizeof buf);
        return run(std::move(cdb), HOST_SCSI_DATA_FROM_DEVICE, buf, len, 0);
    };
    // INQUIRY: the first 5 bytes only; the page list with unmap on has 7 pages.
    hostctl::scsi_io io = in({0x12, 0, 0, 0, 5, 0}, 36);
    EXPECT_EQ(io.result, 0u);
    EXPECT_EQ(io.resid, 31u);
    EXPECT_EQ(buf[3], 0x02) << "response data format 2";
    EXPECT_EQ(buf[5], 0xEE);
    io = in({0x12, 1, 0, 0, 255, 0}, 255);
    EXPECT_EQ(255 - io.resid, 11u);
    EXPECT_EQ(buf[10], 0xB2);
    // MODE SENSE(6) of every page: 52 bytes, mode data length 51.
    io = in({0x1A, 0, 0x3F, 0, 255, 0}, 255);
    EXPECT_EQ(255 - io.resid, 52u);
    EXPECT_EQ(buf[0], 51);
    EXPECT_EQ(outcome_of(in({0x1A, 0, 0x1C, 0, 255, 0}, 255)).asc, 0x2400);
    // READ CAPACITY(16).
    io = in({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    EXPECT_EQ(32 - io.resid, 16u);
    EXPECT_EQ(buf[7], (kBlocks - 1) & 0xFF);
    EXPECT_EQ(buf[14], 0x80);
    // READ(6) of length 0 reads 256 blocks.
    std::vector<u8> big(256 * kSector);
    hostctl::scsi_io r6 = run(rw_cdb(false, 6, 0, 0), HOST_SCSI_DATA_FROM_DEVICE, big.data(), (u32)big.size(), 0);
    EXPECT_EQ(r6.result, 0u);
    EXPECT_EQ(unit()->io[QTX_SCSI_IO_READ].bytes, 256u * kSector);

    // UNMAP: a list shorter than its header; a second descriptor out of range discards nothing.
    std::vector<u8> out = pattern(0, 32, 4);
    ASSERT_EQ(rw(true, 10, 0, 32, out.data()).result, 0u);
    std::vector<u8> list(40, 0);
    EXPECT_EQ(outcome_of(run({0x42, 0, 0, 0, 0, 0, 0, 0, 4, 0}, HOST_SCSI_DATA_TO_DEVICE, list.data(), 4, 0)).asc,
              0x1A00);
    list[3] = 32;  // two descriptors
    list[8 + 15] = 0;
    list[8 + 11] = 8;                     // [0, 8)
    list[24 + 6] = 0x08;                  // LBA 2048 ...
    list[24 + 11] = 1;                    // ... one block: past the end
    EXPECT_EQ(outcome_of(run({0x42, 0, 0, 0, 0, 0, 0, 0, 40, 0}, HOST_SCSI_DATA_TO_DEVICE, list.data(), 40, 0)).asc,
              0x2100);
    std::vector<u8> back(32 * kSector);
    ASSERT_EQ(rw(false, 10, 0, 32, back.data()).result, 0u);
    EXPECT_EQ(back, out) << "nothing was discarded";
    // GET LBA STATUS with room for one descriptor counts every range to the end.
    io = in({0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0}, 24);
    EXPECT_EQ(io.result, 0u);
    EXPECT_EQ(24 - io.resid, 24u);
    EXPECT_EQ(buf[3], 16 * 2 + 4) << "a mapped range and the unmapped rest";
    EXPECT_EQ(buf[8 + 12], 0) << "mapped";
    EXPECT_EQ(unit()->io[QTX_SCSI_IO_UNMAP].completions, 0u);
}

// An answer or a context the heap refuses ends the command with an error at its first try, for
// the host to retry within its own count of tries: a busy answer would be queued again for as long
// as the memory stays short.
TEST_F(ScsiTest, CommandsThatCannotGetMemoryEndWithAnError) {
    enable_unmap = 1;
    std::vector<u8> out = pattern(0, 8, 2);
    ASSERT_EQ(rw(true, 10, 0, 8, out.data()).result, 0u);
    u8 buf[4096];
    std::vector<u8> list(24, 0);
    list[1] = 22;
    list[3] = 16;
    list[8 + 11] = 8;  // [0, 8)
    struct row {
        const char *what;
        std::vector<u8> cdb;
        int dir;
        u8 *data;
        u32 len;
    };
    const row rows[] = {
        {"GET LBA STATUS", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, HOST_SCSI_DATA_FROM_DEVICE, buf,
         sizeof buf},
        {"REPORT LUNS", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, HOST_SCSI_DATA_FROM_DEVICE, buf, sizeof buf},
        {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, HOST_SCSI_DATA_TO_DEVICE, list.data(), 24},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const u64 errors = unit()->io[QTX_SCSI_IO_OTHER].errors;
        hostctl::heap_fail(0, 1000);
        hostctl::scsi_io io = run(r.cdb, r.dir, r.data, r.len, 0);
        hostctl::heap_fail(0, 0);
        EXPECT_EQ(outcome_of(io).host, HOST_SCSI_DID_TIME_OUT);
        EXPECT_EQ(io.attempts, 1);
        EXPECT_EQ(unit()->io[QTX_SCSI_IO_OTHER].errors, errors + 1);
        // With the memory there again, the command goes through.
        EXPECT_EQ(run(r.cdb, r.dir, r.data, r.len, 0).result, 0u);
    }
    EXPECT_EQ(unit()->io[QTX_SCSI_IO_UNMAP].completions, 1u) << "only the UNMAP that had its memory discarded";
}

}  // namespace
}  // namespace scsitest
