/*
 * Sends control commands through one replaceable function pointer, which starts as the system's
 * ioctl. The pointer is shared by the whole process and has no lock.
 */
#include "ctldev/transport.h"

#include <sys/ioctl.h>

namespace zorb {
namespace {

int system_ioctl(int fd, unsigned long code, void *arg) { return ::ioctl(fd, code, arg); }

control_transport_fn transport = system_ioctl;

}  // namespace

int control_ioctl(int fd, unsigned long code, void *arg) { return transport(fd, code, arg); }

control_transport_fn set_control_transport(control_transport_fn next) {
    control_transport_fn previous = transport;
    transport = next != nullptr ? next : system_ioctl;
    return previous;
}

}  // namespace zorb
