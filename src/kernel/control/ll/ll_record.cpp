// The pass-through's records come from the module's cache of them (made with the device layer):
// kept apart from the handler, whose protocol header and the module's info header do not go
// together.
#include "control/ll/ll_request.h"

#include "devkit/cache.h"
#include "devkit/module.h"

QTX_API void *qtx_ctl_ll_record_alloc(void) { return kqtx_cache_alloc(&nexora_user_ll_request_cache.cache, true); }

QTX_API void qtx_ctl_ll_record_free(void *record) { kqtx_cache_free(&nexora_user_ll_request_cache.cache, record); }

QTX_API u32 qtx_ctl_ll_record_size(void) { return QTX_USER_LL_REQUEST_SIZE; }
