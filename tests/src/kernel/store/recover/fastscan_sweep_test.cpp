// The crash-point sweep over writes that fill LEBs, close them and cross page ends, on formats
// with and without LEB summaries.
#include "sweep_fixture.h"

namespace {

using namespace storetest;

// The power cut at points of writes that fill a LEB and close it, so that its index pages and
// its summary are torn or never written: every attach after the cut succeeds with every
// acknowledged write whole, the LEB read from its summary only when the summary is sound. The
// writes cross page ends too: a cut as a page program begins, with the power-cut flush, leaves
// the packet that straddles the end of the last programmed page without its tail, and the LEB's
// stream ends before it (the LEB open at the cut is read entry by entry, with summaries or
// without).
class FastRescanSweep : public SweepTest {};

TEST_F(FastRescanSweep, CutsWhileALebClosesAttachWithEveryAcknowledgedWriteWhole) {
    for (u8 level : {1, 0}) {
        SCOPED_TRACE(level ? "a format with LEB summaries" : "a format without");
        fast_rescan_ = level;
        program_cuts_ = 0;
        sweep_workload w{"writes across a LEB end", {}};
        for (u64 lba = 100; lba + 24 <= kFormatSectors; lba += 24) w.ops.push_back(W(lba, 24));
        sweep(w, true, 6, {kTearPrefix, kTearUncorrectable});
        if (HasFatalFailure()) return;
        EXPECT_GT(program_cuts_, 0u);
    }
}

}  // namespace
