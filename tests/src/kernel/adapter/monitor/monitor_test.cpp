// The board monitor on model boards plugged into the loaded module, on a fast host clock: the
// sensor table it refreshes, thermal throttling that ramps and releases with its lines and fails
// the channel past the hard limit, an over-temperature alarm that wakes a poller of the control
// device, the slot power limit held by throttling with its event raised and cleared, its
// behaviour while a client holds the control lock, the LEDs on its tick, the board temperature it
// gives the usage record, and on a board with a management processor the usage reports, the
// nodes' sensor blocks and the fan check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_fixture.h"
#include "model_board.h"
#include "adapter/led/led.h"
#include "adapter/monitor/monitor.h"
#include "adapter/nvdata/nvdata.h"
#include "board/led.h"
#include "board/mgmt.h"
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

constexpr u64 kHostSecond = 1000000;
constexpr u64 kTb = 1000000000000ull;
constexpr u64 kRatedBytes = 17000 * kTb;  // the model's record: 17,000 TB
// The LED selector bytes of the patterns: idle (0, 0, 1, 0) and the beacon (1, 1, 1, 1).
constexpr u8 kLedsIdle = 0x11, kLedsBeacon = 0x54;

// A board whose management processor serves the sensors: the controller node (1.3) has
// temperature, voltage-and-current and fan records, the adapter node (1) takes usage reports
// when asked to.
board_desc processor_board(bool usage_reports) {
    board_desc d = chanboard::model_board(2, 7);
    d.mgmt.present = true;
    d.mgmt.nodes = qtxboard::default_mgmt_nodes();
    qtxboard::mgmt_node &ctl = d.mgmt.nodes[0];
    ctl.descriptor[3] |= 0x03;  // capabilities: voltage and current, temperature
    ctl.descriptor[5] |= 0x02;  // fans
    ctl.blocks[qtxboard::kMgmtTemps] = qtxboard::mgmt_sensor_records({{0x8C, 455}, {0x89, 402}});
    ctl.blocks[qtxboard::kMgmtSensors] = qtxboard::mgmt_sensor_records({{29, 12050}, {30, 1500}});
    ctl.blocks[qtxboard::kMgmtFans] = qtxboard::mgmt_sensor_records({{0, 3100}});
    if (usage_reports) d.mgmt.nodes[1].descriptor[5] |= 0x08;  // capability bit 19
    return d;
}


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

    // The usage record as its snapshot gives it: sampled now.
    static qtx_nvdata_body record(nexora_channel *c) {
        auto b = std::make_unique<qtx_nvdata_body>();
        EXPECT_EQ(qtx_nvdata_snapshot(c->device, b.get()), 0);
        return *b;
    }
    // Host microseconds pass while the test waits.
    static void host_wait(u64 usec) {
        const u64 end = nexora_getmicrotime() + usec;
        until([&] { return nexora_getmicrotime() > end; }, 60);
    }
    std::vector<u8> selectors() {
        std::vector<u8> out;
        for (const qtxboard::led_write &w : model().i2c().led_log())
            if (w.reg == qtxboard::kLedRegSelect) out.push_back(w.value);
        return out;
    }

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
    EXPECT_TRUE(until([&] { return write_throttle() > base + 31 * base; }));
    EXPECT_LE(write_throttle(), base + 32 * base);
    EXPECT_EQ(log_matching("zpn0: Thermal throttling activated (core ").size(), 1u);
    EXPECT_EQ(log_matching("please increase your BIOS fan speed settings").size(), 1u);
    // The board's page programs take longer while the register is up.
    EXPECT_GT(sensors().program_delay_usec(0), 0u);

    sensors().set_die_temperature(45);
    EXPECT_TRUE(until([&] { return write_throttle() == c->watch.smp.base[QTX_THR_WRITE]; }));
    EXPECT_TRUE(until([&] { return !log_matching("zpn0: Thermal throttling deactivated (core ").empty(); }));
    EXPECT_EQ(sensors().program_delay_usec(0), 0u);
    EXPECT_EQ(state(c), (u32)NEXORA_CHANNEL_RUNNING);
}

TEST_F(MonitorTest, PastTheHardLimitTheChannelShutsDown) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    sensors().set_die_temperature(95);
    EXPECT_TRUE(until([&] { return state(c) == NEXORA_CHANNEL_BAD; }));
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
    EXPECT_TRUE(until([&] { return write_throttle() > c->watch.smp.base[QTX_THR_WRITE] && sensors().power_mw() < 24750; }));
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
    // Upsets are still turned into their entities, at the end of every pass.
    nexora_spin_lock_irqsave(&c->intr->lock);
    c->intr->seu_single = 2;
    nexora_spin_unlock_irqrestore(&c->intr->lock);
    EXPECT_TRUE(until([&] { return __atomic_load_n(&c->upsets[0], __ATOMIC_RELAXED) == 2; }));
    // Every pass from here on began under the lock. Neither the sensors nor the LEDs are looked
    // at: a new board temperature and the beacon wait.
    const std::vector<u8> shown = selectors();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), kLedsIdle);
    model().i2c().set_board_temperature(-7);
    ASSERT_EQ(qtx_led_beacon(c, 1), 0);
    const u64 now = nexora_getmicrotime();
    EXPECT_TRUE(until([&] { return nexora_getmicrotime() > now + 3000000; }));
    EXPECT_EQ(write_throttle(), QTX_THROTTLE_HOLD);
    EXPECT_TRUE(log_matching("Thermal throttling activated").empty());
    EXPECT_EQ(selectors(), shown);
    EXPECT_EQ(text(c).find("deg_C    -7.0"), std::string::npos);

    sensors().set_die_temperature(45);
    __atomic_store_n(&c->ctl_lock_count, 0, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(until([&] { return write_throttle() == c->watch.smp.base[QTX_THR_WRITE]; }));
    EXPECT_TRUE(until([&] { return selectors().back() == kLedsBeacon; }));
    EXPECT_TRUE(until([&] { return text(c).find("deg_C    -7.0") != std::string::npos; }));
    ASSERT_EQ(qtx_led_beacon(c, 0), 0);
    EXPECT_TRUE(until([&] { return selectors().back() == kLedsIdle; }));
}

// The LEDs follow the board on the monitor's once-a-second tick: the beacon while the monitor
// runs, the fault pattern of a failed channel, and one write per change.
TEST_F(MonitorTest, TheLedsFollowTheBoardOnTheMonitorsTick) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(__atomic_load_n(&c->sw_flags, __ATOMIC_SEQ_CST) & QTX_SW_MONITOR_RUNNING);
    EXPECT_EQ(selectors(), std::vector<u8>{kLedsIdle}) << "bring-up's pattern, not written again while it holds";
    ASSERT_EQ(qtx_led_beacon(c, 1), 0);
    EXPECT_TRUE(until([&] { return selectors().back() == kLedsBeacon; }));
    ASSERT_EQ(qtx_led_beacon(c, 0), 0);
    EXPECT_TRUE(until([&] { return selectors().back() == kLedsIdle; }));
    host_wait(3 * kHostSecond);
    EXPECT_EQ(selectors(), (std::vector<u8>{kLedsIdle, kLedsBeacon, kLedsIdle}));
    // Past the hard limit the channel fails: LED 0 alone, lit.
    sensors().set_die_temperature(95);
    EXPECT_TRUE(until([&] { return state(c) == NEXORA_CHANNEL_BAD; }));
    EXPECT_TRUE(until([&] { return selectors().back() == 0x00; }));
}

// The lowest board temperature the monitor reads goes into the usage record's samples and from
// there into its temperature history.
TEST_F(MonitorTest, TheBoardTemperatureReachesTheUsageHistory) {
    nexora_channel *c = plug();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(qtx_nvdata_ready(c->device));
    model().i2c().set_board_temperature(31);
    EXPECT_TRUE(until([&] { return record(c).board_temp == 31; }));
    // The next temperature entry (26 seconds on) covers a period at 31 degrees.
    host_wait(27 * kHostSecond);
    const qtx_nvdata_body b = record(c);
    ASSERT_GT(b.temp_count, 0u);
    const qtx_nvdata_temp_entry &e = b.temp[b.temp_count - 1];
    EXPECT_EQ(e.board_max, 31);
    EXPECT_EQ(e.board_avg, 31);
}

// The pipeline's bytes written over its life go to the adapter node with the rated endurance's
// share still left, each time the figure moves.
TEST_F(MonitorTest, TheBytesWrittenAreReportedToTheManagementProcessor) {
    nexora_channel *c = plug(processor_board(true));
    ASSERT_NE(c, nullptr);
    qtxboard::mgmt_proc &mp = model().mgmt();
    const struct {
        u64 written;
        u8 left;  // per cent
    } cases[] = {
        {kTb, 100},                      // 0.005 % used rounds to none
        {kRatedBytes / 2, 50},           // 50 % used
        {kRatedBytes / 100 * 99, 1},     // 99 % used
        {kRatedBytes - 1, 0},            // 99.99 % rounds to all
        {kRatedBytes, 0},                // the rating reached
        {kRatedBytes + 5 * kTb, 0},      // and passed
    };
    for (const auto &k : cases) {
        qtx_nvdata_body b = record(c);
        b.phys_written = k.written;
        ASSERT_EQ(qtx_nvdata_set_active_history(c->device, &b), 0);
        std::vector<u8> last;
        EXPECT_TRUE(until([&] {
            const auto r = mp.usage_reports();
            if (r.empty()) return false;
            last = r.back();
            u64 w = 0;
            if (last.size() == 10) std::memcpy(&w, last.data(), 8);
            return w == k.written;
        })) << k.written;
        ASSERT_EQ(last.size(), 10u);
        EXPECT_EQ(last[8], k.left) << k.written;
        EXPECT_EQ(last[9], c->device->number);
    }
    // Every report went to the adapter node, and only when the figure moved.
    size_t reports = 0;
    for (const qtxboard::mgmt_frame &f : mp.received())
        if (f.header[2] == 3 && !f.payload.empty() && f.payload[0] == qtxboard::kMgmtUsage) {
            reports++;
            EXPECT_EQ(f.dst, std::vector<uint8_t>{1});
        }
    EXPECT_EQ(reports, std::size(cases));
    EXPECT_EQ(mp.usage_reports().size(), std::size(cases));
}

// On a board whose management processor serves the sensors, the monitor reads each node's
// blocks into the table, drops a block that stops answering, and tells a slow fan once; an
// adapter node that does not take usage reports gets none.
TEST_F(MonitorTest, AProcessorsBlocksFillTheSensorTableAndTheFanIsWatched) {
    nexora_channel *c = plug(processor_board(false));
    ASSERT_NE(c, nullptr);
    qtxboard::mgmt_proc &mp = model().mgmt();
    // The nodes' blocks come one after another over the processor's link.
    EXPECT_TRUE(until([&] { return text(c).find("rpm") != std::string::npos; }));
    const std::string t = text(c);
    EXPECT_NE(t.find("controller 0x8c junction         deg_C    45.5"), std::string::npos) << t;
    EXPECT_NE(t.find("controller 0x89 NAND_0           deg_C    40.2"), std::string::npos) << t;
    EXPECT_NE(t.find("volts    12.050"), std::string::npos) << t;
    EXPECT_NE(t.find("controller 0x00 fan0             rpm    3100.0"), std::string::npos) << t;
    EXPECT_EQ(c->watch.smp.fan_min_rpm, 2400u) << "the model's record";
    EXPECT_TRUE(log_matching("RPM less than minimum threshold").empty());

    mp.set_block({1, 3}, qtxboard::kMgmtFans, qtxboard::mgmt_sensor_records({{0, 1800}}));
    EXPECT_TRUE(until([&] { return !log_matching("Fan 1800 RPM less than minimum threshold 2400").empty(); }));
    // Later checks (every 5 seconds) find it slow again and say nothing for 12 hours.
    host_wait(16 * kHostSecond);
    EXPECT_EQ(log_matching("Fan 1800 RPM less than minimum threshold 2400").size(), 1u);
    EXPECT_EQ(log_matching("RPM less than minimum threshold").size(), 1u);

    // A block that answers nothing empties its cache.
    mp.set_block({1, 3}, qtxboard::kMgmtFans, {});
    EXPECT_TRUE(until([&] { return text(c).find("rpm") == std::string::npos; }));
    EXPECT_NE(text(c).find("junction"), std::string::npos);

    qtx_nvdata_body b = record(c);
    b.phys_written = 3 * kTb;
    ASSERT_EQ(qtx_nvdata_set_active_history(c->device, &b), 0);
    host_wait(3 * kHostSecond);
    EXPECT_TRUE(mp.usage_reports().empty());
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
