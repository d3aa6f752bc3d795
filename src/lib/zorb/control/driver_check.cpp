/*
 * Turns the answer of the driver probe into the library's start-up status, with the mismatch error
 * for anything but a match or an absence.
 */
#include "control/driver_check.h"

#include "control/uzpn.h"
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

}  // namespace zorb
