// Direct NAND access: the driver toggles the bus strobes of one bank's chips itself, and the
// chips of every pad of that bank see the same cycles. A rising write strobe latches the byte as
// a command (command latch), an address (address latch) or data; a rising read strobe has every
// chip put its next byte out, one per pad, in the read registers. The NAND clock generator with
// its configuration port lives here too.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "board/board.h"
#include "host/time.h"

namespace qtxboard {

namespace {
// The one ID address that yields the identity; chip_address answers any other with eight zeros.
constexpr uint8_t kIdAddress = 0x00;
// The data write that brings a chip to this count commits the feature. It has to match the
// four-byte arrays the features are kept in, since chip_write copies that many bytes into one.
constexpr size_t kFeatureBytes = 4;
}  // namespace

void nand_engine::install_direct() {
    register_file &r = b_.regs_;
    auto at = [this](uint32_t reg) { return reg_addr{p_, window::controller, reg}; };
    r.on_write(at(kCtlDirectEnable), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        direct_ = (v & 1) != 0;
        // Forgetting the last word makes a strobe bit already high in the next control word count
        // as a rising edge.
        last_strobe_ = 0;
    });
    r.on_write(at(kCtlDirectControl), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        strobe(v);
    });
}

// A chip that does not exist and a feature never set both read as four zeros. Chips lie bank by
// bank: with 8 pads, bank 1 pad 2 is entry 10.
std::array<uint8_t, 4> nand_engine::feature(int bank, int pad, uint8_t address) const {
    if (bank < 0 || bank >= g_.banks || pad < 0 || pad >= g_.pads()) return {};
    const chip &c = chips_[static_cast<size_t>(bank * g_.pads() + pad)];
    auto it = c.features.find(address);
    return it == c.features.end() ? std::array<uint8_t, 4>{} : it->second;
}

// Stores the value directly, without the command sequence and without asking whether the feature
// is stuck.
void nand_engine::set_feature(int bank, int pad, uint8_t address, const std::array<uint8_t, 4> &value) {
    if (bank < 0 || bank >= g_.banks || pad < 0 || pad >= g_.pads()) throw std::out_of_range("no such chip");
    chips_[static_cast<size_t>(bank * g_.pads() + pad)].features[address] = value;
}

void nand_engine::strobe(uint32_t word) {
    char what[96];
    uint32_t rising = word & ~last_strobe_;
    // Updated before any early return, so a refused strobe is still used up and writing the same
    // word again reports nothing more.
    last_strobe_ = word;
    if (!(rising & (kStrobeWrite | kStrobeRead))) return;
    if (!direct_) {
        snprintf(what, sizeof what, "direct access strobe 0x%08x while direct access is off", word);
        b_.error(me() + what);
        return;
    }
    // The top four bits count banks from 1: 2 selects index 1, while 0 becomes -1 and is refused
    // below.
    int bank = static_cast<int>(word >> 28) - 1;
    if (bank < 0 || bank >= g_.banks) {
        snprintf(what, sizeof what, "direct access strobe 0x%08x names bank %d of %d (from 1)", word, bank + 1,
                 g_.banks);
        b_.error(me() + what);
        return;
    }
    uint8_t byte = (word >> 16) & 0xFF;
    if (rising & kStrobeWrite) {
        if ((word & kStrobeCommand) && (word & kStrobeAddress)) {
            snprintf(what, sizeof what, "direct access strobe 0x%08x latches a command and an address at once", word);
            b_.error(me() + what);
            return;
        }
        // Each chip call stands left of the && so that a refusal by one pad does not keep the
        // cycle from the pads after it. The refusals are gathered into one error per strobe.
        bool taken = true;
        for (int pad = 0; pad < g_.pads(); ++pad) {
            // A pad that does not answer is passed over, so it never counts as a refusal.
            if (!chip_answers(bank, pad)) continue;
            if (word & kStrobeCommand) taken = chip_command(bank, pad, byte) && taken;
            else if (word & kStrobeAddress) chip_address(bank, pad, byte);
            else taken = chip_write(bank, pad, byte) && taken;
        }
        if (!taken) {
            snprintf(what, sizeof what, "direct %s 0x%02x on bank %d is none the chips take",
                     (word & kStrobeCommand) ? "command" : "data write", byte, bank + 1);
            b_.error(me() + what);
        }
    }
    // Comes after the write, so a word raising both strobes reads what its own write cycle set up.
    if (rising & kStrobeRead) {
        uint32_t words[8] = {};
        // Four pads share a register, lowest pad in the lowest byte: pad 5 lands in bits 8-15 of
        // the second word. The buffer has room for 32 pads.
        for (int pad = 0; pad < g_.pads(); ++pad)
            words[pad / 4] |= uint32_t{chip_read(bank, pad)} << (8 * (pad % 4));
        // The register count rounds up: 6 pads fill two registers, with the upper two bytes of the
        // second zero.
        for (int i = 0; i < (g_.pads() + 3) / 4; ++i) b_.regs_.poke({p_, window::controller, kCtlDirectRead0 + 4u * i}, words[i]);
    }
}

uint8_t nand_engine::chip_status(int bank, int pad) const {
    if (!chip_answers(bank, pad)) return kStatusAbsent;
    if (array_->pad_protected(bank, pad)) return kStatusReady & ~kStatusNotProtected;
    return kStatusReady;
}

// Any command first drops the addresses, data and output of the one before, so an unfinished
// feature write is abandoned. A command value of 0 means nothing is pending, and data is then
// refused. The caller has checked bank and pad.
bool nand_engine::chip_command(int bank, int pad, uint8_t cmd) {
    chip &c = chips_[static_cast<size_t>(bank * g_.pads() + pad)];
    c.address.clear();
    c.data_in.clear();
    c.out.clear();
    c.out_at = 0;
    c.command = cmd;
    switch (cmd) {
        case kNandReadStatus: c.out = {chip_status(bank, pad)}; break;
        case kNandReset: c.command = 0; break;
        // The read-level mode pair of toggle parts: taken, and nothing in the model changes.
        case kNandReadLevelA:
        case kNandReadLevelB: c.command = 0; break;
        case kNandReadId:
        case kNandGetFeatures:
        case kNandSetFeatures: break;
        default: c.command = 0; return false;
    }
    return true;
}

// Only the first address cycle prepares output. Later ones are still recorded, and a second one
// makes chip_write refuse the feature data.
void nand_engine::chip_address(int bank, int pad, uint8_t a) {
    chip &c = chips_[static_cast<size_t>(bank * g_.pads() + pad)];
    c.address.push_back(a);
    if (c.address.size() != 1) return;
    if (c.command == kNandReadId) {
        // The identity, then zeros where a longer identity would go.
        c.out.assign(8, 0);
        if (a == kIdAddress) {
            std::array<uint8_t, 5> id = b_.identity(p_, bank, pad);
            std::copy(id.begin(), id.end(), c.out.begin());
        }
        c.out_at = 0;
    } else if (c.command == kNandGetFeatures) {
        std::array<uint8_t, 4> f = feature(bank, pad, a);
        c.out.assign(f.begin(), f.end());
        c.out_at = 0;
    }
}

// Takes data only for a feature write with exactly one address. The first three bytes just
// collect; the fourth stores all of them and ends the command, so a fifth is refused.
bool nand_engine::chip_write(int bank, int pad, uint8_t d) {
    chip &c = chips_[static_cast<size_t>(bank * g_.pads() + pad)];
    if (c.command != kNandSetFeatures || c.address.size() != 1) return false;
    c.data_in.push_back(d);
    if (c.data_in.size() == kFeatureBytes) {
        std::array<uint8_t, 4> f{};
        std::copy(c.data_in.begin(), c.data_in.end(), f.begin());
        // A stuck feature takes its bytes without an error and keeps its old value, which shows
        // only when it is read back.
        if (!array_->feature_stuck(bank, pad, c.address[0])) c.features[c.address[0]] = f;
        c.command = 0;
        c.data_in.clear();
    }
    return true;
}

uint8_t nand_engine::chip_read(int bank, int pad) {
    if (!chip_answers(bank, pad)) return kStatusAbsent;
    chip &c = chips_[static_cast<size_t>(bank * g_.pads() + pad)];
    // Status repeats for as long as it is read; other output runs out into zeros.
    if (c.command == kNandReadStatus) return chip_status(bank, pad);
    if (c.out_at < c.out.size()) return c.out[c.out_at++];
    return 0;
}

// ---- the NAND clock generator ----

void nand_engine::install_clock() {
    register_file &r = b_.regs_;
    auto at = [this](uint32_t reg) { return reg_addr{p_, window::controller, reg}; };
    r.on_write(at(kCtlDrpCommand), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        drp_command(v);
    });
    r.on_read(at(kCtlDrpStatus), [this](uint32_t &) { return drp_status(); });
    r.on_read(at(kCtlPowerClock), [this](uint32_t &stored) {
        // These bits are computed on each read and masked out of the stored word first, so a value
        // software wrote cannot pass for a live state.
        uint32_t v = stored & ~(kPowerGood | kPowerGood2 | kNandClockLocked);
        if (b_.desc().power_good) v |= kPowerGood;
        if (b_.desc().power_good2) v |= kPowerGood2;
        if (drp_status() & kDrpLocked) v |= kNandClockLocked;
        return v;
    });
}

// The enable bit acts by level and holds the generator; the start bit acts by edge, one register
// access per rise. Enable is handled first, so one word may carry both.
void nand_engine::drp_command(uint32_t word) {
    bool start = (word & kDrpStart) != 0;
    bool rising = start && !drp_start_;
    drp_start_ = start;
    if (word & kDrpEnable) {
        drp_held_ = true;
        drp_released_ = false;
    } else if (drp_held_) {
        // Released: the generator runs up on its new settings and locks after a while.
        drp_held_ = false;
        drp_released_ = true;
        // Set only on the step from held to released; further words without enable do not restart
        // the lock time.
        released_usec_ = host_usec();
    }
    if (!rising) return;
    if (!(word & kDrpEnable)) {
        b_.error(me() + "clock configuration port started while not enabled");
        return;
    }
    // The mask wraps the address into the register array, which needs kDrpAddresses to be a power
    // of two.
    uint32_t addr = (word >> 16) & (kDrpAddresses - 1);
    if (word & kDrpWrite) drp_[addr] = word & 0xFFFF;
    // A write also returns its new value as the data.
    drp_data_ = drp_[addr];
    drp_ready_ = true;
}

uint32_t nand_engine::drp_status() {
    uint32_t v = drp_data_ & 0xFFFF;
    if (drp_ready_) v |= kDrpReady;
    // A generator never held counts as locked at once, if the board's clock locks at all. After a
    // release at 1000 with a lock time of 100, it reads locked from 1100 on.
    bool locked = !drp_held_ && b_.desc().clock_locks &&
                  (!drp_released_ || host_usec() - released_usec_ >= b_.desc().clock_lock_usec);
    if (locked) v |= kDrpLocked;
    return v;
}

}  // namespace qtxboard
