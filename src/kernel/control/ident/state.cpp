// The channel's state, layout and geometry, and where the register space lies.
#include <string.h>

#include "adapter/device.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "control/ident/ident.h"
#include "devkit/mem.h"
#include "devkit/pci.h"
#include "devkit/state.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"
#include "store/device.h"

namespace {

// Channel numbers in a request are checked against this, so only channel 0 is accepted.
constexpr u32 kChannelCount = 1;
constexpr u32 kRegMinimalEcc = 0x1108u;  // the ECC figures a pipeline in minimal mode reports
constexpr u32 kBarRegisters = 5, kBarFallback = 0;
// The sector count reported for a store whose block count is 0.
constexpr u64 kUnboundSectors = 1ull << 48;

void *user_of(unsigned long arg) { return reinterpret_cast<void *>(arg); }

bool in_minimal_mode(const nexora_nand_device *dev) {
    return __atomic_load_n(&dev->minimal_mode, __ATOMIC_ACQUIRE) & NEXORA_MINIMAL_MODE;
}

// The reasons as the protocol numbers them: bits 1-7 of the word one place down, bits 8-13 in
// place, and bit 7 for an attach that ran out of memory.
u32 minimal_reasons(const nexora_nand_device *dev) {
    const u32 w = __atomic_load_n(&dev->minimal_mode, __ATOMIC_ACQUIRE);
    // Bit 0 falls out in the shift, and the mask keeps bit 8 from landing on bit 7 as well, which
    // stays free for the out-of-memory case. A word of 0x105 gives 0x02 | 0x100 = 0x102, or 0x182
    // after an attach that ran out of memory.
    u32 r = (w >> 1 & 0x7Fu) | (w & 0x3F00u);
    if (dev->last_attach_error == -ENOMEM) r |= 0x80u;
    return r;
}

// The store attached over the channel, when its client is attached and it is the only one.
qtx_device *attached_store(nexora_channel *chan) {
    // Exactly one attachment is required: with several, the single client_device pointer could not
    // stand for all of them.
    if (__atomic_load_n(&chan->attached, __ATOMIC_ACQUIRE) != 1) return nullptr;
    if (__atomic_load_n(&chan->client_state.state, __ATOMIC_ACQUIRE) != QTX_CLIENT_ATTACHED) return nullptr;
    return __atomic_load_n(&chan->client_device, __ATOMIC_ACQUIRE);
}

}  // namespace

QTX_API int qtx_ctl_query_device_state(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *chan) {
    zpn_device_state r;
    if (kqtx_copy_from_user(&r, user_of(arg), sizeof r)) return -EFAULT;
    // The channel number comes from the caller's record, which is why the record is read before it
    // is filled in.
    if (r.channel >= kChannelCount || !chan) return -EINVAL;
    // A bad channel is reported as failed whatever state its client last recorded.
    r.client_state = qtx_chan_is_bad(chan) ? (u32)QTX_CLIENT_FAILED
                                           : __atomic_load_n(&chan->client_state.state, __ATOMIC_ACQUIRE);
    // Stays -1, and is reported so, when no client table is there or the table has no progress
    // operation.
    int percent = -1;
    // The progress is read from the log, which a detach frees once its table left the channel.
    qtx_chan_client_enter(chan);
    const qtx_client_ops *ops = qtx_chan_client_ops(chan);
    const int prc = ops && ops->progress ? ops->progress(chan, &percent) : 0;
    qtx_chan_client_leave(chan);
    // Tested only after the leave, so a failing progress operation does not keep the client
    // entered and hold up a detach.
    if (prc) return -EINVAL;
    r.progress = percent;
    r.llf_status = chan->client_tag;
    r.format_phase = chan->client_id;
    r.format_result = chan->client_result;
    r.attached_count = __atomic_load_n(&chan->attached, __ATOMIC_ACQUIRE) ? 1 : 0;
    r.minimal_reasons = minimal_reasons(dev);
    // The out-of-memory attach counts here just as it sets bit 7 of the reasons, so that reason
    // never appears beside a mode of 0.
    r.minimal = in_minimal_mode(dev) || dev->last_attach_error == -ENOMEM ? 1 : 0;
    return kqtx_copy_to_user(user_of(arg), &r, sizeof r) ? -EFAULT : 0;
}

QTX_API int qtx_ctl_query_leb_layout(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    zpn_leb_layout r;
    if (kqtx_copy_from_user(&r, user_of(arg), sizeof r)) return -EFAULT;
    // No attachment is accepted and gets the plain layout below; more than one is refused.
    if (!chan || __atomic_load_n(&chan->attached, __ATOMIC_ACQUIRE) > 1) return -EINVAL;
    // Only the low 16 bits count: 0x10800 would be taken as 0x800 blocks.
    const u32 lebs = chan->geom.num_erase_blocks & 0xFFFFu;
    // Nothing the caller sent is kept; fields that neither branch sets go out as 0.
    kqtx_memset(&r, 0, sizeof r);
    r.leb_count = lebs;
    if (qtx_device *d = attached_store(chan)) {
        // With 512-byte sectors the substitute count gives 2^57 bytes, which still fits the 64-bit
        // product.
        const u64 sectors = d->block_count ? d->block_count : kUnboundSectors;
        r.capacity = sectors * d->sector_size;
        static_assert(sizeof r.block_name == sizeof d->name, "the block device's name");
        memcpy(r.block_name, d->name, sizeof r.block_name);
        // The name is copied as a whole array, so its last byte is forced to 0 to end the text in
        // any case.
        r.block_name[sizeof r.block_name - 1] = 0;
        r.first_data_leb = d->log.first_leb;
        r.data_leb_count = d->log.leb_count;
        qtx_log_leb_counts(&d->log, &r.usable_lebs, &r.used_lebs, &r.free_lebs);
    } else if (lebs) {
        // The block count is not 0 here, so lebs - 1 cannot wrap; a channel with no blocks leaves
        // the record all zeros.
        r.first_data_leb = 1;
        r.data_leb_count = lebs - 1;
        r.first_meta_leb = lebs - 1;
        r.meta_leb_count = 1;
    }
    return kqtx_copy_to_user(user_of(arg), &r, sizeof r) ? -EFAULT : 0;
}

QTX_API int qtx_ctl_query_channel_geometry(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *,
                                           nexora_channel *chan) {
    zpn_channel_geometry *r = static_cast<zpn_channel_geometry *>(kqtx_malloc(sizeof *r));
    if (!r) return -ENOMEM;
    int rc = 0;
    if (kqtx_copy_from_user(r, user_of(arg), sizeof *r)) {
        rc = -EFAULT;
    } else if (r->channel >= kChannelCount || !chan) {
        rc = -EINVAL;
    } else {
        static_assert(sizeof r->geometry == sizeof chan->geom, "the geometry block as the channel keeps it");
        memcpy(&r->geometry, &chan->geom, sizeof r->geometry);
        // Must follow the copy of the geometry, since it replaces two of its figures. A register
        // value of 0x00280020 gives 32 correctable and 40 for the hardware.
        if (in_minimal_mode(dev) && chan->regs) {
            const u32 v = qtx_nand_reg_read(chan->regs, kRegMinimalEcc);
            r->geometry.ecc_correctable = v & 0xFFFFu;
            r->geometry.ecc_hw_correctable = v >> 16;
        }
        const u32 bank_mode = chan->config.bank_config;
        // A mode above 3 is not passed on: the field then returns with what the caller put there.
        // The ECC mode below is treated alike, with 2 as its limit.
        if (bank_mode <= 3) r->bank_config_mode = bank_mode;
        const u32 ecc_mode = chan->config.ecc_mode;
        if (ecc_mode <= 2) r->ecc_config_mode = ecc_mode;
        if (kqtx_copy_to_user(user_of(arg), r, sizeof *r)) rc = -EFAULT;
    }
    // Each outcome after the allocation ends here, so the record is freed once whether a copy
    // failed, the channel was refused or the query succeeded.
    kqtx_free(r, sizeof *r);
    return rc;
}

QTX_API int qtx_ctl_query_bar(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    zpn_bar_info r{};
    if (kqtx_pci_dev *pdev = dev->pdev) {
        int bar = kBarRegisters;
        // Resource 5 is used only when it has both a start and a length; otherwise resource 0 is
        // reported as it is, even if empty. A device without a PCI device gets zeros and a result
        // of 0.
        if (!kqtx_pci_resource_start(pdev, bar) || !kqtx_pci_resource_len(pdev, bar)) bar = kBarFallback;
        r.start = kqtx_pci_resource_start(pdev, bar);
        r.length = kqtx_pci_resource_len(pdev, bar);
    }
    return kqtx_copy_to_user(user_of(arg), &r, sizeof r) ? -EFAULT : 0;
}
