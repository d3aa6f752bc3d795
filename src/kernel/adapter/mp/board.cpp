// The board's management processor: the link's registers, the exchange of a request and its
// reply (serialised by the board's mutex, retried, each attempt bounded in time however busy the
// line is), address discovery with the processor's resets, and the reads and writes built on it.
#include <string.h>

#include "adapter/mp/pmp.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/pci.h"
#include "devkit/print.h"
#include "devkit/util.h"

namespace {

// Requests are synchronous: the calling thread fills b->pending under b->lock, sends a frame and
// then polls the byte registers itself. The poll feeds the receiver, which runs response_handler
// on that same thread; the handler matches the reply to b->pending and marks it done, and the
// caller copies the data out. Sender and poll share b->link_lock, since the poll pushes out what
// the transmitter did not take at once. qtx_pmp_init comes first: it sets up locks, handler tables
// and router, then learns the address that routing depends on. qtx_pmp_destroy ends a wait through
// b->stopping.
constexpr u8 kTypeKv = 3;
constexpr u8 kReplyType = 4;
constexpr u8 kFlagReply = 0x1;
constexpr u32 kResetPulseMsec = 10;
constexpr u32 kSensorBusMv = 29, kSensorMa = 30, kSensorExtMv = 31;
constexpr u32 kExtPowerGood = 8999, kExtPowerLow = 3599;
// However busy the line, an attempt ends once its idle polls would have.
constexpr u64 kAttemptUsec = (u64)QTX_PMP_IDLE_POLLS * QTX_PMP_POLL_MSEC * 1000;

// qtx_pmp_route takes this one-byte address as the receiving node itself, so discovery can use it
// before an address is known.
const qtx_pmp_addr kSelf = {1, {0}};

u32 status(qtx_pmp_board *b) {
    return kqtx_csr_read_direct((const volatile u8 *)b->regs->nand + QTX_VART_STATUS);
}

bool stopping(qtx_pmp_board *b) { return __atomic_load_n(&b->stopping, __ATOMIC_ACQUIRE); }

// A null count means there is no lock to honour. While the count is non-zero the poll touches no
// register, so a waiting request uses up its idle polls.
bool locked_out(qtx_pmp_board *b) { return b->ctl_lock_count && __atomic_load_n(b->ctl_lock_count, __ATOMIC_ACQUIRE); }

u32 writer(void *data, const u8 *bytes, u32 count) { return qtx_vart_write_bytes((qtx_pmp_board *)data, bytes, count); }

void put32(u8 *p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
u32 get32(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

bool same_addr(const u8 *rec, const qtx_pmp_addr *a) {
    return rec[0] == a->len && a->len <= QTX_PMP_ADDR_MAX && memcmp(rec + 1, a->bytes, a->len) == 0;
}

bool is_self(const qtx_pmp_addr *a) { return a->len == 1 && a->bytes[0] == 0; }

// Runs inside the poll, for header types 4 to 7. A reply counts when source, sequence and command
// all match the pending request; a stale or foreign one is dropped. Once the state is DONE, a
// duplicate no longer changes the data.
void response_handler(qtx_pmp_link *link, qtx_pmp_frame_view *f, u8 *payload, void *data) {
    qtx_pmp_pending *p = static_cast<qtx_pmp_pending *>(data);
    const u8 plen = *f->payload_len;
    if (plen >= QTX_PMP_KV_HEADER && same_addr(f->src, &p->target) && payload[3] == p->sequence &&
        payload[0] == p->command) {
        if (p->state == QTX_PMP_PENDING_READ) {
            // The copy is bounded by the claimed length, the room in p->data and the bytes that
            // really arrived: with an 8-byte kv header, a 12-byte payload claiming 20 yields 4.
            u32 n = payload[2];
            if (n > QTX_PMP_KV_DATA) n = QTX_PMP_KV_DATA;
            if (n > plen - QTX_PMP_KV_HEADER) n = plen - QTX_PMP_KV_HEADER;
            memcpy(p->data, payload + QTX_PMP_KV_HEADER, n);
            p->data_len = (u8)n;
            p->state = QTX_PMP_PENDING_DONE;
        } else if (p->state == QTX_PMP_PENDING_WRITE && (payload[1] & kFlagReply)) {
            p->state = QTX_PMP_PENDING_DONE;
        }
    }
    qtx_pmp_rx_reset(link);
}

void count_nak(qtx_pmp_link *, void *data) { static_cast<qtx_pmp_pending *>(data)->addr_nak++; }

// Polls until done() holds: true, or false once the attempt has had its idle polls or its time.
template <typename Done>
bool wait_for(qtx_pmp_board *b, Done done) {
    const u64 start = nexora_getmicrotime();
    // Idle polls add up over the whole attempt; a busy poll does not reset them. Busy polls do not
    // sleep either, hence the separate time limit for a line that keeps moving bytes without
    // bringing the reply.
    u32 idle = 0;
    while (!stopping(b)) {
        if (qtx_vart_poll(b)) {
            if (done()) return true;
            if (nexora_getmicrotime() - start >= kAttemptUsec) return false;
            continue;
        }
        if (done()) return true;
        if (++idle >= QTX_PMP_IDLE_POLLS) return false;
        kqtx_msleep(QTX_PMP_POLL_MSEC);
    }
    return false;
}

int send_request(qtx_pmp_board *b, const qtx_pmp_addr *addr, const u8 *payload, u32 len) {
    // The receiver dispatches on byte 2 and swaps bytes 1 and 2 in its answer, so a request sent
    // as (4, 3) comes back as type 4 and reaches response_handler instead of the kv handlers.
    const u8 hdr[3] = {0, kReplyType, kTypeKv};
    // Address 0 has to bypass the router: qtx_pmp_route calls it local, and qtx_pmp_route_send
    // refuses local frames.
    if (is_self(addr)) return qtx_pmp_link_send(&b->link, addr, hdr, payload, len);
    return qtx_pmp_route_send(&b->router, addr, hdr, payload, len);
}

void no_reply(qtx_pmp_board *b, u8 command, const qtx_pmp_addr *addr) {
    // An address byte takes at most four characters, a space and three digits as in " 255", and
    // one more ends the string.
    char text[4 * QTX_PMP_ADDR_MAX + 1];
    qtx_pmp_addr_format(addr, text, sizeof text);
    kqtx_print(QTX_ERR "%s: PMP command %u to %s: no reply after %u attempts\n", b->name, command, text, QTX_PMP_ATTEMPTS);
}

// Checked before the mutex is touched, because the mutex exists only between qtx_pmp_init and
// qtx_pmp_destroy.
bool usable(qtx_pmp_board *b, const qtx_pmp_addr *addr) {
    return b && __atomic_load_n(&b->ready, __ATOMIC_ACQUIRE) && addr && addr->len && addr->len <= QTX_PMP_ADDR_MAX &&
           !stopping(b);
}

// Helps tell failures apart: recv_count 0 means no good frame came in, while a non-zero addr_nak
// means the processor answered but had no address to give.
void dump_counters(qtx_pmp_board *b) {
    const qtx_pmp_link *l = &b->link;
    const char *n = b->name;
    kqtx_print(QTX_INF "%s: recv_bad_magic    : %d\n", n, (int)l->recv_bad_magic);
    kqtx_print(QTX_INF "%s: recv_bad_version  : %d\n", n, (int)l->recv_bad_version);
    kqtx_print(QTX_INF "%s: recv_bad_cksum    : %d\n", n, (int)l->recv_bad_cksum);
    kqtx_print(QTX_INF "%s: recv_bad_len      : %d\n", n, (int)l->recv_bad_len);
    kqtx_print(QTX_INF "%s: recv_stalls       : %d\n", n, (int)l->recv_stalls);
    kqtx_print(QTX_INF "%s: recv_overflows    : %d\n", n, (int)l->recv_overflows);
    kqtx_print(QTX_INF "%s: recv_frame_errors : %d\n", n, (int)l->recv_frame_errors);
    kqtx_print(QTX_INF "%s: recv_parity_errors: %d\n", n, (int)l->recv_parity_errors);
    kqtx_print(QTX_INF "%s: recv_count        : %d\n", n, (int)l->recv_count);
    kqtx_print(QTX_INF "%s: recv_state        : %d\n", n, (int)l->rx_state);
    kqtx_print(QTX_INF "%s: send_count        : %d\n", n, (int)l->send_count);
    kqtx_print(QTX_INF "%s: send_state        : %d\n", n, (int)l->tx_busy);
    kqtx_print(QTX_INF "%s: addr_nak          : %d\n", n, (int)b->pending.addr_nak);
    kqtx_print(QTX_INF "%s: vart_status       : 0x%x\n", n, status(b));
}

}  // namespace

// Stops at a full transmitter and returns how many bytes went in, possibly 0; the caller keeps the
// rest.
QTX_API u32 qtx_vart_write_bytes(qtx_pmp_board *b, const u8 *bytes, u32 count) {
    u32 n = 0;
    while (n < count && !(status(b) & QTX_VART_TX_FULL)) qtx_nand_reg_write(b->regs, QTX_VART_DATA, bytes[n++]);
    return n;
}

QTX_API bool qtx_vart_poll(qtx_pmp_board *b) {
    if (locked_out(b)) return false;
    bool moved = false;
    // Receiving runs without link_lock, because a completed frame may make a handler send an
    // answer, and qtx_pmp_send_frame takes that same lock.
    if (!(status(b) & QTX_VART_RX_EMPTY)) {
        u8 buf[QTX_PMP_FRAME_MAX];
        u32 n = 0;
        do buf[n++] = (u8)qtx_nand_reg_read(b->regs, QTX_VART_DATA);
        while (n < sizeof buf && !(status(b) & QTX_VART_RX_EMPTY));
        // Bytes that arrive while a frame is held are dropped (the receiver counts them).
        qtx_pmp_rx_bytes(&b->link, buf, n);
        moved = true;
    }
    // Continues a frame that the transmitter could not take whole when it was sent. The lock keeps
    // this pump from interleaving with the one in qtx_pmp_send_frame.
    if (b->link.tx_busy && !(status(b) & QTX_VART_TX_FULL)) {
        nexora_spin_lock_irqsave(&b->link_lock);
        qtx_pmp_tx_pump(&b->link);
        nexora_spin_unlock_irqrestore(&b->link_lock);
        moved = true;
    }
    return moved;
}

// Returns the bytes copied to buf, which may be fewer than len, or 0 on bad arguments, shutdown or
// no reply. One call fetches at most QTX_PMP_KV_DATA bytes; qtx_pmp_read loops for more.
QTX_API u32 qtx_pmp_read_request(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 command, u32 offset, u32 len, void *buf) {
    if (!buf || !len || !usable(b, addr)) return 0;
    nexora_mutex_lock(&b->lock);
    qtx_pmp_pending *p = &b->pending;
    // The sequence moves once per read, not per attempt, so a late reply to the first attempt
    // still satisfies the second. The pending record has to be complete before the first send, as
    // the handler compares against it.
    p->sequence++;
    qtx_pmp_addr_copy(&p->target, addr);
    p->command = command;
    p->state = QTX_PMP_PENDING_READ;
    p->data_len = 0;
    // The request names a full block whatever len is; the surplus is cut off when copying out.
    u8 payload[QTX_PMP_KV_HEADER] = {command, 0, (u8)QTX_PMP_KV_DATA, p->sequence};
    put32(payload + 4, offset);
    u32 got = 0;
    bool done = false;
    for (u32 attempt = 0; attempt < QTX_PMP_ATTEMPTS && !done && !stopping(b); attempt++) {
        send_request(b, addr, payload, sizeof payload);
        done = wait_for(b, [p] { return p->state == QTX_PMP_PENDING_DONE; });
    }
    if (done) {
        got = len < p->data_len ? len : p->data_len;
        memcpy(buf, p->data, got);
    } else if (!stopping(b)) {
        no_reply(b, command, addr);
    }
    nexora_mutex_unlock(&b->lock);
    return got;
}

// Returns the number of bytes acknowledged: n, capped at QTX_PMP_KV_DATA, or 0. A lost
// acknowledgement makes the same bytes go out again at the same offset, so the processor may see a
// write more than once.
QTX_API u32 qtx_pmp_write_request(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 command, u32 offset, u32 len,
                                  const void *data) {
    if (!data || !len || !usable(b, addr)) return 0;
    const u32 n = len < QTX_PMP_KV_DATA ? len : QTX_PMP_KV_DATA;
    nexora_mutex_lock(&b->lock);
    qtx_pmp_pending *p = &b->pending;
    qtx_pmp_addr_copy(&p->target, addr);
    p->command = command;
    u8 payload[QTX_PMP_KV_HEADER + QTX_PMP_KV_DATA];
    memcpy(payload + QTX_PMP_KV_HEADER, data, n);
    bool done = false;
    for (u32 attempt = 0; attempt < QTX_PMP_ATTEMPTS && !done && !stopping(b); attempt++) {
        // Unlike a read, each attempt gets its own sequence, so an acknowledgement of an earlier
        // attempt does not complete this one. The payload header is rebuilt to carry it.
        p->sequence++;
        p->state = QTX_PMP_PENDING_WRITE;
        payload[0] = command;
        payload[1] = kFlagReply;
        payload[2] = (u8)n;
        payload[3] = p->sequence;
        put32(payload + 4, offset);
        send_request(b, addr, payload, QTX_PMP_KV_HEADER + n);
        done = wait_for(b, [p] { return p->state == QTX_PMP_PENDING_DONE; });
    }
    if (!done && !stopping(b)) no_reply(b, command, addr);
    nexora_mutex_unlock(&b->lock);
    return done ? n : 0;
}

// Splits the range into blocks: 2 * QTX_PMP_KV_DATA + 4 bytes take three requests, the last for 4.
// A short block ends the loop, so the return value counts contiguous bytes from the start of buf.
QTX_API u32 qtx_pmp_read(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 command, u32 offset, u32 len, void *buf) {
    u32 done = 0;
    while (done < len) {
        const u32 want = len - done < QTX_PMP_KV_DATA ? len - done : QTX_PMP_KV_DATA;
        const u32 got = qtx_pmp_read_request(b, addr, command, offset + done, want, (u8 *)buf + done);
        done += got;
        if (got < want) break;
    }
    return done;
}

// Stops at the first block not acknowledged in full; the blocks before it stay written, and the
// return value tells how far it got.
QTX_API u32 qtx_pmp_write(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 command, u32 offset, u32 len, const void *data) {
    u32 done = 0;
    while (done < len) {
        const u32 want = len - done < QTX_PMP_KV_DATA ? len - done : QTX_PMP_KV_DATA;
        const u32 got = qtx_pmp_write_request(b, addr, command, offset + done, want, (const u8 *)data + done);
        done += got;
        if (got < want) break;
    }
    return done;
}

// The record is two little-endian words; the full 8 bytes must arrive, though just the first word
// is returned.
QTX_API int qtx_pmp_get_power_limit(qtx_pmp_board *b, const qtx_pmp_addr *addr, u32 *out) {
    u8 v[8];
    if (qtx_pmp_read(b, addr, QTX_PMP_CMD_POWER_LIMIT, 0, sizeof v, v) != sizeof v) return -1;
    if (out) *out = get32(v);
    return 0;
}

// The second word is the limit less 100: 25000 is sent as 25000 and 24900, bytes A8 61 00 00 44 61
// 00 00.
QTX_API int qtx_pmp_set_power_limit(qtx_pmp_board *b, const qtx_pmp_addr *addr, u32 limit) {
    u8 v[8];
    put32(v, limit);
    put32(v + 4, limit - 100);
    return qtx_pmp_write(b, addr, QTX_PMP_CMD_POWER_LIMIT, 0, sizeof v, v) == sizeof v ? 0 : -1;
}

// buf must hold QTX_PMP_INFO_LEN bytes. A partial read returns -1 but may already have filled the
// front of buf.
QTX_API int qtx_pmp_read_info(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 *buf) {
    return qtx_pmp_read(b, addr, QTX_PMP_CMD_INFO, 0, QTX_PMP_INFO_LEN, buf) == QTX_PMP_INFO_LEN ? 0 : -1;
}

namespace {

// The sensor list of a node: its byte count, read into list.
u32 sensor_list(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 *list) {
    return qtx_pmp_read(b, addr, QTX_PMP_CMD_SENSORS, 0, QTX_PMP_SENSOR_LIST_LEN, list);
}

// The value of the last entry with that id, 0 without one.
u32 sensor_value(const u8 *list, u32 len, u32 id) {
    u32 v = 0;
    // An entry is an id byte and a little-endian word. An incomplete tail is ignored: with 12
    // bytes, the entries at 0 and 5 are read and the last 2 bytes skipped.
    for (u32 at = 0; at + 5 <= len; at += 5)
        if (list[at] == id) v = get32(list + at + 1);
    return v;
}

}  // namespace

// Null outputs are skipped and do not affect the result. True means that the values asked for are
// non-zero; a missing sensor or a failed read shows up as 0 and gives false.
QTX_API bool qtx_pmp_parse_sensor_list(qtx_pmp_board *b, const qtx_pmp_addr *addr, u16 *mv, u16 *ma, u16 *mw) {
    u8 *list = (u8 *)kqtx_malloc(QTX_PMP_SENSOR_LIST_LEN);
    if (!list) return false;
    const u32 len = sensor_list(b, addr, list);
    const u32 volts = len >= 5 ? sensor_value(list, len, kSensorBusMv) : 0;
    const u32 amps = len >= 5 ? sensor_value(list, len, kSensorMa) : 0;
    kqtx_free(list, QTX_PMP_SENSOR_LIST_LEN);
    // Millivolts times milliamps is microwatts, hence the division: 12000 * 2000 / 1000 = 24000
    // mW.
    const u16 v16 = (u16)volts, a16 = (u16)amps, w16 = (u16)(volts * amps / 1000);
    bool ok = true;
    if (mv) *mv = v16, ok = ok && v16;
    if (ma) *ma = a16, ok = ok && a16;
    if (mw) *mw = w16, ok = ok && w16;
    return ok;
}

// Asks the nodes above this one for their external supply reading and stops at the first above
// 8999. A reading from 3600 to 8999 is logged as low and the walk goes on.
QTX_API bool qtx_pmp_external_power_ok(qtx_pmp_board *b) {
    qtx_pmp_addr own;
    if (!qtx_pmp_get_address(b, &own)) return false;
    u8 *list = (u8 *)kqtx_malloc(QTX_PMP_SENSOR_LIST_LEN);
    if (!list) return false;
    bool ok = false;
    // Dropping the last byte gives the parent: from 1 2 3 it asks 1 2, then 1. A one-byte own
    // address has no parent, so nothing is asked and the answer is false.
    for (qtx_pmp_addr a = own; a.len > 1 && !ok;) {
        a.len--;
        a.bytes[a.len] = 0;
        const u32 len = sensor_list(b, &a, list);
        const u32 ext = sensor_value(list, len, kSensorExtMv);
        if (ext > kExtPowerGood) ok = true;
        else if (ext > kExtPowerLow) kqtx_print(QTX_INF "%s: Low External Power Voltage (%d)\n", b->name, (int)ext);
    }
    kqtx_free(list, QTX_PMP_SENSOR_LIST_LEN);
    return ok;
}

// Returns 1 with a copy of the address, or 0 with *out cleared, so out has to be valid in both
// cases.
QTX_API int qtx_pmp_get_address(qtx_pmp_board *b, qtx_pmp_addr *out) {
    const qtx_pmp_addr *own = b && b->ready ? qtx_pmp_own_address(&b->router) : nullptr;
    if (!own) {
        memset(out, 0, sizeof *out);
        return 0;
    }
    qtx_pmp_addr_copy(out, own);
    return 1;
}

// Writes decimal bytes separated by spaces, such as "1 2 3"; an empty address gives an empty
// string, and a size of 0 leaves text untouched.
QTX_API void qtx_pmp_addr_format(const qtx_pmp_addr *a, char *text, u32 size) {
    if (!size) return;
    text[0] = 0;
    u32 at = 0;
    for (u32 i = 0; i < a->len && i < QTX_PMP_ADDR_MAX; i++) {
        int n = kqtx_snprintf(text + at, size - at, i ? " %u" : "%u", a->bytes[i]);
        if (n < 0 || at + (u32)n >= size) break;
        at += (u32)n;
    }
}

// Needs both the board's presence bit and a learned address, so it stays false after a failed
// discovery.
QTX_API bool qtx_pmp_present(qtx_pmp_board *b) {
    if (!b || !b->ready) return false;
    if (!(qtx_nand_reg_read(b->regs, QTX_VART_BOARD_STATUS) & QTX_VART_PRESENT)) return false;
    return qtx_pmp_own_address(&b->router) != nullptr;
}

// Success is seen in the router rather than in b->pending: kv_address stores the address when the
// reply arrives. If one is already stored, the first check after a poll succeeds.
QTX_API int qtx_pmp_discover_address(qtx_pmp_board *b) {
    if (!b || !b->ready) return -1;
    nexora_mutex_lock(&b->lock);
    qtx_pmp_pending *p = &b->pending;
    qtx_pmp_link *l = &b->link;
    p->state = QTX_PMP_PENDING_ADDRESS;
    p->sequence++;
    l->cb_data = p;
    l->on_no_addr = count_nak;
    // Both type bytes are kv, so the swapped reply still has type 3 and goes through kv_dispatch
    // to kv_address, not to response_handler.
    const u8 hdr[3] = {0, kTypeKv, kTypeKv};
    const u8 query[QTX_PMP_KV_HEADER] = {QTX_PMP_CMD_ADDRESS, 0, (u8)QTX_PMP_KV_DATA, 0, 0, 0, 0, 0};
    bool found = false;
    for (u32 attempt = 0; attempt < QTX_PMP_ATTEMPTS && !found && !stopping(b); attempt++) {
        qtx_pmp_link_send(l, &kSelf, hdr, query, sizeof query);
        found = wait_for(b, [b] { return b->router.own.len != 0; });
    }
    if (found) kqtx_msleep(QTX_PMP_POLL_MSEC);
    // The callbacks go before their data pointer, so none is left that could run with a null
    // cb_data.
    l->on_addr_learned = l->on_no_addr = l->on_addr_asked = nullptr;
    l->cb_data = nullptr;
    nexora_mutex_unlock(&b->lock);
    return found ? 0 : -1;
}

// Returns 0 also when the presence bit is clear: the link is then set up but has no address. A
// return of 1 leaves ready set, so qtx_pmp_destroy still releases the locks.
QTX_API int qtx_pmp_init(qtx_pmp_board *b) {
    nexora_init_spin(&b->link_lock, "vart_pmp_lk");
    nexora_mutex_init(&b->lock, "vart_lock");
    // Set before discovery, which returns -1 on a board that is not ready.
    b->ready = 1;
    b->stopping = 0;
    memset(&b->pending, 0, sizeof b->pending);
    if (qtx_pmp_handlers_init(b->local) || qtx_pmp_kv_init(b->local, b->kv)) {
        kqtx_print(QTX_ERR "%s: PMP failed to init kv handlers\n", b->name);
        return 1;
    }
    // Order matters: the router and link initialisers clear their structures, so the uplink can be
    // attached only after both.
    qtx_pmp_router_init(&b->router, b->local);
    qtx_pmp_link_init(&b->link, &b->router, writer, b, &b->link_lock);
    qtx_pmp_router_set_uplink(&b->router, &b->link);
    // Type 4 is the one send_request asks replies to carry. Registration follows
    // qtx_pmp_handlers_init, which empties the table.
    for (u8 type = 4; type <= 7; type++)
        qtx_pmp_handler_register(b->local, QTX_PMP_LOCAL_HANDLERS, type, response_handler, &b->pending);
    if (!(qtx_nand_reg_read(b->regs, QTX_VART_BOARD_STATUS) & QTX_VART_PRESENT)) return 0;
    int rc = qtx_pmp_discover_address(b);
    // Each round holds reset for 10 ms, releases it, waits another 10 ms and repeats the full set
    // of discovery attempts.
    for (u32 i = 0; rc && i < QTX_PMP_RESETS && !stopping(b); i++) {
        qtx_nand_reg_write(b->regs, QTX_VART_CONTROL, QTX_VART_RESET);
        kqtx_msleep(kResetPulseMsec);
        qtx_nand_reg_write(b->regs, QTX_VART_CONTROL, 0);
        kqtx_msleep(kResetPulseMsec);
        rc = qtx_pmp_discover_address(b);
    }
    if (rc) {
        kqtx_print(QTX_ERR "%s: PMP Address: failed\n", b->name);
        dump_counters(b);
        return 1;
    }
    char text[4 * QTX_PMP_ADDR_MAX + 1];
    qtx_pmp_addr_format(&b->router.own, text, sizeof text);
    kqtx_print(QTX_INF "%s: PMP Address: %s\n", b->name, text);
    return 0;
}

// A second call returns at once, because ready is already 0. The stopping flag is raised before
// the mutex is taken; otherwise this call could sit through the remaining attempts of a request.
QTX_API void qtx_pmp_destroy(qtx_pmp_board *b) {
    if (!b->ready) return;
    __atomic_store_n(&b->stopping, 1, __ATOMIC_RELEASE);
    // A request under way sees the flag at its next poll and lets go of the mutex.
    nexora_mutex_lock(&b->lock);
    __atomic_store_n(&b->ready, 0, __ATOMIC_RELEASE);
    nexora_mutex_unlock(&b->lock);
    nexora_mutex_destroy(&b->lock);
    nexora_destroy_spin(&b->link_lock);
}
