// The module's load and unload: memory, the device layer, the initialisation chain of the driver's
// layers and the debug flags, brought up in this order and taken down in the order of unload. A
// load that fails takes down, last first, every step it had completed, so that the module can be
// loaded again from a clean start.
#include "devkit/module.h"

#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/pci.h"
#include "devkit/print.h"
#include "host/module.h"
#include "info_host.h"
#include "qtx_build_digest.h"

qtx_mem_cache_record nexora_user_ll_request_cache;
host_list nexora_nand_device_list;
nexora_mutex nexora_layer_mutex;

namespace {

const qtx_dbgs_flag kNoDebugFlags[] = {{nullptr, nullptr}};

kqtx_module g_this_module;

void list_init(host_list *l) { l->next = l->prev = l; }

// ---- the initialisation chain ----

void undo_pellark() { cleanup_qtx_pellark(); }
void undo_obj() { cleanup_qtx_obj(); }
void undo_storage() { kqtx_teardown_storage_interface(); }

struct chain_step {
    int (*init)(void);
    void (*undo)(void);
};

// The steps before the PCI driver, in load order.
const chain_step kChain[] = {
    {init_qtx_pellark, undo_pellark},
    {init_qtx_obj, undo_obj},
    {init_qtx_blk, cleanup_qtx_blk},
    {kqtx_init_storage_interface, undo_storage},
};
constexpr int kChainSteps = sizeof(kChain) / sizeof(kChain[0]);

int g_chain_done;        // steps of kChain that completed
bool g_pci_registered;  // the last step completed

// The load's steps after memory, undone when a later one fails.
enum load_stage { stage_none, stage_memory, stage_dev, stage_chain };

void unwind(load_stage reached) {
    if (reached >= stage_chain) qtx_do_undo();
    if (reached >= stage_dev) cleanup_qtx_dev();
    if (reached >= stage_memory) iqtx_cleanup_memory();
}

}  // namespace

qtx_dbgs_set _dbgset = {nullptr, "debug", kNoDebugFlags};

QTX_API const char *qtx_build_digest(void) { return QTX_BUILD_DIGEST; }

QTX_API int kqtx_checkstructs(void) { return 0; }

QTX_API kqtx_module *nexora_get_this_module(void) { return &g_this_module; }

QTX_API int qtx_wait_for_dev(void) { return 0; }

QTX_API int dbgs_create_flags_dir(qtx_dbgs_set *) { return 0; }

QTX_API int dbgs_delete_flags_dir(qtx_dbgs_set *set) {
    if (set && set->dir) kqtx_info_remove_node(&set->dir);
    return 0;
}

// ---- the device layer ----

QTX_API int init_qtx_dev(void) {
    kqtx_print(QTX_INF "ZORB configuration hash: %s\n", qtx_build_digest());
    qtx_mem_cache_record_create(&nexora_user_ll_request_cache, "nexora_user_ll_request", QTX_USER_LL_REQUEST_SIZE, 8);
    nexora_mutex_init(&nexora_layer_mutex, "qtx_layer");
    list_init(&nexora_nand_device_list);
    qtx_info_host_enable();
    // A root that cannot be made is logged where it fails; the driver runs without its info tree.
    qtx_info_root_create();
    return 0;
}

QTX_API void cleanup_qtx_dev(void) {
    qtx_info_root_remove();
    qtx_info_host_disable();
    nexora_mutex_destroy(&nexora_layer_mutex);
    qtx_mem_cache_record_destroy(&nexora_user_ll_request_cache);
}

// ---- the module objects ----

QTX_API int init_qtx_obj(void) {
    int rc = qtx_format_init();
    if (rc < 0) return rc;
    rc = qtx_mblk_cache_create();
    // The registry has nothing to stop yet, but it is not left half made.
    if (rc < 0) qtx_format_cleanup();
    return rc;
}

QTX_API int cleanup_qtx_obj(void) {
    int rc = qtx_format_cleanup();
    if (rc < 0) return rc;
    return qtx_mblk_cache_destroy();
}

// ---- the chain ----

QTX_API int qtx_do_init(void) {
    g_chain_done = 0;
    g_pci_registered = false;
    for (const chain_step &step : kChain) {
        int rc = step.init();
        if (rc != 0) {
            kqtx_print(QTX_ERR "Failed to load qelmora-zorb error %d: %s\n", rc, iqtx_strerror(rc));
            return rc > 0 ? -rc : rc;
        }
        g_chain_done++;
    }
    // From here on the host may probe a board at any time.
    if (kqtx_pci_register_driver() <= 0) {
        kqtx_pci_unregister_driver();
        return -ENODEV;
    }
    g_pci_registered = true;
    return 0;
}

QTX_API void qtx_do_undo(void) {
    if (g_pci_registered) kqtx_pci_unregister_driver();
    g_pci_registered = false;
    while (g_chain_done > 0) {
        g_chain_done--;
        kChain[g_chain_done].undo();
    }
}

// ---- load and unload ----

QTX_API int init_module(void) {
    if (use_workqueue == 3) kqtx_print(QTX_INF "Using Linux I/O Scheduler\n");
    // Without the erase-block map there is nothing to attach from.
    if (pellark_load_eb_map == 0) auto_attach = 0;
    g_this_module.id = host_module_self();
    g_this_module.name = host_module_name(g_this_module.id);

    int rc = iqtx_init_memory();
    if (rc != 0) return rc;
    load_stage reached = stage_memory;
    rc = kqtx_checkstructs();
    if (rc != 0) goto fail;
    rc = init_qtx_dev();
    if (rc != 0) goto fail;
    reached = stage_dev;
    rc = qtx_do_init();
    reached = stage_chain;
    if (rc != 0) goto fail;

    if (background_attach == 0) {
        kqtx_print(QTX_INF "Background-attach disabled; waiting for all devices...\n");
        qtx_auto_attach_wait();
    }
    rc = dbgs_create_flags_dir(&_dbgset);
    if (rc != 0) {
        kqtx_print(QTX_ERR "Failed to create debug flags directory %d: %s\n", rc, iqtx_strerror(rc));
        goto fail;
    }
    return 0;

fail:
    unwind(reached);
    return rc;
}

QTX_API void cleanup_module(void) {
    dbgs_delete_flags_dir(&_dbgset);
    cleanup_qtx_blk();
    cleanup_qtx_obj();
    kqtx_teardown_storage_interface();
    kqtx_pci_unregister_driver();
    cleanup_qtx_pellark();
    cleanup_qtx_dev();
    iqtx_cleanup_memory();
    g_chain_done = 0;
    g_pci_registered = false;
}
