// The byte link: building and sending a frame with its 'C' bytes doubled, and the receive state
// machine that takes the bytes back apart, checks them and hands each good frame to the node.
#include <string.h>

#include "adapter/mp/pmp.h"

namespace {

// Sending claims the link's one transmit buffer, builds the frame there and pumps it to the writer
// byte by byte; what the writer refuses waits for later pumps. Receiving runs the opposite way,
// from raw bytes through a state machine into rx_buf, with pointers into that buffer describing
// the frame. A good frame goes to qtx_pmp_frame_done from within qtx_pmp_rx_bytes, and the buffer
// is reused after the reset there. The link's lock covers the transmit state, not the receive
// state, so receiving needs a single caller at a time.
constexpr u8 kStart = 0x43;  // 'C'
constexpr u8 kMagic[2] = {0x43, 0x21};
constexpr u8 kVersion = 1;

void rx_clear(qtx_pmp_link *l) {
    l->rx_state = QTX_PMP_RX_MAGIC;
    l->rx_count = 0;
    l->rx_remaining = 0;
    l->rx_sum = 0;
    l->rx_escape = 0;
}

// Starts over; a 'C' just stored may be the start of the next frame.
void rx_restart(qtx_pmp_link *l) {
    // For bytes C C C ! the third C lands at position 1 and fails the magic test; kept here as
    // position 0, it lets the ! complete the magic.
    const bool c = l->rx_count && l->rx_buf[l->rx_count - 1] == kStart;
    rx_clear(l);
    if (c) {
        l->rx_buf[0] = kStart;
        l->rx_count = 1;
        l->rx_sum = qtx_pmp_cksum_add(0, kStart, 0);
    }
}

bool addr_len_ok(u8 len) { return len >= 1 && len <= QTX_PMP_ADDR_MAX; }

}  // namespace

// Ones' complement sum over little-endian 16-bit pairs: even positions add to the low byte, odd
// ones to the high byte, and the carry is folded back in. The bytes 43 21 01 give 0x0043, 0x2143,
// 0x2144. One fold is enough, as 0xFFFF + 0xFF00 folds to 0xFF00.
QTX_API u16 qtx_pmp_cksum_add(u16 sum, u8 byte, u32 position) {
    u32 s = (u32)sum + ((position & 1) ? (u32)byte << 8 : (u32)byte);
    return (u16)((s & 0xFFFF) + (s >> 16));
}

QTX_API void qtx_pmp_link_init(qtx_pmp_link *link, qtx_pmp_router *router, qtx_pmp_writer_fn writer, void *writer_data,
                               nexora_spinlock *lock) {
    memset(link, 0, sizeof *link);
    // Placeholder until kv_address learns the real port.
    link->port = 0xFF;
    link->router = router;
    link->writer = writer;
    link->writer_data = writer_data;
    link->lock = lock;
}

// Returns once the frame is queued, not when it is sent. Payload and addresses are copied, so the
// caller may reuse them, even when they point into a receive buffer.
QTX_API int qtx_pmp_send_frame(qtx_pmp_link *link, const qtx_pmp_addr *dst, const qtx_pmp_addr *src, const u8 *header,
                               const u8 *payload, u32 len) {
    nexora_spin_lock_irqsave(link->lock);
    int refused = QTX_PMP_SEND_OK;
    if (link->tx_busy) refused = QTX_PMP_SEND_BUSY;
    else if (!addr_len_ok(dst->len) || !addr_len_ok(src->len)) refused = QTX_PMP_SEND_BAD_ADDR;
    else if (len > QTX_PMP_PAYLOAD_MAX) refused = QTX_PMP_SEND_TOO_LONG;
    if (refused) {
        link->send_refused++;
        nexora_spin_unlock_irqrestore(link->lock);
        return refused;
    }
    // Taking tx_busy under the lock reserves tx_buf, so the frame can be built with the lock
    // released; another sender gets QTX_PMP_SEND_BUSY meanwhile.
    link->tx_busy = 1;
    nexora_spin_unlock_irqrestore(link->lock);

    // Layout: magic, version, destination record, source record, three header bytes, payload
    // length, payload, checksum. With one-byte addresses and an 8-byte payload that is 21 bytes.
    u8 *t = link->tx_buf;
    u32 n = 0;
    t[n++] = kMagic[0];
    t[n++] = kMagic[1];
    t[n++] = kVersion;
    t[n++] = dst->len;
    memcpy(t + n, dst->bytes, dst->len);
    n += dst->len;
    t[n++] = src->len;
    memcpy(t + n, src->bytes, src->len);
    n += src->len;
    memcpy(t + n, header, 3);
    n += 3;
    t[n++] = (u8)len;
    if (len) memcpy(t + n, payload, len);
    n += len;
    u16 sum = 0;
    // The sum covers the bytes before doubling, from the magic on, and goes out inverted, low byte
    // first: 0x2143 would be sent as BC DE.
    for (u32 i = 0; i < n; i++) sum = qtx_pmp_cksum_add(sum, t[i], i);
    sum = (u16)~sum;
    t[n++] = (u8)sum;
    t[n++] = (u8)(sum >> 8);

    nexora_spin_lock_irqsave(link->lock);
    link->tx_len = (u8)n;
    link->tx_pos = 0;
    link->tx_escape = 0;
    qtx_pmp_tx_pump(link);
    nexora_spin_unlock_irqrestore(link->lock);
    return QTX_PMP_SEND_OK;
}

// Call with the link's lock held.
QTX_API int qtx_pmp_tx_pump(qtx_pmp_link *link) {
    // tx_busy with a zero tx_len means the frame is still being built, so a concurrent poll must
    // leave the buffer alone.
    if (!link->tx_busy || !link->tx_len) return QTX_PMP_TX_DONE;
    while (link->tx_pos < link->tx_len) {
        const u8 b = link->tx_buf[link->tx_pos];
        if (link->writer(link->writer_data, &b, 1) == 0) return QTX_PMP_TX_MORE;
        // A C after position 0 goes out twice. tx_pos stays put for the second copy, and tx_escape
        // survives a full transmitter, so a later pump resumes with the right copy.
        if (b == kStart && link->tx_pos != 0 && !link->tx_escape) {
            link->tx_escape = 1;
            continue;
        }
        link->tx_escape = 0;
        link->tx_pos++;
    }
    link->tx_busy = 0;
    link->tx_len = 0;
    link->tx_pos = 0;
    link->tx_escape = 0;
    link->send_count++;
    return QTX_PMP_TX_DONE;
}

QTX_API void qtx_pmp_rx_reset(qtx_pmp_link *link) { rx_clear(link); }

// Returns the bytes consumed. Frames may be split over calls or follow each other within one,
// since the state lives in the link.
QTX_API u32 qtx_pmp_rx_bytes(qtx_pmp_link *link, const u8 *bytes, u32 count) {
    qtx_pmp_link *l = link;
    if (l->rx_state == QTX_PMP_RX_DONE) {
        l->recv_stalls++;
        return 0;
    }
    u32 used = 0;
    while (used < count) {
        const u8 b = bytes[used++];
        // The second C of a pair falls through and is stored once; the first was held back. The C
        // that opens a frame has rx_count 0 and skips this.
        if (l->rx_escape) {
            l->rx_escape = 0;
            if (b != kStart) {
                // A 'C' not doubled inside a frame: that frame is abandoned, and this byte with it.
                rx_restart(l);
                continue;
            }
        } else if (b == kStart && l->rx_count) {
            l->rx_escape = 1;
            continue;
        }
        const u32 pos = l->rx_count;
        l->rx_buf[l->rx_count++] = b;
        // Positions count stored bytes, so they agree with the sender's indexes before doubling.
        if (l->rx_state != QTX_PMP_RX_CKSUM) l->rx_sum = qtx_pmp_cksum_add(l->rx_sum, b, pos);
        switch (l->rx_state) {
            case QTX_PMP_RX_MAGIC:
                if (b != kMagic[pos]) {
                    l->recv_bad_magic++;
                    rx_restart(l);
                } else if (pos == 1) {
                    l->rx_state = QTX_PMP_RX_VERSION;
                }
                break;
            case QTX_PMP_RX_VERSION:
                if (b != kVersion) {
                    l->recv_bad_version++;
                    rx_restart(l);
                } else {
                    l->rx_state = QTX_PMP_RX_DST_LEN;
                }
                break;
            case QTX_PMP_RX_DST_LEN:
            case QTX_PMP_RX_SRC_LEN:
                if (!addr_len_ok(b)) {
                    l->recv_bad_len++;
                    rx_restart(l);
                    break;
                }
                // The pointer is to the length byte, with the address bytes right after it, the
                // form addr_from expects.
                if (l->rx_state == QTX_PMP_RX_DST_LEN) l->frame.dst = &l->rx_buf[pos];
                else l->frame.src = &l->rx_buf[pos];
                l->rx_remaining = b;
                // Relies on the enum placing each address state directly after its length state.
                l->rx_state = (u8)(l->rx_state + 1);
                break;
            case QTX_PMP_RX_DST:
            case QTX_PMP_RX_SRC:
            case QTX_PMP_RX_HEADER:
                if (--l->rx_remaining) break;
                if (l->rx_state == QTX_PMP_RX_DST) {
                    l->rx_state = QTX_PMP_RX_SRC_LEN;
                } else if (l->rx_state == QTX_PMP_RX_SRC) {
                    l->rx_state = QTX_PMP_RX_HEADER;
                    l->rx_remaining = 3;
                    // Points at the next byte, which has not arrived yet; nothing reads it before
                    // the checksum passes.
                    l->frame.header = &l->rx_buf[pos + 1];
                } else {
                    l->rx_state = QTX_PMP_RX_PAYLOAD_LEN;
                }
                break;
            case QTX_PMP_RX_PAYLOAD_LEN:
                if (b < 1 || b > QTX_PMP_PAYLOAD_MAX) {
                    l->recv_bad_len++;
                    rx_restart(l);
                    break;
                }
                l->frame.payload_len = &l->rx_buf[pos];
                l->rx_remaining = b;
                l->rx_state = QTX_PMP_RX_PAYLOAD;
                break;
            case QTX_PMP_RX_PAYLOAD:
                if (--l->rx_remaining) break;
                l->rx_remaining = 2;
                l->rx_state = QTX_PMP_RX_CKSUM;
                break;
            case QTX_PMP_RX_CKSUM: {
                if (--l->rx_remaining) break;
                const u16 want = (u16)~l->rx_sum;
                const u16 got = (u16)(l->rx_buf[pos - 1] | (l->rx_buf[pos] << 8));
                if (want != got) {
                    l->recv_bad_cksum++;
                    rx_restart(l);
                    break;
                }
                l->recv_count++;
                l->rx_state = QTX_PMP_RX_DONE;
                // Handlers run here, and qtx_pmp_frame_done ends by resetting the receiver, so the
                // loop goes on with the next frame in the same input.
                qtx_pmp_frame_done(l, &l->frame);
                break;
            }
            default: break;
        }
        // Gives up on a frame that fills the buffer without completing, before another store could
        // pass QTX_PMP_FRAME_MAX.
        if (l->rx_count >= QTX_PMP_FRAME_MAX && l->rx_state != QTX_PMP_RX_DONE) {
            l->recv_bad_len++;
            rx_restart(l);
        }
        if (l->rx_state == QTX_PMP_RX_DONE) {
            if (used < count) l->recv_stalls++;
            return used;
        }
    }
    return used;
}
