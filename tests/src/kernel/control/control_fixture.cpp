/*
 * Loads the driver over a fresh temporary root before a test and unloads it afterwards. Teardown
 * runs backwards: pipelines are unregistered, the module leaves, then the file tree stops and its
 * root is deleted.
 */
#include "control_fixture.h"

#include "devkit/module.h"
#include "devkit/params.h"

namespace ctltest {

void ControlTest::SetUp() {
    HostTest::SetUp();
    char tmpl[] = "/tmp/qtx-ctl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = std::filesystem::canonical(tmpl).string();
    std::string error;
    ASSERT_TRUE(hostctl::fs_start(root_, &error)) << error;
    // The tests register their pipelines themselves: the probe takes no board of theirs.
    snprintf(saved_include_, sizeof saved_include_, "%s", include_devices);
    snprintf(include_devices, sizeof include_devices, "%s", "none");
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
}

void ControlTest::TearDown() {
    for (auto &p : pipes_)
        if (p->registered) nexora_unregister_device(p->dev.get());
    // Drops a command table a test may have installed before the module unloads.
    __atomic_store_n(&nexora_control_table_in_use, &nexora_control_handlers, __ATOMIC_SEQ_CST);
    if (loaded_) cleanup_module();
    // The device records are freed only after the driver is gone.
    pipes_.clear();
    snprintf(include_devices, sizeof include_devices, "%s", saved_include_);
    hostctl::fs_stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    HostTest::TearDown();
}

}  // namespace ctltest
