// The board's sensors as a test sets them and changes them over time: the controller's system
// monitor (die temperature, core and auxiliary supplies with their minimum and maximum since
// reset, the hold-up capacitor voltage) and its alarms, which post the system-monitor completion
// entry when a reading crosses its threshold; the power the board draws, as the power monitor
// chip measures it, with its critical-power alert; the per-node sensor ADCs on the board bus; and
// the controller's three throttle registers, whose rise above their reset values slows every page
// program and lowers the power the board draws.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace qtxboard {

class board;

// System monitor registers of the controller block (raw 16-bit readings, a 10-bit code in bits
// 6-15).
constexpr uint32_t kCtlSysmonTemp = 0x510;
constexpr uint32_t kCtlSysmonTempAlarm = 0x51C;  // low 16 bits: the alarm code; written 0xC7B40000 | code
constexpr uint32_t kCtlCapUpper = 0x548;
constexpr uint32_t kCtlCapLower = 0x54C;
constexpr uint32_t kCtlCapVoltage = 0x550;
constexpr uint32_t kCtlCoreMinMax = 0x55C;  // minimum in bits 0-15, maximum in 16-31
constexpr uint32_t kCtlAuxMinMax = 0x560;
// The throttle registers: 1, write, 2.
constexpr uint32_t kCtlThrottle1 = 0x90, kCtlWriteThrottle = 0x94, kCtlThrottle2 = 0x98;
// The power alert: enable (1 on), re-arm (write 1), and its bit in the power status register.
constexpr uint32_t kCtlPowerAlertEnable = 0xC00, kCtlPowerAlertRearm = 0xC04;
constexpr uint32_t kPowerAlert = 1u << 14;
// Completion codes and their interrupt mask bits.
constexpr uint32_t kCodeSysmon = 94, kCodePowerStatus = 98;
constexpr uint32_t kMaskSysmon = 0x1000000, kMaskPowerStatus = 0x4000000;
// Alarm bits of the system-monitor entry (its value bits 8-31 as they stand in the entry).
constexpr uint32_t kAlarmTemp = 0x100, kAlarmCore = 0x200, kAlarmAux = 0x400, kAlarmOverTemp = 0x800,
                   kAlarmCapacitor = 0x1000;
// The fixed alarm windows of the supplies and the over-temperature limit.
constexpr uint16_t kCoreAlarmLow = 20754, kCoreAlarmHigh = 22936;
constexpr uint16_t kAuxAlarmLow = 51883, kAuxAlarmHigh = 57343;
constexpr int kOverTempC = 125;
// The temperature alarm code a board starts with (about 100 degrees).
constexpr uint16_t kDefaultTempAlarm = 0xC000;

// The system monitor's raw reading of a die temperature (whole degrees: the first 10-bit code
// that reads back as it), and back.
uint16_t sysmon_temp_raw(int celsius);
int sysmon_temp_c(uint16_t raw);

struct sensor_desc {
    int die_temp_c = 45;
    uint16_t capacitor_raw = 24000;  // inside both capacitor windows: fitted
    // The throttle registers' reset values (0x90, 0x94, 0x98): the controller's read, program and
    // erase times in NAND clock ticks until the host programs its own.
    uint32_t throttle_base[3] = {100, 1000, 100};
    // The model's page programs take no time up to this program time (1 ms at 125 MHz, longer
    // than any part's own); the write throttle register's ticks beyond it are waited out, at
    // program_tick_hz, at most kMaxProgramDelayUsec a program.
    uint32_t free_program_ticks = 125000;
    uint32_t program_tick_hz = 125000000;
    // The power: the slot rail's voltage, what the board draws unthrottled, and what it still
    // draws however far it is throttled.
    int bus_mv = 12150;
    int demand_mw = 9000;
    int idle_mw = 6000;
};
constexpr uint64_t kMaxProgramDelayUsec = 20000;

// One sensor ADC on the board bus: a count register and a 256-byte data register of 5-byte
// records (8-bit id, 32-bit little-endian value): 0x10/0x11 for temperatures, 0x12/0x13 for
// voltages and currents.
struct adc_reading {
    uint8_t id;
    int32_t value;
};

class sensor_model {
  public:
    sensor_model(board &b, const sensor_desc &d);
    void install();

    // ---- for tests (each takes the board's lock) ----
    void set_die_temperature(int celsius);
    void set_core_voltage(uint16_t raw);
    void set_aux_voltage(uint16_t raw);
    void set_capacitor_voltage(uint16_t raw);
    // Posts the alarm entry with these bits on every pipeline whose system monitor interrupt is
    // unmasked, whatever the readings say (an alarm the driver must judge).
    void raise_alarm(uint32_t bits);
    void set_power_demand(int mw);
    void set_bus_voltage(int mv);
    // What the board draws now (milliwatts), and the peak since the power monitor's peak was
    // last restarted.
    int power_mw() const;
    int power_peak_mw() const;
    // The power alerts raised so far.
    int power_alerts() const;
    // The readings an ADC at this 8-bit address answers (a device appears on the bus with its
    // first readings).
    void set_adc(uint8_t address, bool power, const std::vector<adc_reading> &readings);
    // A throttle register of a pipeline, and its reset value.
    uint32_t throttle(int pipeline, uint32_t reg) const;
    uint32_t throttle_base(uint32_t reg) const;
    // Host microseconds the next page program is held for.
    uint64_t program_delay_usec(int pipeline) const;

  private:
    friend class board;
    void install_power_monitor();
    void temp_changed();
    void supply_changed(uint32_t reg, uint16_t raw, uint16_t low, uint16_t high, uint32_t bit);
    void post_alarm(uint32_t bits);
    void check_power();
    void power_monitor_refresh(uint16_t *regs, uint8_t reg);

    board &b_;
    sensor_desc d_;
    bool temp_over_ = false, overtemp_over_ = false, cap_outside_ = false;
    uint64_t extra_ticks(int pipeline) const;
    int peak_mw_ = 0;
    int critical_mw_ = 0;
    int alerts_ = 0;
    bool alert_armed_ = true;
};

}  // namespace qtxboard
