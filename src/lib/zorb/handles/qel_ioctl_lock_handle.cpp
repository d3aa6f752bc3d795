/*
 * Takes, queries, releases and clears a lock that the driver keeps for one control device. All
 * four operations go through run, which opens the device handle, sends one command and closes the
 * handle again, so holding the lock does not depend on keeping the device open here. A false
 * return from run means the device could not be reached; otherwise the command's result and errno
 * come back, and each operation turns them into its own error codes. The owner_pid property keeps
 * the process id last stored by acquire or query.
 */
#include "handles/qel_ioctl_lock_handle.h"

#include "capi/property_groups.h"
#include "capi/property_table.h"

#include <unistd.h>

#include <cerrno>
#include <new>

namespace zorb {
namespace {

constexpr std::uint32_t owner_pid_id = property_id("owner_pid");

}  // namespace

qel_ioctl_lock_handle::qel_ioctl_lock_handle(const char* path) {
    ensure_property_tables(handle_type::qel_ioctl_lock);
    qel_handle* made = nullptr;
    if (qel_handle::create_by_name(&made, nullptr, path) == 0) device_.reset(made);
    // Zero stands until acquire succeeds or query finds a holder.
    store_int32(owner_pid_id, 0);
}

qel_ioctl_lock_handle::~qel_ioctl_lock_handle() = default;

qtx_error_code_t qel_ioctl_lock_handle::create_by_name(qel_ioctl_lock_handle** output, qtx_error_t* record,
                                                       const char* path) {
    if (output == nullptr) return set_error(err_invalid_input, 0, record);
    *output = new (std::nothrow) qel_ioctl_lock_handle(path);
    if (*output == nullptr) return set_error(err_out_of_memory, 0, record);
    return 0;
}

// Nothing is fetched on demand: the constructor, acquire and query write owner_pid directly, so a
// group load leaves the stored value as it is.
qtx_error_code_t qel_ioctl_lock_handle::load_group(std::uint16_t, qtx_error_t*) { return 0; }

bool qel_ioctl_lock_handle::run(std::uint32_t op, std::int32_t* key, int* result, int* why) {
    if (device_ == nullptr || device_->open(nullptr) != 0) return false;
    int fd = -1;
    qel_handle::get_raw_handle(device_.get(), &fd);
    switch (op) {
        case ZPN_LOCK_ACQUIRE: *result = uzpn_lock_acquire(fd, *key); break;
        case ZPN_LOCK_QUERY: *result = uzpn_lock_query(fd, key); break;
        case ZPN_LOCK_RELEASE: *result = uzpn_lock_release(fd); break;
        // Any op without a case of its own ends here and frees the lock, so a new command needs
        // its own case first.
        default: *result = uzpn_lock_clear(fd); break;
    }
    *why = errno;
    // Closing must follow the saving of errno, which it could overwrite. The saved value means
    // something only when *result is not 0.
    device_->close(nullptr);
    return true;
}

qtx_error_code_t qel_ioctl_lock_handle::internal_failure(qtx_error_t* record) {
    // Dereferences device_ unchecked, so call it only after run has returned true, which proves
    // the handle exists.
    return set_errorf(err_internal_failure, 0, record, device_->device_locator());
}

qtx_error_code_t qel_ioctl_lock_handle::acquire(std::uint8_t* acquired, qtx_error_t* record) {
    if (acquired != nullptr) *acquired = 0;
    // Every handle of this process takes the lock under the same key.
    std::int32_t key = static_cast<std::int32_t>(getpid());
    int result = 0, why = 0;
    if (!run(ZPN_LOCK_ACQUIRE, &key, &result, &why)) return set_error(err_device_not_found, 0, record);
    if (result == 0) {
        store_int32(owner_pid_id, key);
        if (acquired != nullptr) *acquired = 1;
        return 0;
    }
    if (why == EBUSY) return 0;
    return internal_failure(record);
}

qtx_error_code_t qel_ioctl_lock_handle::query(std::uint8_t* held, qtx_error_t* record) {
    if (held != nullptr) *held = 0;
    std::int32_t key = 0;
    int result = 0, why = 0;
    if (!run(ZPN_LOCK_QUERY, &key, &result, &why)) return set_error(err_device_not_found, 0, record);
    // The sense is reversed from acquire: result 0 means the lock is free, while EBUSY means it is
    // held and key now carries the holder's process id.
    if (result == 0) return 0;
    if (why == EBUSY) {
        store_int32(owner_pid_id, key);
        if (held != nullptr) *held = 1;
        return 0;
    }
    return internal_failure(record);
}

qtx_error_code_t qel_ioctl_lock_handle::release(qtx_error_t* record) {
    std::int32_t key = 0;
    int result = 0, why = 0;
    if (!run(ZPN_LOCK_RELEASE, &key, &result, &why)) return set_error(err_device_not_found, 0, record);
    if (result == 0) return 0;
    if (why == EINVAL) return set_error(26, 0, record);
    return internal_failure(record);
}

qtx_error_code_t qel_ioctl_lock_handle::clear_lock(qtx_error_t* record) {
    std::int32_t key = 0;
    int result = 0, why = 0;
    if (!run(ZPN_LOCK_CLEAR, &key, &result, &why)) return set_error(err_device_not_found, 0, record);
    if (result == 0) return 0;
    return internal_failure(record);
}

}  // namespace zorb
