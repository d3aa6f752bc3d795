// The module's entry and exit: the order in which the driver's layers come up at load and go down
// at unload, the device layer that the load sets up first, the debug-flag set, the assertion
// reporter and the table of functions the module offers to other modules.
#pragma once
#include "devkit/cache.h"
#include "devkit/info.h"
#include "devkit/sync.h"
#include "devkit/types.h"
#include "host/types.h"

// ---- load and unload (the module loader's entry points) ----
// 0 when the module is loaded; otherwise the failing step's negative errno value or nonzero
// status, and everything the load had set up is taken down again.
QTX_API int init_module(void);
// Called only after a successful load.
QTX_API void cleanup_module(void);

// The initialisation chain: the adapter layer, the module objects, the block layer, the storage
// interface, and last the PCI driver. 0 or a negative errno value. It leaves what completed in
// place; qtx_do_undo takes it down again.
QTX_API int qtx_do_init(void);
// Undoes, last first, the steps of the chain that completed.
QTX_API void qtx_do_undo(void);

// Nothing to check on this platform: 0.
QTX_API int kqtx_checkstructs(void);

// ---- the device layer ----
// A module-wide cache and the objects set aside from it. Set-aside objects are linked through
// their first bytes.
struct qtx_mem_cache_record {
    kqtx_cache cache;
    u32 size;
    u32 align;
    nexora_spinlock lock;  // "mem-cache-lock"
    u64 count;
    host_list set_aside;
};

// A record starts with its lock, an empty set-aside list and the cache itself; the cache's own
// result is returned. Destroying gives every set-aside object back to the cache first.
QTX_API int qtx_mem_cache_record_create(qtx_mem_cache_record *rec, const char *name, u32 size, u32 align);
QTX_API void qtx_mem_cache_record_destroy(qtx_mem_cache_record *rec);

// Buffers of the control interface's low-level request pass-through: one per request.
#define QTX_USER_LL_REQUEST_SIZE 3960
extern "C" qtx_mem_cache_record nexora_user_ll_request_cache;

// The registered board pipelines, newest first, and the mutex "qtx_layer" that guards insertion
// and removal. Both live from init_qtx_dev to cleanup_qtx_dev.
extern "C" host_list nexora_nand_device_list;
extern "C" nexora_mutex nexora_layer_mutex;

// Creates the device-layer globals and the info tree's root; 0.
QTX_API int init_qtx_dev(void);
QTX_API void cleanup_qtx_dev(void);

// The build digest: 40 lower-case hexadecimal digits, fixed when the module is built.
QTX_API const char *qtx_build_digest(void);

// ---- debug flags ----
struct qtx_dbgs_flag {
    const char *name;  // none ends a table
    u32 *value;
};

struct qtx_dbgs_set {
    kqtx_info_node *dir;  // the set's info directory, none until one is made
    const char *name;
    const qtx_dbgs_flag *flags;
};

extern "C" qtx_dbgs_set _dbgset;

// Makes nothing on this platform: 0.
QTX_API int dbgs_create_flags_dir(qtx_dbgs_set *set);
// Removes the set's directory when it has one: 0.
QTX_API int dbgs_delete_flags_dir(qtx_dbgs_set *set);

// ---- the module's identity ----
struct kqtx_module {
    host_module_id id;
    const char *name;
};

// The record the control interface hands the host for its character devices.
QTX_API kqtx_module *nexora_get_this_module(void);

// Device files appear at once on this platform: 0.
QTX_API int qtx_wait_for_dev(void);

// ---- assertions ----
// Reports a failed assertion. With make_assert_nonfatal set it logs the counts and a backtrace
// and returns; otherwise it stops the host.
QTX_API void __kassert_fail(const char *expr, const char *file, int line, const char *func, int good, int bad);

// ---- functions offered to other modules ----
struct kqtx_export_symbol {
    const char *name;
    const void *address;
};

#define QTX_MODULE_EXPORT_COUNT 28
extern "C" const kqtx_export_symbol qtx_module_exports[QTX_MODULE_EXPORT_COUNT];
extern "C" const u32 qtx_module_export_count;

// ---- the steps of the chain, each defined by the layer it starts ----
// The adapter layer: banner, module-wide state, the configuration registry, "pellark" info
// directory. 0 or a negative errno value.
QTX_API int init_qtx_pellark(void);
QTX_API int cleanup_qtx_pellark(void);
// The module objects: the formatter registry, then the metadata block descriptor cache. Each
// returns the first negative result or the second result.
QTX_API int init_qtx_obj(void);
QTX_API int cleanup_qtx_obj(void);
QTX_API int qtx_format_init(void);
QTX_API int qtx_format_cleanup(void);
QTX_API int qtx_mblk_cache_create(void);
QTX_API int qtx_mblk_cache_destroy(void);
// The block layer: the device list and its "qtx" info directory.
QTX_API int init_qtx_blk(void);
QTX_API void cleanup_qtx_blk(void);
// The block layer's info directory "qtx", none without an info tree.
QTX_API struct kqtx_info_node *qtx_blk_info_dir(void);
// The SCSI host port.
QTX_API int kqtx_init_storage_interface(void);
QTX_API int kqtx_teardown_storage_interface(void);
// Returns when no automatic attach started by a probe is pending.
QTX_API void qtx_auto_attach_wait(void);
