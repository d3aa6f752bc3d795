// The validity bitmap of a log on the model: its figures and the memory it sets aside per LEB,
// valid counts after random write-and-trim workloads by position against a plain model of the
// bits, runs along the ring, positions from bad media, the reset of a LEB leaving the ring, and
// the LEB information records saved and loaded through the metadata block cache.
#include <map>
#include <random>
#include <vector>

#include "store/validity/bitarray.h"
#include "store/validity/pstate.h"
#include "store/validity/vbm.h"
#include "validity_fixture.h"

namespace {

using namespace validitytest;

qtx_log_format cache_format() {
    qtx_log_format f = small_format();
    f.cache = 1;
    return f;
}

class VbmTest : public ValidityTest {
  protected:
    // The array's leaves are blocks of the cache, which the fixture frees before the log.
    void before_teardown() override {
        if (log()) {
            EXPECT_EQ(qtx_sparse_bitmap_destroy(&log()->valid_bits), 0);
        }
    }
    // A ring 2 -> 3 -> 4 -> 5 with its bitmap.
    void ring(const qtx_log_format &f = small_format()) {
        ASSERT_NO_FATAL_FAILURE(start(f));
        ASSERT_EQ(write_openers({2, 3, 4, 5}, f), 0);
        ASSERT_EQ(attach_ring(), 0);
        ASSERT_EQ(qtx_vbm_create_bitmap(log()), 0);
        d_ = log()->data_packets;
        ASSERT_GT(d_, 4u);
    }
    qtx_vbm *vbm() { return log()->vbm; }
    qtx_log_position at(u16 l, u32 p) { return qtx_log_position_make(log(), l, p); }
    u32 valid(u16 l) { return __atomic_load_n(&leb(l).valid, __ATOMIC_SEQ_CST); }
    int update_at(int mode, qtx_log_position pos, u32 n) {
        u16 l = 0;
        u32 p = 0;
        if (int rc = qtx_vbm_position_split(log(), pos, &l, &p)) return rc;
        return qtx_vbm_update(log(), mode, l, p, n);
    }
    // Every byte of the bitmap's blocks.
    std::vector<u8> bitmap_bytes() {
        std::vector<u8> out;
        const u64 blocks = (u64)chan()->geom.num_erase_blocks * vbm()->blocks_per_leb;
        for (u64 a = 0; a < blocks; a++) {
            qtx_mblk *b = nullptr;
            EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_VBM, QTX_MBLK_VBM_LEAVES + a, QTX_MBLK_LOOKUP), 0);
            if (!b) return out;
            out.insert(out.end(), qtx_mblk_data(b), qtx_mblk_data(b) + QTX_MBLK_BYTES);
            qtx_mblk_put(log(), b);
        }
        return out;
    }
    std::vector<u8> record_bytes(u16 l) {
        u64 address = 0;
        u32 offset = 0;
        EXPECT_EQ(qtx_vbm_leb_info_addr(vbm(), l, &address, &offset), 0);
        qtx_mblk *b = nullptr;
        EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_BY_ADDRESS, address, QTX_MBLK_LOOKUP), 0);
        if (!b) return {};
        std::vector<u8> out(qtx_mblk_data(b) + offset, qtx_mblk_data(b) + offset + vbm()->record_bytes);
        qtx_mblk_put(log(), b);
        return out;
    }
    u8 *record_in_cache(u16 l) {
        u64 address = 0;
        u32 offset = 0;
        qtx_vbm_leb_info_addr(vbm(), l, &address, &offset);
        qtx_mblk *b = nullptr;
        EXPECT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_BY_ADDRESS, address, QTX_MBLK_LOOKUP), 0);
        if (!b) return nullptr;
        qtx_mblk_put(log(), b);
        return qtx_mblk_data(b) + offset;
    }

    u32 d_ = 0;
};

TEST_F(VbmTest, FiguresFollowThePacketsPerLebAndTheFormat) {
    ASSERT_NO_FATAL_FAILURE(start());
    const u32 d_real = log()->data_packets;
    struct row {
        u32 d;
        u8 cache;
        u64 stride;
        u32 blocks, cache_blocks, record, per_block, note;
    };
    // S = 512: a note carries K blocks of 4096 bytes in 8 x K sectors and two more packets.
    const row table[] = {
        {40000, 0, 65536, 2, 0, 72, 56, 18},
        {40000, 1, 65536, 2, 5, 200, 20, 18},
        {32768, 0, 32768, 1, 0, 72, 56, 10},
        {32769, 1, 65536, 2, 5, 200, 20, 18},
        {8192, 1, 32768, 1, 1, 200, 20, 10},
        {d_real, 0, 32768, 1, 0, 72, 56, 10},
    };
    const u32 saved_d = log()->data_packets;
    const u8 saved_cache = log()->format.cache;
    for (const row &r : table) {
        SCOPED_TRACE(testing::Message() << "D " << r.d << " cache " << int(r.cache));
        log()->data_packets = r.d;
        log()->format.cache = r.cache;
        qtx_vbm v{};
        ASSERT_EQ(qtx_vbm_init(&v, log(), 1, 15), 0);
        EXPECT_EQ(v.log, log());
        EXPECT_EQ(v.bit_stride, r.stride);
        EXPECT_EQ(v.blocks_per_leb, r.blocks);
        EXPECT_EQ(v.cache_blocks_per_leb, r.cache_blocks);
        EXPECT_EQ(v.record_bytes, r.record);
        EXPECT_EQ(v.records_per_block, r.per_block);
        EXPECT_EQ(v.note_packets, r.note);
        EXPECT_EQ(qtx_vbm_destroy(&v), 0);
        if (r.d == 40000) {
            // Packet 32768 of LEB 3 is the first bit of the LEB's second block.
            const u64 bit = 3 * v.bit_stride + 32768;
            EXPECT_EQ(bit, 229376u);
            EXPECT_EQ(QTX_MBLK_VBM_LEAVES + bit / QTX_VBM_BLOCK_BITS, 0xFFFFFFFEF70007ull);
            EXPECT_EQ(QTX_MBLK_VBM_LEAVES + 3ull * v.blocks_per_leb + 1, 0xFFFFFFFEF70007ull);
        }
        // LEB 57 is record 1 of the second block of plain records, record 17 of the third of cache ones.
        u64 address = 0;
        u32 offset = 0;
        ASSERT_EQ(qtx_vbm_leb_info_addr(&v, 57, &address, &offset), 0);
        EXPECT_EQ(address, QTX_MBLK_LEB_RECORDS + 57 / r.per_block);
        EXPECT_EQ(offset, (57 % r.per_block) * r.record);
    }
    log()->data_packets = saved_d;
    log()->format.cache = saved_cache;
}

TEST_F(VbmTest, InitSetsAsideEachLebsBlocksWhenTheChannelPreallocates) {
    for (const qtx_log_format &f : {small_format(), cache_format()}) {
        SCOPED_TRACE(f.cache ? "cache format" : "plain");
        if (!board_) power_on();
        const u64 pool_before = qtx_mblk_pool_count();
        chan()->mem.preallocated = 1;
        ASSERT_NO_FATAL_FAILURE(start(f));
        const qtx_vbm &v = *vbm();
        const u64 first = log()->first_leb, count = log()->leb_count;
        const u64 records = (first + count - 1) / v.records_per_block - first / v.records_per_block + 1;
        const u64 per_leb = v.blocks_per_leb + v.cache_blocks_per_leb;
        EXPECT_EQ(v.cache_blocks_per_leb, f.cache ? 1u : 0u);
        EXPECT_EQ(qtx_mblk_pool_count() - pool_before, records + count * per_leb);
        EXPECT_EQ(qtx_mblk_cache_stats(log()), (records + count * per_leb) * QTX_MBLK_BYTES);
        drop_log();
        EXPECT_EQ(qtx_mblk_pool_count(), pool_before) << "the log gives back what it set aside";
        chan()->mem.preallocated = 0;
    }
}

TEST_F(VbmTest, ALogWhoseBlocksCannotBeSetAsideGivesBackWhatItTook) {
    power_on();
    const u64 pool_before = qtx_mblk_pool_count();
    const host_holdings before = host_holdings::now();
    // Each page the init takes is refused in turn until the init gets through: the failures
    // counted.
    auto refuse_in_turn = [&](u8 preallocate) {
        chan()->mem.preallocated = preallocate;
        int failures = 0;
        for (int after = 0; after < 500; after++) {
            hostctl::page_fail(after, 1000);
            const int rc = make_log();
            hostctl::mem_fail_clear();
            if (!rc) break;
            failures++;
            EXPECT_EQ(rc, -ENOMEM);
            EXPECT_EQ(log(), nullptr);
            EXPECT_EQ(qtx_mblk_pool_count(), pool_before) << "after " << after;
            expect_same(before, host_holdings::now(), "a failed init");
        }
        EXPECT_NE(log(), nullptr);
        drop_log();
        chan()->mem.preallocated = 0;
        EXPECT_EQ(qtx_mblk_pool_count(), pool_before);
        expect_same(before, host_holdings::now(), "init and tear-down");
        return failures;
    };
    const int plain = refuse_in_turn(0);
    const int preallocating = refuse_in_turn(1);
    EXPECT_GT(preallocating, plain) << "the bitmap's blocks are among the pages refused";
}

// Writes append runs at a cursor going round the ring; trims and overwrites clear pieces of live
// runs. The valid bits and every LEB's count must match a plain model of which packets hold data.
TEST_F(VbmTest, ValidCountsFollowRandomWritesAndTrimsByPosition) {
    for (const qtx_log_format &f : {small_format(), cache_format()}) {
        SCOPED_TRACE(f.cache ? "cache format" : "plain");
        ASSERT_NO_FATAL_FAILURE(ring(f));
        const u16 ring_lebs[] = {2, 3, 4, 5};
        std::map<qtx_log_position, bool> live;  // the model: position -> holds data
        std::vector<std::pair<qtx_log_position, u32>> runs;
        std::mt19937 rng(21 + f.cache);
        qtx_log_position cursor = at(2, 0);
        const u64 ring_packets = 4ull * d_;
        u64 written = 0;
        for (int step = 0; step < 400 && cursor != QTX_LOG_POSITION_NONE; step++) {
            if (runs.empty() || rng() % 3) {
                const u32 n = (u32)std::min<u64>(1 + rng() % (d_ + d_ / 2), ring_packets - written);
                ASSERT_EQ(update_at(QTX_VBM_SET, cursor, n), 0);
                for (u32 i = 0; i < n; i++) live[qtx_log_position_advance(log(), cursor, i)] = true;
                runs.emplace_back(cursor, n);
                written += n;
                cursor = qtx_log_position_advance(log(), cursor, n);
            } else {
                auto &r = runs[rng() % runs.size()];
                const u32 skip = rng() % r.second;
                const u32 n = 1 + rng() % (r.second - skip);
                const qtx_log_position from = qtx_log_position_advance(log(), r.first, skip);
                bool all_live = true;
                for (u32 i = 0; i < n; i++) all_live &= live[qtx_log_position_advance(log(), from, i)];
                if (!all_live) continue;  // the map clears only what still holds its data
                ASSERT_EQ(update_at(QTX_VBM_CLEAR, from, n), 0);
                for (u32 i = 0; i < n; i++) live[qtx_log_position_advance(log(), from, i)] = false;
            }
        }
        EXPECT_EQ(cursor, QTX_LOG_POSITION_NONE) << "the workload fills the ring";
        u64 total = 0;
        for (u16 l : ring_lebs) {
            u32 expect = 0;
            for (u32 p = 0; p < d_; p++) {
                const bool v = live[at(l, p)];
                expect += v;
                ASSERT_EQ(qtx_vbm_test_bit(log(), l, p), v ? 1 : 0) << "LEB " << l << " packet " << p;
            }
            EXPECT_EQ(valid(l), expect) << "LEB " << l;
            total += valid(l);
        }
        EXPECT_GT(total, 0u);
        EXPECT_LT(total, ring_packets);
        before_teardown();
        drop_log();
    }
}

TEST_F(VbmTest, RunsStayInTheirLebOrGoOnAtPacketZeroOfTheNextRingLeb) {
    ASSERT_NO_FATAL_FAILURE(ring());
    const u32 d = d_;
    struct run {
        u16 leb;
        u32 packet, n;
        u32 valid2, valid3, valid4, valid5;
    };
    const run table[] = {
        {2, d - 3, 3, 3, 0, 0, 0},              // ends on the LEB's last packet: only LEB 2
        {3, d - 2, 5, 0, 2, 3, 0},              // crosses into LEB 4 at its packet 0
        {2, 0, 2 * d + 1, d, d, 1, 0},          // covers LEBs 2 and 3 and one packet of 4
        {5, d - 1, 4, 0, 0, 0, 1},              // the tail has no next LEB: what fits is set
    };
    for (const run &r : table) {
        SCOPED_TRACE(testing::Message() << "LEB " << r.leb << " packet " << r.packet << " n " << r.n);
        ASSERT_EQ(qtx_vbm_set_bits(log(), r.leb, r.packet, r.n), 0);
        EXPECT_EQ(valid(2), r.valid2);
        EXPECT_EQ(valid(3), r.valid3);
        EXPECT_EQ(valid(4), r.valid4);
        EXPECT_EQ(valid(5), r.valid5);
        ASSERT_EQ(qtx_vbm_clear_bits(log(), r.leb, r.packet, r.n), 0);
        for (u16 l : {2, 3, 4, 5}) EXPECT_EQ(valid(l), 0u);
        EXPECT_EQ(qtx_sparse_bitmap_find_next(log()->valid_bits, 0, qtx_sparse_bitmap_bits(log()->valid_bits)),
                  qtx_sparse_bitmap_bits(log()->valid_bits))
            << "every bit cleared again";
    }
}

TEST_F(VbmTest, RunsOfValidPacketsAreFoundInsideTheirLeb) {
    ASSERT_NO_FATAL_FAILURE(ring());
    ASSERT_GT(d_, 40u);
    ASSERT_EQ(qtx_vbm_add_valid_run(log(), 3, 5, 4), 0);
    ASSERT_EQ(qtx_vbm_set_bits(log(), 3, 20, 10), 0);
    EXPECT_EQ(valid(3), 14u);
    EXPECT_EQ(qtx_vbm_add_valid_run(log(), 3, d_ - 2, 3), -ERANGE) << "one LEB only";
    EXPECT_EQ(valid(3), 14u);
    EXPECT_EQ(valid(4), 0u);
    struct find {
        u16 leb;
        u32 from, end, max;
        u32 at, run;
    };
    const find table[] = {
        {3, 0, d_, 100, 5, 4},
        {3, 6, d_, 100, 6, 3},
        {3, 9, d_, 100, 20, 10},
        {3, 9, d_, 1, 20, 1},       // max below 2 is the answer once a valid packet is found
        {3, 9, d_, 0, 20, 0},
        {3, 0, 7, 100, 5, 2},       // cut at end
        {3, 22, d_, 3, 22, 3},      // cut at max
        {3, 20, d_ + 50, 100, 20, 10},  // an end past the LEB is the LEB's end
        {3, 30, d_, 100, 30, 0},    // nothing valid after
        {3, 9, 15, 100, 9, 0},      // nothing valid before end
        {3, d_, d_ + 5, 100, d_, 0},
        {4, 0, d_, 100, 0, 0},
        {0, 0, d_, 100, 0, 0},      // no LEB of a log
        {999, 0, d_, 100, 0, 0},
    };
    for (const find &f : table) {
        SCOPED_TRACE(testing::Message() << "LEB " << f.leb << " from " << f.from << " end " << f.end << " max " << f.max);
        u32 p = f.from;
        EXPECT_EQ(qtx_vbm_find_run(log(), f.leb, &p, f.end, f.max), f.run);
        EXPECT_EQ(p, f.at);
    }
    // Block 0 of LEB 3 is the cache block the array uses as its leaf.
    u32 *w = nullptr;
    ASSERT_EQ(qtx_vbm_word_ptr(log(), 3, 0, &w), 0);
    qtx_mblk *b = nullptr;
    ASSERT_EQ(qtx_mblk_alloc(&b, log(), QTX_MBLK_CAT_VBM, QTX_MBLK_VBM_LEAVES + 3ull * vbm()->blocks_per_leb,
                             QTX_MBLK_LOOKUP),
              0);
    EXPECT_EQ(reinterpret_cast<u8 *>(w), qtx_mblk_data(b));
    qtx_mblk_put(log(), b);
    EXPECT_EQ(w[0], 0x1E0u | 0x3FF00000u);  // packets 5-8 and 20-29
    EXPECT_EQ(qtx_vbm_word_ptr(log(), 3, vbm()->blocks_per_leb, &w), -ERANGE);
    EXPECT_EQ(qtx_vbm_word_ptr(log(), (u16)chan()->geom.num_erase_blocks, 0, &w), -ERANGE);
}

TEST_F(VbmTest, APositionFromBadMediaWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(ring());
    ASSERT_EQ(qtx_vbm_set_bits(log(), 3, 1, 2), 0);
    const std::vector<u8> bits_before = bitmap_bytes();
    const u32 lebs = chan()->geom.num_erase_blocks;
    const u64 stride = log()->stride;
    const qtx_log_position bad[] = {
        0,
        15,                                   // below the first position
        at(3, d_),                            // the slot past a LEB's last packet
        at(3, d_) + 1000 * stride,            // far past the channel's LEBs
        at(0, 0) + (u64)lebs * stride,        // the first LEB past the channel
        at(0, 3) + 65536ull * stride,         // would wrap onto LEB 0 in 16 bits
        at(4, 5) + 65536ull * stride,         // would wrap onto LEB 4, a LEB of the ring
        at(0, 0),                             // LEB 0 is no LEB of a log
    };
    for (qtx_log_position pos : bad) {
        SCOPED_TRACE(testing::Message() << "position " << pos);
        for (int mode : {QTX_VBM_SET, QTX_VBM_CLEAR}) EXPECT_EQ(update_at(mode, pos, 1), -ERANGE);
    }
    // LEB numbers that reach the update directly.
    EXPECT_EQ(qtx_vbm_set_bits(log(), (u16)lebs, 0, 1), -ERANGE);
    EXPECT_EQ(qtx_vbm_set_bits(log(), QTX_LEB_NONE, 0, 1), -ERANGE);
    EXPECT_EQ(qtx_vbm_clear_bits(log(), 4, d_, 1), -ERANGE);
    EXPECT_EQ(qtx_vbm_test_bit(log(), (u16)lebs, 0), -ERANGE);
    EXPECT_EQ(qtx_vbm_test_bit(log(), 3, d_), -ERANGE);
    EXPECT_EQ(bitmap_bytes(), bits_before);
    EXPECT_EQ(valid(3), 2u);
    for (u16 l : {0, 2, 4, 5}) EXPECT_EQ(valid(l), 0u);
    EXPECT_EQ(failure_.calls.load(), 0);
}

TEST_F(VbmTest, ALebLeavingTheRingKeepsNoBitsOrCounts) {
    ASSERT_NO_FATAL_FAILURE(ring(cache_format()));
    ASSERT_EQ(qtx_vbm_set_bits(log(), 2, 0, d_ + 2), 0);  // into LEB 3
    ASSERT_EQ(qtx_ebcount_update(log(), 2, 0, 4, QTX_EBCOUNT_KIND_WRITE), 0);
    leb(2).valid_at_close = d_;
    ASSERT_NE(qtx_ebcount_hist_sum(qtx_ebcount_leb_digest(log(), 2), 0, 0), 0u);
    ASSERT_EQ(qtx_log_unlink_leb(log(), 2), 0);
    EXPECT_EQ(valid(2), 0u);
    EXPECT_EQ(leb(2).valid_at_close, 0u);
    EXPECT_EQ(qtx_ebcount_hist_sum(qtx_ebcount_leb_digest(log(), 2), 0, 0), 0u);
    for (u32 p = 0; p < d_; p++) ASSERT_EQ(qtx_sparse_bitmap_test(log()->valid_bits, 2 * vbm()->bit_stride + p), 0);
    EXPECT_EQ(valid(3), 2u) << "the next LEB keeps its own";
    EXPECT_EQ(qtx_vbm_test_bit(log(), 3, 1), 1);
}

TEST_F(VbmTest, TheAppendSwitchKeepsTheClosedLebsCount) {
    ASSERT_NO_FATAL_FAILURE(ring());
    // The model's board keeps no erase-block map, so LEB 0 counts as mapped and erased; taken off
    // the erased list here, since it is never a LEB of a log.
    nexora_spin_lock(&log()->leb_lock);
    if (log()->erased_head == 0) qtx_log_alloc_erased_leb(log());
    nexora_spin_unlock(&log()->leb_lock);
    ASSERT_EQ(qtx_vbm_set_bits(log(), 5, 0, 3), 0);
    u16 opened = 0;
    ASSERT_EQ(advance(&opened), 0);
    EXPECT_EQ(leb(5).valid_at_close, 3u);
    ASSERT_EQ(qtx_vbm_clear_bits(log(), 5, 0, 1), 0);
    EXPECT_EQ(valid(5), 2u);
    EXPECT_EQ(leb(5).valid_at_close, 3u);
    // The opened LEB is in the ring: a run from the old tail goes on into it.
    ASSERT_EQ(qtx_vbm_set_bits(log(), 5, d_ - 1, 3), 0);
    EXPECT_EQ(valid(opened), 2u);
}

// What each LEB's record holds, set in the LEB and its EB-info entry.
void fill_leb(qtx_log *log, u16 l) {
    qtx_leb &x = log->lebs[l];
    __atomic_store_n(&x.valid, 100u + l, __ATOMIC_SEQ_CST);
    x.valid_at_close = l % 2 ? 50u : 300u + l;
    x.note_pos = 0x1000 + l;
    x.vbm_note.persisted_pos = 0xABCD0000ull + l;
    x.vbm_note.prepared_pos = 0;
    qtx_eb_info *ei = qtx_chan_eb_info(log->channel, l);
    ei->erase_count = 7 + l;
    ei->write_time = 1700000000u + l;
    ei->word_a = 0x5A5A0000u + l;
    for (u32 b = 0; b < 8; b++) ei->read_count[b] = 10 * l + b;
    if (log->format.cache) {
        u64 *d = qtx_ebcount_leb_digest(log, l);
        for (u32 s = 0; s < 16; s++) d[s] = l * 16 + s;
    }
}

void clear_leb(qtx_log *log, u16 l) {
    qtx_leb &x = log->lebs[l];
    __atomic_store_n(&x.valid, 0u, __ATOMIC_SEQ_CST);
    x.valid_at_close = 0;
    x.note_pos = ~0ull;
    x.vbm_note.persisted_pos = x.vbm_note.prepared_pos = 0;
    qtx_eb_info *ei = qtx_chan_eb_info(log->channel, l);
    ei->erase_count = ei->write_time = ei->word_a = 0;
    for (u32 b = 0; b < 8; b++) ei->read_count[b] = 0;
    std::memset(x.digest, 0, sizeof x.digest);
}

TEST_F(VbmTest, RecordsAreSavedAndLoadedByteForByte) {
    for (const qtx_log_format &f : {small_format(), cache_format()}) {
        SCOPED_TRACE(f.cache ? "cache format" : "plain");
        ASSERT_NO_FATAL_FAILURE(start(f));
        const u16 first = log()->first_leb, last = (u16)(first + log()->leb_count - 1);
        for (u32 l = first; l <= last; l++) fill_leb(log(), (u16)l);
        ASSERT_EQ(qtx_vbm_save_leb_info(vbm()), 0);

        // LEB 3's record as the table lays it out, little-endian.
        const std::vector<u8> rec = record_bytes(3);
        ASSERT_EQ(rec.size(), f.cache ? 200u : 72u);
        auto u32_at = [&](size_t o) { return u32(rec[o]) | u32(rec[o + 1]) << 8 | u32(rec[o + 2]) << 16 | u32(rec[o + 3]) << 24; };
        auto u64_at = [&](size_t o) { return u64(u32_at(o)) | u64(u32_at(o + 4)) << 32; };
        EXPECT_EQ(rec[0], 0xEE);
        EXPECT_EQ(rec[3], 0x43);
        EXPECT_EQ(u32_at(0), 0x43C0FFEEu);
        EXPECT_EQ(u32_at(4), 103u) << "the larger of the count and the count at close";
        EXPECT_EQ(u32_at(8), 103u);
        EXPECT_EQ(u32_at(12), 10u);
        EXPECT_EQ(u32_at(16), 1700000003u);
        EXPECT_EQ(u32_at(20), 0x5A5A0003u);
        EXPECT_EQ(u64_at(24), 0x1003u);
        EXPECT_EQ(u64_at(32), 0xABCD0003ull);
        for (u32 b = 0; b < 8; b++) EXPECT_EQ(u32_at(40 + 4 * b), 30 + b);
        if (f.cache) {
            for (u32 s = 0; s < 16; s++) EXPECT_EQ(u64_at(72 + 8 * s), 48u + s);
        }
        const std::vector<u8> rec4 = record_bytes(4);
        EXPECT_EQ(rec4[4] | rec4[5] << 8, 304) << "the count at close when it is larger";

        std::vector<std::vector<u8>> saved;
        for (u32 l = first; l <= last; l++) saved.push_back(record_bytes((u16)l));
        for (u32 l = first; l <= last; l++) clear_leb(log(), (u16)l);
        u64 hist_before[16];
        std::memcpy(hist_before, log()->digest_histogram, sizeof hist_before);

        ASSERT_EQ(qtx_vbm_load_leb_info(vbm()), 0);
        EXPECT_EQ(valid(3), 103u);
        EXPECT_EQ(leb(4).valid_at_close, 304u);
        EXPECT_EQ(leb(3).vbm_note.prepared_pos, 0xABCD0003ull) << "both note fields";
        EXPECT_EQ(qtx_chan_eb_info(chan(), 3)->read_count[7], 37u);
        if (f.cache) {
            u64 added = 0;
            for (u32 l = first; l <= last; l++) added += qtx_ebcount_hist_sum(qtx_ebcount_leb_digest(log(), (u16)l), 0, 0);
            u64 grown = 0;
            for (u32 s = 0; s < 16; s++) grown += log()->digest_histogram[s] - hist_before[s];
            EXPECT_EQ(grown, added) << "the loaded digests join the log's";
        }
        // Saved again, every record comes out as it went in.
        ASSERT_EQ(qtx_vbm_save_leb_info(vbm()), 0);
        for (u32 l = first; l <= last; l++) EXPECT_EQ(record_bytes((u16)l), saved[l - first]) << "LEB " << l;
        EXPECT_EQ(failure_.calls.load(), 0);
        drop_log();
    }
}

TEST_F(VbmTest, ABadRecordFailsTheLoadBeforeAnyLebIsRestored) {
    ASSERT_NO_FATAL_FAILURE(start());
    const u16 first = log()->first_leb, last = (u16)(first + log()->leb_count - 1);
    ASSERT_LT(first + 4, last);
    for (u32 l = first; l <= last; l++) fill_leb(log(), (u16)l);
    ASSERT_EQ(qtx_vbm_save_leb_info(vbm()), 0);
    for (u32 l = first; l <= last; l++) clear_leb(log(), (u16)l);
    const u16 bad = (u16)(first + 3);
    u8 *r = record_in_cache(bad);
    ASSERT_NE(r, nullptr);
    r[1] ^= 0x01;
    EXPECT_EQ(qtx_vbm_load_leb_info(vbm()), -5);
    for (u32 l = first; l <= last; l++) {
        SCOPED_TRACE(testing::Message() << "LEB " << l);
        EXPECT_EQ(valid((u16)l), 0u);
        EXPECT_EQ(leb((u16)l).note_pos, ~0ull);
        EXPECT_EQ(qtx_chan_eb_info(chan(), (u16)l)->read_count[0], 0u) << "no counter added twice by a retry";
    }
    // Mended, the same blocks load.
    r[1] ^= 0x01;
    ASSERT_EQ(qtx_vbm_load_leb_info(vbm()), 0);
    EXPECT_EQ(valid(bad), 100u + bad);

    // A block that is not there at all.
    for (u32 l = first; l <= last; l++) clear_leb(log(), (u16)l);
    u64 address = 0;
    u32 offset = 0;
    qtx_vbm_leb_info_addr(vbm(), last, &address, &offset);
    ASSERT_EQ(qtx_mblk_evict_key(log(), address), 0);
    EXPECT_EQ(qtx_vbm_load_leb_info(vbm()), 1);
    EXPECT_EQ(valid(first), 0u);
}

}  // namespace
