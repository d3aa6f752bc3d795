// The devices of the board I2C bus, as bus targets (board/i2c.h).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/i2c.h"

namespace qtxboard {

// A register-pointer device: the first byte written sets the pointer, later bytes are written
// to the register it names and move it on; reads send from it and move it on.
struct reg8_device : i2c_target {
    std::array<uint8_t, 256> regs{};
    uint8_t ptr = 0;
    bool want_ptr = false;
    bool begin(bool read) override {
        want_ptr = !read;
        return true;
    }
    bool write(uint8_t byte) override {
        if (want_ptr) {
            ptr = byte;
            want_ptr = false;
        } else {
            regs[ptr++] = byte;
        }
        return true;
    }
    uint8_t read() override { return regs[ptr++]; }
};

// One master's port on the selector: its control register 1 as that master sees it.
struct selector_port : i2c_target {
    std::function<uint8_t()> view;
    std::function<void(uint8_t)> set;
    uint8_t ptr = 0;
    bool want_ptr = false;
    selector_port(std::function<uint8_t()> v, std::function<void(uint8_t)> s) : view(std::move(v)), set(std::move(s)) {}
    bool begin(bool read) override {
        want_ptr = !read;
        return true;
    }
    bool write(uint8_t byte) override {
        if (want_ptr) {
            ptr = byte;
            want_ptr = false;
        } else if (ptr == 1) {
            set(byte);
        }
        return true;
    }
    uint8_t read() override { return ptr == 1 ? view() : 0; }
};

// A 1 KiB EEPROM of four 256-byte pages, each page at its own bus address. Written bytes are
// latched and land at the stop that ends the write; then the write cycle runs, during which no
// address of the chip is acknowledged. While protected, data bytes are not acknowledged and
// nothing is latched. With a file, the contents are kept there across power cycles.
class eeprom_chip {
  public:
    eeprom_chip(std::vector<uint8_t> data, std::string file, uint64_t cycle_usec, const bool *protect);
    std::unique_ptr<i2c_target> page(int index);
    std::vector<uint8_t> contents() const { return mem_; }
    void fill(const std::vector<uint8_t> &data);

  private:
    struct page_target;
    bool busy() const;
    void commit();
    void save() const;
    std::vector<uint8_t> mem_;
    std::string file_;
    uint64_t cycle_usec_;
    const bool *protect_;
    uint64_t busy_until_ = 0;
    std::vector<std::pair<uint32_t, uint8_t>> latched_;
};

// The power monitor: 16-bit registers, most significant byte first on the wire. The board's
// sensors refresh a register before it is sent and hear of every register written.
struct power_monitor : i2c_target {
    std::array<uint16_t, 32> regs{};
    std::function<void(uint16_t *regs, uint8_t reg)> refresh;
    std::function<void(uint8_t reg, uint16_t value)> written;
    uint8_t ptr = 0;
    int state = 0;  // 0 pointer next, 1 high byte next, 2 low byte next
    bool low_next_read = false;
    uint8_t high = 0;
    power_monitor() { regs[0] = 0x399F; }
    bool begin(bool) override {
        state = 0;
        low_next_read = false;
        return true;
    }
    bool write(uint8_t byte) override {
        if (state == 0) {
            ptr = byte & 31;
            state = 1;
        } else if (state == 1) {
            high = byte;
            state = 2;
        } else {
            regs[ptr] = static_cast<uint16_t>((high << 8) | byte);
            if (written) written(ptr, regs[ptr]);
            state = 1;
        }
        return true;
    }
    uint8_t read() override {
        if (!low_next_read && refresh) refresh(regs.data(), ptr);
        uint16_t v = regs[ptr];
        if (!low_next_read) {
            low_next_read = true;
            return static_cast<uint8_t>(v >> 8);
        }
        low_next_read = false;
        ptr = (ptr + 1) & 31;
        return static_cast<uint8_t>(v);
    }
};

// The PCIe switch's register access: four command bytes at its write address name a register,
// whose 32-bit value its read address sends most significant byte first.
class pcie_switch {
  public:
    explicit pcie_switch(uint32_t power_word) : power_word_(power_word) {}
    i2c_target *command() { return &command_; }
    i2c_target *reply() { return &reply_; }

  private:
    struct command_port : i2c_target {
        pcie_switch *s;
        explicit command_port(pcie_switch *sw) : s(sw) {}
        bool begin(bool) override {
            s->count_ = 0;
            return true;
        }
        bool write(uint8_t byte) override {
            if (s->count_ < 4) s->cmd_[s->count_++] = byte;
            if (s->count_ == 4) s->reg_ = (uint32_t(s->cmd_[2] & 3) << 10) | (uint32_t(s->cmd_[3]) << 2);
            return true;
        }
        uint8_t read() override { return 0xFF; }
    };
    struct reply_port : i2c_target {
        pcie_switch *s;
        int sent = 0;
        explicit reply_port(pcie_switch *sw) : s(sw) {}
        bool begin(bool read) override {
            sent = 0;
            return read;
        }
        bool write(uint8_t) override { return false; }
        uint8_t read() override {
            uint32_t v = s->reg_ == kSwitchPowerRegister ? s->power_word_ : 0;
            int shift = 24 - 8 * (sent++ & 3);
            return static_cast<uint8_t>(v >> shift);
        }
    };
    uint32_t power_word_;
    uint8_t cmd_[4]{};
    int count_ = 0;
    uint32_t reg_ = 0;
    command_port command_{this};
    reply_port reply_{this};
};

}  // namespace qtxboard
