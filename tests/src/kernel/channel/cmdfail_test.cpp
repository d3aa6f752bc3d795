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
#include "req_fixture.h"

namespace {

using namespace qtxboard;

// ---- validators standing in for the LEB-level ones ----

int validate_ordered(nexora_channel *, pellark_request *r) {
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        r->reserved_res[QTX_RES_BANK_CMD + b] = 4;
        r->reserved_res[QTX_RES_BANK_PARAM + b] = 16;
    }
    r->reserved_res[QTX_RES_PACKETIZER] = 16;
    r->reserved_res[QTX_RES_FLUSH_PAGES] = 2;
    r->reserved_res[QTX_RES_DMA_WRITE] = 32;
    return 0;
}

const qtx_lebio_fn kValidators[QTX_REQ_TYPES] = {
    validate_ordered, validate_ordered, nullptr,          validate_ordered, validate_ordered,
    validate_ordered, validate_ordered, validate_ordered, validate_ordered, nullptr,
};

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

// Eight single-plane banks of `data_pads` data pads and a parity pad, 16 pages of 2048 + 64 bytes
// per block.
board_desc model_desc(int data_pads) {
    board_desc d;
    d.nand.banks = 8;
    d.nand.planes = 1;
    d.nand.data_pads = data_pads;
    d.nand.parity_pads = 1;
    d.nand.blocks = 16;
    d.nand.page_bits = 4;
    d.nand.page_bytes = 2048;
    d.nand.spare_bytes = 64;
    return d;
}

// A channel on a model board with its rings programmed, request pool, issue queues, in-flight
// rings, flush records and completion counters.
class BoardPipe {
  public:
    explicit BoardPipe(u32 data_pads = 8, bool second_gen = false) : desc_(model_desc((int)data_pads)) {
        nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
        board_ = std::make_unique<plugged_board>(desc_);
        pdev_ = reinterpret_cast<kqtx_pci_dev *>(board_->pci());
        bar_ = kqtx_ioremap_nocache(kqtx_pci_resource_start(pdev_, desc_.bar), kqtx_pci_resource_len(pdev_, desc_.bar));
        EXPECT_NE(bar_, nullptr);
        EXPECT_EQ(qtx_reg_windows_setup(&regs_, bar_, 0, desc_.indirect_decode), 0);
        dev_.pdev = pdev_;
        ch_->device = &dev_;
        chantest::Layout l;
        l.data_pads = data_pads;
        EXPECT_EQ(ch_.build(l), 0);
        nexora_channel *c = chan();
        c->second_gen = second_gen ? 1 : 0;
        c->regs = &regs_;
        EXPECT_EQ(qtx_chan_rings_alloc(c, pdev_), 0);
        qtx_chan_rings_program(c);
        EXPECT_EQ(qtx_chan_intr_init(c), 0);
        qtx_chan_intr_reset(c);
        qtx_nand_chan &n = c->nand;
        n.page_addr_bits = 4;
        n.page_shift = 3;
        n.cs_boundary = 8;
        c->scramble_mode1 = c->scramble_mode2 = 1;
        n.ecc_chunk = 1;
        max_requests = 16;
        qtx_memstat_init(&c->mem.memstat);
        EXPECT_EQ(qtx_req_queues_init(c), 0);
        EXPECT_EQ(pellark_initialize_request_allocator(c), 0);
        EXPECT_EQ(qtx_inflight_rings_init(c), 0);
        EXPECT_EQ(qtx_flush_init(c), 0);
        c->issue->lebio_ops = kValidators;
        __atomic_store_n(&c->chan_state.state, NEXORA_CHANNEL_RUNNING, __ATOMIC_SEQ_CST);
    }
    ~BoardPipe() {
        nexora_channel *c = chan();
        qtx_flush_destroy(c);
        qtx_inflight_rings_destroy(c);
        if (qtx_req_pool *pool = c->req_pool) {
            if (pool->request_count != pool->requests_built) {
                ADD_FAILURE() << "requests are still out of the pool";
                c->req_pool = nullptr;
            }
        }
        qtx_req_pool_destroy(c);
        qtx_req_queues_destroy(c);
        qtx_memstat_destroy(&c->mem.memstat);
        qtx_chan_intr_destroy(c);
        c->rings->held = 0;
        EXPECT_EQ(qtx_chan_rings_free(c), 0);
        ch_.teardown();
        kqtx_iounmap(bar_);
        board_.reset();
        for (auto &b : buffers_) kqtx_vfree(b.first, b.second);
    }
    BoardPipe(const BoardPipe &) = delete;
    BoardPipe &operator=(const BoardPipe &) = delete;

    nexora_channel *chan() { return ch_.get(); }
    chantest::Channel &channel() { return ch_; }
    board &model() { return board_->model(); }
    u32 chip(u32 bank, u32 pad) { return qtx_chip_index(chan()->geom.total_pads, 1, bank, 0, pad); }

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
        auto *b = static_cast<u8 *>(kqtx_vmalloc(r->length));
        for (u32 i = 0; i < r->length; i++) b[i] = static_cast<u8>(i * 7 + 3);
        buffers_.push_back({b, r->length});
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, b, r->length), 0);
        EXPECT_EQ(qtx_req_submit(r), 0);
        return r;
    }
    void issue() { qtx_chan_issue(chan(), 1, nullptr); }

    // Stands in for the completion-ring service: the counters, and each command failure record
    // handed to its request and else to its flush record, as the service does.
    void serve() {
        nexora_channel *c = chan();
        qtx_intr_state *is = c->intr;
        volatile u32 *cpl = c->rings->cpl;
        u32 taken = 0;
        auto next = [&] {
            const u32 v = cpl[is->consumer];
            cpl[is->consumer] = QTX_CPL_FILL;
            is->consumer = (is->consumer + 1) % QTX_CPL_RING_ENTRIES;
            taken++;
            return v;
        };
        const qtx_chan_geom &g = c->geom;
        while (cpl[is->consumer] != QTX_CPL_FILL) {
            const u32 e = next(), code = e & 0xFF, value = e >> 8;
            std::vector<u32> rec;
            const bool failure = code >= kCodeCmdFailure0 && code < kCodeCmdFailure0 + g.banks;
            if (failure || code == kCodeCheckBytes || code == kCodeBitflipReport || code == kCodeDepacketizerMismatch)
                for (u32 v = next(); v != QTX_CPL_MARKER; v = next()) rec.push_back(v);
            if (code == kCodeCommandCounter) {
                is->cmd_counter = value;
            } else if (code == kCodePacketizerCounter) {
                if (!(e & 0x80000000u)) is->packetizer_counter = value & 0x7FFFFF;
            } else if (code >= kCodeBankCount0 && code < kCodeBankCount0 + g.banks) {
                c->nand.bank[code - kCodeBankCount0].completed = value;
                qtx_flush_records_done(c, code - kCodeBankCount0, value);
            } else if (failure) {
                // One plane: its status bytes come first.
                const u32 bank = code - kCodeCmdFailure0;
                std::vector<u8> bytes;
                for (size_t i = 1; i < rec.size(); ++i)
                    for (u32 k = 0; k < 4; ++k) bytes.push_back(static_cast<u8>(rec[i] >> (8 * k)));
                std::vector<u8> map(QTX_CHIP_BITMAP_BYTES, 0);
                for (u32 pad = 0; pad < g.total_pads; pad++) {
                    const u8 st = bytes.at(pad);
                    if (st == 0xE0 || st == 0xC0) continue;
                    const u32 i = chip(bank, pad);
                    map[i / 8] |= static_cast<u8>(1u << (i % 8));
                }
                if (!qtx_cmd_failure_request(c, bank, rec.at(0), map.data()) &&
                    !qtx_cmd_failure_flush(c, bank, rec.at(0), map.data()))
                    unclaimed_++;
            }
        }
        is->refill = is->consumer;
        if (taken) qtx_queue_reg_write(c->regs, QTX_QUEUE_ACK, taken | QTX_CPL_ACK_NO_REARM);
    }
    void round() {
        issue();
        serve();
        qtx_chan_reap(chan());
    }
    u32 unclaimed() const { return unclaimed_; }
    qtx_flush_record &record(u32 i) { return chan()->flush->rec[i]; }

    void finish() {
        std::vector<std::string> errors = model().errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) chan()->inflight->bank_inflight[b] = 0;
        __atomic_store_n(&chan()->chan_state.state, NEXORA_CHANNEL_BAD, __ATOMIC_SEQ_CST);
        __atomic_fetch_or(&chan()->sw_flags, QTX_SW_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
        issue();
        qtx_chan_reap(chan());
    }

  private:
    pellark_request *single(i32 type) {
        nexora_ioctx *ctx = qtx_request_get(chan(), 0);
        EXPECT_NE(ctx, nullptr);
        ctx->request->type = type;
        ctx->request->callback = note_done;
        return ctx->request;
    }

    board_desc desc_;
    std::unique_ptr<plugged_board> board_;
    kqtx_pci_dev *pdev_ = nullptr;
    void *bar_ = nullptr;
    qtx_reg_windows regs_{};
    nexora_nand_device dev_{"zpn0", 0, nullptr, 0};
    chantest::Channel ch_;
    std::vector<std::pair<void *, size_t>> buffers_;
    u32 unclaimed_ = 0;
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
