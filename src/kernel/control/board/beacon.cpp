// The locate beacon, through the board's beacon operation.
#include "adapter/layer.h"
#include "control/board/board_cmds.h"
#include "control/board/common.h"

using namespace qtx_board_cmd;

namespace {

// The protocol's beacon record (the request word, then four bytes the caller keeps), spelt out:
// the operations' header brings the info tree's, beside which the protocol's is not included.
struct beacon_record {
    u32 request;
    u8 caller[4];
};
static_assert(sizeof(beacon_record) == 8, "the beacon record is 8 bytes");

}  // namespace

QTX_API int qtx_ctl_beacon(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    beacon_record r;
    if (copy_in(&r, arg)) return -EFAULT;
    const nexora_device_ops *ops = dev->ops;
    if (!ops || !ops->beacon) return -ENOTTY;
    const int rc = ops->beacon(dev, &r);
    if (copy_out(arg, &r)) return -EFAULT;
    return rc;
}
