// The forward map over its sub-range trees: requests cut at sub-range boundaries (and adds into
// leaf-entry chunks), each piece handed to its tree with keys relative to the sub-range, walks
// that show their callbacks absolute sectors, and the map's counters summed over the trees.
#include "store/map/mdtree.h"

#include "devkit/info.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

namespace {

const char kMsgNoRoom[] = QTX_ERR "%s: unable to add range %s [%lu - %lu) to the medatata map\n";
const char kMsgAdd[] = QTX_ERR "%s: Unable to add metadata for sectors %lu - %lu\n";
const char kMsgUpdate[] = QTX_ERR "%s: Unable to update metadata for sectors %lu - %lu\n";

const char kSemName[] = "qtx_mdtree";
const char kLo[] = "lo";
const char kHi[] = "hi";
const char kSys[] = "sys";

constexpr u64 kMiB = 1ull << 20;

const char *dev_name(const qtx_mdtree *m) { return m->log ? qtx_log_dev_name(m->log) : "zpn??"; }

const char kStepsLockName[] = "qtx_mdtree_steps";

// Takes every step queued so far, oldest first.
qtx_mdtree_step *take_steps(qtx_mdtree *m) {
    nexora_spin_lock_irqsave(&m->steps_lock);
    qtx_mdtree_step *s = m->steps;
    // Stored whole: a giver's check behind its release reads the head without the lock.
    __atomic_store_n(&m->steps, (qtx_mdtree_step *)nullptr, __ATOMIC_SEQ_CST);
    m->steps_tail = &m->steps;
    nexora_spin_unlock_irqrestore(&m->steps_lock);
    return s;
}

bool steps_queued(qtx_mdtree *m) { return __atomic_load_n(&m->steps, __ATOMIC_SEQ_CST) != nullptr; }

// With the semaphore held: the updates of every queued step, in order, then the semaphore let go
// and the finishes in the same order. A step queued by a completion that found the semaphore held
// after the last take is seen by the check behind the release: its giver's attempt failed while
// this holder still had it. The finishes come last, with nothing of the map touched after them:
// the last of them may let a detach free it.
void unlock_and_run(qtx_mdtree *m) {
    qtx_mdtree_step *done = nullptr, **done_tail = &done;
    for (;;) {
        while (qtx_mdtree_step *s = take_steps(m)) {
            *done_tail = s;
            for (; s; s = s->next) {
                s->update(m, s);
                __atomic_sub_fetch(&m->steps_waiting, 1u, __ATOMIC_SEQ_CST);
                done_tail = &s->next;
            }
        }
        nexora_rwsem_up_write(&m->sem);
        if (!steps_queued(m) || !nexora_rwsem_try_down_write(&m->sem))
            break;
    }
    while (done) {
        qtx_mdtree_step *s = done;
        done = s->next;
        if (s->finish)
            s->finish(s);
    }
}

void lock(qtx_mdtree *m) { nexora_rwsem_down_write(&m->sem); }

// One metadata address for every 16 sectors of a sub-range's span.
u64 window_address(u64 sector) { return (sector >> 4) + QTX_MBLK_TREE_NODES; }

// A span of a few sectors still needs the root's index node and a leaf, and room for the splits of
// its few entries: the window of a short "hi" sub-range reaches this far past its base. No other
// window begins there: the next one is the "sys" sub-range's, far above.
constexpr u64 kMinWindow = 64;

u64 window_limit(u64 first, u64 end) {
    const u64 base = window_address(first), limit = window_address(end);
    return limit - base < kMinWindow ? base + kMinWindow : limit;
}

u64 root_address(u32 index) { return QTX_MBLK_TREE_ROOTS + 8ull * index; }

int add_subrange(qtx_mdtree *m, const char *name, u64 first, u64 end, u32 key_bits) {
    if (m->subrange_count >= QTX_MDTREE_MAX_SUBRANGES) {
        kqtx_print(kMsgNoRoom, dev_name(m), name, (unsigned long)first, (unsigned long)end);
        return -ENOSPC;
    }
    LRBTree *t = nullptr;
    const int rc = qtx_lrbtree_alloc(&t, m->log, key_bits, window_address(first), window_limit(first, end));
    if (rc)
        return rc;
    t->lba_base = first;
    qtx_mdtree_subrange &s = m->subranges[m->subrange_count++];
    s.first = first;
    s.end = end;
    s.tree = t;
    s.name = name;
    return 0;
}

// Runs op on every tree in sub-range order under the semaphore for writing; the first failure
// ends it.
template <class F>
int each_tree(qtx_mdtree *m, F op) {
    lock(m);
    int rc = 0;
    for (u32 i = 0; i < m->subrange_count && !rc; i++) rc = op(m->subranges[i].tree, i);
    unlock_and_run(m);
    return rc;
}

// Under the semaphore for writing.
int apply_held(qtx_mdtree *m, u64 first, u64 count, u64 position, u64 trim_seq, u64 *delta, void *arg, bool add) {
    u64 cur = first, pos = position;
    const u64 end = first + count;
    for (u32 i = 0; i < m->subrange_count && cur < end; i++) {
        const qtx_mdtree_subrange &s = m->subranges[i];
        while (s.first <= cur && cur < s.end) {
            u64 chunk = (end < s.end ? end : s.end) - cur;
            if ((add || pos) && chunk > QTX_MDTREE_CHUNK)
                chunk = QTX_MDTREE_CHUNK;
            const u64 key = cur - s.first;
            const int rc = add ? qtx_lrbtree_add(s.tree, key, chunk, pos, delta, arg)
                               : qtx_lrbtree_update(s.tree, key, chunk, pos, trim_seq, delta, arg);
            if (rc || cur + chunk == end)
                return rc;
            cur += chunk;
            if (pos)
                pos = qtx_log_position_advance(m->log, pos, chunk);
        }
    }
    kqtx_print(add ? kMsgAdd : kMsgUpdate, dev_name(m), (unsigned long)cur, (unsigned long)end);
    return -EINVAL;
}

int apply(qtx_mdtree *m, u64 first, u64 count, u64 position, u64 trim_seq, u64 *delta, void *arg, bool add,
          bool held) {
    if (!count)
        return 0;
    // A window past the end of the sector numbers would wrap and look empty.
    if (count > ~0ull - first)
        return -EINVAL;
    if (!held)
        lock(m);
    const int rc = apply_held(m, first, count, position, trim_seq, delta, arg, add);
    if (!held)
        unlock_and_run(m);
    return rc;
}

// The callbacks of a walk of a sub-range that does not start at sector 0: they see absolute
// sectors, and an entry copy goes back to the tree with its relative key.
struct shifted {
    const qtx_lrbtree_ops *ops;
    void *arg;
    u64 base;
};

int shifted_data(u64 first, u64 count, void *a, u64 position, qtx_lrbtree_entry_copy *copy) {
    auto *s = static_cast<shifted *>(a);
    if (copy)
        copy->first += s->base;
    const int rc = s->ops->on_data_range(first + s->base, count, s->arg, position, copy);
    if (copy)
        copy->first -= s->base;
    return rc;
}

int shifted_empty(u64 first, u64 count, void *a) {
    auto *s = static_cast<shifted *>(a);
    return s->ops->on_empty_range(first + s->base, count, s->arg);
}


int walk(qtx_mdtree *m, u64 first, u64 count, const qtx_lrbtree_ops *ops, void *arg, u32 flags) {
    if (count > ~0ull - first)
        return -EINVAL;
    const u64 end = first + count;
    const u32 tree_flags = flags & QTX_MDTREE_WALK_MERGE ? QTX_LRBTREE_WALK_MERGE : 0;
    u64 cur = first;
    int rc = -ENOENT;
    for (u32 i = 0; i < m->subrange_count; i++) {
        const qtx_mdtree_subrange &s = m->subranges[i];
        if (s.end <= cur)
            continue;
        if (s.first > cur) {
            const u64 gap_end = s.first < end ? s.first : end;
            // A reported gap answers the walk as the gap past the last sub-range does.
            if (ops->on_empty_range) {
                rc = ops->on_empty_range(cur, gap_end - cur, arg);
                if (rc)
                    return rc;
            }
            cur = gap_end;
            if (cur == end)
                return rc;
        }
        const u64 chunk_end = end < s.end ? end : s.end;
        if (s.first == 0) {
            rc = qtx_lrbtree_for_each_range(s.tree, cur, chunk_end - cur, ops, arg, tree_flags);
        } else {
            shifted sh{ops, arg, s.first};
            const qtx_lrbtree_ops shifted_ops{ops->on_data_range ? shifted_data : nullptr,
                                              ops->on_empty_range ? shifted_empty : nullptr, nullptr};
            rc = qtx_lrbtree_for_each_range(s.tree, cur - s.first, chunk_end - cur, &shifted_ops, &sh, tree_flags);
        }
        if (rc && rc != -ENOENT)
            return rc;
        cur = chunk_end;
        if (cur == end)
            return rc;
    }
    if (cur < end && ops->on_empty_range)
        rc = ops->on_empty_range(cur, end - cur, arg);
    return rc;
}

struct unmapped {
    u64 *out;
};

int unmapped_data(u64, u64, void *, u64, qtx_lrbtree_entry_copy *) { return 0; }

int unmapped_empty(u64 first, u64, void *a) {
    *static_cast<unmapped *>(a)->out = first;
    return -EAGAIN;
}

const qtx_lrbtree_ops kUnmappedOps = {unmapped_data, unmapped_empty, nullptr};

u64 percent(u64 part, u64 whole) { return whole ? part * 100 / whole : 0; }

int stats_text(void *data, u32, kqtx_info_data *out) {
    const qtx_mdtree *m = static_cast<const qtx_mdtree *>(data);
    if (!m)
        return 0;
    kqtx_info_printf(out, "capacity: %lu\n", (unsigned long)m->capacity);
    kqtx_info_printf(out, "lbalimit: %lu\n", (unsigned long)m->lba_limit);
    i32 max_depth = -1;
    u64 leaf_allocs = 0, index_allocs = 0, leaf_frees = 0, index_frees = 0;
    u64 leaf_nodes = 0, index_nodes = 0, leaf_slots = 0, index_slots = 0, leaf_entries = 0, index_entries = 0;
    u64 bytes = 0;
    for (u32 i = 0; i < m->subrange_count; i++) {
        const qtx_mdtree_subrange &s = m->subranges[i];
        const LRBTree *t = s.tree;
        if (s.first <= 0xC0000000ull)
            kqtx_info_printf(out, "sub-range %d: [%14lu - %14lu]\n", (int)i, (unsigned long)s.first,
                             (unsigned long)s.end);
        else
            kqtx_info_printf(out, "sub-range %d: [0x%14.14lx - 0x%14.14lx]\n", (int)i, (unsigned long)s.first,
                             (unsigned long)s.end);
        kqtx_info_printf(out, "\tname: %s\n", s.name);
        kqtx_info_printf(out, "\tdepth: %u\n", (u32)t->depth);
        kqtx_info_printf(out, "\tbits:  %u\n", t->key_bits);
        kqtx_info_printf(out, "\tleaf fan out: %d\n", (int)t->leaf_geom.capacity);
        kqtx_info_printf(out, "\tindex fan out: %d\n", (int)t->index_geom.capacity);
        if (t->depth > max_depth)
            max_depth = t->depth;
        const qtx_lrbtree_root_hdr *h = t->header;
        if (!h)
            continue;
        leaf_allocs += h->leaf_allocs;
        index_allocs += h->index_allocs;
        leaf_frees += h->leaf_frees;
        index_frees += h->index_frees;
        leaf_nodes += h->leaf_nodes;
        index_nodes += h->index_nodes;
        leaf_slots += h->leaf_nodes * t->leaf_geom.capacity;
        index_slots += h->index_nodes * t->index_geom.capacity;
        leaf_entries += h->leaf_entries;
        index_entries += h->index_entries;
        bytes += (h->leaf_nodes + h->index_nodes) * QTX_MBLK_BYTES;
    }
    kqtx_info_printf(out, "max depth: %u\n", (u32)max_depth);
    kqtx_info_printf(out, "leaf allocs: %lu\n", (unsigned long)leaf_allocs);
    kqtx_info_printf(out, "index allocs: %lu\n", (unsigned long)index_allocs);
    kqtx_info_printf(out, "leaf frees: %lu\n", (unsigned long)leaf_frees);
    kqtx_info_printf(out, "index frees: %lu\n", (unsigned long)index_frees);
    kqtx_info_printf(out, "leaf nodes: %lu (%lu)\n", (unsigned long)leaf_nodes, (unsigned long)leaf_slots);
    kqtx_info_printf(out, "index nodes: %lu (%lu)\n", (unsigned long)index_nodes, (unsigned long)index_slots);
    kqtx_info_printf(out, "leaf entries: %lu (%lu%%)\n", (unsigned long)leaf_entries,
                     (unsigned long)percent(leaf_entries, leaf_slots));
    kqtx_info_printf(out, "index entries: %lu (%lu%%)\n", (unsigned long)index_entries,
                     (unsigned long)percent(index_entries, index_slots));
    kqtx_info_printf(out, "total memory usage: %luMiB\n", (unsigned long)((bytes + kMiB - 1) / kMiB));
    return 0;
}

}  // namespace

QTX_API int qtx_mdtree_create(qtx_mdtree **out, qtx_log *log, u64 capacity, u64 lba_limit) {
    *out = nullptr;
    // Past this the "hi" tree's keys could not name every sector, and its window would run into
    // the "sys" sub-range's.
    if (!log || lba_limit > QTX_MDTREE_MAX_LBA_LIMIT)
        return -EINVAL;
    auto *m = static_cast<qtx_mdtree *>(kqtx_malloc(sizeof(qtx_mdtree)));
    if (!m)
        return -ENOMEM;
    kqtx_memset(m, 0, sizeof *m);
    nexora_rwsem_init(&m->sem, kSemName);
    nexora_init_spin(&m->steps_lock, kStepsLockName);
    m->steps_tail = &m->steps;
    m->capacity = capacity;
    m->lba_limit = lba_limit;
    m->log = log;
    int rc = add_subrange(m, kLo, 0, QTX_MDTREE_LO_END, 32);
    if (!rc && lba_limit > QTX_MDTREE_LO_END)
        rc = add_subrange(m, kHi, QTX_MDTREE_LO_END, lba_limit, lba_limit - QTX_MDTREE_LO_END > QTX_MDTREE_LO_END ? 48 : 32);
    if (!rc)
        rc = add_subrange(m, kSys, QTX_MDTREE_SYS_FIRST, QTX_MDTREE_SYS_END, 32);
    if (rc) {
        qtx_mdtree_destroy(&m);
        return rc;
    }
    *out = m;
    return 0;
}

QTX_API void qtx_mdtree_destroy(qtx_mdtree **map) {
    qtx_mdtree *m = *map;
    if (!m)
        return;
    for (u32 i = 0; i < m->subrange_count; i++) qtx_lrbtree_free(m->subranges[i].tree);
    nexora_rwsem_delete(&m->sem);
    nexora_destroy_spin(&m->steps_lock);
    kqtx_free(m, sizeof *m);
    *map = nullptr;
}

QTX_API int qtx_mdtree_format(qtx_mdtree *map) {
    return each_tree(map, [](LRBTree *t, u32 i) { return qtx_lrbtree_create(t, root_address(i)); });
}

QTX_API int qtx_mdtree_attach(qtx_mdtree *map) {
    return each_tree(map, [](LRBTree *t, u32 i) { return qtx_lrbtree_attach(t, root_address(i)); });
}

QTX_API int qtx_mdtree_save(qtx_mdtree *map) {
    return each_tree(map, [](LRBTree *t, u32) { return qtx_lrbtree_save(t); });
}

QTX_API void qtx_mdtree_lock(qtx_mdtree *map) { lock(map); }

QTX_API bool qtx_mdtree_trylock(qtx_mdtree *map) { return nexora_rwsem_try_down_write(&map->sem); }

QTX_API void qtx_mdtree_unlock(qtx_mdtree *map) { unlock_and_run(map); }

QTX_API void qtx_mdtree_ordered(qtx_mdtree *map, qtx_mdtree_step *step) {
    step->next = nullptr;
    __atomic_add_fetch(&map->steps_waiting, 1u, __ATOMIC_SEQ_CST);
    nexora_spin_lock_irqsave(&map->steps_lock);
    __atomic_store_n(map->steps_tail, step, __ATOMIC_SEQ_CST);
    map->steps_tail = &step->next;
    nexora_spin_unlock_irqrestore(&map->steps_lock);
    // Queued first, then tried: a holder that let go in between finds the step behind its release.
    if (nexora_rwsem_try_down_write(&map->sem))
        unlock_and_run(map);
}

QTX_API u32 qtx_mdtree_steps_waiting(qtx_mdtree *map) { return __atomic_load_n(&map->steps_waiting, __ATOMIC_SEQ_CST); }

QTX_API int qtx_mdtree_add_range(qtx_mdtree *map, u64 first, u64 count, u64 position, u64 *delta, void *arg) {
    return apply(map, first, count, position, 0, delta, arg, true, false);
}

QTX_API int qtx_mdtree_add_range_held(qtx_mdtree *map, u64 first, u64 count, u64 position, u64 *delta, void *arg) {
    return apply(map, first, count, position, 0, delta, arg, true, true);
}

QTX_API int qtx_mdtree_update_range(qtx_mdtree *map, u64 first, u64 count, u64 position, u64 trim_seq, u64 *delta,
                                    void *arg) {
    if (!trim_seq && count > QTX_MDTREE_MAX_UPDATE)
        return -EINVAL;
    return apply(map, first, count, position, trim_seq, delta, arg, false, false);
}

QTX_API int qtx_mdtree_update_range_held(qtx_mdtree *map, u64 first, u64 count, u64 position, u64 trim_seq,
                                         u64 *delta, void *arg) {
    if (!trim_seq && count > QTX_MDTREE_MAX_UPDATE)
        return -EINVAL;
    return apply(map, first, count, position, trim_seq, delta, arg, false, true);
}

QTX_API int qtx_mdtree_for_each_range(qtx_mdtree *map, u64 first, u64 count, const qtx_lrbtree_ops *ops, void *arg,
                                      u32 flags) {
    // One exclusive semaphore serves readers and writers alike.
    if (!(flags & QTX_MDTREE_WALK_HELD))
        lock(map);
    const int rc = walk(map, first, count, ops, arg, flags);
    unlock_and_run(map);
    return rc;
}

QTX_API int qtx_mdtree_find_unmapped(qtx_mdtree *map, u64 *out, u64 first, u64 count) {
    unmapped u{out};
    return qtx_mdtree_for_each_range(map, first, count, &kUnmappedOps, &u, 0) == -EAGAIN ? 0 : -ENOSPC;
}

namespace {

// The sectors of a move whose mapping is still the copy the mover names, one bit each.
struct move_match {
    qtx_mdtree *map;
    u64 first;
    u64 count;
    const qtx_mdtree_move_ops *ops;
    void *ctx;
    u64 *bits;
};

int move_data(u64 first, u64 count, void *a, u64 position, qtx_lrbtree_entry_copy *) {
    auto *mm = static_cast<move_match *>(a);
    for (u64 k = 0; k < count; k++) {
        const u64 i = first + k - mm->first;
        if (i >= mm->count)
            break;
        // Inside one LEB the positions of an entry go up by one; across a LEB end the ring says.
        const u64 at = k ? qtx_log_position_advance(mm->map->log, position, k) : position;
        if (at == mm->ops->expected(mm->ctx, i))
            mm->bits[i / 64] |= 1ull << (i % 64);
    }
    return 0;
}

int move_empty(u64, u64, void *) { return 0; }

const qtx_lrbtree_ops kMoveOps = {move_data, move_empty, nullptr};

bool bit(const u64 *bits, u64 i) { return bits[i / 64] >> (i % 64) & 1; }

}  // namespace

QTX_API int qtx_mdtree_move_range(qtx_mdtree *map, u64 first, u32 count, const qtx_mdtree_move_ops *ops, void *ctx,
                                  u64 position, u64 *moved, u64 *delta, void *arg) {
    if (moved)
        *moved = 0;
    if (!count)
        return 0;
    if (count > QTX_MDTREE_MAX_UPDATE || (u64)count > ~0ull - first || position < QTX_LOG_POSITION_BASE)
        return -EINVAL;
    const size_t words = ((size_t)count + 63) / 64;
    u64 *bits = static_cast<u64 *>(kqtx_malloc(words * sizeof(u64)));
    if (!bits)
        return -ENOMEM;
    kqtx_memset(bits, 0, words * sizeof(u64));
    move_match mm{map, first, count, ops, ctx, bits};
    // The check and the moves are one step under the semaphore: no write or trim of these
    // sectors can land between them.
    lock(map);
    int rc = walk(map, first, count, &kMoveOps, &mm, 0);
    if (rc == -ENOENT)
        rc = 0;
    u64 total = 0;
    for (u64 i = 0; !rc && i < count;) {
        if (!bit(bits, i)) {
            i++;
            continue;
        }
        u64 j = i + 1;
        while (j < count && bit(bits, j)) j++;
        const u64 at = i ? qtx_log_position_advance(map->log, position, i) : position;
        if (at < QTX_LOG_POSITION_BASE) {
            rc = -EINVAL;
            break;
        }
        // The new copies become valid before the old ones stop being so.
        if (ops->moving)
            rc = ops->moving(ctx, i, j - i, at);
        if (!rc)
            rc = apply_held(map, first + i, j - i, at, 0, delta, arg, true);
        if (!rc)
            total += j - i;
        i = j;
    }
    unlock_and_run(map);
    kqtx_free(bits, words * sizeof(u64));
    if (moved)
        *moved = total;
    return rc;
}

QTX_API int qtx_mdtree_error(const qtx_mdtree *map) {
    for (u32 i = 0; i < map->subrange_count; i++)
        if (int rc = qtx_lrbtree_error(map->subranges[i].tree))
            return rc;
    return 0;
}

QTX_API void qtx_mdtree_set_invalidate(qtx_mdtree *map, qtx_lrbtree_invalidate_fn fn, void *data) {
    for (u32 i = 0; i < map->subrange_count; i++) qtx_lrbtree_set_invalidate(map->subranges[i].tree, fn, data);
}

QTX_API u64 qtx_mdtree_sum_subtrees(qtx_mdtree *map) {
    // Completions change the counts on the worker while an attach or an info read sums them.
    u64 n = 0;
    qtx_mdtree_lock(map);
    for (u32 i = 0; i < map->subrange_count; i++) n += qtx_lrbtree_mapped_sectors(map->subranges[i].tree);
    qtx_mdtree_unlock(map);
    return n;
}

QTX_API u64 qtx_mdtree_leaf_entries(const qtx_mdtree *map) {
    u64 n = 0;
    for (u32 i = 0; i < map->subrange_count; i++) n += qtx_lrbtree_leaf_entries(map->subranges[i].tree);
    return n;
}

QTX_API u64 qtx_mdtree_blocks(const qtx_mdtree *map) {
    u64 n = 0;
    for (u32 i = 0; i < map->subrange_count; i++) n += qtx_lrbtree_blocks(map->subranges[i].tree);
    return n;
}

QTX_API u64 qtx_mdtree_extent_metric(qtx_mdtree *map) {
    if (!map)
        return 4000;
    const u64 mapped = qtx_mdtree_sum_subtrees(map), entries = qtx_mdtree_leaf_entries(map);
    if (mapped < 10001 || !entries)
        return 4000;
    return mapped * 1000 / entries;
}

QTX_API u64 qtx_mdtree_estimate(u64 capacity, u64 lba_limit, u32 fill, u32 sectors_per_entry, u64 budget,
                                u64 *fixed_blocks, u64 *index_blocks, u64 *leaf_blocks) {
    return qtx_lrbtree_estimate(capacity, lba_limit, fill, sectors_per_entry, budget, fixed_blocks, index_blocks,
                                leaf_blocks);
}

QTX_API int qtx_mdtree_info_create(kqtx_info_node *dir, qtx_mdtree *map) {
    for (u32 i = 0; i < map->subrange_count; i++) {
        kqtx_info_node *sub = nullptr;
        if (kqtx_info_create_dir(dir, map->subranges[i].name, &sub))
            continue;
        if (int rc = qtx_lrbtree_info_create(sub, map->subranges[i].tree))
            return rc;
    }
    kqtx_info_create_text(dir, "stats", 0444, stats_text, map);
    return 0;
}
