// The record's format in memory: the model's images parsed and rebuilt byte for byte, the value
// forms, and damaged images whose sections and fields are refused without reading outside them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "adapter/mid/mid.h"
#include "board/i2c.h"
#include "channel/chan_helpers.h"

namespace {

qtx_mid_image image_of(const std::vector<u8> &bytes) {
    qtx_mid_image im;
    qtx_mid_image_init(&im);
    if (!bytes.empty()) memcpy(im.data, bytes.data(), std::min(bytes.size(), sizeof im.data));
    return im;
}

// A section with a correct checksum over its fields.
std::vector<u8> section(u8 id, const std::vector<u8> &fields, int len_adjust = 0) {
    std::vector<u8> s{2, id};
    u16 len = static_cast<u16>(fields.size() + 2 + len_adjust);
    s.push_back(static_cast<u8>(len));
    s.push_back(static_cast<u8>(len >> 8));
    for (auto b_ : fields) s.push_back(static_cast<u8>(b_));
    u16 crc = qtx_crc16_ccitt(fields.data(), static_cast<u16>(fields.size()));
    s.push_back(static_cast<u8>(crc));
    s.push_back(static_cast<u8>(crc >> 8));
    return s;
}

std::vector<u8> cat(std::vector<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (auto &p : parts) for (auto b_ : p) out.push_back(static_cast<u8>(b_));
    return out;
}

// The ids of the sections a walk finds, with the ids of each one's fields.
std::string walk(qtx_mid_image &im) {
    std::string out;
    qtx_mid_cursor c;
    for (u8 *s = qtx_mid_section_first(&im, &c); s; s = qtx_mid_section_next(&c)) {
        out += "[" + std::to_string(qtx_mid_section_id(s));
        for (u8 *f = qtx_mid_field_first(&c); f; f = qtx_mid_field_next(&c)) out += " " + std::to_string(qtx_mid_field_id(f));
        out += "]";
    }
    return out;
}

TEST(MidFormat, ChecksumIsTheCcittFalseCrc) {
    const char check[] = "123456789";
    EXPECT_EQ(qtx_crc16_ccitt(check, 9), 0x29B1);
}

// The model's images are built without the driver; the driver's walkers and builders must
// reproduce them exactly.
TEST(MidFormat, DefaultImagesParseAndRebuildByteExact) {
    auto images = qtxboard::default_mid_images();
    int sections = 0;
    for (const auto &bytes : images) {
        if (bytes.empty()) continue;
        qtx_mid_image in = image_of(bytes);
        qtx_mid_image out;
        qtx_mid_image_init(&out);
        qtx_mid_cursor c;
        for (u8 *s = qtx_mid_section_first(&in, &c); s; s = qtx_mid_section_next(&c)) {
            sections++;
            u8 *built = qtx_mid_section_begin(&out, qtx_mid_section_id(s));
            ASSERT_NE(built, nullptr);
            for (u8 *f = qtx_mid_field_first(&c); f; f = qtx_mid_field_next(&c))
                ASSERT_EQ(qtx_mid_field_copy(&out, built, f), 0);
            ASSERT_EQ(qtx_mid_section_end(&out, built), 0);
        }
        ASSERT_EQ(qtx_mid_image_terminate(&out), 0);
        ASSERT_EQ(out.used, bytes.size());
        EXPECT_EQ(std::vector<u8>(out.data, out.data + out.used), bytes);
    }
    EXPECT_EQ(sections, 4);
}

TEST(MidFormat, BuildersAndGetters) {
    qtx_mid_image im;
    qtx_mid_image_init(&im);
    u8 *s = qtx_mid_section_begin(&im, 3);
    ASSERT_EQ(qtx_mid_field_add_u32(&im, s, 1, 0x11223344u), 0);
    ASSERT_EQ(qtx_mid_field_add_u16(&im, s, 2, 0xBEEF), 0);
    ASSERT_EQ(qtx_mid_field_add_u8(&im, s, 3, 0x7F), 0);
    ASSERT_EQ(qtx_mid_field_add_flag(&im, s, 4, true), 0);
    ASSERT_EQ(qtx_mid_field_add_string(&im, s, 5, "ABCDEFGH"), 0);
    ASSERT_EQ(qtx_mid_field_add_bytes(&im, s, 6, nullptr, 0), 0);
    const u8 three[3] = {0x01, 0x02, 0x03};
    ASSERT_EQ(qtx_mid_field_add_bytes(&im, s, 7, three, 3), 0);
    ASSERT_EQ(qtx_mid_section_end(&im, s), 0);

    qtx_mid_cursor c;
    ASSERT_NE(qtx_mid_section_find(&im, 3, &c), nullptr);
    EXPECT_EQ(qtx_mid_field_get_u32(qtx_mid_field_find(&c, 1)), 0x11223344u);
    EXPECT_EQ(qtx_mid_field_get_u16(qtx_mid_field_find(&c, 1)), 0x3344);
    EXPECT_EQ(qtx_mid_field_get_u32(qtx_mid_field_find(&c, 2)), 0xBEEFu);
    EXPECT_EQ(qtx_mid_field_get_u32(qtx_mid_field_find(&c, 3)), 0x7Fu);
    EXPECT_TRUE(qtx_mid_field_get_flag(qtx_mid_field_find(&c, 4)));
    const u8 *empty = qtx_mid_field_find(&c, 6);
    EXPECT_EQ(qtx_mid_field_get_u32(empty), 0u);
    EXPECT_EQ(qtx_mid_field_get_u16(empty), 0u);
    EXPECT_FALSE(qtx_mid_field_get_flag(empty));
    EXPECT_EQ(qtx_mid_field_get_u32(qtx_mid_field_find(&c, 7)), 0x0201u);  // three bytes: the first two

    char small[4];
    qtx_mid_field_get_string(qtx_mid_field_find(&c, 5), small, sizeof small);
    EXPECT_STREQ(small, "ABC");
    u8 blob[8];
    EXPECT_EQ(qtx_mid_field_get_blob(qtx_mid_field_find(&c, 5), blob, 8), 8u);
    memset(blob, 0, sizeof blob);
    EXPECT_EQ(qtx_mid_field_get_blob(qtx_mid_field_find(&c, 5), blob, 7), 0u);
    EXPECT_EQ(blob[0], 0);
    EXPECT_EQ(qtx_mid_field_find(&c, 9), nullptr);
    EXPECT_EQ(qtx_mid_section_find(&im, 1, &c), nullptr);
}

TEST(MidFormat, BuildersStopAtTheDataArea) {
    qtx_mid_image im;
    qtx_mid_image_init(&im);
    u8 *s = qtx_mid_section_begin(&im, 1);
    std::vector<u8> big(200, 0xAB);
    while (qtx_mid_field_add_bytes(&im, s, 1, big.data(), 200) == 0) {
    }
    EXPECT_GT(im.used + 202u, 1024u);  // the one refused would not have fitted
    const u16 used = im.used;
    // Each form refuses once the used length passes its limit, and writes nothing.
    im.used = 1019;
    EXPECT_EQ(qtx_mid_field_add_u32(&im, s, 1, 1), -1);
    im.used = 1021;
    EXPECT_EQ(qtx_mid_field_add_u16(&im, s, 1, 1), -1);
    im.used = 1022;
    EXPECT_EQ(qtx_mid_field_add_u8(&im, s, 1, 1), -1);
    im.used = 1023;
    EXPECT_EQ(qtx_mid_section_end(&im, s), -1);
    im.used = 1024;
    EXPECT_EQ(qtx_mid_image_terminate(&im), -1);
    im.used = 1018;
    EXPECT_EQ(qtx_mid_section_begin(&im, 2), nullptr);
    im.used = used;
    EXPECT_EQ(qtx_mid_field_add_bytes(&im, s, 1, big.data(), static_cast<u32>(1024 - used - 1)), -1);
}

// Damaged images: what a walk still finds, with every offset and length checked first.
TEST(MidFormat, DamagedImagesAreRefused) {
    const std::vector<u8> fields{1, 2, 0xAA, 0xBB, 3, 1, 0x01};
    // Fields of a section after which the next starts at 1021, where a length computed in 16
    // bits would wrap: four fields of 252 bytes and one of 7.
    std::vector<u8> big_fields(1015, 0);
    for (int i = 0; i < 4; ++i) {
        big_fields[252 * i] = 9;
        big_fields[252 * i + 1] = 250;
    }
    big_fields[1008] = 9;
    big_fields[1009] = 5;
    struct {
        const char *name;
        std::function<std::vector<u8>()> bytes;
        std::string sections;
    } cases[] = {
        {"blank", [] { return std::vector<u8>{}; }, ""},
        {"whole", [&] { return cat({section(1, fields), section(5, fields), {0}}); }, "[1 1 3][5 1 3]"},
        {"length past the data area", [&] {
             auto s = section(1, fields);
             s[2] = 0x4C;  // 1100
             s[3] = 0x04;
             return s;
         }, ""},
        {"length below the checksum", [&] { return section(1, {}, -1); }, ""},
        {"zero length", [&] { return section(1, {}, -2); }, ""},
        {"bad checksum hides the rest", [&] {
             auto second = section(2, fields);
             second.back() ^= 1;
             return cat({section(1, fields), second, section(3, fields)});
         }, "[1 1 3]"},
        {"next section past the end cannot wrap", [&] {
             auto first = section(1, big_fields);
             auto tail = std::vector<u8>{2, 4, 0xF0};  // its length would be read from past the end
             return cat({first, tail});
         }, "[1 9 9 9 9 9]"},
        {"field running into the checksum", [&] { return section(1, {1, 4, 0xAA, 0xBB, 0xCC}); }, "[1]"},
        {"field running past the section", [&] { return section(1, {7, 0xFF, 1, 2, 3}); }, "[1]"},
        {"field fitting exactly", [&] { return section(1, {7, 3, 1, 2, 3}); }, "[1 7]"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        qtx_mid_image im = image_of(c.bytes());
        EXPECT_EQ(walk(im), c.sections);
    }
}

}  // namespace
