// The yes-or-no question a utility asks before it changes a board.
#pragma once

#include <cstdio>

namespace zorb {

// Prints the header once (when given), then asks the question ("Do you wish to continue [y/n]? "
// when none is given) until an answer begins with y or n, in either case. Returns 1 for yes and
// 0 for no; the end of the input counts as no.
int confirm_prompt(const char* header, const char* question, std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace zorb
