// Types shared by the media path: log and page addresses, chip indexes and chip bitmaps, and the
// limits of a channel's layout that size its per-bank and per-chip tables.
#pragma once
#include "devkit/types.h"

// LEB numbers are 16-bit; this one names no LEB.
#define QTX_LEB_NONE 0xFFFFu

// Layout limits. Every per-bank table has QTX_MAX_BANKS rows and every per-chip table one entry
// per chip index a layout within these limits can produce, two-plane banks included.
#define QTX_MAX_BANKS 8u
#define QTX_MAX_PLANES 2u
#define QTX_MAX_TOTAL_PADS 30u
#define QTX_MAX_CHIPS_PER_BANK (QTX_MAX_TOTAL_PADS * QTX_MAX_PLANES)
#define QTX_MAX_CHIPS (QTX_MAX_BANKS * QTX_MAX_CHIPS_PER_BANK)
#define QTX_CHIP_BITMAP_WORDS (QTX_MAX_CHIPS / 32u)
#define QTX_CHIP_BITMAP_BYTES (QTX_MAX_CHIPS / 8u)
static_assert(QTX_MAX_CHIPS == 480 && QTX_CHIP_BITMAP_BYTES == 60, "chip bitmaps are 60 bytes");

// A place in the log: a byte offset of data (ECC bytes not counted) inside a LEB.
struct qtx_log_addr {
    u32 offset;
    u16 leb;
    u16 tag;  // carried unchanged with the address
};
static_assert(sizeof(qtx_log_addr) == 8, "a log address is one u64");

// A place inside a LEB by page: pages in bank-interleaved order (bank = page mod banks), the
// offset in data or raw bytes as each user says.
struct qtx_leb_page_addr {
    u16 leb;
    u16 page;
    u32 offset;
};
static_assert(sizeof(qtx_leb_page_addr) == 8, "a page address is one u64");

static inline u64 qtx_log_addr_pack(qtx_log_addr a) {
    return (u64)a.offset | ((u64)a.leb << 32) | ((u64)a.tag << 48);
}
static inline qtx_log_addr qtx_log_addr_unpack(u64 v) {
    qtx_log_addr a;
    a.offset = (u32)v;
    a.leb = (u16)(v >> 32);
    a.tag = (u16)(v >> 48);
    return a;
}
static inline qtx_log_addr qtx_log_addr_make(u16 leb, u32 offset) {
    qtx_log_addr a;
    a.offset = offset;
    a.leb = leb;
    a.tag = 0;
    return a;
}

static inline u64 qtx_page_addr_pack(qtx_leb_page_addr a) {
    return (u64)a.leb | ((u64)a.page << 16) | ((u64)a.offset << 32);
}
static inline qtx_leb_page_addr qtx_page_addr_unpack(u64 v) {
    qtx_leb_page_addr a;
    a.leb = (u16)v;
    a.page = (u16)(v >> 16);
    a.offset = (u32)(v >> 32);
    return a;
}
static inline qtx_leb_page_addr qtx_page_addr_make(u16 leb, u16 page, u32 offset) {
    qtx_leb_page_addr a;
    a.leb = leb;
    a.page = page;
    a.offset = offset;
    return a;
}

// A chip is bank x (total pads x planes) + plane x total pads + pad.
static inline u32 qtx_chip_index(u32 total_pads, u32 planes, u32 bank, u32 plane, u32 pad) {
    return bank * (total_pads * planes) + plane * total_pads + pad;
}

// A chip bitmap: one bit per chip index, little-endian u32 words.
struct qtx_chip_bitmap {
    u32 w[QTX_CHIP_BITMAP_WORDS];
};
static_assert(sizeof(qtx_chip_bitmap) == QTX_CHIP_BITMAP_BYTES, "chip bitmap layout");

static inline bool qtx_chip_bitmap_test(const u32 *bits, u32 chip) {
    return chip < QTX_MAX_CHIPS && ((bits[chip / 32] >> (chip % 32)) & 1u);
}
static inline void qtx_chip_bitmap_set(u32 *bits, u32 chip) {
    if (chip < QTX_MAX_CHIPS)
        bits[chip / 32] |= 1u << (chip % 32);
}
static inline u32 qtx_chip_bitmap_count(const u32 *bits) {
    u32 n = 0;
    for (u32 i = 0; i < QTX_CHIP_BITMAP_WORDS; i++)
        n += (u32)__builtin_popcount(bits[i]);
    return n;
}
