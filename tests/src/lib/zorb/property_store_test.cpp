/*
 * Checks how a handle caches device properties that are loaded a group at a time. A scripted
 * handle stands in for a real device: the store asks it for a property's group, calls its loader
 * if that group has no remembered outcome, and the loader stores values and records success or
 * failure. The tests count loader calls to tell a cached answer from a new load, and compare
 * status codes and record texts. The remaining tests cover the process-wide mode word, which
 * decides whether restricted names are shown, and the registry of fini callbacks.
 */
#include "capi/library_mode.h"
#include "capi/property_groups.h"
#include "capi/property_table.h"
#include "handles/handle_base.h"
#include "handles/lifecycle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace {

using zorb::handle_type;

// Ids of the device kind used below, with their groups there.
constexpr std::uint32_t api_compatible = 128;  // uint8, group 1
constexpr std::uint32_t api_major = 129;       // int32, group 1
constexpr std::uint32_t api_minor = 130;       // int32, group 1
constexpr std::uint32_t prealloc = 296;        // uint8, group 4
constexpr std::uint32_t serial = 331;          // string, group 8
constexpr std::uint32_t board_name = 6;        // string, group 26
constexpr std::uint32_t used_bytes = 380;      // uint64, restricted, not carried by devices

// A device-kind handle whose group loader is a script: each group's step stores values and
// records the outcome as a real loader does, and every call is counted.
class scripted_handle : public zorb::cachable_handle {
public:
    using step = std::function<qtx_error_code_t(scripted_handle&, std::uint16_t, qtx_error_t*)>;

    zorb::handle_type handle_type() const override { return handle_type::qel; }
    const char* type_name() const override { return zorb::handle_type_name(handle_type::qel); }
    qtx_error_code_t group_of(std::uint32_t id, std::uint16_t* group, qtx_error_t* record) override {
        return zorb::property_group_of(handle_type::qel, id, group, record);
    }
    qtx_error_code_t load_group(std::uint16_t group, qtx_error_t* record) override {
        // The count goes up before the script is consulted, so loads that fail or have no step are
        // counted too.
        ++loads[group];
        const auto found = script.find(group);
        // A group without a step loads successfully but stores nothing, so load_property succeeds
        // while the value itself stays absent.
        if (found == script.end()) return set_group_loaded(group, true), 0;
        return found->second(*this, group, record);
    }

    std::map<std::uint16_t, step> script;
    std::map<std::uint16_t, int> loads;
};

// A step that ends like a loader whose control command failed with the given errno.
scripted_handle::step failing_with(int errno_value) {
    // errno is set right before the status call because that call derives the outcome from it; the
    // false argument says that the command failed. The number is captured by value since the step
    // runs after this function has returned.
    return [errno_value](scripted_handle& h, std::uint16_t group, qtx_error_t* record) {
        errno = errno_value;
        return h.set_group_status_from_errno(group, false, record);
    };
}

class PropertyStore : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, so no test runs without its
        // tables.
        ASSERT_TRUE(zorb::ensure_property_tables(handle_type::qel));
        zorb::set_init_mode_word(0);
        handle.script[1] = [](scripted_handle& h, std::uint16_t group, qtx_error_t* record) {
            h.store_bool(api_compatible, 1);
            h.store_int32(api_major, 3);  // api_minor is left out on purpose
            return h.set_group_status_from_errno(group, true, record);
        };
    }
    void TearDown() override {
        // The mode word is shared by the whole process, so it goes back to 0 for the tests that
        // follow.
        zorb::set_init_mode_word(0);
        zorb::run_fini_callbacks();
    }

    scripted_handle handle;
    qtx_error_t record{};
};

TEST_F(PropertyStore, AGroupLoadsOnceForAllItsProperties) {
    EXPECT_EQ(handle.load_property(api_compatible, &record), 0u);
    EXPECT_EQ(handle.load_property(api_major, &record), 0u);
    EXPECT_EQ(handle.fetch_property(api_major, &record), 0u);
    // Three calls for two properties of group 1 cost one load, because the outcome is kept for the
    // group and not for the single property.
    EXPECT_EQ(handle.loads[1], 1);
    std::int32_t major = 0;
    EXPECT_TRUE(handle.read_int32(api_major, &major));
    EXPECT_EQ(major, 3);

    // Another group of the same handle is its own load.
    EXPECT_EQ(handle.load_property(prealloc, &record), 0u);
    EXPECT_EQ(handle.loads[4], 1);
    // The map has an entry for groups 1 and 4 only, so neither request touched a further group.
    EXPECT_EQ(handle.loads.size(), 2u);
}

TEST_F(PropertyStore, AFailedGroupIsRememberedUntilTheCacheIsCleared) {
    handle.script[4] = failing_with(EIO);
    EXPECT_EQ(handle.load_property(prealloc, &record), zorb::make_status(35));
    EXPECT_STREQ(record.message, "Failed to read from or write to the device.");

    // The second read answers from the remembered outcome, text included.
    std::memset(&record, 0, sizeof(record));
    EXPECT_EQ(handle.load_property(prealloc, &record), zorb::make_status(35));
    EXPECT_STREQ(record.message, "Failed to read from or write to the device.");
    EXPECT_EQ(handle.loads[4], 1);
    // fetch does not load it again either: the value is missing, quoted in brackets.
    EXPECT_EQ(handle.fetch_property(prealloc, &record), zorb::make_status(12));
    EXPECT_STREQ(record.message, "Missing prealloc_enabled required to perform function. [prealloc_enabled is not available.].");
    EXPECT_EQ(handle.loads[4], 1);

    // A group loaded before is answered with a clear record.
    EXPECT_EQ(handle.load_property(api_major, &record), 0u);
    EXPECT_EQ(handle.load_property(api_major, &record), 0u);
    EXPECT_EQ(record.code, 0);
    EXPECT_STREQ(record.message, "");

    // Clearing drops remembered successes as well as failures: groups 4 and 1 are both loaded a
    // second time below.
    EXPECT_EQ(handle.clear_cache(&record), 0u);
    handle.script[4] = nullptr;
    // The entry has to go, not just its function: load_group would still find an empty step, and
    // calling one throws std::bad_function_call.
    handle.script.erase(4);
    EXPECT_EQ(handle.load_property(prealloc, &record), 0u);
    EXPECT_EQ(handle.loads[4], 2);
    EXPECT_EQ(handle.load_property(api_major, &record), 0u);
    EXPECT_EQ(handle.loads[1], 2);
}

TEST_F(PropertyStore, FetchNamesThePropertyItCouldNotProduce) {
    // Loaded, value absent.
    EXPECT_EQ(handle.load_property(api_minor, &record), 0u);
    EXPECT_EQ(handle.find_property(api_minor, &record), zorb::make_status(17));
    EXPECT_STREQ(record.message, "ioctl_api_version_minor is not available.");
    EXPECT_EQ(handle.fetch_property(api_minor, &record), zorb::make_status(12));
    EXPECT_STREQ(record.message,
                 "Missing ioctl_api_version_minor required to perform function. [ioctl_api_version_minor is not available.].");

    // A first load that fails quotes the loader's text.
    handle.script[8] = failing_with(EACCES);
    EXPECT_EQ(handle.fetch_property(serial, &record), zorb::make_status(12));
    EXPECT_STREQ(record.message,
                 "Missing serial_number required to perform function. [ioctl failure: Permission denied.].");
    // The record is optional; the status is the same without one.
    EXPECT_EQ(handle.fetch_property(serial, nullptr), zorb::make_status(12));

    // A property the kind does not carry: the group lookup's error, unchanged, and no load.
    EXPECT_EQ(handle.fetch_property(used_bytes, &record), zorb::make_status(20));
    EXPECT_EQ(handle.load_property(used_bytes, &record), zorb::make_status(20));
    EXPECT_EQ(handle.fetch_property(zorb::property_count, &record), zorb::make_status(20));
    // Only groups 1 and 8 were ever loaded. The ids without a group failed at the lookup, before
    // any loader call.
    EXPECT_EQ(handle.loads.size(), 2u);
}

TEST_F(PropertyStore, AValueIsKeptOnlyInTheTableOfItsType) {
    // Each id has one fixed type, and a store through another type's call is refused without
    // leaving a value in either table. An id past the end, such as property_count, is refused in
    // the same way.
    EXPECT_FALSE(handle.store_uint64(serial, 7));
    EXPECT_FALSE(handle.store_int32(api_compatible, 1));
    EXPECT_FALSE(handle.store_string(api_major, "3", 16));
    EXPECT_FALSE(handle.store_bool(zorb::property_count, 1));
    EXPECT_FALSE(handle.store_float(0, 1.0f));  // id 0 carries no value
    EXPECT_FALSE(handle.has_uint64(serial));
    EXPECT_FALSE(handle.has_int32(api_compatible));
    EXPECT_FALSE(handle.has_string(api_major));
    EXPECT_EQ(handle.find_property(serial, &record), zorb::make_status(17));

    ASSERT_TRUE(handle.store_string(serial, "QX1", 16));
    EXPECT_EQ(handle.find_property(serial, &record), 0u);
    // A failed read leaves the caller's variable alone, which the 99 makes visible.
    std::uint64_t untouched = 99;
    EXPECT_FALSE(handle.read_uint64(serial, &untouched));
    EXPECT_EQ(untouched, 99u);

    // Erasing a string empties its text but keeps the slot, so the read still succeeds and yields
    // an empty string.
    handle.erase_property(serial);
    const char* text = nullptr;
    ASSERT_TRUE(handle.read_string(serial, &text));
    EXPECT_STREQ(text, "");
}

TEST_F(PropertyStore, TextSlotsKeepTheirFirstCapacityAndOutliveACacheClear) {
    // The capacity counts the terminating null: of these 20 letters a slot of 16 keeps the first
    // 15.
    ASSERT_TRUE(handle.store_string(serial, "ABCDEFGHIJKLMNOPQRST", 16));
    const char* text = nullptr;
    ASSERT_TRUE(handle.read_string(serial, &text));
    EXPECT_STREQ(text, "ABCDEFGHIJKLMNO");

    // The larger capacity is ignored because the slot exists already. Both the address and the
    // limit of 15 letters stay, so pointers handed out earlier remain usable.
    ASSERT_TRUE(handle.store_string(serial, "ABCDEFGHIJKLMNOPQRST", 128));
    const char* again = nullptr;
    ASSERT_TRUE(handle.read_string(serial, &again));
    EXPECT_EQ(again, text);
    EXPECT_STREQ(again, "ABCDEFGHIJKLMNO");

    ASSERT_TRUE(handle.store_string(serial, "AB", 16));
    EXPECT_STREQ(text, "AB");  // nothing of the longer text is left behind

    // A capacity of 0 has no room even for the terminating null, so the store is refused and no
    // slot is made.
    EXPECT_FALSE(handle.store_string(board_name, "x", 0));
    EXPECT_FALSE(handle.has_string(board_name));

    // Internal access is a setting of the handle and not cached data, so it must survive the
    // clear. The text slot survives too, emptied in place, and the old pointer then reads as an
    // empty string.
    handle.set_internal_access(true);
    EXPECT_EQ(handle.clear_cache(&record), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(handle.has_string(serial));
    EXPECT_TRUE(handle.internal_access());
}

TEST_F(PropertyStore, GroupStatusCalls) {
    EXPECT_FALSE(handle.is_group_loaded(3));
    // Recording an error also marks the group as loaded, which is what keeps a failed group from
    // being tried again. Setting it loaded afterwards replaces the error with success.
    EXPECT_EQ(handle.set_group_error(3, 9, &record), zorb::make_status(9));
    EXPECT_STREQ(record.message, "Failed to communicate with device.");
    EXPECT_TRUE(handle.is_group_loaded(3));
    handle.set_group_loaded(3, true);
    EXPECT_EQ(handle.group_status(3, &record), 0u);
    EXPECT_EQ(record.code, 0);
    handle.set_group_loaded(3, false);
    EXPECT_FALSE(handle.is_group_loaded(3));
    // Asking the status of an unloaded group marks it loaded.
    EXPECT_EQ(handle.group_status(5, &record), 0u);
    EXPECT_TRUE(handle.is_group_loaded(5));
    // Forgetting a group returns it to the unloaded state, undoing the mark that the status call
    // left.
    handle.forget_group(5);
    EXPECT_FALSE(handle.is_group_loaded(5));
    // A status made of two parts comes back unchanged, and no record is needed.
    EXPECT_EQ(handle.set_group_status(6, zorb::make_status(4, 7), nullptr), zorb::make_status(4, 7));
    EXPECT_EQ(handle.load_property(prealloc, nullptr), 0u);
}

TEST_F(PropertyStore, BaseDefaultsRefuseWhatAClassDoesNotProvide) {
    EXPECT_EQ(handle.open(&record), zorb::make_status(20));
    EXPECT_STREQ(record.message, "The object does not support this interface method.");
    EXPECT_EQ(handle.close(&record), zorb::make_status(20));
    // is_open returns only a bool, so its error is visible in the record alone. The wipe removes
    // the 20 left by close, which would otherwise satisfy the check.
    std::memset(&record, 0, sizeof(record));
    EXPECT_FALSE(handle.is_open(&record));
    EXPECT_EQ(record.code, 20);
    EXPECT_FALSE(handle.internal_access());

    // A class that provides no setter gets error 5 for every value type, with the property id and
    // the handle's type name in the text. The refused string leaves nothing in the cache, as the
    // last check shows.
    EXPECT_EQ(handle.set_bool(prealloc, 1, &record), zorb::make_status(5));
    EXPECT_STREQ(record.message, "Attribute 296 is not settable for object qel.");
    EXPECT_EQ(handle.set_uint16(14, 1, &record), zorb::make_status(5));
    EXPECT_EQ(handle.set_int32(api_major, 1, &record), zorb::make_status(5));
    EXPECT_EQ(handle.set_int64(1, 1, &record), zorb::make_status(5));
    EXPECT_EQ(handle.set_uint64(5, 1, &record), zorb::make_status(5));
    EXPECT_EQ(handle.set_float(1, 1.0f, &record), zorb::make_status(5));
    EXPECT_EQ(handle.set_string(serial, "x", &record), zorb::make_status(5));
    EXPECT_STREQ(record.message, "Attribute 331 is not settable for object qel.");
    EXPECT_FALSE(handle.has_string(serial));
}

TEST_F(PropertyStore, RestrictedNamesShowOnlyWhenUnlocked) {
    EXPECT_STREQ(zorb::property_name_of(used_bytes), zorb::internal_data_name);
    EXPECT_STREQ(zorb::property_name_of(serial), "serial_number");
    EXPECT_STREQ(zorb::property_name_of(zorb::property_count), zorb::internal_data_name);
    // The word has to equal the code in force. After that used_bytes shows its real name, while id
    // 132 and the id past the end stay hidden.
    zorb::set_init_mode_word(zorb::internal_mode_code());
    EXPECT_TRUE(zorb::library_unlocked());
    EXPECT_STREQ(zorb::property_name_of(used_bytes), "used_bytes");
    EXPECT_STREQ(zorb::property_name_of(132), zorb::internal_data_name);
    EXPECT_STREQ(zorb::property_name_of(zorb::property_count), zorb::internal_data_name);

    // property_count is 421, one of the ids outside the table, so the type is none and the record
    // gets code 4. No handle is involved in this lookup, and the object name in the text is empty.
    EXPECT_EQ(zorb::property_type_of(zorb::property_count, &record), zorb::property_type::none);
    EXPECT_EQ(record.code, 4);
    EXPECT_STREQ(record.message, "Invalid attribute 421 specified for object .");
    EXPECT_EQ(zorb::property_type_of(serial, nullptr), zorb::property_type::string);
}

TEST(UnlockCode, TheSettingReadsAs32BitNumberOrNotAtAll) {
    struct parse_case {
        const char* text;
        std::optional<std::uint32_t> code;
    };
    // The whole text must be a number: a sign, a leading space, trailing letters or a bare 0x
    // gives no value. 4294967295 is the largest number that fits in 32 bits, and one more is
    // refused rather than wrapped. A plain 0 is a valid result, which is why the return type is
    // optional.
    const parse_case cases[] = {
        {"0x3b61d5a7", 0x3b61d5a7u}, {"12345", 12345u}, {"0", 0u},       {"4294967295", 0xFFFFFFFFu},
        {"4294967296", std::nullopt}, {"-1", std::nullopt}, {" 5", std::nullopt}, {"5x", std::nullopt},
        {"", std::nullopt},           {nullptr, std::nullopt}, {"0x", std::nullopt},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
        EXPECT_EQ(zorb::parse_mode_code(c.text), c.code);
    }
    // Without the setting the built-in code is in force.
    if (std::getenv(zorb::internal_mode_code_setting) == nullptr) {
        EXPECT_EQ(zorb::internal_mode_code(), zorb::default_internal_mode_code);
    }
}

// Run by its own CTest entry with the setting in the environment.
TEST(UnlockCode, TheSettingReplacesTheBuiltInCode) {
    const char* setting = std::getenv(zorb::internal_mode_code_setting);
    if (setting == nullptr) GTEST_SKIP() << "runs with the setting only";
    const auto code = zorb::parse_mode_code(setting);
    ASSERT_TRUE(code.has_value());
    // The setting has to differ from the built-in code, otherwise the check that the built-in one
    // no longer unlocks could not hold.
    ASSERT_NE(*code, zorb::default_internal_mode_code);
    EXPECT_EQ(zorb::internal_mode_code(), *code);
    zorb::set_init_mode_word(zorb::default_internal_mode_code);
    EXPECT_FALSE(zorb::library_unlocked());
    EXPECT_STREQ(zorb::property_name_of(used_bytes), zorb::internal_data_name);
    zorb::set_init_mode_word(*code);
    EXPECT_TRUE(zorb::library_unlocked());
    EXPECT_STREQ(zorb::property_name_of(used_bytes), "used_bytes");
    // This test has no fixture to restore the shared word. The fatal checks all come before the
    // first change, so none of them can leave it altered.
    zorb::set_init_mode_word(0);
}

int fini_calls = 0;
void count_fini() { ++fini_calls; }

TEST(FiniRegistry, RunsEachRegistrationOnceThenForgetsThem) {
    fini_calls = 0;
    // Running the registry once first clears out whatever earlier code registered, so that only
    // the two entries below are counted.
    zorb::run_fini_callbacks();
    zorb::register_fini_callback(count_fini);
    // The same function registered twice is kept as two entries and runs twice, so the count
    // reaches 2. The run empties the registry, and the next one adds nothing.
    zorb::register_fini_callback(count_fini);
    zorb::run_fini_callbacks();
    EXPECT_EQ(fini_calls, 2);
    zorb::run_fini_callbacks();
    EXPECT_EQ(fini_calls, 2);
}

}  // namespace
