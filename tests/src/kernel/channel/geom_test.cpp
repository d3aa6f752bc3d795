// Log addresses and erase-block geometry: derived sizes of each layout, address round trips in
// bank-interleaved order, walking, chips of a page's bytes, and the span values of reads and
// programs.
#include <random>
#include <vector>

#include "chan_fixture.h"

namespace {

using chantest::Channel;
using chantest::Layout;

// Builds the packed form the decode calls take; calls that hand an address back fill an unpacked
// qtx_log_addr instead.
u64 la(u16 leb, u32 offset) { return qtx_log_addr_pack(qtx_log_addr_make(leb, offset)); }

// One layout with the figures expected of LEB 1. The sizes follow from each other: in the first
// case a bank holds 16384 data bytes, 8 banks make a row of 131072, and 128 pages are 16 rows, so
// the LEB holds 16 * 131072 = 2097152 bytes.
struct GeomCase {
    const char *name;
    Layout layout;
    // Costs one row in the case that sets it: 120 pages instead of 128, so 15 * 131072 = 1966080
    // data bytes.
    bool short_leb;        // LEB 1 is a short erase block
    int retire_bank = -1;  // a pad of this bank of LEB 1 is retired
    // Retiring a pad removes an eighth of that bank's data in every row: with one plane 16384
    // drops to 14336, while the other banks keep their size. Rows are then no longer a multiple of
    // the bank size.
    u32 retire_pad = 0;
    // Expected for LEB 1.
    u32 bank_raw;          // raw bytes per page row of an untouched bank
    u32 bank_data;
    u32 row_bytes;
    u32 pages;
    u32 leb_bytes;
    // Counts the extra bytes stored with the data as well, 33 raw for every 32 of data: 128 pages
    // * 16896 = 2162688 in the first case.
    u32 leb_raw;
};

const GeomCase kCases[] = {
    {"8 banks, one plane, 8 data pads and a parity pad", {8, 1, 8, 1}, false, -1, 0,
     16896, 16384, 131072, 128, 2097152, 2162688},
    {"4 banks, one plane, 8 data pads, no parity pad", {4, 1, 8, 0}, false, -1, 0,
     16896, 16384, 65536, 64, 1048576, 1081344},
    {"8 banks, two planes, 8 data pads and a parity pad", {8, 2, 8, 1}, false, -1, 0,
     33792, 32768, 262144, 128, 4194304, 4325376},
    {"4 banks, two planes, 8 data pads, no parity pad", {4, 2, 8, 0}, false, -1, 0,
     33792, 32768, 131072, 64, 2097152, 2162688},
    {"8 banks, one plane, a short erase block", {8, 1, 8, 1, 16, 16, 8}, true, -1, 0,
     16896, 16384, 131072, 120, 1966080, 2027520},
    {"8 banks, one plane, pad 3 of bank 2 retired", {8, 1, 8, 1}, false, 2, 3,
     16896, 16384, 7 * 16384 + 14336, 128, 16 * (7 * 16384 + 14336), 16 * (7 * 16896 + 14784)},
    {"4 banks, two planes, pad 0 of bank 1 retired", {4, 2, 8, 1}, false, 1, 0,
     33792, 32768, 3 * 32768 + 28672, 64, 16 * (3 * 32768 + 28672), 16 * (3 * 33792 + 29568)},
};

class GeometryTest : public chantest::ChannelTest, public ::testing::WithParamInterface<GeomCase> {};

// The bank and in-page offset of a data offset, walked from the per-bank figures alone.
void expected_place(Channel &ch, u16 leb, u32 offset, u32 *page, u32 *in_page) {
    // Needs a LEB that has a record, because a row size of 0 would divide by zero. Banks are
    // subtracted one at a time since they may differ in size. With bank 1 of 4 cut to 28672 bytes,
    // a rest of 65553 loses 32768 and 28672, which leaves byte 4113 of bank 2.
    u32 banks = ch->geom.banks;
    u32 row = qtx_chan_leb_row_bytes(ch.get(), leb);
    *page = offset / row * banks;
    u32 rest = offset % row;
    for (u32 b = 0; b < banks; b++) {
        u32 bytes = qtx_chan_leb_bank_bytes(ch.get(), leb, b);
        if (rest < bytes) break;
        rest -= bytes;
        ++*page;
    }
    *in_page = rest;
}

TEST_P(GeometryTest, DerivedSizesAndAddressRoundTrips) {
    const GeomCase &c = GetParam();
    Channel ch;
    ASSERT_EQ(ch.build(c.layout), 0);
    const u16 leb = 1;
    // The LEB is altered before its first size query, since a LEB's size is cached and a later
    // change would not show until a reset.
    if (c.short_leb) ch->eb_info[leb].flags |= QTX_EBI_SHORT;
    if (c.retire_bank >= 0) ch.retire_pad(leb, (u32)c.retire_bank, c.retire_pad);

    // Bank 0 is never the bank with the retired pad in these cases, so it always shows the
    // untouched figures; the loss appears only in the row and LEB totals.
    EXPECT_EQ(qtx_chan_leb_bank_raw_bytes(ch.get(), leb, 0), c.bank_raw);
    EXPECT_EQ(qtx_chan_leb_bank_bytes(ch.get(), leb, 0), c.bank_data);
    EXPECT_EQ(qtx_chan_leb_row_bytes(ch.get(), leb), c.row_bytes);
    EXPECT_EQ(qtx_chan_leb_page_count(ch.get(), leb), c.pages);
    // Despite their names, this call and the usable_pages one below are checked against byte
    // totals, data and raw; page_count is the one that counts pages.
    EXPECT_EQ(qtx_chan_leb_pages(ch.get(), leb), c.leb_bytes);
    EXPECT_EQ(qtx_chan_leb_usable_pages(ch.get(), leb), c.leb_raw);
    // The last argument is the plane. The parts of planes 0 and 1 must add up to the whole bank,
    // also when the layout has a single plane.
    EXPECT_EQ(qtx_chan_leb_bank_span_part(ch.get(), leb, 0, 0) + qtx_chan_leb_bank_span_part(ch.get(), leb, 0, 1),
              c.bank_raw);
    EXPECT_EQ(qtx_chan_leb_used_pages(ch.get(), leb, 0, 0) + qtx_chan_leb_used_pages(ch.get(), leb, 0, 1), c.bank_data);
    if (c.layout.planes == 1) EXPECT_EQ(qtx_chan_leb_plane0_span(ch.get(), leb, 0), c.bank_raw);
    else EXPECT_EQ(qtx_chan_leb_plane0_span(ch.get(), leb, 0), c.bank_raw / 2);

    // Pages run bank after bank inside a row, rows one after another.
    u32 banks = c.layout.banks;
    u32 expect = 0;
    // expect is the running sum of the sizes of all earlier pages, so a page's start is proved
    // from its neighbours and not from a formula. It has to be compared before the page's own size
    // is added.
    for (u32 p = 0; p < c.pages; p++) {
        ASSERT_EQ(qtx_chan_page_phys(ch.get(), leb, p), expect) << "page " << p;
        ASSERT_EQ(qtx_chan_eb_phys_index(ch.get(), leb, p), qtx_chan_leb_bank_bytes(ch.get(), leb, p % banks));
        expect += qtx_chan_eb_phys_index(ch.get(), leb, p);
    }
    EXPECT_EQ(expect, c.leb_bytes);

    // Decode and encode agree on every kind of boundary.
    u32 b0 = qtx_chan_leb_bank_bytes(ch.get(), leb, 0);
    // First and last bytes of a bank, a row and the LEB, where an off-by-one would show, plus one
    // offset deep inside. With equal banks, 3 rows + 2 banks + 17 is byte 17 of page 3 * banks +
    // 2.
    std::vector<u32> offsets = {0, 1, b0 - 1, b0, c.row_bytes - 1, c.row_bytes, 3 * c.row_bytes + 2 * b0 + 17,
                                c.leb_bytes - 1};
    // The fixed seed makes each run try the same offsets and steps, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 50; i++) offsets.push_back(rng() % c.leb_bytes);
    for (u32 off : offsets) {
        SCOPED_TRACE(off);
        qtx_leb_page_addr pa{};
        ASSERT_EQ(qtx_chan_addr_decode(ch.get(), la(leb, off), &pa), 0);
        u32 page, in_page;
        expected_place(ch, leb, off, &page, &in_page);
        EXPECT_EQ(pa.leb, leb);
        EXPECT_EQ(pa.page, page);
        EXPECT_EQ(pa.offset, in_page);
        EXPECT_LT(pa.offset, qtx_chan_eb_phys_index(ch.get(), leb, pa.page));
        qtx_log_addr back{};
        u32 page_bytes = 0;
        // The inverse of the decode: the page address must give back the very offset it came from,
        // and also the data size of its page.
        qtx_chan_addr_to_phys(ch.get(), qtx_page_addr_pack(pa), &back, &page_bytes);
        EXPECT_EQ(back.leb, leb);
        EXPECT_EQ(back.offset, off);
        EXPECT_EQ(page_bytes, qtx_chan_leb_bank_bytes(ch.get(), leb, pa.page % banks));

        qtx_leb_page_addr raw{};
        int r = qtx_chan_addr_bank(ch.get(), la(leb, off), &raw);
        // The raw offset is also the return value, so a negative result can only be an error. Each
        // full chunk before the byte adds its extra bytes: with 512-byte chunks stored as 528,
        // in-page byte 1029 follows two chunks and lands at 1029 + 2 * 16 = 1061.
        EXPECT_EQ(r, (int)(in_page + (chantest::kChunkRaw - chantest::kChunk) * (in_page / chantest::kChunk)));
        qtx_chan_addr_describe(ch.get(), qtx_page_addr_pack(raw), &back);
        EXPECT_EQ(back.offset, off);
    }

    // Walking a LEB in uneven steps lands where decoding the running offset lands.
    qtx_leb_page_addr walk = qtx_page_addr_make(leb, 0, 0);
    u32 done = 0;
    for (;;) {
        // Steps run from 1 byte to three full banks, so one advance may stay in its page or cross
        // several. As a step is never 0, the loop must reach the end of the LEB.
        u32 step = 1 + rng() % (3 * b0);
        int rc = qtx_chan_page_addr_advance(ch.get(), &walk, step);
        // Landing exactly on the end counts as an error too, as no page holds that position. The
        // walk stops there and its address is not looked at again.
        if (done + step >= c.leb_bytes) {
            EXPECT_EQ(rc, -EINVAL);
            break;
        }
        ASSERT_EQ(rc, 0);
        done += step;
        qtx_leb_page_addr pa{};
        ASSERT_EQ(qtx_chan_addr_decode(ch.get(), la(leb, done), &pa), 0);
        ASSERT_EQ(walk.page, pa.page) << "after " << done;
        ASSERT_EQ(walk.offset, pa.offset) << "after " << done;
    }
}

// Tests are named by index because GoogleTest allows only letters, digits and underscores in
// parameter names, which the descriptive texts break. Reordering kCases therefore renames the
// tests.
INSTANTIATE_TEST_SUITE_P(Layouts, GeometryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GeomCase> &i) { return "case" + std::to_string(i.index); });

class GeomTest : public chantest::ChannelTest {};

TEST_F(GeomTest, LebsWithoutARecordHaveNoSizeAndDoNotDecode) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    // The reserved "none" value, the first number past the LEBs in use and one far beyond: all
    // must give zeros or errors, not an out-of-range lookup.
    for (u16 leb : {(u16)QTX_LEB_NONE, (u16)16, (u16)4000}) {
        SCOPED_TRACE(leb);
        EXPECT_EQ(qtx_chan_leb_row_bytes(ch.get(), leb), 0u);
        EXPECT_EQ(qtx_chan_leb_bank_bytes(ch.get(), leb, 0), 0u);
        EXPECT_EQ(qtx_chan_leb_bank_raw_bytes(ch.get(), leb, 0), 0u);
        EXPECT_EQ(qtx_chan_leb_plane_mask(ch.get(), leb, 0), 0u);
        EXPECT_EQ(qtx_chan_leb_plane0_span(ch.get(), leb, 0), 0u);
        EXPECT_EQ(qtx_chan_leb_pages(ch.get(), leb), 0u);
        EXPECT_EQ(qtx_chan_leb_usable_pages(ch.get(), leb), 0u);
        qtx_leb_page_addr pa{};
        EXPECT_EQ(qtx_chan_addr_decode(ch.get(), la(leb, 100), &pa), -EINVAL);
        EXPECT_EQ(qtx_chan_addr_bank(ch.get(), la(leb, 100), &pa), -EINVAL);
        EXPECT_EQ(qtx_chan_addr_advance(ch.get(), qtx_page_addr_pack(qtx_page_addr_make(leb, 0, 0)), 0, -1u, nullptr),
                  QTX_CHIP_NONE);
    }
    qtx_log_addr back{};
    // Starts nonzero so that the 0 expected below proves the call wrote it.
    u32 bytes = 7;
    qtx_chan_addr_to_phys(ch.get(), qtx_page_addr_pack(qtx_page_addr_make(QTX_LEB_NONE, 3, 50)), &back, &bytes);
    EXPECT_EQ(back.leb, QTX_LEB_NONE);
    EXPECT_EQ(back.offset, 0u);
    EXPECT_EQ(bytes, 0u);

    // A bank past the map's banks has no figures either.
    EXPECT_EQ(qtx_chan_leb_bank_bytes(ch.get(), 1, 8), 0u);

    // Nor does anything decode on a channel whose map is gone.
    ch.teardown();
    qtx_leb_page_addr pa{};
    // The channel object outlives its map here: decoding must report an error and the size query
    // must give 0.
    EXPECT_EQ(qtx_chan_addr_decode(ch.get(), la(1, 0), &pa), -EINVAL);
    EXPECT_EQ(qtx_chan_eb_phys_index(ch.get(), 1, 3), 0u);
}

TEST_F(GeomTest, ShortEraseBlocksAreShortOnlyWhileUsable) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{8, 1, 8, 1, 16, 16, 8}), 0);
    // All three LEBs carry the flag, but only LEB 1 stays usable: LEB 2 is retired and LEB 3
    // becomes the home of a map copy. LEB 4, without the flag, is the control.
    for (u16 leb : {1, 2, 3}) ch->eb_info[leb].flags |= QTX_EBI_SHORT;
    ch.rec(2)->state = QTX_LEB_RETIRED;
    ch->lebmap->copy_pos[1].leb = 3;
    EXPECT_EQ(qtx_chan_leb_page_count(ch.get(), 1), 120u);
    EXPECT_EQ(qtx_chan_leb_page_count(ch.get(), 2), 128u) << "a retired LEB reports the full count";
    EXPECT_EQ(qtx_chan_leb_page_count(ch.get(), 3), 128u) << "a map LEB reports the full count";
    EXPECT_EQ(qtx_chan_leb_page_count(ch.get(), 4), 128u);
}

TEST_F(GeomTest, TheCachedLebSizeStandsUntilReset) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    // This first query fills the cache, so it must come before the record is edited; otherwise the
    // edited size would be the one cached.
    u32 before = qtx_chan_leb_pages(ch.get(), 5);
    ASSERT_EQ(before, 2097152u);
    ch.rec(5)->data_bytes[0] = 1000;  // changed behind the cache's back
    EXPECT_EQ(qtx_chan_leb_pages(ch.get(), 5), before);
    // Code that changes a record's data_bytes has to make this call before the LEB size follows.
    // Bank 0 now gives 1000 bytes a row: 16 * (114688 + 1000) = 1851008.
    qtx_chan_leb_info_reset(ch.get(), 5);
    EXPECT_EQ(qtx_chan_leb_pages(ch.get(), 5), 16u * (7 * 16384 + 1000));
}

TEST_F(GeomTest, WalkingToTheEndOfALebFails) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    u32 last = 127;
    u32 bytes = qtx_chan_eb_phys_index(ch.get(), 1, last);
    qtx_leb_page_addr a = qtx_page_addr_make(1, (u16)last, bytes - 10);
    EXPECT_EQ(qtx_chan_page_addr_advance(ch.get(), &a, 10), -EINVAL) << "no bytes remain, but the LEB has ended";
    // The address is rebuilt after the failed walk rather than reused. From byte 16374 of a
    // 16384-byte page, 9 more reach the last byte, 16383, and 10 would leave the LEB.
    a = qtx_page_addr_make(1, (u16)last, bytes - 10);
    EXPECT_EQ(qtx_chan_page_addr_advance(ch.get(), &a, 9), 0);
    EXPECT_EQ(a.offset, bytes - 1);
    a = qtx_page_addr_make(1, 5, 123);
    EXPECT_EQ(qtx_chan_page_addr_advance(ch.get(), &a, 0), 0);
    EXPECT_EQ(a.offset, 123u);

    // The raw walk counts raw bytes per page.
    a = qtx_page_addr_make(1, 0, 0);
    // The same step counted in data bytes would end at byte 517 of page 1, as a page holds 16384
    // of those against 16896 raw.
    EXPECT_EQ(qtx_chan_page_addr_advance_raw(ch.get(), &a, 16896 + 5), 0);
    EXPECT_EQ(a.page, 1);
    EXPECT_EQ(a.offset, 5u);

    a = qtx_page_addr_make(1, 126, 77);
    // Moving to the next page drops the in-page offset, so 77 becomes 0.
    EXPECT_EQ(qtx_chan_page_next(ch.get(), &a), 0);
    EXPECT_EQ(a.page, 127);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(qtx_chan_page_next(ch.get(), &a), -EINVAL);

    qtx_log_addr l = qtx_log_addr_make(1, 2097152 - 8);
    // Offset 2097144 + 7 is the last valid byte. One more fails but is still stored, so a caller
    // must check the result before using the address.
    EXPECT_EQ(qtx_chan_addr_add_check(ch.get(), &l, 7), 0);
    EXPECT_EQ(qtx_chan_addr_add_check(ch.get(), &l, 1), -EINVAL);
    EXPECT_EQ(l.offset, 2097152u) << "the offset stays advanced";
}

TEST_F(GeomTest, ChipsOfAPagesBytesWithAndWithoutASubstitutePad) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{8, 1, 8, 1}), 0);
    ch.retire_pad(1, 2, 3);  // bank 2 keeps pads 0-2 and 4-8; pad 8 is its parity pad
    ASSERT_EQ(qtx_lebmap_parity_pad(ch.get(), 1, 2), 8u);
    u64 page2 = qtx_page_addr_pack(qtx_page_addr_make(1, 2, 0));
    u32 row = 99;
    // Chips are numbered bank * 9 + pad, so bank 2 starts at 18. Bytes are dealt in turn over the
    // eight kept pads: byte 11 is 8 + 3, which is row 1 and the fourth kept pad, pad 4. With pad 4
    // substituted, byte 3 comes from parity pad 8, while byte 2 stays on pad 2.
    struct {
        u32 chunk, substitute, chip, row;
    } cases[] = {
        {0, -1u, 18 + 0, 0},  {3, -1u, 18 + 4, 0},  {7, -1u, 18 + 8, 0}, {11, -1u, 18 + 4, 1},
        {3, 4, 18 + 8, 0},    {2, 4, 18 + 2, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(qtx_chan_addr_advance(ch.get(), page2, c.chunk, c.substitute, &row), c.chip);
        EXPECT_EQ(row, c.row);
    }

    // Two planes: bytes past plane 0's span fall on plane 1 of the same pads.
    Channel two;
    ASSERT_EQ(two.build(Layout{4, 2, 8, 1}), 0);
    two.retire_pad(1, 1, 0);  // bank 1 keeps pads 1-8
    u32 a = qtx_chan_leb_plane0_span(two.get(), 1, 1);
    ASSERT_EQ(a, 14784u);
    u64 page1 = qtx_page_addr_pack(qtx_page_addr_make(1, 1, 0));
    // Byte 5 of a plane falls on the sixth kept pad, pad 6 since pad 0 is gone. Bank 1 adds 18
    // (two planes of nine pads) and plane 1 adds 9.
    EXPECT_EQ(qtx_chan_addr_advance(two.get(), page1, a + 5, -1u, &row), 6u + 18 + 9);
    EXPECT_EQ(row, a / 8 + 1);
    EXPECT_EQ(qtx_chan_addr_advance(two.get(), page1, 5, -1u, &row), 6u + 18);
    EXPECT_EQ(row, 0u);
    // Folding maps a plane 1 chip to the plane 0 chip of the same pad and leaves a plane 0 chip as
    // it is.
    EXPECT_EQ(qtx_chip_fold_plane(two.get(), 6 + 18 + 9), 6u + 18);
    EXPECT_EQ(qtx_chip_fold_plane(two.get(), 6 + 18), 6u + 18);

    // Without a parity pad nothing can stand in for a pad.
    Channel bare;
    ASSERT_EQ(bare.build(Layout{4, 1, 8, 0}), 0);
    EXPECT_EQ(qtx_chan_addr_advance(bare.get(), qtx_page_addr_pack(qtx_page_addr_make(1, 0, 0)), 0, 0, nullptr),
              QTX_CHIP_NONE);
}

int g_calls;
u32 g_span, g_left;
// Stands in for the client: moves to the next LEB at its first data offset and records the
// arguments. The counters are globals, so a test has to clear g_calls before it counts.
int next_leb(nexora_channel *chan, u16 *leb, qtx_log_addr *pos, u32 span, u32 left) {
    g_calls++;
    g_span = span;
    g_left = left;
    *leb = (u16)(*leb + 1);
    pos->offset = chan->geom.log_first_offset;
    return 0;
}

TEST_F(GeomTest, LogPositionsAdvanceAcrossLebsThroughTheClient) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    // First data at 4096, 8192 bytes kept free at the end, positions in 512-byte granules.
    qtx_chan_set_limits(ch.get(), 4096 | ((u64)8192 << 32), (u64)512 << 32);
    const u32 unit[4] = {0, 0, 0, 4096};
    // 2097152 - 4096 - 8192 usable bytes after the first offset: 509 units of 4096.
    qtx_log_addr pos = qtx_log_addr_make(1, 4096);
    EXPECT_EQ(qtx_chan_log_pos_advance(ch.get(), unit, &pos, 100), 0);
    EXPECT_EQ(pos.leb, 1);
    EXPECT_EQ(pos.offset, 4096u + 100 * 4096);

    pos = qtx_log_addr_make(1, 4096);
    // 509 units fill LEB 1 exactly. A position may not rest at the end of a LEB, so even with
    // nothing left over the next LEB is needed.
    EXPECT_EQ(qtx_chan_log_pos_advance(ch.get(), unit, &pos, 509), -25) << "no client to give the next LEB";

    // The channel keeps a pointer to this table, and ch is destroyed after the test's later
    // locals, so the table is static to outlive it.
    static const qtx_client_ops ops = {next_leb, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr,  nullptr, nullptr, nullptr, nullptr};
    ch->client_ops = &ops;
    g_calls = 0;
    pos = qtx_log_addr_make(1, 4096);
    // 600 units are 509 in LEB 1 and 91 in LEB 2, hence a single call to the client.
    EXPECT_EQ(qtx_chan_log_pos_advance(ch.get(), unit, &pos, 600), 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_span, 4096u) << "the first call gives the first data offset";
    EXPECT_EQ(g_left, 0u);
    EXPECT_EQ(pos.leb, 2);
    EXPECT_EQ(pos.offset, 4096u + 91 * 4096);

    const u32 zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(qtx_chan_log_pos_advance(ch.get(), zero, &pos, 1), -EINVAL);
}

TEST_F(GeomTest, ReadAndProgramSpanValues) {
    Channel one;
    ASSERT_EQ(one.build(Layout{8, 1, 8, 1}), 0);
    u32 bytes[2], skips[2];
    qtx_span_writes w{};
    u32 seq = one->report_seq;
    ASSERT_EQ(qtx_nand_read_spans(one.get(), qtx_page_addr_pack(qtx_page_addr_make(1, 0, 100)), 1000, bytes,
                                        skips, 1, &w), 0);
    ASSERT_EQ(w.count, 3u);
    EXPECT_EQ(w.w[0].reg, QTX_REG_READ_SPAN);
    // The 1000 bytes are spread over the nine pads of mask 0x1FF: 111.1 each, rounded up to 112,
    // and 112 / 8 = 14 goes in the upper half.
    EXPECT_EQ(w.w[0].value, (14u << 16) | 125);  // 112 pad units of 1 byte; 1000 bytes in words of 8
    EXPECT_EQ(w.w[1].value, 0x1FFu);
    // The low bits hold the pad the read starts on: 100 is 11 full turns of nine pads plus 1. The
    // 11 turns are the skip below.
    EXPECT_EQ(w.w[2].value, 1u | (1u << 30) | (1u << 31));
    EXPECT_EQ(bytes[0], 112u);
    EXPECT_EQ(skips[0], 8u * 11);
    EXPECT_EQ(one->report_seq, seq + 1);

    ASSERT_EQ(qtx_nand_program_spans(one.get(), 1, 0, bytes, &w), 0);
    ASSERT_EQ(w.count, 3u);
    EXPECT_EQ(w.w[0].reg, QTX_REG_PROGRAM_SPAN);
    // 16896 raw bytes over nine pads take 1878 each, and 2112 - 1878 = 234.
    EXPECT_EQ(w.w[0].value, (234u << 16) | 2112);
    EXPECT_EQ(w.w[1].value, 0x1FFu);
    EXPECT_EQ(w.w[2].reg, QTX_REG_PROGRAM_PARITY);
    EXPECT_EQ(w.w[2].value, 8u);
    EXPECT_EQ(bytes[0], 1878u);

    // Two planes programmed together: a read that starts near the end of plane 0 continues on
    // plane 1, and only the plane that ends the read asks for a report.
    Channel two;
    ASSERT_EQ(two.build(Layout{8, 2, 8, 1}), 0);
    struct {
        u32 mode, round;
        // Plane 0 reads 100 bytes and plane 1 the other 200: 11.1 and 22.2 per pad. Modes 0 and 3
        // give the next even numbers, 12 and 24; modes 1 and 2 go up to multiples of span_round,
        // 20 and 40.
        u32 b0, b1;
    } rounding[] = {{0, 0, 12, 24}, {1, 20, 20, 40}, {2, 20, 20, 40}, {3, 20, 12, 24}};
    for (auto &r : rounding) {
        SCOPED_TRACE(r.mode);
        two->span_round_mode = r.mode;
        two->span_round = r.round;
        seq = two->report_seq;
        ASSERT_EQ(qtx_nand_read_spans(two.get(), qtx_page_addr_pack(qtx_page_addr_make(1, 0, 16896 - 100)), 300,
                                            bytes, skips, 1, &w), 0);
        ASSERT_EQ(w.count, 6u);
        EXPECT_EQ(bytes[0], r.b0);
        EXPECT_EQ(bytes[1], r.b1);
        EXPECT_EQ(skips[0], 8u * 1866);
        EXPECT_EQ(skips[1], 0u);
        EXPECT_EQ(w.w[0].value, ((r.b0 / 8) << 16) | (100 / 8));
        EXPECT_EQ(w.w[2].value, 2u | (1u << 30));
        EXPECT_EQ(w.w[3].value, ((r.b1 / 8) << 16) | (200 / 8));
        EXPECT_EQ(w.w[5].value, (1u << 30) | (1u << 31));
        // The sequence number moves once per reported read, not once per plane.
        EXPECT_EQ(two->report_seq, seq + 1);
    }
    // Not the last read of its request: no report asked.
    two->span_round_mode = 0;
    seq = two->report_seq;
    ASSERT_EQ(qtx_nand_read_spans(two.get(), qtx_page_addr_pack(qtx_page_addr_make(1, 0, 0)), 64, bytes, skips,
                                        0, &w), 0);
    // Three writes are made for each plane with work, and the count starts afresh on each call
    // although w is reused.
    EXPECT_EQ(w.count, 3u) << "plane 1 has nothing to read";
    EXPECT_EQ(w.w[2].value, 0u);
    EXPECT_EQ(bytes[1], 0u);
    EXPECT_EQ(two->report_seq, seq);

    ASSERT_EQ(qtx_nand_program_spans(two.get(), 1, 0, bytes, &w), 0);
    ASSERT_EQ(w.count, 6u);
    EXPECT_EQ(bytes[0], 1878u);
    EXPECT_EQ(bytes[1], 1878u);

    EXPECT_EQ(qtx_nand_program_spans(two.get(), 16, 0, bytes, &w), -EINVAL);
    EXPECT_EQ(qtx_nand_read_spans(two.get(), qtx_page_addr_pack(qtx_page_addr_make(16, 0, 0)), 8, bytes, skips,
                                        1, &w), -EINVAL);
}

TEST_F(GeomTest, PageAddressesAndGroups) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    qtx_leb_page_addr out{};
    u64 pa = qtx_page_addr_pack(qtx_page_addr_make(3, 9, 1024 + 5));
    // Two full 512-byte chunks lie before byte 1029, each adding 16 bytes, so the raw offset is
    // 1061.
    EXPECT_EQ(qtx_chan_page_to_phys(ch.get(), pa, &out), 1024u + 5 + 2 * 16);
    EXPECT_EQ(out.leb, 3);
    EXPECT_EQ(out.page, 9);
    qtx_chan_page_from_phys(ch.get(), qtx_page_addr_pack(out), &out);
    EXPECT_EQ(out.offset, 1024u + 5);
    EXPECT_EQ(qtx_chan_page_group_index(ch.get(), qtx_page_addr_pack(qtx_page_addr_make(0, 0, 21))),
              (21u % 8 + 21) / 8);
    EXPECT_EQ(qtx_chan_pad_count(ch.get()), 0u);
    ch->pad_planes = 1;
    EXPECT_EQ(qtx_chan_pad_count(ch.get()), 16u);
}

}  // namespace
