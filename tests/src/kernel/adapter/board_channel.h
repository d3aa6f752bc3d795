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
#include "model_board.h"
#include "board/plug.h"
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

// ---- validators standing in for the LEB-level ones: queue kind, bank and reservations ----

// Erases and everything but reads go to the ordered queue, with room for their commands.
inline int validate_ordered(nexora_channel *, pellark_request *r) {
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        r->reserved_res[QTX_RES_BANK_CMD + b] = 4;
        r->reserved_res[QTX_RES_BANK_PARAM + b] = 16;
    }
    r->reserved_res[QTX_RES_PACKETIZER] = 16;
    r->reserved_res[QTX_RES_FLUSH_PAGES] = 2;
    r->reserved_res[QTX_RES_DMA_WRITE] = 8;
    return 0;
}

// A read goes to the queue of the bank its address decodes to.
inline int validate_read(nexora_channel *chan, pellark_request *r) {
    qtx_leb_page_addr pa{};
    if (qtx_chan_addr_decode(chan, qtx_log_addr_pack(qtx_log_addr{r->offset, r->leb, r->tag}), &pa)) return -EINVAL;
    r->queue_kind = QTX_QUEUE_BANK;
    r->bank = pa.page % chan->geom.banks;
    r->reserved_res[QTX_RES_BANK_CMD + r->bank] = 8;
    r->reserved_res[QTX_RES_BANK_PARAM + r->bank] = 32;
    r->reserved_res[QTX_RES_DEPACKETIZER] = 8;
    r->reserved_res[QTX_RES_DMA_READ] = 8;
    return 0;
}

inline const qtx_lebio_fn kValidators[QTX_REQ_TYPES] = {
    validate_ordered, validate_ordered, validate_read,    validate_ordered, validate_ordered,
    validate_ordered, validate_ordered, validate_ordered, validate_ordered, validate_read,
};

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
    explicit BoardChannel(const board_desc &d = small_board()) : desc_(d) {
        nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
        board_ = std::make_unique<plugged_board>(d);
        pdev_ = reinterpret_cast<kqtx_pci_dev *>(board_->pci());
        bar_ = kqtx_ioremap_nocache(kqtx_pci_resource_start(pdev_, d.bar), kqtx_pci_resource_len(pdev_, d.bar));
        EXPECT_NE(bar_, nullptr);
        EXPECT_EQ(qtx_reg_windows_setup(&regs_, bar_, 0, d.indirect_decode), 0);
        dev_ = nexora_nand_device{"zpn0", 0, pdev_, 0};
        chan_ = std::make_unique<nexora_channel>();
        nexora_channel *c = chan_.get();
        c->device = &dev_;
        dev_.channel = c;
        c->regs = &regs_;
        board_inputs(c, 2);
    }
    ~BoardChannel() {
        finish();
        if (bar_) kqtx_iounmap(bar_);
        board_.reset();
    }
    BoardChannel(const BoardChannel &) = delete;
    BoardChannel &operator=(const BoardChannel &) = delete;

    int init() {
        int rc = qtx_chan_init(chan(), &dev_);
        inited_ = rc == 0;
        if (inited_) chan()->issue->lebio_ops = kValidators;
        return rc;
    }
    // Stops and tears the channel down, once.
    void finish() {
        if (!inited_) return;
        inited_ = false;
        qtx_chan_stop(chan(), &dev_);
        qtx_chan_teardown(chan());
    }

    nexora_channel *chan() { return chan_.get(); }
    nexora_nand_device *dev() { return &dev_; }
    board &model() { return board_->model(); }
    qtx_worker *worker() { return chan()->worker; }
    u32 state() { return __atomic_load_n(&chan()->chan_state.state, __ATOMIC_SEQ_CST); }
    u32 sw() { return __atomic_load_n(&chan()->sw_flags, __ATOMIC_SEQ_CST); }
    void set_sw(u32 bits) { __atomic_fetch_or(&chan()->sw_flags, bits, __ATOMIC_SEQ_CST); }
    void clear_sw(u32 bits) { __atomic_fetch_and(&chan()->sw_flags, ~bits, __ATOMIC_SEQ_CST); }

  private:
    board_desc desc_;
    std::unique_ptr<plugged_board> board_;
    kqtx_pci_dev *pdev_ = nullptr;
    void *bar_ = nullptr;
    qtx_reg_windows regs_{};
    nexora_nand_device dev_{};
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
