/*
 * Checks the property table and the per-kind group tables against literal figures, so an
 * accidental change to the data shows up as a count, name or group that no longer agrees. The
 * first tests read the flat table by id, and the kind test expands each kind's id ranges without
 * building anything. The fixture tests need ensure_property_tables before a lookup can succeed,
 * since a lookup on an unbuilt kind returns status 20. The built tables are process-wide state,
 * which the fixture drops after each of its tests.
 */
#include "capi/property_groups.h"
#include "capi/property_table.h"
#include "handles/lifecycle.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using zorb::handle_type;
using zorb::property_table;

// The eight counts add up to 421 and the restricted counts to 134. A property that is added,
// retyped or given another flag needs its row adjusted here, and an added one also moves the last
// valid id on from 420.
TEST(PropertyTable, CountsPerTypeAndRestrictedAsDesigned) {
    struct type_count {
        std::int32_t type;
        int count;
        int restricted;
    };
    const type_count expected[] = {{0, 1, 0},   {1, 21, 8},  {2, 96, 29}, {3, 3, 1},
                                   {4, 62, 15}, {5, 104, 37}, {6, 46, 11}, {7, 88, 33}};
    std::map<std::int32_t, std::pair<int, int>> seen;
    int restricted = 0;
    for (std::uint32_t id = 0; id < zorb::property_count; ++id) {
        const auto& e = property_table[id];
        ASSERT_NE(e.name, nullptr) << id;
        // The flag is summed as a number below, so a value above 1 would distort the restricted
        // counts.
        ASSERT_LE(e.restricted, 1) << id;
        seen[e.type].first++;
        seen[e.type].second += e.restricted;
        restricted += e.restricted;
    }
    // Must come before the loop below: seen[c.type] inserts a zero pair for a missing type, which
    // would let the size reach eight although that type has no entries.
    EXPECT_EQ(seen.size(), std::size(expected));
    for (const type_count& c : expected) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(seen[c.type].first, c.count);
        EXPECT_EQ(seen[c.type].second, c.restricted);
    }
    EXPECT_EQ(restricted, 134);
    EXPECT_STREQ(property_table[0].name, "none");
    EXPECT_EQ(property_table[0].type, 0);
    // Id 420 is the last entry; 421 equals the number of entries and is the first id to get a null
    // pointer.
    EXPECT_EQ(zorb::property_descriptor_of(420), &property_table[420]);
    EXPECT_EQ(zorb::property_descriptor_of(421), nullptr);
}

TEST(PropertyTable, UnnamedEntriesReadInternalDataFromStartUp) {
    std::vector<std::uint32_t> internal;
    for (std::uint32_t id = 0; id < zorb::property_count; ++id)
        if (std::string(property_table[id].name) == "internal data") {
            internal.push_back(id);
            EXPECT_EQ(property_table[id].type, 7) << id;
            EXPECT_EQ(property_table[id].restricted, 1) << id;
        }
    // The ids were pushed in rising order, so the vectors compare directly without a sort.
    EXPECT_EQ(internal, (std::vector<std::uint32_t>{132, 133, 137, 149, 156, 157}));
}

TEST(PropertyTable, NamesThatRepeatAreExactlyTheKnownOnes) {
    std::map<std::string, std::vector<std::uint32_t>> ids_of;
    // The six internal data entries are left out because the test above pins them; they would
    // otherwise count as a repeated name.
    for (std::uint32_t id = 0; id < zorb::property_count; ++id)
        if (std::string(property_table[id].name) != "internal data") ids_of[property_table[id].name].push_back(id);
    std::map<std::string, std::vector<std::uint32_t>> repeated;
    for (const auto& [name, ids] : ids_of)
        if (ids.size() > 1) repeated[name] = ids;
    const std::map<std::string, std::vector<std::uint32_t>> expected = {
        {"atomic_writes_available", {3, 138}}, {"eb_index_type", {43, 141}}, {"force", {136, 142}},
        {"ptrim_available", {148, 300}},       {"sector_size_bytes", {151, 326, 400}},
        {"size_bytes", {153, 338}},            {"part_number", {189, 264}},
        {"persistent_uid", {285, 398}},        {"vsu_type", {401, 403}},
    };
    // Comparing whole maps makes a newly repeated name fail just as a lost one does.
    EXPECT_EQ(repeated, expected);
    // Where a name repeats, the flag tells the ids apart.
    EXPECT_EQ(property_table[285].restricted, 0);
    EXPECT_EQ(property_table[398].restricted, 1);
    EXPECT_EQ(property_table[400].restricted, 1);
    EXPECT_EQ(property_table[326].restricted, 0);
}

// Ties fixed ids to their name, type and flag. The id is the index into the table, so an entry
// inserted in the middle would move the later ones and fail here.
TEST(PropertyTable, EntriesTheOtherLayersName) {
    struct entry_case {
        std::uint32_t id;
        const char* name;
        std::int32_t type;
        std::uint8_t restricted;
    };
    const entry_case cases[] = {
        {14, "client_progress_pct", 1, 0}, {160, "owner_pid", 5, 1}, {164, "qel_state", 2, 0},
        {217, "leb_mapping", 4, 1},        {224, "lifetime_ext_target_date", 3, 1},
        {327, "selected_leb", 5, 1},       {331, "serial_number", 4, 0}, {361, "temp_internal_deg_c", 6, 0},
        {380, "used_bytes", 2, 1},         {420, "write_throttling_state", 2, 0},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_STREQ(property_table[c.id].name, c.name);
        EXPECT_EQ(property_table[c.id].type, c.type);
        EXPECT_EQ(property_table[c.id].restricted, c.restricted);
    }
}

// Each kind's group data against itself: its stated group and property counts match its members,
// no id stands twice in a kind, and no kind carries id 0.
TEST(KindGroups, EveryKindMatchesItsStatedCounts) {
    // Both arrays are indexed by the numeric value of handle_type, so a new kind needs its entry
    // at the same position in each. A pair in stated holds the group count first and the property
    // count second: adapter, at 0, has 6 groups and 52 properties.
    const char* names[] = {"adapter",          "cluster",     "csr_adapter", "csr_qel",   "csr_nand_module",
                           "disk",             "extent",      "file_system", "fw_archive", "fw_archive_entry",
                           "host",             "qel",         "qel_attach",  "qel_detach", "qel_format",
                           "qel_ioctl_lock",   "qel_mel",     "qel_sure_erase", "qel_update", "nand_module",
                           "pool",             "pool_volume", "raid",        "vsu",       "vsu_factory"};
    const std::pair<int, int> stated[] = {{6, 52},  {1, 2},  {5, 49}, {14, 124}, {1, 9},  {1, 10}, {1, 9},
                                          {1, 4},   {1, 7},  {1, 4},  {4, 11},   {45, 275}, {1, 4}, {1, 2},
                                          {10, 22}, {1, 1},  {1, 3},  {1, 3},    {1, 45}, {1, 9},  {2, 5},
                                          {2, 8},   {1, 9},  {7, 12}, {1, 7}};
    for (std::size_t k = 0; k < zorb::handle_type_count; ++k) {
        const auto& kind = zorb::kind_groups_of(static_cast<handle_type>(k));
        SCOPED_TRACE(names[k]);
        EXPECT_EQ(static_cast<std::size_t>(kind.type), k);
        EXPECT_STREQ(kind.name, names[k]);
        EXPECT_STREQ(zorb::handle_type_name(static_cast<handle_type>(k)), names[k]);
        EXPECT_EQ(kind.group_count, stated[k].first);
        EXPECT_EQ(kind.property_count, stated[k].second);

        std::map<std::uint32_t, int> times;
        std::set<int> groups;
        // A member is an inclusive id range in one group, so first equal to last stands for a
        // single property.
        for (const auto& m : kind.members) {
            groups.insert(m.group);
            for (std::uint32_t id = m.first; id <= m.last; ++id) times[id]++;
        }
        // This compares distinct ids. An id covered by two ranges adds one to the size, and the
        // check for n == 1 below catches it.
        EXPECT_EQ(times.size(), kind.property_count);
        for (const auto& [id, n] : times) {
            EXPECT_EQ(n, 1) << "id " << id << " twice";
            EXPECT_NE(id, 0u);
            EXPECT_LE(id, zorb::max_property_id);
        }
        // Every group has members, except the format kind's first, which is empty by design.
        const std::size_t empty = kind.type == handle_type::qel_format ? 1 : 0;
        EXPECT_EQ(groups.size() + empty, kind.group_count);
        // Together with the size above, this leaves no gap in groups numbered from 1: qel_format
        // has 10 groups, 9 of them with members, and its highest number is still 10.
        EXPECT_EQ(*groups.rbegin(), kind.group_count);
    }
}

// Runs the shutdown callbacks after each test, which drops the built tables, so a test that
// expects an unbuilt kind does not depend on which fixture test ran before it.
class GroupTables : public ::testing::Test {
  protected:
    void TearDown() override { zorb::run_fini_callbacks(); }
};

TEST_F(GroupTables, BuiltTableAnswersGroupsAndListsThatAgree) {
    EXPECT_FALSE(zorb::property_tables_built(handle_type::qel));
    qtx_error_t r{};
    std::uint16_t group = 0;
    // A lookup does not build the tables by itself: id 327 gives status 20 here and group 22 once
    // they are built.
    EXPECT_EQ(zorb::property_group_of(handle_type::qel, 327, &group, &r), zorb::make_status(20));

    ASSERT_TRUE(zorb::ensure_property_tables(handle_type::qel));
    const std::int32_t* list22 = zorb::property_group_list(handle_type::qel, 22);
    ASSERT_TRUE(zorb::ensure_property_tables(handle_type::qel));
    EXPECT_EQ(zorb::property_group_list(handle_type::qel, 22), list22);  // built once

    EXPECT_EQ(zorb::property_group_of(handle_type::qel, 327, &group, &r), 0u);
    EXPECT_EQ(group, 22);
    // Id 380 is in the property table but not on this kind. It gets the same status as 0, which no
    // kind carries, and 421, which is past the table.
    EXPECT_EQ(zorb::property_group_of(handle_type::qel, 380, &group, &r), zorb::make_status(20));
    EXPECT_STREQ(r.message, "The object does not support this interface method.");
    EXPECT_EQ(zorb::property_group_of(handle_type::qel, 0, &group, &r), zorb::make_status(20));
    EXPECT_EQ(zorb::property_group_of(handle_type::qel, 421, &group, &r), zorb::make_status(20));
    // Groups run from 1 to 45 on this kind, and the numbers just outside give null rather than an
    // empty list.
    EXPECT_EQ(zorb::property_group_list(handle_type::qel, 0), nullptr);
    EXPECT_EQ(zorb::property_group_list(handle_type::qel, 46), nullptr);

    // Each list is ascending, ends with 0, and its ids map back to it; together they hold every id.
    std::size_t total = 0;
    for (std::uint16_t g = 1; g <= 45; ++g) {
        const std::int32_t* list = zorb::property_group_list(handle_type::qel, g);
        ASSERT_NE(list, nullptr);
        // Starting at 0 makes the first comparison require a positive id too.
        std::int32_t previous = 0;
        for (; *list != 0; ++list, ++total) {
            EXPECT_GT(*list, previous);
            previous = *list;
            std::uint16_t back = 0;
            EXPECT_EQ(zorb::property_group_of(handle_type::qel, static_cast<std::uint32_t>(*list), &back, nullptr), 0u);
            EXPECT_EQ(back, g);
        }
    }
    // No id can be counted twice, as each list is strictly ascending and an id maps back to one
    // group, so 275 means the lists hold the kind's full property count.
    EXPECT_EQ(total, 275u);
}

TEST_F(GroupTables, KindsThatShareProperties) {
    // The kinds must be built first, because group_on below returns 0 both for an unbuilt kind and
    // for a property the kind lacks.
    for (std::size_t k = 0; k < zorb::handle_type_count; ++k)
        ASSERT_TRUE(zorb::ensure_property_tables(static_cast<handle_type>(k)));
    // The empty first group still has a list, which holds just the closing 0, unlike a group
    // number out of range, which gives null.
    ASSERT_NE(zorb::property_group_list(handle_type::qel_format, 1), nullptr);
    EXPECT_EQ(*zorb::property_group_list(handle_type::qel_format, 1), 0);

    // Group numbers start at 1, which frees 0 to mean that the kind does not carry the id.
    auto group_on = [](handle_type t, std::uint32_t id) {
        std::uint16_t g = 0;
        return zorb::property_group_of(t, id, &g, nullptr) == 0 ? g : 0;
    };
    // serial_number stands in differently numbered groups on different kinds.
    const std::pair<handle_type, int> serial[] = {
        {handle_type::adapter, 4}, {handle_type::csr_adapter, 2}, {handle_type::csr_qel, 8},
        {handle_type::qel, 8},     {handle_type::disk, 1},        {handle_type::nand_module, 1},
        {handle_type::csr_nand_module, 1}};
    for (const auto& [t, g] : serial) EXPECT_EQ(group_on(t, 331), g) << zorb::handle_type_name(t);

    for (std::uint32_t id = 0; id < zorb::property_count; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(group_on(handle_type::nand_module, id), group_on(handle_type::csr_nand_module, id));
        // The register-space adapter carries the adapter's properties but the external power
        // override and the power limit and monitor.
        const bool adapter_only = id == 51 || id == 290 || id == 291;
        // The stated counts agree with this: 52 adapter properties less these three leave the 49
        // of csr_adapter.
        EXPECT_EQ(group_on(handle_type::adapter, id) != 0 && !adapter_only, group_on(handle_type::csr_adapter, id) != 0);
        const int adapter_group = group_on(handle_type::adapter, id);
        // Adapter groups 2 and 6 both land in group 3 of csr_adapter, so none of the three
        // adapter-only ids may sit in them: such an id would give 0 here.
        if (adapter_group == 2 || adapter_group == 6) {
            EXPECT_EQ(group_on(handle_type::csr_adapter, id), 3);
        }
    }
}

// Shutdown has to return the kind to its unbuilt state as well as free the memory, or the next
// ensure_property_tables would take freed tables as ready. Id 380 answers before shutdown and
// gives status 20 after it, and the rebuilt tables answer for id 57.
TEST_F(GroupTables, ShutdownFreesAndNextUseBuildsAgain) {
    ASSERT_TRUE(zorb::ensure_property_tables(handle_type::file_system));
    std::uint16_t group = 0;
    EXPECT_EQ(zorb::property_group_of(handle_type::file_system, 380, &group, nullptr), 0u);
    // TearDown runs the callbacks once more after the rebuild, so they have to work repeatedly
    // within one process.
    zorb::run_fini_callbacks();
    EXPECT_FALSE(zorb::property_tables_built(handle_type::file_system));
    EXPECT_EQ(zorb::property_group_of(handle_type::file_system, 380, &group, nullptr), zorb::make_status(20));
    EXPECT_EQ(zorb::property_group_list(handle_type::file_system, 1), nullptr);
    ASSERT_TRUE(zorb::ensure_property_tables(handle_type::file_system));
    EXPECT_EQ(zorb::property_group_of(handle_type::file_system, 57, &group, nullptr), 0u);
    EXPECT_EQ(group, 1);
}

}  // namespace
