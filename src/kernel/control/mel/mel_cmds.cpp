// The media event log's commands: thin carriers between the caller and the channel's log, which
// takes the map's mutex itself (the export copies one consistent snapshot under it).
#include "control/mel/mel_cmds.h"

#include "channel/mapstore/mapstore.h"
#include "channel/mediaevt/mel.h"
#include "channel/record.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

namespace {

void *user(unsigned long arg) { return reinterpret_cast<void *>(arg); }

// Tests the channel before its map, so a null channel and one without a map both end in -EINVAL in
// the handlers below.
bool has_map(const nexora_channel *chan) { return chan && chan->lebmap; }

}  // namespace

static_assert(sizeof(zpn_mel_event) == QTX_ECC_EVENT_BYTES, "the event record is the channel's");
static_assert(ZPN_MEL_HEADER_SIZE == QTX_MEL_COPYOUT_HEADER_BYTES && ZPN_MEL_HEADROOM == QTX_MEL_COPYOUT_SLACK &&
                  ZPN_MEL_VERSION == QTX_MEL_COPYOUT_VERSION,
              "the export's header is the channel's");

QTX_API QTX_MEL_CMD(qtx_ctl_query_mel) {
    (void)dev;
    (void)board;
    return has_map(chan) ? qtx_lebmap_copy_to_user(chan, user(arg)) : -EINVAL;
}

QTX_API QTX_MEL_CMD(qtx_ctl_mel_flush) {
    (void)dev;
    (void)board;
    u32 hold = 0;
    // The caller's word is read before the map is tested, so a bad address gives -EFAULT even on a
    // channel that has no map.
    if (kqtx_copy_from_user(&hold, user(arg), sizeof hold))
        return -EFAULT;
    // Any non-zero word is passed on as 1, so a caller's 8 holds map writes just as 1 does.
    return has_map(chan) ? qtx_mel_flush(chan, hold ? 1 : 0) : -EINVAL;
}

QTX_API QTX_MEL_CMD(qtx_ctl_mel_write) {
    (void)arg;
    (void)dev;
    (void)board;
    return has_map(chan) ? qtx_lebmap_write(chan, 1) : -EINVAL;
}

QTX_API QTX_MEL_CMD(qtx_ctl_mel_apply_event) {
    (void)dev;
    (void)board;
    qtx_ecc_event ev;
    if (kqtx_copy_from_user(&ev, user(arg), sizeof ev))
        return -EFAULT;
    // The channel gets a local copy of the record, so the caller cannot change it while it is
    // being applied.
    return has_map(chan) ? qtx_leb_ecc_event(chan, &ev) : -EINVAL;
}
