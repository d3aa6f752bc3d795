// The configuration registry.
#include "devkit/config.h"

#include <string.h>

#include "devkit/mem.h"
#include "devkit/sync.h"
#include "devkit/util.h"

// Keeps a table of named settings, each entry tying a key, limits and a default to the variable
// that holds the live value. The table is built from constant defaults, after which get and set
// requests look entries up and work on those variables under one lock. Integers are stored
// atomically so that outside code can read them directly, while text has to be read through the
// callback that holds the lock. Without a table, lookups find nothing and enumeration gives no
// entries, but text readers still work, since they need only the variable's address.
extern "C" const int port_supports_pci_numa_info = 1;
extern "C" const int port_supports_numa_node_override = 1;
extern "C" const int port_supports_user_pages = 0;
extern "C" const int port_supports_sglist_copy = 0;
extern "C" const int port_supports_per_cpu = 0;
extern "C" const int log_scan_yield_interval_ms = 2000;
extern "C" const int pellark_max_ebmap_probe = 100;

// These can be written through their table entries, unlike the constants above, whose entries are
// read-only. Building the table does not copy defaults into variables, so each initializer has to
// agree with the value in kEntries; otherwise a get would report a current value that differs from
// the default although nobody changed it.
int force_enable_pcie_device_control_fix = 0;
int port_supports_numa_node_cache_allocations = 1;
int enable_pcie_device_control_fix = 1;
// Has to be a full value long: a set clears and a get copies all QTXCFG_VALUE_LEN bytes, however
// short the text is.
char qtx_affinity[QTXCFG_VALUE_LEN];

// A null entries pointer means that the table is not built; lookups, enumeration and freeing test
// it before they touch an entry.
qtx_config_table qtx_cfg_table = {nullptr, 0};

namespace {

// Held by every read and change of an entry, and by every reader of a text setting: a text is
// copied whole under it, so nobody sees one half written or cleared for its rewrite. Made ready
// at build time, since the text readers may run before the registry is built or after it is gone.
nexora_spinlock g_cfg_lock = {1, NEXORA_SPIN_FREE_OWNER, 0, 0, NEXORA_SPIN_NOT_SAVED};

}  // namespace

// A text entry's variable is read and written as a whole value.
static_assert(QTX_PARAM_STRING_LEN == QTXCFG_VALUE_LEN);

namespace {

// The build-time form of an entry. qtx_config_table_init copies the pointers, not the strings, so
// the runtime entries go on pointing at these literals. For integers, minimum and maximum are
// inclusive limits that cfg_set_locked enforces; for text entries they are 0 and are not
// consulted.
struct cfg_default {
    const char *key;
    const char *param_name;
    u32 type;
    i32 value;  // integers; every text entry starts empty
    i32 minimum;
    i32 maximum;
    u32 read_only;
    void *variable;  // read-only entries point at constants, which nothing writes
    const char *description;
};

// Table order is the order of enumeration.
constexpr cfg_default kEntries[] = {
    {"STRICT_SYNC", "strict_sync", QTXCFG_TYPE_INT, -1, -1, 1, 0, &strict_sync,
     "Force strict write flushing on early non-powercut safe cards. (1=enable, 0=disable, -1=auto) Do not change for newer cards."},
    {"PORT_SUPPORTS_PCI_NUMA_INFO", "port_supports_pci_numa_info", QTXCFG_TYPE_INT, 1, 0, 1, 1,
     const_cast<int *>(&port_supports_pci_numa_info),
     "Internal"},
    {"DISABLE_MSIX", "disable_msix", QTXCFG_TYPE_INT, 0, 0, 1, 0, &disable_msix, "N/A"},
    {"BYPASS_ECC", "bypass_ecc", QTXCFG_TYPE_INT, 0, 0, 1, 0, &bypass_ecc, "N/A"},
    {"PORT_SUPPORTS_NUMA_NODE_OVERRIDE", "port_supports_numa_node_override", QTXCFG_TYPE_INT, 1, 0, 1, 1,
     const_cast<int *>(&port_supports_numa_node_override),
     "Internal"},
    {"GROOMER_LOW_WATER_DELTA_HPCNT", "groomer_low_water_delta_hpcnt", QTXCFG_TYPE_INT, 1, 1, 10000, 0, &groomer_low_water_delta_hpcnt,
     "The proportion of logical space free over the runway that represents 'the wall'"},
    {"DISABLE_SCANNER", "disable_scanner", QTXCFG_TYPE_INT, 0, 0, 1, 0, &disable_scanner,
     "For use only under the direction of Customer Support."},
    {"PELLARK_USE_COMMAND_TIMEOUTS", "use_command_timeouts", QTXCFG_TYPE_INT, 1, 0, 1, 0, &use_command_timeouts,
     "Use the command timeout registers"},
    {"BACKGROUND_ATTACH", "background_attach", QTXCFG_TYPE_INT, 1, 0, 1, 0, &background_attach,
     "Disable auto-attach wait; VMware hypervisor OS's only"},
    {"USE_LARGE_PCIE_RX_BUFFER", "use_large_pcie_rx_buffer", QTXCFG_TYPE_INT, 0, 0, 1, 0, &use_large_pcie_rx_buffer,
     "If true, use 1024 byte PCIe rx buffer. This improves performance but causes NMIs on some specific hardware."},
    {"FORCE_ENABLE_PCIE_DEVICE_CONTROL_FIX", "force_enable_pcie_device_control_fix", QTXCFG_TYPE_INT, 0, 0, 1, 0, &force_enable_pcie_device_control_fix,
     "Force setting PCIe device control register bits to prevent hang on device disable."},
    {"RSORT_MEMORY_LIMIT_MiB", "rsort_memory_limit_MiB", QTXCFG_TYPE_INT, 0, 0, 100000, 0, &rsort_memory_limit_MiB,
     "Memory limit in MiBytes for rsort rescan."},
    {"QTX_AFFINITY", "qtx_affinity", QTXCFG_TYPE_STRING, 0, 0, 0, 0, qtx_affinity,
     "Set up affinity options"},
    {"PELLARK_THROTTLE_CAPACITY_WARNING_THRESHOLD", "capacity_warning_threshold", QTXCFG_TYPE_INT, 1000, 0, 9900, 0, &capacity_warning_threshold,
     "If the reserve space is below this threshold (in hundredths of percent), warnings will be issued."},
    {"QTX_SCSI_UNMAP_SUPPORTED", "enable_unmap", QTXCFG_TYPE_INT, 0, 0, 1, 0, &enable_unmap,
     "Enable UNMAP support."},
    {"PORT_SUPPORTS_NUMA_NODE_CACHE_ALLOCATIONS", "port_supports_numa_node_cache_allocations", QTXCFG_TYPE_INT, 1, 0, 1, 0, &port_supports_numa_node_cache_allocations,
     "Allows allocation of NUMA node cache memory for requests."},
    {"LOG_SCAN_YIELD_INTERVAL_MSECS", "log_scan_yield_interval_ms", QTXCFG_TYPE_INT, 2000, 0, INT32_MAX, 1,
     const_cast<int *>(&log_scan_yield_interval_ms),
     "Yield CPU at least once every specified interval while scanning the log."},
    {"QTX_QOS_ENABLE", "qtx_qos_enable", QTXCFG_TYPE_INT, 0, 0, 1, 0, &qtx_qos_enable,
     "For use only under the direction of Customer Support."},
    {"QTX_DEV_WAIT_TIMEOUT_SECS", "qtx_dev_wait_timeout_secs", QTXCFG_TYPE_INT, 30, 0, INT32_MAX, 0, &qtx_dev_wait_timeout_secs,
     "Number of seconds to wait for device file creation before continuing."},
    {"PELLARK_LOAD_EB_MAP", "pellark_load_eb_map", QTXCFG_TYPE_INT, 1, 0, 1, 0, &pellark_load_eb_map,
     "For use only under the direction of Customer Support."},
    {"USE_NEW_IO_SCHED", "use_new_io_sched", QTXCFG_TYPE_INT, 1, 0, 1, 0, &use_new_io_sched, "N/A"},
    {"GROOMER_HIGH_WATER_DELTA_HPCNT", "groomer_high_water_delta_hpcnt", QTXCFG_TYPE_INT, 160, 1, 10000, 0, &groomer_high_water_delta_hpcnt,
     "The proportion of logical space over the low watermark where grooming starts (in ten-thousandths)"},
    {"PREALLOCATE_MB", "preallocate_mb", QTXCFG_TYPE_INT, 0, 0, INT32_MAX, 0, &preallocate_mb,
     "The megabyte limit for QTX_PREALLOCATE_MEMORY. This will prevent the driver from potentially using all of the system's non-paged memory."},
    {"EXCLUDE_DEVICES", "exclude_devices", QTXCFG_TYPE_STRING, 0, 0, 0, 0, exclude_devices,
     "List of cards to exclude from driver initialization (comma separated list of <domain>:<bus>:<slot>.<func>)"},
    {"PORT_SUPPORTS_USER_PAGES", "port_supports_user_pages", QTXCFG_TYPE_INT, 0, 0, 1, 1,
     const_cast<int *>(&port_supports_user_pages),
     "Internal"},
    {"PARALLEL_ATTACH", "parallel_attach", QTXCFG_TYPE_INT, 1, 0, 1, 0, &parallel_attach,
     "For use only under the direction of Customer Support."},
    {"ENABLE_ECC", "enable_ecc", QTXCFG_TYPE_INT, 1, 0, 1, 0, &enable_ecc, "N/A"},
    {"RMAP_MEMORY_LIMIT_MiB", "rmap_memory_limit_MiB", QTXCFG_TYPE_INT, 3100, 0, 100000, 0, &rmap_memory_limit_MiB,
     "Memory limit in MiBytes for rmap rescan."},
    {"EXPECTED_IO_SIZE", "expected_io_size", QTXCFG_TYPE_INT, 0, 0, INT32_MAX, 0, &expected_io_size,
     "Timeout for data log compaction while shutting down."},
    {"PELLARK_TINTR_HW_WAIT", "tintr_hw_wait", QTXCFG_TYPE_INT, 0, 0, 255, 0, &tintr_hw_wait,
     "N/A"},
    {"PELLARK_LOAD_MIDPROM", "pellark_load_midprom", QTXCFG_TYPE_INT, 1, 0, 1, 0, &pellark_load_midprom,
     "Load the midprom"},
    {"AUTO_ATTACH_CACHE", "auto_attach_cache", QTXCFG_TYPE_INT, 1, 0, 1, 0, &auto_attach_cache,
     "Controls Quenlow behavior after an unclean shutdown: 0 = disable (cache is discarded and manual rebinding is necessary), 1 = enable (default)."},
    {"RETIRE_ON_PSUB", "retire_on_psub", QTXCFG_TYPE_INT, 1, 0, 1, 0, &retire_on_psub,
     "For use only under the direction of Customer Support."},
    {"USE_MODULES", "use_modules", QTXCFG_TYPE_INT, -1, -1, 3, 0, &use_modules,
     "Number of NAND modules to use"},
    {"QTX_GROOM_HARDER_THRESHOLD", "groom_harder_threshold", QTXCFG_TYPE_INT, 5, 0, 98, 0, &groom_harder_threshold,
     "For use only under the direction of Customer Support."},
    {"PELLARK_MAKE_ASSERT_NONFATAL", "make_assert_nonfatal", QTXCFG_TYPE_INT, 0, 0, 1, 0, &make_assert_nonfatal,
     "For use only under the direction of Customer Support."},
    {"PORT_SUPPORTS_SGLIST_COPY", "port_supports_sglist_copy", QTXCFG_TYPE_INT, 0, 0, 1, 1,
     const_cast<int *>(&port_supports_sglist_copy),
     "Internal"},
    {"ENABLE_DISCARD", "enable_discard", QTXCFG_TYPE_INT, 1, 0, 1, 0, &enable_discard,
     "For use only under the direction of Customer Support."},
    {"MAX_MD_BLOCKS_PER_DEVICE", "max_md_blocks_per_device", QTXCFG_TYPE_INT, 0, 0, 1, 0, &max_md_blocks_per_device,
     "For use only under the direction of Customer Support."},
    {"ENABLE_PCIE_DEVICE_CONTROL_FIX", "enable_pcie_device_control_fix", QTXCFG_TYPE_INT, 1, 0, 1, 0, &enable_pcie_device_control_fix,
     "Sets PCIe device control register bits to prevent hang on device disable non-Windows 7/2008 OS's."},
    {"QTX_FORCE_SOFT_ECC", "force_soft_ecc", QTXCFG_TYPE_INT, 0, 0, 1, 0, &force_soft_ecc,
     "Forces software ECC in all cases"},
    {"PORT_SUPPORTS_PER_CPU", "port_supports_per_cpu", QTXCFG_TYPE_INT, 0, 0, 1, 1,
     const_cast<int *>(&port_supports_per_cpu),
     "Internal"},
    {"PELLARK_NUM_REQUEST_STRUCTURES", "max_requests", QTXCFG_TYPE_INT, 5000, 1024, 16384, 0, &max_requests,
     "How many requests pending in pellark"},
    {"PCIe_GLOBAL_SLOT_POWER_LIMIT", "global_slot_power_limit_mw", QTXCFG_TYPE_INT, 24750, 10000, 99999, 0, &global_slot_power_limit_mw,
     "Global PCIe slot power limit in milliwatts. Performance will be throttled to not exceed this limit in any PCIe slot."},
    {"READ_PIPE_DEPTH", "read_pipe_depth", QTXCFG_TYPE_INT, 32, 16, 128, 0, &read_pipe_depth,
     "Max number of read requests outstanding in hardware."},
    {"FORCE_MINIMAL_MODE", "force_minimal_mode", QTXCFG_TYPE_INT, 0, 0, 1, 0, &force_minimal_mode,
     "N/A"},
    {"AUTO_ATTACH", "auto_attach", QTXCFG_TYPE_INT, 1, 0, 2, 0, &auto_attach,
     "Automatically attach drive during driver initialization: 0 = disable attach, 1 = enable attach (default). Note for Windows only: The driver will only attach if there was a clean shutdown, otherwise the qtxchkdrv utility will perform the full scan attach, 2 = Windows only: Forces the driver to do a full rescan (if needed)."},
    {"QTX_EXTERNAL_POWER_OVERRIDE", "external_power_override", QTXCFG_TYPE_STRING, 0, 0, 0, 0, external_power_override,
     "Override external power requirement on boards that normally require it. (comma-separated list of adapter serial numbers)"},
    {"COMPACTION_TIMEOUT_MS", "compaction_timeout_ms", QTXCFG_TYPE_INT, 600000, 0, INT32_MAX, 0, &compaction_timeout_ms,
     "Timeout in ms for data log compaction while shutting down."},
    {"GROOMER_DISABLE", "disable_groomer", QTXCFG_TYPE_INT, 0, 0, 1, 0, &disable_groomer,
     "For use only under the direction of Customer Support."},
    {"INCLUDE_DEVICES", "include_devices", QTXCFG_TYPE_STRING, 0, 0, 0, 0, include_devices,
     "Whitelist of cards to include in driver initialization (comma separated list of <domain>:<bus>:<slot>.<func>)"},
    {"QTX_PREALLOCATE_MEMORY", "preallocate_memory", QTXCFG_TYPE_STRING, 0, 0, 0, 0, preallocate_memory,
     "Causes the driver to pre-allocate the RAM it needs"},
    {"QTX_DEV_BLK_OPTIMAL_BLK_SIZE", "qtx_dev_optimal_blk_size", QTXCFG_TYPE_INT, 32768, 0, INT32_MAX, 0, &qtx_dev_optimal_blk_size,
     "Optimal block size hint for the linux block layer."},
    {"PELLARK_MAX_EBMAP_PROBE", "pellark_max_ebmap_probe", QTXCFG_TYPE_INT, 100, 0, INT32_MAX, 1,
     const_cast<int *>(&pellark_max_ebmap_probe),
     "Maximum number of erase blocks to search for the LEB map."},
    {"DISABLE_MSI", "disable_msi", QTXCFG_TYPE_INT, 0, 0, 1, 0, &disable_msi, "N/A"},
    {"KQTX_SCSI_QUEUE_DEPTH", "scsi_queue_depth", QTXCFG_TYPE_INT, 256, 1, 1024, 0, &scsi_queue_depth,
     "The queue depth that is advertised to the OS SCSI interface."},
};
// The allocation, the fill loop and the free are all sized by QTXCFG_ENTRY_COUNT, not by the
// array, so adding or removing an entry means changing that constant too. With a larger constant
// the fill would read past the array; with a smaller one the last entries would be missing.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == QTXCFG_ENTRY_COUNT);

// Evaluated by the compiler for the assertion below, so a key that is too long stops the build
// rather than overrunning a buffer in qtxcfg_enumerate.
constexpr bool keys_fit_their_field() {
    for (const cfg_default &d : kEntries) {
        size_t n = 0;
        while (d.key[n]) n++;
        // A key may have at most QTXCFG_KEY_LEN - 1 characters, which leaves one byte for its
        // zero.
        if (n >= QTXCFG_KEY_LEN) return false;
    }
    return true;
}
// The enumeration relies on it: every key with its zero fits the room it is given.
static_assert(keys_fit_their_field());

// The caller's text is looked at only inside its field, terminated or not.
qtx_config_entry *cfg_find(const char (&name)[QTXCFG_KEY_LEN], bool by_name) {
    // With no table, each key is simply unknown, so get and set answer -ENOTTY before the table is
    // built and after it is freed.
    if (!qtx_cfg_table.entries) return nullptr;
    for (u32 i = 0; i < qtx_cfg_table.count; i++) {
        qtx_config_entry *e = &qtx_cfg_table.entries[i];
        const char *k = by_name ? e->param_name : e->key;
        // The bound keeps the comparison inside the caller's field. Stored keys are shorter than
        // the field, so a name that fills it without a zero cannot match one of them by its prefix
        // alone.
        if (k && strncmp(k, name, QTXCFG_KEY_LEN) == 0) return e;
    }
    return nullptr;
}

// Both integer types share one representation, an i32 in the variable and in the entry's value, so
// get, set and the table build treat them alike.
bool is_int_type(u32 type) { return type == QTXCFG_TYPE_INT || type == QTXCFG_TYPE_INT_ALT; }

// The new list is built apart and copied over the old one only when all of it was accepted: a
// refusal leaves the setting as it was.
int cfg_set_list(qtx_config_list *list, zpn_cfg_set_req *req) {
    // Nothing is written to the caller's list until the final copy, so each early return below
    // leaves the old list intact, even when several elements were already parsed.
    qtx_config_list next;
    if (req->list_form == QTXCFG_LIST_FORM_BINARY) {
        // Copied out of the request before the count is checked, so the count that was tested is
        // the one that gets stored.
        memcpy(&next, &req->value.list.list, sizeof next);
        // Readers index the elements by the count.
        if (next.count > QTXCFG_LIST_MAX) return -EACCES;
        memcpy(list, &next, sizeof next);
        return 0;
    }
    if (req->list_form != QTXCFG_LIST_FORM_TEXT) return -EACCES;

    char *text = req->value.text;
    size_t len = strnlen(text, QTXCFG_VALUE_LEN);
    // Empty, or not terminated inside the value.
    if (len == 0 || len == QTXCFG_VALUE_LEN) return -EACCES;

    // Clears the elements past the count, so a shorter list leaves none of the old list's numbers
    // behind and no uninitialized stack bytes reach the setting.
    memset(&next, 0, sizeof next);
    u32 count = 0;
    char *pos = nullptr;
    for (char *piece = qtx_strtok_r(text, ",", &pos); piece; piece = qtx_strtok_r(nullptr, ",", &pos)) {
        // Tested before the store, so a list of exactly QTXCFG_LIST_MAX numbers is accepted and
        // one more refuses the whole text.
        if (count == QTXCFG_LIST_MAX) return -EACCES;
        u32 digits = 0;
        u32 v = qtx_parse_decimal(piece, &digits);
        // Zero is not a valid element in the text form. For example, "4,7" gives the elements 4
        // and 7 with a count of 2, while "4,0" is refused as a whole and the setting keeps its
        // former list.
        if (v == 0) return -EACCES;
        next.elements[count++] = v;
    }
    next.count = count;
    memcpy(list, &next, sizeof next);
    return 0;
}

// Fills the request from the entry found by key; the caller holds g_cfg_lock. An unknown key gives
// -ENOTTY. An entry of unknown type gives -EACCES, by which time the limits and flags have already
// been written to the request.
int cfg_get_locked(zpn_cfg_get_req *req) {
    const qtx_config_entry *e = cfg_find(req->key, false);
    if (!e) return -ENOTTY;

    req->read_only = e->read_only;
    req->minimum = e->minimum;
    req->maximum = e->maximum;
    req->visible = e->visible;
    req->type = e->type;
    if (is_int_type(e->type)) {
        i32 def;
        // The entry keeps its default as raw bytes shared by all types, so an integer is copied
        // out rather than read through a cast pointer.
        memcpy(&def, e->value, sizeof def);
        i32 cur = def;
        // Pairs with the atomic store in cfg_set_locked. The variable is an ordinary global that
        // code outside the registry may use without this lock. An entry without a variable reports
        // its default as the current value.
        if (e->variable) cur = __atomic_load_n(static_cast<const i32 *>(e->variable), __ATOMIC_RELAXED);
        req->default_value.integer.value = def;
        req->value.integer.value = cur;
    } else if (e->type == QTXCFG_TYPE_STRING) {
        memcpy(req->default_value.text, e->value, QTXCFG_VALUE_LEN);
        // Copies the whole field, zeros after the text included, so the variable must be
        // QTXCFG_VALUE_LEN bytes long. The lock keeps a set from clearing it halfway through the
        // copy.
        memcpy(req->value.text, e->variable ? e->variable : e->value, QTXCFG_VALUE_LEN);
    } else if (e->type == QTXCFG_TYPE_LIST) {
        memcpy(&req->value.list.list, e->variable ? e->variable : e->value, sizeof(qtx_config_list));
    } else {
        return -EACCES;
    }

    if (e->description) {
        // strncpy pads a short description with zeros but leaves a long one unterminated, so the
        // last byte is set by hand and an overlong description is cut to QTXCFG_DESC_LEN - 1
        // characters. The parameter name below is treated the same way.
        strncpy(req->description, e->description, QTXCFG_DESC_LEN);
        req->description[QTXCFG_DESC_LEN - 1] = 0;
    }
    if (e->param_name) {
        strncpy(req->param, e->param_name, QTXCFG_KEY_LEN);
        req->param[QTXCFG_KEY_LEN - 1] = 0;
    }
    // Tells the caller who last tried to set the entry, which is not necessarily who changed it,
    // since refused attempts are recorded too.
    req->set_by = e->set_by;
    return 0;
}

// Checks the request and changes the live variable; the caller holds g_cfg_lock. A nonzero by_name
// matches the request's key field against parameter names, such as "max_requests", instead of keys
// such as "PELLARK_NUM_REQUEST_STRUCTURES".
int cfg_set_locked(zpn_cfg_set_req *req, int by_name) {
    qtx_config_entry *e = cfg_find(req->key, by_name != 0);
    if (!e) return -ENOTTY;

    // Who tried is recorded even when the change is refused.
    e->set_by = req->set_by;
    // This test has to come before any write: read-only entries point at const objects, and
    // storing through those pointers would be undefined behaviour.
    if (e->read_only || !e->variable) return -EACCES;

    if (is_int_type(e->type)) {
        i32 v = req->value.integer.value;
        // Both limits are allowed values and nothing is clamped. For read_pipe_depth, with limits
        // 16 and 128, a request for 128 is stored, while 129 gives -EACCES and the old depth
        // stays.
        if (v < e->minimum || v > e->maximum) return -EACCES;
        // One store: a reader outside the registry sees the old value or the new one.
        __atomic_store_n(static_cast<i32 *>(e->variable), v, __ATOMIC_RELAXED);
        return 0;
    }
    if (e->type == QTXCFG_TYPE_STRING) {
        const char *text = req->value.text;
        size_t len = strnlen(text, QTXCFG_VALUE_LEN);
        // strnlen gives QTXCFG_VALUE_LEN when it meets no zero, so this refuses unterminated text.
        // The longest text accepted has QTXCFG_VALUE_LEN - 1 characters. Empty text is accepted
        // and clears the setting.
        if (len + 1 > QTXCFG_VALUE_LEN) return -EACCES;
        // Clearing first supplies the terminator, as the copy below leaves the zero out, and
        // removes the tail of a longer old value. Between the two steps the text is empty or
        // partial, which is why readers must go through qtxcfg_read_text.
        memset(e->variable, 0, QTXCFG_VALUE_LEN);
        memcpy(e->variable, text, len);
        return 0;
    }
    if (e->type == QTXCFG_TYPE_LIST)
        return cfg_set_list(static_cast<qtx_config_list *>(e->variable), req);
    return -EACCES;
}

}  // namespace

// Allocates the table on the first call only; a later call refills the same memory, which resets
// set_by but leaves the settings' variables as they are. Returns -1, not an errno value, when
// there is no memory.
QTX_API int qtx_config_table_init(void) {
    if (!qtx_cfg_table.entries) {
        void *p = kqtx_vmalloc(sizeof(qtx_config_entry) * QTXCFG_ENTRY_COUNT);
        if (!p) return -1;
        qtx_cfg_table.entries = static_cast<qtx_config_entry *>(p);
    }
    for (u32 i = 0; i < QTXCFG_ENTRY_COUNT; i++) {
        const cfg_default &d = kEntries[i];
        qtx_config_entry *e = &qtx_cfg_table.entries[i];
        // Besides clearing set_by, this gives each text entry its empty default, since only
        // integer defaults are copied into value below.
        memset(e, 0, sizeof *e);
        e->key = d.key;
        e->param_name = d.param_name;
        if (is_int_type(d.type)) memcpy(e->value, &d.value, sizeof d.value);
        e->read_only = d.read_only;
        e->visible = 1;
        e->type = d.type;
        e->variable = d.variable;
        e->minimum = d.minimum;
        e->maximum = d.maximum;
        e->description = d.description;
    }
    // Set once every entry is filled, so after a first build lookups cover the whole table.
    qtx_cfg_table.count = QTXCFG_ENTRY_COUNT;
    return 0;
}

// The size passed here must be the one used for the allocation. Clearing the pointer makes a
// second call harmless and lets qtx_config_table_init allocate afresh. The settings' variables are
// not part of the table and keep their values.
QTX_API void qtxcfg_table_free(void) {
    if (!qtx_cfg_table.entries) return;
    kqtx_vfree(qtx_cfg_table.entries, sizeof(qtx_config_entry) * QTXCFG_ENTRY_COUNT);
    qtx_cfg_table.entries = nullptr;
    qtx_cfg_table.count = 0;
}

// Gives an upper bound, not the exact size: each key is counted as a full QTXCFG_KEY_LEN bytes,
// though qtxcfg_enumerate packs them tighter.
QTX_API int qtxcfg_enum_get_size(zpn_cfg_enum_size *out) {
    u32 count = qtx_cfg_table.entries ? qtx_cfg_table.count : 0;
    out->count = count;
    out->bytes = count * QTXCFG_KEY_LEN;
    return 0;
}

// Writes the keys one after another, each with its zero, in table order. The buffer must hold at
// least the bytes that qtxcfg_enum_get_size reports, because all of that room is cleared first.
// The size argument is output only: it receives the bytes used by the keys, without the empty key
// that ends the list.
QTX_API int qtxcfg_enumerate(u32 *size, char *buffer) {
    if (!buffer) return -ENOMEM;
    u32 count = qtx_cfg_table.entries ? qtx_cfg_table.count : 0;
    u32 room = count * QTXCFG_KEY_LEN;
    memset(buffer, 0, room);
    u32 used = 0;
    for (u32 i = 0; i < count; i++) {
        const char *key = qtx_cfg_table.entries[i].key;
        // Counts the zero as well. "STRICT_SYNC" takes 12 bytes, so the next key,
        // "PORT_SUPPORTS_PCI_NUMA_INFO", starts at offset 12, takes 28 and leaves used at 40.
        size_t n = strlen(key) + 1;
        memcpy(buffer + used, key, n);
        used += static_cast<u32>(n);
    }
    // The list ends with an empty key; with no entries there is no room for it.
    if (used < room) buffer[used] = 0;
    *size = used;
    return 0;
}

QTX_API int qtxcfg_get(zpn_cfg_get_req *req) {
    nexora_spin_lock(&g_cfg_lock);
    int rc = cfg_get_locked(req);
    nexora_spin_unlock(&g_cfg_lock);
    return rc;
}

QTX_API int qtxcfg_set(zpn_cfg_set_req *req) { return qtxcfg_set_entry(req, 0); }

// The lock covers the lookup, the checks and the write together, so two setters cannot mix their
// texts and a get sees one complete setting.
QTX_API int qtxcfg_set_entry(zpn_cfg_set_req *req, int by_name) {
    nexora_spin_lock(&g_cfg_lock);
    int rc = cfg_set_locked(req, by_name);
    nexora_spin_unlock(&g_cfg_lock);
    return rc;
}

// Runs fn with the registry's lock held and returns its result. As that is a spin lock, fn should
// be short, must not sleep, and must not call back into the functions here that take the same
// lock. Text that fn needs later has to be copied before it returns.
QTX_API int qtxcfg_read_text(const char *text, int (*fn)(const char *text, void *arg), void *arg) {
    nexora_spin_lock(&g_cfg_lock);
    int rc = fn(text, arg);
    nexora_spin_unlock(&g_cfg_lock);
    return rc;
}

namespace {

// Carries both arguments of qtxcfg_text_lists through the single arg pointer that the callback
// receives.
struct list_query {
    const char *element;
    bool empty_lists_all;
};

// Looks for an exact element of a comma-separated text: no prefix matches and no trimming of
// spaces. With the text "10,205" and the element "20", the first piece has the right length but
// other characters, the second has three characters instead of two, and the result is 0.
int text_lists(const char *text, void *arg) {
    const list_query *q = static_cast<const list_query *>(arg);
    const char *end = text + strnlen(text, QTXCFG_VALUE_LEN);
    // Decided before the element is looked at, so an empty setting gives the caller's choice even
    // for an empty element. An include list can thus mean everything when empty, and an exclude
    // list nothing.
    if (text == end) return q->empty_lists_all;
    const size_t len = strlen(q->element);
    // Without this, an empty element would match the empty piece in a text such as "a,,b".
    if (!len) return 0;
    for (const char *p = text; p < end;) {
        const char *comma = static_cast<const char *>(memchr(p, ',', (size_t)(end - p)));
        const char *stop = comma ? comma : end;
        // The lengths are compared first, so memcmp stays inside the piece and a longer piece that
        // merely begins with the element does not count.
        if ((size_t)(stop - p) == len && memcmp(p, q->element, len) == 0) return 1;
        if (!comma) break;
        // After a trailing comma this equals end and the loop stops, so the empty last piece is
        // not examined.
        p = comma + 1;
    }
    return 0;
}

}  // namespace

// The query can live on the stack because the callback has finished by the time qtxcfg_read_text
// returns. The text must be terminated or be a full QTXCFG_VALUE_LEN bytes long, as the scan reads
// no further than that.
QTX_API bool qtxcfg_text_lists(const char *text, const char *element, bool empty_lists_all) {
    list_query q = {element, empty_lists_all};
    return qtxcfg_read_text(text, text_lists, &q) != 0;
}
