// UUIDs of storage units and pools: 16 bytes, or 36 characters of text with its NUL in 37.
#pragma once

#include <cstdint>

namespace zorb {

inline constexpr int uuid_bytes = 16;
inline constexpr int uuid_text_size = 37;

void uuid_new(std::uint8_t* out);
// 0, or -1 (out left as it was) for a text that is not a UUID.
int uuid_parse(const char* text, std::uint8_t* out);
// Lower-case text.
void uuid_unparse(const std::uint8_t* in, char* out);
void copy_uuid(std::uint8_t* out, const std::uint8_t* in);

}  // namespace zorb
