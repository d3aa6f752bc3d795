// The split of a board's pads into one or several virtual controllers, as its manufacturing
// records state it: the Controller section's capacities and endurance are per virtual
// controller, and field 24 holds the count when there are several. Rewriting the records takes
// effect when the board is next brought up.
#pragma once
#include "adapter/mid/mid.h"
#include "devkit/types.h"

struct nexora_channel;

// The master channel's pads.
struct qtx_vc_geometry {
    u32 data_pads;
    u32 parity_pads;
    u32 total_pads;
};

// 0 when the records were rewritten or already as asked; 1 when nothing could be done (a count
// that cannot divide the pads, no processor address, no memory, no location rewritten).
QTX_API int qtx_vc_configure(qtx_mid_pipeline *p, const qtx_vc_geometry *g, int multiple, u32 count);
QTX_API int qtx_virtual_controller_configure(nexora_channel *master, int multiple, u32 count);
