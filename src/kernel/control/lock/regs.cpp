// Raw register and configuration-space access, and the fixed controller registers a management
// program reads and sets: the write throttle, the controller status, the bank timers, the ECC
// mode and the bank enable mask.
#include <string.h>

#include "adapter/device.h"
#include "adapter/probe.h"
#include "channel/bringup.h"
#include "channel/record.h"
#include "control/lock/lock.h"
#include "devkit/mem.h"
#include "devkit/pci.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"

namespace {

constexpr u32 kConfigSpaceBytes = 4096;

// The controller's throttle registers; 0x094 is the write throttle.
constexpr u32 kRegThrottle90 = 0x090u;
constexpr u32 kRegWriteThrottle = 0x094u;
constexpr u32 kRegThrottle98 = 0x098u;
constexpr u32 kRegThrottleA0 = 0x0A0u;
constexpr u32 kRegTemperature = 0x510u;   // 1296
constexpr u32 kRegStatus = 0x1258u;       // 4696
constexpr u32 kRegStatus2 = 0x1268u;      // 4712
constexpr u32 kRegTimerReset = 0x1044u;   // 4164
constexpr u32 kRegTimerControl = 0x1048u; // 4168
constexpr u32 kRegBankTimer0 = 0x104Cu;   // 4172, one word per bank
constexpr u32 kTimerSlots = 8;
constexpr u32 kStatusNotDecoded = 0xCAFECAFEu;

void *user_of(unsigned long arg) { return reinterpret_cast<void *>(arg); }

// The board's register BAR as the probe mapped it; none for a device without a board.
volatile u8 *bar_of(nexora_nand_device *dev, u64 *len) {
    // len is written only when a mapped BAR is returned, so reg_at starts it at 0 and tests the
    // pointer before it relies on the length.
    const auto *b = dev ? static_cast<const pellark_board *>(dev->board) : nullptr;
    if (!b || !b->bar) return nullptr;
    *len = b->bar_len;
    return static_cast<volatile u8 *>(b->bar);
}

// The access's width in bytes, or 0 for a width the registers do not have.
u32 reg_bytes(u32 width) { return width == ZPN_REG_WIDTH_32 ? 4 : width == ZPN_REG_WIDTH_64 ? 8 : 0; }

// The register the record names, inside the BAR and aligned to its width; none otherwise.
volatile u8 *reg_at(nexora_nand_device *dev, const zpn_access_req &req) {
    const u32 bytes = reg_bytes(req.width);
    u64 len = 0;
    volatile u8 *bar = bar_of(dev, &len);
    // The width is tested first because a zero there would be a division by zero in the alignment
    // test. The sum is taken in 64 bits so that an offset near the top of 32 bits cannot wrap past
    // the bound: 0xFFFFFFFC + 4 stays above a small BAR length instead of becoming 0.
    if (!bytes || !bar || req.offset % bytes || (u64)req.offset + bytes > len) return nullptr;
    return bar + req.offset;
}

int reg_access(unsigned long arg, nexora_nand_device *dev, bool write) {
    zpn_access_req req;
    if (kqtx_copy_from_user(&req, user_of(arg), sizeof req)) return -EFAULT;
    volatile u8 *reg = reg_at(dev, req);
    if (!reg) return -EINVAL;
    // A 32-bit write uses the low 32 bits of the value; a read replaces the record's value with
    // the register's.
    if (req.width == ZPN_REG_WIDTH_32) {
        if (write)
            kqtx_csr_write((u32)req.value, reg);
        else
            req.value = kqtx_csr_read_direct(reg);
    } else {
        if (write)
            kqtx_csr_write_64(req.value, reg);
        else
            req.value = kqtx_csr_read_direct_64(reg);
    }
    // Writes return the record too. An -EFAULT here comes after the access, so a register write
    // has already taken effect.
    return kqtx_copy_to_user(user_of(arg), &req, sizeof req) ? -EFAULT : 0;
}

u32 config_bytes(u32 width) {
    return width == ZPN_CFG_WIDTH_8 ? 1 : width == ZPN_CFG_WIDTH_16 ? 2 : width == ZPN_CFG_WIDTH_32 ? 4 : 0;
}

// The record's count works in both directions: it must be 1 on entry, and it comes back as 1 for a
// completed access or 0 for a refused or failed one.
int config_access(unsigned long arg, nexora_nand_device *dev, bool write) {
    zpn_access_req req;
    if (kqtx_copy_from_user(&req, user_of(arg), sizeof req)) return -EFAULT;
    if (req.count != 1) return -EINVAL;
    const u32 bytes = config_bytes(req.width);
    kqtx_pci_dev *pdev = dev ? dev->pdev : nullptr;
    // At offset 4095 a byte access passes, while a 16-bit one ends at 4097 and is refused.
    if (!bytes || !pdev || (u64)req.offset + bytes > kConfigSpaceBytes) {
        req.count = 0;
        const bool copied = kqtx_copy_to_user(user_of(arg), &req, sizeof req) == 0;
        // A write reports -EFAULT when the zeroed count cannot be delivered; a read returns
        // -EINVAL either way.
        return write && !copied ? -EFAULT : -EINVAL;
    }
    const int where = (int)req.offset;
    int rc;
    if (write) {
        switch (bytes) {
        case 1: rc = kqtx_pci_write_config_byte(pdev, where, (u8)req.value); break;
        case 2: rc = kqtx_pci_write_config_word(pdev, where, (u16)req.value); break;
        default: rc = kqtx_pci_write_config_dword(pdev, where, (u32)req.value); break;
        }
    } else {
        u8 b = 0;
        u16 w = 0;
        u32 d = 0;
        switch (bytes) {
        case 1: rc = kqtx_pci_read_config_byte(pdev, where, &b); d = b; break;
        case 2: rc = kqtx_pci_read_config_word(pdev, where, &w); d = w; break;
        default: rc = kqtx_pci_read_config_dword(pdev, where, &d); break;
        }
        // The value fills only the bytes of its width; the others stay as the caller passed them.
        memcpy(&req.value, &d, bytes);
    }
    // The count goes back even when the configuration access failed, and the accessor's own result
    // is then returned unchanged.
    req.count = rc == 0 ? 1 : 0;
    if (kqtx_copy_to_user(user_of(arg), &req, sizeof req)) return -EFAULT;
    return rc;
}

// rd and wr use chan->regs without a test, so each handler checks it before it gets here.
u32 rd(nexora_channel *chan, u32 reg) { return qtx_nand_reg_read(chan->regs, reg); }
void wr(nexora_channel *chan, u32 reg, u32 v) { qtx_nand_reg_write(chan->regs, reg, v); }

// A bank timer's count of controller clock cycles in nanoseconds, rounded up; a time the record's
// word cannot hold reads as its largest value rather than wrapped.
u32 timer_ns(u32 count, u32 clock_hz) {
    // clock_hz must not be 0; the timers handler tests it. The largest count times 10^9 is about
    // 4.3 * 10^18, which fits in 64 bits. One cycle at 300 MHz is 3.33 ns and gives 4; at 1 MHz a
    // count of 4,294,968 exceeds the 32-bit range and reads as 0xFFFFFFFF.
    const u64 ns = ((u64)count * 1000000000ull + clock_hz - 1) / clock_hz;
    return ns > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)ns;
}

// Splits the control word into bits 0-14, 15, 16-30 and 31, the same layout that timers_write puts
// together.
void timers_read(nexora_channel *chan, zpn_timers *t, u32 clock_hz) {
    const u32 ctl = rd(chan, kRegTimerControl);
    t->ctl_low = (u16)(ctl & 0x7FFFu);
    t->ctl_high = (u16)(ctl >> 16 & 0x7FFFu);
    t->ctl_bit15 = (u8)(ctl >> 15 & 1u);
    t->ctl_bit31 = (u8)(ctl >> 31 & 1u);
    const u32 banks = chan->geom.banks;
    // Slots beyond the channel's bank count read as 0 without touching a register. Bank 3's timer
    // is at 0x104C + 12 = 0x1058.
    for (u32 i = 0; i < kTimerSlots; i++)
        t->bank_ns[i] = i < banks ? timer_ns(rd(chan, kRegBankTimer0 + 4 * i), clock_hz) : 0;
}

// The bank times in the record are not written to the hardware; a write acts on the throttle
// registers and the control word.
void timers_write(nexora_channel *chan, const zpn_timers *t, u32 clock_hz) {
    // Saved in the order they are written back: 0x0A0, 0x090, 0x094, 0x098.
    static constexpr u32 kSaved[4] = {kRegThrottleA0, kRegThrottle90, kRegWriteThrottle, kRegThrottle98};
    if (t->fixed) {
        // What the fixed values replace is kept for the write that restores it.
        if (!chan->timer_saved) {
            // Saved on the first fixed write only. A second one would otherwise save the fixed
            // values over the originals, and the restore would bring back the wrong settings.
            for (u32 i = 0; i < 4; i++) chan->timer_saved_regs[i] = rd(chan, kSaved[i]);
            chan->timer_saved = 1;
        }
        wr(chan, kRegThrottleA0, 1);
        wr(chan, kRegThrottle90, 1);
        wr(chan, kRegWriteThrottle, 1);
        // The number of clock cycles in 500 microseconds, rounded up: 200 MHz gives 100,000. The
        // product is taken in 64 bits because it exceeds 32 bits at such clocks.
        wr(chan, kRegThrottle98, (u32)(((u64)clock_hz * 500ull + 999999ull) / 1000000ull));
    } else if (chan->timer_saved) {
        // With nothing saved, a write that is not fixed leaves the four throttle registers alone.
        // Clearing the flag after the restore lets the next fixed write save fresh values.
        for (u32 i = 0; i < 4; i++) wr(chan, kSaved[i], chan->timer_saved_regs[i]);
        chan->timer_saved = 0;
    }
    wr(chan, kRegTimerReset, 0);
    // Each field is masked to its width so that an oversized one cannot spill into its neighbour.
    // Bit 31 set, high 2, bit 15 clear and low 5 give 0x80020005.
    wr(chan, kRegTimerControl,
       (u32)(t->ctl_bit31 & 1u) << 31 | (u32)(t->ctl_high & 0x7FFFu) << 16 | (u32)(t->ctl_bit15 & 1u) << 15 |
           (t->ctl_low & 0x7FFFu));
}

}  // namespace

QTX_API int qtx_ctl_reg_read(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    return reg_access(arg, dev, false);
}
QTX_API int qtx_ctl_reg_write(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    return reg_access(arg, dev, true);
}
QTX_API int qtx_ctl_config_read(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    return config_access(arg, dev, false);
}
QTX_API int qtx_ctl_config_write(unsigned long arg, nexora_nand_device *dev, nexora_nand_device *, nexora_channel *) {
    return config_access(arg, dev, true);
}

QTX_API int qtx_ctl_query_ctrl_regs(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    if (!chan || !chan->regs) return -EINVAL;
    nexora_channel *master = chan->master ? chan->master : chan;
    zpn_ctrl_regs r{};
    r.write_throttle = rd(chan, kRegWriteThrottle);
    // The temperature is read through the master's registers, whichever pipeline was asked about.
    // A master without mapped registers yields 0 and the query still succeeds.
    r.temperature = master->regs ? rd(master, kRegTemperature) & 0xFFFFu : 0;
    return kqtx_copy_to_user(user_of(arg), &r, sizeof r) ? -EFAULT : 0;
}

QTX_API int qtx_ctl_set_ctrl_regs(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    zpn_ctrl_regs_set r;
    if (kqtx_copy_from_user(&r, user_of(arg), sizeof r)) return -EFAULT;
    if (!chan || !chan->regs) return -EINVAL;
    // Zero means leave the register as it is, so a caller can change one of the two without
    // knowing the other, and cannot set either to 0 here.
    if (r.write_throttle) wr(chan, kRegWriteThrottle, r.write_throttle);
    if (r.reg152) wr(chan, kRegThrottle98, r.reg152);
    return 0;
}

QTX_API int qtx_ctl_query_ctrl_status(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    if (!chan || !chan->regs) return -EINVAL;
    zpn_ctrl_status r{};
    const u32 status = rd(chan, kRegStatus);
    // 0xCAFECAFE has bit 31 set itself, so it needs its own test to be reported as read. For
    // another status with bit 31 set, both fields stay 0 and the query still returns 0.
    if (status == kStatusNotDecoded || !(status & 0x80000000u)) {
        r.reg4696 = status;
        r.reg4712 = rd(chan, kRegStatus2);
    }
    return kqtx_copy_to_user(user_of(arg), &r, sizeof r) ? -EFAULT : 0;
}

// The record is on the heap, so after the allocation each branch sets rc and falls through to the
// single free at the end.
QTX_API int qtx_ctl_query_timers(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    zpn_timers *t = static_cast<zpn_timers *>(kqtx_malloc(sizeof *t));
    if (!t) return -ENOMEM;
    int rc = 0;
    if (kqtx_copy_from_user(t, user_of(arg), sizeof *t)) {
        rc = -EFAULT;
    } else if (!chan || !chan->regs || (t->op != ZPN_TIMERS_READ && t->op != ZPN_TIMERS_WRITE)) {
        rc = -EINVAL;
    } else {
        // Both directions convert with the controller clock: without one there is nothing to
        // convert with.
        const u32 clock_hz = __atomic_load_n(&chan->ident.ctl_clock_hz, __ATOMIC_RELAXED);
        // One load serves both this test and the conversions, so a change made meanwhile by
        // another thread cannot put a zero into timer_ns's division.
        if (!clock_hz)
            rc = -EINVAL;
        else if (t->op == ZPN_TIMERS_READ)
            timers_read(chan, t, clock_hz);
        else
            timers_write(chan, t, clock_hz);
        // Reached after the registers have been handled: a write that returns -EFAULT here has
        // still been applied.
        if (!rc && kqtx_copy_to_user(user_of(arg), t, sizeof *t)) rc = -EFAULT;
    }
    kqtx_free(t, sizeof *t);
    return rc;
}

QTX_API int qtx_ctl_set_ecc_mode(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    u32 mode = 0;
    if (kqtx_copy_from_user(&mode, user_of(arg), sizeof mode)) return -EFAULT;
    if (!chan || !chan->regs) return -EINVAL;
    // The mode is stored first because the setup call is handed the channel alone.
    chan->config.ecc_mode = mode;
    qtx_ecc_mode_setup(chan);
    return 0;
}

QTX_API int qtx_ctl_set_bank_mask(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    // qtx_bank_mask_apply is given no length, so the record's size has to match the channel's
    // bitmap; a mismatch stops the build.
    static_assert(sizeof(zpn_bank_mask) == QTX_CHIP_BITMAP_BYTES, "the record is the channel's bank bitmap");
    zpn_bank_mask m;
    if (kqtx_copy_from_user(&m, user_of(arg), sizeof m)) return -EFAULT;
    if (!chan || !chan->regs) return -EINVAL;
    qtx_bank_mask_apply(chan, m.bytes);
    // Copies back the record as it stands after the call above.
    return kqtx_copy_to_user(user_of(arg), &m, sizeof m) ? -EFAULT : 0;
}

// Takes no input from the caller: the record at arg is only written.
QTX_API int qtx_ctl_query_bank_map(unsigned long arg, nexora_nand_device *, nexora_nand_device *, nexora_channel *chan) {
    if (!chan || !chan->regs) return -EINVAL;
    zpn_bank_mask m;
    qtx_bank_read_presence(chan, m.bytes);
    return kqtx_copy_to_user(user_of(arg), &m, sizeof m) ? -EFAULT : 0;
}
