// The EB header page on the model: the bytes of a LEB opened by the running log when the channel's
// append path switches to it, read back after a power cycle; the sizes of the area; reads of
// erased, written and unreadable LEBs when the erase-block map knows no seed.
#include <cstring>
#include <vector>

#include "channel/ebhdr.h"
#include "store_fixture.h"

namespace {

using namespace storetest;

u32 get32(const std::vector<u8> &a, size_t at) {
    u32 v;
    std::memcpy(&v, a.data() + at, 4);
    return v;
}
u64 get64(const std::vector<u8> &a, size_t at) {
    u64 v;
    std::memcpy(&v, a.data() + at, 8);
    return v;
}
u16 get16(const std::vector<u8> &a, size_t at) {
    u16 v;
    std::memcpy(&v, a.data() + at, 2);
    return v;
}

qtx_log_format featured_format() {
    qtx_log_format f = small_format();
    f.fast_rescan = 1;
    f.sparse = 1;
    f.persistent_trim = 1;
    f.atomic_writes = 1;
    f.format_word = 0xC0FFEE01;
    f.capacity = 123456;
    return f;
}

class EbHeaderTest : public StoreTest {};

TEST_F(EbHeaderTest, ALebOpenedByTheRunningLogCarriesItsHeaderAsLaidOut) {
    const qtx_log_format f = featured_format();
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(f), 0);
    ASSERT_EQ(write_openers({1}, f), 0);
    // LEB 6 is the least erased: the switch opens it.
    for (u16 l = 0; l < c->geom.num_erase_blocks; l++) qtx_chan_eb_info(c, l)->erase_count = 50 + l;
    qtx_chan_eb_info(c, 6)->erase_count = 3;
    ASSERT_EQ(attach_ring(), 0);
    log()->reclaim_leb = 9;

    const u32 before = static_cast<u32>(nexora_getmicrotime() / 1000000);
    u16 opened = 0;
    ASSERT_EQ(advance(&opened), 0);
    ASSERT_EQ(opened, 6);
    qtx_lebmap_record *rec = qtx_lebmap_get_record(c, 6);
    ASSERT_NE(rec, nullptr);
    u8 masks[64];
    std::memcpy(masks, rec->chip_mask, sizeof masks);
    const u16 seed = rec->seed;
    // The next switch closes LEB 6: its header page is programmed.
    ASSERT_EQ(advance(&opened), 0);
    EXPECT_TRUE(model().errors().empty());

    power_cycle();
    ASSERT_EQ(make_log(f), 0);
    const std::vector<u8> a = read_area(6);
    const u32 x = chan()->geom.ecc_chunk_size;
    const u32 h = log()->sizes.header_bytes;
    ASSERT_EQ(a.size(), h);

    // The first unit is the header chunk, naming the seed the LEB was written with.
    qtx_eb_header chunk{};
    ASSERT_EQ(qtx_mac_header_decode_first(chan(), a.data(), &chunk, 6, 0, 1), 0);
    EXPECT_EQ(chunk.seed, seed);

    const size_t r = x;
    EXPECT_EQ(a[r + 0], 0x84);
    EXPECT_EQ(a[r + 1], 0xFF);
    EXPECT_EQ(get16(a, r + 2), 0xFFFF);
    EXPECT_EQ(get32(a, r + 4), 0xFFFE0006u);
    EXPECT_EQ(a[r + 8], 1);
    EXPECT_EQ(a[r + 9], 2);
    EXPECT_EQ(get16(a, r + 10), 1280);
    EXPECT_EQ(get32(a, r + 12), h);
    EXPECT_EQ(get32(a, r + 16), 3u);
    EXPECT_GE(get32(a, r + 20), before);
    EXPECT_EQ(get32(a, r + 24), 9u);
    EXPECT_EQ(std::memcmp(a.data() + r + 28, masks, 64), 0);
    EXPECT_EQ(a[r + 104], 1);
    EXPECT_EQ(a[r + 105], 1);
    EXPECT_EQ(get16(a, r + 106), 3);
    EXPECT_EQ(get32(a, r + 108), f.format_seq);
    EXPECT_EQ(std::memcmp(a.data() + r + 112, f.volume_id.b, 16), 0);
    EXPECT_EQ(get32(a, r + 128), kSector);
    EXPECT_EQ(get32(a, r + 132), log()->sizes.summary_bytes);
    EXPECT_EQ(get64(a, r + 136), f.capacity);
    EXPECT_EQ(get32(a, r + 144), f.format_word);
    EXPECT_EQ(a[r + 168], 1);
    EXPECT_EQ(a[r + 169], 4) << "sparse format";
    EXPECT_EQ(get16(a, r + 170), 1);
    EXPECT_EQ(get64(a, r + 176), qtx_leb_seq_after(QTX_LEB_SEQ_FIRST)) << "the opener's successor";
    // Every byte the layout does not name is zero, then filler to the end of the area.
    const std::vector<std::pair<size_t, size_t>> named = {{0, 28 + 64},  {104, 148}, {168, 172}, {176, 184}};
    for (size_t i = 0; i < 16584; i++) {
        bool in = false;
        for (auto [b, e] : named) in = in || (i >= b && i < e);
        if (!in) {
            ASSERT_EQ(a[r + i], 0) << "record byte " << i;
        }
    }
    for (size_t i = r + 16584; i < h; i++) ASSERT_EQ(a[i], 0xFA) << "area byte " << i;
}

TEST_F(EbHeaderTest, TheAreaIsOneUnitThenTheRecordInWholeUnits) {
    struct row {
        u32 unit, sector, header, packet, summary;
    };
    const row rows[] = {
        {512, 512, 512 + 512 * 33, 520, 520 * 20},
        {16384, 4096, 49152, 4104, 4104 * 3},
        {4096, 512, 4096 * 6, 520, 520 * 20},
    };
    for (const row &w : rows) {
        auto c = std::make_unique<nexora_channel>();
        c->geom.ecc_chunk_size = w.unit;
        c->geom.sector_size = 512;
        qtx_log_sizes z{};
        qtx_log_compute_sizes(c.get(), w.sector == 512 ? 0 : w.sector, &z);
        EXPECT_EQ(z.header_bytes, w.header) << w.unit;
        EXPECT_EQ(z.header_bytes2, w.header);
        EXPECT_EQ(z.packet_size, w.packet);
        EXPECT_EQ(z.summary_bytes, w.summary);
        EXPECT_EQ(z.mblk_entry_bytes, 4096u + 8);
    }
}

TEST_F(EbHeaderTest, BuildMarksAShortEbAndForgetsTheCachedSize) {
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(), 0);
    qtx_eb_info *ei = qtx_chan_eb_info(c, 5);
    ASSERT_GT(qtx_chan_leb_pages(c, 5), 0u);
    ASSERT_NE(ei->cached_bytes, 0u);
    dbuf buf(c->geom.page_size);
    qtx_eb_header_record *r = nullptr;
    ASSERT_EQ(qtx_eb_header_build(c, buf.p, 5, &log()->sizes, &r), 0);
    EXPECT_EQ(reinterpret_cast<u8 *>(r), buf.p + c->geom.ecc_chunk_size);
    EXPECT_EQ(r->kind, 2);
    EXPECT_EQ(qtx_eb_header_leb(r), 5);
    EXPECT_EQ(r->leb_field, 0xFFFE0005u);
    EXPECT_EQ(ei->cached_bytes, 0u);

    __atomic_fetch_or(&ei->flags, QTX_EBI_SHORT, __ATOMIC_SEQ_CST);
    ASSERT_EQ(qtx_eb_header_build(c, buf.p, 5, &log()->sizes, &r), 0);
    EXPECT_EQ(r->kind, 3) << "an EB already known short";
}

// Without an erase-block map on the flash every record starts without a seed: the EB's own
// header chunk decides between erased and written, and a written LEB is read, never taken for an
// erased one.
TEST_F(EbHeaderTest, ALebWhoseMapRecordHasNoSeedIsReadForWhatItHolds) {
    power_on();
    ASSERT_EQ(make_log(), 0);
    ASSERT_EQ(write_openers({2}), 0);
    ASSERT_EQ(erase(3), 0);
    power_cycle();
    ASSERT_EQ(make_log(), 0);
    nexora_channel *c = chan();
    ASSERT_EQ(qtx_lebmap_get_record(c, 2)->seed, 0);
    ASSERT_EQ(qtx_lebmap_get_record(c, 3)->seed, 0);
    dbuf buf(c->geom.page_size);
    qtx_eb_header_record *r = nullptr;

    ASSERT_EQ(on_driver_thread([&] { return qtx_eb_header_read(c, buf.p, 2, &r, 0); }), 0);
    EXPECT_EQ(r->type, QTX_EB_OPENER);
    EXPECT_EQ(qtx_eb_header_leb(r), 2);
    EXPECT_NE(qtx_lebmap_get_record(c, 2)->seed, 0) << "the seed was learnt from the header chunk";

    for (u16 l : {3, 7}) {
        ASSERT_EQ(on_driver_thread([&] { return qtx_eb_header_read(c, buf.p, l, &r, 0); }), 0);
        EXPECT_EQ(r->type, QTX_EB_ERASED_BYTE) << "LEB " << l;
    }

    qtx_lebmap_get_record(c, 2)->flags |= QTX_LEBF_HEADER_BAD;
    EXPECT_EQ(on_driver_thread([&] { return qtx_eb_header_read(c, buf.p, 2, &r, 0); }), -1024);
    EXPECT_TRUE(model().errors().empty());
}

}  // namespace
