// Layout checks of the control protocol's records, shared by the 64-bit test and the program that
// the 32-bit build runs. Both builds must lay every record out alike: the library is 32-bit, the
// driver 64-bit.
//
// No record may hold a byte the compiler chose as padding: i386 and x86-64 pad differently (8-byte
// integers align to 4 on one, 8 on the other), so implicit padding is exactly where the two builds
// can part. With no padding, fixed-width fields in the same order land at the same offsets; the
// printed size and alignment of every type then settle the rest (an alignment that differs moves a
// record inside an array or another record).
#pragma once

#include <stdio.h>

#include <type_traits>

#include "qtx/zpn_ioctl.h"

// Every record type: the ones a code carries, the ones inside them, and the ones that follow a
// record in the caller's buffer.
#define ZPN_LAYOUT_TYPES(X) \
    X(zpn_log_addr)             \
    X(zpn_mid_location)         \
    X(zpn_mid_image)            \
    X(zpn_api_version)          \
    X(zpn_version_text)         \
    X(zpn_driver_info)          \
    X(zpn_probe_rec)            \
    X(zpn_device_info)          \
    X(zpn_pci_id)               \
    X(zpn_fw_version)           \
    X(zpn_smp_ver)              \
    X(zpn_smp_version)          \
    X(zpn_product_data)         \
    X(zpn_nand_id)              \
    X(zpn_device_state)         \
    X(zpn_leb_layout)           \
    X(zpn_geometry)             \
    X(zpn_channel_geometry)     \
    X(zpn_bar_info)             \
    X(zpn_lock_req)             \
    X(zpn_access_req)           \
    X(zpn_ctrl_regs)            \
    X(zpn_ctrl_regs_set)        \
    X(zpn_ctrl_status)          \
    X(zpn_timers)               \
    X(zpn_bank_mask)            \
    X(zpn_pcie_link_info)       \
    X(zpn_pcie_errors)          \
    X(zpn_pcie_port_id)         \
    X(zpn_pcie_link)            \
    X(zpn_led_status)           \
    X(zpn_lebmap_location)      \
    X(zpn_lebmap_present)       \
    X(zpn_leb_span)             \
    X(zpn_leb_range_req)        \
    X(zpn_leb_counters)         \
    X(zpn_leb_map_entry)        \
    X(zpn_lebmap_image)         \
    X(zpn_reserve_info)         \
    X(zpn_leb_phys)             \
    X(zpn_leb_pages)            \
    X(zpn_addr_advance)         \
    X(zpn_addr_decode)          \
    X(zpn_scramble_seed_req)    \
    X(zpn_mel_buffer)           \
    X(zpn_mel_header)           \
    X(zpn_mel_event)            \
    X(zpn_format_capacity_req)  \
    X(zpn_format_start_req)     \
    X(zpn_format_req)           \
    X(zpn_write_mode_req)       \
    X(zpn_write_throttle)       \
    X(zpn_trim_req)             \
    X(zpn_atomic_vec)           \
    X(zpn_atomic_write_req)     \
    X(zpn_groomer_info)         \
    X(zpn_usage_stats)          \
    X(zpn_nvdata_body)          \
    X(zpn_timestamps)           \
    X(zpn_nvdata_flags)         \
    X(zpn_format_info)          \
    X(zpn_history_req)          \
    X(zpn_governor)             \
    X(zpn_governor_set)         \
    X(zpn_ring_avg_report)      \
    X(zpn_write_reg)            \
    X(zpn_vsu_id)               \
    X(zpn_vsu_usage)            \
    X(zpn_vsu_iter)             \
    X(zpn_vsu_info)             \
    X(zpn_vsu_create_req)       \
    X(zpn_vsu_extent)           \
    X(zpn_vsu_map_req)          \
    X(zpn_pps_hdr)              \
    X(zpn_pps_format_req)       \
    X(zpn_pps_info)             \
    X(zpn_pps_client_op)        \
    X(zpn_pps_walk)             \
    X(zpn_thermal)              \
    X(zpn_setpoint_req)         \
    X(zpn_device_event)         \
    X(zpn_sensor_entry)         \
    X(zpn_sensor_table)         \
    X(zpn_board_power)          \
    X(zpn_beacon_req)           \
    X(zpn_mid_req)              \
    X(zpn_cfg_enum_size)        \
    X(zpn_cfg_enum)             \
    X(zpn_cfg_list)             \
    X(zpn_cfg_value)            \
    X(zpn_cfg_get_req)          \
    X(zpn_cfg_set_req)          \
    X(zpn_key_req)              \
    X(zpn_ll_req)

#define ZPN_NO_PADDING_(T) \
    static_assert(std::has_unique_object_representations_v<T>, #T " holds padding the compiler chose");
ZPN_LAYOUT_TYPES(ZPN_NO_PADDING_)
#undef ZPN_NO_PADDING_

// Every code's record, checked in this build as well: the header asserts the same at compile time,
// this lists what it found so a run shows it.
struct zpn_record_row {
    uint32_t code;
    const char *record;
    size_t size;
};
#define ZPN_RECORD_ROW_(code, type) {code, #type, sizeof(type)},
inline constexpr zpn_record_row zpn_record_rows[] = {ZPN_FOR_EACH_RECORD(ZPN_RECORD_ROW_)};
#undef ZPN_RECORD_ROW_
inline constexpr size_t zpn_record_row_count = sizeof(zpn_record_rows) / sizeof(zpn_record_rows[0]);

// One line per record type, "name size alignment", then one per code with a record, "code name
// size": equal text from two builds means equal layouts. Returns the length written (at most cap - 1).
inline size_t zpn_layout_fingerprint(char *out, size_t cap) {
    size_t used = 0;
    auto put = [&](const char *name, size_t size, size_t align) {
        int n = snprintf(out + used, cap - used, "%s %zu %zu\n", name, size, align);
        if (n > 0) used += (size_t)n < cap - used ? (size_t)n : cap - used - 1;
    };
#define ZPN_PUT_TYPE_(T) put(#T, sizeof(T), alignof(T));
    ZPN_LAYOUT_TYPES(ZPN_PUT_TYPE_)
#undef ZPN_PUT_TYPE_
    for (size_t i = 0; i < zpn_record_row_count; i++) {
        int n = snprintf(out + used, cap - used, "0x%08X %s %zu\n", (unsigned)zpn_record_rows[i].code,
                         zpn_record_rows[i].record, zpn_record_rows[i].size);
        if (n > 0) used += (size_t)n < cap - used ? (size_t)n : cap - used - 1;
    }
    return used;
}

// The lookup the dispatcher uses, run over the whole table: every code finds its own entry.
// Returns the number of codes that do not.
inline int zpn_lookup_faults() {
    int faults = 0;
    for (size_t i = 0; i < ZPN_CODE_COUNT; i++)
        if (zpn_code_find(zpn_codes[i].code) != &zpn_codes[i]) faults++;
    return faults;
}
