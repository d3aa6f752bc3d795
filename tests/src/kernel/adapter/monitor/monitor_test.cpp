// The board monitor on model boards plugged into the loaded module, on a fast host clock: the
// sensor table it refreshes, thermal throttling that ramps and releases with its lines and fails
// the channel past the hard limit, an over-temperature alarm that wakes a poller of the control
// device, the slot power limit held by throttling with its event raised and cleared, and its
// behaviour while a client holds the control lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_fixture.h"
#include "model_board.h"
#include "adapter/monitor/monitor.h"
#include "adapter/sensors/sensors.h"
#include "adapter/sysmon.h"
#include "adapter/throttle.h"
#include "board/plug.h"
#include "board/sensors.h"
#include "channel/record.h"
#include "channel/service.h"
#include "ctl/hostctl.h"
#include "ctl/hostctl_fs.h"
#include "ctl/hostctl_mem.h"
#include "ctl/hostctl_module.h"
#include "host/wait.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "support/host_test.h"
#include "support/kthread.h"
#include "support/param_snapshot.h"

namespace {

using qtxboard::board_desc;
using qtxboard::plugged_board;
using qtxtest::log_matching;
using qtxtest::until;


class MonitorTest : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        params_.take();
        std::string error;
        ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, QTX_MODULE_PARAM_COUNT, &error)) << error;
        char tmpl[] = "/tmp/qtx-smp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = std::filesystem::canonical(tmpl).string();
        ASSERT_TRUE(hostctl::fs_start(root_, &error)) << error;
        threads_ = hostctl::live_threads();
        std::vector<std::string> all = {"max_requests=32", "pellark_load_eb_map=0"};
        ASSERT_TRUE(hostctl::module_params_set(all, &error)) << error;
        hostctl::clock_set_scale(20.0);
        ASSERT_EQ(init_module(), 0);
    }
    void TearDown() override {
        board_.reset();
        cleanup_module();
        hostctl::clock_set_scale(1.0);
        EXPECT_EQ(hostctl::live_threads(), threads_);
        hostctl::fs_stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        std::string error;
        hostctl::module_params_bind(nullptr, 0, &error);
        params_.restore();
        HostTest::TearDown();
    }

    // Plugs the board and waits for its monitor's first sensor refresh.
    nexora_channel *plug(board_desc d = chanboard::model_board(2, 7)) {
        d.generation = 3;
        d.device = static_cast<uint16_t>(3 << 4 | 1);
        board_ = std::make_unique<plugged_board>(d);
        nexora_nand_device *dev = nexora_nand_get_first();
        EXPECT_NE(dev, nullptr);
        if (!dev) return nullptr;
        EXPECT_EQ(dev->minimal_mode, 0u);
        nexora_channel *c = dev->channel;
        EXPECT_NE(hostctl::find_thread("zpn0-smp"), nullptr);
        EXPECT_TRUE(until([&] { return text(c).find("junction") != std::string::npos; }));
        return c;
    }
    qtxboard::board &model() { return board_->model(); }
    qtxboard::sensor_model &sensors() { return model().sensors(); }
    u32 write_throttle() { return sensors().throttle(0, qtxboard::kCtlWriteThrottle); }
    static std::string text(nexora_channel *c) {
        std::string s(16 * 1024, '\0');
        s.resize(qtx_sensors_format(c, s.data(), static_cast<u32>(s.size())));
        return s;
    }
    static nexora_dev_event event(nexora_channel *c) {
        nexora_nand_device *d = c->device;
        nexora_spin_lock_irqsave(&d->poll_lock);
        nexora_dev_event e = d->event;
        nexora_spin_unlock_irqrestore(&d->poll_lock);
        return e;
    }
    static u32 state(nexora_channel *c) { return __atomic_load_n(&c->chan_state.state, __ATOMIC_SEQ_CST); }

    param_snapshot params_;
    std::string root_;
    std::unique_ptr<plugged_board> board_;
    int threads_ = 0;
};

TEST_F(MonitorTest, TheSensorTableFollowsTheBoard) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    model().i2c().set_board_temperature(-3);
    sensors().set_power_demand(12150);
    EXPECT_TRUE(until([&] { return text(c).find("deg_C    -3.0") != std::string::npos; }));
    EXPECT_TRUE(until([&] { return text(c).find("amps      0.999") != std::string::npos; }));
    const std::string t = text(c);
    EXPECT_EQ(t.rfind("Node       ID   Name             Units    Value\n"
                      "controller 0x80 board            deg_C    -3.0  \n"
                      "fpga       0x8c junction         deg_C    45.",
                      0),
              0u)
        << t;
    EXPECT_NE(t.find("adapter    0x1d 12.0V            volts    12.150\n"
                     "adapter    0x1e 12.0V            amps      0.999\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(qtx_sensor_temp_first_c(c), -3);
}

TEST_F(MonitorTest, ThermalThrottlingRampsAndReleases) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    // The write throttle register is the program time the configuration gave the controller.
    const u32 base = c->watch.smp.base[QTX_THR_WRITE];
    ASSERT_GT(base, 0u);
    EXPECT_EQ(write_throttle(), base);
    EXPECT_EQ(sensors().program_delay_usec(0), 0u);
    // Core setpoint 85: the ramp runs from 78 to 87 degrees of the average; at 86 it asks for
    // 32 times the base.
    sensors().set_die_temperature(86);
    EXPECT_TRUE(until([&] { return write_throttle() > base + 31 * base; }, 30));
    EXPECT_LE(write_throttle(), base + 32 * base);
    EXPECT_EQ(log_matching("zpn0: Thermal throttling activated (core ").size(), 1u);
    EXPECT_EQ(log_matching("please increase your BIOS fan speed settings").size(), 1u);
    // The board's page programs take longer while the register is up.
    EXPECT_GT(sensors().program_delay_usec(0), 0u);

    sensors().set_die_temperature(45);
    EXPECT_TRUE(until([&] { return write_throttle() == c->watch.smp.base[QTX_THR_WRITE]; }, 30));
    EXPECT_TRUE(until([&] { return !log_matching("zpn0: Thermal throttling deactivated (core ").empty(); }));
    EXPECT_EQ(sensors().program_delay_usec(0), 0u);
    EXPECT_EQ(state(c), (u32)NEXORA_CHANNEL_RUNNING);
}

TEST_F(MonitorTest, PastTheHardLimitTheChannelShutsDown) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    sensors().set_die_temperature(95);
    EXPECT_TRUE(until([&] { return state(c) == NEXORA_CHANNEL_BAD; }, 30));
    EXPECT_EQ(log_matching("zpn0: Core temperature (").size(), 1u);
    EXPECT_EQ(log_matching("C) over maximum (86 C) - disabling channel.").size(), 1u);
}

TEST_F(MonitorTest, AnOverTemperatureAlarmWakesThePoller) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    ctltest::client cl;
    ASSERT_TRUE(cl.running());
    ASSERT_EQ(cl.ask("open " + root_ + "/dev/zpn0"), "0");
    EXPECT_EQ(cl.ask("poll 0"), "0");
    cl.send("poll 20000");
    EXPECT_TRUE(until([&] { return host_waitq_active(&c->device->poll_queue.wq); }));
    sensors().set_die_temperature(126);
    EXPECT_EQ(cl.answer(), std::to_string(POLLIN | POLLPRI));
    EXPECT_TRUE(until([&] { return state(c) == NEXORA_CHANNEL_BAD; }));
    const nexora_dev_event e = event(c);
    EXPECT_EQ(e.code, QTX_EVENT_OVERTEMP);
    EXPECT_EQ(e.pending, QTX_EVENT_TEMP | QTX_EVENT_OVERTEMP);
    EXPECT_EQ(e.low, 51124u);
    EXPECT_EQ(e.high, 51776u);
    EXPECT_EQ(log_matching("zpn0: WARNING: Overtemperature detected (126 C).").size(), 1u);
    // A real alarm leaves the system monitor's interrupt masked.
    EXPECT_TRUE(model().peek(0, qtxboard::window::controller, QTX_NAND_INTR_MASK) & QTX_INTR_SYSMON);
}

TEST_F(MonitorTest, TheSlotPowerLimitIsHeldByThrottling) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    nexora_nand_device *dev = c->device;
    ASSERT_EQ(dev->power_monitor_present, 1);
    ASSERT_EQ(dev->power_limiting, 1);
    EXPECT_EQ(dev->power_limit_mw, 24750u);
    EXPECT_EQ(log_matching("PCIe power monitor: enabled (master), limit 24.750 watts").size(), 1u);
    EXPECT_EQ(sensors().power_alerts(), 0);

    sensors().set_power_demand(30000);
    EXPECT_TRUE(until([&] { return event(c).code == QTX_EVENT_POWER; }));
    const nexora_dev_event e = event(c);
    EXPECT_TRUE(e.pending & QTX_EVENT_POWER);
    EXPECT_GE(e.value, 29900u);
    EXPECT_EQ(e.high, 24600u);
    // Throttled, the board draws under its limit.
    EXPECT_TRUE(until([&] { return write_throttle() > c->watch.smp.base[QTX_THR_WRITE] && sensors().power_mw() < 24750; }, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int over = 0, samples = 0;
    for (; samples < 50; samples++) {
        if (sensors().power_mw() > 25500) over++;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(over, samples / 5) << "the draw stays near the limit, far from the 30 W asked";
    EXPECT_GT(write_throttle(), c->watch.smp.base[QTX_THR_WRITE]);

    sensors().set_power_demand(9000);
    // The level decays to 0 and the event goes with it.
    EXPECT_TRUE(until([&] { return (event(c).pending & QTX_EVENT_POWER) == 0; }, 60));
    EXPECT_EQ(event(c).code, 0u);
    EXPECT_TRUE(until([&] { return write_throttle() == c->watch.smp.base[QTX_THR_WRITE]; }));
}

TEST_F(MonitorTest, UnderTheControlLockTheThrottleRegistersAreLeftAlone) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    // What the control lock does when a client takes it: the count, then the hold-off under the
    // board's request mutex.
    nexora_mutex *vart = qtx_smp_request_lock(c);
    ASSERT_NE(vart, nullptr);
    __atomic_store_n(&c->ctl_lock_count, 1, __ATOMIC_SEQ_CST);
    nexora_mutex_lock(vart);
    qtx_nand_reg_write(c->regs, QTX_REG_WRITE_THROTTLE, QTX_THROTTLE_HOLD);
    __atomic_store_n(&c->watch.smp.applied[QTX_THR_WRITE][QTX_SRC_THERMAL], QTX_THROTTLE_HOLD, __ATOMIC_RELAXED);
    nexora_mutex_unlock(vart);
    sensors().set_die_temperature(86);
    // Upsets are still turned into their entities.
    nexora_spin_lock_irqsave(&c->intr->lock);
    c->intr->seu_single = 2;
    nexora_spin_unlock_irqrestore(&c->intr->lock);
    EXPECT_TRUE(until([&] { return __atomic_load_n(&c->upsets[0], __ATOMIC_RELAXED) == 2; }));
    const u64 now = nexora_getmicrotime();
    EXPECT_TRUE(until([&] { return nexora_getmicrotime() > now + 3000000; }));
    EXPECT_EQ(write_throttle(), QTX_THROTTLE_HOLD);
    EXPECT_TRUE(log_matching("Thermal throttling activated").empty());

    sensors().set_die_temperature(45);
    __atomic_store_n(&c->ctl_lock_count, 0, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(until([&] { return write_throttle() == c->watch.smp.base[QTX_THR_WRITE]; }));
}

TEST_F(MonitorTest, StopAndStartBelongToTheMaster) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    // A second stop finds the stop flag set and returns at once.
    qtx_smp_thread_stop(c);
    EXPECT_EQ(hostctl::find_thread("zpn0-smp"), nullptr);
    EXPECT_FALSE(__atomic_load_n(&c->sw_flags, __ATOMIC_SEQ_CST) & QTX_SW_MONITOR_RUNNING);
    qtx_smp_thread_stop(c);
    // Another pipeline's start and stop do nothing.
    auto other = std::make_unique<nexora_channel>();
    other->master = c;
    other->device = c->device;
    EXPECT_EQ(qtx_smp_thread_start(other.get()), 0);
    EXPECT_EQ(hostctl::find_thread("zpn0-smp"), nullptr);
    qtx_smp_thread_stop(other.get());
}

}  // namespace
