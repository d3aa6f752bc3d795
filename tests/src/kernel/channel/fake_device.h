// A pipeline device record with only a name, for channel tests that run without the adapter layer.
#pragma once
#include "channel/record.h"

struct nexora_nand_device {
    const char *name;
};
