// The store tests' board: a channel brought up by the channel initialisation on a model board whose
// NAND is kept in files of a state directory, with the LEB-level validators and its worker thread
// running, LEBs cut down to a few pages so that they fill quickly, and a log made over it. A power
// cycle stops the channel, drops the model and brings up a new one over the same files.
#pragma once
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "board_channel.h"
#include "channel/builders.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "channel/lebio.h"
#include "channel/lebmap.h"
#include "devkit/mem.h"
#include "e2e/e2e_support.h"
#include "store/log/log.h"
#include "support/kthread.h"

namespace storetest {

using namespace chanboard;

// Pages of a LEB: four page rows of each of the two banks.
constexpr u32 kLebPages = 8;
constexpr u32 kSector = 512;

// The format of the logs the tests make: one sector size, a capacity well inside the LEBs.
inline qtx_log_format small_format() {
    qtx_log_format f{};
    f.log_id = 1;
    f.format_seq = 7;
    f.sector_size = kSector;
    f.capacity = 4096;
    for (u8 i = 0; i < 16; i++) f.volume_id.b[i] = static_cast<u8>(0xA0 + i);
    return f;
}

// Driver memory, freed with the object.
struct dbuf {
    explicit dbuf(size_t n) : bytes(n), p(static_cast<u8 *>(kqtx_vmalloc(n))) { std::memset(p, 0, n); }
    ~dbuf() { kqtx_vfree(p, bytes); }
    dbuf(const dbuf &) = delete;
    dbuf &operator=(const dbuf &) = delete;
    size_t bytes;
    u8 *p;
};

class StoreTest : public BoardChannelTest {
  protected:
    void SetUp() override {
        BoardChannelTest::SetUp();
        // No erase-block map on the flash: every EB is in service and learns its seed from its
        // own header chunk.
        pellark_load_eb_map = 0;
    }
    void TearDown() override {
        power_off();
        BoardChannelTest::TearDown();
    }

    // A channel on a new model over the state directory, running with its worker.
    nexora_channel *power_on(u32 leb_pages = kLebPages) {
        board_desc d = small_board();
        d.state_dir = root_.dir.string();
        board_ = std::make_unique<BoardChannel>(d);
        EXPECT_EQ(board_->init(), 0);
        nexora_channel *c = board_->chan();
        c->issue->lebio_ops = qtx_lebio_ops;
        qtx_chan_geom &g = c->geom;
        g.block_num_pages = leb_pages;
        g.block_max_bytes = (u64)g.page_size * leb_pages;
        for (u32 l = 0; l < g.num_erase_blocks; l++) qtx_chan_leb_info_reset(c, static_cast<u16>(l));
        // The reserve figures a probe stores.
        g.reduced_write_margin = 300;
        g.readonly_margin = 100;
        g.warning_threshold = 1000;
        g.raw_allowance = 200;
        EXPECT_EQ(qtx_adapter_start_worker(c), 0);
        return c;
    }
    // Drops the log, stops the channel and the model; the state files stay.
    void power_off() {
        drop_log();
        board_.reset();
    }
    void power_cycle(u32 leb_pages = kLebPages) {
        power_off();
        power_on(leb_pages);
    }

    nexora_channel *chan() { return board_->chan(); }
    board &model() { return board_->model(); }
    qtx_log *log() { return log_.get(); }
    qtx_leb &leb(u16 l) { return log_->lebs[l]; }

    // Runs a call that sleeps on a driver thread and gives its result.
    template <class F>
    int on_driver_thread(F f) {
        std::atomic<int> rc{1};
        {
            qtxtest::KThread t([&] { rc = f(); }, "qtx-store");
        }
        return rc.load();
    }

    int erase(u16 l) {
        return on_driver_thread([&] { return qtx_ll_erase_leb(chan(), l, nullptr, 0); });
    }

    // A log over the channel with its own LEB array: 0 or the error of the array or the init.
    int make_log(const qtx_log_format &f = small_format()) {
        drop_log();
        qtx_leb *lebs = nullptr;
        int rc = qtx_leb_array_alloc(chan(), &lebs);
        if (rc) return rc;
        log_ = std::make_unique<qtx_log>();
        rc = qtx_log_init(log_.get(), "data", chan(), lebs, &f, nullptr);
        if (rc) {
            qtx_leb_array_free(chan(), &lebs);
            log_.reset();
            return rc;
        }
        return 0;
    }
    void drop_log() {
        if (!log_) return;
        qtx_leb *lebs = log_->lebs;
        on_driver_thread([&] {
            qtx_log_destroy(log_.get());
            return 0;
        });
        qtx_leb_array_free(chan(), &lebs);
        log_.reset();
    }

    e2e::temp_root root_;
    std::unique_ptr<BoardChannel> board_;
    std::unique_ptr<qtx_log> log_;
};

}  // namespace storetest
