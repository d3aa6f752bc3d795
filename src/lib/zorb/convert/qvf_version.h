// A firmware component's version as the firmware archives and the board report it.
#pragma once

#include <cstdint>

namespace zorb {

inline constexpr std::int32_t qvf_form_none = -1;
inline constexpr std::int32_t qvf_form_three_numbers = 0;
inline constexpr std::int32_t qvf_form_four_numbers = 1;
inline constexpr std::int32_t qvf_form_build_only = 2;

struct qvf_version {
    std::int32_t major;
    std::int32_t minor;
    std::int32_t micro;
    std::int32_t build;
    std::int32_t form;
};
static_assert(sizeof(qvf_version) == 20);

}  // namespace zorb
