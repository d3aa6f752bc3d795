// The groomer on a device formatted as a cache: the copy of a data packet takes its state, so
// that dirty data stays the destager's to hand over; and when the LEB came from the oldest pass,
// clean data is dropped from the cache instead of copied, its sectors unmapped and the storage
// units' usage following. The digests stay the sum of what the LEBs hold.
#include <cstring>
#include <set>
#include <vector>

#include "agents/destage/destager.h"
#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "attach_fixture.h"
#include "store/map/rangeq.h"
#include "store/validity/pstate.h"
#include "store/vsu/vsu.h"

namespace {

using namespace storetest;
using qtxtest::until;

class GroomCacheTest : public FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        format_options = [](qtx_format_request &r) { r.kind = QTX_FORMAT_KIND_CACHE; };
        ASSERT_EQ(format(4096), 0);
        ASSERT_EQ(attach(), 0);
        // The LEBs groomed are the test's alone.
        __atomic_store_n(&dlog()->gc->idle_groom_rate, 0u, __ATOMIC_SEQ_CST);
    }
    qtx_log *dlog() { return &device()->log; }
    qtx_groomer *groomer() { return qtx_gc_groomer(dlog()->gc, 0); }
    // A host write that carries no cache digest: its data is dirty. Plain writes are clean.
    int write_dirty(u64 lba, u32 count, u32 gen = 1) {
        return write_flagged(lba, count, gen, KQTX_BIO_NO_DIGEST);
    }
    // A storage unit over the test's sectors, with the reserve given.
    qtx_vsu *unit(u64 min_reserved) {
        qtx_device *d = device();
        qtx_vsu_create_request r{};
        for (u8 i = 0; i < 16; i++) r.id.b[i] = static_cast<u8>(0x5A + i);
        r.type = qtx_vsu_type_2;
        r.base = 0;
        r.length = 1024;
        r.min_reserved = min_reserved;
        r.max_allowed = 0;
        qtx_vsu *v = nullptr;
        const int rc = on_driver_thread([&] {
            const int t = d->vsu ? 0 : qtx_vsu_table_init(d);
            return t ? t : qtx_vsu_create(d, &r, 0, &v);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r.base, 0u);
        return rc ? nullptr : v;
    }
    u16 leb_of(u64 lba) {
        qtx_log_addr a{};
        EXPECT_EQ(on_driver_thread([&] { return qtx_lba_to_log_addr(device(), lba, &a); }), 0);
        return a.leb;
    }
    // The log's digest is the sum of its LEBs' and no counter went negative.
    void expect_digests_sound() {
        qtx_log *l = dlog();
        u64 sum[QTX_EBCOUNT_STATES] = {};
        for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++) {
            qtx_leb *e = &l->lebs[i];
            nexora_spin_lock(&e->bitmap_lock);
            const u64 *dg = qtx_ebcount_leb_digest(l, (u16)i);
            EXPECT_EQ(qtx_ebcount_check_nonneg(dg, (u16)i, 0), 1);
            for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++) sum[s] += dg[s];
            nexora_spin_unlock(&e->bitmap_lock);
        }
        nexora_spin_lock(&l->cachebits_lock);
        for (u32 s = 0; s < QTX_EBCOUNT_STATES; s++) EXPECT_EQ(sum[s], l->digest_histogram[s]) << "state " << s;
        nexora_spin_unlock(&l->cachebits_lock);
    }
};

struct cache_groom_case {
    const char *name;
    u32 reason;        // why the LEB is groomed
    u64 reserve;       // the storage unit's minimum reserve, in sectors
    bool drops_clean;  // its clean data leaves the cache
};
const cache_groom_case kCases[] = {
    {"OldestPassDropsCleanData", QTX_GROOM_REASON_OLDEST, 0, true},
    {"OldestPassKeepsAUnitsReserve", QTX_GROOM_REASON_OLDEST, 1000, false},
    {"RequestCopiesEverything", QTX_GROOM_REASON_REQUEST, 0, false},
};

class CacheGroom : public GroomCacheTest, public testing::WithParamInterface<cache_groom_case> {};

// Clean and dirty stretches and single sectors mixed in one LEB, some of them overwritten since:
// the dirty ones are copied and stay dirty; the clean ones are copied clean, or dropped.
TEST_P(CacheGroom, DirtyDataStaysDirtyAndCleanDataIsCopiedOrDropped) {
    const cache_groom_case c = GetParam();
    qtx_vsu *v = unit(c.reserve);
    ASSERT_NE(v, nullptr);
    std::set<u64> clean, dirty;
    for (u64 lba = 0; lba < 512; lba += 64) {
        if ((lba / 64) % 2) {
            ASSERT_EQ(write_dirty(lba, 64), 0);
            for (u64 k = lba; k < lba + 64; k++) dirty.insert(k);
        } else {
            ASSERT_EQ(write(lba, 64), 0);
            for (u64 k = lba; k < lba + 64; k++) clean.insert(k);
        }
    }
    for (u64 lba = 600; lba < 620; lba += 2) {
        ASSERT_EQ(write_dirty(lba, 1), 0);
        dirty.insert(lba);
        ASSERT_EQ(write(lba + 1, 1), 0);
        clean.insert(lba + 1);
    }
    // Rewritten in the same LEB: a dirty stretch clean, a clean one dirty; the packets they
    // supersede are not copied.
    ASSERT_EQ(write(64, 8, 2), 0);
    ASSERT_EQ(write_dirty(128, 8, 2), 0);
    for (u64 k = 64; k < 72; k++) dirty.erase(k), clean.insert(k);
    for (u64 k = 128; k < 136; k++) clean.erase(k), dirty.insert(k);
    const u16 n = leb_of(0);
    for (u64 lba : {u64{64}, u64{128}, u64{619}}) ASSERT_EQ(leb_of(lba), n) << "the test's data lies in one LEB";
    const u64 dirty_before = qtx_destage_pending_packets(dlog());
    ASSERT_EQ(dirty_before, dirty.size());

    const u64 usage = v->usage, released = v->groom_released;
    qtx_groomer *g = groomer();
    const u64 written = g->packets_written, dropped = g->packets_dropped;
    ASSERT_EQ(on_driver_thread([&] {
                  const int rc = qtx_gc_queue_groom(dlog(), n, c.reason);
                  qtx_groomer_wake(dlog()->gc);
                  return rc;
              }),
              0);
    ASSERT_TRUE(until([&] { return on_erased_list(dlog(), n); })) << "LEB " << n << " reclaimed";

    EXPECT_EQ(qtx_destage_pending_packets(dlog()), dirty_before) << "every dirty packet is still dirty";
    const u64 copied = g->packets_written - written;
    if (c.drops_clean) {
        EXPECT_EQ(g->packets_dropped - dropped, clean.size());
        EXPECT_GE(copied, dirty.size());
        EXPECT_LT(copied, dirty.size() + clean.size()) << "no clean packet copied";
        for (u64 lba : clean) {
            EXPECT_EQ(lookup(lba), 0u) << "dropped LBA " << lba;
            sectors_.erase(lba);
        }
        EXPECT_EQ(usage - v->usage, clean.size()) << "the unit's usage follows the drops";
        EXPECT_EQ(v->groom_released - released, clean.size());
    } else {
        EXPECT_EQ(g->packets_dropped, dropped);
        EXPECT_EQ(v->usage, usage);
        EXPECT_EQ(v->groom_released, released);
        EXPECT_GE(copied, dirty.size() + clean.size());
    }
    for (u64 lba : dirty) EXPECT_NE(leb_of(lba), n) << "LBA " << lba;
    expect_sectors();
    expect_digests_sound();
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheGroom, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<cache_groom_case> &i) { return std::string(i.param.name); });

}  // namespace
