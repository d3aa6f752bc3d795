// The automatic attach a pipeline's registration starts: inline, or on a thread of its own so
// that several boards scan their logs at once; module load waits for them unless it runs them in
// the background.
#include "store/device/internal.h"

#include "adapter/device.h"
#include "adapter/layer.h"
#include "devkit/ktime.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {

const char kMsgNotAuto[] = QTX_INF "%s: not auto attaching device %s.\n";
const char kMsgAutoFailed[] = QTX_ERR "%s: auto attach failed with error %s: %s\n";
// A board whose load found every EB it searched erased was never written: its attach is refused
// until it is provisioned, which is the expected course of a first load and no failure.
const char kMsgFreshBoard[] = QTX_INF "%s: fresh board, not provisioned yet: no erase-block map is stored on it, so "
                                    "there is no store to attach. Provisioning writes the map and formats the store "
                                    "through %s; the next load attaches it.\n";

int attach_body(nexora_nand_device *ndev) {
    int rc = ndev->channel ? qtx_attach(ndev->channel, ndev->number, QTX_ATTACH_EXPORT | QTX_ATTACH_AUTO) : -ENODEV;
    const char *name = nexora_nand_get_dev_name(ndev);
    if (rc == -EINVAL && ndev->attach_disabled && ndev->channel && ndev->channel->map_never_written)
        kqtx_print(kMsgFreshBoard, name, name);
    else if (rc && rc != -EAGAIN)
        kqtx_print(kMsgAutoFailed, name, iqtx_strerror_sym(rc), iqtx_strerror(rc));
    nexora_spin_lock(&qtx_attach_lk);
    if (--qtx_auto_attach_pending == 0)
        nexora_condvar_broadcast(&qtx_attach_cv);
    nexora_spin_unlock(&qtx_attach_lk);
    return rc;
}

int attach_thread(void *arg) {
    attach_body(static_cast<nexora_nand_device *>(arg));
    return 0;
}

}  // namespace

QTX_API int qtx_auto_attach(nexora_nand_device *ndev) {
    const char *name = nexora_nand_get_dev_name(ndev);
    if (auto_attach == 0) {
        kqtx_print(kMsgNotAuto, name, name);
        return 0;
    }
    nexora_spin_lock(&qtx_attach_lk);
    qtx_auto_attach_pending++;
    nexora_spin_unlock(&qtx_attach_lk);
    if (parallel_attach) {
        const int rc = nexora_create_kthread(attach_thread, ndev, nexora_nand_get_pci_dev(ndev), "%s-attach", name);
        if (rc == 0)
            return 0;
        // Without a thread the attach runs here.
    }
    return attach_body(ndev);
}
