// The PCI face of the driver: the PCI driver record with its id table, the board filter of the
// include_devices and exclude_devices parameters, the probe of a board and of each of its
// pipelines, the board's interrupt handler, and detach and remove.
#pragma once
#include "adapter/device.h"
#include "channel/hw.h"
#include "devkit/pci.h"
#include "devkit/types.h"

#define PELLARK_ID_ROWS 10  // nine boards and the closing row
extern "C" const kqtx_pci_device_id pellark_ids[PELLARK_ID_ROWS];

#define PELLARK_BOARD_NAME_LEN 256
#define PELLARK_PIPELINES 2u

// Controller registers of the probe (offsets in the controller window).
#define PELLARK_REG_RESET 0x084u
#define PELLARK_REG_LEGACY_INTR 0x0FCu
#define PELLARK_REG_INTR_STATUS 0x504u
#define PELLARK_REG_RESET_C10 0xC10u
#define PELLARK_REG_RESET_FLUSH 0xC84u
#define PELLARK_REG_RESET_STATUS 0xC88u
#define PELLARK_REG_LAYOUT 0x1200u
#define PELLARK_REG_FW_VERSION 0x1208u
#define PELLARK_REG_REVISION_WORD 0x120Cu
#define PELLARK_REG_PIPELINE_COUNT 0x1240u
#define PELLARK_REG_TOOLS_HOLD 0x1264u
#define PELLARK_NOT_DECODED 0xCAFECAFEu
#define PELLARK_LAYOUT_PIPELINE_COUNT 3u

// One probed board: the PCI function, its mapped controller BAR, the board's register view, its
// pipelines' device records (slot 0 the master), the interrupt mode and whether the handler is
// installed, and the board name that prefixes its messages ("Pellark <bus name>").
struct pellark_board {
    kqtx_pci_dev *pdev;
    void *bar;
    u64 bar_len;
    qtx_reg_windows regs;
    nexora_nand_device *pipelines[PELLARK_PIPELINES];
    u8 msi;
    u16 msix_vectors;  // always 0: MSI-X is not used
    u8 irq_installed;
    u8 pipeline_count;
    char name[PELLARK_BOARD_NAME_LEN];
};

// 0 to take the board, -ENODEV to leave it: a bus name in exclude_devices is left; otherwise an
// empty include_devices takes every board and a non-empty one only the boards it names.
QTX_API int kqtx_ignore_pci_device(kqtx_pci_dev *dev);

QTX_API int pellark_pci_probe(kqtx_pci_dev *dev, const kqtx_pci_device_id *id);
// The board after its PCI function is enabled and claimed: 0, -ENOMEM or -EINVAL (everything the
// attach made is undone then).
QTX_API int pellark_pci_attach(kqtx_pci_dev *dev, u32 number);
// Brings one pipeline up and registers it: the registration's result, or a negative errno with
// the pipeline's record freed.
QTX_API int qtx_pipeline_probe(kqtx_pci_dev *dev, pellark_board *board, u32 pipeline, u32 number, int node);
QTX_API void pellark_pci_detach(kqtx_pci_dev *dev);
QTX_API void pellark_pci_remove(kqtx_pci_dev *dev);
// The OR of the board's pipelines' answers; nonzero when the interrupt was the board's.
QTX_API int pellark_intr_fast(int irq, void *board);

// 1 when the master's controller firmware major version is below 6, 0 when not, 2 without a
// board record or master.
QTX_API int nexora_fw_gen_too_old(kqtx_pci_dev *dev);


// The board's interrupt handler no longer serves the pipeline: its interrupts-enabled flag is
// cleared and a handler already running is waited for, so that what it served may be freed.
inline void pellark_pipeline_intr_off(nexora_nand_device *dev) {
    __atomic_store_n(&dev->intr_enabled, 0, __ATOMIC_RELEASE);
    // A handler that read the flag before it was cleared may still be serving the pipeline.
    const auto *b = static_cast<const pellark_board *>(dev->board);
    if (b && b->irq_installed && b->pdev) kqtx_synchronize_irq(b->pdev);
}

// Decides a register view's indirect flag: the index register is loaded with its own offset, and
// a direct read of the firmware version that answers 0xCAFECAFE means the registers are decoded
// only through the indirect window.
QTX_API void pellark_decide_indirect(qtx_reg_windows *regs);

// Clears the PCIe errors of one device; and of the board and the bridges above it, up to the
// first bridge of another maker.
// The PCI Express capability's offset in the configuration space, or 0 (logged) when the walk
// does not find it.
QTX_API u32 pellark_pcie_find_cap(kqtx_pci_dev *dev);
QTX_API void pellark_pcie_clear_errors(kqtx_pci_dev *dev);
QTX_API void pellark_pcie_clear_errors_upstream(kqtx_pci_dev *dev);
