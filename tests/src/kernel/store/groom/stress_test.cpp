// Random overwrites far past the device's capacity with the groomer copying the valid packets of
// the LEBs it empties: every block written carries its LBA and a write counter, so a block that
// reads back old data, data of another LBA, or data after a trim is caught, whatever path brought
// it there. Trims are mixed in; a clean detach and attach follow each round, and one round ends
// in a power cut. The short run is in the default suite; QTX_GROOM_STRESS_FULL makes it long.
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "attach_fixture.h"
#include "store/io/discard.h"
#include "store/log/lebnote.h"

namespace {

using namespace storetest;
using qtxtest::until;

#ifdef QTX_GROOM_STRESS_FULL
constexpr u32 kRounds = 12;
constexpr u32 kCapacities = 10;  // device capacities of single-block writes over all rounds
#else
constexpr u32 kRounds = 3;
constexpr u32 kCapacities = 3;
#endif
constexpr u32 kPowerCutRound = kRounds / 2;

// The device's sectors, against the log's 16 LEBs: little spare, so the groomer must copy.
constexpr u64 kSectors = 4000;

class GroomStressTest : public FormattedTest {
  protected:
    qtx_log *dlog() { return &device()->log; }
    qtx_groomer *groomer() { return qtx_gc_groomer(dlog()->gc, 0); }

    static void stamp(u8 *p, u64 lba, u64 counter) {
        std::memcpy(p, &lba, 8);
        std::memcpy(p + 8, &counter, 8);
        for (u32 i = 16; i < kSector; i++) p[i] = static_cast<u8>(lba * 131 + counter * 7 + i);
    }
    // One host operation: a write of one block (count 0) or a trim of `count` blocks.
    struct op {
        u64 lba;
        u32 count;
    };
    // The operations in order on one driver thread; each acknowledged one is remembered. 0 or the
    // first failure, with the index of the operation that failed.
    int run(const std::vector<op> &ops, size_t *failed) {
        qtx_device *d = device();
        dbuf b(kSector);
        return on_driver_thread([&] {
            for (size_t i = 0; i < ops.size(); i++) {
                const op &o = ops[i];
                int rc;
                if (o.count) {
                    rc = qtx_discard_range(d, nullptr, o.lba, o.count, 1);
                    if (!rc)
                        for (u32 k = 0; k < o.count; k++) want_[o.lba + k] = 0;
                } else {
                    const u64 c = ++counter_;
                    stamp(b.p, o.lba, c);
                    rc = qtx_blk_write_blocks(d, o.lba, 1, b.p);
                    if (!rc) want_[o.lba] = c;
                }
                if (rc) {
                    *failed = i;
                    return rc;
                }
            }
            return 0;
        });
    }
    // Every block reads back as its last acknowledged write, a trimmed one as zeros.
    void verify(const char *when) {
        qtx_device *d = device();
        ASSERT_NE(d, nullptr) << when;
        dbuf b(kSector);
        std::vector<u8> zero(kSector, 0), expect(kSector);
        u64 bad = 0;
        for (auto &[lba, c] : want_) {
            std::memset(b.p, 0xEE, kSector);
            ASSERT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(d, lba, 1, b.p); }), 0) << when << " LBA " << lba;
            if (c) stamp(expect.data(), lba, c);
            const u8 *w = c ? expect.data() : zero.data();
            if (std::memcmp(b.p, w, kSector) != 0) {
                u64 got_lba = 0, got_c = 0;
                std::memcpy(&got_lba, b.p, 8);
                std::memcpy(&got_c, b.p + 8, 8);
                if (bad++ < 5)
                    ADD_FAILURE() << when << ": LBA " << lba << " wants write " << c << ", reads LBA " << got_lba
                                  << " write " << got_c;
            }
        }
        EXPECT_EQ(bad, 0u) << when;
    }

    std::map<u64, u64> want_;  // LBA -> counter of its last acknowledged write, 0 trimmed
    u64 counter_ = 0;
};

// The long run's copy takes a suite name of its own: ctest keys a test's label by its name, and
// the short run's copy of the same name would take the "sweep" label too and leave the dev suite.
#ifdef QTX_GROOM_STRESS_FULL
using GroomStressTestLong = GroomStressTest;
#define QTX_GROOM_STRESS_SUITE GroomStressTestLong
#else
#define QTX_GROOM_STRESS_SUITE GroomStressTest
#endif

TEST_F(QTX_GROOM_STRESS_SUITE, VersionStampedOverwritesSurviveGroomingDetachesAndAPowerCut) {
    // Trims leave notes, so that they last through the power cut too; the footers' runs serve the
    // rescan, so the groomer's runs are read back through them.
    format_options = [](qtx_format_request &r) {
        r.fast_rescan = 1;
        r.persistent_trim = 1;
    };
    ASSERT_EQ(format(kSectors), 0);
    ASSERT_EQ(attach(), 0);
    std::mt19937_64 rng(0x9e3779b97f4a7c15ull);
    const u64 per_round = kCapacities * kSectors / kRounds;
    u64 written = 0, copied = 0, moved = 0, superseded = 0;
    // What the channel itself counted of the groomer's appends since the board came up.
    auto channel_copied = [&] {
        return __atomic_load_n(&chan()->type_stats[QTX_REQ_APPEND].groomer_bytes, __ATOMIC_SEQ_CST);
    };
    u64 channel_at_attach = channel_copied();
    // The figures of one groomer, taken before it goes with its device.
    auto take = [&] {
        qtx_groomer *g = groomer();
        ASSERT_NE(g, nullptr);
        // Besides its copies, the groomer appends the three notes of each reclaim. An append the
        // channel has completed is recorded by the groomer soon after.
        auto notes = [&] {
            return 3ull * QTX_LEB_NOTE_BYTES * __atomic_load_n(&dlog()->reclaimed_count, __ATOMIC_SEQ_CST);
        };
        EXPECT_TRUE(until([&] {
            return __atomic_load_n(&g->writes_completed, __ATOMIC_SEQ_CST) ==
                       __atomic_load_n(&g->writes_issued, __ATOMIC_SEQ_CST) &&
                   channel_copied() - channel_at_attach ==
                       __atomic_load_n(&dlog()->groomed_bytes, __ATOMIC_SEQ_CST) + notes();
        })) << "Data copied " << dlog()->groomed_bytes << " and the reclaims' notes " << notes()
            << " are what the channel appended for the groomer, " << channel_copied() - channel_at_attach;
        nexora_spin_lock(&g->lock);
        const u64 bytes = dlog()->groomed_bytes, w = g->packets_written, m = g->packets_moved,
                  s = g->packets_superseded;
        nexora_spin_unlock(&g->lock);
        EXPECT_EQ(bytes, w * dlog()->sizes.packet_size) << "Data copied is what the groomer appended";
        EXPECT_EQ(w, m + s);
        copied += w;
        moved += m;
        superseded += s;
    };
    for (u32 round = 0; round < kRounds; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::vector<op> ops;
        for (u64 i = 0; i < per_round; i++) {
            const u64 lba = rng() % kSectors;
            if (rng() % 64 == 0) {
                const u32 n = 1 + static_cast<u32>(rng() % 16);
                ops.push_back({lba, static_cast<u32>(std::min<u64>(n, kSectors - lba))});
            } else {
                ops.push_back({lba, 0});
                written++;
            }
        }
        size_t failed = 0;
        ASSERT_EQ(run(ops, &failed), 0) << "operation " << failed;
        ASSERT_NO_FATAL_FAILURE(verify("before the detach"));
        take();
        if (round == kPowerCutRound) {
            power_cut();
            channel_at_attach = channel_copied();
            ASSERT_EQ(attach(), 0);
            ASSERT_NO_FATAL_FAILURE(verify("after the power cut"));
        } else {
            ASSERT_EQ(detach(), 0);
            channel_at_attach = channel_copied();
            ASSERT_EQ(attach(), 0);
            ASSERT_NO_FATAL_FAILURE(verify("after the attach"));
        }
    }
    EXPECT_GE(written, (kCapacities - 1) * kSectors);
    EXPECT_GT(copied, kSectors / 4) << "the groomer copied valid data";
    EXPECT_GT(moved, 0u);
    RecordProperty("packets_copied", static_cast<int>(copied));
    RecordProperty("packets_superseded", static_cast<int>(superseded));
}

}  // namespace
