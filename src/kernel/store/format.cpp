// The formatter registry's life with the module: the running formatters of every channel, under
// "formatters_lock", and the id counter that names them.
#include "devkit/module.h"
#include "devkit/sync.h"

namespace {

nexora_spinlock formatters_lock;
host_list formatters;
u32 formatter_last_id;

}  // namespace

QTX_API int qtx_format_init(void) {
    nexora_init_spin(&formatters_lock, "formatters_lock");
    formatters.next = formatters.prev = &formatters;
    formatter_last_id = 100;  // the first formatter is 101
    return 0;
}

// No formatter runs once every channel is gone, so there is none to stop here.
QTX_API int qtx_format_cleanup(void) {
    nexora_destroy_spin(&formatters_lock);
    return 0;
}
