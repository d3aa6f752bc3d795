// The rescan's bulk recording on the model board: whether the runs go through the reverse map,
// the reverse sort, a reverse sort that fills during the scan, or straight into the forward map,
// an unclean stop gives the same forward map and the same data.
#include <random>

#include "attach_fixture.h"
#include "devkit/params.h"
#include "store/device/internal.h"
#include "store/log/reader.h"
#include "store/log/scan.h"
#include "store/recover/rescan.h"
#include "store/recover/rsort.h"
#include "store/validity/bitarray.h"

namespace {

using namespace storetest;

using sector_map = std::map<u64, u64>;  // LBA -> log position

class BulkRescanTest : public FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        saved_rmap_ = rmap_memory_limit_MiB;
        saved_rsort_ = rsort_memory_limit_MiB;
    }
    void TearDown() override {
        rmap_memory_limit_MiB = saved_rmap_;
        rsort_memory_limit_MiB = saved_rsort_;
        FormattedTest::TearDown();
    }

    // A written log of random runs and overwrites inside the format's capacity, a few of them
    // as long as most of a LEB, so that runs cross from one LEB into the next; the board is then
    // powered off and on without a detach.
    void write_random_image(u32 seed) {
        if (board_) LogImageTest::power_off();
        newest.clear();
        start_writing();
        std::mt19937 rng(seed);
        const u32 D = log()->data_packets;
        const u64 capacity = small_format().capacity;
        std::vector<std::pair<u64, u32>> runs;
        for (int i = 0; i < 40; i++) {
            const u32 n = i % 13 == 5 ? D / 2 + rng() % (D / 2) : 1 + rng() % 24;
            runs.push_back({rng() % (capacity - n), n});
        }
        write_runs(runs);
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        finish_image();
    }

    // The bytes of every sector the image wrote, read through the device.
    std::map<u64, std::vector<u8>> read_all() {
        std::map<u64, std::vector<u8>> out;
        qtx_device *d = device();
        dbuf b(kSector);
        for (auto &[lba, at] : newest) {
            EXPECT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(d, lba, 1, b.p); }), 0) << "LBA " << lba;
            out[lba] = std::vector<u8>(b.p, b.p + kSector);
        }
        return out;
    }

    // Every mapped sector of the device and its position.
    sector_map map_of() {
        sector_map m;
        qtx_lrbtree_ops ops{};
        ops.on_data_range = [](u64 first, u64 count, void *arg, u64 position, qtx_lrbtree_entry_copy *) {
            auto *x = static_cast<sector_map *>(arg);
            for (u64 k = 0; k < count; k++) (*x)[first + k] = position + k;
            return 0;
        };
        EXPECT_EQ(qtx_mdtree_for_each_range(device()->mdtree, 0, device()->block_count, &ops, &m, 0), 0);
        return m;
    }

    // Every mapped packet is valid and nothing else is but the store's own sectors.
    void expect_valid_matches(const sector_map &m) {
        qtx_log *l = &device()->log;
        for (auto &[lba, pos] : m) {
            u16 leb = 0;
            u32 packet = 0;
            ASSERT_EQ(qtx_vbm_position_split(l, pos, &leb, &packet), 0);
            EXPECT_EQ(qtx_vbm_test_bit(l, leb, packet), 1) << "LBA " << lba;
        }
        u64 valid = 0;
        for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++) valid += l->lebs[i].valid;
        EXPECT_EQ(valid, m.size() + own_mapped());
    }

    // The rescan of the attached device's log run again from an empty map, its runs recorded in
    // a reverse sort with room for only `room` more entries, which fills during the scan and goes
    // on into the forward map. The smallest sort holds tens of thousands of entries, more than the
    // model board's log has runs: trims of sectors past the capacity, older than every packet,
    // take up the rest of it first.
    int rescan_with_small_sort(u32 room) {
        qtx_device *d = device();
        return on_driver_thread([&] {
            qtx_log *l = &d->log;
            int rc = qtx_dev::remake_map(d);
            if (rc || (rc = qtx_mdtree_format(d->mdtree))) return rc;
            qtx_sparse_bitmap_destroy(&l->valid_bits);
            for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++) l->lebs[i].valid = 0;
            if ((rc = qtx_vbm_reset_all(l->vbm)) || (rc = qtx_vbm_create_bitmap(l))) return rc;
            if ((rc = qtx_rsort_create(&l->rsort, 0, l, d))) return rc;
            l->rsort_active = 1;
            for (u32 i = 0; i + room + 2 < QTX_RSORT_CHUNK; i++)
                if ((rc = qtx_rsort_append(l->rsort, 1000000 + 2 * i, 1, l->head, 0))) return rc;
            qtx_logf reader{};
            if ((rc = qtx_logf_init(&reader, l))) return rc;
            // The scan runs only while the log is scanning, as it is during an attach; nothing else
            // touches the idle device meanwhile.
            const u32 state = __atomic_exchange_n(&l->state.state, (u32)QTX_LOG_SCANNING, __ATOMIC_SEQ_CST);
            qtx_log_scan_cursor cursor{};
            qtx_log_scan_cursor_init(&cursor, &reader, &qtx_rescan_callbacks);
            cursor.context = d;
            rc = qtx_log_scan_log(&cursor, qtx_log_addr_make(l->head, l->sizes.header_bytes),
                                  qtx_log_addr_make(QTX_LEB_NONE, 0), 0);
            qtx_logf_free(&reader);
            __atomic_store_n(&l->state.state, state, __ATOMIC_SEQ_CST);
            filled_ = !l->rsort_active;
            const int built = qtx_scan_finish_bulk(d);
            return rc < 0 ? rc : built;
        });
    }

    bool filled_ = false;

  private:
    int saved_rmap_ = 0, saved_rsort_ = 0;
};

TEST_F(BulkRescanTest, EveryRecordingPathGivesTheSameMapAndData) {
    struct mode {
        const char *what;
        int rmap_mib, rsort_mib;
    };
    const mode modes[] = {
        {"forward map only", 0, 0},
        {"reverse map", 3100, 0},
        // The reverse map's limit too low for the map: the sort is chosen.
        {"reverse sort", 1, 1},
    };
    for (u32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("image " + std::to_string(seed));
        if (board_ && device()) {
            ASSERT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        ASSERT_NO_FATAL_FAILURE(write_random_image(seed));
        sector_map reference;
        std::map<u64, std::vector<u8>> data;
        for (const mode &m : modes) {
            SCOPED_TRACE(m.what);
            if (device()) power_cut();
            rmap_memory_limit_MiB = m.rmap_mib;
            rsort_memory_limit_MiB = m.rsort_mib;
            hostctl::log_clear();
            ASSERT_EQ(attach(), 0);
            EXPECT_EQ(log_matching("Successfully reattached after unclean shutdown").size(), 1u);
            EXPECT_TRUE(log_matching("Failed to setup rsort").empty());
            EXPECT_EQ(device()->log.rmap, nullptr);
            EXPECT_EQ(device()->log.rsort, nullptr);
            expect_map_matches();
            const sector_map got = map_of();
            const auto bytes = read_all();
            if (reference.empty()) {
                reference = got;
                data = bytes;
            } else {
                EXPECT_TRUE(got == reference) << "the forward map differs";
                EXPECT_TRUE(bytes == data) << "the data differs";
            }
            expect_valid_matches(got);
        }
        ASSERT_EQ(reference.size(), newest.size());

        // The sort filled after a few runs: the rest of the scan records into the forward map.
        for (u32 room : {seed * 7}) {
            SCOPED_TRACE("room for " + std::to_string(room));
            ASSERT_EQ(rescan_with_small_sort(room), 0);
            EXPECT_TRUE(filled_);
            EXPECT_EQ(device()->log.rsort, nullptr);
            EXPECT_TRUE(map_of() == reference) << "the forward map differs";
            EXPECT_TRUE(read_all() == data) << "the data differs";
            expect_valid_matches(reference);
        }
    }
}

}  // namespace
