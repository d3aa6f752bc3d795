/*
 * Turns the constant ranges of a kind into two lookups, a map from property id to group and a
 * zero-ended id list per group, and answers queries from them. ensure_property_tables has to
 * succeed for a kind first; until then property_group_of reports an error and property_group_list
 * gives null. Each successful build registers a callback that frees the kind's tables again, after
 * which a later call can rebuild them.
 */
#include "capi/property_groups.h"

#include "capi/property_table.h"
#include "handles/lifecycle.h"

#include <array>
#include <new>
#include <utility>

namespace zorb {
namespace {

struct property_group_table {
    std::int16_t* map = nullptr;     // property_count entries: 0 or the id's group
    std::int32_t** lists = nullptr;  // group_count + 1 entries, entry 0 unused
    bool built = false;
};

// Library-wide and unlocked: the library is started and stopped with no other call running.
std::array<property_group_table, handle_type_count> tables;

std::size_t index_of(handle_type type) { return static_cast<std::size_t>(type); }

// Also cleans up after a build that failed halfway: lists not yet allocated are null, and delete[]
// of null does nothing. Resetting the pointers and the flag makes the entry ready for a new build.
void free_table(property_group_table& table, std::uint16_t group_count) {
    if (table.lists != nullptr) {
        for (std::uint16_t g = 1; g <= group_count; ++g) delete[] table.lists[g];
        delete[] table.lists;
        table.lists = nullptr;
    }
    delete[] table.map;
    table.map = nullptr;
    table.built = false;
}

// A fini_callback gets no argument to tell it the kind, so each kind has its own instantiation
// with the number built in.
template <std::size_t Kind>
void teardown_kind() {
    property_tables_teardown(static_cast<handle_type>(Kind));
}

template <std::size_t... Kinds>
constexpr std::array<fini_callback, sizeof...(Kinds)> make_teardowns(std::index_sequence<Kinds...>) {
    return {&teardown_kind<Kinds>...};
}
constexpr auto teardowns = make_teardowns(std::make_index_sequence<handle_type_count>());

// The constant data must stay inside the map and the kind's groups, whatever is added to it.
consteval bool group_data_in_bounds() {
    for (std::size_t k = 0; k < handle_type_count; ++k) {
        const kind_group_table& kind = kind_group_tables[k];
        if (static_cast<std::size_t>(kind.type) != k) return false;
        for (const group_members& m : kind.members)
            if (m.group == 0 || m.group > kind.group_count || m.first == 0 || m.first > m.last ||
                m.last > max_property_id)
                return false;
    }
    return true;
}
static_assert(group_data_in_bounds());

}  // namespace

const kind_group_table& kind_groups_of(handle_type type) { return kind_group_tables[index_of(type)]; }

const char* handle_type_name(handle_type type) {
    const auto i = index_of(type);
    return i < handle_type_count ? kind_group_tables[i].name : nullptr;
}

bool ensure_property_tables(handle_type type) {
    property_group_table& table = tables[index_of(type)];
    if (table.built) return true;
    const kind_group_table& kind = kind_groups_of(type);

    // The trailing () zeroes the map, so ids that no range covers read as group 0, not carried.
    table.map = new (std::nothrow) std::int16_t[property_count]();
    if (table.map == nullptr) return false;
    for (const group_members& m : kind.members)
        for (std::uint32_t id = m.first; id <= m.last; ++id) table.map[id] = static_cast<std::int16_t>(m.group);

    // Zeroed as well, because free_table walks all the slots if a later allocation fails.
    table.lists = new (std::nothrow) std::int32_t*[kind.group_count + 1]();
    if (table.lists == nullptr) {
        free_table(table, kind.group_count);
        return false;
    }
    for (std::uint16_t g = 1; g <= kind.group_count; ++g) {
        std::size_t count = 0;
        for (std::uint32_t id = 0; id < property_count; ++id) count += table.map[id] == g;
        // One entry more than the ids counted, for the ending 0.
        table.lists[g] = new (std::nothrow) std::int32_t[count + 1];
        if (table.lists[g] == nullptr) {
            free_table(table, kind.group_count);
            return false;
        }
        // Walking the map gives each list in ascending id order.
        std::size_t at = 0;
        for (std::uint32_t id = 0; id < property_count; ++id)
            if (table.map[id] == g) table.lists[g][at++] = static_cast<std::int32_t>(id);
        table.lists[g][at] = 0;
    }
    table.built = true;
    // Registered only after a complete build, so a failed attempt leaves no callback behind and
    // repeated calls on a built table add none.
    register_fini_callback(teardowns[index_of(type)]);
    return true;
}

void property_tables_teardown(handle_type type) {
    property_group_table& table = tables[index_of(type)];
    if (!table.built) return;
    free_table(table, kind_groups_of(type).group_count);
}

bool property_tables_built(handle_type type) { return tables[index_of(type)].built; }

qtx_error_code_t property_group_of(handle_type type, std::uint32_t id, std::uint16_t* group, qtx_error_t* record) {
    const property_group_table& table = tables[index_of(type)];
    // The built test must come first, since the map is null before the build and after teardown.
    if (!table.built || id >= property_count || table.map[id] == 0)
        return set_error(err_unsupported_method, 0, record);
    if (group != nullptr) *group = static_cast<std::uint16_t>(table.map[id]);
    return 0;
}

const std::int32_t* property_group_list(handle_type type, std::uint16_t group) {
    const property_group_table& table = tables[index_of(type)];
    // The list stays owned by the table, so a caller must not keep it past teardown.
    if (!table.built || group == 0 || group > kind_groups_of(type).group_count) return nullptr;
    return table.lists[group];
}

}  // namespace zorb
