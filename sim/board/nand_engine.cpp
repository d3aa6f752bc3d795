/*
 * Builds the NAND side of one pipeline from the board description: the array with its backing
 * paths, an erased page register for every bank, plane and pad, and a BCH code when the ECC engine
 * corrects. install() then attaches the register behaviour; its hook captures this object, so the
 * engine must outlive it. Access to the page registers goes through one range-checked lookup.
 */
#include "board/nand_engine.h"

#include <stdexcept>

#include "board/board.h"

namespace qtxboard {

nand_engine::nand_engine(board &b, int pipeline) : b_(b), p_(pipeline), g_(b.desc().nand), wear_(g_) {
    const std::string name = "/nand" + std::to_string(pipeline) + ".bin";
    std::string file, base;
    // Each path stays empty when its directory is unset, independently of the other.
    if (!b.desc().state_dir.empty()) file = b.desc().state_dir + name;
    if (!b.desc().base_state_dir.empty()) base = b.desc().base_state_dir + name;
    array_ = std::make_unique<nand_array>(g_, file, base);
    banks_.resize(static_cast<size_t>(g_.banks));
    chips_.resize(static_cast<size_t>(g_.banks * g_.pads()));
    chip_reg erased;
    erased.raw.assign(g_.raw_bytes(), 0xFF);
    erased.stored = erased.raw;
    pagereg_.assign(static_cast<size_t>(g_.banks * g_.planes * g_.pads()), erased);
    const board_desc::ecc_engine &e = b.desc().ecc;
    chunk_ = chunk_geometry_of(e.data_bits, e.codeword_bits);
    // An engine without correction has no code; one whose polynomial is no field has none either,
    // and says so when a chunk needs it.
    if (e.t && e.codeword_bits > e.data_bits) {
        try {
            bch_ = std::make_unique<bch_code>(e.polynomial, e.codeword_bits, e.t);
        } catch (const std::invalid_argument &) {
            bch_.reset();
        }
    }
}

void nand_engine::install() {
    b_.regs_.on_read(reg_addr{p_, window::controller, kCtlCardTemperature},
                     [this](uint32_t &) { return static_cast<uint32_t>(b_.temperature_c_); });
    install_bank_engine();
    install_data_path();
    install_direct();
    install_clock();
}

nand_engine::chip_reg &nand_engine::chip_register(int bank, int plane, int pad) {
    if (bank < 0 || bank >= g_.banks || plane < 0 || plane >= g_.planes || pad < 0 || pad >= g_.pads())
        throw std::out_of_range("no such chip");
    // Pads vary fastest, then planes, then banks: with 2 planes and 9 pads, bank 1, plane 0, pad 3
    // is entry (1 * 2 + 0) * 9 + 3 = 21.
    return pagereg_[static_cast<size_t>((bank * g_.planes + plane) * g_.pads() + pad)];
}

// The reference is live: writing through it changes raw alone, not stored, parity or filled.
std::vector<uint8_t> &nand_engine::page_register(int bank, int plane, int pad) {
    return chip_register(bank, plane, pad).raw;
}

void nand_engine::fill_page_register(int bank, int plane, int pad, const std::vector<uint8_t> &raw) {
    chip_reg &c = chip_register(bank, plane, pad);
    if (raw.size() != c.raw.size()) throw std::invalid_argument("a page register holds a raw page");
    c.raw = raw;
    c.stored = raw;
    c.parity = false;
    c.filled = true;
}

}  // namespace qtxboard
