// What the LEB commands share: the caller's address, the channel's LEB count, the refusal of a
// LEB number the tables do not hold, and whether the map may change under the channel's store.
#pragma once
#include "adapter/device.h"
#include "channel/record.h"
#include "control/device.h"
#include "devkit/print.h"
#include "devkit/state.h"
#include "devkit/util.h"

namespace qtx_leb_ctl {

inline void *user(unsigned long arg) { return reinterpret_cast<void *>(arg); }

inline const char *bus(nexora_nand_device *dev) { return nexora_nand_get_bus_name(dev); }

// The LEB count as the channel reports it; a channel without tables has none.
inline u32 leb_count(const nexora_channel *chan) { return chan ? chan->geom.num_erase_blocks & 0xFFFFu : 0; }

// The one channel of a device answers channel index 0.
inline bool channel_known(const nexora_nand_device *dev, u32 index) { return dev && dev->channel && index == 0; }

inline int invalid_leb(nexora_nand_device *dev, u32 leb, u32 count) {
    kqtx_print(QTX_ERR "%s: Invalid LEB %d passed in (%d blocks)\n", bus(dev), (int)leb, (int)count);
    return -EINVAL;
}

// No store is attached to the channel nor being attached or formatted over it.
inline bool store_detached(const nexora_channel *chan) {
    return __atomic_load_n(&chan->client_state.state, __ATOMIC_ACQUIRE) == QTX_CLIENT_DETACHED &&
           __atomic_load_n(&chan->attached, __ATOMIC_ACQUIRE) == 0;
}

// The map, the erase counts and the seeds may be replaced: attach is disabled (the media has to be
// formatted before a log uses them) and no store runs over the channel.
inline bool map_replaceable(const nexora_nand_device *dev, const nexora_channel *chan) {
    return dev && __atomic_load_n(&dev->attach_disabled, __ATOMIC_ACQUIRE) && store_detached(chan);
}

}  // namespace qtx_leb_ctl
