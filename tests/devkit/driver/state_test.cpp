// State words: table-driven and direct transitions, waits for states, and the state-name tables.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devkit/ktime.h"
#include "devkit/state.h"
#include "host/sched.h"
#include "support/host_test.h"
#include "support/kthread.h"

namespace {

using qtxtest::HostTest;

using qtxtest::until;

using qtxtest::KThread;

// These tests drive a state word, its lock and its condition variable through each way of changing
// or awaiting a state, then check the tables that turn state numbers into names. Tables of cases
// give a starting state, the expected result and end state, and whether waiters must be woken. The
// fixture's broadcast probe runs a change while a second thread sleeps on the condition variable,
// so a wake-up is observed and not inferred. Wait tests also check who holds the lock on return,
// because a successful wait hands it to the caller.
constexpr u32 bit(u32 s) { return 1u << s; }

// Gives each test its own state word, starting in QTX_LOG_SETUP. Tests assign `s.state` directly,
// without the lock, at points where no other thread is using it; `broadcasts` joins its thread
// before returning, which keeps that valid between cases.
class StateWord : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        qtx_state_init(&s, QTX_LOG_SETUP, "qtx_log_state");
    }

    // Whether `change` broadcast on the state's condition variable. A waiter sleeps on it with a
    // time-out while host time stands still; a woken waiter returns 1 at once, and only when it
    // has not come back does the test move the clock past its time-out (it then returns 0).
    bool broadcasts(const std::function<void()> &change) {
        // At this scale the waiter's time-out of 1000000 us cannot run out by itself during the
        // test, so a return of 1 can only come from a wake-up.
        hostctl::clock_set_scale(1e-9);
        int waiting = 0;  // guarded by the state's lock
        // Holds -1 while the waiter has not returned, then the wait's own result: 1 for woken, 0
        // for timed out. It is atomic because the polling loop below reads it without the lock.
        std::atomic<int> woken{-1};
        KThread t([&] {
            nexora_spin_lock_irqsave(&s.lock);
            // Set with the lock held, which the wait gives up only as it goes to sleep. Once the
            // test reads 1 under the same lock, the waiter is already waiting and a broadcast
            // cannot be missed.
            waiting = 1;
            woken = nexora_condvar_timedwait(&s.cv, &s.lock, 1000000);
            nexora_spin_unlock_irqrestore(&s.lock);
        });
        until([&] {
            nexora_spin_lock_irqsave(&s.lock);
            bool w = waiting == 1;
            nexora_spin_unlock_irqrestore(&s.lock);
            return w;
        });
        // Runs on the calling thread with the lock free, so `change` may take the state's lock
        // itself.
        change();
        // A deadline in real time, separate from the slowed host clock. A change that does not
        // broadcast costs the full 200 ms here.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (woken == -1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Moves past the 1000000 us time-out so that the sleeper returns 0 and the join can
        // finish.
        if (woken == -1) hostctl::clock_advance_usec(2000000);
        t.join();
        hostctl::clock_set_scale(1.0);
        return woken == 1;
    }

    qtx_state s;
};

TEST_F(StateWord, InitSetsStateLockAndCondvar) {
    EXPECT_EQ(s.state, QTX_LOG_SETUP);
    EXPECT_FALSE(nexora_spin_is_locked(&s.lock));
    EXPECT_EQ(s.lock.owner_cpu, NEXORA_SPIN_FREE_OWNER);
    EXPECT_STREQ(s.cv.wq.name, "qtx_log_state");
}

// Each row holds a mask of from-states, the state to enter and the result to report. For example,
// from QTX_LOG_COMPACTING the third row matches, the state becomes QTX_LOG_RUNNING and 7 is
// returned. QTX_STATE_KEEP reports a result without moving the state.
const qtx_state_transition_entry kTable[] = {
    {bit(QTX_LOG_SETUP), QTX_LOG_READING_EBS, -1},  // a real row reporting -1
    {bit(QTX_LOG_READING_EBS), QTX_STATE_KEEP, 3},
    {bit(QTX_LOG_RUNNING) | bit(QTX_LOG_COMPACTING), QTX_LOG_RUNNING, 7},
    {bit(QTX_LOG_RUNNING), QTX_LOG_STOPPED, 9},  // never chosen: the row above takes RUNNING
    QTX_STATE_TABLE_END,
    {bit(QTX_LOG_STOPPED), QTX_LOG_SETUP, 11},  // past the end
};

// The end marker comes first, so the QTX_LOG_SETUP row behind it must stay unreachable: the
// transition returns -1 and leaves the state alone.
const qtx_state_transition_entry kEmptyTable[] = {
    QTX_STATE_TABLE_END,
    {bit(QTX_LOG_SETUP), QTX_LOG_RUNNING, 5},
};

struct table_case {
    const char *name;
    const qtx_state_transition_entry *table;
    u32 from;
    int result;
    u32 to;
    bool broadcast;
};

// A broadcast is expected only when the stored number changes. In the modulo case 32 +
// QTX_LOG_RUNNING selects the same mask bit as QTX_LOG_RUNNING, yet storing plain QTX_LOG_RUNNING
// alters the word, so waiters are woken. A result of -1 alone does not tell a matched row from no
// match; the end state does.
const table_case kTableCases[] = {
    {"row with result -1 is a row", kTable, QTX_LOG_SETUP, -1, QTX_LOG_READING_EBS, true},
    {"rows after a -1 row are reached", kTable, QTX_LOG_READING_EBS, 3, QTX_LOG_READING_EBS, false},
    {"to-state equal to the current one", kTable, QTX_LOG_RUNNING, 7, QTX_LOG_RUNNING, false},
    {"first matching row wins", kTable, QTX_LOG_COMPACTING, 7, QTX_LOG_RUNNING, true},
    {"no row matches", kTable, QTX_LOG_STOPPED, -1, QTX_LOG_STOPPED, false},
    {"state taken modulo 32", kTable, 32 + QTX_LOG_RUNNING, 7, QTX_LOG_RUNNING, true},
    {"first row is the end", kEmptyTable, QTX_LOG_SETUP, -1, QTX_LOG_SETUP, false},
};

struct callback_seen {
    qtx_state *s;
    int calls = 0;
    int result = 0;
    bool locked = false;
    bool irqs_off = false;
};

// Records the lock and interrupt state as they are during the call. Adding 100 makes the return
// value differ from the table's result, so the test can tell that the callback's value is what the
// caller gets: a row result of -1 comes back as 99.
int record_callback(int result, void *arg) {
    auto *seen = static_cast<callback_seen *>(arg);
    seen->calls++;
    seen->result = result;
    seen->locked = nexora_spin_is_locked(&seen->s->lock);
    seen->irqs_off = host_irqs_disabled() != 0;
    return result + 100;
}

TEST_F(StateWord, TableTransitions) {
    for (const table_case &c : kTableCases) {
        SCOPED_TRACE(c.name);
        s.state = c.from;
        int result = 0;
        EXPECT_EQ(broadcasts([&] { result = qtx_state_transition(&s, c.table, nullptr, nullptr); }), c.broadcast);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(s.state, c.to);

        // The first pass may have moved the state, so it is put back before the same case runs
        // with a callback.
        s.state = c.from;
        callback_seen seen{&s};
        EXPECT_EQ(qtx_state_transition(&s, c.table, record_callback, &seen), c.result + 100);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.result, c.result);
        EXPECT_TRUE(seen.locked);  // called under the state's interrupt-saving lock
        EXPECT_TRUE(seen.irqs_off);
        EXPECT_EQ(s.state, c.to);
        EXPECT_FALSE(nexora_spin_is_locked(&s.lock));
        EXPECT_EQ(host_irqs_disabled(), 0);
    }
}

// `count` says how many entries of `allowed` are meant; the rest are padding. `made` and
// `broadcast` are separate because a transition to the current state can succeed without waking
// anyone.
struct direct_case {
    const char *name;
    u32 from;
    u32 to;
    int count;
    u32 allowed[2];
    bool made;
    bool broadcast;
};

// An empty list accepts any starting state except the target itself. That makes the last row fail,
// while the third row, which lists the current state explicitly, succeeds.
const direct_case kDirectCases[] = {
    {"from an allowed state", QTX_LOG_RUNNING, QTX_LOG_STOPPED, 2, {QTX_LOG_SCANNING, QTX_LOG_RUNNING}, true, true},
    {"from a state not allowed", QTX_LOG_SETUP, QTX_LOG_STOPPED, 2, {QTX_LOG_SCANNING, QTX_LOG_RUNNING}, false, false},
    {"allowed and already there", QTX_LOG_RUNNING, QTX_LOG_RUNNING, 1, {QTX_LOG_RUNNING, 0}, true, false},
    {"empty list, another state", QTX_LOG_SCANNING, QTX_LOG_RUNNING, 0, {0, 0}, true, true},
    {"empty list, already there", QTX_LOG_RUNNING, QTX_LOG_RUNNING, 0, {0, 0}, false, false},
};

// Wraps the `va_list` form so the table can drive it too; starting and ending the list must happen
// in the same function.
bool transition_va(qtx_state *s, u32 *old, u32 to, int count, ...) {
    va_list ap;
    va_start(ap, count);
    bool made = qtx_transition_state_va(s, old, to, count, ap);
    va_end(ap);
    return made;
}

TEST_F(StateWord, DirectTransitions) {
    for (const direct_case &c : kDirectCases) {
        SCOPED_TRACE(c.name);
        s.state = c.from;
        bool made = false;
        // Both array entries are passed whatever the count is; unread trailing variadic arguments
        // are harmless.
        EXPECT_EQ(broadcasts([&] { made = qtx_transition_state(&s, c.to, c.count, c.allowed[0], c.allowed[1]); }),
                  c.broadcast);
        EXPECT_EQ(made, c.made);
        EXPECT_EQ(s.state, c.made ? c.to : c.from);

        s.state = c.from;
        u32 old = 0;
        EXPECT_EQ(transition_va(&s, &old, c.to, c.count, c.allowed[0], c.allowed[1]), c.made);
        // The previous state is reported even when the transition is refused.
        EXPECT_EQ(old, c.from);
        EXPECT_EQ(s.state, c.made ? c.to : c.from);
        EXPECT_EQ(host_irqs_disabled(), 0);
    }
}

// The double-underscore form expects its caller to hold the state's lock, so this helper takes it
// around the call.
bool in_one_of_locked(qtx_state *s, int count, ...) {
    va_list ap;
    va_start(ap, count);
    nexora_spin_lock_irqsave(&s->lock);
    bool in = __qtx_state_in_one_of(s, count, ap);
    nexora_spin_unlock_irqrestore(&s->lock);
    va_end(ap);
    return in;
}

// With an empty list, membership is false and non-membership is true, whatever the state is.
TEST_F(StateWord, MembershipTests) {
    s.state = QTX_LOG_RUNNING;
    EXPECT_TRUE(qtx_state_in_one_of(&s, 2, QTX_LOG_SCANNING, QTX_LOG_RUNNING));
    EXPECT_FALSE(qtx_state_in_one_of(&s, 1, QTX_LOG_SCANNING));
    EXPECT_FALSE(qtx_state_in_one_of(&s, 0));
    EXPECT_TRUE(in_one_of_locked(&s, 3, QTX_LOG_SETUP, QTX_LOG_STOPPED, QTX_LOG_RUNNING));
    EXPECT_FALSE(in_one_of_locked(&s, 0));
    EXPECT_FALSE(qtx_state_not_in_one_of(&s, 2, QTX_LOG_RUNNING, QTX_LOG_STOPPED));
    EXPECT_TRUE(qtx_state_not_in_one_of(&s, 1, QTX_LOG_STOPPED));
    EXPECT_TRUE(qtx_state_not_in_one_of(&s, 0));
    EXPECT_FALSE(nexora_spin_is_locked(&s.lock));
}

// The steps are unsigned and wrap: down from 0 gives 0xFFFFFFFF, and up from there gives 0 again.
// Both wake waiters.
TEST_F(StateWord, UpAndDownStepAndBroadcast) {
    s.state = 0;
    EXPECT_TRUE(broadcasts([&] { qtx_state_down(&s); }));
    EXPECT_EQ(s.state, 0xFFFFFFFFu);
    EXPECT_TRUE(broadcasts([&] { qtx_state_up(&s); }));
    EXPECT_EQ(s.state, 0u);
    qtx_state_up(&s);
    qtx_state_up(&s);
    EXPECT_EQ(s.state, 2u);
}

// The wait returns 1 with the lock held and interrupts off, so the caller can act on the state
// before it changes. The caller must then unlock, which brings the interrupt and preemption counts
// back to 0.
TEST_F(StateWord, WaitOnAStateAlreadyReachedReturnsHoldingTheLock) {
    s.state = QTX_LOG_AGENTS_QUIESCING;
    EXPECT_EQ(qtx_wait_on_states(&s, 3, QTX_LOG_RUNNING, QTX_LOG_AGENTS_QUIESCING, QTX_LOG_UNRECOVERABLE_ERROR), 1);
    EXPECT_TRUE(nexora_spin_is_locked(&s.lock));
    EXPECT_TRUE(nexora_spin_is_irqsaved(&s.lock));
    EXPECT_EQ(host_irqs_disabled(), 1);
    nexora_spin_unlock_irqrestore(&s.lock);
    EXPECT_EQ(host_irqs_disabled(), 0);
    EXPECT_EQ(host_preempt_count(), 0);
}

TEST_F(StateWord, ChangeWakesEveryWaiterOnlyForAWantedState) {
    constexpr int kWaiters = 3;
    std::atomic<int> returned{0};
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<KThread>> threads;
    for (int i = 0; i < kWaiters; i++)
        threads.push_back(std::make_unique<KThread>([&] {
            EXPECT_EQ(__qtx_wait_on_states(&s, 2, "QTX_LOG_RUNNING, QTX_LOG_UNRECOVERABLE_ERROR", QTX_LOG_RUNNING,
                                           QTX_LOG_UNRECOVERABLE_ERROR),
                      1);
            // Still under the lock: the state cannot have moved on since the wait saw it.
            if (s.state != QTX_LOG_RUNNING || !nexora_spin_is_locked(&s.lock) || !host_irqs_disabled()) wrong++;
            // Counted before the unlock, so a waiter that has been counted may still hold the lock
            // for a moment. The other waiters need that unlock before they can return.
            returned++;
            nexora_spin_unlock_irqrestore(&s.lock);
        }));
    // This shows only that at least one waiter is queued, hence the extra sleep after it.
    until([&] { return host_waitq_active(&s.cv.wq) != 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the others queue too
    // The empty list permits the move from QTX_LOG_SETUP. The broadcast may wake the waiters, but
    // QTX_LOG_SCANNING is not on their list, so they must go back to sleep and `returned` stays 0.
    EXPECT_TRUE(qtx_transition_state(&s, QTX_LOG_SCANNING, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(returned, 0);
    EXPECT_TRUE(qtx_transition_state(&s, QTX_LOG_RUNNING, 1, QTX_LOG_SCANNING));
    until([&] { return returned == kWaiters; });
    nexora_condvar_broadcast(&s.cv);  // frees any waiter the change failed to wake, so the test ends
    threads.clear();
    EXPECT_EQ(returned, kWaiters);
    EXPECT_EQ(wrong, 0);
}

struct names_case {
    const char *name;
    const char *const *table;
    u32 entries;
    u32 last;
    const char *last_name;
};

// `t` must be a real array, since `sizeof` on a pointer would give a wrong entry count. `#last`
// keeps the enumerator's spelling, which is the string its table entry must hold.
#define NAMES_CASE(t, last) {#t, t, sizeof(t) / sizeof((t)[0]), last, #last}

const names_case kNames[] = {
    NAMES_CASE(nexora_channel_state_names, NEXORA_CHANNEL_BAD),
    NAMES_CASE(qtx_client_state_names, QTX_CLIENT_FAILED),
    NAMES_CASE(qtx_leb_proc_state_names, QTX_LEB_PROC_BRICK),
    NAMES_CASE(qtx_leb_func_state_names, QTX_LEB_FUNC_USELESS),
    NAMES_CASE(qtx_log_state_names, QTX_LOG_UNRECOVERABLE_ERROR),
    NAMES_CASE(qtx_dev_state_names, QTX_DEV_UNRECOVERABLE_ERROR),
    NAMES_CASE(qtx_grm_state_names, QTX_GRM_STOPPED),
    NAMES_CASE(qtx_gcs_state_names, QTX_GCS_ENDING),
    NAMES_CASE(qtx_df_state_names, QTX_DF_STOPPED),
    NAMES_CASE(qtx_dcs_state_names, QTX_DCS_ENDING),
};

TEST_F(StateWord, NameTables) {
    for (const names_case &c : kNames) {
        SCOPED_TRACE(c.name);
        // Fatal on purpose: the checks below index `c.table[c.last]`, which is within the array
        // only if the table ends exactly at the last state.
        ASSERT_EQ(c.entries, c.last + 1);
        EXPECT_STREQ(c.table[0], "INVALID");
        EXPECT_STREQ(c.table[c.last], c.last_name);
        for (u32 v = 1; v < c.entries; v++) {
            ASSERT_NE(c.table[v], nullptr);
            // Starting `w` at 0 also rejects a real state named "INVALID", and the nested loops
            // catch a name pasted twice.
            for (u32 w = 0; w < v; w++) EXPECT_STRNE(c.table[v], c.table[w]);
        }
        EXPECT_STREQ(qtx_state_name(c.table, c.entries, c.last), c.last_name);
        // `c.entries` is the first index past the table, so the lookup must fall back to "INVALID"
        // and not read beyond the end.
        EXPECT_STREQ(qtx_state_name(c.table, c.entries, c.entries), "INVALID");
    }
    EXPECT_STREQ(QTX_STATE_NAME(qtx_log_state_names, QTX_LOG_RUNNING), "QTX_LOG_RUNNING");
    EXPECT_STREQ(QTX_STATE_NAME(qtx_log_state_names, QTX_LOG_AGENTS_QUIESCING), "QTX_LOG_AGENTS_QUIESCING");
    EXPECT_STREQ(QTX_STATE_NAME(qtx_log_state_names, 11), "INVALID");
    EXPECT_STREQ(QTX_STATE_NAME(qtx_client_state_names, QTX_CLIENT_SCANNING_METADATA), "QTX_CLIENT_SCANNING_METADATA");
}

}  // namespace
