// The board record a pipeline needs for its lifetime extender and board monitor, with the
// extender present and its lifespan and budget, the extender configured from it.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

struct nexora_nand_device;

namespace lifetimetest {

int make_record(nexora_nand_device *dev, nexora_mutex *bus, u16 lifespan_days, u32 budget_gb);
void drop_record(nexora_nand_device *dev);

}  // namespace lifetimetest
