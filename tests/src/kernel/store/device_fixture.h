// Tests of a block device over a formatted channel on the model: the formatter registry set up
// as the module does, format requests run to their end, and a device record whose log is
// attached to the formatted ring the way attach brings it up (header pass, relink, erased list,
// append point behind the newest LEB). A worker kicker keeps the synchronous requests of the
// format thread and the checkpoint from waiting for the worker's idle time-out.
#pragma once
#include <atomic>
#include <memory>

#include "channel/worker.h"
#include "devkit/module.h"
#include "metadata_fixture.h"
#include "store/device.h"
#include "store/format/format.h"
#include "qtx-lrbtree/path.h"
#include "store/map/mdtree.h"

namespace storetest {

// The manufacturing record of the model board: a few MB, far less than a real board's.
constexpr u32 kDefaultMb = 2;
constexpr u32 kMaxMb = 4;

class DeviceTest : public MetadataTest {
  protected:
    void SetUp() override {
        MetadataTest::SetUp();
        ASSERT_EQ(qtx_format_init(), 0);
        ASSERT_EQ(qtx_lrbtree_init_tables(), 0);
    }
    void before_teardown() override {
        qtx_format_cleanup();
        wait_threads();
        drop_device();
        stop_kicker();
    }

    // A board whose erase-block map counts as written, with the capacities of its record.
    nexora_channel *board_on(u32 leb_pages = kLebPages) {
        nexora_channel *c = power_on(leb_pages);
        c->map_dirty = 0;
        c->device->mfg_default_mb = kDefaultMb;
        c->device->mfg_max_mb = kMaxMb;
        start_kicker();
        return c;
    }
    // The device goes, then the board; the files stay.
    void cycle(u32 leb_pages = kLebPages) {
        drop_device();
        stop_kicker();
        power_cycle(leb_pages);
        chan()->map_dirty = 0;
        chan()->device->mfg_default_mb = kDefaultMb;
        chan()->device->mfg_max_mb = kMaxMb;
        start_kicker();
    }

    static qtx_format_request quick_request(u64 sectors = 4096) {
        qtx_format_request r{};
        r.sector_size = kSector;
        r.capacity = sectors;
        r.quick = 1;
        for (u8 i = 0; i < 16; i++) r.volume_id.b[i] = static_cast<u8>(0x30 + i);
        return r;
    }
    // Every formatter thread has ended: no more threads than before the last format started.
    bool threads_gone() { return threads_ < 0 || hostctl::live_threads() <= threads_; }
    void wait_threads() { EXPECT_TRUE(qtxtest::until([&] { return threads_gone(); })); }
    bool detached() {
        return __atomic_load_n(&chan()->client_state.state, __ATOMIC_SEQ_CST) == QTX_CLIENT_DETACHED;
    }
    // A format from its start to the end of its thread: the start's error, or the thread's result.
    int start_format(qtx_format_request *r) {
        threads_ = hostctl::live_threads();
        return qtx_format_start(chan(), r);
    }
    int format(qtx_format_request r = quick_request()) {
        const int rc = start_format(&r);
        if (rc) return rc;
        last_id_ = r.formatter_id;
        EXPECT_TRUE(qtxtest::until([&] { return detached() && threads_gone(); }));
        return chan()->client_result;
    }

    // What the header pass finds: 0, or its error.
    int read_headers(qtx_log_info *info, qtx_leb *lebs) {
        return on_driver_thread([&] { return qtx_log_read_eb_headers(chan(), lebs, info, 4, 0); });
    }

    // A device over the formatted log with its forward map, empty trees when `fresh`, else the
    // map still to be attached: 0 or the first error. The channel's client state is left
    // ATTACHING, as the attach leaves it for its recovery.
    int attach_device(bool fresh = true) {
        drop_device();
        dev_ = std::make_unique<qtx_device>();
        qtx_device *d = dev_.get();
        d->next = d->prev = d;
        qtx_leb *lebs = nullptr;
        int rc = qtx_leb_array_alloc(chan(), &lebs);
        if (rc) return rc;
        qtx_log_info info[4];
        rc = read_headers(info, lebs);
        if (!rc && (chan()->format_changed || info[0].log_id != 1)) rc = -ENODEV;
        if (!rc) {
            info_ = info[0];
            rc = qtx_log_init(&d->log, "data", chan(), lebs, &info[0], d);
        }
        if (rc) {
            qtx_leb_array_free(chan(), &lebs);
            dev_.reset();
            return rc;
        }
        d->lebs = lebs;
        d->log.format.corrupt_count = info[0].corrupt_count;
        qtx_log_set_callbacks(&d->log, &kFailureCallbacks);
        rc = qtx_log_attach_relink(&d->log);
        if (!rc) rc = qtx_log_attach_link(&d->log);
        qtx_append_state &a = chan()->append;
        a.data_start = d->log.sizes.header_bytes;
        a.sector_size = d->log.sizes.sector_size;
        a.packet_size = d->log.sizes.packet_size;
        a.footer_bytes = 0;
        a.footer_mode = QTX_FOOTER_MODE_OFF;
        if (!rc) rc = qtx_mdtree_create(&d->mdtree, &d->log, info_.capacity, info_.capacity);
        if (!rc && fresh) rc = on_driver_thread([&] { return qtx_mdtree_format(d->mdtree); });
        if (!rc && !qtx_transition_state(&chan()->client_state, QTX_CLIENT_ATTACHING, 1, (u32)QTX_CLIENT_DETACHED))
            rc = -EBUSY;
        return rc;
    }
    // The append point behind the newest LEB, as the recovery leaves it.
    void resume_appending() {
        qtx_log *l = &dev_->log;
        ASSERT_NE(l->tail, QTX_LEB_NONE);
        const qtx_log_addr end = qtx_log_addr_make(l->tail, qtx_chan_leb_pages(chan(), l->tail));
        on_driver_thread([&] {
            qtx_log_restore_append_point(l, end);
            return 0;
        });
    }
    void drop_device() {
        if (!dev_) return;
        qtx_log *l = &dev_->log;
        qtx_leb *lebs = dev_->lebs;
        on_driver_thread([&] {
            qtx_mdtree_destroy(&dev_->mdtree);
            qtx_mblk_cache_free(l);
            qtx_log_destroy(l);
            return 0;
        });
        if (lebs) qtx_leb_array_free(chan(), &lebs);
        dev_.reset();
        nexora_channel *c = chan();
        nexora_spin_lock_irqsave(&c->client_state.lock);
        c->client_state.state = QTX_CLIENT_DETACHED;
        nexora_condvar_broadcast(&c->client_state.cv);
        nexora_spin_unlock_irqrestore(&c->client_state.lock);
    }
    qtx_device *dev() { return dev_.get(); }
    qtx_log *dlog() { return &dev_->log; }



    int threads_ = -1;
    u32 last_id_ = 0;
    qtx_log_info info_{};
    std::unique_ptr<qtx_device> dev_;

};

}  // namespace storetest
