// The commands that read the board's environment (system-monitor temperatures and voltages, the
// power monitor's readings and peaks, the sensor table, the board's power), read and set the alarm
// setpoints and read or simulate alarm events, switch the locate beacon, and read, erase or reload
// the board's manufacturing record. Readings come from the board's master pipeline.
//
// Every handler has the dispatcher's form (control/dispatch.h).
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

#define QTX_BOARD_HANDLER(name) \
    QTX_API int name(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan)

QTX_BOARD_HANDLER(qtx_ctl_query_thermal);
QTX_BOARD_HANDLER(qtx_ctl_query_sensors);
QTX_BOARD_HANDLER(qtx_ctl_sensor_control);
QTX_BOARD_HANDLER(qtx_ctl_query_board_power);
QTX_BOARD_HANDLER(qtx_ctl_setpoint);
QTX_BOARD_HANDLER(qtx_ctl_beacon);
QTX_BOARD_HANDLER(qtx_ctl_mid_image);
QTX_BOARD_HANDLER(qtx_ctl_mid_erase);
QTX_BOARD_HANDLER(qtx_ctl_mid_reload);

#undef QTX_BOARD_HANDLER

// The board's power in milliwatts: the management processor's power sensor lists of the nodes
// above the board that carry voltage and current sensors, or the power monitor's reading on a
// board without a processor.
QTX_API u32 qtx_board_power_mw(nexora_nand_device *dev);
