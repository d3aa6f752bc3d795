// The erase-block map ("LEB map"): one record per erase block saying which chips of the EB may
// still be used, its scrambler seed and mode, whether it is retired or holds a copy of the map,
// and the per-bank byte figures that address translation walks. Every path that touches an EB
// asks the map first whether the EB is usable.
#pragma once
#include "channel/types.h"
#include "devkit/sync.h"

struct nexora_channel;
struct qtx_swecc;

#define QTX_LEBMAP_COPIES 2u
#define QTX_LEBMAP_IMAGE_BYTES 32872u
#define QTX_LEBMAP_IMAGE_USER_OFFSET 104u
#define QTX_LEBMAP_IMAGE_USER_BYTES 32768u
#define QTX_LEBMAP_IMAGE_BUF_BYTES (QTX_LEBMAP_COPIES * QTX_LEBMAP_IMAGE_BYTES)
#define QTX_MEL_BLOCK_BYTES 8192u
#define QTX_MEL_BLOCK_DATA 8176u

#define QTX_NO_PARITY_PAD 0xFFFFFFFFu

// Record states.
#define QTX_LEB_IN_SERVICE 0
#define QTX_LEB_MAP_COPY 1
#define QTX_LEB_RETIRED 2

// Record flags.
#define QTX_LEBF_HEADER_BAD 0x1u
#define QTX_LEBF_SCRAMBLE_MODE1 0x2u
#define QTX_LEBF_SCRAMBLE_MODE2 0x4u

struct qtx_lebmap_record {
    u16 seed;                                        // scrambler seed (0 = none)
    u32 chip_mask[QTX_MAX_BANKS][QTX_MAX_PLANES];    // pads found usable on that plane
    u32 parity_pad[QTX_MAX_BANKS];                   // QTX_NO_PARITY_PAD without parity pads
    u32 data_mask[QTX_MAX_BANKS];                    // usable pads less the parity pad
    u32 usable_mask[QTX_MAX_BANKS];                  // pads usable on every plane
    u8 state;                                        // QTX_LEB_IN_SERVICE, _MAP_COPY, _RETIRED
    u8 flags;                                        // QTX_LEBF_*
    u32 raw_bytes[QTX_MAX_BANKS];                    // raw bytes per page row of the bank
    u32 data_bytes[QTX_MAX_BANKS];                   // data bytes per page row of the bank
    u32 span[QTX_MAX_BANKS][QTX_MAX_PLANES];         // raw bytes of the row on each plane
};

// A block of the in-memory media event log.
struct qtx_mel_block {
    qtx_mel_block *next;
    u32 used;
    u8 data[QTX_MEL_BLOCK_DATA];
};
static_assert(sizeof(qtx_mel_block) == QTX_MEL_BLOCK_BYTES, "log blocks are 8 KiB");

struct qtx_lebmap_cursor {
    qtx_mel_block *block;
    u32 offset;
};

struct qtx_lebmap {
    u32 chips_per_bank;  // total pads x planes
    u32 total_pads;
    u32 banks;
    u32 planes;
    u32 eb_count;
    u8 rewrite_needed[QTX_LEBMAP_COPIES];
    u32 copy_valid[QTX_LEBMAP_COPIES];
    qtx_leb_page_addr copy_pos[QTX_LEBMAP_COPIES];  // the copy's EB (0xFFFF: none), next page row
    u8 *image;                                     // the two last written images, copy 0 first
    qtx_mel_block mel;                             // first block of the log
    qtx_mel_block *pool_free;                      // free 8 KiB blocks of the preallocated pool
    u8 *pool_mem;
    u64 pool_bytes;
    u8 *page_buf;
    u8 *verify_buf;
    u32 page_buf_bytes;
    qtx_lebmap_cursor cursor[QTX_LEBMAP_COPIES];
    u8 write_deferred;
    nexora_mutex mutex;  // "qtx_iemh"
    // "qtx_mel_apply": the log's block chain and counts, and the records' states and usable masks
    // as action entities change them. Completion adds entities under it without the mutex.
    nexora_spinlock mel_lock;
    qtx_swecc *mac;      // codec of the EB header chunk
    u32 counter_entities;
    u32 entities;
    u32 record_count;    // records allocated
    u64 alloc_bytes;
    qtx_lebmap_record *records;  // indexed by EB number; the end of the same allocation
};

QTX_API int qtx_lebmap_alloc(nexora_channel *chan);
QTX_API void qtx_lebmap_free(nexora_channel *chan);
QTX_API void qtx_lebmap_rebuild_summary(nexora_channel *chan);

// Recomputes one bank's derived fields of a record from its chip masks and seed.
QTX_API void qtx_leb_compute_geometry(nexora_channel *chan, u32 bank, u16 eb, qtx_lebmap_record *rec);
QTX_API void qtx_lebmap_update_leb(nexora_channel *chan, u32 bank, u16 eb);
QTX_API void qtx_leb_reset_stats(nexora_channel *chan, u16 eb);
QTX_API u32 qtx_leb_span_round(u32 bytes, u32 chunk, u32 unit);

// Accessors: an EB at or past the EB count, or a bank past the map's banks, gives 0 (or null).
QTX_API qtx_lebmap_record *qtx_lebmap_get_record(nexora_channel *chan, u16 eb);
QTX_API u32 qtx_lebmap_plane_mask(nexora_channel *chan, u16 eb, u32 bank);
QTX_API u32 qtx_lebmap_plane0_span(nexora_channel *chan, u16 eb, u32 bank);
QTX_API u32 qtx_lebmap_plane_span(nexora_channel *chan, u16 eb, u32 bank, u32 plane);
QTX_API u32 qtx_lebmap_usable_mask(nexora_channel *chan, u16 eb, u32 bank);
QTX_API u32 qtx_lebmap_bank_raw_bytes(nexora_channel *chan, u16 eb, u32 bank);
QTX_API u32 qtx_lebmap_bank_data_bytes(nexora_channel *chan, u16 eb, u32 bank);
QTX_API u32 qtx_lebmap_raw_bytes(nexora_channel *chan, u16 eb);
QTX_API u32 qtx_lebmap_data_bytes(nexora_channel *chan, u16 eb);
QTX_API u32 qtx_lebmap_parity_pad(nexora_channel *chan, u16 eb, u32 bank);
QTX_API int qtx_lebmap_get_image(nexora_channel *chan, void *buffer);

QTX_API int qtx_leb_is_mapped(nexora_channel *chan, u16 eb);
// 1 for an EB holding a map copy, 2 for an EB without a record, else the record's state: only 0
// means the EB may hold data.
QTX_API int qtx_leb_is_unusable(nexora_channel *chan, u16 eb);
QTX_API u32 qtx_lebmap_count_usable(qtx_lebmap *map, u16 first, u32 count);
QTX_API u16 qtx_lebmap_count_in_service(nexora_channel *chan, u16 first, u32 count, u32 *usable, u32 *long_ebs);
// The share of good pads in percent, against the channel's reserve: 0, or -2 without EBs.
QTX_API int qtx_leb_info(nexora_channel *chan, int *percent);
// Both planes of a pad name the same chip.
QTX_API u32 qtx_chip_fold_plane(nexora_channel *chan, u32 chip);

// The page buffers: a take empties the slot, so a second taker gets none.
QTX_API void *qtx_lebmap_take_page_buf(qtx_lebmap *map);
QTX_API void qtx_lebmap_return_page_buf(qtx_lebmap *map, void *buf);
QTX_API void *qtx_lebmap_take_verify_buf(qtx_lebmap *map);
QTX_API void qtx_lebmap_return_verify_buf(qtx_lebmap *map, void *buf);

// Empties the in-memory media event log: blocks go back to the pool or the heap, both append
// cursors and both counts are reset.
QTX_API void qtx_mel_free_entities(qtx_lebmap *map, int to_pool);
