// The manufacturing record's reload ends in a reset of the first channel: while a store is
// attached over the channel a management process's reload is refused, with its line, and the
// store goes on; once the store is detached the reload is no longer refused for it. The store
// fixtures' formatted board, its device attached in this process as the attach does it, and the
// pipeline registered with the control devices so that a zpn_client process reaches it.
//
// The code is written out here: the store fixtures include the module's header, which the
// protocol's header is not included with.
#include <gtest/gtest.h>

#include "attached_pipeline.h"

namespace boardctl {
namespace {

using lebctl::failed_with;
using lebctl::kOk;
using lebctl::logged;
using lebctl::session;

constexpr u32 kMidReload = 0x0000682A;

using AttachedReloadTest = lebctl::AttachedPipelineTest;

TEST_F(AttachedReloadTest, ReloadIsRefusedWhileAStoreIsAttached) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(device(), nullptr);
    register_pipeline();
    auto c = open_client();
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
