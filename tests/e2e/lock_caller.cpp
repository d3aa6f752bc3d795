// lock_caller: a management process of many threads on a control device, for the control lock's
// owner as the process, not the thread. `lock_caller PATH CASE`, one line for each step:
//   acquire   takes the lock once                                   -> "acquire R E OWNER"
//   handover  a thread takes the lock and ends; the process says "held PID" and waits for a
//             line on its input; then another thread reads a register under the lock and
//             releases it                                           -> "read R E", "release R E"
//   leader    as handover, but the first thread takes the lock and ends while the others go on
// R is the ioctl's return, E its errno (0 when it succeeded), OWNER the owner key written back.
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "qtx/zpn_ioctl.h"

namespace {

constexpr uint32_t kCtlBase = 0x8000;  // pipeline 0's controller window in the BAR
constexpr uint32_t kRegFwVersion = 0x1208;

int g_fd = -1;

std::string outcome(int rc) { return std::to_string(rc) + " " + std::to_string(rc < 0 ? errno : 0); }

void say(const std::string &line) {
    std::cout << line << std::endl;
}

std::string lock(uint32_t op, int32_t *owner) {
    zpn_lock_req r;
    memset(&r, 0, sizeof r);
    r.op = op;
    r.key = static_cast<int32_t>(getpid());
    errno = 0;
    const int rc = ioctl(g_fd, NEXORA_IOCTL_LOCK, &r);
    if (owner) *owner = r.key;
    return outcome(rc);
}

std::string read_register() {
    zpn_access_req r;
    memset(&r, 0, sizeof r);
    r.offset = kCtlBase + kRegFwVersion;
    r.width = ZPN_REG_WIDTH_32;
    r.count = 1;
    r.key = static_cast<int32_t>(getpid());
    errno = 0;
    return outcome(ioctl(g_fd, NEXORA_IOCTL_REG_READ, &r));
}

// Waits for the test's go-ahead, then uses and releases the lock from a thread that did not take it.
void use_and_release() {
    say("held " + std::to_string(getpid()));
    std::string line;
    std::getline(std::cin, line);
    std::thread([] {
        say("read " + read_register());
        say("release " + lock(ZPN_LOCK_RELEASE, nullptr));
    }).join();
}

void *leader_heir(void *) {
    use_and_release();
    exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    g_fd = open(argv[1], O_RDWR);
    if (g_fd < 0) {
        say("open " + std::to_string(errno));
        return 1;
    }
    const std::string what = argv[2];
    if (what == "acquire") {
        int32_t owner = 0;
        const std::string rc = lock(ZPN_LOCK_ACQUIRE, &owner);
        say("acquire " + rc + " " + std::to_string(owner));
        return 0;
    }
    if (what == "handover") {
        std::thread([] { say("acquire " + lock(ZPN_LOCK_ACQUIRE, nullptr)); }).join();
        use_and_release();
        return 0;
    }
    if (what == "leader") {
        say("acquire " + lock(ZPN_LOCK_ACQUIRE, nullptr));
        pthread_t heir;
        if (pthread_create(&heir, nullptr, leader_heir, nullptr) != 0) return 1;
        // The first thread ends; the process goes on in its heir.
        pthread_exit(nullptr);
    }
    return 2;
}
