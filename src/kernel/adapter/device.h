// The device record of one board pipeline, as far as the layers built so far use it.
#pragma once
#include "channel/hw.h"
#include "devkit/chrdev.h"
#include "devkit/pci.h"
#include "devkit/sync.h"
#include "devkit/types.h"

struct nexora_channel;
struct nexora_device_ops;
struct kqtx_info_node;
struct qtx_adapter_record;
struct qtx_nvdata;

#define NEXORA_NAME_LEN 33  // the bus name and the device name, terminator included
#define NEXORA_DESC_LEN 256
#define NEXORA_IRQ_NAME_LEN 30

// Bit 0 of the minimal-mode word: the pipeline runs in minimal mode; the other bits are why.
#define NEXORA_MINIMAL_MODE 0x1u

// The device's events, as the board monitor raises them. Written and read under the device's
// poll lock; a pending bit set means a poller of the control device finds it readable.
struct nexora_dev_event {
    u32 code;       // the current event code
    u32 pending;    // pending-event bits
    u64 smon_time;  // wall-clock seconds of the last system-monitor interrupt
    u32 value;      // the raw reading
    u16 low, high;  // the thresholds it crossed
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

    // The pipeline on its board, as the probe fills it: the board record (struct pellark_board),
    // the pipeline's index on the board, its description ("Pellark <bus>.<pipeline>", then the
    // product's), its interrupt name, the board's slot, its register view (the channel's copy of
    // it points here), and whether the board's interrupt handler serves the pipeline.
    void *board = nullptr;
    u32 pipeline = 0;
    char description[NEXORA_DESC_LEN] = {};
    char irq_name[NEXORA_IRQ_NAME_LEN] = {};
    u8 slot = 0;
    qtx_reg_windows regs{};
    u8 intr_enabled = 0;
    // What bring-up read of the controller: the firmware revision (0xFFFFFFFF: the bus lost its
    // enumeration), whether the bus is enumerated, the three controller clock words, and the
    // pipelines the firmware puts on one controller.
    u32 fw_revision = 0;
    u8 bus_enumerated = 0;
    u32 clock_words[3] = {};
    u32 pipelines_per_ctl = 0;
    // Power settings: the adapter serial number and its text, and the power flags.
    u64 adapter_serial = 0;
    char adapter_serial_text[129] = {};
    u8 power_monitor_present = 0;
    u8 external_power_present = 0;
    u8 external_power_override = 0;
    u32 power_limit_mw = 0;
    u32 power_setpoint = 0;  // mW: the power-monitor limit a management program set last
    u8 power_limiting = 0;
    u8 thermal_monitoring = 0;
    u8 preallocate = 0;
    // What the manufacturing record gives (empty without one): the product name, the board's
    // serial number and its hash.
    char product_name[64] = {};
    char board_serial[64] = {};
    u64 board_serial_hash = 0;
    // The master pipeline's device (itself on pipeline 0); on the master, the board device address
    // table (ten 16-byte entries and a tail) and the management processor's version block.
    nexora_nand_device *master = nullptr;
    u8 board_dev_addrs[164] = {};
    u8 smp_versions[18] = {};
    // The adapter layer's list of every pipeline device (newest first), and the device's locks.
    host_list pellark_link{};
    nexora_spinlock stats_lock{};     // "qtx_nand_stats"
    nexora_spinlock progress_lock{};  // "qtx_progress"
    nexora_condvar exit_cv{};         // "qtx_exit_cv"
    nexora_spinlock exit_lock{};      // "qtx_exit_lk"
    // The device's directory in the info tree and its "channels" directory, with the nodes of
    // its one channel: the channel's directory and its "geom".
    kqtx_info_node *info_dir = nullptr;
    kqtx_info_node *info_channels = nullptr;
    kqtx_info_node *info_chan_dir = nullptr;
    kqtx_info_node *info_chan_geom = nullptr;
    // The request statistics as the last reading of "interval-stats" saw them (counters 2 to 6
    // of each request type), under the statistics lock.
    u64 stats_snapshot[10][5] = {};
    // The adapter's own info directory under "pellark", its "mem_stats" and "power_monitor"
    // (none when absent), and the ECC totals as "interval-ecc" last showed them.
    kqtx_info_node *adapter_dir = nullptr;
    kqtx_info_node *adapter_mem_stats = nullptr;
    kqtx_info_node *adapter_power_monitor = nullptr;
    u64 ecc_interval_base[6] = {};
    // The pipeline's board bus, its manufacturing record settings and, on the master, the
    // board's cache of record images (adapter/bringup.h): from the start until the undo or the
    // unregistration.
    qtx_adapter_record *record = nullptr;
    // The pipeline's NV data record (adapter/nvdata), from registration to unregistration.
    qtx_nvdata *nvdata = nullptr;
};

// The device's name, "zpn??" without a device.
QTX_API const char *nexora_nand_get_dev_name(nexora_nand_device *dev);
// The device's PCI device; none without a device.
QTX_API kqtx_pci_dev *nexora_nand_get_pci_dev(nexora_nand_device *dev);
// The device's NUMA node; 0 without a device.
QTX_API int nexora_nand_get_node(nexora_nand_device *dev);
