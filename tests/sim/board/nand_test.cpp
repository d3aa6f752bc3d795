// The board model's NAND side, driven as the driver drives it: bank commands and programs as
// command ring entries, count reports and failure records on the completion ring, the direct
// access strobes of bring-up, and the clock generator's configuration port. The array keeps its
// pages in the board's state directory across a power cycle.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/plug.h"
#include "ctl/hostctl.h"
#include "host/mem.h"
#include "host/pci.h"
#include "support/host_test.h"

namespace {

using namespace qtxboard;
using qtxtest::HostTest;

// The geometry of these tests: 2 banks, 2 planes, 4 data pads and the parity pad, 16 blocks of 4
// pages. A row address is (block x planes + plane) << 2 | page.
uint32_t row_of(int block, int plane, int page) { return static_cast<uint32_t>(((block * 2 + plane) << 2) | page); }

// The fixture of the board tests. A test adjusts desc_, calls plug() to build the board and both
// rings, queues register writes with q() or the helpers above it, hands them over with ring(), and
// collects what the model posted with take(). Direct access and register checks go past the rings
// through w() and r(). SetUp does not plug, so a test can still change desc_ first.
class Nand : public HostTest {
  public:
    void SetUp() override {
        HostTest::SetUp();
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/qtx-nand-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        desc_.state_dir = dir_;
    }
    // The board goes before its state directory is removed, and both go before the base fixture is
    // torn down.
    void TearDown() override {
        unplug();
        std::filesystem::remove_all(dir_);
        HostTest::TearDown();
    }
    // Builds a board from desc_ as it stands now, so changes to desc_ belong before this call. It
    // unplugs first, which makes a second call a power cycle: a new model and new rings over the
    // same state directory.
    void plug() {
        unplug();
        board_ = std::make_unique<plugged_board>(desc_);
        uint64_t start = host_pci_resource_start(board_->pci(), desc_.bar);
        // The resource end is the last address inside the window, so the length needs the one
        // added.
        uint64_t len = host_pci_resource_end(board_->pci(), desc_.bar) - start + 1;
        bar_ = static_cast<volatile uint8_t *>(host_ioremap_nocache(start, len));
        ASSERT_NE(bar_, nullptr);
        // An entry is two 32-bit words, a value and a register address, hence 8 bytes each.
        // alloc() uses board_, so the board has to exist by now.
        cmd_ = static_cast<uint32_t *>(alloc(kEntries * 8, &cmd_bus_));
        cpl_ = static_cast<uint32_t *>(alloc(kWords * 4, &cpl_bus_));
        rings();
    }
    // Programs both rings from their start and runs the fetch pipe, as the channel's set-up does.
    void rings() {
        // 0xFFAA55FF is what take() reads as a slot with nothing posted. The fill comes before the
        // queue is enabled, so an entry the model posts cannot be overwritten by it.
        for (uint32_t i = 0; i < kWords; ++i) cpl_[i] = 0xFFAA55FF;
        w(window::write_dma, kWdmaRingLo, static_cast<uint32_t>(cmd_bus_));
        w(window::write_dma, kWdmaRingHi, static_cast<uint32_t>(cmd_bus_ >> 32));
        w(window::write_dma, kWdmaRingSize, kEntries * 8);
        // The fetch pipe is started only after the ring's address and size are in place; the queue
        // below keeps the same order with its enable.
        w(window::write_dma, kWdmaFetchPipe, 0xF903);
        w(window::queue, kQueueRingLo, static_cast<uint32_t>(cpl_bus_));
        w(window::queue, kQueueRingHi, static_cast<uint32_t>(cpl_bus_ >> 32));
        w(window::queue, kQueueRingSize, kWords * 4);
        w(window::queue, kQueueEnable, 1);
        // Both rings start over at slot 0, so the helper counters have to as well, or q() and
        // take() would work on slots the model is not looking at.
        produced_ = consumed_ = acked_ = pending_ = 0;
    }
    // Releases in reverse of plug(): the ring buffers while the PCI device they are freed against
    // still exists, then the mapping, and the board last. With nothing plugged the list is empty
    // and bar_ is null, so the call does no harm.
    void unplug() {
        for (auto &a : allocs_) host_dma_free_coherent(board_->pci(), a.size, a.va, a.bus);
        allocs_.clear();
        if (bar_) host_iounmap(bar_);
        bar_ = nullptr;
        board_.reset();
    }
    // Valid only between plug() and unplug(). Each plug() makes a new model, so a reference kept
    // across it would dangle.
    board &m() { return board_->model(); }
    // Registers are given as offsets within a window; the window's base comes from the first row
    // of kWindows.
    void w(window win, uint32_t reg, uint32_t v) { host_mmio_write32(v, bar_ + kWindows[0][int(win)].base + reg); }
    uint32_t r(window win, uint32_t reg) { return host_mmio_read32(bar_ + kWindows[0][int(win)].base + reg); }

    // ---- the command ring, as the driver's builders fill it ----
    void q(uint32_t reg, uint32_t value) {
        // The value goes in the low word and the register's address, counted from the start of the
        // BAR, in the high one. The model is not told until ring(). The index does not wrap, so at
        // most kEntries entries fit between two calls of rings().
        cmd_[2 * produced_] = value;
        cmd_[2 * produced_ + 1] = kWindows[0][int(window::controller)].base + reg;
        produced_++;
        pending_++;
    }
    void ring() {
        // The doorbell takes the bytes added since the last one, not a running total. One erase()
        // queues six address cycles, two masks and a command, 9 entries, so it rings with 72.
        w(window::write_dma, kWdmaDoorbell, pending_ * 8);
        pending_ = 0;
    }
    // The byte is repeated on all four lanes, 0x2B going out as 0x2B2B2B2B, because the engine
    // reports an address word whose lanes differ as an error.
    void cycle(int bank, uint8_t b) { q(kCtlAddrCycle0 + kCtlAddrCycleStride * bank, b * 0x01010101u); }
    // Sends a row as three cycles, low byte first. Block 5, plane 0, page 0 is row 0x28; with
    // row_bits_ at 0x100 it becomes 0x128 and goes out as 0x28, 0x01, 0x00.
    void row_cycles(int bank, uint32_t row) {
        row |= row_bits_;
        for (int i = 0; i < 3; ++i) cycle(bank, (row >> (8 * i)) & 0xFF);
    }
    // Erases one block on both planes with a single command, so it adds one to the bank's count
    // and not two. Each plane gets its own row and its own mask; the default mask 0x1F selects the
    // four data pads and the parity pad.
    void erase(int bank, int block, uint32_t mask = 0x1F) {
        row_cycles(bank, row_of(block, 0, 0));
        row_cycles(bank, row_of(block, 1, 0));
        q(kCtlMaskPlane0, mask);
        q(kCtlMask, mask);
        q(kCtlBankCommand, (uint32_t(bank) << 28) | 0x7effff7);
    }
    // A single-plane program of a page of plane 0 with what the page registers hold.
    void program(int bank, int block, int page, uint32_t mask = 0x1F) {
        q(kCtlProgramLength0, 1);
        uint32_t row = row_of(block, 0, page) | row_bits_;
        // A program has row registers of its own, one per address byte, and does not use up the
        // address cycles that erases and reads take. The byte is still repeated over the lanes.
        for (int i = 0; i < 3; ++i) q(kCtlProgramRow0 + 4u * i, ((row >> (8 * i)) & 0xFF) * 0x01010101u);
        q(kCtlProgramMask, mask);
        q(kCtlProgramCommand, (uint32_t(bank) << 28) | 0x7effff0 | kProgramOpPage);
        // The marker closes the sequence and has to follow the command: on its own it is a model
        // error.
        q(kCtlProgramMarker, kProgramMarker);
    }
    // Reads one page of one plane into the page registers. Five address cycles go first, two
    // column bytes of zero and three row bytes. Without `report` the command still counts for its
    // bank but posts nothing.
    void read(int bank, int block, int plane, int page, bool report, uint32_t mask = 0x1F) {
        q(kCtlReadLength0, 1);
        cycle(bank, 0);
        cycle(bank, 0);
        row_cycles(bank, row_of(block, plane, page));
        // Each plane has its own mask register, and only that of the plane being read is written.
        q(plane ? kCtlMask : kCtlMaskPlane0, mask);
        q(kCtlBankCommand, (uint32_t(bank) << 28) | 0x7e07c00 | kBankOpRowColumnRead | (report ? kBankReport : 0));
    }

    // ---- the completion ring ----
    struct posted {
        uint32_t entry;
        // The words between the failure entry and the completion marker, the marker left out.
        // Empty for entries that are not failures.
        std::vector<uint32_t> record;
    };
    // Entries the model posted since the last call, failure records with their words; gives the
    // credit back.
    std::vector<posted> take() {
        std::vector<posted> out;
        while (true) {
            // The acquire load keeps the reads of a record's words from moving ahead of the read
            // of the entry that announces them.
            uint32_t e = __atomic_load_n(&cpl_[consumed_ % kWords], __ATOMIC_ACQUIRE);
            if (e == 0xFFAA55FF) break;
            posted p{e, {}};
            // The slot is put back to the empty value as it is consumed, so that after the ring
            // wraps an old entry is not taken for a new one.
            cpl_[consumed_ % kWords] = 0xFFAA55FF;
            consumed_++;
            uint32_t code = e & 0xFF;
            // Failure codes span 16 values, one per bank, with the bank as the offset from the
            // first.
            if (code >= kCodeCmdFailure0 && code < kCodeCmdFailure0 + 16) {
                // Reads up to the marker without checking for empty slots, so it relies on the
                // whole record being in the ring once its entry is seen.
                while (true) {
                    uint32_t v = cpl_[consumed_ % kWords];
                    cpl_[consumed_ % kWords] = 0xFFAA55FF;
                    consumed_++;
                    if (v == kCompletionMarker) break;
                    p.record.push_back(v);
                }
            }
            out.push_back(p);
        }
        // The credit is counted in ring words, not in entries: a failure with five record words
        // gives back seven, for the entry, the five words and the marker. Nothing is written when
        // nothing was consumed.
        uint32_t n = consumed_ - acked_;
        if (n) w(window::queue, kQueueAck, n);
        acked_ = consumed_;
        return out;
    }
    // The code sits in the low byte and names the bank, the count lies above it: the third command
    // of bank 1 is kCodeBankCount0 + 1 with 0x300 ORed in.
    static uint32_t count_report(int bank, uint32_t count) { return (kCodeBankCount0 + bank) | (count << 8); }

    // A raw page for pad `pad`: data then spare, a pattern that differs per pad and page.
    std::vector<uint8_t> pattern(int pad, int page) {
        std::vector<uint8_t> v(desc_.nand.raw_bytes());
        // The sum is cut to a byte, so the pattern repeats every 256 bytes. `page` is only a seed:
        // pad 0 with page 2 starts at 7, and tests pass numbers beyond a block's pages, such as 13
        // or 20, to get contents no real page has.
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + pad * 31 + page * 3 + 1);
        return v;
    }

    // ---- direct access, with the strobe sequences of bring-up ----
    void direct(uint32_t v) { w(window::controller, kCtlDirectControl, v); }
    // Sends a command byte to a bank counted from 1. Byte and bank are held through all four
    // writes while bit 0 goes up and down once, so one call is one command. Command 0x90 on bank 2
    // is 0x20900120, 0x20900121, 0x20900120, 0x20900100.
    void d_cmd(int bank1, uint8_t c) {
        uint32_t b = (uint32_t(bank1) << 28) | (uint32_t(c) << 16);
        for (uint32_t s : {0x120u, 0x121u, 0x120u, 0x100u}) direct(b | s);
    }
    // As d_cmd, but with bit 0x10 in place of 0x20, which makes the byte an address.
    void d_addr(int bank1, uint8_t a) {
        uint32_t b = (uint32_t(bank1) << 28) | (uint32_t(a) << 16);
        for (uint32_t s : {0x110u, 0x111u, 0x110u, 0x100u}) direct(b | s);
    }
    // With neither the command nor the address bit the byte is data. Bit 0 stays up for two writes
    // here, which is still one byte.
    void d_write(int bank1, uint8_t d) {
        uint32_t b = (uint32_t(bank1) << 28) | (uint32_t(d) << 16);
        for (uint32_t s : {0x100u, 0x101u, 0x101u, 0x100u}) direct(b | s);
    }
    // One read cycle; the byte of each pad.
    std::vector<uint8_t> d_read(int bank1) {
        uint32_t b = uint32_t(bank1) << 28;
        // Bit 1 is the read pulse, and it is held for three writes. Each call takes one byte from
        // all pads at once, so reading an identity or a set of parameters takes a call per byte.
        for (uint32_t s : {0u, 2u, 2u, 2u, 0u}) direct(b | s);
        std::vector<uint8_t> out;
        // Pads are packed four to a read register: pad 4 is the low byte of the second register.
        for (int pad = 0; pad < desc_.nand.pads(); ++pad)
            out.push_back((r(window::controller, kCtlDirectRead0 + 4u * (pad / 4)) >> (8 * (pad % 4))) & 0xFF);
        return out;
    }

    static constexpr uint32_t kEntries = 1024;
    // The completion ring is measured in 32-bit words, and take() wraps its index by this number.
    static constexpr uint32_t kWords = 1024;
    board_desc desc_;
    // Stays in force until it is set back, so a test that uses it clears it after queueing.
    uint32_t row_bits_ = 0;  // ORed into every row the helpers send
    std::string dir_;
    std::unique_ptr<plugged_board> board_;

  private:
    // What freeing a coherent buffer needs: its address on both sides and its size.
    struct alloc_t {
        void *va;
        uint64_t bus;
        size_t size;
    };
    // Records each buffer in allocs_, from where unplug() frees it. Needs a plugged board.
    void *alloc(size_t size, uint64_t *bus) {
        void *va = host_dma_alloc_coherent(board_->pci(), size, bus);
        EXPECT_NE(va, nullptr);
        allocs_.push_back({va, *bus, size});
        return va;
    }
    // Null also means not mapped, which is what unplug() tests.
    volatile uint8_t *bar_ = nullptr;
    uint32_t *cmd_ = nullptr, *cpl_ = nullptr;
    uint64_t cmd_bus_ = 0, cpl_bus_ = 0;
    // Entries queued since rings() and since the last doorbell, then completion words read and
    // completion words given back.
    uint32_t produced_ = 0, pending_ = 0, consumed_ = 0, acked_ = 0;
    std::vector<alloc_t> allocs_;
};

// ---- the array through the bank engine ----

TEST_F(Nand, ProgrammedPagesSurviveAPowerCycleAndErasedPagesReadAllOnes) {
    plug();
    erase(0, 3);
    erase(1, 3);
    ring();
    // The arguments after the first are bank, plane and pad. The registers have to be filled
    // before the doorbell, as the program takes its data from them.
    for (int pad = 0; pad < 5; ++pad) m().page_register_fill(0, 0, 0, pad, pattern(pad, 2));
    program(0, 3, 2);
    ring();
    // The message after the stream operator is evaluated only when the check fails, so front() is
    // not called on an empty list.
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    auto got = take();
    ASSERT_EQ(got.size(), 3u);
    // Each bank has its own count: the two erases are the first command of their banks, and the
    // program is the second of bank 0.
    EXPECT_EQ(got[0].entry, count_report(0, 1));
    EXPECT_EQ(got[1].entry, count_report(1, 1));
    EXPECT_EQ(got[2].entry, count_report(0, 2));
    // A program leaves the page registers erased for the next one.
    EXPECT_EQ(m().page_register(0, 0, 0, 0), std::vector<uint8_t>(desc_.nand.raw_bytes(), 0xFF));

    plug();  // a power cycle on the same state directory
    read(0, 3, 0, 2, true);
    ring();
    for (int pad = 0; pad < 5; ++pad) EXPECT_EQ(m().page_register(0, 0, 0, pad), pattern(pad, 2)) << "pad " << pad;
    // The registers still hold page 2 from the read before, so finding all ones shows that an
    // erased page is really loaded and not skipped.
    read(0, 3, 0, 1, true);  // erased
    ring();
    for (int pad = 0; pad < 5; ++pad)
        EXPECT_EQ(m().page_register(0, 0, 0, pad), std::vector<uint8_t>(desc_.nand.raw_bytes(), 0xFF));
    EXPECT_TRUE(m().errors().empty());
    // The count restarted with the power cycle.
    got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].entry, count_report(0, 2));

    // An erase makes the page programmable again, and then it reads erased.
    erase(0, 3);
    ring();
    std::vector<uint8_t> raw(desc_.nand.raw_bytes());
    // Reads the array itself, with bank, plane, pad, block and page in that order, so the bank's
    // count and the page registers play no part.
    EXPECT_EQ(m().nand(0).read(0, 0, 2, 3, 2, raw.data()), nand_result::ok);
    EXPECT_EQ(raw, std::vector<uint8_t>(raw.size(), 0xFF));
    // Bytes of 0xFF alone could also be a page programmed with all ones, so the programmed state
    // is asked for too.
    EXPECT_FALSE(m().nand(0).programmed(0, 0, 2, 3, 2));
}

// A two-plane read takes the column and row of each plane, sent twice; a column change leaves

// An array over a base file is a copy on write of it: pages it has not touched read as the base
// holds them, a program or erase of its own shows only in its own file (an erased page hides the
// base's), a new array on the same two files finds them as they were, and the base never changes.
TEST(NandArray, AnArrayOverABaseReadsItUntilItChangesAPageAndNeverWritesIt) {
    char tmpl[] = "/tmp/qtx-cow-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, base = dir + "/base.bin", over = dir + "/over.bin";
    nand_geometry g;
    std::vector<uint8_t> a(g.raw_bytes()), b(g.raw_bytes()), got(g.raw_bytes());
    // The two patterns differ in every byte: 7i + 1 and 3i + 2 agree only if 4i is 1 modulo 256,
    // which no i gives. A page mixed from both files could therefore not pass for either.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + 1), b[i] = static_cast<uint8_t>(i * 3 + 2);
    {
        // The array lives only in this block, so it is gone before the file's bytes are taken for
        // comparison.
        nand_array base_array(g, base);
        ASSERT_EQ(base_array.program(0, 0, 1, 2, 0, a.data()), nand_result::ok);
        // Page 1 of the same block is never named by the changes below. It is there to show that
        // an erase hides a whole block of the base, not just the page programmed again.
        ASSERT_EQ(base_array.program(0, 0, 1, 2, 1, a.data(), true), nand_result::ok);
        ASSERT_EQ(base_array.program(1, 1, 0, 3, 0, a.data()), nand_result::ok);
    }
    const auto base_size = std::filesystem::file_size(base);
    std::vector<uint8_t> base_bytes(base_size);
    // The lambda returns nothing because the ASSERT macros leave their function with a plain
    // return.
    auto read_file = [](const std::string &f, std::vector<uint8_t> &v) {
        FILE *fp = fopen(f.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        v.resize(std::filesystem::file_size(f));
        ASSERT_EQ(fread(v.data(), 1, v.size(), fp), v.size());
        fclose(fp);
    };
    read_file(base, base_bytes);
    // The first pass makes the changes and checks them, the second opens a new array on the same
    // files and only checks. c is destroyed at the end of each pass, so the second sees just what
    // the files hold.
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle ? "a new array on the same files" : "the array that made the changes");
        nand_array c(g, over, base);
        if (cycle == 0) {
            // A page programmed in the base counts as programmed here, so it needs an erase first;
            // the erase and the repeated program after it then succeed.
            EXPECT_EQ(c.program(0, 0, 1, 2, 0, b.data()), nand_result::reprogram) << "the base's page is programmed";
            ASSERT_EQ(c.erase(0, 0, 1, 2), nand_result::ok);
            ASSERT_EQ(c.program(0, 0, 1, 2, 0, b.data()), nand_result::ok);
            // The base has nothing at this page, so it can be programmed without an erase.
            ASSERT_EQ(c.program(0, 1, 4, 5, 3, b.data()), nand_result::ok);
        }
        bool parity = false;
        EXPECT_EQ(c.read_stored(0, 0, 1, 2, 0, got.data(), &parity), nand_result::ok);
        EXPECT_EQ(got, b) << "programmed after its erase";
        EXPECT_FALSE(c.programmed(0, 0, 1, 2, 1)) << "erased over the base's parity page";
        EXPECT_EQ(c.read(0, 0, 1, 2, 1, got.data()), nand_result::ok);
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0xFF; }));
        EXPECT_EQ(c.read_stored(1, 1, 0, 3, 0, got.data(), &parity), nand_result::ok);
        EXPECT_EQ(got, a) << "a page the array never touched reads from the base";
        EXPECT_EQ(c.read_stored(0, 1, 4, 5, 3, got.data(), &parity), nand_result::ok);
        EXPECT_EQ(got, b);
        // A page that neither file ever programmed.
        EXPECT_FALSE(c.programmed(1, 0, 0, 0, 0));
    }
    std::vector<uint8_t> after;
    read_file(base, after);
    EXPECT_EQ(after, base_bytes) << "the base file is never written";
    {
        nand_array plain(g, base);
        // Opened on its own, the base still has the page that was hidden by the erase above.
        EXPECT_TRUE(plain.programmed(0, 0, 1, 2, 1));
    }
    std::filesystem::remove_all(dir);
}

// the page registers as the last read filled them.
TEST_F(Nand, TwoPlaneReadsFillBothPlanesAndAColumnChangeReadsNothingNew) {
    plug();
    erase(1, 6);
    ring();
    for (int plane = 0; plane < 2; ++plane) {
        // Plane 1 through the data path's own call, plane 0 through the engine.
        if (plane == 1) {
            // program() handles plane 0 only, so plane 1 is written straight into the array. That
            // is no bank command and does not add to the bank's count.
            for (int pad = 0; pad < 5; ++pad) m().nand(0).program(1, 1, pad, 6, 3, pattern(pad, 13).data());
            continue;
        }
        for (int pad = 0; pad < 5; ++pad) m().page_register_fill(0, 1, 0, pad, pattern(pad, 3));
        program(1, 6, 3);
    }
    q(kCtlReadLength0, 1);
    q(kCtlReadLength1, 1);
    // Five cycles for each of two planes, all sent twice, make 20. For block 6, page 3 the rows
    // are 0x33 on plane 0 and 0x37 on plane 1.
    for (int twice = 0; twice < 2; ++twice)
        for (int plane = 0; plane < 2; ++plane) {
            cycle(1, 0);
            cycle(1, 0);
            row_cycles(1, row_of(6, plane, 3));
        }
    q(kCtlMaskPlane0, 0x1F);
    q(kCtlMask, 0x1F);
    q(kCtlBankCommand, (1u << 28) | 0x7e07c05);
    ring();
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    for (int pad = 0; pad < 5; ++pad) {
        EXPECT_EQ(m().page_register(0, 1, 0, pad), pattern(pad, 3));
        EXPECT_EQ(m().page_register(0, 1, 1, pad), pattern(pad, 13));
    }
    // Content the array does not hold: if the column change below read the page again, this
    // pattern would be lost.
    m().page_register_fill(0, 1, 0, 0, pattern(0, 20));
    // Two column cycles and no row: column 4, low byte first.
    cycle(1, 4);
    cycle(1, 0);
    q(kCtlMask, 0x1F);
    q(kCtlBankCommand, (1u << 28) | 0x7e07c08);
    ring();
    EXPECT_TRUE(m().errors().empty());
    EXPECT_EQ(m().page_register(0, 1, 0, 0), pattern(0, 20));
    // Erase, program, two-plane read and column change: four commands, with the read of both
    // planes counted once.
    EXPECT_EQ(m().bank_count(0, 1), 4u);
}

TEST_F(Nand, ASecondProgramWithoutAnEraseIsAModelErrorAndKeepsTheFirst) {
    plug();
    erase(0, 1);
    for (int pad = 0; pad < 5; ++pad) m().page_register_fill(0, 0, 0, pad, pattern(pad, 0));
    program(0, 1, 0);
    ring();
    EXPECT_TRUE(m().errors().empty());
    // The first program left the registers erased, so they are filled again, with a pattern that
    // would show if the second program got through.
    for (int pad = 0; pad < 5; ++pad) m().page_register_fill(0, 0, 0, pad, pattern(pad, 9));
    program(0, 1, 0);
    ring();
    auto errors = m().errors();
    // One error for each of the five pads the program's mask selects, pad 0 first.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NE(errors[0].find("program of bank 0 plane 0 pad 0 block 1 page 0, programmed since its erase"),
              std::string::npos)
        << errors[0];
    std::vector<uint8_t> raw(desc_.nand.raw_bytes());
    m().nand(0).read(0, 0, 4, 1, 0, raw.data());
    EXPECT_EQ(raw, pattern(4, 0));
}

// A failed command posts its failure record (the command's count, then a status byte per pad of
// each plane) before the count report of the same command.
TEST_F(Nand, InjectedFaultsPostTheFailureRecordBeforeTheCountReport) {
    // The faults give kind, bank, pad, plane, block and page in that order; a plane of -1 matches
    // both planes. The short ones leave out plane and block and so hit the pad wherever it is
    // used.
    struct {
        const char *what;
        nand_fault fault;
        bool program;    // else an erase of both planes
        uint8_t status;  // of pad 2
    } cases[] = {
        {"erase fail", {nand_fault::erase_fail, 0, 2, -1, 5}, false, 0xE1},
        {"program fail", {nand_fault::program_fail, 0, 2, -1, 5, 1}, true, 0xE1},
        {"absent pad", {nand_fault::absent, 0, 2}, false, 0x00},
        {"write-protected pad", {nand_fault::write_protect, 0, 2}, true, 0x60},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty array, not from the pages of the case before.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        plug();
        // Page 0 of block 5 programmed, page 1 erased.
        erase(0, 5);
        for (int pad = 0; pad < 5; ++pad) m().page_register_fill(0, 0, 0, pad, pattern(pad, 0));
        program(0, 5, 0);
        ring();
        // Drops the reports of the set-up and gives their credit back, so that the next take()
        // holds the tested command alone.
        take();
        // Added only now, so that the erase and program of the set-up run without it.
        m().add_nand_fault(0, c.fault);
        for (int pad = 0; pad < 5; ++pad) m().page_register_fill(0, 0, 0, pad, pattern(pad, 1));
        if (c.program) program(0, 5, 1);
        else erase(0, 5);
        ring();
        auto errors = m().errors();
        // A fault the test injected is the chip's failure, not a misuse of the board, so it must
        // leave the error list empty.
        for (auto &e : errors) ADD_FAILURE() << e;
        auto got = take();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].entry, kCodeCmdFailure0 + 0);
        // The count, then 8 status bytes of plane 0 (5 pads, padded) and 8 of plane 1.
        ASSERT_EQ(got[0].record.size(), 5u);
        // The erase and program of the set-up were 1 and 2, so the failing command is 3, the same
        // number its count report carries below.
        EXPECT_EQ(got[0].record[0], 3u);
        // Pad 2 is the third byte from the bottom. Clearing it leaves 0xE000E0E0, and a status of
        // 0xE1 makes that 0xE0E1E0E0.
        uint32_t plane0 = 0xE0E0E0E0u & ~0x00FF0000u;
        plane0 |= uint32_t{c.status} << 16;
        EXPECT_EQ(got[0].record[1], plane0);
        EXPECT_EQ(got[0].record[2], 0xE0E0E0E0u) << "pad 4, and the padding as pads that took no part";
        // An erase of both planes fails on both; a program of plane 0 leaves plane 1 alone.
        EXPECT_EQ(got[0].record[3], c.program ? 0xE0E0E0E0u : plane0);
        EXPECT_EQ(got[0].record[4], 0xE0E0E0E0u);
        EXPECT_EQ(got[1].entry, count_report(0, 3));
        std::vector<uint8_t> raw(desc_.nand.raw_bytes());
        // Looks at the page the command was aimed at on the faulty pad: page 1 for a program, page
        // 0 for an erase.
        nand_result res = m().nand(0).read(0, 0, 2, 5, c.program ? 1 : 0, raw.data());
        if (c.fault.kind == nand_fault::absent) {
            EXPECT_EQ(res, nand_result::absent);
        } else if (c.program) {
            EXPECT_EQ(raw, std::vector<uint8_t>(raw.size(), 0xFF)) << "the failed program left the page erased";
        } else {
            EXPECT_EQ(raw, pattern(2, 0)) << "the failed erase left the page as it was";
        }
        // The other pads did the work.
        m().nand(0).read(0, 0, 3, 5, c.program ? 1 : 0, raw.data());
        EXPECT_EQ(raw, c.program ? pattern(3, 1) : std::vector<uint8_t>(raw.size(), 0xFF));
    }
}

TEST_F(Nand, ReadBitErrorsFlipThatManyBitsOfTheChosenPageOnly) {
    plug();
    // Bank 1, pad 4, plane 1, block 7, page 3, and five bits to flip.
    m().add_nand_fault(0, {nand_fault::read_bits, 1, 4, 1, 7, 3, 5});
    std::vector<uint8_t> raw(desc_.nand.raw_bytes());
    // The result is still ok: the flipped bits show only in the data.
    ASSERT_EQ(m().nand(0).read(1, 1, 4, 7, 3, raw.data()), nand_result::ok);
    int flipped = 0;
    // The page was never programmed, so each zero bit is a flipped one, and inverting turns them
    // into bits to count: 0xFB gives 0x04, one bit. The cast drops the upper bits that ~ sets by
    // working on an int.
    for (uint8_t b : raw) flipped += __builtin_popcount(static_cast<uint8_t>(~b));
    EXPECT_EQ(flipped, 5);
    // The next page and then the same page on the other plane stay untouched, so the fault matches
    // on both.
    m().nand(0).read(1, 1, 4, 7, 2, raw.data());
    EXPECT_EQ(raw, std::vector<uint8_t>(raw.size(), 0xFF));
    m().nand(0).read(1, 0, 4, 7, 3, raw.data());
    EXPECT_EQ(raw, std::vector<uint8_t>(raw.size(), 0xFF));
}

TEST_F(Nand, CountReportsComeOnlyWhenAskedAndInBankOrderOfExecution) {
    plug();
    q(kCtlMask, 0xFFFFFFFFu);
    q(kCtlBankCommand, (1u << 28) | 0x7cffff2);  // reset of bank 1, reporting
    // These two reads post nothing but still count, which is why the sequence point of bank 0
    // reports 3 as its first entry.
    read(0, 0, 0, 0, false);
    read(0, 0, 1, 0, false);
    read(1, 0, 0, 0, true);
    q(kCtlBankCommand, (0u << 28) | 0x7effffb);  // sequence point
    erase(1, 2);
    ring();
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    auto got = take();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].entry, count_report(1, 1));
    EXPECT_EQ(got[1].entry, count_report(1, 2));
    EXPECT_EQ(got[2].entry, count_report(0, 3));
    EXPECT_EQ(got[3].entry, count_report(1, 3));
    EXPECT_EQ(m().bank_count(0, 0), 3u);
}

TEST_F(Nand, AResetRestartsTheBankCountAndNamesAbsentPadsInItsFailureRecord) {
    desc_.nand.banks = 1;
    plug();
    m().add_nand_fault(0, {nand_fault::absent, 0, 1});
    // Two sequence points bring the count to 2, so that the reset's 1 can be told from simply
    // counting on to 3.
    q(kCtlBankCommand, 0x7effffb);
    q(kCtlBankCommand, 0x7effffb);
    q(kCtlMask, 0xFFFFFFFFu);
    q(kCtlBankCommand, 0x7cffff2);
    ring();
    auto got = take();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].entry, count_report(0, 2));
    EXPECT_EQ(got[2].entry, kCodeCmdFailure0);
    ASSERT_EQ(got[2].record.size(), 5u);
    // The failure record carries the restarted count as well, the same as the report that follows
    // it.
    EXPECT_EQ(got[2].record[0], 1u);
    // The absent pad 1 is the second byte from the bottom and reads zero.
    EXPECT_EQ(got[2].record[1], 0xE0E000E0u);
    EXPECT_EQ(got[3].entry, count_report(0, 1));
}

TEST_F(Nand, BadlyDrivenCommandsAreModelErrors) {
    struct {
        const char *what;
        // The lambdas take the fixture as an argument, which lets a table built before any board
        // is plugged use its helpers.
        std::function<void(Nand &)> drive;
        const char *error;
    } cases[] = {
        {"too few cycles", [](Nand &t) { t.cycle(0, 1); t.q(kCtlBankCommand, 0x7effff3); }, "erase on bank 0 with 1 address cycles, needs 3"},
        {"cycles left over", [](Nand &t) { t.cycle(0, 1); t.q(kCtlBankCommand, 0x7effffb); }, "leaves 1 address cycles"},
        {"lanes differ", [](Nand &t) { t.q(kCtlAddrCycle0, 0x01020304); }, "differs between byte lanes"},
        {"no such bank", [](Nand &t) { t.q(kCtlBankCommand, 0x27effffb); }, "for bank 2 of a board with 2 banks"},
        {"marker alone", [](Nand &t) { t.q(kCtlProgramMarker, kProgramMarker); }, "program marker with no program set up"},
        {"row beyond the blocks", [](Nand &t) { t.row_cycles(0, row_of(16, 0, 0)); t.q(kCtlBankCommand, 0x7effff3); }, "names block 16 of 16"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new board for each case, so that errors, counts and left-over address cycles do not
        // carry over to the next.
        plug();
        c.drive(*this);
        ring();
        auto errors = m().errors();
        ASSERT_FALSE(errors.empty());
        // Only the first error is compared; what else a broken sequence sets off is left open.
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    }
}

TEST_F(Nand, EqualisationValuesLoadOnTheBankTheyWereStagedFor) {
    plug();
    // One byte per pad, four to a word with pad 0 lowest; pad 4 takes the low byte of the second
    // word. The values and their bank are staged before the command for that bank loads them.
    q(kCtlEqualiseValues, 0x04030201);
    q(kCtlEqualiseValues + 4, 0x00000005);
    q(kCtlEqualiseBank, 1);
    q(kCtlBankCommand, (1u << 28) | 0x7e07c0d);
    ring();
    EXPECT_TRUE(m().errors().empty());
    EXPECT_EQ(m().equalisation(0, 1), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

// ---- direct access ----

TEST_F(Nand, ReadStatusAndReadIdGiveEachChipsStatusAndIdentity) {
    // The identity is for pad 3 of the first bank alone; the other chips keep the default, as the
    // checks below show.
    desc_.identities = {{0, 0, 3, {0x2c, 0x88, 0x04, 0x4b, 0xa9}}};
    plug();
    m().add_nand_fault(0, {nand_fault::write_protect, 0, 1});
    m().add_nand_fault(0, {nand_fault::absent, 0, 2});
    w(window::controller, kCtlDirectEnable, 1);
    d_cmd(1, 0x70);
    // Direct access counts banks from 1, so bank 1 here is the bank 0 the faults were set on. Pad
    // 1 is write-protected and gives 0x60, pad 2 is absent and gives zero.
    EXPECT_EQ(d_read(1), (std::vector<uint8_t>{0xE0, 0x60, 0x00, 0xE0, 0xE0}));
    w(window::controller, kCtlDirectEnable, 0);
    w(window::controller, kCtlDirectEnable, 1);
    d_cmd(1, 0x90);
    d_addr(1, 0x00);
    std::vector<std::vector<uint8_t>> id(5);
    // Three reads more than an identity has bytes: what follows the fifth reads as zero.
    for (int i = 0; i < 8; ++i) {
        auto bytes = d_read(1);
        for (int pad = 0; pad < 5; ++pad) id[pad].push_back(bytes[pad]);
    }
    w(window::controller, kCtlDirectEnable, 0);
    std::vector<uint8_t> deflt{0x2c, 0x68, 0x01, 0xa6, 0x89, 0, 0, 0};
    EXPECT_EQ(id[0], deflt);
    EXPECT_EQ(id[1], deflt);
    EXPECT_EQ(id[2], std::vector<uint8_t>(8, 0));
    EXPECT_EQ(id[3], (std::vector<uint8_t>{0x2c, 0x88, 0x04, 0x4b, 0xa9, 0, 0, 0}));
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    // Bank 2 (from 1) is the second bank: its chips answer with the default identity.
    w(window::controller, kCtlDirectEnable, 1);
    d_cmd(2, 0x90);
    d_addr(2, 0x00);
    // Two reads in a row give the first and the second identity byte, since each read moves on by
    // one.
    EXPECT_EQ(d_read(2)[3], 0x2c);
    EXPECT_EQ(d_read(2)[3], 0x68);
    w(window::controller, kCtlDirectEnable, 0);
}

TEST_F(Nand, SetFeaturesOnEveryBankReadsBackThroughGetFeatures) {
    plug();
    // Asks one bank for a feature and returns the first parameter byte of every pad. The other
    // three are read as well, so the sequence is complete before direct access is turned off.
    auto get = [this](int bank1, uint8_t addr) {
        w(window::controller, kCtlDirectEnable, 1);
        d_cmd(bank1, 0xEE);
        d_addr(bank1, addr);
        auto first = d_read(bank1);
        for (int i = 0; i < 3; ++i) d_read(bank1);
        w(window::controller, kCtlDirectEnable, 0);
        return first;
    };
    EXPECT_EQ(get(1, 0x01), std::vector<uint8_t>(5, 0));
    w(window::controller, kCtlDirectEnable, 1);
    // A direct sequence names a single bank, so setting a feature on the whole board takes one
    // sequence per bank.
    for (int bank1 = 1; bank1 <= 2; ++bank1) {
        d_cmd(bank1, 0xEF);
        d_addr(bank1, 0x01);
        for (uint8_t b : {0x14, 0, 0, 0}) d_write(bank1, b);
    }
    w(window::controller, kCtlDirectEnable, 0);
    EXPECT_EQ(get(1, 0x01), std::vector<uint8_t>(5, 0x14));
    EXPECT_EQ(get(2, 0x01), std::vector<uint8_t>(5, 0x14));
    // Another address still reads zero, so the parameters are kept per feature address.
    EXPECT_EQ(get(1, 0x91), std::vector<uint8_t>(5, 0));
    // The model counts banks from 0: bank 1 here is bank 2 of the direct path. All four parameters
    // are compared, where get() returns only the first.
    EXPECT_EQ(m().nand_feature(0, 1, 4, 0x01), (std::array<uint8_t, 4>{0x14, 0, 0, 0}));
    EXPECT_TRUE(m().errors().empty());
}

TEST_F(Nand, DirectStrobesOutsideDirectAccessOrOfUnknownCommandsAreModelErrors) {
    plug();
    // Sent on purpose before direct access is enabled; it is the first of four calls, and each
    // gives exactly one error although it writes the strobes four times.
    d_cmd(1, 0x70);
    w(window::controller, kCtlDirectEnable, 1);
    d_cmd(1, 0x35);
    // The command before it was refused, so there is none that takes data.
    d_write(1, 7);
    d_cmd(3, 0x70);
    auto e = m().errors();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_NE(e[0].find("while direct access is off"), std::string::npos) << e[0];
    EXPECT_NE(e[1].find("direct command 0x35 on bank 1 is none the chips take"), std::string::npos) << e[1];
    EXPECT_NE(e[2].find("direct data write 0x07 on bank 1"), std::string::npos) << e[2];
    EXPECT_NE(e[3].find("names bank 3 of 2"), std::string::npos) << e[3];
}

TEST_F(Nand, AStuckFeatureTakesSetFeaturesButKeepsItsParameters) {
    plug();
    // Every chip starts with 3 at this address, so a chip that ignores the new value can be told
    // from one that takes the zero.
    for (int bank = 0; bank < 2; ++bank)
        for (int pad = 0; pad < 5; ++pad) m().set_nand_feature(0, bank, pad, 0x92, {3, 0, 0, 0});
    m().add_nand_fault(0, {.kind = nand_fault::feature_stuck, .bank = 0, .pad = 2, .feature = 0x92});
    m().add_nand_fault(0, {.kind = nand_fault::feature_stuck, .bank = 1, .pad = 0});  // every address
    w(window::controller, kCtlDirectEnable, 1);
    for (int bank1 = 1; bank1 <= 2; ++bank1)
        for (auto [addr, value] : {std::pair<uint8_t, uint8_t>{0x92, 0}, {0x91, 2}}) {
            d_cmd(bank1, 0xEF);
            d_addr(bank1, addr);
            // The zeros are typed because all elements of a braced list in a range-for must have
            // one type, and `value` is a uint8_t.
            for (uint8_t b : {value, uint8_t{0}, uint8_t{0}, uint8_t{0}}) d_write(bank1, b);
        }
    d_cmd(1, 0xEE);
    d_addr(1, 0x92);
    EXPECT_EQ(d_read(1), (std::vector<uint8_t>{0, 0, 3, 0, 0}));
    w(window::controller, kCtlDirectEnable, 0);
    for (int bank = 0; bank < 2; ++bank)
        for (int pad = 0; pad < 5; ++pad) {
            SCOPED_TRACE(::testing::Message() << "bank " << bank << " pad " << pad);
            // Pad 2 of bank 0 is stuck at 0x92 only, so its 0x91 does become 2. Pad 0 of bank 1 is
            // stuck everywhere and keeps 3 and 0.
            bool stuck92 = (bank == 0 && pad == 2) || (bank == 1 && pad == 0);
            bool stuck91 = bank == 1 && pad == 0;
            EXPECT_EQ(m().nand_feature(0, bank, pad, 0x92)[0], stuck92 ? 3 : 0);
            EXPECT_EQ(m().nand_feature(0, bank, pad, 0x91)[0], stuck91 ? 0 : 2);
        }
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
}

// ---- the clock generator ----

TEST_F(Nand, ClockPortReadyAndLockBits) {
    hostctl::clock_set_scale(0.001);
    // One second of the host clock, which the test passes with clock_advance_usec further down and
    // not by waiting.
    desc_.clock_lock_usec = 1000000;
    plug();
    // Locked from the start, and not ready, since nothing has gone through the port yet.
    EXPECT_EQ(r(window::controller, kCtlDrpStatus) & (kDrpReady | kDrpLocked), kDrpLocked);
    EXPECT_TRUE(r(window::controller, kCtlPowerClock) & kNandClockLocked);
    // A write then a read of address 10, with start pulses.
    uint32_t write10 = kDrpEnable | kDrpWrite | (10u << 16) | 0x1234;
    // A start pulse is the same word twice, with the start bit and then without it.
    w(window::controller, kCtlDrpCommand, write10 | kDrpStart);
    w(window::controller, kCtlDrpCommand, write10);
    uint32_t st = r(window::controller, kCtlDrpStatus);
    EXPECT_TRUE(st & kDrpReady);
    EXPECT_FALSE(st & kDrpLocked) << "out of lock while the port is held";
    w(window::controller, kCtlDrpCommand, kDrpEnable | (10u << 16) | kDrpStart);
    w(window::controller, kCtlDrpCommand, kDrpEnable | (10u << 16));
    // The low 16 bits of the status return the data of the last read.
    EXPECT_EQ(r(window::controller, kCtlDrpStatus) & 0xFFFF, 0x1234u);
    w(window::controller, kCtlDrpCommand, 0);  // release
    // Letting go of the port is not enough: lock returns only once clock_lock_usec has passed, and
    // both registers show it.
    EXPECT_FALSE(r(window::controller, kCtlDrpStatus) & kDrpLocked);
    EXPECT_FALSE(r(window::controller, kCtlPowerClock) & kNandClockLocked);
    hostctl::clock_advance_usec(1000000);
    EXPECT_TRUE(r(window::controller, kCtlDrpStatus) & kDrpLocked);
    EXPECT_EQ(r(window::controller, kCtlPowerClock) & (kNandClockLocked | kPowerGood),
              kNandClockLocked | kPowerGood);
    // The scale is not part of the board, so unplugging does not restore it and the test does so
    // itself.
    hostctl::clock_set_scale(1.0);
    EXPECT_TRUE(m().errors().empty());
}

// ---- the controller's reset, the four-bank wiring probe and the chip-select bit ----

TEST_F(Nand, WriteProtectedPadsReadStatus0x60AndTheirResetSucceeds) {
    plug();
    m().add_nand_fault(0, {nand_fault::write_protect, 1, 1});
    m().add_nand_fault(0, {nand_fault::write_protect, 1, 4});
    q(kCtlMask, 0xFFFFFFFFu);
    q(kCtlBankCommand, (1u << 28) | 0x7cffff2);
    ring();
    auto got = take();
    ASSERT_EQ(got.size(), 1u) << "a reset of write-protected pads posts no failure record";
    EXPECT_EQ(got[0].entry, count_report(1, 1));
    w(window::controller, kCtlDirectEnable, 1);
    // Bank 2 of the direct path is bank 1 of the faults.
    d_cmd(2, 0x70);
    const std::vector<uint8_t> status{0xE0, 0x60, 0xE0, 0xE0, 0x60};
    EXPECT_EQ(d_read(2), status);
    EXPECT_EQ(d_read(2), status) << "status repeats while it is read";
    // The first bank has no faults, so all its pads give the plain status.
    d_cmd(1, 0x70);
    EXPECT_EQ(d_read(1), std::vector<uint8_t>(5, 0xE0));
    w(window::controller, kCtlDirectEnable, 0);
    EXPECT_TRUE(m().errors().empty()) << m().errors().front();
}

// The channel's reset sequence (drain, reset and stop of each pipe; a second-generation
// controller is only stopped) starts the bank engine over: every count begins again.
TEST_F(Nand, TheResetSequenceRestartsEveryBanksCount) {
    for (int generation : {3, 2}) {
        SCOPED_TRACE(generation);
        desc_.generation = generation;
        plug();
        // The reports of these three are never taken; rings() wipes them together with the rest of
        // the ring further down.
        q(kCtlBankCommand, 0x7effffb);
        q(kCtlBankCommand, 0x7effffb);
        q(kCtlBankCommand, (1u << 28) | 0x7effffb);
        ring();
        ASSERT_EQ(m().bank_count(0, 0), 2u);
        ASSERT_EQ(m().bank_count(0, 1), 1u);
        for (auto [win, reg] : {std::pair{window::write_dma, kWdmaDataPipe}, std::pair{window::write_dma, kWdmaFetchPipe},
                                std::pair{window::read_dma, kRdmaDataPipe}}) {
            if (generation != 2) {
                // Each pipe is drained until it is no longer busy, then reset until the bit
                // clears, and only then stopped. The loops end only when the model clears the
                // bits.
                w(win, reg, 0xFA02);
                while (r(win, reg) & kPipeDrainBusy) {}
                w(win, reg, kPipeReset);
                while (r(win, reg) & kPipeReset) {}
            }
            w(win, reg, 0);
        }
        w(window::queue, kQueueKick, 1);
        w(window::queue, kQueueEnable, 0);
        // Read before the rings are set up again, so it is the reset sequence that cleared the
        // counts and not rings().
        EXPECT_EQ(m().bank_count(0, 0), 0u);
        EXPECT_EQ(m().bank_count(0, 1), 0u);
        // Set up again, the first command of a bank reports 1.
        rings();
        q(kCtlBankCommand, (1u << 28) | 0x7effffb | kBankReport);
        ring();
        auto got = take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].entry, count_report(1, 1));
        EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    }
}

// Bring-up probes for modules wired for four banks with bit 0x400 of the bank configuration word.
// While it asks, a bank's reset and its chips on the direct path answer only on the pads its
// wiring reaches; the others answer as absent pads do.
TEST_F(Nand, FourBankWiringAnswersOnItsOwnPadsWhileTheProbeAsks) {
    struct {
        const char *what;
        bool wiring;
        int banks;  // of the geometry
        uint32_t config;
        // Whether only the wired pads should answer. It takes both the wiring and the probe bit;
        // either one alone leaves all pads answering.
        bool pattern;
    } cases[] = {
        {"four-bank modules, probed for", true, 2, kBankConfigFourBank, true},
        {"four-bank modules, probed as eight banks", true, 2, 0, false},
        {"eight-bank modules, probed for four", false, 8, kBankConfigFourBank | 0x1000, false},
    };
    desc_.nand.data_pads = 9;  // ten pads: two groups of five
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        desc_.four_bank_wiring = c.wiring;
        desc_.nand.banks = c.banks;
        plug();
        // The wiring makes the model report eight banks even where the geometry was given two.
        EXPECT_EQ(m().desc().nand.banks, 8);
        EXPECT_EQ(r(window::controller, kCtlBanks), (8u << 16) | 8u);
        w(window::controller, kCtlBankConfig, c.config);
        for (int bank = 0; bank < 8; ++bank) {
            SCOPED_TRACE(bank);
            std::vector<uint8_t> want(10, 0xE0);
            for (int pad = 0; pad < 10 && c.pattern; ++pad) {
                int lane = pad % 5;
                // Even banks reach lanes 0 and 1, which are pads 0, 1, 5 and 6; odd banks reach
                // lanes 2 and 3, which are pads 2, 3, 7 and 8. Lane 4, pads 4 and 9, answers for
                // neither.
                if (!(bank % 2 ? lane == 2 || lane == 3 : lane == 0 || lane == 1)) want[pad] = 0x00;
            }
            q(kCtlMask, 0xFFFFFFFFu);
            q(kCtlBankCommand, (uint32_t(bank) << 28) | 0x7cffff2);
            ring();
            auto got = take();
            ASSERT_EQ(got.size(), c.pattern ? 2u : 1u);
            if (c.pattern) {
                EXPECT_EQ(got[0].entry, kCodeCmdFailure0 + bank);
                // The count, then ten pads padded to twelve bytes for each of the two planes.
                ASSERT_EQ(got[0].record.size(), 7u);
                // Unpacks the status bytes of plane 0 after the count: pad 9 is byte 1 of word 3.
                for (int pad = 0; pad < 10; ++pad)
                    EXPECT_EQ((got[0].record[1 + pad / 4] >> (8 * (pad % 4))) & 0xFF, want[pad]) << "pad " << pad;
            }
            EXPECT_EQ(got.back().entry, count_report(bank, 1));
            w(window::controller, kCtlDirectEnable, 1);
            d_cmd(bank + 1, 0x70);
            EXPECT_EQ(d_read(bank + 1), want);
            d_cmd(bank + 1, 0x90);
            d_addr(bank + 1, 0x00);
            std::vector<uint8_t> id = d_read(bank + 1);
            w(window::controller, kCtlDirectEnable, 0);
            // Only the first identity byte is checked, which is enough to tell a chip from a pad
            // that does not answer.
            for (int pad = 0; pad < 10; ++pad) EXPECT_EQ(id[pad], want[pad] ? 0x2c : 0x00) << "pad " << pad;
        }
        EXPECT_TRUE(m().errors().empty()) << m().errors().front();
    }
}

// Rows of the banks from `chip_select_from` carry the chip-select bit, rows of the banks below do
// not; the engine takes the bit off before it finds the block and page.
TEST_F(Nand, RowsCarryTheChipSelectBitOfTheirBank) {
    // The highest row is block 15, plane 1, page 3, which is 0x7F, so the bit never meets a real
    // address.
    desc_.chip_select_bit = 0x100;  // above every row of the geometry
    desc_.chip_select_from = 1;
    enum op_t { erase_op, program_op, read_op };
    struct {
        const char *what;
        int bank;
        uint32_t bits;
        op_t op;
        const char *error;  // nullptr: it runs
    } cases[] = {
        {"erase of an upper bank", 1, 0x100, erase_op, nullptr},
        {"erase of a lower bank", 0, 0, erase_op, nullptr},
        {"program of an upper bank", 1, 0x100, program_op, nullptr},
        {"read of an upper bank", 1, 0x100, read_op, nullptr},
        {"erase of an upper bank without the bit", 1, 0, erase_op,
         "row address 0x000028 of bank 1 lacks the chip-select bit 0x000100 (banks from 1 carry it)"},
        {"erase of a lower bank with the bit", 0, 0x100, erase_op, "row address 0x000128 of bank 0 carries the chip-select bit"},
        {"program of an upper bank without the bit", 1, 0, program_op, "row address 0x000029 of bank 1 lacks"},
        {"read of a lower bank with the bit", 0, 0x100, read_op, "row address 0x000128 of bank 0 carries"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_);
        // Page 0 is programmed below without an erase, which would be refused if the page of an
        // earlier case were still there.
        std::filesystem::create_directory(dir_);
        plug();
        // Page 0 of block 5 programmed on every pad, page 1 erased.
        for (int pad = 0; pad < 5; ++pad) m().nand(0).program(c.bank, 0, pad, 5, 0, pattern(pad, 0).data());
        // Set only while the helpers queue the command, so the array access above and later cases
        // go without it.
        row_bits_ = c.bits;
        switch (c.op) {
            case erase_op: erase(c.bank, 5); break;
            case program_op:
                for (int pad = 0; pad < 5; ++pad) m().page_register_fill(0, c.bank, 0, pad, pattern(pad, 1));
                program(c.bank, 5, 1);
                break;
            case read_op: read(c.bank, 5, 0, 0, false); break;
        }
        ring();
        row_bits_ = 0;
        auto errors = m().errors();
        if (c.error) {
            ASSERT_FALSE(errors.empty());
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
        bool runs = c.error == nullptr;
        // Page 0 is gone only if an erase ran, and page 1 is there only if a program did. A
        // refused command must change neither; pad 3 stands for all pads.
        EXPECT_EQ(m().nand(0).programmed(c.bank, 0, 3, 5, 0), !(runs && c.op == erase_op));
        EXPECT_EQ(m().nand(0).programmed(c.bank, 0, 3, 5, 1), runs && c.op == program_op);
        if (c.op == read_op) {
            // A refused read leaves the registers at all ones, as they are on a new board.
            EXPECT_EQ(m().page_register(0, c.bank, 0, 3), runs ? pattern(3, 0) : std::vector<uint8_t>(desc_.nand.raw_bytes(), 0xFF));
        }
    }
}

TEST_F(Nand, ControllerReportsItsGeometry) {
    desc_.nand.data_pads = 24;
    desc_.nand.banks = 8;
    desc_.chip_select_boundary = 4;
    plug();
    // Data pads only; the parity pad is not counted.
    EXPECT_EQ(r(window::controller, kCtlDataPads), 24u);
    // The bank count is in the upper half and the chip-select boundary in the lower, so the two
    // differ here.
    EXPECT_EQ(r(window::controller, kCtlBanks), (8u << 16) | 4u);
    EXPECT_EQ(r(window::controller, kCtlPadGroups), 0xFFFFFFFFu);
}

}  // namespace
