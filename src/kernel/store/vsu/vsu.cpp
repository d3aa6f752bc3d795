// The unit table's units: creation with its slot claim, deletion, lookups, the descriptor writes
// and the usage accounting.
#include "store/vsu/vsu.h"

#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "store/device.h"
#include "store/io/bio.h"
#include "store/io/discard.h"
#include "store/map/mdtree.h"
#include "store/vsu/vsu_internal.h"

// Carves a device's LBAs into units, each mirrored by one descriptor sector at its slot's address.
// Creation checks the request, claims a slot and inserts the unit under the table's lock, drops
// the lock for the discard and the descriptor write, then retakes it to activate the unit or undo
// the insertion. Deletion likewise marks, writes and settles. The state field covers those
// unlocked gaps: lookups, iteration and accounting see only active units, while the overlap and
// duplicate tests count every unit not yet deleted. qtx_vsu_persist reads the state too, so it
// must be set before the write.
const qtx_uuid qtx_vsu_type_1 = {{0x91, 0x7e, 0x7d, 0xbf, 0x06, 0x4b, 0x42, 0x22, 0xa2, 0x6e, 0xf5, 0x7e, 0x21, 0xd7,
                                  0x5a, 0x11}};
const qtx_uuid qtx_vsu_type_2 = {{0x67, 0x19, 0x16, 0xda, 0x78, 0xa9, 0x4e, 0xdf, 0x80, 0x57, 0x50, 0x48, 0x05, 0x8b,
                                  0xe0, 0xae}};
const qtx_uuid qtx_vsu_type_3 = {{0xe8, 0x13, 0xa2, 0x62, 0xbb, 0xfa, 0x44, 0xcc, 0x9a, 0xb0, 0x29, 0x10, 0xf9, 0x85,
                                  0x7a, 0x3c}};
const qtx_uuid qtx_vsu_pps_client = {{0x0d, 0x06, 0x0e, 0x71, 0x06, 0xa6, 0x49, 0xda, 0x91, 0xed, 0x65, 0x7b, 0x46,
                                      0xbe, 0x72, 0xd1}};

namespace {

const char kMsgTooLarge[] =
    QTX_INF "%s: Attempt to create device of size %lu which is larger than the max VSU size of %lu\n";
const char kMsgDuplicate[] = QTX_INF "%s: Duplicate VSU ID\n";
const char kMsgUnknownType[] = QTX_ERR "%s: Unknown VSU type %s\n";
const char kMsgCleanFailed[] = QTX_INF "%s: Failed to clean VSU region\n";
const char kMsgPersistFailed[] = QTX_INF "%s: Failed to persist new" " VSU\n";

// The active unit holding the LBA, with the table's lock held.
qtx_vsu *holding(qtx_vsu_table *t, u64 lba) {
    // The range is half-open, and the subtraction cannot wrap because lba >= base is tested first.
    for (u32 i = 0; i < t->count; i++) {
        qtx_vsu *v = t->array[i].vsu;
        if (v->state == QTX_VSU_ACTIVE && lba >= v->base && lba - v->base < v->length)
            return v;
    }
    return nullptr;
}

// Closes the gap by shifting the later entries down, which keeps the base order. The unit itself
// is not freed, and the caller holds the lock.
void take_out(qtx_vsu_table *t, qtx_vsu *v) {
    for (u32 i = 0; i < t->count; i++)
        if (t->array[i].vsu == v) {
            memmove(&t->array[i], &t->array[i + 1], (t->count - i - 1) * sizeof t->array[0]);
            t->count--;
            t->array[t->count] = qtx_vsu_slot{};
            return;
        }
}

// Whether [a, a + n) overlaps or touches [b, b + m); a range that wraps meets everything.
bool meets(u64 a, u64 n, u64 b, u64 m) {
    if (a + n < a || b + m < b)
        return true;
    // Touching counts: [0, 100) meets [100, 150) because 100 <= 100, but not a range starting at
    // 101.
    return a <= b + m && b <= a + n;
}

// Gives the slot's address back to the forward map's free addresses.
void release_slot(qtx_device *dev, u64 address) {
    u64 delta = 0;
    qtx_mdtree_update_range(dev->mdtree, address, 1, 0, QTX_LRBTREE_TRIM_ALL, &delta, nullptr);
}

}  // namespace

bool vsu_known_type(const qtx_uuid *t) {
    return !qtx_uuid_compare(t, &qtx_vsu_type_1) || !qtx_uuid_compare(t, &qtx_vsu_type_2) ||
           !qtx_uuid_compare(t, &qtx_vsu_type_3);
}

// Shifts larger bases up from the end until the unit's place is open. The caller must ensure the
// array has room; in creation the slot claim made beforehand does that.
void vsu_insert(qtx_vsu_table *t, qtx_vsu *v) {
    u32 i = t->count;
    while (i && t->array[i - 1].base > v->base) {
        t->array[i] = t->array[i - 1];
        i--;
    }
    t->array[i].base = v->base;
    t->array[i].vsu = v;
    t->count++;
}

QTX_API u64 qtx_vsu_max_size(const qtx_device *dev) {
    if (dev->log.format.sparse)
        return QTX_VSU_SPARSE_MAX;
    // One sixty-fourth of the blocks, rounded down to a multiple of 2^20, so that all 64 slots fit
    // on the device: 2^28 blocks give 4 << 20 = 4194304. Fewer than 2^26 blocks give 0.
    return (dev->block_count >> 26) << 20;
}

QTX_API int qtx_vsu_persist(qtx_vsu *vsu) {
    qtx_device *dev = vsu->device;
    const u32 S = dev->sector_size;
    // The 144-byte descriptor is copied into a buffer of one sector, so a smaller sector would be
    // overrun.
    if (S < sizeof(qtx_vsu_descriptor))
        return -EINVAL;
    u8 *sector = static_cast<u8 *>(kqtx_vmalloc(S));
    if (!sector)
        return -ENOMEM;
    // Clears the bytes after the descriptor, which would otherwise reach the device as stale
    // memory.
    memset(sector, 0, S);
    qtx_vsu_descriptor d{};
    d.magic = QTX_VSU_DESC_MAGIC;
    d.version = QTX_VSU_DESC_VERSION;
    d.size = QTX_VSU_DESC_SIZE;
    d.sector_size = vsu->sector_size;
    memcpy(d.label, vsu->label, sizeof d.label);
    // A unit on its way out leaves its type zero: the slot then reads as deleted.
    if (vsu->state != QTX_VSU_DELETING && vsu->state != QTX_VSU_DELETED)
        d.type = vsu->type;
    d.id = vsu->id;
    d.base = vsu->base;
    d.length = vsu->length;
    d.min_reserved = vsu->min_reserved;
    d.max_allowed = vsu->max_allowed;
    d.usage = vsu->usage;
    memcpy(sector, &d, sizeof d);
    const int rc = qtx_blk_write_blocks(dev, vsu->desc_address, 1, sector);
    kqtx_vfree(sector, S);
    return rc;
}

QTX_API int qtx_vsu_persist_all(qtx_device *dev) {
    qtx_vsu_table *t = dev->vsu;
    if (!t)
        return -ENXIO;
    int first = 0;
    // A failed write does not stop the loop, so the remaining units still get their descriptors.
    // No lock is taken here; the caller must keep the array from changing.
    for (u32 i = 0; i < t->count; i++) {
        const int rc = qtx_vsu_persist(t->array[i].vsu);
        if (rc && !first)
            first = rc;
    }
    return first;
}

QTX_API int qtx_vsu_clean_range(qtx_vsu *vsu) {
    return qtx_discard_range(vsu->device, nullptr, vsu->base, vsu->length, 1);
}

QTX_API int qtx_vsu_create(qtx_device *dev, qtx_vsu_create_request *req, u32, qtx_vsu **out) {
    qtx_vsu_table *t = dev->vsu;
    if (!t)
        return -ENXIO;
    if (req->flags)
        return -QTX_VSU_EUNSUPPORTED;
    // Zero selects the default for either field; the checks below then run on the resolved values.
    const u32 sector_size = req->sector_size ? req->sector_size : dev->sector_size;
    const u64 length = req->length ? req->length : t->max_vsu_size;
    if (qtx_uuid_compare(&req->type, &qtx_vsu_type_2) || sector_size != dev->sector_size)
        return -EINVAL;
    if (length > t->max_vsu_size) {
        kqtx_print(kMsgTooLarge, dev->name, (unsigned long)length, (unsigned long)t->max_vsu_size);
        return -EFBIG;
    }

    // Held from the first check to the insertion, so that two creates cannot both pass the tests
    // with the same id or spend the same reserve.
    nexora_mutex_lock(&t->lock);
    int rc = 0;
    // Deleted units stay in the array but no longer block a range; units still being created or
    // deleted do.
    for (u32 i = 0; i < t->count && !rc; i++) {
        const qtx_vsu *v = t->array[i].vsu;
        if (v->state != QTX_VSU_DELETED && meets(req->base, length, v->base, v->length))
            rc = -EINVAL;
    }
    for (u32 i = 0; i < t->count && !rc; i++) {
        const qtx_vsu *v = t->array[i].vsu;
        if (v->state != QTX_VSU_DELETED && !qtx_uuid_compare(&v->id, &req->id)) {
            kqtx_print(kMsgDuplicate, dev->name);
            rc = -EEXIST;
        }
    }
    if (!rc && !vsu_known_type(&req->type)) {
        char text[QTX_UUID_TEXT_LEN];
        qtx_uuid_unparse(&req->type, text);
        kqtx_print(kMsgUnknownType, dev->name, text);
        rc = -EINVAL;
    }
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflowing
    // sum. With 1000 blocks and 700 reserved, a request for 300 passes (700 > 700 is false) and
    // 301 is refused.
    if (!rc && (req->min_reserved > dev->block_count || t->reserved_total > dev->block_count - req->min_reserved))
        rc = -EFBIG;
    // Allocated before the slot is claimed, so running out of memory leaves no claim to undo.
    qtx_vsu *v = nullptr;
    if (!rc && !(v = static_cast<qtx_vsu *>(kqtx_malloc(sizeof *v))))
        rc = -ENOMEM;
    u64 address = 0;
    if (!rc)
        rc = qtx_mdtree_find_unmapped(dev->mdtree, &address, QTX_VSU_DESC_BASE, QTX_VSU_SLOTS);
    // The slot stays claimed until its descriptor is written, so that no other create takes it.
    if (!rc)
        rc = qtx_mdtree_add_range(dev->mdtree, address, 1, QTX_VSU_CLAIM_POSITION, nullptr, nullptr);
    // The claim is the last step that can fail here, so only the memory has to be given back.
    if (rc) {
        nexora_mutex_unlock(&t->lock);
        if (v)
            kqtx_free(v, sizeof *v);
        return rc;
    }
    // The usage, the groom counter, the label and the info directory are not set below and must
    // start at zero.
    memset(v, 0, sizeof *v);
    v->handle = (u32)(address - QTX_VSU_DESC_BASE);
    v->state = QTX_VSU_CREATING;
    v->type = req->type;
    v->id = req->id;
    v->sector_size = sector_size;
    // The slot alone decides the place: slot 3 with a maximum of 4194304 starts at 12582912. No
    // unit is longer than that maximum, so units in different slots cannot overlap.
    v->base = v->handle * t->max_vsu_size;
    v->length = length;
    v->min_reserved = req->min_reserved;
    v->max_allowed = req->max_allowed;
    v->desc_address = address;
    v->device = dev;
    req->base = v->base;
    // Goes in as CREATING: other creates already count it, but lookups and accounting pass over
    // it.
    vsu_insert(t, v);
    t->reserved_total += v->min_reserved;
    nexora_mutex_unlock(&t->lock);

    // The range is discarded before the descriptor is written, so a failed clean leaves no
    // descriptor behind.
    rc = qtx_vsu_clean_range(v);
    if (rc)
        kqtx_print(kMsgCleanFailed, dev->name);
    if (!rc && (rc = qtx_vsu_persist(v)))
        kqtx_print(kMsgPersistFailed, dev->name);
    if (rc) {
        // Undoes the insertion in one locked step; the unit must leave the array before it is
        // freed, or the table would keep a dangling pointer.
        nexora_mutex_lock(&t->lock);
        t->reserved_total -= v->min_reserved;
        take_out(t, v);
        // A failed create gives its slot back; the descriptor write, if any part of it landed,
        // was refused as a whole.
        release_slot(dev, address);
        nexora_mutex_unlock(&t->lock);
        kqtx_free(v, sizeof *v);
        return rc;
    }
    vsu_info_node_create(t, v);
    nexora_mutex_lock(&t->lock);
    // Set last, once the descriptor is on the device; from here the unit can be found, charged and
    // deleted.
    v->state = QTX_VSU_ACTIVE;
    nexora_mutex_unlock(&t->lock);
    if (out)
        *out = v;
    return 0;
}

// Only an active unit can enter, and marking it DELETING under the lock makes a second, concurrent
// delete fail with -ENOENT. The record is neither freed nor taken out of the table.
QTX_API int qtx_vsu_delete(qtx_vsu *vsu) {
    qtx_device *dev = vsu->device;
    qtx_vsu_table *t = dev->vsu;
    if (!t)
        return -ENXIO;
    nexora_mutex_lock(&t->lock);
    if (vsu->state != QTX_VSU_ACTIVE) {
        nexora_mutex_unlock(&t->lock);
        return -ENOENT;
    }
    vsu->state = QTX_VSU_DELETING;
    nexora_mutex_unlock(&t->lock);
    // The state is already DELETING, so this write carries a zero type; the lock is not held
    // during the write.
    const int rc = qtx_vsu_persist(vsu);
    nexora_mutex_lock(&t->lock);
    if (rc) {
        // The failed write leaves the unit in service with its reserve still counted.
        vsu->state = QTX_VSU_ACTIVE;
    } else {
        t->reserved_total -= vsu->min_reserved;
        vsu->state = QTX_VSU_DELETED;
        qtx_uuid_clear(&vsu->type);
    }
    nexora_mutex_unlock(&t->lock);
    return rc;
}

// On -ENOENT the caller's pointer is left untouched.
QTX_API int qtx_vsu_lookup_by_id(qtx_device *dev, u32 handle, qtx_vsu **out) {
    qtx_vsu_table *t = dev->vsu;
    if (!t)
        return -ENXIO;
    nexora_mutex_lock(&t->lock);
    int rc = -ENOENT;
    for (u32 i = 0; i < t->count; i++) {
        qtx_vsu *v = t->array[i].vsu;
        if (v->state == QTX_VSU_ACTIVE && v->handle == handle) {
            *out = v;
            rc = 0;
            break;
        }
    }
    nexora_mutex_unlock(&t->lock);
    return rc;
}

QTX_API int qtx_vsu_lookup_by_uuid(qtx_device *dev, const qtx_uuid *id, qtx_vsu **out) {
    qtx_vsu_table *t = dev->vsu;
    if (!t)
        return -ENXIO;
    nexora_mutex_lock(&t->lock);
    int rc = -ENOENT;
    for (u32 i = 0; i < t->count; i++) {
        qtx_vsu *v = t->array[i].vsu;
        if (v->state == QTX_VSU_ACTIVE && !qtx_uuid_compare(&v->id, id)) {
            *out = v;
            rc = 0;
            break;
        }
    }
    nexora_mutex_unlock(&t->lock);
    return rc;
}

// Takes the first active unit at or after the cursor, relying on the array's base order, and moves
// the cursor to that unit's end. After a unit [0, 100) the cursor is 100, so the next call skips
// it.
QTX_API int qtx_vsu_next(qtx_device *dev, u64 *cursor, qtx_vsu **out) {
    qtx_vsu_table *t = dev->vsu;
    if (!t || *cursor == ~0ull)
        return -ENOENT;
    nexora_mutex_lock(&t->lock);
    int rc = -ENOENT;
    for (u32 i = 0; i < t->count; i++) {
        qtx_vsu *v = t->array[i].vsu;
        if (v->state == QTX_VSU_ACTIVE && v->base >= *cursor) {
            *out = v;
            *cursor = v->base + v->length;
            rc = 0;
            break;
        }
    }
    nexora_mutex_unlock(&t->lock);
    return rc;
}

QTX_API int qtx_vsu_first(qtx_device *dev, u64 *cursor, qtx_vsu **out) {
    *cursor = 0;
    return qtx_vsu_next(dev, cursor, out);
}

QTX_API int qtx_vsu_get_info(qtx_vsu *vsu, void *buffer, u32 size) {
    if (size < QTX_VSU_INFO_BYTES)
        return -E2BIG;
    // Zeroed first, so that the fields not set below go out as zeros.
    qtx_vsu_info r{};
    r.id = vsu->id;
    r.type = vsu->type;
    r.sector_size = vsu->sector_size;
    r.base = vsu->base;
    r.length = vsu->length;
    r.min_reserved = vsu->min_reserved;
    r.max_allowed = vsu->max_allowed;
    memcpy(buffer, &r, sizeof r);
    return 0;
}

QTX_API int qtx_vsu_get_limits(qtx_vsu *vsu, u64 *usage, u64 *min_reserved, u64 *max_allowed) {
    if (usage)
        *usage = vsu->usage;
    if (min_reserved)
        *min_reserved = vsu->min_reserved;
    if (max_allowed)
        *max_allowed = vsu->max_allowed;
    return 0;
}

QTX_API u32 qtx_vsu_get_state(qtx_vsu *vsu) { return vsu->handle; }

QTX_API u64 qtx_vsu_get_groom_released(qtx_vsu *vsu, u64 *value) {
    if (value)
        *value = vsu->groom_released;
    return vsu->groom_released;
}

QTX_API int qtx_vsu_op_stub(void) { return 0; }

// Without a table or a unit there is no reserve to protect, so the answer is 1; usage equal to the
// minimum already counts as met.
QTX_API int qtx_vsu_reserve_met(qtx_device *dev, u64 lba) {
    qtx_vsu_table *t = dev->vsu;
    if (!t)
        return 1;
    nexora_mutex_lock(&t->lock);
    const qtx_vsu *v = holding(t, lba);
    const int met = !v || v->usage >= v->min_reserved;
    nexora_mutex_unlock(&t->lock);
    return met;
}

QTX_API int qtx_vsu_account_usage(qtx_device *dev, u64 lba, u64 count, i64 delta, int groom) {
    qtx_vsu_table *t = dev ? dev->vsu : nullptr;
    if (!t)
        return -ENXIO;
    // Descriptor slots lie above this limit, so descriptor writes are charged to no unit.
    if (lba > QTX_VSU_LBA_MAX)
        return 0;
    nexora_mutex_lock(&t->lock);
    qtx_vsu *v = holding(t, lba);
    int rc = 0;
    // Compares with the room left in the unit instead of adding, which could overflow. For base
    // 1000, length 100 and lba 1090, 10 sectors remain, so a count of 11 is refused.
    if (v && count > v->length - (lba - v->base)) {
        rc = -EINVAL;
    } else if (v) {
        if (delta < 0) {
            // Negated as unsigned, so that even the most negative delta has a defined magnitude;
            // -5 gives 5.
            const u64 down = 0 - (u64)delta;
            // A usage figure never goes below zero, whatever the map reports.
            v->usage = down > v->usage ? 0 : v->usage - down;
            if (groom)
                v->groom_released += down;
        } else {
            v->usage += (u64)delta;
        }
    }
    nexora_mutex_unlock(&t->lock);
    return rc;
}
