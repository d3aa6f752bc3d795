// A processor that answers only after resets is used; one that never answers leaves the board on
// its I2C places. The host clock runs fast for the seconds of retries.
#include "bringup_fixture.h"

namespace {

using namespace mpbringup;

TEST_F(PmpBringupTest, ASilentProcessorLeavesTheBoardOnItsI2cPlaces) {
    hostctl::clock_set_scale(1000.0);  // the retries and resets are seconds of host time
    board_desc d = with_processor();
    d.mgmt.silent = true;
    nexora_nand_device *dev = plug(d);
    ASSERT_NE(dev, nullptr);
    // The probe's board reset (all ones to the control register) resets it too, then the start's ten.
    EXPECT_EQ(board_->model().mgmt().resets(), 11);
    EXPECT_EQ(log_matching("zpn0: PMP Address: failed").size(), 1u);
    EXPECT_EQ(dev->minimal_mode, 0u);
    EXPECT_STREQ(dev->product_name, "Pellark Model 1.2TB");  // read from the EEPROMs
    const u8 *t = dev->board_dev_addrs;
    EXPECT_EQ(t[16], 0xA8);
    EXPECT_EQ(t[48], 0xA0);
    EXPECT_EQ(t[12], 0);
    EXPECT_EQ(dev->smp_versions[0], 0);
}

TEST_F(PmpBringupTest, AProcessorFoundAfterResetsIsUsed) {
    hostctl::clock_set_scale(1000.0);
    board_desc d = with_processor();
    d.mgmt.mute_until_reset = 3;  // the probe's board reset, then two of the start's
    nexora_nand_device *dev = plug(d);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(board_->model().mgmt().resets(), 3);
    EXPECT_EQ(log_matching("zpn0: PMP Address: 1 3 5").size(), 1u);
    EXPECT_EQ(dev->board_dev_addrs[0], 3);
}

}  // namespace
