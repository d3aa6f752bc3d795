// The system monitor's alarm service on a channel brought up on the model: real alarms fail the
// channel and raise their device event with its thresholds, spurious ones are logged and change
// nothing, each alarm judged on its own, the source masked only after a real alarm; the
// capacitor alert re-arms the window of what it found; and alarm codes that read back as their
// setpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_channel.h"
#include "adapter/monitor/monitor.h"
#include "adapter/sysmon.h"
#include "board/sensors.h"
#include "channel/fail.h"
#include "channel/service.h"

namespace {

using namespace chanboard;
using qtxtest::log_matching;

// Drives the alarm handler with a chosen status word after setting the model's sensors, then
// checks what it left behind: channel state, interrupt mask, device event record, alarm registers
// and log lines. Each alarm case clears the log and builds a fresh Alarmed, so a channel failed or
// a source masked by one case cannot affect the next. The code conversions are checked without a
// board, the start-up test brings up its own channel because the setpoint must be in place before
// init, and the address-line cases feed strings to a collector on a zeroed channel.
class SysmonTest : public BoardChannelTest {};

// A channel brought up on its board, with the device's poll lock and queue as bring-up makes
// them.
struct Alarmed {
    BoardChannel b;
    // The lock and queue are made before init, so an event raised during bring-up finds them
    // ready. EXPECT is used because a gtest ASSERT returns from its function, which a constructor
    // does not allow; a failed init is reported and the case carries on.
    Alarmed() {
        nexora_init_spin(&b.dev()->poll_lock, "qtx_poll");
        kqtx_poll_init(&b.dev()->poll_queue);
        EXPECT_EQ(b.init(), 0);
        // As the worker start does: failures are carried out at once from here.
        qtx_chan_fail_deferral_end(b.chan());
    }
    // The channel is finished while the poll lock still exists, since an event raised on the way
    // down would need it.
    ~Alarmed() {
        b.finish();
        nexora_destroy_spin(&b.dev()->poll_lock);
    }
    nexora_channel *chan() { return b.chan(); }
    qtxboard::sensor_model &sensors() { return b.model().sensors(); }
    bool masked() { return b.model().peek(0, qtxboard::window::controller, QTX_NAND_INTR_MASK) & QTX_INTR_SYSMON; }
    u32 reg(u32 r) { return b.model().peek(0, qtxboard::window::controller, r); }
    // Copies the whole record under the poll lock, so that code, pending and thresholds belong to
    // the same moment when they are compared later.
    nexora_dev_event event() {
        nexora_spin_lock_irqsave(&b.dev()->poll_lock);
        nexora_dev_event e = b.dev()->event;
        nexora_spin_unlock_irqrestore(&b.dev()->poll_lock);
        return e;
    }
};

TEST(SysmonCodes, AnAlarmCodeReadsBackAsItsSetpoint) {
    for (u32 t = 0; t <= 125; t++) {
        SCOPED_TRACE(t);
        const u32 code = qtx_sysmon_temp_code(t);
        // A code occupies bits 6 to 15 only, so codes move in steps of 64 raw counts.
        EXPECT_EQ(code & ~0xFFC0u, 0u);
        EXPECT_EQ(qtx_sysmon_temp_c(code), static_cast<int>(t));
        // The model's die at the setpoint reaches the code; a degree below does not.
        EXPECT_GE(qtxboard::sysmon_temp_raw(static_cast<int>(t)), code);
        // Rounding the code down too far would let the previous degree reach it and fail here,
        // while rounding it up too far fails the check above. For t = 0 this asks the model for -1
        // C.
        EXPECT_LT(qtxboard::sysmon_temp_raw(static_cast<int>(t) - 1), code);
    }
    EXPECT_EQ(qtx_sysmon_millivolts(21845), 999);
    EXPECT_EQ(qtx_sysmon_cap_millivolts(22000), 335);
}

TEST_F(SysmonTest, AlarmsAreJudgedOneByOne) {
    struct alarm_case {
        const char *what;
        int die_c;
        uint16_t core, aux;
        u32 status;
        // With 1 the reading must bear the alarm out; with 0 the alarm is taken as real whatever
        // the reading. The first two rows differ only in this: 80 C against a trigger of 85 C is
        // spurious with 1 and fails the channel with 0.
        int check;
        bool fails;
        u32 code;      // the event left current (0: none)
        // Gathers the bits of every event raised, where code keeps a single one. In the last row
        // aux is handled before temperature, so code ends as TEMP while pending holds AUX and
        // TEMP.
        u32 pending;
        std::vector<std::string> lines;
    } cases[] = {
        {"temperature under the setpoint", 80, 21845, 54613, QTX_ALARM_TEMP, 1, false, 0, 0,
         {"Warning: Thermal spurious intr (Actual=80 C Trigger=85 C)."}},
        {"the setpoint command names it", 80, 21845, 54613, QTX_ALARM_TEMP, 0, true, QTX_EVENT_TEMP, QTX_EVENT_TEMP,
         {"WARNING: Temperature is too high (80 C).", "Thermal irq - 1"}},
        {"at the setpoint", 85, 21845, 54613, QTX_ALARM_TEMP, 1, true, QTX_EVENT_TEMP, QTX_EVENT_TEMP,
         {"WARNING: Temperature is too high (85 C)."}},
        {"over-temperature", 126, 21845, 54613, QTX_ALARM_OVERTEMP, 1, true, QTX_EVENT_OVERTEMP, QTX_EVENT_OVERTEMP,
         {"WARNING: Overtemperature detected (126 C).", "Thermal irq - 2"}},
        {"over-temperature under 125", 100, 21845, 54613, QTX_ALARM_OVERTEMP, 1, false, 0, 0,
         {"Warning: Overtemperature spurious intr (Actual=100 C Trigger=125 C)."}},
        {"a spurious aux alarm keeps no real core alarm from acting", 45, 20000, 54613, QTX_ALARM_AUX | QTX_ALARM_CORE, 1,
         true, QTX_EVENT_CORE, QTX_EVENT_CORE,
         {"Warning: Voltage 'aux' spurious intr.", "Warning: Voltage 'core' is out of spec. Shutting down channel.",
          "Warning: Voltage 'core' min/max/cval : 914/999/914 mV"}},
        {"supplies in their windows", 45, 21845, 54613, QTX_ALARM_AUX | QTX_ALARM_CORE, 1, false, 0, 0,
         {"Voltage 'aux' spurious intr.", "Voltage 'core' spurious intr."}},
        {"both real", 45, 21845, 60000, QTX_ALARM_AUX | QTX_ALARM_TEMP, 0, true, QTX_EVENT_TEMP,
         QTX_EVENT_AUX | QTX_EVENT_TEMP, {"Voltage 'aux' is out of spec", "Temperature is too high (45 C)"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        hostctl::log_clear();
        Alarmed a;
        // The readings change only after bring-up, so an out-of-range die or supply cannot disturb
        // init itself.
        a.sensors().set_die_temperature(k.die_c);
        a.sensors().set_core_voltage(k.core);
        a.sensors().set_aux_voltage(k.aux);
        qtx_sysmon_interrupt(a.chan(), k.status, k.check);
        EXPECT_EQ(a.b.state() == NEXORA_CHANNEL_BAD, k.fails);
        EXPECT_EQ(a.masked(), k.fails) << "masked after a real alarm only";
        const nexora_dev_event e = a.event();
        EXPECT_EQ(e.code, k.code);
        EXPECT_EQ(e.pending, k.pending);
        if (k.code == QTX_EVENT_TEMP) {
            EXPECT_EQ(e.low, 35519u);
            // The upper threshold must be the one programmed in the alarm register, so it is read
            // back from there; only the low 16 bits are compared.
            EXPECT_EQ(e.high, a.reg(QTX_SYSMON_TEMP_ALARM) & 0xFFFFu);
        }
        if (k.code == QTX_EVENT_CORE) {
            EXPECT_EQ(e.value, k.core);
            // The limits lie 5% either side of 21845: 20752.75 and 22937.25, rounded to 20753 and
            // 22937. A core reading of 20000 is below the lower one and therefore real, while
            // 21845 is spurious.
            EXPECT_EQ(e.low, 20753u);
            EXPECT_EQ(e.high, 22937u);
        }
        EXPECT_TRUE(qtxtest::log_has_in_order(k.lines));
    }
}

TEST_F(SysmonTest, TheCapacitorAlertReArmsTheWindowItFound) {
    struct cap_case {
        uint16_t raw;
        bool installed;
        // The window left after a missing capacitor lies inside the one left after a present
        // capacitor, 1984 counts narrower at each end. A raw value of 20000, for example, is
        // within 18944 to 29120 but outside 20928 to 27136.
        u32 low, high, code;
        const char *line;
    } cases[] = {
        {22000, true, 18944, 29120, QTX_EVENT_CAPS_IN, "powercut flush supported and enabled (335 mV)."},
        {10000, false, 20928, 27136, QTX_EVENT_CAPS_OUT, "powercut flush supported but NOT installed (152 mV)."},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.raw);
        hostctl::log_clear();
        Alarmed a;
        a.sensors().set_capacitor_voltage(k.raw);
        qtx_sysmon_interrupt(a.chan(), 0x1000, 1);
        EXPECT_EQ(a.chan()->watch.thermal.caps_installed, k.installed ? 1u : 0u);
        EXPECT_EQ(a.reg(QTX_SYSMON_CAP_LOWER), k.low);
        EXPECT_EQ(a.reg(QTX_SYSMON_CAP_UPPER), k.high);
        EXPECT_EQ(a.event().code, k.code);
        EXPECT_EQ(a.event().value, k.raw);
        // Even a missing capacitor is only a change of status: the source stays unmasked so that
        // later alerts can arrive, and the channel keeps running.
        EXPECT_FALSE(a.masked());
        EXPECT_EQ(a.b.state(), NEXORA_CHANNEL_RUNNING);
        EXPECT_EQ(log_matching(k.line).size(), 1u);
    }
}

TEST_F(SysmonTest, StartUpProgramsTheAlarmOnlyForAnotherSetpoint) {
    for (u32 setpoint : {85u, 80u}) {
        SCOPED_TRACE(setpoint);
        BoardChannel b;
        // The setpoint has to be stored before init, which is where the alarm register gets
        // programmed. With 85 the register must still hold the model's default; with 80 it must
        // hold the code computed for 80.
        b.chan()->watch.thermal.core_setpoint = setpoint;
        ASSERT_EQ(b.init(), 0);
        const u32 alarm = b.model().peek(0, qtxboard::window::controller, QTX_SYSMON_TEMP_ALARM) & 0xFFFFu;
        EXPECT_EQ(alarm, setpoint == 85 ? qtxboard::kDefaultTempAlarm : qtx_sysmon_temp_code(80));
        b.finish();
    }
}

}  // namespace

namespace {

using UpsetReport = SysmonTest;

// The collector wants PA, then LA, then WD, and keeps the first PA when a second follows. Once PA
// and LA are held, the next line completes the message: "XY" is no WD, so the message goes out
// without that part. PA followed directly by WD logs nothing.
TEST_F(UpsetReport, AddressLinesMakeTheirMessages) {
    auto chan = std::make_unique<nexora_channel>();
    struct report_case {
        std::vector<const char *> lines;
        std::vector<std::string> logged;
    } cases[] = {
        {{"PA 0012", "LA 0345", "WD 07"}, {"SEU Address: PA 0012, LA 0345, WD 07"}},
        {{"PA 0012", "LA 0345", "XY"}, {"SEU Address: PA 0012, LA 0345"}},
        // A line out of its place is passed over.
        {{"LA 9", "PA 1", "LA 2", "WD 3"}, {"SEU Address: PA 1, LA 2, WD 3"}},
        {{"PA 1", "PA 2", "LA 3", "WD 4"}, {"SEU Address: PA 1, LA 3, WD 4"}},
        {{"PA 1", "WD 2"}, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.lines.front());
        hostctl::log_clear();
        // Zeroed for each case, since it carries the partial address from one line to the next.
        qtx_upset_lines u{};
        for (const char *l : k.lines) qtx_upset_line(chan.get(), &u, l);
        // The count catches surplus messages, and it alone decides the last case, where the
        // ordered check has an empty list to look for.
        EXPECT_EQ(log_matching("SEU Address:").size(), k.logged.size());
        EXPECT_TRUE(qtxtest::log_has_in_order(k.logged));
    }
}

}  // namespace
