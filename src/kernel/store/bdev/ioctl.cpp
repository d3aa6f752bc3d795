// The block device's command set.
#include "store/bdev/ioctl.h"

#include "store/io/atomic.h"

#include <string.h>

#include "adapter/device.h"
#include "channel/chan_helpers.h"
#include "channel/record.h"
#include "control/chan_cmds.h"
#include "devkit/info.h"
#include "devkit/mem.h"
#include "devkit/util.h"
#include "store/bdev/bdev.h"
#include "store/device.h"
#include "store/io/discard.h"
#include "store/map/mblk.h"
#include "store/map/rangeq.h"

namespace {

// What a cache device reports as its block count.
constexpr u64 kCacheBlocks = 1ull << 48;

// Any nonzero result of the copy layer counts as failure, so a copy that stopped part of the way
// also answers -EFAULT, although some bytes may have reached the destination.
int copy_out(void *user, const void *src, size_t n) { return kqtx_copy_to_user(user, src, n) ? -EFAULT : 0; }
int copy_in(void *dst, const void *user, size_t n) { return kqtx_copy_from_user(dst, user, n) ? -EFAULT : 0; }

nexora_channel *chan_of(qtx_device *dev) { return dev->log.channel; }

int channel_count(qtx_device *dev, void *user) {
    const u32 n = qtx_board_channel_count(chan_of(dev));
    return copy_out(user, &n, sizeof n);
}

// Only the 8-byte address is read from the caller's record. The block goes to the data field
// behind it, and the address itself is not written back.
int mblk_read(qtx_device *dev, void *user) {
    u64 address = 0;
    if (copy_in(&address, user, sizeof address))
        return -EFAULT;
    qtx_mblk *b = nullptr;
    const int rc = qtx_mblk_alloc(&b, &dev->log, QTX_MBLK_CAT_BY_ADDRESS, address, QTX_MBLK_LOOKUP);
    if (rc)
        return rc;
    // The block is copied straight from the cached metadata block to user space, which avoids a
    // 4096-byte buffer on the kernel stack. The reference taken by the lookup has to be held until
    // the copy ends.
    const int copied = copy_out(static_cast<u8 *>(user) + offsetof(qtx_blk_mblk_read, data), qtx_mblk_data(b),
                                QTX_BLK_MBLK_BYTES);
    // The reference is dropped whether or not the copy worked; the copy's result is kept aside so
    // that -EFAULT still reaches the caller.
    qtx_mblk_put(&dev->log, b);
    return copied;
}

int geometry(qtx_device *dev, void *user) {
    qtx_blk_geometry g;
    // Clearing the whole record also covers its zero field, so no leftover stack bytes are copied
    // to user space.
    memset(&g, 0, sizeof g);
    g.block_count = dev->cache ? kCacheBlocks : dev->block_count;
    g.sector_size = dev->sector_size;
    return copy_out(user, &g, sizeof g);
}

int pci_identity(qtx_device *dev, void *user) {
    u8 id[QTX_PCI_IDENTITY_BYTES];
    // The identity is taken from the board's first channel, so every pipeline of one board reports
    // the same record.
    nexora_channel *first = qtx_board_first_channel(chan_of(dev));
    qtx_pci_identity(first ? first->device : nullptr, id);
    return copy_out(user, id, sizeof id);
}

int version(void *user) {
    const char *text = qtx_driver_version_text();
    // The length follows the text, plus one for its terminating zero: a text of 34 characters
    // writes 35 bytes to the caller's buffer.
    return copy_out(user, text, strlen(text) + 1);
}

int get_write_mode(qtx_device *dev, void *user) {
    qtx_blk_write_mode m;
    memset(&m, 0, sizeof m);
    // The mode is read before the reason, the reverse of the order in which
    // qtx_device_set_write_mode stores them. A new mode is therefore never reported with the
    // reason that preceded it.
    m.mode = qtx_device_write_mode(dev);
    m.reason = qtx_device_write_mode_reason(dev);
    return copy_out(user, &m, sizeof m);
}

int set_write_mode(qtx_device *dev, void *user) {
    qtx_blk_write_mode m;
    if (copy_in(&m, user, sizeof m))
        return -EFAULT;
    // The mode is range-checked by the callee before anything changes. The reason is stored as
    // given, and a value past the name table is logged as "unknown".
    return qtx_device_request_write_mode(dev, m.mode, m.reason);
}

// At most 32 characters are copied into the 33-byte field, so the last byte stays zero: a
// 40-character name is cut to its first 32. A null name leaves the field all zeros.
void copy_name(char *field, const char *name) {
    memset(field, 0, QTX_BLK_NAME_FIELD);
    if (name)
        strncpy(field, name, QTX_BLK_NAME_FIELD - 1);
}

int device_info(qtx_device *dev, void *user) {
    qtx_blk_device_info info;
    if (copy_in(&info, user, sizeof info))
        return -EFAULT;
    // The index comes from the caller and the record has no room for an error of its own.
    nexora_channel *c = qtx_board_channel(chan_of(dev), info.channel);
    // Indexes start at 0 with the board's first channel, so on a board with two channels index 2
    // finds none and is refused.
    if (!c)
        return -EINVAL;
    // The record serves as input and output. The index is saved because the clearing that follows
    // wipes it along with everything else the caller passed in.
    const u32 index = info.channel;
    memset(&info, 0, sizeof info);
    info.channel = index;
    info.kind = QTX_BLK_DEVICE_INFO_KIND;
    copy_name(info.client_name, c->client_name);
    copy_name(info.device_name, nexora_nand_get_dev_name(c->device));
    info.control_version = QTX_BLK_CONTROL_VERSION;
    info.last = QTX_BLK_DEVICE_INFO_LAST;
    return copy_out(user, &info, sizeof info);
}

}  // namespace

// The device must not be null, since its channel is read before the command is looked at. The
// channel commands act on the board's first channel, whichever pipeline this device's log uses.
QTX_API int qtx_ioctl(qtx_device *dev, u32 command, void *user) {
    nexora_channel *first = qtx_board_first_channel(chan_of(dev));
    switch (command) {
    case QTX_BLK_CMD_CHANNEL_COUNT:
        return channel_count(dev, user);
    case QTX_BLK_CMD_MBLK_READ:
        return mblk_read(dev, user);
    case QTX_BLK_CMD_GEOMETRY:
        return geometry(dev, user);
    case QTX_BLK_CMD_BEACON:
        // The board offers no beacon operation.
        return -ENOTTY;
    case QTX_BLK_CMD_PCI_IDENTITY:
        return pci_identity(dev, user);
    case QTX_BLK_CMD_VERSION:
        return version(user);
    case QTX_BLK_CMD_GET_WRITE_MODE:
        return get_write_mode(dev, user);
    case QTX_BLK_CMD_SET_WRITE_MODE:
        return set_write_mode(dev, user);
    // From here on, some commands hand the user pointer on as it came: the called function does
    // its own copying in and out.
    case QTX_BLK_CMD_RANGE_LIST:
        return qtx_range_list(dev, user);
    case QTX_BLK_CMD_DEVICE_INFO:
        return device_info(dev, user);
    case QTX_BLK_CMD_TRIM:
        return qtx_device_ioctl_trim(dev, user);
    case QTX_BLK_CMD_ATOMIC_WRITE:
        return qtx_device_ioctl_atomic_write(dev, user);
    case QTX_BLK_CMD_CHAN_NOT_SUPPORTED:
        return qtx_chan_ioctl_not_supported(first, user);
    case QTX_BLK_CMD_CHAN_LEB_GROOM:
        return qtx_chan_request_leb_groom(first, user);
    case QTX_BLK_CMD_CHAN_APPEND_GROOM:
        return qtx_chan_request_append_leb_groom(first, user);
    case QTX_BLK_CMD_CHAN_APPEND_LEB:
        return qtx_chan_get_append_leb(first, user);
    default:
        // The cache layer's commands carry function pointers: they come only through the
        // kernel's own entry point (qtx_cache_commands), never with a record from user space.
        return -ENOTTY;
    }
}
