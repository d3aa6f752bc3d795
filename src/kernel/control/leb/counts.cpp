// Erase counts and per-LEB counters (read, and erase counts written back around a low-level
// format), the usable LEBs of a range, and the reserve.
#include "adapter/nvdata/nvdata.h"
#include "channel/lebmap.h"
#include "channel/media/bank_cache.h"
#include "control/leb/common.h"
#include "control/leb/leb_cmds.h"
#include "devkit/mem.h"
#include "qtx/zpn_ioctl.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/log/log.h"

using namespace qtx_leb_ctl;

namespace {

constexpr u32 kCounters = sizeof(zpn_leb_counters) / sizeof(u32);
static_assert(kCounters == sizeof(qtx_eb_info::read_count) / sizeof(u32), "the eight per-LEB counters");

// Fills one LEB's entry of `width` words.
typedef void (*entry_fill)(const qtx_eb_info *ei, u32 *out);

void fill_erase_count(const qtx_eb_info *ei, u32 *out) { out[0] = ei ? ei->erase_count : 0; }

void fill_counters(const qtx_eb_info *ei, u32 *out) {
    for (u32 i = 0; i < kCounters; i++)
        out[i] = ei ? __atomic_load_n(&ei->read_count[i], __ATOMIC_RELAXED) : 0;
}

// Zeros for the entries a caller asked for past the channel's LEBs, written a piece at a time.
const u8 kZeros[4096] = {};

// Zeroes `bytes` of the caller's buffer from `to`: 0, or -EFAULT where the buffer ends before.
int zero_out(u8 *to, u64 bytes) {
    while (bytes) {
        const size_t n = bytes < sizeof kZeros ? (size_t)bytes : sizeof kZeros;
        if (kqtx_copy_to_user(to, kZeros, n)) return -EFAULT;
        to += n;
        bytes -= n;
    }
    return 0;
}

// The header, then one entry per LEB the caller asked for that the channel has, and zeros for
// the rest of the entries the caller's buffer holds: a caller's count past the LEB count (up to
// 2^32 - 1) neither sizes the answer nor reaches past the table.
int range_out(unsigned long arg, nexora_nand_device *dev, nexora_channel *chan, u32 width, entry_fill fill) {
    zpn_leb_range_req hdr;
    if (kqtx_copy_from_user(&hdr, user(arg), sizeof hdr))
        return -EFAULT;
    if (!channel_known(dev, hdr.channel) || !chan)
        return -EINVAL;
    const u32 count = leb_count(chan);
    const u32 entries = hdr.capacity < count ? hdr.capacity : count;
    const u64 bytes = sizeof hdr + (u64)entries * width * sizeof(u32);
    u8 *out = static_cast<u8 *>(kqtx_malloc(bytes));
    if (!out)
        return -ENOMEM;
    hdr.leb_count = count;
    kqtx_memcpy(out, &hdr, sizeof hdr);
    u32 *entry = reinterpret_cast<u32 *>(out + sizeof hdr);
    for (u32 l = 0; l < entries; l++, entry += width)
        fill(qtx_chan_eb_info(chan, (u16)l), entry);
    int rc = kqtx_copy_to_user(user(arg), out, bytes) ? -EFAULT : 0;
    kqtx_free(out, bytes);
    if (!rc && hdr.capacity > entries)
        rc = zero_out(static_cast<u8 *>(user(arg)) + bytes, (u64)(hdr.capacity - entries) * width * sizeof(u32));
    return rc;
}

}  // namespace

QTX_API QTX_LEB_CMD(qtx_ctl_get_erase_counts) {
    (void)board;
    return range_out(arg, dev, chan, 1, fill_erase_count);
}

QTX_API QTX_LEB_CMD(qtx_ctl_get_leb_counters) {
    (void)board;
    return range_out(arg, dev, chan, kCounters, fill_counters);
}

QTX_API QTX_LEB_CMD(qtx_ctl_set_erase_counts) {
    (void)board;
    zpn_leb_range_req req;
    if (kqtx_copy_from_user(&req, user(arg), sizeof req))
        return -EFAULT;
    if (!chan || !map_replaceable(dev, chan))
        return -EINVAL;
    if (!channel_known(dev, req.channel))
        return -EINVAL;
    const u32 count = leb_count(chan);
    const u32 first = req.span.first == QTX_LEB_NONE ? 0 : req.span.first;
    const u32 last = req.span.last == QTX_LEB_NONE ? count - 1 : req.span.last;
    if (!count || first > last || first >= count || last >= count)
        return -EINVAL;
    for (u32 l = first; l <= last; l++) {
        qtx_eb_info *ei = qtx_chan_eb_info(chan, (u16)l);
        if (!ei)
            return -EINVAL;
        ei->erase_count = req.erase_count;
        qtx_bank_cache_event0(chan, (u16)l);
    }
    return 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_count_good_lebs) {
    (void)board;
    zpn_leb_range_req req;
    if (kqtx_copy_from_user(&req, user(arg), sizeof req))
        return -EFAULT;
    if (!channel_known(dev, req.channel) || !chan) {
        kqtx_print(QTX_ERR "%s: Channel number too high\n", bus(dev));
        return -EINVAL;
    }
    if (!chan->lebmap) {
        kqtx_print(QTX_ERR "%s: Invalid channel - no eb map\n", bus(dev));
        return -EINVAL;
    }
    const u32 count = leb_count(chan);
    const u32 first = req.first_leb & 0xFFFFu;
    if (first >= count)
        return invalid_leb(dev, first, count);
    // The range ends at the channel's last LEB: a count far past it counts nothing twice.
    const u32 n = req.count < count - first ? req.count : count - first;
    req.usable = qtx_lebmap_count_usable(chan->lebmap, (u16)first, n);
    return kqtx_copy_to_user(user(arg), &req, sizeof req) ? -EFAULT : 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_query_reserve) {
    (void)board;
    zpn_reserve_info info;
    kqtx_memset(&info, 0, sizeof info);
    int rc = -EINVAL;
    if (chan) {
        const u32 state = __atomic_load_n(&chan->client_state.state, __ATOMIC_ACQUIRE);
        qtx_device *d = state == QTX_CLIENT_ATTACHED ? qtx_chan_device(chan) : nullptr;
        if (d && __atomic_load_n(&chan->attached, __ATOMIC_ACQUIRE) == 1) {
            info.reserve = qtx_log_scaled_capacity(&d->log);
            rc = 0;
        } else if (state == QTX_CLIENT_DETACHED) {
            // The sector size the stored format names; without one the summary gives the
            // board's default, and its read's failure is the answer's.
            qtx_nvdata_summary s;
            rc = qtx_nvdata_get_summary(dev, &s);
            info.reserve = qtx_log_reserve_lebs(chan, s.sector_size);
        }
        int share = 0;
        if (!(__atomic_load_n(&dev->minimal_mode, __ATOMIC_RELAXED) & NEXORA_MINIMAL_MODE) &&
            qtx_leb_info(chan, &share) == 0) {
            info.flags |= ZPN_RESERVE_BLOCK_INFO;
            info.block_info = (u8)share;
        }
    }
    if (kqtx_copy_to_user(user(arg), &info, sizeof info))
        return -EFAULT;
    return rc;
}
