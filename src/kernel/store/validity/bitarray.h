// A sparse bit array: a three-level radix array of 32-bit words whose leaves are 4096-byte pages,
// either plain pages of the log's page pool or the data of metadata blocks of the log's cache
// (leaf n is the block at a fixed base address + n), so that the bits are saved and found again
// like any other metadata block.
//
// Bit b is bit b & 31 of word w = b >> 5; the top array is indexed by w >> 19, a level-1 page of
// 512 pointers by (w >> 10) & 511, a leaf of 1024 words by w & 1023. Every node is allocated when
// the array is created, so the operations allocate nothing and check nothing: a bit must lie below
// words x 32. Callers that address the bits by LEB and packet go through the checked entry points
// at the end, which refuse a run that does not lie inside its LEB's bits and inside the array.
#pragma once
#include "devkit/types.h"
#include "host/types.h"

struct qtx_log;

#define QTX_SPARSE_LEAF_WORDS 1024u
#define QTX_SPARSE_LEAF_BITS (QTX_SPARSE_LEAF_WORDS * 32u)
#define QTX_SPARSE_MID_ENTRIES 512u
#define QTX_SPARSE_LEVELS 3u

struct qtx_sparse_bitmap {
    void *top;                        // top size / 8 pointers to level-1 pages
    u64 words;                        // (bits >> 5) + 1
    u64 populated;                    // words whose nodes are all allocated
    u32 walk[QTX_SPARSE_LEVELS];      // node index per level of the population or teardown under way
    u32 top_size;                     // bytes: ((words >> 16) & ~7) + 8
    u8 may_sleep;                     // for the page pool
    u8 create_mode;                   // qtx_mblk_alloc mode of the leaf blocks
    u8 evict;                         // evict the leaf blocks when the array is destroyed
    u64 mbase;                        // 0: plain leaves; else leaf n is the block at mbase + n
    qtx_log *log;                     // its cache and its page pool
    u32 category;                     // given to the cache with the leaf blocks
};

// Sets up *array over `bits` bits and allocates all its nodes. An array already there is left as
// it is (0). 0, -ENOMEM, or the cache's error for a leaf block; after a failure the partly built
// array stays in *array and destroying it frees what was built.
QTX_API int qtx_sparse_bitmap_create(qtx_sparse_bitmap **array, u64 bits, u8 create_mode, u8 evict, qtx_log *log,
                                     u32 category, u64 mbase);
// Frees every node and the record and clears *array. 0, or -ENOENT when a leaf block had gone
// from the cache; everything the array itself holds is freed all the same.
QTX_API int qtx_sparse_bitmap_destroy(qtx_sparse_bitmap **array);

QTX_API int qtx_sparse_bitmap_word(qtx_sparse_bitmap *array, u64 bit, u32 **word);
// Sets (value nonzero) or clears the bit: the mask applied, the bit's own or its complement.
QTX_API u32 qtx_sparse_bitmap_assign(qtx_sparse_bitmap *array, u64 bit, u32 value);
QTX_API int qtx_sparse_bitmap_test(qtx_sparse_bitmap *array, u64 bit);
QTX_API int qtx_sparse_bitmap_set_range(qtx_sparse_bitmap *array, u64 first, u32 count);
QTX_API int qtx_sparse_bitmap_clear_range(qtx_sparse_bitmap *array, u64 first, u32 count);
// Set bits from first before the first clear one, at most count.
QTX_API u64 qtx_sparse_bitmap_run_length(qtx_sparse_bitmap *array, u64 first, u64 count);
// Offset from first of the first set bit among count bits; count when none is set.
QTX_API u64 qtx_sparse_bitmap_find_next(qtx_sparse_bitmap *array, u64 first, u64 count);
QTX_API int qtx_sparse_bitmap_range_is_clear(qtx_sparse_bitmap *array, u64 first, u64 count);
QTX_API int qtx_sparse_bitmap_range_is_set(qtx_sparse_bitmap *array, u64 first, u64 count);
// Prints a node and, with verbosity above 1, what lies below it.
QTX_API void qtx_sparse_bitmap_dump(qtx_sparse_bitmap *array, void *node, int level, int verbosity);

// Bits the array holds: words x 32.
QTX_API u64 qtx_sparse_bitmap_bits(const qtx_sparse_bitmap *array);

// ---- checked entry points by LEB and packet ----
// LEB L's bits start at L x stride; a LEB of `packets` packets uses the first `packets` of them.
// LEB and packet numbers come from positions read back from the media, so each is checked before
// a word is touched: the run of n packets from `packet` must end inside the LEB's packets, the
// packets inside the stride and the LEB's bits inside the array. 0 and *bit, or -ERANGE (logged).
QTX_API int qtx_sparse_bitmap_leb_bit(const qtx_sparse_bitmap *array, u64 stride, u16 leb, u32 packet, u32 n,
                                      u32 packets, u64 *bit);
// Sets (value nonzero) or clears a checked run; nothing is written when the check fails.
QTX_API int qtx_sparse_bitmap_assign_leb_run(qtx_sparse_bitmap *array, u64 stride, u16 leb, u32 packet, u32 n,
                                             u32 packets, u32 value);
// Whether a checked packet's bit is set: 1 or 0, or -ERANGE.
QTX_API int qtx_sparse_bitmap_test_leb(qtx_sparse_bitmap *array, u64 stride, u16 leb, u32 packet, u32 packets);
