// Command failure records. When a NAND command fails on some pads (a program, erase or read
// status failure) the controller names the failing pads in a record on the completion ring. The
// pads that do not matter (those the controller has disabled, those the LEB does not use) are
// dropped; the owning request or flush record fails with the rest; on the one layout whose
// records name chips the failing chips are recorded in the erase-block information, and the LEB
// is handed to the groom selector's attention.
//
// A pad set is a 60-byte bitmap, bit pad + total pads x (plane + planes x bank): the layout of the
// channel's failed-pad map. Both entries run in the completion service.
#pragma once
#include "channel/requests.h"

// The error level a chip of a failed command is raised to.
#define QTX_CHIP_LEVEL_CMD_FAILED 144

// The record of a command of the bank whose count is `sequence`, charged to the ordered request
// that issued it: 1 when one did.
QTX_API int qtx_cmd_failure_request(nexora_channel *chan, u32 bank, u32 sequence, const u8 *pads);
// The same record charged to the page program of the bank that the count marks: 1 when handled
// (the program's record found, or nothing of the record matters), 0 when no record matches.
QTX_API int qtx_cmd_failure_flush(nexora_channel *chan, u32 bank, u32 sequence, const u8 *pads);
// Fails the request with the pads of the record that matter to it.
QTX_API void qtx_cmd_failure_apply(nexora_channel *chan, const u8 *pads, pellark_request *req);

// Clears the pads the LEB's map record does not use (its chip mask of each bank and plane); a LEB
// without a record keeps them all. 1 when nothing is left.
QTX_API int qtx_leb_map_clear_unused(nexora_channel *chan, u16 leb, u8 *pads);
// On a second-generation controller with 24 data pads and a parity pad: the pad set's bits of pad
// 24 of every bank and plane into `out` (cleared first), 1 when there is any. Elsewhere 0, and
// `out` is left alone.
QTX_API int qtx_chan_bank_mask_translate(nexora_channel *chan, const u8 *pads, u8 *out);
// The LEB needs the groom selector's attention: its EB-info flag, the selector's poke, the worker.
QTX_API void qtx_leb_mark_attention(nexora_channel *chan, u16 leb);
