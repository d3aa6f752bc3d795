/*
 * Forwards load and unload to the driver module.
 */
#include "devkit/module.h"

namespace lebctl {

// The fixture unloads only after a 0 here.
int load_module() { return init_module(); }
void unload_module() { cleanup_module(); }

}  // namespace lebctl
