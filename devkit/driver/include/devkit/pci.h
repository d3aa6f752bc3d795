// PCI, interrupts and register access: the driver's boards on the host's PCI bus.
#pragma once
#include "devkit/types.h"
#include "host/pci.h"

// A PCI device is the host's device record and a bus the host's bus record: the driver holds
// pointers to them and reads them only through the functions below, so neither has a layout here.
struct kqtx_pci_dev;
struct kqtx_pci_bus;

// ---- the PCI driver record ----

// A row of a PCI id table (32-bit ids, class and class mask, a machine-word driver datum); a table
// ends with an all-zero row.
typedef host_pci_device_id kqtx_pci_device_id;
#define KQTX_PCI_ANY_ID HOST_PCI_ANY_ID

#define KQTX_PCI_ERS_RESULT_DISCONNECT HOST_PCI_ERS_RESULT_DISCONNECT

// The error callbacks, in the host's slot order; a slot may be empty.
struct kqtx_pci_error_handlers {
    int (*error_detected)(kqtx_pci_dev *dev, int channel_state);
    int (*mmio_enabled)(kqtx_pci_dev *dev);
    int (*link_reset)(kqtx_pci_dev *dev);
    int (*slot_reset)(kqtx_pci_dev *dev);
    void (*resume)(kqtx_pci_dev *dev);
};

struct kqtx_pci_driver {
    const char *name;  // also the name under which the BARs are claimed
    const kqtx_pci_device_id *id_table;
    int (*probe)(kqtx_pci_dev *dev, const kqtx_pci_device_id *id);
    void (*remove)(kqtx_pci_dev *dev);
    void (*shutdown)(kqtx_pci_dev *dev);
    const kqtx_pci_error_handlers *err_handler;
};

// The driver's PCI driver record, filled by the adapter layer.
extern "C" kqtx_pci_driver pellark_pci_driver;

// Registers pellark_pci_driver; 1 when registered, the host's negative error otherwise. The host
// probes every matching board before this returns.
QTX_API int kqtx_pci_register_driver(void);
// Unregisters it; the host calls remove for every bound board first.
QTX_API void kqtx_pci_unregister_driver(void);

// Error callbacks: each logs and answers disconnect, so the host never tries to recover a board.
QTX_API int pellark_pci_error_detected(kqtx_pci_dev *dev, int channel_state);
QTX_API int pellark_pcie_link_reset(kqtx_pci_dev *dev);
QTX_API int pellark_pci_slot_reset(kqtx_pci_dev *dev);
// The shutdown hook: shuts every registered device down.
QTX_API void pellark_pci_on_shutdown(kqtx_pci_dev *dev);

// ---- what the platform supports ----
// Whether the platform runs a controller's pipelines together when its firmware offers them.
QTX_API bool kqtx_pci_dual_pipeline_supported(void);

// ---- identity and topology ----
QTX_API const char *kqtx_pci_name(kqtx_pci_dev *dev);
QTX_API u16 kqtx_pci_get_vendor(kqtx_pci_dev *dev);
QTX_API u16 kqtx_pci_get_devnum(kqtx_pci_dev *dev);
QTX_API u16 kqtx_pci_get_subsystem_vendor(kqtx_pci_dev *dev);
QTX_API u16 kqtx_pci_get_subsystem_device(kqtx_pci_dev *dev);
QTX_API u16 kqtx_pci_get_domain(kqtx_pci_dev *dev);
QTX_API u8 kqtx_pci_get_bus(kqtx_pci_dev *dev);
QTX_API u8 kqtx_pci_get_devicenum(kqtx_pci_dev *dev);
QTX_API u8 kqtx_pci_get_function(kqtx_pci_dev *dev);
QTX_API int kqtx_pci_get_node(kqtx_pci_dev *dev);
QTX_API void *kqtx_pci_get_drvdata(kqtx_pci_dev *dev);
QTX_API void kqtx_pci_set_drvdata(kqtx_pci_dev *dev, void *data);
QTX_API u64 kqtx_pci_resource_start(kqtx_pci_dev *dev, int bar);
QTX_API u32 kqtx_pci_resource_len(kqtx_pci_dev *dev, int bar);
QTX_API kqtx_pci_bus *kqtx_bus_from_pci_dev(kqtx_pci_dev *dev);
QTX_API kqtx_pci_bus *kqtx_pci_bus_parent(kqtx_pci_bus *bus);
QTX_API kqtx_pci_dev *kqtx_pci_bus_self(kqtx_pci_bus *bus);
QTX_API bool kqtx_pci_bus_istop(kqtx_pci_bus *bus);
QTX_API u8 kqtx_pci_bus_number(kqtx_pci_bus *bus);
// The next device after `from` (none: the first) with these ids (KQTX_PCI_ANY_ID: any), holding a
// reference that kqtx_pci_dev_put (or the next call) drops.
QTX_API kqtx_pci_dev *kqtx_pci_get_device(u32 vendor, u32 device, kqtx_pci_dev *from);
QTX_API void kqtx_pci_dev_put(kqtx_pci_dev *dev);

// ---- device control ----
QTX_API int kqtx_pci_enable_device(kqtx_pci_dev *dev);
QTX_API void kqtx_pci_disable_device(kqtx_pci_dev *dev);
QTX_API void kqtx_pci_set_master(kqtx_pci_dev *dev);
QTX_API int kqtx_pci_set_dma_mask(kqtx_pci_dev *dev, u64 mask);
QTX_API int kqtx_pci_request_regions(kqtx_pci_dev *dev, const char *name);
QTX_API void kqtx_pci_release_regions(kqtx_pci_dev *dev);
QTX_API int kqtx_pci_enable_msi(kqtx_pci_dev *dev);
QTX_API void kqtx_pci_disable_msi(kqtx_pci_dev *dev);

// ---- configuration space ----
QTX_API int kqtx_pci_read_config_byte(kqtx_pci_dev *dev, int where, u8 *val);
QTX_API int kqtx_pci_read_config_word(kqtx_pci_dev *dev, int where, u16 *val);
QTX_API int kqtx_pci_read_config_dword(kqtx_pci_dev *dev, int where, u32 *val);
QTX_API int kqtx_pci_write_config_byte(kqtx_pci_dev *dev, int where, u8 val);
QTX_API int kqtx_pci_write_config_word(kqtx_pci_dev *dev, int where, u16 val);
QTX_API int kqtx_pci_write_config_dword(kqtx_pci_dev *dev, int where, u32 val);

// ---- interrupts ----
// Installs kqtx_handle_irq_wrapper on the device's interrupt as a shared handler with this name
// and data. The handler runs in interrupt context.
QTX_API int kqtx_request_irq(kqtx_pci_dev *dev, const char *name, void *data, int unused);
QTX_API void kqtx_free_irq(kqtx_pci_dev *dev, void *data);
// Waits until the device's interrupt handler, when it is running now, has returned. May sleep.
QTX_API void kqtx_synchronize_irq(kqtx_pci_dev *dev);
QTX_API int kqtx_handle_irq_wrapper(int irq, void *data);
QTX_API int kqtx_get_irq_number(kqtx_pci_dev *dev, u32 *irq);
// Lets the legacy interrupt line through (enable) or holds it back, by the command register's
// interrupt-disable bit.
QTX_API void kqtx_pellark_intx(kqtx_pci_dev *dev, int enable);

// ---- registers ----
QTX_API void *kqtx_ioremap_nocache(u64 phys, u64 len);
QTX_API void kqtx_iounmap(volatile void *addr);
QTX_API u32 kqtx_csr_read_direct(const volatile void *addr);
QTX_API u64 kqtx_csr_read_direct_64(const volatile void *addr);
// A write followed by a full fence: the device sees it before anything the caller does next.
QTX_API void kqtx_csr_write(u32 value, volatile void *addr);
QTX_API void kqtx_csr_write_64(u64 value, volatile void *addr);
QTX_API void kqtx_csr_write_nobarrier(u32 value, volatile void *addr);

// ---- slot and NUMA ----
// The physical slot of the board from the BIOS interrupt-routing table, 0 when unknown.
QTX_API u8 kqtx_pci_get_slot(kqtx_pci_dev *dev);

// NUMA overrides, "<bus name>:<node>"; nothing fills the list on this platform.
#define KQTX_NUMA_OVERRIDE_MAX 2048
extern "C" const char *kqtx_numa_node_override[KQTX_NUMA_OVERRIDE_MAX];
extern "C" u32 kqtx_numa_node_override_count;
// 0 with the node of the first entry for the bus name stored, or -ENOENT.
QTX_API int kqtx_get_numa_node_override(kqtx_pci_dev *dev, const char *bus_name, int *node);
