// The power monitor chip and the board temperature sensor: one locked board bus transaction per
// register, or the management processor's answers on boards whose sensors it serves.
#include <string.h>

#include "adapter/i2c/i2c.h"
#include "adapter/mp/pmp.h"
#include "adapter/record.h"
#include "adapter/sensors/sensors.h"
#include "channel/record.h"
#include "devkit/mem.h"

namespace {

// A table entry is 16 bytes: byte 0 holds a length or a bus address, and the word at byte 12, when
// nonzero, says the part is reached through the management processor. Offset 160 is therefore the
// start of entry 10, right after the power monitor's entry 9 at 144.
constexpr u32 kEntryBytes = 16;
constexpr u32 kViaWordAt = 12;
constexpr u32 kTempSensorAt = 160;
constexpr u32 kPowerLimitCmd = QTX_PMP_CMD_POWER_LIMIT;

// A channel without a device gives null, which callers have to check; a device without a master
// pointer counts as its own master.
nexora_nand_device *master_dev(nexora_channel *chan) {
    nexora_nand_device *dev = chan->device;
    if (!dev) return nullptr;
    return dev->master ? dev->master : dev;
}

// The pipeline's own place on the board bus, or the master's.
qtx_i2c_port *port_of(nexora_nand_device *dev) { return dev && dev->record ? &dev->record->port : nullptr; }

// Entry 9 of the master's address table: the power monitor's location.
struct pm_location {
    // Chooses which of the two forms below is filled in; the other stays zero.
    bool via_pmp;
    u8 address;         // the I2C form's address
    qtx_pmp_addr pmp;   // the processor form
};

// Works from the table in memory, without bus traffic, so the readers call it afresh each time.
// Without a device the result is all zero.
pm_location location(nexora_channel *chan) {
    pm_location l{};
    nexora_nand_device *m = master_dev(chan);
    if (!m) return l;
    const u8 *e = m->board_dev_addrs + QTX_ADDR_POWER_MONITOR * kEntryBytes;
    u32 via;
    memcpy(&via, e + kViaWordAt, sizeof via);
    l.via_pmp = via != 0;
    if (l.via_pmp) {
        // A length above the limit becomes 0, so the copy cannot overrun the address bytes, and
        // the presence check and the sensor read then take the monitor as absent.
        l.pmp.len = e[0] <= QTX_PMP_ADDR_MAX ? e[0] : 0;
        memcpy(l.pmp.bytes, e + 1, l.pmp.len);
    } else {
        // A board without a management processor names no power monitor in its table: the chip
        // answers at its own bus address.
        l.address = e[0] ? e[0] : (u8)QTX_PM_ADDRESS;
    }
    return l;
}

qtx_pmp_board *pmp_of(nexora_channel *chan) {
    nexora_nand_device *m = master_dev(chan);
    return m && m->record ? &m->record->pmp : nullptr;
}

// The processor's bus voltage and current from its power sensor list (16 bits each), and their
// product; false when the list could not be read.
bool pmp_power(nexora_channel *chan, u16 *mv, u16 *ma, u16 *mw) {
    // The outputs are left untouched on the early returns, so callers preset them or test the
    // result.
    pm_location l = location(chan);
    qtx_pmp_board *b = pmp_of(chan);
    if (!b || !l.pmp.len) return false;
    u8 *list = (u8 *)kqtx_malloc(QTX_PMP_SENSOR_LIST_LEN);
    if (!list) return false;
    const u32 len = qtx_pmp_read(b, &l.pmp, QTX_PMP_CMD_SENSORS, 0, QTX_PMP_SENSOR_LIST_LEN, list);
    u32 volts = 0, amps = 0;
    // Each record is 5 bytes, an id and a 32-bit value. The bound drops a cut-off last record:
    // with 12 bytes read, the records at 0 and 5 are used and the last 2 bytes ignored. If an id
    // repeats, the later value wins; if it is missing, its value stays 0.
    for (u32 at = 0; at + 5 <= len; at += 5) {
        u32 v;
        memcpy(&v, list + at + 1, sizeof v);
        if (list[at] == QTX_SENSOR_ID_BUS_MV) volts = v;
        if (list[at] == QTX_SENSOR_ID_MA) amps = v;
    }
    kqtx_free(list, QTX_PMP_SENSOR_LIST_LEN);
    const u16 v16 = (u16)volts, a16 = (u16)amps;
    if (mv) *mv = v16;
    if (ma) *ma = a16;
    // Millivolts times milliamps is microwatts, hence the division: 12000 mV and 2500 mA give
    // 30000 mW. The 64-bit product is needed because two 16-bit values can overflow a signed int.
    if (mw) *mw = (u16)((u64)v16 * a16 / 1000);
    return len != 0;
}

int pm_read(nexora_channel *chan, u8 reg, u16 *v) { return qtx_pm_read_reg(chan, reg, v); }

}  // namespace

// Scales 32767 counts to 40000 mA, rounding down: raw 8192 gives 10000 mA.
QTX_API i32 qtx_pm_current_ma_of(u16 raw) { return (i16)(u16)((u64)raw * 40000u / 32767u); }

// Multiplies by a fixed slot voltage instead of the measured one, so a power reading costs a
// single register read.
QTX_API u32 qtx_pm_power_mw_of(i16 current_ma) { return (u32)((i64)current_ma * QTX_PM_SLOT_MV / 1000); }

// Raw 1000 gives 24415 mW. The product is taken in 64 bits because it passes 32 bits from raw 8948
// on.
QTX_API u32 qtx_pm_peak_mw_of(u16 raw) { return (u16)((u64)raw * 480000u / 19660u); }

// The high byte counts steps of 600 mW; the low byte plays no part in the limit.
QTX_API u32 qtx_pm_critical_mw_of(u16 raw) { return (u32)(raw >> 8) * 600u; }

// Rounds down to a whole step: 25000 mW is 41 steps, stored as 0x2902, and reads back as 24600 mW.
// Limits below 153600 mW fit the 8-bit step count.
QTX_API u16 qtx_pm_critical_raw_of(u32 limit_mw) { return (u16)(((limit_mw / 600u) << 8) | 2u); }

// Uses the pipeline's own port, while writes go through the master's. The address is meaningful
// only for a chip on the bus, so callers rule out the processor form first. The value is stored
// only on success.
QTX_API int qtx_pm_read_reg(nexora_channel *chan, u8 reg, u16 *value) {
    qtx_i2c_port *port = port_of(chan->device);
    if (!port || !port->regs) return -1;
    const u8 addr = location(chan).address;
    qtx_i2c_bus_lock(port);
    qtx_i2c_mux_select(port);
    qtx_i2c_sw_enable(port);
    qtx_i2c_start(port);
    int rc = 0;
    if (!qtx_i2c_write_byte(port, addr) || !qtx_i2c_write_byte(port, reg)) {
        rc = -1;
    } else {
        // A repeated start, with no stop before it, turns the transfer around to reading while the
        // register just selected still applies.
        qtx_i2c_start(port);
        const bool acked = qtx_i2c_write_byte(port, (u8)(addr | 1));
        u8 hi = 0, lo = 0;
        // The two bytes are clocked in all the same: the chip's pointer moves on either way.
        qtx_i2c_read_byte(port, &hi, 0);
        qtx_i2c_read_byte(port, &lo, 1);
        if (!acked) rc = -1;
        else if (value) *value = (u16)(hi << 8 | lo);
    }
    // Reached on failure too: the steps taken before the transfer are undone in reverse order, so
    // a missing acknowledge never leaves the bus locked.
    qtx_i2c_stop(port);
    qtx_i2c_sw_disable(port);
    qtx_i2c_bus_unlock(port);
    return rc;
}

QTX_API int qtx_pm_write_reg(nexora_channel *chan, u8 reg, u16 value) {
    qtx_i2c_port *port = port_of(master_dev(chan));
    if (!port || !port->regs) return -1;
    const u8 bytes[] = {location(chan).address, reg, (u8)(value >> 8), (u8)value};
    qtx_i2c_bus_lock(port);
    qtx_i2c_mux_select(port);
    qtx_i2c_sw_enable(port);
    qtx_i2c_start(port);
    int rc = 0;
    // The register's high byte goes out first. The first byte not acknowledged ends the transfer,
    // but the stop and unlock below still run.
    for (u8 b : bytes)
        if (!qtx_i2c_write_byte(port, b)) {
            rc = -1;
            break;
        }
    qtx_i2c_stop(port);
    qtx_i2c_sw_disable(port);
    qtx_i2c_bus_unlock(port);
    return rc;
}

QTX_API int qtx_board_temp_read(nexora_channel *chan) {
    qtx_i2c_port *port = port_of(chan->device);
    nexora_nand_device *m = master_dev(chan);
    if (!port || !port->regs || !m) return 0;
    const u8 addr = m->board_dev_addrs[kTempSensorAt] ? m->board_dev_addrs[kTempSensorAt] : (u8)QTX_BOARD_TEMP_ADDRESS;
    u8 v = 0;
    qtx_i2c_bus_lock(port);
    qtx_i2c_mux_select(port);
    const int rc = qtx_i2c_read_reg(port, addr, 0, &v);
    qtx_i2c_bus_unlock(port);
    // The byte is signed, so 0xF6 is -10. A failed read also gives 0, which callers cannot tell
    // from a real reading of 0.
    return rc ? 0 : (int)(i8)v;
}

QTX_API bool qtx_power_monitor_present(nexora_channel *chan) {
    pm_location l = location(chan);
    // Behind the processor a usable address is enough and nothing is read; a chip on the bus has
    // to answer a read of its configuration register.
    if (l.via_pmp) return l.pmp.len != 0;
    u16 v;
    return pm_read(chan, QTX_PM_CONFIG, &v) == 0;
}

QTX_API i16 qtx_power_monitor_current_ma(nexora_channel *chan) {
    if (location(chan).via_pmp) {
        u16 ma = 0;
        return pmp_power(chan, nullptr, &ma, nullptr) ? (i16)ma : 0;
    }
    u16 raw;
    return pm_read(chan, QTX_PM_CURRENT, &raw) ? 0 : (i16)qtx_pm_current_ma_of(raw);
}

// The processor path multiplies its own voltage and current readings, while the chip path assumes
// the fixed slot voltage, so the two can differ for the same load. A failed read gives 0.
QTX_API u32 qtx_power_monitor_power_mw(nexora_channel *chan) {
    if (location(chan).via_pmp) {
        u16 mw = 0;
        return pmp_power(chan, nullptr, nullptr, &mw) ? mw : 0;
    }
    u16 raw;
    if (pm_read(chan, QTX_PM_CURRENT, &raw)) return 0;
    return qtx_pm_power_mw_of((i16)qtx_pm_current_ma_of(raw));
}

QTX_API u32 qtx_power_monitor_bus_mv(nexora_channel *chan) {
    if (location(chan).via_pmp) {
        u16 mv = 0;
        return pmp_power(chan, &mv, nullptr, nullptr) ? mv : 0;
    }
    u16 raw;
    // The register counts half millivolts: raw 24000 is 12000 mV.
    return pm_read(chan, QTX_PM_BUS, &raw) ? 0 : (u32)(raw >> 1);
}

QTX_API u32 qtx_power_monitor_peak_power_mw(nexora_channel *chan) {
    if (location(chan).via_pmp) return 0;
    u16 raw;
    return pm_read(chan, QTX_PM_POWER_PEAK, &raw) ? 0 : qtx_pm_peak_mw_of(raw);
}

// Either pointer may be null to skip that read. If the second read fails, the first value has
// already been stored although the result is -1.
QTX_API int qtx_power_monitor_bus_peaks_mv(nexora_channel *chan, u32 *first, u32 *second) {
    if (location(chan).via_pmp) {
        if (first) *first = 0;
        if (second) *second = 0;
        return 0;
    }
    u16 raw;
    if (first) {
        if (pm_read(chan, QTX_PM_BUS_PEAK_MAX, &raw)) return -1;
        *first = raw >> 1;
    }
    if (second) {
        if (pm_read(chan, QTX_PM_BUS_PEAK_MIN, &raw)) return -1;
        *second = raw >> 1;
    }
    return 0;
}

QTX_API void qtx_power_monitor_shunt_peaks_uv(nexora_channel *chan, u32 *first, u32 *second) {
    if (location(chan).via_pmp) {
        if (first) *first = 0;
        if (second) *second = 0;
        return;
    }
    u16 raw;
    // A failed read leaves the caller's variable as it was and is not reported, so callers should
    // preset both. One count is 10 microvolts: raw 150 gives 1500.
    if (first && !pm_read(chan, QTX_PM_SHUNT_PEAK_POS, &raw)) *first = (u32)raw * 10u;
    if (second && !pm_read(chan, QTX_PM_SHUNT_PEAK_NEG, &raw)) *second = (u32)raw * 10u;
}

QTX_API u32 qtx_power_monitor_shunt_uv(nexora_channel *chan) {
    if (location(chan).via_pmp) return 0;
    u16 raw;
    return pm_read(chan, QTX_PM_SHUNT, &raw) ? 0 : (u32)raw * 10u;
}

QTX_API int qtx_power_monitor_critical_mw(nexora_channel *chan, u32 *mw) {
    pm_location l = location(chan);
    if (l.via_pmp) {
        qtx_pmp_board *b = pmp_of(chan);
        u8 v[8];
        // The limit is the first 4 bytes of an 8-byte answer; a shorter answer counts as a failure
        // and leaves the output untouched.
        if (!b || qtx_pmp_read(b, &l.pmp, kPowerLimitCmd, 0, sizeof v, v) != sizeof v) return -1;
        if (mw) memcpy(mw, v, sizeof *mw);
        return 0;
    }
    u16 raw;
    if (pm_read(chan, QTX_PM_CRITICAL, &raw)) return -1;
    if (mw) *mw = qtx_pm_critical_mw_of(raw);
    return 0;
}

QTX_API int qtx_power_monitor_set_critical(nexora_channel *chan, u32 limit_mw) {
    pm_location l = location(chan);
    if (l.via_pmp) {
        qtx_pmp_board *b = pmp_of(chan);
        return b ? qtx_pmp_set_power_limit(b, &l.pmp, limit_mw) : -1;
    }
    return qtx_pm_write_reg(chan, QTX_PM_CRITICAL, qtx_pm_critical_raw_of(limit_mw));
}

QTX_API int qtx_power_monitor_configure(nexora_channel *chan, u32 limit_mw, int reset) {
    if (!location(chan).via_pmp) {
        // Has to come before the next write, which goes to the same register and sets the value
        // that stays. The results of these register writes are not checked; only setting the limit
        // decides what is returned.
        if (reset) qtx_pm_write_reg(chan, QTX_PM_CONFIG, 0x8000);
        qtx_pm_write_reg(chan, QTX_PM_CONFIG, 0x299F);
        qtx_pm_write_reg(chan, QTX_PM_SETUP, 0x0084);
        qtx_pm_write_reg(chan, QTX_PM_CALIBRATION, 0x068D);
        qtx_pm_write_reg(chan, QTX_PM_SETUP2, 0xFFF0);
    }
    // A limit of 5000 mW or less, 0 included, is replaced by 25000 mW; 5001 is passed on as given.
    return qtx_power_monitor_set_critical(chan, limit_mw <= 5000 ? 25000 : limit_mw);
}

QTX_API int qtx_power_monitor_reset_peaks(nexora_channel *chan, u32 mask) {
    if (location(chan).via_pmp) return 0;
    const u8 kRegs[] = {QTX_PM_BUS_PEAK_MAX, QTX_PM_BUS_PEAK_MIN, QTX_PM_POWER_PEAK, QTX_PM_SHUNT_PEAK_POS};
    bool failed = false;
    // Mask bits 0 to 3 follow the order of the array and bit 4 is the negative shunt peak, so 0x1F
    // restarts all five. One failed write does not stop the others in this loop.
    for (u32 i = 0; i < 4; i++)
        if (mask & (1u << i)) failed |= qtx_pm_write_reg(chan, kRegs[i], 1) != 0;
    // The negative shunt peak restarts only when every earlier restart took.
    if ((mask & 0x10u) && !failed) failed = qtx_pm_write_reg(chan, QTX_PM_SHUNT_PEAK_NEG, 1) != 0;
    return failed ? -1 : 0;
}
