// Scrambler modes and seeds: the mode and base seed of each LEB (kept in its erase-block map
// record), the seed words queued in front of every NAND program and read, the scrambler
// configuration registers, and the channel's pseudo-random state.
//
// A seed word: bits 0-14 the units it covers, bit 15 the mode flag, bits 16-30 the seed of its
// first unit, bit 31 set when the LEB's base seed is not 0.
#pragma once
#include "devkit/types.h"

struct nexora_channel;

// Registers of the NAND controller block.
#define QTX_NAND_SCRAMBLE_PROGRAM 0x424u
#define QTX_NAND_SEED_PROGRAM 0x428u
#define QTX_NAND_SCRAMBLE_READ 0x434u
#define QTX_NAND_SEED_READ 0x438u
#define QTX_SCRAMBLE_DEFAULT_ENABLE 0x4u  // bit 2 of both configuration registers

#define QTX_SEED_COUNT_MAX 32767u
#define QTX_SEED_FLAG 0x8000u
#define QTX_SEED_ENABLE 0x80000000u

// While set no seed word is queued: raw reads of old media recover without descrambling.
extern "C" u32 qtx_raw_recovery;

// Stores the LEB's seed and the mode the controller grants of the one wanted (0-2); returns that
// mode, or -EINVAL for a LEB without a map record.
QTX_API int qtx_leb_set_scramble(nexora_channel *chan, u16 leb, u16 seed, u32 wanted);
QTX_API int qtx_leb_scramble_reset(nexora_channel *chan, u16 leb);
// The LEB's base seed; 0 for a LEB past the map's count.
QTX_API u16 qtx_leb_scramble_seed(nexora_channel *chan, u16 leb);

// Queue the seed words of a program or a read of `length` data bytes from `offset` of the LEB, on
// page `page` (the caller holds the issue lock). 0, or -EINVAL for a LEB without a record or a
// length that leaves less than a unit after the leading one (what fits is queued).
QTX_API int qtx_scramble_seed_program(nexora_channel *chan, u16 leb, u32 offset, u32 length, u32 page);
QTX_API int qtx_scramble_seed_read(nexora_channel *chan, u16 leb, u32 offset, u32 length, u32 page);
QTX_API int qtx_scramble_seed_write(nexora_channel *chan, u16 leb, u32 offset, u32 length, u32 page, int read);

QTX_API void qtx_scramble_regs_bypass(nexora_channel *chan);
QTX_API void qtx_scramble_regs_normal(nexora_channel *chan);

QTX_API void qtx_chan_seed_random(nexora_channel *chan);
// One step of a random state (safe against concurrent steps of the same state): the new state's
// high half. qtx_chan_random_next steps the channel's state.
QTX_API u32 qtx_random_next(u64 *state);
QTX_API u32 qtx_chan_random_next(nexora_channel *chan);
