// Small utilities: strings, tokenizer, bitmaps, UUIDs, integer filters, user copies.
#pragma once
#include "devkit/types.h"

// Helpers shared by the driver under C linkage, plus inline codecs that turn integers into
// little-endian bytes and back. The averages and the rate line keep their state in a struct the
// caller supplies, set up through the matching init call. The codecs build on each other: 64 bits
// go through two 32-bit halves and those through two 16-bit ones, each level placing the low half
// at the lower address.
QTX_API void *kqtx_memcpy(void *dst, const void *src, size_t n);
QTX_API int kqtx_memcmp(const void *a, const void *b, size_t n);
QTX_API void *kqtx_memset(void *dst, int c, size_t n);
QTX_API void *kqtx_memmove(void *dst, const void *src, size_t n);
QTX_API size_t kqtx_strlen(const char *s);
QTX_API int kqtx_strcmp(const char *a, const char *b);
QTX_API int kqtx_strncmp(const char *a, const char *b, size_t n);
QTX_API char *kqtx_strncpy(char *dst, const char *src, size_t n);
QTX_API char *kqtx_strcat(char *dst, const char *src);
QTX_API char *kqtx_strncat(char *dst, const char *src, size_t n);
QTX_API long kqtx_strtol(const char *s, char **end, int base);
QTX_API unsigned long kqtx_strtoul(const char *s, char **end, int base);
QTX_API unsigned long long kqtx_strtoull(const char *s, char **end, int base);

QTX_API int qtx_strspn(const char *s, const char *set);
QTX_API char *qtx_strpbrk(const char *s, const char *set);
QTX_API char *qtx_strchr(const char *s, int c);
QTX_API char *qtx_strtok_r(char *s, const char *delim, char **saveptr);
QTX_API u32 qtx_parse_decimal(const char *s, u32 *digits);

QTX_API void qtx_bitmap_set_range(u32 *bitmap, u32 start, u32 len);
QTX_API void qtx_bitmap_clear_range(u32 *bitmap, u32 start, u32 len);
QTX_API bool qtx_bitmap_range_is_set(const u32 *bitmap, u32 start, u32 len);
QTX_API bool qtx_bitmap_range_is_clear(const u32 *bitmap, u32 start, u32 len);
// Takes an end position where the range calls above take a length, as does the next search; the
// two are both u32, so a mix-up compiles silently.
QTX_API u32 qtx_bitmap_set_run_length(const u32 *bitmap, u32 start, u32 end, u32 limit);
QTX_API u32 qtx_bitmap_find_next_set(const u32 *bitmap, u32 start, u32 end);

struct qtx_uuid {
    u8 b[16];
};
// Room for 32 hexadecimal digits, 4 hyphens and the closing zero.
#define QTX_UUID_TEXT_LEN 37
QTX_API void qtx_uuid_copy(qtx_uuid *dst, const qtx_uuid *src);
QTX_API int qtx_uuid_compare(const qtx_uuid *a, const qtx_uuid *b);
QTX_API void qtx_uuid_clear(qtx_uuid *u);
QTX_API bool qtx_uuid_is_null(const qtx_uuid *u);
QTX_API void qtx_uuid_unparse(const qtx_uuid *u, char *text);

struct qtx_ema {
    i32 value;
    i32 accum;
    i32 weight;
    i32 shift;
};
QTX_API void qtx_ema_init(qtx_ema *a, u16 weight, u16 shift);
QTX_API i32 qtx_ema_update(qtx_ema *a, i32 x);
QTX_API i32 qtx_round_shift(i32 x, i32 s);

struct qtx_ring_avg {
    // Held by pointer, so a plain copy of the struct shares this array with the original.
    u64 *samples;
    u32 count;
    u32 shift;
    u32 next;
    u64 sum;
};
QTX_API int qtx_ring_avg_init(qtx_ring_avg *a, u16 count, u16 shift);
QTX_API u64 qtx_ring_avg_push(qtx_ring_avg *a, u64 x);
QTX_API u64 qtx_ring_avg_value(const qtx_ring_avg *a);
QTX_API void qtx_ring_avg_reset(qtx_ring_avg *a);
QTX_API void qtx_ring_avg_free(qtx_ring_avg *a);

struct qtx_rate_line {
    u64 dx;
    u64 dy;
    u64 slope;
};
QTX_API void qtx_rate_line_init(qtx_rate_line *l, u64 x0, u64 x1, u64 y0, u64 y1);
QTX_API u64 qtx_rate_line_slope(qtx_rate_line *l, u64 x, u64 y);

// A nonzero result means failure: the info tree's callers turn it into an error code.
QTX_API size_t kqtx_copy_to_user(void *user_dst, const void *src, size_t n);
QTX_API size_t kqtx_copy_from_user(void *dst, const void *user_src, size_t n);
QTX_API int kqtx_put_user_64(u64 v, void *user_addr);
QTX_API int kqtx_put_user_32(u32 v, void *user_addr);
QTX_API int kqtx_put_user_16(u16 v, void *user_addr);
QTX_API int kqtx_put_user_8(u8 v, void *user_addr);

// Little-endian fields of records kept on the media and handed to user space, at any alignment.
static inline void kqtx_put_le16(u8 *p, u32 v) {
    // Only the low 16 bits of v are stored, which lets the 32-bit writer pass its value unmasked.
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
static inline void kqtx_put_le32(u8 *p, u32 v) {
    kqtx_put_le16(p, v);
    kqtx_put_le16(p + 2, v >> 16);
}
static inline void kqtx_put_le64(u8 *p, u64 v) {
    kqtx_put_le32(p, (u32)v);
    kqtx_put_le32(p + 4, (u32)(v >> 32));
}
static inline u32 kqtx_get_le16(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8; }
// The halves come back as u32, so a high half of 0x8000 or more shifts without signed overflow.
static inline u32 kqtx_get_le32(const u8 *p) { return kqtx_get_le16(p) | kqtx_get_le16(p + 2) << 16; }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
static inline u64 kqtx_get_le64(const u8 *p) { return (u64)kqtx_get_le32(p) | (u64)kqtx_get_le32(p + 4) << 32; }
