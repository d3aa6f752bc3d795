// The NAND array a model board is plugged with when nothing else is asked for (hostsim's boards):
// a wiring and part the driver's channel knows, so that the board comes up with its channel
// running. The geometry's own defaults are a smaller array that the model's unit tests are
// written on; its five pads are not a pad configuration a channel takes.
#pragma once
#include "board/nand_array.h"

namespace qtxboard {

// Two banks of seven data pads and one parity pad (one module of eight pads), two planes of 16
// blocks of 128 pages of 4096 + 224 bytes: what the board's default READ ID answer describes.
inline nand_geometry model_nand() {
    nand_geometry g;
    g.banks = 2;
    g.planes = 2;
    g.data_pads = 7;
    g.parity_pads = 1;
    g.blocks = 4096;
    g.page_bits = 7;
    g.page_bytes = 4096;
    g.spare_bytes = 224;
    return g;
}

}  // namespace qtxboard
