// The parameter store's record, its free extents, the image save and load, and format.
#include "store/params/pps.h"

#include <string.h>

#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/sync.h"
#include "store/device.h"
#include "store/io/bio.h"
#include "store/params/pps_internal.h"

namespace {

const char kMsgCreated[] = QTX_INF "%s Persistent parameter store created.\n";
const char kMsgNotFound[] = QTX_INF "%s: No PPS found. Creating new.\n";
const char kMsgFound[] = QTX_INF "%s: Found valid PPS in copy %d.\n";

const u8 kStartMagic[8] = {0x30, 0x74, 0x69, 0x6e, 0x69, 0x53, 0x50, 0x50};
const u8 kEndMagic[8] = {0x30, 0x69, 0x6e, 0x69, 0x66, 0x53, 0x50, 0x50};

// Rounds up, so div_up(4097, 512) is 9. The divisor must not be zero.
u64 div_up(u64 a, u64 b) { return (a + b - 1) / b; }

// A tag value is 16 bytes: the magic, then the sequence in memory byte order. Save puts the same
// sequence into the start and the end tag, and probe_copy accepts a copy only when both agree, so
// an image that was written only in part is not taken for a whole one.
int set_tag(qtx_dict *d, u64 key, const u8 *magic, u64 seq) {
    u8 tag[16];
    memcpy(tag, magic, 8);
    memcpy(tag + 8, &seq, 8);
    return qtx_dict_set(d, key, QTX_PPS_TYPE_TAG, tag, sizeof tag, sizeof tag);
}

// The sequence of a tag entry with the given magic, or false.
bool tag_seq(const qtx_dict_entry *e, const u8 *magic, u64 *seq) {
    if (e->type != QTX_PPS_TYPE_TAG || memcmp(e->value, magic, 8) != 0)
        return false;
    memcpy(seq, e->value + 8, 8);
    return true;
}

// Fetches into a temporary entry so that tag_seq can judge dictionary entries and raw slots from
// the media by the same test.
bool get_tag(qtx_dict *d, u64 key, const u8 *magic, u64 *seq) {
    qtx_dict_entry e{};
    if (qtx_dict_get(d, key, &e.type, e.value, sizeof e.value, &e.valbytes))
        return false;
    return tag_seq(&e, magic, seq);
}

void free_extents(qtx_pps *pps) {
    while (pps->extents) {
        qtx_pps_extent *e = pps->extents;
        pps->extents = e->next;
        kqtx_free(e, sizeof *e);
    }
    pps->free_total = 0;
}

// One free extent over the whole area, then the copies taken out of it.
int reset_extents(qtx_pps *pps) {
    free_extents(pps);
    int rc = qtx_pps_extent_free(pps, pps->base, pps->sectors);
    // Room for this is certain: copy1_ok limits the distance to half the area, so twice the
    // distance fits. Both copies lie at the front, from the base on.
    if (!rc)
        rc = qtx_pps_extent_alloc(pps, pps->base, 2 * pps->copy_distance);
    return rc;
}

// Whether a copy-1 address leaves room for both copies inside the area.
bool copy1_ok(const qtx_pps *pps, u64 copy1) {
    // The first test keeps the subtraction from wrapping and rules out a distance of zero. With
    // base 8 and 1000 sectors, 508 is the highest address accepted.
    return copy1 > pps->base && copy1 - pps->base <= pps->sectors / 2;
}

// Puts the image entries of `bytes` into the dictionary; key 0 is an unused slot.
int load_entries(qtx_dict *d, const u8 *p, u64 bytes) {
    // A trailing piece shorter than an entry is ignored. On a failed put the entries before it
    // stay in the dictionary.
    for (u64 off = 0; off + QTX_DICT_ENTRY_BYTES <= bytes; off += QTX_DICT_ENTRY_BYTES) {
        u64 key = 0;
        memcpy(&key, p + off, 8);
        if (!key)
            continue;
        if (int rc = qtx_dict_put(d, key, p + off + 8, QTX_DICT_VALUE_BYTES))
            return rc;
    }
    return 0;
}

bool header_ok(const u8 *p) {
    qtx_pps_header h;
    memcpy(&h, p, sizeof h);
    return h.format_version == QTX_PPS_FORMAT_VERSION && h.dict_version == QTX_DICT_VERSION;
}

// What a look at one copy found.
struct copy_probe {
    bool valid;
    bool has_start;
    u64 seq;
    u64 entries;   // N, the count the image was saved with
    u64 copy1;     // item 2, 0 when absent or out of the area
};

// Reads a copy's first sector and the sector its entry count names as its last. The count and
// the copy-1 address come from the flash: both are bounded before they size a read.
int probe_copy(qtx_device *dev, qtx_pps *pps, u64 at, u64 distance, u8 *sector, copy_probe *out) {
    // A copy that is absent, foreign or incomplete is not an error: the result is 0 with valid
    // left false. Only a failed read or a failed dictionary insert returns nonzero.
    const u32 S = dev->sector_size;
    memset(out, 0, sizeof *out);
    int rc = qtx_blk_read_blocks(dev, at, 1, sector);
    if (rc)
        return rc;
    if (!header_ok(sector))
        return 0;
    // The dictionary serves as scratch space here; load_locked clears it again before the real
    // load.
    qtx_dict_clear(pps->dict);
    if ((rc = load_entries(pps->dict, sector + sizeof(qtx_pps_header), S - sizeof(qtx_pps_header))))
        return rc;
    if (!get_tag(pps->dict, QTX_PPS_START_TAG, kStartMagic, &out->seq))
        return 0;
    // Set before the remaining checks, together with the copy-1 address below, so that a copy 0
    // that turns out incomplete can still tell where copy 1 lies.
    out->has_start = true;
    u64 copy1 = 0;
    if (qtx_dict_get(pps->dict, QTX_PPS_COPY1_ITEM, nullptr, &copy1, sizeof copy1, nullptr) == 0 &&
        copy1_ok(pps, copy1))
        out->copy1 = copy1;
    u32 n = 0;
    if (qtx_dict_get(pps->dict, QTX_PPS_COUNT_ITEM, nullptr, &n, sizeof n, nullptr))
        return 0;
    // Computed in 64 bits, so a huge count from the media cannot wrap into a small sector number
    // before the bounds are tested.
    const u64 sectors = div_up(u64{n} * QTX_DICT_ENTRY_BYTES + sizeof(qtx_pps_header), S);
    if (n > QTX_DICT_MAX_ENTRIES || sectors > distance)
        return 0;
    out->entries = n;
    // Overwrites the first sector in the buffer, which is no longer needed: its entries are in the
    // dictionary. A one-sector image is searched where it is.
    if (sectors > 1 && (rc = qtx_blk_read_blocks(dev, at + sectors - 1, 1, sector)))
        return rc;
    // The last sector's slots; in a one-sector image the first slot is the header.
    for (u32 off = sectors > 1 ? 0 : (u32)sizeof(qtx_pps_header); off + QTX_DICT_ENTRY_BYTES <= S;
         off += QTX_DICT_ENTRY_BYTES) {
        qtx_dict_entry e;
        memcpy(&e, sector + off, sizeof e);
        u64 end_seq = 0;
        if (e.key == QTX_PPS_END_TAG && tag_seq(&e, kEndMagic, &end_seq)) {
            out->valid = end_seq == out->seq;
            break;
        }
    }
    return 0;
}

}  // namespace

// ---- free extents ----

QTX_API int qtx_pps_extent_free(qtx_pps *pps, u64 start, u64 count) {
    // The range joins the first extent it touches at either end, and the search stops there: with
    // an extent 100+20, freeing 120+10 makes it 100+30. The caller must pass sectors that are not
    // free already, or free_total would count them twice.
    for (qtx_pps_extent *e = pps->extents; e; e = e->next) {
        if (e->start + e->length == start) {
            e->length += count;
            pps->free_total += count;
            return 0;
        }
        if (e->start == start + count) {
            e->start = start;
            e->length += count;
            pps->free_total += count;
            return 0;
        }
    }
    // No neighbour was found, so the range becomes an extent of its own at the head; the list is
    // in no address order. On -ENOMEM neither the list nor the total has changed.
    qtx_pps_extent *e = static_cast<qtx_pps_extent *>(kqtx_malloc(sizeof *e));
    if (!e)
        return -ENOMEM;
    e->start = start;
    e->length = count;
    e->next = pps->extents;
    pps->extents = e;
    pps->free_total += count;
    return 0;
}

// Takes exactly the sectors asked for rather than searching for a place. -ENOMEM can mean too few
// free sectors in total or no memory for a split; -ENOENT means that no single extent holds the
// whole range.
QTX_API int qtx_pps_extent_alloc(qtx_pps *pps, u64 start, u64 count) {
    // Each comparison makes the next subtraction valid, and start + count is not formed until the
    // range is known to lie inside the area. A count of zero is refused.
    if (!count || start < pps->base || start - pps->base > pps->sectors || count > pps->sectors - (start - pps->base))
        return -EINVAL;
    if (count > pps->free_total)
        return -ENOMEM;
    // Walks the links rather than the nodes, so that a used-up extent can be unlinked the same way
    // at the head and further on.
    for (qtx_pps_extent **link = &pps->extents; *link; link = &(*link)->next) {
        qtx_pps_extent *e = *link;
        const u64 end = e->start + e->length;
        if (start < e->start || start + count > end)
            continue;
        if (start == e->start) {
            e->start += count;
            e->length -= count;
            if (!e->length) {
                *link = e->next;
                kqtx_free(e, sizeof *e);
            }
        } else if (start + count == end) {
            e->length -= count;
        } else {
            // The range lies in the middle, so the extent splits: taking 120+30 out of 100+100
            // leaves 100+20 and a new 150+50. The new node is allocated before anything changes,
            // so a failure leaves the list whole.
            qtx_pps_extent *tail = static_cast<qtx_pps_extent *>(kqtx_malloc(sizeof *tail));
            if (!tail)
                return -ENOMEM;
            tail->start = start + count;
            tail->length = end - tail->start;
            tail->next = e->next;
            e->next = tail;
            e->length = start - e->start;
        }
        pps->free_total -= count;
        return 0;
    }
    return -ENOENT;
}

// ---- save ----

QTX_API int qtx_pps_save(qtx_device *dev) {
    // Takes no lock itself; format calls it with pps_lock already held.
    qtx_pps *pps = dev ? dev->pps : nullptr;
    if (!pps || !pps->started)
        return -EEXIST;
    qtx_dict *d = pps->dict;
    const u32 S = dev->sector_size;
    // Both tags carry the sequence of the image about to be written. It advances only after the
    // write succeeds, so a failed save is retried with the same number.
    int rc = set_tag(d, QTX_PPS_START_TAG, kStartMagic, pps->sequence);
    if (!rc)
        rc = set_tag(d, QTX_PPS_END_TAG, kEndMagic, pps->sequence);
    // The count goes in before it is taken, so that it counts itself.
    u32 n = d->count + (qtx_dict_get(d, QTX_PPS_COUNT_ITEM, nullptr, nullptr, 0, nullptr) ? 1 : 0);
    if (!rc)
        rc = qtx_dict_set(d, QTX_PPS_COUNT_ITEM, QTX_PPS_TYPE_SMALL, &n, sizeof n, sizeof n);
    if (rc)
        return rc;
    // Taken again now that the tags and the count item are all present; this is the number of
    // entries the image holds.
    n = d->count;
    const u64 bytes = u64{n} * QTX_DICT_ENTRY_BYTES;
    const u64 sectors = div_up(bytes + sizeof(qtx_pps_header), S);
    // A larger image in copy 0 would run into copy 1, and one in copy 1 would run past the sectors
    // that reset_extents reserved.
    if (sectors > pps->copy_distance)
        return -ENOSPC;
    const size_t size = sectors * S;
    u8 *image = static_cast<u8 *>(kqtx_vmalloc(size));
    if (!image)
        return -ENOMEM;
    // Slots after the last entry must have key 0, which load_entries skips; without this they
    // would carry leftover memory to the media.
    memset(image, 0, size);
    qtx_pps_header h{};
    h.format_version = QTX_PPS_FORMAT_VERSION;
    h.dict_version = QTX_DICT_VERSION;
    memcpy(image, &h, sizeof h);
    u32 needed = 0;
    rc = qtx_dict_copy_all(d, image + sizeof h, (u32)(size - sizeof h), &needed);
    // Writes go to the copy that is not current, so the last good image stays intact if this write
    // fails or is cut short.
    const u32 next = pps->current == 0 ? 1 : 0;
    if (!rc)
        rc = qtx_blk_write_blocks(dev, pps->copy[next], sectors, image);
    kqtx_vfree(image, size);
    if (rc)
        return rc;
    // Reached only after a good write. After any failure above, current still names the older
    // image and the next save aims at the same copy again.
    pps->sequence++;
    pps->current = next;
    return 0;
}

// ---- format ----

int pps_format_locked(qtx_device *dev, qtx_pps *pps, u32 copy_bytes) {
    const u32 S = dev->sector_size;
    // Cleared first, so that a format failing at any later step leaves the store stopped.
    pps->started = 0;
    int rc = qtx_dict_create(&pps->dict, 0, S);
    if (rc)
        return rc;
    qtx_dict_clear(pps->dict);
    // Sizes up to 128, including the 0 that load passes, select the default distance. With
    // 512-byte sectors, 65536 bytes puts copy 1 at base + 1 + 128.
    const u64 copy1 = copy_bytes > 128 ? pps->base + 1 + copy_bytes / S : pps->base + div_up(QTX_PPS_DEFAULT_COPY_BYTES, S);
    // Refused before the first write, so an unsuitable size leaves the media as it was.
    if (!copy1_ok(pps, copy1))
        return -EINVAL;
    u8 *zero = static_cast<u8 *>(kqtx_vmalloc(S));
    if (!zero)
        return -ENOMEM;
    memset(zero, 0, S);
    // A stale copy 1 must never look newer than the copy about to be written.
    rc = qtx_blk_write_blocks(dev, copy1, 1, zero);
    kqtx_vfree(zero, S);
    if (rc)
        return rc;
    const u32 none = 0;
    // The tag sequences and the count are provisional: the save below replaces them with its own
    // values. The copy-1 address is what a later load needs to find the second copy.
    if ((rc = set_tag(pps->dict, QTX_PPS_START_TAG, kStartMagic, 1)) ||
        (rc = qtx_dict_set(pps->dict, QTX_PPS_COPY1_ITEM, QTX_PPS_TYPE_U64, &copy1, sizeof copy1, sizeof copy1)) ||
        (rc = set_tag(pps->dict, QTX_PPS_END_TAG, kEndMagic, 1)) ||
        (rc = qtx_dict_set(pps->dict, QTX_PPS_COUNT_ITEM, QTX_PPS_TYPE_SMALL, &none, sizeof none, sizeof none)))
        return rc;
    // Naming copy 1 as current makes the first save choose copy 0. That image gets sequence 2, and
    // the following save writes sequence 3 to copy 1.
    pps->current = 1;
    pps->sequence = 2;
    pps->copy[0] = pps->base;
    pps->copy[1] = copy1;
    pps->copy_distance = copy1 - pps->base;
    if ((rc = reset_extents(pps)))
        return rc;
    // Must be set before the save, which refuses a store that is not started; a failed save takes
    // it back.
    pps->started = 1;
    rc = qtx_pps_save(dev);
    if (rc) {
        pps->started = 0;
        return rc;
    }
    kqtx_print(kMsgCreated, dev->name);
    return 0;
}

QTX_API int qtx_pps_format(qtx_device *dev, const qtx_pps_format_request *req) {
    // Does not wait: when the lock is taken, the caller gets -EAGAIN and may try again.
    if (!nexora_mutex_trylock(&dev->pps_lock))
        return -EAGAIN;
    qtx_pps *pps = dev->pps;
    int rc;
    if (!pps)
        rc = -EINVAL;
    else if (!pps->sectors)
        rc = -ENXIO;
    else
        rc = pps_format_locked(dev, pps, req ? req->copy_bytes : 0);
    nexora_mutex_unlock(&dev->pps_lock);
    return rc;
}

// ---- load and destroy ----

namespace {

int load_locked(qtx_device *dev, qtx_pps *pps) {
    const u32 S = dev->sector_size;
    pps->sequence = 1;
    int rc = qtx_dict_create(&pps->dict, 0, S);
    if (rc)
        return rc;
    u8 *sector = static_cast<u8 *>(kqtx_vmalloc(S));
    if (!sector)
        return -ENOMEM;
    // The default place is only a first guess for copy 1, used unless copy 0 names another.
    u64 copy1 = pps->base + div_up(QTX_PPS_DEFAULT_COPY_BYTES, S);
    copy_probe probe[2];
    // Copy 0 has to be probed first, because its copy-1 address decides where the second pass
    // looks.
    for (u32 c = 0; c < 2 && !rc; c++) {
        rc = probe_copy(dev, pps, c ? copy1 : pps->base, copy1 - pps->base, sector, &probe[c]);
        if (!rc && c == 0 && probe[0].has_start && probe[0].copy1)
            copy1 = probe[0].copy1;
    }
    kqtx_vfree(sector, S);
    if (rc)
        return rc;
    qtx_dict_clear(pps->dict);
    // Neither copy is usable, so a new store is written in their place. The format runs under the
    // pps_lock that qtx_pps_load holds.
    if (!probe[0].valid && !probe[1].valid) {
        kqtx_print(kMsgNotFound, dev->name);
        return pps_format_locked(dev, pps, 0);
    }
    // The higher sequence wins, and copy 0 wins a tie. With valid sequences 7 and 8, copy 1 is
    // loaded, and the next save writes sequence 9 to copy 0.
    const u32 chosen = probe[1].valid && (!probe[0].valid || probe[1].seq > probe[0].seq) ? 1 : 0;
    kqtx_print(kMsgFound, dev->name, (int)chosen);
    pps->current = chosen;
    pps->sequence = probe[chosen].seq + 1;
    pps->copy[0] = pps->base;
    pps->copy[1] = copy1;
    pps->copy_distance = copy1 - pps->base;

    const u64 sectors = div_up(probe[chosen].entries * QTX_DICT_ENTRY_BYTES + sizeof(qtx_pps_header), S);
    const size_t size = sectors * S;
    u8 *image = static_cast<u8 *>(kqtx_vmalloc(size));
    if (!image)
        return -ENOMEM;
    rc = qtx_blk_read_blocks(dev, pps->copy[chosen], sectors, image);
    // The image is read anew after the probe, so its header is checked once more before its
    // entries are used.
    if (!rc && !header_ok(image))
        rc = -ENOEXEC;
    if (!rc)
        rc = load_entries(pps->dict, image + sizeof(qtx_pps_header),
                          probe[chosen].entries * QTX_DICT_ENTRY_BYTES);
    kqtx_vfree(image, size);
    // Free extents are not read from the image. They are rebuilt from the whole area, less the two
    // copies, less the sectors of each out-of-line value.
    if (!rc)
        rc = reset_extents(pps);
    // Out-of-line values keep their sectors; one that names sectors outside the area or shared
    // with another fails the load.
    for (u32 i = 0; !rc && i < pps->dict->count; i++) {
        const qtx_dict_entry *e = &pps->dict->entries[i];
        if (e->type != QTX_PPS_TYPE_LARGE)
            continue;
        u64 at = 0;
        // The value of such an entry begins with its first sector, and valbytes gives the length:
        // 1000 bytes take two 512-byte sectors.
        memcpy(&at, e->value, sizeof at);
        rc = qtx_pps_extent_alloc(pps, at, div_up(e->valbytes, S));
    }
    if (rc)
        return rc;
    // Set last, so a load that fails on the way leaves the store stopped.
    pps->started = 1;
    return 0;
}

}  // namespace

QTX_API int qtx_pps_load(qtx_device *dev) {
    nexora_mutex_lock(&dev->pps_lock);
    if (dev->pps) {
        nexora_mutex_unlock(&dev->pps_lock);
        return -EINVAL;
    }
    qtx_pps *pps = static_cast<qtx_pps *>(kqtx_malloc(sizeof *pps));
    if (!pps) {
        nexora_mutex_unlock(&dev->pps_lock);
        return -ENOMEM;
    }
    memset(pps, 0, sizeof *pps);
    pps->format_version = QTX_PPS_FORMAT_VERSION;
    pps->base = QTX_PPS_BASE;
    pps->sectors = dev->pps_sectors;
    // Attached before loading, because a format started from the load calls qtx_pps_save, which
    // finds the store through the device. The record stays attached when loading fails: a second
    // load then gets -EINVAL, while a format can still be tried.
    dev->pps = pps;
    // Without an area or a sector size nothing is read and the call succeeds with a store that is
    // not started. This also keeps a zero sector size out of the divisions.
    const int rc = pps->sectors && dev->sector_size ? load_locked(dev, pps) : 0;
    nexora_mutex_unlock(&dev->pps_lock);
    return rc;
}

// Detaches the record under the lock and frees it afterwards, so a repeated call finds none and
// returns. Nothing is saved here; changes made since the last save are lost.
QTX_API void qtx_pps_destroy(qtx_device *dev) {
    nexora_mutex_lock(&dev->pps_lock);
    qtx_pps *pps = dev->pps;
    dev->pps = nullptr;
    nexora_mutex_unlock(&dev->pps_lock);
    if (!pps)
        return;
    free_extents(pps);
    qtx_dict_destroy(&pps->dict);
    kqtx_free(pps, sizeof *pps);
}

QTX_API bool qtx_pps_is_started(qtx_device *dev) {
    const qtx_pps *pps = dev ? dev->pps : nullptr;
    return pps && pps->started && pps->extents && pps->dict;
}

// The caller's array must have room for five values; it is left untouched on failure. -ENXIO means
// no record or no area, -ENOENT a store that is not started.
QTX_API int qtx_pps_get_info(qtx_device *dev, u32 *out) {
    nexora_mutex_lock(&dev->pps_lock);
    const qtx_pps *pps = dev->pps;
    int rc = 0;
    if (!pps || !pps->sectors)
        rc = -ENXIO;
    else if (!pps->started || !pps->dict)
        rc = -ENOENT;
    else {
        out[0] = QTX_PPS_FORMAT_VERSION;
        out[1] = dev->sector_size;
        out[2] = pps->dict->count;
        out[3] = 0;
        out[4] = QTX_DICT_INLINE_BYTES;
    }
    nexora_mutex_unlock(&dev->pps_lock);
    return rc;
}
