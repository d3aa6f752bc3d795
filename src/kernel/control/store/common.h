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

}  // namespace qtx_ctl_store
