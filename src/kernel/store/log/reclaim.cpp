// Reclaim of an emptied LEB. The erase notes around the erase, the LEB's validity-bitmap note and
// the erase-block map's error step are not part of the driver yet: a power cut during the erase
// leaves a LEB the next attach finds unreadable and treats as corrupt, which loses nothing, since
// no packet of it was valid.
#include "store/log/reclaim.h"

#include "channel/builders.h"
#include "channel/record.h"
#include "devkit/ktime.h"
#include "devkit/print.h"
#include "store/log/lebnote.h"
#include "store/log/log.h"

namespace {

const char kMsgUnlink[] = QTX_ERR "%s: unable to unlink LEB. leaving it in never-never land\n";
const char kMsgNoErase[] = QTX_INF "%s: Unable to allocate erase request for EB %d\n";
const char kMsgReadyNote[] = QTX_INF "%s: Unable to write admin data (LR 3) for EB %4u\n";
const char kMsgBadTransition[] = QTX_INF "%s: invalid state transition from %s->QTX_LEB_FUNC_ERASED\n";

constexpr u32 kReadyNoteOptions = 18;

}  // namespace

QTX_API void qtx_leb_reclaim(qtx_log *log, u16 n) {
    if (!qtx_leb_is_valid(log, n))
        return;
    qtx_leb *l = &log->lebs[n];
    const char *name = qtx_log_dev_name(log);
    // Reads still in flight finish before the erase.
    while (__atomic_load_n(&l->in_use, __ATOMIC_SEQ_CST))
        kqtx_msleep(1);
    qtx_leb_release_hold(log, n);
    if (qtx_log_unlink_leb(log, n)) {
        kqtx_print(kMsgUnlink, name);
        qtx_leb_set_func_state(l, QTX_LEB_FUNC_UNKNOWN);
        qtx_leb_set_proc_state(l, QTX_LEB_PROC_BRICK);
        qtx_leb_set_func_state(l, QTX_LEB_FUNC_RETIRED);
        return;
    }
    nexora_spin_lock(&log->leb_lock);
    log->reclaim_leb = n;
    nexora_spin_unlock(&log->leb_lock);
    const int rc = qtx_ll_erase_leb(log->channel, n, nullptr, 0);
    nexora_spin_lock(&log->leb_lock);
    log->reclaim_leb = QTX_LEB_NONE;
    nexora_spin_unlock(&log->leb_lock);
    if (rc == -ENOMEM) {
        kqtx_print(kMsgNoErase, name, (int)n);
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return;
    }
    if (qtx_leb_write_ready_note(&log->note, n, 0, kReadyNoteOptions)) {
        kqtx_print(kMsgReadyNote, name, (unsigned)n);
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return;
    }
    if (!qtx_leb_func_transition(l, log, QTX_LEB_FUNC_ERASED, 2, (u32)QTX_LEB_FUNC_CLOSED, (u32)QTX_LEB_FUNC_CORRUPT)) {
        kqtx_print(kMsgBadTransition, name, QTX_STATE_NAME(qtx_leb_func_state_names, qtx_leb_func_state(l)));
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return;
    }
    nexora_spin_lock(&log->leb_lock);
    log->reclaimed_count++;
    log->reclaimed_bytes += qtx_chan_leb_pages(log->channel, n);
    nexora_spin_unlock(&log->leb_lock);
    qtx_log_link_erased_leb(log, n);
    nexora_spin_lock(&log->leb_lock);
    qtx_log_check_reserve(log);
    nexora_spin_unlock(&log->leb_lock);
}
