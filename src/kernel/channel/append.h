// The append point and the LEB footers. The log is written only at the channel's append point,
// the next free byte of the append LEB (the flush state's write position). The four append-family
// slots of the packetizer table move it: append writes a payload there, padding and splitting it
// so that it never runs into the LEB's footer area; advance closes the append LEB and opens the
// next one behind a fresh erase-block header; close closes it; set append point moves the point
// to where the block store resumes its log.
//
// While a LEB fills, the channel indexes what goes into it: footer pages, written into the log as
// note packets, list the packets, and the footer block written at the LEB's footer start tells
// where the last 32 footer pages are, so that a scan can read the index instead of every packet.
// The footer is an optimisation: when buffers or room run short it is dropped or marked
// incomplete, never an error.
//
// Everything here runs in the issue pass under the channel's issue lock.
//
// Included by record.h for the channel's append state (qtx_append_state).
#pragma once
#include "devkit/types.h"

struct nexora_channel;
struct pellark_request;

// ---- on-flash formats ----

#define QTX_FOOTER_BLOCK_TYPE 0x85u
#define QTX_FOOTER_BLOCK_ADDR 0xfffffffaf60000ull  // plus the LEB number
#define QTX_FOOTER_PAGE_TYPE 0xA0u
#define QTX_FOOTER_PAGE_ADDR 0xffffffffff7a00ull
#define QTX_FOOTER_SLOTS 32u
#define QTX_FOOTER_INCOMPLETE 0x1u    // footer block flag: some footer page was dropped
#define QTX_FOOTER_PAGE_BYTES_RESERVE 8184u  // bytes of a footer page buffer that hold no sectors
#define QTX_DATA_PACKET_TYPE 0x90u

// Where one footer page went: its number, its length in packets and the LEB offset it was written
// at. A footer page carries the slot of the page 32 pages before it as its back link.
struct qtx_footer_slot {
    u16 page;
    u16 packets;
    u32 offset;
};
static_assert(sizeof(qtx_footer_slot) == 8, "footer slot");

// The footer block, at the start of a zero-filled area of the footer block length.
struct qtx_footer_block {
    u8 type;           // QTX_FOOTER_BLOCK_TYPE
    u8 addr_48;        // address bits 48-55
    u16 addr_32;       // bits 32-47
    u32 addr_0;        // bits 0-31; the address is QTX_FOOTER_BLOCK_ADDR + LEB
    u32 zero_8;
    u32 flags;         // QTX_FOOTER_INCOMPLETE
    u16 zero_16;
    u16 pages;         // footer pages written
    u16 sectors;       // sectors per footer page
    u16 slot_count;    // QTX_FOOTER_SLOTS once a page was written
    qtx_footer_slot slot[QTX_FOOTER_SLOTS];  // by page number mod 32
};
static_assert(sizeof(qtx_footer_block) == 280, "footer block");
static_assert(__builtin_offsetof(qtx_footer_block, flags) == 12 && __builtin_offsetof(qtx_footer_block, pages) == 18 &&
                  __builtin_offsetof(qtx_footer_block, slot) == 24,
              "footer block offsets");

// The header of a footer page; the entries follow it, 8 bytes each.
struct qtx_footer_page {
    u8 kind;           // 1
    u8 version;        // 1
    u16 leb;
    u32 zero_4;
    u32 capacity;      // entries the page can hold
    u32 used;          // entries in it
    u32 packet_size;   // P
    u32 open_offset;   // the append offset when the page was opened
    qtx_footer_slot back;  // the block's slot for this page's number when the page opened
    u16 number;
    u16 header_bytes;  // P - S
    u32 next_offset;   // the LEB offset just after the last indexed packet
};
static_assert(sizeof(qtx_footer_page) == 40, "footer page header");
static_assert(__builtin_offsetof(qtx_footer_page, open_offset) == 20 &&
                  __builtin_offsetof(qtx_footer_page, back) == 24 &&
                  __builtin_offsetof(qtx_footer_page, next_offset) == 36,
              "footer page offsets");

// Footer entries: a packet entry is the packet's 56-bit address with its type in bits 56-63; a
// run entry a run of 2 to 128 data packets from the page's next offset, the first address with
// the count less one in the top byte; an offset marker QTX_FOOTER_MARKER in the top byte, the
// packet count in bits 32-47 and the LEB offset in bits 0-31.
#define QTX_FOOTER_MARKER 0x8Cu
#define QTX_FOOTER_RUN_MAX 128u
static inline u64 qtx_footer_packet_entry(u64 addr, u32 type) {
    return (addr & 0xFFFFFFFFFFFFFFull) | (u64)(type & 0xFF) << 56;
}
static inline u64 qtx_footer_run_entry(u64 addr, u32 count) {
    return (addr & 0xFFFFFFFFFFFFFFull) | (u64)((count - 1) & 0xFF) << 56;
}
static inline u64 qtx_footer_marker_entry(u32 count, u32 offset) {
    return (u64)QTX_FOOTER_MARKER << 56 | (u64)(count & 0xFFFF) << 32 | offset;
}

// ---- the channel's append state ----

// Footer modes: which packets the footer pages index.
#define QTX_FOOTER_MODE_OFF 0u
#define QTX_FOOTER_MODE_ALL 1u  // any other value: only the log's own metadata packets

struct qtx_append_state {
    // The footer geometry and mode, set by the block store when it attaches or formats a log.
    // A channel record starts zeroed: no footers.
    u32 data_start;    // bytes of the erase-block header at the start of every LEB
    u32 footer_bytes;  // footer block length; 0: no footers
    u32 sector_size;   // S
    u32 packet_size;   // P: S and the packet header
    u32 footer_mode;   // QTX_FOOTER_MODE_*

    // The footer block and the open footer page of the append LEB (buffers of I/O-context sets B
    // and C); none while the pointer is null.
    qtx_footer_block *block;
    u32 block_slot;
    qtx_footer_page *page;
    u32 page_slot;

    u64 blocks_written;
    u64 blocks_missing;  // LEBs closed without a footer block
    u64 pages_written;
    u64 pages_dropped;
};

// ---- the slots ----
QTX_API void qtx_packetize_append(nexora_channel *chan, pellark_request *req);
QTX_API void qtx_packetize_set_append_point(nexora_channel *chan, pellark_request *req);
QTX_API void qtx_packetize_advance_append_point(nexora_channel *chan, pellark_request *req);
QTX_API void qtx_packetize_close_append_point(nexora_channel *chan, pellark_request *req);

// Closes the append LEB: its footer page and footer block, the open page padded, and unless the
// tail is kept, the pages up to the next pad-count boundary (and a short erase block's extra
// pages) filled with zeros.
QTX_API void qtx_append_leb_close(nexora_channel *chan, pellark_request *req, u8 keep_tail);
// Closes the append LEB and opens the next one with its erase-block header: 0, or a negative
// errno after which the channel has failed and there is no append LEB.
QTX_API int qtx_append_leb_advance(nexora_channel *chan, pellark_request *req, int irq_wanted);

// Where the LEB's footer area begins: the append path writes no packet past it. Computed once per
// LEB and kept in its EB-info entry.
QTX_API u32 qtx_append_footer_start(nexora_channel *chan, u16 leb);
// The most one append can put in a fresh LEB of the largest size: its footer start less the data
// start behind the header, under the footer geometry as it is now. No append larger than this can
// ever be written whole within a LEB.
QTX_API u32 qtx_append_room_max(nexora_channel *chan);

QTX_API void qtx_footer_leb_open(nexora_channel *chan);
QTX_API void qtx_footer_page_open(nexora_channel *chan);
QTX_API void qtx_footer_page_write(nexora_channel *chan, pellark_request *req);
QTX_API void qtx_footer_page_drop(nexora_channel *chan);
// Indexes the request's packets from LEB offset `offset`, its first `skip` packets left out; a
// full page is written and, unless `write_now`, another opened; a page that is not full is
// written when `write_now` is set.
QTX_API void qtx_footer_note_request(nexora_channel *chan, pellark_request *req, u32 skip, u32 offset, u8 write_now);
