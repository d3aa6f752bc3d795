// Command failure records: charging them to requests and flush records, the pads that matter,
// the chips they name, and the LEB's attention.
#include "channel/cmdfail.h"

#include <string.h>

#include "channel/bringup.h"
#include "channel/completion.h"
#include "channel/flush.h"
#include "channel/lebmap.h"
#include "channel/worker.h"

namespace {

// The one controller layout whose failure records name chips: 24 data pads and a parity pad on a
// second-generation controller; its failures of the parity pad are the ones counted.
constexpr u32 kTranslatedDataPads = 24;
constexpr u32 kTranslatedPad = 24;
// Counts are compared in their low 24 bits only.
constexpr u32 kCountMask = 0xFFFFFFu;  // a bank's command count

bool empty(const u8 *pads) {
    for (u32 i = 0; i < QTX_CHIP_BITMAP_BYTES; i++)
        if (pads[i])
            return false;
    return true;
}

// An index past the 480 bits of the set reads as clear instead of reaching beyond the array.
bool bit(const u8 *pads, u32 i) { return i < QTX_CHIP_BITMAP_BYTES * 8 && (pads[i / 8] >> (i % 8) & 1u); }

// Other request types skip the pad filters in qtx_cmd_failure_apply and are charged with the
// record's pads as they came.
bool counts_pads(i32 type) {
    return type == QTX_REQ_ERASE || type == QTX_REQ_APPEND || type == QTX_REQ_PAGE_PROGRAM;
}

}  // namespace

QTX_API int qtx_leb_map_clear_unused(nexora_channel *chan, u16 leb, u8 *pads) {
    const qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, leb);
    const qtx_chan_geom &g = chan->geom;
    if (rec) {
        const u32 planes = g.planes ? g.planes : 1;
        for (u32 bank = 0; bank < QTX_MAX_BANKS; bank++)
            for (u32 plane = 0; plane < planes && plane < QTX_MAX_PLANES; plane++)
                for (u32 pad = 0; pad < g.total_pads && pad < 32; pad++) {
                    // With 25 pads and 2 planes, pad 3 of plane 1 in bank 1 is 3 + 25 x (1 + 2 x
                    // 1) = 78: byte 9, bit 6.
                    const u32 i = pad + g.total_pads * (plane + planes * bank);
                    if (i < QTX_MAX_CHIPS && !(rec->chip_mask[bank][plane] >> pad & 1u))
                        pads[i / 8] &= (u8) ~(1u << (i % 8));
                }
    }
    // A set that was already empty on entry also gives 1.
    return empty(pads) ? 1 : 0;
}

QTX_API int qtx_chan_bank_mask_translate(nexora_channel *chan, const u8 *pads, u8 *out) {
    const qtx_chan_geom &g = chan->geom;
    // This test comes before the clearing of `out`, so a caller must check the result before
    // reading the bitmap.
    if (!chan->second_gen || g.data_pads != kTranslatedDataPads || g.parity_pads != 1)
        return 0;
    memset(out, 0, QTX_CHIP_BITMAP_BYTES);
    const u32 planes = g.planes ? g.planes : 1;
    bool any = false;
    for (u32 bank = 0; bank < g.banks && bank < QTX_MAX_BANKS; bank++)
        for (u32 plane = 0; plane < planes; plane++) {
            const u32 i = qtx_chip_index(g.total_pads, planes, bank, plane, kTranslatedPad);
            if (i < QTX_MAX_CHIPS && bit(pads, i)) {
                out[i / 8] |= (u8)(1u << (i % 8));
                any = true;
            }
        }
    return any ? 1 : 0;
}

// The flag and the poke are set before the kick, so the woken worker finds them. An LEB without
// erase-block information still pokes the selector.
QTX_API void qtx_leb_mark_attention(nexora_channel *chan, u16 leb) {
    if (qtx_eb_info *ei = qtx_chan_eb_info(chan, leb))
        __atomic_fetch_or(&ei->flags, QTX_EBI_GROOM_PENDING, __ATOMIC_SEQ_CST);
    // The groom selector's poke, which the worker hands on.
    __atomic_fetch_or(&chan->sw_flags, QTX_SW_POKE_GSELECT | QTX_SW_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
    qtx_worker_kick(chan);
}

QTX_API void qtx_cmd_failure_apply(nexora_channel *chan, const u8 *pads, pellark_request *req) {
    u8 set[QTX_CHIP_BITMAP_BYTES];
    // The filters clear bits in place, so they work on a copy and the caller's record stays whole.
    memcpy(set, pads, sizeof set);
    // When either filter leaves nothing, the request is not failed at all.
    if (counts_pads(req->type) &&
        (qtx_bank_mask_clear_disabled(chan, set) || qtx_leb_map_clear_unused(chan, req->leb, set)))
        return;
    static_assert(QTX_REQ_STATUS_BYTES >= QTX_CHIP_BITMAP_BYTES, "the pad set fits the status area");
    // The old flags tell whether this is the first failure. If so, the pads are stored and the
    // status becomes -EIO; otherwise the pads are merged in and the earlier status stands.
    if (__atomic_fetch_or(&req->flags, QTX_REQF_FAILED, __ATOMIC_SEQ_CST) & QTX_REQF_FAILED) {
        for (u32 i = 0; i < sizeof set; i++) req->status_area[i] |= set[i];
    } else {
        memcpy(req->status_area, set, sizeof set);
        req->status = -EIO;
    }

    u8 chips[QTX_CHIP_BITMAP_BYTES];
    if (!qtx_chan_bank_mask_translate(chan, set, chips))
        return;
    const qtx_chan_geom &g = chan->geom;
    // Chips are numbered bank by bank. With 25 pads and 2 planes a bank has 50, so chip 74 is
    // counted under bank 1 at index 24.
    const u32 per_bank = g.total_pads * (g.planes ? g.planes : 1);
    qtx_eb_info *ei = qtx_chan_eb_info(chan, req->leb);
    nexora_spin_lock_irqsave(&chan->ecc_count_lock);
    for (u32 chip = 0; chip < QTX_MAX_CHIPS && per_bank; chip++) {
        if (!bit(chips, chip))
            continue;
        // The level is only ever raised. A chip already at this level or above keeps its level and
        // error bit as they are, but its failure is still counted below.
        if (ei && ei->error_level[chip] < QTX_CHIP_LEVEL_CMD_FAILED) {
            ei->error_level[chip] = QTX_CHIP_LEVEL_CMD_FAILED;
            qtx_chip_bitmap_set(ei->chip_errors, chip);
        }
        u8 &count = chan->chip_error_count[chip / per_bank][chip % per_bank];
        // The count stops at 255, since a wrap to 0 would make a failing chip look unused by
        // errors.
        if (count < 255)
            count++;
    }
    nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
    qtx_leb_mark_attention(chan, req->leb);
}

// The lookup takes a count after the request's first value for the bank and up to its end: a
// window of 10 to 13 owns 11, 12 and 13. The result is 1 even when filtering then drops every pad.
QTX_API int qtx_cmd_failure_request(nexora_channel *chan, u32 bank, u32 sequence, const u8 *pads) {
    pellark_request *req = qtx_req_find_ordered_by_bank(chan, bank, sequence);
    if (!req)
        return 0;
    qtx_cmd_failure_apply(chan, pads, req);
    return 1;
}

QTX_API int qtx_cmd_failure_flush(nexora_channel *chan, u32 bank, u32 sequence, const u8 *pads) {
    u8 set[QTX_CHIP_BITMAP_BYTES];
    memcpy(set, pads, sizeof set);
    // Disabled pads can be dropped before the search; the LEB filter has to wait for the matching
    // record, which names the LEB.
    if (qtx_bank_mask_clear_disabled(chan, set))
        return 1;
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return 0;
    nexora_spin_lock_irqsave(&fs->lock);
    // The programs queued and not yet retired; a program's record carries the count its bank
    // gives the program.
    qtx_flush_record *rec = nullptr;
    // The ring is empty when both positions are equal, and the index wraps at its end.
    for (u32 i = fs->oldest; i != fs->next_program; i = (i + 1) % QTX_FLUSH_RECORDS) {
        qtx_flush_record &r = fs->rec[i];
        if (r.bank == bank && !((r.tag ^ sequence) & kCountMask)) {
            rec = &r;
            break;
        }
    }
    if (!rec) {
        nexora_spin_unlock_irqrestore(&fs->lock);
        return 0;
    }
    // If the LEB uses none of the pads left, the program is not marked failed, yet the record
    // counts as handled.
    if (!qtx_leb_map_clear_unused(chan, rec->leb, set)) {
        // Later failures of the same program only add pads; failure_word keeps the count from the
        // first.
        if (rec->failed) {
            for (u32 i = 0; i < sizeof set; i++) rec->failure_pads[i] |= set[i];
        } else {
            rec->failed = 1;
            memcpy(rec->failure_pads, set, sizeof set);
            rec->failure_word = sequence;
        }
    }
    nexora_spin_unlock_irqrestore(&fs->lock);
    return 1;
}
