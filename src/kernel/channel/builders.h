// Request builders: setters that fill one aspect of a request the caller has taken, and complete
// operations that take a request from the pool, fill it, submit it, wait for it, copy its results
// back and return it. The synchronous operations sleep and are for thread context.
#pragma once
#include "channel/requests.h"

// What a log lends the channel for its notes: the channel and the log's packet geometry.
struct qtx_note_ctx {
    nexora_channel *chan;
    qtx_pkt_geom geom;
};

// Options of the note and barrier builders.
#define QTX_LL_HEAD_INSERT 0x2u  // insert at the head of the ordered queue
#define QTX_LL_DURABLE 0x4u      // the data must be durable
#define QTX_LL_FORCE_SYNC 0x8u   // force a sync whatever the channel offers
#define QTX_LL_GROOMER 0x10u     // a groomer request

// Sync mode 3 leaves the request as it is.
#define QTX_SYNC_MODE_KEEP 3u

// ---- setters ----
QTX_API void qtx_ll_request_set_sync_mode(pellark_request *req, u32 mode);
QTX_API void qtx_ll_request_init_append(pellark_request *req, u32 mode);
QTX_API void qtx_ll_request_set_raw(pellark_request *req, u32 length);
QTX_API void qtx_ll_request_mark_read(pellark_request *req);
QTX_API void qtx_ll_request_set_addr(pellark_request *req, qtx_log_addr addr, u32 length);
QTX_API void qtx_ll_request_set_packets(pellark_request *req, const qtx_pkt_geom *geom, u8 packet_type, u64 packets,
                                        u64 packet_addr);
QTX_API u32 qtx_ll_sync_mode_for(const qtx_note_ctx *log, u32 options);

// ---- copies of packets a LEB holds: masked page reads and raw-packets appends ----
struct qtx_run_source;  // channel/packetize.h

// Makes the request a masked page read of page `page` of the LEB (addressed by the page's first
// data byte), whose packets are the geometry's raw packet size and start `region_base` bytes into
// the LEB: data format raw data, the packet geometry, no packet selected and a length of 0.
// Packets are then selected one by one. 0, or -EINVAL for a request without a channel, a page the
// LEB does not have or a geometry without a raw packet size.
QTX_API int qtx_ll_request_set_masked_read(pellark_request *req, u16 leb, u32 page, const qtx_pkt_geom *geom,
                                           u32 region_base);
// Selects the LEB's packet `packet` of a masked page read: the bytes of it that lie in the page
// (all of it, or the part before or after a page boundary it straddles) go to the host, in
// packet order, and the request's length grows by them. A packet already selected changes
// nothing. 0, or -ERANGE for a packet with no byte in the page or none the mask can name.
QTX_API int qtx_ll_masked_read_select(pellark_request *req, u32 packet);
// The LEB's packets the page of a masked page read holds bytes of: the first (*first) and how
// many (the result, 0 for none).
QTX_API u32 qtx_ll_masked_read_packets(const pellark_request *req, u32 *first);

// Makes the request an append of `packets` whole packets as they lie in its buffer, each header
// first (the geometry's raw packet size apiece): data format raw packets, starting on a packet
// boundary of the LEB. With a run source the footer of the LEB they land in indexes them by the
// runs it gives (the source and its context must last until the request completes); without one
// the footer cannot vouch for them.
QTX_API void qtx_ll_request_set_raw_packets(pellark_request *req, const qtx_pkt_geom *geom, u64 packets,
                                            const qtx_run_source *runs, void *runs_ctx);
// Copies a small record (packet header first, at least 8 bytes, at most the inline area) into the
// request and makes the request its append. -EINVAL for a length out of those bounds, else the
// result of mapping the inline area.
QTX_API int qtx_ll_prepare_append_inline(pellark_request *req, const qtx_note_ctx *log, const void *header,
                                         u32 length, u32 options);

// ---- synchronous issue: submits, waits, copies out, returns the request; the request's status ----
QTX_API int qtx_ll_issue_sync(nexora_ioctx *ctx, qtx_log_addr *addr_out, void *status_out,
                              qtx_req_callback callback);
QTX_API int qtx_ll_issue(nexora_ioctx *ctx, qtx_log_addr *addr_out, void *status_out);

// ---- complete operations: -EIO on a BAD channel, -ENOMEM when no request can be had, -EFAULT
// when the buffer cannot be mapped, else the request's status ----
QTX_API int qtx_ll_append_note(const qtx_note_ctx *log, const void *header, u32 length, u32 options,
                               qtx_log_addr *addr_out, qtx_req_callback callback);
QTX_API int qtx_ll_append_message(nexora_channel *chan, const qtx_pkt_geom *geom, qtx_log_addr *addr_out,
                                  const void *buffer, u32 length, u32 sync_mode);
// Submits without waiting; the callback receives the chain and returns the request. 0 once
// submitted (a failure then comes through the callback).
QTX_API int qtx_ll_read_packets_async(nexora_channel *chan, qtx_log_addr addr, const qtx_pkt_geom *geom,
                                      void *buffer, u64 packets, u64 packet_addr, u8 packet_type,
                                      qtx_req_callback callback, void *cb_arg, u32 cb_arg2);
QTX_API int qtx_ll_read_raw(nexora_channel *chan, qtx_log_addr addr, void *buffer, u32 length, u64 extra_flags);
QTX_API int qtx_ll_program_page(nexora_channel *chan, qtx_log_addr addr, const void *buffer, u32 length,
                                void *status_out);
QTX_API int qtx_ll_set_append_point(nexora_channel *chan, qtx_log_addr addr, qtx_log_addr *addr_out);
QTX_API int qtx_ll_barrier(const qtx_note_ctx *log, u32 options);
QTX_API int qtx_ll_erase_leb(nexora_channel *chan, u16 leb, void *status_out, u64 extra_flags);
QTX_API int qtx_ll_close_append_point(nexora_channel *chan, const qtx_pkt_geom *geom, u16 leb, u16 *leb_out);
QTX_API int qtx_ll_advance_append_point(nexora_channel *chan, const qtx_pkt_geom *geom, u16 leb, u16 *leb_out);
