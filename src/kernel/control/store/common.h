// What the store's control handlers share: the caller's record address and the first channel's
// attached block device.
#pragma once
#include "channel/record.h"
#include "devkit/state.h"
#include "store/device/attach.h"

namespace qtx_ctl_store {

inline void *user(unsigned long arg) { return reinterpret_cast<void *>(arg); }

inline u32 client_state(const nexora_channel *chan) {
    return __atomic_load_n(&chan->client_state.state, __ATOMIC_SEQ_CST);
}

// The block device attached over the channel, or none.
inline qtx_device *device_of(nexora_channel *chan) { return chan ? qtx_chan_device(chan) : nullptr; }

// The block device of a store that has finished attaching (client ATTACHED, one device), or none.
inline qtx_device *attached_store(nexora_channel *chan) {
    if (!chan || client_state(chan) != QTX_CLIENT_ATTACHED || __atomic_load_n(&chan->attached, __ATOMIC_SEQ_CST) != 1)
        return nullptr;
    return qtx_chan_device(chan);
}

// The attached store counted into the channel's client for as long as a handler reads it: a
// detach frees the log, its groom control and the device record only once the client's table
// has left the channel and no counted call is inside. A store is given only while the table is
// there; the caller ends its use with leave_store.
inline qtx_device *enter_attached_store(nexora_channel *chan) {
    if (!chan)
        return nullptr;
    qtx_chan_client_enter(chan);
    qtx_device *d = qtx_chan_client_ops(chan) ? attached_store(chan) : nullptr;
    if (!d)
        qtx_chan_client_leave(chan);
    return d;
}
inline void leave_store(nexora_channel *chan) { qtx_chan_client_leave(chan); }

}  // namespace qtx_ctl_store
