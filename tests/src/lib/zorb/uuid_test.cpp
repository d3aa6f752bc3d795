/*
 * Tests UUID creation, parsing, formatting and copying on raw 16-byte arrays. Most checks go
 * through text and back, with text_of turning bytes into a string and watching the terminator.
 */
#include "uuid/unique_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <string>

namespace {

using uuid_bytes = std::array<std::uint8_t, zorb::uuid_bytes>;

// The buffer is filled with '#' first, so a missing terminator is noticed at index 36, right after
// 32 digits and 4 dashes.
std::string text_of(const uuid_bytes& u) {
    char text[zorb::uuid_text_size];
    std::memset(text, '#', sizeof text);
    zorb::uuid_unparse(u.data(), text);
    EXPECT_EQ(text[36], '\0');
    return text;
}

TEST(Uuid, GeneratedRoundTrips) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    uuid_bytes first{}, second{};
    zorb::uuid_new(first.data());
    zorb::uuid_new(second.data());
    EXPECT_NE(first, second);
    EXPECT_NE(first, uuid_bytes{});
    for (const uuid_bytes& u : {first, second}) {
        const std::string text = text_of(u);
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        uuid_bytes back{};
        ASSERT_EQ(zorb::uuid_parse(text.c_str(), back.data()), 0);
        EXPECT_EQ(back, u);
        uuid_bytes copy{};
        zorb::copy_uuid(copy.data(), back.data());
        EXPECT_EQ(copy, u);
    }
}

TEST(Uuid, ParsesEitherCaseAndWritesLowerCase) {
    // The bytes stand in the order of the text, with no swapping for byte order: the leading
    // 00112233 becomes 00, 11, 22, 33.
    const uuid_bytes expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    for (const char* text : {"00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-AABBCCDDEEFF"}) {
        SCOPED_TRACE(text);
        uuid_bytes u{};
        ASSERT_EQ(zorb::uuid_parse(text, u.data()), 0);
        EXPECT_EQ(u, expected);
        EXPECT_EQ(text_of(u), "00112233-4455-6677-8899-aabbccddeeff");
    }
}

TEST(Uuid, RefusesWhatIsNotAUuid) {
    // The entry ending in g has fifteen good bytes before the bad digit, and the one with a
    // leading space has the right length, so neither a length check nor a late failure is enough.
    const char* const refused[] = {
        "",
        "00112233-4455-6677-8899-aabbccddeef",    // one digit short
        "00112233-4455-6677-8899-aabbccddeeff0",  // one too many
        "0011223344-55-6677-8899-aabbccddeeff",   // dashes misplaced
        "00112233-4455-6677-8899-aabbccddeefg",
        " 0112233-4455-6677-8899-aabbccddeeff",
        nullptr,
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text ? text : "null");
        uuid_bytes u;
        // A known fill reveals partial writes: a refused text must leave the caller's 16 bytes as
        // they were.
        u.fill(0x5a);
        EXPECT_EQ(zorb::uuid_parse(text, u.data()), -1);
        uuid_bytes untouched;
        untouched.fill(0x5a);
        EXPECT_EQ(u, untouched);
    }
}

}  // namespace
