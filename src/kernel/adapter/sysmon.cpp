/*
 * Guards a channel's FPGA against bad supply voltages and heat, and turns rising temperatures into
 * a write throttle. On an interrupt, each alarm bit is checked against fresh register readings; a
 * real one fails the channel, and the event is recorded under the device's poll lock before
 * pollers are woken. Separately, a periodic step samples die and NAND temperatures into moving
 * averages and ramps a throttle value from the hotter source, while a report logs its changes.
 * Both paths share the thermal state and its core setpoint. qtx_thermal_init must run before the
 * first step, as it prepares the averages and setpoints.
 */
#include "adapter/sysmon.h"

#include "adapter/device.h"
#include "adapter/info/record_view.h"
#include "channel/fail.h"
#include "channel/hw.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/service.h"
#include "channel/worker.h"
#include "devkit/chrdev.h"
#include "devkit/ktime.h"
#include "devkit/print.h"
#include "devkit/state.h"

#include "adapter/sensors/sensors.h"

namespace {

// The averages are compared in units of 1/128 degree; the same shift must be given to qtx_ema_init
// and used for the limits in contribution.
constexpr u32 kShift = 7;
constexpr u32 kWeight = 4;
constexpr u32 kUnlikelyC = 130;
// Up to ten unlikely samples in a row are ignored; the eleventh is believed.
constexpr u32 kUnlikelyIgnored = 10;
constexpr u64 kStepUsec = 1000000;
constexpr u64 kReminderUsec = 60000000;

u32 rd(nexora_channel *chan, u32 reg) { return qtx_nand_reg_read(chan->regs, reg); }
void wr(nexora_channel *chan, u32 reg, u32 v) { qtx_nand_reg_write(chan->regs, reg, v); }
const char *name(nexora_channel *chan) { return qtx_chan_name(chan); }

nexora_channel *master_of(nexora_channel *chan) { return chan->master ? chan->master : chan; }

bool is_bad(nexora_channel *chan) {
    return __atomic_load_n(&chan->chan_state.state, __ATOMIC_ACQUIRE) == NEXORA_CHANNEL_BAD;
}

// Raised under the poll lock: the pending bits take the code, the code and value are replaced.
void raise_event(nexora_channel *chan, u32 code, u32 value) {
    nexora_nand_device *dev = chan->device;
    if (!dev) return;
    nexora_spin_lock_irqsave(&dev->poll_lock);
    // Pending gathers the bits of all events raised since the last clear, while code and value
    // describe only the latest one.
    dev->event.pending |= code;
    dev->event.code = code;
    dev->event.value = value;
    nexora_spin_unlock_irqrestore(&dev->poll_lock);
}

// Whether the supply's minimum and maximum since reset and its present reading all lie in its
// window: an alarm then is spurious.
bool supply_in_window(nexora_channel *chan, u32 minmax_reg, u32 value_reg, u32 low, u32 high, u32 *mn, u32 *mx,
                      u32 *now) {
    // One read yields both extremes, the minimum in the low half and the maximum in the high half.
    // All three outputs are written whatever the verdict, because the caller logs them.
    const u32 w = rd(chan, minmax_reg);
    *mn = w & 0xFFFFu;
    *mx = w >> 16;
    *now = rd(chan, value_reg) & 0xFFFFu;
    return *mn >= low && *mx <= high && *now >= low && *now <= high;
}

// Whole degrees: the throttle ramp starts above clear, and the channel fails more than one degree
// above trigger.
struct thermal_limits {
    u32 trigger, clear;
};

// A source's contribution from its scaled average A: a ramp from the clear temperature to one
// degree over the trigger, rising to 36 times the base; past that the channel fails.
u32 contribution(nexora_channel *chan, const char *source, const qtx_ema &avg, thermal_limits l, u32 base) {
    const i64 a = avg.accum;
    const i64 top = (i64)(l.trigger + 1) << kShift;
    const i64 bottom = (i64)l.clear << kShift;
    if (a > top) {
        // A channel that is already bad is neither logged nor failed again, though the step may
        // keep calling.
        if (!is_bad(chan)) {
            kqtx_print(QTX_ERR "%s: %s temperature (%u C) over maximum (%u C) - disabling channel.\n", name(chan), source,
                       (unsigned)avg.value, l.trigger);
            qtx_chan_fail_now(chan, 1);
        }
        return 0;
    }
    // The second test also protects the division below, where equal limits would divide by zero
    // and reversed ones would wrap.
    if (a <= bottom || l.trigger <= l.clear) return 0;
    // Multiplied first and shifted last to keep the fraction of a degree. Core limits lie 8
    // degrees apart, so the result is 32 times the base at the trigger and 36 times one degree
    // above it; NAND limits lie 6 apart and reach about 37 times.
    return (u32)((u64)(a - bottom) * ((u64)base * 32) / (l.trigger - l.clear) >> kShift);
}

}  // namespace

// The reading is the top 10 bits of the 16, on a scale of 3000 mV: 21845 gives 341, then 341 x
// 3000 / 1024 = 999 mV.
QTX_API int qtx_sysmon_millivolts(u32 raw) { return (int)((((raw & 0xFFFFu) >> 6) * 3000u) >> 10); }

// The product is truncated before 273 is taken off: 40000 x 504 / 65536 is 307, so 34 degrees.
QTX_API int qtx_sysmon_temp_c(u32 raw) { return (int)(((raw & 0xFFFFu) * 504u) >> 16) - 273; }

// Full scale is 1000 mV, and the largest product, 65535000, still fits 32 bits.
QTX_API int qtx_sysmon_cap_millivolts(u32 raw) { return (int)((raw & 0xFFFFu) * 1000u / 65535u); }

QTX_API u32 qtx_sysmon_temp_code(u32 celsius) {
    // The monitor's transfer function truncated gives a code that reads back a degree low, and
    // an alarm at it would find the die still under its setpoint: the code is rounded up to the
    // first one that reads back as the setpoint.
    u32 code = (u32)(((u64)celsius * 1024000u + 279705600u) / 503975u) << 6;
    // Only the 10 bits of the reading are kept. The loop that follows stops at 0xFFC0 at the
    // latest, so its steps cannot carry out of 16 bits.
    code &= 0xFFC0u;
    while (code < 0xFFC0u && qtx_sysmon_temp_c(code) < (int)celsius) code += 0x40u;
    return code;
}

// Returns 1 if either supply is outside its window. Both are tested so that both get logged; the
// comparison is on raw codes, and millivolts serve only the message. Without mapped registers it
// returns 0.
QTX_API int qtx_sysmon_check_voltages(nexora_channel *chan) {
    if (!chan->regs) return 0;
    const u32 core = rd(chan, QTX_SYSMON_CORE_VOLTAGE) & 0xFFFFu;
    const u32 aux = rd(chan, QTX_SYSMON_AUX_VOLTAGE) & 0xFFFFu;
    int bad = 0;
    if (core < QTX_SYSMON_CORE_LOW || core > QTX_SYSMON_CORE_HIGH) {
        kqtx_print(QTX_ERR "%s: Invalid FPGA core voltage: %dmV\n", name(chan), qtx_sysmon_millivolts(core));
        bad = 1;
    }
    if (aux < QTX_SYSMON_AUX_LOW || aux > QTX_SYSMON_AUX_HIGH) {
        kqtx_print(QTX_ERR "%s: Invalid FPGA aux voltage: %dmV\n", name(chan), qtx_sysmon_millivolts(aux));
        bad = 1;
    }
    return bad;
}

// Both capacitor alerts program the same pair of registers, so the last window written is the one
// in force. The temperature alert has only an upper limit: low is ignored, and a high of 0xFFFF
// leaves the alarm as it is.
QTX_API void qtx_sysmon_set_alert(nexora_channel *chan, u32 alert, u32 low, u32 high) {
    switch (alert) {
    case QTX_EVENT_CAPS_OUT:
    case QTX_EVENT_CAPS_IN:
        wr(chan, QTX_SYSMON_CAP_LOWER, low);
        wr(chan, QTX_SYSMON_CAP_UPPER, high);
        break;
    case QTX_EVENT_TEMP:
        if (high != 0xFFFFu) wr(chan, QTX_SYSMON_TEMP_ALARM, QTX_SYSMON_ALARM_WRITE | high);
        break;
    default: kqtx_print(QTX_ERR "%s: Setpoint for sysmon alert 0x%x not settable.\n", name(chan), alert); break;
    }
}

QTX_API void qtx_sysmon_init_alerts(nexora_channel *chan) {
    qtx_thermal_state &th = chan->watch.thermal;
    // A setpoint chosen earlier is kept; only a zero one is filled in from the adapter.
    if (!th.core_setpoint && chan->device) th.core_setpoint = qtx_adapter_thermal_threshold_c(chan->device);
    const u32 setpoint = th.core_setpoint;
    // With the default setpoint the alarm register is not written and keeps the value it has.
    if (setpoint && setpoint != QTX_CORE_SETPOINT_DEFAULT)
        qtx_sysmon_set_alert(chan, QTX_EVENT_TEMP, 0, qtx_sysmon_temp_code(setpoint));
    if (!chan->powercut_cap) return;
    // A reading inside the "out" window arms the "in" window, and any other reading arms the "out"
    // window. Either alert code would do here, since both select the same registers.
    const u32 v = rd(chan, QTX_SYSMON_CAP_VOLTAGE) & 0xFFFFu;
    if (v >= QTX_SYSMON_CAP_OUT_LOW && v <= QTX_SYSMON_CAP_OUT_HIGH)
        qtx_sysmon_set_alert(chan, QTX_EVENT_CAPS_IN, QTX_SYSMON_CAP_IN_LOW, QTX_SYSMON_CAP_IN_HIGH);
    else
        qtx_sysmon_set_alert(chan, QTX_EVENT_CAPS_IN, QTX_SYSMON_CAP_OUT_LOW, QTX_SYSMON_CAP_OUT_HIGH);
}

// Gives the limits that belong to an event code, as raw codes. An unknown code leaves the outputs
// untouched, so the caller must preset them.
QTX_API void qtx_sysmon_read(nexora_channel *chan, u32 code, u32 *low, u32 *high) {
    u32 lo, hi;
    switch (code) {
    case QTX_EVENT_TEMP:
        // Reads back as 0 degrees; the upper limit is whatever the alarm register holds at the
        // moment.
        lo = 35519;
        hi = rd(chan, QTX_SYSMON_TEMP_ALARM) & 0xFFFFu;
        break;
    case QTX_EVENT_CORE: lo = 20753, hi = 22937; break;
    case QTX_EVENT_AUX: lo = 51882, hi = 57344; break;
    // These codes read back as 120 and 125 degrees.
    case QTX_EVENT_OVERTEMP: lo = 51124, hi = 51776; break;
    case QTX_EVENT_CAPS_OUT:
    case QTX_EVENT_CAPS_IN:
        if (!chan->powercut_cap) lo = 0, hi = 65535;
        else if (chan->watch.thermal.caps_installed) lo = QTX_SYSMON_CAP_IN_LOW, hi = QTX_SYSMON_CAP_IN_HIGH;
        else lo = QTX_SYSMON_CAP_OUT_LOW, hi = QTX_SYSMON_CAP_OUT_HIGH;
        break;
    default: return;
    }
    if (low) *low = lo;
    if (high) *high = hi;
}

namespace {

// The alarm service. A simulated run (a management program testing its alarm path) judges every
// named alarm as acting and raises its event as a real one would, but leaves the channel running
// and the interrupt source as it was: only the real alarm the hardware reports takes the storage
// down.
void sysmon_service(nexora_channel *chan, u32 status, int spurious_check, bool simulated) {
    nexora_nand_device *dev = chan->device;
    qtx_thermal_state &th = chan->watch.thermal;
    // Masked first, so the same alarm cannot interrupt again while it is being judged.
    if (!simulated) qtx_chan_intr_disable(chan, QTX_INTR_SYSMON);
    if (dev) {
        nexora_spin_lock_irqsave(&dev->poll_lock);
        // Cleared on entry, so that a nonzero code at the end means this run raised an event.
        dev->event.code = 0;
        dev->event.pending = 0;
        dev->event.smon_time = kqtx_get_seconds();
        nexora_spin_unlock_irqrestore(&dev->poll_lock);
    }

    if (status & QTX_ALARM_CAP) {
        const u32 v = rd(chan, QTX_SYSMON_CAP_VOLTAGE) & 0xFFFFu;
        // The limits are read back from the registers, so the verdict is against whichever window
        // was armed last.
        const u32 lo = rd(chan, QTX_SYSMON_CAP_LOWER) & 0xFFFFu;
        const u32 hi = rd(chan, QTX_SYSMON_CAP_UPPER) & 0xFFFFu;
        const bool inside = lo <= v && v <= hi;
        // Must be set before the event's limits are looked up at the end, which depend on it.
        th.caps_installed = inside ? 1 : 0;
        kqtx_print(inside ? QTX_INF "%s: powercut flush supported and enabled (%d mV).\n"
                          : QTX_INF "%s: powercut flush supported but NOT installed (%d mV).\n",
                   name(chan), qtx_sysmon_cap_millivolts(v));
        if (inside) qtx_sysmon_set_alert(chan, QTX_EVENT_CAPS_IN, QTX_SYSMON_CAP_IN_LOW, QTX_SYSMON_CAP_IN_HIGH);
        else qtx_sysmon_set_alert(chan, QTX_EVENT_CAPS_OUT, QTX_SYSMON_CAP_OUT_LOW, QTX_SYSMON_CAP_OUT_HIGH);
        // A capacitor change is reported but does not count as acted: the channel keeps running,
        // and the interrupt is enabled again unless another alarm acts.
        raise_event(chan, inside ? QTX_EVENT_CAPS_IN : QTX_EVENT_CAPS_OUT, v);
    }

    // Each alarm is judged on its own: one found spurious is logged and nothing more, and does
    // not keep a real alarm of the same interrupt from failing the channel.
    bool acted = false;
    if (status & QTX_ALARM_AUX) {
        u32 mn, mx, now;
        // The call has to stay left of the spurious_check test: it fills the readings that the
        // other branches report, and the short circuit would skip it if the two were swapped.
        if (supply_in_window(chan, QTX_SYSMON_AUX_MINMAX, QTX_SYSMON_AUX_VOLTAGE, QTX_SYSMON_AUX_LOW,
                             QTX_SYSMON_AUX_HIGH, &mn, &mx, &now) &&
            spurious_check) {
            kqtx_print(QTX_INF "%s: Warning: Voltage 'aux' spurious intr.\n", name(chan));
        } else if (simulated) {
            raise_event(chan, QTX_EVENT_AUX, now);
        } else {
            kqtx_print(QTX_ERR "%s: Warning: Voltage 'aux' is out of spec. Shutting down channel.\n", name(chan));
            kqtx_print(QTX_ERR "%s: Warning: Voltage 'aux' min/max/cval : %d/%d/%d mV\n", name(chan),
                       qtx_sysmon_millivolts(mn), qtx_sysmon_millivolts(mx), qtx_sysmon_millivolts(now));
            // The channel is failed before the event is raised, so a poller woken for it finds the
            // shutdown already requested.
            qtx_chan_fail_now(chan, 1);
            raise_event(chan, QTX_EVENT_AUX, now);
            acted = true;
        }
    }
    if (status & QTX_ALARM_CORE) {
        u32 mn, mx, now;
        // Judged like the aux supply, again with the readings filled in before spurious_check is
        // looked at.
        if (supply_in_window(chan, QTX_SYSMON_CORE_MINMAX, QTX_SYSMON_CORE_VOLTAGE, QTX_SYSMON_CORE_LOW,
                             QTX_SYSMON_CORE_HIGH, &mn, &mx, &now) &&
            spurious_check) {
            kqtx_print(QTX_INF "%s: Warning: Voltage 'core' spurious intr.\n", name(chan));
        } else if (simulated) {
            raise_event(chan, QTX_EVENT_CORE, now);
        } else {
            kqtx_print(QTX_ERR "%s: Warning: Voltage 'core' is out of spec. Shutting down channel.\n", name(chan));
            kqtx_print(QTX_ERR "%s: Warning: Voltage 'core' min/max/cval : %d/%d/%d mV\n", name(chan),
                       qtx_sysmon_millivolts(mn), qtx_sysmon_millivolts(mx), qtx_sysmon_millivolts(now));
            qtx_chan_fail_now(chan, 1);
            raise_event(chan, QTX_EVENT_CORE, now);
            acted = true;
        }
    }
    if (status & QTX_ALARM_TEMP) {
        const u32 raw = rd(chan, QTX_SYSMON_TEMP) & 0xFFFFu;
        const int t = qtx_sysmon_temp_c(raw);
        // An unset setpoint falls back to the default, so the comparison never runs against 0.
        const int trigger = (int)(th.core_setpoint ? th.core_setpoint : QTX_CORE_SETPOINT_DEFAULT);
        // A die exactly at the trigger counts as real, which is why qtx_sysmon_temp_code picks a
        // code that reads back as the setpoint itself.
        if (t < trigger && spurious_check) {
            kqtx_print(QTX_INF "%s: Warning: Thermal spurious intr (Actual=%d C Trigger=%d C).\n", name(chan), t, trigger);
        } else if (simulated) {
            raise_event(chan, QTX_EVENT_TEMP, raw);
        } else {
            kqtx_print(QTX_ERR "%s: WARNING: Temperature is too high (%d C).\n", name(chan), t);
            th.intr_kind = 1;
            kqtx_print(QTX_INF "%s: Thermal irq - %d\n", name(chan), 1);
            qtx_chan_fail_now(chan, 1);
            raise_event(chan, QTX_EVENT_TEMP, raw);
            acted = true;
        }
    }
    if (status & QTX_ALARM_OVERTEMP) {
        const u32 raw = rd(chan, QTX_SYSMON_TEMP) & 0xFFFFu;
        const int t = (i16)qtx_sysmon_temp_c(raw);
        if (t < QTX_SYSMON_OVERTEMP_C && spurious_check) {
            kqtx_print(QTX_INF "%s: Warning: Overtemperature spurious intr (Actual=%d C Trigger=%d C).\n", name(chan), t,
                       QTX_SYSMON_OVERTEMP_C);
        } else if (simulated) {
            raise_event(chan, QTX_EVENT_OVERTEMP, raw);
        } else {
            kqtx_print(QTX_ERR "%s: WARNING: Overtemperature detected (%d C).\n", name(chan), t);
            // When both temperature bits are set, this later block wins: the kind ends as 2 and
            // the event code is the overtemperature one, while pending holds both.
            th.intr_kind = 2;
            kqtx_print(QTX_INF "%s: Thermal irq - %d\n", name(chan), 2);
            qtx_chan_fail_now(chan, 1);
            raise_event(chan, QTX_EVENT_OVERTEMP, raw);
            acted = true;
        }
    }

    if (dev) {
        nexora_spin_lock_irqsave(&dev->poll_lock);
        // Pending and code are copied under the lock; the register access for the limits is then
        // done without it.
        const bool pending = dev->event.pending != 0;
        const u32 code = dev->event.code;
        nexora_spin_unlock_irqrestore(&dev->poll_lock);
        if (code) {
            u32 lo = 0, hi = 0;
            qtx_sysmon_read(chan, code, &lo, &hi);
            nexora_spin_lock_irqsave(&dev->poll_lock);
            // With several alarms in one interrupt, the stored limits belong to the last event
            // raised, matching its code and value.
            dev->event.low = (u16)lo;
            dev->event.high = (u16)hi;
            nexora_spin_unlock_irqrestore(&dev->poll_lock);
        }
        // Woken only after the limits are stored, so that a poller sees the whole event.
        if (pending) kqtx_poll_wake(&dev->poll_queue);
    }
    // A real alarm leaves the source masked: the channel is down and the alarm would only come
    // again. After capacitor alerts and spurious alarms it is served again.
    if (!acted && !simulated) qtx_chan_intr_enable(chan, QTX_INTR_SYSMON);
}

}  // namespace

QTX_API void qtx_sysmon_interrupt(nexora_channel *chan, u32 status, int spurious_check) {
    sysmon_service(chan, status, spurious_check, false);
}

QTX_API void qtx_sysmon_simulate(nexora_channel *chan, u32 status) { sysmon_service(chan, status, 0, true); }

// ---- thermal throttling ----

QTX_API void qtx_temp_core_setpoints(nexora_channel *chan, u32 *trigger, u32 *clear) {
    // Setpoints come from the master, so the channels of a board share one threshold.
    const u32 s = master_of(chan)->watch.thermal.core_setpoint;
    if (trigger) *trigger = s;
    if (clear) *clear = s - 7;
}

QTX_API void qtx_temp_nand_setpoints(nexora_channel *chan, u32 *trigger, u32 *clear) {
    const u32 s = master_of(chan)->watch.thermal.nand_setpoint;
    if (trigger) *trigger = s;
    if (clear) *clear = s - 5;
}

// The limits for throttling, with the trigger one degree above the setpoint. For a setpoint of 85
// the ramp starts above 78, the trigger is 86 and the channel fails above 87.
QTX_API void qtx_temp_core_limits(nexora_channel *chan, u32 *trigger, u32 *clear) {
    const u32 s = master_of(chan)->watch.thermal.core_setpoint;
    if (trigger) *trigger = s + 1;
    if (clear) *clear = s - 7;
}

// As for the core, but the ramp starts 5 degrees below the setpoint, which makes it 6 degrees
// long.
QTX_API void qtx_temp_nand_limits(nexora_channel *chan, u32 *trigger, u32 *clear) {
    const u32 s = master_of(chan)->watch.thermal.nand_setpoint;
    if (trigger) *trigger = s + 1;
    if (clear) *clear = s - 5;
}

QTX_API void qtx_thermal_sample(nexora_channel *chan) {
    qtx_thermal_state &th = chan->watch.thermal;
    const u32 raw = rd(chan, QTX_SYSMON_TEMP) & 0xFFFFu;
    const i32 t = (i16)qtx_sysmon_temp_c(raw);
    // The unsigned cast catches both ends with one comparison: -1 becomes 65535 and is as unlikely
    // as 131.
    if ((u16)t > kUnlikelyC) {
        qtx_chan_bus_enum_check(chan);
        // Only the first sample of a run is logged, to keep a stuck sensor from flooding the log.
        if (th.unlikely_run == 0)
            kqtx_print(QTX_INF "%s: Ignoring unlikely temperature %d (%x), using %d.\n", name(chan), (int)t, raw,
                       (int)th.last_temp);
        th.unlikely_run++;
    } else {
        th.unlikely_run = 0;
    }
    // During an ignored run the last accepted temperature stands; from the eleventh unlikely
    // sample on, the reading is taken as it is.
    if (th.unlikely_run == 0 || th.unlikely_run > kUnlikelyIgnored) th.last_temp = t;
    // Fed on every sample, even an ignored one, which then repeats the last accepted temperature.
    qtx_ema_update(&th.core_avg, th.last_temp);
    // The NAND figure comes from the sensor table and is 0 when that holds no usable NAND reading.
    qtx_ema_update(&th.nand_avg, (i32)qtx_sensor_temp_nand_max_c(chan));
}

QTX_API void qtx_thermal_init(nexora_channel *chan) {
    qtx_thermal_state &th = chan->watch.thermal;
    nexora_nand_device *dev = chan->device;
    // Both averages need their weight and shift before the sample at the end feeds them.
    qtx_ema_init(&th.core_avg, kWeight, kShift);
    qtx_ema_init(&th.nand_avg, kWeight, kShift);
    const bool on = dev && dev->thermal_monitoring;
    kqtx_print(QTX_INF "%s: Thermal monitoring: %sabled\n", name(chan), on ? "En" : "Dis");
    th.msg_usec = 0;
    if (!th.core_setpoint) th.core_setpoint = dev ? qtx_adapter_thermal_threshold_c(dev) : QTX_CORE_SETPOINT_DEFAULT;
    // Catches an adapter whose threshold is 0; from here on the setpoint is nonzero, and the
    // limits can be derived from it.
    if (!th.core_setpoint) th.core_setpoint = QTX_CORE_SETPOINT_DEFAULT;
    th.intr_kind = 0;
    // Starts as not throttled, so the first nonzero value is reported as an activation.
    chan->watch.smp.applied[QTX_THR_WRITE][QTX_SRC_THERMAL] = 0;
    th.nand_setpoint = QTX_NAND_SETPOINT;
    th.unlikely_run = 0;
    // A clock of 0 makes the first step take a sample, as long as its time is at least one second.
    th.clock_usec = 0;
    kqtx_print(QTX_INF "%s: Hardware temperature alarm set for %uC.\n", name(chan), th.core_setpoint);
    qtx_thermal_sample(chan);
}

QTX_API u32 qtx_thermal_step(nexora_channel *chan, u64 now_us, u32 *t0, u32 *t1, u32 *t2) {
    qtx_thermal_state &th = chan->watch.thermal;
    qtx_monitor_state &m = chan->watch.smp;
    // Only the first slot, for writes, is ever computed here; the other two stay 0 on a sampling
    // step. Between samples all three repeat the values already applied.
    u32 out[3] = {0, 0, 0};
    if (!chan->device || !chan->device->thermal_monitoring) {
        // Nothing to ask for.
    } else if (now_us - th.clock_usec < kStepUsec) {
        // The control lock may set the applied thermal value meanwhile (under its mutex).
        for (u32 r = 0; r < 3; r++) out[r] = __atomic_load_n(&m.applied[r][QTX_SRC_THERMAL], __ATOMIC_RELAXED);
    } else {
        // The next second is counted from this step's time, not from a fixed grid.
        th.clock_usec = now_us;
        qtx_thermal_sample(chan);
        // The die temperature the monitor keeps for the media path (and the usage record's
        // samples, taken on the log's threads).
        __atomic_store_n(&chan->fpga_temp_c, (u32)th.last_temp, __ATOMIC_RELAXED);
        thermal_limits core, nand;
        qtx_temp_core_limits(chan, &core.trigger, &core.clear);
        qtx_temp_nand_limits(chan, &nand.trigger, &nand.clear);
        const u32 base = m.base[QTX_THR_WRITE];
        // Both sources are evaluated even if the first is past its limit, and either call may fail
        // the channel.
        const u32 c = contribution(chan, "Core", th.core_avg, core, base);
        const u32 n = contribution(chan, "NAND", th.nand_avg, nand, base);
        // The larger demand is used, not the sum; on a tie the core is named as the source.
        out[0] = c >= n ? c : n;
        if (out[0]) {
            th.throttled_steps++;
            th.throttled_time = kqtx_get_seconds();
            // Keeps the average that caused the throttle, not the latest raw sample.
            th.throttled_temp = (u32)(c >= n ? th.core_avg.value : th.nand_avg.value);
            // The thermal query reads the source from another thread.
            __atomic_store_n(&th.throttled_source, c >= n ? 1u : 2u, __ATOMIC_RELAXED);
        } else {
            th.throttled_temp = 0;
            __atomic_store_n(&th.throttled_source, 0u, __ATOMIC_RELAXED);
        }
    }
    // Each output may be null; the write value is also the return value.
    if (t0) *t0 = out[0];
    if (t1) *t1 = out[1];
    if (t2) *t2 = out[2];
    return out[0];
}

QTX_API void qtx_thermal_report(nexora_channel *chan, u32 t0) {
    if (is_bad(chan)) return;
    qtx_thermal_state &th = chan->watch.thermal;
    // This is the value in force before t0, so the report must run before t0 is stored as applied;
    // otherwise no change would be seen.
    const u32 applied = __atomic_load_n(&chan->watch.smp.applied[QTX_THR_WRITE][QTX_SRC_THERMAL], __ATOMIC_RELAXED);
    const u64 now = nexora_getmicrotime();
    const int core = th.core_avg.value;
    const unsigned nand = (unsigned)th.nand_avg.value;
    if (!applied && t0) {
        kqtx_print(QTX_INF "%s: Thermal throttling activated (core %d C, nand %u C), please increase your BIOS fan "
                           "speed settings\n",
                   name(chan), core, nand);
        // Restarts the reminder interval, so the activation message is not followed at once by the
        // reminder below.
        th.msg_usec = now;
    }
    if (applied && !t0) {
        kqtx_print(QTX_INF "%s: Thermal throttling deactivated (core %d C, nand %u C)\n", name(chan), core, nand);
        th.msg_usec = now;
    }
    // While throttling lasts, the message is repeated once more than 60 seconds have passed since
    // the last one.
    if (t0 && now - th.msg_usec > kReminderUsec) {
        kqtx_print(QTX_INF "%s: Thermal throttling active (core %d C, nand %u C), please increase your BIOS fan speed "
                           "settings\n",
                   name(chan), core, nand);
        th.msg_usec = now;
    }
}
