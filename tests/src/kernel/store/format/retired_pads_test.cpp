// Data on EBs whose pads were retired, across a power cycle that loads the stored erase-block map.
#include <gtest/gtest.h>

#include "attach_fixture.h"
#include "channel/mapstore/mapstore.h"
#include "channel/mediaevt/mel.h"

namespace {

using namespace storetest;

class RetiredPadsTest : public FormattedTest {
  protected:
    void TearDown() override {
        FormattedTest::TearDown();
        pellark_load_eb_map = 0;
    }
};

// Data on EBs whose pads a map event retired, in either bank, reads back after a power cycle
// that loads the stored map: the layout the load gives each EB leaves out the pads its log
// retired, as the one the data was written with did.
TEST_F(RetiredPadsTest, DataOnEbsWithRetiredPadsReadsBackAfterTheMapIsLoaded) {
    board_on();
    qtx_lebmap_lock_for_ioctl(chan());
    ASSERT_EQ(on_driver_thread([&] { return qtx_lebmap_write(chan(), 1); }), 0);
    struct retire {
        u16 eb;
        u32 chip, bank, pad;
    };
    const retire retired[] = {{2, 8 + 3, 0, 3}, {3, 16 + 4, 1, 4}};
    for (const retire &r : retired) {
        qtx_ecc_event ev{};
        ev.eb = r.eb;
        ev.kind = 5;
        for (u32 i = 0; i < QTX_MAX_CHIPS; i++) ev.values[i] = QTX_ECC_NO_VALUE;
        ev.values[r.chip] = r.eb;
        ev.erase_count = QTX_ECC_NO_ERASE_COUNT;
        ASSERT_EQ(on_driver_thread([&] { return qtx_leb_ecc_event(chan(), &ev); }), 0);
    }
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    for (u64 lba = 0; lba < 2048; lba += 64) ASSERT_EQ(write(lba, 64), 0);
    ASSERT_EQ(detach(), 0);

    pellark_load_eb_map = 1;
    StoreTest::power_off();
    board_on();
    for (const retire &r : retired) {
        const qtx_lebmap_record &rec = chan()->lebmap->records[r.eb];
        EXPECT_EQ(rec.usable_mask[r.bank], 0xFFu & ~(1u << r.pad)) << "EB " << r.eb;
        EXPECT_EQ(rec.chip_mask[r.bank][0], rec.usable_mask[r.bank]) << "EB " << r.eb;
        EXPECT_EQ(rec.chip_mask[r.bank][1], rec.usable_mask[r.bank]) << "EB " << r.eb;
    }
    ASSERT_EQ(attach(), 0);
    expect_sectors();
}

}  // namespace
