/*
 * Turns the scan of the control devices into library status codes, and into the text a utility
 * prints when library and driver differ. driver_start_status reports a match or the reason against
 * one. driver_version_text makes no version check of its own, so that check_driver_compatibility
 * can name the very driver that did not match.
 */
#include "ctldev/driver_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ctldev/host_paths.h"
#include "ctldev/uzpn.h"
#include "handles/error.h"

namespace zorb {

qtx_error_code_t driver_start_status(qtx_error_t *record) {
    clear_error(record);
    switch (uzpn_driver_presence(nullptr)) {
    case uzpn_driver_matched: return 0;
    case uzpn_driver_absent: return set_error(err_driver_not_loaded, 0, record);
    case uzpn_driver_mismatched: break;
    }
    return set_error(err_api_version_mismatch, 0, record);
}

qtx_error_code_t driver_version_text(char *buffer, std::size_t length) {
    if (buffer == nullptr || length == 0) return err_no_driver_version;
    buffer[0] = '\0';
    for (unsigned index = 0; index <= uzpn_max_device_index; ++index) {
        const int fd = ::open(host_path("dev/zpn" + std::to_string(index)).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        // The first device that opens settles the result: if it gives no text, the next one is not
        // tried, and the buffer is emptied again.
        const int rc = uzpn_get_version_string(fd, buffer, length);
        ::close(fd);
        if (rc < 0) {
            buffer[0] = '\0';
            return err_no_driver_version;
        }
        return 0;
    }
    return err_no_driver_version;
}

void check_driver_compatibility(const char *tool_name, std::FILE *stream) {
    const char *tool = tool_name != nullptr ? tool_name : "";
    std::fprintf(stream, "Error: This version of %s is not compatible with the running driver.\n", tool);
    std::fprintf(stream, "Please install a %s that matches the driver's version.\n", tool);
    std::fprintf(stream, "%s version: %s.%s.%s\n", tool, "3", "2", "15");
    char text[256];
    if (driver_version_text(text, sizeof text) != 0) {
        std::fprintf(stream, "ZORB driver version: %s\n", "Version is not available");
        return;
    }
    // major.minor.micro: the text up to its third point.
    char *p = text;
    for (int points = 0; (p = std::strchr(p, '.')) != nullptr; ++p)
        if (++points == 3) {
            *p = '\0';
            break;
        }
    std::fprintf(stream, "ZORB driver version: %s\n", text);
}

}  // namespace zorb
