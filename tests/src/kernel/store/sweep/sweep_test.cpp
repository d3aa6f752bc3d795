// The crash-point sweep: each workload of a few host operations (writes, detaches, a format,
// saves of the parameter store) runs once, recorded, and each of its cut points, after every
// ring entry and as every NAND operation begins with each way a cut tears a program or an erase,
// is rebuilt from the recording, with and without the power-cut flush. After every cut the device
// attaches on the cut's state files and every sector holds a version the store may hold (see
// sweep_fixture.h). Also here: the replay checked against live cuts, and cuts in the board's
// probe and bring-up.
//
// The binary built with QTX_SWEEP_FULL (label "sweep") takes every cut point; the dev suite's
// takes a slice of them.
#include "sweep_fixture.h"

namespace {

using namespace storetest;

// Generation 0 is the base (LBAs 0-15 and 40-47); an operation's writes carry its index + 1.
const sweep_workload kWorkloads[] = {
    {"write", {W(100, 4)}},
    {"fua write", {FUA(100, 4)}},
    {"overwrite of the base", {W(4, 8)}},
    {"write then overwrite", {W(100, 8), W(102, 2)}},
    {"fua overwrite, write, overwrite", {FUA(4, 2), W(100, 4), W(4, 4)}},
    {"write across a page, fua write, overwrite", {W(60, 24), FUA(44, 2), W(62, 4)}},
    {"write, detach", {W(100, 4), DETACH()}},
    {"write, detach, write", {W(100, 4), DETACH(), W(4, 2)}},
    // A cut in the format costs a new format: its points go to two cases, and the dev suite
    // takes eight times fewer of them a commit.
    {"detach, format, write", {DETACH(), FORMAT(), W(100, 4)}, 2, 8},
    {"write, a pause past the sync deadlines, write", {W(100, 4), PAUSE(), W(200, 4)}},
    // The checkpoint of a map of many ranges, the cut falling all through its write.
    {"scattered overwrites, detach", {W(1, 1), W(5, 2), W(9, 1), W(13, 1), W(41, 1), W(45, 2), W(120, 3), DETACH()}},
    // Saves of the parameter store, an out-of-line value among them, between host writes.
    {"parameter-store saves", {PPS(1, 8), W(100, 4), PPS(2, 700), PPS(1, 40)}},
    {"parameter-store save, detach, save", {PPS(3, 16), DETACH(), PPS(3, 600)}},
};

class Sweep : public SweepTest, public testing::WithParamInterface<sweep_case> {};

TEST_P(Sweep, EveryCutPointAttachesWithEveryDurableWriteWhole) {
    const sweep_case c = GetParam();
    sweep(kWorkloads[c.workload], c.flush, kSweepPoints, {kTearPrefix, kTearUncorrectable}, c.part, c.parts);
    bool formats = false;
    for (const sweep_op &o : kWorkloads[c.workload].ops) formats |= o.kind == sweep_op_kind::format;
    if (formats && every_point_ && !HasFailure()) {
        EXPECT_GT(erase_cuts_, 0u) << "a format's erases are among the cut points";
    }
    RecordProperty("program_cuts", static_cast<int>(program_cuts_));
    RecordProperty("erase_cuts", static_cast<int>(erase_cuts_));
}

// Without the flush a cut tears the page being programmed at the end of the log, which then
// reads back uncorrectable. It ends the log there: the rescan keeps everything before it, and the
// search for a checkpoint cut short in the newest LEB finds its start, so the attach succeeds.
struct torn_end_case {
    const char *what;
    sweep_workload w;
};
void PrintTo(const torn_end_case &c, std::ostream *os) { *os << c.w.name << (kSweepSliced ? "" : ", in the full sweep"); }

class TornEnd : public SweepTest, public testing::WithParamInterface<torn_end_case> {};

TEST_P(TornEnd, APageTornAtTheEndOfTheLogEndsItThere) {
    sweep(GetParam().w, false, 1, {kTearPrefix, kTearUncorrectable});
    EXPECT_GT(program_cuts_, 0u) << "a program was under way at some cut";
}

const torn_end_case kTornEnds[] = {
    // The pause has the first write's page padded and programmed: the second write's page is a
    // program of its own, the last of the log.
    {"host_writes", {"write, a pause, write", {W(100, 4), PAUSE(), W(200, 4)}}},
    {"checkpoint", {"write, detach", {W(100, 4), DETACH()}}},
};

INSTANTIATE_TEST_SUITE_P(Cuts, TornEnd, testing::ValuesIn(kTornEnds),
                         [](const testing::TestParamInfo<torn_end_case> &i) { return std::string(i.param.what); });

std::string case_name(const testing::TestParamInfo<sweep_case> &i) {
    return sweep_case_name(kWorkloads[i.param.workload].name, i.param.flush, i.param.part, i.param.parts);
}

INSTANTIATE_TEST_SUITE_P(Workloads, Sweep, testing::ValuesIn(sweep_cases(kWorkloads)), case_name);

// The replay against the live path: a few cut points of some workloads cut live, the board
// recording up to the cut. The replay of that recording over the base builds the live cut's
// board page for page, the acknowledgements it counts are the live run's, and the live board
// passes the attach checks too.
struct live_case {
    const char *what;
    sweep_workload w;
    bool flush;
};

void PrintTo(const live_case &c, std::ostream *os) { *os << c.w.name << (kSweepSliced ? "" : ", in the full sweep"); }

class LiveCut : public SweepTest, public testing::WithParamInterface<live_case> {};

TEST_P(LiveCut, AReplayedCutIsTheLiveCutsBoard) {
    const live_case &c = GetParam();
    flush_ = c.flush;
    make_base();
    if (HasFatalFailure()) return;
    qtxboard::nand_recording rec;
    const run_result full = run(c.w, kNoCut, kTearPrefix, cut_unit::ring_entries, &rec);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(full.cut);
    const u64 n = full.entries, k = full.nand_ops;
    ASSERT_GT(n, 3u);
    std::vector<sweep_point> points = {{cut_unit::ring_entries, 1, kTearPrefix},
                                       {cut_unit::ring_entries, n / 3, kTearPrefix},
                                       {cut_unit::ring_entries, 2 * n / 3, kTearPrefix},
                                       {cut_unit::ring_entries, n, kTearPrefix}};
    if (k) {
        points.push_back({cut_unit::nand_ops, 0, kTearUncorrectable});
        points.push_back({cut_unit::nand_ops, k - 1, kTearPrefix});
    }
    for (const sweep_point &pt : points) {
        SCOPED_TRACE(point_name(pt, n, k));
        live_check(c.w, pt);
        if (HasFatalFailure()) return;
    }
}

const live_case kLiveCases[] = {
    {"fua_overwrite_write_overwrite_no_flush", {"fua overwrite, write, overwrite", {FUA(4, 2), W(100, 4), W(4, 4)}}, false},
    {"write_detach_no_flush", {"write, detach", {W(100, 4), DETACH()}}, false},
    {"write_across_a_page_flush", {"write across a page, fua write", {W(60, 24), FUA(44, 2)}}, true},
    {"write_detach_flush", {"write, detach", {W(100, 4), DETACH()}}, true},
};

INSTANTIATE_TEST_SUITE_P(Points, LiveCut, testing::ValuesIn(kLiveCases),
                         [](const testing::TestParamInfo<live_case> &i) { return std::string(i.param.what); });

// The probe and bring-up of a board whose power goes while they run, after each ring entry and at
// each NAND operation they cause: the probe ends (it may fail) instead of waiting on the dead
// board, and the next board on the same state files comes up and attaches with the base whole.
// The probe is cut live, among its register accesses too: it is no workload of a device to
// record. A board whose power went answers every read with zeros, which the ECC engine's set-up
// must not take for an engine without correction: that would turn ECC off for the whole module,
// and no later board would attach.
class ProbeSweep : public SweepTest {
  protected:
    void SetUp() override {
        SweepTest::SetUp();
        saved_bypass_ = bypass_ecc;
        saved_load_map_ = pellark_load_eb_map;
    }
    void TearDown() override {
        bypass_ecc = saved_bypass_;
        pellark_load_eb_map = saved_load_map_;
        SweepTest::TearDown();
    }
    // A new board on the base's state with the cut armed from power-on (none: kNoCut), probed on
    // a thread of its own: whether the probe and the channel's stop ended within the bound. The
    // counts the uncut probe took go to `counted`, its register accesses to `trace`.
    bool probe(u64 after, cut_unit unit, const sweep_tear &tear, power_state *counted,
               std::vector<qtxboard::trace_entry> *trace = nullptr) {
        restore_base();
        board_desc d = small_board();
        if (board_options) board_options(d);
        if (probed_board_) probed_board_(d);
        d.state_dir = root_.dir.string();
        auto b = std::make_unique<BoardChannel>(d);
        b->model().power_mark();
        b->model().trace_clear();
        if (after != kNoCut) {
            qtxboard::power_cut c;
            c.unit = unit;
            c.after = after;
            c.program = tear.program;
            c.erase = tear.erase;
            b->model().arm_power_cut(c);
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        BoardChannel *raw = b.release();
        // Left behind, not joined, if it never ends: the test fails and the process goes on.
        auto *t = new qtxtest::KThread(
            [raw, done, counted, trace] {
                const int rc = raw->init();
                if (!rc) {
                    nexora_channel *c = raw->chan();
                    c->issue->lebio_ops = qtx_lebio_ops;
                    chanboard::store_geometry(c, kImagePages);
                    qtx_adapter_start_worker(c);
                }
                if (counted) *counted = raw->model().power();
                if (trace) *trace = raw->model().trace();
                delete raw;
                *done = true;
            },
            "qtx-probe");
        if (!qtxtest::until([&] { return done->load(); }, 60)) return false;
        delete t;
        return true;
    }
    // The host access of an uncut probe's trace that reads register `reg` first.
    static std::optional<u64> first_read(const std::vector<qtxboard::trace_entry> &trace, u32 reg) {
        u64 access = 0;
        for (const qtxboard::trace_entry &t : trace) {
            if (t.space != qtxboard::trace_entry::bar ||
                (t.op != qtxboard::trace_entry::read && t.op != qtxboard::trace_entry::write))
                continue;
            if (t.op == qtxboard::trace_entry::read && (t.reg == reg || t.indirect_reg == static_cast<int32_t>(reg)))
                return access;
            access++;
        }
        return std::nullopt;
    }
    // How the probed board differs from the base's (the next board, which attaches, does not).
    std::function<void(board_desc &)> probed_board_;
    int saved_bypass_ = 0, saved_load_map_ = 1;
};

QTX_SWEEP_FULL_FIXTURE(ProbeSweep);

TEST_F(QTX_SWEEP_SUITE(ProbeSweep), EveryCutInTheProbeAndBringUpEndsItAndTheNextBoardAttaches) {
    const sweep_workload none{"probe and bring-up", {}};
    make_base();
    if (HasFatalFailure()) return;
    power_state counted{};
    ASSERT_TRUE(probe(kNoCut, cut_unit::ring_entries, kTearPrefix, &counted));
    ASSERT_FALSE(counted.cut);
    std::vector<sweep_point> points =
        sweep_points(counted.ring_entries, counted.nand_ops, 0, {kTearPrefix, kTearUncorrectable});
    // And among the register accesses of the probe, before its rings run.
    printf("probe: %lu host accesses, %lu ring entries, %lu NAND operations\n", (unsigned long)counted.host_accesses,
           (unsigned long)counted.ring_entries, (unsigned long)counted.nand_ops);
    for (u64 a = 0; a < counted.host_accesses; a++) points.push_back({cut_unit::host_accesses, a, kTearPrefix});
    const sweep_selection sel = sweep_selection::from_env();
    const auto started = std::chrono::steady_clock::now();
    u64 ran = 0;
    for (u64 i = 0; i < points.size(); i++) {
        if (!sel.takes(i)) continue;
        const sweep_point &pt = points[i];
        SCOPED_TRACE(testing::Message() << none.name << ": cut point " << i << " of " << points.size() << ", "
                                        << point_name(pt, counted.ring_entries, counted.nand_ops)
                                        << " (alone: QTX_SWEEP_POINT=" << i << " and this test's --gtest_filter)");
        ASSERT_TRUE(probe(pt.after, pt.unit, pt.tear, nullptr)) << "the probe did not end on the dead board";
        check_after(none, run_result{});
        if (HasFatalFailure()) return;
        ran++;
    }
    printf("sweep: %s: %zu cut points (%lu after ring entries, %lu NAND operations x 2 tears), %lu run (%s), %.1f s\n",
           none.name, points.size(), (unsigned long)counted.ring_entries, (unsigned long)counted.nand_ops,
           (unsigned long)ran, sel.name().c_str(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// The cut that found the fault: among the ECC engine's parameter reads. Whichever of them the
// power goes before (the later ones read as zeros, "no correction"), the set-up finds the board
// gone and fails its bring-up there, without ever taking it for a board without correction (the
// module's ECC bypass, even for a moment, would change how every other board's I/O runs); the
// module's ECC stays on, and the next board attaches.
TEST_F(QTX_SWEEP_SUITE(ProbeSweep), ACutAmongTheEccEngineReadsFailsThatBoardAloneAndTheNextAttaches) {
    const sweep_workload none{"probe and bring-up", {}};
    make_base();
    if (HasFatalFailure()) return;
    std::vector<qtxboard::trace_entry> trace;
    ASSERT_TRUE(probe(kNoCut, cut_unit::ring_entries, kTearPrefix, nullptr, &trace));
    const std::optional<u64> first = first_read(trace, QTX_ECC_REG_MODE);
    ASSERT_TRUE(first) << "the bring-up reads the ECC engine";
    // Before the mode, the polynomial, the widths and the strength.
    for (u64 after = *first; after < *first + 4; after++) {
        SCOPED_TRACE(testing::Message() << "cut as host register access " << after + 1 << " begins");
        ASSERT_EQ(bypass_ecc, 0);
        hostctl::log_clear();
        ASSERT_TRUE(probe(after, cut_unit::host_accesses, kTearPrefix, nullptr)) << "the probe ended";
        EXPECT_EQ(log_matching("ECC engine not responding").size(), 1u) << "the set-up found the board gone";
        EXPECT_TRUE(log_matching("ECC bypass mode").empty()) << "the dead board was taken for one without correction";
        EXPECT_EQ(bypass_ecc, 0) << "the dead board turned the module's ECC off";
        check_after(none, run_result{});
        if (HasFatalFailure()) return;
    }
}

// A board whose engine really has no correction puts the module in ECC bypass; when its power
// goes before its bring-up is done, the bypass goes with it, and the next board (with ECC)
// attaches.
TEST_F(QTX_SWEEP_SUITE(ProbeSweep), ABoardWithoutCorrectionCutInItsBringUpLeavesTheModulesEccOn) {
    const sweep_workload none{"probe and bring-up", {}};
    make_base();
    if (HasFatalFailure()) return;
    probed_board_ = [](board_desc &d) { d.ecc.t = 0; };
    std::vector<qtxboard::trace_entry> trace;
    ASSERT_TRUE(probe(kNoCut, cut_unit::ring_entries, kTearPrefix, nullptr, &trace));
    const std::optional<u64> first = first_read(trace, QTX_ECC_REG_MODE);
    ASSERT_TRUE(first);
    ASSERT_EQ(bypass_ecc, 1) << "an engine without correction puts the module in bypass";
    // That board came up: the module stays in bypass and loads no erase-block map for later
    // boards. What follows starts from a module without it.
    bypass_ecc = 0;
    pellark_load_eb_map = saved_load_map_;
    // Just after the set-up, and further on in the bring-up.
    for (u64 after : {*first + 6, *first + 40}) {
        SCOPED_TRACE(testing::Message() << "cut as host register access " << after + 1 << " begins");
        hostctl::log_clear();
        ASSERT_TRUE(probe(after, cut_unit::host_accesses, kTearPrefix, nullptr)) << "the probe ended";
        EXPECT_EQ(bypass_ecc, 0) << "the failed board left the module in ECC bypass";
        check_after(none, run_result{});
        if (HasFatalFailure()) return;
    }
}

}  // namespace
