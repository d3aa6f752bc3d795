// The checkpoint side of detach: the checkpoint is written only when it fits into the erased
// space with a runway to spare; failing that the forward map is compacted, and then the log is
// groomed for room while the metadata it must hold keeps growing.
#include "store/device/checkpoint_room.h"

#include "agents/groom/gc.h"
#include "devkit/print.h"
#include "store/checkpoint.h"
#include "store/device/internal.h"
#include "store/map/mblk.h"
#include "store/map/mdtree.h"

namespace {

const char kMsgNoFit[] =
    QTX_INF "%s: Compacted metadata does not fit into available free space. Grooming to free more.\n";
const char kMsgNoCompaction[] = QTX_ERR "%s: Unable to transition log into compaction\n";
const char kMsgGrooming[] =
    QTX_INF "%s: Compaction grooming: used: %lu valid: %lu free: %lu metadata: %lu runway: %lu\n";
const char kMsgNoRoom[] = QTX_INF "%s: Not enough room to save metadata: required %lu, available: %lu\n";
const char kMsgNoGroomer[] = QTX_INF "%s: Not enough room to store metadata and groomer is disabled\n";
const char kMsgRescanNext[] = QTX_INF "%s: Rescan will be required on next attach\n";
const char kMsgCompactFailed[] = QTX_INF "%s: Compacting log failed with result %d (%s)...\n";
const char kMsgGaveUp[] =
    QTX_ERR "%s: Metadata and log compaction has failed to produce enough room to save metadata. Giving up.\n";
const char kMsgRetry[] = QTX_INF "%s: Compacting log retry due to meta data change ...\n";

constexpr u32 kCompactFill = 100;
constexpr u64 kRunwayLebs = 3;
// Enters only the runway figure of the grooming message; the decisions below use kRunwayLebs.
constexpr u64 kGroomRunwayLebs = 5;

// Adds up the per-LEB valid counters from first_leb on. Each is loaded on its own, so the sum is
// no snapshot while writes or grooming still change them.
u64 valid_packets(qtx_log *log) {
    u64 v = 0;
    for (u32 l = log->first_leb; l < (u32)log->first_leb + log->leb_count; l++)
        v += __atomic_load_n(&log->lebs[l].valid, __ATOMIC_RELAXED);
    return v;
}

// Visitor for qtx_mblk_for_each: arg points to a u64 tally. The block is put whether dirty or not,
// so the walk leaves no reference behind.
int count_dirty(qtx_log *log, qtx_mblk *block, void *arg, int) {
    if (__atomic_load_n(&block->flags, __ATOMIC_RELAXED) & QTX_MBLK_DIRTY)
        ++*static_cast<u64 *>(arg);
    qtx_mblk_put(log, block);
    return 0;
}

// The erased packets change under the LEB lock as the channel opens append LEBs, which writes
// still in flight at a detach may make it do.
u64 erased_packets(qtx_log *log) {
    nexora_spin_lock(&log->leb_lock);
    const u64 n = log->erased_packets;
    nexora_spin_unlock(&log->leb_lock);
    return n;
}

// An exact fit passes: with need 500 and runway 3000, 3500 erased packets are enough and 3499 are
// not. Success also restarts the log's progress counters with the checkpoint as target, so call
// this only where a true result ends the search.
bool fits(qtx_log *log, u64 need, u64 runway) {
    if (need + runway > erased_packets(log))
        return false;
    log->progress_count = 0;
    log->progress_target = (u32)need;
    return true;
}

}  // namespace

namespace qtx_dev {

// Once past the transition to COMPACTING, the log is not put back to RUNNING on either result;
// detach therefore accepts both states when it quiesces the agents.
bool checkpoint_room(qtx_device *dev) {
    qtx_log *log = &dev->log;
    const char *name = qtx_device_get_bus_name(dev);
    // 1.
    qtx_gc_end_compaction(log->gc);
    // 2.
    const u64 D = log->data_packets;
    const u64 runway = kRunwayLebs * D;
    u64 valid = valid_packets(log);
    u64 need = qtx_log_checkpoint_packets(log);
    // 3, 4.
    if (fits(log, need, runway))
        return true;
    // Compacting the map can change how many packets the checkpoint takes, so the need is measured
    // again before grooming is considered.
    qtx_mdtree_compact(dev->mdtree, kCompactFill);
    need = qtx_log_checkpoint_packets(log);
    if (fits(log, need, runway))
        return true;
    // 5.
    kqtx_print(kMsgNoFit, name);
    if (!qtx_transition_state(&log->state, QTX_LOG_COMPACTING, 1, (u32)QTX_LOG_RUNNING)) {
        kqtx_print(kMsgNoCompaction, name);
        return false;
    }
    for (;;) {
        // The dirty count feeds only the message, not the decision.
        u64 dirty = 0;
        qtx_mblk_for_each(log, count_dirty, &dirty);
        kqtx_print(kMsgGrooming, name, (unsigned long)log->ring_packets, (unsigned long)valid,
                   (unsigned long)erased_packets(log), (unsigned long)need,
                   (unsigned long)(dirty * qtx_mblk_sectors_per_block(log) + kGroomRunwayLebs * D));
        // Grooming moves valid data but cannot remove it, so the capacity must hold data,
        // checkpoint and runway together. With need 500, valid 90000 and runway 3000, a capacity
        // of 93000 is refused before the groomer runs.
        const u64 required = need + valid + runway;
        const u64 available = qtx_log_scaled_capacity(log);
        if (available < required) {
            kqtx_print(kMsgNoRoom, name, (unsigned long)required, (unsigned long)available);
            return false;
        }
        if (!qtx_gc_enabled(log)) {
            kqtx_print(kMsgNoGroomer, name);
            kqtx_print(kMsgRescanNext, name);
            return false;
        }
        // Asks for the same sum that fits() tests afterwards.
        const int rc = qtx_gc_compact_for_metadata(dev, need + runway);
        if (rc < 0) {
            kqtx_print(kMsgCompactFailed, name, rc, iqtx_strerror(rc));
            return false;
        }
        // Moving data updates the map, so grooming itself can enlarge the checkpoint; the map is
        // compacted again only if it did.
        u64 fresh = qtx_log_checkpoint_packets(log);
        if (fresh > need) {
            qtx_mdtree_compact(dev->mdtree, kCompactFill);
            fresh = qtx_log_checkpoint_packets(log);
        }
        // The log may have left COMPACTING while the groomer ran, for example by failing; no
        // checkpoint is attempted then.
        if (__atomic_load_n(&log->state.state, __ATOMIC_SEQ_CST) != QTX_LOG_COMPACTING)
            return false;
        if (fits(log, fresh, runway))
            return true;
        // A retry needs a larger need: going from 500 to 520 grooms again for 520, but a second
        // 520 that still does not fit gives up. This keeps the loop from repeating the same
        // request.
        if (fresh <= need) {
            kqtx_print(kMsgGaveUp, name);
            return false;
        }
        kqtx_print(kMsgRetry, name);
        valid = valid_packets(log);
        need = fresh;
    }
}

void write_checkpoint(qtx_device *dev) { qtx_checkpoint_write(dev); }

void destroy_map(qtx_device *dev) { qtx_mdtree_destroy(&dev->mdtree); }

}  // namespace qtx_dev
