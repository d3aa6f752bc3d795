// The board's management processor as the driver reaches it: the byte link in the controller
// (frames with addresses, a header, a payload and a checksum, 'C' marking a frame start and
// doubled as data), the receive state machine and its counters, the node that routes frames
// and answers its neighbour, and the request layer on top: kv reads and writes to a node,
// serialised per board, retried and bounded in time. Everything that waits sleeps, so none of it
// runs in atomic context.
#pragma once
#include "channel/hw.h"
#include "devkit/sync.h"
#include "devkit/types.h"

// Registers of the controller block.
#define QTX_VART_DATA 0x1018u
#define QTX_VART_STATUS 0x1020u  // always read directly
#define QTX_VART_RX_EMPTY 0x1u
#define QTX_VART_TX_FULL 0x8u
#define QTX_VART_BOARD_STATUS 0x1204u
#define QTX_VART_PRESENT 0x10000000u
#define QTX_VART_CONTROL 0x84u
#define QTX_VART_RESET 0x8000000u

#define QTX_PMP_ADDR_MAX 8u
#define QTX_PMP_PAYLOAD_MAX 72u
#define QTX_PMP_FRAME_MAX 99u
#define QTX_PMP_KV_HEADER 8u
#define QTX_PMP_KV_DATA 64u
#define QTX_PMP_LOCAL_HANDLERS 8u
#define QTX_PMP_KV_HANDLERS 12u
#define QTX_PMP_CHILDREN 8u

// Receive states.
enum {
    QTX_PMP_RX_MAGIC,
    QTX_PMP_RX_VERSION,
    QTX_PMP_RX_DST_LEN,
    QTX_PMP_RX_DST,
    QTX_PMP_RX_SRC_LEN,
    QTX_PMP_RX_SRC,
    QTX_PMP_RX_HEADER,
    QTX_PMP_RX_PAYLOAD_LEN,
    QTX_PMP_RX_PAYLOAD,
    QTX_PMP_RX_CKSUM,
    QTX_PMP_RX_DONE,
};

// Results of a send.
#define QTX_PMP_SEND_OK 0
#define QTX_PMP_SEND_BUSY 1
#define QTX_PMP_SEND_BAD_ADDR 2
#define QTX_PMP_SEND_TOO_LONG 3
// Results of the transmit pump.
#define QTX_PMP_TX_MORE 1
#define QTX_PMP_TX_DONE 3

// An address record: a length (0: not learned) and that many port numbers. {1, 0} names the
// node itself as a destination and is the source of a node that has no address yet.
struct qtx_pmp_addr {
    u8 len;
    u8 bytes[QTX_PMP_ADDR_MAX];
};
static_assert(sizeof(qtx_pmp_addr) == 9, "an address record is held in 9 bytes");

// The last completed frame, as pointers into the receive buffer: the address records, the
// three header bytes and the payload length byte (the payload follows it).
struct qtx_pmp_frame_view {
    const u8 *dst;
    const u8 *src;
    u8 *header;
    u8 *payload_len;
};

struct qtx_pmp_link;
typedef void (*qtx_pmp_handler_fn)(qtx_pmp_link *link, qtx_pmp_frame_view *frame, u8 *payload, void *data);
struct qtx_pmp_handler {
    u8 type;  // message type (local table) or kv command (kv table, 0xFF: empty)
    void *data;
    qtx_pmp_handler_fn fn;
};

struct qtx_pmp_router {
    qtx_pmp_addr own;
    qtx_pmp_handler *local;
    qtx_pmp_link *uplink;
    u8 child_count;
    qtx_pmp_link *children[QTX_PMP_CHILDREN];
};

typedef u32 (*qtx_pmp_writer_fn)(void *data, const u8 *bytes, u32 count);
typedef void (*qtx_pmp_addr_cb)(qtx_pmp_link *link, void *data);

struct qtx_pmp_link {
    u8 port;  // 0xFF until a neighbour names it
    u8 rx_state, rx_count, rx_remaining;
    u16 rx_sum;
    u8 rx_escape;
    u8 tx_busy, tx_len, tx_pos, tx_escape;
    nexora_spinlock *lock;  // "vart_pmp_lk"
    qtx_pmp_router *router;
    qtx_pmp_frame_view frame;
    u32 recv_count, send_count;
    u32 recv_bad_magic, recv_bad_version, recv_bad_cksum, recv_stalls, recv_bad_len;
    u32 recv_overflows, recv_frame_errors, recv_parity_errors;  // reported; nothing raises them
    u32 send_refused;
    qtx_pmp_writer_fn writer;
    void *writer_data;
    qtx_pmp_addr_cb on_addr_learned, on_no_addr, on_addr_asked;
    void *cb_data;
    u8 rx_buf[QTX_PMP_FRAME_MAX];
    u8 tx_buf[QTX_PMP_FRAME_MAX];
};

// ---- the byte link ----
QTX_API u16 qtx_pmp_cksum_add(u16 sum, u8 byte, u32 position);
QTX_API void qtx_pmp_link_init(qtx_pmp_link *link, qtx_pmp_router *router, qtx_pmp_writer_fn writer, void *writer_data,
                               nexora_spinlock *lock);
QTX_API int qtx_pmp_send_frame(qtx_pmp_link *link, const qtx_pmp_addr *dst, const qtx_pmp_addr *src, const u8 *header,
                               const u8 *payload, u32 len);
QTX_API int qtx_pmp_tx_pump(qtx_pmp_link *link);
QTX_API u32 qtx_pmp_rx_bytes(qtx_pmp_link *link, const u8 *bytes, u32 count);
QTX_API void qtx_pmp_rx_reset(qtx_pmp_link *link);

// ---- the node ----
QTX_API void qtx_pmp_addr_set(qtx_pmp_addr *a, const u8 *bytes, u8 len);
QTX_API void qtx_pmp_addr_copy(qtx_pmp_addr *dst, const qtx_pmp_addr *src);
QTX_API void qtx_pmp_router_init(qtx_pmp_router *r, qtx_pmp_handler *local);
QTX_API void qtx_pmp_router_set_uplink(qtx_pmp_router *r, qtx_pmp_link *link);
QTX_API const qtx_pmp_addr *qtx_pmp_own_address(const qtx_pmp_router *r);
// 0 local, 1 forward on *out, -1 unroutable.
QTX_API int qtx_pmp_route(qtx_pmp_router *r, const qtx_pmp_addr *dst, qtx_pmp_link **out);
QTX_API int qtx_pmp_link_send(qtx_pmp_link *link, const qtx_pmp_addr *dst, const u8 *header, const u8 *payload, u32 len);
QTX_API int qtx_pmp_route_send(qtx_pmp_router *r, const qtx_pmp_addr *dst, const u8 *header, const u8 *payload, u32 len);
QTX_API void qtx_pmp_frame_done(qtx_pmp_link *link, qtx_pmp_frame_view *frame);
QTX_API void qtx_pmp_dispatch(qtx_pmp_link *link, qtx_pmp_handler *local, qtx_pmp_frame_view *frame);
QTX_API void qtx_pmp_header_swap(u8 *header);
// 0, or -1 when the table is full.
QTX_API int qtx_pmp_handler_register(qtx_pmp_handler *table, u32 entries, u8 type, qtx_pmp_handler_fn fn, void *data);
QTX_API int qtx_pmp_handlers_init(qtx_pmp_handler *local);
QTX_API int qtx_pmp_kv_init(qtx_pmp_handler *local, qtx_pmp_handler *kv);

// ---- the board's management processor ----
// The one request a board has outstanding.
enum { QTX_PMP_PENDING_ADDRESS = 1, QTX_PMP_PENDING_READ = 2, QTX_PMP_PENDING_WRITE = 3, QTX_PMP_PENDING_DONE = 4 };
struct qtx_pmp_pending {
    u8 state;
    qtx_pmp_addr target;
    u8 command;
    u8 sequence;
    u8 data_len;
    u8 data[QTX_PMP_KV_DATA];
    u32 addr_nak;
};

// Attempts of a request, and the idle polls (20 ms apart) of one attempt; an attempt also ends
// once that much time has passed, however busy the line.
#define QTX_PMP_ATTEMPTS 12u
#define QTX_PMP_IDLE_POLLS 13u
#define QTX_PMP_POLL_MSEC 20u
#define QTX_PMP_RESETS 10u

// A board's link, node and request state; lives with the board's master pipeline. Fill `name`,
// `regs` and `ctl_lock_count` (none: never locked), then qtx_pmp_init.
struct qtx_pmp_board {
    const char *name;
    const qtx_reg_windows *regs;
    const i32 *ctl_lock_count;
    nexora_spinlock link_lock;  // "vart_pmp_lk"
    nexora_mutex lock;          // "vart_lock"
    u8 ready;                   // the locks exist
    u8 stopping;                // teardown has begun: waits end at once
    qtx_pmp_link link;
    qtx_pmp_router router;
    qtx_pmp_handler local[QTX_PMP_LOCAL_HANDLERS];
    qtx_pmp_handler kv[QTX_PMP_KV_HANDLERS];
    qtx_pmp_pending pending;
    u8 nodes[QTX_PMP_ADDR_MAX][31];  // the descriptors of the nodes above, by address length
};

// 0 ready or no processor on the board, 1 failure (no address after the resets).
QTX_API int qtx_pmp_init(qtx_pmp_board *b);
// Ends every wait and destroys the locks; the board's requests answer nothing afterwards.
QTX_API void qtx_pmp_destroy(qtx_pmp_board *b);
QTX_API u32 qtx_vart_write_bytes(qtx_pmp_board *b, const u8 *bytes, u32 count);
QTX_API bool qtx_vart_poll(qtx_pmp_board *b);
QTX_API int qtx_pmp_discover_address(qtx_pmp_board *b);

// Byte counts: what was copied or acknowledged, 0 for nothing.
QTX_API u32 qtx_pmp_read_request(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 command, u32 offset, u32 len, void *buf);
QTX_API u32 qtx_pmp_write_request(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 command, u32 offset, u32 len,
                                  const void *data);
QTX_API u32 qtx_pmp_read(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 command, u32 offset, u32 len, void *buf);
QTX_API u32 qtx_pmp_write(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 command, u32 offset, u32 len, const void *data);

QTX_API int qtx_pmp_get_power_limit(qtx_pmp_board *b, const qtx_pmp_addr *addr, u32 *out);
QTX_API int qtx_pmp_set_power_limit(qtx_pmp_board *b, const qtx_pmp_addr *addr, u32 limit);
// The node's 31-byte descriptor: 0 when all of it came, else -1.
#define QTX_PMP_INFO_LEN 31u
QTX_API int qtx_pmp_read_info(qtx_pmp_board *b, const qtx_pmp_addr *addr, u8 *buf);
QTX_API bool qtx_pmp_parse_sensor_list(qtx_pmp_board *b, const qtx_pmp_addr *addr, u16 *mv, u16 *ma, u16 *mw);
QTX_API bool qtx_pmp_external_power_ok(qtx_pmp_board *b);
QTX_API int qtx_pmp_get_address(qtx_pmp_board *b, qtx_pmp_addr *out);
QTX_API void qtx_pmp_addr_format(const qtx_pmp_addr *a, char *text, u32 size);
QTX_API bool qtx_pmp_present(qtx_pmp_board *b);

// kv commands sent to the processor.
#define QTX_PMP_CMD_ADDRESS 0u
#define QTX_PMP_CMD_INFO 1u
#define QTX_PMP_CMD_PORTS 3u
#define QTX_PMP_CMD_RECORD 7u
#define QTX_PMP_CMD_SENSORS 8u
#define QTX_PMP_CMD_POWER_LIMIT 32u
#define QTX_PMP_SENSOR_LIST_LEN 640u

// ---- the board's bring-up ----
struct nexora_nand_device;
// The board device address table (164 bytes) and the version block (18 bytes) as the processor
// describes the nodes above the board's own, each node's descriptor kept in nodes[prefix length]:
// 0, or -1 (nothing touched) while the board's address is not known.
QTX_API int qtx_smp_address_table(qtx_pmp_board *b, u8 *table, u8 *versions, u8 (*nodes)[QTX_PMP_INFO_LEN]);
// On the master: the run-mode test (a processor in its boot loader is a minimal-mode reason),
// the link and the address table from the processor: 0, or -1 when the processor does not
// answer (the caller then gives the table its I2C entries).
QTX_API int qtx_smp_bringup(nexora_nand_device *dev);
