// The property table, read by id.
#pragma once

#include <zorb/zorb.h>

#include <cstdint>
#include <string_view>

namespace zorb {

enum class property_type : std::int32_t {
    none = 0,
    uint16 = 1,
    uint64 = 2,
    int64 = 3,
    string = 4,
    int32 = 5,
    real32 = 6,
    uint8 = 7,
};

struct property_descriptor {
    const char* name;
    std::int32_t type;  // a property_type value
    std::uint8_t restricted;
};

inline constexpr std::uint32_t property_count = 421;
inline constexpr std::uint32_t max_property_id = property_count - 1;
inline constexpr const char* internal_data_name = "internal data";

// Index = property id. Constant apart from the names of the unnamed entries, which the library's
// start-up sets before any exported function can run.
extern property_descriptor property_table[property_count];

namespace detail {

struct property_row {
    std::uint32_t id;
    std::string_view name;
    property_type type;
};

#define ZORB_PROPERTY(id, name, type, access) {id, #name, property_type::type},
#define ZORB_UNNAMED_PROPERTY(id, type, access) {id, {}, property_type::type},
inline constexpr property_row property_rows[] = {
#include "capi/properties.def"
};
#undef ZORB_PROPERTY
#undef ZORB_UNNAMED_PROPERTY

// Not a constant expression: reaching it fails the build.
inline void property_name_not_unique() {}

}  // namespace detail

// The id of a property by its name, resolved at compile time, so code that names a property never
// holds a copy of its id; a name that is missing or carried by several ids does not compile.
consteval std::uint32_t property_id(std::string_view name) {
    std::uint32_t found = property_count;
    for (const detail::property_row& row : detail::property_rows) {
        if (row.name != name) continue;
        if (found != property_count) detail::property_name_not_unique();
        found = row.id;
    }
    if (found == property_count) detail::property_name_not_unique();
    return found;
}

consteval property_type property_type_at(std::uint32_t id) { return detail::property_rows[id].type; }

// The table entry of an id, or null above the last id.
const property_descriptor* property_descriptor_of(std::uint32_t id);

// The name to show for a property: "internal data" above the last id, and for a restricted id
// while the library is not unlocked.
const char* property_name_of(std::uint32_t id);

// The id's value type; above the last id error 4 and none.
property_type property_type_of(std::uint32_t id, qtx_error_t* record);

}  // namespace zorb
