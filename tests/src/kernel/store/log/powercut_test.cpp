// Appends on a channel whose board loses its power after a chosen command ring entry: the driver
// sees no progress from then on, the channel is dropped, and the next board on the same state
// files holds every append acknowledged before the cut, each whole, and of the others at most the
// one under way, whole too. The channel arms the power-cut flush, so the acknowledged appends
// that were still in a page buffer at the cut are on the media through the board's flush.
#include <memory>
#include <mutex>

#include "channel/fail.h"
#include "log_image.h"

namespace {

using namespace storetest;

class PowerCutAppends : public LogImageTest {
  protected:
    static constexpr u32 kAppends = 24;
    static constexpr u8 kType = 0x90;

    // One packet an append, each issued once the last one is acknowledged, on a thread of its own:
    // after a cut the append under way waits until the channel is dropped.
    void start_appends() {
        acked_ = 0;
        positions_.assign(kAppends, qtx_log_addr{});
        const qtx_pkt_geom g = geom();
        const u32 S = log()->sizes.sector_size;
        nexora_channel *c = chan();
        writer_ = std::make_unique<qtxtest::KThread>(
            [this, g, S, c] {
                for (u32 i = 0; i < kAppends; i++) {
                    dbuf data(S);
                    for (u32 k = 0; k < S; k++) data.p[k] = payload_byte(i, k);
                    nexora_ioctx *ctx = qtx_request_get(c, QTX_REQ_WAIT);
                    if (!ctx) return;
                    pellark_request *r = ctx->request;
                    qtx_ll_request_init_append(r, QTX_SYNC_MODE_KEEP);
                    qtx_ll_request_set_packets(r, &g, kType, 1, i);
                    if (qtx_sgl_map_buffer(c, &r->sgl, data.p, S)) {
                        qtx_request_put(r);
                        return;
                    }
                    qtx_log_addr at{};
                    if (qtx_ll_issue(ctx, &at, nullptr)) return;
                    positions_[i] = at;
                    acked_.store(i + 1, std::memory_order_release);
                }
            },
            "qtx-append");
    }
    bool appends_done() { return writer_->done(); }
    void join_appends() { writer_.reset(); }

    // Every packet on the media from the head of the ring, in order.
    std::vector<image_entry> media() {
        reader rd(this);
        std::vector<image_entry> out;
        on_driver_thread([&] {
            int rc = qtx_log_file_begin(&rd.r, nullptr, QTX_LOGF_FORWARD);
            while (!rc) {
                u8 t = 0;
                qtx_log_addr at{};
                if (qtx_log_get_next_entry(&rd.r, &t, &at)) break;
                u32 len = 0;
                if (qtx_log_entry_length(&rd.r, t, &len)) break;
                image_entry e{t, at, std::vector<u8>(len)};
                if (qtx_logf_copy_out(&rd.r, e.bytes.data(), len)) break;
                out.push_back(e);
                rc = qtx_logf_skip_entry(&rd.r, t);
            }
            return 0;
        });
        return out;
    }
    image_entry packet(u32 i) {
        image_entry e{kType, positions_[i], std::vector<u8>(P())};
        put_header(e.bytes.data(), kType, i);
        for (u32 k = 0; k < log()->sizes.sector_size; k++) e.bytes[kPacketHeader + k] = payload_byte(i, k);
        return e;
    }

    std::atomic<u32> acked_{0};
    std::vector<qtx_log_addr> positions_;
    std::unique_ptr<qtxtest::KThread> writer_;
};

TEST_F(PowerCutAppends, TheMediaHoldsTheAppendsAcknowledgedBeforeTheCut) {
    // The workload's entries, counted from the mark on a board that keeps its power.
    start_writing();
    model().power_mark();
    start_appends();
    ASSERT_TRUE(qtxtest::until([&] { return appends_done(); }));
    join_appends();
    ASSERT_EQ(acked_.load(), kAppends);
    const u64 entries = model().power().ring_entries;
    ASSERT_GT(entries, u64{kAppends});
    power_off();

    for (u64 n : {u64{1}, entries / 5, entries * 2 / 5, entries * 3 / 5, entries * 4 / 5, entries - 1}) {
        SCOPED_TRACE(testing::Message() << "cut after entry " << n << " of " << entries);
        start_writing();
        model().power_mark();
        power_cut cut;
        cut.after = n;
        model().arm_power_cut(cut);
        start_appends();
        ASSERT_TRUE(qtxtest::until([&] { return model().power().cut; }));
        const power_state s = model().power();
        EXPECT_EQ(s.ring_entries, n);
        EXPECT_TRUE(s.flush) << "the channel armed the flush";
        // No progress: nothing more is acknowledged once the completions already written are in.
        const u32 before = acked_.load();
        kqtx_msleep(20);
        EXPECT_LE(acked_.load(), before + 1);
        EXPECT_FALSE(appends_done()) << "the append under way waits";
        // Left alone, the worker's watchdog finds the requests stuck and fails the channel after
        // some seconds; failed now, the channel lets go of them at once.
        qtx_chan_fail(chan());
        // The worker tells the log of the bad channel; the log goes only once it has.
        nexora_channel *c = chan();
        ASSERT_TRUE(qtxtest::until([c] {
            return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) == NEXORA_CHANNEL_BAD;
        }));
        power_off();
        join_appends();
        const u32 acked = acked_.load();
        EXPECT_LT(acked, kAppends);

        power_on_image();
        ASSERT_EQ(make_log(), 0);
        attach_ring();
        const std::vector<image_entry> got = media();
        ASSERT_GE(got.size(), size_t{acked}) << "an acknowledged append is missing";
        ASSERT_LE(got.size(), size_t{acked} + 1) << "only the append under way may be there unacknowledged";
        for (u32 i = 0; i < got.size(); i++) {
            SCOPED_TRACE(testing::Message() << "append " << i);
            EXPECT_EQ(got[i].type, kType);
            if (i < acked) {
                EXPECT_EQ(got[i].at, positions_[i]);
            }
            image_entry want = packet(i);
            EXPECT_TRUE(got[i].bytes == want.bytes) << "the packet is not whole";
        }
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        power_off();
    }
}

}  // namespace
