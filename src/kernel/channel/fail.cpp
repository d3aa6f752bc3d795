// Channel failure and the power-cut control registers.
#include "channel/fail.h"

#include "channel/record.h"
#include "channel/worker.h"
#include "devkit/print.h"

namespace {
const char kMsgQueueing[] = QTX_ERR "%s: queueing channel failure.\n";
const char kMsgFailing[] = QTX_ERR "%s: Failing channel.\n";
}  // namespace

QTX_API void qtx_chan_fail_now(nexora_channel *chan, int immediate) {
    if (__atomic_load_n(&chan->fail_ctl, __ATOMIC_ACQUIRE) & QTX_FAIL_DEFER) {
        kqtx_print(kMsgQueueing, qtx_chan_name(chan));
        __atomic_or_fetch(&chan->fail_ctl, QTX_FAIL_QUEUED | (immediate ? QTX_FAIL_IMMEDIATE : 0u), __ATOMIC_SEQ_CST);
        return;
    }
    // From whatever state the channel is in; a channel already BAD has been reported.
    if (!qtx_transition_state(&chan->chan_state, NEXORA_CHANNEL_BAD, 3, NEXORA_CHANNEL_INITIALIZING,
                              NEXORA_CHANNEL_MINIMAL_MODE, NEXORA_CHANNEL_RUNNING))
        return;
    kqtx_print(kMsgFailing, qtx_chan_name(chan));
    // The worker's next poll reports the state and its issue pass fails what is queued.
    __atomic_or_fetch(&chan->sw_flags, QTX_SW_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
    qtx_worker_kick(chan);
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
