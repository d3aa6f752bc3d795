// Equalised reads on the board model with its media errors: data that aged on the flash fails at
// the levels the bank cache gives it, the read's equalisation retry finds an offset that reads it,
// and the bank cache keeps that offset for the LEB's bank, so the next read of that bank needs no
// retry while the other bank still does.
#include <gtest/gtest.h>

#include <vector>

#include "channel/builders.h"
#include "channel/completion.h"
#include "channel/media/bank_cache.h"
#include "map_fixture.h"

namespace maptest {
namespace {

constexpr u16 kLeb = 6;
constexpr u64 kDayUsec = 86400ull * 1000000;

// Two banks of a sync part that takes equalised reads, on a controller that
// offers them.
board_desc sync_board() {
    board_desc d = small_board();
    d.identity = {0x2c, 0x88, 0x04, 0x4b, 0xa9};
    d.nand.page_bytes = 8192;
    d.nand.spare_bytes = 448;
    d.nand.page_bits = 8;
    d.features |= 1u << 21;
    d.media_errors.enabled = true;
    // The driver hands the bits it corrected back to the engine, which corrects the chunk.
    d.ecc.correction_mode = 1;
    return d;
}

class EqualisedReadTest : public MapTest {
  protected:
    void SetUp() override {
        MapTest::SetUp();
        desc_ = sync_board();
        pellark_load_eb_map = 0;
        ASSERT_EQ(power_on(), 0);
        ASSERT_EQ(chan()->config.eq_on, 1);
        ASSERT_NE(chan()->eq.levels, nullptr);
    }

    static u64 page(u32 p) { return qtx_page_addr_pack(qtx_page_addr_make(kLeb, static_cast<u16>(p), 0)); }
    u32 page_bytes() { return chan()->geom.page_size; }
    static u8 pattern(u32 p, u32 i) { return static_cast<u8>(i * 31 + p * 7 + (i >> 9)); }

    // Erases the LEB and programs its pages with a pattern; then the LEB is closed as far as the
    // bank cache is concerned: its levels are what the (absent) model predicts.
    void write_leb() {
        nexora_channel *c = chan();
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_erase_leb(c, kLeb, nullptr, 0); }), 0);
        const u32 n = page_bytes();
        u8 *data = static_cast<u8 *>(kqtx_vmalloc(n));
        for (u32 p = 0; p < kLebPages; p++) {
            for (u32 i = 0; i < n; i++) data[i] = pattern(p, i);
            qtx_log_addr addr;
            u32 bytes = 0;
            qtx_chan_addr_to_phys(c, page(p), &addr, &bytes);
            EXPECT_EQ(on_driver_thread([&] { return qtx_ll_program_page(c, addr, data, bytes, nullptr); }), 0) << p;
        }
        kqtx_vfree(data, n);
        qtx_bank_cache_event0(c, kLeb);
    }

    // Reads the first chunks of page p: the read's result, the data checked against the pattern.
    int read_page(u32 p) {
        nexora_channel *c = chan();
        qtx_log_addr addr;
        u32 bytes = 0;
        qtx_chan_addr_to_phys(c, page(p), &addr, &bytes);
        bytes = 2 * c->geom.ecc_chunk_size;
        u8 *buf = static_cast<u8 *>(kqtx_vmalloc(bytes));
        const int rc = on_driver_thread([&] { return qtx_ll_read_raw(c, addr, buf, bytes, 0); });
        if (rc == 0) {
            u32 bad = 0, first = 0;
            for (u32 i = 0; i < bytes; i++)
                if (buf[i] != pattern(p, i) && !bad++) first = i;
            if (bad) ADD_FAILURE() << "page " << p << ": " << bad << " bytes wrong from " << first << " of " << bytes;
        }
        kqtx_vfree(buf, bytes);
        return rc;
    }

    std::vector<i8> level(u32 bank) {
        const i8 *s = qtx_bank_cache_slot(chan(), chan()->eq.levels, kLeb, bank);
        return std::vector<i8>(s, s + qtx_bank_cache_slot_bytes(chan()));
    }
    std::vector<i8> all(i8 v) { return std::vector<i8>(qtx_bank_cache_slot_bytes(chan()), v); }
    u64 eq_retries() { return chan()->retry_slots->equalization_retries; }
};

TEST_F(EqualisedReadTest, AnAgedBlockIsReadAtTheOffsetTheRetryFindsAndTheBankKeepsIt) {
    write_leb();
    // Fresh data reads at the cache's levels, loaded on the bank once.
    EXPECT_EQ(read_page(0), 0);
    EXPECT_EQ(eq_retries(), 0u);
    EXPECT_EQ(level(0), all(0));
    const u64 loads = chan()->eq.loads;
    EXPECT_GE(loads, 1u);
    EXPECT_EQ(read_page(2), 0);
    EXPECT_EQ(chan()->eq.loads, loads);
    EXPECT_EQ(chan()->eq.board.scan_read_count, 20000u);

    // A hundred days at 40 degrees: the block's best offset drifted to -9. Level 0 misses it by
    // more than the ECC carries; the first offset of the walk, -6, comes near enough.
    hostctl::clock_advance_usec(100 * kDayUsec);
    EXPECT_EQ(model().media_optimum(0, 0, 0, kLeb), -9);
    const u64 retries_before = chan()->retry_slots->retries;
    EXPECT_EQ(read_page(0), 0);
    EXPECT_GT(chan()->retry_slots->retries, retries_before);
    EXPECT_EQ(eq_retries(), 2u);  // the cached values, then -6
    EXPECT_EQ(level(0), all(-6));
    EXPECT_EQ(level(1), all(0));
    EXPECT_EQ(model().equalisation(0, 0)[0], 0xFA);  // what the controller got
    const i8 *corr = qtx_bank_cache_slot(chan(), chan()->eq.corrections, kLeb, 0);
    EXPECT_EQ(corr[0], -6);
    EXPECT_TRUE(log_matching("read failed").empty());

    // The bank remembers: the next read of it needs no retry, another page of it neither.
    EXPECT_EQ(read_page(0), 0);
    EXPECT_EQ(read_page(2), 0);
    EXPECT_EQ(eq_retries(), 2u);
    // The other bank learns for itself.
    EXPECT_EQ(read_page(1), 0);
    EXPECT_EQ(eq_retries(), 4u);
    EXPECT_EQ(level(1), all(-6));

    // New data in the LEB starts from the model's levels again.
    write_leb();
    EXPECT_EQ(level(0), all(0));
    EXPECT_EQ(read_page(3), 0);
    EXPECT_EQ(eq_retries(), 4u);
}

// Data aged past every offset of the profile: the walk ends, the read fails and says so.
TEST_F(EqualisedReadTest, ARetryThatRunsOutOfOffsetsFailsTheRead) {
    write_leb();
    model().set_temperature(90);
    for (int plane = 0; plane < 2; plane++) model().set_erase_count(0, 0, plane, kLeb, 30000);
    hostctl::clock_advance_usec(4000 * kDayUsec);
    EXPECT_EQ(model().media_optimum(0, 0, 0, kLeb), -40);
    EXPECT_EQ(read_page(0), -QTX_EUNCORRECTABLEECC);
    // The cached values and the profile's 19 offsets.
    EXPECT_EQ(eq_retries(), 20u);
    EXPECT_EQ(log_matching("read failed").size(), 1u);
    EXPECT_EQ(level(0), all(0));
}

// The card's sensor sets how fast the driver takes data to age.
TEST_F(EqualisedReadTest, TheCardsTemperatureScalesAge) {
    EXPECT_EQ(qtx_bank_cache_temp_scale(chan(), 1000000), 1000000u);
    model().set_temperature(70);
    EXPECT_EQ(qtx_bank_cache_temp_scale(chan(), 1000000), qtx_temp_factors[70]);
    model().set_temperature(0);
    // No reading from the sensor: the FPGA's temperature less 10, here nothing, so 0 degrees.
    EXPECT_EQ(qtx_bank_cache_temp_scale(chan(), 1000000), qtx_temp_factors[0]);
}

}  // namespace
}  // namespace maptest
