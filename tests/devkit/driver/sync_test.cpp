// Spin locks, sleeping locks, condition variables and atomic operations of the platform layer.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "devkit/ktime.h"
#include "devkit/sync.h"
#include "host/sched.h"
#include "support/host_test.h"
#include "support/kthread.h"

namespace {

using qtxtest::HostTest;

using qtxtest::until;

using qtxtest::KThread;

// Interrupt flags word that a take stores when interrupts were on beforehand. A take made with
// them already off stores 0 instead, as the nested irqsave test shows.
constexpr u64 kEnabled = HOST_IRQ_ENABLED_FLAG;
// Distinct marks put in the two flag words before a take, so a word the take leaves alone can be
// told from one it writes, and a mix-up of the two words would show as well.
constexpr u64 kUntouched1 = 0x1111;
constexpr u64 kUntouched2 = 0x2222;

class SpinLock : public HostTest {};

// One way to take a spin lock, the release that belongs with it, and the state expected in
// between. The members are plain function pointers, so the lambdas in the table cannot capture
// anything.
struct take_mode {
    const char *name;
    void (*take)(nexora_spinlock *);
    void (*release)(nexora_spinlock *);
    bool caller_disables;  // interrupts are off before the take, as lock_irqdisabled expects
    // Not the same as caller_disables: lock_irqdisabled finds interrupts already off, while
    // lock_irq and the irqsave takes turn them off themselves.
    bool irqs_off_while_held;
    u64 first_word;   // expected; kUntouched1 when the take leaves it alone
    // Also decides the expected answer of nexora_spin_is_irqsaved: true for everything except
    // NEXORA_SPIN_NOT_SAVED, even where the word still holds the mark.
    u64 second_word;  // expected; kUntouched2 when the take leaves it alone
};

// Each take must stay paired with its own release, or the interrupt state is wrong after the row.
// Note that lock_irqsave is expected to fill both flag words, but trylock_irqsave only the second.
const take_mode kTakeModes[] = {
    {"lock", nexora_spin_lock, nexora_spin_unlock, false, false, kUntouched1, NEXORA_SPIN_NOT_SAVED},
    {"lock_irqdisabled", nexora_spin_lock_irqdisabled, nexora_spin_unlock, true, true, kUntouched1, kUntouched2},
    {"lock_irq", nexora_spin_lock_irq, nexora_spin_unlock_irq, false, true, kEnabled, kUntouched2},
    {"lock_irqsave", nexora_spin_lock_irqsave, nexora_spin_unlock_irqrestore, false, true, kEnabled, kEnabled},
    {"lock_irqsave_nested", [](nexora_spinlock *l) { nexora_spin_lock_irqsave_nested(l, 2); },
     nexora_spin_unlock_irqrestore, false, true, kEnabled, kEnabled},
    {"trylock", [](nexora_spinlock *l) { EXPECT_EQ(nexora_spin_trylock(l), 1); }, nexora_spin_unlock, false, false,
     kUntouched1, NEXORA_SPIN_NOT_SAVED},
    {"trylock_irqsave", [](nexora_spinlock *l) { EXPECT_EQ(nexora_spin_trylock_irqsave(l), 1); },
     nexora_spin_unlock_irqrestore, false, true, kUntouched1, kEnabled},
};

TEST_F(SpinLock, EachTakeRecordsOwnerAndInterruptState) {
    nexora_spinlock l;
    nexora_init_spin(&l, "qtx_test");
    EXPECT_EQ(l.count, 1);
    EXPECT_EQ(l.owner_cpu, NEXORA_SPIN_FREE_OWNER);
    EXPECT_EQ(l.owner_addr, 0u);
    EXPECT_EQ(l.irq_flags, 0u);
    EXPECT_FALSE(nexora_spin_is_locked(&l));
    EXPECT_FALSE(nexora_spin_is_irqsaved(&l));

    // One lock serves all rows, so the checks after the release are also the starting condition of
    // the next row: a lock left held would hang the next take.
    for (const take_mode &m : kTakeModes) {
        SCOPED_TRACE(m.name);
        // Set on every pass, since the previous row may have overwritten them and init leaves
        // irq_flags at 0.
        l.irq_flags = kUntouched1;
        l.irqsave_flags = kUntouched2;
        // This mode ends in the plain unlock, so the test turns interrupts off and on again
        // itself. The enable comes after the release, which keeps them off for as long as the lock
        // is held.
        if (m.caller_disables) host_irq_disable();
        m.take(&l);
        // The count is 1 when free and 0 when held.
        EXPECT_EQ(l.count, 0);
        EXPECT_TRUE(nexora_spin_is_locked(&l));
        // The thread may run on any CPU, so only the range is checked. The free marker must not
        // remain here.
        EXPECT_LT(l.owner_cpu, host_num_cpus());
        EXPECT_NE(l.owner_addr, 0u);
        // Preemption is off in every mode while the lock is held, even in those that leave
        // interrupts on.
        EXPECT_EQ(host_preempt_count(), 1);
        EXPECT_EQ(host_irqs_disabled() != 0, m.irqs_off_while_held);
        EXPECT_EQ(l.irq_flags, m.first_word);
        EXPECT_EQ(l.irqsave_flags, m.second_word);
        EXPECT_EQ(nexora_spin_is_irqsaved(&l), m.second_word != NEXORA_SPIN_NOT_SAVED);
        m.release(&l);
        if (m.caller_disables) host_irq_enable();
        EXPECT_EQ(l.count, 1);
        EXPECT_EQ(l.owner_cpu, NEXORA_SPIN_FREE_OWNER);
        EXPECT_FALSE(nexora_spin_is_locked(&l));
        EXPECT_EQ(host_preempt_count(), 0);
        EXPECT_EQ(host_irqs_disabled(), 0);
    }
}

// Must not be inlined: the return address recorded by the take would then lie in the test body,
// outside the range the test checks.
__attribute__((noinline)) void take_from_helper(nexora_spinlock *l) {
    nexora_spin_lock(l);
    asm volatile("");  // keeps the call a call, so its return address lies in this function
}

TEST_F(SpinLock, OwnerAddressIsTheTakersReturnAddress) {
    nexora_spinlock l;
    nexora_init_spin(&l, "qtx_test");
    take_from_helper(&l);
    u64 fn = reinterpret_cast<u64>(&take_from_helper);
    // Strictly above the start, because a return address follows the call instruction. The 512
    // bytes are a bound on the helper's size, so a helper that grows past it would fail here
    // without any change in the lock. The lock is still held at this point, as the release clears
    // the owner.
    EXPECT_GT(l.owner_addr, fn);
    EXPECT_LT(l.owner_addr, fn + 512);
    nexora_spin_unlock(&l);
}

// Irqsave locks nest when they are released in reverse order. The outer take saves "on"; the inner
// one finds interrupts already off and saves that.
TEST_F(SpinLock, NestedIrqsaveRestoresEachPriorState) {
    nexora_spinlock outer, inner;
    nexora_init_spin(&outer, "qtx_outer");
    nexora_init_spin(&inner, "qtx_inner");
    nexora_spin_lock_irqsave(&outer);
    nexora_spin_lock_irqsave(&inner);
    EXPECT_EQ(outer.irqsave_flags, kEnabled);
    // Zero is a saved state of its own, meaning interrupts were off, and differs from
    // NEXORA_SPIN_NOT_SAVED. That is why the next check still reports the lock as irqsaved.
    EXPECT_EQ(inner.irqsave_flags, 0u);
    EXPECT_TRUE(nexora_spin_is_irqsaved(&inner));
    nexora_spin_unlock_irqrestore(&inner);
    // Restoring the inner word keeps interrupts off; only the outer release brings them back.
    EXPECT_EQ(host_irqs_disabled(), 1);
    nexora_spin_unlock_irqrestore(&outer);
    EXPECT_EQ(host_irqs_disabled(), 0);
    EXPECT_EQ(host_preempt_count(), 0);
}

TEST_F(SpinLock, TrylockOnAHeldLockChangesNothing) {
    nexora_spinlock l;
    nexora_init_spin(&l, "qtx_test");
    nexora_spin_lock_irqsave(&l);
    // Copy of the held lock, compared field by field once the other thread has failed to take it.
    const nexora_spinlock before = l;
    {
        // The failed attempts come from a second thread. The closing brace joins it, so the fields
        // below are read after both attempts are over.
        KThread t([&] {
            EXPECT_EQ(nexora_spin_trylock(&l), 0);
            // The counters belong to the calling thread: the test thread holds the lock with
            // interrupts off, yet zero is expected here. A failed trylock must therefore undo any
            // change it made to preemption and interrupts before it returns.
            EXPECT_EQ(host_preempt_count(), 0);
            EXPECT_EQ(nexora_spin_trylock_irqsave(&l), 0);
            EXPECT_EQ(host_irqs_disabled(), 0);
            EXPECT_EQ(host_preempt_count(), 0);
        });
    }
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.owner_cpu, before.owner_cpu);
    EXPECT_EQ(l.owner_addr, before.owner_addr);
    EXPECT_EQ(l.irq_flags, before.irq_flags);
    EXPECT_EQ(l.irqsave_flags, before.irqsave_flags);
    nexora_spin_unlock_irqrestore(&l);
    // After the real release the lock can be taken at once, so the failures left nothing behind
    // that blocks it.
    EXPECT_EQ(nexora_spin_trylock(&l), 1);
    nexora_spin_unlock(&l);
}

TEST_F(SpinLock, HostCatchesSleepingOrExitingWithTheLockHeld) {
    // Collects the host's reports for this test. It has to exist before the first misuse, because
    // a report otherwise fails the test.
    qtxtest::ExpectViolations v;
    nexora_spinlock l;
    nexora_mutex m;
    nexora_init_spin(&l, "qtx_test");
    nexora_mutex_init(&m, "qtx_test_mtx");
    nexora_spin_lock(&l);
    nexora_mutex_lock(&m);  // free, so it does not block; still a sleeping call
    nexora_mutex_unlock(&m);
    nexora_spin_unlock(&l);
    // Exactly one report: the mutex lock made one under the spin lock, the mutex unlock none.
    ASSERT_EQ(v.seen().size(), 1u);
    EXPECT_NE(v.seen()[0].find("sleeping function called from invalid context"), std::string::npos);

    // Taken by a thread that ends without releasing it, and never used again afterwards.
    nexora_spinlock left;
    nexora_init_spin(&left, "qtx_left");
    { KThread t([&] { nexora_spin_lock(&left); }); }
    // The report is made as the thread exits, so the exit must be complete before the list is
    // read.
    EXPECT_EQ(hostctl::wait_threads_exit(60000), 0);
    // The list keeps growing over the test: entry 0 is the sleeping call, entry 1 the exit.
    ASSERT_EQ(v.seen().size(), 2u);
    EXPECT_NE(v.seen()[1].find("exited holding a spin lock"), std::string::npos);
}

// Mixes four ways of taking the same lock, to show that they exclude each other and not only
// takers of their own kind.
TEST_F(SpinLock, TakersExcludeEachOtherInEveryMode) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    nexora_spinlock l;
    nexora_init_spin(&l, "qtx_test");
    long counter = 0;  // plain: the lock alone guards it
    {
        // The vector is destroyed at the end of this block, which joins all threads. The plain
        // counter may be read only after that.
        std::vector<std::unique_ptr<KThread>> threads;
        for (int i = 0; i < kThreads; i++)
            threads.push_back(std::make_unique<KThread>([&, i] {
                for (int r = 0; r < kRounds; r++) {
                    // The thread number shifts the sequence: in round 0 threads 0 to 3 use modes 0
                    // to 3, so different modes meet from the start. Over 3000 rounds each thread
                    // uses each mode 750 times.
                    switch ((r + i) % 4) {
                    case 0:
                        nexora_spin_lock(&l);
                        counter++;
                        nexora_spin_unlock(&l);
                        break;
                    case 1:
                        nexora_spin_lock_irqsave(&l);
                        counter++;
                        nexora_spin_unlock_irqrestore(&l);
                        break;
                    case 2:
                        while (!nexora_spin_trylock_irqsave(&l)) host_cpu_relax();
                        counter++;
                        nexora_spin_unlock_irqrestore(&l);
                        break;
                    default:
                        nexora_spin_lock_irq(&l);
                        counter++;
                        nexora_spin_unlock_irq(&l);
                        break;
                    }
                }
            }));
    }
    // 4 * 3000 = 12000. Two threads inside the lock at once could lose an increment and leave the
    // sum lower.
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(l.count, 1);
}

class RwSpin : public HostTest {};

// The free count is 0x1000000. A reader takes one from it and a writer takes all of it, so a
// writer fits only when no reader is in, and readers fit only when no writer is.
TEST_F(RwSpin, CountsAndOwner) {
    nexora_rwspin l;
    nexora_init_rw_spin(&l, "qtx_rw");
    EXPECT_EQ(l.count, 0x1000000);
    nexora_spin_read_lock(&l);
    nexora_spin_read_lock(&l);
    EXPECT_EQ(l.count, 0x1000000 - 2);
    // Preemption is counted per take: two read locks held by one thread need two unlocks before it
    // is enabled again.
    EXPECT_EQ(host_preempt_count(), 2);
    nexora_spin_read_unlock(&l);
    nexora_spin_read_unlock(&l);
    EXPECT_EQ(l.count, 0x1000000);
    nexora_spin_write_lock(&l);
    EXPECT_EQ(l.count, 0);
    // The owner is checked for writers only; readers show just in the count.
    EXPECT_NE(l.owner_cpu, NEXORA_SPIN_FREE_OWNER);
    nexora_spin_write_unlock(&l);
    EXPECT_EQ(l.count, 0x1000000);
    EXPECT_EQ(l.owner_cpu, NEXORA_SPIN_FREE_OWNER);
    EXPECT_EQ(host_preempt_count(), 0);
}

TEST_F(RwSpin, ReadersShareWritersExclude) {
    nexora_rwspin l;
    nexora_init_rw_spin(&l, "qtx_rw");
    // Held across the whole life of the second thread. Were readers exclusive, the join at the end
    // of the block would hang before the check below is reached.
    nexora_spin_read_lock(&l);
    std::atomic<bool> second_reader_in{false};
    {
        KThread t([&] {
            nexora_spin_read_lock(&l);
            second_reader_in = true;
            nexora_spin_read_unlock(&l);
        });
    }
    EXPECT_TRUE(second_reader_in);
    nexora_spin_read_unlock(&l);

    long a = 0, b = 0;  // a writer changes both; a reader must never see them differ
    constexpr int kRounds = 3000;
    {
        std::vector<std::unique_ptr<KThread>> threads;
        for (int i = 0; i < 2; i++) {
            // Two writers and two readers run at once. Writers must also exclude each other, since
            // a and b are plain variables.
            threads.push_back(std::make_unique<KThread>([&] {
                for (int r = 0; r < kRounds; r++) {
                    nexora_spin_write_lock(&l);
                    a++;
                    b++;
                    nexora_spin_write_unlock(&l);
                }
            }));
            threads.push_back(std::make_unique<KThread>([&] {
                for (int r = 0; r < kRounds; r++) {
                    nexora_spin_read_lock(&l);
                    // Both values are copied under the lock and compared after it, which is enough
                    // because the copies are local.
                    long sa = a, sb = b;
                    nexora_spin_read_unlock(&l);
                    if (sa != sb) {
                        ADD_FAILURE() << "reader saw a half-done write";
                        // One report for each reader is enough; going on could repeat it thousands
                        // of times.
                        break;
                    }
                }
            }));
        }
    }
    // Two writers with 3000 rounds each give 6000, and the count must be back at its free value.
    EXPECT_EQ(a, 2 * kRounds);
    EXPECT_EQ(l.count, 0x1000000);
}

class SleepingLocks : public HostTest {};

// The count is 1 when free and 0 when held. It does not record the holder as an exception: a
// trylock by the thread that already holds the mutex fails as well.
TEST_F(SleepingLocks, MutexIsASemaphoreOfOne) {
    nexora_mutex m;
    nexora_mutex_init(&m, "qtx_test_mtx");
    EXPECT_EQ(m.count, 1);
    EXPECT_EQ(m.sleepers, 0);
    // The name given at init ends up in the wait queue inside the mutex.
    EXPECT_STREQ(m.wait.name, "qtx_test_mtx");
    EXPECT_EQ(nexora_mutex_trylock(&m), 1);
    EXPECT_EQ(nexora_mutex_trylock(&m), 0);
    nexora_mutex_unlock(&m);
    nexora_mutex_lock(&m);
    EXPECT_EQ(nexora_mutex_trylock(&m), 0);
    nexora_mutex_unlock(&m);
    EXPECT_EQ(m.count, 1);

    // Plain, like the counter of the spin lock test: only the mutex keeps the 4 * 2000 increments
    // from being lost.
    long counter = 0;
    constexpr int kRounds = 2000;
    {
        std::vector<std::unique_ptr<KThread>> threads;
        for (int i = 0; i < 4; i++)
            threads.push_back(std::make_unique<KThread>([&] {
                for (int r = 0; r < kRounds; r++) {
                    nexora_mutex_lock(&m);
                    counter++;
                    nexora_mutex_unlock(&m);
                }
            }));
    }
    EXPECT_EQ(counter, 4 * kRounds);
    // Reached only after the block above has joined every user of the mutex.
    nexora_mutex_destroy(&m);
}

// Despite the read and write names, this semaphore admits one holder at a time. Code must not take
// it for reading twice in one thread, nor wait under it for another reader.
TEST_F(SleepingLocks, ReadersOfAnRwsemExcludeEachOther) {
    nexora_rwsem s;
    nexora_rwsem_init(&s, "qtx_mdtree");
    nexora_rwsem_down_read(&s);
    std::atomic<bool> second_in{false};
    KThread t([&] {
        nexora_rwsem_down_read(&s);
        second_in = true;
        nexora_rwsem_up_read(&s);
    });
    // The second reader sleeps in the semaphore, uninterruptibly, so it shows in the load.
    until([] { return hostctl::load_sleepers() == 1; });
    EXPECT_FALSE(second_in);
    // Must come before the join: the thread cannot finish until the semaphore is free.
    nexora_rwsem_up_read(&s);
    t.join();
    EXPECT_TRUE(second_in);

    // The write side uses the same count as the read side, 1 down to 0 and back.
    nexora_rwsem_down_write(&s);
    EXPECT_EQ(s.count, 0);
    nexora_rwsem_up_write(&s);
    EXPECT_EQ(s.count, 1);
    nexora_rwsem_delete(&s);
}

// Waiters and signallers share this lock, condition variable and counter. Threads use them by
// reference, so each test has to join its threads before the fixture goes away.
class Condvar : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        nexora_init_spin(&lock, "qtx_cv_lock");
        nexora_condvar_init(&cv, "qtx_cv");
    }

    // True once `n` waiters are queued: they mark themselves under the lock, which the wait
    // releases only after queueing.
    bool queued(int n) {
        // A plain take serves whatever mode the waiters use. Getting the lock while the count is
        // complete means that every waiter has given it up inside its wait.
        nexora_spin_lock(&lock);
        bool all = waiting == n;
        nexora_spin_unlock(&lock);
        return all;
    }

    nexora_spinlock lock;
    nexora_condvar cv;
    int waiting = 0;  // guarded by lock
};

// A way of holding the lock on entry to a wait. irqsaved says whether the lock must come back with
// interrupts off and their state saved.
struct wait_mode {
    const char *name;
    void (*take)(nexora_spinlock *);
    void (*release)(nexora_spinlock *);
    bool irqsaved;
};

// The trylock rows spin until they succeed, because the polling test thread may be holding the
// lock at that moment.
const wait_mode kWaitModes[] = {
    {"lock", nexora_spin_lock, nexora_spin_unlock, false},
    {"lock_irqsave", nexora_spin_lock_irqsave, nexora_spin_unlock_irqrestore, true},
    {"trylock",
     [](nexora_spinlock *l) {
         while (!nexora_spin_trylock(l)) host_cpu_relax();
     },
     nexora_spin_unlock, false},
    {"trylock_irqsave",
     [](nexora_spinlock *l) {
         while (!nexora_spin_trylock_irqsave(l)) host_cpu_relax();
     },
     nexora_spin_unlock_irqrestore, true},
};

TEST_F(Condvar, WaitRetakesTheLockInTheModeItWasTaken) {
    for (const wait_mode &m : kWaitModes) {
        SCOPED_TRACE(m.name);
        // Written without the lock: the thread of the previous pass has been joined and the next
        // one is not started yet.
        waiting = 0;
        // -1 is neither of the two expected values, so a result that was never stored fails the
        // check.
        std::atomic<int> irqs_off_after_wait{-1}, irqs_off_after_unlock{-1};
        std::atomic<bool> locked_after_wait{false};
        std::atomic<u64> second_word{0};
        KThread t([&] {
            m.take(&lock);
            // Set under the lock before the wait. Whoever later sees 1 under the lock knows the
            // waiter is queued, so the signal cannot come too early and be lost.
            waiting = 1;
            // The host reports a sleep with interrupts off or the lock held, failing the test.
            nexora_condvar_wait(&cv, &lock);
            irqs_off_after_wait = host_irqs_disabled();
            locked_after_wait = nexora_spin_is_locked(&lock);
            second_word = lock.irqsave_flags;
            m.release(&lock);
            irqs_off_after_unlock = host_irqs_disabled();
        });
        until([&] {
            nexora_spin_lock(&lock);
            bool w = waiting == 1;
            // Sent under the same hold that saw the mark, and only once, since the poll ends when
            // this returns true.
            if (w) nexora_condvar_signal(&cv);
            nexora_spin_unlock(&lock);
            return w;
        });
        t.join();
        EXPECT_TRUE(locked_after_wait);
        EXPECT_EQ(irqs_off_after_wait, m.irqsaved ? 1 : 0);
        // The poll's plain nexora_spin_lock puts NEXORA_SPIN_NOT_SAVED in this word while the
        // waiter sleeps. Finding kEnabled in the irqsave modes therefore shows that the wait saved
        // the state anew when it retook the lock.
        EXPECT_EQ(second_word, m.irqsaved ? kEnabled : NEXORA_SPIN_NOT_SAVED);
        EXPECT_EQ(irqs_off_after_unlock, 0);
    }
}

TEST_F(Condvar, SignalWakesOneWaiterAndBroadcastWakesAll) {
    constexpr int kWaiters = 3;
    std::atomic<int> woke{0};
    std::vector<std::unique_ptr<KThread>> threads;
    for (int i = 0; i < kWaiters; i++)
        threads.push_back(std::make_unique<KThread>([&] {
            nexora_spin_lock_irqsave(&lock);
            waiting++;
            // Long enough never to run out here; timed waits count towards the load.
            EXPECT_EQ(nexora_condvar_timedwait(&cv, &lock, 1000000000ULL), 1);
            woke++;
            nexora_spin_unlock_irqrestore(&lock);
        }));
    // Both conditions are needed: the first shows that all three have queued and released the
    // lock, the second that they are really asleep.
    until([&] { return queued(kWaiters) && hostctl::load_sleepers() == kWaiters; });

    nexora_condvar_signal(&cv);
    until([&] { return woke == 1 && hostctl::load_sleepers() == kWaiters - 1; });
    // Gives a second waiter, if one was woken by mistake, time to show up before the counts are
    // checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(hostctl::load_sleepers(), kWaiters - 1);

    // Called without the lock, which is fine here because the two remaining waiters are known to
    // be queued.
    nexora_condvar_broadcast(&cv);
    until([&] { return woke == kWaiters; });
    // Joins the threads, so none is still on its way out of the wait when the load is read.
    threads.clear();
    EXPECT_EQ(hostctl::load_sleepers(), 0);
}

// This wrapper and the next return u64, so that all three kinds of timed wait fit one function
// pointer; the elapsed kind is used in the table directly.
u64 timedwait(nexora_condvar *cv, nexora_spinlock *l, u64 us) { return nexora_condvar_timedwait(cv, l, us); }
u64 timedwait_noload(nexora_condvar *cv, nexora_spinlock *l, u64 us) {
    return nexora_condvar_timedwait_noload(cv, l, us);
}

// One timed wait and what happens during it. With neither an advance nor a wake, the wait has to
// end by itself.
struct timed_case {
    const char *name;
    u64 (*wait)(nexora_condvar *, nexora_spinlock *, u64);
    u64 usecs;
    u64 advance;  // host time moved on while the waiter sleeps
    bool wake;    // signalled after the advance
    // For the first two kinds 1 means woken and 0 means the time ran out. The elapsed kind returns
    // microseconds waited, so there 0 means woken at once.
    u64 expect;
    bool counts_in_load;
};

// The row beyond the limit asks for 5000 s and moves the clock by 6000 s: a real deadline would
// have passed, yet the signal still gives 1. In the last row 200 ms go by, but the result is held
// to the 100 ms asked for.
const timed_case kTimedCases[] = {
    {"woken before the time-out", timedwait, 1000000, 0, true, 1, true},
    {"time ran out", timedwait, 1000000, 2000000, false, 0, true},
    {"zero time", timedwait, 0, 0, false, 0, false},
    {"beyond the limit waits without one", timedwait, 5000000000ULL, 6000000000ULL, true, 1, true},
    {"noload woken", timedwait_noload, 1000000, 0, true, 1, false},
    {"noload ran out", timedwait_noload, 1000000, 2000000, false, 0, false},
    {"elapsed, under a tick, woken at once", nexora_condvar_timedwait_noload_elapsed, 1, 0, true, 0, false},
    {"elapsed, a part tick, woken at once", nexora_condvar_timedwait_noload_elapsed, 25000, 0, true, 0, false},
    {"elapsed, woken after 40 ms", nexora_condvar_timedwait_noload_elapsed, 100000, 40000, true, 40000, false},
    {"elapsed, ran out", nexora_condvar_timedwait_noload_elapsed, 100000, 200000, false, 100000, false},
};

TEST_F(Condvar, TimedWaitResults) {
    // Host time stands still unless the test moves it, so "woken at once" is exact.
    hostctl::clock_set_scale(1e-9);
    for (const timed_case &c : kTimedCases) {
        SCOPED_TRACE(c.name);
        waiting = 0;
        // All ones is not an expected result in any row, so a wait that stored nothing is noticed.
        std::atomic<u64> result{~0ULL};
        KThread t([&] {
            nexora_spin_lock_irqsave(&lock);
            waiting = 1;
            result = c.wait(&cv, &lock, c.usecs);
            nexora_spin_unlock_irqrestore(&lock);
        });
        // The mark is not taken back after the wait, so this also holds for the zero-time row,
        // whose wait may be over already.
        until([&] { return queued(1); });
        // The waiter takes its deadline after it has released the lock: the clock moves on only
        // once it has.
        if (c.advance || c.wake) until([] { return hostctl::timeout_sleepers_now() == 1; });
        if (c.counts_in_load) {
            until([] { return hostctl::load_sleepers() == 1; });
        } else if (c.advance || c.wake) {  // a zero-time wait is over before it could be seen
            EXPECT_EQ(hostctl::load_sleepers(), 0);
        }
        // The clock moves before the signal: in the 40 ms row the waiter must still be asleep
        // during the advance, so that the wake-up finds 40000 microseconds gone.
        if (c.advance) hostctl::clock_advance_usec(c.advance);
        if (c.wake) {
            nexora_spin_lock_irqsave(&lock);
            nexora_condvar_signal(&cv);
            nexora_spin_unlock_irqrestore(&lock);
        }
        t.join();
        EXPECT_EQ(result, c.expect);
    }
}

class Atomics : public HostTest {};

// Add and subtract return the value after the change and wrap at 32 bits: 10 + 5 = 15, then 15 -
// 20 gives 0xFFFFFFFB, and adding 5 returns to 0. The threaded part starts from that zero.
TEST_F(Atomics, CountersReturnTheNewValue) {
    volatile u32 c = 10;
    EXPECT_EQ(kqtx_atomic_add(5, &c), 15u);
    EXPECT_EQ(kqtx_atomic_sub(20, &c), 0xFFFFFFFBu);
    EXPECT_EQ(kqtx_atomic_add(5, &c), 0u);

    constexpr int kRounds = 5000;
    {
        std::vector<std::unique_ptr<KThread>> threads;
        for (int i = 0; i < 4; i++)
            threads.push_back(std::make_unique<KThread>([&] {
                for (int r = 0; r < kRounds; r++) kqtx_atomic_add(2, &c);
                for (int r = 0; r < kRounds; r++) kqtx_atomic_sub(1, &c);
            }));
    }
    // Each thread adds 2 and subtracts 1 in 5000 rounds, a net 5000, so four threads give 20000 if
    // no update is lost.
    EXPECT_EQ(c, 4u * kRounds);
}

// Bit n lies in word n / 32 at position n % 32: bit 37 is bit 5 of word 1, and bit 95 is the top
// bit of word 2.
TEST_F(Atomics, BitArrays) {
    volatile u32 bits[3] = {0, 0, 0};
    EXPECT_EQ(kqtx_test_and_set_bit(37, bits), 0);
    EXPECT_EQ(bits[1], 1u << 5);
    // A set bit is reported as 0xFF by the test-and-change calls but as -1 by kqtx_test_bit.
    // Callers should compare with zero, not with 1.
    EXPECT_EQ(kqtx_test_and_set_bit(37, bits), 0xFF);
    EXPECT_EQ(kqtx_test_bit(37, bits), -1);
    EXPECT_EQ(kqtx_test_bit(36, bits), 0);
    kqtx_set_bit(0, bits);
    kqtx_set_bit(95, bits);
    EXPECT_EQ(bits[0], 1u);
    EXPECT_EQ(bits[2], 0x80000000u);
    kqtx_clear_bit(95, bits);
    EXPECT_EQ(bits[2], 0u);
    EXPECT_EQ(kqtx_test_and_clear_bit(37, bits), 0xFF);
    EXPECT_EQ(kqtx_test_and_clear_bit(37, bits), 0);
    EXPECT_EQ(bits[1], 0u);
    EXPECT_EQ(bits[0], 1u);

    // Every bit is won by exactly one of the threads racing for it.
    volatile u32 race[2] = {0, 0};
    std::atomic<int> wins{0};
    {
        std::vector<std::unique_ptr<KThread>> threads;
        for (int i = 0; i < 4; i++)
            threads.push_back(std::make_unique<KThread>([&] {
                // All threads walk the bits in the same order, so they meet on the same ones. Of
                // 256 attempts just 64 may find a clear bit.
                for (u32 n = 0; n < 64; n++)
                    if (kqtx_test_and_set_bit(n, race) == 0) wins++;
            }));
    }
    EXPECT_EQ(wins, 64);
    EXPECT_EQ(race[0], 0xFFFFFFFFu);
    EXPECT_EQ(race[1], 0xFFFFFFFFu);
    EXPECT_LT(kqtx_current_cpu(), host_num_cpus());
}

}  // namespace
