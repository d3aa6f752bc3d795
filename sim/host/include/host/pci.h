// The PCI bus: drivers, devices, configuration space, BARs and register windows.
#pragma once
#include "host/types.h"

// A PCI function on the bus and a bus. Both records belong to the host; a driver holds pointers.
struct host_pci_dev;
struct host_pci_bus;

// ---- drivers ----

#define HOST_PCI_ANY_ID (~(uint32_t)0)

// One row of a driver's id table. A table ends with a row whose vendor, subsystem vendor and class
// mask are all 0. A row matches when each id is HOST_PCI_ANY_ID or equal, and the class bits under
// the mask are equal.
struct host_pci_device_id {
    uint32_t vendor;
    uint32_t device;
    uint32_t subvendor;
    uint32_t subdevice;
    uint32_t class_code;
    uint32_t class_mask;
    unsigned long driver_data;
};

// Channel states handed to error_detected.
#define HOST_PCI_CHANNEL_NORMAL 1
#define HOST_PCI_CHANNEL_FROZEN 2
#define HOST_PCI_CHANNEL_PERM_FAILURE 3

// Answers of the error-recovery callbacks.
#define HOST_PCI_ERS_RESULT_NONE 1
#define HOST_PCI_ERS_RESULT_CAN_RECOVER 2
#define HOST_PCI_ERS_RESULT_NEED_RESET 3
#define HOST_PCI_ERS_RESULT_DISCONNECT 4
#define HOST_PCI_ERS_RESULT_RECOVERED 5

// Error-recovery callbacks; any slot may be empty.
struct host_pci_error_handlers {
    int (*error_detected)(host_pci_dev *dev, int channel_state);
    int (*mmio_enabled)(host_pci_dev *dev);
    int (*link_reset)(host_pci_dev *dev);
    int (*slot_reset)(host_pci_dev *dev);
    void (*resume)(host_pci_dev *dev);
};

// A PCI driver. Probe, remove, shutdown and the error callbacks run on the host's PCI thread, in
// thread context (they may sleep). A probe that returns nonzero leaves the device unbound.
struct host_pci_driver {
    const char *name;
    const host_pci_device_id *id_table;
    int (*probe)(host_pci_dev *dev, const host_pci_device_id *id);
    void (*remove)(host_pci_dev *dev);
    void (*shutdown)(host_pci_dev *dev);
    const host_pci_error_handlers *err_handler;
    void *host_private;  // the host's; zero it before registering
};

// Registers the driver and probes every unbound device that matches its table; returns when those
// probes have run. 0, -EINVAL (no name, table or probe), -EBUSY (already registered).
HOST_API int host_pci_register_driver(host_module_id module, host_pci_driver *drv);
// Calls remove for every device bound to the driver, then forgets it; returns when done.
HOST_API void host_pci_unregister_driver(host_pci_driver *drv);

// ---- what the platform supports ----

// Whether the platform runs a controller's pipelines together when the board's firmware offers
// them (as a real host does): 1 unless the host was told otherwise, 0 then.
HOST_API int host_pci_dual_pipeline_supported(void);

// ---- identity and topology ----

// "dddd:bb:dd.f", valid while the device record lives.
HOST_API const char *host_pci_name(const host_pci_dev *dev);
HOST_API uint16_t host_pci_vendor(const host_pci_dev *dev);
HOST_API uint16_t host_pci_device(const host_pci_dev *dev);
HOST_API uint16_t host_pci_subsystem_vendor(const host_pci_dev *dev);
HOST_API uint16_t host_pci_subsystem_device(const host_pci_dev *dev);
// Class code: base class << 16 | subclass << 8 | programming interface.
HOST_API uint32_t host_pci_class(const host_pci_dev *dev);
HOST_API uint16_t host_pci_domain(const host_pci_dev *dev);
// Device and function: device << 3 | function.
HOST_API uint8_t host_pci_devfn(const host_pci_dev *dev);
HOST_API host_pci_bus *host_pci_dev_bus(const host_pci_dev *dev);

HOST_API uint8_t host_pci_bus_number(const host_pci_bus *bus);
// The bus above, nullptr for a root bus.
HOST_API host_pci_bus *host_pci_bus_parent(const host_pci_bus *bus);
// The bridge leading to the bus, nullptr for a root bus.
HOST_API host_pci_dev *host_pci_bus_self(const host_pci_bus *bus);

// The driver's pointer kept in the device record.
HOST_API void *host_pci_get_drvdata(const host_pci_dev *dev);
HOST_API void host_pci_set_drvdata(host_pci_dev *dev, void *data);

// Iteration: the next device after `from` (nullptr: the first) whose ids match (HOST_PCI_ANY_ID
// matches any), with a reference taken; the reference on `from` is dropped. nullptr at the end.
HOST_API host_pci_dev *host_pci_get_device(uint32_t vendor, uint32_t device, host_pci_dev *from);
// Takes and drops a reference on a device record. A record stays readable while referenced.
HOST_API host_pci_dev *host_pci_dev_get(host_pci_dev *dev);
HOST_API void host_pci_dev_put(host_pci_dev *dev);

// ---- configuration space (4096 bytes) ----
// 0, or -EINVAL for an offset outside the space or not aligned to the width, -ENODEV for a device
// that has left the bus (reads then give all ones).
HOST_API int host_pci_read_config_byte(host_pci_dev *dev, int where, uint8_t *val);
HOST_API int host_pci_read_config_word(host_pci_dev *dev, int where, uint16_t *val);
HOST_API int host_pci_read_config_dword(host_pci_dev *dev, int where, uint32_t *val);
HOST_API int host_pci_write_config_byte(host_pci_dev *dev, int where, uint8_t val);
HOST_API int host_pci_write_config_word(host_pci_dev *dev, int where, uint16_t val);
HOST_API int host_pci_write_config_dword(host_pci_dev *dev, int where, uint32_t val);

// ---- device control ----
// Enabling turns decoding on (command register bits 0 and 1, for the kinds of BAR the device has);
// enables nest, and the last disable turns bus mastering off. 0, or -ENODEV off the bus.
HOST_API int host_pci_enable_device(host_pci_dev *dev);
HOST_API void host_pci_disable_device(host_pci_dev *dev);
// Turns bus mastering on (command register bit 2).
HOST_API void host_pci_set_master(host_pci_dev *dev);
// Claims every BAR of the device under the name; -EBUSY when they are claimed already.
HOST_API int host_pci_request_regions(host_pci_dev *dev, const char *name);
HOST_API void host_pci_release_regions(host_pci_dev *dev);
// The device's DMA mask, for streaming and coherent mappings alike; -EIO for a mask narrower than
// 32 bits, which this host cannot serve.
HOST_API int host_pci_set_dma_mask(host_pci_dev *dev, uint64_t mask);
// The mask in force; all ones below 32 bits until the driver sets one.
HOST_API uint64_t host_pci_dma_mask(const host_pci_dev *dev);

// ---- BARs (32-bit memory and I/O BARs, 0 to 5) ----
#define HOST_PCI_NUM_BARS 6
#define HOST_PCI_RESOURCE_IO 0x00000100UL
#define HOST_PCI_RESOURCE_MEM 0x00000200UL
#define HOST_PCI_RESOURCE_PREFETCH 0x00002000UL
// Start and end (inclusive) bus addresses; both 0 for a BAR the device does not implement.
HOST_API uint64_t host_pci_resource_start(const host_pci_dev *dev, int bar);
HOST_API uint64_t host_pci_resource_end(const host_pci_dev *dev, int bar);
HOST_API unsigned long host_pci_resource_flags(const host_pci_dev *dev, int bar);

// ---- register windows ----
// Maps [phys, phys + len) uncached. The range must lie inside one BAR of a device or inside the
// BIOS image area (HOST_BIOS_BASE, HOST_BIOS_SIZE); nullptr otherwise, or when the host refuses.
// The address returned is a window, not memory: it is read and written only through the
// host_mmio_ calls, each of which reaches the device at once and in program order. A plain load
// or store through it faults.
#define HOST_BIOS_BASE 0xE0000UL
#define HOST_BIOS_SIZE 0x20000UL
HOST_API void *host_ioremap_nocache(uint64_t phys, uint64_t len);
HOST_API void host_iounmap(volatile void *addr);

// Accesses through a window, aligned to their width. An address outside every live window is a
// host violation (reads give all ones); so is an unaligned one.
HOST_API uint8_t host_mmio_read8(const volatile void *addr);
HOST_API uint16_t host_mmio_read16(const volatile void *addr);
HOST_API uint32_t host_mmio_read32(const volatile void *addr);
HOST_API uint64_t host_mmio_read64(const volatile void *addr);
HOST_API void host_mmio_write8(uint8_t val, volatile void *addr);
HOST_API void host_mmio_write16(uint16_t val, volatile void *addr);
HOST_API void host_mmio_write32(uint32_t val, volatile void *addr);
HOST_API void host_mmio_write64(uint64_t val, volatile void *addr);
