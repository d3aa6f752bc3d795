// The channel's commands of the block device's command set.
#include "control/chan_cmds.h"

#include "channel/flush.h"
#include "channel/record.h"
#include "devkit/util.h"

namespace {

u16 append_leb(nexora_channel *chan) {
    return chan->flush ? __atomic_load_n(&chan->flush->write_pos.leb, __ATOMIC_ACQUIRE) : QTX_LEB_NONE;
}

// No client operation takes groom requests yet: the LEB is marked so that the groom selector
// takes it up first.
int mark_for_groom(nexora_channel *chan, u16 leb) {
    qtx_eb_info *e = qtx_chan_eb_info(chan, leb);
    if (!e)
        return -EINVAL;
    __atomic_or_fetch(&e->flags, QTX_EBI_GROOM_PENDING, __ATOMIC_SEQ_CST);
    return -ENOTTY;
}

}  // namespace

QTX_API int qtx_chan_ioctl_not_supported(nexora_channel *, void *) { return -1; }

QTX_API int qtx_chan_get_append_leb(nexora_channel *chan, void *user) {
    const u16 leb = append_leb(chan);
    return kqtx_copy_to_user(user, &leb, sizeof leb) ? -EFAULT : 0;
}

QTX_API int qtx_chan_request_leb_groom(nexora_channel *chan, void *user) {
    u16 leb = 0;
    if (kqtx_copy_from_user(&leb, user, sizeof leb))
        return -EFAULT;
    return mark_for_groom(chan, leb);
}

QTX_API int qtx_chan_request_append_leb_groom(nexora_channel *chan, void *) {
    const u16 leb = append_leb(chan);
    if (leb != QTX_LEB_NONE)
        mark_for_groom(chan, leb);
    return -ENOTTY;
}
