// The packet stream of a LEB: after the EB header area, typed entries back to back, each starting
// with its type byte; an entry may continue from one page into the next. Entries of the data and
// note families begin with an h-byte packet header whose bytes 1 to 7 hold a 56-bit address
// (byte 1 bits 48-55, the u16 at bytes 2-3 bits 32-47, the u32 at bytes 4-7 bits 0-31); the low
// four bits of a family type are flags of the writer.
//
// Addresses above the largest LBA are the store's own: notes carry them, and where a note's
// address lies says what it is. The note address map below is the one place that says so.
#pragma once
#include "devkit/types.h"

struct qtx_logf;

// ---- entry types ----
#define QTX_LOG_ENTRY_OPENER 0x84u        // EB header area, H bytes, at a LEB's start only
#define QTX_LOG_ENTRY_SUMMARY 0x85u       // LEB summary record, L85 bytes
#define QTX_LOG_ENTRY_CKPT_START 0x87u    // checkpoint start
#define QTX_LOG_ENTRY_FORMAT_MARK 0x88u   // fresh-format marker, one packet
#define QTX_LOG_ENTRY_CKPT_HEADER 0x89u   // checkpoint header
#define QTX_LOG_ENTRY_MBLK 0x8Au          // metadata block, 4096 + h bytes
#define QTX_LOG_ENTRY_CKPT_END 0x8Bu      // checkpoint end
#define QTX_LOG_ENTRY_SKIP 0x8Eu          // one packet, stepped over
#define QTX_LOG_ENTRY_SKIP_SCAN 0x8Fu     // one packet the scan steps over; it has no length of its own
#define QTX_LOG_ENTRY_DATA 0x90u          // data packet family 0x90 to 0x9F, the address its LBA
#define QTX_LOG_ENTRY_NOTE 0xA0u          // note family 0xA0 to 0xAF, the address in the note map
#define QTX_LOG_ENTRY_POWERCUT_FILL 0xF3u // filler the channel writes when it flushes at a power cut
#define QTX_LOG_ENTRY_FILL 0xF7u          // filler
#define QTX_LOG_ENTRY_HEADER_FILL 0xFAu   // filler byte of the header area
#define QTX_LOG_ENTRY_ERASED 0xFFu        // erased: no more entries in this LEB

#define QTX_LOG_FAMILY_MASK 0xF0u

// Record lengths of the checkpoint entries.
#define QTX_LOG_CKPT_START_BYTES 40u
#define QTX_LOG_CKPT_HEADER_BYTES 40u
#define QTX_LOG_CKPT_END_BYTES 48u
// What the scan hands a callback of an atomic note.
#define QTX_LOG_ATOMIC_NOTE_BYTES 64u
// The packet header of the families as far as the reader looks at it.
#define QTX_LOG_PACKET_HEADER_BYTES 8u

static inline bool qtx_log_entry_is_data(u32 type) { return (type & QTX_LOG_FAMILY_MASK) == QTX_LOG_ENTRY_DATA; }
static inline bool qtx_log_entry_is_note(u32 type) { return (type & QTX_LOG_FAMILY_MASK) == QTX_LOG_ENTRY_NOTE; }
// The type with a family member folded onto its family's first type.
static inline u32 qtx_log_entry_family(u32 type) {
    return qtx_log_entry_is_data(type) || qtx_log_entry_is_note(type) ? (type & QTX_LOG_FAMILY_MASK) : type;
}

// The 56-bit address of a packet header.
static inline u64 qtx_log_packet_address(const u8 *h) {
    const u64 mid = (u64)h[2] | (u64)h[3] << 8;
    const u64 low = (u64)h[4] | (u64)h[5] << 8 | (u64)h[6] << 16 | (u64)h[7] << 24;
    return low | mid << 32 | (u64)h[1] << 48;
}

// ---- the note address map ----
// Data packets address LBAs up to this one; a write beyond it goes out as a note.
#define QTX_LOG_LBA_MAX 0xFFFFFEFFFFFFFFull
// No address: what a reader gives when it cannot read one.
#define QTX_LOG_ADDRESS_NONE (~0ull)

#define QTX_NOTE_VSU_BASE 0xFFFFFFFAF5C000ull       // + slot: VSU descriptor sectors
#define QTX_NOTE_VSU_SLOTS 64u
#define QTX_NOTE_VSU_END 0xFFFFFFFAF60000ull        // the scan hands the whole window to the data callback
#define QTX_NOTE_CACHEBITS_BASE 0xFFFFFFFAF70000ull // cache-bits blocks of the LEBs (cache format)
#define QTX_NOTE_VBM_BASE 0xFFFFFFFEF70000ull       // validity-bitmap blocks and VBM notes
#define QTX_NOTE_VBM_END 0xFFFFFFFFF70000ull
#define QTX_NOTE_PARAM_BASE 0xFFFFFFFFF70000ull     // persistent parameter store sectors
#define QTX_NOTE_PARAM_END 0xFFFFFFFFF90000ull
#define QTX_NOTE_LEB_INFO_BASE 0xFFFFFFFFF90000ull  // LEB information records
#define QTX_NOTE_LEB_READY_BASE 0xFFFFFFFFFC0000ull // + LEB: LEB-ready notes
#define QTX_NOTE_LEB_READY_END 0xFFFFFFFFFE0000ull
#define QTX_NOTE_OPENER_BASE 0xFFFFFFFFFE0000ull    // + LEB: the EB opener, in the header record
#define QTX_NOTE_ERASE_BASE 0xFFFFFFFFFF79D0ull     // erase notes
#define QTX_NOTE_TRIM_BASE 0xFFFFFFFFFF79E0ull      // trim notes
#define QTX_NOTE_ATOMIC_BASE 0xFFFFFFFFFF79F0ull    // notes of torn atomic writes
#define QTX_NOTE_MARKER_BASE 0xFFFFFFFFFF7A00ull    // notes the stream-start search takes for markers
#define QTX_NOTE_MARKER_END 0xFFFFFFFFFF7E00ull
#define QTX_NOTE_SMALL_RANGE 16u                    // erase, trim and atomic notes: 16 addresses each

static inline bool qtx_note_in(u64 a, u64 base, u64 end) { return a >= base && a < end; }
static inline bool qtx_note_is_erase(u64 a) {
    return qtx_note_in(a, QTX_NOTE_ERASE_BASE, QTX_NOTE_ERASE_BASE + QTX_NOTE_SMALL_RANGE);
}
static inline bool qtx_note_is_trim(u64 a) {
    return qtx_note_in(a, QTX_NOTE_TRIM_BASE, QTX_NOTE_TRIM_BASE + QTX_NOTE_SMALL_RANGE);
}
static inline bool qtx_note_is_atomic(u64 a) {
    return qtx_note_in(a, QTX_NOTE_ATOMIC_BASE, QTX_NOTE_ATOMIC_BASE + QTX_NOTE_SMALL_RANGE);
}
static inline bool qtx_note_is_vbm(u64 a) { return qtx_note_in(a, QTX_NOTE_VBM_BASE, QTX_NOTE_VBM_END); }
static inline bool qtx_note_is_param(u64 a) { return qtx_note_in(a, QTX_NOTE_PARAM_BASE, QTX_NOTE_PARAM_END); }
static inline bool qtx_note_is_vsu(u64 a) { return qtx_note_in(a, QTX_NOTE_VSU_BASE, QTX_NOTE_VSU_END); }
static inline bool qtx_note_is_leb_ready(u64 a) {
    return qtx_note_in(a, QTX_NOTE_LEB_READY_BASE, QTX_NOTE_LEB_READY_END);
}
static inline bool qtx_note_is_marker(u64 a) { return qtx_note_in(a, QTX_NOTE_MARKER_BASE, QTX_NOTE_MARKER_END); }

// ---- erase notes, as the pre-scan reads them ----
#define QTX_ERASE_NOTE_PHASE_OFFSET 9u   // 1: the erase started
#define QTX_ERASE_NOTE_LEB_OFFSET 10u    // u16, the LEB being erased
#define QTX_ERASE_NOTE_STARTED 1u

// The bytes a reader steps over for an entry of this type: 0, or -22 for a type that is no entry
// (0x8F included: only the scan knows to step one packet over it).
QTX_API int qtx_log_entry_length(qtx_logf *reader, u32 type, u32 *length);
