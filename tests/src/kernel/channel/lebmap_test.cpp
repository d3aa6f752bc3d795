// The erase-block map records: the all-good reset, per-bank figures and parity pads, usability,
// counting, the good-pad share and the chip bookkeeping.
#include <set>

#include "chan_fixture.h"
#include "channel/bch.h"

namespace {

using chantest::Channel;
using chantest::Layout;

// Builds a small channel from a Layout (banks, planes, data pads, parity pads), alters its
// erase-block records by hand, and checks what the map functions store or return. A record keeps
// inputs, such as chip masks and the seed, beside figures derived from them: parity pad, data
// mask, byte counts and plane spans. Changing an input does not refresh the figures, so tests call
// qtx_lebmap_update_leb for the bank, or a whole rebuild or reset, before reading them. Channels
// are local to a test or loop pass, but the log is shared and is cleared before its messages are
// counted.
class LebMapTest : public chantest::ChannelTest {};

// The pairs 24+1 and 25+0 both total 25 pads yet expect different code lengths, which shows that
// the data pads alone pick the code. The switch from 289 to 232 lies between 24 and 25 data pads.
TEST_F(LebMapTest, TheHeaderCodeFollowsTheDataPadCount) {
    struct {
        u32 data, parity;
        u32 n;  // 0: refused
    } cases[] = {{8, 1, 289}, {24, 1, 289}, {25, 0, 232}, {29, 1, 232}, {30, 0, 232}, {33, 0, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.data);
        // Earlier passes may have logged the same text, and the check below wants exactly one
        // match.
        hostctl::log_clear();
        Channel ch;
        chantest::fill_geometry(ch.get(), Layout{8, 1, c.data, c.parity});
        int rc = qtx_lebmap_alloc(ch.get());
        if (!c.n) {
            EXPECT_EQ(rc, -22);
            // A refused allocation must leave no map behind, since other functions take a null
            // lebmap to mean that there is no map.
            EXPECT_EQ(ch->lebmap, nullptr);
            EXPECT_EQ(qtxtest::log_matching("<3>qtxerr zpn0: no MAC ECC scheme.").size(), 1u);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_NE(ch->lebmap->mac, nullptr);
        EXPECT_EQ(ch->lebmap->mac->n, c.n);
        EXPECT_EQ(ch->lebmap->mac->k, 64u);
    }
}

// Each layout breaks one limit while its other figures stay in range. The last one has 30 data
// pads, which is accepted without parity, so it is the sum of 31 that gets refused.
TEST_F(LebMapTest, LayoutsThatOverrunTheTablesAreRefused) {
    struct {
        Layout l;
        const char *what;
    } cases[] = {{Layout{9, 1, 8, 1}, "banks 9"},
                 {Layout{0, 1, 8, 1}, "banks 0"},
                 {Layout{8, 3, 8, 1}, "planes 3"},
                 {Layout{8, 1, 30, 1}, "total pads 31"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        hostctl::log_clear();
        Channel ch;
        chantest::fill_geometry(ch.get(), c.l);
        EXPECT_EQ(qtx_lebmap_alloc(ch.get()), -22);
        EXPECT_EQ(ch->lebmap, nullptr);
        EXPECT_EQ(qtxtest::log_matching(std::string("channel geometry out of range: ") + c.what).size(), 1u);
    }
}

// Two planes of 9 pads give 18 chips per bank. The test dirties records, copy positions and cached
// state with values that differ from the reset ones, so a field the rebuild skips would show up.
TEST_F(LebMapTest, ARebuildReturnsEveryRecordToAllGood) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{8, 2, 8, 1}), 0);
    qtx_lebmap *map = ch->lebmap;
    EXPECT_EQ(map->chips_per_bank, 18u);
    EXPECT_EQ(map->eb_count, 16u);
    EXPECT_EQ(ch->map_dirty, 1);

    // Damage some records and the copy bookkeeping.
    ch.retire_pad(4, 3, 2);
    // These writes bypass the update functions, so the rebuild has to restore the fields
    // themselves and not just recompute figures from them.
    ch.rec(5)->state = QTX_LEB_RETIRED;
    ch.rec(6)->state = QTX_LEB_MAP_COPY;
    ch.rec(6)->flags = QTX_LEBF_HEADER_BAD | QTX_LEBF_SCRAMBLE_MODE2;
    ch.rec(7)->seed = 99;
    map->copy_pos[0].leb = 6;
    map->copy_valid[0] = map->copy_valid[1] = 1;
    // Cleared by hand because the build left it at 1; otherwise the check after the rebuild would
    // pass without the rebuild marking the map dirty.
    ch->map_dirty = 0;
    ch->eb_info[4].cached_bytes = 1;

    qtx_lebmap_rebuild_summary(ch.get());
    for (u16 eb = 0; eb < 16; eb++) {
        SCOPED_TRACE(eb);
        qtx_lebmap_record *r = ch.rec(eb);
        EXPECT_EQ(r->state, QTX_LEB_IN_SERVICE);
        EXPECT_EQ(r->flags, 0);
        EXPECT_EQ(r->seed, 0);
        for (u32 b = 0; b < 8; b++) {
            EXPECT_EQ(r->chip_mask[b][0], 0x1FFu);
            EXPECT_EQ(r->chip_mask[b][1], 0x1FFu);
            EXPECT_EQ(r->usable_mask[b], 0x1FFu);
            // With seed 0 the highest usable pad, 8, holds parity, which leaves pads 0 to 7 as the
            // data mask 0xFF.
            EXPECT_EQ(r->parity_pad[b], 8u);
            EXPECT_EQ(r->data_mask[b], 0xFFu);
            // Raw bytes count data pads only: 2 planes * 8 pads * 2112 bytes = 33792. That is 64
            // chunks of 528 bytes, each carrying 512 bytes of data, hence 32768 below.
            EXPECT_EQ(r->raw_bytes[b], 33792u);
            EXPECT_EQ(r->data_bytes[b], 32768u);
        }
    }
    EXPECT_EQ(map->copy_pos[0].leb, QTX_LEB_NONE);
    EXPECT_EQ(map->copy_pos[1].leb, QTX_LEB_NONE);
    EXPECT_EQ(map->copy_valid[0], 0u);
    EXPECT_EQ(map->copy_valid[1], 0u);
    EXPECT_EQ(ch->map_dirty, 1);
    EXPECT_EQ(ch->eb_info[4].cached_bytes, 0u);
}

// The seed modulo the number of usable pads is a rank counted down from the highest usable pad.
// Mask 0x1F7 lacks pad 3, so rank 5 runs 8, 7, 6, 5, 4, 2 and picks pad 2; clearing that bit gives
// data mask 0x1F3. Pad 24, when usable in a 25-pad layout, overrides the seed.
TEST_F(LebMapTest, ParityPadsAndDataMasks) {
    struct {
        const char *what;
        u32 data, parity;
        u32 plane0;
        u16 seed;
        u32 parity_pad, data_mask;
    } cases[] = {
        {"no parity pads: cut to the data pads", 8, 0, 0xFFFF, 3, QTX_NO_PARITY_PAD, 0xFF},
        {"no parity pads, a pad missing", 8, 0, 0xF7, 0, QTX_NO_PARITY_PAD, 0xF7},
        {"seed 0 takes the highest usable pad", 8, 1, 0x1FF, 0, 8, 0xFF},
        {"seed 1 takes the next lower", 8, 1, 0x1FF, 1, 7, 0x17F},
        {"seeds count modulo the usable pads", 8, 1, 0x1FF, 10, 7, 0x17F},
        {"seed 8 of 9 pads takes the lowest", 8, 1, 0x1FF, 8, 0, 0x1FE},
        {"ranks skip missing pads", 8, 1, 0x1F7, 5, 2, 0x1F3},
        {"25 pads with pad 24: always 24", 24, 1, 0x1FFFFFF, 0, 24, 0xFFFFFF},
        {"25 pads with pad 24, any seed", 24, 1, 0x1FFFFFF, 13, 24, 0xFFFFFF},
        {"25 pads without pad 24", 24, 1, 0xFFFFFF, 0, 23, 0x7FFFFF},
        {"no usable pad", 8, 1, 0, 0, QTX_NO_PARITY_PAD, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Channel ch;
        ASSERT_EQ(ch.build(Layout{4, 1, c.data, c.parity}), 0);
        qtx_lebmap_record *r = ch.rec(2);
        // The layout has one plane, so this mask alone decides which pads of the bank are usable.
        r->chip_mask[1][0] = c.plane0;
        r->seed = c.seed;
        // The argument order differs between the two calls: the update takes bank 1 then EB 2,
        // while qtx_lebmap_parity_pad below takes the EB first.
        qtx_lebmap_update_leb(ch.get(), 1, 2);
        EXPECT_EQ(r->parity_pad[1], c.parity_pad);
        EXPECT_EQ(r->data_mask[1], c.data_mask);
        EXPECT_EQ(qtx_lebmap_parity_pad(ch.get(), 2, 1), c.parity_pad);
    }
}

// The result is the largest whole number of chunks that fits in the bytes, is a multiple of the
// unit and exceeds one chunk, or 0 if there is none. For 1584 bytes and unit 1000 the candidates
// are 1584 and 1056; neither divides by 1000, so the answer is 0.
TEST_F(LebMapTest, SpanRounding) {
    struct {
        u32 bytes, chunk, unit, want;
    } cases[] = {
        {3 * 528, 528, 1000, 0},          // no multiple of the unit above one chunk and within three
        {3 * 528, 528, 16, 3 * 528},
        {3 * 528 + 100, 528, 16, 3 * 528},  // whole chunks only
        {3 * 528, 528, 1056, 1056},       // steps down a chunk at a time
        {528, 528, 1, 0},                 // not above one chunk
        {2 * 528 - 1, 528, 1, 0},
        {4 * 528, 528, 7, 0},
        {0, 528, 8, 0},
    };
    for (auto &c : cases) EXPECT_EQ(qtx_leb_span_round(c.bytes, c.chunk, c.unit), c.want) << c.bytes << "/" << c.unit;
}

TEST_F(LebMapTest, TwoPlaneRowsSplitEvenlyUnlessOpenedSplit) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{4, 2, 8, 1}), 0);
    qtx_lebmap_record *r = ch.rec(3);
    // Pad 5 of bank 0 lost on plane 1 only: 8 + 7 data pads' worth, 60 whole chunks.
    r->chip_mask[0][1] &= ~(1u << 5);
    qtx_lebmap_update_leb(ch.get(), 0, 3);
    EXPECT_EQ(r->raw_bytes[0], 60u * 528);
    EXPECT_EQ(r->span[0][0], 30u * 528);
    EXPECT_EQ(r->span[0][1], 30u * 528);
    EXPECT_EQ(r->data_bytes[0], 60u * 512);
    EXPECT_EQ(ch->eb_info[3].substitute_pad[0], QTX_NO_SUBSTITUTE_PAD);

    // 8 + 6 pads: 56 chunks, seven read units of 8 chunks. Evenly split, the row must be a
    // whole number of units per plane: 48 chunks. Opened for append, it keeps all seven units
    // and plane 0 takes half rounded down to the unit.
    r->chip_mask[0][1] &= ~(1u << 6);
    // The larger read unit takes effect only at the next update, because the spans are stored in
    // the record. Half of 56 chunks is 28, which rounds down to 24 per plane, so an even split
    // drops 8 chunks.
    ch->geom.read_align = 8 * 528;
    qtx_lebmap_update_leb(ch.get(), 0, 3);
    EXPECT_EQ(r->raw_bytes[0], 48u * 528);
    EXPECT_EQ(r->span[0][0], 24u * 528);
    EXPECT_EQ(r->span[0][1], 24u * 528);
    // An EB opened for append may have unequal spans: plane 0 gets 28 rounded down to 24 chunks
    // and plane 1 takes the remaining 32, keeping the full 56.
    ch->eb_info[3].flags |= QTX_EBI_OPENED_FOR_APPEND;
    qtx_lebmap_update_leb(ch.get(), 0, 3);
    EXPECT_EQ(r->raw_bytes[0], 56u * 528);
    EXPECT_EQ(r->span[0][0], 24u * 528);
    EXPECT_EQ(r->span[0][1], 32u * 528);
    EXPECT_EQ(r->data_bytes[0], 56u * 512);
}

// Unusable is graded: 0 for usable, 1 for an EB holding a map copy, 2 for one that is retired or
// does not exist.
TEST_F(LebMapTest, UsabilityAndAccessorsOfEachKindOfEb) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    ch.rec(3)->state = QTX_LEB_RETIRED;
    ch.rec(4)->state = QTX_LEB_MAP_COPY;
    // EB 9 is known as a copy only through copy_pos, so it is unusable yet still counts as mapped.
    // The mapped check follows the record state, while the usability check also consults the copy
    // positions.
    ch->lebmap->copy_pos[0].leb = 9;  // its record says in service
    ch->lebmap->copy_pos[1].leb = 4;
    struct {
        u16 eb;
        int unusable, mapped;
    } cases[] = {{0, 0, 1},  {2, 0, 1},  {3, 2, 0},      {4, 1, 0},     {9, 1, 1},
                 {15, 0, 1}, {16, 2, 0}, {0xFFFE, 2, 0}, {0xFFFF, 2, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.eb);
        EXPECT_EQ(qtx_leb_is_unusable(ch.get(), c.eb), c.unusable);
        EXPECT_EQ(qtx_leb_is_mapped(ch.get(), c.eb), c.mapped);
    }
    // EB 16 is the first past the 16 that exist. The accessors answer 0 for it rather than reading
    // beyond the table; for the parity pad, 0 is also a real pad number, so the result alone does
    // not tell a bad EB.
    EXPECT_EQ(qtx_lebmap_get_record(ch.get(), 16), nullptr);
    EXPECT_EQ(qtx_lebmap_plane_mask(ch.get(), 16, 0), 0u);
    EXPECT_EQ(qtx_lebmap_plane0_span(ch.get(), 16, 0), 0u);
    EXPECT_EQ(qtx_lebmap_bank_raw_bytes(ch.get(), 16, 0), 0u);
    EXPECT_EQ(qtx_lebmap_raw_bytes(ch.get(), 16), 0u);
    EXPECT_EQ(qtx_lebmap_data_bytes(ch.get(), 16), 0u);
    EXPECT_EQ(qtx_lebmap_parity_pad(ch.get(), 16, 0), 0u);
    EXPECT_EQ(qtx_lebmap_raw_bytes(ch.get(), 1), 8u * 16896);
    EXPECT_EQ(qtx_lebmap_data_bytes(ch.get(), 1), 8u * 16384);
    EXPECT_EQ(qtx_lebmap_plane_mask(ch.get(), 1, 8), 0u) << "a bank past the layout";

    ch.teardown();
    EXPECT_EQ(qtx_leb_is_unusable(ch.get(), 0), 2) << "no map, no usable EB";
    EXPECT_EQ(qtx_leb_is_mapped(ch.get(), 0), 0);
}

// EB numbers are 16 bits wide, so 10 EBs from 65530 cover 65530 to 65535 and then 0 to 3. Numbers
// without a record are skipped, not counted as unusable.
TEST_F(LebMapTest, CountingRangesWrapAt16Bits) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    ch.rec(2)->state = QTX_LEB_RETIRED;
    ch.rec(12)->state = QTX_LEB_MAP_COPY;
    ch->eb_info[1].flags |= QTX_EBI_SHORT;
    ch->eb_info[13].flags |= QTX_EBI_SHORT;
    EXPECT_EQ(qtx_lebmap_count_usable(ch->lebmap, 0, 16), 14u);
    EXPECT_EQ(qtx_lebmap_count_usable(ch->lebmap, 10, 10), 5u) << "EBs 10 to 15 exist";
    EXPECT_EQ(qtx_lebmap_count_usable(ch->lebmap, 65530, 10), 3u) << "wraps to EBs 0 to 3";
    u32 usable = 0, full = 0;
    // The return value counts the existing EBs in the range, retired ones included: 0 to 3 make 4.
    // Retired EB 2 drops out of usable, leaving 3, and short EB 1 drops out of full, leaving 2.
    EXPECT_EQ(qtx_lebmap_count_in_service(ch.get(), 65530, 10, &usable, &full), 4);
    EXPECT_EQ(usable, 3u);
    EXPECT_EQ(full, 2u);
    EXPECT_EQ(qtx_lebmap_count_in_service(ch.get(), 0, 16, &usable, &full), 16);
    EXPECT_EQ(usable, 14u);
    EXPECT_EQ(full, 12u);
}

// The share is good pads * 100 over the nominal count less the allowance, so it can exceed 100
// before it is capped. With all 1152 pads good, the divisor is 1128 and the quotient 102, reported
// as 100.
TEST_F(LebMapTest, TheGoodPadShareCountsAgainstTheReserve) {
    // An unlikely starting value, so that a write on the failing path would be noticed.
    int percent = -7;
    {
        Channel empty;
        Layout l;
        l.lebs = 0;
        ASSERT_EQ(empty.build(l), 0);
        EXPECT_EQ(qtx_leb_info(empty.get(), &percent), -2);
        EXPECT_EQ(percent, -7) << "nothing written";
    }
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    EXPECT_EQ(qtx_leb_info(ch.get(), &percent), 0);
    EXPECT_EQ(percent, 100) << "all good is above 99";
    // One pad of every bank of every EB retired: 1024 good of 1152, against 98 % of nominal.
    for (u16 eb = 0; eb < 16; eb++)
        for (u32 b = 0; b < 8; b++) ch.retire_pad(eb, b, 0);
    EXPECT_EQ(qtx_leb_info(ch.get(), &percent), 0);
    // Integer division truncates at both steps: 1152 * 9800 / 10000 gives 1128, and 102400 / 1128
    // gives 90.
    EXPECT_EQ(percent, 1024 * 100 / (1152 * 9800 / 10000));
    // An allowance of the whole 10000 leaves no nominal pads to compare with; the expected answer
    // is 0, with the call still succeeding.
    ch->geom.raw_allowance = 10000;
    EXPECT_EQ(qtx_leb_info(ch.get(), &percent), 0);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(qtx_leb_info(ch.get(), nullptr), 0);
}

// Walks the largest layout, 8 banks * 2 planes * 30 pads = 480 chips. A set of 480 distinct
// indexes, all below the limit, proves that no two chips share one.
TEST_F(LebMapTest, ChipIndexesAndBitmapsCoverEveryChip) {
    std::set<u32> seen;
    qtx_chip_bitmap bm{};
    for (u32 bank = 0; bank < QTX_MAX_BANKS; bank++)
        for (u32 plane = 0; plane < QTX_MAX_PLANES; plane++)
            for (u32 pad = 0; pad < QTX_MAX_TOTAL_PADS; pad++) {
                u32 chip = qtx_chip_index(30, 2, bank, plane, pad);
                ASSERT_LT(chip, QTX_MAX_CHIPS);
                seen.insert(chip);
                qtx_chip_bitmap_set(bm.w, chip);
            }
    EXPECT_EQ(seen.size(), 480u);
    EXPECT_EQ(qtx_chip_bitmap_count(bm.w), 480u);
    EXPECT_TRUE(qtx_chip_bitmap_test(bm.w, 479));
    EXPECT_FALSE(qtx_chip_bitmap_test(bm.w, 480)) << "no chip past the table";
    qtx_chip_bitmap_set(bm.w, 480);  // ignored, not written past the 60 bytes
    EXPECT_EQ(sizeof(bm), 60u);

    // Every chip of a bank, on either plane, has a saturating error counter of its own.
    nexora_channel *c = nullptr;
    EXPECT_EQ(sizeof(c->chip_error_count[0]), (size_t)QTX_MAX_CHIPS_PER_BANK);
    EXPECT_EQ(sizeof(c->chip_error_count), (size_t)QTX_MAX_CHIPS);
}

// Reset must undo a failure seen on a single plane but leave a retired pad out, so bank 2 gets the
// first kind of damage and bank 1 the second.
TEST_F(LebMapTest, ResettingAnEbsStatisticsRestoresItsChips) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{8, 2, 8, 1}), 0);
    qtx_lebmap_record *r = ch.rec(7);
    qtx_eb_info *e = &ch->eb_info[7];
    ch.retire_pad(7, 1, 4);          // retired for good
    r->chip_mask[2][0] &= ~(1u << 3);  // failed on plane 0 only, still usable
    qtx_lebmap_update_leb(ch.get(), 2, 7);
    u32 chip = qtx_chip_index(9, 2, 2, 0, 3);
    e->error_level[chip] = QTX_CHIP_LEVEL_FLUSH_FAILED;
    qtx_chip_bitmap_set(e->chip_errors, chip);
    e->substitute_pad[2] = 3;
    // Confirms that the damage reached the derived figures; without it the restored size below
    // would prove nothing.
    ASSERT_LT(r->raw_bytes[2], 33792u);

    qtx_leb_reset_stats(ch.get(), 7);
    EXPECT_EQ(e->error_level[chip], 0);
    EXPECT_EQ(qtx_chip_bitmap_count(e->chip_errors), 0u);
    EXPECT_EQ(e->substitute_pad[2], QTX_NO_SUBSTITUTE_PAD);
    EXPECT_EQ(r->chip_mask[2][0], 0x1FFu);
    EXPECT_EQ(r->raw_bytes[2], 33792u);
    EXPECT_EQ(r->chip_mask[1][0], 0x1EFu) << "a retired pad stays out";
    EXPECT_EQ(r->chip_mask[1][1], 0x1EFu);
    // Retiring pad 4 leaves 8 usable pads, one of them for parity, so 7 data pads on 2 planes give
    // 29568 bytes, exactly 56 chunks.
    EXPECT_EQ(r->raw_bytes[1], 2u * 7 * 2112 / 528 * 528);
}

// The page buffer and the verify buffer are separate single slots: a second take yields null until
// the holder returns the first, and holding one does not block the other.
TEST_F(LebMapTest, PageBuffersGoToOneTakerAtATime) {
    Channel ch;
    ASSERT_EQ(ch.build(Layout{}), 0);
    qtx_lebmap *map = ch->lebmap;
    EXPECT_EQ(map->page_buf_bytes, ch->geom.page_size);
    void *a = qtx_lebmap_take_page_buf(map);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qtx_lebmap_take_page_buf(map), nullptr);
    void *v = qtx_lebmap_take_verify_buf(map);
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v, a);
    EXPECT_EQ(qtx_lebmap_take_verify_buf(map), nullptr);
    qtx_lebmap_return_page_buf(map, a);
    qtx_lebmap_return_verify_buf(map, v);
    EXPECT_EQ(qtx_lebmap_take_page_buf(map), a);
    qtx_lebmap_return_page_buf(map, a);

    // Filled with ones so that the zero expected at image[1] must have come from the copy, not
    // from the vector's own initial value.
    std::vector<u8> image(QTX_LEBMAP_IMAGE_USER_BYTES, 1);
    map->image[QTX_LEBMAP_IMAGE_USER_OFFSET] = 0x5A;
    ASSERT_EQ(qtx_lebmap_get_image(ch.get(), image.data()), 0);
    EXPECT_EQ(image[0], 0x5A);
    EXPECT_EQ(image[1], 0);
}

// The free list must hold as many blocks as fit in block_max_bytes, and a rebuild must neither
// lose blocks nor link them twice.
TEST_F(LebMapTest, APreallocatingChannelCarvesItsLogBlocksUpFront) {
    Layout l;
    l.prealloc = 1;
    Channel ch;
    ASSERT_EQ(ch.build(l), 0);
    qtx_lebmap *map = ch->lebmap;
    u64 blocks = 0;
    for (qtx_mel_block *b = map->pool_free; b; b = b->next) blocks++;
    EXPECT_EQ(blocks, ch->geom.block_max_bytes / QTX_MEL_BLOCK_BYTES);
    qtx_lebmap_rebuild_summary(ch.get());
    u64 after = 0;
    for (qtx_mel_block *b = map->pool_free; b; b = b->next) after++;
    EXPECT_EQ(after, blocks);
    // After a rebuild the log starts again in the block embedded in the map itself, so an empty
    // log takes nothing from the pool.
    EXPECT_EQ(map->cursor[0].block, &map->mel);
    EXPECT_EQ(map->entities, 0u);

    Channel plain;
    ASSERT_EQ(plain.build(Layout{}), 0);
    EXPECT_EQ(plain->lebmap->pool_free, nullptr);
}

}  // namespace
