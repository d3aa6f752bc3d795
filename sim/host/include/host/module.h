// Module identity.
#pragma once
#include "host/types.h"

// The identity of the module being loaded or running; HOST_MODULE_NONE outside any module.
HOST_API host_module_id host_module_self(void);
HOST_API const char *host_module_name(host_module_id id);
