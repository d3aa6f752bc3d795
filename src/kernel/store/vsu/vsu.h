// Virtual storage units: a device's LBA space cut into UUID-named ranges, one per descriptor slot,
// each with its own limits on the physical sectors it may hold. Each unit is described by one
// descriptor sector written at its slot's note address, so the set of units survives detach and
// power loss; the physical usage of every unit follows the forward map's net change on each
// write and trim.
#pragma once
#include "devkit/sync.h"
#include "devkit/types.h"
#include "devkit/util.h"

struct qtx_device;
struct kqtx_info_node;

#define QTX_VSU_SLOTS 64u
#define QTX_VSU_DESC_BASE 0xFFFFFFFAF5C000ull  // + slot
#define QTX_VSU_LBA_MAX 0xFFFFFEFFFFFFFFull    // LBAs above belong to no unit
#define QTX_VSU_SPARSE_MAX (1ull << 42)
// The position a slot's address maps to while its descriptor is being written: no packet.
#define QTX_VSU_CLAIM_POSITION 1ull

// Unit states.
#define QTX_VSU_ACTIVE 1u
#define QTX_VSU_DELETED 2u
#define QTX_VSU_CREATING 3u
#define QTX_VSU_DELETING 4u

// Refused request flags answer this.
#define QTX_VSU_EUNSUPPORTED 252

extern const qtx_uuid qtx_vsu_type_1;
extern const qtx_uuid qtx_vsu_type_2;
extern const qtx_uuid qtx_vsu_type_3;
// The parameter-store client under which an older unit table was kept.
extern const qtx_uuid qtx_vsu_pps_client;

struct qtx_vsu {
    u32 handle;
    u32 state;
    qtx_uuid type;
    qtx_uuid id;
    u32 sector_size;
    u64 base;
    u64 length;
    u64 min_reserved;
    u64 max_allowed;
    u64 desc_address;
    u64 usage;
    u64 groom_released;
    u8 label[32];
    kqtx_info_node *info_dir;
    qtx_device *device;
};

struct qtx_vsu_slot {
    u64 base;
    qtx_vsu *vsu;
};

struct qtx_vsu_table {
    nexora_mutex lock;  // "qtx_vsu_lock"
    qtx_device *device;
    u64 reserved_total;
    u64 max_vsu_size;
    u32 count;
    qtx_vsu_slot *array;  // QTX_VSU_SLOTS, ascending base
    kqtx_info_node *info_dir;
};

// The descriptor sector (little-endian; the rest of the sector is zero).
#define QTX_VSU_DESC_MAGIC 0x75090C49u
#define QTX_VSU_DESC_VERSION 2u
#define QTX_VSU_DESC_SIZE 144u
struct qtx_vsu_descriptor {
    u32 magic;
    u32 version;
    u32 size;
    u32 zero_12;
    u32 sector_size;
    u32 zero_20;
    u64 zero_24;
    u8 label[32];
    qtx_uuid type;
    qtx_uuid id;
    u64 base;
    u64 length;
    u64 min_reserved;
    u64 max_allowed;
    u64 usage;
    u64 zero_136;
};
static_assert(sizeof(qtx_vsu_descriptor) == QTX_VSU_DESC_SIZE, "descriptor");
static_assert(__builtin_offsetof(qtx_vsu_descriptor, sector_size) == 16 &&
                  __builtin_offsetof(qtx_vsu_descriptor, label) == 32 &&
                  __builtin_offsetof(qtx_vsu_descriptor, type) == 64 && __builtin_offsetof(qtx_vsu_descriptor, id) == 80 &&
                  __builtin_offsetof(qtx_vsu_descriptor, base) == 96 &&
                  __builtin_offsetof(qtx_vsu_descriptor, usage) == 128,
              "descriptor layout");

// The create request.
struct qtx_vsu_create_request {
    u32 flags;        // must be 0
    qtx_uuid id;
    qtx_uuid type;
    u32 sector_size;  // 0: the device's
    u64 base;         // in: tested for overlap; out: the base assigned
    u64 length;       // 0: the largest unit
    u64 min_reserved;
    u64 max_allowed;
};
static_assert(sizeof(qtx_vsu_create_request) == 72 && __builtin_offsetof(qtx_vsu_create_request, base) == 40,
              "create request");

// A unit's public record.
#define QTX_VSU_INFO_BYTES 104u
struct qtx_vsu_info {
    u32 zero;
    qtx_uuid id;
    qtx_uuid type;
    u32 sector_size;
    u64 base;
    u64 length;
    u64 min_reserved;
    u64 max_allowed;
    u8 unused[32];
};
static_assert(sizeof(qtx_vsu_info) == QTX_VSU_INFO_BYTES && __builtin_offsetof(qtx_vsu_info, base) == 40,
              "unit record");

// The older table kept in the parameter store.
#define QTX_VSU_OLD_VERSION 3u
struct qtx_vsu_old_header {
    u32 version;
    u32 count;
    u8 unused[8];
};
struct qtx_vsu_old_entry {
    u32 state;
    u32 type_code;  // 1 or 2
    qtx_uuid id;
    u64 length;
    u64 min_reserved;
    u64 max_allowed;
    u64 usage;
};
static_assert(sizeof(qtx_vsu_old_header) == 16 && sizeof(qtx_vsu_old_entry) == 56, "older table");

// ---- the table ----
// Attach: the table, the older table moved into descriptors, the descriptors loaded and every
// unit's usage counted from the forward map. 0 or a negative errno; a failure leaves no table.
QTX_API int qtx_vsu_table_init(qtx_device *dev);
// Detach: every unit's descriptor is written again (the first error is returned), then the table
// goes.
QTX_API int qtx_vsu_table_free(qtx_device *dev);
QTX_API int qtx_vsu_persist_all(qtx_device *dev);
QTX_API int qtx_vsu_persist(qtx_vsu *vsu);

// ---- units ----
// 0, -QTX_VSU_EUNSUPPORTED (flags), -ENXIO (no table), -EINVAL, -EFBIG, -EEXIST (duplicate id),
// -ENOSPC (every slot taken), -ENOMEM, or the clean or the descriptor write's error.
QTX_API int qtx_vsu_create(qtx_device *dev, qtx_vsu_create_request *req, u32 flag, qtx_vsu **out);
// 0, -ENOENT (not active), -ENXIO (no table) or the descriptor write's error.
QTX_API int qtx_vsu_delete(qtx_vsu *vsu);
QTX_API int qtx_vsu_lookup_by_id(qtx_device *dev, u32 handle, qtx_vsu **out);
QTX_API int qtx_vsu_lookup_by_uuid(qtx_device *dev, const qtx_uuid *id, qtx_vsu **out);
// Active units in base order; the cursor is an LBA (all ones: the end).
QTX_API int qtx_vsu_first(qtx_device *dev, u64 *cursor, qtx_vsu **out);
QTX_API int qtx_vsu_next(qtx_device *dev, u64 *cursor, qtx_vsu **out);
// 0 or -E2BIG when size < QTX_VSU_INFO_BYTES.
QTX_API int qtx_vsu_get_info(qtx_vsu *vsu, void *buffer, u32 size);
QTX_API int qtx_vsu_get_limits(qtx_vsu *vsu, u64 *usage, u64 *min_reserved, u64 *max_allowed);
QTX_API u32 qtx_vsu_get_state(qtx_vsu *vsu);
QTX_API u64 qtx_vsu_get_groom_released(qtx_vsu *vsu, u64 *value);
QTX_API int qtx_vsu_op_stub(void);
QTX_API int qtx_vsu_clean_range(qtx_vsu *vsu);

// ---- accounting ----
// 1 when the active unit holding the LBA has used its minimum reserve or no active unit holds it.
QTX_API int qtx_vsu_reserve_met(qtx_device *dev, u64 lba);
// Adds delta to the usage of the active unit holding [lba, lba + count); with groom and a negative
// delta the groom-released counter grows too. 0 (also for an LBA in no active unit), -ENXIO (no
// table), -EINVAL (the range leaves its unit).
QTX_API int qtx_vsu_account_usage(qtx_device *dev, u64 lba, u64 count, i64 delta, int groom);

// ---- info nodes ----
// "VSU" under the device's directory and the node set of every active unit: 0 or the error.
QTX_API int qtx_vsu_info_create(qtx_device *dev, kqtx_info_node *device_dir);
QTX_API void qtx_vsu_info_remove(qtx_device *dev);

// The largest unit of the device, in sectors.
QTX_API u64 qtx_vsu_max_size(const qtx_device *dev);
