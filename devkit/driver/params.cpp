// The module's parameters and the table through which the loader sets them. Once the module
// runs only the configuration registry changes them, so the loader offers none for writing.
#include "devkit/params.h"

// Defines the driver's tunables as plain globals with their defaults and binds each one to a name
// in a single table. The table holds addresses, so a value stored through it is the very variable
// the driver reads, with no getter or copy in between. Values meant to shape the load must be in
// place before init_module runs, since it tests several of them once on its way. A new parameter
// needs a global, a table entry and a matching QTX_MODULE_PARAM_COUNT.
int use_workqueue = 3;
int numa_node_forced_local = 0;
int scsi_queue_depth = 256;
int disable_msi = 0;
int qtx_dev_optimal_blk_size = 32768;
// Text parameters are fixed arrays rather than pointers, so the storage exists before anything is
// loaded and needs no freeing. The table passes the same length constant as the array bound;
// change both together.
char preallocate_memory[QTX_PARAM_STRING_LEN];
char include_devices[QTX_PARAM_STRING_LEN];
int disable_groomer = 0;
// In milliseconds: 600000 / 1000 / 60 gives ten minutes for compaction during shutdown.
int compaction_timeout_ms = 600000;
char external_power_override[QTX_PARAM_STRING_LEN];
// What the loader sets here is not final: init_module forces it to 0 when pellark_load_eb_map is
// 0, before any layer starts.
int auto_attach = 1;
int force_minimal_mode = 0;
int read_pipe_depth = 32;
// In milliwatts, so the default is 24.75 W, and it applies to every slot alike.
int global_slot_power_limit_mw = 24750;
int max_requests = 5000;
int force_soft_ecc = 0;
int max_md_blocks_per_device = 0;
int enable_discard = 1;
// Read by __kassert_fail at the moment an assertion fails. With 0 the host panics; with any other
// value the failure is printed with its statistics and a stack dump, and the call returns, so the
// code after the failed assertion keeps running.
int make_assert_nonfatal = 0;
int groom_harder_threshold = 5;
int use_modules = -1;
int retire_on_psub = 1;
int auto_attach_cache = 1;
int pellark_load_midprom = 1;
int tintr_hw_wait = 0;
int expected_io_size = 0;
// Counted in MiB so that the limit fits an int. The default is 3250585600 bytes, more than a
// signed 32-bit value holds, so convert it to bytes in 64-bit arithmetic.
int rmap_memory_limit_MiB = 3100;
int enable_ecc = 1;
int parallel_attach = 1;
char exclude_devices[QTX_PARAM_STRING_LEN];
int preallocate_mb = 0;
// In ten-thousandths: 160 / 10000 is 1.6 percent of the logical space, measured above the low
// watermark.
int groomer_high_water_delta_hpcnt = 160;
int use_new_io_sched = 1;
// Setting this to 0 also switches automatic attach off, because init_module then clears
// auto_attach.
int pellark_load_eb_map = 1;
int qtx_dev_wait_timeout_secs = 30;
int qtx_qos_enable = 0;
int enable_unmap = 0;
// In hundredths of a percent, so 1000 means warnings start once the reserve falls below 10
// percent.
int capacity_warning_threshold = 1000;
int rsort_memory_limit_MiB = 0;
int use_large_pcie_rx_buffer = 0;
// With 0, init_module blocks in qtx_auto_attach_wait after the whole chain is up and before it
// returns to the loader; any other value lets the load finish without that wait.
int background_attach = 1;
int use_command_timeouts = 1;
int disable_scanner = 0;
int groomer_low_water_delta_hpcnt = 1;
int bypass_ecc = 0;
int disable_msix = 0;
// Three states, not a flag: 1 enables, 0 disables and -1 leaves the choice to the driver. A plain
// truth test would take -1 for enabled.
int strict_sync = -1;
// Equals 512 * 1024 * 1024. The parameter is a signed int, so 2147483647 is the largest setting it
// can carry.
int heap_max = 536870912;
int heap_initial = 102400;

// An entry gives the name, the kind, the variable's address, the buffer length (0 for integers,
// the array size for text) and a description, which may be null as in the first entry. The
// explicit bound makes a surplus entry a compile error, but a missing one only leaves a
// zero-filled slot with a null name at the end. The extern "C" also gives the const array external
// linkage, which a const at namespace scope would otherwise lack.
extern "C" const host_module_param qtx_module_params[QTX_MODULE_PARAM_COUNT] = {
    {"use_workqueue", HOST_PARAM_INT, &use_workqueue, 0, 0, nullptr},
    {"numa_node_forced_local", HOST_PARAM_INT, &numa_node_forced_local, 0, 0,
     "Only schedule qtx-wq completion threads for use on NUMA node local to zpn-worker"},
    {"scsi_queue_depth", HOST_PARAM_INT, &scsi_queue_depth, 0, 0,
     "The queue depth that is advertised to the OS SCSI interface."},
    {"disable_msi", HOST_PARAM_INT, &disable_msi, 0, 0, "N/A"},
    {"qtx_dev_optimal_blk_size", HOST_PARAM_INT, &qtx_dev_optimal_blk_size, 0, 0,
     "Optimal block size hint for the linux block layer."},
    {"preallocate_memory", HOST_PARAM_STRING, preallocate_memory, QTX_PARAM_STRING_LEN, 0,
     "Causes the driver to pre-allocate the RAM it needs"},
    {"include_devices", HOST_PARAM_STRING, include_devices, QTX_PARAM_STRING_LEN, 0,
     "Whitelist of cards to include in driver initialization (comma separated list of <domain>:<bus>:<slot>.<func>)"},
    {"disable_groomer", HOST_PARAM_INT, &disable_groomer, 0, 0,
     "For use only under the direction of Customer Support."},
    {"compaction_timeout_ms", HOST_PARAM_INT, &compaction_timeout_ms, 0, 0,
     "Timeout in ms for data log compaction while shutting down."},
    {"external_power_override", HOST_PARAM_STRING, external_power_override, QTX_PARAM_STRING_LEN, 0,
     "Override external power requirement on boards that normally require it. (comma-separated list of adapter serial numbers)"},
    {"auto_attach", HOST_PARAM_INT, &auto_attach, 0, 0,
     "Automatically attach drive during driver initialization: 0 = disable attach, 1 = enable attach (default). Note for Windows only: The driver will only attach if there was a clean shutdown, otherwise the qtxchkdrv utility will perform the full scan attach, 2 = Windows only: Forces the driver to do a full rescan (if needed)."},
    {"force_minimal_mode", HOST_PARAM_INT, &force_minimal_mode, 0, 0, "N/A"},
    {"read_pipe_depth", HOST_PARAM_INT, &read_pipe_depth, 0, 0,
     "Max number of read requests outstanding in hardware."},
    {"global_slot_power_limit_mw", HOST_PARAM_INT, &global_slot_power_limit_mw, 0, 0,
     "Global PCIe slot power limit in milliwatts. Performance will be throttled to not exceed this limit in any PCIe slot."},
    {"max_requests", HOST_PARAM_INT, &max_requests, 0, 0, "How many requests pending in pellark"},
    {"force_soft_ecc", HOST_PARAM_INT, &force_soft_ecc, 0, 0, "Forces software ECC in all cases"},
    {"max_md_blocks_per_device", HOST_PARAM_INT, &max_md_blocks_per_device, 0, 0,
     "For use only under the direction of Customer Support."},
    {"enable_discard", HOST_PARAM_INT, &enable_discard, 0, 0,
     "For use only under the direction of Customer Support."},
    {"make_assert_nonfatal", HOST_PARAM_INT, &make_assert_nonfatal, 0, 0,
     "For use only under the direction of Customer Support."},
    {"groom_harder_threshold", HOST_PARAM_INT, &groom_harder_threshold, 0, 0,
     "For use only under the direction of Customer Support."},
    {"use_modules", HOST_PARAM_INT, &use_modules, 0, 0, "Number of NAND modules to use"},
    {"retire_on_psub", HOST_PARAM_INT, &retire_on_psub, 0, 0,
     "For use only under the direction of Customer Support."},
    {"auto_attach_cache", HOST_PARAM_INT, &auto_attach_cache, 0, 0,
     "Controls Quenlow behavior after an unclean shutdown: 0 = disable (cache is discarded and manual rebinding is necessary), 1 = enable (default)."},
    {"pellark_load_midprom", HOST_PARAM_INT, &pellark_load_midprom, 0, 0, "Load the midprom"},
    {"tintr_hw_wait", HOST_PARAM_INT, &tintr_hw_wait, 0, 0, "N/A"},
    {"expected_io_size", HOST_PARAM_INT, &expected_io_size, 0, 0,
     "Timeout for data log compaction while shutting down."},
    {"rmap_memory_limit_MiB", HOST_PARAM_INT, &rmap_memory_limit_MiB, 0, 0,
     "Memory limit in MiBytes for rmap rescan."},
    {"enable_ecc", HOST_PARAM_INT, &enable_ecc, 0, 0, "N/A"},
    {"parallel_attach", HOST_PARAM_INT, &parallel_attach, 0, 0,
     "For use only under the direction of Customer Support."},
    {"exclude_devices", HOST_PARAM_STRING, exclude_devices, QTX_PARAM_STRING_LEN, 0,
     "List of cards to exclude from driver initialization (comma separated list of <domain>:<bus>:<slot>.<func>)"},
    {"preallocate_mb", HOST_PARAM_INT, &preallocate_mb, 0, 0,
     "The megabyte limit for QTX_PREALLOCATE_MEMORY. This will prevent the driver from potentially using all of the system's non-paged memory."},
    {"groomer_high_water_delta_hpcnt", HOST_PARAM_INT, &groomer_high_water_delta_hpcnt, 0, 0,
     "The proportion of logical space over the low watermark where grooming starts (in ten-thousandths)"},
    {"use_new_io_sched", HOST_PARAM_INT, &use_new_io_sched, 0, 0, "N/A"},
    {"pellark_load_eb_map", HOST_PARAM_INT, &pellark_load_eb_map, 0, 0,
     "For use only under the direction of Customer Support."},
    {"qtx_dev_wait_timeout_secs", HOST_PARAM_INT, &qtx_dev_wait_timeout_secs, 0, 0,
     "Number of seconds to wait for device file creation before continuing."},
    {"qtx_qos_enable", HOST_PARAM_INT, &qtx_qos_enable, 0, 0,
     "For use only under the direction of Customer Support."},
    {"enable_unmap", HOST_PARAM_INT, &enable_unmap, 0, 0, "Enable UNMAP support."},
    {"capacity_warning_threshold", HOST_PARAM_INT, &capacity_warning_threshold, 0, 0,
     "If the reserve space is below this threshold (in hundredths of percent), warnings will be issued."},
    {"rsort_memory_limit_MiB", HOST_PARAM_INT, &rsort_memory_limit_MiB, 0, 0,
     "Memory limit in MiBytes for rsort rescan."},
    {"use_large_pcie_rx_buffer", HOST_PARAM_INT, &use_large_pcie_rx_buffer, 0, 0,
     "If true, use 1024 byte PCIe rx buffer. This improves performance but causes NMIs on some specific hardware."},
    {"background_attach", HOST_PARAM_INT, &background_attach, 0, 0,
     "Disable auto-attach wait; VMware hypervisor OS's only"},
    {"use_command_timeouts", HOST_PARAM_INT, &use_command_timeouts, 0, 0,
     "Use the command timeout registers"},
    {"disable_scanner", HOST_PARAM_INT, &disable_scanner, 0, 0,
     "For use only under the direction of Customer Support."},
    {"groomer_low_water_delta_hpcnt", HOST_PARAM_INT, &groomer_low_water_delta_hpcnt, 0, 0,
     "The proportion of logical space free over the runway that represents 'the wall'"},
    {"bypass_ecc", HOST_PARAM_INT, &bypass_ecc, 0, 0, "N/A"},
    {"disable_msix", HOST_PARAM_INT, &disable_msix, 0, 0, "N/A"},
    {"strict_sync", HOST_PARAM_INT, &strict_sync, 0, 0,
     "Force strict write flushing on early non-powercut safe cards. (1=enable, 0=disable, -1=auto) Do not change for newer cards."},
    {"heap_max", HOST_PARAM_INT, &heap_max, 0, 0, "Maximum attainable heap size for the driver."},
    {"heap_initial", HOST_PARAM_INT, &heap_initial, 0, 0,
     "Initial heap size allocated for the driver."},
};

// Comes from the same constant as the array bound, so code that walks the table by this count
// stays inside it.
extern "C" const u32 qtx_module_param_count = QTX_MODULE_PARAM_COUNT;
