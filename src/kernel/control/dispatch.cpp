// The dispatcher. It takes no lock: any number of callers may be inside at once, on one device or
// on several, and a command that must be serialised is serialised by its handler. The lock count
// and the minimal-mode word are each read once; a command that arrives while a client takes or
// gives up the control lock sees one state or the other.
#include "control/dispatch.h"

#include "adapter/device.h"
#include "channel/record.h"
#include "control/device.h"
#include "control/lock/lock.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

namespace {

const char *const kNoDevice = QTX_INF "control_ioctl() nand_dev is NULL\n";
const char *const kRefusedLocked = QTX_INF "%s: IOCTL 0x%x unsupported in lock mode\n";
const char *const kRefusedMinimal = QTX_INF "%s: IOCTL 0x%x unsupported in minimal mode\n";
const char *const kUnhandled = QTX_ERR "%s: Unhandled ioctl: 0x%x\n";

// The dispatcher's own copy of the register access record; the handler copies it again. The key
// is a number the caller writes, so the access passes only when the request also comes from the
// process that holds the lock.
bool owner_key_given(nexora_channel *chan, unsigned long arg) {
    zpn_access_req req;
    if (kqtx_copy_from_user(&req, reinterpret_cast<void *>(arg), sizeof req)) return false;
    return req.key == __atomic_load_n(&chan->ctl_lock_owner, __ATOMIC_RELAXED) && qtx_ctl_lock_held_by_caller(chan);
}

}  // namespace

const nexora_control_table *nexora_control_table_in_use = &nexora_control_handlers;

QTX_API nexora_control_handler nexora_control_find_handler(u32 code) {
    const nexora_control_table *t = __atomic_load_n(&nexora_control_table_in_use, __ATOMIC_ACQUIRE);
    u32 lo = 0, hi = t->count;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (t->cmds[mid].code == code) return t->cmds[mid].handler;
        if (t->cmds[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

QTX_API int nexora_control_ioctl(nexora_nand_device *dev, u32 cmd, unsigned long arg) {
    if (!dev) {
        kqtx_print(kNoDevice);
        return -EINVAL;
    }
    nexora_channel *chan = dev->channel;
    const char *who = nexora_nand_get_bus_name(chan ? chan->device : dev);
    // A code the protocol does not know passes no gate, and has no handler either.
    const zpn_code_info *info = zpn_code_find(cmd);
    const u32 pass = info ? info->pass : 0;

    // Lock mode lets through more than reads: the lock command itself, info-key writes and the
    // manufacturing record's configure pass too, as the owner's register accesses do.
    if (chan && __atomic_load_n(&chan->ctl_lock_count, __ATOMIC_RELAXED) != 0) {
        const bool passes = (pass & ZPN_PASS_LOCK) || ((pass & ZPN_PASS_LOCK_OWNER) && owner_key_given(chan, arg));
        if (!passes) {
            kqtx_print(kRefusedLocked, who, cmd);
            return -EINVAL;
        }
    }
    if ((__atomic_load_n(&dev->minimal_mode, __ATOMIC_RELAXED) & NEXORA_MINIMAL_MODE) && !(pass & ZPN_PASS_MINIMAL)) {
        kqtx_print(kRefusedMinimal, who, cmd);
        return -EINVAL;
    }
    nexora_control_handler handler = nexora_control_find_handler(cmd);
    if (!handler) {
        kqtx_print(kUnhandled, who, cmd);
        return -ENOTTY;
    }
    return handler(arg, dev, dev, chan);
}
