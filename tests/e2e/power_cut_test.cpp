// Power cuts from outside: a store set up by hostsim's --provision takes a stamped pattern through
// its unit dev/qtxsd0 from this process, hostsim cuts the board's power at a chosen NAND operation
// and is killed with SIGKILL, and hostsim started again on the same state attaches the store. Every
// sector whose write was acknowledged reads back as written, and the one write under way at the
// cut is either wholly old or wholly new in each of its sectors. A clean stop (a detach with a
// checkpoint) and a start after it keep the data too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "stamped_sector.h"

namespace fs = std::filesystem;

namespace {

using e2e::temp_root;

constexpr int kWaitMs = 900000;
constexpr size_t kSector = e2e::kStampedSector;
constexpr size_t kSectorsPerWrite = 8;
constexpr uint64_t kUnitSectors = 2048;  // the span the workload writes over, again and again
constexpr int kWrites = 160;

// hostsim on a board spec, with --provision or without.
struct hostsim : e2e::hostsim {
    hostsim(const fs::path &top, const fs::path &state, const std::string &board, bool provision = false)
        : e2e::hostsim(top, state, board, provision ? std::vector<std::string>{"--provision"} : std::vector<std::string>{},
                       kWaitMs) {}
};

// The workload's plan: write k covers sectors first(k) .. first(k) + 7, stamped with counter k + 1.
uint64_t first_sector(int k) { return (e2e::stamp_mix(static_cast<uint64_t>(k) + 17) % (kUnitSectors / kSectorsPerWrite)) * kSectorsPerWrite; }

// What the writer saw: the writes acknowledged (in order) and whether one was under way when it stopped.
struct writer_log {
    std::atomic<int> acknowledged{0};
};

void run_writes(const fs::path &unit, writer_log *log) {
    const int fd = open(unit.c_str(), O_RDWR);
    if (fd < 0) return;
    std::vector<uint8_t> buf(kSector * kSectorsPerWrite);
    for (int k = 0; k < kWrites; k++) {
        const uint64_t first = first_sector(k);
        for (size_t s = 0; s < kSectorsPerWrite; s++) e2e::fill_stamped_sector(&buf[s * kSector], first + s, static_cast<uint64_t>(k) + 1);
        if (pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(first * kSector)) != static_cast<ssize_t>(buf.size()))
            break;
        if (fsync(fd) != 0) break;
        log->acknowledged.store(k + 1);
    }
    close(fd);
}

// Every sector against the plan: acknowledged writes are there (the newest for each sector), and
// the one write that may have been under way shows whole sectors of the old or the new stamp.
void check_unit(const fs::path &unit, int acknowledged) {
    std::map<uint64_t, uint64_t> newest;  // sector -> counter of its last acknowledged write
    for (int k = 0; k < acknowledged; k++)
        for (size_t s = 0; s < kSectorsPerWrite; s++) newest[first_sector(k) + s] = static_cast<uint64_t>(k) + 1;
    std::map<uint64_t, uint64_t> pending;
    if (acknowledged < kWrites)
        for (size_t s = 0; s < kSectorsPerWrite; s++) pending[first_sector(acknowledged) + s] = static_cast<uint64_t>(acknowledged) + 1;

    const int fd = open(unit.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << unit;
    std::vector<uint8_t> all(kUnitSectors * kSector);
    ASSERT_EQ(pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    close(fd);
    int bad = 0;
    for (uint64_t lba = 0; lba < kUnitSectors && bad < 8; lba++) {
        e2e::sector_stamp st{};
        const bool whole = e2e::read_sector_stamp(&all[lba * kSector], &st);
        const uint64_t want = newest.count(lba) ? newest[lba] : 0;
        const bool ok = whole && (st.counter == 0 || st.lba == lba) &&
                        (st.counter == want || (pending.count(lba) && st.counter == pending[lba]));
        if (!ok) {
            ADD_FAILURE() << "sector " << lba << ": " << (whole ? "" : "torn, ") << "stamp lba " << st.lba << " count "
                          << st.counter << ", acknowledged count " << want;
            ++bad;
        }
    }
}

std::string copy_state(const fs::path &from, const fs::path &to) {
    // The NAND files are sparse: a plain copy would write out their holes.
    const std::string cmd = "cp -r --sparse=always " + from.string() + " " + to.string();
    return system(cmd.c_str()) == 0 ? "" : "copy of the state failed";
}

class PowerCutFromOutside : public ::testing::Test {
  protected:
    // One store set up for all the cut points, and the board's NAND operations once its unit is
    // up and after the workload, counted in a run without a cut.
    static void SetUpTestSuite() {
        root_ = new temp_root;
        const fs::path state = root_->dir / "template";
        hostsim h(root_->dir / "setup", state, "gen3", true);
        if (!h.started() || !fs::exists(h.unit()) || !h.stop()) {
            setup_error_ = "provisioning failed:\n" + h.text();
            return;
        }
        const fs::path copy = root_->dir / "count";
        if (std::string e = copy_state(state, copy); !e.empty()) {
            setup_error_ = e;
            return;
        }
        hostsim c(root_->dir / "count-top", copy, "gen3");
        if (!c.started() || !c.unit_up()) {
            setup_error_ = "counting run failed:\n" + c.text();
            return;
        }
        load_ops_ = c.nand_ops_now();
        writer_log w;
        run_writes(c.unit(), &w);
        if (w.acknowledged.load() != kWrites) {
            setup_error_ = "the workload failed without a cut:\n" + c.text();
            return;
        }
        work_ops_ = c.nand_ops_now();
        c.stop();
        fs::remove_all(copy);
        if (work_ops_ <= load_ops_) setup_error_ = "the workload counted no NAND operation:\n" + c.text();
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

    static temp_root *root_;
    static std::string setup_error_;
    static uint64_t load_ops_, work_ops_;
};
temp_root *PowerCutFromOutside::root_ = nullptr;
std::string PowerCutFromOutside::setup_error_;
uint64_t PowerCutFromOutside::load_ops_ = 0, PowerCutFromOutside::work_ops_ = 0;

// The cut points, as shares of the workload's NAND operations, and the tear of the program under
// way.
struct cut_case {
    int share_percent;
    const char *tear;
};

TEST_F(PowerCutFromOutside, AcknowledgedWritesSurviveACutAndAKill) {
    const cut_case cases[] = {{5, "tear=prefix"}, {40, "tear=uncorrectable"}, {80, "tear=prefix:100"}};
    int n = 0;
    for (const cut_case &c : cases) {
        const uint64_t at = load_ops_ + (work_ops_ - load_ops_) * static_cast<uint64_t>(c.share_percent) / 100;
        SCOPED_TRACE("cut after " + std::to_string(at) + " NAND operations, " + c.tear);
        const fs::path state = root_->dir / ("cut" + std::to_string(n));
        ASSERT_EQ(copy_state(root_->dir / "template", state), "");
        int acknowledged = 0;
        {
            const fs::path top = root_->dir / ("cut-top" + std::to_string(n));
            hostsim h(top, state, "gen3,cut-ops=" + std::to_string(at) + "," + c.tear);
            ASSERT_TRUE(h.started()) << h.text();
            ASSERT_TRUE(h.unit_up()) << h.text();
            writer_log w;
            std::thread writer(run_writes, h.unit(), &w);
            // The writes stop at the cut: the board answers no more.
            bool cut = false;
            for (int i = 0, idle = 0; i < kWaitMs / 100 && !cut && idle < 300; i++) {
                cut = h.text().find("hostsim: board 0: ") != std::string::npos;
                if (w.acknowledged.load() == kWrites) idle++;
                usleep(100000);
            }
            h.kill_now();
            writer.join();
            acknowledged = w.acknowledged.load();
            // Without the cut the board's page buffers die unflushed with the process: no case here.
            ASSERT_TRUE(cut) << h.text();
            EXPECT_LT(acknowledged, kWrites) << h.text();
        }
        {
            const fs::path top = root_->dir / ("after-top" + std::to_string(n));
            hostsim h(top, state, "gen3");
            ASSERT_TRUE(h.started()) << h.text();
            ASSERT_TRUE(h.unit_up()) << h.text();
            check_unit(h.unit(), acknowledged);
            // A clean stop detaches with a checkpoint, which the next start attaches from.
            EXPECT_TRUE(h.stop()) << h.text();
            EXPECT_NE(h.text().find("Writing metadata starting at EB"), std::string::npos) << h.text();
        }
        {
            const fs::path top = root_->dir / ("clean-top" + std::to_string(n));
            hostsim h(top, state, "gen3");
            ASSERT_TRUE(h.started()) << h.text();
            ASSERT_TRUE(h.unit_up()) << h.text();
            EXPECT_NE(h.text().find("Found metadata in EBs"), std::string::npos) << h.text();
            check_unit(h.unit(), acknowledged);
            EXPECT_TRUE(h.stop()) << h.text();
        }
        fs::remove_all(state);
        n++;
    }
}

}  // namespace
