// Shared internals of the host's PCI bus and interrupt services.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctl/hostctl_pci.h"
#include "host/irq.h"
#include "host/pci.h"

struct host_pci_bus {
    uint16_t domain = 0;
    uint8_t number = 0;
    host_pci_bus *parent = nullptr;
    host_pci_dev *self = nullptr;
    std::vector<host_pci_dev *> devices;  // on the bus now
};

struct host_pci_dev {
    // Identity, fixed when the function goes on the bus.
    host_pci_bus *bus = nullptr;
    uint8_t devfn = 0;
    char name[16] = {};
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint16_t subvendor = 0;
    uint16_t subdevice = 0;
    uint32_t class_code = 0;
    uint8_t header_type = 0;
    struct bar {
        uint64_t start = 0;
        uint64_t size = 0;
        unsigned long flags = 0;
    } bars[HOST_PCI_NUM_BARS];
    host_pci_bus *secondary = nullptr;  // a bridge's bus

    // The rest is guarded by the bus lock.
    std::shared_ptr<hostctl::pci_function> fn;  // released when the function leaves the bus
    std::atomic<bool> present{false};           // read without the lock by register accesses
    host_pci_driver *driver = nullptr;
    void *drvdata = nullptr;
    int enable_count = 0;
    bool master = false;
    bool regions_claimed = false;
    uint64_t dma_mask = 0xFFFFFFFFull;
    int refs = 0;
};

namespace hostimpl {

// The function behind a device, nullptr once it has left the bus.
std::shared_ptr<hostctl::pci_function> pci_function_of(const host_pci_dev *dev);

// Interrupt core (irq.cpp), told by the bus about devices and their interrupt controls.
// A device goes on the bus: gives it a legacy interrupt when its interrupt pin is set (-1 none).
int irq_device_added(host_pci_dev *dev, bool has_pin);
// The device left the bus: its line falls and its interrupts go.
void irq_device_removed(host_pci_dev *dev);
// The device's command register now has (or has not) the interrupt-disable bit.
void irq_set_intx_disabled(host_pci_dev *dev, bool disabled);
// The function raised or lowered its line.
void irq_set_line(host_pci_dev *dev, bool asserted);
// Handlers installed on the device's interrupts.
int irq_handlers_of(host_pci_dev *dev);
bool irq_msi_enabled(host_pci_dev *dev);

}  // namespace hostimpl
