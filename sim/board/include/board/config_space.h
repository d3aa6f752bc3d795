// A function's configuration space: 4096 bytes, each bit read-only, read-write or write-one-to-clear.
// Not locked: the function that owns it serialises its accesses.
#pragma once
#include <array>
#include <cstdint>

namespace qtxboard {

class config_space {
  public:
    // What the host (and so the driver) sees.
    uint32_t read(uint32_t offset, int width) const;
    // Read-write bits take the value, write-one-to-clear bits clear where a one is written, the
    // rest keep theirs.
    void write(uint32_t offset, int width, uint32_t value);

    // Lays a register out: its value now and which of its bits are read-write and write-one-to-clear.
    void define(uint32_t offset, int width, uint32_t value, uint32_t writable = 0, uint32_t clear_on_one = 0);
    // The function's own side: sets a register's value whatever its bits' kinds (a device raising
    // an error bit, a status it reports).
    void poke(uint32_t offset, int width, uint32_t value);

    // Appends a capability of `size` bytes with this id at `offset` to the capability list and
    // returns the offset. The list is kept in the order of the calls.
    uint8_t add_capability(uint8_t id, uint8_t offset, uint8_t size);

    // Lays out a PCI Express capability (version 2) of the given device/port type at `offset`.
    // Device status bits 0-3 are write-one-to-clear.
    uint8_t add_pcie_capability(uint8_t offset, uint8_t port_type);

  private:
    std::array<uint8_t, 4096> value_{};
    std::array<uint8_t, 4096> writable_{};
    std::array<uint8_t, 4096> clear_on_one_{};
    uint8_t last_cap_ = 0;
};

}  // namespace qtxboard
