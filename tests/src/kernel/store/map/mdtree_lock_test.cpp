// The forward map's semaphore between threads: walks running beside adds see each add whole, also
// the walks whose caller took the semaphore itself.
#include <atomic>

#include "mdtree_fixture.h"
#include "support/kthread.h"

namespace {

using namespace mdtreetest;

TEST_F(MdtreeTest, WalksBesideAddsSeeEachAddWhole) {
    ASSERT_NE(make(k32 + 10000), nullptr);
    // Across 2^32: four chunks in two trees for each add.
    constexpr u64 kFirst = k32 - 96, kCount = 192;
    ASSERT_EQ(qtx_mdtree_add_range(map, kFirst, kCount, pos(kRing[0], 0), nullptr, nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> walks[2] = {0, 0};
    auto reader = [&](u32 flags, std::atomic<int> &done) {
        while (!stop.load()) {
            recording r;
            if (flags & QTX_MDTREE_WALK_HELD) nexora_rwsem_down_read(&map->sem);
            if (qtx_mdtree_for_each_range(map, kFirst, kCount, &kRecordAll, &r, flags)) failures++;
            u64 covered = 0;
            for (const run &x : r.runs) {
                // One add's packets follow each other from its first sector on.
                if (!x.data || x.position != r.runs[0].position + (x.first - kFirst)) failures++;
                covered += x.count;
            }
            if (covered != kCount) failures++;
            done++;
        }
    };
    {
        qtxtest::KThread plain([&] { reader(0, walks[0]); }, "qtx-walk");
        qtxtest::KThread held([&] { reader(QTX_MDTREE_WALK_HELD | QTX_MDTREE_WALK_MERGE, walks[1]); }, "qtx-walk-held");
        qtxtest::KThread writer(
            [&] {
                // Adds go on until each reader has walked beside them a while.
                for (u32 i = 0; i < 300 || walks[0].load() < 100 || walks[1].load() < 100; i++)
                    if (qtx_mdtree_add_range(map, kFirst, kCount, pos(kRing[i % 2], (i * 7) % 500), nullptr, nullptr))
                        failures++;
                stop = true;
            },
            "qtx-add");
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(walks[0].load(), 100);
    EXPECT_GE(walks[1].load(), 100);
    EXPECT_TRUE(sem_free());
    EXPECT_EQ(qtx_mdtree_sum_subtrees(map), kCount);
    EXPECT_EQ(qtx_mdtree_leaf_entries(map), 4u);
}

}  // namespace
