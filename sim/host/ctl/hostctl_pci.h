// Control of the host's PCI bus, for device models, tests and the hostsim program: putting
// functions on the bus, raising their interrupt lines, the PCI error-recovery events, system
// shutdown, and the BIOS image area. The driver never sees this.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/irq.h"
#include "host/pci.h"

namespace hostctl {

// A PCI function as a model implements it. The host calls it from whichever thread accesses the
// device (driver threads, the interrupt thread, the PCI thread), so a model serialises itself.
// The host holds none of its own locks while it calls a model.
class pci_function {
  public:
    virtual ~pci_function();

    // Configuration space: offset aligned to width (1, 2 or 4), below 4096.
    virtual uint32_t config_read(uint32_t offset, int width) = 0;
    virtual void config_write(uint32_t offset, int width, uint32_t value) = 0;

    // Size of each BAR (a power of two), 0 for a BAR the function does not implement. Asked once,
    // when the function goes on the bus; the host then writes the assigned address into the BAR.
    virtual uint64_t bar_size(int bar) const;
    // Register accesses through a mapped BAR: offset inside the BAR, aligned to width (1, 2, 4, 8).
    virtual uint64_t bar_read(int bar, uint64_t offset, int width);
    virtual void bar_write(int bar, uint64_t offset, int width, uint64_t value);

    // The host's record while the function is on the bus, else nullptr.
    host_pci_dev *pci_dev() const { return dev_.load(); }

  protected:
    // The function's interrupt line towards the host. The host delivers a raised line as a
    // level-triggered legacy interrupt while the command register's interrupt-disable bit is
    // clear and MSI is off; with MSI on, each rise sends one message.
    void set_irq_line(bool asserted);

  private:
    friend struct pci_function_slot;
    std::atomic<host_pci_dev *> dev_{nullptr};
};

// The root bus (domain 0, bus 0).
host_pci_bus *pci_root_bus();
// Puts the function on the bus at the lowest free device number, function 0 (on the root bus from
// device 1: 00:00.0 is the host bridge's), assigns its BARs and, for a bridge (header type 1),
// makes its secondary bus. A registered driver whose table matches is probed, on the PCI thread,
// before this returns. nullptr when the bus is full.
host_pci_dev *pci_add_device(std::shared_ptr<pci_function> fn, host_pci_bus *bus);
// The bus behind a bridge, nullptr for a function that is no bridge.
host_pci_bus *pci_secondary_bus(host_pci_dev *bridge);
// Takes the function off the bus (a bridge: everything behind it first, deepest first); the bound
// driver's remove runs on the PCI thread before this returns. Windows still mapped then read all
// ones; the record itself stays readable while the driver holds references.
void pci_remove_device(host_pci_dev *dev);
// Whether a driver is bound to the device.
bool pci_bound(host_pci_dev *dev);
// What the drivers have done to the device, so tests can check that their undo steps ran.
struct pci_device_state {
    int enable_count;
    bool master;
    bool regions_claimed;
    uint64_t dma_mask;
    bool msi_enabled;
    int handlers;  // interrupt handlers installed on the device's interrupt
};
pci_device_state pci_state(host_pci_dev *dev);

// Error recovery, as the host's error handling would call it: the bound driver's callback runs on
// the PCI thread and its answer is returned; HOST_PCI_ERS_RESULT_NONE when no driver is bound or
// the driver has no such callback.
int pci_error_detected(host_pci_dev *dev, int channel_state);
int pci_link_reset(host_pci_dev *dev);
int pci_slot_reset(host_pci_dev *dev);
// System shutdown: every bound driver's shutdown callback, on the PCI thread.
void pci_system_shutdown();

// What host_pci_dual_pipeline_supported answers: true (a real host's answer) until set otherwise.
void pci_set_dual_pipeline_supported(bool supported);

// Register windows (host_ioremap_nocache) now mapped.
int mmio_windows();

// ---- BIOS image area (HOST_BIOS_BASE .. + HOST_BIOS_SIZE) ----
// Fills the area with zeros.
void bios_clear();
// Copies bytes into the area at a physical address; what falls outside the area is dropped.
void bios_write(uint64_t phys, const void *data, size_t len);
// Writes a version 1.0 interrupt-routing table holding these slots at `phys` (16-byte aligned).
struct bios_slot {
    uint8_t bus;
    uint8_t devfn;
    uint8_t slot;
};
void bios_set_slot_table(const std::vector<bios_slot> &slots, uint64_t phys = 0xF0000);
// While set, mapping any part of the area fails.
void bios_refuse_mapping(bool refuse);

}  // namespace hostctl
