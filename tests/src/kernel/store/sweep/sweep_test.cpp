// The crash-point sweep: each workload of up to three host operations runs once to count its
// command ring entries, then once for each cut point with the power cut after that entry, with
// and without the power-cut flush, with each way a cut tears a program or an erase. After every
// cut the device attaches on the same state files and every sector holds a version the store
// may hold (see sweep_fixture.h). Trims are not among the operations yet.
//
// The default build cuts at about a dozen ring entries of each workload and at every NAND
// operation; the binary built with QTX_SWEEP_FULL (label "sweep") cuts after every ring entry.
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
    {"detach, format, write", {DETACH(), FORMAT(), W(100, 4)}},
    {"write, a pause past the sync deadlines, write", {W(100, 4), PAUSE(), W(200, 4)}},
};

class Sweep : public SweepTest, public testing::WithParamInterface<sweep_case> {};

TEST_P(Sweep, EveryCutPointAttachesWithEveryDurableWriteWhole) {
    const sweep_case c = GetParam();
    sweep(kWorkloads[c.workload], c.flush, kSweepPoints, {kTearPrefix, kTearUncorrectable});
    bool formats = false;
    for (const sweep_op &o : kWorkloads[c.workload].ops) formats |= o.kind == sweep_op_kind::format;
    if (formats && !HasFailure()) {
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
    return sweep_case_name(kWorkloads[i.param.workload].name, i.param.flush);
}

INSTANTIATE_TEST_SUITE_P(Workloads, Sweep, testing::ValuesIn(sweep_cases(kWorkloads)), case_name);

}  // namespace
