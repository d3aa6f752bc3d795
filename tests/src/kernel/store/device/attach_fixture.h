// The attach tests' board: the store tests' channel on the model, with the module-wide pieces a
// block device needs (the attach lock and list, the metadata descriptor cache), and helpers that
// attach and detach the channel's device on a driver thread, write a log image the way a written
// device leaves it, and power the board off and on over the same NAND files.
//
// Images come from the log-image fixture: data packets appended through the channel behind EB
// headers of the image's format. A power cycle without a detach is an unclean stop.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "adapter/layer.h"
#include "agents/destage/destager.h"
#include "agents/groom/gc.h"
#include "agents/scanner/scanner.h"
#include "devkit/params.h"
#include "log_image.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/device/internal.h"
#include "devkit/module.h"
#include "qtx-lrbtree/path.h"
#include "store/checkpoint.h"
#include "store/format/format.h"
#include "store/io/bio.h"
#include "store/map/mblk.h"
#include "store/map/mdtree.h"
#include "store/validity/vbm.h"

namespace storetest {

using qtxtest::log_matching;

class AttachTest : public LogImageTest {
  protected:
    static constexpr u32 kPacketsPerWrite = 8;
    void SetUp() override {
        LogImageTest::SetUp();
        ASSERT_EQ(qtx_mblk_cache_create(), 0);
        nexora_condvar_init(&qtx_attach_cv, "qtx_attach_cv");
        nexora_init_spin(&qtx_attach_lk, "qtx_attach_lk");
        qtx_device_list_init();
        qtx_auto_attach_pending = 0;
        // The module's storage-interface step: an attach that exports the device starts its
        // SCSI logical unit.
        ASSERT_EQ(kqtx_init_storage_interface(), 0);
        saved_auto_ = auto_attach;
        saved_parallel_ = parallel_attach;
        saved_cache_ = auto_attach_cache;
    }
    void TearDown() override {
        // QTX_ATTACH_LOG=1 prints the driver's log of a failed test.
        if (HasFailure() && getenv("QTX_ATTACH_LOG"))
            for (auto &l : log_matching("")) printf("%s\n", l.c_str());
        if (board_ && device()) {
            EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        LogImageTest::power_off();
        kqtx_teardown_storage_interface();
        auto_attach = saved_auto_;
        parallel_attach = saved_parallel_;
        auto_attach_cache = saved_cache_;
        nexora_condvar_destroy(&qtx_attach_cv);
        nexora_destroy_spin(&qtx_attach_lk);
        EXPECT_EQ(qtx_mblk_cache_destroy(), 0);
        LogImageTest::TearDown();
    }

    // The board and its channel. The tests' boards keep no stored erase-block map; the channel
    // is told it has one, as a probe that loaded the map leaves it.
    // The manufacturing record gives the capacities, a few MB as the model board holds.
    nexora_channel *board_on() {
        nexora_channel *c = power_on_image();
        c->map_dirty = 0;
        c->device->mfg_default_mb = 2;
        c->device->mfg_max_mb = 4;
        return c;
    }
    // An unclean stop: the model goes without a detach; the NAND files stay. A device attached
    // then is forgotten as the host forgets it, its memory left to the test's heap.
    void power_cut() {
        if (board_ && device()) stop_agents();
        if (board_ && device()) {
            nexora_spin_lock(&qtx_attach_lk);
            host_list *n = reinterpret_cast<host_list *>(device());
            n->prev->next = n->next;
            n->next->prev = n->prev;
            nexora_spin_unlock(&qtx_attach_lk);
        }
        stop_kicker();
        StoreTest::power_off();
        board_on();
    }

    // The agents of a device the power leaves behind end as the power loss ends them: the log
    // counts as failed, so that they stop without issuing anything more. The device is claimed
    // as a detach claims it, so a failure detach the dying channel started stands aside; one
    // that claimed it first tears the record down itself, and is waited out instead. Whether the
    // record is still there to forget is its caller's question afterwards.
    void stop_agents() {
        qtx_device *d = device();
        if (!d) return;
        if (kqtx_test_and_set_bit(qtx_dev::kBitDetaching, &d->flags)) {
            EXPECT_TRUE(qtxtest::until([&] { return device() != d; }, 150)) << "the failure detach under way did not end";
            return;
        }
        qtx_log *l = &d->log;
        nexora_spin_lock_irqsave(&l->state.lock);
        __atomic_store_n(&l->state.state, (u32)QTX_LOG_UNRECOVERABLE_ERROR, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&l->state.cv);
        nexora_spin_unlock_irqrestore(&l->state.lock);
        on_driver_thread([&] {
            qtx_scan_selector_stop(l);
            qtx_scanner_stop(l);
            qtx_gc_halt(l);
            qtx_destager_stop(l);
            return 0;
        });
    }

    int attach(u32 index = 0, u32 options = 0) {
        return on_driver_thread([&] { return qtx_attach(chan(), index, options); });
    }
    int detach(u32 options = 0) {
        qtx_device *d = device();
        return on_driver_thread([&] { return qtx_detach(d, options); });
    }
    qtx_device *device() { return qtx_chan_device(chan()); }
    u32 client_state() { return __atomic_load_n(&chan()->client_state.state, __ATOMIC_SEQ_CST); }
    nexora_nand_device *pipeline() { return board_->dev(); }

    // Nothing of the device is left on the channel or the list.
    void expect_released() {
        EXPECT_EQ(client_state(), (u32)QTX_CLIENT_DETACHED);
        EXPECT_EQ(chan()->client_device, nullptr);
        EXPECT_EQ(chan()->attached, 0u);
        EXPECT_EQ(chan()->client_name, nullptr);
        EXPECT_EQ(chan()->claim_count, 0u);
        EXPECT_EQ(qtx_chan_client_ops(chan()), nullptr);
        EXPECT_EQ(qtx_device_list.next, &qtx_device_list);
    }

    // A written log, as the board holds it after the writes: the image's LEBs closed, the log the
    // image was written through gone, the board powered off and on.
    void finish_image() {
        const qtx_pkt_geom g = geom();
        const u16 tail = write_pos().leb;
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_close_append_point(chan(), &g, tail, nullptr); }), 0);
        ASSERT_TRUE(model().errors().empty()) << model().errors().front();
        power_cut();
    }
    // Data packets of `runs` {LBA, count}, in order, each run's sectors of the address pattern; the
    // newest packet of every LBA is what the device must map.
    void write_runs(const std::vector<std::pair<u64, u32>> &runs) {
        for (auto [lba, n] : runs)
            for (u32 done = 0; done < n;) {
                // A LEB holds D data packets (room for its summary stays free); the rest of it
                // is left as a written LEB leaves it, and the next packet opens the next LEB.
                const u32 D = log()->data_packets;
                // At a LEB's end the next packet opens the next LEB.
                const u32 at = write_pos().offset >= leb_bytes() ? 0 : (write_pos().offset - H()) / P();
                if (at >= D) {
                    fill_to_page_end(QTX_LOG_ENTRY_FILL);
                    next_leb();
                    continue;
                }
                const u32 k = std::min({n - done, kPacketsPerWrite, D - at});
                const size_t from = expected.size();
                packets(0x90, k, lba + done);
                for (size_t i = from; i < expected.size(); i++) newest[lba + done + (i - from)] = expected[i].at;
                done += k;
            }
    }

    // Every LBA the image wrote maps to its newest packet, that packet is valid, and the map holds
    // nothing else but the store's own sectors (each one valid packet).
    void expect_map_matches() {
        qtx_device *d = device();
        ASSERT_NE(d, nullptr);
        qtx_log *l = &d->log;
        const u32 H = l->sizes.header_bytes, P = l->sizes.packet_size;
        for (auto &[lba, at] : newest) {
            const u32 packet = (at.offset - H) / P;
            EXPECT_EQ(lookup(lba), qtx_log_position_make(l, at.leb, packet)) << "LBA " << lba;
            EXPECT_EQ(qtx_vbm_test_bit(l, at.leb, packet), 1) << "LBA " << lba;
        }
        EXPECT_EQ(mapped(), newest.size());
        u64 valid = 0;
        for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++) valid += l->lebs[i].valid;
        EXPECT_EQ(valid, newest.size() + own_mapped()) << "only the newest packets are valid";
    }

    // The position the device's forward map gives an LBA, 0 when unmapped.
    u64 lookup(u64 lba) {
        struct found {
            u64 lba, pos = 0;
        } f{lba};
        qtx_lrbtree_ops ops{};
        ops.on_data_range = [](u64 first, u64, void *arg, u64 position, qtx_lrbtree_entry_copy *) {
            auto *x = static_cast<found *>(arg);
            x->pos = position + (x->lba - first);
            return 0;
        };
        EXPECT_EQ(qtx_mdtree_for_each_range(device()->mdtree, lba, 1, &ops, &f, 0), 0);
        return f.pos;
    }
    // Sectors of the device's blocks the map holds; the store's own (the parameter store's among
    // them) are counted apart.
    u64 mapped() { return qtx_mdtree_sum_subtrees(device()->mdtree) - own_mapped(); }
    // Valid packets over every LEB of the log.
    u64 valid_packets() {
        qtx_log *l = &device()->log;
        u64 n = 0;
        for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++)
            n += __atomic_load_n(&l->lebs[i].valid, __ATOMIC_SEQ_CST);
        return n;
    }
    // LEB-ready notes the LEBs keep as their newest (each one valid packet), of them those lying
    // in `in` when it names a LEB.
    u64 ready_notes(u16 in = QTX_LEB_NONE) {
        qtx_log *l = &device()->log;
        u64 n = 0;
        for (u32 i = 0; i < (l->channel->geom.num_erase_blocks & 0xFFFFu); i++) {
            const qtx_log_position pos = __atomic_load_n(&l->lebs[i].note_pos, __ATOMIC_SEQ_CST);
            if (pos != QTX_LOG_POSITION_NONE && pos >= QTX_LOG_POSITION_BASE &&
                (in == QTX_LEB_NONE || qtx_log_position_leb(l, pos) == in))
                n++;
        }
        return n;
    }
    u64 own_mapped() {
        u64 n = 0;
        qtx_lrbtree_ops ops{};
        ops.on_data_range = [](u64, u64 count, void *arg, u64, qtx_lrbtree_entry_copy *) {
            *static_cast<u64 *>(arg) += count;
            return 0;
        };
        EXPECT_EQ(qtx_mdtree_for_each_range(device()->mdtree, QTX_MDTREE_SYS_FIRST,
                                            QTX_MDTREE_SYS_END - QTX_MDTREE_SYS_FIRST, &ops, &n, 0),
                  0);
        return n;
    }

    std::map<u64, qtx_log_addr> newest;

  private:
    int saved_auto_ = 1, saved_parallel_ = 1, saved_cache_ = 1;
};

// A formatted board and a device attached over it: format as the control interface starts it,
// block writes and reads through the device's request paths, and the sectors every write
// acknowledged, to compare with what the device reads back.
class FormattedTest : public AttachTest {
  protected:
    void SetUp() override {
        AttachTest::SetUp();
        ASSERT_EQ(qtx_format_init(), 0);
        ASSERT_EQ(qtx_lrbtree_init_tables(), 0);
    }
    void TearDown() override {
        if (board_ && device()) {
            EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        qtx_format_cleanup();
        AttachTest::TearDown();
    }

    // A quick format of `sectors` 512-byte sectors, run to the end of its thread: its result.
    int format(u64 sectors = 2048, u8 fast_rescan = 0) {
        if (!board_) board_on();
        qtx_format_request r{};
        r.sector_size = kSector;
        r.capacity = sectors;
        r.quick = 1;
        r.fast_rescan = fast_rescan;
        for (u8 i = 0; i < 16; i++) r.volume_id.b[i] = static_cast<u8>(0x30 + i);
        if (format_options) format_options(r);
        const int threads = hostctl::live_threads();
        const int rc = on_driver_thread([&] { return qtx_format_start(chan(), &r); });
        if (rc) return rc;
        // A quick format on a loaded machine (the sweeps run many beside each other) can take
        // longer than the default bound; the wait ends as soon as the thread is done.
        EXPECT_TRUE(qtxtest::until(
            [&] { return client_state() == QTX_CLIENT_DETACHED && hostctl::live_threads() <= threads; }, 120));
        sectors_.clear();
        return chan()->client_result;
    }

    // The bytes of sector `lba` in write generation `gen`.
    static void fill(u8 *p, u64 lba, u32 gen) {
        for (u32 i = 0; i < kSector; i++) p[i] = static_cast<u8>(lba * 7 + gen * 31 + i + (i >> 7) * lba);
    }
    // Writes `count` sectors from `lba` in one request; an acknowledged write is remembered.
    int write(u64 lba, u32 count, u32 gen = 1) {
        dbuf b(size_t{count} * kSector);
        for (u32 k = 0; k < count; k++) fill(b.p + size_t{k} * kSector, lba + k, gen);
        qtx_device *d = device();
        const int rc = on_driver_thread([&] { return qtx_blk_write_blocks(d, lba, count, b.p); });
        if (rc == 0) remember(lba, count, b.p);
        return rc;
    }
    // The same write as one block request with the request flags given (KQTX_BIO_KEEP added).
    int write_flagged(u64 lba, u32 count, u32 gen, u32 flags) {
        dbuf b(size_t{count} * kSector);
        for (u32 k = 0; k < count; k++) fill(b.p + size_t{k} * kSector, lba + k, gen);
        const int rc = write_bio(device(), lba, b.p, count, flags);
        if (rc == 0) remember(lba, count, b.p);
        return rc;
    }
    // One write block request of `count` sectors from `p`, submitted and waited for on a driver
    // thread: its result.
    int write_bio(qtx_device *d, u64 lba, const u8 *p, u32 count, u32 flags) {
        return on_driver_thread([&] {
            kqtx_bio *bio = kqtx_bio_alloc(d);
            if (!bio) return -ENOMEM;
            bio->op = KQTX_BIO_WRITE;
            bio->flags = KQTX_BIO_KEEP | flags;
            bio->first_block = lba;
            bio->length = u64{count} * kSector;
            int rc = kqtx_sgl_map_bytes(bio->sgl, const_cast<u8 *>(p), static_cast<u32>(bio->length));
            if (!rc) {
                const int m = kqtx_sgl_dma_map(bio->sgl, bio->dma, KQTX_DMA_TO_DEVICE);
                rc = m < 0 ? m : 0;
            }
            if (!rc) {
                kqtx_bio_submit(bio);
                rc = kqtx_bio_wait(bio);
                kqtx_sgl_dma_unmap(bio->sgl);
            }
            kqtx_bio_free(bio);
            return rc;
        });
    }
    void remember(u64 lba, u32 count, const u8 *p) {
        for (u32 k = 0; k < count; k++) sectors_[lba + k] = std::vector<u8>(p + size_t{k} * kSector, p + size_t{k + 1} * kSector);
    }
    // Every acknowledged sector reads back as written, and the map holds no other sector.
    void expect_sectors() {
        qtx_device *d = device();
        ASSERT_NE(d, nullptr);
        dbuf b(kSector);
        for (auto &[lba, bytes] : sectors_) {
            std::memset(b.p, 0xEE, kSector);
            ASSERT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(d, lba, 1, b.p); }), 0) << "LBA " << lba;
            EXPECT_EQ(std::memcmp(b.p, bytes.data(), kSector), 0) << "LBA " << lba;
        }
        EXPECT_EQ(mapped(), sectors_.size());
    }
    // A varied workload: runs, single sectors, overwrites and a run over several LEBs.
    void write_workload(u32 gen = 1) {
        ASSERT_EQ(write(0, 16, gen), 0);
        ASSERT_EQ(write(500, 1, gen), 0);
        ASSERT_EQ(write(100, 64, gen), 0);
        ASSERT_EQ(write(4, 4, gen + 1), 0);
        ASSERT_EQ(write(120, 8, gen + 1), 0);
        for (u64 lba = 1000; lba < 1300; lba += 32) ASSERT_EQ(write(lba, 32, gen), 0);
        ASSERT_EQ(write(1010, 3, gen + 2), 0);
    }

    // Appends a checkpoint start, and behind it in a fresh LEB a header of `version` and an end
    // (naming no start EB when asked, and the start EB's sequence number moved by `seq_shift`),
    // through the attached device's log, as the checkpoint writer lays them out but with no blocks
    // other than `blocks` ({address, 4096 bytes}, put between the header and the end).
    using crafted_blocks = std::vector<std::pair<u64, std::vector<u8>>>;
    void write_bad_checkpoint(u32 version, bool no_start_eb, u64 seq_shift = 0, const crafted_blocks &blocks = {}) {
        qtx_log *l = &device()->log;
        auto header = [](u8 *r, u8 type, u64 address) { put_header(r, type, address); };
        auto note = [&](const u8 *rec, u32 bytes, qtx_log_addr *at) {
            return on_driver_thread([&] { return qtx_ll_append_note(&l->note, rec, bytes, 0, at, nullptr); });
        };
        u8 start[QTX_LOG_CKPT_START_BYTES] = {};
        header(start, QTX_LOG_ENTRY_CKPT_START, QTX_CKPT_START_ADDRESS);
        qtx_log_addr at{};
        ASSERT_EQ(note(start, sizeof start, &at), 0);
        u16 start_eb = QTX_LEB_NONE;
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_advance_append_point(chan(), &l->note.geom, at.leb, &start_eb); }),
                  0);
        const u64 seq = l->lebs[start_eb].sequence + seq_shift;
        u8 head[QTX_LOG_CKPT_HEADER_BYTES] = {};
        header(head, QTX_LOG_ENTRY_CKPT_HEADER, QTX_CKPT_HEADER_ADDRESS);
        head[QTX_CKPT_VERSION_OFFSET] = static_cast<u8>(version);
        head[QTX_CKPT_VERSION_OFFSET + 1] = static_cast<u8>(version >> 8);
        ASSERT_EQ(note(head, sizeof head, nullptr), 0);
        const qtx_log_sizes &z = l->sizes;
        const qtx_pkt_geom mblk_geom{(u64)z.header_bytes2 | (u64)z.summary_bytes2 << 32, z.mblk_bytes, z.mblk_entry_bytes};
        for (const auto &[address, bytes] : blocks) {
            ASSERT_EQ(bytes.size(), size_t{QTX_MBLK_BYTES});
            dbuf data(QTX_MBLK_BYTES);
            std::memcpy(data.p, bytes.data(), QTX_MBLK_BYTES);
            ASSERT_EQ(on_driver_thread([&] {
                          nexora_ioctx *ctx = qtx_request_get(chan(), QTX_REQ_WAIT);
                          if (!ctx) return -ENOMEM;
                          pellark_request *r = ctx->request;
                          qtx_ll_request_init_append(r, QTX_SYNC_MODE_KEEP);
                          qtx_ll_request_set_packets(r, &mblk_geom, QTX_MBLK_PACKET_TYPE, 1, address);
                          if (qtx_sgl_map_buffer(chan(), &r->sgl, data.p, QTX_MBLK_BYTES)) {
                              qtx_request_put(r);
                              return -EFAULT;
                          }
                          return qtx_ll_issue(ctx, nullptr, nullptr);
                      }),
                      0);
        }
        u8 end[QTX_LOG_CKPT_END_BYTES] = {};
        header(end, QTX_LOG_ENTRY_CKPT_END, QTX_CKPT_END_ADDRESS);
        const u16 named = no_start_eb ? QTX_LEB_NONE : start_eb;
        end[QTX_CKPT_END_START_OFFSET] = static_cast<u8>(named);
        end[QTX_CKPT_END_START_OFFSET + 1] = static_cast<u8>(named >> 8);
        end[QTX_CKPT_END_NOTE_OFFSET] = static_cast<u8>(at.leb);
        end[QTX_CKPT_END_NOTE_OFFSET + 1] = static_cast<u8>(at.leb >> 8);
        for (u32 i = 0; i < 8; i++) end[QTX_CKPT_END_SEQ_OFFSET + i] = static_cast<u8>(seq >> (8 * i));
        qtx_log_addr end_at{};
        ASSERT_EQ(note(end, sizeof end, &end_at), 0);
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_close_append_point(chan(), &l->note.geom, end_at.leb, nullptr); }),
                  0);
    }

    std::map<u64, std::vector<u8>> sectors_;
    // Options a test's formats add to the request (fast rescan, persistent trim, atomic writes).
    std::function<void(qtx_format_request &)> format_options;
};

}  // namespace storetest
