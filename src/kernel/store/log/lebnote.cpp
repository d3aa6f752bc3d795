// The LEB-ready note.
#include "store/log/lebnote.h"

#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/util.h"
#include "store/log/entries.h"

namespace {

void put_u32(u8 *p, u32 v) {
    for (u32 i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

}  // namespace

QTX_API void qtx_leb_ready_note_fill(nexora_channel *chan, u16 leb, int erased_again, u8 *n) {
    kqtx_memset(n, 0, QTX_LEB_NOTE_BYTES);
    const u64 a = QTX_NOTE_LEB_READY_BASE + leb;
    n[0] = QTX_LOG_ENTRY_NOTE;
    n[1] = (u8)(a >> 48);
    n[2] = (u8)(a >> 32);
    n[3] = (u8)(a >> 40);
    put_u32(n + 4, (u32)a);
    const qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    if (ei) {
        put_u32(n + QTX_LEB_NOTE_COUNT_OFFSET, ei->erase_count + (erased_again ? 1u : 0u));
        put_u32(n + QTX_LEB_NOTE_TIME_OFFSET, ei->write_time);
    }
    const qtx_lebmap_record *m = qtx_lebmap_get_record(chan, leb);
    if (m)
        for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
            put_u32(n + QTX_LEB_NOTE_BANKS_OFFSET + 8 * b, m->usable_mask[b]);
            put_u32(n + QTX_LEB_NOTE_BANKS_OFFSET + 8 * b + 4, m->usable_mask[b]);
        }
}

QTX_API int qtx_leb_write_ready_note(const qtx_note_ctx *note, u16 leb, int erased_again, u32 options) {
    u8 n[QTX_LEB_NOTE_BYTES];
    qtx_leb_ready_note_fill(note->chan, leb, erased_again, n);
    // The store's own tracking of the newest note of each LEB comes with the reclaim that reads
    // it back; format, the only writer yet, tracks nothing.
    return qtx_ll_append_note(note, n, sizeof n, options, nullptr, nullptr);
}
