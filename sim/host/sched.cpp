// Kernel threads and execution context.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "ctl/hostctl.h"
#include "host/log.h"
#include "host/module.h"
#include "host/sched.h"
#include "host/wait.h"
#include "internal.h"

namespace {

// Runs kernel threads as detached C++ threads and simulates the execution context (preempt count,
// interrupts off, in interrupt) that decides whether code may sleep. Each thread has a host_thread
// record, reached through a thread-local pointer; the context functions change just the caller's
// own record and so take no lock. A created thread parks in run_thread until host_thread_wake,
// runs its function, then marks itself exited under the registry's mutex, which wakes
// wait_threads_exit. Start and sleep states are guarded by the record's own mutex, the thread list
// and counters by the registry's. Broken context rules and panics go to an installed handler, or
// abort the process.
struct thread_registry {
    std::mutex m;
    std::condition_variable exited;
    std::list<std::unique_ptr<host_thread>> threads;  // records stay until the process ends
    // Creations still to be refused, with the error each returns; fail_thread_create sets the pair
    // and host_thread_create counts it down.
    int fail_count = 0;
    int fail_err = 0;
    int load_sleepers = 0;
};

// Allocated once and not destroyed, so detached threads still running while the process exits can
// go on using the mutex and the list.
thread_registry &reg() {
    static thread_registry *r = new thread_registry;
    return *r;
}

thread_local host_thread *tl_current = nullptr;
// Owns the record of a thread that was not started here and frees it when that thread ends. It is
// not in the registry, so live_threads and find_thread do not see it.
thread_local std::unique_ptr<host_thread> tl_adopted;

struct handlers {
    std::mutex m;
    hostctl::violation_handler on_violation;
    hostctl::panic_handler on_panic;
};

handlers &hnd() {
    static handlers *h = new handlers;
    return *h;
}

void run_thread(host_thread *t) {
    // Set before anything else, or host_current would adopt this thread under a second record.
    tl_current = t;
    // The thread's name shows in the system's tools (and lets a benchmark tell its threads apart).
    pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
    {
        // A wake may come before this wait is reached; the started flag keeps it from being lost.
        std::unique_lock<std::mutex> g(t->m);
        t->cv.wait(g, [t] { return t->started; });
    }
    // The function's return value is dropped.
    t->fn(t->arg);
    if (t->preempt != 0 || t->irqs_off)
        hostimpl::violation("thread %s exited holding a spin lock (preempt count %d, interrupts %s)",
                            t->name.c_str(), t->preempt, t->irqs_off ? "disabled" : "enabled");
    // The flag changes under the mutex that wait_threads_exit counts with, so the last exit cannot
    // slip between its count and its sleep. It marks the end of the function; the system thread
    // still has to unwind.
    thread_registry &r = reg();
    std::lock_guard<std::mutex> g(r.m);
    t->exited = true;
    r.exited.notify_all();
}

}  // namespace

namespace hostimpl {

// Logs the message, then hands it to the handler. With a handler installed this returns, so
// callers must leave their state usable afterwards; without one the process aborts. Text beyond
// 511 characters is cut.
void violation(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string line = std::string("BUG: ") + text;
    host_log_write((line + "\n").c_str());
    // Copied under the lock and called outside it, so a handler may itself call
    // set_violation_handler without deadlock.
    hostctl::violation_handler h;
    {
        std::lock_guard<std::mutex> g(hnd().m);
        h = hnd().on_violation;
    }
    if (h) {
        h(line);
        return;
    }
    fprintf(stderr, "host: %s\n", line.c_str());
    abort();
}

// Unlike host_thread_create, the thread runs at once without a wake, and fail_thread_create does
// not affect it.
host_thread *start_service_thread(const char *name, int (*fn)(void *), void *arg) {
    host_thread *t = nullptr;
    auto rec = std::make_unique<host_thread>();
    rec->name = name;
    rec->fn = fn;
    rec->arg = arg;
    rec->kernel = false;  // service threads are not counted among the kernel threads of modules
    t = rec.get();
    {
        std::lock_guard<std::mutex> g(reg().m);
        reg().threads.push_back(std::move(rec));
    }
    std::thread(run_thread, t).detach();
    {
        // Does the work of a first host_thread_wake: it releases the wait in run_thread.
        std::lock_guard<std::mutex> g(t->m);
        t->started = true;
    }
    t->cv.notify_all();
    return t;
}

// A count, not a flag, so simulated interrupts may nest; each call needs its leave_atomic_context
// on the same thread.
void enter_atomic_context() {
    host_thread *t = host_current();
    t->in_irq++;
}

void leave_atomic_context() {
    host_thread *t = host_current();
    t->in_irq--;
}

}  // namespace hostimpl

// The new thread does not enter fn until host_thread_wake is called, so the creator can finish its
// setup after *out is filled. A null fn or out gives -EINVAL; a null name becomes an empty one.
HOST_API int host_thread_create(host_module_id module, int (*fn)(void *), void *arg, const char *name,
                                host_thread **out) {
    if (!fn || !out) return -EINVAL;
    thread_registry &r = reg();
    auto rec = std::make_unique<host_thread>();
    rec->name = name ? name : "";
    if (rec->name.size() >= HOST_THREAD_NAME_MAX) rec->name.resize(HOST_THREAD_NAME_MAX - 1);
    rec->module = module;
    rec->fn = fn;
    rec->arg = arg;
    rec->kernel = true;
    host_thread *t = rec.get();
    {
        std::lock_guard<std::mutex> g(r.m);
        // A forced failure returns before the record is listed, so it is freed here and no thread
        // starts. The error goes back exactly as it was given to fail_thread_create.
        if (r.fail_count > 0) {
            r.fail_count--;
            return r.fail_err;
        }
        r.threads.push_back(std::move(rec));
    }
    std::thread(run_thread, t).detach();
    *out = t;
    return 0;
}

// The first wake releases a new thread from its parking place; later ones mark it running, for a
// sleeper waiting on the same condition variable.
HOST_API void host_thread_wake(host_thread *t) {
    if (!t) return;
    std::lock_guard<std::mutex> g(t->m);
    if (!t->started) {
        t->started = true;
    } else {
        t->state = HOST_TASK_RUNNING;
    }
    t->cv.notify_all();
}

// Does not return null: a thread that was not started here gets a record of its own on first use,
// already marked as started.
HOST_API host_thread *host_current(void) {
    if (!tl_current) {
        tl_adopted = std::make_unique<host_thread>();
        tl_adopted->name = "adopted";
        tl_adopted->started = true;
        tl_current = tl_adopted.get();
    }
    return tl_current;
}

HOST_API const char *host_thread_name(const host_thread *t) { return t ? t->name.c_str() : ""; }

HOST_API uint32_t host_current_cpu(void) {
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<uint32_t>(cpu);
}

namespace {

// Whether the task whose stat file this is still runs. The state letter follows the command
// name's closing parenthesis; Z and X are tasks that have ended.
bool task_runs(const char *stat_path) {
    FILE *f = fopen(stat_path, "r");
    if (!f) return false;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name may itself hold parentheses, so the last one is sought: in "7 (a) b) S" the
    // state is S. The space check that follows keeps close[2] within the buffer, at worst on its
    // ending zero.
    const char *close = strrchr(buf, ')');
    if (!close || close[1] != ' ') return false;
    return close[2] != 'Z' && close[2] != 'X';
}

}  // namespace

// A process runs while any of its threads does: its first thread may have ended (and show as a
// zombie) while the others go on.
HOST_API int host_pid_alive(int32_t pid) {
    if (pid <= 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (task_runs(path)) return 1;
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *dir = opendir(path);
    if (!dir) return 0;
    bool runs = false;
    while (dirent *e = readdir(dir)) {
        // Skips "." and ".."; the numeric entries are thread ids.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char stat_path[96];
        snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%.20s/stat", pid, e->d_name);
        if (task_runs(stat_path)) {
            runs = true;
            break;
        }
    }
    closedir(dir);
    return runs;
}

HOST_API uint32_t host_num_cpus(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<uint32_t>(n);
}

// Checks the context first, so a call made under a spin lock is reported even if the yield would
// have done no harm.
HOST_API void host_schedule(void) {
    host_might_sleep("schedule");
    std::this_thread::yield();
}

HOST_API void host_cond_resched(void) {
    host_might_sleep("cond_resched");
    std::this_thread::yield();
}

HOST_API void host_cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    // Other threads of the process may hold the lock we spin on; on a loaded machine let them run.
    std::this_thread::yield();
}

HOST_API void host_preempt_disable(void) { host_current()->preempt++; }

HOST_API void host_preempt_enable(void) {
    host_thread *t = host_current();
    // The count is left as it is, so an extra enable cannot hide a later disable by driving it
    // negative.
    if (t->preempt <= 0) {
        hostimpl::violation("preempt count underflow in thread %s", t->name.c_str());
        return;
    }
    t->preempt--;
}

HOST_API int host_preempt_count(void) { return host_current()->preempt; }

// Returns the earlier state so that pairs nest: the outer save returns the enabled flag, an inner
// one 0. Restoring 0 keeps interrupts off, and restoring the flag turns them on again.
HOST_API unsigned long host_irq_save(void) {
    host_thread *t = host_current();
    unsigned long flags = t->irqs_off ? 0 : HOST_IRQ_ENABLED_FLAG;
    t->irqs_off = true;
    return flags;
}

HOST_API void host_irq_restore(unsigned long flags) { host_current()->irqs_off = !(flags & HOST_IRQ_ENABLED_FLAG); }

HOST_API void host_irq_disable(void) { host_current()->irqs_off = true; }

HOST_API void host_irq_enable(void) { host_current()->irqs_off = false; }

HOST_API int host_irqs_disabled(void) { return host_current()->irqs_off ? 1 : 0; }

HOST_API int host_in_interrupt(void) { return host_current()->in_irq > 0 ? 1 : 0; }

HOST_API int host_in_atomic(void) {
    host_thread *t = host_current();
    return (t->in_irq > 0 || t->preempt > 0 || t->irqs_off) ? 1 : 0;
}

// Reports in the same cases where host_in_atomic returns 1. If a violation handler is installed,
// the caller then goes on to sleep as usual.
HOST_API void host_might_sleep(const char *what) {
    host_thread *t = host_current();
    if (t->in_irq > 0 || t->preempt > 0 || t->irqs_off)
        hostimpl::violation("sleeping function called from invalid context: %s in thread %s "
                            "(in interrupt %d, preempt count %d, interrupts %s)",
                            what, t->name.c_str(), t->in_irq, t->preempt, t->irqs_off ? "disabled" : "enabled");
}

HOST_API int host_atomic_fence(void) { return 1; }

namespace hostimpl {
// Called by the wait code around a sleep, to keep the load count.
void load_sleep_begin() {
    std::lock_guard<std::mutex> g(reg().m);
    reg().load_sleepers++;
}
void load_sleep_end() {
    std::lock_guard<std::mutex> g(reg().m);
    reg().load_sleepers--;
}
}  // namespace hostimpl

namespace hostctl {

// Returns the handler it replaces, so a caller can put the old one back.
violation_handler set_violation_handler(violation_handler h) {
    std::lock_guard<std::mutex> g(hnd().m);
    std::swap(hnd().on_violation, h);
    return h;
}

panic_handler set_panic_handler(panic_handler h) {
    std::lock_guard<std::mutex> g(hnd().m);
    std::swap(hnd().on_panic, h);
    return h;
}

// Counts threads created but not yet woken too, since their records are already listed.
int live_threads() {
    std::lock_guard<std::mutex> g(reg().m);
    int n = 0;
    for (auto &t : reg().threads)
        if (t->kernel && !t->exited) n++;
    return n;
}

int wait_threads_exit(int real_ms) {
    thread_registry &r = reg();
    auto count = [&r] {
        int n = 0;
        for (auto &t : r.threads)
            if (t->kernel && !t->exited) n++;
        return n;
    };
    std::unique_lock<std::mutex> g(r.m);
    // The predicate runs with the registry's mutex held. After a time-out the count is taken
    // again, so the result is the number of threads left, 0 on success.
    r.exited.wait_for(g, std::chrono::milliseconds(real_ms), [&] { return count() == 0; });
    return count();
}

void fail_thread_create(int count, int err) {
    std::lock_guard<std::mutex> g(reg().m);
    reg().fail_count = count;
    reg().fail_err = err;
}

// Acts on a thread in interruptible sleep and otherwise does nothing; the interruption is not kept
// for a later sleep.
void interrupt_thread(host_thread *t) {
    if (!t) return;
    std::lock_guard<std::mutex> g(t->m);
    if (t->state == HOST_TASK_INTERRUPTIBLE) {
        t->interrupted = true;
        t->state = HOST_TASK_RUNNING;
        t->cv.notify_all();
    }
}

int load_sleepers() {
    std::lock_guard<std::mutex> g(reg().m);
    return reg().load_sleepers;
}

// Names are compared as stored, so one that was cut at creation must be asked for in its cut form.
// Among equal names the earliest created live thread wins.
host_thread *find_thread(const std::string &name) {
    std::lock_guard<std::mutex> g(reg().m);
    for (auto &t : reg().threads)
        if (t->kernel && !t->exited && t->name == name) return t.get();
    return nullptr;
}

// Runs fn on the calling thread with interrupts off and the interrupt count raised, so a sleeping
// call inside it is reported. The state is undone in reverse order, which leaves interrupts off if
// they were off before.
void run_in_interrupt(const std::function<void()> &fn) {
    unsigned long flags = host_irq_save();
    hostimpl::enter_atomic_context();
    fn();
    hostimpl::leave_atomic_context();
    host_irq_restore(flags);
}

}  // namespace hostctl

// ---- panic ----
#include "host/panic.h"

// The logged line is cut to its buffer, while the handler gets the full text. With a handler
// installed this returns to the caller.
HOST_API void host_panic(host_module_id module, const char *text) {
    char line[600];
    snprintf(line, sizeof line, "PANIC (%s): %s\n", host_module_name(module), text);
    host_log_write(line);
    hostctl::panic_handler h;
    {
        std::lock_guard<std::mutex> g(hnd().m);
        h = hnd().on_panic;
    }
    if (h) {
        h(module, text);
        return;
    }
    fprintf(stderr, "host: %s", line);
    abort();
}
