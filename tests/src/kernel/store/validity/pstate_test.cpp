// Packet states and erase-block digests: the state operations inside a block against a plain
// model of the states and their histogram, the chunking of a LEB's packets, the digest helpers,
// and a cache-format log on the model recording, removing and resetting the states of its LEBs
// across state blocks and ring LEBs.
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "agents/destage/destager.h"
#include "channel/lebmap.h"
#include "store/validity/pstate.h"
#include "validity_fixture.h"

namespace {

using namespace validitytest;
using qtxtest::log_matching;

using digest_t = std::array<u64, 16>;

u32 nibble(const std::vector<u8> &b, u32 i) { return (b[i / 2] >> ((i & 1) * 4)) & 15u; }

digest_t histogram(const std::vector<u8> &b, u32 from = 0, u32 to = QTX_EBCOUNT_PER_BLOCK) {
    digest_t d{};
    for (u32 i = from; i < to; i++) d[nibble(b, i)]++;
    return d;
}

TEST(PacketStates, ARunOfThreeAtOffsetOneTouchesOnlyItsHalves) {
    std::vector<u8> b(4096, 0x5A);
    digest_t d{};
    qtx_ebcount_set_run(b.data(), 1, QTX_EBCOUNT_STATE_WRITE, 3, d.data());
    EXPECT_EQ(b[0], 0x7A) << "offset 0 (low half) stays";
    EXPECT_EQ(b[1], 0x77);
    EXPECT_EQ(b[2], 0x5A) << "offset 4 stays";
    EXPECT_EQ(d[7], 3u);
    for (u32 s = 0; s < 16; s++) {
        if (s != 7) {
            EXPECT_EQ(d[s], 0u);
        }
    }
}

TEST(PacketStates, PromotionAgesEveryState) {
    struct row {
        u32 from, to;
    };
    const row table[] = {{0, 4}, {1, 5}, {4, 12}, {5, 13}, {12, 12}, {2, 6}, {7, 15}, {8, 4}, {15, 15}};
    for (const row &r : table) {
        // Alone, and inside a whole aligned word of the same state.
        for (u32 count : {1u, 16u}) {
            std::vector<u8> b(4096, 0);
            digest_t d{};
            qtx_ebcount_set_run(b.data(), 16, r.from, count, d.data());
            qtx_ebcount_promote(b.data(), 16, count, d.data());
            EXPECT_EQ(nibble(b, 16), r.to) << r.from << " x" << count;
            EXPECT_EQ(nibble(b, 16 + count - 1), r.to);
            EXPECT_EQ(nibble(b, 15), 0u);
            EXPECT_EQ(nibble(b, 16 + count), 0u);
            EXPECT_EQ(d[r.to], (u64)count);
            if (r.from != r.to) {
                EXPECT_EQ(d[r.from], 0u);
            }
        }
    }
}

// Random runs of every operation over one block: the states outside a run never change, every
// run test agrees with the plain states, and the digest moves exactly as the states do.
TEST(PacketStates, OperationsAgreeWithPlainStates) {
    std::mt19937 rng(131);
    std::vector<u8> b(4096);
    for (u8 &x : b) x = (u8)rng();
    std::vector<u8> model = b;
    digest_t d{}, want{};
    auto set_model = [&](u32 i, u32 v) {
        model[i / 2] = (u8)((model[i / 2] & ~(15u << ((i & 1) * 4))) | (v << ((i & 1) * 4)));
    };
    // An in-place change of the model: each changed state moves one count.
    auto change_model = [&](u32 off, u32 count, auto fn) {
        for (u32 i = off; i < off + count; i++) {
            const u32 old = nibble(model, i), now = fn(old) & 15u;
            if (old == now) continue;
            want[old]--;
            want[now]++;
            set_model(i, now);
        }
    };
    for (int op = 0; op < 4000; op++) {
        u32 off = rng() % QTX_EBCOUNT_PER_BLOCK;
        if (rng() % 2) off &= ~15u;  // often on a word boundary
        const u32 count = rng() % (QTX_EBCOUNT_PER_BLOCK - off + 1) % 300;
        const u32 value = rng() % 16, mask = rng() % 16;
        SCOPED_TRACE(testing::Message() << "op " << op << " offset " << off << " count " << count);
        switch (rng() % 6) {
        case 0:
            // Counts what it writes, by the low four bits of the value.
            qtx_ebcount_set_run(b.data(), off, value | 0x30, count, d.data());
            for (u32 i = off; i < off + count; i++) set_model(i, value);
            want[value] += count;
            break;
        case 1:
            qtx_ebcount_clear_run(b.data(), off, count, d.data());
            change_model(off, count, [](u32 s) { return s & ~1u; });
            break;
        case 2:
            qtx_ebcount_clear_bits(b.data(), off, mask | 0x50, count, d.data());
            change_model(off, count, [mask](u32 s) { return s & ~mask; });
            break;
        case 3:
            qtx_ebcount_promote(b.data(), off, count, d.data());
            change_model(off, count, [](u32 s) { return (s & 3) | ((s & 4) << 1) | 4; });
            break;
        case 4: {
            u32 state = 99;
            const u32 n = qtx_ebcount_nibble_test(b.data(), off, &state, count, mask, 1);
            ASSERT_EQ(state, nibble(model, off) & mask);
            u32 run = 0;
            while (run < count && (nibble(model, off + run) & mask) == state) run++;
            ASSERT_EQ(n, run);
            // Not first: a state that differs ends the run at once.
            if (mask && count) {
                u32 other = state ^ (1u << __builtin_ctz(mask));
                ASSERT_EQ(qtx_ebcount_nibble_test(b.data(), off, &other, count, mask, 0), 0u);
            }
            break;
        }
        default: {
            u32 state = nibble(model, off) & mask;
            digest_t h{};
            const u32 n = qtx_ebcount_run_hist(b.data(), off, &state, count, mask, 0, h.data());
            u32 run = 0;
            while (run < count && (nibble(model, off + run) & mask) == state) run++;
            ASSERT_EQ(n, run);
            ASSERT_EQ(h, histogram(model, off, off + run)) << "every state of the run by its full value";
            break;
        }
        }
        ASSERT_EQ(b, model);
        ASSERT_EQ(d, want);
    }
}

TEST(PacketStates, ChunksOfALeb) {
    struct row {
        u32 packet, leb_packets;
        u32 count, offset, chunk, base;
    };
    const row table[] = {
        {0, 20000, 8192, 0, 0, 0},        {8197, 20000, 8192, 5, 1, 8192}, {16385, 20000, 3616, 1, 2, 16384},
        {100, 9000, 8192, 100, 0, 0},     {8192, 9000, 808, 0, 1, 8192},   {8999, 9000, 808, 807, 1, 8192},
        {0, 8192, 8192, 0, 0, 0},         {5, 10, 10, 5, 0, 0},
    };
    for (const row &r : table) {
        u32 count, offset, chunk, base;
        qtx_ebcount_split_chunk(r.packet, r.leb_packets, &count, &offset, &chunk, &base);
        EXPECT_EQ(count, r.count) << r.packet << "/" << r.leb_packets;
        EXPECT_EQ(offset, r.offset);
        EXPECT_EQ(chunk, r.chunk);
        EXPECT_EQ(base, r.base);
    }
}

TEST(PacketStates, DigestHelpers) {
    digest_t a{}, b{};
    for (u32 s = 0; s < 16; s++) a[s] = s + 1;
    qtx_ebcount_hist_add(a.data(), b.data());
    qtx_ebcount_hist_add(a.data(), b.data());
    EXPECT_EQ(b[15], 32u);
    qtx_ebcount_hist_sub(a.data(), b.data());
    EXPECT_EQ(b, a);
    // States with bit 0 set: 1, 3, ... 15, counted 2, 4, ... 16.
    EXPECT_EQ(qtx_ebcount_hist_sum(a.data(), 1, 1), 72u);
    EXPECT_EQ(qtx_ebcount_hist_sum(a.data(), 1, 0), 64u);
    EXPECT_EQ(qtx_ebcount_hist_sum(a.data(), 0xC, 0x8), 9u + 10 + 11 + 12);
    EXPECT_EQ(qtx_ebcount_hist_sum(a.data(), 0, 0), 136u);
    EXPECT_EQ(qtx_ebcount_even(nullptr, 6), 1);
    EXPECT_EQ(qtx_ebcount_even(nullptr, 7), 0);
    EXPECT_EQ(qtx_ebcount_noop(nullptr), 0);

    EXPECT_EQ(qtx_ebcount_check_zero(a.data(), 9, 3), 0);
    EXPECT_FALSE(log_matching("eb 9,(3) val 0 != 0 (1)").empty());
    EXPECT_EQ(qtx_ebcount_check_nonneg(a.data(), 9, 3), 1);
    qtx_ebcount_hist_sub(a.data(), b.data());
    qtx_ebcount_hist_sub(a.data(), b.data());
    EXPECT_EQ(qtx_ebcount_check_nonneg(b.data(), 4, 1), 0);
    EXPECT_FALSE(log_matching("eb 4,(1) val 0 -ve (-1)").empty());
    qtx_ebcount_hist_clear(nullptr, nullptr, b.data());
    EXPECT_EQ(qtx_ebcount_check_zero(b.data(), 4, 1), 1);
    EXPECT_EQ(qtx_ebcount_check_nonneg(b.data(), 4, 1), 1);
}

// ---- a cache-format log on the model ----

// LEBs of the full 128 pages, so that a LEB's packets fill more than one state block.
constexpr u32 kBigLeb = 128;

qtx_log_format cache_format() {
    qtx_log_format f = small_format();
    f.cache = 1;
    return f;
}

class PstateTest : public ValidityTest {
  protected:
    void before_teardown() override {
        if (log()) qtx_destage_free_buffer(log());
    }
    // A cache-format ring 2 -> 6 -> 9 with its removal digests.
    void ring_of_three() {
        power_on(kBigLeb);
        ASSERT_NO_FATAL_FAILURE(start(cache_format()));
        ASSERT_EQ(write_openers({2, 6, 9}, cache_format()), 0);
        ASSERT_EQ(attach_ring(), 0);
        ASSERT_EQ(qtx_destage_alloc_buffer(log()), 0);
        d_ = log()->data_packets;
        blocks_ = qtx_ebcount_blocks_per_leb(log());
    }
    u64 *leb_digest(u16 l) { return qtx_ebcount_leb_digest(log(), l); }
    digest_t copy(const u64 *d) {
        digest_t c{};
        std::copy(d, d + 16, c.begin());
        return c;
    }
    // The state of a packet as its block holds it; -1 when the block does not exist.
    int state_of(u16 l, u32 p) {
        qtx_mblk *b = nullptr;
        if (qtx_ebcount_block(&b, log(), l, p / 8192, QTX_MBLK_LOOKUP)) return -1;
        const u32 s = (qtx_mblk_data(b)[(p % 8192) / 2] >> ((p & 1) * 4)) & 15u;
        qtx_mblk_put(log(), b);
        return (int)s;
    }
    // The histogram of every packet state of a LEB as the blocks hold them.
    digest_t states_of(u16 l) {
        digest_t h{};
        for (u32 p = 0; p < d_; p++) {
            const int s = state_of(l, p);
            if (s >= 0) h[s]++;
        }
        return h;
    }
    digest_t log_digest() { return copy(log()->digest_histogram); }

    u32 d_ = 0;
    u32 blocks_ = 0;
};

TEST_F(PstateTest, BlocksPerLebAndTheirAddresses) {
    ASSERT_NO_FATAL_FAILURE(ring_of_three());
    ASSERT_GT(d_, 10000u) << "the LEBs must hold more than one block of states";
    EXPECT_EQ(blocks_, (d_ + 8191) / 8192);
    EXPECT_EQ(qtx_ebcount_addr(log(), 6, 1), 0xFFFFFFFAF70000ull + 6 * blocks_ + 1);
    // Recording a whole LEB makes exactly its blocks: the memory a LEB's states take.
    const u64 before = qtx_mblk_count(log());
    ASSERT_EQ(qtx_ebcount_update(log(), 6, 0, d_, QTX_EBCOUNT_KIND_WRITE), 0);
    EXPECT_EQ(qtx_mblk_count(log()) - before, blocks_);
    for (u32 c = 0; c < blocks_; c++) EXPECT_TRUE(qtx_mblk_exists(log(), qtx_ebcount_addr(log(), 6, c)));
    EXPECT_FALSE(qtx_mblk_exists(log(), qtx_ebcount_addr(log(), 6, blocks_)));
    EXPECT_EQ(sizeof(log()->lebs[6].digest), 128u);

    // A log that is no cache keeps no states at all.
    qtx_log_format plain = cache_format();
    plain.cache = 0;
    log()->format = plain;
    EXPECT_EQ(qtx_ebcount_blocks_per_leb(log()), 0u);
    EXPECT_EQ(qtx_ebcount_update(log(), 2, 0, 10, QTX_EBCOUNT_KIND_WRITE), 0);
    EXPECT_EQ(qtx_ebcount_reset_leb(log(), 2), 0);
    EXPECT_EQ(qtx_mblk_count(log()) - before, blocks_);
    log()->format = cache_format();
}

TEST_F(PstateTest, RecordingCrossesBlocksAndGoesOnInTheNextRingLeb) {
    ASSERT_NO_FATAL_FAILURE(ring_of_three());
    ASSERT_GT(d_, 10000u);
    ASSERT_LE(d_, 16384u);
    // 10000 from packet 0: 8192 states in chunk 0, 1808 in chunk 1.
    ASSERT_EQ(qtx_ebcount_update(log(), 2, 0, 10000, QTX_EBCOUNT_KIND_WRITE), 0);
    digest_t want{};
    want[7] = 10000;
    EXPECT_EQ(copy(leb_digest(2)), want);
    EXPECT_EQ(states_of(2)[7], 10000u);
    EXPECT_EQ(state_of(2, 8191), 7);
    EXPECT_EQ(state_of(2, 9999), 7);
    EXPECT_EQ(state_of(2, 10000), 0);
    // The rest of LEB 2 and 1000 packets of LEB 6 (its successor) as cache-layer writes.
    ASSERT_EQ(qtx_ebcount_update(log(), 2, 10000, d_ - 10000 + 1000, QTX_EBCOUNT_KIND_CACHE), 0);
    want[2] = d_ - 10000;
    EXPECT_EQ(copy(leb_digest(2)), want);
    digest_t six{};
    six[2] = 1000;
    EXPECT_EQ(copy(leb_digest(6)), six);
    EXPECT_EQ(states_of(6), [&] {
        digest_t h{};
        h[2] = 1000;
        h[0] = 8192 - 1000;
        return h;
    }()) << "only the first block of LEB 6 was needed";
    EXPECT_FALSE(qtx_mblk_exists(log(), qtx_ebcount_addr(log(), 6, 1)));
    digest_t all = want;
    all[2] += 1000;
    EXPECT_EQ(log_digest(), all) << "the log's digest is the sum of its LEBs'";

    // Kinds 4, 6 and 5 record nothing.
    const u64 blocks = qtx_mblk_count(log());
    for (u32 kind : {4u, 6u, 5u}) EXPECT_EQ(qtx_ebcount_update(log(), 9, 0, 50, kind), 0);
    EXPECT_EQ(qtx_mblk_count(log()), blocks);
    EXPECT_EQ(log_digest(), all);

    // Past the tail the ring has no next LEB: what fitted in LEB 9 stays recorded.
    EXPECT_NE(qtx_ebcount_update(log(), 9, d_ - 5, 10, QTX_EBCOUNT_KIND_SCAN), 0);
    EXPECT_EQ(leb_digest(9)[7], 5u);
    all[7] += 5;
    EXPECT_EQ(log_digest(), all);

    // A channel without the next-LEB operation.
    const qtx_client_ops *saved = chan()->client_ops;
    qtx_client_ops none{};
    chan()->client_ops = &none;
    EXPECT_EQ(qtx_ebcount_update(log(), 6, d_ - 1, 2, QTX_EBCOUNT_KIND_WRITE), -ENOTTY);
    chan()->client_ops = saved;
    EXPECT_EQ(leb_digest(6)[7], 1u);
}

// LEB and packet numbers come from positions on the media: one outside the log is refused before
// any block is made or any digest moves.
TEST_F(PstateTest, RunsOutsideTheLogAreRefused) {
    ASSERT_NO_FATAL_FAILURE(ring_of_three());
    const u16 lebs = (u16)chan()->geom.num_erase_blocks;
    struct row {
        const char *what;
        u16 leb;
        u32 packet, count;
    };
    const row table[] = {
        {"a LEB past the channel", lebs, 0, 1},
        {"LEB 65535", 0xFFFF, 0, 1},
        {"LEB 0", 0, 0, 1},
        {"the stride's spare packet", 6, d_, 1},
        {"a packet far past the LEB", 6, 0xFFFFFFF0u, 4},
    };
    const u64 blocks = qtx_mblk_count(log());
    qtx_ebcount_reason why{QTX_EBCOUNT_RM_DISCARD, nullptr};
    for (const row &r : table) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(qtx_ebcount_update(log(), r.leb, r.packet, r.count, QTX_EBCOUNT_KIND_WRITE), -ERANGE);
        EXPECT_EQ(qtx_ebcount_remove(log(), r.leb, r.packet, r.count, &why), -ERANGE);
    }
    // A removal stays inside its LEB.
    EXPECT_EQ(qtx_ebcount_remove(log(), 6, d_ - 2, 3, &why), -ERANGE);
    EXPECT_EQ(qtx_ebcount_reset_leb(log(), lebs), -ERANGE);
    EXPECT_EQ(qtx_mblk_count(log()), blocks);
    EXPECT_EQ(log_digest(), digest_t{});
    EXPECT_FALSE(log_matching("outside the log").empty());
}

TEST_F(PstateTest, RemovalCountsIntoTheDestagersDigestByReason) {
    ASSERT_NO_FATAL_FAILURE(ring_of_three());
    // LEB 6: 8200 packets from 8190 (across the block boundary) written, of which the destager
    // has cleaned 8190 .. 8289 (bit 0 cleared: state 6).
    ASSERT_EQ(qtx_ebcount_update(log(), 6, 8190, 200, QTX_EBCOUNT_KIND_WRITE), 0);
    qtx_mblk *b = nullptr;
    ASSERT_EQ(qtx_ebcount_block(&b, log(), 6, 0, QTX_MBLK_LOOKUP), 0);
    qtx_ebcount_clear_run(qtx_mblk_data(b), 8190, 2, leb_digest(6));
    qtx_mblk_put(log(), b);
    ASSERT_EQ(qtx_ebcount_block(&b, log(), 6, 1, QTX_MBLK_LOOKUP), 0);
    qtx_ebcount_clear_run(qtx_mblk_data(b), 0, 98, leb_digest(6));
    qtx_mblk_put(log(), b);
    // Keep the log's digest the sum of the LEBs' (the destager's own step).
    log()->digest_histogram[7] -= 100;
    log()->digest_histogram[6] += 100;
    const digest_t states = states_of(6);
    const digest_t start = copy(leb_digest(6));

    u64 extra[16] = {};
    struct row {
        u32 reason;
        u32 packet, count;
        int removed;  // digest of the destager that counts it, -1 none
        u64 dirty, clean;
    };
    const row table[] = {
        {1, 8190, 10, 1, 0, 10},   // discard of cleaned packets across the block boundary
        {12, 8280, 20, 3, 10, 10}, // destaged and dropped: counts with reason 3
        {3, 8300, 10, 3, 10, 0},
        {0, 8310, 5, 0, 5, 0},     // reason 0 also counts into the extra digest
        {2, 8315, 5, 2, 5, 0},
        {8, 8320, 10, -1, 10, 0},  // the attach scan: counted nowhere
        {4, 8330, 10, -1, 0, 0},   // leaves everything alone
        {6, 8340, 10, -1, 0, 0},
    };
    digest_t gone{};
    for (const row &r : table) {
        SCOPED_TRACE(r.reason);
        const digest_t leb_before = copy(leb_digest(6)), log_before = log_digest();
        std::array<digest_t, 4> rm_before;
        for (int i = 0; i < 4; i++) rm_before[i] = copy(log()->removed_digests->digest[i]);
        qtx_ebcount_reason why{r.reason, extra};
        ASSERT_EQ(qtx_ebcount_remove(log(), 6, r.packet, r.count, &why), 0);
        digest_t took{};
        took[7] = r.dirty;
        took[6] = r.clean;
        for (u32 s = 0; s < 16; s++) {
            EXPECT_EQ(leb_before[s] - leb_digest(6)[s], took[s]) << s;
            EXPECT_EQ(log_before[s] - log()->digest_histogram[s], took[s]) << s;
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(log()->removed_digests->digest[i][s] - rm_before[i][s], i == r.removed ? took[s] : 0u)
                    << "digest " << i << " state " << s;
        }
        for (u32 s = 0; s < 16; s++) gone[s] += took[s];
    }
    EXPECT_EQ(extra[7], 5u);
    EXPECT_EQ(extra[6], 0u);
    EXPECT_EQ(states_of(6), states) << "the states stay until the LEB is reset";
    for (u32 s = 0; s < 16; s++) EXPECT_EQ(start[s] - leb_digest(6)[s], gone[s]) << s;
    EXPECT_EQ(qtx_ebcount_check_nonneg(leb_digest(6), 6, 0), 1);
    EXPECT_EQ(qtx_ebcount_check_nonneg(log()->digest_histogram, 6, 0), 1);
}

TEST_F(PstateTest, ResetClearsOrEvictsTheLebsBlocks) {
    ASSERT_NO_FATAL_FAILURE(ring_of_three());
    ASSERT_EQ(qtx_ebcount_update(log(), 2, 0, d_, QTX_EBCOUNT_KIND_WRITE), 0);
    ASSERT_EQ(qtx_ebcount_reset_leb(log(), 2), 0);
    EXPECT_EQ(states_of(2)[0], d_) << "every state zeroed";
    for (u32 c = 0; c < blocks_; c++) EXPECT_TRUE(qtx_mblk_exists(log(), qtx_ebcount_addr(log(), 2, c)));
    // The digest is the caller's to zero.
    EXPECT_EQ(leb_digest(2)[7], d_);
    // A LEB whose blocks were never made.
    EXPECT_EQ(qtx_ebcount_reset_leb(log(), 9), -ENOENT);

    // An EB taken out of service gives its blocks back instead, unless one is in use.
    ASSERT_EQ(qtx_ebcount_update(log(), 6, 0, 10, QTX_EBCOUNT_KIND_WRITE), 0);
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan(), 6);
    ASSERT_NE(rec, nullptr);
    const auto saved = rec->state;
    rec->state = 3;
    qtx_mblk *held = nullptr;
    ASSERT_EQ(qtx_ebcount_block(&held, log(), 6, 0, QTX_MBLK_LOOKUP), 0);
    EXPECT_EQ(qtx_ebcount_reset_leb(log(), 6), -EBUSY);
    qtx_mblk_put(log(), held);
    EXPECT_EQ(qtx_ebcount_reset_leb(log(), 6), 0) << "block 1 was never made: that is fine";
    EXPECT_FALSE(qtx_mblk_exists(log(), qtx_ebcount_addr(log(), 6, 0)));
    rec->state = saved;
}

// Recorders of one LEB share its blocks, with runs that end inside a byte: the LEB's lock keeps
// each state, and the log's lock keeps the log's digest the sum of the LEBs'.
TEST_F(PstateTest, ConcurrentRecordersLoseNoState) {
    ASSERT_NO_FATAL_FAILURE(ring_of_three());
    // Packets 4000 to 11399: across the end of the first block.
    constexpr u32 kRun = 37, kRuns = 200;
    std::atomic<int> failures{0};
    {
        std::vector<std::unique_ptr<qtxtest::KThread>> threads;
        for (u32 t = 0; t < 4; t++) {
            threads.push_back(std::make_unique<qtxtest::KThread>(
                [&, t] {
                    const u16 leb = t < 2 ? 2 : 6;
                    const u32 kind = t % 2 ? QTX_EBCOUNT_KIND_CACHE : QTX_EBCOUNT_KIND_WRITE;
                    // Thread 0 and 2 take the even runs, 1 and 3 the odd ones, side by side.
                    for (u32 r = t % 2; r < kRuns; r += 2)
                        if (qtx_ebcount_update(log(), leb, 4000 + r * kRun, kRun, kind)) failures++;
                },
                "qtx-record"));
        }
    }
    ASSERT_EQ(failures.load(), 0);
    digest_t sum{};
    for (u16 l : {2, 6}) {
        digest_t want{};
        want[7] = kRuns / 2 * kRun;
        want[2] = kRuns / 2 * kRun;
        EXPECT_EQ(copy(leb_digest(l)), want) << l;
        digest_t seen = states_of(l);
        seen[0] = 0;
        EXPECT_EQ(seen, want) << "every state written, LEB " << l;
        for (u32 r = 0; r < kRuns; r++)
            ASSERT_EQ(state_of(l, 4000 + r * kRun + kRun - 1), r % 2 ? 2 : 7) << l << "/" << r;
        for (u32 s = 0; s < 16; s++) sum[s] += want[s];
    }
    EXPECT_EQ(log_digest(), sum);
}

}  // namespace
