// Software-assisted ECC on a channel initialised on a model board: a page written through the
// request path, bits flipped in one of its chunks as it is read, and the read through the
// completion service, the decoder and the request completion. An engine in correction mode 1
// holds the chunk until the driver has reported its positions and applies them; in mode 0 it
// hands the chunk on as read and the driver corrects the read's buffer itself. Either way what
// the read returns shows whether the driver found the right bits.
#include <cstring>
#include <vector>

#include "board_channel.h"
#include "channel/ecc.h"
#include "channel/lebmap.h"

namespace {

using namespace chanboard;

constexpr u16 kLeb = 2;

board_desc board_in_mode(u16 mode) {
    board_desc d = small_board();
    d.ecc.correction_mode = mode;
    return d;
}

std::vector<u8> pattern(size_t n, u32 salt) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>((i * 29 + salt * 101) ^ (i >> 7) ^ (i >> 11));
    return v;
}

// What a read's callback saw, before the request goes back to the pool.
struct seen {
    int done = 0;
    int status = 1;
    u32 rr_leb = 0, rr_page = 0, rr_offset = 0;
};

void seen_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *s = static_cast<seen *>(head->cb_arg);
    s->status = head->status;
    s->rr_leb = head->rr_leb;
    s->rr_page = head->rr_page;
    s->rr_offset = head->rr_offset;
    s->done++;
}

class SoftEccTest : public BoardChannelTest {
  protected:
    void TearDown() override {
        b_.reset();
        for (auto &buf : buffers_) kqtx_vfree(buf.first, buf.second);
        buffers_.clear();
        BoardChannelTest::TearDown();
    }

    // The channel up, failures no longer deferred, the LEB erased and its first page written.
    void up(const std::vector<u8> &data, u16 mode = 1) {
        b_ = std::make_unique<BoardChannel>(board_in_mode(mode));
        ASSERT_EQ(b_->init(), 0);
        __atomic_fetch_and(&chan()->fail_ctl, ~QTX_FAIL_DEFER, __ATOMIC_SEQ_CST);
        ASSERT_EQ(chan()->ecc.mode, u32{mode});
        ASSERT_EQ(chan()->geom.ecc_chunk_size_raw, 528u);
        watch w;
        ASSERT_EQ(qtx_req_submit(request(chan(), QTX_REQ_ERASE, kLeb, &w)), 0);
        ASSERT_TRUE(poll_until([&] { return w.done == 1; }));
        ASSERT_EQ(w.status.load(), 0);
        watch p;
        pellark_request *r = request(chan(), QTX_REQ_PAGE_PROGRAM, kLeb, &p);
        r->offset = 0;
        r->length = static_cast<u32>(data.size());
        r->data_format = QTX_FMT_RAW;
        u8 *buf = buffer(r->length);
        std::memcpy(buf, data.data(), data.size());
        ASSERT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buf, r->length), 0);
        ASSERT_EQ(qtx_req_submit(r), 0);
        ASSERT_TRUE(poll_until([&] { return p.done == 1; }));
        ASSERT_EQ(p.status.load(), 0);
        ASSERT_TRUE(b_->model().errors().empty()) << b_->model().errors().front();
        hostctl::log_clear();
    }

    // A raw read of the LEB's bytes from `offset`; the buffer it fills.
    u8 *read(u32 length, seen *s, u64 flags = 0, u32 offset = 0) {
        nexora_ioctx *ctx = qtx_request_get(chan(), 0);
        EXPECT_NE(ctx, nullptr);
        pellark_request *r = ctx->request;
        r->type = QTX_REQ_READ;
        r->leb = kLeb;
        r->offset = offset;
        r->length = length;
        r->data_format = QTX_FMT_RAW;
        r->flags |= flags;
        r->callback = seen_done;
        r->cb_arg = s;
        u8 *buf = buffer(length);
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buf, length), 0);
        EXPECT_EQ(qtx_req_submit(r), 0);
        return buf;
    }

    template <class Done>
    bool poll_until(Done done) {
        for (int i = 0; i < 50 && !done(); i++) qtx_pipeline_poll(chan(), 1);
        return done();
    }
    u8 *buffer(u32 bytes) {
        auto *b = static_cast<u8 *>(kqtx_vmalloc(bytes));
        std::memset(b, 0xEE, bytes);
        buffers_.push_back({b, bytes});
        return b;
    }
    nexora_channel *chan() { return b_->chan(); }
    board &model() { return b_->model(); }

    std::unique_ptr<BoardChannel> b_;
    std::vector<std::pair<void *, size_t>> buffers_;
};

// Chunk 5 of bank 0, plane 0 is read with bits flipped (its check bytes included). The engine's
// own four are not enough: the chunk goes to software. Up to t bits come back corrected, the
// statistics count them; one more fails the read with the uncorrectable status and its restart
// point at that chunk. Positions 0 and 63 of a 64-bit word are the edges of the engine's bit order.
// In correction mode 0 nobody but the driver corrects the chunk: a read that starts inside a
// chunk, and so hands on the corrected bytes at other places of its buffer, is corrected too.
TEST_F(SoftEccTest, UpToTBitsAreCorrectedInSoftwareAndTheReadReturnsTheOriginalData) {
    struct Case {
        const char *name;
        std::vector<u32> bits;
        bool corrected;
        u16 mode;
        u32 offset;
    } cases[] = {
        {"t bits over data and check bytes", {0, 63, 64, 1025, 2000, 3333, 4095, 4100}, true, 1, 0},
        {"five bits, one past the engine's own", {7, 8, 9, 511 * 8, 4000}, true, 1, 0},
        {"t + 1 bits", {3, 100, 1025, 2000, 2900, 3333, 4001, 4094, 4097}, false, 1, 0},
        {"mode 0: t bits over data and check bytes", {0, 63, 64, 1025, 2000, 3333, 4095, 4100}, true, 0, 0},
        {"mode 0: five bits, read from inside a chunk", {7, 8, 9, 511 * 8, 4000}, true, 0, 5 * 512 + 136},
        {"mode 0: t + 1 bits", {3, 100, 1025, 2000, 2900, 3333, 4001, 4094, 4097}, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u8> data = pattern(8 * 1024, static_cast<u32>(c.bits.size()));
        up(data, c.mode);
        if (HasFatalFailure()) return;
        const u32 t = chan()->ecc.t;
        ASSERT_EQ(t, 8u);
        nand_fault f{nand_fault::chunk_bits, 0, -1, 0, kLeb, 0};
        f.offset = 5 * 528;
        f.positions = c.bits;
        model().add_nand_fault(0, f);
        const u64 corrected_before = chan()->ecc.corrected_bits;
        const u64 chunk_count_before = chan()->ecc.soft_corrections[32 * t + c.bits.size() - 1];

        seen s;
        const u32 length = 16 * 512 - c.offset;
        const u8 *got = read(length, &s, c.corrected ? 0 : QTX_REQF_NO_RETRY, c.offset);
        ASSERT_TRUE(poll_until([&] { return s.done == 1; }));
        if (c.corrected) {
            EXPECT_EQ(s.status, 0);
            EXPECT_EQ(std::memcmp(got, data.data() + c.offset, length), 0) << "the data as it was written";
            EXPECT_EQ(chan()->ecc.corrected_bits, corrected_before + c.bits.size());
            EXPECT_EQ(chan()->ecc.soft_corrections[32 * t + c.bits.size() - 1], chunk_count_before + 1);
        } else {
            EXPECT_EQ(s.status, QTX_ERR_UNCORRECTABLE);
            EXPECT_EQ(s.rr_leb, kLeb);
            EXPECT_EQ(chan()->ecc.corrected_bits, corrected_before);
            // The restart point is the read's sixth chunk.
            qtx_leb_page_addr at = qtx_page_addr_make(kLeb, 0, 0);
            ASSERT_EQ(qtx_chan_page_addr_advance_raw(chan(), &at, 5 * 528), 0);
            EXPECT_EQ(s.rr_page, at.page);
            EXPECT_EQ(s.rr_offset, at.offset);
        }
        EXPECT_EQ(chan()->ecc_fixes.used, 0u) << "no correction is kept past its read";
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        EXPECT_TRUE(qtxtest::log_matching("read not found").empty());
        EXPECT_EQ(b_->state(), u32(NEXORA_CHANNEL_RUNNING));
        b_.reset();
    }
}

// A later read of the same stream is not overtaken by the chunk held for its positions: two reads
// queued together, the first with a chunk for software, both come back whole and in order.
TEST_F(SoftEccTest, ChunksBehindAChunkWaitingForItsPositionsKeepTheirOrder) {
    const std::vector<u8> data = pattern(8 * 1024, 9);
    up(data);
    if (HasFatalFailure()) return;
    nand_fault f{nand_fault::chunk_bits, 0, -1, 0, kLeb, 0};
    f.offset = 1 * 528;
    f.positions = {11, 222, 3333, 4000, 4001, 4002};
    model().add_nand_fault(0, f);
    seen first, second;
    const u8 *a = read(4 * 512, &first);
    const u8 *b = read(4 * 512, &second);
    ASSERT_TRUE(poll_until([&] { return first.done == 1 && second.done == 1; }));
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(std::memcmp(a, data.data(), 4 * 512), 0);
    EXPECT_EQ(std::memcmp(b, data.data(), 4 * 512), 0);
    EXPECT_TRUE(model().errors().empty()) << model().errors().front();
}

}  // namespace
