// LEB-level request validation: before a request is queued, the validator of its type checks it
// against the channel's geometry and the erase-block map, works out the media bytes it moves,
// picks the issue queue of a read, applies a remembered substitute pad to reads, maps the data for
// DMA and fills the request's reserved controller resources with an upper bound of what its
// packetizer will use. The issue pass reserves exactly those counts before packetizing, so an
// estimate that falls short fails the channel: every figure here errs on the high side.
//
// Validators run on submission, again when a read is retried and when a request leaves the flush
// queue; each starts from zeroed reservations, queue kind and resource state.
#pragma once
#include "channel/submit.h"

// By request type (QTX_REQ_TYPES entries); the channel initialisation installs it.
extern "C" const qtx_lebio_fn qtx_lebio_ops[QTX_REQ_TYPES];

QTX_API int qtx_lebio_erase(nexora_channel *chan, pellark_request *req);
QTX_API int qtx_lebio_append(nexora_channel *chan, pellark_request *req);
QTX_API int qtx_lebio_read(nexora_channel *chan, pellark_request *req);
// Set, advance and close append point.
QTX_API int qtx_lebio_append_point(nexora_channel *chan, pellark_request *req);
// Barriers and no-ops: nothing to check.
QTX_API int qtx_lebio_nop(nexora_channel *chan, pellark_request *req);
QTX_API int qtx_lebio_page_program(nexora_channel *chan, pellark_request *req);
QTX_API int qtx_lebio_masked_read(nexora_channel *chan, pellark_request *req);

// Adds what a request of the append family may use for `media_bytes` bytes: the pages it can
// open and close (the pad pages and the pages filled when a LEB is closed included), their bank
// commands on every bank, and the packetizer words and write descriptors of the footer and
// header buffers that may come with it.
QTX_API void qtx_lebio_append_resources(nexora_channel *chan, pellark_request *req, u32 media_bytes);

// Unless the request is an EB header read, an internal read or a retried one, takes the pad that
// the LEB's EB-info entry remembers as substitute for the bank: the request then starts that
// bank's read on it (flag QTX_REQF_SUB_PAD).
QTX_API void qtx_req_apply_substitute_pad(nexora_channel *chan, pellark_request *req, u32 bank, u16 leb);
