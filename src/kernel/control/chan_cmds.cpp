// The channel's commands of the block device's command set and of the control device.
#include "control/chan_cmds.h"

#include "adapter/device.h"
#include "channel/flush.h"
#include "channel/record.h"
#include "devkit/print.h"
#include "devkit/util.h"

namespace {

u16 append_leb(nexora_channel *chan) {
    return chan->flush ? __atomic_load_n(&chan->flush->write_pos.leb, __ATOMIC_ACQUIRE) : QTX_LEB_NONE;
}

// The LEB's EB-info entry, or null (logged) for a number past the channel's LEBs or its table.
qtx_eb_info *leb_entry(nexora_channel *chan, u16 leb) {
    const u32 count = chan->geom.num_erase_blocks & 0xFFFFu;
    qtx_eb_info *e = leb < count ? qtx_chan_eb_info(chan, leb) : nullptr;
    if (!e)
        kqtx_print(QTX_ERR "%s: Invalid LEB %d passed in (%d blocks)\n", chan->device ? chan->device->bus_name : "zpn??",
                   (int)leb, (int)count);
    return e;
}

// The client's LEB request operation takes the request; without one it waits in the flags (the
// agents and the interrupt service read them concurrently, hence the atomic OR) until a client's
// groom selector replays it.
int request_groom(nexora_channel *chan, u16 leb) {
    qtx_eb_info *e = leb_entry(chan, leb);
    if (!e)
        return -EINVAL;
    // Counted into the client: a detach frees the log and its groom control once its table left.
    qtx_chan_client_enter(chan);
    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
    int rc = -ENOTTY;
    if (ops && ops->eb_has_errors)
        rc = ops->eb_has_errors(chan, leb, 0);
    else
        __atomic_or_fetch(&e->flags, QTX_EBI_GROOM_PENDING, __ATOMIC_SEQ_CST);
    qtx_chan_client_leave(chan);
    return rc;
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
    return request_groom(chan, leb);
}

QTX_API int qtx_chan_request_append_leb_groom(nexora_channel *chan, void *user) {
    const u16 leb = append_leb(chan);
    const int rc = request_groom(chan, leb);
    if (rc)
        return rc;
    return kqtx_copy_to_user(user, &leb, sizeof leb) ? -EFAULT : 0;
}
