// Flushes: a barrier media request that completes once everything submitted before it is on the
// media. A flush that must be durable on a channel that is not power-cut safe forces the open
// page out at once; any other flush lets the page go out by its own deadline.
#pragma once
#include "channel/requests.h"
#include "store/io/bio.h"

struct qtx_device;

// 0: the request completes through the barrier, with the barrier's status.
QTX_API int qtx_flush_bio(qtx_device *dev, kqtx_bio *bio);
// The barrier's completion callback.
QTX_API void qtx_flush_complete(pellark_request *req, qtx_req_list *returned, u64 submit_usec, u16 append_leb);
