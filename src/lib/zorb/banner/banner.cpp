#include "banner/banner.h"

// The build identifier comes from the build (QTX_BUILD_ID=<12 hex digits>, given without quotes),
// as the driver's does; a build that does not give one reports the fixed identifier below.
#define ZORB_STR_(x) #x
#define ZORB_STR(x) ZORB_STR_(x)
#ifdef QTX_BUILD_ID
#define ZORB_BUILD_ID_TEXT ZORB_STR(QTX_BUILD_ID)
#else
#define ZORB_BUILD_ID_TEXT "000000000000"
#endif

namespace zorb {
namespace {

constexpr char maker_name[] = "Nexora";
constexpr char banner_format[] = "%s %s utility (%s)\n";
constexpr char legal_notice[] = "Copyright (c) Nexora. All rights reserved.";
constexpr char legal_notice_format[] = "  %s\n";
constexpr char release_text[] = "3.2.15.1699 glenwater@" ZORB_BUILD_ID_TEXT;

}  // namespace

const char* const release_version_text = release_text;

void print_utility_banner(std::FILE* stream, const char* tool_name) {
    std::fprintf(stream, banner_format, maker_name, tool_name != nullptr ? tool_name : "", release_text);
}

void print_legal_notice(std::FILE* stream) { std::fprintf(stream, legal_notice_format, legal_notice); }

}  // namespace zorb
