// Packetizers: the data-path command words, resource accounting, interrupt pacing, the DMA walk,
// and the slots of erase, read, page program and masked page read.
#include "channel/media/bank_cache.h"
#include "channel/packetize.h"

#include <string.h>

#include "channel/completion.h"
#include "channel/eccfix.h"
#include "channel/fail.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "channel/issue.h"
#include "channel/lebmap.h"
#include "channel/scramble.h"
#include "devkit/ktime.h"
#include "devkit/params.h"
#include "devkit/print.h"


namespace {

// The activity counters are read by the board monitor and the usage record without the issue
// lock that orders their updates.
void count_up(u64 *counter, u64 n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }

const char kMsgTooMany[] = QTX_ERR "%s: Request %p used too many resources %u+%u of type %s used, %u max\n";
const char kMsgUnsupported[] = QTX_ERR "%s: unsupported command %u in %s.";
const char kMsgBadSgl[] = QTX_ERR "BAD SGL: state->cur_ptr = %p\n";
const char kMsgUnaligned[] = QTX_ERR "Unaligned DMA addr 0x%lu len %lx\n";
const char kMsgSizeMismatch[] = QTX_ERR "%s: Mismatch in request transferred versus size: sent: %ld size: %d\n";
const char kMsgSpans[] = QTX_ERR "%s: read of %u bytes from %u:%u:%u spans LEBs.\n";
const char kMsgMagic[] = QTX_ERR "%s: magic mismatch %s %s %u+%u size: %u tags [%u %u) (%u) magic request: %lx "
                                 "expected: %x:%x received: %x:%x\n";
const char kMsgMagicAddr[] = QTX_ERR "%s: addr = %u:%u:%u.\n";
const char kMsgMagicValid[] = QTX_ERR "EB%u[%u] valid = 0x%x.\n";
const char kMsgMagicRetry[] = QTX_ERR "%s: retrying magic mismatch request.\n";
const char kMsgNoPacketWord[] = QTX_ERR "%s: no transfer word carries packets of %u bytes\n";

// A packetizer word asks for an interrupt once more than this many went out without one.
constexpr u32 kPacketizerIrqGap = 9;
constexpr u32 kBankResTypes = QTX_RES_BANK_EQ + QTX_MAX_BANKS;  // the three kinds of every bank
constexpr u32 kMaxDescriptorBytes = 0x7FFFFFFFu;                  // bit 31 asks for the interrupt
constexpr u64 kFourGiB = 1ull << 32;
constexpr i32 kUncorrectable = -1024;  // what completion retries a read for

const char *name(const nexora_channel *chan) { return qtx_chan_name(chan); }

pellark_request *head_of(pellark_request *r) { return r->head ? r->head : r; }

void sw_set(nexora_channel *chan, u32 bits) { __atomic_or_fetch(&chan->sw_flags, bits, __ATOMIC_SEQ_CST); }

void nand_queue(nexora_channel *chan, u32 offset, u32 value) {
    qtx_cmd_ring_queue(chan, chan->regs->nand, offset, value);
}


// Takes k of the request's reservation of a kind: false (logged, the channel failed, nothing more
// of the request is queued) when that goes past it. The count is added either way.
bool res_take(nexora_channel *chan, pellark_request *req, u32 type, u32 k) {
    if (!req)
        return true;
    const u32 used = req->used_res[type];
    req->used_res[type] = used + k;
    if (qtx_packetize_halted(chan, req))
        return false;
    if ((u64)used + k <= req->reserved_res[type])
        return true;
    qtx_res_overrun(chan, req, type, used, k);
    return false;
}

// The bank kinds are counted by the bank command builders themselves; whatever went past its
// reservation since `before` is reported here.
bool bank_res_ok(nexora_channel *chan, pellark_request *req, const u32 *before) {
    if (qtx_packetize_halted(chan, req))
        return false;
    for (u32 t = 0; t < kBankResTypes; t++) {
        const u32 used = req->used_res[t];
        if (used != before[t] && used > req->reserved_res[t]) {
            qtx_res_overrun(chan, req, t, before[t], used - before[t]);
            return false;
        }
    }
    return true;
}

// ---- packetizer and depacketizer words ----

// Whether the next packetizer word of the request asks for an interrupt.
bool pace_irq(nexora_channel *chan, pellark_request *req, bool wanted) {
    if (!wanted)
        return false;
    return head_of(req)->unissued == 0 || (req->flags & QTX_REQF_BARRIER) || chan->xfer.pkt_since_irq > kPacketizerIrqGap;
}

void pace_update(nexora_channel *chan, bool asked) {
    if (asked)
        chan->xfer.pkt_since_irq = 0;
    else
        chan->xfer.pkt_since_irq++;
}

void pkt_word(nexora_channel *chan, u32 word) {
    nand_queue(chan, QTX_NAND_PKT_CMD, word);
    chan->xfer.pkt_cmd++;
}

// The words of a 4 KiB split, the last with the interrupt bit when asked: the words queued (0
// when the request's packetizing stopped).
u32 pkt_split(nexora_channel *chan, pellark_request *req, u32 mode, u32 bytes, bool irq) {
    u32 w[2];
    const u32 n = qtx_xfer_split(mode, bytes, w);
    if (!n || !res_take(chan, req, QTX_RES_PACKETIZER, n))
        return 0;
    if (irq)
        w[n - 1] |= QTX_XFER_IRQ;
    for (u32 i = 0; i < n; i++) pkt_word(chan, w[i]);
    return n;
}

bool depkt_word(nexora_channel *chan, pellark_request *req, u32 word) {
    if (!res_take(chan, req, QTX_RES_DEPACKETIZER, 1))
        return false;
    nand_queue(chan, QTX_NAND_DEPKT_CMD, word);
    chan->xfer.depkt_cmd++;
    req->win_depacketizer.end = chan->xfer.depkt_cmd;
    return true;
}

// False when the request's packetizing stopped.
bool depkt_split(nexora_channel *chan, pellark_request *req, u32 mode, u32 bytes) {
    u32 w[2];
    const u32 n = qtx_xfer_split(mode, bytes, w);
    for (u32 i = 0; i < n; i++)
        if (!depkt_word(chan, req, w[i]))
            return false;
    return !qtx_packetize_halted(chan, req);
}

// A run of packets the engine numbers on its own: its address counter covers bits 0-31 only, so
// a run that would wrap them is cut there, and one word counts at most QTX_XFER_MAX_BLOCKS
// packets, so a longer run is cut into several.
struct packet_run {
    u64 addr;
    u32 count;
};

// The first run of `count` packets from `addr`.
packet_run first_run(u64 addr, u32 count) {
    u64 n = kFourGiB - (addr & 0xFFFFFFFFull);
    if (n > count)
        n = count;
    if (n > QTX_XFER_MAX_BLOCKS)
        n = QTX_XFER_MAX_BLOCKS;
    return packet_run{addr, (u32)n};
}

// The runs of `count` packets from `addr`, and the packets of the last.
u32 packet_runs(u64 addr, u32 count, u32 *last) {
    u32 n = 0;
    *last = 0;
    while (count) {
        const packet_run r = first_run(addr, count);
        addr += r.count;
        count -= r.count;
        *last = r.count;
        n++;
    }
    return n;
}

// ---- the DMA walk ----

void walk_next(qtx_dma_walk *w) {
    w->entry = kqtx_dma_map_next(w->map, w->entry, &w->seg);
    w->seg_offset = 0;
    if (!w->entry)
        w->seg = kqtx_dma_seg{0, 0};
}

// Moves on by n bytes of the current segment (n at most what it has left).
void walk_step(qtx_dma_walk *w, u32 n) {
    w->seg_offset += n;
    if (w->seg_offset >= w->seg.length)
        walk_next(w);
}

bool seg_missing(const kqtx_dma_seg &s) { return s.bus == 0 || s.length == 0; }
bool seg_unaligned(const kqtx_dma_seg &s) { return ((s.bus | s.length) & (KQTX_SGL_DMA_ALIGN - 1)) != 0; }

// A segment the controller cannot take: reported with its dumps; the request fails.
void report_segment(nexora_channel *chan, qtx_dma_walk *w, const kqtx_sgl_entry *e, const kqtx_dma_seg &s) {
    if (seg_missing(s)) {
        kqtx_print(kMsgBadSgl, (const void *)e);
        if (w->sgl)
            kqtx_sgl_dump(w->sgl, w->map, "bad", false);
        qtx_request_dump(w->req, "bad dma: ", 0);
    } else {
        kqtx_print(kMsgUnaligned, (unsigned long)s.bus, (unsigned long)s.length);
        qtx_request_dump(w->req, "unaligned ", 0);
        if (w->sgl)
            kqtx_sgl_dump(w->sgl, w->map, "bad sgl", false);
        kqtx_dump_stack();
    }
    if (!(w->req->flags & QTX_REQF_FAILED))
        chan->xfer.bad_segments++;
    qtx_packetize_fail(w->req, -EIO);
}

// Queues one descriptor of the walk: false when the request's packetizing stopped.
bool walk_descriptor(nexora_channel *chan, qtx_dma_walk *w, u64 bus, u32 len, bool irq) {
    const u32 type = w->direction == QTX_DMA_PIPE_READ ? QTX_RES_DMA_READ : QTX_RES_DMA_WRITE;
    if (!res_take(chan, w->req, type, 1))
        return false;
    qtx_dma_desc_write(chan, bus, len, w->direction, irq);
    w->total += len;
    if (w->pipe) {
        w->pipe->queued++;
        if (irq)
            w->pipe->since_intr = 0;
        else
            w->pipe->since_intr++;
        if (w->direction == QTX_DMA_PIPE_READ)
            w->req->win_cmd_done.end = w->pipe->queued;
        else
            w->req->win_cmd.end = w->pipe->queued;
    }
    return true;
}

// ---- reads ----

u32 ceil_to(u32 v, u32 unit) { return (u32)(((u64)v + unit - 1) / unit * unit); }

// Whether `raw` bytes from the page address stay inside the LEB.
bool stripes_fit(nexora_channel *chan, u16 leb, u32 page, u32 offset, u32 raw) {
    if (!qtx_lebmap_get_record(chan, leb))
        return false;
    const u32 pages = qtx_chan_leb_page_count(chan, leb);
    while (raw) {
        if (page >= pages)
            return false;
        const u32 span = qtx_chan_leb_bank_span(chan, leb, page);
        if (!span || offset > span)
            return false;
        const u32 n = raw < span - offset ? raw : span - offset;
        raw -= n;
        page++;
        offset = 0;
    }
    return true;
}

u32 raw_of(nexora_channel *chan, u32 bytes) {
    const qtx_chan_geom &g = chan->geom;
    return g.ecc_chunk_size ? bytes / g.ecc_chunk_size * g.ecc_chunk_size_raw : 0;
}

// Sets the request's page address to the data offset `start` of its LEB; false when it does not
// decode.
bool set_page_address(nexora_channel *chan, pellark_request *req, u32 start) {
    qtx_leb_page_addr pa{};
    if (qtx_chan_addr_decode(chan, qtx_log_addr_pack(qtx_log_addr_make(req->leb, start)), &pa))
        return false;
    req->media_leb = pa.leb;
    req->media_page = pa.page;
    req->media_chunk = qtx_chan_data_to_raw(chan, pa.offset);
    return true;
}

bool read_fits(nexora_channel *chan, pellark_request *req, u32 bytes) {
    const u32 raw = raw_of(chan, bytes);
    if (stripes_fit(chan, req->media_leb, req->media_page, req->media_chunk, raw))
        return true;
    kqtx_print(kMsgSpans, name(chan), raw, (unsigned)req->media_leb, (unsigned)req->media_page, req->media_chunk);
    return false;
}

void packetize_none(nexora_channel *, pellark_request *) {}

// The reads merged into a head take their bytes from the head's NAND read: when one of their
// lists cannot take them, none of the chain's work goes out and the whole chain fails.
bool members_ok(nexora_channel *chan, pellark_request *head) {
    bool ok = true;
    for (pellark_request *m = head->merge_next; m; m = m->merge_next) {
        qtx_dma_walk w;
        qtx_dma_walk_start(&w, chan, m, QTX_DMA_PIPE_READ);
        if (!qtx_dma_walk_check(chan, &w, m->length))
            ok = false;
    }
    if (!ok) {
        qtx_packetize_fail(head, -EIO);
        for (pellark_request *m = head->merge_next; m; m = m->merge_next) qtx_packetize_fail(m, -EIO);
    }
    return ok;
}

// ---- masked reads ----

// The pieces of a page a masked read walks: the bytes before the first unit boundary (bit 0),
// then one unit per bit; they end with the page.
struct mask_walk {
    const u8 *mask;
    u32 unit;
    u32 page_bytes;
    u32 first_len;
    bool first_bit;
    u32 pos;
    u32 bit;
};

bool mask_bit(const u8 *mask, u32 i) { return i < QTX_MASKED_READ_BITS && ((mask[i / 8] >> (i % 8)) & 1u); }

// The next run of pieces of equal bits: false at the end of the page.
bool next_run(mask_walk *m, u32 *start, u32 *len, bool *set) {
    bool have = false;
    while (m->pos < m->page_bytes) {
        u32 n;
        bool b;
        if (m->bit == 0) {
            n = m->first_len;
            b = m->first_bit;
        } else {
            n = m->unit;
            b = mask_bit(m->mask, m->bit);
        }
        if (n > m->page_bytes - m->pos)
            n = m->page_bytes - m->pos;
        if (!n) {
            m->bit++;
            continue;
        }
        if (have && b != *set)
            break;
        if (!have) {
            have = true;
            *start = m->pos;
            *len = 0;
            *set = b;
        }
        *len += n;
        m->pos += n;
        m->bit++;
    }
    return have;
}

// The walk over a page that starts at LEB offset `page_start`: on the page that holds the region
// base, what lies before the base is never the host's; on a later page the first piece runs to
// the next unit boundary counted from the base.
mask_walk mask_walk_of(const qtx_masked_read_args *args, u32 unit, u32 page_start, u32 page_bytes) {
    mask_walk m{};
    m.mask = args->mask;
    m.unit = unit;
    m.page_bytes = page_bytes;
    if (page_start < args->region_base) {
        m.first_len = args->region_base - page_start;
        m.first_bit = false;
    } else {
        m.first_len = (unit - (page_start - args->region_base) % unit) % unit;
        m.first_bit = mask_bit(args->mask, 0);
    }
    return m;
}

u64 selected_bytes(mask_walk m) {
    u64 n = 0;
    u32 s, l;
    bool b;
    while (next_run(&m, &s, &l, &b))
        if (b)
            n += l;
    return n;
}

}  // namespace

QTX_API u64 qtx_masked_read_selected(const qtx_masked_read_args *args, u32 unit, u32 page_start, u32 page_bytes) {
    if (!unit)
        return 0;
    return selected_bytes(mask_walk_of(args, unit, page_start, page_bytes));
}

// ---- words ----

QTX_API u32 qtx_xfer_split(u32 mode, u32 bytes, u32 *out) {
    const u32 words = QTX_XFER_BLOCK / QTX_XFER_WORD;
    if (!bytes)
        return 0;
    if (bytes < QTX_XFER_BLOCK) {
        out[0] = qtx_xfer_cmd(mode, 1, bytes / QTX_XFER_WORD);
        return 1;
    }
    out[0] = qtx_xfer_cmd(mode, bytes / QTX_XFER_BLOCK, words);
    if (bytes % QTX_XFER_BLOCK == 0)
        return 1;
    out[1] = qtx_xfer_cmd(mode, 1, bytes % QTX_XFER_BLOCK / QTX_XFER_WORD);
    return 2;
}

QTX_API void qtx_packetize_begin(nexora_channel *chan, pellark_request *) { chan->xfer.halted = nullptr; }

QTX_API void qtx_packetize_fail(pellark_request *r, int err) {
    if (r->flags & QTX_REQF_FAILED)
        return;
    r->flags |= QTX_REQF_FAILED;
    memset(r->status_area, 0, sizeof r->status_area);
    r->status = err;
}

QTX_API bool qtx_packetize_halted(nexora_channel *chan, pellark_request *req) {
    return req && chan->xfer.halted == req;
}

QTX_API void qtx_res_overrun(nexora_channel *chan, pellark_request *req, u32 type, u32 used, u32 k) {
    kqtx_print(kMsgTooMany, name(chan), (void *)req, used, k, qtx_res_type_name(type), req->reserved_res[type]);
    chan->xfer.overruns++;
    chan->xfer.halted = req;
    // Part of the request never reached the controller: whatever completes it reports the error.
    qtx_packetize_fail(req, -EIO);
    qtx_chan_fail(chan);
}

QTX_API void qtx_res_use(nexora_channel *chan, pellark_request *req, u32 type, u32 k) { res_take(chan, req, type, k); }

QTX_API u32 pellark_do_issue_packetizer_command(nexora_channel *chan, u32 command, u32 bytes, u32 unit,
                                                u32 type_flags, u64 packet_addr, u32 extra) {
    u32 w[2];
    u32 n;
    switch (command) {
    case 1:
        // Host bytes are the same bytes whatever blocks carry them: a run one word cannot describe
        // goes by the 4 KiB split.
        if (unit && unit <= QTX_XFER_MAX_UNIT && bytes / unit <= QTX_XFER_MAX_BLOCKS) {
            w[0] = qtx_xfer_cmd(QTX_PKT_HOST, bytes / unit, unit / QTX_XFER_WORD);
            n = 1;
        } else {
            n = qtx_xfer_split(QTX_PKT_HOST, bytes, w);
        }
        break;
    case 2:
        n = qtx_xfer_split(QTX_PKT_ZEROS, bytes, w);
        break;
    case 3: {
        if (!unit || unit > QTX_XFER_MAX_UNIT) {
            kqtx_print(kMsgNoPacketWord, name(chan), unit);
            return 0;
        }
        // One run of address words and a word for each stretch a word can count.
        u32 words = 0;
        u64 addr = packet_addr;
        for (u32 left = bytes / unit; left;) {
            const packet_run run = first_run(addr, left);
            addr += run.count;
            left -= run.count;
            nand_queue(chan, QTX_NAND_PKT_ADDR_LO, (u32)run.addr);
            nand_queue(chan, QTX_NAND_PKT_ADDR_HI, qtx_pkt_addr_hi(run.addr, type_flags));
            pkt_word(chan, qtx_xfer_cmd(QTX_PKT_PACKETS, run.count, unit / QTX_XFER_WORD) | (left ? 0 : extra));
            words++;
        }
        return words;
    }
    default:
        kqtx_print(kMsgUnsupported, name(chan), command, "pellark_do_issue_packetizer_command");
        n = qtx_xfer_split(QTX_PKT_HOST, bytes, w);
        break;
    }
    if (n)
        w[n - 1] |= extra;
    for (u32 i = 0; i < n; i++) pkt_word(chan, w[i]);
    return n;
}

QTX_API void qtx_packetize_data(nexora_channel *chan, pellark_request *req, u32 mode, u32 units, u32 bytes,
                                u32 counted, int irq_wanted, u32 packet_type, u64 packet_addr) {
    if (qtx_packetize_halted(chan, req))
        return;
    count_up(&chan->xfer.bytes_packetized, counted);
    const bool irq = pace_irq(chan, req, irq_wanted != 0);
    u32 words = 0;
    if (mode == QTX_FMT_PACKETS) {
        const u32 type = (packet_type & 0xFF) | ((req->flags & QTX_REQF_BARRIER) ? 0x8u : 0u);
        const u32 psize = req->geom.packet_size;
        const u32 count = units ? units : (psize ? bytes / psize : 0);
        if (!psize || psize > QTX_XFER_MAX_UNIT) {
            // No word describes such a packet: nothing of the payload may go out in its place.
            qtx_packetize_fail(req, -EINVAL);
            return;
        }
        u32 last_count;
        const u32 nruns = packet_runs(packet_addr, count, &last_count);
        // The commit element of an atomic write ends with a packet of its own.
        const bool split_last = (req->flags & QTX_REQF_ATOMIC_COMMIT) && irq_wanted && nruns && last_count > 1;
        const u32 needed = nruns + (split_last ? 1 : 0);
        if (!needed || !res_take(chan, req, QTX_RES_PACKETIZER, needed))
            return;
        const u32 per = psize / QTX_XFER_WORD;
        u64 addr = packet_addr;
        for (u32 left = count; left;) {
            const packet_run run = first_run(addr, left);
            addr += run.count;
            left -= run.count;
            const bool last = left == 0;
            nand_queue(chan, QTX_NAND_PKT_ADDR_LO, (u32)run.addr);
            nand_queue(chan, QTX_NAND_PKT_ADDR_HI, qtx_pkt_addr_hi(run.addr, type));
            if (last && split_last) {
                // The engine takes a word's packet address as the registers hold it, so the last
                // packet gets its own address; it goes without the chain marker, which tells a
                // completed chain from one cut short.
                pkt_word(chan, qtx_xfer_cmd(QTX_PKT_PACKETS, run.count - 1, per));
                const u64 at = run.addr + run.count - 1;
                nand_queue(chan, QTX_NAND_PKT_ADDR_LO, (u32)at);
                nand_queue(chan, QTX_NAND_PKT_ADDR_HI, qtx_pkt_addr_hi(at, type & ~0x8u));
                pkt_word(chan, qtx_xfer_cmd(QTX_PKT_PACKETS, 1, per) | (irq ? QTX_XFER_IRQ : 0));
            } else {
                pkt_word(chan, qtx_xfer_cmd(QTX_PKT_PACKETS, run.count, per) | (last && irq ? QTX_XFER_IRQ : 0));
            }
        }
        words = needed;
    } else if (mode == QTX_FMT_RAW_PACKETS && req->geom.raw_packet_size &&
               req->geom.raw_packet_size <= QTX_XFER_MAX_UNIT) {
        const u32 unit = req->geom.raw_packet_size;
        const u32 blocks = bytes / unit;
        const u32 n = qtx_xfer_run_words(blocks);
        if (n) {
            if (!res_take(chan, req, QTX_RES_PACKETIZER, n))
                return;
            for (u32 left = blocks; left;) {
                const u32 b = left < QTX_XFER_MAX_BLOCKS ? left : QTX_XFER_MAX_BLOCKS;
                left -= b;
                pkt_word(chan, qtx_xfer_cmd(QTX_PKT_HOST, b, unit / QTX_XFER_WORD) | (!left && irq ? QTX_XFER_IRQ : 0));
            }
            words = n;
        }
    } else {
        // Raw data, and raw packets of a unit no word describes: host bytes are the same bytes
        // whatever blocks carry them.
        words = pkt_split(chan, req, QTX_PKT_HOST, bytes, irq);
        if (!words && qtx_packetize_halted(chan, req))
            return;
    }
    req->win_packetizer.end = chan->xfer.pkt_cmd;
    if (words)
        pace_update(chan, irq);
    if (chan->flush)
        qtx_flush_advance(chan, &chan->flush->write_pos, req, counted);
}

QTX_API void qtx_packetize_zeros(nexora_channel *chan, pellark_request *req, u32 bytes, int irq_wanted) {
    if (qtx_packetize_halted(chan, req) || !bytes)
        return;
    count_up(&chan->xfer.bytes_packetized, bytes);
    const bool irq = pace_irq(chan, req, irq_wanted != 0);
    const u32 words = pkt_split(chan, req, QTX_PKT_ZEROS, bytes, irq);
    if (!words)
        return;
    req->win_packetizer.end = chan->xfer.pkt_cmd;
    pace_update(chan, irq);
    if (chan->flush)
        qtx_flush_advance(chan, &chan->flush->write_pos, req, bytes);
}

// ---- the DMA walk ----

QTX_API void qtx_dma_walk_start_map(qtx_dma_walk *w, nexora_channel *chan, pellark_request *req, kqtx_sgl *sgl,
                                    kqtx_dma_map *map, u32 direction) {
    memset(w, 0, sizeof *w);
    w->req = req;
    w->map = map;
    w->sgl = sgl;
    w->direction = direction == QTX_DMA_PIPE_READ ? QTX_DMA_PIPE_READ : QTX_DMA_PIPE_WRITE;
    w->pipe = chan->rings ? &chan->rings->pipe[w->direction] : nullptr;
    w->entry = map ? kqtx_dma_map_first(map, &w->seg) : nullptr;
}

QTX_API void qtx_dma_walk_start(qtx_dma_walk *w, nexora_channel *chan, pellark_request *req, u32 direction) {
    if (!req->mapped_map && req->sgl && req->own_map) {
        const bool read = direction == QTX_DMA_PIPE_READ;
        if (qtx_request_dma_map(req, read ? KQTX_DMA_FROM_DEVICE : KQTX_DMA_TO_DEVICE) == 0)
            req->flags |= read ? QTX_REQF_MAPPED_FROM_DEV : QTX_REQF_MAPPED_TO_DEV;
    }
    qtx_dma_walk_start_map(w, chan, req, req->sgl, req->mapped_map, direction);
    w->own_list = 1;
}

QTX_API void qtx_dma_walk_skip(qtx_dma_walk *w, u32 bytes) {
    // Bytes already delivered count as handed over.
    w->total += bytes;
    while (bytes && w->entry) {
        const u32 left = w->seg.length - w->seg_offset;
        const u32 n = left < bytes ? left : bytes;
        bytes -= n;
        walk_step(w, n);
    }
}

QTX_API bool qtx_dma_walk_check(nexora_channel *chan, qtx_dma_walk *w, u32 bytes) {
    kqtx_sgl_entry *e = w->entry;
    kqtx_dma_seg seg = w->seg;
    u32 offset = w->seg_offset;
    u32 left = bytes;
    bool ok = true;
    while (left && e) {
        if (seg_missing(seg) || seg_unaligned(seg)) {
            report_segment(chan, w, e, seg);
            ok = false;
        }
        const u32 have = seg.length > offset ? seg.length - offset : 0;
        left -= have < left ? have : left;
        e = kqtx_dma_map_next(w->map, e, &seg);
        offset = 0;
    }
    if (left) {
        // The engine would wait for bytes no descriptor brings, or take another request's.
        kqtx_print(kMsgSizeMismatch, name(chan), (long)(bytes - left), (int)bytes);
        qtx_packetize_fail(w->req, -EIO);
        ok = false;
    }
    return ok;
}

QTX_API void qtx_dma_walk_emit(nexora_channel *chan, qtx_dma_walk *w, u32 bytes) {
    pellark_request *req = w->req;
    bool pending = false;
    u64 dbus = 0;
    u32 dlen = 0;
    while (bytes && w->entry) {
        if (qtx_packetize_halted(chan, req))
            return;
        const u32 left = w->seg.length > w->seg_offset ? w->seg.length - w->seg_offset : 0;
        const u32 n = left < bytes ? left : bytes;
        if (seg_missing(w->seg) || seg_unaligned(w->seg)) {
            if (w->seg_offset == 0)
                report_segment(chan, w, w->entry, w->seg);
            bytes -= n;
            walk_step(w, n);
            continue;
        }
        const u64 bus = w->seg.bus + w->seg_offset;
        const bool joins = pending && dbus + dlen == bus && (bus & (kFourGiB - 1)) != 0 && (u64)dlen + n <= kMaxDescriptorBytes;
        if (joins) {
            dlen += n;
        } else {
            if (pending && !walk_descriptor(chan, w, dbus, dlen, false))
                return;
            pending = true;
            dbus = bus;
            dlen = n;
        }
        bytes -= n;
        walk_step(w, n);
    }
    if (!pending)
        return;
    bool irq = false;
    if (w->direction == QTX_DMA_PIPE_READ && !w->entry) {
        const u32 since = w->pipe ? w->pipe->since_intr : 0;
        irq = use_new_io_sched || head_of(req)->unissued == 0 || since > QTX_DMA_READ_IRQ_GAP;
    }
    walk_descriptor(chan, w, dbus, dlen, irq);
}

QTX_API void qtx_dma_walk_finish(nexora_channel *chan, qtx_dma_walk *w) {
    pellark_request *req = w->req;
    if (!w->own_list || w->total == req->length)
        return;
    if (req->data_format == QTX_FMT_CHECK_READ || qtx_chan_is_bad(chan))
        return;
    kqtx_print(kMsgSizeMismatch, name(chan), (long)w->total, (int)req->length);
}

QTX_API void qtx_dma_desc_write(nexora_channel *chan, u64 bus, u32 length, u32 direction, int irq) {
    volatile u8 *block = direction == QTX_DMA_PIPE_READ ? chan->regs->rdma : chan->regs->wdma;
    qtx_cmd_ring_queue(chan, block, QTX_DMA_LEN, length | (irq ? QTX_DMA_DESC_IRQ : 0u));
    qtx_cmd_ring_queue(chan, block, QTX_DMA_ADDR_LO, (u32)bus);
    qtx_cmd_ring_queue(chan, block, QTX_DMA_ADDR_HI, (u32)(bus >> 32));
}

// ---- NAND reads ----

QTX_API int qtx_nand_read_stripes(nexora_channel *chan, pellark_request *req, u32 bytes) {
    const u32 raw = raw_of(chan, bytes);
    if (!raw)
        return 0;
    const u16 leb = req->media_leb;
    u32 page = req->media_page;
    u32 offset = req->media_chunk;
    // Nothing is queued for a read that would leave its LEB.
    if (!stripes_fit(chan, leb, page, offset, raw)) {
        kqtx_print(kMsgSpans, name(chan), raw, (unsigned)leb, page, offset);
        return -EINVAL;
    }
    u32 left = raw;
    while (left) {
        const u32 span = qtx_chan_leb_bank_span(chan, leb, page);
        const u32 n = left < span - offset ? left : span - offset;
        if (n) {
            u32 before[kBankResTypes];
            memcpy(before, req->used_res, sizeof before);
            int rc = qtx_nand_read_build(chan, req, qtx_page_addr_pack(qtx_page_addr_make(leb, (u16)page, offset)), n);
            if (rc)
                return rc;
            if (!bank_res_ok(chan, req, before))
                return 0;
        }
        left -= n;
        page++;
        offset = 0;
    }
    return 0;
}

// ---- the slots ----

QTX_API void qtx_packetize_erase(nexora_channel *chan, pellark_request *req) {
    qtx_packetize_begin(chan, req);
    const u16 leb = req->leb;
    qtx_leb_scramble_reset(chan, leb);
    if (qtx_eb_info *ei = qtx_chan_eb_info(chan, leb)) {
        __atomic_add_fetch(&ei->erase_count, 1, __ATOMIC_SEQ_CST);
        ei->write_time = (u32)kqtx_get_seconds();
        memset(ei->read_count, 0, sizeof ei->read_count);
    }
    qtx_leb_reset_stats(chan, leb);
    u32 before[kBankResTypes];
    memcpy(before, req->used_res, sizeof before);
    qtx_nand_erase_build(chan, req, leb);
    bank_res_ok(chan, req, before);
    count_up(&chan->xfer.erases, 1);
    // An erased block reads best from the profile's reset correction on.
    qtx_bank_cache_event1(chan, leb);
}

QTX_API void qtx_packetize_read(nexora_channel *chan, pellark_request *req) {
    qtx_packetize_begin(chan, req);
    const qtx_chan_geom &g = chan->geom;
    qtx_xfer_state &x = chan->xfer;
    const bool member = req->merge_head && req->merge_head != req;
    u64 total = 0;
    if (!member)
        for (pellark_request *m = req; m; m = m->merge_next) total += m->length;
    req->bank_mask = 0;

    qtx_dma_walk w;
    qtx_dma_walk_start(&w, chan, req, QTX_DMA_PIPE_READ);
    u32 host_bytes = req->length;

    if (member && (req->merge_head->flags & QTX_REQF_FAILED)) {
        // The head read nothing: descriptors of this member would take the next read's bytes.
        qtx_packetize_fail(req, req->merge_head->status ? req->merge_head->status : -EIO);
        return;
    }
    if (member || total == 0) {
        // A merged member's data comes with its head's read: only its descriptors go out.
    } else if (total > 0xFFFFFFFFull || !g.ecc_chunk_size ||
               (req->data_format == QTX_FMT_ZEROS && total > QTX_XFER_SPLIT_MAX)) {
        qtx_packetize_fail(req, -EINVAL);
        return;
    } else if (req->data_format == QTX_FMT_ZEROS) {
        if (!qtx_dma_walk_check(chan, &w, host_bytes) || !depkt_split(chan, req, QTX_DEPKT_ZEROS, (u32)total))
            return;
    } else {
        const u32 chunk = g.ecc_chunk_size;
        const bool packets = req->data_format == QTX_FMT_PACKETS && !bypass_ecc;
        const bool check = req->data_format == QTX_FMT_CHECK_READ;
        const u32 psize = req->geom.packet_size;
        const u32 punit = psize + QTX_PACKET_HEADER_BYTES;
        const u64 count = packets && psize ? total / psize : 0;
        const u64 media = total + count * QTX_PACKET_HEADER_BYTES;
        const u32 p = req->offset % chunk;
        u64 start = req->offset - p;
        u64 len = media + p;
        u64 discard = (u64)x.carry_discard + p;
        u32 boundary = 0;   // bytes up to the next packet boundary, transferred as they are
        u64 skipped = 0;    // packets whose header went out before the restart
        u32 host_skip = 0;  // bytes of the host buffer already delivered
        const u32 k = qtx_req_delivered_chunks(req);
        if (k) {
            const u64 moved = (u64)k * chunk;
            if (moved >= len) {
                qtx_packetize_fail(req, -EIO);
                return;
            }
            start += moved;
            len -= moved;
            discard = x.carry_discard;
            const u64 d = moved - p;  // media bytes of the request already delivered
            if (packets) {
                // Whole words all: a restart inside a packet is past its header.
                const u64 whole = d / punit;
                const u32 r = (u32)(d % punit);
                skipped = whole + (r ? 1 : 0);
                if (r)
                    boundary = punit - r;
                host_skip = (u32)(whole * psize + (r > QTX_PACKET_HEADER_BYTES ? r - QTX_PACKET_HEADER_BYTES : 0));
            } else if (!check) {
                host_skip = (u32)d;
            }
        }
        if (len > 0xFFFFFFFFull || start + len > 0xFFFFFFFFull) {
            qtx_packetize_fail(req, -EINVAL);
            return;
        }
        // The bytes read again bring their own corrections; those of the bytes delivered stand.
        qtx_ecc_fix_restart(chan, req, k ? (u32)((u64)k * chunk - p) : 0);
        const u32 own_discard = (u32)(discard - x.carry_discard);
        const u32 rest = (u32)(len - own_discard - boundary);
        const u32 rounded = ceil_to((u32)len, chunk);
        if (check)
            host_bytes = rest > QTX_XFER_WORD ? QTX_XFER_WORD : rest;
        else
            host_bytes = req->length > host_skip ? req->length - host_skip : 0;

        // Everything that can refuse the read is checked before anything of it is queued, so
        // that the engines never see half a read. The words must describe what they move.
        if (rest > QTX_XFER_SPLIT_MAX || (packets && psize > QTX_XFER_MAX_UNIT) ||
            !set_page_address(chan, req, (u32)start) || !read_fits(chan, req, rounded)) {
            qtx_packetize_fail(req, -EINVAL);
            return;
        }
        qtx_dma_walk_skip(&w, host_skip);
        if (!qtx_dma_walk_check(chan, &w, host_bytes) || !members_ok(chan, req))
            return;

        if (discard && !depkt_split(chan, req, QTX_DEPKT_DISCARD, (u32)discard))
            return;
        if (boundary && !depkt_split(chan, req, QTX_DEPKT_HOST, boundary))
            return;
        x.carry_discard = rounded - (u32)len;
        if (qtx_nand_read_stripes(chan, req, rounded)) {
            // The engines hold half a read now: nothing after it can be trusted.
            qtx_packetize_fail(req, -EIO);
            qtx_chan_fail(chan);
            return;
        }
        if (qtx_packetize_halted(chan, req))
            return;
        count_up(&x.bytes_read, rounded);

        if (check) {
            if (rest > QTX_XFER_WORD && !depkt_split(chan, req, QTX_DEPKT_DISCARD, rest - QTX_XFER_WORD))
                return;
            if (!depkt_split(chan, req, QTX_DEPKT_HOST, host_bytes))
                return;
        } else if (packets) {
            const u32 type = req->packet_type ? req->packet_type : chan->config.default_packet_type;
            u64 addr = req->packet_addr + skipped;
            for (u32 left = punit ? rest / punit : 0; left;) {
                const packet_run run = first_run(addr, left);
                addr += run.count;
                left -= run.count;
                nand_queue(chan, QTX_NAND_DEPKT_ADDR_LO, (u32)run.addr);
                nand_queue(chan, QTX_NAND_DEPKT_ADDR_HI, qtx_pkt_addr_hi(run.addr, type));
                if (!depkt_word(chan, req, qtx_xfer_cmd(QTX_DEPKT_PACKETS, run.count, psize / QTX_XFER_WORD)))
                    return;
            }
        } else if (!depkt_split(chan, req, QTX_DEPKT_HOST, rest)) {
            return;
        }
    }
    qtx_dma_walk_emit(chan, &w, host_bytes);
    qtx_dma_walk_finish(chan, &w);
}

QTX_API void qtx_packetize_masked_read(nexora_channel *chan, pellark_request *req) {
    qtx_packetize_begin(chan, req);
    const qtx_chan_geom &g = chan->geom;
    qtx_xfer_state &x = chan->xfer;
    req->bank_mask = 0;
    const qtx_masked_read_args *args = qtx_masked_read_args_of(req);
    const u32 unit = qtx_masked_read_unit(req);
    const u32 chunk = g.ecc_chunk_size;
    qtx_leb_page_addr pa{};
    // Pieces off the transfer-word grid would leave the engines out of step.
    if (!unit || unit % QTX_XFER_WORD || args->region_base % QTX_XFER_WORD || !chunk || qtx_chan_addr_decode(chan, qtx_log_addr_pack(qtx_log_addr_make(req->leb, req->offset)), &pa) ||
        pa.offset) {
        qtx_packetize_fail(req, -EINVAL);
        return;
    }
    const u32 page_bytes = qtx_chan_eb_phys_index(chan, pa.leb, pa.page);
    const u32 page_start = qtx_chan_page_phys(chan, pa.leb, pa.page);
    const mask_walk base = mask_walk_of(args, unit, page_start, page_bytes);
    // The host gets exactly what the mask selects: a length that says otherwise would move bytes
    // between this read's buffer and the next one's.
    const u64 selected = selected_bytes(base);
    if (selected != req->length) {
        qtx_packetize_fail(req, -EINVAL);
        return;
    }

    // First pass: where the NAND read starts and ends and what the next read inherits.
    u32 lead = 0;  // leading clear bytes trimmed by whole chunks
    u32 last_start = 0;
    bool last_set = false, first = true;
    mask_walk m = base;
    u32 s, l;
    bool b;
    while (next_run(&m, &s, &l, &b)) {
        if (first && !b)
            lead = l / chunk * chunk;
        first = false;
        last_start = s;
        last_set = b;
    }
    const u64 begin = (u64)lead + (u64)qtx_req_delivered_chunks(req) * chunk;
    if (begin > page_bytes) {
        qtx_packetize_fail(req, -EIO);
        return;
    }
    const u32 read_start = (u32)begin;
    u32 read_end = page_bytes;
    u32 carry = 0;
    if (!last_set) {
        const u32 from = last_start > read_start ? last_start : read_start;
        const u32 tail = page_bytes > from ? page_bytes - from : 0;
        read_end = page_bytes - tail / chunk * chunk;
        carry = tail % chunk;
    }
    // Set bytes before the read start were delivered already.
    u32 host_skip = 0;
    bool any = false;
    m = base;
    while (next_run(&m, &s, &l, &b)) {
        if (!b)
            continue;
        const u32 e = s + l;
        if (s < read_start)
            host_skip += (e < read_start ? e : read_start) - s;
        if (e > read_start)
            any = true;
    }
    if (!any) {
        read_end = read_start;
        carry = 0;
    }
    const u32 read_len = read_end - read_start;
    const u32 host_bytes = (u32)selected > host_skip ? (u32)selected - host_skip : 0;
    req->media_leb = pa.leb;
    req->media_page = pa.page;
    req->media_chunk = qtx_chan_data_to_raw(chan, read_start);

    qtx_dma_walk w;
    qtx_dma_walk_start(&w, chan, req, QTX_DMA_PIPE_READ);
    if (read_len && !read_fits(chan, req, read_len)) {
        qtx_packetize_fail(req, -EINVAL);
        return;
    }
    qtx_dma_walk_skip(&w, host_skip);
    if (!qtx_dma_walk_check(chan, &w, host_bytes))
        return;

    // Second pass: the words.
    if (x.carry_discard && !depkt_split(chan, req, QTX_DEPKT_DISCARD, x.carry_discard))
        return;
    x.carry_discard = 0;
    m = base;
    while (read_len && next_run(&m, &s, &l, &b)) {
        u32 from = s > read_start ? s : read_start;
        u32 to = s + l < read_end ? s + l : read_end;
        if (to <= from)
            continue;
        if (!b && s + l >= page_bytes)
            break;  // the trailing clear run stays in the depacketizer
        if (!depkt_split(chan, req, b ? QTX_DEPKT_HOST : QTX_DEPKT_DISCARD, to - from))
            return;
    }
    x.carry_discard = carry;
    if (read_len) {
        if (qtx_nand_read_stripes(chan, req, read_len)) {
            qtx_packetize_fail(req, -EIO);
            qtx_chan_fail(chan);
            return;
        }
        if (qtx_packetize_halted(chan, req))
            return;
        count_up(&x.bytes_read, read_len);
    }
    qtx_dma_walk_emit(chan, &w, host_bytes);
    qtx_dma_walk_finish(chan, &w);
}

QTX_API void qtx_packetize_page_program(nexora_channel *chan, pellark_request *req) {
    qtx_packetize_begin(chan, req);
    const bool zeros = req->data_format == QTX_FMT_ZEROS;
    const bool durable = (req->flags & QTX_REQF_SYNC_SET) != 0;
    qtx_dma_walk w;
    if (!zeros) {
        qtx_dma_walk_start(&w, chan, req, QTX_DMA_PIPE_WRITE);
        if (!qtx_dma_walk_check(chan, &w, req->length))
            return;
    }
    qtx_flush_sync(chan, nullptr);
    qtx_log_addr pos = qtx_log_addr_make(req->leb, req->offset);
    pos.tag = req->tag;
    qtx_flush_advance(chan, &pos, req, req->length);
    count_up(&chan->xfer.bytes_packetized, req->length);
    if (qtx_packetize_halted(chan, req))
        return;

    bool irq;
    u32 words;
    if (zeros) {
        irq = chan->xfer.pkt_since_irq > kPacketizerIrqGap;
        words = pkt_split(chan, req, QTX_PKT_ZEROS, req->length, irq);
    } else {
        qtx_dma_walk_emit(chan, &w, req->length);
        qtx_dma_walk_finish(chan, &w);
        if (qtx_packetize_halted(chan, req))
            return;
        irq = !durable || chan->xfer.pkt_since_irq > kPacketizerIrqGap;
        words = pkt_split(chan, req, QTX_PKT_HOST, req->length, irq);
        if (!durable)
            req->win_packetizer.end = chan->xfer.pkt_cmd;
    }
    if (words)
        pace_update(chan, irq);
    if (chan->flush)
        chan->flush->pending_sync = 0;
    // The worker's next pass picks up what this program released.
    sw_set(chan, QTX_SW_NEEDS_ISSUE);
}

// ---- depacketizer mismatches ----

QTX_API int qtx_depacketizer_mismatch_req(nexora_channel *chan, pellark_request *req, u32 number, const u32 *report) {
    if (!req)
        return 0;
    if (req->flags & QTX_REQF_FAILED)
        return 1;
    const char *n = name(chan);
    kqtx_print(kMsgMagic, n, qtx_request_type_name(req->type), qtx_request_data_format_name(req->data_format),
               (unsigned)req->leb, req->offset, req->length, req->win_depacketizer.first, req->win_depacketizer.end,
               number, (unsigned long)req->packet_addr, report[3], report[2], report[1], report[0]);
    kqtx_print(kMsgMagicAddr, n, (unsigned)req->media_leb, (unsigned)req->media_page, req->media_chunk);
    for (u32 b = 0; b < QTX_MAX_BANKS; b++)
        kqtx_print(kMsgMagicValid, (unsigned)req->leb, b, qtx_chan_leb_plane_mask(chan, req->leb, b));
    qtx_request_dump(req, "mismatcher", 0);
    req->flags |= QTX_REQF_FAILED;
    memset(req->status_area, 0, sizeof req->status_area);
    req->status = -EIO;
    if (req->flags & QTX_REQF_RETRIED) {
        qtx_chan_fail(chan);
        return 1;
    }
    kqtx_print(kMsgMagicRetry, n);
    req->status = kUncorrectable;
    // The retry reads the whole request again.
    req->rr_leb = req->media_leb;
    req->rr_page = req->media_page;
    req->rr_offset = req->media_chunk;
    qtx_req_set_delivered_chunks(req, 0);
    return 1;
}

QTX_API int qtx_depacketizer_mismatch(nexora_channel *chan, u32 number, const u32 *report) {
    return qtx_depacketizer_mismatch_req(chan, qtx_req_find_by_depacketizer_cmd(chan, number), number, report);
}

// ---- the table ----

extern "C" const qtx_packetizer_fn qtx_packetizer_ops[QTX_REQ_TYPES] = {
    qtx_packetize_erase,                 // erase
    qtx_packetize_append,                // append
    qtx_packetize_read,                  // read
    qtx_packetize_set_append_point,      // set append point
    packetize_none,                      // barrier
    packetize_none,                      // noop
    qtx_packetize_page_program,          // page program
    qtx_packetize_advance_append_point,  // advance append point
    qtx_packetize_close_append_point,    // close append point
    qtx_packetize_masked_read,           // masked page read
};
