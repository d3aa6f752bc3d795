// The bulk structures' radix array: population in slot order, release from the front, teardown.
#include "store/recover/slots.h"

#include "devkit/mem.h"
#include "devkit/util.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

namespace {

qtx_fpa *pool_of(qtx_slot_array *a) { return &a->log->mblk->pages; }

u32 top_entries(const qtx_slot_array *a) { return a->top_size / 8; }

// Leaves go back before the level-1 page, since that page holds the only pointers to them.
// Clearing the top entry lets a later release or teardown skip it.
void free_mid(qtx_slot_array *a, u32 t) {
    void **mid = static_cast<void **>(a->top[t]);
    if (!mid)
        return;
    for (u32 m = QTX_SLOTS_MID_ENTRIES; m-- > 0;)
        if (mid[m])
            qtx_fpa_put_page(pool_of(a), mid[m]);
    qtx_fpa_put_page(pool_of(a), mid);
    a->top[t] = nullptr;
}

}  // namespace

QTX_API int qtx_slots_init(qtx_slot_array *a, qtx_log *log, u64 capacity, u32 slot_bytes, u32 leaf_shift,
                           u32 top_size) {
    kqtx_memset(a, 0, sizeof *a);
    a->log = log;
    a->capacity = capacity;
    a->slot_bytes = slot_bytes;
    a->leaf_shift = leaf_shift;
    a->top_size = top_size;
    a->top = static_cast<void **>(kqtx_vmalloc(top_size));
    if (!a->top)
        return -ENOMEM;
    // A null entry means no page yet, which both populate and free_mid test for.
    kqtx_memset(a->top, 0, top_size);
    return 0;
}

QTX_API int qtx_slots_populate(qtx_slot_array *a, u64 last) {
    if (!a->top || last >= a->capacity)
        return -ENOMEM;
    // Resumes at the leaf after the last complete one: with 256 slots a leaf and 65536 populated,
    // that is leaf 256.
    const u64 first_leaf = a->populated >> a->leaf_shift;
    const u64 last_leaf = last >> a->leaf_shift;
    for (u64 l = first_leaf; l <= last_leaf; l++) {
        const u64 t = l >> QTX_SLOTS_MID_SHIFT;
        if (t >= top_entries(a))
            return -ENOMEM;
        if (!a->top[t]) {
            if (int rc = qtx_fpa_get_page(&a->top[t], pool_of(a), false))
                return rc;
        }
        void **mid = static_cast<void **>(a->top[t]);
        void **leaf = &mid[l & (QTX_SLOTS_MID_ENTRIES - 1)];
        if (!*leaf) {
            if (int rc = qtx_fpa_get_page(leaf, pool_of(a), false))
                return rc;
        }
        // Advanced leaf by leaf, so after a failed page request the count still covers only
        // complete leaves and a retry reuses any level-1 page already in place.
        u64 covered = (l + 1) << a->leaf_shift;
        if (covered > a->capacity)
            covered = a->capacity;
        if (covered > a->populated)
            a->populated = covered;
    }
    return 0;
}

QTX_API void qtx_slots_release_below(qtx_slot_array *a, u64 i) {
    if (!a->top)
        return;
    // Rounds down to whole level-1 pages: with a leaf shift of 8 each spans 131072 slots, so i =
    // 300000 frees pages 0 and 1 and keeps slots from 262144 on.
    u64 t_end = i >> (a->leaf_shift + QTX_SLOTS_MID_SHIFT);
    if (t_end > top_entries(a))
        t_end = top_entries(a);
    for (u32 t = 0; t < t_end; t++) free_mid(a, t);
    if (i > a->released_below)
        a->released_below = (u32)(i > 0xFFFFFFFFull ? 0xFFFFFFFFull : i);
}

QTX_API void qtx_slots_teardown(qtx_slot_array *a) {
    if (a->top) {
        for (u32 t = top_entries(a); t-- > 0;) free_mid(a, t);
        kqtx_vfree(a->top, a->top_size);
    }
    // Must follow the frees, which reach the pool through a->log. The null top makes a repeated
    // teardown harmless, as when qtx_rsort_destroy follows qtx_rsort_sort.
    kqtx_memset(a, 0, sizeof *a);
}
