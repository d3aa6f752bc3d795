// The LEB-ready note: written into the log when a LEB is ready for writing again (by format for
// every LEB, and after a reclaim), so that a scan can restore its erase count and time.
#pragma once
#include "channel/builders.h"
#include "devkit/types.h"

#define QTX_LEB_NOTE_BYTES 88u
#define QTX_LEB_NOTE_LEB_OFFSET 4u      // u16: the LEB, the low bits of the note address
#define QTX_LEB_NOTE_COUNT_OFFSET 8u    // u32: erase count
#define QTX_LEB_NOTE_TIME_OFFSET 12u    // u32: EB header time
#define QTX_LEB_NOTE_BANKS_OFFSET 24u   // per bank, twice: its usable pads from the LEB's map record

// Appends the LEB-ready note of a LEB, its erase count raised by one when `erased_again` is set:
// 0 or the append's error.
QTX_API int qtx_leb_write_ready_note(const qtx_note_ctx *note, u16 leb, int erased_again, u32 options);
// Fills the note's 88 bytes.
QTX_API void qtx_leb_ready_note_fill(nexora_channel *chan, u16 leb, int erased_again, u8 *note);
