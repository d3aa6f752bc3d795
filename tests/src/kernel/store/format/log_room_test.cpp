// A capacity the log cannot hold with its reserves is refused before anything reaches the media:
// the host could otherwise fill the log until no LEB could be groomed, and every writer would
// wait for ever. At the edge the largest capacity accepted takes random overwrites and grooming.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "attach_fixture.h"
#include "store/format/format.h"

namespace {

using namespace storetest;

class LogRoomTest : public FormattedTest {};

TEST_F(LogRoomTest, ACapacityBeyondWhatTheLogHoldsIsRefusedAndTheMediaKeepTheirLog) {
    board_on();
    // The board allows far more than its log holds: the log's own limit is the one met.
    chan()->device->mfg_max_mb = 64;
    const u64 room = qtx_format_log_room(chan(), kSector);
    qtx_log_sizes z;
    qtx_log_compute_sizes(chan(), kSector, &z);
    ASSERT_GT(room, 1024u);
    ASSERT_LT(room, (u64)(chan()->geom.num_erase_blocks - 1) * qtx_log_data_packets(chan(), &z));

    // The largest capacity accepted: filled, then overwritten at random, with the groomer at work.
    ASSERT_EQ(format(room), 0);
    ASSERT_EQ(attach(), 0);
    constexpr u32 kRun = 16;
    for (u64 lba = 0; lba < room; lba += kRun) ASSERT_EQ(write(lba, (u32)std::min<u64>(kRun, room - lba), 1), 0);
    std::mt19937_64 rng(3);
    const u32 reclaimed = device()->log.reclaimed_count;
    for (u64 i = 0; i < room / kRun / 2; i++) {
        const u64 lba = rng() % (room / kRun) * kRun;
        ASSERT_EQ(write(lba, kRun, (u32)i + 2), 0) << "overwrite " << i;
    }
    EXPECT_GT(device()->log.reclaimed_count, reclaimed);
    expect_sectors();
    ASSERT_EQ(detach(), 0);

    struct edge {
        u64 sectors;
        const char *what;
    };
    const edge refused[] = {{room + 1, "one sector more"}, {room + room / 8, "an eighth more"},
                            {(u64)chan()->device->mfg_max_mb * 1000000 / kSector, "the board's maximum"}};
    for (const edge &e : refused) {
        SCOPED_TRACE(e.what);
        hostctl::log_clear();
        EXPECT_EQ(format(e.sectors), -ENOSPC);
        EXPECT_FALSE(qtxtest::log_matching("does not fit the log").empty());
        EXPECT_EQ(client_state(), (u32)QTX_CLIENT_DETACHED);
        // Nothing was written: the log and its data are there as they were.
        ASSERT_EQ(attach(), 0);
        expect_sectors();
        ASSERT_EQ(detach(), 0);
    }
}

}  // namespace
