// The stored erase-block map across a hostsim start: a board whose map was written once (by the
// driver run in this process over the same state directory) is started by hostsim as a child,
// which finds the map on the board's NAND array and loads it instead of disabling the attach; the
// automatic attach then goes on to the store, which finds the media unformatted.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "board/model_nand.h"
#include "board/plug.h"
#include "channel/mapstore/mapstore.h"
#include "channel/record.h"
#include "control/device.h"
#include "ctl/hostctl_module.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "e2e_support.h"
#include "support/host_test.h"
#include "support/kthread.h"
#include "support/param_snapshot.h"

namespace fs = std::filesystem;

namespace {

using e2e::hostsim;
using e2e::temp_root;
using e2e::wait_for_text;

// The board hostsim plugs for "gen3", with its NAND contents in `dir`.
qtxboard::board_desc hostsim_gen3(const fs::path &dir) {
    qtxboard::board_desc d;
    d.nand = qtxboard::model_nand();
    d.device = d.subsystem_device = 0x31;
    d.state_dir = dir.string();
    return d;
}

class MapLoadProcess : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        params_.take();
        std::string error;
        ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) << error;
    }
    void TearDown() override {
        std::string error;
        hostctl::module_params_bind(nullptr, 0, &error);
        params_.restore();
        HostTest::TearDown();
    }
    // Loads the driver here over the board's state, writes the pipeline's map and unloads.
    void write_map(const fs::path &dir) {
        ASSERT_EQ(init_module(), 0);
        {
            qtxboard::plugged_board b(hostsim_gen3(dir));
            nexora_nand_device *d = nexora_nand_get_first();
            ASSERT_NE(d, nullptr);
            std::atomic<int> rc{1};
            {
                qtxtest::KThread t([&] { rc = qtx_lebmap_write(d->channel, 1); }, "qtx-map");
            }
            EXPECT_EQ(rc.load(), 0);
            EXPECT_EQ(d->channel->map_dirty, 0);
        }
        cleanup_module();
    }
    param_snapshot params_;
};

TEST_F(MapLoadProcess, AStartFindsAndLoadsTheMapStoredBefore) {
    temp_root root;
    const fs::path state = root.dir / "state";
    fs::create_directories(state / "board0");
    write_map(state / "board0");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(qtxtest::log_has_in_order({"zpn0: Error: no LEB map found.", "zpn0: Unable to read LEB map."}))
        << "the first start had none";

    const fs::path top = root.dir / "run";
    hostsim h(top, state);
    // With the map loaded the attach goes ahead, as far as the store: the media carry no format.
    const bool started = h.started();
    const bool attached = started && wait_for_text(h.log(), "zpn0: auto attach failed", e2e::kStartWaitMs);
    const bool clean = h.stop();
    const std::string text = h.text();
    ASSERT_TRUE(started) << text;
    EXPECT_TRUE(attached) << text;
    EXPECT_TRUE(clean) << text;
    EXPECT_NE(text.find("probed zpn0"), std::string::npos) << text;
    EXPECT_EQ(text.find("no LEB map found"), std::string::npos) << text;
    EXPECT_EQ(text.find("Unable to read LEB map"), std::string::npos) << text;
    EXPECT_EQ(text.find("Attaching explicitly disabled"), std::string::npos) << text;
    EXPECT_EQ(text.find("minimal mode"), std::string::npos) << text;
    const size_t probed = text.find("probed zpn0");
    EXPECT_NE(text.find("zpn0: Attempt to attach uninitialized Nexorant device.  Please run qtx-format.", probed),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("failed to detach"), std::string::npos) << text;
}

}  // namespace
