// Format: the capacity a format would give, and the start of one. The control records and the
// store's requests are one layout byte for byte, so each record goes to the store as it came and
// the store's answer goes back as it stands.
#include "control/store/common.h"
#include "control/store/store_cmds.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"
#include "store/format/format.h"

namespace {

using qtx_ctl_store::user;

// The handler below copies the caller's bytes straight into the store's struct and back, so a
// field moved on one side alone would be read as another field. Both store requests are held to
// the one size of zpn_format_req, which makes the two commands' records equally long.
static_assert(sizeof(zpn_format_req) == sizeof(qtx_format_capacity_request) &&
                  offsetof(zpn_format_capacity_req, reserve_bytes) == offsetof(qtx_format_capacity_request, sector_limit) &&
                  offsetof(zpn_format_capacity_req, pps_reserve) == offsetof(qtx_format_capacity_request, limit_flag) &&
                  offsetof(zpn_format_capacity_req, max_bytes) == offsetof(qtx_format_capacity_request, max_bytes) &&
                  offsetof(zpn_format_capacity_req, factory_bytes) == offsetof(qtx_format_capacity_request, default_bytes),
              "the capacity record is the store's capacity request");
static_assert(sizeof(zpn_format_req) == sizeof(qtx_format_request) &&
                  offsetof(zpn_format_start_req, sectors) == offsetof(qtx_format_request, capacity) &&
                  offsetof(zpn_format_start_req, option) == offsetof(qtx_format_request, quick) &&
                  offsetof(zpn_format_start_req, eb_index_type) == offsetof(qtx_format_request, fast_rescan) &&
                  offsetof(zpn_format_start_req, size_mode) == offsetof(qtx_format_request, sparse) &&
                  offsetof(zpn_format_start_req, ptrim) == offsetof(qtx_format_request, persistent_trim) &&
                  offsetof(zpn_format_start_req, format_id) == offsetof(qtx_format_request, formatter_id),
              "the start record is the store's format request");

}  // namespace

QTX_CTL_STORE_HANDLER(qtx_ctl_format_capacity) {
    (void)dev;
    (void)board;
    qtx_format_capacity_request req;
    if (kqtx_copy_from_user(&req, user(arg), sizeof req))
        return -EFAULT;
    // Only a negative result is a failure, and it leaves the caller's record untouched. A result
    // of zero or above sends the record back as the store left it, and the command then returns 0,
    // so a positive value never reaches the caller.
    const int rc = qtx_format_capacity(chan, &req);
    if (rc < 0)
        return rc;
    return kqtx_copy_to_user(user(arg), &req, sizeof req) ? -EFAULT : 0;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_format_start) {
    (void)dev;
    (void)board;
    qtx_format_request req;
    // The record is copied before the channel is tested: a bad address gives -EFAULT even on a
    // board with no channel, and -EINVAL means the record was readable.
    if (kqtx_copy_from_user(&req, user(arg), sizeof req))
        return -EFAULT;
    if (!chan)
        return -EINVAL;
    const int rc = qtx_format_start(chan, &req);
    if (rc < 0)
        return rc;
    // The store has already taken the request here. An -EFAULT from this copy tells only that the
    // answer could not be delivered; it does not undo the start.
    return kqtx_copy_to_user(user(arg), &req, sizeof req) ? -EFAULT : 0;
}
