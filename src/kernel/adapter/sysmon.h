// The controller's system monitor and thermal throttling: the start-up supply check, the alarm
// thresholds, the alarm service the pipeline interrupt calls (a real voltage or temperature alarm
// fails the channel and raises a device event; a spurious one is logged), and the thermal source
// of the board monitor, which smooths the core and NAND temperatures, asks for write throttling
// as they near their setpoints and fails the channel past them.
#pragma once
#include "devkit/types.h"

struct nexora_channel;

#define QTX_SYSMON_TEMP 0x510u
#define QTX_SYSMON_CORE_VOLTAGE 0x514u
#define QTX_SYSMON_AUX_VOLTAGE 0x518u
#define QTX_SYSMON_TEMP_ALARM 0x51Cu
#define QTX_SYSMON_CAP_UPPER 0x548u
#define QTX_SYSMON_CAP_LOWER 0x54Cu
#define QTX_SYSMON_CAP_VOLTAGE 0x550u
#define QTX_SYSMON_CORE_MINMAX 0x55Cu
#define QTX_SYSMON_AUX_MINMAX 0x560u
#define QTX_SYSMON_ALARM_WRITE 0xC7B40000u

#define QTX_SYSMON_CORE_LOW 20754u
#define QTX_SYSMON_CORE_HIGH 22936u
#define QTX_SYSMON_AUX_LOW 51883u
#define QTX_SYSMON_AUX_HIGH 57343u
#define QTX_SYSMON_CAP_IN_LOW 18944u   // the window while the capacitors are fitted
#define QTX_SYSMON_CAP_IN_HIGH 29120u
#define QTX_SYSMON_CAP_OUT_LOW 20928u  // and while they are not
#define QTX_SYSMON_CAP_OUT_HIGH 27136u
#define QTX_SYSMON_OVERTEMP_C 125

// Alarm status bits.
#define QTX_ALARM_TEMP 0x100u
#define QTX_ALARM_CORE 0x200u
#define QTX_ALARM_AUX 0x400u
#define QTX_ALARM_OVERTEMP 0x800u
#define QTX_ALARM_CAP 0x3000u
// The channel interrupt source of the system monitor.
#define QTX_INTR_SYSMON 0x1000000u

// Device event codes (power, 16, is the slot power limit's).
#define QTX_EVENT_TEMP 1u
#define QTX_EVENT_CORE 2u
#define QTX_EVENT_AUX 4u
#define QTX_EVENT_OVERTEMP 8u
#define QTX_EVENT_POWER 16u
#define QTX_EVENT_CAPS_OUT 32u
#define QTX_EVENT_CAPS_IN 64u

#define QTX_CORE_SETPOINT_DEFAULT 85u
#define QTX_NAND_SETPOINT 83u

// Conversions of raw 16-bit readings.
QTX_API int qtx_sysmon_millivolts(u32 raw);
QTX_API int qtx_sysmon_temp_c(u32 raw);
QTX_API int qtx_sysmon_cap_millivolts(u32 raw);
// The alarm code of a temperature: the first code that reads back as that temperature.
QTX_API u32 qtx_sysmon_temp_code(u32 celsius);

// 0, or non-zero when a supply is outside its window (each logged).
QTX_API int qtx_sysmon_check_voltages(nexora_channel *chan);
QTX_API void qtx_sysmon_init_alerts(nexora_channel *chan);
QTX_API void qtx_sysmon_set_alert(nexora_channel *chan, u32 alert, u32 low, u32 high);
QTX_API void qtx_sysmon_read(nexora_channel *chan, u32 code, u32 *low, u32 *high);
// The alarm service: status bits as the interrupt delivers them; spurious_check on for the
// interrupt, off for a caller that names the alarms to act on.
QTX_API void qtx_sysmon_interrupt(nexora_channel *chan, u32 status, int spurious_check);
// The same service for alarms a management program names to test its alarm path: every named
// alarm raises its event (and wakes the device's pollers) as a real one does, but the channel
// keeps running and the interrupt source is left as it is.
QTX_API void qtx_sysmon_simulate(nexora_channel *chan, u32 status);

// Thermal throttling on the board's master pipeline.
QTX_API void qtx_thermal_init(nexora_channel *chan);
QTX_API void qtx_thermal_sample(nexora_channel *chan);
QTX_API u32 qtx_thermal_step(nexora_channel *chan, u64 now_us, u32 *t0, u32 *t1, u32 *t2);
QTX_API void qtx_thermal_report(nexora_channel *chan, u32 t0);
QTX_API void qtx_temp_core_setpoints(nexora_channel *chan, u32 *trigger, u32 *clear);
QTX_API void qtx_temp_nand_setpoints(nexora_channel *chan, u32 *trigger, u32 *clear);
QTX_API void qtx_temp_core_limits(nexora_channel *chan, u32 *trigger, u32 *clear);
QTX_API void qtx_temp_nand_limits(nexora_channel *chan, u32 *trigger, u32 *clear);
