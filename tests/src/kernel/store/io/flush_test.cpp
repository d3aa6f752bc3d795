// Flushes on a device over the board model: the barrier's sync mode by force unit access and the
// channel's power-cut safety, the write before it on the media when it completes, and a barrier
// that fails reporting its failure.
#include "channel/fail.h"
#include "channel/submit.h"
#include "device_fixture.h"

namespace {

using namespace devicetest;

class FlushTest : public DeviceTest {
  protected:
    struct flush_rec {
        std::atomic<int> calls{0};
        std::atomic<int> status{1};
        std::atomic<u32> sync_mode{99};
        std::atomic<bool> durable{false};
    };
    static void on_flushed(kqtx_bio *bio, u64, int status) {
        auto *r = static_cast<flush_rec *>(bio->arg);
        // The barrier is still the block request's while its callback runs.
        const pellark_request *req = bio->ctx->request;
        r->sync_mode = req->sync_mode;
        r->durable = (req->flags & QTX_REQF_SYNC_SET) != 0;
        r->status = status;
        r->calls++;
    }
    int flush(u32 flags, flush_rec &rec) {
        return on_driver_thread([&] {
            kqtx_bio *bio = kqtx_bio_alloc(dev());
            if (!bio) return -ENOMEM;
            bio->op = KQTX_BIO_FLUSH;
            bio->flags = flags;
            bio->done = on_flushed;
            bio->arg = &rec;
            return kqtx_bio_submit(bio);
        });
    }
    int wait_flushed(flush_rec &rec) {
        EXPECT_TRUE(qtxtest::until([&] { return rec.calls.load() > 0; }));
        return rec.status.load();
    }
    // Whether the page that holds [offset, offset + bytes) of the LEB is still waiting for its
    // program.
    bool unprogrammed(u16 leb, u32 offset, u32 bytes) {
        return on_driver_thread([&] {
            u32 seq = 0;
            bool open = false;
            return qtx_flush_find_unprogrammed(chan(), leb, offset, offset + bytes, &seq, &open) ? 1 : 0;
        }) == 1;
    }
    // The next packet's place at the append point.
    qtx_log_addr next_packet() {
        const u32 h = dlog()->sizes.header_bytes, p = dlog()->sizes.packet_size;
        const qtx_log_addr a = chan()->flush->write_pos;
        return qtx_log_addr{a.offset <= h ? h : h + (a.offset - h + p - 1) / p * p, a.leb, 0};
    }
};

TEST_F(FlushTest, TheBarrierWaitsForTheWritesBeforeItForcedOnlyWhenItMust) {
    // Every flush closes a page: LEBs long enough for all of them.
    ASSERT_NO_FATAL_FAILURE(start_device(small_format(), {1}, 32));
    // Ticks of real length: a write's page stays open for its deadline's real 100 ms unless a
    // barrier forces it out.
    hostctl::clock_set_scale(1.0);
    nexora_channel *c = chan();
    struct row {
        const char *what;
        u32 flags;
        u8 powercut_safe;
        u32 strict;
        u32 sync_mode;
    };
    const row rows[] = {
        {"plain", 0, 0, 0, 0},
        {"force unit access", KQTX_BIO_FUA, 0, 0, 2},
        {"force unit access, strict write flushing", KQTX_BIO_FUA, 0, 1, 2},
        {"strict write flushing alone", 0, 0, 1, 0},
        {"force unit access on a power-cut safe channel", KQTX_BIO_FUA, 1, 0, 0},
        {"plain on a power-cut safe channel", 0, 1, 0, 0},
    };
    dbuf w(sector());
    u64 lba = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        c->powercut_flush = r.powercut_safe;
        c->strict_sync = r.strict;
        const qtx_log_addr at = next_packet();
        ASSERT_EQ(write_blocks(lba++, 1, w.p), 0);
        flush_rec rec;
        EXPECT_EQ(flush(r.flags, rec), 0);
        EXPECT_EQ(wait_flushed(rec), 0);
        EXPECT_EQ(rec.calls.load(), 1);
        EXPECT_EQ(rec.sync_mode.load(), r.sync_mode);
        EXPECT_TRUE(rec.durable.load());
        EXPECT_FALSE(unprogrammed(at.leb, at.offset, dlog()->sizes.packet_size)) << "the write is on the media";
    }
    c->powercut_flush = 0;
    c->strict_sync = 0;
    EXPECT_EQ(failure_.calls.load(), 0);
}

// A barrier the channel fails (here it goes bad while the barrier waits to be queued) did not
// see the writes before it reach the media: the flush reports the failure.
TEST_F(FlushTest, ABarrierThatFailsFailsTheFlush) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    nexora_channel *c = chan();
    dbuf w(sector());
    ASSERT_EQ(write_blocks(1, 1, w.p), 0);
    qtx_req_hold_issue(c);
    flush_rec rec;
    ASSERT_EQ(flush(KQTX_BIO_FUA, rec), 0);
    EXPECT_EQ(rec.calls.load(), 0) << "held";
    on_driver_thread([&] { return qtx_chan_fail(c); });
    EXPECT_EQ(wait_flushed(rec), -EIO);
    EXPECT_EQ(rec.calls.load(), 1);
    qtx_req_release_hold(c);
    EXPECT_TRUE(qtxtest::until(
        [&] { return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) == (u32)NEXORA_CHANNEL_BAD; }));
}

// A plain write completes once its packets are in the page buffer; when that page's program
// then fails, the flush that forced the page out is the first to hear of it and reports it.
TEST_F(FlushTest, AFlushOverAPageWhoseProgramFailsReportsTheFailure) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    // Ticks of real length: the page stays open until the barrier forces it out.
    hostctl::clock_set_scale(1.0);
    nexora_channel *c = chan();
    c->powercut_flush = 0;
    dbuf w(sector());
    const qtxboard::nand_geometry &g = model().nand(0).geometry();
    for (int b = 0; b < g.banks; b++)
        for (int pad = 0; pad < g.pads(); pad++) model().add_nand_fault(0, {qtxboard::nand_fault::program_fail, b, pad});
    const qtx_log_addr at = next_packet();
    ASSERT_EQ(write_blocks(3, 1, w.p), 0);
    ASSERT_TRUE(unprogrammed(at.leb, at.offset, dlog()->sizes.packet_size)) << "the write waits in its page";
    flush_rec rec;
    ASSERT_EQ(flush(KQTX_BIO_FUA, rec), 0);
    EXPECT_EQ(wait_flushed(rec), -EIO);
    EXPECT_EQ(rec.calls.load(), 1);
    model().nand_faults_clear(0);
    // The next flush covers no failed program.
    ASSERT_EQ(write_blocks(4, 1, w.p), 0);
    flush_rec again;
    ASSERT_EQ(flush(KQTX_BIO_FUA, again), 0);
    EXPECT_EQ(wait_flushed(again), 0);
}

}  // namespace

// A plain write's page is programmed by its sync deadline, long before any flush, and that
// program fails: the write was acknowledged and is not on the media. The next flush is the first
// that can say so, though no page of it was waiting when it was issued; the one after it covers
// no failed program.
TEST_F(FlushTest, AFlushAfterAFailedProgramOfAnEarlierPageReportsTheFailure) {
    ASSERT_NO_FATAL_FAILURE(start_device());
    nexora_channel *c = chan();
    c->powercut_flush = 0;
    dbuf w(sector());
    const qtxboard::nand_geometry &g = model().nand(0).geometry();
    for (int b = 0; b < g.banks; b++)
        for (int pad = 0; pad < g.pads(); pad++) model().add_nand_fault(0, {qtxboard::nand_fault::program_fail, b, pad});
    const qtx_log_addr at = next_packet();
    const u64 failed_before = c->flush->failed_programs;
    ASSERT_EQ(write_blocks(3, 1, w.p), 0);
    ASSERT_TRUE(qtxtest::until([&] {
        return on_driver_thread([&] {
                   nexora_spin_lock_irqsave(&c->flush->lock);
                   const u64 n = c->flush->failed_programs;
                   nexora_spin_unlock_irqrestore(&c->flush->lock);
                   return n != failed_before ? 1 : 0;
               }) == 1;
    })) << "the deadline programs the page, and the program fails";
    EXPECT_FALSE(unprogrammed(at.leb, at.offset, dlog()->sizes.packet_size));
    model().nand_faults_clear(0);
    flush_rec rec;
    ASSERT_EQ(flush(KQTX_BIO_FUA, rec), 0);
    EXPECT_EQ(wait_flushed(rec), -EIO);
    ASSERT_EQ(write_blocks(4, 1, w.p), 0);
    flush_rec again;
    ASSERT_EQ(flush(KQTX_BIO_FUA, again), 0);
    EXPECT_EQ(wait_flushed(again), 0);
}
