// The device's metadata memory and its forward map: the map's blocks are estimated from the
// format and set aside when the channel preallocates its memory, then the map is made.
#include "store/device/internal.h"

#include "devkit/print.h"
#include "store/map/mblk.h"
#include "store/map/mdtree.h"
#include "store/io/write.h"

namespace {

using namespace qtx_dev;

const char kMsgNoMemory[] =
    QTX_ERR "%s: Insufficient system memory to initialize or pre-allocate metadata blocks, (%luMiB) needed\n";
const char kMsgNoTree[] = QTX_ERR "%s: mdtree initialization failed\n";

constexpr u64 kSparseSectors = 1ull << 48;
constexpr u32 kPacketHeader = 8;
constexpr u32 kFillAny = 0xFFFFFFFFu;
constexpr u64 kBlockBudgetBytes = 4104;  // a block and its share of the descriptors
constexpr int kKindFixed = 4, kKindIndex = 5, kKindLeaf = 6;
constexpr u32 kFlagsFixed = 8, kFlagsIndexPrealloc = 96, kFlagsLeafExtra = 4;

}  // namespace

namespace qtx_dev {

// Sizes come first, then blocks, then the map: the estimate turns the sector counts into block
// counts a, b and c, each kind's blocks are set aside, and the map is created over the same two
// sector counts. The first error ends the call.
int prealloc_metadata(qtx_device *dev, nexora_channel *chan, const qtx_log_format *format) {
    qtx_log *log = &dev->log;
    const char *name = qtx_device_get_bus_name(dev);
    // 1.
    qtx_mblk_set_prealloc_phase(log, 1);
    // A cache or sparse format gets an address range of 2^48 sectors whatever its capacity, so the
    // range alone says nothing about how much the media can hold.
    const u64 sectors = (format->cache || format->sparse) ? kSparseSectors : format->capacity;
    // 2.
    const u64 physical = (chan->geom.block_max_bytes / (format->sector_size + kPacketHeader)) *
                         (u64)(chan->geom.num_erase_blocks & 0xFFFFu);
    // With 512-byte sectors each one takes 520 bytes, so a 52,000-byte block holds 100, and 1,000
    // such blocks cut a 2^48 range to 100,000.
    const u64 limit = sectors > physical ? physical : sectors;
    // 3.
    const u32 per_range = dev->expected_io_size ? dev->expected_io_size / format->sector_size : 1;
    // 4.
    u64 a = 0, b = 0, c = 0;
    // An expected I/O size below one sector divides to 0 and is passed as 1. A prealloc_mb of 100
    // gives a budget of 104857600 / 4104 = 25550 blocks.
    const u64 bytes = qtx_mdtree_estimate(limit, sectors, kFillAny, per_range ? per_range : 1,
                                          ((u64)dev->prealloc_mb << 20) / kBlockBudgetBytes, &a, &b, &c);
    // 5.
    const u32 index_flags = chan->mem.preallocated ? kFlagsIndexPrealloc : 0;
    int rc = qtx_mblk_prealloc(log, kKindFixed, 0, a, 0, kFlagsFixed);
    if (!rc)
        rc = qtx_mblk_prealloc(log, kKindIndex, 0, b, 0, index_flags);
    if (!rc)
        rc = qtx_mblk_prealloc(log, kKindLeaf, 0, c, 0, index_flags | kFlagsLeafExtra);
    if (rc) {
        kqtx_print(kMsgNoMemory, name, (unsigned long)(bytes >> 20));
        return rc;
    }
    // 6.
    rc = qtx_mdtree_create(&dev->mdtree, log, limit, sectors);
    if (rc) {
        kqtx_print(kMsgNoTree, name);
        return rc;
    }
    qtx_mdtree_set_invalidate(dev->mdtree, qtx_write_invalidate_range, log);
    return 0;
}

int remake_map(qtx_device *dev) {
    qtx_mdtree *map = dev->mdtree;
    if (!map)
        return -EINVAL;
    // Read before the destroy, which ends the map they live in.
    const u64 capacity = map->capacity, limit = map->lba_limit;
    qtx_mdtree_destroy(&dev->mdtree);
    qtx_mblk_drop_all(&dev->log);
    const int rc = qtx_mdtree_create(&dev->mdtree, &dev->log, capacity, limit);
    if (rc) {
        kqtx_print(kMsgNoTree, qtx_device_get_bus_name(dev));
        return rc;
    }
    // The hook was set on the map just destroyed, so the new one needs it again.
    qtx_mdtree_set_invalidate(dev->mdtree, qtx_write_invalidate_range, &dev->log);
    return 0;
}

}  // namespace qtx_dev
