// Model boards with a management processor plugged into the loaded module.
#pragma once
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

namespace mpbringup {

using qtxboard::board_desc;
using qtxboard::plugged_board;
using qtxtest::log_matching;

// Describes a model board with a management processor and supplies the fixture that plugs it into
// a loaded module. SetUp binds the parameters and loads the module with no board present; a test
// then adjusts the description and calls plug, which returns the probed device. TearDown unplugs,
// unloads and checks that no thread or allocation remains.
inline board_desc with_processor() {
    board_desc d = chanboard::model_board(2, 7);
    d.generation = 3;
    // Gives 0x31, with the generation above the low four bits.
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
        // Both baselines are taken before init_module, so TearDown compares against a state
        // without the module.
        threads_ = hostctl::live_threads();
        heap_ = hostctl::heap_allocations_in_use();
        std::vector<std::string> settings = {"max_requests=32", "pellark_load_eb_map=0"};
        ASSERT_TRUE(hostctl::module_params_set(settings, &error)) << error;
        ASSERT_EQ(init_module(), 0);
    }
    void TearDown() override {
        hostctl::clock_set_scale(1.0);
        // The board goes before cleanup_module, so its removal runs while the driver is still
        // loaded.
        board_.reset();
        cleanup_module();
        EXPECT_EQ(hostctl::live_threads(), threads_);
        EXPECT_EQ(hostctl::heap_allocations_in_use(), heap_);
        std::string error;
        hostctl::module_params_bind(nullptr, 0, &error);
        params_.restore();
        HostTest::TearDown();
    }
    // The fixture owns the board until TearDown; tests check the result for null before using it.
    nexora_nand_device *plug(const board_desc &d) {
        board_ = std::make_unique<plugged_board>(d);
        return nexora_nand_get_first();
    }
    param_snapshot params_;
    std::unique_ptr<plugged_board> board_;
    int threads_ = 0;
    size_t heap_ = 0;
};

}  // namespace mpbringup
