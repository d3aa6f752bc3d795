// The unit table's life: at attach the older table kept in the parameter store is moved into
// descriptors, the descriptors are loaded and every unit's usage is counted from the forward map;
// at detach the descriptors are written again and the table goes.
#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "store/device.h"
#include "store/device/attach.h"
#include "store/io/bio.h"
#include "store/map/mdtree.h"
#include "store/params/pps.h"
#include "store/vsu/vsu_internal.h"

namespace {

const char kMsgBadOldHeader[] = QTX_ERR "%s: Invalid PPS VSU table header\n";
const char kMsgOldUnknownType[] = QTX_ERR "%s: Unknown VSU type %d\n";
const char kMsgOldPersistFailed[] = QTX_ERR "%s: Failed to persist VSU descriptor\n";
const char kMsgOldRemoveFailed[] = QTX_ERR "%s: Failed to remove PPS VSU table\n";
const char kMsgBadMagic[] = QTX_ERR "%s: Corrupt VSU descriptor block %lu: invalid magic\n";
const char kMsgTooNew[] = QTX_INF "%s: VSU descriptor too new (%d) for this software.  Attaching read-only\n";
const char kMsgBadSize[] = QTX_ERR "%s: Corrupt VSU descriptor block %lu: invalid size\n";
const char kMsgUnknownType[] = QTX_ERR "%s: Unknown VSU type %s in descriptor at %lu\n";
const char kMsgSectorSizes[] =
    QTX_ERR "%s: Differing VSU sector sizes not supported yet.  VSU: %d device: %d\n";
const char kMsgNotAll[] = QTX_ERR "%s: Not all VSUs may be available\n";
const char kMsgDuplicateIds[] = QTX_ERR "%s: Duplicate VSU ids found\n";

constexpr u32 kMinOldTable = 72;

// The table owns its units, each a separate allocation. The count drops to 0 so that no later walk
// reaches a freed one.
void free_units(qtx_vsu_table *t) {
    for (u32 i = 0; i < t->count; i++) kqtx_free(t->array[i].vsu, sizeof(qtx_vsu));
    t->count = 0;
}

// Ends both a failed attach and a detach. Clearing dev->vsu last lets qtx_vsu_table_init run
// again, as it refuses a device that still has a table.
void free_table(qtx_device *dev, qtx_vsu_table *t) {
    free_units(t);
    kqtx_free(t->array, QTX_VSU_SLOTS * sizeof(qtx_vsu_slot));
    nexora_mutex_destroy(&t->lock);
    kqtx_free(t, sizeof *t);
    dev->vsu = nullptr;
}

// Writes a descriptor for every active entry of the older table, then drops the table from the
// store. 0 with *migrated, or the error.
int migrate_pps_table(qtx_device *dev, qtx_vsu_table *t, bool *migrated) {
    *migrated = false;
    if (!qtx_pps_is_started(dev))
        return 0;
    u16 client = 0;
    int rc = qtx_pps_alloc_client_id(dev, qtx_vsu_pps_client.b, &client);
    if (rc)
        return rc;
    const qtx_pps_key key{client, 1, 0, 1};
    u32 valbytes = 0;
    // This first call passes no buffer and only asks for the size. -ENOENT means there is no older
    // table, which counts as success; -EFBIG is the expected answer to a zero-sized buffer and
    // valbytes then holds the length to allocate.
    rc = qtx_pps_get_value(dev, &key, nullptr, 0, &valbytes);
    if (rc == -ENOENT)
        return 0;
    if (rc && rc != -EFBIG)
        return rc;
    if (valbytes < kMinOldTable)
        return -EINVAL;
    u8 *value = static_cast<u8 *>(kqtx_vmalloc(valbytes));
    if (!value)
        return -ENOMEM;
    rc = qtx_pps_get_value(dev, &key, value, valbytes, &valbytes);
    qtx_vsu_old_header h;
    memcpy(&h, value, sizeof h);
    // The count is bounded by the slots and the value has to hold the header plus that many
    // entries before the loop below copies any entry out.
    if (!rc && (h.version != QTX_VSU_OLD_VERSION || h.count > QTX_VSU_SLOTS ||
                valbytes < u64{h.count} * sizeof(qtx_vsu_old_entry) + sizeof h)) {
        kqtx_print(kMsgBadOldHeader, dev->name);
        rc = -EINVAL;
    }
    // An entry's index is its slot number, and skipped entries still use theirs up. Entry 3
    // becomes handle 3 with base 3 x max_vsu_size and its descriptor at QTX_VSU_DESC_BASE + 3,
    // even when entries 0 to 2 are inactive.
    for (u32 i = 0; !rc && i < h.count; i++) {
        qtx_vsu_old_entry e;
        memcpy(&e, value + sizeof h + i * sizeof e, sizeof e);
        if (e.state != QTX_VSU_ACTIVE)
            continue;
        if (e.type_code != 1 && e.type_code != 2) {
            kqtx_print(kMsgOldUnknownType, dev->name, (int)e.type_code);
            rc = -EINVAL;
            break;
        }
        qtx_vsu v{};
        v.handle = i;
        v.state = QTX_VSU_ACTIVE;
        v.type = e.type_code == 1 ? qtx_vsu_type_1 : qtx_vsu_type_2;
        v.id = e.id;
        v.sector_size = dev->sector_size;
        v.base = i * t->max_vsu_size;
        v.length = e.length;
        v.min_reserved = e.min_reserved;
        v.max_allowed = e.max_allowed;
        v.usage = e.usage;
        v.desc_address = QTX_VSU_DESC_BASE + i;
        v.device = dev;
        if ((rc = qtx_vsu_persist(&v)))
            kqtx_print(kMsgOldPersistFailed, dev->name);
    }
    kqtx_vfree(value, valbytes);
    if (rc)
        return rc;
    // The older table is deleted only after every active entry has its descriptor. If an earlier
    // step fails it stays in the store, and the next attach repeats the move onto the same
    // descriptor addresses.
    if ((rc = qtx_pps_delete_value(dev, &key))) {
        kqtx_print(kMsgOldRemoveFailed, dev->name);
        return rc;
    }
    *migrated = true;
    return 0;
}

bool id_loaded(const qtx_vsu_table *t, const qtx_uuid *id) {
    for (u32 i = 0; i < t->count; i++)
        if (!qtx_uuid_compare(&t->array[i].vsu->id, id))
            return true;
    return false;
}

// Reads every slot and sorts problems into two kinds. A bad magic, size or type ends the load with
// -EINVAL and so fails the attach; a foreign sector size or a repeated id only skips that unit and
// turns the device read-only. Units already inserted stay in the table on an error, for the caller
// to free.
int load_descriptors(qtx_device *dev, qtx_vsu_table *t) {
    const u32 S = dev->sector_size;
    // A descriptor is copied whole out of one sector, so a smaller sector could not supply it.
    if (S < sizeof(qtx_vsu_descriptor))
        return -EINVAL;
    u8 *sector = static_cast<u8 *>(kqtx_vmalloc(S));
    if (!sector)
        return -ENOMEM;
    int rc = 0;
    for (u32 slot = 0; slot < QTX_VSU_SLOTS && !rc; slot++) {
        const u64 address = QTX_VSU_DESC_BASE + slot;
        // An unreadable slot ends the load with what was read so far.
        if (qtx_blk_read_blocks(dev, address, 1, sector))
            break;
        qtx_vsu_descriptor d;
        memcpy(&d, sector, sizeof d);
        // A zero magic marks an empty slot, not a corrupt one. Slots may be empty in between, so
        // the loop goes on.
        if (d.magic == 0)
            continue;
        if (d.magic != QTX_VSU_DESC_MAGIC) {
            kqtx_print(kMsgBadMagic, dev->name, (unsigned long)slot);
            rc = -EINVAL;
            break;
        }
        // With another version the size is not checked, since it may rightly differ. The unit is
        // still loaded from the fields known here, but the device becomes read-only.
        if (d.version != QTX_VSU_DESC_VERSION) {
            kqtx_print(kMsgTooNew, dev->name, (int)d.version);
            qtx_device_set_read_only(dev, 1);
        } else if (d.size != QTX_VSU_DESC_SIZE) {
            kqtx_print(kMsgBadSize, dev->name, (unsigned long)slot);
            rc = -EINVAL;
            break;
        }
        if (qtx_uuid_is_null(&d.type))
            continue;
        if (!vsu_known_type(&d.type)) {
            char text[QTX_UUID_TEXT_LEN];
            qtx_uuid_unparse(&d.type, text);
            kqtx_print(kMsgUnknownType, dev->name, text, (unsigned long)address);
            rc = -EINVAL;
            break;
        }
        if (d.sector_size != S) {
            kqtx_print(kMsgSectorSizes, dev->name, (int)d.sector_size, (int)S);
            kqtx_print(kMsgNotAll, dev->name);
            qtx_device_set_read_only(dev, 1);
            continue;
        }
        // The lowest slot wins: if slots 2 and 5 carry the same id, the unit of slot 2 stays and
        // that of slot 5 is left out.
        if (id_loaded(t, &d.id)) {
            kqtx_print(kMsgDuplicateIds, dev->name);
            kqtx_print(kMsgNotAll, dev->name);
            qtx_device_set_read_only(dev, 1);
            continue;
        }
        qtx_vsu *v = static_cast<qtx_vsu *>(kqtx_malloc(sizeof *v));
        if (!v) {
            rc = -ENOMEM;
            break;
        }
        // Fields not set below, such as info_dir, have to start at zero: a non-null info_dir would
        // pass for an existing directory.
        memset(v, 0, sizeof *v);
        v->handle = slot;
        v->state = QTX_VSU_ACTIVE;
        v->type = d.type;
        v->id = d.id;
        v->sector_size = d.sector_size;
        v->base = d.base;
        v->length = d.length;
        v->min_reserved = d.min_reserved;
        v->max_allowed = d.max_allowed;
        v->usage = d.usage;
        v->desc_address = address;
        memcpy(v->label, d.label, sizeof v->label);
        v->device = dev;
        vsu_insert(t, v);
        t->reserved_total += v->min_reserved;
    }
    kqtx_vfree(sector, S);
    return rc;
}

// Runs for each mapped range of the walk and adds its length to the u64 behind arg, so ranges of 8
// and 24 sum to 32.
int count_mapped(u64, u64 count, void *arg, u64, qtx_lrbtree_entry_copy *) {
    *static_cast<u64 *>(arg) += count;
    return 0;
}
const qtx_lrbtree_ops kCountOps = {count_mapped, nullptr, nullptr};

// Usage from the forward map: what each unit's range has mapped.
int rebuild_usage(qtx_device *dev, qtx_vsu_table *t) {
    for (u32 i = 0; i < t->count; i++) {
        qtx_vsu *v = t->array[i].vsu;
        if (v->state != QTX_VSU_ACTIVE)
            continue;
        u64 mapped = 0;
        // A length from the flash must not carry the walk past the units' space.
        const u64 room = v->base > QTX_VSU_LBA_MAX ? 0 : QTX_VSU_LBA_MAX + 1 - v->base;
        // With a base of QTX_VSU_LBA_MAX - 9 the room is 10, so a length of 100 is cut to 10. A
        // base past the maximum gets room 0 instead of a wrapped subtraction, and the walk is
        // skipped with usage 0.
        const u64 count = v->length < room ? v->length : room;
        if (count)
            if (int rc = qtx_mdtree_for_each_range(dev->mdtree, v->base, count, &kCountOps, &mapped, 0))
                return rc;
        v->usage = mapped;
    }
    return 0;
}

}  // namespace

// The order matters: the migration writes descriptors that the load then reads in the same attach,
// and the usage count needs the loaded units. Each step runs only if the one before succeeded.
QTX_API int qtx_vsu_table_init(qtx_device *dev) {
    if (dev->vsu)
        return -EINVAL;
    qtx_vsu_table *t = static_cast<qtx_vsu_table *>(kqtx_malloc(sizeof *t));
    if (!t)
        return -ENOMEM;
    memset(t, 0, sizeof *t);
    t->device = dev;
    // Set before the migration, which multiplies it by the slot number to place each unit.
    t->max_vsu_size = qtx_vsu_max_size(dev);
    t->array = static_cast<qtx_vsu_slot *>(kqtx_malloc(QTX_VSU_SLOTS * sizeof(qtx_vsu_slot)));
    if (!t->array) {
        kqtx_free(t, sizeof *t);
        return -ENOMEM;
    }
    memset(t->array, 0, QTX_VSU_SLOTS * sizeof(qtx_vsu_slot));
    nexora_mutex_init(&t->lock, "qtx_vsu_lock");
    // From here on a failure is undone by free_table, which also resets this pointer; the earlier
    // exits free by hand what they had allocated.
    dev->vsu = t;
    bool migrated = false;
    int rc = migrate_pps_table(dev, t, &migrated);
    if (!rc)
        rc = load_descriptors(dev, t);
    // The figures the descriptors carry are as old as their last write: the map is the truth.
    if (!rc)
        rc = rebuild_usage(dev, t);
    if (rc)
        free_table(dev, t);
    return rc;
}

// The descriptors are written while the units still exist, then the info nodes go because they
// point into the units, then the memory. A failed write is returned to the caller but does not
// keep the table alive. Without a table the result is 0.
QTX_API int qtx_vsu_table_free(qtx_device *dev) {
    qtx_vsu_table *t = dev->vsu;
    if (!t)
        return 0;
    const int rc = qtx_vsu_persist_all(dev);
    qtx_vsu_info_remove(dev);
    free_table(dev, t);
    return rc;
}
