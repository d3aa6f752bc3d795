// Module identities.
#include <mutex>
#include <string>
#include <vector>

#include "ctl/hostctl.h"
#include "host/module.h"

namespace {

// Hands out small numeric ids for module names and remembers which module is current. An id is an
// index into the list of names, and names are only ever appended, so an id keeps its meaning. One
// mutex covers both.
struct modules {
    std::mutex m;
    std::vector<std::string> names{"host", "qelmora-zorb"};  // id 0 is the host itself
    host_module_id current = 1;
};

modules &mods() {
    static modules *m = new modules;
    return *m;
}

}  // namespace

HOST_API host_module_id host_module_self(void) {
    std::lock_guard<std::mutex> g(mods().m);
    return mods().current;
}

HOST_API const char *host_module_name(host_module_id id) {
    std::lock_guard<std::mutex> g(mods().m);
    if (id >= mods().names.size()) return "?";
    return mods().names[id].c_str();
}

namespace hostctl {

host_module_id module_register(const std::string &name) {
    std::lock_guard<std::mutex> g(mods().m);
    // The search skips id 0, so a module called "host" gets its own id. Registering a known name
    // again returns its existing id.
    for (size_t i = 1; i < mods().names.size(); ++i)
        if (mods().names[i] == name) return static_cast<host_module_id>(i);
    mods().names.push_back(name);
    return static_cast<host_module_id>(mods().names.size() - 1);
}

void module_set_current(host_module_id id) {
    std::lock_guard<std::mutex> g(mods().m);
    mods().current = id;
}

}  // namespace hostctl
