// One pipeline's NAND side: its array, the bank command engine that the command ring drives, the
// direct access path the driver uses at bring-up, and the NAND clock generator. Lives inside its
// board and runs under the board's lock.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/nand_array.h"
#include "board/regmap.h"

namespace qtxboard {

class board;

class nand_engine {
  public:
    nand_engine(board &b, int pipeline);
    nand_engine(const nand_engine &) = delete;
    nand_engine &operator=(const nand_engine &) = delete;

    void install();

    nand_array &array() { return *array_; }
    // The count of commands a bank executed since its reset (24 bits).
    uint32_t bank_count(int bank) const;
    // The page register of a chip: what a read left there and what a program takes. The data path
    // fills and drains it; raw bytes (data, then spare).
    std::vector<uint8_t> &page_register(int bank, int plane, int pad);
    // The equalisation values last loaded on a bank, one per pad.
    std::vector<uint8_t> equalisation(int bank) const;
    // A chip's feature parameters (four bytes) at a feature address; and setting them as a test
    // finds the chip.
    std::array<uint8_t, 4> feature(int bank, int pad, uint8_t address) const;
    void set_feature(int bank, int pad, uint8_t address, const std::array<uint8_t, 4> &value);
    // The controller's reset: every bank's count starts again from 0.
    void reset_counts();

  private:
    struct chip {
        uint8_t command = 0;
        std::vector<uint8_t> address;
        std::vector<uint8_t> data_in;
        std::vector<uint8_t> out;  // bytes the next read cycles give
        size_t out_at = 0;
        std::map<uint8_t, std::array<uint8_t, 4>> features;
    };
    // A row address split into a chip's plane, block in the plane and page.
    struct row {
        int plane = 0, block = 0, page = 0;
        bool ok = false;
    };
    struct bank_state {
        std::deque<uint8_t> cycles;  // the address-cycle FIFO
        uint32_t count = 0;
        std::vector<uint8_t> equalisation;
        row last_read[2];            // per plane slot: what the page registers hold
    };

    std::string me() const;
    // bank_engine.cpp
    void install_bank_engine();
    void address_cycle(int bank, uint32_t value);
    void bank_command(uint32_t word);
    void program_marker(uint32_t value);
    // The row of a bank's three address cycles, its chip-select bit checked and taken off.
    row decode_row(int bank, const uint8_t *cycles) const;
    bool take(int bank, size_t n, uint8_t *out, const char *what);
    // Executes one operation on the pads of a mask; fills status bytes.
    void erase(int bank, const row &r, uint32_t mask, int plane_slot, std::vector<uint8_t> &status);
    void program(int bank, const row &r, uint32_t mask, int plane_slot, std::vector<uint8_t> &status);
    void read(int bank, const row &r, uint32_t mask, int plane_slot, std::vector<uint8_t> &status);
    void complete(int bank, bool report, const std::vector<uint8_t> &status);
    // direct_nand.cpp
    void install_direct();
    void strobe(uint32_t word);
    bool chip_command(int bank, int pad, uint8_t c);  // false: a command the chips do not take
    void chip_address(int bank, int pad, uint8_t a);
    bool chip_write(int bank, int pad, uint8_t d);
    uint8_t chip_read(int bank, int pad);
    uint8_t chip_status(int bank, int pad) const;
    // Whether a chip is on the bus of its bank: not absent, and reached by the wiring the bank
    // configuration word probes for.
    bool chip_answers(int bank, int pad) const;
    void install_clock();
    void drp_command(uint32_t word);
    uint32_t drp_status();

    board &b_;
    const int p_;
    const nand_geometry g_;
    std::unique_ptr<nand_array> array_;
    std::vector<bank_state> banks_;
    std::vector<chip> chips_;                    // bank x pads + pad
    std::vector<std::vector<uint8_t>> pagereg_;  // (bank x planes + plane) x pads + pad
    // Direct access.
    bool direct_ = false;
    uint32_t last_strobe_ = 0;
    // Clock generator.
    std::array<uint16_t, kDrpAddresses> drp_{};
    uint32_t drp_data_ = 0;
    bool drp_ready_ = false;
    bool drp_start_ = false;     // the start bit of the last command word
    bool drp_held_ = false;      // the port is enabled: the generator is out of lock
    bool drp_released_ = false;  // released after programming: locks once the settle time passed
    uint64_t released_usec_ = 0;
};

}  // namespace qtxboard
