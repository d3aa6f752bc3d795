/*
 * Stateless conversions for link bandwidth, board layout and version order. The functions that
 * return bool pass their result through a pointer and use false for a code they do not know. A
 * speed code goes through link_speed_index before link_bandwidth_mbps, and a board code through
 * board_kind_from_code before the module functions, because those take the zero-based value.
 */
#include "convert/helper_functions.h"

#include <cstdio>

namespace zorb {
namespace {

// Usable gigabytes a second of one lane: 8b/10b coding at 2.5 and 5 GT/s, 128b/130b at 8 GT/s.
constexpr float lane_gigabytes_per_second[] = {0.25f, 0.5f, 64.0f / 65.0f};
constexpr std::uint32_t build_low_bits = 0x3fffffffu;

std::string position_text(std::uint32_t position, const char* where) {
    return std::to_string(position) + " " + where;
}

}  // namespace

helper_functions::~helper_functions() = default;

bool helper_functions::link_speed_index(std::uint32_t speed_code, std::uint32_t* index) {
    if (speed_code < 1 || speed_code > 3) return false;
    *index = speed_code - 1;
    return true;
}

// Index 1 with 8 lanes gives 8 * 0.5 * 1000 = 4000; an index past the table gives 0.
float helper_functions::link_bandwidth_mbps(std::uint32_t speed_index, std::uint8_t lanes) {
    const float rate = speed_index < std::size(lane_gigabytes_per_second) ? lane_gigabytes_per_second[speed_index] : 0.0f;
    return static_cast<float>(lanes) * rate * 1000.0f;
}

// With 2000 available and 4000 required, a threshold of 1000 gives 1 and one of 3000 gives 0.
int helper_functions::bandwidth_compatibility(float available, float threshold, float required) {
    if (!(required > available)) return 2;
    return available < threshold ? 0 : 1;
}

std::uint32_t helper_functions::flag_bit(std::uint32_t word, int index) {
    if (index < 1 || index > 4) return 0;
    return (word >> (index - 1)) & 1u;
}

// Integer division drops the remainder: 1999 gives 1.
std::uint32_t helper_functions::thousandths(std::uint32_t value) { return value / 1000; }

bool helper_functions::board_kind_from_code(std::uint16_t code, std::uint32_t* kind) {
    if (code < 1 || code > 16) return false;
    *kind = code - 1u;
    return true;
}

bool helper_functions::expected_modules(std::uint32_t board_kind, std::uint32_t* modules) {
    switch (board_kind) {
    case 0: case 10: case 11: case 14: *modules = 1; return true;
    case 1: case 2: case 13: *modules = 2; return true;
    case 3: case 4: *modules = 8; return true;
    // True for a kind above 15 leaves *modules unwritten, so the caller must set it beforehand.
    default: return board_kind > 15;
    }
}

bool helper_functions::module_position_text(std::uint32_t board_kind, std::uint32_t position, std::string* text) {
    switch (board_kind) {
    case 1: case 11: case 12: case 15:
        *text = position_text(position, "Center");
        return true;
    case 2: case 3: case 14:
        *text = position == 0 ? "0 Upper" : position == 1 ? "1 Lower" : "Unknown";
        return true;
    case 4: case 5:
        *text = position > 3 ? position_text(position - 4, "Upper") : position_text(position, "Lower");
        return true;
    default:
        text->clear();
        return false;
    }
}

std::string helper_functions::pci_address_text(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x.%x", bus, device, function);
    return text;
}

int helper_functions::compare_version_fields(std::int32_t a_major, std::int32_t a_minor, std::int32_t a_micro,
                                             std::int32_t a_build, std::int32_t a_form, std::int32_t b_major,
                                             std::int32_t b_minor, std::int32_t b_micro, std::int32_t b_build,
                                             std::int32_t b_form, bool mask_top_bits) {
    // B is tested first, so -1 also results when neither record has a version.
    if (b_form == qvf_form_none) return -1;
    if (a_form == qvf_form_none) return 1;
    // One build-only record is enough to leave the other numbers out, since it has none to
    // compare.
    if (a_form == qvf_form_build_only || b_form == qvf_form_build_only) {
        if (mask_top_bits) {
            // Clearing the top two bits also makes both builds non-negative, so the signed
            // comparison below orders them correctly.
            a_build = static_cast<std::int32_t>(static_cast<std::uint32_t>(a_build) & build_low_bits);
            b_build = static_cast<std::int32_t>(static_cast<std::uint32_t>(b_build) & build_low_bits);
        }
        return a_build > b_build ? -1 : a_build < b_build ? 1 : 0;
    }
    const std::int32_t a[] = {a_major, a_minor, a_micro, a_build};
    const std::int32_t b[] = {b_major, b_minor, b_micro, b_build};
    // The first differing number decides: for A 1.9.0 and B 1.10.0 the minors 9 and 10 give 1.
    // Compared as unsigned, a negative number ranks above all non-negative ones.
    for (int i = 0; i < 4; ++i) {
        const auto ua = static_cast<std::uint32_t>(a[i]);
        const auto ub = static_cast<std::uint32_t>(b[i]);
        if (ub > ua) return 1;
        if (ub < ua) return -1;
    }
    return 0;
}

int helper_functions::compare_versions(const qvf_version& a, const qvf_version& b, bool mask_top_bits) {
    return compare_version_fields(a.major, a.minor, a.micro, a.build, a.form, b.major, b.minor, b.micro, b.build,
                                  b.form, mask_top_bits);
}

}  // namespace zorb
