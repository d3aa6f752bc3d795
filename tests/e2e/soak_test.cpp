// Power cut after power cut on one store, from outside: hostsim started again and again on the
// same state, a stamped pattern written through dev/qtxsd0 by this process, the board's power cut
// at a NAND operation drawn at random past the attach (a program under way torn in one of the
// ways the board offers) and hostsim killed with SIGKILL. At every start the unit must come back
// with every acknowledged write of every earlier cycle, the one write under way at a cut whole
// in each sector (old or new), and the log must show no failure to map a request's buffer.
//
// Slow (dozens of hostsim starts): label "soak", outside the default test run. QTX_SOAK_CYCLES
// sets the number of cycles (50 by default), QTX_SOAK_SEED the draw.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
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
constexpr uint64_t kUnitSectors = 4096;  // the span the writes go over, again and again
constexpr int kWritesPerCycle = 400;

struct hostsim : e2e::hostsim {
    hostsim(const fs::path &top, const fs::path &state, const std::string &board, bool provision = false)
        : e2e::hostsim(top, state, board, provision ? std::vector<std::string>{"--provision"} : std::vector<std::string>{},
                       kWaitMs) {}
};

// The write number a sector holds, 0 for one never written (all zeros); false when it is no whole
// sector of the pattern for that LBA.
bool read_counter(const uint8_t *s, uint64_t lba, uint64_t *counter) {
    e2e::sector_stamp st;
    if (!e2e::read_sector_stamp(s, &st)) return false;
    *counter = st.counter;
    return st.counter == 0 || st.lba == lba;
}

// Write number n (from 1) covers these sectors.
uint64_t first_sector(uint64_t n) { return (e2e::stamp_mix(n + 17) % (kUnitSectors / kSectorsPerWrite)) * kSectorsPerWrite; }

// What the store must hold: each sector's newest acknowledged write, and the write under way when
// the last cycle stopped (either it or the one before may be there).
struct plan {
    std::map<uint64_t, uint64_t> newest;
    uint64_t pending = 0;
    uint64_t next = 1;
};

struct writer {
    std::atomic<uint64_t> acknowledged{0};  // the newest write number acknowledged
    std::atomic<uint64_t> issued{0};        // the write under way, 0 when none
};

void run_writes(const fs::path &unit, uint64_t from, writer *w) {
    const int fd = open(unit.c_str(), O_RDWR);
    if (fd < 0) return;
    std::vector<uint8_t> buf(kSector * kSectorsPerWrite);
    for (uint64_t n = from; n < from + kWritesPerCycle; n++) {
        const uint64_t first = first_sector(n);
        for (size_t s = 0; s < kSectorsPerWrite; s++) e2e::fill_stamped_sector(&buf[s * kSector], first + s, n);
        w->issued.store(n);
        if (pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(first * kSector)) != static_cast<ssize_t>(buf.size()))
            break;
        w->acknowledged.store(n);
        w->issued.store(0);
    }
    close(fd);
}

// Every sector against the plan; the write that was under way is then taken as what the sectors
// show. The number of sectors found wrong.
int check_unit(const fs::path &unit, plan *p) {
    const int fd = open(unit.c_str(), O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << unit;
        return 1;
    }
    std::vector<uint8_t> all(kUnitSectors * kSector);
    const ssize_t got = pread(fd, all.data(), all.size(), 0);
    close(fd);
    if (got != static_cast<ssize_t>(all.size())) {
        ADD_FAILURE() << "the unit reads " << got << " bytes";
        return 1;
    }
    const uint64_t pf = p->pending ? first_sector(p->pending) : ~0ull;
    int bad = 0;
    for (uint64_t lba = 0; lba < kUnitSectors; lba++) {
        uint64_t c = 0;
        const bool whole = read_counter(&all[lba * kSector], lba, &c);
        const uint64_t want = p->newest.count(lba) ? p->newest[lba] : 0;
        const bool pend = lba >= pf && lba < pf + kSectorsPerWrite;
        if (whole && (c == want || (pend && c == p->pending))) {
            if (pend) p->newest[lba] = c;
            continue;
        }
        if (bad++ < 8)
            ADD_FAILURE() << "sector " << lba << ": " << (whole ? "" : "torn, ") << "write " << c << ", acknowledged write "
                          << want << (pend ? ", write under way " + std::to_string(p->pending) : "");
    }
    p->pending = 0;
    return bad;
}

std::string copy_state(const fs::path &from, const fs::path &to) {
    const std::string cmd = "cp -r --sparse=always " + from.string() + " " + to.string();
    return system(cmd.c_str()) == 0 ? "" : "copy of the state failed";
}

int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

TEST(PowerCutSoak, EveryCycleComesBackWithEveryAcknowledgedWrite) {
    const int cycles = env_int("QTX_SOAK_CYCLES", 50);
    std::mt19937_64 rng(static_cast<uint64_t>(env_int("QTX_SOAK_SEED", 79)));
    temp_root root;
    const fs::path state = root.dir / "state";
    {
        hostsim h(root.dir / "setup", state, "gen3", true);
        ASSERT_TRUE(h.started() && h.unit_up() && h.stop()) << "provisioning failed:\n" << h.text();
    }
    // NAND operations of an attach and of a cycle's writes, from a run without a cut on a copy.
    uint64_t attach_ops = 0, write_ops = 0;
    {
        const fs::path copy = root.dir / "count";
        ASSERT_EQ(copy_state(state, copy), "");
        hostsim h(root.dir / "count-top", copy, "gen3");
        ASSERT_TRUE(h.started() && h.unit_up()) << h.text();
        attach_ops = h.nand_ops_now();
        writer w;
        run_writes(h.unit(), 1, &w);
        ASSERT_EQ(w.acknowledged.load(), static_cast<uint64_t>(kWritesPerCycle)) << h.text();
        write_ops = h.nand_ops_now() - attach_ops;
        ASSERT_GT(write_ops, 0u);
        h.stop();
        fs::remove_all(copy);
    }
    const char *tears[] = {"tear=prefix", "tear=uncorrectable", "tear=prefix:100", "tear=uncorrectable"};
    plan p;
    int cuts_in_writes = 0, cuts_in_attach = 0;
    for (int cycle = 0; cycle < cycles; cycle++) {
        // Past the attach's operations as the last start counted them, up to a cycle of writes on.
        const uint64_t at = attach_ops + 1 + rng() % write_ops;
        const std::string board = "gen3,cut-ops=" + std::to_string(at) + "," + tears[cycle % 4];
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ": " + board);
        const fs::path top = root.dir / ("top" + std::to_string(cycle));
        hostsim h(top, state, board);
        ASSERT_TRUE(h.started()) << h.text();
        // The board's line at the cut; the counts hostsim logs on request say "no power cut".
        auto cut_seen = [&] { return h.text().find(" NAND operations, power cut ") != std::string::npos; };
        // A cut that falls in the attach leaves no unit: the next start must bring it back.
        bool up = false;
        for (int i = 0; i < kWaitMs / 100 && !up && !cut_seen() && h.alive(); i++) {
            up = fs::exists(h.unit());
            if (!up) usleep(100000);
        }
        if (!up) {
            ASSERT_TRUE(cut_seen()) << "the unit did not come back\n" << h.text();
            h.kill_now();
            cuts_in_attach++;
            continue;
        }
        ASSERT_EQ(check_unit(h.unit(), &p), 0) << h.text();
        // The next draw starts past what this attach took.
        const uint64_t now = h.nand_ops_now();
        writer w;
        std::thread t(run_writes, h.unit(), p.next, &w);
        bool cut = false;
        for (int i = 0, idle = 0; i < kWaitMs / 100 && !cut && idle < 50; i++) {
            cut = cut_seen();
            if (w.acknowledged.load() + 1 >= p.next + kWritesPerCycle) idle++;
            usleep(100000);
        }
        // Without a cut the board's page buffers would die unflushed with a killed process: only
        // a cut's flush keeps what was acknowledged, so a draw past the cycle's writes ends it
        // with a clean stop instead.
        if (cut) {
            h.kill_now();
        } else {
            EXPECT_TRUE(h.stop()) << h.text();
        }
        t.join();
        EXPECT_EQ(h.text().find("sgl map failed"), std::string::npos) << h.text();
        const uint64_t acked = w.acknowledged.load();
        for (uint64_t n = p.next; n <= acked; n++)
            for (size_t s = 0; s < kSectorsPerWrite; s++) p.newest[first_sector(n) + s] = n;
        p.pending = w.issued.load();
        p.next += kWritesPerCycle;
        cuts_in_writes += cut;
        if (now > 0) attach_ops = now;
        if (HasFailure()) return;
    }
    hostsim h(root.dir / "last", state, "gen3");
    ASSERT_TRUE(h.started() && h.unit_up()) << h.text();
    EXPECT_EQ(check_unit(h.unit(), &p), 0) << h.text();
    EXPECT_EQ(h.text().find("sgl map failed"), std::string::npos) << h.text();
    EXPECT_TRUE(h.stop()) << h.text();
    RecordProperty("cuts_in_writes", cuts_in_writes);
    RecordProperty("cuts_in_attach", cuts_in_attach);
    printf("soak: %d cycles, %d cuts under writes, %d cuts during the attach\n", cycles, cuts_in_writes, cuts_in_attach);
    EXPECT_GE(cuts_in_writes, cycles / 2) << "most cuts fell under the writes";
}

}  // namespace
