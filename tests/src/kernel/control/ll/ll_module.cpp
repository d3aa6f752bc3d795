// The module's load and unload for the pass-through tests, apart from them: the module's header
// and the control protocol's are not included together.
#include "devkit/module.h"

namespace lltest {

int load_module() { return init_module(); }
void unload_module() { cleanup_module(); }

}  // namespace lltest
