// The driver's node on the management network: its address, routing by address prefix, the
// handler tables, and what it answers of its own accord (echo, its address, its port list).
#include <string.h>

#include "adapter/mp/pmp.h"

namespace {

// A frame that passed its checksum enters at qtx_pmp_frame_done, where the router compares the
// destination with this node's address. Local frames go to the handler table by header type; kv
// frames take a second step through a table keyed by command. Others are sent on towards the
// uplink or a child with their source unchanged. Answers swap the header's type bytes and leave on
// the link the question came in on, without routing. The own address starts empty and is filled by
// kv_address, which changes how later frames are routed and what source they carry.
constexpr u8 kTypeEcho = 1;
constexpr u8 kTypeKv = 3;
constexpr u8 kKvEmpty = 0xFF;
constexpr u8 kFlagReply = 0x1;      // kv flags: a write, or any reply
constexpr u8 kHdrNoAddress = 0x2;   // header byte 0: the sender has no address

const qtx_pmp_addr kSelf = {1, {0}};

void put32(u8 *p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}

// Before an address is learned, frames carry source 0, so an answer sent back to 0 is still taken
// as local by qtx_pmp_route.
const qtx_pmp_addr *source_of(qtx_pmp_router *r) { return r->own.len ? &r->own : &kSelf; }

// rec is a length byte followed by the address bytes; an oversized length is cut to what the
// structure holds.
void addr_from(qtx_pmp_addr *a, const u8 *rec) {
    qtx_pmp_addr_set(a, rec + 1, rec[0] > QTX_PMP_ADDR_MAX ? QTX_PMP_ADDR_MAX : rec[0]);
}

// The payload still lies in the receive buffer, so the answer is sent, and thereby copied, before
// the receiver is reset.
void echo_handler(qtx_pmp_link *link, qtx_pmp_frame_view *f, u8 *payload, void *) {
    qtx_pmp_addr to;
    addr_from(&to, f->src);
    u8 hdr[3] = {f->header[0], f->header[1], f->header[2]};
    qtx_pmp_header_swap(hdr);
    qtx_pmp_link_send(link, &to, hdr, payload, *f->payload_len);
    qtx_pmp_rx_reset(link);
}

// The command in payload byte 0 selects the handler. A reply with 12 bytes of payload that claims
// 6 of data is dropped, as 6 + 8 exceeds 12; the handlers rely on this bound. An unknown command
// gets no answer.
void kv_dispatch(qtx_pmp_link *link, qtx_pmp_frame_view *f, u8 *payload, void *data) {
    qtx_pmp_handler *kv = static_cast<qtx_pmp_handler *>(data);
    const u8 plen = *f->payload_len;
    // Too short to carry a kv header, or a reply that claims more data than it carries.
    if (plen < QTX_PMP_KV_HEADER || ((payload[1] & kFlagReply) && payload[2] + QTX_PMP_KV_HEADER > plen)) {
        qtx_pmp_rx_reset(link);
        return;
    }
    for (u32 i = 0; i < QTX_PMP_KV_HANDLERS; i++) {
        if (kv[i].fn && kv[i].type == payload[0]) {
            kv[i].fn(link, f, payload, kv[i].data);
            break;
        }
    }
    qtx_pmp_rx_reset(link);
}

// Serves both directions: a query is answered with the address this link's peer should use, and a
// reply sets this node's own address.
void kv_address(qtx_pmp_link *link, qtx_pmp_frame_view *f, u8 *payload, void *) {
    qtx_pmp_router *r = link->router;
    if (!(payload[1] & kFlagReply)) {
        u8 hdr[3] = {f->header[0], f->header[1], f->header[2]};
        qtx_pmp_header_swap(hdr);
        u8 out[QTX_PMP_KV_HEADER + 2 + QTX_PMP_ADDR_MAX];
        memcpy(out, payload, QTX_PMP_KV_HEADER);
        out[1] |= kFlagReply;
        out[2] = 0;
        out[3] = 0;
        put32(out + 4, 0);
        u32 len = QTX_PMP_KV_HEADER;
        // Without an address the answer is a bare kv header with the no-address bit set, the case
        // that the reply side passes to on_no_addr.
        if (!r->own.len) {
            hdr[0] |= kHdrNoAddress;
        } else {
            // The peer's address is this node's address plus the link's port. For own address 1 2
            // and port 3 the data is 03 01 02 03, so out[2] is 4 and the payload 12 bytes.
            out[8] = (u8)(r->own.len + 1);
            memcpy(out + 9, r->own.bytes, r->own.len);
            out[9 + r->own.len] = link->port;
            out[2] = (u8)(r->own.len + 2);
            len += out[2];
        }
        qtx_pmp_addr to;
        addr_from(&to, f->src);
        qtx_pmp_link_send(link, &to, hdr, out, len);
        if (link->on_addr_asked) link->on_addr_asked(link, link->cb_data);
        return;
    }
    if (f->header[0] & kHdrNoAddress) {
        if (link->on_no_addr) link->on_no_addr(link, link->cb_data);
        return;
    }
    const u8 dlen = payload[2];
    const u8 *rec = payload + QTX_PMP_KV_HEADER;
    // The data must be exactly one address record. For 03 01 02 03, dlen is 4 and rec[0] is 3,
    // which fits. kv_dispatch has already checked that dlen bytes are present.
    if (!dlen || dlen != rec[0] + 1 || rec[0] < 1 || rec[0] > QTX_PMP_ADDR_MAX) return;
    // Storing the address is what ends the wait in qtx_pmp_discover_address.
    qtx_pmp_addr_set(&r->own, rec + 1, rec[0]);
    // The last address byte is the port: for 03 01 02 03, rec[3] gives 3.
    link->port = rec[rec[0]];
    if (link->on_addr_learned) link->on_addr_learned(link, link->cb_data);
}

// Answers queries and ignores replies. A child takes two bytes, its port and a zero; an empty slot
// reports port 0.
void kv_port_list(qtx_pmp_link *link, qtx_pmp_frame_view *f, u8 *payload, void *) {
    qtx_pmp_router *r = link->router;
    if (payload[1] & kFlagReply) return;
    u8 hdr[3] = {f->header[0], f->header[1], f->header[2]};
    qtx_pmp_header_swap(hdr);
    u8 out[QTX_PMP_KV_HEADER + 2 * QTX_PMP_CHILDREN];
    memcpy(out, payload, QTX_PMP_KV_HEADER);
    out[1] |= kFlagReply;
    u32 n = r->child_count > QTX_PMP_CHILDREN - 1 ? QTX_PMP_CHILDREN - 1 : r->child_count;
    for (u32 i = 0; i < n; i++) {
        out[QTX_PMP_KV_HEADER + 2 * i] = r->children[i] ? r->children[i]->port : 0;
        out[QTX_PMP_KV_HEADER + 2 * i + 1] = 0;
    }
    out[2] = (u8)(2 * n);
    // Rounds up to an even length: two children give 4 data bytes, and (4 + 8 + 1) & ~1 is 12.
    u32 len = (out[2] + QTX_PMP_KV_HEADER + 1) & ~1u;
    qtx_pmp_addr to;
    addr_from(&to, f->src);
    qtx_pmp_link_send(link, &to, hdr, out, len);
}

}  // namespace

// Unused bytes end up zero. bytes must not point into *a, which is cleared first.
QTX_API void qtx_pmp_addr_set(qtx_pmp_addr *a, const u8 *bytes, u8 len) {
    memset(a, 0, sizeof *a);
    if (len > QTX_PMP_ADDR_MAX) len = QTX_PMP_ADDR_MAX;
    a->len = len;
    if (len) memcpy(a->bytes, bytes, len);
}

QTX_API void qtx_pmp_addr_copy(qtx_pmp_addr *dst, const qtx_pmp_addr *src) {
    // Copying onto itself would wipe the address, because qtx_pmp_addr_set clears the target
    // before reading the source.
    if (dst == src) return;
    qtx_pmp_addr_set(dst, src->bytes, src->len);
}

// Also forgets the own address, the children and the uplink, so set the uplink afterwards.
QTX_API void qtx_pmp_router_init(qtx_pmp_router *r, qtx_pmp_handler *local) {
    memset(r, 0, sizeof *r);
    r->local = local;
}

QTX_API void qtx_pmp_router_set_uplink(qtx_pmp_router *r, qtx_pmp_link *link) { r->uplink = link; }

QTX_API const qtx_pmp_addr *qtx_pmp_own_address(const qtx_pmp_router *r) { return r->own.len ? &r->own : nullptr; }

// Returns 0 for this node, 1 with *out set for a link to use, -1 for no way. With own address 1 2:
// destinations 1 and 1 3 go to the uplink, 1 2 is local, and 1 2 5 7 goes to the child on port 5.
QTX_API int qtx_pmp_route(qtx_pmp_router *r, const qtx_pmp_addr *dst, qtx_pmp_link **out) {
    if (dst->len == 1 && dst->bytes[0] == 0) return 0;
    const u8 o = r->own.len, d = dst->len;
    if (d > QTX_PMP_ADDR_MAX) return -1;
    if (d < o) {
        *out = r->uplink;
        return r->uplink ? 1 : -1;
    }
    // With no own address yet, zero bytes are compared and match, so the uplink is not chosen and
    // just the children are searched.
    if (memcmp(dst->bytes, r->own.bytes, o) != 0) {
        if (!r->uplink) return -1;
        *out = r->uplink;
        return 1;
    }
    if (d == o) return 0;
    for (u32 i = 0; i < r->child_count && i < QTX_PMP_CHILDREN; i++) {
        if (r->children[i] && r->children[i]->port == dst->bytes[o]) {
            *out = r->children[i];
            return 1;
        }
    }
    return -1;
}

// Sends on the given link without consulting the router, which is what discovery and answers need.
QTX_API int qtx_pmp_link_send(qtx_pmp_link *link, const qtx_pmp_addr *dst, const u8 *header, const u8 *payload, u32 len) {
    if (dst->len > QTX_PMP_ADDR_MAX) return QTX_PMP_SEND_BAD_ADDR;
    return qtx_pmp_send_frame(link, dst, source_of(link->router), header, payload, len);
}

QTX_API int qtx_pmp_route_send(qtx_pmp_router *r, const qtx_pmp_addr *dst, const u8 *header, const u8 *payload, u32 len) {
    if (dst->len > QTX_PMP_ADDR_MAX) return QTX_PMP_SEND_BAD_ADDR;
    qtx_pmp_link *out = nullptr;
    // A frame for this node itself never goes onto a link.
    if (qtx_pmp_route(r, dst, &out) != 1 || !out) return QTX_PMP_SEND_BAD_ADDR;
    return qtx_pmp_send_frame(out, dst, source_of(r), header, payload, len);
}

// Puts the asker's reply type into byte 2, the one qtx_pmp_dispatch looks at on arrival.
QTX_API void qtx_pmp_header_swap(u8 *header) {
    const u8 t = header[1];
    header[1] = header[2];
    header[2] = t;
}

// The first matching entry wins, so registration order decides between two handlers of one type.
// The payload starts right after its length byte, hence payload_len + 1.
QTX_API void qtx_pmp_dispatch(qtx_pmp_link *link, qtx_pmp_handler *local, qtx_pmp_frame_view *frame) {
    for (u32 i = 0; i < QTX_PMP_LOCAL_HANDLERS; i++) {
        if (local[i].fn && local[i].type == frame->header[2]) {
            local[i].fn(link, frame, frame->payload_len + 1, local[i].data);
            return;
        }
    }
}

QTX_API void qtx_pmp_frame_done(qtx_pmp_link *link, qtx_pmp_frame_view *frame) {
    qtx_pmp_router *r = link->router;
    qtx_pmp_addr dst;
    addr_from(&dst, frame->dst);
    qtx_pmp_link *out = nullptr;
    const int route = r ? qtx_pmp_route(r, &dst, &out) : -1;
    if (route == 0) {
        qtx_pmp_dispatch(link, r->local, frame);
    } else if (route == 1 && out) {
        // A forwarded frame keeps its original source, so the final receiver can address its
        // answer to the sender.
        qtx_pmp_addr src;
        addr_from(&src, frame->src);
        qtx_pmp_send_frame(out, &dst, &src, frame->header, frame->payload_len + 1, *frame->payload_len);
    }
    // Whatever the handler did (or when none took the frame), the receiver takes the next one:
    // a frame nobody handles must not hold the link.
    qtx_pmp_rx_reset(link);
}

// A null fn marks a free slot, so fn must not be null. Returns -1 when the table is full.
QTX_API int qtx_pmp_handler_register(qtx_pmp_handler *table, u32 entries, u8 type, qtx_pmp_handler_fn fn, void *data) {
    for (u32 i = 0; i < entries; i++) {
        if (!table[i].fn) {
            table[i].type = type;
            table[i].fn = fn;
            table[i].data = data;
            return 0;
        }
    }
    return -1;
}

// Clears the whole table, so it has to run before the other registrations.
QTX_API int qtx_pmp_handlers_init(qtx_pmp_handler *local) {
    memset(local, 0, sizeof(qtx_pmp_handler) * QTX_PMP_LOCAL_HANDLERS);
    return qtx_pmp_handler_register(local, QTX_PMP_LOCAL_HANDLERS, kTypeEcho, echo_handler, nullptr);
}

// Call after qtx_pmp_handlers_init. The kv table itself becomes the data of kv_dispatch, so it
// must live as long as the local table.
QTX_API int qtx_pmp_kv_init(qtx_pmp_handler *local, qtx_pmp_handler *kv) {
    for (u32 i = 0; i < QTX_PMP_KV_HANDLERS; i++) kv[i] = qtx_pmp_handler{kKvEmpty, nullptr, nullptr};
    int rc = qtx_pmp_handler_register(local, QTX_PMP_LOCAL_HANDLERS, kTypeKv, kv_dispatch, kv);
    rc = qtx_pmp_handler_register(kv, QTX_PMP_KV_HANDLERS, QTX_PMP_CMD_ADDRESS, kv_address, nullptr);
    rc = qtx_pmp_handler_register(kv, QTX_PMP_KV_HANDLERS, QTX_PMP_CMD_PORTS, kv_port_list, nullptr);
    return rc;
}
