// The parameter store under saves from many threads at once and under power cuts placed during
// its saves: every acknowledged change survives, the store the next attach finds is the one some
// prefix of the changes left (never a mix, never an empty store in place of a written one), and
// the copies stay whole.
#include <filesystem>
#include <memory>

#include "pps_fixture.h"
#include "sweep_fixture.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

TEST_F(PpsTest, SavesFromManyThreadsAtOnceKeepBothCopiesWhole) {
    attach_fresh();
    constexpr u16 kThreads = 4, kEach = 8;
    const u64 seq0 = pps()->sequence;
    qtx_device *d = device();
    std::atomic<int> failures{0};
    {
        std::vector<std::unique_ptr<qtxtest::KThread>> threads;
        for (u16 t = 0; t < kThreads; t++)
            threads.push_back(std::make_unique<qtxtest::KThread>(
                [&, t] {
                    for (u16 i = 1; i <= kEach; i++) {
                        // Every other value goes out of line, so that saves race the sector list too.
                        const auto v = bytes(i % 2 ? 8 : 600, static_cast<u8>(t * 16 + i));
                        dbuf b(v.size());
                        std::memcpy(b.p, v.data(), v.size());
                        const qtx_pps_key k = key(static_cast<u16>(10 + t), 1, i);
                        if (qtx_pps_set_value(d, &k, b.p, static_cast<u32>(v.size()))) failures++;
                    }
                },
                "qtx-pps-set"));
    }
    EXPECT_EQ(failures.load(), 0);
    // One save per change, each into the copy after the last, with the next sequence.
    const u64 seq = pps()->sequence;
    EXPECT_EQ(seq, seq0 + kThreads * kEach);
    const tags now = copy_tags(pps()->current), before = copy_tags(pps()->current ^ 1);
    EXPECT_EQ(now.start, seq - 1);
    EXPECT_EQ(now.end, seq - 1);
    EXPECT_EQ(before.start, seq - 2);
    EXPECT_EQ(before.end, seq - 2);
    EXPECT_EQ(pps()->free_total, QTX_PPS_REGION_SECTORS - 64 - kThreads * (kEach / 2) * 2);
    power_cut();
    ASSERT_EQ(attach(), 0);
    for (u16 t = 0; t < kThreads; t++)
        for (u16 i = 1; i <= kEach; i++)
            EXPECT_EQ(get(key(static_cast<u16>(10 + t), 1, i)), bytes(i % 2 ? 8 : 600, static_cast<u8>(t * 16 + i)));
}

class PpsCutTest : public PpsOn<SweepTest> {
  protected:
    void SetUp() override {
        PpsOn<SweepTest>::SetUp();
        base_dir_ = root_.dir.string() + "-pps";
    }
    void TearDown() override {
        PpsOn<SweepTest>::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(base_dir_, ec);
    }

    // One change of the workload: a value set (or deleted when empty).
    struct change {
        qtx_pps_key k;
        std::vector<u8> v;
    };
    // The base: a store of an image three sectors long with one value out of line, detached cleanly.
    std::map<u64, std::vector<u8>> base_;
    static u64 raw(const qtx_pps_key &k) { return QTX_PPS_KEY(k.cls, k.sub, k.item); }

    void make_pps_base() {
        board_on_mode();
        ASSERT_EQ(format(kFormatSectors), 0);
        ASSERT_EQ(attach(), 0);
        for (u16 i = 1; i <= 40; i++) {
            const auto k = key(6, 1, i);
            ASSERT_EQ(set(k, bytes(8, static_cast<u8>(i))), 0);
            base_[raw(k)] = bytes(8, static_cast<u8>(i));
        }
        const auto big = key(6, 2, 1);
        ASSERT_EQ(set(big, bytes(1500, 3)), 0);
        base_[raw(big)] = bytes(1500, 3);
        ASSERT_EQ(detach(), 0);
        power_down();
        std::error_code ec;
        std::filesystem::remove_all(base_dir_, ec);
        std::filesystem::copy(root_.dir, base_dir_, std::filesystem::copy_options::recursive);
    }
    void restore_pps_base() {
        for (auto &e : std::filesystem::directory_iterator(root_.dir)) std::filesystem::remove_all(e.path());
        std::filesystem::copy(base_dir_, root_.dir, std::filesystem::copy_options::recursive);
    }

    struct cut_run {
        size_t acked = 0;
        bool cut = false;
        u64 entries = 0, nand_ops = 0;
    };
    cut_run run(const std::vector<change> &w, u64 cut_after, cut_unit unit) {
        cut_run res;
        restore_pps_base();
        board_on_mode();
        EXPECT_EQ(attach(), 0);
        model().power_mark();
        if (cut_after != kNoCut) {
            qtxboard::power_cut c;
            c.unit = unit;
            c.after = cut_after;
            c.program = kTearPrefix.program;
            c.erase = kTearPrefix.erase;
            model().arm_power_cut(c);
        }
        std::atomic<bool> done{false};
        const int threads = hostctl::live_threads();
        qtx_device *d = device();
        qtxtest::KThread runner(
            [&] {
                for (auto &c : w) {
                    if (model().power().cut) break;
                    // Values come from driver memory, as the control interface copies them in.
                    dbuf b(c.v.size() + 1);
                    if (!c.v.empty()) std::memcpy(b.p, c.v.data(), c.v.size());
                    const int rc = c.v.empty() ? qtx_pps_delete_value(d, &c.k)
                                               : qtx_pps_set_value(d, &c.k, b.p, static_cast<u32>(c.v.size()));
                    if (rc || model().power().cut) break;
                    res.acked++;
                }
                done = true;
            },
            "qtx-pps-cut");
        EXPECT_TRUE(qtxtest::until([&] { return done.load() || model().power().cut; }));
        const power_state st = model().power();
        res.cut = st.cut;
        if (res.cut) {
            qtx_chan_set_client(chan(), nullptr, nullptr);
            qtx_chan_fail(chan());
            EXPECT_TRUE(qtxtest::until([&] { return done.load() && hostctl::live_threads() <= threads; }));
        } else {
            res.entries = st.ring_entries;
            res.nand_ops = st.nand_ops;
        }
        runner.join();
        power_down();
        return res;
    }

    // The next attach finds the store some prefix of the changes left, at least the acknowledged
    // ones, with the sectors of exactly its out-of-line values taken.
    void check(const std::vector<change> &w, const cut_run &res) {
        board_on_mode();
        hostctl::log_clear();
        ASSERT_EQ(attach(), 0);
        ASSERT_TRUE(qtx_pps_is_started(device()));
        EXPECT_TRUE(log_matching("No PPS found").empty()) << "a written store was lost";
        std::map<u64, std::vector<u8>> state = base_;
        bool matched = false;
        for (size_t p = 0; p <= w.size() && !matched; p++) {
            if (p) {
                if (w[p - 1].v.empty())
                    state.erase(raw(w[p - 1].k));
                else
                    state[raw(w[p - 1].k)] = w[p - 1].v;
            }
            if (p < res.acked) continue;
            bool same = pps()->dict->count == state.size() + 4;
            u64 large = 0;
            for (auto &[k, v] : state) {
                if (!same) break;
                const qtx_pps_key pk{QTX_PPS_KEY_CLASS(k), QTX_PPS_KEY_SUB(k), 0, QTX_PPS_KEY_ITEM(k)};
                same = get(pk) == v;
                if (v.size() > 18) large += (v.size() + kSector - 1) / kSector;
            }
            if (same) {
                matched = true;
                EXPECT_EQ(pps()->free_total, QTX_PPS_REGION_SECTORS - 64 - large);
            }
        }
        EXPECT_TRUE(matched) << "the store is no prefix of the changes from the " << res.acked << " acknowledged on";
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        power_down();
    }
    std::string base_dir_;
};

TEST_F(PpsCutTest, EveryCutDuringSavesLeavesAWholeStore) {
    make_pps_base();
    if (HasFatalFailure()) return;
    // Changes that grow the image, replace and drop an out-of-line value and add another.
    const std::vector<change> w = {
        {key(6, 3, 1), bytes(700, 1)}, {key(6, 1, 7), bytes(5, 2)},    {key(6, 2, 1), {}},
        {key(6, 3, 2), bytes(12, 3)},  {key(6, 2, 1), bytes(2000, 4)}, {key(6, 1, 3), {}},
    };
    const cut_run whole = run(w, kNoCut, cut_unit::ring_entries);
    ASSERT_FALSE(whole.cut);
    ASSERT_EQ(whole.acked, w.size());
    check(w, whole);
    ASSERT_GT(whole.entries, 0u);
    // About two dozen cut points spread over the run's ring entries, the last always among them.
    // (With the power-cut flush the pages the run leaves open are programmed at the cut: the run
    // itself programs none, so there is no NAND operation to cut at.)
    const u64 total = whole.entries, step = std::max<u64>(1, total / 24);
    for (u64 at = 1; at <= total; at = at == total ? total + 1 : std::min(total, at + step)) {
        SCOPED_TRACE("ring entry " + std::to_string(at) + " of " + std::to_string(total));
        check(w, run(w, at, cut_unit::ring_entries));
        if (HasFatalFailure()) return;
    }
}

}  // namespace
