// Version-1 images on the model's EEPROMs, converted to tagged images as the cache reads them.
#include <map>

#include "mid_board.h"

namespace {

using namespace midboard;

// ---- a version-1 memory as an older board carries it ----
std::vector<u8> v1_record(u8 type, const std::vector<u8> &payload) {
    // The length byte counts the payload and the checksum but not the two header bytes, so a whole
    // record is the payload plus 3: 51 payload bytes give a length of 52 and a record of 54. A
    // payload must stay within 254 bytes for the length to fit its byte.
    std::vector<u8> r{type, static_cast<u8>(payload.size() + 1)};
    for (auto b_ : payload) r.push_back(static_cast<u8>(b_));
    // The checksum covers the payload alone and is taken last, so a payload damaged before this
    // call still gets a matching one.
    r.push_back(qtx_crc8(0xFF, payload.data(), static_cast<u16>(payload.size())));
    return r;
}

std::vector<u8> pstr(const std::string &t) {
    std::vector<u8> v{static_cast<u8>(t.size())};
    for (auto b_ : t) v.push_back(static_cast<u8>(b_));
    return v;
}

std::vector<u8> board_payload(u64 serial, const std::string &name, const std::string &part) {
    std::vector<u8> p;
    // The serial goes in as six bytes, most significant first, unlike the little-endian numbers of
    // put32 and put16: 0x0102030405 becomes 00 01 02 03 04 05.
    for (int i = 5; i >= 0; --i) p.push_back(static_cast<u8>(serial >> (8 * i)));
    p.resize(20, 0);  // offsets 8 to 21 of the record
    // The strings are packed with no padding, so each is found only by stepping over the lengths
    // before it. The converted image takes the second and third, name and part number; the outer
    // two only hold their places.
    for (const std::string &t : {std::string("unused"), name, part, std::string("x")}) {
        auto s = pstr(t);
        for (auto b_ : s) p.push_back(static_cast<u8>(b_));
    }
    p.resize(p.size() + 4, 0);
    return p;
}

std::vector<u8> name_value(const std::string &name, const std::string &value) {
    auto p = pstr(name);
    auto v = pstr(value);
    for (auto b_ : v) p.push_back(static_cast<u8>(b_));
    return p;
}

void put32(std::vector<u8> &p, size_t at, u32 v) {
    // A write past the end grows the payload with zeros, so a field offset too high would also
    // lengthen the record.
    if (p.size() < at + 4) p.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<u8>(v >> (8 * i));
}
void put16(std::vector<u8> &p, size_t at, u16 v) {
    if (p.size() < at + 2) p.resize(at + 2, 0);
    p[at] = static_cast<u8>(v);
    p[at + 1] = static_cast<u8>(v >> 8);
}

// A controller record's payload (record offsets from 2) of a type: flags and values at their
// record offsets.
std::vector<u8> controller_payload(size_t record_size, u64 flags, std::map<size_t, u32> u32s, std::map<size_t, u16> u16s) {
    // The record size includes type, length and checksum, hence the 3: size 39 leaves 36 payload
    // bytes. The u32 at record offset 34 then fills payload bytes 32 to 35, the last ones.
    std::vector<u8> p(record_size - 3, 0);
    put32(p, 0, static_cast<u32>(flags));
    put32(p, 4, static_cast<u32>(flags >> 32));
    for (auto [at, v] : u32s) put32(p, at - 2, v);
    for (auto [at, v] : u16s) put16(p, at - 2, v);
    return p;
}

std::vector<u8> v1_image(const std::vector<std::vector<u8>> &records) {
    // The header is the version byte, seven little-endian record offsets and a checksum over those
    // 15 bytes. Slots left unused keep 0xFFFF.
    std::vector<u8> im(16, 0xFF);
    im[0] = 1;
    // Records follow the header back to back, so the first starts at 16 and, if it has 54 bytes,
    // the second at 70. Only seven get a slot; the bytes of further ones would be appended with no
    // offset leading to them.
    u16 at = 16;
    for (size_t s = 0; s < records.size() && s < 7; ++s) {
        im[1 + 2 * s] = static_cast<u8>(at);
        im[2 + 2 * s] = static_cast<u8>(at >> 8);
        at = static_cast<u16>(at + records[s].size());
    }
    im[15] = qtx_crc8(0xFF, im.data(), 15);
    for (auto &r : records) for (auto b_ : r) im.push_back(static_cast<u8>(b_));
    return im;
}

// The fields of a tagged image: section id -> field id -> raw value bytes.
using fields_map = std::map<int, std::map<int, std::vector<u8>>>;
fields_map fields_of(qtx_mid_image &im) {
    fields_map out;
    qtx_mid_cursor c;
    for (u8 *s = qtx_mid_section_first(&im, &c); s; s = qtx_mid_section_next(&c)) {
        // The entry is made before any field is read, so a section without fields still shows up
        // as an empty map. Sections sharing an id are merged, and a repeated field id keeps its
        // last value.
        auto &sec = out[qtx_mid_section_id(s)];
        for (u8 *f = qtx_mid_field_first(&c); f; f = qtx_mid_field_next(&c))
            sec[qtx_mid_field_id(f)] = std::vector<u8>(f + 2, f + 2 + qtx_mid_field_len(f));
    }
    return out;
}

std::vector<u8> le(u32 v, int n) {
    std::vector<u8> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
    return b;
}
std::vector<u8> txt(const std::string &t) { return std::vector<u8>(t.begin(), t.end()); }

using MidConvert = MidRecord;

TEST_F(MidConvert, ControllerImageConvertedToTaggedFields) {
    // flags: thermal 100 (bit 2), hold-up type 1 (bit 5), extender capable (6), may be enabled (8).
    const u64 flags = (1u << 2) | (1u << 5) | (1u << 6) | (1u << 8);
    auto ctl = v1_record(11, controller_payload(39, flags, {{18, 353000}, {22, 512}, {26, 9000}, {34, 2500}},
                                                {{10, 1}, {12, 2}, {14, 3}, {16, 150}}));
    // Seven records, exactly as many as the header has slots for.
    auto image = v1_image({
        v1_record(2, board_payload(0x0102030405ull, "Old board", "102300-A-02")),
        ctl,
        v1_record(3, name_value("Model X", "FS1234")),
        v1_record(4, name_value("DUAL_PLANE", "1")),
        v1_record(4, name_value("RANGE_BASE_OF_UNIT", "12")),  // begins with the key: matches
        v1_record(4, name_value("RANGE_EXTENT", "20")),         // not above 30: left out
        v1_record(4, name_value("OEM_REPLACEMENT_PN", "RP-9")),
    });
    MidBoard b(two_eeproms());
    b.bus().set_eeprom(0, product_image().done());
    b.bus().set_eeprom(2, image);
    qtx_mid_cache_entry *e = nullptr;
    ASSERT_EQ(qtx_mid_cache_get(&b.pipe, &b.addrs[3], &e), 0);
    EXPECT_EQ(e->converted, 1);
    fields_map f = fields_of(e->image);
    const std::string serial = std::to_string(0x0102030405ull);
    // Whole maps are compared, so an unexpected field fails the test as surely as a missing one.
    // The serial is expected as decimal text, 4328719365.
    EXPECT_EQ(f[2], (std::map<int, std::vector<u8>>{{1, txt(serial)}, {2, txt("Old board")}, {3, le(3, 2)},
                                                     {5, txt("102300-A-02")}, {6, le(2500, 4)}, {9, {0}}, {7, {1}}}));
    // The 353000 at offset 18 comes out as 352000, less the 1000 that field 18 holds. Fields 16,
    // 17 and 18 have these same values when no record is usable, so they do not come from the
    // controller record. Flag bits 6 and 8 are set and 7 is not, which fields 6, 8 and 7 repeat.
    EXPECT_EQ(f[3], (std::map<int, std::vector<u8>>{{18, le(1000, 4)}, {16, le(300, 4)}, {17, le(100, 4)}, {1, le(352000, 4)},
                                                     {2, le(512, 4)}, {3, le(9000, 4)}, {6, {1}}, {7, {0}}, {8, {1}}, {9, {0}},
                                                     {13, le(100, 2)}, {14, {144}}, {4, {1}}, {11, le(12, 2)}}));
    EXPECT_EQ(f[5], (std::map<int, std::vector<u8>>{{12, le(1, 4)}, {14, le(150, 4)}}));
    EXPECT_EQ(f[1], (std::map<int, std::vector<u8>>{{1, txt("Model X")}, {3, txt("FS1234")}, {9, txt("RP-9")},
                                                     {10, txt(serial)}}));

    // The load takes the converted image like any other and notes where it came from.
    qtx_mid_settings s;
    EXPECT_EQ(b.load(&s, nullptr), 0);
    EXPECT_EQ(s.version1_seen, 1u);
    EXPECT_EQ(s.thermal_threshold_c, 100u);
    EXPECT_EQ(s.shipped_capacity_mb, 352000u);
    EXPECT_EQ(s.powercut_holdup_type, 1u);
}

TEST_F(MidConvert, TypeTwelveLayoutAndAdapterImages) {
    // A type-10 record of 54 bytes is read with the type-12 layout; the has-adapter flag keeps
    // the maker's serial out of the adapter image and the product section out of the controller's.
    auto ctl = v1_record(10, controller_payload(54, 1, {{18, 1000}, {27, 77}, {35, 88}, {41, 0xABCD}},
                                                {{16, 5}, {39, 3650}, {45, 11}, {47, 12}, {49, 13}, {51, 14}}));
    // The layout under test depends on the record's size, so the size is checked before anything
    // is built on it.
    ASSERT_EQ(ctl.size(), 54u);
    auto board = v1_record(2, board_payload(99, "B", "100100"));
    auto product = v1_record(3, name_value("Name", "OEM-7"));
    auto ext = v1_record(4, name_value("EXT_POWER_OVERRIDE", "1"));
    MidBoard b(two_eeproms());
    // Both EEPROMs carry the same board and controller records, so those records' differing
    // results come from where the image was read.
    b.bus().set_eeprom(0, v1_image({board, ctl, product, ext}));
    b.bus().set_eeprom(2, v1_image({board, ctl}));
    qtx_mid_cache_entry *a8 = nullptr, *a0 = nullptr;
    ASSERT_EQ(qtx_mid_cache_get(&b.pipe, &b.addrs[1], &a8), 0);
    ASSERT_EQ(qtx_mid_cache_get(&b.pipe, &b.addrs[3], &a0), 0);
    fields_map fa = fields_of(a8->image), fc = fields_of(a0->image);
    // The value of the product record lands in field 6 here, where the controller image of the
    // previous test had it in field 3.
    EXPECT_EQ(fa[1], (std::map<int, std::vector<u8>>{{1, txt("Name")}, {6, txt("OEM-7")}}));
    EXPECT_EQ(fa[4], (std::map<int, std::vector<u8>>{{1, {1}}}));
    EXPECT_EQ(fa[2][3], le(1, 2));
    // Each image takes its own number from the shared controller record: 88 from offset 35 goes to
    // the adapter, 77 from offset 27 to the controller.
    EXPECT_EQ(fa[2][6], le(88, 4));
    EXPECT_EQ(fc[3][3], le(77, 4));
    EXPECT_EQ(fc[3][10], le(3650, 4));
    // The 16-bit values from offset 45 on are widened to four bytes; their being distinct shows up
    // any two that are swapped.
    EXPECT_EQ(fc[5], (std::map<int, std::vector<u8>>{{12, le(1, 4)}, {14, le(5, 4)}, {2, le(0xABCD, 4)}, {3, le(11, 4)},
                                                      {4, le(12, 4)}, {5, le(13, 4)}, {6, le(14, 4)}}));
    // This uses count because indexing with [] would itself create the section.
    EXPECT_EQ(fc.count(1), 0u);
}

TEST_F(MidConvert, DamagedVersionOneImages) {
    // A record whose strings run past its own end is refused: only the fields needing no
    // version-1 record are written.
    auto board = board_payload(5, "Name", "100100");
    // Byte 20 is the length of the first string, and 200 exceeds the 45 bytes of the whole
    // payload. The record checksum is computed afterwards and matches, so only the string bounds
    // can refuse it.
    board[20] = 200;  // string 1 claims 200 bytes
    struct {
        const char *name;
        std::vector<u8> bytes;
    } cases[] = {
        {"blank", std::vector<u8>{0}},
        {"bad header", [] {
             auto im = v1_image({v1_record(2, board_payload(5, "N", "100100"))});
             // The record itself stays intact; the header checksum alone is broken.
             im[15] ^= 1;
             return im;
         }()},
        {"strings past the record", v1_image({v1_record(2, board)})},
        {"record past the data area", [] {
             std::vector<u8> im(16, 0xFF);
             im[0] = 1;
             im[1] = 0xF0;  // slot 0 at 1008: its bytes beyond 1023 read as 0xFF
             im[2] = 0x03;
             // The header is valid, so the refusal has to come from the record: 2 header bytes and
             // a length of 60 from 1008 on end at 1070, past the 1024-byte data area.
             im[15] = qtx_crc8(0xFF, im.data(), 15);
             im.resize(1010, 0);
             im[1008] = 2;
             im[1009] = 60;
             return im;
         }()},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own board, so an entry cached for one image cannot answer for the
        // next.
        MidBoard b(two_eeproms());
        b.bus().set_eeprom(2, c.bytes);
        qtx_mid_cache_entry *e = nullptr;
        ASSERT_EQ(qtx_mid_cache_get(&b.pipe, &b.addrs[3], &e), 0);
        // Even a blank image counts as converted: damage shows in the fields left out, not in an
        // error from the cache.
        EXPECT_EQ(e->converted, 1);
        fields_map f = fields_of(e->image);
        EXPECT_EQ(f[2], (std::map<int, std::vector<u8>>{{7, {0}}}));
        EXPECT_EQ(f[3], (std::map<int, std::vector<u8>>{{18, le(1000, 4)}, {16, le(300, 4)}, {17, le(100, 4)}}));
        EXPECT_EQ(f[5], (std::map<int, std::vector<u8>>{{12, le(1, 4)}}));
        // This holds whether section 1 is absent or present without fields, as indexing adds an
        // empty one.
        EXPECT_TRUE(f[1].empty());
    }

    // Only the record's I2C places are converted.
    qtx_mid_image im;
    qtx_mid_image_init(&im);
    // The image is marked as version 1, so it is the location that gets it refused.
    im.data[0] = 1;
    qtx_mid_location pmp{};
    pmp.via_pmp = 1;
    pmp.at.pmp.len = 1;
    EXPECT_EQ(qtx_mid1_convert(&im, &pmp), -22);
    qtx_mid_location other{};
    other.at.i2c.addr = 0xA4;
    EXPECT_EQ(qtx_mid1_convert(&im, &other), -14);
    // Neither refusal has touched the version byte.
    EXPECT_EQ(im.data[0], 1);
}

}  // namespace
