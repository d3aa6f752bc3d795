// The board model's data path, driven as the driver drives it through the command ring: DMA
// descriptors of both data pipes, packetizer words into page buffers that programs commit to the
// array striped, scrambled and with parity, bank reads into the depacketizer's one stream and
// from there through read descriptors into host memory, and the ECC engine's corrections, check-
// byte records and bit-flip reports.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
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
constexpr uint32_t kNoSub = 31;

// A page's rows and spans as the driver's program set-up gives them.
struct page_setup {
    int bank = 0, block = 1, page = 1;
    int planes = 1;            // 2: both planes of the page
    uint32_t raw[2] = {8 * kRaw, 0};
    uint32_t mask = kAllPads;
    uint32_t parity = kParityPad;
    std::vector<uint32_t> seeds;  // program seed words
};

// Seed words for `chunks` chunks from the page's first (one run, mode 2 style: a chunk per unit and
// per seed step).
uint32_t seed_word(uint16_t seed, uint32_t chunks, bool enable = true) {
    return (uint32_t{seed} & 0x7FFF) << 16 | chunks | (enable ? kSeedEnable : 0);
}

std::vector<uint8_t> pattern(size_t n, uint32_t salt) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + salt * 17 + (i >> 9) * 7) ^ (i >> 3));
    return v;
}

// The raw bytes a page's data becomes: chunks of 512 data bytes, scrambled with their seed unless
// `raw_first` keeps the first plain, each followed by its 16 check bytes.
std::vector<uint8_t> chunked(const std::vector<uint8_t> &data, std::optional<uint16_t> seed, bool raw_first) {
    std::vector<uint8_t> out;
    for (size_t k = 0; k * kChunk < data.size(); ++k) {
        std::vector<uint8_t> c(data.begin() + k * kChunk, data.begin() + (k + 1) * kChunk);
        if (seed && !(raw_first && k == 0)) scramble(static_cast<uint16_t>((*seed + k) & 0x7FFF), c.data(), c.size());
        uint8_t check[kCheck];
        check_bytes(c.data(), c.size(), check, kCheck);
        out.insert(out.end(), c.begin(), c.end());
        out.insert(out.end(), check, check + kCheck);
    }
    return out;
}

// What the pads of a plane row hold for raw bytes striped over the data pads of `mask` (the
// parity pad taken out) with the parity pad the XOR of every stripe.
std::vector<std::vector<uint8_t>> striped(const uint8_t *raw, uint32_t bytes, uint32_t mask, int parity,
                                          uint32_t page_bytes) {
    std::vector<int> data;
    for (int p = 0; p < 32; ++p)
        if ((mask >> p & 1u) && p != parity) data.push_back(p);
    std::vector<std::vector<uint8_t>> pads(kPads, std::vector<uint8_t>(page_bytes, 0xFF));
    for (uint32_t k = 0; k < bytes; ++k) pads[data[k % data.size()]][k / data.size()] = raw[k];
    if (parity >= 0) {
        pads[parity].assign(page_bytes, 0);
        for (int p : data)
            for (uint32_t o = 0; o < page_bytes; ++o) pads[parity][o] ^= pads[p][o];
    }
    return pads;
}

// An independent decoder of the check-byte record, as the driver's software correction works:
// Berlekamp-Massey over the field, then a Chien search over j = 1 .. n whose roots are n - j, each
// root r the codeword position p = codeword bits - r - 1 reported with its low 6 bits inverted.
struct reference_decoder {
    uint32_t m = 13, n = 8191, cw = 4200, t = 8;
    std::vector<uint32_t> alog, log;
    reference_decoder(uint32_t poly, uint32_t codeword, uint32_t tt) : cw(codeword), t(tt) {
        m = 31 - static_cast<uint32_t>(__builtin_clz(poly));
        n = (1u << m) - 1;
        alog.resize(n + 1);
        log.assign(n + 1, 0);
        uint32_t x = 1;
        for (uint32_t i = 0; i <= n; ++i) {
            alog[i] = x;
            if (i < n) log[x] = i;
            x <<= 1;
            if (x >> m) x ^= poly;
        }
    }
    uint32_t mul(uint32_t a, uint32_t b) const { return a && b ? alog[(log[a] + log[b]) % n] : 0; }
    uint32_t div(uint32_t a, uint32_t b) const { return a ? alog[(log[a] + n - log[b]) % n] : 0; }
    // The syndromes from the record's packed bytes.
    std::vector<uint32_t> unpack(const std::vector<uint32_t> &words) const {
        std::vector<uint32_t> s(t, 0);
        for (uint32_t i = 0; i < t; ++i)
            for (uint32_t b = 0; b < m; ++b) {
                uint32_t at = i * m + b;
                if (words[at / 32] >> (at % 32) & 1u) s[i] |= 1u << b;
            }
        return s;
    }
    // The reported positions, or nullopt when the decoder gives up.
    std::optional<std::vector<uint32_t>> decode(const std::vector<uint32_t> &odd) const {
        std::vector<uint32_t> s(2 * t + 1, 0);
        for (uint32_t i = 0; i < t; ++i) s[2 * i + 1] = odd[i];
        for (uint32_t j = 2; j <= 2 * t; j += 2) s[j] = mul(s[j / 2], s[j / 2]);
        std::vector<uint32_t> lambda(2 * t + 2, 0), prev(2 * t + 2, 0);
        lambda[0] = prev[0] = 1;
        uint32_t l = 0, gap = 1, last = 1;
        for (uint32_t k = 1; k <= 2 * t; ++k) {
            uint32_t d = 0;
            for (uint32_t i = 0; i <= l; ++i) d ^= mul(lambda[i], s[k - i]);
            if (!d) {
                gap++;
                continue;
            }
            std::vector<uint32_t> keep = lambda;
            uint32_t f = div(d, last);
            for (uint32_t i = 0; i + gap < lambda.size(); ++i) lambda[i + gap] ^= mul(f, prev[i]);
            if (2 * l < k) {
                l = k - l;
                prev = keep;
                last = d;
                gap = 1;
            } else {
                gap++;
            }
        }
        if (l > t) return std::nullopt;
        std::vector<uint32_t> out;
        for (uint32_t j = 1; j <= n && out.size() < l; ++j) {
            uint32_t sum = 1;
            for (uint32_t i = 1; i <= l; ++i)
                if (lambda[i]) sum ^= alog[(log[lambda[i]] + uint64_t{i} * j) % n];
            if (!sum) {
                uint32_t r = n - j;
                uint32_t p = cw - r - 1;
                out.push_back(p ^ 63u);
            }
        }
        if (out.size() != l) return std::nullopt;
        std::sort(out.begin(), out.end());
        return out;
    }
};

class DataPath : public HostTest {
  public:
    void SetUp() override {
        HostTest::SetUp();
        desc_.nand.banks = 2;
        desc_.nand.planes = 2;
        desc_.nand.data_pads = 4;
        desc_.nand.parity_pads = 1;
        desc_.nand.blocks = 8;
        desc_.nand.page_bits = 2;
        desc_.nand.page_bytes = 1024;
        desc_.nand.spare_bytes = 64;
        desc_.bitflip_chunks = 8;
    }
    void TearDown() override {
        unplug();
        HostTest::TearDown();
    }
    void plug() {
        unplug();
        board_ = std::make_unique<plugged_board>(desc_);
        uint64_t start = host_pci_resource_start(board_->pci(), desc_.bar);
        uint64_t len = host_pci_resource_end(board_->pci(), desc_.bar) - start + 1;
        bar_ = static_cast<volatile uint8_t *>(host_ioremap_nocache(start, len));
        ASSERT_NE(bar_, nullptr);
        cmd_ = static_cast<uint32_t *>(alloc(kEntries * 8, &cmd_bus_));
        cpl_ = static_cast<uint32_t *>(alloc(kWords * 4, &cpl_bus_));
        for (uint32_t i = 0; i < kWords; ++i) cpl_[i] = 0xFFAA55FF;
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
        // The engine corrects what it can, as bring-up leaves it.
        w(window::controller, kCtlEccHwCorrection, 1);
    }
    void unplug() {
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
    void cycle(int bank, uint32_t b) { q(kCtlAddrCycle0 + kCtlAddrCycleStride * bank, (b & 0xFF) * 0x01010101u); }
    uint32_t row_of(int block, int plane, int page) const {
        return static_cast<uint32_t>(((block * 2 + plane) << desc_.nand.page_bits) | page);
    }
    void row_cycles(int bank, uint32_t row) {
        for (int i = 0; i < 3; ++i) cycle(bank, row >> (8 * i));
    }
    void erase(int bank, int block) {
        row_cycles(bank, row_of(block, 0, 0));
        row_cycles(bank, row_of(block, 1, 0));
        q(kCtlMaskPlane0, kAllPads);
        q(kCtlMask, kAllPads);
        q(kCtlBankCommand, (uint32_t(bank) << 28) | 0x7effff7);
    }
    // A descriptor of `len` bytes at `bus`: length, address low, address high (the trigger).
    void dma(window win, uint64_t bus, uint32_t len, bool irq = false) {
        qw(win, kDmaLength, len | (irq ? kDmaIrq : 0));
        qw(win, kDmaAddrLo, static_cast<uint32_t>(bus));
        qw(win, kDmaAddrHi, static_cast<uint32_t>(bus >> 32));
    }
    static uint32_t xfer(uint32_t mode, uint32_t blocks, uint32_t words, bool irq = false) {
        return mode | blocks << 3 | words << 18 | kXferAlways | (irq ? kXferIrq : 0);
    }
    // Host data of `bytes` in 4 KiB blocks, as the driver splits it.
    void packetize(uint32_t mode, uint32_t bytes, bool irq = false) {
        if (bytes >= 4096) q(kCtlPacketizer, xfer(mode, bytes / 4096, 512, irq && bytes % 4096 == 0));
        if (bytes % 4096) q(kCtlPacketizer, xfer(mode, 1, (bytes % 4096) / 8, irq));
    }
    void depacketize(uint32_t mode, uint32_t bytes) {
        if (bytes >= 4096) q(kCtlDepacketizer, xfer(mode, bytes / 4096, 512));
        if (bytes % 4096) q(kCtlDepacketizer, xfer(mode, 1, (bytes % 4096) / 8));
    }
    void packet_address(uint32_t lo_reg, uint64_t addr, uint8_t type) {
        q(lo_reg, static_cast<uint32_t>(addr));
        q(lo_reg + 4, type | static_cast<uint32_t>((addr >> 48 & 0xFF) << 8) | static_cast<uint32_t>((addr >> 32 & 0xFFFF) << 16));
    }
    // The program set-up of a page: seed words, the span registers of each plane, lengths, staged
    // rows, masks and the program word.
    void setup(const page_setup &p) {
        for (uint32_t s : p.seeds) q(kCtlSeedProgram, s);
        for (int i = 0; i < p.planes; ++i) {
            uint32_t per_pad = (p.raw[i] + kPads - 1) / kPads;
            q(kCtlProgramSpan, (per_pad / 8) << 16 | p.raw[i] / 8);
            q(kCtlProgramSpanMask, p.mask);
            q(kCtlProgramParity, p.parity);
        }
        q(kCtlProgramLength0, 1);
        for (int i = 0; i < p.planes; ++i) {
            uint32_t row = row_of(p.block, p.planes == 2 ? i : 0, p.page);
            for (int c = 0; c < 3; ++c) q(kCtlProgramRow0 + 4u * (3 * i + c), ((row >> (8 * c)) & 0xFF) * 0x01010101u);
        }
        if (p.planes == 2) q(kCtlProgramMaskPlane0, p.mask);
        q(kCtlProgramMask, p.mask);
        q(kCtlProgramCommand, (uint32_t(p.bank) << 28) | (p.planes == 2 ? 0x7effff6 : 0x7effff1));
    }
    void marker() { q(kCtlProgramMarker, kProgramMarker); }

    // One plane's read span from raw byte `s` of the plane row, as the driver's span computation
    // encodes it over the usable mask (the parity pad counted) on a one-plane channel.
    void span(uint64_t s, uint32_t c, uint32_t slot_flags = 0) {
        q(kCtlReadSpan, ((c / kPads + 1) / 8) << 16 | c / 8);
        q(kCtlReadSpanMask, kAllPads);
        q(kCtlReadSlot, static_cast<uint32_t>(s % kPads) | slot_flags);
    }
    // A single-plane read of `c` raw bytes from raw byte `s` of a plane row.
    void read(int bank, int block, int plane, int page, uint64_t s, uint32_t c, uint32_t slot_flags = 0,
              uint32_t sub = kNoSub, std::vector<uint32_t> seeds = {}) {
        for (uint32_t sw : seeds) q(kCtlSeedRead, sw);
        span(s, c, slot_flags);
        q(kCtlReadLength0, 1);
        uint32_t col = static_cast<uint32_t>(s / kPads);
        cycle(bank, col);
        cycle(bank, col >> 8);
        row_cycles(bank, row_of(block, plane, page));
        q(plane ? kCtlMask : kCtlMaskPlane0, kAllPads);
        q(kCtlBankCommand, (uint32_t(bank) << 28) | 0x7e07c00 | kBankOpRowColumnRead | sub << 5 | sub << 15);
    }

    // ---- host memory ----
    struct buffer {
        uint8_t *va;
        uint64_t bus;
        size_t size;
    };
    buffer host(size_t size, uint8_t fill = 0xEE) {
        buffer b;
        b.size = size;
        b.va = static_cast<uint8_t *>(alloc(size, &b.bus));
        std::fill(b.va, b.va + size, fill);
        return b;
    }
    buffer host(const std::vector<uint8_t> &data) {
        buffer b = host(data.size());
        std::copy(data.begin(), data.end(), b.va);
        return b;
    }
    static std::vector<uint8_t> bytes(const buffer &b) { return {b.va, b.va + b.size}; }

    // ---- the completion ring ----
    struct posted {
        uint32_t entry;
        std::vector<uint32_t> record;
        uint32_t code() const { return entry & 0xFF; }
    };
    static bool has_record(uint32_t code) {
        return (code >= kCodeCmdFailure0 && code < kCodeCmdFailure0 + 16) || code == kCodeCheckBytes ||
               code == kCodeBitflipReport || code == kCodeDepacketizerMismatch;
    }
    // Entries posted since the last call, records with their words; gives the credit back.
    std::vector<posted> take() {
        std::vector<posted> out;
        while (true) {
            uint32_t e = __atomic_load_n(&cpl_[consumed_ % kWords], __ATOMIC_ACQUIRE);
            if (e == 0xFFAA55FF) break;
            posted p{e, {}};
            cpl_[consumed_++ % kWords] = 0xFFAA55FF;
            if (has_record(e & 0xFF))
                while (true) {
                    uint32_t v = cpl_[consumed_ % kWords];
                    cpl_[consumed_++ % kWords] = 0xFFAA55FF;
                    if (v == kCompletionMarker) break;
                    p.record.push_back(v);
                }
            out.push_back(p);
        }
        if (consumed_ != acked_) w(window::queue, kQueueAck, consumed_ - acked_);
        acked_ = consumed_;
        return out;
    }
    static std::vector<posted> only(const std::vector<posted> &all, uint32_t code) {
        std::vector<posted> out;
        for (const posted &p : all)
            if (p.code() == code) out.push_back(p);
        return out;
    }
    void expect_no_errors() {
        for (const std::string &e : m().errors()) ADD_FAILURE() << e;
        m().errors_clear();
    }
    // The pad pages of a plane row as the array holds them.
    std::vector<std::vector<uint8_t>> stored(int bank, int plane, int block, int page) {
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t pad = 0; pad < kPads; ++pad) {
            std::vector<uint8_t> raw(desc_.nand.raw_bytes());
            EXPECT_EQ(m().nand(0).read(bank, plane, int(pad), block, page, raw.data()), nand_result::ok);
            out.push_back(raw);
        }
        return out;
    }
    // Programs `data` into a page (erased first), from host memory, in the driver's order.
    void program(const page_setup &p, const std::vector<uint8_t> &data) {
        buffer b = host(data);
        setup(p);
        marker();
        dma(window::write_dma, b.bus, static_cast<uint32_t>(data.size()));
        packetize(kPktHost, static_cast<uint32_t>(data.size()));
        ring();
    }

    static constexpr uint32_t kEntries = 8192;
    static constexpr uint32_t kWords = 8192;
    board_desc desc_;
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

// ---- writes ----

// Whatever the order of set-up, marker and data on the ring, the page is programmed once its
// marker has come and its page buffer is full, striped with parity, every chunk but the erase
// block's first scrambled with its seed; its bank's count report waits for it, and so does the
// report of the bank's next command.
TEST_F(DataPath, AProgramCommitsItsPageBufferStripedScrambledWithParity) {
    struct order_case {
        const char *what;
        int page;
        std::vector<char> steps;  // s set-up, m marker, d descriptor, p packetizer words, q sequence point
        bool enable = true;       // the seed word's enable bit
    } cases[] = {
        {"set-up and marker, then the data", 1, {'s', 'm', 'q', 'd', 'p'}},
        {"the data, then set-up and marker", 1, {'d', 'p', 's', 'm', 'q'}},
        {"words before their descriptor", 0, {'s', 'p', 'm', 'q', 'd'}},
        {"a seed word without its enable bit", 1, {'s', 'm', 'q', 'd', 'p'}, false},
    };
    const std::vector<uint8_t> data = pattern(8 * kChunk, 3);
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.what);
        plug();
        erase(0, 1);
        ring();
        take();
        page_setup p;
        p.page = c.page;
        p.seeds = {seed_word(0x1234, 8, c.enable)};
        buffer b = host(data);
        for (char step : c.steps) {
            switch (step) {
                case 's': setup(p); break;
                case 'm': marker(); break;
                case 'd': dma(window::write_dma, b.bus, static_cast<uint32_t>(data.size())); break;
                case 'p': packetize(kPktHost, static_cast<uint32_t>(data.size()), true); break;
                case 'q': q(kCtlBankCommand, 0x7effffb | kBankReport); break;
            }
            if (step == 'q') {
                // The sequence point executes now; its report waits for the program's.
                ring();
                if (m().datapath(0).programs_waiting) {
                    EXPECT_TRUE(only(take(), kCodeBankCount0).empty());
                }
            }
        }
        ring();
        expect_no_errors();
        auto got = take();
        auto counts = only(got, kCodeBankCount0);
        ASSERT_EQ(counts.size(), 2u);
        EXPECT_EQ(counts[0].entry, kCodeBankCount0 | 2u << 8) << "the program, the bank's second command";
        EXPECT_EQ(counts[1].entry, kCodeBankCount0 | 3u << 8);
        auto pkt = only(got, kCodePacketizerCounter);
        ASSERT_EQ(pkt.size(), 1u);
        EXPECT_EQ(pkt[0].entry, kCodePacketizerCounter | 1u << 8);
        EXPECT_EQ(m().datapath(0).programs_waiting, 0u);
        EXPECT_EQ(m().datapath(0).page_buffer_bytes, 0u);

        std::vector<uint8_t> raw = chunked(data, c.enable ? std::optional<uint16_t>(0x1234) : std::nullopt, c.page == 0);
        auto want = striped(raw.data(), static_cast<uint32_t>(raw.size()), kAllPads, kParityPad, desc_.nand.raw_bytes());
        auto have = stored(0, 0, 1, c.page);
        for (uint32_t pad = 0; pad < kPads; ++pad) EXPECT_EQ(have[pad], want[pad]) << "pad " << pad;
        // The scrambled chunks really differ from the data; the erase block's first does not.
        EXPECT_EQ(std::equal(data.begin() + kChunk, data.begin() + 2 * kChunk, raw.begin() + kRaw), !c.enable);
        EXPECT_EQ(std::equal(data.begin(), data.begin() + kChunk, raw.begin()), c.page == 0 || !c.enable);
    }
}

// Zeros and packets: a packet's 8-byte header comes from the packet address registers latched
// with the word, the address advancing by one per packet in its low 32 bits.
TEST_F(DataPath, PacketizerModesZerosAndPacketsFillThePageBuffer) {
    plug();
    erase(0, 2);
    page_setup p;
    p.block = 2;
    p.raw[0] = 2 * kRaw;  // 1024 data bytes
    setup(p);
    marker();
    // 2 packets of 504 bytes of host payload with their headers (1024 bytes), the second address
    // wrapping in the low 32 bits only.
    std::vector<uint8_t> payload = pattern(2 * 504, 9);
    buffer b = host(payload);
    packet_address(kCtlPacketAddrLo, 0x00AB1234FFFFFFFFull, 0x5C);
    q(kCtlPacketizer, xfer(kPktPackets, 2, 504 / 8));
    packet_address(kCtlPacketAddrLo, 0, 0);  // a later address does not reach the word queued
    dma(window::write_dma, b.bus, static_cast<uint32_t>(payload.size()));
    // A page of zeros next to it.
    page_setup z = p;
    z.page = 2;
    setup(z);
    marker();
    packetize(kPktZeros, 2 * kChunk);
    ring();
    expect_no_errors();
    std::vector<uint8_t> data;
    auto header = [&](uint64_t addr) {
        uint32_t lo = 0x5C | static_cast<uint32_t>((addr >> 48 & 0xFF) << 8) | static_cast<uint32_t>((addr >> 32 & 0xFFFF) << 16);
        uint32_t hi = static_cast<uint32_t>(addr);
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(lo >> (8 * i)));
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(hi >> (8 * i)));
    };
    header(0x00AB1234FFFFFFFFull);
    data.insert(data.end(), payload.begin(), payload.begin() + 504);
    header(0x00AB123400000000ull);
    data.insert(data.end(), payload.begin() + 504, payload.end());
    std::vector<uint8_t> raw = chunked(data, std::nullopt, false);
    auto want = striped(raw.data(), static_cast<uint32_t>(raw.size()), kAllPads, kParityPad, desc_.nand.raw_bytes());
    EXPECT_EQ(stored(0, 0, 2, 1), want);
    std::vector<uint8_t> zeros = chunked(std::vector<uint8_t>(2 * kChunk, 0), std::nullopt, false);
    EXPECT_EQ(stored(0, 0, 2, 2), striped(zeros.data(), static_cast<uint32_t>(zeros.size()), kAllPads, kParityPad,
                                          desc_.nand.raw_bytes()));
}

// A page written in part and padded by a zeros word: the padding is the fill pattern of 0x320
// and 0x324 (little-endian, repeated) as the word found them when it was written, and reads back
// as such behind the data. Registers never written pad with zeros; the power-cut pattern of
// 0x328 and 0x32C is kept but pads nothing here; the depacketizer's zeros stay zeros.
TEST_F(DataPath, ZerosWordsPadWithTheFillPatternLatchedWithThem) {
    using writes = std::vector<std::pair<uint32_t, uint32_t>>;
    struct fill_case {
        const char *what;
        writes before;  // register writes ahead of the zeros word
        writes after;   // and behind it, before its turn comes
        std::vector<uint8_t> fill;  // the padding's first 8 bytes, repeated
    } cases[] = {
        {"registers never written", {}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"bring-up's values",
         {{kCtlFillPattern0, 0xf7f7f7f7}, {kCtlFillPattern1, 0xf7f7f7f7}, {kCtlPowercutFill0, 0xf3f3f3f3},
          {kCtlPowercutFill1, 0xf3f3f3f3}},
         {},
         {0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7}},
        {"the two registers in turn, little-endian",
         {{kCtlFillPattern0, 0x33221100}, {kCtlFillPattern1, 0x77665544}},
         {},
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
        {"the power-cut pattern alone", {{kCtlPowercutFill0, 0xf3f3f3f3}, {kCtlPowercutFill1, 0xf3f3f3f3}}, {},
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a later pattern does not reach the word queued",
         {{kCtlFillPattern0, 0xf7f7f7f7}, {kCtlFillPattern1, 0xf7f7f7f7}},
         {{kCtlFillPattern0, 0x5A5A5A5A}, {kCtlFillPattern1, 0x5A5A5A5A}},
         {0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7}},
    };
    constexpr uint32_t kData = 600, kPage = 2 * kChunk;
    const std::vector<uint8_t> data = pattern(kData, 5);
    for (const fill_case &c : cases) {
        SCOPED_TRACE(c.what);
        plug();
        erase(0, 2);
        ring();
        take();
        page_setup p;
        p.block = 2;
        p.raw[0] = 2 * kRaw;
        p.seeds = {seed_word(0x155, 2)};
        setup(p);
        marker();
        // The data's word waits for its descriptor, and the zeros word behind it.
        buffer in = host(data);
        packetize(kPktHost, kData);
        for (auto [reg, v] : c.before) q(reg, v);
        packetize(kPktZeros, kPage - kData);
        for (auto [reg, v] : c.after) q(reg, v);
        ring();
        EXPECT_EQ(m().datapath(0).programs_waiting, 1u);
        dma(window::write_dma, in.bus, kData);
        ring();
        expect_no_errors();
        // The registers hold what was written last, or 0.
        for (uint32_t reg : {kCtlFillPattern0, kCtlFillPattern1, kCtlPowercutFill0, kCtlPowercutFill1}) {
            uint32_t last = 0;
            for (const writes *ws : {&c.before, &c.after})
                for (auto [at, v] : *ws)
                    if (at == reg) last = v;
            EXPECT_EQ(r(window::controller, reg), last) << std::hex << reg;
        }

        // The depacketizer's zeros are a read of nothing, whatever the pattern: they stay zeros.
        buffer out = host(64 + kPage);
        depacketize(kDepktZeros, 64);
        read(0, 2, 0, 1, 0, 2 * kRaw, 0, kNoSub, {seed_word(0x155, 2)});
        depacketize(kDepktHost, kPage);
        dma(window::read_dma, out.bus, 64 + kPage);
        ring();
        expect_no_errors();
        // Filled by index: an insert behind the 64 zeros trips the optimiser's false array-bounds
        // warning in the release build.
        std::vector<uint8_t> want(64 + kPage, 0);
        for (uint32_t i = 0; i < kPage; ++i) want[64 + i] = i < kData ? data[i] : c.fill[(i - kData) % 8];
        EXPECT_EQ(bytes(out), want);
    }
}

// ---- reads ----

// Bank reads append the data bytes of their spans to one stream in issue order; depacketizer
// words consume it across requests (discard, zeros that take nothing from it, data), and read
// descriptors take the output in order, the counter posted for those that ask.
TEST_F(DataPath, ReadsFeedOneStreamThatDepacketizerWordsConsumeAcrossRequests) {
    plug();
    erase(0, 1);
    erase(1, 1);
    ring();
    const std::vector<uint8_t> a = pattern(8 * kChunk, 1), bdata = pattern(8 * kChunk, 2);
    page_setup pa;
    pa.seeds = {seed_word(77, 8)};
    program(pa, a);
    page_setup pb = pa;
    pb.bank = 1;
    pb.seeds = {seed_word(900, 8)};
    program(pb, bdata);
    expect_no_errors();
    take();

    // Request 1 wants data bytes 104 .. 1400 of bank 0's page: it reads chunks 0 to 2, discards
    // 104, takes 1296 and leaves the rest of chunk 2 to the next request to discard. Request 2:
    // 64 zeros, then bank 1's chunk 1 whole.
    buffer out1 = host(1296), out2 = host(64 + kChunk);
    depacketize(kDepktDiscard, 104);
    read(0, 1, 0, 1, 0, 3 * kRaw, 0, kNoSub, {seed_word(77, 3)});
    depacketize(kDepktHost, 1296);
    dma(window::read_dma, out1.bus, 1288);
    dma(window::read_dma, out1.bus + 1288, 4, true);  // not whole words: refused
    ring();
    auto errors = m().errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("read data pipe: descriptor of 4 bytes"), std::string::npos) << errors[0];
    m().errors_clear();
    EXPECT_EQ(m().dma(0).read_bytes_waiting, 8u) << "the request's last word waits for a descriptor";
    dma(window::read_dma, out1.bus + 1288, 8, true);
    depacketize(kDepktDiscard, 3 * kChunk - 1400);
    depacketize(kDepktZeros, 64);
    read(1, 1, 0, 1, kRaw, kRaw, 0, kNoSub, {seed_word(901, 1)});
    depacketize(kDepktHost, kChunk);
    dma(window::read_dma, out2.bus, 64 + kChunk, true);
    ring();
    expect_no_errors();
    EXPECT_EQ(bytes(out1), std::vector<uint8_t>(a.begin() + 104, a.begin() + 1400));
    std::vector<uint8_t> want2(64 + kChunk, 0);
    for (size_t i = 0; i < kChunk; ++i) want2[64 + i] = bdata[kChunk + i];
    EXPECT_EQ(bytes(out2), want2);
    auto counters = only(take(), kCodeCommandCounter);
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[0].entry, kCodeCommandCounter | 2u << 8);
    EXPECT_EQ(counters[1].entry, kCodeCommandCounter | 3u << 8);
    datapath_state s = m().datapath(0);
    EXPECT_EQ(s.nand_bytes, 0u);
    EXPECT_EQ(s.depacketizer_words, 0u);
    EXPECT_EQ(s.depacketizer_number, 5u);
    EXPECT_EQ(s.ecc_chunk, 5u) << "four chunks read, numbered from 1";
}

// Packets read back: each header is checked against the expected address and stripped, the
// payload goes to the host; a header that is not the expected one posts the mismatch record
// with the word's number, and its payload still goes on.
TEST_F(DataPath, PacketsAreCheckedAgainstTheExpectedAddressAndStripped) {
    plug();
    erase(0, 2);
    ring();
    page_setup p;
    p.block = 2;
    p.raw[0] = 2 * kRaw;
    std::vector<uint8_t> payload = pattern(2 * 504, 4);
    buffer in = host(payload);
    setup(p);
    marker();
    packet_address(kCtlPacketAddrLo, 0x0012000000000040ull, 0x21);
    q(kCtlPacketizer, xfer(kPktPackets, 2, 504 / 8, true));
    dma(window::write_dma, in.bus, static_cast<uint32_t>(payload.size()));
    ring();
    take();
    struct read_case {
        const char *what;
        uint64_t expected;
        bool mismatch;
    } cases[] = {{"the written address", 0x0012000000000040ull, false},
                 {"one packet further", 0x0012000000000041ull, true}};
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.what);
        buffer out = host(payload.size());
        q(kCtlDepacketizer, xfer(kDepktZeros, 1, 1));  // a word ahead, to move the number on
        dma(window::read_dma, out.bus, 8);
        packet_address(kCtlExpectAddrLo, c.expected, 0x21);
        read(0, 2, 0, 1, 0, 2 * kRaw);
        q(kCtlDepacketizer, xfer(kDepktPackets, 2, 504 / 8));
        buffer data_out = host(payload.size());
        dma(window::read_dma, data_out.bus, static_cast<uint32_t>(payload.size()), true);
        ring();
        expect_no_errors();
        EXPECT_EQ(bytes(data_out), payload);
        auto mism = only(take(), kCodeDepacketizerMismatch);
        ASSERT_EQ(mism.size(), c.mismatch ? 1u : 0u);
        if (!c.mismatch) continue;
        uint32_t number = m().datapath(0).depacketizer_number - 1;
        EXPECT_EQ(mism[0].entry, kCodeDepacketizerMismatch | number << 16);
        // Received low and high words, then the expected ones in the register forms.
        EXPECT_EQ(mism[0].record, (std::vector<uint32_t>{0x21 | 0x12u << 8, 0x40, 0x21 | 0x12u << 8, 0x41}));
    }
}

// A chunk across the planes of a two-plane page (six and a half chunks a plane) reads back
// whole whether both planes come in one two-plane read or one plane at a time.
TEST_F(DataPath, AChunkAcrossThePlanesReadsBackWhole) {
    plug();
    erase(1, 3);
    ring();
    page_setup p;
    p.bank = 1;
    p.block = 3;
    p.page = 2;
    p.planes = 2;
    p.raw[0] = p.raw[1] = 13 * kRaw / 2;
    p.seeds = {seed_word(4000, 13)};
    const std::vector<uint8_t> data = pattern(13 * kChunk, 7);
    program(p, data);
    expect_no_errors();
    std::vector<uint8_t> raw = chunked(data, 4000, false);
    EXPECT_EQ(stored(1, 0, 3, 2), striped(raw.data(), p.raw[0], kAllPads, kParityPad, desc_.nand.raw_bytes()));
    EXPECT_EQ(stored(1, 1, 3, 2), striped(raw.data() + p.raw[0], p.raw[1], kAllPads, kParityPad, desc_.nand.raw_bytes()));

    // Both planes at once: the driver's two-plane read with its lengths and 20 cycles.
    buffer both = host(data.size());
    q(kCtlSeedRead, seed_word(4000, 13));
    span(0, p.raw[0]);
    span(0, p.raw[1]);
    q(kCtlReadLength0, 1);
    q(kCtlReadLength1, 1);
    for (int twice = 0; twice < 2; ++twice)
        for (int plane = 0; plane < 2; ++plane) {
            cycle(1, 0);
            cycle(1, 0);
            row_cycles(1, row_of(3, plane, 2));
        }
    q(kCtlMaskPlane0, kAllPads);
    q(kCtlMask, kAllPads);
    q(kCtlBankCommand, (1u << 28) | 0x7e07c05 | kNoSub << 5 | kNoSub << 15);
    depacketize(kDepktHost, static_cast<uint32_t>(data.size()));
    dma(window::read_dma, both.bus, static_cast<uint32_t>(data.size()));
    // Then chunks 6 and 7 again, one plane at a time: the tail of plane 0, the head of plane 1.
    buffer split = host(2 * kChunk);
    q(kCtlSeedRead, seed_word(4006, 2));
    read(1, 3, 0, 2, 6 * kRaw, kRaw / 2 + 0);
    read(1, 3, 1, 2, 0, kRaw / 2 + kRaw);
    depacketize(kDepktHost, 2 * kChunk);
    dma(window::read_dma, split.bus, 2 * kChunk);
    ring();
    expect_no_errors();
    EXPECT_EQ(bytes(both), data);
    EXPECT_EQ(bytes(split), std::vector<uint8_t>(data.begin() + 6 * kChunk, data.begin() + 8 * kChunk));
}

// A read naming a substitute pad rebuilds that pad's bytes from the parity pad and the others:
// a pad that no longer answers reads back intact.
TEST_F(DataPath, ASubstitutePadIsRebuiltFromParity) {
    plug();
    erase(0, 4);
    ring();
    page_setup p;
    p.block = 4;
    p.seeds = {seed_word(12, 8)};
    const std::vector<uint8_t> data = pattern(8 * kChunk, 11);
    program(p, data);
    take();
    m().add_nand_fault(0, {nand_fault::absent, 0, 2});
    for (uint32_t sub : {kNoSub, 2u}) {
        SCOPED_TRACE(sub);
        buffer out = host(data.size());
        read(0, 4, 0, 1, 0, 8 * kRaw, 0, sub, {seed_word(12, 8)});
        depacketize(kDepktHost, static_cast<uint32_t>(data.size()));
        dma(window::read_dma, out.bus, static_cast<uint32_t>(data.size()));
        ring();
        expect_no_errors();
        auto checks = only(take(), kCodeCheckBytes);
        if (sub == kNoSub) {
            EXPECT_EQ(checks.size(), 8u) << "every chunk has a quarter of its bytes on the absent pad";
            EXPECT_NE(bytes(out), data);
        } else {
            EXPECT_TRUE(checks.empty());
            EXPECT_EQ(bytes(out), data);
        }
    }
}

// ---- ECC ----

// Bits in error in a chunk: up to the hardware's strength the engine corrects them silently and
// counts them in the bit-flip report; beyond it (or with its correction off) the chunk's check-
// byte record carries syndromes from which software finds exactly those bits; more than t give
// syndromes that cannot be solved. An uncorrected chunk comes back as read.
TEST_F(DataPath, EccCorrectsUpToTheHardwareAndHandsTheRestToSoftware) {
    struct ecc_case {
        const char *what;
        std::vector<uint32_t> bits;
        bool hw;
        bool record;
        bool solvable;
    } cases[] = {
        {"one bit", {77}, true, false, false},
        {"the hardware's four", {0, 63, 4095, 4100}, true, false, false},
        {"five", {1, 200, 900, 3000, 4200}, true, true, true},
        {"t", {5, 64, 65, 1000, 2047, 2048, 4090, 4150}, true, true, true},
        {"one with the hardware's correction off", {1234}, false, true, true},
        {"t + 1", {2, 3, 100, 700, 1500, 2500, 3500, 4000, 4095}, true, true, false},
    };
    plug();
    erase(0, 5);
    ring();
    page_setup p;
    p.block = 5;
    p.seeds = {seed_word(333, 8)};
    const std::vector<uint8_t> data = pattern(8 * kChunk, 21);
    program(p, data);
    take();
    const reference_decoder dec(desc_.ecc.polynomial, desc_.ecc.codeword_bits, desc_.ecc.t);
    for (const ecc_case &c : cases) {
        SCOPED_TRACE(c.what);
        m().nand_faults_clear(0);
        // Chunk 3 of the page row, in the bits given.
        nand_fault f{nand_fault::chunk_bits, 0, -1, 0, 5, 1};
        f.offset = 3 * kRaw;
        f.positions = c.bits;
        m().add_nand_fault(0, f);
        w(window::controller, kCtlEccHwCorrection, c.hw ? 1 : 0);
        uint32_t first = m().datapath(0).ecc_chunk;
        buffer out = host(data.size());
        read(0, 5, 0, 1, 0, 8 * kRaw, kSlotCounted | kSlotReport, kNoSub, {seed_word(333, 8)});
        depacketize(kDepktHost, static_cast<uint32_t>(data.size()));
        dma(window::read_dma, out.bus, static_cast<uint32_t>(data.size()));
        ring();
        expect_no_errors();
        auto got = take();
        auto checks = only(got, kCodeCheckBytes);
        std::vector<uint8_t> want = data;
        if (c.record) {
            ASSERT_EQ(checks.size(), 1u);
            EXPECT_EQ(checks[0].record.size(), 5u) << "the chunk number and 16 bytes of syndromes";
            EXPECT_EQ(checks[0].record[0], first + 3);
            auto found = dec.decode(dec.unpack({checks[0].record.begin() + 1, checks[0].record.end()}));
            if (c.solvable) {
                ASSERT_TRUE(found.has_value());
                std::vector<uint32_t> bits = c.bits;
                std::sort(bits.begin(), bits.end());
                EXPECT_EQ(*found, bits);
            } else {
                EXPECT_FALSE(found.has_value());
            }
            // The damaged chunk as it was read.
            for (uint32_t q : c.bits)
                if (q < kChunk * 8) want[3 * kChunk + q / 8] ^= static_cast<uint8_t>(1u << (q % 8));
        } else {
            EXPECT_TRUE(checks.empty());
        }
        EXPECT_EQ(bytes(out), want);
        auto reports = only(got, kCodeBitflipReport);
        ASSERT_EQ(reports.size(), 1u);
        ASSERT_EQ(reports[0].record.size(), 15u) << "the sequence and 14 words for 8 chunks";
        uint32_t n = static_cast<uint32_t>(c.bits.size());
        uint32_t corrected = c.record ? 0 : n;
        for (uint32_t k = 0; k < 8; ++k)
            EXPECT_EQ(reports[0].record[1 + k], k == 3 ? (corrected | (n - corrected) << 16) : 0u) << "chunk " << k;
    }

    // Bits a pad's page gives wrong (bytes 0 and 37 of pad 0: raw bytes 0 and 148 of the row)
    // are the engine's to find as well.
    m().nand_faults_clear(0);
    m().add_nand_fault(0, {nand_fault::read_bits, 0, 0, 0, 5, 1, 2});
    w(window::controller, kCtlEccHwCorrection, 1);
    buffer out = host(data.size());
    read(0, 5, 0, 1, 0, 8 * kRaw, kSlotCounted | kSlotReport, kNoSub, {seed_word(333, 8)});
    depacketize(kDepktHost, static_cast<uint32_t>(data.size()));
    dma(window::read_dma, out.bus, static_cast<uint32_t>(data.size()));
    ring();
    expect_no_errors();
    EXPECT_EQ(bytes(out), data);
    auto reports = only(take(), kCodeBitflipReport);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record[1], 2u) << "both corrected in chunk 0";
}

// An engine without check bytes stores the data as it is and reads any span of it, chunk
// boundaries or not.
TEST_F(DataPath, AnEngineWithoutCheckBytesPassesDataAsItIs) {
    desc_.ecc.t = 0;
    desc_.ecc.codeword_bits = desc_.ecc.data_bits;
    plug();
    erase(0, 1);
    page_setup p;
    p.raw[0] = 4000;
    const std::vector<uint8_t> data = pattern(4000, 8);
    program(p, data);
    EXPECT_EQ(stored(0, 0, 1, 1), striped(data.data(), 4000, kAllPads, kParityPad, desc_.nand.raw_bytes()));
    buffer out = host(800);
    read(0, 1, 0, 1, 1000, 800);
    depacketize(kDepktHost, 800);
    dma(window::read_dma, out.bus, 800);
    ring();
    expect_no_errors();
    EXPECT_EQ(bytes(out), std::vector<uint8_t>(data.begin() + 1000, data.begin() + 1800));
}

// A page the engine did not write (a raw page loaded by a test, a torn page) fails its check
// bytes: its chunks are uncorrectable whatever the bits say.
TEST_F(DataPath, AChunkWhoseCheckBytesDoNotMatchIsUncorrectable) {
    plug();
    erase(0, 6);
    ring();
    for (uint32_t pad = 0; pad < kPads; ++pad) m().page_register_fill(0, 0, 0, int(pad), pattern(desc_.nand.raw_bytes(), pad));
    for (int c = 0; c < 3; ++c) q(kCtlProgramRow0 + 4u * c, ((row_of(6, 0, 1) >> (8 * c)) & 0xFF) * 0x01010101u);
    q(kCtlProgramMask, kAllPads);
    q(kCtlProgramCommand, 0x7effff1);
    marker();
    buffer out = host(2 * kChunk);
    read(0, 6, 0, 1, 0, 2 * kRaw);
    depacketize(kDepktHost, 2 * kChunk);
    dma(window::read_dma, out.bus, 2 * kChunk);
    ring();
    expect_no_errors();
    auto checks = only(take(), kCodeCheckBytes);
    ASSERT_EQ(checks.size(), 2u);
    const reference_decoder dec(desc_.ecc.polynomial, desc_.ecc.codeword_bits, desc_.ecc.t);
    for (auto &c : checks) EXPECT_FALSE(dec.decode(dec.unpack({c.record.begin() + 1, c.record.end()})).has_value());
}

// ---- counters ----

// The packetizer, read descriptor, report sequence and ECC chunk counters all start again with
// the controller's reset sequence.
TEST_F(DataPath, CountersRestartWithTheControllerReset) {
    plug();
    erase(0, 1);
    page_setup p;
    program(p, pattern(8 * kChunk, 5));
    buffer out = host(kChunk);
    read(0, 1, 0, 1, 0, kRaw, kSlotCounted | kSlotReport);
    depacketize(kDepktHost, kChunk);
    dma(window::read_dma, out.bus, kChunk, true);
    ring();
    expect_no_errors();
    datapath_state s = m().datapath(0);
    EXPECT_EQ(s.packetizer_completed, 1u);
    EXPECT_EQ(s.report_sequence, 1u);
    EXPECT_EQ(s.ecc_chunk, 2u);
    EXPECT_EQ(m().dma(0).read_completed, 1u);
    auto reports = only(take(), kCodeBitflipReport);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record[0], 0u) << "the first report since the reset";

    // The reset sequence: drain and reset each pipe, then run them again.
    for (auto [win, reg] : {std::pair{window::write_dma, kWdmaDataPipe}, std::pair{window::write_dma, kWdmaFetchPipe},
                            std::pair{window::read_dma, kRdmaDataPipe}}) {
        w(win, reg, 0xFA02);
        while (r(win, reg) & kPipeDrainBusy) {}
        w(win, reg, kPipeReset);
        while (r(win, reg) & kPipeReset) {}
        w(win, reg, 0xF903);
    }
    w(window::write_dma, kWdmaRingSize, kEntries * 8);
    s = m().datapath(0);
    EXPECT_EQ(s.packetizer_completed, 0u);
    EXPECT_EQ(s.report_sequence, 0u);
    EXPECT_EQ(s.ecc_chunk, 1u);
    EXPECT_EQ(s.depacketizer_number, 0u);
    EXPECT_EQ(m().dma(0).read_completed, 0u);
    expect_no_errors();
}

// ---- driven wrong ----

TEST_F(DataPath, BadlyDrivenDataPathIsAModelError) {
    struct bad_case {
        const char *what;
        std::function<void(DataPath &)> drive;
        const char *error;
    } cases[] = {
        {"descriptor at address 0", [](DataPath &t) { t.dma(window::write_dma, 0, 64); }, "at bus 0x0 has bus address 0"},
        {"descriptor of no bytes", [](DataPath &t) { t.dma(window::write_dma, t.host(64).bus, 0); }, "has length 0"},
        {"descriptor off a word", [](DataPath &t) { t.dma(window::read_dma, t.host(64).bus + 4, 32); }, "not in whole 8-byte words"},
        {"descriptor past its memory", [](DataPath &t) { t.dma(window::write_dma, t.host(64).bus, 72); }, "not mapped for DMA"},
        {"descriptor to a stopped pipe",
         [](DataPath &t) {
             t.w(window::write_dma, kWdmaDataPipe, 0xFA02);
             t.r(window::write_dma, kWdmaDataPipe);
             t.r(window::write_dma, kWdmaDataPipe);
             t.dma(window::write_dma, t.host(64).bus, 64);
         },
         "write data pipe: descriptor queued"},
        {"word without bit 28", [](DataPath &t) { t.q(kCtlPacketizer, xfer(0, 1, 1) & ~kXferAlways); }, "lacks bit 28"},
        {"word of no blocks", [](DataPath &t) { t.q(kCtlDepacketizer, xfer(0, 0, 1)); }, "moves no bytes"},
        {"packetizer mode 3", [](DataPath &t) { t.q(kCtlPacketizer, xfer(3, 1, 1)); }, "has a mode the engine does not have"},
        {"depacketizer interrupt", [](DataPath &t) { t.q(kCtlDepacketizer, xfer(0, 1, 1, true)); }, "only packetizer words do"},
        {"seeds short of the page",
         [](DataPath &t) {
             page_setup p;
             p.seeds = {seed_word(1, 7)};
             t.setup(p);
         },
         "program seed words cover 3584 of the 4096 data bytes of the page"},
        {"spans of part of a chunk",
         [](DataPath &t) {
             page_setup p;
             p.raw[0] = 1000;
             t.setup(p);
         },
         "program spans of 1000 raw bytes are not whole ECC chunks of 528 bytes"},
        {"a short page at the reset",
         [](DataPath &t) {
             t.setup(page_setup{});
             t.marker();
             t.packetize(kPktZeros, 4000);
             t.ring();
             t.w(window::write_dma, kWdmaFetchPipe, 0xFA02);
             t.r(window::write_dma, kWdmaFetchPipe);
             t.r(window::write_dma, kWdmaFetchPipe);
             t.w(window::write_dma, kWdmaFetchPipe, kPipeReset);
         },
         "controller reset with the program of bank 0 still waiting for its data (4000 of 4096 bytes)"},
        {"read seeds left over",
         [](DataPath &t) {
             t.read(0, 1, 0, 1, 0, kRaw, 0, kNoSub, {seed_word(1, 2)});
             t.q(kCtlSeedRead, seed_word(1, 1));
         },
         "512 data bytes of read seed words were left over by the last read"},
        {"substitute pad without parity",
         [](DataPath &t) { t.read(0, 1, 0, 1, 0, kRaw, 0, 2); }, "the row has no parity pad to rebuild it from"},
        {"two-plane read short of spans",
         [](DataPath &t) {
             t.span(0, kRaw);
             t.q(kCtlReadLength0, 1);
             t.q(kCtlReadLength1, 1);
             for (int twice = 0; twice < 2; ++twice)
                 for (int plane = 0; plane < 2; ++plane) {
                     t.cycle(0, 0);
                     t.cycle(0, 0);
                     t.row_cycles(0, t.row_of(1, plane, 1));
                 }
             t.q(kCtlMaskPlane0, kAllPads);
             t.q(kCtlMask, kAllPads);
             t.q(kCtlBankCommand, 0x7e07c05 | kNoSub << 5 | kNoSub << 15);
         },
         "of 2 planes with fewer read spans"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        plug();
        c.drive(*this);
        ring();
        auto errors = m().errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        // Nothing reached the array.
        EXPECT_FALSE(m().nand(0).programmed(0, 0, 0, 1, 1));
    }
}

}  // namespace
