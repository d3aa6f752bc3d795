// The driver's control lock of one control device, taken by this process: a lock held in the
// driver and tagged with the owner's process id, which outlives the device's closing and the
// handle, and serialises work across processes.
#pragma once

#include "handles/qel_handle.h"

#include <memory>
#include <string>

namespace zorb {

class qel_ioctl_lock_handle : public kind_handle<handle_base, handle_type::qel_ioctl_lock> {
public:
    // The device handle is made on the path at once; a path that does not open leaves none, and
    // every operation then reports error 2.
    explicit qel_ioctl_lock_handle(const char* path);
    ~qel_ioctl_lock_handle() override;

    // Success whether or not the device opens.
    static qtx_error_code_t create_by_name(qel_ioctl_lock_handle** output, qtx_error_t* record, const char* path);

    // Takes the lock for this process: *acquired false, with success, when another owner holds it.
    qtx_error_code_t acquire(std::uint8_t* acquired, qtx_error_t* record);
    // Whether anyone holds the lock; a holder's process id becomes `owner_pid`.
    qtx_error_code_t query(std::uint8_t* held, qtx_error_t* record);
    // Error 26 when the lock was not held.
    qtx_error_code_t release(qtx_error_t* record);
    // Frees the lock whoever holds it.
    qtx_error_code_t clear_lock(qtx_error_t* record);

    qtx_error_code_t load_group(std::uint16_t group, qtx_error_t* record) override;

    qel_handle* device() { return device_.get(); }

private:
    // Opens the device handle, sends the lock command and closes again; false when the device is
    // missing or does not open. *result and *why are the command's.
    bool run(std::uint32_t op, std::int32_t* key, int* result, int* why);
    qtx_error_code_t internal_failure(qtx_error_t* record);

    std::unique_ptr<qel_handle> device_;
};

inline qel_ioctl_lock_handle* to_qel_ioctl_lock_handle(handle_identity* h) { return handle_cast<qel_ioctl_lock_handle>(h); }

}  // namespace zorb
