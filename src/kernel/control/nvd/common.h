// What the usage-record commands share: the caller's address and the device's names.
#pragma once
#include "adapter/device.h"
#include "control/device.h"
#include "devkit/print.h"
#include "devkit/util.h"

namespace qtx_nvd_ctl {

inline void *user(unsigned long arg) { return reinterpret_cast<void *>(arg); }

inline const char *bus(nexora_nand_device *dev) { return nexora_nand_get_bus_name(dev); }

inline bool minimal(const nexora_nand_device *dev) {
    return (__atomic_load_n(&dev->minimal_mode, __ATOMIC_ACQUIRE) & NEXORA_MINIMAL_MODE) != 0;
}

}  // namespace qtx_nvd_ctl
