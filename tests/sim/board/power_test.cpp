// The board model's power cut, placed by a test: ring entries and NAND operations counted from a
// mark, a program or an erase under way at the cut torn as chosen, nothing after the cut reaching
// the array or the host, the state files holding what the NAND holds for the next board on them,
// and the power-cut flush that programs the open page buffers when it is armed.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/media.h"
#include "board/plug.h"
#include "ctl/hostctl.h"
#include "host/mem.h"
#include "host/pci.h"
#include "support/host_test.h"

namespace {

using namespace qtxboard;
using qtxtest::HostTest;

constexpr uint32_t kChunk = 512, kCheck = 16, kRaw = 528;
constexpr uint32_t kPads = 5, kAllPads = 0x1F, kParityPad = 4;
constexpr uint32_t kPageRaw = 8 * kRaw;  // a single-plane page: 8 chunks over the 4 data pads
constexpr uint32_t kPadPage = 1088;      // a chip's raw page

std::vector<uint8_t> pattern(size_t n, uint32_t salt) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + salt * 17 + (i >> 9) * 7) ^ (i >> 3));
    return v;
}

// A page's data as its chunks store it, unscrambled (no seed words): data, then check bytes.
std::vector<uint8_t> chunked(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out;
    for (size_t k = 0; k * kChunk < data.size(); ++k) {
        out.insert(out.end(), data.begin() + k * kChunk, data.begin() + (k + 1) * kChunk);
        uint8_t check[kCheck];
        check_bytes(data.data() + k * kChunk, kChunk, check, kCheck);
        out.insert(out.end(), check, check + kCheck);
    }
    return out;
}

// The chips' pages of a plane row: raw byte k on data pad k mod 4 at k / 4, the parity pad the XOR.
std::vector<std::vector<uint8_t>> striped(const std::vector<uint8_t> &raw) {
    std::vector<std::vector<uint8_t>> pads(kPads, std::vector<uint8_t>(kPadPage, 0xFF));
    for (size_t k = 0; k < raw.size(); ++k) pads[k % 4][k / 4] = raw[k];
    pads[kParityPad].assign(kPadPage, 0);
    for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t o = 0; o < kPadPage; ++o) pads[kParityPad][o] ^= pads[p][o];
    return pads;
}

class PowerCut : public HostTest {
  public:
    void SetUp() override {
        HostTest::SetUp();
        char tmpl[] = "/tmp/qtx-power-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        desc_.nand.banks = 2;
        desc_.nand.planes = 2;
        desc_.nand.data_pads = 4;
        desc_.nand.parity_pads = 1;
        desc_.nand.blocks = 8;
        desc_.nand.page_bits = 2;
        desc_.nand.page_bytes = 1024;
        desc_.nand.spare_bytes = 64;
        desc_.state_dir = dir_;
    }
    void TearDown() override {
        unplug();
        std::filesystem::remove_all(dir_);
        HostTest::TearDown();
    }
    // A new board on the state directory: a power cycle when one was plugged.
    void plug() {
        unplug();
        board_ = std::make_unique<plugged_board>(desc_);
        uint64_t start = host_pci_resource_start(board_->pci(), desc_.bar);
        uint64_t len = host_pci_resource_end(board_->pci(), desc_.bar) - start + 1;
        bar_ = static_cast<volatile uint8_t *>(host_ioremap_nocache(start, len));
        ASSERT_NE(bar_, nullptr);
        cmd_ = static_cast<uint32_t *>(alloc(kEntries * 8, &cmd_bus_));
        cpl_ = static_cast<uint32_t *>(alloc(kWords * 4, &cpl_bus_));
        for (uint32_t i = 0; i < kWords; ++i) cpl_[i] = kUnwritten;
        w(window::write_dma, kWdmaRingLo, static_cast<uint32_t>(cmd_bus_));
        w(window::write_dma, kWdmaRingHi, static_cast<uint32_t>(cmd_bus_ >> 32));
        w(window::write_dma, kWdmaRingSize, kEntries * 8);
        w(window::queue, kQueueRingLo, static_cast<uint32_t>(cpl_bus_));
        w(window::queue, kQueueRingHi, static_cast<uint32_t>(cpl_bus_ >> 32));
        w(window::queue, kQueueRingSize, kWords * 4);
        w(window::queue, kQueueEnable, 1);
        for (auto [win, reg] : {std::pair{window::write_dma, kWdmaFetchPipe}, std::pair{window::write_dma, kWdmaDataPipe},
                                std::pair{window::read_dma, kRdmaDataPipe}})
            w(win, reg, 0xF903);
        w(window::controller, kCtlEccHwCorrection, 1);
    }
    void unplug() {
        if (!board_) return;
        for (auto &a : allocs_) host_dma_free_coherent(board_->pci(), a.size, a.va, a.bus);
        allocs_.clear();
        if (bar_) host_iounmap(bar_);
        bar_ = nullptr;
        board_.reset();
        produced_ = pending_ = consumed_ = acked_ = 0;
    }
    board &m() { return board_->model(); }
    void w(window win, uint32_t reg, uint32_t v) { host_mmio_write32(v, bar_ + kWindows[0][int(win)].base + reg); }
    uint32_t r(window win, uint32_t reg) { return host_mmio_read32(bar_ + kWindows[0][int(win)].base + reg); }

    // ---- the command ring ----
    void qw(window win, uint32_t reg, uint32_t value) {
        cmd_[2 * (produced_ % kEntries)] = value;
        cmd_[2 * (produced_ % kEntries) + 1] = kWindows[0][int(win)].base + reg;
        produced_++;
        pending_++;
    }
    void q(uint32_t reg, uint32_t value) { qw(window::controller, reg, value); }
    void ring() {
        w(window::write_dma, kWdmaDoorbell, pending_ * 8);
        pending_ = 0;
    }
    // Entries queued so far.
    uint32_t queued() const { return produced_; }
    void cycle(int bank, uint32_t b) { q(kCtlAddrCycle0 + kCtlAddrCycleStride * bank, (b & 0xFF) * 0x01010101u); }
    static uint32_t row_of(int block, int plane, int page) {
        return static_cast<uint32_t>(((block * 2 + plane) << 2) | page);
    }
    void row_cycles(int bank, uint32_t row) {
        for (int i = 0; i < 3; ++i) cycle(bank, row >> (8 * i));
    }
    // A two-plane erase of a block, with its count report.
    void erase(int bank, int block) {
        row_cycles(bank, row_of(block, 0, 0));
        row_cycles(bank, row_of(block, 1, 0));
        q(kCtlMaskPlane0, kAllPads);
        q(kCtlMask, kAllPads);
        q(kCtlBankCommand, (uint32_t(bank) << 28) | 0x7effff7);
    }
    void dma(window win, uint64_t bus, uint32_t len, bool irq = false) {
        qw(win, kDmaLength, len | (irq ? kDmaIrq : 0));
        qw(win, kDmaAddrLo, static_cast<uint32_t>(bus));
        qw(win, kDmaAddrHi, static_cast<uint32_t>(bus >> 32));
    }
    static uint32_t xfer(uint32_t mode, uint32_t blocks, uint32_t words) {
        return mode | blocks << 3 | words << 18 | kXferAlways;
    }
    // The set-up of a single-plane page of plane 0 (no seed words: stored unscrambled).
    void setup(int bank, int block, int page) {
        q(kCtlProgramSpan, ((kPageRaw / kPads + 1) / 8) << 16 | kPageRaw / 8);
        q(kCtlProgramSpanMask, kAllPads);
        q(kCtlProgramParity, kParityPad);
        q(kCtlProgramLength0, 1);
        uint32_t row = row_of(block, 0, page);
        for (int c = 0; c < 3; ++c) q(kCtlProgramRow0 + 4u * c, ((row >> (8 * c)) & 0xFF) * 0x01010101u);
        q(kCtlProgramMask, kAllPads);
        q(kCtlProgramCommand, (uint32_t(bank) << 28) | 0x7effff1);
    }
    // Host data into the page buffers: its descriptor, then the packetizer word that takes it.
    void data(const std::vector<uint8_t> &bytes) {
        buffer b = host(bytes);
        dma(window::write_dma, b.bus, static_cast<uint32_t>(bytes.size()));
        q(kCtlPacketizer, xfer(kPktHost, 1, static_cast<uint32_t>(bytes.size() / 8)));
    }
    void marker() { q(kCtlProgramMarker, kProgramMarker); }
    // A whole page in the driver's order: set-up, data, marker (the marker commits it).
    void program(int bank, int block, int page, const std::vector<uint8_t> &bytes) {
        setup(bank, block, page);
        data(bytes);
        marker();
    }
    // Reads a single-plane page's 8 chunks of plane 0 into host memory: the data bytes.
    std::vector<uint8_t> read_page(int bank, int block, int page) {
        buffer out = host(8 * kChunk);
        q(kCtlDepacketizer, xfer(kDepktHost, 1, 8 * kChunk / 8));
        q(kCtlReadSpan, ((kPageRaw / kPads + 1) / 8) << 16 | kPageRaw / 8);
        q(kCtlReadSpanMask, kAllPads);
        q(kCtlReadSlot, 0);
        q(kCtlReadLength0, 1);
        cycle(bank, 0);
        cycle(bank, 0);
        row_cycles(bank, row_of(block, 0, page));
        q(kCtlMaskPlane0, kAllPads);
        q(kCtlBankCommand, (uint32_t(bank) << 28) | 0x7e07c00 | kBankOpRowColumnRead | 31u << 5 | 31u << 15);
        dma(window::read_dma, out.bus, 8 * kChunk);
        ring();
        return {out.va, out.va + out.size};
    }

    // ---- host memory and the completion ring ----
    struct buffer {
        uint8_t *va;
        uint64_t bus;
        size_t size;
    };
    buffer host(size_t size) {
        buffer b;
        b.size = size;
        b.va = static_cast<uint8_t *>(alloc(size, &b.bus));
        std::fill(b.va, b.va + size, 0xEE);
        return b;
    }
    buffer host(const std::vector<uint8_t> &bytes) {
        buffer b = host(bytes.size());
        std::copy(bytes.begin(), bytes.end(), b.va);
        return b;
    }
    // Entry words written since the last call (records skipped); gives the credit back.
    std::vector<uint32_t> take() {
        std::vector<uint32_t> out;
        while (true) {
            uint32_t e = __atomic_load_n(&cpl_[consumed_ % kWords], __ATOMIC_ACQUIRE);
            if (e == kUnwritten) break;
            cpl_[consumed_++ % kWords] = kUnwritten;
            out.push_back(e);
            uint32_t code = e & 0xFF;
            if ((code >= kCodeCmdFailure0 && code < kCodeCmdFailure0 + 16) || code == kCodeCheckBytes ||
                code == kCodeBitflipReport || code == kCodeDepacketizerMismatch)
                while (true) {
                    uint32_t v = cpl_[consumed_ % kWords];
                    cpl_[consumed_++ % kWords] = kUnwritten;
                    if (v == kCompletionMarker) break;
                }
        }
        if (consumed_ != acked_) w(window::queue, kQueueAck, consumed_ - acked_);
        acked_ = consumed_;
        return out;
    }
    static size_t count(const std::vector<uint32_t> &entries, uint32_t code) {
        size_t n = 0;
        for (uint32_t e : entries) n += (e & 0xFF) == code;
        return n;
    }
    void expect_no_errors() {
        for (const std::string &e : m().errors()) ADD_FAILURE() << e;
        m().errors_clear();
    }
    // The chips' pages of a plane row as the array holds them (a page never programmed reads
    // erased).
    std::vector<std::vector<uint8_t>> stored(int bank, int plane, int block, int page) {
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t pad = 0; pad < kPads; ++pad) {
            std::vector<uint8_t> raw(kPadPage);
            bool parity = false;
            EXPECT_EQ(m().nand(0).read_stored(bank, plane, int(pad), block, page, raw.data(), &parity), nand_result::ok);
            out.push_back(raw);
        }
        return out;
    }
    bool programmed(int bank, int block, int page) {
        for (uint32_t pad = 0; pad < kPads; ++pad)
            if (m().nand(0).programmed(bank, 0, int(pad), block, page)) return true;
        return false;
    }

    static constexpr uint32_t kEntries = 4096, kWords = 4096, kUnwritten = 0xFFAA55FF;
    board_desc desc_;
    std::string dir_;
    std::unique_ptr<plugged_board> board_;

  private:
    struct alloc_t {
        void *va;
        uint64_t bus;
        size_t size;
    };
    void *alloc(size_t size, uint64_t *bus) {
        void *va = host_dma_alloc_coherent(board_->pci(), size, bus);
        EXPECT_NE(va, nullptr);
        allocs_.push_back({va, *bus, size});
        return va;
    }
    volatile uint8_t *bar_ = nullptr;
    uint32_t *cmd_ = nullptr, *cpl_ = nullptr;
    uint64_t cmd_bus_ = 0, cpl_bus_ = 0;
    uint32_t produced_ = 0, pending_ = 0, consumed_ = 0, acked_ = 0;
    std::vector<alloc_t> allocs_;
};

// The counts start from the mark: every entry the controller consumed, every program and erase
// begun (a sequence point, a read and a page set-up are no NAND operation); a later mark starts
// them again, and a board that is never cut says so.
TEST_F(PowerCut, RingEntriesAndNandOperationsCountFromTheMark) {
    plug();
    erase(0, 1);
    ring();
    m().power_mark();
    const uint32_t from = queued();
    erase(1, 1);
    program(0, 1, 0, pattern(8 * kChunk, 1));
    q(kCtlBankCommand, 0x7effffb | kBankReport);
    program(1, 1, 1, pattern(8 * kChunk, 2));
    ring();
    read_page(0, 1, 0);
    expect_no_errors();
    power_state s = m().power();
    EXPECT_EQ(s.ring_entries, queued() - from);
    EXPECT_EQ(s.nand_ops, 3u);
    EXPECT_FALSE(s.cut);
    EXPECT_FALSE(s.armed);
    m().power_mark();
    EXPECT_EQ(m().power().ring_entries, 0u);
    EXPECT_EQ(m().power().nand_ops, 0u);
    erase(0, 2);
    ring();
    EXPECT_EQ(m().power().ring_entries, 9u);
    EXPECT_EQ(m().power().nand_ops, 1u);
}

// A program under way at the cut, placed in entries (the marker that commits it) or in operations
// (the one after the erase): it is torn as chosen, nothing of it or after it is reported, the
// page behind it is never programmed, and the next board on the state files finds the page as the
// cut left it: a prefix of each chip's page with the rest erased (the chunks wholly inside read
// back, the one across the edge is uncorrectable, those past it read erased), or every chunk
// uncorrectable.
TEST_F(PowerCut, AProgramUnderWayAtTheCutIsTornAsChosen) {
    struct tear_case {
        const char *what;
        cut_unit unit;
        program_tear tear;
    } cases[] = {
        {"entries, prefix", cut_unit::ring_entries, program_tear::prefix},
        {"entries, uncorrectable", cut_unit::ring_entries, program_tear::uncorrectable},
        {"operations, prefix", cut_unit::nand_ops, program_tear::prefix},
        {"operations, uncorrectable", cut_unit::nand_ops, program_tear::uncorrectable},
    };
    const std::vector<uint8_t> a = pattern(8 * kChunk, 3), b = pattern(8 * kChunk, 4);
    // Each chip keeps 600 of its 1088 bytes: raw bytes 0 to 2399 of the row, chunks 0 to 3 whole
    // and chunk 4 (2112 to 2639) cut.
    constexpr int kPrefix = 600;
    for (const tear_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_ + "/nand0.bin");
        plug();
        m().power_mark();
        const uint32_t from = queued();
        erase(0, 1);
        program(0, 1, 1, a);
        const uint32_t at_marker = queued() - from;
        q(kCtlBankCommand, 0x7effffb | kBankReport);
        program(0, 1, 2, b);
        power_cut cut;
        cut.unit = c.unit;
        cut.after = c.unit == cut_unit::ring_entries ? at_marker : 1;
        cut.program = c.tear;
        cut.prefix_bytes = kPrefix;
        m().arm_power_cut(cut);
        EXPECT_TRUE(m().power().armed);
        ring();
        power_state s = m().power();
        EXPECT_TRUE(s.cut);
        EXPECT_FALSE(s.armed);
        EXPECT_EQ(s.under_way, power_state::program);
        EXPECT_TRUE(s.torn);
        EXPECT_EQ(s.bank, 0);
        EXPECT_EQ(s.block, 1);
        EXPECT_EQ(s.page, 1);
        EXPECT_EQ(s.ring_entries, at_marker) << "nothing is consumed after the cut";
        EXPECT_EQ(s.nand_ops, 2u);
        EXPECT_FALSE(s.flush);
        std::vector<uint32_t> posted = take();
        ASSERT_EQ(posted.size(), 1u) << "the erase's report alone";
        EXPECT_EQ(posted[0], kCodeBankCount0 | 1u << 8);
        expect_no_errors();

        plug();
        EXPECT_FALSE(m().power().cut) << "a new board has power";
        auto want = striped(chunked(a));
        auto have = stored(0, 0, 1, 1);
        for (uint32_t pad = 0; pad < kPads; ++pad) {
            std::vector<uint8_t> torn = want[pad];
            if (c.tear == program_tear::prefix) std::fill(torn.begin() + kPrefix, torn.end(), 0xFF);
            else
                for (uint8_t &v : torn) v = nand_array::garbled(v);
            EXPECT_EQ(have[pad], torn) << "pad " << pad;
        }
        EXPECT_FALSE(programmed(0, 1, 2)) << "the page after the cut";
        EXPECT_FALSE(programmed(0, 1, 3));

        std::vector<uint8_t> got = read_page(0, 1, 1);
        std::vector<uint32_t> reads = take();
        expect_no_errors();
        if (c.tear == program_tear::uncorrectable) {
            EXPECT_EQ(count(reads, kCodeCheckBytes), 8u) << "every chunk";
        } else {
            EXPECT_EQ(count(reads, kCodeCheckBytes), 1u) << "the chunk across the edge";
            EXPECT_TRUE(std::equal(a.begin(), a.begin() + 4 * kChunk, got.begin()));
            EXPECT_TRUE(std::all_of(got.begin() + 5 * kChunk, got.end(), [](uint8_t v) { return v == 0xFF; }));
        }
        // The torn page is programmed: programming it again is refused.
        program(0, 1, 1, a);
        ring();
        std::vector<std::string> errors = m().errors();
        EXPECT_FALSE(errors.empty());
        m().errors_clear();
    }
}

// An erase under way at the cut leaves its block partly erased, both planes alike: the first
// pages erased and the later ones as they were, or every programmed page unreadable while the
// erased ones stay erased.
TEST_F(PowerCut, AnEraseUnderWayAtTheCutLeavesItsBlockPartlyErased) {
    struct erase_case {
        const char *what;
        erase_tear tear;
    } cases[] = {{"pages left", erase_tear::pages_left}, {"uncorrectable", erase_tear::uncorrectable}};
    for (const erase_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_ + "/nand0.bin");
        plug();
        erase(0, 3);
        std::vector<std::vector<uint8_t>> pages;
        for (int page = 0; page < 3; ++page) {
            pages.push_back(pattern(8 * kChunk, 10 + page));
            program(0, 3, page, pages.back());
        }
        ring();
        take();
        m().power_mark();
        power_cut cut;
        cut.unit = cut_unit::nand_ops;
        cut.after = 0;
        cut.erase = c.tear;
        cut.erased_pages = 2;
        m().arm_power_cut(cut);
        erase(0, 3);
        erase(1, 3);
        ring();
        power_state s = m().power();
        EXPECT_TRUE(s.cut);
        EXPECT_EQ(s.under_way, power_state::erase);
        EXPECT_TRUE(s.torn);
        EXPECT_EQ(s.block, 3);
        EXPECT_EQ(s.nand_ops, 1u);
        EXPECT_TRUE(take().empty());
        expect_no_errors();

        plug();
        for (int page = 0; page < 4; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            auto want = page < 3 ? striped(chunked(pages[page])) : std::vector<std::vector<uint8_t>>(kPads, std::vector<uint8_t>(kPadPage, 0xFF));
            if (c.tear == erase_tear::pages_left && page < 2) want.assign(kPads, std::vector<uint8_t>(kPadPage, 0xFF));
            if (c.tear == erase_tear::uncorrectable && page < 3)
                for (auto &pad : want)
                    for (uint8_t &v : pad) v = nand_array::garbled(v);
            for (int plane = 0; plane < 2; ++plane) {
                auto have = stored(0, plane, 3, page);
                // Plane 1 was never programmed: it is erased whatever the tear.
                auto expect = plane == 0 ? want : std::vector<std::vector<uint8_t>>(kPads, std::vector<uint8_t>(kPadPage, 0xFF));
                EXPECT_EQ(have, expect) << "plane " << plane;
            }
        }
        if (c.tear == erase_tear::uncorrectable) {
            read_page(0, 3, 2);
            EXPECT_EQ(count(take(), kCodeCheckBytes), 8u);
        } else {
            EXPECT_EQ(read_page(0, 3, 2), pages[2]) << "a page the erase did not reach reads as it was";
            EXPECT_EQ(count(take(), kCodeCheckBytes), 0u);
        }
        expect_no_errors();
    }
}

// After the cut the board is without power: entries rung are not fetched, host writes change
// nothing and reads answer 0, no word reaches the completion ring and the line stays low, and
// the array takes no program or erase, from the engines or from its own calls.
TEST_F(PowerCut, NothingAfterTheCutReachesTheArrayOrTheHost) {
    plug();
    erase(0, 1);
    ring();
    take();
    m().power_mark();
    m().cut_power();
    power_state s = m().power();
    EXPECT_TRUE(s.cut);
    EXPECT_EQ(s.under_way, power_state::none);
    EXPECT_EQ(s.ring_entries, 0u);
    const uint32_t fetch = m().fetch_index(0);
    program(0, 1, 0, pattern(8 * kChunk, 5));
    erase(0, 2);
    ring();
    EXPECT_EQ(m().fetch_index(0), fetch);
    EXPECT_EQ(m().power().ring_entries, 0u);
    EXPECT_EQ(m().power().nand_ops, 0u);
    EXPECT_EQ(r(window::controller, kFirmwareVersion), 0u);
    EXPECT_EQ(r(window::write_dma, kWdmaFetchPipe), 0u);
    w(window::queue, kQueueKick, 1);
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(m().irq());
    std::vector<uint8_t> raw(kPadPage, 0);
    EXPECT_EQ(m().nand(0).program(0, 0, 0, 1, 3, raw.data()), nand_result::failed);
    EXPECT_EQ(m().nand(0).erase(0, 0, 0, 1), nand_result::failed);
    // A cut board is cut once: arming again changes nothing.
    m().arm_power_cut(power_cut{});
    EXPECT_FALSE(m().power().armed);
    expect_no_errors();

    plug();
    for (int page = 0; page < 4; ++page) EXPECT_FALSE(programmed(0, 1, page)) << "page " << page;
    EXPECT_EQ(r(window::controller, kFirmwareVersion), desc_.firmware_version) << "the next board has power";
}

// With the power-cut flush armed (0xC10 holding 1) the hold-up carries the program under way to
// its end, and each open page buffer with data in it is padded with the pattern of 0x328 and
// 0x32C and programmed, whole packetizer blocks only; a page set up with no data yet stays erased. Armed otherwise (0xC10 of 2,
// held off), the buffers are lost and the program tears.
TEST_F(PowerCut, AnArmedPowerCutFlushProgramsTheOpenPageBuffers) {
    struct flush_case {
        const char *what;
        uint32_t enable;
    } cases[] = {{"armed", 1}, {"held off", 2}};
    const std::vector<uint8_t> full = pattern(8 * kChunk, 6), part = pattern(3 * kChunk + 64, 7);
    for (const flush_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_ + "/nand0.bin");
        plug();
        w(window::controller, kCtlPowercutFill0, 0xF3F3F3F3);
        w(window::controller, kCtlPowercutFill1, 0xF3F3F3F3);
        w(window::controller, kCtlPowercutAlarm, 0xFFFFFFFF);
        w(window::controller, kCtlPowercutEnable, c.enable);
        erase(0, 1);
        erase(1, 1);
        ring();
        take();
        m().power_mark();
        program(0, 1, 0, full);
        // Page buffers fill in set-up order: a full page waiting for its marker, one open with
        // part of its data, one set up with none.
        setup(0, 1, 1);
        data(full);
        setup(1, 1, 0);
        data(part);
        // A block of the next word has only half its bytes: the flush leaves it out.
        buffer half = host(pattern(256, 8));
        dma(window::write_dma, half.bus, 256);
        q(kCtlPacketizer, xfer(kPktHost, 1, 512 / 8));
        setup(1, 1, 1);
        ring();
        EXPECT_EQ(m().datapath(0).programs_waiting, 3u);
        take();
        power_cut cut;
        cut.unit = cut_unit::nand_ops;
        cut.after = 1;
        m().arm_power_cut(cut);
        marker();
        ring();
        power_state s = m().power();
        EXPECT_TRUE(s.cut);
        EXPECT_EQ(s.under_way, power_state::program);
        EXPECT_EQ(s.torn, c.enable != 1);
        EXPECT_EQ(s.flush, c.enable == 1);
        EXPECT_EQ(s.flushed_pages, c.enable == 1 ? 1u : 0u);
        EXPECT_TRUE(take().empty()) << "a page the flush programs is not reported";
        expect_no_errors();

        plug();
        EXPECT_EQ(stored(0, 0, 1, 0), striped(chunked(full)));
        if (c.enable == 1) {
            EXPECT_EQ(stored(0, 0, 1, 1), striped(chunked(full))) << "the program under way";
            std::vector<uint8_t> padded = part;
            padded.resize(8 * kChunk, 0xF3);
            EXPECT_EQ(stored(1, 0, 1, 0), striped(chunked(padded)));
        } else {
            EXPECT_FALSE(programmed(1, 1, 0));
        }
        EXPECT_FALSE(programmed(1, 1, 1));
    }
}

// A cut counted in the host's register accesses: the first `after` since the mark are served,
// the next finds the board without power (a read answers 0, a write is dropped), and the count
// stops there.
TEST_F(PowerCut, ACutInHostAccessesFallsBeforeTheNextAccess) {
    plug();
    w(window::controller, kCtlPowercutFill0, 0x12345678);
    m().power_mark();
    EXPECT_EQ(r(window::controller, kCtlPowercutFill0), 0x12345678u);
    EXPECT_EQ(m().power().host_accesses, 1u);
    power_cut cut;
    cut.unit = cut_unit::host_accesses;
    cut.after = 3;
    m().arm_power_cut(cut);
    w(window::controller, kCtlPowercutFill1, 0xABCD);
    EXPECT_EQ(r(window::controller, kCtlPowercutFill1), 0xABCDu) << "the third access is served";
    EXPECT_FALSE(m().power().cut);
    EXPECT_EQ(r(window::controller, kCtlPowercutFill0), 0u) << "the fourth finds the power gone";
    const power_state s = m().power();
    EXPECT_TRUE(s.cut);
    EXPECT_EQ(s.host_accesses, 3u);
    EXPECT_EQ(s.under_way, power_state::none);
    EXPECT_EQ(s.ring_entries, 0u);
}

// A run recorded once gives every cut it could have met: on a copy on write of the state the run
// started from, replay_cut leaves the array page for page as a live cut at the same point leaves
// it, and reports the same power state: after every ring entry and at every NAND operation, with
// each tear, the flush armed and not. The run erases a block the base holds programmed (a torn
// erase reaches the base's pages), programs, and leaves page buffers open for the flush.
TEST_F(PowerCut, ACutReplayedFromARecordingLeavesWhatALiveCutLeaves) {
    namespace fs = std::filesystem;
    const std::string base = dir_ + "-base", image = dir_ + "-image";
    auto fresh = [](const std::string &d) {
        fs::remove_all(d);
        fs::create_directories(d);
    };
    plug();
    erase(0, 2);
    program(0, 2, 0, pattern(8 * kChunk, 20));
    program(0, 2, 1, pattern(8 * kChunk, 21));
    ring();
    take();
    unplug();
    fresh(base);
    fs::copy(dir_, base, fs::copy_options::recursive);
    desc_.base_state_dir = base;
    const std::vector<uint8_t> a = pattern(8 * kChunk, 22), b = pattern(8 * kChunk, 23), part = pattern(3 * kChunk + 64, 24);
    auto run = [&] {
        erase(0, 1);
        program(0, 1, 0, a);
        erase(0, 2);
        program(1, 3, 0, b);
        program(0, 1, 1, b);
        setup(0, 1, 2);
        data(part);
        ring();
    };
    auto power_on = [&](bool flush) {
        fresh(dir_);
        plug();
        w(window::controller, kCtlPowercutFill0, 0xF3F3F3F3);
        w(window::controller, kCtlPowercutFill1, 0x5A5A5A5A);
        w(window::controller, kCtlPowercutAlarm, 0xFFFFFFFF);
        w(window::controller, kCtlPowercutEnable, flush ? 1 : 2);
    };
    // Every page of the array on `d` over the base, with its parity mark.
    auto pages = [&](const std::string &d) {
        nand_array arr(desc_.nand, d + "/nand0.bin", base + "/nand0.bin");
        std::vector<std::vector<uint8_t>> out;
        const nand_geometry &g = desc_.nand;
        for (int bank = 0; bank < g.banks; ++bank)
            for (int plane = 0; plane < g.planes; ++plane)
                for (int pad = 0; pad < g.pads(); ++pad)
                    for (int block = 0; block < g.blocks; ++block)
                        for (int page = 0; page < g.pages(); ++page) {
                            std::vector<uint8_t> raw(g.raw_bytes());
                            bool parity = false;
                            arr.read_stored(bank, plane, pad, block, page, raw.data(), &parity);
                            raw.push_back(parity);
                            raw.push_back(arr.programmed(bank, plane, pad, block, page));
                            out.push_back(std::move(raw));
                        }
        return out;
    };
    for (bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flush armed" : "flush held off");
        power_on(flush);
        nand_recording rec;
        uint64_t tick = 0;
        rec.clock = [&tick] { return ++tick; };
        m().record(&rec);
        run();
        m().record(nullptr);
        EXPECT_EQ(rec.entries.size(), m().power().ring_entries);
        EXPECT_EQ(rec.ops.size(), 5u);
        expect_no_errors();
        unplug();
        std::vector<power_cut> cuts;
        for (uint64_t e = 1; e <= rec.entries.size() + 1; ++e) {
            power_cut c;
            c.after = e;
            cuts.push_back(c);
        }
        for (uint64_t k = 0; k <= rec.ops.size(); ++k)
            for (auto [p, er] : {std::pair{program_tear::prefix, erase_tear::pages_left},
                                 std::pair{program_tear::uncorrectable, erase_tear::uncorrectable}}) {
                power_cut c;
                c.unit = cut_unit::nand_ops;
                c.after = k;
                c.program = p;
                c.prefix_bytes = 600;
                c.erase = er;
                c.erased_pages = 1;
                cuts.push_back(c);
            }
        for (const power_cut &c : cuts) {
            SCOPED_TRACE(testing::Message() << (c.unit == cut_unit::nand_ops ? "NAND operation " : "ring entry ")
                                            << c.after << ", tear " << int(c.program));
            power_on(flush);
            m().power_mark();
            m().arm_power_cut(c);
            run();
            const power_state live = m().power();
            unplug();
            fresh(image);
            replayed_cut r;
            {
                nand_array arr(desc_.nand, image + "/nand0.bin", base + "/nand0.bin");
                r = replay_cut(rec, c, {&arr});
            }
            EXPECT_EQ(r.reached, live.cut);
            if (!live.cut) continue;
            EXPECT_EQ(r.state.ring_entries, live.ring_entries);
            EXPECT_EQ(r.state.nand_ops, live.nand_ops);
            EXPECT_EQ(r.state.under_way, live.under_way);
            EXPECT_EQ(r.state.torn, live.torn);
            EXPECT_EQ(r.state.bank, live.bank);
            EXPECT_EQ(r.state.block, live.block);
            EXPECT_EQ(r.state.page, live.page);
            EXPECT_EQ(r.state.flush, live.flush);
            EXPECT_EQ(r.state.flushed_pages, live.flushed_pages);
            EXPECT_TRUE(pages(image) == pages(dir_)) << "the replayed array differs from the live cut's";
        }
    }
    fs::remove_all(base);
    fs::remove_all(image);
}

}  // namespace
