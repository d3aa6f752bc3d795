// The device record of one board pipeline, as far as the layers built so far use it.
#pragma once
#include "devkit/pci.h"
#include "devkit/types.h"

struct nexora_channel;

struct nexora_nand_device {
    char name[16];        // "zpn0": the prefix of every message about the pipeline
    u32 number;           // names the block device
    kqtx_pci_dev *pdev;   // DMA mappings and scatter-gather lists are made on it
    int node;             // NUMA node of the board
    nexora_channel *channel = nullptr;  // the pipeline's channel, once the adapter made it
    u8 attach_disabled = 0;          // the block device may not be attached
    i32 last_attach_error = 0;       // of the newest failed attach, 0 after a good one
    // From the board's manufacturing record, 0 when it gives none: the capacities a format
    // offers, in MB.
    u32 mfg_default_mb = 0;
    u32 mfg_max_mb = 0;
    u32 board_kind = 0;  // the board kind word
};

// The device's name, "zpn??" without a device.
QTX_API const char *nexora_nand_get_dev_name(nexora_nand_device *dev);
// The device's PCI device; none without a device.
QTX_API kqtx_pci_dev *nexora_nand_get_pci_dev(nexora_nand_device *dev);
// The device's NUMA node; 0 without a device.
QTX_API int nexora_nand_get_node(nexora_nand_device *dev);
