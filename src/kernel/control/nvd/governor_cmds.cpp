// The lifetime extender as the control commands see it (its state, the product's permissions, the
// target date, a user's bypass and date), and the board monitor's write-regulation averages.
#include "adapter/lifetime/lifetime.h"
#include "adapter/monitor/monitor.h"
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

// The record's groups are the monitor's averages in the monitor's own order (total, lifetime,
// power, thermal); the change figures beside them are kept per throttle source.
static_assert(QTX_MONITOR_AVERAGES == ZPN_WRITE_REG_AVERAGES && QTX_WRITE_REG_TOTAL == ZPN_WRITE_REG_TOTAL &&
                  QTX_WRITE_REG_LIFETIME == ZPN_WRITE_REG_LIFETIME && QTX_WRITE_REG_POWER == ZPN_WRITE_REG_POWER &&
                  QTX_WRITE_REG_THERMAL == ZPN_WRITE_REG_THERMAL,
              "one group for each average the monitor keeps, in its order");
constexpr u32 source_of(u32 group) {
    return group == ZPN_WRITE_REG_LIFETIME ? QTX_SRC_LIFETIME
           : group == ZPN_WRITE_REG_POWER  ? QTX_SRC_POWER
                                            : QTX_SRC_THERMAL;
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
            qtx_smp_average a{};
            if (qtx_smp_write_reg_average(m, g, &a))
                continue;
            const bool total = g == ZPN_WRITE_REG_TOTAL;
            zpn_ring_avg_report *out = &r.avg[g];
            out->value = a.value > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)a.value;
            out->level = (u16)a.samples;
            out->accumulator =
                __atomic_load_n(total ? &smp.change_amount : &smp.source_amount[source_of(g)], __ATOMIC_RELAXED);
            out->updates = __atomic_load_n(total ? &smp.changes : &smp.source_changes[source_of(g)], __ATOMIC_RELAXED);
        }
    }
    return kqtx_copy_to_user(user(arg), &r, sizeof r) ? -EFAULT : 0;
}
