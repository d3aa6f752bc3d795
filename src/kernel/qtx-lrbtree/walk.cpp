// Range walks: mapped and unmapped runs of a window of keys, leaf by leaf, reported to callbacks
// that may stop the walk or rewrite the entry they were shown. In merge mode runs that follow
// each other in one LEB are reported as one, so that a reader asks the media once for them.
#include "devkit/print.h"
#include "qtx-lrbtree/path.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

namespace {

// No base or length here: this one is printed past the last entry, where there is no entry to
// name.
const char kMsgEmptyEnd[] = QTX_ERR "%s: enumeration cancelled by on_empty_range: %d -- node %lu entry %d\n";
const char kMsgEmpty[] = QTX_ERR "%s: enumeration cancelled by on_empty_range: %d -- node %lu entry %d base %lu len %u\n";
// The length is a u64 here, since a merged run can be longer than one entry.
const char kMsgMerged[] = QTX_ERR "%s: enumeration cancelled by on_data_range: %d -- node %lu entry %d base %lu len %lu\n";
const char kMsgData[] = QTX_ERR "%s: enumeration cancelled by on_data_range: %d -- node %lu entry %d base %lu len %u\n";

struct walk {
    LRBTree *t;
    const qtx_lrbtree_ops *ops;
    void *arg;
    // Holds the path to the leaf being walked. The leaf pointer in walk_leaves is valid only for
    // the node this cursor is on.
    qtx_lrbtree_cursor cur;
    // The pending merged run.
    u64 run_first, run_count, run_position;
};

u64 leaf_address(walk &w) { return qtx_lrbtree_node_address(qtx_mblk_data(w.cur.levels[0].node)); }

// Only -EIO dumps the leaf; other failures of a callback leave just the message.
void dump_on_eio(walk &w, int rc) {
    if (rc == -EIO)
        qtx_lrbtree_dump_leaf(w.t, qtx_mblk_data(w.cur.levels[0].node), 2);
}

// Reports the pending run, if there is one. The callback gets no entry copy, because the run may
// span several entries, so a positive result has nothing to write back and counts as 0.
int flush(walk &w, u32 pos) {
    if (!w.run_count)
        return 0;
    const u64 first = w.run_first, count = w.run_count;
    w.run_count = 0;
    if (!w.ops->on_data_range)
        return 0;
    const int rc = w.ops->on_data_range(first, count, w.arg, w.run_position, nullptr);
    if (rc >= 0)
        return 0;
    // -EAGAIN is how a callback stops the walk quietly: it goes back to the caller without a
    // message.
    if (rc != -EAGAIN) {
        kqtx_print(kMsgMerged, qtx_lrbtree_dev_name(w.t), rc, (unsigned long)leaf_address(w), (int)pos,
                   (unsigned long)first, (unsigned long)count);
        dump_on_eio(w, rc);
    }
    return rc;
}

// Whether a run at position continues the pending one: the same LEB, the next packet.
bool continues(walk &w, u64 position) {
    const qtx_log *log = w.t->cache;
    if (!w.run_count || position < QTX_LOG_POSITION_BASE || w.run_position < QTX_LOG_POSITION_BASE || !log->stride)
        return false;
    const u64 a = w.run_position - QTX_LOG_POSITION_BASE, b = position - QTX_LOG_POSITION_BASE;
    // With a stride of 100, a run of 8 at offset 40 is continued by offset 48, but a run of 5 at
    // 95 is not by 100, which lies in the next LEB. Keys need no check: a gap between entries has
    // already flushed the run.
    return a / log->stride == b / log->stride && a + w.run_count == b;
}

// first and count are the part of the window still to report, and shrink with each gap or run. For
// a window of 50 keys at 100 and an entry of 20 at 110: empty 100 for 10, data 110 for 20, then 20
// keys left at 130.
int walk_leaves(walk &w, u64 first, u64 count, bool merge) {
    LRBTree *t = w.t;
    const bool wide = qtx_lrbtree_wide(t);
    u8 *leaf = qtx_mblk_data(w.cur.levels[0].node);
    u32 pos = qtx_lrbtree_leaf_search(t, leaf, first);
    int rc = 0;
    while (count > 0) {
        if (pos >= qtx_lrbtree_count(leaf)) {
            if (qtx_lrbtree_is_rightmost(t, &w.cur, 0)) {
                // The pending run lies before the empty rest, so it goes first to keep the reports
                // in key order.
                rc = flush(w, pos);
                if (rc < 0)
                    return rc;
                if (!w.ops->on_empty_range)
                    return 0;
                rc = w.ops->on_empty_range(first, count, w.arg);
                if (rc < 0 && rc != -EAGAIN) {
                    kqtx_print(kMsgEmptyEnd, qtx_lrbtree_dev_name(t), rc, (unsigned long)leaf_address(w), (int)pos);
                    dump_on_eio(w, rc);
                }
                return rc < 0 ? rc : 0;
            }
            // The pending run is not flushed here, so a merged run can cross from one leaf to the
            // next.
            rc = qtx_lrbtree_next_node(t, &w.cur, 0);
            if (rc)
                return rc;
            leaf = qtx_mblk_data(w.cur.levels[0].node);
            if (w.ops->on_leaf)
                w.ops->on_leaf(first, count, w.arg, t, w.cur.levels[0].node);
            pos = 0;
            continue;
        }
        u8 *s = qtx_lrbtree_slot(&t->leaf_geom, leaf, pos);
        const u64 k = qtx_lrbtree_leaf_key(wide, s), v = qtx_lrbtree_leaf_position(wide, s);
        const u32 len = qtx_lrbtree_leaf_length(wide, s);
        if (k > first) {
            rc = flush(w, pos);
            if (rc < 0)
                return rc;
            // A gap that reaches past the window is cut to it: from 100 with 4 keys left and the
            // next entry at 110, the gap is 4 and the walk ends.
            const u64 gap = k - first < count ? k - first : count;
            if (w.ops->on_empty_range) {
                rc = w.ops->on_empty_range(first, gap, w.arg);
                if (rc < 0) {
                    if (rc != -EAGAIN) {
                        kqtx_print(kMsgEmpty, qtx_lrbtree_dev_name(t), rc, (unsigned long)leaf_address(w), (int)pos,
                                   (unsigned long)k, len);
                        dump_on_eio(w, rc);
                    }
                    return rc;
                }
            }
            count -= gap;
            first += gap;
            if (!count)
                break;
        }
        // The entry has to end after first, or the subtraction would wrap. An entry of 20 at 90
        // met from 100 gives at most 10 keys, starting 10 packets into it.
        const u64 m = count < k + len - first ? count : k + len - first;
        const u64 at = first == k ? v : qtx_log_position_advance(t->cache, v, first - k);
        if (merge) {
            if (continues(w, at)) {
                w.run_count += m;
            } else {
                rc = flush(w, pos);
                if (rc < 0)
                    return rc;
                w.run_first = first;
                w.run_count = m;
                w.run_position = at;
            }
        } else if (w.ops->on_data_range) {
            // The copy holds the whole entry, even where the window covers only part of it.
            qtx_lrbtree_entry_copy copy{k, v, (u16)len, 0};
            rc = w.ops->on_data_range(first, m, w.arg, at, &copy);
            if (rc < 0) {
                if (rc != -EAGAIN) {
                    kqtx_print(kMsgData, qtx_lrbtree_dev_name(t), rc, (unsigned long)leaf_address(w), (int)pos,
                               (unsigned long)k, len);
                    dump_on_eio(w, rc);
                }
                return rc;
            }
            if (rc > 0) {
                // The slot takes the copy as the callback left it; a copy the layout cannot hold
                // leaves the entry as it was.
                if (!qtx_lrbtree_leaf_write(wide, s, copy.first, copy.length, copy.position)) {
                    qtx_mblk_mark_dirty(w.cur.levels[0].node);
                    // The sum wraps on purpose: an entry cut from 8 to 4 adds 4 - 8 modulo 2^64,
                    // which takes 4 off.
                    t->header->mapped_sectors += (u64)copy.length - len;
                    // A leaf's first key is its separator above.
                    if (pos == 0 && copy.first != k)
                        qtx_lrbtree_fix_separators(t, &w.cur, 0);
                }
                rc = 0;
            }
        }
        pos++;
        // The step is the extent read before the callback, whatever the entry was rewritten to.
        count -= m;
        first += m;
    }
    // In merge mode the last run is still pending when the window is used up; otherwise this does
    // nothing.
    rc = flush(w, pos);
    return rc < 0 ? rc : 0;
}

}  // namespace

QTX_API int qtx_lrbtree_for_each_range(LRBTree *tree, u64 first, u64 count, const qtx_lrbtree_ops *ops, void *arg,
                                       u32 flags) {
    if (tree->error)
        return -EINVAL;
    walk w{};
    w.t = tree;
    w.ops = ops;
    w.arg = arg;
    int rc = qtx_lrbtree_path_lookup(tree, &w.cur, first);
    // With no leaf to walk, the whole window is one empty range and the callback's result is
    // returned as it is.
    if (rc == -ENOENT)
        return ops->on_empty_range ? ops->on_empty_range(first, count, arg) : -ENOENT;
    if (rc)
        return rc;
    // The first leaf is announced here and later ones as the walk reaches them, before their
    // entries are reported.
    if (ops->on_leaf)
        ops->on_leaf(first, count, arg, tree, w.cur.levels[0].node);
    rc = count ? walk_leaves(w, first, count, (flags & QTX_LRBTREE_WALK_MERGE) != 0) : 0;
    qtx_lrbtree_path_release(tree, &w.cur);
    return rc;
}
