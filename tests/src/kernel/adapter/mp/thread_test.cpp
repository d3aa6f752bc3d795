// Teardown of a board's management processor while a request waits on a babbling line: the
// waiter gives up at its next poll and the teardown does not wait for the request's retries.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mp_board.h"

namespace {

using namespace mpboard;

class PmpThreadTest : public I2cTest {};

TEST_F(PmpThreadTest, TeardownEndsAWaitOnABabblingLine) {
    // At the host's own pace a request's retries would take seconds: the teardown must not.
    hostctl::clock_set_scale(1.0);
    auto b = std::make_unique<MpBoard>();
    ASSERT_EQ(qtx_pmp_init(&b->pmp), 0);
    b->mp().set_babble(true);
    b->mp().clear_log();
    std::atomic<bool> started{false};
    std::atomic<u32> got{99};
    qtx_pmp_addr ctl{};
    const u8 a[2] = {1, 3};
    qtx_pmp_addr_set(&ctl, a, 2);
    std::thread waiter([&] {
        u8 info[QTX_PMP_INFO_LEN];
        started = true;
        got = qtx_pmp_read_request(&b->pmp, &ctl, QTX_PMP_CMD_INFO, 0, 31, info);
    });
    while (!started) std::this_thread::yield();
    // Let the request get onto the line, then tear down.
    while (b->mp().received().empty()) std::this_thread::yield();
    qtx_pmp_destroy(&b->pmp);
    waiter.join();
    EXPECT_EQ(got.load(), 0u);
    EXPECT_LT(b->mp().received().size(), static_cast<size_t>(QTX_PMP_ATTEMPTS));
    u8 info[QTX_PMP_INFO_LEN];
    EXPECT_EQ(qtx_pmp_read_request(&b->pmp, &ctl, QTX_PMP_CMD_INFO, 0, 31, info), 0u);
}

}  // namespace
