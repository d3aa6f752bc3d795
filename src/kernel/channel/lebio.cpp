// LEB-level request validation: the validators of the request types, the append family's
// resource estimate and the substitute pad of reads.
#include "channel/lebio.h"

#include "channel/append.h"
#include "channel/flush.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/packetize.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {

const char kMsgReadFormat[] = QTX_ERR "%s: read has bad op type %s.\n";
const char kMsgReadSize[] = QTX_ERR "%s: read %s failed - bad size (%d)\n";
const char kMsgReadAlign[] = QTX_ERR "%s: read %s failed - bad size alignment (%d)\n";
const char kMsgReadMax[] = QTX_ERR "%s: read message failed - bad size %d greater than max %d\n";
const char kMsgReadUnmapped[] = QTX_ERR "%s Read request failed - LEB %d not mapped\n";
const char kMsgReadOffset[] = QTX_ERR "%s Read request failed - invalid offset %d\n";
const char kMsgReadRam[] = QTX_ERR "%s: read failed - size on NAND %d > size of RAM buffers %d\n";
const char kMsgMaskedUnmapped[] = QTX_ERR "%s masked page read request failed - LEB %d not mapped\n";
const char kMsgMaskedAlign[] = QTX_ERR "%s: masked page read request failed: read is not page aligned.\n";
const char kMsgMaskedNoMask[] = QTX_ERR "%s: masked page read request must specify valid packet mask.\n";
const char kMsgAppendOpcode[] = QTX_INF "%s: APPEND without opcode\n";
const char kMsgAppendMax[] = QTX_ERR "%s: Append failed - size %u greater than max %u\n";
const char kMsgAppendZero[] =
    QTX_ERR "%s: append message failed - bad size (zero) -- probably write of less than formatted sector size.\n";
const char kMsgAppendAlign[] = QTX_ERR "%s: append %s failed - bad size alignment (%d)\n";
const char kMsgAppendNoPoint[] = QTX_ERR "%s: append %s failed - no append point set\n";
const char kMsgAppendRam[] = QTX_ERR "%s: append failed - size on NAND %d > size of RAM %d buffers\n";
const char kMsgAppendMap[] = QTX_ERR "%s: failed to map append request\n";
const char kMsgPacketSize[] = QTX_ERR "%s: %s %s failed - packet size %u greater than max %u\n";
const char kMsgProgramFormat[] = QTX_ERR "%s Page program request failed - packet writes not supported.\n";
const char kMsgProgramUnmapped[] = QTX_ERR "%s Write request failed - LEB %d not mapped.\n";
const char kMsgProgramStart[] = QTX_ERR "%s Page program request failed - address %d+%d not on a page boundary.\n";
const char kMsgProgramOutside[] = QTX_ERR "%s Page program request failed - address %d+%d not inside erase block.\n";
const char kMsgProgramEnd[] =
    QTX_ERR "%s Page program request failed - end address %d+%d not aligned to a page boundary.\n";
const char kMsgEraseUnmapped[] = QTX_ERR "%s: attempt to erase unmapped LEB %u\n";
const char kMsgPointUnmapped[] = QTX_ERR "%s: SET_APPEND_POINT failed - LEB %d not mapped\n";
const char kMsgPointOffset[] = QTX_ERR "%s: SET_APPEND_POINT failed - invalid offset %d\n";
const char kMsgPointBoundary[] =
    QTX_ERR "%s: SET_APPEND_POINT failed -- invalid offset %d -- must be at page boundary\n";

// Most packets one read may carry, and most transfer words of one raw read.
constexpr u32 kMaxReadPackets = 2048;
constexpr u64 kMaxReadWords = 0xFFFFFFull;
// Every erase reserves on all bank slots, whatever the channel's bank count.
constexpr u32 kEraseBankSlots = 8;
static_assert(kEraseBankSlots == QTX_MAX_BANKS, "an erase covers every bank slot");
constexpr u32 kMaskedReadBits = QTX_MASKED_READ_BITS;

const char *name(const nexora_channel *chan) { return qtx_chan_name(chan); }
const char *format_name(const pellark_request *req) { return qtx_request_data_format_name(req->data_format); }

bool is_multiple(u64 value, u32 unit) { return unit && value % unit == 0; }

// In service or holding a map copy; a retired EB, or one past the map, is not.
bool leb_mapped(nexora_channel *chan, u16 leb) {
    const qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, leb);
    return rec && (rec->state == QTX_LEB_IN_SERVICE || rec->state == QTX_LEB_MAP_COPY);
}

u64 log_addr_of(const pellark_request *req) { return qtx_log_addr_pack(qtx_log_addr{req->offset, req->leb, req->tag}); }

u32 sgl_bytes(const pellark_request *req) { return req->sgl ? kqtx_sgl_size(req->sgl) : 0; }

// The bytes the transfer occupies on the media: packets carry a header each unless ECC is
// bypassed (the packetizer then writes the payload as it is).
u64 media_bytes_of(const pellark_request *req, u64 length) {
    const u32 psize = req->geom.packet_size;
    if (req->data_format != QTX_FMT_PACKETS || bypass_ecc || !psize)
        return length;
    return length + (u64)QTX_PACKET_HEADER_BYTES * (length / psize);
}

// The packet address's low word plus the packets runs past 2^32: the engine then needs two runs.
bool packet_address_wraps(const pellark_request *req, u64 length) {
    const u32 psize = req->geom.packet_size;
    if (req->data_format != QTX_FMT_PACKETS || bypass_ecc || !psize)
        return false;
    return (req->packet_addr & 0xFFFFFFFFull) + length / psize > (1ull << 32);
}

// A read's length: the head of a coalesced group reads for all its members, a member reads
// nothing of its own.
u64 read_length(const pellark_request *req) {
    if (!req->merge_head)
        return req->length;
    if (req->merge_head != req)
        return 0;
    u64 total = 0;
    for (const pellark_request *m = req; m; m = m->merge_next) total += m->length;
    return total;
}

// The decoder names a page past the LEB's last for an offset at or beyond its end: there is no
// page there to read or reserve for.
bool page_in_leb(nexora_channel *chan, const qtx_leb_page_addr &pa) {
    return pa.page < qtx_chan_leb_page_count(chan, pa.leb);
}

void reserve(pellark_request *req, u32 type, u64 count) {
    const u64 sum = (u64)req->reserved_res[type] + count;
    req->reserved_res[type] = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)sum;
}

// What a read of one page of the bank takes of the bank's command and parameter slots, and, with
// equalised reads, the load of the bank's values before it.
void reserve_read_page(nexora_channel *chan, pellark_request *req, u32 bank) {
    if (bank >= QTX_MAX_BANKS)
        return;
    const u32 pm = chan->nand.plane_mode;
    reserve(req, QTX_RES_BANK_CMD + bank, (u64)pm + 1);
    reserve(req, QTX_RES_BANK_PARAM + bank, 15ull * pm + 5);
    if (chan->config.eq_on) {
        const u32 mode = chan->eq.mode;
        reserve(req, QTX_RES_BANK_CMD + bank, 1);
        reserve(req, QTX_RES_BANK_EQ + bank, chan->eq.values);
        if (mode & QTX_EQ_MODE_ROW)
            reserve(req, QTX_RES_BANK_PARAM + bank, (mode & QTX_EQ_MODE_ZEROS) ? 5 : 3);
    }
}

// Maps the request's list for the direction when validation runs before the packetizer has: 0,
// or the mapping's error. A list already mapped (a retried read) is kept.
int map_request(pellark_request *req, u32 direction, u64 mapped_flag) {
    if (!req->mapped_map) {
        if (!req->sgl || !req->own_map)
            return -EINVAL;
        const int rc = qtx_request_dma_map(req, direction);
        if (rc)
            return rc;
        req->flags |= mapped_flag;
    }
    return 0;
}

u32 mapped_vectors(const pellark_request *req) { return req->mapped_map ? kqtx_dma_map_nvecs(req->mapped_map) : 0; }

// Submitters validate while the worker may be opening the next append LEB: the LEB is read as
// one word (the open LEB's switch stores it so).
bool append_point_set(const nexora_channel *chan) {
    return chan->flush && __atomic_load_n(&chan->flush->write_pos.leb, __ATOMIC_RELAXED) != QTX_LEB_NONE;
}

u32 ioc_vectors(const nexora_channel *chan, u32 set) {
    return chan->req_pool ? qtx_ioc_nvec(&chan->req_pool->ioc[set]) : 0;
}

u32 ioc_size(const nexora_channel *chan, u32 set) { return chan->req_pool ? chan->req_pool->ioc[set].size : 0; }

bool mask_bit(const u8 *mask, u32 bit) { return (mask[bit / 8] >> (bit % 8)) & 1u; }

// Runs of set bits along the mask, which counts a change at every edge starting from a clear bit.
u32 mask_transitions(const u8 *mask) {
    u32 t = 0;
    bool prev = false;
    for (u32 i = 0; i < kMaskedReadBits; i++) {
        const bool b = mask_bit(mask, i);
        if (b != prev)
            t++;
        prev = b;
    }
    return t;
}

}  // namespace

QTX_API void qtx_req_apply_substitute_pad(nexora_channel *chan, pellark_request *req, u32 bank, u16 leb) {
    if (req->flags & (QTX_REQF_EBHDR_READ | QTX_REQF_INTERNAL_READ | QTX_REQF_RETRIED))
        return;
    if (bank >= QTX_MAX_BANKS)
        return;
    const qtx_eb_info *e = qtx_chan_eb_info(chan, leb);
    if (!e)
        return;
    const u32 pad = __atomic_load_n(&e->substitute_pad[bank], __ATOMIC_RELAXED);
    if (pad == QTX_NO_SUBSTITUTE_PAD)
        return;
    req->sub_pad[bank] = pad;
    req->sub_leb[bank] = leb;
    req->flags |= QTX_REQF_SUB_PAD;
}

QTX_API void qtx_lebio_append_resources(nexora_channel *chan, pellark_request *req, u32 media_bytes) {
    const qtx_chan_geom &g = chan->geom;
    // The header and footer buffers an append may drag in, aligned to the log's granule.
    i64 s = (i64)media_bytes + (i64)g.log_granule - (i64)g.xfer_word + 2 * (i64)ioc_size(chan, QTX_IOC_SET_C);
    if (s < 0)
        s = 0;
    // Pages the data may open. Without a split limit from bring-up a bank's page is the unit: no
    // transfer touches more pages than that count gives.
    const u64 unit = g.split_limit ? g.split_limit : g.page_size;
    u64 units;
    if (s == 0)
        units = 0;
    else if (!unit)
        units = 1;
    else
        units = ((u64)s + unit - 1) / unit + ((u64)s >= unit ? 1 : 0);
    const u64 pads = qtx_chan_pad_count(chan);
    const u64 fill = chan->config.close_fill_pages;
    const u64 pages = units + pads + fill;

    reserve(req, QTX_RES_FLUSH_PAGES, pages + 1);
    reserve(req, QTX_RES_PACKETIZER, 2 * (pages + 1) + 1);

    const u32 banks = g.banks < QTX_MAX_BANKS ? g.banks : QTX_MAX_BANKS;
    const u32 shift = chan->nand.page_shift < 32 ? chan->nand.page_shift : 31;
    const u64 rows = ((pages + (g.banks ? g.banks - 1 : 0)) >> shift) + 1;
    for (u32 b = 0; b < banks; b++) {
        reserve(req, QTX_RES_BANK_CMD + b, 2 * rows);
        reserve(req, QTX_RES_BANK_PARAM + b, (chan->nand.plane_mode ? 10 : 5) * rows);
    }

    if (req->data_format != QTX_FMT_ZEROS) {
        const u64 splits = g.max_append_media ? media_bytes / g.max_append_media : 0;
        reserve(req, QTX_RES_PACKETIZER, 12 + 2 * splits + 2 * fill + 2 * pads);
    }
    // An append of zeros moves to a new LEB like any other: the header and footer buffers it may
    // write then go through the write pipe all the same.
    reserve(req, QTX_RES_DMA_WRITE,
            (u64)ioc_vectors(chan, QTX_IOC_SET_A) + ioc_vectors(chan, QTX_IOC_SET_B) +
                2ull * ioc_vectors(chan, QTX_IOC_SET_C) + 1);
    reserve(req, QTX_RES_PACKETIZER, 10);
}

QTX_API int qtx_lebio_nop(nexora_channel *, pellark_request *) { return 0; }

QTX_API int qtx_lebio_erase(nexora_channel *chan, pellark_request *req) {
    if (!leb_mapped(chan, req->leb)) {
        kqtx_print(kMsgEraseUnmapped, name(chan), (unsigned)req->leb);
        return -EINVAL;
    }
    const u32 pm = chan->nand.plane_mode;
    for (u32 b = 0; b < kEraseBankSlots; b++) {
        reserve(req, QTX_RES_BANK_CMD + b, 2);
        reserve(req, QTX_RES_BANK_PARAM + b, 3ull * pm + 3);
    }
    req->media_bytes = qtx_chan_leb_pages(chan, req->leb);
    return 0;
}

QTX_API int qtx_lebio_read(nexora_channel *chan, pellark_request *req) {
    const qtx_chan_geom &g = chan->geom;
    const u32 f = req->data_format;
    const u64 len = read_length(req);
    const int shown = (int)(u32)len;
    if (f != QTX_FMT_RAW && f != QTX_FMT_PACKETS && f != QTX_FMT_ZEROS && f != QTX_FMT_CHECK_READ) {
        kqtx_print(kMsgReadFormat, name(chan), format_name(req));
        return -EINVAL;
    }
    const u32 psize = req->geom.packet_size;
    // A packet read without a packet size is left to the alignment check: no length is a
    // multiple of it.
    if (len == 0 || (f == QTX_FMT_RAW && len > (u64)g.xfer_word * kMaxReadWords) ||
        (f == QTX_FMT_PACKETS && psize && len / psize > kMaxReadPackets)) {
        kqtx_print(kMsgReadSize, name(chan), format_name(req), shown);
        return -EINVAL;
    }
    if (!is_multiple(len, g.xfer_word) || (f == QTX_FMT_PACKETS && !is_multiple(len, psize))) {
        kqtx_print(kMsgReadAlign, name(chan), format_name(req), shown);
        return -EINVAL;
    }
    // The depacketizer checks a packet per block of its word.
    if (f == QTX_FMT_PACKETS && !bypass_ecc && psize > QTX_XFER_MAX_UNIT) {
        kqtx_print(kMsgPacketSize, name(chan), "read", format_name(req), psize, QTX_XFER_MAX_UNIT);
        return -EINVAL;
    }
    // A channel whose bring-up left no transfer maximum sets none.
    if (g.max_append_payload && len > g.max_append_payload) {
        kqtx_print(kMsgReadMax, name(chan), shown, (int)g.max_append_payload);
        return -EINVAL;
    }
    if (f == QTX_FMT_CHECK_READ && sgl_bytes(req) != g.xfer_word)
        return -EINVAL;

    u64 media = 0;
    if (f == QTX_FMT_ZEROS) {
        reserve(req, QTX_RES_DEPACKETIZER, 3);
        req->queue_kind = QTX_QUEUE_ZERO;
    } else {
        req->queue_kind = QTX_QUEUE_BANK;
        const u16 leb = req->leb;
        if (!leb_mapped(chan, leb)) {
            kqtx_print(kMsgReadUnmapped, name(chan), (int)leb);
            return -EIO;
        }
        if (!is_multiple(req->offset, g.xfer_word)) {
            kqtx_print(kMsgReadOffset, name(chan), (int)req->offset);
            return -EINVAL;
        }
        media = media_bytes_of(req, len);
        qtx_leb_page_addr pa{};
        const int rc = qtx_chan_addr_decode(chan, log_addr_of(req), &pa);
        if (rc)
            return rc;
        if (!g.banks || !page_in_leb(chan, pa))
            return -EINVAL;
        req->append_done = qtx_log_addr{req->offset, req->leb, req->tag};
        req->bank = pa.page % g.banks;
        u64 left = media;
        for (;;) {
            const u32 bank = pa.page % g.banks;
            reserve_read_page(chan, req, bank);
            const u32 bytes = qtx_chan_eb_phys_index(chan, leb, pa.page);
            const u64 here = bytes > pa.offset ? bytes - pa.offset : 0;
            if (here >= left) {
                qtx_req_apply_substitute_pad(chan, req, bank, leb);
                break;
            }
            left -= here;
            // A read that runs past the LEB's last page has no page to reserve for.
            if (qtx_chan_page_next(chan, &pa))
                return -EINVAL;
            qtx_req_apply_substitute_pad(chan, req, bank, leb);
        }
        const bool extra = f == QTX_FMT_CHECK_READ || packet_address_wraps(req, len);
        reserve(req, QTX_RES_DEPACKETIZER, extra ? 5 : 4);
    }

    if (f != QTX_FMT_CHECK_READ && len > sgl_bytes(req)) {
        kqtx_print(kMsgReadRam, name(chan), shown, (int)sgl_bytes(req));
        return -EINVAL;
    }
    // The packetizer gives back what the request reserved but did not use; counting the busy
    // slot as used keeps it held until the read completes.
    reserve(req, QTX_RES_NAND_BUSY, 1);
    req->used_res[QTX_RES_NAND_BUSY] += 1;

    const int rc = map_request(req, KQTX_DMA_FROM_DEVICE, QTX_REQF_MAPPED_FROM_DEV);
    if (rc)
        return rc;
    reserve(req, QTX_RES_DMA_READ, mapped_vectors(req));
    req->media_bytes = (u32)media;
    return 0;
}

QTX_API int qtx_lebio_masked_read(nexora_channel *chan, pellark_request *req) {
    const u16 leb = req->leb;
    if (!leb_mapped(chan, leb)) {
        kqtx_print(kMsgMaskedUnmapped, name(chan), (int)leb);
        return -EIO;
    }
    qtx_leb_page_addr pa{};
    const int rc = qtx_chan_addr_decode(chan, log_addr_of(req), &pa);
    if (rc)
        return rc;
    if (!page_in_leb(chan, pa))
        return -EINVAL;
    if (pa.offset) {
        kqtx_print(kMsgMaskedAlign, name(chan));
        return -EINVAL;
    }
    const qtx_masked_read_args *args = qtx_masked_read_args_of(req);
    if (!qtx_masked_read_has_mask(args)) {
        kqtx_print(kMsgMaskedNoMask, name(chan));
        return -EINVAL;
    }
    if (!chan->geom.banks)
        return -EINVAL;
    // The host gets the bytes the mask selects, in pieces of whole transfer words: the unit the
    // bits stand for and the region they start at lie on that grid, and the length is what the
    // mask selects of the page.
    const u32 unit = qtx_masked_read_unit(req);
    const u32 xw = chan->geom.xfer_word;
    if (!unit || !is_multiple(unit, xw)) {
        kqtx_print(kMsgReadAlign, name(chan), format_name(req), (int)unit);
        return -EINVAL;
    }
    if (!is_multiple(args->region_base, xw)) {
        kqtx_print(kMsgReadAlign, name(chan), format_name(req), (int)args->region_base);
        return -EINVAL;
    }
    const u32 page_bytes = qtx_chan_eb_phys_index(chan, leb, pa.page);
    const u64 selected = qtx_masked_read_selected(args, unit, qtx_chan_page_phys(chan, leb, pa.page), page_bytes);
    if (!selected || selected != req->length) {
        kqtx_print(kMsgReadSize, name(chan), format_name(req), (int)req->length);
        return -EINVAL;
    }
    if (req->length > sgl_bytes(req)) {
        kqtx_print(kMsgReadRam, name(chan), (int)req->length, (int)sgl_bytes(req));
        return -EINVAL;
    }
    req->media_bytes = page_bytes;
    const u32 bank = pa.page % chan->geom.banks;
    req->bank = bank;
    qtx_req_apply_substitute_pad(chan, req, bank, leb);

    const int mapped = map_request(req, KQTX_DMA_FROM_DEVICE, QTX_REQF_MAPPED_FROM_DEV);
    if (mapped)
        return mapped;

    req->reserved_res[QTX_RES_DEPACKETIZER] = 2 * mask_transitions(args->mask) + 2;
    reserve_read_page(chan, req, bank);
    reserve(req, QTX_RES_NAND_BUSY, 1);
    req->used_res[QTX_RES_NAND_BUSY] += 1;
    req->queue_kind = QTX_QUEUE_BANK;
    reserve(req, QTX_RES_DMA_READ, mapped_vectors(req));
    return 0;
}

QTX_API int qtx_lebio_append(nexora_channel *chan, pellark_request *req) {
    const qtx_chan_geom &g = chan->geom;
    const u32 f = req->data_format;
    const u32 len = req->length;
    const bool program = req->type == QTX_REQ_PAGE_PROGRAM;
    const bool packets = f == QTX_FMT_PACKETS;

    const u64 packet_flags = QTX_REQF_PACKETS | QTX_REQF_PACKETS_B | QTX_REQF_HALF_SPLIT;
    if ((packets || f == QTX_FMT_RAW_PACKETS || (req->flags & packet_flags)) && !req->geom.packet_size) {
        req->flags |= QTX_REQF_APPEND_REJECTED;
        return -EINVAL;
    }
    if (packets && req->packet_type == 0) {
        kqtx_print(kMsgAppendOpcode, name(chan));
        return -EINVAL;
    }
    // A packet, or a unit of raw packets, is one block of a packetizer word.
    const u32 block = packets && !bypass_ecc ? req->geom.packet_size
                      : f == QTX_FMT_RAW_PACKETS ? req->geom.raw_packet_size
                                                 : 0;
    if (block > QTX_XFER_MAX_UNIT) {
        kqtx_print(kMsgPacketSize, name(chan), "append", format_name(req), block, QTX_XFER_MAX_UNIT);
        return -EINVAL;
    }
    const u64 media = media_bytes_of(req, len);
    // A limit bring-up left at 0 is none.
    if (g.max_append_payload && len > g.max_append_payload) {
        kqtx_print(kMsgAppendMax, name(chan), len, g.max_append_payload);
        return -EINVAL;
    }
    if ((req->flags & (QTX_REQF_HALF_SPLIT | QTX_REQF_HALF_SPLIT_B)) && g.split_limit && len > g.split_limit / 2) {
        kqtx_print(kMsgAppendMax, name(chan), len, g.split_limit / 2);
        return -EINVAL;
    }
    if (!program && g.max_append_media && media > g.max_append_media) {
        kqtx_print(kMsgAppendMax, name(chan), (unsigned)media, g.max_append_media);
        return -EINVAL;
    }
    // No part of an append may leave its LEB, and a LEB holds less than its bytes: the header
    // comes first and the footer area last. What even a fresh LEB has no room for would only fail
    // at issue, after closing the current LEB early.
    if (!program && g.block_max_bytes) {
        const u32 room = qtx_append_room_max(chan);
        if (media > room) {
            kqtx_print(kMsgAppendMax, name(chan), (unsigned)media, room);
            return -EINVAL;
        }
    }
    if (len == 0) {
        kqtx_print(kMsgAppendZero, name(chan));
        req->flags |= QTX_REQF_APPEND_REJECTED;
        return -EINVAL;
    }
    if (!is_multiple(len, g.xfer_word) || (packets && !is_multiple(len, req->geom.packet_size)) ||
        (f == QTX_FMT_RAW_PACKETS && !is_multiple(len, req->geom.raw_packet_size))) {
        kqtx_print(kMsgAppendAlign, name(chan), format_name(req), (int)len);
        return -EINVAL;
    }
    // A page program names its own place.
    if (!program && !append_point_set(chan)) {
        kqtx_print(kMsgAppendNoPoint, name(chan), format_name(req));
        return -ENOSPC;
    }
    if (f != QTX_FMT_ZEROS && len > sgl_bytes(req)) {
        kqtx_print(kMsgAppendRam, name(chan), (int)len, (int)sgl_bytes(req));
        return -EINVAL;
    }

    qtx_lebio_append_resources(chan, req, (u32)media);
    if (packets || f == QTX_FMT_RAW_PACKETS)
        reserve(req, QTX_RES_DMA_WRITE, 1);
    if (packets && !bypass_ecc) {
        if (packet_address_wraps(req, len))
            reserve(req, QTX_RES_PACKETIZER, 1);
        // The commit element's last packet gets a command of its own.
        if (req->flags & QTX_REQF_ATOMIC_COMMIT)
            reserve(req, QTX_RES_PACKETIZER, 1);
    }
    // A word counts a limited number of blocks: a longer run takes a word for each stretch.
    const u32 runs = block ? qtx_xfer_run_words(len / block) : 0;
    if (runs > 1)
        reserve(req, QTX_RES_PACKETIZER, runs - 1);
    req->media_bytes = (u32)media;
    if (f == QTX_FMT_ZEROS)
        return 0;

    const int rc = map_request(req, KQTX_DMA_TO_DEVICE, QTX_REQF_MAPPED_TO_DEV);
    if (rc) {
        kqtx_print(kMsgAppendMap, name(chan));
        return rc;
    }
    reserve(req, QTX_RES_DMA_WRITE, mapped_vectors(req));
    return 0;
}

QTX_API int qtx_lebio_page_program(nexora_channel *chan, pellark_request *req) {
    const u16 leb = req->leb;
    const u32 o = req->offset;
    if (req->data_format != QTX_FMT_RAW && req->data_format != QTX_FMT_ZEROS) {
        kqtx_print(kMsgProgramFormat, name(chan));
        return -EINVAL;
    }
    if (!leb_mapped(chan, leb)) {
        kqtx_print(kMsgProgramUnmapped, name(chan), (int)leb);
        return -EIO;
    }
    qtx_leb_page_addr pa{};
    if (qtx_chan_addr_decode(chan, log_addr_of(req), &pa) || pa.offset) {
        kqtx_print(kMsgProgramStart, name(chan), (int)leb, (int)o);
        return -EINVAL;
    }
    const u64 end = (u64)o + req->length;
    if (end > qtx_chan_leb_pages(chan, leb)) {
        kqtx_print(kMsgProgramOutside, name(chan), (int)leb, (int)(u32)end);
        return -EINVAL;
    }
    // The LEB's last byte ends its last page: an end there decodes to the start of a page too.
    qtx_log_addr e = qtx_log_addr{(u32)end, leb, req->tag};
    if (qtx_chan_addr_decode(chan, qtx_log_addr_pack(e), &pa) || pa.offset) {
        kqtx_print(kMsgProgramEnd, name(chan), (int)leb, (int)(u32)end);
        return -EINVAL;
    }
    return qtx_lebio_append(chan, req);
}

QTX_API int qtx_lebio_append_point(nexora_channel *chan, pellark_request *req) {
    const u16 leb = req->leb;
    if (leb == QTX_LEB_NONE) {
        qtx_lebio_append_resources(chan, req, 0);
        return 0;
    }
    if (leb >= (chan->geom.num_erase_blocks & 0xFFFFu))
        return -EINVAL;
    if (!leb_mapped(chan, leb)) {
        kqtx_print(kMsgPointUnmapped, name(chan), (int)leb);
        return -EIO;
    }
    if (req->offset > qtx_chan_leb_pages(chan, leb)) {
        kqtx_print(kMsgPointOffset, name(chan), (int)req->offset);
        return -EINVAL;
    }
    qtx_leb_page_addr pa{};
    if (qtx_chan_addr_decode(chan, log_addr_of(req), &pa) || pa.offset) {
        kqtx_print(kMsgPointBoundary, name(chan), (int)req->offset);
        return -EINVAL;
    }
    qtx_lebio_append_resources(chan, req, 0);
    return 0;
}

extern "C" const qtx_lebio_fn qtx_lebio_ops[QTX_REQ_TYPES] = {
    qtx_lebio_erase,         // erase
    qtx_lebio_append,        // append
    qtx_lebio_read,          // read
    qtx_lebio_append_point,  // set append point
    qtx_lebio_nop,           // barrier
    qtx_lebio_nop,           // no-op
    qtx_lebio_page_program,  // page program
    qtx_lebio_append_point,  // advance append point
    qtx_lebio_append_point,  // close append point
    qtx_lebio_masked_read,   // masked page read
};
