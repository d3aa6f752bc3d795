// Command failure records: an erase or a program that fails on the model board is charged to its
// request or its flush record, and completes with the pads that matter; pads the controller
// disabled or the LEB does not use are dropped; a second failure adds its pads and keeps the
// first status word; on the second-generation layout of 24 data pads and a parity pad a failure
// of pad 24 raises and counts the chip and hands the LEB to the groom selector.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/plug.h"
#include "board/regmap.h"
#include "channel/cmdfail.h"
#include "channel/completion.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "channel/hw.h"
#include "channel/service.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "board_pipe.h"

namespace {

using namespace qtxboard;

struct Done {
    pellark_request *head;
    int status;
    std::vector<u8> status_area;
};
std::vector<Done> g_done;
void note_done(pellark_request *h, qtx_req_list *, u64, u16) {
    g_done.push_back({h, h->status, std::vector<u8>(h->status_area, h->status_area + QTX_CHIP_BITMAP_BYTES)});
}

bool has_sw(nexora_channel *chan, u32 bit) { return __atomic_load_n(&chan->sw_flags, __ATOMIC_SEQ_CST) & bit; }
void clear_sw(nexora_channel *chan, u32 bit) { __atomic_fetch_and(&chan->sw_flags, ~bit, __ATOMIC_SEQ_CST); }

// A pad set of the given chips.
std::vector<u8> pads_of(std::initializer_list<u32> chips) {
    std::vector<u8> v(QTX_CHIP_BITMAP_BYTES, 0);
    for (u32 c : chips) v[c / 8] |= static_cast<u8>(1u << (c % 8));
    return v;
}

// The failure words a durable writer of a failed program receives: the pad set, and the
// program's status word in the last word.
std::vector<u8> with_status_word(std::vector<u8> pads, u32 word) {
    for (u32 k = 0; k < 4; k++) pads[QTX_REQ_STATUS_BYTES - 4 + k] |= static_cast<u8>(word >> (8 * k));
    return pads;
}

class CmdFailTest : public reqtest::RequestTest {
  protected:
    void SetUp() override {
        RequestTest::SetUp();
        g_done.clear();
    }
};

// The board pipe of these tests: its requests report to note_done, the command failure records
// go to the test's stand-in service.
class BoardPipe : public chantest::BoardPipe {
  public:
    explicit BoardPipe(u32 data_pads = 8, bool second_gen = false)
        : chantest::BoardPipe(chantest::BoardPipeVariant{
              .data_pads = data_pads,
              .second_gen = second_gen,
              .validators = chanboard::stand_in_validators<chanboard::kCmdFailStandIn>,
              .callback = note_done}) {}

    pellark_request *erase(u16 leb) {
        pellark_request *r = single(QTX_REQ_ERASE);
        r->leb = leb;
        EXPECT_EQ(qtx_req_submit(r), 0);
        return r;
    }
    // A page program filling the LEB's page with host data.
    pellark_request *program(u16 leb, u16 page, bool durable) {
        pellark_request *r = single(QTX_REQ_PAGE_PROGRAM);
        r->leb = leb;
        r->offset = qtx_chan_page_phys(chan(), leb, page);
        r->length = qtx_chan_eb_phys_index(chan(), leb, page);
        r->data_format = QTX_FMT_RAW;
        if (durable) r->flags |= QTX_REQF_SYNC_SET;
        u8 *b = buffer(r->length);
        for (u32 i = 0; i < r->length; i++) b[i] = static_cast<u8>(i * 7 + 3);
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, b, r->length), 0);
        EXPECT_EQ(qtx_req_submit(r), 0);
        return r;
    }
    void serve() { serve_records(); }
    void round() { chantest::BoardPipe::round(true); }
    u32 unclaimed() const { return unclaimed_failures(); }
};

// An erase that fails on a pad of one bank: the record names the erase by the bank's count, and
// the erase completes with -EIO and the pad in its status area. Nothing else is counted on this
// layout.
TEST_F(CmdFailTest, AFailedEraseCompletesWithItsFailingPad) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    b.model().add_nand_fault(0, {nand_fault::erase_fail, 2, 5, -1, 3});
    pellark_request *e = b.erase(3);
    clear_sw(chan, QTX_SW_POKE_GSELECT);
    b.round();
    EXPECT_EQ(b.unclaimed(), 0u);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].head, e);
    EXPECT_EQ(g_done[0].status, -EIO);
    EXPECT_EQ(g_done[0].status_area, pads_of({b.chip(2, 5)}));
    qtx_eb_info *ei = qtx_chan_eb_info(chan, 3);
    EXPECT_EQ(ei->error_level[b.chip(2, 5)], 0u);
    EXPECT_FALSE(ei->flags & QTX_EBI_GROOM_PENDING);
    EXPECT_FALSE(has_sw(chan, QTX_SW_POKE_GSELECT));
    b.finish();
}

// A page whose program fails: the failure is charged to the page's flush record, which fails the
// durable writes of the page when its bank reports it, with the record's pads and status word;
// a plain write of it is done already. On this layout the failure names no chips, and the LEB
// still goes to the groom selector.
TEST_F(CmdFailTest, AFailedProgramFailsTheDurableWritesOfItsPage) {
    for (bool durable : {true, false}) {
        SCOPED_TRACE(durable ? "durable" : "plain");
        g_done.clear();
        BoardPipe b;
        nexora_channel *chan = b.chan();
        b.model().add_nand_fault(0, {nand_fault::program_fail, 0, 2, -1, 2, 0});
        pellark_request *p = b.program(2, 0, durable);
        clear_sw(chan, QTX_SW_POKE_GSELECT);
        b.round();
        EXPECT_EQ(b.unclaimed(), 0u);
        const qtx_flush_record &rec = b.record(0);
        EXPECT_EQ(rec.failed, 1u);
        EXPECT_EQ(rec.failure_word, rec.tag);
        EXPECT_EQ(std::vector<u8>(rec.failure_pads, rec.failure_pads + QTX_CHIP_BITMAP_BYTES), pads_of({b.chip(0, 2)}));
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].head, p);
        EXPECT_EQ(g_done[0].status, durable ? -EIO : 0);
        EXPECT_EQ(g_done[0].status_area, durable ? with_status_word(pads_of({b.chip(0, 2)}), rec.tag) : pads_of({}));
        qtx_eb_info *ei = qtx_chan_eb_info(chan, 2);
        EXPECT_EQ(ei->flags & QTX_EBI_GROOM_PENDING, QTX_EBI_GROOM_PENDING);
        EXPECT_TRUE(has_sw(chan, QTX_SW_POKE_GSELECT));
        EXPECT_EQ(qtx_chip_bitmap_count(ei->chip_errors), 0u);
        EXPECT_EQ(ei->error_level[b.chip(0, 2)], 0u);
        b.finish();
    }
}

// Only pads that the controller drives and the LEB uses fail a request: a failure naming only
// others changes nothing and is still the request's. A second failure adds its pads to the first.
TEST_F(CmdFailTest, ARequestFailsOnlyWithPadsTheControllerAndItsLebUse) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    b.channel().retire_pad(3, 1, 6);
    pellark_request *e = b.erase(3);
    b.issue();
    const u32 count = e->bank_end[1];
    ASSERT_NE(count, e->bank_first[1]);

    // Pads 0 to 3 in a disabled group.
    b.model().poke(0, window::controller, kCtlPadGroups, ~1u);
    EXPECT_EQ(qtx_cmd_failure_request(chan, 1, count, pads_of({b.chip(1, 3)}).data()), 1);
    b.model().poke(0, window::controller, kCtlPadGroups, 0xFFFFFFFFu);
    EXPECT_EQ(qtx_cmd_failure_request(chan, 1, count, pads_of({b.chip(1, 6)}).data()), 1) << "retired from the LEB";
    EXPECT_FALSE(e->flags & QTX_REQF_FAILED);
    EXPECT_EQ(e->status, 0);
    // A count the erase's commands on the bank did not reach, or another bank's.
    EXPECT_EQ(qtx_cmd_failure_request(chan, 1, count + 1, pads_of({b.chip(1, 3)}).data()), 0);
    EXPECT_EQ(qtx_cmd_failure_request(chan, 1, e->bank_first[1], pads_of({b.chip(1, 3)}).data()), 0);

    EXPECT_EQ(qtx_cmd_failure_request(chan, 1, count, pads_of({b.chip(1, 3), b.chip(1, 6)}).data()), 1);
    EXPECT_TRUE(e->flags & QTX_REQF_FAILED);
    EXPECT_EQ(e->status, -EIO);
    EXPECT_EQ(qtx_cmd_failure_request(chan, 1, count, pads_of({b.chip(1, 4)}).data()), 1);
    b.serve();
    qtx_chan_reap(chan);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].status, -EIO);
    EXPECT_EQ(g_done[0].status_area, pads_of({b.chip(1, 3), b.chip(1, 4)}));
    b.finish();
}

// A flush record is found by its bank and the count of its program; pads that do not matter
// leave it as it was, a failure fails it, a second one adds its pads and keeps the first word;
// the durable writer receives both pads and that word.
TEST_F(CmdFailTest, AFlushRecordFailsOnceAndCollectsThePadsOfLaterFailures) {
    BoardPipe b;
    nexora_channel *chan = b.chan();
    b.channel().retire_pad(2, 0, 6);
    pellark_request *p = b.program(2, 0, true);
    b.issue();
    qtx_flush_record &rec = b.record(0);
    ASSERT_EQ(chan->flush->next_program, 1u) << "programmed, waiting for its bank";
    const u32 tag = rec.tag;

    b.model().poke(0, window::controller, kCtlPadGroups, ~1u);
    EXPECT_EQ(qtx_cmd_failure_flush(chan, 0, tag, pads_of({b.chip(0, 2)}).data()), 1) << "a disabled pad";
    b.model().poke(0, window::controller, kCtlPadGroups, 0xFFFFFFFFu);
    EXPECT_EQ(qtx_cmd_failure_flush(chan, 0, tag, pads_of({b.chip(0, 6)}).data()), 1) << "a pad the LEB dropped";
    EXPECT_EQ(rec.failed, 0u);
    EXPECT_EQ(qtx_cmd_failure_flush(chan, 0, tag + 1, pads_of({b.chip(0, 2)}).data()), 0) << "another count";
    EXPECT_EQ(qtx_cmd_failure_flush(chan, 1, tag, pads_of({b.chip(1, 2)}).data()), 0) << "another bank";
    EXPECT_EQ(qtx_cmd_failure_flush(chan, 0, tag | 0x5000000u, pads_of({b.chip(0, 2)}).data()), 1)
        << "the count in 24 bits";
    EXPECT_EQ(rec.failed, 1u);
    EXPECT_EQ(rec.failure_word, tag | 0x5000000u);
    EXPECT_EQ(qtx_cmd_failure_flush(chan, 0, tag, pads_of({b.chip(0, 4)}).data()), 1);
    EXPECT_EQ(rec.failure_word, tag | 0x5000000u) << "the first word stays";
    const std::vector<u8> both = pads_of({b.chip(0, 2), b.chip(0, 4)});
    EXPECT_EQ(std::vector<u8>(rec.failure_pads, rec.failure_pads + QTX_CHIP_BITMAP_BYTES), both);

    b.serve();
    qtx_chan_reap(chan);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].head, p);
    EXPECT_EQ(g_done[0].status, -EIO);
    EXPECT_EQ(g_done[0].status_area, with_status_word(both, tag | 0x5000000u));
    b.finish();
}

// On a second-generation controller with 24 data pads and a parity pad, a failure of pad 24
// raises that chip's error level to 144, counts it and marks the LEB for attention; a failure of
// pad 3 only fails the request. A failed program of pad 24 raises the chip to 145 when its record
// completes; a failed program of either pad marks its LEB.
TEST_F(CmdFailTest, APad24FailureOnTheSecondGenerationLayoutIsCountedAndMarksTheLeb) {
    for (u32 pad : {24u, 3u}) {
        SCOPED_TRACE(pad);
        g_done.clear();
        BoardPipe b(24, true);
        nexora_channel *chan = b.chan();
        ASSERT_EQ(chan->geom.total_pads, 25u);
        pellark_request *e = b.erase(3);
        b.issue();
        clear_sw(chan, QTX_SW_POKE_GSELECT | QTX_SW_NEEDS_ISSUE);
        const u32 chip = b.chip(1, pad);
        EXPECT_EQ(qtx_cmd_failure_request(chan, 1, e->bank_end[1], pads_of({chip}).data()), 1);
        EXPECT_EQ(e->status, -EIO);
        qtx_eb_info *ei = qtx_chan_eb_info(chan, 3);
        const bool counted = pad == 24;
        EXPECT_EQ(ei->error_level[chip], counted ? QTX_CHIP_LEVEL_CMD_FAILED : 0u);
        EXPECT_EQ(qtx_chip_bitmap_test(ei->chip_errors, chip), counted);
        EXPECT_EQ(chan->chip_error_count[1][pad], counted ? 1u : 0u);
        EXPECT_EQ((ei->flags & QTX_EBI_GROOM_PENDING) != 0, counted);
        EXPECT_EQ(has_sw(chan, QTX_SW_POKE_GSELECT), counted);
        EXPECT_EQ(has_sw(chan, QTX_SW_NEEDS_ISSUE), counted);
        // Counted once more, not raised again.
        qtx_cmd_failure_request(chan, 1, e->bank_end[1], pads_of({chip}).data());
        EXPECT_EQ(chan->chip_error_count[1][pad], counted ? 2u : 0u);
        b.serve();
        qtx_chan_reap(chan);
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].status, -EIO);

        // The program of a page of LEB 4 on bank 0, failed on the same pad.
        pellark_request *p = b.program(4, 0, true);
        b.issue();
        const qtx_flush_record &rec = b.record(0);
        const u32 pchip = b.chip(0, pad);
        EXPECT_EQ(qtx_cmd_failure_flush(chan, 0, rec.tag, pads_of({pchip}).data()), 1);
        b.serve();
        qtx_chan_reap(chan);
        ASSERT_EQ(g_done.size(), 2u);
        EXPECT_EQ(g_done[1].head, p);
        EXPECT_EQ(g_done[1].status, -EIO);
        qtx_eb_info *pi = qtx_chan_eb_info(chan, 4);
        EXPECT_EQ(pi->error_level[pchip], counted ? QTX_CHIP_LEVEL_FLUSH_FAILED : 0u);
        EXPECT_EQ(pi->flags & QTX_EBI_GROOM_PENDING, QTX_EBI_GROOM_PENDING);
        b.finish();
    }
}

}  // namespace
