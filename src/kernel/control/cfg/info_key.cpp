// The info tree's key command: one node read or written by its dotted path, or the listing of
// every path, served by the tree itself under its mutex.
#include "adapter/device.h"
#include "channel/record.h"
#include "control/cfg/cfg_cmds.h"
#include "control/device.h"
#include "devkit/info.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

QTX_API QTX_CFG_CMD(qtx_ctl_info_key) {
    (void)dev;
    (void)board;
    auto *req = static_cast<zpn_key_req *>(kqtx_malloc(sizeof(zpn_key_req)));
    if (!req) return -ENOMEM;
    int rc = -EFAULT;
    if (!kqtx_copy_from_user(req, reinterpret_cast<void *>(arg), sizeof *req)) {
        rc = info_ioctl_proc(req, reinterpret_cast<char *>(arg) + sizeof *req);
        if (rc)
            kqtx_print(QTX_INF "%s: Error from info_ioctl_proc %d\n",
                       nexora_nand_get_bus_name(chan ? chan->device : nullptr), rc);
        else if (kqtx_copy_to_user(reinterpret_cast<void *>(arg), req, sizeof *req))
            rc = -EFAULT;
    }
    kqtx_free(req, sizeof *req);
    return rc;
}
