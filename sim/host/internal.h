// Shared internals of the host stand-in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>

#include "host/sched.h"
#include "host/types.h"

struct host_thread {
    std::string name;
    host_module_id module = HOST_MODULE_NONE;
    int (*fn)(void *) = nullptr;
    void *arg = nullptr;
    bool kernel = false;  // made by host_thread_create (not a thread the host adopted)

    std::mutex m;
    std::condition_variable cv;
    int state = 0;            // HOST_TASK_*
    bool started = false;
    bool exited = false;
    bool interrupted = false;  // an interruptible sleep was interrupted

    // Execution context, touched only by the thread itself.
    int preempt = 0;
    bool irqs_off = false;
    int in_irq = 0;
};

namespace hostimpl {

// Reports a violation: logs "BUG: ..." to the kernel log and calls the violation handler.
void violation(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Host clock.
uint64_t now_usec();
// The real time by which host time `usec` will have come, capped a little ahead of now so that
// a sleeper notices a change of the clock's scale or an advance.
std::chrono::steady_clock::time_point real_deadline(uint64_t usec);

// Starts the host's own service thread (timers, work queue): a kernel thread of no module.
host_thread *start_service_thread(const char *name, int (*fn)(void *), void *arg);

// Marks the calling thread as being in (or leaving) interrupt-like context.
void enter_atomic_context();
void leave_atomic_context();

}  // namespace hostimpl
