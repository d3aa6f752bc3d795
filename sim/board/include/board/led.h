// The board's LED controller at 0xC4 on the board I2C bus: a four-LED blinker with two blink
// rates (registers 1 and 2: prescaler and duty cycle of rate 0; 3 and 4: of rate 1) and the LED
// selector (register 5: two bits per LED, LED 0 in bits 0-1; 0 output low, 1 high impedance, 2
// blink at rate 0, 3 blink at rate 1). Register 0 reads the LED inputs and takes no writes. The
// register pointer moves on after every byte. Every register write is logged, so that a test sees
// the patterns the driver showed, in order.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "board/i2c.h"

namespace qtxboard {

constexpr uint8_t kLedRegInput = 0, kLedRegPsc0 = 1, kLedRegPwm0 = 2, kLedRegPsc1 = 3, kLedRegPwm1 = 4,
                  kLedRegSelect = 5;
constexpr int kLedRegisters = 6;

// One register write as the controller took it.
struct led_write {
    uint8_t reg;
    uint8_t value;
};

// The selector's code of one LED (0-3), from a selector byte.
inline uint8_t led_code(uint8_t selector, int led) { return static_cast<uint8_t>((selector >> (2 * led)) & 3); }

class led_controller : public i2c_target {
  public:
    led_controller();
    bool begin(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;

    uint8_t reg(int r) const { return r >= 0 && r < kLedRegisters ? regs_[r] : 0; }
    const std::vector<led_write> &log() const { return log_; }
    void clear_log() { log_.clear(); }

  private:
    std::array<uint8_t, kLedRegisters> regs_{};
    uint8_t ptr_ = 0;
    bool want_ptr_ = false;
    std::vector<led_write> log_;
};

}  // namespace qtxboard
