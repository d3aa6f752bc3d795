// LEB-level request validation on a channel initialised on a model board (two banks, two planes),
// with requests going through submission: what each validator accepts and refuses with which
// message and error, a refused request completing as a failed no-op, the resources appends, append
// points, reads, coalesced reads, masked reads and erases reserve, the substitute pads a read
// takes, and that a refused erase never reaches the command ring. Accepted requests the model should not run are withdrawn to the fail
// queue before the pipeline is polled.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_channel.h"
#include "channel/flush.h"
#include "channel/lebio.h"
#include "channel/lebmap.h"
#include "channel/packetize.h"

namespace {

using namespace chanboard;

constexpr u16 kLeb = 2;
constexpr u16 kRetiredLeb = 9;
constexpr u16 kMapCopyLeb = 4;
constexpr u32 kPacket = 64;

std::vector<u8> pattern(size_t n, u32 salt) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>((i * 29 + salt * 101) ^ (i >> 7) ^ (i >> 11));
    return v;
}

std::string submission_line(const char *type, const pellark_request *r, int rc) {
    char line[128];
    snprintf(line, sizeof line, "<3>qtxerr zpn0: request %s %p failed %d", type, (const void *)r, rc);
    return line;
}

class LebioTest : public BoardChannelTest {
  protected:
    void SetUp() override {
        BoardChannelTest::SetUp();
        b_ = std::make_unique<BoardChannel>();
        ASSERT_EQ(b_->init(), 0);
        __atomic_fetch_and(&chan()->fail_ctl, ~QTX_FAIL_DEFER, __ATOMIC_SEQ_CST);
        // The fixture installs stand-ins; these tests run the channel's own validators.
        chan()->issue->lebio_ops = qtx_lebio_ops;
        page_ = qtx_chan_eb_phys_index(chan(), kLeb, 0);
        leb_bytes_ = qtx_chan_leb_pages(chan(), kLeb);
        ASSERT_GT(page_, 0u);
        ASSERT_EQ(qtx_chan_eb_phys_index(chan(), kLeb, 1), page_);
        ASSERT_EQ(chan()->geom.banks, 2u);
        hostctl::log_clear();
    }
    void TearDown() override {
        b_.reset();
        for (auto &buf : buffers_) kqtx_vfree(buf.first, buf.second);
        buffers_.clear();
        BoardChannelTest::TearDown();
    }

    nexora_channel *chan() { return b_->chan(); }
    board &model() { return b_->model(); }

    // A request of the type with its own buffer of `buffer` bytes (none for 0).
    pellark_request *make(i32 type, u32 format, u16 leb, u32 offset, u32 length, u32 buffer, watch *w,
                          const std::vector<u8> *data = nullptr) {
        pellark_request *r = request(chan(), type, leb, w);
        if (!r) return nullptr;
        r->data_format = format;
        r->offset = offset;
        r->length = length;
        if (buffer) {
            u8 *buf = alloc(buffer);
            if (data) std::memcpy(buf, data->data(), std::min<size_t>(buffer, data->size()));
            EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buf, buffer), 0);
        }
        return r;
    }
    u8 *alloc(u32 bytes) {
        auto *b = static_cast<u8 *>(kqtx_vmalloc(bytes));
        std::memset(b, 0xEE, bytes);
        buffers_.push_back({b, bytes});
        return b;
    }
    // The buffer the last request was made with.
    u8 *last_buffer() { return static_cast<u8 *>(buffers_.back().first); }

    bool poll_until_done(const watch &w) {
        for (int i = 0; i < 50 && !w.done; i++) qtx_pipeline_poll(chan(), 1);
        return w.done == 1;
    }
    // Withdraws an accepted request before it is issued; it completes from the fail queue.
    void withdraw(pellark_request *r, const watch &w) {
        qtx_req_fail(chan(), r);
        b_->set_sw(QTX_SW_NEEDS_COMPLETION);
        ASSERT_TRUE(poll_until_done(w));
        EXPECT_EQ(w.status.load(), -EIO);
    }
    // Runs an accepted request on the model.
    void run(pellark_request *r, watch &w) {
        ASSERT_EQ(qtx_req_submit(r), 0);
        ASSERT_TRUE(poll_until_done(w));
        ASSERT_EQ(w.status.load(), 0);
        ASSERT_TRUE(model().errors().empty()) << model().errors().front();
    }
    // The LEB erased and its first two pages (one on each bank) written.
    void write_two_pages(const std::vector<u8> &data) {
        watch e;
        run(make(QTX_REQ_ERASE, QTX_FMT_NONE, kLeb, 0, 0, 0, &e), e);
        for (u32 p = 0; p < 2; p++) {
            std::vector<u8> part(data.begin() + p * page_, data.begin() + (p + 1) * page_);
            watch w;
            run(make(QTX_REQ_PAGE_PROGRAM, QTX_FMT_RAW, kLeb, p * page_, page_, page_, &w, &part), w);
        }
        hostctl::log_clear();
    }

    u32 pm() { return chan()->nand.plane_mode; }
    u32 res(const pellark_request *r, u32 t) { return r->reserved_res[t]; }

    std::unique_ptr<BoardChannel> b_;
    std::vector<std::pair<void *, size_t>> buffers_;
    u32 page_ = 0;
    u32 leb_bytes_ = 0;
};

// Every validator's checks in their order: the first that fails gives its message (none where the
// check is silent) and error, the submission path adds its own line, and the request completes as
// a failed no-op with that error. Accepted requests log nothing. Lists mapped by validation are
// unmapped again at completion, refused or not.
TEST_F(LebioTest, ValidatorsAcceptOrRefuseWithTheirMessage) {
    nexora_channel *c = chan();
    ASSERT_EQ(c->flush->write_pos.leb, QTX_LEB_NONE);
    qtx_lebmap_get_record(c, kRetiredLeb)->state = QTX_LEB_RETIRED;
    qtx_lebmap_get_record(c, kMapCopyLeb)->state = QTX_LEB_MAP_COPY;
    const std::string past_end = std::to_string(leb_bytes_ + page_);

    struct Case {
        std::string name;
        i32 type;
        u32 format;
        u16 leb;
        u32 offset, length, buffer;
        u32 packet_size = 0;
        u8 packet_type = 0;
        u64 flags = 0;
        bool append_point = false;  // the channel has one while the case runs
        int rc = 0;
        std::string message = {};   // the validator's line; empty when it is silent
        u64 flags_after = 0;        // set on the request by validation
        bool masked = false;        // a masked read's mask selects one unit, the first whole one
    };
    const u32 p2048 = 2048 * kPacket;
    const std::vector<Case> cases = {
        // reads
        {"read of 0 bytes", QTX_REQ_READ, QTX_FMT_RAW, kLeb, 0, 0, 4096, 0, 0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: read raw data failed - bad size (0)"},
        {"read of exactly 2048 packets", QTX_REQ_READ, QTX_FMT_PACKETS, kLeb, 0, p2048, p2048, kPacket},
        {"read of 2049 packets", QTX_REQ_READ, QTX_FMT_PACKETS, kLeb, 0, p2048 + kPacket, p2048 + kPacket, kPacket,
         0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: read packets failed - bad size (" + std::to_string(p2048 + kPacket) + ")"},
        {"raw read not of whole words", QTX_REQ_READ, QTX_FMT_RAW, kLeb, 0, 12, 4096, 0, 0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: read raw data failed - bad size alignment (12)"},
        {"packet read not of whole packets", QTX_REQ_READ, QTX_FMT_PACKETS, kLeb, 0, 72, 4096, kPacket, 0, 0, false,
         -EINVAL, "<3>qtxerr zpn0: read packets failed - bad size alignment (72)"},
        {"packet read without a packet size", QTX_REQ_READ, QTX_FMT_PACKETS, kLeb, 0, 512, 4096, 0, 0, 0, false,
         -EINVAL, "<3>qtxerr zpn0: read packets failed - bad size alignment (512)"},
        {"read of raw packets", QTX_REQ_READ, QTX_FMT_RAW_PACKETS, kLeb, 0, 512, 4096, kPacket, 0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: read has bad op type raw-packets."},
        {"read at an offset not of whole words", QTX_REQ_READ, QTX_FMT_RAW, kLeb, 4, 512, 4096, 0, 0, 0, false,
         -EINVAL, "<3>qtxerr zpn0 Read request failed - invalid offset 4"},
        {"read of a retired LEB", QTX_REQ_READ, QTX_FMT_RAW, kRetiredLeb, 0, 512, 4096, 0, 0, 0, false, -EIO,
         "<3>qtxerr zpn0 Read request failed - LEB 9 not mapped"},
        {"read of a LEB past the map", QTX_REQ_READ, QTX_FMT_RAW, 20, 0, 512, 4096, 0, 0, 0, false, -EIO,
         "<3>qtxerr zpn0 Read request failed - LEB 20 not mapped"},
        {"read of a LEB holding a map copy", QTX_REQ_READ, QTX_FMT_RAW, kMapCopyLeb, 0, 512, 4096},
        {"read larger than its buffer", QTX_REQ_READ, QTX_FMT_RAW, kLeb, 0, 4096, 2048, 0, 0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: read failed - size on NAND 4096 > size of RAM buffers 2048"},
        {"check-read into two words", QTX_REQ_READ, QTX_FMT_CHECK_READ, kLeb, 0, 4096, 16, 0, 0, 0, false, -EINVAL},
        {"check-read into one word", QTX_REQ_READ, QTX_FMT_CHECK_READ, kLeb, 0, 4096, 8},
        {"read running past the LEB", QTX_REQ_READ, QTX_FMT_RAW, kLeb, leb_bytes_ - 4096, 8192, 8192, 0, 0, 0,
         false, -EINVAL},
        {"read starting at the LEB's end", QTX_REQ_READ, QTX_FMT_RAW, kLeb, leb_bytes_, 4096, 4096, 0, 0, 0, false,
         -EINVAL},
        {"read starting a page past the LEB's end", QTX_REQ_READ, QTX_FMT_RAW, kLeb, leb_bytes_ + page_, 4096, 4096,
         0, 0, 0, false, -EINVAL},
        {"read of the LEB's last bytes", QTX_REQ_READ, QTX_FMT_RAW, kLeb, leb_bytes_ - 4096, 4096, 4096},
        // what no transfer word carries
        {"zeros read of 128 MiB", QTX_REQ_READ, QTX_FMT_ZEROS, kLeb, 0, 128u << 20, 4096, 0, 0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: read message failed - bad size 134217728 greater than max 134217720"},
        {"check-read of 128 MiB", QTX_REQ_READ, QTX_FMT_CHECK_READ, kLeb, 0, 128u << 20, 8, 0, 0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: read message failed - bad size 134217728 greater than max 134217720"},
        {"read of 8 KiB packets", QTX_REQ_READ, QTX_FMT_PACKETS, kLeb, 0, 8192, 8192, 8192, 0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: read packets failed - packet size 8192 greater than max 8184"},
        {"read of packets of the largest block", QTX_REQ_READ, QTX_FMT_PACKETS, kLeb, 0, 8184, 8184, 8184},
        {"append of 8 KiB packets", QTX_REQ_APPEND, QTX_FMT_PACKETS, kLeb, 0, 8192, 8192, 8192, 7, 0, true, -EINVAL,
         "<3>qtxerr zpn0: append packets failed - packet size 8192 greater than max 8184"},
        {"append of raw packets of 8200 bytes", QTX_REQ_APPEND, QTX_FMT_RAW_PACKETS, kLeb, 0, 8200, 8200, 8192, 0,
         0, true, -EINVAL, "<3>qtxerr zpn0: append raw-packets failed - packet size 8200 greater than max 8184"},
        {"append in whole page units of more than half a page", QTX_REQ_APPEND, QTX_FMT_RAW, kLeb, 0,
         page_ / 2 + 8, page_, kPacket, 0, QTX_REQF_HALF_SPLIT, true, -EINVAL,
         "<3>qtxerr zpn0: Append failed - size " + std::to_string(page_ / 2 + 8) + " greater than max " +
             std::to_string(page_ / 2)},
        {"append in whole page units of half a page", QTX_REQ_APPEND, QTX_FMT_RAW, kLeb, 0, page_ / 2, page_,
         kPacket, 0, QTX_REQF_HALF_SPLIT, true},
        {"zeros append larger than a LEB", QTX_REQ_APPEND, QTX_FMT_ZEROS, kLeb, 0, leb_bytes_ + 8, 0, 0, 0, 0, true,
         -EINVAL,
         "<3>qtxerr zpn0: Append failed - size " + std::to_string(leb_bytes_ + 8) + " greater than max " +
             std::to_string(leb_bytes_)},
        // appends
        {"packet append without a packet size", QTX_REQ_APPEND, QTX_FMT_PACKETS, kLeb, 0, 512, 4096, 0, 7, 0, true,
         -EINVAL, "", QTX_REQF_APPEND_REJECTED},
        {"append marked as packets without a packet size", QTX_REQ_APPEND, QTX_FMT_RAW, kLeb, 0, 512, 4096, 0, 0,
         QTX_REQF_PACKETS, true, -EINVAL, "", QTX_REQF_APPEND_REJECTED},
        {"packet append without a packet type", QTX_REQ_APPEND, QTX_FMT_PACKETS, kLeb, 0, 512, 4096, kPacket, 0, 0,
         true, -EINVAL, "<6>qtxinf zpn0: APPEND without opcode"},
        {"append of 0 bytes", QTX_REQ_APPEND, QTX_FMT_RAW, kLeb, 0, 0, 4096, 0, 0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: append message failed - bad size (zero) -- probably write of less than formatted sector "
         "size.",
         QTX_REQF_APPEND_REJECTED},
        {"append not of whole words", QTX_REQ_APPEND, QTX_FMT_RAW, kLeb, 0, 12, 4096, 0, 0, 0, true, -EINVAL,
         "<3>qtxerr zpn0: append raw data failed - bad size alignment (12)"},
        {"append without an append point", QTX_REQ_APPEND, QTX_FMT_RAW, kLeb, 0, 4096, 4096, 0, 0, 0, false, -ENOSPC,
         "<3>qtxerr zpn0: append raw data failed - no append point set"},
        {"append larger than its buffer", QTX_REQ_APPEND, QTX_FMT_RAW, kLeb, 0, 4096, 2048, 0, 0, 0, true, -EINVAL,
         "<3>qtxerr zpn0: append failed - size on NAND 4096 > size of RAM 2048 buffers"},
        {"append with an append point", QTX_REQ_APPEND, QTX_FMT_RAW, kLeb, 0, 4096, 4096, 0, 0, 0, true},
        // page programs
        {"page program without an append point", QTX_REQ_PAGE_PROGRAM, QTX_FMT_RAW, kLeb, 0, page_, page_},
        {"page program of packets", QTX_REQ_PAGE_PROGRAM, QTX_FMT_PACKETS, kLeb, 0, page_, page_, kPacket, 7, 0,
         false, -EINVAL, "<3>qtxerr zpn0 Page program request failed - packet writes not supported."},
        {"page program of a retired LEB", QTX_REQ_PAGE_PROGRAM, QTX_FMT_RAW, kRetiredLeb, 0, page_, page_, 0, 0, 0,
         false, -EIO, "<3>qtxerr zpn0 Write request failed - LEB 9 not mapped."},
        {"page program off a page boundary", QTX_REQ_PAGE_PROGRAM, QTX_FMT_RAW, kLeb, 8, page_, page_, 0, 0, 0,
         false, -EINVAL, "<3>qtxerr zpn0 Page program request failed - address 2+8 not on a page boundary."},
        {"page program past the LEB", QTX_REQ_PAGE_PROGRAM, QTX_FMT_ZEROS, kLeb, leb_bytes_, page_, 0, 0, 0, 0,
         false, -EINVAL,
         "<3>qtxerr zpn0 Page program request failed - address 2+" + past_end + " not inside erase block."},
        {"page program ending inside a page", QTX_REQ_PAGE_PROGRAM, QTX_FMT_RAW, kLeb, 0, 4096, 4096, 0, 0, 0, false,
         -EINVAL, "<3>qtxerr zpn0 Page program request failed - end address 2+4096 not aligned to a page boundary."},
        {"page program of the LEB's last page", QTX_REQ_PAGE_PROGRAM, QTX_FMT_ZEROS, kLeb, leb_bytes_ - page_, page_,
         0},
        // append points
        {"append point to no LEB", QTX_REQ_SET_APPEND_POINT, QTX_FMT_NONE, QTX_LEB_NONE, 12345, 0, 0},
        {"append point at the LEB's end", QTX_REQ_SET_APPEND_POINT, QTX_FMT_NONE, kLeb, leb_bytes_, 0, 0},
        {"append point past the LEB's end", QTX_REQ_SET_APPEND_POINT, QTX_FMT_NONE, kLeb, leb_bytes_ + 8, 0, 0, 0, 0,
         0, false, -EINVAL,
         "<3>qtxerr zpn0: SET_APPEND_POINT failed - invalid offset " + std::to_string(leb_bytes_ + 8)},
        {"append point inside a page", QTX_REQ_ADVANCE_APPEND_POINT, QTX_FMT_NONE, kLeb, 8, 0, 0, 0, 0, 0, false,
         -EINVAL, "<3>qtxerr zpn0: SET_APPEND_POINT failed -- invalid offset 8 -- must be at page boundary"},
        {"append point in a retired LEB", QTX_REQ_CLOSE_APPEND_POINT, QTX_FMT_NONE, kRetiredLeb, 0, 0, 0, 0, 0, 0,
         false, -EIO, "<3>qtxerr zpn0: SET_APPEND_POINT failed - LEB 9 not mapped"},
        {"append point past the LEB count", QTX_REQ_SET_APPEND_POINT, QTX_FMT_NONE, 16, 0, 0, 0, 0, 0, 0, false,
         -EINVAL},
        // masked page reads
        {"masked read of a retired LEB", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kRetiredLeb, 0, 0, 4096, kPacket, 0, 0,
         false, -EIO, "<3>qtxerr zpn0 masked page read request failed - LEB 9 not mapped"},
        {"masked read off a page boundary", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, 512, 0, 4096, kPacket, 0, 0,
         false, -EINVAL, "<3>qtxerr zpn0: masked page read request failed: read is not page aligned."},
        {"masked read without a mask, its unit known", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, page_, 72, 4096,
         kPacket, 0, 0, false, -EINVAL, "<3>qtxerr zpn0: masked page read request must specify valid packet mask."},
        {"masked read without a unit for its mask", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, page_, 72, 4096, 0, 0, 0,
         false, -EINVAL, "<3>qtxerr zpn0: read raw data failed - bad size alignment (0)", 0, true},
        {"masked read of units not of whole words", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, page_, 68, 4096, 60, 0,
         0, false, -EINVAL, "<3>qtxerr zpn0: read raw data failed - bad size alignment (68)", 0, true},
        {"masked read longer than its mask selects", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, page_, 144, 4096,
         kPacket, 0, 0, false, -EINVAL, "<3>qtxerr zpn0: read raw data failed - bad size (144)", 0, true},
        {"masked read shorter than its mask selects", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, page_, 64, 4096,
         kPacket, 0, 0, false, -EINVAL, "<3>qtxerr zpn0: read raw data failed - bad size (64)", 0, true},
        {"masked read larger than its buffer", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, page_, 72, 64, kPacket, 0, 0,
         false, -EINVAL, "<3>qtxerr zpn0: read failed - size on NAND 72 > size of RAM buffers 64", 0, true},
        {"masked read of the page at the LEB's end", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, leb_bytes_, 72, 4096,
         kPacket, 0, 0, false, -EINVAL, "", 0, true},
        {"masked read of the LEB's last page", QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, leb_bytes_ - page_, 72, page_,
         kPacket, 0, 0, false, 0, "", 0, true},
        // erases, barriers and no-ops
        {"erase of a LEB holding a map copy", QTX_REQ_ERASE, QTX_FMT_NONE, kMapCopyLeb, 0, 0, 0},
        {"erase of a LEB past the map", QTX_REQ_ERASE, QTX_FMT_NONE, 20, 0, 0, 0, 0, 0, 0, false, -EINVAL,
         "<3>qtxerr zpn0: attempt to erase unmapped LEB 20"},
        {"no-op", QTX_REQ_NOOP, QTX_FMT_NONE, QTX_LEB_NONE, 0, 0, 0},
    };

    const int mappings_before = hostctl::dma_mappings_live();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c->flush->write_pos = qtx_log_addr_make(k.append_point ? kLeb : QTX_LEB_NONE, 0);
        watch w;
        pellark_request *r = make(k.type, k.format, k.leb, k.offset, k.length, k.buffer, &w);
        ASSERT_NE(r, nullptr);
        r->geom.packet_size = k.packet_size;
        r->geom.raw_packet_size = k.packet_size ? k.packet_size + QTX_PACKET_HEADER_BYTES : 0;
        r->packet_type = k.packet_type;
        r->flags |= k.flags;
        if (k.type == QTX_REQ_MASKED_READ) {
            qtx_masked_read_args *args = qtx_masked_read_args_of(r);
            std::memset(args, 0, sizeof *args);
            // The region starts on a page that starts on a unit: bit 0 stands for nothing there.
            args->region_base = k.offset;
            if (k.masked) args->mask[0] = 0x2;
        }
        const char *type_name = qtx_request_type_name(k.type);
        hostctl::log_clear();

        const int rc = qtx_req_submit(r);
        EXPECT_EQ(rc, k.rc);
        EXPECT_EQ(r->flags & k.flags_after, k.flags_after);
        std::vector<std::string> want;
        if (!k.message.empty()) want.push_back(k.message);
        if (k.rc) want.push_back(submission_line(type_name, r, k.rc));
        EXPECT_EQ(hostctl::log_lines(), want);
        if (rc) {
            EXPECT_EQ(r->type, QTX_REQ_NOOP);
            EXPECT_TRUE(r->flags & QTX_REQF_FAILED);
            ASSERT_TRUE(poll_until_done(w));
            EXPECT_EQ(w.status.load(), k.rc);
        } else {
            withdraw(r, w);
        }
    }
    c->flush->write_pos = qtx_log_addr_make(QTX_LEB_NONE, 0);
    EXPECT_EQ(hostctl::dma_mappings_live(), mappings_before);
}

// A raw read that ends exactly at the end of its first page reserves on that page's bank only; one
// that crosses into the next page reserves on both banks and takes the substitute pad that each
// bank's EB-info entry remembers. Both read back what was written, the substituted pads rebuilt
// from parity.
TEST_F(LebioTest, ReadReservesPerPageAndTakesEachBanksSubstitutePad) {
    const std::vector<u8> data = pattern(2 * page_, 3);
    write_two_pages(data);
    qtx_eb_info *ei = qtx_chan_eb_info(chan(), kLeb);
    ASSERT_NE(ei, nullptr);
    ei->substitute_pad[0] = 3;
    ei->substitute_pad[1] = 5;

    struct Case {
        const char *name;
        u32 offset, length;
        bool second_bank;
    } cases[] = {
        {"ends at the page's end", 0, page_, false},
        {"crosses into the next page", page_ - 1024, 2048, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        watch w;
        pellark_request *r = make(QTX_REQ_READ, QTX_FMT_RAW, kLeb, k.offset, k.length, k.length, &w);
        u8 *buf = last_buffer();
        r->sub_pad[1] = 0xABCD;
        r->sub_leb[1] = 0xABCD;
        ASSERT_EQ(qtx_req_submit(r), 0);

        EXPECT_EQ(r->queue_kind, QTX_QUEUE_BANK);
        EXPECT_EQ(r->bank, 0u);
        EXPECT_EQ(r->media_bytes, k.length);
        EXPECT_EQ(r->append_done.leb, kLeb);
        EXPECT_EQ(r->append_done.offset, k.offset);
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
            const bool used = b == 0 || (b == 1 && k.second_bank);
            EXPECT_EQ(res(r, QTX_RES_BANK_CMD + b), used ? pm() + 1 : 0u) << "bank " << b;
            EXPECT_EQ(res(r, QTX_RES_BANK_PARAM + b), used ? 15 * pm() + 5 : 0u) << "bank " << b;
            EXPECT_EQ(res(r, QTX_RES_BANK_EQ + b), 0u);
        }
        EXPECT_EQ(res(r, QTX_RES_DEPACKETIZER), 4u);
        EXPECT_EQ(res(r, QTX_RES_NAND_BUSY), 1u);
        EXPECT_EQ(r->used_res[QTX_RES_NAND_BUSY], 1u);
        EXPECT_EQ(res(r, QTX_RES_PACKETIZER), 0u);
        EXPECT_EQ(res(r, QTX_RES_FLUSH_PAGES), 0u);
        ASSERT_NE(r->mapped_map, nullptr);
        EXPECT_TRUE(r->flags & QTX_REQF_MAPPED_FROM_DEV);
        EXPECT_EQ(res(r, QTX_RES_DMA_READ), kqtx_dma_map_nvecs(r->mapped_map));

        EXPECT_TRUE(r->flags & QTX_REQF_SUB_PAD);
        EXPECT_EQ(r->sub_pad[0], 3u);
        EXPECT_EQ(r->sub_leb[0], kLeb);
        EXPECT_EQ(r->sub_pad[1], k.second_bank ? 5u : 0xABCDu);
        EXPECT_EQ(r->sub_leb[1], k.second_bank ? kLeb : 0xABCD);

        ASSERT_TRUE(poll_until_done(w));
        EXPECT_EQ(w.status.load(), 0);
        EXPECT_EQ(std::memcmp(buf, data.data() + k.offset, k.length), 0);
        EXPECT_TRUE(model().errors().empty());
    }
}

// EB header reads, internal reads and retried reads choose their pads themselves: the remembered
// substitute pad is left alone.
TEST_F(LebioTest, SubstitutePadIsNotAppliedToHeaderInternalOrRetriedReads) {
    qtx_chan_eb_info(chan(), kLeb)->substitute_pad[0] = 3;
    const struct {
        const char *name;
        u64 flags;
        bool applied;
    } cases[] = {
        {"plain read", 0, true},
        {"EB header read", QTX_REQF_EBHDR_READ, false},
        {"internal read", QTX_REQF_INTERNAL_READ, false},
        {"retried read", QTX_REQF_RETRIED, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        watch w;
        pellark_request *r = make(QTX_REQ_READ, QTX_FMT_RAW, kLeb, 0, 4096, 4096, &w);
        r->flags |= k.flags;
        r->sub_pad[0] = 0xABCD;
        ASSERT_EQ(qtx_req_submit(r), 0);
        EXPECT_EQ((r->flags & QTX_REQF_SUB_PAD) != 0, k.applied);
        EXPECT_EQ(r->sub_pad[0], k.applied ? 3u : 0xABCDu);
        withdraw(r, w);
    }
}

// The depacketizer takes two commands per edge along the page's 1024 mask bits, counted from a
// clear bit, and two more; the page's bank is reserved once and the read waits on its bank queue.
// Units of 16 bytes from 8 bytes before the page: bit 0 is the page's first 8 bytes, and all 1024
// bits lie inside it, so each read is as long as its bits select.
TEST_F(LebioTest, MaskedReadCountsTheEdgesOfItsMask) {
    const struct {
        const char *name;
        std::vector<u32> bits;
        u32 depacketizer;
        u32 length;
    } cases[] = {
        {"bits 0 and 1023", {0, 1023}, 8, 8 + 16},
        {"bit 0 alone", {0}, 6, 8},
        {"bit 1023 alone", {1023}, 4, 16},
        {"a run inside the page", {5, 6, 7}, 6, 3 * 16},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        watch w;
        // The second page: bank 1.
        pellark_request *r = make(QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, page_, k.length, page_, &w);
        qtx_masked_read_args *args = qtx_masked_read_args_of(r);
        std::memset(args, 0, sizeof *args);
        args->unit = 16;
        args->region_base = page_ - 8;
        for (u32 b : k.bits) args->mask[b / 8] |= static_cast<u8>(1u << (b % 8));
        ASSERT_EQ(qtx_req_submit(r), 0);
        EXPECT_EQ(res(r, QTX_RES_DEPACKETIZER), k.depacketizer);
        EXPECT_EQ(r->queue_kind, QTX_QUEUE_BANK);
        EXPECT_EQ(r->bank, 1u);
        EXPECT_EQ(r->media_bytes, page_);
        EXPECT_EQ(res(r, QTX_RES_BANK_CMD + 0), 0u);
        EXPECT_EQ(res(r, QTX_RES_BANK_CMD + 1), pm() + 1);
        EXPECT_EQ(res(r, QTX_RES_BANK_PARAM + 1), 15 * pm() + 5);
        EXPECT_EQ(res(r, QTX_RES_NAND_BUSY), 1u);
        EXPECT_EQ(r->used_res[QTX_RES_NAND_BUSY], 1u);
        ASSERT_NE(r->mapped_map, nullptr);
        EXPECT_EQ(res(r, QTX_RES_DMA_READ), kqtx_dma_map_nvecs(r->mapped_map));
        withdraw(r, w);
    }
}

// A masked read moves exactly the bytes its mask selects to the host. One whose length says more
// is refused before anything of it is queued; one whose length agrees gets the selected units, and
// the reads after it, the first of which starts by discarding what the masked read left of its
// page, find their own data.
TEST_F(LebioTest, AMaskedReadMovesExactlyWhatItsMaskSelects) {
    const std::vector<u8> data = pattern(2 * page_, 7);
    write_two_pages(data);
    // Units of 512 bytes from the LEB's start, page 0 (bank 0): bit k is unit k - 1. Units 1, 2
    // and 6 go to the host; the page's rest is a trailing clear run.
    const u32 unit = 512, selected = 3 * unit;
    auto masked = [&](u32 length, watch *w) {
        pellark_request *r = make(QTX_REQ_MASKED_READ, QTX_FMT_RAW, kLeb, 0, length, length, w);
        qtx_masked_read_args *args = qtx_masked_read_args_of(r);
        std::memset(args, 0, sizeof *args);
        args->unit = unit;
        args->mask[0] = 0x8C;  // bits 2, 3 and 7
        return r;
    };

    watch refused;
    pellark_request *r = masked(selected + unit, &refused);
    ASSERT_EQ(qtx_req_submit(r), -EINVAL);
    EXPECT_EQ(hostctl::log_lines(), (std::vector<std::string>{"<3>qtxerr zpn0: read raw data failed - bad size (2048)",
                                                              submission_line("masked_page read", r, -EINVAL)}));
    ASSERT_TRUE(poll_until_done(refused));
    EXPECT_EQ(refused.status.load(), -EINVAL);
    hostctl::log_clear();

    watch w;
    r = masked(selected, &w);
    const u8 *buf = last_buffer();
    run(r, w);
    const std::vector<u8> got(buf, buf + selected);
    std::vector<u8> want(data.begin() + unit, data.begin() + 3 * unit);
    want.insert(want.end(), data.begin() + 6 * unit, data.begin() + 7 * unit);
    EXPECT_EQ(got, want) << "the selected units";

    struct Next {
        u32 offset, length;
    } next[] = {{8 * 1024 + 104, 3000}, {page_ + 512, 4096}};
    for (const Next &n : next) {
        SCOPED_TRACE(n.offset);
        watch rw;
        pellark_request *q = make(QTX_REQ_READ, QTX_FMT_RAW, kLeb, n.offset, n.length, n.length, &rw);
        const u8 *b = last_buffer();
        run(q, rw);
        EXPECT_EQ(std::memcmp(b, data.data() + n.offset, n.length), 0);
    }
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty()) << qtxtest::log_matching("qtxerr").front();
}

// A packet stream of more packets than one packetizer word counts goes out in several runs, and a
// stream of raw packets of more units than a word counts in several words: every packet lands in
// its place, header and payload, and the stream after the first lands right behind it.
TEST_F(LebioTest, RunsLongerThanAWordCountsGoOutInSeveralWords) {
    watch e, p;
    run(make(QTX_REQ_ERASE, QTX_FMT_NONE, kLeb, 0, 0, 0, &e), e);
    run(make(QTX_REQ_SET_APPEND_POINT, QTX_FMT_NONE, kLeb, 0, 0, 0, &p), p);
    constexpr u32 kPayload = 8, kRaw = kPayload + QTX_PACKET_HEADER_BYTES;
    constexpr u32 n = QTX_XFER_MAX_BLOCKS + 100;
    constexpr u8 kType = 0x90;
    constexpr u64 kFirst = 0x123400001000ull;
    auto header = [](u64 addr, u8 *h) {
        h[0] = kType;
        h[1] = static_cast<u8>(addr >> 48);
        const u16 mid = static_cast<u16>(addr >> 32);
        const u32 low = static_cast<u32>(addr);
        std::memcpy(h + 2, &mid, 2);
        std::memcpy(h + 4, &low, 4);
    };
    // What the two streams leave on the media: packets kFirst.. and then kFirst + n..
    std::vector<u8> media(size_t{2} * n * kRaw);
    for (u32 k = 0; k < 2 * n; ++k) {
        header(kFirst + k, &media[size_t{k} * kRaw]);
        for (u32 i = 0; i < kPayload; ++i) media[size_t{k} * kRaw + 8 + i] = static_cast<u8>(k * 7 + i);
    }
    struct Stream {
        const char *what;
        u32 format;
        u32 length;
    } streams[] = {{"packets", QTX_FMT_PACKETS, n * kPayload}, {"raw packets", QTX_FMT_RAW_PACKETS, n * kRaw}};
    for (u32 i = 0; i < 2; ++i) {
        const Stream &st = streams[i];
        SCOPED_TRACE(st.what);
        std::vector<u8> host;
        for (u32 k = i * n; k < (i + 1) * n; ++k) {
            const u8 *pk = &media[size_t{k} * kRaw];
            host.insert(host.end(), st.format == QTX_FMT_PACKETS ? pk + 8 : pk, pk + kRaw);
        }
        watch w;
        pellark_request *r = make(QTX_REQ_APPEND, st.format, QTX_LEB_NONE, 0, st.length, st.length, &w, &host);
        r->geom.packet_size = kPayload;
        r->geom.raw_packet_size = kRaw;
        r->packet_type = kType;
        r->packet_addr = kFirst + u64{i} * n;
        ASSERT_EQ(qtx_req_submit(r), 0);
        ASSERT_TRUE(poll_until_done(w));
        ASSERT_EQ(w.status.load(), 0);
    }
    // The open page is padded and programmed, then everything is read back as it lies.
    b_->set_sw(QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
    for (int i = 0; i < 50 && !qtx_chan_idle(chan()); i++) qtx_pipeline_poll(chan(), 1);
    ASSERT_TRUE(qtx_chan_idle(chan()));
    for (u32 at = 0; at < media.size(); at += page_) {
        const u32 bytes = std::min<u32>(page_, static_cast<u32>(media.size()) - at);
        watch rd;
        pellark_request *q = make(QTX_REQ_READ, QTX_FMT_RAW, kLeb, at, bytes, bytes, &rd);
        const u8 *buf = last_buffer();
        run(q, rd);
        ASSERT_EQ(std::memcmp(buf, media.data() + at, bytes), 0) << "at " << at;
    }
    EXPECT_EQ(chan()->chan_state.state, (u32)NEXORA_CHANNEL_RUNNING);
    EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty()) << qtxtest::log_matching("qtxerr").front();
}

// An erase reserves on all eight bank slots although the channel has two banks, and that is
// enough for what the packetizer queues: the erase runs on the model.
TEST_F(LebioTest, EraseOnTwoBanksReservesOnEveryBankSlot) {
    watch w;
    pellark_request *r = make(QTX_REQ_ERASE, QTX_FMT_NONE, kLeb, 0, 0, 0, &w);
    ASSERT_EQ(qtx_req_submit(r), 0);
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        EXPECT_EQ(res(r, QTX_RES_BANK_CMD + b), 2u) << "bank " << b;
        EXPECT_EQ(res(r, QTX_RES_BANK_PARAM + b), 3 * pm() + 3) << "bank " << b;
    }
    EXPECT_EQ(r->media_bytes, leb_bytes_);
    EXPECT_EQ(r->queue_kind, QTX_QUEUE_ORDERED);
    ASSERT_TRUE(poll_until_done(w));
    EXPECT_EQ(w.status.load(), 0);
    EXPECT_TRUE(model().errors().empty());
    EXPECT_EQ(chan()->chan_state.state, (u32)NEXORA_CHANNEL_RUNNING);
}

// A page program's estimate: with the channel's 8-byte words, no granule, buffer set C of
// 16944 bytes and a bank's page of 58368 bytes as the unit (the split limit bring-up sets), one
// page gives S = 58368 - 8 + 2 x 16944 = 92248, three units, P = 3 pages, so 4 flush pages,
// 2 x 4 + 1 + 12 + 10 = 31 packetizer words and R = ((3 + 1) >> 1) + 1 = 3 rows on each bank.
// Programs of one to thirteen pages, starting on either bank, then run on the model within what
// they reserved (a shortfall would fail the channel) and read back.
TEST_F(LebioTest, PageProgramReservesEnoughForThePagesItWrites) {
    ASSERT_EQ(chan()->req_pool->ioc[QTX_IOC_SET_C].size, 16944u);
    ASSERT_EQ(page_, 58368u);
    ASSERT_EQ(chan()->geom.split_limit, page_);
    {
        watch w;
        pellark_request *r = make(QTX_REQ_PAGE_PROGRAM, QTX_FMT_RAW, kLeb, 0, page_, page_, &w);
        ASSERT_EQ(qtx_req_submit(r), 0);
        EXPECT_EQ(r->media_bytes, page_);
        EXPECT_TRUE(r->flags & QTX_REQF_MAPPED_TO_DEV);
        EXPECT_EQ(r->queue_kind, QTX_QUEUE_ORDERED);
        EXPECT_EQ(res(r, QTX_RES_FLUSH_PAGES), 4u);
        EXPECT_EQ(res(r, QTX_RES_PACKETIZER), 31u);
        for (u32 b = 0; b < 2; b++) {
            EXPECT_EQ(res(r, QTX_RES_BANK_CMD + b), 6u);
            EXPECT_EQ(res(r, QTX_RES_BANK_PARAM + b), pm() ? 30u : 15u);
        }
        for (u32 b = 2; b < QTX_MAX_BANKS; b++) EXPECT_EQ(res(r, QTX_RES_BANK_CMD + b), 0u);
        const qtx_req_pool *pool = chan()->req_pool;
        EXPECT_EQ(res(r, QTX_RES_DMA_WRITE), qtx_ioc_nvec(&pool->ioc[QTX_IOC_SET_A]) +
                                                 qtx_ioc_nvec(&pool->ioc[QTX_IOC_SET_B]) +
                                                 2 * qtx_ioc_nvec(&pool->ioc[QTX_IOC_SET_C]) + 1 +
                                                 kqtx_dma_map_nvecs(r->mapped_map));
        withdraw(r, w);
    }

    for (u32 first : {0u, 1u}) {
        for (u32 pages : {1u, 2u, 5u, 13u}) {
            SCOPED_TRACE("pages " + std::to_string(pages) + " from page " + std::to_string(first));
            const u32 bytes = pages * page_;
            const std::vector<u8> data = pattern(bytes, pages + first);
            watch e;
            run(make(QTX_REQ_ERASE, QTX_FMT_NONE, kLeb, 0, 0, 0, &e), e);
            watch w;
            run(make(QTX_REQ_PAGE_PROGRAM, QTX_FMT_RAW, kLeb, first * page_, bytes, bytes, &w, &data), w);
            EXPECT_EQ(chan()->chan_state.state, (u32)NEXORA_CHANNEL_RUNNING);
            EXPECT_TRUE(qtxtest::log_matching("too many").empty());

            watch rd;
            pellark_request *q = make(QTX_REQ_READ, QTX_FMT_RAW, kLeb, first * page_, bytes, bytes, &rd);
            u8 *buf = last_buffer();
            run(q, rd);
            EXPECT_EQ(std::memcmp(buf, data.data(), bytes), 0);
            if (HasFatalFailure()) return;
        }
    }
}

// The estimates of appends, reads and append points on this channel: 8-byte words, no granule, no
// pad pages or pages to fill at close, a LEB's bytes as the media limit, buffer set C of 16944
// bytes and 7 vectors in each set, a bank's page of 58368 bytes as the unit. An append of M media
// bytes below 24488 gives S = M + 33880, one unit, P = 1: 2 flush pages, 2 x 2 + 1 + 12 + 10 = 27
// packetizer words (15 for zeros), R = 2 rows: 4 commands and 20 params on each bank, and 7 + 7 +
// 2 x 7 + 1 = 29 write descriptors before the list's own, for the header and footer buffers of a
// move to a new LEB, zeros included. A packet stream
// counts its headers in M: 352 packets of 64 bytes are 25344 media bytes, S = 59224 and three
// units. A read reserves its page's bank (2 commands, 20 params) and the depacketizer words; a
// read of zeros goes to the zero queue and touches no bank.
TEST_F(LebioTest, EstimatesOfAppendsReadsAndAppendPoints) {
    nexora_channel *c = chan();
    const qtx_req_pool *pool = c->req_pool;
    ASSERT_EQ(qtx_chan_pad_count(c), 0u);
    ASSERT_EQ(c->config.close_fill_pages, 0u);
    ASSERT_EQ(c->geom.log_granule, 0u);
    ASSERT_EQ(c->geom.max_append_media, leb_bytes_);
    ASSERT_EQ(pool->ioc[QTX_IOC_SET_C].size, 16944u);
    for (u32 set : {QTX_IOC_SET_A, QTX_IOC_SET_B, QTX_IOC_SET_C}) ASSERT_EQ(qtx_ioc_nvec(&pool->ioc[set]), 7u);
    ASSERT_EQ(pm(), 1u);

    constexpr u64 kNoWrap = 0x12FFFFFFC0ull;  // 64 packets end exactly at the low word's end
    constexpr u64 kWrap = 0x12FFFFFFC1ull;
    struct Case {
        std::string name;
        i32 type;
        u32 format;
        u16 leb = kLeb;
        u32 offset = 0, length = 0, buffer = 0;
        u32 packet_size = 0;
        u64 packet_addr = 0;
        u64 flags = 0;
        bool bypass = false;
        // expected
        u32 media = 0;
        u32 queue_kind = QTX_QUEUE_ORDERED;
        u32 flush = 0, packetizer = 0, depacketizer = 0;
        u32 dma_write = 0;  // besides the mapped list's vectors
        u32 cmd[2] = {0, 0}, param[2] = {0, 0};
    };
    const Case cases[] = {
        // appends
        {.name = "raw append", .type = QTX_REQ_APPEND, .format = QTX_FMT_RAW, .length = 4096, .buffer = 4096,
         .media = 4096, .flush = 2, .packetizer = 27, .dma_write = 29, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "packet append", .type = QTX_REQ_APPEND, .format = QTX_FMT_PACKETS, .length = 4096, .buffer = 4096,
         .packet_size = kPacket, .packet_addr = kNoWrap, .media = 4608, .flush = 2, .packetizer = 27,
         .dma_write = 30, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "packet append whose packet address wraps", .type = QTX_REQ_APPEND, .format = QTX_FMT_PACKETS,
         .length = 4096, .buffer = 4096, .packet_size = kPacket, .packet_addr = kWrap, .media = 4608, .flush = 2,
         .packetizer = 28, .dma_write = 30, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "commit element of an atomic write", .type = QTX_REQ_APPEND, .format = QTX_FMT_PACKETS,
         .length = 4096, .buffer = 4096, .packet_size = kPacket, .packet_addr = kNoWrap,
         .flags = QTX_REQF_ATOMIC_COMMIT, .media = 4608, .flush = 2, .packetizer = 28, .dma_write = 30,
         .cmd = {4, 4}, .param = {20, 20}},
        {.name = "commit element whose packet address wraps", .type = QTX_REQ_APPEND, .format = QTX_FMT_PACKETS,
         .length = 4096, .buffer = 4096, .packet_size = kPacket, .packet_addr = kWrap,
         .flags = QTX_REQF_ATOMIC_COMMIT, .media = 4608, .flush = 2, .packetizer = 29, .dma_write = 30,
         .cmd = {4, 4}, .param = {20, 20}},
        {.name = "packet append with ECC bypassed", .type = QTX_REQ_APPEND, .format = QTX_FMT_PACKETS,
         .length = 4096, .buffer = 4096, .packet_size = kPacket, .packet_addr = kWrap,
         .flags = QTX_REQF_ATOMIC_COMMIT, .bypass = true, .media = 4096, .flush = 2, .packetizer = 27,
         .dma_write = 30, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "raw append with the commit flag", .type = QTX_REQ_APPEND, .format = QTX_FMT_RAW, .length = 4096,
         .buffer = 4096, .flags = QTX_REQF_ATOMIC_COMMIT, .media = 4096, .flush = 2, .packetizer = 27,
         .dma_write = 29, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "raw-packet append", .type = QTX_REQ_APPEND, .format = QTX_FMT_RAW_PACKETS,
         .length = 8 * (kPacket + QTX_PACKET_HEADER_BYTES), .buffer = 4096, .packet_size = kPacket,
         .packet_addr = kWrap, .media = 8 * (kPacket + QTX_PACKET_HEADER_BYTES), .flush = 2, .packetizer = 27,
         .dma_write = 30, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "append of zeros", .type = QTX_REQ_APPEND, .format = QTX_FMT_ZEROS, .length = 4096, .media = 4096,
         .flush = 2, .packetizer = 15, .dma_write = 29, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "raw append of 22528 bytes", .type = QTX_REQ_APPEND, .format = QTX_FMT_RAW, .length = 22528,
         .buffer = 22528, .media = 22528, .flush = 2, .packetizer = 27, .dma_write = 29, .cmd = {4, 4},
         .param = {20, 20}},
        {.name = "352 packets: their headers take three units", .type = QTX_REQ_APPEND, .format = QTX_FMT_PACKETS,
         .length = 22528, .buffer = 22528, .packet_size = kPacket, .media = 25344, .flush = 4, .packetizer = 31,
         .dma_write = 30, .cmd = {6, 6}, .param = {30, 30}},
        // append points
        {.name = "set append point to no LEB", .type = QTX_REQ_SET_APPEND_POINT, .format = QTX_FMT_NONE,
         .leb = QTX_LEB_NONE, .flush = 2, .packetizer = 27, .dma_write = 29, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "set append point in a LEB", .type = QTX_REQ_SET_APPEND_POINT, .format = QTX_FMT_NONE,
         .offset = 2 * 58368, .flush = 2, .packetizer = 27, .dma_write = 29, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "advance append point to no LEB", .type = QTX_REQ_ADVANCE_APPEND_POINT, .format = QTX_FMT_NONE,
         .leb = QTX_LEB_NONE, .flush = 2, .packetizer = 27, .dma_write = 29, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "advance append point in a LEB", .type = QTX_REQ_ADVANCE_APPEND_POINT, .format = QTX_FMT_NONE,
         .flush = 2, .packetizer = 27, .dma_write = 29, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "close append point of no LEB", .type = QTX_REQ_CLOSE_APPEND_POINT, .format = QTX_FMT_NONE,
         .leb = QTX_LEB_NONE, .flush = 2, .packetizer = 27, .dma_write = 29, .cmd = {4, 4}, .param = {20, 20}},
        {.name = "close append point in a LEB", .type = QTX_REQ_CLOSE_APPEND_POINT, .format = QTX_FMT_NONE,
         .offset = 58368, .flush = 2, .packetizer = 27, .dma_write = 29, .cmd = {4, 4}, .param = {20, 20}},
        // reads
        {.name = "raw read", .type = QTX_REQ_READ, .format = QTX_FMT_RAW, .length = 4096, .buffer = 4096,
         .media = 4096, .queue_kind = QTX_QUEUE_BANK, .depacketizer = 4, .cmd = {2, 0}, .param = {20, 0}},
        {.name = "check-read", .type = QTX_REQ_READ, .format = QTX_FMT_CHECK_READ, .length = 4096, .buffer = 8,
         .media = 4096, .queue_kind = QTX_QUEUE_BANK, .depacketizer = 5, .cmd = {2, 0}, .param = {20, 0}},
        {.name = "packet read", .type = QTX_REQ_READ, .format = QTX_FMT_PACKETS, .length = 4096, .buffer = 4096,
         .packet_size = kPacket, .packet_addr = kNoWrap, .media = 4096 + 8 * 64, .queue_kind = QTX_QUEUE_BANK,
         .depacketizer = 4, .cmd = {2, 0}, .param = {20, 0}},
        {.name = "packet read whose packet address wraps", .type = QTX_REQ_READ, .format = QTX_FMT_PACKETS,
         .length = 4096, .buffer = 4096, .packet_size = kPacket, .packet_addr = kWrap, .media = 4096 + 8 * 64,
         .queue_kind = QTX_QUEUE_BANK, .depacketizer = 5, .cmd = {2, 0}, .param = {20, 0}},
        {.name = "packet read of 512-byte packets", .type = QTX_REQ_READ, .format = QTX_FMT_PACKETS,
         .length = 4096, .buffer = 4096, .packet_size = 512, .media = 4096 + 8 * 8, .queue_kind = QTX_QUEUE_BANK,
         .depacketizer = 4, .cmd = {2, 0}, .param = {20, 0}},
        {.name = "packet read with ECC bypassed", .type = QTX_REQ_READ, .format = QTX_FMT_PACKETS, .length = 4096,
         .buffer = 4096, .packet_size = kPacket, .packet_addr = kWrap, .bypass = true, .media = 4096,
         .queue_kind = QTX_QUEUE_BANK, .depacketizer = 4, .cmd = {2, 0}, .param = {20, 0}},
        {.name = "read of zeros", .type = QTX_REQ_READ, .format = QTX_FMT_ZEROS, .length = 4096, .buffer = 4096,
         .media = 0, .queue_kind = QTX_QUEUE_ZERO, .depacketizer = 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        bypass_ecc = k.bypass ? 1 : 0;
        c->flush->write_pos = qtx_log_addr_make(k.type == QTX_REQ_APPEND ? kLeb : QTX_LEB_NONE, 0);
        watch w;
        pellark_request *r = make(k.type, k.format, k.leb, k.offset, k.length, k.buffer, &w);
        ASSERT_NE(r, nullptr);
        r->geom.packet_size = k.packet_size;
        r->geom.raw_packet_size = k.packet_size ? k.packet_size + QTX_PACKET_HEADER_BYTES : 0;
        r->packet_type = k.format == QTX_FMT_PACKETS ? 7 : 0;
        r->packet_addr = k.packet_addr;
        r->flags |= k.flags;
        ASSERT_EQ(qtx_req_submit(r), 0) << hostctl::log_lines().size();

        const bool read = k.type == QTX_REQ_READ;
        EXPECT_EQ(r->media_bytes, k.media);
        EXPECT_EQ(r->queue_kind, k.queue_kind);
        EXPECT_EQ(res(r, QTX_RES_FLUSH_PAGES), k.flush);
        EXPECT_EQ(res(r, QTX_RES_PACKETIZER), k.packetizer);
        EXPECT_EQ(res(r, QTX_RES_DEPACKETIZER), k.depacketizer);
        EXPECT_EQ(res(r, QTX_RES_NAND_BUSY), read ? 1u : 0u);
        const u32 vecs = r->mapped_map ? kqtx_dma_map_nvecs(r->mapped_map) : 0;
        // Everything but zeros written and append points moves data through the request's list.
        const bool moves_data = read || (k.type == QTX_REQ_APPEND && k.format != QTX_FMT_ZEROS);
        EXPECT_EQ(vecs != 0, moves_data);
        EXPECT_EQ((r->flags & QTX_REQF_MAPPED_TO_DEV) != 0, moves_data && !read);
        EXPECT_EQ((r->flags & QTX_REQF_MAPPED_FROM_DEV) != 0, read);
        EXPECT_EQ(res(r, QTX_RES_DMA_WRITE), read ? 0u : k.dma_write + vecs);
        EXPECT_EQ(res(r, QTX_RES_DMA_READ), read ? vecs : 0u);
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
            EXPECT_EQ(res(r, QTX_RES_BANK_CMD + b), b < 2 ? k.cmd[b] : 0u) << "bank " << b;
            EXPECT_EQ(res(r, QTX_RES_BANK_PARAM + b), b < 2 ? k.param[b] : 0u) << "bank " << b;
        }
        EXPECT_TRUE(hostctl::log_lines().empty());
        withdraw(r, w);
    }
    bypass_ecc = 0;
    c->flush->write_pos = qtx_log_addr_make(QTX_LEB_NONE, 0);
}

// A read that heads a coalesced group reads for the whole group: its length is its own and its
// members' together, for the media bytes, the pages it reserves and its buffer check. A member
// reads nothing of its own and is refused as a read of 0 bytes.
TEST_F(LebioTest, CoalescedGroupReadsForAllItsMembers) {
    nexora_channel *c = chan();
    watch wh, w1, w2;
    // The head starts 1024 bytes before the first page's end; with its members it runs into the
    // second page.
    pellark_request *head = make(QTX_REQ_READ, QTX_FMT_RAW, kLeb, page_ - 1024, 512, 4096, &wh);
    pellark_request *m1 = make(QTX_REQ_READ, QTX_FMT_RAW, kLeb, page_ - 512, 512, 0, &w1);
    pellark_request *m2 = make(QTX_REQ_READ, QTX_FMT_RAW, kLeb, page_, 2048, 0, &w2);
    ASSERT_TRUE(head && m1 && m2);
    head->merge_head = head;
    head->merge_next = m1;
    m1->merge_head = head;
    m1->merge_next = m2;
    m2->merge_head = head;

    ASSERT_EQ(qtx_lebio_read(c, head), 0);
    EXPECT_EQ(head->media_bytes, 3072u);
    EXPECT_EQ(res(head, QTX_RES_BANK_CMD + 0), pm() + 1);
    EXPECT_EQ(res(head, QTX_RES_BANK_CMD + 1), pm() + 1);
    EXPECT_TRUE(hostctl::log_lines().empty());

    EXPECT_EQ(qtx_lebio_read(c, m1), -EINVAL);
    EXPECT_EQ(hostctl::log_lines(), std::vector<std::string>{"<3>qtxerr zpn0: read raw data failed - bad size (0)"});
    hostctl::log_clear();

    // Larger than the head's buffer as a group.
    m2->length = 4096;
    std::memset(head->reserved_res, 0, sizeof head->reserved_res);
    head->used_res[QTX_RES_NAND_BUSY] = 0;
    EXPECT_EQ(qtx_lebio_read(c, head), -EINVAL);
    EXPECT_EQ(hostctl::log_lines(),
              std::vector<std::string>{"<3>qtxerr zpn0: read failed - size on NAND 5120 > size of RAM buffers 4096"});

    // Apart again: the members go back unused, the head (mapped by the first validation) is
    // submitted alone and withdrawn.
    head->merge_head = head->merge_next = nullptr;
    m1->merge_head = m1->merge_next = nullptr;
    m2->merge_head = nullptr;
    qtx_request_put(m1);
    qtx_request_put(m2);
    hostctl::log_clear();
    ASSERT_EQ(qtx_req_submit(head), 0);
    EXPECT_EQ(head->media_bytes, 512u);
    withdraw(head, wh);
}

// An erase of a retired LEB is refused with its message; nothing of it reaches the command ring or
// the controller, and it completes as a failed no-op with the error. Back in service, the same
// LEB's erase goes to the ring.
TEST_F(LebioTest, EraseOfRetiredLebNeverReachesTheCommandRing) {
    qtx_lebmap_get_record(chan(), kLeb)->state = QTX_LEB_RETIRED;
    const u32 producer = chan()->rings->producer;
    const u32 fetched = model().fetch_index(0);
    model().trace_clear();

    watch w;
    pellark_request *r = make(QTX_REQ_ERASE, QTX_FMT_NONE, kLeb, 0, 0, 0, &w);
    ASSERT_EQ(qtx_req_submit(r), -EINVAL);
    EXPECT_EQ(hostctl::log_lines(), (std::vector<std::string>{"<3>qtxerr zpn0: attempt to erase unmapped LEB 2",
                                                              submission_line("erase", r, -EINVAL)}));
    EXPECT_EQ(r->type, QTX_REQ_NOOP);
    ASSERT_TRUE(poll_until_done(w));
    EXPECT_EQ(w.status.load(), -EINVAL);
    EXPECT_EQ(chan()->rings->producer, producer);
    EXPECT_EQ(model().fetch_index(0), fetched);
    for (const trace_entry &t : model().trace()) EXPECT_NE(t.op, trace_entry::ring);

    qtx_lebmap_get_record(chan(), kLeb)->state = QTX_LEB_IN_SERVICE;
    watch again;
    run(make(QTX_REQ_ERASE, QTX_FMT_NONE, kLeb, 0, 0, 0, &again), again);
    EXPECT_NE(chan()->rings->producer, producer);
}

// The channel initialisation installs the validation table.
TEST_F(LebioTest, ChannelInitialisationInstallsTheTable) {
    b_.reset();
    BoardChannel b;
    ASSERT_EQ(qtx_chan_init(b.chan(), b.dev()), 0);
    EXPECT_EQ(b.chan()->issue->lebio_ops, qtx_lebio_ops);
    qtx_chan_stop(b.chan(), b.dev());
    qtx_chan_teardown(b.chan());
}

}  // namespace
