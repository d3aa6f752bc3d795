/*
 * Models the configuration space of a PCI-to-PCI bridge and nothing behind it: the constructor
 * lays out the registers with their writable bits, and reads and writes then go through one mutex.
 */
#include "board/bridge.h"

namespace qtxboard {

pci_bridge::pci_bridge(uint16_t vendor, uint16_t device, uint8_t port_type) : port_type_(port_type) {
    cfg_.define(kCfgVendor, 4, uint32_t{vendor} | (uint32_t{device} << 16));
    cfg_.define(kCfgCommand, 2, 0, 0x0547);
    cfg_.define(kCfgStatus, 2, 0, 0, kStatusErrors);
    cfg_.define(kCfgRevision, 4, 0x06040001);  // PCI-to-PCI bridge, revision 1
    cfg_.define(kCfgHeaderType, 1, 0x01);
    cfg_.define(kCfgPrimaryBus, 4, 0, 0x00FFFFFF);  // bus numbers and the secondary latency timer
    // The low digit of each byte is read-only and announces 32-bit I/O addresses.
    cfg_.define(0x1C, 2, 0x0101, 0xF0F0);  // I/O base and limit
    cfg_.define(0x1E, 2, 0, 0, kStatusErrors);  // secondary status
    cfg_.define(0x20, 4, 0, 0xFFF0FFF0);  // memory base and limit
    // Only the address bits are writable: all ones read back as 0xFFF1FFF1.
    cfg_.define(0x24, 4, 0x00010001, 0xFFF0FFF0);  // prefetchable base and limit, 64-bit
    // The upper halves of the prefetchable base and limit follow.
    cfg_.define(0x28, 4, 0, 0xFFFFFFFF);
    cfg_.define(0x2C, 4, 0, 0xFFFFFFFF);
    cfg_.define(0x30, 4, 0, 0xFFFFFFFF);
    cfg_.define(kCfgIntLine, 1, 0, 0xFF);
    cfg_.define(kCfgBridgeControl, 2, 0, 0x0FFF);
    cfg_.add_pcie_capability(kBridgePcieCap, port_type);
}

uint32_t pci_bridge::config_read(uint32_t offset, int width) {
    std::lock_guard<std::mutex> g(m_);
    return cfg_.read(offset, width);
}

void pci_bridge::config_write(uint32_t offset, int width, uint32_t value) {
    std::lock_guard<std::mutex> g(m_);
    cfg_.write(offset, width, value);
}

// Skips the writable masks, so it can set bits a host cannot.
void pci_bridge::config_poke(uint32_t offset, int width, uint32_t value) {
    std::lock_guard<std::mutex> g(m_);
    cfg_.poke(offset, width, value);
}

}  // namespace qtxboard
