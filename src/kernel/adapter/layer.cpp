// The adapter layer's module init and exit: its banner, its module-wide state, the configuration
// registry built from the module parameters, and its info directory.
#include "adapter/layer.h"

#include "adapter/device.h"
#include "adapter/led/led.h"
#include "adapter/throttle.h"
#include "channel/requests.h"
#include "channel/service.h"
#include "devkit/config.h"
#include "devkit/module.h"
#include "devkit/print.h"

nexora_condvar qtx_attach_cv;
nexora_spinlock qtx_attach_lk;
nexora_mutex qtx_i2s_adapter;
host_list qtx_pellark_devices;
nexora_device_ops qtx_board_ops;
kqtx_info_node *qtx_pellark_info_dir;

namespace {

// The device number counter of the module: read, then incremented.
u32 g_next_device_number;

// Nothing of a board needs stopping at system shutdown.
int board_shutdown(nexora_nand_device *) { return 0; }

// The beacon: the request word of the caller's record (0 off, 1 on, 2 query). A query answers
// 1 while the beacon is on, else 0. A board without LEDs has no beacon to switch: its query
// answers 0 and its switch does nothing.
constexpr u32 kBeaconOn = 1, kBeaconQuery = 2;
int board_beacon(nexora_nand_device *dev, void *request) {
    u32 *word = static_cast<u32 *>(request);
    nexora_channel *chan = dev ? dev->channel : nullptr;
    if (*word == kBeaconQuery) {
        *word = 0;
        if (chan && qtx_led_beacon_query(chan)) *word = 1;
        return 0;
    }
    if (chan) qtx_led_beacon(chan, *word == kBeaconOn);
    return 0;
}

}  // namespace

QTX_API void pellark_device_numbers_reset(void) { __atomic_store_n(&g_next_device_number, 0u, __ATOMIC_SEQ_CST); }

QTX_API u32 pellark_next_device_number(void) { return __atomic_fetch_add(&g_next_device_number, 1u, __ATOMIC_SEQ_CST); }

QTX_API int init_qtx_pellark(void) {
    kqtx_print(QTX_INF "Pellark driver %s loading...\n", qtx_driver_version_text());
    nexora_condvar_init(&qtx_attach_cv, "qtx_attach_cv");
    nexora_init_spin(&qtx_attach_lk, "qtx_attach_lk");
    nexora_mutex_init(&qtx_i2s_adapter, "qtx_i2s_adapter");
    qtx_throttle_registry_init();
    qtx_pellark_devices.next = qtx_pellark_devices.prev = &qtx_pellark_devices;
    pellark_device_numbers_reset();
    qtx_board_ops.shutdown = board_shutdown;
    qtx_board_ops.beacon = board_beacon;
    // Without the table the registry is empty: every key is unknown and the driver runs on the
    // module parameters as the loader set them.
    qtx_config_table_init();
    nexora_init_spin(&indirect_read_spinlock, "qtx_indir_read");
    int rc = qtx_request_caches_create();
    if (rc == 0) {
        rc = qtx_chan_layer_init();
        if (rc) qtx_request_caches_destroy();
    }
    if (rc) {
        qtx_throttle_registry_free();
        nexora_mutex_destroy(&qtx_i2s_adapter);
        nexora_destroy_spin(&indirect_read_spinlock);
        qtxcfg_table_free();
        nexora_condvar_destroy(&qtx_attach_cv);
        nexora_destroy_spin(&qtx_attach_lk);
        return rc;
    }
    qtx_pellark_info_dir = nullptr;
    if (nexora_info_root) kqtx_info_create_dir(nexora_info_root, "pellark", &qtx_pellark_info_dir);
    return 0;
}

QTX_API int cleanup_qtx_pellark(void) {
    kqtx_print(QTX_INF "Pellark driver unloading...\n");
    if (qtx_pellark_info_dir) kqtx_info_remove_node(&qtx_pellark_info_dir);
    qtx_throttle_registry_free();
    nexora_mutex_destroy(&qtx_i2s_adapter);
    nexora_destroy_spin(&indirect_read_spinlock);
    qtxcfg_table_free();
    qtx_chan_layer_exit();
    qtx_request_caches_destroy();
    nexora_condvar_destroy(&qtx_attach_cv);
    nexora_destroy_spin(&qtx_attach_lk);
    kqtx_print(QTX_INF "Pellark driver unloaded...\n");
    return 0;
}
