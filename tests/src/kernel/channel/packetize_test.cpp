// The packetizers on a channel brought up on a model board: the command words of both data-path
// engines, interrupt pacing, the DMA walk, resource accounting, and what erase, read, masked read
// and page program queue on the command ring.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/plug.h"
#include "../adapter/model_board.h"
#include "chan_fixture.h"
#include "plugged_channel.h"
#include "channel/bringup.h"
#include "channel/flush.h"
#include "channel/hw.h"
#include "channel/issue.h"
#include "channel/lebmap.h"
#include "channel/packetize.h"
#include "channel/record.h"
#include "channel/service.h"
#include "channel/submit.h"
#include "devkit/ktime.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "support/kthread.h"

namespace {

using namespace qtxboard;

// A word as the engines read it: mode in bits 0-2, blocks in 3-17, words per block in 18-27, bit
// 28 always set.
u32 word(u32 mode, u32 blocks, u32 words) { return mode | blocks << 3 | words << 18 | 1u << 28; }
constexpr u32 kIrq = 0x80000000u;

// Eight banks of 24 data pads and a parity pad, one plane used, 4096 + 224-byte pages.
board_desc preset() { return chanboard::model_board(8, 24); }

struct Entry {
    window win;
    u32 reg;
    u32 value;
};

// A request as the issue pass hands it to a packetizer, with a buffer of its own when asked.
class Req {
  public:
    explicit Req(nexora_channel *chan) : r_(new pellark_request) {
        std::memset(r_.get(), 0, sizeof(pellark_request));
        qtx_request_reset(r_.get());
        r_->channel = chan;
        r_->own_map = kqtx_dma_map_alloc(true, 0);
        r_->head = r_.get();
        r_->outstanding = 1;
        for (u32 &v : r_->reserved_res) v = 400;
    }
    ~Req() {
        if (r_->mapped_map == r_->own_map && r_->own_map) qtx_request_dma_unmap(r_.get());
        if (sgl_) kqtx_sgl_destroy(sgl_);
        if (mem_) kqtx_vfree(mem_, bytes_ + 4096);
        kqtx_dma_map_free(r_->own_map);
    }
    Req(const Req &) = delete;
    Req &operator=(const Req &) = delete;

    // A page-aligned buffer of `bytes` mapped into the request's list (not yet for DMA).
    u8 *buffer(u32 bytes) {
        bytes_ = bytes;
        mem_ = kqtx_vmalloc(bytes + 4096);
        EXPECT_NE(mem_, nullptr);
        u8 *buf = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(mem_) + 4095) & ~uintptr_t{4095});
        EXPECT_EQ(qtx_sgl_map_buffer(r_->channel, &sgl_, buf, bytes), 0);
        r_->sgl = sgl_;
        return buf;
    }
    pellark_request *operator->() { return r_.get(); }
    pellark_request *get() { return r_.get(); }

  private:
    std::unique_ptr<pellark_request> r_;
    kqtx_sgl *sgl_ = nullptr;
    void *mem_ = nullptr;
    u32 bytes_ = 0;
};

// A mapped list of segments at bus addresses of the test's choosing, for walks that are never
// executed.
class FakeList {
  public:
    explicit FakeList(const std::vector<std::pair<u64, u32>> &segs) {
        const u32 n = static_cast<u32>(segs.size());
        EXPECT_EQ(kqtx_sgl_alloc_nvec(nullptr, 0, &sgl_, n), 0);
        u32 size = 0;
        for (u32 i = 0; i < n; i++) {
            sgl_->entries[i].bus = segs[i].first;
            sgl_->entries[i].length = segs[i].second;
            size += segs[i].second;
        }
        sgl_->num_used = sgl_->num_mapped = n;
        sgl_->size = size;
        view_ = kqtx_dma_map{0, size, n, 0, 0, &sgl_->entries[0], &sgl_->entries[n - 1]};
    }
    ~FakeList() {
        sgl_->num_mapped = sgl_->num_used = 0;
        kqtx_sgl_destroy(sgl_);
    }
    FakeList(const FakeList &) = delete;
    FakeList &operator=(const FakeList &) = delete;
    void attach(pellark_request *r) {
        r->sgl = sgl_;
        r->mapped_map = &view_;
    }

  private:
    kqtx_sgl *sgl_ = nullptr;
    kqtx_dma_map view_{};
};

class PacketizeTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        saved_sched_ = use_new_io_sched;
        saved_bypass_ = bypass_ecc;
        saved_max_requests_ = max_requests;
        pc_ = std::make_unique<chantest::PluggedChannel>(preset(), 0);
        ASSERT_TRUE(pc_->ok());
        ASSERT_EQ(pc_->bring_up_for_writes(), 0);
        nexora_channel *c = chan();
        ASSERT_EQ(c->geom.planes, 1u);
        hostctl::log_clear();
        m().trace_clear();
    }
    void TearDown() override {
        use_new_io_sched = saved_sched_;
        bypass_ecc = saved_bypass_;
        max_requests = saved_max_requests_;
        pc_.reset();
        ChannelTest::TearDown();
    }

    nexora_channel *chan() { return pc_->chan(); }
    board &m() { return pc_->model(); }
    u32 mark() { return chan()->rings->producer; }
    // The entries queued on the command ring since `from`, by the register they write.
    std::vector<Entry> since(u32 from) {
        std::vector<Entry> out;
        for (u32 i = from; i != chan()->rings->producer; i = (i + 1) & (QTX_CMD_RING_ENTRIES - 1)) {
            const qtx_cmd_ring_entry &e = chan()->rings->cmd[i];
            board::decoded d = m().decode(e.reg);
            out.push_back(Entry{d.win, d.reg, e.value});
        }
        return out;
    }
    static std::vector<u32> values(const std::vector<Entry> &es, window w, u32 reg) {
        std::vector<u32> v;
        for (const Entry &e : es)
            if (e.win == w && e.reg == reg) v.push_back(e.value);
        return v;
    }
    std::vector<u32> pkt(u32 from) { return values(since(from), window::controller, QTX_NAND_PKT_CMD); }
    std::vector<u32> depkt(u32 from) { return values(since(from), window::controller, QTX_NAND_DEPKT_CMD); }
    // Descriptors of a pipe as (bus, length word) pairs.
    std::vector<std::pair<u64, u32>> descriptors(u32 from, window w) {
        std::vector<std::pair<u64, u32>> out;
        u32 len = 0, lo = 0;
        for (const Entry &e : since(from)) {
            if (e.win != w) continue;
            if (e.reg == QTX_DMA_LEN) len = e.value;
            if (e.reg == QTX_DMA_ADDR_LO) lo = e.value;
            if (e.reg == QTX_DMA_ADDR_HI) out.emplace_back(u64{e.value} << 32 | lo, len);
        }
        return out;
    }
    // Rings the doorbell: the model executes what was queued.
    void ring() { qtx_cmd_ring_doorbell(chan()); }
    bool bad() { return qtx_chan_is_bad(chan()); }

    static constexpr u16 kLeb = 3;
    u32 page_bytes(u32 page = 0) { return qtx_chan_eb_phys_index(chan(), kLeb, page); }
    u32 chunk() { return chan()->geom.ecc_chunk_size; }
    u32 chunk_raw() { return chan()->geom.ecc_chunk_size_raw; }

    int saved_sched_ = 1, saved_bypass_ = 0, saved_max_requests_ = 0;
    std::unique_ptr<chantest::PluggedChannel> pc_;
};

// ---- the command words ----

TEST_F(PacketizeTest, TheFourKibSplitGivesOneOrTwoWords) {
    struct Case {
        u32 bytes;
        std::vector<u32> words;
    } cases[] = {
        {4096, {word(0, 1, 512)}},
        {8192, {word(0, 2, 512)}},
        {4104, {word(0, 1, 512), word(0, 1, 1)}},
        {24, {word(0, 1, 3)}},
        {5000, {word(0, 1, 512), word(0, 1, 113)}},
        {0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        u32 out[2] = {};
        const u32 n = qtx_xfer_split(QTX_PKT_HOST, c.bytes, out);
        EXPECT_EQ(std::vector<u32>(out, out + n), c.words);
    }
}

// The packetizer's three commands; the extra bits go to the last word only, and every word
// counts in the packetizer command number. A word counts at most 0x7FFF blocks of at most 1023
// words: host data that one word of its unit cannot describe goes by the 4 KiB split, packets in
// runs of at most 0x7FFF (each behind its address words), and packets too large for a block are
// refused with nothing queued.
TEST_F(PacketizeTest, PacketizerCommandsQueueTheirWords) {
    struct Case {
        u32 command, bytes, unit, type;
        u64 addr;
        std::vector<Entry> entries;
    } cases[] = {
        {1, 4104, 0, 0, 0, {{window::controller, 0x300, word(0, 1, 512)}, {window::controller, 0x300, word(0, 1, 1) | kIrq}}},
        {1, 4104 * 3, 4104, 0, 0, {{window::controller, 0x300, word(0, 3, 513) | kIrq}}},
        {2, 8192, 0, 0, 0, {{window::controller, 0x300, word(1, 2, 512) | kIrq}}},
        {3, 2048, 512, 0xA0, 0x12345678abcdefull,
         {{window::controller, 0x308, 0x78abcdefu},
          {window::controller, 0x30c, 0x3456u << 16 | 0x12u << 8 | 0xA0u},
          {window::controller, 0x300, word(2, 4, 64) | kIrq}}},
        {1, 16384, 8192, 0, 0, {{window::controller, 0x300, word(0, 4, 512) | kIrq}}},
        {1, 0x8000 * 8, 8, 0, 0, {{window::controller, 0x300, word(0, 64, 512) | kIrq}}},
        {3, (0x8000 + 1) * 8, 8, 0x90, 0x20000000ull,
         {{window::controller, 0x308, 0x20000000u},
          {window::controller, 0x30c, 0x90u},
          {window::controller, 0x300, word(2, 0x7FFF, 1)},
          {window::controller, 0x308, 0x20007FFFu},
          {window::controller, 0x30c, 0x90u},
          {window::controller, 0x300, word(2, 2, 1) | kIrq}}},
        {3, 8192, 8192, 0x90, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.command << " of " << c.bytes << " in units of " << c.unit);
        const u32 from = mark(), before = chan()->xfer.pkt_cmd;
        const u32 n = pellark_do_issue_packetizer_command(chan(), c.command, c.bytes, c.unit, c.type, c.addr, kIrq);
        std::vector<Entry> got = since(from);
        ASSERT_EQ(got.size(), c.entries.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].win, c.entries[i].win);
            EXPECT_EQ(got[i].reg, c.entries[i].reg);
            EXPECT_EQ(got[i].value, c.entries[i].value) << i;
        }
        EXPECT_EQ(n, values(got, window::controller, 0x300).size());
        EXPECT_EQ(chan()->xfer.pkt_cmd - before, n);
    }
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: no transfer word carries packets of 8192 bytes").size(), 1u);
    // Another command number is reported and treated as host data.
    const u32 from = mark();
    EXPECT_EQ(pellark_do_issue_packetizer_command(chan(), 7, 16, 0, 0, 0, 0), 1u);
    EXPECT_EQ(pkt(from), std::vector<u32>{word(0, 1, 2)});
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: unsupported command 7 in pellark_do_issue_packetizer_command.").size(), 1u);
}

// Raw page programs: their write descriptors, then the payload words; a request that is not
// durable asks for an interrupt on its last word and ends its packetizer window there.
TEST_F(PacketizeTest, RawPageProgramsWriteDescriptorsThenTheirWords) {
    struct Case {
        u32 bytes;
        bool durable;
        std::vector<u32> words;
    } cases[] = {
        {4104, false, {word(0, 1, 512), word(0, 1, 1) | kIrq}},
        {8192, false, {word(0, 2, 512) | kIrq}},
        {8192, true, {word(0, 2, 512)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << (c.durable ? " durable" : ""));
        Req r(chan());
        r.buffer(c.bytes);
        r->type = QTX_REQ_PAGE_PROGRAM;
        r->data_format = QTX_FMT_RAW;
        r->leb = kLeb;
        r->offset = 0;
        r->length = c.bytes;
        if (c.durable) r->flags |= QTX_REQF_SYNC_SET;
        r->win_packetizer.first = r->win_packetizer.end = chan()->xfer.pkt_cmd;
        qtx_flush_sync(chan(), nullptr);
        chan()->xfer.pkt_since_irq = 0;
        const u32 from = mark();
        qtx_packetize_page_program(chan(), r.get());
        EXPECT_FALSE(r->flags & QTX_REQF_FAILED);
        EXPECT_EQ(pkt(from), c.words);
        u64 described = 0;
        for (auto &d : descriptors(from, window::write_dma)) described += d.second & 0x7FFFFFFFu;
        EXPECT_EQ(described, c.bytes);
        // The descriptors come before the words that take their bytes.
        std::vector<Entry> es = since(from);
        size_t last_desc = 0, first_word = es.size();
        for (size_t i = 0; i < es.size(); ++i) {
            if (es[i].win == window::write_dma) last_desc = i;
            if (es[i].win == window::controller && es[i].reg == 0x300 && first_word == es.size()) first_word = i;
        }
        EXPECT_LT(last_desc, first_word);
        EXPECT_EQ(r->win_packetizer.end != r->win_packetizer.first, !c.durable);
        EXPECT_EQ(chan()->sw_flags & QTX_SW_NEEDS_ISSUE, QTX_SW_NEEDS_ISSUE);
        EXPECT_EQ(chan()->xfer.pkt_since_irq, c.durable ? 1u : 0u);
    }
    EXPECT_FALSE(bad());
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
}

// A durable program asks for an interrupt only when more than nine words went out without one.
TEST_F(PacketizeTest, ADurableProgramAsksForAnInterruptAfterTenQuietWords) {
    Req r(chan());
    r.buffer(4096);
    r->type = QTX_REQ_PAGE_PROGRAM;
    r->data_format = QTX_FMT_RAW;
    r->leb = kLeb;
    r->length = 4096;
    r->flags |= QTX_REQF_SYNC_SET;
    chan()->xfer.pkt_since_irq = 10;
    const u32 from = mark();
    qtx_packetize_page_program(chan(), r.get());
    EXPECT_EQ(pkt(from), std::vector<u32>{word(0, 1, 512) | kIrq});
    EXPECT_EQ(chan()->xfer.pkt_since_irq, 0u);
}

// ---- packets ----

TEST_F(PacketizeTest, APacketRunThatWrapsTheAddressIsCutThere) {
    struct Case {
        const char *what;
        u64 flags;
        std::vector<Entry> entries;
    } cases[] = {
        {"plain", 0,
         {{window::controller, 0x308, 0xFFFFFFFEu},
          {window::controller, 0x30c, 0x0007u << 16 | 0x90u},
          {window::controller, 0x300, word(2, 2, 64)},
          {window::controller, 0x308, 0},
          {window::controller, 0x30c, 0x0008u << 16 | 0x90u},
          {window::controller, 0x300, word(2, 2, 64) | kIrq}}},
        // The commit element of an atomic write ends with a packet of its own, at its own
        // address and without the chain marker that a barrier puts on the others.
        {"atomic commit, barrier", QTX_REQF_ATOMIC_COMMIT | QTX_REQF_BARRIER,
         {{window::controller, 0x308, 0xFFFFFFFEu},
          {window::controller, 0x30c, 0x0007u << 16 | 0x98u},
          {window::controller, 0x300, word(2, 2, 64)},
          {window::controller, 0x308, 0},
          {window::controller, 0x30c, 0x0008u << 16 | 0x98u},
          {window::controller, 0x300, word(2, 1, 64)},
          {window::controller, 0x308, 1},
          {window::controller, 0x30c, 0x0008u << 16 | 0x90u},
          {window::controller, 0x300, word(2, 1, 64) | kIrq}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Req r(chan());
        r->type = QTX_REQ_APPEND;
        r->flags |= c.flags;
        r->geom.packet_size = 512;
        const u32 from = mark(), before = chan()->xfer.pkt_cmd;
        qtx_packetize_data(chan(), r.get(), QTX_FMT_PACKETS, 4, 2048, 0, 1, 0x90, 0x7FFFFFFFEull);
        std::vector<Entry> got = since(from);
        ASSERT_EQ(got.size(), c.entries.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].reg, c.entries[i].reg) << i;
            EXPECT_EQ(got[i].value, c.entries[i].value) << i;
        }
        const u32 words = static_cast<u32>(values(got, window::controller, 0x300).size());
        EXPECT_EQ(chan()->xfer.pkt_cmd - before, words);
        EXPECT_EQ(r->used_res[QTX_RES_PACKETIZER], words);
        EXPECT_EQ(r->win_packetizer.end, chan()->xfer.pkt_cmd);
    }
}

// Raw packets go as one word of whole packets when the request has a raw packet size; raw data
// and raw packets without one by the 4 KiB split. The counted bytes are the statistic's.
TEST_F(PacketizeTest, TheDataFormatsChooseTheirWords) {
    struct Case {
        const char *what;
        u32 format, raw_packet, bytes;
        std::vector<u32> words;
    } cases[] = {
        {"raw data", QTX_FMT_RAW, 0, 4104, {word(0, 1, 512), word(0, 1, 1) | kIrq}},
        {"raw packets", QTX_FMT_RAW_PACKETS, 520, 3 * 520, {word(0, 3, 65) | kIrq}},
        {"raw packets without a size", QTX_FMT_RAW_PACKETS, 0, 1560, {word(0, 1, 195) | kIrq}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Req r(chan());
        r->type = QTX_REQ_APPEND;
        r->geom.raw_packet_size = c.raw_packet;
        const u64 counted = chan()->xfer.bytes_packetized;
        const u32 from = mark();
        qtx_packetize_data(chan(), r.get(), c.format, 0, c.bytes, c.bytes + 8, 1, 0, 0);
        EXPECT_EQ(pkt(from), c.words);
        EXPECT_EQ(chan()->xfer.bytes_packetized - counted, c.bytes + 8u);
    }
}

// ---- interrupt pacing ----

TEST_F(PacketizeTest, PacketizerWordsAskForInterruptsByThePacingRule) {
    Req r(chan());
    r->type = QTX_REQ_APPEND;
    r->unissued = 2;  // the chain has parts left to issue
    auto one = [&](bool wanted) {
        const u32 from = mark();
        qtx_packetize_data(chan(), r.get(), QTX_FMT_RAW, 0, 64, 0, wanted, 0, 0);
        std::vector<u32> w = pkt(from);
        EXPECT_EQ(w.size(), 1u);
        return !w.empty() && (w[0] & kIrq);
    };
    chan()->xfer.pkt_since_irq = 0;
    // Ten quiet words, then the eleventh asks and the count starts again.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(one(true)) << i;
    EXPECT_EQ(chan()->xfer.pkt_since_irq, 10u);
    EXPECT_TRUE(one(true));
    EXPECT_EQ(chan()->xfer.pkt_since_irq, 0u);
    // Without a wish nothing asks, however long the run.
    chan()->xfer.pkt_since_irq = 50;
    EXPECT_FALSE(one(false));
    EXPECT_EQ(chan()->xfer.pkt_since_irq, 51u);
    // A barrier and a chain with nothing left to issue ask at once.
    chan()->xfer.pkt_since_irq = 0;
    r->flags |= QTX_REQF_BARRIER;
    EXPECT_TRUE(one(true));
    r->flags &= ~QTX_REQF_BARRIER;
    r->unissued = 0;
    EXPECT_TRUE(one(true));
    // A two-word split carries the bit on its second word only.
    const u32 from = mark();
    qtx_packetize_data(chan(), r.get(), QTX_FMT_RAW, 0, 4104, 0, 1, 0, 0);
    EXPECT_EQ(pkt(from), (std::vector<u32>{word(0, 1, 512), word(0, 1, 1) | kIrq}));
}

// ---- the DMA walk ----

TEST_F(PacketizeTest, TheWalkMergesContiguousPiecesButNotAcrossFourGib) {
    FakeList list({{0x10000, 0x1000},
                   {0x11000, 0x1000},
                   {0x20000, 0x800},
                   {0xFFFFF000ull, 0x1000},
                   {0x100000000ull, 0x1000},
                   {0x100001000ull, 0x800}});
    struct Case {
        const char *what;
        u32 direction;
        window win;
        int new_sched;
        u32 unissued;
        bool irq;
    } cases[] = {
        {"write", QTX_DMA_PIPE_WRITE, window::write_dma, 1, 0, false},
        {"read, new scheduler", QTX_DMA_PIPE_READ, window::read_dma, 1, 2, true},
        {"read, chain done", QTX_DMA_PIPE_READ, window::read_dma, 0, 0, true},
        // Four descriptors went out before the last without asking.
        {"read, parts left", QTX_DMA_PIPE_READ, window::read_dma, 0, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        use_new_io_sched = c.new_sched;
        Req r(chan());
        list.attach(r.get());
        r->unissued = c.unissued;
        r->length = 0x5000;
        qtx_dma_pipe &pipe = chan()->rings->pipe[c.direction];
        pipe.since_intr = 0;
        const u32 queued = pipe.queued;
        qtx_dma_walk w;
        qtx_dma_walk_start(&w, chan(), r.get(), c.direction);
        const u32 from = mark();
        // The first call ends inside a segment; the second goes on from there.
        qtx_dma_walk_emit(chan(), &w, 0x1800);
        qtx_dma_walk_emit(chan(), &w, 0x5000 - 0x1800);
        qtx_dma_walk_finish(chan(), &w);
        const u32 last_len = 0x1800 | (c.irq ? 0x80000000u : 0);
        const std::vector<std::pair<u64, u32>> expect{
            {0x10000, 0x1800}, {0x11800, 0x800}, {0x20000, 0x800}, {0xFFFFF000ull, 0x1000}, {0x100000000ull, last_len}};
        EXPECT_EQ(descriptors(from, c.win), expect);
        EXPECT_EQ(pipe.queued - queued, 5u);
        EXPECT_EQ(w.total, 0x5000u);
        const u32 res = c.direction == QTX_DMA_PIPE_READ ? QTX_RES_DMA_READ : QTX_RES_DMA_WRITE;
        EXPECT_EQ(r->used_res[res], 5u);
        EXPECT_EQ(c.direction == QTX_DMA_PIPE_READ ? r->win_cmd_done.end : r->win_cmd.end, pipe.queued);
    }
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
}

// A read descriptor asks once more than three went out without asking.
TEST_F(PacketizeTest, ReadDescriptorsAskAfterFourQuietOnes) {
    use_new_io_sched = 0;
    FakeList list({{0x10000, 0x100}});
    qtx_dma_pipe &pipe = chan()->rings->pipe[QTX_DMA_PIPE_READ];
    pipe.since_intr = 0;
    std::vector<bool> asked;
    for (int i = 0; i < 6; ++i) {
        Req r(chan());
        list.attach(r.get());
        r->unissued = 1;
        r->length = 0x100;
        qtx_dma_walk w;
        qtx_dma_walk_start(&w, chan(), r.get(), QTX_DMA_PIPE_READ);
        const u32 from = mark();
        qtx_dma_walk_emit(chan(), &w, 0x100);
        auto d = descriptors(from, window::read_dma);
        ASSERT_EQ(d.size(), 1u);
        asked.push_back(d[0].second & 0x80000000u);
    }
    EXPECT_EQ(asked, (std::vector<bool>{false, false, false, false, true, false}));
}

// ---- what the controller cannot take ----

struct segment_case {
    const char *what;
    std::vector<std::pair<u64, u32>> segs;
    std::vector<std::string> lines;
};

// A segment without an address or length, or off the 8-byte grid, fails its request before any
// of its work reaches the ring; the messages and dumps stay.
TEST_F(PacketizeTest, ABadSegmentFailsItsRequestAndQueuesNothing) {
    const segment_case cases[] = {
        {"no address", {{0x10000, 0x800}, {0, 0x800}}, {"<3>qtxerr BAD SGL: state->cur_ptr = ", "<6>qtxinf bad sglist", "<6>qtxinf bad dma:  read request"}},
        {"no length", {{0x10000, 0x800}, {0x20000, 0}, {0x30000, 0x800}}, {"<3>qtxerr BAD SGL: state->cur_ptr = "}},
        {"unaligned address", {{0x10004, 0x1000}}, {"<3>qtxerr Unaligned DMA addr 0x65540 len 1000", "<6>qtxinf unaligned  read request", "<6>qtxinf bad sgl sglist"}},
        {"unaligned length", {{0x10000, 0xFFC}, {0x20000, 0x4}}, {"<3>qtxerr Unaligned DMA addr 0x65536 len ffc"}},
        // The depacketizer would hand on bytes no descriptor takes.
        {"a list shorter than the read", {{0x10000, 0x800}},
         {"<3>qtxerr zpn0: Mismatch in request transferred versus size: sent: 2048 size: 4096"}},
    };
    for (const segment_case &c : cases) {
        SCOPED_TRACE(c.what);
        hostctl::log_clear();
        FakeList list(c.segs);
        Req r(chan());
        list.attach(r.get());
        r->type = QTX_REQ_READ;
        r->data_format = QTX_FMT_RAW;
        r->leb = kLeb;
        r->offset = 0;
        r->length = 0x1000;
        const u32 from = mark(), carry = chan()->xfer.carry_discard;
        qtx_packetize_read(chan(), r.get());
        EXPECT_TRUE(r->flags & QTX_REQF_FAILED);
        EXPECT_EQ(r->status, -EIO);
        EXPECT_TRUE(since(from).empty());
        EXPECT_EQ(chan()->xfer.carry_discard, carry);
        EXPECT_TRUE(qtxtest::log_has_in_order(c.lines));
        EXPECT_FALSE(bad());
    }
}

// Emitting over a bad segment directly: the good pieces go out, the bad one does not.
TEST_F(PacketizeTest, TheWalkLeavesABadSegmentOut) {
    FakeList list({{0x10000, 0x800}, {0, 0x800}, {0x30000, 0x800}});
    Req r(chan());
    list.attach(r.get());
    r->length = 0x1800;
    qtx_dma_walk w;
    qtx_dma_walk_start(&w, chan(), r.get(), QTX_DMA_PIPE_WRITE);
    const u32 from = mark();
    qtx_dma_walk_emit(chan(), &w, 0x1800);
    EXPECT_EQ(descriptors(from, window::write_dma),
              (std::vector<std::pair<u64, u32>>{{0x10000, 0x800}, {0x30000, 0x800}}));
    EXPECT_TRUE(r->flags & QTX_REQF_FAILED);
    EXPECT_EQ(qtxtest::log_matching("BAD SGL").size(), 1u);
    // What went out falls short of the request.
    qtx_dma_walk_finish(chan(), &w);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: Mismatch in request transferred versus size: sent: 4096 size: 6144")
                  .size(),
              1u);
}

// ---- resources ----

TEST_F(PacketizeTest, GoingPastAReservationFailsTheChannelAndStopsTheRequest) {
    Req r(chan());
    u8 *buf = r.buffer(4096);
    (void)buf;
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_RAW;
    r->leb = kLeb;
    r->offset = 512;
    r->length = 4096;
    chan()->xfer.carry_discard = 64;
    // The discard fits, the transfer's word does not.
    r->reserved_res[QTX_RES_DEPACKETIZER] = 1;
    const u32 from = mark();
    qtx_packetize_read(chan(), r.get());
    EXPECT_TRUE(bad());
    char line[160];
    snprintf(line, sizeof line,
             "<3>qtxerr zpn0: Request %p used too many resources 1+1 of type depacketizer command used, 1 max",
             (void *)r.get());
    EXPECT_EQ(qtxtest::log_matching(line).size(), 1u);
    EXPECT_TRUE(qtx_packetize_halted(chan(), r.get()));
    // The discard and the NAND read went out; neither the refused word nor anything after it.
    std::vector<Entry> es = since(from);
    EXPECT_EQ(values(es, window::controller, 0x340), std::vector<u32>{word(3, 1, 8)});
    EXPECT_TRUE(descriptors(from, window::read_dma).empty());
    EXPECT_EQ(es.back().reg, u32{QTX_NAND_BANK_CMD});
    EXPECT_EQ(r->used_res[QTX_RES_DEPACKETIZER], 2u);
    EXPECT_TRUE(r->flags & QTX_REQF_FAILED) << "a request cut short never completes as done";
    EXPECT_EQ(r->status, -EIO);
}

TEST_F(PacketizeTest, AnEraseOverItsBankReservationFailsTheChannel) {
    Req r(chan());
    r->type = QTX_REQ_ERASE;
    r->leb = kLeb;
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) r->reserved_res[QTX_RES_BANK_CMD + b] = b == 5 ? 0 : 2;
    qtx_packetize_erase(chan(), r.get());
    EXPECT_TRUE(bad());
    char line[160];
    snprintf(line, sizeof line,
             "<3>qtxerr zpn0: Request %p used too many resources 0+1 of type bank NAND command used, 0 max",
             (void *)r.get());
    EXPECT_EQ(qtxtest::log_matching("used too many resources").size(), 1u);
    EXPECT_EQ(qtxtest::log_matching(line).size(), 1u);
    EXPECT_EQ(r->status, -EIO);
}

// ---- erase ----

TEST_F(PacketizeTest, AnEraseResetsTheLebAndQueuesEveryBank) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan(), kLeb);
    ASSERT_NE(ei, nullptr);
    ei->erase_count = 41;
    ei->read_count[2] = 7;
    ei->write_time = 0;
    Req r(chan());
    r->type = QTX_REQ_ERASE;
    r->leb = kLeb;
    const u32 from = mark();
    qtx_packetize_erase(chan(), r.get());
    EXPECT_EQ(ei->erase_count, 42u);
    EXPECT_EQ(ei->read_count[2], 0u);
    EXPECT_GE(ei->write_time, kqtx_get_seconds() - 1);
    EXPECT_EQ(chan()->xfer.erases, 1u);
    std::vector<u32> cmds = values(since(from), window::controller, QTX_NAND_BANK_CMD);
    ASSERT_EQ(cmds.size(), 8u);
    for (u32 b = 0; b < 8; b++) EXPECT_EQ(cmds[b] >> 28, b);
    for (u32 b = 0; b < 8; b++) EXPECT_EQ(r->used_res[QTX_RES_BANK_CMD + b], 1u);
    // The model erases the LEB on every bank.
    ring();
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    EXPECT_FALSE(bad());
}

// ---- reads ----

// A read 104 bytes into a chunk discards the carried bytes and its own 104 first; its end inside
// a chunk leaves the rest of the chunk for the next read to discard.
TEST_F(PacketizeTest, AReadCarriesTheRestOfItsLastChunkToTheNext) {
    Req a(chan()), b(chan());
    u8 *abuf = a.buffer(1000);
    b.buffer(512);
    a->type = b->type = QTX_REQ_READ;
    a->data_format = b->data_format = QTX_FMT_RAW;
    a->leb = b->leb = kLeb;
    a->offset = 104;
    a->length = 1000;
    b->offset = 2048;
    b->length = 512;
    chan()->xfer.carry_discard = 16;
    u32 from = mark();
    qtx_packetize_read(chan(), a.get());
    EXPECT_FALSE(a->flags & QTX_REQF_FAILED);
    // 16 carried + 104 of its own; 1000 to the host; 1104 rounded to three chunks leaves 432.
    EXPECT_EQ(depkt(from), (std::vector<u32>{word(3, 1, 15), word(0, 1, 125)}));
    EXPECT_EQ(chan()->xfer.carry_discard, 3 * chunk() - 1104);
    EXPECT_EQ(chan()->xfer.bytes_read, 3u * chunk());
    EXPECT_EQ(a->media_leb, kLeb);
    EXPECT_EQ(a->media_page, 0);
    EXPECT_EQ(a->media_chunk, 0u);
    // The host's buffer receives exactly its 1000 bytes.
    u64 described = 0;
    for (auto &d : descriptors(from, window::read_dma)) described += d.second & 0x7FFFFFFFu;
    EXPECT_EQ(described, 1000u);
    EXPECT_EQ(a->used_res[QTX_RES_DEPACKETIZER], 2u);
    EXPECT_EQ(a->win_depacketizer.end, chan()->xfer.depkt_cmd);
    // The array read covers the three chunks in raw bytes.
    std::vector<u32> spans = values(since(from), window::controller, 5464);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0] & 0xFFFF, 3 * chunk_raw() / 8);

    from = mark();
    qtx_packetize_read(chan(), b.get());
    EXPECT_EQ(depkt(from), (std::vector<u32>{word(3, 1, 54), word(0, 1, 64)}));
    EXPECT_EQ(chan()->xfer.carry_discard, 0u);
    ring();
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
    (void)abuf;
}

TEST_F(PacketizeTest, ACheckReadDeliversItsLastEightBytes) {
    Req r(chan());
    r.buffer(4096);
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_CHECK_READ;
    r->leb = kLeb;
    r->offset = 8192;
    r->length = 4096;
    const u32 from = mark();
    qtx_packetize_read(chan(), r.get());
    EXPECT_EQ(depkt(from), (std::vector<u32>{word(3, 1, 511), word(0, 1, 1)}));
    auto d = descriptors(from, window::read_dma);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].second & 0x7FFFFFFFu, 8u);
    // Its transferred size is not held against its length.
    EXPECT_TRUE(qtxtest::log_matching("Mismatch").empty());
}

// A read restarted after k delivered chunks reads from chunk k on and skips what the host has.
TEST_F(PacketizeTest, ARestartedReadSkipsTheChunksItDelivered) {
    Req r(chan());
    u8 *buf = r.buffer(4096);
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_RAW;
    r->leb = kLeb;
    r->offset = 8;
    r->length = 4096;
    qtx_req_set_delivered_chunks(r.get(), 2);
    chan()->xfer.carry_discard = 24;
    const u32 from = mark();
    qtx_packetize_read(chan(), r.get());
    // Only the carried bytes are discarded; the host already has 2 x 512 - 8 bytes.
    const u32 left = 4096 - (2 * 512 - 8);
    EXPECT_EQ(depkt(from), (std::vector<u32>{word(3, 1, 3), word(0, 1, left / 8)}));
    EXPECT_EQ(r->media_chunk, 2 * chunk_raw());
    auto d = descriptors(from, window::read_dma);
    u64 described = 0;
    for (auto &x : d) described += x.second & 0x7FFFFFFFu;
    EXPECT_EQ(described, left);
    kqtx_dma_seg seg{};
    kqtx_dma_map_first(r->mapped_map, &seg);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].first, seg.bus + (2 * 512 - 8));
    EXPECT_TRUE(qtxtest::log_matching("Mismatch").empty());
    (void)buf;
}

// Packets carry an 8-byte header each on the media; the depacketizer checks them from the
// expected address on, cutting its run where the address wraps.
TEST_F(PacketizeTest, APacketReadChecksHeadersFromTheExpectedAddress) {
    Req r(chan());
    r.buffer(3 * 512);
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_PACKETS;
    r->leb = kLeb;
    r->offset = 0;
    r->length = 3 * 512;
    r->packet_count = 3;
    r->geom.packet_size = 512;
    r->geom.raw_packet_size = 520;
    r->packet_addr = 0x5FFFFFFFFull;
    r->packet_type = 0;
    const u32 from = mark();
    qtx_packetize_read(chan(), r.get());
    EXPECT_FALSE(r->flags & QTX_REQF_FAILED);
    const u32 type = chan()->config.default_packet_type;
    std::vector<Entry> es = since(from);
    EXPECT_EQ(values(es, window::controller, 0x348), (std::vector<u32>{0xFFFFFFFFu, 0}));
    EXPECT_EQ(values(es, window::controller, 0x34c), (std::vector<u32>{0x5u << 16 | type, 0x6u << 16 | type}));
    EXPECT_EQ(depkt(from), (std::vector<u32>{word(2, 1, 64), word(2, 2, 64)}));
    // Three headers and payloads: 1560 media bytes, four chunks read, 488 left over.
    EXPECT_EQ(chan()->xfer.carry_discard, 4 * chunk() - 1560);
}

// A masked read sends the set units to the host and drops the rest; a leading clear run is not
// read at all, a trailing one stays in the depacketizer for the next read.
TEST_F(PacketizeTest, AMaskedReadDropsClearUnitsAndLeavesTheTrailingRun) {
    const u32 unit = 520;
    const u32 page = 1;
    const u32 start = qtx_chan_page_phys(chan(), kLeb, page);
    Req r(chan());
    r.buffer(2 * unit);
    r->type = QTX_REQ_MASKED_READ;
    r->leb = kLeb;
    r->offset = start;
    r->length = 2 * unit;
    r->geom.raw_packet_size = unit;
    qtx_masked_read_args *args = qtx_masked_read_args_of(r.get());
    std::memset(args, 0, sizeof *args);
    args->region_base = start;  // the page starts on a unit
    args->mask[0] = 0x30;       // units 4 and 5 (bits 1 to 3 clear)
    chan()->xfer.carry_discard = 40;
    const u32 from = mark();
    qtx_packetize_masked_read(chan(), r.get());
    EXPECT_FALSE(r->flags & QTX_REQF_FAILED);
    // Three clear units: their three whole chunks are not read; the other 24 bytes are dropped.
    const u32 lead = 3 * unit / chunk() * chunk();
    EXPECT_EQ(depkt(from), (std::vector<u32>{word(3, 1, 5), word(3, 1, (3 * unit - lead) / 8), word(0, 1, 2 * unit / 8)}));
    EXPECT_EQ(r->media_page, page);
    EXPECT_EQ(r->media_chunk, lead / chunk() * chunk_raw());
    const u32 tail = page_bytes(page) - 5 * unit;
    EXPECT_EQ(chan()->xfer.carry_discard, tail % chunk());
    EXPECT_EQ(chan()->xfer.bytes_read, 5u * unit - lead + tail % chunk());
    u64 described = 0;
    for (auto &d : descriptors(from, window::read_dma)) described += d.second & 0x7FFFFFFFu;
    EXPECT_EQ(described, 2u * unit);

    // The next read of the channel starts by dropping that tail.
    Req next(chan());
    next.buffer(512);
    next->type = QTX_REQ_READ;
    next->data_format = QTX_FMT_RAW;
    next->leb = kLeb;
    next->offset = 0;
    next->length = 512;
    const u32 from2 = mark();
    qtx_packetize_read(chan(), next.get());
    std::vector<u32> w = depkt(from2);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0], word(3, 1, tail % chunk() / 8));
    ring();
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
}

// ---- end to end through the model ----

// Host data packetized at the write position, padded and programmed, comes back through a read
// that starts inside a chunk.
TEST_F(PacketizeTest, DataWrittenAtTheWritePositionReadsBack) {
    qtx_nand_erase_build(chan(), nullptr, kLeb);
    chan()->flush->write_pos = qtx_log_addr_make(kLeb, 0);
    Req w(chan());
    u8 *src = w.buffer(4096);
    for (u32 i = 0; i < 4096; ++i) src[i] = static_cast<u8>(i * 7 + 3);
    w->type = QTX_REQ_APPEND;
    w->data_format = QTX_FMT_RAW;
    w->length = 4096;
    qtx_dma_walk walk;
    qtx_dma_walk_start(&walk, chan(), w.get(), QTX_DMA_PIPE_WRITE);
    qtx_dma_walk_emit(chan(), &walk, 4096);
    qtx_packetize_data(chan(), w.get(), QTX_FMT_RAW, 0, 4096, 4096, 1, 0, 0);
    EXPECT_EQ(chan()->flush->write_pos.offset, 4096u);
    qtx_flush_sync(chan(), nullptr);
    ring();
    ASSERT_TRUE(qtxtest::until([&] {
        qtx_chan_service(chan());
        return chan()->nand.bank[0].completed == chan()->nand.bank[0].issued;
    })) << (m().errors().empty() ? std::string() : m().errors().front());

    Req r(chan());
    u8 *dst = r.buffer(1000);
    std::memset(dst, 0, 1000);
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_RAW;
    r->leb = kLeb;
    r->offset = 104;
    r->length = 1000;
    qtx_packetize_read(chan(), r.get());
    ring();
    EXPECT_TRUE(qtxtest::until([&] {
        qtx_chan_service(chan());
        return std::memcmp(dst, src + 104, 1000) == 0;
    }));
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
}

// Packets written with headers the packetizer builds come back through the depacketizer, which
// checks each header against the expected address and hands on the payloads only.
TEST_F(PacketizeTest, PacketsWrittenReadBackWithTheirHeadersChecked) {
    qtx_nand_erase_build(chan(), nullptr, kLeb);
    chan()->flush->write_pos = qtx_log_addr_make(kLeb, 0);
    const u64 addr = 0x123400000010ull;
    Req w(chan());
    u8 *src = w.buffer(3 * 512);
    for (u32 i = 0; i < 3 * 512; ++i) src[i] = static_cast<u8>(i * 13 + 1);
    w->type = QTX_REQ_APPEND;
    w->data_format = QTX_FMT_PACKETS;
    w->length = 3 * 512;
    w->geom.packet_size = 512;
    w->geom.raw_packet_size = 520;
    qtx_dma_walk walk;
    qtx_dma_walk_start(&walk, chan(), w.get(), QTX_DMA_PIPE_WRITE);
    qtx_dma_walk_emit(chan(), &walk, 3 * 512);
    qtx_packetize_data(chan(), w.get(), QTX_FMT_PACKETS, 3, 3 * 512, 3 * 520, 1, 0xA0, addr);
    qtx_flush_sync(chan(), nullptr);
    ring();
    ASSERT_TRUE(qtxtest::until([&] {
        qtx_chan_service(chan());
        return chan()->nand.bank[0].completed == chan()->nand.bank[0].issued;
    })) << (m().errors().empty() ? std::string() : m().errors().front());

    Req r(chan());
    u8 *dst = r.buffer(3 * 512);
    std::memset(dst, 0, 3 * 512);
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_PACKETS;
    r->leb = kLeb;
    r->offset = 0;
    r->length = 3 * 512;
    r->packet_count = 3;
    r->geom.packet_size = 512;
    r->geom.raw_packet_size = 520;
    r->packet_addr = addr;
    r->packet_type = 0xA0;
    qtx_packetize_read(chan(), r.get());
    ring();
    EXPECT_TRUE(qtxtest::until([&] {
        qtx_chan_service(chan());
        return std::memcmp(dst, src, 3 * 512) == 0;
    }));

    // The same read restarted after its first chunk: it resumes inside the first packet, hands
    // that packet's tail on as it is and checks the headers of the other two.
    Req again(chan());
    u8 *dst2 = again.buffer(3 * 512);
    std::memset(dst2, 0, 3 * 512);
    again->type = QTX_REQ_READ;
    again->data_format = QTX_FMT_PACKETS;
    again->leb = kLeb;
    again->length = 3 * 512;
    again->packet_count = 3;
    again->geom = r->geom;
    again->packet_addr = addr;
    again->packet_type = 0xA0;
    qtx_req_set_delivered_chunks(again.get(), 1);
    const u32 from = mark();
    qtx_packetize_read(chan(), again.get());
    EXPECT_EQ(values(since(from), window::controller, 0x348), std::vector<u32>{static_cast<u32>(addr) + 1});
    ring();
    // 504 payload bytes of the first packet came with the first chunk.
    EXPECT_TRUE(qtxtest::until([&] {
        qtx_chan_service(chan());
        return std::memcmp(dst2 + 504, src + 504, 3 * 512 - 504) == 0;
    }));
    EXPECT_EQ(std::vector<u8>(dst2, dst2 + 504), std::vector<u8>(504, 0));
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
}

// Reads merged into one: the head reads for the whole chain, each part takes its own bytes; a
// part whose list the controller cannot take keeps the whole chain off the ring.
TEST_F(PacketizeTest, AMergedReadReadsOnceForTheChain) {
    Req head(chan()), member(chan());
    head.buffer(1024);
    member.buffer(512);
    for (Req *r : {&head, &member}) {
        (*r)->type = QTX_REQ_READ;
        (*r)->data_format = QTX_FMT_RAW;
        (*r)->leb = kLeb;
    }
    head->offset = 0;
    head->length = 1024;
    member->offset = 1024;
    member->length = 512;
    head->merge_next = member.get();
    member->merge_head = head.get();
    const u32 from = mark();
    qtx_packetize_read(chan(), head.get());
    const u32 mid = mark();
    qtx_packetize_read(chan(), member.get());
    EXPECT_EQ(depkt(from), std::vector<u32>{word(0, 1, 192)});
    EXPECT_EQ(values(since(from), window::controller, QTX_NAND_BANK_CMD).size(), 1u);
    auto mine = descriptors(from, window::read_dma);
    auto theirs = descriptors(mid, window::read_dma);
    ASSERT_EQ(mine.size(), 2u);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(mine[0].second & 0x7FFFFFFFu, 1024u);
    EXPECT_EQ(theirs[0].second & 0x7FFFFFFFu, 512u);
    EXPECT_TRUE(since(mid).size() == 3u);
    ring();
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());

    Req head2(chan()), member2(chan());
    head2.buffer(1024);
    FakeList bad({{0x10000, 0x100}, {0, 0x100}});
    bad.attach(member2.get());
    for (Req *r : {&head2, &member2}) {
        (*r)->type = QTX_REQ_READ;
        (*r)->data_format = QTX_FMT_RAW;
        (*r)->leb = kLeb;
    }
    head2->length = 1024;
    member2->offset = 1024;
    member2->length = 512;
    head2->merge_next = member2.get();
    member2->merge_head = head2.get();
    const u32 from2 = mark();
    qtx_packetize_read(chan(), head2.get());
    EXPECT_TRUE(since(from2).empty());
    EXPECT_TRUE(head2->flags & QTX_REQF_FAILED);
    EXPECT_TRUE(member2->flags & QTX_REQF_FAILED);

    // The head's own list is bad: the member, packetized after it, queues no descriptors that
    // would take the bytes of the next read on the channel.
    Req head3(chan()), member3(chan());
    FakeList bad_head({{0x10000, 0x100}, {0, 0x100}});
    bad_head.attach(head3.get());
    member3.buffer(512);
    for (Req *r : {&head3, &member3}) {
        (*r)->type = QTX_REQ_READ;
        (*r)->data_format = QTX_FMT_RAW;
        (*r)->leb = kLeb;
    }
    head3->length = 1024;
    member3->offset = 1024;
    member3->length = 512;
    head3->merge_next = member3.get();
    member3->merge_head = head3.get();
    const u32 from3 = mark();
    qtx_packetize_read(chan(), head3.get());
    qtx_packetize_read(chan(), member3.get());
    EXPECT_TRUE(since(from3).empty());
    EXPECT_TRUE(head3->flags & QTX_REQF_FAILED);
    EXPECT_TRUE(member3->flags & QTX_REQF_FAILED);
}

// ---- reads that leave their LEB ----

TEST_F(PacketizeTest, AReadPastItsLebIsRefusedBeforeAnythingIsQueued) {
    const u32 pages = qtx_chan_leb_page_count(chan(), kLeb);
    Req r(chan());
    r.buffer(4096);
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_RAW;
    r->leb = kLeb;
    r->length = 4096;
    r->offset = qtx_chan_page_phys(chan(), kLeb, pages - 1) + page_bytes(pages - 1) - 1024;
    const u32 from = mark();
    qtx_packetize_read(chan(), r.get());
    EXPECT_TRUE(r->flags & QTX_REQF_FAILED);
    EXPECT_EQ(r->status, -EINVAL);
    EXPECT_TRUE(since(from).empty());
    const u32 raw_off = qtx_chan_data_to_raw(chan(), page_bytes(pages - 1) - 1024);
    char line[128];
    snprintf(line, sizeof line, "<3>qtxerr zpn0: read of %u bytes from %u:%u:%u spans LEBs.", 8 * chunk_raw(),
             (unsigned)kLeb, pages - 1, raw_off);
    EXPECT_EQ(qtxtest::log_matching(line).size(), 1u);
}

// A read that crosses into the next page reads the rest of one page and the start of the next,
// on their two banks.
TEST_F(PacketizeTest, AReadAcrossPagesReadsBothBanks) {
    Req r(chan());
    r.buffer(4096);
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_RAW;
    r->leb = kLeb;
    r->length = 4096;
    r->offset = page_bytes(0) - 2048;
    const u32 from = mark();
    qtx_packetize_read(chan(), r.get());
    std::vector<u32> cmds = values(since(from), window::controller, QTX_NAND_BANK_CMD);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0] >> 28, 0u);
    EXPECT_EQ(cmds[1] >> 28, 1u);
    EXPECT_EQ(r->bank_mask, 3u);
    ring();
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
}

// ---- reads of zeros, barriers and no-ops ----

TEST_F(PacketizeTest, ZerosReadNoNandAndBarriersQueueNothing) {
    Req z(chan());
    z.buffer(8192);
    z->type = QTX_REQ_READ;
    z->data_format = QTX_FMT_ZEROS;
    z->leb = kLeb;
    z->length = 8192;
    u32 from = mark();
    qtx_packetize_read(chan(), z.get());
    EXPECT_EQ(depkt(from), std::vector<u32>{word(1, 2, 512)});
    EXPECT_TRUE(values(since(from), window::controller, QTX_NAND_BANK_CMD).empty());
    EXPECT_EQ(chan()->xfer.bytes_read, 0u);

    for (i32 type : {QTX_REQ_BARRIER, QTX_REQ_NOOP}) {
        Req r(chan());
        r->type = type;
        from = mark();
        ASSERT_NE(qtx_packetizer_ops[type], nullptr);
        qtx_packetizer_ops[type](chan(), r.get());
        EXPECT_TRUE(since(from).empty());
    }
    for (i32 type : {QTX_REQ_APPEND, QTX_REQ_SET_APPEND_POINT, QTX_REQ_ADVANCE_APPEND_POINT, QTX_REQ_CLOSE_APPEND_POINT})
        EXPECT_NE(qtx_packetizer_ops[type], nullptr);
}

// ---- depacketizer header mismatches ----

TEST_F(PacketizeTest, AHeaderMismatchFailsTheReadForARetry) {
    max_requests = 16;
    ASSERT_EQ(qtx_inflight_rings_init(chan()), 0);
    Req r(chan());
    r->type = QTX_REQ_READ;
    r->data_format = QTX_FMT_PACKETS;
    r->leb = kLeb;
    r->offset = 4096;
    r->length = 1024;
    r->packet_addr = 0xabc;
    r->flags |= QTX_REQF_ISSUED;
    r->win_depacketizer.first = 0xFFFE;  // its words are numbered 0xFFFE, 0xFFFF and 0
    r->win_depacketizer.end = 0x10001;
    r->media_leb = kLeb;
    r->media_page = 1;
    r->media_chunk = 528;
    qtx_inflight_rings *in = chan()->inflight;
    in->reads[0] = r.get();
    in->read_producer = 1;
    const u32 report[4] = {0x11, 0x22, 0x33, 0x44};
    // A number no read owns.
    EXPECT_EQ(qtx_depacketizer_mismatch(chan(), 1, report), 0);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: no request found for depacketizer cmd 1.").size(), 1u);
    EXPECT_EQ(qtx_depacketizer_mismatch(chan(), 0, report), 1);
    EXPECT_EQ(r->status, -1024);
    EXPECT_TRUE(r->flags & QTX_REQF_FAILED);
    EXPECT_EQ(r->rr_page, 1);
    EXPECT_EQ(r->rr_offset, 528u);
    EXPECT_FALSE(bad());
    EXPECT_TRUE(qtxtest::log_has_in_order(
        {"<3>qtxerr zpn0: magic mismatch read packets 3+4096 size: 1024 tags [65534 65537) (0) magic request: abc "
         "expected: 44:33 received: 22:11",
         "<3>qtxerr zpn0: addr = 3:1:528.", "<3>qtxerr EB3[0] valid = 0x", "<3>qtxerr EB3[7] valid = 0x",
         "<6>qtxinf mismatcher read request", "<3>qtxerr zpn0: retrying magic mismatch request."}));
    // Once failed, a second report changes nothing.
    hostctl::log_clear();
    EXPECT_EQ(qtx_depacketizer_mismatch(chan(), 0xFFFF, report), 1);
    EXPECT_TRUE(qtxtest::log_matching("magic mismatch").empty());
    // A read that was retried already fails the channel.
    r->flags = QTX_REQF_ISSUED | QTX_REQF_RETRIED;
    r->status = 0;
    EXPECT_EQ(qtx_depacketizer_mismatch(chan(), 0xFFFE, report), 1);
    EXPECT_EQ(r->status, -EIO);
    EXPECT_TRUE(bad());
    EXPECT_TRUE(qtxtest::log_matching("retrying").empty());
    in->reads[0] = nullptr;
    in->read_producer = 0;
}

}  // namespace
