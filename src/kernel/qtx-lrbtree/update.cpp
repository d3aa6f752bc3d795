// The update engine: maps a run of keys to a new run of packets, or trims mappings away, one leaf
// at a time along the range, telling the tree's invalidate callback of every stretch of old
// mapping it drops. Nothing is merged with its neighbours: an insert leaves one entry.
#include "devkit/print.h"
#include "qtx-lrbtree/path.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

namespace {

const char kMsgInvalidate[] = QTX_ERR "invalidation failed for range %lu-%lu called from gpkt %lu %u,%u\n";
const char kMsgRelease[] = QTX_ERR "Failed to release path: %lu-%lu %lu %d\n";
const char kMsgBadAdvance[] = QTX_ERR "%s: lrbtree entry at %lu runs off the log from position %lu\n";

constexpr u8 kFirstKeyChanged = 1u << 2;
constexpr u8 kRemoved = 1u << 3;
constexpr u8 kUnderfull = 1u << 4;
constexpr u8 kWritten = 1u << 5;

struct update {
    LRBTree *t;
    u64 first, end, position, trim_seq;
    void *arg;
    bool trim;
    i64 net;
    qtx_lrbtree_cursor cur;
    // What goes in after the leaves were walked: the new entry, a split entry's tail.
    qtx_lrbtree_leaf_rec recs[2];
    u32 nrecs;
};

// Whether a conditional trim leaves an entry alone: it was written at or after the trim
// sequence. An entry that names no packet, or a LEB outside the log, has no write order: a
// conditional trim never removes it, and never reads the LEB table for it.
bool keeps(const update &u, u64 position) {
    if (u.trim_seq == QTX_LRBTREE_TRIM_ALL)
        return false;
    const qtx_log *log = u.t->cache;
    if (position < QTX_LOG_POSITION_BASE || !log || !log->stride || !log->lebs)
        return true;
    const u64 leb = (position - QTX_LOG_POSITION_BASE) / log->stride;
    if (leb >= (u64)log->first_leb + log->leb_count)
        return true;
    const u64 order = log->lebs[leb].sequence << 24 | ((position - QTX_LOG_POSITION_BASE) % log->stride & 0xFFFFFFu);
    return (i64)(order - u.trim_seq) >= 0;
}

// The position n packets on from an entry's position; all ones when it leaves the log.
u64 advance(LRBTree *t, u64 position, u64 n) {
    if (!n)
        return position;
    const u64 p = qtx_log_position_advance(t->cache, position, n);
    return p > QTX_LRBTREE_MAX_POSITION ? ~0ull : p;
}

int fail(update &u, int rc, u64 sector, u64 position) {
    LRBTree *t = u.t;
    const qtx_log *log = t->cache;
    const u32 stride = log && log->stride ? log->stride : 1;
    const u64 rel = position >= QTX_LOG_POSITION_BASE ? position - QTX_LOG_POSITION_BASE : 0;
    kqtx_print(kMsgInvalidate, (unsigned long)sector, (unsigned long)(u.end + t->lba_base), (unsigned long)position,
               (unsigned)(rel / stride), (unsigned)(rel % stride));
    qtx_lrbtree_set_error(t, rc, __FILE__, __LINE__);
    qtx_lrbtree_print_path(t, &u.cur);
    qtx_lrbtree_path_release(t, &u.cur);
    return rc;
}

int invalidate(update &u, u64 key, u64 position, u32 length) {
    LRBTree *t = u.t;
    if (!t->invalidate || position < QTX_LOG_POSITION_BASE)
        return 0;
    return t->invalidate(t, t->invalidate_data, key + t->lba_base, position, length, u.arg);
}

void write_leaf(LRBTree *t, u8 *leaf, u32 i, u64 key, u32 length, u64 position) {
    qtx_lrbtree_leaf_write(qtx_lrbtree_wide(t), qtx_lrbtree_slot(&t->leaf_geom, leaf, i), key, length, position);
}

// Closes the run of removed entries [*at, *at + *n) of the leaf.
void close_run(update &u, u8 *leaf, u32 *pos, u32 *at, u32 *n) {
    if (!*n)
        return;
    qtx_lrbtree_node_remove(&u.t->leaf_geom, leaf, *at, *n);
    u.cur.flags |= kRemoved;
    if (*at == 0)
        u.cur.flags |= kFirstKeyChanged;
    *pos -= *n;
    *n = 0;
}

// Walks the entries of the range leaf by leaf, cutting each overlapped one down to what lies
// outside it. 0 with the path on the leaf where the range ends; else the failure, path released.
int cut(update &u) {
    LRBTree *t = u.t;
    const bool wide = qtx_lrbtree_wide(t);
    u32 pos = qtx_lrbtree_leaf_search(t, qtx_mblk_data(u.cur.levels[0].node), u.first);
    for (;;) {
        qtx_mblk *lb = u.cur.levels[0].node;
        u8 *leaf = qtx_mblk_data(lb);
        u32 run_at = 0, run_n = 0;
        bool done = false;
        while (pos < qtx_lrbtree_count(leaf)) {
            u8 *s = qtx_lrbtree_slot(&t->leaf_geom, leaf, pos);
            const u64 k = qtx_lrbtree_leaf_key(wide, s), v = qtx_lrbtree_leaf_position(wide, s);
            const u32 len = qtx_lrbtree_leaf_length(wide, s);
            const u64 e_end = k + len;
            if (k >= u.end) {
                done = true;
                break;
            }
            if (u.trim && keeps(u, v)) {
                // A run of removed entries ends at one that stays.
                close_run(u, leaf, &pos, &run_at, &run_n);
            } else {
                const u64 lo = k > u.first ? k : u.first, hi = e_end < u.end ? e_end : u.end;
                const u64 at = advance(t, v, lo - k);
                const u64 tail = e_end > u.end ? advance(t, v, u.end - k) : 0;
                if (at == ~0ull || tail == ~0ull) {
                    kqtx_print(kMsgBadAdvance, qtx_lrbtree_dev_name(t), (unsigned long)k, (unsigned long)v);
                    close_run(u, leaf, &pos, &run_at, &run_n);
                    return fail(u, -EIO, lo + t->lba_base, v);
                }
                const int rc = invalidate(u, lo, at, (u32)(hi - lo));
                if (rc < 0) {
                    close_run(u, leaf, &pos, &run_at, &run_n);
                    return fail(u, rc, lo + t->lba_base, at);
                }
                u.net -= (i64)(hi - lo);
                if (k < u.first && e_end > u.end) {
                    // Both sides stay: the head here, the tail (after the new entry) goes in later.
                    write_leaf(t, leaf, pos, k, (u32)(u.first - k), v);
                    u.recs[u.nrecs++] = {u.end, tail, (u16)(e_end - u.end)};
                    done = true;
                } else if (k < u.first) {
                    write_leaf(t, leaf, pos, k, (u32)(u.first - k), v);
                } else if (e_end > u.end) {
                    close_run(u, leaf, &pos, &run_at, &run_n);
                    write_leaf(t, leaf, pos, u.end, (u32)(e_end - u.end), tail);
                    if (pos == 0)
                        u.cur.flags |= kFirstKeyChanged;
                    done = true;
                } else if (!u.trim && !(u.cur.flags & kWritten)) {
                    // The first entry removed where the new one belongs takes it.
                    close_run(u, leaf, &pos, &run_at, &run_n);
                    const qtx_lrbtree_leaf_rec &r = u.recs[0];
                    write_leaf(t, leaf, pos, r.key, r.length, r.position);
                    u.cur.flags |= kWritten;
                    if (pos == 0)
                        u.cur.flags |= kFirstKeyChanged;
                } else {
                    if (!run_n)
                        run_at = pos;
                    run_n++;
                }
                qtx_mblk_mark_dirty(lb);
            }
            if (done)
                break;
            pos++;
        }
        close_run(u, leaf, &pos, &run_at, &run_n);
        const u32 n = qtx_lrbtree_count(leaf);
        if ((u.cur.flags & kRemoved) && n < t->leaf_geom.fill_target)
            u.cur.flags |= kUnderfull;
        const u64 ceiling = u.cur.levels[0].ceiling;
        if (done || ceiling == 0 || u.end <= ceiling)
            return 0;
        // The range goes on in the next leaf.
        int rc;
        if (n == 0) {
            rc = qtx_lrbtree_delete_node(t, &u.cur, 0);
            u.cur.flags &= (u8)~kFirstKeyChanged;
            if (!rc && !u.cur.levels[0].node)
                return 0;
        } else {
            if (u.cur.flags & kFirstKeyChanged)
                qtx_lrbtree_fix_separators(t, &u.cur, 0);
            u.cur.flags &= (u8)~kFirstKeyChanged;
            rc = qtx_lrbtree_next_node(t, &u.cur, 0);
            if (rc == -ENOENT)
                return 0;
        }
        if (rc) {
            qtx_lrbtree_path_release(t, &u.cur);
            return rc;
        }
        pos = 0;
    }
}

// The leaf where the cut ended: emptied ones go, separators follow first keys, and a leaf that
// lost entries is rebalanced with its neighbours. The path is released.
int settle(update &u) {
    LRBTree *t = u.t;
    qtx_lrbtree_cursor &cur = u.cur;
    if (!cur.levels[0].node)
        return qtx_lrbtree_path_release(t, &cur);
    u8 *leaf = qtx_mblk_data(cur.levels[0].node);
    if (qtx_lrbtree_count(leaf) == 0 && t->depth > 0 &&
        !(qtx_lrbtree_is_leftmost(t, &cur, 0) && qtx_lrbtree_is_rightmost(t, &cur, 0))) {
        const int rc = qtx_lrbtree_delete_node(t, &cur, 0);
        if (rc || !cur.levels[0].node) {
            qtx_lrbtree_path_release(t, &cur);
            return rc;
        }
    } else if (cur.flags & kFirstKeyChanged) {
        qtx_lrbtree_fix_separators(t, &cur, 0);
    }
    if (cur.flags & (kRemoved | kUnderfull))
        return qtx_lrbtree_rebalance_up(t, &cur, 0);
    return qtx_lrbtree_path_release(t, &cur);
}

}  // namespace

QTX_API int qtx_lrbtree_update(LRBTree *tree, u64 first, u64 count, u64 position, u64 trim_seq, u64 *delta,
                               void *arg) {
    if (tree->error)
        return tree->error;
    if (!count)
        return 0;
    const u64 key_max = qtx_lrbtree_wide(tree) ? QTX_LRBTREE_KEY48_MAX : QTX_LRBTREE_KEY32_MAX;
    const bool trim = trim_seq != 0;
    if (!trim && (count > QTX_LRBTREE_MAX_LENGTH || position > QTX_LRBTREE_MAX_POSITION))
        return -EINVAL;
    // Keys past the key width are never mapped: an insert there is refused, a trim cut to it.
    if (first > key_max || (!trim && count - 1 > key_max - first))
        return -EINVAL;
    if (count - 1 > key_max - first)
        count = key_max - first + 1;
    update u{};
    u.t = tree;
    u.first = first;
    u.end = first + count;
    u.position = position;
    u.trim_seq = trim_seq;
    u.arg = arg;
    u.trim = trim;
    if (!trim) {
        u.recs[0] = {first, position, (u16)count};
        u.nrecs = 1;
    }
    int rc = qtx_lrbtree_path_lookup(tree, &u.cur, first);
    if (!rc)
        rc = cut(u);
    if (!rc) {
        rc = settle(u);
        if (rc)
            kqtx_print(kMsgRelease, (unsigned long)first, (unsigned long)u.end, (unsigned long)position, trim ? 1 : 0);
    }
    // What is still to go in (the new entry where no removed slot took it, a split entry's tail)
    // goes where a fresh lookup places it: the range holds nothing now.
    const u32 skip = !trim && (u.cur.flags & kWritten) ? 1 : 0;
    if (!rc && u.nrecs > skip) {
        qtx_lrbtree_cursor cur{};
        const u64 key = u.recs[skip].key;
        rc = qtx_lrbtree_path_lookup(tree, &cur, key);
        if (!rc) {
            const u32 p = qtx_lrbtree_leaf_search(tree, qtx_mblk_data(cur.levels[0].node), key);
            rc = qtx_lrbtree_insert_entries(tree, &cur, 0, p, u.nrecs - skip, &u.recs[skip]);
        }
    }
    if (!rc && !trim)
        u.net += (i64)count;
    else if (rc && !trim && skip)
        u.net += (i64)count;  // written into a removed slot before the failure
    if (tree->header)
        tree->header->mapped_sectors += (u64)u.net;
    if (delta)
        *delta += (u64)u.net;
    return rc;
}

QTX_API int qtx_lrbtree_add(LRBTree *tree, u64 first, u64 count, u64 position, u64 *delta, void *arg) {
    if (tree->error)
        return -EINVAL;
    return qtx_lrbtree_update(tree, first, count, position, 0, delta, arg);
}
