// Log addresses and erase-block geometry: the channel's geometry words, the sizes of LEBs, page
// rows, pages and banks, the conversions between log addresses, page addresses and chips, and
// the span values of NAND reads and programs.
//
// A LEB spans all banks. Its pages are in bank-interleaved order: page p lies on bank
// p mod banks, in page row p div banks. A log-address offset counts data bytes page row after
// page row, and inside a row bank after bank. The per-bank byte figures come from the LEB's
// record in the erase-block map and shrink as chips of the bank are retired.
#pragma once
#include "channel/types.h"

struct nexora_channel;

// The channel's geometry block, as the channel keeps it and the control interface copies it
// out. Filled by the channel bring-up.
struct qtx_chan_geom {
    u32 num_erase_blocks;   // LEB count (its low 16 bits are used)
    u32 planes;             // planes per bank, 1 or 2
    u32 reserved_08[2];
    u32 banks;              // at most 8
    u32 data_pads;          // data pads per bank
    u32 parity_pads;        // parity pads per bank (0 or 1)
    u32 total_pads;         // pads per bank and plane, data and parity, at most 30
    u32 read_retry;         // nonzero when read retry over pads is possible
    u32 pad_bytes;          // bytes one pad transfers per page (span computation)
    u32 bitflip_size;       // ECC chunks counted per bit-flip report
    u32 min_good_pads;      // fewest usable pads a bank may keep
    u32 min_good_data_pads;
    u32 block_num_pages;    // pages of a LEB, all banks counted
    u64 block_max_bytes;    // data bytes of a LEB
    u64 block_max_bytes_raw;
    u32 max_append_media;   // largest media size of one append
    u32 short_eb_pages;     // pages missing from a short erase block
    u32 pad_page_size;      // one pad's physical page
    u32 pad_spare_size;     // and its spare area
    u32 page_size;          // data bytes of one bank's page: the largest transfer of the pool
    u32 page_size_raw;
    u32 split_limit;
    u32 max_append_payload;
    u32 packet_overhead;    // per-packet bytes
    u32 xfer_word;          // bytes of one data-path transfer word
    u32 span_unit;          // divisor of the byte count written to the span registers
    u32 read_align;         // read alignment unit of a bank's row
    u32 sector_size;        // default sector size
    u32 min_page_data;
    u64 min_leb_data;
    u32 reserved_88;
    u32 ecc_correctable;
    u32 ecc_hw_correction;
    u32 ecc_field_m;
    u32 ecc_chunk_size;      // data bytes of an ECC chunk
    u32 ecc_chunk_size_raw;  // media bytes of an ECC chunk
    u32 ecc_parity_bytes;
    u32 ecc_expected_bits;
    // Capacity fractions in hundredths of a percent.
    u32 reduced_write_margin;
    u32 warning_threshold;
    u32 readonly_margin;
    u32 raw_allowance;       // the reserve of the good-pad share
    // The log's range words (qtx_chan_set_limits).
    u32 log_first_offset;    // first data offset of a LEB
    u32 log_end_free;        // bytes kept free at its end
    u32 log_word3;
    u32 log_granule;         // granule of a position
    u32 reserved_c8[2];
};
static_assert(sizeof(qtx_chan_geom) == 208, "geometry block");
static_assert(__builtin_offsetof(qtx_chan_geom, banks) == 16 && __builtin_offsetof(qtx_chan_geom, total_pads) == 28 &&
                  __builtin_offsetof(qtx_chan_geom, block_num_pages) == 52 &&
                  __builtin_offsetof(qtx_chan_geom, block_max_bytes_raw) == 64 &&
                  __builtin_offsetof(qtx_chan_geom, page_size) == 88 &&
                  __builtin_offsetof(qtx_chan_geom, packet_overhead) == 104 &&
                  __builtin_offsetof(qtx_chan_geom, sector_size) == 120 &&
                  __builtin_offsetof(qtx_chan_geom, ecc_correctable) == 140 &&
                  __builtin_offsetof(qtx_chan_geom, ecc_chunk_size) == 152 &&
                  __builtin_offsetof(qtx_chan_geom, ecc_expected_bits) == 164 &&
                  __builtin_offsetof(qtx_chan_geom, raw_allowance) == 180,
              "geometry block offsets as the control interface reads them");

// Checks the geometry words that size and index the channel's tables; -EINVAL (logged) when a
// word is out of range.
QTX_API int qtx_chan_geom_check(nexora_channel *chan);

// ---- sizes; each gives 0 for LEB 65535 and for a LEB without a map record ----
QTX_API u32 qtx_chan_leb_row_bytes(nexora_channel *chan, u16 leb);
QTX_API u32 qtx_chan_leb_bank_bytes(nexora_channel *chan, u16 leb, u32 bank);
QTX_API u32 qtx_chan_eb_phys_index(nexora_channel *chan, u16 leb, u32 page);
QTX_API u32 qtx_chan_leb_bank_raw_bytes(nexora_channel *chan, u16 leb, u32 bank);
QTX_API u32 qtx_chan_leb_bank_span(nexora_channel *chan, u16 leb, u32 page);
QTX_API u32 qtx_chan_leb_plane_mask(nexora_channel *chan, u16 leb, u32 bank);
QTX_API u32 qtx_chan_page_plane_mask(nexora_channel *chan, u16 leb, u32 page);
QTX_API u32 qtx_chan_leb_plane0_span(nexora_channel *chan, u16 leb, u32 bank);
QTX_API u32 qtx_chan_page_plane0_span(nexora_channel *chan, u16 leb, u32 page);
QTX_API u32 qtx_chan_leb_plane0_data(nexora_channel *chan, u16 leb, u32 bank);
QTX_API u32 qtx_chan_leb_spare_pages(nexora_channel *chan, u16 leb, u32 bank, int asked);
QTX_API u32 qtx_chan_leb_used_pages(nexora_channel *chan, u16 leb, u32 bank, int second);
QTX_API u32 qtx_chan_leb_bank_span_part(nexora_channel *chan, u16 leb, u32 bank, int second);
// Pages of the LEB: fewer for a usable short erase block.
QTX_API u32 qtx_chan_leb_page_count(nexora_channel *chan, u16 leb);
// Usable data bytes of the LEB, computed once and cached in its EB-info entry.
QTX_API u32 qtx_chan_leb_pages(nexora_channel *chan, u16 leb);
// Raw bytes of the LEB.
QTX_API u32 qtx_chan_leb_usable_pages(nexora_channel *chan, u16 leb);
// Forgets the cached size; called whenever the LEB's map record changes.
QTX_API void qtx_chan_leb_info_reset(nexora_channel *chan, u16 leb);
QTX_API u32 qtx_chan_pad_count(nexora_channel *chan);

// ---- ECC chunk conversions between data and raw offsets ----
QTX_API u32 qtx_chan_data_to_raw(nexora_channel *chan, u32 data_offset);
QTX_API u32 qtx_chan_raw_to_data(nexora_channel *chan, u32 raw_offset);

// ---- address conversions ----
// Data offset of a log address to (LEB, page, data offset in the page): 0, or -EINVAL for a LEB
// without a map record (whatever the caller: there are no rows to divide by).
QTX_API int qtx_chan_addr_decode(nexora_channel *chan, u64 log_addr, qtx_leb_page_addr *out);
// Decodes, then converts the in-page offset to raw bytes: the raw offset, or -EINVAL.
QTX_API int qtx_chan_addr_bank(nexora_channel *chan, u64 log_addr, qtx_leb_page_addr *out);
QTX_API u32 qtx_chan_page_phys(nexora_channel *chan, u16 leb, u32 page);
QTX_API void qtx_chan_addr_to_phys(nexora_channel *chan, u64 page_addr, qtx_log_addr *out, u32 *page_bytes);
QTX_API void qtx_chan_addr_describe(nexora_channel *chan, u64 raw_page_addr, qtx_log_addr *out);
QTX_API u32 qtx_chan_page_to_phys(nexora_channel *chan, u64 page_addr, qtx_leb_page_addr *out);
QTX_API void qtx_chan_page_from_phys(nexora_channel *chan, u64 page_addr, qtx_leb_page_addr *out);
QTX_API u32 qtx_chan_page_group_index(nexora_channel *chan, u64 page_addr);
QTX_API void qtx_chan_set_limits(nexora_channel *chan, u64 first, u64 second);

// ---- walking ----
QTX_API int qtx_chan_addr_add_check(nexora_channel *chan, qtx_log_addr *addr, u32 n);
QTX_API int qtx_chan_page_next(nexora_channel *chan, qtx_leb_page_addr *addr);
QTX_API int qtx_chan_page_addr_advance(nexora_channel *chan, qtx_leb_page_addr *addr, u32 n);
QTX_API int qtx_chan_page_addr_advance_raw(nexora_channel *chan, qtx_leb_page_addr *addr, u32 n);

// The chip that holds raw byte `chunk` of a page (counted from the address's offset), with the
// bank's parity pad in place of `substitute_pad`; QTX_CHIP_NONE when the page or its bank has no
// usable chip there. The chunk row is stored when asked.
#define QTX_CHIP_NONE 0xFFFFFFFFu
QTX_API u32 qtx_chan_addr_advance(nexora_channel *chan, u64 page_addr, u32 chunk, u32 substitute_pad, u32 *chunk_row);

// Moves a log position forward by count units (the unit size is the descriptor's fourth word),
// crossing LEBs through the client's next-LEB operation (-25 without one).
QTX_API int qtx_chan_log_pos_advance(nexora_channel *chan, const u32 *unit, qtx_log_addr *pos, u32 count);

// ---- span values of NAND reads and programs ----
#define QTX_REG_READ_SPAN 5464u
#define QTX_REG_READ_MASK 5512u
#define QTX_REG_READ_SLOT 5516u
#define QTX_REG_PROGRAM_SPAN 5448u
#define QTX_REG_PROGRAM_MASK 5504u
#define QTX_REG_PROGRAM_PARITY 5508u

struct qtx_reg_write {
    u32 reg;  // byte offset in the channel's register window
    u32 value;
};
struct qtx_span_writes {
    u32 count;
    qtx_reg_write w[3 * QTX_MAX_PLANES];
};

// The register writes a bank read of `length` raw bytes from the page address needs, in queue
// order, and the byte and skip counts per plane. With `last` set, a plane that ends the read asks
// for a bit-flip report, and the channel's report sequence advances for it. 0, or -EINVAL for a
// page without a map record.
QTX_API int qtx_nand_read_spans(nexora_channel *chan, u64 page_addr, u32 length, u32 *bytes, u32 *skips,
                                      int last, qtx_span_writes *out);
// The register writes of a page program of the LEB's page, and the byte count per plane.
QTX_API int qtx_nand_program_spans(nexora_channel *chan, u16 leb, u32 page, u32 *bytes, qtx_span_writes *out);
