// The virtual storage units of the attached store: iterate, usage, query, create, delete, erase,
// and the physical extents behind a unit's LBA range.
#include <string.h>

#include "control/store/common.h"
#include "control/store/store_cmds.h"
#include "devkit/mem.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"
#include "store/device.h"
#include "store/map/rangeq.h"
#include "store/vsu/vsu.h"

namespace {

using namespace qtx_ctl_store;

static_assert(sizeof(qtx_range_map_request) == ZPN_VSU_MAP_HEADER_SIZE && sizeof(qtx_range_run) == sizeof(zpn_vsu_extent) &&
                  offsetof(qtx_range_map_request, vsu_handle) == offsetof(zpn_vsu_map_req, vsu_id),
              "the range map record is the store's request");
static_assert(ZPN_VSU_ABSOLUTE == QTX_VSU_HANDLE_NONE, "one id for the whole store");

// The most extent slots a range map takes: the whole record must fit the protocol's bound.
constexpr u32 kMaxSlots = (ZPN_VSU_MAP_MAX_BYTES - ZPN_VSU_MAP_HEADER_SIZE) / sizeof(zpn_vsu_extent);

// The store assigns a new unit's base itself; the base a create names is only tested against the
// units there are. The first LBA past every unit's range asks for nothing: a base of all ones
// would read to the store as a range that wraps, which meets every unit.
constexpr u64 kAllocateBase = QTX_VSU_LBA_MAX + 1;

int find(qtx_device *bdev, u32 id, qtx_vsu **out) { return qtx_vsu_lookup_by_id(bdev, id, out); }

}  // namespace

QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_iterate) {
    (void)dev;
    (void)board;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    zpn_vsu_iter it;
    if (kqtx_copy_from_user(&it, user(arg), sizeof it))
        return -EFAULT;
    if (!bdev->vsu)
        return -ENXIO;
    u64 cursor = it.cursor;
    qtx_vsu *v = nullptr;
    const int rc = it.restart ? qtx_vsu_first(bdev, &cursor, &v) : qtx_vsu_next(bdev, &cursor, &v);
    if (rc)
        return rc;
    it.id = v->handle;
    it.cursor = cursor;
    return kqtx_copy_to_user(user(arg), &it, sizeof it) ? -EFAULT : 0;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_usage) {
    (void)dev;
    (void)board;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    zpn_vsu_usage rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    qtx_vsu *v = nullptr;
    if (const int rc = find(bdev, rec.id, &v))
        return rc;
    u64 usage = 0;
    if (const int rc = qtx_vsu_get_limits(v, &usage, nullptr, nullptr))
        return rc;
    rec.sectors = usage;
    return kqtx_copy_to_user(user(arg), &rec, sizeof rec) ? -EFAULT : 0;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_query) {
    (void)dev;
    (void)board;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    zpn_vsu_info rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    qtx_vsu *v = nullptr;
    if (const int rc = find(bdev, rec.id, &v))
        return rc;
    qtx_vsu_info info;
    if (const int rc = qtx_vsu_get_info(v, &info, sizeof info))
        return rc;
    if (!qtx_uuid_compare(&info.type, &qtx_vsu_type_1))
        rec.type = ZPN_VSU_TYPE_1;
    else if (!qtx_uuid_compare(&info.type, &qtx_vsu_type_2))
        rec.type = ZPN_VSU_TYPE_2;
    else
        return -ZPN_EVSU_TYPE;
    memcpy(rec.uuid, info.id.b, sizeof rec.uuid);
    rec.sectors = info.length;
    rec.sector_size = info.sector_size;
    memset(rec.zero, 0, sizeof rec.zero);
    rec.min_reserved = info.min_reserved;
    rec.max_allowed = info.max_allowed;
    rec.base_lba = info.base;
    return kqtx_copy_to_user(user(arg), &rec, sizeof rec) ? -EFAULT : 0;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_create) {
    (void)dev;
    (void)board;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    zpn_vsu_create_req rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    qtx_vsu_create_request req{};
    if (rec.type == ZPN_VSU_TYPE_1)
        req.type = qtx_vsu_type_1;
    else if (rec.type == ZPN_VSU_TYPE_2)
        req.type = qtx_vsu_type_2;
    else
        return -EINVAL;
    memcpy(req.id.b, rec.uuid, sizeof req.id.b);
    req.sector_size = rec.sector_size;
    req.base = kAllocateBase;
    req.length = rec.sectors;
    req.min_reserved = rec.min_reserved;
    req.max_allowed = rec.max_allowed;
    qtx_vsu *v = nullptr;
    if (const int rc = qtx_vsu_create(bdev, &req, rec.flag, &v))
        return rc;
    rec.id = v->handle;
    return kqtx_copy_to_user(user(arg), &rec, sizeof rec) ? -EFAULT : 0;
}

namespace {

// The unit a record of one id names, handed to the store's operation on it.
int on_named_unit(unsigned long arg, nexora_channel *chan, int (*op)(qtx_vsu *)) {
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    zpn_vsu_id rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    qtx_vsu *v = nullptr;
    if (const int rc = find(bdev, rec.id, &v))
        return rc;
    return op(v);
}

}  // namespace

QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_delete) {
    (void)dev;
    (void)board;
    return on_named_unit(arg, chan, qtx_vsu_delete);
}

QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_erase) {
    (void)dev;
    (void)board;
    return on_named_unit(arg, chan, qtx_vsu_clean_range);
}

QTX_CTL_STORE_HANDLER(qtx_ctl_vsu_map_range) {
    (void)dev;
    (void)board;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -EINVAL;
    // The header alone first: a record of no slots is shorter than what the command reads and
    // writes, and is refused before either.
    qtx_range_map_request head;
    if (kqtx_copy_from_user(&head, user(arg), sizeof head))
        return -EFAULT;
    if (head.capacity == 0 || head.capacity > kMaxSlots)
        return -EINVAL;
    if (head.vsu_handle != ZPN_VSU_ABSOLUTE) {
        qtx_vsu *v = nullptr;
        if (const int rc = find(bdev, head.vsu_handle, &v))
            return rc;
    }
    const size_t bytes = sizeof head + size_t{head.capacity} * sizeof(qtx_range_run);
    auto *req = static_cast<qtx_range_map_request *>(kqtx_vmalloc(bytes));
    if (!req)
        return -ENOMEM;
    memset(req, 0, bytes);
    *req = head;
    int rc = qtx_vsu_map_range(bdev, req);
    if (!rc && kqtx_copy_to_user(user(arg), req, bytes))
        rc = -EFAULT;
    kqtx_vfree(req, bytes);
    return rc;
}
