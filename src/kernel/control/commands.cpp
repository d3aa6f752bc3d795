// The control commands' handler table. Every code the protocol knows that has a handler here is
// served; the others end in the dispatcher's unhandled answer (-ENOTTY) until their handlers are
// built, as the codes that never get one do.
#include "channel/record.h"
#include "control/cfg/cfg_cmds.h"
#include "control/chan_cmds.h"
#include "control/dispatch.h"
#include "control/store/store_cmds.h"
#include "control/leb/leb_cmds.h"
#include "control/mel/mel_cmds.h"
#include "control/nvd/nvd_cmds.h"
#include "control/ll/ll_request.h"
#include "control/ident/ident.h"
#include "control/lock/lock.h"
#include "control/board/board_cmds.h"
#include "qtx/zpn_ioctl.h"

namespace {

// Codes the driver knows and does not serve; they read nothing.
int refuse_invalid(unsigned long, nexora_nand_device *, nexora_nand_device *, nexora_channel *) { return -EINVAL; }
int refuse_no_command(unsigned long, nexora_nand_device *, nexora_nand_device *, nexora_channel *) { return -ENOTTY; }
// The block device's command set answers this number through the channel's operation too.
int refuse_by_channel(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    return qtx_chan_ioctl_not_supported(chan, reinterpret_cast<void *>(arg));
}

constexpr nexora_control_cmd kListed[] = {
    // Codes the driver knows and does not serve.
    {NEXORA_IOCTL_UNSUPPORTED_09, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_87, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_60, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_8C, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_8F, refuse_no_command},
    {NEXORA_IOCTL_UNSUPPORTED_8E, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_6A, refuse_by_channel},
    {NEXORA_IOCTL_UNSUPPORTED_8A, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_94, refuse_invalid},
    {NEXORA_IOCTL_UNSUPPORTED_13, refuse_no_command},
    // Identity and driver information.
    {NEXORA_IOCTL_GET_CHANNEL_COUNT, qtx_ctl_get_channel_count},
    {NEXORA_IOCTL_GET_API_VERSION, qtx_ctl_get_api_version},
    {NEXORA_IOCTL_QUERY_NAND_ID, qtx_ctl_query_nand_id},
    {NEXORA_IOCTL_QUERY_BAR, qtx_ctl_query_bar},
    {NEXORA_IOCTL_QUERY_PCI_ID, qtx_ctl_query_pci_id},
    {NEXORA_IOCTL_QUERY_FW_VERSION, qtx_ctl_query_fw_version},
    {NEXORA_IOCTL_QUERY_SMP_VERSION, qtx_ctl_query_smp_version},
    {NEXORA_IOCTL_QUERY_PRODUCT_DATA, qtx_ctl_query_product_data},
    {NEXORA_IOCTL_GET_VERSION_STRING, qtx_ctl_get_version_string},
    {NEXORA_IOCTL_GET_DRIVER_INFO, qtx_ctl_get_driver_info},
    {NEXORA_IOCTL_QUERY_DEVICE_STATE, qtx_ctl_query_device_state},
    {NEXORA_IOCTL_QUERY_LEB_LAYOUT, qtx_ctl_query_leb_layout},
    {NEXORA_IOCTL_PROBE, qtx_ctl_probe},
    {NEXORA_IOCTL_QUERY_CHANNEL_GEOMETRY, qtx_ctl_query_channel_geometry},
    {NEXORA_IOCTL_QUERY_DEVICE_INFO, qtx_ctl_query_device_info},
    // The control lock, registers, configuration space, PCIe, timers, dumps, claims and shutdown.
    {NEXORA_IOCTL_SET_ECC_MODE, qtx_ctl_set_ecc_mode},
    {NEXORA_IOCTL_CHANNEL_CLAIM, qtx_ctl_channel_claim},
    {NEXORA_IOCTL_CHANNEL_RELEASE, qtx_ctl_channel_release},
    {NEXORA_IOCTL_CHANNEL_SHUTDOWN, qtx_ctl_channel_shutdown},
    {NEXORA_IOCTL_SET_CTRL_REGS, qtx_ctl_set_ctrl_regs},
    {NEXORA_IOCTL_QUERY_CTRL_REGS, qtx_ctl_query_ctrl_regs},
    {NEXORA_IOCTL_QUERY_CTRL_STATUS, qtx_ctl_query_ctrl_status},
    {NEXORA_IOCTL_QUERY_PCIE_ERRORS, qtx_ctl_query_pcie_errors},
    {NEXORA_IOCTL_QUERY_TIMERS, qtx_ctl_query_timers},
    {NEXORA_IOCTL_QUERY_BANK_MAP, qtx_ctl_query_bank_map},
    {NEXORA_IOCTL_QUERY_LEDS, qtx_ctl_query_leds},
    {NEXORA_IOCTL_QUERY_PCIE_LINK, qtx_ctl_query_pcie_link},
    {NEXORA_IOCTL_LOCK, qtx_ctl_lock_cmd},
    {NEXORA_IOCTL_PCI_CONFIG_READ, qtx_ctl_config_read},
    {NEXORA_IOCTL_PCI_CONFIG_WRITE, qtx_ctl_config_write},
    {NEXORA_IOCTL_REG_READ, qtx_ctl_reg_read},
    {NEXORA_IOCTL_REG_WRITE, qtx_ctl_reg_write},
    {NEXORA_IOCTL_SET_BANK_MASK, qtx_ctl_set_bank_mask},
    {NEXORA_IOCTL_DUMP_STATE, qtx_ctl_dump_state},
    // The LEB map, erase counts, LEB queries, the append LEB and groom requests.
    {NEXORA_IOCTL_LEBMAP_REFRESH, qtx_ctl_lebmap_refresh},
    {NEXORA_IOCTL_LEBMAP_RESET_LOCATIONS, qtx_ctl_lebmap_reset_locations},
    {NEXORA_IOCTL_GROOM_LEB, qtx_ctl_groom_leb},
    {NEXORA_IOCTL_SET_SCRAMBLE_SEED, qtx_ctl_set_scramble_seed},
    {NEXORA_IOCTL_SET_LEB_MAP, qtx_ctl_set_leb_map},
    {NEXORA_IOCTL_QUERY_RESERVE, qtx_ctl_query_reserve},
    {NEXORA_IOCTL_SET_ERASE_COUNTS, qtx_ctl_set_erase_counts},
    {NEXORA_IOCTL_QUERY_LEB_MAP_ENTRY, qtx_ctl_leb_map_entry},
    {NEXORA_IOCTL_GROOM_APPEND_LEB, qtx_ctl_groom_append_leb},
    {NEXORA_IOCTL_GET_APPEND_LEB, qtx_ctl_get_append_leb},
    {NEXORA_IOCTL_QUERY_LEBMAP_LOCATION, qtx_ctl_lebmap_location},
    {NEXORA_IOCTL_QUERY_LEB_PAGES, qtx_ctl_leb_pages},
    {NEXORA_IOCTL_GET_ERASE_COUNTS, qtx_ctl_get_erase_counts},
    {NEXORA_IOCTL_GET_LEB_COUNTERS, qtx_ctl_get_leb_counters},
    {NEXORA_IOCTL_QUERY_LEB_PHYS, qtx_ctl_leb_phys},
    {NEXORA_IOCTL_ADDR_ADVANCE, qtx_ctl_addr_advance},
    {NEXORA_IOCTL_ADDR_DECODE, qtx_ctl_addr_decode},
    {NEXORA_IOCTL_QUERY_SCRAMBLE_SEED, qtx_ctl_query_scramble_seed},
    {NEXORA_IOCTL_QUERY_LEBMAP_PRESENT, qtx_ctl_lebmap_present},
    {NEXORA_IOCTL_COUNT_GOOD_LEBS, qtx_ctl_count_good_lebs},
    // The media event log.
    {NEXORA_IOCTL_QUERY_MEL, qtx_ctl_query_mel},
    {NEXORA_IOCTL_MEL_WRITE, qtx_ctl_mel_write},
    {NEXORA_IOCTL_MEL_FLUSH, qtx_ctl_mel_flush},
    {NEXORA_IOCTL_MEL_APPLY_EVENT, qtx_ctl_mel_apply_event},
    // The usage record (NV data, its history and timestamps), the lifetime governor and the
    // write-regulation averages.
    {NEXORA_IOCTL_SET_GOVERNOR, qtx_ctl_set_governor},
    {NEXORA_IOCTL_SET_NVDATA, qtx_ctl_set_nvdata},
    {NEXORA_IOCTL_QUERY_NVDATA_FLAGS, qtx_ctl_query_nvdata_flags},
    {NEXORA_IOCTL_QUERY_TIMESTAMPS, qtx_ctl_query_timestamps},
    {NEXORA_IOCTL_QUERY_GOVERNOR, qtx_ctl_query_governor},
    {NEXORA_IOCTL_QUERY_HISTORY, qtx_ctl_query_history},
    {NEXORA_IOCTL_QUERY_WRITE_REG, qtx_ctl_query_write_reg},
    {NEXORA_IOCTL_GET_NVDATA, qtx_ctl_get_nvdata},
    {NEXORA_IOCTL_QUERY_FORMAT_INFO, qtx_ctl_query_format_info},
    // Format, attach, detach, the block device, storage units and the parameter store.
    {NEXORA_IOCTL_ATTACH, qtx_ctl_attach},
    {NEXORA_IOCTL_DETACH, qtx_ctl_detach},
    {NEXORA_IOCTL_DETACH_CHECK, qtx_ctl_detach_check},
    {NEXORA_IOCTL_VSU_DELETE, qtx_ctl_vsu_delete},
    {NEXORA_IOCTL_PPS_FORMAT, qtx_ctl_pps_format},
    {NEXORA_IOCTL_PPS_SET_VALUE, qtx_ctl_pps_set_value},
    {NEXORA_IOCTL_PPS_DELETE_VALUE, qtx_ctl_pps_delete_value},
    {NEXORA_IOCTL_TRIM, qtx_ctl_trim},
    {NEXORA_IOCTL_SET_WRITE_MODE, qtx_ctl_set_write_mode},
    {NEXORA_IOCTL_PPS_GET_VALUE, qtx_ctl_pps_get_value},
    {NEXORA_IOCTL_PPS_INFO, qtx_ctl_pps_info},
    {NEXORA_IOCTL_VSU_USAGE, qtx_ctl_vsu_usage},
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
    {NEXORA_IOCTL_VSU_QUERY, qtx_ctl_vsu_query},
    // Thermal, power, sensors, the beacon and the manufacturing record (control/board).
    {NEXORA_IOCTL_MID_RELOAD, qtx_ctl_mid_reload},
    {NEXORA_IOCTL_SENSOR_CONTROL, qtx_ctl_sensor_control},
    {NEXORA_IOCTL_MID_IMAGE, qtx_ctl_mid_image},
    {NEXORA_IOCTL_MID_ERASE, qtx_ctl_mid_erase},
    {NEXORA_IOCTL_QUERY_BOARD_POWER, qtx_ctl_query_board_power},
    {NEXORA_IOCTL_QUERY_THERMAL, qtx_ctl_query_thermal},
    {NEXORA_IOCTL_BEACON, qtx_ctl_beacon},
    {NEXORA_IOCTL_SETPOINT, qtx_ctl_setpoint},
    {NEXORA_IOCTL_QUERY_SENSORS, qtx_ctl_query_sensors},
    // The configuration registry and the info tree (control/cfg).
    {NEXORA_IOCTL_CFG_ENUMERATE, qtx_ctl_cfg_enumerate},
    {NEXORA_IOCTL_CFG_SET, qtx_ctl_cfg_set},
    {NEXORA_IOCTL_CFG_ENUM_SIZE, qtx_ctl_cfg_enum_size},
    {NEXORA_IOCTL_INFO_KEY, qtx_ctl_info_key},
    {NEXORA_IOCTL_CFG_GET, qtx_ctl_cfg_get},
    // Low-level requests.
    {NEXORA_IOCTL_LL_REQUEST, nexora_do_ll_request},
};
constexpr u32 kCommandCount = sizeof kListed / sizeof kListed[0];

// The dispatcher searches by halving: the table it gets is the listed handlers in code order,
// sorted here once at build time so that each group above keeps its own lines together.
struct sorted_commands {
    nexora_control_cmd cmds[kCommandCount];
};

constexpr sorted_commands sort_commands() {
    sorted_commands t{};
    for (u32 i = 0; i < kCommandCount; i++) {
        u32 j = i;
        for (; j > 0 && t.cmds[j - 1].code > kListed[i].code; j--) t.cmds[j] = t.cmds[j - 1];
        t.cmds[j] = kListed[i];
    }
    return t;
}
constexpr sorted_commands kCommands = sort_commands();

constexpr bool known_code(u32 code) {
    for (const zpn_code_info &info : zpn_codes)
        if (info.code == code) return true;
    return false;
}

constexpr bool known_distinct_codes() {
    for (u32 i = 0; i < kCommandCount; i++) {
        if (!known_code(kCommands.cmds[i].code)) return false;
        if (i && kCommands.cmds[i - 1].code == kCommands.cmds[i].code) return false;
    }
    return true;
}
static_assert(known_distinct_codes(), "every handler serves one protocol code, and each code has one handler");

}  // namespace

extern "C" const nexora_control_table nexora_control_handlers = {kCommands.cmds, kCommandCount};
