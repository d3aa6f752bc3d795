// What the attach scan asks of the validity-bitmap notes: whether a packet is still valid in the
// note loaded for its LEB, and whether a point of the log is newer than the oldest note any LEB
// has persisted (the trim notes behind that point are reflected in every LEB's note).
//
// No note is written yet, so no scan cursor loads one and the note list stays empty: every
// packet counts as valid and, with persistent trim, every point counts as newer. A LEB leaving the
// ring is taken off the list, and one about to be erased has its note addresses taken out of
// the forward map.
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

// A LEB leaving the ring leaves the note writer's list (when it is the writer's cursor, the
// cursor moves on to its successor); with `flush` the writer's pass runs after it.
QTX_API void qtx_vbm_note_remove_leb(qtx_log *log, u16 leb, int flush);
// Takes the note addresses of a LEB out of the forward map (their packets become invalid): 0, or
// the map's error, which fails the log.
QTX_API int qtx_vbm_note_invalidate(qtx_log *log, u16 leb);
// A LEB about to be erased: its note is invalidated and the LEB has none, its positions 0.
// 0 or the invalidation's error. Without persistent trim nothing happens.
QTX_API int qtx_vbm_note_drop(qtx_log *log, u16 leb);
