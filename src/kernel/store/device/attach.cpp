// Attach: builds a block device over a channel, from the checks of the pipeline and its format
// through the log, the recovery of its state and the device's own start, and releases everything
// it built when a step fails.
#include "store/device/internal.h"

#include "adapter/nvdata/nvdata.h"
#include "adapter/device.h"
#include "adapter/layer.h"
#include "agents/destage/destager.h"
#include "agents/defrag/defrag.h"
#include "agents/groom/gc.h"
#include "agents/scanner/scanner.h"
#include "channel/bringup.h"
#include "channel/append.h"
#include "channel/builders.h"
#include "control/ddinfo/ddinfo.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "scsi/scsi.h"
#include "store/bfile/bfile.h"
#include "store/format/format.h"
#include "store/io/atomic.h"
#include "store/map/mblk.h"
#include "store/map/mdtree.h"
#include "store/params/pps.h"
#include "store/validity/vbm_note.h"
#include "store/vsu/vsu.h"

namespace {

using namespace qtx_dev;

const char kMsgDisabled[] = QTX_INF "%s: Attaching explicitly disabled\n";
const char kMsgNoMap[] = QTX_INF "%s: No EB map available, attach failed\n";
const char kMsgLocked[] = QTX_ERR "%s: cannot attach -- channel already locked\n";
const char kMsgBadIndex[] = QTX_ERR "%s: invalid device index %u.\n";
const char kMsgFormatInvalid[] =
    QTX_ERR "%s: Device format invalid (unsupported features or interrupted format). Please reformat.\n";
const char kMsgHardwareFailure[] = QTX_ERR "%s: Attempt to attach Nexorant device in a hardware failure state.\n";
const char kMsgUninitialized[] = QTX_ERR "%s: Attempt to attach uninitialized Nexorant device.  Please run qtx-format.\n";
const char kMsgSectorSize[] = QTX_INF "%s: sector_size=%u\n";
const char kMsgBadSectors1[] = QTX_ERR "%s: *** Unable to attach device formatted with %d byte sectors.\n";
const char kMsgBadSectors2[] = QTX_ERR "%s: *** Please reformat this device with supported sector size instead.\n";
const char kMsgBadGeometry[] = QTX_ERR "%s: *** Unable to attach, invalid geometry limits.\n";
const char kMsgTooBig[] = QTX_ERR "%s: Unable to attach, formatted too big for OS limit of %lu bytes\n";
const char kMsgCreating[] =
    QTX_INF "%s: Creating device of size %lu bytes with %lu sectors of %d bytes (%lu mapped).\n";
const char kMsgAtomicDiscard[] =
    QTX_ERR "%s: Failed to discard partial atomic write during shutdown recovery.\n";
const char kMsgSucceeded[] = QTX_INF "%s: Attach succeeded.\n";
const char kMsgNoBlkFile[] = QTX_ERR "%s: Failed to init the qtx_blk_file utility\n";
const char kMsgFailed[] = QTX_ERR "%s: Failed to create device: %s (%d).\n";
const char kDeviceName[] = "qtxqel%u";

constexpr u32 kLogInfoEntries = 4;
constexpr u16 kLogId = 1;
constexpr u32 kSupportedSector = 512;
constexpr u32 kHwFlagAttached = 0x90;
constexpr u64 kSparseSectors = 1ull << 48;

// The entry of the log the store keeps (log id 1); the first entry carries the corrupt count.
qtx_log_format pick_format(const qtx_log_info *table) {
    for (u32 i = 0; i < kLogInfoEntries; i++)
        if (table[i].log_id == kLogId) {
            qtx_log_format f = table[i];
            f.corrupt_count = table[0].corrupt_count;
            return f;
        }
    return table[0];
}

}  // namespace

QTX_API int qtx_attach(nexora_channel *chan, u32 index, u32 options) {
    nexora_nand_device *ndev = chan->device;
    const char *name = qtx_chan_name(chan);

    // 1, 2.
    if (ndev && ndev->attach_disabled) {
        kqtx_print(kMsgDisabled, name);
        return -EINVAL;
    }
    if (chan->map_dirty) {
        kqtx_print(kMsgNoMap, name);
        return -EINVAL;
    }

    // 3.
    auto *dev = static_cast<qtx_device *>(kqtx_malloc(sizeof(qtx_device)));
    if (!dev)
        return -ENOMEM;
    kqtx_memset(dev, 0, sizeof *dev);
    dev->next = dev->prev = dev;

    // 4. One test over both claim words.
    nexora_mutex_lock(&chan->claim_lock);
    if (chan->claim_holder || chan->claim_count) {
        nexora_mutex_unlock(&chan->claim_lock);
        kqtx_print(kMsgLocked, name);
        kqtx_free(dev, sizeof *dev);
        return -EBUSY;
    }
    chan->claim_count = 1;
    nexora_mutex_unlock(&chan->claim_lock);

    // 5. Until the log is made, its channel pointer is the device's way to its pipeline.
    dev->log.channel = chan;
    dev->flags = QTX_DEV_FLAG_ATTACH_RUNNING;
    __atomic_store_n(&chan->attached, 1u, __ATOMIC_RELEASE);
    chan->client_kind = QTX_CLIENT_KIND_DEVICE;
    __atomic_store_n(&chan->client_device, dev, __ATOMIC_RELEASE);
    nexora_init_spin(&dev->stats_lock, "qtx_stats");
    nexora_init_spin(&dev->istats_lock, "qtx_istats");
    nexora_mutex_init(&dev->pps_lock, "qtx_pps");
    dev->export_lu = options & QTX_ATTACH_EXPORT;

    // 6.
    nexora_spin_lock(&qtx_attach_lk);
    list_insert_head(dev);
    nexora_spin_unlock(&qtx_attach_lk);

    // 7. The open count is taken before the client state shows the attach, so that a detach that
    // sees the attach always finds it open.
    qtx_state_init(&dev->state, QTX_DEV_STARTING, "qtx_dev_state");
    __atomic_store_n(&dev->open_count, 1u, __ATOMIC_SEQ_CST);
    set_state(&chan->client_state, QTX_CLIENT_ATTACHING);

    int rc = 0;
    qtx_log_info table[kLogInfoEntries];
    qtx_log_format format{};
    qtx_log *log = &dev->log;

    // 8.
    if (!qtx_transition_state(&dev->state, QTX_DEV_ATTACHING, 1, (u32)QTX_DEV_STARTING)) {
        rc = -EINVAL;
        goto done;
    }

    // 9. The device's logical counters and attach time go on from the pipeline's NV data record.
    if (ndev) {
        ndev->last_attach_error = 0;
        qtx_nvdata_restore_counters(ndev);
    }

    // 10. The index comes from the caller and names the device: compared unsigned, so that no
    // index wraps into the range.
    dev->index = index;
    if (index > QTX_DEVICE_INDEX_MAX) {
        kqtx_print(kMsgBadIndex, name, index);
        rc = -EBUSY;
        goto release_lebs;
    }

    // 11.
    kqtx_snprintf(dev->name, sizeof dev->name, kDeviceName, index);
    chan->client_name = dev->name;
    dev->prealloc_mb = chan->prealloc_mb;
    dev->expected_io_size = chan->expected_io_size;

    // 12, 13.
    rc = qtx_leb_array_alloc(chan, &dev->lebs);
    if (rc)
        goto release_lebs;
    rc = qtx_log_read_eb_headers(chan, dev->lebs, table, kLogInfoEntries, 0);
    if (rc < 0)
        goto release_lebs;
    rc = 0;
    format = pick_format(table);

    // 14, 15.
    if (chan->format_changed) {
        kqtx_print(kMsgFormatInvalid, name);
        rc = -EINVAL;
        goto release_lebs;
    }
    if (format.log_id != kLogId) {
        if (state_of(&chan->chan_state) == NEXORA_CHANNEL_BAD)
            kqtx_print(kMsgHardwareFailure, name);
        else
            kqtx_print(kMsgUninitialized, name);
        rc = -EINVAL;
        goto release_lebs;
    }

    // 16.
    kqtx_print(kMsgSectorSize, name, format.sector_size);
    if (format.sector_size != kSupportedSector) {
        kqtx_print(kMsgBadSectors1, name, (int)format.sector_size);
        kqtx_print(kMsgBadSectors2, name);
        rc = -EIO;
        goto release_lebs;
    }

    // 17.
    {
        qtx_format_capacity_request req{};
        req.sector_size = format.sector_size;
        if (qtx_format_capacity(chan, &req)) {
            kqtx_print(kMsgBadGeometry, name);
            rc = -EINVAL;
            goto release_lebs;
        }
        if ((u64)format.sector_size * format.capacity > req.max_bytes) {
            kqtx_print(kMsgTooBig, name, (unsigned long)req.max_bytes);
            rc = -EFBIG;
            goto release_lebs;
        }
    }

    // 18.
    chan->geom_mode = format.fast_rescan;
    if (auto_attach_cache == 0)
        options |= QTX_ATTACH_NO_CACHE_RESCAN;
    dev->trim_notes = format.persistent_trim;
    dev->atomic_writes = format.atomic_writes;
    dev->cache = format.cache;
    dev->sector_size = format.sector_size;
    dev->block_count = (format.cache || format.sparse) ? kSparseSectors : format.capacity;
    dev->pps_sectors = QTX_PPS_REGION_SECTORS;

    // 19.
    rc = qtx_log_init(log, "data", chan, dev->lebs, &format, dev);
    if (rc < 0)
        goto release_lebs;
    rc = 0;
    // The channel's appends follow the log's geometry. A LEB's data packets always leave room for
    // one LEB summary (the log's positions end there), whether or not the format writes
    // summaries into it.
    {
        qtx_append_state &a = chan->append;
        a.data_start = log->sizes.header_bytes;
        a.sector_size = log->sizes.sector_size;
        a.packet_size = log->sizes.packet_size;
        a.footer_bytes = log->sizes.summary_bytes;
        a.footer_mode = format.fast_rescan ? QTX_FOOTER_MODE_ALL : QTX_FOOTER_MODE_OFF;
    }

    // 20. The VBM note writer is set up first here; the groom control (qtx_gc_alloc) and, in cache
    // format, the destager's buffer follow the forward map.
    qtx_vbm_note_init(log);
    rc = prealloc_metadata(dev, chan, &format);
    if (rc)
        goto fail;
    rc = qtx_gc_alloc(log);
    if (rc)
        goto unwind;
    if (format.cache) {
        rc = qtx_destage_alloc_buffer(log);
        if (rc)
            goto unwind;
    }

    // 21.
    qtx_chan_hw_flag_set(chan, kHwFlagAttached);
    rc = qtx_log_attach_relink(log);
    if (rc < 0)
        goto unwind;
    // The VBM note writer takes the ring onto its list here. The scanner and the scan selector
    // start here and wait until the log runs.
    rc = qtx_vbm_note_start(log);
    if (rc)
        goto unwind;
    rc = qtx_scanner_start(log);
    if (rc)
        goto unwind;
    rc = qtx_scan_selector_start(log);
    if (rc)
        goto unwind;

    // 22.
    log->progress_count = 0;
    log->progress_target = log->leb_count;
    rc = qtx_log_recover(dev, options);
    if (rc)
        goto unwind;

    // 23.
    qtx_log_set_callbacks(log, &kLogCallbacks);
    rc = qtx_log_attach_link(log);
    if (rc < 0)
        goto fail;
    if (log->mblk)
        qtx_mblk_set_prealloc_phase(log, 0);

    // 24. The note of a torn atomic write goes into the log, so that every later scan skips its
    // packets too.
    if (format.atomic_writes) {
        rc = qtx_atomic_note_flush(log);
        if (rc) {
            kqtx_print(kMsgAtomicDiscard, name);
            goto fail;
        }
    }

    // 25. The defragmenter is set up here. A detach that asked for an abort in the meantime has
    // moved the client state on: the final change is a transition, so that it never overwrites
    // the abort.
    rc = qtx_gc_init(log, options);
    if (rc)
        goto unwind;
    rc = qtx_defrag_init(log);
    if (rc)
        goto unwind;
    set_state(&log->state, QTX_LOG_RUNNING);
    if (!qtx_transition_state(&chan->client_state, QTX_CLIENT_ATTACHED, 3, (u32)QTX_CLIENT_ATTACHING,
                              (u32)QTX_CLIENT_SCANNING_METADATA, (u32)QTX_CLIENT_SCANNING_DATA)) {
        rc = -EINVAL;
        goto unwind;
    }

    // 26. The persistent parameter store is loaded here; in cache format the VSU table, the cache
    // client registration and the destager follow; then the groomer starts, the block file utility
    // is set up and the defragmenter attached.
    rc = qtx_pps_load(dev);
    if (rc)
        goto fail;
    if (dev->cache) {
        rc = qtx_pps_is_started(dev) ? qtx_vsu_table_init(dev) : -ENXIO;
        if (rc)
            goto fail;
        rc = qtx_destager_start(log);
        if (rc)
            goto unwind;
    }
    rc = qtx_gc_start(log);
    if (rc < 0)
        goto unwind;
    rc = qtx_blk_file_registry_create(dev);
    if (rc) {
        kqtx_print(kMsgNoBlkFile, name);
        goto fail;
    }
    rc = qtx_defrag_attach_stub(log);
    if (rc)
        goto unwind;

    // 27.
    {
        const u64 sectors = dev->block_count;
        const u64 mapped = qtx_mdtree_sum_subtrees(dev->mdtree);
        kqtx_print(kMsgCreating, name, (unsigned long)(sectors * format.sector_size), (unsigned long)sectors,
                   (int)format.sector_size, (unsigned long)mapped);
    }
    if (dev->export_lu) {
        if (options & QTX_ATTACH_READ_ONLY) {
            dev->write_mode = QTX_WRITE_MODE_READ_ONLY;
            dev->write_mode_reason = 1;
        } else {
            dev->write_mode = QTX_WRITE_MODE_NORMAL;
            dev->write_mode_reason = 0;
        }
        // The info directory comes before the SCSI logical unit, which puts its nodes in it; a
        // device without one attaches all the same.
        qtx_dev_info_create(dev);
        // The SCSI logical unit comes last: once it runs, the host may send commands.
        rc = qtx_scsi_dev_lu_start(dev);
        if (rc) {
            qtx_dev_info_remove(dev);
            goto unwind;
        }
    }
    kqtx_print(kMsgSucceeded, name);
    rc = 0;
    goto done;

fail:
    qtx_log_fail(log, QTX_LOG_FAIL_META_WRITE, 0, 0);
unwind:
    // 28. The block file utility, the scan selector, the scanner, the defragmenter and the groomer
    // stop between the two log states; the destager, the VSU table, the persistent parameter store,
    // the destager's buffer, the groom control and the VBM note writer go after them.
    set_state(&dev->state, QTX_DEV_UNRECOVERABLE_ERROR);
    set_state(&log->state, QTX_LOG_AGENTS_QUIESCING);
    qtx_blk_file_close_all(dev);
    qtx_scan_selector_stop(log);
    qtx_scanner_stop(log);
    qtx_defragger_stop(log);
    qtx_defrag_selector_stop(log);
    qtx_gc_halt(log);
    qtx_destager_stop(log);
    set_state(&log->state, QTX_LOG_AGENTS_STOPPED);
    qtx_vsu_table_free(dev);
    qtx_pps_destroy(dev);
    qtx_destage_free_buffer(log);
    qtx_defrag_destroy(log);
    qtx_gc_free(log);
    qtx_vbm_note_stop(log);
    qtx_mdtree_destroy(&dev->mdtree);
    qtx_log_destroy(log);
release_lebs:
    // 29.
    if (dev->lebs)
        qtx_leb_array_free(chan, &dev->lebs);
    if (ndev && rc != -EAGAIN)
        ndev->last_attach_error = rc;
done:
    // 30.
    kqtx_atomic_sub(1, &dev->open_count);
    if (rc == 0) {
        // A forced detach waiting for the attach to end goes on now.
        kqtx_clear_bit(kBitAttachRunning, &dev->flags);
        poke_state(&chan->client_state);
        return 0;
    }
    destroy_state(&dev->state);
    nexora_destroy_spin(&dev->stats_lock);
    nexora_destroy_spin(&dev->istats_lock);
    nexora_mutex_destroy(&dev->pps_lock);
    qtx_chan_set_client(chan, nullptr, nullptr);
    chan->client = nullptr;
    release_channel(chan);
    const bool mine = chan->client_device == dev;
    if (mine) {
        __atomic_store_n(&chan->client_device, (qtx_device *)nullptr, __ATOMIC_RELEASE);
        nexora_spin_lock(&qtx_attach_lk);
        list_unlink(dev);
        nexora_spin_unlock(&qtx_attach_lk);
    }
    // Whoever waits for the attach to end wakes now; the record goes once no failure thread can
    // touch it.
    set_state(&chan->client_state, QTX_CLIENT_DETACHED);
    kqtx_print(kMsgFailed, name, iqtx_strerror(rc), rc);
    if (mine)
        free_record(dev);
    return rc;
}
