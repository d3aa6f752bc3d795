// The board's environment as the master pipeline sees it: the system monitor's raw readings, the
// power monitor's figures and peaks, the 12 V rail from the sensor table, the thermal setpoints and
// throttle state, the sensor table's temperatures and the board's power.
#include <string.h>

#include "adapter/mp/pmp.h"
#include "adapter/record.h"
#include "adapter/sensors/sensors.h"
#include "adapter/sysmon.h"
#include "channel/hw.h"
#include "control/board/board_cmds.h"
#include "control/board/common.h"
#include "qtx/zpn_ioctl.h"

using namespace qtx_board_cmd;

namespace {

// Capability flag of a node descriptor (bytes 3-6): the node carries voltage and current sensors.
constexpr u32 kNodeHasPower = 0x1u;

// A channel whose registers are not mapped reads as 0, so callers report zeros instead of
// dereferencing a null base; the channel pointer itself must be valid.
u32 reg(nexora_channel *chan, u32 offset) { return chan->regs ? qtx_nand_reg_read(chan->regs, offset) : 0; }

bool minimal(nexora_nand_device *dev) {
    return (__atomic_load_n(&dev->minimal_mode, __ATOMIC_RELAXED) & NEXORA_MINIMAL_MODE) != 0;
}

// The 12 V rail of the sensor table: the voltage of its last voltage sensor and the sum of its
// current sensors.
void slot_rail(nexora_channel *chan, u32 *mv, u32 *ma) {
    qtx_sensor_iter it{};
    u8 id = 0;
    u32 value = 0;
    *mv = *ma = 0;
    // Entries with other ids are skipped, and a table without a rail sensor leaves the outputs at
    // 0. Voltage 12100 followed by currents 800 and 700 gives 12100 mV and 1500 mA.
    while (qtx_sensor_next(chan, &it, nullptr, &id, &value)) {
        if (id == QTX_SENSOR_ID_BUS_MV) *mv = value;
        else if (id == QTX_SENSOR_ID_MA) *ma += value;
    }
}

// The index is not checked here, so the caller must keep it below QTX_SENSOR_NODES. The flags
// start at byte 3 of the descriptor, hence memcpy rather than an unaligned load.
u32 node_caps(nexora_channel *master, u32 node) {
    u32 caps;
    memcpy(&caps, &master->watch.sensors.nodes[node][3], sizeof caps);
    return caps;
}

}  // namespace

QTX_API u32 qtx_board_power_mw(nexora_nand_device *dev) {
    nexora_nand_device *m = master_dev(dev);
    nexora_channel *mc = m ? m->channel : nullptr;
    if (!mc) return 0;
    qtx_pmp_board *b = m->record ? &m->record->pmp : nullptr;
    qtx_pmp_addr own;
    if (b && qtx_pmp_get_address(b, &own) && own.len) {
        u32 sum = 0;
        // Each prefix of the board's own address names a node above it: length 4 visits lengths 3,
        // 2 and 1. Length 1 has nothing above it, so the sum is 0 and the power monitor is not
        // consulted.
        for (u32 n = own.len - 1u; n >= 1; n--) {
            if (n >= QTX_SENSOR_NODES || !(node_caps(mc, n) & kNodeHasPower)) continue;
            qtx_pmp_addr node = own;
            node.len = (u8)n;
            // Starts at 0 for every node, so a list that yields no power adds nothing to the sum.
            u16 mw = 0;
            qtx_pmp_parse_sensor_list(b, &node, nullptr, nullptr, &mw);
            sum += mw;
        }
        return sum;
    }
    return qtx_power_monitor_power_mw(dev->channel);
}

QTX_API int qtx_ctl_query_thermal(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *chan) {
    if (!chan || chan_bad(chan)) return -ENXIO;
    nexora_channel *m = master_chan(chan);
    zpn_thermal t;
    // The whole record goes to the caller, so clearing it first keeps stale stack bytes out of
    // fields and padding not set below.
    memset(&t, 0, sizeof t);
    // The temperature word holds the current value in its low half and the peak in its high half:
    // 0xB000A000 splits into 0xA000 and 0xB000. The voltage minima and peaks share separate
    // registers in the same layout.
    const u32 temp = reg(m, QTX_SYSMON_TEMP), core = reg(m, QTX_SYSMON_CORE_VOLTAGE), aux = reg(m, QTX_SYSMON_AUX_VOLTAGE);
    const u32 core_mm = reg(m, QTX_SYSMON_CORE_MINMAX), aux_mm = reg(m, QTX_SYSMON_AUX_MINMAX);
    t.temp_raw = (u16)temp;
    t.temp_peak_raw = (u16)(temp >> 16);
    t.vccint_avg_raw = (u16)core;
    t.vccint_min_raw = (u16)core_mm;
    t.vccint_peak_raw = (u16)(core_mm >> 16);
    t.vccaux_avg_raw = (u16)aux;
    t.vccaux_min_raw = (u16)aux_mm;
    t.vccaux_peak_raw = (u16)(aux_mm >> 16);
    t.pm_present = dev->power_monitor_present;

    u32 mv = 0, ma = 0;
    slot_rail(chan, &mv, &ma);
    const i32 measured = __atomic_load_n(&m->watch.power.avg.value, __ATOMIC_RELAXED);
    // Millivolts times milliamps is microwatts, so 12000 mV at 2500 mA gives 30000 mW. The product
    // is widened because it would pass 32 bits above about 4295 W. A positive measured average
    // replaces this estimate.
    u32 power = (u32)((u64)mv * ma / 1000u);
    if (measured > 0) power = (u32)measured;
    // In minimal mode the sensor table's figures are dropped, leaving the measured average as the
    // only source of power.
    if (minimal(dev)) {
        mv = ma = 0;
        power = measured > 0 ? (u32)measured : 0;
    }
    t.bus_mv = (u16)mv;
    t.current_ma = (u16)ma;
    t.power_mw = power;
    u32 first = 0, second = 0;
    qtx_power_monitor_bus_peaks_mv(chan, &first, &second);
    t.bus_peak1_mv = (u16)first;
    t.bus_peak2_mv = (u16)second;
    qtx_power_monitor_shunt_peaks_uv(chan, &t.shunt_peak_uv[0], &t.shunt_peak_uv[1]);
    t.shunt_uv = qtx_power_monitor_shunt_uv(chan);
    t.peak_power_mw = (u16)qtx_power_monitor_peak_power_mw(chan);

    qtx_thermal_state &th = m->watch.thermal;
    t.throttle_reason = __atomic_load_n(&th.throttled_source, __ATOMIC_RELAXED);
    u32 trigger = 0, clear = 0;
    qtx_temp_nand_setpoints(m, &trigger, &clear);
    t.nand_setpoint = trigger;
    t.nand_throttle_start = clear;
    // Reuses both variables, so the NAND pair must already be stored.
    qtx_temp_core_setpoints(m, &trigger, &clear);
    t.ctrl_setpoint = trigger;
    t.ctrl_throttle_start = clear;
    // An accumulator of 0 is reported as temperature 0 without scaling; otherwise the shift
    // removes its scale, so 1008 with a shift of 4 gives 63.
    const i32 word = __atomic_load_n(&th.nand_avg.accum, __ATOMIC_RELAXED);
    t.nand_temp = word ? (u32)qtx_round_shift(word, __atomic_load_n(&th.nand_avg.shift, __ATOMIC_RELAXED)) : 0;
    return copy_out(arg, &t);
}

QTX_API int qtx_ctl_query_sensors(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    zpn_sensor_table t;
    if (copy_in(&t, arg)) return -EFAULT;
    // Discards what was just copied in, so a count supplied by the caller can't affect the index
    // below.
    memset(&t, 0, sizeof t);
    qtx_sensor_iter it{};
    u8 kind = 0, id = 0;
    u32 value = 0;
    // Sensors beyond ZPN_SENSOR_MAX are dropped without an error, and a null channel returns an
    // empty table with success.
    while (chan && t.count < ZPN_SENSOR_MAX && qtx_sensor_lookup(chan, &it, &kind, &id, &value)) {
        zpn_sensor_entry &e = t.entry[t.count++];
        e.node_kind = kind;
        e.sensor_id = id;
        e.tenths_c = value;
    }
    return copy_out(arg, &t);
}

QTX_API int qtx_ctl_sensor_control(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    u32 mask = 0;
    if (copy_in(&mask, arg)) return -EFAULT;
    if (!chan) return -EINVAL;
    // Every failure of the reset reaches the caller as -1, whatever the monitor returned.
    return qtx_power_monitor_reset_peaks(chan, mask) ? -1 : 0;
}

QTX_API int qtx_ctl_query_board_power(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    zpn_board_power p;
    memset(&p, 0, sizeof p);
    p.power_mw = qtx_board_power_mw(dev);
    return copy_out(arg, &p);
}
