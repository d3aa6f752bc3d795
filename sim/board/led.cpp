#include "board/led.h"

namespace qtxboard {

// At power-on every LED is off: the selector's outputs are high impedance.
led_controller::led_controller() { regs_[kLedRegSelect] = 0x55; }

bool led_controller::begin(bool read) {
    want_ptr_ = !read;
    return true;
}

bool led_controller::write(uint8_t byte) {
    if (want_ptr_) {
        want_ptr_ = false;
        // Pointers past the last register are not acknowledged.
        if (byte >= kLedRegisters) return false;
        ptr_ = byte;
        return true;
    }
    if (ptr_ == kLedRegInput || ptr_ >= kLedRegisters) return false;
    regs_[ptr_] = byte;
    log_.push_back({ptr_, byte});
    ptr_ = static_cast<uint8_t>(ptr_ + 1);
    return true;
}

uint8_t led_controller::read() {
    const uint8_t v = ptr_ < kLedRegisters ? regs_[ptr_] : 0xFF;
    if (ptr_ < kLedRegisters) ptr_++;
    return v;
}

}  // namespace qtxboard
