// The low-level request pass-through: a management program puts one media request of its own
// making on a channel's request pipeline and waits for it (erase, append, page program, raw and
// packet reads, the append point's moves, check-reads with per-chip bit-error counters). The block
// store is bypassed, so every request that changes the media or the append point takes a claim
// on the channel and is refused while a store is on it.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct nexora_nand_device;

// The handler of NEXORA_IOCTL_LL_REQUEST: 0, the request's own result, or a negative errno.
QTX_API int nexora_do_ll_request(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *board,
                                 nexora_channel *chan);

// Request types that change the media or the append point: erase, append, set, advance and close
// of the append point, page program.
QTX_API bool qtx_ctl_ll_type_needs_claim(u32 type);

// The longest data area a request may carry: what one block request of the store may move.
QTX_API u32 qtx_ctl_ll_max_length(const nexora_channel *chan);

// A record of the pass-through's cache (none when it is exhausted), its return, and its size.
QTX_API void *qtx_ctl_ll_record_alloc(void);
QTX_API void qtx_ctl_ll_record_free(void *record);
QTX_API u32 qtx_ctl_ll_record_size(void);
