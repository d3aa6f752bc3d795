// The throttle registry: one entry per board, keyed by the adapter serial number, shared by the
// pipelines of a board. Its mutex is "qtx_throttle".
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

extern "C" nexora_mutex qtx_throttle_mutex;
extern "C" host_list qtx_throttle_entries;

// Makes the registry, empty.
QTX_API void qtx_throttle_registry_init(void);
// Destroys it; every board's entry has left with its board by then.
QTX_API void qtx_throttle_registry_free(void);
