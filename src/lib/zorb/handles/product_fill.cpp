/*
 * Turns the entries of product-data records into handle properties, with one filler for board
 * records and one for product records. Each walks the record at the cursor from its first entry,
 * tries a table of text types, then deals with the remaining types in code. Properties in the skip
 * set are not stored, and entry types without a rule are passed over. Where the walk ended decides
 * the result, so values stored before a malformed entry stay on the handle although the fill
 * returns an error.
 */
#include "handles/handle_tree.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace zorb {
namespace {

// Buffer size for one text value, terminator included: longer texts are cut to 127 characters.
constexpr std::uint32_t product_text_capacity = 128;

constexpr std::uint32_t serial_number = property_id("serial_number");
constexpr std::uint32_t board_name = property_id("board_name");
constexpr std::uint32_t board_kind = property_id("board_kind");
constexpr std::uint32_t part_number_ea = property_id("part_number_ea");
constexpr std::uint32_t part_number_legacy = property_id("part_number_legacy");
constexpr std::uint32_t required_pcie_bandwidth_mbps = property_id("required_pcie_bandwidth_mbps");
constexpr std::uint32_t powercut_holdup_type = property_id("powercut_holdup_type");
constexpr std::uint32_t external_power_requirement = property_id("external_power_requirement");
constexpr std::uint32_t has_adapter = property_id("has_adapter");
constexpr std::uint32_t product_name = property_id("product_name");
constexpr std::uint32_t product_name_short = property_id("product_name_short");
constexpr std::uint32_t part_number_sku = property_id("part_number_sku");
constexpr std::uint32_t part_number_pa = property_id("part_number_pa");
constexpr std::uint32_t part_number_ma = property_id("part_number_ma");
constexpr std::uint32_t oem_sku = property_id("oem_sku");
constexpr std::uint32_t oem_serial_number = property_id("oem_serial_number");
constexpr std::uint32_t oem = property_id("oem");
constexpr std::uint32_t oem_part_number_replacement = property_id("oem_part_number_replacement");
constexpr std::uint32_t qtx_serial_number = property_id("qtx_serial_number");
constexpr std::uint32_t min_driver_version = property_id("min_driver_version");

// The enterprise numbers of the maker (oem value 0) and its partners (1 to 8).
constexpr std::uint16_t enterprise_numbers[] = {51250, 51251, 51252, 51253, 51254, 51255, 51256, 51257, 51258};

// Pairs rather than a plain list, because the oem values here have gaps: 0x1e77 stands for 7, with
// nothing for 3 to 6.
struct pci_vendor_oem {
    std::uint16_t vendor;
    std::uint64_t oem;
};
// The maker's PCI vendor id and those of the partners that ship its boards under their ids.
constexpr pci_vendor_oem pci_vendor_oems[] = {{0x1e5a, 0}, {0x1e71, 1}, {0x1e72, 2}, {0x1e77, 7}};

// Text entries are stored as the walk meets them: type -> property.
struct text_entry {
    std::uint8_t type;
    std::uint32_t id;
};
// The store calls below are picked by hand for each property's type. These checks stop the build
// when the property table gives one of these ids another type.
static_assert(property_type_at(serial_number) == property_type::string);
static_assert(property_type_at(board_kind) == property_type::uint64);
static_assert(property_type_at(required_pcie_bandwidth_mbps) == property_type::int32);
static_assert(property_type_at(powercut_holdup_type) == property_type::uint64);
static_assert(property_type_at(external_power_requirement) == property_type::uint64);
static_assert(property_type_at(has_adapter) == property_type::uint8);
static_assert(property_type_at(oem) == property_type::uint64);

// Board and product records number their entries separately: type 1 is the serial number here and
// the product name in the next table.
constexpr text_entry board_texts[] = {
    {1, serial_number}, {2, board_name}, {4, part_number_ea}, {5, part_number_legacy}};
constexpr text_entry product_texts[] = {
    {1, product_name},      {2, product_name_short},          {3, part_number_sku},    {4, part_number_pa},
    {5, part_number_ma},    {6, oem_sku},                     {7, oem_serial_number},  {9, oem_part_number_replacement},
    {10, qtx_serial_number}, {11, min_driver_version}};

template <std::size_t N>
bool store_text_entry(handle_base& handle, const text_entry (&texts)[N], const std::uint8_t* entry,
                      const property_skip_set& skip) {
    for (const text_entry& t : texts) {
        if (t.type != tlv_entry_type(entry)) continue;
        // A skipped property still counts as handled, so the caller does not go on to treat the
        // entry as some other type.
        if (!skip.contains(t.id)) {
            char text[product_text_capacity];
            tlv_entry_string(entry, text, sizeof(text));
            handle.store_string(t.id, text, product_text_capacity);
        }
        return true;
    }
    return false;
}

// The walk ended on an entry that does not fit its record, or ran to the check bytes.
qtx_error_code_t walk_outcome(const tlv_cursor& cursor, qtx_error_t* record) {
    // A complete walk leaves the entry offset equal to the bytes of entries. If the record has 20
    // such bytes and the walk stopped at 14, the entry at 14 did not fit, and both offsets go into
    // the message.
    if (tlv_entries_complete(cursor)) return 0;
    const std::string what = "Product-data record at offset " + std::to_string(cursor.record_offset) +
                             " has an entry at " + std::to_string(cursor.entry_offset) +
                             " whose length runs past the record.";
    return set_errorf(err_internal_failure, 0, record, what.c_str());
}

// The legacy part number derived from a process-assembly number: its first '-' dropped, cut
// before its first '_'.
std::string legacy_part_number(std::string text) {
    // "12-34-5_A" becomes "1234-5": the second dash stays, and the underscore goes with all that
    // follows it. A text with neither character comes back unchanged.
    if (const auto dash = text.find('-'); dash != std::string::npos) text.erase(dash, 1);
    if (const auto underscore = text.find('_'); underscore != std::string::npos) text.resize(underscore);
    return text;
}

}  // namespace

// Reports an empty list as success. Either output may be null when the caller does not want it.
qtx_error_code_t access_handle::persistent_paths(char*** list, std::uint16_t* count, qtx_error_t*) {
    if (list != nullptr) *list = nullptr;
    if (count != nullptr) *count = 0;
    return 0;
}

qtx_error_code_t board_handle::fill_from_product_data(handle_base& handle, tlv_cursor& cursor,
                                                      const property_skip_set& skip, qtx_error_t* record) {
    for (const std::uint8_t* entry = tlv_entry_first(&cursor); entry != nullptr; entry = tlv_entry_next(&cursor)) {
        if (store_text_entry(handle, board_texts, entry, skip)) continue;
        switch (tlv_entry_type(entry)) {
            case 3:
                // Stored codes run from 1 to 16 and the property from 0 to 15, so code 1 becomes
                // 0. Code 0, which an entry without value bytes also yields, stores nothing.
                if (const std::uint16_t code = tlv_entry_uint16(entry); code >= 1 && code <= 16 && !skip.contains(board_kind))
                    handle.store_uint64(board_kind, code - 1u);
                break;
            case 6:
                if (!skip.contains(required_pcie_bandwidth_mbps))
                    handle.store_int32(required_pcie_bandwidth_mbps, static_cast<std::int32_t>(tlv_entry_uint32(entry)));
                break;
            case 7: {
                // The record and the property number these kinds differently: byte 1 becomes 2 and
                // byte 2 becomes 1. Bytes above 2 store nothing.
                constexpr std::uint64_t holdup_of_byte[] = {0, 2, 1};
                if (const std::uint8_t b = tlv_entry_uint8(entry); b < std::size(holdup_of_byte) && !skip.contains(powercut_holdup_type))
                    handle.store_uint64(powercut_holdup_type, holdup_of_byte[b]);
                break;
            }
            case 8:
                if (const std::uint8_t b = tlv_entry_uint8(entry); b <= 2 && !skip.contains(external_power_requirement))
                    handle.store_uint64(external_power_requirement, b);
                break;
            case 9:
                if (!skip.contains(has_adapter)) handle.store_bool(has_adapter, tlv_entry_bool(entry) ? 1 : 0);
                break;
            default:
                break;
        }
    }
    return walk_outcome(cursor, record);
}

qtx_error_code_t product_handle::fill_from_product_data(handle_base& handle, tlv_cursor& cursor,
                                                        const property_skip_set& skip, qtx_error_t* record) {
    bool unknown_oem_seen = false;
    for (const std::uint8_t* entry = tlv_entry_first(&cursor); entry != nullptr; entry = tlv_entry_next(&cursor)) {
        if (store_text_entry(handle, product_texts, entry, skip)) {
            // The legacy number is derived from the type 4 text only while the handle has none, so
            // one stored earlier from a board record's type 5 entry is kept. The test looks at the
            // skip set for the legacy number alone: skipping part_number_pa does not stop the
            // derivation.
            if (tlv_entry_type(entry) == 4 && !skip.contains(part_number_legacy) && !handle.has_string(part_number_legacy)) {
                char text[product_text_capacity];
                tlv_entry_string(entry, text, sizeof(text));
                const std::string legacy = legacy_part_number(text);
                handle.store_string(part_number_legacy, legacy.c_str(), static_cast<std::uint32_t>(legacy.size() + 1));
            }
            continue;
        }
        // Once a type 8 entry has named an unknown number, later ones are ignored. A value stored
        // from an earlier known number remains.
        if (tlv_entry_type(entry) != 8 || unknown_oem_seen) continue;
        char text[product_text_capacity];
        tlv_entry_string(entry, text, sizeof(text));
        // The number is held as decimal text: "51253" is found at index 3, so the oem value is 3.
        // Text that does not start with a number reads as 0, which matches no entry.
        const auto number = static_cast<std::uint16_t>(std::strtoul(text, nullptr, 10));
        std::uint64_t value = 0;
        if (!oem_from_enterprise_number(number, &value)) {
            unknown_oem_seen = true;
            continue;
        }
        if (!skip.contains(oem)) handle.store_uint64(oem, value);
    }
    return walk_outcome(cursor, record);
}

bool product_handle::oem_from_enterprise_number(std::uint16_t number, std::uint64_t* value) {
    // The index is the oem value itself, so the order of the array is part of the meaning:
    // inserting a number in the middle would shift the values after it.
    for (std::size_t i = 0; i < std::size(enterprise_numbers); ++i)
        if (enterprise_numbers[i] == number) {
            *value = i;
            return true;
        }
    return false;
}

// Leaves the output untouched when the vendor is not listed, so callers must look at the result
// before using the value.
bool product_handle::oem_from_pci_vendor(std::uint16_t vendor, std::uint64_t* value) {
    for (const pci_vendor_oem& v : pci_vendor_oems)
        if (v.vendor == vendor) {
            *value = v.oem;
            return true;
        }
    return false;
}

}  // namespace zorb
