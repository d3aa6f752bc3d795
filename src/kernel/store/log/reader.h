// The log reader: walks the packet stream of a log page by page over the channel, four page reads
// in flight ahead of the consumer. The four slots always hold consecutive pages in reading order;
// a consumed slot is read again with the page after the newest one. Forward, pages follow each
// other inside a LEB and LEBs follow the ring's next links; reverse, pages go down and LEBs follow
// the previous links.
//
// A LEB budget bounds how many LEB changes the reader may make (read-ahead included, so a
// reader held to its LEB never reads a page of another one). A read that fails is counted;
// once counted, the entry walk refuses to go on until the reader begins again.
//
// The reader belongs to one thread; its page reads complete on the channel's completion path,
// which only stores the status and signals the slot.
#pragma once
#include "channel/types.h"
#include "devkit/sync.h"
#include "store/log/entries.h"

struct qtx_log;

#define QTX_LOGF_SLOTS 4u
#define QTX_LOGF_TEXT_BYTES 128u
#define QTX_LOGF_FORWARD 0u
#define QTX_LOGF_REVERSE 1u
#define QTX_LOGF_BUDGET_UNLIMITED 0xFFFFFFFFu
// A long forward read gives the processor up at most this often, when it changes LEB.
#define QTX_LOGF_YIELD_USEC 2000000ull

struct qtx_logf_slot {
    u8 *buf;                 // the channel's page-buffer size
    qtx_leb_page_addr page;  // LEB 65535: no page (the ring or the budget ended)
    qtx_log_addr addr;       // the log address of the page's first byte
    u32 valid;               // data bytes of the page
    volatile i32 status;     // of its read; -2 for no page
    volatile u32 done;
    nexora_condvar cv;       // "qtx_logf_cv"
    nexora_spinlock lock;    // "qtx_logf_lk"
};

struct qtx_logf {
    qtx_log *log;
    u32 direction;             // QTX_LOGF_FORWARD or QTX_LOGF_REVERSE
    u32 budget;                // LEB changes still allowed
    u32 errors;                // read failures counted since the reader began
    u64 last_yield_usec;
    u32 last_type;             // type of the last entry before the erased end (forward reading)
    char text[QTX_LOGF_TEXT_BYTES];  // a position in words, for messages
    u32 offset;                // in the current page
    u32 slot;                  // the current slot
    u32 type;                  // the byte at the current position; 0xFF at the end
    u32 buf_bytes;
    qtx_logf_slot slots[QTX_LOGF_SLOTS];
};

// 0 or -12; the reader starts with no page.
QTX_API int qtx_logf_init(qtx_logf *reader, qtx_log *log);
// Waits for the reads in flight, then frees the buffers. A reader zeroed or freed already is left alone.
QTX_API void qtx_logf_free(qtx_logf *reader);

// Begins at a log address (none: the log's head LEB at its start) in a direction, with an unlimited
// budget and no errors: 0, -2 (no LEB), -22 (an address the LEB cannot hold) or the read's error.
QTX_API int qtx_log_file_begin(qtx_logf *reader, const qtx_log_addr *start, u32 direction);
// Allows `lebs` more LEB changes; pages already read ahead beyond them are dropped.
QTX_API void qtx_logf_set_budget(qtx_logf *reader, u32 lebs);

// Steps over fillers and LEB ends to the next real entry: its type and log address. 0, -2 (the
// end of the log), -5 (the reader has counted errors), -22 (a bad opener or filler) or a read error.
QTX_API int qtx_log_get_next_entry(qtx_logf *reader, u8 *type, qtx_log_addr *position);

// Whether the `bytes` from the current position on reached the flash, as far as the pages read
// ahead can tell (forward reading): 0 when the entry runs on into a later page of its LEB that
// reads erased from its start through the byte behind the entry, 1 otherwise.
QTX_API int qtx_logf_entry_on_flash(qtx_logf *reader, u32 bytes);

// Copies bytes from the current position on without moving; an entry copied across a page end
// comes from two page buffers. Forward reading only, and never across a LEB end: -22 then.
QTX_API int qtx_logf_copy_out(qtx_logf *reader, void *destination, u32 bytes);
// Moves in the reading direction by `bytes`: 0 or the error of a page read it had to wait for.
QTX_API int qtx_logf_advance(qtx_logf *reader, u32 bytes);
// Moves against the reading direction, inside the current LEB: 0, -22 past the LEB's stream, or a
// read error (the pages are read again from there).
QTX_API int qtx_logf_rewind(qtx_logf *reader, u32 bytes);
// Steps over one entry by its length: 0, -22 (unknown type) or a read error.
QTX_API int qtx_logf_skip_entry(qtx_logf *reader, u32 type);
// The type at the current position, the families folded onto 0x90 and 0xA0: 0, or -2 at LEB 65535.
QTX_API int qtx_logf_peek_type(qtx_logf *reader, u8 *type);
// The byte at the current position in its page buffer: 0, or -2 at LEB 65535.
QTX_API int qtx_logf_current(qtx_logf *reader, u8 **pointer);
// Prints the current page's bytes from `from` to `to` (offsets in the page), eight to a line.
QTX_API void qtx_logf_dump(qtx_logf *reader, u32 from, u32 to);
// The 56-bit address of the entry at the current position, QTX_LOG_ADDRESS_NONE when it cannot be read.
QTX_API u64 qtx_log_note_address(qtx_logf *reader);

// The current position as a log address (LEB 65535 at the end).
QTX_API qtx_log_addr qtx_logf_position(const qtx_logf *reader);
