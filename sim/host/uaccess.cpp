// User copies. While a device's ioctl handler serves a user process (a FUSE request), "user"
// memory is that process's: the record the kernel copied comes from the request, everything else
// is read and written with process_vm_readv/process_vm_writev, so records with trailing areas work
// and a bad address is a failed copy. Elsewhere (tests that call a handler directly) the "user"
// memory is the caller's own. In both, a null or low address, or an injected failure, is a bad
// address.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ctl/hostctl.h"
#include "fs_internal.h"
#include "host/sched.h"
#include "host/uaccess.h"

namespace {

std::mutex g_m;
int g_fail = 0;

thread_local hostimpl::user_request *tl_request = nullptr;

bool injected_failure() {
    std::lock_guard<std::mutex> g(g_m);
    if (g_fail > 0) {
        g_fail--;
        return true;
    }
    return false;
}

bool bad_range(uintptr_t a, size_t n) { return a < 4096 || a + n < a; }

bool bad_address(const void *p, size_t n) {
    if (n == 0) return false;
    if (bad_range(reinterpret_cast<uintptr_t>(p), n)) return true;
    return injected_failure();
}

bool abandoned(const hostimpl::user_request *r) {
    return r->reply && r->reply->load(std::memory_order_acquire) == hostimpl::reply_abandoned;
}

// The part of [a, a + n) that lies in the request's window, as offsets into the range.
struct split {
    size_t before;  // bytes before the window
    size_t inside;  // bytes in it
};

split split_range(const hostimpl::user_request *r, uintptr_t a, size_t n) {
    uintptr_t w0 = r->window, w1 = r->window + r->window_size;
    uintptr_t e = a + n;
    if (!r->window_valid || r->window_size == 0 || e <= w0 || a >= w1) return {n, 0};
    uintptr_t lo = std::max(a, w0), hi = std::min(e, w1);
    return {static_cast<size_t>(lo - a), static_cast<size_t>(hi - lo)};
}

size_t request_from_user(hostimpl::user_request *r, void *dst, uintptr_t a, size_t n) {
    unsigned char *d = static_cast<unsigned char *>(dst);
    size_t done = 0;
    auto fail = [&] {
        memset(d + done, 0, n - done);
        return n - done;
    };
    if (abandoned(r) || bad_range(a, n) || injected_failure()) return fail();
    split s = split_range(r, a, n);
    if (s.before) {
        size_t left = hostimpl::remote_read(r->pid, d, a, s.before);
        done += s.before - left;
        if (left) return fail();
    }
    if (s.inside) {
        memcpy(d + done, r->shadow + (a + done - r->window), s.inside);
        done += s.inside;
    }
    if (done < n) {
        size_t left = hostimpl::remote_read(r->pid, d + done, a + done, n - done);
        done = n - left;
        if (left) return fail();
    }
    return 0;
}

size_t request_to_user(hostimpl::user_request *r, uintptr_t a, const void *src, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(src);
    if (abandoned(r) || bad_range(a, n) || injected_failure()) return n;
    split s = split_range(r, a, n);
    size_t done = 0;
    if (s.before) {
        size_t left = hostimpl::remote_write(r->pid, a, p, s.before);
        if (left) return n - (s.before - left);
        done = s.before;
    }
    if (s.inside) {
        unsigned char *w = r->shadow + (a + done - r->window);
        if (!r->copy_out) {
            // The kernel does not copy this record back: write through, and keep the shadow
            // equal so that the handler reads what it wrote.
            size_t left = hostimpl::remote_write(r->pid, a + done, p + done, s.inside);
            if (left) return n - done - (s.inside - left);
        } else {
            r->dirty = true;
        }
        memcpy(w, p + done, s.inside);
        done += s.inside;
    }
    if (done < n) {
        size_t left = hostimpl::remote_write(r->pid, a + done, p + done, n - done);
        if (left) return left;
    }
    return 0;
}

}  // namespace

namespace hostimpl {

void set_user_request(user_request *r) { tl_request = r; }

pid_t process_of(pid_t tid) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    FILE *f = fopen(path, "r");
    if (!f) return tid;
    pid_t tgid = 0;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Tgid: %d", &tgid) == 1) break;
    fclose(f);
    return tgid > 0 ? tgid : tid;
}

size_t remote_read(pid_t pid, void *dst, uintptr_t src, size_t n) {
    size_t done = 0;
    while (done < n) {
        iovec local{static_cast<char *>(dst) + done, n - done};
        iovec remote{reinterpret_cast<void *>(src + done), n - done};
        ssize_t r = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return n - done;
}

size_t remote_write(pid_t pid, uintptr_t dst, const void *src, size_t n) {
    size_t done = 0;
    while (done < n) {
        iovec local{const_cast<char *>(static_cast<const char *>(src)) + done, n - done};
        iovec remote{reinterpret_cast<void *>(dst + done), n - done};
        ssize_t r = process_vm_writev(pid, &local, 1, &remote, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return n - done;
}

}  // namespace hostimpl

HOST_API size_t host_copy_to_user(void *user_dst, const void *src, size_t n) {
    if (n == 0) return 0;
    if (tl_request) return request_to_user(tl_request, reinterpret_cast<uintptr_t>(user_dst), src, n);
    if (bad_address(user_dst, n)) return n;
    memcpy(user_dst, src, n);
    return 0;
}

HOST_API size_t host_copy_from_user(void *dst, const void *user_src, size_t n) {
    if (n == 0) return 0;
    if (tl_request) return request_from_user(tl_request, dst, reinterpret_cast<uintptr_t>(user_src), n);
    if (bad_address(user_src, n)) return n;
    memcpy(dst, user_src, n);
    return 0;
}

// The caller's process, not its thread: what a caller holds (the control lock) is its process's.
HOST_API int32_t host_current_pid(void) { return tl_request ? tl_request->tgid : getpid(); }

namespace hostctl {
void uaccess_fail(int count) {
    std::lock_guard<std::mutex> g(g_m);
    g_fail = count;
}
}  // namespace hostctl
