// A PCI-to-PCI bridge above a board: a root port of the host, or a port of the switch that
// dual-pipeline boards carry. It has a configuration space and nothing else.
#pragma once
#include <mutex>

#include "board/config_space.h"
#include "board/regmap.h"
#include "ctl/hostctl_pci.h"

namespace qtxboard {

class pci_bridge : public hostctl::pci_function {
  public:
    // port_type: kPcieRootPort, kPcieSwitchUpstream or kPcieSwitchDownstream.
    pci_bridge(uint16_t vendor, uint16_t device, uint8_t port_type);

    uint32_t config_read(uint32_t offset, int width) override;
    void config_write(uint32_t offset, int width, uint32_t value) override;

    // The bridge's own side of its configuration space (raising error bits, for instance).
    void config_poke(uint32_t offset, int width, uint32_t value);
    uint8_t port_type() const { return port_type_; }

  private:
    std::mutex m_;
    config_space cfg_;
    uint8_t port_type_;
};

}  // namespace qtxboard
