// The property table, read by id.
#pragma once

#include <zorb/zorb.h>

#include <cstdint>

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

// The table entry of an id, or null above the last id.
const property_descriptor* property_descriptor_of(std::uint32_t id);

// The name to show for a property: "internal data" above the last id, and for a restricted id
// while the library is not unlocked.
const char* property_name_of(std::uint32_t id);

// The id's value type; above the last id error 4 and none.
property_type property_type_of(std::uint32_t id, qtx_error_t* record);

}  // namespace zorb
