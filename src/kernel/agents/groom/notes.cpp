// What the groomer does with the store's own packets: the regions that tell which copies join
// into one run, and the validity-bitmap notes, which are written afresh instead of copied.
#include "agents/groom/groomer.h"
#include "devkit/print.h"
#include "store/log/entries.h"
#include "store/log/log.h"
#include "store/validity/vbm.h"
#include "store/validity/vbm_note.h"

namespace {

// Searched in order for the first entry whose type is 0 or the packet's, and whose LBAs hold the
// packet's; the last entry takes whatever the others do not.
const qtx_groom_region kRegions[] = {
    {0x90, 0x87, 0, 1ull << 48},
    {0xA0, 0x07, QTX_NOTE_PARAM_BASE, QTX_NOTE_PARAM_END},
    {0xA0, 0x07, QTX_NOTE_VSU_BASE, QTX_NOTE_VSU_END},
    {0xA0, 0x05, QTX_NOTE_VBM_BASE, QTX_NOTE_VBM_END},
    {0, 0, 0, 0xFFFFFFFFFFFFFFull},
};
constexpr u32 kRegionCount = sizeof kRegions / sizeof kRegions[0];

const char kMsgPartial[] = QTX_ERR "%s: partial bitmap %lu-%lu overwrite, %lu front, %lu invalid\n";

// A note is written whole, so a write of the note's addresses in flight that covers only a part of
// them is no note write of ours: it is told, with the ring, before the fresh note goes out.
void check_partial(qtx_groomer *g, u64 first, u64 count) {
    u64 off = 0;
    const u64 len = qtx_inflight_find_overlap(&g->log->inflight, first, count, &off);
    if (!len || (off == 0 && len == count))
        return;
    kqtx_print(kMsgPartial, qtx_log_dev_name(g->log), (unsigned long)first, (unsigned long)(first + count - 1),
               (unsigned long)off, (unsigned long)len);
    qtx_groomer_dump(g);
}

}  // namespace

QTX_API const qtx_groom_region *qtx_groomer_region_of(u8 opcode, u64 lba) {
    const u8 type = opcode & 0xF0;
    for (u32 i = 0; i + 1 < kRegionCount; i++) {
        const qtx_groom_region &r = kRegions[i];
        if ((r.type == 0 || r.type == type) && lba >= r.first && lba < r.end)
            return &r;
    }
    return &kRegions[kRegionCount - 1];
}

QTX_API bool qtx_groomer_joins(u8 opcode_a, u64 lba_a, u8 opcode_b, u64 lba_b) {
    const qtx_groom_region *r = qtx_groomer_region_of(opcode_a, lba_a);
    return opcode_a == opcode_b && (r->flags & QTX_GROOM_REGION_JOIN) && lba_b == lba_a + 1 &&
           qtx_groomer_region_of(opcode_b, lba_b) == r;
}

QTX_API bool qtx_groomer_vbm_note_replaced(qtx_groomer *g, u64 lba) {
    qtx_log *log = g->log;
    if (!qtx_note_is_vbm(lba) || !log->format.persistent_trim || !log->vbm || log->vbm->note_packets < 2)
        return false;
    const u64 of = (lba - QTX_NOTE_VBM_BASE) / log->vbm->note_packets;
    // A LEB's own note goes with it when it is reclaimed; it is copied like data until then.
    if (of >= (log->channel->geom.num_erase_blocks & 0xFFFFu) || of == g->leb)
        return false;
    // The packets of one note follow one another: the note is written once for all of them.
    if (g->vbm_note_groomed != g->leb || g->vbm_note_leb != of) {
        g->vbm_note_groomed = g->leb;
        g->vbm_note_leb = (u16)of;
        check_partial(g, QTX_NOTE_VBM_BASE + of * log->vbm->note_packets, log->vbm->note_packets - 1);
        g->vbm_note_written = qtx_vbm_note_refresh(log, (u16)of) == 0;
    }
    return g->vbm_note_written;
}
