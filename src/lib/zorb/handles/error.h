// Statuses, the caller's error record and the message texts behind them.
#pragma once

#include <zorb/zorb.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zorb {

inline constexpr std::uint32_t builtin_message_count = 103;
inline constexpr std::size_t error_registry_slots = 20;
inline constexpr const char* unrecognized_error_text = "Unrecognized internal error.";

// The codes that the library's own code names; the rest are reached through the table by number.
enum error_code : std::uint32_t {
    err_invalid_handle = 1,
    err_device_not_found = 2,
    err_permission_denied = 3,
    err_out_of_memory = 6,
    err_internal_failure = 11,
    err_not_available = 17,
    err_unsupported_method = 20,
    err_canceled = 23,
    err_not_supported_on_device = 25,
    err_device_busy = 32,
    err_read_write_failed = 35,
    err_invalid_input = 36,
};

constexpr qtx_error_code_t make_status(std::uint32_t code, std::uint32_t module = 0) {
    return (static_cast<qtx_error_code_t>(module) << 32) | code;
}
constexpr std::uint32_t status_code(qtx_error_code_t status) { return static_cast<std::uint32_t>(status); }
constexpr std::uint32_t status_module(qtx_error_code_t status) { return static_cast<std::uint32_t>(status >> 32); }

// One text per code of module 0; a text may hold printf placeholders.
extern const std::array<const char*, builtin_message_count> error_messages;

const char* error_message_of(std::uint32_t code, std::uint32_t module);

// Removes every " '%s'" and then every " %s", each search from the start of the text.
std::string remove_string_placeholders(std::string text);

void clear_error(qtx_error_t* record);
qtx_error_code_t set_error(std::uint32_t code, std::uint32_t module, qtx_error_t* record);
qtx_error_code_t set_errorf(std::uint32_t code, std::uint32_t module, qtx_error_t* record, ...);
qtx_error_code_t vset_errorf(std::uint32_t code, std::uint32_t module, qtx_error_t* record, std::va_list args);
qtx_error_code_t copy_error(qtx_error_t* target, const qtx_error_t* source);
qtx_error_code_t error_from_errno(int errno_value, qtx_error_t* record);
qtx_error_code_t check_errno(std::uint8_t ok, qtx_error_t* record);
qtx_error_code_t check_allocated(const void* pointer, qtx_error_t* record);

// The SDK code that an errno value of either sign maps to (0 for 0).
std::uint32_t sdk_code_of_errno(int errno_value);

void register_error_messages(qtx_error_code_t first_status, zorb_error_provider_t provider);

// Prints a record's text followed by a newline. A record text may still hold placeholders such
// as "%u", so it is always printed as data, never used as a format.
void print_error(std::FILE* out, const qtx_error_t* record);

}  // namespace zorb
