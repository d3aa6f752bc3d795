// The module heap, made by the module loader for each module.
#pragma once
#include "host/types.h"

HOST_API void *host_heap_alloc(host_module_id module, size_t size);
HOST_API void host_heap_free(host_module_id module, void *p);
