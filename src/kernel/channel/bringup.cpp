// Channel bring-up steps: power, power-cut flushing, and the pad layout.
#include "channel/bringup.h"

#include "channel/record.h"
#include "devkit/params.h"
#include "devkit/print.h"

namespace {

const char kMsgPowerGood[] = QTX_ERR "%s: Power Good signal invalid : PG=0x%08x PGR1=0x%08x\n";
const char kMsgClockUnlocked[] = QTX_INF "%s: Nand DCM not locked (%d)...exiting\n";
const char kMsgCutNone[] = QTX_INF "%s: Powercut flush: Not Supported.\n";
const char kMsgCutDisabled[] = QTX_INF "%s: Powercut flush: Supported but Disabled (%d mV).\n";
const char kMsgCutEnabledMeasured[] = QTX_INF "%s: Powercut flush: Supported and Enabled\n";
const char kMsgCutEnabled[] = QTX_INF "%s: Powercut flush: Enabled\n";
const char kMsgParityWidth[] = QTX_ERR "%s: unsupported pad geometry (parity_width=%d)\n";
const char kMsgTooManyPads[] = QTX_ERR "%s: Too many pads for driver %d > %d\n";

}  // namespace

QTX_API int qtx_chan_power_check(nexora_channel *chan) {
    u32 v = qtx_nand_reg_read(chan->regs, QTX_REG_POWER_CLOCK);
    if (v & QTX_POWER_GOOD) return 0;
    kqtx_print(kMsgPowerGood, qtx_chan_name(chan), 0u, v & QTX_POWER_GOOD2);
    return QTX_BRINGUP_FAULT;
}

QTX_API int qtx_chan_clock_lock_check(nexora_channel *chan) {
    // The second read decides; the first tells whether the lock was lost in between.
    u32 first = qtx_nand_reg_read(chan->regs, QTX_REG_POWER_CLOCK);
    u32 second = qtx_nand_reg_read(chan->regs, QTX_REG_POWER_CLOCK);
    if (second & QTX_NAND_CLOCK_LOCKED) return 0;
    kqtx_print(kMsgClockUnlocked, qtx_chan_name(chan), (int)(first >> 31));
    return QTX_BRINGUP_FAULT;
}

QTX_API void qtx_chan_powercut_setup(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    if (chan->powercut_cap == 0) {
        kqtx_print(kMsgCutNone, name);
        chan->powercut_flush = 0;
    } else if (chan->powercut_cap == 1) {
        u32 raw = qtx_nand_reg_read(chan->regs, QTX_REG_HOLDUP_VOLTAGE) & 0xFFFFu;
        if (raw < QTX_HOLDUP_RAW_MIN || raw > QTX_HOLDUP_RAW_MAX) {
            kqtx_print(kMsgCutDisabled, name, (int)(raw * 1000u / 65535u));
            chan->powercut_flush = 0;
        } else {
            kqtx_print(kMsgCutEnabledMeasured, name);
            chan->powercut_flush = 1;
        }
    } else {
        kqtx_print(kMsgCutEnabled, name);
        chan->powercut_flush = 1;
    }
    chan->strict_sync = strict_sync >= 0 ? (u32)strict_sync : (chan->powercut_cap == 1 ? 1u : 0u);
}

QTX_API int qtx_chan_pad_setup(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    // Both words come from the device: work in a width no register value can overflow.
    i64 data = qtx_nand_reg_read(chan->regs, QTX_REG_DATA_PADS);
    i64 described = (qtx_nand_reg_read(chan->regs, QTX_REG_FEATURES) >> 4) & 0xFFu;
    const i64 width = described - data;
    i64 parity = width;
    if (parity == 0) {
        // No separate parity pad: the last data pad carries the parity.
        data -= 1;
        parity = 1;
    }
    // A controller that describes fewer pads than it reports data pads (a negative width), or
    // one left without a data pad, has no layout the tables can follow.
    if (parity > 1 || parity < 0 || data < 1) {
        kqtx_print(kMsgParityWidth, name, (int)width);
        return -EINVAL;
    }
    i64 total = data + parity;
    if (((total + 3) & ~(i64)3) > (i64)QTX_PADS_ROUNDED_LIMIT) {
        kqtx_print(kMsgTooManyPads, name, (int)total, (int)QTX_PADS_ROUNDED_LIMIT);
        return -EINVAL;
    }
    // The per-bank tables (probe record, failed-pad map, chip tables) hold fewer pads than the
    // rounded limit admits.
    if (total > (i64)QTX_MAX_TOTAL_PADS) {
        kqtx_print(kMsgTooManyPads, name, (int)total, (int)QTX_MAX_TOTAL_PADS);
        return -EINVAL;
    }
    chan->geom.data_pads = (u32)data;
    chan->geom.parity_pads = (u32)parity;
    chan->geom.total_pads = (u32)total;
    return 0;
}
