// Bit ranges in bitmaps of u32 words: bit n is bit n % 32 of word n / 32.
#include "devkit/util.h"

namespace {

constexpr u32 kNoBit = 0xFFFFFFFFu;

// Positions are carried in 64 bits so that start + length cannot wrap at the top of the range.
inline u32 word_of(u64 bit) { return (u32)(bit >> 5); }

// The mask of the bits of one word that [pos, end) covers; *next is where the next word starts
// or end, whichever comes first.
inline u32 word_mask(u64 pos, u64 end, u64 *next) {
    u32 lo = (u32)(pos & 31);
    u64 n = 32 - lo;
    if (end - pos < n) n = end - pos;
    *next = pos + n;
    u32 ones = n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1u);
    return ones << lo;
}

}  // namespace

QTX_API void qtx_bitmap_set_range(u32 *bitmap, u32 start, u32 len) {
    u64 end = (u64)start + len;
    for (u64 pos = start, next; pos < end; pos = next)
        __atomic_fetch_or(&bitmap[word_of(pos)], word_mask(pos, end, &next), __ATOMIC_RELAXED);
}

QTX_API void qtx_bitmap_clear_range(u32 *bitmap, u32 start, u32 len) {
    u64 end = (u64)start + len;
    for (u64 pos = start, next; pos < end; pos = next)
        __atomic_fetch_and(&bitmap[word_of(pos)], ~word_mask(pos, end, &next), __ATOMIC_RELAXED);
}

QTX_API bool qtx_bitmap_range_is_set(const u32 *bitmap, u32 start, u32 len) {
    u64 end = (u64)start + len;
    for (u64 pos = start, next; pos < end; pos = next) {
        u32 m = word_mask(pos, end, &next);
        if ((__atomic_load_n(&bitmap[word_of(pos)], __ATOMIC_RELAXED) & m) != m) return false;
    }
    return true;
}

QTX_API bool qtx_bitmap_range_is_clear(const u32 *bitmap, u32 start, u32 len) {
    u64 end = (u64)start + len;
    for (u64 pos = start, next; pos < end; pos = next)
        if (bitmap[word_of(pos)] & word_mask(pos, end, &next)) return false;
    return true;
}

QTX_API u32 qtx_bitmap_set_run_length(const u32 *bitmap, u32 start, u32 end, u32 limit) {
    if (start >= end) return 0;
    u64 stop = (u64)start + limit;
    if (stop > end) stop = end;
    for (u64 pos = start; pos < stop; pos = ((pos >> 5) + 1) << 5) {
        u32 clear = ~bitmap[word_of(pos)] & (0xFFFFFFFFu << (pos & 31));
        if (clear) {
            u64 first_clear = (pos & ~(u64)31) + (u64)__builtin_ctz(clear);
            return (u32)((first_clear < stop ? first_clear : stop) - start);
        }
    }
    return (u32)(stop - start);
}

QTX_API u32 qtx_bitmap_find_next_set(const u32 *bitmap, u32 start, u32 end) {
    for (u64 pos = start; pos < end; pos = ((pos >> 5) + 1) << 5) {
        u32 set = bitmap[word_of(pos)] & (0xFFFFFFFFu << (pos & 31));
        if (set) {
            u64 bit = (pos & ~(u64)31) + (u64)__builtin_ctz(set);
            return bit < end ? (u32)bit : kNoBit;
        }
    }
    return kNoBit;
}
