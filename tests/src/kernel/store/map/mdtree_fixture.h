// Forward-map tests: a log over a channel on the model with its metadata block cache, a map over
// it formatted at the test's LBA limit, and the walk recorders the tests compare with.
#pragma once
#include <vector>

#include "host/sema.h"
#include "metadata_fixture.h"
#include "qtx-lrbtree/lrbtree.h"
#include "qtx-lrbtree/path.h"
#include "store/log/log.h"
#include "store/map/mdtree.h"

namespace mdtreetest {

using namespace storetest;

constexpr u64 k32 = 1ull << 32;
constexpr u64 kSysFirst = QTX_MDTREE_SYS_FIRST;
constexpr u64 kSysEnd = QTX_MDTREE_SYS_END;
// The LEBs of the log's ring, in ring order.
constexpr u16 kRing[3] = {2, 6, 9};

struct run {
    bool data;
    u64 first, count, position;
    bool operator==(const run &o) const {
        return data == o.data && first == o.first && count == o.count && (!data || position == o.position);
    }
};

inline std::ostream &operator<<(std::ostream &os, const run &r) {
    return os << (r.data ? "data " : "empty ") << r.first << "+" << r.count << (r.data ? " @" : "")
              << (r.data ? std::to_string(r.position) : "");
}

// What a walk showed: its runs, and the entry copy of each data run (none in merge mode).
struct recording {
    std::vector<run> runs;
    std::vector<qtx_lrbtree_entry_copy> copies;
    std::vector<LRBTree *> leaves;  // the tree of each on_leaf call
};

inline int record_data(u64 f, u64 c, void *a, u64 p, qtx_lrbtree_entry_copy *copy) {
    auto *r = static_cast<recording *>(a);
    r->runs.push_back({true, f, c, p});
    r->copies.push_back(copy ? *copy : qtx_lrbtree_entry_copy{~0ull, ~0ull, 0, 0});
    return 0;
}
inline int record_empty(u64 f, u64 c, void *a) {
    static_cast<recording *>(a)->runs.push_back({false, f, c, 0});
    return 0;
}
inline void record_leaf(u64, u64, void *a, LRBTree *t, qtx_mblk *) { static_cast<recording *>(a)->leaves.push_back(t); }

inline const qtx_lrbtree_ops kRecordAll = {record_data, record_empty, record_leaf};
inline const qtx_lrbtree_ops kRecordData = {record_data, nullptr, nullptr};

class MdtreeTest : public MetadataTest {
  public:
    // Whether nobody holds the map's semaphore: a count is free to take (and is given back).
    bool sem_free() {
        if (host_sema_trydown(&map->sem)) return false;
        host_sema_up(&map->sem);
        return true;
    }

  protected:
    void SetUp() override {
        MetadataTest::SetUp();
        start();
        ASSERT_EQ(qtx_lrbtree_init_tables(), 0);
        lg = log();
        // Positions advance along the ring from one LEB to the next.
        ASSERT_EQ(write_openers({kRing[0], kRing[1], kRing[2]}), 0);
        ASSERT_EQ(attach_ring(), 0);
        ASSERT_EQ(lg->ring_count, 3u);
        // Write orders by LEB for the conditional trims.
        for (u32 l = 0; l < lg->leb_count; l++) {
            lg->lebs[lg->first_leb + l].sequence = 100 + l;
            ASSERT_GT(qtx_log_leb_packets(lg, (u16)(lg->first_leb + l)), 256u);
        }
    }
    void before_teardown() override { qtx_mdtree_destroy(&map); }

    // A formatted map of the LBA limit whose invalidate callback is the test's.
    qtx_mdtree *make(u64 lba_limit, u64 capacity = 4096) {
        qtx_mdtree_destroy(&map);
        EXPECT_EQ(qtx_mdtree_create(&map, lg, capacity, lba_limit), 0);
        if (!map) return nullptr;
        EXPECT_EQ(qtx_mdtree_format(map), 0);
        qtx_mdtree_set_invalidate(map, invalidated, this);
        return map;
    }
    virtual void on_invalidate(u64, u64, u32) {}
    static int invalidated(LRBTree *, void *data, u64 sector, u64 position, u32 length, void *arg) {
        static_cast<MdtreeTest *>(data)->on_invalidate(sector, position, length);
        return arg ? *static_cast<int *>(arg) : 0;
    }

    u64 pos(u16 leb, u32 packet) const { return qtx_log_position_make(lg, leb, packet); }
    u32 packets(u16 leb) const { return qtx_log_leb_packets(lg, leb); }

    recording walk(u64 first, u64 count, u32 flags = 0, int *rc_out = nullptr,
                   const qtx_lrbtree_ops *ops = &kRecordAll) {
        recording r;
        const int rc = qtx_mdtree_for_each_range(map, first, count, ops, &r, flags);
        if (rc_out) *rc_out = rc;
        else EXPECT_EQ(rc, 0);
        return r;
    }

    qtx_log *lg = nullptr;
    qtx_mdtree *map = nullptr;
};

}  // namespace mdtreetest
