// The attach scan over the packet stream: a cursor that hands every entry to a table of
// callbacks, the pre-scan that finds a LEB whose erase was cut off, and the searches for the
// newest checkpoint start and for what the stream ends with.
#pragma once
#include "store/log/reader.h"

struct qtx_log_scan_cursor;

// What a scan cursor holds of a LEB's loaded validity-bitmap note.
struct qtx_vbm_note_cursor {
    u16 scratch_leb;  // the LEB whose bitmap blocks hold the loaded note; 65535: disabled
    u16 loaded_leb;   // the LEB whose note is loaded
    u8 loaded;
    u64 position;     // the loaded note's: packets at or past it are newer than its bits
    u64 sequence;     // of the loaded LEB
    u32 *bits;        // the loaded bitmap (K blocks); none: disabled
    u32 bits_bytes;
    u8 *packet;       // one packet read from the media
    u32 packet_bytes;
};

// A callback gets the cursor, the entry's bytes (as its slot says) and the entry's position; a
// nonzero result ends the scan with it. A slot left empty makes the scan step over the entry.
typedef int (*qtx_log_scan_fn)(qtx_log_scan_cursor *cursor, const u8 *entry, qtx_log_addr position);

struct qtx_log_scan_callbacks {
    qtx_log_scan_fn trim_note;          // the whole packet, in the log's page buffer; stepped over
    qtx_log_scan_fn checkpoint_start;   // the record; stepped over
    // The packet header of a data packet, a parameter-store or a VSU note: the callback steps over
    // what it takes.
    qtx_log_scan_fn data;
    qtx_log_scan_fn leb_ready;          // the whole packet; stepped over
    qtx_log_scan_fn checkpoint_header;  // the record; stepped over
    qtx_log_scan_fn mblk;               // the block's packet header; the callback steps over the block
    qtx_log_scan_fn atomic_note;        // the note's first 64 bytes; stepped over
    qtx_log_scan_fn vbm;                // the packet header of a VBM note or block; the callback steps
    qtx_log_scan_fn erase_note;         // the whole packet; stepped over
};
static_assert(sizeof(qtx_log_scan_callbacks) == 9 * sizeof(qtx_log_scan_fn), "nine slots");

// Cursor modes: the attach rebuild, or the pass over the LEBs' VBM notes.
#define QTX_LOG_SCAN_REBUILD 0u
#define QTX_LOG_SCAN_VBM_NOTES 1u

struct qtx_log_scan_cursor {
    qtx_vbm_note_cursor vbm;
    qtx_logf *reader;
    const qtx_log_scan_callbacks *callbacks;
    void *context;  // the caller's
    u32 mode;
    u16 leb;        // the LEB being scanned; 65535 before the first entry
};

// An attach tolerates this many corrupt LEBs (the ring keeps one unreadable header, and recovery
// erases it again); one more refuses the attach.
#define QTX_LOG_CORRUPT_LEBS_TOLERATED 1u

// What the stream-start search finds the stream to end with.
#define QTX_LOG_START_NOTHING 0u
#define QTX_LOG_START_IN_CHECKPOINT 1u
#define QTX_LOG_START_CHECKPOINT 2u   // a complete checkpoint
#define QTX_LOG_START_DATA 3u
#define QTX_LOG_START_NOTES 4u
#define QTX_LOG_START_FORMAT 5u       // a fresh format

QTX_API void qtx_log_scan_cursor_init(qtx_log_scan_cursor *cursor, qtx_logf *reader,
                                      const qtx_log_scan_callbacks *callbacks);
// Dispatches entries from the reader's position until the end position (LEB 65535: the end of
// the log): 0 at the end position, -2 at the end of the log, -4 when the attach stops scanning,
// -22 for an entry out of place, or the first error of the reader or a callback.
QTX_API int qtx_log_scan(qtx_log_scan_cursor *cursor, qtx_log_addr end);
// Scans from start to end (entry by entry, or LEB by LEB with `fast` when the format keeps LEB
// summaries and persistent trim is off); a stream that ended in a power-cut filler sets the log's
// power-cut flag. 0 or the error.
QTX_API int qtx_log_scan_log(qtx_log_scan_cursor *cursor, qtx_log_addr start, qtx_log_addr end, int fast);
// Finds the LEB whose erase a power cut cut off and takes it out of the ring as corrupt, then
// runs the pre-scan passes the format asks for: 0, -5 (too many corrupt LEBs, or an entry the
// walk could not step over) or the error.
QTX_API int qtx_log_prescan(qtx_log_scan_cursor *cursor, qtx_log_addr start, qtx_log_addr end);
// 1 when the bytes of the current page before the current position, at most `limit` of them
// and at least one, are all erased; else 0.
QTX_API int qtx_log_scan_rewind(qtx_logf *reader, u32 limit);
// 1 when a read error is a page the power cut tore: one in the newest LEB, which ends the stream
// there as the erased rest of the LEB would, or one in the last page row of an older LEB, which
// ends that LEB (the banks program in parallel, so the newer LEB's header may be down already).
QTX_API bool qtx_log_torn_tail(qtx_logf *reader, u16 leb, int rc);
// From a LEB backwards through the LEBs that hold no data packet: the newest checkpoint start.
// 0, -2 when there is none, -22 for an entry the walk does not know, or a read error.
QTX_API int qtx_log_find_trailer(qtx_logf *reader, u16 leb, qtx_log_addr *address);
// What the stream ends with, from the append LEB backwards until something tells: the kind
// (QTX_LOG_START_*), the newest entry's type and address, and for a complete checkpoint its
// 48-byte end record in `buffer`. 0, -2 when the log holds nothing that tells, or the error.
QTX_API int qtx_log_find_start(qtx_logf *reader, qtx_log_addr *address, void *buffer, u8 *type, u32 *kind);
