// The model side of the PCI bus: the base of a modelled function, and the BIOS routing table.
#include <atomic>
#include <cstring>

#include "ctl/hostctl_pci.h"
#include "pci_internal.h"

namespace {

std::atomic<bool> dual_pipeline{true};

}  // namespace

HOST_API int host_pci_dual_pipeline_supported(void) { return dual_pipeline.load() ? 1 : 0; }

namespace hostctl {

void pci_set_dual_pipeline_supported(bool supported) { dual_pipeline.store(supported); }

pci_function::~pci_function() = default;

uint64_t pci_function::bar_size(int) const { return 0; }

uint64_t pci_function::bar_read(int, uint64_t, int) { return ~0ull; }

void pci_function::bar_write(int, uint64_t, int, uint64_t) {}

void pci_function::set_irq_line(bool asserted) {
    if (host_pci_dev *dev = dev_.load()) hostimpl::irq_set_line(dev, asserted);
}

void bios_set_slot_table(const std::vector<bios_slot> &slots, uint64_t phys) {
    constexpr size_t kHeader = 32;
    constexpr size_t kEntry = 16;
    std::vector<uint8_t> t(kHeader + kEntry * slots.size(), 0);
    memcpy(t.data(), "$PIR", 4);
    t[4] = 0x00;  // version 1.0
    t[5] = 0x01;
    t[6] = static_cast<uint8_t>(t.size());
    t[7] = static_cast<uint8_t>(t.size() >> 8);
    for (size_t i = 0; i < slots.size(); ++i) {
        uint8_t *e = &t[kHeader + kEntry * i];
        e[0] = slots[i].bus;
        e[1] = slots[i].devfn;
        e[14] = slots[i].slot;
    }
    uint8_t sum = 0;
    for (uint8_t b : t) sum = static_cast<uint8_t>(sum + b);
    t[31] = static_cast<uint8_t>(-sum);  // the bytes of a table add up to 0
    bios_write(phys, t.data(), t.size());
}

}  // namespace hostctl
