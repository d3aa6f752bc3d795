// Model boards of the NAND part the channel tests and the media-path benchmark use.
#pragma once
#include <array>
#include <cstdint>

#include "board/board.h"

namespace chanboard {

constexpr std::array<uint8_t, 5> kMicron4k{0x2c, 0x68, 0x01, 0xa6, 0x89};

// `banks` banks of `data_pads` data pads and `parity` parity pads, two planes of 4096 + 224-byte
// pages, 128 pages to a block, 16 blocks: what that part's identity describes.
inline qtxboard::board_desc model_board(int banks, int data_pads, int parity = 1) {
    qtxboard::board_desc d;
    d.nand.banks = banks;
    d.nand.planes = 2;
    d.nand.data_pads = data_pads;
    d.nand.parity_pads = parity;
    d.nand.blocks = 16;
    d.nand.page_bits = 7;
    d.nand.page_bytes = 4096;
    d.nand.spare_bytes = 224;
    d.identity = kMicron4k;
    return d;
}

// Eight single-plane banks of `data_pads` data pads and a parity pad, 16 pages of 2048 + 64 bytes
// to a block: the layout the channel tests build by hand (chantest::Layout's default).
inline qtxboard::board_desc layout_board(int data_pads = 8) {
    qtxboard::board_desc d;
    d.nand.banks = 8;
    d.nand.planes = 1;
    d.nand.data_pads = data_pads;
    d.nand.parity_pads = 1;
    d.nand.blocks = 16;
    d.nand.page_bits = 4;
    d.nand.page_bytes = 2048;
    d.nand.spare_bytes = 64;
    return d;
}

}  // namespace chanboard
