// What the record step of the bring-up keeps of a pipeline: its place on the board bus, the
// record's places as the master's address table gave them, the settings the record gave and,
// used on the master only, the board's cache of record images (the other pipelines read
// through the master's).
#pragma once
#include "adapter/device.h"
#include "adapter/mid/mid.h"
#include "adapter/mp/pmp.h"

#define QTX_ADAPTER_RECORD_PLACES 10u

struct qtx_adapter_record {
    qtx_i2c_port port;
    qtx_mid_location addrs[QTX_ADAPTER_RECORD_PLACES];
    qtx_mid_settings settings;
    qtx_mid_cache cache;
    qtx_pmp_board pmp;  // the master's: the board's management processor
};

// The record mechanisms' view of a pipeline (the master's cache, lock count and processor).
QTX_API void qtx_adapter_mid_view(nexora_nand_device *dev, qtx_mid_pipeline *out);
// The record loaded and checked again from the board (the cache emptied first): the settings and
// the device's board kind and capacities as the record now gives them, its minimal-mode reasons
// recorded. 0, -1 when a required section is missing or a value was refused, -ENODEV for a
// pipeline without a record, -ENOMEM.
QTX_API int qtx_adapter_record_reload(nexora_nand_device *dev);
