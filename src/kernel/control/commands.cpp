// The control commands' handler table. Every code the protocol knows that has a handler here is
// served; the others end in the dispatcher's unhandled answer (-ENOTTY) until their handlers are
// built, as the codes that never get one do.
#include "channel/record.h"
#include "control/chan_cmds.h"
#include "control/dispatch.h"
#include "control/store/store_cmds.h"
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
    {NEXORA_IOCTL_UNSUPPORTED_09, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_87, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_60, refuse_invalid},
    {NEXORA_IOCTL_ATTACH, qtx_ctl_attach},
    {NEXORA_IOCTL_DETACH, qtx_ctl_detach},
    {NEXORA_IOCTL_DETACH_CHECK, qtx_ctl_detach_check},
    {NEXORA_IOCTL_UNSUPPORTED_8C, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_8F, refuse_no_command},
    {NEXORA_IOCTL_VSU_DELETE, qtx_ctl_vsu_delete},
    {NEXORA_IOCTL_UNSUPPORTED_8E, refuse_invalid},
    {NEXORA_IOCTL_PPS_FORMAT, qtx_ctl_pps_format},
    {NEXORA_IOCTL_PPS_SET_VALUE, qtx_ctl_pps_set_value},
    {NEXORA_IOCTL_PPS_DELETE_VALUE, qtx_ctl_pps_delete_value},
    {NEXORA_IOCTL_TRIM, qtx_ctl_trim},
    {NEXORA_IOCTL_SET_WRITE_MODE, qtx_ctl_set_write_mode},
    {NEXORA_IOCTL_UNSUPPORTED_6A, refuse_by_channel},
    {NEXORA_IOCTL_UNSUPPORTED_8A, refuse_invalid},
    {NEXORA_IOCTL_PPS_GET_VALUE, qtx_ctl_pps_get_value},
    {NEXORA_IOCTL_PPS_INFO, qtx_ctl_pps_info},
    {NEXORA_IOCTL_VSU_USAGE, qtx_ctl_vsu_usage},
    {NEXORA_IOCTL_UNSUPPORTED_94, refuse_invalid},
    {NEXORA_IOCTL_QUERY_WRITE_THROTTLE, qtx_ctl_query_write_throttle},
    {NEXORA_IOCTL_QUERY_GROOMER, qtx_ctl_query_groomer},
    {NEXORA_IOCTL_VSU_ERASE, qtx_ctl_vsu_erase},
    {NEXORA_IOCTL_VSU_ITERATE, qtx_ctl_vsu_iterate},
    {NEXORA_IOCTL_PPS_CLIENT, qtx_ctl_pps_client},
    {NEXORA_IOCTL_ATOMIC_WRITE, qtx_ctl_atomic_write},
    {NEXORA_IOCTL_PPS_CLIENT_REQUEST, qtx_ctl_pps_client_request},
    {NEXORA_IOCTL_PPS_REGISTER_CLIENT, qtx_ctl_pps_register_client},
    {NEXORA_IOCTL_VSU_MAP_RANGE, qtx_ctl_vsu_map_range},
    {NEXORA_IOCTL_FORMAT_CAPACITY, qtx_ctl_format_capacity},
    {NEXORA_IOCTL_FORMAT_START, qtx_ctl_format_start},
    {NEXORA_IOCTL_VSU_CREATE, qtx_ctl_vsu_create},
    {NEXORA_IOCTL_QUERY_USAGE_STATS, qtx_ctl_query_usage_stats},
    {NEXORA_IOCTL_UNSUPPORTED_13, refuse_no_command},
    {NEXORA_IOCTL_VSU_QUERY, qtx_ctl_vsu_query},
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
