// The LEB notes: the erase notes written around a reclaim's erase, so that a scan can tell an
// erase a power cut cut off, and the LEB-ready note written when a LEB is ready for writing
// again (by format for every LEB, and after a reclaim), so that a scan can restore its erase
// count and time. Each LEB keeps the position of its newest LEB-ready note.
//
// The newest note of a LEB is a valid packet of the log (its older ones are not), so that the
// groomer carries it along when it empties the LEB holding it.
#define QTX_LEB_READY_NOTES_VALID 1
#pragma once
#include "channel/builders.h"
#include "devkit/types.h"
#include "store/log/log.h"

#define QTX_LEB_NOTE_BYTES 88u
#define QTX_LEB_NOTE_LEB_OFFSET 4u      // u16: the LEB, the low bits of the note address
#define QTX_LEB_NOTE_COUNT_OFFSET 8u    // u32: erase count
#define QTX_LEB_NOTE_TIME_OFFSET 12u    // u32: EB header time
#define QTX_LEB_NOTE_BANKS_OFFSET 24u   // per bank, twice: its usable pads from the LEB's map record

// The erase note; its phase and LEB offsets are the scan's (store/log/entries.h).
#define QTX_ERASE_NOTE_COUNT_OFFSET 16u  // u32: erase count
#define QTX_ERASE_NOTE_TIME_OFFSET 20u   // u32: EB header time
#define QTX_ERASE_NOTE_MAP_OFFSET 24u    // the chip masks of the LEB's map record, in the started note
#define QTX_ERASE_NOTE_MAP_BYTES 64u

// Options of the notes a reclaim writes: the note before the erase must be on the flash before
// the erase begins.
#define QTX_ERASE_NOTE_STARTED_OPTIONS 22u
#define QTX_LEB_NOTE_OPTIONS 18u

// Appends the LEB-ready note of a LEB, its erase count raised by one when `erased_again` is set:
// 0 or the append's error. On a channel whose client is an attached device the note becomes the
// LEB's newest (qtx_leb_note_track, valid as QTX_LEB_READY_NOTES_VALID says); a format's notes are
// not tracked.
QTX_API int qtx_leb_write_ready_note(const qtx_note_ctx *note, u16 leb, int erased_again, u32 options);
// Fills the note's 88 bytes.
QTX_API void qtx_leb_ready_note_fill(nexora_channel *chan, u16 leb, int erased_again, u8 *note);

// Appends an erase note of a LEB: the one before its erase (`started`, which carries the chip
// masks of its map record) or the one after. 0 or the append's error.
QTX_API int qtx_leb_erase_note_write(const qtx_note_ctx *note, u16 leb, int started, u32 options);
QTX_API void qtx_leb_erase_note_fill(nexora_channel *chan, u16 leb, int started, u8 *note);

// The LEB-ready note of `leb` at packet `packet` of `note_leb` becomes its newest: with `set`
// the note's packet is marked valid and the LEB's earlier note, when it has one, invalid; without
// it only the position is kept (as when the groomer moves the note). 0, -ERANGE for a LEB or
// packet outside the log (nothing changes), or the bitmap's error.
QTX_API int qtx_leb_note_track(qtx_log *log, u16 leb, u16 note_leb, u32 packet, int set);
