// The recovery steps of trims and atomic writes: the rescan replays the trim notes in log order,
// the pre-scan applies the atomic notes the log holds, and before either the newest LEBs are
// searched for an atomic write a power cut left torn.
#pragma once
#include "store/log/scan.h"

struct qtx_device;

// Rescan slot 0: the ranges of a trim note still valid, taken in order while each is newer than
// the oldest persisted validity note, out of the forward map (or the active reverse map or
// sort). A range without its own sequence is ordered by the note's own position: it removes
// what the log wrote before the note and nothing written after it. The note's packet becomes
// valid when a range removed something.
QTX_API int qtx_scan_on_trim_note(qtx_log_scan_cursor *cursor, const u8 *note, qtx_log_addr position);
// Pre-scan slot 6: an atomic note's live entries become skip windows of their LEBs.
QTX_API int qtx_scan_on_atomic_note(qtx_log_scan_cursor *cursor, const u8 *note, qtx_log_addr position);
// The trailing run of chain-marked packets at the end of the log, from the LEB of the stream's
// newest entry back through the older LEBs while nothing ends it: when there is one, the log
// keeps its atomic note and its packets become skip windows. 0, or a read or allocation error.
QTX_API int qtx_scan_torn_atomic(qtx_device *dev, qtx_logf *reader, u16 newest_leb);
