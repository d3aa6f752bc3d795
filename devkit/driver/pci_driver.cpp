// The driver's PCI driver record on the host: registration, the error callbacks, the shutdown hook
// and the interrupt wrapper. The record's probe, remove and id table, and the interrupt handler,
// belong to the adapter layer.
#include <string.h>

#include "devkit/pci.h"
#include "devkit/print.h"
#include "host/irq.h"
#include "host/module.h"

// The adapter layer's interrupt handler of a board, and the control layer's system shutdown.
extern "C" int pellark_intr_fast(int irq, void *board);
extern "C" int nexora_do_shutdown(void);

namespace {

kqtx_pci_dev *K(host_pci_dev *dev) { return reinterpret_cast<kqtx_pci_dev *>(dev); }
host_pci_dev *H(kqtx_pci_dev *dev) { return reinterpret_cast<host_pci_dev *>(dev); }

// The host's copy of pellark_pci_driver: the same callbacks, seen with the host's record types.
host_pci_driver host_driver;
// Static, because the host keeps using the record and its handlers after registration returns.
host_pci_error_handlers host_errors;
// True from a successful registration until the host has let go of the record.
bool registered;

// Each wrapper looks up its callback in pellark_pci_driver when called, not at registration. A
// callback that was present at registration must therefore stay set while the driver is
// registered.
int probe(host_pci_dev *dev, const host_pci_device_id *id) { return pellark_pci_driver.probe(K(dev), id); }
void remove(host_pci_dev *dev) { pellark_pci_driver.remove(K(dev)); }
void shutdown(host_pci_dev *dev) { pellark_pci_driver.shutdown(K(dev)); }
int error_detected(host_pci_dev *dev, int state) { return pellark_pci_driver.err_handler->error_detected(K(dev), state); }
int mmio_enabled(host_pci_dev *dev) { return pellark_pci_driver.err_handler->mmio_enabled(K(dev)); }
int link_reset(host_pci_dev *dev) { return pellark_pci_driver.err_handler->link_reset(K(dev)); }
int slot_reset(host_pci_dev *dev) { return pellark_pci_driver.err_handler->slot_reset(K(dev)); }
void resume(host_pci_dev *dev) { pellark_pci_driver.err_handler->resume(K(dev)); }

}  // namespace

// Returns 1 on success, a negative error from the host, or -EBUSY when already registered, in
// which case the live record is not touched.
QTX_API int kqtx_pci_register_driver(void) {
    if (registered) return -EBUSY;
    const kqtx_pci_driver &d = pellark_pci_driver;
    // Clears what an earlier registration left, so callbacks and handlers that are now absent stay
    // null.
    memset(&host_driver, 0, sizeof host_driver);
    memset(&host_errors, 0, sizeof host_errors);
    host_driver.name = d.name;
    host_driver.id_table = d.id_table;
    // A wrapper is installed only over an existing callback. The host thus sees a missing one as
    // null, and the wrappers need no null checks.
    host_driver.probe = d.probe ? probe : nullptr;
    host_driver.remove = d.remove ? remove : nullptr;
    host_driver.shutdown = d.shutdown ? shutdown : nullptr;
    if (const kqtx_pci_error_handlers *e = d.err_handler) {
        host_errors.error_detected = e->error_detected ? error_detected : nullptr;
        host_errors.mmio_enabled = e->mmio_enabled ? mmio_enabled : nullptr;
        host_errors.link_reset = e->link_reset ? link_reset : nullptr;
        host_errors.slot_reset = e->slot_reset ? slot_reset : nullptr;
        host_errors.resume = e->resume ? resume : nullptr;
        host_driver.err_handler = &host_errors;
    }
    int rc = host_pci_register_driver(host_module_self(), &host_driver);
    // The flag stays false, so registration can be tried again.
    if (rc < 0) return rc;
    registered = true;
    return 1;
}

QTX_API void kqtx_pci_unregister_driver(void) {
    // Makes a second call, or one after a failed registration, do nothing.
    if (!registered) return;
    host_pci_unregister_driver(&host_driver);
    registered = false;
}

// Logs the channel state and answers that the device is to be disconnected, so no recovery is
// attempted. The link and slot reset callbacks give the same answer.
QTX_API int pellark_pci_error_detected(kqtx_pci_dev *dev, int channel_state) {
    kqtx_print(QTX_ERR "%s pellark: PCI Error detected: %d\n", kqtx_pci_name(dev), channel_state);
    return KQTX_PCI_ERS_RESULT_DISCONNECT;
}

QTX_API int pellark_pcie_link_reset(kqtx_pci_dev *dev) {
    kqtx_print(QTX_ERR "%s pellark: PCIe link reset\n", kqtx_pci_name(dev));
    return KQTX_PCI_ERS_RESULT_DISCONNECT;
}

QTX_API int pellark_pci_slot_reset(kqtx_pci_dev *dev) {
    kqtx_print(QTX_ERR "%s pellark: PCI slot reset\n", kqtx_pci_name(dev));
    return KQTX_PCI_ERS_RESULT_DISCONNECT;
}

// The device is not passed on: the shutdown concerns the whole control layer, not one board. Its
// result is dropped because the hook returns nothing.
QTX_API void pellark_pci_on_shutdown(kqtx_pci_dev *) { nexora_do_shutdown(); }

// Here data is the pointer given to kqtx_request_irq, handed on unchanged as the board.
QTX_API int kqtx_handle_irq_wrapper(int irq, void *data) { return pellark_intr_fast(irq, data); }

// The line is requested as shared whatever the last argument says. On a shared line data
// identifies this handler, so kqtx_free_irq needs the same pointer.
QTX_API int kqtx_request_irq(kqtx_pci_dev *dev, const char *name, void *data, int) {
    return host_request_irq(host_pci_irq(H(dev)), kqtx_handle_irq_wrapper, HOST_IRQF_SHARED, name, data);
}
