// The throttle registry's life with the adapter layer.
#include "adapter/throttle.h"

nexora_mutex qtx_throttle_mutex;
host_list qtx_throttle_entries;

QTX_API void qtx_throttle_registry_init(void) {
    nexora_mutex_init(&qtx_throttle_mutex, "qtx_throttle");
    qtx_throttle_entries.next = qtx_throttle_entries.prev = &qtx_throttle_entries;
}

QTX_API void qtx_throttle_registry_free(void) { nexora_mutex_destroy(&qtx_throttle_mutex); }
