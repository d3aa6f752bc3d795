// Boards with a management processor plugged into the loaded module: the master learns its
// address, fills the board device address table from the nodes' descriptors, logs the
// processor's versions and reads the manufacturing record through it; a processor that never
// answers leaves the board on its I2C places.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/layer.h"
#include "adapter/probe.h"
#include "board/plug.h"
#include "channel/record.h"
#include "control/device.h"
#include "ctl/hostctl.h"
#include "ctl/hostctl_mem.h"
#include "ctl/hostctl_module.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "host/module.h"
#include "model_board.h"
#include "support/host_test.h"
#include "support/param_snapshot.h"

namespace {

using qtxboard::board_desc;
using qtxboard::plugged_board;
using qtxtest::log_matching;

board_desc with_processor() {
    board_desc d = chanboard::model_board(2, 7);
    d.generation = 3;
    d.device = static_cast<uint16_t>(3 << 4 | 1);
    d.mgmt.present = true;
    return d;
}

class PmpBringupTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        params_.take();
        std::string error;
        ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) << error;
        threads_ = hostctl::live_threads();
        heap_ = hostctl::heap_allocations_in_use();
        std::vector<std::string> settings = {"max_requests=32", "pellark_load_eb_map=0"};
        ASSERT_TRUE(hostctl::module_params_set(settings, &error)) << error;
        ASSERT_EQ(init_module(), 0);
    }
    void TearDown() override {
        board_.reset();
        cleanup_module();
        hostctl::clock_set_scale(1.0);
        EXPECT_EQ(hostctl::live_threads(), threads_);
        EXPECT_EQ(hostctl::heap_allocations_in_use(), heap_);
        std::string error;
        hostctl::module_params_bind(nullptr, 0, &error);
        params_.restore();
        HostTest::TearDown();
    }
    nexora_nand_device *plug(const board_desc &d) {
        board_ = std::make_unique<plugged_board>(d);
        return nexora_nand_get_first();
    }
    param_snapshot params_;
    std::unique_ptr<plugged_board> board_;
    int threads_ = 0;
    size_t heap_ = 0;
};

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
