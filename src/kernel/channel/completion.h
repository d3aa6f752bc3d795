// Request completion. The controller does not complete requests one by one: it advances counters
// (read descriptors done, packetizer words done, each bank's commands, ECC chunks, depacketizer
// words, bit-flip reports) that the completion-ring service copies into the channel. Each issued
// request knows the window of every counter its commands consumed, so the worker retires the
// issued requests, oldest first, by comparing counters with windows; then completes them and
// their chains: resources back, callbacks, waiters, statistics, erase-block reports, pool return.
// A read that came back uncorrectable is retried, on other pads when a pad can be rebuilt from
// parity, before it completes with its error.
//
// Reaping and completion run in the worker only. The in-flight rings are read without the issue
// lock, the fail queue under "qtx_orq", the read-retry slots and "RR Q" under "qtx_parity_sub".
#pragma once
#include "channel/issue.h"

// ---- modular counter compares: a < b when (a - b) has the top bit of the width set ----
static inline bool qtx_seq_before(u32 a, u32 b, u32 width) { return ((a - b) >> (width - 1)) & 1u; }
#define QTX_SEQ_BITS_CMD 24u          // command-completion counter
#define QTX_SEQ_BITS_PACKETIZER 23u
#define QTX_SEQ_BITS_BANK 24u
#define QTX_SEQ_BITS_ECC 24u
#define QTX_SEQ_BITS_REPORT 24u
#define QTX_SEQ_BITS_DEPACKETIZER 16u

// ---- read-retry slots: one per LEB and bank, at LEB x 8 + bank ----
#define QTX_RR_SLOTS_PER_LEB 8u
#define QTX_RR_IDLE 0u
#define QTX_RR_STARTED 1u
#define QTX_RR_DONE 2u
#define QTX_RR_ABANDONED 3u  // the retry could not be queued
#define QTX_RR_FIRST 4u      // re-read as it was
#define QTX_RR_PAD 5u        // re-read with a pad rebuilt from parity
#define QTX_RR_EQUALIZE 6u   // re-read with other read-equalisation values
#define QTX_RR_NO_PAD 0xFFFFFFFEu  // current pad when pad retry is not possible

struct qtx_rr_slot {
    u32 state;                 // QTX_RR_*
    u32 attempts;              // retries queued
    pellark_request *owner;    // the read being retried; none when free
    u16 leb;                   // QTX_LEB_NONE when free
    u16 page;
    u32 offset;                // the read's restart offset (raw bytes in the page)
    u32 tries;                 // pads tried
    u32 pad;                   // the pad rebuilt now; QTX_RR_NO_PAD
    void *buffer;              // equalisation work of the slot: the values the retry started from
    u32 eq_step;               // offsets tried by the equalisation retry
    u32 reserved;
};
static_assert(sizeof(qtx_rr_slot) == 48, "read-retry slot");

// The read-retry slots of a channel and what completion keeps with them (chan->retry_slots).
struct qtx_retry_slot {
    qtx_rr_slot *slots;
    u32 count;                            // LEBs x QTX_RR_SLOTS_PER_LEB
    u32 last_good_pad[QTX_MAX_BANKS];     // the pad whose rebuild last gave a good read
    u64 retries;                          // retries started
    u64 pad_retries;
    u64 equalization_retries;
    u64 pads_tried;
};

// Builds the slots (one per LEB and bank, free): 0, or -ENOMEM (logged). Free is safe on a
// channel without them. Without slots reads are not retried: they complete with their error.
QTX_API int qtx_rr_slots_alloc(nexora_channel *chan);
QTX_API void qtx_rr_slots_free(nexora_channel *chan);
// The slot of a LEB and bank; none for a LEB without one.
QTX_API qtx_rr_slot *qtx_rr_slot_of(nexora_channel *chan, u16 leb, u32 bank);

// Under "qtx_parity_sub". Gives the slot to the read: started, no attempt yet, at the read's
// restart point.
QTX_API void qtx_rr_slot_start(nexora_channel *chan, qtx_rr_slot *slot, pellark_request *req);
// Moves the slot on to the next usable pad of its LEB and bank and has the read rebuild it: false
// when every pad was tried or none can be.
QTX_API bool qtx_rr_next_pad(nexora_channel *chan, qtx_rr_slot *slot, pellark_request *req);
QTX_API bool qtx_rr_equalize(nexora_channel *chan, qtx_rr_slot *slot, pellark_request *req);
// The retried read came back good: what made it good is kept (the pad, and the pad's retirement
// or its report), and the slot is done.
QTX_API void qtx_rr_finish(nexora_channel *chan, qtx_rr_slot *slot, pellark_request *req);

// ---- reaping and completion ----
// Completes every request of the list (linked through their queue links; the list is emptied).
// 1 when requests went back to the pool, else 0.
QTX_API int qtx_req_complete_list(nexora_channel *chan, qtx_req_list *list, int from_worker);
// Retires what the counters say is done from the in-flight ring and the ordered ring, takes the
// fail queue, and completes it all: true when requests of the ordered ring completed.
QTX_API bool qtx_chan_reap(nexora_channel *chan);

// ---- the request that owns a counter value (the issued requests, oldest first) ----
// The read whose bit-flip report window holds the sequence.
QTX_API pellark_request *qtx_req_find_in_completion_ring(nexora_channel *chan, u32 sequence);
// The read whose ECC chunk window holds the chunk number (none is logged).
QTX_API pellark_request *qtx_req_find_by_ecc_chunk(nexora_channel *chan, u32 chunk);
// The read whose depacketizer words include the command number (none is logged).
QTX_API pellark_request *qtx_req_find_by_depacketizer_cmd(nexora_channel *chan, u32 number);
// The ordered request whose commands on the bank include the count (first < count <= end).
QTX_API pellark_request *qtx_req_find_ordered_by_bank(nexora_channel *chan, u32 bank, u32 count);
// Walks the ordered ring's slots from *cursor on: the next issued request whose flush window
// holds the sequence (first < sequence <= end), *cursor then past it. False at the ring's end.
QTX_API bool qtx_req_next_in_flush_window(nexora_channel *chan, u32 sequence, u32 *cursor, pellark_request **out);

// Adds the LEB to those whose errors the request's completion reports (two at most).
QTX_API void qtx_req_note_leb(nexora_channel *chan, pellark_request *req, u16 leb);
