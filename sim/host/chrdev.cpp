// Character devices: registration, and the open, release, ioctl and poll of their files.
//
// Poll: the kernel asks once and then waits for a notification. The host's wait queues wake
// threads, not callbacks, so each queue that a polled file named gets a watcher thread that
// sleeps on it; when the driver wakes the queue, the watcher asks the driver for the events
// again and notifies the kernel of every waiting file whose events came. The watcher queues
// itself before it asks, so a wake-up between the question and the sleep is not lost.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <new>
#include <system_error>
#include <thread>

#include "fs_internal.h"
#include "host/chrdev.h"
#include "host/sched.h"

struct host_poll_table {
    std::vector<host_waitq *> queues;
};

namespace hostfs {

struct device_entry {
    host_miscdev *misc = nullptr;
    const host_file_ops *ops = nullptr;
    uint32_t minor = 0;
    std::shared_ptr<node> n;
    std::set<std::shared_ptr<open_file>> files;  // opened and not yet released
    bool dead = false;
    device_rw_fn read = nullptr;   // plain reads and writes, for the host's own devices
    device_rw_fn write = nullptr;
};

namespace {

constexpr unsigned kDefaultMask = HOST_POLLIN | HOST_POLLOUT | HOST_POLLRDNORM | HOST_POLLWRNORM;

std::map<uint32_t, std::shared_ptr<device_entry>> &by_minor() {
    static auto *m = new std::map<uint32_t, std::shared_ptr<device_entry>>;
    return *m;
}

struct watcher {
    host_waitq *q = nullptr;
    std::thread th;
    host_thread *task = nullptr;
    bool stop = false;
    std::set<std::shared_ptr<open_file>> users;  // files that asked to be told about this queue
};

std::map<host_waitq *, std::unique_ptr<watcher>> &watchers() {
    static auto *m = new std::map<host_waitq *, std::unique_ptr<watcher>>;
    return *m;
}

bool ready(unsigned mask, uint32_t wanted) {
    return (mask & ((wanted ? wanted : ~0u) | HOST_POLLERR | HOST_POLLHUP)) != 0;
}

// A call into the device for an open file; fails once the file is closing or the device is gone.
bool begin_file_call_locked(const std::shared_ptr<open_file> &f) {
    if (f->state != file_state::open || f->dev->dead) return false;
    if (!begin_node_call_locked(f->dev->n.get())) return false;
    f->inflight++;
    return true;
}

void end_file_call_locked(const std::shared_ptr<open_file> &f) {
    f->inflight--;
    end_node_call_locked(f->dev->n.get());
}

void watch(watcher *w);

void arm_locked(const std::shared_ptr<open_file> &f, host_waitq *q) {
    auto &w = watchers()[q];
    if (!w) {
        w = std::make_unique<watcher>();
        w->q = q;
        try {
            w->th = std::thread(watch, w.get());
        } catch (const std::system_error &) {
            // Without a watcher the kernel is not told of this queue's changes; its poll ends on
            // its own time-out, as for a driver that names no queue.
            watchers().erase(q);
            return;
        }
    }
    w->users.insert(f);
    f->armed_on.insert(q);
    // A watcher that has not yet published its thread has not yet looked at its files either. The
    // wake happens under the lock: a watcher clears its task under it before its thread ends.
    if (w->task) host_thread_wake(w->task);
}

// Takes the file off every watcher; watchers left without files are handed back to be stopped.
void disarm_locked(const std::shared_ptr<open_file> &f, std::vector<std::unique_ptr<watcher>> *stop) {
    for (host_waitq *q : f->armed_on) {
        auto it = watchers().find(q);
        if (it == watchers().end()) continue;
        it->second->users.erase(f);
        if (it->second->users.empty()) {
            it->second->stop = true;
            stop->push_back(std::move(it->second));
            watchers().erase(it);
        }
    }
    f->armed_on.clear();
}

void stop_watchers(std::vector<std::unique_ptr<watcher>> &stop) {
    for (auto &w : stop) {
        {
            // The watcher may already have seen its stop and be leaving: its thread record lives
            // only until it clears its task under this lock, so the wake happens under it too.
            std::lock_guard<std::mutex> g(svc().m);
            w->stop = true;
            if (w->task) host_thread_wake(w->task);
        }
        w->th.join();
    }
    stop.clear();
}

void notify(fuse_pollhandle *ph) {
    fuse_lowlevel_notify_poll(ph);
    fuse_pollhandle_destroy(ph);
}

unsigned call_poll(const std::shared_ptr<open_file> &f, host_poll_table *pt) {
    const host_file_ops *ops = f->dev->ops;
    return ops->poll ? ops->poll(&f->hf, pt) : kDefaultMask;
}

// Asks the driver again for a waiting file (its call already begun) and notifies the kernel when
// the events it waits for have come.
void reevaluate(const std::shared_ptr<open_file> &f) {
    host_poll_table t;
    unsigned mask = call_poll(f, &t);
    fuse_pollhandle *fire = nullptr;
    {
        std::lock_guard<std::mutex> g(svc().m);
        end_file_call_locked(f);
        if (f->ph && ready(mask, f->wanted)) {
            fire = f->ph;
            f->ph = nullptr;
        } else if (f->ph) {
            for (host_waitq *q : t.queues)
                if (!f->armed_on.count(q)) arm_locked(f, q);
        }
    }
    if (fire) notify(fire);
}

void watch(watcher *w) {
    host_thread *self = host_current();
    std::unique_lock<std::mutex> g(svc().m);
    w->task = self;
    while (!w->stop) {
        g.unlock();
        host_wait_entry e;
        memset(&e, 0, sizeof e);
        host_prepare_to_wait(w->q, &e, HOST_TASK_INTERRUPTIBLE);
        g.lock();
        if (w->stop) {
            g.unlock();
            host_finish_wait(w->q, &e);
            g.lock();
            break;
        }
        std::vector<std::shared_ptr<open_file>> waiting;
        for (auto &f : w->users)
            if (f->ph && begin_file_call_locked(f)) waiting.push_back(f);
        g.unlock();
        for (auto &f : waiting) reevaluate(f);
        // Returns at once when the queue, or a stop, woke us since we queued.
        host_schedule_timeout(HOST_MAX_SCHEDULE_TIMEOUT);
        host_finish_wait(w->q, &e);
        g.lock();
    }
    w->task = nullptr;
}

// ---- ioctl ----

struct ioctl_call {
    std::atomic<int> reply{hostimpl::reply_pending};
    pid_t pid = 0;
    bool killed_before_start = false;
};

thread_local ioctl_call *tl_registering = nullptr;

// Whether the thread that waits for the request is being killed (or is gone): a fatal signal
// leaves SIGKILL pending on every thread of the process.
bool caller_dying(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return true;
    std::string line;
    const unsigned long long kill_bit = 1ull << (SIGKILL - 1);
    while (std::getline(in, line)) {
        if (line.rfind("State:", 0) == 0) {
            size_t i = line.find_first_not_of(" \t", 6);
            if (i != std::string::npos && (line[i] == 'Z' || line[i] == 'X')) return true;
        } else if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            unsigned long long v = strtoull(line.c_str() + 7, nullptr, 16);
            if (v & kill_bit) return true;
        }
    }
    return false;
}

// The kernel tells us that the caller got a signal. A caller that is being killed cannot leave
// the kernel before its request is answered, however long the handler takes: answer it now, and
// let the handler finish for no one. Other signals wait for the handler, as in a kernel that
// sleeps uninterruptibly.
void on_interrupt(fuse_req_t req, void *data) {
    auto *c = static_cast<ioctl_call *>(data);
    if (!caller_dying(c->pid)) return;
    if (tl_registering == c) {
        // Called from the registration itself: the handler's thread answers.
        c->killed_before_start = true;
        return;
    }
    int expected = hostimpl::reply_pending;
    // After this exchange the handler's thread may end the call at any time: c is not touched.
    if (c->reply.compare_exchange_strong(expected, hostimpl::reply_abandoned)) fuse_reply_err(req, EINTR);
}

}  // namespace

bool device_caller_allowed(uid_t uid) { return uid == 0 || uid == geteuid(); }

int device_open(const std::shared_ptr<open_file> &f) {
    std::shared_ptr<device_entry> dev;
    {
        std::lock_guard<std::mutex> g(svc().m);
        dev = f->n->device;
        if (!dev || dev->dead || !begin_node_call_locked(dev->n.get())) return ENODEV;
        f->dev = dev;
        f->hf.minor = dev->minor;
        f->hf.flags = static_cast<uint32_t>(f->flags);
        f->hf.private_data = dev->misc;
        f->state = file_state::opening;
    }
    int r = dev->ops->open ? dev->ops->open(&f->hf) : 0;
    std::lock_guard<std::mutex> g(svc().m);
    end_node_call_locked(dev->n.get());
    if (r < 0) {
        f->state = file_state::closed;
        return result_errno(r);
    }
    // From here a deregistration releases the file if the kernel has not.
    f->state = file_state::open;
    dev->files.insert(f);
    return 0;
}

void device_release(const std::shared_ptr<open_file> &f) {
    std::vector<std::unique_ptr<watcher>> stop;
    std::shared_ptr<device_entry> dev;
    {
        std::unique_lock<std::mutex> g(svc().m);
        dev = f->dev;
        // A file that a deregistration took over, or is about to, is released there.
        if (!dev || f->state != file_state::open || dev->dead) return;
        if (!begin_node_call_locked(dev->n.get())) return;
        f->state = file_state::closing;
        if (f->ph) {
            fuse_pollhandle_destroy(f->ph);
            f->ph = nullptr;
        }
        disarm_locked(f, &stop);
        // An ioctl whose caller was killed may still run, and so may a watcher's poll.
        svc().changed.wait(g, [&] { return f->inflight == 0; });
    }
    stop_watchers(stop);
    if (dev->ops->release) dev->ops->release(&f->hf);
    std::lock_guard<std::mutex> g(svc().m);
    f->state = file_state::closed;
    dev->files.erase(f);
    end_node_call_locked(dev->n.get());
}

void device_ioctl(fuse_req *req, const std::shared_ptr<open_file> &f, unsigned int cmd, void *arg,
                  const void *in_buf, size_t in_size, size_t out_size) {
    {
        std::lock_guard<std::mutex> g(svc().m);
        if (!begin_file_call_locked(f)) {
            fuse_reply_err(req, ENODEV);
            return;
        }
    }
    ioctl_call c;
    c.pid = fuse_req_ctx(req)->pid;  // the calling thread

    // The kernel copied _IOC_SIZE bytes at arg in (for _IOW) and copies as many back from the
    // reply (for _IOR); a handler that only reads the record of an _IOR command gets what the
    // caller holds there now.
    size_t size = std::max(in_size, out_size);
    std::vector<unsigned char> shadow(size);
    hostimpl::user_request ur;
    ur.pid = c.pid;
    ur.tgid = hostimpl::process_of(c.pid);
    ur.window = reinterpret_cast<uintptr_t>(arg);
    ur.window_size = size;
    ur.shadow = shadow.data();
    ur.reply = &c.reply;
    if (in_size) {
        memcpy(shadow.data(), in_buf, in_size);
        ur.window_valid = true;
    } else if (out_size) {
        ur.window_valid = hostimpl::remote_read(c.pid, shadow.data(), ur.window, out_size) == 0;
        if (!ur.window_valid) std::fill(shadow.begin(), shadow.end(), 0);
    }
    ur.copy_out = out_size > 0;

    tl_registering = &c;
    fuse_req_interrupt_func(req, on_interrupt, &c);
    tl_registering = nullptr;

    long r = -EINTR;
    if (!c.killed_before_start) {
        hostimpl::set_user_request(&ur);
        r = f->dev->ops->ioctl ? f->dev->ops->ioctl(&f->hf, cmd, reinterpret_cast<unsigned long>(arg)) : -ENOTTY;
        hostimpl::set_user_request(nullptr);
    }
    {
        std::lock_guard<std::mutex> g(svc().m);
        end_file_call_locked(f);
    }
    int expected = hostimpl::reply_pending;
    if (!c.reply.compare_exchange_strong(expected, hostimpl::reply_by_handler)) return;  // answered already
    // Waits out an interrupt callback running now; none runs after.
    fuse_req_interrupt_func(req, nullptr, nullptr);

    int err = r > INT_MAX ? EIO : result_errno(r);
    if (err) {
        // What the handler wrote into the record stays written, as the kernel's copy would have.
        if (ur.dirty && ur.window_valid) hostimpl::remote_write(c.pid, ur.window, shadow.data(), size);
        fuse_reply_err(req, err);
        return;
    }
    fuse_reply_ioctl(req, static_cast<int>(r), out_size ? shadow.data() : nullptr, out_size);
}

void device_poll(fuse_req *req, const std::shared_ptr<open_file> &f, fuse_file_info *fi, fuse_pollhandle *ph) {
    bool ok;
    {
        std::lock_guard<std::mutex> g(svc().m);
        ok = begin_file_call_locked(f);
    }
    if (!ok) {
        if (ph) fuse_pollhandle_destroy(ph);
        fuse_reply_poll(req, HOST_POLLERR | HOST_POLLHUP);
        return;
    }
    host_poll_table t;
    unsigned mask = call_poll(f, ph ? &t : nullptr);
    {
        std::lock_guard<std::mutex> g(svc().m);
        end_file_call_locked(f);
        if (ph && (ready(mask, fi->poll_events) || f->state != file_state::open)) {
            fuse_pollhandle_destroy(ph);
        } else if (ph) {
            // The watchers ask again after they have queued themselves: an event that came since
            // our question is seen there.
            if (f->ph) fuse_pollhandle_destroy(f->ph);
            f->ph = ph;
            f->wanted = fi->poll_events;
            for (host_waitq *q : t.queues) arm_locked(f, q);
        }
    }
    fuse_reply_poll(req, mask);
}

// A plain read or write runs like an ioctl without a caller's record: the bytes are the kernel's.
void device_read(fuse_req *req, const std::shared_ptr<open_file> &f, size_t size, off_t off) {
    {
        std::lock_guard<std::mutex> g(svc().m);
        if (!begin_file_call_locked(f)) {
            fuse_reply_err(req, ENODEV);
            return;
        }
    }
    std::vector<char> buf;
    long r;
    try {
        buf.resize(size);
        r = f->dev->read && off >= 0 ? f->dev->read(&f->hf, buf.data(), size, static_cast<uint64_t>(off)) : -EINVAL;
    } catch (const std::bad_alloc &) {
        r = -ENOMEM;  // the host goes on serving
    }
    {
        std::lock_guard<std::mutex> g(svc().m);
        end_file_call_locked(f);
    }
    if (r < 0) {
        fuse_reply_err(req, result_errno(r));
        return;
    }
    fuse_reply_buf(req, buf.data(), std::min(static_cast<size_t>(r), size));
}

void device_write(fuse_req *req, const std::shared_ptr<open_file> &f, const char *bytes, size_t size, off_t off) {
    {
        std::lock_guard<std::mutex> g(svc().m);
        if (!begin_file_call_locked(f)) {
            fuse_reply_err(req, ENODEV);
            return;
        }
    }
    long r;
    try {
        r = f->dev->write && off >= 0 ? f->dev->write(&f->hf, const_cast<char *>(bytes), size, static_cast<uint64_t>(off))
                                      : -EINVAL;
    } catch (const std::bad_alloc &) {
        r = -ENOMEM;
    }
    {
        std::lock_guard<std::mutex> g(svc().m);
        end_file_call_locked(f);
    }
    if (r < 0) {
        fuse_reply_err(req, result_errno(r));
        return;
    }
    fuse_reply_write(req, std::min(static_cast<size_t>(r), size));
}

void set_device_rw(host_miscdev *misc, device_rw_fn read, device_rw_fn write) {
    std::lock_guard<std::mutex> g(svc().m);
    auto it = by_minor().find(misc->minor);
    if (it == by_minor().end() || it->second->misc != misc) return;
    it->second->read = read;
    it->second->write = write;
}

void set_device_size(host_miscdev *misc, uint64_t bytes) {
    std::lock_guard<std::mutex> g(svc().m);
    auto it = by_minor().find(misc->minor);
    if (it != by_minor().end() && it->second->misc == misc) it->second->n->size = bytes;
}

void devices_disconnect() {
    std::vector<std::shared_ptr<open_file>> closing;
    std::vector<std::unique_ptr<watcher>> stop;
    {
        std::lock_guard<std::mutex> g(svc().m);
        for (auto &d : by_minor())
            for (auto &f : d.second->files) {
                if (f->state != file_state::open) continue;
                f->state = file_state::closing;
                closing.push_back(f);
            }
        for (auto &f : closing) {
            if (f->ph) {
                fuse_pollhandle_destroy(f->ph);
                f->ph = nullptr;
            }
            disarm_locked(f, &stop);
        }
    }
    stop_watchers(stop);
    for (auto &f : closing)
        if (f->dev->ops->release) f->dev->ops->release(&f->hf);
    std::lock_guard<std::mutex> g(svc().m);
    for (auto &f : closing) {
        f->state = file_state::closed;
        f->dev->files.erase(f);
    }
}

}  // namespace hostfs

using hostfs::svc;

HOST_API int host_misc_register(host_miscdev *misc) {
    if (!misc || !misc->fops || !hostfs::valid_name(misc->name, HOST_MISC_NAME_MAX)) return -EINVAL;
    std::lock_guard<std::mutex> g(svc().m);
    if (hostfs::by_minor().count(misc->minor)) return -EBUSY;
    int err = 0;
    auto n = hostfs::add_child_locked(svc().top[hostfs::top_dev].get(), misc->name, hostfs::node_kind::device,
                                      0600, &err);
    if (!n) return err;
    auto dev = std::make_shared<hostfs::device_entry>();
    dev->misc = misc;
    dev->ops = misc->fops;
    dev->minor = misc->minor;
    dev->n = n;
    n->device = dev;
    hostfs::by_minor()[misc->minor] = dev;
    misc->host_private = dev.get();
    return 0;
}

HOST_API int host_misc_deregister(host_miscdev *misc) {
    using namespace hostfs;
    if (!misc) return -EINVAL;
    std::shared_ptr<device_entry> dev;
    std::vector<std::shared_ptr<open_file>> closing;
    std::vector<std::unique_ptr<watcher>> stop;
    {
        std::unique_lock<std::mutex> g(svc().m);
        auto it = by_minor().find(misc->minor);
        if (it == by_minor().end() || it->second->misc != misc) return -EINVAL;
        dev = it->second;
        by_minor().erase(it);
        dev->dead = true;
        // No new call starts; wait for those running (releases included).
        remove_locked(g, dev->n);
        for (auto &f : dev->files) {
            if (f->state != file_state::open) continue;
            f->state = file_state::closing;
            closing.push_back(f);
            disarm_locked(f, &stop);
            if (f->ph) {
                // The poller asks again and learns that the device is gone. Under the lock: an
                // unmount cannot take the session away meanwhile.
                notify(f->ph);
                f->ph = nullptr;
            }
        }
    }
    stop_watchers(stop);
    for (auto &f : closing)
        if (dev->ops->release) dev->ops->release(&f->hf);
    std::lock_guard<std::mutex> g(svc().m);
    for (auto &f : closing) f->state = file_state::closed;
    dev->files.clear();
    dev->n->device.reset();  // the node and the device held each other
    misc->host_private = nullptr;
    return 0;
}

HOST_API void host_poll_wait(host_file *, host_waitq *queue, host_poll_table *pt) {
    if (!pt || !queue) return;
    if (std::find(pt->queues.begin(), pt->queues.end(), queue) == pt->queues.end()) pt->queues.push_back(queue);
}
