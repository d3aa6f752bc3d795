// Copies of the packets a LEB holds, as a writer that moves a LEB's valid packets elsewhere makes
// them, on a channel initialised on the model board with the channel's own validators: plain
// reads that bring packets in whole, header first (in two pieces where a packet straddles a page
// boundary), masked page reads that bring only the packets their mask selects, and appends of
// such copies as raw packets, which read back through packet reads at their new place with their
// headers checked by the depacketizer.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board_channel.h"
#include "channel/append.h"
#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/lebio.h"
#include "channel/packetize.h"
#include "channel/submit.h"

namespace {

using namespace chanboard;

constexpr u32 kHeaderBytes = 1024;  // the stand-in's erase-block header: the data start
constexpr u32 kSector = 512;
constexpr u32 kPacket = kSector + 8;
constexpr u32 kFooterBytes = 4096;
constexpr u8 kData = 0x90;
constexpr u8 kNote = 0xA0;
constexpr u32 kLebPages = 8;
const qtx_pkt_geom kGeom{0, kSector, kPacket};

// The client: hands out the LEBs of its list behind a header of zeros, and gives the groomer's
// requests credit.
struct lebs_client {
    std::vector<u16> lebs;
    size_t next = 0;
};
int open_append(nexora_channel *chan, u16 *leb, void *header, u32 *bytes) {
    auto *c = static_cast<lebs_client *>(chan->client);
    if (c->next >= c->lebs.size() || *bytes < kHeaderBytes) return -ENOSPC;
    leb[0] = c->lebs[c->next++];
    leb[1] = 0;
    std::memset(header, 0, kHeaderBytes);
    *bytes = kHeaderBytes;
    return 0;
}
const qtx_client_ops kOps = [] {
    qtx_client_ops ops{};
    ops.open_append_leb = open_append;
    // The groomer's reads are issued only while its credit lets them.
    ops.groomer_credit = [](void *) { return 1; };
    return ops;
}();

struct seen {
    int done = 0;
    int status = 1;
    qtx_log_addr addr{};
};
void seen_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *s = static_cast<seen *>(head->cb_arg);
    s->status = head->status;
    s->addr = qtx_log_addr{head->offset, head->leb, head->tag};
    s->done++;
}

u8 payload_byte(u64 addr, u32 i) { return static_cast<u8>(addr * 29 + i * 11 + (i >> 7)); }

// A packet as the log holds it: its header (type, address bits 48-55, 32-47, 0-31), then its
// payload.
std::vector<u8> packet_image(u64 addr, u8 type) {
    std::vector<u8> p(kPacket);
    p[0] = type;
    p[1] = static_cast<u8>(addr >> 48);
    const u16 mid = static_cast<u16>(addr >> 32);
    const u32 low = static_cast<u32>(addr);
    std::memcpy(&p[2], &mid, 2);
    std::memcpy(&p[4], &low, 4);
    for (u32 i = 0; i < kSector; i++) p[8 + i] = payload_byte(addr, i);
    return p;
}

// The runs a test lends a raw-packets append.
struct run_table {
    std::vector<qtx_packet_run> runs;
    size_t cursor = 0;
};
const qtx_run_source kTableSource = {
    [](void *ctx, pellark_request *) { static_cast<run_table *>(ctx)->cursor = 0; },
    [](void *ctx, pellark_request *, qtx_packet_run *run) {
        auto *t = static_cast<run_table *>(ctx);
        if (t->cursor >= t->runs.size()) return -ENOENT;
        *run = t->runs[t->cursor++];
        return 0;
    },
};

class PacketCopyTest : public BoardChannelTest {
  protected:
    void SetUp() override {
        BoardChannelTest::SetUp();
        b_ = std::make_unique<BoardChannel>(small_board());
        ASSERT_EQ(b_->init(), 0);
        nexora_channel *c = chan();
        __atomic_fetch_and(&c->fail_ctl, ~QTX_FAIL_DEFER, __ATOMIC_SEQ_CST);
        c->issue->lebio_ops = qtx_lebio_ops;
        c->geom.block_num_pages = kLebPages;
        for (u32 l = 0; l < c->geom.num_erase_blocks; l++) qtx_chan_leb_info_reset(c, static_cast<u16>(l));
        client_.lebs = {3, 4, 5, 6};
        c->client = &client_;
        c->client_ops = &kOps;
        qtx_append_state &a = c->append;
        a.data_start = kHeaderBytes;
        a.footer_bytes = kFooterBytes;
        a.sector_size = kSector;
        a.packet_size = kPacket;
        a.footer_mode = QTX_FOOTER_MODE_ALL;
        for (u16 l : client_.lebs) {
            seen s;
            pellark_request *r = request(QTX_REQ_ERASE, &s);
            r->leb = l;
            ASSERT_EQ(qtx_req_submit(r), 0);
            ASSERT_TRUE(poll_until([&] { return s.done == 1; }));
            ASSERT_EQ(s.status, 0);
        }
        advance(QTX_LEB_NONE);
        hostctl::log_clear();
    }
    // Closes the append LEB (none at first) and opens the client's next one.
    void advance(u16 from) {
        seen s;
        pellark_request *r = request(QTX_REQ_ADVANCE_APPEND_POINT, &s);
        r->leb = from;
        ASSERT_EQ(qtx_req_submit(r), 0);
        ASSERT_TRUE(poll_until([&] { return s.done == 1; }));
        ASSERT_EQ(s.status, 0);
    }
    void TearDown() override {
        if (b_ && !qtx_chan_is_bad(chan())) {
            b_->set_sw(QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
            EXPECT_TRUE(poll_until([&] { return qtx_chan_idle(chan()); }));
        }
        b_.reset();
        for (auto &buf : buffers_) kqtx_vfree(buf.first, buf.second);
        buffers_.clear();
        BoardChannelTest::TearDown();
    }

    nexora_channel *chan() { return b_->chan(); }
    board &model() { return b_->model(); }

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
        for (int i = 0; i < 400 && !done(); i++) qtx_pipeline_poll(chan(), 1);
        return done();
    }
    // Submits the request with `bytes` of the buffer as its list and waits for it: its status
    // (a request that validation refuses completes with the refusal too).
    int run(pellark_request *r, seen *s, u8 *buf, u32 bytes) {
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buf, bytes), 0);
        qtx_req_submit(r);
        EXPECT_TRUE(poll_until([&] { return s->done == 1; }));
        return s->status;
    }
    u8 *buffer(u32 bytes) {
        auto *b = static_cast<u8 *>(kqtx_vmalloc(bytes));
        std::memset(b, 0xEE, bytes);
        buffers_.push_back({b, bytes});
        return b;
    }

    // Host packets appended to the append LEB in appends of several sizes until `count` went in,
    // the addresses of a run going up by one and each append starting a new run: packet k of the
    // LEB lies at the data start + k packets.
    void fill(u32 count) {
        static const u32 sizes[] = {1, 5, 17, 64, 3, 128, 40, 9};
        for (size_t i = 0; packets_.size() < count; i++) {
            const u32 n = std::min<u32>(sizes[i % std::size(sizes)], count - static_cast<u32>(packets_.size()));
            const u64 addr = 0x10000 + 0x1000 * i;
            seen s;
            pellark_request *r = request(QTX_REQ_APPEND, &s);
            qtx_ll_request_set_packets(r, &kGeom, kData, n, addr);
            u8 *buf = buffer(r->length);
            for (u32 k = 0; k < n; k++)
                for (u32 j = 0; j < kSector; j++) buf[k * kSector + j] = payload_byte(addr + k, j);
            ASSERT_EQ(run(r, &s, buf, r->length), 0);
            ASSERT_EQ(s.addr.leb, 3u);
            ASSERT_EQ(s.addr.offset, kHeaderBytes + static_cast<u32>(packets_.size()) * kPacket);
            for (u32 k = 0; k < n; k++) packets_.push_back(addr + k);
        }
    }
    std::vector<u8> image(u32 k) { return packet_image(packets_[k], kData); }
    u32 offset_of(u32 k) { return kHeaderBytes + k * kPacket; }

    // A plain read of raw bytes of LEB 3 into `buf`.
    int read_raw(u32 offset, u32 length, u8 *buf) {
        seen s;
        pellark_request *r = request(QTX_REQ_READ, &s);
        qtx_ll_request_set_addr(r, qtx_log_addr_make(3, offset), length);
        return run(r, &s, buf, length);
    }

    // The first data byte and the data bytes of page p of LEB 3.
    u32 page_start(u32 p) { return qtx_chan_page_phys(chan(), 3, p); }
    u32 page_bytes(u32 p) { return qtx_chan_eb_phys_index(chan(), 3, p); }
    // The bytes of packet k that lie in page p.
    std::vector<u8> part_in_page(u32 k, u32 p) {
        const std::vector<u8> img = image(k);
        const u32 from = std::max(offset_of(k), page_start(p)), to = std::min(offset_of(k) + kPacket, page_start(p) + page_bytes(p));
        return std::vector<u8>(img.begin() + (from - offset_of(k)), img.begin() + (to - offset_of(k)));
    }

    std::unique_ptr<BoardChannel> b_;
    lebs_client client_;
    std::vector<u64> packets_;  // addresses of LEB 3's packets, by index
    std::vector<std::pair<void *, size_t>> buffers_;
};

// A packet that straddles a page boundary is read in two plain reads into one slot, the first up
// to the page's end, the second from the next page's start; runs of whole packets, one across a
// boundary, come in one read. Every slot holds its packet header first, as the log holds it.
TEST_F(PacketCopyTest, PlainReadsBringPacketsWholeHeaderFirstAlsoInTwoPiecesAcrossAPageBoundary) {
    fill(400);
    if (HasFatalFailure()) return;
    u32 straddling = 0;
    for (u32 p = 1; p < kLebPages && page_start(p) < offset_of(400); p++) {
        const u32 k = (page_start(p) - kHeaderBytes) / kPacket;
        const u32 head = page_start(p) - offset_of(k);
        if (head == 0) continue;
        SCOPED_TRACE(testing::Message() << "packet " << k << " across the start of page " << p);
        straddling++;
        u8 *slot = buffer(kPacket);
        ASSERT_EQ(read_raw(offset_of(k), head, slot), 0);
        ASSERT_EQ(read_raw(page_start(p), kPacket - head, slot + head), 0);
        EXPECT_EQ(std::vector<u8>(slot, slot + kPacket), image(k));
        // Then the packets on both sides of the boundary in one read.
        u8 *run3 = buffer(3 * kPacket);
        ASSERT_EQ(read_raw(offset_of(k - 1), 3 * kPacket, run3), 0);
        for (u32 i = 0; i < 3; i++)
            EXPECT_EQ(std::vector<u8>(run3 + i * kPacket, run3 + (i + 1) * kPacket), image(k - 1 + i)) << "packet " << k - 1 + i;
    }
    EXPECT_GE(straddling, 2u) << "the geometry puts packets across page boundaries";
    EXPECT_TRUE(model().errors().empty()) << model().errors().front();
}

// Masked page reads of every page with packets, under masks of several shapes: the host gets
// exactly the selected packets' bytes that lie in the page, in packet order, whatever the page's
// first and last packet straddle; the trailing clear run that a read leaves in the depacketizer
// does not reach the next read, also when the reads of every page are in flight together.
TEST_F(PacketCopyTest, MaskedPageReadsBringOnlyTheSelectedPacketsOfTheirPage) {
    fill(700);
    if (HasFatalFailure()) return;
    struct shape {
        const char *name;
        bool (*pick)(u32 i, u32 n);  // of the page's packets, i from 0
    };
    const shape shapes[] = {
        {"all", [](u32, u32) { return true; }},
        {"first only", [](u32 i, u32) { return i == 0; }},
        {"last only", [](u32 i, u32 n) { return i + 1 == n; }},
        {"first and last", [](u32 i, u32 n) { return i == 0 || i + 1 == n; }},
        {"every other", [](u32 i, u32) { return i % 2 == 1; }},
        {"runs of three", [](u32 i, u32) { return i % 7 < 3; }},
        {"one in the middle", [](u32 i, u32 n) { return i == n / 2; }},
    };
    u32 pages_read = 0;
    for (u32 p = 0; p < kLebPages; p++) {
        seen probe_seen;
        pellark_request *probe = request(QTX_REQ_MASKED_READ, &probe_seen);
        ASSERT_EQ(qtx_ll_request_set_masked_read(probe, 3, p, &kGeom, kHeaderBytes), 0);
        u32 first = 0;
        const u32 n = qtx_ll_masked_read_packets(probe, &first);
        qtx_request_put(probe);
        ASSERT_GT(n, 0u);
        if (first + n > packets_.size()) break;  // the page holds bytes not yet written
        pages_read++;
        for (const shape &sh : shapes) {
            SCOPED_TRACE(testing::Message() << "page " << p << ", " << sh.name);
            seen s;
            pellark_request *r = request(QTX_REQ_MASKED_READ, &s);
            ASSERT_EQ(qtx_ll_request_set_masked_read(r, 3, p, &kGeom, kHeaderBytes), 0);
            std::vector<u8> want;
            for (u32 i = 0; i < n; i++) {
                if (!sh.pick(i, n)) continue;
                ASSERT_EQ(qtx_ll_masked_read_select(r, first + i), 0);
                const std::vector<u8> part = part_in_page(first + i, p);
                want.insert(want.end(), part.begin(), part.end());
            }
            ASSERT_EQ(r->length, want.size());
            u8 *buf = buffer(r->length);
            ASSERT_EQ(run(r, &s, buf, r->length), 0);
            EXPECT_EQ(std::vector<u8>(buf, buf + want.size()), want);
        }
    }
    EXPECT_GE(pages_read, 4u);

    // Reads of every page at once, over both banks, each leaving the end of its last chunk to the
    // next: each still gets its own packets.
    struct pending {
        seen s;
        u8 *buf = nullptr;
        std::vector<u8> want;
    };
    std::vector<pending> all(pages_read);
    for (u32 p = 0; p < pages_read; p++) {
        pellark_request *r = request(QTX_REQ_MASKED_READ, &all[p].s);
        ASSERT_EQ(qtx_ll_request_set_masked_read(r, 3, p, &kGeom, kHeaderBytes), 0);
        u32 first = 0;
        const u32 n = qtx_ll_masked_read_packets(r, &first);
        for (u32 i = 0; i + 1 < n; i += 3) {
            ASSERT_EQ(qtx_ll_masked_read_select(r, first + i), 0);
            const std::vector<u8> part = part_in_page(first + i, p);
            all[p].want.insert(all[p].want.end(), part.begin(), part.end());
        }
        all[p].buf = buffer(r->length);
        ASSERT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, all[p].buf, r->length), 0);
        ASSERT_EQ(qtx_req_submit(r), 0);
    }
    ASSERT_TRUE(poll_until([&] {
        for (const pending &q : all)
            if (q.s.done != 1) return false;
        return true;
    }));
    for (u32 p = 0; p < pages_read; p++) {
        EXPECT_EQ(all[p].s.status, 0) << "page " << p;
        EXPECT_EQ(std::vector<u8>(all[p].buf, all[p].buf + all[p].want.size()), all[p].want) << "page " << p;
    }
    // A plain read after them starts where it asks.
    u8 *slot = buffer(kPacket);
    ASSERT_EQ(read_raw(offset_of(5), kPacket, slot), 0);
    EXPECT_EQ(std::vector<u8>(slot, slot + kPacket), image(5));
    EXPECT_TRUE(model().errors().empty()) << model().errors().front();
}

// What the masked-read builders refuse, and what validation refuses of a masked read that
// selects nothing.
TEST_F(PacketCopyTest, MaskedReadBuildersRefuseWhatThePageDoesNotHold) {
    seen s;
    pellark_request *r = request(QTX_REQ_MASKED_READ, &s);
    EXPECT_EQ(qtx_ll_request_set_masked_read(r, 3, kLebPages, &kGeom, kHeaderBytes), -EINVAL) << "past the LEB";
    const qtx_pkt_geom no_raw{0, kSector, 0};
    EXPECT_EQ(qtx_ll_request_set_masked_read(r, 3, 1, &no_raw, kHeaderBytes), -EINVAL) << "no packet size";
    ASSERT_EQ(qtx_ll_request_set_masked_read(r, 3, 1, &kGeom, kHeaderBytes), 0);
    u32 first = 0;
    const u32 n = qtx_ll_masked_read_packets(r, &first);
    ASSERT_GT(first, 0u);
    EXPECT_EQ(qtx_ll_masked_read_select(r, first - 1), -ERANGE) << "wholly on the page before";
    EXPECT_EQ(qtx_ll_masked_read_select(r, first + n), -ERANGE) << "wholly on the page after";
    ASSERT_EQ(qtx_ll_masked_read_select(r, first + 1), 0);
    const u32 len = r->length;
    EXPECT_EQ(len, kPacket);
    EXPECT_EQ(qtx_ll_masked_read_select(r, first + 1), 0);
    EXPECT_EQ(r->length, len) << "selected once";
    qtx_request_put(r);

    // Nothing selected: validation refuses the read, which completes with the error.
    seen s2;
    pellark_request *empty = request(QTX_REQ_MASKED_READ, &s2);
    ASSERT_EQ(qtx_ll_request_set_masked_read(empty, 3, 1, &kGeom, kHeaderBytes), 0);
    empty->length = kPacket;
    EXPECT_EQ(run(empty, &s2, buffer(kPacket), kPacket), -EINVAL);
    EXPECT_FALSE(qtxtest::log_matching("must specify valid packet mask").empty());
}

// The copy of a LEB's packets, less some that lost their validity: masked reads of each page bring
// the kept packets into slots (a packet across a page boundary completed by the next page's read),
// and appends of the slots as raw packets with their runs put them at the append point of the
// next LEB and, once it is full, of the one after. Every copy reads back through a packet read at
// its new place, its header checked against its address, and through a raw read header and all.
TEST_F(PacketCopyTest, RawPacketsAppendedFromCopiesReadBackAsPacketsAtTheirNewPlace) {
    fill(700);
    if (HasFatalFailure()) return;
    auto kept = [](u32 k) { return k % 11 != 4 && k % 11 != 5 && k % 29 != 0; };
    std::vector<u8> slots;  // the kept packets, whole, in LEB order
    std::vector<u32> copied;
    for (u32 p = 0; p < kLebPages; p++) {
        seen s;
        pellark_request *r = request(QTX_REQ_MASKED_READ, &s);
        ASSERT_EQ(qtx_ll_request_set_masked_read(r, 3, p, &kGeom, kHeaderBytes), 0);
        // Through the groomer's read queues, its failures not reported to the client.
        r->flags |= QTX_REQF_GROOMER | QTX_REQF_QUIET_READ;
        u32 first = 0;
        const u32 n = qtx_ll_masked_read_packets(r, &first);
        std::vector<std::pair<u32, u32>> parts;  // packet, bytes of it in the page
        for (u32 k = first; k < first + n && k < packets_.size(); k++) {
            if (!kept(k)) continue;
            const u32 before = r->length;
            ASSERT_EQ(qtx_ll_masked_read_select(r, k), 0);
            parts.push_back({k, r->length - before});
        }
        if (parts.empty()) {
            qtx_request_put(r);
            break;
        }
        u8 *buf = buffer(r->length);
        ASSERT_EQ(run(r, &s, buf, r->length), 0) << "page " << p;
        u32 at = 0;
        for (auto [k, bytes] : parts) {
            // The tail of a packet begun on the page before completes the slot it is in.
            if (!copied.empty() && copied.back() == k) {
                slots.insert(slots.end(), buf + at, buf + at + bytes);
            } else {
                copied.push_back(k);
                slots.insert(slots.end(), buf + at, buf + at + bytes);
            }
            at += bytes;
        }
    }
    ASSERT_EQ(slots.size(), copied.size() * kPacket) << "every slot completed";
    for (size_t i = 0; i < copied.size(); i++)
        ASSERT_EQ(std::vector<u8>(slots.begin() + i * kPacket, slots.begin() + (i + 1) * kPacket), image(copied[i]))
            << "slot " << i;

    advance(3);
    if (HasFatalFailure()) return;
    // The slots twice over, more than a LEB holds, in appends of up to 96 slots, each with the
    // runs its slots make (consecutive addresses).
    struct placed {
        u32 slot;
        qtx_log_addr at;
    };
    std::vector<placed> where;
    std::vector<u32> order;
    for (int pass = 0; pass < 2; pass++)
        for (u32 i = 0; i < copied.size(); i++) order.push_back(i);
    const u32 footer4 = qtx_append_footer_start(chan(), 4);
    ASSERT_GT(order.size() * kPacket, footer4 - kHeaderBytes);
    for (size_t s0 = 0; s0 < order.size();) {
        const size_t n = std::min<size_t>(96, order.size() - s0);
        run_table t;
        for (size_t i = s0; i < s0 + n; i++) {
            const u64 a = packets_[copied[order[i]]];
            if (!t.runs.empty() && t.runs.back().packet_addr + t.runs.back().packets == a)
                t.runs.back().packets++;
            else
                t.runs.push_back(qtx_packet_run{a, 1, kData});
        }
        seen s;
        pellark_request *r = request(QTX_REQ_APPEND, &s);
        qtx_ll_request_set_raw_packets(r, &kGeom, n, &kTableSource, &t);
        r->flags |= QTX_REQF_GROOMER;
        u8 *buf = buffer(r->length);
        for (size_t i = s0; i < s0 + n; i++)
            std::memcpy(buf + (i - s0) * kPacket, slots.data() + size_t{order[i]} * kPacket, kPacket);
        ASSERT_EQ(run(r, &s, buf, r->length), 0) << "append from slot " << s0;
        // Where each slot went: on from the request's address, across into the next LEB behind
        // its header when the append was split at the footer start.
        qtx_log_addr at = s.addr;
        for (size_t i = s0; i < s0 + n; i++) {
            if (at.leb == 4 && at.offset + kPacket > footer4) at = qtx_log_addr_make(5, kHeaderBytes);
            where.push_back({order[i], at});
            at.offset += kPacket;
        }
        s0 += n;
    }
    ASSERT_EQ(where.front().at.leb, 4u);
    ASSERT_EQ(where.back().at.leb, 5u) << "the copies went on in the next LEB";

    for (const placed &pl : where) {
        const u32 k = copied[pl.slot];
        SCOPED_TRACE(testing::Message() << "slot " << pl.slot << " at " << pl.at.leb << ":" << pl.at.offset);
        seen s;
        pellark_request *r = request(QTX_REQ_READ, &s);
        qtx_ll_request_set_addr(r, pl.at, kSector);
        r->data_format = QTX_FMT_PACKETS;
        r->packet_count = 1;
        r->packet_addr = packets_[k];
        r->packet_type = kData;
        r->geom = kGeom;
        u8 *buf = buffer(kSector);
        ASSERT_EQ(run(r, &s, buf, kSector), 0);
        const std::vector<u8> img = image(k);
        ASSERT_EQ(std::vector<u8>(buf, buf + kSector), std::vector<u8>(img.begin() + 8, img.end()));
        if (pl.slot % 17 == 0) {
            seen s2;
            pellark_request *raw = request(QTX_REQ_READ, &s2);
            qtx_ll_request_set_addr(raw, pl.at, kPacket);
            u8 *whole = buffer(kPacket);
            ASSERT_EQ(run(raw, &s2, whole, kPacket), 0);
            EXPECT_EQ(std::vector<u8>(whole, whole + kPacket), img);
        }
    }
    EXPECT_TRUE(qtxtest::log_matching("mismatch").empty()) << qtxtest::log_matching("mismatch").front();
    EXPECT_TRUE(model().errors().empty()) << model().errors().front();
    EXPECT_EQ(b_->state(), u32(NEXORA_CHANNEL_RUNNING));
}


// Reads of a LEB one of whose pads reads back with more errors than the code corrects, in every
// page of bank 0: asked not to retry, a plain read from inside a packet and a masked read of
// page 2 each complete uncorrectable and the channel stays up; retried, they are rebuilt from the
// parity pad and bring the packets as written.
TEST_F(PacketCopyTest, ReadsOverAPadThatReadsUncorrectableAreRebuiltFromParityOrFailUncorrectable) {
    fill(400);
    if (HasFatalFailure()) return;
    nand_fault f{nand_fault::read_bits, 0, 3, -1, 3, -1};
    f.bits = 500;
    model().add_nand_fault(0, f);
    const u32 k = (page_start(2) - kHeaderBytes) / kPacket;
    ASSERT_NE(page_start(2), offset_of(k)) << "page 2 starts inside a packet";
    // Unretried first: a retry that finds the pad has later reads of the bank start without it.
    for (bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retried" : "no retry");
        // The rest of the packet that straddles the start of page 2, then the two after it.
        const u32 head = page_start(2) - offset_of(k);
        seen s;
        pellark_request *r = request(QTX_REQ_READ, &s);
        qtx_ll_request_set_addr(r, qtx_log_addr_make(3, page_start(2)), kPacket - head + 2 * kPacket);
        if (!retry) r->flags |= QTX_REQF_NO_RETRY | QTX_REQF_QUIET_READ;
        u8 *buf = buffer(r->length);
        const int plain = run(r, &s, buf, r->length);
        // Packets k + 1 and k + 3 of page 2 through a masked read.
        seen ms;
        pellark_request *m = request(QTX_REQ_MASKED_READ, &ms);
        ASSERT_EQ(qtx_ll_request_set_masked_read(m, 3, 2, &kGeom, kHeaderBytes), 0);
        ASSERT_EQ(qtx_ll_masked_read_select(m, k + 1), 0);
        ASSERT_EQ(qtx_ll_masked_read_select(m, k + 3), 0);
        if (!retry) m->flags |= QTX_REQF_NO_RETRY | QTX_REQF_QUIET_READ;
        u8 *mbuf = buffer(m->length);
        const int masked = run(m, &ms, mbuf, m->length);
        if (retry) {
            ASSERT_EQ(plain, 0);
            const std::vector<u8> first = image(k);
            std::vector<u8> want(first.begin() + head, first.end());
            for (u32 i = 1; i <= 2; i++) {
                const std::vector<u8> next = image(k + i);
                want.insert(want.end(), next.begin(), next.end());
            }
            EXPECT_EQ(std::vector<u8>(buf, buf + want.size()), want);
            ASSERT_EQ(masked, 0);
            std::vector<u8> mwant = image(k + 1);
            const std::vector<u8> third = image(k + 3);
            mwant.insert(mwant.end(), third.begin(), third.end());
            EXPECT_EQ(std::vector<u8>(mbuf, mbuf + mwant.size()), mwant);
        } else {
            EXPECT_EQ(plain, QTX_ERR_UNCORRECTABLE);
            EXPECT_EQ(masked, QTX_ERR_UNCORRECTABLE);
        }
    }
    EXPECT_EQ(b_->state(), u32(NEXORA_CHANNEL_RUNNING));
    EXPECT_TRUE(model().errors().empty()) << model().errors().front();
}
}  // namespace
