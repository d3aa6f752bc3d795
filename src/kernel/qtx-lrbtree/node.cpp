// Entries of one node: its slots are a ring, so that a gap is opened or closed by moving whichever
// side of it is shorter.
#include "devkit/util.h"
#include "qtx-lrbtree/lrbtree.h"

namespace {

u32 slot_of(const qtx_lrbtree_geom *g, const u8 *node, u32 i) {
    return (qtx_lrbtree_hdr(node)->start + i) % g->capacity;
}

u8 *slot_at(const qtx_lrbtree_geom *g, u8 *node, u32 slot) {
    return node + QTX_LRBTREE_NODE_HEADER + (size_t)slot * g->entry_size;
}

// The tree's entry counter of the node's kind.
void count_entries(const qtx_lrbtree_geom *g, const u8 *node, i64 n) {
    qtx_lrbtree_root_hdr *h = g->tree ? g->tree->header : nullptr;
    if (!h)
        return;
    if (qtx_lrbtree_node_level(node) == 0)
        h->leaf_entries += (u64)n;
    else
        h->index_entries += (u64)n;
}

}  // namespace

QTX_API void qtx_lrbtree_node_move(const qtx_lrbtree_geom *g, u8 *dst, u32 dst_pos, u8 *src, u32 src_pos, u32 count) {
    const u32 cap = g->capacity, esz = g->entry_size;
    if (!count)
        return;
    // Cut where either run wraps; inside one node a move upwards goes last piece first.
    if (dst == src && dst_pos > src_pos) {
        u32 left = count;
        while (left) {
            const u32 s = slot_of(g, src, src_pos + left - 1), d = slot_of(g, dst, dst_pos + left - 1);
            u32 piece = left;
            if (piece > s + 1)
                piece = s + 1;
            if (piece > d + 1)
                piece = d + 1;
            kqtx_memmove(slot_at(g, dst, d + 1 - piece), slot_at(g, src, s + 1 - piece), (size_t)piece * esz);
            left -= piece;
        }
        return;
    }
    u32 done = 0;
    while (done < count) {
        const u32 s = slot_of(g, src, src_pos + done), d = slot_of(g, dst, dst_pos + done);
        u32 piece = count - done;
        if (piece > cap - s)
            piece = cap - s;
        if (piece > cap - d)
            piece = cap - d;
        kqtx_memmove(slot_at(g, dst, d), slot_at(g, src, s), (size_t)piece * esz);
        done += piece;
    }
}

QTX_API u8 *qtx_lrbtree_node_make_room(const qtx_lrbtree_geom *g, u8 *node, u32 p, u32 n) {
    qtx_lrbtree_node_hdr *h = qtx_lrbtree_hdr(node);
    const u32 c = h->count, cap = g->capacity, s = h->start;
    if (p > c || n > cap - c)
        return nullptr;
    if (c == 0) {
        h->count = (u16)n;
        h->start = (u16)((cap - n) / 2);
    } else if (p < c / 2) {
        // The head moves down: the new start first, then the first p entries to their new places.
        h->start = (u16)(s >= n ? s - n : cap - n + s);
        h->count = (u16)(c + n);
        if (p)
            qtx_lrbtree_node_move(g, node, 0, node, n, p);
    } else {
        h->count = (u16)(c + n);
        if (c > p)
            qtx_lrbtree_node_move(g, node, p + n, node, p, c - p);
    }
    count_entries(g, node, n);
    return slot_at(g, node, slot_of(g, node, p));
}

QTX_API void qtx_lrbtree_node_remove(const qtx_lrbtree_geom *g, u8 *node, u32 p, u32 n) {
    qtx_lrbtree_node_hdr *h = qtx_lrbtree_hdr(node);
    const u32 c = h->count;
    if (n == 0 || p > c || n > c - p)
        return;
    const u32 tail = c - p - n;
    if (p < tail) {
        if (p)
            qtx_lrbtree_node_move(g, node, n, node, 0, p);
        h->start = (u16)((h->start + n) % g->capacity);
    } else if (tail) {
        qtx_lrbtree_node_move(g, node, p, node, p + n, tail);
    }
    h->count = (u16)(c - n);
    count_entries(g, node, -(i64)n);
}
