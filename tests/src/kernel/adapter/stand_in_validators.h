// Validators standing in for the LEB-level ones in the channel tests: the queue kind, the bank
// and the reservations a request takes. The tests differ in the reservations they look at, so
// each set of them has its variant in the table below.
#pragma once
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "channel/submit.h"

namespace chanboard {

struct stand_in {
    // Erases and everything but reads go to the ordered queue with room for their commands and
    // `dma_write` write descriptors; without `ordered` they have no validator.
    bool ordered = true;
    u32 dma_write = 8;
    // What they reserve on every bank and of the packetizer and flush pages; with
    // `media_is_length` their media size is their length (appends whose footers the test counts).
    u32 bank_cmd = 4, bank_param = 16, packetizer = 16, flush_pages = 2;
    bool media_is_length = false;
    // Reads go to the queue of the bank their address decodes to, with these reservations;
    // without `reads` they have no validator.
    bool reads = true;
    u32 read_cmd = 8, read_param = 32, read_depkt = 8, read_dma = 8;
    // With `read_every_bank` the bank reservations are taken on every bank, not only the read's.
    bool read_every_bank = false;
    // Reads of zeros go to the zero queue, with `zero_depkt` depacketizer words and `read_dma`
    // read descriptors.
    bool zeros = false;
    u32 zero_depkt = 0;
    // A read of a LEB without a map record in service is refused with -EIO.
    bool refuse_unmapped = false;
};

// The variants: the channel start, completion, command failure, issue, append and request tests'.
inline constexpr stand_in kChanStartStandIn{};
inline constexpr stand_in kCompletionStandIn{.dma_write = 16, .read_cmd = 4};
inline constexpr stand_in kCmdFailStandIn{.dma_write = 32, .reads = false};
inline constexpr stand_in kIssueStandIn{
    .read_cmd = 2, .read_param = 8, .read_depkt = 4, .read_dma = 1, .zeros = true, .zero_depkt = 2};
// Room for everything the append tests ask of a request, on every bank.
inline constexpr stand_in kAppendStandIn{.dma_write = 200,
                                         .bank_cmd = 60,
                                         .bank_param = 200,
                                         .packetizer = 200,
                                         .flush_pages = 24,
                                         .media_is_length = true,
                                         .read_cmd = 32,
                                         .read_param = 128,
                                         .read_depkt = 32,
                                         .read_dma = 64,
                                         .read_every_bank = true};
// Reads only, with no reservations: the request tests' validators.
inline constexpr stand_in kRequestStandIn{.ordered = false,
                                          .dma_write = 0,
                                          .read_cmd = 0,
                                          .read_param = 0,
                                          .read_depkt = 0,
                                          .read_dma = 0,
                                          .zeros = true,
                                          .refuse_unmapped = true};

template <const stand_in &S>
int stand_in_ordered(nexora_channel *, pellark_request *r) {
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        r->reserved_res[QTX_RES_BANK_CMD + b] = S.bank_cmd;
        r->reserved_res[QTX_RES_BANK_PARAM + b] = S.bank_param;
    }
    r->reserved_res[QTX_RES_PACKETIZER] = S.packetizer;
    r->reserved_res[QTX_RES_FLUSH_PAGES] = S.flush_pages;
    r->reserved_res[QTX_RES_DMA_WRITE] = S.dma_write;
    if (S.media_is_length) r->media_bytes = r->length;
    return 0;
}

template <const stand_in &S>
int stand_in_read(nexora_channel *chan, pellark_request *r) {
    if (S.zeros && r->data_format == QTX_FMT_ZEROS) {
        r->queue_kind = QTX_QUEUE_ZERO;
        if (S.zero_depkt) r->reserved_res[QTX_RES_DEPACKETIZER] = S.zero_depkt;
        if (S.read_dma) r->reserved_res[QTX_RES_DMA_READ] = S.read_dma;
        return 0;
    }
    if (S.refuse_unmapped && !qtx_leb_is_mapped(chan, r->leb)) return -EIO;
    qtx_leb_page_addr pa{};
    if (qtx_chan_addr_decode(chan, qtx_log_addr_pack(qtx_log_addr{r->offset, r->leb, r->tag}), &pa)) return -EINVAL;
    r->queue_kind = QTX_QUEUE_BANK;
    r->bank = pa.page % chan->geom.banks;
    for (u32 b = S.read_every_bank ? 0 : r->bank; b < (S.read_every_bank ? QTX_MAX_BANKS : r->bank + 1); b++) {
        if (S.read_cmd) r->reserved_res[QTX_RES_BANK_CMD + b] = S.read_cmd;
        if (S.read_param) r->reserved_res[QTX_RES_BANK_PARAM + b] = S.read_param;
    }
    if (S.read_depkt) r->reserved_res[QTX_RES_DEPACKETIZER] = S.read_depkt;
    if (S.read_dma) r->reserved_res[QTX_RES_DMA_READ] = S.read_dma;
    return 0;
}

// The validator table of a variant, by request type: the reads (types 2 and 9) and the rest.
template <const stand_in &S>
inline constexpr qtx_lebio_fn stand_in_validators[QTX_REQ_TYPES] = {
    S.ordered ? stand_in_ordered<S> : nullptr, S.ordered ? stand_in_ordered<S> : nullptr,
    S.reads ? stand_in_read<S> : nullptr,      S.ordered ? stand_in_ordered<S> : nullptr,
    S.ordered ? stand_in_ordered<S> : nullptr, S.ordered ? stand_in_ordered<S> : nullptr,
    S.ordered ? stand_in_ordered<S> : nullptr, S.ordered ? stand_in_ordered<S> : nullptr,
    S.ordered ? stand_in_ordered<S> : nullptr, S.reads ? stand_in_read<S> : nullptr,
};

}  // namespace chanboard
