// Erase-block error statistics: check-reads on the model board counting the bit errors injected on
// one pad per chip, the scanner's sampling into a statistics record and its evaluation marking the
// chip that fails, and the evaluation's rules on records built by hand.
#include <gtest/gtest.h>

#include "channel/ebstat/ebstat.h"
#include "map_fixture.h"

namespace maptest {
namespace {

constexpr u16 kLeb = 6;

class EbStatTest : public MapTest {
  protected:
    void SetUp() override {
        MapTest::SetUp();
        pellark_load_eb_map = 0;
        ASSERT_EQ(power_on(), 0);
    }

    // Erases the LEB and programs every page of it with zeros.
    void program_zeros() {
        nexora_channel *c = chan();
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_erase_leb(c, kLeb, nullptr, 0); }), 0);
        dbuf zeros(c->geom.page_size);
        for (u32 p = 0; p < kLebPages; p++) {
            qtx_log_addr addr;
            u32 bytes = 0;
            qtx_chan_addr_to_phys(c, page(p), &addr, &bytes);
            ASSERT_EQ(on_driver_thread([&] { return qtx_ll_program_page(c, addr, zeros.p, bytes, nullptr); }), 0) << p;
        }
    }
    static u64 page(u32 p, u32 offset = 0) {
        return qtx_page_addr_pack(qtx_page_addr_make(kLeb, static_cast<u16>(p), offset));
    }
    // Bits in error in one byte of the raw chunk at the data offset of page p (a page row of plane
    // 0): more than the engine corrects on its own, so that the driver corrects them and knows
    // their chip. The chip is the one that holds that byte.
    u32 inject(u32 p, u32 data_offset, u32 bits, u32 byte = 0) {
        nexora_channel *c = chan();
        const u32 banks = c->geom.banks;
        const u32 raw = qtx_chan_data_to_raw(c, data_offset);
        nand_fault f{};
        f.kind = nand_fault::chunk_bits;
        f.bank = (int)(p % banks);
        f.plane = 0;
        f.block = kLeb;
        f.page = (int)(p / banks);
        f.offset = raw;
        for (u32 i = 0; i < bits; i++) f.positions.push_back(byte * 8 + i);
        model().add_nand_fault(0, f);
        return qtx_chan_addr_advance(c, page(p), raw + byte, QTX_NO_SUBSTITUTE_PAD, nullptr);
    }
    u32 chip(u32 bank, u32 plane, u32 pad) {
        const qtx_chan_geom &g = chan()->geom;
        return bank * g.total_pads * g.planes + plane * g.total_pads + pad;
    }

    struct dbuf {
        explicit dbuf(size_t n) : bytes(n), p(static_cast<u8 *>(kqtx_vmalloc(n))) { std::memset(p, 0, n); }
        ~dbuf() { kqtx_vfree(p, bytes); }
        size_t bytes;
        u8 *p;
    };
};

// A range check counts each chip's corrected bit errors, and sets the chip of a chunk that carried
// more errors than expected in the failed bitmap; errors within what is expected mark nothing.
TEST_F(EbStatTest, ACheckReadCountsErrorsPerChipAndSetsTheChipOverTheExpected) {
    program_zeros();
    nexora_channel *c = chan();
    const u32 chunk = c->geom.ecc_chunk_size;
    ASSERT_GT(c->geom.ecc_correctable, c->geom.ecc_hw_correction + 1);
    const u32 over = c->geom.ecc_hw_correction + 1;
    const u32 bad = inject(0, chunk, over);
    const u32 bytes = qtx_chan_eb_phys_index(c, kLeb, 0);
    dbuf buf(bytes);
    std::vector<u32> counts(QTX_MAX_CHIPS, 0);
    u32 failed[QTX_CHIP_BITMAP_WORDS] = {};
    auto check = [&](int stop_early) {
        return on_driver_thread([&] {
            return qtx_ebstat_check_range(c, buf.p, page(0), bytes, 0, 0, counts.data(), failed, stop_early);
        });
    };
    ASSERT_EQ(check(0), 0);
    for (u32 i = 0; i < QTX_MAX_CHIPS; i++) EXPECT_EQ(counts[i], i == bad ? over : 0u) << i;
    EXPECT_EQ(qtx_chip_bitmap_count(failed), 1u);
    EXPECT_TRUE(qtx_chip_bitmap_test(failed, bad));
    EXPECT_EQ(check(1), -11) << "stop early";

    // One bit, which the engine corrects on its own: nothing set.
    model().nand_faults_clear(0);
    inject(0, chunk, 1);
    std::fill(counts.begin(), counts.end(), 0u);
    std::memset(failed, 0, sizeof failed);
    ASSERT_EQ(check(1), 0);
    EXPECT_EQ(qtx_chip_bitmap_count(failed), 0u);
}

// The scanner's one-chunk check-reads of every page feed a statistics record; its evaluation
// marks the chips whose error rate raises their plane's average over the fresh-data limit, and
// nothing else.
TEST_F(EbStatTest, TheScannersCheckReadsMarkTheFailingChip) {
    program_zeros();
    nexora_channel *c = chan();
    // The chunk each page's check-read samples: page p the chunk p mod (chunks of the page).
    const u32 chunk = c->geom.ecc_chunk_size;
    const u32 over = c->geom.ecc_hw_correction + 2;
    const u32 per_page = qtx_chan_eb_phys_index(c, kLeb, 0) / chunk;
    const u32 bad0 = inject(0, 0, over);
    ASSERT_EQ(inject(2, (2 % per_page) * chunk, over), bad0 + 0) << "the same pad: both samples on it";
    auto *stats = static_cast<qtx_ebstat *>(kqtx_vmalloc(sizeof(qtx_ebstat)));
    std::memset(stats, 0, sizeof *stats);
    u32 *counters = static_cast<u32 *>(kqtx_vmalloc(QTX_REQ_CHECK_COUNTER_BYTES));
    std::memset(counters, 0, QTX_REQ_CHECK_COUNTER_BYTES);
    qtx_ebstat_set_record(counters, stats);
    u32 total = 0;
    for (u32 round = 0; round < 4; round++)
        for (u32 p = 0; p < kLebPages; p++) {
            const int rc = on_driver_thread([&] {
                nexora_ioctx *ctx = qtx_request_get(c, QTX_REQ_WAIT);
                if (!ctx) return -12;
                pellark_request *r = ctx->request;
                r->check_counters = counters;
                if (int m = qtx_ebstat_prep_chunk_check_read(c, r, page(p), qtx_chan_eb_phys_index(c, kLeb, p), 0)) {
                    qtx_request_put(r);
                    return m;
                }
                r->cb_arg = &total;
                return qtx_ll_issue_sync(ctx, nullptr, nullptr, [](pellark_request *h, qtx_req_list *, u64, u16) {
                    *static_cast<u32 *>(h->cb_arg) += qtx_ebstat_record(h);
                });
            });
            ASSERT_EQ(rc, 0) << p;
        }
    EXPECT_EQ(stats->reads, 4 * kLebPages);
    EXPECT_EQ(stats->uncorrectable, 0u);
    EXPECT_GT(stats->bits_added, 0u);
    EXPECT_EQ(stats->chip[bad0].sum, 4 * 2 * over);
    EXPECT_EQ(stats->chip[bad0].samples, 4 * kLebPages / 2) << "every read of its bank samples it";
    EXPECT_EQ(stats->sum, total);
    EXPECT_EQ(total, 4 * 2 * over);
    for (u32 i = 0; i < QTX_MAX_CHIPS; i++)
        if (i != bad0) {
            EXPECT_EQ(stats->chip[i].sum, 0u) << i;
        }

    qtx_eb_info *ei = qtx_chan_eb_info(c, kLeb);
    ei->write_time = (u32)kqtx_get_seconds();
    EXPECT_EQ(qtx_ebstat_evaluate(c, kLeb, stats, 86400, 1), 1) << "check only: it would mark";
    EXPECT_EQ(qtx_chip_bitmap_count(ei->chip_errors), 0u);
    EXPECT_EQ(qtx_ebstat_evaluate(c, kLeb, stats, 86400, 0), 1);
    for (u32 i = 0; i < QTX_MAX_CHIPS; i++) {
        EXPECT_EQ(qtx_chip_bitmap_test(ei->chip_errors, i), i == bad0) << i;
        EXPECT_EQ(ei->error_level[i], i == bad0 ? QTX_EBSTAT_MARK_LEVEL : 0u) << i;
    }
    const u32 per_bank = c->geom.total_pads * c->geom.planes;
    EXPECT_EQ(c->chip_error_count[bad0 / per_bank][bad0 % c->geom.total_pads], 1u);
    kqtx_vfree(counters, QTX_REQ_CHECK_COUNTER_BYTES);
    kqtx_vfree(stats, sizeof(qtx_ebstat));
}

// The evaluation's rules on records built by hand, for one chip of bank 0 plane 0 beside a clean
// one: an uncorrectable read, bursty and steady chips, the fresh limit, old data.
TEST_F(EbStatTest, TheEvaluationMarksByItsRules) {
    nexora_channel *c = chan();
    u32 fresh = 0, aged = 0;
    qtx_ebstat_limits(c, &fresh, &aged);
    struct chip_figures {
        u32 bits, sum, squares, samples;
    };
    struct rule {
        const char *what;
        u32 uncorrectable;
        chip_figures bad, clean;
        i64 age;  // seconds since the write; the limit is a day
        int check_only;
        int want;
        bool marked;
    };
    // Rates are errors per million bits: a chip's average with a clean one beside it is half.
    const u32 million = 1000000;
    const rule rules[] = {
        {"uncorrectable read", 1, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, 1, false},
        {"nothing sampled", 0, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, 0, false},
        {"steady, at the limit", 0, {million, 2 * fresh, 2 * fresh * 2 * fresh / 4, 4}, {million, 0, 0, 4}, 0, 0, 0,
         false},
        {"steady, over the limit", 0, {million, 2 * fresh + 4, 0, 4}, {million, 0, 0, 4}, 0, 0, 1, true},
        {"over the limit, check only", 0, {million, 2 * fresh + 4, 0, 4}, {million, 0, 0, 4}, 0, 1, 1, false},
        {"bursty: one large count among zeros", 0, {million, 8, 64, 8}, {million, 0, 0, 8}, 0, 0, 1, true},
        {"old data below the aged limit", 0, {million, 2 * aged, 0, 4}, {million, 0, 0, 4}, 2 * 86400, 0, 0, false},
        {"old data, check only", 0, {million, 2 * aged + 10, 0, 4}, {million, 0, 0, 4}, 2 * 86400, 1, 0, false},
    };
    for (const rule &r : rules) {
        SCOPED_TRACE(r.what);
        qtx_leb_reset_stats(c, kLeb);
        qtx_eb_info *ei = qtx_chan_eb_info(c, kLeb);
        ei->write_time = (u32)(kqtx_get_seconds() - r.age);
        auto *s = static_cast<qtx_ebstat *>(kqtx_vmalloc(sizeof(qtx_ebstat)));
        std::memset(s, 0, sizeof *s);
        s->uncorrectable = r.uncorrectable;
        auto set = [&](u32 chip_index, const chip_figures &f) {
            s->chip[chip_index] = {f.bits, f.sum, f.squares ? f.squares : f.sum * f.sum / (f.samples ? f.samples : 1),
                                   f.samples, 0, 0};
            s->bits_added += f.bits;
        };
        set(chip(0, 0, 1), r.bad);
        set(chip(0, 0, 2), r.clean);
        EXPECT_EQ(qtx_ebstat_evaluate(c, kLeb, s, 86400, r.check_only), r.want);
        EXPECT_EQ(qtx_chip_bitmap_test(ei->chip_errors, chip(0, 0, 1)), r.marked);
        EXPECT_FALSE(qtx_chip_bitmap_test(ei->chip_errors, chip(0, 0, 2)));
        if (r.marked) {
            EXPECT_EQ(s->chip[chip(0, 0, 1)].marked, 1u);
            EXPECT_EQ(s->chip[chip(0, 0, 1)].bits, 0u);
        }
        kqtx_vfree(s, sizeof(qtx_ebstat));
    }
}

}  // namespace
}  // namespace maptest
