// Each kind's group table as the property path reads it: built on the kind's first use from the
// constant group data, freed at library shutdown.
#pragma once

#include "capi/kind_groups.h"
#include "handles/error.h"

#include <cstdint>

namespace zorb {

const kind_group_table& kind_groups_of(handle_type type);

// Builds the kind's table unless built; false when memory ran out (nothing is then left allocated).
bool ensure_property_tables(handle_type type);
void property_tables_teardown(handle_type type);
bool property_tables_built(handle_type type);

// The group of a property on a kind; error 20 when the kind does not carry the id, the id is past
// the table or the kind's table is not built.
qtx_error_code_t property_group_of(handle_type type, std::uint32_t id, std::uint16_t* group, qtx_error_t* record);

// The ids of a group in ascending order, ended by 0; null when unbuilt or not a group of the kind.
const std::int32_t* property_group_list(handle_type type, std::uint16_t group);

}  // namespace zorb
