// Flush records: one per page of one bank from the moment the write position enters it until the
// bank reports its program done. They decide when durable writes complete, make reads of data
// still in the page buffers wait (read-before-write), pad and program a partly filled page when a
// sync is due, and return the resources a page program holds. Also the channel's sync deadline
// and the flush timer the worker sleeps on.
#pragma once
#include "channel/requests.h"

#define QTX_FLUSH_RECORDS 128u

// The flush timer's longest sleep, and the sync deadlines of the sync modes.
#define QTX_FLUSH_TIMER_MAX_USEC 1000000ull
#define QTX_FLUSH_DEADLINE_MODE0_USEC 100000ull
#define QTX_FLUSH_DEADLINE_MODE1_USEC 2000ull

// What qtx_chan_wait_idle gives: idle, the wait gave up, or the channel went bad.
#define QTX_WAIT_IDLE_DONE 0u
#define QTX_WAIT_IDLE_GAVE_UP 1u
#define QTX_WAIT_IDLE_BAD 4u
// How long the idle wait waits for the records.
#define QTX_WAIT_IDLE_LIMIT_USEC 10000000ull

struct qtx_flush_record {
    u16 leb;
    u16 programmed_page;  // the page, or its replacement in a short erase block
    u16 page;
    u32 length;           // data bytes of the page
    u32 start;            // data offset of the page in the LEB
    u8 failed;            // the program failed
    u8 done;              // the bank reported the program complete
    u8 returned;          // resources already returned
    u16 bank;             // bank of the programmed page
    u32 tag;              // the bank's command count that marks this program
    u32 length_copy;
    u32 sequence;         // flush sequence number
    u64 program_usec;     // when the program was queued
    u8 failure_pads[QTX_CHIP_BITMAP_BYTES];  // pads of a failed program (bank, plane, pad bits)
    u32 failure_word;                        // status word of a failed program
    u32 reserved[QTX_RES_TYPES];  // resources moved from the request that opened it
    u32 used[QTX_RES_TYPES];      // resources its commands used
    u8 cached;                    // the opening request asked for a cached program
    u8 appended;                  // opened at the channel's write position (the log's stream)
    u8 behind_failed;             // failed because the stream broke at an earlier page of its LEB
};

struct qtx_flush_state {
    nexora_spinlock lock;       // "qtx_flush_compl", interrupt-saving
    nexora_spinlock app_lock;   // "qtx_app_compl"
    qtx_flush_record rec[QTX_FLUSH_RECORDS];
    u32 oldest;                 // oldest incomplete
    u32 next_program;           // next to program
    u32 open_boundary;          // records from here to the producer are open (at most one)
    u32 producer;
    u32 open_fill;              // data bytes of the open record's page written so far
    qtx_log_addr write_pos;     // LEB 65535: none
    u32 sequence;               // flush sequence counter
    u32 pending_sync;           // pending sync mode
    u64 deadline_usec;          // 0: none
    qtx_log_addr app_done;      // appends have completed up to here
    u64 programs, syncs, padding_bytes;
    u64 refusals;               // records refused because the ring was full
    // The LEB of the write position's stream whose program failed (LEB 65535: none), and whether
    // an append has seen it since. Its readers stop at the page the program left unwritten: an
    // append that has seen it goes to the next LEB, and the pages the stream put behind that
    // page before count as failed with it.
    u16 failed_leb;
    u8 failed_leb_seen;
    // Failed programs retired, and how many of them the block layer's flushes have reported: a
    // plain write completes before its page is programmed, so the next flush is the first that
    // can tell its writer the write did not reach the media.
    u64 failed_programs;
    u64 failed_reported;
};

// Builds and tears down the channel's flush state (chan->flush): 0 or -ENOMEM.
QTX_API int qtx_flush_init(nexora_channel *chan);
QTX_API void qtx_flush_destroy(nexora_channel *chan);

QTX_API u64 qtx_flush_timer(nexora_channel *chan, u64 now_usec);
QTX_API void qtx_flush_set_deadline(nexora_channel *chan, pellark_request *req);
// 0; -28 for LEB 65535; -EBUSY (logged with the resource listing, the channel failed) when every
// record is in use; -EINVAL for a page without a map record.
QTX_API int qtx_flush_record_open(nexora_channel *chan, pellark_request *req, qtx_leb_page_addr addr);
// Advances a write position by `bytes` data bytes, opening, closing and programming the pages'
// flush records. A durable request (flag QTX_REQF_SYNC_SET) whose bytes go into a record that
// was already open gets that record into its flush window (its first value is lowered).
QTX_API void qtx_flush_advance(nexora_channel *chan, qtx_log_addr *pos, pellark_request *req, u32 bytes);
// Pads the open record's page with zeros and programs it (the channel's write position moves to
// the next page when it is in that page).
QTX_API void qtx_flush_sync(nexora_channel *chan, pellark_request *req);
QTX_API void qtx_flush_program_closed(nexora_channel *chan);
QTX_API void qtx_flush_records_done(nexora_channel *chan, u32 bank, u32 count);
QTX_API void qtx_flush_state_snapshot(nexora_channel *chan, qtx_log_addr *out);
QTX_API bool qtx_chan_idle(nexora_channel *chan);
// Waits in 1 ms steps, running the pipeline poll without waiting (which issues, and syncs an
// open page when a sync is due), until no record is open, closed or unfinished:
// QTX_WAIT_IDLE_DONE, QTX_WAIT_IDLE_BAD for a channel that is or goes bad, or QTX_WAIT_IDLE_GAVE_UP
// (logged) after QTX_WAIT_IDLE_LIMIT_USEC. The records finish as the completion service takes in
// the banks' reports: the worker's, not the wait's.
QTX_API u32 qtx_chan_wait_idle(nexora_channel *chan);
// The same wait with the caller's own poll in each step, for a caller that has to take in the
// banks' reports itself (no worker is left to run the completion service).
QTX_API u32 qtx_chan_wait_idle_polling(nexora_channel *chan, void (*poll)(nexora_channel *chan));

// For the issue pass's read-before-write: the newest record not yet programmed of this LEB whose
// data range meets [start, end]; its sequence, and whether it is the open record. False: none.
QTX_API bool qtx_flush_find_unprogrammed(nexora_channel *chan, u16 leb, u32 start, u32 end, u32 *sequence,
                                         bool *is_open);
// The flush sequence number as it stands, and whether a record is open.
QTX_API u32 qtx_flush_sequence_now(nexora_channel *chan);
// The sequence of the oldest record not yet done; with none outstanding, the one the next record
// will take: every record of a lower sequence is done.
QTX_API u32 qtx_flush_oldest_incomplete(nexora_channel *chan);
QTX_API bool qtx_flush_has_open(nexora_channel *chan);
// Whether a program of the stream in this LEB failed since the write position took it up. With
// `seen`, the caller (an append about to leave it) has seen the failure: the pages opened in the
// LEB from then on (its close) are not counted as failed.
QTX_API bool qtx_flush_leb_failed(nexora_channel *chan, u16 leb, bool seen);
// Whether a program failed since the last call: the block layer's flush reports it, whether the
// page was programmed before the flush was issued or in its wait.
QTX_API bool qtx_flush_failures_take(nexora_channel *chan);
// The write position takes up a LEB afresh: no failed program is known of it.
QTX_API void qtx_flush_leb_taken_up(nexora_channel *chan);
