// Conversions and texts shared by the handles and the utilities: PCIe links, board kinds and
// module positions, version order.
#pragma once

#include "convert/qvf_version.h"

#include <cstdint>
#include <string>

namespace zorb {

class helper_functions {
public:
    virtual ~helper_functions();

    // Link speed codes 1, 2 and 3 (2.5, 5 and 8 GT/s) as indexes 0, 1 and 2.
    static bool link_speed_index(std::uint32_t speed_code, std::uint32_t* index);
    // Usable megabytes a second of a link of that speed index and width (0 for an unknown index).
    static float link_bandwidth_mbps(std::uint32_t speed_index, std::uint8_t lanes);
    // 2: the link carries what is required; 1: it does not, but is at least the threshold; 0: below.
    static int bandwidth_compatibility(float available, float threshold, float required);
    // Flag 1 to 4 of a word (bit index - 1); 0 for any other index.
    static std::uint32_t flag_bit(std::uint32_t word, int index);
    static std::uint32_t thousandths(std::uint32_t value);

    // Board kind of a record's board code 1 to 16.
    static bool board_kind_from_code(std::uint16_t code, std::uint32_t* kind);
    // NAND modules a board of that kind carries. Kinds above 15 are accepted with no count.
    static bool expected_modules(std::uint32_t board_kind, std::uint32_t* modules);
    // Where a module sits on a board of that kind, as "<n> Center", "<n> Upper" or "<n> Lower".
    static bool module_position_text(std::uint32_t board_kind, std::uint32_t position, std::string* text);
    // "bb:dd.f" in lower-case hexadecimal.
    static std::string pci_address_text(std::uint8_t bus, std::uint8_t device, std::uint8_t function);

    // -1, 0 or 1; 1 when B is newer than A. A record without a version is older than any, and a
    // build-only record is compared by builds alone (their low 30 bits when mask_top_bits is set).
    static int compare_version_fields(std::int32_t a_major, std::int32_t a_minor, std::int32_t a_micro,
                                      std::int32_t a_build, std::int32_t a_form, std::int32_t b_major,
                                      std::int32_t b_minor, std::int32_t b_micro, std::int32_t b_build,
                                      std::int32_t b_form, bool mask_top_bits);
    static int compare_versions(const qvf_version& a, const qvf_version& b, bool mask_top_bits);
};

}  // namespace zorb
