// The control devices as user processes reach them: the driver loaded in this process over the
// host's file tree (mounted on a private root), pipelines on model boards registered as the board
// bring-up will register them, and zpn_client processes that open dev/zpn<N>, issue codes and
// poll, as the management library does.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/device.h"
#include "board/plug.h"
#include "channel/record.h"
#include "control/device.h"
#include "control/dispatch.h"
#include "ctl/hostctl_fs.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "devkit/util.h"
#include "support/host_test.h"

extern char **environ;

namespace ctltest {

// One zpn_client process; it is killed, if still running, when this goes.
class client {
  public:
    client() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const char *argv[] = {QTX_ZPN_CLIENT, nullptr};
        if (posix_spawn(&pid_, QTX_ZPN_CLIENT, &fa, nullptr, const_cast<char *const *>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~client() {
        if (to_ >= 0) close(to_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) close(from_);
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    bool running() const { return pid_ > 0; }

    // Sends a command without waiting for its answer.
    void send(const std::string &cmd) {
        std::string line = cmd + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) failed_ = true;
    }
    // The next answer, or "<none>" when none comes within real_ms (by default as long as a command
    // may take on a machine busy with other work; an answer that comes ends the wait at once).
    std::string answer(int real_ms = 120000) {
        for (int waited = 0; !failed_;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            if (waited >= real_ms) break;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                waited += 50;
                continue;
            }
            char buf[256];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) break;
            pending_.append(buf, static_cast<size_t>(n));
        }
        return "<none>";
    }
    std::string ask(const std::string &cmd) {
        send(cmd);
        return answer();
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool failed_ = false;
    std::string pending_;
};

inline std::string hex(u32 v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// "R E" as zpn_client answers an ioctl: the call's result and errno.
inline std::string failed_with(int err) { return "-1 " + std::to_string(err); }

// A pipeline of a model board, its device record and its channel, as the bring-up makes them.
struct pipeline {
    std::unique_ptr<qtxboard::plugged_board> board;
    std::unique_ptr<nexora_nand_device> dev;
    std::unique_ptr<nexora_channel> chan;
    bool registered = false;

    explicit pipeline(u32 number) {
        board = std::make_unique<qtxboard::plugged_board>();
        dev = std::make_unique<nexora_nand_device>();
        chan = std::make_unique<nexora_channel>();
        nexora_nand_device *d = dev.get();
        snprintf(d->name, sizeof d->name, "zpn%u", number);
        d->number = number;
        d->pdev = reinterpret_cast<kqtx_pci_dev *>(board->pci());
        snprintf(d->bus_name, sizeof d->bus_name, "%s", kqtx_pci_name(d->pdev));
        d->channel = chan.get();
        nexora_init_spin(&d->poll_lock, "qtx_poll");
        kqtx_poll_init(&d->poll_queue);
        chan->device = d;
        chan->ctl_lock_owner = -1;
    }

    // What the board monitor does when it raises an event, and what clears it.
    void raise_event(u32 bits) {
        nexora_spin_lock_irqsave(&dev->poll_lock);
        dev->event.pending |= bits;
        nexora_spin_unlock_irqrestore(&dev->poll_lock);
        kqtx_poll_wake(&dev->poll_queue);
    }
    void clear_events() {
        nexora_spin_lock_irqsave(&dev->poll_lock);
        dev->event.pending = 0;
        nexora_spin_unlock_irqrestore(&dev->poll_lock);
    }
    // The control lock as its command leaves it, and the minimal-mode word as bring-up sets it.
    void hold_lock(i32 key) {
        __atomic_store_n(&chan->ctl_lock_owner, key, __ATOMIC_SEQ_CST);
        __atomic_store_n(&chan->ctl_lock_count, 1, __ATOMIC_SEQ_CST);
    }
    void free_lock() {
        __atomic_store_n(&chan->ctl_lock_count, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&chan->ctl_lock_owner, -1, __ATOMIC_SEQ_CST);
    }
    void set_minimal(bool on) {
        __atomic_store_n(&dev->minimal_mode, on ? NEXORA_MINIMAL_MODE | 0x10u : 0u, __ATOMIC_SEQ_CST);
    }
};

// A test command, out of the driver's table: it writes the number of the device it reached (u32).
constexpr u32 kWhichDevice = 0x800468F2;

inline int which_device(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    return kqtx_copy_to_user(reinterpret_cast<void *>(arg), &dev->number, sizeof dev->number) ? -EFAULT : 0;
}

// While alive, the dispatcher searches the driver's table with kWhichDevice and these commands
// added, in code order. The tables are kept until the process ends: the host's service threads
// read them on behalf of clients whose answers reach the test through another process, an order
// the thread sanitizer cannot see.
class TestCommands {
  public:
    // With `keep`, only the driver's commands it keeps are in the table.
    explicit TestCommands(std::vector<nexora_control_cmd> extra = {}, bool (*keep)(u32 code) = nullptr) {
        auto t = std::make_unique<kept_table>();
        t->cmds = std::move(extra);
        const nexora_control_table &d = nexora_control_handlers;
        for (u32 i = 0; i < d.count; i++)
            if (!keep || keep(d.cmds[i].code)) t->cmds.push_back(d.cmds[i]);
        t->cmds.push_back({kWhichDevice, which_device});
        std::sort(t->cmds.begin(), t->cmds.end(), [](auto &a, auto &b) { return a.code < b.code; });
        t->table = {t->cmds.data(), static_cast<u32>(t->cmds.size())};
        __atomic_store_n(&nexora_control_table_in_use, &t->table, __ATOMIC_SEQ_CST);
        kept().push_back(std::move(t));
    }
    ~TestCommands() { __atomic_store_n(&nexora_control_table_in_use, &nexora_control_handlers, __ATOMIC_SEQ_CST); }
    TestCommands(const TestCommands &) = delete;
    TestCommands &operator=(const TestCommands &) = delete;

  private:
    struct kept_table {
        std::vector<nexora_control_cmd> cmds;
        nexora_control_table table{};
    };
    static std::vector<std::unique_ptr<kept_table>> &kept() {
        static std::vector<std::unique_ptr<kept_table>> tables;
        return tables;
    }
};

// The driver loaded over the file tree on a private root; the pipelines a test adds are
// unregistered and the driver unloaded at its end (control_fixture.cpp: the module's header and
// the protocol's are not included together).
class ControlTest : public qtxtest::HostTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A pipeline made and registered; the registration's result in *rc when asked for.
    pipeline &add(u32 number, int *rc = nullptr) {
        pipes_.push_back(std::make_unique<pipeline>(number));
        pipeline &p = *pipes_.back();
        int r = nexora_register_device(p.dev.get());
        p.registered = true;
        if (rc) *rc = r;
        return p;
    }
    void remove(pipeline &p) {
        nexora_unregister_device(p.dev.get());
        p.registered = false;
    }

    std::string node(const pipeline &p) const { return root_ + "/dev/" + p.dev->name; }

    // A client with the pipeline's node open.
    std::unique_ptr<client> open_client(const pipeline &p) {
        auto c = std::make_unique<client>();
        EXPECT_TRUE(c->running());
        EXPECT_EQ(c->ask("open " + node(p)), "0");
        return c;
    }

    std::string root_;
    bool loaded_ = false;
    char saved_include_[QTX_PARAM_STRING_LEN] = {};
    std::vector<std::unique_ptr<pipeline>> pipes_;
};

}  // namespace ctltest
