// Reclaim of an emptied LEB. Around its erase the log gets an erase note before (carrying the
// erase count and the map record's chip masks) and one after, so that the next attach tells an
// erase a power cut cut off: that LEB is taken for corrupt and erased again with its count
// restored. The LEB under reclaim is also named in every EB header opened meanwhile, for a cut
// that comes before the first note reaches the flash of a LEB the scan looks at.
#include "store/log/reclaim.h"

#include "channel/builders.h"
#include "channel/cmdfail.h"
#include "channel/lebmap.h"
#include "channel/mediaevt/mel.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/ktime.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/log/lebnote.h"
#include "store/log/log.h"
#include "store/validity/vbm_note.h"

namespace {

const char kMsgUnlink[] = QTX_ERR "%s: unable to unlink LEB. leaving it in never-never land\n";
const char kMsgEraseNote1[] = QTX_INF "%s: Unable to write admin data (EN 1) for EB %4u\n";
const char kMsgVbmDrop[] = QTX_INF "%s: unable to invalidate vbm for reclaimed EB %d (%d)\n";
const char kMsgNoErase[] = QTX_INF "%s: Unable to allocate erase request for EB %d\n";
const char kMsgEraseNote2[] = QTX_INF "%s: Unable to write admin data (EN 2) for EB %4u\n";
const char kMsgReadyNote[] = QTX_INF "%s: Unable to write admin data (LR 3) for EB %4u\n";
const char kMsgBadTransition[] = QTX_INF "%s: invalid state transition from %s->QTX_LEB_FUNC_ERASED\n";

u32 chips_per_bank(const nexora_channel *chan) {
    const u32 planes = chan->geom.planes ? chan->geom.planes : 1;
    return chan->geom.total_pads * planes;
}

// Raises one element's error level, marks it for the map's error step and counts it.
void mark_element(nexora_channel *chan, qtx_eb_info *ei, u32 chip, u8 level) {
    const u32 per_bank = chips_per_bank(chan);
    if (!per_bank || chip >= QTX_MAX_CHIPS)
        return;
    const u32 bank = chip / per_bank, element = chip % per_bank;
    if (bank >= QTX_MAX_BANKS || element >= QTX_MAX_CHIPS_PER_BANK)
        return;
    nexora_spin_lock_irqsave(&chan->ecc_count_lock);
    if (ei->error_level[chip] < level)
        ei->error_level[chip] = level;
    qtx_chip_bitmap_set(ei->chip_errors, chip);
    if (chan->chip_error_count[bank][element] < 255)
        chan->chip_error_count[bank][element]++;
    nexora_spin_unlock_irqrestore(&chan->ecc_count_lock);
}

// The banks whose reads of the LEB failed, as a mask; their counts go with it.
u32 take_read_failed_banks(nexora_channel *chan, u16 leb) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    u32 banks = 0;
    if (!ei)
        return 0;
    for (u32 b = 0; b < chan->geom.banks && b < QTX_MAX_BANKS; b++)
        if (__atomic_exchange_n(&ei->read_failures[b], 0u, __ATOMIC_SEQ_CST))
            banks |= 1u << b;
    return banks;
}

// Every element of those banks is marked for the map's error step. The erase clears the LEB's
// error marks, so they are made once it is done; marked before it, they would never reach the
// map.
void mark_banks(nexora_channel *chan, u16 leb, u32 banks) {
    qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    const u32 per_bank = chips_per_bank(chan);
    if (!ei || !per_bank)
        return;
    for (u32 b = 0; b < QTX_MAX_BANKS; b++)
        if (banks & (1u << b))
            for (u32 e = 0; e < per_bank; e++)
                mark_element(chan, ei, b * per_bank + e, (u8)QTX_RECLAIM_READ_FAILED_LEVEL);
}

// The elements an erase's status names failed, in the bank layout: 1 when there are any.
bool erase_failures(nexora_channel *chan, int erase_rc, const u8 *status, u8 *failed) {
    kqtx_memset(failed, 0, QTX_CHIP_BITMAP_BYTES);
    if (!erase_rc)
        return false;
    u8 translated[QTX_CHIP_BITMAP_BYTES];
    if (qtx_chan_bank_mask_translate(chan, status, translated))
        kqtx_memcpy(failed, translated, sizeof translated);
    else
        kqtx_memcpy(failed, status, QTX_CHIP_BITMAP_BYTES);
    for (u32 i = 0; i < QTX_CHIP_BITMAP_BYTES; i++)
        if (failed[i])
            return true;
    return false;
}

// The map's error step: positive when the LEB stays usable, 0 when it was retired, negative on
// failure. A channel whose map keeps no record of the LEB has nothing to apply.
int apply_errors(nexora_channel *chan, u16 leb) {
    if (!chan->lebmap || !qtx_lebmap_get_record(chan, leb))
        return 1;
    return qtx_leb_retire(chan, leb);
}

// A LEB-ready note that lay in the LEB being erased is gone with it: no LEB keeps it as its
// newest, so that no later note clears a bit of whatever the erased LEB holds next.
void forget_notes_in(qtx_log *log, u16 erased) {
    const u32 lebs = log->channel->geom.num_erase_blocks & 0xFFFFu;
    for (u32 i = 0; i < lebs; i++) {
        qtx_leb *l = &log->lebs[i];
        qtx_log_position pos = __atomic_load_n(&l->note_pos, __ATOMIC_SEQ_CST);
        if (pos != QTX_LOG_POSITION_NONE && pos >= QTX_LOG_POSITION_BASE && qtx_log_position_leb(log, pos) == erased)
            __atomic_compare_exchange_n(&l->note_pos, &pos, QTX_LOG_POSITION_NONE, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
    }
}

void set_reclaim_leb(qtx_log *log, u16 n) {
    nexora_spin_lock(&log->leb_lock);
    log->reclaim_leb = n;
    nexora_spin_unlock(&log->leb_lock);
}

}  // namespace

QTX_API void qtx_leb_reclaim(qtx_log *log, u16 n) {
    if (!qtx_leb_is_valid(log, n))
        return;
    qtx_leb *l = &log->lebs[n];
    nexora_channel *chan = log->channel;
    const char *name = qtx_log_dev_name(log);

    // 1. Reads still in flight and note writes of the LEB finish before the erase.
    qtx_vbm_note_remove_leb(log, n, 1);
    while (__atomic_load_n(&l->in_use, __ATOMIC_SEQ_CST))
        kqtx_msleep(1);
    // 2. 3.
    qtx_leb_release_hold(log, n);
    if (qtx_log_unlink_leb(log, n)) {
        kqtx_print(kMsgUnlink, name);
        qtx_leb_set_func_state(l, QTX_LEB_FUNC_UNKNOWN);
        qtx_leb_set_proc_state(l, QTX_LEB_PROC_BRICK);
        qtx_leb_set_func_state(l, QTX_LEB_FUNC_RETIRED);
        return;
    }
    // 4. 5. 6.
    const u32 read_failed = take_read_failed_banks(chan, n);
    set_reclaim_leb(log, n);
    if (qtx_leb_erase_note_write(&log->note, n, 1, QTX_ERASE_NOTE_STARTED_OPTIONS)) {
        kqtx_print(kMsgEraseNote1, name, (unsigned)n);
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return;
    }
    // 7.
    if (int rc = qtx_vbm_note_drop(log, n)) {
        kqtx_print(kMsgVbmDrop, name, (int)n, rc);
        return;
    }
    // 8. A failed erase goes on: its status names the elements that failed.
    forget_notes_in(log, n);
    u8 status[QTX_REQ_STATUS_BYTES];
    const int erase_rc = qtx_ll_erase_leb(chan, n, status, 0);
    if (erase_rc == -ENOMEM) {
        kqtx_print(kMsgNoErase, name, (int)n);
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return;
    }
    // 9.
    set_reclaim_leb(log, QTX_LEB_NONE);
    if (qtx_leb_erase_note_write(&log->note, n, 0, QTX_LEB_NOTE_OPTIONS)) {
        kqtx_print(kMsgEraseNote2, name, (unsigned)n);
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return;
    }
    // 10. Positive: the LEB stays usable; 0: the map retired it.
    mark_banks(chan, n, read_failed);
    int usable = apply_errors(chan, n);
    if (usable < 0)
        return;
    u8 failed[QTX_CHIP_BITMAP_BYTES];
    if (usable > 0 && erase_failures(chan, erase_rc, status, failed)) {
        if (qtx_eb_info *ei = qtx_chan_eb_info(chan, n))
            for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++)
                if (failed[chip / 8] & (1u << (chip % 8)))
                    mark_element(chan, ei, chip, (u8)QTX_RECLAIM_ERASE_FAILED_LEVEL);
        usable = apply_errors(chan, n);
        if (usable < 0)
            return;
    }
    // 11.
    if (qtx_leb_write_ready_note(&log->note, n, 0, QTX_LEB_NOTE_OPTIONS)) {
        kqtx_print(kMsgReadyNote, name, (unsigned)n);
        qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        return;
    }
    // 12.
    if (usable > 0) {
        if (!qtx_leb_func_transition(l, log, QTX_LEB_FUNC_ERASED, 2, (u32)QTX_LEB_FUNC_CLOSED,
                                     (u32)QTX_LEB_FUNC_CORRUPT)) {
            kqtx_print(kMsgBadTransition, name, QTX_STATE_NAME(qtx_leb_func_state_names, qtx_leb_func_state(l)));
            qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
            return;
        }
        nexora_spin_lock(&log->leb_lock);
        // The info text and watchers read the count without the lock.
        __atomic_add_fetch(&log->reclaimed_count, 1u, __ATOMIC_SEQ_CST);
        log->reclaimed_bytes += qtx_chan_leb_pages(chan, n);
        nexora_spin_unlock(&log->leb_lock);
        qtx_leb_reset_stats(chan, n);
        qtx_log_link_erased_leb(log, n);
    } else {
        qtx_leb_set_func_state(l, QTX_LEB_FUNC_RETIRED);
    }
    // 13.
    if (qtx_eb_info *ei = qtx_chan_eb_info(chan, n))
        ei->word_a = 0;
    nexora_spin_lock(&log->leb_lock);
    qtx_log_check_reserve(log);
    nexora_spin_unlock(&log->leb_lock);
}
