// The control commands' handler table. Every code the protocol knows that has a handler here is
// served; the others end in the dispatcher's unhandled answer (-ENOTTY) until their handlers are
// built, as the codes that never get one do.
#include "channel/record.h"
#include "control/chan_cmds.h"
#include "control/dispatch.h"
#include "control/ident/ident.h"
#include "control/lock/lock.h"
#include "qtx/zpn_ioctl.h"

namespace {

// Codes the driver knows and does not serve; they read nothing.
int refuse_invalid(unsigned long, nexora_nand_device *, nexora_nand_device *, nexora_channel *) { return -EINVAL; }
int refuse_no_command(unsigned long, nexora_nand_device *, nexora_nand_device *, nexora_channel *) { return -ENOTTY; }
// The block device's command set answers this number through the channel's operation too.
int refuse_by_channel(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    return qtx_chan_ioctl_not_supported(chan, reinterpret_cast<void *>(arg));
}

constexpr nexora_control_cmd kCommands[] = {
    {NEXORA_IOCTL_DUMP_STATE, qtx_ctl_dump_state},
    {NEXORA_IOCTL_UNSUPPORTED_09, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_87, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_60, refuse_invalid},
    {NEXORA_IOCTL_SET_ECC_MODE, qtx_ctl_set_ecc_mode},
    {NEXORA_IOCTL_CHANNEL_CLAIM, qtx_ctl_channel_claim},
    {NEXORA_IOCTL_CHANNEL_RELEASE, qtx_ctl_channel_release},
    {NEXORA_IOCTL_CHANNEL_SHUTDOWN, qtx_ctl_channel_shutdown},
    {NEXORA_IOCTL_UNSUPPORTED_8C, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_8F, refuse_no_command},
    {NEXORA_IOCTL_SET_CTRL_REGS, qtx_ctl_set_ctrl_regs},
    {NEXORA_IOCTL_UNSUPPORTED_8E, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_6A, refuse_by_channel},
    {NEXORA_IOCTL_GET_CHANNEL_COUNT, qtx_ctl_get_channel_count},
    {NEXORA_IOCTL_GET_API_VERSION, qtx_ctl_get_api_version},
    {NEXORA_IOCTL_UNSUPPORTED_8A, refuse_invalid},
    {NEXORA_IOCTL_QUERY_NAND_ID, qtx_ctl_query_nand_id},
    {NEXORA_IOCTL_QUERY_BAR, qtx_ctl_query_bar},
    {NEXORA_IOCTL_QUERY_CTRL_REGS, qtx_ctl_query_ctrl_regs},
    {NEXORA_IOCTL_QUERY_CTRL_STATUS, qtx_ctl_query_ctrl_status},
    {NEXORA_IOCTL_QUERY_PCI_ID, qtx_ctl_query_pci_id},
    {NEXORA_IOCTL_QUERY_FW_VERSION, qtx_ctl_query_fw_version},
    {NEXORA_IOCTL_QUERY_SMP_VERSION, qtx_ctl_query_smp_version},
    {NEXORA_IOCTL_UNSUPPORTED_94, refuse_invalid},
    {NEXORA_IOCTL_QUERY_PCIE_ERRORS, qtx_ctl_query_pcie_errors},
    {NEXORA_IOCTL_QUERY_TIMERS, qtx_ctl_query_timers},
    {NEXORA_IOCTL_QUERY_BANK_MAP, qtx_ctl_query_bank_map},
    {NEXORA_IOCTL_QUERY_PCIE_LINK, qtx_ctl_query_pcie_link},
    {NEXORA_IOCTL_QUERY_PRODUCT_DATA, qtx_ctl_query_product_data},
    {NEXORA_IOCTL_GET_VERSION_STRING, qtx_ctl_get_version_string},
    {NEXORA_IOCTL_GET_DRIVER_INFO, qtx_ctl_get_driver_info},
    {NEXORA_IOCTL_LOCK, qtx_ctl_lock_cmd},
    {NEXORA_IOCTL_QUERY_DEVICE_STATE, qtx_ctl_query_device_state},
    {NEXORA_IOCTL_PCI_CONFIG_READ, qtx_ctl_config_read},
    {NEXORA_IOCTL_PCI_CONFIG_WRITE, qtx_ctl_config_write},
    {NEXORA_IOCTL_REG_READ, qtx_ctl_reg_read},
    {NEXORA_IOCTL_REG_WRITE, qtx_ctl_reg_write},
    {NEXORA_IOCTL_SET_BANK_MASK, qtx_ctl_set_bank_mask},
    {NEXORA_IOCTL_QUERY_LEB_LAYOUT, qtx_ctl_query_leb_layout},
    {NEXORA_IOCTL_PROBE, qtx_ctl_probe},
    {NEXORA_IOCTL_UNSUPPORTED_13, refuse_no_command},
    {NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY, qtx_ctl_query_channel_geometry},
    {NEXORA_IOCTL_QUERY_DEVICE_INFO, qtx_ctl_query_device_info},
};
constexpr u32 kCommandCount = sizeof kCommands / sizeof kCommands[0];

constexpr bool known_code(u32 code) {
    for (const zpn_code_info &info : zpn_codes)
        if (info.code == code) return true;
    return false;
}

constexpr bool ascending_known_codes() {
    for (u32 i = 0; i < kCommandCount; i++) {
        if (!known_code(kCommands[i].code)) return false;
        if (i && kCommands[i - 1].code >= kCommands[i].code) return false;
    }
    return true;
}
static_assert(ascending_known_codes(), "the handlers are searched by halving: protocol codes, in code order");

}  // namespace

extern "C" const nexora_control_table nexora_control_handlers = {kCommands, kCommandCount};
