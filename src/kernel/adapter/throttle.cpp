/*
 * Keeps a list of boards by serial number and turns slot power readings into a throttle level that
 * the pipelines of one board share. The first pipeline to join a board owns it: it samples the
 * power, moves the level and publishes it in the board's entry, where the other pipelines read it.
 * An alarm flag raised by the status read is consumed by the periodic step, which switches between
 * idle and throttling, returns new throttle values and keeps the device's power event in line. The
 * registry must be initialised before a board joins, and a pipeline that has not joined acts as a
 * follower.
 */
#include "adapter/throttle.h"

#include "adapter/device.h"
#include "adapter/record.h"
#include "adapter/sensors/sensors.h"
#include "adapter/sysmon.h"
#include "channel/record.h"
#include "devkit/chrdev.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"

qtx_throttle_registry qtx_throttle_boards;

namespace {

// Entries are only ever appended, and freed only at unload: a walk needs no lock.
qtx_throttle_entry *find(qtx_throttle_registry *r, u64 key) {
    // The acquire loads pair with the release store in qtx_throttle_registry_add, so a walker that
    // reaches an entry also sees its key and its null next pointer.
    for (qtx_throttle_entry *e = __atomic_load_n(&r->head, __ATOMIC_ACQUIRE); e;
         e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE))
        if (e->key == key) return e;
    return nullptr;
}

void reg_write(nexora_channel *chan, u32 reg, u32 v) { qtx_nand_reg_write(chan->regs, reg, v); }

// A pipeline without a device or record counts as a follower.
bool registry_owner(nexora_channel *chan) {
    nexora_nand_device *dev = chan->device;
    return dev && dev->record && dev->record->port.owner_flag;
}

// The pending bit and the code are cleared separately, because the code may belong to another kind
// of event that was recorded first and must survive.
void clear_power_event(nexora_nand_device *dev) {
    nexora_spin_lock_irqsave(&dev->poll_lock);
    if (dev->event.pending & QTX_EVENT_POWER) {
        dev->event.pending &= ~QTX_EVENT_POWER;
        if (dev->event.code == QTX_EVENT_POWER) dev->event.code = 0;
    }
    nexora_spin_unlock_irqrestore(&dev->poll_lock);
}

// The level from the average: true when it is not 0. The board's registry owner decides it and
// keeps it in the registry; the other pipeline follows.
bool level_update(nexora_channel *chan, u32 *p0, u32 *p1, u32 *p2) {
    nexora_nand_device *dev = chan->device;
    qtx_power_state &ps = chan->watch.power;
    const qtx_monitor_state &m = chan->watch.smp;
    if (registry_owner(chan)) {
        const u32 kind = dev->record ? dev->record->settings.board_power_kind : 0;
        const u32 step = (kind == 2 || kind == 14) && !chan->second_gen ? 10u : 1u;
        // A negative average is taken as 0, since the unsigned comparison would read it as a huge
        // power. A raised alarm lifts the level even when the average is under the limit. With a
        // step of 10, level 250 rises to 256 and level 7 falls to 0.
        if ((u32)(ps.avg.value > 0 ? ps.avg.value : 0) > dev->power_limit_mw || ps.alarm)
            ps.level = ps.level + step > QTX_POWER_LEVEL_MAX ? QTX_POWER_LEVEL_MAX : ps.level + step;
        else
            ps.level = ps.level > step ? ps.level - step : 0;
        qtx_throttle_registry_set_level(&qtx_throttle_boards, dev->adapter_serial, ps.level);
    } else {
        // When the serial is not registered the call leaves ps.level at its previous value.
        qtx_throttle_registry_get_level(&qtx_throttle_boards, dev->adapter_serial, &ps.level);
    }
    *p0 = (u32)((u64)m.base[QTX_THR_WRITE] * ps.level >> 3);
    // The shift divides by 8, so a base of 100 at level 10 gives 125. When this test fails, p1 and
    // p2 keep the values the caller passed in.
    if (!chan->second_gen && dev->power_limit_mw < QTX_POWER_WRITE_ONLY_MW) {
        *p1 = (u32)((u64)m.base[QTX_THR_ONE] * ps.level >> 3);
        *p2 = (u32)((u64)m.base[QTX_THR_TWO] * ps.level >> 3);
    }
    if (ps.level) {
        ps.throttled_steps++;
        ps.throttled_time = kqtx_get_seconds();
    }
    return ps.level != 0;
}

}  // namespace

QTX_API void qtx_throttle_registry_init(void) {
    nexora_mutex_init(&qtx_throttle_boards.lock, "qtx_throttle");
    qtx_throttle_boards.head = nullptr;
}

QTX_API void qtx_throttle_registry_free(void) {
    qtx_throttle_registry *r = &qtx_throttle_boards;
    // Lookups do not take this mutex, so they must have ended before the entries are freed.
    nexora_mutex_lock(&r->lock);
    qtx_throttle_entry *e = r->head;
    r->head = nullptr;
    while (e) {
        qtx_throttle_entry *next = e->next;
        kqtx_free(e, sizeof *e);
        e = next;
    }
    nexora_mutex_unlock(&r->lock);
    nexora_mutex_destroy(&r->lock);
}

QTX_API int qtx_throttle_registry_add(qtx_throttle_registry *r, u64 key) {
    nexora_mutex_lock(&r->lock);
    // tail points at the link to fill, which makes an empty list no special case. The duplicate
    // check and the append share one hold of the mutex, so of two pipelines adding the same key
    // only one gets 0.
    qtx_throttle_entry **tail = &r->head;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->key == key) {
            nexora_mutex_unlock(&r->lock);
            return 1;
        }
    auto *e = (qtx_throttle_entry *)kqtx_malloc(sizeof(qtx_throttle_entry));
    if (!e) {
        nexora_mutex_unlock(&r->lock);
        return -1;
    }
    e->key = key;
    e->led_mode = 0;
    e->level = 0;
    e->selection = 0xFFFFFFFFu;
    e->next = nullptr;
    // Stored last, once the fields are set, because lock-free walkers can follow the link at once.
    __atomic_store_n(tail, e, __ATOMIC_RELEASE);
    nexora_mutex_unlock(&r->lock);
    return 0;
}

QTX_API int qtx_throttle_registry_get_level(qtx_throttle_registry *r, u64 key, u32 *level) {
    qtx_throttle_entry *e = find(r, key);
    if (!e) return -1;
    if (level) *level = __atomic_load_n(&e->level, __ATOMIC_RELAXED);
    return 0;
}

QTX_API int qtx_throttle_registry_set_level(qtx_throttle_registry *r, u64 key, u32 level) {
    qtx_throttle_entry *e = find(r, key);
    if (!e) return -1;
    __atomic_store_n(&e->level, level, __ATOMIC_RELAXED);
    return 0;
}

// The pointer leads into the entry itself and stays valid until the registry is freed.
QTX_API u32 *qtx_throttle_registry_led_mode(qtx_throttle_registry *r, u64 key) {
    qtx_throttle_entry *e = find(r, key);
    return e ? &e->led_mode : nullptr;
}

QTX_API u32 *qtx_throttle_registry_selection(qtx_throttle_registry *r, u64 key) {
    qtx_throttle_entry *e = find(r, key);
    return e ? &e->selection : nullptr;
}

QTX_API void qtx_throttle_board_join(nexora_nand_device *dev) {
    const int added = qtx_throttle_registry_add(&qtx_throttle_boards, dev->adapter_serial);
    // A key already present and a failed allocation both leave the pipeline without ownership.
    if (dev->record) dev->record->port.owner_flag = added == 0 ? 1u : 0u;
}

// ---- the power monitor ----

QTX_API void qtx_power_monitor_init(nexora_channel *chan) {
    nexora_nand_device *dev = chan->device;
    qtx_power_state &ps = chan->watch.power;
    qtx_ema_init(&ps.avg, 10, 7);
    ps.level = 0;
    chan->watch.smp.applied[QTX_THR_WRITE][QTX_SRC_POWER] = 0;
    // Without a monitor the alert is switched off and the chip is not configured.
    if (!dev || !dev->power_monitor_present) {
        reg_write(chan, QTX_POWER_ALERT_ENABLE, 0);
        return;
    }
    qtx_power_monitor_configure(chan, dev->power_limit_mw, 1);
    ps.state = 0;
    ps.alarm = 0;
    if (dev->power_limiting) {
        reg_write(chan, QTX_POWER_ALERT_REARM, 1);
        reg_write(chan, QTX_POWER_ALERT_ENABLE, 1);
        kqtx_print(QTX_INF "%s: PCIe power monitor: enabled (%s), limit %u.%03u watts\n", dev->bus_name,
                   registry_owner(chan) ? "master" : "slave", dev->power_limit_mw / 1000, dev->power_limit_mw % 1000);
    } else {
        reg_write(chan, QTX_POWER_ALERT_ENABLE, 0);
        kqtx_print(QTX_INF "%s: PCIe power monitor: disabled\n", dev->bus_name);
    }
}

QTX_API void qtx_power_status_read(nexora_channel *chan) {
    // Only raises the flag; qtx_power_step lowers it.
    if (qtx_nand_reg_read(chan->regs, QTX_POWER_STATUS) & QTX_POWER_ALARM_BIT)
        __atomic_store_n(&chan->watch.power.alarm, 1u, __ATOMIC_RELEASE);
}

QTX_API u32 qtx_power_step(nexora_channel *chan, u64 now_us, u32 *p0, u32 *p1, u32 *p2) {
    nexora_nand_device *dev = chan->device;
    qtx_power_state &ps = chan->watch.power;
    const qtx_monitor_state &m = chan->watch.smp;
    *p0 = m.applied[QTX_THR_WRITE][QTX_SRC_POWER];
    *p1 = m.applied[QTX_THR_ONE][QTX_SRC_POWER];
    *p2 = m.applied[QTX_THR_TWO][QTX_SRC_POWER];
    // The outputs already hold the values now applied for power, so a step that changes nothing
    // hands them back.
    if (!dev) return *p0;
    if (!dev->power_limiting) {
        clear_power_event(dev);
        return 0;
    }
    bool sampled = false;
    if (now_us - ps.sample_usec > QTX_POWER_SAMPLE_USEC) {
        ps.sample_usec = now_us;
        // Only the owner reads the power from the monitor; a follower feeds 0 and takes its level
        // from the registry.
        qtx_ema_update(&ps.avg, registry_owner(chan) ? (i32)qtx_power_monitor_power_mw(chan) : 0);
        sampled = true;
    }
    const bool alarm = __atomic_load_n(&ps.alarm, __ATOMIC_ACQUIRE) != 0;
    // State 1 is throttling. It is re-evaluated on an alarm or a new sample and ends when the
    // level is back at 0.
    if (ps.state == 1) {
        if (alarm || sampled) {
            if (!level_update(chan, p0, p1, p2)) {
                ps.state = 0;
                clear_power_event(dev);
            } else if (alarm) {
                // Lowered before the rearm, so an alarm that fires right after it is not wiped
                // out.
                __atomic_store_n(&ps.alarm, 0u, __ATOMIC_RELEASE);
                reg_write(chan, QTX_POWER_ALERT_REARM, 1);
            }
        }
        return *p0;
    }
    if (ps.state != 0) {
        ps.state = 0;
        return *p0;
    }
    // From idle only an alarm starts throttling; a high average alone does not.
    if (!alarm) return *p0;
    level_update(chan, p0, p1, p2);
    ps.state = 1;
    __atomic_store_n(&ps.alarm, 0u, __ATOMIC_RELEASE);
    reg_write(chan, QTX_POWER_ALERT_REARM, 1);
    nexora_spin_lock_irqsave(&dev->poll_lock);
    dev->event.pending |= QTX_EVENT_POWER;
    const bool first = dev->event.code == 0;
    nexora_spin_unlock_irqrestore(&dev->poll_lock);
    if (first) {
        // Read off the bus outside the poll lock, then recorded under it.
        const u32 peak = qtx_power_monitor_peak_power_mw(chan);
        u32 critical = 0;
        qtx_power_monitor_critical_mw(chan, &critical);
        nexora_spin_lock_irqsave(&dev->poll_lock);
        // Tested again because another event may have taken the code while the lock was dropped
        // for the bus reads.
        if (!dev->event.code) {
            dev->event.smon_time = kqtx_get_seconds();
            dev->event.code = QTX_EVENT_POWER;
            dev->event.value = peak;
            dev->event.low = 0;
            // The field is 16 bits wide, so 70000 mW is stored as 65535.
            dev->event.high = (u16)(critical > 0xFFFFu ? 0xFFFFu : critical);
        }
        nexora_spin_unlock_irqrestore(&dev->poll_lock);
        qtx_power_monitor_reset_peaks(chan, 4);
    }
    kqtx_poll_wake(&dev->poll_queue);
    return *p0;
}
