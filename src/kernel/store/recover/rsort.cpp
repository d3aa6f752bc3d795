// The reverse sort: recording in scan order, the radix sort, and the load that resolves
// overlapping runs by age.
#include "store/recover/rsort.h"

#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/sync.h"
#include "devkit/util.h"
#include "qtx-lrbtree/lrbtree.h"
#include "store/log/log.h"
#include "store/validity/pstate.h"
#include "store/validity/vbm.h"

namespace {

constexpr u64 kSectorMask = (1ull << 56) - 1;
constexpr u64 kNewest = (1ull << 40) - 1;
constexpr u32 kTrim = 1u << 31;
constexpr u64 kDigits = 3;
constexpr u64 kDigitValues = 65536;
constexpr u64 kCounterBytes = kDigits * kDigitValues * sizeof(u32);
constexpr u64 kReschedEvery = 1ull << 27;
constexpr u64 kSortEntries = 10485760;

qtx_rsort_entry *at(qtx_slot_array *a, u64 i) { return reinterpret_cast<qtx_rsort_entry *>(qtx_slots_at(a, i)); }

u64 first_of(const qtx_rsort_entry *e) { return e->first & kSectorMask; }
u64 count_of(const qtx_rsort_entry *e) { return e->count & ~kTrim; }
bool trim_of(const qtx_rsort_entry *e) { return e->count & kTrim; }
u64 order_of(const qtx_rsort_entry *e) { return (e->first >> 56) << 32 | e->order; }
u64 end_of(const qtx_rsort_entry *e) { return first_of(e) + count_of(e); }
bool cleared(const qtx_rsort_entry *e) { return first_of(e) == 0 && count_of(e) == 0; }

// Whether x is the newer of the two. A trim placed by its sequence removes what was written before
// that sequence, so a data packet at the very position wins the tie.
bool newer(const qtx_rsort_entry *x, const qtx_rsort_entry *than) {
    return order_of(x) > order_of(than) || (order_of(x) == order_of(than) && trim_of(than) && !trim_of(x));
}

void set_entry(qtx_rsort_entry *e, u64 first, u64 count, u64 order, bool trim) {
    e->first = (first & kSectorMask) | (order >> 32 & 0xFF) << 56;
    e->count = (u32)(count & QTX_RSORT_MAX_COUNT) | (trim ? kTrim : 0);
    e->order = (u32)order;
}
void clear_entry(qtx_rsort_entry *e) { kqtx_memset(e, 0, sizeof *e); }

// The age of a packet: its LEB's place in the ring stands for the LEB's number. -EINVAL for a
// LEB outside the ring or a packet outside a LEB's data.
// A trim may also sit at packet D, past the LEB's data, where no data packet can tie with it.
int order_position(qtx_rsort *r, u16 leb, u32 packet, bool trim, u64 *out) {
    qtx_log *log = r->log;
    if (!log->order_index || leb >= log->order_entries || log->order_index[leb] == QTX_LEB_NONE ||
        packet > log->data_packets || (!trim && packet == log->data_packets))
        return -EINVAL;
    *out = (u64)log->order_index[leb] * log->stride + packet + QTX_LOG_POSITION_BASE;
    return 0;
}

// One entry at the end of the primary array, keeping room for the two sentinels.
int append_entry(qtx_rsort *r, u64 first, u64 count, u64 order, bool trim) {
    // Once sorted, the primary array is gone.
    if (r->sort_limit)
        return -EINVAL;
    if ((u64)r->used + 3 > r->capacity) {
        if (int rc = qtx_rsort_reserve(r, 1))
            return rc;
    }
    set_entry(at(&r->primary, r->used), first, count, order, trim);
    r->used++;
    return 0;
}

// A run as entries: cut to the sorted sector space and into pieces the count field holds; a data
// run's pieces move along its packets.
int record(qtx_rsort *r, u64 first, u64 count, u64 order, bool trim) {
    if (first >= QTX_RSORT_KEY_END)
        return 0;
    if (count > QTX_RSORT_KEY_END - first)
        count = QTX_RSORT_KEY_END - first;
    while (count) {
        const u64 n = count < QTX_RSORT_MAX_COUNT ? count : QTX_RSORT_MAX_COUNT;
        if (int rc = append_entry(r, first, n, order, trim))
            return rc;
        first += n;
        count -= n;
        if (!trim)
            order += n;
    }
    return 0;
}

void resched_point(u64 i) {
    if (i && (i & (kReschedEvery - 1)) == 0)
        nexora_cond_resched();
}

void scatter(qtx_rsort *r, qtx_slot_array *from, qtx_slot_array *to, u32 digit) {
    u32 *next = r->counters + digit * kDigitValues;
    for (u64 i = 0; i < r->used; i++) {
        resched_point(i);
        const qtx_rsort_entry *e = at(from, i);
        const u32 d = (u32)(first_of(e) >> (16 * digit)) & 0xFFFF;
        *at(to, next[d]++) = *e;
    }
}

// The last index in [lo, hi] whose first sector is at most key.
u32 search(qtx_rsort *r, u32 lo, u32 hi, u64 key) {
    if (first_of(at(&r->sorted, hi)) <= key)
        return hi;
    if (key < first_of(at(&r->sorted, lo)))
        return lo;
    while (hi - lo > 1) {
        const u32 mid = lo + (hi - lo) / 2;
        if (first_of(at(&r->sorted, mid)) <= key)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// Hands n sectors of an entry to the tree and marks their packets valid.
int emit(qtx_rsort *r, const qtx_rsort_entry *e, u64 n) {
    if (trim_of(e) || !n)
        return 0;
    qtx_log *log = r->log;
    const u64 rel = order_of(e) - QTX_LOG_POSITION_BASE;
    const u64 ring = rel / log->stride;
    const u32 packet = (u32)(rel % log->stride);
    if (ring >= log->order_entries || log->order[ring] == QTX_LEB_NONE || n > log->data_packets)
        return qtx_tree_loader_abort(&r->loader, -EINVAL);
    const u16 leb = log->order[ring];
    u64 position = qtx_log_position_make(log, leb, packet);
    u64 key = first_of(e) - r->key_base;
    for (u64 left = n; left;) {
        const u32 piece = left < QTX_LRBTREE_MAX_LENGTH ? (u32)left : QTX_LRBTREE_MAX_LENGTH;
        if (int rc = qtx_tree_loader_add(&r->loader, key, piece, position))
            return rc;
        key += piece;
        position += piece;
        left -= piece;
    }
    if (int rc = qtx_vbm_add_valid_run(log, leb, packet, (u32)n))
        return qtx_tree_loader_abort(&r->loader, rc);
    if (log->format.cache) {
        if (int rc = qtx_ebcount_update(log, leb, packet, (u32)n, QTX_EBCOUNT_KIND_SCAN))
            return qtx_tree_loader_abort(&r->loader, rc);
    }
    return 0;
}

// Loads entries [i, e) into the tree; entry e is a sentinel newer than everything.
int load_range(qtx_rsort *r, u32 i, u32 e, LRBTree *tree, u64 key_base, u32 fill) {
    r->key_base = key_base;
    qtx_tree_loader_init(&r->loader, tree, fill, "rsort");
    if (int rc = qtx_tree_loader_next_leaf(&r->loader, 0))
        return rc;
    qtx_slot_array *a = &r->sorted;
    while (i < e) {
        qtx_rsort_entry *cur = at(a, i);
        if (cleared(cur)) {
            i++;
            continue;
        }
        if (first_of(at(a, i + 1)) >= end_of(cur)) {
            if (int rc = emit(r, cur, count_of(cur)))
                return rc;
            i++;
            continue;
        }
        // Look ahead for the newest copy at cur's first sector and the first newer run that
        // overlaps it.
        u64 n = count_of(cur);
        u64 last_overlap = 0;
        bool overlapped = false, stopped = false;
        u32 j = i + 1;
        for (; j <= e; j++) {
            qtx_rsort_entry *x = at(a, j);
            if (cleared(x))
                continue;
            const bool is_newer = newer(x, cur);
            if (first_of(x) == first_of(cur)) {
                if (!is_newer)
                    continue;
                if (j == e) {
                    r->resume = i;
                    return qtx_tree_loader_next_leaf(&r->loader, 1);
                }
                cur = x;
                n = count_of(cur);
                continue;
            }
            if (first_of(x) >= end_of(cur)) {
                n = count_of(cur);
                stopped = true;
                break;
            }
            if (is_newer) {
                n = first_of(x) - first_of(cur);
                stopped = true;
                break;
            }
            overlapped = true;
            last_overlap = first_of(x);
        }
        if (!stopped)
            n = overlapped ? last_overlap - first_of(cur) : count_of(cur);
        if (int rc = emit(r, cur, n))
            return rc;
        // Everything from i up to j loses what lies below the emitted end.
        const u64 cut = first_of(cur) + n;
        u32 next = j;
        for (u32 k = i; k < j && k <= e; k++) {
            qtx_rsort_entry *x = at(a, k);
            if (cleared(x))
                continue;
            if (end_of(x) <= cut) {
                clear_entry(x);
                continue;
            }
            const u64 lost = cut > first_of(x) ? cut - first_of(x) : 0;
            if (lost) {
                const u64 order = trim_of(x) ? order_of(x) : order_of(x) + lost;
                set_entry(x, cut, count_of(x) - lost, order, trim_of(x));
            }
            if (next == j)
                next = k;
        }
        i = next;
    }
    r->resume = i;
    return qtx_tree_loader_next_leaf(&r->loader, 1);
}

}  // namespace

QTX_API u64 qtx_rsort_max_entries(void) {
    const i64 limit = rsort_memory_limit_MiB;
    return limit > 0 ? ((u64)limit << 20) / 32 : 0;
}

QTX_API bool qtx_rsort_fits(u64 sectors) {
    const u64 entries = qtx_rsort_max_entries();
    return entries && entries >= (sectors < kSortEntries ? sectors : kSortEntries);
}

QTX_API int qtx_rsort_create(qtx_rsort **out, u64 max_entries, qtx_log *log, qtx_device *device) {
    *out = nullptr;
    auto *r = static_cast<qtx_rsort *>(kqtx_malloc(sizeof(qtx_rsort)));
    if (!r)
        return -ENOMEM;
    kqtx_memset(r, 0, sizeof *r);
    r->log = log;
    r->device = device;
    r->maximum = (u32)((max_entries < QTX_RSORT_MAX_CAPACITY ? max_entries : QTX_RSORT_MAX_CAPACITY) + 2);
    const u64 slots = ((u64)r->maximum + QTX_RSORT_CHUNK - 1) / QTX_RSORT_CHUNK * QTX_RSORT_CHUNK;
    const u32 top = (u32)(((slots >> 14) & ~7ull) + 8);
    int rc = qtx_slots_init(&r->primary, log, slots, sizeof(qtx_rsort_entry), QTX_RSORT_LEAF_SHIFT, top);
    if (!rc)
        rc = qtx_slots_init(&r->sorted, log, slots, sizeof(qtx_rsort_entry), QTX_RSORT_LEAF_SHIFT, top);
    if (!rc) {
        r->counters = static_cast<u32 *>(kqtx_vmalloc(kCounterBytes));
        if (!r->counters)
            rc = -ENOMEM;
    }
    if (!rc)
        rc = qtx_log_order_build(log);
    if (rc) {
        if (r->counters)
            kqtx_vfree(r->counters, kCounterBytes);
        r->counters = nullptr;
        qtx_slots_teardown(&r->primary);
        qtx_slots_teardown(&r->sorted);
        kqtx_free(r, sizeof *r);
        return rc;
    }
    *out = r;
    return 0;
}

QTX_API void qtx_rsort_destroy(qtx_rsort **rsort) {
    qtx_rsort *r = *rsort;
    if (!r)
        return;
    qtx_log_order_free(r->log);
    if (r->counters)
        kqtx_vfree(r->counters, kCounterBytes);
    qtx_slots_teardown(&r->primary);
    qtx_slots_teardown(&r->sorted);
    kqtx_memset(r, 0, sizeof *r);
    kqtx_free(r, sizeof *r);
    *rsort = nullptr;
}

QTX_API int qtx_rsort_reserve(qtx_rsort *rsort, u32 n) {
    const u64 need = (u64)rsort->used + 2 + n;
    if (need <= rsort->capacity)
        return 0;
    u64 k = rsort->chunks + 1;
    if (need > k * QTX_RSORT_CHUNK)
        k = (need + QTX_RSORT_CHUNK - 1) / QTX_RSORT_CHUNK;
    const u64 slots = k * QTX_RSORT_CHUNK;
    if (slots > QTX_RSORT_MAX_CAPACITY)
        return -ENOMEM;
    if (slots > rsort->primary.capacity || slots > rsort->sorted.capacity)
        return -ENOSPC;
    if (int rc = qtx_slots_populate(&rsort->primary, slots - 1))
        return rc;
    if (int rc = qtx_slots_populate(&rsort->sorted, slots - 1))
        return rc;
    rsort->chunks = (u32)k;
    rsort->capacity = (u32)slots;
    return 0;
}

QTX_API int qtx_rsort_push(qtx_rsort *rsort, u64 first, u64 count, u16 leb, u32 packet) {
    u64 order = 0;
    if (int rc = order_position(rsort, leb, packet, false, &order))
        return rc;
    return record(rsort, first, count, order, false);
}

QTX_API int qtx_rsort_append(qtx_rsort *rsort, u64 first, u64 count, u16 leb, u32 packet) {
    u64 order = 0;
    if (int rc = order_position(rsort, leb, packet, true, &order))
        return rc;
    return record(rsort, first, count, order, true);
}

QTX_API int qtx_rsort_insert(qtx_rsort *rsort, u64 first, u64 count, u64 sequence) {
    qtx_log *log = rsort->log;
    const u64 s = sequence >> 24;
    u64 found = 0;
    const u32 r = qtx_log_order_find_seq(log, s, &found);
    if (!log->order || !log->ring_count)
        return -EINVAL;
    // Packets past a LEB's data are placed at D: after every packet of that LEB, before the next.
    u16 leb;
    u32 packet;
    if (found == s) {
        leb = log->order[r];
        packet = (u32)(sequence & 0xFFFFFF);
        if (packet > log->data_packets)
            packet = log->data_packets;
    } else if (found > s) {
        // Older than the ring's head LEB: there is no copy it could remove.
        if (r == 0)
            return 0;
        leb = log->order[r - 1];
        packet = log->data_packets;
    } else {
        // Newer than every ring LEB (the search ends at the last): after all of it.
        leb = log->order[r];
        packet = log->data_packets;
    }
    u64 order = 0;
    if (int rc = order_position(rsort, leb, packet, true, &order))
        return rc;
    return record(rsort, first, count, order, true);
}

QTX_API int qtx_rsort_sort(qtx_rsort *rsort, u64 limit) {
    qtx_rsort *r = rsort;
    if (r->sort_limit)
        return -EINVAL;
    if (!limit)
        limit = 1ull << 32;
    if (limit > QTX_RSORT_KEY_END)
        limit = QTX_RSORT_KEY_END;
    r->sort_limit = limit;
    // Room for both sentinels is always kept.
    if (!r->capacity) {
        if (int rc = qtx_rsort_reserve(r, 0))
            return rc;
    }
    set_entry(at(&r->primary, r->used++), limit, 1, kNewest, false);
    kqtx_memset(r->counters, 0, kCounterBytes);
    for (u64 i = 0; i < r->used; i++) {
        resched_point(i);
        const u64 f = first_of(at(&r->primary, i));
        for (u32 d = 0; d < kDigits; d++) r->counters[d * kDigitValues + ((f >> (16 * d)) & 0xFFFF)]++;
    }
    for (u32 d = 0; d < kDigits; d++) {
        u32 sum = 0;
        for (u64 v = 0; v < kDigitValues; v++) {
            const u32 c = r->counters[d * kDigitValues + v];
            r->counters[d * kDigitValues + v] = sum;
            sum += c;
        }
    }
    scatter(r, &r->primary, &r->sorted, 0);
    scatter(r, &r->sorted, &r->primary, 1);
    scatter(r, &r->primary, &r->sorted, 2);
    set_entry(at(&r->sorted, r->used++), QTX_RSORT_KEY_END, 1, kNewest, false);
    qtx_slots_teardown(&r->primary);
    return 0;
}

QTX_API int qtx_rsort_load_trees(qtx_rsort *rsort, LRBTree *a, LRBTree *b, u64 b_first, u32 fill_percent) {
    qtx_rsort *r = rsort;
    if (!r->sort_limit || r->used < 2)
        return -EINVAL;
    const u32 e1 = search(r, 0, r->used - 1, r->sort_limit);
    const u32 e2 = search(r, 0, r->used - 1, QTX_RSORT_KEY_END);
    r->resume = 0;
    if (int rc = load_range(r, 0, e1, a, 0, fill_percent))
        return rc;
    clear_entry(at(&r->sorted, e1));
    if (r->resume == e1)
        r->resume = e1 + 1;
    if (!b)
        return 0;
    return load_range(r, r->resume, e2, b, b_first, fill_percent);
}
