// The library's start-up question about the driver, as a status: whether a driver is loaded and,
// when one is, whether it speaks this library's interface and release.
#pragma once

#include <zorb/zorb.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zorb {

inline constexpr std::uint32_t err_driver_not_loaded = 27;
inline constexpr std::uint32_t err_api_version_mismatch = 29;

// 0 for a driver this library speaks to; 27 "The driver is not loaded." when no control device
// opens; 29, the version mismatch, when a device opens but its driver is of another interface or
// release. The record (optional) gets the status and its text.
qtx_error_code_t driver_start_status(qtx_error_t *record);

inline constexpr std::uint32_t err_no_driver_version = 14;

// The version text of the first control device (zpn0 to zpn254) that opens, whatever its driver's
// version: 0, or 14 when none opens or the one that opens gives no text.
qtx_error_code_t driver_version_text(char *buffer, std::size_t length);

// What a utility prints (to standard error unless told otherwise) when this library and the
// running driver do not belong together: the two lines of advice, this library's release and the
// driver's (major.minor.micro), or "Version is not available".
void check_driver_compatibility(const char *tool_name, std::FILE *stream = stderr);

}  // namespace zorb
