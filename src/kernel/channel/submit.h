// Request submission and the issue queues. A submitted chain is validated part by part, then
// parked on one of the channel's issue queues, from which the issue pass picks work for the
// controller. Submission never waits for the media. A chain that fails validation is queued all
// the same, as failed no-ops carrying the error, so that it completes through its callback or
// waiter like any other.
#pragma once
#include "channel/requests.h"

// One issue queue: requests linked through their queue link, guarded by `lock`.
struct qtx_req_queue {
    nexora_spinlock *lock;
    const char *name;
    u32 count;
    u32 counted;  // its parts count towards the channel's queued figure
    qtx_req_list list;
};
static_assert(sizeof(qtx_req_queue) == 40, "issue queue record");

// The validator of one request type: 0 or a negative errno. Validators fill the request's
// reserved resources, its queue kind and its bank.
typedef int (*qtx_lebio_fn)(nexora_channel *chan, pellark_request *req);

// Queue kinds chosen by validation.
#define QTX_QUEUE_ORDERED 0u
#define QTX_QUEUE_ZERO 1u
#define QTX_QUEUE_BANK 2u

struct qtx_issue_queues {
    nexora_spinlock issue_lock;       // "qtx_issue": the issue pass; guards the flush queue
    nexora_spinlock orq_lock;         // "qtx_orq", interrupt-saving: every other queue
    nexora_spinlock parity_sub_lock;  // "qtx_parity_sub": read-retry slots and their queue
    qtx_req_queue ordered;                      // "Ordered Q"
    qtx_req_queue host_read[QTX_MAX_BANKS];     // "Read Q"
    qtx_req_queue groomer_ordered;              // "Groomer Ordered Q"
    qtx_req_queue groomer_read[QTX_MAX_BANKS];  // "Read Q"
    qtx_req_queue fail;                         // "Fail Q"
    qtx_req_queue zero;                         // "Zero Q"
    qtx_req_queue flush;                        // "Flush Q"
    qtx_req_queue retry;                        // "RR Q"
    qtx_req_queue hold;                         // "Hold Q"
    volatile u32 queued;      // parts on the host, groomer and zero queues
    volatile u32 qos_queued;  // of those, parts counted as QoS work (only while QoS is on)
    u64 sequence;             // the next submission number
    volatile u32 holds;       // issue holds taken
    u8 submit_held;           // every submitted chain waits on the hold queue (a shutdown runs)
    u8 issue_held;            // no issue pass runs ("qtx_issue"; the controller is being reset)
    u8 ordered_barrier;       // set by the issue pass while a barrier chain is being issued
    u8 ordered_barrier_groomer;  // that chain is the groomer's: it keeps its own queue open
    // Validators by request type (QTX_REQ_TYPES entries), installed by the channel
    // initialisation; while none is installed the per-type check is skipped.
    const qtx_lebio_fn *lebio_ops;
    u32 res_max[QTX_RES_TYPES];  // the channel's maximum of each controller resource
    // What the controller has left of each resource, and what finished work gave back but the
    // issue pass has not folded in yet ("qtx_res").
    nexora_spinlock res_lock;
    u32 res_avail[QTX_RES_TYPES];
    u32 res_returned[QTX_RES_TYPES];
    u8 res_awaited;     // a reservation found too little: returns wake the issue pass
    u8 reissue_wanted;  // the issue pass held work back and wants another pass
};

// Builds the issue queues and their locks, with the resource maxima of the controller: 0 or
// -ENOMEM. Destroy is safe on a channel without them.
QTX_API int qtx_req_queues_init(nexora_channel *chan);
QTX_API void qtx_req_queues_destroy(nexora_channel *chan);

// Gives resources back to the channel (added to the returned counts under "qtx_res"). When a
// reservation was waiting for them, or the issue pass wants another pass, and work is queued,
// the channel is marked as needing an issue pass: true then (the caller kicks the worker).
QTX_API bool qtx_res_return(nexora_channel *chan, const u32 *counts);

// Submits a chain: 0 or the first part's validation error (the chain completes with it). A
// channel without issue queues takes nothing: -EIO, and the chain stays with the caller.
QTX_API int qtx_req_submit(pellark_request *head);
// The same, but while an issue hold is taken the head waits on the hold queue.
QTX_API int qtx_req_submit_deferred(pellark_request *head);
QTX_API void qtx_req_hold_issue(nexora_channel *chan);
// Gives one hold back; the last one queues every chain that waited, in order, unless
// submissions are held.
QTX_API void qtx_req_release_hold(nexora_channel *chan);
// While submissions are held (a shutdown), every chain submitted, deferred or not, waits on the
// hold queue after its validation. The release queues the chains that waited, in order, unless an
// issue hold is still taken.
QTX_API void qtx_req_hold_submissions(nexora_channel *chan);
QTX_API void qtx_req_release_submissions(nexora_channel *chan);

QTX_API int qtx_req_validate_chain(pellark_request *head);
QTX_API int qtx_req_validate_one(pellark_request *req);
// Queues one already validated request again (its own queue by kind and bank; a failed one on the
// fail queue).
QTX_API void qtx_req_requeue(nexora_channel *chan, pellark_request *req);
// The same, but to the front of a per-bank or zero queue.
QTX_API void qtx_req_requeue_front(nexora_channel *chan, pellark_request *req);
// Moves the request to the fail queue, taking it off any queue it is on ("qtx_orq" is taken
// here; a request on the flush or read-retry queue is taken off it under that queue's lock
// first). A request that is on the fail queue already, or completed, is left alone, so it
// completes exactly once; one that failed before keeps its status, any other fails with -EIO.
QTX_API void qtx_req_fail(nexora_channel *chan, pellark_request *req);

// ---- queue primitives; the caller holds the queue's lock ----
QTX_API void qtx_req_queue_init(qtx_req_queue *q, nexora_spinlock *lock, const char *name, u32 counted);
QTX_API void qtx_req_queue_add_tail(qtx_req_queue *q, pellark_request *req);
QTX_API void qtx_req_queue_add_head(qtx_req_queue *q, pellark_request *req);
QTX_API void qtx_req_queue_insert_after(qtx_req_queue *q, pellark_request *pos, pellark_request *req);
// Takes the request off the queue it is on; nothing when it is on none.
QTX_API void qtx_req_queue_remove(pellark_request *req);
QTX_API pellark_request *qtx_req_queue_first(qtx_req_queue *q);
QTX_API pellark_request *qtx_req_queue_next(qtx_req_queue *q, pellark_request *req);
QTX_API pellark_request *qtx_req_queue_pop(qtx_req_queue *q);
