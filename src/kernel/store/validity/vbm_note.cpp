// The scan's questions to the validity-bitmap notes.
#include "store/validity/vbm_note.h"

#include "devkit/print.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/device.h"
#include "store/io/write.h"
#include "store/log/entries.h"
#include "store/log/log.h"
#include "store/log/scan.h"
#include "store/map/mdtree.h"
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

namespace {

const char kMsgInvalidate[] = QTX_ERR "%s: failed to invalidate VBM metadata: %d\n";

bool on_list(const host_list *link) { return link->next && link->next != link; }

void unlink(host_list *link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link->prev = link;
}

}  // namespace

QTX_API void qtx_vbm_note_remove_leb(qtx_log *log, u16 leb, int) {
    if (leb >= (log->channel->geom.num_erase_blocks & 0xFFFFu))
        return;
    qtx_leb *l = &log->lebs[leb];
    nexora_spin_lock(&log->leb_lock);
    if (on_list(&l->vbm_note.link))
        unlink(&l->vbm_note.link);
    if (log->vbm_writer.cursor_leb == leb)
        log->vbm_writer.cursor_leb = l->next;
    nexora_spin_unlock(&log->leb_lock);
    // The writer's pass that would follow writes notes; none are written yet.
}

QTX_API int qtx_vbm_note_invalidate(qtx_log *log, u16 leb) {
    if (!log->format.persistent_trim || !log->device || !log->device->mdtree || !log->vbm)
        return 0;
    const u64 w = log->vbm->note_packets;
    if (w < 2)
        return 0;
    qtx_invalidate_arg kind;
    kqtx_memset(&kind, 0, sizeof kind);
    u64 delta = 0;
    const int rc = qtx_mdtree_update_range(log->device->mdtree, QTX_NOTE_VBM_BASE + (u64)leb * w, w - 1, 0,
                                           QTX_LRBTREE_TRIM_ALL, &delta, &kind);
    if (rc) {
        kqtx_print(kMsgInvalidate, qtx_log_dev_name(log), rc);
        if (!qtx_state_in_one_of(&log->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR))
            qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
    }
    return rc;
}

QTX_API int qtx_vbm_note_drop(qtx_log *log, u16 leb) {
    if (!log->format.persistent_trim)
        return 0;
    if (int rc = qtx_vbm_note_invalidate(log, leb))
        return rc;
    qtx_leb *l = &log->lebs[leb];
    nexora_spin_lock(&log->leb_lock);
    l->vbm_note.at = qtx_log_addr_make(QTX_LEB_NONE, 0);
    l->vbm_note.persisted_pos = l->vbm_note.prepared_pos = 0;
    nexora_spin_unlock(&log->leb_lock);
    return 0;
}
