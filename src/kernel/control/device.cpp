// The device list, the control devices and their file operations, and the system-shutdown hook.
#include "control/device.h"

#include "adapter/layer.h"
#include "control/dispatch.h"
#include "devkit/module.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/device/attach.h"

namespace {

nexora_nand_device *device_of(host_list *link) {
    return reinterpret_cast<nexora_nand_device *>(reinterpret_cast<char *>(link) -
                                                  offsetof(nexora_nand_device, list));
}

// The list is empty until the device layer has set it up.
nexora_nand_device *listed_after(host_list *link) {
    return !link->next || link->next == &nexora_nand_device_list ? nullptr : device_of(link->next);
}

}  // namespace

kqtx_file_operations nexora_control_ops = {
    nullptr,  // this module, set when a control device is made
    nexora_control_open,
    nexora_control_release,
    nexora_control_ioctl_internal,
    nexora_control_ioctl_poll,
};

QTX_API int nexora_register_device(nexora_nand_device *dev) {
    nexora_mutex_lock(&nexora_layer_mutex);
    host_list *head = &nexora_nand_device_list;
    dev->list.next = head->next;
    dev->list.prev = head;
    head->next->prev = &dev->list;
    head->next = &dev->list;
    nexora_mutex_unlock(&nexora_layer_mutex);
    const int rc = nexora_create_control_device(dev);
    // A device without its nodes still answers its control device.
    (void)qtx_nand_dev_info_create(dev);
    return rc;
}

QTX_API int nexora_unregister_device(nexora_nand_device *dev) {
    qtx_nand_dev_info_remove(dev);
    nexora_destroy_control_device(dev);
    nexora_mutex_lock(&nexora_layer_mutex);
    if (dev->list.next && dev->list.prev) {
        dev->list.prev->next = dev->list.next;
        dev->list.next->prev = dev->list.prev;
    }
    dev->list.next = dev->list.prev = &dev->list;
    nexora_mutex_unlock(&nexora_layer_mutex);
    return 0;
}

QTX_API int nexora_create_control_device(nexora_nand_device *dev) {
    int rc = -EBUSY;
    // The device is listed already, and open finds devices by this minor: while a minor is only
    // being tried, an open of the device that holds it must not land here. Open walks the list
    // under the same mutex.
    nexora_mutex_lock(&nexora_layer_mutex);
    kqtx_memset(&dev->misc, 0, sizeof dev->misc);
    dev->misc.name = dev->name;
    __atomic_store_n(&nexora_control_ops.owner, nexora_get_this_module(), __ATOMIC_RELAXED);
    dev->misc.fops = &nexora_control_ops;
    for (u32 minor = NEXORA_CONTROL_MINOR_FIRST; minor >= NEXORA_CONTROL_MINOR_LAST; minor--) {
        dev->misc.minor = minor;
        rc = kqtx_misc_register(&dev->misc);
        if (rc == 0) break;
    }
    if (rc) dev->misc.minor = 0;  // a minor no control device takes
    nexora_mutex_unlock(&nexora_layer_mutex);
    if (rc == 0) return 0;
    kqtx_print(QTX_ERR "%s Unable to initialize misc device '%s'\n", dev->bus_name, dev->name);
    return rc;
}

QTX_API int nexora_destroy_control_device(nexora_nand_device *dev) {
    kqtx_print(QTX_INF "%s: destroying device %d\n", dev->bus_name, (int)dev->number);
    kqtx_misc_deregister(&dev->misc);
    return 0;
}

// The device is found under the list's mutex: an unregistration running at the same time may
// unlink and free another device's record, which a walk without the mutex could step on.
QTX_API int nexora_control_open(kqtx_inode *inode, kqtx_file *file) {
    const u32 minor = inode->i_rdev & KQTX_MINOR_MASK;
    nexora_nand_device *found = nullptr;
    nexora_mutex_lock(&nexora_layer_mutex);
    for (nexora_nand_device *d = listed_after(&nexora_nand_device_list); d; d = listed_after(&d->list))
        if (d->misc.minor == minor) {
            found = d;
            break;
        }
    nexora_mutex_unlock(&nexora_layer_mutex);
    if (!found) {
        kqtx_print(QTX_ERR "Can't map misc device minor %d to nexora_nand_device\n", (int)minor);
        return -ENODEV;
    }
    file->private_data = found;
    return 0;
}

QTX_API int nexora_control_release(kqtx_inode *, kqtx_file *) { return 0; }

QTX_API long nexora_control_ioctl_internal(kqtx_file *file, unsigned int cmd, unsigned long arg) {
    return (long)nexora_control_ioctl(static_cast<nexora_nand_device *>(file->private_data), cmd, arg);
}

QTX_API unsigned int nexora_control_ioctl_poll(kqtx_file *file, kqtx_poll_table *pt) {
    auto *dev = static_cast<nexora_nand_device *>(file->private_data);
    kqtx_poll_wait(file, &dev->poll_queue, pt);
    return is_nand_device_event_set(dev) ? KQTX_POLLIN | KQTX_POLLPRI : 0;
}

QTX_API bool is_nand_device_event_set(nexora_nand_device *dev) {
    nexora_spin_lock_irqsave(&dev->poll_lock);
    const bool pending = dev->event.pending != 0;
    nexora_spin_unlock_irqrestore(&dev->poll_lock);
    return pending;
}

QTX_API int nexora_do_shutdown(void) {
    qtx_shutdown_all();
    for (nexora_nand_device *d = nexora_nand_get_first(); d; d = nexora_nand_get_next(d)) {
        if (!d->ops || !d->ops->shutdown) continue;
        int rc = d->ops->shutdown(d);
        if (rc) kqtx_print(QTX_ERR "device %s shut down with code %d...\n", d->name, rc);
    }
    return 0;
}

QTX_API nexora_nand_device *nexora_nand_get_first(void) { return listed_after(&nexora_nand_device_list); }

QTX_API nexora_nand_device *nexora_nand_get_next(nexora_nand_device *dev) { return listed_after(&dev->list); }

QTX_API kqtx_miscdev *nexora_nand_get_miscdev(nexora_nand_device *dev) { return &dev->misc; }

QTX_API u32 nexora_nand_get_devnum(nexora_nand_device *dev) { return dev->number; }

QTX_API const char *nexora_nand_get_bus_name(nexora_nand_device *dev) { return dev ? dev->bus_name : "zpn??"; }

QTX_API kqtx_poll_queue *nand_device_get_poll_struct(nexora_nand_device *dev) { return &dev->poll_queue; }
