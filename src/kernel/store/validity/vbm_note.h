// Validity-bitmap notes: with persistent trim the valid bits of each LEB are themselves written
// into the log, so that a trim survives a power cut without its trim note being kept for good.
//
// The note of LEB L is one append of W - 1 packets at the note address QTX_NOTE_VBM_BASE + L x W:
// a 16-byte header (u16 writer slot, u16 L, four zero bytes, u64 the sequence position up to which
// the log's appends had completed when the note was prepared), zeros to the end of the first
// sector, then L's K bitmap blocks. Every trim before that position is reflected in the bits, so
// a trim note older than the oldest note of every ring LEB may go.
//
// The writer keeps the notes of the older half of the ring newer than the ring's middle (the
// target); the LEBs are on a list ascending by the position of their newest completed note. At
// attach the newest note of every LEB is found through the forward map and loaded before the
// LEB is scanned: a packet the note shows invalid stays out of the rebuilt map.
//
// Nothing here runs without persistent trim.
#pragma once
#include "store/map/mdtree.h"
#include "devkit/types.h"
#include "store/log/log.h"

struct qtx_log_scan_cursor;
struct pellark_request;

// Bytes of a note's header, and the writer's slots (notes in flight at once).
#define QTX_VBM_NOTE_HEADER_BYTES 16u
#define QTX_VBM_NOTE_SLOTS 4u
#define QTX_VBM_NOTE_PER_PASS 2u

// One note on its way to the media.
struct qtx_vbm_note_slot {
    qtx_log *log;
    u16 leb;        // the LEB whose bits it carries
    u8 busy;
    u64 position;   // the prepared position
    u8 *buffer;     // header sector, then the K bitmap blocks
    u32 bytes;
    // The note's completion: its ordered step on the forward map, the request, the update's result.
    qtx_mdtree_step step;
    pellark_request *req;
    int rc;
};

// The sequence position of a packet: (LEB sequence number mod 2^40) x 2^24 + packet (24 bits).
QTX_API u64 qtx_vbm_seq_position(qtx_log *log, u16 leb, u32 packet);
static inline u64 qtx_vbm_seq_make(u64 sequence, u32 packet) {
    return (sequence & ((1ull << 40) - 1)) << 24 | (packet & 0xFFFFFFu);
}

// ---- the writer ----
// Attach: no cursor, empty lists, every LEB without a note.
QTX_API void qtx_vbm_note_init(qtx_log *log);
// Puts every ring LEB on the note list in ring order (positions at each LEB's own start) and
// builds the writer's slots: 0 or -ENOMEM. Nothing without persistent trim.
QTX_API int qtx_vbm_note_start(qtx_log *log);
// Waits for the notes in flight (while the channel can still complete them) and frees the slots.
QTX_API void qtx_vbm_note_stop(qtx_log *log);
// A LEB that joined the ring as the append LEB: called under the leb lock.
QTX_API void qtx_vbm_note_add_leb(qtx_log *log, u16 leb);
// A LEB leaving the ring leaves the note list and the target follows the smaller ring; with
// `flush` the writer's pass runs after it.
QTX_API void qtx_vbm_note_remove_leb(qtx_log *log, u16 leb, int flush);
// The writer's pass: up to two notes of the LEBs whose newest note is older than the target.
QTX_API void qtx_vbm_note_flush(qtx_log *log);
// Writes a current note of the LEB (the groomer's replacement of a note it would otherwise copy):
// 0 once it is on its way, or when one is already; -EAGAIN when no slot or request is free,
// -EINVAL for a LEB the writer does not keep, or the build's error.
QTX_API int qtx_vbm_note_refresh(qtx_log *log, u16 leb);
// Notes of the writer in flight.
QTX_API u32 qtx_vbm_note_pending(qtx_log *log);
// Waits until the notes in flight have completed (or the log failed).
QTX_API void qtx_vbm_note_wait(qtx_log *log);
// Fills a slot's buffer with the note of a LEB and makes the request its append at the note
// address: 0, or the mapping's error (logged).
QTX_API int qtx_vbm_note_build(qtx_log *log, pellark_request *req, qtx_vbm_note_slot *slot);
// The completion of a note: the forward map and the bits learn of it, and the LEB's position.
QTX_API void qtx_vbm_note_done(pellark_request *req, qtx_req_list *returned, u64 submit_usec, u16 leb);

// Whether the oldest persisted note of the note list is older than `position`: false without
// persistent trim; true when no LEB is on the list.
QTX_API bool qtx_vbm_is_older(qtx_log *log, u64 position);

// ---- attach ----
// The pass after the pre-scan (or after a checkpoint, with `keep`): finds the newest whole note of
// every LEB through the forward map, invalidates every other LEB's note addresses, takes each
// ring LEB's positions from its note's header (unless `keep`: the checkpoint's records hold
// them) and sorts the note list. 0, or -EINVAL (logged) for a note the media holds corrupt, or
// the error of a read or of the forward map.
QTX_API int qtx_vbm_note_load_pass(qtx_log *log, int keep);
// The scan cursor's note buffer: enabled with persistent trim (0), -ENOMEM.
QTX_API int qtx_vbm_note_cursor_init(qtx_log_scan_cursor *cursor);
QTX_API void qtx_vbm_note_cursor_release(qtx_log_scan_cursor *cursor);
// The scan enters a LEB: its note, when it has one, is read into the cursor. 0, -EINVAL (logged)
// for a note that is not the LEB's, or a read error.
QTX_API int qtx_vbm_note_load_leb(qtx_log_scan_cursor *cursor, u16 leb);
// 1 when the cursor has no note loaded, else whether the packet at that byte offset of the loaded
// LEB is set in the loaded bitmap; a packet at or past the note's position counts as set.
QTX_API int qtx_vbm_note_test(qtx_log_scan_cursor *cursor, u32 offset);
// Hands the runs of the n packets from the one at `at` (LBAs from `lba`) that the loaded note
// shows valid to the scan's record operation: 0 or its error.
QTX_API int qtx_vbm_note_record_runs(qtx_log_scan_cursor *cursor, qtx_log_addr at, u64 lba, u64 n);

// Takes the note addresses of a LEB out of the forward map (their packets become invalid): 0, or
// the map's error, which fails the log.
QTX_API int qtx_vbm_note_invalidate(qtx_log *log, u16 leb);
// A LEB about to be erased: its note is invalidated and the LEB has none, its positions 0.
// 0 or the invalidation's error. Without persistent trim nothing happens.
QTX_API int qtx_vbm_note_drop(qtx_log *log, u16 leb);
