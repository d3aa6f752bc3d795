// NAND bank commands: the registers of the NAND controller block that command ring entries
// address, the bank command word and its report bit, the NAND address cycles of every plane
// mode, the erase and program builders, and the direct NAND access used before the rings run.
//
// Included by record.h for the channel's NAND words (qtx_nand_chan).
#pragma once
#include "channel/types.h"

struct nexora_channel;
struct pellark_request;

// ---- registers of the NAND controller block ----
#define QTX_NAND_READ_LEN0 0x180u
#define QTX_NAND_READ_LEN1 0x184u
#define QTX_NAND_MASK_PLANE0 0x18cu  // plane 0 of a two-plane bank command
#define QTX_NAND_BANK_CMD 0x190u
#define QTX_NAND_MASK 0x194u         // single plane, or plane 1 of a two-plane command
#define QTX_NAND_ADDR_CYCLE(bank) (0x910u + 32u * (bank) + 0xcu)
#define QTX_NAND_PROGRAM_CMD 0xd00u
#define QTX_NAND_PROGRAM_LEN0 0xd04u
#define QTX_NAND_PROGRAM_LEN1 0xd08u
#define QTX_NAND_PROGRAM_MARK 0xd0cu
#define QTX_NAND_PROGRAM_MASK 0xdb8u         // single plane, or plane 1
#define QTX_NAND_PROGRAM_MASK_PLANE0 0xdbcu
#define QTX_NAND_PROGRAM_ROW(i) (0xdc0u + 4u * (i))  // i = 3 x plane + cycle
#define QTX_NAND_PROGRAM_MARK_VALUE 55u
#define QTX_NAND_EQ_BANK 0x1820u    // the bank the staged equalisation values belong to
#define QTX_NAND_EQ_VALUES 0x1824u  // + 4 x (pad / 4), pad in byte lane pad mod 4

// Bank-caching mode word bits: after new values the page's row address follows (with two zero
// cycles first when ZEROS is set too).
#define QTX_EQ_MODE_ROW 0x20000000u
#define QTX_EQ_MODE_ZEROS 0x40000000u

// Direct access.
#define QTX_NAND_DIRECT_ENABLE 0x1780u
#define QTX_NAND_DIRECT_CONTROL 0x1784u
#define QTX_NAND_DIRECT_DATA 0x1788u  // + 4 x (pad / 4), byte lane pad mod 4

// ---- bank command words (bank in bits 28-31) ----
#define QTX_BANK_CMD_REPORT 0x10u
#define QTX_BANK_CMD_LOAD_EQ 0x7e07c0du
#define QTX_BANK_CMD_READ 0x7e07c00u
#define QTX_BANK_CMD_READ_CACHED 0x7e07c08u
#define QTX_BANK_CMD_READ_2PLANE 0x7e07c05u
#define QTX_BANK_CMD_ERASE 0x7effff3u
#define QTX_BANK_CMD_ERASE_2PLANE 0x7effff7u
#define QTX_BANK_CMD_SEQUENCE 0x7effffbu
#define QTX_BANK_CMD_RESET 0x7cffff2u
#define QTX_PROGRAM_CMD 0x7effff0u
#define QTX_PROGRAM_CMD_2PLANE 0x7effff6u
#define QTX_PROGRAM_OP_CACHED 0xeu
#define QTX_PROGRAM_OP 0x1u

// A read asks its bank for a count report once more than this many commands went out on the
// bank since its last report.
#define QTX_READ_REPORT_GAP 50u

// Operation states of a bank.
#define QTX_BANK_IDLE 0u
#define QTX_BANK_PROGRAM 1u
#define QTX_BANK_ERASE 3u

struct qtx_nand_bank {
    u32 issued;        // commands issued
    u32 reported;      // issued count at the last command with the report bit
    u32 completed;     // from the completion ring
    u32 op_state;      // QTX_BANK_*
    u8 has_read;       // the bank read a page since bring-up
    u16 last_leb;      // the bank's last read
    u32 last_page;
    u32 last_plane;
};

// The NAND words of a channel: set by bring-up and by the part support.
struct qtx_nand_chan {
    u32 page_addr_bits;    // row-address bits of a page within its block
    u32 extra_row_bits;
    u32 page_shift;        // log2 of the bank count
    u32 block_base;        // added to every LEB
    u32 cs_boundary;       // banks at or above it select the second chip
    u32 cs_bit;            // ORed into their row addresses
    u32 plane_mode;        // 0 single plane; 1, 2, 3 two-plane command families
    u8 paired_pages;       // the page hook applies
    u32 (*block_hook)(nexora_channel *chan, u32 block);  // a block's first row address
    u32 (*page_hook)(nexora_channel *chan, u32 row);
    u8 cached_reads;       // a bank re-reading its last page skips the array read
    u8 column_reads;       // the controller can do column-only reads
    u8 ext_read_stats;     // the controller has extended read statistics
    u32 read_disturb;      // reads of an EB's bank that ask for its reclaim (0: never)
    u32 ecc_chunk;         // ECC chunks read so far
    u32 cycles;            // address cycles queued since the last bank command
    u32 last_read_bank;
    qtx_nand_bank bank[QTX_MAX_BANKS];
};

// What a page program counts against: the resources of the flush record that opens the page.
struct qtx_flush_res {
    u8 cached;                       // the request that opened the record is a cached program
    u32 used_cmd;                    // "bank NAND command" resources of the bank used
    u32 used_param;                  // "bank NAND param"
    u32 allowed_cmd;
    u32 allowed_param;
    u32 bank_count;                  // the bank's issued count after the sequence marker
    u32 bank;
};

// Queue a bank's pad enable masks.
QTX_API void qtx_pad_mask_write(nexora_channel *chan, u32 mask);
QTX_API void qtx_pad_mask_write2(nexora_channel *chan, u32 mask0, u32 mask1);

// The NAND row address of a LEB's block on a plane (0 or 1) and a page, on a bank, without the
// chip-select bit; and the same with it.
QTX_API u32 qtx_nand_row_plain(nexora_channel *chan, u16 leb, u32 plane, u32 page);
QTX_API u32 qtx_nand_row(nexora_channel *chan, u16 leb, u32 plane, u32 page, u32 bank);

QTX_API void qtx_nand_addr_cycles(nexora_channel *chan, u32 col_a, u32 col_b, u16 leb, u32 page, u32 bank,
                                  int with_cols, int with_a, int with_b, int to_staging);
QTX_API void qtx_nand_addr_cycles_pm2(nexora_channel *chan, u32 col_a, u32 col_b, u16 leb, u32 page, u32 bank);
QTX_API void qtx_nand_addr_cycles_pm3(nexora_channel *chan, u32 col_a, u32 col_b, u16 leb, u32 page, u32 bank);

// Counts a bank command of the request (may be null) and gives the word with the report bit as
// the rule wants it: `always` for erases, programs and sequence points, else only when more
// than QTX_READ_REPORT_GAP commands went out on the bank since its last report.
QTX_API u32 qtx_bank_cmd_count(nexora_channel *chan, pellark_request *req, u32 bank, u32 word, int always);

QTX_API void qtx_nand_erase_build(nexora_channel *chan, pellark_request *req, u16 leb);
QTX_API void qtx_bank_sequence_point(nexora_channel *chan, pellark_request *req, u32 bank);
// Queue the read of `raw` bytes of one page from the page address (qtx_leb_page_addr, offset in
// raw bytes). 0, or -EINVAL for a page without a map record (nothing is queued then).
QTX_API int qtx_nand_read_build(nexora_channel *chan, pellark_request *req, u64 page_addr, u32 raw);
// Page address: LEB in bits 0-15, page in bits 16-31. 0, or -EINVAL for a page without a map
// record (nothing is queued then).
QTX_API int qtx_nand_program_build(nexora_channel *chan, qtx_flush_res *rec, u32 page_addr);
QTX_API void qtx_program_sequence_mark(nexora_channel *chan, qtx_flush_res *rec);

// ---- direct NAND access (bring-up and part set-up only); banks are numbered from 1 ----
QTX_API void qtx_nand_direct_enable(nexora_channel *chan, int on);
QTX_API void qtx_nand_direct_cmd(nexora_channel *chan, u32 bank1, u8 cmd);
QTX_API void qtx_nand_direct_addr(nexora_channel *chan, u32 bank1, u8 addr);
QTX_API void qtx_nand_direct_write(nexora_channel *chan, u32 bank1, u8 data);
QTX_API void qtx_nand_direct_read_cycle(nexora_channel *chan, u32 bank1);
// The byte a read cycle left for a pad.
QTX_API u8 qtx_nand_direct_data(nexora_channel *chan, u32 pad);
QTX_API int qtx_nand_get_feature(nexora_channel *chan, u8 feature, u8 *out);
QTX_API int qtx_nand_set_feature_all(nexora_channel *chan, u8 feature, u8 param);
