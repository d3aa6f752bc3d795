// Stopping the host.
#pragma once
#include "host/types.h"

// Stops the host with a message. On a real host this does not return. Here a test may catch it,
// in which case the call returns to the caller after the panic has been recorded.
HOST_API void host_panic(host_module_id module, const char *text);
