// A block device over the store tests' board, standing in for attach until attach exists: the
// device record with its log on the model's channel, the metadata block cache, a ring of LEBs
// written with their openers and linked as attach links them, the validity bitmap, the forward
// map created and formatted with the write path's invalidate callback, the log running and an
// append LEB opened. The log's failures are collected. Tests run block requests against it on
// driver threads.
#pragma once
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "devkit/params.h"
#include "store/device.h"
#include "store/io/bio.h"
#include "store/io/read.h"
#include "store/io/write.h"
#include "channel/append.h"
#include "store/map/mblk.h"
#include "store/map/mdtree.h"
#include "store/validity/bitarray.h"
#include "store/validity/vbm.h"
#include "store_fixture.h"

namespace devicetest {

using namespace storetest;

struct device_failures {
    std::atomic<int> calls{0};
    std::atomic<int> reason{0};
};
inline device_failures *g_device_failure = nullptr;

inline const qtx_log_callbacks kDeviceCallbacks = {
    [](qtx_log *, int reason, u64, u64) {
        if (!g_device_failure) return;
        g_device_failure->reason = reason;
        g_device_failure->calls++;
    },
    nullptr, nullptr, nullptr,
};

class DeviceTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(qtx_mblk_cache_create(), 0);
        g_device_failure = &failure_;
        saved_max_blocks_ = max_md_blocks_per_device;
    }
    void TearDown() override {
        // dump_log_on_failure
        if (HasFailure() && getenv("QTX_IO_LOG"))
            for (auto &l : qtxtest::log_matching("")) printf("%s\n", l.c_str());
        drop_device();
        power_off();
        max_md_blocks_per_device = saved_max_blocks_;
        EXPECT_EQ(qtx_mblk_cache_destroy(), 0);
        g_device_failure = nullptr;
        StoreTest::TearDown();
    }

    // The device over a new channel (or the one running): its log with `ring` written and linked,
    // the rest of the channel's LEBs erased and on the erased list, and the append point in the
    // first erased LEB.
    void start_device(const qtx_log_format &f = small_format(), const std::vector<u16> &ring = {1},
                      u32 leb_pages = kLebPages) {
        if (!board_) power_on(leb_pages);
        nexora_channel *c = chan();
        ASSERT_TRUE(qtxtest::until([c] {
            return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) ==
                   __atomic_load_n(&c->chan_state.state, __ATOMIC_ACQUIRE);
        }));
        dev_ = std::make_unique<qtx_device>();
        qtx_device *d = dev_.get();
        std::memset(static_cast<void *>(d), 0, sizeof *d);
        d->next = d->prev = d;
        std::snprintf(d->name, sizeof d->name, "qtxqel%u", 0u);
        nexora_init_spin(&d->stats_lock, "qtx_stats");
        nexora_init_spin(&d->istats_lock, "qtx_istats");
        qtx_state_init(&d->state, QTX_DEV_ATTACHING, "qtx_dev_state");
        d->sector_size = f.sector_size;
        d->block_count = f.capacity;
        d->cache = f.cache;
        d->trim_notes = f.persistent_trim;
        d->atomic_writes = f.atomic_writes;
        qtx_leb *lebs = nullptr;
        ASSERT_EQ(qtx_leb_array_alloc(c, &lebs), 0);
        d->lebs = lebs;
        ASSERT_EQ(qtx_log_init(&d->log, "data", c, lebs, &f, d), 0);
        log_made_ = true;
        qtx_log_set_callbacks(&d->log, &kDeviceCallbacks);

        ASSERT_EQ(write_openers(ring, f), 0);
        qtx_log_info info[4];
        ASSERT_EQ(on_driver_thread([&] { return qtx_log_read_eb_headers(c, lebs, info, 4, 0); }), 0);
        ASSERT_EQ(qtx_log_attach_relink(&d->log), 0);
        ASSERT_EQ(qtx_log_attach_link(&d->log), 0);
        ASSERT_TRUE(qtx_leb_func_transition(&lebs[d->log.tail], &d->log, QTX_LEB_FUNC_WRITING, 1,
                                            (u32)QTX_LEB_FUNC_CLOSED));
        ASSERT_EQ(qtx_vbm_create_bitmap(&d->log), 0);
        ASSERT_EQ(qtx_mdtree_create(&d->mdtree, &d->log, f.capacity, f.capacity), 0);
        ASSERT_EQ(on_driver_thread([&] { return qtx_mdtree_format(d->mdtree); }), 0);
        qtx_mdtree_set_invalidate(d->mdtree, qtx_write_invalidate_range, &d->log);
        // The scans of attach would end here.
        ASSERT_TRUE(qtx_transition_state(&d->log.state, QTX_LOG_RUNNING, 4, (u32)QTX_LOG_SETUP, (u32)QTX_LOG_READING_EBS,
                                         (u32)QTX_LOG_LINKING_EBS, (u32)QTX_LOG_SCANNING));
        ASSERT_TRUE(qtx_transition_state(&d->state, QTX_DEV_RUNNING, 1, (u32)QTX_DEV_ATTACHING));

        // What attach tells the channel of the log's LEBs: data behind the header area, the LEB
        // summary's room kept at the end, no footer pages.
        qtx_append_state &a = c->append;
        a.data_start = d->log.sizes.header_bytes;
        a.footer_bytes = d->log.sizes.summary_bytes;
        a.sector_size = d->log.sizes.sector_size;
        a.packet_size = d->log.sizes.packet_size;
        a.footer_mode = 0;
        const qtx_pkt_geom geom{0, d->log.sizes.sector_size, d->log.sizes.packet_size};
        const u16 at = c->flush->write_pos.leb;
        u16 opened = QTX_LEB_NONE;
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_advance_append_point(c, &geom, at, &opened); }), 0);
        ASSERT_NE(opened, QTX_LEB_NONE);
    }

    void drop_device() {
        if (!dev_) return;
        qtx_device *d = dev_.get();
        if (log_made_) {
            qtx_mdtree_destroy(&d->mdtree);
            EXPECT_EQ(qtx_sparse_bitmap_destroy(&d->log.valid_bits), 0);
            if (d->log.mblk) {
                EXPECT_EQ(qtx_mblk_cache_free(&d->log), 0);
            }
            on_driver_thread([&] {
                qtx_log_destroy(&d->log);
                return 0;
            });
        }
        qtx_leb *lebs = d->lebs;
        if (lebs) qtx_leb_array_free(chan(), &lebs);
        nexora_destroy_spin(&d->stats_lock);
        nexora_destroy_spin(&d->istats_lock);
        dev_.reset();
        log_made_ = false;
    }

    qtx_device *dev() { return dev_.get(); }
    qtx_log *dlog() { return &dev_->log; }
    u32 sector() const { return dev_->sector_size; }

    // Synchronous transfers on a driver thread.
    int write_blocks(u64 first, u64 count, const void *data) {
        return on_driver_thread([&] { return qtx_blk_write_blocks(dev(), first, count, data); });
    }
    int read_blocks(u64 first, u64 count, void *data) {
        return on_driver_thread([&] { return qtx_blk_read_blocks(dev(), first, count, data); });
    }

    // What a block request's callback saw.
    struct done_rec {
        std::atomic<int> calls{0};
        std::atomic<int> status{1};
        std::atomic<u64> bytes{0};
    };
    static void on_done(kqtx_bio *bio, u64 bytes, int status) {
        auto *r = static_cast<done_rec *>(bio->arg);
        if (bio->sgl->num_mapped) kqtx_sgl_dma_unmap(bio->sgl);
        r->bytes = bytes;
        r->status = status;
        r->calls++;
    }
    // A block request of `count` blocks over `buf` (none: no list), taken, filled and submitted
    // from a driver thread; the callback records into `rec`. The submission's result; -ENOMEM when
    // no request could be had.
    static int submit_bio(qtx_device *d, u8 op, u64 first, u64 count, void *buf, u32 flags, done_rec *rec,
                          u64 length = ~0ull) {
        kqtx_bio *bio = kqtx_bio_alloc(d);
        if (!bio) return -ENOMEM;
        bio->op = op;
        bio->flags = flags;
        bio->first_block = first;
        bio->length = length == ~0ull ? count * d->sector_size : length;
        bio->done = on_done;
        bio->arg = rec;
        if (buf && count) {
            EXPECT_EQ(kqtx_sgl_map_bytes(bio->sgl, buf, static_cast<u32>(count * d->sector_size)), 0);
            EXPECT_GT(kqtx_sgl_dma_map(bio->sgl, bio->dma,
                                       op == KQTX_BIO_READ ? KQTX_DMA_FROM_DEVICE : KQTX_DMA_TO_DEVICE),
                      0);
        }
        return kqtx_bio_submit(bio);
    }
    int submit(u8 op, u64 first, u64 count, void *buf, u32 flags, done_rec *rec, u64 length = ~0ull) {
        return on_driver_thread([&] { return submit_bio(dev(), op, first, count, buf, flags, rec, length); });
    }
    // Waits for the callback: its status.
    int wait_done(done_rec &rec) {
        EXPECT_TRUE(qtxtest::until([&] { return rec.calls.load() > 0; }));
        return rec.status.load();
    }

    // The bytes block `lba` holds after write number `gen` of it.
    static void fill_block(u8 *p, u32 bytes, u64 lba, u32 gen) {
        for (u32 i = 0; i < bytes; i++) p[i] = static_cast<u8>(lba * 31 + gen * 101 + i * 7 + (i >> 8));
    }

    // Valid packets over the log's LEBs, and what the forward map says is mapped.
    u64 valid_sum() {
        u64 sum = 0;
        const qtx_log *l = dlog();
        for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++)
            sum += __atomic_load_n(&l->lebs[i].valid, __ATOMIC_SEQ_CST);
        return sum;
    }
    u64 mapped() { return qtx_mdtree_sum_subtrees(dev()->mdtree); }

    // The forward map's mapped runs over the device, as (first block, position, length).
    struct run {
        u64 first, position, count;
    };
    std::vector<run> runs(u64 first = 0, u64 count = 0) {
        std::vector<run> out;
        if (!count) count = dev()->block_count - first;
        static const qtx_lrbtree_ops ops = {
            [](u64 f, u64 n, void *arg, u64 pos, qtx_lrbtree_entry_copy *) {
                static_cast<std::vector<run> *>(arg)->push_back(run{f, pos, n});
                return 0;
            },
            nullptr, nullptr};
        const int rc = on_driver_thread([&] { return qtx_mdtree_for_each_range(dev()->mdtree, first, count, &ops, &out, 0); });
        EXPECT_TRUE(rc == 0 || rc == -ENOENT) << rc;
        return out;
    }
    // Packets of each LEB that the forward map names, the runs cut where the ring goes on.
    std::vector<u64> mapped_per_leb() {
        qtx_log *l = dlog();
        std::vector<u64> per(chan()->geom.num_erase_blocks, 0);
        for (const run &r : runs()) {
            u64 pos = r.position, left = r.count;
            while (left) {
                const u16 leb = qtx_log_position_leb(l, pos);
                const u32 p = qtx_log_position_packet(l, pos);
                const u64 room = qtx_log_leb_packets(l, leb) - p;
                const u64 n = left < room ? left : room;
                per[leb] += n;
                left -= n;
                pos = qtx_log_position_advance(l, pos, n);
            }
        }
        return per;
    }
    std::vector<u64> valid_per_leb() {
        std::vector<u64> per(chan()->geom.num_erase_blocks, 0);
        for (u32 i = 0; i < per.size(); i++) per[i] = __atomic_load_n(&dlog()->lebs[i].valid, __ATOMIC_SEQ_CST);
        return per;
    }
    // Removes the mappings of the blocks as a discard does.
    int trim(u64 first, u64 count) {
        return on_driver_thread([&] {
            qtx_invalidate_arg arg{};
            u64 delta = 0;
            return qtx_mdtree_update_range(dev()->mdtree, first, count, 0, QTX_LRBTREE_TRIM_ALL, &delta, &arg);
        });
    }
    qtx_dev_stats stats() {
        nexora_spin_lock(&dev()->stats_lock);
        qtx_dev_stats s = dev()->stats;
        nexora_spin_unlock(&dev()->stats_lock);
        return s;
    }

    device_failures failure_;
    std::unique_ptr<qtx_device> dev_;
    bool log_made_ = false;
    int saved_max_blocks_ = 0;
};

}  // namespace devicetest
