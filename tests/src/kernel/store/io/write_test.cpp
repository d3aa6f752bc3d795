// The write path: a write appended as packets at the append point and recorded in the forward map
// and the validity bitmap; write modes; log space; statistics; a forward-map failure failing the
// log; valid counts against the forward map's view under overwrites and trims.
#include <map>
#include <random>

#include "channel/flush.h"
#include "device_fixture.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/validity/pstate.h"

namespace {

using namespace devicetest;

class WriteTest : public DeviceTest {
  protected:
    // The bytes of a packet in the log, its header first.
    std::vector<u8> raw(u16 leb, u32 offset, u32 bytes) {
        dbuf b(bytes);
        const int rc = on_driver_thread(
            [&] { return qtx_ll_read_raw(chan(), qtx_log_addr{offset, leb, 0}, b.p, bytes, 0); });
        EXPECT_EQ(rc, 0);
        return std::vector<u8>(b.p, b.p + bytes);
    }
};

TEST_F(WriteTest, OneBlockBecomesOnePacketAtTheAppendPoint) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    qtx_log *l = dlog();
    const u32 h = l->sizes.header_bytes, p = l->sizes.packet_size;
    const qtx_log_addr at = chan()->flush->write_pos;
    // Packets lie on their grid behind the header area.
    const u32 expect_offset = h + (at.offset - h + p - 1) / p * p;
    const u64 valid_before = __atomic_load_n(&l->lebs[at.leb].valid, __ATOMIC_SEQ_CST);

    dbuf w(sector());
    fill_block(w.p, sector(), 77, 1);
    done_rec rec;
    ASSERT_EQ(submit(KQTX_BIO_WRITE, 77, 1, w.p, 0, &rec), 0);
    ASSERT_EQ(wait_done(rec), 0);
    EXPECT_EQ(rec.bytes.load(), sector());

    const std::vector<run> m = runs();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].first, 77u);
    EXPECT_EQ(m[0].count, 1u);
    EXPECT_EQ(m[0].position, qtx_log_position_make(l, at.leb, (expect_offset - h) / p));
    EXPECT_EQ(chan()->flush->write_pos.leb, at.leb);
    EXPECT_EQ(chan()->flush->write_pos.offset, expect_offset + p);
    EXPECT_EQ(__atomic_load_n(&l->lebs[at.leb].valid, __ATOMIC_SEQ_CST), valid_before + 1);
    EXPECT_EQ(qtx_vbm_test_bit(l, at.leb, (expect_offset - h) / p), 1);

    // The packet header names the data packet type and the block; the sector follows it.
    const std::vector<u8> pk = raw(at.leb, expect_offset, p);
    const u32 hb = p - sector();
    EXPECT_EQ(pk[0], 0x90);
    const u64 addr = (u64)pk[1] << 48 | (u64)(pk[2] | pk[3] << 8) << 32 |
                     (u64)(pk[4] | pk[5] << 8 | pk[6] << 16 | (u64)pk[7] << 24);
    EXPECT_EQ(addr, 77u);
    EXPECT_EQ(std::memcmp(pk.data() + hb, w.p, sector()), 0);

    const qtx_dev_stats s = stats();
    EXPECT_EQ(s.writes, 1u);
    EXPECT_EQ(s.bytes_written, sector());
    EXPECT_EQ(s.writes_in_flight, 0u);
    EXPECT_EQ(s.reserved_blocks, 0u);
    EXPECT_EQ(qtx_inflight_find_overlap(&l->inflight, 0, dev()->block_count, nullptr), 0u);
}

// A caller holds the forward map while it waits for a read of the channel that completes after a
// write: the write's completion must not wait for the map on the completing thread, or neither
// ever completes (without that, this test hangs until the harness's time limit). The read comes
// back while the map is held, the write is acknowledged only once the holder lets the map go,
// and then it is in the map.
TEST_F(WriteTest, AWriteCompletionNeverWaitsForTheMapACallerHoldsWhileItWaits) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    qtx_mdtree *map = dev()->mdtree;
    dbuf w(sector()), r(sector());
    fill_block(w.p, sector(), 40, 1);
    done_rec rec;
    int read_rc = 1;
    bool acked_while_held = true;
    u32 waiting_while_held = 0;
    ASSERT_EQ(on_driver_thread([&] {
                  qtx_mdtree_lock(map);
                  int rc = submit_bio(dev(), KQTX_BIO_WRITE, 40, 1, w.p, 0, &rec);
                  // The channel has completed the write's request: its map step waits for the holder.
                  if (!rc && !qtxtest::until([&] { return qtx_mdtree_steps_waiting(map) == 1; }))
                      rc = -ETIMEDOUT;
                  if (!rc)
                      read_rc = qtx_ll_read_raw(chan(), qtx_log_addr{0, 1, 0}, r.p, sector(), 0);
                  acked_while_held = rec.calls.load() > 0;
                  waiting_while_held = qtx_mdtree_steps_waiting(map);
                  qtx_mdtree_unlock(map);
                  return rc;
              }),
              0);
    EXPECT_EQ(read_rc, 0);
    EXPECT_FALSE(acked_while_held) << "a write was acknowledged before the map had it";
    EXPECT_EQ(waiting_while_held, 1u);
    ASSERT_EQ(wait_done(rec), 0);
    EXPECT_EQ(qtx_mdtree_steps_waiting(map), 0u);
    const std::vector<run> m = runs();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].first, 40u);
    dbuf back(sector());
    ASSERT_EQ(read_blocks(40, 1, back.p), 0);
    EXPECT_EQ(std::memcmp(back.p, w.p, sector()), 0);
}

// The statistics are final when the callback runs: its request may be reused at once.
TEST_F(WriteTest, StatisticsAreTakenBeforeTheRequestCompletes) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    struct seen {
        qtx_device *dev;
        std::atomic<int> calls{0};
        qtx_dev_stats at_callback{};
    } s{dev()};
    dbuf w(3 * sector());
    ASSERT_EQ(on_driver_thread([&] {
                  kqtx_bio *bio = kqtx_bio_alloc(dev());
                  bio->op = KQTX_BIO_WRITE;
                  bio->first_block = 300;
                  bio->length = 3 * sector();
                  bio->arg = &s;
                  bio->done = [](kqtx_bio *b, u64, int) {
                      auto *ss = static_cast<seen *>(b->arg);
                      nexora_spin_lock(&ss->dev->stats_lock);
                      ss->at_callback = ss->dev->stats;
                      nexora_spin_unlock(&ss->dev->stats_lock);
                      ss->calls++;
                  };
                  kqtx_sgl_map_bytes(bio->sgl, w.p, 3 * sector());
                  kqtx_sgl_dma_map(bio->sgl, bio->dma, KQTX_DMA_TO_DEVICE);
                  return kqtx_bio_submit(bio);
              }),
              0);
    ASSERT_TRUE(qtxtest::until([&] { return s.calls.load() == 1; }));
    EXPECT_EQ(s.at_callback.bytes_written, 3u * sector());
    EXPECT_EQ(s.at_callback.writes_in_flight, 0u);
    EXPECT_EQ(s.at_callback.reserved_blocks, 0u);
}

TEST_F(WriteTest, WriteModesRefuseOrThrottle) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    // Ticks of real length: a refused write fits into one.
    hostctl::clock_set_scale(1.0);
    dbuf w(sector());
    struct row {
        const char *what;
        u32 mode;
        u32 flags;       // device flags
        u32 bio_flags;
        u64 since_last;  // microseconds since the last reduced-mode write; 0: none before
        int submit;
        int status;
    };
    const row rows[] = {
        {"read-only mode", QTX_WRITE_MODE_READ_ONLY, 0, 0, 0, -EROFS, -EROFS},
        {"read-only device", QTX_WRITE_MODE_NORMAL, QTX_DEV_FLAG_READ_ONLY, 0, 0, -EROFS, -EROFS},
        {"reduced, no sleep, 500 us after the last", QTX_WRITE_MODE_REDUCED, 0, KQTX_BIO_NOWAIT, 500, -EBUSY, -EBUSY},
        {"reduced, no sleep, 1500 us after the last", QTX_WRITE_MODE_REDUCED, 0, KQTX_BIO_NOWAIT, 1500, 0, 0},
        {"reduced, may sleep, right after the last", QTX_WRITE_MODE_REDUCED, 0, 0, 1, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        dev()->write_mode = r.mode;
        dev()->flags = r.flags;
        // The clock moves in whole ticks: a refusal is looked for while the write falls into
        // the tick its predecessor was given.
        u64 now = 0;
        qtx_dev_stats before{};
        done_rec rec;
        int rc = 1;
        for (int attempt = 0; attempt < 50; attempt++) {
            now = nexora_getmicrotime();
            dev()->last_reduced_write_us = r.since_last ? now - r.since_last : 0;
            before = stats();
            rec.calls = 0;
            rc = submit(KQTX_BIO_WRITE, 40, 1, w.p, r.bio_flags, &rec);
            wait_done(rec);
            if (rc == r.submit || nexora_getmicrotime() == now) break;
        }
        EXPECT_EQ(rc, r.submit);
        EXPECT_EQ(rec.status.load(), r.status);
        EXPECT_EQ(rec.calls.load(), 1);
        const qtx_dev_stats after = stats();
        EXPECT_EQ(after.writes, before.writes + (r.status ? 0 : 1));
        EXPECT_EQ(after.bytes_written, before.bytes_written + (r.status ? 0 : sector()));
        if (r.mode == QTX_WRITE_MODE_REDUCED && !r.status) {
            EXPECT_GE(dev()->last_reduced_write_us, now) << "the write is the last reduced-mode write now";
        }
    }
}

TEST_F(WriteTest, ALogShortOfSpaceWaitsRefusesOrLetsAStoppingLogFinish) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    qtx_log *l = dlog();
    // Everything but a little of the erased space is spoken for.
    const u64 room = l->erased_packets - 5ull * l->data_packets;
    nexora_spin_lock(&dev()->stats_lock);
    dev()->stats.pending_blocks = room;
    nexora_spin_unlock(&dev()->stats_lock);
    dbuf w(sector());

    done_rec nowait;
    EXPECT_EQ(submit(KQTX_BIO_WRITE, 1, 1, w.p, KQTX_BIO_NOWAIT, &nowait), -ENOSPC);
    EXPECT_EQ(wait_done(nowait), -ENOSPC);
    EXPECT_EQ(stats().writes, 0u);

    // A writer that may sleep goes on once space comes back.
    done_rec waiting;
    std::atomic<int> submitted{1};
    qtxtest::KThread t([&] { submitted = submit_bio(dev(), KQTX_BIO_WRITE, 1, 1, w.p, 0, &waiting); }, "writer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waiting.calls.load(), 0) << "no space, no write";
    nexora_spin_lock(&dev()->stats_lock);
    dev()->stats.pending_blocks = 0;
    nexora_condvar_broadcast(&l->leb_avail);
    nexora_spin_unlock(&dev()->stats_lock);
    EXPECT_EQ(wait_done(waiting), 0);
    t.join();
    EXPECT_EQ(submitted.load(), 0);

    // A stopping log lets writes through while it has three erased LEBs, not with two.
    nexora_spin_lock(&dev()->stats_lock);
    dev()->stats.pending_blocks = room;
    nexora_spin_unlock(&dev()->stats_lock);
    ASSERT_TRUE(qtx_transition_state(&l->state, QTX_LOG_AGENTS_QUIESCING, 1, (u32)QTX_LOG_RUNNING));
    const u32 erased = l->erased_count;
    for (u32 n : {3u, 2u}) {
        SCOPED_TRACE(n);
        nexora_spin_lock(&l->leb_lock);
        l->erased_count = n;
        nexora_spin_unlock(&l->leb_lock);
        done_rec rec;
        const int want = n >= 3 ? 0 : -EIO;
        EXPECT_EQ(submit(KQTX_BIO_WRITE, 2, 1, w.p, 0, &rec), want);
        EXPECT_EQ(wait_done(rec), want);
    }
    nexora_spin_lock(&l->leb_lock);
    l->erased_count = erased;
    nexora_spin_unlock(&l->leb_lock);
    const qtx_dev_stats s = stats();
    EXPECT_EQ(s.writes, 2u);
    EXPECT_EQ(s.writes_in_flight, 0u);
    EXPECT_EQ(s.reserved_blocks, 0u);
}

TEST_F(WriteTest, AForwardMapFailureFailsTheLogAndEveryLaterRequest) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    dbuf w(2 * sector());
    ASSERT_EQ(write_blocks(8, 2, w.p), 0);
    const qtx_dev_stats before = stats();
    qtx_lrbtree_set_error(dev()->mdtree->subranges[0].tree, -EIO, __FILE__, __LINE__);
    hostctl::log_clear();
    done_rec rec;
    ASSERT_EQ(submit(KQTX_BIO_WRITE, 20, 2, w.p, 0, &rec), 0);
    EXPECT_LT(wait_done(rec), 0);
    EXPECT_TRUE(qtxtest::log_has_in_order({"qtxqel0: Failed to record sectors in LRBTree nv_addr: ",
                                           "LRBTFAIL: ", "qtx_txn_complete_write_request failed with error code"}));
    EXPECT_TRUE(qtx_state_in_one_of(&dlog()->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR));
    EXPECT_EQ(failure_.calls.load(), 1);
    EXPECT_EQ(failure_.reason.load(), QTX_LOG_FAIL_META_WRITE);
    // The write that failed is not counted as written.
    const qtx_dev_stats after = stats();
    EXPECT_EQ(after.writes, before.writes);
    EXPECT_EQ(after.bytes_written, before.bytes_written);
    EXPECT_EQ(after.writes_in_flight, 0u);
    EXPECT_EQ(qtx_inflight_find_overlap(&dlog()->inflight, 0, dev()->block_count, nullptr), 0u);

    for (u8 op : {KQTX_BIO_WRITE, KQTX_BIO_READ}) {
        done_rec later;
        EXPECT_EQ(submit(op, 8, 2, w.p, 0, &later), -EIO);
        EXPECT_EQ(wait_done(later), -EIO);
    }
    EXPECT_EQ(failure_.calls.load(), 1);
}

TEST_F(WriteTest, ARangePastTheDeviceIsRefusedBeforeItCanFailTheLog) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    dbuf w(2 * sector());
    done_rec rec;
    EXPECT_EQ(submit(KQTX_BIO_WRITE, dev()->block_count - 1, 2, w.p, 0, &rec), -EINVAL);
    EXPECT_EQ(wait_done(rec), -EINVAL);
    EXPECT_EQ(failure_.calls.load(), 0);
    EXPECT_EQ(write_blocks(dev()->block_count - 2, 2, w.p), 0);
}

// ---- valid counts against the forward map ----

TEST_F(WriteTest, ValidCountsFollowWritesOverwritesAndTrims) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    std::mt19937 rng(20);
    std::vector<u64> lbas(dev()->block_count);
    for (u64 i = 0; i < lbas.size(); i++) lbas[i] = i;
    std::shuffle(lbas.begin(), lbas.end(), rng);
    lbas.resize(1000);
    dbuf w(sector());

    auto write_each = [&](const std::vector<u64> &which, u32 gen) {
        return on_driver_thread([&] {
            for (u64 lba : which) {
                fill_block(w.p, sector(), lba, gen);
                if (int rc = qtx_blk_write_blocks(dev(), lba, 1, w.p)) return rc;
            }
            return 0;
        });
    };
    const u64 start = valid_sum();
    ASSERT_EQ(write_each(lbas, 1), 0);
    EXPECT_EQ(valid_sum(), start + 1000);
    EXPECT_EQ(mapped(), 1000u);

    const std::vector<u64> over(lbas.begin(), lbas.begin() + 200);
    ASSERT_EQ(write_each(over, 2), 0);
    EXPECT_EQ(valid_sum(), start + 1000) << "an overwrite moves a valid packet";

    for (u64 i = 200; i < 500; i++) ASSERT_EQ(trim(lbas[i], 1), 0);
    EXPECT_EQ(valid_sum(), start + 700);
    EXPECT_EQ(mapped(), 700u);
    EXPECT_EQ(valid_per_leb(), mapped_per_leb());
    EXPECT_EQ(failure_.calls.load(), 0);
}

TEST_F(WriteTest, ValidCountsEqualTheForwardMapAfterRandomOverwritesAndTrims) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    std::mt19937 rng(21);
    const u64 space = 600;
    dbuf w(16 * sector());
    std::map<u64, bool> model;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(on_driver_thread([&] {
                      for (int i = 0; i < 80; i++) {
                          const u64 first = rng() % space;
                          const u64 n = 1 + rng() % 16;
                          const u64 count = first + n > space ? space - first : n;
                          if (rng() % 3) {
                              fill_block(w.p, static_cast<u32>(count * sector()), first, round);
                              if (int rc = qtx_blk_write_blocks(dev(), first, count, w.p)) return rc;
                              for (u64 b = first; b < first + count; b++) model[b] = true;
                          } else {
                              qtx_invalidate_arg arg{};
                              u64 delta = 0;
                              if (int rc = qtx_mdtree_update_range(dev()->mdtree, first, count, 0,
                                                                   QTX_LRBTREE_TRIM_ALL, &delta, &arg))
                                  return rc;
                              for (u64 b = first; b < first + count; b++) model.erase(b);
                          }
                      }
                      return 0;
                  }),
                  0);
        EXPECT_EQ(mapped(), model.size());
        EXPECT_EQ(valid_sum(), model.size());
        EXPECT_EQ(valid_per_leb(), mapped_per_leb());
    }
    EXPECT_EQ(failure_.calls.load(), 0);
}

// A cache device also records every write's packet states and takes them out again when the
// blocks move on.
TEST_F(WriteTest, ACacheDeviceKeepsItsPacketStatesWithTheValidBits) {
    qtx_log_format f = small_format();
    f.cache = 1;
    ASSERT_NO_FATAL_FAILURE(start_device(f));
    dbuf w(8 * sector());
    ASSERT_EQ(write_blocks(0, 8, w.p), 0);
    ASSERT_EQ(write_blocks(4, 8, w.p), 0);
    ASSERT_EQ(trim(10, 2), 0);
    EXPECT_EQ(mapped(), 10u);
    EXPECT_EQ(valid_sum(), 10u);
    EXPECT_EQ(valid_per_leb(), mapped_per_leb());
    u64 states = 0;
    for (u32 i = 0; i < chan()->geom.num_erase_blocks; i++) {
        const u64 *digest = qtx_ebcount_leb_digest(dlog(), static_cast<u16>(i));
        for (u32 s = 0; digest && s < QTX_EBCOUNT_STATES; s++) states += digest[s];
    }
    EXPECT_EQ(states, 10u) << "the digests count the packets still mapped";
    dbuf r(12 * sector());
    ASSERT_EQ(read_blocks(0, 12, r.p), 0);
    EXPECT_EQ(failure_.calls.load(), 0);
}

}  // namespace
