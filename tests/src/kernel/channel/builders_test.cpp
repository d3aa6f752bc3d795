// Request builders: the setters, the inline append, and every complete operation's request as the
// pipeline receives it, with the results copied back and the refusals.
#include <cstring>
#include <memory>
#include <mutex>

#include "ctl/hostctl.h"
#include "req_fixture.h"

namespace {

using reqtest::Completer;
using reqtest::Pipe;

// The log's figures: a 16,896-byte header area, 10,400-byte 0x85 entries, 512-byte sectors in
// 520-byte packets.
const qtx_pkt_geom kGeom = {16896ull | (10400ull << 32), 512, 520};

// These tests call the setters and the inline append directly, on a request on the stack or one
// taken from a pool of one, and look at its fields. Nothing is submitted here, so no completer is
// needed; BuilderTest below sends whole operations through the pipeline.
class BuilderSetterTest : public reqtest::RequestTest {};

// Modes 0 to 2 are stored and flagged as set. Mode 3 means no choice: the flag stays clear and the
// mode ends at 1. A larger value such as 7 is cut to 2.
TEST_F(BuilderSetterTest, SyncModes) {
    struct {
        u32 mode;
        bool flag;
        u32 sync;
    } cases[] = {{0, true, 0}, {1, true, 1}, {2, true, 2}, {3, false, 1}, {7, true, 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        pellark_request r{};
        qtx_request_reset(&r);
        qtx_ll_request_set_sync_mode(&r, c.mode);
        EXPECT_EQ((r.flags & QTX_REQF_SYNC_SET) != 0, c.flag);
        EXPECT_EQ(r.sync_mode, c.sync);
        // A fresh reset, so that the append's mode cannot be left over from the setter above.
        qtx_request_reset(&r);
        qtx_ll_request_init_append(&r, c.mode);
        EXPECT_EQ(r.type, QTX_REQ_APPEND);
        EXPECT_EQ(r.sync_mode, c.sync);
    }
}

// Durable data needs a forced sync only where the channel cannot flush at a power cut.
TEST_F(BuilderSetterTest, TheSyncModeOfALogsOptions) {
    // The result is a mode for the sync setter: 3 leaves the request's default, 2 forces the sync.
    // Forcing wins even where the channel can flush at a power cut, and a head insert has no say
    // in it.
    struct {
        u8 powercut_flush;
        u32 options;
        u32 mode;
    } cases[] = {{0, 0, 3}, {0, QTX_LL_DURABLE, 2}, {1, QTX_LL_DURABLE, 3}, {1, QTX_LL_DURABLE | QTX_LL_FORCE_SYNC, 2},
                 {1, QTX_LL_FORCE_SYNC, 2}, {0, QTX_LL_HEAD_INSERT, 3}};
    nexora_channel chan{};
    qtx_note_ctx log{&chan, kGeom};
    for (auto &c : cases) {
        chan.powercut_flush = c.powercut_flush;
        EXPECT_EQ(qtx_ll_sync_mode_for(&log, c.options), c.mode) << (int)c.powercut_flush << " " << c.options;
    }
}

TEST_F(BuilderSetterTest, AddressRawAndPacketSetters) {
    pellark_request r{};
    qtx_request_reset(&r);
    qtx_ll_request_mark_read(&r);
    EXPECT_EQ(r.type, QTX_REQ_READ);
    // A marker that tells the next two setters apart: setting the address keeps the packet
    // address, setting a raw length clears it to 0.
    r.packet_addr = 99;
    qtx_ll_request_set_addr(&r, qtx_log_addr{4096, 12, 3}, 8192);
    EXPECT_EQ(r.offset, 4096u);
    EXPECT_EQ(r.leb, 12u);
    EXPECT_EQ(r.tag, 3u);
    EXPECT_EQ(r.length, 8192u);
    EXPECT_EQ(r.data_format, QTX_FMT_RAW);
    EXPECT_EQ(r.packet_addr, 99u);
    qtx_ll_request_set_raw(&r, 64);
    EXPECT_EQ(r.length, 64u);
    EXPECT_EQ(r.packet_addr, 0u);
    qtx_ll_request_set_packets(&r, &kGeom, 0x90, 7, 0xABCDEF);
    EXPECT_EQ(r.geom.desc, kGeom.desc);
    EXPECT_EQ(r.geom.packet_size, 512u);
    EXPECT_EQ(r.geom.raw_packet_size, 520u);
    EXPECT_EQ(r.packet_type, 0x90u);
    // The length counts sectors without their packet overhead: 7 * 512 = 3584, not 7 * 520.
    EXPECT_EQ(r.length, 7u * 512);
    EXPECT_EQ(r.packet_addr, 0xABCDEFu);
    EXPECT_EQ(r.data_format, QTX_FMT_PACKETS);
    // An exact comparison, so a stray flag from any of the setters called above would fail it.
    EXPECT_EQ(r.flags, QTX_REQF_PACKETS | QTX_REQF_PACKETS_B);
}

// A note packet header: type 0xA0 and the 56-bit address 0xFFFFFEFF123456 spread over bytes 1-7.
std::vector<u8> note(u32 length) {
    // The bytes after the header follow a pattern, so a shifted or shortened copy is noticed. The
    // length must be at least 8, as the header is written unconditionally; a test of a shorter
    // record passes a long buffer with a small length instead.
    std::vector<u8> h(length);
    for (u32 i = 0; i < length; i++) h[i] = (u8)(i * 7 + 1);
    h[0] = 0xA0;
    h[1] = 0xFF;
    h[2] = 0xFE;  // bits 32-47: 0xFFFE
    h[3] = 0xFF;
    // The low 32 bits lie in bytes 4 to 7 in the machine's own byte order, hence the memcpy.
    u32 low = 0xFF123456;
    memcpy(&h[4], &low, 4);
    return h;
}
// Put together from 0xFF << 48, 0xFFFE << 32 and 0xFF123456. The low word has its top bit set
// while bit 32 is clear, so a sign extension when the parts are joined would change the address.
constexpr u64 kNoteAddr = 0xFFFFFEFF123456ull;

TEST_F(BuilderSetterTest, AnInlineAppendCarriesItsRecordInTheRequest) {
    Pipe p(1);
    qtx_note_ctx log{p.get(), kGeom};
    // Every row starts from 0x6040. Head insert adds 0x800, the groomer 0x8000, and a forced sync
    // 0x1 together with mode 2; the last row has all three, 0xE841. Durable forces the sync here
    // as well.
    struct {
        u32 options;
        u64 flags;
        u32 sync;
    } cases[] = {{0, 0x6040, 1},
                 {QTX_LL_HEAD_INSERT, 0x6840, 1},
                 {QTX_LL_GROOMER | QTX_LL_DURABLE, 0xE041, 2},
                 {QTX_LL_HEAD_INSERT | QTX_LL_GROOMER | QTX_LL_FORCE_SYNC, 0xE841, 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.options);
        nexora_ioctx *ctx = qtx_request_get(p.get(), 0);
        pellark_request *r = ctx->request;
        std::vector<u8> h = note(88);
        ASSERT_EQ(qtx_ll_prepare_append_inline(r, &log, h.data(), 88, c.options), 0);
        EXPECT_EQ(memcmp(r->inline_buf, h.data(), 88), 0);
        EXPECT_EQ(r->type, QTX_REQ_APPEND);
        EXPECT_EQ(r->flags, c.flags);
        EXPECT_EQ(r->sync_mode, c.sync);
        EXPECT_EQ(r->length, 88u);
        EXPECT_EQ(r->data_format, QTX_FMT_RAW);
        EXPECT_EQ(r->packet_type, 0xA0u);
        EXPECT_EQ(r->packet_addr, kNoteAddr);
        EXPECT_EQ(r->geom.desc, kGeom.desc);
        EXPECT_EQ(r->geom.raw_packet_size, 520u);
        ASSERT_EQ(r->sgl->num_used, 1u);
        EXPECT_EQ(kqtx_sgl_size(r->sgl), 88u);
        // The list must point at the request's own copy, not at the caller's record, which may be
        // gone by the time the transfer runs.
        const kqtx_sgl_entry &e = r->sgl->entries[0];
        EXPECT_EQ(static_cast<u8 *>(kqtx_page_address(e.page)) + e.offset, r->inline_buf);
        // The pool holds a single request, so the next row can only get one after this.
        qtx_request_put(r);
    }
}

// The record must hold a packet header and fit the inline area; nothing is written otherwise.
TEST_F(BuilderSetterTest, AnInlineAppendIsBoundedByTheInlineArea) {
    Pipe p(1);
    qtx_note_ctx log{p.get(), kGeom};
    nexora_ioctx *ctx = qtx_request_get(p.get(), 0);
    pellark_request *r = ctx->request;
    std::vector<u8> big = note(QTX_REQ_INLINE_BYTES + 8);
    // A byte image of the whole request, since a refusal must leave every field alone and not just
    // the inline area.
    std::vector<u8> before(sizeof *r);
    memcpy(before.data(), static_cast<void *>(r), sizeof *r);
    // 7 is one byte short of the eight-byte header and QTX_REQ_INLINE_BYTES + 1 is one past the
    // area.
    for (u32 length : {0u, 4u, 7u, QTX_REQ_INLINE_BYTES + 1, QTX_REQ_INLINE_BYTES + 8}) {
        EXPECT_EQ(qtx_ll_prepare_append_inline(r, &log, big.data(), length, 0), -EINVAL) << length;
        EXPECT_EQ(memcmp(static_cast<void *>(r), before.data(), sizeof *r), 0) << length;
    }
    // Exactly the size of the area is still accepted, and on the same request that was refused
    // five times.
    EXPECT_EQ(qtx_ll_prepare_append_inline(r, &log, big.data(), QTX_REQ_INLINE_BYTES, 0), 0);
    EXPECT_EQ(memcmp(r->inline_buf, big.data(), QTX_REQ_INLINE_BYTES), 0);
    qtx_request_put(r);
}

// What the pipeline saw of one part, taken as it completed.
struct Seen {
    // A copy by value, because the request itself goes back to the pool and may be reused before
    // the test looks.
    pellark_request req;
    // Where the request really lives. The copy's inline area has another address, so a check of
    // what the list maps needs this one.
    pellark_request *at;
    struct Piece {
        u64 page;
        u32 offset;
        u32 length;
    };
    std::vector<Piece> pieces;  // the list's fragments
};

// A channel with the stand-in validators and a completer thread that records each part and may
// answer it.
class BuilderTest : public reqtest::RequestTest {
  public:
    // This and buf_ are public because the operations in kOps are lambdas outside the class.
    nexora_channel *chan() { return p_->get(); }
    u8 *buf_ = nullptr;

  protected:
    void SetUp() override {
        reqtest::RequestTest::SetUp();
        p_ = std::make_unique<Pipe>(4);
        // The validators and on_part are both in place before the completer thread starts.
        p_->queues()->lebio_ops = reqtest::kTestValidators;
        // Driver memory, as the operations map their buffers page by page; ordinary heap memory is
        // refused with -EFAULT, which Refusals relies on.
        buf_ = static_cast<u8 *>(kqtx_vmalloc(kBuf));
        ASSERT_NE(buf_, nullptr);
        c_ = std::make_unique<Completer>(p_->get());
        c_->on_part = [this](pellark_request *r) {
            // Runs on the completer thread while the test thread may be reading seen_ or replacing
            // answer_.
            std::lock_guard<std::mutex> g(m_);
            // The answer comes before the copy, so what is recorded includes the status and
            // address the test put in.
            if (answer_) answer_(r);
            Seen s{*r, r, {}};
            if (r->sgl)
                for (u32 i = 0; i < r->sgl->num_used; i++) {
                    const kqtx_sgl_entry &e = r->sgl->entries[i];
                    s.pieces.push_back({e.page, e.offset, e.length});
                }
            seen_.push_back(std::move(s));
        };
        c_->start();
    }
    void TearDown() override {
        // The completer goes first, since it works on the pipe's channel and its hook uses this
        // fixture. The buffer goes after the pipe, whose requests may have mapped it.
        c_.reset();
        p_.reset();
        kqtx_vfree(buf_, kBuf);
        reqtest::RequestTest::TearDown();
    }

    // Gives a copy, so the caller can examine it without the lock while the thread goes on.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    void forget_seen() {
        std::lock_guard<std::mutex> g(m_);
        seen_.clear();
    }
    // The answer stays in force for every later part until another one replaces it.
    void answer(std::function<void(pellark_request *)> a) {
        std::lock_guard<std::mutex> g(m_);
        answer_ = std::move(a);
    }
    // Everything went back to the pool.
    void expect_pool_full() {
        // Polled rather than checked once, because a callback or a returning call can be seen
        // while the completer thread is still handing the request back. Both counts must reach 4,
        // the size the pipe was built with.
        ASSERT_TRUE(reqtest::until([&] {
            qtx_req_pool *pool = p_->pool();
            nexora_spin_lock_irqsave(&pool->lock);
            bool full = pool->request_count == 4 && pool->ioctx_count == 4;
            nexora_spin_unlock_irqrestore(&pool->lock);
            return full;
        }));
    }

    // Room for the largest transfer used here, the 16,384-byte page program.
    static constexpr u32 kBuf = 64 * 1024;
    std::unique_ptr<Pipe> p_;
    // Declared before the mutex and the lists its hook uses, so implicit destruction would take
    // those away first; TearDown therefore resets it explicitly.
    std::unique_ptr<Completer> c_;
    // Guards seen_ and answer_.
    std::mutex m_;
    std::vector<Seen> seen_;
    std::function<void(pellark_request *)> answer_;
};

struct OpCase {
    const char *name;
    // Calls the operation with fixed arguments and returns what the caller would get.
    std::function<int(BuilderTest &)> run;
    i32 type;
    // Compared after the head, tail and queued flags are taken out. Flags the caller passes arrive
    // unchanged, such as 0x20 for the erase and 0x40020 for the raw read. 0x1 is there just in the
    // rows whose sync mode becomes 2.
    u64 flags;  // exactly
    u32 format;
    u32 length;
    // QTX_LEB_NONE where the caller names no LEB, as for barriers and appends.
    u16 leb;
    u32 offset;
    u32 sync_mode;
    bool own_buffer;  // the list holds the caller's buffer (else none, or the inline area)
    bool status_out;  // the operation copies the status area out to g_status
};

// At namespace scope because the lambdas of the table capture nothing. It is larger than the
// status area, which leaves bytes behind it to check for an overrun.
u8 g_status[64];

// One row for each operation that waits for its request. For the note append the flags are the
// inline append's 0x6040 with 0x800 for head insert and 0x8000 for the groomer, plus the 0x480
// found in all rows: 0xECC0 together.
const OpCase kOps[] = {
    {"erase", [](BuilderTest &t) { return qtx_ll_erase_leb(t.chan(), 3, g_status, 0x20); }, QTX_REQ_ERASE,
     0x8800 | 0x20 | 0x480, QTX_FMT_NONE, 0, 3, 0, 1, false, true},
    {"page program",
     [](BuilderTest &t) { return qtx_ll_program_page(t.chan(), qtx_log_addr{16384, 2, 0}, t.buf_, 16384, g_status); },
     QTX_REQ_PAGE_PROGRAM, 0x1 | 0x480, QTX_FMT_RAW, 16384, 2, 16384, 2, true, true},
    {"set append point",
     [](BuilderTest &t) {
         qtx_log_addr out{};
         return qtx_ll_set_append_point(t.chan(), qtx_log_addr{32768, 5, 0}, &out);
     },
     QTX_REQ_SET_APPEND_POINT, 0x1 | 0x480, QTX_FMT_RAW, 0, 5, 32768, 2, false, false},
    {"durable barrier",
     [](BuilderTest &t) {
         // Durable on this channel turns into mode 2, which brings the 0x1 flag.
         qtx_note_ctx log{t.chan(), kGeom};
         return qtx_ll_barrier(&log, QTX_LL_DURABLE);
     },
     QTX_REQ_BARRIER, 0x1 | 0x480, QTX_FMT_NONE, 0, QTX_LEB_NONE, 0, 2, false, false},
    {"plain barrier",
     [](BuilderTest &t) {
         // No options give mode 3, so the request keeps its default mode 1 and has no 0x1 flag.
         qtx_note_ctx log{t.chan(), kGeom};
         return qtx_ll_barrier(&log, 0);
     },
     QTX_REQ_BARRIER, 0x480, QTX_FMT_NONE, 0, QTX_LEB_NONE, 0, 1, false, false},
    {"close append point", [](BuilderTest &t) { return qtx_ll_close_append_point(t.chan(), &kGeom, 6, nullptr); },
     QTX_REQ_CLOSE_APPEND_POINT, 0x1 | 0x480, QTX_FMT_NONE, 0, 6, 0, 2, false, false},
    {"advance append point",
     [](BuilderTest &t) { return qtx_ll_advance_append_point(t.chan(), &kGeom, 6, nullptr); },
     QTX_REQ_ADVANCE_APPEND_POINT, 0x1 | 0x480, QTX_FMT_NONE, 0, 6, 0, 2, false, false},
    {"raw read",
     [](BuilderTest &t) { return qtx_ll_read_raw(t.chan(), qtx_log_addr{4096, 1, 2}, t.buf_, 8192, 0x40020); },
     QTX_REQ_READ, 0x40020 | 0x480, QTX_FMT_RAW, 8192, 1, 4096, 1, true, false},
    {"message append",
     [](BuilderTest &t) {
         qtx_log_addr out{};
         return qtx_ll_append_message(t.chan(), &kGeom, &out, t.buf_, 4096, 2);
     },
     QTX_REQ_APPEND, 0x1 | 0x480, QTX_FMT_RAW, 4096, QTX_LEB_NONE, 0, 2, true, false},
    {"note append",
     [](BuilderTest &t) {
         qtx_note_ctx log{t.chan(), kGeom};
         // The header dies with the lambda, which is fine: the record is copied into the request.
         std::vector<u8> h = note(40);
         return qtx_ll_append_note(&log, h.data(), 40, QTX_LL_HEAD_INSERT | QTX_LL_GROOMER, nullptr, nullptr);
     },
     QTX_REQ_APPEND, 0x6040 | 0x800 | 0x8000 | 0x480, QTX_FMT_RAW, 40, QTX_LEB_NONE, 0, 1, false, false},
};

// Every operation's request as it reaches the pipeline; its status comes back to the caller and
// its request goes back to the pool.
TEST_F(BuilderTest, EachOperationBuildsItsRequest) {
    for (const OpCase &c : kOps) {
        SCOPED_TRACE(c.name);
        // Leaves only this row's part to be counted below.
        forget_seen();
        // A status the operation would not come up with by itself, so getting it back proves that
        // it came from the pipeline.
        answer([](pellark_request *r) {
            r->status = -1024;
            memset(r->status_area, 0x5A, sizeof r->status_area);
        });
        memset(g_status, 0xEE, sizeof g_status);
        EXPECT_EQ(c.run(*this), -1024);
        auto s = seen();
        ASSERT_EQ(s.size(), 1u);
        const pellark_request &r = s[0].req;
        EXPECT_EQ(r.type, c.type);
        // Submission adds these three. A request that travels alone is both head and tail of its
        // chain, and the next check demands all of them.
        EXPECT_EQ(r.flags & ~(QTX_REQF_HEAD | QTX_REQF_TAIL | QTX_REQF_QUEUED), c.flags);
        EXPECT_EQ(r.flags & (QTX_REQF_HEAD | QTX_REQF_TAIL | QTX_REQF_QUEUED),
                  QTX_REQF_HEAD | QTX_REQF_TAIL | QTX_REQF_QUEUED);
        EXPECT_EQ(r.data_format, c.format);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.leb, c.leb);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.sync_mode, c.sync_mode);
        EXPECT_NE(r.submit_usec, 0u);
        if (c.own_buffer) {
            // Each piece must start where the one before ended. With pieces of 4096 bytes the
            // 16,384-byte program walks through 0, 4096, 8192 and 12288, and the sum must come to
            // the full length, so neither a gap nor a missing tail gets by.
            u32 total = 0;
            for (auto &piece : s[0].pieces) {
                EXPECT_EQ(piece.page, kqtx_page_from_virt(buf_ + total));
                EXPECT_EQ(piece.offset, (u32)((uintptr_t)(buf_ + total) % 4096));
                total += piece.length;
            }
            EXPECT_EQ(total, c.length);
        }
        if (c.status_out) {
            // Cleared before the request went out, copied back after; nothing past it touched.
            for (u32 i = 0; i < QTX_REQ_STATUS_BYTES; i++) EXPECT_EQ(g_status[i], 0x5A) << i;
            // The first byte past the status area still has the fill from before the call.
            EXPECT_EQ(g_status[QTX_REQ_STATUS_BYTES], 0xEE);
        }
        expect_pool_full();
    }
    EXPECT_EQ(c_->doubles(), 0);
}

TEST_F(BuilderTest, OperationsCarryTheirExtrasToThePipeline) {
    // A raw read points its callback argument at the buffer.
    ASSERT_EQ(qtx_ll_read_raw(chan(), qtx_log_addr{0, 1, 0}, buf_, 64, 0), 0);
    // An inline note maps the request's own area.
    qtx_note_ctx log{chan(), kGeom};
    std::vector<u8> h = note(48);
    ASSERT_EQ(qtx_ll_append_note(&log, h.data(), 48, 0, nullptr, nullptr), 0);
    // The append-point family carries the log's packet geometry.
    ASSERT_EQ(qtx_ll_close_append_point(chan(), &kGeom, 4, nullptr), 0);
    ASSERT_EQ(qtx_ll_append_message(chan(), &kGeom, nullptr, buf_, 512, 0), 0);
    // These calls wait for their completion, so the parts were recorded in the order of the calls.
    auto s = seen();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].req.cb_arg, buf_);
    EXPECT_EQ(memcmp(s[1].req.inline_buf, h.data(), 48), 0);
    ASSERT_EQ(s[1].pieces.size(), 1u);
    // Compared with the live request's address; the recorded copy's inline area is somewhere else.
    EXPECT_EQ(s[1].pieces[0].page, kqtx_page_from_virt(s[1].at->inline_buf));
    EXPECT_EQ(s[1].pieces[0].offset, (u32)((uintptr_t)s[1].at->inline_buf % 4096));
    EXPECT_EQ(s[1].pieces[0].length, 48u);
    EXPECT_EQ(s[1].req.packet_addr, kNoteAddr);
    EXPECT_EQ(s[2].req.geom.desc, kGeom.desc);
    EXPECT_EQ(s[2].req.geom.packet_size, 512u);
    EXPECT_EQ(s[3].req.geom.raw_packet_size, 520u);
    // Mode 0 is a real choice and arrives as 0, not as the default 1.
    EXPECT_EQ(s[3].req.sync_mode, 0u);
}

// The address the pipeline reports comes back; a note never writes outside the caller's address.
TEST_F(BuilderTest, ReportedAddressesComeBack) {
    // The reported place differs from whatever the calls below ask for, so a result that merely
    // echoed the request would fail. The status is left alone and the calls succeed.
    answer([](pellark_request *r) {
        r->offset = 81920;
        r->leb = 11;
        r->tag = 4;
    });
    qtx_log_addr out{};
    ASSERT_EQ(qtx_ll_set_append_point(chan(), qtx_log_addr{0, 5, 0}, &out), 0);
    EXPECT_EQ(out.offset, 81920u);
    EXPECT_EQ(out.leb, 11u);
    EXPECT_EQ(out.tag, 4u);

    // Marker words on both sides of the address catch a write that is larger than the address
    // itself.
    struct {
        u32 before = 0xDEADBEEF;
        qtx_log_addr addr{};
        u32 after = 0xFEEDFACE;
    } guarded;
    qtx_note_ctx log{chan(), kGeom};
    std::vector<u8> h = note(40);
    ASSERT_EQ(qtx_ll_append_note(&log, h.data(), 40, 0, &guarded.addr, nullptr), 0);
    EXPECT_EQ(guarded.addr.offset, 81920u);
    EXPECT_EQ(guarded.addr.leb, 11u);
    EXPECT_EQ(guarded.addr.tag, 4u);
    EXPECT_EQ(guarded.before, 0xDEADBEEFu);
    EXPECT_EQ(guarded.after, 0xFEEDFACEu);

    // Cleared, or the 11 left by the first call would satisfy the check.
    out = {};
    ASSERT_EQ(qtx_ll_append_message(chan(), &kGeom, &out, buf_, 4096, 1), 0);
    EXPECT_EQ(out.leb, 11u);
    u16 leb = 0;
    ASSERT_EQ(qtx_ll_advance_append_point(chan(), &kGeom, 6, &leb), 0);
    EXPECT_EQ(leb, 11u);
}

TEST_F(BuilderTest, AFailedCloseStillReportsTheLebItCarriedBack) {
    answer([](pellark_request *r) {
        r->status = -EIO;
        r->leb = 9;
    });
    // Three different values keep the sources apart: 0 was here before, 6 is asked for and 9 is
    // reported. The LEB is stored although the call returns an error, so callers may find it
    // changed after a failure.
    u16 leb = 0;
    EXPECT_EQ(qtx_ll_close_append_point(chan(), &kGeom, 6, &leb), -EIO);
    EXPECT_EQ(leb, 9u);
    expect_pool_full();
}

TEST_F(BuilderTest, ACompletionHookRunsOnce) {
    // Static because the hook is passed as a captureless lambda, and set to 0 below so that a
    // repeated run starts afresh.
    static std::atomic<int> calls;
    calls = 0;
    nexora_ioctx *ctx = qtx_request_get(chan(), 0);
    pellark_request *r = ctx->request;
    r->type = QTX_REQ_BARRIER;
    // The call also gives the request back, as the full pool below shows without a put here. The
    // hook has run by the time it returns.
    EXPECT_EQ(qtx_ll_issue_sync(ctx, nullptr, nullptr, [](pellark_request *, qtx_req_list *, u64, u16) { calls++; }),
              0);
    EXPECT_EQ(calls.load(), 1);
    expect_pool_full();
}

TEST_F(BuilderTest, APacketReadRunsItsCallbackWithoutWaiting) {
    static std::atomic<int> calls;
    static std::atomic<int> status;
    calls = 0;
    auto cb = [](pellark_request *head, qtx_req_list *, u64, u16) {
        // Stored before the count goes up, so a test that has seen the count can rely on the
        // status.
        status = head->status;
        calls++;
    };
    int arg = 0;
    // A return of 0 says only that the read was sent; its outcome is known from the callback.
    ASSERT_EQ(qtx_ll_read_packets_async(chan(), qtx_log_addr{16384 * 3, 1, 0}, &kGeom, buf_, 4, 0x123456, 0x90, cb,
                                        &arg, 7),
              0);
    ASSERT_TRUE(reqtest::until([] { return calls == 1; }));
    EXPECT_EQ(status.load(), 0);
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    const pellark_request &r = s[0].req;
    EXPECT_EQ(r.type, QTX_REQ_READ);
    EXPECT_EQ(r.data_format, QTX_FMT_PACKETS);
    // Four packets are 2048 bytes of sectors, although each one takes 520 on the media.
    EXPECT_EQ(r.length, 4u * 512);
    EXPECT_EQ(r.packet_count, 4u);
    EXPECT_EQ(r.packet_addr, 0x123456u);
    EXPECT_EQ(r.packet_type, 0x90u);
    EXPECT_EQ(r.geom.raw_packet_size, 520u);
    EXPECT_EQ(r.cb_arg, &arg);
    EXPECT_EQ(r.cb_arg2, 7u);
    // Nobody waits for or holds on to this request, so it has to find its own way back to the pool
    // after the callback.
    EXPECT_EQ(r.flags & (QTX_REQF_WAITER | QTX_REQF_KEEP), 0u);
    EXPECT_EQ(r.queue_kind, QTX_QUEUE_BANK);
    // The offset is 3 * 16384, three pages into the LEB, which lands on bank 3.
    EXPECT_EQ(r.bank, 3u);
    expect_pool_full();

    // A refusal by validation comes through the callback as well, once.
    calls = 0;
    // LEB 200 is past the last one. The call still returns 0, so a caller must not treat that as
    // success, nor handle the failure a second time.
    ASSERT_EQ(qtx_ll_read_packets_async(chan(), qtx_log_addr{0, 200, 0}, &kGeom, buf_, 1, 1, 0x90, cb, &arg, 0), 0);
    ASSERT_TRUE(reqtest::until([] { return calls == 1; }));
    EXPECT_EQ(status.load(), -EIO);
    expect_pool_full();
    // Looked at again once the request is back in the pool, when a second callback would have been
    // counted.
    EXPECT_EQ(calls.load(), 1);
}

// Refusals before any request is taken, by validation, and for a buffer that cannot be mapped.
TEST_F(BuilderTest, Refusals) {
    // Ordinary heap memory, which the operations cannot map.
    std::vector<u8> unbacked(8192);
    qtx_note_ctx log{chan(), kGeom};
    std::vector<u8> h = note(40);
    // Makes LEB 2 unreadable for one of the cases; the channel is built anew for each test, so
    // nothing restores it.
    p_->channel().rec(2)->state = QTX_LEB_RETIRED;
    // Three kinds of refusal. Bad arguments and unmapped memory return straight away and nothing
    // is submitted, whereas a bad LEB is found by validation and goes through the pipeline. The
    // arguments isolate one check each: offset 4 fails the alignment, offset 8 passes it so that
    // the size of 12 is what fails.
    struct {
        const char *name;
        std::function<int()> run;
        int rc;
        const char *message;  // "" for none
        // Whether a part reaches the completer at all.
        bool submitted;
    } cases[] = {
        {"unaligned read", [&] { return qtx_ll_read_raw(chan(), qtx_log_addr{4, 3, 0}, buf_, 64, 0); }, -EINVAL,
         "<3>qtxerr unaligned read: 3:4", false},
        {"read of an odd size", [&] { return qtx_ll_read_raw(chan(), qtx_log_addr{8, 3, 0}, buf_, 12, 0); }, -EINVAL,
         "<3>qtxerr invalid size: 12", false},
        {"message of an odd size",
         [&] { return qtx_ll_append_message(chan(), &kGeom, nullptr, buf_, 12, 1); }, -EINVAL,
         "<3>qtxerr zpn0: invalid length 12 on message", false},
        {"note too short", [&] { return qtx_ll_append_note(&log, h.data(), 4, 0, nullptr, nullptr); }, -EINVAL, "",
         false},
        {"note too long",
         [&] {
             // Really as long as claimed, so only the limit of the inline area is at stake.
             std::vector<u8> big = note(QTX_REQ_INLINE_BYTES + 8);
             return qtx_ll_append_note(&log, big.data(), QTX_REQ_INLINE_BYTES + 8, 0, nullptr, nullptr);
         },
         -EINVAL, "", false},
        {"read of a retired LEB", [&] { return qtx_ll_read_raw(chan(), qtx_log_addr{0, 2, 0}, buf_, 64, 0); }, -EIO,
         "zpn0: request read", true},
        {"read past the last LEB", [&] { return qtx_ll_read_raw(chan(), qtx_log_addr{0, 200, 0}, buf_, 64, 0); },
         -EIO, "zpn0: request read", true},
        {"read into unmapped memory",
         [&] { return qtx_ll_read_raw(chan(), qtx_log_addr{0, 1, 0}, unbacked.data(), 64, 0); }, -EFAULT, "", false},
        {"program from unmapped memory",
         [&] { return qtx_ll_program_page(chan(), qtx_log_addr{0, 1, 0}, unbacked.data(), 64, nullptr); }, -EFAULT,
         "", false},
        {"message from unmapped memory",
         [&] { return qtx_ll_append_message(chan(), &kGeom, nullptr, unbacked.data(), 64, 1); }, -EFAULT, "", false},
        {"packet read into unmapped memory",
         [&] {
             // An unmapped buffer is refused by the return value, unlike a validation failure,
             // which comes through the callback; there is no callback here to run.
             return qtx_ll_read_packets_async(chan(), qtx_log_addr{0, 1, 0}, &kGeom, unbacked.data(), 2, 1, 0x90,
                                              nullptr, nullptr, 0);
         },
         -EFAULT, "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        forget_seen();
        // Lets the message be counted for this case alone.
        hostctl::log_clear();
        EXPECT_EQ(c.run(), c.rc);
        if (*c.message) {
            auto lines = qtxtest::log_matching(c.message);
            ASSERT_EQ(lines.size(), 1u);
        }
        if (c.submitted) {
            // Refused by validation: completed as a failed no-op, through the pipeline.
            auto s = seen();
            ASSERT_EQ(s.size(), 1u);
            // A refused request becomes a no-op that keeps its error and still completes, which is
            // what wakes the waiting caller.
            EXPECT_EQ(s[0].req.type, QTX_REQ_NOOP);
            EXPECT_EQ(s[0].req.status, c.rc);
            // -5 is -EIO, the code both submitted cases expect.
            EXPECT_NE(qtxtest::log_matching(" failed -5").size(), 0u);
        } else {
            EXPECT_TRUE(seen().empty());
        }
        // A refusal after the request was taken, as with unmapped memory, must give it back too.
        expect_pool_full();
    }
}

// A channel that went bad gives no request: every operation says -EIO, not a shortage; without a
// pool they say -ENOMEM.
TEST_F(BuilderTest, ABadChannelFailsEveryOperationWithEio) {
    qtx_note_ctx log{chan(), kGeom};
    std::vector<u8> h = note(40);
    // The arguments would be accepted on a working channel, so only the state of the channel or
    // the lack of a pool can refuse them. The same list is run for both.
    std::vector<std::function<int()>> ops = {
        [&] { return qtx_ll_erase_leb(chan(), 3, nullptr, 0); },
        [&] { return qtx_ll_program_page(chan(), qtx_log_addr{0, 1, 0}, buf_, 64, nullptr); },
        [&] { return qtx_ll_set_append_point(chan(), qtx_log_addr{0, 1, 0}, nullptr); },
        [&] { return qtx_ll_barrier(&log, 0); },
        [&] { return qtx_ll_close_append_point(chan(), &kGeom, 1, nullptr); },
        [&] { return qtx_ll_advance_append_point(chan(), &kGeom, 1, nullptr); },
        [&] { return qtx_ll_read_raw(chan(), qtx_log_addr{0, 1, 0}, buf_, 64, 0); },
        [&] { return qtx_ll_append_message(chan(), &kGeom, nullptr, buf_, 64, 1); },
        [&] { return qtx_ll_append_note(&log, h.data(), 40, 0, nullptr, nullptr); },
        [&] {
            return qtx_ll_read_packets_async(chan(), qtx_log_addr{0, 1, 0}, &kGeom, buf_, 1, 1, 0x90, nullptr, nullptr,
                                             0);
        },
    };
    p_->set_bad();
    for (size_t i = 0; i < ops.size(); i++) EXPECT_EQ(ops[i](), -EIO) << i;
    // Running again, so that the second pass meets the missing pool and not the bad state.
    p_->set_state(NEXORA_CHANNEL_RUNNING);
    // The completer is stopped before the pool is taken away from under it. TearDown's own reset
    // then finds nothing to do.
    c_.reset();
    qtx_req_pool_destroy(chan());
    for (size_t i = 0; i < ops.size(); i++) EXPECT_EQ(ops[i](), -ENOMEM) << i;
    // Neither pass got as far as the pipeline.
    EXPECT_TRUE(seen().empty());
}

}  // namespace
