// Detach: stops a device, writes its metadata checkpoint when it fits and tears down in reverse
// what attach built; a forced detach aborts an attach in progress. And the detach check.
#include "store/device/internal.h"

#include "adapter/layer.h"
#include "agents/destage/destager.h"
#include "agents/defrag/defrag.h"
#include "agents/groom/gc.h"
#include "agents/scanner/scanner.h"
#include "channel/builders.h"
#include "control/ddinfo/ddinfo.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "scsi/scsi.h"
#include "store/bfile/bfile.h"
#include "store/device/checkpoint_room.h"
#include "store/params/pps.h"
#include "store/validity/vbm_note.h"
#include "store/vsu/vsu.h"
#include "store/log/inflight.h"

namespace {

using namespace qtx_dev;

const char kMsgNoQuiesce[] = QTX_ERR "%s: Unable to transition log into quiescing\n";
const char kMsgNoStop[] = QTX_ERR "%s: Unable to transition log into stopped\n";

constexpr u32 kBarrierCheckpoint = 4;
constexpr u32 kBarrierFinal = 8;

bool attach_in_progress_state(u32 s) {
    return s == QTX_CLIENT_ATTACHING || s == QTX_CLIENT_SCANNING_METADATA || s == QTX_CLIENT_SCANNING_DATA;
}

// Aborts the attach that has not returned yet: 1 when the attach failed and released everything
// (the record is gone), 0 when it succeeded and the detach goes on.
int abort_attach(qtx_device *dev, nexora_channel *chan) {
    qtx_state *cs = &chan->client_state;
    nexora_spin_lock_irqsave(&cs->lock);
    u32 s = __atomic_load_n(&cs->state, __ATOMIC_SEQ_CST);
    if (attach_in_progress_state(s)) {
        __atomic_store_n(&cs->state, (u32)QTX_CLIENT_ABORT_ATTACH, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&cs->cv);
    }
    // The aborted attach fails at its next client-state transition; one that got past its last
    // one ends by itself. Either way the record is read only while the attach has not released
    // it: a failed attach sets DETACHED before it frees the record, a good one leaves ATTACHED.
    for (;;) {
        s = __atomic_load_n(&cs->state, __ATOMIC_SEQ_CST);
        if (s == QTX_CLIENT_DETACHED) {
            nexora_spin_unlock_irqrestore(&cs->lock);
            return 1;
        }
        if (s != QTX_CLIENT_ABORT_ATTACH && !attach_in_progress_state(s) && !kqtx_test_bit(kBitAttachRunning, &dev->flags))
            break;
        nexora_condvar_wait(&cs->cv, &cs->lock);
    }
    nexora_spin_unlock_irqrestore(&cs->lock);
    return 0;
}

// A failed channel lets go of its requests on its worker, and their completions still update the
// forward map, the in-flight table, the statistics and the log (a metadata block write that
// failed fails it): none of those may go before the last one.
void wait_for_completions(qtx_device *dev) {
    qtx_log *log = &dev->log;
    for (;;) {
        nexora_spin_lock(&dev->stats_lock);
        const bool io = dev->stats.reads_in_flight || dev->stats.writes_in_flight;
        nexora_spin_unlock(&dev->stats_lock);
        if (!io && !__atomic_load_n(&log->mblk_writes, __ATOMIC_SEQ_CST) &&
            !qtx_inflight_find_overlap(&log->inflight, 0, ~0ull, nullptr))
            return;
        kqtx_msleep(1);
    }
}

}  // namespace

namespace qtx_dev {

void drop_fail_hold(qtx_device *dev, bool fail_thread) {
    if (!fail_thread)
        return;
    nexora_spin_lock(&qtx_attach_lk);
    __atomic_sub_fetch(&dev->fail_detach_threads, 1u, __ATOMIC_SEQ_CST);
    nexora_condvar_broadcast(&qtx_attach_cv);
    nexora_spin_unlock(&qtx_attach_lk);
}

int detach(qtx_device *dev, u32 options, bool claimed, bool fail_thread) {
    // A log without its channel was torn down already, by a failed attach.
    nexora_channel *chan = __atomic_load_n(&dev->log.channel, __ATOMIC_SEQ_CST);
    if (!chan) {
        if (claimed)
            kqtx_clear_bit(kBitDetaching, &dev->flags);
        drop_fail_hold(dev, fail_thread);
        return 0;
    }
    const char *name = qtx_device_get_bus_name(dev);
    const bool force = options & QTX_DETACH_FORCE;

    // 1.
    if (state_of(&chan->client_state) == QTX_CLIENT_DETACHED) {
        if (claimed)
            kqtx_clear_bit(kBitDetaching, &dev->flags);
        drop_fail_hold(dev, fail_thread);
        return 0;
    }
    // 2.
    if (!force && __atomic_load_n(&dev->open_count, __ATOMIC_SEQ_CST)) {
        if (claimed)
            kqtx_clear_bit(kBitDetaching, &dev->flags);
        drop_fail_hold(dev, fail_thread);
        return -EBUSY;
    }
    if (!claimed && kqtx_test_and_set_bit(kBitDetaching, &dev->flags)) {
        drop_fail_hold(dev, fail_thread);
        return -EBUSY;
    }
    if (force)
        dev->forced = 1;

    // 3. The attach that is still running releases everything itself when it fails.
    if (kqtx_test_bit(kBitAttachRunning, &dev->flags) && abort_attach(dev, chan)) {
        drop_fail_hold(dev, fail_thread);
        return 0;
    }

    // 4. The SCSI logical unit goes first, so that no command reaches the device any more; its
    // stop ends every command it still holds.
    if (kqtx_test_bit(kBitLuStarted, &dev->flags))
        qtx_scsi_dev_lu_stop(dev);
    // Its readers look at the agents and the map, which go below.
    qtx_dev_info_remove(dev);
    set_state(&chan->client_state, QTX_CLIENT_DETACHING);
    qtx_log *log = &dev->log;

    // 5.
    bool checkpoint = false;
    if (state_of(&dev->state) != QTX_DEV_UNRECOVERABLE_ERROR && state_of(&log->state) == QTX_LOG_RUNNING &&
        !(options & QTX_DETACH_SKIP_CHECKPOINT)) {
        set_state(&dev->state, QTX_DEV_QUIESCING_DATA_CHANNEL);
        checkpoint = checkpoint_room(dev);
    }

    // 6.
    qtx_blk_file_close_all(dev);

    // 7. The scan selector, the scanner, the defragmenter and the groomer stop between the two
    // transitions, and in cache format the destager after them.
    if (log->channel) {
        if (!qtx_transition_state(&log->state, QTX_LOG_AGENTS_QUIESCING, 2, (u32)QTX_LOG_RUNNING,
                                  (u32)QTX_LOG_COMPACTING))
            kqtx_print(kMsgNoQuiesce, name);
        qtx_scan_selector_stop(log);
        qtx_scanner_stop(log);
        qtx_defragger_stop(log);
        qtx_defrag_selector_stop(log);
        qtx_gc_halt(log);
        qtx_destager_stop(log);
        // The groomer wrote the last notes: they complete before the checkpoint saves the map.
        qtx_vbm_note_stop(log);
        if (!qtx_transition_state(&log->state, QTX_LOG_AGENTS_STOPPED, 1, (u32)QTX_LOG_AGENTS_QUIESCING))
            kqtx_print(kMsgNoStop, name);
    }

    // 8.
    qtx_vsu_table_free(dev);
    qtx_pps_destroy(dev);

    // 9. A checkpoint that fails is reported where it is written; the next attach rescans.
    if (checkpoint) {
        qtx_ll_barrier(&log->note, kBarrierCheckpoint);
        set_state(&dev->state, QTX_DEV_CHECKPOINTING_METADATA);
        write_checkpoint(dev);
        set_state(&dev->state, QTX_DEV_QUIESCING_METADATA_CHANNEL);
        qtx_ll_barrier(&log->note, kBarrierCheckpoint);
        set_state(&dev->state, QTX_DEV_STOPPED);
    }

    // 10. The groom control and the VBM note writer go with the forward map.
    if (log->channel)
        qtx_ll_barrier(&log->note, kBarrierFinal);
    wait_for_completions(dev);
    destroy_map(dev);
    qtx_chan_set_client(chan, nullptr, nullptr);
    chan->client = nullptr;
    qtx_destage_free_buffer(log);
    qtx_defrag_destroy(log);
    qtx_gc_free(log);
    qtx_log_destroy(log);
    if (dev->lebs)
        qtx_leb_array_free(chan, &dev->lebs);

    // 11.
    nexora_destroy_spin(&dev->stats_lock);
    nexora_destroy_spin(&dev->istats_lock);
    nexora_mutex_destroy(&dev->pps_lock);
    nexora_spin_lock(&qtx_attach_lk);
    list_unlink(dev);
    nexora_spin_unlock(&qtx_attach_lk);
    destroy_state(&dev->state);
    // The detaching bit stays set on the record until it is freed: a failure thread still
    // holding it must find the device's detach taken, not start another on what is left.
    __atomic_store_n(&chan->client_device, (qtx_device *)nullptr, __ATOMIC_RELEASE);
    drop_fail_hold(dev, fail_thread);
    free_record(dev);

    // 12. The channel is free before the client state says so: whoever wakes on DETACHED may
    // attach or format it at once.
    release_channel(chan);
    set_state(&chan->client_state, QTX_CLIENT_DETACHED);
    return 0;
}

}  // namespace qtx_dev

QTX_API int qtx_detach(qtx_device *dev, u32 options) {
    return dev ? qtx_dev::detach(dev, options, false, false) : -EINVAL;
}

QTX_API int qtx_device_can_detach(qtx_device *dev, int *can) {
    if (can)
        *can = 0;
    if (!dev)
        return -EINVAL;
    if (__atomic_load_n(&dev->open_count, __ATOMIC_SEQ_CST) || kqtx_test_bit(qtx_dev::kBitDetaching, &dev->flags))
        return -EBUSY;
    if (can)
        *can = 1;
    return 0;
}
