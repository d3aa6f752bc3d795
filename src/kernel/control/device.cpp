// The control interface's device list: the system-shutdown hook over the registered pipelines,
// called by the PCI driver's shutdown entry.
#include "devkit/types.h"

// Pipelines join the registered-device list only when they register, which the adapter layer's
// bring-up does; without one there is no device to shut down.
QTX_API int nexora_do_shutdown(void) { return 0; }
