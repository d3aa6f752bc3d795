// The SCSI tests' board: a formatted model board whose device is attached with its logical unit,
// the host port set up as the module's storage-interface step sets it up, and commands issued the
// way the host's users issue them, through the host's SCSI mid-layer to the file's device.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "ctl/hostctl_scsi.h"
#include "device/attach_fixture.h"
#include "scsi/scsi.h"

namespace scsitest {

using namespace storetest;

constexpr u64 kBlocks = 2048;

// A result word taken apart.
struct outcome {
    u32 status, host, driver;
    u8 key;
    u16 asc;
};
inline outcome outcome_of(const hostctl::scsi_io &io) {
    return {io.result & 0xFF, (io.result >> 16) & 0xFF, io.result >> 24, static_cast<u8>(io.sense[2] & 0x0F),
            static_cast<u16>(io.sense[12] << 8 | io.sense[13])};
}

inline void put_be(std::vector<u8> &cdb, size_t at, u64 v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8) cdb[at + i] = static_cast<u8>(v);
}
// READ or WRITE of a CDB size (6, 10, 12, 16).
inline std::vector<u8> rw_cdb(bool write, int size, u64 lba, u32 count) {
    std::vector<u8> c(size, 0);
    switch (size) {
    case 6:
        c[0] = write ? 0x0A : 0x08;
        put_be(c, 1, lba, 3);
        c[4] = static_cast<u8>(count);
        break;
    case 10:
        c[0] = write ? 0x2A : 0x28;
        put_be(c, 2, lba, 4);
        put_be(c, 7, count, 2);
        break;
    case 12:
        c[0] = write ? 0xAA : 0xA8;
        put_be(c, 2, lba, 4);
        put_be(c, 6, count, 4);
        break;
    default:
        c[0] = write ? 0x8A : 0x88;
        put_be(c, 2, lba, 8);
        put_be(c, 10, count, 4);
        break;
    }
    return c;
}

class ScsiTest : public FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        saved_unmap_ = enable_unmap;
        hostctl::scsi_set_default_timeout(30000);
        hostctl::scsi_eh_skip_steps(0);
        ASSERT_EQ(format(kBlocks), 0);
        // Synchronous paths of the store (the discard's note, the flush) would wait for the
        // worker's idle time-out without it.
        start_kicker();
        ASSERT_EQ(attach(0, QTX_ATTACH_EXPORT), 0);
        name_ = "qtxsd" + std::to_string(pipeline()->number);
        // The host reads the capacity of a device that appears; a test changes the module's
        // parameters only after that.
        ASSERT_TRUE(qtxtest::until([&] { return hostctl::scsi_capacity(name_, nullptr, nullptr); }));
    }
    void TearDown() override {
        if (board_ && device()) {
            EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        stop_kicker();
        EXPECT_TRUE(hostctl::scsi_devices().empty());
        EXPECT_EQ(hostctl::scsi_hosts_live(), 0) << "a host outlived its last unit";
        EXPECT_EQ(hostctl::scsi_stray_completions(), stray_) << "a command was finished twice";
        hostctl::scsi_set_default_timeout(30000);
        enable_unmap = saved_unmap_;
        FormattedTest::TearDown();
    }

    // Runs a command on the unit's device.
    hostctl::scsi_io run(std::vector<u8> cdb, int dir = HOST_SCSI_DATA_NONE, void *data = nullptr, u32 len = 0,
                         int retries = 3) {
        hostctl::scsi_io io;
        io.cdb = std::move(cdb);
        io.direction = dir;
        io.data = data;
        io.len = len;
        io.retries = retries;
        EXPECT_EQ(hostctl::scsi_execute(name_, &io), 0);
        return io;
    }
    hostctl::scsi_io rw(bool write, int size, u64 lba, u32 count, u8 *data) {
        return run(rw_cdb(write, size, lba, count), write ? HOST_SCSI_DATA_TO_DEVICE : HOST_SCSI_DATA_FROM_DEVICE, data,
                   count * kSector);
    }
    static std::vector<u8> pattern(u64 lba, u32 count, u32 gen) {
        std::vector<u8> b(size_t{count} * kSector);
        for (u32 k = 0; k < count; k++) fill(b.data() + size_t{k} * kSector, lba + k, gen);
        return b;
    }
    qtx_port_counters port() {
        qtx_port_counters c{};
        EXPECT_TRUE(kqtx_port_scsi_counters(pipeline()->number, &c));
        return c;
    }
    qtx_scsi_lu *unit() { return kqtx_scsi_lu_lookup_from_tid_lun(pipeline()->number, 0); }

    std::string name_;
    int saved_unmap_ = 0;
    uint64_t stray_ = hostctl::scsi_stray_completions();
};

}  // namespace scsitest
