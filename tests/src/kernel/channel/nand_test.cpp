// NAND bank commands against the board model: what the erase and program builders queue on the
// command ring, as the model's controller executes it, the report-bit rule of bank commands,
// and the strobe sequences of direct NAND access.
#include <memory>
#include <vector>

#include "../adapter/board_slot.h"
#include "board/plug.h"
#include "chan_fixture.h"
#include "channel/hw.h"
#include "channel/lebmap.h"
#include "channel/nand.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/pci.h"

namespace {

using namespace qtxboard;
using chantest::Channel;

// One register write as the tests compare it. EXPECT_EQ on vectors of these checks order and count
// as well as contents, so a missing, extra or swapped ring entry fails a test.
struct write_op {
    uint32_t reg;
    uint32_t value;
    bool operator==(const write_op &o) const { return reg == o.reg && value == o.value; }
};
// Lets gtest print a mismatch in hex, the form in which the expected values are written below.
std::ostream &operator<<(std::ostream &os, const write_op &w) {
    return os << std::hex << "{0x" << w.reg << ", 0x" << w.value << "}";
}

// Holds the board slot and the channel on top of it. Tests call plug() themselves rather than
// getting it from SetUp, because the plane layout differs between them and one test plugs twice.
class NandTest : public chantest::ChannelTest {
  protected:
    void TearDown() override {
        unplug();
        ChannelTest::TearDown();
    }

    // Builds the stack from the bottom up: board slot, channel, register pointer, command rings,
    // then the NAND parameters that the builders read. The rows expected below follow from these
    // parameters, so changing one changes the expected values throughout.
    void plug(chantest::Layout l = {}) {
        nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
        board_desc d{};
        slot_ = std::make_unique<chanboard::board_slot>(d);
        ASSERT_TRUE(slot_->ok());
        ch_ = std::make_unique<Channel>();
        ASSERT_EQ(ch_->build(l), 0);
        chan()->regs = slot_->regs();
        ASSERT_EQ(qtx_chan_rings_alloc(chan(), slot_->pci()), 0);
        qtx_chan_rings_program(chan());
        qtx_nand_chan &n = chan()->nand;
        // A row is the block number shifted left by 7 with the page row below it: block 3, page
        // row 0 gives 0x180.
        n.page_addr_bits = 7;
        n.extra_row_bits = 12;
        n.page_shift = 3;
        // Banks 4 to 7 lie on the second chip, and their rows carry bit 20.
        n.cs_boundary = 4;
        n.cs_bit = 1u << 20;
        n.plane_mode = l.planes == 2 ? 1 : 0;
        // Bringing up the rings leaves writes of its own in the trace. Dropping them here leaves a
        // test with only what it caused itself.
        m().trace_clear();
    }
    // Takes the stack down in reverse: the rings were allocated on the slot's PCI device and the
    // channel's registers point into the slot, so the slot goes last. Calling it again is
    // harmless, since ch_ is null by then; the program test relies on this when TearDown follows
    // its own unplug().
    void unplug() {
        if (ch_ && chan()->rings) {
            chan()->rings->held = 0;
            EXPECT_EQ(qtx_chan_rings_free(chan()), 0);
        }
        if (ch_) ch_->teardown();
        ch_.reset();
        slot_.reset();
    }

    nexora_channel *chan() { return ch_->get(); }
    board &m() { return slot_->model(); }

    // Rings the doorbell and gives the entries the controller executed, in order.
    std::vector<write_op> executed() {
        // Builders only queue entries; the controller runs them once the doorbell rings, so it
        // must come before the trace is read. The trace is not cleared here: a second call returns
        // the earlier entries again unless the test clears it in between.
        qtx_cmd_ring_doorbell(chan());
        std::vector<write_op> out;
        for (auto &e : m().trace())
            if (e.op == trace_entry::ring) {
                EXPECT_EQ(e.win, window::controller);
                out.push_back({e.reg, static_cast<uint32_t>(e.value)});
            }
        return out;
    }
    // The host's direct writes to one controller register.
    std::vector<uint32_t> direct_writes(uint32_t reg) {
        // Filters on BAR writes, which keeps out entries that the controller executed from the
        // ring. Like executed(), it covers everything since the last trace_clear().
        std::vector<uint32_t> out;
        for (auto &e : m().trace())
            if (e.space == trace_entry::bar && e.op == trace_entry::write && e.win == window::controller && e.reg == reg)
                out.push_back(static_cast<uint32_t>(e.value));
        return out;
    }

    // Appends the three row cycles, low byte first, each byte copied to all four byte lanes. Row
    // 0x100180 becomes 0x80808080, 0x01010101, 0x10101010.
    static void row(std::vector<write_op> &w, uint32_t reg, uint32_t r) {
        for (int i = 0; i < 3; ++i) w.push_back({reg, ((r >> (8 * i)) & 0xFF) * 0x01010101u});
    }

    std::unique_ptr<chanboard::board_slot> slot_;
    std::unique_ptr<Channel> ch_;
};

// With one plane, a bank's erase takes five entries: three row cycles, the pad mask and the
// command word.
TEST_F(NandTest, EraseQueuesRowCyclesMaskAndAReportingWordPerBank) {
    plug();
    ch_->retire_pad(3, 5, 2);  // the mask follows the map
    pellark_request req{};
    qtx_nand_erase_build(chan(), &req, 3);
    std::vector<write_op> want;
    for (uint32_t b = 0; b < 8; ++b) {
        // Block 3 at page row 0 is 0x180; from bank 4 on, the chip bit makes it 0x100180.
        uint32_t r = (3u << 7) | (b >= 4 ? 1u << 20 : 0);
        row(want, 0x910 + 32 * b + 0xc, r);
        want.push_back({0x194, ch_->rec(3)->chip_mask[b][0]});
        want.push_back({0x190, 0x7effff3u | 0x10 | b << 28});
    }
    // Nine pads give a full mask of 0x1FF; retiring pad 2 clears bit 2 and leaves 0x1FB. Only bank
    // 5 of this block is affected.
    EXPECT_EQ(ch_->rec(3)->chip_mask[5][0], 0x1FBu);
    EXPECT_EQ(executed(), want);
    for (uint32_t b = 0; b < 8; ++b) {
        EXPECT_EQ(chan()->nand.bank[b].op_state, QTX_BANK_ERASE);
        EXPECT_EQ(chan()->nand.bank[b].issued, 1u);
        // The erase word asks for a report, so the reported count catches up with the issued count
        // at once.
        EXPECT_EQ(chan()->nand.bank[b].reported, 1u);
        EXPECT_EQ(req.used_res[QTX_RES_BANK_CMD + b], 1u);
        // Row cycles are what is charged as parameters: three per bank, with the mask write not
        // counted.
        EXPECT_EQ(req.used_res[QTX_RES_BANK_PARAM + b], 3u);
        EXPECT_EQ(req.bank_end[b], 1u);
    }
}

TEST_F(NandTest, AnEraseOfAllPadsIgnoresTheMap) {
    plug();
    ch_->retire_pad(3, 0, 1);
    pellark_request req{};
    // With this flag the erase addresses retired pads too, so bank 0 must get 0x1FF although its
    // pad 1 is retired.
    req.flags = QTX_REQF_EBHDR_READ;
    qtx_nand_erase_build(chan(), &req, 3);
    auto run = executed();
    ASSERT_EQ(run.size(), 8u * 5);
    // Index 3 of a bank's five entries is the mask, right after the row cycles.
    for (uint32_t b = 0; b < 8; ++b) EXPECT_EQ(run[5 * b + 3], (write_op{0x194, 0x1FF})) << b;
}

TEST_F(NandTest, TwoPlaneEraseInPlaneMode2ReducesTheFirstRowToTheMBit) {
    chantest::Layout l;
    l.planes = 2;
    plug(l);
    chan()->nand.plane_mode = 2;
    chan()->nand.block_base = 1024;
    qtx_nand_erase_build(chan(), nullptr, 3);
    auto run = executed();
    // Nine entries per bank: three row cycles for each of two planes, two masks and a single
    // command word.
    ASSERT_EQ(run.size(), 8u * 9);
    // Block (3 + 1024) x 2 = 2054: its row 0x40300 keeps only bit 18; plane B gains bit 7.
    for (uint32_t b = 0; b < 8; ++b) {
        uint32_t c = b >= 4 ? 1u << 20 : 0;
        std::vector<write_op> want;
        row(want, 0x910 + 32 * b + 0xc, 0x40000u | c);
        row(want, 0x910 + 32 * b + 0xc, (2055u << 7 | 0x80) | c);
        // With two planes, the first plane's mask goes to 0x18c and the second's to 0x194, the
        // register that a single-plane erase uses for its only mask.
        want.push_back({0x18c, ch_->rec(3)->chip_mask[b][0]});
        want.push_back({0x194, ch_->rec(3)->chip_mask[b][1]});
        want.push_back({0x190, 0x7effff7u | 0x10 | b << 28});
        EXPECT_EQ(std::vector<write_op>(run.begin() + 9 * b, run.begin() + 9 * b + 9), want) << b;
    }
}

TEST_F(NandTest, PageProgramStagesItsRowThenTheMarkerFollows) {
    for (int cached : {0, 1}) {
        SCOPED_TRACE(cached);
        // Each pass gets a fresh channel, so bank state and counters from the uncached program
        // cannot leak into the cached one.
        plug();
        u32 bytes[2] = {};
        qtx_span_writes spans{};
        // Page 13 of LEB 2: bank 5, page row 1, on the second chip.
        ASSERT_EQ(qtx_nand_program_spans(chan(), 2, 13, bytes, &spans), 0);
        ASSERT_GT(bytes[0], 0u);
        qtx_flush_res rec{};
        rec.cached = static_cast<u8>(cached);
        // The allowance is exactly what a single-plane program needs, one command word and three
        // row cycles, so the "too many resources" message must stay out of the log.
        rec.allowed_cmd = 1;
        rec.allowed_param = 3;
        // The page address packs the page number above bit 16 and the LEB below it.
        ASSERT_EQ(qtx_nand_program_build(chan(), &rec, 13u << 16 | 2), 0);
        qtx_program_sequence_mark(chan(), &rec);
        std::vector<write_op> want;
        for (u32 i = 0; i < spans.count; ++i) want.push_back({spans.w[i].reg, spans.w[i].value});
        want.push_back({0xd04, bytes[0] / chan()->geom.pad_bytes});
        // Page 13 is 8 + 5, hence page row 1 of bank 5. The row is 0x100 | 1 plus the chip bit,
        // 0x100101, staged as 0x01010101, 0x01010101, 0x10101010.
        uint32_t r = 2u << 7 | 1 | 1u << 20;
        for (int i = 0; i < 3; ++i) want.push_back({0xdc0 + 4u * i, ((r >> (8 * i)) & 0xFF) * 0x01010101u});
        want.push_back({0xdb8, ch_->rec(2)->chip_mask[5][0]});
        // Cached and uncached programs differ only in the low bits of this word; the entries
        // before it are the same.
        want.push_back({0xd00, (cached ? 0x7effffeu : 0x7effff1u) | 5u << 28});
        // This last entry comes from qtx_program_sequence_mark, so the marker has to be queued
        // after the program word it follows.
        want.push_back({0xd0c, 55});
        EXPECT_EQ(executed(), want);
        EXPECT_EQ(rec.used_cmd, 1u);
        EXPECT_EQ(rec.used_param, 3u);
        EXPECT_EQ(rec.bank_count, 1u);
        EXPECT_EQ(chan()->nand.bank[5].op_state, QTX_BANK_PROGRAM);
        EXPECT_TRUE(qtxtest::log_matching("too many resources").empty());
        unplug();
    }
}

TEST_F(NandTest, TwoPlaneProgramUsesOneWordAndStagesBothPlanes) {
    chantest::Layout l;
    l.planes = 2;
    plug(l);
    u32 bytes[2] = {};
    qtx_span_writes spans{};
    ASSERT_EQ(qtx_nand_program_spans(chan(), 2, 1, bytes, &spans), 0);
    qtx_flush_res rec{};
    rec.cached = 1;
    rec.allowed_cmd = 1;
    // Two planes stage two rows of three cycles, so the parameter allowance doubles while one
    // command word still suffices.
    rec.allowed_param = 6;
    ASSERT_EQ(qtx_nand_program_build(chan(), &rec, 1u << 16 | 2), 0);
    auto run = executed();
    // The span registers come first and are cut off here, leaving lengths, rows, masks and the
    // word.
    std::vector<write_op> tail(run.begin() + spans.count, run.end());
    std::vector<write_op> want = {{0xd04, bytes[0]}, {0xd08, bytes[1]}};
    // LEB 2 pairs blocks 4 and 5: rows 0x200 and 0x280, staged at indexes 0-2 and 3-5.
    for (uint32_t i = 0; i < 3; ++i) want.push_back({0xdc0 + 4 * i, (((4u << 7) >> (8 * i)) & 0xFF) * 0x01010101u});
    for (uint32_t i = 0; i < 3; ++i) want.push_back({0xdcc + 4 * i, (((5u << 7) >> (8 * i)) & 0xFF) * 0x01010101u});
    // The first plane's mask goes to 0xdbc and the second's to 0xdb8, which is the mask register
    // of a single-plane program.
    want.push_back({0xdbc, ch_->rec(2)->chip_mask[1][0]});
    want.push_back({0xdb8, ch_->rec(2)->chip_mask[1][1]});
    want.push_back({0xd00, 0x7effff6u | 1u << 28});
    EXPECT_EQ(tail, want);
}

TEST_F(NandTest, AProgramBeyondItsFlushRecordAllowanceIsReported) {
    plug();
    qtx_flush_res rec{};
    rec.allowed_cmd = 1;
    // One less than the three row cycles the program needs. The build still succeeds and records
    // what it really used; the overrun is only logged.
    rec.allowed_param = 2;
    ASSERT_EQ(qtx_nand_program_build(chan(), &rec, 0u << 16 | 2), 0);
    EXPECT_EQ(rec.used_param, 3u);
    EXPECT_TRUE(qtxtest::log_has_in_order(
        {"<3>qtxerr zpn0: Flush record used too many resources 3 of type "}));
    // A page without a map record queues nothing.
    executed();
    // The first program has been drained by now; clearing its entries lets the empty result below
    // speak for the refused page alone.
    m().trace_clear();
    EXPECT_EQ(qtx_nand_program_build(chan(), &rec, 0u << 16 | 999), -EINVAL);
    EXPECT_TRUE(executed().empty());
}

TEST_F(NandTest, ReadsAskForAReportOnlyPastFiftyCommandsSinceTheLast) {
    plug();
    struct step {
        uint32_t reads;      // reads issued after the bank's last report
        bool last_reports;   // whether the last of them carries the report bit
    };
    // A read reports when more than fifty commands have been issued since the last report. The
    // 50th stays silent and the 51st asks; the 52nd is silent again because the 51st restarted the
    // count.
    for (step s : {step{1, false}, step{49, false}, step{50, false}, step{51, true}, step{52, false}}) {
        SCOPED_TRACE(s.reads);
        qtx_bank_sequence_point(chan(), nullptr, 2);  // reports: the count restarts
        u32 word = 0;
        for (uint32_t i = 0; i < s.reads; ++i) word = qtx_bank_cmd_count(chan(), nullptr, 2, QTX_BANK_CMD_READ, 0);
        EXPECT_EQ((word & QTX_BANK_CMD_REPORT) != 0, s.last_reports);
        // Apart from the report bit the word must not change: the read command with the bank
        // number from bit 28 up.
        EXPECT_EQ(word & ~QTX_BANK_CMD_REPORT, QTX_BANK_CMD_READ | 2u << 28);
    }
    // The 51st reported: the next fifty do not.
    qtx_bank_sequence_point(chan(), nullptr, 2);
    int reports = 0;
    for (int i = 0; i < 102; ++i)
        reports += (qtx_bank_cmd_count(chan(), nullptr, 2, QTX_BANK_CMD_READ, 0) & QTX_BANK_CMD_REPORT) != 0;
    // Out of 102 reads, the 51st and the 102nd report.
    EXPECT_EQ(reports, 2);
    // Counting wraps with the counters.
    chan()->nand.bank[3].issued = 0xFFFFFFF0u;
    // Both counters start 16 below the wrap. After fifty reads the issued count has wrapped to
    // 0x22, yet the unsigned difference is still 50, so only the next read reports.
    chan()->nand.bank[3].reported = 0xFFFFFFF0u;
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(qtx_bank_cmd_count(chan(), nullptr, 3, QTX_BANK_CMD_READ, 0) & QTX_BANK_CMD_REPORT, 0u);
    EXPECT_NE(qtx_bank_cmd_count(chan(), nullptr, 3, QTX_BANK_CMD_READ, 0) & QTX_BANK_CMD_REPORT, 0u);
}

TEST_F(NandTest, AddressCyclesOfThePlaneModes) {
    chantest::Layout l;
    l.planes = 2;
    plug(l);
    const uint32_t reg = 0x910 + 32 * 1 + 0xc;
    // Turns a raw page offset into a column by dividing by the number of data pads, since the
    // bytes are spread across them. Offset 8 * 300 is column 300, 0x12C, sent low byte first as
    // 0x2C2C2C2C and 0x01010101.
    auto col = [&](std::vector<write_op> &w, uint32_t skip) {
        uint32_t c = skip / chan()->geom.data_pads;
        w.push_back({reg, (c & 0xFF) * 0x01010101u});
        w.push_back({reg, ((c >> 8) & 0xFF) * 0x01010101u});
    };
    // LEB 3 pairs blocks 6 and 7, and page 17 is 2 * 8 + 1. The two rows are 0x302 and 0x382.
    const uint32_t a = 6u << 7 | 2, b = 7u << 7 | 2;  // LEB 3, page 17: row 2 of bank 1
    {
        SCOPED_TRACE("general, both planes");
        qtx_nand_addr_cycles(chan(), 8 * 300, 8 * 5, 3, 17, 1, 1, 1, 1, 0);
        std::vector<write_op> want;
        col(want, 8 * 300);
        row(want, reg, a);
        col(want, 8 * 5);
        row(want, reg, b);
        EXPECT_EQ(executed(), want);
        // Two column and three row cycles for each plane.
        EXPECT_EQ(chan()->nand.cycles, 10u);
    }
    {
        SCOPED_TRACE("columns only");
        m().trace_clear();
        qtx_nand_addr_cycles(chan(), 8 * 2, 0, 3, 17, 1, 1, 0, 0, 0);
        std::vector<write_op> want;
        col(want, 8 * 2);
        EXPECT_EQ(executed(), want);
    }
    {
        SCOPED_TRACE("plane mode 3");
        m().trace_clear();
        // Plane mode 3 first sends both rows, then column, row and column again for each plane in
        // turn, which makes twenty cycles.
        qtx_nand_addr_cycles_pm3(chan(), 8, 16, 3, 17, 1);
        std::vector<write_op> want;
        row(want, reg, a);
        row(want, reg, b);
        col(want, 8);
        row(want, reg, a);
        col(want, 8);
        col(want, 16);
        row(want, reg, b);
        col(want, 16);
        EXPECT_EQ(executed(), want);
    }
    {
        SCOPED_TRACE("plane mode 2");
        m().trace_clear();
        chan()->nand.block_base = 1024;  // rows with bit 18 set
        uint32_t ra = 2054u << 7 | 2, rb = 2055u << 7 | 2, mb = 1u << 18, p = 1u << 7;
        // Here the first column of each plane is sent as zero with a reduced row, and the real
        // column follows the row. Only plane B's opening row is sent with its block and page bits
        // intact.
        qtx_nand_addr_cycles_pm2(chan(), 8, 16, 3, 17, 1);
        std::vector<write_op> want;
        row(want, reg, ra & mb);
        row(want, reg, rb | p);
        col(want, 0);
        row(want, reg, ra & mb);
        col(want, 8);
        col(want, 0);
        row(want, reg, (rb & mb) | p);
        col(want, 16);
        EXPECT_EQ(executed(), want);
        EXPECT_EQ(want.size(), 20u);
    }
}

// The entries a read queues after its span registers, for a single-plane bank 1 read of LEB 2,
// page 9 (page row 1), from raw offset `skip`.
class NandReadTest : public NandTest {
  protected:
    // Page 9 is 8 + 1: page row 1 of bank 1.
    static constexpr uint32_t kBank = 1, kPage = 9;
    static constexpr uint32_t kReg = 0x910 + 32 * kBank + 0xc;

    pellark_request req_{};
    int eb_calls_ = 0, eb_hold_ = -1;

    // Clears the trace first, so the result holds only what is executed during this call. The
    // flags are replaced on each call, but req_ itself persists, so usage counts and substitute
    // pads carry over from one read to the next.
    std::vector<write_op> read(uint64_t flags = 0, uint32_t raw = chantest::kChunkRaw) {
        m().trace_clear();
        req_.flags = flags;
        EXPECT_EQ(qtx_nand_read_build(chan(), &req_, qtx_page_addr_pack(qtx_page_addr_make(2, kPage, 0)), raw), 0);
        return executed();
    }
    // The entries from the first read length on.
    static std::vector<write_op> from_length(const std::vector<write_op> &run) {
        // Register 0x180 takes the read length, the first entry after the span registers. The
        // result is empty when no read was queued, which callers check before they index into it.
        for (size_t i = 0; i < run.size(); ++i)
            if (run[i].reg == 0x180) return std::vector<write_op>(run.begin() + i, run.end());
        return {};
    }
    // Takes a column that is already divided by the pad count, unlike the raw offset taken by the
    // helper in the address cycle test.
    void col(std::vector<write_op> &w, uint32_t c) {
        w.push_back({kReg, (c & 0xFF) * 0x01010101u});
        w.push_back({kReg, ((c >> 8) & 0xFF) * 0x01010101u});
    }
};

TEST_F(NandReadTest, APageReadQueuesLengthColumnRowMaskAndWord) {
    plug();
    u32 bytes[2] = {}, skips[2] = {};
    qtx_span_writes spans{};
    ASSERT_EQ(qtx_nand_read_spans(chan(), qtx_page_addr_pack(qtx_page_addr_make(2, kPage, 0)), chantest::kChunkRaw,
                                        bytes, skips, 0, &spans), 0);
    auto run = read();
    auto tail = from_length(run);
    ASSERT_GE(run.size(), tail.size() + spans.count);
    // The span registers come right before.
    for (u32 i = 0; i < spans.count; ++i)
        EXPECT_EQ(run[run.size() - tail.size() - spans.count + i], (write_op{spans.w[i].reg, spans.w[i].value}));
    std::vector<write_op> want = {{0x180, bytes[0]}};
    col(want, skips[0] / 8);
    row(want, kReg, 2u << 7 | 1);
    want.push_back({0x194, ch_->rec(2)->chip_mask[kBank][0]});
    // Both pad fields hold 31 when no substitute pad is used; a substitute read puts its pad
    // number in both.
    want.push_back({0x190, 0x7e07c00u | 31u << 5 | 31u << 15 | kBank << 28});
    EXPECT_EQ(tail, want);
    EXPECT_EQ(req_.bank_mask, 1u << kBank);
    // Two column cycles and three row cycles.
    EXPECT_EQ(req_.used_res[QTX_RES_BANK_PARAM + kBank], 5u);
    EXPECT_EQ(req_.win_ecc.end, 1u);
    EXPECT_EQ(chan()->nand.last_read_bank, kBank);
    EXPECT_EQ(qtx_chan_eb_info(chan(), 2)->read_count[kBank], 1u);
}

TEST_F(NandReadTest, ASecondReadOfTheSamePageOnAnIdleBankIsACachedHit) {
    plug();
    chan()->nand.cached_reads = 1;
    // With column-only reads enabled, a hit sends no row cycles: length, two column cycles, mask
    // and word.
    chan()->nand.column_reads = 1;
    auto first = from_length(read());
    ASSERT_FALSE(first.empty());
    auto tail = from_length(read());
    std::vector<write_op> want = {first[0]};
    col(want, 0);
    want.push_back({0x194, ch_->rec(2)->chip_mask[kBank][0]});
    // Bit 3 in the low digit of the word is what tells a cached hit from an array read.
    want.push_back({0x190, 0x7e07c08u | 31u << 5 | 31u << 15 | kBank << 28});
    EXPECT_EQ(tail, want);
    // A hit does not count as a read of the array.
    EXPECT_EQ(qtx_chan_eb_info(chan(), 2)->read_count[kBank], 1u);

    // Without column-only reads the row follows the column.
    chan()->nand.column_reads = 0;
    tail = from_length(read());
    // Eight entries: length, two column cycles, three row cycles, mask and word. The row is back,
    // but the word still marks a hit.
    ASSERT_EQ(tail.size(), 8u);
    EXPECT_EQ(tail[7].value & 0xF, 8u);
    // A substitute-pad read is never a hit, and carries its pad.
    req_.sub_pad[kBank] = 6;
    tail = from_length(read(QTX_REQF_SUB_PAD));
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back(), (write_op{0x190, 0x7e07c00u | 6u << 5 | 6u << 15 | kBank << 28}));
    EXPECT_EQ(tail.size(), 8u);
    // Nor is a read of a bank that erased meanwhile.
    qtx_nand_erase_build(chan(), nullptr, 5);
    tail = from_length(read());
    EXPECT_EQ(tail.back().value & 0xF, 0u);
    EXPECT_EQ(tail.size(), 8u);
}

TEST_F(NandReadTest, TwoPlaneReadInPlaneMode1SendsBothPlanesTwice) {
    chantest::Layout l;
    l.planes = 2;
    plug(l);
    auto tail = from_length(read(0, 2 * chantest::kChunkRaw));
    // Two lengths, twenty address cycles, two masks and the command word, with any span registers
    // already cut off.
    ASSERT_GE(tail.size(), 2u + 20 + 3);
    EXPECT_EQ(tail[1].reg, 0x184u);
    int cycles = 0;
    for (auto &w : tail) cycles += w.reg == kReg;
    // Both planes take ten cycles together, two column and three row each, and the whole sequence
    // is sent twice.
    EXPECT_EQ(cycles, 20);
    EXPECT_EQ(tail[tail.size() - 3].reg, 0x18cu);
    EXPECT_EQ(tail.back(), (write_op{0x190, 0x7e07c05u | 31u << 5 | 31u << 15 | kBank << 28}));
    EXPECT_EQ(chan()->nand.bank[kBank].last_plane, 1u);
}

TEST_F(NandReadTest, ReadDisturbAsksForReclaimAtTheThresholdAndTenPercentPast) {
    plug();
    chan()->nand.read_disturb = 10;
    // The tenth read brings the bank's count to the threshold of 10 and sets the pending flag.
    // Each read must reach the array for this, since a cached hit is not counted.
    for (int i = 0; i < 10; ++i) read();
    EXPECT_NE(qtx_chan_eb_info(chan(), 2)->flags & QTX_EBI_GROOM_PENDING, 0u);
    qtx_chan_eb_info(chan(), 2)->flags = 0;
    // The client callback is a plain function pointer, so its lambda cannot capture and records
    // into static storage. That outlives the test body, hence the clear before use.
    static std::vector<std::pair<u16, int>> calls;
    calls.clear();
    static const qtx_client_ops ops = [] {
        qtx_client_ops o{};
        o.eb_has_errors = [](nexora_channel *, u16 leb, int hold) {
            calls.push_back({leb, hold});
            return 0;
        };
        return o;
    }();
    chan()->client_ops = &ops;
    // These reads take the count from 10 to 15. Ten percent past the threshold is 11, and the
    // client must be asked once, not again on each later read.
    for (int i = 0; i < 5; ++i) read();
    EXPECT_EQ(calls, (std::vector<std::pair<u16, int>>{{2, 1}}));
    EXPECT_EQ(qtx_chan_eb_info(chan(), 2)->flags & QTX_EBI_GROOM_PENDING, 0u);
    chan()->client_ops = nullptr;
}

TEST_F(NandReadTest, APageWithoutAMapRecordQueuesNothing) {
    plug();
    m().trace_clear();
    EXPECT_EQ(qtx_nand_read_build(chan(), &req_, qtx_page_addr_pack(qtx_page_addr_make(999, 0, 0)), 528), -EINVAL);
    EXPECT_TRUE(executed().empty());
}

TEST_F(NandTest, DirectReadStatusAndReadIdStrobes) {
    plug();
    // Bank 3 (numbered from 1): READ STATUS, one read cycle.
    qtx_nand_direct_enable(chan(), 1);
    // A command strobe is four writes with the byte at bits 16 to 23: bit 0 goes up and down while
    // 0x20 is held, then 0x20 is dropped. An address strobe has the same shape with 0x10.
    qtx_nand_direct_cmd(chan(), 3, 0x70);
    // A read cycle is five writes: bit 1 low, held high for three writes, then low again.
    qtx_nand_direct_read_cycle(chan(), 3);
    qtx_nand_direct_enable(chan(), 0);
    const uint32_t b = 3u << 28;
    std::vector<uint32_t> status = {b | 0x700120, b | 0x700121, b | 0x700120, b | 0x700100,
                                    b,            b | 2,        b | 2,        b | 2,
                                    b};
    EXPECT_EQ(direct_writes(0x1784), status);
    EXPECT_EQ(direct_writes(0x1780), (std::vector<uint32_t>{1, 0}));

    m().trace_clear();
    qtx_nand_direct_cmd(chan(), 1, 0x90);
    qtx_nand_direct_addr(chan(), 1, 0x00);
    for (int i = 0; i < 5; ++i) qtx_nand_direct_read_cycle(chan(), 1);
    const uint32_t one = 1u << 28;
    std::vector<uint32_t> id = {one | 0x900120, one | 0x900121, one | 0x900120, one | 0x900100,
                                one | 0x110,    one | 0x111,    one | 0x110,    one | 0x100};
    for (int i = 0; i < 5; ++i) id.insert(id.end(), {one, one | 2, one | 2, one | 2, one});
    EXPECT_EQ(direct_writes(0x1784), id);

    // Read data: one byte per pad, four pads per word.
    m().on_read(0, window::controller, 0x178c, [](uint32_t &) { return 0x44332211u; });
    EXPECT_EQ(qtx_nand_direct_data(chan(), 4), 0x11);
    EXPECT_EQ(qtx_nand_direct_data(chan(), 7), 0x44);
}

TEST_F(NandTest, FeaturesAreReadFromBankOneAndSetOnEveryBankOfTheFirstChip) {
    plug();
    // Moves the chip boundary to two banks, so that setting a feature on the first chip must touch
    // banks 1 and 2 and no others.
    chan()->nand.cs_boundary = 2;
    m().on_read(0, window::controller, 0x1788, [](uint32_t &) { return 0xA5u; });
    u8 v = 0;
    ASSERT_EQ(qtx_nand_get_feature(chan(), 0x92, &v), 0);
    EXPECT_EQ(v, 0xA5);
    const uint32_t one = 1u << 28;
    std::vector<uint32_t> get = {one | 0xEE0120, one | 0xEE0121, one | 0xEE0120, one | 0xEE0100,
                                 one | 0x920110, one | 0x920111, one | 0x920110, one | 0x920100};
    // Four read cycles, one for each parameter byte of the feature; the value returned is 0xA5,
    // the lowest byte of the data register.
    for (int i = 0; i < 4; ++i) get.insert(get.end(), {one, one | 2, one | 2, one | 2, one});
    EXPECT_EQ(direct_writes(0x1784), get);

    m().trace_clear();
    ASSERT_EQ(qtx_nand_set_feature_all(chan(), 0x91, 0x02), 0);
    auto w = direct_writes(0x1784);
    // The set call starts with a sequence as long as a feature read, although the trace was
    // cleared before it. Skipping that many writes leaves the part that sets the feature.
    std::vector<uint32_t> set(w.begin() + get.size(), w.end());
    std::vector<uint32_t> want;
    for (uint32_t bank = 1; bank <= 2; ++bank) {
        uint32_t k = bank << 28;
        want.insert(want.end(), {k | 0xEF0120, k | 0xEF0121, k | 0xEF0120, k | 0xEF0100});
        want.insert(want.end(), {k | 0x910110, k | 0x910111, k | 0x910110, k | 0x910100});
        // The four parameter bytes are 0x02 and three zeros. A data strobe carries neither 0x20
        // nor 0x10 and keeps bit 0 high for two writes.
        for (uint32_t p : {0x02u, 0u, 0u, 0u}) want.insert(want.end(), {k | p << 16 | 0x100, k | p << 16 | 0x101, k | p << 16 | 0x101, k | p << 16 | 0x100});
    }
    EXPECT_EQ(set, want);
    // Direct access is switched on and off twice within the one call, and both banks are set
    // without a further switch between them.
    EXPECT_EQ(direct_writes(0x1780), (std::vector<uint32_t>{1, 0, 1, 0}));
}

}  // namespace
