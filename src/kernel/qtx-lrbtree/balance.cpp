// Balance sets: a neighbourhood of up to four sibling nodes of one level whose entries are spread
// evenly over them by moving runs between neighbours, in key order, with entries waiting to be
// inserted into the home member counted in place.
#include "devkit/print.h"
#include "qtx-lrbtree/path.h"
#include "store/map/mblk.h"

namespace {

const char kMsgStrategy[] = QTX_ERR "%s: Invalid LRBTree balancing strategy\n";
const char kMsgPastLast[] = QTX_INF "i: %d j: %d\n";
const char kMsgMember[] = QTX_INF "entry: %d current: %d desired: %d\n";

// Moves the last n entries of left to the front of right, keeping key order. With 10 entries in
// left and n = 3, positions 7 to 9 become 0 to 2 of right. n must not exceed left's count, since c
// - n is unsigned. The slots are opened first and the source entries removed last, because the
// copy needs both.
void tail_to_head(const qtx_lrbtree_geom *g, u8 *left, u8 *right, u32 n) {
    if (!n)
        return;
    const u32 c = qtx_lrbtree_count(left);
    qtx_lrbtree_node_make_room(g, right, 0, n);
    qtx_lrbtree_node_move(g, right, 0, left, c - n, n);
    qtx_lrbtree_node_remove(g, left, c - n, n);
}

// The mirror case: the first n entries of right go behind the last of left. c is read before room
// is made, so it is the first new position: with 4 entries in left and n = 2, they land at 4 and
// 5.
void head_to_tail(const qtx_lrbtree_geom *g, u8 *left, u8 *right, u32 n) {
    if (!n)
        return;
    const u32 c = qtx_lrbtree_count(left);
    qtx_lrbtree_node_make_room(g, left, c, n);
    qtx_lrbtree_node_move(g, left, c, right, 0, n);
    qtx_lrbtree_node_remove(g, right, 0, n);
}

const qtx_lrbtree_shift_ops kShiftOps = {tail_to_head, head_to_tail};

u8 *node_of(const qtx_lrbtree_balance_set *s, i32 i) { return qtx_mblk_data(s->members[i]); }

u32 min32(u32 a, u32 b) { return a < b ? a : b; }

// The home member seen with its pending entries in place: physical entries before the insert
// position, the pending ones, the physical ones after it.
struct sweep_ctx {
    // While a sweep runs, the home member's current count includes the pending records although
    // the node does not hold them yet. The physical count is therefore current less pending, and
    // ip is a position among the physical entries.
    LRBTree *tree;
    qtx_lrbtree_balance_set *set;
    const qtx_lrbtree_shift_ops *ops;
    const u8 *records;  // the next pending record
    u32 pending;        // pending records left
    u32 ip;             // insert position in the home member
};

// The stride of the caller's pending array, which holds plain records and not the packed slots of
// a node.
u32 record_size(const sweep_ctx &c) {
    return c.set->level ? sizeof(qtx_lrbtree_index_rec) : sizeof(qtx_lrbtree_leaf_rec);
}

// Writes n pending records from `from` at logical positions at ... of a node (slots opened).
void write_records(const sweep_ctx &c, u8 *node, u32 at, const u8 *from, u32 n) {
    const bool wide = qtx_lrbtree_wide(c.tree);
    const qtx_lrbtree_geom *g = c.set->geom;
    for (u32 i = 0; i < n; i++) {
        u8 *slot = qtx_lrbtree_slot(g, node, at + i);
        if (c.set->level) {
            const auto *r = reinterpret_cast<const qtx_lrbtree_index_rec *>(from) + i;
            qtx_lrbtree_index_write(wide, slot, r->key, r->child);
        } else {
            const auto *r = reinterpret_cast<const qtx_lrbtree_leaf_rec *>(from) + i;
            qtx_lrbtree_leaf_write(wide, slot, r->key, r->length, r->position);
        }
    }
}

// m entries from the tail of member j to the head of member i (j < i).
void move_right(sweep_ctx &c, i32 j, i32 i, u32 m) {
    // A home source gives up its entries from the highest key down: physical ones after ip, then
    // pending ones, then physical ones before ip. With 10 physical entries, ip 6, 3 pending and m
    // = 8, that is 4, then 3, then 1, which leaves ip at 5.
    qtx_lrbtree_balance_set *s = c.set;
    const qtx_lrbtree_geom *g = s->geom;
    u8 *src = node_of(s, j), *dst = node_of(s, i);
    const u32 total = m;
    if (j == s->home && c.pending) {
        const u32 after = qtx_lrbtree_count(src) - c.ip;
        const u32 a = min32(m, after);
        c.ops->tail_to_head(g, src, dst, a);
        m -= a;
        const u32 b = min32(m, c.pending);
        if (b) {
            qtx_lrbtree_node_make_room(g, dst, 0, b);
            // The last b pending records hold the highest keys still waiting, so they are taken
            // from the end of the array. The records pointer stays put, as the ones left over are
            // at its front.
            write_records(c, dst, 0, c.records + (size_t)(c.pending - b) * record_size(c), b);
            c.pending -= b;
            m -= b;
        }
        c.ops->tail_to_head(g, src, dst, m);
        c.ip -= m;
    } else {
        c.ops->tail_to_head(g, src, dst, m);
    }
    // Entries put at the head of the home member push its insert position right by as many.
    // move_left needs no such step for a home destination, since it appends behind the insert
    // position.
    if (i == s->home)
        c.ip += total;
    s->counts[i].current = (u16)(s->counts[i].current + total);
    s->counts[j].current = (u16)(s->counts[j].current - total);
    qtx_mblk_mark_dirty(s->members[i]);
    qtx_mblk_mark_dirty(s->members[j]);
}

// m entries from the head of member k to the tail of member i (k > i).
void move_left(sweep_ctx &c, i32 k, i32 i, u32 m) {
    // Seen from the head, the order is physical entries before ip, then pending ones, then the
    // rest. With ip 2, 3 pending and m = 4, it moves 2 physical entries and 2 pending ones; the
    // last pending record then belongs at ip 0.
    qtx_lrbtree_balance_set *s = c.set;
    const qtx_lrbtree_geom *g = s->geom;
    u8 *src = node_of(s, k), *dst = node_of(s, i);
    const u32 total = m;
    if (k == s->home && c.pending) {
        const u32 a = min32(m, c.ip);
        c.ops->head_to_tail(g, dst, src, a);
        c.ip -= a;
        m -= a;
        const u32 b = min32(m, c.pending);
        if (b) {
            const u32 at = qtx_lrbtree_count(dst);
            qtx_lrbtree_node_make_room(g, dst, at, b);
            write_records(c, dst, at, c.records, b);
            // Here the lowest pending keys leave first, so the pointer advances past them.
            c.records += (size_t)b * record_size(c);
            c.pending -= b;
            m -= b;
        }
        c.ops->head_to_tail(g, dst, src, m);
    } else {
        c.ops->head_to_tail(g, dst, src, m);
    }
    s->counts[i].current = (u16)(s->counts[i].current + total);
    s->counts[k].current = (u16)(s->counts[k].current - total);
    qtx_mblk_mark_dirty(s->members[i]);
    qtx_mblk_mark_dirty(s->members[k]);
}

void report_counts(const qtx_lrbtree_balance_set *s, i32 i, i32 j) {
    kqtx_print(kMsgPastLast, i, j);
    for (i32 m = 0; m < s->member_count; m++)
        kqtx_print(kMsgMember, m, s->counts[m].current, s->counts[m].desired);
}

}  // namespace

const qtx_lrbtree_shift_ops *qtx_lrbtree_shift = &kShiftOps;

QTX_API int qtx_lrbtree_init_tables(void) {
    qtx_lrbtree_shift = &kShiftOps;
    return 0;
}

// Steps the cursor node by node until cursor_pos equals member. It counts neighbours in the tree,
// so the members must be consecutive nodes of the level there. After a failed step cursor_pos
// still tells where the cursor got to, as it changes only on success.
QTX_API int qtx_lrbtree_set_seek(LRBTree *tree, qtx_lrbtree_balance_set *set, i32 member) {
    while (set->cursor_pos < member) {
        int rc = qtx_lrbtree_next_node(tree, set->cursor, set->level);
        if (rc)
            return rc;
        set->cursor_pos++;
    }
    while (set->cursor_pos > member) {
        int rc = qtx_lrbtree_prev_node(tree, set->cursor, set->level);
        if (rc)
            return rc;
        set->cursor_pos--;
    }
    return 0;
}

// Gathers up to three neighbouring nodes around the cursor's node and takes a hold on them, which
// qtx_lrbtree_set_release gives back. The slot beyond three leaves space for
// qtx_lrbtree_set_add_member. If the walk fails midway, the members gathered so far remain held in
// the set.
QTX_API int qtx_lrbtree_set_collect(LRBTree *tree, qtx_lrbtree_cursor *cur, u32 level, qtx_lrbtree_balance_set *set) {
    set->cursor = cur;
    set->strategy = QTX_LRBTREE_STRATEGY_EVEN;
    set->level = level;
    set->geom = qtx_lrbtree_level_geom(tree, level);
    set->member_count = 0;
    set->home = 0;
    set->cursor_pos = 0;
    for (i32 i = 0; i < QTX_LRBTREE_SET_MAX; i++) {
        set->members[i] = nullptr;
        set->counts[i] = {0, 0};
    }
    if (!cur->levels[level].node)
        return -EINVAL;
    if ((i32)level < cur->depth) {
        const qtx_lrbtree_level &up = cur->levels[level + 1];
        u8 *parent = qtx_mblk_data(up.node);
        const i32 p = up.index, c = (i32)qtx_lrbtree_count(parent);
        // With a sibling on both sides under the same parent, the three are read from the parent
        // and the cursor does not move. For index 4 of 9 children these are 3, 4 and 5, with home
        // at 1. A first or last child needs the walk below.
        if (p > 0 && p < c - 1) {
            for (i32 i = 0; i < 3; i++) {
                qtx_mblk *child = qtx_lrbtree_child(tree, parent, (u32)(p - 1 + i));
                qtx_mblk_hold(child);
                set->members[i] = child;
                set->counts[i].current = (u16)qtx_lrbtree_count(qtx_mblk_data(child));
            }
            set->member_count = 3;
            set->home = 1;
            set->cursor_pos = 1;
            return 0;
        }
    }
    // Three consecutive nodes of the level, which may have different parents.
    const bool rightmost = qtx_lrbtree_is_rightmost(tree, cur, level);
    int rc = 0;
    // The cursor backs up to the first node to collect, one step or, from the rightmost node, two
    // if there are that many. In a level A, B, C a cursor on C goes back to A with home 2, one on
    // B goes to A with home 1, and one on A stays with home 0.
    if (!qtx_lrbtree_is_leftmost(tree, cur, level)) {
        rc = qtx_lrbtree_prev_node(tree, cur, level);
        if (rc)
            return rc;
        set->home = 1;
        if (rightmost && !qtx_lrbtree_is_leftmost(tree, cur, level)) {
            rc = qtx_lrbtree_prev_node(tree, cur, level);
            if (rc)
                return rc;
            set->home = 2;
        }
    }
    for (;;) {
        qtx_mblk *m = cur->levels[level].node;
        qtx_mblk_hold(m);
        set->members[set->member_count] = m;
        set->counts[set->member_count].current = (u16)qtx_lrbtree_count(qtx_mblk_data(m));
        set->member_count++;
        if (set->member_count == 3 || qtx_lrbtree_is_rightmost(tree, cur, level))
            break;
        rc = qtx_lrbtree_next_node(tree, cur, level);
        if (rc)
            break;
        set->cursor_pos++;
    }
    int seek = qtx_lrbtree_set_seek(tree, set, set->home);
    // -ENOENT from the walk means only that the level had no further node, so a smaller set is a
    // success. Another walk error takes precedence over the result of the seek.
    return rc && rc != -ENOENT ? rc : seek;
}

QTX_API void qtx_lrbtree_set_release(LRBTree *tree, qtx_lrbtree_balance_set *set, bool seek_home) {
    if (seek_home)
        qtx_lrbtree_set_seek(tree, set, set->home);
    // Clearing the pointers and the count makes a second release put nothing.
    for (i32 i = 0; i < set->member_count; i++) {
        if (set->members[i])
            qtx_mblk_put(tree->cache, set->members[i]);
        set->members[i] = nullptr;
    }
    set->member_count = 0;
}

// Walks the cursor over the members from the first and repairs the separators above them, since
// moved entries change the keys the parents must show. An empty member is skipped, having no key
// to offer. The set is released on failure as well, so it must not be used after this call.
QTX_API int qtx_lrbtree_set_commit(LRBTree *tree, qtx_lrbtree_balance_set *set, bool seek_home) {
    int rc = qtx_lrbtree_set_seek(tree, set, 0);
    for (i32 i = 0; !rc && i < set->member_count; i++) {
        if (set->counts[i].current)
            qtx_lrbtree_fix_separators(tree, set->cursor, set->level);
        if (i == set->member_count - 1 || qtx_lrbtree_is_rightmost(tree, set->cursor, set->level))
            break;
        rc = qtx_lrbtree_next_node(tree, set->cursor, set->level);
        if (!rc)
            set->cursor_pos++;
    }
    qtx_lrbtree_set_release(tree, set, seek_home);
    return rc;
}

QTX_API int qtx_lrbtree_set_add_member(LRBTree *tree, qtx_lrbtree_balance_set *set, i32 at) {
    if (set->member_count >= QTX_LRBTREE_SET_MAX)
        return -EINVAL;
    // The node is allocated before anything is shifted, so a failure leaves the set as it was. The
    // new member is empty and is not linked under a parent here.
    qtx_mblk *b = set->level ? qtx_lrbtree_alloc_index(tree, set->level) : qtx_lrbtree_alloc_leaf(tree);
    if (!b)
        return -ENOMEM;
    for (i32 i = set->member_count; i > at; i--) {
        set->members[i] = set->members[i - 1];
        set->counts[i] = set->counts[i - 1];
    }
    set->members[at] = b;
    set->counts[at] = {0, 0};
    set->member_count++;
    // Both indexes must go on naming the same nodes after the shift: with home 1, adding at 1
    // makes it 2, while adding at 2 leaves it 1.
    if (set->cursor_pos >= at)
        set->cursor_pos++;
    if (set->home >= at)
        set->home++;
    return 0;
}

// Takes the member out without dropping its hold: release no longer sees the block, so the hold
// passes to the caller. If home or the cursor was on the removed member, its index now names the
// one that followed.
QTX_API qtx_mblk *qtx_lrbtree_set_remove_member(qtx_lrbtree_balance_set *set, i32 at) {
    qtx_mblk *b = set->members[at];
    for (i32 i = at; i + 1 < set->member_count; i++) {
        set->members[i] = set->members[i + 1];
        set->counts[i] = set->counts[i + 1];
    }
    set->member_count--;
    set->members[set->member_count] = nullptr;
    set->counts[set->member_count] = {0, 0};
    if (set->cursor_pos > at)
        set->cursor_pos--;
    if (set->home > at)
        set->home--;
    return b;
}

QTX_API u32 qtx_lrbtree_set_total(const qtx_lrbtree_balance_set *set) {
    u32 t = 0;
    for (i32 i = 0; i < set->member_count; i++) t += set->counts[i].current;
    return t;
}

QTX_API bool qtx_lrbtree_set_underfull(const qtx_lrbtree_balance_set *set) {
    const u32 n = (u32)set->member_count;
    if (!n)
        return false;
    // The limit is the mean fill at which the entries of n nodes would just fit in n - 1. With 3
    // members of capacity 90 it is 60, and one member below it is enough. For a single member the
    // limit is 0, so it is never underfull.
    const u32 limit = (n - 1) * set->geom->capacity / n;
    for (u32 i = 0; i < n; i++)
        if (set->counts[i].current < limit)
            return true;
    return false;
}

QTX_API void qtx_lrbtree_set_distribute(LRBTree *tree, qtx_lrbtree_balance_set *set) {
    qtx_lrbtree_set_distribute_excluding(tree, set, 0, 0);
}

// Sets targets only; the sweep moves the entries. Members from start up to start + count get 0, so
// that they end up empty, and the others share the total. Nothing here compares the shares with
// the node capacity.
QTX_API void qtx_lrbtree_set_distribute_excluding(LRBTree *tree, qtx_lrbtree_balance_set *set, i32 start, i32 count) {
    if (set->strategy != QTX_LRBTREE_STRATEGY_EVEN) {
        kqtx_print(kMsgStrategy, qtx_lrbtree_dev_name(tree));
        return;
    }
    const i32 n = set->member_count;
    const i32 takers = n - count;
    const u32 total = qtx_lrbtree_set_total(set);
    if (takers <= 0) {
        for (i32 i = 0; i < n; i++) set->counts[i].desired = 0;
        return;
    }
    // The first r takers get one entry more, so the targets add up to the total. With 20 entries,
    // 4 members and member 1 excluded, q is 6 and r is 2, which gives 7, 0, 7, 6.
    const u32 q = total / (u32)takers;
    u32 r = total % (u32)takers;
    for (i32 i = 0; i < n; i++) {
        if (i >= start && i < start + count) {
            set->counts[i].desired = 0;
            continue;
        }
        set->counts[i].desired = (u16)(q + (r ? 1 : 0));
        if (r)
            r--;
    }
}

// Moves entries until the current counts match the desired ones, which must have the same sum.
// Pending records must already be counted in the home member's current count, and position is
// where they go among its physical entries.
QTX_API int qtx_lrbtree_set_sweep(LRBTree *tree, qtx_lrbtree_balance_set *set, qtx_lrbtree_pending *pending) {
    sweep_ctx c{tree, set, qtx_lrbtree_shift, nullptr, 0, 0};
    if (pending && pending->count) {
        c.records = static_cast<const u8 *>(pending->records);
        c.pending = pending->count;
        c.ip = pending->position;
    }
    const i32 n = set->member_count;
    // Each round satisfies one member; entries only ever flow towards the members that lack them.
    for (i32 round = 0; round < 4 * QTX_LRBTREE_SET_MAX * QTX_LRBTREE_SET_MAX; round++) {
        i32 cum = 0, target = -1;
        // cum is the shortage summed over the members to the left, negative for a surplus. The
        // target is a short member that can absorb that whole surplus. With 9, 1, 2 and a goal of
        // 4 each, member 2 is served first, taking 1 from member 1 and 1 from member 0; then
        // member 1 takes 4 from member 0.
        for (i32 i = 0; i < n; i++) {
            const i32 d = (i32)set->counts[i].desired - (i32)set->counts[i].current;
            if (d > 0 && cum <= 0 && cum + d >= 0) {
                target = i;
                break;
            }
            cum += d;
        }
        if (target < 0) {
            // Pending records that did not leave with a move are written into the home member at
            // last. Its count does not change, as they were included from the start.
            if (c.pending) {
                u8 *home = node_of(set, set->home);
                qtx_lrbtree_node_make_room(set->geom, home, c.ip, c.pending);
                write_records(c, home, c.ip, c.records, c.pending);
                qtx_mblk_mark_dirty(set->members[set->home]);
                c.pending = 0;
            }
            return 0;
        }
        const i32 i = target;
        u32 surplus = cum < 0 ? (u32)-cum : 0;
        // The nearest neighbour is drained before a farther one is touched. Entries thus cross
        // only emptied members, which keeps the keys in order.
        for (i32 j = i - 1; j >= 0 && surplus; j--) {
            const u32 m = min32(set->counts[j].current, surplus);
            if (m)
                move_right(c, j, i, m);
            surplus -= m;
        }
        for (i32 k = i + 1; set->counts[i].current < set->counts[i].desired; k++) {
            // Running out of members on the right means the desired counts ask for more than there
            // is. The entries already moved stay where they are.
            if (k >= n) {
                report_counts(set, i, k);
                return -EIO;
            }
            const u32 m = min32(set->counts[k].current, (u32)(set->counts[i].desired - set->counts[i].current));
            if (m)
                move_left(c, k, i, m);
        }
    }
    // The rounds are capped so that inconsistent counts end in an error instead of an endless
    // loop; -1 in the report says no member was being served.
    report_counts(set, -1, n);
    return -EIO;
}
