// The alarm setpoints: the temperature alarm of the system monitor and the power monitor's
// critical limit are set and read, the supply windows are fixed and only read; id 0 reads the
// device's last alarm event, or simulates the alarms a management program names so that it can
// test its alarm path.
#include <string.h>

#include "adapter/sensors/sensors.h"
#include "adapter/sysmon.h"
#include "channel/hw.h"
#include "control/board/board_cmds.h"
#include "control/board/common.h"
#include "qtx/zpn_ioctl.h"

using namespace qtx_board_cmd;

namespace {

constexpr u32 kIdBits = 0x7F;
constexpr u16 kVccintLow = 20753, kVccintHigh = 22937;
constexpr u16 kVccauxLow = 51882, kVccauxHigh = 57344;
constexpr u32 kNoThreshold = 0xFFFF;
// The status an alarm simulation starts from, and what each alert of the caller's mask adds, in
// the order they are applied.
constexpr u32 kSimulatedBase = 0x5E;
struct simulated_alert {
    u32 mask_bit;
    u32 status;
    const char *name;
};
constexpr simulated_alert kAlerts[] = {
    {0x01, QTX_ALARM_TEMP, "temperature"}, {0x02, QTX_ALARM_CORE, "vccint"},  {0x04, QTX_ALARM_AUX, "vccaux"},
    {0x08, QTX_ALARM_OVERTEMP, "overtemp"}, {0x40, 0x2000u, "vcap good"},     {0x20, 0x1000u, "vcap bad"},
};
const char *const kSettingAlert = QTX_INF "%s: Setting alert %s. completion record=0x%x\n";
const char *const kNotSettable = QTX_ERR "%s: Attempt to set a non-settable setpoint (0x%x).\n";

// The device's event record as the caller reads it.
int copy_event(unsigned long arg, nexora_nand_device *dev) {
    zpn_device_event e;
    memset(&e, 0, sizeof e);
    nexora_spin_lock_irqsave(&dev->poll_lock);
    e.code = dev->event.code;
    e.bits = dev->event.pending;
    e.time = dev->event.smon_time;
    e.value = dev->event.value;
    nexora_spin_unlock_irqrestore(&dev->poll_lock);
    return copy_out(arg, &e);
}

void simulate(nexora_nand_device *dev, nexora_channel *chan, u32 mask) {
    u32 status = kSimulatedBase;
    for (const simulated_alert &a : kAlerts) {
        if (!(mask & a.mask_bit)) continue;
        status |= a.status;
        kqtx_print(kSettingAlert, bus(dev), a.name, status);
    }
    qtx_sysmon_simulate(chan, status);
}

}  // namespace

QTX_API int qtx_ctl_setpoint(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *chan) {
    zpn_setpoint_req r;
    if (copy_in(&r, arg)) return -EFAULT;
    if (!chan) return -EINVAL;
    const u32 id = r.id & kIdBits;
    if (id == ZPN_SETPOINT_EVENTS) {
        if (r.alert_mask && !r.events_zero && !r.reading) {
            simulate(dev, chan, r.alert_mask);
            return 0;
        }
        return copy_event(arg, dev);
    }
    r.alert_mask = 0;
    r.events_zero = 0;

    if (!r.read_only) {
        switch (id) {
        case ZPN_SETPOINT_TEMP: qtx_sysmon_set_alert(chan, QTX_EVENT_TEMP, kNoThreshold, r.high); break;
        case ZPN_SETPOINT_POWER:
            if (dev->power_monitor_present && qtx_power_monitor_set_critical(chan, r.high) == 0)
                __atomic_store_n(&dev->power_setpoint, (u32)r.high, __ATOMIC_RELAXED);
            break;
        default: kqtx_print(kNotSettable, bus(dev), id); return -EINVAL;
        }
    }

    switch (id) {
    case ZPN_SETPOINT_TEMP: {
        if (chan_bad(chan)) return -ENXIO;
        u32 low = 0, high = 0;
        qtx_sysmon_read(chan, QTX_EVENT_TEMP, &low, &high);
        r.low = (u16)low;
        r.high = (u16)high;
        r.reading = chan->regs ? qtx_nand_reg_read(chan->regs, QTX_SYSMON_TEMP) & 0xFFFFu : 0;
        break;
    }
    case ZPN_SETPOINT_POWER:
        r.reading = qtx_board_power_mw(dev);
        r.low = 0;
        r.high = dev->power_monitor_present ? (u16)__atomic_load_n(&dev->power_setpoint, __ATOMIC_RELAXED) : 0;
        break;
    case ZPN_SETPOINT_VCCINT:
        r.low = kVccintLow;
        r.high = kVccintHigh;
        break;
    case ZPN_SETPOINT_VCCAUX:
        r.low = kVccauxLow;
        r.high = kVccauxHigh;
        break;
    default: return -EINVAL;
    }
    return copy_out(arg, &r);
}
