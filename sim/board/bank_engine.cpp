// The bank command engine. Ring entries write address cycles into a bank's FIFO and latch
// lengths, pad masks and staged rows; the bank command word is the trigger that runs an operation
// on the pads of its mask, all at once when the entry executes. A program is set up by its program
// word and runs when its marker has come and its page buffer is full (data_path.cpp). Each bank
// counts the commands it executed; a command with the report bit posts the count, and a command
// that failed on some pad posts its failure record first, so the host sees the failure before it
// sees the command done. A bank reports in command order: while a program waits for its data,
// the reports of the bank's later commands wait behind it.
#include <algorithm>
#include <cstdio>
#include <string>

#include "board/board.h"

namespace qtxboard {

namespace {
// The longest command, the two-plane read, takes 20 cycles, so the depth leaves room for three
// such addresses. address_cycle enforces it.
constexpr size_t kFifoDepth = 64;
// Counts keep 24 bits because finish posts them above an 8-bit code: a larger count shifted left
// by 8 would lose its top bits.
constexpr uint32_t kCountMask = 0xFFFFFF;
// A read's column: two address cycles, low byte first.
uint32_t column(const uint8_t *c) { return c[0] | (uint32_t{c[1]} << 8); }
}  // namespace

std::string nand_engine::me() const { return "pipeline " + std::to_string(p_) + " NAND: "; }

uint32_t nand_engine::bank_count(int bank) const {
    if (bank < 0 || bank >= g_.banks) return 0;
    return banks_[bank].count & kCountMask;
}

// Tells whether a present chip drives its pads under the current wiring setup. Without the
// four-bank wiring, or while its configuration bit is clear, each present chip answers. The bit is
// peeked at each call, so a change takes effect at once.
bool nand_engine::chip_answers(int bank, int pad) const {
    if (array_->pad_absent(bank, pad)) return false;
    if (!b_.desc().four_bank_wiring) return true;
    if (!(b_.regs_.peek({p_, window::controller, kCtlBankConfig}) & kBankConfigFourBank)) return true;
    // Modules wired for four banks reach every second bank with two pads of each five.
    int lane = pad % 5;
    // Even banks own lanes 0 and 1, odd banks lanes 2 and 3, and lane 4 answers on neither. On
    // bank 1, pad 7 is lane 2 and answers, while pad 5 is lane 0 and does not.
    return bank % 2 == 0 ? (lane == 0 || lane == 1) : (lane == 2 || lane == 3);
}

// One register bit enables four pads: pad 9 is ruled by bit 2. Pads past the 32 groups the
// register can name count as enabled, which also keeps the shift below the width of the word.
bool nand_engine::pad_enabled(int pad) const {
    const uint32_t groups = b_.regs_.peek({p_, window::controller, kCtlPadGroups});
    return pad / 4 >= 32 || (groups >> (pad / 4) & 1u);
}

std::vector<uint8_t> nand_engine::equalisation(int bank) const {
    if (bank < 0 || bank >= g_.banks) return {};
    return banks_[bank].equalisation;
}

void nand_engine::install_bank_engine() {
    register_file &r = b_.regs_;
    auto at = [this](uint32_t reg) { return reg_addr{p_, window::controller, reg}; };
    // All 16 bank addresses get a handler even on a smaller board, so that a write for a bank it
    // lacks reaches address_cycle and is reported there. The bank is captured by value because the
    // loop variable is gone when the handler runs.
    for (int bank = 0; bank < 16; ++bank)
        r.on_write(at(kCtlAddrCycle0 + kCtlAddrCycleStride * bank), [this, bank](uint32_t v, uint32_t &stored) {
            stored = v;
            address_cycle(bank, v);
        });
    r.on_write(at(kCtlBankCommand), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        bank_command(v);
    });
    r.on_write(at(kCtlProgramMarker), [this](uint32_t v, uint32_t &stored) {
        stored = v;
        program_marker(v);
    });
}

// Queues one address byte for the bank's next command. Nothing is decoded here, since only the
// command word tells how many cycles make up a column or a row.
void nand_engine::address_cycle(int bank, uint32_t value) {
    uint8_t byte = value & 0xFF;
    char what[96];
    // The same byte must stand in all four lanes, as 0x3A3A3A3A does for byte 0x3A. A mismatch is
    // reported, but the low byte is still queued, so the cycle count stays what the command
    // expects.
    if (value != byte * 0x01010101u) {
        snprintf(what, sizeof what, "address cycle 0x%08x of bank %d differs between byte lanes", value, bank);
        b_.error(me() + what);
    }
    if (bank >= g_.banks) {
        snprintf(what, sizeof what, "address cycle for bank %d of a board with %d banks", bank, g_.banks);
        b_.error(me() + what);
        return;
    }
    bank_state &s = banks_[bank];
    // A full FIFO refuses the new byte and keeps the older ones, whose order and position decide
    // their meaning.
    if (s.cycles.size() >= kFifoDepth) {
        b_.error(me() + "address cycle FIFO of bank " + std::to_string(bank) + " overflows");
        return;
    }
    s.cycles.push_back(byte);
}

// Moves exactly n cycles to the caller or none: on a short FIFO, out is left untouched and the
// caller must not decode it.
bool nand_engine::take(int bank, size_t n, uint8_t *out, const char *what) {
    bank_state &s = banks_[bank];
    if (s.cycles.size() < n) {
        b_.error(me() + what + " on bank " + std::to_string(bank) + " with " + std::to_string(s.cycles.size()) +
                 " address cycles, needs " + std::to_string(n));
        // The stray cycles are dropped, or the bank's next command would take them for the start
        // of its own address.
        s.cycles.clear();
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        out[i] = s.cycles.front();
        s.cycles.pop_front();
    }
    return true;
}

// Splits three address cycles, low byte first, into page, plane and block. Failures are reported
// here, so callers only test ok; the early return relies on a default row not being ok.
nand_engine::row nand_engine::decode_row(int bank, const uint8_t *c) const {
    uint32_t r = c[0] | (uint32_t{c[1]} << 8) | (uint32_t{c[2]} << 16);
    row out;
    // The chip-select bit picks the chips of the upper banks; a row without it (or with it on a
    // lower bank) would reach the chips of another bank.
    if (uint32_t cs = b_.desc().chip_select_bit) {
        bool upper = bank >= b_.desc().chip_select_from;
        if (((r & cs) != 0) != upper) {
            char what[160];
            snprintf(what, sizeof what, "row address 0x%06x of bank %d %s the chip-select bit 0x%06x (banks from %d carry it)",
                     r, bank, upper ? "lacks" : "carries", cs, b_.desc().chip_select_from);
            b_.error(me() + what);
            return out;
        }
        // With its check done, the select bit must go, or it would be counted into the block
        // number below.
        r &= ~cs;
    }
    // The mask needs a page count that is a power of two and agrees with page_bits. With 8 page
    // bits and two planes, row 0x000305 is page 5 and chip block 3, which gives plane 1, block 1:
    // neighbouring chip blocks alternate between planes.
    out.page = static_cast<int>(r & static_cast<uint32_t>(g_.pages() - 1));
    uint32_t chip_block = r >> g_.page_bits;
    out.plane = static_cast<int>(chip_block % static_cast<uint32_t>(g_.planes));
    out.block = static_cast<int>(chip_block / static_cast<uint32_t>(g_.planes));
    out.ok = out.block < g_.blocks;
    if (!out.ok) {
        char what[96];
        snprintf(what, sizeof what, "row address 0x%06x names block %d of %d", r, out.block, g_.blocks);
        b_.error(me() + what);
    }
    return out;
}

// Rounds the pads up to a multiple of four, so 10 pads take 12 bytes. The failure record packs
// four status bytes to a word, and this keeps it from reading past the end or mixing planes in one
// word.
size_t nand_engine::plane_stride(int pads) { return static_cast<size_t>((pads + 3) & ~3); }

// Gives the chip status byte for an array result. Results without a case of their own, a reprogram
// among them, read as ready with the fail bit set.
uint8_t nand_engine::status_of(nand_result r) {
    switch (r) {
        case nand_result::ok: return kStatusReady;
        case nand_result::absent: return kStatusAbsent;
        case nand_result::protected_: return kStatusReady & ~kStatusNotProtected;
        default: return kStatusReady | kStatusFail;
    }
}

// Asks the board whether an operation may touch the array. On false the caller must leave the
// array alone and not call op_ends; on true it must call op_ends afterwards, since that is where a
// cut falling inside the operation takes the power down.
bool nand_engine::op_begins() {
    switch (b_.nand_op_begins(p_)) {
        case board::op_fate::gone: return false;
        case board::op_fate::run: return true;
        case board::op_fate::torn: break;
    }
    cut_inside_ = true;
    // The flush's hold-up carries an operation under way to its end.
    tear_ = !flush_armed();
    return true;
}

// Closes what op_begins opened. Callers pass page -1 for an erase, which has no page.
void nand_engine::op_ends(power_state::op_kind kind, int bank, int block, int page) {
    b_.nand_op_ended(kind, p_, bank, block, page);
    if (!cut_inside_) return;
    power_state u;
    u.under_way = kind;
    u.torn = tear_;
    u.pipeline = p_;
    u.bank = bank;
    u.block = block;
    u.page = page;
    // Cleared after the record has taken the tear and before power is lost, so the next operation
    // does not start as a torn one.
    cut_inside_ = tear_ = false;
    b_.lose_power(u);
}

bool nand_engine::flush_armed() const {
    return b_.regs_.peek({p_, window::controller, kCtlPowercutEnable}) == kPowercutArmed;
}

bool nand_engine::torn_page(const uint8_t *raw, std::vector<uint8_t> &out) const {
    return torn_program(b_.cut_, raw, g_.raw_bytes(), out);
}

// Builds the bytes a program cut short leaves in the page. It returns false when nothing of the
// page was written, and the caller then skips the array program altogether instead of programming
// a page of 0xFF.
bool torn_program(const power_cut &c, const uint8_t *raw, uint32_t n, std::vector<uint8_t> &out) {
    out.assign(raw, raw + n);
    if (c.program == program_tear::uncorrectable) {
        for (uint8_t &v : out) v = nand_array::garbled(v);
        return true;
    }
    // A negative prefix means half the page, and a longer one than the page is capped: with 1000
    // bytes, -1 keeps 500 and 1500 keeps 1000. The rest reads 0xFF, as erased cells do.
    const uint32_t keep = c.prefix_bytes < 0 ? n / 2 : std::min<uint32_t>(static_cast<uint32_t>(c.prefix_bytes), n);
    std::fill(out.begin() + keep, out.end(), 0xFF);
    return keep > 0;
}

// Erases one block on each pad of the mask and writes the outcome into the plane's half of the
// status, chosen by slot. Pads outside the mask keep the status the caller preset. The mask has 32
// bits, so the shifts need at most 32 pads.
void nand_engine::erase(int bank, const row &r, uint32_t mask, int slot, std::vector<uint8_t> &status) {
    const power_cut &c = b_.cut_;
    const int erased = c.erased_pages < 0 ? g_.pages() / 2 : c.erased_pages;
    for (int pad = 0; pad < g_.pads(); ++pad) {
        if (!(mask & (1u << pad))) continue;
        if (!pad_enabled(pad)) {
            // A disabled group takes nothing and reports done.
            status[slot * plane_stride(g_.pads()) + pad] = status_of(nand_result::ok);
            continue;
        }
        // Recorded before the array gives its result, so a torn or failing erase is recorded as
        // well.
        if (b_.recording_) b_.nand_changed({true, p_, bank, r.plane, pad, r.block, 0, false, {}});
        nand_result res = tear_ ? array_->erase_torn(bank, r.plane, pad, r.block, c.erase == erase_tear::uncorrectable, erased)
                                : array_->erase(bank, r.plane, pad, r.block);
        status[slot * plane_stride(g_.pads()) + pad] = status_of(res);
    }
    // Wear is counted once for the block of the bank and plane, not per pad and whatever the pads
    // returned.
    wear_.erased(bank, r.plane, r.block);
}

// Writes each masked pad's chip register to the page, then empties that register. The registers
// must hold the data before the call.
void nand_engine::program(int bank, const row &r, uint32_t mask, int slot, std::vector<uint8_t> &status) {
    for (int pad = 0; pad < g_.pads(); ++pad) {
        if (!(mask & (1u << pad))) continue;
        chip_reg &reg = chip_register(bank, r.plane, pad);
        std::vector<uint8_t> torn;
        nand_result res = nand_result::ok;
        // A disabled group takes nothing and reports done.
        if (pad_enabled(pad)) {
            // The record holds the full register even when a tear lets only part of it, or none,
            // reach the array.
            if (b_.recording_) b_.nand_changed({false, p_, bank, r.plane, pad, r.block, r.page, false, reg.raw});
            // A torn program that leaves nothing in the page skips the array call and keeps the
            // preset ok result.
            if (!tear_) res = array_->program(bank, r.plane, pad, r.block, r.page, reg.raw.data());
            else if (torn_page(reg.raw.data(), torn)) res = array_->program(bank, r.plane, pad, r.block, r.page, torn.data());
        }
        if (res == nand_result::reprogram) {
            char what[128];
            snprintf(what, sizeof what, "program of bank %d plane %d pad %d block %d page %d, programmed since its erase",
                     bank, r.plane, pad, r.block, r.page);
            b_.error(me() + what);
        }
        status[slot * plane_stride(g_.pads()) + pad] = status_of(res);
        // The enable test is repeated because a disabled pad also carries an ok result, yet
        // nothing was written there.
        if (res == nand_result::ok && pad_enabled(pad)) wear_.programmed(bank, r.plane, r.block, media_wall_seconds());
        // The register is emptied after a failed program too. Otherwise a later program without
        // new data would write this page again, and a filled flag left set would make
        // program_marker take it for staged data.
        reg.raw.assign(reg.raw.size(), 0xFF);
        reg.stored = reg.raw;
        reg.parity = reg.filled = false;
    }
}

// Loads the masked pads' chip registers from the array. Nothing is sent to the host here: transfer
// does that from the registers, which is why a later column change can do without a new read.
void nand_engine::read(int bank, const row &r, uint32_t mask, int slot, std::vector<uint8_t> &status) {
    for (int pad = 0; pad < g_.pads(); ++pad) {
        if (!(mask & (1u << pad))) continue;
        chip_reg &reg = chip_register(bank, r.plane, pad);
        // Two copies are kept: raw is what the read delivered, stored is what the array holds, so
        // the two can be compared later.
        nand_result res = array_->read(bank, r.plane, pad, r.block, r.page, reg.raw.data());
        // Nothing drives the bus of an absent chip; what it should have given is what is stored.
        if (res == nand_result::absent) reg.raw.assign(reg.raw.size(), 0x00);
        array_->read_stored(bank, r.plane, pad, r.block, r.page, reg.stored.data(), &reg.parity);
        // The read has replaced whatever a test loaded, so program_marker must no longer see this
        // register as filled.
        reg.filled = false;
        // A read reports no chip status: what went wrong shows in its data (ECC, parity).
        (void)status;
        (void)slot;
    }
    wear_.page_read(bank, r.plane, r.block);
    // Remembered for a column change, which brings no row of its own. After a two-plane read the
    // last plane is 1, as plane 1 is read second.
    banks_[bank].last_read[slot] = r;
    banks_[bank].last_plane = slot;
}

// Ends a command's execution. Its report goes out at once unless something is already queued on
// the bank, in which case it joins the back even if that entry is ready, or it would overtake it.
void nand_engine::complete(int bank, bool report, const std::vector<uint8_t> &status, bool restart) {
    bank_done d;
    d.report = report;
    d.restart = restart;
    d.status = status;
    bank_state &s = banks_[bank];
    if (!s.waiting.empty()) {
        s.waiting.push_back(std::move(d));
        return;
    }
    finish(bank, d);
}

// Sends the reports that have become free, stopping at the first entry not ready. With a waiting
// program followed by a read and an erase, nothing goes out until the program is ready; then all
// three go, in that order.
void nand_engine::drain_bank(int bank) {
    bank_state &s = banks_[bank];
    while (!s.waiting.empty() && s.waiting.front().ready) {
        bank_done d = std::move(s.waiting.front());
        s.waiting.pop_front();
        finish(bank, d);
    }
}

// Counts and posts one command. The count moves here and not at execution, so a command held
// behind a program gets the number of its place in the order.
void nand_engine::finish(int bank, const bank_done &d) {
    bank_state &s = banks_[bank];
    // A reset zeroes the count and is then counted itself, so the bank stands at 1 after it.
    if (d.restart) s.count = 0;
    // The count wraps from 0xFFFFFF to 0, so a host comparing counts has to allow for the wrap.
    s.count = (s.count + 1) & kCountMask;
    bool failed = false;
    // A pad passes if it is ready, with or without bit 0x20; any other value makes the whole
    // command fail. An empty status cannot fail.
    for (uint8_t st : d.status) failed = failed || (st != kStatusReady && st != (kStatusReady & ~0x20));
    pipeline_model &pl = b_.pl(p_);
    if (failed) {
        // The record is the count followed by one word per four pads, the lowest pad in the low
        // byte. With 20 pads, two planes give 40 status bytes, so the record has 11 words.
        std::vector<uint32_t> record{s.count};
        for (size_t i = 0; i < d.status.size(); i += 4)
            record.push_back(d.status[i] | (uint32_t{d.status[i + 1]} << 8) | (uint32_t{d.status[i + 2]} << 16) |
                             (uint32_t{d.status[i + 3]} << 24));
        pl.post(kCodeCmdFailure0 + static_cast<uint32_t>(bank), &record);
    }
    // The code sits in the low byte and the count above it: count 5 adds 0x500.
    if (d.report) pl.post((kCodeBankCount0 + static_cast<uint32_t>(bank)) | (s.count << 8), nullptr);
}

// The top four bits of the word name the bank and the low four the operation. A known operation
// that fails on its addresses still reaches complete and is counted, so the host's count stays in
// step; a bad bank or an unknown operation is not counted.
void nand_engine::bank_command(uint32_t word) {
    int bank = static_cast<int>(word >> 28);
    uint32_t op = word & 0xF;
    bool report = (word & kBankReport) != 0;
    char what[96];
    if (bank >= g_.banks) {
        snprintf(what, sizeof what, "bank command 0x%08x for bank %d of a board with %d banks", word, bank, g_.banks);
        b_.error(me() + what);
        return;
    }
    auto reg = [this](uint32_t at) { return b_.regs_.peek({p_, window::controller, at}); };
    bank_state &s = banks_[bank];
    // Both planes start as ready, so pads outside the mask and operations that set no status do
    // not raise a failure record.
    std::vector<uint8_t> status(plane_stride(g_.pads()) * 2, kStatusReady);
    uint8_t c[20] = {};
    bool restart = false;
    switch (op) {
        case kBankOpRead:
        case kBankOpRowColumnRead: {
            // Cycles 0 and 1 are the column, 2 to 4 the row. This order holds for each read that
            // carries a row.
            bool ok = take(bank, 5, c, "page read");
            row r = ok ? decode_row(bank, c + 2) : row{};
            // The plain read uses the common mask on either plane, while the row-and-column read
            // has a separate mask for plane 0.
            uint32_t mask = reg(op == kBankOpRead ? kCtlMask : (r.plane ? kCtlMask : kCtlMaskPlane0));
            if (r.ok) read(bank, r, mask, r.plane, status);
            // Called for a bad row too, with ok false, because the spans staged for this read have
            // to go with it and not be left for the next one.
            transfer(bank, word, {{r, mask, column(c)}}, r.ok);
            break;
        }
        case kBankOpColumnRead: {
            // Column only: the page registers already hold the page; with a row, read it anew.
            auto mask_of = [&](const row &r) { return reg(g_.planes == 2 && r.plane == 0 ? kCtlMaskPlane0 : kCtlMask); };
            // The number of queued cycles picks the form: exactly two is a column change within
            // the page already read. Any other number is treated as a full address of five, and
            // take reports it if it is too short.
            if (s.cycles.size() == 2) {
                take(bank, 2, c, "column change");
                const row &r = s.last_read[s.last_plane];
                // Without staged spans there is nothing to transfer, so a column change before any
                // read is then no error.
                if (!r.ok && !read_spans_.empty())
                    b_.error(me() + "column change on bank " + std::to_string(bank) + " before any page read");
                transfer(bank, word, {{r, mask_of(r), column(c)}}, r.ok);
            } else {
                bool ok = take(bank, 5, c, "cached read");
                row r = ok ? decode_row(bank, c + 2) : row{};
                if (r.ok) read(bank, r, mask_of(r), r.plane, status);
                transfer(bank, word, {{r, mask_of(r), column(c)}}, r.ok);
            }
            break;
        }
        case kBankOpTwoPlaneRead: {
            if (g_.planes != 2) {
                b_.error(me() + "two-plane read on a single-plane array");
                s.cycles.clear();
                break;
            }
            // Column and row of each plane, sent twice.
            if (!take(bank, 20, c, "two-plane read")) {
                // The spans of the planes it would have transferred go with it.
                std::vector<plane_read> planes;
                // The lengths choose the planes just as on the good path below, so the same number
                // of planes is handed over.
                if (reg(kCtlReadLength0)) planes.push_back({row{}, 0, 0});
                if (reg(kCtlReadLength1)) planes.push_back({row{}, 0, 0});
                if (!planes.empty()) transfer(bank, word, planes, false);
                break;
            }
            // Each copy is ten cycles: column and row of plane 0, then column and row of plane 1.
            // Only the first copy is decoded.
            if (!std::equal(c, c + 10, c + 10)) b_.error(me() + "two-plane read repeats different addresses");
            row a = decode_row(bank, c + 2), bb = decode_row(bank, c + 7);
            // Both planes must read the same page number, but their blocks may differ.
            bool pair = a.ok && bb.ok && a.plane == 0 && bb.plane == 1 && a.page == bb.page;
            if (a.ok && bb.ok && !pair) b_.error(me() + "two-plane read of rows that are not one page of both planes");
            // Each valid row is read even when the two do not pair, so the registers are loaded;
            // the transfer then gets ok false.
            if (a.ok) read(bank, a, reg(kCtlMaskPlane0), 0, status);
            if (bb.ok) read(bank, bb, reg(kCtlMask), 1, status);
            // The planes that transfer are those given a length.
            std::vector<plane_read> planes;
            if (reg(kCtlReadLength0)) planes.push_back({a, reg(kCtlMaskPlane0), column(c)});
            if (reg(kCtlReadLength1)) planes.push_back({bb, reg(kCtlMask), column(c + 5)});
            transfer(bank, word, planes, pair);
            break;
        }
        case kBankOpErase: {
            // Leaving the switch here still runs the closing steps, so the failed erase is
            // counted.
            if (!take(bank, 3, c, "erase")) break;
            row r = decode_row(bank, c);
            // The row is tested first, so a bad one never counts as an operation begun, which
            // would need a matching op_ends.
            if (r.ok && op_begins()) {
                erase(bank, r, reg(kCtlMask), 0, status);
                op_ends(power_state::erase, bank, r.block, -1);
            }
            break;
        }
        case kBankOpEraseTwoPlanes: {
            if (g_.planes != 2) {
                b_.error(me() + "two-plane erase on a single-plane array");
                s.cycles.clear();
                break;
            }
            if (!take(bank, 6, c, "two-plane erase")) break;
            row a = decode_row(bank, c), bb = decode_row(bank, c + 3);
            if (a.ok && bb.ok && (a.plane != 0 || bb.plane != 1 || a.block != bb.block))
                b_.error(me() + "two-plane erase of rows that are not one block of both planes");
            // One begin and one end span both planes, so a power cut tears both or neither. A
            // mismatched pair is only reported: each valid row is still erased.
            if ((a.ok || bb.ok) && op_begins()) {
                if (a.ok) erase(bank, a, reg(kCtlMaskPlane0), 0, status);
                if (bb.ok) erase(bank, bb, reg(kCtlMask), 1, status);
                op_ends(power_state::erase, bank, a.ok ? a.block : bb.block, -1);
            }
            break;
        }
        // Reports queued behind a program are kept. The restart travels with this command's own
        // report, so the count is zeroed only when the earlier commands have been counted.
        case kBankOpReset: {
            s.cycles.clear();
            restart = true;
            // A column change after the reset has no page to work on until a new read.
            s.last_read[0] = s.last_read[1] = row{};
            uint32_t mask = reg(kCtlMask);
            for (int pad = 0; pad < g_.pads(); ++pad) {
                // Pending output is dropped on all pads of the bank. The mask only decides which
                // silent pads are reported absent.
                chips_[static_cast<size_t>(bank * g_.pads() + pad)].out.clear();
                if ((mask & (1u << pad)) && !chip_answers(bank, pad)) status[pad] = kStatusAbsent;
            }
            break;
        }
        // Touches no chip, but is counted and can report, which lets the host learn that the bank
        // has come this far.
        case kBankOpSequencePoint:
            break;
        case kBankOpEqualise: {
            // The cycles that precede a load (the page's row) only position the chips.
            s.cycles.clear();
            // The staged values carry the bank they are meant for. A mismatch is reported, and
            // they are loaded on the commanded bank all the same.
            uint32_t eq_bank = reg(kCtlEqualiseBank);
            if (eq_bank != static_cast<uint32_t>(bank)) {
                snprintf(what, sizeof what, "equalisation values staged for bank %u loaded on bank %d", eq_bank, bank);
                b_.error(me() + what);
            }
            // Each register holds the bytes of four pads: pad 6 is read from the register at
            // offset 4, shifted right by 16.
            s.equalisation.assign(static_cast<size_t>(g_.pads()), 0);
            for (int pad = 0; pad < g_.pads(); ++pad)
                s.equalisation[pad] = (reg(kCtlEqualiseValues + 4u * (pad / 4)) >> (8 * (pad % 4))) & 0xFF;
            break;
        }
        default:
            // The cycles are dropped because their length is unknown, and the return skips
            // complete, so the bank's count does not move.
            snprintf(what, sizeof what, "bank command 0x%08x: operation %u is none the engine knows", word, op);
            b_.error(me() + what);
            s.cycles.clear();
            return;
    }
    // Each command must use up its cycles. Leftovers would shift the next command's address, so
    // they are reported and removed.
    if (!s.cycles.empty()) {
        snprintf(what, sizeof what, "bank command 0x%08x leaves %zu address cycles in bank %d's FIFO", word,
                 s.cycles.size(), bank);
        b_.error(me() + what);
        s.cycles.clear();
    }
    complete(bank, report, status, restart);
}

// Releases the oldest program set up and not yet marked. The marker names no bank, so markers must
// come in the order in which the programs were set up.
void nand_engine::program_marker(uint32_t value) {
    char what[96];
    if (value != kProgramMarker) {
        snprintf(what, sizeof what, "program marker %u (the marker is %u)", value, kProgramMarker);
        b_.error(me() + what);
        return;
    }
    // Jobs already marked may still be in the list waiting for data, so the search passes over
    // them.
    program_job *j = nullptr;
    for (program_job &k : jobs_)
        if (!k.marked) {
            j = &k;
            break;
        }
    if (!j) {
        b_.error(me() + "program marker with no program set up");
        return;
    }
    j->marked = true;
    // A page whose data has not begun to come while a test loaded its chips' page registers is
    // programmed from those, as a page register program is.
    if (!j->spans.empty() && j->data.empty()) {
        bool filled = false;
        for (int plane = 0; plane < j->planes; ++plane)
            for (int pad = 0; pad < g_.pads(); ++pad)
                if ((j->masks[plane] & (1u << pad)) && j->rows[plane].ok &&
                    chip_register(j->bank, j->rows[plane].plane, pad).filled)
                    filled = true;
        // One filled register among the masked pads is enough. Dropping the spans means the job no
        // longer expects host data.
        if (filled) j->spans.clear();
    }
    if (job_ready(*j)) {
        commit(j->id);
        return;
    }
    // The bank's later commands report after this program.
    j->waits = true;
    // This entry holds the program's place in the bank's queue, with the job id to tie the two
    // together. While it is not ready, complete queues later commands behind it and drain_bank
    // stops at it.
    bank_done d;
    d.ready = false;
    d.report = (j->word & kBankReport) != 0;
    d.job = j->id;
    banks_[j->bank].waiting.push_back(std::move(d));
}

}  // namespace qtxboard
