// The management processor's step of a master pipeline's start: the run-mode test, the link,
// and the board device address table the processor's nodes describe.
#include "adapter/bringup.h"
#include "adapter/mp/pmp.h"
#include "adapter/record.h"
#include "channel/record.h"
#include "devkit/print.h"

namespace {
constexpr u32 kTableBytes = 164;
constexpr u32 kVersionBytes = 18;
}  // namespace

QTX_API int qtx_smp_bringup(nexora_nand_device *dev) {
    qtx_adapter_record *r = dev->record;
    if (!r) return -1;
    if (qtx_smp_in_bootloader(&r->port)) {
        kqtx_print(QTX_ERR "%s: MINIMAL MODE DRIVER: SMP Firmware not in Run mode.\n", dev->name);
        qtx_minimal_mode_set(dev, QTX_MM_SMP_NOT_RUNNING);
    }
    qtx_pmp_board *b = &r->pmp;
    b->name = dev->name;
    b->regs = &dev->regs;
    b->ctl_lock_count = dev->channel ? &dev->channel->ctl_lock_count : nullptr;
    if (qtx_pmp_init(b)) return -1;
    static_assert(sizeof dev->board_dev_addrs == kTableBytes && sizeof dev->smp_versions == kVersionBytes,
                  "the table and the version block as the processor fills them");
    if (qtx_smp_address_table(b, dev->board_dev_addrs, dev->smp_versions, b->nodes)) return -1;
    qtx_smp_fw_versions_print(dev);
    return 0;
}
