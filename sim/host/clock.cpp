// The one clock of the host: ticks, microseconds, sleeps, timers and the time of day follow it.
#include <chrono>
#include <ctime>
#include <mutex>

#include "ctl/hostctl.h"
#include "host/time.h"
#include "internal.h"

namespace {

using steady = std::chrono::steady_clock;

// Host time is a straight line through the point (real_base, host_base_usec) with slope scale. m
// guards every field, and the _locked methods expect the caller to hold it already.
struct host_clock {
    std::mutex m;
    steady::time_point real_base = steady::now();
    uint64_t host_base_usec = 0;  // host time at real_base
    double scale = 1.0;
    int64_t wall_base_usec = 0;   // time of day at host time 0

    host_clock() {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        wall_base_usec = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    }

    uint64_t now_locked(steady::time_point real) const {
        double real_us = std::chrono::duration<double, std::micro>(real - real_base).count();
        // A real time read before real_base counts as no time passed, because converting a
        // negative double to uint64_t is undefined.
        if (real_us < 0) real_us = 0;
        return host_base_usec + static_cast<uint64_t>(real_us * scale);
    }

    // Moves the anchor to the present without changing host time. It has to run before scale
    // changes: 10 s after the anchor, going from scale 1 to 100 would otherwise jump host time
    // from 10 s to 1000 s.
    void rebase_locked() {
        steady::time_point real = steady::now();
        host_base_usec = now_locked(real);
        real_base = real;
    }
};

host_clock &clk() {
    // Never deleted, so threads still running while the process exits find a live clock.
    static host_clock *c = new host_clock;
    return *c;
}

// How long a sleeper waits at most before it looks at the clock again.
constexpr auto kRecheck = std::chrono::milliseconds(10);

}  // namespace

namespace hostimpl {

uint64_t now_usec() {
    host_clock &c = clk();
    std::lock_guard<std::mutex> g(c.m);
    return c.now_locked(steady::now());
}

// Converts a host time into a real time to wait until. The result can fall before the deadline, so
// a waiter must check now_usec again and loop: 1,000,000 us left at scale 10 is 100 ms, cut to 10
// ms. The cut bounds how late a change of scale or an advance is noticed.
steady::time_point real_deadline(uint64_t usec) {
    host_clock &c = clk();
    std::lock_guard<std::mutex> g(c.m);
    steady::time_point real = steady::now();
    uint64_t now = c.now_locked(real);
    if (usec <= now) return real;
    double real_us = static_cast<double>(usec - now) / c.scale;
    auto delta = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double, std::micro>(real_us));
    if (delta > kRecheck) delta = kRecheck;
    return real + delta;
}

}  // namespace hostimpl

HOST_API uint64_t host_usec(void) { return hostimpl::now_usec(); }

HOST_API uint64_t host_ticks(void) { return hostimpl::now_usec() / (1000000 / HOST_HZ); }

HOST_API void host_wallclock(int64_t *sec, int64_t *nsec) {
    host_clock &c = clk();
    int64_t wall;
    {
        std::lock_guard<std::mutex> g(c.m);
        wall = c.wall_base_usec + static_cast<int64_t>(c.now_locked(steady::now()));
    }
    if (sec) *sec = wall / 1000000;
    if (nsec) *nsec = (wall % 1000000) * 1000;
}

// Spins in host time, so a higher scale shortens the real wait and clock_advance_usec from another
// thread can end it.
HOST_API void host_udelay(uint64_t usec) {
    uint64_t until = hostimpl::now_usec() + usec;
    while (hostimpl::now_usec() < until) host_cpu_relax();
}

namespace hostctl {

void clock_set_scale(double scale) {
    // Written as a negation so that NaN is refused too; zero would stop the clock and make
    // real_deadline divide by zero.
    if (!(scale > 0)) return;
    host_clock &c = clk();
    std::lock_guard<std::mutex> g(c.m);
    c.rebase_locked();
    c.scale = scale;
}

double clock_scale() {
    host_clock &c = clk();
    std::lock_guard<std::mutex> g(c.m);
    return c.scale;
}

void clock_advance_usec(uint64_t usec) {
    host_clock &c = clk();
    std::lock_guard<std::mutex> g(c.m);
    c.rebase_locked();
    c.host_base_usec += usec;
}

void clock_set_wallclock(int64_t sec) {
    host_clock &c = clk();
    std::lock_guard<std::mutex> g(c.m);
    // Host time already elapsed is taken off, since host_wallclock adds it back: setting 100 s at
    // host time 5 s stores 95,000,000. Ticks and sleeps are not affected.
    c.wall_base_usec = sec * 1000000 - static_cast<int64_t>(c.now_locked(steady::now()));
}

}  // namespace hostctl
