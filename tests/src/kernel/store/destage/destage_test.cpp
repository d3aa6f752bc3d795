// The destager of a cache device attached over the board model, working for a stand-in cache
// layer that registers its handlers through the cache commands: dirty data handed over until the
// log is clean, data overwritten while its buffer is out left dirty, a LEB the groomer wants
// given up and, once reclaimed, followed to its successor.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agents/destage/destager.h"
#include "attach_fixture.h"
#include "rescan_fixture.h"
#include "channel/hw.h"
#include "channel/issue.h"
#include "store/bdev/cache.h"
#include "store/validity/pstate.h"
#include "store/vsu/vsu.h"

using namespace storetest;

namespace {

template <typename T> T load(const T *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

// A cache layer as far as the destager sees one. Buffers handed over are copied (LBA -> bytes,
// the newest hand-over of an LBA winning) and given back at once, or held until release().
struct layer_standin {
    std::mutex m;
    std::map<u64, std::vector<u8>> written;
    std::vector<qtx_destage_buffer *> held;
    std::map<u16, int> lebs;  // buffers handed over, by LEB
    bool hold = false;
    u16 hold_leb = QTX_LEB_NONE;  // buffers of this LEB are held whatever `hold` says
    int handed = 0, no_buffer = 0, finished = 0, leb_done = 0;
    u32 sector = 0;
    // Every hand-over in order: its LEB, the host's clock then, and its entries.
    struct hand_over {
        u16 leb;
        u64 usec;
        u32 entries;
    };
    std::vector<hand_over> log;

    static layer_standin *g;
    static u32 on_hand(qtx_device *, qtx_destage_buffer *b) {
        bool give_back;
        {
            std::lock_guard<std::mutex> l(g->m);
            g->handed++;
            g->lebs[b->leb]++;
            g->log.push_back({b->leb, nexora_getmicrotime(), b->entries});
            for (u32 i = 0; i < b->entries; i++)
                if (b->lba[i] != QTX_DESTAGE_LBA_NONE)
                    g->written[b->lba[i]] = std::vector<u8>(b->data + size_t{i} * g->sector,
                                                            b->data + size_t{i + 1} * g->sector);
            give_back = !g->hold && b->leb != g->hold_leb;
            if (!give_back) g->held.push_back(b);
        }
        if (give_back) qtx_destage_buffer_done(b);
        return 0;
    }
    static void on_no_buffer(qtx_device *, qtx_destage_request *) {
        std::lock_guard<std::mutex> l(g->m);
        g->no_buffer++;
    }
    static void on_finished(qtx_device *, qtx_destage_request *) {
        std::lock_guard<std::mutex> l(g->m);
        g->finished++;
    }
    static void on_leb_done(qtx_device *, qtx_destage_request *) {
        std::lock_guard<std::mutex> l(g->m);
        g->leb_done++;
    }
    // Gives every held buffer back; from now on buffers come back at once.
    void release() {
        std::vector<qtx_destage_buffer *> out;
        {
            std::lock_guard<std::mutex> l(m);
            hold = false;
            hold_leb = QTX_LEB_NONE;
            out.swap(held);
        }
        for (qtx_destage_buffer *b : out) qtx_destage_buffer_done(b);
    }
    size_t held_count() {
        std::lock_guard<std::mutex> l(m);
        return held.size();
    }
    qtx_cache_registration record() {
        qtx_cache_registration r{};
        r.handlers.destage_buffer = reinterpret_cast<qtx_cache_fn>(on_hand);
        r.handlers.destage_no_buffer = reinterpret_cast<qtx_cache_fn>(on_no_buffer);
        r.handlers.destage_finished = reinterpret_cast<qtx_cache_fn>(on_finished);
        r.handlers.destage_leb_done = reinterpret_cast<qtx_cache_fn>(on_leb_done);
        return r;
    }
};
layer_standin *layer_standin::g = nullptr;

class DestageTest : public FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        layer_standin::g = &layer_;
        layer_.sector = kSector;
        format_options = [](qtx_format_request &r) { r.kind = QTX_FORMAT_KIND_CACHE; };
    }
    void TearDown() override {
        layer_.release();
        if (board_ && device()) {
            qtx_device *d = device();
            on_driver_thread([&] { return qtx_cache_commands(d, QTX_CACHE_CMD_UNREGISTER, nullptr); });
        }
        FormattedTest::TearDown();
        layer_standin::g = nullptr;
    }

    // A cache device attached, with the stand-in registered.
    void attach_cache() {
        ASSERT_EQ(format(4096), 0);
        ASSERT_EQ(attach(), 0);
        ASSERT_NE(log()->destager, nullptr) << "a cache device's destager starts at attach";
        reg_ = layer_.record();
        qtx_device *d = device();
        ASSERT_EQ(on_driver_thread([&] { return qtx_cache_commands(d, QTX_CACHE_CMD_REGISTER, &reg_); }), 0);
    }
    qtx_log *log() { return &device()->log; }
    // A host write that does not go through the cache layer: it carries no cache digest, so its
    // data is dirty. Acknowledged sectors are remembered as the fixture's writes are.
    int write(u64 lba, u32 count, u32 gen = 1) {
        return write_flagged(lba, count, gen, KQTX_BIO_NO_DIGEST);
    }
    void dirty_workload() {
        ASSERT_EQ(write(0, 16), 0);
        ASSERT_EQ(write(500, 1), 0);
        ASSERT_EQ(write(100, 64), 0);
        ASSERT_EQ(write(4, 4, 2), 0);
        ASSERT_EQ(write(120, 8, 2), 0);
        for (u64 lba = 1000; lba < 1300; lba += 32) ASSERT_EQ(write(lba, 32), 0);
        ASSERT_EQ(write(1010, 3, 3), 0);
    }
    // Registers `r` (the test's request when none is named) as a kind-0 request for `lebs` LEBs.
    int start_request(u32 lebs, qtx_destage_request *r = nullptr) {
        if (!r) r = &req_;
        *r = qtx_destage_request{};
        r->kind = QTX_DESTAGE_KIND_LEBS;
        r->lebs_wanted = lebs;
        auto fn = reinterpret_cast<int (*)(qtx_device *, qtx_destage_request *)>(reg_.ops.destage_register);
        return fn(device(), r);
    }
    u64 pending() { return qtx_destage_pending_packets(log()); }
    // Ring fields, read under the lock they change under.
    template <typename F> auto under_leb_lock(F f) {
        qtx_log *l = log();
        nexora_spin_lock(&l->leb_lock);
        auto v = f(l);
        nexora_spin_unlock(&l->leb_lock);
        return v;
    }
    u16 tail() { return under_leb_lock([](qtx_log *l) { return l->tail; }); }
    u64 seq_of(u16 leb) { return under_leb_lock([leb](qtx_log *l) { return l->lebs[leb].sequence; }); }
    u16 next_of(u16 leb) { return under_leb_lock([leb](qtx_log *l) { return l->lebs[leb].next; }); }
    // A LEB's digest, read under the lock it changes under.
    std::vector<u64> leb_digest(u16 leb) {
        qtx_leb *e = &log()->lebs[leb];
        nexora_spin_lock(&e->bitmap_lock);
        const u64 *dg = qtx_ebcount_leb_digest(log(), leb);
        std::vector<u64> out(dg, dg + 16);
        nexora_spin_unlock(&e->bitmap_lock);
        return out;
    }
    u64 leb_dirty(u16 leb) { return qtx_ebcount_hist_sum(leb_digest(leb).data(), 1, 1); }

    // The log's digest is the sum of its LEBs' and no counter of either went negative.
    void expect_digests_sound() {
        qtx_log *l = log();
        u64 sum[16] = {};
        for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++) {
            const std::vector<u64> dg = leb_digest((u16)i);
            EXPECT_EQ(qtx_ebcount_check_nonneg(dg.data(), (u16)i, 0), 1);
            for (u32 s = 0; s < 16; s++) sum[s] += dg[s];
        }
        nexora_spin_lock(&l->cachebits_lock);
        for (u32 s = 0; s < 16; s++) EXPECT_EQ(sum[s], l->digest_histogram[s]) << "state " << s;
        EXPECT_EQ(qtx_ebcount_check_nonneg(l->digest_histogram, QTX_LEB_NONE, 0), 1) << "the log's total";
        nexora_spin_unlock(&l->cachebits_lock);
    }
    // The sectors written by the test, as the layer received them.
    void expect_layer_has_sectors() {
        std::lock_guard<std::mutex> l(layer_.m);
        for (auto &[lba, bytes] : sectors_) {
            auto it = layer_.written.find(lba);
            ASSERT_NE(it, layer_.written.end()) << "LBA " << lba << " never written back";
            EXPECT_EQ(it->second, bytes) << "LBA " << lba;
        }
    }
    u16 leb_of(u64 lba) {
        u16 leb = QTX_LEB_NONE;
        static const qtx_lrbtree_ops ops = {
            [](u64, u64, void *arg, u64 pos, qtx_lrbtree_entry_copy *) {
                *static_cast<u64 *>(arg) = pos;
                return 0;
            },
            nullptr, nullptr};
        u64 pos = 0;
        qtx_device *d = device();
        on_driver_thread([&] { return qtx_mdtree_for_each_range(d->mdtree, lba, 1, &ops, &pos, 0); });
        if (pos) leb = qtx_log_position_leb(log(), pos);
        return leb;
    }

    layer_standin layer_;
    qtx_cache_registration reg_{};
    qtx_destage_request req_{};
};

// Written data is dirty; a request makes the destager hand every valid dirty packet to the layer
// with its newest bytes, mark it clean, and count what it did into the request. The data stays
// readable: cleaning changes only the states.
TEST_F(DestageTest, DestagesDirtyDataUntilTheLogIsClean) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    ASSERT_NO_FATAL_FAILURE(dirty_workload());
    const u64 dirty = pending();
    ASSERT_EQ(dirty, sectors_.size()) << "every written sector is dirty, and only those";
    EXPECT_EQ(qtx_destage_current_leb(log()), QTX_LEB_NONE) << "no request: the destager idles";

    ASSERT_EQ(start_request(1000), 0);
    qtx_destage_request second{};
    EXPECT_EQ(start_request(1000, &second), -EBUSY);
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
    // The request's counts grow as each LEB is finished, just after its last packet is clean.
    EXPECT_TRUE(qtxtest::until([&] { return load(&req_.sectors_done) == dirty; })) << load(&req_.sectors_done);
    EXPECT_GE(load(&req_.lebs_done), 1u);
    ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
    expect_digests_sound();
    expect_sectors();

    // Data written afterwards is destaged under the same request.
    ASSERT_EQ(write(300, 8, 7), 0);
    EXPECT_EQ(pending(), 8u);
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; }));
    ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
    expect_digests_sound();
}

// A cache device detaches with its destager and attaches again (from the checkpoint, and by a
// rescan after an unclean stop) with its data still dirty, and is destaged then.
TEST_F(DestageTest, DirtyDataOutlivesADetachAndAPowerCut) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    ASSERT_NO_FATAL_FAILURE(dirty_workload());
    const u64 dirty = pending();
    ASSERT_EQ(on_driver_thread([&] { return qtx_cache_commands(device(), QTX_CACHE_CMD_UNREGISTER, nullptr); }), 0);
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(pending(), dirty) << "the checkpoint kept the states";
    expect_sectors();
    power_cut();
    ASSERT_EQ(attach(), 0);
    EXPECT_GE(pending(), dirty) << "the rescan finds the data dirty";
    expect_sectors();
    reg_ = layer_.record();
    qtx_device *d = device();
    ASSERT_EQ(on_driver_thread([&] { return qtx_cache_commands(d, QTX_CACHE_CMD_REGISTER, &reg_); }), 0);
    ASSERT_EQ(start_request(1000), 0);
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
    ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
    expect_digests_sound();
}

// Whichever way the rescan records the runs it finds (straight into the forward map, through the
// reverse map or the reverse sort), every valid data packet comes out of it dirty: the cache
// layer never saw what the cut may have kept from it. The digests agree with the states, so
// overwrites after the rescan take the old packets out without a counter going below zero, and
// the destager hands every sector over until the log's total is back at zero.
TEST_F(DestageTest, EveryRescanPathLeavesTheDataDirtyAfterAPowerCut) {
    const int saved_rmap = rmap_memory_limit_MiB, saved_rsort = rsort_memory_limit_MiB;
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    ASSERT_NO_FATAL_FAILURE(dirty_workload());
    const u64 dirty = pending();
    u32 gen = 10;
    for (const recording_path &p : kRecordingPaths) {
        SCOPED_TRACE(p.name);
        ASSERT_EQ(on_driver_thread([&] { return qtx_cache_commands(device(), QTX_CACHE_CMD_UNREGISTER, nullptr); }), 0);
        power_cut();
        rmap_memory_limit_MiB = p.rmap_mib;
        rsort_memory_limit_MiB = p.rsort_mib;
        hostctl::log_clear();
        const int rc = attach();
        rmap_memory_limit_MiB = saved_rmap;
        rsort_memory_limit_MiB = saved_rsort;
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(log_matching("Successfully reattached after unclean shutdown").size(), 1u);
        EXPECT_EQ(pending(), dirty) << "every valid sector is dirty after the rescan, and only those";
        expect_digests_sound();

        // Overwrites take old packets of each state out of the digests.
        ASSERT_EQ(write(4, 4, gen++), 0);
        ASSERT_EQ(write(1000, 40, gen++), 0);
        EXPECT_EQ(pending(), dirty);
        expect_digests_sound();

        reg_ = layer_.record();
        qtx_device *d = device();
        ASSERT_EQ(on_driver_thread([&] { return qtx_cache_commands(d, QTX_CACHE_CMD_REGISTER, &reg_); }), 0);
        ASSERT_EQ(start_request(1000), 0);
        ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
        ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
        expect_digests_sound();
        expect_sectors();
    }
}

// A request for a number of LEBs is given back once that many are done; with nothing dirty
// left the destager gives back a request that wants no more.
TEST_F(DestageTest, GivesTheRequestBackWhenItWantsNoMoreLebs) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    ASSERT_NO_FATAL_FAILURE(dirty_workload());
    ASSERT_EQ(start_request(1), 0);
    ASSERT_TRUE(qtxtest::until([&] {
        std::lock_guard<std::mutex> l(layer_.m);
        return layer_.finished == 1;
    }));
    EXPECT_EQ(load(&req_.lebs_wanted), 0u);
    EXPECT_EQ(load(&req_.lebs_done), 1u);
    // A new request may be registered now.
    ASSERT_EQ(start_request(1000), 0);
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; }));
    expect_digests_sound();
}

// A request with a rate is paced: after each LEB the next one starts no earlier than the LEB's
// packets take at that rate, counted from the LEB's start. So the first buffer of every LEB comes
// no earlier after the request than all earlier LEBs' packets take at the rate.
TEST_F(DestageTest, ARequestWithARateIsPacedLebByLeb) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    ASSERT_NO_FATAL_FAILURE(dirty_workload());
    // More LEBs of dirty data.
    for (u64 lba = 1300; lba < 2000; lba += 64) ASSERT_EQ(write(lba, 64), 0);
    // Many host seconds for a LEB's packets, far longer than reading them takes.
    constexpr u64 kRate = 32 * 1024;
    req_ = qtx_destage_request{};
    req_.kind = QTX_DESTAGE_KIND_LEBS;
    req_.lebs_wanted = 1000;
    req_.rate = kRate;
    auto fn = reinterpret_cast<int (*)(qtx_device *, qtx_destage_request *)>(reg_.ops.destage_register);
    const u64 t0 = nexora_getmicrotime();
    ASSERT_EQ(fn(device(), &req_), 0);
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
    std::vector<layer_standin::hand_over> log;
    {
        std::lock_guard<std::mutex> l(layer_.m);
        log = layer_.log;
    }
    u64 before = 0;  // packets of the LEBs handed over before this one
    size_t lebs = 0;
    for (size_t i = 0; i < log.size(); i++) {
        const bool first_of_leb = i == 0 || log[i].leb != log[i - 1].leb;
        if (first_of_leb) {
            lebs++;
            // Each LEB's wait is rounded down to a whole microsecond.
            EXPECT_GE(log[i].usec - t0 + lebs, before * kSector * 1000000ull / kRate) << "LEB " << log[i].leb;
        }
        before += log[i].entries;
    }
    EXPECT_GE(lebs, 2u) << "the workload spans LEBs";
    expect_digests_sound();
}

// Sectors overwritten while their buffer is at the layer are neither cleaned nor counted twice:
// their old packets lose their entries, and the new ones are destaged later with the new bytes.
TEST_F(DestageTest, DataOverwrittenWhileAtTheLayerIsNotCleaned) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    ASSERT_EQ(write(0, 32, 1), 0);
    layer_.hold = true;
    ASSERT_EQ(start_request(1000), 0);
    ASSERT_TRUE(qtxtest::until([&] { return layer_.held_count() > 0; }));
    qtx_destage_buffer *b = nullptr;
    {
        std::lock_guard<std::mutex> l(layer_.m);
        b = layer_.held[0];
    }
    auto entry_of = [&](u64 lba) {
        for (u32 i = 0; i < b->entries; i++)
            if (b->lba[i] == lba) return (int)i;
        return -1;
    };
    const int e = entry_of(10);
    ASSERT_GE(e, 0) << "the held buffer holds LBA 10";
    ASSERT_EQ(write(10, 4, 2), 0);
    for (u64 lba = 10; lba < 14; lba++) EXPECT_EQ(entry_of(lba), -1) << "LBA " << lba << " still to be cleaned";
    EXPECT_EQ(b->lba[e], QTX_DESTAGE_LBA_NONE);
    EXPECT_NE(entry_of(9), -1);

    layer_.release();
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
    ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
    expect_digests_sound();
    expect_sectors();
}

// The groomer's claim: refused without waiting while the destager works on the LEB; with waiting
// the destager gives the LEB up, and does not come back to it until it is released.
TEST_F(DestageTest, GivesWayToTheGroomer) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    ASSERT_EQ(write(0, 64, 1), 0);
    const u16 leb = leb_of(0);
    ASSERT_NE(leb, QTX_LEB_NONE);
    {
        std::lock_guard<std::mutex> g(layer_.m);
        layer_.hold_leb = leb;
    }
    ASSERT_EQ(start_request(1000), 0);
    ASSERT_TRUE(qtxtest::until([&] { return layer_.held_count() > 0 && qtx_destage_current_leb(log()) == leb; }));

    EXPECT_EQ(qtx_destage_claim_leb(log(), leb, 0), 0);
    qtx_log *l = log();
    EXPECT_EQ(on_driver_thread([&] { return qtx_destage_claim_leb(l, leb, 1); }), 1);
    EXPECT_NE(qtx_destage_current_leb(log()), leb);
    // The buffers the LEB had at the layer come back and clean nothing; every other LEB is
    // destaged, the claimed one is left alone.
    const u64 dirty = leb_dirty(leb);
    EXPECT_GE(dirty, 64u);
    layer_.release();
    ASSERT_TRUE(qtxtest::until([&] { return pending() == dirty; })) << pending() << " left";
    EXPECT_EQ(leb_dirty(leb), dirty);
    EXPECT_NE(qtx_destage_current_leb(log()), leb);

    qtx_destage_release_leb(log());
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
    ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
    expect_digests_sound();
}

// The reads run asynchronously: with the pipeline's completions held back several are in flight
// at once and nothing reaches the layer. A groomer that claims the LEB meanwhile waits until they
// are in, and the LEB is given up with nothing of it handed over; with completions flowing again
// the rest of the log, and the LEB once released, are destaged clean.
TEST_F(DestageTest, ReadsRunAsynchronouslyAndTheGroomerWaitsForThoseInFlight) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    for (u64 lba = 0; lba < 512; lba += 64) ASSERT_EQ(write(lba, 64), 0);
    nexora_channel *c = chan();
    const u32 before = qtx_sched_inflight_reads(c);
    qtx_queue_reg_write(c->regs, QTX_QUEUE_ENABLE, 0);
    ASSERT_EQ(start_request(1000), 0);
    ASSERT_TRUE(qtxtest::until([&] { return qtx_sched_inflight_reads(c) >= before + 2; }))
        << qtx_sched_inflight_reads(c) << " reads in flight";
    const u16 leb = qtx_destage_current_leb(log());
    ASSERT_NE(leb, QTX_LEB_NONE);
    {
        std::lock_guard<std::mutex> g(layer_.m);
        EXPECT_EQ(layer_.handed, 0) << "no buffer goes while its reads are out";
    }

    qtx_log *l = log();
    std::atomic<int> claimed{-1};
    {
        qtxtest::KThread groomer([&] { claimed = qtx_destage_claim_leb(l, leb, 1); }, "qtx-claim");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(claimed.load(), -1) << "the claim waits for the reads in flight";
        qtx_queue_reg_write(c->regs, QTX_QUEUE_ENABLE, 1);
    }
    EXPECT_EQ(claimed.load(), 1);
    EXPECT_NE(qtx_destage_current_leb(log()), leb);
    {
        std::lock_guard<std::mutex> g(layer_.m);
        EXPECT_EQ(layer_.lebs.count(leb), 0u) << "the LEB given up handed nothing over";
    }
    EXPECT_EQ(leb_dirty(leb), 512u);

    qtx_destage_release_leb(log());
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
    ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
    expect_digests_sound();
    expect_sectors();
}

// The groomer itself: a LEB whose data was all overwritten is groomed on request while the
// destager holds it; the destager yields, the groomer reclaims the LEB, and the destager goes on
// with the LEBs after it until the log is clean. The buffers of the reclaimed LEB write back
// nothing more when they return.
TEST_F(DestageTest, FollowsARecycledLebAndYieldsToTheGroomer) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    qtx_log *l = log();
    // A LEB filled with LBAs that are all written again later.
    const u64 cap = qtx_log_leb_packets(l, tail());
    const u64 span = (2 * cap + 64 + 63) / 64 * 64;
    for (u64 lba = 0; lba < span; lba += 64) ASSERT_EQ(write(lba, 64, 1), 0);
    // The first LEB may hold the parameter store's packets too; the next holds only these.
    const u16 leb = leb_of(cap + 32);
    ASSERT_NE(leb, QTX_LEB_NONE);
    ASSERT_NE(leb, leb_of(0));
    ASSERT_NE(leb, tail()) << "the LEB is closed";
    const u64 seq = seq_of(leb);
    {
        std::lock_guard<std::mutex> g(layer_.m);
        layer_.hold_leb = leb;
    }
    ASSERT_EQ(start_request(1000), 0);
    ASSERT_TRUE(qtxtest::until([&] { return layer_.held_count() > 0 && qtx_destage_current_leb(l) == leb; }));

    for (u64 lba = 0; lba < span; lba += 64) ASSERT_EQ(write(lba, 64, 2), 0);
    ASSERT_EQ(__atomic_load_n(&l->lebs[leb].valid, __ATOMIC_SEQ_CST), 0u);
    ASSERT_EQ(on_driver_thread([&] { return qtx_leb_request_groom(l, leb); }), 0);
    ASSERT_TRUE(qtxtest::until([&] { return qtx_leb_func_state(&l->lebs[leb]) == QTX_LEB_FUNC_ERASED || seq_of(leb) != seq; }))
        << "the groomer did not get the LEB";
    EXPECT_NE(qtx_destage_current_leb(l), leb);

    layer_.release();
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
    // Every sector reached the layer with its newest bytes.
    ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
    expect_digests_sound();
    expect_sectors();
}

// The ring tells the destager of a LEB that leaves it while the destager works on it: the
// destager goes on with the LEB's successor, and the LEB's buffers that come back afterwards are
// discarded, so that what they held is destaged again rather than cleaned in a LEB that is gone.
TEST_F(DestageTest, ARecycledLebMovesTheDestagerToItsSuccessor) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    qtx_log *l = log();
    const u64 cap = qtx_log_leb_packets(l, tail());
    const u64 span = (cap + 128 + 63) / 64 * 64;
    for (u64 lba = 0; lba < span; lba += 64) ASSERT_EQ(write(lba, 64, 1), 0);
    const u16 leb = leb_of(0);
    ASSERT_NE(leb, QTX_LEB_NONE);
    const u16 next = next_of(leb);
    ASSERT_NE(next, QTX_LEB_NONE);
    {
        std::lock_guard<std::mutex> g(layer_.m);
        layer_.hold_leb = leb;
    }
    ASSERT_EQ(start_request(1000), 0);
    ASSERT_TRUE(qtxtest::until([&] { return layer_.held_count() > 0 && qtx_destage_current_leb(l) == leb; }));
    const u64 dirty = leb_dirty(leb);

    nexora_spin_lock(&l->leb_lock);
    qtx_destage_leb_recycled(l, leb);
    nexora_spin_unlock(&l->leb_lock);
    EXPECT_NE(qtx_destage_current_leb(l), leb);
    // The buffers come back: nothing of the LEB is cleaned by them.
    layer_.release();
    ASSERT_TRUE(qtxtest::until([&] { return leb_dirty(next) == 0; })) << "the successor was destaged";
    // The LEB is still in the ring here (only the destager was told), so a later walk finds its
    // packets dirty and hands them over once more.
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
    EXPECT_GT(dirty, 0u);
    {
        std::lock_guard<std::mutex> g(layer_.m);
        EXPECT_GE(layer_.lebs[leb], 2) << "the discarded buffer's packets were handed over again";
    }
    ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
    expect_digests_sound();
}

// When erased space is short, the oldest LEB's data is dropped from the cache once the layer has
// it, instead of being kept as clean data: its mappings go, and the log's space can be reclaimed.
// The LEBs after it are only cleaned.
TEST_F(DestageTest, ShortOfSpaceTheOldestLebIsDroppedFromTheCache) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    qtx_log *l = log();
    const u64 cap = qtx_log_leb_packets(l, tail());
    const u64 span = (cap + 64 + 63) / 64 * 64;
    // The data lies in a storage unit without a reserve: what is dropped leaves its usage.
    qtx_device *d = device();
    qtx_vsu_create_request r{};
    for (u8 i = 0; i < 16; i++) r.id.b[i] = static_cast<u8>(0xA5 + i);
    r.type = qtx_vsu_type_2;
    r.base = 0;
    r.length = span;
    qtx_vsu *unit = nullptr;
    ASSERT_EQ(on_driver_thread([&] {
        const int t = d->vsu ? 0 : qtx_vsu_table_init(d);
        return t ? t : qtx_vsu_create(d, &r, 0, &unit);
    }),
              0);
    ASSERT_NE(unit, nullptr);
    for (u64 lba = 0; lba < span; lba += 64) ASSERT_EQ(write(lba, 64, 1), 0);
    // The LEBs before the data hold nothing valid but LEB-ready notes: the groomer moves those
    // and reclaims them, and the data's LEB becomes the oldest.
    const u16 head = leb_of(0);
    auto oldest = [l] {
        nexora_spin_lock(&l->leb_lock);
        const u16 h = l->head;
        nexora_spin_unlock(&l->leb_lock);
        return h;
    };
    for (u16 h = oldest(); h != head && h != QTX_LEB_NONE; h = oldest()) {
        ASSERT_EQ(__atomic_load_n(&l->lebs[h].valid, __ATOMIC_SEQ_CST), ready_notes(h)) << "LEB " << h;
        ASSERT_EQ(on_driver_thread([&] { return qtx_leb_request_groom(l, h); }), 0);
        ASSERT_TRUE(qtxtest::until([&] { return oldest() != h; })) << "LEB " << h << " was not reclaimed";
    }
    ASSERT_EQ(head, oldest()) << "the first data is in the oldest LEB";
    const u16 tail = leb_of(span - 1);
    ASSERT_NE(tail, head);
    std::vector<u64> in_head, elsewhere;
    for (u64 lba = 0; lba < span; lba++) (leb_of(lba) == head ? in_head : elsewhere).push_back(lba);
    ASSERT_FALSE(in_head.empty());
    ASSERT_FALSE(elsewhere.empty());

    qtx_gc *gc = qtx_gc_of(l);
    ASSERT_NE(gc, nullptr);
    const u64 valid = __atomic_load_n(&l->lebs[head].valid, __ATOMIC_SEQ_CST);
    const u64 copied_before = __atomic_load_n(&l->groomed_bytes, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gc->below_high_water, 1u, __ATOMIC_SEQ_CST);
    ASSERT_EQ(start_request(1000), 0);
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; })) << pending() << " left";
    ASSERT_NO_FATAL_FAILURE(expect_layer_has_sectors());
    for (u64 lba : in_head) ASSERT_EQ(leb_of(lba), QTX_LEB_NONE) << "LBA " << lba << " still mapped";
    EXPECT_EQ(__atomic_load_n(&unit->usage, __ATOMIC_SEQ_CST), span - in_head.size())
        << "the unit's usage follows the drops";
    // Short of space, the groomer may take the emptied LEB next: what it copied out of it (its
    // notes) counts with what was dropped, and a LEB it reclaimed holds nothing of either.
    const u64 moved = (__atomic_load_n(&l->groomed_bytes, __ATOMIC_SEQ_CST) - copied_before) / l->sizes.packet_size;
    if (oldest() == head)
        EXPECT_EQ(__atomic_load_n(&l->lebs[head].valid, __ATOMIC_SEQ_CST) + in_head.size() + moved, valid)
            << "the dropped packets are no longer valid";
    else
        EXPECT_EQ(in_head.size() + moved, valid) << "the dropped packets are no longer valid";
    for (u64 lba : elsewhere) EXPECT_EQ(leb_of(lba), tail) << "LBA " << lba;
    expect_digests_sound();
    EXPECT_TRUE(log_matching("Destager failed").empty());
    __atomic_store_n(&gc->below_high_water, 0u, __ATOMIC_SEQ_CST);
}

// The layer's own clean lists: they clean no more sectors than the destager handed over under
// the request, and ranges outside the device are refused.
TEST_F(DestageTest, CleanRangesIsBoundedByWhatWasHandedOver) {
    ASSERT_NO_FATAL_FAILURE(attach_cache());
    auto clean = reinterpret_cast<int (*)(qtx_device *, const qtx_destage_ranges *)>(reg_.ops.destage_clean_ranges);
    alignas(8) u8 raw[sizeof(qtx_destage_ranges) + 2 * sizeof(qtx_destage_range)] = {};
    auto *r = reinterpret_cast<qtx_destage_ranges *>(raw);
    r->count = 1;
    r->range[0] = {100, 16};
    qtx_device *d = device();
    ASSERT_EQ(write(100, 16, 1), 0);
    // A request that has handed nothing over yet: the walk stops before cleaning anything.
    layer_.hold = true;
    ASSERT_EQ(start_request(1000), 0);
    const u64 before = pending();
    EXPECT_EQ(on_driver_thread([&] { return clean(d, r); }), 0);
    EXPECT_EQ(pending(), before);
    EXPECT_EQ(load(&req_.sectors_cleaned), 0u);
    layer_.release();
    ASSERT_TRUE(qtxtest::until([&] { return pending() == 0; }));
    // Counted once the LEB is finished, just after its last packet is clean.
    ASSERT_TRUE(qtxtest::until([&] { return load(&req_.sectors_done) >= 16u; })) << load(&req_.sectors_done);

    // New data the layer writes back itself while its buffer is out: its clean list cleans it.
    layer_.hold = true;
    ASSERT_EQ(write(200, 8, 1), 0);
    r->range[0] = {200, 8};
    ASSERT_TRUE(qtxtest::until([&] { return layer_.held_count() > 0; }));
    EXPECT_EQ(on_driver_thread([&] { return clean(d, r); }), 0);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(load(&req_.sectors_cleaned), 8u);
    expect_digests_sound();

    r->count = 2;
    r->range[1] = {d->block_count, 4};
    hostctl::log_clear();
    EXPECT_EQ(on_driver_thread([&] { return clean(d, r); }), -EINVAL) << "a range past the device";
    EXPECT_EQ(log_matching("destager error -22 during clean of dirty data").size(), 1u);
    // Buffers that come back over data already clean change no state.
    const u32 lebs = load(&req_.lebs_done);
    layer_.release();
    ASSERT_TRUE(qtxtest::until([&] { return load(&req_.lebs_done) > lebs; }));
    EXPECT_EQ(pending(), 0u);
    expect_digests_sound();
}

}  // namespace
