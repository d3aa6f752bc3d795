// The handle kinds; the numbers are part of the exported interface.
#pragma once

#include <cstdint>

namespace zorb {

enum class handle_type : std::int32_t {
    adapter = 0,
    cluster = 1,
    csr_adapter = 2,
    csr_qel = 3,
    csr_nand_module = 4,
    disk = 5,
    extent = 6,
    file_system = 7,
    fw_archive = 8,
    fw_archive_entry = 9,
    host = 10,
    qel = 11,
    qel_attach = 12,
    qel_detach = 13,
    qel_format = 14,
    qel_ioctl_lock = 15,
    qel_mel = 16,
    qel_sure_erase = 17,
    qel_update = 18,
    nand_module = 19,
    pool = 20,
    pool_volume = 21,
    raid = 22,
    vsu = 23,
    vsu_factory = 24,
};

inline constexpr std::size_t handle_type_count = 25;

// The kind's name, as handles report it; null for a number outside the enumeration.
const char* handle_type_name(handle_type type);

}  // namespace zorb
