// NAND part identification: the five READ ID bytes turned into the channel's chip parameters
// (known parts, and the generic decoding of makers that encode their geometry in the ID), the
// part timing table, the features a part needs, and the NAND clock generator.
//
// Included by record.h for the channel's part words (qtx_nand_ident).
#pragma once
#include "devkit/types.h"

struct nexora_channel;

// Manufacturer codes.
#define QTX_NAND_MAKER_MICRON 0x2Cu
#define QTX_NAND_MAKER_INTEL 0x89u
#define QTX_NAND_MAKER_TOSHIBA 0x98u
#define QTX_NAND_MAKER_HYNIX 0xADu
#define QTX_NAND_MAKER_SAMSUNG 0xECu
#define QTX_NAND_MAKER_OTHER 0x45u

#define QTX_NAND_ID_BYTES 5u
#define QTX_NAND_UNSUPPORTED (-1024)
#define QTX_OPTION_NONE 0xFFFFFFFFu

// Registers of the NAND controller block.
#define QTX_NAND_BUS_MODE 128u
#define QTX_NAND_CTL_CLOCK 0x1230u
#define QTX_NAND_NAND_CLOCK 0x1234u
#define QTX_NAND_CTL_VERSION 0x1224u
#define QTX_NAND_CLOCK_MODE 5632u
#define QTX_NAND_DRP_CMD 5640u
#define QTX_NAND_DRP_STATUS 5644u

#define QTX_NAND_DEFAULT_CLOCK_HZ 125000000u
#define QTX_CTL_DEFAULT_CLOCK_HZ 200000000u

// A row of the part timing table (44 bytes as the table is laid out).
struct qtx_nand_part {
    u8 id[QTX_NAND_ID_BYTES];
    u8 zero[3];
    u32 kind;  // 0 or 1; 2 ends the table
    u32 t_read, t_prog, t_erase, status_wait, t_stat;
    u32 read_timeout, program_timeout, erase_timeout;  // ns
};
static_assert(sizeof(qtx_nand_part) == 44, "part table rows are 44 bytes");

#define QTX_NAND_PARTS 37u
extern "C" const qtx_nand_part qtx_nand_parts[QTX_NAND_PARTS];

// Identification flags: the maker group whose checks ended identification.
#define QTX_IDENT_MICRON 0x1u
#define QTX_IDENT_INTEL 0x2u
#define QTX_IDENT_TOSHIBA 0x4u
#define QTX_IDENT_SAMSUNG 0x8u
#define QTX_IDENT_HYNIX 0x10u
#define QTX_IDENT_OTHER 0x20u
#define QTX_IDENT_FEATURE_FAILED 0x100u

// An interface timing record: byte fields in clock ticks, nanosecond fields converted when
// programmed (qtx_nand_sync_cycles), and the bus hold.
struct qtx_nand_timing {
    u32 mode;
    u8 tread_hi, tread_lo, tread00;
    u8 twrite_hi, twrite_lo;
    u8 tcmd_hi, tcmd00, tcmd_lo;
    u8 taddr_hi, taddr_lo;
    u8 tce, tce2;
    u8 tccs, tadl;
    u8 tsel[3];   // bits 0, 4, 8
    u8 tdbsy;
    u8 tcad;      // bits 0-2
    u8 tmisc[3];  // bits 16, 8, 0
    u16 tdelay1_ns, tfeat_ns, tadl_sync_ns, twrite0_ns, twrite1_ns;
    u32 bus_hold;
};
static_assert(sizeof(qtx_nand_timing) == 40, "timing records are 40 bytes");

#define QTX_NAND_IFACE_MODES 3u

struct qtx_nand_ident {
    // Inputs, set before identification by the bring-up from the board and the tunables.
    u32 slc_option;         // QTX_OPTION_NONE when the board gives none
    u32 two_plane_option;   // from the manufacturing record
    u8 two_plane_tunable;   // default on
    u32 page_buffer_bytes;  // the controller's page buffer
    u32 pad_count;          // the channel's pad-count word
    u8 sync_capable;        // the channel can run a synchronous bus
    u8 raw_map_recovery;    // raw map recovery is running: feature 0x92 stays as it is
    u32 turbo_boost;        // QTX_OPTION_NONE when unset
    u32 board_period_ps, board_phase_ps, board_divider;  // 0 / QTX_OPTION_NONE: none
    u32 tune_period_ps, tune_phase_ps;                   // QTX_OPTION_NONE: none
    u8 clock_programmable;
    u8 half_phase;
    u8 command_timeouts;    // program the command time-outs too

    // What identification found.
    u8 id[QTX_NAND_ID_BYTES];
    u32 maker;
    u32 page_size, spare_size, pad_page_bytes;  // per pad
    u32 page_bits;          // pages per EB as a power of two
    u32 block_bits;
    u32 dies;
    u32 planes;
    u32 plane_mode;
    u32 blocks_per_plane;
    u32 default_row;
    const qtx_nand_part *part;  // the timing row of the table
    qtx_nand_part row;          // the channel's copy of it, which the timing tunables change
    u32 period_ps, phase_ps, divider;
    u8 paired_pages, multi_level, sync_mode;
    u32 gap, gap_offset;    // block-gap mapping: 0 for none
    u32 chip_error_threshold;
    u32 iface_mode;         // 0 asynchronous, 1 toggle DDR, 2 ONFi NV-DDR
    u32 width[2];
    u32 sync_delay[2];
    u32 nand_clock_hz, ctl_clock_hz;
    u32 flags;              // QTX_IDENT_*
    qtx_nand_timing timing[QTX_NAND_IFACE_MODES];
    u32 bus_hold;           // as programmed
};

// The part's row of the timing table, or the default row of the kind.
QTX_API const qtx_nand_part *qtx_nand_part_lookup(const u8 *id, u32 default_row);
QTX_API void qtx_nand_part_select(nexora_channel *chan, u32 default_row);

// 0 when the part is supported and set up; QTX_NAND_UNSUPPORTED otherwise.
QTX_API int qtx_nand_identify(nexora_channel *chan, const u8 *id);

// The timing tunables: every byte and time value of the active interface record, and the first
// five values of the timing row (tREAD, tPROG, tERASE, status wait, tSTAT, in ns). A field left
// all ones (the initial value) overrides nothing.
struct qtx_nand_timing_tunables {
    qtx_nand_timing record;
    u32 row[5];
};
extern "C" qtx_nand_timing_tunables qtx_nand_timing_tune;
// Every field back to all ones.
QTX_API void qtx_nand_timing_tune_clear(void);

QTX_API void qtx_nand_timing_defaults(nexora_channel *chan);
// Applies the tunables that are set to the active record and to the first five values of the
// channel's timing row.
QTX_API void qtx_nand_timing_overrides(nexora_channel *chan);
// Programs the record of the interface mode and the part's timing row.
QTX_API void qtx_nand_timing_apply(nexora_channel *chan);
// Prints the timing as programmed; `width` is the bytes the bus moves per cycle.
QTX_API void qtx_nand_timing_print(nexora_channel *chan, u32 width);

QTX_API u32 qtx_nand_paired_page(u32 page, u32 pages_per_eb, int which);
QTX_API u32 qtx_nand_block_remap(nexora_channel *chan, u32 block);
QTX_API u32 qtx_nand_sync_cycles(u32 ns, u32 clock_hz);

// 1 when the value reads back equal.
QTX_API int qtx_nand_set_feature(nexora_channel *chan, u8 feature, u8 value);
QTX_API int qtx_nand_onfi_setup(nexora_channel *chan);
QTX_API int qtx_nand_toggle_setup(nexora_channel *chan);
QTX_API int qtx_nand_clock_setup(nexora_channel *chan);

// What clock programming computed, when asked for it instead of programming.
struct qtx_clock_settings {
    u32 period, phase, flag, low, high, odd, q_ns, q_eighths, d_ns, d_eighths;
};
// 1 on success, 0 on a refused or failed programming.
QTX_API int qtx_nand_clock_program(nexora_channel *chan, u32 period_ps, u32 phase_ps, u32 divider, int flag,
                                   qtx_clock_settings *out);
