#include "board/config_space.h"

#include "board/regmap.h"

namespace qtxboard {

uint32_t config_space::read(uint32_t offset, int width) const {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | value_[offset + i];
    return v;
}

void config_space::write(uint32_t offset, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) {
        uint8_t in = static_cast<uint8_t>(value >> (8 * i));
        uint8_t &b = value_[offset + i];
        b = static_cast<uint8_t>((b & ~writable_[offset + i]) | (in & writable_[offset + i]));
        b = static_cast<uint8_t>(b & ~(in & clear_on_one_[offset + i]));
    }
}

void config_space::define(uint32_t offset, int width, uint32_t value, uint32_t writable, uint32_t clear_on_one) {
    for (int i = 0; i < width; ++i) {
        value_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        writable_[offset + i] = static_cast<uint8_t>(writable >> (8 * i));
        clear_on_one_[offset + i] = static_cast<uint8_t>(clear_on_one >> (8 * i));
    }
}

void config_space::poke(uint32_t offset, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) value_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t config_space::add_capability(uint8_t id, uint8_t offset, uint8_t size) {
    for (uint32_t i = offset; i < offset + size; ++i) define(i, 1, 0);
    define(offset, 1, id);
    define(offset + 1, 1, 0);  // the end of the list, until another capability follows
    if (last_cap_) poke(last_cap_ + 1, 1, offset);
    else define(kCfgCapPtr, 1, offset);
    last_cap_ = offset;
    poke(kCfgStatus, 2, read(kCfgStatus, 2) | kStatusCapList);
    return offset;
}

uint8_t config_space::add_pcie_capability(uint8_t at, uint8_t port_type) {
    add_capability(kCapPcie, at, kPcieSize);
    bool downstream = port_type == kPcieRootPort || port_type == kPcieSwitchDownstream;
    // Version 2; ports that lead to a slot say so.
    define(at + kPcieCaps, 2, 0x0002u | (uint32_t{port_type} << 4) | (downstream ? 0x0100u : 0u));
    // 256-byte payloads, extended tags, role-based error reporting, a 25 W slot power limit.
    define(at + kPcieDevCaps, 4, 0x1u | (1u << 5) | (1u << 15) | (25u << 18));
    // Relaxed ordering, no snoop, 128-byte payloads, 512-byte read requests; all settable.
    define(at + kPcieDevControl, 2, 0x2810, 0x7FFF);
    define(at + kPcieDevStatus, 2, 0, 0, 0x000F);
    // 5 GT/s, four lanes; the port number is 0.
    define(at + kPcieLinkCaps, 4, 0x00000042);
    // Link disable is a downstream port's; retraining starts on a write and reads back 0.
    define(at + kPcieLinkControl, 2, 0, downstream ? 0x0FDB : 0x0FCB);
    define(at + kPcieLinkStatus, 2, 0x1042, 0, downstream ? 0xC000 : 0);
    define(at + 0x2C, 4, 0x06);          // supported speeds: 2.5 and 5 GT/s
    define(at + 0x30, 2, 0x0002, 0x000F);  // target link speed
    return at;
}

}  // namespace qtxboard
