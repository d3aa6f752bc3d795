// The device record of one board pipeline, as far as the layers built so far use it.
#pragma once
#include "devkit/chrdev.h"
#include "devkit/pci.h"
#include "devkit/sync.h"
#include "devkit/types.h"

struct nexora_channel;
struct nexora_device_ops;

#define NEXORA_NAME_LEN 33  // the bus name and the device name, terminator included

// Bit 0 of the minimal-mode word: the pipeline runs in minimal mode; the other bits are why.
#define NEXORA_MINIMAL_MODE 0x1u

// The device's events, as the board monitor raises them. Written and read under the device's
// poll lock; a pending bit set means a poller of the control device finds it readable.
struct nexora_dev_event {
    u32 code;       // the current event code
    u32 pending;    // pending-event bits
    u64 smon_time;  // wall-clock seconds of the last system-monitor interrupt
    u32 value;
};

struct nexora_nand_device {
    char name[NEXORA_NAME_LEN];  // "zpn0": the prefix of every message about the pipeline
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

    // The control interface's view of the pipeline: its links in the device list (pointing to
    // itself once unlinked), its PCI bus name, its minimal-mode word (NEXORA_MINIMAL_MODE and the
    // reasons), its board operations, its control device and the events its pollers wait for.
    host_list list{};
    char bus_name[NEXORA_NAME_LEN] = {};
    u32 minimal_mode = 0;
    nexora_device_ops *ops = nullptr;
    kqtx_miscdev misc{};
    nexora_spinlock poll_lock{};  // "qtx_poll", taken with interrupts saved
    kqtx_poll_queue poll_queue{};
    nexora_dev_event event{};
};

// The device's name, "zpn??" without a device.
QTX_API const char *nexora_nand_get_dev_name(nexora_nand_device *dev);
// The device's PCI device; none without a device.
QTX_API kqtx_pci_dev *nexora_nand_get_pci_dev(nexora_nand_device *dev);
// The device's NUMA node; 0 without a device.
QTX_API int nexora_nand_get_node(nexora_nand_device *dev);
