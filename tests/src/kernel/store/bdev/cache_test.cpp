// The cache layer's side of a cache device over the board model: the three kernel-only commands
// and their records, a stand-in cache layer that registers its handlers and uses the operations
// it is handed, the read path giving unmapped runs of its reads to its miss handler and telling
// it when a read is handed out, the write path telling it of writes without a cache digest, and
// the statistics it reads.
#include <mutex>

#include "device_fixture.h"
#include "store/bdev/bdev.h"
#include "agents/destage/destager.h"
#include "store/bdev/cache.h"
#include "store/vsu/vsu.h"
#include "store/params/pps.h"
#include "store/bdev/ioctl.h"
#include "store/validity/pstate.h"

namespace {

using namespace devicetest;
using qtxtest::log_matching;

// The fill the stand-in gives the blocks the cache does not hold.
constexpr u8 kLayerFill = 0xC5;

// A cache layer as far as the driver sees one: its handlers record what they are given.
struct layer_standin {
    struct miss {
        kqtx_bio *bio;
        u64 first, count;
        int error;
        qtx_device *dev;
    };
    std::mutex m;
    std::vector<miss> misses;
    std::vector<kqtx_bio *> reads_done;
    std::vector<kqtx_bio *> writes_done;
    bool area_zero = true;
    int miss_answer = 0;
    u8 *buffer = nullptr;  // the read's buffer, whose missed blocks the stand-in fills
    u32 sector = 0;

    static layer_standin *g;
    static int on_miss(kqtx_bio *bio, u64 first, u64 count, int error, qtx_device *dev) {
        std::lock_guard<std::mutex> l(g->m);
        g->misses.push_back(miss{bio, first, count, error, dev});
        if (g->buffer)
            std::memset(g->buffer + (first - bio->first_block) * g->sector, kLayerFill, count * g->sector);
        return g->miss_answer;
    }
    static void on_read_done(kqtx_bio *bio) {
        std::lock_guard<std::mutex> l(g->m);
        g->reads_done.push_back(bio);
    }
    static void on_write_done(kqtx_bio *bio, u8 *area) {
        std::lock_guard<std::mutex> l(g->m);
        g->writes_done.push_back(bio);
        for (u32 i = 0; i < QTX_CACHE_AREA_BYTES; i++) g->area_zero = g->area_zero && area[i] == 0;
    }
    qtx_cache_registration record() {
        qtx_cache_registration r;
        std::memset(&r, 0xAB, sizeof r);
        std::memset(&r.handlers, 0, sizeof r.handlers);
        r.handlers.read_miss = on_miss;
        r.handlers.read_done = on_read_done;
        r.handlers.write_done = on_write_done;
        return r;
    }
};
layer_standin *layer_standin::g = nullptr;

class CacheLayerTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        layer_standin::g = &layer_;
    }
    void TearDown() override {
        // The table is the module's: no test leaves its handlers behind.
        if (dev() && dev()->cache) {
            EXPECT_EQ(qtx_cache_commands(dev(), QTX_CACHE_CMD_UNREGISTER, nullptr), 0);
        }
        layer_standin::g = nullptr;
        DeviceTest::TearDown();
    }
    static qtx_log_format cache_format() {
        qtx_log_format f = small_format();
        f.cache = 1;
        return f;
    }
    void start_cache_device() {
        ASSERT_NO_FATAL_FAILURE(start_device(cache_format()));
        layer_.sector = sector();
    }
    int command(u32 cmd, void *record) {
        return on_driver_thread([&] { return qtx_cache_commands(dev(), cmd, record); });
    }
    void register_layer() {
        reg_ = layer_.record();
        ASSERT_EQ(command(QTX_CACHE_CMD_REGISTER, &reg_), 0);
    }
    // A block request the stand-in makes through the operations it was handed.
    int layer_io(u8 op, u64 first, u64 count, void *buf, u32 flags) {
        const qtx_cache_ops &ops = reg_.ops;
        done_rec rec;
        const int rc = on_driver_thread([&] {
            kqtx_bio *bio = ops.bio_alloc(dev());
            if (!bio) return -ENOMEM;
            bio->op = op;
            bio->flags = flags;
            bio->first_block = first;
            bio->length = count * sector();
            bio->done = on_done;
            bio->arg = &rec;
            EXPECT_EQ(kqtx_sgl_map_bytes(bio->sgl, buf, static_cast<u32>(count * sector())), 0);
            EXPECT_GT(kqtx_sgl_dma_map(bio->sgl, bio->dma, op == KQTX_BIO_READ ? KQTX_DMA_FROM_DEVICE : KQTX_DMA_TO_DEVICE),
                      0);
            return ops.bio_submit(bio);
        });
        if (rc) return rc;
        return wait_done(rec);
    }
    void pattern(u8 *p, u64 first, u64 count) {
        for (u64 b = 0; b < count; b++) fill_block(p + b * sector(), sector(), first + b, 1);
    }
    void write_pattern(u64 first, u64 count) {
        dbuf w(count * sector());
        pattern(w.p, first, count);
        ASSERT_EQ(write_blocks(first, count, w.p), 0);
    }

    layer_standin layer_;
    qtx_cache_registration reg_{};
};

// The commands are a cache device's, answered only through the kernel entry point; the block
// device's command set, whose records come from user space, never registers function pointers.
TEST_F(CacheLayerTest, TheCommandsAreACacheDevicesOnly) {
    ASSERT_NO_FATAL_FAILURE(start_device(small_format()));
    for (u32 cmd : {QTX_CACHE_CMD_GET_VERSION, QTX_CACHE_CMD_REGISTER, QTX_CACHE_CMD_UNREGISTER}) {
        SCOPED_TRACE(testing::Message() << std::hex << cmd);
        qtx_cache_registration rec = layer_.record();
        EXPECT_EQ(command(cmd, &rec), -ENOTTY);
        EXPECT_EQ(qtx_cache_read_miss_handler(), nullptr);
    }
    EXPECT_EQ(qtx_cache_commands(nullptr, QTX_CACHE_CMD_UNREGISTER, nullptr), -ENOTTY);
}

TEST_F(CacheLayerTest, TheCommandsAndTheirRecords) {
    ASSERT_NO_FATAL_FAILURE(start_cache_device());
    struct row {
        u32 cmd;
        bool record;
        int rc;
    };
    const row rows[] = {
        {0x40086853u, true, -ENOTTY},
        {QTX_CACHE_CMD_GET_VERSION, false, -EINVAL},
        {QTX_CACHE_CMD_REGISTER, false, -EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.cmd);
        qtx_cache_registration rec = layer_.record();
        EXPECT_EQ(command(r.cmd, r.record ? &rec : nullptr), r.rc);
        EXPECT_EQ(qtx_cache_read_miss_handler(), nullptr);
    }
    // Through the user-pointer path none of the three is served.
    for (u32 cmd : {QTX_CACHE_CMD_GET_VERSION, QTX_CACHE_CMD_REGISTER, QTX_CACHE_CMD_UNREGISTER}) {
        qtx_cache_registration rec = layer_.record();
        EXPECT_EQ(on_driver_thread([&] { return qtx_ioctl(dev(), cmd, &rec); }), -ENOTTY);
        EXPECT_EQ(qtx_cache_read_miss_handler(), nullptr);
    }

    qtx_cache_version v;
    std::memset(&v, 0xAA, sizeof v);
    ASSERT_EQ(command(QTX_CACHE_CMD_GET_VERSION, &v), 0);
    EXPECT_EQ(v.version, 10u);
    for (u8 b : v.zero) EXPECT_EQ(b, 0);

    ASSERT_NO_FATAL_FAILURE(register_layer());
    EXPECT_EQ(qtx_cache_read_miss_handler(), &layer_standin::on_miss);
    EXPECT_EQ(qtx_cache_read_done_handler(), &layer_standin::on_read_done);
    EXPECT_EQ(qtx_cache_write_done_handler(), &layer_standin::on_write_done);
    const qtx_cache_ops &ops = reg_.ops;
    EXPECT_EQ(ops.get_stats, &qtx_cache_get_stats);
    EXPECT_EQ(ops.digest_sum, &qtx_ebcount_hist_sum);
    EXPECT_EQ(ops.open_close, &qtx_device_open_close);
    EXPECT_EQ(ops.bio_submit, &kqtx_bio_submit);
    EXPECT_EQ(ops.bio_alloc, &kqtx_bio_alloc);
    EXPECT_EQ(ops.bio_try_alloc, &kqtx_bio_try_alloc);
    EXPECT_EQ(ops.bio_free, &kqtx_bio_free);
    // The parameter store's and the units' slots, in the record's order.
    const auto fn = [](auto *f) { return reinterpret_cast<qtx_cache_fn>(f); };
    const std::pair<qtx_cache_fn, qtx_cache_fn> slots[] = {
        {ops.pps_is_started, fn(qtx_pps_is_started)},       {ops.pps_format, fn(qtx_pps_format)},
        {ops.pps_get_value, fn(qtx_pps_get_value)},         {ops.pps_set_value, fn(qtx_pps_set_value)},
        {ops.pps_delete_value, fn(qtx_pps_delete_value)},   {ops.pps_client_request, fn(qtx_pps_client_request)},
        {ops.pps_register_client, fn(qtx_pps_register_client)}, {ops.pps_alloc_client_id, fn(qtx_pps_alloc_client_id)},
        {ops.pps_find_client, fn(qtx_pps_find_client)},     {ops.pps_client_get, fn(qtx_pps_client_get)},
        {ops.pps_client_delete, fn(qtx_pps_client_delete)}, {ops.vsu_lookup_by_id, fn(qtx_vsu_lookup_by_id)},
        {ops.vsu_op_stub, fn(qtx_vsu_op_stub)},             {ops.vsu_get_info, fn(qtx_vsu_get_info)},
        {ops.vsu_get_state, fn(qtx_vsu_get_state)},         {ops.vsu_lookup_by_uuid, fn(qtx_vsu_lookup_by_uuid)},
        {ops.vsu_clean_range, fn(qtx_vsu_clean_range)},     {ops.vsu_get_groom_released, fn(qtx_vsu_get_groom_released)},
    };
    for (size_t i = 0; i < std::size(slots); i++) EXPECT_EQ(slots[i].first, slots[i].second) << "slot " << i;
    // Called through the record as the layer calls it: this hand-built device loaded no store.
    EXPECT_FALSE(reinterpret_cast<bool (*)(qtx_device *)>(ops.pps_is_started)(dev()));
    // The destager's slots carry its operations, never the layer's bytes.
    EXPECT_EQ(ops.destage_register, fn(qtx_destage_register_request));
    EXPECT_EQ(ops.destage_update, fn(qtx_destage_update_request));
    EXPECT_EQ(ops.destage_signal, fn(qtx_destage_buffer_done));
    EXPECT_EQ(ops.destage_clean_ranges, fn(qtx_destage_clean_ranges));

    ASSERT_EQ(command(QTX_CACHE_CMD_UNREGISTER, nullptr), 0);
    EXPECT_EQ(qtx_cache_read_miss_handler(), nullptr);
    EXPECT_EQ(qtx_cache_read_done_handler(), nullptr);
    EXPECT_EQ(qtx_cache_write_done_handler(), nullptr);
}

// A cache-layer read: mapped runs come from the media, unmapped ones from the layer's miss
// handler, and the layer hears once that the read is handed out. Other reads never reach it.
TEST_F(CacheLayerTest, UnmappedRunsOfItsReadsGoToTheLayer) {
    ASSERT_NO_FATAL_FAILURE(start_cache_device());
    ASSERT_NO_FATAL_FAILURE(register_layer());
    ASSERT_NO_FATAL_FAILURE(write_pattern(4, 4));
    ASSERT_NO_FATAL_FAILURE(write_pattern(12, 4));

    struct row {
        const char *what;
        u64 first, count;
        u32 flags;
        std::vector<std::pair<u64, u64>> misses;
        bool told;
    };
    const row rows[] = {
        {"mapped and unmapped", 0, 20, KQTX_BIO_CACHE_LAYER, {{0, 4}, {8, 4}, {16, 4}}, true},
        {"nothing mapped", 30, 6, KQTX_BIO_CACHE_LAYER, {{30, 6}}, true},
        {"all mapped", 4, 4, KQTX_BIO_CACHE_LAYER, {}, true},
        {"not the layer's", 0, 20, 0, {}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        layer_.misses.clear();
        layer_.reads_done.clear();
        dbuf b(r.count * sector());
        std::memset(b.p, 0xEE, b.bytes);
        layer_.buffer = b.p;
        ASSERT_EQ(layer_io(KQTX_BIO_READ, r.first, r.count, b.p, r.flags), 0);
        ASSERT_EQ(layer_.misses.size(), r.misses.size());
        for (size_t i = 0; i < r.misses.size(); i++) {
            EXPECT_EQ(layer_.misses[i].first, r.misses[i].first);
            EXPECT_EQ(layer_.misses[i].count, r.misses[i].second);
            EXPECT_EQ(layer_.misses[i].error, -ENXIO);
            EXPECT_EQ(layer_.misses[i].dev, dev());
            EXPECT_EQ(layer_.misses[i].bio, layer_.misses[0].bio);
        }
        EXPECT_EQ(layer_.reads_done.size(), r.told ? 1u : 0u);
        if (r.told && !r.misses.empty()) {
            EXPECT_EQ(layer_.reads_done[0], layer_.misses[0].bio);
        }
        // Written blocks read from the media; the others hold the layer's fill, or zeros for a
        // read that is not the layer's.
        dbuf want(r.count * sector());
        for (u64 k = 0; k < r.count; k++) {
            const u64 lba = r.first + k;
            u8 *p = want.p + k * sector();
            if ((lba >= 4 && lba < 8) || (lba >= 12 && lba < 16))
                fill_block(p, sector(), lba, 1);
            else
                std::memset(p, r.flags ? kLayerFill : 0, sector());
        }
        for (u64 k = 0; k < r.count; k++)
            EXPECT_EQ(std::memcmp(b.p + k * sector(), want.p + k * sector(), sector()), 0) << "block " << r.first + k;
    }

    // The layer's answer ends the read; without a miss handler the read cannot be served.
    dbuf b(4 * sector());
    layer_.buffer = nullptr;
    layer_.miss_answer = -EIO;
    EXPECT_EQ(layer_io(KQTX_BIO_READ, 0, 4, b.p, KQTX_BIO_CACHE_LAYER), -EIO);
    layer_.miss_answer = 0;
    ASSERT_EQ(command(QTX_CACHE_CMD_UNREGISTER, nullptr), 0);
    hostctl::log_clear();
    EXPECT_EQ(layer_io(KQTX_BIO_READ, 0, 4, b.p, KQTX_BIO_CACHE_LAYER), -ENXIO);
    EXPECT_EQ(log_matching("unable to complete read (errno = -6)").size(), 1u);
    EXPECT_EQ(layer_io(KQTX_BIO_READ, 4, 4, b.p, KQTX_BIO_CACHE_LAYER), 0) << "mapped blocks need no handler";
    EXPECT_EQ(failure_.calls.load(), 0);
}

// A write without a cache digest is told to the layer with its request and the zeroed area of its
// invalidation; a write with a digest is not.
TEST_F(CacheLayerTest, WritesWithoutADigestAreToldToTheLayer) {
    ASSERT_NO_FATAL_FAILURE(start_cache_device());
    ASSERT_NO_FATAL_FAILURE(register_layer());
    dbuf w(4 * sector());
    pattern(w.p, 0, 4);
    ASSERT_EQ(layer_io(KQTX_BIO_WRITE, 0, 4, w.p, KQTX_BIO_CACHE_LAYER), 0);
    EXPECT_TRUE(layer_.writes_done.empty());
    ASSERT_EQ(layer_io(KQTX_BIO_WRITE, 2, 4, w.p, KQTX_BIO_CACHE_LAYER | KQTX_BIO_NO_DIGEST), 0);
    ASSERT_EQ(layer_.writes_done.size(), 1u);
    EXPECT_NE(layer_.writes_done[0], nullptr);
    EXPECT_TRUE(layer_.area_zero);
    ASSERT_EQ(command(QTX_CACHE_CMD_UNREGISTER, nullptr), 0);
    ASSERT_EQ(layer_io(KQTX_BIO_WRITE, 8, 4, w.p, KQTX_BIO_NO_DIGEST), 0);
    EXPECT_EQ(layer_.writes_done.size(), 1u);
    dbuf r(4 * sector());
    ASSERT_EQ(read_blocks(2, 4, r.p), 0);
    EXPECT_EQ(std::memcmp(r.p, w.p, r.bytes), 0);
    EXPECT_EQ(failure_.calls.load(), 0);
}

// The statistics the layer reads through its operation fill only their own fields, and its
// open-close operation counts the device's opens.
TEST_F(CacheLayerTest, StatisticsAndOpens) {
    ASSERT_NO_FATAL_FAILURE(start_cache_device());
    ASSERT_NO_FATAL_FAILURE(register_layer());
    ASSERT_NO_FATAL_FAILURE(write_pattern(0, 10));
    ASSERT_NO_FATAL_FAILURE(write_pattern(5, 10));  // 5 of the first 10 are superseded
    qtx_cache_stats s;
    std::memset(&s, 0x5A, sizeof s);
    ASSERT_EQ(on_driver_thread([&] { return reg_.ops.get_stats(dlog(), &s); }), 0);
    const qtx_log *l = dlog();
    EXPECT_EQ(s.digest_packets, 15u);
    EXPECT_EQ(s.capacity_packets, u64{l->leb_count} * l->data_packets);
    EXPECT_EQ(s.lebs, l->leb_count);
    EXPECT_EQ(s.sector_size, sector());
    EXPECT_EQ(s.erased_lebs, l->erased_count);
    EXPECT_GT(s.erased_lebs, 0u);
    EXPECT_EQ(s.erased_percent, l->erased_count * 100 / l->leb_count);
    for (const u8 *part : {s.layer_0, s.layer_12, s.layer_40, s.layer_812})
        EXPECT_EQ(part[0], 0x5A);
    EXPECT_EQ(s.layer_40[767], 0x5A);
    EXPECT_EQ(qtx_cache_get_stats(nullptr, &s), -EINVAL);

    EXPECT_EQ(reg_.ops.open_close(dev(), 1), 0);
    EXPECT_EQ(reg_.ops.open_close(dev(), 1), 0);
    EXPECT_EQ(dev()->open_count, 2u);
    EXPECT_EQ(reg_.ops.open_close(dev(), 0), 0);
    EXPECT_EQ(dev()->open_count, 1u);
    EXPECT_EQ(reg_.ops.open_close(dev(), 0), 0);
}

}  // namespace
