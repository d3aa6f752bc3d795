/*
 * Joins relative paths to the host's root, adding a slash only where the root lacks one and
 * dropping those the relative path starts with.
 */
#include "ctldev/host_paths.h"

#include <cstdlib>

namespace zorb {

std::string host_root() {
    const char *root = std::getenv(host_root_setting);
    // An empty setting counts as unset, which keeps path.back() in host_path valid.
    if (root == nullptr || *root == '\0') return "/";
    return root;
}

std::string host_path(const std::string &relative) {
    std::string path = host_root();
    if (path.back() != '/') path.push_back('/');
    std::size_t skip = 0;
    while (skip < relative.size() && relative[skip] == '/') ++skip;
    return path + relative.substr(skip);
}

std::string module_options_path() { return host_path("etc/modprobe.d/qelmora-zorb.conf"); }

}  // namespace zorb
