// The few things a channel asks of its pipeline's device record, for channel tests that run
// without the adapter layer.
#include "fake_device.h"

extern "C" const char *nexora_nand_get_dev_name(nexora_nand_device *dev) { return dev ? dev->name : "zpn??"; }
