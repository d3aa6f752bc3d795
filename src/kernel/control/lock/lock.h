// The commands that give a management program direct hold of the hardware: the control lock, raw
// register and configuration-space access, the fixed controller registers (write throttle,
// status, timers, ECC mode, bank enable mask), the PCI Express error and link status of the
// adapter and of the port above it, state dumps, and the channel claims and shutdown.
//
// Every handler has the dispatcher's form (control/dispatch.h): the caller's record address, the
// device twice, the device's first channel.
#pragma once
#include "devkit/types.h"

struct kqtx_pci_dev;
struct nexora_channel;
struct nexora_nand_device;
struct zpn_pcie_link_info;
struct zpn_pcie_errors;
struct zpn_pcie_link;
struct zpn_pcie_port_id;

#define QTX_CTL_LOCK_THROTTLE 1000000u  // what the lock's holder puts in every write-throttle register

// The control lock. Its owner is the process that took it (the request's own process id, not a
// number the caller writes): only that process may release it (-EPERM for another; clear stays
// every process's way out), and a lock whose owner no longer runs is taken over by the next
// acquire, with a message.
QTX_API int qtx_ctl_lock_cmd(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
// Whether the control lock of the channel is held by the process the current request serves.
QTX_API bool qtx_ctl_lock_held_by_caller(nexora_channel *chan);

// Register access at an offset of the register BAR; the offset and width must lie inside it.
QTX_API int qtx_ctl_reg_read(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_reg_write(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
// Configuration-space access of the adapter, inside its 4,096 bytes.
QTX_API int qtx_ctl_config_read(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_config_write(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);

// The fixed controller registers.
QTX_API int qtx_ctl_query_ctrl_regs(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_set_ctrl_regs(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_query_ctrl_status(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_query_timers(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_set_ecc_mode(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_set_bank_mask(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_query_bank_map(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
// The LED pattern and blink figures of the first channel.
QTX_API int qtx_ctl_query_leds(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);

// PCI Express error and link status.
QTX_API int qtx_ctl_query_pcie_errors(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_query_pcie_link(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);

// Dumps to the kernel log, channel claims and shutdown.
QTX_API int qtx_ctl_dump_state(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_channel_claim(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_channel_release(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);
QTX_API int qtx_ctl_channel_shutdown(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board, nexora_channel *chan);

// The PCI Express capability helpers of the two queries. The walks return 0 with their figures,
// or 1 (logged) when the capability list has no PCI Express capability within 2,048 steps.
QTX_API u32 qtx_pcie_read_dev_status(kqtx_pci_dev *pdev, u32 cap);
QTX_API int qtx_pcie_get_errors(kqtx_pci_dev *pdev, u32 *errors);
QTX_API int qtx_pcie_get_link(kqtx_pci_dev *pdev, zpn_pcie_link_info *out);
// The port above the adapter (above the board's own switch when it sits behind one): with `id`
// its identity and link into id and link; without, its error bits into *errors. 0, or 1 when
// there is no such port or its walk failed.
QTX_API int qtx_pcie_upstream_port(kqtx_pci_dev *pdev, zpn_pcie_port_id *id, zpn_pcie_link_info *link, u32 *errors);
QTX_API int qtx_pcie_query_errors(kqtx_pci_dev *pdev, zpn_pcie_errors *rec);
QTX_API int qtx_pcie_query_link(kqtx_pci_dev *pdev, zpn_pcie_link *rec);
