// The LEB map's commands: where its two copies lie and whether it is persisted, one LEB's
// record, replacing the map's user part, forgetting the copies' places and rebuilding the map.
#include "channel/lebmap.h"
#include "channel/mapstore/mapstore.h"
#include "control/leb/common.h"
#include "control/leb/leb_cmds.h"
#include "qtx/zpn_ioctl.h"

using namespace qtx_leb_ctl;

// The map entry hands out the record's chip masks and the per-bank figures after them as they lie
// in the record.
static_assert(__builtin_offsetof(qtx_lebmap_record, chip_mask) == 4 && sizeof(qtx_lebmap_record::chip_mask) == 64,
              "record bytes 4-67: the chip masks");
// The figures start right where the masks end (4 + 64 = 68). A change to the record's layout stops
// the build here instead of silently handing callers other bytes.
static_assert(__builtin_offsetof(qtx_lebmap_record, parity_pad) == 68 && sizeof(qtx_lebmap_record::parity_pad) == 32,
              "record bytes 68-99: the per-bank figures");

QTX_API QTX_LEB_CMD(qtx_ctl_lebmap_location) {
    (void)dev;
    (void)board;
    zpn_lebmap_location loc;
    if (kqtx_copy_from_user(&loc, user(arg), sizeof loc))
        return -EFAULT;
    // A missing channel and a channel without a map give the same answer, -ENOENT, which sets them
    // apart from the -EINVAL of a bad copy number.
    qtx_lebmap *map = chan ? chan->lebmap : nullptr;
    if (!map)
        return -ENOENT;
    // The caller's number indexes copy_pos directly below, so it has to be bounded first.
    if (loc.copy >= QTX_LEBMAP_COPIES)
        return -EINVAL;
    loc.erase_block = map->copy_pos[loc.copy].leb;
    loc.write_pages = map->copy_pos[loc.copy].page;
    return kqtx_copy_to_user(user(arg), &loc, sizeof loc) ? -EFAULT : 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_lebmap_present) {
    (void)board;
    zpn_lebmap_present rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    if (!channel_known(dev, rec.channel) || !chan)
        return -EINVAL;
    // The answer is the inverse of the dirty flag: a map with changes still to be written reports
    // 0.
    rec.persisted = __atomic_load_n(&chan->map_dirty, __ATOMIC_ACQUIRE) ? 0 : 1;
    return kqtx_copy_to_user(user(arg), &rec, sizeof rec) ? -EFAULT : 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_leb_map_entry) {
    (void)board;
    zpn_leb_map_entry e;
    if (kqtx_copy_from_user(&e, user(arg), sizeof e))
        return -EFAULT;
    if (!channel_known(dev, e.channel) || !chan) {
        kqtx_print(QTX_ERR "%s: Channel number too high\n", bus(dev));
        return -EINVAL;
    }
    if (!chan->lebmap) {
        kqtx_print(QTX_ERR "%s: Invalid channel - no eb map\n", bus(dev));
        return -EINVAL;
    }
    // Only the low 16 bits count, so 0x10005 asks for LEB 5. The range check below applies to the
    // shortened number.
    const u16 leb = (u16)e.leb;
    const qtx_lebmap_record *rec = leb < leb_count(chan) ? qtx_lebmap_get_record(chan, leb) : nullptr;
    if (!rec)
        return invalid_leb(dev, leb, leb_count(chan));
    const qtx_eb_info *ei = qtx_chan_eb_info(chan, leb);
    e.retired = rec->state;
    // Without an info entry the field is 0; otherwise it holds the masked flag bit.
    e.short_or_retired = ei ? __atomic_load_n(&ei->flags, __ATOMIC_RELAXED) & QTX_EBI_SHORT : 0;
    // Both lengths come from the caller's record, while the asserts above fix the sizes of the
    // source arrays.
    kqtx_memcpy(e.seed_masks, rec->chip_mask, sizeof e.seed_masks);
    kqtx_memcpy(e.spans, rec->parity_pad, sizeof e.spans);
    return kqtx_copy_to_user(user(arg), &e, sizeof e) ? -EFAULT : 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_set_leb_map) {
    (void)board;
    if (!chan || !chan->lebmap)
        return -EINVAL;
    // This needs attach to be disabled as well as no store on the channel, which is stricter than
    // the rebuild's check in qtx_ctl_lebmap_refresh.
    if (!map_replaceable(dev, chan)) {
        kqtx_print(QTX_ERR "%s: LEB map cannot be replaced while attach is enabled or a device is attached\n", bus(dev));
        return -EINVAL;
    }
    // The map copies the image in itself (32,768 bytes of the caller's) before it changes anything.
    return qtx_lebmap_set_image(chan, user(arg));
}

QTX_API QTX_LEB_CMD(qtx_ctl_lebmap_reset_locations) {
    (void)arg;
    (void)dev;
    (void)board;
    // Without a channel there are no places to forget, and that counts as success.
    if (chan)
        qtx_lebmap_lock_for_ioctl(chan);
    return 0;
}

QTX_API QTX_LEB_CMD(qtx_ctl_lebmap_refresh) {
    (void)arg;
    (void)board;
    // Having no map to rebuild is success here, whereas qtx_ctl_set_leb_map refuses the same state
    // with -EINVAL.
    if (!chan || !chan->lebmap)
        return 0;
    // Only the store's state matters: a rebuild may run while attach is enabled, as long as
    // nothing is attached, attaching or formatting.
    if (!store_detached(chan)) {
        kqtx_print(QTX_ERR "%s: LEB map cannot be rebuilt while a device is attached\n", bus(dev));
        return -EBUSY;
    }
    qtx_lebmap_rebuild_summary(chan);
    return 0;
}
