/*
 * Null-tolerant readers of single device record fields: a null device gives a fixed fallback, not
 * a fault.
 */
#include "adapter/device.h"

QTX_API const char *nexora_nand_get_dev_name(nexora_nand_device *dev) { return dev ? dev->name : "zpn??"; }

QTX_API kqtx_pci_dev *nexora_nand_get_pci_dev(nexora_nand_device *dev) { return dev ? dev->pdev : nullptr; }

QTX_API int nexora_nand_get_node(nexora_nand_device *dev) { return dev ? dev->node : 0; }
