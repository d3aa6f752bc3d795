// Range queries over a device's forward map, with the blocks written through the write path: the
// mapped runs of a range, blocks in use, one block's log address checked against the packet on
// the media, and the paged run listing through user copies.
#include <cstring>
#include <vector>

#include "ctl/hostctl.h"
#include "device_fixture.h"
#include "store/log/entries.h"
#include "store/map/rangeq.h"

namespace {

using namespace devicetest;

class RangeQueryTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_device());
    }
    // Writes blocks [first, first + count) in one request.
    void put(u64 first, u64 count) {
        dbuf data(count * sector());
        for (u64 i = 0; i < count; i++) fill_block(data.p + i * sector(), sector(), first + i, 1);
        ASSERT_EQ(write_blocks(first, count, data.p), 0);
    }

    // A mapped-runs request with room for `capacity` runs.
    struct map_request {
        explicit map_request(u32 capacity)
            : bytes(sizeof(qtx_range_map_request) + capacity * sizeof(qtx_range_run), 0) {
            req()->capacity = capacity;
            req()->vsu_handle = QTX_VSU_HANDLE_NONE;
        }
        qtx_range_map_request *req() { return reinterpret_cast<qtx_range_map_request *>(bytes.data()); }
        std::vector<u8> bytes;
    };
    int map_range(map_request &m, u64 first, u64 count) {
        m.req()->first = first;
        m.req()->count = count;
        return on_driver_thread([&] { return qtx_vsu_map_range(dev(), m.req()); });
    }

    // A listing record as user space keeps it.
    struct list_record {
        explicit list_record(u32 capacity, u32 flags, u64 first, u64 count)
            : bytes(sizeof(qtx_range_list_record) + (capacity ? capacity : 1) * sizeof(qtx_range_list_entry), 0) {
            rec()->capacity = capacity;
            rec()->flags = flags;
            rec()->first = first;
            rec()->count = count;
        }
        qtx_range_list_record *rec() { return reinterpret_cast<qtx_range_list_record *>(bytes.data()); }
        std::vector<u8> bytes;
    };
    int list(list_record &r, bool reset) {
        r.rec()->reset = reset;
        return on_driver_thread([&] { return qtx_range_list(dev(), r.rec()); });
    }
};

TEST_F(RangeQueryTest, MappedRunsAndBlocksInUse) {
    u64 inuse = 99;
    EXPECT_EQ(on_driver_thread([&] { return qtx_count_sectors_inuse(dev(), 0, 1000, &inuse); }), 0);
    EXPECT_EQ(inuse, 0u);

    // Three separate runs, and a fourth that touches the third.
    ASSERT_NO_FATAL_FAILURE(put(10, 5));
    ASSERT_NO_FATAL_FAILURE(put(40, 3));
    ASSERT_NO_FATAL_FAILURE(put(100, 8));
    ASSERT_NO_FATAL_FAILURE(put(108, 4));
    EXPECT_EQ(on_driver_thread([&] { return qtx_count_sectors_inuse(dev(), 0, 1000, &inuse); }), 0);
    EXPECT_EQ(inuse, 20u);
    EXPECT_EQ(on_driver_thread([&] { return qtx_count_sectors_inuse(dev(), 12, 30, &inuse); }), 0);
    EXPECT_EQ(inuse, 3u + 2u);

    map_request all(8);
    EXPECT_EQ(map_range(all, 0, 1000), 0);
    ASSERT_EQ(all.req()->result_count, 3u);  // the touching runs come back as one
    EXPECT_EQ(all.req()->overflow_count, 0u);
    const qtx_range_run want[] = {{10, 5}, {40, 3}, {100, 12}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(all.req()->runs[i].first, want[i].first) << i;
        EXPECT_EQ(all.req()->runs[i].count, want[i].count) << i;
    }

    map_request two(2);
    EXPECT_EQ(map_range(two, 0, 1000), 0);
    EXPECT_EQ(two.req()->result_count, 2u);
    EXPECT_EQ(two.req()->overflow_count, 1u);
    EXPECT_EQ(two.req()->runs[1].first, 40u);

    map_request none(1);
    EXPECT_EQ(map_range(none, 500, 100), 0);
    EXPECT_EQ(none.req()->result_count, 0u);

    // Entry 0 is written before anything is counted: no room, no walk.
    map_request zero(0);
    EXPECT_EQ(map_range(zero, 0, 1000), -EINVAL);
}

TEST_F(RangeQueryTest, OneBlocksLogAddressNamesItsPacket) {
    qtx_log_addr a{};
    EXPECT_EQ(on_driver_thread([&] { return qtx_lba_to_log_addr(dev(), 7, &a); }), -ENOENT);
    ASSERT_NO_FATAL_FAILURE(put(7, 3));
    qtx_log_addr first{}, third{};
    ASSERT_EQ(on_driver_thread([&] { return qtx_lba_to_log_addr(dev(), 7, &first); }), 0);
    ASSERT_EQ(on_driver_thread([&] { return qtx_lba_to_log_addr(dev(), 9, &third); }), 0);
    const qtx_log *l = dlog();
    EXPECT_GE(first.leb, l->first_leb);
    EXPECT_LT(first.leb, l->first_leb + l->leb_count);
    EXPECT_EQ(third.leb, first.leb);
    EXPECT_EQ(third.offset, first.offset + 2 * l->sizes.packet_size);
    EXPECT_EQ((first.offset - l->sizes.header_bytes) % l->sizes.packet_size, 0u);

    // The packet there carries the block: its header names the block, its data is the block's.
    const u32 p = l->sizes.packet_size, h = p - sector();
    dbuf b(p);
    ASSERT_EQ(on_driver_thread([&] { return qtx_ll_read_raw(chan(), qtx_log_addr{third.offset, third.leb, 0}, b.p, p, 0); }),
              0);
    EXPECT_EQ(b.p[0], 0x90);
    EXPECT_EQ(qtx_log_packet_address(b.p), 9u);
    std::vector<u8> want(sector());
    fill_block(want.data(), sector(), 9, 1);
    EXPECT_EQ(std::memcmp(b.p + h, want.data(), sector()), 0);

    // A map entry that names a LEB past the log is reported, not turned into an address.
    const u64 outside = u64{l->stride} * (l->first_leb + l->leb_count) + QTX_LOG_POSITION_BASE;
    qtx_invalidate_arg arg{};
    u64 delta = 0;
    ASSERT_EQ(on_driver_thread([&] { return qtx_mdtree_add_range(dev()->mdtree, 50, 1, outside, &delta, &arg); }), 0);
    EXPECT_EQ(on_driver_thread([&] { return qtx_lba_to_log_addr(dev(), 50, &a); }), -EINVAL);
    EXPECT_EQ(qtxtest::log_matching("LRBTree points to an erase block outside of log: " +
                                    std::to_string(l->first_leb + l->leb_count))
                  .size(),
              1u);
}

TEST_F(RangeQueryTest, ListingPagesThroughARangeAndKeepsItsCursor) {
    ASSERT_NO_FATAL_FAILURE(put(400, 50));
    list_record r(1, QTX_RANGE_LIST_MAPPED | QTX_RANGE_LIST_UNMAPPED | QTX_RANGE_LIST_MERGE, 0, 1000);
    ASSERT_EQ(list(r, true), 0);
    EXPECT_EQ(r.rec()->cursor, 0u);
    EXPECT_EQ(r.rec()->left, 1000u);

    struct page {
        u64 first, count;
        u8 mapped;
    };
    const page want[] = {{0, 400, 0}, {400, 50, 1}, {450, 550, 0}};
    for (const page &w : want) {
        ASSERT_EQ(list(r, false), 0);
        ASSERT_EQ(r.rec()->result_count, 1u);
        EXPECT_EQ(r.rec()->entries[0].first, w.first);
        EXPECT_EQ(r.rec()->entries[0].count, w.count);
        EXPECT_EQ(r.rec()->entries[0].mapped, w.mapped);
        EXPECT_EQ(r.rec()->cursor, w.first + w.count);
    }
    EXPECT_EQ(r.rec()->left, 0u);
    // Nothing left: an empty page and success.
    ASSERT_EQ(list(r, false), 0);
    EXPECT_EQ(r.rec()->result_count, 0u);

    // Only the mapped runs, several a page.
    ASSERT_NO_FATAL_FAILURE(put(600, 10));
    list_record m(4, QTX_RANGE_LIST_MAPPED, 0, 1000);
    ASSERT_EQ(list(m, true), 0);
    ASSERT_EQ(list(m, false), 0);
    EXPECT_EQ(m.rec()->left, 0u);
    u64 mapped = 0;
    for (u32 i = 0; i < m.rec()->result_count; i++) {
        EXPECT_EQ(m.rec()->entries[i].mapped, 1);
        mapped += m.rec()->entries[i].count;
    }
    EXPECT_EQ(mapped, 60u);
}

TEST_F(RangeQueryTest, ListingRefusalsCopyNothingBack) {
    struct refusal {
        u32 capacity, flags;
        bool reset;
        int rc;
    } const table[] = {
        {0, QTX_RANGE_LIST_MAPPED, true, -EINVAL},
        {101, QTX_RANGE_LIST_MAPPED, true, -EINVAL},
        {1, QTX_RANGE_LIST_MERGE, true, -EINVAL},
        {0, QTX_RANGE_LIST_MAPPED, false, -EINVAL},
        {101, QTX_RANGE_LIST_MAPPED, false, -EINVAL},
        {1, QTX_RANGE_LIST_MERGE, false, -EINVAL},
    };
    for (const refusal &t : table) {
        list_record r(t.capacity, t.flags, 0, 100);
        r.rec()->cursor = 5;
        r.rec()->left = 7;
        EXPECT_EQ(list(r, t.reset), t.rc) << t.capacity << "/" << t.flags << "/" << t.reset;
        EXPECT_EQ(r.rec()->cursor, 5u);
        EXPECT_EQ(r.rec()->left, 7u);
    }

    // A user copy that fails: -EFAULT, and the record as it was.
    list_record r(2, QTX_RANGE_LIST_UNMAPPED, 0, 100);
    r.rec()->cursor = 0;
    r.rec()->left = 100;
    hostctl::uaccess_fail(1);
    EXPECT_EQ(list(r, false), -EFAULT);
    hostctl::uaccess_fail(0);
    EXPECT_EQ(r.rec()->left, 100u);
    EXPECT_EQ(list(r, false), 0);
    EXPECT_EQ(r.rec()->left, 0u);
}

}  // namespace
