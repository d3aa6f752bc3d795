// The EB header chunk. In memory: decoding copy by copy (never-written and damaged copies, erased
// EBs, the masks of every copy), the whitening and its keystream, the encoder's seed, record and
// chunk, the stride when a pad of bank 0 is retired, the mask test and the debug printers. On a
// channel initialised on the model board: a header page programmed and read back into the map
// record (every bank's figures with it), a damaged first copy, an erased EB, a header naming too
// few pads, the uncorrectable header read that completes with -1025 instead of going to read
// retry (with memory or without), and the virtual-controller check, a header written on the lower
// half of the pads included.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_channel.h"
#include "chan_fixture.h"
#include "channel/bch.h"
#include "channel/builders.h"
#include "channel/ebhdr.h"
#include "channel/lebmap.h"
#include "channel/scramble.h"

namespace {

using Bytes = std::vector<u8>;
using chantest::Channel;
using chantest::Layout;

qtx_eb_header header(u16 seed, u16 kind, u32 pads) {
    qtx_eb_header h{};
    h.seed = seed;
    h.kind = kind;
    qtx_eb_header_set_pads(&h, pads);
    return h;
}

bool same(const qtx_eb_header &a, const qtx_eb_header &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string show(const qtx_eb_header &h) {
    char s[64];
    std::snprintf(s, sizeof s, "seed %04x kind %u pads %08x", h.seed, h.kind, qtx_eb_header_pads(&h));
    return s;
}

// One pad's copy: the codeword of the record.
Bytes codeword(qtx_swecc *codec, const qtx_eb_header &h, bool whiten = true) {
    Bytes cw(codec->cw_bytes);
    u64 state = 1;
    EXPECT_EQ(qtx_mac_header_encode(codec, &h, cw.data(), 1, codec->cw_bytes, &state, whiten ? 1 : 0), 0);
    return cw;
}

// The copy with `bits` distinct bits flipped, spread over data and parity bytes.
Bytes flipped(Bytes cw, u32 bits) {
    const u32 total = static_cast<u32>(cw.size()) * 8;
    for (u32 i = 0; i < bits; i++) {
        const u32 q = (i * 7) % total;  // 7 is prime to every codeword's bit count here
        cw[q / 8] ^= static_cast<u8>(1u << (q % 8));
    }
    return cw;
}

// A chunk holding one copy per pad at the stride of the copies' count, filler elsewhere.
Bytes chunk_of(const std::vector<Bytes> &copies, u32 chunk_bytes) {
    const size_t d = copies.size();
    Bytes c(chunk_bytes, 0xA5);
    for (size_t p = 0; p < d; p++)
        for (size_t j = 0; j < copies[p].size(); j++) c[p + j * d] = copies[p][j];
    return c;
}

class EbHeaderTest : public chantest::ChannelTest {
  protected:
    void TearDown() override {
        qtx_raw_recovery = 0;
        chantest::ChannelTest::TearDown();
    }
    // Two banks of 7 data pads and a parity pad by default, 512-byte chunks, both scrambler modes
    // offered (there are no registers behind the channel).
    static void build(Channel &ch, const Layout &l = Layout{2, 1, 7, 1}, u32 chunk = chantest::kChunk) {
        ASSERT_EQ(ch.build(l), 0);
        ch->geom.ecc_chunk_size = chunk;
        ch->scramble_mode1 = ch->scramble_mode2 = 1;
        ch->random_state = 0x123456789ull;
    }
};

// ---- decoding ----

TEST_F(EbHeaderTest, DecodingTakesTheFirstGoodCopyOrCombinesTheMasksOfEveryCopy) {
    Channel ch;
    build(ch);
    ch->geom.min_good_data_pads = 4;  // the erased-pad count
    qtx_swecc *codec = ch->lebmap->mac;
    const u32 cwb = codec->cw_bytes;
    const qtx_eb_header A = header(0x1234, 3, 0xFF), B = header(0x2345, 2, 0x7E), C = header(0x0456, 1, 0x3C);
    const Bytes a = codeword(codec, A), b = codeword(codec, B), c = codeword(codec, C);
    const Bytes zero(cwb, 0), erased(cwb, 0xFF), zero_record = codeword(codec, header(0, 0, 0));
    ASSERT_EQ(codec->t, 27u);
    const qtx_eb_header kErased = header(0xFFFF, 0, 0);

    struct Case {
        const char *name;
        std::vector<Bytes> copies;
        int rc_first;
        qtx_eb_header first;  // of an erased EB only the seed is compared
        int rc_masks;
        u32 or_mask, and_mask;
    } cases[] = {
        {"every copy alike", {a, a, a, a, a, a, a}, 0, A, 0, 0xFF, 0xFF},
        {"pad 0 never written", {zero, b, a, a, a, a, a}, 0, B, 0, 0xFF, 0x7E},
        {"pad 0 with more errors than the code corrects", {flipped(a, 40), b, a, a, a, a, a}, 0, B, 0, 0xFF, 0x7E},
        {"pad 0 with as many errors as the code corrects", {flipped(a, 27), b, a, a, a, a, a}, 0, A, 0, 0xFF, 0x7E},
        {"pad 0 holding an all-zero record", {zero_record, b, a, a, a, a, a}, 0, B, 0, 0xFF, 0x7E},
        {"every copy counts with masks", {a, b, c, zero, erased, a, b}, 0, A, 0, 0xFF, 0x3C},
        {"every copy erased", {erased, erased, erased, erased, erased, erased, erased}, 0, kErased, -2, 0, 0},
        // A header was written: the erased copies are pads its writer did not use.
        {"erased copies at the erased-pad count and a good one", {erased, erased, erased, erased, c, zero, zero}, 0,
         C, 0, 0x3C, 0x3C},
        {"erased copies at the erased-pad count and nothing good", {erased, erased, erased, erased, zero, zero, zero},
         0, kErased, -2, 0, 0},
        {"erased copies below it and nothing good", {erased, erased, erased, zero, zero, zero, zero}, -22, A, -22,
         0, 0},
        {"nothing written", {zero, zero, zero, zero, zero, zero, zero}, -22, A, -22, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes chunk = chunk_of(k.copies, ch->geom.ecc_chunk_size);
        qtx_eb_header got{};
        EXPECT_EQ(qtx_mac_header_decode(codec, chunk.data(), &got, ch.rec(3), &ch->geom, 0, 1, nullptr, nullptr),
                  k.rc_first);
        if (k.rc_first == 0 && k.first.seed == 0xFFFF) {
            EXPECT_EQ(got.seed, 0xFFFF);
        } else if (k.rc_first == 0) {
            EXPECT_TRUE(same(got, k.first)) << show(got);
        }

        u32 or_mask = 0, and_mask = 0xFFFFFFFFu;
        EXPECT_EQ(qtx_mac_header_decode(codec, chunk.data(), &got, ch.rec(3), &ch->geom, 0, 1, &or_mask, &and_mask),
                  k.rc_masks);
        if (k.rc_masks == 0) {
            EXPECT_EQ(or_mask, k.or_mask);
            EXPECT_EQ(and_mask, k.and_mask);
        }
        if (k.rc_masks == -2) {
            EXPECT_EQ(got.seed, 0xFFFF);
        }
    }
}

TEST_F(EbHeaderTest, WhiteningLeavesTheSeedClearAndIsUndoneOnlyWhenAsked) {
    Channel ch;
    build(ch);
    qtx_swecc *codec = ch->lebmap->mac;
    const qtx_eb_header h = header(0x3A5C, 3, 0x7F);
    const Bytes white = codeword(codec, h, true), plain = codeword(codec, h, false);
    EXPECT_EQ(white[0], 0x5C);
    EXPECT_EQ(white[1], 0x3A);
    const u64 ks = qtx_keystream_block(0x3A5C, 0);
    ASSERT_NE(ks >> 16, 0u);
    for (u32 i = 2; i < 8; i++) EXPECT_EQ(white[i], plain[i] ^ static_cast<u8>(ks >> (8 * i))) << i;

    struct {
        const char *name;
        bool encoded_white, decoded_white, same_record;
    } cases[] = {
        {"whitened and undone", true, true, true},
        {"neither", false, false, true},
        {"whitened, read as it is", true, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> copies(7, codeword(codec, h, c.encoded_white));
        const Bytes chunk = chunk_of(copies, ch->geom.ecc_chunk_size);
        qtx_eb_header got{};
        ASSERT_EQ(qtx_mac_header_decode_first(ch.get(), chunk.data(), &got, 3, 0, c.decoded_white ? 1 : 0), 0);
        EXPECT_EQ(got.seed, h.seed);
        EXPECT_EQ(same(got, h), c.same_record) << show(got);
    }
}

TEST_F(EbHeaderTest, TheKeystreamRegisterRunsThroughEveryNonzeroStateAndBlocksStepTheSeed) {
    u32 s = 1;
    u32 steps = 0;
    do {
        qtx_keystream_run(&s, 1);
        steps++;
    } while (s != 1 && steps < 40000);
    EXPECT_EQ(steps, 32767u);
    // Block b starts at (seed + b) mod 2^15; the seed's top bit is not part of the state.
    EXPECT_EQ(qtx_keystream_block(0x1234, 2), qtx_keystream_block(0x1236, 0));
    EXPECT_EQ(qtx_keystream_block(0x7FFF, 1), 0u);
    EXPECT_EQ(qtx_keystream_block(0x9234, 0), qtx_keystream_block(0x1234, 0));
    // Headers on the flash were whitened with this keystream: any change of the register or its
    // feedback mask makes every written header unreadable.
    EXPECT_EQ(qtx_keystream_block(0x1234, 0), 0x77bcb5ae4d971234ull);
    EXPECT_EQ(qtx_keystream_block(0x3A5C, 1), 0x88d5e13283b9fa5dull);
}

// ---- encoding ----

TEST_F(EbHeaderTest, EncodingGivesTheEbANewSeedAndWritesACopyOnEveryDataPadOfBankZero) {
    struct Case {
        const char *name;
        Layout layout;
        u32 chunk;
        u8 mode1, mode2;
        bool raw;
        u16 kind;
    } cases[] = {
        {"7 data pads, mode 2 offered", Layout{2, 1, 7, 1}, 512, 1, 1, false, 3},
        {"mode 1 only", Layout{2, 1, 7, 1}, 512, 1, 0, false, 2},
        {"24 data pads and the 289-bit code", Layout{1, 1, 24, 1}, 1024, 1, 1, false, 3},
        {"26 data pads and the 232-bit code", Layout{1, 1, 26, 0}, 1024, 1, 1, false, 3},
        {"raw recovery: no seed, no whitening", Layout{2, 1, 7, 1}, 512, 1, 1, true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch;
        build(ch, c.layout, c.chunk);
        if (HasFatalFailure()) return;
        ch->scramble_mode1 = c.mode1;
        ch->scramble_mode2 = c.mode2;
        qtx_raw_recovery = c.raw ? 1 : 0;
        qtx_lebmap_record *rec = ch.rec(3);
        rec->flags = QTX_LEBF_HEADER_BAD;
        rec->chip_mask[0][1] = 0x1;  // statistics to be reset
        ch->eb_info[3].error_level[0] = 9;

        Bytes page(c.chunk + 64, 0);
        ASSERT_EQ(qtx_eb_header_encode(ch.get(), page.data(), 3), 0);
        EXPECT_EQ(rec->flags & QTX_LEBF_HEADER_BAD, 0);
        EXPECT_EQ(rec->chip_mask[0][1], rec->usable_mask[0]);
        EXPECT_EQ(ch->eb_info[3].error_level[0], 0);
        if (c.raw) {
            EXPECT_EQ(rec->seed, 0);
        } else {
            EXPECT_NE(rec->seed, 0);
            EXPECT_NE(rec->seed, 0xFFFF);
        }
        EXPECT_EQ(rec->flags & (QTX_LEBF_SCRAMBLE_MODE1 | QTX_LEBF_SCRAMBLE_MODE2),
                  c.kind == 3 ? QTX_LEBF_SCRAMBLE_MODE2 : QTX_LEBF_SCRAMBLE_MODE1);

        const u32 d = c.layout.data_pads;
        const u32 cwb = ch->lebmap->mac->cw_bytes;
        for (u32 j = 0; j < cwb; j++)
            for (u32 p = 1; p < d; p++) ASSERT_EQ(page[j * d + p], page[j * d]) << "byte " << j << " pad " << p;
        bool filler = false;
        for (u32 i = cwb * d; i < c.chunk; i++) filler = filler || page[i];
        EXPECT_TRUE(filler) << "the rest of the chunk is filled";
        for (u32 i = c.chunk; i < page.size(); i++) ASSERT_EQ(page[i], 0) << "nothing past the chunk: " << i;

        qtx_eb_header got{};
        ASSERT_EQ(qtx_mac_header_decode_first(ch.get(), page.data(), &got, 3, 0, c.raw ? 0 : 1), 0);
        EXPECT_TRUE(same(got, header(rec->seed, c.kind, rec->chip_mask[0][0]))) << show(got);
        qtx_raw_recovery = 0;
    }
}

TEST_F(EbHeaderTest, ADrawnSeedWhoseLow16BitsAreZeroOrAllOnesIsDrawnAgain) {
    for (u32 bad : {0x0000u, 0xFFFFu}) {
        SCOPED_TRACE(bad);
        // A state whose next value has those low bits.
        u64 start = 1;
        for (;; start++) {
            u64 t = start;
            if ((qtx_random_next(&t) & 0xFFFFu) == bad) break;
        }
        u64 t = start;
        qtx_random_next(&t);
        const u32 next = qtx_random_next(&t) & 0xFFFFu;
        ASSERT_NE(next, 0u);
        ASSERT_NE(next, 0xFFFFu);

        Channel ch;
        build(ch);
        ch->random_state = start;
        Bytes page(chantest::kChunk, 0);
        ASSERT_EQ(qtx_eb_header_encode(ch.get(), page.data(), 2), 0);
        EXPECT_EQ(ch.rec(2)->seed, next);
    }
}

TEST_F(EbHeaderTest, WithAPadOfBankZeroRetiredTheHeaderIsReadAtTheStrideItWasWrittenWith) {
    Channel ch;
    build(ch);
    qtx_swecc *codec = ch->lebmap->mac;
    const u32 cwb = codec->cw_bytes;
    struct {
        const char *name;
        u32 bank;
        u32 stride;
    } cases[] = {{"pad 3 of bank 0 retired", 0, 6}, {"pad 3 of bank 1 retired", 1, 7}};
    u16 eb = 5;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ch.retire_pad(eb, c.bank, 3);
        Bytes page(chantest::kChunk, 0);
        ASSERT_EQ(qtx_eb_header_encode(ch.get(), page.data(), eb), 0);
        for (u32 j = 0; j < cwb; j++)
            for (u32 p = 1; p < c.stride; p++) ASSERT_EQ(page[j * c.stride + p], page[j * c.stride]) << j;
        const qtx_eb_header want = header(ch.rec(eb)->seed, 3, ch.rec(eb)->chip_mask[0][0]);
        EXPECT_EQ(qtx_eb_header_pads(&want), c.bank == 0 ? 0xF7u : 0xFFu);

        qtx_eb_header got{};
        ASSERT_EQ(qtx_mac_header_decode_first(ch.get(), page.data(), &got, eb, 0, 1), 0);
        EXPECT_TRUE(same(got, want)) << show(got);
        if (c.stride != ch->geom.data_pads) {
            // At the geometry's data pad count the copies are not where the reader looks.
            const int rc = qtx_mac_header_decode(codec, page.data(), &got, nullptr, &ch->geom, 0, 1, nullptr, nullptr);
            EXPECT_TRUE(rc != 0 || !same(got, want));
        }
        eb++;
    }
}

TEST_F(EbHeaderTest, TheMaskTestFindsHalfDoneSplitsAndMerges) {
    struct Case {
        const char *name;
        u32 data_pads, parity_pads;
        u32 mode;
        u32 or_mask, and_mask;
        int ok;
        const char *message;
    } cases[] = {
        {"all pads, any masks", 7, 1, QTX_VC_WHOLE, 0x3FFFFFFF, 0, 1, nullptr},
        {"split, its own pads", 7, 1, QTX_VC_SPLIT, 0xFF, 0xFF, 1, nullptr},
        {"split, pad 8 written", 7, 1, QTX_VC_SPLIT, 0x1FF, 0xFF, 0, "split in progress"},
        {"split, pad 29 written", 7, 1, QTX_VC_SPLIT, 0x200000FF, 0xFF, 0, "split in progress"},
        {"split, a bit past pad 29", 7, 1, QTX_VC_SPLIT, 0x400000FF, 0xFF, 1, nullptr},
        {"split with 30 pads", 29, 1, QTX_VC_SPLIT, 0x3FFFFFFF, 0x3FFFFFFF, 1, nullptr},
        {"merged, the lower half only", 7, 1, QTX_VC_MERGED, 0x0F, 0x0F, 0, "merge in progress"},
        {"merged, pad 4 in every header", 7, 1, QTX_VC_MERGED, 0xFF, 0x10, 1, nullptr},
        {"merged, pad 7 in every header", 7, 1, QTX_VC_MERGED, 0xFF, 0x80, 1, nullptr},
        {"merged, only a pad past the upper half", 7, 1, QTX_VC_MERGED, 0x10F, 0x10F, 0, "merge in progress"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hostctl::log_clear();
        Channel ch;
        build(ch, Layout{1, 1, c.data_pads, c.parity_pads});
        if (HasFatalFailure()) return;
        EXPECT_EQ(qtx_lebmap_vc_masks_ok(ch.get(), c.mode, c.or_mask, c.and_mask), c.ok);
        if (c.message) {
            const std::string line = std::string("<6>qtxinf zpn0: Detected virtual controller ") + c.message +
                                     ", please format channel.";
            EXPECT_EQ(qtxtest::log_matching(line).size(), 1u);
        } else {
            EXPECT_TRUE(qtxtest::log_matching("Detected virtual controller").empty());
        }
    }
}

TEST_F(EbHeaderTest, TheDebugPrintersShowTheRecordWithItsSumAndEachPadsCopy) {
    const qtx_eb_header h = header(0x1234, 3, 0x800000FF);
    qtx_dump_mac_hdr("copy0", &h);
    EXPECT_EQ(qtxtest::log_matching("dump_MAC_hdr(copy0): 34 12 03 00 ff 00 00 80 checksum 0xc8").size(), 1u);

    Bytes chunk(64);
    for (u32 i = 0; i < chunk.size(); i++) chunk[i] = static_cast<u8>(i);
    qtx_dump_mac_header("probe", chunk.data(), 2, 20);
    EXPECT_TRUE(qtxtest::log_has_in_order({"mac header probe - 2 pads.",
                                           "00 02 04 06 08 0a 0c 0e 10 12 14 16 18 1a 1c 1e .. ",
                                           "01 03 05 07 09 0b 0d 0f 11 13 15 17 19 1b 1d 1f .. "}));
    qtx_dump_mac_header("short", chunk.data(), 1, 3);
    EXPECT_EQ(qtxtest::log_matching("00 01 02 ").size(), 1u);
    EXPECT_TRUE(qtxtest::log_matching("00 01 02 ..").empty());
}

// ---- on the model board ----

using namespace chanboard;
using qtxtest::KThread;
using qtxtest::until;

constexpr u64 kHeaderRead = QTX_REQF_EBHDR_READ | QTX_REQF_INTERNAL_READ;

class EbHeaderModelTest : public BoardChannelTest {
  protected:
    void TearDown() override {
        b_.reset();
        for (auto &buf : buffers_) kqtx_vfree(buf.first, buf.second);
        buffers_.clear();
        BoardChannelTest::TearDown();
    }

    // A channel initialised on the model board, failures no longer deferred, the log cleared.
    void up() {
        b_ = std::make_unique<BoardChannel>();
        ASSERT_EQ(b_->init(), 0);
        __atomic_fetch_and(&chan()->fail_ctl, ~QTX_FAIL_DEFER, __ATOMIC_SEQ_CST);
        hostctl::log_clear();
    }
    nexora_channel *chan() { return b_->chan(); }
    board &model() { return b_->model(); }
    qtx_lebmap_record *rec(u16 eb) { return qtx_lebmap_get_record(chan(), eb); }

    // A synchronous call on a kernel thread while this thread does the worker's polling.
    void sync(const std::function<void()> &fn) {
        KThread t(fn, "qtx-ebhdr");
        ASSERT_TRUE(until([&] {
            qtx_pipeline_poll(chan(), 1);
            return t.done();
        }));
    }
    template <class Done>
    bool poll_until(Done done) {
        for (int i = 0; i < 50 && !done(); i++) qtx_pipeline_poll(chan(), 1);
        return done();
    }
    u8 *buffer(u32 bytes) {
        auto *b = static_cast<u8 *>(kqtx_vmalloc(bytes));
        std::memset(b, 0, bytes);
        buffers_.push_back({b, bytes});
        return b;
    }

    void erase(u16 leb) {
        watch w;
        ASSERT_EQ(qtx_req_submit(request(chan(), QTX_REQ_ERASE, leb, &w)), 0);
        ASSERT_TRUE(poll_until([&] { return w.done == 1; }));
        ASSERT_EQ(w.status.load(), 0);
    }
    // Programs the LEB's first page (raw data at offset 0) from `data`.
    void program(u16 leb, const u8 *data) {
        const u32 bytes = qtx_chan_eb_phys_index(chan(), leb, 0);
        watch w;
        pellark_request *r = request(chan(), QTX_REQ_PAGE_PROGRAM, leb, &w);
        ASSERT_NE(r, nullptr);
        r->offset = 0;
        r->length = bytes;
        r->data_format = QTX_FMT_RAW;
        ASSERT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, data, bytes), 0);
        ASSERT_EQ(qtx_req_submit(r), 0);
        ASSERT_TRUE(poll_until([&] { return w.done == 1; }));
        ASSERT_EQ(w.status.load(), 0);
        ASSERT_TRUE(model().errors().empty()) << model().errors().front();
    }
    // The LEB erased and its header page written: the encoder's chunk, the rest zero. The header
    // the encoder gave it.
    qtx_eb_header write_header(u16 leb) {
        erase(leb);
        u8 *page = buffer(qtx_chan_eb_phys_index(chan(), leb, 0));
        EXPECT_EQ(qtx_eb_header_encode(chan(), page, leb), 0);
        const qtx_lebmap_record *r = rec(leb);
        const u16 kind = r->flags & QTX_LEBF_SCRAMBLE_MODE2 ? 3 : r->flags & QTX_LEBF_SCRAMBLE_MODE1 ? 2 : 1;
        const qtx_eb_header h = header(r->seed, kind, r->chip_mask[0][0]);
        program(leb, page);
        return h;
    }
    // A header page of our own making: the record encoded at the geometry's stride.
    void write_crafted(u16 leb, const qtx_eb_header &h) {
        u8 *page = buffer(qtx_chan_eb_phys_index(chan(), leb, 0));
        u64 state = 7;
        ASSERT_EQ(qtx_mac_header_encode(chan()->lebmap->mac, &h, page, chan()->geom.data_pads,
                                        chan()->geom.ecc_chunk_size, &state, 1),
                  0);
        program(leb, page);
    }
    // Reads of the LEB's first chunk come back with bits 0 and 4 of these data bytes flipped.
    void damage(u16 leb, const std::vector<u32> &bytes) {
        nand_fault f{nand_fault::chunk_bits, 0, -1, 0, leb, 0};
        f.offset = 0;
        for (u32 k : bytes) {
            f.positions.push_back(8 * k);
            f.positions.push_back(8 * k + 4);
        }
        model().add_nand_fault(0, f);
    }
    // The bytes of pad p's copy at the stride (the geometry's data pads by default), and of every
    // copy.
    std::vector<u32> copy_bytes(u32 p, u32 d = 0) {
        std::vector<u32> v;
        if (!d) d = chan()->geom.data_pads;
        for (u32 j = 0; j < chan()->lebmap->mac->cw_bytes; j++) v.push_back(j * d + p);
        return v;
    }
    std::vector<u32> every_copy() {
        std::vector<u32> v;
        for (u32 k = 0; k < chan()->lebmap->mac->cw_bytes * chan()->geom.data_pads; k++) v.push_back(k);
        return v;
    }
    int read_block(u16 leb) {
        u8 *buf = buffer(chan()->geom.ecc_chunk_size);
        int rc = 1;
        sync([&] { rc = qtx_lebmap_read_block(chan(), buf, leb); });
        return rc;
    }
    int read_raw(u16 leb, u64 flags) {
        u8 *buf = buffer(chan()->geom.ecc_chunk_size);
        int rc = 1;
        sync([&] { rc = qtx_ll_read_raw(chan(), qtx_log_addr_make(leb, 0), buf, chan()->geom.ecc_chunk_size, flags); });
        return rc;
    }

    std::unique_ptr<BoardChannel> b_;
    std::vector<std::pair<void *, size_t>> buffers_;
};

// The map search reads a header into a record that knows nothing of the EB yet, but for the pads
// a loaded map has retired: the seed, the mode and bank 0's pads come from the flash. With pad 0's
// copy damaged the software decoder reads the copies at the stride the header was written with.
// Every bank's parity pad follows from the seed, so each bank ends with the figures the encoder
// left, even when the record held another seed's figures before the read.
TEST_F(EbHeaderModelTest, AHeaderPageWrittenToAnErasedLebReadsBackIntoItsMapRecord) {
    constexpr u16 kLeb = 3;
    struct {
        const char *name;
        int retired;  // a pad of bank 0 the map has retired, -1 none
        bool damaged;  // pad 0's copy
    } cases[] = {{"every pad in use", -1, false},
                 {"pad 3 of bank 0 retired", 3, false},
                 {"pad 3 of bank 0 retired and pad 0's copy damaged", 3, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        up();
        if (HasFatalFailure()) return;
        auto retire = [&] {
            if (c.retired < 0) return;
            qtx_lebmap_record *r = rec(kLeb);
            r->usable_mask[0] &= ~(1u << c.retired);
            for (u32 p = 0; p < QTX_MAX_PLANES; p++) r->chip_mask[0][p] &= ~(1u << c.retired);
            qtx_lebmap_update_leb(chan(), 0, kLeb);
        };
        retire();
        const qtx_eb_header h = write_header(kLeb);
        if (HasFatalFailure()) return;
        const u32 banks = chan()->lebmap->banks;
        ASSERT_EQ(banks, 2u);
        std::vector<u32> parity, data_bytes;
        for (u32 b = 0; b < banks; b++) {
            parity.push_back(qtx_lebmap_parity_pad(chan(), kLeb, b));
            data_bytes.push_back(qtx_lebmap_bank_data_bytes(chan(), kLeb, b));
        }
        if (c.retired >= 0) {
            EXPECT_FALSE(model().nand(0).programmed(0, 0, c.retired, kLeb, 0)) << "the retired pad is not written";
            EXPECT_EQ(qtx_eb_header_pads(&h) & (1u << c.retired), 0u);
        }

        if (c.damaged) damage(kLeb, copy_bytes(0, chan()->geom.data_pads - 1));
        qtx_lebmap_rebuild_summary(chan());
        // Figures worked out for another seed.
        rec(kLeb)->seed = static_cast<u16>(h.seed + 1);
        for (u32 b = 0; b < banks; b++) qtx_lebmap_update_leb(chan(), b, kLeb);
        ASSERT_NE(qtx_lebmap_parity_pad(chan(), kLeb, 1), parity[1]);
        retire();
        rec(kLeb)->chip_mask[0][1] = 0x1;
        ASSERT_EQ(read_block(kLeb), 0);
        const qtx_lebmap_record *r = rec(kLeb);
        for (u32 b = 0; b < banks; b++) {
            EXPECT_EQ(qtx_lebmap_parity_pad(chan(), kLeb, b), parity[b]) << "bank " << b;
            EXPECT_EQ(qtx_lebmap_bank_data_bytes(chan(), kLeb, b), data_bytes[b]) << "bank " << b;
        }
        EXPECT_EQ(r->seed, h.seed);
        EXPECT_EQ(r->flags & QTX_LEBF_HEADER_BAD, 0);
        EXPECT_EQ(r->flags & (QTX_LEBF_SCRAMBLE_MODE1 | QTX_LEBF_SCRAMBLE_MODE2),
                  h.kind == 3 ? QTX_LEBF_SCRAMBLE_MODE2 : h.kind == 2 ? QTX_LEBF_SCRAMBLE_MODE1 : 0);
        EXPECT_EQ(r->chip_mask[0][0], qtx_eb_header_pads(&h));
        EXPECT_EQ(r->chip_mask[0][1], qtx_eb_header_pads(&h));
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        EXPECT_TRUE(qtxtest::log_matching("qtxerr").empty()) << qtxtest::log_matching("qtxerr").front();
        b_.reset();
    }
}

TEST_F(EbHeaderModelTest, WhatTheHeaderReadOfAnEbAnswers) {
    constexpr u16 kLeb = 4;
    struct Case {
        const char *name;
        bool written;
        int damaged_pad;  // -1 none, -2 every copy
        int rc;
        bool header_bad;
    } cases[] = {
        {"pad 0's copy damaged: read from pad 1", true, 0, 0, false},
        {"every copy damaged", true, -2, QTX_ERR_UNCORRECTABLE, true},
        {"erased", false, -1, -2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        up();
        if (HasFatalFailure()) return;
        qtx_eb_header h{};
        if (c.written)
            h = write_header(kLeb);
        else
            erase(kLeb);
        if (HasFatalFailure()) return;
        if (c.damaged_pad == -2) damage(kLeb, every_copy());
        if (c.damaged_pad >= 0) damage(kLeb, copy_bytes(static_cast<u32>(c.damaged_pad)));
        qtx_lebmap_record *r = rec(kLeb);
        r->seed = 77;
        r->flags = 0;
        hostctl::log_clear();

        EXPECT_EQ(read_block(kLeb), c.rc);
        EXPECT_EQ((r->flags & QTX_LEBF_HEADER_BAD) != 0, c.header_bad);
        EXPECT_EQ(r->seed, c.rc == 0 ? h.seed : 77);
        // An EB header read that fails is reported, although it is an internal read.
        EXPECT_EQ(qtxtest::log_matching("read failed").size(), c.rc == QTX_ERR_UNCORRECTABLE ? 1u : 0u);
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        b_.reset();
    }
}

// The controller cannot correct the chunk, but the header's own code can: the header read fails
// with -1025 at once, and the reader runs the software decoder. The same chunk read without the
// header flag is simply uncorrectable. Completion needs no memory to tell a header: with the module
// heap refusing every allocation while the read completes the answer is the same.
TEST_F(EbHeaderModelTest, AnUncorrectableChunkThatDecodesAsAHeaderFailsWithEbhdrInsteadOfBeingRetried) {
    constexpr u16 kLeb = 6;
    const struct {
        const char *name;
        bool heap_refuses;
    } cases[] = {{"memory to spare", false}, {"the module heap refusing", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        up();
        if (HasFatalFailure()) return;
        write_header(kLeb);
        if (HasFatalFailure()) return;
        damage(kLeb, copy_bytes(0));
        const u64 retries = chan()->retry_slots->retries;
        hostctl::log_clear();

        if (c.heap_refuses) hostctl::heap_fail(0, 1 << 30);
        EXPECT_EQ(read_raw(kLeb, kHeaderRead), QTX_ERR_EBHDR);
        hostctl::heap_fail(0, 0);
        EXPECT_EQ(chan()->retry_slots->retries, retries);
        EXPECT_EQ(read_raw(kLeb, QTX_REQF_NO_RETRY), QTX_ERR_UNCORRECTABLE);
        EXPECT_TRUE(qtxtest::log_matching("read failed").empty());
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        b_.reset();
    }
}

// A header naming too few pads of bank 0 to hold data beside the parity pad, or fewer than a bank
// must keep, would leave the EB without a place for its data and its header unreadable at the
// stride it names. It is a bad header: the record keeps its pads.
TEST_F(EbHeaderModelTest, AHeaderNamingTooFewPadsIsBad) {
    constexpr u16 kLeb = 5;
    struct Case {
        const char *name;
        u32 pads;
        int rc;
    } cases[] = {
        {"no pad", 0x00, -22},
        {"the parity pad's count", 0x01, -22},
        {"one pad short of what a bank keeps", 0x1F ^ 0x01, -22},
        {"what a bank keeps", 0x1F, 0},
        {"every pad", 0xFF, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        up();
        if (HasFatalFailure()) return;
        // Five pads with the parity pad: the least a bank may keep here.
        ASSERT_EQ(chan()->geom.min_good_data_pads + chan()->geom.parity_pads, 5u);
        erase(kLeb);
        if (HasFatalFailure()) return;
        write_crafted(kLeb, header(0x2468, 3, c.pads));
        if (HasFatalFailure()) return;
        qtx_lebmap_record *r = rec(kLeb);
        r->flags = 0;
        const u32 mask = r->chip_mask[0][0];
        const u16 seed = r->seed;
        const u32 bytes = qtx_lebmap_bank_data_bytes(chan(), kLeb, 0);
        hostctl::log_clear();

        EXPECT_EQ(read_block(kLeb), c.rc);
        EXPECT_EQ((r->flags & QTX_LEBF_HEADER_BAD) != 0, c.rc != 0);
        if (c.rc) {
            EXPECT_EQ(r->chip_mask[0][0], mask);
            EXPECT_EQ(r->chip_mask[0][1], mask);
            EXPECT_EQ(r->seed, seed);
            EXPECT_EQ(qtx_lebmap_bank_data_bytes(chan(), kLeb, 0), bytes);
        } else {
            EXPECT_EQ(r->chip_mask[0][0], c.pads);
            EXPECT_EQ(r->seed, 0x2468);
            EXPECT_GT(qtx_lebmap_bank_data_bytes(chan(), kLeb, 0), 0u);
        }
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        b_.reset();
    }
}

TEST_F(EbHeaderModelTest, TheVirtualControllerCheckTestsTheFirstThreeHeadersAgainstTheMode) {
    struct Case {
        const char *name;
        u32 mode;
        std::vector<u32> pads;  // the pad mask of each EB's header from EB 0; 0 leaves the EB erased
        int rc;
        const char *message;
    } cases[] = {
        {"all pads, a header of the lower half", QTX_VC_WHOLE, {0x0F}, 0, nullptr},
        {"merged, a header of the lower half", QTX_VC_MERGED, {0x0F}, QTX_ERR_VC_TRANSITION, "merge in progress"},
        {"merged, an erased EB in front", QTX_VC_MERGED, {0, 0x0F}, QTX_ERR_VC_TRANSITION, "merge in progress"},
        {"merged, headers of every pad", QTX_VC_MERGED, {0xFF, 0xFF}, 0, nullptr},
        {"merged, the fourth header is not looked at", QTX_VC_MERGED, {0xFF, 0xFF, 0xFF, 0x0F}, 0, nullptr},
        {"split, a header of the whole controller", QTX_VC_SPLIT, {0x1FF}, QTX_ERR_VC_TRANSITION,
         "split in progress"},
        {"split, headers of its own pads", QTX_VC_SPLIT, {0xFF, 0x7F}, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        up();
        if (HasFatalFailure()) return;
        for (size_t eb = 0; eb < c.pads.size(); eb++) {
            if (c.pads[eb]) write_crafted(static_cast<u16>(eb), header(static_cast<u16>(0x1357 + eb), 3, c.pads[eb]));
            if (HasFatalFailure()) return;
        }
        hostctl::log_clear();
        int rc = 1;
        sync([&] { rc = qtx_lebmap_vc_check(chan(), c.mode); });
        EXPECT_EQ(rc, c.rc);
        if (c.message) {
            const std::string line = std::string("<6>qtxinf zpn0: Detected virtual controller ") + c.message +
                                     ", please format channel.";
            EXPECT_EQ(qtxtest::log_matching(line).size(), 1u);
        } else {
            EXPECT_TRUE(qtxtest::log_matching("Detected virtual controller").empty());
        }
        // The channel keeps no mode of its own: its check passes whatever the headers say.
        int own = 1;
        sync([&] { own = qtx_lebmap_vc_transition_check(chan()); });
        EXPECT_EQ(own, 0);
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        b_.reset();
    }
}

// A merge left half done: the EB was written while bank 0 had only its lower half of the pads
// (pads 4 to 7 out of the record, so only pads 0 to 3 were programmed) and is read after the merge,
// with every pad back in the record. The copies the reader looks for on the upper half read
// erased: as many as the erased-pad count, or one fewer, as the seed places the reader's parity
// pad. They must not pass the EB off as erased: the check finds the merge in progress.
TEST_F(EbHeaderModelTest, AHeaderWrittenOnTheLowerHalfOfThePadsIsAMergeInProgress) {
    constexpr u16 kLeb = 0;
    constexpr u32 kLowerHalf = 0x0F;
    struct Case {
        const char *name;
        u32 seed_mod8;  // the reader's parity pad is pad 7 - seed mod 8
        u32 erased_copies;
    } cases[] = {
        {"reader's parity pad in the upper half", 1, 3},
        {"reader's parity pad in the lower half", 5, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        up();
        if (HasFatalFailure()) return;
        ASSERT_EQ(chan()->geom.min_good_data_pads, 4u);
        // A random state whose first drawn seed has that remainder.
        u64 start = 1;
        for (;; start++) {
            u64 t = start;
            const u32 v = qtx_random_next(&t) & 0xFFFFu;
            if (v != 0 && v != 0xFFFFu && v % 8 == c.seed_mod8) break;
        }
        chan()->random_state = start;
        qtx_lebmap_record *r = rec(kLeb);
        const u32 all = r->usable_mask[0];
        ASSERT_EQ(all, 0xFFu);
        auto bank0_pads = [&](u32 mask) {
            r->usable_mask[0] = mask;
            for (u32 p = 0; p < QTX_MAX_PLANES; p++) r->chip_mask[0][p] = mask;
            qtx_lebmap_update_leb(chan(), 0, kLeb);
        };
        bank0_pads(kLowerHalf);
        const qtx_eb_header h = write_header(kLeb);
        if (HasFatalFailure()) return;
        ASSERT_EQ(h.seed % 8, c.seed_mod8);
        ASSERT_EQ(qtx_eb_header_pads(&h), kLowerHalf);
        for (int pad = 0; pad < 8; pad++)
            EXPECT_EQ(model().nand(0).programmed(0, 0, pad, kLeb, 0), pad < 4) << "pad " << pad;

        bank0_pads(all);
        const u32 parity = qtx_lebmap_parity_pad(chan(), kLeb, 0);
        ASSERT_EQ(parity, 7 - c.seed_mod8);
        // Data pads of the reader at and above pad 4 hold no copy.
        u32 upper = 0;
        for (u32 p = 4; p < 8; p++) upper += p != parity;
        ASSERT_EQ(upper, c.erased_copies);
        hostctl::log_clear();

        int rc = 1;
        sync([&] { rc = qtx_lebmap_vc_check(chan(), QTX_VC_MERGED); });
        EXPECT_EQ(rc, QTX_ERR_VC_TRANSITION);
        EXPECT_EQ(qtxtest::log_matching("<6>qtxinf zpn0: Detected virtual controller merge in progress, please "
                                        "format channel.")
                      .size(),
                  1u);
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        b_.reset();
    }
}

}  // namespace
