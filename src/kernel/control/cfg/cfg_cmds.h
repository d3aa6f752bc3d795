// The control commands of the two driver-wide stores: the configuration registry (its size, its
// keys, one entry read whole, one entry's value changed) and the info tree (one node read or
// written by dotted path, or the list of every path). None looks at the device the command came
// through: every control device reaches the same registry and the same tree. Handlers of the
// dispatcher's form.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

#define QTX_CFG_CMD(name) int name(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan)

// zpn_cfg_enum_size: the number of entries and the key area an enumeration takes.
QTX_API QTX_CFG_CMD(qtx_ctl_cfg_enum_size);
// zpn_cfg_enum: a size word of exactly the key area (else -ENOMEM), then every key with its NUL,
// packed, from offset 8; the rest of the caller's area and the size word are left as they were.
QTX_API QTX_CFG_CMD(qtx_ctl_cfg_enumerate);
// zpn_cfg_get_req: copied back whole whatever the outcome; -ENOTTY for an unknown key.
QTX_API QTX_CFG_CMD(qtx_ctl_cfg_get);
// zpn_cfg_set_req: read only; -ENOTTY for an unknown key, -EACCES for a refused value.
QTX_API QTX_CFG_CMD(qtx_ctl_cfg_set);
// zpn_key_req and its data area from offset 280; the record is copied back only on success.
QTX_API QTX_CFG_CMD(qtx_ctl_info_key);
