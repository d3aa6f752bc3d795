// The full dump of a pipeline: the optional message, the firmware identity, the controller
// registers, the software state, the PCI status counters and the PCIe configuration space.
#include "adapter/dump/dump.h"

#include "adapter/device.h"
#include "adapter/layer.h"
#include "channel/flush.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "channel/service.h"
#include "channel/submit.h"
#include "channel/worker.h"
#include "devkit/ktime.h"
#include "devkit/pci.h"
#include "devkit/print.h"

namespace {

// ---- register lines ----

// Where a line's register is read: the NAND controller block through the register routine, the
// same block directly (registers the indirect window does not serve), or a DMA block.
enum reg_block : u8 { kNand, kNandDirect, kWdma, kRdma, kQueue };

// A field is width bits starting at bit lo. A null name ends a field list, so a table entry that
// names fewer than kMaxFields fields leaves the rest zeroed and printing stops there.
struct reg_field {
    const char *name;
    u8 lo;
    u8 width;
};

// The longest lists, such as STREAM_FIELDS and ARB_FIELDS, use all eight entries and so have no
// null name at the end. Code that walks a list must stop at this count as well as at a null name.
constexpr u32 kMaxFields = 8;

// An entry with an empty field list prints the raw value only. Where a register has several
// entries, each one reads it again, so the raw values of neighbouring lines can differ on a busy
// controller.
struct reg_line {
    const char *label;
    u32 reg;
    reg_block block;
    reg_field f[kMaxFields];
};

// Queue FIFO counters and flags, and stream handshakes, as the queue and stream registers hold them.
#define QUEUE_FIELDS {{"und_cnt", 0, 8}, {"ovr_cnt", 8, 8}, {"full", 16, 1}, {"empty", 17, 1}, {"wd_cnt", 18, 10}, {"p_full", 28, 1}, {"cnt_0", 29, 1}}
#define STREAM_FIELDS {{"rtr_i", 0, 1}, {"rts_o", 1, 1}, {"rtr_o", 2, 1}, {"rts_i", 3, 1}, {"cnt_reg", 4, 8}, {"cnt", 12, 8}, {"on", 20, 1}, {"state", 21, 4}}
// The fields fill the whole word: 0x21005013 prints state=3, cycle_cnt=1, pkt_cnt=5, data_mv=1 and
// cmd=2.
#define PSTATE_FIELDS {{"state", 0, 4}, {"cycle_cnt", 4, 8}, {"pkt_cnt", 12, 12}, {"data_mv", 24, 4}, {"cmd", 28, 4}}
#define AFAS_FIELDS {{"flags", 0, 8}, {"mask", 8, 8}, {"hs", 16, 4}, {"state", 20, 4}, {"need_have", 24, 4}, {"count", 28, 4}}

// From the PCIe link lines to the NAND timing.
const reg_line kLinkToArb[] = {
    {"PCIE Link:", 0x520, kNand, {}},
    {"PCIE Link:", 0x520, kNand, {{"rdst_ep_set", 31, 1}, {"rdst_app_set", 30, 1}, {"fatal", 29, 1}, {"rsv", 28, 1}, {"poison", 27, 1}, {"flow_ctl", 26, 1}, {"rx_ovrflow", 25, 1}}},
    {"PCIE Link:", 0x520, kNand, {{"malform", 24, 1}, {"ecrc", 23, 1}, {"unsupport", 22, 1}}},
    {"PCIE Link:", 0x520, kNand, {{"i_state", 16, 6}, {"legacy_assert", 15, 1}, {"ready", 14, 1}}},
    {"PCIE Link:", 0x520, kNand, {{"cpl_timeout", 13, 1}, {"cpl_abort", 12, 1}, {"cpl_unexpected", 11, 1}}},
    {"PCIE Link:", 0x520, kNand, {{"err_cor", 10, 1}, {"err_nonfatal", 9, 1}, {"err_fatal", 8, 1}, {"link_retrain(bar reset)", 7, 1}, {"msi_mode", 4, 3}}},
};

const reg_line kShim[] = {
    {"trn_shim_rx:", 0x20, kNand, {{"empty", 0, 1}, {"bad_wr", 1, 1}, {"rx_bad_rd", 2, 1}, {"wr_cnt", 8, 8}, {"rd_cnt", 16, 8}}},
};

// Register 0x73C has fifteen fields, more than one entry holds, so it is spread over four lines
// and read four times.
const reg_line kBus[] = {
    {"Nand Ctl: bus_status:", 0x734, kNand, {{"bus_fsm_state", 0, 4}, {"bus_cmd_cnt", 4, 12}, {"bus_cycle_cnt", 16, 16}}},
    {"Nand Ctl: bus_status0:", 0x73C, kNand, {{"DCM_lock", 31, 1}, {"power_good", 30, 1}, {"sync_full", 29, 1}, {"sync_empty", 28, 1}}},
    {"Nand Ctl: bus_status0:", 0x73C, kNand, {{"async_fifo_full", 27, 1}, {"async_fifo_empty", 26, 1}, {"bank0_cmd", 25, 1}, {"bus_rdy", 24, 1}}},
    {"Nand Ctl: bus_status0:", 0x73C, kNand, {{"poison", 23, 1}, {"parity_wr_det", 22, 1}, {"brownout", 21, 1}, {"pbad_noflush", 20, 1}, {"pgoodR1", 19, 1}}},
    {"Nand Ctl: bus_status0:", 0x73C, kNand, {{"jf", 8, 8}, {"cmd_bus", 0, 8}}},
    {"Nand Ctl: bus_status1:", 0x7DC, kNand, {}},
    {"Nand Ctl: bus_status2:", 0x7E0, kNand, {}},
    {"Nand Ctl: bus_status3:", 0x7E4, kNand, {{"bank_cmd_cnt_req", 0, 16}, {"bus_cmd_cnt", 16, 16}}},
    {"Nand Ctl: bank_arb_status:", 0x738, kNand, {{"owner", 0, 4}, {"state", 4, 4}, {"queue_empty", 8, 8}, {"req", 16, 8}}},
    {"Nand Ctl: bank_arb_status:", 0x738, kNand, {{"request", 24, 1}, {"request_i", 25, 1}, {"write_stream", 26, 3}, {"read_stream", 29, 3}}},
};

// Eight-bank channels only.
#define ARB_FIELDS {{"a", 0, 1}, {"b", 1, 1}, {"c", 2, 1}, {"d", 3, 1}, {"e", 4, 1}, {"f", 5, 1}, {"g", 6, 1}, {"h", 7, 1}}
const reg_line kArb8[] = {
    {"Nand Ctl: bank_arb_status2:", 0x77C, kNand, ARB_FIELDS}, {"Nand Ctl: bank_arb_status3:", 0x7A0, kNand, ARB_FIELDS},
    {"Nand Ctl: bank_arb_status4:", 0x7A4, kNand, ARB_FIELDS}, {"Nand Ctl: bank_arb_status5:", 0x7A8, kNand, ARB_FIELDS},
    {"Nand Ctl: bank_arb_status6:", 0x7AC, kNand, ARB_FIELDS}, {"Nand Ctl: bank_arb_status7:", 0x7B0, kNand, ARB_FIELDS},
    {"Nand Ctl: bank_arb_status8:", 0x7B4, kNand, ARB_FIELDS}, {"Nand Ctl: bank_arb_status9:", 0x7B8, kNand, ARB_FIELDS},
};

const reg_line kTimingRegs[] = {
    {"tPROG:", 0x94, kNand, {}},
    {"tREAD:", 0x90, kNand, {}},
    {"tSTAT:", 0xA0, kNand, {}},
    {"erase_wait:", 0x103C, kNand, {}},
    {"erase_token:", 0x1040, kNand, {}},
    {"dither_test:", 0x100, kNand, {}},
    {"config:", 0x80, kNand, {}},
    {"nand_mode:", 0x1600, kNand, {{"onfi_mode", 0, 4}, {"tog_mode", 4, 1}, {"fake_valid", 5, 1}}},
};

// Kept out of the timing table because dump_registers prints it only for channels whose second_gen
// is clear.
const reg_line kModulePresent = {"module_present:", 0x153C, kNand, {}};

const reg_line kWriteQueues[] = {
    {"WQ:", 0x42C, kNand, QUEUE_FIELDS},
    {"WS:", 0x430, kNand, STREAM_FIELDS},
    {"DWQ:", 0x43C, kNand, QUEUE_FIELDS},
    {"DWS:", 0x440, kNand, STREAM_FIELDS},
};

const reg_line kPacketizers[] = {
    {"PQ:", 0x714, kNand, QUEUE_FIELDS},
    {"PS:", 0x720, kNand, PSTATE_FIELDS},
    {"DPQ:", 0x71C, kNand, QUEUE_FIELDS},
    {"DPS:", 0x748, kNand, PSTATE_FIELDS},
    {"AF status0:", 0x154C, kNand, AFAS_FIELDS},
    {"AF status1:", 0x1550, kNand, AFAS_FIELDS},
    {"AF status2:", 0x1554, kNand, AFAS_FIELDS},
    {"AF status3:", 0x1558, kNand, AFAS_FIELDS},
    {"AF status4:", 0x155C, kNand, AFAS_FIELDS},
    {"AF mask status:", 0x1560, kNand, AFAS_FIELDS},
    {"AS status0:", 0x1564, kNand, AFAS_FIELDS},
    {"AS status1:", 0x1568, kNand, AFAS_FIELDS},
    {"AS status2:", 0x156C, kNand, AFAS_FIELDS},
    {"AS status3:", 0x1570, kNand, AFAS_FIELDS},
    {"AS status4:", 0x1574, kNand, AFAS_FIELDS},
    {"AS mask status:", 0x1578, kNand, AFAS_FIELDS},
    {"previous cmd:", 0x190, kNand, {}},
};

// The four decoders of a bank's status, with the registers of banks 0-3 and 4-7.
struct bank_decoder {
    // A format string with one %d for the bank. dump_bank_counts expands it into a 48-byte buffer,
    // so a longer label would be cut.
    const char *label;  // printed with the bank number
    // Indexed by bank. Entries 4 to 7 are read only when banks_of gives 8.
    u32 reg[8];
    // An empty second list has a null first name, which tells dump_bank_counts to print one line
    // only.
    reg_field f[2][kMaxFields];  // one or two lines
};

const bank_decoder kBankDecoders[] = {
    {"bank%d status:",
     {0x700, 0x760, 0x764, 0x768, 0x76C, 0x770, 0x774, 0x778},
     {{{"nand_statusR", 0, 8}, {"bank_rtr", 8, 1}, {"cmd_async_full", 9, 1}, {"cmd_async_empty", 10, 1}},
      {{"bank_latch", 11, 1}, {"bank_cmd", 12, 5}, {"bank_cmd_cnt", 17, 14}}}},
    {"bank%d status_st:",
     {0x730, 0x754, 0x758, 0x75C, 0x790, 0x794, 0x798, 0x79C},
     {{{"state", 0, 8}, {"sizeR", 18, 8}, {"size2R", 26, 6}},
      {{"flag1", 8, 1}, {"drnd", 9, 1}, {"splane", 10, 1}, {"int", 11, 1}, {"prerd", 14, 1}, {"rd", 15, 1}, {"wr", 16, 1}, {"er", 17, 1}}}},
    {"bank%d status_st2:",
     {0x7BC, 0x7C0, 0x7C4, 0x7C8, 0x7CC, 0x7D0, 0x7D4, 0x7D8},
     {{{"pstream", 0, 16}, {"blk_o", 16, 1}, {"blk_i", 17, 1}, {"idle_o", 18, 1}, {"idle_i", 19, 1}}, {}}},
    {"cmd fifo bank%d status:",
     {0x704, 0x710, 0x740, 0x744, 0x780, 0x784, 0x788, 0x78C},
     {{{"pfull", 28, 1}, {"empty", 26, 1}, {"full", 27, 1}, {"und_cnt", 10, 8}, {"ovr_cnt", 18, 8}, {"wd_cnt", 0, 10}}, {}}},
};

const reg_line kFifos[] = {
    {"fast_comp:", 0xC28, kNand, {}},
    {"bank_ctrl:", 0x120, kNand, {}},
    {"jf_status1:", 0x750, kNand, {{"overflow", 0, 1}, {"empty", 1, 1}, {"full", 2, 1}}},
    {"jf_check:", 0x74C, kNand, {{"blk_cnt", 0, 16}, {"ctrl", 16, 4}, {"bypass", 20, 1}, {"intr", 21, 1}, {"hs", 22, 2}}},
    {"jf_check:", 0x74C, kNand, {{"dec_empty", 24, 1}, {"sync_in_empty", 25, 1}}},
    {"input_fifo_status:", 0x708, kNand, QUEUE_FIELDS},
    {"output_fifo_status:", 0x728, kNand, QUEUE_FIELDS},
};

// A byte per bank: pfull, empty and full flags and the two error counts.
const reg_field kBankQueueByte[] = {{"pfull", 0, 1}, {"empty", 1, 1}, {"full", 2, 1}, {"und_cnt", 3, 3}, {"ovr_cnt", 6, 2}};

#define INTR_FIELDS {{"active", 0, 1}, {"overflow", 1, 1}, {"underflow", 2, 1}, {"full", 3, 1}, {"empty", 4, 1}, {"count", 16, 16}}
const reg_line kInterrupts[] = {
    {"interrupt status:", 0x504, kNandDirect, INTR_FIELDS},
    {"interrupt masks:", 0x500, kNand, {}},
    {"interrupt misc masks:", 0x508, kNand, {}},
};

// The queue block's command and completion sides.
const reg_line kQueues[] = {
    {"CMD/CMPL queue: status", 0x000, kQueue, {{"common", 0, 16}, {"version", 16, 16}}},
    {"CMD queue: completions", 0x104, kWdma, {{"count", 0, 16}, {"fifo", 16, 8}, {"free", 24, 8}}},
    {"CMD queue: overflow", 0x10C, kWdma, {{"count", 0, 16}, {"current", 16, 16}}},
    {"CMD queue: fifo", 0x110, kWdma, {{"status", 0, 8}, {"state", 8, 8}, {"remaining", 16, 12}, {"engine", 28, 4}}},
    {"CMD queue: ring lo", 0x120, kWdma, {}},
    {"CMD queue: ring hi", 0x124, kWdma, {}},
    {"CMD queue: ring length", 0x128, kWdma, {}},
    {"CMD queue: slot", 0x12C, kWdma, {{"current", 0, 17}}},
    {"CMD queue: slot address", 0x130, kWdma, {}},
    {"CMPL queue: enable", 0x010, kQueue, {{"enable", 0, 1}}},
    {"CMPL queue: ring lo", 0x018, kQueue, {}},
    {"CMPL queue: ring hi", 0x01C, kQueue, {}},
    {"CMPL queue: ring length", 0x020, kQueue, {}},
    {"CMPL queue: state", 0x02C, kQueue, {{"unread", 0, 16}, {"sm_status", 16, 8}}},
    {"CMPL queue: write address", 0x030, kQueue, {}},
};

// The three DMA engines, each a register block of its own.
struct dma_engine {
    const char *label;
    reg_block block;
    // Added to the register offset of each entry in kEngineLines. The two write engines share one
    // block and differ only in this base.
    u32 base;
};
const dma_engine kEngines[] = {
    {"DMA WRITE s2c", kWdma, 0x000},
    {"DMA WRITE s2c_command", kWdma, 0x100},
    {"DMA READ c2s", kRdma, 0x000},
};
// The offsets are relative to an engine, and dump_engines supplies the block and the base from
// kEngines. The status line of "DMA WRITE s2c_command" therefore reads 0x100 + 0x44 = 0x144 in the
// write block, while that of "DMA READ c2s" reads 0x44 in the read block.
const reg_line kEngineLines[] = {
    {"capabilities", 0x40, kWdma, {}},
    {"control", 0x04, kWdma, {{"IEnable", 0, 1}, {"IActive", 1, 1}, {"Start", 8, 1}, {"Stop", 9, 1}}},
    {"status", 0x44, kWdma, {{"Running", 0, 1}, {"Complete", 1, 1}, {"Error", 2, 1}, {"SWStop", 3, 1}, {"HWStop", 4, 1}, {"AlignErr", 5, 1}}},
    {"hw time", 0x50, kWdma, {}},
    {"interrupts sent", 0x54, kWdma, {}},
    {"completed bytes", 0x58, kWdma, {}},
    {"descriptor interrupts", 0x5C, kWdma, {{"count", 0, 16}, {"delay", 16, 16}}},
    {"debug address", 0x60, kWdma, {}},
    {"descriptor fifo", 0x68, kWdma, {{"status", 0, 8}, {"state", 8, 8}, {"remaining", 16, 12}, {"engine", 28, 4}}},
    {"completion tags", 0x6C, kWdma, {{"status", 0, 16}, {"matches", 16, 16}}},
};
// The two halves of one 64-bit count, also relative to the engine's base. They are not in the
// table because a table line prints a single 32-bit register.
constexpr u32 kEngineOverflowLo = 0x48, kEngineOverflowHi = 0x4C;

const reg_line kInjection[] = {
    {"SEU csr:", 0xC24, kNand, {{"seu_ctl", 0, 4}, {"ack", 4, 1}, {"detect", 5, 1}, {"crc", 6, 1}, {"mbe", 7, 1}, {"seu_cnt", 16, 16}}},
    {"Parity status:", 0xC20, kNand, {{"srl_i", 0, 1}, {"srl_o", 1, 1}, {"infifo_o", 2, 1}, {"pkt_o", 3, 1}, {"white_i", 4, 1}, {"white_o", 5, 1}, {"pgbuf_m", 6, 1}}},
    {"Sim_pcut:", 0xC84, kNand, {{"pcut", 0, 1}, {"parity_inj", 1, 1}}},
    {"e_offset:", 0x1700, kNand, {{"poison_inject", 0, 1}, {"parity_force", 1, 1}}},
};

// Read as plain switches: any value other than zero is reported as enabled.
constexpr u32 kRegPowercut = 0xC10, kRegBrownout = 0xC00;
// One word per bank, four bytes apart, with the completed count in the low half and the submitted
// count in the high half.
constexpr u32 kRegBankCounts = 0x200;
// Each of these words serves four banks with one byte per bank, unlike the bank counts, which take
// a word each. The data queue words below have the same layout.
constexpr u32 kRegAddrQueue03 = 0x70C, kRegAddrQueue47 = 0x718;
constexpr u32 kRegDataQueue03 = 0x1844, kRegDataQueue47 = 0x1848;
constexpr u32 kRegFwVersion = 0x1208, kRegRevision = 0xD0, kRegRevisionWord = 0x120C;
constexpr u32 kRegPlatform = 0x1224, kRegUid0 = 0x1210;
// Two values of kRegRevision that are not the revision itself: either one sends
// pellark_fw_revision_read on to kRegRevisionWord.
constexpr u32 kRevisionPlus = 105900, kNotDecoded = 0xCAFECAFEu;
// Widths at which submitted and completed counts are compared. Both sides must be cut to the same
// width, or a carry above it would look like unfinished work.
constexpr u32 kSeq24 = 0xFFFFFFu, kSeq23 = 0x7FFFFFu;
constexpr u32 kLine = 256;

const char *chan_name(nexora_channel *chan) { return qtx_chan_name(chan); }

// Reads through chan->regs without a check, so callers must have made sure that the register view
// exists. A new reg_block value needs a case here, otherwise its lines would print 0.
u32 block_read(nexora_channel *chan, reg_block b, u32 reg) {
    const qtx_reg_windows *r = chan->regs;
    switch (b) {
        case kNand: return pellark_dump_csr_read(chan, reg);
        case kNandDirect: return kqtx_csr_read_direct(r->nand + reg);
        case kWdma: return qtx_wdma_reg_read(r, reg);
        case kRdma: return qtx_rdma_reg_read(r, reg);
        case kQueue: return qtx_queue_reg_read(r, reg);
    }
    return 0;
}

// Shifting a 32-bit value by 32 is undefined in C++, so full-width fields skip the mask. Example:
// bits(0x1234, 4, 8) shifts to 0x123 and masks with 0xFF, giving 0x23.
u32 bits(u32 v, u32 lo, u32 width) { return width >= 32 ? v >> lo : (v >> lo) & ((1u << width) - 1u); }

// One line: the label, the raw value and each field.
void print_fields(nexora_channel *chan, const char *label, u32 v, const reg_field *f, u32 n) {
    char line[kLine];
    int at = kqtx_snprintf(line, sizeof line, "%s 0x%08x", label, v);
    // Stops at a null name, after n fields, or once the position is no longer inside the buffer.
    // The last test must come before the next append, because sizeof line - at would otherwise
    // wrap to a huge size.
    for (u32 i = 0; i < n && f[i].name && at > 0 && (u32)at < sizeof line; i++)
        at += kqtx_snprintf(line + at, sizeof line - at, " %s=%u", f[i].name, bits(v, f[i].lo, f[i].width));
    kqtx_print(QTX_INF "%s: %s\n", chan_name(chan), line);
}

void print_line(nexora_channel *chan, const reg_line &l) {
    print_fields(chan, l.label, block_read(chan, l.block, l.reg), l.f, kMaxFields);
}

// The array length is deduced from the table, so entries can be added to a table without changing
// a count elsewhere.
template <u32 N>
void print_lines(nexora_channel *chan, const reg_line (&lines)[N]) {
    for (const reg_line &l : lines) print_line(chan, l);
}

// The MSI capability's address and data words from the configuration space.
void dump_msi(nexora_channel *chan) {
    // Without a PCI device, or when no MSI capability is found, the three words keep their zeros
    // and are printed that way.
    kqtx_pci_dev *pdev = chan->device ? chan->device->pdev : nullptr;
    u32 hi = 0, lo = 0, data = 0;
    u8 at = 0;
    // Offset 0x34 of the PCI header holds the offset of the first capability.
    if (pdev && kqtx_pci_read_config_byte(pdev, 0x34, &at) == 0) {
        // Capabilities lie above the 64-byte header, so an offset below 0x40, usually 0, ends the
        // list. The 192 bytes from 0x40 to 0xFF hold at most 192 / 4 = 48 four-byte entries. The
        // hop limit therefore covers every valid list and still ends the walk if a damaged list
        // loops.
        for (int hops = 0; at >= 0x40 && hops < 48; hops++) {
            u8 id = 0, next = 0;
            if (kqtx_pci_read_config_byte(pdev, at, &id) || kqtx_pci_read_config_byte(pdev, at + 1, &next)) break;
            // Capability ID 5 is MSI. Its control word is at +2 and the low half of the message
            // address at +4.
            if (id == 0x05) {
                u16 ctl = 0;
                kqtx_pci_read_config_word(pdev, at + 2, &ctl);
                kqtx_pci_read_config_dword(pdev, at + 4, &lo);
                // Bit 7 of the control word says that the address is 64 bits wide. The high half
                // then takes +8 and moves the data to +12; with a 32-bit address the data is at +8
                // and the high half stays 0.
                if (ctl & 0x80) {
                    kqtx_pci_read_config_dword(pdev, at + 8, &hi);
                    kqtx_pci_read_config_dword(pdev, at + 12, &data);
                } else {
                    kqtx_pci_read_config_dword(pdev, at + 8, &data);
                }
                break;
            }
            at = next;
        }
    }
    const char *n = chan_name(chan);
    kqtx_print(QTX_INF "%s: MSI adr hi: 0x%08x\n", n, hi);
    kqtx_print(QTX_INF "%s: MSI adr lo: 0x%08x\n", n, lo);
    // MSI data is 16 bits wide, while the read fetched 32, so the upper half is dropped.
    kqtx_print(QTX_INF "%s: MSI data: 0x%08x\n", n, data & 0xFFFFu);
}

// The interface timing the channel runs its bus with.
void dump_nand_timing(nexora_channel *chan) {
    const qtx_nand_ident &id = chan->ident;
    // A mode beyond the table falls back to entry 0, which keeps the index inside id.timing. The
    // "iface" number printed below is this index, whereas "mode" comes from the timing entry
    // itself.
    const u32 mode = id.iface_mode < QTX_NAND_IFACE_MODES ? id.iface_mode : 0;
    const qtx_nand_timing &t = id.timing[mode];
    const char *n = chan_name(chan);
    kqtx_print(QTX_INF "%s: NAND timing: mode %u iface %u period %u ps phase %u ps divider %u\n", n, t.mode, mode,
               id.period_ps, id.phase_ps, id.divider);
    kqtx_print(QTX_INF "%s: NAND timing: tread %u/%u/%u twrite %u/%u tcmd %u/%u/%u taddr %u/%u\n", n, t.tread_hi,
               t.tread_lo, t.tread00, t.twrite_hi, t.twrite_lo, t.tcmd_hi, t.tcmd00, t.tcmd_lo, t.taddr_hi, t.taddr_lo);
    kqtx_print(QTX_INF "%s: NAND timing: tce %u tce2 %u tccs %u tadl %u tsel %u/%u/%u tdbsy %u tcad %u bus_hold %u\n", n,
               t.tce, t.tce2, t.tccs, t.tadl, t.tsel[0], t.tsel[1], t.tsel[2], t.tdbsy, t.tcad, id.bus_hold);
}

// Rounds to the two sizes that the register layout knows: 2 banks give 4, and 6 banks give 8.
// Lines can therefore appear for banks that the channel's geometry does not have.
u32 banks_of(const nexora_channel *chan) { return chan->geom.banks > 4 ? 8u : 4u; }

// Sets the hardware's counts beside the software's for each bank, then runs every bank decoder
// over the same banks.
void dump_bank_counts(nexora_channel *chan) {
    const u32 banks = banks_of(chan);
    for (u32 b = 0; b < banks; b++) {
        const u32 hw = pellark_dump_csr_read(chan, kRegBankCounts + 4 * b);
        // Both counters are loaded without a lock. On a running bank they may move between the two
        // loads, so a pending mark describes a moment and is no proof of a stuck command.
        const u32 sw_done = __atomic_load_n(&chan->nand.bank[b].completed, __ATOMIC_RELAXED);
        const u32 sw_sub = __atomic_load_n(&chan->nand.bank[b].issued, __ATOMIC_RELAXED);
        // The hardware word 0x00050003 prints as complete 3 and submitted 5. The pending mark
        // rests on the software pair alone, in its low 24 bits: completed 0x1000005 and issued 0x5
        // count as equal.
        kqtx_print(QTX_INF "%s: bank%d: complete HW %u SW %u submitted HW %u SW %u%s\n", chan_name(chan), (int)b,
                   hw & 0xFFFFu, sw_done, hw >> 16, sw_sub, (sw_done & kSeq24) != (sw_sub & kSeq24) ? " ***PENDING***" : "");
    }
    for (const bank_decoder &d : kBankDecoders) {
        for (u32 b = 0; b < banks; b++) {
            char label[48];
            kqtx_snprintf(label, sizeof label, d.label, (int)b);
            // One read feeds both lines of a decoder, so their fields belong to the same moment.
            const u32 v = pellark_dump_csr_read(chan, d.reg[b]);
            print_fields(chan, label, v, d.f[0], kMaxFields);
            if (d.f[1][0].name) print_fields(chan, label, v, d.f[1], kMaxFields);
        }
    }
}

// Splits one word into the bytes of four banks, the lowest byte being bank number first. With
// first = 4 and the word 0x00000400, the second byte is 0x04, so bank5 shows full=1 and its other
// fields 0.
void dump_bank_queue(nexora_channel *chan, const char *what, u32 first, u32 reg) {
    const u32 v = pellark_dump_csr_read(chan, reg);
    for (u32 b = 0; b < 4; b++) {
        char label[48];
        kqtx_snprintf(label, sizeof label, "%s bank%u status:", what, first + b);
        print_fields(chan, label, (v >> (8 * b)) & 0xFFu, kBankQueueByte, sizeof kBankQueueByte / sizeof kBankQueueByte[0]);
    }
}

void dump_engines(nexora_channel *chan) {
    for (const dma_engine &e : kEngines) {
        for (const reg_line &l : kEngineLines) {
            char label[64];
            kqtx_snprintf(label, sizeof label, "%s %s:", e.label, l.label);
            // The block and base come from the engine and only the offset and the fields from the
            // line, which lets one table describe all three engines.
            print_fields(chan, label, block_read(chan, e.block, e.base + l.reg), l.f, kMaxFields);
        }
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. The halves come from two separate reads, so a carry between them can give a
        // mixed count.
        const u64 over = (u64)block_read(chan, e.block, e.base + kEngineOverflowHi) << 32 |
                         block_read(chan, e.block, e.base + kEngineOverflowLo);
        kqtx_print(QTX_INF "%s: %s descriptor overflow: %lu\n", chan_name(chan), e.label, (unsigned long)over);
    }
}

// Prints the whole register part of the dump and needs chan->regs to be set. Only the eight-bank
// parts and the module_present line depend on the channel; the rest is printed for every channel.
void dump_registers(nexora_channel *chan) {
    const char *n = chan_name(chan);
    const bool eight = banks_of(chan) == 8;
    print_lines(chan, kLinkToArb);
    dump_msi(chan);
    print_lines(chan, kShim);
    kqtx_print(QTX_INF "%s: Powercut %s\n", n, pellark_dump_csr_read(chan, kRegPowercut) ? "enabled" : "disabled");
    kqtx_print(QTX_INF "%s: Brownout %s\n", n, pellark_dump_csr_read(chan, kRegBrownout) ? "enabled" : "disabled");
    print_lines(chan, kBus);
    if (eight) print_lines(chan, kArb8);
    dump_nand_timing(chan);
    print_lines(chan, kTimingRegs);
    if (!chan->second_gen) print_line(chan, kModulePresent);
    print_lines(chan, kWriteQueues);
    // A channel may have no interrupt state yet. The completion and report counts then print as 0,
    // and the packetizer line shows pending as soon as the low 23 bits of the submitted count are
    // not zero.
    const qtx_intr_state *is = chan->intr;
    // The completed and submitted counts are both cut to 23 bits, so they still match after one of
    // them has carried past that width.
    const u32 p_done = is ? __atomic_load_n(&is->packetizer_counter, __ATOMIC_RELAXED) & kSeq23 : 0;
    const u32 p_sub = __atomic_load_n(&chan->xfer.pkt_cmd, __ATOMIC_RELAXED) & kSeq23;
    kqtx_print(QTX_INF "%s: P completions: complete %u submitted %u%s\n", n, p_done, p_sub,
               p_done != p_sub ? " ***PENDING***" : "");
    print_lines(chan, kPacketizers);
    dump_bank_counts(chan);
    print_lines(chan, kFifos);
    dump_bank_queue(chan, "address queue", 0, kRegAddrQueue03);
    // A four-bank channel gets only the address queues of banks 0 to 3. The data queues are
    // printed for eight-bank channels alone, including those of the lower four banks.
    if (eight) {
        dump_bank_queue(chan, "data queue", 0, kRegDataQueue03);
        dump_bank_queue(chan, "data queue", 4, kRegDataQueue47);
        dump_bank_queue(chan, "address queue", 4, kRegAddrQueue47);
    }
    print_lines(chan, kInterrupts);
    print_lines(chan, kQueues);
    dump_engines(chan);
    print_lines(chan, kInjection);
    kqtx_print(QTX_INF "%s: completed RBER reports: %u\n", n,
               is ? __atomic_load_n(&is->report_counter, __ATOMIC_RELAXED) : 0u);
}

void dump_config_space(nexora_channel *chan) {
    const char *n = chan_name(chan);
    kqtx_print(QTX_INF "%s: Dumping PCIe configuration space:\n", n);
    kqtx_pci_dev *pdev = chan->device ? chan->device->pdev : nullptr;
    if (!pdev) return;
    // The last row starts at 0x170, so the dump covers offsets 0 to 0x17F. That is beyond the 256
    // bytes of conventional configuration space and takes in the start of the PCIe extended space.
    for (u32 row = 0; row <= 0x170; row += 0x10) {
        u32 w[4] = {};
        for (u32 i = 0; i < 4; i++) kqtx_pci_read_config_dword(pdev, (int)(row + 4 * i), &w[i]);
        // Rows of four zero words are left out, so a gap in the printed offsets means zeros. The
        // words are cleared for each row, so nothing carries over from the row before.
        if (!(w[0] | w[1] | w[2] | w[3])) continue;
        kqtx_print(QTX_INF "%s: 0x%04x: 0x%08x 0x%08x 0x%08x 0x%08x\n", n, row, w[0], w[1], w[2], w[3]);
    }
}

// ---- software state ----

const char *const kFlushQueueNames[] = {"flushes reserved %d:", "flushes pending request %d:",
                                        "flushes pending completion %d:"};

// Prints the records from index from up to but not including to, newest first: from 3 and to 6
// gives a count of 3 and the records 5, 4, 3. Equal indexes give a count of 0 and the heading
// alone.
void dump_flush_queue(nexora_channel *chan, const qtx_flush_state *fs, const char *title, u32 from, u32 to) {
    const char *n = chan_name(chan);
    const u32 count = (to - from) % QTX_FLUSH_RECORDS;
    char head[48];
    kqtx_snprintf(head, sizeof head, title, (int)count);
    kqtx_print(QTX_INF "%s: %s\n", n, head);
    for (u32 k = 1; k <= count; k++) {
        // The ring size is added before the subtraction because the indexes are unsigned: with to
        // = 0 and k = 1 the result is the last record of the ring rather than a wrapped value.
        const u32 index = (to + QTX_FLUSH_RECORDS - k) % QTX_FLUSH_RECORDS;
        const qtx_flush_record &r = fs->rec[index];
        kqtx_print(QTX_INF "%s:    %d:%d(%d) failed=%d completed=%d bank=%d tag=%u seq=%u index=%u\n", n, (int)r.leb,
                   (int)r.page, (int)r.length, (int)r.failed, (int)r.done, (int)r.bank, r.tag, r.sequence, index);
    }
}

void dump_flush(nexora_channel *chan, int lock) {
    qtx_flush_state *fs = chan->flush;
    if (!fs) return;
    // The failure paths that dump may already hold the flush lock: it is taken only when free,
    // and the queues are read as they stand otherwise.
    const bool locked = lock && nexora_spin_trylock_irqsave(&fs->lock);
    // These four indexes cut the ring into three stretches: oldest to next waits for completion,
    // next to open waits for its request, and open to prod is only reserved. They are copied once
    // so that the summary and the three lists agree on the cuts, even when the lock was not
    // obtained.
    const u32 oldest = fs->oldest, next = fs->next_program, open = fs->open_boundary, prod = fs->producer;
    auto seq_at = [fs](u32 i) { return fs->rec[i % QTX_FLUSH_RECORDS].sequence; };
    kqtx_print(QTX_INF "%s: flush_sequence=%u flush_reserved=%u(%u) flush_needed=%u(%u) flush_requested=%u(%u) "
                       "flush_completed=%u(%u) max=%u\n",
               chan_name(chan), fs->sequence, prod, seq_at(prod), open, seq_at(open), next, seq_at(next), oldest,
               seq_at(oldest), QTX_FLUSH_RECORDS);
    // The stretches run from youngest to oldest and each is printed newest first, so the three
    // lists together read back from the latest reservation to the oldest unfinished flush.
    dump_flush_queue(chan, fs, kFlushQueueNames[0], open, prod);
    dump_flush_queue(chan, fs, kFlushQueueNames[1], next, open);
    dump_flush_queue(chan, fs, kFlushQueueNames[2], oldest, next);
    // Released only if the try above took it; otherwise the lock may belong to someone else,
    // perhaps the very path that called for this dump.
    if (locked) nexora_spin_unlock_irqrestore(&fs->lock);
}

// Prints one value per bank on a single line, with word choosing the value. It covers all
// QTX_MAX_BANKS slots rather than the channel's own banks, so a position on the line is always the
// bank number.
void dump_bank_words(nexora_channel *chan, const char *title, u32 (*word)(const qtx_nand_bank &)) {
    char line[kLine];
    int at = kqtx_snprintf(line, sizeof line, "%s", title);
    for (u32 b = 0; b < QTX_MAX_BANKS && at > 0 && (u32)at < sizeof line; b++)
        at += kqtx_snprintf(line + at, sizeof line - at, " %u", word(chan->nand.bank[b]));
    kqtx_print(QTX_INF "%s: %s\n", chan_name(chan), line);
}

}  // namespace

// The single path for indirect NAND block reads in this dump, used by the kNand lines and by the
// direct callers alike. It passes chan->regs on, and pellark_dump_adapter_state tests that pointer
// before it starts any register dump.
QTX_API u32 pellark_dump_csr_read(nexora_channel *chan, u32 offset) { return qtx_nand_reg_read(chan->regs, offset); }

// An ordinary value of kRegRevision is the revision. The value 105900 means the other word plus
// 100000, so a word of 7000 gives 107000; kNotDecoded means the other word unchanged. The top two
// bits of the result can be flags, which pellark_dump_fw_version separates.
QTX_API u32 pellark_fw_revision_read(nexora_channel *chan) {
    const u32 reg = pellark_dump_csr_read(chan, kRegRevision);
    if (reg == kRevisionPlus) return pellark_dump_csr_read(chan, kRegRevisionWord) + 100000u;
    if (reg == kNotDecoded) return pellark_dump_csr_read(chan, kRegRevisionWord);
    return reg;
}

QTX_API void pellark_dump_fw_version(nexora_channel *chan) {
    const char *n = chan_name(chan);
    const u32 version = pellark_dump_csr_read(chan, kRegFwVersion);
    const u32 reg = pellark_dump_csr_read(chan, kRegRevision);
    const u32 revision = pellark_fw_revision_read(chan);
    // The version packs three ten-bit numbers: 0x00701803 prints as 7.6.3. The revision is shown
    // without its two flag bits, and the raw register follows in the brackets so that a
    // substituted revision can be recognised.
    kqtx_print(QTX_INF "%s: Firmware version %d.%d.%d %u (0x%x 0x%x)\n", n, (int)bits(version, 20, 10),
               (int)bits(version, 10, 10), (int)bits(version, 0, 10), revision & 0x3FFFFFFFu, version, reg);
    kqtx_print(QTX_INF "%s: Platform version %d %s\n", n, (int)pellark_dump_csr_read(chan, kRegPlatform), "");
    // Bits 31 and 30 of the revision are independent flags. Either one marks the firmware as
    // poisoned, and each set flag adds its own reason.
    if (revision & 0xC0000000u) {
        kqtx_print(QTX_INF "%s: Firmware POISONED\n", n);
        if (revision & 0x80000000u) kqtx_print(QTX_INF "%s:     * Repository out of sync\n", n);
        if (revision & 0x40000000u) kqtx_print(QTX_INF "%s:     * Uncommitted source changes\n", n);
    }
    const u32 vcs = pellark_dump_csr_read(chan, kRegRevisionWord);
    kqtx_print(QTX_INF "%s: Firmware VCS version %d [0x%x]\n", n, (int)(vcs & 0x3FFFFFFFu), vcs);
    u32 uid[5];
    // The words are read from the highest address down, so uid[0] comes from 0x1210 + 16 = 0x1220
    // and uid[4] from 0x1210. The printed number thus starts with the word at the highest address.
    for (u32 i = 0; i < 5; i++) uid[i] = pellark_dump_csr_read(chan, kRegUid0 + 4 * (4 - i));
    kqtx_print(QTX_INF "%s: Firmware VCS uid 0x%08x%08x%08x%08x%08x\n", n, uid[0], uid[1], uid[2], uid[3], uid[4]);
}

// Reports what the driver itself believes, which is why pellark_dump_adapter_state calls it even
// when the registers cannot be read. A lock of 0 leaves out the flush queues entirely; any other
// value prints them and tries for their lock.
QTX_API void pellark_dump_sw_state(nexora_channel *chan, int lock) {
    const char *n = chan_name(chan);
    // Loaded once, so that the heading and the sync_needed value further down agree. The monitor
    // flag is shown inverted: smp_worker_exited appears when the running bit is clear.
    const u32 sw = __atomic_load_n(&chan->sw_flags, __ATOMIC_RELAXED);
    kqtx_print(QTX_INF "%s: == software status 0x%x %s%s%s%s%s==\n", n, sw,
               (sw & QTX_SW_WORKER_EXITED) ? " worker1_exited" : "",
               !(sw & QTX_SW_MONITOR_RUNNING) ? " smp_worker_exited" : "",
               (sw & QTX_SW_NEEDS_ISSUE) ? " needs_issue" : "", (sw & QTX_SW_NEEDS_SYNC) ? " needs_sync" : "",
               (sw & QTX_SW_NEEDS_COMPLETION) ? " needs_completion" : "");
    // The channel keeps no error count of the "jf" block.
    kqtx_print(QTX_INF "%s: total %s errors: %lu\n", n, "jf", 0ul);
    qtx_chan_dump_hook(0);
    // Tags and completion tags are cut to the same 24 bits that dump_bank_counts compares, so
    // equal numbers in these two lines mean that a bank has nothing outstanding.
    dump_bank_words(chan, "command_tags:", [](const qtx_nand_bank &b) { return b.issued & kSeq24; });
    dump_bank_words(chan, "command_completion_tag:", [](const qtx_nand_bank &b) { return b.completed & kSeq24; });
    dump_bank_words(chan, "nand_last_command_b:", [](const qtx_nand_bank &b) { return b.op_state; });
    dump_bank_words(chan, "nand_last_plane_b:", [](const qtx_nand_bank &b) { return b.last_plane; });
    {
        char line[kLine];
        int at = kqtx_snprintf(line, sizeof line, "nand_last_addr_b:");
        for (u32 b = 0; b < QTX_MAX_BANKS && at > 0 && (u32)at < sizeof line; b++)
            at += kqtx_snprintf(line + at, sizeof line - at, "%u:%u ", (unsigned)chan->nand.bank[b].last_leb,
                                chan->nand.bank[b].last_page);
        kqtx_print(QTX_INF "%s: %s\n", n, line);
    }
    const qtx_flush_state *fs = chan->flush;
    // Without flush state the append point shows QTX_LEB_NONE as its block, and the deadline below
    // counts as unset.
    const qtx_log_addr ap = fs ? fs->write_pos : qtx_log_addr{0, QTX_LEB_NONE, 0};
    const u64 deadline = fs ? fs->deadline_usec : 0;
    // Microseconds past the deadline, signed: with the deadline 200000 microseconds ahead the
    // result is -200000. A deadline of 0 means none is set and prints as 0.
    const long since = deadline ? (long)(nexora_getmicrotime() - deadline) : 0;
    kqtx_print(QTX_INF "%s: append_point:  %d:%d (sync_needed=%d time=%ld (1sec=%lu))\n", n, (int)ap.leb,
               (int)ap.offset, (sw & QTX_SW_NEEDS_SYNC) || (fs && fs->pending_sync) ? 1 : 0, since,
               (unsigned long)nexora_HZ());
    if (lock) dump_flush(chan, lock);
    // A channel without issue queues still prints every resource line, with zeros.
    const qtx_issue_queues *iq = chan->issue;
    for (u32 t = 0; t < QTX_RES_TYPES; t++)
        kqtx_print(QTX_INF "%s: %d %s\n", "Max resources", iq ? (int)iq->res_max[t] : 0, qtx_res_type_name(t));
    for (u32 t = 0; t < QTX_RES_TYPES; t++) {
        // The queues store what is free, so the amount in use is the difference: a maximum of 64
        // with 60 available prints 4.
        const int used = iq ? (int)(iq->res_max[t] - __atomic_load_n(&iq->res_avail[t], __ATOMIC_RELAXED)) : 0;
        kqtx_print(QTX_INF "%s: %d %s\n", "Resources", used, qtx_res_type_name(t));
    }
    for (u32 t = 0; t < QTX_REQ_TYPES; t++) {
        const qtx_req_type_stats &s = chan->type_stats[t];
        kqtx_print(QTX_INF "%s: %s requests total inserted: %lu total completed: %lu bytes: %lu foreground: %lu groomer: %lu\n",
                   n, qtx_request_type_name((i32)t), (unsigned long)s.submitted, (unsigned long)s.completed,
                   (unsigned long)s.bytes, (unsigned long)s.host_bytes, (unsigned long)s.groomer_bytes);
    }
    kqtx_print(QTX_INF "%s: %s:\n", n, "HCQ");
    const qtx_chan_rings *r = chan->rings;
    // The ring is the last item of this dump, so returning early loses nothing else.
    if (!r || !r->cmd) return;
    // Shows the eight entries before the producer index, newest first and numbered -1 to -8. The
    // ring size keeps the unsigned index from wrapping: with the producer at 2, the third entry
    // back is the last slot of the ring.
    for (int i = 1; i <= 8; i++) {
        const u32 index = (r->producer + QTX_CMD_RING_ENTRIES - (u32)i) % QTX_CMD_RING_ENTRIES;
        const qtx_cmd_ring_entry &e = r->cmd[index];
        kqtx_print(QTX_INF "%s: %4d: %08x <- %08x (%10d)\n", n, -i, e.reg, e.value, (int)e.value);
    }
}

// Prints a table with one row per error counter. The columns are the initial snapshot, the
// rotating snapshots from oldest to newest, and the value now in the hardware. The last column
// reads registers, so the caller must check chan->regs.
QTX_API void pellark_dump_pci_status_counters(nexora_channel *chan) {
    const qtx_pcie_counters &c = chan->pcie;
    const u64 now = nexora_getmicrotime();
    // Turns a snapshot time into an age in whole seconds: 2500000 microseconds print as 2. A time
    // later than now gives 0 instead of a huge unsigned number.
    auto secs = [now](u64 t) { return (unsigned long)(now > t ? (now - t) / 1000000u : 0); };
    kqtx_print(QTX_INF "PCI Status Counters\n");
    char line[164];
    int at = kqtx_snprintf(line, sizeof line, "time (sec)          :%8lu", secs(c.initial.time_usec));
    // The slot after the current one is the next to be overwritten and so holds the oldest
    // snapshot. Starting there and wrapping around ends on the current slot; every row must use
    // the same start to stay under its time.
    const u32 oldest = (c.current + 1) % QTX_PCIE_ROTATING_SNAPSHOTS;
    for (u32 k = 0; k < QTX_PCIE_ROTATING_SNAPSHOTS && at > 0 && (u32)at < sizeof line; k++) {
        const qtx_pcie_snapshot &s = c.rotating[(oldest + k) % QTX_PCIE_ROTATING_SNAPSHOTS];
        // A time of 0 marks a slot that no snapshot has filled yet.
        at += s.time_usec ? kqtx_snprintf(line + at, sizeof line - at, ",%8lu", secs(s.time_usec))
                          : kqtx_snprintf(line + at, sizeof line - at, ",  None");
    }
    // The live column has age 0. This append also supplies the newline, as the print call below
    // adds none.
    if (at > 0 && (u32)at < sizeof line) kqtx_snprintf(line + at, sizeof line - at, ",%8d\n", 0);
    kqtx_print(QTX_INF "%s", line);
    const char *const *names = qtx_pcie_error_names(chan);
    for (u32 row = 0; row < QTX_PCIE_ERROR_COUNTERS; row++) {
        at = kqtx_snprintf(line, sizeof line, "%-20s:%8d", names[row], (int)c.initial.count[row]);
        for (u32 k = 0; k < QTX_PCIE_ROTATING_SNAPSHOTS && at > 0 && (u32)at < sizeof line; k++)
            at += kqtx_snprintf(line + at, sizeof line - at, ",%8d",
                                (int)c.rotating[(oldest + k) % QTX_PCIE_ROTATING_SNAPSHOTS].count[row]);
        // The hardware counters are consecutive 32-bit registers in the same order as the names
        // and the snapshot counts, so row serves as the index for all three.
        if (at > 0 && (u32)at < sizeof line)
            kqtx_snprintf(line + at, sizeof line - at, ",%8d\n",
                          (int)pellark_dump_csr_read(chan, QTX_NAND_ERROR_COUNTER0 + 4 * row));
        kqtx_print(QTX_INF "%s", line);
    }
}

// Decodes two summary words kept in configuration space, so it needs the PCI device but not the
// register view.
QTX_API void qtx_pcie_counters_dump(nexora_channel *chan) {
    const char *n = chan_name(chan);
    kqtx_pci_dev *pdev = chan->device ? chan->device->pdev : nullptr;
    if (!pdev) return;
    // The generation decides both where the words are and what some of their bits mean, so an
    // offset and its labels must be changed together.
    const bool second = chan->second_gen != 0;
    u32 c0 = 0, c1 = 0;
    // The two words are handled independently: if one read fails, only that word's lines are
    // missing.
    if (kqtx_pci_read_config_dword(pdev, second ? 0x14C : 0x104, &c0) == 0) {
        kqtx_print(QTX_INF "%s: Aggregate Count 0: 0x%08x\n", n, c0);
        // The low three bytes are separate counts: 0x00030201 prints clock lock 1, pll lock 2 and
        // link up 3.
        kqtx_print(QTX_INF "%s:   clock lock count: %u\n", n, bits(c0, 0, 8));
        kqtx_print(QTX_INF "%s:   pll lock count: %u\n", n, bits(c0, 8, 8));
        kqtx_print(QTX_INF "%s:   link up count: %u\n", n, bits(c0, 16, 8));
        // Second-generation channels have seven single flags in bits 24 to 30, while the others
        // have a six-bit status in bits 24 to 29. Bit 31 means the same in both.
        if (second) {
            const char *const kFlags[] = {"unsupported request", "ecrc error", "malformed tlp", "rx overflow",
                                          "flow control proto error", "poisoned tlp", "fatal error"};
            for (u32 i = 0; i < 7; i++) kqtx_print(QTX_INF "%s:   %s: %u\n", n, kFlags[i], bits(c0, 24 + i, 1));
        } else {
            kqtx_print(QTX_INF "%s:   device status: 0x%x\n", n, bits(c0, 24, 6));
        }
        kqtx_print(QTX_INF "%s:   bar got reset: %u\n", n, bits(c0, 31, 1));
    }
    if (kqtx_pci_read_config_dword(pdev, second ? 0x150 : 0x108, &c1) == 0) {
        kqtx_print(QTX_INF "%s: Aggregate Count 1: 0x%08x\n", n, c1);
        const char *const kSecond[] = {"replay rollover", "replay timeout", "bad dllp count"};
        const char *const kFirst[] = {"replay TLP", "naked TLP", "malformed TLP"};
        // Three byte-wide counts at bits 0, 8 and 16; only their names depend on the generation.
        for (u32 i = 0; i < 3; i++)
            kqtx_print(QTX_INF "%s:   %s: %u\n", n, second ? kSecond[i] : kFirst[i], bits(c1, 8 * i, 8));
        kqtx_print(QTX_INF "%s:   trn_lnk_up_n: %u\n", n, bits(c1, 24, 1));
        kqtx_print(QTX_INF "%s:   LINK UPR: %u\n", n, bits(c1, 25, 1));
        kqtx_print(QTX_INF "%s:   pll lock: %u\n", n, bits(c1, 26, 1));
        kqtx_print(QTX_INF "%s:   clock lock: %u\n", n, bits(c1, 27, 1));
    }
}

// The common core of the full dumps. It takes no issue lock itself, so a path that already holds
// that lock can call it directly, and it accepts a null channel by doing nothing.
QTX_API void pellark_dump_adapter_state(nexora_channel *chan, int error, const char *message, int lock) {
    if (!chan) return;
    const char *n = chan_name(chan);
    // error only selects the severity of the message, so it has no effect when message is null.
    if (message) kqtx_print(error ? QTX_ERR "%s: %s\n" : QTX_INF "%s: %s\n", n, message);
    const qtx_worker *w = chan->worker;
    // A bus whose enumeration was lost answers nothing sensible from its registers.
    const bool enumerated = !w || w->bus_enum_check;
    // A channel without a worker counts as enumerated, so its registers are dumped as long as it
    // has a register view.
    if (enumerated && chan->regs) {
        pellark_dump_fw_version(chan);
        dump_registers(chan);
    }
    pellark_dump_sw_state(chan, lock);
    if (chan->regs) pellark_dump_pci_status_counters(chan);
    dump_config_space(chan);
}

// Holds the issue lock, with interrupts saved, for the whole dump so that the issue queues stand
// still. The caller must not hold that lock already, as a spinlock cannot be taken twice, and must
// pass a real channel. Inside it the flush lock is only tried, never waited for.
QTX_API void pellark_dump_adapter_locked(nexora_channel *chan) {
    qtx_issue_queues *iq = chan->issue;
    if (iq) nexora_spin_lock_irqsave(&iq->issue_lock);
    pellark_dump_adapter_state(chan, 0, nullptr, 1);
    if (iq) nexora_spin_unlock_irqrestore(&iq->issue_lock);
}

namespace {

// Calls f for the channel of each registered pipeline. The walk takes no lock of its own, so the
// devices must stay on the list until it ends.
template <typename F>
void each_pipeline(F f) {
    // The null test covers a list head that was never initialised; an initialised empty list
    // points to itself and ends at the second test.
    for (host_list *l = qtx_pellark_devices.next; l && l != &qtx_pellark_devices; l = l->next) {
        // The links are embedded in the device record, so stepping back by the member's offset
        // gives the record that contains them.
        auto *dev = reinterpret_cast<nexora_nand_device *>(reinterpret_cast<char *>(l) -
                                                           __builtin_offsetof(nexora_nand_device, pellark_link));
        kqtx_print(QTX_INF "Pellark @ %p\n", (void *)dev);
        // A device whose channel is not made yet still gets its address line, which shows that it
        // is registered.
        if (dev->channel) f(dev->channel);
    }
}

}  // namespace

// Uses the variant without the issue lock, so a pipeline whose issue lock is held cannot block the
// dump. The flush queues are still included, and their lock is tried.
QTX_API void pellark_dump_all(void) {
    each_pipeline([](nexora_channel *c) { pellark_dump_adapter_state(c, 0, nullptr, 1); });
}

QTX_API void pellark_dump_all_software_state(void) {
    each_pipeline([](nexora_channel *c) { pellark_dump_sw_state(c, 1); });
}

// Levels of 0 select the state dump. The PCIe counter bit alone prints just the counters, and both
// bits print the state first.
QTX_API int qtx_dump_state_levels(nexora_channel *chan, u32 levels) {
    if (!chan) return -EINVAL;
    // Unknown bits are refused before anything is printed, so a failed call leaves no partial
    // dump.
    if (levels & ~(QTX_DUMP_LEVEL_STATE | QTX_DUMP_LEVEL_PCIE_COUNTERS)) return -EINVAL;
    if (levels == 0 || (levels & QTX_DUMP_LEVEL_STATE)) pellark_dump_adapter_locked(chan);
    if (levels & QTX_DUMP_LEVEL_PCIE_COUNTERS) qtx_pcie_counters_dump(chan);
    return 0;
}
