// The read path: holes as zeros, scattered writes read back through batches of a small pool, a
// run across the end of a LEB, a read parked on a LEB whose reads are held, a read that must not
// sleep meeting a busy map, and later batches built while a caller holds the map and waits for
// the worker.
#include <random>
#include <thread>

#include "channel/submit.h"
#include "device_fixture.h"

namespace {

using namespace devicetest;

class ReadTest : public DeviceTest {
  protected:
    void TearDown() override {
        DeviceTest::TearDown();
        max_requests = saved_requests_;
    }
    // A pool of `n` requests for the channel brought up next.
    void small_pool(int n) {
        saved_requests_ = max_requests;
        max_requests = n;
    }
    // The device's blocks as the tests wrote them: generation per block, 0 for a hole.
    std::vector<u8> expected(const std::vector<u32> &gen, u64 first, u64 count) {
        std::vector<u8> out(count * sector(), 0);
        for (u64 b = 0; b < count; b++)
            if (gen[first + b]) fill_block(out.data() + b * sector(), sector(), first + b, gen[first + b]);
        return out;
    }
    int saved_requests_ = max_requests;
};

TEST_F(ReadTest, HolesReadAsZerosBesideTheData) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    std::vector<u32> gen(dev()->block_count, 0);
    dbuf w(8 * sector());
    for (u64 first : {3ull, 20ull}) {
        for (u64 b = 0; b < 8; b++) {
            fill_block(w.p + b * sector(), sector(), first + b, 1);
            gen[first + b] = 1;
        }
        ASSERT_EQ(write_blocks(first, 8, w.p), 0);
    }
    dbuf r(40 * sector());
    std::memset(r.p, 0xEE, r.bytes);
    ASSERT_EQ(read_blocks(0, 40, r.p), 0);
    const std::vector<u8> want = expected(gen, 0, 40);
    EXPECT_EQ(std::memcmp(r.p, want.data(), want.size()), 0);
    // A range that holds nothing.
    std::memset(r.p, 0xEE, r.bytes);
    ASSERT_EQ(read_blocks(1000, 40, r.p), 0);
    EXPECT_EQ(std::count(r.p, r.p + r.bytes, 0), (long)r.bytes);
    const qtx_dev_stats s = stats();
    EXPECT_EQ(s.reads, 2u);
    EXPECT_EQ(s.bytes_read, 80u * sector());
    EXPECT_EQ(s.reads_in_flight, 0u);
}

TEST_F(ReadTest, ScatteredWritesReadBackThroughBatchesOfASmallPool) {
    small_pool(8);
    ASSERT_NO_FATAL_FAILURE(start_device());
    ASSERT_EQ(chan()->req_pool->requests_built, 8u);
    const u64 span = 2048;
    std::vector<u32> gen(dev()->block_count, 0);
    std::mt19937 rng(9);
    // Every third block, in random order, then a fifth of them again: runs of one block each,
    // far more of them than the pool has requests.
    std::vector<u64> lbas;
    for (u64 b = 0; b < span; b += 3) lbas.push_back(b);
    std::shuffle(lbas.begin(), lbas.end(), rng);
    std::vector<u64> again(lbas.begin(), lbas.begin() + lbas.size() / 5);
    dbuf data(span * sector());
    const int rc = on_driver_thread([&] {
        for (const auto *pass : {&lbas, &again}) {
            std::vector<done_rec> recs(pass->size());
            for (size_t i = 0; i < pass->size(); i++) {
                const u64 lba = (*pass)[i];
                gen[lba]++;
                fill_block(data.p + lba * sector(), sector(), lba, gen[lba]);
                if (int e = submit_bio(dev(), KQTX_BIO_WRITE, lba, 1, data.p + lba * sector(), 0, &recs[i])) return e;
            }
            for (auto &r : recs)
                if (!qtxtest::until([&] { return r.calls.load() == 1; }) || r.status.load()) return -EIO;
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(mapped(), lbas.size());

    dbuf r(span * sector());
    std::memset(r.p, 0xEE, r.bytes);
    ASSERT_EQ(read_blocks(0, span, r.p), 0);
    const std::vector<u8> want = expected(gen, 0, span);
    for (u64 b = 0; b < span; b++)
        ASSERT_EQ(std::memcmp(r.p + b * sector(), want.data() + b * sector(), sector()), 0) << "block " << b;
    // Every reader of a LEB went with its batch.
    for (u32 l = 0; l < chan()->geom.num_erase_blocks; l++) EXPECT_EQ(dlog()->lebs[l].in_use, 0u) << "LEB " << l;
    EXPECT_EQ(chan()->req_pool->request_count, 8u);
    EXPECT_EQ(failure_.calls.load(), 0);
}

TEST_F(ReadTest, ARunAcrossTheEndOfALebReadsFromBoth) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    qtx_log *l = dlog();
    const u16 first_leb = chan()->flush->write_pos.leb;
    const u32 per_leb = qtx_log_leb_packets(l, first_leb);
    // Fill the LEB up to 20 packets before its end, then write 48 blocks that cannot fit.
    dbuf fill(64 * sector());
    u64 lba = 1000;
    ASSERT_EQ(on_driver_thread([&] {
                  for (;;) {
                      const u32 h = l->sizes.header_bytes, p = l->sizes.packet_size;
                      const u32 at = (chan()->flush->write_pos.offset - h + p - 1) / p;
                      if (per_leb - at <= 20) return at == per_leb - 20 ? 0 : -ERANGE;
                      const u32 n = per_leb - at - 20 < 64 ? per_leb - at - 20 : 64;
                      if (int e = qtx_blk_write_blocks(dev(), lba, n, fill.p)) return e;
                      lba += n;
                  }
              }),
              0);
    dbuf w(48 * sector());
    for (u64 b = 0; b < 48; b++) fill_block(w.p + b * sector(), sector(), 100 + b, 1);
    ASSERT_EQ(write_blocks(100, 48, w.p), 0);
    const std::vector<run> m = runs(100, 48);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(qtx_log_position_leb(l, m[0].position), first_leb);
    EXPECT_EQ(qtx_log_position_packet(l, m[0].position), per_leb - 20);
    const u16 next_leb = chan()->flush->write_pos.leb;
    ASSERT_NE(next_leb, first_leb);
    EXPECT_EQ(qtx_log_position_advance(l, m[0].position, 20), qtx_log_position_make(l, next_leb, 0));

    dbuf r(48 * sector());
    ASSERT_EQ(read_blocks(100, 48, r.p), 0);
    EXPECT_EQ(std::memcmp(r.p, w.p, 48 * sector()), 0);
    EXPECT_EQ(valid_per_leb(), mapped_per_leb());

    // Overwritten, the run's old packets go invalid in both LEBs.
    const u64 first_valid = l->lebs[first_leb].valid;
    ASSERT_EQ(write_blocks(100, 48, w.p), 0);
    EXPECT_EQ(l->lebs[first_leb].valid, first_valid - 20);
    EXPECT_EQ(qtx_vbm_test_bit(l, first_leb, per_leb - 1), 0);
    EXPECT_EQ(qtx_vbm_test_bit(l, next_leb, 27), 0);
    EXPECT_EQ(valid_per_leb(), mapped_per_leb());
    EXPECT_EQ(failure_.calls.load(), 0);
}

TEST_F(ReadTest, AReadOfALebWhoseReadsAreHeldWaitsForTheRelease) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    dbuf w(16 * sector());
    for (u64 b = 0; b < 16; b++) fill_block(w.p + b * sector(), sector(), 50 + b, 3);
    ASSERT_EQ(write_blocks(50, 16, w.p), 0);
    qtx_log *l = dlog();
    const u16 leb = qtx_log_position_leb(l, runs(50, 16).at(0).position);
    qtx_leb_hold_reads(l, leb);

    dbuf r(16 * sector());
    done_rec rec;
    ASSERT_EQ(submit(KQTX_BIO_READ, 50, 16, r.p, 0, &rec), 0);
    ASSERT_TRUE(qtxtest::until([&] {
        nexora_spin_lock_irqsave(&l->lebs[leb].freeze_lock);
        const bool held = l->lebs[leb].held_reads.next != &l->lebs[leb].held_reads;
        nexora_spin_unlock_irqrestore(&l->lebs[leb].freeze_lock);
        return held;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rec.calls.load(), 0) << "a held read waits";
    EXPECT_EQ(l->lebs[leb].in_use, 0u) << "a parked read holds no reader";

    on_driver_thread([&] {
        qtx_leb_release_hold(l, leb);
        return 0;
    });
    EXPECT_EQ(wait_done(rec), 0);
    EXPECT_EQ(std::memcmp(r.p, w.p, 16 * sector()), 0);
    EXPECT_EQ(stats().reads_in_flight, 0u);

    // A hold that ends with an error ends the parked read with it.
    qtx_leb_hold_reads(l, leb);
    done_rec failed;
    ASSERT_EQ(submit(KQTX_BIO_READ, 50, 16, r.p, 0, &failed), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    on_driver_thread([&] {
        qtx_leb_release_held_reads(&l->lebs[leb], -EIO);
        return 0;
    });
    EXPECT_EQ(wait_done(failed), -EIO);
}

TEST_F(ReadTest, AReadThatMustNotSleepMeetsABusyMap) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    dbuf r(4 * sector());
    qtx_mdtree *map = dev()->mdtree;
    on_driver_thread([&] {
        nexora_rwsem_down_read(&map->sem);
        return 0;
    });
    done_rec rec;
    EXPECT_EQ(submit(KQTX_BIO_READ, 0, 4, r.p, KQTX_BIO_NOWAIT, &rec), -EBUSY);
    EXPECT_EQ(wait_done(rec), -EBUSY);
    on_driver_thread([&] {
        nexora_rwsem_up_read(&map->sem);
        return 0;
    });
    EXPECT_EQ(stats().reads_in_flight, 0u);
    done_rec ok;
    EXPECT_EQ(submit(KQTX_BIO_READ, 0, 4, r.p, KQTX_BIO_NOWAIT, &ok), 0);
    EXPECT_EQ(wait_done(ok), 0);
}

// A caller holds the map and waits for a media read; meanwhile a batched read completes a batch.
// The worker must not stop in the map for the next batch, or the caller's read never completes.
TEST_F(ReadTest, LaterBatchesWaitForTheMapOffTheWorker) {
    small_pool(4);
    ASSERT_NO_FATAL_FAILURE(start_device());
    dbuf w(sector());
    ASSERT_EQ(on_driver_thread([&] {
                  for (u64 b = 0; b < 64; b += 2) {
                      fill_block(w.p, sector(), b, 1);
                      if (int e = qtx_blk_write_blocks(dev(), b, 1, w.p)) return e;
                  }
                  return 0;
              }),
              0);
    const std::vector<run> m = runs(0, 2);
    ASSERT_EQ(m.size(), 1u);
    qtx_log *l = dlog();
    const qtx_log_addr raw_at{l->sizes.header_bytes + qtx_log_position_packet(l, m[0].position) * l->sizes.packet_size,
                              qtx_log_position_leb(l, m[0].position), 0};

    qtx_mdtree *map = dev()->mdtree;
    // The caller's request is taken first: the read takes every other one for its batches.
    nexora_ioctx *raw_ctx = nullptr;
    on_driver_thread([&] {
        raw_ctx = qtx_request_get(chan(), QTX_REQ_WAIT);
        return 0;
    });
    ASSERT_NE(raw_ctx, nullptr);
    dbuf r(64 * sector());
    done_rec rec;
    qtx_req_hold_submissions(chan());
    ASSERT_EQ(submit(KQTX_BIO_READ, 0, 64, r.p, 0, &rec), 0);
    std::atomic<int> raw_rc{1};
    dbuf raw(l->sizes.packet_size);
    {
        qtxtest::KThread holder(
            [&] {
                nexora_rwsem_down_write(&map->sem);
                qtx_req_release_submissions(chan());
                qtx_worker_kick(chan());
                // The first batch completes while the map is held.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                pellark_request *req = raw_ctx->request;
                qtx_ll_request_mark_read(req);
                qtx_ll_request_set_addr(req, raw_at, l->sizes.packet_size);
                if (qtx_sgl_map_buffer(chan(), &req->sgl, raw.p, l->sizes.packet_size)) {
                    qtx_request_put(req);
                    raw_rc = -EFAULT;
                } else {
                    raw_rc = qtx_ll_issue(raw_ctx, nullptr, nullptr);
                }
                nexora_rwsem_up_write(&map->sem);
            },
            "map-holder");
    }
    EXPECT_EQ(raw_rc.load(), 0);
    EXPECT_EQ(raw.p[0], 0x90) << "the packet header of block 0";
    ASSERT_EQ(wait_done(rec), 0);
    std::vector<u32> gen(dev()->block_count, 0);
    for (u64 b = 0; b < 64; b += 2) gen[b] = 1;
    const std::vector<u8> want = expected(gen, 0, 64);
    EXPECT_EQ(std::memcmp(r.p, want.data(), want.size()), 0);
}

}  // namespace
