// The controller's system monitor as the channel's start reads it: the core and auxiliary supply
// voltages must lie in their start-up windows.
#pragma once
#include "devkit/types.h"

struct nexora_channel;

#define QTX_SYSMON_CORE_VOLTAGE 0x514u
#define QTX_SYSMON_AUX_VOLTAGE 0x518u
#define QTX_SYSMON_CORE_LOW 20754u
#define QTX_SYSMON_CORE_HIGH 22936u
#define QTX_SYSMON_AUX_LOW 51883u
#define QTX_SYSMON_AUX_HIGH 57343u

// A raw 16-bit reading (a 10-bit code in bits 6-15) in millivolts.
QTX_API int qtx_sysmon_millivolts(u32 raw);
// 0, or non-zero when a supply is outside its window (each logged).
QTX_API int qtx_sysmon_check_voltages(nexora_channel *chan);
