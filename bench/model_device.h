// A device on a model board over a state directory, for the store's benchmarks: the driver's
// module-wide pieces once per process, a board and its channel with the worker running and kicked
// as a busy host would, format and attach run as the driver runs them. Dropping a board without a
// detach is a power loss: the board's power is cut, then the device is detached from the dead board.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "kthread_run.h"
#include "adapter/chan_start.h"
#include "adapter/layer.h"
#include "board_inputs.h"
#include "board_slot.h"
#include "model_board.h"
#include "channel/hw.h"
#include "channel/issue.h"
#include "channel/lebio.h"
#include "channel/requests.h"
#include "channel/worker.h"
#include "ctl/hostctl.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "qtx-lrbtree/path.h"
#include "store/device.h"
#include <benchmark/benchmark.h>

#include "store/device/attach.h"
#include "store/format/format.h"
#include "store/map/mblk.h"

namespace benchrig {

using namespace qtxboard;
namespace fs = std::filesystem;

template <class P>
bool until(P pred, int ms = 20000) {
    for (int i = 0; i < ms; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The driver's module-wide pieces, once for the process.
struct Module {
    Module() {
        iqtx_init_memory();
        qtx_request_caches_create();
        pellark_load_eb_map = 0;
        nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
        // The pipeline's polls and flush timers wait whole ticks: a faster clock keeps the run short.
        hostctl::clock_set_scale(20.0);
        ok = qtx_mblk_cache_create() == 0 && qtx_format_init() == 0 && qtx_lrbtree_init_tables() == 0;
        nexora_condvar_init(&qtx_attach_cv, "qtx_attach_cv");
        nexora_init_spin(&qtx_attach_lk, "qtx_attach_lk");
        qtx_device_list_init();
        qtx_auto_attach_pending = 0;
    }
    bool ok = false;
};

// A board over a state directory and its channel, its worker running and kicked as a busy host
// would; dropping it without a detach is a power loss.
class Board {
  public:
    Board(const fs::path &dir, u32 blocks, u32 leb_pages) {
        desc_ = chanboard::model_board(2, 7);
        desc_.nand.blocks = blocks;
        desc_.state_dir = dir.string();
        slot_ = std::make_unique<chanboard::board_slot>(desc_);
        if (!slot_->ok()) return;
        chan_ = std::make_unique<nexora_channel>();
        nexora_channel *c = chan_.get();
        slot_->attach(c);
        slot_->dev()->channel = c;
        chanboard::board_inputs(c, 2, blocks);
        if (qtx_chan_init(c, slot_->dev()) != 0) return;
        inited_ = true;
        c->issue->lebio_ops = qtx_lebio_ops;
        chanboard::store_geometry(c, leb_pages);
        c->map_dirty = 0;
        c->device->mfg_default_mb = 16;
        c->device->mfg_max_mb = 32;
        if (qtx_adapter_start_worker(c) != 0) return;
        ok_ = until([&] {
            return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) ==
                   __atomic_load_n(&c->chan_state.state, __ATOMIC_SEQ_CST);
        });
        kicking_ = true;
        kicker_ = std::thread([this, c] {
            while (kicking_) {
                qtx_worker_kick(c);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~Board() {
        if (qtx_device *d = device()) {
            // The power goes first: nothing the device does from here reaches the flash, which
            // keeps what a power loss leaves. The device's agents still run and hold requests of
            // the channel, so it is detached before the channel goes; what it sends the dead board
            // fails after the channel's own time limit.
            slot_->model().cut_power();
            on_kthread([&] { return qtx_detach(d, QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT); });
        }
        kicking_ = false;
        if (kicker_.joinable()) kicker_.join();
        if (inited_) {
            qtx_chan_stop(chan(), slot_->dev());
            qtx_chan_teardown(chan());
        }
        slot_.reset();
    }
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    bool ok() const { return ok_; }
    nexora_channel *chan() { return chan_.get(); }
    qtx_device *device() { return inited_ ? qtx_chan_device(chan()) : nullptr; }

    // A quick format of `capacity` 512-byte sectors, run to the end of its thread: its result.
    int format(u64 capacity, u8 fast_rescan = 0) {
        qtx_format_request r{};
        r.sector_size = 512;
        r.capacity = capacity;
        r.quick = 1;
        r.fast_rescan = fast_rescan;
        const int threads = hostctl::live_threads();
        int rc = on_kthread([&] { return qtx_format_start(chan(), &r); });
        if (rc) return rc;
        if (!until([&] {
                return __atomic_load_n(&chan()->client_state.state, __ATOMIC_SEQ_CST) == QTX_CLIENT_DETACHED &&
                       hostctl::live_threads() <= threads;
            }, 120000))
            return -ETIMEDOUT;
        return (int)chan()->client_result;
    }
    int attach() {
        return on_kthread([&] { return qtx_attach(chan(), 0, 0); });
    }

  private:
    board_desc desc_;
    std::unique_ptr<chanboard::board_slot> slot_;
    std::unique_ptr<nexora_channel> chan_;
    bool inited_ = false, ok_ = false;
    std::atomic<bool> kicking_{false};
    std::thread kicker_;
};

// A benchmark binary's main: the driver's pieces up, then the benchmarks asked for.
inline int bench_main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Module m;
    if (!m.ok) {
        fprintf(stderr, "the driver's module pieces did not come up\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchrig
