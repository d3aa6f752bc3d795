// The library's start-up question about the driver, as a status: whether a driver is loaded and,
// when one is, whether it speaks this library's interface and release.
#pragma once

#include <zorb/zorb.h>

#include <cstdint>

namespace zorb {

inline constexpr std::uint32_t err_driver_not_loaded = 27;
inline constexpr std::uint32_t err_api_version_mismatch = 29;

// 0 for a driver this library speaks to; 27 "The driver is not loaded." when no control device
// opens; 29, the version mismatch, when a device opens but its driver is of another interface or
// release. The record (optional) gets the status and its text.
qtx_error_code_t driver_start_status(qtx_error_t *record);

}  // namespace zorb
