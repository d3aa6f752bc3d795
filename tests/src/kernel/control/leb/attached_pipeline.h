// The store fixtures' formatted board with the control devices loaded over the host's file tree:
// its device attached and detached in this process as the attach does it, and its pipeline
// registered as bring-up registers it, so that a zpn_client process reaches it through dev/zpn0.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "attach_fixture.h"
#include "ctl/hostctl_fs.h"
#include "session.h"

namespace lebctl {

class AttachedPipelineTest : public storetest::FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        char tmpl[] = "/tmp/qtx-lebatt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fs_root_ = std::filesystem::canonical(tmpl).string();
        std::string error;
        ASSERT_TRUE(hostctl::fs_start(fs_root_, &error)) << error;
        ASSERT_EQ(init_qtx_dev(), 0);
    }
    void TearDown() override {
        if (registered_) nexora_unregister_device(pipeline());
        cleanup_qtx_dev();
        hostctl::fs_stop();
        std::error_code ec;
        std::filesystem::remove_all(fs_root_, ec);
        FormattedTest::TearDown();
    }

    // The formatted board's pipeline, registered as bring-up registers it.
    void register_pipeline() {
        nexora_nand_device *d = pipeline();
        snprintf(d->bus_name, sizeof d->bus_name, "%s", "0000:07:00.0");
        nexora_init_spin(&d->poll_lock, "qtx_poll");
        kqtx_poll_init(&d->poll_queue);
        chan()->ctl_lock_owner = -1;
        ASSERT_EQ(nexora_register_device(d), 0);
        registered_ = true;
    }
    std::unique_ptr<client> open_client() {
        auto c = std::make_unique<client>();
        EXPECT_TRUE(c->running());
        EXPECT_EQ(c->ask("open " + fs_root_ + "/dev/" + pipeline()->name), "0");
        return c;
    }

    std::string fs_root_;
    bool registered_ = false;
};

}  // namespace lebctl
