// Packetizers: one typed media request turned into the controller work that carries it out,
// entries on the command ring that program the two data-path engines, DMA descriptors for the
// host buffer and the NAND commands of the banks. The issue pass calls exactly one packetizer per
// request, through qtx_packetizer_ops, with the channel's issue lock held.
#pragma once
#include "channel/requests.h"

// ---- data-path command words (qtx_xfer_cmd) ----
#define QTX_NAND_PKT_CMD 0x300u        // packetizer command register
#define QTX_NAND_PKT_ADDR_LO 0x308u    // packet address bits 0-31
#define QTX_NAND_PKT_ADDR_HI 0x30cu    // bits 32-47 in 16-31, 48-55 in 8-15, type in 0-7
#define QTX_NAND_DEPKT_CMD 0x340u      // depacketizer command register
#define QTX_NAND_DEPKT_ADDR_LO 0x348u  // expected packet address
#define QTX_NAND_DEPKT_ADDR_HI 0x34cu

// Packetizer modes.
#define QTX_PKT_HOST 0u     // payload from the write DMA pipe
#define QTX_PKT_ZEROS 1u
#define QTX_PKT_PACKETS 2u  // packets with the header built from the packet address registers
// Depacketizer modes.
#define QTX_DEPKT_HOST 0u     // NAND bytes to the read DMA pipe
#define QTX_DEPKT_ZEROS 1u    // zeros to the read DMA pipe, no NAND bytes consumed
#define QTX_DEPKT_PACKETS 2u  // packets checked against the expected address, payload to the host
#define QTX_DEPKT_DISCARD 3u  // NAND bytes dropped

#define QTX_XFER_ALWAYS 0x10000000u  // bit 28
#define QTX_XFER_IRQ 0x80000000u     // bit 31, packetizer words only
#define QTX_XFER_BLOCK 4096u         // bytes of one block of the 4 KiB split
#define QTX_XFER_MAX_BLOCKS 0x7FFFu  // the block count's 15 bits
#define QTX_XFER_MAX_WORDS 0x3FFu    // the words per block's 10 bits
#define QTX_XFER_WORD 8u             // bytes of one transfer word
// The largest block a word describes (a packet's payload, a unit of raw packets), and the most
// bytes the 4 KiB split carries in its two words: the largest transfer of the channel.
#define QTX_XFER_MAX_UNIT (QTX_XFER_MAX_WORDS * QTX_XFER_WORD)
#define QTX_XFER_SPLIT_MAX (QTX_XFER_MAX_BLOCKS * QTX_XFER_BLOCK + QTX_XFER_BLOCK - QTX_XFER_WORD)
static_assert(QTX_XFER_SPLIT_MAX == QTX_XFER_WORD * 0xFFFFFFull, "the largest transfer is 0xFFFFFF words");

// Bytes of the header the packetizer writes before each packet's payload (and the depacketizer
// checks and strips).
#define QTX_PACKET_HEADER_BYTES 8u

// A command word: mode, block count (bits 3-17), words of 8 bytes per block (bits 18-27). The
// fields hold at most QTX_XFER_MAX_BLOCKS and QTX_XFER_MAX_WORDS: callers cut their runs to that.
static inline u32 qtx_xfer_cmd(u32 mode, u32 blocks, u32 words) {
    return (mode & 7u) | (blocks & 0x7FFFu) << 3 | (words & 0x3FFu) << 18 | QTX_XFER_ALWAYS;
}

// The second packet address word: address bits 32-47 in its bits 16-31, bits 48-55 in 8-15, the
// packet type in 0-7.
static inline u32 qtx_pkt_addr_hi(u64 addr, u32 type) {
    return (u32)((addr >> 32) & 0xFFFF) << 16 | (u32)((addr >> 48) & 0xFF) << 8 | (type & 0xFF);
}

// The 4 KiB split of a byte count into one or two words (into `out`): the number of words; none
// for 0 bytes. Counts up to QTX_XFER_SPLIT_MAX: validation keeps every transfer within that, and
// the pieces of padding are at most a page.
QTX_API u32 qtx_xfer_split(u32 mode, u32 bytes, u32 *out);

// Words a run of `units` blocks needs, at most QTX_XFER_MAX_BLOCKS blocks to a word.
static inline u32 qtx_xfer_run_words(u64 units) {
    return units ? (u32)((units + QTX_XFER_MAX_BLOCKS - 1) / QTX_XFER_MAX_BLOCKS) : 0;
}

// ---- the DMA walk over a request's mapped list ----
#define QTX_DMA_LEN 0x18u      // byte length; bit 31 asks for an interrupt
#define QTX_DMA_ADDR_LO 0x20u
#define QTX_DMA_ADDR_HI 0x24u  // the trigger
#define QTX_DMA_DESC_IRQ 0x80000000u
// A read pipe descriptor asks for an interrupt once more than this many went out without one.
#define QTX_DMA_READ_IRQ_GAP 3u

struct qtx_dma_walk {
    pellark_request *req;
    kqtx_dma_map *map;      // the mapped view walked
    kqtx_sgl *sgl;          // the list it belongs to (for dumps)
    kqtx_sgl_entry *entry;  // current segment; none once the view is exhausted
    kqtx_dma_seg seg;       // its bytes in the view
    u32 seg_offset;         // offset in it
    u32 direction;          // QTX_DMA_PIPE_WRITE or QTX_DMA_PIPE_READ
    qtx_dma_pipe *pipe;
    u64 total;              // bytes handed to descriptors so far
    u8 own_list;            // the walk covers the request's own list
};

// ---- the packetizer table ----
typedef void (*qtx_packetizer_fn)(nexora_channel *chan, pellark_request *req);
// By request type. The append family (append, set, advance and close append point) lives with
// the append point (channel/append.h). Barriers and no-ops have an operation that queues nothing.
extern "C" const qtx_packetizer_fn qtx_packetizer_ops[QTX_REQ_TYPES];

QTX_API void qtx_packetize_erase(nexora_channel *chan, pellark_request *req);
QTX_API void qtx_packetize_read(nexora_channel *chan, pellark_request *req);
QTX_API void qtx_packetize_page_program(nexora_channel *chan, pellark_request *req);
QTX_API void qtx_packetize_masked_read(nexora_channel *chan, pellark_request *req);

// Every slot operation starts with this: the request's own packetizing has not been stopped.
QTX_API void qtx_packetize_begin(nexora_channel *chan, pellark_request *req);
// Whether the request's packetizing was stopped because it went past a reservation (the channel
// has failed then): nothing more of it may be queued.
QTX_API bool qtx_packetize_halted(nexora_channel *chan, pellark_request *req);
// Fails a request where it stands, so that completion reports the error: the first failure's
// status stays.
QTX_API void qtx_packetize_fail(pellark_request *r, int err);

// Adds k to the request's use of a resource; past the reservation it is logged, the channel
// fails and the request's packetizing stops (the count is added all the same).
QTX_API void qtx_res_use(nexora_channel *chan, pellark_request *req, u32 type, u32 k);
// Reports that k more of a kind than the request reserved were used on top of `used`: logged,
// the channel fails and the request's packetizing stops.
QTX_API void qtx_res_overrun(nexora_channel *chan, pellark_request *req, u32 type, u32 used, u32 k);

// Command 1 host data, 2 zeros, 3 packets: the words queued (1 or 2), added to the packetizer
// command number. The caller accounts them as "packetizer command" resources. Packets go in runs
// a word can count, a word each (so more than 2 for a long run); a packet size no word describes
// is logged and queues nothing.
QTX_API u32 pellark_do_issue_packetizer_command(nexora_channel *chan, u32 command, u32 bytes, u32 unit,
                                                u32 type_flags, u64 packet_addr, u32 extra);
// One write payload at the channel's write position. `mode` is the payload's data format: packets
// (QTX_FMT_PACKETS: `units` packets of the request's packet size, headers built from the type and
// the packet address), raw packets (QTX_FMT_RAW_PACKETS: blocks of the request's raw packet size),
// anything else raw host data. `counted` bytes go to the statistics and advance the write
// position (which opens and closes the pages' flush records).
QTX_API void qtx_packetize_data(nexora_channel *chan, pellark_request *req, u32 mode, u32 units, u32 bytes,
                                u32 counted, int irq_wanted, u32 packet_type, u64 packet_addr);

// A payload of zeros at the channel's write position: the zero words (the last asking for an
// interrupt by the pacing rule when one is wanted) end the request's packetizer window; the
// bytes go to the statistics and advance the write position.
QTX_API void qtx_packetize_zeros(nexora_channel *chan, pellark_request *req, u32 bytes, int irq_wanted);

// A walk over the request's mapped list (its DMA map; mapped here when validation did not), or
// over another mapped view on the request's behalf.
QTX_API void qtx_dma_walk_start(qtx_dma_walk *w, nexora_channel *chan, pellark_request *req, u32 direction);
QTX_API void qtx_dma_walk_start_map(qtx_dma_walk *w, nexora_channel *chan, pellark_request *req, kqtx_sgl *sgl,
                                    kqtx_dma_map *map, u32 direction);
// Moves on by `bytes` without handing them to the device.
QTX_API void qtx_dma_walk_skip(qtx_dma_walk *w, u32 bytes);
// Checks the next `bytes` of the walk before anything of the request is queued: every segment
// has a bus address and a length, both multiples of 8, and the view holds the bytes. A fault is
// logged with its dumps and fails the request (-EIO): false. The walk does not move.
QTX_API bool qtx_dma_walk_check(nexora_channel *chan, qtx_dma_walk *w, u32 bytes);
// Queues descriptors for the next `bytes` of the walk. A segment the controller cannot take is
// reported, fails the request and is not queued.
QTX_API void qtx_dma_walk_emit(nexora_channel *chan, qtx_dma_walk *w, u32 bytes);
QTX_API void qtx_dma_walk_finish(nexora_channel *chan, qtx_dma_walk *w);
QTX_API void qtx_dma_desc_write(nexora_channel *chan, u64 bus, u32 length, u32 direction, int irq);

// Reads `bytes` data bytes from the request's page address (media_leb, media_page and
// media_chunk, the offset in raw bytes): 0, or -EINVAL (logged, nothing queued) for a read that
// would leave its LEB.
QTX_API int qtx_nand_read_stripes(nexora_channel *chan, pellark_request *req, u32 bytes);

// A depacketizer header mismatch reported by the completion ring: 1 when handled. The request is
// found by its depacketizer command window; with a request already found, the second form.
QTX_API int qtx_depacketizer_mismatch(nexora_channel *chan, u32 request_number, const u32 *report);
QTX_API int qtx_depacketizer_mismatch_req(nexora_channel *chan, pellark_request *req, u32 request_number,
                                          const u32 *report);

// ---- what reads carry besides the request's own fields ----

// A masked page read carries its packet mask in its inline buffer (reads have no inline record):
// one bit per unit of the page, least significant bit first, bit 0 for the piece of the page
// before its first unit boundary.
#define QTX_MASKED_READ_BITS 1024u
struct qtx_masked_read_args {
    u8 mask[QTX_MASKED_READ_BITS / 8];
    u32 region_base;  // data offset in the LEB where the units begin; page 0 skips what lies before
    u32 unit;         // bytes of one unit; 0: the request's raw packet size
};
static_assert(sizeof(qtx_masked_read_args) <= QTX_REQ_INLINE_BYTES, "the mask fits the inline buffer");
static inline qtx_masked_read_args *qtx_masked_read_args_of(pellark_request *req) {
    return reinterpret_cast<qtx_masked_read_args *>(req->inline_buf);
}
static inline const qtx_masked_read_args *qtx_masked_read_args_of(const pellark_request *req) {
    return reinterpret_cast<const qtx_masked_read_args *>(req->inline_buf);
}
// A mask with no bit set is no mask: it names nothing to read.
static inline bool qtx_masked_read_has_mask(const qtx_masked_read_args *args) {
    for (u32 i = 0; i < QTX_MASKED_READ_BITS / 8; i++)
        if (args->mask[i])
            return true;
    return false;
}
// The unit the mask's bits stand for: the request's own, else its raw packet size.
static inline u32 qtx_masked_read_unit(const pellark_request *req) {
    const u32 unit = qtx_masked_read_args_of(req)->unit;
    return unit ? unit : req->geom.raw_packet_size;
}
// Bytes of a page the mask selects for the host, the page being `page_bytes` data bytes from LEB
// offset `page_start`: what a masked read of that page transfers.
QTX_API u64 qtx_masked_read_selected(const qtx_masked_read_args *args, u32 unit, u32 page_start, u32 page_bytes);

// ECC chunks a restarted read has already delivered (set where an uncorrectable chunk is met;
// reset with the request). Its restart point is the read-retry coordinates.
static inline u32 qtx_req_delivered_chunks(const pellark_request *req) { return req->reset_word; }
static inline void qtx_req_set_delivered_chunks(pellark_request *req, u32 chunks) { req->reset_word = chunks; }

// ---- what a raw-packets append carries besides the request's own fields ----

// A raw-packets append writes whole packets as they lie in its buffer, each header first: a
// writer that copies packets it read keeps their headers. The channel does not read the buffer,
// so the footer of the LEB they land in learns what they are from the writer, run by run: a run
// is `packets` consecutive packets of one type whose addresses go up by one from `packet_addr`.
struct qtx_packet_run {
    u64 packet_addr;
    u32 packets;
    u8 type;
};
// The writer's runs, walked in payload order: `reset` goes back to the first, `next` gives the
// following one (0) or tells that none is left (negative). The runs are expected to cover the
// request's packets exactly; the footer stops believing them where they do not.
struct qtx_run_source {
    void (*reset)(void *ctx, pellark_request *req);
    int (*next)(void *ctx, pellark_request *req, qtx_packet_run *run);
};
// The source goes in the inline buffer of a request flagged QTX_REQF_RUNS.
struct qtx_raw_packets_args {
    const qtx_run_source *runs;
    void *ctx;
};
static_assert(sizeof(qtx_raw_packets_args) <= QTX_REQ_INLINE_BYTES, "the source fits the inline buffer");
static inline qtx_raw_packets_args *qtx_raw_packets_args_of(pellark_request *req) {
    return reinterpret_cast<qtx_raw_packets_args *>(req->inline_buf);
}
static inline const qtx_raw_packets_args *qtx_raw_packets_args_of(const pellark_request *req) {
    return reinterpret_cast<const qtx_raw_packets_args *>(req->inline_buf);
}
