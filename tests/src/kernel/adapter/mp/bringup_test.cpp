// A board with a management processor plugged into the loaded module: the master learns its
// address, fills the board device address table from the nodes' descriptors, logs the
// processor's versions and reads the manufacturing record through it.
#include "bringup_fixture.h"

namespace {

using namespace mpbringup;

TEST_F(PmpBringupTest, TheRecordComesThroughTheProcessor) {
    board_desc d = with_processor();
    for (auto &e : d.i2c.eeproms) e.present = false;  // nothing on the I2C bus: only the processor has it
    nexora_nand_device *dev = plug(d);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->minimal_mode, 0u);
    EXPECT_TRUE(qtxtest::log_has_in_order({"zpn0: PMP Address: 1 3 5", "zpn0: SMP Controller Firmware APP  version 1.2.3 9",
                                            "zpn0: SMP Controller Firmware BOOT version 1.1.0 4",
                                            "zpn0: SMP Adapter    Firmware APP  version 2.5.0 1",
                                            "zpn0: SMP Adapter    Firmware BOOT version 2.4.0 2", "probed zpn0"}));
    EXPECT_STREQ(dev->product_name, "Pellark Model 1.2TB");
    EXPECT_EQ(dev->mfg_default_mb, 1200000u);
    const u8 *t = dev->board_dev_addrs;
    EXPECT_EQ(std::vector<u8>(t, t + 4), (std::vector<u8>{3, 1, 3, 5}));
    EXPECT_EQ(std::vector<u8>(t + 16, t + 18), (std::vector<u8>{1, 1}));
    EXPECT_EQ(std::vector<u8>(t + 48, t + 51), (std::vector<u8>{2, 1, 3}));
    EXPECT_EQ(dev->smp_versions[0], 1);
    EXPECT_EQ(dev->smp_versions[1], 1);
}

}  // namespace
