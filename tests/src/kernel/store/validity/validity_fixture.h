// The validity tests' board: a log over a channel on the model with its metadata block cache, and
// the log's failures collected.
#pragma once
#include <atomic>

#include "devkit/params.h"
#include "store/map/mblk.h"
#include "store_fixture.h"

namespace validitytest {

using namespace storetest;

struct failure {
    std::atomic<int> calls{0};
    int reason = 0;
};
inline failure *g_failure = nullptr;

inline const qtx_log_callbacks kCallbacks = {
    [](qtx_log *, int reason, u64, u64) {
        g_failure->reason = reason;
        g_failure->calls++;
    },
    nullptr, nullptr, nullptr,
};

class ValidityTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(qtx_mblk_cache_create(), 0);
        g_failure = &failure_;
        saved_max_blocks_ = max_md_blocks_per_device;
    }
    void TearDown() override {
        before_teardown();
        if (log() && log()->mblk) {
            EXPECT_EQ(qtx_mblk_cache_free(log()), 0);
        }
        power_off();
        max_md_blocks_per_device = saved_max_blocks_;
        EXPECT_EQ(qtx_mblk_cache_destroy(), 0);
        g_failure = nullptr;
        StoreTest::TearDown();
    }
    // What the test still holds in the cache goes first.
    virtual void before_teardown() {}

    // A channel, a log over it and its cache.
    void start(const qtx_log_format &f = small_format()) {
        if (!board_) power_on();
        // The log's init installs the channel's client operations with a plain store, which the
        // worker reads without a lock when it sees the channel's state change: the log is made
        // only once the worker has taken in the running state, so that the two do not overlap.
        nexora_channel *c = chan();
        ASSERT_TRUE(qtxtest::until([c] {
            return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) ==
                   __atomic_load_n(&c->chan_state.state, __ATOMIC_ACQUIRE);
        }));
        ASSERT_EQ(make_log(f), 0);
        qtx_log_set_callbacks(log(), &kCallbacks);
        ASSERT_NE(log()->mblk, nullptr);
    }

    failure failure_;
    int saved_max_blocks_ = 0;
};

}  // namespace validitytest
