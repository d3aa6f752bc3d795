// The channel's commands that the block device's command set passes on to the board's first
// channel: its append LEB, and groom requests for one LEB or the append LEB.
#pragma once
#include "devkit/types.h"

struct nexora_channel;

// The command the channel does not offer: -1.
QTX_API int qtx_chan_ioctl_not_supported(nexora_channel *chan, void *user);
// Copies the append LEB (u16, 65535 for none) out: 0 or -EFAULT.
QTX_API int qtx_chan_get_append_leb(nexora_channel *chan, void *user);
// A groom request for the LEB (u16) the caller names. The channel's client has no groom-request
// operation, so the LEB is only marked for grooming (its EB-info groom flag) and the answer is
// -ENOTTY; -EFAULT when the copy fails, -EINVAL for a LEB the channel does not have.
QTX_API int qtx_chan_request_leb_groom(nexora_channel *chan, void *user);
// The same for the append LEB; -ENOTTY, with the flag set when there is an append LEB.
QTX_API int qtx_chan_request_append_leb_groom(nexora_channel *chan, void *user);
