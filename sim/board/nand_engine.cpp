#include "board/nand_engine.h"

#include <stdexcept>

#include "board/board.h"

namespace qtxboard {

nand_engine::nand_engine(board &b, int pipeline) : b_(b), p_(pipeline), g_(b.desc().nand) {
    std::string file;
    if (!b.desc().state_dir.empty()) file = b.desc().state_dir + "/nand" + std::to_string(pipeline) + ".bin";
    array_ = std::make_unique<nand_array>(g_, file);
    banks_.resize(static_cast<size_t>(g_.banks));
    chips_.resize(static_cast<size_t>(g_.banks * g_.pads()));
    pagereg_.assign(static_cast<size_t>(g_.banks * g_.planes * g_.pads()), std::vector<uint8_t>(g_.raw_bytes(), 0xFF));
}

void nand_engine::install() {
    install_bank_engine();
    install_direct();
    install_clock();
}

std::vector<uint8_t> &nand_engine::page_register(int bank, int plane, int pad) {
    if (bank < 0 || bank >= g_.banks || plane < 0 || plane >= g_.planes || pad < 0 || pad >= g_.pads())
        throw std::out_of_range("no such chip");
    return pagereg_[static_cast<size_t>((bank * g_.planes + plane) * g_.pads() + pad)];
}

}  // namespace qtxboard
