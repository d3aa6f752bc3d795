/*
 * Models the board's sensors: setters change temperature, voltage, capacitor or power state, and
 * the results appear in controller registers, in the power monitor's registers and in small I2C
 * converter devices. install() seeds the registers and hooks the driver's writes, so a change from
 * either side ends in the same checks. Those checks read pipeline 0's registers and compare with
 * remembered state, so an alarm is posted when a condition changes, not while it lasts. The
 * setters take the board's recursive mutex, which lets power_mw() lock it again beneath them.
 */
#include "board/sensors.h"

#include <algorithm>
#include <array>

#include "board/board.h"
#include "i2c_devices.h"

namespace qtxboard {

namespace {

constexpr int kPowerMonitorCurrentFull = 40000;  // mA at raw 32767
constexpr int kPowerPeakFull = 480000;           // mW at raw 19660
constexpr int kShuntMicroOhm = 2000;             // 2 mOhm: microvolts = mA x 2
constexpr uint32_t kCriticalRegister = 20, kPowerPeakRegister = 11;

// A sensor ADC: its count and data registers for temperatures (0x10, 0x11) and for voltages and
// currents (0x12, 0x13). The first byte written sets the register; reads of a data register go
// on through its 256 bytes.
struct adc_device : i2c_target {
    // Index 0 holds temperatures and index 1 voltages and currents; count uses the same index.
    std::array<uint8_t, 256> data[2]{};
    uint8_t count[2]{};
    uint8_t reg = 0;
    uint32_t at = 0;
    bool want_reg = false;
    void set(bool power, const std::vector<adc_reading> &readings) {
        const int k = power ? 1 : 0;
        data[k].fill(0);
        // Each reading takes five bytes, so at most 51 fit (255 bytes), which also keeps the byte
        // count within uint8_t. Readings beyond that are dropped.
        const size_t n = std::min<size_t>(readings.size(), data[k].size() / 5);
        for (size_t i = 0; i < n; ++i) {
            uint8_t *p = &data[k][i * 5];
            p[0] = readings[i].id;
            const uint32_t v = static_cast<uint32_t>(readings[i].value);
            // The value goes out low byte first after its id: id 3 with value 0x1234 becomes 03 34
            // 12 00 00.
            for (int b = 0; b < 4; ++b) p[1 + b] = static_cast<uint8_t>(v >> (8 * b));
        }
        count[k] = static_cast<uint8_t>(n * 5);
    }
    bool begin(bool read) override {
        want_reg = !read;
        // Each read transfer starts again at the first data byte, while reg survives from the
        // earlier write.
        if (read) at = 0;
        return true;
    }
    bool write(uint8_t byte) override {
        // Only one byte per write transfer is taken, the register number; a second byte is
        // refused.
        if (!want_reg) return false;
        reg = byte;
        want_reg = false;
        return reg >= 0x10 && reg <= 0x13;
    }
    uint8_t read() override {
        const int k = reg >= 0x12 ? 1 : 0;
        if (reg == 0x10 || reg == 0x12) return count[k];
        // Past the 256 bytes a read yields zeros rather than wrapping to the start.
        return at < 256 ? data[k][at++] : 0;
    }
};

}  // namespace

uint16_t sysmon_temp_raw(int celsius) {
    // Works in whole kelvins; at or below zero kelvin the code is 0. For 50 C, k is 323, the
    // division gives 42001 and rounding up to a multiple of 64 gives 42048, which sysmon_temp_c
    // turns back into 50. One code step is about half a degree, so rounding up never reaches the
    // next degree.
    const int64_t k = celsius + 273;
    if (k <= 0) return 0;
    // The monitor converts to a 10-bit code in bits 6-15: the first code at or above the
    // temperature, which reads back as that temperature.
    const int64_t raw = ((k * 65536 + 503) / 504 + 63) & ~int64_t{63};
    // The highest code, 0xFFC0, reads back as 230 C, so hotter temperatures all read as that.
    return static_cast<uint16_t>(std::min<int64_t>(0xFFC0, raw));
}

int sysmon_temp_c(uint16_t raw) { return static_cast<int>((uint32_t{raw} * 504) >> 16) - 273; }

// d_ is the model's own copy of the description; the setters change it as the simulated conditions
// change.
sensor_model::sensor_model(board &b, const sensor_desc &d) : b_(b), d_(d) {}

void sensor_model::install() {
    register_file &r = b_.regs_;
    const board_desc &bd = b_.desc();
    for (int p = 0; p < bd.pipelines; ++p) {
        auto at = [p](uint32_t reg) { return reg_addr{p, window::controller, reg}; };
        r.poke(at(kCtlSysmonTemp), sysmon_temp_raw(d_.die_temp_c));
        r.poke(at(kCtlSysmonTempAlarm), kDefaultTempAlarm);
        r.poke(at(kCtlCapVoltage), d_.capacitor_raw);
        r.poke(at(kCtlCapLower), 0);
        r.poke(at(kCtlCapUpper), 0xFFFF);
        // Lowest (low half) and highest (high half) both start at the nominal reading, so
        // supply_changed can widen the range from there.
        r.poke(at(kCtlCoreMinMax), uint32_t{bd.core_voltage_raw} | (uint32_t{bd.core_voltage_raw} << 16));
        r.poke(at(kCtlAuxMinMax), uint32_t{bd.aux_voltage_raw} | (uint32_t{bd.aux_voltage_raw} << 16));
        r.poke(at(kCtlThrottle1), d_.throttle_base[0]);
        r.poke(at(kCtlWriteThrottle), d_.throttle_base[1]);
        r.poke(at(kCtlThrottle2), d_.throttle_base[2]);
        r.on_write(at(kCtlSysmonTempAlarm), [this](uint32_t v, uint32_t &stored) {
            stored = v & 0xFFFF;
            temp_changed();
        });
        for (uint32_t reg : {kCtlCapLower, kCtlCapUpper})
            r.on_write(at(reg), [this](uint32_t v, uint32_t &stored) {
                // The bound is stored before the window is judged, since the peeks below read it
                // back. No alarm is posted here; only the side that set_capacitor_voltage compares
                // with is set.
                stored = v & 0xFFFF;
                // A window programmed anew takes the present reading as its starting side.
                const uint32_t cap = b_.regs_.peek({0, window::controller, kCtlCapVoltage});
                const uint32_t lo = b_.regs_.peek({0, window::controller, kCtlCapLower});
                const uint32_t hi = b_.regs_.peek({0, window::controller, kCtlCapUpper});
                cap_outside_ = cap < lo || cap > hi;
            });
        r.on_write(at(kCtlWriteThrottle), [this](uint32_t v, uint32_t &stored) {
            stored = v;
            check_power();
        });
    }
    r.on_write({0, window::controller, kCtlPowerAlertEnable}, [this](uint32_t v, uint32_t &stored) {
        stored = v;
        check_power();
    });
    r.on_write({0, window::controller, kCtlPowerAlertRearm}, [this](uint32_t v, uint32_t &stored) {
        stored = v;
        // Only the value 1 rearms. The status bit is cleared before check_power runs, so a draw
        // still above the limit raises a fresh alert at once.
        if (v != 1) return;
        const reg_addr status{0, window::controller, kCtlPowerClock};
        b_.regs_.poke(status, b_.regs_.peek(status) & ~kPowerAlert);
        alert_armed_ = true;
        check_power();
    });
    install_power_monitor();
}

void sensor_model::install_power_monitor() {
    b_.i2c().set_power_monitor_hooks([this](uint16_t *regs, uint8_t reg) { power_monitor_refresh(regs, reg); },
                                     [this](uint8_t reg, uint16_t value) {
                                         // Writing 1 restarts the peak from the present draw, not
                                         // from zero.
                                         if (reg == kPowerPeakRegister && value == 1) peak_mw_ = power_mw();
                                         if (reg == kCriticalRegister) {
                                             // The limit sits in the high byte in steps of 600 mW:
                                             // 0x6400 gives 100 x 600 = 60000 mW. Lowering it
                                             // below the present draw can alert immediately.
                                             critical_mw_ = (value >> 8) * 600;
                                             check_power();
                                         }
                                     });
}

// Brings the one requested register up to date from the modelled draw. With 60000 mW at 12000 mV
// the current is 5000 mA: the shunt registers get 1000 (10 uV steps), the bus registers 24000 and
// the current register 4095. A bus voltage of zero or less gives zero current instead of a
// division by zero.
void sensor_model::power_monitor_refresh(uint16_t *regs, uint8_t reg) {
    const int mw = power_mw();
    peak_mw_ = std::max(peak_mw_, mw);
    const int ma = d_.bus_mv > 0 ? static_cast<int>(int64_t{mw} * 1000 / d_.bus_mv) : 0;
    switch (reg) {
    case 3:
    case 7: regs[reg] = static_cast<uint16_t>(int64_t{ma} * kShuntMicroOhm / 1000 / 10); break;
    case 4:
    case 9:
    case 10: regs[reg] = static_cast<uint16_t>(d_.bus_mv << 1); break;
    case 6: regs[reg] = static_cast<uint16_t>(int64_t{ma} * 32767 / kPowerMonitorCurrentFull); break;
    case 11: regs[reg] = static_cast<uint16_t>(int64_t{peak_mw_} * 19660 / kPowerPeakFull); break;
    default: break;
    }
    check_power();
}

// The program time the write throttle register asks for beyond what a program takes anyway, in
// NAND clock ticks.
uint64_t sensor_model::extra_ticks(int pipeline) const {
    const uint64_t v = b_.regs_.peek({pipeline, window::controller, kCtlWriteThrottle});
    // The comparison comes first because the unsigned subtraction would wrap for a setting below
    // the free time.
    return v > d_.free_program_ticks ? v - d_.free_program_ticks : 0;
}

int sensor_model::power_mw() const {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    const uint64_t extra = extra_ticks(0);
    if (d_.demand_mw <= d_.idle_mw || !extra) return d_.demand_mw;
    // The board waits out the longer program times: its draw above idle falls with them.
    const uint64_t free = d_.free_program_ticks;
    // Example: idle 10000, demand 25000, 1000 free ticks and 500 extra give 10000 + 15000 x 1000 /
    // 1500 = 20000 mW. The divisor cannot be zero, as extra is nonzero here.
    return d_.idle_mw + static_cast<int>(int64_t{d_.demand_mw - d_.idle_mw} * static_cast<int64_t>(free) /
                                         static_cast<int64_t>(free + extra));
}

// Raises at most one alert per arming: the flag drops here and returns only through the rearm
// register. A draw equal to the limit does not alert. The mask holds back only the interrupt; the
// status bit and the alert count change regardless.
void sensor_model::check_power() {
    const reg_addr enable{0, window::controller, kCtlPowerAlertEnable};
    if (!(b_.regs_.peek(enable) & 1) || !alert_armed_ || power_mw() <= critical_mw_) return;
    alert_armed_ = false;
    alerts_++;
    const reg_addr status{0, window::controller, kCtlPowerClock};
    b_.regs_.poke(status, b_.regs_.peek(status) | kPowerAlert);
    if (!(b_.regs_.peek({0, window::controller, kCtlIntrMask}) & kMaskPowerStatus))
        b_.pipelines_[0]->post(kCodePowerStatus, nullptr);
}

// Each pipeline's own mask decides whether it gets the alarm; a masked one is not kept here for
// later.
void sensor_model::post_alarm(uint32_t bits) {
    for (int p = 0; p < b_.desc().pipelines; ++p)
        if (!(b_.regs_.peek({p, window::controller, kCtlIntrMask}) & kMaskSysmon))
            b_.pipelines_[p]->post(kCodeSysmon | bits, nullptr);
}

void sensor_model::temp_changed() {
    const uint32_t raw = b_.regs_.peek({0, window::controller, kCtlSysmonTemp});
    // The temperature code occupies bits 6-15, so the alarm's low six bits are ignored in the
    // comparison.
    const uint32_t alarm = b_.regs_.peek({0, window::controller, kCtlSysmonTempAlarm}) & 0xFFC0;
    const bool over = raw >= alarm;
    const bool overtemp = sysmon_temp_c(static_cast<uint16_t>(raw)) >= kOverTempC;
    uint32_t bits = 0;
    // Both conditions report only their rise, and both can go out in one post. Falling below a
    // threshold posts nothing but lets the next rise report again.
    if (over && !temp_over_) bits |= kAlarmTemp;
    if (overtemp && !overtemp_over_) bits |= kAlarmOverTemp;
    temp_over_ = over;
    overtemp_over_ = overtemp;
    if (bits) post_alarm(bits);
}

void sensor_model::supply_changed(uint32_t reg, uint16_t raw, uint16_t low, uint16_t high, uint32_t bit) {
    const uint32_t minmax_reg = reg == kCtlCoreVoltage ? kCtlCoreMinMax : kCtlAuxMinMax;
    // Must be read before the loop overwrites the register, or the step from inside to outside the
    // limits could not be seen.
    const uint16_t before = static_cast<uint16_t>(b_.regs_.peek({0, window::controller, reg}));
    const bool was_out = before < low || before > high;
    for (int p = 0; p < b_.desc().pipelines; ++p) {
        const reg_addr mm{p, window::controller, minmax_reg};
        const uint32_t w = b_.regs_.peek(mm);
        const uint16_t lo = std::min<uint16_t>(static_cast<uint16_t>(w), raw);
        const uint16_t hi = std::max<uint16_t>(static_cast<uint16_t>(w >> 16), raw);
        // Widens the recorded range: 0x55005500 with a reading of 0x5400 becomes 0x55005400.
        b_.regs_.poke(mm, uint32_t{lo} | (uint32_t{hi} << 16));
        b_.regs_.poke({p, window::controller, reg}, raw);
    }
    if ((raw < low || raw > high) && !was_out) post_alarm(bit);
}

void sensor_model::set_die_temperature(int celsius) {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    d_.die_temp_c = celsius;
    for (int p = 0; p < b_.desc().pipelines; ++p)
        b_.regs_.poke({p, window::controller, kCtlSysmonTemp}, sysmon_temp_raw(celsius));
    // Runs once, after every pipeline holds the new code, because it compares the register and not
    // the argument.
    temp_changed();
}

void sensor_model::set_core_voltage(uint16_t raw) {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    supply_changed(kCtlCoreVoltage, raw, kCoreAlarmLow, kCoreAlarmHigh, kAlarmCore);
}

void sensor_model::set_aux_voltage(uint16_t raw) {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    supply_changed(kCtlAuxVoltage, raw, kAuxAlarmLow, kAuxAlarmHigh, kAlarmAux);
}

void sensor_model::set_capacitor_voltage(uint16_t raw) {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    for (int p = 0; p < b_.desc().pipelines; ++p) b_.regs_.poke({p, window::controller, kCtlCapVoltage}, raw);
    const uint32_t lo = b_.regs_.peek({0, window::controller, kCtlCapLower});
    const uint32_t hi = b_.regs_.peek({0, window::controller, kCtlCapUpper});
    const bool outside = raw < lo || raw > hi;
    // Unlike the supply alarms, this one is posted on leaving the window and on coming back.
    // Readings equal to a bound count as inside.
    if (outside != cap_outside_) {
        cap_outside_ = outside;
        post_alarm(kAlarmCapacitor);
    }
}

void sensor_model::raise_alarm(uint32_t bits) {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    // The low eight bits are dropped before post_alarm ORs the rest into kCodeSysmon.
    post_alarm(bits & 0xFFFFFF00u);
}

void sensor_model::set_power_demand(int mw) {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    d_.demand_mw = mw;
    check_power();
}

void sensor_model::set_bus_voltage(int mv) {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    // Needs no check_power: the modelled draw does not depend on the bus voltage, and the derived
    // monitor registers follow at their next refresh.
    d_.bus_mv = mv;
}

int sensor_model::power_peak_mw() const {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    return peak_mw_;
}

int sensor_model::power_alerts() const {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    return alerts_;
}

void sensor_model::set_adc(uint8_t address, bool power, const std::vector<adc_reading> &readings) {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    i2c_bus &bus = b_.i2c();
    // The device is made on first use and then kept, so separate calls can fill its temperature
    // and power halves. The cast below is unchecked: the address must belong to an adc_device.
    if (!bus.device(address)) bus.add_device(address, std::make_unique<adc_device>());
    static_cast<adc_device *>(bus.device(address))->set(power, readings);
}

uint32_t sensor_model::throttle(int pipeline, uint32_t reg) const {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    return b_.regs_.peek({pipeline, window::controller, reg});
}

uint32_t sensor_model::throttle_base(uint32_t reg) const {
    // Any register other than the first two named gets the kCtlThrottle2 base.
    return reg == kCtlThrottle1 ? d_.throttle_base[0] : reg == kCtlWriteThrottle ? d_.throttle_base[1] : d_.throttle_base[2];
}

uint64_t sensor_model::program_delay_usec(int pipeline) const {
    std::lock_guard<std::recursive_mutex> g(b_.m_);
    const uint64_t extra = extra_ticks(pipeline);
    if (!extra || !d_.program_tick_hz) return 0;
    // Example: 5000 extra ticks at 50 MHz give 100 usec. The result rounds down and is capped; a
    // tick rate of zero has already returned no delay.
    return std::min<uint64_t>(kMaxProgramDelayUsec, extra * 1000000 / d_.program_tick_hz);
}

}  // namespace qtxboard
