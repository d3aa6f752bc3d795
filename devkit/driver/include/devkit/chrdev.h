// Character devices of the misc kind and the poll wait queues of their files. A registered
// device shows as the node dev/<name>; each open, ioctl, poll and release of it by a user
// process calls the device's file operations.
#pragma once
#include "devkit/types.h"
#include "host/chrdev.h"
#include "host/wait.h"

struct kqtx_module;
struct kqtx_miscdev;

// The misc devices' major number: an inode's device number is (major << 20) | minor.
#define KQTX_MISC_MAJOR 10u
#define KQTX_MINOR_BITS 20u
#define KQTX_MINOR_MASK ((1u << KQTX_MINOR_BITS) - 1u)

#define KQTX_POLLIN HOST_POLLIN
#define KQTX_POLLPRI HOST_POLLPRI

struct kqtx_inode {
    u32 i_rdev;  // the device number of the node opened
};

// One open of a device, from open to release. private_data is the driver's: empty at open.
struct kqtx_file {
    void *private_data;
    u32 f_flags;
    kqtx_miscdev *misc;
    host_file *host;
};

struct kqtx_poll_table;

// A poll wait queue: pollers of a file that names it are told when it is woken.
struct kqtx_poll_queue {
    host_waitq wq;
};

// Every operation but unlocked_ioctl may be left out (open and release then succeed, poll
// reports nothing pending). open, release and ioctl answer 0 or a negative errno value (ioctl
// may answer a positive result); poll answers the events pending now and must not sleep.
struct kqtx_file_operations {
    kqtx_module *owner;
    int (*open)(kqtx_inode *inode, kqtx_file *file);
    int (*release)(kqtx_inode *inode, kqtx_file *file);
    long (*unlocked_ioctl)(kqtx_file *file, unsigned int cmd, unsigned long arg);
    unsigned int (*poll)(kqtx_file *file, kqtx_poll_table *pt);
};

// The driver fills minor, name and fops, and keeps the record and the name unchanged and alive
// until it is deregistered; host is the kit's own.
struct kqtx_miscdev {
    u32 minor;
    const char *name;
    const kqtx_file_operations *fops;
    host_miscdev host;
};

// 0, -EINVAL (no record, name or operations, or a name the host refuses), -EBUSY (the minor is
// taken) or -EEXIST (the name is taken).
QTX_API int kqtx_misc_register(kqtx_miscdev *misc);
// Removes the node and returns once no operation of the device runs; files still open are
// released. 0, or -EINVAL for a record that is not registered.
QTX_API int kqtx_misc_deregister(kqtx_miscdev *misc);

QTX_API void kqtx_poll_init(kqtx_poll_queue *q);
// Wakes every poller of the queue.
QTX_API void kqtx_poll_wake(kqtx_poll_queue *q);
// Called by a poll operation: the queue announces a change of the file's events. Nothing when
// pt is empty (a poll that only asks).
QTX_API void kqtx_poll_wait(kqtx_file *file, kqtx_poll_queue *q, kqtx_poll_table *pt);
