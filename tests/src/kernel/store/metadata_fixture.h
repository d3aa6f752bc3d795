// Tests of the store's metadata: a log over a channel on the model with its metadata block cache
// and the module-wide descriptor cache, the log's failures collected, and the block limit put back
// after each test.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>

#include "devkit/info.h"
#include "devkit/params.h"
#include "store/map/mblk.h"
#include "store_fixture.h"

namespace storetest {

struct log_failures {
    std::atomic<int> calls{0};
    int reason = 0;
};
inline log_failures *g_failure = nullptr;

inline const qtx_log_callbacks kFailureCallbacks = {
    [](qtx_log *, int reason, u64, u64) {
        g_failure->reason = reason;
        g_failure->calls++;
    },
    nullptr, nullptr, nullptr,
};

// The child of an info directory by name, none when it has none.
inline kqtx_info_node *info_child(kqtx_info_node *dir, const std::string &name) {
    for (host_list *l = dir->u.children.next; l != &dir->u.children; l = l->next) {
        auto *n = reinterpret_cast<kqtx_info_node *>(reinterpret_cast<char *>(l) - offsetof(kqtx_info_node, sibling));
        if (kqtx_info_node_get_name(n) == name) return n;
    }
    return nullptr;
}

// What a read-only text node prints.
inline std::string info_text(kqtx_info_node *node) {
    EXPECT_NE(node, nullptr);
    if (!node) return {};
    EXPECT_EQ(kqtx_info_node_get_mode(node), 0444u);
    char buf[4096] = {};
    kqtx_info_data *h = nullptr;
    EXPECT_EQ(kqtx_info_alloc_data_handle(node, buf, sizeof buf - 1, &h), 0);
    if (!h) return {};
    EXPECT_EQ(node->u.text(node->data, 0, h), 0);
    std::string s(buf, kqtx_info_data_size_valid(h));
    kqtx_info_free_data_handle(h);
    return s;
}

class MetadataTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(qtx_mblk_cache_create(), 0);
        g_failure = &failure_;
        saved_max_blocks_ = max_md_blocks_per_device;
    }
    void TearDown() override {
        before_teardown();
        free_cache();
        power_off();
        max_md_blocks_per_device = saved_max_blocks_;
        EXPECT_EQ(qtx_mblk_cache_destroy(), 0);
        g_failure = nullptr;
        StoreTest::TearDown();
    }
    // What the test still holds in the cache goes first.
    virtual void before_teardown() {}

    // A channel, a log over it and the cache its init builds. The log is made once the worker has
    // taken in the channel's running state, so that its state-change call never meets a log that
    // is still being made.
    void start(const qtx_log_format &f = small_format()) {
        if (!board_) power_on();
        nexora_channel *c = chan();
        ASSERT_TRUE(qtxtest::until([c] {
            return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) ==
                   __atomic_load_n(&c->chan_state.state, __ATOMIC_ACQUIRE);
        }));
        ASSERT_EQ(make_log(f), 0);
        qtx_log_set_callbacks(log(), &kFailureCallbacks);
        ASSERT_NE(log()->mblk, nullptr);
    }
    void free_cache() {
        if (log() && log()->mblk) {
            EXPECT_EQ(qtx_mblk_cache_free(log()), 0);
        }
    }

    log_failures failure_;
    int saved_max_blocks_ = 0;
};

}  // namespace storetest
