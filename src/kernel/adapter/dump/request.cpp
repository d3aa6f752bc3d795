// The request dump: one request of a chain with its chain position, its read-coalescing fields
// and each hardware counter window it consumed, marked while the counter has not reached it.
#include "adapter/dump/dump.h"

#include "channel/completion.h"
#include "channel/flush.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/service.h"
#include "devkit/print.h"

namespace {

constexpr u32 kSeq24 = 0xFFFFFFu, kSeq23 = 0x7FFFFFu;

// A window is outstanding while its counter has not reached the window's end: the completion's
// own test, in half the counter's range. An empty window is never outstanding.
bool outstanding(const qtx_req_window &w, u32 counter, u32 bits) {
    return w.first != w.end && qtx_seq_before(counter, w.end, bits);
}

u32 load(const volatile u32 &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

int slot_or_none(u32 slot) { return slot == QTX_REQ_NO_SLOT ? -1 : (int)slot; }

}  // namespace

QTX_API void pellark_dump_request(pellark_request *req, const char *prefix) {
    if (!req) return;
    const char *p = prefix ? prefix : "";
    qtx_request_dump(req, p, 0);
    nexora_channel *chan = req->channel;
    pellark_request *head = req->head ? req->head : req;
    const bool first = req == head, last = qtx_req_chain_next(req) == head;
    u32 subs = 0;
    if (first)
        for (pellark_request *r = qtx_req_chain_next(head); r != head; r = qtx_req_chain_next(r)) subs++;
    kqtx_print(QTX_INF "%s   %s%s%s%s subs(%u)\n", p, (req->flags & QTX_REQF_HEAD) ? " head" : "",
               (req->flags & QTX_REQF_TAIL) ? " tail" : "", first ? " first" : "", last ? " last" : "", subs);
    kqtx_print(QTX_INF "%s  contiguous_head = %p contiguous_next = %p.\n", p, (void *)req->merge_head,
               (void *)req->merge_next);
    if (req->merge_head) {
        u32 size = 0;
        if (req->merge_head == req)
            for (const pellark_request *r = req; r; r = r->merge_next) size += r->length;
        kqtx_print(QTX_INF "%s  contiguous read size = %u.\n", p, size);
    }

    // Per bank: the command sequence window and whether the bank's completions have passed it.
    char line[320];
    int at = kqtx_snprintf(line, sizeof line, "    commands  (");
    for (u32 b = 0; b < QTX_MAX_BANKS && at > 0 && (u32)at < sizeof line; b++) {
        const qtx_req_window w = {req->bank_first[b], req->bank_end[b]};
        const u32 done = chan ? load(chan->nand.bank[b].completed) : w.end;
        at += kqtx_snprintf(line + at, sizeof line - at, "%s%u-%u%s", b ? "," : "", w.first & kSeq24, w.end & kSeq24,
                            outstanding(w, done, QTX_SEQ_BITS_BANK) ? "**Pending**" : "");
    }
    kqtx_print(QTX_INF "%s%s)\n", p, line);

    // The read pipe's descriptors are done when the engines' command counter passes them; the
    // write pipe's and the depacketizer's have no counter of their own to compare.
    const qtx_intr_state *is = chan ? chan->intr : nullptr;
    const u32 cmd = is ? load(is->cmd_counter) : req->win_cmd_done.end;
    const u32 packetizer = is ? load(is->packetizer_counter) : req->win_packetizer.end;
    const u32 reports = is ? load(is->report_counter) : req->win_report.end;
    const char *pending = "**pending**";
    kqtx_print(QTX_INF "%s    DMA writes(%u-%u)%s\n", p, req->win_cmd.first & kSeq24, req->win_cmd.end & kSeq24, "");
    kqtx_print(QTX_INF "%s    DMA reads (%u-%u)%s\n", p, req->win_cmd_done.first & kSeq24, req->win_cmd_done.end & kSeq24,
               outstanding(req->win_cmd_done, cmd, QTX_SEQ_BITS_CMD) ? pending : "");
    kqtx_print(QTX_INF "%s    %s completions(%u-%u)%s\n", p, "P", req->win_packetizer.first & kSeq23,
               req->win_packetizer.end & kSeq23,
               outstanding(req->win_packetizer, packetizer, QTX_SEQ_BITS_PACKETIZER) ? pending : "");
    kqtx_print(QTX_INF "%s    %s completions(%u-%u)%s\n", p, "DP", req->win_depacketizer.first & 0xFFFFu,
               req->win_depacketizer.end & 0xFFFFu, "");
    // Read without the flush lock: the failure paths that dump may hold it. The flush is done
    // once the oldest incomplete record is past its sequence.
    const qtx_flush_state *fs = chan ? chan->flush : nullptr;
    u32 oldest_open = 0;
    if (fs) {
        const u32 o = fs->oldest;
        oldest_open = o != fs->producer ? fs->rec[o % QTX_FLUSH_RECORDS].sequence : fs->sequence + 1;
    }
    const u32 flush_seq = req->win_flush.end;
    kqtx_print(QTX_INF "%s    flushes   (%u)%s\n", p, flush_seq,
               fs && (req->flags & QTX_REQF_SYNC_SET) && (i32)(oldest_open - flush_seq) <= 0 ? pending : "");
    kqtx_print(QTX_INF "%s    %s chunks(%u-%u)\n", p, "JF", req->win_ecc.first, req->win_ecc.end);
    kqtx_print(QTX_INF "%s    %s reports(%u-%u)%s\n", p, "RB", req->win_report.first & kSeq24, req->win_report.end & kSeq24,
               req->win_report.first != req->win_report.end &&
                       qtx_seq_before(reports, req->win_report.end - 1, QTX_SEQ_BITS_REPORT)
                   ? pending
                   : "");
    kqtx_print(QTX_INF "%s    IOC bufs ebo: %d ebf: %d ebi: 0x%x\n", p,
               (req->flags & QTX_REQF_IOC_A) ? slot_or_none(req->ioc_a_slot) : -1,
               (req->flags & QTX_REQF_IOC_B) ? slot_or_none(req->ioc_b_slot) : -1,
               (req->flags & QTX_REQF_IOC_C) ? req->ioc_c_mask : 0u);
    // The channel keeps no gain-control figure per request.
    kqtx_print(QTX_INF "%s    AGC %u.\n", p, 0u);
    if (const auto *slot = static_cast<const qtx_rr_slot *>(req->rr_slot))
        kqtx_print(QTX_INF "%s   retry state %u orange step %u parity step %u.\n", p, slot->state, slot->eq_step,
                   slot->tries);
}
