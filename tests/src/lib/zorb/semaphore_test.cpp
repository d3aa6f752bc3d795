/*
 * Exercises the semaphore wrappers and the thread helpers on top of them, using real threads, a
 * signal and a forked child. The wrappers return 0 or an error number, while the helpers return a
 * status and can copy its code and text into a caller's record. Where a count should be 0, the
 * tests probe with sem_trywait directly, because a plain wait would block the run.
 */
#include "semaphore/semaphore.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(Semaphore, CountsAndIsFreedOnDestroy) {
    sem_t* s = nullptr;
    ASSERT_EQ(zorb::semaphore_create(&s, 2), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zorb::semaphore_wait(s), 0);
    EXPECT_EQ(zorb::semaphore_wait(s), 0);
    EXPECT_NE(sem_trywait(s), 0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(zorb::semaphore_post(s), 0);
    EXPECT_EQ(sem_trywait(s), 0);
    zorb::semaphore_destroy(&s);
    EXPECT_EQ(s, nullptr);
    zorb::semaphore_destroy(&s);  // a second destroy finds nothing to do
    zorb::semaphore_destroy(nullptr);
}

TEST(Semaphore, RefusedCountLeavesNothing) {
    // Starts as a non-null junk pointer, so the null below shows that a refused create overwrites
    // the pointer itself.
    sem_t* s = reinterpret_cast<sem_t*>(0x1);
    // The cast comes before the addition so that one past the limit is formed in unsigned
    // arithmetic. The error arrives as the return value, not through errno.
    EXPECT_EQ(zorb::semaphore_create(&s, static_cast<unsigned>(SEM_VALUE_MAX) + 1u), EINVAL);
    EXPECT_EQ(s, nullptr);
}

TEST(Semaphore, SerialisesThreads) {
    sem_t* s = nullptr;
    ASSERT_EQ(zorb::semaphore_create(&s, 1), 0);
    long counter = 0;  // guarded by the semaphore alone
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // A failed ASSERT_EQ leaves just this lambda, so that thread stops early and the
                // total falls short of 4 * 2000 = 8000.
                ASSERT_EQ(zorb::semaphore_wait(s), 0);
                counter = counter + 1;
                ASSERT_EQ(zorb::semaphore_post(s), 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
    zorb::semaphore_destroy(&s);
}

// A real handler is needed: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt the wait.
void ignore_signal(int) {}

// A signal that reaches a waiting thread does not end its wait: only a post does.
TEST(Semaphore, WaitOutlastsASignal) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the system wait returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    sem_t* s = nullptr;
    ASSERT_EQ(zorb::semaphore_create(&s, 0), 0);
    // The value -2 marks a wait that has not returned yet.
    std::atomic<int> result{-2};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        result = zorb::semaphore_wait(s);
    });
    while (!started) std::this_thread::yield();
    // The flag is set just before the wait, so this pause gives the thread time to block before
    // the signal is sent.
    usleep(50'000);
    ASSERT_EQ(pthread_kill(waiter.native_handle(), SIGUSR1), 0);
    usleep(50'000);
    EXPECT_EQ(result.load(), -2) << "the wait ended without a post";
    ASSERT_EQ(zorb::semaphore_post(s), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    zorb::semaphore_destroy(&s);
    sigaction(SIGUSR1, &previous, nullptr);
}

// The semaphore belongs to its process: a child works its own copy, and what the child posts
// never releases the parent.
TEST(Semaphore, OtherProcessesDoNotShareIt) {
    sem_t* s = nullptr;
    ASSERT_EQ(zorb::semaphore_create(&s, 0), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Two posts raise the child's count to 2, the wait and the first sem_trywait bring it back
        // to 0, and the second sem_trywait must fail.
        const bool ok = zorb::semaphore_post(s) == 0 && zorb::semaphore_post(s) == 0 && zorb::semaphore_wait(s) == 0 &&
                        sem_trywait(s) == 0 && sem_trywait(s) != 0;
        // Leaves without running the exit handlers or flushing the stdio buffers inherited from
        // the parent; the verdict travels in the exit status.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(sem_trywait(s), 0);
    EXPECT_EQ(errno, EAGAIN);
    zorb::semaphore_destroy(&s);
}

TEST(ThreadHelpers, FailuresFillTheRecord) {
    qtx_error_t record{};
    EXPECT_EQ(zorb::thread_helpers::wait(nullptr, false, &record), 13u);
    EXPECT_EQ(record.code, 13);
    EXPECT_STREQ(record.message, "Initialization failed.");

    sem_t* s = nullptr;
    ASSERT_EQ(zorb::semaphore_create(&s, 0), 0);
    record = {};
    EXPECT_EQ(zorb::thread_helpers::wait(s, false, &record), 13u);  // the flag is what counts

    record = {};
    // This post lifts the count to 1, so the wait on the next line returns at once.
    EXPECT_EQ(zorb::thread_helpers::post(s, &record), 0u);
    EXPECT_EQ(zorb::thread_helpers::wait(s, true, &record), 0u);
    EXPECT_EQ(record.code, 0);
    EXPECT_STREQ(record.message, "");
    zorb::semaphore_destroy(&s);

    // A post past the largest count fails.
    ASSERT_EQ(zorb::semaphore_create(&s, SEM_VALUE_MAX), 0);
    EXPECT_EQ(zorb::thread_helpers::post(s, &record), 14u);
    EXPECT_EQ(record.code, 14);
    EXPECT_STREQ(record.message, "Synchronization failed.");
    EXPECT_EQ(zorb::thread_helpers::post(s, nullptr), 14u);  // no record to fill
    zorb::semaphore_destroy(&s);
}

TEST(ThreadHelpers, ErrnoTexts) {
    EXPECT_EQ(zorb::error_string(ENOENT), "No such file or directory");
    EXPECT_EQ(zorb::error_string(EBUSY), std::strerror(EBUSY));
    EXPECT_EQ(zorb::error_string(99999), "Unknown error 99999");
    errno = EBUSY;
    EXPECT_EQ(zorb::last_errno(), EBUSY);
}

}  // namespace
