// State dumps to the kernel log, the counting claims that keep a channel in use, and the channel
// shutdown, which stops and resets a channel that nobody uses.
#include "adapter/chan_start.h"
#include "adapter/device.h"
#include "adapter/dump/dump.h"
#include "channel/record.h"
#include "control/lock/lock.h"
#include "devkit/sync.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

namespace {

// The device has one channel.
constexpr u32 kChannelCount = 1;

// The channel the record's index names, or none for an index the device does not have.
int channel_arg(unsigned long arg, nexora_channel *first, nexora_channel **out) {
    u32 index = 0;
    if (kqtx_copy_from_user(&index, reinterpret_cast<void *>(arg), sizeof index)) return -EFAULT;
    if (index >= kChannelCount || !first) return -EINVAL;
    *out = first;
    return 0;
}

}  // namespace

QTX_API int qtx_ctl_dump_state(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    u32 levels = 0;
    if (kqtx_copy_from_user(&levels, reinterpret_cast<void *>(arg), sizeof levels)) return -EFAULT;
    if (!chan) return -EINVAL;
    return qtx_dump_state_levels(chan, levels);
}

QTX_API int qtx_ctl_channel_claim(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *first) {
    nexora_channel *chan = nullptr;
    const int rc = channel_arg(arg, first, &chan);
    if (rc) return rc;
    nexora_mutex_lock(&chan->claim_lock);
    const bool exclusive = chan->claim_holder != nullptr;
    if (!exclusive) chan->claim_count++;
    nexora_mutex_unlock(&chan->claim_lock);
    return exclusive ? -EBUSY : 0;
}

QTX_API int qtx_ctl_channel_release(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *first) {
    nexora_channel *chan = nullptr;
    const int rc = channel_arg(arg, first, &chan);
    if (rc) return rc;
    // A release without a claim would wrap the count and keep every attach out for good.
    nexora_mutex_lock(&chan->claim_lock);
    const bool claimed = chan->claim_count != 0;
    if (claimed) chan->claim_count--;
    nexora_mutex_unlock(&chan->claim_lock);
    return claimed ? 0 : -EINVAL;
}

QTX_API int qtx_ctl_channel_shutdown(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *first) {
    nexora_channel *chan = nullptr;
    const int rc = channel_arg(arg, first, &chan);
    if (rc) return rc;
    // Stopping a channel under an attached store or a claim's user would pull the media from
    // under them; the claim mutex keeps a claim from coming in while the channel is reset.
    nexora_mutex_lock(&chan->claim_lock);
    if (chan->claim_holder || chan->claim_count || __atomic_load_n(&chan->attached, __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&chan->client_device, __ATOMIC_ACQUIRE)) {
        nexora_mutex_unlock(&chan->claim_lock);
        return -EBUSY;
    }
    const int r = chan->regs ? qtx_chan_shutdown(chan) : -EINVAL;
    nexora_mutex_unlock(&chan->claim_lock);
    return r;
}
