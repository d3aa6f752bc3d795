// The capacities a channel can be formatted with: the default from the raw size's class, and the
// maximum from the board, the NAND part and the controller. Format and attach both ask.
#include "adapter/device.h"
#include "channel/record.h"
#include "devkit/print.h"
#include "store/format/format.h"
#include "store/format/messages.h"

namespace {

constexpr u64 kGB = 1000000000ull;
constexpr u64 kMB = 1000000ull;
constexpr u64 kClasses[] = {80 * kGB, 160 * kGB, 320 * kGB, 640 * kGB, 1280 * kGB};

// The class C of a raw size: C < raw <= the next class; 0 outside the classes.
u64 capacity_class(u64 raw) {
    for (u32 i = 0; i + 1 < sizeof kClasses / sizeof kClasses[0]; i++)
        if (raw > kClasses[i] && raw <= kClasses[i + 1])
            return kClasses[i];
    return 0;
}

// The part's kind from identification: 1 for the parts that allow the larger 320 GB maximum.
u32 part_class(const nexora_channel *chan) {
    return chan->ident.part ? chan->ident.part->kind : chan->ident.default_row;
}

u64 max_from_default(const nexora_channel *chan, const nexora_nand_device *dev, u64 c) {
    if (c == 320 * kGB && part_class(chan) == 1)
        return 353 * kGB;
    if (dev && (dev->board_kind == 4 || dev->board_kind == 5))
        return c * 1152 / 1000;
    if (chan->second_gen)
        return c == 353 * kGB || c == 720 * kGB ? c : c * 1125 / 1000;
    switch (c) {
    case 785 * kGB:
        return 845 * kGB;
    case 365 * kGB:
        return 395 * kGB;
    case 600 * kGB:
        return 645 * kGB;
    case 1205 * kGB:
        return 1294 * kGB;
    case 1294 * kGB:
    case 1300 * kGB:
        return c;
    default:
        return c * 108 / 100;
    }
}

}  // namespace

QTX_API int qtx_format_capacity(nexora_channel *chan, qtx_format_capacity_request *req) {
    if (!chan || !req)
        return -EINVAL;
    const qtx_chan_geom &g = chan->geom;
    const nexora_nand_device *dev = chan->device;
    // 1.
    if (!req->sector_size)
        req->sector_size = g.sector_size;
    const u64 S = req->sector_size;
    req->lba_space_bytes = S << 48;
    // 2.
    if (req->limit_flag) {
        u64 v = req->sector_limit;
        if (!v)
            v = 524288;
        else if (v < 65536)
            v = 65536;
        if (v > S << 17)
            v = S << 17;
        req->sector_limit = v;
    } else {
        req->sector_limit = 0;
    }
    // 3.
    u64 c = dev && dev->mfg_default_mb ? (u64)dev->mfg_default_mb * kMB : 0;
    if (!c) {
        const u64 raw = (u64)g.num_erase_blocks * g.block_num_pages * g.page_size;
        c = capacity_class(raw);
        if (!c) {
            kqtx_print(qtx_format_msg::kUnknownCapacity, qtx_chan_name(chan));
            return -EINVAL;
        }
    }
    req->default_bytes = c;
    // 4.
    u64 max = dev && dev->mfg_max_mb ? (u64)dev->mfg_max_mb * kMB : max_from_default(chan, dev, c);
    req->max_bytes = max < c ? c : max;
    req->zero_48 = 0;
    return 0;
}
