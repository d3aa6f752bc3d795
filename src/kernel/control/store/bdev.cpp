// The attached block device's commands: its write mode, trims, atomic writes, and the figures of
// its writes, its groomer and its usage.
#include "control/store/common.h"
#include "control/store/store_cmds.h"
#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "control/device.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"
#include "store/bdev/bdev.h"
#include "store/device.h"
#include "store/io/atomic.h"
#include "store/io/discard.h"

namespace {

using namespace qtx_ctl_store;

const char kMsgNoWriteMode[] = QTX_INF "%s: Cannot set reduced-write mode: device not attached.\n";
const char kMsgNoTrim[] = QTX_ERR "%s: Invalid request for TRIM. Pellark is not attached.\n";

static_assert(sizeof(zpn_trim_req) == sizeof(qtx_trim_record), "the trim record is the store's");

// The state words the protocol gives the groomer thread's states.
u32 groomer_state_code(u32 state) {
    switch (state) {
    case QTX_GRM_INIT:
        return 0;
    case QTX_GRM_STOPPED:
        return 1;
    case QTX_GRM_BUSY:
        return 5;
    case QTX_GRM_WAITING:
        return 3;
    case QTX_GRM_SHUTTING_DOWN:
        return 7;
    default:
        return 8;
    }
}

}  // namespace

QTX_CTL_STORE_HANDLER(qtx_ctl_set_write_mode) {
    (void)board;
    qtx_device *bdev = device_of(chan);
    if (!bdev) {
        kqtx_print(kMsgNoWriteMode, nexora_nand_get_bus_name(dev));
        return -EINVAL;
    }
    zpn_write_mode_req req;
    if (kqtx_copy_from_user(&req, user(arg), sizeof req))
        return -EFAULT;
    return qtx_device_request_write_mode(bdev, req.mode, req.reason);
}

QTX_CTL_STORE_HANDLER(qtx_ctl_query_write_throttle) {
    (void)dev;
    (void)board;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -EINVAL;
    // The power and thermal throttling episodes are not counted on this channel yet: they stay 0.
    zpn_write_throttle out{};
    out.mode = qtx_device_write_mode(bdev);
    out.reason = qtx_device_write_mode_reason(bdev);
    return kqtx_copy_to_user(user(arg), &out, sizeof out) ? -EFAULT : 0;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_trim) {
    (void)board;
    qtx_device *bdev = attached_store(chan);
    if (!bdev) {
        kqtx_print(kMsgNoTrim, nexora_nand_get_bus_name(dev));
        return -EINVAL;
    }
    return qtx_device_ioctl_trim(bdev, user(arg));
}

QTX_CTL_STORE_HANDLER(qtx_ctl_atomic_write) {
    (void)dev;
    (void)board;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    u32 count = 0;
    if (kqtx_copy_from_user(&count, user(arg), sizeof count))
        return -EFAULT;
    // Atomic writes are the block device's own command: from here the path refuses them.
    u64 written = 0;
    const int rc = qtx_atomic_write(bdev, static_cast<u8 *>(user(arg)) + offsetof(zpn_atomic_write_req, vectors),
                                    count, &written, QTX_ATOMIC_USER | QTX_ATOMIC_REFUSED);
    const u32 result = (u32)written;
    if (kqtx_copy_to_user(static_cast<u8 *>(user(arg)) + offsetof(zpn_atomic_write_req, result), &result, sizeof result))
        return -EFAULT;
    return rc;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_query_groomer) {
    (void)dev;
    (void)board;
    zpn_groomer_info out{};
    qtx_device *bdev = enter_attached_store(chan);
    int rc = -1;
    if (bdev) {
        rc = 0;
        qtx_log *log = &bdev->log;
        qtx_gc *gc = qtx_gc_of(log);
        // The groomers are set up before the control says it runs: looked at only once it does.
        const bool running = gc && __atomic_load_n(&gc->state.state, __ATOMIC_SEQ_CST) == QTX_GCS_RUNNING;
        qtx_groomer *g = running ? qtx_gc_groomer(gc, 0) : nullptr;
        if (g) {
            out.enabled = qtx_gc_enabled(log) ? 1 : 0;
            out.state = groomer_state_code(__atomic_load_n(&g->state.state, __ATOMIC_SEQ_CST));
            out.low_water = qtx_gc_low_water(log);
            out.high_water = qtx_gc_high_water(log);
            // The effectiveness averages over the last 1, 10 and 100 grooms, in hundredths.
            out.samples[0] = 1;
            out.samples[1] = 10;
            out.samples[2] = 100;
            for (u32 i = 0; i < 3; i++)
                out.groomer_words[i] = (u32)__atomic_load_n(&gc->effect[i], __ATOMIC_SEQ_CST);
        }
        leave_store(chan);
    }
    if (kqtx_copy_to_user(user(arg), &out, sizeof out))
        return -EFAULT;
    return rc;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_query_usage_stats) {
    (void)dev;
    (void)board;
    zpn_usage_stats out{};
    if (chan) {
        out.phys_written = __atomic_load_n(&chan->xfer.bytes_packetized, __ATOMIC_RELAXED);
        out.phys_read = __atomic_load_n(&chan->xfer.bytes_read, __ATOMIC_RELAXED);
        out.mem_current = qtx_memstat_current(&chan->mem.memstat);
        out.mem_peak = qtx_memstat_peak(&chan->mem.memstat);
    }
    // The rated endurance and the attached seconds come with the pipeline's usage record, which
    // this driver does not keep yet: they stay 0, as do the detached figures that record gives.
    if (qtx_device *bdev = enter_attached_store(chan)) {
        nexora_spin_lock(&bdev->stats_lock);
        out.logical_written = bdev->stats.bytes_written;
        out.logical_read = bdev->stats.bytes_read;
        out.write_ops = bdev->stats.writes;
        out.read_ops = bdev->stats.reads;
        nexora_spin_unlock(&bdev->stats_lock);
        out.erased_bytes = __atomic_load_n(&bdev->log.reclaimed_bytes, __ATOMIC_SEQ_CST);
        out.copied_bytes = __atomic_load_n(&bdev->log.groomed_bytes, __ATOMIC_SEQ_CST);
        leave_store(chan);
    }
    return kqtx_copy_to_user(user(arg), &out, sizeof out) ? -EFAULT : 0;
}
