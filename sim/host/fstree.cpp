// The host's file tree: nodes by name and by inode number, and the accounting of callbacks that
// lets a removal wait until nothing runs in what it removes.
#include <cerrno>
#include <cstring>

#include "fs_internal.h"

namespace hostfs {

const char *const top_names[top_count] = {"dev", "proc", "sys"};

namespace {

// Nodes whose callbacks this thread is running, innermost last.
thread_local std::vector<node *> tl_calls;

std::shared_ptr<node> make_top(const char *name) {
    auto n = std::make_shared<node>();
    n->ino = 1;
    n->name = name;
    n->kind = node_kind::dir;
    n->mode = 0555;
    n->mtime = time(nullptr);
    return n;
}

}  // namespace

service &svc() {
    static service *s = [] {
        auto *p = new service;  // lives for the whole process: drivers deregister at any time
        for (int i = 0; i < top_count; ++i) p->top[i] = make_top(top_names[i]);
        return p;
    }();
    return *s;
}

bool valid_name(const char *name, size_t max) {
    if (!name) return false;
    size_t len = strnlen(name, max);
    if (len == 0 || len >= max) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return strchr(name, '/') == nullptr;
}

std::shared_ptr<node> add_child_locked(node *parent, const std::string &name, node_kind kind, uint32_t mode,
                                       int *err) {
    if (!parent || parent->kind != node_kind::dir || parent->removed) {
        *err = -EINVAL;
        return nullptr;
    }
    if (parent->children.count(name)) {
        *err = -EEXIST;
        return nullptr;
    }
    service &s = svc();
    auto n = std::make_shared<node>();
    n->ino = s.next_ino++;
    n->name = name;
    n->parent = parent;
    n->kind = kind;
    n->mode = mode & 07777;
    n->mtime = time(nullptr);
    parent->children[name] = n;
    s.by_ino[n->ino] = n;
    parent->mtime = n->mtime;
    *err = 0;
    return n;
}

void subtree(node *n, std::vector<node *> *out) {
    out->push_back(n);
    for (auto &c : n->children) subtree(c.second.get(), out);
}

int own_calls(const std::vector<node *> &nodes) {
    int k = 0;
    for (node *c : tl_calls)
        for (node *n : nodes)
            if (c == n) k++;
    return k;
}

void remove_locked(std::unique_lock<std::mutex> &g, std::shared_ptr<node> n) {
    service &s = svc();
    std::vector<node *> all;
    subtree(n.get(), &all);
    if (n->parent) {
        n->parent->mtime = time(nullptr);
        n->parent->children.erase(n->name);  // the caller's reference keeps the subtree alive
    }
    // Open files may keep single nodes of the subtree alive after it is gone.
    for (node *x : all) {
        x->removed = true;
        x->parent = nullptr;
        s.by_ino.erase(x->ino);
    }
    int own = own_calls(all);
    s.changed.wait(g, [&] {
        int running = 0;
        for (node *x : all) running += x->calls;
        return running <= own;
    });
}

bool begin_node_call_locked(node *n) {
    if (n->removed) return false;
    n->calls++;
    tl_calls.push_back(n);
    return true;
}

void end_node_call_locked(node *n) {
    n->calls--;
    for (size_t i = tl_calls.size(); i-- > 0;) {
        if (tl_calls[i] == n) {
            tl_calls.erase(tl_calls.begin() + static_cast<long>(i));
            break;
        }
    }
    svc().changed.notify_all();
}

int result_errno(long r) {
    if (r >= 0) return 0;
    if (r > -512) return static_cast<int>(-r);
    // The kernel's own codes from 512 up never reach user space, and FUSE hangs the caller on
    // them: give the caller what the kernel would have made of them.
    switch (r) {
    case -512:  // restart the call
    case -513:  // restart, not interrupted
    case -514:  // restart unless a handler ran
    case -516:  // restart through the restart block
        return EINTR;
    case -515:  // no such ioctl command
        return ENOTTY;
    default:
        return EIO;
    }
}

}  // namespace hostfs
