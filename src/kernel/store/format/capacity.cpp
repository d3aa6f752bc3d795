// The capacities a channel can be formatted with: the default from the raw size's class, and the
// maximum from the board, the NAND part and the controller. Format and attach both ask.
#include "adapter/device.h"
#include "agents/groom/selector.h"
#include "channel/geom.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/print.h"
#include "store/log/log.h"
#include "store/format/format.h"
#include "store/format/messages.h"

namespace {

constexpr u64 kGB = 1000000000ull;
constexpr u64 kMB = 1000000ull;
constexpr u64 kClasses[] = {80 * kGB, 160 * kGB, 320 * kGB, 640 * kGB, 1280 * kGB};
// LEBs a log never fills with data: the five its writers leave erased (they wait at that runway)
// and the append LEB the groomer's copies go to.
constexpr u64 kUnfilledLebs = 5 + 1;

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

QTX_API u64 qtx_format_log_room(nexora_channel *chan, u32 sector_size) {
    if (!chan)
        return 0;
    qtx_log_sizes z;
    qtx_log_compute_sizes(chan, sector_size, &z);
    const qtx_chan_geom &g = chan->geom;
    // As the log lays its LEBs out: the header first, the summary's room kept free at the end.
    const i64 P = z.packet_size, H = z.header_bytes, L = z.summary_bytes;
    if (!P)
        return 0;
    const u64 half = qtx_groom_half_read(chan, z.packet_size);
    u64 room = 0, largest = 0, lebs = 0;
    // LEB 0 is never a LEB of a log.
    for (u32 l = 1; l < (g.num_erase_blocks & 0xFFFFu); l++) {
        if (qtx_leb_is_unusable(chan, (u16)l))
            continue;
        const i64 span = (i64)qtx_chan_leb_pages(chan, (u16)l) - H - L;
        const u64 packets = span > 0 ? (u64)(span / P) : 0;
        if (!packets)
            continue;
        const u64 fill = packets > half ? packets - half : 0;
        room += fill;
        largest = fill > largest ? fill : largest;
        lebs++;
    }
    const u64 unfilled = kUnfilledLebs * largest + lebs;
    return room > unfilled ? room - unfilled : 0;
}
