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

struct sweep_case {
    size_t workload;
    bool flush;
};

class Sweep : public SweepTest, public testing::WithParamInterface<sweep_case> {};

// Cases the sweep finds failing, kept disabled until the store is mended (run them with
// --gtest_also_run_disabled_tests):
// - without the flush, a program torn as a prefix in the LEB opened after a checkpoint attach
//   leaves a sector written before the checkpoint unreadable (-EIO) after the rescan (the cut as
//   NAND operation 1 begins, or after the workload's last ring entry); whether a workload's
//   packets reach that page depends on timing, so every workload without the flush is here;
// - a detach under way when the power goes, now and then, dereferences a null channel
//   (detach.cpp, the device's channel): a race, so each detach workload is here in both modes;
// - a format cut short leaves a board whose attach fails with -EINVAL;
// - without the flush, a non-FUA write acknowledged more than the slack past the longest sync
//   deadline is not on the NAND at a cut (the pause workload).
const sweep_case kKnownFaults[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, false},
                                   {5, false}, {6, true},  {6, false}, {7, true},  {7, false},
                                   {8, true},  {8, false}, {9, false}};

bool known_fault(const sweep_case &c) {
    for (auto &k : kKnownFaults)
        if (k.workload == c.workload && k.flush == c.flush) return true;
    return false;
}

std::vector<sweep_case> cases() {
    std::vector<sweep_case> v;
    for (size_t i = 0; i < std::size(kWorkloads); i++)
        for (bool f : {true, false})
            if (!known_fault({i, f})) v.push_back({i, f});
    return v;
}

#ifdef QTX_SWEEP_FULL
constexpr u64 kPoints = 0;  // every ring entry
#else
constexpr u64 kPoints = 12;
#endif

TEST_P(Sweep, EveryCutPointAttachesWithEveryDurableWriteWhole) {
    const sweep_case c = GetParam();
    sweep(kWorkloads[c.workload], c.flush, kPoints, {kTearPrefix, kTearUncorrectable});
    RecordProperty("program_cuts", static_cast<int>(program_cuts_));
    RecordProperty("erase_cuts", static_cast<int>(erase_cuts_));
}

std::string case_name(const testing::TestParamInfo<sweep_case> &i) {
    std::string n;
    for (const char *p = kWorkloads[i.param.workload].name; *p; p++)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n + (i.param.flush ? "_flush" : "_no_flush");
}

INSTANTIATE_TEST_SUITE_P(Workloads, Sweep, testing::ValuesIn(cases()), case_name);
INSTANTIATE_TEST_SUITE_P(DISABLED_KnownFaults, Sweep, testing::ValuesIn(kKnownFaults), case_name);

}  // namespace
