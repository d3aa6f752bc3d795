// Range-tree node blocks and entries as they lie in a 4096-byte metadata block: the 16-byte node
// header, and the leaf and index entries of the two key widths, little-endian and unaligned.
//
// A leaf entry maps `length` (1 to 64) sectors from its key to the packets that follow its
// position along the log; positions are 34-bit log positions, bits 32-33 kept beside the length.
#pragma once
#include "devkit/types.h"

// ---- node types and levels ----
#define QTX_LRBTREE_LEAF32 1u
#define QTX_LRBTREE_INDEX32 2u
#define QTX_LRBTREE_LEAF48 3u
#define QTX_LRBTREE_INDEX48 4u
#define QTX_LRBTREE_ROOT_LEVEL 15u  // the level field of a root block
#define QTX_LRBTREE_LEVEL_MASK 0x0Fu

#define QTX_LRBTREE_NODE_HEADER 16u
#define QTX_LRBTREE_NODE_ROOM 4080u  // bytes of entry slots after the header

#define QTX_LRBTREE_MAX_LENGTH 64u            // sectors of one leaf entry
#define QTX_LRBTREE_MAX_POSITION 0x3FFFFFFFEull  // the largest position an entry stores
#define QTX_LRBTREE_POSITION_MASK 0x3FFFFFFFFull
#define QTX_LRBTREE_KEY32_MAX 0xFFFFFFFFull
#define QTX_LRBTREE_KEY48_MAX 0xFFFFFFFFFFFFull
#define QTX_LRBTREE_ADDR_MASK 0xFFFFFFFFFFFFFFull  // 56 bits of a node's own address

#define QTX_LRBTREE_LEAF32_BYTES 9u
#define QTX_LRBTREE_INDEX32_BYTES 12u
#define QTX_LRBTREE_LEAF48_BYTES 11u
#define QTX_LRBTREE_INDEX48_BYTES 14u

struct qtx_lrbtree_node_hdr {
    u8 zero;
    u8 type;
    u8 level;     // bits 0-3; the rest kept as found
    u8 reserved;
    u16 count;
    u16 start;    // slot of logical entry 0
    u64 address;  // bits 0-55 the block's own address; the rest kept as found
};
static_assert(sizeof(qtx_lrbtree_node_hdr) == QTX_LRBTREE_NODE_HEADER, "node header");
static_assert(__builtin_offsetof(qtx_lrbtree_node_hdr, count) == 4 &&
                  __builtin_offsetof(qtx_lrbtree_node_hdr, start) == 6 &&
                  __builtin_offsetof(qtx_lrbtree_node_hdr, address) == 8,
              "node header layout");

static inline qtx_lrbtree_node_hdr *qtx_lrbtree_hdr(u8 *node) { return reinterpret_cast<qtx_lrbtree_node_hdr *>(node); }
static inline const qtx_lrbtree_node_hdr *qtx_lrbtree_hdr(const u8 *node) {
    return reinterpret_cast<const qtx_lrbtree_node_hdr *>(node);
}
static inline u32 qtx_lrbtree_node_level(const u8 *node) { return qtx_lrbtree_hdr(node)->level & QTX_LRBTREE_LEVEL_MASK; }
static inline void qtx_lrbtree_node_set_level(u8 *node, u32 level) {
    qtx_lrbtree_node_hdr *h = qtx_lrbtree_hdr(node);
    h->level = (u8)((h->level & ~QTX_LRBTREE_LEVEL_MASK) | (level & QTX_LRBTREE_LEVEL_MASK));
}
static inline u64 qtx_lrbtree_node_address(const u8 *node) {
    return qtx_lrbtree_hdr(node)->address & QTX_LRBTREE_ADDR_MASK;
}
static inline void qtx_lrbtree_node_set_address(u8 *node, u64 address) {
    qtx_lrbtree_node_hdr *h = qtx_lrbtree_hdr(node);
    h->address = (h->address & ~QTX_LRBTREE_ADDR_MASK) | (address & QTX_LRBTREE_ADDR_MASK);
}

// ---- little-endian fields at any byte ----
static inline u64 qtx_lrbtree_get(const u8 *p, u32 bytes) {
    u64 v = 0;
    for (u32 i = 0; i < bytes; i++) v |= (u64)p[i] << (8 * i);
    return v;
}
static inline void qtx_lrbtree_set(u8 *p, u32 bytes, u64 v) {
    for (u32 i = 0; i < bytes; i++) p[i] = (u8)(v >> (8 * i));
}

// ---- entries: `wide` selects the 48-bit-key layouts ----

// The length byte: length - 1 in bits 0-5, position bits 32-33 in bits 6-7.
static inline u8 qtx_lrbtree_length_byte(u32 length, u64 position) {
    return (u8)(((length - 1) & 0x3Fu) | ((position >> 32) & 0x3u) << 6);
}

// Writes a leaf entry: -EINVAL, and nothing written, for a key, length or position that the
// layout cannot hold.
static inline int qtx_lrbtree_leaf_write(bool wide, u8 *slot, u64 key, u32 length, u64 position) {
    if (length == 0 || length > QTX_LRBTREE_MAX_LENGTH || position > QTX_LRBTREE_MAX_POSITION ||
        key > (wide ? QTX_LRBTREE_KEY48_MAX : QTX_LRBTREE_KEY32_MAX))
        return -EINVAL;
    qtx_lrbtree_set(slot, 4, key);
    if (wide) {
        qtx_lrbtree_set(slot + 4, 2, key >> 32);
        slot[6] = qtx_lrbtree_length_byte(length, position);
        qtx_lrbtree_set(slot + 7, 4, position);
    } else {
        slot[4] = qtx_lrbtree_length_byte(length, position);
        qtx_lrbtree_set(slot + 5, 4, position);
    }
    return 0;
}
static inline u64 qtx_lrbtree_leaf_key(bool wide, const u8 *slot) {
    return wide ? qtx_lrbtree_get(slot, 6) : qtx_lrbtree_get(slot, 4);
}
static inline u32 qtx_lrbtree_leaf_length(bool wide, const u8 *slot) { return (slot[wide ? 6 : 4] & 0x3Fu) + 1; }
static inline u64 qtx_lrbtree_leaf_position(bool wide, const u8 *slot) {
    const u32 at = wide ? 6 : 4;
    return qtx_lrbtree_get(slot + at + 1, 4) | (u64)(slot[at] >> 6) << 32;
}
// The first key past the entry.
static inline u64 qtx_lrbtree_leaf_end(bool wide, const u8 *slot) {
    return qtx_lrbtree_leaf_key(wide, slot) + qtx_lrbtree_leaf_length(wide, slot);
}

// Writes an index entry: -EINVAL, and nothing written, for a key the layout cannot hold.
static inline int qtx_lrbtree_index_write(bool wide, u8 *slot, u64 key, u64 child) {
    if (key > (wide ? QTX_LRBTREE_KEY48_MAX : QTX_LRBTREE_KEY32_MAX))
        return -EINVAL;
    if (wide) {
        qtx_lrbtree_set(slot, 8, child);
        qtx_lrbtree_set(slot + 8, 4, key);
        qtx_lrbtree_set(slot + 12, 2, key >> 32);
    } else {
        qtx_lrbtree_set(slot, 4, key);
        qtx_lrbtree_set(slot + 4, 8, child);
    }
    return 0;
}
static inline u64 qtx_lrbtree_index_key(bool wide, const u8 *slot) {
    return wide ? qtx_lrbtree_get(slot + 8, 4) | qtx_lrbtree_get(slot + 12, 2) << 32 : qtx_lrbtree_get(slot, 4);
}
static inline u64 qtx_lrbtree_index_child(bool wide, const u8 *slot) {
    return qtx_lrbtree_get(wide ? slot : slot + 4, 8);
}
static inline void qtx_lrbtree_index_set_key(bool wide, u8 *slot, u64 key) {
    if (wide) {
        qtx_lrbtree_set(slot + 8, 4, key);
        qtx_lrbtree_set(slot + 12, 2, key >> 32);
    } else {
        qtx_lrbtree_set(slot, 4, key);
    }
}
