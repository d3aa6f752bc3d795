// The record settings the board summary shows.
#include "adapter/info/record_view.h"

#include "adapter/record.h"

namespace {
constexpr u32 kDefaultThermalThresholdC = 85;
}  // namespace

QTX_API u32 qtx_adapter_thermal_threshold_c(const nexora_nand_device *dev) {
    // A missing record and a stored 0 both select the default, so the result is never 0.
    const u32 t = dev->record ? dev->record->settings.thermal_threshold_c : 0;
    return t ? t : kDefaultThermalThresholdC;
}

// Without a record the answer is false.
QTX_API bool qtx_adapter_sm_mode(const nexora_nand_device *dev) {
    return dev->record && dev->record->settings.sm_mode != 0;
}
