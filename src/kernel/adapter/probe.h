// The PCI face of the driver: the PCI driver record with its id table, the board filter of the
// include_devices and exclude_devices parameters, probe and remove, and the board's interrupt
// handler.
#pragma once
#include "devkit/pci.h"
#include "devkit/types.h"

#define PELLARK_ID_ROWS 10  // nine boards and the closing row
extern "C" const kqtx_pci_device_id pellark_ids[PELLARK_ID_ROWS];

// 0 to take the board, -ENODEV to leave it: a bus name in exclude_devices is left; otherwise an
// empty include_devices takes every board and a non-empty one only the boards it names.
QTX_API int kqtx_ignore_pci_device(kqtx_pci_dev *dev);

QTX_API int pellark_pci_probe(kqtx_pci_dev *dev, const kqtx_pci_device_id *id);
QTX_API void pellark_pci_remove(kqtx_pci_dev *dev);
// The OR of the board's pipelines' answers; nonzero when the interrupt was the board's.
QTX_API int pellark_intr_fast(int irq, void *board);
