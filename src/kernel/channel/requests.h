// Media requests and the request pool. Every piece of media work on a channel is a typed request
// (`pellark_request`); several requests may form one chain whose callback runs once, when the last
// part is done. Requests and their I/O contexts are never allocated per operation: each channel
// owns a fixed pool of both, built when the channel is initialised, and a caller takes a context
// with its request, fills it, submits it, waits or is called back, and returns it.
#pragma once
#include "channel/record.h"
#include "channel/types.h"
#include "devkit/cache.h"
#include "devkit/sgl.h"
#include "devkit/sync.h"

struct nexora_ioctx;
struct qtx_req_queue;

// What the pool needs of its device record besides the name: the PCI device its lists are mapped
// on (none when the channel has no device). Its NUMA node follows from it.
QTX_API kqtx_pci_dev *nexora_nand_get_pci_dev(nexora_nand_device *dev);

// ---- an intrusive doubly linked list node; a lone node points at itself ----
struct qtx_req_list {
    qtx_req_list *next;
    qtx_req_list *prev;
};

static inline void qtx_req_list_init(qtx_req_list *n) { n->next = n->prev = n; }
static inline bool qtx_req_list_empty(const qtx_req_list *n) { return n->next == n; }
// Links `n` just before `at` (at the tail of a ring that `at` heads).
static inline void qtx_req_list_add_before(qtx_req_list *n, qtx_req_list *at) {
    n->prev = at->prev;
    n->next = at;
    at->prev->next = n;
    at->prev = n;
}
static inline void qtx_req_list_add_after(qtx_req_list *n, qtx_req_list *at) { qtx_req_list_add_before(n, at->next); }
static inline void qtx_req_list_del(qtx_req_list *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    qtx_req_list_init(n);
}

#define QTX_REQ_CONTAINER(ptr, type, member) ((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

// ---- request types and data formats ----
enum qtx_request_type : i32 {
    QTX_REQ_NONE = -1,
    QTX_REQ_ERASE = 0,
    QTX_REQ_APPEND = 1,
    QTX_REQ_READ = 2,
    QTX_REQ_SET_APPEND_POINT = 3,
    QTX_REQ_BARRIER = 4,
    QTX_REQ_NOOP = 5,
    QTX_REQ_PAGE_PROGRAM = 6,
    QTX_REQ_ADVANCE_APPEND_POINT = 7,
    QTX_REQ_CLOSE_APPEND_POINT = 8,
    QTX_REQ_MASKED_READ = 9,
};
static_assert(QTX_REQ_TYPES == 10, "one statistics record per request type");

enum qtx_data_format : u32 {
    QTX_FMT_NONE = 0,
    QTX_FMT_RAW = 1,
    QTX_FMT_PACKETS = 2,
    QTX_FMT_ZEROS = 3,
    QTX_FMT_RAW_PACKETS = 4,
    QTX_FMT_DONT_CARE = 5,
    QTX_FMT_CHECK_READ = 6,
};

// Statuses of reads beyond the errno values.
#define QTX_ERR_UNCORRECTABLE (-1024)  // a chunk the ECC could not correct
#define QTX_ERR_EBHDR (-1025)          // an EB header read that decodes otherwise
#define QTX_ERR_VALIDATION (-1027)     // a chunk failed the ECC validator

// ---- request flags ----
#define QTX_REQF_SYNC_SET 0x1ull          // a sync mode was set: the written data must be made durable
#define QTX_REQF_FAILED 0x2ull            // goes to the fail queue
#define QTX_REQF_HEAD 0x8ull              // chain head (set by validation)
#define QTX_REQF_TAIL 0x10ull             // chain tail (set by validation)
#define QTX_REQF_QUIET_READ 0x20ull       // a read whose failure is not reported to the client
#define QTX_REQF_PACKETS 0x40ull          // packet-carrying append
#define QTX_REQF_KEEP 0x80ull             // the caller returns the chain after completion
#define QTX_REQF_BARRIER 0x100ull         // opens (tail clear) or closes (tail set) an ordered barrier
#define QTX_REQF_EBHDR_READ 0x200ull      // read of an EB header page
#define QTX_REQF_WAITER 0x400ull          // completion wakes the I/O context's waiter
#define QTX_REQF_HEAD_INSERT 0x800ull     // insert at the head of the ordered queue
#define QTX_REQF_INTERNAL_READ 0x1000ull  // a pad found by read retry is not retired, failure not reported
#define QTX_REQF_PACKETS_B 0x2000ull      // packet-carrying append (second marker)
#define QTX_REQF_INLINE 0x4000ull         // the payload is the request's inline buffer
#define QTX_REQF_GROOMER 0x8000ull        // groomer queues and statistics
#define QTX_REQF_SUB_PAD 0x10000ull       // the read starts on the substitute pad
#define QTX_REQF_CHECK_READ 0x20000ull    // count errors per chip into the check-read counters
#define QTX_REQF_NO_RETRY 0x40000ull      // no read retry; failure not reported
#define QTX_REQF_ATOMIC_COMMIT 0x80000ull  // commit element of an atomic write
#define QTX_REQF_CACHED_PROGRAM 0x100000ull
#define QTX_REQF_HALF_SPLIT 0x200000ull   // payload limited to half the split limit
#define QTX_REQF_HALF_SPLIT_B 0x400000ull
#define QTX_REQF_APPEND_REJECTED 0x800000ull
#define QTX_REQF_QOS 0x1000000ull          // counted as QoS work while queued
#define QTX_REQF_MAPPED_FROM_DEV 0x2000000ull
#define QTX_REQF_MAPPED_TO_DEV 0x4000000ull
#define QTX_REQF_ISSUED 0x8000000ull
#define QTX_REQF_COMPLETED 0x10000000ull
#define QTX_REQF_QUEUED 0x20000000ull
#define QTX_REQF_IOC_A 0x40000000ull
#define QTX_REQF_IOC_B 0x80000000ull
#define QTX_REQF_IOC_C 0x200000000ull
#define QTX_REQF_OWN_EQ 0x400000000ull
#define QTX_REQF_RETRIED 0x800000000ull
#define QTX_REQF_RUNS 0x1000000000ull      // a raw-packets append whose inline buffer names its runs

// Flag of qtx_request_get and qtx_request_get_chain: wait until the pool can give.
#define QTX_REQ_WAIT 0x1u

// ---- controller resources a request reserves before it is packetized ----
#define QTX_RES_BANK_CMD 0u       // one per bank
#define QTX_RES_BANK_PARAM 8u     // one per bank
#define QTX_RES_BANK_EQ 16u       // one per bank
#define QTX_RES_NAND_BUSY 24u
#define QTX_RES_PACKETIZER 25u
#define QTX_RES_DEPACKETIZER 26u
#define QTX_RES_FLUSH_PAGES 27u
#define QTX_RES_DMA_WRITE 28u
#define QTX_RES_DMA_READ 29u
#define QTX_RES_TYPES 30u
// The name of a resource kind as messages print it; "invalid" past the last.
QTX_API const char *qtx_res_type_name(u32 type);

// ---- pieces of a request ----
#define QTX_REQ_STATUS_BYTES 60u
#define QTX_REQ_CHECK_COUNTER_BYTES 3856u
#define QTX_EQ_VALUES_MAX 4u  // equalisation values per pad
#define QTX_REQ_OWN_VALUE_BYTES (QTX_MAX_BANKS * QTX_EQ_VALUES_MAX * QTX_MAX_TOTAL_PADS)
#define QTX_REQ_INLINE_BYTES 256u
#define QTX_REQ_OBJECT_BYTES 2048u
#define QTX_IOCTX_OBJECT_BYTES 408u
#define QTX_REQ_NO_SLOT 0xFFFFFFFFu

// The packet geometry a request carries, copied from its log's first four size figures: the
// descriptor word (the header-area figures, carried unchanged for those who step a position by
// the fourth figure), the payload bytes of one packet and the bytes it takes in the log.
struct qtx_pkt_geom {
    u64 desc;
    u32 packet_size;
    u32 raw_packet_size;
};
static_assert(sizeof(qtx_pkt_geom) == 16, "four size figures");

// Called once, when the whole chain is complete: the head, the requests this completion pass
// returns to the pool, the head's submit time and its append-completion LEB.
typedef void (*qtx_req_callback)(pellark_request *head, qtx_req_list *returned, u64 submit_usec, u16 append_leb);

// First and end value of one hardware counter that the request's commands consumed.
struct qtx_req_window {
    u32 first;
    u32 end;
};

struct pellark_request {
    nexora_channel *channel;
    nexora_ioctx *ioctx;       // none for chain members
    i32 type;                  // qtx_request_type
    u64 flags;                 // QTX_REQF_*
    u32 sync_mode;             // 0, 1 (default) or 2
    qtx_req_list chain;        // the parts of one chain, in order from the head
    i32 chain_error;           // first error of any part (kept in the head)
    u64 sequence;              // submission number
    u8 status_area[QTX_REQ_STATUS_BYTES];
    i32 status;
    u32 offset;                // the request's log address
    u16 leb;
    u16 tag;
    u64 packet_addr;           // 56-bit address of the first packet
    u64 packet_count;
    u32 length;
    u32 data_format;           // qtx_data_format
    qtx_pkt_geom geom;
    u16 media_leb;             // the read being reported (bit-flip report)
    u16 media_page;
    u32 media_chunk;
    qtx_req_callback callback;  // only a chain head may have one
    void *cb_arg;
    u32 cb_arg2;
    kqtx_sgl *sgl;              // the data buffer (the I/O context's list by default)
    kqtx_dma_map *mapped_map;   // the view in use once mapped
    kqtx_dma_map *own_map;      // allocated with the request, kept for its life
    u32 sub_pad[QTX_MAX_BANKS];  // per bank, the pad a read retry starts from
    u16 sub_leb[QTX_MAX_BANKS];
    u32 own_values_mask;         // banks whose equalisation values the request carries
    u8 own_values[QTX_REQ_OWN_VALUE_BYTES];
    u32 reset_word;
    u32 *check_counters;         // QTX_REQ_CHECK_COUNTER_BYTES of per-chip counters
    u64 submit_usec;
    u32 media_bytes;
    u8 packet_type;
    alignas(8) u8 inline_buf[QTX_REQ_INLINE_BYTES];  // small records; aligned for the device
    qtx_req_queue *queue;        // the queue that holds it, none when on no queue
    qtx_req_list queue_link;
    pellark_request *head;       // the chain head (set by validation)
    volatile u32 outstanding;    // in the head: parts not yet completed
    u32 unissued;                // in the head: parts not yet issued (snapshot at submission)
    u32 parts_at_submit;
    pellark_request *merge_head;  // read coalescing
    pellark_request *merge_next;
    u32 reserved_res[QTX_RES_TYPES];
    u32 used_res[QTX_RES_TYPES];
    u32 res_state;               // 0 none held, 1 reserved, 2 issued
    u32 queue_kind;              // 0 ordered, 1 zero queue, other per-bank read queue
    qtx_log_addr append_done;    // where an append chain has written up to; a read's own address
    u32 bank;                    // bank of a per-bank read queue
    qtx_req_window win_cmd;
    qtx_req_window win_cmd_done;
    qtx_req_window win_packetizer;
    qtx_req_window win_ecc;
    qtx_req_window win_depacketizer;
    qtx_req_window win_flush;
    qtx_req_window win_report;
    u32 bank_first[QTX_MAX_BANKS];
    u32 bank_end[QTX_MAX_BANKS];
    u64 issue_usec;
    i32 touched_count;           // LEBs whose errors completion reports
    u16 touched_leb[2];
    u16 rr_leb;                  // read-retry coordinates
    u16 rr_page;
    u32 rr_offset;
    void *rr_slot;
    u32 ioc_a_slot;              // I/O-context buffers held
    u32 ioc_b_slot;
    u32 ioc_c_word;
    u32 ioc_c_mask;
    u32 compl_first;             // completion-ring sequence window
    u32 compl_end;
    u32 bank_mask;               // banks its NAND commands use
};
static_assert(sizeof(pellark_request) == QTX_REQ_OBJECT_BYTES, "a request fills its cache object");
static_assert(__builtin_offsetof(pellark_request, inline_buf) % 8 == 0, "inline records start aligned");

// The I/O context: what a caller holds while a request is out, and room for the caller's own
// record (a block request and its submitter's data) behind it.
struct nexora_ioctx {
    pellark_request *request;
    nexora_channel *channel;
    kqtx_sgl *sgl;               // allocated with the context
    u32 done;                    // bit 0, under the channel's "qtx_req" lock
    qtx_req_list free_link;
    alignas(8) u8 submitter[QTX_IOCTX_OBJECT_BYTES - 48];
};
static_assert(sizeof(nexora_ioctx) == QTX_IOCTX_OBJECT_BYTES, "a context fills its cache object");

// ---- I/O-context buffer sets: DMA-ready buffers the append path borrows per request ----
#define QTX_IOC_SLOTS 32u
#define QTX_IOC_TAKEN 0x1u
#define QTX_IOC_MAPPED 0x2u

struct qtx_ioc_set {
    i32 id;          // -1 when free
    u32 size;        // bytes of each buffer
    u32 count;       // slots, at most QTX_IOC_SLOTS
    volatile u32 slot_flags[QTX_IOC_SLOTS];  // QTX_IOC_*
    void *buffers[QTX_IOC_SLOTS];            // private heap
    kqtx_sgl *lists[QTX_IOC_SLOTS];
    kqtx_dma_map *maps[QTX_IOC_SLOTS];
};
static_assert(sizeof(qtx_ioc_set) == 912, "buffer set record");

// The three sets of a channel: EB header buffers, footer blocks and footer pages.
#define QTX_IOC_SET_A 0u
#define QTX_IOC_SET_B 1u
#define QTX_IOC_SET_C 2u

// The channel's request pool.
struct qtx_req_pool {
    qtx_req_list free_ioctx;
    u32 ioctx_count;
    qtx_req_list free_requests;
    u32 request_count;
    u32 request_lowest;     // low-water mark of free requests
    nexora_condvar cv;      // "qtx_req_cv"
    nexora_spinlock lock;   // "qtx_req_lk", taken with interrupts saved
    qtx_memstat *memstat;   // the channel statistic the pool's bytes are counted in
    u32 requests_built;     // what the pool owns, out or in
    u32 ioctx_built;
    u32 page_vecs;          // vectors of each context's list
    u32 closing;            // set by destruction: nothing more is handed out
    u32 waiters;            // threads inside a wait on the pool
    qtx_ioc_set ioc[3];
};

// The fewest vectors the pool gives each context's list.
#define QTX_REQ_MIN_PAGE_VECS 257u

// ---- the pool ----
// Builds the pool of `max_requests` requests and contexts: 0, -ENOMEM, or -EINVAL (logged) when
// the parameter asks for no request at all.
QTX_API int pellark_initialize_request_allocator(nexora_channel *chan);
// Refuses further gets, waits until every request and context is back, then frees them all and
// the buffer sets with them.
QTX_API void qtx_req_pool_destroy(nexora_channel *chan);
// A context with its reset request, or none: the channel is BAD, has no pool or is closing it, or
// (without QTX_REQ_WAIT) the pool is empty.
QTX_API nexora_ioctx *qtx_request_get(nexora_channel *chan, u32 flags);
// A request without a context. With *head empty it becomes the head; otherwise it joins the tail
// of the head's chain and the head counts one more outstanding part.
QTX_API pellark_request *qtx_request_get_chain(nexora_channel *chan, u32 flags, pellark_request **head);
QTX_API void qtx_req_ref_get(pellark_request *req);
QTX_API void qtx_request_put(pellark_request *req);
QTX_API void qtx_request_put_ioctx(nexora_ioctx *ctx);
// Returns every part of the head's chain.
QTX_API void qtx_request_put_list(pellark_request *head);
QTX_API qtx_req_list *qtx_request_reset(pellark_request *req);

QTX_API int qtx_request_caches_create(void);
QTX_API void qtx_request_caches_destroy(void);

// The synchronous wait: set and tested under the channel's "qtx_req" lock.
QTX_API void qtx_request_complete(nexora_ioctx *ctx);
QTX_API void qtx_request_wait(nexora_ioctx *ctx);

QTX_API const char *qtx_request_type_name(i32 type);
QTX_API const char *qtx_request_data_format_name(u32 format);
QTX_API const char *nexora_request_get_bus_name(pellark_request *req);
QTX_API void qtx_request_dump(pellark_request *req, const char *prefix, u32 flags);

// ---- lists of a request ----
QTX_API int qtx_request_sgl_get(pellark_request *req);
QTX_API int qtx_request_dma_map(pellark_request *req, u32 direction);
QTX_API void qtx_request_dma_unmap(pellark_request *req);
// Maps the buffer's bytes into *slot, first allocating a list of one vector per page the buffer
// touches when the slot is empty; a list made here is stored only on success.
QTX_API int qtx_sgl_map_buffer(nexora_channel *chan, kqtx_sgl **slot, const void *buffer, u32 length);
QTX_API void qtx_sgl_put(kqtx_sgl **slot, int destroy);

// ---- buffer sets ----
// 0, -ENOMEM (logged with `name`, or the device's name when none), or -EINVAL for more slots
// than a set has.
QTX_API int qtx_ioc_alloc(qtx_ioc_set *set, u32 count, u32 size, kqtx_pci_dev *pci, nexora_nand_device *dev,
                          const char *name);
QTX_API void qtx_ioc_free(qtx_ioc_set *set);
QTX_API int qtx_ioc_take(qtx_ioc_set *set);
// Queues the first `bytes` of a taken slot's buffer for the write DMA pipe on behalf of the
// request (whose resources the descriptors count against), mapping the slot's list first: 0,
// -EINVAL for a slot not taken or more bytes than the buffer holds, the mapping's error, or -EIO
// when the descriptors could not all be queued (the request's packetizing stopped or the list
// could not take them).
QTX_API int qtx_ioc_write_dma(qtx_ioc_set *set, int slot, pellark_request *req, u32 bytes);
QTX_API void qtx_ioc_release(qtx_ioc_set *set, int slot);
QTX_API void qtx_ioc_release_mask(qtx_ioc_set *set, u32 mask);
QTX_API u32 qtx_ioc_nvec(const qtx_ioc_set *set);

// The channel's state, read without its lock.
static inline bool qtx_chan_is_bad(nexora_channel *chan) {
    return __atomic_load_n(&chan->chan_state.state, __ATOMIC_ACQUIRE) == NEXORA_CHANNEL_BAD;
}

// The request owning a chain or queue link.
static inline pellark_request *qtx_req_of_chain(qtx_req_list *n) {
    return QTX_REQ_CONTAINER(n, pellark_request, chain);
}
static inline pellark_request *qtx_req_chain_next(pellark_request *r) { return qtx_req_of_chain(r->chain.next); }
static inline pellark_request *qtx_req_chain_last(pellark_request *head) { return qtx_req_of_chain(head->chain.prev); }
