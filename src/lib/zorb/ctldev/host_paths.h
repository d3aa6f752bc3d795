// Where the host's files are: every path the library opens on the host (dev/, proc/, sys/, etc/)
// is built here from the root prefix QTX_ROOT (default "/"), so that a test can point the library
// at a private root that a host stand-in serves.
#pragma once

#include <string>

namespace zorb {

inline constexpr const char *host_root_setting = "QTX_ROOT";

// The root prefix, read at each call so that a process may change it; never empty.
std::string host_root();

// `relative` ("dev/zpn0") under the root.
std::string host_path(const std::string &relative);

// The module-options file that the host's module loader reads when it loads the driver.
std::string module_options_path();

}  // namespace zorb
