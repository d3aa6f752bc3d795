// The units' info nodes: a "VSU" directory with one directory per active unit, named by its id,
// holding its figures read in place and its handle.
#include <string.h>

#include "devkit/info.h"
#include "store/device.h"
#include "store/vsu/vsu_internal.h"

namespace {

// Read-only node: a set is refused with -EACCES. A buffer shorter than the u32 gets only its first
// bytes, so a size of 2 copies two of the four, and a missing or zero-sized buffer still returns
// 0.
int handle_value(void *data, u32 cmd, kqtx_info_buf *get, kqtx_info_buf *, u32) {
    if (cmd & KQTX_INFO_CMD_SET)
        return -EACCES;
    const u32 handle = static_cast<const qtx_vsu *>(data)->handle;
    if (get && get->size) {
        if (!get->addr)
            return -EINVAL;
        memcpy(get->addr, &handle, get->size < sizeof handle ? get->size : sizeof handle);
    }
    return 0;
}

}  // namespace

int vsu_info_node_create(qtx_vsu_table *t, qtx_vsu *v) {
    // A unit met before the table has its directory is left for qtx_vsu_info_create, which walks
    // the active units later.
    if (!t->info_dir || v->info_dir)
        return 0;
    char name[QTX_UUID_TEXT_LEN];
    qtx_uuid_unparse(&v->id, name);
    int rc = kqtx_info_create_dir(t->info_dir, name, &v->info_dir);
    if (rc)
        return rc;
    // The nodes keep pointers into the unit, not copies, so they have to go before the unit is
    // freed; qtx_vsu_table_free keeps that order.
    const struct {
        const char *name;
        u64 *value;
    } figures[] = {{"phys_usage", &v->usage},
                   {"logical-base", &v->base},
                   {"logical-len", &v->length},
                   {"phys_min_reserved_sectors", &v->min_reserved},
                   {"phys_max_allowed_sectors", &v->max_allowed}};
    for (auto &f : figures)
        if ((rc = qtx_info_create_value_node(v->info_dir, f.name, KQTX_INFO_U64, 0444, f.value, 0)))
            break;
    if (!rc)
        rc = kqtx_info_create_proc(v->info_dir, "handle", KQTX_INFO_U32, 0444, handle_value, v, 0);
    if (rc)
        kqtx_info_remove_node(&v->info_dir);
    return rc;
}

QTX_API int qtx_vsu_info_create(qtx_device *dev, kqtx_info_node *device_dir) {
    qtx_vsu_table *t = dev->vsu;
    if (!t)
        return -ENXIO;
    if (t->info_dir)
        return 0;
    int rc = kqtx_info_create_dir(device_dir, "VSU", &t->info_dir);
    for (u32 i = 0; !rc && i < t->count; i++)
        if (t->array[i].vsu->state == QTX_VSU_ACTIVE)
            rc = vsu_info_node_create(t, t->array[i].vsu);
    // One unit's failure takes the whole tree down, so no partial tree remains and a later call
    // starts afresh.
    if (rc)
        qtx_vsu_info_remove(dev);
    return rc;
}

QTX_API void qtx_vsu_info_remove(qtx_device *dev) {
    qtx_vsu_table *t = dev->vsu;
    if (!t || !t->info_dir)
        return;
    kqtx_info_remove_node(&t->info_dir);
    // The unit directories lay under the removed one. A stale pointer here would make
    // vsu_info_node_create skip the unit the next time.
    for (u32 i = 0; i < t->count; i++) t->array[i].vsu->info_dir = nullptr;
}
