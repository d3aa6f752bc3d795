// The I/O scheduler and the issue pass. A pass picks the next request with a 64-slot table
// indexed by the state of the issue queues, reserves controller resources for it, makes reads
// wait for data still in the page buffers, records the hardware counter windows the request will
// consume, calls the request type's packetizer, files the request in one of the two in-flight
// rings, and at its end programs closed flush records and rings the command-ring doorbell once.
// On a bad channel the pass instead fails every queued and in-flight request.
//
// The pass runs from the worker and opportunistically from submitters; the issue lock
// ("qtx_issue") serialises passes and guards the rings' producer side, the scheduler state and
// every packetizer counter.
#pragma once
#include "channel/submit.h"

// ---- the scheduler state word (6 bits index the table; bit 6 travels with it) ----
#define QTX_SCHED_GROOMER_ORDERED 0x01u  // the groomer ordered queue has a head that is not failed
#define QTX_SCHED_GROOMER_READ 0x02u     // a groomer read queue has work
#define QTX_SCHED_ORDERED 0x04u          // the ordered queue has a head that is not failed
#define QTX_SCHED_READ 0x08u             // a host read queue or the zero queue has work
#define QTX_SCHED_PREFER_ORDERED 0x10u   // software status bit QTX_SW_ORDERED_PREFERRED
#define QTX_SCHED_GROOMER_PRIORITY 0x20u  // the groomer's credit is positive
#define QTX_SCHED_ZERO 0x40u             // the zero queue has work (not part of the index)
#define QTX_SCHED_STATES 64u

// What a pass found at the front of the queues; the slot functions choose among them.
struct qtx_sched_candidates {
    pellark_request *ordered;          // head of the ordered queue
    pellark_request *groomer_ordered;  // head of the groomer ordered queue
    pellark_request *read;             // head of a host read queue
    pellark_request *groomer_read;     // head of a groomer read queue
    pellark_request *zero;             // head of the zero queue
    i32 credit;                        // the groomer's credit
};

// A slot: the request to issue, unlinked from its queue with its resources reserved, or none.
// Called with "qtx_issue" and "qtx_orq" held.
typedef pellark_request *(*qtx_sched_fn)(nexora_channel *chan, u32 state, qtx_sched_candidates *cand);

// By state & 63; a null slot issues nothing.
extern "C" const qtx_sched_fn qtx_io_sched_table[QTX_SCHED_STATES];

QTX_API pellark_request *qtx_sched_ordered(nexora_channel *chan, u32 state, qtx_sched_candidates *cand);
QTX_API pellark_request *qtx_sched_groomer_ordered(nexora_channel *chan, u32 state, qtx_sched_candidates *cand);
QTX_API pellark_request *qtx_sched_read(nexora_channel *chan, u32 state, qtx_sched_candidates *cand);
QTX_API pellark_request *qtx_sched_groomer_read(nexora_channel *chan, u32 state, qtx_sched_candidates *cand);

// Reserves the request's resources against what the controller has left (folding in what
// finished work returned when that is needed): 0 and resource state 1, or -EAGAIN with the
// resources-awaited flag set. Called with "qtx_issue" held.
QTX_API int qtx_sched_reserve(nexora_channel *chan, pellark_request *req);

// ---- the in-flight rings ----
#define QTX_INFLIGHT_SLOTS 1024u
#define QTX_INFLIGHT_MASK (QTX_INFLIGHT_SLOTS - 1u)
// Requests merged into one controller read at most, the head not counted.
#define QTX_COALESCE_MAX 32u

// Issued requests waiting for completion, and the scheduler's own state. The issue pass writes a
// slot, then (after a full fence) the producer index, under the issue lock; completion reads the
// rings without it. A slot is taken out of a ring by exchanging it for null, so a request found
// there has exactly one owner, and the consumer index only moves by compare-and-swap from the
// index just taken.
struct qtx_inflight_rings {
    nexora_spinlock req_comp_lock;  // "qtx_req_comp": hold-off decisions and the reissue flag

    // Requests of queue kind 1 or a per-bank queue.
    pellark_request *reads[QTX_INFLIGHT_SLOTS];
    volatile u32 read_producer;  // masked with QTX_INFLIGHT_MASK
    volatile u32 read_consumer;
    // Requests of queue kind 0: one slot more than the pool has requests, so that a ring holding
    // every request of the pool still tells full from empty.
    pellark_request **ordered;
    u32 ordered_slots;
    volatile u32 ordered_producer;  // modulo ordered_slots
    volatile u32 ordered_consumer;

    volatile u32 read_bytes_issued;
    volatile u32 read_bytes_done;
    volatile u32 ordered_bytes_issued;
    volatile u32 ordered_bytes_done;
    volatile u32 bank_inflight[QTX_MAX_BANKS];

    // Scheduler state.
    u32 last_bank;             // bank whose read was issued last
    u32 ordered_run;           // consecutive ordered issues
    u32 read_run;              // consecutive reads
    u32 new_holdoff;           // passes in a row that held the host read scan back
    u32 new_holdoff_depth;     // parts queued at the last of them
    u32 groomer_holdoff;       // passes in a row that held groomer work back
    u8 resetting;              // a bad-channel pass is resetting the controller

    // Statistics.
    u64 passes;
    u64 issued;
    u64 single_bank;
    u64 multi_bank;
    u64 failed_read_issues;    // read reservations that fell short
    u64 merges;                // reads merged into another
    u64 merge_scan;            // read queue entries looked at while merging
    u64 groomer_holdoffs;
    u64 new_holdoffs;
};

// Builds the channel's rings (chan->inflight), the ordered ring sized by the request pool (or by
// `max_requests` without one): 0 or -ENOMEM. Destroy is safe on a channel without them.
QTX_API int qtx_inflight_rings_init(nexora_channel *chan);
QTX_API void qtx_inflight_rings_destroy(nexora_channel *chan);

// Requests in the in-flight ring and in the ordered ring.
QTX_API u32 qtx_sched_inflight_reads(nexora_channel *chan);
QTX_API u32 qtx_sched_inflight_ordered(nexora_channel *chan);

// One issue pass. From the worker it waits for the issue lock; otherwise it only tries it and
// leaves the work to the worker when another thread is issuing. Returns the requests issued, or
// on a bad channel the requests failed (storing the worker's time-out there when asked).
QTX_API u32 qtx_chan_issue(nexora_channel *chan, int from_worker, u64 *timeout_usec);
// While the issue is held (a shutdown resets the controller and its counters), a pass on a channel
// that is not bad does nothing. The hold waits for a pass that runs; the release asks for a pass
// and wakes the worker.
QTX_API void qtx_chan_issue_hold(nexora_channel *chan);
QTX_API void qtx_chan_issue_release(nexora_channel *chan);
