// The data path end to end on a model board, through the driver's own builders: a channel brought
// up, a LEB erased, pages programmed with the driver's seed words and program set-up and read back
// with its read builder, with packetizer and depacketizer words and DMA descriptors as the
// packetizers queue them. What lands in the NAND array is checked byte by byte (scrambled, striped
// over the data pads, the parity pad the XOR of each stripe), and what comes back into host memory
// too; packets carry their headers, a header the depacketizer did not expect is reported, a
// substitute pad is rebuilt from parity, and the ECC engine corrects what it can and hands the
// rest to software with the chunk's syndromes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/media.h"
#include "board/plug.h"
#include "../adapter/model_board.h"
#include "chan_fixture.h"
#include "plugged_channel.h"
#include "channel/bringup.h"
#include "channel/hw.h"
#include "channel/lebmap.h"
#include "channel/nand.h"
#include "channel/packetize.h"
#include "channel/record.h"
#include "channel/scramble.h"
#include "channel/service.h"
#include "channel/submit.h"
#include "devkit/mem.h"
#include "devkit/pci.h"

namespace {

using namespace qtxboard;

constexpr u16 kLeb = 3;
constexpr u16 kSeed = 0x2345;
constexpr u32 kPadRaw = 4096 + 224;

// Two banks of 7 data pads and a parity pad, two planes of 4096 + 224-byte pages: the part's
// page size with fewer banks and pads. Its controller counts bit flips (feature bit 22).
board_desc small_board() {
    board_desc d = chanboard::model_board(2, 7);
    d.features |= 1u << 22;
    return d;
}

std::vector<uint8_t> pattern(size_t n, uint32_t salt) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 29 + salt * 101) ^ (i >> 7) ^ (i >> 13));
    return v;
}

class DatapathModelTest : public chantest::ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        pc_ = std::make_unique<chantest::PluggedChannel>(small_board(), 2);
        ASSERT_TRUE(pc_->ok());
        ASSERT_EQ(pc_->configure(), 0);
        ASSERT_EQ(pc_->build_core(), 0);
        ASSERT_TRUE(m().errors().empty()) << m().errors().front();
        const qtx_chan_geom &g = chan()->geom;
        ASSERT_EQ(g.banks, 2u);
        ASSERT_EQ(g.planes, 2u);
        ASSERT_EQ(g.total_pads, 8u);
        ASSERT_EQ(g.ecc_chunk_size_raw, 528u);
        // From here on this test reads the completion ring itself, from where bring-up left it.
        consumer_ = chan()->intr->consumer;
        drain();
        // The LEB erased, then given a seed: every chunk but the LEB's first is scrambled, and
        // the seed moves the parity pad off the last pad.
        qtx_nand_erase_build(chan(), nullptr, kLeb);
        ASSERT_EQ(qtx_leb_set_scramble(chan(), kLeb, kSeed, 2), 2);
        for (u32 b = 0; b < g.banks; ++b) qtx_lebmap_update_leb(chan(), b, kLeb);
        qtx_cmd_ring_doorbell(chan());
        drain();
        ASSERT_EQ(only(kCodeBankCount0).size(), 1u);
        seen_.clear();
    }
    void TearDown() override {
        EXPECT_TRUE(m().errors().empty()) << m().errors().front();
        unplug();
        ChannelTest::TearDown();
    }

    void unplug() {
        for (auto &b : bufs_) kqtx_dma_free_coherent(pc_->pci(), b.size, b.va, &b.bus);
        bufs_.clear();
        pc_.reset();
    }
    nexora_channel *chan() { return pc_->chan(); }
    board &m() { return pc_->model(); }

    // ---- host memory the model reaches by bus address ----
    struct dbuf {
        uint8_t *va;
        u64 bus;
        size_t size;
        std::vector<uint8_t> bytes() const { return {va, va + size}; }
    };
    dbuf coherent(size_t size) {
        dbuf b{nullptr, 0, size};
        b.va = static_cast<uint8_t *>(kqtx_dma_alloc_coherent(pc_->pci(), size, &b.bus));
        EXPECT_NE(b.va, nullptr);
        std::memset(b.va, 0xEE, size);
        bufs_.push_back(b);
        return b;
    }
    dbuf coherent(const std::vector<uint8_t> &data) {
        dbuf b = coherent(data.size());
        std::copy(data.begin(), data.end(), b.va);
        return b;
    }

    // ---- ring entries the packetizers queue ----
    void descriptor(volatile u8 *block, u64 bus, u32 len, bool irq) {
        qtx_cmd_ring_queue(chan(), block, QTX_DMA_LEN, len | (irq ? QTX_DMA_DESC_IRQ : 0));
        qtx_cmd_ring_queue(chan(), block, QTX_DMA_ADDR_LO, static_cast<u32>(bus));
        qtx_cmd_ring_queue(chan(), block, QTX_DMA_ADDR_HI, static_cast<u32>(bus >> 32));
    }
    // The 4 KiB split of a byte count into command words; the interrupt on the last.
    void words(u32 reg, u32 mode, u32 bytes, bool irq) {
        if (bytes >= QTX_XFER_BLOCK) {
            u32 w = qtx_xfer_cmd(mode, bytes / QTX_XFER_BLOCK, QTX_XFER_BLOCK / 8);
            qtx_cmd_ring_queue(chan(), chan()->regs->nand, reg, w | (irq && bytes % QTX_XFER_BLOCK == 0 ? QTX_XFER_IRQ : 0));
            if (reg == QTX_NAND_DEPKT_CMD) depkt_++;
        }
        if (bytes % QTX_XFER_BLOCK) {
            u32 w = qtx_xfer_cmd(mode, 1, (bytes % QTX_XFER_BLOCK) / 8);
            qtx_cmd_ring_queue(chan(), chan()->regs->nand, reg, w | (irq ? QTX_XFER_IRQ : 0));
            if (reg == QTX_NAND_DEPKT_CMD) depkt_++;
        }
    }
    void packet_address(u32 lo_reg, u64 addr, u8 type) {
        qtx_cmd_ring_queue(chan(), chan()->regs->nand, lo_reg, static_cast<u32>(addr));
        qtx_cmd_ring_queue(chan(), chan()->regs->nand, lo_reg + 4,
                           type | static_cast<u32>((addr >> 48 & 0xFF) << 8) | static_cast<u32>((addr >> 32 & 0xFFFF) << 16));
    }
    // A page's program as the flush path opens and marks it: seed words, the set-up, the marker.
    void program_setup(u16 page, qtx_flush_res &rec) {
        u32 start = qtx_chan_page_phys(chan(), kLeb, page), len = qtx_chan_eb_phys_index(chan(), kLeb, page);
        ASSERT_EQ(qtx_scramble_seed_program(chan(), kLeb, start, len, page), 0);
        rec = qtx_flush_res{};
        rec.allowed_cmd = 1;
        rec.allowed_param = 6;
        ASSERT_EQ(qtx_nand_program_build(chan(), &rec, static_cast<u32>(page) << 16 | kLeb), 0);
        qtx_program_sequence_mark(chan(), &rec);
    }
    // Programs host data into a page as a page program does: set-up and marker, then the
    // descriptor and the packetizer's words.
    void program(u16 page, const std::vector<uint8_t> &data) {
        qtx_flush_res rec;
        program_setup(page, rec);
        dbuf b = coherent(data);
        descriptor(chan()->regs->wdma, b.bus, static_cast<u32>(data.size()), false);
        words(QTX_NAND_PKT_CMD, QTX_PKT_HOST, static_cast<u32>(data.size()), true);
        qtx_cmd_ring_doorbell(chan());
        drain();
        auto counts = only(kCodeBankCount0 + page % 2);
        ASSERT_EQ(counts.size(), 1u);
        EXPECT_EQ(counts[0].word >> 8, rec.bank_count) << "the program's count, once its data is in";
    }
    u64 page_addr(u16 page, u32 raw_offset) { return qtx_page_addr_pack(qtx_page_addr_make(kLeb, page, raw_offset)); }
    // Reads data bytes [offset, offset + bytes) of a page into host memory: the read builder for
    // the chunks that hold them, the depacketizer's discard, transfer and discard of the rest.
    std::vector<uint8_t> read(pellark_request *req, u16 page, u32 offset, u32 bytes) {
        const u32 chunk = chan()->geom.ecc_chunk_size, raw = chan()->geom.ecc_chunk_size_raw;
        u32 first = offset / chunk, last = (offset + bytes + chunk - 1) / chunk;
        if (offset % chunk) words(QTX_NAND_DEPKT_CMD, QTX_DEPKT_DISCARD, offset % chunk, false);
        EXPECT_EQ(qtx_nand_read_build(chan(), req, page_addr(page, first * raw), (last - first) * raw), 0);
        words(QTX_NAND_DEPKT_CMD, QTX_DEPKT_HOST, bytes, false);
        if (u32 tail = last * chunk - offset - bytes) words(QTX_NAND_DEPKT_CMD, QTX_DEPKT_DISCARD, tail, false);
        dbuf out = coherent(bytes);
        descriptor(chan()->regs->rdma, out.bus, bytes, true);
        qtx_cmd_ring_doorbell(chan());
        drain();
        return out.bytes();
    }

    // ---- the completion ring, read here directly ----
    struct entry {
        u32 word;
        std::vector<u32> record;
        u32 code() const { return word & 0xFF; }
    };
    void drain() {
        volatile u32 *cpl = chan()->rings->cpl;
        u32 taken = 0;
        auto next = [&]() {
            u32 v = cpl[consumer_ % QTX_CPL_RING_ENTRIES];
            cpl[consumer_ % QTX_CPL_RING_ENTRIES] = QTX_CPL_FILL;
            consumer_++;
            taken++;
            return v;
        };
        while (cpl[consumer_ % QTX_CPL_RING_ENTRIES] != QTX_CPL_FILL) {
            entry e{next(), {}};
            u32 c = e.code();
            if (c == kCodeCheckBytes || c == kCodeBitflipReport || c == kCodeDepacketizerMismatch ||
                (c >= kCodeCmdFailure0 && c < kCodeCmdFailure0 + 2))
                for (u32 v = next(); v != kCompletionMarker; v = next()) e.record.push_back(v);
            seen_.push_back(e);
        }
        if (taken) qtx_queue_reg_write(chan()->regs, QTX_QUEUE_ACK, taken);
    }
    std::vector<entry> only(u32 code) const {
        std::vector<entry> out;
        for (const entry &e : seen_)
            if (e.code() == code) out.push_back(e);
        return out;
    }

    // What the array should hold for a page's data: its chunks keyed by the seed words the
    // driver queued (read back from the model's trace of ring entries), striped over each plane
    // row's data pads with the parity pad.
    std::vector<std::vector<uint8_t>> expected_rows(u16 page, const std::vector<uint8_t> &data,
                                                    const std::vector<u32> &seeds) {
        const u32 chunk = 512, check = 16;
        std::vector<uint8_t> stream;
        size_t k = 0;
        for (u32 w : seeds)
            for (u32 i = 0; i < (w & 0x7FFF); ++i, ++k) {
                std::vector<uint8_t> c(data.begin() + k * chunk, data.begin() + (k + 1) * chunk);
                if (w >> 31) scramble(static_cast<uint16_t>(((w >> 16) + i) & 0x7FFF), c.data(), chunk);
                uint8_t cb[check];
                check_bytes(c.data(), chunk, cb, check);
                stream.insert(stream.end(), c.begin(), c.end());
                stream.insert(stream.end(), cb, cb + check);
            }
        EXPECT_EQ(k * chunk, data.size());
        u32 bank = page % 2, parity = qtx_lebmap_parity_pad(chan(), kLeb, bank);
        const qtx_lebmap_record *rec = qtx_lebmap_get_record(chan(), kLeb);
        std::vector<std::vector<uint8_t>> out;  // plane x 8 pads
        u32 at = 0;
        for (u32 plane = 0; plane < 2; ++plane) {
            u32 t = rec->span[bank][plane];
            std::vector<u32> pads;
            for (u32 p = 0; p < 8; ++p)
                if ((rec->chip_mask[bank][plane] >> p & 1u) && p != parity) pads.push_back(p);
            std::vector<std::vector<uint8_t>> row(8, std::vector<uint8_t>(kPadRaw, 0xFF));
            for (u32 i = 0; i < t; ++i) row[pads[i % pads.size()]][i / pads.size()] = stream[at + i];
            row[parity].assign(kPadRaw, 0);
            for (u32 p : pads)
                for (u32 o = 0; o < kPadRaw; ++o) row[parity][o] ^= row[p][o];
            for (auto &r : row) out.push_back(r);
            at += t;
        }
        EXPECT_EQ(at, stream.size());
        return out;
    }
    std::vector<u32> seed_words_programmed() {
        std::vector<u32> out;
        for (const trace_entry &e : m().trace())
            if (e.op == trace_entry::ring && e.win == window::controller && e.reg == kCtlSeedProgram)
                out.push_back(static_cast<u32>(e.value));
        return out;
    }

    std::unique_ptr<chantest::PluggedChannel> pc_;
    std::vector<dbuf> bufs_;
    std::vector<entry> seen_;
    u32 consumer_ = 0;
    u32 depkt_ = 0;  // depacketizer words queued since bring-up
};

TEST_F(DatapathModelTest, APageProgrammedThroughTheBuildersIsStoredScrambledStripedWithParityAndReadsBack) {
    const u32 bytes = qtx_chan_eb_phys_index(chan(), kLeb, 0);
    ASSERT_EQ(bytes, 114u * 512);
    const std::vector<uint8_t> data = pattern(bytes, 1);
    m().trace_clear();
    program(0, data);
    ASSERT_TRUE(m().errors().empty()) << m().errors().front();
    auto pkt = only(kCodePacketizerCounter);
    ASSERT_EQ(pkt.size(), 1u);
    EXPECT_EQ(pkt[0].word >> 8, 2u) << "the page's two packetizer words done";

    // The LEB's first chunk under a seed word of its own without the enable bit: stored as it is.
    std::vector<u32> seeds = seed_words_programmed();
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[0] >> 31, 0u);
    EXPECT_EQ(seeds[1] >> 31, 1u);
    auto want = expected_rows(0, data, seeds);
    for (u32 plane = 0; plane < 2; ++plane)
        for (u32 pad = 0; pad < 8; ++pad) {
            std::vector<uint8_t> got(kPadRaw);
            ASSERT_EQ(m().nand(0).read(0, int(plane), int(pad), kLeb, 0, got.data()), nand_result::ok);
            EXPECT_EQ(got, want[plane * 8 + pad]) << "plane " << plane << " pad " << pad;
        }
    EXPECT_NE(qtx_lebmap_parity_pad(chan(), kLeb, 0), 7u) << "the seed chose another parity pad";

    // The whole page back, then a piece off the chunk boundaries; the model numbers the chunks as
    // the driver counts them.
    auto req = std::make_unique<pellark_request>();
    EXPECT_EQ(read(req.get(), 0, 0, bytes), data);
    EXPECT_EQ(m().datapath(0).ecc_chunk, chan()->nand.ecc_chunk);
    auto part = std::make_unique<pellark_request>();
    EXPECT_EQ(read(part.get(), 0, 1000, 4000), std::vector<uint8_t>(data.begin() + 1000, data.begin() + 5000));
    EXPECT_EQ(m().datapath(0).ecc_chunk, chan()->nand.ecc_chunk);
    auto cmd = only(kCodeCommandCounter);
    ASSERT_EQ(cmd.size(), 2u);
    EXPECT_EQ(cmd[1].word >> 8, 2u) << "two read descriptors done";
    EXPECT_TRUE(only(kCodeCheckBytes).empty());
    datapath_state s = m().datapath(0);
    EXPECT_EQ(s.nand_bytes, 0u);
    EXPECT_EQ(s.depacketizer_words, 0u);
    EXPECT_EQ(s.depacketizer_number, depkt_);
}

// Packets: the packetizer writes each packet's header from the packet address registers; the
// depacketizer checks each against the expected address and strips it, and reports a header it
// did not expect with the number of its word.
TEST_F(DatapathModelTest, PacketsCarryTheirHeadersAndAnUnexpectedHeaderIsReported) {
    const u32 bytes = qtx_chan_eb_phys_index(chan(), kLeb, 1);
    const u32 payload = 4096, packets = bytes / (payload + 8), pad = bytes - packets * (payload + 8);
    const std::vector<uint8_t> data = pattern(packets * payload, 2);
    const u64 addr = 0x00C1000200000010ull;
    qtx_flush_res rec;
    program_setup(1, rec);
    dbuf in = coherent(data);
    descriptor(chan()->regs->wdma, in.bus, static_cast<u32>(data.size()), false);
    packet_address(QTX_NAND_PKT_ADDR_LO, addr, 0x11);
    qtx_cmd_ring_queue(chan(), chan()->regs->nand, QTX_NAND_PKT_CMD, qtx_xfer_cmd(QTX_PKT_PACKETS, packets, payload / 8));
    words(QTX_NAND_PKT_CMD, QTX_PKT_ZEROS, pad, true);
    qtx_cmd_ring_doorbell(chan());
    drain();
    ASSERT_EQ(only(kCodeBankCount0 + 1).size(), 1u);

    // Packet 3's header, on the media between the payloads.
    u32 p3 = 3 * (payload + 8);
    auto head = std::make_unique<pellark_request>();
    std::vector<uint8_t> h = read(head.get(), 1, p3, 8);
    u32 low = h[0] | h[1] << 8 | h[2] << 16 | static_cast<u32>(h[3]) << 24;
    u32 high = h[4] | h[5] << 8 | h[6] << 16 | static_cast<u32>(h[7]) << 24;
    EXPECT_EQ(low, 0x11u | 0xC1u << 8 | 0x0002u << 16);
    EXPECT_EQ(high, 0x13u);

    for (u64 expected : {addr, addr + 1}) {
        SCOPED_TRACE(expected == addr ? "expected as written" : "one packet off");
        seen_.clear();
        const u32 chunk = 512, media = packets * (payload + 8), chunks = (media + chunk - 1) / chunk;
        auto req = std::make_unique<pellark_request>();
        ASSERT_EQ(qtx_nand_read_build(chan(), req.get(), page_addr(1, 0), chunks * 528), 0);
        packet_address(QTX_NAND_DEPKT_ADDR_LO, expected, 0x11);
        u32 number = depkt_;
        qtx_cmd_ring_queue(chan(), chan()->regs->nand, QTX_NAND_DEPKT_CMD, qtx_xfer_cmd(QTX_DEPKT_PACKETS, packets, payload / 8));
        depkt_++;
        words(QTX_NAND_DEPKT_CMD, QTX_DEPKT_DISCARD, chunks * chunk - media, false);
        dbuf out = coherent(data.size());
        descriptor(chan()->regs->rdma, out.bus, static_cast<u32>(data.size()), true);
        qtx_cmd_ring_doorbell(chan());
        drain();
        EXPECT_EQ(out.bytes(), data) << "the payloads only, whether the headers matched or not";
        auto mism = only(kCodeDepacketizerMismatch);
        if (expected == addr) {
            EXPECT_TRUE(mism.empty());
            continue;
        }
        ASSERT_EQ(mism.size(), 1u);
        EXPECT_EQ(mism[0].word >> 16, number) << "the request finds itself by its depacketizer window";
        ASSERT_EQ(mism[0].record.size(), 4u);
        EXPECT_EQ(mism[0].record[1], 0x10u) << "received address bits 0-31";
        EXPECT_EQ(mism[0].record[3], 0x11u) << "expected address bits 0-31";
        EXPECT_EQ(mism[0].record[0], mism[0].record[2]) << "same type and upper address bits";
    }
}

// A pad that no longer answers: a read that names it as the substitute pad rebuilds its bytes
// from the parity pad and reads the page intact; without, every chunk fails.
TEST_F(DatapathModelTest, ASubstitutePadIsRebuiltFromTheParityPad) {
    const u32 bytes = qtx_chan_eb_phys_index(chan(), kLeb, 0);
    const std::vector<uint8_t> data = pattern(bytes, 3);
    program(0, data);
    u32 parity = qtx_lebmap_parity_pad(chan(), kLeb, 0);
    u32 lost = parity == 0 ? 1 : 0;
    m().add_nand_fault(0, {nand_fault::absent, 0, int(lost)});
    for (bool substitute : {false, true}) {
        SCOPED_TRACE(substitute ? "with the substitute pad" : "without");
        seen_.clear();
        auto req = std::make_unique<pellark_request>();
        if (substitute) {
            req->flags |= QTX_REQF_SUB_PAD;
            req->sub_pad[0] = lost;
        }
        std::vector<uint8_t> got = read(req.get(), 0, 0, 8 * 512);
        if (substitute) {
            EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + 8 * 512));
            EXPECT_TRUE(only(kCodeCheckBytes).empty());
        } else {
            EXPECT_NE(got, std::vector<uint8_t>(data.begin(), data.begin() + 8 * 512));
            EXPECT_EQ(only(kCodeCheckBytes).size(), 8u);
        }
    }
}

// Bits in error: the hardware's four are corrected without a word to software; t of them give
// the chunk's check-byte record, numbered in the read's ECC chunk window, whose syndromes name
// exactly those bits, and the chunk comes back as it was read. A check read's bit-flip report
// carries the sequence the driver expects.
TEST_F(DatapathModelTest, TheEngineCorrectsItsOwnShareAndHandsTheRestToSoftware) {
    const u32 bytes = qtx_chan_eb_phys_index(chan(), kLeb, 0);
    const std::vector<uint8_t> data = pattern(bytes, 4);
    program(0, data);
    const std::vector<u32> t_bits{3, 100, 1025, 2000, 2900, 3333, 4001, 4094};
    const std::vector<u32> hw_bits{7, 8, 9, 4000};
    nand_fault f5{nand_fault::chunk_bits, 0, -1, 0, kLeb, 0};
    f5.offset = 5 * 528;
    f5.positions = t_bits;
    nand_fault f9 = f5;
    f9.offset = 9 * 528;
    f9.positions = hw_bits;
    m().add_nand_fault(0, f5);
    m().add_nand_fault(0, f9);
    seen_.clear();
    auto req = std::make_unique<pellark_request>();
    req->flags |= QTX_REQF_CHECK_READ;
    std::vector<uint8_t> got = read(req.get(), 0, 0, 16 * 512);
    std::vector<uint8_t> want(data.begin(), data.begin() + 16 * 512);
    for (u32 q : t_bits) want[5 * 512 + q / 8] ^= static_cast<uint8_t>(1u << (q % 8));
    EXPECT_EQ(got, want);

    auto checks = only(kCodeCheckBytes);
    ASSERT_EQ(checks.size(), 1u);
    const qtx_ecc_engine &e = chan()->ecc;
    ASSERT_EQ(checks[0].record.size() * 4, e.syndrome_bytes + 4) << "the record the driver reads";
    u32 number = checks[0].record[0] & 0xFFFFFF;
    EXPECT_EQ(number, req->win_ecc.end - 16 + 5);
    std::vector<u32> syndromes(e.t, 0);
    for (u32 i = 0; i < e.t; ++i)
        for (u32 b = 0; b < e.m; ++b) {
            u32 at = i * e.m + b;
            if (checks[0].record[1 + at / 32] >> (at % 32) & 1u) syndromes[i] |= 1u << b;
        }
    bch_code code(e.poly, e.codeword_bits, e.t);
    std::vector<u32> found;
    ASSERT_TRUE(code.decode(syndromes, &found));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, t_bits);

    auto reports = only(kCodeBitflipReport);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record.size(), 1u) << "the driver's geometry counts no chunks per report";
    EXPECT_EQ(reports[0].record[0], chan()->report_seq - 1) << "the report the read's window waits for";
}

}  // namespace
