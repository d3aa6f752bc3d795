#include "capi/library_mode.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace zorb {
namespace {

// Written by start-up and read on every restricted test, possibly from several threads.
std::atomic<std::uint32_t> mode_word{0};

}  // namespace

std::optional<std::uint32_t> parse_mode_code(const char* text) {
    // strtoull alone would take blanks and a sign, and turn "-1" into the largest value.
    if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t internal_mode_code() {
    static const std::uint32_t code =
        parse_mode_code(std::getenv(internal_mode_code_setting)).value_or(default_internal_mode_code);
    return code;
}

std::uint32_t init_mode_word() { return mode_word.load(std::memory_order_relaxed); }
void set_init_mode_word(std::uint32_t mode) { mode_word.store(mode, std::memory_order_relaxed); }

bool library_unlocked() { return init_mode_word() == internal_mode_code(); }

}  // namespace zorb
