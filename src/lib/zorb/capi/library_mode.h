// The process-wide mode the library was started with, and the code that unlocks restricted
// properties.
#pragma once

#include <cstdint>
#include <optional>

namespace zorb {

// The unlock code unless the setting below names another one.
inline constexpr std::uint32_t default_internal_mode_code = 0x3b61d5a7;

// Environment setting that replaces the unlock code: a number in C notation (decimal, 0x hex or
// leading-zero octal) that fits 32 bits.
inline constexpr const char* internal_mode_code_setting = "QTX_INTERNAL_MODE_CODE";

// The unlock code. The setting is read here and nowhere else, once per process; a value that does
// not read as a 32-bit number leaves the default in force.
std::uint32_t internal_mode_code();

// The setting's value as a code; empty for a missing or malformed value.
std::optional<std::uint32_t> parse_mode_code(const char* text);

// The word the library was started with (0 until started).
std::uint32_t init_mode_word();
void set_init_mode_word(std::uint32_t mode);

// True when the library was started with the unlock code.
bool library_unlocked();

}  // namespace zorb
