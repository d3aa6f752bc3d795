// The append point and the LEB footers on a channel initialised on the model board: appends
// through the request pipeline at the append point, LEBs advanced to and closed, and what lands in
// the NAND array read back through read requests. The client is a small stand-in for the block
// store: it hands out the LEBs a test lists, erases nothing itself, and writes a header of a
// fixed length that shows which LEB it opened.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board_channel.h"
#include "stand_in_validators.h"
#include "channel/append.h"
#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/lebio.h"
#include "channel/lebmap.h"
#include "channel/packetize.h"
#include "channel/submit.h"

namespace {

using namespace chanboard;

constexpr u32 kHeaderBytes = 1024;  // the stand-in's erase-block header, and so the data start
constexpr u32 kSector = 512;
constexpr u32 kPacket = kSector + 8;
constexpr u32 kFooterBytes = 4096;
constexpr u16 kTag = 7;
constexpr u8 kData = 0x90;
constexpr u8 kNote = 0xA0;
constexpr u8 kFiller = 0xF7;  // what bring-up has the controller pad pages with
// The LEBs of these tests use the first rows of their blocks, so that one fills with a few requests.
constexpr u32 kLebPages = 8;

// ---- the client ----

struct fake_client {
    std::vector<u16> lebs;  // handed out in this order
    size_t next = 0;
    int fail = 0;           // what opening answers instead, when not 0
    int header_len = -1;    // the header length it reports, when not -1
    std::vector<u16> opened;
    std::vector<u16> scans;
};

u8 header_byte(u16 leb, u32 i) { return static_cast<u8>(0xE0 ^ (leb * 13) ^ (i * 5)); }

int open_append(nexora_channel *chan, u16 *leb, void *header, u32 *bytes) {
    auto *fc = static_cast<fake_client *>(chan->client);
    if (fc->fail) return fc->fail;
    if (fc->next >= fc->lebs.size()) return -ENOSPC;
    if (*bytes < kHeaderBytes) return -EINVAL;
    const u16 l = fc->lebs[fc->next++];
    leb[0] = l;
    leb[1] = kTag;  // the tag follows the LEB in the append point
    auto *h = static_cast<u8 *>(header);
    for (u32 i = 0; i < kHeaderBytes; i++) h[i] = header_byte(l, i);
    *bytes = fc->header_len >= 0 ? static_cast<u32>(fc->header_len) : kHeaderBytes;
    fc->opened.push_back(l);
    return 0;
}

int scan_request(nexora_channel *chan, u16 leb, u32 bank, u16 sub_leb) {
    EXPECT_EQ(bank, QTX_MAX_BANKS) << "a scan names the LEB alone";
    EXPECT_EQ(sub_leb, QTX_LEB_NONE);
    static_cast<fake_client *>(chan->client)->scans.push_back(leb);
    return 0;
}

qtx_client_ops client_ops(bool with_open, bool with_scan) {
    qtx_client_ops ops{};
    if (with_open) ops.open_append_leb = open_append;
    if (with_scan) ops.eb_checked_clean = scan_request;
    return ops;
}

// ---- what a request's callback saw ----

struct seen {
    int done = 0;
    int status = 1;
    qtx_log_addr addr{};
    qtx_log_addr reached{};
};

void seen_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *s = static_cast<seen *>(head->cb_arg);
    s->status = head->status;
    s->addr = qtx_log_addr{head->offset, head->leb, head->tag};
    s->reached = head->append_done;
    s->done++;
}

// The payload byte i of the packet at address a.
u8 payload_byte(u64 a, u32 i) { return static_cast<u8>(a * 31 + i * 7 + (i >> 8)); }

u64 rd64(const u8 *p) {
    u64 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
u32 rd32(const u8 *p) {
    u32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
u16 rd16(const u8 *p) {
    u16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The header of the packet at `p`: type and address.
u8 packet_type_at(const u8 *p) { return p[0]; }
u64 packet_addr_at(const u8 *p) { return rd32(p + 4) | (u64)rd16(p + 2) << 32 | (u64)p[1] << 48; }

class AppendTest : public BoardChannelTest {
  protected:
    void TearDown() override {
        down();
        for (auto &buf : buffers_) kqtx_vfree(buf.first, buf.second);
        buffers_.clear();
        BoardChannelTest::TearDown();
    }

    // The channel up with the stand-in client and the footer geometry; failures are no longer
    // deferred, and the LEBs the client hands out are erased.
    void up(std::vector<u16> lebs, u32 mode = QTX_FOOTER_MODE_ALL, u32 sector = kSector, bool with_open = true,
            bool with_scan = true) {
        b_ = std::make_unique<BoardChannel>(desc_);
        ASSERT_EQ(b_->init(), 0);
        __atomic_fetch_and(&chan()->fail_ctl, ~QTX_FAIL_DEFER, __ATOMIC_SEQ_CST);
        chan()->issue->lebio_ops = own_validators_ ? qtx_lebio_ops : stand_in_validators<kAppendStandIn>;
        if (leb_pages_) {
            chan()->geom.block_num_pages = leb_pages_;
            for (u32 l = 0; l < chan()->geom.num_erase_blocks; l++) qtx_chan_leb_info_reset(chan(), (u16)l);
        }
        client_ = fake_client{};
        client_.lebs = lebs;
        ops_ = client_ops(with_open, with_scan);
        chan()->client = &client_;
        chan()->client_ops = &ops_;
        qtx_append_state &a = chan()->append;
        a.data_start = kHeaderBytes;
        a.footer_bytes = kFooterBytes;
        a.sector_size = sector;
        a.packet_size = sector + 8;
        a.footer_mode = mode;
        for (u16 l : lebs) {
            seen s;
            pellark_request *r = request(QTX_REQ_ERASE, &s);
            r->leb = l;
            ASSERT_EQ(qtx_req_submit(r), 0);
            ASSERT_TRUE(poll_until([&] { return s.done == 1; }));
            ASSERT_EQ(s.status, 0);
        }
        hostctl::log_clear();
    }

    // Stops and tears the channel down. A power-cut safe channel keeps a partly written page open
    // without a deadline, and the stop's drain waits for every page: the last one is padded and
    // programmed first.
    void down() {
        if (b_ && !qtx_chan_is_bad(chan())) {
            b_->set_sw(QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
            EXPECT_TRUE(poll_until([&] { return qtx_chan_idle(chan()); }));
        }
        b_.reset();
    }

    pellark_request *request(i32 type, seen *s) {
        nexora_ioctx *ctx = qtx_request_get(chan(), 0);
        EXPECT_NE(ctx, nullptr);
        pellark_request *r = ctx->request;
        r->type = type;
        r->callback = seen_done;
        r->cb_arg = s;
        return r;
    }

    template <class Done>
    bool poll_until(Done done) {
        for (int i = 0; i < 200 && !done(); i++) qtx_pipeline_poll(chan(), 1);
        return done();
    }

    // A request of the append-point family on the append LEB, done. A durable one pads the page
    // the point is in.
    seen point_op(i32 type, qtx_log_addr to = {}, bool durable = false) {
        seen s;
        pellark_request *r = request(type, &s);
        if (durable) qtx_ll_request_set_sync_mode(r, 2);
        if (type == QTX_REQ_SET_APPEND_POINT) {
            qtx_ll_request_set_addr(r, to, 0);
        } else {
            r->leb = pos().leb;
            r->offset = 0;
        }
        EXPECT_EQ(qtx_req_submit(r), 0);
        EXPECT_TRUE(poll_until([&] { return s.done == 1; }));
        return s;
    }
    seen advance() { return point_op(QTX_REQ_ADVANCE_APPEND_POINT); }

    // An append of `n` packets of `type` from packet address `addr`, submitted and done.
    seen append_packets(u32 n, u64 addr, u8 type = kData, u64 flags = 0) {
        seen s;
        submit_packets(n, addr, type, &s, flags);
        EXPECT_TRUE(poll_until([&] { return s.done == 1; }));
        EXPECT_EQ(s.status, 0);
        return s;
    }
    // A durable one completes once its pages are programmed.
    void submit_packets(u32 n, u64 addr, u8 type, seen *s, u64 flags = 0, bool durable = false) {
        pellark_request *r = request(QTX_REQ_APPEND, s);
        const qtx_pkt_geom geom{0, kSector, kPacket};
        qtx_ll_request_set_packets(r, &geom, type, n, addr);
        if (durable) qtx_ll_request_set_sync_mode(r, 2);
        r->flags |= flags;
        u8 *buf = buffer(r->length);
        for (u32 k = 0; k < n; k++)
            for (u32 i = 0; i < kSector; i++) buf[k * kSector + i] = payload_byte(addr + k, i);
        ASSERT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buf, r->length), 0);
        ASSERT_EQ(qtx_req_submit(r), 0);
    }

    // An append of whole packets as they lie in the buffer, headers and all: the packets of
    // `runs` in order, and the runs the source lends (none: no source). Done.
    seen append_raw_packets(const std::vector<qtx_packet_run> &runs, const std::vector<qtx_packet_run> *told,
                            u64 flags = 0) {
        u32 n = 0;
        for (const qtx_packet_run &r : runs) n += r.packets;
        seen s;
        pellark_request *r = request(QTX_REQ_APPEND, &s);
        const qtx_pkt_geom geom{0, kSector, kPacket};
        told_ = told ? *told : std::vector<qtx_packet_run>{};
        qtx_ll_request_set_raw_packets(r, &geom, n, told ? &kRunsSource : nullptr, this);
        r->flags |= flags;
        u8 *buf = buffer(r->length);
        u32 k = 0;
        for (const qtx_packet_run &run : runs)
            for (u32 i = 0; i < run.packets; i++, k++) {
                u8 *p = buf + k * kPacket;
                const u64 a = run.packet_addr + i;
                p[0] = run.type;
                p[1] = static_cast<u8>(a >> 48);
                const u16 mid = static_cast<u16>(a >> 32);
                const u32 low = static_cast<u32>(a);
                std::memcpy(p + 2, &mid, 2);
                std::memcpy(p + 4, &low, 4);
                for (u32 j = 0; j < kSector; j++) p[8 + j] = payload_byte(a, j);
            }
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buf, r->length), 0);
        EXPECT_EQ(qtx_req_submit(r), 0);
        EXPECT_TRUE(poll_until([&] { return s.done == 1; }));
        EXPECT_EQ(s.status, 0);
        return s;
    }
    static const qtx_run_source kRunsSource;
    std::vector<qtx_packet_run> told_;
    size_t told_at_ = 0;

    // An inline note: a record of `bytes` behind its packet header.
    seen append_note(u64 addr, u32 bytes) {
        seen s;
        pellark_request *r = request(QTX_REQ_APPEND, &s);
        std::vector<u8> rec(bytes, 0x5A);
        rec[0] = kNote;
        rec[1] = static_cast<u8>(addr >> 48);
        const u16 mid = static_cast<u16>(addr >> 32);
        const u32 low = static_cast<u32>(addr);
        std::memcpy(&rec[2], &mid, 2);
        std::memcpy(&rec[4], &low, 4);
        const qtx_note_ctx log{chan(), qtx_pkt_geom{0, kSector, kPacket}};
        EXPECT_EQ(qtx_ll_prepare_append_inline(r, &log, rec.data(), bytes, 0), 0);
        EXPECT_EQ(qtx_req_submit(r), 0);
        EXPECT_TRUE(poll_until([&] { return s.done == 1; }));
        EXPECT_EQ(s.status, 0);
        return s;
    }

    // `length` bytes of the LEB from `offset`, through a raw read.
    std::vector<u8> read(u16 leb, u32 offset, u32 length) {
        seen s;
        pellark_request *r = request(QTX_REQ_READ, &s);
        r->leb = leb;
        r->offset = offset;
        r->length = length;
        r->data_format = QTX_FMT_RAW;
        u8 *buf = buffer(length);
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buf, length), 0);
        EXPECT_EQ(qtx_req_submit(r), 0);
        EXPECT_TRUE(poll_until([&] { return s.done == 1; }));
        EXPECT_EQ(s.status, 0);
        return std::vector<u8>(buf, buf + length);
    }

    // Whether the packet at the LEB offset is the one of this address and type, payload and all.
    ::testing::AssertionResult packet_at(u16 leb, u32 offset, u64 addr, u8 type = kData) {
        const std::vector<u8> p = read(leb, offset, kPacket);
        if (packet_type_at(p.data()) != type || packet_addr_at(p.data()) != addr)
            return ::testing::AssertionFailure() << "packet at " << leb << ":" << offset << " is type 0x" << std::hex
                                                 << +p[0] << " address 0x" << packet_addr_at(p.data()) << ", not 0x"
                                                 << addr;
        for (u32 i = 0; i < kSector; i++)
            if (p[8 + i] != payload_byte(addr, i))
                return ::testing::AssertionFailure() << "payload byte " << i << " of packet 0x" << std::hex << addr;
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult header_at(u16 leb) {
        const std::vector<u8> h = read(leb, 0, kHeaderBytes);
        for (u32 i = 0; i < kHeaderBytes; i++)
            if (h[i] != header_byte(leb, i))
                return ::testing::AssertionFailure() << "header byte " << i << " of LEB " << leb;
        return ::testing::AssertionSuccess();
    }

    u8 *buffer(u32 bytes) {
        auto *b = static_cast<u8 *>(kqtx_vmalloc(bytes));
        std::memset(b, 0xEE, bytes);
        buffers_.push_back({b, bytes});
        return b;
    }

    nexora_channel *chan() { return b_->chan(); }
    board &model() { return b_->model(); }
    qtx_log_addr pos() { return chan()->flush->write_pos; }
    u32 footer_start(u16 leb) { return qtx_append_footer_start(chan(), leb); }
    // Packets that fit between the data start and the footer start.
    u32 packets_per_leb(u16 leb) { return (footer_start(leb) - kHeaderBytes) / kPacket; }
    u32 ioc_taken(u32 set) {
        u32 n = 0;
        const qtx_ioc_set &s = chan()->req_pool->ioc[set];
        for (u32 i = 0; i < s.count; i++) n += s.slot_flags[i] & QTX_IOC_TAKEN;
        return n;
    }
    void expect_model_clean() {
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
    }

    // What up() brings the channel up on: the board, the channel's own validators in place of
    // the stand-ins, and the pages its LEBs are cut to (0: as the part has them).
    board_desc desc_ = small_board();
    bool own_validators_ = false;
    u32 leb_pages_ = kLebPages;

    std::unique_ptr<BoardChannel> b_;
    fake_client client_;
    qtx_client_ops ops_{};
    std::vector<std::pair<void *, size_t>> buffers_;
};

const qtx_run_source AppendTest::kRunsSource = {
    [](void *ctx, pellark_request *) { static_cast<AppendTest *>(ctx)->told_at_ = 0; },
    [](void *ctx, pellark_request *, qtx_packet_run *run) {
        auto *t = static_cast<AppendTest *>(ctx);
        if (t->told_at_ >= t->told_.size()) return -ENOENT;
        *run = t->told_[t->told_at_++];
        return 0;
    },
};

// ---- appends at the append point ----

// The first advance opens the client's LEB behind its header; packets appended after it follow
// one another from the data start, each request's address the place its packets went, and the
// NAND array holds the header and every packet, headers built from the request's address.
TEST_F(AppendTest, PacketsLandOneAfterAnotherBehindTheHeader) {
    up({3, 4});
    if (HasFatalFailure()) return;
    const seen opened = advance();
    EXPECT_EQ(opened.status, 0);
    EXPECT_EQ(opened.addr.leb, 3u);
    EXPECT_EQ(opened.addr.offset, kHeaderBytes) << "the request answers with the append point it left";
    EXPECT_EQ(pos().leb, 3u);
    EXPECT_EQ(pos().tag, kTag);
    EXPECT_EQ(pos().offset, kHeaderBytes);

    struct Piece {
        u32 packets;
        u64 addr;
    } pieces[] = {{4, 0x1000}, {7, 0x2000}, {16, 0xFFFFFFFEull}};  // the last crosses bit 32 of its address
    u32 offset = kHeaderBytes;
    for (const Piece &p : pieces) {
        const seen s = append_packets(p.packets, p.addr);
        EXPECT_EQ(s.addr.leb, 3u);
        EXPECT_EQ(s.addr.tag, kTag);
        EXPECT_EQ(s.addr.offset, offset);
        offset += p.packets * kPacket;
        EXPECT_EQ(s.reached.offset, offset) << "the append point the request left";
        EXPECT_EQ(pos().offset, offset);
    }
    EXPECT_TRUE(header_at(3));
    offset = kHeaderBytes;
    for (const Piece &p : pieces)
        for (u32 k = 0; k < p.packets; k++, offset += kPacket) EXPECT_TRUE(packet_at(3, offset, p.addr + k));
    expect_model_clean();
}

// A sync programs a partly written page padded behind the data with the filler bring-up set
// the controller up with, so that a reader of the log steps over the padding instead of taking
// its first byte for an entry.
TEST_F(AppendTest, ASyncPadsThePageWithFillersBehindTheData) {
    up({3}, QTX_FOOTER_MODE_OFF);
    if (HasFatalFailure()) return;
    advance();
    append_packets(3, 0x7000);
    const u32 end = kHeaderBytes + 3 * kPacket, page0 = qtx_chan_eb_phys_index(chan(), 3, 0);
    ASSERT_EQ(pos().offset, end);
    const u64 padding = chan()->flush->padding_bytes;
    b_->set_sw(QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
    ASSERT_TRUE(poll_until([&] { return qtx_chan_idle(chan()); }));
    EXPECT_EQ(chan()->flush->padding_bytes - padding, page0 - end) << "the sync padded the rest of the page";
    EXPECT_EQ(pos().offset, page0);

    EXPECT_TRUE(header_at(3));
    for (u32 k = 0; k < 3; k++) EXPECT_TRUE(packet_at(3, kHeaderBytes + k * kPacket, 0x7000 + k));
    const std::vector<u8> pad = read(3, end, page0 - end);
    EXPECT_EQ(std::count(pad.begin(), pad.end(), kFiller), (long)pad.size());
    expect_model_clean();
}

// A packet that would straddle two pages starts on the next packet boundary behind the page end
// when its request asks for whole units in a page (flag 0x200000); without it, it straddles.
TEST_F(AppendTest, AUnitThatWouldStraddleAPageMovesToTheNextOne) {
    const u32 page0 = 58368;
    const u32 last_in_page0 = kHeaderBytes + (page0 - kHeaderBytes) / kPacket * kPacket;  // 144 bytes before the end
    const u32 past = last_in_page0 + kPacket;
    struct Case {
        u64 flags;
        u32 at;
    } cases[] = {{0, last_in_page0}, {QTX_REQF_HALF_SPLIT, past}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        up({3});
        if (HasFatalFailure()) return;
        ASSERT_EQ(qtx_chan_eb_phys_index(chan(), 3, 0), page0);
        advance();
        append_packets((last_in_page0 - kHeaderBytes) / kPacket, 0x100);
        const seen s = append_packets(2, 0x900, kData, c.flags);
        EXPECT_EQ(s.addr.offset, c.at);
        EXPECT_EQ(s.reached.offset, c.at + 2 * kPacket);
        EXPECT_TRUE(packet_at(3, c.at, 0x900));
        EXPECT_TRUE(packet_at(3, c.at + kPacket, 0x901));
        down();
    }
}

// A payload that ends exactly at the footer start is written whole in its LEB; the next append
// finds no room and goes behind the header of the next LEB. With footers off no page is
// reserved, so the arithmetic is the footer start's alone.
TEST_F(AppendTest, AnAppendEndingAtTheFooterStartIsWrittenWholeAndTheNextAdvances) {
    up({3, 4}, QTX_FOOTER_MODE_OFF);
    if (HasFatalFailure()) return;
    advance();
    const u32 fstart = footer_start(3);
    EXPECT_EQ((fstart - kHeaderBytes) % kPacket, 0u);
    EXPECT_LE(fstart + kFooterBytes, qtx_chan_leb_pages(chan(), 3));
    EXPECT_GT(fstart + kFooterBytes + kPacket, qtx_chan_leb_pages(chan(), 3))
        << "the footer start is the last that leaves the block room";
    const u32 n = packets_per_leb(3);
    append_packets(n - 3, 0x10000);
    const seen last = append_packets(3, 0x20000);
    EXPECT_EQ(last.addr.leb, 3u);
    EXPECT_EQ(last.addr.offset, fstart - 3 * kPacket);
    EXPECT_EQ(last.reached.offset, fstart);
    EXPECT_EQ(pos().leb, 3u);

    const seen next = append_packets(1, 0x30000);
    EXPECT_EQ(next.addr.leb, 4u);
    EXPECT_EQ(next.addr.offset, kHeaderBytes);
    EXPECT_EQ(client_.opened, (std::vector<u16>{3, 4}));

    for (u32 k = 0; k < 3; k++) EXPECT_TRUE(packet_at(3, fstart - (3 - k) * kPacket, 0x20000 + k));
    EXPECT_TRUE(header_at(4));
    EXPECT_TRUE(packet_at(4, kHeaderBytes, 0x30000));
    // Nothing was written past the footer start of the closed LEB but the padding of its page.
    const std::vector<u8> tail = read(3, fstart, kPacket);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), kFiller), (long)kPacket);
    expect_model_clean();
}

// A payload larger than the room with at least one packet fitting is split: the packets that fit
// end at the footer start, the rest start right behind the next LEB's header with their address
// moved on by the packets of the first part.
TEST_F(AppendTest, APayloadLargerThanTheRoomIsSplitAtTheFooterStart) {
    up({3, 4}, QTX_FOOTER_MODE_OFF);
    if (HasFatalFailure()) return;
    advance();
    const u32 fstart = footer_start(3);
    const u32 n = packets_per_leb(3);
    append_packets(n - 3, 0x10000);
    const seen split = append_packets(10, 0x40000);
    EXPECT_EQ(split.addr.leb, 3u) << "the request's address is where its first part went";
    EXPECT_EQ(split.addr.offset, fstart - 3 * kPacket);
    EXPECT_EQ(split.reached.leb, 4u);
    EXPECT_EQ(split.reached.offset, kHeaderBytes + 7 * kPacket);
    EXPECT_EQ(pos().offset, kHeaderBytes + 7 * kPacket);

    for (u32 k = 0; k < 3; k++) EXPECT_TRUE(packet_at(3, fstart - (3 - k) * kPacket, 0x40000 + k));
    EXPECT_TRUE(header_at(4));
    for (u32 k = 3; k < 10; k++) EXPECT_TRUE(packet_at(4, kHeaderBytes + (k - 3) * kPacket, 0x40000 + k));
    expect_model_clean();
}

// With footers on, a split append makes room for the old LEB's footer page first: the page,
// holding the entries of the packets that land in the old LEB, is written where the append point was, the first part
// follows it up to the footer start, and the new LEB's page indexes the second part. The old LEB
// is closed with its footer block.
TEST_F(AppendTest, ASplitAppendWritesTheOldLebsPageFirstAndIndexesTheRestInTheNewLeb) {
    up({3, 4});
    if (HasFatalFailure()) return;
    advance();
    const u32 fstart = footer_start(3);
    const u32 n = packets_per_leb(3);
    append_packets(n - 3, 0x10000);  // leaves room for its own page and two packets
    ASSERT_EQ(pos().offset, fstart - 3 * kPacket);
    const seen split = append_packets(10, 0x40000);
    EXPECT_EQ(split.addr.leb, 3u);
    EXPECT_EQ(split.addr.offset, fstart - 2 * kPacket) << "behind the page";
    EXPECT_EQ(split.reached.leb, 4u);
    EXPECT_EQ(split.reached.offset, kHeaderBytes + 8 * kPacket);

    const std::vector<u8> fp = read(3, fstart - 3 * kPacket, kPacket);
    EXPECT_EQ(packet_type_at(fp.data()), QTX_FOOTER_PAGE_TYPE);
    const u8 *h = fp.data() + 8;
    ASSERT_EQ(rd32(h + 12), 4u);
    EXPECT_EQ(rd64(h + 40), 0x8Cull << 56 | (u64)(n - 3) << 32 | kHeaderBytes);
    EXPECT_EQ(rd64(h + 48), 0x10000ull | 0x90ull << 56);
    EXPECT_EQ(rd64(h + 56), 0x8Cull << 56 | 2ull << 32 | (fstart - 2 * kPacket))
        << "only the two packets of the first part, at their offset";
    EXPECT_EQ(rd32(h + 36), fstart) << "the next offset ends at the footer start, not in the footer area";
    EXPECT_EQ(rd64(h + 64), 0x40000ull | 0x90ull << 56);
    for (u32 k = 0; k < 2; k++) EXPECT_TRUE(packet_at(3, fstart - (2 - k) * kPacket, 0x40000 + k));

    const std::vector<u8> fb = read(3, fstart, 64);
    EXPECT_EQ(fb[0], QTX_FOOTER_BLOCK_TYPE);
    EXPECT_EQ(rd16(&fb[18]), 1u);
    EXPECT_EQ(rd16(&fb[26]), 1u);
    EXPECT_EQ(rd32(&fb[28]), fstart - 3 * kPacket) << "where the page went";

    ASSERT_NE(chan()->append.page, nullptr);
    EXPECT_EQ(chan()->append.page->leb, 4u);
    ASSERT_EQ(chan()->append.page->used, 1u);
    EXPECT_EQ(reinterpret_cast<const u64 *>(chan()->append.page + 1)[0], 0x40002ull | 7ull << 56)
        << "the eight packets of the second part, a run from the page's start";
    for (u32 k = 2; k < 10; k++) EXPECT_TRUE(packet_at(4, kHeaderBytes + (k - 2) * kPacket, 0x40000 + k));
    // The open page is padded and programmed, as a sync would.
    b_->set_sw(QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
    ASSERT_TRUE(poll_until([&] { return qtx_chan_idle(chan()); }));
    EXPECT_EQ(ioc_taken(QTX_IOC_SET_A), 0u) << "both headers went back";
    EXPECT_EQ(ioc_taken(QTX_IOC_SET_B), 1u) << "only the open LEB's block is held";
    EXPECT_EQ(ioc_taken(QTX_IOC_SET_C), 1u) << "only the open LEB's page is held";
    expect_model_clean();
}

// Set append point moves the point to the address named and answers with the point it left. An
// offset off the ECC chunk grid is reported with the page it falls in, and the point moves all the
// same; an append after a move to a page boundary starts on the next packet boundary there.
TEST_F(AppendTest, SetAppendPointMovesThePointAndWarnsOffTheChunkGrid) {
    up({3, 4, 5});
    if (HasFatalFailure()) return;
    advance();
    append_packets(2, 0x100);
    const u32 page0 = qtx_chan_eb_phys_index(chan(), 5, 0);
    const u32 odd = kHeaderBytes + 115 * kPacket;  // in page 1, 408 bytes into a chunk
    struct Case {
        u32 offset;
        bool warned;
    } cases[] = {{odd, true}, {2 * page0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        hostctl::log_clear();
        const qtx_log_addr from = pos();
        qtx_log_addr to = qtx_log_addr_make(5, c.offset);
        to.tag = 9;
        const seen s = point_op(QTX_REQ_SET_APPEND_POINT, to);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.addr.leb, from.leb) << "the request answers with the old append point";
        EXPECT_EQ(s.addr.offset, from.offset);
        EXPECT_EQ(s.reached.leb, 5u);
        EXPECT_EQ(s.reached.offset, c.offset);
        EXPECT_EQ(pos().leb, 5u);
        EXPECT_EQ(pos().tag, 9u);
        EXPECT_EQ(pos().offset, c.offset);
        const auto lines = qtxtest::log_matching("non-aligned request");
        if (c.warned) {
            ASSERT_EQ(lines.size(), 1u);
            const std::string want = "offset=" + std::to_string(odd) + " page size=" + std::to_string(page0) +
                                     " page offset " + std::to_string(odd - page0) + " chunk size=512 chunk offset=408";
            EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    const u32 grid = kHeaderBytes + (2 * page0 - kHeaderBytes + kPacket - 1) / kPacket * kPacket;
    const seen a = append_packets(1, 0x900);
    EXPECT_EQ(a.addr.leb, 5u);
    EXPECT_EQ(a.addr.offset, grid);
    EXPECT_TRUE(packet_at(5, grid, 0x900));
    // The LEB left with its tail kept: what was appended there is intact.
    EXPECT_TRUE(packet_at(3, kHeaderBytes, 0x100));
    EXPECT_TRUE(packet_at(3, kHeaderBytes + kPacket, 0x101));
    expect_model_clean();
}

// ---- footers ----

// Fills a LEB in footer mode 1 and closes it: the footer page indexes 128 contiguous data packets
// as one run entry and 129 as an offset marker and a packet entry; the footer block at the
// footer start names the LEB and the page. What is read back from the NAND array is compared.
// A footer page that fills is written where the log has got to and another one opened: the
// block's slot for its number says where it went, and the new page links back to the slot its
// own number had. Page buffers of two sectors (123 entries) make a page fill within a LEB.
TEST_F(AppendTest, AFullFooterPageIsWrittenAndTheNextOneOpened) {
    up({3, 4});
    if (HasFatalFailure()) return;
    chan()->req_pool->ioc[QTX_IOC_SET_C].size = QTX_FOOTER_PAGE_BYTES_RESERVE + 2 * kSector;
    advance();
    const qtx_append_state &a = chan()->append;
    ASSERT_NE(a.page, nullptr);
    const u32 capacity = a.page->capacity;
    ASSERT_EQ(capacity, (2 * kSector - 48) / 8 + 1);
    // Runs of two data packets, each at the page's next offset: a run entry each. The page is
    // written once its entries and the three spare reach its capacity.
    const u32 runs = capacity - 3;
    for (u32 i = 0; i < runs; i++) {
        append_packets(2, 0x1000 + 0x100ull * i);
        if (i + 1 < runs) {
            ASSERT_EQ(a.pages_written, 0u) << "written early, after run " << i;
        }
    }
    EXPECT_EQ(a.pages_written, 1u);
    ASSERT_NE(a.page, nullptr);
    EXPECT_EQ(a.page->number, 1u);
    EXPECT_EQ(a.page->used, 0u);
    EXPECT_EQ(a.page->back.page, 0u) << "slot 1 was empty";
    EXPECT_EQ(a.page->back.packets, 0u);
    EXPECT_EQ(a.page->back.offset, 0u);
    ASSERT_NE(a.block, nullptr);
    EXPECT_EQ(a.block->pages, 1u);
    EXPECT_EQ(a.block->slot_count, QTX_FOOTER_SLOTS);
    const qtx_footer_slot s0 = a.block->slot[0];
    EXPECT_EQ(s0.page, 0u);
    ASSERT_EQ(s0.packets, (40 + 8 * runs + kSector - 1) / kSector);
    EXPECT_EQ(a.page->open_offset, s0.offset + s0.packets * kPacket) << "the next page opens behind it";

    // The page on the media: two packets of type 160 (the packetizer numbers a run's packets on
    // from its address), its header, and its last entry in the second packet.
    const std::vector<u8> fp = read(3, s0.offset, s0.packets * kPacket);
    for (u32 k = 0; k < s0.packets; k++) {
        EXPECT_EQ(packet_type_at(fp.data() + k * kPacket), QTX_FOOTER_PAGE_TYPE);
        EXPECT_EQ(packet_addr_at(fp.data() + k * kPacket), QTX_FOOTER_PAGE_ADDR + k);
    }
    const u8 *h = fp.data() + 8;
    EXPECT_EQ(rd32(h + 8), capacity);
    EXPECT_EQ(rd32(h + 12), runs);
    EXPECT_EQ(rd16(h + 32), 0u);
    EXPECT_EQ(rd32(h + 36), s0.offset) << "just after the last indexed packet";
    const u32 last = 40 + 8 * (runs - 1);  // the last entry's byte in the page
    ASSERT_EQ(last / kSector, 1u);
    u64 entry;
    std::memcpy(&entry, fp.data() + kPacket + 8 + last % kSector, sizeof entry);
    EXPECT_EQ(entry, qtx_footer_run_entry(0x1000 + 0x100ull * (runs - 1), 2));
}

TEST_F(AppendTest, AFilledLebCarriesItsFooterPageAndFooterBlock) {
    up({3, 4});
    if (HasFatalFailure()) return;
    advance();
    const u32 fstart = footer_start(3);
    const u32 leb_bytes = qtx_chan_leb_pages(chan(), 3);
    const u32 pages = qtx_chan_leb_page_count(chan(), 3);
    ASSERT_EQ(pages, kLebPages);
    const u32 last_page_start = qtx_chan_page_phys(chan(), 3, pages - 1);
    ASSERT_NE(chan()->append.page, nullptr);
    const u32 capacity = chan()->append.page->capacity;

    append_packets(128, 0x1000);
    append_packets(129, 0x8000);
    // A note at the next offset: its entry alone.
    append_packets(1, 0xfffffffef70010ull, kNote);
    ASSERT_NE(chan()->append.page, nullptr);
    EXPECT_EQ(chan()->append.page->used, 4u);

    // Fill up to the last page, leaving room for the page and the block there.
    const u32 filled = kHeaderBytes + 258 * kPacket;
    const u32 more = (last_page_start + 64 - filled + kPacket - 1) / kPacket;
    ASSERT_LT(filled + (more + 2) * kPacket, fstart);
    const seen tail = append_packets(more, 0x20000);
    ASSERT_GT(more, 128u);
    EXPECT_EQ(chan()->append.page->used, 6u) << "a run of more than 128 data packets: one marker, one entry";
    const u32 page_at = tail.reached.offset;
    ASSERT_GE(page_at, last_page_start);

    const seen adv = advance();
    EXPECT_EQ(adv.status, 0);
    EXPECT_EQ(adv.addr.leb, 4u);
    EXPECT_EQ(chan()->append.blocks_written, 1u);
    EXPECT_EQ(chan()->append.pages_written, 1u);

    // The footer page: one packet of type 160 at the note address 0xffffffffff7a00.
    const std::vector<u8> fp = read(3, page_at, kPacket);
    EXPECT_EQ(packet_type_at(fp.data()), QTX_FOOTER_PAGE_TYPE);
    EXPECT_EQ(packet_addr_at(fp.data()), QTX_FOOTER_PAGE_ADDR);
    const u8 *h = fp.data() + 8;
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(h[1], 1);
    EXPECT_EQ(rd16(h + 2), 3u);
    EXPECT_EQ(rd32(h + 4), 0u);
    EXPECT_EQ(rd32(h + 8), capacity);
    EXPECT_EQ(capacity, (17u * kSector - 48) / 8 + 1) << "17 sectors of the page buffer";
    EXPECT_EQ(rd32(h + 12), 6u);
    EXPECT_EQ(rd32(h + 16), kPacket);
    EXPECT_EQ(rd32(h + 20), kHeaderBytes) << "opened behind the header";
    EXPECT_EQ(rd64(h + 24), 0u) << "no page 32 pages earlier";
    EXPECT_EQ(rd16(h + 32), 0u) << "the LEB's first page";
    EXPECT_EQ(rd16(h + 34), 8u);
    EXPECT_EQ(rd32(h + 36), page_at) << "just after the last indexed packet";
    const u32 note_at = kHeaderBytes + 257 * kPacket;
    const std::vector<u64> entries = {
        0x1000ull | 127ull << 56,                                       // 128 contiguous data packets: one run
        0x8Cull << 56 | 129ull << 32 | (kHeaderBytes + 128 * kPacket),  // 129: a marker...
        0x8000ull | 0x90ull << 56,                                      // ...and a packet entry
        0xfffffffef70010ull | 0xA0ull << 56,                            // the note
        0x8Cull << 56 | (u64)more << 32 | (note_at + kPacket),
        0x20000ull | 0x90ull << 56,
    };
    for (size_t i = 0; i < entries.size(); i++) EXPECT_EQ(rd64(h + 40 + 8 * i), entries[i]) << "entry " << i;
    EXPECT_EQ(rd64(h + 40 + 8 * entries.size()), 0u) << "nothing after the last entry";

    // The footer block at the footer start.
    const std::vector<u8> fb = read(3, fstart, kFooterBytes);
    EXPECT_EQ(fb[0], QTX_FOOTER_BLOCK_TYPE);
    EXPECT_EQ(fb[1], 0xFF);
    EXPECT_EQ(rd16(&fb[2]), 0xFFFFu);
    EXPECT_EQ(rd32(&fb[4]), 0xfaf60000u + 3);
    EXPECT_EQ(rd32(&fb[8]), 0u);
    EXPECT_EQ(rd32(&fb[12]), 0u) << "complete";
    EXPECT_EQ(rd16(&fb[18]), 1u) << "pages written";
    EXPECT_EQ(rd16(&fb[20]), 17u) << "sectors per page";
    EXPECT_EQ(rd16(&fb[22]), 32u) << "slot count";
    EXPECT_EQ(rd16(&fb[24]), 0u);
    EXPECT_EQ(rd16(&fb[26]), 1u) << "the page's length in packets";
    EXPECT_EQ(rd32(&fb[28]), page_at);
    EXPECT_EQ(std::count(fb.begin() + 32, fb.end(), 0), (long)(kFooterBytes - 32)) << "the rest is zeros";
    EXPECT_EQ(qtx_chan_eb_info(chan(), 3)->footer_sectors, 17u);
    EXPECT_LE(fstart + kFooterBytes, leb_bytes);

    // Fillers from behind the page up to the footer start.
    const std::vector<u8> gap = read(3, page_at + kPacket, fstart - page_at - kPacket);
    EXPECT_EQ(std::count(gap.begin(), gap.end(), kFiller), (long)gap.size());
    // The new LEB has its own block and an empty page, opened behind its header.
    ASSERT_NE(chan()->append.page, nullptr);
    EXPECT_EQ(chan()->append.page->leb, 4u);
    EXPECT_EQ(chan()->append.page->open_offset, kHeaderBytes);
    // The open page is padded and programmed, as a sync would.
    b_->set_sw(QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
    ASSERT_TRUE(poll_until([&] { return qtx_chan_idle(chan()); }));
    EXPECT_EQ(ioc_taken(QTX_IOC_SET_A), 0u);
    EXPECT_EQ(ioc_taken(QTX_IOC_SET_B), 1u) << "the closed LEB's block went back";
    EXPECT_EQ(ioc_taken(QTX_IOC_SET_C), 1u) << "the closed LEB's page went back";
    expect_model_clean();
}

// Which appends footer mode 2 indexes: only the log's own notes, packets-format notes in their
// range and inline notes in theirs; footer mode 1 indexes every packet of each. Entries are
// counted in the open footer page.
TEST_F(AppendTest, FooterModeTwoIndexesOnlyTheLogsOwnNotes) {
    struct Step {
        const char *what;
        bool inline_note;
        u64 addr;
        u8 type;
        u32 mode2_entries;  // entries added in mode 2 (mode 1: see below)
    } steps[] = {
        {"data packets", false, 0x1000, kData, 0},
        {"an inline note at 0xffffffffff79d0, not where the index left off", true, 0xffffffffff79d0ull, kNote, 2},
        {"two packets-format notes in their range, right behind", false, 0xfffffffef70100ull, kNote, 2},
        {"a packets-format note outside its range", false, 0xffffffffff79d0ull, kNote, 0},
        {"an inline note outside the notes of the log", true, 0xffffffffff7c00ull, kNote, 0},
    };
    for (u32 mode : {2u, 1u}) {
        SCOPED_TRACE(mode);
        up({3}, mode);
        if (HasFatalFailure()) return;
        advance();
        u32 used = 0, next = kHeaderBytes;
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            const seen s = st.inline_note ? append_note(st.addr, 64) : append_packets(2, st.addr, st.type);
            ASSERT_NE(chan()->append.page, nullptr);
            const qtx_footer_page &pg = *chan()->append.page;
            const u64 *e = reinterpret_cast<const u64 *>(&pg + 1);
            if (mode == 2) {
                ASSERT_EQ(pg.used, used + st.mode2_entries);
                if (st.inline_note && st.mode2_entries) {
                    EXPECT_EQ(e[used], 0x8Cull << 56 | 1ull << 32 | s.addr.offset) << "an offset marker";
                    EXPECT_EQ(e[used + 1], st.addr | 0xA0ull << 56) << "one packet entry";
                }
                if (!st.inline_note && st.mode2_entries) {
                    EXPECT_EQ(e[used], 0x8Cull << 56 | 2ull << 32 | s.addr.offset) << "two packets: a marker";
                    EXPECT_EQ(e[used + 1], st.addr | 0xA0ull << 56);
                }
            } else {
                EXPECT_GT(pg.used, used) << "footer mode 1 indexes every packet";
            }
            // The index's next offset moves with what it indexes only.
            if (pg.used != used) next = s.reached.offset;
            EXPECT_EQ(pg.next_offset, next);
            used = pg.used;
        }
        if (mode == 1) {
            EXPECT_EQ(used, 1u + 1 + 2 + 2 + 1) << "a run, each note contiguous: its entry, a marker for two";
        }
        down();
    }
}

// A footer page buffer too small for its own header and entries, or sectors too large to be the
// blocks of a packetizer word, are refused: no page is opened and the LEB's footer block is marked
// incomplete, and appends go on. A footer block length that
// cannot hold the block's own slots, or more than its buffers hold, makes no block at all.
TEST_F(AppendTest, FooterBuffersTooSmallForTheirFormatsAreRefused) {
    struct Case {
        const char *what;
        u32 sector, footer_bytes;
        bool page, block, incomplete;
    } cases[] = {
        {"a page buffer with room for 17 sectors", kSector, kFooterBytes, true, true, false},
        {"a sector larger than the page buffer's room", 16384, kFooterBytes, false, true, true},
        {"a sector that leaves room for one", 8000, kFooterBytes, true, true, false},
        {"a sector no packetizer word describes", 8192, kFooterBytes, false, true, true},
        {"a block shorter than its slots", kSector, 200, false, false, false},
        {"a block longer than its buffers", kSector, 20000, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        up({3, 4});
        if (HasFatalFailure()) return;
        chan()->append.sector_size = c.sector;
        chan()->append.packet_size = c.sector + 8;
        chan()->append.footer_bytes = c.footer_bytes;
        advance();
        EXPECT_EQ(chan()->append.page != nullptr, c.page);
        EXPECT_EQ(ioc_taken(QTX_IOC_SET_C), c.page ? 1u : 0u) << "a refused page buffer goes back";
        ASSERT_EQ(chan()->append.block != nullptr, c.block);
        if (c.block) {
            EXPECT_EQ((chan()->append.block->flags & QTX_FOOTER_INCOMPLETE) != 0, c.incomplete);
        }
        if (c.page) {
            EXPECT_GE(chan()->append.page->capacity, 4u);
            EXPECT_EQ(chan()->append.block->sectors, (16944u - 8184u) / c.sector);
        }
        const seen s = append_packets(1, 0x77);
        EXPECT_EQ(s.addr.leb, 3u);
        EXPECT_TRUE(packet_at(3, s.addr.offset, 0x77));
        EXPECT_EQ(b_->state(), u32(NEXORA_CHANNEL_RUNNING));
        expect_model_clean();
        down();
    }
}

// The advance that cannot open a LEB fails the channel with its message and leaves no append
// LEB: no header buffer left, a client that answers with an error, a client without the
// operation. The advance is not reported as done.
TEST_F(AppendTest, AnAdvanceThatCannotOpenALebFailsTheChannel) {
    struct Case {
        const char *what;
        bool first_leb;     // a LEB is open when the advance comes
        bool take_headers;  // every header buffer is in use
        int client_fails;
        bool with_open;
        std::string message;
    } cases[] = {
        {"no header buffer", false, true, 0, true, "zpn0: out of EB header buffers -- failing channel"},
        {"the client is out of LEBs", true, false, -28, true,
         "zpn0: Out of space for request (-28) (transition started at 3+" +
             std::to_string(kHeaderBytes + 3 * kPacket) + ")"},
        {"no client operation", false, false, 0, false,
         "zpn0: Out of space for request (-25) (transition started at 65535+0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        up({3, 4}, QTX_FOOTER_MODE_ALL, kSector, c.with_open);
        if (HasFatalFailure()) return;
        if (c.first_leb) {
            advance();
            append_packets(3, 0x10);
        }
        std::vector<int> taken;
        if (c.take_headers)
            for (int slot; (slot = qtx_ioc_take(&chan()->req_pool->ioc[QTX_IOC_SET_A])) >= 0;) taken.push_back(slot);
        client_.fail = c.client_fails;
        hostctl::log_clear();
        const seen s = advance();
        EXPECT_EQ(s.done, 1);
        EXPECT_EQ(s.status, c.take_headers ? -EIO : c.with_open ? c.client_fails : -ENOTTY);
        EXPECT_EQ(qtxtest::log_matching(c.message).size(), 1u) << c.message;
        EXPECT_EQ(b_->state(), u32(NEXORA_CHANNEL_BAD));
        EXPECT_EQ(pos().leb, QTX_LEB_NONE);
        EXPECT_EQ(s.addr.leb, QTX_LEB_NONE);
        for (int slot : taken) qtx_ioc_release(&chan()->req_pool->ioc[QTX_IOC_SET_A], slot);
        EXPECT_EQ(ioc_taken(QTX_IOC_SET_A), 0u) << "the header buffer of a failed advance goes back";
        EXPECT_EQ(ioc_taken(QTX_IOC_SET_B), 0u) << "no LEB is appended to: no footer block is held";
        EXPECT_EQ(ioc_taken(QTX_IOC_SET_C), 0u) << "nor a footer page";
        down();
    }
}

// A header length that is empty or not whole transfer words cannot be written: the advance fails
// like a client that could not open a LEB, and the header buffer goes back.
TEST_F(AppendTest, AnOpenedLebWithAHeaderLengthThatCannotBeWrittenFailsTheAdvance) {
    struct Case {
        const char *what;
        int header_len;
        bool ok;
    } cases[] = {
        {"an empty header", 0, false},
        {"half a transfer word short", 1020, false},
        {"a few bytes", 4, false},
        {"whole words", 1016, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        up({3, 4});
        if (HasFatalFailure()) return;
        client_.header_len = c.header_len;
        hostctl::log_clear();
        const seen s = advance();
        EXPECT_EQ(s.done, 1);
        if (c.ok) {
            EXPECT_EQ(s.status, 0);
            EXPECT_EQ(pos().leb, 3u);
            EXPECT_EQ(pos().offset, (u32)c.header_len);
            EXPECT_EQ(b_->state(), u32(NEXORA_CHANNEL_RUNNING));
        } else {
            EXPECT_EQ(s.status, -EINVAL);
            EXPECT_EQ(qtxtest::log_matching("zpn0: Out of space for request (-22) (transition started at 65535+0)").size(),
                      1u);
            EXPECT_EQ(b_->state(), u32(NEXORA_CHANNEL_BAD));
            EXPECT_EQ(pos().leb, QTX_LEB_NONE);
            EXPECT_EQ(s.addr.leb, QTX_LEB_NONE);
            EXPECT_EQ(ioc_taken(QTX_IOC_SET_A), 0u) << "the header buffer goes back";
        }
        down();
    }
}

// A footer geometry that is not whole transfer words, or whose packet is not its sector behind
// the packet header, leaves the LEB without footers; the LEB is opened all the same.
TEST_F(AppendTest, AFooterGeometryOffTheWordGridMeansNoFooters) {
    struct Case {
        const char *what;
        u32 footer_bytes, sector, packet;
        bool footers;
    } cases[] = {
        {"a sound geometry", kFooterBytes, kSector, kPacket, true},
        {"a footer block length off the word grid", kFooterBytes + 4, kSector, kPacket, false},
        {"a sector off the word grid", kFooterBytes, 516, 524, false},
        {"a packet header longer than 8 bytes", kFooterBytes, kSector, kSector + 16, false},
        {"a packet shorter than its sector and header", kFooterBytes, kSector, kSector, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        up({3, 4});
        if (HasFatalFailure()) return;
        chan()->append.footer_bytes = c.footer_bytes;
        chan()->append.sector_size = c.sector;
        chan()->append.packet_size = c.packet;
        advance();
        EXPECT_EQ(chan()->append.block != nullptr, c.footers);
        EXPECT_EQ(chan()->append.page != nullptr, c.footers);
        EXPECT_EQ(ioc_taken(QTX_IOC_SET_B), c.footers ? 1u : 0u);
        EXPECT_EQ(ioc_taken(QTX_IOC_SET_C), c.footers ? 1u : 0u);
        EXPECT_EQ(pos().leb, 3u) << "the LEB is opened all the same";
        EXPECT_TRUE(header_at(3));
        EXPECT_EQ(b_->state(), u32(NEXORA_CHANNEL_RUNNING));
        expect_model_clean();
        down();
    }
}

// An append point whose address names no page is still warned about off the chunk grid, its page
// given as empty.
TEST_F(AppendTest, AnOffGridAppendPointThatNamesNoPageIsStillReported) {
    up({3, 4, 5});
    if (HasFatalFailure()) return;
    advance();
    const u32 far = 0xFFFF0004u;
    qtx_leb_page_addr pa{};
    ASSERT_NE(qtx_chan_addr_decode(chan(), qtx_log_addr_pack(qtx_log_addr_make(5, far)), &pa), 0);
    hostctl::log_clear();
    const seen s = point_op(QTX_REQ_SET_APPEND_POINT, qtx_log_addr_make(5, far));
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(pos().offset, far);
    const auto lines = qtxtest::log_matching("non-aligned request");
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = "offset=" + std::to_string((int)far) + " page size=0 page offset 0 chunk size=512 chunk offset=4";
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    point_op(QTX_REQ_SET_APPEND_POINT, qtx_log_addr_make(5, 0));
}

// Closing the append LEB pads its page; with pad slots reserved it fills the pages up to the next
// multiple of the pad count with zeros, unless the tail is kept, and a short erase block's
// mapped-out pages are filled too. A LEB that asks for a scan on close gets one from the client,
// or keeps a pending scan without the client's operation.
TEST_F(AppendTest, ClosingTheAppendLebFillsItsTailAndAsksForAScan) {
    struct Case {
        const char *what;
        u32 pad_planes;
        bool keep_tail;
        bool short_eb;
        bool scan_asked, with_scan;
        u32 page_reached;  // the page the append point ends on
    } cases[] = {
        {"plain close", 0, false, false, false, true, 1},
        {"pad slots: up to the pad count", 1, false, false, true, true, 4},
        {"pad slots, tail kept", 1, true, false, true, false, 1},
        {"short erase block: its two mapped-out pages", 0, false, true, true, false, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        up({3, 4}, QTX_FOOTER_MODE_OFF, kSector, true, c.with_scan);
        if (HasFatalFailure()) return;
        chan()->pad_planes = c.pad_planes;
        qtx_eb_info *ei = qtx_chan_eb_info(chan(), 3);
        if (c.short_eb) {
            chan()->geom.short_eb_pages = 2;
            chan()->config.close_fill_pages = 2;
            __atomic_fetch_or(&ei->flags, QTX_EBI_SHORT, __ATOMIC_SEQ_CST);
            qtx_chan_leb_info_reset(chan(), 3);
        }
        if (c.scan_asked) __atomic_fetch_or(&ei->flags, QTX_EBI_ERROR_SEEN, __ATOMIC_SEQ_CST);
        advance();
        const u32 pages = qtx_chan_leb_page_count(chan(), 3);
        if (c.short_eb) {
            // Up to the last page.
            const u32 at = qtx_chan_page_phys(chan(), 3, pages - 1);
            append_packets((at - kHeaderBytes) / kPacket + 1, 0x5000);
        } else {
            append_packets(3, 0x5000);
        }
        const seen s = c.keep_tail ? point_op(QTX_REQ_SET_APPEND_POINT, qtx_log_addr_make(4, 0))
                                   : point_op(QTX_REQ_CLOSE_APPEND_POINT);
        EXPECT_EQ(s.status, 0);
        const qtx_log_addr end = c.keep_tail ? s.addr : pos();
        EXPECT_EQ(end.leb, 3u);
        u32 expected = 0;
        for (u32 p = 0; p < c.page_reached; p++) expected += qtx_chan_eb_phys_index(chan(), 3, p);
        EXPECT_EQ(end.offset, c.keep_tail ? kHeaderBytes + 3 * kPacket : expected);
        EXPECT_TRUE(poll_until([&] { return qtx_chan_idle(chan()); })) << "every page written is programmed";
        if (!c.short_eb && c.page_reached > 1) {
            const std::vector<u8> z = read(3, qtx_chan_page_phys(chan(), 3, c.page_reached - 1), 4096);
            EXPECT_EQ(std::count(z.begin(), z.end(), kFiller), 4096) << "the filled pages hold fillers";
        }
        const bool flagged = __atomic_load_n(&ei->flags, __ATOMIC_SEQ_CST) & QTX_EBI_SCAN_PENDING;
        if (c.scan_asked && c.with_scan) {
            EXPECT_EQ(client_.scans, std::vector<u16>{3});
            EXPECT_FALSE(flagged);
        } else {
            EXPECT_TRUE(client_.scans.empty());
            EXPECT_EQ(flagged, c.scan_asked) << "the pending scan is kept in the EB info";
        }
        expect_model_clean();
        down();
    }
}

// An append point past the footer start (a LEB resumed there) has no room at all: the next append
// advances first and goes whole behind the next LEB's header.
TEST_F(AppendTest, AnAppendPointPastTheFooterStartAdvancesFirst) {
    up({3, 4});
    if (HasFatalFailure()) return;
    const u32 page7 = qtx_chan_page_phys(chan(), 3, kLebPages - 1);
    const u32 near_end = page7 + qtx_chan_eb_phys_index(chan(), 3, kLebPages - 1) - 2048;
    point_op(QTX_REQ_SET_APPEND_POINT, qtx_log_addr_make(3, near_end));
    ASSERT_GT(pos().offset, footer_start(3));
    client_.next = 1;  // the client hands out LEB 4 next
    const seen s = append_packets(4, 0x600);
    EXPECT_EQ(s.addr.leb, 4u);
    EXPECT_EQ(s.addr.offset, kHeaderBytes);
    EXPECT_TRUE(header_at(4));
    for (u32 k = 0; k < 4; k++) EXPECT_TRUE(packet_at(4, kHeaderBytes + k * kPacket, 0x600 + k));
    ASSERT_NE(chan()->append.page, nullptr);
    EXPECT_EQ(chan()->append.page->leb, 4u);
    ASSERT_EQ(chan()->append.page->used, 1u) << "the packets are indexed in the new LEB's page";
    EXPECT_EQ(reinterpret_cast<const u64 *>(chan()->append.page + 1)[0], 0x600ull | 3ull << 56);
    expect_model_clean();
}

// A buffer of a set goes to the write pipe only from a slot that is taken and only for bytes it
// holds; a refused call queues nothing.
TEST_F(AppendTest, ABufferSetRefusesToQueueWhatItDoesNotHold) {
    up({3});
    if (HasFatalFailure()) return;
    qtx_ioc_set *set = &chan()->req_pool->ioc[QTX_IOC_SET_B];
    seen s;
    pellark_request *r = request(QTX_REQ_APPEND, &s);
    r->reserved_res[QTX_RES_DMA_WRITE] = 8;
    const int slot = qtx_ioc_take(set);
    ASSERT_GE(slot, 0);
    const u32 free_slot = (u32)slot + 1;
    ASSERT_LT(free_slot, set->count);
    struct Case {
        const char *what;
        int slot;
        u32 bytes;
        int rc;
    } cases[] = {
        {"a slot not taken", (int)free_slot, 512, -EINVAL},
        {"a slot past the set", (int)set->count, 512, -EINVAL},
        {"more bytes than the buffer", slot, set->size + 8, -EINVAL},
        {"no bytes", slot, 0, 0},
    };
    const u32 queued = chan()->rings->pipe[QTX_DMA_PIPE_WRITE].queued;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qtx_ioc_write_dma(set, c.slot, r, c.bytes), c.rc);
        EXPECT_EQ(chan()->rings->pipe[QTX_DMA_PIPE_WRITE].queued, queued);
        EXPECT_EQ(r->used_res[QTX_RES_DMA_WRITE], 0u);
        EXPECT_FALSE(set->slot_flags[slot] & QTX_IOC_MAPPED);
    }
    qtx_ioc_release(set, slot);
    qtx_request_put(r);
}

// ---- LEBs of fewer pages than an append may reserve ----

// One bank of 7 data pads and a parity pad, one plane of 2048 + 64-byte pages, 64 pages to a
// block: a LEB is one block of 64 pages of 14336 data bytes, fewer pages than the flush records an
// append may reserve.
board_desc short_block_board() {
    board_desc d = model_board(1, 7);
    d.nand.planes = 1;
    d.nand.page_bits = 6;
    d.nand.page_bytes = 2048;
    d.nand.spare_bytes = 64;
    d.identity = {0xec, 0xde, 0x00, 0x15, 0x10};
    return d;
}

// Validation refuses an append that no LEB has room for: a LEB holds its header first and keeps
// its footer area, so the most a fresh LEB takes is its footer start less the data start, short of
// its bytes. What fits is written whole behind a new header or split across two LEBs, and a header
// longer than the data start leaves the channel's own guard to fail what no longer fits: nothing
// of any append is written past a footer start, no page of another erase block is programmed, the
// channel runs on and the next append lands in the new LEB.
TEST_F(AppendTest, EveryPartOfAnAppendStaysInItsLeb) {
    desc_ = short_block_board();
    own_validators_ = true;
    leb_pages_ = 0;
    up({3, 4, 5, 6}, QTX_FOOTER_MODE_OFF);
    if (HasFatalFailure()) return;
    const u32 leb_bytes = qtx_chan_leb_pages(chan(), 3);
    ASSERT_EQ(chan()->geom.block_num_pages, 64u);
    ASSERT_EQ(leb_bytes, 64u * 14336);
    EXPECT_EQ(chan()->geom.max_append_media, leb_bytes);
    EXPECT_EQ(chan()->geom.max_append_payload, QTX_XFER_SPLIT_MAX);
    EXPECT_EQ(chan()->geom.split_limit, 14336u);
    const u32 room = footer_start(3) - kHeaderBytes;
    ASSERT_LT(room, leb_bytes);
    EXPECT_EQ(qtx_append_room_max(chan()), room);
    EXPECT_EQ(advance().status, 0);

    // Raw data or zeros of `bytes`; the request's fate.
    auto append_bytes = [&](u32 format, u32 bytes) {
        seen s;
        pellark_request *r = request(QTX_REQ_APPEND, &s);
        r->data_format = format;
        r->length = bytes;
        if (format != QTX_FMT_ZEROS) {
            EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buffer(bytes), bytes), 0);
        }
        const int rc = qtx_req_submit(r);
        EXPECT_TRUE(poll_until([&] { return s.done == 1; }));
        return std::make_pair(rc, s);
    };

    struct Refused {
        u32 format, bytes, max;
    };
    for (const Refused &c : {Refused{QTX_FMT_ZEROS, leb_bytes + 8, leb_bytes}, Refused{QTX_FMT_RAW, leb_bytes, room},
                             Refused{QTX_FMT_ZEROS, leb_bytes, room}, Refused{QTX_FMT_RAW, room + 8, room}}) {
        SCOPED_TRACE(std::to_string(c.format) + " of " + std::to_string(c.bytes));
        hostctl::log_clear();
        auto [rc, refused] = append_bytes(c.format, c.bytes);
        EXPECT_EQ(rc, -EINVAL);
        EXPECT_EQ(refused.status, -EINVAL);
        EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: Append failed - size " + std::to_string(c.bytes) +
                                        " greater than max " + std::to_string(c.max))
                      .size(),
                  1u);
        EXPECT_EQ(pos().leb, 3u);
        EXPECT_EQ(pos().offset, kHeaderBytes);
    }

    // Split: the packets leave 2080 bytes of LEB 3, the zeros' rest goes behind LEB 4's header.
    const u32 packets = (room - 2080) / kPacket;
    ASSERT_EQ(room - packets * kPacket, 2080u);
    EXPECT_EQ(append_packets(packets, 0x1000).addr.leb, 3u);
    auto [rc2, split] = append_bytes(QTX_FMT_ZEROS, room);
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(split.status, 0);
    EXPECT_EQ(split.addr.leb, 3u) << "its first part ended LEB 3";
    EXPECT_EQ(pos().leb, 4u);
    EXPECT_EQ(pos().offset, kHeaderBytes + room - 2080);

    // Whole behind the next header: LEB 5 takes it up to its footer start.
    auto [rc3, whole] = append_bytes(QTX_FMT_RAW, room);
    EXPECT_EQ(rc3, 0);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.addr.leb, 5u);
    EXPECT_EQ(whole.addr.offset, kHeaderBytes);
    EXPECT_EQ(pos().leb, 5u);
    EXPECT_EQ(pos().offset, footer_start(5));

    // A header longer than the data start leaves less room than validation allowed for.
    client_.header_len = kHeaderBytes + 64;
    hostctl::log_clear();
    auto [rc4, late] = append_bytes(QTX_FMT_RAW, room);
    EXPECT_EQ(rc4, 0);
    EXPECT_EQ(late.status, -ENOSPC);
    EXPECT_EQ(pos().leb, 6u);
    EXPECT_EQ(pos().offset, kHeaderBytes + 64);
    EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: append of " + std::to_string(room) + " bytes does not fit LEB 6 (" +
                                    std::to_string(room - 64) + " bytes before its footer)")
                  .size(),
              1u);

    // Packets keep to their grid from the data start.
    client_.header_len = -1;
    const seen next = append_packets(3, 0x9000);
    EXPECT_EQ(next.addr.leb, 6u);
    EXPECT_EQ(next.addr.offset, kHeaderBytes + kPacket);
    b_->set_sw(QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
    ASSERT_TRUE(poll_until([&] { return qtx_chan_idle(chan()); }));
    EXPECT_EQ(b_->state(), u32(NEXORA_CHANNEL_RUNNING));
    for (u16 leb : {4, 5, 6}) EXPECT_TRUE(header_at(leb));
    for (u32 k = 0; k < 3; k++) EXPECT_TRUE(packet_at(6, kHeaderBytes + (k + 1) * kPacket, 0x9000 + k));

    // What the array holds: LEBs 3 and 5 all of their pages up to the footer start's, LEB 4 those
    // up to the split's rest, LEB 6 its first page only, and no other block any page. (A LEB is
    // its block here: one plane.)
    nand_array &a = model().nand(0);
    const int footer_page = (int)(footer_start(4) / 14336);
    const int rest_page = (int)((kHeaderBytes + room - 2080 - 1) / 14336);
    for (int block = 0; block < 16; ++block) {
        const int last = block == 3 || block == 5 ? footer_page : block == 4 ? rest_page : block == 6 ? 0 : -1;
        for (int page = 0; page < 64; ++page) {
            for (int pad = 0; pad < 8; ++pad) {
                ASSERT_EQ(a.programmed(0, 0, pad, block, page), page <= last)
                    << "block " << block << " page " << page << " pad " << pad;
            }
        }
    }
    expect_model_clean();
}


// ---- raw-packets appends ----

// A raw-packets append writes its packets as the buffer holds them, headers and all, and the open
// footer page indexes them by the runs the writer lends, at the offsets they went to: in footer
// mode 1 every run, in mode 2 only the log's own notes. Runs that do not cover the packets
// exactly, or none at all, leave the page as it was and mark the LEB's footer incomplete.
TEST_F(AppendTest, ARawPacketsAppendIsIndexedByTheRunsItsWriterLends) {
    constexpr u64 kOwnNote = 0xffffffffff79d0ull;
    const std::vector<qtx_packet_run> runs = {
        {0x2000, 3, kData}, {0x3000, 1, kData}, {kOwnNote, 1, kNote}, {0x4000, 130, kData}};
    const std::vector<qtx_packet_run> fewer = {{0x2000, 3, kData}, {0x3000, 1, kData}};
    std::vector<qtx_packet_run> more = runs;
    more.back().packets = 131;
    std::vector<qtx_packet_run> extra = runs;
    extra.push_back({0x9000, 1, kData});
    const u32 o1 = kHeaderBytes, o3 = o1 + 4 * kPacket, o4 = o3 + kPacket;
    const u64 data = u64{kData} << 56, note = u64{kNote} << 56;
    struct Case {
        const char *what;
        u32 mode;
        const std::vector<qtx_packet_run> *told;
        std::vector<u64> entries;  // the page's entries after the append
        bool incomplete;
    } cases[] = {
        {"mode 1: every run",
         QTX_FOOTER_MODE_ALL,
         &runs,
         {qtx_footer_run_entry(0x2000, 3), 0x3000 | data, kOwnNote | note, qtx_footer_marker_entry(130, o4),
          0x4000 | data},
         false},
        {"mode 2: only the note, behind a marker", 2, &runs, {qtx_footer_marker_entry(1, o3), kOwnNote | note}, false},
        {"runs short of the packets", QTX_FOOTER_MODE_ALL, &fewer, {}, true},
        {"a run longer than the packets left", QTX_FOOTER_MODE_ALL, &more, {}, true},
        {"a run past the last packet", QTX_FOOTER_MODE_ALL, &extra, {}, true},
        {"no runs", QTX_FOOTER_MODE_ALL, nullptr, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        up({3}, c.mode);
        if (HasFatalFailure()) return;
        advance();
        const seen s = append_raw_packets(runs, c.told, QTX_REQF_GROOMER);
        EXPECT_EQ(s.addr.offset, o1);
        ASSERT_NE(chan()->append.page, nullptr);
        const qtx_footer_page &pg = *chan()->append.page;
        const u64 *e = reinterpret_cast<const u64 *>(&pg + 1);
        EXPECT_EQ(std::vector<u64>(e, e + pg.used), c.entries);
        ASSERT_NE(chan()->append.block, nullptr);
        EXPECT_EQ((chan()->append.block->flags & QTX_FOOTER_INCOMPLETE) != 0, c.incomplete);
        // The headers on the media are the buffer's.
        EXPECT_TRUE(packet_at(3, o1 + 2 * kPacket, 0x2002));
        EXPECT_TRUE(packet_at(3, o3, kOwnNote, kNote));
        EXPECT_TRUE(packet_at(3, o4 + 129 * kPacket, 0x4000 + 129));
        expect_model_clean();
        down();
    }
}

// A raw-packets append larger than the room is split at a packet boundary before the footer
// start: the old LEB's page, written ahead of the first part, indexes the runs' packets that land
// there and the new LEB's page those behind its header. Runs whose entries fill a page on the way
// have it written and go on in the next one. Page buffers of two sectors (123 entries).
TEST_F(AppendTest, ASplitRawPacketsAppendIndexesEachPartInItsOwnLeb) {
    up({3, 4, 5});
    if (HasFatalFailure()) return;
    advance();
    const u32 fstart = footer_start(3);
    const u32 n = packets_per_leb(3);
    append_packets(n - 3, 0x10000);
    ASSERT_EQ(pos().offset, fstart - 3 * kPacket);
    // Room for the page and two packets: the first run's first two go to LEB 3.
    const std::vector<qtx_packet_run> runs = {{0x40000, 5, kData}, {0x50000, 4, kData}};
    const seen split = append_raw_packets(runs, &runs, QTX_REQF_GROOMER);
    EXPECT_EQ(split.addr.leb, 3u);
    EXPECT_EQ(split.addr.offset, fstart - 2 * kPacket);
    EXPECT_EQ(split.reached.leb, 4u);
    EXPECT_EQ(split.reached.offset, kHeaderBytes + 7 * kPacket);
    const std::vector<u8> fp = read(3, fstart - 3 * kPacket, kPacket);
    EXPECT_EQ(packet_type_at(fp.data()), QTX_FOOTER_PAGE_TYPE);
    const u8 *h = fp.data() + 8;
    ASSERT_EQ(rd32(h + 12), 4u);
    EXPECT_EQ(rd64(h + 56), qtx_footer_marker_entry(2, fstart - 2 * kPacket)) << "two packets of the first run";
    EXPECT_EQ(rd64(h + 64), 0x40000ull | u64{kData} << 56);
    EXPECT_EQ(rd32(h + 36), fstart);
    for (u32 k = 0; k < 2; k++) EXPECT_TRUE(packet_at(3, fstart - (2 - k) * kPacket, 0x40000 + k));
    ASSERT_NE(chan()->append.page, nullptr);
    const qtx_footer_page &pg = *chan()->append.page;
    EXPECT_EQ(pg.leb, 4u);
    const u64 *e = reinterpret_cast<const u64 *>(&pg + 1);
    EXPECT_EQ(std::vector<u64>(e, e + pg.used),
              (std::vector<u64>{qtx_footer_run_entry(0x40002, 3), qtx_footer_run_entry(0x50000, 4)}));
    EXPECT_EQ(chan()->append.block->flags & QTX_FOOTER_INCOMPLETE, 0u);
    for (u32 k = 0; k < 3; k++) EXPECT_TRUE(packet_at(4, kHeaderBytes + k * kPacket, 0x40002 + k));
    for (u32 k = 0; k < 4; k++) EXPECT_TRUE(packet_at(4, kHeaderBytes + (3 + k) * kPacket, 0x50000 + k));

    // Runs of one packet each, not contiguous: two entries each, more than a small page holds.
    chan()->req_pool->ioc[QTX_IOC_SET_C].size = QTX_FOOTER_PAGE_BYTES_RESERVE + 2 * kSector;
    advance();
    ASSERT_NE(chan()->append.page, nullptr);
    const u32 capacity = chan()->append.page->capacity;
    std::vector<qtx_packet_run> singles;
    for (u32 i = 0; i < capacity; i++) singles.push_back({0x60000 + 0x10ull * i, 1, kData});
    const u64 written = chan()->append.pages_written;
    const seen many = append_raw_packets(singles, &singles, QTX_REQF_GROOMER);
    EXPECT_EQ(many.addr.leb, 5u);
    EXPECT_GE(chan()->append.pages_written, written + 1) << "a page filled on the way";
    ASSERT_NE(chan()->append.page, nullptr);
    EXPECT_GT(chan()->append.page->used, 0u) << "the runs went on in the next page";
    EXPECT_LT(chan()->append.page->used + 3, capacity) << "no page holds past its capacity";
    EXPECT_EQ(chan()->append.block->flags & QTX_FOOTER_INCOMPLETE, 0u);
    expect_model_clean();
}
// A program that fails leaves its page unwritten, and a reader of the LEB's stream stops there:
// the durable appends whose pages the stream had put behind it when the failure came back fail
// with it, and the next append leaves the LEB for the client's next one.
TEST_F(AppendTest, AnAppendBehindAFailedProgramGoesToTheNextLeb) {
    up({3, 4}, QTX_FOOTER_MODE_OFF);
    if (HasFatalFailure()) return;
    advance();
    const u32 page0 = qtx_chan_eb_phys_index(chan(), 3, 0);
    // The first page of every block fails on bank 0; the next page goes to another bank.
    ASSERT_GT(chan()->geom.banks, 1u);
    const int pads = static_cast<int>(chan()->geom.total_pads);
    for (int pad = 0; pad < pads; pad++) model().add_nand_fault(0, {nand_fault::program_fail, 0, pad, -1, -1, 0});
    const u32 first_packets = (page0 - kHeaderBytes) / kPacket + 1;  // fills the first page and goes on
    seen failed, behind;
    // Both are issued before the first page's program comes back.
    qtx_req_hold_issue(chan());
    submit_packets(first_packets, 0x1000, kData, &failed, 0, true);
    submit_packets(4, 0x2000, kData, &behind, 0, true);
    qtx_req_release_hold(chan());
    ASSERT_TRUE(poll_until([&] { return failed.done == 1 && behind.done == 1; }));
    EXPECT_EQ(failed.status, -EIO);
    EXPECT_EQ(behind.addr.leb, 3u);
    EXPECT_EQ(behind.status, -EIO) << "its page lies behind the unwritten one";
    EXPECT_TRUE(qtx_chan_eb_info(chan(), 3)->flags & QTX_EBI_GROOM_PENDING) << "the LEB is the client's to look at";
    model().nand_faults_clear(0);
    model().errors_clear();

    const seen next = append_packets(3, 0x3000);
    EXPECT_EQ(next.addr.leb, 4u);
    EXPECT_EQ(next.addr.offset, kHeaderBytes);
    EXPECT_EQ(client_.opened, (std::vector<u16>{3, 4}));
    const seen after = append_packets(2, 0x4000);
    EXPECT_EQ(after.addr.leb, 4u) << "the new LEB is kept";
    EXPECT_EQ(after.addr.offset, kHeaderBytes + 3 * kPacket);
    EXPECT_TRUE(header_at(4));
    for (u32 k = 0; k < 3; k++) EXPECT_TRUE(packet_at(4, kHeaderBytes + k * kPacket, 0x3000 + k));
    expect_model_clean();
}

// A LEB that is left on its last page after a failed program gets no footer block: the summary
// would name packets behind the unwritten page, which a reader of the LEB's stream never reaches.
TEST_F(AppendTest, ALebLeftAfterAFailedProgramGetsNoSummary) {
    up({3, 4});
    if (HasFatalFailure()) return;
    advance();
    const u32 pages = qtx_chan_leb_page_count(chan(), 3);
    const u32 last_page_start = qtx_chan_page_phys(chan(), 3, pages - 1);
    ASSERT_GT(chan()->geom.banks, 1u);
    const int pads = static_cast<int>(chan()->geom.total_pads);
    for (int pad = 0; pad < pads; pad++) model().add_nand_fault(0, {nand_fault::program_fail, 0, pad, -1, -1, 0});
    // Everything up to the last page is issued before the first page's program comes back.
    const u32 packets = (last_page_start + 64 - kHeaderBytes + kPacket - 1) / kPacket;
    ASSERT_LT(kHeaderBytes + (packets + 2) * kPacket, footer_start(3));
    std::vector<seen> parts(4);
    qtx_req_hold_issue(chan());
    for (u32 i = 0; i < 4; i++) {
        const u32 n = i < 3 ? packets / 4 : packets - 3 * (packets / 4);
        submit_packets(n, 0x1000 + i * 0x1000, kData, &parts[i]);
    }
    qtx_req_release_hold(chan());
    ASSERT_TRUE(poll_until([&] {
        return std::all_of(parts.begin(), parts.end(), [](const seen &s) { return s.done == 1; }) &&
               qtx_flush_leb_failed(chan(), 3, false);
    }));
    ASSERT_GE(pos().offset, last_page_start);
    model().nand_faults_clear(0);
    model().errors_clear();

    const seen next = append_packets(1, 0x9000);
    EXPECT_EQ(next.addr.leb, 4u);
    EXPECT_EQ(chan()->append.blocks_written, 0u);
    EXPECT_EQ(chan()->append.blocks_missing, 1u);
    EXPECT_TRUE(packet_at(4, kHeaderBytes, 0x9000));
    expect_model_clean();
}

}  // namespace
