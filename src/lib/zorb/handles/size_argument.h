// The size-with-units argument of the utilities' command lines.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zorb {

inline constexpr int size_argument_ok = 0;
inline constexpr int size_argument_internal_error = 1;
inline constexpr int size_argument_invalid = 2;

// Reads "<decimal>[unit]" with a unit from allowed_units (upper case; "%" for a percentage when
// percent_flag is given). Returns 0, or 2 after printing why the text is refused, or 1 for a unit
// letter the parser does not know. Messages go to diagnostics (standard error by default).
int parse_size_argument(const char* text, char option, const char* allowed_units, const char* const* unit_names,
                        std::uint8_t* percent_flag, std::uint64_t* percent, std::uint64_t* bytes, bool binary,
                        bool units_required, bool zero_allowed, std::FILE* diagnostics = stderr);

}  // namespace zorb
