// Channel tests run on a pipeline device record that has only a name.
#pragma once
#include "adapter/device.h"
#include "channel/record.h"
