// The record step of the bring-up: the pipeline's place on the board bus, the board's cache of
// record images on the master, and the load that turns the record into the device's and the
// channel's settings before the channel is initialised.
#include "adapter/record.h"

#include <string.h>

#include "adapter/bringup.h"
#include "adapter/monitor/monitor.h"
#include "channel/ident.h"
#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

// The board values no record field gives: the modules wired as one, the part's blocks to its
// end, the controller's page buffer, and no board-given option or clock for the part.
constexpr u32 kModuleConfig = 1;
constexpr u32 kPageBufferBytes = 1u << 20;

// Where the address table keeps the word that says an entry is reached through the management
// processor.
constexpr u32 kAddrWordAt = 12;

nexora_nand_device *master_of(nexora_nand_device *dev) { return dev->master ? dev->master : dev; }

// The record mechanisms' view of the pipeline: the board's cache and the control-lock count are
// the master's.
qtx_mid_pipeline mid_pipeline(nexora_nand_device *dev) {
    nexora_nand_device *m = master_of(dev);
    qtx_adapter_record *r = dev->record;
    qtx_mid_pipeline p{};
    p.name = dev->name;
    p.i2c = &r->port;
    p.cache = m->record ? &m->record->cache : nullptr;
    p.ctl_lock_count = &m->channel->ctl_lock_count;
    p.addrs = r->addrs;
    p.nand_present_mask = 0;
    p.is_master = dev->pipeline == 0 ? 1 : 0;
    p.pmp = m->record ? &m->record->pmp : nullptr;
    return p;
}

// The pipeline's place on the board bus. The management processor's address is entry 0 of the
// master's table when that entry is reached through the processor.
void port_setup(nexora_nand_device *dev) {
    nexora_nand_device *m = master_of(dev);
    qtx_i2c_port &p = dev->record->port;
    // No registry entry yet: every transaction takes the selector.
    p.selection = nullptr;
    p.owner_flag = dev->pipeline == 0 ? 1u : 0u;
    p.master = m->record ? &m->record->port : &p;
    memset(p.smp_address, 0, sizeof p.smp_address);
    u32 via_smp;
    memcpy(&via_smp, m->board_dev_addrs + kAddrWordAt, sizeof via_smp);
    const u8 len = m->board_dev_addrs[0];
    if (via_smp && len < sizeof p.smp_address) memcpy(p.smp_address, m->board_dev_addrs, 1u + len);
}

void copy_text(char *dst, size_t size, const char *src) { kqtx_snprintf(dst, size, "%s", src); }

}  // namespace

QTX_API int qtx_adapter_record_create(nexora_nand_device *dev, nexora_mutex *bus) {
    auto *r = static_cast<qtx_adapter_record *>(kqtx_malloc(sizeof(qtx_adapter_record)));
    if (!r) return -ENOMEM;
    memset(r, 0, sizeof *r);
    r->port.regs = &dev->regs;
    r->port.bus_lock = bus;
    r->port.master = &r->port;
    dev->record = r;
    qtx_mid_pipeline p = mid_pipeline(dev);
    qtx_mid_cache_init(&p);
    return 0;
}

QTX_API void qtx_adapter_mid_view(nexora_nand_device *dev, qtx_mid_pipeline *out) { *out = mid_pipeline(dev); }

QTX_API void qtx_adapter_record_destroy(nexora_nand_device *dev) {
    if (!dev->record) return;
    qtx_pmp_destroy(&dev->record->pmp);
    qtx_mid_pipeline p = mid_pipeline(dev);
    qtx_mid_cache_destroy(&p);
    kqtx_free(dev->record, sizeof(qtx_adapter_record));
    dev->record = nullptr;
}

QTX_API int qtx_adapter_record_load(nexora_nand_device *dev) {
    qtx_adapter_record *r = dev->record;
    if (!r) return -ENOMEM;
    nexora_nand_device *m = master_of(dev);
    static_assert(sizeof r->addrs <= sizeof m->board_dev_addrs, "the record's places are entries of the table");
    memcpy(r->addrs, m->board_dev_addrs, sizeof r->addrs);
    port_setup(dev);
    qtx_mid_pipeline p = mid_pipeline(dev);
    qtx_mid_settings &s = r->settings;
    u32 reasons = 0;
    const int rc = qtx_mid_load(&p, &s, &reasons, dev);
    if (reasons) qtx_minimal_mode_set(dev, reasons);

    copy_text(dev->product_name, sizeof dev->product_name, s.product_name);
    copy_text(dev->board_serial, sizeof dev->board_serial, s.board_serial);
    dev->board_serial_hash = s.board_serial_hash;
    copy_text(dev->adapter_serial_text, sizeof dev->adapter_serial_text, s.adapter_serial);
    dev->adapter_serial = s.adapter_serial_number;
    if (s.external_power_override) dev->external_power_override = 1;

    nexora_channel *chan = dev->channel;
    copy_text(chan->serial, sizeof chan->serial, s.board_serial);
    chan->powercut_cap = s.powercut_holdup_type;
    chan->board.module_config = kModuleConfig;
    chan->board.block_count = 0;
    qtx_nand_ident &id = chan->ident;
    id.two_plane_option = s.dual_plane;
    id.two_plane_tunable = 1;
    id.page_buffer_bytes = kPageBufferBytes;
    id.slc_option = QTX_OPTION_NONE;
    id.turbo_boost = QTX_OPTION_NONE;
    id.board_divider = QTX_OPTION_NONE;
    id.tune_period_ps = QTX_OPTION_NONE;
    id.tune_phase_ps = QTX_OPTION_NONE;
    return rc ? -1 : 0;
}

QTX_API int qtx_adapter_record_reload(nexora_nand_device *dev) {
    qtx_adapter_record *r = dev->record;
    if (!r) return -ENODEV;
    // The images are read from the board again, not served from what the cache kept.
    nexora_nand_device *m = master_of(dev);
    if (m->record) {
        qtx_mid_pipeline mp = mid_pipeline(m);
        qtx_mid_cache_clear(&mp);
    }
    auto *s = static_cast<qtx_mid_settings *>(kqtx_malloc(sizeof(qtx_mid_settings)));
    if (!s) return -ENOMEM;
    qtx_mid_pipeline p = mid_pipeline(dev);
    u32 reasons = 0;
    const int rc = qtx_mid_load(&p, s, &reasons, dev);
    if (reasons) qtx_minimal_mode_set(dev, reasons);
    // The board monitor's passes read the settings (the lifetime budget, the fan floor, the
    // endurance): none runs while they are rewritten.
    nexora_channel *watcher = m->channel;
    qtx_smp_hold(watcher);
    memcpy(&r->settings, s, sizeof *s);
    qtx_smp_release(watcher);
    kqtx_free(s, sizeof(qtx_mid_settings));
    return rc ? -1 : 0;
}
