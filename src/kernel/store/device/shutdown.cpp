// The paths that end every device at once: module unload detaches them with a checkpoint, system
// shutdown sets them read-only first and detaches them by force. And read-only and the bus name.
//
// A detach sleeps, so it cannot run under the attach lock; the walk takes each device from the
// list under the lock and marks it as being detached there, so that no other detach frees it
// before this one runs.
#include "store/device/internal.h"

#include "adapter/device.h"
#include "adapter/layer.h"
#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

using namespace qtx_dev;

const char kMsgReadOnly[] = QTX_INF "%s: setting device %s to read-only\n";
const char kMsgReadWrite[] = QTX_INF "%s: setting device %s to read-write\n";
const char kMsgNoDetach[] = QTX_ERR "%s: failed to detach: %s: %s\n";
const char kMsgNoShutdown[] = QTX_ERR "%s: failed to shutdown: %s: %s\n";

qtx_device *first_device() { return reinterpret_cast<qtx_device *>(qtx_device_list.next); }
bool is_head(qtx_device *d) { return reinterpret_cast<host_list *>(d) == &qtx_device_list; }

// Takes the next device on the list that no detach owns yet, marking it as this walk's; none
// when every device is taken. Devices this walk failed to detach keep no mark and are skipped
// through `done`, the devices already tried.
qtx_device *claim_next(qtx_device **done, u32 ndone) {
    nexora_spin_lock(&qtx_attach_lk);
    qtx_device *found = nullptr;
    for (qtx_device *d = first_device(); !is_head(d); d = d->next) {
        bool tried = false;
        for (u32 i = 0; i < ndone && !tried; i++) tried = done[i] == d;
        if (tried)
            continue;
        if (!kqtx_test_and_set_bit(kBitDetaching, &d->flags)) {
            found = d;
            break;
        }
    }
    nexora_spin_unlock(&qtx_attach_lk);
    return found;
}

u32 device_count() {
    u32 n = 0;
    nexora_spin_lock(&qtx_attach_lk);
    for (qtx_device *d = first_device(); !is_head(d); d = d->next) n++;
    nexora_spin_unlock(&qtx_attach_lk);
    return n;
}

// Detaches every device this walk can take; each failure is logged and counted. A device that
// failed stays on the list, so the walk remembers it (in a list sized from the count at the
// start; a device attached during the walk and failing beyond it ends the walk).
int detach_every(u32 options, const char *failure) {
    const u32 cap = device_count() + 1;
    auto **failed = static_cast<qtx_device **>(kqtx_malloc(cap * sizeof(qtx_device *)));
    u32 nfailed = 0;
    int failures = 0;
    for (;;) {
        qtx_device *d = claim_next(failed, failed ? nfailed : 0);
        if (!d)
            break;
        const char *name = qtx_device_get_bus_name(d);
        const int rc = detach(d, options, true, false);
        if (rc == 0)
            continue;
        kqtx_print(failure, name, iqtx_strerror_sym(rc), iqtx_strerror(rc));
        failures++;
        if (!failed || nfailed == cap)
            break;
        failed[nfailed++] = d;
    }
    if (failed)
        kqtx_free(failed, cap * sizeof(qtx_device *));
    return failures;
}

}  // namespace

QTX_API const char *qtx_device_get_bus_name(const qtx_device *dev) {
    const nexora_channel *chan = dev ? dev->log.channel : nullptr;
    return qtx_chan_name(chan);
}

QTX_API qtx_device *qtx_chan_device(nexora_channel *chan) { return chan && chan->attached ? chan->client_device : nullptr; }

QTX_API void qtx_device_set_read_only(qtx_device *dev, int on) {
    kqtx_print(on ? kMsgReadOnly : kMsgReadWrite, qtx_device_get_bus_name(dev), dev->name);
    if (on)
        kqtx_set_bit(kBitReadOnly, &dev->flags);
    else
        kqtx_clear_bit(kBitReadOnly, &dev->flags);
}

QTX_API int qtx_detach_all(void) { return detach_every(0, kMsgNoDetach); }

QTX_API void qtx_shutdown_all(void) {
    nexora_spin_lock(&qtx_attach_lk);
    for (qtx_device *d = first_device(); !is_head(d); d = d->next) qtx_device_set_read_only(d, 1);
    nexora_spin_unlock(&qtx_attach_lk);
    detach_every(QTX_DETACH_FORCE, kMsgNoShutdown);
}

QTX_API void qtx_shutdown_device(qtx_device *dev) {
    const char *name = qtx_device_get_bus_name(dev);
    qtx_device_set_read_only(dev, 1);
    const int rc = qtx_detach(dev, QTX_DETACH_FORCE);
    if (rc)
        kqtx_print(kMsgNoShutdown, name, iqtx_strerror_sym(rc), iqtx_strerror(rc));
}
