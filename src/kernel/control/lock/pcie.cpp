// PCI Express error and link status of the adapter and of the port above it, read from their
// PCI Express capabilities.
#include "adapter/device.h"
#include "adapter/probe.h"
#include "control/lock/lock.h"
#include "devkit/pci.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx/pci_ids.h"
#include "qtx/zpn_ioctl.h"

namespace {

// Byte offsets from the start of the PCI Express capability. Device status (10) and link status
// (18) are 16-bit registers in the upper halves of the dwords at 8 and 16, so they are read with
// cfg_word; the capability registers are read as whole dwords.
constexpr u32 kDevCaps = 4, kDevStatus = 10, kLinkCaps = 12, kLinkStatus = 18, kSlotCaps = 20;
// The 16-bit PCI Express capabilities register sits at offset 2, so its slot-implemented bit 8 is
// bit 24 of the dword read at the capability's start.
constexpr u32 kSlotImplemented = 1u << 24;
constexpr u16 kSwitchVendor = 0x10B5;
constexpr u32 kUpstreamLevels = 2;

u32 cfg_dword(kqtx_pci_dev *pdev, u32 at) {
    u32 v = 0;
    kqtx_pci_read_config_dword(pdev, (int)at, &v);
    return v;
}

u16 cfg_word(kqtx_pci_dev *pdev, u32 at) {
    u16 v = 0;
    kqtx_pci_read_config_word(pdev, (int)at, &v);
    return v;
}

bool is_switch_vendor(u16 vendor) { return vendor == kSwitchVendor || vendor == QTX_PCI_VENDOR_ID; }

}  // namespace

// Keeps the four error-detected bits: correctable, non-fatal, fatal and unsupported request.
// Hardware clears them when a 1 is written, so this read leaves them set and a later query sees
// them again.
QTX_API u32 qtx_pcie_read_dev_status(kqtx_pci_dev *pdev, u32 cap) { return cfg_word(pdev, cap + kDevStatus) & 0xFu; }

QTX_API int qtx_pcie_get_errors(kqtx_pci_dev *pdev, u32 *errors) {
    const u32 cap = pellark_pcie_find_cap(pdev);
    if (!cap) return 1;
    *errors = qtx_pcie_read_dev_status(pdev, cap);
    return 0;
}

// Speeds are passed on as the registers' codes, not as transfer rates. On a return of 1 nothing in
// out has been written.
QTX_API int qtx_pcie_get_link(kqtx_pci_dev *pdev, zpn_pcie_link_info *out) {
    const u32 cap = pellark_pcie_find_cap(pdev);
    if (!cap) return 1;
    out->error_bits = qtx_pcie_read_dev_status(pdev, cap);
    const u32 link_caps = cfg_dword(pdev, cap + kLinkCaps);
    // Speed is in bits 0-3 and width in bits 4-9 of both link registers: low bits of 0x43 give
    // speed code 3 and width 4.
    out->max_speed = link_caps & 0xFu;
    out->max_width = link_caps >> 4 & 0x3Fu;
    const u16 link_status = cfg_word(pdev, cap + kLinkStatus);
    out->cur_speed = link_status & 0xFu;
    out->cur_width = link_status >> 4 & 0x3Fu;
    u32 value, scale;
    // A port with a slot states the power limit in its slot capabilities; other functions hold the
    // limit they were given in their device capabilities. The value and scale fields have the same
    // widths in both, at different shifts.
    if (cfg_dword(pdev, cap) & kSlotImplemented) {
        const u32 slot = cfg_dword(pdev, cap + kSlotCaps);
        value = slot >> 7 & 0xFFu;
        scale = slot >> 15 & 0x3u;
    } else {
        const u32 devcaps = cfg_dword(pdev, cap + kDevCaps);
        value = devcaps >> 18 & 0xFFu;
        scale = devcaps >> 26 & 0x3u;
    }
    // The scale selects units of 1, 0.1, 0.01 or 0.001 watt. A value of 250 with scale 1 gives 250
    // * 100 = 25,000 mW.
    static constexpr u32 kMilliwatts[4] = {1000, 100, 10, 1};
    out->slot_power_mw = value * kMilliwatts[scale];
    return 0;
}

QTX_API int qtx_pcie_upstream_port(kqtx_pci_dev *pdev, zpn_pcie_port_id *id, zpn_pcie_link_info *link, u32 *errors) {
    kqtx_pci_bus *bus = pdev ? kqtx_bus_from_pci_dev(pdev) : nullptr;
    if (!bus) return 1;
    kqtx_pci_dev *port = nullptr;
    for (u32 level = 0; level < kUpstreamLevels; level++) {
        // A top bus has no bridge above it. On the first pass that means there is no port to
        // report; on a later pass the port already found stands.
        if (kqtx_pci_bus_istop(bus)) {
            if (!port) return 1;
            break;
        }
        port = kqtx_pci_bus_self(bus);
        if (!port) return 1;
        kqtx_pci_bus *parent = kqtx_pci_bus_parent(bus);
        kqtx_pci_dev *parent_bridge = parent ? kqtx_pci_bus_self(parent) : nullptr;
        // The level test ends the last pass before another step up, so the walk moves up one bus
        // at the most.
        if (!parent_bridge || level + 1 == kUpstreamLevels) break;
        // A port of a switch the board sits behind: the port above the switch is the one asked for.
        if (!is_switch_vendor(kqtx_pci_get_vendor(parent_bridge))) break;
        bus = parent;
    }
    // A null id selects the errors form, which needs errors and leaves link unused; with an id,
    // link must be given and errors is unused.
    if (!id) return qtx_pcie_get_errors(port, errors);
    id->bus = kqtx_pci_get_bus(port);
    id->device = kqtx_pci_get_devicenum(port);
    id->function = kqtx_pci_get_function(port);
    id->zero = 0;
    id->vendor_id = kqtx_pci_get_vendor(port);
    id->device_id = kqtx_pci_get_devnum(port);
    id->subsys_vendor_id = kqtx_pci_get_subsystem_vendor(port);
    id->subsys_device_id = kqtx_pci_get_subsystem_device(port);
    return qtx_pcie_get_link(port, link);
}

QTX_API int qtx_pcie_query_errors(kqtx_pci_dev *pdev, zpn_pcie_errors *rec) {
    if (!pdev) return -1;
    const int rc = qtx_pcie_get_errors(pdev, &rec->adapter_errors);
    if (rc) return rc;
    // A missing upstream port does not fail the query: upstream_found becomes 0 and the adapter's
    // own figures still go out. qtx_pcie_query_link treats it the same way.
    rec->upstream_found = qtx_pcie_upstream_port(pdev, nullptr, nullptr, &rec->upstream_errors) == 0;
    return 0;
}

QTX_API int qtx_pcie_query_link(kqtx_pci_dev *pdev, zpn_pcie_link *rec) {
    if (!pdev) return -1;
    const int rc = qtx_pcie_get_link(pdev, &rec->adapter);
    if (rc) return rc;
    rec->upstream_found = qtx_pcie_upstream_port(pdev, &rec->upstream_id, &rec->upstream, nullptr) == 0;
    return 0;
}

namespace {

template <typename Rec, int (*Query)(kqtx_pci_dev *, Rec *)>
int pcie_query(unsigned long arg, nexora_nand_device *dev) {
    void *user = reinterpret_cast<void *>(arg);
    Rec rec;
    if (kqtx_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    // The caller's contents are discarded here, so upstream fields that the query does not fill go
    // back as zeros.
    kqtx_memset(&rec, 0, sizeof rec);
    kqtx_pci_dev *pdev = dev ? dev->pdev : nullptr;
    if (!pdev) return -ENOTTY;
    rec.bus = kqtx_pci_get_bus(pdev);
    rec.device = kqtx_pci_get_devicenum(pdev);
    rec.function = kqtx_pci_get_function(pdev);
    // The helpers' 1 and -1 both become -ENOTTY, and the caller's record is left untouched.
    if (Query(pdev, &rec)) return -ENOTTY;
    return kqtx_copy_to_user(user, &rec, sizeof rec) ? -EFAULT : 0;
}

}  // namespace

QTX_API int qtx_ctl_query_pcie_errors(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    return pcie_query<zpn_pcie_errors, qtx_pcie_query_errors>(arg, dev);
}

QTX_API int qtx_ctl_query_pcie_link(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    return pcie_query<zpn_pcie_link, qtx_pcie_query_link>(arg, dev);
}
