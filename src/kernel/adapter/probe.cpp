// The PCI driver record and the probe of a board. A board is taken only when the module can bring
// its pipelines up; until the adapter layer's bring-up is part of the module, the probe readies
// the device, finds nothing to start on it, gives everything back and leaves it unbound.
#include "adapter/probe.h"

#include <string.h>

#include "devkit/params.h"
#include "devkit/print.h"
#include "qtx/pci_ids.h"

#define PELLARK_ID_ROW(device) {QTX_PCI_VENDOR_ID, device, KQTX_PCI_ANY_ID, KQTX_PCI_ANY_ID, 0, 0, 0},

extern "C" const kqtx_pci_device_id pellark_ids[PELLARK_ID_ROWS] = {
    QTX_PCI_FOR_EACH_DEVICE(PELLARK_ID_ROW){0, 0, 0, 0, 0, 0, 0},
};

namespace {

const kqtx_pci_error_handlers pellark_pci_error_handlers = {
    pellark_pci_error_detected, nullptr, pellark_pcie_link_reset, pellark_pci_slot_reset, nullptr,
};

constexpr size_t kBoardNameLen = 128;

// Whether a comma-separated list names the bus name: an element, cut at the next comma, of the
// same length and characters. An empty name or list names nothing.
bool list_names(const char *list, const char *name) {
    size_t len = strlen(name);
    if (!len) return false;
    const char *p = list;
    const char *end = list + strnlen(list, QTX_PARAM_STRING_LEN);
    while (p < end) {
        const char *comma = static_cast<const char *>(memchr(p, ',', (size_t)(end - p)));
        const char *stop = comma ? comma : end;
        if ((size_t)(stop - p) == len && memcmp(p, name, len) == 0) return true;
        if (!comma) break;
        p = comma + 1;
    }
    return false;
}

}  // namespace

kqtx_pci_driver pellark_pci_driver = {
    "pellark", pellark_ids, pellark_pci_probe, pellark_pci_remove, pellark_pci_on_shutdown, &pellark_pci_error_handlers,
};

QTX_API int kqtx_ignore_pci_device(kqtx_pci_dev *dev) {
    const char *name = kqtx_pci_name(dev);
    if (list_names(exclude_devices, name)) return -ENODEV;
    if (!include_devices[0]) return 0;
    return list_names(include_devices, name) ? 0 : -ENODEV;
}

QTX_API int pellark_pci_probe(kqtx_pci_dev *dev, const kqtx_pci_device_id *) {
    if (kqtx_ignore_pci_device(dev)) {
        kqtx_print(QTX_INF "ignoring device %s\n", kqtx_pci_name(dev));
        return -ENODEV;
    }
    char board[kBoardNameLen];
    kqtx_snprintf(board, sizeof board, "Pellark %s", kqtx_pci_name(dev));
    int rc = kqtx_pci_enable_device(dev);
    if (rc) {
        kqtx_print(QTX_ERR "%s: failed to enable pci device\n", board);
        return rc;
    }
    kqtx_pci_set_master(dev);
    rc = kqtx_pci_request_regions(dev, "pellark");
    if (rc) {
        kqtx_print(QTX_ERR "%s: failed to get memory regions\n", board);
        kqtx_pci_disable_device(dev);
        return rc;
    }
    kqtx_pci_set_dma_mask(dev, ~(u64)0);
    // Nothing of the board can be started yet.
    kqtx_pci_release_regions(dev);
    kqtx_pci_disable_device(dev);
    return -ENODEV;
}

QTX_API void pellark_pci_remove(kqtx_pci_dev *dev) {
    kqtx_pci_release_regions(dev);
    kqtx_pci_disable_device(dev);
}

// No pipeline of a board is ever started, so none has work to report.
QTX_API int pellark_intr_fast(int, void *) { return 0; }
