// Flush records on a channel brought up on a model board: the flush timer and the sync
// deadlines, padding a page, programs completing through the banks' counts, read-before-write,
// the full ring, and what a failed program does to the durable writes in its page.
#include <cstring>
#include <memory>
#include <string>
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
#include "req_fixture.h"

namespace {

using namespace qtxboard;

u32 word(u32 mode, u32 blocks, u32 words) { return mode | blocks << 3 | words << 18 | 1u << 28; }

board_desc preset() { return chanboard::model_board(8, 24); }

// A request as the issue pass hands it on, with a buffer of its own when asked.
class Req {
  public:
    explicit Req(nexora_channel *chan) : r_(new pellark_request) {
        std::memset(r_.get(), 0, sizeof(pellark_request));
        qtx_request_reset(r_.get());
        r_->channel = chan;
        r_->own_map = kqtx_dma_map_alloc(true, 0);
        r_->head = r_.get();
        r_->outstanding = 1;
        r_->issue_usec = nexora_getmicrotime();
        for (u32 &v : r_->reserved_res) v = 400;
    }
    ~Req() {
        if (r_->queue) qtx_req_queue_remove(r_.get());
        if (r_->mapped_map == r_->own_map && r_->own_map) qtx_request_dma_unmap(r_.get());
        if (sgl_) kqtx_sgl_destroy(sgl_);
        if (mem_) kqtx_vfree(mem_, bytes_ + 4096);
        kqtx_dma_map_free(r_->own_map);
    }
    Req(const Req &) = delete;
    Req &operator=(const Req &) = delete;

    void buffer(u32 bytes) {
        bytes_ = bytes;
        mem_ = kqtx_vmalloc(bytes + 4096);
        ASSERT_NE(mem_, nullptr);
        u8 *buf = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(mem_) + 4095) & ~uintptr_t{4095});
        ASSERT_EQ(qtx_sgl_map_buffer(r_->channel, &sgl_, buf, bytes), 0);
        r_->sgl = sgl_;
    }
    pellark_request *operator->() { return r_.get(); }
    pellark_request *get() { return r_.get(); }

  private:
    std::unique_ptr<pellark_request> r_;
    kqtx_sgl *sgl_ = nullptr;
    void *mem_ = nullptr;
    u32 bytes_ = 0;
};

class FlushTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        saved_max_requests_ = max_requests;
        pc_ = std::make_unique<chantest::PluggedChannel>(desc(), two_plane_option());
        ASSERT_TRUE(pc_->ok());
        ASSERT_EQ(pc_->bring_up_for_writes(), 0);
        nexora_channel *c = chan();
        c->issue->lebio_ops = reqtest::kTestValidators;
        fs()->write_pos = qtx_log_addr_make(kLeb, 0);
        hostctl::log_clear();
        m().trace_clear();
    }
    void TearDown() override {
        max_requests = saved_max_requests_;
        pc_.reset();
        ChannelTest::TearDown();
    }

    virtual board_desc desc() { return preset(); }
    virtual u32 two_plane_option() { return 0; }
    nexora_channel *chan() { return pc_->chan(); }
    qtx_flush_state *fs() { return chan()->flush; }
    board &m() { return pc_->model(); }
    u32 mark() { return chan()->rings->producer; }
    // Values queued to a register of the NAND controller block since `from`.
    std::vector<u32> queued(u32 from, u32 reg) {
        std::vector<u32> v;
        for (u32 i = from; i != chan()->rings->producer; i = (i + 1) & (QTX_CMD_RING_ENTRIES - 1)) {
            const qtx_cmd_ring_entry &e = chan()->rings->cmd[i];
            board::decoded d = m().decode(e.reg);
            if (d.win == window::controller && d.reg == reg) v.push_back(e.value);
        }
        return v;
    }
    // The write position's advance on behalf of a request.
    void write(Req &r, u32 bytes) { qtx_flush_advance(chan(), &fs()->write_pos, r.get(), bytes); }
    bool bad() { return qtx_chan_is_bad(chan()); }
    u32 sw() { return __atomic_load_n(&chan()->sw_flags, __ATOMIC_SEQ_CST); }
    void clear_sw(u32 bits) { __atomic_and_fetch(&chan()->sw_flags, ~bits, __ATOMIC_SEQ_CST); }
    u32 page_bytes(u32 page = 0) { return qtx_chan_eb_phys_index(chan(), kLeb, page); }
    const qtx_flush_record &rec(u32 i) { return fs()->rec[i % QTX_FLUSH_RECORDS]; }
    u32 open_count() { return (fs()->producer - fs()->open_boundary + QTX_FLUSH_RECORDS) % QTX_FLUSH_RECORDS; }

    static constexpr u16 kLeb = 3;
    int saved_max_requests_ = 0;
    std::unique_ptr<chantest::PluggedChannel> pc_;
};

// ---- the timer and the deadlines ----

// A partly filled page must be programmed within 100 ms of the write that left it so: the timer
// counts down to that, a later write does not put it off, and once it passed the timer asks for
// the sync that pads and programs the page.
TEST_F(FlushTest, APartlyFilledPageIsSyncedWithinAHundredMilliseconds) {
    u64 now = nexora_getmicrotime();
    EXPECT_EQ(qtx_flush_timer(chan(), now), 1000000u);
    Req a(chan());
    write(a, 4096);
    ASSERT_TRUE(qtx_flush_has_open(chan()));
    EXPECT_EQ(qtx_flush_timer(chan(), a->issue_usec), 100000u);
    hostctl::clock_advance_usec(40000);
    Req b(chan());
    write(b, 4096);
    now = nexora_getmicrotime();
    EXPECT_EQ(qtx_flush_timer(chan(), now), a->issue_usec + 100000 - now);
    clear_sw(QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
    hostctl::clock_advance_usec(60000);
    EXPECT_EQ(qtx_flush_timer(chan(), nexora_getmicrotime()), 1000000u);
    EXPECT_EQ(sw() & (QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE), QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
    // The pass that follows pads and programs the page; nothing is left to wait for.
    qtx_flush_sync(chan(), nullptr);
    EXPECT_FALSE(qtx_flush_has_open(chan()));
    EXPECT_EQ(fs()->next_program, fs()->producer);
    EXPECT_EQ(fs()->write_pos.offset, page_bytes(0));
    EXPECT_EQ(qtx_flush_timer(chan(), nexora_getmicrotime()), 1000000u);
}

// Without power-cut flushing a lone partly filled page is synced 100 ms after its write; a board
// whose hold-up power carries the page buffers to the NAND (capability 2) leaves it open until
// something asks for a sync.
TEST_F(FlushTest, OnlyABoardWithoutPowercutFlushSyncsALonePartPage) {
    for (u8 flush : {0, 1}) {
        SCOPED_TRACE(flush ? "power-cut flush" : "no power-cut flush");
        chan()->powercut_flush = flush;
        clear_sw(QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
        Req a(chan());
        write(a, 4096);
        ASSERT_TRUE(qtx_flush_has_open(chan()));
        hostctl::clock_advance_usec(flush ? 2000000 : 100000);
        EXPECT_EQ(qtx_flush_timer(chan(), nexora_getmicrotime()), 1000000u);
        EXPECT_EQ((sw() & QTX_SW_NEEDS_SYNC) != 0, flush == 0);
        EXPECT_TRUE(qtx_flush_has_open(chan()));
        qtx_flush_sync(chan(), nullptr);
    }
}

TEST_F(FlushTest, SyncModesSetTheirDeadlines) {
    Req a(chan());
    write(a, 4096);
    // Mode 1: 2 ms from its issue; a later mode-0 request does not move it.
    Req m1(chan());
    m1->sync_mode = 1;
    qtx_flush_set_deadline(chan(), m1.get());
    EXPECT_EQ(fs()->pending_sync, 1u);
    EXPECT_EQ(fs()->deadline_usec, m1->issue_usec + 2000);
    EXPECT_EQ(sw() & QTX_SW_SYNC_DEADLINE, QTX_SW_SYNC_DEADLINE);
    hostctl::clock_advance_usec(500);
    Req m0(chan());
    m0->sync_mode = 0;
    qtx_flush_set_deadline(chan(), m0.get());
    EXPECT_EQ(fs()->pending_sync, 1u);
    EXPECT_EQ(fs()->deadline_usec, m1->issue_usec + 2000);
    EXPECT_EQ(qtx_flush_timer(chan(), m1->issue_usec + 500), 1500u);
    // Mode 2: the next poll syncs at once, whatever the deadline.
    clear_sw(QTX_SW_NEEDS_SYNC);
    Req m2(chan());
    m2->sync_mode = 2;
    qtx_flush_set_deadline(chan(), m2.get());
    EXPECT_EQ(fs()->pending_sync, 2u);
    EXPECT_EQ(qtx_flush_timer(chan(), m1->issue_usec), 1000000u);
    EXPECT_EQ(sw() & QTX_SW_NEEDS_SYNC, QTX_SW_NEEDS_SYNC);
}

// ---- padding ----

// Padding a page queues zero-fill words of the 4 KiB split, without an interrupt, counted
// against the record's own packetizer share.
TEST_F(FlushTest, PaddingAPageQueuesZeroFillWords) {
    struct Case {
        u32 free;
        std::vector<u32> words;
    } cases[] = {
        {5000, {word(1, 1, 512), word(1, 1, 113)}},
        {8192, {word(1, 2, 512)}},
    };
    u32 page = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.free);
        Req r(chan());
        write(r, page_bytes(page) - c.free);
        ASSERT_TRUE(qtx_flush_has_open(chan()));
        const u32 index = fs()->open_boundary;
        const u64 padding = fs()->padding_bytes;
        const u32 pkt = chan()->xfer.pkt_cmd;
        const u32 from = mark();
        qtx_flush_sync(chan(), nullptr);
        EXPECT_EQ(queued(from, 0x300), c.words);
        // The page's program is queued ahead of the fill, as the padding closes it.
        EXPECT_EQ(queued(from, 0xd0c), std::vector<u32>{55});
        EXPECT_EQ(chan()->xfer.pkt_cmd - pkt, c.words.size());
        EXPECT_EQ(fs()->padding_bytes - padding, c.free);
        EXPECT_EQ(rec(index).used[QTX_RES_PACKETIZER], c.words.size());
        EXPECT_FALSE(qtx_flush_has_open(chan()));
        ++page;
        EXPECT_EQ(fs()->write_pos.offset, qtx_chan_page_phys(chan(), kLeb, page));
    }
    EXPECT_EQ(fs()->syncs, 2u);
    EXPECT_FALSE(bad());
}

// ---- records through the banks ----

// A durable page program of one page of zeros: its record opens, closes and is programmed on the
// ring; the model programs the page and reports the bank's count, which completes the record and
// gives its resources back.
TEST_F(FlushTest, AProgramCompletesWhenItsBankReportsIt) {
    EXPECT_EQ(qtx_chan_wait_idle(chan()), QTX_WAIT_IDLE_DONE);
    qtx_nand_erase_build(chan(), nullptr, kLeb);
    Req r(chan());
    r->type = QTX_REQ_PAGE_PROGRAM;
    r->data_format = QTX_FMT_ZEROS;
    r->leb = kLeb;
    r->length = page_bytes(0);
    r->flags |= QTX_REQF_SYNC_SET;
    const u32 seq = qtx_flush_sequence_now(chan());
    qtx_packetize_page_program(chan(), r.get());
    ASSERT_FALSE(r->flags & QTX_REQF_FAILED);
    EXPECT_EQ(qtx_flush_sequence_now(chan()), seq + 1);
    const qtx_flush_record &p = rec(fs()->oldest);
    EXPECT_EQ(p.leb, kLeb);
    EXPECT_EQ(p.page, 0);
    EXPECT_EQ(p.bank, 0);
    EXPECT_EQ(p.length, page_bytes(0));
    EXPECT_EQ(p.reserved[QTX_RES_FLUSH_PAGES], 1u);
    EXPECT_EQ(p.reserved[QTX_RES_BANK_CMD], 2u);
    EXPECT_EQ(p.reserved[QTX_RES_BANK_PARAM], 5u);
    EXPECT_EQ(p.reserved[QTX_RES_PACKETIZER], 2u);
    EXPECT_EQ(r->reserved_res[QTX_RES_FLUSH_PAGES], 399u);
    EXPECT_EQ(p.tag, chan()->nand.bank[0].issued);
    EXPECT_FALSE(qtx_chan_idle(chan()));
    qtx_cmd_ring_doorbell(chan());
    // The wait ends once the bank's count came back; a program the model could not finish would
    // keep it waiting, so it runs only once the count is in.
    ASSERT_TRUE(qtxtest::until([&] {
        qtx_chan_service(chan());
        return chan()->nand.bank[0].completed == chan()->nand.bank[0].issued;
    })) << (m().errors().empty() ? std::string() : m().errors().front());
    EXPECT_EQ(qtx_chan_wait_idle(chan()), QTX_WAIT_IDLE_DONE);
    EXPECT_TRUE(qtx_chan_idle(chan()));
    const qtx_issue_queues *iq = chan()->issue;
    EXPECT_EQ(iq->res_returned[QTX_RES_FLUSH_PAGES], 1u);
    EXPECT_EQ(iq->res_returned[QTX_RES_BANK_CMD], 2u);
    EXPECT_EQ(iq->res_returned[QTX_RES_PACKETIZER], 2u);
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty());
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    // A bad channel is not waited for.
    __atomic_store_n(&chan()->chan_state.state, NEXORA_CHANNEL_BAD, __ATOMIC_SEQ_CST);
    EXPECT_EQ(qtx_chan_wait_idle(chan()), QTX_WAIT_IDLE_BAD);
}

// Bank counts are 24 bits: a record's tag is reached across the wrap, and not before.
TEST_F(FlushTest, BankCountsCompareInTwentyFourBits) {
    chan()->nand.bank[3].issued = 0xFFFFFF;
    chan()->nand.bank[3].reported = 0xFFFFFF;
    fs()->write_pos = qtx_log_addr_make(kLeb, qtx_chan_page_phys(chan(), kLeb, 3));
    Req r(chan());
    write(r, page_bytes(3));
    ASSERT_EQ(fs()->next_program, fs()->producer);
    const u32 index = fs()->oldest;
    EXPECT_EQ(rec(index).bank, 3);
    qtx_flush_records_done(chan(), 3, 0xFFFFFF);
    EXPECT_FALSE(rec(index).done);
    qtx_flush_records_done(chan(), 2, 0);
    EXPECT_FALSE(rec(index).done);
    qtx_flush_records_done(chan(), 3, 0);
    EXPECT_TRUE(rec(index).done);
    EXPECT_TRUE(qtx_chan_idle(chan()));
}

// ---- read-before-write ----

TEST_F(FlushTest, AReadOfAnUnprogrammedPageWaitsForItsProgram) {
    Req w(chan());
    write(w, 4096);
    const u32 seq = qtx_flush_sequence_now(chan());
    u32 found = 0;
    bool open = false;
    ASSERT_TRUE(qtx_flush_find_unprogrammed(chan(), kLeb, 1000, 2000, &found, &open));
    EXPECT_EQ(found, seq);
    EXPECT_TRUE(open);
    EXPECT_FALSE(qtx_flush_find_unprogrammed(chan(), kLeb + 1, 1000, 2000, &found, &open));
    EXPECT_FALSE(qtx_flush_find_unprogrammed(chan(), kLeb, page_bytes(0) + 8, page_bytes(0) + 100, &found, &open));

    // Parked as the issue pass parks them: one behind this page, one behind a later one, and
    // one of a LEB that no longer validates.
    qtx_issue_queues *iq = chan()->issue;
    Req now(chan()), later(chan()), stale(chan());
    for (Req *r : {&now, &later, &stale}) {
        (*r)->type = QTX_REQ_READ;
        (*r)->data_format = QTX_FMT_RAW;
        (*r)->leb = kLeb;
        (*r)->offset = 1024;
        (*r)->length = 512;
        (*r)->sync_mode = 2;
        (*r)->win_flush.first = (*r)->win_flush.end = seq;
    }
    later->win_flush.first = later->win_flush.end = seq + 1;
    stale->leb = 0xFFF0;
    nexora_spin_lock(&iq->issue_lock);
    for (Req *r : {&now, &later, &stale}) qtx_req_queue_add_tail(&iq->flush, r->get());
    nexora_spin_unlock(&iq->issue_lock);

    clear_sw(QTX_SW_NEEDS_ISSUE | QTX_SW_NEEDS_COMPLETION);
    const u32 from = mark();
    nexora_spin_lock(&iq->issue_lock);
    write(w, page_bytes(0) - 4096);
    nexora_spin_unlock(&iq->issue_lock);
    // The page's program is on the ring, and the reads behind it are queued again after it.
    EXPECT_EQ(queued(from, 0xd0c), std::vector<u32>{55});
    EXPECT_EQ(now->queue, &iq->host_read[0]);
    EXPECT_EQ(later->queue, &iq->flush);
    EXPECT_EQ(stale->queue, &iq->fail);
    EXPECT_EQ(stale->status, -EIO);
    EXPECT_TRUE(stale->flags & QTX_REQF_FAILED);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: released RBW request failed validation.").size(), 1u);
    EXPECT_EQ(sw() & QTX_SW_NEEDS_ISSUE, QTX_SW_NEEDS_ISSUE);
    EXPECT_EQ(iq->queued, 1u);
}

// ---- a full ring ----

// With every record in use the oldest still waits for its bank: the new one is refused and the
// channel fails, and the waiting record is left as it was.
TEST_F(FlushTest, AFullRingRefusesTheNextRecord) {
    Req r(chan());
    u32 bytes = 0;
    for (u32 p = 0; p < QTX_FLUSH_RECORDS - 1; p++) bytes += page_bytes(p);
    write(r, bytes);
    ASSERT_FALSE(bad());
    ASSERT_EQ(fs()->producer, QTX_FLUSH_RECORDS - 1);
    const qtx_flush_record oldest = rec(fs()->oldest);
    const qtx_log_addr pos = fs()->write_pos;
    write(r, 100);
    EXPECT_TRUE(bad());
    EXPECT_EQ(fs()->refusals, 1u);
    EXPECT_EQ(fs()->write_pos.offset, pos.offset);
    EXPECT_FALSE(qtx_flush_has_open(chan()));
    const qtx_flush_record &now = rec(fs()->oldest);
    EXPECT_EQ(now.sequence, oldest.sequence);
    EXPECT_EQ(now.page, oldest.page);
    EXPECT_EQ(now.tag, oldest.tag);
    EXPECT_TRUE(qtxtest::log_has_in_order({"<3>qtxerr zpn0: out of flush records.",
                                           "<6>qtxinf Available resources: 0 bank NAND command",
                                           "<6>qtxinf Available resources: 0 dma read descriptors",
                                           "<6>qtxinf Max resources: 462 bank NAND command",
                                           "<6>qtxinf Max resources: 126 flush pages"}));
}

// ---- failed programs ----

// A failed program completes the durable writes whose data sat in its page with -EIO, among them
// one whose bytes joined a page another request had opened; a write that is not durable is left
// alone. On the layout whose failures name chips, the parity pad's chip is marked.
TEST_F(FlushTest, AFailedProgramFailsTheDurableWritesOfItsPage) {
    max_requests = 16;
    ASSERT_EQ(qtx_inflight_rings_init(chan()), 0);
    chan()->second_gen = 1;
    qtx_inflight_rings *in = chan()->inflight;
    auto issue = [&](Req &r, u32 slot, const std::function<void()> &packetize) {
        r->flags |= QTX_REQF_ISSUED;
        r->win_flush.first = r->win_flush.end = qtx_flush_sequence_now(chan());
        packetize();
        if (r->flags & QTX_REQF_SYNC_SET) r->win_flush.end = qtx_flush_sequence_now(chan());
        in->ordered[slot] = r.get();
    };
    auto program = [&](Req &r, u32 page, bool durable) {
        r.buffer(page_bytes(page));
        r->type = QTX_REQ_PAGE_PROGRAM;
        r->data_format = QTX_FMT_RAW;
        r->leb = kLeb;
        r->offset = qtx_chan_page_phys(chan(), kLeb, page);
        r->length = page_bytes(page);
        if (durable) r->flags |= QTX_REQF_SYNC_SET;
        qtx_packetize_page_program(chan(), r.get());
    };
    Req durable(chan()), plain(chan()), opener(chan()), joiner(chan());
    issue(durable, 0, [&] { program(durable, 0, true); });
    issue(plain, 1, [&] { program(plain, 1, false); });
    // Page 2 is opened by one request; a durable one adds its bytes to it.
    fs()->write_pos = qtx_log_addr_make(kLeb, qtx_chan_page_phys(chan(), kLeb, 2));
    issue(opener, 2, [&] { write(opener, 4096); });
    joiner->type = QTX_REQ_APPEND;
    joiner->flags |= QTX_REQF_SYNC_SET;
    issue(joiner, 3, [&] { write(joiner, 4096); });
    qtx_flush_sync(chan(), nullptr);
    ASSERT_FALSE(bad());

    // The three programs fail, as a command failure record would mark them: the durable one's
    // on pad 3 and the parity pad 24 of bank 0.
    const u32 first = fs()->oldest;
    nexora_spin_lock_irqsave(&fs()->lock);
    for (u32 i = 0; i < 3; i++) fs()->rec[(first + i) % QTX_FLUSH_RECORDS].failed = 1;
    u8 *pads = fs()->rec[first].failure_pads;
    pads[0] |= 1u << 3;
    pads[24 / 8] |= 1u << (24 % 8);
    nexora_spin_unlock_irqrestore(&fs()->lock);
    clear_sw(QTX_SW_POKE_GSELECT);
    for (u32 i = 0; i < 3; i++) {
        const qtx_flush_record &r = rec(first + i);
        qtx_flush_records_done(chan(), r.bank, r.tag);
    }
    EXPECT_TRUE(qtx_chan_idle(chan()));

    EXPECT_EQ(durable->status, -EIO);
    EXPECT_TRUE(durable->flags & QTX_REQF_FAILED);
    EXPECT_EQ(durable->status_area[0], 1u << 3);
    EXPECT_EQ(durable->status_area[3], 1u << 0);
    EXPECT_EQ(plain->status, 0);
    EXPECT_FALSE(plain->flags & QTX_REQF_FAILED);
    EXPECT_EQ(opener->status, 0);
    EXPECT_EQ(joiner->status, -EIO);
    EXPECT_TRUE(joiner->flags & QTX_REQF_FAILED);

    qtx_eb_info *ei = qtx_chan_eb_info(chan(), kLeb);
    ASSERT_NE(ei, nullptr);
    EXPECT_EQ(ei->error_level[24], QTX_CHIP_LEVEL_FLUSH_FAILED);
    EXPECT_EQ(ei->error_level[3], 0);
    EXPECT_TRUE(qtx_chip_bitmap_test(ei->chip_errors, 24));
    EXPECT_FALSE(qtx_chip_bitmap_test(ei->chip_errors, 3));
    EXPECT_EQ(chan()->chip_error_count[0][24], 1u);
    EXPECT_EQ(ei->flags & QTX_EBI_GROOM_PENDING, QTX_EBI_GROOM_PENDING);
    EXPECT_EQ(sw() & QTX_SW_POKE_GSELECT, QTX_SW_POKE_GSELECT);
    // Every record gave its resources back once.
    EXPECT_EQ(chan()->issue->res_returned[QTX_RES_FLUSH_PAGES], 3u);
    EXPECT_TRUE(qtxtest::log_matching("already put").empty());
    for (u32 i = 0; i < 4; i++) in->ordered[i] = nullptr;
}

// The stream's pages behind a failed program in its LEB are as good as lost (a reader of the
// LEB stops at the unwritten page): those still outstanding when the failure retires fail with
// it, and so does a page the stream opens there before an append saw the failure; the pages of
// the LEB's close after that, and page programs of their own, do not.
TEST_F(FlushTest, TheStreamsPagesBehindAFailedProgramFailWithIt) {
    max_requests = 16;
    ASSERT_EQ(qtx_inflight_rings_init(chan()), 0);
    qtx_inflight_rings *in = chan()->inflight;
    u32 slot = 0;
    auto issue = [&](Req &r, const std::function<void()> &packetize) {
        r->type = QTX_REQ_APPEND;
        r->flags |= QTX_REQF_ISSUED | QTX_REQF_SYNC_SET;
        r->win_flush.first = r->win_flush.end = qtx_flush_sequence_now(chan());
        packetize();
        r->win_flush.end = qtx_flush_sequence_now(chan());
        in->ordered[slot++] = r.get();
    };
    Req failed(chan()), joined(chan()), own(chan()), late(chan()), closing(chan());
    const u32 first = fs()->oldest;
    // Page 0 fills and page 1 opens; a second write joins page 1, whose program is queued too.
    issue(failed, [&] { write(failed, page_bytes(0) + 512); });
    issue(joined, [&] { write(joined, 512); });
    qtx_flush_sync(chan(), nullptr);
    // A page program of another LEB, not the stream's.
    issue(own, [&] {
        own.buffer(page_bytes(0));
        own->type = QTX_REQ_PAGE_PROGRAM;
        own->data_format = QTX_FMT_RAW;
        own->leb = kLeb + 1;
        own->offset = qtx_chan_page_phys(chan(), kLeb + 1, 0);
        own->length = page_bytes(0);
        qtx_packetize_page_program(chan(), own.get());
    });
    ASSERT_FALSE(bad());
    ASSERT_EQ(open_count(), 0u);

    nexora_spin_lock_irqsave(&fs()->lock);
    fs()->rec[first % QTX_FLUSH_RECORDS].failed = 1;
    nexora_spin_unlock_irqrestore(&fs()->lock);
    qtx_flush_records_done(chan(), rec(first).bank, rec(first).tag);
    EXPECT_EQ(fs()->oldest, (first + 1) % QTX_FLUSH_RECORDS) << "only the failed page retired";
    EXPECT_TRUE(rec(first + 1).failed) << "the stream's next page";
    EXPECT_FALSE(rec(first + 2).failed) << "a page program of its own";
    EXPECT_TRUE(qtx_flush_leb_failed(chan(), kLeb, false));
    EXPECT_FALSE(qtx_flush_leb_failed(chan(), kLeb + 1, false));

    // A write already under way opens the next page before any append saw the failure.
    issue(late, [&] { write(late, 512); });
    EXPECT_TRUE(rec(first + 3).failed);
    qtx_flush_sync(chan(), nullptr);
    // An append sees it and closes the LEB: the close's page stands on its own.
    EXPECT_TRUE(qtx_flush_leb_failed(chan(), kLeb, true));
    issue(closing, [&] { write(closing, 512); });
    qtx_flush_sync(chan(), nullptr);
    EXPECT_FALSE(rec(first + 4).failed);
    EXPECT_FALSE(rec(first + 4).appended);

    for (u32 i = 1; i < 5; i++) qtx_flush_records_done(chan(), rec(first + i).bank, rec(first + i).tag);
    EXPECT_TRUE(qtx_chan_idle(chan()));
    EXPECT_EQ(failed->status, -EIO);
    EXPECT_EQ(joined->status, -EIO) << "its page lies behind the failed one";
    EXPECT_EQ(own->status, 0);
    EXPECT_EQ(late->status, -EIO);
    EXPECT_EQ(closing->status, 0);
    EXPECT_EQ(chan()->issue->res_returned[QTX_RES_FLUSH_PAGES], 5u);

    // The write position taking up a LEB forgets the failure.
    qtx_flush_leb_taken_up(chan());
    EXPECT_FALSE(qtx_flush_leb_failed(chan(), kLeb, false));
    for (u32 i = 0; i < slot; i++) in->ordered[i] = nullptr;
}

// A durable writer of a failed program receives the record's failure words: its pads and, in the
// last word of the status area, its status word. Where the layout's chips reach into that word
// (eight banks of two planes of 30 pads: 480 chips) the pads keep it, so that the status area
// names no pad that did not fail.
struct FailureWordsCase {
    const char *what;
    int data_pads;
    bool status_word;
};

void PrintTo(const FailureWordsCase &k, std::ostream *os) { *os << k.what; }

class FailureWordsTest : public FlushTest, public ::testing::WithParamInterface<FailureWordsCase> {
  protected:
    board_desc desc() override { return chanboard::model_board(8, GetParam().data_pads); }
    u32 two_plane_option() override { return 1; }
};

TEST_P(FailureWordsTest, ADurableWriterReceivesThePadsAndTheStatusWordOfAFailedProgram) {
    const FailureWordsCase &k = GetParam();
    const qtx_chan_geom &g = chan()->geom;
    ASSERT_EQ(g.banks, 8u);
    ASSERT_EQ(g.planes, 2u);
    ASSERT_EQ(g.total_pads, (u32)k.data_pads + 1);
    max_requests = 16;
    ASSERT_EQ(qtx_inflight_rings_init(chan()), 0);
    Req w(chan());
    w.buffer(page_bytes(0));
    w->type = QTX_REQ_PAGE_PROGRAM;
    w->data_format = QTX_FMT_RAW;
    w->leb = kLeb;
    w->offset = qtx_chan_page_phys(chan(), kLeb, 0);
    w->length = page_bytes(0);
    w->flags |= QTX_REQF_SYNC_SET | QTX_REQF_ISSUED;
    w->win_flush.first = qtx_flush_sequence_now(chan());
    qtx_packetize_page_program(chan(), w.get());
    w->win_flush.end = qtx_flush_sequence_now(chan());
    chan()->inflight->ordered[0] = w.get();
    ASSERT_FALSE(bad());

    // The program fails on pad 2 of bank 0 and on the layout's last chip.
    const u32 last = qtx_chip_index(g.total_pads, 2, 7, 1, g.total_pads - 1);
    const u32 status_word = 0x00A5C3E1u;
    qtx_flush_record &r = fs()->rec[fs()->oldest];
    std::vector<u8> pads(QTX_CHIP_BITMAP_BYTES, 0);
    pads[2 / 8] |= 1u << (2 % 8);
    pads[last / 8] |= static_cast<u8>(1u << (last % 8));
    nexora_spin_lock_irqsave(&fs()->lock);
    r.failed = 1;
    std::memcpy(r.failure_pads, pads.data(), pads.size());
    r.failure_word = status_word;
    nexora_spin_unlock_irqrestore(&fs()->lock);
    qtx_flush_records_done(chan(), r.bank, r.tag);
    EXPECT_TRUE(qtx_chan_idle(chan()));

    std::vector<u8> expected = pads;
    if (k.status_word)
        for (u32 i = 0; i < 4; i++) expected[QTX_REQ_STATUS_BYTES - 4 + i] |= static_cast<u8>(status_word >> (8 * i));
    EXPECT_EQ(w->status, -EIO);
    EXPECT_EQ(std::vector<u8>(w->status_area, w->status_area + QTX_REQ_STATUS_BYTES), expected);
    chan()->inflight->ordered[0] = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FailureWordsTest,
                         ::testing::Values(FailureWordsCase{"24 + 1 pads, 400 chips", 24, true},
                                           FailureWordsCase{"29 + 1 pads, 480 chips", 29, false}),
                         [](const ::testing::TestParamInfo<FailureWordsCase> &i) {
                             return std::to_string(i.param.data_pads) + "DataPads";
                         });

}  // namespace
