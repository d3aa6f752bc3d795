// A page the power cut tears in the middle of the newest LEB ends the log at the attach after the
// cut, and the store goes on in the next LEB. At every later attach that LEB is an older one with
// the torn page inside it: the page must end it there again, not fail the attach, whatever the
// format scans the LEB with, and however many LEBs and cuts the log has gone through since.
#include <cstring>

#include "attach_fixture.h"
#include "channel/fail.h"
#include "channel/flush.h"
#include "channel/geom.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

constexpr const char *kEndsTheLog = "of the newest EB ends the log";
constexpr const char *kEndsItsLeb = "with nothing written behind it ends that EB";

struct torn_case {
    const char *name;
    u8 fast_rescan;
    u8 persistent_trim;
};

class TornPageTest : public FormattedTest, public testing::WithParamInterface<torn_case> {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        const torn_case c = GetParam();
        format_options = [c](qtx_format_request &r) {
            r.fast_rescan = c.fast_rescan;
            r.persistent_trim = c.persistent_trim;
        };
    }
    static std::string driver_errors() {
        std::string t;
        for (auto &l : log_matching("qtxerr")) t += "\n  " + l;
        return t;
    }
    // The LEB page the next append goes to.
    u32 write_page() {
        qtx_leb_page_addr pa{};
        EXPECT_EQ(qtx_chan_addr_decode(chan(), qtx_log_addr_pack(write_pos()), &pa), 0);
        return pa.page;
    }
    // Forced-unit-access writes of `count` sectors each, from `lba` on, until `done` holds. Under
    // strict flushing each one programs pages of its own.
    template <class F>
    u64 write_until(u64 lba, u32 count, u32 gen, F done) {
        for (int n = 0; !done() && n < 100; n++, lba += count)
            EXPECT_EQ(write_flagged(lba, count, gen, KQTX_BIO_FUA), 0);
        EXPECT_TRUE(done());
        return lba;
    }
    // Whether any packet from page `page` of LEB `leb` on is valid.
    bool valid_from(u16 leb, u32 page) {
        qtx_log *l = &device()->log;
        const u32 H = l->sizes.header_bytes, P = l->sizes.packet_size;
        const u32 from = (page * chan()->geom.page_size - H) / P;
        for (u32 p = from; p < l->data_packets; p++)
            if (qtx_vbm_test_bit(l, leb, p) == 1) return true;
        return false;
    }
};

TEST_P(TornPageTest, ATornPageDeepInTheNewestLebEndsThatLebAtEveryLaterAttach) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(write(0, 16, 1), 0);
    // Without the power-cut flush, and syncing each forced write at once, the cut tears the one
    // program under way and leaves the pages behind it erased.
    nexora_channel *c = chan();
    c->powercut_flush = 0;
    c->strict_sync = 1;
    qtx_chan_powercut_disarm(c);
    // The torn page: in a middle row of its LEB, with its rows written before it and a whole row
    // still to come behind it.
    const u32 banks = c->geom.banks;
    const u32 pages = qtx_chan_leb_page_count(c, write_pos().leb);
    ASSERT_EQ(banks, 2u);
    ASSERT_GE(pages, 3 * banks);
    const u32 row = 1;
    u64 lba = write_until(100, 1, 2, [&] { return write_page() == row * banks; });
    const u16 leb = write_pos().leb;
    // The device the cut fails is forgotten as an unclean stop forgets it, not detached.
    kqtx_set_bit(qtx_dev::kBitFailDetach, &device()->flags);
    model().power_mark();
    qtxboard::power_cut cut;
    cut.unit = qtxboard::cut_unit::nand_ops;
    cut.after = 0;
    cut.program = qtxboard::program_tear::uncorrectable;
    model().arm_power_cut(cut);
    EXPECT_NE(write_flagged(900, 1, 3, KQTX_BIO_FUA), 0) << "the write the cut tore was not acknowledged";
    ASSERT_TRUE(qtxtest::until([&] { return model().power().cut; }));
    const qtxboard::power_state at = model().power();
    ASSERT_TRUE(at.torn);
    ASSERT_EQ(at.under_way, qtxboard::power_state::program);
    // The banks' pages of a row follow each other in the LEB.
    const u32 torn = static_cast<u32>(at.page) % c->geom.block_num_pages * banks + static_cast<u32>(at.bank);
    ASSERT_EQ(torn / banks, row) << "page " << torn;
    qtx_chan_set_client(chan(), nullptr, nullptr);
    qtx_chan_fail(chan());
    power_cut();

    // The attach after the cut: the torn page ends the log in the newest LEB. The groomer, which
    // would soon copy what that LEB holds and erase it, stays off: the cuts below fall before it
    // got to it.
    hostctl::log_clear();
    ASSERT_EQ(attach(0, QTX_ATTACH_NO_GROOM), 0) << driver_errors();
    EXPECT_EQ(log_matching(kEndsTheLog).size(), 1u);
    expect_sectors();
    EXPECT_FALSE(valid_from(leb, torn));
    // Then the log goes on past that LEB, and the power goes twice more: at each attach after it
    // the LEB is older, the torn page ends it, and every acknowledged write is there.
    for (u32 round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const u16 tail = device()->log.tail;
        lba = write_until(lba, 64, 4 + round, [&] { return write_pos().leb != tail && write_page() > banks; });
        power_cut();
        hostctl::log_clear();
        ASSERT_EQ(attach(0, QTX_ATTACH_NO_GROOM), 0) << driver_errors();
        EXPECT_TRUE(log_matching("scan log failed").empty());
        EXPECT_TRUE(log_matching("Unable to recover drive data").empty());
        if (!device()->log.format.fast_rescan || device()->log.format.persistent_trim) {
            EXPECT_FALSE(log_matching(kEndsItsLeb).empty());
        }
        EXPECT_NE(device()->log.tail, leb);
        EXPECT_EQ(qtx_leb_func_state(&device()->log.lebs[leb]), (u32)QTX_LEB_FUNC_CLOSED) << "the torn LEB is in the ring";
        expect_sectors();
        EXPECT_FALSE(valid_from(leb, torn)) << "nothing of the torn page or behind it is part of the log";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TornPageTest,
                         testing::Values(torn_case{"entry_by_entry", 0, 0}, torn_case{"lebs_by_summary", 1, 0},
                                         torn_case{"summaries_and_trim_notes", 1, 1}),
                         [](const testing::TestParamInfo<torn_case> &i) { return std::string(i.param.name); });

}  // namespace
