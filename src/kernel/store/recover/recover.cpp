// The attach-time recovery: the device's forward map, validity and LEB records come from the
// newest metadata checkpoint when the log ends with one that may be used, and otherwise from a
// rescan of the whole log in order, the newest packet of every LBA winning. Either way the append
// point goes behind the newest LEB, never into a LEB that may be half written.
#include "store/recover/rescan.h"
#include "store/recover/replay.h"

#include "qtx-lrbtree/lrbtree.h"
#include "store/recover/rmap.h"
#include "store/recover/rsort.h"

#include "channel/geom.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "store/device.h"
#include "store/checkpoint.h"
#include "store/device/attach.h"
#include "store/device/internal.h"
#include "store/format/format.h"
#include "store/log/scan.h"
#include "store/map/mblk.h"
#include "store/map/mdtree.h"
#include "store/validity/bitarray.h"
#include "store/validity/vbm.h"
#include "store/validity/vbm_note.h"

namespace {

const char kMsgAppendPoint[] = QTX_INF "%s: setting recovered append point %d+%d\n";
const char kMsgUnable[] = QTX_ERR "%s: Unable to recover drive data\n";
const char kMsgCacheNoAuto[] =
    QTX_INF "%s: Auto attach is disabled for cache formatted devices (auto_attach_cache = 0). Rebinding will be "
            "necessary to reestablish this cache instance.\n";
const char kMsgFindTrailer[] = QTX_INF "%s: scanning log for metadata checkpoint starting at %u.\n";
const char kMsgNoTrailer[] = QTX_ERR "%s: Cannot locate metadata checkpoint. Unable to attach.\n";
const char kMsgNoTree[] = QTX_ERR "%s: Creation of empty tree failed with error %d. Unable to attach.\n";
const char kMsgNoDigest[] = QTX_ERR "%s: Creation of empty digest failed with error %d. Unable to attach.\n";
const char kMsgNoBitmap[] = QTX_INF "%s: Unable to init structure (vb, %d)\n";
const char kMsgNoPrescan[] = QTX_INF "%s: Unable to rebuild metadata (ps, %d)\n";
const char kMsgNoRsort[] = QTX_INF "%s: Failed to setup rsort %d\n";
const char kMsgAtomicScan[] = QTX_ERR "%s: Atomic-write scan failed with error %d. Unable to attach.\n";
const char kMsgReattached[] = QTX_INF "%s: Successfully reattached after %s.  (AP: %d+%d)\n";
const char kMsgBanner[] = QTX_INF "%s: %s\n";
const char kFreshFormat[] = "fresh format";
const char kUnclean[] = "unclean shutdown";

const char *const kBannerCorrupt[] = {
    "************************************************************",
    "*** possible unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.                       ***",
    "************************************************************",
    nullptr,
};
const char *const kBannerForced[] = {
    "***************************************************",
    "*** user requested a forced re-scan of log.     ***",
    "*** this may take several minutes.              ***",
    "***************************************************",
    nullptr,
};
const char *const kBannerUnclean[] = {
    "***************************************************",
    "*** unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.              ***",
    "***************************************************",
    nullptr,
};

bool in_checkpoint_record(u8 type) {
    return type == QTX_LOG_ENTRY_CKPT_HEADER || type == QTX_LOG_ENTRY_MBLK || type == QTX_LOG_ENTRY_CKPT_END;
}

// The log state moves to SCANNING from where the ring's set-up left it.
void enter_scanning(qtx_log *log) {
    qtx_transition_state(&log->state, QTX_LOG_SCANNING, 1, (u32)QTX_LOG_LINKING_EBS);
}

// Restores the state of the newest checkpoint: 0, or the failure that sends the recovery to the
// rescan.
int load_checkpoint(qtx_device *dev, qtx_logf *reader, void *end_record, qtx_log_addr start) {
    qtx_log *log = &dev->log;
    nexora_channel *chan = log->channel;
    int rc = qtx_checkpoint_load(dev, reader, end_record, start.leb);
    if (rc)
        return rc;
    const u16 leb = log->tail != QTX_LEB_NONE ? log->tail : start.leb;
    const u32 offset = qtx_chan_leb_pages(chan, leb);
    kqtx_print(kMsgAppendPoint, qtx_device_get_bus_name(dev), (int)leb, (int)offset);
    qtx_log_restore_append_point(log, qtx_log_addr_make(leb, offset));
    if (qtx_state_in_one_of(&log->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR))
        return -EIO;
    kqtx_set_bit(3, &dev->flags);
    if (!log->valid_bits) {
        rc = qtx_vbm_create_bitmap(log);
        if (rc)
            return rc;
    }
    // The LEBs' positions came with their records; where their notes lie the map tells.
    return qtx_vbm_note_load_pass(log, 1);
}

// Positions the reverse map's 32-bit slots and the reverse sort's 40-bit orders can hold.
constexpr u64 kRmapPositionMax = 0xFFFFFFFEull;
constexpr u64 kRsortPositionMax = 0xFFFFFFFFFEull;

// A fresh log has nothing to sort; a rescan that fills the empty lower trees in bulk builds them
// bottom-up once the scan ends, rather than splitting leaves run by run.
void choose_bulk(qtx_device *dev, bool fresh) {
    qtx_log *log = &dev->log;
    qtx_mdtree *map = dev->mdtree;
    const u64 n = map->capacity + 2;
    const u32 subs = map->subrange_count;
    const bool lo_empty = subs >= 2 && qtx_lrbtree_mapped_sectors(map->subranges[0].tree) == 0;
    if (fresh)
        return;
    if (subs == 2 && lo_empty && qtx_rmap_fits(n) && !log->format.sparse && log->last_position <= kRmapPositionMax) {
        if (qtx_rmap_create(&log->rmap, n, log) == 0) {
            log->rmap_active = 1;
            return;
        }
    }
    const bool empty = (subs == 2 && lo_empty) ||
                       (subs == 3 && lo_empty && qtx_lrbtree_mapped_sectors(map->subranges[1].tree) == 0);
    if (!empty || !qtx_rsort_fits(n) || log->last_position > kRsortPositionMax)
        return;
    const int rc = qtx_rsort_create(&log->rsort, qtx_rsort_max_entries(), log, dev);
    if (rc) {
        kqtx_print(kMsgNoRsort, qtx_device_get_bus_name(dev), rc);
        return;
    }
    log->rsort_active = 1;
}

// A failed recovery leaves no bulk structure behind.
void drop_bulk(qtx_log *log) {
    if (log->rmap)
        qtx_rmap_destroy(&log->rmap);
    if (log->rsort)
        qtx_rsort_destroy(&log->rsort);
    log->rmap_active = 0;
    log->rsort_active = 0;
}

}  // namespace

QTX_API void qtx_scan_print_banner(qtx_device *dev, const char *const *lines) {
    const char *name = qtx_device_get_bus_name(dev);
    for (; *lines; lines++) kqtx_print(kMsgBanner, name, *lines);
}

QTX_API int qtx_log_recover(qtx_device *dev, u32 options) {
    qtx_log *log = &dev->log;
    nexora_channel *chan = log->channel;
    const char *name = qtx_device_get_bus_name(dev);

    // 1.
    auto *reader = static_cast<qtx_logf *>(kqtx_malloc(sizeof(qtx_logf)));
    auto *end_record = static_cast<u8 *>(kqtx_malloc(QTX_LOG_CKPT_END_BYTES));
    if (!reader || !end_record) {
        if (reader)
            kqtx_free(reader, sizeof *reader);
        if (end_record)
            kqtx_free(end_record, QTX_LOG_CKPT_END_BYTES);
        return -ENOMEM;
    }
    kqtx_memset(reader, 0, sizeof *reader);
    kqtx_memset(end_record, 0, QTX_LOG_CKPT_END_BYTES);
    int rc = qtx_logf_init(reader, log);
    if (rc) {
        kqtx_free(reader, sizeof *reader);
        kqtx_free(end_record, QTX_LOG_CKPT_END_BYTES);
        return rc;
    }
    qtx_log_addr start = qtx_log_addr_make(QTX_LEB_NONE, 0);
    u8 type = 0xFF;
    u32 kind = 0;
    const int found = qtx_log_find_start(reader, &start, end_record, &type, &kind);
    const bool forced = options & QTX_ATTACH_FORCE_RESCAN;
    const bool fresh = type == QTX_LOG_ENTRY_FORMAT_MARK;
    qtx_log_addr trailer = qtx_log_addr_make(QTX_LEB_NONE, 0);
    qtx_log_scan_cursor cursor{};

    // 2. A checkpoint is used only when it is the newest entry, complete, and no EB is corrupt; a
    // load that fails leaves nothing behind and the log is rescanned. The loader moves the client
    // state to SCANNING_METADATA, which an abort makes fail.
    if (!forced && found == 0 && kind == QTX_LOG_START_CHECKPOINT && log->format.corrupt_count == 0) {
        if (load_checkpoint(dev, reader, end_record, start) == 0) {
            rc = 0;
            goto out;
        }
        kqtx_clear_bit(3, &dev->flags);
        qtx_sparse_bitmap_destroy(&log->valid_bits);
        rc = qtx_dev::remake_map(dev);
        if (rc)
            goto fail;
    }

    // 3, 4.
    if (!fresh && (options & QTX_ATTACH_CHECKPOINT_ONLY)) {
        rc = -EAGAIN;
        goto fail;
    }
    if (log->format.cache && (options & QTX_ATTACH_NO_CACHE_RESCAN)) {
        kqtx_print(kMsgCacheNoAuto, name);
        rc = -EAGAIN;
        goto fail;
    }

    // 5. A detach that aborts the attach has moved the client state on.
    if (!qtx_transition_state(&chan->client_state, QTX_CLIENT_SCANNING_DATA, 2, (u32)QTX_CLIENT_SCANNING_METADATA,
                              (u32)QTX_CLIENT_ATTACHING)) {
        rc = -EINVAL;
        goto fail;
    }

    // 6. What a checkpoint left at the end of the log is no part of the stream the rescan reads.
    if ((found != 0 && found != -ENOENT) || in_checkpoint_record(type)) {
        kqtx_print(kMsgFindTrailer, name, (unsigned)log->tail);
        if (qtx_log_find_trailer(reader, log->tail, &trailer)) {
            kqtx_print(kMsgNoTrailer, name);
            rc = -EIO;
            goto fail;
        }
    }

    // 7.
    if (fresh && log->format.corrupt_count)
        qtx_scan_print_banner(dev, kBannerCorrupt);
    else if (!fresh && forced)
        qtx_scan_print_banner(dev, kBannerForced);
    else if (!fresh)
        qtx_scan_print_banner(dev, kBannerUnclean);

    // 8.
    rc = qtx_mdtree_format(dev->mdtree);
    if (rc) {
        kqtx_print(kMsgNoTree, name, rc);
        goto fail;
    }
    rc = qtx_vbm_reset_all(log->vbm);
    if (rc) {
        kqtx_print(kMsgNoDigest, name, rc);
        goto fail;
    }

    // 9. 10. With atomic writes on, the torn atomic write at the end of the log is found here and
    // made a skip window of its LEBs.
    enter_scanning(log);
    qtx_log_scan_cursor_init(&cursor, reader, &qtx_prescan_callbacks);
    cursor.context = dev;
    // A torn write whose last packet to land was a trim note ends the stream with a note, so the
    // search runs after notes too; behind a complete checkpoint no chain can be torn.
    if (log->format.atomic_writes && start.leb != QTX_LEB_NONE &&
        (kind == QTX_LOG_START_DATA || kind == QTX_LOG_START_NOTES || (forced && kind != QTX_LOG_START_CHECKPOINT))) {
        rc = qtx_scan_torn_atomic(dev, reader, start.leb);
        if (rc) {
            kqtx_print(kMsgAtomicScan, name, rc);
            goto fail;
        }
    }

    // 11.
    if (!log->valid_bits) {
        rc = qtx_vbm_create_bitmap(log);
        if (rc) {
            kqtx_print(kMsgNoBitmap, name, rc);
            goto fail;
        }
    }

    // 12.
    {
        const qtx_log_addr head = qtx_log_addr_make(log->head, log->sizes.header_bytes);
        rc = qtx_log_prescan(&cursor, head, trailer);
        if (rc) {
            kqtx_print(kMsgNoPrescan, name, rc);
            goto fail;
        }

        // 13.
        qtx_format_mark_unknown_counts(log);
        qtx_log_scan_cursor_init(&cursor, reader, &qtx_rescan_callbacks);
        cursor.context = dev;

        // 14.
        choose_bulk(dev, fresh);

        // 15. Where the format keeps LEB summaries, the scan reads them instead of every entry.
        // The pre-scan may have taken the head out of the ring (a reclaim the cut came in): the
        // rescan starts at the ring's head as it is now.
        const qtx_log_addr from = qtx_log_addr_make(log->head, log->sizes.header_bytes);
        rc = qtx_log_scan_log(&cursor, from, trailer, 1);
    }

    // 16. A scan that failed still frees what it recorded in bulk; its map is not used.
    {
        const int built = rc < 0 ? (drop_bulk(log), 0) : qtx_scan_finish_bulk(dev);
        qtx_format_average_erase_counts(chan);
        if (rc >= 0)
            rc = built;
    }
    if (rc < 0)
        goto fail;

    // 17. Behind the newest LEB: a LEB a power cut may have left half written takes no more.
    {
        const u16 leb = log->tail;
        const u32 offset = leb == QTX_LEB_NONE ? 0 : qtx_chan_leb_pages(chan, leb);
        qtx_log_restore_append_point(log, qtx_log_addr_make(leb, offset));
        if (qtx_state_in_one_of(&log->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR)) {
            rc = -EIO;
            goto fail;
        }
        kqtx_print(kMsgReattached, name, fresh ? kFreshFormat : kUnclean, (int)leb, (int)offset);
    }
    rc = 0;
    goto out;

fail:
    drop_bulk(log);
    kqtx_print(kMsgUnable, name);
out:
    qtx_logf_free(reader);
    kqtx_free(reader, sizeof *reader);
    kqtx_free(end_record, QTX_LOG_CKPT_END_BYTES);
    return rc;
}
