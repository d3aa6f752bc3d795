// The list of attached devices and the wait for the automatic attaches that probes start.
#include "store/attach.h"

#include "adapter/layer.h"
#include "devkit/module.h"

host_list qtx_device_list;
i32 qtx_auto_attach_pending;

namespace {

constexpr u64 kAttachWaitUsec = 10000000;

}  // namespace

QTX_API void qtx_device_list_init(void) { qtx_device_list.next = qtx_device_list.prev = &qtx_device_list; }

QTX_API void qtx_auto_attach_wait(void) {
    nexora_spin_lock(&qtx_attach_lk);
    // Re-tested after every wake and every time-out.
    while (qtx_auto_attach_pending > 0) nexora_condvar_timedwait(&qtx_attach_cv, &qtx_attach_lk, kAttachWaitUsec);
    nexora_spin_unlock(&qtx_attach_lk);
}
