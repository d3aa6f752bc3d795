// The module-wide lock of the indirect register windows, in a file of its own so that the channel
// code that takes it and the layer that names it share it without pulling in each other.
#include "devkit/sync.h"

extern "C" nexora_spinlock indirect_read_spinlock;
nexora_spinlock indirect_read_spinlock = {1, NEXORA_SPIN_FREE_OWNER, 0, 0, NEXORA_SPIN_NOT_SAVED};
