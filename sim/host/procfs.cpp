// Callback files: the proc-style files of drivers and the host's own files (module parameters,
// PCI configuration spaces), whose contents callbacks produce and whose writes they take.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sstream>

#include "ctl/hostctl_fs.h"
#include "fs_internal.h"
#include "host/procfs.h"

// Handed to a driver's read callback as its output target. It points at a string owned by the
// caller and lives on the stack for one callback run, so the callback must not keep it.
struct host_proc_output {
    std::string *content;
};

namespace hostfs {

namespace {

// Runs a callback of the node; false when the node is gone.
template <typename F>
bool with_call(node *n, F &&fn) {
    {
        // The service lock covers only the begin and end bookkeeping, not the callback. The mutex
        // is not recursive, so a callback that adds or removes entries would deadlock if it ran
        // with the lock held.
        std::lock_guard<std::mutex> g(svc().m);
        if (!begin_node_call_locked(n)) return false;
    }
    fn();
    std::lock_guard<std::mutex> g(svc().m);
    end_node_call_locked(n);
    return true;
}

// Permission needs both a callback and the owner bit: mode 0644 without a write callback is still
// not writable. Group and other bits play no part.
bool readable(const node &n) { return n.ops.read && (n.mode & S_IRUSR); }
bool writable(const node &n) { return n.ops.write && (n.mode & S_IWUSR); }

}  // namespace

// Returns a positive errno, unlike the negative codes of the driver functions below. O_RDWR has to
// pass both checks.
int callback_open(const std::shared_ptr<open_file> &f) {
    std::lock_guard<std::mutex> g(svc().m);
    int acc = f->flags & O_ACCMODE;
    if ((acc == O_RDONLY || acc == O_RDWR) && !readable(*f->n)) return EACCES;
    if ((acc == O_WRONLY || acc == O_RDWR) && !writable(*f->n)) return EACCES;
    return 0;
}

// The callback produces the whole content at once and later reads slice that copy, so a reader
// going through in pieces sees one consistent text. Offset 0 renders afresh. With 10 bytes of
// content, a 4096-byte read at 0 returns 10 bytes and the next at 10 returns none, which is end of
// file. Holding read_m throughout makes reads on the same open take turns.
void callback_read(fuse_req *req, const std::shared_ptr<open_file> &f, size_t size, off_t off) {
    std::lock_guard<std::mutex> rg(f->read_m);
    if (!f->rendered || off == 0) {
        std::string content;
        int r = 0;
        if (!with_call(f->n.get(), [&] { r = f->n->ops.read(&content); })) {
            fuse_reply_err(req, EIO);
            return;
        }
        // Output emitted before a failure is dropped with the local string, and the content of an
        // earlier render stays in place.
        if (r < 0) {
            fuse_reply_err(req, result_errno(r));
            return;
        }
        f->content = std::move(content);
        f->rendered = true;
    }
    size_t start = off < 0 ? 0 : static_cast<size_t>(off);
    // Also keeps the subtraction below from wrapping when the offset lies past the end.
    if (start >= f->content.size()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    fuse_reply_buf(req, f->content.data() + start, std::min(size, f->content.size() - start));
}

void callback_write(fuse_req *req, const std::shared_ptr<open_file> &f, const char *buf, size_t size, off_t off) {
    long r = 0;
    if (!with_call(f->n.get(), [&] { r = f->n->ops.write(buf, size, off < 0 ? 0 : static_cast<uint64_t>(off)); })) {
        fuse_reply_err(req, EIO);
        return;
    }
    {
        // A read after a write on the same open sees what the write did.
        std::lock_guard<std::mutex> rg(f->read_m);
        // Cleared even when the callback failed, since it may have changed something before
        // returning its error.
        f->rendered = false;
    }
    if (r < 0) {
        fuse_reply_err(req, result_errno(r));
        return;
    }
    // A callback may claim more than it was given: a result of 12 for an 8-byte write is reported
    // as 8.
    fuse_reply_write(req, std::min(static_cast<size_t>(r), size));
}

}  // namespace hostfs

namespace {

using hostfs::node;
using hostfs::svc;

// A driver's entry is the node itself under an opaque type, and null stands for the proc root. The
// pointer carries no ownership.
node *entry_node(host_proc_entry *e) {
    return e ? reinterpret_cast<node *>(e) : svc().top[hostfs::top_proc].get();
}

// Returns 0 or a negative errno, and sets out only on success. The callbacks are stored under the
// same lock hold that adds the node, so callback_open cannot find it without them.
int proc_add(host_proc_entry *parent, const char *name, hostfs::node_kind kind, uint32_t mode, hostfs::file_ops ops,
             host_proc_entry **out) {
    if (!hostfs::valid_name(name, HOST_PROC_NAME_MAX)) return -EINVAL;
    try {
        std::lock_guard<std::mutex> g(svc().m);
        int err = 0;
        auto n = hostfs::add_child_locked(entry_node(parent), name, kind, mode, &err);
        if (!n) return err;
        n->ops = std::move(ops);
        if (out) *out = reinterpret_cast<host_proc_entry *>(n.get());
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

// The node at a path under the root; nullptr when there is none.
std::shared_ptr<node> find_locked(const std::vector<std::string> &parts) {
    std::shared_ptr<node> n;
    // Reads parts[0], so the list must not be empty; split_path ensures that. An unknown top name
    // leaves n null and the walk below never starts.
    for (int i = 0; i < hostfs::top_count; ++i)
        if (parts[0] == hostfs::top_names[i]) n = svc().top[i];
    for (size_t i = 1; n && i < parts.size(); ++i) {
        auto it = n->children.find(parts[i]);
        n = it == n->children.end() ? nullptr : it->second;
    }
    return n;
}

bool split_path(const std::string &path, std::vector<std::string> *parts, std::string *error) {
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        // The length comparison rejects an embedded NUL, which would hide the rest of the name
        // from valid_name.
        if (!hostfs::valid_name(part.c_str(), HOST_PROC_NAME_MAX) || part.size() != strlen(part.c_str())) {
            if (error) *error = "bad path " + path;
            return false;
        }
        parts->push_back(part);
    }
    bool top = false;
    for (auto *t : hostfs::top_names) top = top || (!parts->empty() && (*parts)[0] == t);
    // getline yields no empty part after a final slash, so "proc/a/" would otherwise pass as
    // "proc/a". An empty path fails on top first, which keeps back() from being called on an empty
    // string.
    if (!top || path.back() == '/') {
        if (error) *error = "path " + path + " is not under dev/, proc/ or sys/";
        return false;
    }
    return true;
}

}  // namespace

HOST_API int host_proc_mkdir(host_proc_entry *parent, const char *name, host_proc_entry **out) {
    return proc_add(parent, name, hostfs::node_kind::dir, 0555, {}, out);
}

HOST_API int host_proc_create(host_proc_entry *parent, const char *name, uint32_t mode, host_proc_read_fn read,
                              host_proc_write_fn write, void *data, host_proc_entry **out) {
    // A null callback leaves its slot empty, and opens that need it then get EACCES. The data
    // pointer is captured as is, so it must stay valid as long as the callbacks can run.
    hostfs::file_ops ops;
    if (read)
        ops.read = [read, data](std::string *content) {
            host_proc_output o{content};
            return read(data, &o);
        };
    if (write)
        ops.write = [write, data](const char *bytes, size_t len, uint64_t pos) { return write(data, bytes, len, pos); };
    return proc_add(parent, name, hostfs::node_kind::file, mode & 0777, std::move(ops), out);
}

HOST_API void host_proc_remove(host_proc_entry *entry) {
    if (!entry) return;
    std::unique_lock<std::mutex> g(svc().m);
    node *n = reinterpret_cast<node *>(entry);
    if (n->removed || !n->parent) return;
    // Looks the node up by name because remove_locked needs the shared pointer held by the parent,
    // not the raw one. It also takes the lock object itself, hence unique_lock.
    auto it = n->parent->children.find(n->name);
    if (it == n->parent->children.end()) return;
    hostfs::remove_locked(g, it->second);
}

// Appends, so a callback can build its content over several calls.
HOST_API int host_proc_emit(host_proc_output *out, const void *bytes, size_t len) {
    if (!out) return -EINVAL;
    try {
        out->content->append(static_cast<const char *>(bytes), len);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    return 0;
}

namespace hostctl {

// Creates missing directories on the way: "proc/a/b" adds "a" under proc if needed, then the file
// "b". An existing file is never replaced. The error string is optional.
bool fs_add_file(const std::string &path, uint32_t mode, fs_read_fn read, fs_write_fn write, std::string *error) {
    std::vector<std::string> parts;
    if (!split_path(path, &parts, error)) return false;
    if (parts.size() < 2) {
        if (error) *error = "path " + path + " names a top directory";
        return false;
    }
    std::lock_guard<std::mutex> g(svc().m);
    // Cannot be null here, as split_path accepted the top name.
    std::shared_ptr<node> dir = find_locked({parts[0]});
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        auto it = dir->children.find(parts[i]);
        if (it != dir->children.end()) {
            dir = it->second;
            if (dir->kind != hostfs::node_kind::dir) {
                if (error) *error = "path " + path + " runs through a file";
                return false;
            }
            continue;
        }
        int err = 0;
        dir = hostfs::add_child_locked(dir.get(), parts[i], hostfs::node_kind::dir, 0555, &err);
    }
    int err = 0;
    auto n = hostfs::add_child_locked(dir.get(), parts.back(), hostfs::node_kind::file, mode & 0777, &err);
    if (!n) {
        if (error) *error = "path " + path + (err == -EEXIST ? " exists" : " cannot be created");
        return false;
    }
    n->ops.read = std::move(read);
    n->ops.write = std::move(write);
    return true;
}

bool fs_remove(const std::string &path) {
    std::vector<std::string> parts;
    // A lone top name is refused, so the roots cannot be removed.
    if (!split_path(path, &parts, nullptr) || parts.size() < 2) return false;
    std::unique_lock<std::mutex> g(svc().m);
    auto n = find_locked(parts);
    if (!n) return false;
    // Devices leave through their deregistration, which releases their open files.
    std::vector<node *> all;
    // One device anywhere below refuses the whole removal before anything is touched. The lock
    // stays held from this check into remove_locked.
    hostfs::subtree(n.get(), &all);
    for (node *x : all)
        if (x->kind == hostfs::node_kind::device) return false;
    hostfs::remove_locked(g, n);
    return true;
}

}  // namespace hostctl
