// What the board summary takes from the manufacturing record's settings, read apart from the
// info tree's own declarations (the record's header brings the control protocol's records).
#pragma once
#include "devkit/types.h"

struct nexora_nand_device;

// The hardware temperature alarm in degrees C: the record's, or 85 without one.
QTX_API u32 qtx_adapter_thermal_threshold_c(const nexora_nand_device *dev);
// The record asks for SM mode.
QTX_API bool qtx_adapter_sm_mode(const nexora_nand_device *dev);
