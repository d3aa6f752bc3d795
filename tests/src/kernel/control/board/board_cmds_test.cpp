// The board's environment through dev/zpn<N> of a model board the driver brought up, as a
// management process sees it: the thermal record against the model's system monitor, power
// monitor and slot rail, the sensor table and the board's power (from a board without and one with
// a management processor), the peaks restarted, the setpoints read and programmed into the model,
// an alarm simulation that raises its event and wakes a poller while the channel keeps running,
// and the beacon, seen in the LED controller's register log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/sysmon.h"
#include "board/i2c.h"
#include "board/led.h"
#include "board/mgmt.h"
#include "board/sensors.h"
#include "board_control.h"
#include "ctl/hostctl.h"
#include "qtx/zpn_ioctl.h"
#include "session.h"
#include "support/kthread.h"

namespace boardctl {
namespace {

using ctltest::failed_with;
using ctltest::hex;
using lebctl::kOk;
using lebctl::session;
using qtxboard::window;

constexpr u32 kCtlInterruptMask = 0x500;

// The record a client's buffer holds after its last command.
template <typename T>
T record_of(ctltest::client &c) {
    const std::string text = c.ask("bytes 0 " + std::to_string(sizeof(T)));
    T rec;
    std::memset(&rec, 0, sizeof rec);
    auto *out = reinterpret_cast<unsigned char *>(&rec);
    for (size_t i = 0; i < sizeof rec && 2 * i + 1 < text.size(); i++)
        out[i] = static_cast<unsigned char>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return rec;
}

zpn_thermal thermal(ctltest::client &c) {
    EXPECT_EQ(c.ask("ioctl " + hex(NEXORA_IOCTL_QUERY_THERMAL)), kOk);
    return record_of<zpn_thermal>(c);
}

// A SETPOINT request as the client sends it: "R E".
std::string setpoint(session &s, u32 id, u16 value, bool read_only, u32 alert_mask = 0) {
    s.clear();
    s.w32(0, id);
    s.w32(4, alert_mask);
    s.w16(22, value);
    s.put(24, {static_cast<u8>(read_only ? 1 : 0)});
    return s.send(NEXORA_IOCTL_SETPOINT);
}

// A management processor's list of 5-byte sensor records.
std::vector<uint8_t> records(const std::vector<std::pair<uint8_t, uint32_t>> &list) {
    std::vector<uint8_t> out;
    for (auto [id, v] : list) {
        out.push_back(id);
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return out;
}

class BoardCmdsTest : public BoardControlTest {
  protected:
    // The monitor's once-a-second sensor refresh and its 100 ms power samples come twenty times
    // faster.
    void quicken() { hostctl::clock_set_scale(20.0); }
};

// Every figure of the thermal record comes from where the board keeps it: the system monitor's raw
// registers, the power monitor's peaks and shunt, the 12 V rail of the sensor table that the
// monitor refreshes, the measured power, and the setpoints of the alarm logic.
TEST_F(BoardCmdsTest, ThermalRecordShowsTheBoardsReadings) {
    qtxboard::plugged_board &b = plug(model(1));
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    quicken();
    b.model().sensors().set_die_temperature(52);
    auto c = open_client("zpn0");

    // The rail appears once the monitor has read it, the measured power once its average settled.
    zpn_thermal t{};
    EXPECT_TRUE(qtxtest::until([&] {
        t = thermal(*c);
        return t.bus_mv != 0 && t.power_mw >= 8950;
    }));
    qtxboard::board &m = b.model();
    const u32 temp = m.peek(0, window::controller, QTX_SYSMON_TEMP);
    EXPECT_EQ(t.temp_raw, static_cast<u16>(temp));
    EXPECT_EQ(qtx_sysmon_temp_c(t.temp_raw), 52);
    EXPECT_EQ(t.temp_peak_raw, static_cast<u16>(temp >> 16));
    EXPECT_EQ(t.vccint_avg_raw, static_cast<u16>(m.peek(0, window::controller, QTX_SYSMON_CORE_VOLTAGE)));
    EXPECT_EQ(t.vccaux_avg_raw, static_cast<u16>(m.peek(0, window::controller, QTX_SYSMON_AUX_VOLTAGE)));
    const u32 core_mm = m.peek(0, window::controller, QTX_SYSMON_CORE_MINMAX);
    const u32 aux_mm = m.peek(0, window::controller, QTX_SYSMON_AUX_MINMAX);
    EXPECT_EQ(t.vccint_min_raw, static_cast<u16>(core_mm));
    EXPECT_EQ(t.vccint_peak_raw, static_cast<u16>(core_mm >> 16));
    EXPECT_EQ(t.vccaux_min_raw, static_cast<u16>(aux_mm));
    EXPECT_EQ(t.vccaux_peak_raw, static_cast<u16>(aux_mm >> 16));

    // The model draws 9 W on its 12.15 V rail: 741 mA, 1.48 mV across its 2 mOhm shunt.
    EXPECT_EQ(t.pm_present, 1);
    EXPECT_EQ(t.bus_mv, 12150);
    EXPECT_NEAR(t.current_ma, 741, 3);
    EXPECT_NEAR(t.power_mw, 9000, 60) << "the measured power";
    EXPECT_EQ(t.bus_peak1_mv, 12150);
    EXPECT_EQ(t.bus_peak2_mv, 12150);
    EXPECT_NEAR(t.shunt_uv, 1480, 10);
    EXPECT_NEAR(t.shunt_peak_uv[0], 1480, 10);
    EXPECT_NEAR(t.peak_power_mw, 9000, 30);

    EXPECT_EQ(t.throttle_reason, 0u);
    EXPECT_EQ(t.ctrl_setpoint, 85u);
    EXPECT_EQ(t.ctrl_throttle_start, 78u);
    EXPECT_EQ(t.nand_setpoint, 83u);
    EXPECT_EQ(t.nand_throttle_start, 78u);
    EXPECT_EQ(t.zero0, 0);
    EXPECT_EQ(t.zero1, 0u);

    // A failed first channel has no readings to give.
    __atomic_store_n(&dev->channel->chan_state.state, NEXORA_CHANNEL_BAD, __ATOMIC_SEQ_CST);
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_THERMAL)), failed_with(ENXIO));
    __atomic_store_n(&dev->channel->chan_state.state, NEXORA_CHANNEL_RUNNING, __ATOMIC_SEQ_CST);
}

// The power monitor's peaks are restarted at the present reading for the registers the mask
// names, and only for those.
TEST_F(BoardCmdsTest, SensorControlRestartsTheSelectedPeaks) {
    qtxboard::plugged_board &b = plug(model(1));
    ASSERT_NE(device("zpn0"), nullptr);
    auto c = open_client("zpn0");
    qtxboard::sensor_model &s = b.model().sensors();

    s.set_power_demand(15000);
    EXPECT_NEAR(thermal(*c).peak_power_mw, 15000, 40);
    s.set_power_demand(9000);
    s.set_bus_voltage(11800);
    zpn_thermal t = thermal(*c);
    EXPECT_NEAR(t.peak_power_mw, 15000, 40) << "a peak holds";
    EXPECT_EQ(t.bus_peak2_mv, 11800) << "the bus minimum follows the reading down";

    // Mask 0 restarts nothing; bit 2 the power peak alone.
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_SENSOR_CONTROL) + " 0 0"), kOk);
    EXPECT_NEAR(thermal(*c).peak_power_mw, 15000, 40);
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_SENSOR_CONTROL) + " 0 4"), kOk);
    t = thermal(*c);
    EXPECT_NEAR(t.peak_power_mw, 9000, 40);
    EXPECT_EQ(t.bus_peak2_mv, 11800);
    // An unreadable mask changes nothing.
    EXPECT_EQ(c->ask("bad " + hex(NEXORA_IOCTL_SENSOR_CONTROL)), failed_with(EFAULT));
}

// On a board whose sensors the management processor serves, the sensor table holds the
// temperature lists of its nodes, at most 64 of them in the table's order, and the board's power
// is the sum over the nodes that carry voltage and current sensors.
TEST_F(BoardCmdsTest, SensorsAndBoardPowerOfAManagementProcessorBoard) {
    qtxboard::board_desc d = model(1);
    d.mgmt.present = true;
    d.mgmt.nodes = qtxboard::default_mgmt_nodes();
    // Node 1.3, the controller: temperature and power sensors, 18 W on its list.
    qtxboard::mgmt_node &ctl = d.mgmt.nodes[0];
    ctl.descriptor[3] |= 0x3;
    std::vector<std::pair<uint8_t, uint32_t>> ctl_temps, adapter_temps;
    for (uint8_t i = 0; i < 40; i++) ctl_temps.push_back({static_cast<uint8_t>(0x80 + i % 0x16), 400u + i});
    for (uint8_t i = 0; i < 40; i++) adapter_temps.push_back({0x81, 300u + i});
    ctl.blocks[9] = records(ctl_temps);
    ctl.blocks[qtxboard::kMgmtSensors] = records({{29, 12000}, {30, 1500}});
    // Node 1, the adapter: temperatures only; its power list is not the board's.
    qtxboard::mgmt_node &adapter = d.mgmt.nodes[1];
    adapter.descriptor[3] |= 0x2;
    adapter.blocks[9] = records(adapter_temps);
    adapter.blocks[qtxboard::kMgmtSensors] = records({{29, 12000}, {30, 700}, {31, 12050}});
    plug(d);
    ASSERT_NE(device("zpn0"), nullptr);
    quicken();
    auto c = open_client("zpn0");

    zpn_sensor_table t{};
    EXPECT_TRUE(qtxtest::until([&] {
        EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_SENSORS)), kOk);
        t = record_of<zpn_sensor_table>(*c);
        return t.count == ZPN_SENSOR_MAX;
    }));
    // Node 1 (the adapter, kind 2) comes first, then the controller's first 24.
    for (u32 i = 0; i < ZPN_SENSOR_MAX; i++) {
        SCOPED_TRACE(i);
        const bool first = i < 40;
        const auto &want = first ? adapter_temps[i] : ctl_temps[i - 40];
        EXPECT_EQ(t.entry[i].node_kind, first ? 2 : 0);
        EXPECT_EQ(t.entry[i].sensor_id, want.first);
        EXPECT_EQ(t.entry[i].tenths_c, want.second);
        EXPECT_EQ(t.entry[i].zero[0] | t.entry[i].zero[1], 0);
    }

    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_BOARD_POWER) + " 0 77"), kOk);
    const zpn_board_power p = record_of<zpn_board_power>(*c);
    EXPECT_EQ(p.power_mw, 18000u);
    EXPECT_EQ(p.zero0, 0u) << "written whole";
}

// On a board without a processor the board's power is the power monitor's.
TEST_F(BoardCmdsTest, BoardPowerOfADirectlyReadBoard) {
    qtxboard::plugged_board &b = plug(model(1));
    ASSERT_NE(device("zpn0"), nullptr);
    auto c = open_client("zpn0");
    b.model().sensors().set_power_demand(12000);
    EXPECT_EQ(c->ask("ioctl " + hex(NEXORA_IOCTL_QUERY_BOARD_POWER)), kOk);
    EXPECT_NEAR(std::stoul(c->ask("word 4")), 12000u, 30u);
    EXPECT_EQ(c->ask("bad " + hex(NEXORA_IOCTL_QUERY_SENSORS)), failed_with(EFAULT));
}

// The supply windows are fixed and only read; the temperature alarm and the power monitor's
// critical limit are programmed into the board and read back; an id the command does not know is
// refused, with a line when it was to be set.
TEST_F(BoardCmdsTest, SetpointsAreReadAndSet) {
    qtxboard::plugged_board &b = plug(model(1));
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    auto c = open_client("zpn0");
    session s{*c};
    const std::string bus = dev->bus_name;

    const struct {
        u32 id;
        u16 low, high;
    } fixed[] = {{ZPN_SETPOINT_VCCINT, 20753, 22937}, {ZPN_SETPOINT_VCCAUX, 51882, 57344}, {0x80 | ZPN_SETPOINT_VCCINT, 20753, 22937}};
    size_t refusals = 0;
    for (const auto &f : fixed) {
        SCOPED_TRACE(f.id);
        EXPECT_EQ(setpoint(s, f.id, 0, true), kOk);
        EXPECT_EQ(s.r16(20), f.low);
        EXPECT_EQ(s.r16(22), f.high);
        EXPECT_EQ(setpoint(s, f.id, 1234, false), failed_with(EINVAL));
        EXPECT_EQ(qtxtest::log_matching(bus + ": Attempt to set a non-settable setpoint (0x").size(), ++refusals);
        EXPECT_FALSE(
            qtxtest::log_matching("non-settable setpoint (" + hex(f.id & 0x7F) + ").").empty());
    }
    EXPECT_EQ(setpoint(s, 0x20, 0, true), failed_with(EINVAL)) << "no such setpoint";

    // The temperature alarm: a code above the die's reading, so that it does not fire.
    const u16 code = static_cast<u16>(qtx_sysmon_temp_code(95));
    EXPECT_EQ(setpoint(s, ZPN_SETPOINT_TEMP, code, false), kOk);
    EXPECT_EQ(b.model().peek(0, window::controller, QTX_SYSMON_TEMP_ALARM) & 0xFFFFu, code);
    EXPECT_EQ(setpoint(s, ZPN_SETPOINT_TEMP, 0, true), kOk);
    EXPECT_EQ(s.r16(20), 35519);
    EXPECT_EQ(s.r16(22), code);
    EXPECT_EQ(s.r32(16), b.model().peek(0, window::controller, QTX_SYSMON_TEMP) & 0xFFFFu);
    EXPECT_EQ(s.r32(4), 0u) << "cleared";

    // The power limit: above the draw nothing alerts, below it the model's alert fires.
    qtxboard::sensor_model &sm = b.model().sensors();
    const int alerts = sm.power_alerts();
    EXPECT_EQ(setpoint(s, ZPN_SETPOINT_POWER, 24000, false), kOk);
    EXPECT_EQ(s.r16(22), 24000);
    EXPECT_EQ(s.r16(20), 0);
    EXPECT_NEAR(s.r32(16), 9000u, 30u) << "the board's power";
    EXPECT_EQ(sm.power_alerts(), alerts);
    EXPECT_EQ(setpoint(s, ZPN_SETPOINT_POWER, 6000, false), kOk);
    EXPECT_EQ(sm.power_alerts(), alerts + 1);
    EXPECT_EQ(setpoint(s, ZPN_SETPOINT_POWER, 0, true), kOk);
    EXPECT_EQ(s.r16(22), 6000) << "the stored setpoint";
    EXPECT_EQ(setpoint(s, ZPN_SETPOINT_POWER, 25000, false), kOk);
}

// An alarm simulation logs one line per alert with the status so far, raises the events and wakes
// a poller, and the channel goes on running with its alarm source served; id 0 without alerts to
// simulate reads the event record back.
TEST_F(BoardCmdsTest, AlarmSimulationRaisesEventsWithoutTakingTheChannelDown) {
    qtxboard::plugged_board &b = plug(model(1));
    nexora_nand_device *dev = device("zpn0");
    ASSERT_NE(dev, nullptr);
    auto poller = open_client("zpn0");
    auto c = open_client("zpn0");
    session s{*c};
    const std::string bus = dev->bus_name;
    EXPECT_EQ(poller->ask("poll 0"), "0");

    poller->send("poll 20000");
    EXPECT_EQ(setpoint(s, 0, 0, false, 0x1), kOk);
    EXPECT_NE(poller->answer(), "0") << "the poller woke";
    EXPECT_EQ(qtxtest::log_matching(bus + ": Setting alert temperature. completion record=0x15e").size(), 1u);
    EXPECT_EQ(setpoint(s, 0, 0, false, 0), kOk);
    zpn_device_event e = record_of<zpn_device_event>(*c);
    EXPECT_EQ(e.code, QTX_EVENT_TEMP);
    EXPECT_EQ(e.bits, QTX_EVENT_TEMP);
    EXPECT_EQ(e.value, b.model().peek(0, window::controller, QTX_SYSMON_TEMP) & 0xFFFFu);
    EXPECT_NE(e.time, 0u);

    // Every alert at once: the lines in their order, each event pending, the over-temperature
    // (served last) current.
    EXPECT_EQ(setpoint(s, 0, 0, false, 0x6F), kOk);
    EXPECT_TRUE(qtxtest::log_has_in_order({
        bus + ": Setting alert temperature. completion record=0x15e",
        bus + ": Setting alert vccint. completion record=0x35e",
        bus + ": Setting alert vccaux. completion record=0x75e",
        bus + ": Setting alert overtemp. completion record=0xf5e",
        bus + ": Setting alert vcap good. completion record=0x2f5e",
        bus + ": Setting alert vcap bad. completion record=0x3f5e",
    }));
    EXPECT_EQ(setpoint(s, 0, 0, false, 0), kOk);
    e = record_of<zpn_device_event>(*c);
    EXPECT_EQ(e.code, QTX_EVENT_OVERTEMP);
    EXPECT_EQ(e.bits & 0xFu, QTX_EVENT_TEMP | QTX_EVENT_CORE | QTX_EVENT_AUX | QTX_EVENT_OVERTEMP);
    EXPECT_EQ(e.bits & QTX_EVENT_CAPS_IN, QTX_EVENT_CAPS_IN) << "the model's capacitors are fitted";

    // A mask with the words at 8 or 16 set reads the record instead of simulating.
    s.clear();
    s.w32(4, 0x1);
    s.w64(8, 1);
    EXPECT_EQ(s.send(NEXORA_IOCTL_SETPOINT), kOk);
    EXPECT_EQ(s.r32(0), QTX_EVENT_OVERTEMP);

    // Nothing took the storage down, and the system monitor's alarms are still served.
    EXPECT_EQ(__atomic_load_n(&dev->channel->chan_state.state, __ATOMIC_SEQ_CST), NEXORA_CHANNEL_RUNNING);
    EXPECT_EQ(b.model().peek(0, window::controller, kCtlInterruptMask) & QTX_INTR_SYSMON, 0u);
    EXPECT_TRUE(qtxtest::log_matching("Shutting down channel").empty());
    EXPECT_TRUE(qtxtest::log_matching("disabling channel").empty());
    thermal(*c);
}

// The beacon is the board's: switched on and off and queried from any process, the caller's
// bytes after the request word left alone; on a board whose monitor does not run (minimal mode)
// the LED controller shows it at once.
TEST_F(BoardCmdsTest, BeaconSwitchesTheBoardsLeds) {
    {
        plug(model(1));
        ASSERT_NE(device("zpn0"), nullptr);
        auto a = open_client("zpn0"), other = open_client("zpn0");
        session s{*a}, q{*other};
        auto beacon = [](session &x, u32 request) {
            x.clear();
            x.w32(0, request);
            x.w32(4, 0xA5A5A5A5);
            const std::string rc = x.send(NEXORA_IOCTL_BEACON);
            EXPECT_EQ(x.r32(4), 0xA5A5A5A5u);
            return rc;
        };
        EXPECT_EQ(beacon(q, ZPN_BEACON_QUERY), kOk);
        EXPECT_EQ(q.r32(0), 0u);
        EXPECT_EQ(beacon(s, ZPN_BEACON_ON), kOk);
        EXPECT_EQ(beacon(q, ZPN_BEACON_QUERY), kOk);
        EXPECT_EQ(q.r32(0), 1u);
        EXPECT_EQ(beacon(s, 7), kOk) << "any other request is off";
        EXPECT_EQ(beacon(q, ZPN_BEACON_QUERY), kOk);
        EXPECT_EQ(q.r32(0), 0u);
        EXPECT_EQ(a->ask("bad " + hex(NEXORA_IOCTL_BEACON)), failed_with(EFAULT));
    }
    boards_.clear();

    qtxboard::board_desc d = model(1);
    d.i2c.eeproms[2].data[6] ^= 0xFF;  // a broken record: minimal mode
    qtxboard::plugged_board &b = plug(d);
    nexora_nand_device *dev = device("zpn1");
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(dev->minimal_mode & NEXORA_MINIMAL_MODE, 0u);
    auto c = open_client("zpn1");
    session s{*c};
    auto shown = [&] {
        u8 last = 0;
        for (const qtxboard::led_write &w : b.model().i2c().led_log())
            if (w.reg == qtxboard::kLedRegSelect) last = w.value;
        return last;
    };
    const u8 fault = shown();
    s.clear();
    s.w32(0, ZPN_BEACON_ON);
    EXPECT_EQ(s.send(NEXORA_IOCTL_BEACON), kOk);
    EXPECT_EQ(shown(), 0x54) << "every LED lit";
    s.clear();
    s.w32(0, ZPN_BEACON_OFF);
    EXPECT_EQ(s.send(NEXORA_IOCTL_BEACON), kOk);
    EXPECT_EQ(shown(), fault);
}

}  // namespace
}  // namespace boardctl
