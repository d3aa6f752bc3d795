// The FUSE service of the host's file tree: one mount for each of dev/, proc/ and sys/, served by
// one pool of threads that grows while every thread is busy, so that a handler that sleeps does
// not hold up the others.
//
// Three mounts, not one: the kernel gives up asking a connection for poll once it answers ENOSYS,
// and stale-mount clearing stays a matter of three fixed paths that tools see as plain
// directories (no symlinks into a private directory).
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "ctl/hostctl_fs.h"
#include "fs_internal.h"

// Serves kernel file requests from the shared node tree, handing reads, writes, ioctls and polls
// on to the device and callback code. `fs_start` clears old mounts, opens a session per tree and
// starts workers; each worker waits on the stop eventfd and the live sessions, receives a request
// and lets libfuse dispatch it through `ops()`. Handlers find their node or open file under
// `svc().m` and let go of it before calling device or callback code. `fs_stop` must join the
// workers before it drops open files and sessions, because handlers use both. `ctl` serialises
// start and stop, while `pool_m` guards the thread accounting.
extern char **environ;

namespace {

using hostfs::node;
using hostfs::node_kind;
using hostfs::open_file;
using hostfs::svc;

constexpr int kInitialThreads = 2;
// Bounds the growth of the pool: with this many handlers asleep at once, further requests wait in
// the kernel until one returns.
constexpr int kMaxThreads = 64;

// A session gets the address of its entry as user data, which is how a handler learns the tree a
// request is for. Entries must therefore not move while a session lives.
struct mount_point {
    int top = 0;
    std::string path;
    fuse_session *se = nullptr;
    // Borrowed from the session, which closes it when destroyed; nothing here closes it.
    int fd = -1;
    // Atomic because a worker sets it while others read it without a lock. A dead mount drops out
    // of the poll sets until the next start.
    std::atomic<bool> dead{false};
};

struct service_state {
    std::mutex ctl;  // start and stop
    bool running = false;
    mount_point mounts[hostfs::top_count];
    // Written once at stop and never read, so it stays readable and wakes each worker, however
    // many there are.
    int stop_fd = -1;

    std::mutex pool_m;
    std::vector<std::thread> threads;
    // Workers not processing a request, counted from their creation, even before they first run.
    int idle = 0;
    bool stopping = false;
};

service_state &st() {
    // Never freed: at process exit with the tree still mounted, destroying joinable threads would
    // call `std::terminate`.
    static service_state *s = new service_state;
    return *s;
}

// ---- mounts ----

struct mount_entry {
    std::string point;
    std::string type;
};

// The mount table writes blanks and backslashes in paths as a backslash and three octal digits.
// "\040" gives 0*64 + 4*8 + 0 = 32, a space. A first digit of at most 3 keeps the value within a
// byte (3*64 + 7*8 + 7 = 255), and a backslash with fewer than three characters after it is copied
// as it stands.
std::string unescape_mountinfo(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::vector<mount_entry> mounts_now() {
    std::vector<mount_entry> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> f;
        std::string w;
        while (ls >> w) f.push_back(w);
        // A varying number of optional fields precedes the "-", so the type is found relative to
        // it, while the mount point is at a fixed place, the fifth field.
        size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") dash++;
        if (f.size() < 5 || dash + 1 >= f.size()) continue;
        out.push_back({unescape_mountinfo(f[4]), f[dash + 1]});
    }
    return out;
}

// `rfind` from position 0 is a prefix test: "fuse.x" matches, "fuseblk" does not.
bool is_fuse_type(const std::string &t) { return t == "fuse" || t.rfind("fuse.", 0) == 0; }

// What is mounted at `path` last (the one a lookup sees), or "" when nothing is.
std::string mounted_type(const std::string &path) {
    // The comparison is textual, so `path` has to be in the form the kernel lists. `fs_start`
    // resolves the root with `realpath` for that; through a symlink a stale mount would go unseen.
    std::string type;
    for (auto &m : mounts_now())
        if (m.point == path) type = m.type;
    return type;
}

// Reports no result: the caller reads the mount table again to see whether the unmount worked.
void run_fusermount(const std::string &path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    // Passed as separate arguments without a shell, so a path with spaces or quotes arrives
    // intact.
    const char *argv[] = {"fusermount3", "-u", "-z", "-q", path.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", &fa, nullptr, const_cast<char *const *>(argv), environ) == 0) {
        int status = 0;
        // A signal may interrupt the wait; giving up then would leave a zombie child.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&fa);
}

// Lazily unmounts every FUSE mount at `path`: a killed server leaves its mounts dead, and a
// lookup through a dead mount fails with ENOTCONN.
void clear_fuse_mounts(const std::string &path) {
    // Mounts can be stacked, and each round takes off the top one. The type is checked again every
    // time, so a file system of another kind uncovered below stays mounted. The limit of 8 ends
    // the loop when unmounting keeps failing.
    for (int i = 0; i < 8 && is_fuse_type(mounted_type(path)); ++i) {
        run_fusermount(path);
        // The direct call covers a missing or failing `fusermount3`, and needs the privilege to
        // unmount.
        if (is_fuse_type(mounted_type(path))) umount2(path.c_str(), MNT_DETACH);
    }
}

// ---- attributes ----

std::shared_ptr<node> node_of_locked(fuse_req_t req, fuse_ino_t ino) {
    // The caller holds `svc().m`. Inode 1 exists in each mount, so the request's mount decides
    // which root it means; other numbers come from one counter and are unique across the trees.
    auto *mp = static_cast<mount_point *>(fuse_req_userdata(req));
    if (ino == FUSE_ROOT_ID) return svc().top[mp->top];
    auto it = svc().by_ino.find(ino);
    if (it == svc().by_ino.end()) return nullptr;
    // The map holds weak references, so the node may be gone already. One kept alive by an open
    // file after its removal counts as missing too.
    auto n = it->second.lock();
    return n && !n->removed ? n : nullptr;
}

void fill_attr(const node &n, struct stat *a) {
    memset(a, 0, sizeof *a);
    a->st_ino = n.ino;
    switch (n.kind) {
    case node_kind::dir:
        a->st_mode = S_IFDIR | n.mode;
        a->st_nlink = 2;
        break;
    case node_kind::file:
        a->st_mode = S_IFREG | n.mode;
        a->st_nlink = 1;
        break;
    case node_kind::device:
        // A regular file: what opens it checks that the path opens, not its type.
        a->st_mode = S_IFREG | n.mode;
        a->st_nlink = 1;
        a->st_size = static_cast<off_t>(n.size);
        break;
    }
    // Nodes have no owner of their own; they show the user and group the host runs as.
    a->st_uid = geteuid();
    a->st_gid = getegid();
    a->st_blksize = 4096;
    a->st_atime = a->st_mtime = a->st_ctime = n.mtime;
}

void fill_entry(const node &n, fuse_entry_param *e) {
    memset(e, 0, sizeof *e);
    // The generation stays 0 from the `memset`: inode numbers only count up, so a number does not
    // come back for another node.
    e->ino = n.ino;
    fill_attr(n, &e->attr);
    // No caching: devices and files come and go while the mount lives.
    e->attr_timeout = 0;
    e->entry_timeout = 0;
}

// Returns a counted reference, so a release handled by another worker cannot free the file while
// this request still uses it.
std::shared_ptr<open_file> file_of(fuse_file_info *fi) {
    std::lock_guard<std::mutex> g(svc().m);
    auto it = svc().files.find(fi->fh);
    return it == svc().files.end() ? nullptr : it->second;
}

// ---- operations ----

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    fuse_entry_param e;
    int err = 0;
    {
        // The attributes are copied out under the lock, so the reply needs neither the lock nor
        // the node.
        std::lock_guard<std::mutex> g(svc().m);
        auto p = node_of_locked(req, parent);
        if (!p)
            err = ENOENT;
        else if (p->kind != node_kind::dir)
            err = ENOTDIR;
        else if (auto it = p->children.find(name); it == p->children.end())
            err = ENOENT;
        else
            fill_entry(*it->second, &e);
    }
    if (err)
        fuse_reply_err(req, err);
    else
        fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat a;
    {
        std::lock_guard<std::mutex> g(svc().m);
        auto n = node_of_locked(req, ino);
        if (!n) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fill_attr(*n, &a);
        if (ino == FUSE_ROOT_ID) a.st_ino = FUSE_ROOT_ID;
    }
    fuse_reply_attr(req, &a, 0);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int to_set, fuse_file_info *) {
    struct stat a;
    {
        std::lock_guard<std::mutex> g(svc().m);
        auto n = node_of_locked(req, ino);
        if (!n) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        // A shell's "> file" truncates before it writes; the content is the callback's, so a
        // truncation of a writable file is taken and changes nothing. Nothing else is settable.
        bool writable = n->kind == node_kind::file && n->ops.write && (n->mode & S_IWUSR);
        const int times = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                          FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;
        // A size change must be among the requested changes, alone or with times. A truncation
        // that also sets mtime passes; a bare `touch` or a `chmod` gets EPERM.
        if (!(to_set & FUSE_SET_ATTR_SIZE) || (to_set & ~(FUSE_SET_ATTR_SIZE | times)) || !writable) {
            fuse_reply_err(req, EPERM);
            return;
        }
        fill_attr(*n, &a);
    }
    fuse_reply_attr(req, &a, 0);
}

// A snapshot taken at opendir. Offsets are indexes into it, so nodes added or removed between two
// readdir calls neither shift nor repeat entries.
struct dir_listing {
    struct item {
        std::string name;
        uint64_t ino;
        mode_t type;
    };
    std::vector<item> items;
};

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    auto *l = new dir_listing;
    {
        std::lock_guard<std::mutex> g(svc().m);
        auto n = node_of_locked(req, ino);
        if (!n || n->kind != node_kind::dir) {
            delete l;
            fuse_reply_err(req, n ? ENOTDIR : ENOENT);
            return;
        }
        l->items.push_back({".", ino, S_IFDIR});
        l->items.push_back({"..", n->parent ? n->parent->ino : FUSE_ROOT_ID, S_IFDIR});
        for (auto &c : n->children)
            l->items.push_back({c.first, c.second->ino, c.second->kind == node_kind::dir ? mode_t(S_IFDIR) : mode_t(S_IFREG)});
    }
    // The handle is the listing's address, not a key of `svc().files`. `op_releasedir` frees it,
    // or the next line does when the open reply fails and no release will follow.
    fi->fh = reinterpret_cast<uint64_t>(l);
    if (fuse_reply_open(req, fi) != 0) delete l;
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
    auto *l = reinterpret_cast<dir_listing *>(fi->fh);
    std::vector<char> buf(size);
    size_t used = 0;
    // The offset is the index of the next entry: entry 4 is sent with offset 5, and a call with 5
    // resumes at `items[5]`.
    for (size_t i = off < 0 ? 0 : static_cast<size_t>(off); i < l->items.size(); ++i) {
        struct stat a;
        memset(&a, 0, sizeof a);
        a.st_ino = l->items[i].ino;
        a.st_mode = l->items[i].type;
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, l->items[i].name.c_str(), &a,
                                        static_cast<off_t>(i + 1));
        // An entry that does not fit is not written, only its needed size returned, so it must not
        // be counted; the next call starts with it. A reply of zero bytes marks the end of the
        // directory.
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    delete reinterpret_cast<dir_listing *>(fi->fh);
    fuse_reply_err(req, 0);
}

// Called without `svc().m` held. A callback file needs no release beyond dropping its last
// reference.
void drop_file(const std::shared_ptr<open_file> &f) {
    if (f->n->kind == node_kind::device) hostfs::device_release(f);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    auto f = std::make_shared<open_file>();
    {
        std::lock_guard<std::mutex> g(svc().m);
        f->n = node_of_locked(req, ino);
        if (!f->n) {
            fuse_reply_err(req, ENOENT);
            return;
        }
    }
    if (f->n->kind == node_kind::dir) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (f->n->kind == node_kind::device && !hostfs::device_caller_allowed(fuse_req_ctx(req)->uid)) {
        fuse_reply_err(req, EACCES);
        return;
    }
    f->flags = fi->flags;
    int err = f->n->kind == node_kind::device ? hostfs::device_open(f) : hostfs::callback_open(f);
    if (err) {
        fuse_reply_err(req, err);
        return;
    }
    {
        std::lock_guard<std::mutex> g(svc().m);
        // The file enters the table only after its open succeeded, so a failed open leaves nothing
        // to undo there. Handles count up and are not reused, so a stale one cannot reach another
        // file.
        fi->fh = svc().next_fh++;
        svc().files[fi->fh] = f;
    }
    // Contents are made on demand: no page cache, and reads are not bounded by the size.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    if (fuse_reply_open(req, fi) != 0) {
        // The caller went away before the answer: no release will come for it.
        {
            std::lock_guard<std::mutex> g(svc().m);
            svc().files.erase(fi->fh);
        }
        drop_file(f);
    }
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    std::shared_ptr<open_file> f;
    {
        std::lock_guard<std::mutex> g(svc().m);
        auto it = svc().files.find(fi->fh);
        if (it != svc().files.end()) {
            f = it->second;
            // Taken out of the table first, so later requests with this handle get EBADF while the
            // release runs on the local reference.
            svc().files.erase(it);
        }
    }
    if (f) drop_file(f);
    fuse_reply_err(req, 0);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
    auto f = file_of(fi);
    if (!f) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (f->n->kind == node_kind::device) {
        // As for an ioctl: a file kept across a change of user serves only allowed callers.
        if (!hostfs::device_caller_allowed(fuse_req_ctx(req)->uid)) {
            fuse_reply_err(req, EACCES);
            return;
        }
        hostfs::device_read(req, f, size, off);
        return;
    }
    if (f->n->kind != node_kind::file) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    hostfs::callback_read(req, f, size, off);
}

void op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
    auto f = file_of(fi);
    if (!f) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (f->n->kind == node_kind::device) {
        if (!hostfs::device_caller_allowed(fuse_req_ctx(req)->uid)) {
            fuse_reply_err(req, EACCES);
            return;
        }
        hostfs::device_write(req, f, buf, size, off);
        return;
    }
    if (f->n->kind != node_kind::file) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    hostfs::callback_write(req, f, buf, size, off);
}

void op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *arg, fuse_file_info *fi, unsigned flags,
              const void *in_buf, size_t in_size, size_t out_size) {
    // Has to come before `file_of`: a directory's handle is a listing's address, which means
    // nothing in the table of open files.
    if (flags & FUSE_IOCTL_DIR) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    auto f = file_of(fi);
    if (!f) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (f->n->kind != node_kind::device) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    // A file opened by an allowed caller and handed on (or kept across a change of user) still
    // serves only allowed callers.
    if (!hostfs::device_caller_allowed(fuse_req_ctx(req)->uid)) {
        fuse_reply_err(req, EACCES);
        return;
    }
    hostfs::device_ioctl(req, f, cmd, arg, in_buf, in_size, out_size);
}

// `ph` is null when the kernel wants no wake-up. `device_poll` takes it over; on the other paths
// it must be destroyed here or it leaks.
void op_poll(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, fuse_pollhandle *ph) {
    auto f = file_of(fi);
    if (f && f->n->kind == node_kind::device) {
        if (hostfs::device_caller_allowed(fuse_req_ctx(req)->uid)) {
            hostfs::device_poll(req, f, fi, ph);
            return;
        }
        if (ph) fuse_pollhandle_destroy(ph);
        fuse_reply_err(req, EACCES);
        return;
    }
    if (ph) fuse_pollhandle_destroy(ph);
    // Never ENOSYS: the kernel would stop asking this mount, device files included.
    if (!f) {
        fuse_reply_err(req, EBADF);
        return;
    }
    fuse_reply_poll(req, HOST_POLLIN | HOST_POLLOUT | HOST_POLLRDNORM | HOST_POLLWRNORM);
}

const fuse_lowlevel_ops &ops() {
    static const fuse_lowlevel_ops o = [] {
        fuse_lowlevel_ops x;
        // An operation left null is answered by libfuse itself, for most requests with ENOSYS;
        // creating and renaming are refused this way.
        memset(&x, 0, sizeof x);
        x.lookup = op_lookup;
        x.getattr = op_getattr;
        x.setattr = op_setattr;
        x.opendir = op_opendir;
        x.readdir = op_readdir;
        x.releasedir = op_releasedir;
        x.open = op_open;
        x.release = op_release;
        x.read = op_read;
        x.write = op_write;
        x.ioctl = op_ioctl;
        x.poll = op_poll;
        return x;
    }();
    return o;
}

// ---- the threads ----

void worker();

// The caller holds `pool_m`. The new thread counts as idle at once, so another request arriving
// before it runs does not start one more.
void spawn_worker_locked() {
    service_state &s = st();
    try {
        s.threads.emplace_back(worker);
        s.idle++;
    } catch (const std::system_error &) {
        // No more threads now: the requests wait for those there are.
    }
}

void busy_begin() {
    service_state &s = st();
    std::lock_guard<std::mutex> g(s.pool_m);
    s.idle--;
    // Keeps a thread waiting for the next request. With two idle workers the first request leaves
    // 1; the second leaves 0 and starts a third, making it 1 again. Once `stopping` is set nothing
    // may be added, because `fs_stop` walks `threads` without the lock.
    if (s.idle == 0 && !s.stopping && static_cast<int>(s.threads.size()) < kMaxThreads) spawn_worker_locked();
}

void busy_end() {
    std::lock_guard<std::mutex> g(st().pool_m);
    st().idle++;
}

void worker() {
    service_state &s = st();
    fuse_buf bufs[hostfs::top_count];
    // Zeroed so that libfuse allocates each buffer at its first receive. The worker then reuses
    // them and frees them when it ends.
    memset(bufs, 0, sizeof bufs);
    for (;;) {
        pollfd fds[1 + hostfs::top_count];
        int which[1 + hostfs::top_count];
        int n = 0;
        // The stop descriptor always takes slot 0, so `which` is filled, and the scan below
        // starts, at 1. With every mount dead the thread waits for the stop alone.
        fds[n++] = {s.stop_fd, POLLIN, 0};
        for (int i = 0; i < hostfs::top_count; ++i) {
            if (s.mounts[i].dead.load()) continue;
            which[n] = i;
            fds[n++] = {s.mounts[i].fd, POLLIN, 0};
        }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        for (int k = 1; k < n; ++k) {
            if (!fds[k].revents) continue;
            mount_point &mp = s.mounts[which[k]];
            if (fds[k].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                mp.dead = true;  // unmounted or aborted from outside
                continue;
            }
            // Every idle thread wakes for a request; the others find nothing (EAGAIN).
            int res = fuse_session_receive_buf(mp.se, &bufs[which[k]]);
            if (res == -EAGAIN || res == -EINTR) continue;
            // Nothing was received. Only an ended session takes the mount out of service; after
            // other errors it is polled again.
            if (res <= 0) {
                if (fuse_session_exited(mp.se)) mp.dead = true;
                continue;
            }
            // Before the processing, so that a replacement thread can be started before this
            // handler goes to sleep.
            busy_begin();
            fuse_session_process_buf(mp.se, &bufs[which[k]]);
            busy_end();
        }
    }
    for (auto &b : bufs) free(b.mem);
}

// Needs `ctl` held and no worker running. It also undoes a start that failed halfway, where some
// entries have no session yet.
void unmount_all(service_state &s) {
    for (auto &mp : s.mounts) {
        if (mp.se) {
            fuse_session_unmount(mp.se);
            fuse_session_destroy(mp.se);
            mp.se = nullptr;
        }
        mp.fd = -1;
        if (!mp.path.empty()) clear_fuse_mounts(mp.path);
        mp.dead = false;
    }
}

// Always returns false, so a caller can report and return in one statement; `error` may be null.
bool fail(std::string *error, const std::string &text) {
    if (error) *error = text;
    return false;
}

}  // namespace

namespace hostctl {

bool fs_start(const std::string &root, std::string *error) {
    service_state &s = st();
    std::lock_guard<std::mutex> g(s.ctl);
    if (s.running) return fail(error, "the file tree is already mounted");
    char *real = realpath(root.c_str(), nullptr);
    if (!real) return fail(error, "cannot resolve " + root + ": " + strerror(errno));
    std::string base = real;
    free(real);
    // With "/" kept, the paths would begin with two slashes, as "//dev", and match nothing in the
    // mount table.
    if (base == "/") base.clear();

    // All three paths are checked and created before the first is mounted, so a refusal here has
    // no session to undo. Stale mounts go first, because creating or looking up a directory
    // through a dead one fails.
    for (int i = 0; i < hostfs::top_count; ++i) {
        mount_point &mp = s.mounts[i];
        mp.top = i;
        mp.path = base + "/" + hostfs::top_names[i];
        clear_fuse_mounts(mp.path);
        std::string other = mounted_type(mp.path);
        if (!other.empty()) {
            std::string text = mp.path + " holds a mount of " + other + ": the root must be a private directory";
            mp.path.clear();
            return fail(error, text);
        }
        if (mkdir(mp.path.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(error, "cannot create " + mp.path + ": " + strerror(errno));
    }

    for (int i = 0; i < hostfs::top_count; ++i) {
        mount_point &mp = s.mounts[i];
        std::string opts = std::string("fsname=qtx-host-") + hostfs::top_names[i] + ",subtype=qtx-host";
        const char *argv[] = {"hostsim", "-o", opts.c_str()};
        fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
        mp.se = fuse_session_new(&args, &ops(), sizeof(fuse_lowlevel_ops), &mp);
        fuse_opt_free_args(&args);
        if (!mp.se || fuse_session_mount(mp.se, mp.path.c_str()) != 0) {
            // A session that could not be mounted is destroyed here and its pointer cleared,
            // leaving `unmount_all` the ones mounted earlier.
            if (mp.se) fuse_session_destroy(mp.se);
            mp.se = nullptr;
            unmount_all(s);
            return fail(error, "cannot mount " + mp.path);
        }
        mp.fd = fuse_session_fd(mp.se);
        // Several idle workers wake for one request and one gets it. With a blocking descriptor
        // the others would hang in the read and miss the stop.
        fcntl(mp.fd, F_SETFL, fcntl(mp.fd, F_GETFL) | O_NONBLOCK);
        mp.dead = false;
    }

    s.stop_fd = eventfd(0, EFD_CLOEXEC);
    if (s.stop_fd < 0) {
        unmount_all(s);
        return fail(error, std::string("eventfd: ") + strerror(errno));
    }
    {
        std::lock_guard<std::mutex> pg(s.pool_m);
        s.stopping = false;
        s.idle = 0;
        for (int i = 0; i < kInitialThreads; ++i) spawn_worker_locked();
        // Failures to start a thread are swallowed by `spawn_worker_locked`, so the result is
        // checked here. One thread is enough, since the pool grows on demand.
        if (s.threads.empty()) {
            close(s.stop_fd);
            s.stop_fd = -1;
            unmount_all(s);
            return fail(error, "cannot start the service's threads");
        }
    }
    s.running = true;
    return true;
}

void fs_stop() {
    service_state &s = st();
    std::lock_guard<std::mutex> g(s.ctl);
    if (!s.running) return;
    {
        std::lock_guard<std::mutex> pg(s.pool_m);
        s.stopping = true;
    }
    uint64_t one = 1;
    ssize_t w = write(s.stop_fd, &one, sizeof one);
    (void)w;
    // Waits for running handlers to return, so a sleeping one delays the stop, and a call from
    // within a handler would wait for itself. `pool_m` must be free here, as finishing workers
    // take it in `busy_end`.
    for (auto &t : s.threads) t.join();
    s.threads.clear();
    s.idle = 0;
    close(s.stop_fd);
    s.stop_fd = -1;

    // The kernel forgets every open file of these mounts with the connection.
    hostfs::devices_disconnect();
    {
        std::lock_guard<std::mutex> sg(svc().m);
        svc().files.clear();
    }
    // Sessions go last: the pending polls dropped above hold handles that belong to them.
    unmount_all(s);
    s.running = false;
}

bool fs_running() {
    // Waits for a start or stop in progress, so the answer is never a half-finished state.
    std::lock_guard<std::mutex> g(st().ctl);
    return st().running;
}

}  // namespace hostctl
