// Channel start and stop.
#include "adapter/chan_start.h"

#include "adapter/lifetime/lifetime.h"
#include "adapter/monitor/monitor.h"
#include "adapter/probe.h"
#include "adapter/sysmon.h"

#include <string.h>

#include "channel/bch.h"
#include "channel/bringup.h"
#include "channel/completion.h"
#include "channel/ecc.h"
#include "channel/fail.h"
#include "channel/flush.h"
#include "channel/hw.h"
#include "channel/issue.h"
#include "channel/lebio.h"
#include "channel/lebmap.h"
#include "channel/mapstore/mapstore.h"
#include "channel/packetize.h"
#include "channel/service.h"
#include "channel/upgrade/upgrade.h"
#include "channel/worker.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {

const char kMsgPoolFailed[] = QTX_ERR "%s: pellark_initialize_request_allocator failed\n";
const char kMsgNoLebMap[] = QTX_ERR "%s MINIMAL MODE DRIVER: Failed to create LEB map\n";
const char kMsgUnexpectedState[] = QTX_ERR "%s: channel in unexpected state during startup.\n";
const char kMsgFailedStartup[] = QTX_ERR "%s: channel failed during startup.\n";
const char kMsgEccBypass[] = QTX_INF "%s: ECC bypass mode, disabling LEB map and attach.\n";
const char kMsgNoWorker[] = QTX_ERR "%s: cannot start the worker thread (%d)\n";
const char kMsgWorkerStuck[] = QTX_ERR "%s: Timed out waiting for WORKER1 to exit\n";
const char kMsgRingsKept[] = QTX_ERR "%s: rings cannot be given to the controller again, channel stays down\n";
const char kMsgDrainGaveUp[] = QTX_ERR "%s: work still outstanding after the drain, channel not shut down\n";
const char kMsgStopGaveUp[] = QTX_ERR "%s: work still outstanding after the drain, stopping the channel anyway\n";
const char kMsgReconfigureFailed[] = QTX_ERR "%s: channel reconfiguration failed (%d), channel stays down\n";

constexpr u32 kNoState = 0xFFFFFFFFu;
// Polls that fail and complete what a stopped channel still holds: one fails, the next completes.
constexpr u32 kFinishPolls = 8;
constexpr u32 kAllSources = 0xFFFFFFFFu;

void sw_set(nexora_channel *chan, u32 bits) { __atomic_or_fetch(&chan->sw_flags, bits, __ATOMIC_SEQ_CST); }
void sw_clear(nexora_channel *chan, u32 bits) { __atomic_and_fetch(&chan->sw_flags, ~bits, __ATOMIC_SEQ_CST); }
bool sw_test(const nexora_channel *chan, u32 bits) { return __atomic_load_n(&chan->sw_flags, __ATOMIC_SEQ_CST) & bits; }

u32 chan_state(const nexora_channel *chan) { return __atomic_load_n(&chan->chan_state.state, __ATOMIC_ACQUIRE); }

bool is_master(const nexora_channel *chan) { return !chan->master || chan->master == chan; }

// Minimal mode is the device's decision; the channel shows it in its state.
bool minimal_mode(const nexora_channel *chan) { return chan_state(chan) == NEXORA_CHANNEL_MINIMAL_MODE; }

u32 round_up8(u64 v) { return (u32)((v + 7) & ~7ull); }

// The three buffer sets of the request pool, sized from the channel's geometry.
int ioc_sets_alloc(nexora_channel *chan) {
    qtx_req_pool *pool = chan->req_pool;
    const qtx_chan_geom &g = chan->geom;
    const u32 raw = g.ecc_chunk_size_raw;
    if (!raw)
        return -EINVAL;
    const u64 a = (u64)raw * ((QTX_EBHDR_RECORD_BYTES + raw - 1) / raw) + g.ecc_chunk_size;
    const u64 c = round_up8((u64)g.page_size * 15 / 100 + 8184);
    if (a > 0xFFFFFFFFull)
        return -EINVAL;
    kqtx_pci_dev *pci = nexora_nand_get_pci_dev(chan->device);
    int rc = qtx_ioc_alloc(&pool->ioc[QTX_IOC_SET_A], QTX_IOC_A_COUNT, (u32)a, pci, chan->device, nullptr);
    if (!rc)
        rc = qtx_ioc_alloc(&pool->ioc[QTX_IOC_SET_B], QTX_IOC_B_COUNT, QTX_IOC_B_BYTES, pci, chan->device, nullptr);
    if (!rc)
        rc = qtx_ioc_alloc(&pool->ioc[QTX_IOC_SET_C], QTX_IOC_C_COUNT, (u32)c, pci, chan->device, nullptr);
    return rc;
}

// Ends the deferral of failures that bring-up switched on, and carries out a failure that came
// meanwhile: QTX_ERR_CHAN_FAILED then.
int end_failure_deferral(nexora_channel *chan) { return qtx_chan_fail_deferral_end(chan) ? QTX_ERR_CHAN_FAILED : 0; }

bool worker_exited(const nexora_channel *chan) { return sw_test(chan, QTX_SW_WORKER_EXITED); }

// Kicks the worker until it sees its stop bit and leaves, in waits of 100 ms: false when it never
// did (logged when asked).
bool wait_worker_exit(nexora_channel *chan, bool report) {
    qtx_worker *w = chan->worker;
    if (!w)
        return true;
    for (u32 round = 0; round < QTX_WORKER_EXIT_KICKS && !worker_exited(chan); round++) {
        qtx_worker_kick(chan);
        nexora_spin_lock_irqsave(&w->exit_lock);
        while (!worker_exited(chan))
            if (!nexora_condvar_timedwait(&w->exit_cv, &w->exit_lock, QTX_WORKER_EXIT_WAIT_USEC))
                break;
        nexora_spin_unlock_irqrestore(&w->exit_lock);
    }
    // Decided under the exit lock: the worker's release of it is the last it touches of the
    // channel, and the caller may free the channel next.
    nexora_spin_lock_irqsave(&w->exit_lock);
    const bool exited = worker_exited(chan);
    nexora_spin_unlock_irqrestore(&w->exit_lock);
    if (exited)
        return true;
    if (report)
        kqtx_print(kMsgWorkerStuck, qtx_chan_name(chan));
    return false;
}


// Work that is not done: requests in flight or queued, reads parked behind page programs or
// waiting for a read retry.
bool unfinished(nexora_channel *chan) {
    if (qtx_sched_inflight_reads(chan) || qtx_sched_inflight_ordered(chan))
        return true;
    qtx_issue_queues *iq = chan->issue;
    if (!iq)
        return false;
    if (__atomic_load_n(&iq->queued, __ATOMIC_ACQUIRE))
        return true;
    nexora_spin_lock_irqsave(&iq->issue_lock);
    const u32 parked = iq->flush.count;
    nexora_spin_unlock_irqrestore(&iq->issue_lock);
    nexora_spin_lock_irqsave(&iq->parity_sub_lock);
    const u32 retried = iq->retry.count;
    nexora_spin_unlock_irqrestore(&iq->parity_sub_lock);
    return parked || retried;
}

// What the drain waits for: unfinished work, and failed requests whose callers have not heard yet.
bool outstanding(nexora_channel *chan) { return unfinished(chan) || qtx_chan_failures_waiting(chan); }

// Once the worker is gone and the controller stopped, nothing else will finish what is still
// queued or in flight: it fails with the channel, and it and every failed request complete here,
// so that each caller hears of its request before the pool goes.
void finish_outstanding(nexora_channel *chan) {
    if (!chan->issue || !chan->inflight)
        return;
    for (u32 i = 0; i < kFinishPolls && outstanding(chan); i++) {
        if (!qtx_chan_is_bad(chan) && unfinished(chan)) {
            end_failure_deferral(chan);
            qtx_chan_fail_now(chan, 0);
        }
        sw_set(chan, QTX_SW_NEEDS_COMPLETION);
        qtx_pipeline_poll(chan, 1);
    }
}

// One poll of the drain. Completion runs in one thread at a time: the drain's own once the worker
// has left; while it runs, the worker's, woken by what the completion ring brings.
void drain_poll(nexora_channel *chan) {
    if (worker_exited(chan)) {
        qtx_pipeline_poll(chan, 1);
        return;
    }
    qtx_pipeline_poll(chan, 0);
    qtx_chan_service(chan);
    qtx_worker_kick(chan);
}

// Hands the depacketizer the bytes that the last read left for the next one to discard, so that
// the controller's pipe ends empty.
void discard_leftover(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    qtx_chan_rings *r = chan->rings;
    if (!iq || !r || !chan->regs)
        return;
    nexora_spin_lock_irqsave(&iq->issue_lock);
    if (qtx_rings_programmed(r) && chan->xfer.carry_discard) {
        u32 w[2];
        const u32 n = qtx_xfer_split(QTX_DEPKT_DISCARD, chan->xfer.carry_discard, w);
        for (u32 i = 0; i < n; i++) qtx_cmd_ring_queue(chan, chan->regs->nand, QTX_NAND_DEPKT_CMD, w[i]);
        chan->xfer.depkt_cmd += n;
        chan->xfer.carry_discard = 0;
        qtx_cmd_ring_doorbell(chan);
    }
    nexora_spin_unlock_irqrestore(&iq->issue_lock);
}

// Keeps the bad-channel issue pass from resetting the controller while the caller does: the flag
// that pass sets around its own reset.
void claim_controller(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    qtx_inflight_rings *in = chan->inflight;
    if (!iq || !in)
        return;
    for (;;) {
        nexora_spin_lock_irqsave(&iq->issue_lock);
        const bool mine = !in->resetting;
        if (mine)
            in->resetting = 1;
        nexora_spin_unlock_irqrestore(&iq->issue_lock);
        if (mine)
            return;
        kqtx_msleep(1);
    }
}

void release_controller(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    qtx_inflight_rings *in = chan->inflight;
    if (!iq || !in)
        return;
    nexora_spin_lock_irqsave(&iq->issue_lock);
    in->resetting = 0;
    nexora_spin_unlock_irqrestore(&iq->issue_lock);
}

// After a controller reset no page program of the old controller completes: their records are
// let go with the resources they hold, and the write position is forgotten.
void forget_flush_records(nexora_channel *chan) {
    qtx_flush_state *fs = chan->flush;
    if (!fs)
        return;
    nexora_spin_lock_irqsave(&fs->lock);
    for (u32 i = fs->oldest; i != fs->producer; i = (i + 1) % QTX_FLUSH_RECORDS) {
        qtx_flush_record &rec = fs->rec[i];
        if (!rec.returned && chan->issue)
            qtx_res_return(chan, rec.reserved);
        rec.returned = 1;
    }
    fs->oldest = fs->next_program = fs->open_boundary = fs->producer;
    fs->open_fill = 0;
    fs->deadline_usec = 0;
    fs->pending_sync = 0;
    fs->write_pos = qtx_log_addr_make(QTX_LEB_NONE, 0);
    nexora_spin_unlock_irqrestore(&fs->lock);
}

// Gives the controller, freshly reset, its rings again: empty, consumed from their start, with
// the controller's counters starting over. False (logged) when the ring memory may still be the
// old controller's or there are no rings.
bool restart_rings(nexora_channel *chan) {
    qtx_chan_rings *r = chan->rings;
    qtx_intr_state *is = chan->intr;
    if (!r || r->held || !is || !chan->regs) {
        kqtx_print(kMsgRingsKept, qtx_chan_name(chan));
        return false;
    }
    nexora_spin_lock_irqsave(&is->lock);
    for (u32 i = 0; i < QTX_CPL_RING_ENTRIES; i++) r->cpl[i] = QTX_CPL_FILL;
    is->cmd_counter = is->packetizer_counter = 0;
    is->last_validator = 0;
    nexora_spin_unlock_irqrestore(&is->lock);
    chan->report_seq = 0;
    qtx_chan_rings_program(chan);
    // The bit-flip report sequence starts over with the ring's consumer.
    qtx_chan_intr_reset(chan);
    sw_set(chan, QTX_SW_COMPLETION_ARMED);
    return true;
}

}  // namespace

// ---- initialisation ----

QTX_API int qtx_chan_init(nexora_channel *chan, nexora_nand_device *dev) {
    if (dev)
        chan->device = dev;
    const char *name = qtx_chan_name(chan);
    kqtx_pci_dev *pci = nexora_nand_get_pci_dev(chan->device);
    int rc;

    if (qtx_sysmon_check_voltages(chan))
        return QTX_BRINGUP_FAULT;
    __atomic_store_n(&chan->sw_flags, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&chan->fail_ctl, 0u, __ATOMIC_SEQ_CST);
    chan->lebmap = nullptr;
    chan->last_seen_state = kNoState;
    chan->report_seq = 0;
    __atomic_store_n(&chan->ctl_lock_count, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&chan->ctl_lock_owner, -1, __ATOMIC_SEQ_CST);
    // Bring-up may fail the channel before its core exists.
    qtx_state_init(&chan->chan_state, NEXORA_CHANNEL_INITIALIZING, "qtx_chan_state");

    rc = qtx_worker_init(chan);
    if (!rc)
        rc = qtx_chan_intr_init(chan);
    if (rc)
        goto undo_locks;

    rc = qtx_chan_rings_alloc(chan, pci);
    if (rc)
        goto undo_locks;
    qtx_sysmon_init_alerts(chan);
    qtx_chan_rings_program(chan);
    qtx_chan_intr_reset(chan);
    qtx_memstat_init(&chan->mem.memstat);

    rc = qtx_req_queues_init(chan);
    if (!rc)
        rc = qtx_inflight_rings_init(chan);
    if (!rc)
        rc = qtx_flush_init(chan);
    if (rc)
        goto undo_a;
    chan->issue->lebio_ops = qtx_lebio_ops;
    sw_set(chan, QTX_SW_WORKER_EXITED);

    rc = qtx_chan_reset_and_configure(chan);
    if (rc)
        goto undo_a;
    // The interrupt service serves the pipeline from here on, and the board's handler calls it.
    sw_set(chan, QTX_SW_COMPLETION_ARMED);
    if (chan->device)
        __atomic_store_n(&chan->device->intr_enabled, 1, __ATOMIC_RELEASE);

    qtx_chan_dma_reg_clear(chan);
    rc = qtx_chan_core_init(chan);
    if (rc)
        goto undo_a;

    rc = pellark_initialize_request_allocator(chan);
    if (rc) {
        kqtx_print(kMsgPoolFailed, name);
        goto undo_core;
    }
    rc = qtx_board_watch_init(chan);
    if (rc)
        goto undo_b;
    if (is_master(chan))
        qtx_chan_error_counters_init(chan);

    rc = ioc_sets_alloc(chan);
    if (!rc)
        rc = qtx_rr_slots_alloc(chan);
    if (rc)
        goto undo_b;

    if (qtx_chan_swecc_create(chan)) {
        rc = -ENOMEM;
        goto undo_b;
    }
    rc = qtx_lebmap_alloc(chan);
    if (rc) {
        kqtx_print(kMsgNoLebMap, name);
        qtx_transition_state(&chan->chan_state, NEXORA_CHANNEL_MINIMAL_MODE, 0);
        rc = -ENOMEM;
        goto undo_b;
    }

    if (!qtx_transition_state(&chan->chan_state, NEXORA_CHANNEL_RUNNING, 1, NEXORA_CHANNEL_INITIALIZING)) {
        if (chan_state(chan) == NEXORA_CHANNEL_BAD) {
            kqtx_print(kMsgFailedStartup, name);
            rc = -EIO;
        } else {
            kqtx_print(kMsgUnexpectedState, name);
            rc = -EINVAL;
        }
        qtx_lebmap_free(chan);
        goto undo_b;
    }
    // A channel whose extender cannot be made runs without one.
    qtx_lifetime_init(chan);
    return 0;

undo_b:
    qtx_board_watch_free(chan);
    qtx_chan_swecc_destroy(chan);
    qtx_rr_slots_free(chan);
    // The buffer sets go with the pool.
    qtx_req_pool_destroy(chan);
undo_core:
    qtx_chan_core_destroy(chan);
undo_a:
    qtx_chan_hw_reset_sequence(chan);
    sw_clear(chan, QTX_SW_COMPLETION_ARMED);
    // The handler is done with the rings and tables before they go.
    if (chan->device)
        pellark_pipeline_intr_off(chan->device);
    qtx_chan_bringup_free(chan);
    // A channel that does not start holds none of the module's settings.
    qtx_ecc_bypass_release(chan);
    qtx_flush_destroy(chan);
    qtx_inflight_rings_destroy(chan);
    qtx_req_queues_destroy(chan);
    qtx_memstat_destroy(&chan->mem.memstat);
    qtx_chan_rings_free(chan);
undo_locks:
    qtx_chan_intr_destroy(chan);
    qtx_worker_destroy(chan);
    return rc;
}

// ---- the worker ----

QTX_API int qtx_adapter_start_worker(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    sw_clear(chan, QTX_SW_WORKER_EXITED);
    int rc = nexora_create_kthread(qtx_worker_thread, chan, nexora_nand_get_pci_dev(chan->device), "%s-worker", name);
    if (rc) {
        // No worker exists to wait for: the stop and teardown that undo the start find it exited.
        sw_set(chan, QTX_SW_WORKER_EXITED);
        kqtx_print(kMsgNoWorker, name, rc);
        qtx_ecc_bypass_release(chan);
        return rc;
    }
    // The board monitor runs beside the worker, from its start to the channel's teardown.
    qtx_smp_thread_start(chan);
    rc = end_failure_deferral(chan);
    if (rc) {
        // A channel that does not start holds none of the module's settings.
        qtx_ecc_bypass_release(chan);
        return rc;
    }
    if (bypass_ecc) {
        kqtx_print(kMsgEccBypass, name);
        pellark_load_eb_map = 0;
        if (chan->device)
            __atomic_store_n(&chan->device->attach_disabled, 1, __ATOMIC_RELEASE);
    }
    qtx_chan_powercut_arm(chan);
    // The stored erase-block map replaces the all-good one the channel was made with; then the
    // write pipeline is flushed once. Neither result is the start's: a pipeline whose map cannot
    // be read stays registered, with its attach disabled (a blank board has no map until it is
    // formatted).
    if (pellark_load_eb_map) {
        if (qtx_lebmap_startup_load(chan) && chan->device)
            __atomic_store_n(&chan->device->attach_disabled, 1, __ATOMIC_RELEASE);
        qtx_chan_scan_mapped_ebs(chan);
    }
    return 0;
}

// ---- stop, drain and teardown ----

QTX_API u32 qtx_chan_drain(nexora_channel *chan) {
    for (u32 round = 0;; round++) {
        if (qtx_chan_is_bad(chan) || !outstanding(chan))
            break;
        if (round == QTX_DRAIN_ROUNDS)
            return QTX_DRAIN_GAVE_UP;
        kqtx_msleep(1);
        drain_poll(chan);
    }
    if (!qtx_chan_is_bad(chan)) {
        discard_leftover(chan);
        // A partly written page is padded and programmed first: on a power-cut safe channel no
        // sync deadline would ever close it, and the idle wait below would never end.
        sw_set(chan, QTX_SW_NEEDS_SYNC | QTX_SW_NEEDS_ISSUE);
        drain_poll(chan);
        // The banks' reports that finish the records are taken in by the drain's own polls: the
        // worker may be gone (a stop waits for it first), or asleep until its timer.
        for (u32 round = 0; round < QTX_DRAIN_ROUNDS && !qtx_chan_is_bad(chan) && !qtx_chan_idle(chan); round++) {
            kqtx_msleep(1);
            drain_poll(chan);
        }
    }
    // A slow run outlasts those rounds: the idle wait goes on taking the reports in the same way
    // up to its bound, or nothing would finish the records while it waits.
    return qtx_chan_wait_idle_polling(chan, drain_poll);
}

QTX_API void qtx_chan_stop(nexora_channel *chan, nexora_nand_device *dev) {
    // A device in minimal mode has no channel built: there is nothing to drain.
    const bool device_minimal = dev && (__atomic_load_n(&dev->minimal_mode, __ATOMIC_ACQUIRE) & NEXORA_MINIMAL_MODE);
    sw_set(chan, QTX_SW_STOP_WORKER);
    // The worker's last poll must not touch the controller once the stop below resets it. One that
    // does not leave is reported by the teardown.
    wait_worker_exit(chan, false);
    if (!device_minimal && !minimal_mode(chan) && !qtx_chan_is_bad(chan)) {
        const u32 drained = qtx_chan_drain(chan);
        if (drained == QTX_DRAIN_GAVE_UP || drained == QTX_WAIT_IDLE_GAVE_UP)
            kqtx_print(kMsgStopGaveUp, qtx_chan_name(chan));
    }
    if (chan->regs) {
        qtx_nand_reg_write(chan->regs, QTX_NAND_INTR_MASK, kAllSources);
        qtx_nand_reg_write(chan->regs, QTX_NAND_INTR_MASK2, kAllSources);
    }
    qtx_chan_hw_reset_sequence(chan);
    if (chan->regs)
        qtx_queue_reg_write(chan->regs, QTX_QUEUE_POLL_KICK, 1);
}

QTX_API void qtx_chan_teardown(nexora_channel *chan) {
    if (!wait_worker_exit(chan, true))
        return;
    qtx_smp_thread_stop(chan);
    // Ring memory the controller still fetches from is never given back.
    if (qtx_rings_programmed(chan->rings))
        qtx_chan_hw_reset_sequence(chan);
    finish_outstanding(chan);
    qtx_lifetime_free(chan);
    qtx_lebmap_free(chan);
    qtx_chan_swecc_destroy(chan);
    qtx_chan_core_destroy(chan);
    qtx_req_pool_destroy(chan);
    qtx_rr_slots_free(chan);
    qtx_inflight_rings_destroy(chan);
    qtx_chan_rings_free(chan);
    qtx_chan_bringup_free(chan);
    qtx_memstat_destroy(&chan->mem.memstat);
    qtx_flush_destroy(chan);
    qtx_req_queues_destroy(chan);
    qtx_board_watch_free(chan);
    qtx_chan_intr_destroy(chan);
    qtx_worker_destroy(chan);
}

// ---- shutdown ----

QTX_API int qtx_chan_shutdown(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    // From here until the channel runs again, what is submitted waits: issued meanwhile it would
    // run on counts that the reset below starts over, or be lost with the controller's pipes.
    qtx_req_hold_submissions(chan);
    if (!qtx_chan_is_bad(chan)) {
        const u32 drained = qtx_chan_drain(chan);
        if (drained == QTX_DRAIN_GAVE_UP || drained == QTX_WAIT_IDLE_GAVE_UP) {
            // Work still with the controller must not be reset away: the channel goes on as it is.
            kqtx_print(kMsgDrainGaveUp, name);
            qtx_req_release_submissions(chan);
            qtx_worker_kick(chan);
            return -EBUSY;
        }
    }
    // Nothing more goes to the controller until it has been reset and configured.
    qtx_chan_issue_hold(chan);
    // What a failed channel still holds fails first, or it would wait on the old controller's
    // counts once the channel runs again.
    if (qtx_chan_is_bad(chan))
        qtx_chan_issue(chan, 1, nullptr);
    qtx_chan_free_tables(chan);

    claim_controller(chan);
    if (qtx_rings_programmed(chan->rings))
        qtx_chan_hw_reset_sequence(chan);
    forget_flush_records(chan);
    int rc = -EIO;
    if (restart_rings(chan)) {
        rc = qtx_chan_reset_and_configure(chan);
        const int failed = end_failure_deferral(chan);
        if (rc >= 0 && failed)
            rc = failed;
        if (rc < 0)
            kqtx_print(kMsgReconfigureFailed, name, rc);
    }
    release_controller(chan);

    if (rc >= 0)
        qtx_transition_state(&chan->chan_state, NEXORA_CHANNEL_RUNNING, 0);
    else
        qtx_chan_fail_now(chan, 1);
    // The worker reports the state, and issues what waited (or, on a channel left failed, fails
    // it).
    qtx_chan_issue_release(chan);
    qtx_req_release_submissions(chan);
    qtx_worker_kick(chan);
    return rc;
}
