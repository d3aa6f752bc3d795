// A board of older media formatted: the map load in upgrade mode recovers the chips the old map
// had retired, the format writes the new map with them retired again before it formats, and the
// device formatted over it keeps its data across a power cycle that loads the new map.
#include <gtest/gtest.h>

#include "attach_fixture.h"
#include "channel/mapstore/mapstore.h"
#include "channel/upgrade/upgrade.h"
#include "old_media.h"

namespace {

using namespace storetest;
using namespace oldmedia;
using qtxtest::log_has_in_order;

constexpr u16 kOldEb = 9;

class UpgradeFormatTest : public FormattedTest {
  protected:
    void TearDown() override {
        FormattedTest::TearDown();
        pellark_load_eb_map = 0;
    }
    int load_map() {
        return on_driver_thread([&] { return qtx_lebmap_load(chan()); });
    }
    u32 usable(u16 eb, u32 bank) { return chan()->lebmap->records[eb].usable_mask[bank]; }
};

// Each form of older media: the log on the controller's ECC under the old seed, and the log in
// the 11-bit software code, read in raw mode.
class UpgradeFormatMedia : public UpgradeFormatTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpgradeFormatMedia, AFormatAfterTheUpgradeKeepsTheOldRetirementsAndTheData) {
    const bool eleven_bit = GetParam();
    board_on();
    // Old retirements: pad 3 of bank 0 in EB 2 (plane 1's chip), pad 4 of bank 1 in EB 3 and
    // pad 5 of bank 0 in EB 4. Chips are bank x 16 + plane x 8 + pad.
    std::vector<u8> stream = replacement({{8 + 3, 2 * 2 + 1}});
    append(stream, chip_action({{16 + 4, 2 * 3}, {5, 2 * 4 + 1}}));
    append(stream, marker(QTX_OLD_MEL_END));
    const old_map_image image{true, 0x2468ACE, false, 21, kOldEb, 12};
    if (eleven_bit) {
        // Every EB of such media starts in the code; the first the load probes tells them.
        old_11bit_media media(chan());
        ASSERT_TRUE(qtxboard::write_old_raw_page(model(), 0, 0, 0, media.page(std::vector<u8>(248, 0x5A))));
        ASSERT_TRUE(media.write(model(), kOldEb, image, stream));
    } else {
        const old_eb o{image, paged(chan(), kOldEb, stream)};
        ASSERT_FALSE(o.pages.empty());
        ASSERT_TRUE(write_old(model(), chan(), kOldEb, o));
    }
    chan()->upgrade_mode = 1;
    const u32 leb_pages = chan()->geom.block_num_pages;
    EXPECT_EQ(load_map(), -22);
    ASSERT_EQ(chan()->upgrade_pending, 1);
    EXPECT_EQ(chan()->old_media_mode, eleven_bit ? (u32)QTX_OLD_MEDIA_11BIT : (u32)QTX_OLD_MEDIA_NORMAL);
    EXPECT_EQ(chan()->map_dirty, 1) << "no map was loaded";
    // Raw mode ends with the channel reconfigured as bring-up sets it: the fixture's short LEBs
    // are laid over it again.
    if (eleven_bit) chanboard::store_geometry(chan(), leb_pages);
    chan()->device->attach_disabled = 1;

    hostctl::log_clear();
    ASSERT_EQ(format(), 0);
    EXPECT_TRUE(log_has_in_order({"<6>qtxinf zpn0: wrote preserved LEB map.",
                                  "<6>qtxinf zpn0: Upgrade: Wrote new LEB map, attach enabled",
                                  "<6>qtxinf zpn0: Qelmora format complete."}));
    EXPECT_EQ(chan()->upgrade_pending, 0);
    EXPECT_EQ(chan()->preserved_chips, nullptr);
    EXPECT_EQ(chan()->device->attach_disabled, 0);
    struct retired {
        u16 eb;
        u32 bank, pad;
    };
    const retired expected[] = {{2, 0, 3}, {3, 1, 4}, {4, 0, 5}};
    auto expect_retired = [&] {
        for (const retired &r : expected) {
            EXPECT_EQ(usable(r.eb, r.bank), 0xFFu & ~(1u << r.pad)) << "EB " << r.eb;
            EXPECT_EQ(usable(r.eb, 1 - r.bank), 0xFFu) << "EB " << r.eb;
        }
        EXPECT_EQ(usable(kOldEb, 0), 0xFFu);
    };
    expect_retired();

    ASSERT_EQ(attach(), 0);
    for (u64 lba = 0; lba < 2048; lba += 64) ASSERT_EQ(write(lba, 64), 0);
    expect_sectors();
    ASSERT_EQ(detach(), 0);

    // The next power-on loads the new map: the retirements and the data are there.
    pellark_load_eb_map = 1;
    StoreTest::power_off();
    board_on();
    EXPECT_EQ(chan()->upgrade_pending, 0);
    EXPECT_EQ(chan()->lebmap->copy_valid[0], 1u);
    EXPECT_EQ(chan()->lebmap->copy_valid[1], 1u);
    expect_retired();
    ASSERT_EQ(attach(), 0);
    expect_sectors();
}

INSTANTIATE_TEST_SUITE_P(OlderMedia, UpgradeFormatMedia, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ElevenBitCode" : "ControllerEcc"; });

// A quick format asked of older media runs as a scrub, and leaves the old driver's records alone:
// the scrub's check-reads find a chip whose reads fail, which a quick format's erase does not see,
// and retire it beside the chips the old map had retired.
TEST_F(UpgradeFormatTest, AQuickFormatOfOlderMediaIsForcedToScrub) {
    constexpr u16 kLeb = 5;
    constexpr u32 kPad = 2;
    board_on();
    std::vector<u8> stream = replacement({{8 + 3, 2 * 2 + 1}});
    append(stream, marker(QTX_OLD_MEL_END));
    const old_eb o{{false, 0, false, 4, kOldEb, 12}, paged(chan(), kOldEb, stream)};
    ASSERT_TRUE(write_old(model(), chan(), kOldEb, o));
    chan()->upgrade_mode = 1;
    EXPECT_EQ(load_map(), -22);
    ASSERT_EQ(chan()->upgrade_pending, 1);
    qtxboard::nand_fault fault{qtxboard::nand_fault::read_bits, 0, (int)kPad, -1, kLeb};
    fault.bits = 1 << 16;  // every byte of the pad: no chunk corrects it
    model().add_nand_fault(0, fault);

    hostctl::log_clear();
    ASSERT_EQ(format(), 0);
    model().nand_faults_clear(0);
    EXPECT_TRUE(log_has_in_order({"<6>qtxinf zpn0: wrote preserved LEB map.", "<6>qtxinf zpn0: Upgrade: Wrote new LEB map",
                                  "<6>qtxinf zpn0: WARNING: Upgrade is pending, disallowing quick format, forcing scrub mode.",
                                  "<6>qtxinf zpn0: Qelmora format complete.", "<6>qtxinf zpn0: Upgrade: successfully completed."}));
    EXPECT_TRUE(qtxtest::log_matching("existing LEB records").empty());
    EXPECT_EQ(usable(kLeb, 0) & (1u << kPad), 0u) << "the scrub retired the failing chip";
    EXPECT_EQ(usable(kLeb, 1), 0xFFu);
    EXPECT_EQ(usable(2, 0), 0xFFu & ~(1u << 3)) << "the old retirement";
    EXPECT_EQ(chan()->upgrade_pending, 0);

    ASSERT_EQ(attach(), 0);
    for (u64 lba = 0; lba < 1024; lba += 64) ASSERT_EQ(write(lba, 64), 0);
    expect_sectors();
}

// A recovery that failed leaves nothing to preserve: the format still writes the new map, all
// good, and formats.
TEST_F(UpgradeFormatTest, AFailedRecoveryFormatsWithAnAllGoodMap) {
    board_on();
    std::vector<u8> stream = replacement({{3, 2 * 2}});
    append(stream, old_entity(0x00000002, std::vector<u8>(2049 - 8, 1)));
    const old_eb o{{false, 0, true, 2, 12, kOldEb}, paged(chan(), kOldEb, stream)};
    ASSERT_TRUE(write_old(model(), chan(), kOldEb, o));
    chan()->upgrade_mode = 1;
    EXPECT_EQ(load_map(), -22);
    EXPECT_EQ(chan()->preserved_chips, nullptr);
    hostctl::log_clear();
    ASSERT_EQ(format(), 0);
    EXPECT_TRUE(log_has_in_order({"<6>qtxinf zpn0: Upgrade: Wrote new LEB map", "<6>qtxinf zpn0: Qelmora format complete."}));
    EXPECT_TRUE(qtxtest::log_matching("wrote preserved").empty());
    for (u16 eb = 2; eb < chan()->lebmap->eb_count; eb++) EXPECT_EQ(usable(eb, 0), 0xFFu) << "EB " << eb;
}

}  // namespace
