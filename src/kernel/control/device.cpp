// The control interface's device list: the system-shutdown hook over the registered pipelines,
// called by the PCI driver's shutdown entry.
#include "devkit/types.h"
#include "store/device/attach.h"

// Every attached block device is set read-only and detached. Pipelines join the registered-device
// list only when they register, which the adapter layer's bring-up does; until then there is no
// pipeline of their own to shut down.
QTX_API int nexora_do_shutdown(void) {
    qtx_shutdown_all();
    return 0;
}
