// Versions, mode and identity: what the driver and the board behind a control device are.
#include "control/ident/ident.h"

#include <string.h>

#include "adapter/bringup.h"
#include "adapter/device.h"
#include "adapter/dump/dump.h"
#include "adapter/probe.h"
#include "adapter/record.h"
#include "channel/fail.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/mem.h"
#include "devkit/pci.h"
#include "devkit/state.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"
#include "store/device.h"

// The platform layer's version text (devkit/info.h, whose records clash with the protocol's).
QTX_API const char *qtx_driver_version_text(void);

namespace {

constexpr u32 kRegHwGeneration = 0x1200u;  // bits 0-6: 2 on the first hardware generation
// The stride of the master's board_dev_addrs table: entry n starts at byte n * 16, whatever part
// of it the protocol's record takes.
constexpr u32 kAddrEntryBytes = 16;
// The address table's entries the product data carries, in the record's order: the board's
// management processor, the record places 1-6, the LED controller.
constexpr u32 kProductEntries[8] = {0, 1, 2, 3, 4, 5, 6, 8};

void *user_of(unsigned long arg) { return reinterpret_cast<void *>(arg); }

// Any nonzero result of the copy becomes -EFAULT, so a handler can return this value as its own.
int copy_out(unsigned long arg, const void *rec, size_t n) { return kqtx_copy_to_user(user_of(arg), rec, n) ? -EFAULT : 0; }

// Tests the one flag, not the whole word: the word carries reason bits as well, and those alone do
// not make the mode minimal.
bool in_minimal_mode(const nexora_nand_device *dev) {
    return __atomic_load_n(&dev->minimal_mode, __ATOMIC_ACQUIRE) & NEXORA_MINIMAL_MODE;
}

// A pipeline whose last attach ran out of memory is reported as one in minimal mode.
bool reported_minimal(const nexora_nand_device *dev) { return in_minimal_mode(dev) || dev->last_attach_error == -ENOMEM; }

// A device without a master is its own master, so data kept once for the board is found from
// whichever pipeline was asked.
nexora_nand_device *master_of(nexora_nand_device *dev) { return dev->master ? dev->master : dev; }

// Cuts the text to size - 1 characters and always terminates it. The size must be at least 1, or
// size - 1 wraps around. Bytes after the terminator are left as they were, so a caller that copies
// the whole field out clears it first.
void copy_text(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The attached store's block device, when one is attached over the channel.
qtx_device *attached_store(nexora_channel *chan) {
    // The callers hold the client entered (qtx_chan_client_enter) and have seen its operations
    // table before they ask, and they use the result only until they leave. Null also stands for a
    // device without a channel.
    if (!chan || !__atomic_load_n(&chan->attached, __ATOMIC_ACQUIRE)) return nullptr;
    return __atomic_load_n(&chan->client_device, __ATOMIC_ACQUIRE);
}

}  // namespace

// Reads "3.2.15.1699 ..." as 3, 2, 15 and 1699: each round parses one decimal number and starts
// the next behind the dot that ended it.
QTX_API void qtx_driver_version_numbers(u32 out[4]) {
    const char *p = qtx_driver_version_text();
    for (u32 i = 0; i < 4; i++) {
        char *end = nullptr;
        out[i] = (u32)kqtx_strtoul(p, &end, 10);
        // Only a dot is stepped over. At another character the position stays on it, and without
        // an end pointer the position does not move at all.
        p = end && *end == '.' ? end + 1 : end ? end : p;
    }
}

QTX_API int qtx_ctl_get_channel_count(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    // Counts this device's own channel, so the answer is 0 or 1; the board's other pipelines do
    // not add to it.
    const u32 count = dev && dev->channel ? 1u : 0u;
    return copy_out(arg, &count, sizeof count);
}

QTX_API int qtx_ctl_get_api_version(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *) {
    const zpn_api_version v = {ZPN_API_MAJOR, ZPN_API_MINOR};
    return copy_out(arg, &v, sizeof v);
}

QTX_API int qtx_ctl_get_version_string(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *) {
    // Cleared in full because the whole fixed length is copied out, not just the text; stack
    // contents would otherwise reach the caller.
    char text[ZPN_VERSION_TEXT_LEN] = {};
    copy_text(text, sizeof text, qtx_driver_version_text());
    return copy_out(arg, text, sizeof text);
}

QTX_API int qtx_ctl_get_driver_info(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *chan) {
    zpn_driver_info *r = static_cast<zpn_driver_info *>(kqtx_malloc(sizeof *r));
    if (!r) return -ENOMEM;
    // The record goes out whole, so what is not filled in below, such as the channel's fields on a
    // device without one, must read as 0.
    kqtx_memset(r, 0, sizeof *r);
    r->mode = reported_minimal(dev) ? ZPN_DRIVER_MODE_MINIMAL : ZPN_DRIVER_MODE_NORMAL;
    r->api_major = ZPN_API_MAJOR;
    r->api_minor = ZPN_API_MINOR;
    u32 v[4];
    qtx_driver_version_numbers(v);
    r->version_major = v[0];
    r->version_minor = v[1];
    r->version_micro = v[2];
    r->version_build = v[3];
    if (chan) {
        r->lebmap_present = chan->map_dirty ? 0 : 1;
        // The channel keeps no upgrade of older usage data yet: only the disabled attach says one
        // is wanted.
        r->upgrade_in_progress = 0;
    }
    // Has to come after the channel's block, which would overwrite both fields: a dirty map with a
    // disabled attach still reports 1 and 1. It also applies without a channel.
    if (dev->attach_disabled) r->lebmap_present = r->upgrade_in_progress = 1;
    copy_text(r->version_text, sizeof r->version_text, qtx_driver_version_text());
    const int rc = copy_out(arg, r, sizeof *r);
    kqtx_free(r, sizeof *r);
    return rc;
}

QTX_API int qtx_ctl_probe(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *chan) {
    zpn_probe_rec r;
    // The record is read first and written back whole, so a field not set here returns to the
    // caller with the value it came with.
    if (kqtx_copy_from_user(&r, user_of(arg), sizeof r)) return -EFAULT;
    r.kind = ZPN_PROBE_KIND;
    // Clears what the caller sent. Without an attached store the name stays empty, which is how
    // the caller sees that there is none.
    memset(r.block_name, 0, sizeof r.block_name);
    // Counted into the client: a detach frees the record once its table left and none is inside.
    if (chan) {
        qtx_chan_client_enter(chan);
        // The table is looked up after entering: if it is still there, a detach has to wait for
        // the leave below, and d->name stays readable until then.
        qtx_device *d = qtx_chan_client_ops(chan) ? attached_store(chan) : nullptr;
        if (d) copy_text(r.block_name, sizeof r.block_name, d->name);
        qtx_chan_client_leave(chan);
    }
    memset(r.device_name, 0, sizeof r.device_name);
    copy_text(r.device_name, sizeof r.device_name, dev->name);
    r.api_major = ZPN_API_MAJOR;
    r.api_minor = ZPN_API_MINOR;
    return copy_out(arg, &r, sizeof r);
}

// Missing parts are no error: without a settings record, a channel or mapped registers the
// matching fields stay 0 and the call still succeeds. Only a failed allocation or copy is
// returned.
QTX_API int qtx_ctl_query_device_info(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *chan) {
    zpn_device_info *r = static_cast<zpn_device_info *>(kqtx_malloc(sizeof *r));
    if (!r) return -ENOMEM;
    kqtx_memset(r, 0, sizeof *r);
    copy_text(r->device_name, sizeof r->device_name, dev->name);
    copy_text(r->bus_name, sizeof r->bus_name, dev->bus_name);
    if (dev->record) copy_text(r->serial, sizeof r->serial, dev->record->settings.qtx_serial_number);
    if (chan) {
        copy_text(r->board_text, sizeof r->board_text, chan->serial);
        // Bit 7 and above are masked off before the comparison: 0x82 gives 2 and so generation 1,
        // while 0x83 gives 3 and so generation 2. A value of 0 in the record means the registers
        // were not mapped.
        if (chan->regs) r->hw_generation = (qtx_nand_reg_read(chan->regs, kRegHwGeneration) & 0x7Fu) == 2 ? 1 : 2;
        qtx_chan_client_enter(chan);
        qtx_device *d = qtx_chan_client_ops(chan) ? attached_store(chan) : nullptr;
        // Finding the store is not enough for the UUID; in any client state but the attached one
        // it goes out as zeros.
        if (d && __atomic_load_n(&chan->client_state.state, __ATOMIC_ACQUIRE) == QTX_CLIENT_ATTACHED) {
            static_assert(sizeof r->format_uuid == sizeof d->log.format.volume_id, "the format's UUID");
            memcpy(r->format_uuid, &d->log.format.volume_id, sizeof r->format_uuid);
        }
        qtx_chan_client_leave(chan);
        // Looks at the mode flag alone: after an attach that ran out of memory the capabilities
        // are still asked for, though the driver information reports that device as minimal.
        if (!in_minimal_mode(dev)) qtx_chan_powercut_caps(chan, &r->plp_available, &r->plp_enabled);
        nexora_channel *master = chan->master ? chan->master : chan;
        r->is_master = master == chan;
        // The board's pipelines are its virtual controllers, the master's first.
        u32 count = 0;
        // Starts at the master, so each pipeline of a board gives the same count: a master with
        // two more behind it gives 3. The limit ends the walk on a longer chain.
        for (nexora_channel *c = master; c && count < QTX_PIPELINES_MAX; c = c->next_pipeline) count++;
        r->vctrl_count = (u8)count;
    }
    r->vctrl_number = (u8)dev->pipeline;
    const int rc = copy_out(arg, r, sizeof *r);
    kqtx_free(r, sizeof *r);
    return rc;
}

QTX_API int qtx_ctl_query_pci_id(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    // Without a PCI device everything but the slot stays 0, and the call still succeeds.
    zpn_pci_id r{};
    kqtx_pci_dev *pdev = dev->pdev;
    if (pdev) {
        r.bus = kqtx_pci_get_bus(pdev);
        r.device = kqtx_pci_get_devicenum(pdev);
        r.function = kqtx_pci_get_function(pdev);
        r.vendor_id = kqtx_pci_get_vendor(pdev);
        r.device_id = kqtx_pci_get_devnum(pdev);
        r.subsys_vendor_id = kqtx_pci_get_subsystem_vendor(pdev);
        r.subsys_device_id = kqtx_pci_get_subsystem_device(pdev);
        r.domain = kqtx_pci_get_domain(pdev);
    }
    r.slot = dev->slot;
    return copy_out(arg, &r, sizeof r);
}

QTX_API int qtx_ctl_query_fw_version(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    // The version and revision are read from the board during the call, so a channel that is bad
    // or has no registers mapped is refused before any access. The limits filled in below are the
    // driver's own constants.
    if (!chan || !chan->regs || qtx_chan_is_bad(chan)) return -ENXIO;
    zpn_fw_version r{};
    r.version = qtx_nand_reg_read(chan->regs, PELLARK_REG_FW_VERSION);
    r.revision = pellark_fw_revision_read(chan);
    r.oldest_version = QTX_FW_MIN_VERSION;
    r.newest_version = QTX_FW_END_VERSION;
    r.oldest_revision = QTX_FW_MIN_REVISION;
    return copy_out(arg, &r, sizeof r);
}

QTX_API int qtx_ctl_query_smp_version(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    zpn_smp_version r{};
    // The kept block must end exactly where the field zero begins: the copy then fills everything
    // before it, and that field keeps the 0 from the initialiser.
    static_assert(offsetof(zpn_smp_version, zero) == sizeof dev->smp_versions, "the version block as it is kept");
    memcpy(&r, master_of(dev)->smp_versions, sizeof dev->smp_versions);
    return copy_out(arg, &r, sizeof r);
}

QTX_API int qtx_ctl_query_product_data(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    zpn_product_data r{};
    const u8 *table = master_of(dev)->board_dev_addrs;
    // The place in the record and the entry in the table part at the end: i = 6 takes entry 6 at
    // byte 96, but i = 7 takes entry 8 at byte 128, and entry 7 is left out.
    for (u32 i = 0; i < 8; i++) memcpy(&r.loc[i], table + kProductEntries[i] * kAddrEntryBytes, sizeof r.loc[i]);
    return copy_out(arg, &r, sizeof r);
}

QTX_API int qtx_ctl_query_nand_id(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    // Without a channel the identification goes out as zeros with a result of 0, so the caller has
    // to look at the bytes and not at the result.
    zpn_nand_id r{};
    if (chan) {
        r.manufacturer = chan->ident.maker;
        r.id_byte1 = chan->ident.id[1];
        static_assert(QTX_NAND_ID_BYTES <= sizeof r.id, "the identification fits the record");
        memcpy(r.id, chan->ident.id, QTX_NAND_ID_BYTES);
    }
    return copy_out(arg, &r, sizeof r);
}
