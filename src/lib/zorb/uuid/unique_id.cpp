/*
 * Puts libuuid behind plain byte arrays; parsing fills a local first, so a failed parse never
 * touches the caller's bytes, and copying allows the two arrays to overlap.
 */
#include "uuid/unique_id.h"

#include <uuid/uuid.h>

#include <cstring>

namespace zorb {

void uuid_new(std::uint8_t* out) { ::uuid_generate(out); }

int uuid_parse(const char* text, std::uint8_t* out) {
    if (text == nullptr) return -1;
    uuid_t parsed;
    if (::uuid_parse(text, parsed) != 0) return -1;
    std::memcpy(out, parsed, uuid_bytes);
    return 0;
}

void uuid_unparse(const std::uint8_t* in, char* out) { ::uuid_unparse_lower(in, out); }

void copy_uuid(std::uint8_t* out, const std::uint8_t* in) { std::memmove(out, in, uuid_bytes); }

}  // namespace zorb
