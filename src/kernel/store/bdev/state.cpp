// The block device's state changes, write modes, open count, names and flags, and the board's
// channels as the block device sees them.
#include <stdarg.h>
#include <string.h>

#include "adapter/device.h"
#include "channel/record.h"
#include "devkit/print.h"
#include "devkit/state.h"
#include "store/bdev/bdev.h"
#include "store/device.h"

namespace {

// Each of these formats takes the pipeline's name first, and the other arguments are matched by
// position at the kqtx_print calls, so a format and its call have to change together.
const char kMsgNotQuiescing[] = QTX_ERR "%s: unable to set block device state to quiescing. (original state %d)\n";
const char kMsgNotRunning[] = QTX_ERR "%s: unable to set block device state to running. (original state %d)\n";
const char kMsgEnterReduced[] = QTX_ERR "%s: WARNING: Entering reduced-write mode.\n";
const char kMsgEnterReadOnly[] = QTX_ERR "%s: WARNING: Entering read-only mode.\n";
const char kMsgExit[] = QTX_INF "%s: exiting %s mode.\n";
const char kMsgReplaceFailure[] =
    QTX_ERR "%s: WARNING: read-only mode entered for %s replaced by request with %s mode (reason %s).\n";

// Indexed by QTX_DEV_REASON_*, so the order must follow those values: entry 4 is "failed die". A
// new reason needs its text at the position of its number.
const char *const kReasonNames[] = {
    "none",        "user request", "no blocks", "out of memory",    "failed die",      "failed blocks",
    "power adapter", "assert",     "power limit", "hardware failure", "excess failures",
};
// Indexed by write mode with no bounds check at the lookup; a mode must already have passed the
// test against QTX_WRITE_MODE_READ_ONLY.
const char *const kModeNames[] = {"normal", "reduced write", "read-only"};

// The name the block device's messages start with: the board's pipeline.
const char *bus_name(const qtx_device *dev) { return qtx_log_dev_name(&dev->log); }

// The trailing arguments are the states the change may start from, and count says how many there
// are. Variable arguments carry no type, so callers cast each state to u32 and keep count in step.
// The state found comes back through old.
bool transition(qtx_state *s, u32 *old, u32 to, int count, ...) {
    va_list ap;
    va_start(ap, count);
    const bool done = qtx_transition_state_va(s, old, to, count, ap);
    va_end(ap);
    return done;
}

}  // namespace

// ---- states ----

QTX_API int kqtx_set_dev_state_quiescing(qtx_device *dev) {
    u32 old = 0;
    if (transition(&dev->state, &old, QTX_DEV_QUIESCING_BDEV, 1, (u32)QTX_DEV_RUNNING))
        return 0;
    // A failed device is told apart from a call made in the wrong order: the caller gets the
    // state's value instead of -EINVAL, and nothing is logged. Callers have to test for nonzero,
    // not just for a negative result.
    if (old == QTX_DEV_UNRECOVERABLE_ERROR)
        return QTX_DEV_UNRECOVERABLE_ERROR;
    kqtx_print(kMsgNotQuiescing, bus_name(dev), (int)old);
    return -EINVAL;
}

// This works once per attach: a second call finds the device already running and gets -EINVAL.
// Unlike the quiescing change, a failed device gets no answer of its own here.
QTX_API int kqtx_set_dev_state_running(qtx_device *dev) {
    u32 old = 0;
    if (transition(&dev->state, &old, QTX_DEV_RUNNING, 1, (u32)QTX_DEV_ATTACHING))
        return 0;
    kqtx_print(kMsgNotRunning, bus_name(dev), (int)old);
    return -EINVAL;
}

// ---- write modes ----

QTX_API const char *qtx_device_fail_reason_name(u32 reason) {
    // The bound comes from the table's size, so it follows when entries are added. Reason 10 gives
    // "excess failures" and 11 gives "unknown".
    return reason < sizeof kReasonNames / sizeof kReasonNames[0] ? kReasonNames[reason] : "unknown";
}

QTX_API u32 qtx_device_write_mode(const qtx_device *dev) {
    return dev ? __atomic_load_n(&dev->write_mode, __ATOMIC_ACQUIRE) : 0;
}

QTX_API u32 qtx_device_write_mode_reason(const qtx_device *dev) {
    return dev ? __atomic_load_n(&dev->write_mode_reason, __ATOMIC_ACQUIRE) : 0;
}

QTX_API int qtx_device_set_write_mode(qtx_device *dev, u32 mode, u32 reason) {
    if (mode > QTX_WRITE_MODE_READ_ONLY)
        return -EINVAL;
    if (mode == QTX_WRITE_MODE_NORMAL)
        reason = 0;
    // The reason goes first: a writer that sees the mode finds its reason with it.
    __atomic_store_n(&dev->write_mode_reason, reason, __ATOMIC_RELEASE);
    // The exchange stores the mode and fetches the old one in a single step, so if two callers set
    // the same mode at once, only one sees a change and logs it. Setting the current mode again
    // still replaces the reason, without a message.
    const u32 old = __atomic_exchange_n(&dev->write_mode, mode, __ATOMIC_ACQ_REL);
    if (old == mode)
        return 0;
    // Only the mode being entered is logged. Going from read-only to reduced write prints the
    // reduced-write warning and no exit line; the exit line is left for a return to normal, where
    // the old mode must be one of the two degraded ones.
    if (mode == QTX_WRITE_MODE_REDUCED)
        kqtx_print(kMsgEnterReduced, bus_name(dev));
    else if (mode == QTX_WRITE_MODE_READ_ONLY)
        kqtx_print(kMsgEnterReadOnly, bus_name(dev));
    else
        kqtx_print(kMsgExit, bus_name(dev), old == QTX_WRITE_MODE_READ_ONLY ? "read-only" : "reduced write");
    return 0;
}

QTX_API int qtx_device_request_write_mode(qtx_device *dev, u32 mode, u32 reason) {
    if (mode > QTX_WRITE_MODE_READ_ONLY)
        return -EINVAL;
    // The driver makes a device read-only to keep a failure from costing data: whoever lifts
    // that, or hides its reason, leaves a line in the log that says what was lifted.
    const u32 cur = qtx_device_write_mode(dev), why = qtx_device_write_mode_reason(dev);
    // The request is never refused here, only logged. Read-only for reason 5 with a request for
    // normal warns and names "failed blocks"; the same mode and reason again stays silent, and so
    // does lifting a read-only mode set for reason 1.
    if (cur == QTX_WRITE_MODE_READ_ONLY && why >= QTX_DEV_REASON_NO_BLOCKS &&
        (mode != cur || reason != why))
        kqtx_print(kMsgReplaceFailure, bus_name(dev), qtx_device_fail_reason_name(why), kModeNames[mode],
                   qtx_device_fail_reason_name(mode == QTX_WRITE_MODE_NORMAL ? 0 : reason));
    return qtx_device_set_write_mode(dev, mode, reason);
}

// ---- opens, names and flags ----

QTX_API int qtx_open(qtx_device *dev) {
    // An open always succeeds, whatever the device's state or write mode; the atomic add only
    // keeps concurrent opens and releases from losing a count.
    __atomic_add_fetch(&dev->open_count, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

// Each release must match an earlier open, since nothing here stops the count at zero.
QTX_API int qtx_release(qtx_device *dev) {
    __atomic_sub_fetch(&dev->open_count, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

QTX_API void qtx_device_set_name(qtx_device *dev, const char *name) {
    size_t n = 0;
    while (n < QTX_DEV_NAME_BYTES - 1 && name[n]) n++;
    memcpy(dev->name, name, n);
    dev->name[n] = 0;
    // The channel keeps a pointer to the device's own name, not a copy. Later renames show through
    // it, and the device has to outlive the channel's use of the name.
    if (nexora_channel *chan = dev->log.channel)
        chan->client_name = dev->name;
}

QTX_API u8 qtx_device_ptrim_available(const qtx_device *dev) { return dev->trim_notes; }

QTX_API u8 qtx_device_prealloc_enabled(const qtx_device *dev) {
    return dev && dev->log.channel ? dev->log.channel->mem.preallocated : 0;
}

// ---- the board's channels ----

QTX_API nexora_channel *qtx_board_first_channel(nexora_channel *chan) {
    // A channel without a master is itself the first one, and a null channel stays null, which
    // lets the walks below start without a check of their own.
    return chan && chan->master ? chan->master : chan;
}

// Counting starts at the master, so the result is the same from whichever pipeline of the board
// the caller comes.
QTX_API u32 qtx_board_channel_count(nexora_channel *chan) {
    u32 n = 0;
    for (nexora_channel *c = qtx_board_first_channel(chan); c; c = c->next_pipeline) n++;
    return n;
}

QTX_API nexora_channel *qtx_board_channel(nexora_channel *chan, u32 index) {
    nexora_channel *c = qtx_board_first_channel(chan);
    // The walk ends when the index is used up or the chain runs out. With two channels, index 0
    // gives the master, 1 its successor and 2 null.
    for (; c && index; index--) c = c->next_pipeline;
    return c;
}

QTX_API qtx_device *kqtx_qtx_device_from_nand_dev(nexora_nand_device *board) {
    // The lookup goes from the board's channel up to its master, because the block device is taken
    // from the first channel's client_device even when the board given belongs to a later
    // pipeline.
    nexora_channel *first = board ? qtx_board_first_channel(board->channel) : nullptr;
    return first ? first->client_device : nullptr;
}
