// The rescan from LEB summaries. A LEB the channel closed in the usual way ends with a summary at
// its footer start that names the index pages written into the LEB, and those pages list every
// packet the LEB holds. Reading the summary and a few index pages of a LEB stands in for reading
// all of its packet headers; a LEB whose summary is missing, marked incomplete or does not read
// back as written is scanned entry by entry instead, so the result is the same either way.
#pragma once
#include "store/log/scan.h"

// What one rescan did, for the callers that want to know (tests, benchmarks).
struct qtx_fast_rescan_stats {
    u32 from_summary;   // LEBs taken from their summaries
    u32 entry_by_entry; // LEBs scanned entry by entry
    u32 index_pages;    // index pages read
};

// The LEB's summary and index pages as read from the flash, for one LEB at a time.
struct qtx_fast_rescan_work;

QTX_API int qtx_fast_rescan_work_create(qtx_log *log, qtx_fast_rescan_work **out);
QTX_API void qtx_fast_rescan_work_free(qtx_fast_rescan_work **work);
// Reads and checks a LEB's summary and index pages: 0 when they describe the LEB, 1 when the LEB
// has no usable summary (it must be scanned entry by entry), or -ENOMEM. `raw` reads the summary
// without the quiet-read option.
QTX_API int qtx_fast_rescan_load(qtx_fast_rescan_work *work, u16 leb, int raw);

// Scans the ring's LEBs from `leb` (65535: the head) up to the LEB of `end` (65535: the ring's
// end), each from its summary where it has a usable one, handing what the index lists to the
// cursor's callbacks as the entry-by-entry scan would. The end position's LEB is scanned entry by
// entry, so that nothing at or after the end position is seen. 0 or the first error; `stats` may
// be null.
QTX_API int qtx_log_fast_rescan(qtx_log_scan_cursor *cursor, u16 leb, qtx_log_addr end, int raw,
                                qtx_fast_rescan_stats *stats);
