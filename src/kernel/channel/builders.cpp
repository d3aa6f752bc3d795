// Request builders: the setters and the complete operations of the media path.
#include "channel/builders.h"

#include <string.h>

#include "channel/geom.h"
#include "channel/packetize.h"
#include "channel/submit.h"
#include "devkit/print.h"

namespace {

// Values that must be whole transfer words; a channel without a transfer word accepts none.
bool xfer_aligned(nexora_channel *chan, u32 v) {
    // The word is tested before the remainder so a zero never becomes a divisor. With a word of 8,
    // 4096 passes and 4100 fails; a value of 0 passes for any nonzero word.
    u32 w = chan->geom.xfer_word;
    return w && v % w == 0;
}

// A context with its request for a complete operation.
int take(nexora_channel *chan, nexora_ioctx **out) {
    *out = qtx_request_get(chan, QTX_REQ_WAIT);
    if (*out)
        return 0;
    // The pool gives nothing to a channel that went bad; that is a media failure, not a shortage.
    return qtx_chan_is_bad(chan) ? -EIO : -ENOMEM;
}

// Maps the caller's buffer into the request's list; on failure the request goes back.
int map_or_put(pellark_request *req, const void *buffer, u32 length) {
    if (qtx_sgl_map_buffer(req->channel, &req->sgl, buffer, length) == 0)
        return 0;
    // The request is given back here, so a caller that gets an error just returns it and must not
    // touch or put the request again.
    qtx_request_put(req);
    return -EFAULT;
}

// The lower bound of 8 covers the header bytes that header_packet_addr reads (1 to 7) and the
// packet type in byte 0; the upper bound is the size of the inline area the record is copied into.
bool inline_length_ok(u32 length) { return length >= 8 && length <= QTX_REQ_INLINE_BYTES; }

// The 56-bit packet address of a packet header: byte 1 bits 48-55, the u16 at bytes 2-3 bits
// 32-47, the u32 at bytes 4-7 bits 0-31.
u64 header_packet_addr(const u8 *h) {
    // The fields are copied out with memcpy because the header pointer need not be aligned for u16
    // or u32. On a little-endian CPU, bytes 1-7 of 01 02 00 03 00 00 00 give mid 2 and low 3,
    // hence the address 0x0001000200000003.
    u16 mid;
    u32 low;
    memcpy(&mid, h + 2, sizeof mid);
    memcpy(&low, h + 4, sizeof low);
    return (u64)low | ((u64)mid << 32) | ((u64)h[1] << 48);
}

// The append-point family: a LEB, no data, sync mode 2; the LEB the channel reports is stored.
int append_point_op(nexora_channel *chan, i32 type, const qtx_pkt_geom *geom, u16 leb, u16 *leb_out) {
    nexora_ioctx *ctx;
    int rc = take(chan, &ctx);
    if (rc)
        return rc;
    pellark_request *req = ctx->request;
    req->type = type;
    qtx_ll_request_set_sync_mode(req, 2);
    // Without a geometry the request keeps the one it came with.
    if (geom)
        req->geom = *geom;
    req->leb = leb;
    req->offset = 0;
    req->length = 0;
    // Starts at zero because the issue can fail without storing an address; leb_out then receives
    // 0. If no request could be taken, the function has already returned and leb_out is untouched.
    qtx_log_addr reported{};
    rc = qtx_ll_issue(ctx, &reported, nullptr);
    if (leb_out)
        *leb_out = reported.leb;
    return rc;
}

}  // namespace

// ---- setters ----

QTX_API void qtx_ll_request_set_sync_mode(pellark_request *req, u32 mode) {
    if (mode == QTX_SYNC_MODE_KEEP)
        return;
    // The flag records that a mode was chosen for this request, so the keep value has to return
    // before this point.
    req->flags |= QTX_REQF_SYNC_SET;
    // Modes 0 and 1 pass through and anything larger is clamped to 2, so a mode of 7 is stored as
    // 2.
    req->sync_mode = mode < 2 ? mode : 2;
}

QTX_API void qtx_ll_request_init_append(pellark_request *req, u32 mode) {
    req->type = QTX_REQ_APPEND;
    qtx_ll_request_set_sync_mode(req, mode);
}

QTX_API void qtx_ll_request_set_raw(pellark_request *req, u32 length) {
    req->length = length;
    req->data_format = QTX_FMT_RAW;
    // Clears the packet address, so a caller that needs one must set it after this call, as the
    // inline append does.
    req->packet_addr = 0;
}

QTX_API void qtx_ll_request_mark_read(pellark_request *req) { req->type = QTX_REQ_READ; }

QTX_API void qtx_ll_request_set_addr(pellark_request *req, qtx_log_addr addr, u32 length) {
    req->offset = addr.offset;
    req->leb = addr.leb;
    req->tag = addr.tag;
    req->length = length;
    // The format is reset to raw here, so a packet read has to set its own format after calling
    // this setter.
    req->data_format = QTX_FMT_RAW;
}

QTX_API void qtx_ll_request_set_packets(pellark_request *req, const qtx_pkt_geom *geom, u8 packet_type, u64 packets,
                                        u64 packet_addr) {
    req->geom = *geom;
    req->packet_type = packet_type;
    // The length counts packet_size for each packet, while the raw-packets setter below counts
    // raw_packet_size.
    req->length = (u32)(packets * geom->packet_size);
    req->packet_addr = packet_addr;
    req->data_format = QTX_FMT_PACKETS;
    req->flags |= QTX_REQF_PACKETS | QTX_REQF_PACKETS_B;
}

// ---- masked page reads and raw-packets appends ----

namespace {

// Where a masked read's page lies among the LEB's packets.
struct masked_page {
    u32 start;  // data offset of the page in the LEB
    u32 bytes;  // its data bytes
    u32 base;   // where the packets begin
    u32 unit;   // bytes of one packet, header and all
};

// Works the page out again from the request's LEB and offset on each call, so those two must stay
// as qtx_ll_request_set_masked_read left them while packets are being selected. False means that
// the address does not decode or that the page or packet size is zero.
bool masked_page_of(const pellark_request *req, masked_page *out) {
    nexora_channel *chan = req->channel;
    qtx_leb_page_addr pa{};
    if (!chan || qtx_chan_addr_decode(chan, qtx_log_addr_pack(qtx_log_addr_make(req->leb, req->offset)), &pa))
        return false;
    const qtx_masked_read_args *args = qtx_masked_read_args_of(req);
    out->start = qtx_chan_page_phys(chan, pa.leb, pa.page);
    out->bytes = qtx_chan_eb_phys_index(chan, pa.leb, pa.page);
    out->base = args->region_base;
    out->unit = qtx_masked_read_unit(req);
    // The callers divide by the unit, so a zero must be refused here.
    return out->unit && out->bytes;
}

// The mask bit of packet k: bit 0 is the piece of the page before its first packet boundary (the
// end of a packet that began on an earlier page, or what lies before the packets), and each
// packet that begins in the page has the next bit.
u64 mask_bit_of(const masked_page &p, u64 k) {
    // The packets begin inside or after this page, so bit 0 stands for the bytes before them and
    // packet 0 gets bit 1.
    if (p.start < p.base)
        return k + 1;
    const u64 into = p.start - p.base;
    const u64 q = into / p.unit;
    // The packet must reach into the page, or k - q would wrap; the select function checks that
    // first. With base 0, unit 5000 and a page starting at 16384, q is 3 with a remainder, so the
    // straddling packet 3 gets bit 0 and packet 4 gets bit 1. A page starting at 15000 leaves no
    // remainder, and packet 3 gets bit 1.
    return k - q + (into % p.unit ? 0 : 1);
}

}  // namespace

QTX_API int qtx_ll_request_set_masked_read(pellark_request *req, u16 leb, u32 page, const qtx_pkt_geom *geom,
                                           u32 region_base) {
    nexora_channel *chan = req->channel;
    // Checked before any field is written, so a refused request is left unchanged. A page with no
    // data bytes is refused too.
    if (!chan || !geom->raw_packet_size || page >= qtx_chan_leb_page_count(chan, leb) ||
        !qtx_chan_eb_phys_index(chan, leb, page))
        return -EINVAL;
    req->type = QTX_REQ_MASKED_READ;
    req->leb = leb;
    req->offset = qtx_chan_page_phys(chan, leb, page);
    // The length and the cleared mask below start out together: each newly selected packet sets
    // one bit and adds its bytes, so this setter must run before any selection.
    req->length = 0;
    req->data_format = QTX_FMT_RAW;
    req->packet_addr = 0;
    req->geom = *geom;
    qtx_masked_read_args *args = qtx_masked_read_args_of(req);
    memset(args, 0, sizeof *args);
    args->region_base = region_base;
    args->unit = geom->raw_packet_size;
    return 0;
}

QTX_API u32 qtx_ll_masked_read_packets(const pellark_request *req, u32 *first) {
    masked_page p;
    *first = 0;
    if (!masked_page_of(req, &p))
        return 0;
    const u64 end = (u64)p.start + p.bytes;
    // The page ends before the first packet begins; going on would make the unsigned subtraction
    // below wrap.
    if (end <= p.base)
        return 0;
    // The first packet is rounded down and the end rounded up, so packets straddling either edge
    // are counted. With base 0, unit 5000 and a page covering 16384 up to 32768, from is 3 and to
    // is 7: packets 3 to 6, four in all.
    const u64 from = p.start > p.base ? (p.start - p.base) / p.unit : 0;
    const u64 to = (end - p.base + p.unit - 1) / p.unit;
    *first = (u32)from;
    return (u32)(to - from);
}

QTX_API int qtx_ll_masked_read_select(pellark_request *req, u32 packet) {
    masked_page p;
    if (!masked_page_of(req, &p))
        return -ERANGE;
    // Computed in 64 bits, so a large packet number cannot wrap into a position that seems to lie
    // in the page.
    const u64 begin = (u64)p.base + (u64)packet * p.unit, end = begin + p.unit;
    const u64 page_end = (u64)p.start + p.bytes;
    // A packet that merely touches the page, ending where it starts or starting where it ends, has
    // no byte in it and is refused.
    if (begin >= page_end || end <= p.start)
        return -ERANGE;
    const u64 bit = mask_bit_of(p, packet);
    if (bit >= QTX_MASKED_READ_BITS)
        return -ERANGE;
    qtx_masked_read_args *args = qtx_masked_read_args_of(req);
    const u8 m = (u8)(1u << (bit % 8));
    // Returning here keeps the length from counting the same bytes twice.
    if (args->mask[bit / 8] & m)
        return 0;
    args->mask[bit / 8] |= m;
    // The packet is clipped to the page. For the page 16384 to 32768 and units of 5000, packet 3
    // adds 3616 bytes, packets 4 and 5 add 5000 each and packet 6 adds 2768: together the page's
    // 16384.
    const u64 from = begin > p.start ? begin : p.start, to = end < page_end ? end : page_end;
    req->length += (u32)(to - from);
    return 0;
}

QTX_API void qtx_ll_request_set_raw_packets(pellark_request *req, const qtx_pkt_geom *geom, u64 packets,
                                            const qtx_run_source *runs, void *runs_ctx) {
    req->geom = *geom;
    req->length = (u32)(packets * geom->raw_packet_size);
    req->packet_count = packets;
    req->packet_addr = 0;
    req->data_format = QTX_FMT_RAW_PACKETS;
    req->flags |= QTX_REQF_PACKETS;
    qtx_raw_packets_args *args = qtx_raw_packets_args_of(req);
    // Only the pointers are stored, and the flag below tells whether they are to be used. It is
    // cleared explicitly when there is no source, so a request set up before with one does not
    // keep it.
    args->runs = runs;
    args->ctx = runs_ctx;
    if (runs)
        req->flags |= QTX_REQF_RUNS;
    else
        req->flags &= ~QTX_REQF_RUNS;
}

QTX_API u32 qtx_ll_sync_mode_for(const qtx_note_ctx *log, u32 options) {
    // A power-cut safe channel makes durable data durable without a forced sync.
    if ((options & QTX_LL_DURABLE) && !log->chan->powercut_flush)
        return 2;
    // Reached without the durable option, or with it on a channel that flushes on power cut. A
    // forced sync still gives mode 2 there; otherwise the request's own mode stands.
    if (!(options & QTX_LL_FORCE_SYNC))
        return QTX_SYNC_MODE_KEEP;
    return 2;
}

QTX_API int qtx_ll_prepare_append_inline(pellark_request *req, const qtx_note_ctx *log, const void *header,
                                         u32 length, u32 options) {
    // The record must carry its packet header and fit the request's own area.
    if (!inline_length_ok(length))
        return -EINVAL;
    req->geom = log->geom;
    // The record is copied into the request, and it is this copy that gets mapped below, so the
    // caller's buffer need not outlive the call.
    memcpy(req->inline_buf, header, length);
    qtx_ll_request_init_append(req, qtx_ll_sync_mode_for(log, options));
    qtx_ll_request_set_raw(req, length);
    req->flags |= QTX_REQF_PACKETS | QTX_REQF_PACKETS_B | QTX_REQF_INLINE;
    if (options & QTX_LL_HEAD_INSERT)
        req->flags |= QTX_REQF_HEAD_INSERT;
    if (options & QTX_LL_GROOMER)
        req->flags |= QTX_REQF_GROOMER;
    const u8 *h = static_cast<const u8 *>(header);
    req->packet_type = h[0];
    // Must follow qtx_ll_request_set_raw, which zeroes the packet address.
    req->packet_addr = header_packet_addr(h);
    // On failure the request stays with the caller, who has to put it back; this function does
    // not.
    return qtx_sgl_map_buffer(req->channel, &req->sgl, req->inline_buf, length);
}

// ---- synchronous issue ----

QTX_API int qtx_ll_issue_sync(nexora_ioctx *ctx, qtx_log_addr *addr_out, void *status_out,
                              qtx_req_callback callback) {
    // Takes over the request: each path below returns it to the pool, so the caller must not use
    // the context afterwards, whatever the result.
    pellark_request *req = ctx->request;
    // Nothing could ever complete a request on a channel without issue queues.
    if (!req->channel->issue) {
        qtx_request_put(req);
        return -EIO;
    }
    // Set before submitting, because the request may complete at once and its status, address and
    // status area are still read after the wait.
    req->flags |= QTX_REQF_WAITER | QTX_REQF_KEEP;
    req->callback = callback;
    // A chain that fails validation still completes, with its error as status.
    qtx_req_submit(req);
    qtx_request_wait(ctx);
    if (status_out)
        memcpy(status_out, req->status_area, QTX_REQ_STATUS_BYTES);
    if (addr_out) {
        addr_out->offset = req->offset;
        addr_out->leb = req->leb;
        addr_out->tag = req->tag;
    }
    // Saved before the put, after which the request may already be serving someone else.
    int status = req->status;
    qtx_request_put(req);
    return status;
}

QTX_API int qtx_ll_issue(nexora_ioctx *ctx, qtx_log_addr *addr_out, void *status_out) {
    return qtx_ll_issue_sync(ctx, addr_out, status_out, nullptr);
}

// ---- complete operations ----

QTX_API int qtx_ll_append_note(const qtx_note_ctx *log, const void *header, u32 length, u32 options,
                               qtx_log_addr *addr_out, qtx_req_callback callback) {
    // Tested before a request is taken, so a bad length costs nothing from the pool. As the
    // builder repeats the same test, a failure from it further down can only be the mapping, hence
    // -EFAULT there.
    if (!inline_length_ok(length))
        return -EINVAL;
    nexora_ioctx *ctx;
    int rc = take(log->chan, &ctx);
    if (rc)
        return rc;
    pellark_request *req = ctx->request;
    if (qtx_ll_prepare_append_inline(req, log, header, length, options)) {
        qtx_request_put(req);
        return -EFAULT;
    }
    return qtx_ll_issue_sync(ctx, addr_out, nullptr, callback);
}

QTX_API int qtx_ll_append_message(nexora_channel *chan, const qtx_pkt_geom *geom, qtx_log_addr *addr_out,
                                  const void *buffer, u32 length, u32 sync_mode) {
    if (!xfer_aligned(chan, length)) {
        kqtx_print(QTX_ERR "%s: invalid length %d on message\n", qtx_chan_name(chan), (int)length);
        return -EINVAL;
    }
    nexora_ioctx *ctx;
    int rc = take(chan, &ctx);
    if (rc)
        return rc;
    pellark_request *req = ctx->request;
    qtx_ll_request_init_append(req, sync_mode);
    qtx_ll_request_set_raw(req, length);
    req->geom = *geom;
    rc = map_or_put(req, buffer, length);
    if (rc)
        return rc;
    return qtx_ll_issue(ctx, addr_out, nullptr);
}

QTX_API int qtx_ll_read_packets_async(nexora_channel *chan, qtx_log_addr addr, const qtx_pkt_geom *geom,
                                      void *buffer, u64 packets, u64 packet_addr, u8 packet_type,
                                      qtx_req_callback callback, void *cb_arg, u32 cb_arg2) {
    // Multiplied in 64 bits and checked before it is narrowed to the request's 32-bit length; a
    // larger read is refused before a request is taken.
    u64 length = packets * (u64)geom->packet_size;
    if (length > UINT32_MAX)
        return -EINVAL;
    nexora_ioctx *ctx;
    int rc = take(chan, &ctx);
    if (rc)
        return rc;
    pellark_request *req = ctx->request;
    qtx_ll_request_mark_read(req);
    qtx_ll_request_set_addr(req, addr, (u32)length);
    // Replaces the raw format that qtx_ll_request_set_addr has just set, so the order of these
    // lines matters.
    req->data_format = QTX_FMT_PACKETS;
    req->packet_count = packets;
    req->packet_addr = packet_addr;
    req->packet_type = packet_type;
    req->geom = *geom;
    rc = map_or_put(req, buffer, (u32)length);
    if (rc)
        return rc;
    req->callback = callback;
    req->cb_arg = cb_arg;
    req->cb_arg2 = cb_arg2;
    // The last failure reported by return value: the request is put back here and the callback
    // does not run. Once submitted, the request belongs to the callback and must not be touched
    // here.
    if (!chan->issue) {
        qtx_request_put(req);
        return -EIO;
    }
    // From here on every outcome, a refusal by validation included, comes through the callback.
    qtx_req_submit(req);
    return 0;
}

QTX_API int qtx_ll_read_raw(nexora_channel *chan, qtx_log_addr addr, void *buffer, u32 length, u64 extra_flags) {
    // Both the offset and the length must be whole transfer words, and both are checked before a
    // request is taken.
    if (!xfer_aligned(chan, addr.offset)) {
        kqtx_print(QTX_ERR "unaligned read: %u:%u\n", (unsigned)addr.leb, addr.offset);
        return -EINVAL;
    }
    if (!xfer_aligned(chan, length)) {
        kqtx_print(QTX_ERR "invalid size: %d\n", (int)length);
        return -EINVAL;
    }
    nexora_ioctx *ctx;
    int rc = take(chan, &ctx);
    if (rc)
        return rc;
    pellark_request *req = ctx->request;
    req->flags |= extra_flags;
    qtx_ll_request_mark_read(req);
    qtx_ll_request_set_addr(req, addr, length);
    rc = map_or_put(req, buffer, length);
    if (rc)
        return rc;
    req->cb_arg = buffer;
    return qtx_ll_issue(ctx, nullptr, nullptr);
}

QTX_API int qtx_ll_program_page(nexora_channel *chan, qtx_log_addr addr, const void *buffer, u32 length,
                                void *status_out) {
    // Cleared first so that a failure before the request is issued leaves zeros for the caller
    // instead of old contents.
    if (status_out)
        memset(status_out, 0, QTX_REQ_STATUS_BYTES);
    nexora_ioctx *ctx;
    int rc = take(chan, &ctx);
    if (rc)
        return rc;
    pellark_request *req = ctx->request;
    req->type = QTX_REQ_PAGE_PROGRAM;
    qtx_ll_request_set_sync_mode(req, 2);
    qtx_ll_request_set_addr(req, addr, length);
    req->packet_addr = 0;
    rc = map_or_put(req, buffer, length);
    if (rc)
        return rc;
    return qtx_ll_issue(ctx, nullptr, status_out);
}

QTX_API int qtx_ll_set_append_point(nexora_channel *chan, qtx_log_addr addr, qtx_log_addr *addr_out) {
    nexora_ioctx *ctx;
    int rc = take(chan, &ctx);
    if (rc)
        return rc;
    pellark_request *req = ctx->request;
    req->type = QTX_REQ_SET_APPEND_POINT;
    qtx_ll_request_set_sync_mode(req, 2);
    // The length is 0 and no buffer is mapped, as the request carries an address alone. The
    // address it holds on completion is copied to addr_out.
    qtx_ll_request_set_addr(req, addr, 0);
    return qtx_ll_issue(ctx, addr_out, nullptr);
}

QTX_API int qtx_ll_barrier(const qtx_note_ctx *log, u32 options) {
    nexora_ioctx *ctx;
    int rc = take(log->chan, &ctx);
    if (rc)
        return rc;
    pellark_request *req = ctx->request;
    // A barrier has no address or data. Without a durable or force option the request keeps the
    // sync mode it came with.
    qtx_ll_request_set_sync_mode(req, qtx_ll_sync_mode_for(log, options));
    req->type = QTX_REQ_BARRIER;
    return qtx_ll_issue(ctx, nullptr, nullptr);
}

QTX_API int qtx_ll_erase_leb(nexora_channel *chan, u16 leb, void *status_out, u64 extra_flags) {
    if (status_out)
        memset(status_out, 0, QTX_REQ_STATUS_BYTES);
    nexora_ioctx *ctx;
    int rc = take(chan, &ctx);
    if (rc)
        return rc;
    pellark_request *req = ctx->request;
    // The groomer and head-insert flags are set for every erase; extra_flags can add to them but
    // not remove them.
    req->flags |= QTX_REQF_GROOMER | QTX_REQF_HEAD_INSERT | extra_flags;
    req->type = QTX_REQ_ERASE;
    req->leb = leb;
    req->offset = 0;
    req->length = 0;
    return qtx_ll_issue(ctx, nullptr, status_out);
}

QTX_API int qtx_ll_close_append_point(nexora_channel *chan, const qtx_pkt_geom *geom, u16 leb, u16 *leb_out) {
    // Closing and advancing differ in the request type alone; the shared helper does the rest,
    // including the report of the LEB.
    return append_point_op(chan, QTX_REQ_CLOSE_APPEND_POINT, geom, leb, leb_out);
}

QTX_API int qtx_ll_advance_append_point(nexora_channel *chan, const qtx_pkt_geom *geom, u16 leb, u16 *leb_out) {
    return append_point_op(chan, QTX_REQ_ADVANCE_APPEND_POINT, geom, leb, leb_out);
}
