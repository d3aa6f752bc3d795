// The block layer's module init and exit: the device list and the layer's info root "qtx", under
// which every attached device publishes its directory.
#include "devkit/info.h"
#include "devkit/module.h"
#include "qtx-lrbtree/path.h"
#include "store/device/attach.h"

namespace {

kqtx_info_node *qtx_info_dir;

}  // namespace

QTX_API int init_qtx_blk(void) {
    qtx_device_list_init();
    int rc = qtx_lrbtree_init_tables();
    if (rc < 0) return rc;
    qtx_info_dir = nullptr;
    // Without the directory the devices publish nothing; the layer runs all the same.
    if (nexora_info_root) kqtx_info_create_dir(nexora_info_root, "qtx", &qtx_info_dir);
    return 0;
}

QTX_API kqtx_info_node *qtx_blk_info_dir(void) { return qtx_info_dir; }

QTX_API void cleanup_qtx_blk(void) {
    // Every device still attached is detached, with its checkpoint, before the layer goes.
    qtx_detach_all();
    if (qtx_info_dir) kqtx_info_remove_node(&qtx_info_dir);
}
