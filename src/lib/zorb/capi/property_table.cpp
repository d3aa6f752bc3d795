#include "capi/property_table.h"

#include <iterator>

namespace zorb {
namespace {

enum : std::uint8_t { access_open = 0, access_restricted = 1 };

// The ids written in the table must be its indexes: a line out of place would shift every later id.
#define ZORB_PROPERTY(id, name, type, access) id,
#define ZORB_UNNAMED_PROPERTY(id, type, access) id,
constexpr std::uint32_t written_ids[] = {
#include "capi/properties.def"
};
#undef ZORB_PROPERTY
#undef ZORB_UNNAMED_PROPERTY

consteval bool ids_are_indexes() {
    for (std::uint32_t i = 0; i < std::size(written_ids); ++i)
        if (written_ids[i] != i) return false;
    return true;
}
static_assert(std::size(written_ids) == property_count);
static_assert(ids_are_indexes());

}  // namespace

#define ZORB_PROPERTY(id, name, type, access) \
    {#name, static_cast<std::int32_t>(property_type::type), access_##access},
#define ZORB_UNNAMED_PROPERTY(id, type, access) \
    {nullptr, static_cast<std::int32_t>(property_type::type), access_##access},
property_descriptor property_table[property_count] = {
#include "capi/properties.def"
};
#undef ZORB_PROPERTY
#undef ZORB_UNNAMED_PROPERTY

const property_descriptor* property_descriptor_of(std::uint32_t id) {
    return id < property_count ? &property_table[id] : nullptr;
}

namespace {

// Runs when the library is loaded, before any exported function can: the entries without a name
// of their own read "internal data".
__attribute__((constructor)) void name_unnamed_properties() {
    for (property_descriptor& entry : property_table)
        if (entry.name == nullptr) entry.name = internal_data_name;
}

}  // namespace
}  // namespace zorb
