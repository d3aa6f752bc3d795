// The scan's questions to the validity-bitmap notes.
#include "store/validity/vbm_note.h"

#include "store/log/log.h"
#include "store/log/scan.h"
#include "store/validity/vbm.h"

QTX_API u64 qtx_vbm_seq_position(qtx_log *log, u16 leb, u32 packet) {
    nexora_spin_lock(&log->leb_lock);
    const u64 seq = log->lebs[leb].sequence;
    nexora_spin_unlock(&log->leb_lock);
    return (seq & ((1ull << 40) - 1)) << 24 | (packet & 0xFFFFFFu);
}

QTX_API int qtx_vbm_note_test(qtx_log_scan_cursor *cursor, u32 offset) {
    const qtx_vbm_note_cursor &c = cursor->vbm;
    if (!c.loaded || c.scratch_leb == QTX_LEB_NONE)
        return 1;
    qtx_log *log = cursor->reader->log;
    const u32 h = log->sizes.header_bytes, p = log->sizes.packet_size;
    if (offset < h || !p)
        return 0;
    return qtx_vbm_test_bit(log, c.scratch_leb, (offset - h) / p);
}

QTX_API bool qtx_vbm_is_older(qtx_log *log, u64 position) {
    if (!log->format.persistent_trim)
        return false;
    nexora_spin_lock(&log->leb_lock);
    const host_list *first = log->vbm_writer.notes.next;
    bool older = true;
    if (first && first != &log->vbm_writer.notes) {
        const qtx_leb *l = reinterpret_cast<const qtx_leb *>(reinterpret_cast<const u8 *>(first) -
                                                             __builtin_offsetof(qtx_leb, vbm_note.link));
        older = l->vbm_note.persisted_pos < position;
    }
    nexora_spin_unlock(&log->leb_lock);
    return older;
}
