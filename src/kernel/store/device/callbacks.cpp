// The device's hooks on its log: a failed or stopped log fails the device and detaches it by
// force; the reserve hooks hold host writes off while the erased space is low.
//
// A log fails on whatever thread found the fault, the channel's worker and completion paths and
// the agents of that same log included, and the detach waits for those to finish. So the forced
// detach runs on a thread of its own, started once per device however often the log reports.
#include "store/device/internal.h"

#include "adapter/layer.h"
#include "devkit/ktime.h"
#include "devkit/print.h"
#include "adapter/device.h"
#include "store/failure/failure.h"

namespace {

using namespace qtx_dev;

const char kMsgNotShutDown[] = "%s: may not have shut down properly";
const char kMsgInfo[] = QTX_INF "%s\n";
const char kMsgNoThread[] = QTX_ERR "%s: cannot start the failure detach: %s\n";
const char kHardwareFailure[] = "hardware failure";
constexpr u32 kTextBytes = 192;

qtx_device *device_of(qtx_log *log) { return log->device; }

int fail_detach_thread(void *arg) {
    auto *dev = static_cast<qtx_device *>(arg);
    // The failure call that started this thread may still be using the log.
    while (__atomic_load_n(&dev->log.failing, __ATOMIC_SEQ_CST)) kqtx_msleep(1);
    // A detach already under way (a caller's, whose channel failed under it) tears the device
    // down itself; the record is read no further than this bit, as that detach frees the log.
    if (kqtx_test_and_set_bit(kBitDetaching, &dev->flags)) {
        drop_fail_hold(dev, true);
        return 0;
    }
    char text[kTextBytes];
    // Taken before the detach: the record may be gone once it returns.
    kqtx_snprintf(text, sizeof text, kMsgNotShutDown, qtx_device_get_bus_name(dev));
    if (detach(dev, QTX_DETACH_FORCE, true, true))
        kqtx_print(kMsgInfo, text);
    return 0;
}

void on_failed(qtx_log *log, int reason, u64, u64) {
    qtx_device *dev = device_of(log);
    if (!dev)
        return;
    // The log's failure codes are the device's reasons of the same number.
    qtx_device_fail_reason(dev, (u32)reason);
    schedule_fail_detach(dev);
}

void on_stopped(qtx_log *log) {
    qtx_device *dev = device_of(log);
    if (!dev)
        return;
    qtx_device_fail(dev, "%s", kHardwareFailure);
    schedule_fail_detach(dev);
}

// The host side's write hold-off hooks; nothing sets the handle on this platform.
void on_reserve_low(qtx_log *log) {
    qtx_device *dev = device_of(log);
    (void)dev;
}
void on_reserve_restored(qtx_log *log) {
    qtx_device *dev = device_of(log);
    (void)dev;
}

}  // namespace

namespace qtx_dev {

const qtx_log_callbacks kLogCallbacks = {on_failed, on_stopped, on_reserve_low, on_reserve_restored};

void schedule_fail_detach(qtx_device *dev) {
    if (kqtx_test_and_set_bit(kBitFailDetach, &dev->flags))
        return;
    nexora_spin_lock(&qtx_attach_lk);
    __atomic_add_fetch(&dev->fail_detach_threads, 1u, __ATOMIC_SEQ_CST);
    nexora_spin_unlock(&qtx_attach_lk);
    nexora_channel *chan = chan_of(dev);
    const int rc = nexora_create_kthread(fail_detach_thread, dev, chan ? nexora_nand_get_pci_dev(chan->device) : nullptr,
                                         "%s-fail", dev->name);
    if (rc) {
        kqtx_print(kMsgNoThread, qtx_device_get_bus_name(dev), iqtx_strerror(rc));
        nexora_spin_lock(&qtx_attach_lk);
        __atomic_sub_fetch(&dev->fail_detach_threads, 1u, __ATOMIC_SEQ_CST);
        nexora_condvar_broadcast(&qtx_attach_cv);
        nexora_spin_unlock(&qtx_attach_lk);
    }
}

}  // namespace qtx_dev
