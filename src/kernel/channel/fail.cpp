// Channel failure and the power-cut control registers.
#include "channel/fail.h"

#include "adapter/device.h"
#include "adapter/dump/dump.h"
#include "channel/record.h"
#include "channel/service.h"
#include "channel/worker.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {
const char kMsgQueueing[] = QTX_ERR "%s: queueing channel failure.\n";
const char kFailingAtInit[] = "Failing Channel due to error interrupt during initialization.";
const char kMsgFailing[] = QTX_ERR "%s: Failing channel.\n";
}  // namespace

QTX_API void qtx_chan_fail_now(nexora_channel *chan, int immediate) {
    // The test of the defer bit and the queueing are one step: the end of the deferral takes the
    // word in one step too, so a failure is either queued before it and carried out there, or
    // finds the deferral over and is carried out here; never left queued with no one to act.
    const u32 queue = QTX_FAIL_QUEUED | (immediate ? QTX_FAIL_IMMEDIATE : 0u);
    u32 old = __atomic_load_n(&chan->fail_ctl, __ATOMIC_ACQUIRE);
    while (old & QTX_FAIL_DEFER) {
        if (__atomic_compare_exchange_n(&chan->fail_ctl, &old, old | queue, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_ACQUIRE)) {
            kqtx_print(kMsgQueueing, qtx_chan_name(chan));
            return;
        }
    }
    // From whatever state the channel is in, an unset one included; a channel already BAD has
    // been reported. The line goes out before the state can be seen: the worker reports a BAD
    // channel to its client as soon as it sees one, and the client's lines (and whatever a
    // watcher does on them) come after this one, however long this thread is held up.
    qtx_state *st = &chan->chan_state;
    nexora_spin_lock_irqsave(&st->lock);
    if (__atomic_load_n(&st->state, __ATOMIC_RELAXED) == NEXORA_CHANNEL_BAD) {
        nexora_spin_unlock_irqrestore(&st->lock);
        return;
    }
    kqtx_print(kMsgFailing, qtx_chan_name(chan));
    __atomic_store_n(&st->state, (u32)NEXORA_CHANNEL_BAD, __ATOMIC_SEQ_CST);
    nexora_condvar_broadcast(&st->cv);
    nexora_spin_unlock_irqrestore(&st->lock);
    // The dump follows the line it belongs under; it reads what it shows without the state's lock.
    if (immediate) pellark_dump_adapter_state(chan, 1, nullptr, 1);
    // The worker's next poll reports the state and its issue pass fails what is queued.
    __atomic_or_fetch(&chan->sw_flags, QTX_SW_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
    qtx_worker_kick(chan);
}

QTX_API int qtx_chan_fail_deferral_end(nexora_channel *chan) {
    const u32 all = QTX_FAIL_DEFER | QTX_FAIL_QUEUED | QTX_FAIL_IMMEDIATE;
    u32 old;
    // Under "qtx_intr" as well, the lock of the interrupt service that raises most of these
    // failures; the word's own single step is what keeps a failure from being lost.
    if (qtx_intr_state *is = chan->intr) {
        nexora_spin_lock_irqsave(&is->lock);
        old = __atomic_fetch_and(&chan->fail_ctl, ~all, __ATOMIC_SEQ_CST);
        nexora_spin_unlock_irqrestore(&is->lock);
    } else {
        old = __atomic_fetch_and(&chan->fail_ctl, ~all, __ATOMIC_SEQ_CST);
    }
    if (!(old & QTX_FAIL_QUEUED))
        return 0;
    // The dump a failure during bring-up asked for names the bring-up as its reason.
    if (old & QTX_FAIL_IMMEDIATE) pellark_dump_adapter_state(chan, 1, kFailingAtInit, 1);
    qtx_chan_fail_now(chan, 0);
    return 1;
}

QTX_API int qtx_chan_fail(nexora_channel *chan) {
    qtx_chan_fail_now(chan, 0);
    return 0;
}

QTX_API bool qtx_chan_powercut_caps(nexora_channel *chan, u8 *capable, u8 *enabled) {
    u8 c = chan->powercut_cap != 0, e = chan->powercut_flush != 0;
    if (capable) *capable = c;
    if (enabled) *enabled = e;
    return c && e;
}

QTX_API void qtx_chan_powercut_arm(nexora_channel *chan) {
    if (!chan->powercut_flush) return;
    qtx_nand_reg_write(chan->regs, QTX_POWERCUT_ARM, 0xFFFFFFFFu);
    qtx_nand_reg_write(chan->regs, QTX_POWERCUT_ENABLE, 1);
}

QTX_API void qtx_chan_powercut_disarm(nexora_channel *chan) {
    qtx_nand_reg_write(chan->regs, QTX_POWERCUT_ARM, 0);
    qtx_nand_reg_write(chan->regs, QTX_POWERCUT_ENABLE, 0);
}

namespace {

bool in_minimal_mode(nexora_channel *chan) {
    return __atomic_load_n(&chan->chan_state.state, __ATOMIC_SEQ_CST) == NEXORA_CHANNEL_MINIMAL_MODE;
}

}  // namespace

QTX_API void qtx_write_holdoff_enable(nexora_channel *chan) {
    qtx_nand_reg_write(chan->regs, QTX_WRITE_HOLDOFF, 1);
    qtx_nand_reg_write(chan->regs, QTX_POWERCUT_ENABLE, 1);
    if (!in_minimal_mode(chan)) {
        chan->strict_sync = strict_sync >= 0 ? (u32)strict_sync : (chan->powercut_cap == 1 ? 1u : 0u);
        qtx_chan_intr_enable(chan, QTX_INTR_HOLDOFF);
    }
    // The same register enables the power monitor's alert: a pipeline that limits its power has
    // it back once the lock is released.
    if (chan->powercut_flush || (chan->device && chan->device->power_limiting))
        qtx_nand_reg_write(chan->regs, QTX_POWERCUT_ARM, 1);
}

QTX_API void qtx_write_holdoff_clear(nexora_channel *chan) {
    qtx_nand_reg_write(chan->regs, QTX_POWERCUT_ARM, 0);
    qtx_nand_reg_write(chan->regs, QTX_POWERCUT_ENABLE, 2);
    if (!in_minimal_mode(chan)) {
        chan->strict_sync = 1;
        qtx_chan_intr_disable(chan, QTX_INTR_HOLDOFF);
    }
}
