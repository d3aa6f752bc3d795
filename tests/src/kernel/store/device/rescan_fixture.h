// What the rescan tests share: the forward map as a table, the valid packets of a log, the ways
// the attach rescan records the runs it finds (by the memory limits that choose them), and a scan
// of the attached device's log run again from an empty map.
#pragma once
#include <functional>
#include <map>

#include "attach_fixture.h"
#include "devkit/params.h"
#include "store/device/internal.h"
#include "store/log/reader.h"
#include "store/log/scan.h"
#include "store/recover/rescan.h"
#include "store/validity/bitarray.h"

namespace storetest {

using sector_map = std::map<u64, u64>;  // LBA -> log position

// Every mapped sector of a device and its position.
inline sector_map map_of(qtx_device *d) {
    sector_map m;
    qtx_lrbtree_ops ops{};
    ops.on_data_range = [](u64 first, u64 count, void *arg, u64 position, qtx_lrbtree_entry_copy *) {
        auto *x = static_cast<sector_map *>(arg);
        for (u64 k = 0; k < count; k++) (*x)[first + k] = position + k;
        return 0;
    };
    EXPECT_EQ(qtx_mdtree_for_each_range(d->mdtree, 0, d->block_count, &ops, &m, 0), 0);
    return m;
}

// Valid packets over every LEB of a log.
inline u64 valid_packets(const qtx_log *l) {
    u64 n = 0;
    for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++) n += l->lebs[i].valid;
    return n;
}

// The attach rescan records runs straight into the forward map, through the reverse map, or, the
// reverse map's limit too low for the map, through the reverse sort.
struct recording_path {
    const char *name;
    int rmap_mib, rsort_mib;
};
inline constexpr recording_path kRecordingPaths[] = {
    {"forward map", 0, 0},
    {"reverse map", 3100, 0},
    {"reverse sort", 1, 1},
};

// Formatted-board tests that choose the recording path, the limits restored after them.
class RescanTest : public FormattedTest {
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
    void use(const recording_path &p) {
        rmap_memory_limit_MiB = p.rmap_mib;
        rsort_memory_limit_MiB = p.rsort_mib;
    }

    // An unclean stop (of a device that is attached) and the attach's rescan through the path.
    void reattach_through(const recording_path &p) {
        if (device()) power_cut();
        use(p);
        hostctl::log_clear();
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(log_matching("Successfully reattached after unclean shutdown").size(), 1u);
        EXPECT_TRUE(log_matching("Failed to setup rsort").empty());
    }

    sector_map map_of() { return storetest::map_of(device()); }
    u64 valid_packets() { return storetest::valid_packets(&device()->log); }

    // The attached device's log scanned again on a driver thread, from an empty forward map and
    // no valid packets: `prepare` sets up how the runs are recorded (0 or a failure), `scan`
    // scans with the cursor, `finish` (when given) takes the scan's result once the log is back
    // in its state and gives the result.
    int rescan_from_empty(const std::function<int(qtx_device *, qtx_log *)> &prepare,
                          const std::function<int(qtx_log_scan_cursor *, qtx_log *)> &scan,
                          const std::function<int(qtx_device *, qtx_log *, int)> &finish = nullptr) {
        qtx_device *d = device();
        return on_driver_thread([&] {
            qtx_log *l = &d->log;
            int rc = qtx_dev::remake_map(d);
            if (rc || (rc = qtx_mdtree_format(d->mdtree))) return rc;
            qtx_sparse_bitmap_destroy(&l->valid_bits);
            for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++) l->lebs[i].valid = 0;
            if ((rc = qtx_vbm_reset_all(l->vbm)) || (rc = qtx_vbm_create_bitmap(l))) return rc;
            if (prepare && (rc = prepare(d, l))) return rc;
            qtx_logf reader{};
            if ((rc = qtx_logf_init(&reader, l))) return rc;
            // The scan runs only while the log is scanning, as it is during an attach; nothing else
            // touches the idle device meanwhile.
            const u32 state = __atomic_exchange_n(&l->state.state, (u32)QTX_LOG_SCANNING, __ATOMIC_SEQ_CST);
            qtx_log_scan_cursor cursor{};
            qtx_log_scan_cursor_init(&cursor, &reader, &qtx_rescan_callbacks);
            cursor.context = d;
            rc = scan(&cursor, l);
            qtx_logf_free(&reader);
            __atomic_store_n(&l->state.state, state, __ATOMIC_SEQ_CST);
            return finish ? finish(d, l, rc) : rc;
        });
    }

  private:
    int saved_rmap_ = 0, saved_rsort_ = 0;
};

}  // namespace storetest
