// The controller's ECC engine as the channel sees it: the parameters the engine reports, the
// Galois-field tables and the work area that software-assisted correction decodes in, and the
// soft-correction statistics. Bring-up reads the engine first; everything here is allocated once
// per bring-up so that decoding an event allocates nothing.
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct pellark_request;

// Engine parameter registers of the NAND controller block.
#define QTX_ECC_REG_MODE 0x1100u    // bits 0-15: correction mode
#define QTX_ECC_REG_BITS 0x1104u    // bits 16-31 codeword bits, 0-15 data bits
#define QTX_ECC_REG_T 0x1108u       // bits 0-15 t, 16-31 the hardware correction capability
#define QTX_ECC_REG_POLY 0x110cu    // bits 0-15: the primitive polynomial with its x^m term
#define QTX_ECC_REG_POSITION 0x400u // corrected positions, in correction mode 1
#define QTX_ECC_REG_KICK 0x504u

// The soft-correction statistics: a row per pad and one for the whole chunk, a column per
// corrected-bit count.
#define QTX_ECC_STAT_ROWS 33u
// The strongest engine the decoder's work area is sized for.
#define QTX_ECC_T_MAX 255u

struct qtx_ecc_engine {
    u32 mode;            // 1: the driver reports corrected positions back to the engine
    u32 poly;
    u32 codeword_bits;
    u32 data_bits;
    u32 t;               // correctable bits per chunk
    u32 hw_correction;   // what the engine corrects by itself
    u32 m;               // field degree
    u32 n;               // 2^m - 1
    u32 expected_bits;   // errors a healthy chunk may show
    u32 second_limit;
    u32 syndrome_bytes;
    u16 *antilog;        // n + 1 entries
    u16 *log;            // n + 1 entries; log(0) is 0xFFFF
    void *work;
    u32 work_bytes;
    u64 *soft_corrections;  // QTX_ECC_STAT_ROWS x t counters
    u32 soft_count;         // counters allocated
    u64 events;             // check-byte events decoded
    u64 corrected_bits;
    u8 holds_bypass;        // this channel's set-up put the module in ECC bypass (see below)
};

// Where the pieces of the decoder's work area lie, as byte offsets from its start.
struct qtx_ecc_work_map {
    u32 table;       // (2t + 2) rows of (2t + 2) u32
    u32 rows;        // the row pointers
    u32 discrepancy; // 2t + 2 u32 each
    u32 degree;
    u32 step;
    u32 syndromes;   // 2t u32
    u32 roots;       // t + 1 u32
    u32 locator;     // 2t + 2 u16
    u32 record;      // syndrome bytes + 4
    u32 bytes;       // the whole area
};

// Tunables of the expected-bits limit and the second limit; all ones leaves the defaults
// (t / 3 and t / 4).
extern "C" u32 qtx_ecc_expected_bits_tunable;
extern "C" u32 qtx_ecc_second_limit_tunable;

// Reads the engine's parameters and builds the tables and the work area: 0, -ENOMEM (nothing
// left allocated), or -EINVAL for parameters no code has. An engine without correction (t = 0)
// puts the driver in ECC bypass instead. A board that no longer answers (a parameter reading all
// ones, or no correction read while the power-good signal is gone: a board without power reads
// as zeros) is a hardware fault, QTX_BRINGUP_FAULT, and changes nothing of the module's.
QTX_API int qtx_ecc_engine_setup(nexora_channel *chan);
// The module's ECC bypass is a driver-wide setting that one channel's set-up may turn on. A
// bring-up that fails after that lets the channel's hold of it go, and the bypass is off again
// once no channel's set-up holds it, so that the boards probed later keep their ECC. (A bypass
// set as a module parameter is no set-up's: it stays.) Nothing when the channel holds none.
QTX_API void qtx_ecc_bypass_release(nexora_channel *chan);
QTX_API void qtx_chan_free_tables(nexora_channel *chan);
QTX_API void qtx_ecc_work_layout(u32 t, u32 syndrome_bytes, qtx_ecc_work_map *out);
QTX_API u32 qtx_ecc_work_size(u32 t, u32 syndrome_bytes);
// Allocates (once per channel) and clears the soft-correction statistics: 0 or -ENOMEM.
QTX_API int qtx_ecc_stats_alloc(nexora_channel *chan);
QTX_API void qtx_ecc_stats_free(nexora_channel *chan);
QTX_API void qtx_ecc_kick(nexora_channel *chan);

// Roots of the locator (value form, terms 1 to degree) by the Chien search, as error powers:
// the number found.
QTX_API u32 qtx_chien_search(nexora_channel *chan, const u32 *locator, u32 degree, u32 *roots);
// Decodes the odd syndromes of a chunk (the event record's bytes after its chunk word): the
// number of errors with their bit positions in the chunk, or -1 when the chunk is uncorrectable.
QTX_API int qtx_ecc_decode(nexora_channel *chan, const u8 *syndromes, u32 *positions);

// Decodes the event in the record buffer for the read that owns its chunk (completion service).
QTX_API void qtx_ecc_checkbytes_decode(nexora_channel *chan);
// Accounts a decoded chunk to its read: errors found with their positions (0: uncorrectable),
// per-chip counts out (QTX_MAX_CHIPS). 1 when the statistics are to be updated.
QTX_API int qtx_ecc_account(nexora_channel *chan, pellark_request *req, u32 chunk, u32 errors, const u32 *positions,
                            u32 *counts);
