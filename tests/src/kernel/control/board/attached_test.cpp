// The manufacturing record's reload ends in a reset of the first channel: while a store is
// attached over the channel a management process's reload is refused, with its line, and the
// store goes on; once the store is detached the reload is no longer refused for it. The store
// fixtures' formatted board, its device attached in this process as the attach does it, and the
// pipeline registered with the control devices so that a zpn_client process reaches it.
//
// The code is written out here: the store fixtures include the module's header, which the
// protocol's header is not included with.
#include <gtest/gtest.h>

#include "attach_fixture.h"
#include "ctl/hostctl_fs.h"
#include "session.h"

namespace boardctl {
namespace {

using lebctl::client;
using lebctl::failed_with;
using lebctl::kOk;
using lebctl::logged;
using lebctl::session;

constexpr u32 kMidReload = 0x0000682A;

class AttachedReloadTest : public storetest::FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        char tmpl[] = "/tmp/qtx-midatt-XXXXXX";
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
    void register_pipeline() {
        nexora_nand_device *d = pipeline();
        snprintf(d->bus_name, sizeof d->bus_name, "%s", "0000:07:00.0");
        nexora_init_spin(&d->poll_lock, "qtx_poll");
        kqtx_poll_init(&d->poll_queue);
        chan()->ctl_lock_owner = -1;
        ASSERT_EQ(nexora_register_device(d), 0);
        registered_ = true;
    }

    std::string fs_root_;
    bool registered_ = false;
};

TEST_F(AttachedReloadTest, ReloadIsRefusedWhileAStoreIsAttached) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(device(), nullptr);
    register_pipeline();
    auto c = std::make_unique<client>();
    ASSERT_TRUE(c->running());
    ASSERT_EQ(c->ask("open " + fs_root_ + "/dev/" + pipeline()->name), "0");
    session s{*c};

    s.clear();
    EXPECT_EQ(s.send(kMidReload), failed_with(EBUSY));
    EXPECT_TRUE(logged("0000:07:00.0: MID reload refused: the channel is attached or claimed."));
    EXPECT_EQ(__atomic_load_n(&chan()->chan_state.state, __ATOMIC_SEQ_CST), NEXORA_CHANNEL_RUNNING);
    ASSERT_NE(device(), nullptr) << "the store stays attached";

    // Detached, the channel is free: this fixture's pipeline has no record to load, which is what
    // the reload now answers.
    ASSERT_EQ(detach(), 0);
    s.clear();
    EXPECT_EQ(s.send(kMidReload), failed_with(ENODEV));
}

}  // namespace
}  // namespace boardctl
