// What a board bring-up stores in a pipeline's channel before its initialisation, for a model
// board: the module configuration, the block count, the power-cut capability and the part's
// options that the manufacturing record and the tunables would give. Shared by the channel tests
// and the media-path benchmark, so it depends on nothing of the test framework.
#pragma once
#include "channel/bringup.h"
#include "channel/ident.h"
#include "channel/geom.h"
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

// The geometry a log is laid over on a model board: LEBs of `leb_pages` pages, each LEB's
// information reset, and the reserve figures a probe stores.
inline void store_geometry(nexora_channel *c, u32 leb_pages) {
    qtx_chan_geom &g = c->geom;
    g.block_num_pages = leb_pages;
    g.block_max_bytes = (u64)g.page_size * leb_pages;
    for (u32 l = 0; l < g.num_erase_blocks; l++) qtx_chan_leb_info_reset(c, static_cast<u16>(l));
    g.reduced_write_margin = 300;
    g.readonly_margin = 100;
    g.warning_threshold = 1000;
    g.raw_allowance = 200;
}

}  // namespace chanboard
