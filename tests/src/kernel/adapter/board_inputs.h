// What a board bring-up stores in a pipeline's channel before its initialisation, for a model
// board: the module configuration, the block count, the power-cut capability and the part's
// options that the manufacturing record and the tunables would give. Shared by the channel tests
// and the media-path benchmark, so it depends on nothing of the test framework.
#pragma once
#include "channel/bringup.h"
#include "channel/ident.h"
#include "channel/record.h"

namespace chanboard {

inline void board_inputs(nexora_channel *c, u32 two_plane_option, u32 block_count = 16) {
    c->board.module_config = 1;
    c->board.block_count = block_count;
    c->powercut_cap = 2;
    qtx_nand_ident &id = c->ident;
    id.slc_option = QTX_OPTION_NONE;
    id.two_plane_option = two_plane_option;
    id.two_plane_tunable = 1;
    id.page_buffer_bytes = 1u << 20;
    id.turbo_boost = QTX_OPTION_NONE;
    id.board_divider = QTX_OPTION_NONE;
    id.tune_period_ps = QTX_OPTION_NONE;
    id.tune_phase_ps = QTX_OPTION_NONE;
}

}  // namespace chanboard
