#include "capi/property_table.h"

#include "capi/library_mode.h"
#include "handles/error.h"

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

const char* property_name_of(std::uint32_t id) {
    const property_descriptor* entry = property_descriptor_of(id);
    if (entry == nullptr || (entry->restricted != 0 && !library_unlocked())) return internal_data_name;
    return entry->name != nullptr ? entry->name : internal_data_name;
}

property_type property_type_of(std::uint32_t id, qtx_error_t* record) {
    const property_descriptor* entry = property_descriptor_of(id);
    if (entry == nullptr) {
        set_errorf(4, 0, record, id, "");
        return property_type::none;
    }
    return static_cast<property_type>(entry->type);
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
