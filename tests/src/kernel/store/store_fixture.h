// The store tests' board: a channel brought up by the channel initialisation on a model board whose
// NAND is kept in files of a state directory, with the LEB-level validators and its worker thread
// running, LEBs cut down to a few pages so that they fill quickly, and a log made over it. A power
// cycle stops the channel, drops the model and brings up a new one over the same files.
#pragma once
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_channel.h"
#include "channel/builders.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "channel/lebio.h"
#include "channel/lebmap.h"
#include "channel/worker.h"
#include "devkit/ktime.h"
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

// LEBs opened one after another through the channel's append path the way format opens them:
// each behind an EB header of the format, with sequence numbers by the log's rule unless the plan
// names them. `edit` may change a header area (H bytes) before it is written.
struct opener_plan {
    std::vector<u16> lebs;
    std::vector<u64> seqs;
    qtx_log_format format{};
    qtx_log_sizes sizes{};
    std::function<void(size_t i, u8 *area)> edit;
    size_t next = 0;
};
inline opener_plan *g_plan = nullptr;

inline int plan_open_leb(nexora_channel *chan, u16 *leb, void *header, u32 *header_bytes) {
    opener_plan &p = *g_plan;
    if (p.next >= p.lebs.size()) return -ENOSPC;
    const size_t i = p.next++;
    qtx_eb_header_record *r = nullptr;
    int rc = qtx_eb_header_build(chan, header, p.lebs[i], &p.sizes, &r);
    if (rc) return rc;
    qtx_eb_header_set_format(r, &p.format, p.seqs[i], QTX_LEB_NONE);
    if (p.edit) p.edit(i, static_cast<u8 *>(header));
    *leb = p.lebs[i];
    *header_bytes = p.sizes.header_bytes;
    return 0;
}
inline const qtx_client_ops kPlanOps = [] {
    qtx_client_ops ops{};
    ops.open_append_leb = plan_open_leb;
    return ops;
}();

class StoreTest : public BoardChannelTest {
  protected:
    void SetUp() override {
        BoardChannelTest::SetUp();
        // No erase-block map on the flash: every EB is in service and learns its seed from its
        // own header chunk.
        pellark_load_eb_map = 0;
        // The pipeline's polls and flush timers wait whole ticks: a faster clock keeps the tests
        // short.
        hostctl::clock_set_scale(20.0);
    }
    void TearDown() override {
        power_off();
        BoardChannelTest::TearDown();
    }

    // A channel on a new model over the state directory, running with its worker.
    nexora_channel *power_on(u32 leb_pages = kLebPages) {
        board_desc d = small_board();
        if (board_options) board_options(d);
        d.state_dir = root_.dir.string();
        board_ = std::make_unique<BoardChannel>(d);
        EXPECT_EQ(board_->init(), 0);
        nexora_channel *c = board_->chan();
        c->issue->lebio_ops = qtx_lebio_ops;
        chanboard::store_geometry(c, leb_pages);
        EXPECT_EQ(qtx_adapter_start_worker(c), 0);
        // The worker's first poll tells the client of the channel's state; the tests' clients come
        // after it.
        EXPECT_TRUE(qtxtest::until([&] {
            return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) == board_->state();
        }));
        return c;
    }
    // Drops the log, stops the channel and the model; the state files stay.
    void power_off() {
        stop_kicker();
        drop_log();
        board_.reset();
    }
    void power_cycle(u32 leb_pages = kLebPages) {
        power_off();
        power_on(leb_pages);
    }

    // What a test changes in the board it powers on (kept over power cycles).
    std::function<void(board_desc &)> board_options;

    nexora_channel *chan() { return board_->chan(); }
    board &model() { return board_->model(); }
    qtx_log *log() { return log_.get(); }
    qtx_leb &leb(u16 l) { return log_->lebs[l]; }
    // Whether LEB n is on the log's erased list, read under the log's "qtx_leb" (the reclaim
    // links it there).
    static bool on_erased_list(qtx_log *l, u16 n) {
        nexora_spin_lock(&l->leb_lock);
        bool found = false;
        for (u16 c = l->erased_head; c != QTX_LEB_NONE && !found; c = l->lebs[c].next) found = c == n;
        nexora_spin_unlock(&l->leb_lock);
        return found;
    }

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

    // Erases the LEBs and writes their openers as format does (see opener_plan): 0 or the first
    // error. The channel is left without an append point and without a client.
    int write_openers(const std::vector<u16> &lebs, const qtx_log_format &f = small_format(),
                      std::vector<u64> seqs = {}, std::function<void(size_t, u8 *)> edit = {}) {
        if (seqs.empty()) {
            u64 seq = QTX_LEB_SEQ_FIRST;
            for (size_t i = 0; i < lebs.size(); i++, seq = qtx_leb_seq_after(seq)) seqs.push_back(seq);
        }
        opener_plan plan;
        plan.lebs = lebs;
        plan.seqs = seqs;
        plan.format = f;
        qtx_log_compute_sizes(chan(), f.sector_size, &plan.sizes);
        plan.edit = std::move(edit);
        for (u16 l : lebs)
            if (int rc = erase(l)) return rc;
        g_plan = &plan;
        nexora_channel *c = chan();
        const qtx_client_ops *saved_ops = c->client_ops;
        void *saved_client = c->client;
        qtx_chan_set_client(c, &kPlanOps, nullptr);
        const qtx_pkt_geom geom{0, plan.sizes.sector_size, plan.sizes.packet_size};
        int rc = 0;
        u16 at = c->flush->write_pos.leb;
        for (size_t i = 0; i < lebs.size() && !rc; i++) {
            u16 opened = QTX_LEB_NONE;
            rc = on_driver_thread([&] { return qtx_ll_advance_append_point(c, &geom, at, &opened); });
            if (!rc && opened != lebs[i]) rc = -EIO;
            at = opened;
        }
        if (!rc) {
            u16 closed = 0;
            rc = on_driver_thread([&] { return qtx_ll_close_append_point(c, &geom, at, &closed); });
        }
        qtx_chan_set_client(c, saved_ops, saved_client);
        g_plan = nullptr;
        return rc;
    }

    // The attach steps of the ring over the log: header-read pass, relink by sequence, erased
    // list; the tail becomes the append LEB again. 0 or the first error.
    int attach_ring(qtx_log_info *info = nullptr, u32 entries = 4) {
        qtx_log_info local[4];
        if (!info) {
            info = local;
            entries = 4;
        }
        int rc = on_driver_thread([&] { return qtx_log_read_eb_headers(chan(), log_->lebs, info, entries, 0); });
        if (!rc) rc = qtx_log_attach_relink(log_.get());
        if (!rc) rc = qtx_log_attach_link(log_.get());
        if (!rc && log_->tail != QTX_LEB_NONE &&
            !qtx_leb_func_transition(&leb(log_->tail), log_.get(), QTX_LEB_FUNC_WRITING, 1, (u32)QTX_LEB_FUNC_CLOSED))
            rc = -EIO;
        return rc;
    }

    // Opens the next append LEB the way the media path does when the append LEB is full.
    int advance(u16 *opened) {
        const qtx_pkt_geom geom{0, log_->sizes.sector_size, log_->sizes.packet_size};
        nexora_channel *c = chan();
        const u16 at = c->flush->write_pos.leb;
        return on_driver_thread([&] { return qtx_ll_advance_append_point(c, &geom, at, opened); });
    }

    // The header area of a LEB as the log reads it from the NAND.
    std::vector<u8> read_area(u16 l) {
        const u32 h = log_ ? log_->sizes.header_bytes : 0;
        dbuf b(chan()->geom.page_size);
        qtx_eb_header_record *r = nullptr;
        int rc = on_driver_thread([&] { return qtx_eb_header_read(chan(), b.p, l, &r, 0); });
        EXPECT_EQ(rc, 0) << "header area of LEB " << l;
        return std::vector<u8>(b.p, b.p + h);
    }

    // The channel's submission queues a request and leaves the issue pass to the worker without
    // waking it, so a synchronous call would wait for the worker's idle time-out (a second). The
    // kicker wakes the worker every 200 µs, as the submission's own issue attempt would.
    void start_kicker() {
        if (kicker_) return;
        kicking_ = true;
        nexora_channel *c = chan();
        kicker_ = std::make_unique<qtxtest::KThread>(
            [this, c] {
                while (kicking_) {
                    qtx_worker_kick(c);
                    kqtx_udelay(200);
                }
            },
            "qtx-kick");
    }
    void stop_kicker() {
        kicking_ = false;
        kicker_.reset();
    }

    e2e::temp_root root_;
    std::unique_ptr<BoardChannel> board_;
    std::unique_ptr<qtx_log> log_;

  private:
    std::atomic<bool> kicking_{false};
    std::unique_ptr<qtxtest::KThread> kicker_;
};

}  // namespace storetest
