/*
 * Cuts the power during a live detach, format and write, then prints how an attach and a new
 * format fare on the board left behind.
 */
#include "sweep_fixture.h"
namespace {
using namespace storetest;
class Scratch : public SweepTest {};
TEST_F(Scratch, Cut) {
    // Set before make_base, whose board_on_mode reads it.
    flush_ = getenv("FL") != nullptr;
    sweep_workload w{"format", {DETACH(), FORMAT(), W(100, 4)}};
    make_base();
    // AT=5 cuts after the fifth ring entry counted from run's mark, set once the base is attached.
    const run_result r = run(w, atoi(getenv("AT")), kTearPrefix, cut_unit::ring_entries);
    printf("cut %d under_way %d torn %d pipe %d bank %d block %d page %d\n", r.cut, r.state.under_way, r.state.torn, r.state.pipeline, r.state.bank, r.state.block, r.state.page);
    if (getenv("RUNLOG")) for (auto &l : log_matching("")) printf("RUN %s\n", l.c_str());
    // run ended with the board off; this powers it on over the files the cut left.
    board_on_mode();
    hostctl::log_clear();
    printf("attach %d\n", attach());
    for (auto &l : log_matching("")) printf("%s\n", l.c_str());
    hostctl::log_clear();
    printf("format %d\n", format(kFormatSectors));
    for (auto &l : log_matching("")) printf("%s\n", l.c_str());
}
}
