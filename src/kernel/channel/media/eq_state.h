// The read-equalisation state of a channel: which reference-level shifts reads use per erase
// block and bank, the profile of the NAND part, the media model built from the board's
// manufacturing data, and the board's records themselves. Embedded in the channel record.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"

struct qtx_media_model;

#define QTX_EQ_RECORD_MAX 128u
#define QTX_EQ_LOADED_BANKS 8u

// What the board's manufacturing data gives (filled before the channel is brought up).
struct qtx_eq_board {
    u8 retention[QTX_EQ_RECORD_MAX];
    u32 retention_len;     // 0: none
    u8 equalization[QTX_EQ_RECORD_MAX];
    u32 equalization_len;  // 0: none
    u32 model_threshold;   // erase cycles at and below which the model predicts no shift
    u32 scan_read_count;   // reads of the retention model; also a scanner threshold
    u32 read_disturb;      // reads of an EB's bank that ask for its reclaim
};

struct qtx_eq_state {
    u8 supported;        // bank caching is on
    u32 mode;            // bank-caching mode word, value count in bits 24-27
    u32 regs[3];         // the other bank-caching register words
    u8 values;           // V: equalisation values per pad
    u8 value_mask;       // ANDed into every value sent
    i8 minimum, maximum; // bounds of every computed value
    u8 adjust;           // one scanner correction step
    i8 retry_first, retry_last;
    u8 retry_step;
    i8 reset_value;      // the correction that an erase installs
    qtx_media_model *model;
    // Per EB and bank, V x P signed bytes each: slot of (e, b) at (e x B + b) x V x P, value v of
    // pad p at v x P + p. corrections = levels - the model's base shift.
    i8 *corrections;
    i8 *levels;
    // Per EB and bank, the model's values a running equalisation retry started from.
    i8 *retry_base;
    u64 table_bytes;     // of the one allocation that holds the three
    u32 eb_count;        // E the tables were built for
    u32 banks, pads;     // B and P the tables were built for
    i8 *loaded;          // B x V x P: the values last loaded into the controller per bank
    u8 loaded_valid[QTX_EQ_LOADED_BANKS];  // bit 0: loaded set b is valid
    nexora_spinlock lock;  // "qtx_equalization_map"
    u64 attempts;        // reads that looked at the values
    u64 loads;           // reads that had to load their values
    qtx_eq_board board;
};
