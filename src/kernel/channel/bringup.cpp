// Channel bring-up: power, power-cut flushing, the pad layout, the bank probe and the geometry.
#include "channel/bringup.h"

#include <string.h>

#include "channel/media/bank_cache.h"
#include "channel/record.h"
#include "channel/scramble.h"
#include "channel/service.h"
#include "channel/submit.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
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

// Returns 0 as soon as the good bit is set in a single read, with no wait or retry. A channel
// whose supply is still settling is therefore refused at once.
QTX_API int qtx_chan_power_check(nexora_channel *chan) {
    u32 v = qtx_nand_reg_read(chan->regs, QTX_REG_POWER_CLOCK);
    if (v & QTX_POWER_GOOD) return 0;
    // This point is reached only with the good bit clear, so PG is printed as a literal 0. PGR1
    // keeps its bit in register position instead of being shifted down to 0 or 1.
    kqtx_print(kMsgPowerGood, qtx_chan_name(chan), 0u, v & QTX_POWER_GOOD2);
    return QTX_BRINGUP_FAULT;
}

QTX_API int qtx_chan_clock_lock_check(nexora_channel *chan) {
    // The second read decides; the first tells whether the lock was lost in between.
    u32 first = qtx_nand_reg_read(chan->regs, QTX_REG_POWER_CLOCK);
    u32 second = qtx_nand_reg_read(chan->regs, QTX_REG_POWER_CLOCK);
    if (second & QTX_NAND_CLOCK_LOCKED) return 0;
    // The printed number is the top bit of the first read, not of the read that decided the
    // result.
    kqtx_print(kMsgClockUnlocked, qtx_chan_name(chan), (int)(first >> 31));
    return QTX_BRINGUP_FAULT;
}

// Sets powercut_flush from powercut_cap: 0 turns it off, 1 lets a voltage measurement decide, and
// any other value turns it on without measuring.
QTX_API void qtx_chan_powercut_setup(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    if (chan->powercut_cap == 0) {
        kqtx_print(kMsgCutNone, name);
        chan->powercut_flush = 0;
    } else if (chan->powercut_cap == 1) {
        u32 raw = qtx_nand_reg_read(chan->regs, QTX_REG_HOLDUP_VOLTAGE) & 0xFFFFu;
        if (raw < QTX_HOLDUP_RAW_MIN || raw > QTX_HOLDUP_RAW_MAX) {
            // The 16-bit reading is scaled so that 65535 gives 1000, for example 32768 gives 500.
            // The product stays below 65,535,001 and cannot overflow 32 bits.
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
    // A strict_sync parameter of zero or more wins. A negative one falls back to 1 for a
    // capability of exactly 1, even if the voltage test above has just turned flushing off, and to
    // 0 for the others.
    chan->strict_sync = strict_sync >= 0 ? (u32)strict_sync : (chan->powercut_cap == 1 ? 1u : 0u);
}

// Derives the data and parity pad counts from two registers. With 24 data pads reported and 25
// described, the result is 24 + 1. With 24 and 24, the parity pad comes out of the data pads and
// the result is 23 + 1.
QTX_API int qtx_chan_pad_setup(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    // Both words come from the device: work in a width no register value can overflow.
    i64 data = qtx_nand_reg_read(chan->regs, QTX_REG_DATA_PADS);
    i64 described = (qtx_nand_reg_read(chan->regs, QTX_REG_FEATURES) >> 4) & 0xFFu;
    // Kept apart from parity, which may be changed below, so that the refusal message shows the
    // width the device described.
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
    // The limit applies to the total rounded up to a multiple of four, so 25 pads are tested as
    // 28, while the message prints the unrounded 25.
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
    // The geometry is written only after the last check, so a refused layout leaves the previous
    // values in place.
    chan->geom.data_pads = (u32)data;
    chan->geom.parity_pads = (u32)parity;
    chan->geom.total_pads = (u32)total;
    return 0;
}

// ---- the whole bring-up ----

namespace {

const char kMsgEccInit[] = QTX_ERR "%s: cannot initialize ECC.\n";
const char kMsgSoftEcc[] = QTX_ERR "%s: out of memory allocating soft_ecc_corrections.\n";
const char kMsgUnknownFirmware[] = QTX_ERR "%s: Identified unknown firmware\n";
const char kMsgProbeMemory[] = QTX_ERR "%s: reset and configure channel: out of memory\n";
const char kMsgNoBanks[] = QTX_ERR "%s: Failed to successfully initialize any banks\n";
const char kMsgNotAllBanks[] = QTX_ERR "%s: Not all banks initialized\n";
const char kMsgNoPads[] = QTX_ERR "%s: Failed to successfully initialize any pads\n";
const char kMsgProtected[] = QTX_ERR "%s: Some pads are write protected:\n";
const char kMsgPadProtected[] = QTX_INF "%s:   pad %d is write protected\n";
const char kMsgNoCanonical[] = QTX_ERR "%s: could not find canonical value across %d pads\n";
const char kMsgModuleCount[] = QTX_ERR "%s: Requested module count value (%d) is invalid\n";
const char kMsgResetFailure[] = QTX_ERR "%s: bad pad found: pad %d bank %d unexpected failure during reset\n";
const char kMsgBadPad[] = QTX_ERR "%s: bad pad found: pad %d bank %d byte %d exp: 0x%02x act: 0x%02x\n";
const char kMsgTooFewModules[] = QTX_ERR "%s: Requested %d nand modules, only %d nand modules installed.\n";
const char kMsgTwoModules[] = QTX_INF "%s: Configuring for two modules\n";
const char kMsgThreeModules[] = QTX_INF "%s: Configuring for three modules\n";
const char kMsgUnknownPads[] = QTX_ERR "%s: UNKNOWN PAD CONFIGURATION -- pads = %d\n";
const char kMsgUnsupportedConfig[] = QTX_ERR "%s: Unsupported firmware configuration\n";
const char kMsgLimitBanks[] = QTX_INF "%s: limiting to %d banks instead of %d\n";
const char kMsgBypass[] = QTX_INF "%s: ECC bypass mode.\n";
const char kMsgTwoPlane[] = QTX_ERR "%s: Failed to %sable two plane mode\n";
const char kMsgBanksPow2[] = QTX_ERR "%s: Number of banks %d is not an even power of 2\n";
const char kMsgBlockBase[] = QTX_ERR "%s: block range base greater than num blocks %d > %d\n";
const char kMsgBlockCount[] = QTX_ERR "%s: Block range num %d less than minimum 10\n";
const char kMsgSlcMid[] = QTX_ERR "%s: SLC emulation mode and incompatible mid option\n";
const char kMsgLwlMapped[] = QTX_ERR "%s: Page %d already mapped out for last word line\n";
const char kMsgBankAbsent[] = QTX_INF "%s: Physical bank %u absent: reset failed.\n";
// Refusals of geometries the tables and row addresses cannot hold.
const char kMsgRowBits[] = QTX_ERR "%s: NAND row address needs %u bits\n";
const char kMsgLunBanks[] = QTX_ERR "%s: %u banks of %u LUNs exceed the driver's %u banks\n";
const char kMsgChunkFit[] = QTX_ERR "%s: ECC chunk of %u bytes does not fit a page of %u bytes\n";

// Registers of the NAND controller block that bring-up writes or reads.
constexpr u32 kRegEccDone = 0x080;
constexpr u32 kRegBanks = 0x0d8;
constexpr u32 kRegBankConfig = 0x120;
constexpr u32 kRegBankEnable = 0x124;
constexpr u32 kRegTimingDone = 0x198;
constexpr u32 kRegResetTicks = 0x0a4;
constexpr u32 kRegFixedA0 = 0x320, kRegFixedA1 = 0x324, kRegFixedB0 = 0x328, kRegFixedB1 = 0x32c;
constexpr u32 kRegFixed64Lo = 0x358, kRegFixed64Hi = 0x35c;
constexpr u32 kRegEccEngineMode = 0x41c;
constexpr u32 kRegHwCorrection = 0x420;
constexpr u32 kRegEccModeWord = 0x500;
constexpr u32 kRegCmdTimeout = 0x508;
constexpr u32 kRegFixedC20 = 0xc20;
constexpr u32 kRegReadDepth = 0xc80;
constexpr u32 kRegPadGroups = 0x1038;
constexpr u32 kRegFirmware = 0x1200;
constexpr u32 kRegFw3Feature = 0x1238;
constexpr u32 kRegReadAllowance = 0x1524;
constexpr u32 kRegExtStats = 0x1528;
constexpr u32 kRegTotalPads = 0x1538;
constexpr u32 kRegPadCode = 0x153c;
constexpr u32 kRegEccStats = 0x1540;
constexpr u32 kRegZero0 = 0x1700;
constexpr u32 kRegEqConfig0 = 0x1800, kRegEqConfig1 = 0x1804, kRegEqConfig2 = 0x1808, kRegEqConfig3 = 0x181c;

// With the 10 microsecond delay in each round, a bank reset is given at least 11 ms before the
// bank counts as timed out.
constexpr u32 kProbeRounds = 1100;

// Works for any non-zero q, not just powers of two: round_up(25, 8) is 32. The sum is 32 bits
// wide, so v must stay at least q - 1 below the top of the range.
u32 round_up(u32 v, u32 q) { return (v + q - 1) / q * q; }
// Divides in 64 bits and then cuts the quotient to 32, so callers must pass values whose quotient
// fits.
u32 div_up(u64 v, u64 q) { return (u32)((v + q - 1) / q); }
// Zero is rejected explicitly, because the bit test alone would accept it.
bool pow2(u32 v) { return v && !(v & (v - 1)); }
u32 log2u(u32 v) {
    // Rounds down, and gives 0 for both 0 and 1. The bank count is therefore checked with pow2
    // before its logarithm is relied on.
    u32 r = 0;
    while (v >>= 1) r++;
    return r;
}
u32 popcount(u32 v) { return (u32)__builtin_popcount(v); }

inline const qtx_reg_windows *R(nexora_channel *chan) { return chan->regs; }
inline u32 rd(nexora_channel *chan, u32 reg) { return qtx_nand_reg_read(R(chan), reg); }
inline void wr(nexora_channel *chan, u32 reg, u32 v) { qtx_nand_reg_write(R(chan), reg, v); }

// The failed-pad bit of a chip with the channel's present layout.
u32 chip_index(nexora_channel *chan, u32 bank, u32 plane, u32 pad) {
    // A plane count of zero, as before the geometry is known, is taken as one so that banks do not
    // collapse onto the same index.
    const u32 pads = chan->geom.total_pads, planes = chan->geom.planes ? chan->geom.planes : 1;
    // Pads vary fastest, then planes, then banks. With 25 pads and one plane, pad 3 of bank 2 is 3
    // + 25 * 2 = 53.
    return pad + pads * (plane + planes * bank);
}
bool pad_failed(nexora_channel *chan, u32 bank, u32 pad) {
    u32 i = chip_index(chan, bank, 0, pad);
    // An index beyond the map reads as not failed, and mark_pad drops such an index in the same
    // way, so neither touches memory past the array.
    return i < QTX_MAX_CHIPS && (chan->config.failed_pads[i / 8] >> (i % 8) & 1u);
}
void mark_pad(nexora_channel *chan, u32 bank, u32 pad) {
    u32 i = chip_index(chan, bank, 0, pad);
    if (i < QTX_MAX_CHIPS) chan->config.failed_pads[i / 8] |= (u8)(1u << (i % 8));
}

// Switches a single bit of sw_flags with an atomic operation, so that other bits changed at the
// same moment are not lost. It is on from just before the probe until check_probe finishes or
// bring-up fails.
void set_capture(nexora_channel *chan, bool on) {
    if (on)
        __atomic_or_fetch(&chan->sw_flags, QTX_SW_CAPTURE_FAILURES, __ATOMIC_SEQ_CST);
    else
        __atomic_and_fetch(&chan->sw_flags, ~QTX_SW_CAPTURE_FAILURES, __ATOMIC_SEQ_CST);
}

u32 nand_clock_hz(nexora_channel *chan) {
    u32 hz = rd(chan, QTX_NAND_NAND_CLOCK);
    // A zero reading would make the reset time computed in the probe zero ticks, so the default
    // clock stands in for it.
    return hz ? hz : QTX_NAND_DEFAULT_CLOCK_HZ;
}

// Identifications equal in their first five bytes.
bool same_id(const qtx_probe_bank &b, u32 p, u32 q) {
    for (u32 i = 0; i < QTX_NAND_ID_BYTES; i++)
        if (b.id[i][p] != b.id[i][q]) return false;
    return true;
}

void reset_bank(nexora_channel *chan, u32 bank) {
    qtx_nand_bank &nb = chan->nand.bank[bank];
    // The lock is held from the clearing of the counts to the doorbell, so no other holder can
    // queue a command between the restarted counts and the reset that goes with them.
    nexora_spin_lock_irqsave(&chan->issue->issue_lock);
    qtx_pad_mask_write(chan, 0xFFFFFFFFu);
    // A bank reset restarts the bank's command count: ours restarts with it.
    nb.issued = nb.reported = 0;
    // The release store pairs with the acquire load in bank_done.
    __atomic_store_n(&nb.completed, 0u, __ATOMIC_RELEASE);
    u32 word = qtx_bank_cmd_count(chan, nullptr, bank, QTX_BANK_CMD_RESET, 1);
    qtx_cmd_ring_queue(chan, R(chan)->nand, QTX_NAND_BANK_CMD, word);
    qtx_cmd_ring_doorbell(chan);
    nexora_spin_unlock_irqrestore(&chan->issue->issue_lock);
}

// True when the completed count equals the issued count modulo 2^24. The mask lets a wrapped count
// match: 0x1000001 issued and 0x000001 completed differ by nothing in the low 24 bits.
bool bank_done(nexora_channel *chan, u32 bank) {
    const qtx_nand_bank &nb = chan->nand.bank[bank];
    return ((__atomic_load_n(&nb.completed, __ATOMIC_ACQUIRE) - nb.issued) & 0xFFFFFFu) == 0;
}

// Reads the status byte and the identification of all pads of one bank by driving the NAND bus
// directly. One read cycle latches a byte on every pad at once, and the inner loops then collect
// it pad by pad. The direct calls take the bank number counted from one.
void probe_ids(nexora_channel *chan, u32 bank, qtx_probe_bank &pb) {
    const u32 pads = chan->geom.total_pads;
    const u32 b1 = bank + 1;
    qtx_nand_direct_enable(chan, 1);
    // 0x70 is the standard NAND Read Status command.
    qtx_nand_direct_cmd(chan, b1, 0x70);
    kqtx_msleep(10);
    qtx_nand_direct_read_cycle(chan, b1);
    for (u32 p = 0; p < pads; p++) pb.status[p] = qtx_nand_direct_data(chan, p);
    qtx_nand_direct_enable(chan, 0);
    qtx_nand_direct_enable(chan, 1);
    // 0x90 is the standard Read ID command, and address 0x00 selects the manufacturer and device
    // bytes. Each later read cycle delivers the next byte, so the order of the cycles fixes the
    // meaning of the index i.
    qtx_nand_direct_cmd(chan, b1, 0x90);
    qtx_nand_direct_addr(chan, b1, 0x00);
    kqtx_msleep(10);
    for (u32 i = 0; i < QTX_PROBE_ID_BYTES; i++) {
        qtx_nand_direct_read_cycle(chan, b1);
        for (u32 p = 0; p < pads; p++) pb.id[i][p] = qtx_nand_direct_data(chan, p);
    }
    qtx_nand_direct_enable(chan, 0);
}

// Turns the raw status and identification bytes into one bit per pad, and picks the reference pad
// whose identification the bank is measured against. The reference stays -1 if no five responding
// pads agree.
void derive_masks(nexora_channel *chan, qtx_probe_bank &pb) {
    const u32 pads = chan->geom.total_pads;
    pb.responding = pb.protected_ = pb.matching = 0;
    pb.reference = -1;
    for (u32 p = 0; p < pads; p++) {
        for (u32 i = 0; i < QTX_PROBE_ID_BYTES; i++)
            if (pb.id[i][p] != 0x00 && pb.id[i][p] != 0xFF) pb.responding |= 1u << p;
        // In a standard NAND status byte bit 7 is clear while the part is write protected, and
        // bits 6 and 5 report ready. 0x40 and 0x60 thus mean ready but protected. The comparison
        // is exact, so a byte with an error bit set does not count.
        if (pb.status[p] == 0x40 || pb.status[p] == 0x60) pb.protected_ |= 1u << p;
    }
    // The count of leading zeros below is undefined for zero.
    if (!pb.responding) return;
    const i32 highest = 31 - __builtin_clz(pb.responding);
    // The lowest pad of five alike has at least four responding pads above it, so searching up to
    // highest - 4 misses no candidate. With pads 0 to 7 responding, pads 0 to 3 are tried. The
    // signed bound ends the loop at once when there are too few pads.
    for (i32 p = 0; p < highest - 3; p++) {
        if (!(pb.responding >> p & 1u)) continue;
        u32 equal = 0;
        for (u32 q = 0; q < pads; q++)
            if (q != (u32)p && (pb.responding >> q & 1u) && same_id(pb, (u32)p, q)) equal++;
        // More than three others must agree, so the reference belongs to a group of at least five
        // equal pads and one odd part cannot become the reference.
        if (equal > 3) {
            pb.reference = p;
            break;
        }
    }
    if (pb.reference < 0) return;
    // The reference equals itself, so its own bit is set in matching too.
    for (u32 q = 0; q < pads; q++)
        if ((pb.responding >> q & 1u) && same_id(pb, (u32)pb.reference, q)) pb.matching |= 1u << q;
}

// Modules wired for four banks answer an eight-bank probe on alternate pad pairs of each bank pair.
bool four_bank_wiring(const qtx_probe_record *rec) {
    // Signed counts make the bounds below negative, and the loops empty, when no bank or only a
    // few pads were found. A last bank without a partner is not examined.
    const i32 found = (i32)rec->header[QTX_PROBE_BANKS_FOUND];
    const i32 pads = (i32)rec->header[QTX_PROBE_PADS_FOUND];
    for (i32 e = 0; e < found - 1; e += 2) {
        const u32 pe = rec->bank[e].present, po = rec->bank[e + 1].present;
        u32 a = 0, b = 0;
        for (i32 c = 0; c < pads - 4; c += 5) a |= ((pe >> c) & 0xFu) | ((po >> c) << 4);
        // Folds the pads four at a time into one byte, the even bank in the low half and the odd
        // bank in the high half. With pads 0, 1, 4, 5 on the even bank and 2, 3, 6, 7 on the odd
        // one, both steps give 3 and C, so the byte is 0xC3. The fold above steps by five and so
        // skips every fifth pad.
        for (i32 c = 0; c < pads - 3; c += 4) b |= ((pe >> c) & 0xFu) | ((po >> c) << 4);
        // The odd bank's value is shifted without a mask, so bits above the byte have to be
        // dropped here before the comparison.
        const u32 la = a & 0xFF, lb = b & 0xFF;
        if (la == 0xC3 || lb == 0xC3 || (la == 0xFF && lb == 0xA5)) return true;
    }
    return false;
}

void enable_banks(nexora_channel *chan) {
    const u32 n = chan->config.physical_banks;
    // A shift by 32 is undefined, hence the separate case for 32 or more banks. Four banks give
    // 0xF.
    wr(chan, kRegBankEnable, n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u);
}

// Step 18 of bring-up: every pad of every bank found against the canonical identification.
int check_pads(nexora_channel *chan, const qtx_probe_record *rec, u32 pad_limit) {
    const char *name = qtx_chan_name(chan);
    const u32 total = chan->geom.total_pads;
    int rc = 0;
    for (u32 b = 0; b < rec->header[QTX_PROBE_BANKS_FOUND]; b++) {
        const qtx_probe_bank &pb = rec->bank[b];
        for (u32 p = 0; p < total; p++) {
            // Pads past the requested modules are marked failed without looking at their
            // identification. They are not logged and do not make the check fail.
            if (p >= pad_limit) {
                mark_pad(chan, b, p);
                continue;
            }
            bool reset_logged = false, mismatch = false;
            for (u32 i = 0; i < QTX_NAND_ID_BYTES; i++) {
                const u8 exp = chan->config.canonical_id[i], act = pb.id[i][p];
                if (act == exp) {
                    // The identification is right although the reset did not succeed on this pad.
                    // That is logged once per pad and changes neither the pad's mark nor the
                    // result.
                    if (!(pb.present >> p & 1u) && !reset_logged) {
                        kqtx_print(kMsgResetFailure, name, (int)p, (int)b);
                        reset_logged = true;
                    }
                    continue;
                }
                mismatch = true;
                // A wrong byte of 0x00 or 0xFF looks like a pad that does not answer and only gets
                // the pad marked. Another wrong value means a different part, which refuses the
                // whole channel, but the loops run on so that each such pad is logged.
                if (act != 0x00 && act != 0xFF) {
                    kqtx_print(kMsgBadPad, name, (int)p, (int)b, (int)i, exp, act);
                    rc = -EPERM;
                }
            }
            if (mismatch) mark_pad(chan, b, p);
        }
    }
    return rc;
}

// Step 22: the pad configuration of the module wiring. 0 or QTX_BRINGUP_FAULT.
int pad_configuration(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    qtx_chan_config &c = chan->config;
    const u32 total = chan->geom.total_pads;
    // The default is one lane per pad. Only the 25-pad layout below lowers it, to 24.
    c.lane_count = total;
    int code = -1;
    if (chan->board.module_config == 1) {
        switch (total) {
            case 8: c.pad_stride = 8; code = 1; break;
            case 16: c.pad_stride = 16; code = 2; break;
            case 24: c.pad_stride = 24; code = 3; break;
            // The stride is left as configure_controller set it, and code 0 keeps the register
            // write at the end from happening.
            case 25: c.lane_count = 24; code = 0; break;
            case 30:
                // The only layout with groups of ten pads. The group size and shift set here
                // change how the pad-group register is read and written in qtx_bank_read_presence
                // and qtx_bank_mask_apply.
                c.pad_stride = 30;
                c.pad_group_size = 10;
                c.pad_group_shift = 3;
                code = 3;
                break;
            default: kqtx_print(kMsgUnknownPads, name, (int)total); return QTX_BRINGUP_FAULT;
        }
    } else if (chan->board.module_config == 2) {
        if (total == 8) {
            c.pad_stride = 8;
            code = 2;
            kqtx_print(kMsgTwoModules, name);
        } else if (total == 12) {
            c.pad_stride = 24;
            code = 3;
            kqtx_print(kMsgThreeModules, name);
        } else {
            kqtx_print(kMsgUnknownPads, name, (int)total);
            return QTX_BRINGUP_FAULT;
        }
    } else {
        kqtx_print(kMsgUnsupportedConfig, name);
        return QTX_BRINGUP_FAULT;
    }
    // Every path that gets here has set code, and 0 means that the register keeps its present
    // value.
    if (code > 0) wr(chan, kRegPadCode, (u32)code);
    wr(chan, kRegTotalPads, total);
    return 0;
}

u32 block_remap_hook(nexora_channel *chan, u32 block) { return qtx_nand_block_remap(chan, block); }
u32 paired_page_hook(nexora_channel *chan, u32 row) {
    // Supplies the pages per block from the identified part, so the hook depends on
    // ident.page_bits being filled in before it is called.
    return qtx_nand_paired_page(row, 1u << chan->ident.page_bits, 0);
}

// Step 36: take the listed last-word-line page rows out of every LEB. 0, -EINVAL or -ENOMEM.
int map_out_last_word_line(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    qtx_chan_geom &g = chan->geom;
    qtx_chan_config &c = chan->config;
    // The table is built over plain page rows, so it is refused together with paired pages, which
    // have already halved block_num_pages.
    if (c.paired_mode) {
        kqtx_print(kMsgSlcMid, name);
        return -EINVAL;
    }
    const u32 n = g.block_num_pages;
    // The table lists the usable page rows of a LEB in order and starts as the identity. It
    // belongs to the channel from here on, so a later failure leaves it to qtx_chan_bringup_free.
    c.page_remap = (u16 *)kqtx_vmalloc((size_t)n * sizeof(u16));
    if (!c.page_remap) return -ENOMEM;
    c.page_remap_count = n;
    for (u32 i = 0; i < n; i++) c.page_remap[i] = (u16)i;
    u32 live = n;
    g.short_eb_pages = 0;
    for (u32 k = 0; k < chan->board.lwl_count; k++) {
        const u32 q = chan->board.lwl_pages[k];
        // A page spans all banks, so it occupies g.banks consecutive rows starting here.
        const u32 first = q * g.banks;
        u32 at = live;
        for (u32 i = 0; i < live; i++)
            if (c.page_remap[i] == first) {
                at = i;
                break;
            }
        // A page listed twice is no longer among the live entries, and one past the end never was.
        // Both are logged and skipped. The second test also keeps the length in the move below
        // from going negative.
        if (at == live || at + g.banks > live) {
            kqtx_print(kMsgLwlMapped, name, (int)q);
            continue;
        }
        // The ranges overlap, hence memmove. With 4 banks, 16 rows and page 1 listed, entries 8 to
        // 15 move to 4 to 11, live drops to 12 and short_eb_pages becomes 4.
        memmove(&c.page_remap[at], &c.page_remap[at + g.banks], (live - at - g.banks) * sizeof(u16));
        live -= g.banks;
        g.short_eb_pages += g.banks;
    }
    // Counts the rows after the last usable one. With 4 banks and 16 rows, mapping out page 3
    // leaves row 11 last, giving 16 - 11 - 1 = 4. Mapping out page 1 leaves row 15 last and gives
    // 0. With nothing live there is no last entry to read, hence the test.
    c.close_fill_pages = live ? n - c.page_remap[n - g.short_eb_pages - 1] - 1 : 0;
    return 0;
}

}  // namespace

// Changes only the stored configuration; no register is written here.
QTX_API void qtx_chan_hw_flag_set(nexora_channel *chan, u32 value) { chan->config.default_packet_type = value; }

// Chooses the correction registers from ecc_mode and the engine's hardware correction, first match
// first: disabled ECC, or a mode below the hardware value, wins over force_soft_ecc.
// geom.ecc_hw_correction must be filled in before the call.
QTX_API void qtx_ecc_mode_setup(nexora_channel *chan) {
    const u32 hw = chan->geom.ecc_hw_correction, mode = chan->config.ecc_mode;
    if (!enable_ecc || mode < hw) {
        wr(chan, kRegHwCorrection, 0);
        wr(chan, kRegEccModeWord, 0xe000000au);
    } else if (force_soft_ecc) {
        wr(chan, kRegHwCorrection, 0);
        wr(chan, kRegEccModeWord, 0xe0000008u);
    } else {
        wr(chan, kRegHwCorrection, 1);
        wr(chan, kRegEccModeWord, mode == hw ? 0xe000000au : 0xe0000008u);
    }
    // The two words differ only in bit 1, which is set when command timeouts are not used.
    wr(chan, kRegCmdTimeout, use_command_timeouts ? 0xFFFFFFF8u : 0xFFFFFFFAu);
}

// Fills the bitmap with the pads whose group bit is clear in the register; a set bit leaves its
// group out. Only pad numbers are reported, without regard to bank or plane.
QTX_API void qtx_bank_read_presence(nexora_channel *chan, u8 *bitmap) {
    memset(bitmap, 0, QTX_CHIP_BITMAP_BYTES);
    const u32 v = rd(chan, kRegPadGroups);
    if (v == 0xFFFFFFFFu) return;
    const u32 size = chan->config.pad_group_size ? chan->config.pad_group_size : 4;
    const u32 total = chan->geom.total_pads;
    for (u32 g = 0; g < 32; g++) {
        if (v >> g & 1u) continue;
        // The last group is cut at the pad count: with groups of 4 and 25 pads, group 6 covers pad
        // 24 alone, and higher groups cover nothing.
        const u32 end = (g + 1) * size < total ? (g + 1) * size : total;
        for (u32 pad = g * size; pad < end; pad++)
            if (pad < QTX_MAX_CHIPS) bitmap[pad / 8] |= (u8)(1u << (pad % 8));
    }
}

// Writes the bitmap's pads to the register as whole groups, then replaces the bitmap with what the
// register now reports. With groups of 4, asking for pad 5 clears bit 1 and returns pads 4 to 7,
// so callers must use the returned bitmap and not the one they passed.
QTX_API void qtx_bank_mask_apply(nexora_channel *chan, u8 *bitmap) {
    const u32 size = chan->config.pad_group_size ? chan->config.pad_group_size : 4;
    const u32 shift = chan->config.pad_group_shift;
    u32 mask = 0xFFFFFFFFu;
    for (u32 pad = 0; pad < QTX_MAX_CHIPS; pad++) {
        if (!(bitmap[pad / 8] >> (pad % 8) & 1u)) continue;
        const u32 g = pad / size;
        if (g < 32) mask &= ~(1u << g);
    }
    // The shifted copy has zeros in its low bits, so there the mask alone decides. The test avoids
    // an undefined shift by 32 or more.
    wr(chan, kRegPadGroups, mask | (shift < 32 ? mask << shift : 0));
    qtx_bank_read_presence(chan, bitmap);
}

// Removes from a chip bitmap every chip on a pad whose group bit is clear in the register. Returns
// 1 when no chip is left, also if the bitmap was empty to begin with, and 0 otherwise.
QTX_API int qtx_bank_mask_clear_disabled(nexora_channel *chan, u8 *bitmap) {
    u8 disabled[QTX_CHIP_BITMAP_BYTES];
    qtx_bank_read_presence(chan, disabled);
    const u32 pads = chan->geom.total_pads;
    const u32 planes = chan->geom.planes ? chan->geom.planes : 1;
    for (u32 pad = 0; pad < pads; pad++) {
        if (!(disabled[pad / 8] >> (pad % 8) & 1u)) continue;
        for (u32 b = 0; b < QTX_MAX_BANKS; b++)
            for (u32 pl = 0; pl < planes; pl++) {
                // The same numbering as chip_index, so one disabled pad is cleared in each plane
                // of every bank.
                const u32 i = pad + pads * (pl + planes * b);
                if (i < QTX_MAX_CHIPS) bitmap[i / 8] &= (u8) ~(1u << (i % 8));
            }
    }
    for (u32 i = 0; i < QTX_CHIP_BITMAP_BYTES; i++)
        if (bitmap[i]) return 0;
    return 1;
}

// Works in two passes: the first resets each bank and reads its identification, the second derives
// the masks and sums them into the header. Failures must be captured while it runs, because the
// failed-pad map filled during the reset tells which pads are present.
QTX_API void qtx_chan_bank_probe(nexora_channel *chan, qtx_probe_record *rec) {
    memset(rec, 0, sizeof *rec);
    // A second probe, after the wiring test, must not inherit the failed pads of the first.
    memset(chan->config.failed_pads, 0, sizeof chan->config.failed_pads);
    const u32 banks = chan->config.physical_banks < QTX_MAX_BANKS ? chan->config.physical_banks : QTX_MAX_BANKS;
    const u32 pads = chan->geom.total_pads;
    rec->header[QTX_PROBE_BANKS] = banks;
    rec->header[QTX_PROBE_PADS] = pads;
    // 2,200,000 ns expressed in NAND clock ticks and rounded up. At 100 MHz that is 220,000 ticks.
    // The product needs 64 bits.
    const u32 reset_ticks = div_up((u64)nand_clock_hz(chan) * 2200000ull, 1000000000ull);
    for (u32 b = 0; b < banks; b++) {
        qtx_probe_bank &pb = rec->bank[b];
        pb.reference = -1;
        const u32 saved = rd(chan, kRegResetTicks);
        wr(chan, kRegResetTicks, reset_ticks);
        reset_bank(chan, b);
        kqtx_msleep(1);
        bool done = false;
        for (u32 round = 0; round < kProbeRounds; round++) {
            // Servicing comes before the test, so each round judges the count after the latest
            // completions have been handled.
            qtx_chan_service(chan);
            if ((done = bank_done(chan, b))) break;
            kqtx_udelay(10);
        }
        // Restored before the timeout is looked at, so that both outcomes leave the register as it
        // was.
        wr(chan, kRegResetTicks, saved);
        if (!done) {
            // A bank that timed out keeps present at 0 and its identification unread. Its bit here
            // also keeps it out of the absent-bank messages at the end.
            rec->header[QTX_PROBE_TIMED_OUT] |= 1u << b;
            continue;
        }
        for (u32 p = 0; p < pads; p++)
            if (!pad_failed(chan, b, p)) pb.present |= 1u << p;
        // With every pad failed there is nothing to identify, and the bank is left out of the
        // reset-OK mask.
        if (!pb.present) continue;
        rec->header[QTX_PROBE_RESET_OK] |= 1u << b;
        probe_ids(chan, b, pb);
    }
    for (u32 b = 0; b < banks; b++) {
        qtx_probe_bank &pb = rec->bank[b];
        derive_masks(chan, pb);
        rec->header[QTX_PROBE_PRESENT] |= pb.present;
        rec->header[QTX_PROBE_RESPONDING] |= pb.responding;
        rec->header[QTX_PROBE_PROTECTED] |= pb.protected_;
        rec->header[QTX_PROBE_MATCHING] |= pb.matching;
        if (pb.present) {
            // This is the highest present bank plus one, not a count of banks, so gaps are
            // included. Banks 0 and 2 alone give 3, while only two reset-OK bits are set, and
            // check_probe refuses the mismatch.
            rec->header[QTX_PROBE_BANKS_FOUND] = b + 1;
            // One more than the highest present pad: a mask of 0x1FF has 23 leading zeros and
            // gives 9. The enclosing test rules out the undefined zero case.
            const u32 top = 32 - (u32)__builtin_clz(pb.present);
            if (top > rec->header[QTX_PROBE_PADS_FOUND]) rec->header[QTX_PROBE_PADS_FOUND] = top;
        }
    }
    for (u32 b = 0; b < banks; b++)
        if (!(rec->header[QTX_PROBE_TIMED_OUT] >> b & 1u) && !rec->bank[b].present)
            kqtx_print(kMsgBankAbsent, qtx_chan_name(chan), b);
}

// Releases what bring-up allocated, at whatever step it stopped. The pointers tested here are
// cleared after freeing, so a repeated call does not free them twice.
QTX_API void qtx_chan_bringup_free(nexora_channel *chan) {
    qtx_chan_config &c = chan->config;
    qtx_ecc_stats_free(chan);
    if (c.probe) kqtx_vfree(c.probe, sizeof *c.probe);
    c.probe = nullptr;
    // The size is computed from page_remap_count, so the count may only be cleared after this
    // line.
    if (c.page_remap) kqtx_vfree(c.page_remap, (size_t)c.page_remap_count * sizeof(u16));
    c.page_remap = nullptr;
    c.page_remap_count = 0;
    qtx_chan_free_tables(chan);
    qtx_bank_cache_free(chan);
}

namespace {

// Steps 1-13: defaults to the clock check. 0 or the refusal (logged).
int configure_controller(nexora_channel *chan) {
    const char *name = qtx_chan_name(chan);
    qtx_chan_geom &g = chan->geom;
    qtx_chan_config &c = chan->config;
    qtx_nand_chan &n = chan->nand;

    // 1. Defaults.
    g.xfer_word = 8;
    // Starting values for the group layout; pad_configuration replaces them for 30 pads.
    c.pad_group_size = 4;
    c.pad_group_shift = 0;
    chan->xfer = qtx_xfer_state{};
    chan->nand.ecc_chunk = 1;
    for (u32 b = 0; b < QTX_MAX_BANKS; b++) {
        n.bank[b].issued = n.bank[b].reported = 0;
        __atomic_store_n(&n.bank[b].completed, 0u, __ATOMIC_RELEASE);
    }
    // The ECC mode value starts at its default once; a value set since survives reconfiguring.
    if (!c.initialised) {
        c.ecc_mode = QTX_ECC_MODE_DEFAULT;
        c.initialised = 1;
    }

    // 2. Timing.
    qtx_nand_timing_defaults(chan);
    // The part is not identified yet, so the probe runs with the timing of the default row.
    // configure_geometry sets the timing again once the part is known. Overrides come after the
    // defaults and the part selection so that they have the last word before the values are
    // applied.
    qtx_nand_part_select(chan, chan->ident.default_row);
    qtx_nand_timing_overrides(chan);
    qtx_nand_timing_apply(chan);
    qtx_queue_reg_write(R(chan), QTX_QUEUE_HOLDOFF, (u32)tintr_hw_wait);
    kqtx_msleep(1);

    // 3, 4. Power and the ECC engine.
    int rc = qtx_chan_power_check(chan);
    if (rc) return rc;
    rc = qtx_ecc_engine_setup(chan);
    if (rc) {
        kqtx_print(kMsgEccInit, name);
        return rc;
    }
    // Must precede qtx_ecc_mode_setup, which compares the ECC mode with this field.
    g.ecc_hw_correction = chan->ecc.hw_correction;

    // 5. Statistics, the failure word and the correction mode.
    wr(chan, kRegEccStats, 0);
    if (qtx_ecc_stats_alloc(chan)) {
        kqtx_print(kMsgSoftEcc, name);
        return -ENOMEM;
    }
    __atomic_store_n(&chan->fail_ctl, QTX_FAIL_DEFER, __ATOMIC_SEQ_CST);
    qtx_ecc_mode_setup(chan);
    wr(chan, kRegEccDone, 0);
    kqtx_msleep(1);

    // 6, 7. Power-cut flushing and strict sync.
    qtx_chan_powercut_setup(chan);

    // 8. Fixed values.
    wr(chan, kRegFixedC20, 0);
    wr(chan, kRegFixedA0, 0xf7f7f7f7u);
    wr(chan, kRegFixedA1, 0xf7f7f7f7u);
    wr(chan, kRegFixedB0, 0xf3f3f3f3u);
    wr(chan, kRegFixedB1, 0xf3f3f3f3u);
    qtx_chan_hw_flag_set(chan, QTX_DEFAULT_PACKET_TYPE);
    wr(chan, kRegFixed64Lo, 0x00000000u);
    wr(chan, kRegFixed64Hi, 0x0000ff0fu);
    for (u32 i = 0; i < 9; i++) wr(chan, kRegZero0 + 4 * i, 0);

    // 9. Feature word and banks.
    const u32 features = rd(chan, QTX_REG_FEATURES);
    c.eq_supported = (features >> 21) & 1u;
    chan->scramble_default_on = 0;
    n.page_shift = 3;
    n.ext_read_stats = (features >> 22) & 1u;
    // True when either of the top two bits is set, while the next line needs bit 31. A word of
    // 0x40000000 turns on only the first mode, and 0x80000000 turns on both.
    chan->scramble_mode1 = features > 0x3fffffffu;
    chan->scramble_mode2 = (features >> 30) >= 2;
    const u32 banks = rd(chan, kRegBanks);
    // The upper half of the register holds the largest bank count and the lower half the
    // chip-select boundary. A board limit of zero means no limit.
    c.max_banks = banks >> 16;
    if (chan->board.bank_limit && c.max_banks > chan->board.bank_limit) c.max_banks = chan->board.bank_limit;
    n.cs_boundary = banks & 0xFFFFu;
    c.cached_reads_allowed = 1;

    // 10. Firmware.
    c.firmware = rd(chan, kRegFirmware) & 0x7Fu;
    chan->second_gen = 0;
    n.column_reads = 0;
    c.indirect_timing = c.fw3_feature = 0;
    memset(c.iface_flags, 0, sizeof c.iface_flags);
    if (c.firmware == 2) {
        chan->second_gen = 1;
        // Column reads depend on the indirect register window. Without it, second-generation
        // firmware also gives up cached reads and equalisation.
        if (R(chan)->indirect) {
            n.column_reads = 1;
        } else {
            c.indirect_timing = 1;
            c.cached_reads_allowed = 0;
            c.eq_supported = 0;
        }
    } else if (c.firmware == 3) {
        memset(c.iface_flags, 1, sizeof c.iface_flags);
        c.fw3_feature = rd(chan, kRegFw3Feature) & 1u;
        c.cached_reads_allowed = 0;
    } else {
        // Unknown firmware is logged but does not stop bring-up; it runs with cached reads off.
        kqtx_print(kMsgUnknownFirmware, name);
        c.cached_reads_allowed = 0;
    }
    n.cached_reads = c.cached_reads_allowed;

    // 11. Pads.
    c.read_allowance = rd(chan, kRegReadAllowance);
    rc = qtx_chan_pad_setup(chan);
    if (rc) return rc;

    // 12. Banks, pads and the layout the probe runs with.
    c.physical_banks = c.max_banks < n.cs_boundary ? c.max_banks : n.cs_boundary;
    if (c.physical_banks > QTX_MAX_BANKS) c.physical_banks = QTX_MAX_BANKS;
    enable_banks(chan);
    wr(chan, kRegTotalPads, g.total_pads);
    c.bank_config = 0;
    wr(chan, kRegBankConfig, 0);
    // With 24 + 1 pads the stride and the lanes leave the parity pad out. Other layouts round the
    // stride up to a multiple of eight, for example 10 pads to 16.
    if (g.data_pads == 24 && g.parity_pads == 1) {
        c.pad_stride = c.lane_count = 24;
    } else {
        c.lane_count = g.total_pads;
        c.pad_stride = round_up(g.total_pads, 8);
    }
    // The probe numbers one chip per pad and bank, so planes is held at one until the part is
    // identified.
    g.planes = 1;
    n.plane_mode = 0;
    memset(c.failed_pads, 0, sizeof c.failed_pads);
    // Capturing starts only after the map has been cleared, so the map holds nothing from before
    // this bring-up.
    set_capture(chan, true);

    // 13. Clock.
    return qtx_chan_clock_lock_check(chan);
}

// Step 14: the probe, and again for modules wired for four banks. 0 or -ENOMEM.
int probe_banks(nexora_channel *chan) {
    qtx_chan_config &c = chan->config;
    // The record is kept and reused when the channel is configured again; qtx_chan_bringup_free
    // releases it.
    if (!c.probe) c.probe = (qtx_probe_record *)kqtx_vmalloc(sizeof(qtx_probe_record));
    if (!c.probe) {
        kqtx_print(kMsgProbeMemory, qtx_chan_name(chan));
        return -ENOMEM;
    }
    if (c.max_banks == 8 && chan->nand.cs_boundary == 8) {
        c.bank_config = QTX_BANK_CONFIG_PROBE8;
        wr(chan, kRegBankConfig, c.bank_config);
        qtx_chan_bank_probe(chan, c.probe);
        if (four_bank_wiring(c.probe)) {
            // Shrinks the layout to four banks and probes again, since the first record describes
            // the wrong bank arrangement. Clearing bank_config also drops the eight-bank probe bit
            // that check_probe tests later.
            chan->nand.cs_boundary = 4;
            c.physical_banks = c.max_banks < 4 ? c.max_banks : 4;
            enable_banks(chan);
            c.bank_config = 0;
            wr(chan, kRegBankConfig, 0);
            qtx_chan_bank_probe(chan, c.probe);
        }
    } else {
        qtx_chan_bank_probe(chan, c.probe);
    }
    return 0;
}

// Steps 15-23: what the probe found, checked and turned into the pad layout.
int check_probe(nexora_channel *chan, u32 *banks_found) {
    const char *name = qtx_chan_name(chan);
    qtx_chan_geom &g = chan->geom;
    qtx_chan_config &c = chan->config;
    const qtx_probe_record *rec = c.probe;

    // 15.
    const u32 found = rec->header[QTX_PROBE_BANKS_FOUND];
    const u32 pads_found = rec->header[QTX_PROBE_PADS_FOUND];
    if (!found) {
        kqtx_print(kMsgNoBanks, name);
        return QTX_BRINGUP_FAULT;
    }
    // The bank count is the highest present bank plus one, so a different number of reset-OK bits
    // means there is a gap.
    if (popcount(rec->header[QTX_PROBE_RESET_OK]) != found) {
        kqtx_print(kMsgNotAllBanks, name);
        return QTX_BRINGUP_FAULT;
    }
    if (!pads_found) {
        kqtx_print(kMsgNoPads, name);
        return QTX_BRINGUP_FAULT;
    }
    u32 both = 0;
    // Write protection counts only on pads that match their bank's reference; the status byte of
    // any other pad is ignored.
    for (u32 b = 0; b < found; b++) both |= rec->bank[b].matching & rec->bank[b].protected_;
    if (both) {
        kqtx_print(kMsgProtected, name);
        for (u32 p = 0; p < 32; p++)
            if (both >> p & 1u) kqtx_print(kMsgPadProtected, name, (int)p);
        return QTX_BRINGUP_FAULT;
    }
    // The canonical identification is taken from bank 0 alone, so a reference found in another
    // bank does not help.
    if (rec->bank[0].reference < 0) {
        kqtx_print(kMsgNoCanonical, name, (int)pads_found);
        return QTX_BRINGUP_FAULT;
    }
    for (u32 i = 0; i < QTX_PROBE_ID_BYTES; i++) c.canonical_id[i] = rec->bank[0].id[i][rec->bank[0].reference];

    // 16.
    if (pads_found < g.total_pads) {
        g.total_pads = pads_found;
        g.data_pads = pads_found > g.parity_pads ? pads_found - g.parity_pads : 0;
    }
    if ((g.total_pads == 10 || g.total_pads == 20 || g.total_pads == 30) && (c.bank_config & QTX_BANK_CONFIG_PROBE8))
        c.bank_config |= 0x10u << 8;

    // 17.
    const u32 divisor = chan->board.module_config ? chan->board.module_config : 1;
    u32 pad_limit = g.total_pads;
    if (use_modules != -1) {
        if (use_modules < 1 || use_modules > 3) {
            kqtx_print(kMsgModuleCount, name, use_modules);
            return -EINVAL;
        }
        // Eight pads per module, divided by the module configuration: three modules give 24 pads
        // for configuration 1 and 12 for configuration 2.
        pad_limit = (u32)use_modules * 8 / divisor;
    }

    // 18, 19.
    int rc = check_pads(chan, rec, pad_limit);
    if (rc) return rc;
    // The trim is skipped when the stride already leaves out the last pad, as with 25 pads and a
    // stride of 24.
    if (!(c.pad_stride < g.total_pads)) {
        while (g.total_pads > 1) {
            bool all = true;
            for (u32 b = 0; b < found && all; b++) all = pad_failed(chan, b, g.total_pads - 1);
            if (!all) break;
            g.total_pads--;
            g.data_pads = g.total_pads > g.parity_pads ? g.total_pads - g.parity_pads : 0;
        }
    }

    // 20.
    u32 min_good = g.data_pads * 55 / 100 + g.parity_pads;
    if (g.total_pads / 2 + 1 > min_good) min_good = g.total_pads / 2 + 1;
    g.min_good_pads = min_good;
    g.min_good_data_pads = min_good - g.parity_pads;

    // 21. Only a module count that was asked for can exceed what is installed; without one the
    // pad limit is the total as it stood before the trim, above what is left after it.
    if (use_modules != -1 && pad_limit > g.total_pads) {
        // Turns the pads left back into modules, the reverse of the limit above: 12 pads with
        // configuration 2 are 12 * 2 / 8 = 3.
        kqtx_print(kMsgTooFewModules, name, use_modules, (int)(g.total_pads * divisor / 8));
        return -EINVAL;
    }

    // 22, 23.
    rc = pad_configuration(chan);
    if (rc) return rc;
    u32 banks = found;
    if (chan->board.bank_limit && banks > chan->board.bank_limit) {
        kqtx_print(kMsgLimitBanks, name, (int)chan->board.bank_limit, (int)banks);
        banks = chan->board.bank_limit;
    }
    // The probe is over, so later failures must no longer mark pads as failed.
    set_capture(chan, false);
    *banks_found = banks;
    return 0;
}

// Steps 24-40: the part and the geometry of the channel.
int configure_geometry(nexora_channel *chan, u32 found) {
    const char *name = qtx_chan_name(chan);
    qtx_chan_geom &g = chan->geom;
    qtx_chan_config &c = chan->config;
    qtx_nand_chan &n = chan->nand;
    qtx_nand_ident &d = chan->ident;

    // 24. The part.
    qtx_chan_seed_random(chan);
    // The hooks are set only for parts that need them, so they are cleared first; otherwise those
    // of an earlier configuration would stay.
    n.block_hook = nullptr;
    n.page_hook = nullptr;
    qtx_nand_timing_defaults(chan);
    // Set before the identification is called, which works on the same ident structure.
    d.pad_count = g.total_pads;
    int rc = qtx_nand_identify(chan, c.canonical_id);
    if (rc) return rc;
    if (d.gap) n.block_hook = block_remap_hook;
    c.paired_mode = d.paired_pages;
    n.paired_pages = d.paired_pages;
    if (d.paired_pages) n.page_hook = paired_page_hook;
    qtx_nand_timing_overrides(chan);
    qtx_nand_timing_apply(chan);
    kqtx_msleep(1);
    wr(chan, kRegTimingDone, 0);

    // 25. LUNs.
    n.page_addr_bits = d.page_bits;
    n.extra_row_bits = d.block_bits;
    n.cs_bit = 0;
    // The identification and the bank register come from the device: every product below is
    // checked before it sizes a table or shifts a row address.
    u64 blocks = d.blocks_per_plane;
    u32 luns = d.dies ? d.dies : 1;
    // If every physical bank was found and the controller can address more, the LUNs are presented
    // as extra banks; otherwise they extend the row address inside each bank. With 2 banks found,
    // a maximum of 4, a boundary of 2 and two LUNs, k is 2 and 4 banks result.
    if (found == c.physical_banks && found < c.max_banks && luns != 1) {
        const u32 k = n.cs_boundary ? c.max_banks / n.cs_boundary : 1;
        if (k && k < luns) {
            n.extra_row_bits += luns / k - 1;
            luns /= k;
            blocks *= luns;
        }
        const u32 bits = n.page_addr_bits + n.extra_row_bits;
        // cs_bit takes the position just above the row bits, so 24 row bits would need a 25th.
        // This is why the message prints bits + 1.
        if (bits >= 24) {
            kqtx_print(kMsgRowBits, name, bits + 1);
            return QTX_BRINGUP_FAULT;
        }
        // Multiplied in 64 bits so that a huge LUN count cannot wrap to a small, acceptable
        // product.
        if ((u64)found * luns > QTX_MAX_BANKS) {
            kqtx_print(kMsgLunBanks, name, found, luns, QTX_MAX_BANKS);
            return QTX_BRINGUP_FAULT;
        }
        // The first bit above the page and block bits: 8 page bits and 12 block bits put it at bit
        // 20.
        n.cs_bit = 1u << bits;
        found *= luns;
        c.physical_banks *= luns;
    } else if (luns > 1) {
        n.extra_row_bits += luns - 1;
        blocks *= luns;
    }
    if (n.page_addr_bits + n.extra_row_bits > 24) {
        kqtx_print(kMsgRowBits, name, n.page_addr_bits + n.extra_row_bits);
        return QTX_BRINGUP_FAULT;
    }
    // LEB numbers are 16 bits and 65535 names none.
    if (blocks > 0xFFFFu) blocks = 0xFFFFu;

    // 26.
    enable_banks(chan);
    const u32 sel = found > n.cs_boundary ? chan->board.plane_select_high : chan->board.plane_select_low;
    // Only bits 5 to 9 are replaced, so the probe bit and the bit check_probe may have added
    // survive.
    c.bank_config = (c.bank_config & ~(0x1Fu << 5)) | (sel & 0x1Fu) << 5;
    wr(chan, kRegBankConfig, c.bank_config);

    // 27. ECC geometry.
    g.planes = d.planes ? d.planes : 1;
    n.plane_mode = g.planes == 2 ? d.plane_mode : 0;
    chan->plane_factor = g.planes;
    g.pad_page_size = d.page_size;
    g.pad_spare_size = d.spare_size;
    // The bytes one pad contributes to a page over all planes. Being 64 bits wide, it keeps the
    // products with pad counts below from overflowing.
    const u64 p = (u64)d.pad_page_bytes * g.planes;
    const qtx_ecc_engine &e = chan->ecc;
    if (bypass_ecc) {
        g.ecc_correctable = g.ecc_hw_correction = 0;
        // Searches downward for the largest multiple of eight, at most one codeword long, that
        // divides the page evenly. A page of 4096 bytes and a codeword of 1104 give 1024. If none
        // is found, chunk stays 0 and the check below refuses it.
        const u32 cw = round_up(div_up(e.codeword_bits, 8), 8);
        u32 chunk = 0;
        for (u32 s = cw & ~7u; s >= 8; s -= 8)
            if ((p * g.data_pads) % s == 0) {
                chunk = s;
                break;
            }
        g.ecc_chunk_size = g.ecc_chunk_size_raw = chunk;
        g.ecc_parity_bytes = 0;
        chan->ecc_bypass = 1;
        kqtx_print(kMsgBypass, name);
    } else {
        g.ecc_correctable = e.t;
        g.ecc_hw_correction = e.hw_correction;
        g.ecc_field_m = e.m;
        // The difference in bits is rounded up to bytes and then to a multiple of eight: 390 bits
        // need 49 bytes and take 56. A codeword no longer than its data gives zero instead of
        // wrapping.
        g.ecc_parity_bytes = round_up(div_up(e.codeword_bits > e.data_bits ? e.codeword_bits - e.data_bits : 0, 8), 8);
        g.ecc_chunk_size = round_up(div_up(e.data_bits, 8), 8);
        g.ecc_chunk_size_raw = g.ecc_chunk_size + g.ecc_parity_bytes;
        chan->ecc_bypass = 0;
    }
    // Must come before the page sizes, which divide by these values. Testing against the minimum
    // of good data pads guarantees that even the smallest allowed page holds one chunk.
    if (!g.ecc_chunk_size || !g.ecc_chunk_size_raw || g.ecc_chunk_size_raw > p * g.min_good_data_pads) {
        kqtx_print(kMsgChunkFit, name, g.ecc_chunk_size_raw, (u32)(p * g.min_good_data_pads));
        return QTX_BRINGUP_FAULT;
    }

    // 28. Page sizes.
    g.page_size = (u32)(p * g.data_pads / g.ecc_chunk_size_raw) * g.ecc_chunk_size;
    g.min_page_data = (u32)(p * g.min_good_data_pads / g.ecc_chunk_size_raw) * g.ecc_chunk_size;

    // 29. Scrambling and the engine mode.
    if (chan->ecc_bypass)
        qtx_scramble_regs_bypass(chan);
    else
        qtx_scramble_regs_normal(chan);
    wr(chan, kRegEccEngineMode, bypass_ecc ? 3u : chan->ecc_bypass ? 0u : 4u);

    // 30. Two planes as the board wants them.
    if (d.two_plane_option == 1 && g.planes != 2) {
        kqtx_print(kMsgTwoPlane, name, "en");
        return -EINTR;
    }
    if (d.two_plane_option == 0 && g.planes == 2) {
        kqtx_print(kMsgTwoPlane, name, "dis");
        return -EINTR;
    }

    // 31. Read disturb: the board's thresholds, or the defaults; the second is also the read count
    // of the retention model.
    qtx_eq_board &eqb = chan->eq.board;
    // A value already in the channel is kept, then the board's value, then the default. The result
    // is written back to the board structure so that both places agree.
    if (!n.read_disturb) n.read_disturb = eqb.read_disturb ? eqb.read_disturb : 750000;
    if (!c.read_disturb2) c.read_disturb2 = eqb.scan_read_count ? eqb.scan_read_count : 20000;
    eqb.read_disturb = n.read_disturb;
    eqb.scan_read_count = c.read_disturb2;

    // 32. Banks.
    if (!pow2(found)) {
        kqtx_print(kMsgBanksPow2, name, (int)found);
        return -EINVAL;
    }
    n.page_shift = log2u(found);

    // 33. Block range.
    const u32 base = chan->board.block_base;
    // Refusing a base at or past the end keeps the subtraction below from wrapping.
    if (base >= blocks) {
        kqtx_print(kMsgBlockBase, name, (int)base, (int)blocks);
        return -EPERM;
    }
    const u32 left = (u32)blocks - base;
    // A count of zero means all blocks after the base, and a larger request is clipped. With 4096
    // blocks and a base of 96, at most 4000 are used.
    u32 count = chan->board.block_count ? chan->board.block_count : left;
    if (count > left) count = left;
    if (count < 10) {
        kqtx_print(kMsgBlockCount, name, (int)count);
        return -EINVAL;
    }
    g.num_erase_blocks = count;
    n.block_base = base;

    // 34. Pages.
    g.page_size_raw = g.page_size + g.ecc_parity_bytes * (g.page_size / g.ecc_chunk_size);
    g.banks = found;
    // Pages of a LEB are counted across all banks: 4 banks and 8 page bits give 1024, or 512 once
    // paired pages halve it.
    g.block_num_pages = found << n.page_addr_bits;
    // Every part that gets an equalisation profile has paired pages, so the paired-page mode
    // keeps equalisation: turning it off here would leave equalised reads to no part at all.
    if (c.paired_mode) g.block_num_pages /= 2;
    qtx_eq_state &eq = chan->eq;
    eq.supported = c.eq_supported && eq.values;
    c.eq_on = eq.supported;

    // 35. Equalisation and extended statistics.
    if (c.eq_on) {
        // Replaces bits 24 to 27 of the mode word with the low four bits of the value count.
        wr(chan, kRegEqConfig0, (eq.mode & ~0x0F000000u) | ((u32)eq.values & 0xFu) << 24);
        wr(chan, kRegEqConfig1, eq.regs[0]);
        wr(chan, kRegEqConfig2, eq.regs[1]);
        wr(chan, kRegEqConfig3, eq.regs[2]);
        // A failed cache set-up costs only equalisation; bring-up goes on without it.
        if (qtx_bank_cache_init(chan)) c.eq_on = 0;
    }
    if (n.ext_read_stats) wr(chan, kRegExtStats, 3);

    // 36. Short erase blocks.
    if (c.page_remap) kqtx_vfree(c.page_remap, (size_t)c.page_remap_count * sizeof(u16));
    c.page_remap = nullptr;
    c.page_remap_count = 0;
    c.close_fill_pages = 0;
    g.short_eb_pages = 0;
    if (chan->board.lwl_count) {
        rc = map_out_last_word_line(chan);
        if (rc) return rc;
    }

    // 37, 38, 39.
    n.page_shift = log2u(found);
    g.block_max_bytes = (u64)g.page_size * g.block_num_pages;
    g.min_leb_data = (u64)g.block_num_pages * g.min_page_data;
    g.block_max_bytes_raw = (u64)g.page_size_raw * g.block_num_pages;
    // An engine that expects no errors of a healthy chunk counts every error as unexpected.
    g.ecc_expected_bits = e.expected_bits ? e.expected_bits - 1 : 0;
    if (n.ext_read_stats) {
        // The default also protects the division below from zero. With it, a tuning of 1300 scales
        // to 1300 * 100 / 600 = 216.
        if (!c.retention_divisor) c.retention_divisor = 600;
        c.tuning = e.t == 49 ? 1300 : e.t == 39 ? 750 : 0;
        c.tuning_scaled = c.tuning * 100 / c.retention_divisor;
    }
    c.size_limit = (u64)g.xfer_word * 0xFFFFFFu;
    // The transfer limits. A transfer is at most what the data-path words carry; an append at most
    // what one LEB holds, since no part of it may leave its LEB; the pages an append may open are
    // counted a bank's page at a time.
    g.max_append_payload = c.size_limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)c.size_limit;
    g.split_limit = g.page_size;
    g.max_append_media = (u32)(g.block_max_bytes < g.max_append_payload ? g.block_max_bytes : g.max_append_payload);
    // Zero means unset for these fields; a value chosen earlier is kept when the channel is
    // configured again.
    if (!g.sector_size) g.sector_size = 512;
    c.default_packet_size = g.sector_size + g.xfer_word;
    if (!g.pad_bytes) g.pad_bytes = 1;
    if (!g.span_unit) g.span_unit = g.xfer_word;
    if (!g.read_align) g.read_align = g.xfer_word;
    g.read_retry = g.parity_pads;

    // 40. The read pipeline's depth in raw pages.
    const u64 chunks = 1 + div_up(4104, g.ecc_chunk_size);
    wr(chan, kRegReadDepth, div_up(c.read_allowance + (u64)g.ecc_chunk_size_raw * chunks, g.page_size_raw));
    return 0;
}

}  // namespace

// Runs the four stages in order, each only if the one before succeeded. The controller set-up
// gives the probe its banks and pads, the probe's record gives check_probe the identification and
// bank count, and those give the geometry.
QTX_API int qtx_chan_reset_and_configure(nexora_channel *chan) {
    int rc = configure_controller(chan);
    u32 found = 0;
    if (!rc) rc = probe_banks(chan);
    if (!rc) rc = check_probe(chan, &found);
    if (!rc) rc = configure_geometry(chan, found);
    if (rc) {
        // A failure may come before check_probe switches capturing off, so it is switched off here
        // as well, before the tables are released. The caller gets the first stage's error
        // unchanged.
        set_capture(chan, false);
        qtx_chan_bringup_free(chan);
        qtx_ecc_bypass_release(chan);
    }
    return rc;
}
