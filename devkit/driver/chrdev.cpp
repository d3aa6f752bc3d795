// Misc character devices over the host's device files: each host call on a file is passed to the
// driver's file operations with the kit's file record, made at open and freed at release.
#include "devkit/chrdev.h"

#include <stddef.h>

#include "devkit/mem.h"

namespace {

// Bridges the host's misc device calls to a driver's own operations. The host record sits inside
// kqtx_miscdev, so host_open steps back from the host's pointer to reach the device. It then
// replaces the host file's private_data with the new file record, which release, ioctl and poll
// read back. Registration must come first, because it fills the embedded host record and points it
// at the one shared operations table.
kqtx_miscdev *misc_of(host_miscdev *h) {
    return reinterpret_cast<kqtx_miscdev *>(reinterpret_cast<char *>(h) - offsetof(kqtx_miscdev, host));
}

kqtx_file *file_of(host_file *hf) { return static_cast<kqtx_file *>(hf->private_data); }

kqtx_inode inode_of(const kqtx_miscdev *misc) { return {(KQTX_MISC_MAJOR << KQTX_MINOR_BITS) | misc->minor}; }

int host_open(host_file *hf) {
    kqtx_miscdev *misc = misc_of(static_cast<host_miscdev *>(hf->private_data));
    auto *f = static_cast<kqtx_file *>(kqtx_malloc(sizeof(kqtx_file)));
    if (!f) return -ENOMEM;
    f->private_data = nullptr;
    f->f_flags = hf->flags;
    f->misc = misc;
    f->host = hf;
    kqtx_inode inode = inode_of(misc);
    int rc = misc->fops->open ? misc->fops->open(&inode, f) : 0;
    // Only a negative result refuses the open; a positive one is dropped and the host gets 0.
    if (rc < 0) {
        kqtx_free(f, sizeof *f);
        return rc;
    }
    // Switched only on success: until here private_data still holds the host's device pointer,
    // which misc_of needed above.
    hf->private_data = f;
    return 0;
}

int host_release(host_file *hf) {
    kqtx_file *f = file_of(hf);
    kqtx_inode inode = inode_of(f->misc);
    int rc = f->misc->fops->release ? f->misc->fops->release(&inode, f) : 0;
    kqtx_free(f, sizeof *f);
    return rc;
}

long host_ioctl(host_file *hf, unsigned int cmd, unsigned long arg) {
    kqtx_file *f = file_of(hf);
    // Called without a null test because kqtx_misc_register refuses a device that has no
    // unlocked_ioctl.
    return f->misc->fops->unlocked_ioctl(f, cmd, arg);
}

unsigned int host_poll(host_file *hf, host_poll_table *pt) {
    kqtx_file *f = file_of(hf);
    if (!f->misc->fops->poll) return 0;
    return f->misc->fops->poll(f, reinterpret_cast<kqtx_poll_table *>(pt));
}

const host_file_ops kHostOps = {host_open, host_release, host_ioctl, host_poll};

}  // namespace

// The host is handed the address inside misc, and host_open works back from it, so misc must stay
// in place while it is registered.
QTX_API int kqtx_misc_register(kqtx_miscdev *misc) {
    if (!misc || !misc->name || !misc->fops || !misc->fops->unlocked_ioctl) return -EINVAL;
    misc->host.minor = misc->minor;
    misc->host.name = misc->name;
    misc->host.fops = &kHostOps;
    misc->host.host_private = nullptr;
    return host_misc_register(&misc->host);
}

QTX_API int kqtx_misc_deregister(kqtx_miscdev *misc) {
    if (!misc) return -EINVAL;
    return host_misc_deregister(&misc->host);
}

QTX_API void kqtx_poll_init(kqtx_poll_queue *q) { host_waitq_init(&q->wq, "qtx_poll_wq"); }

QTX_API void kqtx_poll_wake(kqtx_poll_queue *q) { host_wake_up_all(&q->wq); }

QTX_API void kqtx_poll_wait(kqtx_file *file, kqtx_poll_queue *q, kqtx_poll_table *pt) {
    host_poll_wait(file ? file->host : nullptr, &q->wq, reinterpret_cast<host_poll_table *>(pt));
}
