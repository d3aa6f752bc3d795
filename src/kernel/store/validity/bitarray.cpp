// The sparse bit array: population and teardown of its three levels, bit and range operations a
// leaf at a time, and the checked entry points by LEB and packet.
#include "store/validity/bitarray.h"

#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/log/log.h"
#include "store/map/mblk.h"

namespace {

constexpr u32 kTopShift = 19;   // word index to top index
constexpr u32 kMidShift = 10;   // word index to level-1 index
constexpr u32 kLeafMask = QTX_SPARSE_LEAF_WORDS - 1;
constexpr u32 kMidMask = QTX_SPARSE_MID_ENTRIES - 1;
constexpr u32 kNoBit = 0xFFFFFFFFu;

const char kMsgNode[] = QTX_INF " RA_BLOCK: %d %5u %p\n";
const char kMsgWord[] = QTX_INF "   Bits: %p %08x\n";
const char kMsgOutside[] = QTX_ERR "sparse bits: LEB %u packets %u+%u outside %u packets, stride %lu, %lu bits\n";

qtx_fpa *pages_of(qtx_sparse_bitmap *a) { return &a->log->mblk->pages; }

u32 entries_of(const qtx_sparse_bitmap *a, int level) {
    return level == 0 ? QTX_SPARSE_LEAF_WORDS : level == 1 ? QTX_SPARSE_MID_ENTRIES : a->top_size / 8;
}

u32 *leaf_of(qtx_sparse_bitmap *a, u64 bit) {
    const u64 w = bit >> 5;
    void **mid = static_cast<void **>(static_cast<void **>(a->top)[w >> kTopShift]);
    return static_cast<u32 *>(mid[(w >> kMidShift) & kMidMask]);
}

// Bits from `bit` to the end of its leaf, at most `remaining`.
u64 piece_of(u64 bit, u64 remaining) {
    const u64 left = QTX_SPARSE_LEAF_BITS - (bit & (QTX_SPARSE_LEAF_BITS - 1));
    return left < remaining ? left : remaining;
}

u32 in_leaf(u64 bit) { return (u32)(bit & (QTX_SPARSE_LEAF_BITS - 1)); }

// The range [first, first + count) leaf by leaf: op on each leaf's part.
void each_piece(qtx_sparse_bitmap *a, u64 first, u64 count, void (*op)(u32 *, u32, u32)) {
    for (u64 left = count; left;) {
        const u64 n = piece_of(first, left);
        op(leaf_of(a, first), in_leaf(first), (u32)n);
        first += n;
        left -= n;
    }
}

// Whether test holds for every leaf's part of the range.
int every_piece(qtx_sparse_bitmap *a, u64 first, u64 count, bool (*test)(const u32 *, u32, u32)) {
    for (u64 left = count; left;) {
        const u64 n = piece_of(first, left);
        if (!test(leaf_of(a, first), in_leaf(first), (u32)n))
            return 0;
        first += n;
        left -= n;
    }
    return 1;
}

int alloc_node(qtx_sparse_bitmap *a, void **slot, int level, u64 leaf) {
    if (level == 2) {
        void *p = kqtx_vmalloc(a->top_size);
        if (!p)
            return -ENOMEM;
        kqtx_memset(p, 0, a->top_size);
        *slot = p;
        return 0;
    }
    if (level == 0 && a->mbase) {
        // The array keeps this reference and the data access for as long as it lives.
        qtx_mblk *b = nullptr;
        int rc = qtx_mblk_alloc(&b, a->log, (int)a->category, a->mbase + leaf, a->create_mode);
        if (rc)
            return rc;
        *slot = qtx_mblk_get(b);
        return 0;
    }
    return qtx_fpa_get_page(slot, pages_of(a), a->may_sleep != 0);
}

// Allocates the node in *slot and, below it, every child up to the one that holds word `last`
// (limited) or up to the node's last entry (not limited).
int populate(qtx_sparse_bitmap *a, void **slot, int level, u64 first_leaf, u64 last, bool limited) {
    if (!*slot) {
        int rc = alloc_node(a, slot, level, first_leaf);
        if (rc)
            return rc;
    }
    if (level == 0) {
        u64 covered = (first_leaf + 1) * QTX_SPARSE_LEAF_WORDS;
        if (covered > a->words)
            covered = a->words;
        if (covered > a->populated)
            a->populated = covered;
        return 0;
    }
    void **children = static_cast<void **>(*slot);
    u32 last_index = entries_of(a, level) - 1;
    if (limited)
        last_index = level == 2 ? (u32)(last >> kTopShift) : (u32)((last >> kMidShift) & kMidMask);
    // Growth resumes at the highest child already there, which may be only partly populated.
    u32 start = 0;
    for (u32 i = last_index; i > 0; i--)
        if (children[i - 1]) {
            start = i - 1;
            break;
        }
    for (u32 i = start; i <= last_index; i++) {
        a->walk[level] = i;
        const u64 child_leaf = level == 2 ? (u64)i * QTX_SPARSE_MID_ENTRIES : first_leaf + i;
        int rc = populate(a, &children[i], level - 1, child_leaf, last, limited && i == last_index);
        if (rc)
            return rc;
    }
    return 0;
}

// Frees a leaf's page, or gives back the array's hold on its metadata block.
int free_leaf(qtx_sparse_bitmap *a, void *leaf, u64 number) {
    if (!a->mbase)
        return qtx_fpa_put_page(pages_of(a), leaf);
    qtx_mblk *b = nullptr;
    if (qtx_mblk_alloc(&b, a->log, (int)a->category, a->mbase + number, QTX_MBLK_LOOKUP))
        return -ENOENT;
    qtx_mblk_release(a->log, b, nullptr);
    qtx_mblk_put(a->log, b);  // the lookup's
    qtx_mblk_put(a->log, b);  // the array's
    if (a->evict)
        qtx_mblk_evict(a->log, b);
    return 0;
}

// Children from the last to the first, then the node itself. A leaf block gone from the cache is
// reported, but the rest is still torn down so that neither the array's own pages nor the other
// leaves' references are left behind.
int teardown(qtx_sparse_bitmap *a, void **slot, int level, u64 first_leaf) {
    if (!*slot)
        return 0;
    int rc = 0;
    if (level > 0) {
        void **children = static_cast<void **>(*slot);
        for (u32 i = entries_of(a, level); i-- > 0;) {
            a->walk[level] = i;
            const u64 child_leaf = level == 2 ? (u64)i * QTX_SPARSE_MID_ENTRIES : first_leaf + i;
            const int r = teardown(a, &children[i], level - 1, child_leaf);
            if (r && !rc)
                rc = r;
        }
    }
    int r = 0;
    if (level == 2)
        kqtx_vfree(*slot, a->top_size);
    else if (level == 1)
        qtx_fpa_put_page(pages_of(a), *slot);
    else
        r = free_leaf(a, *slot, first_leaf);
    *slot = nullptr;
    return rc ? rc : r;
}

}  // namespace

QTX_API int qtx_sparse_bitmap_create(qtx_sparse_bitmap **array, u64 bits, u8 create_mode, u8 evict, qtx_log *log,
                                     u32 category, u64 mbase) {
    if (*array)
        return 0;
    auto *a = static_cast<qtx_sparse_bitmap *>(kqtx_malloc(sizeof(qtx_sparse_bitmap)));
    if (!a)
        return -ENOMEM;
    kqtx_memset(a, 0, sizeof *a);
    a->words = (bits >> 5) + 1;
    a->top_size = (u32)(((a->words >> 16) & ~(u64)7) + 8);
    a->may_sleep = 0;
    a->create_mode = create_mode;
    a->evict = evict;
    a->mbase = mbase;
    a->log = log;
    a->category = category;
    *array = a;
    return populate(a, &a->top, 2, 0, a->words - 1, true);
}

QTX_API int qtx_sparse_bitmap_destroy(qtx_sparse_bitmap **array) {
    qtx_sparse_bitmap *a = *array;
    if (!a)
        return 0;
    const int rc = teardown(a, &a->top, 2, 0);
    kqtx_memset(a, 0, sizeof *a);
    kqtx_free(a, sizeof *a);
    *array = nullptr;
    return rc;
}

QTX_API int qtx_sparse_bitmap_word(qtx_sparse_bitmap *array, u64 bit, u32 **word) {
    *word = leaf_of(array, bit) + ((bit >> 5) & kLeafMask);
    return 0;
}

QTX_API u32 qtx_sparse_bitmap_assign(qtx_sparse_bitmap *array, u64 bit, u32 value) {
    u32 *w = nullptr;
    qtx_sparse_bitmap_word(array, bit, &w);
    const u32 mask = 1u << (bit & 31);
    // Words are shared by packets that different threads mark (the worker's completions, the
    // groomer's notes), so each change is one atomic step.
    if (value) {
        __atomic_fetch_or(w, mask, __ATOMIC_RELAXED);
        return mask;
    }
    __atomic_fetch_and(w, ~mask, __ATOMIC_RELAXED);
    return ~mask;
}

QTX_API int qtx_sparse_bitmap_test(qtx_sparse_bitmap *array, u64 bit) {
    u32 *w = nullptr;
    qtx_sparse_bitmap_word(array, bit, &w);
    return (__atomic_load_n(w, __ATOMIC_RELAXED) >> (bit & 31)) & 1u;
}

QTX_API int qtx_sparse_bitmap_set_range(qtx_sparse_bitmap *array, u64 first, u32 count) {
    each_piece(array, first, count, qtx_bitmap_set_range);
    return 0;
}

QTX_API int qtx_sparse_bitmap_clear_range(qtx_sparse_bitmap *array, u64 first, u32 count) {
    each_piece(array, first, count, qtx_bitmap_clear_range);
    return 0;
}

QTX_API u64 qtx_sparse_bitmap_run_length(qtx_sparse_bitmap *array, u64 first, u64 count) {
    u64 run = 0;
    while (run < count) {
        const u64 n = piece_of(first, count - run);
        const u32 s = in_leaf(first);
        const u32 r = qtx_bitmap_set_run_length(leaf_of(array, first), s, QTX_SPARSE_LEAF_BITS, (u32)n);
        run += r;
        if (r < n)
            break;
        first += n;
    }
    return run;
}

QTX_API u64 qtx_sparse_bitmap_find_next(qtx_sparse_bitmap *array, u64 first, u64 count) {
    u64 offset = 0;
    while (offset < count) {
        const u64 n = piece_of(first, count - offset);
        const u32 s = in_leaf(first);
        const u32 b = qtx_bitmap_find_next_set(leaf_of(array, first), s, s + (u32)n);
        if (b != kNoBit)
            return offset + (b - s);
        offset += n;
        first += n;
    }
    return count;
}

QTX_API int qtx_sparse_bitmap_range_is_clear(qtx_sparse_bitmap *array, u64 first, u64 count) {
    return every_piece(array, first, count, qtx_bitmap_range_is_clear);
}

QTX_API int qtx_sparse_bitmap_range_is_set(qtx_sparse_bitmap *array, u64 first, u64 count) {
    return every_piece(array, first, count, qtx_bitmap_range_is_set);
}

QTX_API void qtx_sparse_bitmap_dump(qtx_sparse_bitmap *array, void *node, int level, int verbosity) {
    const u32 entries = entries_of(array, level);
    kqtx_print(kMsgNode, level, entries, node);
    if (verbosity <= 1 || !node)
        return;
    if (level == 0) {
        u32 *words = static_cast<u32 *>(node);
        for (u32 i = 0; i < entries; i++)
            kqtx_print(kMsgWord, (void *)&words[i], words[i]);
        return;
    }
    void **children = static_cast<void **>(node);
    for (u32 i = 0; i < entries; i++)
        qtx_sparse_bitmap_dump(array, children[i], level - 1, verbosity - 2);
}

QTX_API u64 qtx_sparse_bitmap_bits(const qtx_sparse_bitmap *array) { return array->words * 32; }

QTX_API int qtx_sparse_bitmap_leb_bit(const qtx_sparse_bitmap *array, u64 stride, u16 leb, u32 packet, u32 n,
                                      u32 packets, u64 *bit) {
    const u64 total = qtx_sparse_bitmap_bits(array);
    u64 end = 0;
    const bool inside = stride && packets <= stride && packet <= packets && n <= packets - packet &&
                        !__builtin_mul_overflow((u64)leb + 1, stride, &end) && end <= total;
    if (!inside) {
        kqtx_print(kMsgOutside, leb, packet, n, packets, (unsigned long)stride, (unsigned long)total);
        return -ERANGE;
    }
    *bit = (u64)leb * stride + packet;
    return 0;
}

QTX_API int qtx_sparse_bitmap_assign_leb_run(qtx_sparse_bitmap *array, u64 stride, u16 leb, u32 packet, u32 n,
                                             u32 packets, u32 value) {
    u64 bit = 0;
    int rc = qtx_sparse_bitmap_leb_bit(array, stride, leb, packet, n, packets, &bit);
    if (rc)
        return rc;
    return value ? qtx_sparse_bitmap_set_range(array, bit, n) : qtx_sparse_bitmap_clear_range(array, bit, n);
}

QTX_API int qtx_sparse_bitmap_test_leb(qtx_sparse_bitmap *array, u64 stride, u16 leb, u32 packet, u32 packets) {
    u64 bit = 0;
    int rc = qtx_sparse_bitmap_leb_bit(array, stride, leb, packet, 1, packets, &bit);
    if (rc)
        return rc;
    return qtx_sparse_bitmap_test(array, bit);
}
