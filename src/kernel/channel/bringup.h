// Channel bring-up: the steps that take a freshly reset controller to a channel the rest of the
// driver can size its tables from. Each step reads the controller through the channel's register
// view and keeps what it finds in the channel record.
//
// Included by record.h for the channel's bring-up words (qtx_board_values, qtx_chan_config).
#pragma once
#include "channel/types.h"

struct nexora_channel;

// What the board bring-up stores in the channel before the channel is configured.
struct qtx_board_values {
    u32 module_config;       // 1 or 2: how the NAND modules are wired; also the module divisor
    u32 bank_limit;          // banks the channel may use, the controller's maximum included (0: no limit)
    u32 block_base;          // first block of the channel's range
    u32 block_count;         // blocks of the range (0: to the end of the part)
    u32 plane_select_high;   // bank configuration bits 5-9 when banks lie above the boundary
    u32 plane_select_low;    // and otherwise
    const u16 *lwl_pages;    // page rows of the last word line to map out
    u32 lwl_count;
};

// The bank probe: ten header words, then a block per bank.
#define QTX_PROBE_RESET_OK 0
#define QTX_PROBE_TIMED_OUT 1
#define QTX_PROBE_PRESENT 2
#define QTX_PROBE_RESPONDING 3
#define QTX_PROBE_PROTECTED 4
#define QTX_PROBE_MATCHING 5
#define QTX_PROBE_BANKS 6
#define QTX_PROBE_PADS 7
#define QTX_PROBE_BANKS_FOUND 8
#define QTX_PROBE_PADS_FOUND 9
#define QTX_PROBE_ID_BYTES 8u

struct qtx_probe_bank {
    u32 present;      // pads without a failure after the reset
    u32 responding;   // some identification byte neither 0x00 nor 0xFF
    u32 protected_;   // status 0x40 or 0x60
    u32 matching;     // identification equal to the reference pad's
    i32 reference;    // -1: none
    u8 id[QTX_PROBE_ID_BYTES][QTX_MAX_TOTAL_PADS];
    u8 status[QTX_MAX_TOTAL_PADS];
};

struct qtx_probe_record {
    u32 header[10];
    qtx_probe_bank bank[QTX_MAX_BANKS];
};

// What bring-up found and set up, besides the geometry.
struct qtx_chan_config {
    u8 initialised;             // the first bring-up set the defaults below
    u8 iface_flags[3];          // NAND interface flags of the third generation
    u8 indirect_timing;
    u8 fw3_feature;
    u8 eq_supported;            // the controller can equalise reads
    u8 eq_on;                   // and bring-up left equalisation on
    u8 cached_reads_allowed;
    u8 paired_mode;             // pages are paired: half of them hold data
    u32 firmware;               // the firmware identity
    u32 max_banks;
    u32 physical_banks;
    u32 pad_group_size;
    u32 pad_group_shift;
    u32 lane_count;
    u32 pad_stride;
    u32 bank_config;            // the bank configuration word as last written
    u32 read_allowance;         // the read pipeline's allowance
    u32 default_packet_type;
    u32 ecc_mode;               // compared with the engine's hardware correction (default 100)
    u8 failed_pads[QTX_CHIP_BITMAP_BYTES];  // bit pad + pads x (plane + planes x bank)
    u8 canonical_id[QTX_PROBE_ID_BYTES];
    qtx_probe_record *probe;
    u16 *page_remap;            // per page of a LEB when last-word-line pages are mapped out
    u32 page_remap_count;
    u32 close_fill_pages;       // extra pages filled when such a LEB is closed
    u32 read_disturb2;
    u32 retention_divisor;
    u32 tuning;
    u32 tuning_scaled;
    u64 size_limit;             // largest transfer in bytes
    u32 default_packet_size;
};

#define QTX_ECC_MODE_DEFAULT 100u
#define QTX_DEFAULT_PACKET_TYPE 144u
#define QTX_BANK_CONFIG_PROBE8 0x400u

// A controller or NAND fault found while bringing the channel up.
#define QTX_BRINGUP_FAULT (-4096)

#define QTX_REG_DATA_PADS 0x0d4u
#define QTX_REG_POWER_CLOCK 0x73cu
#define QTX_REG_HOLDUP_VOLTAGE 0x550u
#define QTX_REG_FEATURES 0x1204u

#define QTX_POWER_GOOD 0x8u
#define QTX_POWER_GOOD2 0x10000u
#define QTX_NAND_CLOCK_LOCKED 0x80000000u

// The hold-up capacitor's raw reading that still carries a power-cut flush.
#define QTX_HOLDUP_RAW_MIN 20928u
#define QTX_HOLDUP_RAW_MAX 27136u

// The pad count the controller may report, once rounded up to whole groups of four.
#define QTX_PADS_ROUNDED_LIMIT 32u

// 0 when the controller sees good power, else QTX_BRINGUP_FAULT (logged).
QTX_API int qtx_chan_power_check(nexora_channel *chan);

// 0 when the NAND clock generator is locked, else QTX_BRINGUP_FAULT (logged).
QTX_API int qtx_chan_clock_lock_check(nexora_channel *chan);

// Decides power-cut flushing from the board's capability (the hold-up voltage when it is 1), then
// strict write flushing (the `strict_sync` parameter, or on exactly when the capability is 1).
QTX_API void qtx_chan_powercut_setup(nexora_channel *chan);

// Data, parity and total pads from the data-pads register and the feature word, into the
// geometry. 0, or -EINVAL (logged) with the geometry untouched for a layout the per-bank tables
// cannot hold or a parity width the driver does not support.
QTX_API int qtx_chan_pad_setup(nexora_channel *chan);

// Brings the channel from a reset controller to its geometry: 0, -EPERM, -EINTR, -ENOMEM,
// -EINVAL or QTX_BRINGUP_FAULT, each refusal logged, nothing of its own left allocated.
QTX_API int qtx_chan_reset_and_configure(nexora_channel *chan);
// The ECC correction registers from the module parameters and the channel's ECC mode value.
QTX_API void qtx_ecc_mode_setup(nexora_channel *chan);
// Resets and identifies every physical bank into the record.
QTX_API void qtx_chan_bank_probe(nexora_channel *chan, qtx_probe_record *rec);
// Pad group enable mask: disables the groups holding a pad set in the bitmap, then reads back.
QTX_API void qtx_bank_mask_apply(nexora_channel *chan, u8 *bitmap);
// The pads of disabled groups, into the bitmap (cleared first).
QTX_API void qtx_bank_read_presence(nexora_channel *chan, u8 *bitmap);
// Clears disabled pads from the bitmap for every bank and plane: 1 when nothing is left.
QTX_API int qtx_bank_mask_clear_disabled(nexora_channel *chan, u8 *bitmap);
QTX_API void qtx_chan_hw_flag_set(nexora_channel *chan, u32 value);
// Frees what bring-up allocated (probe record, remap table, ECC tables and statistics).
QTX_API void qtx_chan_bringup_free(nexora_channel *chan);
