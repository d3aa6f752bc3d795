// The crash-point sweep over grooming: workloads in which the groomer copies the valid packets of
// the base's LEB forward and reclaims it, alone and between host writes and trims, with the power
// cut after ring entries and at NAND operations as the other sweeps cut it (see sweep_fixture.h).
// After every cut nothing acknowledged is lost and no sector shows a version it never had: a copy
// never outlives the write or trim that superseded it, a LEB is erased only once its copies are
// on the media, and a trim stays whether its note was kept or let go behind the validity notes.
#include "sweep_fixture.h"

namespace {

using namespace storetest;

// Generation 0 is the base (LBAs 0-15 and 40-47); an operation's writes carry its index + 1.
const sweep_workload kWorkloads[] = {
    {"groom of the base", {GROOM(0)}},
    {"overwrite, groom of the base", {W(4, 8), GROOM(0)}},
    {"groom of the base, overwrite", {GROOM(0), W(4, 8)}},
    {"trim, groom of the base, write", {TRIM(40, 4), GROOM(0), W(42, 4)}},
    // The ring grows past the base's LEB, so that the reclaims write validity-bitmap notes of the
    // LEBs behind the trims, and the second groom meets a note to write afresh and a trim note
    // it may let go: no cut in any of those writes brings a trimmed sector back.
    {"trims, validity notes written by the reclaims",
     {TRIM(4, 4), W(100, 48), GROOM(0), TRIM(100, 8), GROOM(120), W(104, 2)}},
    // Data written with force unit access, copied forward by the groomer: without the flush the
    // copy must be on the media before the LEB that held the original is erased.
    {"fua writes, groom of their LEB", {FUA(200, 4), FUA(204, 8), GROOM(200)}},
};

class GroomSweep : public SweepTest, public testing::WithParamInterface<sweep_case> {
  protected:
    void SetUp() override {
        SweepTest::SetUp();
        trim_notes_ = true;
        format_options = [](qtx_format_request &r) {
            r.fast_rescan = 1;
            r.persistent_trim = 1;
        };
    }
};

// Every workload with the power-cut flush and without it: without it, a cut may tear pages of
// the groomer's copies and of the host writes beside them alike, among them the first pages of
// a LEB the reclaims' notes or the copies just opened, before anything in it tells the attach
// what the log ends with.
TEST_P(GroomSweep, EveryCutPointWhileTheGroomerCopiesKeepsEveryDurableVersion) {
    const sweep_case c = GetParam();
    sweep(kWorkloads[c.workload], c.flush, kSweepPoints, {kTearPrefix, kTearUncorrectable}, c.part, c.parts);
}

std::string case_name(const testing::TestParamInfo<sweep_case> &i) {
    return sweep_case_name(kWorkloads[i.param.workload].name, i.param.flush, i.param.part, i.param.parts);
}

INSTANTIATE_TEST_SUITE_P(Workloads, GroomSweep, testing::ValuesIn(sweep_cases(kWorkloads)), case_name);

}  // namespace
