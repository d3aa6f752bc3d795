// The crash-point sweep over trims and atomic writes: workloads of trims, writes and atomic
// writes of up to four vectors on a format with fast rescan and atomic writes, with trim notes
// and without, cut at ring entries and NAND operations as the plain sweep cuts them (see
// sweep_fixture.h). With trim notes an acknowledged trim survives the cut; without them it is
// kept only by a clean detach. Every atomic write comes back all old or all new.
//
// Also here: a torn atomic write over three LEBs, which stays torn at every later attach.
#include "sweep_fixture.h"

namespace {

using namespace storetest;

// Generation 0 is the base (LBAs 0-15 and 40-47); an operation's writes carry its index + 1.
const sweep_workload kWorkloads[] = {
    {"trim of the base", {TRIM(4, 8)}},
    {"write, trim", {W(100, 8), TRIM(100, 8)}},
    {"trim, write into the trimmed range", {TRIM(0, 16), W(4, 4)}},
    {"four-vector atomic write over the base", {ATOMIC({AW(0, 4), AW(8, 4), AW(40, 8), AW(100, 8)})}},
    {"atomic write with a trim", {ATOMIC({AW(100, 8), AT(4, 4), AW(40, 4), AW(200, 4)})}},
    {"write, atomic overwrite ending in a trim", {W(100, 8), ATOMIC({AW(100, 8), AW(0, 2), AW(300, 2), AT(40, 2)})}},
};

// Without trim notes a trim writes nothing: a workload of trims alone has no point to cut at.
bool trims_only(const sweep_workload &w) {
    for (auto &o : w.ops)
        if (o.kind != sweep_op_kind::trim) return false;
    return true;
}

bool has_atomic_trim(const sweep_workload &w) {
    for (auto &o : w.ops)
        for (auto &v : o.vecs)
            if (v.trim) return true;
    return false;
}

struct trim_atomic_case {
    size_t workload;
    bool flush;
    bool trim_notes;
};

void PrintTo(const trim_atomic_case &c, std::ostream *os) {
    *os << "workload " << c.workload << (c.flush ? ", flush" : ", no flush") << (c.trim_notes ? ", trim notes" : "")
        << (kSweepSliced ? ", a slice" : ", every point");
}

class TrimAtomicSweep : public SweepTest, public testing::WithParamInterface<trim_atomic_case> {
  protected:
    void use_format(bool trim_notes) {
        trim_notes_ = trim_notes;
        format_options = [trim_notes](qtx_format_request &r) {
            r.fast_rescan = 1;
            r.atomic_writes = 1;
            r.persistent_trim = trim_notes ? 1 : 0;
        };
    }
};

std::vector<trim_atomic_case> cases(bool flush) {
    std::vector<trim_atomic_case> v;
    for (size_t i = 0; i < std::size(kWorkloads); i++)
        for (bool notes : {true, false})
            // A trim inside an atomic write needs trim notes.
            if (notes || (!has_atomic_trim(kWorkloads[i]) && !trims_only(kWorkloads[i]))) v.push_back({i, flush, notes});
    return v;
}

TEST_P(TrimAtomicSweep, EveryCutPointKeepsDurableTrimsAndAtomicWritesWhole) {
    const trim_atomic_case c = GetParam();
    use_format(c.trim_notes);
    sweep(kWorkloads[c.workload], c.flush, kSweepPoints, {kTearPrefix, kTearUncorrectable});
}

std::string case_name(const testing::TestParamInfo<trim_atomic_case> &i) {
    std::string n;
    for (const char *p = kWorkloads[i.param.workload].name; *p; p++)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n + (i.param.flush ? "_flush" : "_no_flush") + (i.param.trim_notes ? "_trim_notes" : "_no_trim_notes");
}

INSTANTIATE_TEST_SUITE_P(Workloads, TrimAtomicSweep, testing::ValuesIn(cases(true)), case_name);
INSTANTIATE_TEST_SUITE_P(WorkloadsWithoutFlush, TrimAtomicSweep, testing::ValuesIn(cases(false)), case_name);

// A torn atomic write found at attach, over more LEBs than one note packet describes.
class TornAtomic : public SweepTest {
  protected:
    void SetUp() override {
        SweepTest::SetUp();
        trim_notes_ = true;
        format_options = [](qtx_format_request &r) {
            r.fast_rescan = 1;
            r.atomic_writes = 1;
            r.persistent_trim = 1;
        };
    }
    // LEBs whose packets the scan skips.
    u32 skipping_lebs() {
        qtx_log *l = &device()->log;
        u32 n = 0;
        for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++)
            n += l->lebs[i].skip.end_offset > l->lebs[i].skip.start_offset;
        return n;
    }
    // Every sector of the atomic write holds what it held before it: the base's, or nothing.
    void expect_all_old(u64 sectors) {
        dbuf b(kSector), want(kSector);
        u32 bad = 0;
        for (u64 lba = 0; lba < sectors; lba++) {
            bool base = false;
            for (auto &r : kBaseRuns) base |= lba >= r[0] && lba < r[0] + r[1];
            if (!base) {
                bad += lookup(lba) != 0;
                continue;
            }
            fill(want.p, lba, 0);
            const int rc = on_driver_thread([&] { return qtx_blk_read_blocks(device(), lba, 1, b.p); });
            bad += rc != 0 || std::memcmp(b.p, want.p, kSector) != 0;
        }
        EXPECT_EQ(bad, 0u) << "sectors of the torn write that are not as before it";
    }
};

// The cut falls late in a four-vector write that starts near the end of a LEB and runs through
// the next into a third: the attach finds the marked packets in three LEBs, keeps them out of
// the map and writes their note (as several note packets, two LEBs to a packet). The write stays
// torn after more writes and another unclean stop, after a clean detach, and through a forced
// rescan.
QTX_SWEEP_FULL_FIXTURE(TornAtomic);

TEST_F(QTX_SWEEP_SUITE(TornAtomic), ATearOverThreeLebsIsAllOldAtEveryLaterAttach) {
    flush_ = true;
    make_base();
    if (HasFatalFailure()) return;
    restore_base();
    board_on_mode();
    ASSERT_EQ(attach(), 0);
    const u32 D = device()->log.data_packets;
    power_down();
    // Plain writes of LBAs the atomic write leaves alone fill the LEB the workload starts in to
    // some 40 packets short of its end; the atomic write's 800 sectors then need more than the
    // next LEB.
    constexpr u32 kPer = 200, kFill = 124;
    constexpr u64 kFillLba = 1024 - kFill;
    ASSERT_GT(D, 80u);
    ASSERT_LT(D + 40, 4 * kPer) << "the write reaches a third LEB";
    sweep_workload w{"torn", {}};
    for (u32 left = D - 40; left; left -= std::min(left, kFill)) w.ops.push_back(W(kFillLba, std::min(left, kFill)));
    w.ops.push_back(ATOMIC({AW(0, kPer), AW(kPer, kPer), AW(2 * kPer, kPer), AW(3 * kPer, kPer)}));
    const u64 sectors = 4 * kPer;
    const run_result full = run(w, kNoCut, kTearPrefix);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(full.ops.back().acked);
    // The last NAND operations program the write's last pages, in the third LEB.
    const u64 n = full.nand_ops;
    ASSERT_GT(n, 0u);

    bool found = false;
    for (u64 p = n - 1; p > 0 && p + 40 > n && !found; p--) {
        SCOPED_TRACE(testing::Message() << "cut as NAND operation " << p + 1 << " of " << n << " begins");
        const run_result r = run(w, p, kTearPrefix, cut_unit::nand_ops);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(r.cut);
        board_on_mode();
        hostctl::log_clear();
        ASSERT_EQ(attach(), 0);
        if (skipping_lebs() < 3) {
            EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
            power_down();
            continue;
        }
        found = true;
        expect_all_old(sectors);
        EXPECT_EQ(device()->log.kept_atomic_note, nullptr) << "the note went into the log";

        ASSERT_EQ(write(sectors, 4, 9), 0);
        power_down();
        board_on_mode();
        hostctl::log_clear();
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(log_matching("Successfully reattached after unclean shutdown").size(), 1u);
        EXPECT_GE(skipping_lebs(), 3u) << "every entry of the note came back from the log";
        expect_all_old(sectors);
        EXPECT_NE(lookup(sectors), 0u);

        EXPECT_EQ(detach(), 0);
        ASSERT_EQ(attach(), 0);
        EXPECT_NE(device()->flags & QTX_DEV_FLAG_RESTORED, 0u);
        expect_all_old(sectors);

        EXPECT_EQ(detach(), 0);
        ASSERT_EQ(attach(0, QTX_ATTACH_FORCE_RESCAN), 0);
        EXPECT_GE(skipping_lebs(), 3u);
        expect_all_old(sectors);
        EXPECT_NE(lookup(sectors), 0u);
        EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        power_down();
    }
    EXPECT_TRUE(found) << "no cut tore the write over three LEBs";
}

// A program of one page in the middle of an atomic write fails: the write reports the media's
// failure, the forward map keeps every old sector, and the next attach finds the write all old
// although the chain's pages before the failed one are on the media.
TEST_F(QTX_SWEEP_SUITE(TornAtomic), AMediaFailureInTheMiddleOfTheChainLeavesTheWriteAllOld) {
    flush_ = true;
    make_base();
    if (HasFatalFailure()) return;
    restore_base();
    board_on_mode();
    ASSERT_EQ(attach(), 0);
    const u64 before = mapped();
    // The write starts in a fresh LEB, after its header area in the LEB's first page; the second
    // page of a LEB (bank 1's first page row) fails to program.
    const qtxboard::nand_geometry &g = model().nand(0).geometry();
    for (int pad = 0; pad < g.pads(); pad++)
        model().add_nand_fault(0, {qtxboard::nand_fault::program_fail, 1, pad, -1, -1, 0});
    constexpr u32 kPer = 64;
    const sweep_op o = ATOMIC({AW(0, kPer), AW(kPer, kPer), AW(2 * kPer, kPer), AW(3 * kPer, kPer)});
    EXPECT_EQ(atomic_request(o, 5), -EIO);
    model().nand_faults_clear(0);
    EXPECT_EQ(mapped(), before);
    expect_all_old(4 * kPer);
    power_down();
    board_on_mode();
    ASSERT_EQ(attach(), 0);
    expect_all_old(4 * kPer);
    EXPECT_EQ(mapped(), before);
}

// A program that fails leaves its page erased, and the rescan's stream of that LEB ends there: a
// write acknowledged after the failure must not have gone behind it in the same LEB, or the next
// attach loses it.
TEST_F(QTX_SWEEP_SUITE(TornAtomic), AWriteBehindAFailedProgramInItsLebSurvivesAnUncleanStop) {
    flush_ = true;
    make_base();
    if (HasFatalFailure()) return;
    restore_base();
    board_on_mode();
    ASSERT_EQ(attach(), 0);
    const qtxboard::nand_geometry &g = model().nand(0).geometry();
    for (int pad = 0; pad < g.pads(); pad++)
        model().add_nand_fault(0, {qtxboard::nand_fault::program_fail, 1, pad, -1, -1, 0});
    const sweep_op o = ATOMIC({AW(0, 64), AW(64, 64), AW(128, 64), AW(192, 64)});
    EXPECT_EQ(atomic_request(o, 5), -EIO);
    model().nand_faults_clear(0);
    ASSERT_EQ(write(300, 4, 6), 0);
    power_down();
    board_on_mode();
    ASSERT_EQ(attach(), 0);
    EXPECT_NE(lookup(300), 0u);
}

}  // namespace
