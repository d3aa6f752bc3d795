// What the board commands share: the board's master pipeline and its channel, and the copies of a
// caller's record.
#pragma once
#include "adapter/device.h"
#include "channel/record.h"
#include "control/device.h"
#include "devkit/print.h"
#include "devkit/state.h"
#include "devkit/util.h"

namespace qtx_board_cmd {

inline nexora_nand_device *master_dev(nexora_nand_device *dev) { return dev && dev->master ? dev->master : dev; }
inline nexora_channel *master_chan(nexora_channel *chan) { return chan && chan->master ? chan->master : chan; }
inline const char *bus(nexora_nand_device *dev) { return nexora_nand_get_bus_name(dev); }
inline bool chan_bad(nexora_channel *chan) {
    return __atomic_load_n(&chan->chan_state.state, __ATOMIC_ACQUIRE) == NEXORA_CHANNEL_BAD;
}

template <typename T>
int copy_in(T *rec, unsigned long arg) {
    return kqtx_copy_from_user(rec, reinterpret_cast<void *>(arg), sizeof *rec) ? -EFAULT : 0;
}
template <typename T>
int copy_out(unsigned long arg, const T *rec) {
    return kqtx_copy_to_user(reinterpret_cast<void *>(arg), rec, sizeof *rec) ? -EFAULT : 0;
}

}  // namespace qtx_board_cmd
