// The crash-point sweep over a second cut: the base is a store whose newest LEB had a page torn
// deep inside it by a first cut (without the power-cut flush, the program under way reads back
// uncorrectable), attached once (the torn page ended the log there) and detached cleanly, so
// that the log went on past that LEB. Each workload then runs with the power cut at each of its
// points as in the other sweeps (each cut rebuilt from one recorded run over the torn base), and
// the attach after it rescans the whole log, the torn LEB an older one now: it must succeed with
// every durable write whole.
//
// The groomer stays off, so that the torn LEB is still in the log at every cut, as it is when a
// cut comes before the groomer reclaimed it.
#include "sweep_fixture.h"

namespace {

using namespace storetest;

// The base's sectors are rewritten with their own contents while the first cut is set up, so
// that generation 0 stays what they hold.
// The default build runs the first workload at a few ring entries and every NAND operation; the
// full one (label "sweep") runs them all at every ring entry.
const sweep_workload kWorkloads[] = {
    {"write past the torn LEB", {W(100, 4)}},
#ifdef QTX_SWEEP_FULL
    {"fua overwrite of the base, write", {FUA(4, 2), W(200, 8)}},
#endif
};
#ifdef QTX_SWEEP_FULL
constexpr u64 kTwoCutPoints = kSweepPoints;
#else
constexpr u64 kTwoCutPoints = 4;
#endif

class TwoCutSweep : public SweepTest, public testing::WithParamInterface<sweep_case> {
  protected:
    void SetUp() override {
        SweepTest::SetUp();
        saved_disable_groomer_ = disable_groomer;
        disable_groomer = 1;
        // A cut after a ring entry tears what is under way as the first cut did.
        ring_tear_ = kTearUncorrectable;
    }
    void TearDown() override {
        disable_groomer = saved_disable_groomer_;
        SweepTest::TearDown();
    }

    u32 write_page() {
        qtx_leb_page_addr pa{};
        EXPECT_EQ(qtx_chan_addr_decode(chan(), qtx_log_addr_pack(chan()->flush->write_pos), &pa), 0);
        return pa.page;
    }

    // The base of the other sweeps, then the first cut as the header says, then the attach that
    // ends the log at the torn page and a clean detach; the state files are saved as the base,
    // which every run starts from.
    void make_base() override {
        const bool flush = flush_;
        flush_ = false;
        board_on_mode();
        ASSERT_EQ(format(kFormatSectors, fast_rescan_), 0) << "the base format" << driver_errors();
        ASSERT_EQ(attach(), 0);
        // Forced, so that the base is on the media whatever the cut tears.
        for (auto &r : kBaseRuns) ASSERT_EQ(write_request(r[0], static_cast<u32>(r[1]), 0, true), 0);
        // Under strict flushing every forced write programs a page of its own: the log reaches the
        // second page row of its newest LEB, whose first page the cut then tears.
        const u32 banks = chan()->geom.banks;
        ASSERT_GE(qtx_chan_leb_page_count(chan(), chan()->flush->write_pos.leb), 3 * banks);
        for (u64 lba = 0, n = 0; write_page() != banks; lba = (lba + 1) % 16, n++) {
            ASSERT_LT(n, 50u) << "the log reaches the row";
            ASSERT_EQ(write_request(lba, 1, 0, true), 0);
        }
        keep_after_failure();
        model().power_mark();
        qtxboard::power_cut c;
        c.unit = cut_unit::nand_ops;
        c.after = 0;
        c.program = program_tear::uncorrectable;
        model().arm_power_cut(c);
        EXPECT_NE(write_request(8, 1, 0, true), 0);
        ASSERT_TRUE(model().power().cut);
        ASSERT_TRUE(model().power().torn);
        qtx_chan_set_client(chan(), nullptr, nullptr);
        qtx_chan_fail(chan());
        power_down();
        flush_ = flush;
        board_on_mode();
        hostctl::log_clear();
        ASSERT_EQ(attach(), 0) << "the attach after the first cut" << driver_errors();
        ASSERT_EQ(log_matching("of the newest EB ends the log").size(), 1u);
        ASSERT_EQ(detach(), 0);
        base_erase_counts_ = erase_counts();
        power_down();
        save_base();
    }
    // The rescan of the log after every cut passes the torn LEB, an older one now.
    void check_more(const sweep_workload &, const run_result &) override {
        EXPECT_TRUE(log_matching("scan log failed").empty());
    }
    int saved_disable_groomer_ = 0;
};

TEST_P(TwoCutSweep, EveryCutAfterATornPageWasPassedAttachesWithEveryDurableWriteWhole) {
    const sweep_case c = GetParam();
    sweep(kWorkloads[c.workload], c.flush, kTwoCutPoints, {kTearUncorrectable});
}

INSTANTIATE_TEST_SUITE_P(Workloads, TwoCutSweep, testing::ValuesIn(sweep_cases(kWorkloads)),
                         [](const testing::TestParamInfo<sweep_case> &i) {
                             return sweep_case_name(kWorkloads[i.param.workload].name, i.param.flush);
                         });

}  // namespace
