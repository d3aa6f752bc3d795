#include "adapter/sysmon.h"

#include "channel/hw.h"
#include "channel/record.h"
#include "devkit/print.h"

QTX_API int qtx_sysmon_millivolts(u32 raw) { return (int)((((raw & 0xFFFFu) >> 6) * 3000u) >> 10); }

QTX_API int qtx_sysmon_check_voltages(nexora_channel *chan) {
    if (!chan->regs) return 0;
    const u32 core = qtx_nand_reg_read(chan->regs, QTX_SYSMON_CORE_VOLTAGE) & 0xFFFFu;
    const u32 aux = qtx_nand_reg_read(chan->regs, QTX_SYSMON_AUX_VOLTAGE) & 0xFFFFu;
    int bad = 0;
    if (core < QTX_SYSMON_CORE_LOW || core > QTX_SYSMON_CORE_HIGH) {
        kqtx_print(QTX_ERR "%s: Invalid FPGA core voltage: %dmV\n", qtx_chan_name(chan), qtx_sysmon_millivolts(core));
        bad = 1;
    }
    if (aux < QTX_SYSMON_AUX_LOW || aux > QTX_SYSMON_AUX_HIGH) {
        kqtx_print(QTX_ERR "%s: Invalid FPGA aux voltage: %dmV\n", qtx_chan_name(chan), qtx_sysmon_millivolts(aux));
        bad = 1;
    }
    return bad;
}
