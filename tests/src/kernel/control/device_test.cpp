// The device list and the control devices: registration order and minors, the nodes under dev/,
// open, unregistration, poll on the device's events, the refusal of other users, and the
// system-shutdown hook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "adapter/layer.h"
#include "control_fixture.h"
#include "fs_internal.h"

namespace ctltest {
namespace {

class DeviceTest : public ControlTest {};

// A code whose handler reads nothing and answers -EINVAL, in any mode but lock mode.
constexpr u32 kRefusedCommand = 0x8008688A;

TEST_F(DeviceTest, PipelinesAreListedNewestFirstWithMinorsFromTheTop) {
    TestCommands t;
    int rc0 = 1, rc1 = 1;
    pipeline &p0 = add(0, &rc0);
    pipeline &p1 = add(1, &rc1);
    ASSERT_EQ(rc0, 0);
    ASSERT_EQ(rc1, 0);
    EXPECT_EQ(nexora_nand_get_first(), p1.dev.get());
    EXPECT_EQ(nexora_nand_get_next(p1.dev.get()), p0.dev.get());
    EXPECT_EQ(nexora_nand_get_next(p0.dev.get()), nullptr);
    EXPECT_EQ(p0.dev->misc.minor, 254u);
    EXPECT_EQ(p1.dev->misc.minor, 253u);

    // Each node is its administrator's and opens its own pipeline.
    for (pipeline *p : {&p0, &p1}) {
        struct stat st;
        ASSERT_EQ(stat(node(*p).c_str(), &st), 0) << node(*p);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        auto c = open_client(*p);
        EXPECT_EQ(c->ask("ioctl " + hex(kWhichDevice)), "0 0");
        EXPECT_EQ(c->ask("word 0"), std::to_string(p->dev->number));
    }
}

long no_ioctl(host_file *, unsigned int, unsigned long) { return -ENOTTY; }
const host_file_ops kOtherOps = {nullptr, nullptr, no_ioctl, nullptr};

// Devices of someone else on misc minors, removed when this goes.
struct other_device {
    std::string name;
    host_miscdev misc{};
};
struct other_devices {
    std::vector<std::unique_ptr<other_device>> devs;
    void take(u32 first, u32 last) {
        for (u32 m = first; m >= last; m--) {
            auto d = std::make_unique<other_device>();
            d->name = "other" + std::to_string(m);
            d->misc.minor = m;
            d->misc.name = d->name.c_str();
            d->misc.fops = &kOtherOps;
            EXPECT_EQ(host_misc_register(&d->misc), 0);
            devs.push_back(std::move(d));
        }
    }
    ~other_devices() {
        for (auto &d : devs) host_misc_deregister(&d->misc);
    }
};

TEST_F(DeviceTest, TakenMinorsAreSkippedAndWithNoneLeftTheDeviceStaysListedWithoutANode) {
    other_devices others;
    others.take(254, 254);
    int rc = 1;
    pipeline &p0 = add(0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p0.dev->misc.minor, 253u);

    others.take(252, 1);
    pipeline &p1 = add(1, &rc);
    EXPECT_EQ(rc, -EBUSY);
    EXPECT_EQ(qtxtest::log_matching(std::string(p1.dev->bus_name) + " Unable to initialize misc device 'zpn1'").size(), 1u);
    EXPECT_EQ(nexora_nand_get_first(), p1.dev.get());
    struct stat st;
    EXPECT_NE(stat(node(p1).c_str(), &st), 0);
    // Its unregistration has no control device to remove and still unlinks it.
    remove(p1);
    EXPECT_EQ(nexora_nand_get_first(), p0.dev.get());
}

TEST_F(DeviceTest, AMinorOfNoListedDeviceDoesNotOpen) {
    kqtx_inode inode{(KQTX_MISC_MAJOR << KQTX_MINOR_BITS) | 254u};
    kqtx_file file{};
    EXPECT_EQ(nexora_control_open(&inode, &file), -ENODEV);
    EXPECT_EQ(file.private_data, nullptr);
    EXPECT_EQ(qtxtest::log_matching("qtxerr Can't map misc device minor 254 to nexora_nand_device").size(), 1u);
    EXPECT_STREQ(nexora_nand_get_bus_name(nullptr), "zpn??");
    EXPECT_STREQ(nexora_nand_get_dev_name(nullptr), "zpn??");
}

TEST_F(DeviceTest, UnregistrationRemovesTheNodeAndEndsTheOpenFiles) {
    pipeline &p = add(0);
    auto c = open_client(p);
    EXPECT_EQ(c->ask("ioctl " + hex(kRefusedCommand)), failed_with(EINVAL));
    remove(p);
    EXPECT_EQ(qtxtest::log_matching(std::string(p.dev->bus_name) + ": destroying device 0").size(), 1u);
    EXPECT_EQ(nexora_nand_get_first(), nullptr);
    EXPECT_EQ(p.dev->list.next, &p.dev->list);
    EXPECT_EQ(c->ask("ioctl " + hex(kRefusedCommand)), failed_with(ENODEV));
    EXPECT_EQ(c->ask("open " + node(p)), "-" + std::to_string(ENOENT));
}

// Open walks the list while another pipeline comes and goes, its record freed after each
// unregistration: the walk never reads a freed record (the sanitizers see it if it does).
TEST_F(DeviceTest, OpenRacingWithUnregistrationOfAnotherDevice) {
    pipeline &stable = add(0);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; i < 200; i++) {
            auto d = std::make_unique<nexora_nand_device>();
            snprintf(d->name, sizeof d->name, "zpn%d", 1 + i);
            d->number = 1 + i;
            nexora_init_spin(&d->poll_lock, "qtx_poll");
            kqtx_poll_init(&d->poll_queue);
            EXPECT_EQ(nexora_register_device(d.get()), 0);
            nexora_unregister_device(d.get());
        }
        stop = true;
    });
    kqtx_inode inode{(KQTX_MISC_MAJOR << KQTX_MINOR_BITS) | stable.dev->misc.minor};
    int opens = 0;
    while (!stop) {
        kqtx_file file{};
        ASSERT_EQ(nexora_control_open(&inode, &file), 0);
        EXPECT_EQ(file.private_data, stable.dev.get());
        opens++;
    }
    churn.join();
    EXPECT_GT(opens, 0);
}

TEST_F(DeviceTest, PollIsReadableWhileAnEventIsPendingAndWakesWhenOneIsRaised) {
    pipeline &p = add(0);
    auto c = open_client(p);
    EXPECT_EQ(c->ask("poll 0"), "0");
    c->send("poll 20000");
    // The poller waits on the device's queue before the event comes.
    bool waiting = false;
    for (int i = 0; i < 20000 && !waiting; i++) {
        waiting = host_waitq_active(&p.dev->poll_queue.wq);
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiting);
    p.raise_event(8);
    EXPECT_EQ(c->answer(), std::to_string(POLLIN | POLLPRI)) << "the raised event wakes the poller";
    EXPECT_TRUE(is_nand_device_event_set(p.dev.get()));
    EXPECT_EQ(c->ask("poll 0"), std::to_string(POLLIN | POLLPRI)) << "still pending, still readable";
    EXPECT_EQ(c->ask("poll 20000"), std::to_string(POLLIN | POLLPRI));
    p.clear_events();
    EXPECT_FALSE(is_nand_device_event_set(p.dev.get()));
    EXPECT_EQ(c->ask("poll 0"), "0");
}

constexpr unsigned kOtherUid = 65534;

TEST_F(DeviceTest, AnotherUserIsRefused) {
    ASSERT_NE(geteuid(), kOtherUid);
    EXPECT_TRUE(hostfs::device_caller_allowed(0));
    EXPECT_TRUE(hostfs::device_caller_allowed(geteuid()));
    EXPECT_FALSE(hostfs::device_caller_allowed(kOtherUid));
    if (geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";

    pipeline &p = add(0);
    const std::string eacces = "-" + std::to_string(EACCES);
    client stranger;
    EXPECT_EQ(stranger.ask("setuid " + std::to_string(kOtherUid)), "0");
    EXPECT_EQ(stranger.ask("open " + node(p)), eacces);
    // A file opened by root and kept across a change of user serves that user no more.
    auto kept = open_client(p);
    EXPECT_EQ(kept->ask("setuid " + std::to_string(kOtherUid)), "0");
    EXPECT_EQ(kept->ask("ioctl " + hex(kRefusedCommand)), failed_with(EACCES));
    // The administrator still is served.
    auto admin = open_client(p);
    EXPECT_EQ(admin->ask("ioctl " + hex(kRefusedCommand)), failed_with(EINVAL));
}

struct shutdown_calls {
    std::atomic<int> calls{0};
} g_shutdowns;

int shutdown_ok(nexora_nand_device *) {
    g_shutdowns.calls++;
    return 0;
}
int shutdown_fails(nexora_nand_device *) {
    g_shutdowns.calls++;
    return 5;
}

TEST_F(DeviceTest, ShutdownRunsEveryDevicesOperationPastAFailure) {
    nexora_device_ops ok = {shutdown_ok, nullptr};
    nexora_device_ops fails = {shutdown_fails, nullptr};
    nexora_device_ops none = {nullptr, nullptr};
    g_shutdowns.calls = 0;
    add(0).dev->ops = &ok;
    add(1).dev->ops = &fails;  // walked first: the newest
    add(2).dev->ops = &none;
    add(3);
    EXPECT_EQ(nexora_do_shutdown(), 0);
    EXPECT_EQ(g_shutdowns.calls, 2);
    EXPECT_EQ(qtxtest::log_matching("qtxerr device zpn1 shut down with code 5...").size(), 1u);
    EXPECT_TRUE(qtxtest::log_matching("device zpn0 shut down").empty());
}

}  // namespace
}  // namespace ctltest
