// The reverse map: slots by sector, trims against them, and the bottom-up build of the tree.
#include "store/recover/rmap.h"

#include "channel/record.h"
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/util.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/log/log.h"
#include "store/recover/loader.h"
#include "store/validity/pstate.h"
#include "store/validity/vbm.h"

namespace {

// A slot holds the biased log position of the packet with that sector's data; 0 means the sector
// has none.
u32 *slot(qtx_rmap *m, u64 i) { return reinterpret_cast<u32 *>(qtx_slots_at(&m->slots, i)); }

// The window [first, first + count) cut to the map's slots; false when nothing is left.
bool window(const qtx_rmap *m, u64 first, u64 count, u64 *end) {
    const u64 n = m->slots.capacity;
    // Comparing count with n - first avoids overflow in first + count. With 100 slots, first 90
    // and count 20 give end 100.
    if (first >= n || !count)
        return false;
    *end = count > n - first ? n : first + count;
    return true;
}

// Applies op to every slot of the window, a leaf at a time.
template <typename Op> void each_slot(qtx_rmap *m, u64 first, u64 end, Op op) {
    for (u64 i = first; i < end;) {
        // Slots are contiguous only inside a leaf, so the pointer is fetched anew for each one.
        u64 n = qtx_slots_leaf_left(&m->slots, i);
        if (n > end - i)
            n = end - i;
        u32 *s = slot(m, i);
        for (u64 k = 0; k < n; k++) op(i + k, s[k]);
        i += n;
    }
}

}  // namespace

QTX_API bool qtx_rmap_fits(u64 sectors) {
    const i64 limit = rmap_memory_limit_MiB;
    // Four bytes a sector, rounded up past the next MiB: 2^28 sectors give 1025, so the limit must
    // be at least 1026. The signed copy keeps a negative limit from passing as a huge one.
    return limit > 0 && (sectors * 4 / (1ull << 20)) + 1 < (u64)limit;
}

QTX_API int qtx_rmap_create(qtx_rmap **out, u64 sectors, qtx_log *log) {
    *out = nullptr;
    auto *m = static_cast<qtx_rmap *>(kqtx_malloc(sizeof(qtx_rmap)));
    if (!m)
        return -ENOMEM;
    kqtx_memset(m, 0, sizeof *m);
    m->log = log;
    const u32 top = (u32)(((sectors >> 16) & ~7ull) + 8);
    int rc = qtx_slots_init(&m->slots, log, sectors, 4, QTX_RMAP_LEAF_SHIFT, top);
    // With no sectors, sectors - 1 would wrap to the largest u64.
    if (!rc && sectors)
        rc = qtx_slots_populate(&m->slots, sectors - 1);
    if (rc) {
        qtx_rmap_destroy(&m);
        return rc;
    }
    *out = m;
    return 0;
}

QTX_API void qtx_rmap_destroy(qtx_rmap **rmap) {
    qtx_rmap *m = *rmap;
    if (!m)
        return;
    qtx_slots_teardown(&m->slots);
    kqtx_memset(m, 0, sizeof *m);
    kqtx_free(m, sizeof *m);
    *rmap = nullptr;
}

// A run overwrites what its slots held, so runs must arrive in log order for the newest packet to
// win.
QTX_API void qtx_rmap_set_run(qtx_rmap *rmap, u64 first, u64 count, u16 leb, u32 packet) {
    u64 end = 0;
    if (!window(rmap, first, count, &end))
        return;
    // The subtraction may wrap in 32 bits; adding i wraps it back, so slot first gets the run's
    // first packet and each later slot one more.
    const u32 base = (u32)(rmap->log->stride * leb + packet + QTX_LOG_POSITION_BASE - first);
    each_slot(rmap, first, end, [base](u64 i, u32 &s) { s = base + (u32)i; });
}

QTX_API int qtx_rmap_clear_range(qtx_rmap *rmap, u64 first, u64 count) {
    u64 end = 0;
    if (!window(rmap, first, count, &end))
        return 0;
    u32 any = 0;
    each_slot(rmap, first, end, [&any](u64, u32 &s) {
        any |= s;
        s = 0;
    });
    return any != 0;
}

QTX_API u64 qtx_rmap_clear_older(qtx_rmap *rmap, u64 first, u64 count, u64 sequence) {
    u64 end = 0;
    if (!window(rmap, first, count, &end))
        return 0;
    qtx_log *log = rmap->log;
    const u32 stride = log->stride;
    const u32 lebs = log->channel->geom.num_erase_blocks;
    u64 cleared = 0;
    each_slot(rmap, first, end, [&](u64, u32 &s) {
        // An empty slot has no position to decode.
        if (!s)
            return;
        const u32 leb = (s - QTX_LOG_POSITION_BASE) / stride;
        const u32 packet = (s - QTX_LOG_POSITION_BASE) % stride;
        if (leb >= lebs)
            return;
        // LEB sequence 3 and packet 5 give 50331653. A trim with that same sequence keeps the
        // packet; 50331654 clears it.
        const u64 at = (log->lebs[leb].sequence << 24) | (packet & 0xFFFFFFu);
        if (at < sequence) {
            s = 0;
            cleared++;
        }
    });
    return cleared;
}

QTX_API int qtx_rmap_build(qtx_rmap *rmap, u64 first, u64 count, LRBTree *tree, u32 fill_percent) {
    qtx_log *log = rmap->log;
    qtx_tree_loader loader;
    qtx_tree_loader_init(&loader, tree, fill_percent, "rmap");
    if (int rc = qtx_tree_loader_next_leaf(&loader, 0))
        return rc;
    u64 end = first;
    // The caller may ask for more than the map holds, as qtx_scan_finish_bulk does with capacity +
    // 2. A start past the end leaves the loop nothing to do.
    if (first < rmap->slots.capacity)
        end = count > rmap->slots.capacity - first ? rmap->slots.capacity : first + count;
    const u32 stride = log->stride;
    for (u64 i = first; i < end;) {
        if (*slot(rmap, i) == 0) {
            i++;
            continue;
        }
        const u64 s = i;
        const u32 v = *slot(rmap, i);
        const u64 stop = s + QTX_LRBTREE_MAX_LENGTH < end ? s + QTX_LRBTREE_MAX_LENGTH : end;
        // Slots 10 to 12 holding 500, 501, 502 and slot 13 holding 700 make one extent of length 3
        // at sector 10; the next starts at 13.
        for (i++; i < stop && *slot(rmap, i) == v + (u32)(i - s);) i++;
        if (loader.write >= loader.end) {
            if (int rc = qtx_tree_loader_next_leaf(&loader, 0))
                return rc;
            // Everything below s is in the tree: its pages can go back.
            qtx_slots_release_below(&rmap->slots, s);
        }
        if (int rc = qtx_tree_loader_add(&loader, s, (u32)(i - s), v))
            return rc;
        const u16 leb = (u16)((v - QTX_LOG_POSITION_BASE) / stride);
        const u32 packet = (v - QTX_LOG_POSITION_BASE) % stride;
        // Validity is counted only here, since setting and clearing slots leaves the bitmap alone:
        // packets overwritten or trimmed during the scan are never counted. A failure here arises
        // outside the loader, so it goes through the abort.
        if (int rc = qtx_vbm_add_valid_run(log, leb, packet, (u32)(i - s)))
            return qtx_tree_loader_abort(&loader, rc);
        if (log->format.cache) {
            if (int rc = qtx_ebcount_update(log, leb, packet, (u32)(i - s), QTX_EBCOUNT_KIND_SCAN))
                return qtx_tree_loader_abort(&loader, rc);
        }
    }
    // The closing call is made even when no slot was filled.
    return qtx_tree_loader_next_leaf(&loader, 1);
}
