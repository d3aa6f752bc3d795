// Character devices of the misc kind. A registered device shows as the file dev/<name> of the
// host's file tree; every open, ioctl, poll and close of that file by a user process calls the
// device's operations on one of the file service's threads.
#pragma once
#include "host/types.h"
#include "host/wait.h"

// Poll events, with the values user space knows them by.
#define HOST_POLLIN 0x001u
#define HOST_POLLPRI 0x002u
#define HOST_POLLOUT 0x004u
#define HOST_POLLERR 0x008u
#define HOST_POLLHUP 0x010u
#define HOST_POLLRDNORM 0x040u
#define HOST_POLLWRNORM 0x100u

#define HOST_MISC_NAME_MAX 32  // including the terminating zero

struct host_miscdev;
struct host_poll_table;

// One open of a device, from open to release.
struct host_file {
    uint32_t minor;      // the device's minor number
    uint32_t flags;      // the open flags (O_RDONLY, O_WRONLY or O_RDWR, O_NONBLOCK ...)
    void *private_data;  // the device's registration record at open; the driver may replace it
};

// Every operation but ioctl may be left out: open and release then succeed, poll reports the
// device readable and writable. Results are 0 or a negative errno value (ioctl may also return a
// positive result); a value of -512 or below reaches the caller as -EIO (the kernel's restart
// codes as -EINTR, -ENOIOCTLCMD as -ENOTTY).
//
// ioctl takes the command and the caller's argument as it stands: a user address (for the
// user-copy calls of host/uaccess.h, valid only while the handler runs, on its own thread) or a
// plain value.
//
// poll returns the events now pending and names the wait queues that announce a change with
// host_poll_wait; the driver wakes such a queue (host_wake_up_all) when events may have come.
// It must not sleep. open, ioctl and release may sleep, but only for a bounded time: a caller
// cannot be stopped while its request waits in the driver.
struct host_file_ops {
    int (*open)(host_file *file);
    int (*release)(host_file *file);
    long (*ioctl)(host_file *file, unsigned int cmd, unsigned long arg);
    unsigned int (*poll)(host_file *file, host_poll_table *pt);
};

// The driver's registration record. The driver fills minor, name and fops and keeps the record
// (and the name) unchanged and alive until the device is deregistered; host_private is the host's.
struct host_miscdev {
    uint32_t minor;
    const char *name;
    const host_file_ops *fops;
    void *host_private;
};

// Registers the device as dev/<name>. Returns 0, -EINVAL (no record, name or operations; a name
// that is empty, too long, ".", ".." or holds a '/'), -EBUSY (the minor is taken) or -EEXIST
// (the name is taken).
HOST_API int host_misc_register(host_miscdev *misc);

// Removes dev/<name> and waits until no operation of the device runs any more (other than one on
// the calling thread). Files still open are released at once (release is called for each), and
// their later requests fail with -ENODEV; a pending poll reports POLLERR|POLLHUP. After the call
// the host never calls the device's operations again. The caller must not hold a lock that the
// operations take. Returns 0, or -EINVAL for a record that is not registered.
HOST_API int host_misc_deregister(host_miscdev *misc);

// Called by a poll operation: the queue will announce a change of the file's events. Does
// nothing when pt is nullptr (a poll that only asks for the events now).
HOST_API void host_poll_wait(host_file *file, host_waitq *queue, host_poll_table *pt);
