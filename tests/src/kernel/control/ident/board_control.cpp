/*
 * Loads the driver over a private temporary file tree before each test and unloads it afterwards;
 * two flags record how far setup got, so teardown undoes only that.
 */
#include "board_control.h"

#include "devkit/module.h"

namespace boardctl {

void BoardControlTest::SetUp() {
    HostTest::SetUp();
    params_.take();
    std::string error;
    ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) << error;
    char tmpl[] = "/tmp/qtx-ctl-XXXXXX";
    // mkdtemp writes the finished name into tmpl, which is why root_ is read from it afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = std::filesystem::canonical(tmpl).string();
    ASSERT_TRUE(hostctl::fs_start(root_, &error)) << error;
    fs_started_ = true;
    // A small request pool, and no stored map to look for on a fresh board.
    ASSERT_TRUE(hostctl::module_params_set({"max_requests=32", "pellark_load_eb_map=0"}, &error)) << error;
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
}

void BoardControlTest::TearDown() {
    // Boards are destroyed while the driver is still loaded, and the driver goes before its file
    // tree.
    boards_.clear();
    if (loaded_) cleanup_module();
    if (fs_started_) hostctl::fs_stop();
    std::error_code ec;
    // root_ is still empty if setup failed before making the directory.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    std::string error;
    hostctl::module_params_bind(nullptr, 0, &error);
    params_.restore();
    HostTest::TearDown();
}

}  // namespace boardctl
