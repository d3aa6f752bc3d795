// The one place the library calls the system's ioctl on a control device. A test replaces it with
// a recorder to see the bytes each wrapper puts on the wire, and to answer as a driver would where
// the host stand-in cannot show or provoke an answer.
#pragma once

namespace zorb {

using control_transport_fn = int (*)(int fd, unsigned long code, void *arg);

// Issues the command: the system's ioctl unless a test has installed another transport.
int control_ioctl(int fd, unsigned long code, void *arg);

// Installs a transport (null restores the system's); returns the one it replaces. Not for use
// while other threads issue commands.
control_transport_fn set_control_transport(control_transport_fn transport);

}  // namespace zorb
