/*
 * Checks the handle classes and the code that fills them from a board's product data. The first
 * half creates one object of each class through thin test subclasses and checks kind numbers,
 * names, downcasts, default operations and property group lookup. The second half writes records
 * into a byte area with record_builder, puts a cursor on a record, lets the board or product code
 * store its entries as properties of a handle, and reads them back by property id. A cursor has to
 * stand on a valid record before entries are read or a handle is filled.
 */
#include "capi/property_groups.h"
#include "capi/property_table.h"
#include "handles/handle_tree.h"
#include "handles/lifecycle.h"
#include "handles/product_data.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using zorb::handle_type;

// A concrete class made instantiable: loading is the one operation each class adds itself.
template <class Handle>
class testable : public Handle {
public:
    // Marks the group as loaded but stores no property, so a later fetch finds the group done and
    // the value still absent.
    qtx_error_code_t load_group(std::uint16_t group, qtx_error_t*) override {
        this->set_group_loaded(group, true);
        return 0;
    }
};

// Operation handles need the steps of a run overridden as well. They succeed without doing
// anything, as the tests only look at identity and defaults.
template <class Handle>
class testable_operation : public testable<Handle> {
public:
    qtx_error_code_t begin(qtx_error_t*) override { return 0; }
    qtx_error_code_t prepare(qtx_error_t*) override { return 0; }
    qtx_error_code_t run(qtx_error_t*) override { return 0; }
    qtx_error_code_t unprepare(qtx_error_t*) override { return 0; }
    qtx_error_code_t end(qtx_error_t*) override { return 0; }
    std::uint8_t progress_percent() override { return 0; }
};

// The expected number and name are kept beside the object, so a check can compare them with what
// the object reports about itself.
struct made_handle {
    int number;
    const char* name;
    std::unique_ptr<zorb::handle_base> handle;
};

// Numbers and names are written out rather than taken from the enum, so renumbering a kind makes
// the tests fail. A new class has to be added here too, because the list's size is compared with
// handle_type_count. Elements are pushed one by one since a vector's initializer list would copy
// them, and a unique_ptr cannot be copied.
std::vector<made_handle> one_of_each_class() {
    std::vector<made_handle> all;
    all.push_back({0, "adapter", std::make_unique<testable<zorb::adapter_handle>>()});
    all.push_back({1, "cluster", std::make_unique<testable<zorb::cluster_handle>>()});
    all.push_back({2, "csr_adapter", std::make_unique<testable<zorb::csr_adapter_handle>>()});
    all.push_back({3, "csr_qel", std::make_unique<testable<zorb::csr_qel_handle>>()});
    all.push_back({4, "csr_nand_module", std::make_unique<testable<zorb::csr_nand_module_handle>>()});
    all.push_back({5, "disk", std::make_unique<testable<zorb::disk_handle>>()});
    all.push_back({6, "extent", std::make_unique<testable<zorb::extent_handle>>()});
    all.push_back({7, "file_system", std::make_unique<testable<zorb::file_system_handle>>()});
    all.push_back({8, "fw_archive", std::make_unique<testable<zorb::fw_archive_handle>>()});
    all.push_back({9, "fw_archive_entry", std::make_unique<testable<zorb::fw_archive_entry_handle>>()});
    all.push_back({10, "host", std::make_unique<testable<zorb::host_handle>>()});
    all.push_back({11, "qel", std::make_unique<testable<zorb::qel_handle>>()});
    all.push_back({12, "qel_attach", std::make_unique<testable_operation<zorb::qel_attach_handle>>()});
    all.push_back({13, "qel_detach", std::make_unique<testable_operation<zorb::qel_detach_handle>>()});
    all.push_back({14, "qel_format", std::make_unique<testable_operation<zorb::qel_format_handle>>()});
    all.push_back({15, "qel_ioctl_lock", std::make_unique<testable<zorb::qel_ioctl_lock_handle>>()});
    all.push_back({16, "qel_mel", std::make_unique<testable<zorb::qel_mel_handle>>()});
    all.push_back({17, "qel_sure_erase", std::make_unique<testable_operation<zorb::qel_sure_erase_handle>>()});
    all.push_back({18, "qel_update", std::make_unique<testable_operation<zorb::qel_update_handle>>()});
    all.push_back({19, "nand_module", std::make_unique<testable<zorb::nand_module_handle>>()});
    all.push_back({20, "pool", std::make_unique<testable<zorb::pool_handle>>()});
    all.push_back({21, "pool_volume", std::make_unique<testable<zorb::pool_volume_handle>>()});
    all.push_back({22, "raid", std::make_unique<testable<zorb::raid_handle>>()});
    all.push_back({23, "vsu", std::make_unique<testable<zorb::vsu_handle>>()});
    all.push_back({24, "vsu_factory", std::make_unique<testable<zorb::vsu_factory_handle>>()});
    return all;
}

class HandleTree : public ::testing::Test {
protected:
    // Runs after each test of this fixture, even when an ASSERT ended the test early. The
    // product-data tests further down use plain TEST and do not go through it.
    void TearDown() override { zorb::run_fini_callbacks(); }
};

TEST_F(HandleTree, EveryClassHasItsKindNumberAndName) {
    const auto all = one_of_each_class();
    // An ASSERT, because a list of the wrong length would make the loop below prove less than the
    // test's name says.
    ASSERT_EQ(all.size(), zorb::handle_type_count);
    for (const made_handle& m : all) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(static_cast<int>(m.handle->handle_type()), m.number);
        EXPECT_STREQ(m.handle->type_name(), m.name);
        // The name can be had from the object or from its kind alone; both ways have to agree.
        EXPECT_STREQ(zorb::handle_type_name(m.handle->handle_type()), m.name);
    }
}

// Each object is offered to each downcast, and exactly the one for its own class may accept it.
// Closely named classes count as different: a csr_qel is refused as a qel, and a qel as a csr_qel.
TEST_F(HandleTree, DowncastsAcceptOnlyTheirOwnClass) {
    const auto all = one_of_each_class();
    for (const made_handle& m : all) {
        SCOPED_TRACE(m.name);
        // The cast to handle_identity comes first so that the pointer addresses that base part,
        // which need not lie at the start of the object.
        zorb::handle_identity* h = zorb::handle_from_opaque(static_cast<zorb::handle_identity*>(m.handle.get()));
        const std::string name = m.name;
        EXPECT_EQ(zorb::to_qel_handle(h) != nullptr, name == "qel");
        EXPECT_EQ(zorb::to_csr_qel_handle(h) != nullptr, name == "csr_qel");
        EXPECT_EQ(zorb::to_adapter_handle(h) != nullptr, name == "adapter");
        EXPECT_EQ(zorb::to_csr_adapter_handle(h) != nullptr, name == "csr_adapter");
        EXPECT_EQ(zorb::to_nand_module_handle(h) != nullptr, name == "nand_module");
        EXPECT_EQ(zorb::to_csr_nand_module_handle(h) != nullptr, name == "csr_nand_module");
        EXPECT_EQ(zorb::to_qel_ioctl_lock_handle(h) != nullptr, name == "qel_ioctl_lock");
        EXPECT_EQ(zorb::to_vsu_factory_handle(h) != nullptr, name == "vsu_factory");
        EXPECT_EQ(zorb::to_vsu_handle(h) != nullptr, name == "vsu");
        if (zorb::qel_handle* q = zorb::to_qel_handle(h)) {
            // Compared after converting back to the base, since the derived pointer itself may
            // hold a different address than h.
            EXPECT_EQ(static_cast<zorb::handle_identity*>(q), h);
        }
    }
    // A null handle is accepted and gives null, so a caller can test the result alone.
    EXPECT_EQ(zorb::to_qel_handle(nullptr), nullptr);
}

TEST_F(HandleTree, OperationsAClassDoesNotProvideGiveTheirDefaults) {
    const auto all = one_of_each_class();
    for (const made_handle& m : all) {
        SCOPED_TRACE(m.name);
        qtx_error_t record{};
        // Operations returning a status answer 20 by default, while is_open has no status to
        // return and answers false.
        EXPECT_EQ(m.handle->open(&record), zorb::make_status(20));
        EXPECT_EQ(m.handle->close(&record), zorb::make_status(20));
        EXPECT_FALSE(m.handle->is_open(&record));
        EXPECT_EQ(record.code, 20);
        // The two fives are unrelated: the argument is property id 5, which appears in the
        // message, and the status is error code 5, "not settable".
        EXPECT_EQ(m.handle->set_uint64(5, 1, &record), zorb::make_status(5));
        EXPECT_EQ(std::string(record.message), "Attribute 5 is not settable for object " + std::string(m.name) + ".");
        EXPECT_FALSE(m.handle->internal_access());
    }
    testable<zorb::disk_handle> disk;
    // A non-null pointer that is never followed. Together with the count of 7 it shows that the
    // default clears both outputs and reports success with an empty list, rather than failing like
    // the operations above.
    char** list = reinterpret_cast<char**>(&disk);
    std::uint16_t count = 7;
    EXPECT_EQ(disk.persistent_paths(&list, &count, nullptr), 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(HandleTree, GroupLookupFollowsTheKindsTable) {
    // Tables are built for one kind at a time, and lookups depend on that. With the nand_module
    // table ready, serial_number is found in group 1; used_bytes is refused with 20 as not
    // belonging to the kind, and the raid handle gets the same 20 because its own table is absent.
    ASSERT_TRUE(zorb::ensure_property_tables(handle_type::nand_module));
    testable<zorb::nand_module_handle> module;
    testable<zorb::raid_handle> raid;  // its kind's table is not built
    std::uint16_t group = 0;
    EXPECT_EQ(module.group_of(zorb::property_id("serial_number"), &group, nullptr), 0u);
    EXPECT_EQ(group, 1);
    EXPECT_EQ(module.group_of(zorb::property_id("used_bytes"), &group, nullptr), zorb::make_status(20));
    EXPECT_EQ(raid.group_of(zorb::property_id("raid_status"), &group, nullptr), zorb::make_status(20));
    // The property is known and its group loads, but the test class's load_group stores nothing,
    // so the answer is 12 for a missing value and not 20.
    EXPECT_EQ(module.fetch_property(zorb::property_id("serial_number"), nullptr), zorb::make_status(12));
}

// Product data as a board carries it: records of entries, each with its check bytes.
class record_builder {
public:
    // The rest of the area stays 0xFF, which is what ends a walk after the last record.
    record_builder() { area_.fill(0xFF); }

    // Writes the four header bytes: a fixed 2, the key, and two length bytes left at 0 until
    // close() knows the length. Records are appended, so one builder can hold several.
    record_builder& begin(std::uint8_t key) {
        record_at_ = used_;
        put(2);
        put(key);
        put(0);
        put(0);
        return *this;
    }
    // An entry is a type byte, a length byte and the value. The length is cut to eight bits, so a
    // value must not exceed 255 bytes.
    record_builder& entry(std::uint8_t type, std::vector<std::uint8_t> value) {
        put(type);
        put(static_cast<std::uint8_t>(value.size()));
        for (std::uint8_t b : value) put(b);
        return *this;
    }
    record_builder& text(std::uint8_t type, const std::string& value) {
        return entry(type, std::vector<std::uint8_t>(value.begin(), value.end()));
    }
    // Raw bytes inside the record, for entries that lie about their length.
    record_builder& bytes(std::vector<std::uint8_t> raw) {
        for (std::uint8_t b : raw) put(b);
        return *this;
    }
    // The checksum covers the entries but not the header, and both it and the length are stored
    // low byte first. The length is taken after the check bytes are written and so includes them:
    // for one entry "SN1" it is 2 + 3 + 2 = 7, which with the header makes a record of 11 bytes.
    record_builder& close() {
        const std::size_t entries = record_at_ + 4;
        const std::uint16_t crc = zorb::crc16_ccitt(std::span(area_).subspan(entries, used_ - entries));
        put(static_cast<std::uint8_t>(crc));
        put(static_cast<std::uint8_t>(crc >> 8));
        const std::size_t length = used_ - entries;
        area_[record_at_ + 2] = static_cast<std::uint8_t>(length);
        area_[record_at_ + 3] = static_cast<std::uint8_t>(length >> 8);
        return *this;
    }
    std::span<const std::uint8_t> area() const { return area_; }
    // Writable access for tests that damage a finished record.
    std::array<std::uint8_t, zorb::tlv_data_area_bytes>& raw() { return area_; }

private:
    // at() throws when the area is full, so an oversized record ends the test instead of writing
    // past the array.
    void put(std::uint8_t b) { area_.at(used_++) = b; }

    std::array<std::uint8_t, zorb::tlv_data_area_bytes> area_{};
    std::size_t used_ = 0;
    // Start of the record being built; close() goes back to it to fill in the length.
    std::size_t record_at_ = 0;
};

// The id of a name the tests use (each carried by one id only).
std::uint32_t id(std::string_view name) {
    for (const auto& row : zorb::detail::property_rows)
        if (row.name == name) return row.id;
    // An unknown name fails the test but does not stop it, so a value still has to be returned.
    ADD_FAILURE() << name;
    return zorb::property_count;
}

std::string text_of(const zorb::handle_base& h, std::uint32_t property) {
    const char* text = nullptr;
    return h.read_string(property, &text) ? text : "(none)";
}

TEST(ProductData, ChecksumAndRecordValidity) {
    const std::string digits = "123456789";
    // 0x29B1 is the well-known result of this checksum for these nine digits when it starts from
    // 0xFFFF. Empty input returns that start value unchanged.
    EXPECT_EQ(zorb::crc16_ccitt(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())), 0x29B1);
    EXPECT_EQ(zorb::crc16_ccitt({}), 0xFFFF);

    record_builder b;
    // The keys are deliberately out of order, as records are walked by position. The first takes
    // 11 bytes, so the second starts at offset 11.
    b.begin(2).text(1, "SN1").close().begin(1).text(1, "P").close();
    zorb::tlv_cursor cursor;
    ASSERT_NE(zorb::tlv_record_first(b.area(), &cursor), nullptr);
    const std::uint8_t* second = zorb::tlv_record_next(&cursor);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(zorb::tlv_record_key(second), 1);
    EXPECT_EQ(zorb::tlv_record_next(&cursor), nullptr);  // 0xFF after the last record
    EXPECT_EQ(cursor.record_offset, 11);                 // stays on the last valid one

    // One flipped bit of the second record makes it invalid, and the cursor stays on the first.
    b.raw()[11 + 4 + 2] ^= 0x01;
    // Byte 17 is the 'P': the record starts at 11, then come 4 header bytes and 2 bytes of entry
    // header. The stored checksum no longer matches, so the walk ends before this record.
    ASSERT_NE(zorb::tlv_record_first(b.area(), &cursor), nullptr);
    EXPECT_EQ(zorb::tlv_record_next(&cursor), nullptr);
    EXPECT_EQ(cursor.record_offset, 0);

    // A record whose length passes the area it was handed is not read.
    record_builder c;
    c.begin(2).text(1, "SN1").close();
    // The record needs 11 bytes. Ten cut off a check byte, two do not even hold the header, and
    // eleven are an exact fit.
    EXPECT_EQ(zorb::tlv_record_first(c.area().first(10), &cursor), nullptr);
    EXPECT_EQ(zorb::tlv_record_first(c.area().first(2), &cursor), nullptr);
    EXPECT_NE(zorb::tlv_record_first(c.area().first(11), &cursor), nullptr);
}

TEST(ProductData, EntryReadersTakeOnlyTheBytesAnEntryHas) {
    record_builder b;
    // Value lengths 0, 1, 3, 5 and 10 fall between or beyond the widths the readers ask for.
    b.begin(2).entry(1, {}).entry(2, {0x34}).entry(3, {0x34, 0x12, 0x99}).entry(4, {1, 2, 3, 4, 5}).text(5, "0123456789").close();
    zorb::tlv_cursor cursor;
    ASSERT_NE(zorb::tlv_record_first(b.area(), &cursor), nullptr);
    const std::uint8_t* e = zorb::tlv_entry_first(&cursor);
    EXPECT_EQ(zorb::tlv_entry_uint8(e), 0);
    EXPECT_EQ(zorb::tlv_entry_uint32(e), 0u);
    e = zorb::tlv_entry_next(&cursor);
    EXPECT_EQ(zorb::tlv_entry_uint16(e), 0x34);
    e = zorb::tlv_entry_next(&cursor);
    // Three bytes are read as a two-byte value, so the third, 0x99, is dropped and the result is
    // 0x1234. Five bytes give a four-byte value from the first four, low byte first.
    EXPECT_EQ(zorb::tlv_entry_uint32(e), 0x1234u);
    e = zorb::tlv_entry_next(&cursor);
    EXPECT_EQ(zorb::tlv_entry_uint32(e), 0x04030201u);
    e = zorb::tlv_entry_next(&cursor);
    char out[4];
    // One byte of the buffer is kept for the terminator, so a size of 4 leaves room for three
    // characters.
    zorb::tlv_entry_string(e, out, sizeof(out));
    EXPECT_STREQ(out, "012");
    EXPECT_EQ(zorb::tlv_entry_next(&cursor), nullptr);
    // tlv_entry_next returns null at a proper end as well as at a malformed entry; this call tells
    // the two apart.
    EXPECT_TRUE(zorb::tlv_entries_complete(cursor));
}

TEST(ProductFill, BoardRecordFillsItsProperties) {
    record_builder b;
    // Multi-byte numbers are stored low byte first. Type 42 matches no property; it has to be
    // passed over without failing the fill.
    b.begin(zorb::tlv_key_board)
        .text(1, "SN12345")
        .text(2, "Pellark Duo")
        .entry(3, {3, 0})
        .text(4, "EA-1")
        .text(5, "LEG-1")
        .entry(6, {0x10, 0x27})
        .entry(7, {1})
        .entry(8, {2})
        .entry(9, {1})
        .entry(42, {9, 9})
        .close();
    testable<zorb::qel_handle> h;
    zorb::tlv_cursor cursor;
    ASSERT_NE(zorb::tlv_record_first(b.area(), &cursor), nullptr);
    qtx_error_t record{};
    EXPECT_EQ(zorb::board_handle::fill_from_product_data(h, cursor, {}, &record), 0u);
    EXPECT_EQ(text_of(h, id("serial_number")), "SN12345");
    EXPECT_EQ(text_of(h, id("board_name")), "Pellark Duo");
    EXPECT_EQ(text_of(h, id("part_number_ea")), "EA-1");
    EXPECT_EQ(text_of(h, id("part_number_legacy")), "LEG-1");
    std::uint64_t u = 99;
    EXPECT_TRUE(h.read_uint64(id("board_kind"), &u));
    // Stored code 3 is kind 2, by the same offset of one as in board_kind_from_code.
    EXPECT_EQ(u, 2u);
    EXPECT_TRUE(h.read_uint64(id("powercut_holdup_type"), &u));
    // The stored code is translated, not copied: entry 7 holds 1 and the property becomes 2.
    EXPECT_EQ(u, 2u);
    EXPECT_TRUE(h.read_uint64(id("external_power_requirement"), &u));
    EXPECT_EQ(u, 2u);
    std::int32_t bandwidth = 0;
    EXPECT_TRUE(h.read_int32(id("required_pcie_bandwidth_mbps"), &bandwidth));
    // Bytes 0x10, 0x27 form 0x2710, which is 10000.
    EXPECT_EQ(bandwidth, 10000);
    std::uint8_t flag = 0;
    EXPECT_TRUE(h.read_bool(id("has_adapter"), &flag));
    EXPECT_EQ(flag, 1);
}

TEST(ProductFill, BoardCodesOutsideTheirTablesAndSkippedIdsStoreNothing) {
    struct code_case {
        std::uint8_t type;
        std::vector<std::uint8_t> value;
        const char* property;
    };
    // Board codes 0 and 17 sit on either side of the valid range 1 to 16, and 3 has no meaning for
    // entries 7 and 8. The serial number is valid and stays out only through the skip set.
    const code_case cases[] = {
        {3, {0, 0}, "board_kind"}, {3, {17, 0}, "board_kind"}, {7, {3}, "powercut_holdup_type"},
        {8, {3}, "external_power_requirement"}, {1, {'S'}, "serial_number"},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.property);
        record_builder b;
        b.begin(zorb::tlv_key_board).entry(c.type, c.value).close();
        testable<zorb::qel_handle> h;
        zorb::tlv_cursor cursor;
        ASSERT_NE(zorb::tlv_record_first(b.area(), &cursor), nullptr);
        // The serial number case is stored unless skipped: skip it.
        const zorb::property_skip_set skip = {id("serial_number")};
        // A code without a meaning is not an error: the fill succeeds and the property stays
        // absent, so callers must check for presence.
        EXPECT_EQ(zorb::board_handle::fill_from_product_data(h, cursor, skip, nullptr), 0u);
        // Both stores are checked, so one loop serves the numeric properties and the string one.
        EXPECT_FALSE(h.has_uint64(id(c.property)));
        EXPECT_FALSE(h.has_string(id(c.property)));
    }
}

TEST(ProductFill, ProductRecordFillsItsPropertiesAndTheLegacyNumber) {
    record_builder b;
    b.begin(zorb::tlv_key_product)
        .text(1, "Pellark 1.2TB")
        .text(2, "P12")
        .text(3, "SKU-9")
        .text(4, "AB-123_X")
        .text(5, "MA-7")
        .text(6, "OSKU")
        .text(7, "OSN")
        .text(8, "51252")
        .text(9, "REPL")
        .text(10, "QSN")
        .text(11, "3.2.1")
        .close();
    testable<zorb::adapter_handle> h;
    zorb::tlv_cursor cursor;
    ASSERT_NE(zorb::tlv_record_first(b.area(), &cursor), nullptr);
    EXPECT_EQ(zorb::product_handle::fill_from_product_data(h, cursor, {}, nullptr), 0u);
    EXPECT_EQ(text_of(h, id("product_name")), "Pellark 1.2TB");
    EXPECT_EQ(text_of(h, id("product_name_short")), "P12");
    EXPECT_EQ(text_of(h, id("part_number_sku")), "SKU-9");
    EXPECT_EQ(text_of(h, id("part_number_pa")), "AB-123_X");
    // Derived from entry 4: the hyphen goes and so does everything from the underscore on, turning
    // "AB-123_X" into "AB123". The part_number_pa property keeps the full text.
    EXPECT_EQ(text_of(h, id("part_number_legacy")), "AB123");
    EXPECT_EQ(text_of(h, id("part_number_ma")), "MA-7");
    EXPECT_EQ(text_of(h, id("oem_sku")), "OSKU");
    EXPECT_EQ(text_of(h, id("oem_serial_number")), "OSN");
    EXPECT_EQ(text_of(h, id("oem_part_number_replacement")), "REPL");
    EXPECT_EQ(text_of(h, id("qtx_serial_number")), "QSN");
    EXPECT_EQ(text_of(h, id("min_driver_version")), "3.2.1");
    std::uint64_t oem = 99;
    EXPECT_TRUE(h.read_uint64(id("oem"), &oem));
    // The OEM number is stored as text and looked up; "51252" maps to 2.
    EXPECT_EQ(oem, 2u);

    // After a board record stored its legacy number, a product record leaves it alone.
    testable<zorb::adapter_handle> g;
    // The order of filling matters: a legacy number that is already present wins over the one
    // derived from the product record.
    ASSERT_TRUE(g.store_string(id("part_number_legacy"), "FROM-BOARD", 128));
    ASSERT_NE(zorb::tlv_record_first(b.area(), &cursor), nullptr);
    EXPECT_EQ(zorb::product_handle::fill_from_product_data(g, cursor, {}, nullptr), 0u);
    EXPECT_EQ(text_of(g, id("part_number_legacy")), "FROM-BOARD");
}

TEST(ProductFill, AnUnknownOemNumberStopsLaterOemEntries) {
    record_builder b;
    // The first OEM entry has no match, and the second is then ignored rather than used as a
    // fallback. The fill still succeeds, leaving oem absent.
    b.begin(zorb::tlv_key_product).text(8, "77").text(8, "51250").close();
    testable<zorb::adapter_handle> h;
    zorb::tlv_cursor cursor;
    ASSERT_NE(zorb::tlv_record_first(b.area(), &cursor), nullptr);
    EXPECT_EQ(zorb::product_handle::fill_from_product_data(h, cursor, {}, nullptr), 0u);
    EXPECT_FALSE(h.has_uint64(id("oem")));

    std::uint64_t oem = 99;
    EXPECT_TRUE(zorb::product_handle::oem_from_pci_vendor(0x1e5a, &oem));
    // 0 is a real oem value, so only the return value tells whether the vendor was recognised.
    EXPECT_EQ(oem, 0u);
    EXPECT_FALSE(zorb::product_handle::oem_from_pci_vendor(0x1234, &oem));
}

TEST(ProductFill, AnEntryRunningPastItsRecordIsRefused) {
    // Entry lengths that run into the check bytes, past the record, or an entry header cut by
    // the check bytes: each record still checks out, its entries do not.
    const std::vector<std::vector<std::uint8_t>> malformed = {
        {1, 2, 'S', 'N', 2, 2},    // the second entry's value would be the check bytes
        {1, 2, 'S', 'N', 2, 200},  // far past the record
        {1, 2, 'S', 'N', 2},       // a header whose length byte would be a check byte
    };
    for (const auto& raw : malformed) {
        SCOPED_TRACE(raw.size());
        record_builder b;
        // close() computes the checksum over whatever bytes it is given, so these records pass the
        // record check and the fault shows only when the entries are walked.
        b.begin(zorb::tlv_key_board).bytes(raw).close();
        testable<zorb::qel_handle> h;
        zorb::tlv_cursor cursor;
        ASSERT_NE(zorb::tlv_record_first(b.area(), &cursor), nullptr);
        qtx_error_t record{};
        EXPECT_EQ(zorb::board_handle::fill_from_product_data(h, cursor, {}, &record), zorb::make_status(11));
        // The entry offset counts from the end of the record header: "SN" with its type and length
        // fills 0 to 3, so the bad entry is at 4, which is byte 8 of the area.
        EXPECT_STREQ(record.message,
                     "Internal failure. Product-data record at offset 0 has an entry at 4 whose length runs past the record.");
        EXPECT_EQ(text_of(h, id("serial_number")), "SN");  // the entries before it are kept
        // In the first row, accepting the entry would have stored the two check bytes as the
        // board's name.
        EXPECT_FALSE(h.has_string(id("board_name")));
    }
}

}  // namespace
