// The commands that tell a management program what it is talking to: the control-interface and
// driver versions and mode, the identity of the control device and of the board behind it (PCI
// identity, firmware and management-processor versions, product data, NAND identity, serial
// numbers), the channel's state, layout and geometry, and where the register space lies. They
// only read.
//
// Every handler has the dispatcher's form (control/dispatch.h).
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

#define QTX_IDENT_HANDLER(name) \
    QTX_API int name(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan)

QTX_IDENT_HANDLER(qtx_ctl_get_channel_count);
QTX_IDENT_HANDLER(qtx_ctl_get_api_version);
QTX_IDENT_HANDLER(qtx_ctl_get_version_string);
QTX_IDENT_HANDLER(qtx_ctl_get_driver_info);
QTX_IDENT_HANDLER(qtx_ctl_probe);
QTX_IDENT_HANDLER(qtx_ctl_query_device_info);
QTX_IDENT_HANDLER(qtx_ctl_query_pci_id);
QTX_IDENT_HANDLER(qtx_ctl_query_fw_version);
QTX_IDENT_HANDLER(qtx_ctl_query_smp_version);
QTX_IDENT_HANDLER(qtx_ctl_query_product_data);
QTX_IDENT_HANDLER(qtx_ctl_query_nand_id);
QTX_IDENT_HANDLER(qtx_ctl_query_device_state);
QTX_IDENT_HANDLER(qtx_ctl_query_leb_layout);
QTX_IDENT_HANDLER(qtx_ctl_query_channel_geometry);
QTX_IDENT_HANDLER(qtx_ctl_query_bar);

#undef QTX_IDENT_HANDLER

// The four numbers of the driver's version text "3.2.15.1699 ...": its dotted decimal parts.
QTX_API void qtx_driver_version_numbers(u32 out[4]);
