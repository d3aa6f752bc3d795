// The sparse bit array over a log's page pool and its metadata block cache on the model: the
// layout of its levels, range operations cut at leaf boundaries checked against a plain model of
// the bits, leaves that are cache blocks, a population that fails half way, a teardown that finds
// a leaf block gone, the dump, and the checked entry points fed positions decoded from bad media.
#include <random>
#include <vector>

#include "store/validity/bitarray.h"
#include "validity_fixture.h"

namespace {

using namespace validitytest;
using qtxtest::log_matching;

constexpr u64 kBase = QTX_MBLK_VBM_LEAVES;

class BitarrayTest : public ValidityTest {
  protected:
    void before_teardown() override { EXPECT_EQ(qtx_sparse_bitmap_destroy(&bits_), 0); }

    void create(u64 bits, u64 mbase = 0, u8 evict = 0) {
        ASSERT_EQ(qtx_sparse_bitmap_create(&bits_, bits, QTX_MBLK_GET_OR_CREATE, evict, log(), QTX_MBLK_CAT_VBM, mbase),
                  0);
    }
    void **top() { return static_cast<void **>(bits_->top); }
    void **mid(u32 i) { return static_cast<void **>(top()[i]); }
    u32 *word(u64 bit) {
        u32 *w = nullptr;
        EXPECT_EQ(qtx_sparse_bitmap_word(bits_, bit, &w), 0);
        return w;
    }
    qtx_mblk *block(u64 address) {
        qtx_mblk *b = nullptr;
        EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_VBM, address, QTX_MBLK_LOOKUP), 0) << std::hex << address;
        if (b) qtx_mblk_put(log(), b);
        return b;
    }
    u64 pool_bytes() { return qtx_mblk_cache_stats(log()); }
    // Channel memory in use outside the log's page pool.
    u64 outside_pool() { return qtx_memstat_current(&chan()->mem.memstat) - pool_bytes(); }

    qtx_sparse_bitmap *bits_ = nullptr;
};

TEST_F(BitarrayTest, LevelsCoverEveryWordAndNoMore) {
    start();
    struct shape {
        u64 bits;
        u64 words;
        u32 top_size;
        u32 mids;        // level-1 pages
        u32 last_leaf;   // leaves 0 .. last_leaf
    };
    const shape table[] = {
        {0, 1, 8, 1, 0},                       // still one word, one leaf, one page, an 8-byte top
        {32767, 1024, 8, 1, 0},                // fills leaf 0 exactly
        {32768, 1025, 8, 1, 1},                // bit 32768 is word 1024: leaf 1 of page 0
        {1ull << 24, (1ull << 19) + 1, 16, 2, 512},  // bit 2^24 is in leaf 512, top index 1
    };
    for (const shape &s : table) {
        SCOPED_TRACE(s.bits);
        create(s.bits, kBase);
        EXPECT_EQ(bits_->words, s.words);
        EXPECT_EQ(bits_->populated, s.words);
        EXPECT_EQ(bits_->top_size, s.top_size);
        EXPECT_EQ(qtx_mblk_count(log()), s.last_leaf + 1u) << "one block per leaf";
        EXPECT_FALSE(qtx_mblk_exists(log(), kBase + s.last_leaf + 1));
        for (u32 t = 0; t < s.top_size / 8; t++) {
            ASSERT_NE(top()[t], nullptr);
            const u32 leaves = t + 1 < s.mids ? 512 : s.last_leaf % 512 + 1;
            for (u32 i = 0; i < 512; i++) EXPECT_EQ(mid(t)[i] != nullptr, i < leaves) << t << "/" << i;
        }
        // The last bit of the array lies in the last leaf, as the leaf's own block data.
        const u64 last = s.words * 32 - 1;
        EXPECT_EQ(reinterpret_cast<u8 *>(word(last)),
                  qtx_mblk_data(block(kBase + s.last_leaf)) + 4 * ((last >> 5) & 1023));
        EXPECT_EQ(qtx_sparse_bitmap_destroy(&bits_), 0);
        EXPECT_EQ(bits_, nullptr);
        EXPECT_EQ(qtx_mblk_drop_all(log()), 0);
    }
    // Bit 2^24 goes through top index 1, page entry 0.
    create(1ull << 24, kBase);
    u32 *w = word(1ull << 24);
    EXPECT_EQ(reinterpret_cast<u8 *>(w), qtx_mblk_data(block(kBase + 512)));
    EXPECT_EQ(qtx_sparse_bitmap_assign(bits_, 1ull << 24, 1), 1u);
    EXPECT_EQ(*w, 1u);
}

TEST_F(BitarrayTest, CreatingOverAnArrayLeavesItAlone) {
    start();
    create(100000);
    qtx_sparse_bitmap *first = bits_;
    const u64 pool = pool_bytes();
    ASSERT_EQ(qtx_sparse_bitmap_create(&bits_, 1u << 30, 2, 1, log(), 2, kBase), 0);
    EXPECT_EQ(bits_, first);
    EXPECT_EQ(bits_->words, (100000u >> 5) + 1);
    EXPECT_EQ(bits_->mbase, 0u);
    EXPECT_EQ(pool_bytes(), pool);
    EXPECT_EQ(qtx_mblk_count(log()), 0u);
}

TEST_F(BitarrayTest, SingleBitsAndTheirMasks) {
    start();
    create(3 * 32768);
    const u64 probes[] = {0, 31, 32, 32767, 32768, 65535, 3 * 32768 + 31};
    for (u64 b : probes) {
        SCOPED_TRACE(b);
        EXPECT_EQ(qtx_sparse_bitmap_assign(bits_, b, 7), 1u << (b & 31));
        EXPECT_EQ(qtx_sparse_bitmap_test(bits_, b), 1);
        EXPECT_EQ(qtx_sparse_bitmap_run_length(bits_, b, 5), 1u);
        EXPECT_EQ(qtx_sparse_bitmap_assign(bits_, b, 0), ~(1u << (b & 31)));
        EXPECT_EQ(qtx_sparse_bitmap_test(bits_, b), 0);
    }
    EXPECT_EQ(qtx_sparse_bitmap_range_is_clear(bits_, 0, qtx_sparse_bitmap_bits(bits_)), 1);
}

TEST_F(BitarrayTest, RangesAreCutAtLeafEnds) {
    start();
    create(4 * 32768, kBase);
    // 40000 bits from 30000: 2768 in leaf 0, all 32768 of leaf 1, 4464 in leaf 2.
    ASSERT_EQ(qtx_sparse_bitmap_set_range(bits_, 30000, 40000), 0);
    const u32 *leaf0 = reinterpret_cast<u32 *>(qtx_mblk_data(block(kBase)));
    const u32 *leaf1 = reinterpret_cast<u32 *>(qtx_mblk_data(block(kBase + 1)));
    const u32 *leaf2 = reinterpret_cast<u32 *>(qtx_mblk_data(block(kBase + 2)));
    EXPECT_TRUE(qtx_bitmap_range_is_clear(leaf0, 0, 30000));
    EXPECT_TRUE(qtx_bitmap_range_is_set(leaf0, 30000, 2768));
    EXPECT_TRUE(qtx_bitmap_range_is_set(leaf1, 0, 32768));
    EXPECT_TRUE(qtx_bitmap_range_is_set(leaf2, 0, 4464));
    EXPECT_TRUE(qtx_bitmap_range_is_clear(leaf2, 4464, 32768 - 4464));

    EXPECT_EQ(qtx_sparse_bitmap_run_length(bits_, 30000, 40000), 40000u) << "a run over two leaf ends";
    EXPECT_EQ(qtx_sparse_bitmap_run_length(bits_, 30000, 90000), 40000u);
    EXPECT_EQ(qtx_sparse_bitmap_run_length(bits_, 29999, 10), 0u);
    EXPECT_EQ(qtx_sparse_bitmap_find_next(bits_, 0, 30000), 30000u) << "none set: the count";
    EXPECT_EQ(qtx_sparse_bitmap_find_next(bits_, 0, 40000), 30000u);
    EXPECT_EQ(qtx_sparse_bitmap_find_next(bits_, 70000, 50000), 50000u);
    EXPECT_EQ(qtx_sparse_bitmap_range_is_set(bits_, 30000, 40000), 1);
    EXPECT_EQ(qtx_sparse_bitmap_range_is_set(bits_, 30000, 40001), 0);
    EXPECT_EQ(qtx_sparse_bitmap_range_is_clear(bits_, 70000, 60000), 1);
    EXPECT_EQ(qtx_sparse_bitmap_range_is_clear(bits_, 69999, 2), 0);
    EXPECT_EQ(qtx_sparse_bitmap_range_is_set(bits_, 5, 0), 1);
    EXPECT_EQ(qtx_sparse_bitmap_range_is_clear(bits_, 40000, 0), 1);
    ASSERT_EQ(qtx_sparse_bitmap_clear_range(bits_, 32760, 33000), 0);
    EXPECT_EQ(qtx_sparse_bitmap_run_length(bits_, 30000, 40000), 2760u);
    EXPECT_EQ(qtx_sparse_bitmap_find_next(bits_, 32760, 40000), 33000u);
}

// Random runs across leaf ends against a plain vector of bits.
TEST_F(BitarrayTest, AgreesWithPlainBitsOverRandomRuns) {
    start();
    constexpr u64 kBits = 5 * 32768 + 123;
    create(kBits);
    const u64 n = qtx_sparse_bitmap_bits(bits_);
    std::vector<bool> model(n, false);
    std::mt19937_64 rng(21);
    auto pick_run = [&](u64 *first, u64 *count) {
        // Runs start near leaf ends often, so that most of them cross one.
        u64 f = rng() % n;
        if (rng() % 2) f = ((rng() % 5) + 1) * 32768 - rng() % 64;
        *first = f;
        *count = rng() % std::min<u64>(n - f + 1, 70000);
    };
    for (int i = 0; i < 3000; i++) {
        u64 f, c;
        pick_run(&f, &c);
        SCOPED_TRACE(testing::Message() << "op " << i << " first " << f << " count " << c);
        switch (rng() % 6) {
        case 0:
        case 1: {
            const bool set = rng() % 2;
            if (set)
                qtx_sparse_bitmap_set_range(bits_, f, (u32)c);
            else
                qtx_sparse_bitmap_clear_range(bits_, f, (u32)c);
            for (u64 b = f; b < f + c; b++) model[b] = set;
            break;
        }
        case 2: {
            u64 run = 0;
            while (run < c && model[f + run]) run++;
            ASSERT_EQ(qtx_sparse_bitmap_run_length(bits_, f, c), run);
            break;
        }
        case 3: {
            u64 off = 0;
            while (off < c && !model[f + off]) off++;
            ASSERT_EQ(qtx_sparse_bitmap_find_next(bits_, f, c), off);
            break;
        }
        case 4: {
            bool all = true;
            for (u64 b = f; b < f + c; b++) all = all && model[b];
            ASSERT_EQ(qtx_sparse_bitmap_range_is_set(bits_, f, c), all ? 1 : 0);
            break;
        }
        default: {
            bool none = true;
            for (u64 b = f; b < f + c; b++) none = none && !model[b];
            ASSERT_EQ(qtx_sparse_bitmap_range_is_clear(bits_, f, c), none ? 1 : 0);
            break;
        }
        }
    }
    for (u64 b = 0; b < n; b += 97) ASSERT_EQ(qtx_sparse_bitmap_test(bits_, b), model[b] ? 1 : 0) << b;
}

TEST_F(BitarrayTest, LeavesAreCacheBlocksHeldWhileTheArrayLives) {
    start();
    // A leaf block already cached (as the checkpoint loader leaves it) is taken as it is.
    qtx_mblk *old = nullptr;
    ASSERT_EQ(qtx_mblk_alloc(&old, log(), QTX_MBLK_CAT_VBM, kBase + 1, QTX_MBLK_CREATE), 0);
    qtx_mblk_data(old)[0] = 0x05;
    qtx_mblk_put(log(), old);

    for (u8 evict : {0, 1}) {
        SCOPED_TRACE(evict);
        create(3 * 32768 - 1, kBase, evict);
        EXPECT_EQ(qtx_sparse_bitmap_test(bits_, 32768), 1);
        EXPECT_EQ(qtx_sparse_bitmap_test(bits_, 32769), 0);
        EXPECT_EQ(qtx_sparse_bitmap_test(bits_, 32770), 1);
        for (u64 k = 0; k < 3; k++) {
            qtx_mblk *b = block(kBase + k);
            EXPECT_EQ(qtx_mblk_refcount(b), 1u) << "the array's own reference";
            EXPECT_EQ(b->data_refs, 1u);
            EXPECT_EQ(qtx_mblk_evict(log(), b), -EBUSY);
        }
        qtx_sparse_bitmap_assign(bits_, 2 * 32768 + 9, 1);
        EXPECT_EQ(qtx_sparse_bitmap_destroy(&bits_), 0);
        if (!evict) {
            // What was set stays in the blocks, which the cache now owns alone.
            for (u64 k = 0; k < 3; k++) {
                qtx_mblk *b = block(kBase + k);
                EXPECT_EQ(qtx_mblk_refcount(b), 0u);
                EXPECT_EQ(b->data_refs, 0u);
            }
            EXPECT_EQ(qtx_mblk_data(block(kBase + 2))[1], 0x02);
        } else {
            EXPECT_EQ(qtx_mblk_count(log()), 0u);
        }
    }
}

TEST_F(BitarrayTest, PlainLeavesGoBackToThePagePool) {
    start();
    const u64 before = outside_pool();
    create(600 * 32768ull);  // 601 leaves over two level-1 pages
    EXPECT_EQ(qtx_mblk_count(log()), 0u);
    EXPECT_EQ(outside_pool() - before, (601u + 2) * 4096);
    EXPECT_EQ(qtx_sparse_bitmap_destroy(&bits_), 0);
    EXPECT_EQ(outside_pool(), before) << "every page back in the pool or freed";
}

TEST_F(BitarrayTest, AFailedPopulationIsUndoneByDestroy) {
    start();
    max_md_blocks_per_device = 2;
    EXPECT_EQ(qtx_sparse_bitmap_create(&bits_, 3 * 32768, QTX_MBLK_GET_OR_CREATE, 0, log(), QTX_MBLK_CAT_VBM, kBase),
              -ENOMEM);
    ASSERT_NE(bits_, nullptr) << "the partly built array stays";
    EXPECT_EQ(bits_->populated, 2u * 1024);
    EXPECT_EQ(failure_.reason, QTX_LOG_FAIL_MBLK_ALLOC);
    EXPECT_EQ(qtx_sparse_bitmap_destroy(&bits_), 0);
    EXPECT_EQ(bits_, nullptr);
    EXPECT_EQ(qtx_mblk_refcount(block(kBase)), 0u);
    EXPECT_EQ(qtx_mblk_refcount(block(kBase + 1)), 0u);
}

TEST_F(BitarrayTest, ALeafBlockGoneAtTeardownIsReportedAndNothingLeaks) {
    start();
    qtx_mblk *keep = nullptr;
    create(2 * 32768, kBase);
    // Leaf 1 goes from under the array (as a cache emptied for a rebuild would take it); leaf 0
    // is held elsewhere too and must get the array's reference back.
    ASSERT_EQ(qtx_mblk_alloc(&keep, log(), QTX_MBLK_CAT_VBM, kBase, QTX_MBLK_LOOKUP), 0);
    qtx_mblk *gone = block(kBase + 1);
    qtx_mblk_put(log(), gone);
    ASSERT_EQ(qtx_mblk_evict(log(), gone), 0);
    const u64 before = outside_pool();
    EXPECT_EQ(qtx_sparse_bitmap_destroy(&bits_), -ENOENT);
    EXPECT_EQ(bits_, nullptr);
    EXPECT_EQ(qtx_mblk_refcount(keep), 1u);
    EXPECT_EQ(before - outside_pool(), 4096u) << "the level-1 page came back";
    qtx_mblk_put(log(), keep);
}

TEST_F(BitarrayTest, DumpPrintsEachLevel) {
    start();
    create(40000);
    qtx_sparse_bitmap_assign(bits_, 33, 1);
    qtx_sparse_bitmap_dump(bits_, bits_->top, 2, 1);
    EXPECT_EQ(log_matching("RA_BLOCK: 2     1").size(), 1u);
    EXPECT_TRUE(log_matching("Bits:").empty());
    // Verbosity 5: the top, its level-1 page at 3, each leaf at 1 (no words).
    qtx_sparse_bitmap_dump(bits_, bits_->top, 2, 5);
    EXPECT_EQ(log_matching("RA_BLOCK: 1   512").size(), 1u);
    EXPECT_EQ(log_matching("RA_BLOCK: 0  1024").size(), 512u) << "two leaves and 510 empty entries";
    EXPECT_TRUE(log_matching("Bits:").empty());
    qtx_sparse_bitmap_dump(bits_, mid(0)[0], 0, 2);
    const auto words = log_matching("Bits:");
    ASSERT_EQ(words.size(), 1024u);
    EXPECT_NE(words[1].find(" 00000002"), std::string::npos) << words[1];
}

// LEB and packet numbers decoded from positions read off the media reach the bits only through
// the checked entry points: a bad one is refused and writes nothing anywhere in the array.
TEST_F(BitarrayTest, PositionsFromBadMediaNeverWriteOutsideTheirBits) {
    start();
    const u32 d = log()->data_packets;
    ASSERT_GT(d, 2u);
    const u64 stride = (d + 32767) / 32768 * 32768ull;
    const u32 lebs = chan()->geom.num_erase_blocks;
    create(lebs * stride - 1, kBase);
    ASSERT_EQ(qtx_sparse_bitmap_bits(bits_), lebs * stride);
    const u64 all = qtx_sparse_bitmap_bits(bits_);

    struct bad {
        const char *what;
        qtx_log_position pos;
        u32 n;
    };
    const u16 last = (u16)(lebs - 1);
    const bad table[] = {
        {"a LEB past the channel", qtx_log_position_make(log(), (u16)lebs, 0), 1},
        {"LEB 65535", qtx_log_position_make(log(), 0xFFFF, 3), 1},
        {"the stride's spare slot", qtx_log_position_make(log(), 1, d), 1},
        {"a run past the LEB's packets", qtx_log_position_make(log(), last, d - 1), 2},
        {"a run that wraps", qtx_log_position_make(log(), 2, 5), 0xFFFFFFFFu},
    };
    for (const bad &b : table) {
        SCOPED_TRACE(b.what);
        const u16 leb = qtx_log_position_leb(log(), b.pos);
        const u32 packet = qtx_log_position_packet(log(), b.pos);
        u64 bit = 0;
        EXPECT_EQ(qtx_sparse_bitmap_leb_bit(bits_, stride, leb, packet, b.n, d, &bit), -ERANGE);
        EXPECT_EQ(qtx_sparse_bitmap_assign_leb_run(bits_, stride, leb, packet, b.n, d, 1), -ERANGE);
        EXPECT_EQ(qtx_sparse_bitmap_test_leb(bits_, stride, leb, packet, d), b.n == 1 ? -ERANGE : 0);
        EXPECT_EQ(qtx_sparse_bitmap_range_is_clear(bits_, 0, all), 1);
    }
    EXPECT_FALSE(log_matching("outside").empty());

    // A stride or packet count that does not fit the array is refused too.
    u64 bit = 0;
    EXPECT_EQ(qtx_sparse_bitmap_leb_bit(bits_, 0, 0, 0, 1, d, &bit), -ERANGE);
    EXPECT_EQ(qtx_sparse_bitmap_leb_bit(bits_, stride, 0, 0, 1, (u32)stride + 1, &bit), -ERANGE);
    EXPECT_EQ(qtx_sparse_bitmap_leb_bit(bits_, all + 1, 0, 0, 1, d, &bit), -ERANGE);
    EXPECT_EQ(qtx_sparse_bitmap_leb_bit(bits_, 1ull << 60, 3, 0, 1, d, &bit), -ERANGE);

    // Good runs: the last LEB's whole packets, and one packet at the end of LEB 1.
    ASSERT_EQ(qtx_sparse_bitmap_assign_leb_run(bits_, stride, last, 0, d, d, 1), 0);
    ASSERT_EQ(qtx_sparse_bitmap_assign_leb_run(bits_, stride, 1, d - 1, 1, d, 1), 0);
    EXPECT_EQ(qtx_sparse_bitmap_test_leb(bits_, stride, 1, d - 1, d), 1);
    EXPECT_EQ(qtx_sparse_bitmap_test_leb(bits_, stride, 1, d - 2, d), 0);
    EXPECT_EQ(qtx_sparse_bitmap_run_length(bits_, last * stride, stride), d);
    EXPECT_EQ(qtx_sparse_bitmap_find_next(bits_, 0, all), stride + d - 1);
    ASSERT_EQ(qtx_sparse_bitmap_assign_leb_run(bits_, stride, last, 0, d, d, 0), 0);
    ASSERT_EQ(qtx_sparse_bitmap_assign_leb_run(bits_, stride, 1, 0, d, d, 0), 0);
    EXPECT_EQ(qtx_sparse_bitmap_range_is_clear(bits_, 0, all), 1);
}

}  // namespace
