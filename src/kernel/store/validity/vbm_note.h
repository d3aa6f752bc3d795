// What the attach scan asks of the validity-bitmap notes: whether a packet is still valid in the
// note loaded for its LEB, and whether a point of the log is newer than the oldest note any LEB
// has persisted (the trim notes behind that point are reflected in every LEB's note).
//
// No note is written yet, so no scan cursor loads one and the note list stays empty: every
// packet counts as valid and, with persistent trim, every point counts as newer.
#pragma once
#include "devkit/types.h"

struct qtx_log;
struct qtx_log_scan_cursor;

// The sequence position of a packet: (LEB sequence number mod 2^40) x 2^24 + packet (24 bits).
QTX_API u64 qtx_vbm_seq_position(qtx_log *log, u16 leb, u32 packet);
// 1 when the cursor has no note loaded, else whether the packet at that byte offset of the loaded
// LEB is set in the loaded bitmap.
QTX_API int qtx_vbm_note_test(qtx_log_scan_cursor *cursor, u32 offset);
// Whether the oldest persisted note of the note list is older than `position`: false without
// persistent trim; true when no LEB is on the list, since then no LEB's bits are on the media.
QTX_API bool qtx_vbm_is_older(qtx_log *log, u64 position);
