// The media event log: the channel's history of what went wrong with its flash, a stream of typed
// entities kept in memory in 8 KiB blocks and stored with the erase-block map. Its action entities
// are the only way a chip or an EB leaves service, and they are applied again every time the log
// is read back, so a retirement survives a restart.
//
// An entity is a u16 type (class in the high byte), a u16 length (header included) and its body,
// little-endian, stored without gaps; type 0xFFFF (erased flash) ends a stored stream.
#pragma once
#include "channel/lebmap.h"
#include "channel/types.h"

struct nexora_channel;

#define QTX_MEL_CHIP_ERRORS 0x0001u   // u16 EB, u32 n, n x {u16 chip, u16 EB, u32 level}
#define QTX_MEL_ECC_LIST 0x0005u      // u16 EB, 8-byte tag, 8-byte tag, u32 n, n x {u16 chip, u16 value}
#define QTX_MEL_COUNTERS 0x0006u      // u64 seconds, u32 SBEU, u32 SBEU-F, u32 MBEU
#define QTX_MEL_RETIRE_EB 0x0101u     // u16 EB
#define QTX_MEL_RETIRE_CHIPS 0x0102u  // u16 EB, 60-byte chip bitmap
#define QTX_MEL_ERASE_COUNT 0x0201u   // u64
#define QTX_MEL_WRITTEN 0x0202u       // u64 GiB written by the channel
#define QTX_MEL_TIME 0x0203u          // u64 wall-clock seconds
#define QTX_MEL_PAGE_END 0x0321u      // u32 entity count; only on the flash
#define QTX_MEL_END 0xFFFFu

#define QTX_MEL_HEADER_BYTES 4u
#define QTX_MEL_MIN_BYTES 4u
#define QTX_MEL_MAX_BYTES 3850u
#define QTX_MEL_PAGE_END_BYTES 8u
#define QTX_MEL_COUNTER_LIMIT 1000u

// Entities follow each other without gaps, so an entity may start at any byte.
struct __attribute__((packed)) qtx_mel_entity {
    u16 type;
    u16 length;
    u8 body[];
};

// The record an ECC event arrives in (a control command copies it from user space).
#define QTX_ECC_EVENT_BYTES 1016u
struct qtx_ecc_event {
    u32 eb;
    u32 kind;  // 1, 2, 3, 4, 5 or 6
    union {
        u8 counts[QTX_MAX_CHIPS];   // kind 1: per-chip error counts
        u16 values[QTX_MAX_CHIPS];  // kind 5: per-chip values, 0xFFFF no entry
        struct {
            u64 seconds;
            u32 sbeu, sbeu_f, mbeu;
        } upsets;  // kind 6, at offset 8 of the record
    };
    u64 erase_count;  // all ones: the EB's own
    u64 written_gib;  // 0: the channel's
    u64 seconds;      // 0: now
    char tag1[8];
    char tag2[8];
    u64 unused;
} __attribute__((packed));
static_assert(sizeof(qtx_ecc_event) == QTX_ECC_EVENT_BYTES, "ECC event record");
static_assert(__builtin_offsetof(qtx_ecc_event, erase_count) == 968 && __builtin_offsetof(qtx_ecc_event, tag1) == 992,
              "ECC event record offsets");

#define QTX_ECC_NO_ERASE_COUNT 0xFFFFFFFFFFFFFFFFull
#define QTX_ECC_NO_VALUE 0xFFFFu

// Values of the context entities that follow an event; none takes the channel's own.
struct qtx_mel_context {
    u64 erase_count;
    u64 written_gib;
    u64 seconds;
};

#define QTX_MEL_COPYOUT_HEADER_BYTES 165u
#define QTX_MEL_COPYOUT_VERSION 3u
#define QTX_MEL_COPYOUT_SLACK 4096u

// ---- the in-memory log (the map's mutex held, except where said) ----
// A zeroed entity of the type and length at the end of the log, counted; null when the length is
// out of bounds or no block can be had (the pool's, or the heap's when the pool is not used).
QTX_API qtx_mel_entity *qtx_mel_alloc_entity(qtx_lebmap *map, u32 type, u32 length, int use_pool);
// The last block of the log (the log's lock held).
QTX_API qtx_mel_block *qtx_mel_last_block(qtx_lebmap *map);
// Bytes of all blocks of the log.
QTX_API u64 qtx_mel_bytes(qtx_lebmap *map);
// Converts an entity between host and stored byte order (the stored order is little-endian).
QTX_API void qtx_mel_entity_swab(qtx_mel_entity *e);

// Rebuilds the log from the entity stream of the map copy on the EB, from page row 1 on, and
// applies its actions: 0, the first read error, -22 for an entity of impossible length or an
// action that cannot be applied, -12 without memory. `page` and `staging` are a page buffer and an
// 8,176-byte buffer of the caller's.
QTX_API int qtx_mel_read(nexora_channel *chan, u16 eb, u8 *page, u8 *staging);
// Applies an action entity to the records: 0. Entities naming an EB or chip outside the geometry
// change nothing.
QTX_API int qtx_mel_apply_action(nexora_channel *chan, const qtx_mel_entity *e);

// ---- events ----
// Records the board monitor's upset counts: 0, -22 without a map, -7 once the log holds 1,000
// counter entities (the totals are added all the same), -12, or the map write's result.
QTX_API int qtx_mel_add_entity(nexora_channel *chan, u64 seconds, u32 sbeu, u32 sbeu_f, u32 mbeu);
// The erase-count, written and time entities after an event: 1, or -12.
QTX_API int qtx_mel_add_context(nexora_channel *chan, u16 eb, const qtx_mel_context *ctx);
// 1 when the chip was retired or already out of service, 0 when the whole EB was retired instead;
// -22 without a map or for an EB or chip outside the geometry, -12 without memory.
QTX_API int qtx_leb_retire_chip(nexora_channel *chan, u16 eb, u32 chip);
// Records and retires the EB's failed chips: 1 when it had none, else the lowest chip result or
// the map write's error; -22 without a map or record, or on a bad channel.
QTX_API int qtx_leb_retire_failed_chips(nexora_channel *chan, u16 eb, const qtx_mel_context *ctx);
QTX_API int qtx_leb_retire(nexora_channel *chan, u16 eb);
// An ECC event from a caller (kernel copy of the record): 0 or a negative errno.
QTX_API int qtx_leb_ecc_event(nexora_channel *chan, const qtx_ecc_event *ev);

// A request on a map copy's EB completed with errors (report nonzero). Runs in completion: it
// takes no mutex and does not sleep. 0, -28 when the copy's EB has too few pads left, -22 for an
// EB that is neither copy's, -12 (logged) when the log has no room for the alert's entities: the
// copy is marked for rewrite all the same and nothing already logged is lost.
QTX_API int qtx_mel_copy_alert(nexora_channel *chan, u16 eb, int report);
// Marks the copy for rewrite and takes the chips of the bitmap (or none) out of its EB: 0, or -28
// when a bank of the EB is left with no more pads than the minimum.
QTX_API int qtx_lebmap_copy_failed_chips(nexora_channel *chan, u32 copy, const u32 *bitmap);

// Copies the header and the log to the user buffer whose first u32 gives its size: 0, -22 without
// a map, -14 for a failed user copy, -28 (the needed size plus 4,096 left in the size word) when
// the buffer is too small.
QTX_API int qtx_lebmap_copy_to_user(nexora_channel *chan, void *user_buf);
// Defers (defer nonzero) or resumes map writes; resuming writes the map: 0 or its result.
QTX_API int qtx_mel_flush(nexora_channel *chan, int defer);
