// Pipeline bring-up, registration and unregistration.
#include "adapter/bringup.h"

#include <string.h>

#include "adapter/chan_start.h"
#include "adapter/info/adapter_info.h"
#include "adapter/layer.h"
#include "adapter/led/led.h"
#include "adapter/monitor/monitor.h"
#include "adapter/mp/pmp.h"
#include "adapter/nvdata/nvdata.h"
#include "adapter/sensors/sensors.h"
#include "adapter/throttle.h"
#include "adapter/probe.h"
#include "channel/bringup.h"
#include "channel/record.h"
#include "control/device.h"
#include "devkit/chrdev.h"
#include "devkit/config.h"
#include "devkit/ktime.h"
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "devkit/print.h"
#include "devkit/state.h"
#include "devkit/util.h"
#include "store/device/attach.h"

qtx_record_loader_fn qtx_adapter_record_loader = qtx_adapter_record_load;

namespace {

#define MM "MINIMAL MODE DRIVER: "

constexpr u32 kBusLost = 0xFFFFFFFFu;
constexpr u32 kPoisonedFrom = 0x40000000u;
constexpr int kDefaultSlotPowerMw = 24750;
constexpr u32 kResetMinimal = 0x20000000u;

// The board device address table of the master: where each management device is reached.
constexpr u32 kAddrEntryBytes = 16;
constexpr u32 kAddrWordAt = 12;
constexpr u32 kAddrTempSensorAt = 160;

u32 ctl_read(nexora_nand_device *dev, u32 reg) { return qtx_nand_reg_read(&dev->regs, reg); }

bool minimal(const nexora_nand_device *dev) { return __atomic_load_n(&dev->minimal_mode, __ATOMIC_ACQUIRE) & NEXORA_MINIMAL_MODE; }

void list_insert_head(host_list *head, host_list *link) {
    link->next = head->next;
    link->prev = head;
    head->next->prev = link;
    head->next = link;
}

void list_unlink(host_list *link) {
    if (link->next && link->prev && link->next != link) {
        link->prev->next = link->next;
        link->next->prev = link->prev;
    }
    link->next = link->prev = link;
}

// The revision as register 0xD0 gives it: itself, or the revision word (plus 100000 for 105900).
u32 read_revision(nexora_nand_device *dev) {
    const u32 v = ctl_read(dev, QTX_REG_FW_REVISION);
    if (v == QTX_FW_REVISION_PLUS) return ctl_read(dev, PELLARK_REG_REVISION_WORD) + 100000u;
    if (v == PELLARK_NOT_DECODED) return ctl_read(dev, PELLARK_REG_REVISION_WORD);
    return v;
}

// Without an answering management processor every management device is reached on the board
// I2C bus at its usual address.
void address_table_i2c(nexora_nand_device *dev) {
    u8 *t = dev->board_dev_addrs;
    memset(t, 0, sizeof dev->board_dev_addrs);
    const struct {
        u32 entry;
        u8 addr;
    } kI2c[] = {{1, 0xA8}, {2, 0xB0}, {3, 0xA0}, {8, 0xC4}};
    for (const auto &e : kI2c) t[e.entry * kAddrEntryBytes] = e.addr;
    t[kAddrTempSensorAt] = 0x98;
    memset(dev->smp_versions, 0, sizeof dev->smp_versions);
}

// Whether the comma-separated list has an element equal to the text (exact length and characters).
bool list_has(const char *list, const char *text) {
    const size_t len = strlen(text);
    if (!len) return false;
    const char *end = list + strnlen(list, QTX_PARAM_STRING_LEN);
    for (const char *p = list; p < end;) {
        const char *comma = static_cast<const char *>(memchr(p, ',', (size_t)(end - p)));
        const char *stop = comma ? comma : end;
        if ((size_t)(stop - p) == len && memcmp(p, text, len) == 0) return true;
        if (!comma) break;
        p = comma + 1;
    }
    return false;
}

// The external power override: the element naming the adapter serial text, or with a "*" in the
// list the whole list for every board with the wattage after its first ":". Run on the setting
// under the registry's lock.
int power_override(const char *list, void *arg) {
    nexora_nand_device *dev = static_cast<nexora_nand_device *>(arg);
    const char *end = list + strnlen(list, QTX_PARAM_STRING_LEN);
    if (list == end) return 0;
    const char *watts = nullptr;
    bool applies = false;
    if (memchr(list, '*', (size_t)(end - list))) {
        const char *colon = static_cast<const char *>(memchr(list, ':', (size_t)(end - list)));
        // A star without a wattage names no board.
        if (!colon) return 0;
        applies = true;
        watts = colon + 1;
    } else {
        const size_t len = strlen(dev->adapter_serial_text);
        for (const char *p = list; p < end && len;) {
            const char *stop = p;
            while (stop < end && *stop != ':' && *stop != ',') stop++;
            if ((size_t)(stop - p) == len && memcmp(p, dev->adapter_serial_text, len) == 0) {
                applies = true;
                watts = stop < end && *stop == ':' ? stop + 1 : nullptr;
                break;
            }
            const char *comma = static_cast<const char *>(memchr(stop, ',', (size_t)(end - stop)));
            if (!comma) break;
            p = comma + 1;
        }
    }
    if (!applies) return 0;
    dev->external_power_override = 1;
    const unsigned long w = watts ? kqtx_strtoul(watts, nullptr, 10) : 0;
    if (w) dev->power_limit_mw = (u32)(w * 1000 - 250);
    return 0;
}

// A board preallocates when the list names its serial; a list with a "*" leaves it to the heap.
int preallocation_named(const char *list, void *serial) {
    return !strchr(list, '*') && list_has(list, static_cast<const char *>(serial));
}

int text_given(const char *text, void *) { return text[0] != 0; }

void power_setup(nexora_nand_device *dev) {
    if (!dev->adapter_serial) {
        dev->adapter_serial = dev->board_serial_hash;
        kqtx_snprintf(dev->adapter_serial_text, sizeof dev->adapter_serial_text, "%lu", (unsigned long)dev->adapter_serial);
    }
    if (global_slot_power_limit_mw <= 0) global_slot_power_limit_mw = kDefaultSlotPowerMw;
    qtxcfg_read_text(external_power_override, power_override, dev);
    dev->power_monitor_present = dev->channel && qtx_power_monitor_present(dev->channel) ? 1 : 0;
    // The power monitor and the board's external power are reached over the board I2C bus or the
    // management processor; neither answers a board without them.
    const u32 kind = dev->board_kind;
    if (kind == 4) dev->external_power_present = 1;
    else if (kind == 14 && dev->pipeline && dev->master) dev->external_power_present = dev->master->external_power_present;
    if ((kind == 2 || kind == 3) && !dev->external_power_override && !dev->external_power_present &&
        !dev->power_monitor_present) {
        kqtx_print(QTX_ERR "%s: " MM "Insufficient power available.\n", dev->name);
        qtx_minimal_mode_set(dev, QTX_MM_POWER);
    }
    if (dev->external_power_present) kqtx_print(QTX_INF "%s: External power connected\n", dev->name);
    if (dev->power_monitor_present) {
        if (!dev->power_limit_mw && (dev->external_power_override || dev->external_power_present))
            kqtx_print(QTX_INF "%s: Adapter: external power override enabled\n", dev->name);
        else
            dev->power_limiting = 1;
    }
    if (!dev->power_limit_mw) dev->power_limit_mw = (u32)global_slot_power_limit_mw;
    dev->thermal_monitoring = 1;
    // The board's registry entry: the pipeline that made it owns the board's power level.
    qtx_throttle_board_join(dev);
}

// The reason and message of a failed channel initialisation.
void channel_init_failed(nexora_nand_device *dev, int rc) {
    switch (rc) {
    case -4:
        kqtx_print(QTX_ERR "%s: " MM "dual plane mode failed.\n", dev->name);
        qtx_minimal_mode_set(dev, QTX_MM_DUAL_PLANE);
        break;
    case -1024:
        kqtx_print(QTX_ERR "%s: " MM "unsupported NAND.\n", dev->name);
        qtx_minimal_mode_set(dev, QTX_MM_UNSUPPORTED_NAND);
        break;
    case QTX_BRINGUP_FAULT:
        kqtx_print(QTX_ERR "%s: " MM "hardware failure.\n", dev->name);
        qtx_minimal_mode_set(dev, QTX_MM_HW_FAILURE);
        break;
    default:
        // The map object's failure has its message and reason from the channel's initialisation.
        if (__atomic_load_n(&dev->channel->chan_state.state, __ATOMIC_ACQUIRE) == NEXORA_CHANNEL_MINIMAL_MODE) {
            qtx_minimal_mode_set(dev, QTX_MM_LEB_MAP);
            break;
        }
        kqtx_print(QTX_ERR "%s: " MM "General channel initialization failure. error code:%d\n", dev->name, rc);
        qtx_minimal_mode_set(dev, QTX_MM_CHANNEL_INIT);
        break;
    }
}

void device_locks_init(nexora_nand_device *dev) {
    nexora_init_spin(&dev->poll_lock, "qtx_poll");
    nexora_init_spin(&dev->stats_lock, "qtx_nand_stats");
    nexora_init_spin(&dev->progress_lock, "qtx_progress");
    nexora_condvar_init(&dev->exit_cv, "qtx_exit_cv");
    nexora_init_spin(&dev->exit_lock, "qtx_exit_lk");
}

void device_locks_destroy(nexora_nand_device *dev) {
    nexora_destroy_spin(&dev->exit_lock);
    nexora_condvar_destroy(&dev->exit_cv);
    nexora_destroy_spin(&dev->progress_lock);
    nexora_destroy_spin(&dev->stats_lock);
    nexora_destroy_spin(&dev->poll_lock);
}

}  // namespace

QTX_API void qtx_minimal_mode_set(nexora_nand_device *dev, u32 reason) {
    __atomic_or_fetch(&dev->minimal_mode, reason | NEXORA_MINIMAL_MODE, __ATOMIC_SEQ_CST);
}

QTX_API int qtx_virtual_controller_start(nexora_nand_device *dev, u32 number, u32 pipeline, nexora_nand_device *master) {
    if (qtxcfg_read_text(include_devices, text_given, nullptr) && qtxcfg_read_text(exclude_devices, text_given, nullptr))
        kqtx_print(QTX_INF "Parameter 'exclude_devices' takes precedence over 'include_devices' when both are specified.\n");
    nexora_channel *chan = dev->channel;
    list_insert_head(&qtx_pellark_devices, &dev->pellark_link);
    dev->master = master;
    chan->master = master ? master->channel : chan;
    if (pipeline == 0) {
        kqtx_print(QTX_INF "%s: Starting master controller\n", dev->description);
        chan->next_pipeline = nullptr;
    } else {
        kqtx_print(QTX_INF "%s: Starting virtual controller\n", dev->description);
        nexora_channel *mc = master->channel;
        if (mc->next_pipeline != chan) {
            chan->next_pipeline = mc->next_pipeline;
            mc->next_pipeline = chan;
        }
    }

    // Identity.
    dev->ops = &qtx_board_ops;
    kqtx_snprintf(dev->name, sizeof dev->name, "zpn%d", (int)number);
    dev->number = number;
    chan->device = dev;
    dev->list.next = dev->list.prev = &dev->list;
    device_locks_init(dev);
    const int record_made = qtx_adapter_record_create(dev, &qtx_i2s_adapter);
    kqtx_poll_init(&dev->poll_queue);
    memset(&dev->event, 0, sizeof dev->event);
    chan->regs = &dev->regs;

    dev->fw_revision = read_revision(dev);
    if (dev->fw_revision == kBusLost) {
        kqtx_print(QTX_ERR "%s: Startup detected lost bus enumeration.\n", dev->name);
        dev->bus_enumerated = 0;
    } else {
        dev->bus_enumerated = 1;
    }
    __atomic_store_n(&dev->minimal_mode, 0u, __ATOMIC_SEQ_CST);
    for (u32 i = 0; i < 3; i++) dev->clock_words[i] = ctl_read(dev, QTX_REG_CLOCK0 + 4 * i);
    chan->qos_enable = qtx_qos_enable ? 1 : 0;

    // The management processor: a board whose feature word names none, or whose processor does
    // not answer on its link, reaches its management devices over the board I2C bus. Its run-mode
    // test asks the processor at its boot-loader address; one that answers nowhere is not in its
    // boot loader.
    if (pipeline == 0 && qtx_smp_bringup(dev)) address_table_i2c(dev);

    // Pipelines per controller.
    u32 per_ctl = 1;
    if ((ctl_read(dev, PELLARK_REG_LAYOUT) & 0x7F) == PELLARK_LAYOUT_PIPELINE_COUNT) {
        const u32 count = ctl_read(dev, PELLARK_REG_PIPELINE_COUNT);
        if (count != PELLARK_NOT_DECODED) per_ctl = count;
    }
    // A platform that runs the pipelines together keeps the firmware's count; this message is for
    // one that cannot.
    if (per_ctl > 1 && !kqtx_pci_dual_pipeline_supported()) {
        kqtx_print(QTX_ERR "%s: This firmware indicates support for dual pipeline, but this platform does not. Expect "
                           "one half the normal capacity.\n",
                   dev->name);
        per_ctl = 1;
    }
    dev->pipelines_per_ctl = per_ctl;

    // The manufacturing record and the settings it gives.
    int record = record_made;
    if (!record) record = qtx_adapter_record_loader ? qtx_adapter_record_loader(dev) : -ENOENT;
    if (record < 0) {
        kqtx_print(QTX_ERR "%s: " MM "failed to load midprom data\n", dev->name);
        qtx_minimal_mode_set(dev, QTX_MM_NO_RECORD);
    }

    // Memory preallocation for the boards named by their serial.
    dev->preallocate =
        dev->board_serial[0] && qtxcfg_read_text(preallocate_memory, preallocation_named, dev->board_serial);
    chan->mem.preallocated = dev->preallocate;
    chan->prealloc_mb = (u32)preallocate_mb;
    chan->expected_io_size = (u32)expected_io_size;

    power_setup(dev);

    if (qtx_fw_version_check(dev)) {
        kqtx_print(QTX_ERR "%s: " MM "firmware is incompatible.\n", dev->name);
        qtx_minimal_mode_set(dev, QTX_MM_FIRMWARE);
    }
    if (force_minimal_mode) {
        kqtx_print(QTX_ERR "%s: " MM "forced by module parameter.\n", dev->name);
        qtx_minimal_mode_set(dev, QTX_MM_FORCED);
    }
    if (pipeline != 0 && master && minimal(master)) {
        kqtx_print(QTX_ERR "%s: " MM "pipeline 0 is in minimal mode.\n", dev->name);
        qtx_minimal_mode_set(dev, QTX_MM_FORCED);
    }

    int rc = 0;
    if (minimal(dev)) {
        qtx_nand_reg_write(&dev->regs, PELLARK_REG_RESET, kResetMinimal);
        qtx_nand_reg_write(&dev->regs, PELLARK_REG_RESET, 0);
    } else {
        rc = qtx_chan_init(chan, dev);
        if (rc < 0) {
            channel_init_failed(dev, rc);
            rc = 0;
        }
    }
    dev->attach_disabled = minimal(dev) ? 1 : 0;
    // The word in one line: the reasons above, each logged on its own, as one figure.
    if (minimal(dev)) kqtx_print(QTX_INF "%s: minimal mode 0x%x\n", dev->name, __atomic_load_n(&dev->minimal_mode, __ATOMIC_ACQUIRE));
    return rc;
}

QTX_API int qtx_fw_version_check(nexora_nand_device *dev) {
    const u32 rev = read_revision(dev);
    const u32 v = ctl_read(dev, PELLARK_REG_FW_VERSION);
    const u32 major = (v >> 20) & 0x3FF, minor = (v >> 10) & 0x3FF, micro = v & 0x3FF;
    const u32 version = v & 0x3FFFFFFF;
    if (rev >= kPoisonedFrom) {
        kqtx_print(QTX_ERR "%s: ERROR: The QTX firmware is a poisoned version - Internal use only! ver = 0x%08X.\n",
                   dev->name, rev);
        return -1;
    }
    kqtx_print(QTX_INF "%s: Firmware version %u.%u.%u %u (0x%x)\n", dev->name, major, minor, micro, rev, v);
    if (rev < QTX_FW_MIN_REVISION) {
        kqtx_print(QTX_ERR "%s: Firmware version %u or greater is required. Current firmware version is %u.\n", dev->name,
                   QTX_FW_MIN_REVISION, rev);
        return -1;
    }
    if (version < QTX_FW_MIN_VERSION) {
        kqtx_print(QTX_ERR "%s: Minimum firmware version supported is %d.%d.%d. Current firmware version is %d.%d.%d.\n",
                   dev->name, 7, 1, 13, (int)major, (int)minor, (int)micro);
        return -1;
    }
    if (version >= QTX_FW_END_VERSION) {
        kqtx_print(QTX_ERR "%s: Unsupported firmware version %d.%d.%d detected, version must be less than %d.%d.%d.\n",
                   dev->name, (int)major, (int)minor, (int)micro, 7, 2, 0);
        return -1;
    }
    return 0;
}

QTX_API void qtx_smp_fw_versions_print(nexora_nand_device *dev) {
    const u8 *vb = dev->smp_versions;
    auto line = [dev](const char *what, const u8 *v) {
        kqtx_print(QTX_INF "%s: %s %u.%u.%u %u\n", dev->name, what, v[3], v[2], v[1], v[0]);
    };
    if (vb[0]) {
        line("SMP Controller Firmware APP  version", vb + 2);
        line("SMP Controller Firmware BOOT version", vb + 6);
    }
    if (vb[1]) {
        line("SMP Adapter    Firmware APP  version", vb + 10);
        line("SMP Adapter    Firmware BOOT version", vb + 14);
    }
}

QTX_API void pellark_set_description(nexora_nand_device *dev) {
    // No OEM pairing is known for the boards this driver takes: the product and the bus name.
    const char *product = dev->product_name[0] ? dev->product_name : "Pellark";
    kqtx_snprintf(dev->description, sizeof dev->description, "%s %s", product, dev->bus_name);
}

QTX_API int qtx_adapter_register(nexora_nand_device *dev) {
    nexora_channel *chan = dev->channel;
    int rc;
    if (minimal(dev)) {
        // The LEDs show the fault pattern from here on: no monitor updates them.
        qtx_led_start(chan, nullptr);
        rc = nexora_register_device(dev);
        if (rc) {
            kqtx_print(QTX_ERR "%s: Failed to register device\n", dev->name);
            goto undo;
        }
        qtx_auto_attach(dev);
        return rc;
    }
    rc = qtx_adapter_start_worker(chan);
    if (rc == QTX_ERR_CHAN_FAILED) {
        kqtx_print(QTX_ERR "%s: Channel failure detected during data channel post register\n", dev->name);
        goto undo;
    }
    if (rc == -EAGAIN) goto undo;
    if (rc) {
        kqtx_print(QTX_ERR "%s: Failed to complete post data channel registration\n", dev->name);
        goto undo;
    }
    rc = qtx_adapter_info_create(dev);
    if (rc) {
        kqtx_print(QTX_ERR "%s: Failed to setup proc\n", dev->name);
        goto undo;
    }
    // The usage record: the newest copy on the media, or the older media's, or a fresh one. A
    // pipeline without it runs on; its headers go out without one. Without a loaded erase-block
    // map (a board never formatted, or one whose map is lost) the media are not scanned: that
    // would cost a synchronous read of every EB's header at load, and the record says the scan
    // was skipped, so that a format asks before it writes a fresh record over the media.
    qtx_nvdata_init(dev, (!chan->map_dirty || chan->upgrade_pending) ? 1 : 0);
    qtx_led_start(chan, nullptr);
    rc = nexora_register_device(dev);
    if (rc) {
        kqtx_print(QTX_ERR "%s: Failed to register device\n", dev->name);
        goto undo;
    }
    qtx_auto_attach(dev);
    return rc;

undo:
    // A device that got onto the control list leaves it again before its record can go.
    if (dev->list.next != &dev->list) nexora_unregister_device(dev);
    // The board monitor ticks the LEDs and reads the usage record: it ends before either goes.
    if (!minimal(dev)) qtx_smp_thread_stop(chan);
    qtx_led_stop(chan);
    if (!minimal(dev)) {
        pellark_proc_teardown(dev);
        qtx_chan_stop(chan, dev);
        qtx_nvdata_free(dev);
        // The handler is done with the channel before the channel goes.
        pellark_pipeline_intr_off(dev);
        qtx_chan_teardown(chan);
    }
    __atomic_store_n(&dev->intr_enabled, 0, __ATOMIC_RELEASE);
    qtx_adapter_record_destroy(dev);
    device_locks_destroy(dev);
    list_unlink(&dev->pellark_link);
    return rc;
}

QTX_API int qtx_adapter_unregister(nexora_nand_device *dev) {
    nexora_channel *chan = dev->channel;
    if (!minimal(dev)) {
        qtx_transition_state(&chan->client_state, QTX_CLIENT_STOPPING, 0);
        pellark_proc_teardown(dev);
    }
    // An automatic attach still running holds the record: it ends before the record can go.
    qtx_auto_attach_wait();
    nexora_unregister_device(dev);
    qtx_led_stop(chan);
    list_unlink(&dev->pellark_link);
    if (!minimal(dev)) qtx_chan_teardown(chan);
    qtx_nvdata_free(dev);
    qtx_adapter_record_destroy(dev);
    device_locks_destroy(dev);
    return 0;
}
