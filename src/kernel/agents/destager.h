// The destager of a log formatted as a cache: what the rest of the store calls of it: the removal
// digests kept for it (the packet states' removals count into them) and the note that dirty
// packets lost their data.
#pragma once
#include "devkit/types.h"
#include "host/types.h"

struct qtx_log;

// The log's removal digests, zeroed: 0 or -ENOMEM. Freeing them clears the log's pointer.
QTX_API int qtx_destage_alloc_buffer(qtx_log *log);
QTX_API void qtx_destage_free_buffer(qtx_log *log);

// Dirty packets of a LEB lost their data: the destager must not write them back from what it
// holds of that LEB.
QTX_API void qtx_destage_note_range(qtx_log *log, u16 leb, u32 packet, u32 count);
