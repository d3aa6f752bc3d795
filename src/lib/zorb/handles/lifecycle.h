// Library-wide teardown: what the library builds on first use it frees at shutdown.
#pragma once

namespace zorb {

using fini_callback = void (*)();

void register_fini_callback(fini_callback callback);

// Runs the callbacks in registration order, then forgets them.
void run_fini_callbacks();

}  // namespace zorb
