// The board's manufacturing record: its images read from the board's cache, a record place
// erased (written all 0xFF, the cache then holding what the board holds), the virtual
// controllers reconfigured by rewriting the record, and the record loaded again, followed by a
// reset of the first channel. The record's places are those of the board's device address table;
// a location the caller names that is not one of them is refused, so that no other device on the
// board bus or behind the management processor is read or overwritten.
#include <string.h>

#include "adapter/chan_start.h"
#include "adapter/mid/mid.h"
#include "adapter/mp/vc.h"
#include "adapter/record.h"
#include "control/board/board_cmds.h"
#include "control/board/common.h"
#include "devkit/mem.h"
#include "qtx/zpn_ioctl.h"

using namespace qtx_board_cmd;

namespace {

// Entries 1 to 6 of the board device address table are the record's places.
constexpr u32 kFirstPlace = 1, kLastPlace = 6;

const char *const kNotAPlace = QTX_ERR "%s: MID location refused: not one of the board's record places.\n";
const char *const kEraseFailed = QTX_ERR "%s: MID erase failed (%d).\n";
const char *const kReloadInUse = QTX_ERR "%s: MID reload refused: the channel is attached or claimed.\n";
const char *const kUnknownConfigure = QTX_ERR "%s: MID configure operation %u unknown.\n";

bool empty_place(const qtx_mid_location &l) { return l.via_pmp ? l.at.pmp.len == 0 : l.at.i2c.addr == 0; }

// The record mechanisms' view of the pipeline when the location is one of its record places.
bool record_place(nexora_nand_device *dev, const qtx_mid_location *loc, qtx_mid_pipeline *p) {
    if (!dev->record) return false;
    qtx_adapter_mid_view(dev, p);
    for (u32 i = kFirstPlace; i <= kLastPlace; i++)
        if (!empty_place(p->addrs[i]) && qtx_mid_location_compare(&p->addrs[i], loc)) return true;
    return false;
}

// The caller's request, copied in.
zpn_mid_req *request_in(unsigned long arg, int *rc) {
    auto *r = static_cast<zpn_mid_req *>(kqtx_malloc(sizeof(zpn_mid_req)));
    *rc = r ? copy_in(r, arg) : -ENOMEM;
    if (r && *rc) {
        kqtx_free(r, sizeof *r);
        r = nullptr;
    }
    return r;
}

bool channel_in_use(nexora_channel *chan) {
    return chan->claim_holder || chan->claim_count || __atomic_load_n(&chan->attached, __ATOMIC_ACQUIRE) ||
           __atomic_load_n(&chan->client_device, __ATOMIC_ACQUIRE);
}

}  // namespace

QTX_API int qtx_ctl_mid_image(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *chan) {
    int rc = 0;
    zpn_mid_req *r = request_in(arg, &rc);
    if (!r) return rc;
    if (r->configure) {
        if (r->configure != ZPN_MID_CONFIG_SINGLE && r->configure != ZPN_MID_CONFIG_MULTIPLE) {
            kqtx_print(kUnknownConfigure, bus(dev), (unsigned)r->configure);
            rc = -EINVAL;
        } else {
            rc = qtx_virtual_controller_configure(master_chan(chan), r->configure == ZPN_MID_CONFIG_MULTIPLE,
                                                  r->parameter);
        }
    } else if (r->read_zero) {
        rc = -EINVAL;
    } else {
        qtx_mid_pipeline p;
        if (!record_place(dev, &r->location, &p)) {
            kqtx_print(kNotAPlace, bus(dev));
            rc = -EINVAL;
        } else {
            rc = qtx_mid_read_image(&p, &r->location, &r->image);
            if (copy_out(arg, r)) rc = -EFAULT;
        }
    }
    kqtx_free(r, sizeof *r);
    return rc;
}

QTX_API int qtx_ctl_mid_erase(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    int rc = 0;
    zpn_mid_req *r = request_in(arg, &rc);
    if (!r) return rc;
    qtx_mid_pipeline p;
    if (!record_place(dev, &r->location, &p)) {
        kqtx_print(kNotAPlace, bus(dev));
        kqtx_free(r, sizeof *r);
        return -EINVAL;
    }
    auto *blank = static_cast<qtx_mid_image *>(kqtx_malloc(sizeof(qtx_mid_image)));
    if (!blank) {
        kqtx_free(r, sizeof *r);
        return -ENOMEM;
    }
    qtx_mid_image_init(blank);
    blank->used = QTX_MID_DATA_SIZE;
    rc = qtx_mid_write_bytes(&p, &r->location, blank);
    // Whatever reached the board, the cached image is no longer what the board holds.
    qtx_mid_cache_refresh(&p, &r->location);
    if (rc) kqtx_print(kEraseFailed, bus(dev), rc);
    kqtx_free(blank, sizeof *blank);
    kqtx_free(r, sizeof *r);
    return rc;
}

QTX_API int qtx_ctl_mid_reload(unsigned long, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *chan) {
    if (!chan) return -EINVAL;
    // The reload ends in a reset of the channel: under an attached store or a claim's user it
    // would pull the media from under them, and the claim mutex keeps a claim out meanwhile.
    nexora_mutex_lock(&chan->claim_lock);
    if (channel_in_use(chan)) {
        nexora_mutex_unlock(&chan->claim_lock);
        kqtx_print(kReloadInUse, bus(dev));
        return -EBUSY;
    }
    int rc = qtx_adapter_record_reload(dev);
    if (rc == 0) rc = chan->regs ? qtx_chan_shutdown(chan) : -EINVAL;
    nexora_mutex_unlock(&chan->claim_lock);
    return rc;
}
