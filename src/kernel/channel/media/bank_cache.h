// Bank caching: for every erase block and bank, the read-equalisation values reads use (the
// media model's predicted shift plus a correction learned from retried reads and scanner
// recalibrations), the equalisation retry that walks a failed read through other offsets, the
// record of what worked, and the refresh interval the scanner asks for.
//
// Locks: "qtx_equalization_map" guards the correction and level tables and the loaded sets; it is
// a leaf (nothing else is taken under it). The model is built before any reader runs and is read
// without a lock.
#pragma once
#include "channel/media/eq_state.h"
#include "channel/media/model.h"

struct nexora_channel;
struct pellark_request;
struct qtx_rr_slot;

// The profiles NAND identification loads for the parts that take equalised reads.
#define QTX_EQ_PROFILE_A 1u
#define QTX_EQ_PROFILE_B 2u
// Loads the profile's settings into the channel's state (two planes change profile A's mode).
QTX_API void qtx_eq_profile_load(nexora_channel *chan, u32 profile, u32 planes);
// The part takes no equalised reads.
QTX_API void qtx_eq_profile_clear(nexora_channel *chan);

// The card temperature register of the controller block: whole degrees Celsius, 0 when the
// sensor gives no reading.
#define QTX_REG_CARD_TEMP 0x1740u

// Builds the model and the tables: 0, or 1 when the tables could not be allocated (logged;
// bank caching is off then, the model stays).
QTX_API int qtx_bank_cache_init(nexora_channel *chan);
// Frees the loaded sets, the tables and the model; safe on a channel without them.
QTX_API void qtx_bank_cache_free(nexora_channel *chan);

// The EB's erase count or write time changed: its corrections go back to 0 (event 0) or to the
// profile's reset value (event 1, after an erase), its levels to what the model predicts.
QTX_API void qtx_bank_cache_event0(nexora_channel *chan, u16 eb);
QTX_API void qtx_bank_cache_event1(nexora_channel *chan, u16 eb);
QTX_API void qtx_bank_cache_reset_eb(nexora_channel *chan, u16 eb, int use_reset_value);

// V x P values of (bank, EB) into `out`: the model's shift with each correction added, clamped
// (corrections none: the shift alone). Writes nothing without tables. Takes no lock.
QTX_API void qtx_bank_cache_compute(nexora_channel *chan, u32 bank, u16 eb, i8 *out, const i8 *corrections);
// B x V x P values: those due now (learned corrections included), and the model's alone.
QTX_API void qtx_bank_cache_eb_levels(nexora_channel *chan, u16 eb, i8 *out);
QTX_API void qtx_bank_cache_eb_base_levels(nexora_channel *chan, u16 eb, i8 *out);
// Stores B x V x P new values as the EB's levels, new minus base as its corrections.
QTX_API void qtx_bank_cache_update_levels(nexora_channel *chan, u16 eb, const i8 *values, const i8 *base);
// Moves the pad's V values of the bank by n adjust steps, clamped: 1 when any changed.
QTX_API int qtx_bank_cache_adjust(nexora_channel *chan, i8 *values, u32 bank, u32 pad, int n);
// Copies B x V x P values into the request's own values (the caller sets the flag and the mask).
QTX_API void qtx_bank_cache_copy_levels(nexora_channel *chan, pellark_request *req, const i8 *values);

// Seconds data written at the EB's erase count may stay before it should be rewritten.
QTX_API u32 qtx_bank_cache_refresh_interval(nexora_channel *chan, u16 eb);
// Elapsed seconds scaled to what they are worth at 40 degrees at the card's temperature (held at
// the largest u32 value); 0 for a negative time.
QTX_API u32 qtx_bank_cache_temp_scale(nexora_channel *chan, i32 elapsed);
// The card's temperature as the scaling takes it, in degrees (not yet clamped).
QTX_API i32 qtx_bank_cache_card_temp(nexora_channel *chan);

// Equalisation retry of a failed read (read retry calls start when it enters its equalisation
// state, step on each further failure): false when the offsets are exhausted.
QTX_API bool qtx_bank_cache_retry_start(nexora_channel *chan, pellark_request *req, qtx_rr_slot *slot);
QTX_API bool qtx_bank_cache_retry_step(nexora_channel *chan, pellark_request *req, qtx_rr_slot *slot);
// The retried read succeeded with the request's own values: they become the levels of the
// slot's EB and bank.
QTX_API void qtx_bank_cache_record_retry(nexora_channel *chan, pellark_request *req, qtx_rr_slot *slot);

// 1 when the bank's loaded set is valid and equals the V x P values. Under the lock.
QTX_API int qtx_bank_cache_loaded_match(nexora_channel *chan, pellark_request *req, u32 bank, const i8 *values);

// a + b as signed bytes, held within the profile's bounds.
QTX_API i8 qtx_eq_clamp(nexora_channel *chan, i8 a, i8 b);

// The slot of (EB, bank) in a table; none outside it.
QTX_API i8 *qtx_bank_cache_slot(nexora_channel *chan, i8 *table, u16 eb, u32 bank);
// V x P of the channel's tables.
QTX_API u32 qtx_bank_cache_slot_bytes(const nexora_channel *chan);
