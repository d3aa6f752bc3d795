// The channel's commands that the control device and the block device's command set share (the
// block device passes them to the board's first channel): its append LEB, and groom requests for
// one LEB or the append LEB.
#pragma once
#include "devkit/types.h"

struct nexora_channel;

// The command the channel does not offer: -1.
QTX_API int qtx_chan_ioctl_not_supported(nexora_channel *chan, void *user);
// Copies the append LEB (u16, 65535 for none) out: 0 or -EFAULT.
QTX_API int qtx_chan_get_append_leb(nexora_channel *chan, void *user);
// A groom request for the LEB (u16) the caller names: the result of the client's LEB request
// operation when the channel's client has one (the attached log queues a groom of the LEB);
// otherwise the request waits in the LEB's EB-info flags for a client and the answer is -ENOTTY.
// -EFAULT when the copy fails, -EINVAL (logged) for a LEB the channel's tables do not hold.
QTX_API int qtx_chan_request_leb_groom(nexora_channel *chan, void *user);
// The same for the channel's append LEB (-EINVAL when there is none); after the client took the
// request the append LEB is copied out (-EFAULT), a refusal of the client is returned as it is.
QTX_API int qtx_chan_request_append_leb_groom(nexora_channel *chan, void *user);
