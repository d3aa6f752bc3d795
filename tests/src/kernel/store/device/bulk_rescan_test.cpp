// The rescan's bulk recording on the model board: whether the runs go through the reverse map,
// the reverse sort, a reverse sort that fills during the scan, or straight into the forward map,
// an unclean stop gives the same forward map and the same data.
#include <random>

#include "rescan_fixture.h"
#include "store/recover/rsort.h"

namespace {

using namespace storetest;

class BulkRescanTest : public RescanTest {
  protected:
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

    // Every mapped packet is valid and nothing else is but the store's own sectors.
    void expect_valid_matches(const sector_map &m) {
        qtx_log *l = &device()->log;
        for (auto &[lba, pos] : m) {
            u16 leb = 0;
            u32 packet = 0;
            ASSERT_EQ(qtx_vbm_position_split(l, pos, &leb, &packet), 0);
            EXPECT_EQ(qtx_vbm_test_bit(l, leb, packet), 1) << "LBA " << lba;
        }
        EXPECT_EQ(valid_packets(), m.size() + own_mapped());
    }

    // The rescan of the attached device's log run again from an empty map, its runs recorded in
    // a reverse sort with room for only `room` more entries, which fills during the scan and goes
    // on into the forward map. The smallest sort holds tens of thousands of entries, more than the
    // model board's log has runs: trims of sectors past the capacity, older than every packet,
    // take up the rest of it first.
    int rescan_with_small_sort(u32 room) {
        return rescan_from_empty(
            [&](qtx_device *d, qtx_log *l) {
                int rc = qtx_rsort_create(&l->rsort, 0, l, d);
                if (rc) return rc;
                l->rsort_active = 1;
                for (u32 i = 0; i + room + 2 < QTX_RSORT_CHUNK; i++)
                    if ((rc = qtx_rsort_append(l->rsort, 1000000 + 2 * i, 1, l->head, 0))) return rc;
                return 0;
            },
            [](qtx_log_scan_cursor *cursor, qtx_log *l) {
                return qtx_log_scan_log(cursor, qtx_log_addr_make(l->head, l->sizes.header_bytes),
                                        qtx_log_addr_make(QTX_LEB_NONE, 0), 0);
            },
            [&](qtx_device *d, qtx_log *l, int rc) {
                filled_ = !l->rsort_active;
                const int built = qtx_scan_finish_bulk(d);
                return rc < 0 ? rc : built;
            });
    }

    bool filled_ = false;
};

TEST_F(BulkRescanTest, EveryRecordingPathGivesTheSameMapAndData) {
    for (u32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("image " + std::to_string(seed));
        if (board_ && device()) {
            ASSERT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        ASSERT_NO_FATAL_FAILURE(write_random_image(seed));
        sector_map reference;
        std::map<u64, std::vector<u8>> data;
        for (const recording_path &m : kRecordingPaths) {
            SCOPED_TRACE(m.name);
            ASSERT_NO_FATAL_FAILURE(reattach_through(m));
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
