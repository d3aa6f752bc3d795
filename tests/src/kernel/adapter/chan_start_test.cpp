// Channel start and stop on a model board: the initialisation brings a channel to RUNNING with
// all it builds, and every failure undoes it; the worker start acts on a failure queued during
// bring-up and arms power-cut protection; the stop drains and stops the controller; the drain
// gives up or stops for a bad channel; the teardown gives everything back, or keeps a channel
// whose worker never left; the shutdown brings a running or failed channel back, or says why not.
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_channel.h"
#include "channel/builders.h"
#include "channel/fail.h"
#include "channel/flush.h"
#include "channel/lebio.h"
#include "channel/packetize.h"

namespace {

using namespace chanboard;
using qtxtest::KThread;
using qtxtest::log_has_in_order;
using qtxtest::log_matching;
using qtxtest::until;

class ChanStartTest : public BoardChannelTest {
  protected:
    // The test thread standing in for the worker.
    static void poll(nexora_channel *chan, int times = 1) {
        for (int i = 0; i < times; i++) qtx_pipeline_poll(chan, 1);
    }
    static bool poll_until_done(nexora_channel *chan, const watch &w) {
        for (int i = 0; i < 50 && !w.done; i++) qtx_pipeline_poll(chan, 1);
        return w.done == 1;
    }
    // Failures take effect at once, as after the worker start.
    static void end_deferral(nexora_channel *chan) {
        __atomic_fetch_and(&chan->fail_ctl, ~QTX_FAIL_DEFER, __ATOMIC_SEQ_CST);
    }
    static bool running(board &m, pipe_id p) { return m.pipe(0, p) == pipe_phase::running; }
    static std::vector<std::string> errors_of_log() { return log_matching("<3>qtxerr"); }
    // Runs a call that waits for the media on a driver thread: its result, or -ETIMEDOUT when it
    // did not end in time; the channel is failed then, so that the call ends.
    static int on_thread(nexora_channel *chan, const std::function<int()> &f) {
        std::atomic<int> rc{1};
        KThread t([&] { rc = f(); }, "qtx-sync");
        if (until([&] { return t.done(); })) return rc.load();
        qtx_chan_fail_now(chan, 0);
        t.join();
        return -ETIMEDOUT;
    }
    static std::vector<u8> pattern(u32 bytes, u32 salt) {
        std::vector<u8> v(bytes);
        for (u32 i = 0; i < bytes; i++) v[i] = static_cast<u8>(i * 13 + salt * 71 + (i >> 9));
        return v;
    }
};

// Driver memory for a transfer, freed with the object.
struct dbuf {
    explicit dbuf(size_t n) : bytes(n), p(static_cast<u8 *>(kqtx_vmalloc(n))) {}
    ~dbuf() { kqtx_vfree(p, bytes); }
    dbuf(const dbuf &) = delete;
    dbuf &operator=(const dbuf &) = delete;
    size_t bytes;
    u8 *p;
};

// ---- the initialisation ----

TEST_F(ChanStartTest, InitBringsTheChannelToRunningAndTeardownGivesEverythingBack) {
    const host_holdings before = host_holdings::now();
    {
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        nexora_channel *c = b.chan();
        EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
        EXPECT_TRUE(b.sw() & QTX_SW_WORKER_EXITED);
        EXPECT_TRUE(b.sw() & QTX_SW_COMPLETION_ARMED);
        EXPECT_EQ(c->last_seen_state, 0xFFFFFFFFu);
        ASSERT_NE(c->worker, nullptr);
        EXPECT_EQ(c->worker->bus_enum_check, 1u);
        ASSERT_NE(c->rings, nullptr);
        EXPECT_TRUE(c->rings->programmed);
        ASSERT_NE(c->req_pool, nullptr);
        EXPECT_EQ(c->req_pool->requests_built, 32u);
        EXPECT_EQ(c->inflight->ordered_slots, 33u);
        ASSERT_NE(c->flush, nullptr);
        EXPECT_EQ(c->flush->write_pos.leb, QTX_LEB_NONE);
        EXPECT_NE(c->lebmap, nullptr);
        EXPECT_NE(c->swecc, nullptr);
        ASSERT_NE(c->retry_slots, nullptr);
        EXPECT_EQ(c->retry_slots->count, c->geom.num_erase_blocks * QTX_RR_SLOTS_PER_LEB);
        // The buffer sets, sized from the geometry: 528-byte raw chunks, pages of 56 chunks.
        const qtx_chan_geom &g = c->geom;
        ASSERT_EQ(g.ecc_chunk_size_raw, 528u);
        EXPECT_EQ(c->req_pool->ioc[QTX_IOC_SET_A].count, 8u);
        EXPECT_EQ(c->req_pool->ioc[QTX_IOC_SET_A].size, 528u * 32 + 512);
        EXPECT_EQ(c->req_pool->ioc[QTX_IOC_SET_B].count, 10u);
        EXPECT_EQ(c->req_pool->ioc[QTX_IOC_SET_B].size, 18200u);
        EXPECT_EQ(c->req_pool->ioc[QTX_IOC_SET_C].count, 32u);
        EXPECT_EQ(c->req_pool->ioc[QTX_IOC_SET_C].size, (g.page_size * 15 / 100 + 8184 + 7) & ~7u);
        // The resource maxima, all available.
        qtx_issue_queues *iq = c->issue;
        EXPECT_EQ(iq->res_max[QTX_RES_BANK_CMD], 462u);
        EXPECT_EQ(iq->res_max[QTX_RES_BANK_EQ + 7], 60u);
        EXPECT_EQ(iq->res_max[QTX_RES_NAND_BUSY], (u32)read_pipe_depth);
        EXPECT_EQ(iq->res_max[QTX_RES_FLUSH_PAGES], 126u);
        EXPECT_EQ(iq->res_max[QTX_RES_DMA_READ], 510u);
        for (u32 t = 0; t < QTX_RES_TYPES; t++) EXPECT_EQ(iq->res_avail[t], iq->res_max[t]) << t;
        EXPECT_TRUE(errors_of_log().empty()) << errors_of_log().front();
        EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();

        // Started, stopped and torn down.
        ASSERT_EQ(qtx_adapter_start_worker(c), 0);
        EXPECT_NE(hostctl::find_thread("zpn0-worker"), nullptr);
        b.finish();
        EXPECT_EQ(c->worker, nullptr);
        EXPECT_EQ(c->rings, nullptr);
        EXPECT_EQ(c->req_pool, nullptr);
        EXPECT_EQ(c->lebmap, nullptr);
        EXPECT_EQ(c->swecc, nullptr);
        EXPECT_EQ(c->retry_slots, nullptr);
        EXPECT_EQ(c->issue, nullptr);
        EXPECT_EQ(c->inflight, nullptr);
        EXPECT_EQ(c->flush, nullptr);
        EXPECT_EQ(c->intr, nullptr);
        EXPECT_EQ(c->eb_info, nullptr);
        EXPECT_FALSE(running(b.model(), pipe_id::command_fetch));
        EXPECT_TRUE(log_matching("WORKER1").empty());
        EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
    }
    expect_same(before, host_holdings::now());
}

// Each allocation of the initialisation refused in turn: the initialisation fails, the
// controller is stopped before the rings it fetches from are freed, and the host has everything
// back. The failures that have their own messages say so.
TEST_F(ChanStartTest, EveryFailureOfTheInitialisationUndoesWhatWasBuilt) {
    // Bring-up's waits, at a hundred times the pace.
    hostctl::clock_set_scale(100.0);
    const host_holdings before = host_holdings::now();
    std::set<std::string> messages;
    bool succeeded = false, minimal = false;
    for (int after = 0; after < 2000 && !succeeded; after++) {
        SCOPED_TRACE(after);
        hostctl::log_clear();
        {
            BoardChannel b;
            hostctl::heap_fail(after, 1);
            const int rc = b.init();
            hostctl::heap_fail(0, 0);
            if (rc == 0) {
                succeeded = true;
                b.finish();
            } else {
                EXPECT_LT(rc, 0);
                nexora_channel *c = b.chan();
                EXPECT_EQ(c->worker, nullptr);
                EXPECT_EQ(c->rings, nullptr);
                EXPECT_EQ(c->req_pool, nullptr);
                EXPECT_EQ(c->lebmap, nullptr);
                EXPECT_EQ(c->swecc, nullptr);
                EXPECT_EQ(c->retry_slots, nullptr);
                EXPECT_EQ(c->issue, nullptr);
                EXPECT_EQ(c->inflight, nullptr);
                EXPECT_EQ(c->flush, nullptr);
                EXPECT_EQ(c->intr, nullptr);
                EXPECT_EQ(c->eb_info, nullptr);
                for (pipe_id p : {pipe_id::write_data, pipe_id::command_fetch, pipe_id::read_data})
                    EXPECT_FALSE(running(b.model(), p));
                EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
                for (const std::string &l : errors_of_log()) messages.insert(l);
                if (!log_matching("MINIMAL MODE DRIVER: Failed to create LEB map").empty()) {
                    minimal = true;
                    EXPECT_EQ(rc, -ENOMEM);
                    EXPECT_EQ(b.state(), NEXORA_CHANNEL_MINIMAL_MODE);
                }
            }
        }
        expect_same(before, host_holdings::now(), "after " + std::to_string(after));
    }
    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(minimal);
    EXPECT_TRUE(messages.count("<3>qtxerr zpn0: pellark_initialize_request_allocator failed"));
}

TEST_F(ChanStartTest, RingsThatCannotBeAllocatedAreReported) {
    const host_holdings before = host_holdings::now();
    const struct {
        int after;
        const char *line;
    } cases[] = {
        {0, "<3>qtxerr zpn0: failed to allocate hardware command queue"},
        {1, "<3>qtxerr zpn0: failed to allocate hardware completions queue"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        hostctl::log_clear();
        {
            BoardChannel b;
            hostctl::dma_fail(k.after, 1);
            EXPECT_EQ(b.init(), -ENOMEM);
            hostctl::dma_fail(0, 0);
            EXPECT_EQ(log_matching(k.line).size(), 1u);
            EXPECT_EQ(b.chan()->rings, nullptr);
        }
        expect_same(before, host_holdings::now());
    }
}

// A controller that reports no good power fails the configuration; a request pool of no
// requests fails after the core: either way the start is undone.
TEST_F(ChanStartTest, AConfigurationFaultOrAnEmptyPoolUndoesTheStart) {
    const host_holdings before = host_holdings::now();
    {
        board_desc d = small_board();
        d.power_good = false;
        BoardChannel b(d);
        EXPECT_EQ(b.init(), QTX_BRINGUP_FAULT);
        EXPECT_FALSE(running(b.model(), pipe_id::command_fetch));
        EXPECT_EQ(b.chan()->rings, nullptr);
    }
    expect_same(before, host_holdings::now());
    hostctl::log_clear();
    {
        max_requests = 0;
        BoardChannel b;
        EXPECT_EQ(b.init(), -EINVAL);
        EXPECT_TRUE(log_has_in_order({"<3>qtxerr nexora: zpn0: unable to allocate 0 requests.",
                                      "<3>qtxerr zpn0: pellark_initialize_request_allocator failed"}));
        EXPECT_EQ(b.chan()->eb_info, nullptr);
        EXPECT_FALSE(running(b.model(), pipe_id::command_fetch));
    }
    expect_same(before, host_holdings::now());
}

// ---- the worker start ----

// A failure that came while bring-up deferred failures is carried out when the worker starts;
// without one the start arms power-cut protection.
TEST_F(ChanStartTest, TheWorkerStartCarriesOutAFailureQueuedDuringBringUp) {
    const struct {
        const char *what;
        int queued;  // -1 none, else the immediate flag of the queued failure
        int rc;
    } cases[] = {
        {"nothing queued", -1, 0},
        {"a failure queued", 0, QTX_ERR_CHAN_FAILED},
        {"an immediate failure queued", 1, QTX_ERR_CHAN_FAILED},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        nexora_channel *c = b.chan();
        ASSERT_TRUE(c->fail_ctl & QTX_FAIL_DEFER);
        hostctl::log_clear();
        if (k.queued >= 0) {
            qtx_chan_fail_now(c, k.queued);
            EXPECT_EQ(log_matching("<3>qtxerr zpn0: queueing channel failure.").size(), 1u);
            EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
        }
        EXPECT_EQ(qtx_adapter_start_worker(c), k.rc);
        EXPECT_EQ(c->fail_ctl, 0u);
        if (k.queued >= 0) {
            EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
            EXPECT_EQ(log_matching("<3>qtxerr zpn0: Failing channel.").size(), 1u);
        } else {
            EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
            ASSERT_EQ(c->powercut_flush, 1u);
            EXPECT_EQ(b.model().peek(0, window::controller, QTX_POWERCUT_ARM), 0xFFFFFFFFu);
            EXPECT_EQ(b.model().peek(0, window::controller, QTX_POWERCUT_ENABLE), 1u);
            // From here on a failure is carried out at once.
            qtx_chan_fail_now(c, 0);
            EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
        }
        b.finish();
        EXPECT_TRUE(log_matching("WORKER1").empty());
    }
}

// A failure moves a channel of every other state to BAD, the unset state 0 included; a BAD
// channel's failure says nothing more.
TEST_F(ChanStartTest, AFailureMakesAChannelOfAnyOtherStateBadOnce) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    end_deferral(c);
    const struct {
        u32 from;
        size_t lines;
    } cases[] = {
        {0, 1},
        {NEXORA_CHANNEL_INITIALIZING, 1},
        {NEXORA_CHANNEL_MINIMAL_MODE, 1},
        {NEXORA_CHANNEL_RUNNING, 1},
        {NEXORA_CHANNEL_BAD, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.from);
        __atomic_store_n(&c->chan_state.state, k.from, __ATOMIC_SEQ_CST);
        hostctl::log_clear();
        qtx_chan_fail_now(c, 0);
        EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
        EXPECT_EQ(log_matching("<3>qtxerr zpn0: Failing channel.").size(), k.lines);
    }
    b.finish();
}

// A failure raised on another thread at the moment the deferral ends is never lost: it is queued
// in time for the end to carry it out, or it finds the deferral over and is carried out itself.
// Either way the channel is BAD once and nothing stays queued.
TEST_F(ChanStartTest, AFailureRaisedWhileTheDeferralEndsIsCarriedOut) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    constexpr int kRounds = 2000;
    std::atomic<int> ready{-1}, go{-1}, failed{-1};
    auto spin = [](int n) {
        std::atomic<int> i{0};
        while (i.fetch_add(1, std::memory_order_relaxed) < n) {
        }
    };
    // Both sides spin up to the same moment, then each waits a little, by amounts that sweep
    // across each other from round to round.
    KThread failer([&] {
        for (int r = 0; r < kRounds; r++) {
            ready = r;
            while (go.load() != r) {
            }
            spin((r % 8) * 25);
            qtx_chan_fail_now(c, r & 1);
            failed = r;
        }
    });
    int lost = 0, carried_by_end = 0;
    for (int r = 0; r < kRounds; r++) {
        qtx_transition_state(&c->chan_state, NEXORA_CHANNEL_RUNNING, 0);
        __atomic_store_n(&c->fail_ctl, QTX_FAIL_DEFER, __ATOMIC_SEQ_CST);
        hostctl::log_clear();
        while (ready.load() != r) {
        }
        go = r;
        spin((r / 8 % 16) * 25);
        carried_by_end += qtx_chan_fail_deferral_end(c);
        while (failed.load() != r) std::this_thread::yield();
        if (b.state() != NEXORA_CHANNEL_BAD || __atomic_load_n(&c->fail_ctl, __ATOMIC_SEQ_CST) != 0) lost++;
        EXPECT_EQ(log_matching("<3>qtxerr zpn0: Failing channel.").size(), 1u) << r;
    }
    failer.join();
    EXPECT_EQ(lost, 0);
    // Some failures came in time to be queued.
    EXPECT_GT(carried_by_end, 0);
    b.finish();
}

TEST_F(ChanStartTest, InEccBypassModeTheWorkerStartTurnsTheMapLoadOff) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    hostctl::log_clear();
    bypass_ecc = 1;
    pellark_load_eb_map = 1;
    EXPECT_EQ(qtx_adapter_start_worker(b.chan()), 0);
    EXPECT_EQ(log_matching("<6>qtxinf zpn0: ECC bypass mode, disabling LEB map and attach.").size(), 1u);
    EXPECT_EQ(pellark_load_eb_map, 0);
    EXPECT_EQ(b.chan()->device->attach_disabled, 1);
    b.finish();
}

// A board that never had a map: the load finds none and the start still succeeds, with the
// worker running and the attach disabled; a start that loads no map leaves the attach alone.
TEST_F(ChanStartTest, AMapThatCannotBeLoadedDisablesTheAttachAndNotTheStart) {
    for (int load : {1, 0}) {
        SCOPED_TRACE(load);
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        hostctl::log_clear();
        pellark_load_eb_map = load;
        EXPECT_EQ(qtx_adapter_start_worker(b.chan()), 0);
        EXPECT_FALSE(b.sw() & QTX_SW_WORKER_EXITED);
        EXPECT_EQ(b.chan()->device->attach_disabled, load);
        EXPECT_EQ(log_matching("<3>qtxerr zpn0: Unable to read LEB map.  Disabling attach.").size(), (size_t)load);
        b.finish();
    }
}

// The worker does not start: nothing of the start is left behind.
TEST_F(ChanStartTest, AWorkerThatCannotBeCreatedLeavesTheChannelWithoutOne) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    hostctl::fail_thread_create(1, -EAGAIN);
    EXPECT_EQ(qtx_adapter_start_worker(b.chan()), -EAGAIN);
    EXPECT_TRUE(b.sw() & QTX_SW_WORKER_EXITED);
    EXPECT_TRUE(b.chan()->fail_ctl & QTX_FAIL_DEFER);
    b.finish();
    EXPECT_TRUE(log_matching("WORKER1").empty());
}

// ---- stop, drain, teardown ----

// Work still queued when the channel is stopped is finished first, by the worker or the drain;
// then every interrupt source is masked and the controller reset.
TEST_F(ChanStartTest, TheStopFinishesOutstandingWorkThenStopsTheController) {
    for (bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "worker running" : "no worker");
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        nexora_channel *c = b.chan();
        if (worker) {
            ASSERT_EQ(qtx_adapter_start_worker(c), 0);
        } else {
            end_deferral(c);
        }
        watch w[3];
        for (int i = 0; i < 3; i++) ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, (u16)(2 + i), &w[i])), 0);
        b.model().trace_clear();
        qtx_chan_stop(c, b.dev());
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(w[i].done.load(), 1) << i;
            EXPECT_EQ(w[i].status.load(), 0) << i;
        }
        EXPECT_EQ(b.model().peek(0, window::controller, QTX_NAND_INTR_MASK), 0xFFFFFFFFu);
        EXPECT_EQ(b.model().peek(0, window::controller, QTX_NAND_INTR_MASK2), 0xFFFFFFFFu);
        bool kicked = false;
        for (const trace_entry &e : b.model().trace())
            if (e.op == trace_entry::write && e.win == window::queue && e.reg == QTX_QUEUE_POLL_KICK && e.value == 1)
                kicked = true;
        EXPECT_TRUE(kicked);
        for (pipe_id p : {pipe_id::write_data, pipe_id::command_fetch, pipe_id::read_data})
            EXPECT_FALSE(running(b.model(), p));
        EXPECT_FALSE(c->rings->programmed);
        // Stopped: nothing more is taken.
        watch late;
        pellark_request *r = request(c, QTX_REQ_ERASE, 9, &late);
        EXPECT_EQ(qtx_req_submit(r), -EIO);
        b.finish();
        EXPECT_EQ(late.done.load(), 1);
        EXPECT_EQ(late.status.load(), -EIO);
        EXPECT_TRUE(errors_of_log().empty()) << errors_of_log().front();
        EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
    }
}

// A bad channel is not drained, but nothing it held is left without its completion.
// A power-cut safe channel sets no sync deadline, so a partly written page stays open until
// something closes it: the stop's drain pads and programs it, and returns.
TEST_F(ChanStartTest, TheStopProgramsAPartlyWrittenPageOfAPowerCutSafeChannel) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    ASSERT_TRUE(c->powercut_flush);
    c->issue->lebio_ops = qtx_lebio_ops;
    ASSERT_EQ(qtx_adapter_start_worker(c), 0);
    const u16 leb = 3;
    const u32 bytes = 4096;
    u8 *data = static_cast<u8 *>(kqtx_vmalloc(bytes));
    for (u32 i = 0; i < bytes; i++) data[i] = static_cast<u8>(i * 11 + 5);
    std::atomic<int> step{0};
    {
        KThread t(
            [&] {
                if (qtx_ll_erase_leb(c, leb, nullptr, 0) != 0) return;
                step = 1;
                qtx_log_addr at{};
                if (qtx_ll_set_append_point(c, qtx_log_addr{0, leb, 0}, &at) != 0) return;
                step = 2;
                const qtx_pkt_geom geom{0, 512, 520};
                if (qtx_ll_append_message(c, &geom, &at, data, bytes, QTX_SYNC_MODE_KEEP) != 0) return;
                step = 3;
            },
            "qtx-sync");
        ASSERT_TRUE(until([&] { return t.done(); }));
    }
    ASSERT_EQ(step.load(), 3);
    ASSERT_TRUE(qtx_flush_has_open(c)) << "the page is partly written";
    std::atomic<bool> stopped{false};
    {
        KThread t([&] {
            qtx_chan_stop(c, b.dev());
            stopped = true;
        });
        EXPECT_TRUE(until([&] { return stopped.load(); }));
    }
    EXPECT_TRUE(qtx_chan_idle(c));
    std::vector<u8> page(4096 + 224);
    ASSERT_EQ(b.model().nand(0).read(0, 0, 0, leb, 0, page.data()), nand_result::ok);
    EXPECT_NE(page, std::vector<u8>(page.size(), 0xFF)) << "the page was programmed";
    kqtx_vfree(data, bytes);
    b.finish();
    EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
}

// A stop drains after its worker has gone, so the drain itself takes in the banks' reports that
// finish the flush records, through its rounds and on through the idle wait up to its bound:
// banks that report after the rounds (a slow run) still see the partly written page's record
// finished before the controller is reset; banks that never report make the stop give up at the
// bound and say so.
//
// The host clock runs five times as fast here, no faster. The drain's rounds are a count of
// sleeps, so what a loaded machine adds to each round counts that many times over in host time:
// at a hundred times, a slow run took the rounds past the watchdog's quiet limit (no completion
// for 50 s while the page's program was that old), which rightly failed the channel before the
// idle wait could give up; at ten, a run whose rounds went faster than the measuring run's came
// closer to meeting the bound before the reports. At five a round would have to lose 8 ms for
// the first, and 1.7 ms more than in the measuring run for the second.
TEST_F(ChanStartTest, TheStopsDrainFinishesTheRecordsOfLateBanksUpToItsBound) {
    struct Case {
        const char *name;
        double scale;  // host time runs this much faster
        bool reports;  // the banks report, some time after the drain's rounds
    };
    // How long a wait for the stop may take in real time: the rounds and the whole idle wait.
    constexpr int kStopSeconds = 60;
    for (const Case &k : {Case{"late reports", 5.0, true}, Case{"no reports", 5.0, false}}) {
        SCOPED_TRACE(k.name);
        hostctl::clock_set_scale(k.scale);
        // How long the drain's rounds last on this run: a drain that never sees its erase done.
        u64 rounds_usec = 0;
        if (k.reports) {
            BoardChannel b;
            ASSERT_EQ(b.init(), 0);
            nexora_channel *c = b.chan();
            end_deferral(c);
            b.model().hold_completions(0, true);
            watch w;
            ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 3, &w)), 0);
            const u64 at = nexora_getmicrotime();
            ASSERT_EQ(qtx_chan_drain(c), QTX_DRAIN_GAVE_UP);
            rounds_usec = nexora_getmicrotime() - at;
            b.model().hold_completions(0, false);
            b.finish();
        }
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        nexora_channel *c = b.chan();
        ASSERT_TRUE(c->powercut_flush);
        c->issue->lebio_ops = qtx_lebio_ops;
        ASSERT_EQ(qtx_adapter_start_worker(c), 0);
        const u16 leb = 3;
        const u32 bytes = 4096;
        dbuf data(bytes);
        for (u32 i = 0; i < bytes; i++) data.p[i] = static_cast<u8>(i * 7 + 3);
        std::atomic<int> step{0};
        {
            KThread t(
                [&] {
                    if (qtx_ll_erase_leb(c, leb, nullptr, 0) != 0) return;
                    qtx_log_addr at{};
                    if (qtx_ll_set_append_point(c, qtx_log_addr{0, leb, 0}, &at) != 0) return;
                    const qtx_pkt_geom geom{0, 512, 520};
                    if (qtx_ll_append_message(c, &geom, &at, data.p, bytes, QTX_SYNC_MODE_KEEP) != 0) return;
                    step = 1;
                },
                "qtx-sync");
            ASSERT_TRUE(until([&] { return t.done(); }));
        }
        ASSERT_EQ(step.load(), 1);
        ASSERT_TRUE(qtx_flush_has_open(c)) << "the page is partly written";

        hostctl::log_clear();
        b.model().hold_completions(0, true);
        std::atomic<bool> stopped{false};
        const u64 start = nexora_getmicrotime();
        {
            KThread t([&] {
                qtx_chan_stop(c, b.dev());
                stopped = true;
            });
            if (k.reports) {
                // Well after the rounds, well before the idle wait's bound.
                const u64 release = rounds_usec + QTX_WAIT_IDLE_LIMIT_USEC / 3;
                EXPECT_TRUE(until([&] { return stopped.load() || nexora_getmicrotime() - start >= release; },
                                  kStopSeconds));
                EXPECT_FALSE(stopped.load()) << "the stop waits for the reports";
                b.model().hold_completions(0, false);
            }
            EXPECT_TRUE(until([&] { return stopped.load(); }, kStopSeconds));
        }
        const std::vector<std::string> gave_up = log_matching("flush records still not done after");
        const std::vector<std::string> stop_gave_up =
            log_matching("<3>qtxerr zpn0: work still outstanding after the drain, stopping the channel anyway");
        if (k.reports) {
            EXPECT_TRUE(qtx_chan_idle(c));
            EXPECT_TRUE(gave_up.empty()) << gave_up.front();
            EXPECT_TRUE(stop_gave_up.empty());
            std::vector<u8> page(4096 + 224);
            ASSERT_EQ(b.model().nand(0).read(0, 0, 0, leb, 0, page.data()), nand_result::ok);
            EXPECT_NE(page, std::vector<u8>(page.size(), 0xFF)) << "the page was programmed";
        } else {
            EXPECT_GE(nexora_getmicrotime() - start, QTX_WAIT_IDLE_LIMIT_USEC);
            EXPECT_FALSE(qtx_chan_idle(c));
            EXPECT_EQ(gave_up.size(), 1u);
            EXPECT_EQ(stop_gave_up.size(), 1u);
            b.model().hold_completions(0, false);
        }
        b.finish();
    }
}

TEST_F(ChanStartTest, ABadChannelsStopAndTeardownCompleteEverythingItHeld) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    end_deferral(c);
    watch w[3];
    for (int i = 0; i < 2; i++) ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, (u16)(2 + i), &w[i])), 0);
    b.model().hold_completions(0, true);
    poll(c);  // both issued, held in the controller
    ASSERT_EQ(qtx_sched_inflight_ordered(c), 2u);
    ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 4, &w[2])), 0);
    qtx_chan_fail_now(c, 0);
    b.finish();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(w[i].done.load(), 1) << i;
        EXPECT_EQ(w[i].status.load(), -EIO) << i;
    }
}

// The drain waits for at most its rounds; it stops at once for a channel that goes bad under it.
TEST_F(ChanStartTest, TheDrainGivesUpAfterItsRoundsAndStopsForABadChannel) {
    hostctl::clock_set_scale(100.0);
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    end_deferral(c);
    b.model().hold_completions(0, true);
    watch w;
    ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 3, &w)), 0);
    EXPECT_EQ(qtx_chan_drain(c), QTX_DRAIN_GAVE_UP);
    EXPECT_EQ(qtx_sched_inflight_ordered(c), 1u);
    EXPECT_EQ(w.done.load(), 0);

    // Released, the drain finishes the work.
    b.model().hold_completions(0, false);
    EXPECT_EQ(qtx_chan_drain(c), QTX_WAIT_IDLE_DONE);
    EXPECT_EQ(w.done.load(), 1);
    EXPECT_EQ(w.status.load(), 0);

    // The channel fails while the drain issues its work.
    struct failing_client {
        static i32 credit(void *arg) {
            auto *chan = static_cast<nexora_channel *>(arg);
            qtx_chan_fail_now(chan, 0);
            return 0;
        }
    };
    qtx_client_ops ops{};
    ops.groomer_credit = failing_client::credit;
    c->client_ops = &ops;
    c->client = c;
    b.model().hold_completions(0, true);
    watch w2;
    ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 4, &w2)), 0);
    EXPECT_EQ(qtx_chan_drain(c), QTX_WAIT_IDLE_BAD);
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
    c->client_ops = nullptr;
    b.finish();
    EXPECT_EQ(w2.done.load(), 1);
    EXPECT_EQ(w2.status.load(), -EIO);
}

// The idle wait runs the pipeline poll without waiting: it issues, but the banks' reports that
// finish the flush records are the worker's to take in. With the worker running the wait ends
// once a page's program is done; without one it gives up at its bound and says so, and the
// stop's drain, polling as the worker, finishes the record. The bank's report is held back until
// the page is seen unfinished, so the worker cannot finish it first; the worker's case runs on the
// real clock, where the bound leaves the worker seconds to look at the ring, and only the give-up
// runs on a fast one.
TEST_F(ChanStartTest, TheIdleWaitLeavesCompletionToTheWorkerAndGivesUpAtItsBound) {
    for (bool worker : {true, false}) {
        SCOPED_TRACE(worker ? "worker running" : "no worker");
        hostctl::clock_set_scale(worker ? 1.0 : 100.0);
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        nexora_channel *c = b.chan();
        c->issue->lebio_ops = qtx_lebio_ops;
        if (worker) {
            ASSERT_EQ(qtx_adapter_start_worker(c), 0);
        } else {
            end_deferral(c);
        }
        const u16 leb = 3;
        const u32 page = qtx_chan_eb_phys_index(c, leb, 0);
        dbuf data(page);
        std::memset(data.p, 0x3C, page);
        watch w;
        pellark_request *r = request(c, QTX_REQ_PAGE_PROGRAM, leb, &w);
        r->data_format = QTX_FMT_RAW;
        r->offset = 0;
        r->length = page;
        qtx_ll_request_set_sync_mode(r, 2);
        ASSERT_EQ(qtx_sgl_map_buffer(c, &r->sgl, data.p, page), 0);
        hostctl::log_clear();
        b.model().hold_completions(0, true);
        ASSERT_EQ(qtx_req_submit(r), 0);
        qtx_pipeline_poll(c, 0);
        // Issued by this poll or by the worker's pass, which may hold the issue lock meanwhile.
        EXPECT_TRUE(until([&] { return !qtx_chan_idle(c); }));
        b.model().hold_completions(0, false);
        if (worker) {
            EXPECT_EQ(qtx_chan_wait_idle(c), QTX_WAIT_IDLE_DONE);
            EXPECT_TRUE(until([&] { return w.done.load() == 1; }));
            EXPECT_TRUE(errors_of_log().empty()) << errors_of_log().front();
        } else {
            EXPECT_EQ(qtx_chan_wait_idle(c), QTX_WAIT_IDLE_GAVE_UP);
            const std::vector<std::string> lines = log_matching("flush records still not done after");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("<3>qtxerr zpn0: flush records still not done after ", 0), 0u) << lines[0];
            EXPECT_FALSE(qtx_chan_idle(c));
            EXPECT_EQ(w.done.load(), 0);
        }
        b.finish();
        EXPECT_EQ(w.done.load(), 1);
        EXPECT_EQ(w.status.load(), 0);
        EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
    }
}

// A drain hands the depacketizer what the last read left it to discard.
TEST_F(ChanStartTest, TheDrainHandsTheDepacketizerItsLeftoverBytes) {
    const struct {
        u32 bytes;
        std::vector<u32> words;
    } cases[] = {
        {8192, {0x10000003u | 512u << 18 | 2u << 3}},
        {5000, {0x10000003u | 512u << 18 | 1u << 3, 0x10000003u | (904u / 8) << 18 | 1u << 3}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.bytes);
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        nexora_channel *c = b.chan();
        end_deferral(c);
        c->xfer.carry_discard = k.bytes;
        const u32 before = c->xfer.depkt_cmd;
        b.model().trace_clear();
        EXPECT_EQ(qtx_chan_drain(c), QTX_WAIT_IDLE_DONE);
        std::vector<u32> words;
        for (const trace_entry &e : b.model().trace())
            if (e.op == trace_entry::ring && e.win == window::controller && e.reg == QTX_NAND_DEPKT_CMD)
                words.push_back((u32)e.value);
        EXPECT_EQ(words, k.words);
        EXPECT_EQ(c->xfer.depkt_cmd, before + k.words.size());
        EXPECT_EQ(c->xfer.carry_discard, 0u);
        EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
        b.finish();
    }
}

// A worker that never sees its stop: the teardown reports it and leaves the channel, which the
// worker still uses; once the worker has left, a second teardown frees it all.
TEST_F(ChanStartTest, ATeardownWhoseWorkerNeverLeavesKeepsTheChannel) {
    static std::atomic<bool> release{false};
    static std::atomic<bool> holding{false};
    struct blocking_client {
        static void state_changed(nexora_channel *, u64) {
            holding = true;
            while (!release) kqtx_msleep(1);
        }
    };
    release = false;
    holding = false;
    const host_holdings before = host_holdings::now();
    {
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        nexora_channel *c = b.chan();
        qtx_client_ops ops{};
        ops.state_changed = blocking_client::state_changed;
        c->client_ops = &ops;
        ASSERT_EQ(qtx_adapter_start_worker(c), 0);
        ASSERT_TRUE(until([&] { return holding.load(); }));
        // Thirty seconds of waiting at a thousand times the pace.
        hostctl::clock_set_scale(1000.0);
        qtx_chan_stop(c, b.dev());
        EXPECT_TRUE(log_matching("WORKER1").empty());
        qtx_chan_teardown(c);
        EXPECT_EQ(log_matching("<3>qtxerr zpn0: Timed out waiting for WORKER1 to exit").size(), 1u);
        EXPECT_NE(c->worker, nullptr);
        EXPECT_NE(c->req_pool, nullptr);
        EXPECT_NE(c->rings, nullptr);
        release = true;
        ASSERT_TRUE(until([&] { return (b.sw() & QTX_SW_WORKER_EXITED) != 0; }));
        hostctl::clock_set_scale(1.0);
        b.finish();
        EXPECT_EQ(c->worker, nullptr);
        EXPECT_EQ(log_matching("WORKER1").size(), 1u);
    }
    expect_same(before, host_holdings::now());
}

// ---- shutdown ----

// A running channel, and a failed one whose controller the bad channel's pass has reset: either
// comes back RUNNING with its rings programmed again and takes work.
TEST_F(ChanStartTest, AShutdownBringsARunningOrFailedChannelBack) {
    for (bool bad : {false, true}) {
        SCOPED_TRACE(bad ? "failed" : "running");
        BoardChannel b;
        ASSERT_EQ(b.init(), 0);
        nexora_channel *c = b.chan();
        end_deferral(c);
        watch before;
        ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 2, &before)), 0);
        ASSERT_TRUE(poll_until_done(c, before));
        if (bad) {
            qtx_chan_fail_now(c, 0);
            poll(c);  // resets the controller
            ASSERT_FALSE(c->rings->programmed);
        }
        hostctl::log_clear();
        EXPECT_EQ(qtx_chan_shutdown(c), 0);
        EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
        EXPECT_TRUE(c->rings->programmed);
        EXPECT_EQ(c->intr->cmd_counter, 0u);
        EXPECT_EQ(c->flush->write_pos.leb, QTX_LEB_NONE);
        EXPECT_FALSE(c->fail_ctl & QTX_FAIL_DEFER);
        EXPECT_TRUE(errors_of_log().empty()) << errors_of_log().front();
        watch after;
        ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 3, &after)), 0);
        ASSERT_TRUE(poll_until_done(c, after));
        EXPECT_EQ(after.status.load(), 0);
        EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
        b.finish();
    }
}

// The channel fails after the first append of a barrier chain of three was issued: the issue pass
// had marked an append chain in progress and opened the ordered barrier. The bad channel's pass
// fails the rest of the chain and ends both marks with it, so that once a shutdown brings the
// channel back the groomer's erase is issued, a durable write completes with its data on the
// media, and the stop returns.
TEST_F(ChanStartTest, AChannelFailedInTheMiddleOfAnAppendChainWorksAgainAfterItsShutdown) {
    // The worker sleeps for up to a second between polls that find completions.
    hostctl::clock_set_scale(100.0);
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    c->issue->lebio_ops = qtx_lebio_ops;
    ASSERT_EQ(qtx_adapter_start_worker(c), 0);
    const u16 leb = 3;
    const u32 bytes = 4096;
    const qtx_pkt_geom geom{0, 512, 520};
    qtx_log_addr at{};
    ASSERT_EQ(on_thread(c, [&] { return qtx_ll_erase_leb(c, leb, nullptr, 0); }), 0);
    ASSERT_EQ(on_thread(c, [&] { return qtx_ll_set_append_point(c, qtx_log_addr{0, leb, 0}, &at); }), 0);

    static std::atomic<pellark_request *> first, tail;
    static std::atomic<bool> armed;
    static std::atomic<bool> tail_issued, chain_marked, barrier_open;
    struct failing_client {
        // Asked by every choice of the issue pass, under "qtx_orq".
        static i32 credit(void *arg) {
            auto *chan = static_cast<nexora_channel *>(arg);
            pellark_request *f = first.load();
            if (f && (f->flags & QTX_REQF_ISSUED) && armed.exchange(false)) {
                tail_issued = (tail.load()->flags & QTX_REQF_ISSUED) != 0;
                chain_marked = (__atomic_load_n(&chan->sw_flags, __ATOMIC_SEQ_CST) & QTX_SW_ISSUING_APPEND) != 0;
                barrier_open = chan->issue->ordered_barrier != 0;
                qtx_chan_fail_now(chan, 0);
            }
            return 0;
        }
    };
    qtx_client_ops ops{};
    ops.groomer_credit = failing_client::credit;
    c->client = c;
    c->client_ops = &ops;

    dbuf chain_data(3 * bytes);
    std::memset(chain_data.p, 0x5A, chain_data.bytes);
    pellark_request *head = nullptr;
    for (u32 i = 0; i < 3; i++) {
        pellark_request *p = qtx_request_get_chain(c, 0, &head);
        ASSERT_NE(p, nullptr);
        qtx_ll_request_init_append(p, QTX_SYNC_MODE_KEEP);
        qtx_ll_request_set_raw(p, bytes);
        p->geom = geom;
        p->flags |= QTX_REQF_BARRIER;
        ASSERT_EQ(qtx_sgl_map_buffer(c, &p->sgl, chain_data.p + i * bytes, bytes), 0);
        if (i == 0) first = p;
        tail = p;
    }
    watch w;
    head->callback = watch_done;
    head->cb_arg = &w;
    armed = true;
    EXPECT_EQ(qtx_req_submit(head), 0);
    qtx_worker_kick(c);
    ASSERT_TRUE(until([&] { return w.done.load() == 1; }));
    EXPECT_EQ(w.status.load(), -EIO);
    EXPECT_FALSE(armed.load()) << "the channel failed in the middle of the chain";
    EXPECT_FALSE(tail_issued.load());
    EXPECT_TRUE(chain_marked.load());
    EXPECT_TRUE(barrier_open.load());
    c->client_ops = nullptr;
    first = nullptr;
    EXPECT_FALSE(b.sw() & QTX_SW_ISSUING_APPEND);
    nexora_spin_lock_irqsave(&c->issue->orq_lock);
    EXPECT_EQ(c->issue->ordered_barrier, 0);
    nexora_spin_unlock_irqrestore(&c->issue->orq_lock);

    ASSERT_EQ(qtx_chan_shutdown(c), 0);
    ASSERT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
    // The groomer's ordered work goes again.
    ASSERT_EQ(on_thread(c, [&] { return qtx_ll_erase_leb(c, leb, nullptr, 0); }), 0);
    // A durable write of part of a page: the pass pads and programs the page.
    ASSERT_EQ(on_thread(c, [&] { return qtx_ll_set_append_point(c, qtx_log_addr{0, leb, 0}, &at); }), 0);
    const std::vector<u8> want = pattern(bytes, 7);
    dbuf data(bytes);
    std::memcpy(data.p, want.data(), bytes);
    ASSERT_EQ(on_thread(c, [&] { return qtx_ll_append_message(c, &geom, &at, data.p, bytes, 2); }), 0);
    EXPECT_TRUE(qtx_chan_idle(c));
    dbuf got(bytes);
    ASSERT_EQ(on_thread(c, [&] { return qtx_ll_read_raw(c, at, got.p, bytes, 0); }), 0);
    EXPECT_EQ(std::vector<u8>(got.p, got.p + bytes), want);

    std::atomic<bool> stopped{false};
    {
        KThread t([&] {
            qtx_chan_stop(c, b.dev());
            stopped = true;
        });
        EXPECT_TRUE(until([&] { return stopped.load(); }));
    }
    EXPECT_TRUE(qtx_chan_idle(c));
    b.finish();
    EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
}

// Page programs submitted while a shutdown reconfigures the controller (from the register write
// of its configuration) wait on the hold queue: the worker issues nothing then. Once the channel
// runs again they go, complete, and their pages read back as written.
TEST_F(ChanStartTest, RequestsSubmittedDuringAShutdownWaitAndThenReachTheMedia) {
    hostctl::clock_set_scale(100.0);
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    c->issue->lebio_ops = qtx_lebio_ops;
    ASSERT_EQ(qtx_adapter_start_worker(c), 0);
    const u16 leb = 3;
    constexpr u32 kPages = 4;
    const u32 page = qtx_chan_eb_phys_index(c, leb, 0);
    ASSERT_EQ(on_thread(c, [&] { return qtx_ll_erase_leb(c, leb, nullptr, 0); }), 0);

    dbuf data(kPages * page);
    std::vector<std::vector<u8>> want;
    for (u32 p = 0; p < kPages; p++) {
        want.push_back(pattern(page, p + 1));
        std::memcpy(data.p + p * page, want[p].data(), page);
    }
    watch w[kPages];
    std::atomic<int> submitted{0};
    std::atomic<u32> held{0};
    b.model().on_write(0, window::queue, QTX_QUEUE_HOLDOFF, [&](uint32_t v, uint32_t &stored) {
        stored = v;
        if (submitted.exchange(1)) return;
        for (u32 p = 0; p < kPages; p++) {
            pellark_request *r = request(c, QTX_REQ_PAGE_PROGRAM, leb, &w[p]);
            r->data_format = QTX_FMT_RAW;
            r->offset = p * page;
            r->length = page;
            qtx_ll_request_set_sync_mode(r, 2);
            EXPECT_EQ(qtx_sgl_map_buffer(c, &r->sgl, data.p + p * page, page), 0);
            EXPECT_EQ(qtx_req_submit(r), 0);
        }
        qtx_worker_kick(c);
        held = c->issue->hold.count;
    });
    hostctl::log_clear();
    EXPECT_EQ(qtx_chan_shutdown(c), 0);
    b.model().on_write(0, window::queue, QTX_QUEUE_HOLDOFF, nullptr);
    ASSERT_EQ(submitted.load(), 1) << "the shutdown configures the controller";
    EXPECT_EQ(held.load(), kPages);
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
    for (u32 p = 0; p < kPages; p++) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(until([&] { return w[p].done.load() == 1; }));
        EXPECT_EQ(w[p].status.load(), 0);
    }
    EXPECT_EQ(c->issue->hold.count, 0u);
    dbuf got(page);
    for (u32 p = 0; p < kPages; p++) {
        SCOPED_TRACE(p);
        std::memset(got.p, 0, page);
        ASSERT_EQ(on_thread(c, [&] { return qtx_ll_read_raw(c, qtx_log_addr{p * page, leb, 0}, got.p, page, 0); }),
                  0);
        EXPECT_EQ(std::vector<u8>(got.p, got.p + page), want[p]);
    }
    EXPECT_TRUE(errors_of_log().empty()) << errors_of_log().front();
    b.finish();
    EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
}

// A drain that gives up with work still in the controller fails the shutdown, which says so and
// leaves the channel running as it was: nothing is reset, and the work completes once the
// controller reports it.
TEST_F(ChanStartTest, AShutdownWhoseDrainGivesUpLeavesTheChannelRunning) {
    hostctl::clock_set_scale(100.0);
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    end_deferral(c);
    b.model().hold_completions(0, true);
    watch w;
    ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 3, &w)), 0);
    poll(c);
    ASSERT_EQ(qtx_sched_inflight_ordered(c), 1u);
    hostctl::log_clear();
    EXPECT_EQ(qtx_chan_shutdown(c), -EBUSY);
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: work still outstanding after the drain, channel not shut down").size(),
              1u);
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
    EXPECT_TRUE(c->rings->programmed);
    EXPECT_EQ(qtx_sched_inflight_ordered(c), 1u);
    b.model().hold_completions(0, false);
    ASSERT_TRUE(poll_until_done(c, w));
    EXPECT_EQ(w.status.load(), 0);
    // Work submitted afterwards goes as before.
    watch after;
    ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 4, &after)), 0);
    ASSERT_TRUE(poll_until_done(c, after));
    EXPECT_EQ(after.status.load(), 0);
    EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
    b.finish();
}

// A channel that failed with work in the controller, before any pass swept it: the shutdown fails
// that work before the reset, so that nothing is left waiting on the old controller's counts when
// the channel runs again.
TEST_F(ChanStartTest, AShutdownFailsWhatAFailedChannelStillHeldBeforeTheReset) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    end_deferral(c);
    b.model().hold_completions(0, true);
    watch w;
    ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 3, &w)), 0);
    poll(c);
    ASSERT_EQ(qtx_sched_inflight_ordered(c), 1u);
    qtx_chan_fail_now(c, 0);
    b.model().hold_completions(0, false);
    EXPECT_EQ(qtx_chan_shutdown(c), 0);
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
    EXPECT_EQ(qtx_sched_inflight_ordered(c), 0u);
    ASSERT_TRUE(poll_until_done(c, w));
    EXPECT_EQ(w.status.load(), -EIO);
    watch after;
    ASSERT_EQ(qtx_req_submit(request(c, QTX_REQ_ERASE, 4, &after)), 0);
    ASSERT_TRUE(poll_until_done(c, after));
    EXPECT_EQ(after.status.load(), 0);
    EXPECT_TRUE(b.model().errors().empty()) << b.model().errors().front();
    b.finish();
}

// A failed channel whose controller kept its pipes running: its rings may still be written, so
// the channel stays down and says why.
TEST_F(ChanStartTest, AShutdownOfAChannelWhoseControllerKeepsItsRingsStaysDown) {
    hostctl::clock_set_scale(100.0);
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    end_deferral(c);
    b.model().stall_pipe(0, pipe_id::command_fetch, true);
    qtx_chan_fail_now(c, 0);
    poll(c);
    ASSERT_TRUE(c->rings->held);
    hostctl::log_clear();
    EXPECT_EQ(qtx_chan_shutdown(c), -EIO);
    EXPECT_EQ(log_matching("<3>qtxerr zpn0: rings cannot be given to the controller again, channel stays down").size(),
              1u);
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
    EXPECT_FALSE(c->rings->programmed);
    b.model().stall_pipe(0, pipe_id::command_fetch, false);
    b.finish();
    // The ring memory was kept; given back here once the pipe has stopped.
    ASSERT_NE(c->rings, nullptr);
    c->rings->held = 0;
    EXPECT_EQ(qtx_chan_rings_free(c), 0);
}

// A configuration that fails leaves the channel failed, with the configuration's error.
TEST_F(ChanStartTest, AShutdownWhoseConfigurationFailsLeavesTheChannelBad) {
    BoardChannel b;
    ASSERT_EQ(b.init(), 0);
    nexora_channel *c = b.chan();
    end_deferral(c);
    b.model().on_read(0, window::controller, QTX_REG_POWER_CLOCK, [](uint32_t &) { return 0u; });
    hostctl::log_clear();
    EXPECT_EQ(qtx_chan_shutdown(c), QTX_BRINGUP_FAULT);
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr zpn0: channel reconfiguration failed (-4096), channel stays down",
                                  "<3>qtxerr zpn0: Failing channel."}));
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
    EXPECT_FALSE(c->fail_ctl & QTX_FAIL_DEFER);
    b.finish();
}

}  // namespace
