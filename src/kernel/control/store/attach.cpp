// Attach, detach and the detach check of the channel's block device.
#include "control/store/common.h"
#include "control/store/store_cmds.h"
#include "adapter/device.h"
#include "control/device.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

namespace {

using namespace qtx_ctl_store;

const char kMsgNotAttached[] = QTX_INF "%s: qtx-blk not attached\n";

}  // namespace

QTX_CTL_STORE_HANDLER(qtx_ctl_attach) {
    (void)board;
    u32 options = 0;
    if (kqtx_copy_from_user(&options, user(arg), sizeof options))
        return -EFAULT;
    if (!chan)
        return -EINVAL;
    return qtx_attach(chan, dev->number, options);
}

QTX_CTL_STORE_HANDLER(qtx_ctl_detach) {
    (void)board;
    u32 options = 0;
    if (kqtx_copy_from_user(&options, user(arg), sizeof options))
        return -EFAULT;
    qtx_device *bdev = device_of(chan);
    if (!bdev) {
        kqtx_print(kMsgNotAttached, nexora_nand_get_bus_name(dev));
        return -EINVAL;
    }
    // A store in use stays: the command asks what the detach check answers, whatever the options
    // say, so that no program's detach pulls an open device from under its users.
    if (const int busy = qtx_device_can_detach(bdev, nullptr))
        return busy;
    return qtx_detach(bdev, options);
}

QTX_CTL_STORE_HANDLER(qtx_ctl_detach_check) {
    (void)dev;
    (void)board;
    int can = 0;
    int rc;
    if (!chan) {
        rc = -EINVAL;
    } else {
        switch (client_state(chan)) {
        case QTX_CLIENT_ATTACHING:
        case QTX_CLIENT_ABORT_ATTACH:
        case QTX_CLIENT_SCANNING_METADATA:
        case QTX_CLIENT_SCANNING_DATA:
        case QTX_CLIENT_DETACHING:
            rc = -EBUSY;
            break;
        case QTX_CLIENT_ATTACHED:
            rc = qtx_device_can_detach(device_of(chan), &can);
            break;
        default:
            rc = -EINVAL;
            break;
        }
    }
    const u32 flag = can ? 1u : 0u;
    if (kqtx_copy_to_user(user(arg), &flag, sizeof flag))
        return -EFAULT;
    return rc;
}
