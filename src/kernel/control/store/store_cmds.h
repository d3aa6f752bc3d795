// The control commands that drive the store on a pipeline's first channel: format (capacity and
// start), attach, detach and the detach check, the block device's write mode, trims, atomic
// writes and figures, its virtual storage units and its persistent parameter store. Each handler
// copies its record, finds the channel's attached store and hands the work to the store.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

#define QTX_CTL_STORE_HANDLER(name) \
    int name(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan)

// Format, attach, detach.
QTX_CTL_STORE_HANDLER(qtx_ctl_format_capacity);
QTX_CTL_STORE_HANDLER(qtx_ctl_format_start);
QTX_CTL_STORE_HANDLER(qtx_ctl_attach);
QTX_CTL_STORE_HANDLER(qtx_ctl_detach);
QTX_CTL_STORE_HANDLER(qtx_ctl_detach_check);

// The attached block device.
QTX_CTL_STORE_HANDLER(qtx_ctl_set_write_mode);
QTX_CTL_STORE_HANDLER(qtx_ctl_query_write_throttle);
QTX_CTL_STORE_HANDLER(qtx_ctl_trim);
QTX_CTL_STORE_HANDLER(qtx_ctl_atomic_write);
QTX_CTL_STORE_HANDLER(qtx_ctl_query_groomer);
QTX_CTL_STORE_HANDLER(qtx_ctl_query_usage_stats);

// Virtual storage units.
QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_iterate);
QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_usage);
QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_query);
QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_create);
QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_delete);
QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_erase);
QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_map_range);

// The persistent parameter store.
QTX_CTL_STORE_HANDLER(qtx_ctl_pps_format);
QTX_CTL_STORE_HANDLER(qtx_ctl_pps_info);
QTX_CTL_STORE_HANDLER(qtx_ctl_pps_set_value);
QTX_CTL_STORE_HANDLER(qtx_ctl_pps_get_value);
QTX_CTL_STORE_HANDLER(qtx_ctl_pps_delete_value);
QTX_CTL_STORE_HANDLER(qtx_ctl_pps_client);
QTX_CTL_STORE_HANDLER(qtx_ctl_pps_register_client);
QTX_CTL_STORE_HANDLER(qtx_ctl_pps_client_request);
