// The lifetime extender as the control commands see it (its state, the product's permissions, the
// target date, a user's bypass and date), and the board monitor's write-regulation averages.
#include "adapter/lifetime/lifetime.h"
#include "adapter/monitor/state.h"
#include "adapter/nvdata/nvdata.h"
#include "adapter/record.h"
#include "channel/record.h"
#include "control/nvd/common.h"
#include "control/nvd/nvd_cmds.h"
#include "devkit/mem.h"
#include "qtx/zpn_ioctl.h"

using namespace qtx_nvd_ctl;

namespace {

const char kMsgNoEnable[] = QTX_ERR "%s: Governor enable not allowed with this product.\n";
const char kMsgNoDisable[] = QTX_ERR "%s: Governor disable not allowed with this product.\n";
const char kMsgNoTarget[] = QTX_ERR "%s: Target date can not be configured.\n";

const qtx_mid_settings *settings_of(const nexora_nand_device *dev) {
    return dev && dev->record ? &dev->record->settings : nullptr;
}

bool governor_active(nexora_channel *chan) {
    qtx_lifetime *lt = chan ? chan->lifetime : nullptr;
    if (!lt)
        return false;
    nexora_mutex_lock(&lt->lock);
    const bool on = lt->enabled != 0;
    nexora_mutex_unlock(&lt->lock);
    return on;
}

// The board monitor's averages, in the order it keeps them (adapter/monitor/state.h): the
// measured write throttle first, then one per throttle source, indexed by the source. The record
// carries them as total, lifetime, power, thermal.
constexpr u32 kMonitorTotal = 0;
constexpr u32 monitor_source(u32 src) { return 1 + src; }
constexpr u32 monitor_index(u32 group) {
    return group == ZPN_WRITE_REG_LIFETIME ? monitor_source(QTX_SRC_LIFETIME)
           : group == ZPN_WRITE_REG_POWER  ? monitor_source(QTX_SRC_POWER)
           : group == ZPN_WRITE_REG_THERMAL ? monitor_source(QTX_SRC_THERMAL)
                                            : kMonitorTotal;
}
static_assert(QTX_MONITOR_AVERAGES == ZPN_WRITE_REG_AVERAGES, "one group for each average the monitor keeps");

// The monitor samples on its own thread; each figure is read whole.
void report(const qtx_ring_avg *a, u64 amount, u64 changes, zpn_ring_avg_report *out) {
    const u32 shift = __atomic_load_n(&a->shift, __ATOMIC_RELAXED);
    const u64 sum = __atomic_load_n(&a->sum, __ATOMIC_RELAXED);
    const u64 v = shift < 64 ? sum >> shift : 0;
    out->value = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)v;
    out->level = (u16)__atomic_load_n(&a->count, __ATOMIC_RELAXED);
    out->accumulator = amount;
    out->updates = changes;
}

}  // namespace

QTX_API QTX_NVD_CMD(qtx_ctl_query_governor) {
    (void)board;
    zpn_governor g;
    kqtx_memset(&g, 0, sizeof g);
    g.disabled = governor_active(chan) ? 0 : 1;
    if (const qtx_mid_settings *s = settings_of(dev)) {
        g.caps[0] = s->lifetime_ext_capable;
        g.caps[1] = s->lifetime_ext_allow_disable;
        g.caps[2] = s->lifetime_ext_allow_enable;
        g.caps[3] = s->lifetime_ext_allow_config;
    }
    g.target = qtx_nvdata_get_target_time(dev);
    return kqtx_copy_to_user(user(arg), &g, sizeof g) ? -EFAULT : 0;
}

QTX_API QTX_NVD_CMD(qtx_ctl_set_governor) {
    (void)board;
    (void)chan;
    zpn_governor_set req;
    if (kqtx_copy_from_user(&req, user(arg), sizeof req))
        return -EFAULT;
    const qtx_mid_settings *s = settings_of(dev);
    const bool enable = req.enable != 0;
    // Every permission is looked at before anything changes, so that a refusal leaves the bypass
    // flag and the target date as they were.
    if (enable && !(s && s->lifetime_ext_allow_enable)) {
        kqtx_print(kMsgNoEnable, bus(dev));
        return -EINVAL;
    }
    if (!enable && !(s && s->lifetime_ext_allow_disable)) {
        kqtx_print(kMsgNoDisable, bus(dev));
        return -EINVAL;
    }
    if (!(s && s->lifetime_ext_allow_config)) {
        kqtx_print(kMsgNoTarget, bus(dev));
        return -EINVAL;
    }
    // The flag update fails only without a valid record; the date is not taken then either.
    if (!qtx_nvdata_valid(dev))
        return -EFAULT;
    if (!qtx_nvdata_set_target_time(dev, req.target))
        return -EINVAL;
    const int done = enable ? qtx_nvdata_clear_flags(dev, QTX_NVDATA_FLAG_GOVERNOR_OFF)
                            : qtx_nvdata_set_flags(dev, QTX_NVDATA_FLAG_GOVERNOR_OFF);
    return done ? 0 : -EFAULT;
}

QTX_API QTX_NVD_CMD(qtx_ctl_query_write_reg) {
    (void)dev;
    (void)board;
    zpn_write_reg r;
    kqtx_memset(&r, 0, sizeof r);
    // Only the board's master runs the monitor that samples the averages.
    nexora_channel *m = chan && chan->master ? chan->master : chan;
    if (m) {
        const qtx_monitor_state &smp = m->watch.smp;
        for (u32 g = 0; g < ZPN_WRITE_REG_AVERAGES; g++) {
            const u32 k = monitor_index(g);
            const bool total = k == kMonitorTotal;
            const u64 amount = __atomic_load_n(total ? &smp.change_amount : &smp.source_amount[k - 1], __ATOMIC_RELAXED);
            const u64 changes = __atomic_load_n(total ? &smp.changes : &smp.source_changes[k - 1], __ATOMIC_RELAXED);
            report(&smp.avgs[k], amount, changes, &r.avg[g]);
        }
    }
    return kqtx_copy_to_user(user(arg), &r, sizeof r) ? -EFAULT : 0;
}
