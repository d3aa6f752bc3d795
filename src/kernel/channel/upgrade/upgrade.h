// Media written by an older generation of the driver: their erase-block map image, found by the
// map load in upgrade mode, and its media event log, replayed only to learn which chips had been
// retired. The map load then ends so that the board is formatted; the format writes the map anew
// with those chips retired again.
//
// An old EB starts with an optional 16-byte prefix (u64 a, u64 b = (a ? ~a : 0) ^ kOldPrefixKey);
// with it the old record starts at byte 64 and its bytes from 64 on are scrambled in software
// with the EB's seed ((a & 0x7FFF) | 0x8000, or 0 for a = 0). The old map image has one of two
// magics, a revision and the two copy EBs; the log follows on pages 1 onward as a stream of
// entities (u32 type = class << 24 | code, u32 length with the header, then the body).
//
// Some older media protect their pages with an 11-bit software code in 240-byte chunks instead of
// the controller's ECC: the first old page read tells them, and their log is read with the
// controller's engine bypassed (raw mode), which a controller reset and a reconfiguration of the
// channel end.
#pragma once
#include "channel/types.h"

struct nexora_channel;
struct qtx_swecc;

#define QTX_OLD_PREFIX_KEY 0x5f624c654163485full
#define QTX_OLD_PREFIX_BYTES 16u
#define QTX_OLD_RECORD_OFFSET 64u
#define QTX_OLD_MAP_MAGIC 0x0123456789abcdefull
#define QTX_OLD_MAP_MAGIC2 0x5aa54b6c47215aa5ull
#define QTX_OLD_MAP_MAGIC2_OFFSET 36u
#define QTX_OLD_MAP_REVISION_OFFSET 8u
#define QTX_OLD_MAP_COPY0_OFFSET 12u
#define QTX_OLD_MAP_COPY1_OFFSET 16u
#define QTX_OLD_MAP_READ_BYTES 288u
// What a probe reads at most: the prefix's 64 bytes and the image.
#define QTX_OLD_MAP_BUFFER_BYTES (QTX_OLD_RECORD_OFFSET + QTX_OLD_MAP_READ_BYTES)

#define QTX_OLD_MEL_END 0xFFFFFFFFu
#define QTX_OLD_MEL_PAGE_END 0x03002121u
#define QTX_OLD_MEL_MIN_ENTITY 8u
#define QTX_OLD_MEL_MAX_ENTITY 2048u
#define QTX_OLD_MEL_ACTION_CLASS 1u

// The 11-bit software ECC of some older media: 240-byte chunks of 224 data bytes.
#define QTX_OLD_11BIT_CHUNK 240u
#define QTX_OLD_11BIT_DATA 224u

enum qtx_old_media_mode : u32 {
    QTX_OLD_MEDIA_UNPROBED = 0,
    QTX_OLD_MEDIA_NORMAL = 1,
    QTX_OLD_MEDIA_11BIT = 2,
};

// Called for each chip an old action retires: the EB and the chip index.
typedef void (*qtx_old_chip_fn)(nexora_channel *chan, u32 eb, u32 chip);

// The start of an EB's page 0 as the old format stored it, `length` bytes into `buffer`,
// descrambled from byte `descramble_from` with the EB's seed: 0 or the read's error.
QTX_API int qtx_upgrade_read_old_page(nexora_channel *chan, u16 eb, u8 *buffer, u32 length, u32 descramble_from);
// Decodes one 240-byte chunk in place: 0, or the decoder's error.
QTX_API int qtx_upgrade_decode_11bit(qtx_swecc *codec, u8 *chunk);
// 0 when the EB holds an old map (the upgrade is then pending and *seed is the EB's old seed),
// -22 when it does not, or the read's error. `buffer` (QTX_OLD_MAP_BUFFER_BYTES) is one the
// channel can transfer into: not on the stack.
QTX_API int qtx_upgrade_probe_old_map(nexora_channel *chan, u16 eb, u16 *seed, u8 *buffer);
// Replays the old map's log into the preserved-chip bitmaps: 0, or the error that ended the
// recovery (the bitmaps then freed, so that no chip is retired from a partly read log; -14 for a
// chunk of 11-bit media that does not decode).
QTX_API int upgrade_process_old_leb_map(nexora_channel *chan, u16 eb, u16 seed);
// Applies one class-1 entity of `length` bytes (header included): 0, or -22 when a record named
// a chip outside the chip tables (the other records still applied).
QTX_API int qtx_mel_old_apply(nexora_channel *chan, const u8 *entity, u32 length, qtx_old_chip_fn fn);
// The stored byte order of an old entity is the host's on a little-endian host: nothing to do.
QTX_API void qtx_mel_old_entity_swab(u8 *entity, u32 length);
QTX_API void qtx_upgrade_mark_preserved(nexora_channel *chan, u32 eb, u32 chip);
QTX_API bool qtx_upgrade_is_preserved(nexora_channel *chan, u32 eb, u32 chip);
QTX_API void qtx_upgrade_free_preserved(nexora_channel *chan);
// The format's first step on an upgraded board: the all-good map, every preserved chip retired
// again through a kind-5 event, both copies written: 0 or the write's error.
QTX_API int qtx_leb_map_write_upgraded(nexora_channel *chan);

// The older media's usage record: the first 248 bytes of an EB, its record at byte 64 (at byte 0
// without the old prefix).
#define QTX_OLD_NVDATA_READ_BYTES 248u
#define QTX_OLD_NVDATA_VALUES 9u
// The newest old usage record on the media, as nine values: origin, update time, physical and
// logical bytes written, physical and logical bytes read, one not used, target time and first
// use. The erase counts of the old headers go into the EB-info table on the way (the average for
// EBs without one). 0, -2 when there is none, -12 without memory.
QTX_API int qtx_upgrade_old_nvdata(nexora_channel *chan, u64 *out);

// The write pipeline's flush when the channel's worker starts: pages of an EB that holds nothing
// are programmed from a zeroed buffer while every pad group is disabled, so that the controller's
// page buffer is run through once and nothing reaches the NAND; then it waits until every flush
// record is complete. 0, -11 (a program failed), -12 without memory, or -22 without a mapped EB
// that holds nothing.
QTX_API int qtx_chan_scan_mapped_ebs(nexora_channel *chan);
