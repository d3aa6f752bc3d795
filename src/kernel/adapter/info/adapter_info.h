// The adapter's info directory: one per registered pipeline outside minimal mode, named after the
// device under the adapter layer's "pellark" directory. Its read-only nodes show the pipeline's
// data-path and ECC counters, firmware revision, bus identity, a board summary, the FPGA upset
// counters, request-pool and memory figures, the interrupt number and, on a board with a power
// monitor, its readings.
#pragma once
#include "devkit/types.h"

struct nexora_nand_device;
struct kqtx_info_data;

// Creates the directory and its nodes: 0 or the error of a directory's creation (the device's,
// "mem_stats" or "power_monitor"), -ENOENT without the layer's directory; a leaf that cannot be
// made is left out. What was made before a failure stays until the teardown.
QTX_API int qtx_adapter_info_create(nexora_nand_device *dev);
// Removes "power_monitor" and "mem_stats" when present, then the directory with the rest: 0.
QTX_API int pellark_proc_teardown(nexora_nand_device *dev);

// The board summary as "board_info" shows it.
QTX_API void qtx_adapter_board_summary(nexora_nand_device *dev, kqtx_info_data *out);
