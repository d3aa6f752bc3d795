// Shared internals of the host's file tree: the nodes, the open files, the service lock, and the
// user request that a device's ioctl handler runs for.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/chrdev.h"

struct fuse_req;
struct fuse_pollhandle;
struct fuse_file_info;

namespace hostfs {

enum class node_kind { dir, file, device };

// The three trees, each its own mount.
enum { top_dev = 0, top_proc = 1, top_sys = 2, top_count = 3 };
extern const char *const top_names[top_count];

struct device_entry;

struct file_ops {
    std::function<int(std::string *)> read;
    std::function<long(const char *, size_t, uint64_t)> write;
};

struct node {
    uint64_t ino = 0;
    std::string name;
    node *parent = nullptr;  // cleared at removal
    node_kind kind = node_kind::dir;
    uint32_t mode = 0;  // permission bits
    time_t mtime = 0;
    std::map<std::string, std::shared_ptr<node>> children;
    bool removed = false;
    int calls = 0;  // callbacks of the node running now
    file_ops ops;                          // file
    uint64_t size = 0;                     // the size a device file shows
    std::shared_ptr<device_entry> device;  // device
};

enum class file_state { opening, open, closing, closed };

// One open of a file or device, from FUSE open to FUSE release.
struct open_file {
    std::shared_ptr<node> n;
    int flags = 0;
    // Device files.
    std::shared_ptr<device_entry> dev;
    host_file hf{};
    file_state state = file_state::opening;
    int inflight = 0;                      // device calls running for this file
    fuse_pollhandle *ph = nullptr;         // the kernel waits for a change of the events
    uint32_t wanted = 0;                   // events the kernel waits for (0: any)
    std::set<host_waitq *> armed_on;       // queues whose watcher evaluates this file
    // Callback files: the content of the current reading.
    std::mutex read_m;
    std::string content;
    bool rendered = false;
};

struct service {
    std::mutex m;  // the tree, the open files, the devices and the poll watchers
    std::condition_variable changed;  // a call ended, a file closed
    std::shared_ptr<node> top[top_count];
    std::unordered_map<uint64_t, std::weak_ptr<node>> by_ino;
    uint64_t next_ino = 2;  // 1 is each mount's root
    std::unordered_map<uint64_t, std::shared_ptr<open_file>> files;
    uint64_t next_fh = 1;
};
service &svc();

// ---- tree (fstree.cpp); the caller holds svc().m ----
bool valid_name(const char *name, size_t max);
std::shared_ptr<node> add_child_locked(node *parent, const std::string &name, node_kind kind, uint32_t mode,
                                       int *err);
// Unlinks the node and everything below it, marks them removed and waits (releasing the lock)
// until only the calling thread's calls of them run.
void remove_locked(std::unique_lock<std::mutex> &g, std::shared_ptr<node> n);
// Collects the node and its descendants.
void subtree(node *n, std::vector<node *> *out);
// Begins or ends a call of the node's callbacks on this thread (false: it was removed).
bool begin_node_call_locked(node *n);
void end_node_call_locked(node *n);
// Calls of any of these nodes running on this thread.
int own_calls(const std::vector<node *> &nodes);
// The errno value a caller gets for a handler's result.
int result_errno(long r);

// ---- device files (chrdev.cpp) ----
// A device node is its administrator's: only root and the user the host runs as may open it or
// issue requests on it.
bool device_caller_allowed(uid_t uid);
int device_open(const std::shared_ptr<open_file> &f);
// Releases the file unless a deregistration has taken it over; replies nothing.
void device_release(const std::shared_ptr<open_file> &f);
void device_ioctl(fuse_req *req, const std::shared_ptr<open_file> &f, unsigned int cmd, void *arg,
                  const void *in_buf, size_t in_size, size_t out_size);
void device_poll(fuse_req *req, const std::shared_ptr<open_file> &f, fuse_file_info *fi, fuse_pollhandle *ph);
// At unmount: releases every open device file and drops every pending poll.
void devices_disconnect();
// Plain reads and writes of a device file; each replies.
void device_read(fuse_req *req, const std::shared_ptr<open_file> &f, size_t size, off_t off);
void device_write(fuse_req *req, const std::shared_ptr<open_file> &f, const char *buf, size_t size, off_t off);
// Plain reads and writes of a registered device's file, for the host's own devices: the bytes
// moved or a negative errno value. Without them both fail with EINVAL.
typedef long (*device_rw_fn)(host_file *file, void *buf, size_t len, uint64_t offset);
void set_device_rw(host_miscdev *misc, device_rw_fn read, device_rw_fn write);
// The size the registered device's file shows from now on.
void set_device_size(host_miscdev *misc, uint64_t bytes);

// ---- callback files (procfs.cpp) ----
int callback_open(const std::shared_ptr<open_file> &f);
void callback_read(fuse_req *req, const std::shared_ptr<open_file> &f, size_t size, off_t off);
void callback_write(fuse_req *req, const std::shared_ptr<open_file> &f, const char *buf, size_t size, off_t off);

}  // namespace hostfs

namespace hostimpl {

// The user process a device's ioctl handler serves, for the user-copy calls on the handler's
// thread. The kernel has already copied the record at `window` (its _IOC_SIZE bytes): the handler
// reads it from `shadow`, and what it writes there goes back in the reply when `copy_out` is set.
// Everything outside the window is read and written in the caller's memory directly.
struct user_request {
    // The calling thread, whose memory the copies reach (a thread addresses its process's memory
    // for as long as it waits for the request, even when the process's first thread has ended),
    // and its process, the caller's id the driver sees.
    pid_t pid = 0;
    pid_t tgid = 0;
    uintptr_t window = 0;
    size_t window_size = 0;
    unsigned char *shadow = nullptr;
    bool window_valid = false;  // the shadow holds the caller's record
    bool copy_out = false;
    bool dirty = false;  // the handler wrote into the shadow
    // The request's reply state: once the caller has been answered without the handler (it was
    // killed), every copy fails, so a late handler cannot write into memory the caller reused.
    const std::atomic<int> *reply = nullptr;
};
enum { reply_pending = 0, reply_by_handler = 1, reply_abandoned = 2 };
void set_user_request(user_request *r);
// The process (thread group) of a thread; the thread itself when that cannot be learnt.
pid_t process_of(pid_t tid);
// Reads or writes the caller's memory; return the number of bytes not copied.
size_t remote_read(pid_t pid, void *dst, uintptr_t src, size_t n);
size_t remote_write(pid_t pid, uintptr_t dst, const void *src, size_t n);

}  // namespace hostimpl
