// The append point and the LEB footers: the append-family slots of the packetizer table, the close
// and advance of the append LEB, and the footer block and footer pages that index each LEB.
#include "channel/append.h"

#include <string.h>

#include "channel/fail.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "channel/media/bank_cache.h"
#include "channel/packetize.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {

const char kMsgNoFooterBlock[] = QTX_INF "%s: out of footer resources -- no footer eb: %u\n";
const char kMsgNoHeaderBuffer[] = QTX_ERR "%s: out of EB header buffers -- failing channel\n";
const char kMsgOutOfSpace[] = QTX_ERR "%s: Out of space for request (%d) (transition started at %d+%d)\n";
const char kMsgNonAligned[] =
    QTX_ERR "non-aligned request: offset=%d page size=%d page offset %d chunk size=%d chunk offset=%d\n";
const char kMsgNoRoom[] = QTX_ERR "%s: append of %u bytes does not fit LEB %u (%d bytes before its footer)\n";

constexpr u32 kPageHeaderBytes = sizeof(qtx_footer_page);
constexpr u32 kEntryBytes = 8;
// A footer page is written once its entries plus this many reach its capacity: one more run
// (an offset marker and an entry) must always fit, with one to spare.
constexpr u32 kPageSpare = 3;
// A page that cannot hold more than the spare holds nothing at all.
constexpr u32 kMinPageCapacity = kPageSpare + 1;
// Entries the open footer page keeps for a packets-format or inline append.
constexpr u32 kEntriesPerRequest = 3;

constexpr u32 kNoteTypeFirst = 0xA0, kNoteTypeLast = 0xAF;
constexpr u32 kBarrierTypeBit = 0x8;

struct addr_range {
    u64 first, end;
};
// The notes of the log's own metadata a packets-format request carries...
constexpr addr_range kPacketNoteRange{0xfffffffef70000ull, 0xfffffffff70000ull};
// ...and those an inline append or a groomed run carries.
constexpr addr_range kOwnNoteRanges[] = {
    {0xfffffffffc0000ull, 0xfffffffffe0000ull}, {0xffffffffff79f0ull, 0xffffffffff7a00ull},
    {0xffffffffff79e0ull, 0xffffffffff79f0ull}, {0xfffffffaf5c000ull, 0xfffffffaf60000ull},
    {0xffffffffff79d0ull, 0xffffffffff79e0ull},
};

const char *name(const nexora_channel *chan) { return qtx_chan_name(chan); }

pellark_request *head_of(pellark_request *r) { return r->head ? r->head : r; }

qtx_ioc_set *ioc_set(nexora_channel *chan, u32 which) { return chan->req_pool ? &chan->req_pool->ioc[which] : nullptr; }

// The footer block and pages go out as whole transfer words, and a page's packets are sectors
// behind the packet header: any other geometry leaves the LEB without footers.
bool footers_on(const qtx_append_state &a) {
    return a.footer_mode != QTX_FOOTER_MODE_OFF && a.footer_bytes && a.sector_size && a.packet_size &&
           a.footer_bytes % QTX_XFER_WORD == 0 && a.sector_size % QTX_XFER_WORD == 0 &&
           a.packet_size % QTX_XFER_WORD == 0 && a.packet_size == a.sector_size + QTX_PACKET_HEADER_BYTES;
}


u64 *page_entries(qtx_footer_page *p) { return reinterpret_cast<u64 *>(reinterpret_cast<u8 *>(p) + kPageHeaderBytes); }

u32 div_up(u64 v, u32 d) { return (u32)((v + d - 1) / d); }

// Packets of a footer page holding `entries` entries.
u32 page_packets(const qtx_append_state &a, u32 entries) {
    return div_up(kPageHeaderBytes + (u64)kEntryBytes * entries, a.sector_size);
}

void set_address(pellark_request *req, const qtx_log_addr &at) {
    req->offset = at.offset;
    req->leb = at.leb;
    req->tag = at.tag;
}

// Requests of the append family record where their work left the append point, and so does the
// head of their chain (completion finishes appends in that order).
void record_append_point(nexora_channel *chan, pellark_request *req) {
    const qtx_log_addr at = chan->flush->write_pos;
    req->append_done = at;
    head_of(req)->append_done = at;
}

void forget_cached_footer_start(nexora_channel *chan, u16 leb) {
    if (qtx_eb_info *ei = qtx_chan_eb_info(chan, leb))
        ei->footer_start = 0;
}

// Zeros that pad the log (before or after a payload, up to the footer start, the rest of a pad
// row): no interrupt, and the request's packetizer window stays where its payload ended.
void write_zeros(nexora_channel *chan, pellark_request *req, u32 bytes) {
    if (!bytes || qtx_packetize_halted(chan, req))
        return;
    const u32 words = pellark_do_issue_packetizer_command(chan, 2, bytes, 0, 0, 0, 0);
    qtx_res_use(chan, req, QTX_RES_PACKETIZER, words);
    qtx_flush_advance(chan, &chan->flush->write_pos, req, bytes);
}

// ---- which packets are indexed ----

enum class indexed_kind { none, packets, inline_note, groomer };

indexed_kind kind_of(const pellark_request *req) {
    if (req->flags & QTX_REQF_INLINE)
        return indexed_kind::inline_note;
    if (req->data_format == QTX_FMT_PACKETS)
        return indexed_kind::packets;
    if (req->data_format == QTX_FMT_RAW_PACKETS && (req->flags & (QTX_REQF_GROOMER | QTX_REQF_RUNS)))
        return indexed_kind::groomer;
    return indexed_kind::none;
}

bool is_note(u32 type) { return type >= kNoteTypeFirst && type <= kNoteTypeLast; }
bool in_range(const addr_range &r, u64 addr) { return addr >= r.first && addr < r.end; }

bool own_note(u32 type, u64 addr) {
    if (!is_note(type))
        return false;
    for (const addr_range &r : kOwnNoteRanges)
        if (in_range(r, addr))
            return true;
    return false;
}

bool indexed(const qtx_append_state &a, indexed_kind kind, u32 type, u64 addr) {
    if (kind == indexed_kind::none)
        return false;
    if (a.footer_mode == QTX_FOOTER_MODE_ALL)
        return true;
    if (kind == indexed_kind::packets)
        return is_note(type) && in_range(kPacketNoteRange, addr);
    return own_note(type, addr);
}

u32 written_type(const pellark_request *req) {
    return (u32)req->packet_type | ((req->flags & QTX_REQF_BARRIER) ? kBarrierTypeBit : 0u);
}

// Packets a packets-format request carries.
u32 packet_count(const pellark_request *req) {
    const u32 psize = req->geom.packet_size;
    return psize ? req->length / psize : 0;
}

// ---- the runs of a raw-packets append ----

const qtx_run_source *run_source(const pellark_request *req) {
    if (!(req->flags & QTX_REQF_RUNS) || req->data_format != QTX_FMT_RAW_PACKETS)
        return nullptr;
    const qtx_raw_packets_args *args = qtx_raw_packets_args_of(req);
    return args->runs && args->runs->next ? args->runs : nullptr;
}

// Packets a raw-packets append carries.
u32 raw_packet_count(const pellark_request *req) {
    const u32 unit = req->geom.raw_packet_size;
    return unit ? req->length / unit : 0;
}

// A walk over the writer's runs, each clipped to the packets the request carries: the walk ends
// at the last packet whatever the source says, and a run of no packets ends it too.
struct run_walk {
    const qtx_run_source *src;
    void *ctx;
    pellark_request *req;
    u32 total;  // packets of the request
    u32 at;     // packets walked so far
    bool clipped;  // a run told more packets than were left
};

run_walk run_walk_start(pellark_request *req) {
    run_walk w{run_source(req), nullptr, req, raw_packet_count(req), 0, false};
    if (w.src) {
        w.ctx = qtx_raw_packets_args_of(req)->ctx;
        if (w.src->reset)
            w.src->reset(w.ctx, req);
    }
    return w;
}

bool run_walk_next(run_walk *w, qtx_packet_run *run) {
    if (!w->src || w->at >= w->total)
        return false;
    if (w->src->next(w->ctx, w->req, run) || !run->packets)
        return false;
    if (run->packets > w->total - w->at) {
        run->packets = w->total - w->at;
        w->clipped = true;
    }
    w->at += run->packets;
    return true;
}

// Whether the runs cover the request's packets exactly: a source that tells fewer or more
// packets than the payload holds cannot be trusted for any of them.
bool runs_cover(pellark_request *req) {
    run_walk w = run_walk_start(req);
    if (!w.src)
        return false;
    qtx_packet_run run;
    while (run_walk_next(&w, &run)) {
    }
    if (w.at != w.total || w.clipped)
        return false;
    // Nothing may be left over after the last packet.
    qtx_packet_run more;
    return w.src->next(w.ctx, req, &more) != 0;
}

// Entries the runs that the footer indexes will add: at most an offset marker and an entry for
// each, and one to spare.
u32 run_entries(nexora_channel *chan, const pellark_request *req) {
    const qtx_append_state &a = chan->append;
    pellark_request *r = const_cast<pellark_request *>(req);
    if (!runs_cover(r))
        return 0;
    run_walk w = run_walk_start(r);
    qtx_packet_run run;
    u32 n = 0;
    while (run_walk_next(&w, &run))
        if (indexed(a, indexed_kind::groomer, run.type, run.packet_addr))
            n += 2;
    return n ? n + 1 : 0;
}

// Entries the request will add to the open footer page.
u32 entries_added(nexora_channel *chan, const pellark_request *req) {
    const qtx_append_state &a = chan->append;
    switch (kind_of(req)) {
    case indexed_kind::packets:
        return indexed(a, indexed_kind::packets, req->packet_type, req->packet_addr) ? kEntriesPerRequest : 0;
    case indexed_kind::inline_note:
        return indexed(a, indexed_kind::inline_note, req->packet_type, req->packet_addr) ? kEntriesPerRequest : 0;
    case indexed_kind::groomer:
        return run_entries(chan, req);
    default:
        return 0;
    }
}

// Adds one run of n packets at LEB offset o.
void record_run(qtx_append_state &a, u32 n, u32 o, u64 addr, u32 type) {
    qtx_footer_page *p = a.page;
    u64 *e = page_entries(p);
    if (o == p->next_offset && type == QTX_DATA_PACKET_TYPE && n >= 2 && n <= QTX_FOOTER_RUN_MAX) {
        e[p->used++] = qtx_footer_run_entry(addr, n);
    } else {
        if (n > 1 || o != p->next_offset) {
            e[p->used++] = qtx_footer_marker_entry(n, o);
            p->next_offset = o;
        }
        e[p->used++] = qtx_footer_packet_entry(addr, type);
    }
    p->next_offset += n * a.packet_size;
}

bool page_full(const qtx_append_state &a) { return a.page && a.page->used + kPageSpare >= a.page->capacity; }

void mark_incomplete(qtx_append_state &a) {
    if (a.block)
        a.block->flags |= QTX_FOOTER_INCOMPLETE;
}

// Records the runs of a raw-packets append that lie in its packets from `skip` up to `upto`,
// the first of them at LEB offset `offset`: false when the runs cannot be believed. A page that
// fills on the way is written and the next one opened, so the runs go on in it.
bool record_runs(nexora_channel *chan, pellark_request *req, u32 skip, u32 offset, u32 upto) {
    qtx_append_state &a = chan->append;
    if (!runs_cover(req))
        return false;
    run_walk w = run_walk_start(req);
    qtx_packet_run run;
    const u32 P = a.packet_size;
    while (a.page && run_walk_next(&w, &run)) {
        const u32 first = w.at - run.packets, end = w.at;
        const u32 from = first > skip ? first : skip;
        const u32 to = end < upto ? end : upto;
        if (to <= from)
            continue;
        const u64 addr = run.packet_addr + (from - first);
        if (indexed(a, indexed_kind::groomer, run.type, addr))
            record_run(a, to - from, offset + (from - skip) * P, addr, run.type);
        if (page_full(a) && w.at < upto && w.at < w.total) {
            qtx_footer_page_write(chan, req);
            qtx_footer_page_open(chan);
        }
    }
    return true;
}

// Records the request's packets from `skip` up to (not including) `upto`: a split append
// records in each LEB only the packets that went there.
void record_request(nexora_channel *chan, pellark_request *req, u32 skip, u32 offset, bool write_now,
                    u32 upto = ~0u) {
    qtx_append_state &a = chan->append;
    if (!a.page)
        return;
    switch (kind_of(req)) {
    case indexed_kind::packets: {
        const u32 all = packet_count(req);
        const u32 n = upto < all ? upto : all;
        const u64 addr = req->packet_addr + skip;
        if (n > skip && indexed(a, indexed_kind::packets, req->packet_type, addr))
            record_run(a, n - skip, offset, addr, written_type(req));
        break;
    }
    case indexed_kind::inline_note:
        if (!skip && indexed(a, indexed_kind::inline_note, req->packet_type, req->packet_addr))
            record_run(a, 1, offset, req->packet_addr, req->packet_type);
        break;
    case indexed_kind::groomer:
        if (record_runs(chan, req, skip, offset, upto))
            break;
        // What the packets are is not known here: the footer cannot vouch for this LEB, so a
        // scan must read its packets.
        mark_incomplete(a);
        break;
    case indexed_kind::none:
        break;
    }
    if (!a.page)
        return;
    if (page_full(a)) {
        qtx_footer_page_write(chan, req);
        if (!write_now)
            qtx_footer_page_open(chan);
    } else if (write_now) {
        qtx_footer_page_write(chan, req);
    }
}

// Room the open footer page needs when it is written after the request: the pages its entries
// and the request's fill, each with its own header and spare.
u32 footer_reserve(nexora_channel *chan, const pellark_request *req) {
    const qtx_append_state &a = chan->append;
    if (!a.page)
        return 0;
    const u32 u = a.page->used;
    const u32 e = entries_added(chan, req);
    if (!u && !e)
        return 0;
    u64 bytes;
    if (!e) {
        bytes = kPageHeaderBytes + (u64)kEntryBytes * u;
    } else {
        const u32 k = div_up((u64)u + e, a.page->capacity - kPageSpare);
        bytes = (u64)kPageHeaderBytes * k + (u64)kEntryBytes * (u + e + (u64)kPageSpare * k);
    }
    return a.packet_size * div_up(bytes, a.sector_size);
}

// What the append state holds is only trusted while its slot is still taken and its buffer the
// slot's: a channel rebuilt over the same record starts with sets of its own.
bool still_held(nexora_channel *chan, u32 which, u32 slot, const void *buffer) {
    const qtx_ioc_set *set = ioc_set(chan, which);
    return set && slot < set->count && set->buffers[slot] == buffer && (set->slot_flags[slot] & QTX_IOC_TAKEN);
}

void check_held(nexora_channel *chan) {
    qtx_append_state &a = chan->append;
    if (a.block && !still_held(chan, QTX_IOC_SET_B, a.block_slot, a.block))
        a.block = nullptr;
    if (a.page && !still_held(chan, QTX_IOC_SET_C, a.page_slot, a.page))
        a.page = nullptr;
}

void release_block(nexora_channel *chan) {
    qtx_append_state &a = chan->append;
    if (!a.block)
        return;
    if (qtx_ioc_set *set = ioc_set(chan, QTX_IOC_SET_B))
        qtx_ioc_release(set, (int)a.block_slot);
    a.block = nullptr;
}

void release_page(nexora_channel *chan) {
    qtx_append_state &a = chan->append;
    if (!a.page)
        return;
    if (qtx_ioc_set *set = ioc_set(chan, QTX_IOC_SET_C))
        qtx_ioc_release(set, (int)a.page_slot);
    a.page = nullptr;
}

// ---- the append ----

// One piece of an append's payload at the append point: `host` bytes of the request's list (from
// where the walk stands), `media` bytes of the log, `units` packets from `addr`.
void write_payload(nexora_channel *chan, pellark_request *req, qtx_dma_walk *w, u32 host, u32 media, u32 units,
                   int irq, u64 addr) {
    if (!media || qtx_packetize_halted(chan, req))
        return;
    if (req->data_format == QTX_FMT_ZEROS) {
        qtx_packetize_zeros(chan, req, media, irq);
        return;
    }
    u32 mode = req->data_format == QTX_FMT_RAW_PACKETS ? QTX_FMT_RAW_PACKETS : QTX_FMT_RAW;
    // Without the ECC engine packets carry no headers: reads take them as raw data too.
    if (req->data_format == QTX_FMT_PACKETS && !bypass_ecc)
        mode = QTX_FMT_PACKETS;
    qtx_packetize_data(chan, req, mode, units, host, media, irq, req->packet_type, addr);
    qtx_dma_walk_emit(chan, w, host);
}

}  // namespace

// ---- footer start ----

namespace {

// The footer start of a LEB of `bytes` data bytes under the footer geometry as it is now.
u64 footer_start_of(const qtx_append_state &a, u64 bytes) {
    const u64 reserved = (u64)a.data_start + a.footer_bytes;
    u64 start = a.data_start;
    if (bytes > reserved) {
        const u64 avail = bytes - reserved;
        start += a.packet_size ? avail / a.packet_size * a.packet_size : avail;
    }
    return start;
}

}  // namespace

QTX_API u32 qtx_append_footer_start(nexora_channel *chan, u16 leb) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    if (ei && ei->footer_start)
        return ei->footer_start;
    const u64 start = footer_start_of(chan->append, qtx_chan_leb_pages(chan, leb));
    const u32 v = start > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)start;
    if (ei)
        ei->footer_start = v;
    return v;
}

QTX_API u32 qtx_append_room_max(nexora_channel *chan) {
    const qtx_append_state &a = chan->append;
    const u64 start = footer_start_of(a, chan->geom.block_max_bytes);
    const u64 room = start > a.data_start ? start - a.data_start : 0;
    return room > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)room;
}

// ---- footer block and pages ----

QTX_API void qtx_footer_leb_open(nexora_channel *chan) {
    qtx_append_state &a = chan->append;
    // Whatever is still held belongs to a LEB that is no longer appended to.
    release_page(chan);
    release_block(chan);
    qtx_ioc_set *set = ioc_set(chan, QTX_IOC_SET_B);
    if (!footers_on(a) || !set || !chan->flush)
        return;
    const u16 leb = chan->flush->write_pos.leb;
    // A length that cannot hold the block's own slots, or that the buffers cannot hold, makes no
    // footer.
    if (a.footer_bytes < sizeof(qtx_footer_block) || a.footer_bytes > set->size) {
        a.blocks_missing++;
        return;
    }
    const int slot = qtx_ioc_take(set);
    if (slot < 0) {
        kqtx_print(kMsgNoFooterBlock, name(chan), (unsigned)leb);
        a.blocks_missing++;
        return;
    }
    auto *b = static_cast<qtx_footer_block *>(set->buffers[slot]);
    memset(b, 0, a.footer_bytes);
    const u64 addr = QTX_FOOTER_BLOCK_ADDR + leb;
    b->type = QTX_FOOTER_BLOCK_TYPE;
    b->addr_48 = (u8)(addr >> 48);
    b->addr_32 = (u16)(addr >> 32);
    b->addr_0 = (u32)addr;
    a.block = b;
    a.block_slot = (u32)slot;
}

QTX_API void qtx_footer_page_open(nexora_channel *chan) {
    qtx_append_state &a = chan->append;
    qtx_footer_block *b = a.block;
    qtx_ioc_set *set = ioc_set(chan, QTX_IOC_SET_C);
    if (!footers_on(a) || !b || (b->flags & QTX_FOOTER_INCOMPLETE) || a.page || !set || !chan->flush)
        return;
    const int slot = qtx_ioc_take(set);
    if (slot < 0) {
        mark_incomplete(a);
        return;
    }
    const u32 room = set->size > QTX_FOOTER_PAGE_BYTES_RESERVE ? set->size - QTX_FOOTER_PAGE_BYTES_RESERVE : 0;
    const u32 sectors = room / a.sector_size;
    const u64 bytes = (u64)sectors * a.sector_size;
    const u64 first = kPageHeaderBytes + kEntryBytes;
    const u64 capacity = bytes >= first ? (bytes - first) / kEntryBytes + 1 : 0;
    // A page's sectors go out as the packets of one packetizer word, which counts only so many
    // blocks of only so many words.
    if (capacity < kMinPageCapacity || sectors > QTX_XFER_MAX_BLOCKS || a.sector_size > QTX_XFER_MAX_UNIT) {
        // A buffer too small for a header and its entries, or sectors no word carries: the LEB's
        // index cannot be whole.
        qtx_ioc_release(set, slot);
        mark_incomplete(a);
        return;
    }
    b->sectors = (u16)sectors;
    auto *p = static_cast<qtx_footer_page *>(set->buffers[slot]);
    memset(p, 0, (size_t)bytes);
    const qtx_log_addr at = chan->flush->write_pos;
    p->kind = 1;
    p->version = 1;
    p->leb = at.leb;
    p->capacity = (u32)capacity;
    p->packet_size = a.packet_size;
    p->open_offset = at.offset;
    p->number = b->pages;
    p->back = b->slot[p->number % QTX_FOOTER_SLOTS];
    p->header_bytes = (u16)(a.packet_size - a.sector_size);
    p->next_offset = at.offset;
    a.page = p;
    a.page_slot = (u32)slot;
}

QTX_API void qtx_footer_page_drop(nexora_channel *chan) {
    qtx_append_state &a = chan->append;
    if (!a.page)
        return;
    if (a.page->used)
        mark_incomplete(a);
    a.pages_dropped++;
    release_page(chan);
}

QTX_API void qtx_footer_page_write(nexora_channel *chan, pellark_request *req) {
    qtx_append_state &a = chan->append;
    qtx_footer_page *p = a.page;
    if (!p)
        return;
    if (!p->used || !req || !a.block || !chan->flush) {
        if (p->used)
            qtx_footer_page_drop(chan);
        else
            release_page(chan);
        return;
    }
    const qtx_log_addr at = chan->flush->write_pos;
    const u32 packets = page_packets(a, p->used);
    const i64 room = (i64)qtx_append_footer_start(chan, at.leb) - at.offset;
    if (room < (i64)packets * a.packet_size) {
        qtx_footer_page_drop(chan);
        return;
    }
    const u32 slot = a.page_slot;
    req->flags |= QTX_REQF_IOC_C;
    req->ioc_c_mask |= 1u << slot;
    // The buffer is the request's now: completion gives it back. Its descriptors go first, so
    // that the engine is never given words for bytes no descriptor brings.
    a.page = nullptr;
    if (qtx_ioc_write_dma(ioc_set(chan, QTX_IOC_SET_C), (int)slot, req, packets * a.sector_size)) {
        mark_incomplete(a);
        a.pages_dropped++;
        return;
    }
    // The page goes out as note packets of its own sizes, and exactly of its own type.
    const qtx_pkt_geom saved_geom = req->geom;
    const u64 saved_flags = req->flags;
    req->geom.packet_size = a.sector_size;
    req->geom.raw_packet_size = a.packet_size;
    req->flags &= ~(QTX_REQF_BARRIER | QTX_REQF_ATOMIC_COMMIT);
    qtx_packetize_data(chan, req, QTX_FMT_PACKETS, packets, packets * a.sector_size, packets * a.packet_size, 1,
                       QTX_FOOTER_PAGE_TYPE, QTX_FOOTER_PAGE_ADDR);
    req->geom = saved_geom;
    req->flags = saved_flags;

    qtx_footer_block *b = a.block;
    b->slot[p->number % QTX_FOOTER_SLOTS] = qtx_footer_slot{p->number, (u16)packets, at.offset};
    b->slot_count = QTX_FOOTER_SLOTS;
    b->pages++;
    a.pages_written++;
}

QTX_API void qtx_footer_note_request(nexora_channel *chan, pellark_request *req, u32 skip, u32 offset, u8 write_now) {
    record_request(chan, req, skip, offset, write_now != 0);
}

// ---- close and advance ----

QTX_API void qtx_append_leb_close(nexora_channel *chan, pellark_request *req, u8 keep_tail) {
    qtx_flush_state *fs = chan->flush;
    if (!fs || fs->write_pos.leb == QTX_LEB_NONE)
        return;
    qtx_append_state &a = chan->append;
    const u16 leb = fs->write_pos.leb;
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    const u32 pages = qtx_chan_leb_page_count(chan, leb);

    qtx_footer_page_write(chan, req);

    if (a.block) {
        const qtx_log_addr at = fs->write_pos;
        const u32 start = qtx_append_footer_start(chan, leb);
        qtx_leb_page_addr pa{};
        // A LEB whose stream broke at a failed program gets no summary: one would name packets
        // behind the unwritten page that a reader of the stream never reaches.
        bool fits = req && !(req->flags & QTX_REQF_IOC_B) && at.offset <= start && pages &&
                    !qtx_flush_leb_failed(chan, leb, false) &&
                    !qtx_chan_addr_decode(chan, qtx_log_addr_pack(at), &pa) && pa.page == pages - 1 &&
                    qtx_flush_has_open(chan);
        if (fits) {
            const u32 page_bytes = qtx_chan_eb_phys_index(chan, leb, pa.page);
            fits = page_bytes >= pa.offset && page_bytes - pa.offset >= a.footer_bytes;
        }
        if (fits) {
            if (ei)
                ei->footer_sectors = (u32)a.block->pages * a.block->sectors;
            const u32 slot = a.block_slot;
            req->flags |= QTX_REQF_IOC_B;
            req->ioc_b_slot = slot;
            a.block = nullptr;
            write_zeros(chan, req, start - at.offset);
            if (qtx_ioc_write_dma(ioc_set(chan, QTX_IOC_SET_B), (int)slot, req, a.footer_bytes) == 0) {
                qtx_packetize_data(chan, req, QTX_FMT_RAW, 0, a.footer_bytes, a.footer_bytes, 1, 0, 0);
                a.blocks_written++;
            } else {
                a.blocks_missing++;
            }
        } else {
            release_block(chan);
            a.blocks_missing++;
        }
    }

    qtx_flush_sync(chan, req);

    if (!keep_tail) {
        qtx_leb_page_addr pa{};
        if (fs->write_pos.leb == leb && !qtx_chan_addr_decode(chan, qtx_log_addr_pack(fs->write_pos), &pa)) {
            u32 page = pa.page;
            u32 in_page = pa.offset;
            const u32 c = qtx_chan_pad_count(chan);
            // A pad row is programmed whole.
            while (c && page % c && page < pages && !qtx_packetize_halted(chan, req)) {
                const u32 bytes = qtx_chan_eb_phys_index(chan, leb, page);
                write_zeros(chan, req, bytes > in_page ? bytes - in_page : 0);
                in_page = 0;
                page++;
            }
            const bool short_eb = ei && (__atomic_load_n(&ei->flags, __ATOMIC_RELAXED) & QTX_EBI_SHORT);
            if (short_eb && page == pages) {
                // The pages mapped out of a short erase block are programmed too, with zeros.
                for (u32 i = 0; i < chan->config.close_fill_pages && !qtx_packetize_halted(chan, req); i++, page++)
                    write_zeros(chan, req, qtx_chan_eb_phys_index(chan, leb, page));
            }
        }
    }

    // The closed LEB's write time is its levels' age from now on.
    qtx_bank_cache_event0(chan, leb);

    if (ei && (__atomic_load_n(&ei->flags, __ATOMIC_RELAXED) & QTX_EBI_ERROR_SEEN)) {
        const qtx_client_ops *ops = qtx_chan_client_ops(chan);
        if (ops && ops->eb_checked_clean)
            ops->eb_checked_clean(chan, leb, QTX_MAX_BANKS, QTX_LEB_NONE);
        else
            __atomic_fetch_or(&ei->flags, QTX_EBI_SCAN_PENDING, __ATOMIC_SEQ_CST);
    }
}

namespace {

// Bytes left between the append point and its LEB's footer start; negative past it.
i64 room_left(nexora_channel *chan) {
    const qtx_log_addr at = chan->flush->write_pos;
    return (i64)qtx_append_footer_start(chan, at.leb) - at.offset;
}

// The advance of the append LEB for `follow` bytes of payload that are to go behind the new
// header: `fits` tells whether they fit before the new LEB's footer start. When they do not,
// nothing may follow the header, so the header's words carry the request's interrupt.
int leb_advance(nexora_channel *chan, pellark_request *req, int irq_wanted, u64 follow, bool *fits) {
    qtx_flush_state *fs = chan->flush;
    if (fits)
        *fits = true;
    if (!fs)
        return -EIO;
    const qtx_log_addr old = fs->write_pos;
    qtx_append_leb_close(chan, req, 0);

    qtx_ioc_set *set = ioc_set(chan, QTX_IOC_SET_A);
    const int slot = set ? qtx_ioc_take(set) : -1;
    if (slot < 0) {
        kqtx_print(kMsgNoHeaderBuffer, name(chan));
        fs->write_pos.leb = QTX_LEB_NONE;
        req->leb = QTX_LEB_NONE;
        qtx_packetize_fail(req, -EIO);
        qtx_chan_fail(chan);
        return -EIO;
    }
    // The client is told how much the buffer holds and says how much of it the header took.
    u32 header_bytes = set->size;
    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
    int rc = -ENOTTY;
    if (ops && ops->open_append_leb)
        rc = ops->open_append_leb(chan, &fs->write_pos.leb, set->buffers[slot], &header_bytes);
    // The header goes out as whole transfer words and the LEB's data follows it: an empty or
    // ragged header cannot be written.
    if (!rc && (!header_bytes || header_bytes > set->size || header_bytes % QTX_XFER_WORD ||
                fs->write_pos.leb == QTX_LEB_NONE))
        rc = -EINVAL;
    if (rc) {
        kqtx_print(kMsgOutOfSpace, name(chan), rc, (int)old.leb, (int)old.offset);
        qtx_ioc_release(set, slot);
        fs->write_pos.leb = QTX_LEB_NONE;
        req->leb = QTX_LEB_NONE;
        // Whatever the request carried did not go where it was meant to: it must not complete
        // as done.
        qtx_packetize_fail(req, rc);
        qtx_chan_fail(chan);
        return rc;
    }
    req->flags |= QTX_REQF_IOC_A;
    req->ioc_a_slot = (u32)slot;
    fs->write_pos.offset = 0;
    qtx_flush_leb_taken_up(chan);
    // The LEB is filled anew: its footer start follows the footer geometry as it is now.
    forget_cached_footer_start(chan, fs->write_pos.leb);
    if (follow && (i64)follow > (i64)qtx_append_footer_start(chan, fs->write_pos.leb) - (i64)header_bytes) {
        irq_wanted = 1;
        if (fits)
            *fits = false;
    }
    if (header_bytes) {
        rc = qtx_ioc_write_dma(set, slot, req, header_bytes);
        if (rc) {
            // A LEB without its header cannot be read back: nothing more goes into it.
            fs->write_pos.leb = QTX_LEB_NONE;
            req->leb = QTX_LEB_NONE;
            qtx_packetize_fail(req, rc);
            qtx_chan_fail(chan);
            return rc;
        }
        qtx_packetize_data(chan, req, QTX_FMT_RAW, 0, header_bytes, header_bytes, irq_wanted, 0, 0);
    }
    qtx_footer_leb_open(chan);
    qtx_footer_page_open(chan);
    return 0;
}

}  // namespace

QTX_API int qtx_append_leb_advance(nexora_channel *chan, pellark_request *req, int irq_wanted) {
    return leb_advance(chan, req, irq_wanted, 0, nullptr);
}

// ---- the slots ----

namespace {

// What every slot of the family does first: the flush state that holds the append point, or the
// request failed without one.
qtx_flush_state *slot_begin(nexora_channel *chan, pellark_request *req) {
    qtx_packetize_begin(chan, req);
    check_held(chan);
    if (!chan->flush)
        qtx_packetize_fail(req, -EIO);
    return chan->flush;
}

// Advance and close act only on the append LEB the request names; either way the request then
// reports where the append point is.
void point_step(nexora_channel *chan, pellark_request *req, bool advance) {
    qtx_flush_state *fs = slot_begin(chan, req);
    if (!fs)
        return;
    if (fs->write_pos.leb == req->leb) {
        if (advance)
            qtx_append_leb_advance(chan, req, 1);
        else
            qtx_append_leb_close(chan, req, 0);
    }
    set_address(req, fs->write_pos);
    record_append_point(chan, req);
}

// Advances the append LEB for the `bytes` of payload that go behind the new header. They go
// there only when they fit before its footer start: otherwise the request fails where it stands,
// with the new LEB open behind its header for the appends after it. False when nothing more of the
// request may be written.
bool advance_for(nexora_channel *chan, pellark_request *req, u32 bytes) {
    if (qtx_packetize_halted(chan, req))
        return false;
    bool fits = true;
    if (leb_advance(chan, req, 0, bytes, &fits))
        return false;
    if (fits)
        return true;
    const qtx_log_addr at = chan->flush->write_pos;
    kqtx_print(kMsgNoRoom, name(chan), bytes, (unsigned)at.leb, (int)room_left(chan));
    qtx_packetize_fail(req, -ENOSPC);
    return false;
}

// Padding after a payload stops at the footer start: what follows begins a new LEB anyway.
u32 padding_within(nexora_channel *chan, u64 padding) {
    const i64 room = room_left(chan);
    return (u32)(room <= 0 ? 0 : (u64)room < padding ? (u64)room : padding);
}

}  // namespace

QTX_API void qtx_packetize_advance_append_point(nexora_channel *chan, pellark_request *req) {
    point_step(chan, req, true);
}

QTX_API void qtx_packetize_close_append_point(nexora_channel *chan, pellark_request *req) {
    point_step(chan, req, false);
}

QTX_API void qtx_packetize_set_append_point(nexora_channel *chan, pellark_request *req) {
    qtx_flush_state *fs = slot_begin(chan, req);
    if (!fs)
        return;
    const qtx_log_addr old = fs->write_pos;
    qtx_append_leb_close(chan, req, 1);
    qtx_log_addr to = qtx_log_addr_make(req->leb, req->offset);
    to.tag = req->tag;
    fs->write_pos = to;
    qtx_flush_leb_taken_up(chan);
    if (to.leb != QTX_LEB_NONE) {
        forget_cached_footer_start(chan, to.leb);
        const u32 chunk = chan->geom.ecc_chunk_size;
        qtx_leb_page_addr pa{};
        if (chunk && to.offset % chunk) {
            // An address that names no page still gets its warning, its page given as empty.
            const bool known = !qtx_chan_addr_decode(chan, qtx_log_addr_pack(to), &pa);
            kqtx_print(kMsgNonAligned, (int)to.offset, known ? (int)qtx_chan_eb_phys_index(chan, to.leb, pa.page) : 0,
                       known ? (int)pa.offset : 0, (int)chunk, (int)(to.offset % chunk));
        }
    }
    set_address(req, old);
    req->append_done = to;
    head_of(req)->append_done = to;
}

QTX_API void qtx_packetize_append(nexora_channel *chan, pellark_request *req) {
    qtx_flush_state *fs = slot_begin(chan, req);
    if (!fs)
        return;
    qtx_log_addr &pos = fs->write_pos;
    if (pos.leb == QTX_LEB_NONE) {
        // The append point went away after the request was validated (a failed advance).
        qtx_packetize_fail(req, -ENOSPC);
        record_append_point(chan, req);
        return;
    }
    if (qtx_flush_leb_failed(chan, pos.leb, true)) {
        // A program of this LEB failed: a restart's scan would stop at the page it left
        // unwritten, so nothing more is appended behind it. The close's pages are not this
        // request's data, and the page it finds open failed with the stream: the request's
        // flush window starts after them.
        const u32 first = req->win_flush.first;
        if (leb_advance(chan, req, 0, 0, nullptr)) {
            record_append_point(chan, req);
            return;
        }
        req->win_flush.first = first;
    }
    const qtx_append_state &a = chan->append;
    const u32 D = a.data_start, P = a.packet_size;
    const bool zeros = req->data_format == QTX_FMT_ZEROS;
    const bool headers = req->data_format == QTX_FMT_PACKETS && !bypass_ecc;
    const u32 psize = req->geom.packet_size;
    const u32 count = req->data_format == QTX_FMT_PACKETS ? packet_count(req) : 0;
    const u32 per_packet = psize + (headers ? QTX_PACKET_HEADER_BYTES : 0);
    const u32 M = req->length + (headers ? count * QTX_PACKET_HEADER_BYTES : 0);

    // The smallest piece the payload may be split into.
    u32 U = 0;
    if (req->flags & QTX_REQF_HALF_SPLIT_B)
        U = req->geom.raw_packet_size;
    else if (req->data_format == QTX_FMT_PACKETS)
        U = per_packet;
    else if (req->data_format == QTX_FMT_RAW_PACKETS)
        U = req->geom.raw_packet_size;
    else if (req->data_format == QTX_FMT_RAW)
        U = M;

    const u32 fstart = qtx_append_footer_start(chan, pos.leb);
    const i64 room = (i64)fstart - pos.offset;

    // Padding before: packets start on a packet boundary of the LEB, and a unit that would
    // straddle a page starts on the next one.
    u64 B = 0;
    if ((req->flags & QTX_REQF_PACKETS) && P) {
        const i64 from = (i64)pos.offset - D;
        B = from < 0 ? (u64)-from : (P - (u64)from % P) % P;
    }
    if ((req->flags & QTX_REQF_HALF_SPLIT) && U) {
        const u64 at = pos.offset + B;
        qtx_leb_page_addr pa{};
        const u64 packed = qtx_log_addr_pack(qtx_log_addr_make(pos.leb, (u32)at));
        if (at <= 0xFFFFFFFFull && !qtx_chan_addr_decode(chan, packed, &pa)) {
            const u32 page_bytes = qtx_chan_eb_phys_index(chan, pos.leb, pa.page);
            const u64 page_end = at - pa.offset + page_bytes;
            u64 left = page_bytes > pa.offset ? page_bytes - pa.offset : 0;
            if (fstart > at && fstart < page_end)
                left = fstart - at;
            if (left < U) {
                u64 to = at + left;
                if (P && to > D)
                    to = D + (to - D + P - 1) / P * P;
                B = to - pos.offset;
            }
        }
    }
    // Padding after: the next append starts on a packet boundary.
    u64 A = 0;
    if ((req->flags & QTX_REQF_PACKETS_B) && P) {
        const i64 end = (i64)(pos.offset + B + M) - D;
        A = end < 0 ? (u64)-end : (P - (u64)end % P) % P;
    }
    const u64 F = footer_reserve(chan, req);
    // A payload that fits needs no padding to a boundary the footer start sets anyway.
    if ((i64)(B + F + M + A) > room && (i64)(B + F + M) <= room)
        A = (u64)(room - (i64)(B + F + M));

    qtx_dma_walk w;
    memset(&w, 0, sizeof w);
    if (!zeros) {
        qtx_dma_walk_start(&w, chan, req, QTX_DMA_PIPE_WRITE);
        // Nothing of the request goes out when its list cannot carry the payload.
        if (!qtx_dma_walk_check(chan, &w, req->length)) {
            record_append_point(chan, req);
            return;
        }
    }

    bool advanced = true;  // false once a needed advance failed: the rest of the payload never went out
    if ((i64)(B + F + M + A) <= room) {
        write_zeros(chan, req, (u32)B);
        set_address(req, pos);
        write_payload(chan, req, &w, req->length, M, count, 1, req->packet_addr);
        write_zeros(chan, req, (u32)A);
        record_request(chan, req, 0, req->offset, false);
    } else if ((i64)(B + F + U) <= room) {
        const u32 o = (u32)(pos.offset + B + F);
        // The first part runs from o to the footer start, in whole units.
        u32 first = fstart > o ? fstart - o : 0;
        u32 first_units = 0, first_host = first;
        if (req->data_format == QTX_FMT_PACKETS && per_packet) {
            first_units = first / per_packet;
            first = first_units * per_packet;
            first_host = first_units * psize;
        } else if (U) {
            first = first / U * U;
            first = first < M ? first : M;
            first_host = first;
        } else {
            first = first / QTX_XFER_WORD * QTX_XFER_WORD;
            first_host = first;
        }
        // Packets of the first part, for the footers: raw packets are whole units.
        const u32 first_packets =
            req->data_format == QTX_FMT_RAW_PACKETS && U ? first / U : first_units;
        // The old LEB's page indexes only the packets that land in it; the page goes out at the
        // append point, ahead of them.
        if (a.page)
            record_request(chan, req, 0, o, true, first_packets);
        if (o > pos.offset)
            write_zeros(chan, req, o - pos.offset);
        set_address(req, pos);
        write_payload(chan, req, &w, first_host, first, first_units, 0, req->packet_addr);
        const u32 rest = M - first;
        advanced = advance_for(chan, req, rest);
        if (advanced) {
            const u32 rest_offset = pos.offset;
            write_payload(chan, req, &w, req->length - first_host, rest, count - first_units, 1,
                          req->packet_addr + first_units);
            write_zeros(chan, req, padding_within(chan, A));
            record_request(chan, req, first_packets, rest_offset, false);
        }
    } else {
        const bool holding = a.page && a.page->used;
        const bool drop = holding ? room < (i64)page_packets(a, a.page->used) * P : room < 0;
        if (drop)
            qtx_footer_page_drop(chan);
        // The close writes the page that is left.
        advanced = advance_for(chan, req, M);
        if (advanced) {
            set_address(req, pos);
            write_payload(chan, req, &w, req->length, M, count, 1, req->packet_addr);
            write_zeros(chan, req, padding_within(chan, A));
            qtx_footer_note_request(chan, req, 0, req->offset, 0);
        }
    }

    record_append_point(chan, req);
    if (!zeros && advanced && !qtx_packetize_halted(chan, req))
        qtx_dma_walk_finish(chan, &w);
}
