// A pipeline's channel brought up by the channel initialisation on a model board, for the tests of
// the channel's start and stop and of its worker: the board values a board bring-up would store,
// validators standing in for the LEB-level ones, and what the host holds, to compare before and
// after.
#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "adapter/chan_start.h"
#include "board_inputs.h"
#include "board_slot.h"
#include "model_board.h"
#include "stand_in_validators.h"
#include "channel/completion.h"
#include "channel/flush.h"
#include "channel/hw.h"
#include "channel/issue.h"
#include "channel/requests.h"
#include "channel/service.h"
#include "channel/worker.h"
#include "ctl/hostctl.h"
#include "ctl/hostctl_mem.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "support/host_test.h"
#include "support/kthread.h"

namespace chanboard {

using namespace qtxboard;

// Two banks of 7 data pads and a parity pad.
inline board_desc small_board() { return model_board(2, 7); }

inline const qtx_lebio_fn *const kValidators = stand_in_validators<kChanStartStandIn>;

// What the host holds for the driver: all of it must be back once a channel is torn down.
struct host_holdings {
    size_t heap_bytes = 0, heap_allocations = 0;
    int dma_buffers = 0, dma_mappings = 0, threads = 0;
    std::vector<std::string> semaphores;

    static host_holdings now() {
        host_holdings h;
        h.heap_bytes = hostctl::heap_bytes_in_use();
        h.heap_allocations = hostctl::heap_allocations_in_use();
        h.dma_buffers = hostctl::dma_buffers_live();
        h.dma_mappings = hostctl::dma_mappings_live();
        h.threads = hostctl::live_threads();
        h.semaphores = hostctl::live_semaphores();
        return h;
    }
};

inline void expect_same(const host_holdings &before, const host_holdings &after, const std::string &what = {}) {
    EXPECT_EQ(after.heap_bytes, before.heap_bytes) << what;
    EXPECT_EQ(after.heap_allocations, before.heap_allocations) << what;
    EXPECT_EQ(after.dma_buffers, before.dma_buffers) << what;
    EXPECT_EQ(after.dma_mappings, before.dma_mappings) << what;
    EXPECT_EQ(after.threads, before.threads) << what;
    EXPECT_EQ(after.semaphores, before.semaphores) << what;
}

// Channel tests run over the driver's private heap, with the request caches, a small request
// pool, the host clock at its normal pace, and the parameters they change restored.
class BoardChannelTest : public qtxtest::HostTest {
  protected:
    static constexpr u64 kUptimeUsec = 1000000000ull;
    void SetUp() override {
        qtxtest::HostTest::SetUp();
        ASSERT_EQ(iqtx_init_memory(), 0);
        ASSERT_EQ(qtx_request_caches_create(), 0);
        // Times taken back from now stay on the clock.
        const u64 now = nexora_getmicrotime();
        if (now < kUptimeUsec) hostctl::clock_advance_usec(kUptimeUsec - now);
        saved_max_requests_ = max_requests;
        saved_bypass_ = bypass_ecc;
        saved_load_map_ = pellark_load_eb_map;
        max_requests = 32;
        // The worker start loads no stored erase-block map unless a test asks for it: these
        // channels run on the all-good map they are made with.
        pellark_load_eb_map = 0;
    }
    void TearDown() override {
        hostctl::clock_set_scale(1.0);
        hostctl::heap_fail(0, 0);
        hostctl::dma_fail(0, 0);
        max_requests = saved_max_requests_;
        bypass_ecc = saved_bypass_;
        pellark_load_eb_map = saved_load_map_;
        qtx_request_caches_destroy();
        iqtx_cleanup_memory();
        qtxtest::HostTest::TearDown();
    }

  private:
    int saved_max_requests_ = 0, saved_bypass_ = 0, saved_load_map_ = 1;
};

// A model board in a slot and the channel of its pipeline, with the board values stored; the
// channel is initialised by the test (init) and stopped and torn down at the end.
class BoardChannel {
  public:
    explicit BoardChannel(const board_desc &d = small_board()) : slot_(d) {
        EXPECT_TRUE(slot_.ok());
        chan_ = std::make_unique<nexora_channel>();
        nexora_channel *c = chan_.get();
        slot_.attach(c);
        slot_.dev()->channel = c;
        board_inputs(c, 2);
    }
    ~BoardChannel() { finish(); }
    BoardChannel(const BoardChannel &) = delete;
    BoardChannel &operator=(const BoardChannel &) = delete;

    int init() {
        int rc = qtx_chan_init(chan(), dev());
        inited_ = rc == 0;
        if (inited_) chan()->issue->lebio_ops = kValidators;
        return rc;
    }
    // Stops and tears the channel down, once.
    void finish() {
        if (!inited_) return;
        inited_ = false;
        qtx_chan_stop(chan(), dev());
        qtx_chan_teardown(chan());
    }

    nexora_channel *chan() { return chan_.get(); }
    nexora_nand_device *dev() { return slot_.dev(); }
    board &model() { return slot_.model(); }
    qtx_worker *worker() { return chan()->worker; }
    u32 state() { return __atomic_load_n(&chan()->chan_state.state, __ATOMIC_SEQ_CST); }
    u32 sw() { return __atomic_load_n(&chan()->sw_flags, __ATOMIC_SEQ_CST); }
    void set_sw(u32 bits) { __atomic_fetch_or(&chan()->sw_flags, bits, __ATOMIC_SEQ_CST); }
    void clear_sw(u32 bits) { __atomic_fetch_and(&chan()->sw_flags, ~bits, __ATOMIC_SEQ_CST); }

  private:
    board_slot slot_;
    std::unique_ptr<nexora_channel> chan_;
    bool inited_ = false;
};

// A request whose callback keeps its status and counts its completions; the request goes back
// to the pool after the callback.
struct watch {
    std::atomic<int> done{0};
    std::atomic<int> status{1};
};

inline void watch_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *w = static_cast<watch *>(head->cb_arg);
    w->status = head->status;
    w->done++;
}

inline pellark_request *request(nexora_channel *chan, i32 type, u16 leb, watch *w) {
    nexora_ioctx *ctx = qtx_request_get(chan, 0);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return nullptr;
    pellark_request *r = ctx->request;
    r->type = type;
    r->leb = leb;
    r->callback = watch_done;
    r->cb_arg = w;
    return r;
}

}  // namespace chanboard
