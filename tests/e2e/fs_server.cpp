// fs_server --root DIR: a host that serves two test character devices, test proc files and a
// host file, for the file-service tests. Prints "ready" once the tree is mounted and stops
// cleanly on SIGTERM.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ctl/hostctl_fs.h"
#include "fs_internal.h"
#include "fs_test_device.h"
#include "host/chrdev.h"
#include "host/procfs.h"
#include "host/time.h"
#include "host/uaccess.h"
#include "host/wait.h"

namespace {

using namespace fstest;

// Two independent pairs: `event` with `poll_q` serves t_poll, and `unblock_gen` with `block_q`
// serves block(). Each value is changed before its queue is woken.
struct test_device {
    host_miscdev misc;  // first: the file's private data points here
    host_waitq poll_q;
    host_waitq block_q;
    std::atomic<int> event{0};
    std::atomic<uint64_t> unblock_gen{0};
};

test_device g_dev[2];

// ---- dev/blk0 ----
host_miscdev g_blk;
// Guards both read counters below; the condition variable announces a new reader to those already
// waiting.
std::mutex g_reads_m;
std::condition_variable g_reads_cv;
unsigned g_reads_now = 0, g_reads_max = 0;

// Holds each read for up to two seconds until enough of them overlap, so g_reads_max records how
// many were in progress together. The predicate looks at the maximum, not the current count: once
// kReadDepth has been reached, later reads pass without waiting.
long blk_read(host_file *, void *buf, size_t len, uint64_t) {
    {
        std::unique_lock<std::mutex> g(g_reads_m);
        g_reads_now++;
        g_reads_max = std::max(g_reads_max, g_reads_now);
        g_reads_cv.notify_all();
        // The wait releases the mutex, which lets further readers in to raise the count.
        g_reads_cv.wait_for(g, std::chrono::seconds(2), [] { return g_reads_max >= kReadDepth; });
        g_reads_now--;
    }
    memset(buf, kBlockFill, len);
    return static_cast<long>(len);
}

const host_file_ops g_blk_ops = {nullptr, nullptr, nullptr, nullptr};
// Shared by both devices, so kStatus reports the same totals through either.
std::atomic<uint32_t> g_opens{0}, g_releases{0}, g_blocked{0}, g_poll_waits{0};

test_device *device_of(host_file *f) { return reinterpret_cast<test_device *>(f->private_data); }

int t_open(host_file *) {
    g_opens++;
    return 0;
}

int t_release(host_file *) {
    g_releases++;
    return 0;
}

long fixed(host_file *f, void *u) {
    fixed_rec r;
    if (host_copy_from_user(&r, u, sizeof r)) return -EFAULT;
    // The cast widens `a` first, so the addition is done in 64 bits.
    r.sum = uint64_t(r.a) + r.b;
    r.minor = f->minor;
    if (host_copy_to_user(u, &r, sizeof r)) return -EFAULT;
    return 0;
}

// The record is followed directly by `len` bytes, which go back reversed. Bytes 1 2 3 return as 3
// 2 1 with checksum 6.
long trail(void *u) {
    trail_rec r;
    if (host_copy_from_user(&r, u, sizeof r)) return -EFAULT;
    // Must precede the allocation, which takes its size from the caller's length.
    if (r.len > kMaxTrail) return -EINVAL;
    std::vector<unsigned char> d(r.len);
    char *area = static_cast<char *>(u) + sizeof r;
    if (host_copy_from_user(d.data(), area, r.len)) return -EFAULT;
    r.checksum = 0;
    for (unsigned char c : d) r.checksum += c;
    std::reverse(d.begin(), d.end());
    if (host_copy_to_user(area, d.data(), r.len)) return -EFAULT;
    if (host_copy_to_user(u, &r, sizeof r)) return -EFAULT;
    return 0;
}

long block(test_device *d) {
    // Taken before g_blocked goes up, so a caller that sees the count in kStatus and then unblocks
    // changes a generation this waiter already holds.
    uint64_t gen = d->unblock_gen;
    g_blocked++;
    long left = 30 * HOST_HZ;
    while (d->unblock_gen == gen && left > 0) {
        host_wait_entry e;
        memset(&e, 0, sizeof e);
        host_prepare_to_wait(&d->block_q, &e, HOST_TASK_UNINTERRUPTIBLE);
        // Tested again after queueing: an unblock between the loop's test and the queueing would
        // otherwise be slept through. `left` carries the remaining time over, so an early wake-up
        // does not restart the 30 seconds.
        if (d->unblock_gen == gen) left = host_schedule_timeout(left);
        host_finish_wait(&d->block_q, &e);
    }
    g_blocked--;
    // Decided by the generation and not by the time left, so an unblock that arrives just as the
    // time runs out still returns 0.
    return d->unblock_gen == gen ? -ETIMEDOUT : 0;
}

// `arg` is a user pointer for the commands that copy data and a plain number for kEcho; raise,
// clear, block and unblock ignore it.
long t_ioctl(host_file *f, unsigned int cmd, unsigned long arg) {
    test_device *d = device_of(f);
    void *u = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case kFixed:
    case kWriteBack:
        return fixed(f, u);
    case kTrail:
        return trail(u);
    case kPeek: {
        uint64_t v;
        if (host_copy_from_user(&v, u, sizeof v)) return -EFAULT;
        v++;
        return host_copy_to_user(u, &v, sizeof v) ? -EFAULT : 0;
    }
    case kEcho:
        return static_cast<long>(arg);
    case kRaise:
        d->event = 1;
        host_wake_up_all(&d->poll_q);
        return 0;
    case kClear:
        d->event = 0;
        return 0;
    case kBlock:
        return block(d);
    case kUnblock:
        // A counter needs no reset: one step releases every waiter that holds an older generation,
        // and later waiters start from the new one.
        d->unblock_gen++;
        host_wake_up_all(&d->block_q);
        return 0;
    case kStatus: {
        status_rec s{g_opens, g_releases, g_blocked, g_poll_waits};
        return host_copy_to_user(u, &s, sizeof s) ? -EFAULT : 0;
    }
    case kBlkStatus: {
        blk_rec s{0, 0};
        {
            std::lock_guard<std::mutex> g(g_reads_m);
            s.max_reads = g_reads_max;
        }
        return host_copy_to_user(u, &s, sizeof s) ? -EFAULT : 0;
    }
    }
    return -ENOTTY;
}

// Joins the queue before reading `event`, so a raise in between is either seen here or wakes the
// poller. The event stays readable until kClear.
unsigned int t_poll(host_file *f, host_poll_table *pt) {
    test_device *d = device_of(f);
    if (pt) g_poll_waits++;
    host_poll_wait(f, &d->poll_q, pt);
    return d->event ? HOST_POLLIN | HOST_POLLPRI : 0;
}

const host_file_ops g_ops = {t_open, t_release, t_ioctl, t_poll};

// Also used by control_write to bring zpn1 back. Only `misc` is cleared, so the queues, the event
// and the generation survive a removal. The minors are 254 and 253.
int register_device(int i) {
    test_device &d = g_dev[i];
    memset(&d.misc, 0, sizeof d.misc);
    d.misc.minor = 254 - i;
    d.misc.name = i == 0 ? "zpn0" : "zpn1";
    d.misc.fops = &g_ops;
    return host_misc_register(&d.misc);
}

// ---- proc and sys files ----

std::atomic<long> g_value{0};

int value_read(void *, host_proc_output *out) {
    char text[64];
    int n = snprintf(text, sizeof text, "value %ld\n", g_value.load());
    return host_proc_emit(out, text, static_cast<size_t>(n));
}

// Accepts one decimal number with at most one trailing newline: "12\n" stores 12, while "12x" and
// an empty text give -EINVAL and leave the value alone. The returned length includes the newline,
// so the writer sees everything consumed.
long value_write(void *, const char *bytes, size_t len, uint64_t) {
    std::string s(bytes, len);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    char *end = nullptr;
    // strtol reports a value out of range through errno and does not clear it on success.
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || errno || *end) return -EINVAL;
    g_value = v;
    return static_cast<long>(len);
}

long control_write(void *, const char *bytes, size_t len, uint64_t) {
    std::string s(bytes, len);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    int r;
    if (s == "remove zpn1")
        r = host_misc_deregister(&g_dev[1].misc);
    else if (s == "add zpn1")
        r = register_device(1);
    else
        r = -EINVAL;
    return r < 0 ? r : static_cast<long>(len);
}

std::mutex g_config_m;
unsigned char g_config[kConfigSize];

}  // namespace

int main(int argc, char **argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Done before the file service starts, because new threads inherit the mask; the signal then
    // stays pending for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (argc != 3 || strcmp(argv[1], "--root") != 0) {
        fprintf(stderr, "usage: %s --root DIR\n", argv[0]);
        return 2;
    }

    for (int i = 0; i < 2; ++i) {
        // Initialized here and not in register_device, which runs again when zpn1 is added back.
        host_waitq_init(&g_dev[i].poll_q, "fstest_poll");
        host_waitq_init(&g_dev[i].block_q, "fstest_block");
        if (register_device(i) != 0) return 1;
    }
    g_blk.minor = 250;
    g_blk.name = "blk0";
    g_blk.fops = &g_blk_ops;
    if (host_misc_register(&g_blk) != 0) return 1;
    hostfs::set_device_rw(&g_blk, blk_read, nullptr);
    hostfs::set_device_size(&g_blk, kBlockDevBytes);
    host_proc_entry *dir = nullptr;
    if (host_proc_mkdir(nullptr, "fstest", &dir) != 0 ||
        host_proc_create(dir, "value", 0644, value_read, value_write, nullptr, nullptr) != 0 ||
        host_proc_create(dir, "control", 0200, nullptr, control_write, nullptr, nullptr) != 0)
        return 1;
    for (unsigned i = 0; i < kConfigSize; ++i) g_config[i] = static_cast<unsigned char>(i);
    std::string error;
    bool ok = hostctl::fs_add_file(
        kConfigFile, 0644,
        [](std::string *content) {
            std::lock_guard<std::mutex> g(g_config_m);
            content->assign(reinterpret_cast<const char *>(g_config), kConfigSize);
            return 0;
        },
        [](const char *bytes, size_t len, uint64_t off) -> long {
            std::lock_guard<std::mutex> g(g_config_m);
            // Testing `off` first keeps the subtraction from wrapping. A write may end exactly at
            // kConfigSize, but one byte more is refused whole and the file never grows.
            if (off > kConfigSize || len > kConfigSize - off) return -EINVAL;
            memcpy(g_config + off, bytes, len);
            return static_cast<long>(len);
        },
        &error);
    if (!ok || !hostctl::fs_start(argv[2], &error)) {
        fprintf(stderr, "fs_server: %s\n", error.c_str());
        return 1;
    }
    printf("ready\n");
    // Output to a pipe is buffered, so without the flush a waiting parent would not see the line.
    fflush(stdout);

    int sig = 0;
    sigwait(&set, &sig);
    hostctl::fs_stop();
    host_proc_remove(dir);
    // zpn1 may already be gone through the control file, so a device without host_private is
    // skipped.
    for (auto &d : g_dev)
        if (d.misc.host_private) host_misc_deregister(&d.misc);
    host_misc_deregister(&g_blk);
    return 0;
}
