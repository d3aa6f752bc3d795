// Control of the host stand-in, for tests and for the hostsim program. The driver never sees this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/sched.h"
#include "host/types.h"

namespace hostctl {

// ---- kernel log ----
// Every line the kernel log took, in order, since the last clear.
std::vector<std::string> log_lines();
void log_clear();
// Appends every later line to this file as well ("" stops it). Returns false when it cannot be opened.
bool log_to_file(const std::string &path);
// Lines also echoed to standard error.
void log_echo(bool on);

// ---- violations and panics ----
// A violation is what a kernel would catch: sleeping in atomic context, a thread exiting with a
// lock held. A panic is a call of host_panic. The default handlers print and abort the process.
using violation_handler = std::function<void(const std::string &)>;
using panic_handler = std::function<void(host_module_id, const std::string &)>;
violation_handler set_violation_handler(violation_handler h);
panic_handler set_panic_handler(panic_handler h);

// ---- clock ----
// Host time runs `scale` times faster than real time from now on.
void clock_set_scale(double scale);
double clock_scale();
// Moves host time forward at once.
void clock_advance_usec(uint64_t usec);
// Sets the time of day (seconds since the epoch); it runs on from there with the clock.
void clock_set_wallclock(int64_t sec);

// ---- threads ----
// Kernel threads created through host_thread_create that have not yet ended.
int live_threads();
// Waits up to `real_ms` real milliseconds for every kernel thread to end; returns those left.
int wait_threads_exit(int real_ms);
// Makes the next `count` thread creations fail with `err` (a negative errno value).
void fail_thread_create(int count, int err);
// Interrupts an interruptible sleep of the thread, as a signal would.
void interrupt_thread(host_thread *t);
// Threads now sleeping in the uninterruptible state (they count towards the host's load).
int load_sleepers();
// Threads now asleep in a scheduled time-out whose deadline is already taken: a test that moves
// the clock after this counts its sleeper moves the sleeper's time.
int timeout_sleepers_now();
// Looks a live kernel thread up by name; nullptr when there is none.
host_thread *find_thread(const std::string &name);

// ---- semaphores ----
// The names of the semaphores initialised and not yet destroyed (host_sema_init, host_sema_destroy).
std::vector<std::string> live_semaphores();

// ---- interrupt context ----
// Runs fn as an interrupt handler would run on the calling thread: interrupts disabled, in
// interrupt context, where sleeping is a violation.
void run_in_interrupt(const std::function<void()> &fn);

// ---- module heap ----
// Makes the module heap refuse the next `count` allocations after `after` more succeed.
void heap_fail(int after, int count);
// Bytes and allocations the module heap now holds.
size_t heap_bytes_in_use();
size_t heap_allocations_in_use();
// The largest single allocation asked of the module heaps since the last reset (refused ones
// included), and the reset.
size_t heap_largest_request();
void heap_largest_reset();

// ---- user copies ----
// Makes the next `count` user copies fail as bad addresses.
void uaccess_fail(int count);

// ---- modules ----
host_module_id module_register(const std::string &name);
void module_set_current(host_module_id id);

}  // namespace hostctl
