// The list of attached devices, the wait for the automatic attaches that probes start, and the
// release of a device record.
#include "store/device/internal.h"

#include "adapter/layer.h"
#include "devkit/mem.h"
#include "devkit/module.h"

host_list qtx_device_list;
i32 qtx_auto_attach_pending;

namespace {

constexpr u64 kAttachWaitUsec = 10000000;

host_list *links(qtx_device *dev) { return reinterpret_cast<host_list *>(dev); }

}  // namespace

static_assert(__builtin_offsetof(qtx_device, next) == 0 && __builtin_offsetof(qtx_device, prev) == sizeof(void *),
              "the record's links are a list node");

QTX_API void qtx_device_list_init(void) { qtx_device_list.next = qtx_device_list.prev = &qtx_device_list; }

QTX_API void qtx_auto_attach_wait(void) {
    nexora_spin_lock(&qtx_attach_lk);
    // Re-tested after every wake and every time-out.
    while (qtx_auto_attach_pending > 0) nexora_condvar_timedwait(&qtx_attach_cv, &qtx_attach_lk, kAttachWaitUsec);
    nexora_spin_unlock(&qtx_attach_lk);
}

namespace qtx_dev {

void list_insert_head(qtx_device *dev) {
    host_list *n = links(dev);
    host_list *head = &qtx_device_list;
    n->next = head->next;
    n->prev = head;
    head->next->prev = n;
    head->next = n;
}

void list_unlink(qtx_device *dev) {
    host_list *n = links(dev);
    if (n->next == n)
        return;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = n;
}

void free_record(qtx_device *dev) {
    nexora_spin_lock(&qtx_attach_lk);
    // The attach condition variable is broadcast whenever a failure thread lets go of a record.
    while (__atomic_load_n(&dev->fail_detach_threads, __ATOMIC_SEQ_CST))
        nexora_condvar_wait(&qtx_attach_cv, &qtx_attach_lk);
    nexora_spin_unlock(&qtx_attach_lk);
    kqtx_free(dev, sizeof *dev);
}

}  // namespace qtx_dev
