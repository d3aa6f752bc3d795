/*
 * Captures what the two banner printers write to a temporary stream and checks the exact text,
 * including spacing and line ends.
 */
#include "banner/banner.h"

#include "captured_output.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(UtilityBanner, NamesMakerToolAndRelease) {
    const std::string banner = captured_output([](std::FILE* f) { zorb::print_utility_banner(f, "qtx-format"); });
    EXPECT_TRUE(std::regex_match(banner, std::regex("Nexora qtx-format utility \\(3\\.2\\.15\\.1699 glenwater@[0-9a-f]{12}\\)\n")))
        << banner;
    EXPECT_EQ(banner, std::string("Nexora qtx-format utility (") + zorb::release_version_text + ")\n");
}

TEST(UtilityBanner, LegalNoticeIsOneIndentedLine) {
    const std::string notice = captured_output([](std::FILE* f) { zorb::print_legal_notice(f); });
    ASSERT_GT(notice.size(), 3u);
    EXPECT_EQ(notice.substr(0, 2), "  ");
    EXPECT_NE(notice[2], ' ');
    // The first newline found is also the last character, so the notice is one line and ends with
    // it.
    EXPECT_EQ(notice.find('\n'), notice.size() - 1);
}

}  // namespace
