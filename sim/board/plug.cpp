/*
 * Puts a board on the simulated host's PCI bus behind a root port, with a switch's upstream and
 * downstream ports between them when it has two pipelines. Each bridge is added first, because its
 * secondary bus is where the next device goes.
 */
#include "board/plug.h"

#include <stdexcept>

namespace qtxboard {

plugged_board::plugged_board(const board_desc &desc) : board_(std::make_shared<board>(desc)) {
    root_ = std::make_shared<pci_bridge>(kRootPortVendor, kRootPortDevice, kPcieRootPort);
    root_dev_ = hostctl::pci_add_device(root_, hostctl::pci_root_bus());
    if (!root_dev_) throw std::runtime_error("no free root port on the host bus");
    host_pci_bus *below = hostctl::pci_secondary_bus(root_dev_);
    if (desc.pipelines == 2) {
        up_ = std::make_shared<pci_bridge>(kSwitchVendor, kSwitchUpstreamDevice, kPcieSwitchUpstream);
        up_dev_ = hostctl::pci_add_device(up_, below);
        down_ = std::make_shared<pci_bridge>(kSwitchVendor, kSwitchDownstreamDevice, kPcieSwitchDownstream);
        down_dev_ = hostctl::pci_add_device(down_, hostctl::pci_secondary_bus(up_dev_));
        below = hostctl::pci_secondary_bus(down_dev_);
    }
    if (!below) {
        // A throwing constructor never reaches the destructor, so the root port is removed here.
        hostctl::pci_remove_device(root_dev_);
        throw std::runtime_error("the host bus has no bus numbers left");
    }
    dev_ = hostctl::pci_add_device(board_, below);
}

plugged_board::~plugged_board() { unplug(); }

void plugged_board::unplug() {
    // Makes a repeated call harmless, such as the destructor's after an explicit unplug().
    if (!root_dev_) return;
    hostctl::pci_remove_device(root_dev_);
    root_dev_ = nullptr;
}

}  // namespace qtxboard
