// The info tree as files, seen by a user process: info_server loads the driver with a set of test
// nodes and mounts the host's file tree; this process reads and writes the nodes' files at their
// slashed paths and compares them with what the key request by dotted path gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// 0 or the errno of the open or the write.
int write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return errno;
    ssize_t n = write(fd, text.data(), text.size());
    int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// info_server as a child that answers one line per command; it dies with this process.
class info_server {
  public:
    ~info_server() { stop(); }

    bool start(const std::string &root) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            execl(QTX_INFO_SERVER, QTX_INFO_SERVER, "--root", root.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        pid_ = pid;
        return read_line() == "ready";
    }

    // The server's answer to one command; "<no answer>" when it gives none in time.
    std::string ask(const std::string &cmd) {
        std::string line = cmd + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<no answer>";
        return read_line();
    }

    // Ends its input and reaps it; its exit status, or -1.
    int stop() {
        if (pid_ <= 0) return -1;
        close(to_);
        int status = -1;
        for (int i = 0; i < 20000; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (i == 19999) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        close(from_);
        pid_ = -1;
        return status;
    }

    pid_t pid() const { return pid_; }

  private:
    std::string read_line() {
        std::string line;
        for (int waited = 0; waited < 20000;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd pfd{from_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) {
                waited += 100;
                continue;
            }
            char buf[4096];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) break;
            pending_.append(buf, static_cast<size_t>(n));
        }
        return "<no answer>";
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
};

class InfoFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // A server that died answers a command with a closed pipe, not with a signal.
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/qtx-info-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = fs::canonical(tmpl).string();
        // A reading that hangs is released by killing the server, which ends its every request.
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> g(wd_m_);
            if (!wd_cv_.wait_for(g, std::chrono::seconds(90), [this] { return wd_done_; })) {
                ADD_FAILURE() << "the test did not finish in time; server killed";
                if (server_.pid() > 0) kill(server_.pid(), SIGKILL);
            }
        });
        ASSERT_TRUE(server_.start(root_)) << "info_server did not come up";
    }
    void TearDown() override {
        int status = server_.stop();
        EXPECT_EQ(status, 0);
        {
            std::lock_guard<std::mutex> g(wd_m_);
            wd_done_ = true;
        }
        wd_cv_.notify_all();
        watchdog_.join();
        // A server that died leaves its mounts behind.
        for (const char *top : {"dev", "proc", "sys"}) {
            if (status == 0) break;
            std::string mount = root_ + "/" + top;
            std::string cmd = "fusermount3 -u -z -q '" + mount + "' 2>/dev/null";
            if (system(cmd.c_str()) != 0) umount2(mount.c_str(), MNT_DETACH);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string at(const std::string &rel) const { return root_ + "/proc/" + rel; }
    // The file of a dotted path: ".nexora.a.b" is proc/nexora/a/b.
    std::string file_of(std::string dotted) const {
        std::replace(dotted.begin(), dotted.end(), '.', '/');
        return at(dotted.substr(1));
    }
    // The text of a node through the key request; for other nodes, their type.
    std::string key_text(const std::string &dotted) {
        std::string reply = server_.ask("key " + dotted);
        if (reply.rfind("0 type ", 0) == 0) return reply.substr(2);
        if (reply.rfind("0 ", 0) != 0) return "<refused: " + reply + ">";
        return unhex(reply.substr(2));
    }
    std::set<std::string> entries(const std::string &rel) const {
        std::set<std::string> names;
        for (auto &e : fs::directory_iterator(at(rel))) names.insert(e.path().filename().string());
        return names;
    }

    std::string root_;
    info_server server_;

  private:
    std::thread watchdog_;
    std::mutex wd_m_;
    std::condition_variable wd_cv_;
    bool wd_done_ = false;
};

TEST_F(InfoFiles, EveryNodeIsAFileAtItsSlashedPath) {
    // The dotted path of every node names its file; a text reads the same both ways.
    std::istringstream listing(server_.ask("list"));
    std::vector<std::string> paths;
    for (std::string p; listing >> p;) paths.push_back(p);
    ASSERT_GT(paths.size(), 10u);
    for (const std::string &p : paths) {
        SCOPED_TRACE(p);
        if (p.find('/') != std::string::npos) continue;  // a name the file tree cannot take
        struct stat st;
        ASSERT_EQ(stat(file_of(p).c_str(), &st), 0) << strerror(errno);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        std::string key = key_text(p);
        if (key.rfind("type ", 0) != 0) {
            EXPECT_EQ(read_file(file_of(p)), key);
        }
    }
    EXPECT_TRUE(std::regex_match(read_file(at("nexora/version")), std::regex("3\\.2\\.15\\.1699 glenwater@[0-9a-f]{12}\n")));
    EXPECT_EQ(read_file(at("nexora/t/greeting")), "hello\nthere\n");
    EXPECT_EQ(read_file(at("nexora/t/items")), "item 0\nitem 1\nitem 2\n");
    EXPECT_EQ(read_file(at("nexora/t/sub/deep")), "down here\n");
    EXPECT_EQ(read_file(at("nexora/t/u32")), "7\n");
    EXPECT_EQ(read_file(at("nexora/t/s32")), "-3\n");
    EXPECT_EQ(read_file(at("nexora/t/u64")), "1099511627776\n");
    EXPECT_EQ(read_file(at("nexora/t/blob")), std::string("ab\0cde", 6));

    // Directories are directories, with their children as entries.
    for (const char *d : {"nexora", "nexora/pellark", "nexora/qtx", "nexora/t", "nexora/t/sub"}) {
        struct stat st;
        ASSERT_EQ(stat(at(d).c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    }
    EXPECT_EQ(entries("nexora/t"), (std::set<std::string>{"greeting", "items", "u32", "s32", "u64", "blob", "sub"}));
    // A name the file tree cannot take keeps its node, and what is below it, to key requests.
    EXPECT_EQ(entries("nexora"), (std::set<std::string>{"version", "pellark", "qtx", "t", "w", "gone", "race"}));
    EXPECT_EQ(key_text("nexora.a/b.inside"), "only by key\n");

    // The key request takes dotted paths only: the slashed form is the file tree's.
    EXPECT_EQ(server_.ask("key nexora/t/greeting"), std::to_string(-ENOENT));
    EXPECT_EQ(server_.ask("log Cannot find node nexora/t/greeting."), "1");

    // A file shows what its node shows at the time of the reading.
    EXPECT_EQ(server_.ask("set u32 9"), "ok");
    EXPECT_EQ(server_.ask("set items 1"), "ok");
    EXPECT_EQ(read_file(at("nexora/t/u32")), "9\n");
    EXPECT_EQ(read_file(at("nexora/t/items")), "item 0\n");
}

TEST_F(InfoFiles, WritesGoThroughTheNodeAndItsMode) {
    struct write_case {
        const char *file;
        std::string text;
        int err;
        std::string after;  // the file's reading afterwards
    } cases[] = {
        {"u32", "42\n", 0, "42\n"},
        {"u32", "0x10", 0, "16\n"},
        {"u32", "4294967295", 0, "4294967295\n"},
        {"u32", "4294967296", EINVAL, "4294967295\n"},
        {"u32", "-1", EINVAL, "4294967295\n"},
        {"u32", "12abc", EINVAL, "4294967295\n"},
        {"u32", "0x", EINVAL, "4294967295\n"},
        {"u32", "7\n\n", EINVAL, "4294967295\n"},
        {"s32", "-2147483648", 0, "-2147483648\n"},
        {"s32", "2147483647\n", 0, "2147483647\n"},
        {"s32", "2147483648", EINVAL, "2147483647\n"},
        {"s32", "-0x10", 0, "-16\n"},
        // A value the node's handler refuses is not taken.
        {"guarded", "50", 0, "50\n"},
        {"guarded", "101", EINVAL, "50\n"},
        // A sized value takes the bytes given, never more than it holds.
        {"blob", "ab", 0, "abyz"},
        {"blob", "12345", ENOMEM, "abyz"},
        // What the node's mode does not allow does not open.
        {"ro", "5", EACCES, "4\n"},
        {"text", "5", EACCES, "fixed\n"},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " <- " + c.text);
        std::string path = at(std::string("nexora/w/") + c.file);
        EXPECT_EQ(write_file(path, c.text), c.err);
        EXPECT_EQ(read_file(path), c.after);
    }
    // The driver's own variables took the accepted writes, through the node's handler.
    EXPECT_EQ(server_.ask("get u32"), "4294967295");
    EXPECT_EQ(server_.ask("get s32"), "-16");
    EXPECT_EQ(server_.ask("get guarded"), "50");
    EXPECT_EQ(server_.ask("get guarded_sets"), "2");
}

TEST_F(InfoFiles, RemovedNodesLeaveTheFileTree) {
    // An open file outlives its node without reaching it.
    int fd = open(at("nexora/gone/text").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(server_.ask("remove gone"), "ok");
    struct stat st;
    EXPECT_NE(stat(at("nexora/gone").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    char buf[32];
    EXPECT_LT(pread(fd, buf, sizeof buf, 0), 0);
    close(fd);
    EXPECT_EQ(server_.ask("remove odd"), "ok");
    EXPECT_EQ(server_.ask("key nexora.a/b.inside"), std::to_string(-ENOENT));

    // Unload takes the whole tree away.
    EXPECT_EQ(server_.ask("unload"), "ok");
    EXPECT_NE(stat(at("nexora").c_str(), &st), 0);
    EXPECT_TRUE(fs::is_directory(at("")));
}

// Readers of a file while its node goes away: each reading either sees the whole text or fails,
// and none reaches the node once it is gone.
TEST_F(InfoFiles, ReadersRaceTheRemovalOfTheirNode) {
    std::string path = at("nexora/race/text");
    constexpr int kReaders = 4;
    std::atomic<int> started{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            bool counted = false;
            for (int n = 0; n < 300; ++n) {
                int fd = open(path.c_str(), O_RDONLY);
                if (fd < 0) continue;
                char buf[64];
                ssize_t r = pread(fd, buf, sizeof buf, 0);
                close(fd);
                if (r >= 0 && std::string(buf, static_cast<size_t>(r)) != "stable text\n") wrong++;
                if (!counted) {
                    counted = true;
                    started++;
                }
            }
        });
    while (started.load() < kReaders) std::this_thread::yield();
    EXPECT_EQ(server_.ask("remove race"), "ok");
    for (auto &r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

}  // namespace
