// The validity bitmap of a log: one valid bit per packet, kept in the log's sparse bit array whose
// leaves are metadata blocks, the valid count of every LEB, and the LEB information records that
// carry the counts and a few EB-info figures through a checkpoint.
//
// LEB L's bits start at L x B, B being the data packets per LEB (D) rounded up to whole bitmap
// blocks of 32768 bits, so that every LEB owns K = B / 32768 blocks of its own: block k of L is
// the metadata block at QTX_MBLK_VBM_LEAVES + L x K + k. A LEB's information record lies in the
// block QTX_MBLK_LEB_RECORDS + L / (4096 / R), R bytes from (L mod (4096 / R)) x R.
#pragma once
#include "devkit/types.h"
#include "host/types.h"
#include "store/log/log.h"

#define QTX_VBM_BLOCK_BITS 32768u
#define QTX_VBM_BLOCK_BYTES 4096u
#define QTX_VBM_CACHE_BITS_PER_BLOCK 8192u  // packet states: two a byte

// Regions of metadata blocks the bitmap registers with the cache.
#define QTX_VBM_REGION_RECORDS 0
#define QTX_VBM_REGION_BITMAP 1
#define QTX_VBM_REGION_CACHE_BITS 2
#define QTX_VBM_REGION_OPTION 8u
#define QTX_VBM_REGION_OPTION_PREALLOC 72u

#define QTX_LEB_INFO_MAGIC 0x43C0FFEEu
#define QTX_LEB_INFO_BYTES 72u
#define QTX_LEB_INFO_CACHE_BYTES (QTX_LEB_INFO_BYTES + 128u)
#define QTX_LEB_INFO_BANKS 8u

// Update modes of qtx_vbm_update.
#define QTX_VBM_CLEAR 0
#define QTX_VBM_SET 1

struct qtx_vbm {
    qtx_log *log;              // set last by init: a vbm without it is not set up
    u16 first_leb;
    u16 leb_count;
    u64 bit_stride;            // B
    u32 blocks_per_leb;        // K
    u32 cache_blocks_per_leb;  // C: packet-state blocks, cache format only
    u32 record_bytes;          // R
    u32 records_per_block;     // 4096 / R
    u32 note_packets;          // W: a VBM note's length in packets
};

// The first 72 bytes of a LEB information record, little-endian; in cache format the LEB's
// 128-byte digest follows.
struct qtx_leb_info_record {
    u32 magic;                // QTX_LEB_INFO_MAGIC
    u32 valid_max;            // the larger of the valid count and the count at close
    u32 valid;
    u32 erase_count;          // EB-info entry
    u32 header_time;          // EB-info write time
    u32 word_a;               // the EB-info word after the write time
    u64 note_pos;             // newest LEB-ready note
    u64 vbm_note_pos;         // the LEB's VBM note sequence position
    u32 read_count[QTX_LEB_INFO_BANKS];  // EB-info per-bank read counts
};
static_assert(sizeof(qtx_leb_info_record) == QTX_LEB_INFO_BYTES, "LEB information record");
static_assert(__builtin_offsetof(qtx_leb_info_record, valid) == 8 &&
                  __builtin_offsetof(qtx_leb_info_record, word_a) == 20 &&
                  __builtin_offsetof(qtx_leb_info_record, note_pos) == 24 &&
                  __builtin_offsetof(qtx_leb_info_record, vbm_note_pos) == 32 &&
                  __builtin_offsetof(qtx_leb_info_record, read_count) == 40,
              "LEB information record layout");

// Computes the figures and registers the regions (preallocating their blocks when the channel
// preallocates): 0 or the registration's error.
QTX_API int qtx_vbm_init(qtx_vbm *vbm, qtx_log *log, u16 first_leb, u16 leb_count);
QTX_API int qtx_vbm_destroy(qtx_vbm *vbm);

// The log's sparse bit array over all channel LEBs, its leaves the bitmap blocks: 0 or the
// array's error.
QTX_API int qtx_vbm_create_bitmap(qtx_log *log);

// Splits a position read from the media into its LEB and packet: 0, or -ERANGE (logged) for a
// value below 16 or one whose LEB is past the channel's LEBs, which the 16-bit LEB number would
// otherwise wrap onto a LEB that exists.
QTX_API int qtx_vbm_position_split(qtx_log *log, qtx_log_position pos, u16 *leb, u32 *packet);

// Sets (mode QTX_VBM_SET) or clears n valid bits from a packet of a LEB, going on at packet 0 of
// the following ring LEBs, and moves each LEB's valid count by the bits of its part; the update
// ends quietly where the ring ends. Every part is checked against its LEB's packets and the array
// before a bit changes: a part that does not fit ends the update with -ERANGE and changes nothing
// of that LEB. -EINVAL without a bitmap.
QTX_API int qtx_vbm_update(qtx_log *log, int mode, u16 leb, u32 packet, u32 n);
QTX_API int qtx_vbm_set_bits(qtx_log *log, u16 leb, u32 packet, u32 n);
QTX_API int qtx_vbm_clear_bits(qtx_log *log, u16 leb, u32 packet, u32 n);
// 1 or 0, or -ERANGE / -EINVAL as above.
QTX_API int qtx_vbm_test_bit(qtx_log *log, u16 leb, u32 packet);

// Sets n bits inside one LEB and adds n to its valid count, taking no lock (the attach-time
// rebuild owns the log): 0, or -ERANGE / -EINVAL as above.
QTX_API int qtx_vbm_add_valid_run(qtx_log *log, u16 leb, u32 packet, u32 n);
// Moves *packet to the first valid packet at or after it before end (end is cut to the LEB's
// packets) and gives the run of valid packets there, at most min(end - *packet, max); max itself
// when max < 2; 0 when no packet before end is valid or the LEB is none of the log's.
QTX_API u32 qtx_vbm_find_run(qtx_log *log, u16 leb, u32 *packet, u32 end, u32 max);
// The first word of bitmap block k of a LEB: 0, or -ERANGE for a block the LEB does not own.
QTX_API int qtx_vbm_word_ptr(qtx_log *log, u16 leb, u32 k, u32 **pointer);

// Zeroes the LEB's K bitmap blocks, stopping at the first failure (-ENOENT: a block is missing).
QTX_API int qtx_vbm_drop_leb_blocks(qtx_log *log, u16 leb);
// The LEB's counts, digest, bits and (cache format) packet states back to nothing: 0, -ERANGE for
// a LEB outside the channel, or the first failure of the blocks.
QTX_API int qtx_vbm_reset_leb(qtx_vbm *vbm, u16 leb);
QTX_API int qtx_vbm_reset_all(qtx_vbm *vbm);
QTX_API int qtx_vbm_reset_hook(qtx_vbm *vbm);

QTX_API int qtx_vbm_leb_info_addr(qtx_vbm *vbm, u16 leb, u64 *address, u32 *offset);
// Writes every LEB's record into its block, creating the block when absent: 0, or 1 when a block
// cannot be had.
QTX_API int qtx_vbm_save_leb_info(qtx_vbm *vbm);
// Restores every LEB from its record once all records are found whole: 1 when a block is missing,
// -EIO when a record lacks the magic; in both cases no LEB is restored.
QTX_API int qtx_vbm_load_leb_info(qtx_vbm *vbm);
