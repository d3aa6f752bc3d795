// A channel built by hand on a model board, for the tests of the issue pass and of completion:
// the core and map of a chantest::Layout, the rings programmed, the request pool, the issue
// queues, the in-flight rings and the flush records, and what else a test's variant asks for.
// The tests move the pipeline themselves: an issue pass, the completion-ring service (the
// driver's, or a stand-in that hands command failure records on and tells uncorrectable chunks)
// and the reaping.
#pragma once
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../adapter/board_slot.h"
#include "../adapter/model_board.h"
#include "../adapter/stand_in_validators.h"
#include "board/media.h"
#include "board/regmap.h"
#include "channel/cmdfail.h"
#include "channel/completion.h"
#include "channel/flush.h"
#include "channel/issue.h"
#include "channel/packetize.h"
#include "channel/service.h"
#include "req_fixture.h"

namespace chantest {

// What failing the channel does to its state (the failure's own log line aside).
inline void go_bad(nexora_channel *chan) {
    __atomic_store_n(&chan->chan_state.state, NEXORA_CHANNEL_BAD, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&chan->sw_flags, QTX_SW_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
}

// Where the board pipes of the tests differ.
struct BoardPipeVariant {
    int requests = 16;
    u32 data_pads = 8;
    bool second_gen = false;
    // The completion side: the interrupt state with its counters, and the ECC chunk count the
    // controller starts from. Without it only the issue side runs, and the end of a test
    // completes what is left the way the worker would.
    bool completion = true;
    bool read_retry = false;
    const qtx_lebio_fn *validators = chanboard::stand_in_validators<chanboard::kCompletionStandIn>;
    // The callback of the requests single() takes.
    qtx_req_callback callback = nullptr;
    // finish() also finds no error line in the log.
    bool no_errors_logged = false;
};

class BoardPipe {
  public:
    explicit BoardPipe(const BoardPipeVariant &v) : v_(v), slot_(chanboard::layout_board((int)v.data_pads)) {
        EXPECT_TRUE(slot_.ok());
        ch_->device = slot_.dev();
        Layout l;
        l.data_pads = v.data_pads;
        EXPECT_EQ(ch_.build(l), 0);
        nexora_channel *c = chan();
        c->second_gen = v.second_gen ? 1 : 0;
        c->regs = slot_.regs();
        EXPECT_EQ(qtx_chan_rings_alloc(c, slot_.pci()), 0);
        qtx_chan_rings_program(c);
        qtx_nand_chan &n = c->nand;
        if (v.completion) {
            EXPECT_EQ(qtx_chan_intr_init(c), 0);
            qtx_chan_intr_reset(c);
            n.ecc_chunk = 1;
        }
        n.page_addr_bits = 4;
        n.page_shift = 3;
        n.cs_boundary = 8;
        // What bring-up finds of the model's scrambler.
        c->scramble_mode1 = c->scramble_mode2 = 1;
        max_requests = v.requests;
        qtx_memstat_init(&c->mem.memstat);
        EXPECT_EQ(qtx_req_queues_init(c), 0);
        EXPECT_EQ(pellark_initialize_request_allocator(c), 0);
        EXPECT_EQ(qtx_inflight_rings_init(c), 0);
        EXPECT_EQ(qtx_flush_init(c), 0);
        if (v.read_retry) {
            EXPECT_EQ(qtx_rr_slots_alloc(c), 0);
        }
        c->issue->lebio_ops = v.validators;
        __atomic_store_n(&c->chan_state.state, NEXORA_CHANNEL_RUNNING, __ATOMIC_SEQ_CST);
        model().trace_clear();
    }
    ~BoardPipe() {
        nexora_channel *c = chan();
        if (v_.read_retry) qtx_rr_slots_free(c);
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
        if (v_.completion) qtx_chan_intr_destroy(c);
        c->rings->held = 0;
        EXPECT_EQ(qtx_chan_rings_free(c), 0);
        ch_.teardown();
        for (auto &b : buffers_) kqtx_vfree(b.first, b.second);
    }
    BoardPipe(const BoardPipe &) = delete;
    BoardPipe &operator=(const BoardPipe &) = delete;

    nexora_channel *chan() { return ch_.get(); }
    Channel &channel() { return ch_; }
    qtx_issue_queues *queues() { return chan()->issue; }
    qtx_inflight_rings *in() { return chan()->inflight; }
    qtxboard::board &model() { return slot_.model(); }
    const qtxboard::board_desc &desc() const { return slot_.desc(); }
    qtx_flush_record &record(u32 i) { return chan()->flush->rec[i]; }
    // The chip index of a pad of a bank's first plane.
    u32 chip(u32 bank, u32 pad) { return qtx_chip_index(chan()->geom.total_pads, 1, bank, 0, pad); }

    // A request of its own chain, with the variant's callback.
    pellark_request *single(i32 type, u64 flags = 0) {
        nexora_ioctx *ctx = qtx_request_get(chan(), 0);
        EXPECT_NE(ctx, nullptr);
        pellark_request *r = ctx->request;
        r->type = type;
        r->flags |= flags;
        r->callback = v_.callback;
        return r;
    }
    // Driver memory for a transfer, freed with the pipe.
    u8 *buffer(u32 bytes) {
        auto *b = static_cast<u8 *>(kqtx_vmalloc(bytes));
        std::memset(b, 0xEE, bytes);
        buffers_.push_back({b, bytes});
        return b;
    }
    pellark_request *submitted(pellark_request *r) {
        EXPECT_EQ(qtx_req_submit(r), 0);
        return r;
    }

    void issue() { qtx_chan_issue(chan(), 1, nullptr); }
    // The completion-ring service takes in what the controller posted.
    void serve() { qtx_chan_service(chan()); }

    // Stands in for the completion-ring service with two record handlers of its own: the ECC
    // decode, which here only tells an uncorrectable chunk (syndromes no decoder solves) and fails
    // its read with -1024 and the read's start as restart point, and the dispatch of command
    // failure records to their request or flush record (counted when neither takes one).
    void serve_records() {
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
        const u32 banks = c->geom.banks;
        while (cpl[is->consumer] != QTX_CPL_FILL) {
            const u32 e = next(), code = e & 0xFF, value = e >> 8;
            std::vector<u32> rec;
            const bool has_record = code == qtxboard::kCodeCheckBytes || code == qtxboard::kCodeBitflipReport ||
                                    code == qtxboard::kCodeDepacketizerMismatch ||
                                    (code >= qtxboard::kCodeCmdFailure0 && code < qtxboard::kCodeCmdFailure0 + banks);
            if (has_record)
                for (u32 v = next(); v != QTX_CPL_MARKER; v = next()) rec.push_back(v);
            if (code == qtxboard::kCodeCommandCounter) {
                is->cmd_counter = value;
            } else if (code == qtxboard::kCodePacketizerCounter) {
                if (!(e & 0x80000000u)) is->packetizer_counter = value & 0x7FFFFF;
            } else if (code >= qtxboard::kCodeBankCount0 && code < qtxboard::kCodeBankCount0 + banks) {
                c->nand.bank[code - qtxboard::kCodeBankCount0].completed = value;
                qtx_flush_records_done(c, code - qtxboard::kCodeBankCount0, value);
            } else if (code == qtxboard::kCodeBitflipReport) {
                is->report_counter = rec.at(0) & 0xFFFFFF;
            } else if (code == qtxboard::kCodeCheckBytes) {
                uncorrectable_check(rec);
            } else if (code >= qtxboard::kCodeCmdFailure0 && code < qtxboard::kCodeCmdFailure0 + banks) {
                failure_record(code - qtxboard::kCodeCmdFailure0, rec);
            } else {
                others_.push_back(e);
            }
        }
        is->refill = is->consumer;
        if (taken) qtx_queue_reg_write(c->regs, QTX_QUEUE_ACK, taken | QTX_CPL_ACK_NO_REARM);
        __atomic_fetch_or(&c->sw_flags, QTX_SW_NEEDS_COMPLETION, __ATOMIC_SEQ_CST);
    }
    u32 unclaimed_failures() const { return unclaimed_; }
    const std::vector<u32> &other_entries() const { return others_; }

    // One round of the worker: an issue pass, what the controller posted, the reaping.
    void round(bool records = false) {
        issue();
        if (records)
            serve_records();
        else
            serve();
        qtx_chan_reap(chan());
    }

    // Ends the test's work: what the controller was given it took as it was meant; the channel
    // goes bad and the sweep fails what is left, which then completes.
    void finish() {
        std::vector<std::string> errors = model().errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
        if (v_.no_errors_logged) {
            EXPECT_TRUE(qtxtest::log_matching("<3>qtxerr").empty()) << qtxtest::log_matching("<3>qtxerr").front();
        }
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) in()->bank_inflight[b] = 0;
        go_bad(chan());
        issue();
        if (v_.completion)
            qtx_chan_reap(chan());
        else
            reqtest::Completer(chan()).drain();
    }

    // The doorbell writes the model saw since its trace was last cleared.
    std::vector<u32> doorbells() {
        std::vector<u32> out;
        for (auto &e : model().trace())
            if (e.space == qtxboard::trace_entry::bar && e.op == qtxboard::trace_entry::write &&
                e.win == qtxboard::window::write_dma && e.reg == QTX_WDMA_DOORBELL)
                out.push_back(static_cast<u32>(e.value));
        return out;
    }

  private:
    void uncorrectable_check(const std::vector<u32> &rec) {
        const qtxboard::board_desc::ecc_engine &e = desc().ecc;
        qtxboard::bch_code code(e.polynomial, e.codeword_bits, e.t);
        std::vector<u32> syndromes(e.t, 0);
        for (u32 i = 0; i < e.t; ++i)
            for (u32 b = 0; b < code.m(); ++b) {
                const u32 at = i * code.m() + b;
                if (rec.at(1 + at / 32) >> (at % 32) & 1u) syndromes[i] |= 1u << b;
            }
        if (code.solvable(syndromes)) return;
        pellark_request *r = qtx_req_find_by_ecc_chunk(chan(), rec.at(0) & 0xFFFFFF);
        if (!r || r->status == QTX_ERR_UNCORRECTABLE) return;
        r->flags |= QTX_REQF_FAILED;
        r->status = QTX_ERR_UNCORRECTABLE;
        r->rr_leb = r->media_leb;
        r->rr_page = r->media_page;
        r->rr_offset = r->media_chunk;
        qtx_req_set_delivered_chunks(r, 0);
    }
    // A record's status bytes, a plane after the other each padded to whole words: every pad not
    // ready names its chip.
    void failure_record(u32 bank, const std::vector<u32> &rec) {
        const qtx_chan_geom &g = chan()->geom;
        const u32 pads = g.total_pads, stride = (pads + 3) & ~3u, planes = g.planes ? g.planes : 1;
        std::vector<u8> bytes;
        for (size_t i = 1; i < rec.size(); ++i)
            for (u32 k = 0; k < 4; ++k) bytes.push_back(static_cast<u8>(rec[i] >> (8 * k)));
        u8 map[QTX_CHIP_BITMAP_BYTES] = {};
        bool any = false;
        for (u32 plane = 0; plane < planes; plane++)
            for (u32 pad = 0; pad < pads; pad++) {
                const u8 st = bytes.at(plane * stride + pad);
                if (st == 0xE0 || st == 0xC0) continue;
                const u32 chip = qtx_chip_index(pads, planes, bank, plane, pad);
                map[chip / 8] |= static_cast<u8>(1u << (chip % 8));
                any = true;
            }
        if (any && !qtx_cmd_failure_request(chan(), bank, rec.at(0), map) &&
            !qtx_cmd_failure_flush(chan(), bank, rec.at(0), map))
            unclaimed_++;
    }

    BoardPipeVariant v_;
    chanboard::board_slot slot_;
    Channel ch_;
    std::vector<std::pair<void *, size_t>> buffers_;
    u32 unclaimed_ = 0;
    std::vector<u32> others_;
};

}  // namespace chantest
