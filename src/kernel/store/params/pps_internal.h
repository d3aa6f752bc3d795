// What the parameter store's files share beyond its interface.
#pragma once
#include "store/params/pps.h"

struct qtx_device;

// Formats the store with the caller holding "pps_lock": 0 or the error, which leaves it unstarted.
int pps_format_locked(qtx_device *dev, qtx_pps *pps, u32 copy_bytes);
