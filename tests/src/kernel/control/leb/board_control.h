// The LEB and media-event-log commands as a user process meets them: the driver loaded in this
// process over the host's file tree, a model board plugged in and probed (its pipeline brought up
// with its channel, worker and LEB map, its control device dev/zpn0 made), and zpn_client
// processes that issue the commands. The board's NAND lives in files of a state directory, so
// that unplugging and plugging it again is a restart over the same flash.
#pragma once
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter/device.h"
#include "board/plug.h"
#include "channel/flush.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "session.h"
#include "ctl/hostctl.h"
#include "ctl/hostctl_fs.h"
#include "ctl/hostctl_module.h"
#include "devkit/params.h"
#include "board/model_nand.h"
#include "qtx/zpn_ioctl.h"
#include "support/host_test.h"
#include "support/kthread.h"
#include "support/param_snapshot.h"

namespace lebctl {

// The module's load and unload (board_control.cpp: the module's header and the protocol's are not
// included together).
int load_module();
void unload_module();

class BoardControlTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        params_.take();
        std::string error;
        ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) << error;
        char tmpl[] = "/tmp/qtx-lebctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = std::filesystem::canonical(tmpl).string();
        std::filesystem::create_directories(root_ + "/state");
        std::filesystem::create_directories(root_ + "/fs");
        ASSERT_TRUE(hostctl::fs_start(root_ + "/fs", &error)) << error;
    }
    void TearDown() override {
        // QTX_LEBCTL_LOG=1 prints the driver's log of a failed test.
        if (HasFailure() && getenv("QTX_LEBCTL_LOG"))
            for (auto &l : qtxtest::log_matching("")) printf("%s\n", l.c_str());
        board_.reset();
        if (loaded_) unload_module();
        hostctl::fs_stop();
        std::string error;
        hostctl::module_params_bind(nullptr, 0, &error);
        params_.restore();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        HostTest::TearDown();
    }

    // Loads the driver; with `stored_map` the pipeline looks for the map on its flash at start (a
    // blank board has none: its attach is then disabled), without it the pipeline starts with an
    // all-good map and attach allowed.
    void load(bool stored_map) {
        std::string error;
        ASSERT_TRUE(hostctl::module_params_set(
            {"max_requests=64", "auto_attach=0", stored_map ? "pellark_load_eb_map=1" : "pellark_load_eb_map=0"},
            &error))
            << error;
        ASSERT_EQ(load_module(), 0);
        loaded_ = true;
    }

    // The board goes in and its pipeline comes up; its device record.
    nexora_nand_device *plug() {
        // The model NAND the board's identity describes: two banks of seven data pads and a parity
        // pad, two planes of 4,096 + 224-byte pages, 128 pages to a block, 4,096 blocks.
        qtxboard::board_desc d;
        d.nand = qtxboard::model_nand();
        d.device = d.subsystem_device = 0x31;
        d.state_dir = root_ + "/state";
        board_ = std::make_unique<qtxboard::plugged_board>(d);
        dev_ = nexora_nand_get_first();
        EXPECT_NE(dev_, nullptr);
        if (!dev_) return nullptr;
        // The capacities a format offers, a few MB as the model holds.
        dev_->mfg_default_mb = 2;
        dev_->mfg_max_mb = 4;
        return dev_;
    }
    // A restart over the same flash: the board comes out (its pipeline removed) and goes in again.
    nexora_nand_device *replug() {
        board_.reset();
        dev_ = nullptr;
        return plug();
    }

    nexora_channel *chan() { return dev_->channel; }
    qtx_lebmap *map() { return chan()->lebmap; }
    u32 lebs() { return chan()->geom.num_erase_blocks & 0xFFFFu; }

    // A client process with dev/zpn0 open.
    std::unique_ptr<client> open_client() {
        auto c = std::make_unique<client>();
        EXPECT_TRUE(c->running());
        EXPECT_EQ(c->ask("open " + root_ + "/fs/dev/" + dev_->name), "0");
        return c;
    }

    template <class F>
    int on_driver_thread(F f) {
        std::atomic<int> rc{1};
        {
            qtxtest::KThread t([&] { rc = f(); }, "qtx-lebctl");
        }
        return rc.load();
    }

    std::string root_;
    bool loaded_ = false;
    param_snapshot params_;
    std::unique_ptr<qtxboard::plugged_board> board_;
    nexora_nand_device *dev_ = nullptr;
};

}  // namespace lebctl
