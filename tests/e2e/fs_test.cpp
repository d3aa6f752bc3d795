// The host's file service as user processes see it: fs_server (two test devices, proc files and a
// host file) runs on a private root, and this process opens, ioctls, polls, reads and writes its
// files as any client would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs_test_device.h"
#include "support/host_test.h"

// Each test starts a real server process on its own temporary root and checks from outside,
// through ordinary system calls, what its files answer. server_process owns the child and the pipe
// on which it announces itself, and FsTest adds the root, a watchdog thread and the unmounting
// afterwards. A test calls start() first, then opens devices and issues the commands declared in
// fs_test_device.h. Where timing matters, the test polls the server's own counters with
// eventually(), so that a request is known to be waiting in the server before the next step runs.
// Those counters cover both test devices, so a test compares them with a value it took earlier or
// with the opens it made itself.
extern char **environ;

namespace fs = std::filesystem;
using namespace fstest;

namespace {

// The directories below the root that carry a FUSE mount each. The last test expects exactly three
// mounts, so a new entry here changes that number too.
const char *const kTops[] = {"dev", "proc", "sys"};

// FUSE mounts at or below `dir`.
std::vector<std::string> fuse_mounts_under(const std::string &dir) {
    // In mountinfo the mount point is the fifth field, but the file system type follows a lone "-"
    // whose place varies with the optional fields before it. In "36 35 0:50 / /r/dev rw shared:1 -
    // fuse src rw" the mount point is f[4], the dash is f[7] and the type is f[8].
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> f;
        std::string w;
        while (ls >> w) f.push_back(w);
        size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") dash++;
        if (f.size() < 5 || dash + 1 >= f.size()) continue;
        const std::string &type = f[dash + 1];
        if (type != "fuse" && type.rfind("fuse.", 0) != 0) continue;
        // The added slash keeps siblings out: for "/tmp/a" this takes "/tmp/a/dev" but not
        // "/tmp/ab/dev".
        if (f[4] == dir || f[4].rfind(dir + "/", 0) == 0) out.push_back(f[4]);
    }
    return out;
}

// Detaches one mount even when its server is dead or the mount is busy. Both ways are tried and
// neither result is looked at, since the path may not be mounted at all; TearDown checks the
// outcome through fuse_mounts_under instead.
void lazy_unmount(const std::string &path) {
    const char *argv[] = {"fusermount3", "-u", "-z", "-q", path.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    pid_t pid;
    if (posix_spawnp(&pid, "fusermount3", &fa, nullptr, const_cast<char *const *>(argv), environ) == 0)
        waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&fa);
    umount2(path.c_str(), MNT_DETACH);
}

// Waits (bounded) for a condition that another process makes true.
bool eventually(const std::function<bool()> &cond, int real_ms = 20000) {
    // The bound counts rounds of at least one millisecond each, so the real wait grows by the time
    // cond() itself takes. The last call after the loop covers a change during the final sleep.
    for (int i = 0; i < real_ms; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Reaps the child within the bound; the wait status, or -1.
int reap(pid_t pid, int real_ms = 20000) {
    int status = 0;
    // WNOHANG keeps the bound: a plain waitpid would hang for as long as the child is stuck in the
    // kernel. A result of 0 means the child still runs, and a negative one that there is no such
    // child to wait for.
    for (int i = 0; i < real_ms; ++i) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// A file that cannot be opened reads as an empty string, so a log that does not exist yet simply
// counts zero matches in count_of.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

// Owns one child process and the read end of its standard output. After stop() the object is empty
// again and spawn() may be called anew, which the restart test relies on; the destructor kills a
// child that still runs.
class server_process {
  public:
    ~server_process() { kill_now(); }

    // Starts the program; it dies with this process. Returns false when it does not start.
    bool spawn(const std::vector<std::string> &args) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            // When exec fails, spawn() has already succeeded in the parent. The failure shows in
            // wait_ready(), where the child's exit closes the pipe and read returns 0. _exit
            // leaves without running the exit handlers copied from the test process.
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent has to drop its copy of the write end, or the pipe would never report end of
        // file after the child is gone.
        close(p[1]);
        out_ = p[0];
        pid_ = pid;
        return pid > 0;
    }

    // Waits (bounded) for the program to print "ready".
    bool wait_ready() {
        std::string text;
        // A silent program is given about 20 s: 200 rounds of 100 ms. Text is collected across
        // reads because "ready\n" may arrive in pieces.
        for (int i = 0; i < 200; ++i) {
            pollfd pfd{out_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            text.append(buf, static_cast<size_t>(n));
            if (text.find("ready\n") != std::string::npos) return true;
        }
        return false;
    }

    // Sends the signal and reaps the program; its wait status, or -1.
    int stop(int sig) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int status = reap(pid_);
        // A child that outlasts the bound is killed and reaped so that it does not linger, but the
        // caller still gets -1, which tells it that the signal it asked for was not enough.
        if (status == -1) {
            kill(pid_, SIGKILL);
            reap(pid_);
        }
        forget();
        return status;
    }

    void kill_now() {
        if (pid_ > 0) stop(SIGKILL);
    }

    pid_t pid() const { return pid_; }
    // Here 0 means that the child exists and has not ended. If it has ended, this call reaps it,
    // and its status is no longer there for a later stop().
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    void forget() {
        if (out_ >= 0) close(out_);
        out_ = -1;
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int out_ = -1;
};

// Gives each test a private root, a server to start on it and a 90 s watchdog. TearDown depends on
// its order: the watchdog is joined before the server is killed, and the mounts are detached
// before the tree is removed, so that the removal does not walk into them.
class FsTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        char tmpl[] = "/tmp/qtx-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mountinfo lists resolved paths, so the root must be free of symbolic links for
        // fuse_mounts_under to match it.
        root_ = fs::canonical(tmpl).string();
        // A test that hangs on a request kills the server, which answers every waiting request.
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> g(wd_m_);
            // The predicate is checked under the lock before the first wait, so a test that
            // finishes before this thread gets here is not missed. The wait returns false only
            // when the 90 s ran out with wd_done_ still unset.
            if (!wd_cv_.wait_for(g, std::chrono::seconds(90), [this] { return wd_done_; })) {
                ADD_FAILURE() << "the test did not finish in time; server killed";
                pid_t p = watched_.load();
                if (p > 0) kill(p, SIGKILL);
            }
        });
    }

    void TearDown() override {
        {
            std::lock_guard<std::mutex> g(wd_m_);
            wd_done_ = true;
        }
        wd_cv_.notify_all();
        watchdog_.join();
        server_.kill_now();
        for (auto *t : kTops) lazy_unmount(root_ + "/" + t);
        EXPECT_TRUE(fuse_mounts_under(root_).empty());
        std::error_code ec;
        fs::remove_all(root_, ec);
        HostTest::TearDown();
    }

    std::string at(const std::string &rel) const { return root_ + "/" + rel; }

    void start(const char *program = QTX_FS_SERVER) {
        ASSERT_TRUE(server_.spawn({program, "--root", root_}));
        watched_ = server_.pid();
        ASSERT_TRUE(server_.wait_ready()) << program << " did not come up";
    }

    // Returns the descriptor even when the open failed, because a fatal gtest assertion cannot be
    // used in a function that returns a value. Callers therefore assert on the result themselves.
    int open_dev(const char *name) {
        int fd = open(at(std::string("dev/") + name).c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
        return fd;
    }

    status_rec status(int fd) {
        status_rec s{};
        EXPECT_EQ(ioctl(fd, kStatus, &s), 0) << strerror(errno);
        return s;
    }

    // The errno of a failed ioctl, 0 when it succeeded.
    static int ioctl_errno(int fd, unsigned long cmd, const void *arg) {
        return ioctl(fd, cmd, arg) == 0 ? 0 : errno;
    }

    std::string root_;
    server_process server_;
    // Written by the test and read by the watchdog thread, hence atomic and kept apart from the
    // pid inside server_.
    std::atomic<pid_t> watched_{-1};

  private:
    std::thread watchdog_;
    std::mutex wd_m_;
    std::condition_variable wd_cv_;
    bool wd_done_ = false;
};

TEST_F(FsTest, RecordsGoInAndComeBackOut) {
    start();
    int fd0 = open_dev("zpn0"), fd1 = open_dev("zpn1");
    ASSERT_GE(fd0, 0);
    ASSERT_GE(fd1, 0);

    struct {
        int fd;
        unsigned long cmd;
        uint32_t minor;
    } fixed_cases[] = {{fd0, kFixed, 254}, {fd1, kFixed, 253}, {fd0, kWriteBack, 254}};
    for (auto &c : fixed_cases) {
        // 3 + 4000000000 = 4000000003 lies above the signed 32-bit range, so a sum taken through
        // an int would show. kWriteBack is an _IOW command, for which the kernel copies nothing
        // back; its sum arrives only if the handler's result is written to the caller's memory
        // another way.
        fixed_rec r{3, 4000000000u, 0, 0, 0};
        ASSERT_EQ(ioctl(c.fd, c.cmd, &r), 0) << strerror(errno);
        EXPECT_EQ(r.sum, 4000000003ull) << c.cmd;
        EXPECT_EQ(r.minor, c.minor) << c.cmd;
        EXPECT_EQ(r.a, 3u);
    }

    // The trailing area lies beyond what the kernel copies: the handler reaches it itself.
    for (uint32_t len : {0u, 1u, 4088u, 4096u, kMaxTrail}) {
        // With the 8-byte record in front, 4088 trailing bytes fill exactly one 4096-byte page,
        // 4096 run past it, and kMaxTrail is the largest length accepted. The largest sum, 65536 *
        // 255, still fits in 32 bits.
        std::vector<unsigned char> buf(sizeof(trail_rec) + len);
        trail_rec r{len, 0};
        memcpy(buf.data(), &r, sizeof r);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < len; ++i) {
            buf[sizeof r + i] = static_cast<unsigned char>(i * 7 + 1);
            sum += buf[sizeof r + i];
        }
        ASSERT_EQ(ioctl(fd0, kTrail, buf.data()), 0) << len << ": " << strerror(errno);
        memcpy(&r, buf.data(), sizeof r);
        EXPECT_EQ(r.len, len);
        EXPECT_EQ(r.checksum, sum) << len;
        // Byte i must now hold what was written at len - 1 - i. For len 4088, byte 0 holds 4087 *
        // 7 + 1 = 28610, which is 194 once cut to eight bits.
        bool reversed = true;
        for (uint32_t i = 0; i < len; ++i)
            reversed = reversed && buf[sizeof r + i] == static_cast<unsigned char>((len - 1 - i) * 7 + 1);
        EXPECT_TRUE(reversed) << len;
    }
    std::vector<unsigned char> big(sizeof(trail_rec) + 16);
    // The length is one past the limit, 65537, and is expected to be refused as such with EINVAL.
    trail_rec too_long{kMaxTrail + 1, 0};
    memcpy(big.data(), &too_long, sizeof too_long);
    EXPECT_EQ(ioctl_errno(fd0, kTrail, big.data()), EINVAL);

    // An _IO command whose argument is an address: the handler writes through to the caller.
    uint64_t counter = 41;
    ASSERT_EQ(ioctl(fd0, kPeek, &counter), 0);
    EXPECT_EQ(counter, 42u);

    status_rec s = status(fd0);
    EXPECT_EQ(s.opens, 2u);
    EXPECT_EQ(s.releases, 0u);
    close(fd1);
    // FUSE delivers a release after close() has returned, so the count is waited for and not read
    // at once.
    EXPECT_TRUE(eventually([&] { return status(fd0).releases == 1; }));
    close(fd0);
}

TEST_F(FsTest, BadAddressesFailWithEfaultAndTheServerLives) {
    start();
    int fd = open_dev("zpn0");
    ASSERT_GE(fd, 0);
    long page = sysconf(_SC_PAGESIZE);
    // A readable and writable page, a read-only page, and a page with no access, in a row.
    auto *mem = static_cast<unsigned char *>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    unsigned char *ro = mem + page, *none = mem + 2 * page;
    // A record just before the read-only page, its trailing area in it (the handler writes it
    // back), and one whose trailing area runs into the page with no access.
    trail_rec into_ro{16, 0};
    // Both records are written while all three pages are still writable; after the mprotect calls
    // these stores would kill the test. The second record starts 16 bytes before the closed page,
    // so 8 of its 16 trailing bytes are readable and the other 8 are not.
    memcpy(ro - sizeof into_ro, &into_ro, sizeof into_ro);
    trail_rec into_none{16, 0};
    memcpy(none - 8 - sizeof into_none, &into_none, sizeof into_none);
    ASSERT_EQ(mprotect(ro, page, PROT_READ), 0);
    ASSERT_EQ(mprotect(none, page, PROT_NONE), 0);

    struct {
        const char *what;
        unsigned long cmd;
        const void *arg;
    } cases[] = {
        {"record at a null address", kFixed, nullptr},
        {"record in a page with no access", kFixed, none},
        {"record read back into a read-only page", kStatus, ro},
        {"trailing area in a read-only page", kTrail, ro - sizeof into_ro},
        {"trailing area running into a page with no access", kTrail, none - 8 - sizeof into_none},
        {"_IO address below the first page", kPeek, reinterpret_cast<void *>(0x10)},
        {"_IO address in a page with no access", kPeek, none},
        {"_IO address in a read-only page", kPeek, ro},
        {"_IO address past the end of user space", kPeek, reinterpret_cast<void *>(~0ul - 3)},
    };
    // Each call must fail with EFAULT in the caller and leave the server running. The last address
    // is 4 bytes below the top of the address space, so the end of an 8-byte access there wraps
    // around to 4, which a range check made by plain addition would let pass.
    for (auto &c : cases) EXPECT_EQ(ioctl_errno(fd, c.cmd, c.arg), EFAULT) << c.what;

    EXPECT_TRUE(server_.alive());
    fixed_rec r{1, 2, 0, 0, 0};
    ASSERT_EQ(ioctl(fd, kFixed, &r), 0) << strerror(errno);
    EXPECT_EQ(r.sum, 3u);
    close(fd);
    munmap(mem, 3 * page);
}

TEST_F(FsTest, IoCommandsDeliverTheirArgumentAndResultsStayErrnoValues) {
    start();
    int fd = open_dev("zpn0");
    ASSERT_GE(fd, 0);
    // The handler returns the argument as its result. Zero and positive values come back
    // unchanged, -22 and -511 become errno 22 and 511, and the table expects the values from -512
    // down to be replaced by ordinary errno values. Without that, the C library would report -512
    // to the program as errno 512.
    struct {
        long given;
        int result;  // when the call succeeds
        int err;     // errno when it fails
    } cases[] = {
        {0, 0, 0},         {7, 7, 0},         {123456789, 123456789, 0}, {-22, 0, EINVAL}, {-511, 0, 511},
        {-512, 0, EINTR},  {-515, 0, ENOTTY}, {-1024, 0, EIO},           {-1030, 0, EIO},  {-4095, 0, EIO},
    };
    for (auto &c : cases) {
        errno = 0;
        int r = ioctl(fd, kEcho, c.given);
        if (c.err) {
            EXPECT_EQ(r, -1) << c.given;
            EXPECT_EQ(errno, c.err) << c.given;
        } else {
            EXPECT_EQ(r, c.result) << c.given;
        }
    }
    EXPECT_EQ(ioctl_errno(fd, _IO('t', 99), nullptr), ENOTTY);
    close(fd);
}

TEST_F(FsTest, PollWakesWhenTheDriverRaisesAnEvent) {
    start();
    int fd = open_dev("zpn0"), other = open_dev("zpn0");
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    pollfd now{fd, POLLIN, 0};
    EXPECT_EQ(poll(&now, 1, 0), 0);

    // Taken after the zero-timeout poll above, which may have been counted as well, so that only
    // the poller thread's wait can raise the number.
    uint32_t armed_before = status(other).poll_waits;
    pollfd waiting{fd, POLLIN | POLLPRI, 0};
    // poll returns -1, 0 or a count, so -2 stands for a call that has not returned yet.
    std::atomic<int> result{-2};
    std::thread poller([&] { result = poll(&waiting, 1, 30000); });
    // The raise comes once the kernel waits on the device, so the wake-up is what ends the poll.
    EXPECT_TRUE(eventually([&] { return status(other).poll_waits > armed_before; }));
    // The event is raised through a different open of the same device, so it has to reach every
    // file polling that device and not just the one that raised it.
    ASSERT_EQ(ioctl(other, kRaise, 0), 0);
    poller.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(waiting.revents, POLLIN | POLLPRI);

    ASSERT_EQ(ioctl(other, kClear, 0), 0);
    now.revents = 0;
    EXPECT_EQ(poll(&now, 1, 0), 0);
    close(fd);
    close(other);
}

TEST_F(FsTest, SleepingHandlerHoldsUpNoOtherRequest) {
    start();
    int sleeper = open_dev("zpn0"), fd = open_dev("zpn0");
    ASSERT_GE(sleeper, 0);
    ASSERT_GE(fd, 0);
    std::atomic<int> result{-2};
    std::thread t([&] { result = ioctl(sleeper, kBlock, 0); });
    // The handler must be known to sleep before the other requests are sent; otherwise they could
    // be served ahead of it and prove nothing.
    EXPECT_TRUE(eventually([&] { return status(fd).blocked == 1; }));

    fixed_rec r{5, 6, 0, 0, 0};
    EXPECT_EQ(ioctl(fd, kFixed, &r), 0);
    EXPECT_EQ(r.sum, 11u);
    EXPECT_EQ(read_text(at(kValueFile)), "value 0\n");
    EXPECT_EQ(result.load(), -2);  // still asleep

    ASSERT_EQ(ioctl(fd, kUnblock, 0), 0);
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(status(fd).blocked, 0u);
    close(sleeper);
    close(fd);
}

// The sleeps of a process's threads so far (their voluntary context switches).
uint64_t sleeps_of(pid_t pid) {
    // Adds up the threads that exist at the time of the call, so only the difference between two
    // calls means anything. A process that is gone gives 0, as the error code keeps the iterator
    // from throwing.
    uint64_t n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (auto &t : fs::directory_iterator(dir, ec)) {
        std::ifstream in(t.path() / "status");
        std::string line;
        // The match is made at the start of the line, which keeps out the
        // "nonvoluntary_ctxt_switches:" line that contains the same words.
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stoull(line.substr(line.find(':') + 1));
    }
    return n;
}

// One request after another with many service threads idle: each request wakes the one thread
// that serves it, not every idle one.
TEST_F(FsTest, ARequestWakesOneIdleServiceThread) {
    start();
    int fd = open_dev("zpn0");
    ASSERT_GE(fd, 0);
    // Handlers asleep side by side make the pool grow; their threads are idle once they end.
    constexpr unsigned kSleepers = 10;
    std::vector<std::thread> sleepers;
    for (unsigned i = 0; i < kSleepers; ++i)
        sleepers.emplace_back([&] {
            int f = open(at("dev/zpn0").c_str(), O_RDWR);
            if (f >= 0) ioctl(f, kBlock, 0);
            if (f >= 0) close(f);
        });
    // All ten must sleep at the same time. If some ended before others began, fewer service
    // threads would be needed and the idle pool would be smaller than the test assumes.
    EXPECT_TRUE(eventually([&] { return status(fd).blocked == kSleepers; }));
    ASSERT_EQ(ioctl(fd, kUnblock, 0), 0);
    for (auto &t : sleepers) t.join();
    EXPECT_TRUE(eventually([&] { return status(fd).blocked == 0; }));

    constexpr int kRequests = 200;
    const uint64_t before = sleeps_of(server_.pid());
    for (int i = 0; i < kRequests; ++i) {
        fixed_rec r{1, static_cast<uint32_t>(i), 0, 0, 0};
        ASSERT_EQ(ioctl(fd, kFixed, &r), 0);
    }
    // With 200 requests the limit of 3.0 allows fewer than 600 sleeps in all. Waking ten idle
    // threads for each request would give about 2000.
    const double per_request = static_cast<double>(sleeps_of(server_.pid()) - before) / kRequests;
    // One sleep for the thread that served it, and a little beside it; each idle thread woken
    // for nothing adds one.
    EXPECT_LT(per_request, 3.0);
    close(fd);
}

// Asynchronous direct reads of a deep queue reach the device together: the kernel's default
// limit on a connection's asynchronous requests would let through twelve of them.
TEST_F(FsTest, AsyncReadsOfADeepQueueReachTheDeviceTogether) {
    start();
    // O_DIRECT keeps the page cache out of the way, so the reads go to the server as submitted. It
    // also asks for aligned memory, offsets and lengths, hence the 4096-byte blocks from
    // aligned_alloc.
    int fd = open(at(kBlockDev).c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << strerror(errno);
    aio_context_t ctx = 0;
    ASSERT_EQ(syscall(SYS_io_setup, kReadDepth, &ctx), 0) << strerror(errno);
    constexpr size_t kBytes = 4096;
    auto *bufs = static_cast<unsigned char *>(aligned_alloc(kBytes, kBytes * kReadDepth));
    ASSERT_NE(bufs, nullptr);
    // Cleared so that a byte the read did not fill differs from kBlockFill in the check below.
    memset(bufs, 0, kBytes * kReadDepth);
    std::vector<iocb> cbs(kReadDepth);
    std::vector<iocb *> list;
    for (unsigned i = 0; i < kReadDepth; ++i) {
        memset(&cbs[i], 0, sizeof cbs[i]);
        cbs[i].aio_lio_opcode = IOCB_CMD_PREAD;
        cbs[i].aio_fildes = static_cast<uint32_t>(fd);
        cbs[i].aio_buf = reinterpret_cast<uintptr_t>(bufs + i * kBytes);
        cbs[i].aio_nbytes = kBytes;
        // The reads follow one another without overlap and cover 32 * 4096 = 131072 bytes, well
        // inside the 1 MiB device.
        cbs[i].aio_offset = static_cast<int64_t>(i * kBytes);
        list.push_back(&cbs[i]);
    }
    ASSERT_EQ(syscall(SYS_io_submit, ctx, static_cast<long>(kReadDepth), list.data()), long{kReadDepth})
        << strerror(errno);
    std::vector<io_event> events(kReadDepth);
    unsigned got = 0;
    while (got < kReadDepth) {
        timespec limit{60, 0};
        // Asks for at least one event and at most those still missing, storing them behind the
        // ones already received. The 60 s limit is far above the 2 s after which the device
        // answers even when the full depth was not reached.
        long n = syscall(SYS_io_getevents, ctx, 1L, static_cast<long>(kReadDepth - got), events.data() + got, &limit);
        ASSERT_GT(n, 0) << "reads did not complete: " << strerror(errno);
        got += static_cast<unsigned>(n);
    }
    for (auto &e : events) EXPECT_EQ(e.res, static_cast<int64_t>(kBytes));
    for (size_t i = 0; i < kBytes * kReadDepth; ++i)
        if (bufs[i] != kBlockFill) {
            ADD_FAILURE() << "byte " << i << " not read";
            break;
        }
    free(bufs);
    syscall(SYS_io_destroy, ctx);
    close(fd);

    int ctl = open_dev("zpn0");
    ASSERT_GE(ctl, 0);
    // The data checks pass at any depth, because the device also answers after its delay. Only
    // max_reads tells whether all 32 reads were in the device at once.
    blk_rec s{};
    ASSERT_EQ(ioctl(ctl, kBlkStatus, &s), 0);
    EXPECT_EQ(s.max_reads, kReadDepth);
    close(ctl);
}

TEST_F(FsTest, KilledCallerIsReleasedWhileItsHandlerSleeps) {
    start();
    int fd = open_dev("zpn0");
    ASSERT_GE(fd, 0);
    status_rec before = status(fd);
    // Built before the fork: the watchdog thread is running, and a child forked from a process
    // with several threads should not allocate memory, as another thread may have held the
    // allocator's lock.
    std::string dev = at("dev/zpn0");
    pid_t child = fork();
    if (child == 0) {
        int cfd = open(dev.c_str(), O_RDWR);
        ioctl(cfd, kBlock, 0);
        // Reached only if the ioctl returns. The parent expects death by SIGKILL, so an exit with
        // status 3 fails the test.
        _exit(3);
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(eventually([&] { return status(fd).blocked == 1; }));
    kill(child, SIGKILL);
    int st = reap(child);
    ASSERT_NE(st, -1) << "the killed caller stayed in the kernel";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    // The caller is gone while its handler still sleeps.
    EXPECT_EQ(status(fd).blocked, 1u);

    ASSERT_EQ(ioctl(fd, kUnblock, 0), 0);
    // The caller's file is released once its handler has ended.
    EXPECT_TRUE(eventually([&] {
        // The child also inherited fd, but that open file is shared with the parent and stays
        // open. Only the child's own cfd is released, hence exactly one more.
        status_rec s = status(fd);
        return s.blocked == 0 && s.releases == before.releases + 1;
    }));
    fixed_rec r{1, 1, 0, 0, 0};
    EXPECT_EQ(ioctl(fd, kFixed, &r), 0);
    close(fd);
}

TEST_F(FsTest, ProcAndHostFilesReadAndWrite) {
    start();
    EXPECT_EQ(read_text(at(kValueFile)), "value 0\n");
    struct {
        const char *text;
        int err;
        const char *after;
    } writes[] = {
        {"42\n", 0, "value 42\n"},
        {"-7", 0, "value -7\n"},
        {"junk\n", EINVAL, "value -7\n"},
        {"", 0, "value -7\n"},  // an empty write never reaches the callback
    };
    for (auto &w : writes) {
        // As a shell's "echo > file" does it.
        int fd = open(at(kValueFile).c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << strerror(errno);
        ssize_t n = write(fd, w.text, strlen(w.text));
        if (w.err) {
            EXPECT_EQ(n, -1) << w.text;
            EXPECT_EQ(errno, w.err) << w.text;
        } else {
            EXPECT_EQ(n, static_cast<ssize_t>(strlen(w.text))) << w.text;
        }
        close(fd);
        EXPECT_EQ(read_text(at(kValueFile)), w.after) << w.text;
    }
    EXPECT_EQ(truncate(at(kValueFile).c_str(), 0), 0) << strerror(errno);

    // A read after a write on the same open sees the new value.
    int rw = open(at(kValueFile).c_str(), O_RDWR);
    ASSERT_GE(rw, 0);
    char buf[64] = {};
    ASSERT_EQ(write(rw, "5", 1), 1);
    // The write moved the file position to 1, so the read names offset 0 itself. One byte of the
    // zeroed buffer is left out to keep the string terminated.
    ASSERT_GT(pread(rw, buf, sizeof buf - 1, 0), 0);
    EXPECT_STREQ(buf, "value 5\n");
    close(rw);

    struct {
        const char *path;
        int flags;
        int err;
    } opens[] = {
        {kControlFile, O_RDONLY, EACCES},  // write-only
        {kControlFile, O_RDWR, EACCES},
        {kControlFile, O_WRONLY, 0},
        {"proc/fstest", O_WRONLY, EISDIR},
        {"proc/fstest/none", O_RDONLY, ENOENT},
    };
    for (auto &o : opens) {
        int fd = open(at(o.path).c_str(), o.flags);
        EXPECT_EQ(fd < 0 ? errno : 0, o.err) << o.path << " " << o.flags;
        if (fd >= 0) close(fd);
    }

    // Collected in a set, as the order of directory entries is not fixed. The comparisons are
    // exact, so an additional entry fails them just like a missing one.
    auto names = [&](const char *dir) {
        std::set<std::string> out;
        for (auto &e : fs::directory_iterator(at(dir))) out.insert(e.path().filename().string());
        return out;
    };
    EXPECT_EQ(names("proc/fstest"), (std::set<std::string>{"control", "value"}));
    EXPECT_EQ(names("dev"), (std::set<std::string>{"blk0", "zpn0", "zpn1"}));
    struct stat st;
    ASSERT_EQ(stat(at("dev/zpn0").c_str(), &st), 0);
    // The device nodes show up as regular files, although they answer ioctl and poll.
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // The host file: binary content, reads and writes at offsets.
    int cfg = open(at(kConfigFile).c_str(), O_RDWR);
    ASSERT_GE(cfg, 0) << strerror(errno);
    unsigned char space[kConfigSize + 8];
    // Asks for 72 bytes and gets the 64 that exist. Byte i starts out holding i, so after the two
    // bytes written at offset 4, a read of four from offset 3 gives 3, 0xAA, 0xBB, 6.
    ASSERT_EQ(pread(cfg, space, sizeof space, 0), static_cast<ssize_t>(kConfigSize));
    EXPECT_EQ(space[0], 0);
    EXPECT_EQ(space[63], 63);
    const unsigned char two[] = {0xAA, 0xBB};
    ASSERT_EQ(pwrite(cfg, two, 2, 4), 2);
    ASSERT_EQ(pread(cfg, space, 4, 3), 4);
    EXPECT_EQ(space[0], 3);
    EXPECT_EQ(space[1], 0xAA);
    EXPECT_EQ(space[2], 0xBB);
    EXPECT_EQ(space[3], 6);
    // Two bytes at offset 63 would end at 65, beyond the 64-byte file. The write is refused whole
    // and not shortened to one byte.
    EXPECT_EQ(pwrite(cfg, two, 2, 63), -1);
    EXPECT_EQ(errno, EINVAL);
    close(cfg);
}

TEST_F(FsTest, DeregisteredDeviceReleasesItsFilesAndWakesItsPollers) {
    start();
    // keep is open on the device that stays, so the counters can still be read after zpn1 is gone.
    int keep = open_dev("zpn0"), fd = open_dev("zpn1");
    ASSERT_GE(keep, 0);
    ASSERT_GE(fd, 0);
    status_rec before = status(keep);

    pollfd waiting{fd, POLLIN, 0};
    std::atomic<int> result{-2};
    std::thread poller([&] { result = poll(&waiting, 1, 30000); });
    EXPECT_TRUE(eventually([&] { return status(keep).poll_waits > before.poll_waits; }));

    int ctl = open(at(kControlFile).c_str(), O_WRONLY);
    ASSERT_GE(ctl, 0);
    ASSERT_EQ(write(ctl, "remove zpn1\n", 12), 12) << strerror(errno);
    poller.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(waiting.revents & POLLHUP) << waiting.revents;
    // Released at the deregistration, not later.
    EXPECT_EQ(status(keep).releases, before.releases + 1);

    fixed_rec r{1, 2, 0, 0, 0};
    EXPECT_EQ(ioctl_errno(fd, kFixed, &r), ENODEV);
    struct stat st;
    EXPECT_NE(stat(at("dev/zpn1").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    close(fd);
    // The close of the taken-over file reaches no driver; a later close does.
    close(open_dev("zpn0"));
    // The second release serves as a marker: once it has been counted, the earlier close of fd has
    // had its chance to be counted too. The exact check that follows would then see 3 instead of
    // 2.
    EXPECT_TRUE(eventually([&] { return status(keep).releases >= before.releases + 2; }));
    EXPECT_EQ(status(keep).releases, before.releases + 2);

    ASSERT_EQ(write(ctl, "add zpn1\n", 9), 9) << strerror(errno);
    int again = open_dev("zpn1");
    ASSERT_GE(again, 0);
    // r still holds the inputs 1 and 2 from the refused call. The device added again must answer
    // with its former minor number, 253.
    EXPECT_EQ(ioctl(again, kFixed, &r), 0);
    EXPECT_EQ(r.minor, 253u);
    close(again);
    close(ctl);
    close(keep);
}

TEST_F(FsTest, KilledServerLeavesNoMountThatBlocksTheNextStart) {
    struct {
        const char *program;
    } servers[] = {{QTX_FS_SERVER}, {QTX_HOSTSIM}};
    for (auto &s : servers) {
        SCOPED_TRACE(s.program);
        bool hostsim = std::string(s.program) == QTX_HOSTSIM;
        std::string log = at("var/log/vmkernel.log");
        // The two programs announce themselves differently: fs_server on its output, hostsim in
        // its log. The log stays in the root across restarts, so the start is recognised by the
        // count of start lines, one more for each run, and not by the text being present.
        auto started = [&](size_t n) {
            if (!hostsim) return server_.wait_ready();
            return eventually([&] { return count_of(read_text(log), "hostsim: started") >= n; });
        };
        size_t runs = hostsim ? count_of(read_text(log), "hostsim: started") : 0;

        ASSERT_TRUE(server_.spawn({s.program, "--root", root_}));
        watched_ = server_.pid();
        ASSERT_TRUE(started(runs + 1));
        int st = server_.stop(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(st));
        // What the killed server left: mounts that answer nothing.
        EXPECT_EQ(fuse_mounts_under(root_).size(), 3u);
        struct stat sb;
        EXPECT_NE(stat(at("proc/.").c_str(), &sb), 0);
        EXPECT_EQ(errno, ENOTCONN);

        ASSERT_TRUE(server_.spawn({s.program, "--root", root_}));
        watched_ = server_.pid();
        ASSERT_TRUE(started(runs + 2));
        // Still three: the new server has to clear the dead mounts before making its own, since
        // mounts stacked on top of the old ones would be listed as well and give six.
        EXPECT_EQ(fuse_mounts_under(root_).size(), 3u);
        EXPECT_TRUE(fs::is_directory(at("proc")));
        if (!hostsim) {
            int fd = open_dev("zpn0");
            fixed_rec r{2, 2, 0, 0, 0};
            EXPECT_EQ(ioctl(fd, kFixed, &r), 0);
            EXPECT_EQ(r.sum, 4u);
            close(fd);
        }
        // Unlike after SIGKILL, the program must exit by itself with status 0 and take its mounts
        // away, which also leaves the root ready for the next program in the list.
        st = server_.stop(SIGTERM);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_TRUE(fuse_mounts_under(root_).empty());
    }
}

}  // namespace
