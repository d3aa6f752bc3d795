// The control lock: a count and an owner in the device's first channel, changed only by atomic
// operations. Its first holder takes the board's write throttle into its own hands (every
// pipeline's throttle register held at the lock's value, under the board's request mutex that the
// board monitor writes it under) and leaves the write hold-off off until the lock is given back.
#include "adapter/device.h"
#include "adapter/record.h"
#include "channel/builders.h"
#include "channel/fail.h"
#include "channel/record.h"
#include "control/lock/lock.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"
#include "store/device.h"

namespace {

const char kMsgTakenOver[] = QTX_INF "%s: control lock of process %d taken over: the process no longer runs\n";
const char kMsgReleaseRefused[] = QTX_INF "%s: control lock release by process %d refused: held by process %d\n";

constexpr u32 kRegWriteThrottle = 0x094u;
constexpr u32 kBarrierForceSync = QTX_LL_FORCE_SYNC;

i32 count_of(nexora_channel *chan) { return __atomic_load_n(&chan->ctl_lock_count, __ATOMIC_SEQ_CST); }
i32 owner_of(nexora_channel *chan) { return __atomic_load_n(&chan->ctl_lock_owner, __ATOMIC_SEQ_CST); }

const char *name_of(nexora_channel *chan) { return nexora_nand_get_dev_name(chan->device); }

// The board's request mutex, kept with the master's management-processor state; none before the
// bring-up made it.
nexora_mutex *board_request_mutex(nexora_channel *master) {
    nexora_nand_device *m = master->device;
    if (!m || !m->record || !m->record->pmp.ready) return nullptr;
    return &m->record->pmp.lock;
}

// Every pipeline of the board writes nothing while the lock is held.
void hold_board_throttle(nexora_channel *chan) {
    nexora_channel *master = chan->master ? chan->master : chan;
    if (master != chan) return;
    nexora_mutex *m = board_request_mutex(master);
    if (m) nexora_mutex_lock(m);
    for (nexora_channel *c = master; c; c = c->next_pipeline) {
        __atomic_store_n(&c->watch.smp.applied[QTX_THR_WRITE][QTX_SRC_THERMAL], QTX_CTL_LOCK_THROTTLE, __ATOMIC_RELEASE);
        if (c->regs) qtx_nand_reg_write(c->regs, kRegWriteThrottle, QTX_CTL_LOCK_THROTTLE);
        if (c->next_pipeline == master) break;
    }
    if (m) nexora_mutex_unlock(m);
}

void first_holder_effects(nexora_channel *chan) {
    hold_board_throttle(chan);
    // What the attached store has written is on the media before the holder works on the board.
    qtx_device *d = __atomic_load_n(&chan->client_device, __ATOMIC_ACQUIRE);
    if (d && __atomic_load_n(&chan->attached, __ATOMIC_ACQUIRE)) qtx_ll_barrier(&d->log.note, kBarrierForceSync);
    if (chan->regs) qtx_write_holdoff_clear(chan);
}

void holdoff_back(nexora_channel *chan) {
    if (chan->regs) qtx_write_holdoff_enable(chan);
}

// A lock whose owner no longer runs is given up on its behalf. Only the caller that swaps the
// dead owner out removes the dead owner's count, so two acquirers cannot both do it.
bool take_over_dead_owner(nexora_channel *chan, i32 me) {
    const i32 owner = owner_of(chan);
    if (owner == ZPN_LOCK_FREE || owner == me || kqtx_pid_alive(owner)) return false;
    i32 expected = owner;
    if (!__atomic_compare_exchange_n(&chan->ctl_lock_owner, &expected, ZPN_LOCK_FREE, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return false;
    kqtx_print(kMsgTakenOver, name_of(chan), owner);
    holdoff_back(chan);
    if (__atomic_sub_fetch(&chan->ctl_lock_count, 1, __ATOMIC_SEQ_CST) < 0)
        __atomic_add_fetch(&chan->ctl_lock_count, 1, __ATOMIC_SEQ_CST);
    return true;
}

int acquire(nexora_channel *chan) {
    const i32 me = kqtx_current_pid();
    for (int attempt = 0; attempt < 2; attempt++) {
        if (__atomic_fetch_add(&chan->ctl_lock_count, 1, __ATOMIC_SEQ_CST) <= 0) {
            __atomic_store_n(&chan->ctl_lock_owner, me, __ATOMIC_SEQ_CST);
            first_holder_effects(chan);
            return 0;
        }
        // Held: the increment is undone at once.
        __atomic_sub_fetch(&chan->ctl_lock_count, 1, __ATOMIC_SEQ_CST);
        if (attempt || !take_over_dead_owner(chan, me)) break;
    }
    return -EBUSY;
}

int release(nexora_channel *chan) {
    const i32 me = kqtx_current_pid();
    for (;;) {
        i32 count = count_of(chan);
        if (count <= 0) return -EINVAL;
        const i32 owner = owner_of(chan);
        if (owner != me && owner != ZPN_LOCK_FREE) {
            kqtx_print(kMsgReleaseRefused, name_of(chan), me, owner);
            return -EPERM;
        }
        // Above 1 only while a refused acquirer undoes its increment: wait for that.
        if (count > 1) {
            nexora_cond_resched();
            continue;
        }
        if (__atomic_compare_exchange_n(&chan->ctl_lock_count, &count, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    holdoff_back(chan);
    __atomic_store_n(&chan->ctl_lock_owner, ZPN_LOCK_FREE, __ATOMIC_SEQ_CST);
    return 0;
}

int clear(nexora_channel *chan) {
    holdoff_back(chan);
    __atomic_store_n(&chan->ctl_lock_count, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&chan->ctl_lock_owner, ZPN_LOCK_FREE, __ATOMIC_SEQ_CST);
    return 0;
}

}  // namespace

QTX_API bool qtx_ctl_lock_held_by_caller(nexora_channel *chan) {
    return count_of(chan) != 0 && owner_of(chan) == kqtx_current_pid();
}

QTX_API int qtx_ctl_lock_cmd(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    void *user = reinterpret_cast<void *>(arg);
    zpn_lock_req req;
    if (kqtx_copy_from_user(&req, user, sizeof req)) return -EFAULT;
    if (!chan) return -EINVAL;
    int rc;
    switch (req.op) {
    case ZPN_LOCK_ACQUIRE: rc = acquire(chan); break;
    case ZPN_LOCK_RELEASE: rc = release(chan); break;
    case ZPN_LOCK_QUERY: rc = count_of(chan) ? -EBUSY : 0; break;
    case ZPN_LOCK_CLEAR: rc = clear(chan); break;
    default: return -EINVAL;
    }
    req.key = owner_of(chan);
    if (kqtx_copy_to_user(user, &req, sizeof req)) return -EFAULT;
    return rc;
}
