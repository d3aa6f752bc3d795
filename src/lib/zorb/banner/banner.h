// The first lines a utility prints: who made it, which tool and which release.
#pragma once

#include <cstdio>

namespace zorb {

// "major.minor.micro.build codename@buildid", the release this library belongs to.
extern const char* const release_version_text;

// "Nexora <tool> utility (<release>)" and a newline.
void print_utility_banner(std::FILE* stream, const char* tool_name);

// Two blanks, the maker's one-line notice and a newline.
void print_legal_notice(std::FILE* stream);

}  // namespace zorb
