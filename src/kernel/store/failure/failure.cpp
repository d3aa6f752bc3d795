// The block device's failure path.
#include "store/failure/failure.h"

#include <stdarg.h>

#include "channel/fail.h"
#include "devkit/print.h"
#include "devkit/state.h"
#include "store/bdev/bdev.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/io/io_common.h"

namespace {

const char kMsgSwitching[] = QTX_ERR "%s: Switching %s to read only mode\n";
const char kMsgFailing[] = QTX_ERR "%s: Failing device %s (%s)\n";
constexpr u32 kTextBytes = 128;

u32 dev_state(qtx_device *dev) { return __atomic_load_n(&dev->state.state, __ATOMIC_SEQ_CST); }

}  // namespace

QTX_API int qtx_device_fail_reason(qtx_device *dev, u32 reason) {
    // Only a running device that is still writable gets this softer path; a second failure finds
    // it read-only and goes straight to the full failure.
    if (dev_state(dev) == QTX_DEV_RUNNING && !qtx_io_read_only(dev)) {
        kqtx_print(kMsgSwitching, qtx_device_get_bus_name(dev), dev->name);
        if (qtx_device_set_write_mode(dev, QTX_WRITE_MODE_READ_ONLY, reason) == 0)
            return 0;
    }
    // Also reached when the switch to read-only returns an error. The name goes through "%s" so
    // that a percent sign in it is not read as a conversion.
    return qtx_device_fail(dev, "%s", qtx_device_fail_reason_name(reason));
}

QTX_API int qtx_device_fail(qtx_device *dev, const char *fmt, ...) {
    // Read without the lock, so this is only an early filter: the state can change before the lock
    // is taken, and old decides again there.
    const u32 state = dev_state(dev);
    if (state == QTX_DEV_UNRECOVERABLE_ERROR || state == QTX_DEV_STARTING)
        return 0;
    char text[kTextBytes];
    va_list ap;
    va_start(ap, fmt);
    kqtx_vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Printed before the state moves, so two racing failures can both log their text though only
    // one goes on.
    kqtx_print(kMsgFailing, qtx_device_get_bus_name(dev), dev->name, text);

    // Two failures may race here: only the one that moves the state fails the log and channel.
    nexora_spin_lock_irqsave(&dev->state.lock);
    const u32 old = __atomic_load_n(&dev->state.state, __ATOMIC_RELAXED);
    __atomic_store_n(&dev->state.state, (u32)QTX_DEV_UNRECOVERABLE_ERROR, __ATOMIC_SEQ_CST);
    if (old != QTX_DEV_UNRECOVERABLE_ERROR)
        nexora_condvar_broadcast(&dev->state.cv);
    nexora_spin_unlock_irqrestore(&dev->state.lock);
    if (old == QTX_DEV_UNRECOVERABLE_ERROR)
        return 0;

    // A log that has been torn down has no channel left to fail.
    if (nexora_channel *chan = dev->log.channel) {
        // Both calls come after the unlock, so neither runs with the state's spinlock held and
        // interrupts off.
        qtx_log_fail(&dev->log, QTX_LOG_FAIL_META_WRITE, 0, 0);
        qtx_chan_fail(chan);
    }
    return 0;
}
