// The configuration registry's commands. Every record is copied into a kernel buffer of its own
// before the registry sees it, and only the bytes the command names go back.
#include "control/cfg/cfg_cmds.h"

#include "devkit/config.h"
#include "devkit/mem.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

namespace {

void *user(unsigned long arg) { return reinterpret_cast<void *>(arg); }

}  // namespace

QTX_API QTX_CFG_CMD(qtx_ctl_cfg_enum_size) {
    (void)dev;
    (void)board;
    (void)chan;
    zpn_cfg_enum_size out;
    qtxcfg_enum_get_size(&out);
    return kqtx_copy_to_user(user(arg), &out, sizeof out) ? -EFAULT : 0;
}

QTX_API QTX_CFG_CMD(qtx_ctl_cfg_enumerate) {
    (void)dev;
    (void)board;
    (void)chan;
    zpn_cfg_enum_size n;
    qtxcfg_enum_get_size(&n);
    const size_t bytes = sizeof(zpn_cfg_enum) + n.bytes;
    char *buf = static_cast<char *>(kqtx_malloc(bytes));
    if (!buf) return -ENOMEM;
    int rc = 0;
    zpn_cfg_enum head;
    if (kqtx_copy_from_user(&head, user(arg), sizeof head)) {
        rc = -EFAULT;
    } else if (head.size != n.bytes) {
        rc = -ENOMEM;
    } else {
        u32 used = 0;
        rc = qtxcfg_enumerate(&used, buf + sizeof head);
        if (!rc && used && kqtx_copy_to_user(static_cast<char *>(user(arg)) + sizeof head, buf + sizeof head, used))
            rc = -EFAULT;
    }
    kqtx_free(buf, bytes);
    return rc;
}

QTX_API QTX_CFG_CMD(qtx_ctl_cfg_get) {
    (void)dev;
    (void)board;
    (void)chan;
    auto *req = static_cast<zpn_cfg_get_req *>(kqtx_malloc(sizeof(zpn_cfg_get_req)));
    if (!req) return -ENOMEM;
    int rc = -EFAULT;
    if (!kqtx_copy_from_user(req, user(arg), sizeof *req)) {
        rc = qtxcfg_get(req);
        // An unknown key or an entry of another kind goes back too, with what was filled.
        if (kqtx_copy_to_user(user(arg), req, sizeof *req)) rc = -EFAULT;
    }
    kqtx_free(req, sizeof *req);
    return rc;
}

QTX_API QTX_CFG_CMD(qtx_ctl_cfg_set) {
    (void)dev;
    (void)board;
    (void)chan;
    auto *req = static_cast<zpn_cfg_set_req *>(kqtx_malloc(sizeof(zpn_cfg_set_req)));
    if (!req) return -ENOMEM;
    int rc = -EFAULT;
    if (!kqtx_copy_from_user(req, user(arg), sizeof *req)) rc = qtxcfg_set(req);
    kqtx_free(req, sizeof *req);
    return rc;
}
