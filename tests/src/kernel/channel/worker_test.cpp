// The worker thread, the pipeline poll and the watchdog on a channel brought up on a model board:
// the worker starts, does its work without interrupts and stops; what counts as work; the
// watchdog's times and lines for stuck requests and flush records, with completions held back in
// the controller; a completion whose interrupt was lost; the completion interrupt re-armed; the
// bad channel's completions; the lost bus enumeration.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_channel.h"
#include "channel/builders.h"
#include "channel/fail.h"

namespace {

using namespace chanboard;
using qtxtest::KThread;
using qtxtest::log_has_in_order;
using qtxtest::log_matching;
using qtxtest::until;

constexpr u64 kSec = 1000000;

class WorkerTest : public BoardChannelTest {
  protected:
    void TearDown() override {
        b_.reset();
        for (auto &buf : buffers_) kqtx_vfree(buf.first, buf.second);
        buffers_.clear();
        BoardChannelTest::TearDown();
    }

    // A channel initialised on a model board, failures no longer deferred (as after the worker
    // start), the log cleared.
    BoardChannel &up() {
        b_ = std::make_unique<BoardChannel>();
        EXPECT_EQ(b_->init(), 0);
        __atomic_fetch_and(&b_->chan()->fail_ctl, ~QTX_FAIL_DEFER, __ATOMIC_SEQ_CST);
        hostctl::log_clear();
        return *b_;
    }
    nexora_channel *chan() { return b_->chan(); }
    board &model() { return b_->model(); }

    // The test thread standing in for the worker: one full poll.
    u64 poll() { return qtx_pipeline_poll(chan(), 1); }
    // Polls until the request's callback ran; false after many polls.
    bool poll_until_done(const watch &w) {
        for (int i = 0; i < 50 && !w.done; i++) poll();
        return w.done == 1;
    }

    pellark_request *erase(u16 leb, watch *w) {
        pellark_request *r = request(chan(), QTX_REQ_ERASE, leb, w);
        EXPECT_EQ(qtx_req_submit(r), 0);
        return r;
    }
    // A raw read of 512 bytes into a buffer of its own.
    pellark_request *read(u16 leb, watch *w) {
        pellark_request *r = request(chan(), QTX_REQ_READ, leb, w);
        r->offset = 0;
        r->length = 512;
        r->data_format = QTX_FMT_RAW;
        void *buf = kqtx_vmalloc(512);
        buffers_.push_back({buf, 512});
        EXPECT_EQ(qtx_sgl_map_buffer(chan(), &r->sgl, buf, 512), 0);
        EXPECT_EQ(qtx_req_submit(r), 0);
        return r;
    }

    // Moves host time on to `at` (microseconds).
    static void advance_to(u64 at) {
        u64 now = nexora_getmicrotime();
        if (at > now) hostctl::clock_advance_usec(at - now);
    }
    // The watchdog looks on the next poll: no progress for 10 s.
    void idle_for_watchdog() {
        __atomic_store_n(&b_->worker()->last_progress_usec, nexora_getmicrotime() - QTX_WATCHDOG_IDLE_USEC,
                         __ATOMIC_SEQ_CST);
    }
    void completions_at(u64 at) { chan()->last_completion_usec = at; }

    std::unique_ptr<BoardChannel> b_;
    std::vector<std::pair<void *, size_t>> buffers_;
};

// ---- the thread ----

TEST_F(WorkerTest, TheWorkerStartsDoesItsWorkAndStopsCleanly) {
    BoardChannel &b = up();
    ASSERT_TRUE(b.sw() & QTX_SW_WORKER_EXITED);
    ASSERT_EQ(qtx_adapter_start_worker(chan()), 0);
    EXPECT_FALSE(b.sw() & QTX_SW_WORKER_EXITED);
    EXPECT_NE(hostctl::find_thread("zpn0-worker"), nullptr);

    // A submitter's kick wakes the sleeping worker, which issues and completes the work.
    watch w;
    erase(3, &w);
    qtx_worker_kick(chan());
    ASSERT_TRUE(until([&] { return w.done.load() == 1; }));
    EXPECT_EQ(w.status.load(), 0);

    qtx_chan_stop(chan(), b.dev());
    EXPECT_TRUE(b.sw() & QTX_SW_WORKER_EXITED);
    EXPECT_FALSE(b.sw() & QTX_SW_WORKER_AWAKE);
    EXPECT_EQ(hostctl::find_thread("zpn0-worker"), nullptr);
    b.finish();
    EXPECT_TRUE(log_matching("WORKER1").empty());
    EXPECT_TRUE(log_matching("qtxerr").empty()) << log_matching("qtxerr").front();
}

// No interrupt reaches the driver on this host: the worker's own wakeups find what the
// controller posted on the completion ring, and a synchronous request completes.
TEST_F(WorkerTest, WithoutInterruptsASynchronousRequestCompletesThroughTheWorkersPoll) {
    BoardChannel &b = up();
    // The worker sleeps for up to a second between polls.
    hostctl::clock_set_scale(100.0);
    ASSERT_EQ(qtx_adapter_start_worker(chan()), 0);
    std::atomic<int> rc{1};
    {
        KThread t([&] { rc = qtx_ll_erase_leb(chan(), 4, nullptr, 0); }, "qtx-sync");
        ASSERT_TRUE(until([&] { return t.done(); }));
    }
    EXPECT_EQ(rc.load(), 0);
    b.finish();
    EXPECT_TRUE(log_matching("WORKER1").empty());
}

// What wakes the worker, and what does not.
TEST_F(WorkerTest, WorkIsAnyFlaggedBitTheDisarmedInterruptANewStateOrTenQuietSeconds) {
    BoardChannel &b = up();
    nexora_channel *c = chan();
    poll();  // the poll has seen the state
    struct Case {
        const char *what;
        u32 set, clear;
        bool bad;
        u64 quiet_usec;
        bool work;
    } cases[] = {
        {"nothing", 0, 0, false, 0, false},
        {"stop", QTX_SW_STOP_WORKER, 0, false, 0, true},
        {"needs issue", QTX_SW_NEEDS_ISSUE, 0, false, 0, true},
        {"needs completion", QTX_SW_NEEDS_COMPLETION, 0, false, 0, true},
        {"sync deadline", QTX_SW_SYNC_DEADLINE, 0, false, 0, true},
        {"poke groom selector", QTX_SW_POKE_GSELECT, 0, false, 0, true},
        {"completion interrupt disarmed", 0, QTX_SW_COMPLETION_ARMED, false, 0, true},
        {"needs sync alone", QTX_SW_NEEDS_SYNC, 0, false, 0, false},
        {"ten seconds without progress", 0, 0, false, QTX_WATCHDOG_IDLE_USEC + 1000, true},
        {"just under ten seconds", 0, 0, false, QTX_WATCHDOG_IDLE_USEC - 100000, false},
        {"a bad channel without progress", 0, 0, true, QTX_WATCHDOG_IDLE_USEC + 1000, false},
    };
    const u32 saved = b.sw();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        __atomic_store_n(&c->sw_flags, (saved | k.set) & ~k.clear, __ATOMIC_SEQ_CST);
        __atomic_store_n(&c->chan_state.state, k.bad ? NEXORA_CHANNEL_BAD : NEXORA_CHANNEL_RUNNING, __ATOMIC_SEQ_CST);
        __atomic_store_n(&c->last_seen_state, k.bad ? NEXORA_CHANNEL_BAD : NEXORA_CHANNEL_RUNNING, __ATOMIC_SEQ_CST);
        __atomic_store_n(&b.worker()->last_progress_usec, nexora_getmicrotime() - k.quiet_usec, __ATOMIC_SEQ_CST);
        EXPECT_EQ(qtx_worker_has_work(c), k.work);
        // An awake worker is never woken.
        EXPECT_EQ(qtx_worker_should_run(c), k.work);
        b.set_sw(QTX_SW_WORKER_AWAKE);
        EXPECT_FALSE(qtx_worker_should_run(c));
    }
    // A state the poll has not seen yet.
    __atomic_store_n(&c->sw_flags, saved, __ATOMIC_SEQ_CST);
    __atomic_store_n(&b.worker()->last_progress_usec, nexora_getmicrotime(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&c->last_seen_state, NEXORA_CHANNEL_INITIALIZING, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(qtx_worker_has_work(c));
    poll();
    EXPECT_FALSE(qtx_worker_has_work(c));
}

// ---- the watchdog ----

struct watchdog_case {
    const char *what;
    bool read;                // a read in the in-flight ring, else an erase in the ordered ring
    u64 threshold;            // the age from which it is stuck
    bool recent_completions;  // other work completed 10 s ago all along
    std::vector<std::string> lines;  // after the watchdog line
};

// The watchdog line of a stuck request: its age, and the issue time or the time since the last
// completion, as the line gives them.
struct watchdog_line {
    bool found = false, quiet = false;
    unsigned long age = 0, now = 0, issued = 0, last = 0;
};

watchdog_line find_watchdog_line(const char *what) {
    watchdog_line l;
    const std::string old_form =
        std::string("<3>qtxerr zpn0: Watchdog fired - ") + what + " stuck issued %lu (%lu, %lu) us ago";
    const std::string quiet_form =
        std::string("<3>qtxerr zpn0: Watchdog fired - ") + what + " stuck issued %lu us ago last completion %lu us ago";
    for (const std::string &line : log_matching("Watchdog fired")) {
        if (sscanf(line.c_str(), quiet_form.c_str(), &l.age, &l.last) == 2) {
            l.found = l.quiet = true;
        } else if (sscanf(line.c_str(), old_form.c_str(), &l.age, &l.now, &l.issued) == 3) {
            l.found = true;
        }
    }
    return l;
}

// Completions held in the controller: the request stays issued. Just under its age it is not
// reported; just past it the watchdog does not look while its last look is less than ten seconds
// old; once it looks, the first look only checks the completion ring, the second logs and fails
// the channel, and the request fails.
TEST_F(WorkerTest, TheWatchdogFiresAtItsAgesWithItsLines) {
    const watchdog_case cases[] = {
        {"an erase, nothing else completing",
         false,
         QTX_WATCHDOG_QUIET_USEC,
         false,
         {"<6>qtxinf zpn0: stuck ordered req", "<6>qtxinf      erase request", "<3>qtxerr zpn0: Failing channel."}},
        {"an erase while other work completes",
         false,
         QTX_WATCHDOG_STUCK_USEC,
         true,
         {"<6>qtxinf zpn0: stuck ordered req", "<6>qtxinf      erase request", "<3>qtxerr zpn0: Failing channel."}},
        {"a read, nothing else completing",
         true,
         QTX_WATCHDOG_QUIET_USEC,
         false,
         {"<6>qtxinf zpn0: stuck req", "<6>qtxinf      read request", "<3>qtxerr zpn0: Failing channel."}},
    };
    for (const watchdog_case &k : cases) {
        SCOPED_TRACE(k.what);
        up();
        model().hold_completions(0, true);
        watch w;
        pellark_request *r = k.read ? read(3, &w) : erase(3, &w);
        poll();
        ASSERT_EQ(qtx_sched_inflight_reads(chan()) + qtx_sched_inflight_ordered(chan()), 1u);
        const u64 issued = r->issue_usec;
        auto others = [&] { completions_at(k.recent_completions ? nexora_getmicrotime() - 10 * kSec : issued); };

        // Just under its age: looked at, not stuck, and that counts as progress.
        advance_to(issued + k.threshold - kSec / 10);
        others();
        idle_for_watchdog();
        poll();
        EXPECT_TRUE(log_matching("Watchdog").empty());
        EXPECT_EQ(b_->state(), NEXORA_CHANNEL_RUNNING);
        EXPECT_GE(b_->worker()->last_progress_usec, issued + k.threshold - kSec / 10);

        // Just past it, but the last look was less than ten seconds ago.
        advance_to(issued + k.threshold + kSec / 10);
        others();
        poll();
        EXPECT_TRUE(log_matching("Watchdog").empty());
        EXPECT_EQ(b_->state(), NEXORA_CHANNEL_RUNNING);

        // Once the watchdog looks, it is stuck.
        const u64 fired = issued + k.threshold + kSec / 10;
        idle_for_watchdog();
        poll();
        EXPECT_EQ(log_matching("Watchdog fired").size(), 1u);
        const watchdog_line l = find_watchdog_line("request");
        ASSERT_TRUE(l.found);
        EXPECT_EQ(l.quiet, !k.recent_completions);
        EXPECT_GE(l.age, fired - issued);
        EXPECT_LT(l.age, fired - issued + kSec);
        if (l.quiet) {
            EXPECT_EQ(l.last, l.age);
        } else {
            EXPECT_EQ(l.issued, issued);
            EXPECT_EQ(l.now - l.issued, l.age);
        }
        std::vector<std::string> lines{"Watchdog fired"};
        lines.insert(lines.end(), k.lines.begin(), k.lines.end());
        EXPECT_TRUE(log_has_in_order(lines));
        EXPECT_EQ(b_->state(), NEXORA_CHANNEL_BAD);
        ASSERT_TRUE(poll_until_done(w));
        EXPECT_EQ(w.status.load(), -EIO);
        b_.reset();
        hostctl::log_clear();
    }
}

// The quiet time is the channel's own: a channel without read-retry slots (whose reads are not
// retried) counts it from its last completion too, and reports it in the watchdog's line.
TEST_F(WorkerTest, TheQuietTimeCountsFromTheLastCompletionWithoutReadRetrySlots) {
    BoardChannel &b = up();
    qtx_rr_slots_free(chan());
    ASSERT_EQ(chan()->retry_slots, nullptr);
    watch first;
    erase(3, &first);
    ASSERT_TRUE(poll_until_done(first));
    ASSERT_EQ(first.status.load(), 0);
    const u64 completed = nexora_getmicrotime();

    model().hold_completions(0, true);
    advance_to(completed + 20 * kSec);
    watch w;
    pellark_request *r = erase(4, &w);
    poll();
    ASSERT_EQ(qtx_sched_inflight_ordered(chan()), 1u);
    const u64 issued = r->issue_usec;
    advance_to(issued + QTX_WATCHDOG_QUIET_USEC + kSec / 10);
    for (int look = 0; look < 2 && log_matching("Watchdog fired").empty(); look++) {
        idle_for_watchdog();
        poll();
    }
    const u64 fired = nexora_getmicrotime();
    const watchdog_line l = find_watchdog_line("request");
    ASSERT_TRUE(l.found);
    EXPECT_TRUE(l.quiet);
    EXPECT_GE(l.last, fired - completed - kSec);
    EXPECT_LE(l.last, fired - completed + kSec);
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
    ASSERT_TRUE(poll_until_done(w));
    EXPECT_EQ(w.status.load(), -EIO);
}

// The threaded worker, completions stalled: a synchronous request a minute old fails with the
// channel.
TEST_F(WorkerTest, TheRunningWorkersWatchdogFailsAStuckSynchronousRequest) {
    BoardChannel &b = up();
    ASSERT_EQ(qtx_adapter_start_worker(chan()), 0);
    model().hold_completions(0, true);
    std::atomic<int> rc{1};
    KThread t([&] { rc = qtx_ll_erase_leb(chan(), 4, nullptr, 0); }, "qtx-sync");
    // Issued once the worker looked.
    ASSERT_TRUE(until([&] {
        qtx_worker_kick(chan());
        return qtx_sched_inflight_ordered(chan()) == 1;
    }));
    hostctl::clock_advance_usec(61 * kSec);
    ASSERT_TRUE(until([&] { return t.done(); }));
    t.join();
    EXPECT_EQ(rc.load(), -EIO);
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr zpn0: Watchdog fired - request stuck issued ",
                                  "<6>qtxinf zpn0: stuck ordered req", "<3>qtxerr zpn0: Failing channel."}));
    b.finish();
    EXPECT_TRUE(log_matching("WORKER1").empty());
}

// A completion the controller posted but no interrupt reported: the watchdog's first look serves
// the ring, the request completes and nothing is reported.
TEST_F(WorkerTest, TheFirstLookServesACompletionWhoseInterruptWasLost) {
    BoardChannel &b = up();
    model().hold_completions(0, true);
    watch w;
    pellark_request *r = erase(3, &w);
    poll();
    const u64 issued = r->issue_usec;
    // The completion reaches the ring; no one tells the driver.
    model().hold_completions(0, false);
    ASSERT_NE(model().completion(0).unacknowledged, 0u);
    advance_to(issued + 60 * kSec);
    completions_at(issued);
    idle_for_watchdog();
    poll();
    EXPECT_TRUE(log_matching("Watchdog").empty());
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
    EXPECT_EQ(w.done.load(), 1);
    EXPECT_EQ(w.status.load(), 0);
    EXPECT_TRUE(model().errors().empty()) << model().errors().front();
}

// Pipeline-flush mode: no watchdog lines; a stuck ordered request says the pipeline flush failed.
TEST_F(WorkerTest, InPipelineFlushModeAStuckOrderedRequestFailsTheFlush) {
    BoardChannel &b = up();
    b.worker()->pipeline_flush = 1;
    model().hold_completions(0, true);
    watch w;
    pellark_request *r = erase(3, &w);
    poll();
    advance_to(r->issue_usec + 61 * kSec);
    completions_at(0);
    idle_for_watchdog();
    poll();
    EXPECT_TRUE(log_matching("Watchdog").empty());
    EXPECT_EQ(log_matching("<6>qtxinf zpn0: pipeline flush failed.").size(), 1u);
    EXPECT_TRUE(log_matching("stuck").empty());
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
    ASSERT_TRUE(poll_until_done(w));
    EXPECT_EQ(w.status.load(), -EIO);
}

// A flush record whose page went to the controller and never came back is reported with its
// fields; one that was never programmed is no one's fault.
TEST_F(WorkerTest, AProgrammedFlushRecordThatNeverCompletesIsStuck) {
    BoardChannel &b = up();
    qtx_flush_state *fs = chan()->flush;
    const u64 now = nexora_getmicrotime();

    // Open, not programmed: waits for its data, not for the controller.
    nexora_spin_lock_irqsave(&fs->lock);
    fs->rec[0] = qtx_flush_record{};
    fs->rec[0].leb = 5;
    fs->producer = 1;
    nexora_spin_unlock_irqrestore(&fs->lock);
    advance_to(now + 400 * kSec);
    idle_for_watchdog();
    poll();
    EXPECT_TRUE(log_matching("Watchdog").empty());
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);

    // Programmed 400 s ago, its bank never reported.
    nexora_spin_lock_irqsave(&fs->lock);
    qtx_flush_record &rec = fs->rec[0];
    rec.programmed_page = 9;
    rec.page = 8;
    rec.bank = 1;
    rec.tag = 0x33;
    rec.sequence = 7;
    rec.program_usec = now;
    fs->next_program = 1;
    fs->open_boundary = 1;
    nexora_spin_unlock_irqrestore(&fs->lock);
    __atomic_store_n(&chan()->nand.bank[1].completed, 0x20u, __ATOMIC_SEQ_CST);
    idle_for_watchdog();
    poll();
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr zpn0: Watchdog fired - flush stuck issued ",
                                  "<6>qtxinf zpn0: stuck flush 5:9(8) bank 1 tag 0x33 seq 7 bcomp 0x20 comp 0 req 1.",
                                  "<3>qtxerr zpn0: Failing channel."}));
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
}

// The board fell off the bus: found once, when the watchdog looks.
TEST_F(WorkerTest, ALostBusEnumerationFailsTheChannelOnce) {
    BoardChannel &b = up();
    model().poke(0, window::controller, QTX_NAND_BUS_ENUM, 0xFFFFFFFFu);
    poll();
    EXPECT_TRUE(log_matching("bus enumeration").empty());
    idle_for_watchdog();
    poll();
    EXPECT_TRUE(
        log_has_in_order({"<3>qtxerr zpn0: Detected lost bus enumeration.", "<3>qtxerr zpn0: Failing channel."}));
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_BAD);
    EXPECT_EQ(b.worker()->bus_enum_check, 0u);
    idle_for_watchdog();
    qtx_chan_bus_enum_check(chan());
    EXPECT_EQ(log_matching("bus enumeration").size(), 1u);
}

// ---- the completion interrupt and the bad channel ----

TEST_F(WorkerTest, AnEmptyPollReArmsTheDisarmedCompletionInterrupt) {
    BoardChannel &b = up();
    poll();
    ASSERT_TRUE(b.sw() & QTX_SW_COMPLETION_ARMED);

    // An entry waits: the poll serves it and leaves the interrupt as it found it.
    model().post(0, QTX_CPL_NONE);
    b.clear_sw(QTX_SW_COMPLETION_ARMED);
    const u32 consumer = chan()->intr->consumer;
    model().trace_clear();
    poll();
    EXPECT_EQ(chan()->intr->consumer, consumer + 1);
    EXPECT_FALSE(b.sw() & QTX_SW_COMPLETION_ARMED);

    // Empty now: re-armed, the controller told so with an acknowledgement of nothing.
    model().trace_clear();
    poll();
    EXPECT_TRUE(b.sw() & QTX_SW_COMPLETION_ARMED);
    std::vector<u32> acks;
    for (const trace_entry &e : model().trace())
        if (e.op == trace_entry::write && e.win == window::queue && e.reg == QTX_QUEUE_ACK)
            acks.push_back((u32)e.value);
    EXPECT_EQ(acks, std::vector<u32>{0u});
    EXPECT_TRUE(model().completion(0).armed);

    // Armed and empty: nothing is written.
    model().trace_clear();
    poll();
    for (const trace_entry &e : model().trace()) EXPECT_FALSE(e.win == window::queue && e.reg == QTX_QUEUE_ACK);
    EXPECT_TRUE(model().errors().empty()) << model().errors().front();
}

// The interrupt, through the pipeline entry, meets a command failure record whose marker has not
// landed: it leaves the entry to the worker at once (no wait in interrupt context, so no read
// failure) with the completion interrupt disarmed; the worker's poll reads the record once its
// marker came and re-arms. The entry answers whether the interrupt found work of its channel.
TEST_F(WorkerTest, AnInterruptLeavesARecordWhoseMarkerIsLateToTheWorker) {
    BoardChannel &b = up();
    poll();
    const u32 consumer = chan()->intr->consumer;
    // Every pad reports done: the record has no effect once read.
    model().post_torn(0, QTX_CPL_CMD_FAILURE0 + 0, {7u, 0xE0E0E0E0u, 0xE0E0E0E0u, 0xE0E0E0E0u, 0xE0E0E0E0u});
    int consumed = 1;
    hostctl::run_in_interrupt([&] { consumed = pellark_intr_fast_pipeline(11, b.dev()); });
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(chan()->intr->consumer, consumer);
    EXPECT_FALSE(b.sw() & QTX_SW_COMPLETION_ARMED);
    EXPECT_TRUE(qtx_worker_has_work(chan()));
    EXPECT_TRUE(log_matching("Failed to read command failure record").empty());
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);

    model().finish_torn_post(0);
    poll();
    EXPECT_EQ(chan()->intr->consumer, consumer + 7);  // entry, five record words, marker
    // An interrupt with a complete entry consumes it; one for nothing, or for a pipeline without
    // a channel yet, is not this pipeline's.
    model().post(0, QTX_CPL_CMD_COUNTER | (chan()->intr->cmd_counter << 8));
    hostctl::run_in_interrupt([&] { consumed = pellark_intr_fast_pipeline(11, b.dev()); });
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(chan()->intr->consumer, consumer + 8);
    hostctl::run_in_interrupt([&] { consumed = pellark_intr_fast_pipeline(11, b.dev()); });
    EXPECT_EQ(consumed, 0);
    nexora_nand_device bare{"zpn1", 1, nullptr, 0};
    EXPECT_EQ(pellark_intr_fast_pipeline(11, &bare), 0);
    EXPECT_EQ(pellark_intr_fast_pipeline(11, nullptr), 0);
    poll();
    EXPECT_TRUE(b.sw() & QTX_SW_COMPLETION_ARMED);
    EXPECT_EQ(b.state(), NEXORA_CHANNEL_RUNNING);
    EXPECT_TRUE(log_matching("qtxerr").empty());
    EXPECT_TRUE(model().errors().empty()) << model().errors().front();
}

// Interrupts keep coming on a bad channel whose controller was not reset yet (a reset runs
// elsewhere): each poll with completions flagged says it still handles interrupts and keeps the
// flag once in five polls of the module.
TEST_F(WorkerTest, ABadChannelWithCompletionsFlaggedKeepsTheFlagEveryFifthPoll) {
    BoardChannel &b = up();
    chan()->inflight->resetting = 1;
    qtx_chan_fail_now(chan(), 0);
    hostctl::log_clear();
    constexpr int kPolls = 10;
    int kept = 0;
    for (int i = 0; i < kPolls; i++) {
        SCOPED_TRACE(i);
        model().post(0, QTX_CPL_BANK_COUNT0 | (0u << 8));
        const u32 before = __atomic_load_n(&qtx_worker_bad_polls, __ATOMIC_SEQ_CST);
        poll();
        EXPECT_EQ(__atomic_load_n(&qtx_worker_bad_polls, __ATOMIC_SEQ_CST), before + 1);
        const bool flagged = b.sw() & QTX_SW_NEEDS_COMPLETION;
        EXPECT_EQ(flagged, before % 5 == 0);
        kept += flagged;
    }
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(log_matching("<6>qtxinf zpn0: Still handling interrupts").size(), (size_t)kPolls);
    chan()->inflight->resetting = 0;
}

// What the bad channel's issue pass failed always completes, whichever poll of the module
// failed it.
TEST_F(WorkerTest, EveryRequestABadChannelFailsCompletesByTheNextPoll) {
    BoardChannel &b = up();
    constexpr int kPolls = 10;
    std::vector<pellark_request *> held;
    watch w[kPolls];
    for (int i = 0; i < kPolls; i++) held.push_back(request(chan(), QTX_REQ_ERASE, (u16)(1 + i), &w[i]));
    qtx_chan_fail_now(chan(), 0);
    poll();
    hostctl::log_clear();
    for (int i = 0; i < kPolls; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(qtx_req_submit(held[i]), -EIO);
        poll();
        EXPECT_TRUE(b.sw() & QTX_SW_NEEDS_COMPLETION);
        poll();
        EXPECT_EQ(w[i].done.load(), 1);
        EXPECT_EQ(w[i].status.load(), -EIO);
    }
    EXPECT_EQ(log_matching("<6>qtxinf zpn0: failed 1 requests from bad state").size(), (size_t)kPolls);
}

}  // namespace
