/*
 * Turns 32-bit register reads and writes into driver commands on a control-device descriptor that
 * the context borrows from a device record. Setup copies the descriptor once, so the record must
 * stay open for as long as the context is used. Unmapping sets the copy to -1, after which an
 * access fails with EINVAL before a command goes out.
 */
#include "csr/csr.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ctldev/wrapper_common.h"

namespace {

int access_register(csr_context *context, unsigned long code, uint32_t offset, zpn_access_req *request) {
    if (context == nullptr || context->descriptor < 0) {
        errno = EINVAL;
        return -1;
    }
    request->offset = offset;
    request->width = ZPN_REG_WIDTH_32;
    request->key = static_cast<int32_t>(getpid());
    return uzpn_detail::issue(context->descriptor, code, request);
}

}  // namespace

int csr_init_by_device(uzpn_device *device, csr_context *context) {
    if (device == nullptr || context == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memset(context, 0, sizeof *context);
    context->descriptor = device->descriptor;
    context->device = device;
    return 0;
}

void csr_unmap(csr_context *context) {
    if (context == nullptr) return;
    // Nothing is mapped: the driver-based access ends with the context.
    context->descriptor = -1;
    context->device = nullptr;
}

int csr_read32(csr_context *context, uint32_t offset, uint32_t *value) {
    zpn_access_req request{};
    const int rc = access_register(context, NEXORA_IOCTL_REG_READ, offset, &request);
    // A failed read leaves the caller's value as it was, and a null pointer merely drops the
    // answer.
    if (rc == 0 && value != nullptr) *value = static_cast<uint32_t>(request.value);
    return rc;
}

int csr_write32(csr_context *context, uint32_t offset, uint32_t value) {
    zpn_access_req request{};
    request.value = value;
    return access_register(context, NEXORA_IOCTL_REG_WRITE, offset, &request);
}
