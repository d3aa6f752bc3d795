// The module's parameters: set by the module loader from "name=value" texts before init_module
// runs, read from then on by the part of the driver each one configures. The configuration
// registry mirrors most of them and may change them while the module runs.
#pragma once
#include "devkit/types.h"
#include "host/module.h"

// Buffer of a string parameter, terminating zero included.
#define QTX_PARAM_STRING_LEN 4224

// In the order of the module's parameter table.
QTX_API int use_workqueue;
QTX_API int numa_node_forced_local;
QTX_API int scsi_queue_depth;
QTX_API int disable_msi;
QTX_API int qtx_dev_optimal_blk_size;
QTX_API char preallocate_memory[QTX_PARAM_STRING_LEN];
QTX_API char include_devices[QTX_PARAM_STRING_LEN];
QTX_API int disable_groomer;
QTX_API int compaction_timeout_ms;
QTX_API char external_power_override[QTX_PARAM_STRING_LEN];
QTX_API int auto_attach;
QTX_API int force_minimal_mode;
QTX_API int read_pipe_depth;
QTX_API int global_slot_power_limit_mw;
QTX_API int max_requests;
QTX_API int force_soft_ecc;
QTX_API int max_md_blocks_per_device;
QTX_API int enable_discard;
QTX_API int make_assert_nonfatal;
QTX_API int groom_harder_threshold;
QTX_API int use_modules;
QTX_API int retire_on_psub;
QTX_API int auto_attach_cache;
QTX_API int pellark_load_midprom;
QTX_API int tintr_hw_wait;
QTX_API int expected_io_size;
QTX_API int rmap_memory_limit_MiB;
QTX_API int enable_ecc;
QTX_API int parallel_attach;
QTX_API char exclude_devices[QTX_PARAM_STRING_LEN];
QTX_API int preallocate_mb;
QTX_API int groomer_high_water_delta_hpcnt;
QTX_API int use_new_io_sched;
QTX_API int pellark_load_eb_map;
QTX_API int qtx_dev_wait_timeout_secs;
QTX_API int qtx_qos_enable;
QTX_API int enable_unmap;
QTX_API int capacity_warning_threshold;
QTX_API int rsort_memory_limit_MiB;
QTX_API int use_large_pcie_rx_buffer;
QTX_API int background_attach;
QTX_API int use_command_timeouts;
QTX_API int disable_scanner;
QTX_API int groomer_low_water_delta_hpcnt;
QTX_API int bypass_ecc;
QTX_API int disable_msix;
QTX_API int strict_sync;
QTX_API int heap_max;
QTX_API int heap_initial;

// The table the loader reads (exported under HOST_MODULE_PARAMS_SYMBOL and
// HOST_MODULE_PARAM_COUNT_SYMBOL).
#define QTX_MODULE_PARAM_COUNT 49
extern "C" const host_module_param qtx_module_params[QTX_MODULE_PARAM_COUNT];
extern "C" const u32 qtx_module_param_count;
