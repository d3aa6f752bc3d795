// User copies. In process the "user" memory is the caller's own; a null or low address, or an
// injected failure, is a bad address and nothing is copied.
#include <cstring>
#include <mutex>

#include "ctl/hostctl.h"
#include "host/uaccess.h"

namespace {

std::mutex g_m;
int g_fail = 0;

bool bad_address(const void *p, size_t n) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (n == 0) return false;
    if (a < 4096 || a + n < a) return true;
    std::lock_guard<std::mutex> g(g_m);
    if (g_fail > 0) {
        g_fail--;
        return true;
    }
    return false;
}

}  // namespace

HOST_API size_t host_copy_to_user(void *user_dst, const void *src, size_t n) {
    if (bad_address(user_dst, n)) return n;
    if (n) memcpy(user_dst, src, n);
    return 0;
}

HOST_API size_t host_copy_from_user(void *dst, const void *user_src, size_t n) {
    if (bad_address(user_src, n)) return n;
    if (n) memcpy(dst, user_src, n);
    return 0;
}

namespace hostctl {
void uaccess_fail(int count) {
    std::lock_guard<std::mutex> g(g_m);
    g_fail = count;
}
}  // namespace hostctl
