// The append LEB and groom requests through the control device: the channel's own commands, which
// the block device's command set serves as well.
#include "control/chan_cmds.h"
#include "control/leb/common.h"
#include "control/leb/leb_cmds.h"

using namespace qtx_leb_ctl;

QTX_API QTX_LEB_CMD(qtx_ctl_get_append_leb) {
    (void)dev;
    (void)board;
    return chan ? qtx_chan_get_append_leb(chan, user(arg)) : -EINVAL;
}

QTX_API QTX_LEB_CMD(qtx_ctl_groom_leb) {
    (void)dev;
    (void)board;
    return chan ? qtx_chan_request_leb_groom(chan, user(arg)) : -EINVAL;
}

QTX_API QTX_LEB_CMD(qtx_ctl_groom_append_leb) {
    (void)dev;
    (void)board;
    return chan ? qtx_chan_request_append_leb_groom(chan, user(arg)) : -EINVAL;
}
