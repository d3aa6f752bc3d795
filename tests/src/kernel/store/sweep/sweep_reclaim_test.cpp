// The crash-point sweep through a reclaim: the groomer reclaims a LEB that holds no valid packet
// but LEB-ready notes (their copies, the erase note before the erase, the erase, the note after
// it, the LEB's own ready note) while the power is cut after each command ring entry and at each
// NAND operation, the erase's included, with each way a cut tears a program or an erase. After
// every cut the device attaches, every acknowledged write and trim holds (see sweep_fixture.h),
// and the reclaimed LEB has lost none of the erases it went through: a reclaim the cut came in
// is finished or undone by the attach, never left half done.
#include "sweep_fixture.h"

namespace {

using namespace storetest;

const sweep_workload kWorkloads[] = {
    {"reclaim", {RECLAIM()}},
    {"write, reclaim, write", {W(100, 4), RECLAIM(), W(4, 2)}},
    {"trim, reclaim", {TRIM(4, 8), RECLAIM()}},
    {"reclaim, detach", {RECLAIM(), DETACH()}},
};

class ReclaimSweep : public SweepTest, public testing::WithParamInterface<sweep_case> {
  protected:
    void SetUp() override {
        SweepTest::SetUp();
        // Trims are kept by trim notes, and the pre-scan looks for the LEBs' notes.
        trim_notes_ = true;
        format_options = [](qtx_format_request &r) {
            r.fast_rescan = 1;
            r.persistent_trim = 1;
        };
    }
    void check_more(const sweep_workload &, const run_result &) override {
        const u16 n = reclaimed_leb_;
        ASSERT_NE(n, QTX_LEB_NONE) << "the workload found a LEB to reclaim";
        ASSERT_LT(n, base_erase_counts_.size());
        if (!base_erase_counts_[n]) return;
        const qtx_eb_info *ei = qtx_chan_eb_info(chan(), n);
        ASSERT_NE(ei, nullptr);
        EXPECT_GE(ei->erase_count, *base_erase_counts_[n]) << "erase count of the reclaimed LEB " << n;
        // The LEB is back in a state the log can use, out of service, or the one corrupt LEB the
        // attach tolerates (a header the cut tore when the LEB was opened again): never lost
        // between the lists.
        const qtx_log *l = &device()->log;
        const u32 s = qtx_leb_func_state(&l->lebs[n]);
        EXPECT_TRUE(s == QTX_LEB_FUNC_ERASED || s == QTX_LEB_FUNC_CLOSED || s == QTX_LEB_FUNC_WRITING ||
                    s == QTX_LEB_FUNC_RETIRED || (s == QTX_LEB_FUNC_CORRUPT && l->format.corrupt_count == 1))
            << "LEB " << n << " is " << QTX_STATE_NAME(qtx_leb_func_state_names, s);
    }
};

TEST_P(ReclaimSweep, EveryCutInAReclaimAttachesWithNothingAcknowledgedLost) {
    const sweep_case c = GetParam();
    sweep(kWorkloads[c.workload], c.flush, kSweepPoints, {kTearPrefix, kTearUncorrectable}, c.part, c.parts);
    if (every_point_ && !HasFailure()) {
        EXPECT_GT(erase_cuts_, 0u) << "the reclaim's erase is among the cut points";
    }
}

std::string case_name(const testing::TestParamInfo<sweep_case> &i) {
    return sweep_case_name(kWorkloads[i.param.workload].name, i.param.flush, i.param.part, i.param.parts);
}

INSTANTIATE_TEST_SUITE_P(Workloads, ReclaimSweep, testing::ValuesIn(sweep_cases(kWorkloads)), case_name);

}  // namespace
