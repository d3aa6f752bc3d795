// The groomer's write batches on the board's own geometry: LEBs of the part's full blocks, where
// the ring and the channel's largest append would allow batches of more packets than one request's
// scatter-gather list can carry. Each batch must fit the list: the copies go out, the LEB is
// reclaimed, and nothing fails to map.
#include <cstring>

#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "attach_fixture.h"
#include "channel/requests.h"
#include "store/map/rangeq.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;
using qtxtest::until;

class GroomBatchTest : public FormattedTest {
  protected:
    // The part's blocks whole, as a board without test geometry runs them.
    static constexpr u32 kFullLebPages = 128;
    void SetUp() override {
        FormattedTest::SetUp();
        nexora_channel *c = power_on(kFullLebPages);
        c->map_dirty = 0;
        c->device->mfg_default_mb = 2;
        c->device->mfg_max_mb = 4;
        start_kicker();
    }
    qtx_log *dlog() { return &device()->log; }
    u16 leb_of(u64 lba) {
        qtx_log_addr a{};
        EXPECT_EQ(on_driver_thread([&] { return qtx_lba_to_log_addr(device(), lba, &a); }), 0);
        return a.leb;
    }
};

TEST_F(GroomBatchTest, BatchesAtTheLargestAppendFitOneRequestAndTheLebIsReclaimed) {
    constexpr u64 kSectors = 6144;
    ASSERT_EQ(format(kSectors), 0);
    ASSERT_EQ(attach(), 0);
    qtx_groomer *g = qtx_gc_groomer(dlog()->gc, 0);
    ASSERT_NE(g, nullptr);
    nexora_channel *c = chan();
    const u32 p = dlog()->sizes.packet_size;
    // The geometry of the fault: the channel's largest append holds more packets than a batch
    // may have at most, and more than a request's list carries.
    const u32 vectors = c->req_pool->page_vecs;
    ASSERT_GE(c->geom.max_append_media / p, QTX_GROOMER_RUN_MAX);
    ASSERT_GT(u64{QTX_GROOMER_RUN_MAX} * p, u64{vectors} * QTX_PAGE_SIZE);
    // As long as a request carries, wherever the batch's buffer starts in its first page.
    EXPECT_LE(u64{g->max_write_slots} * p + QTX_PAGE_SIZE - 1, u64{vectors} * QTX_PAGE_SIZE);
    EXPECT_EQ(g->max_write_slots, (vectors - 1) * QTX_PAGE_SIZE / p);

    // Every sector in one LEB, all of it valid: the copy runs batch after batch at their longest.
    for (u64 lba = 0; lba < kSectors; lba += 128) ASSERT_EQ(write(lba, 128, 1), 0);
    const u16 n = leb_of(0);
    ASSERT_EQ(leb_of(kSectors - 1), n);
    const u32 held = __atomic_load_n(&dlog()->lebs[n].valid, __ATOMIC_SEQ_CST);
    ASSERT_GE(held, 2 * g->max_write_slots);
    const u64 moved = g->packets_moved, issued = g->writes_issued;
    hostctl::log_clear();
    ASSERT_EQ(on_driver_thread([&] { return qtx_leb_request_groom(dlog(), n); }), 0);
    ASSERT_TRUE(until([&] { return on_erased_list(dlog(), n); }, 120)) << "the LEB was reclaimed";
    EXPECT_TRUE(log_matching("sgl map failed").empty());
    EXPECT_TRUE(log_matching("groomer aborting").empty());
    EXPECT_EQ(g->packets_moved - moved, held) << "every valid packet copied";
    EXPECT_GE(g->writes_issued - issued, u64{held} / g->max_write_slots);
    for (u64 lba = 0; lba < kSectors; lba += 512) EXPECT_NE(leb_of(lba), n);
    expect_sectors();
}

}  // namespace
