// The scanner and the scan selector: the daily slots and the selector's pace, the refresh rule
// and the pad-sweep choice on plain figures; then on a device attached over the model board on
// the host's scaled clock: both threads live from attach to detach, every written LEB is visited
// once in each day's slots and reads clean while its data is fresh, old data is refreshed by the
// groomer without losing a sector, across a restart too, and the "scanner" keys report it.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "agents/groom/gc.h"
#include "agents/scanner/scanner.h"
#include "attach_fixture.h"
#include "devkit/info.h"

namespace {

using namespace storetest;
using qtxtest::until;

constexpr u64 kDay = QTX_SCAN_DAY_SECONDS;
constexpr u64 kDayUsec = kDay * 1000000;

TEST(ScanArithmetic, SlotsSpreadOverTheDayAndTheSelectorPacesThem) {
    const u32 midnight = 20 * kDay, now = midnight + 30000;
    struct slot_case {
        u32 leb, lebs, want;
    } const slots[] = {
        {0, 4, midnight},                   // at midnight
        {1, 4, midnight + 21600},           // 06:00 today: passed
        {2, 4, midnight + 43200 - kDay},    // 12:00: still ahead, so yesterday's
        {3, 4, midnight + 64800 - kDay},
        {4095, 4096, midnight + (u32)(4095ull * kDay / 4096) - kDay},
        {7, 0, midnight},                   // no LEB count: every slot at midnight
    };
    for (const slot_case &c : slots) EXPECT_EQ(qtx_scan_slot_time(now, c.leb, c.lebs), c.want) << c.leb << "/" << c.lebs;
    EXPECT_EQ(qtx_scan_slot_time(midnight + 21600, 1, 4), midnight + 21600) << "a slot that is now has passed";

    EXPECT_EQ(qtx_scan_selector_interval_usec(4096), 21093000ull);
    EXPECT_EQ(qtx_scan_selector_interval_usec(64), 1350000000ull);

    struct due_case {
        i64 since;
        u32 interval;
        bool want;
    } const dues[] = {
        {86401, 0, true}, {86400, 0, false}, {101, 100, true}, {100, 100, false}, {-5, 0, false},
    };
    for (const due_case &c : dues)
        EXPECT_EQ(qtx_scan_due(now, (u32)((i64)now - c.since), c.interval), c.want) << c.since << " " << c.interval;
}

TEST(ScanArithmetic, RefreshWhenTheRetentionMarginRunsLowOrTheReadsPassTheLimit) {
    constexpr u32 R = 8640000;  // no media model
    struct refresh_case {
        u32 scaled_plus_day;
        i64 age;
        u32 reads;
        bool want;
    } const cases[] = {
        {864001, 777601, 0, true},  // ninety days of margin less one second
        {864000, 777600, 0, false},
        {86400, 0, 20001, true},    // read past the board's scan read count
        {86400, 0, 20000, false},
        {86400, -1, 0, true},       // written in the future: the clock went back
        {0xFFFFFFFFu, 1u << 30, 0, true},
    };
    for (const refresh_case &c : cases)
        EXPECT_EQ(qtx_scan_refresh_due(R, c.scaled_plus_day, c.age, c.reads, 20000), c.want) << c.scaled_plus_day;
}

TEST(ScanArithmetic, APadIsSweptOnlyWhenItsPerPlaneCountExceedsFour) {
    struct pad_case {
        std::vector<u8> counts;
        u32 planes;
        i32 want;
    } const cases[] = {
        {{0, 8, 9, 0}, 2, -1},    // quotient 4
        {{0, 8, 10, 0}, 2, 2},    // 5
        {{11, 0, 11, 3}, 2, 0},   // the first on a tie
        {{5, 6, 0, 0}, 1, 1},
        {{255, 0, 0, 0}, 0, 0},   // no planes counts as one
        {{}, 2, -1},
    };
    for (const pad_case &c : cases) {
        std::vector<u8> v(c.counts);
        v.resize(QTX_MAX_TOTAL_PADS);
        EXPECT_EQ(qtx_scan_choose_pad(v.data(), (u32)c.counts.size(), c.planes), c.want);
    }
}

constexpr u32 R = KQTX_INFO_MODE_READ;

struct key {
    zpn_key_req rec{};
    std::vector<char> data;
    key(const std::string &path, u32 size, u32 type, u32 mode) : data(size ? size : 1, 0) {
        std::memcpy(rec.path, path.data(), std::min(path.size(), sizeof rec.path - 1));
        rec.size = size;
        rec.type = type;
        rec.mode = mode;
    }
    int run() { return info_ioctl_proc(&rec, data.data()); }
};

class ScannerTest : public FormattedTest {
  protected:
    qtx_log *dlog() { return &device()->log; }
    qtx_scanner *scanner() { return dlog()->scanner; }
    qtx_leb &L(u16 n) { return dlog()->lebs[n]; }
    qtx_eb_info *ei(u16 n) { return qtx_chan_eb_info(chan(), n); }
    u64 stat(const u64 &v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
    const qtx_scan_stats &stats() { return scanner()->stats; }

    // The written LEBs of the log: the ring's closed ones and the append LEB.
    std::vector<u16> written(u32 func) {
        std::vector<u16> out;
        qtx_log *l = dlog();
        nexora_spin_lock(&l->leb_lock);
        for (u16 n = l->head; n != QTX_LEB_NONE && n != 0; n = L(n).next) {
            if (qtx_leb_func_state(&L(n)) == func) out.push_back(n);
            if (n == l->tail) break;
        }
        nexora_spin_unlock(&l->leb_lock);
        return out;
    }
    // The scanner has nothing queued or under way.
    bool idle() {
        return !qtx_gc_scan_pending(dlog()->gc) && qtx_scanner_active_leb(dlog()) == QTX_LEB_NONE;
    }
    // Check-reads a full scan of LEB n makes: one per page and plane with data behind its spare.
    u64 reads_of(u16 n) {
        nexora_channel *c = chan();
        u64 k = 0;
        const u32 pages = qtx_chan_leb_page_count(c, n), banks = c->geom.banks;
        for (u32 p = 0; p < pages; p++)
            for (u32 plane = 0; plane < c->geom.planes; plane++) {
                const u32 o = qtx_chan_leb_spare_pages(c, n, p % banks, (int)plane);
                const u32 r = (o + c->geom.ecc_chunk_size - 1) / c->geom.ecc_chunk_size * c->geom.ecc_chunk_size;
                if (qtx_chan_leb_used_pages(c, n, p % banks, (int)plane) > r - o) k++;
            }
        return k;
    }
    void write_data() {
        for (u64 lba = 0; lba < 1536; lba += 64) ASSERT_EQ(write(lba, 64, 1), 0);
    }
    // One day and one selector interval on: the next pass finds every slot passed.
    void next_day() {
        hostctl::clock_advance_usec(kDayUsec + qtx_scan_selector_interval_usec(chan()->geom.num_erase_blocks));
    }
    std::string text(const std::string &name) {
        key meta(path_ + name, 0, 0, 0);
        EXPECT_EQ(meta.run(), 0) << name;
        key k(path_ + name, meta.rec.size, KQTX_INFO_TEXT, R);
        EXPECT_EQ(k.run(), 0) << name;
        return std::string(k.data.data(), k.rec.size);
    }
    u64 active_eb() {
        key k(path_ + "active-eb", 4, KQTX_INFO_U32, R);
        EXPECT_EQ(k.run(), 0);
        return k.rec.value;
    }
    void make_info() {
        if (!nexora_info_root) {
            ASSERT_EQ(qtx_info_root_create(), 0);
        }
        kqtx_info_node *dir = nullptr;
        ASSERT_EQ(kqtx_info_create_dir(nexora_info_root, "scandev", &dir), 0);
        dir_ = dir;
        ASSERT_EQ(qtx_scanner_info_create(dlog(), dir), 0);
        EXPECT_EQ(qtx_scanner_info_create(dlog(), dir), -EEXIST);
    }
    void TearDown() override {
        if (board_ && device() && scanner()) qtx_scanner_info_remove(dlog());
        if (dir_) kqtx_info_remove_node(&dir_);
        FormattedTest::TearDown();
    }
    std::string path_ = "nexora.scandev.scanner.";
    kqtx_info_node *dir_ = nullptr;
};

TEST_F(ScannerTest, BothThreadsRunFromAttachToDetachAndAStopWakesASleepingScanner) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(scanner(), nullptr);
    ASSERT_NE(dlog()->scan_selector, nullptr);
    EXPECT_NE(hostctl::find_thread("qtxqel0-scan"), nullptr);
    EXPECT_NE(hostctl::find_thread("qtxqel0-sselect"), nullptr);
    EXPECT_TRUE(until([&] { return __atomic_load_n(&scanner()->started, __ATOMIC_SEQ_CST) == 1u; }));
    EXPECT_EQ(qtx_scanner_active_leb(dlog()), QTX_LEB_NONE);
    // Both sleep for hours of host time: the detach wakes them and waits until they ended.
    ASSERT_EQ(detach(), 0);
    EXPECT_EQ(hostctl::find_thread("qtxqel0-scan"), nullptr);
    EXPECT_EQ(hostctl::find_thread("qtxqel0-sselect"), nullptr);
    // A scanner or a selector that cannot start fails the attach and leaves no agent behind.
    for (int which = 1; which <= 2; which++) {
        SCOPED_TRACE(which);
        EXPECT_EQ(on_driver_thread([&] {
                      hostctl::fail_thread_create(which, -ENOMEM);
                      const int rc = qtx_attach(chan(), 0, 0);
                      hostctl::fail_thread_create(0, 0);
                      return rc;
                  }),
                  -ENOMEM);
        expect_released();
        EXPECT_EQ(hostctl::find_thread("qtxqel0-scan"), nullptr);
        EXPECT_EQ(hostctl::find_thread("qtxqel0-sselect"), nullptr);
    }
    ASSERT_EQ(attach(), 0);
}

// With the media errors on, fresh data reads clean: each day's pass visits every written LEB once,
// reads one chunk of each page and plane, and hands it back.
TEST_F(ScannerTest, EveryWrittenLebIsVisitedInEachDaysSlotsAndReadsClean) {
    board_options = [](board_desc &d) { d.media_errors.enabled = true; };
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    write_data();
    make_info();
    std::vector<u16> lebs = written(QTX_LEB_FUNC_CLOSED);
    ASSERT_GE(lebs.size(), 3u);
    const std::vector<u16> open = written(QTX_LEB_FUNC_WRITING);
    lebs.insert(lebs.end(), open.begin(), open.end());
    u64 reads = 0;
    for (u16 n : lebs) reads += reads_of(n);
    EXPECT_EQ(text("data"), "3 0 0 0 0 0 0 0 0 0 0\n") << "nothing is due on the day of the attach";

    for (u32 day = 1; day <= 2; day++) {
        SCOPED_TRACE(day);
        std::vector<u32> slot_before;
        for (u16 n : lebs) slot_before.push_back(ei(n)->word_a);
        next_day();
        ASSERT_TRUE(until([&] { return stat(stats().leb_scans) >= day * lebs.size() && idle(); }, 60));
        const u32 now = (u32)kqtx_get_seconds();
        for (size_t i = 0; i < lebs.size(); i++) {
            const u16 n = lebs[i];
            EXPECT_EQ(ei(n)->word_a, qtx_scan_slot_time(now, n, chan()->geom.num_erase_blocks)) << n;
            EXPECT_GT(ei(n)->word_a, slot_before[i]) << n;
            EXPECT_EQ(qtx_leb_proc_state(&L(n)), (u32)QTX_LEB_PROC_NORMAL) << n;
        }
        EXPECT_EQ(stat(stats().leb_scans), day * lebs.size()) << "once a day each";
        EXPECT_EQ(stat(stats().check_reads), day * reads) << "the scans ran to their end";
        EXPECT_GE(stat(stats().selector_passes), day);
    }
    EXPECT_EQ(stat(stats().uncorrectable), 0u);
    EXPECT_EQ(stat(stats().urgent_grooms), 0u);
    EXPECT_EQ(stat(stats().refresh_grooms), 0u);
    EXPECT_EQ(stat(stats().calibrations), 0u);
    EXPECT_GT(stat(stats().bits_read), 0u);

    // The keys say the same.
    const qtx_scan_stats &st = stats();
    char want[256];
    std::snprintf(want, sizeof want, "3 %lu %lu %lu %lu 0 0 0 0 %lu 0\n", (unsigned long)stat(st.selector_passes),
                  (unsigned long)stat(st.leb_scans), (unsigned long)stat(st.check_reads),
                  (unsigned long)(stat(st.bits_read) / 8), (unsigned long)stat(st.scan_time_ms));
    EXPECT_EQ(text("data"), want);
    const std::string s = text("stats");
    const qtx_chan_geom &g = chan()->geom;
    EXPECT_EQ((size_t)std::count(s.begin(), s.end(), '\n'), 1 + g.banks * g.planes * g.total_pads);
    EXPECT_EQ(s.substr(0, s.find('\n') + 1), std::to_string(stat(st.bits_read)) + " " +
                                                 std::to_string(stat(st.error_bits)) + " 0\n");
    u64 chip_bits = 0;
    for (u32 c = 0; c < QTX_MAX_CHIPS; c++) chip_bits += stat(st.chip_bits[c]);
    EXPECT_GT(chip_bits, 0u);
    EXPECT_EQ(active_eb(), QTX_LEB_NONE);
    expect_sectors();
}

// Data written long ago on this board's clock: once its temperature-scaled age leaves less than
// ninety days of the part's retention, the scanner queues it for a refresh and the groomer
// rewrites it. The write times come from the LEBs' headers, so a restart in between keeps them.
// The model's media errors stay off here: at nine days this board's data, without equalised reads,
// would read uncorrectable, and the test is about the refresh coming in time on the age alone.
TEST_F(ScannerTest, OldDataIsRefreshedByTheGroomerAfterARestartToo) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    write_data();
    const std::vector<u16> closed = written(QTX_LEB_FUNC_CLOSED);
    ASSERT_GE(closed.size(), 3u);
    std::vector<u32> written_at;
    for (u16 n : closed) written_at.push_back(ei(n)->write_time);
    ASSERT_EQ(detach(), 0);
    stop_kicker();
    StoreTest::power_off();
    board_on();
    // Eight and a half days off; the selector's first pass comes a day after the attach.
    hostctl::clock_advance_usec(17 * kDayUsec / 2);
    ASSERT_EQ(attach(), 0);
    for (size_t i = 0; i < closed.size(); i++) EXPECT_EQ(ei(closed[i])->write_time, written_at[i]) << closed[i];
    // The detach's checkpoint closed more LEBs, as old as the data.
    const std::vector<u16> old = written(QTX_LEB_FUNC_CLOSED);
    ASSERT_GE(old.size(), closed.size());
    make_info();
    const u32 reclaimed = __atomic_load_n(&dlog()->reclaimed_count, __ATOMIC_SEQ_CST);
    next_day();
    ASSERT_TRUE(until([&] { return stat(stats().refresh_grooms) >= old.size() && idle(); }, 60));
    EXPECT_TRUE(until([&] {
        return __atomic_load_n(&dlog()->reclaimed_count, __ATOMIC_SEQ_CST) >= reclaimed + old.size();
    }, 60));
    // The append LEB of the restart is as old; the groomer's copies may close it before its scan.
    EXPECT_LE(stat(stats().refresh_grooms), old.size() + 1);
    EXPECT_EQ(stat(stats().urgent_grooms), 0u);
    for (u16 n : old) EXPECT_NE(qtx_leb_func_state(&L(n)), (u32)QTX_LEB_FUNC_CLOSED) << n << " was rewritten";
    std::vector<unsigned long> fields;
    std::istringstream in(text("data"));
    for (unsigned long v; in >> v;) fields.push_back(v);
    ASSERT_EQ(fields.size(), 11u);
    EXPECT_EQ(fields[8], stat(stats().refresh_grooms)) << "refresh grooms";
    EXPECT_EQ(fields[7], 0u) << "urgent grooms";
    expect_sectors();
}

// A LEB asked for while the scanner cannot take it waits in its EB-info flags; a scan request for
// a LEB that is not NORMAL is refused as busy, and one outside the log as a bad LEB.
TEST_F(ScannerTest, ScanRequestsQueueOnlyWhatTheScannerMayTake) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    write_data();
    const std::vector<u16> closed = written(QTX_LEB_FUNC_CLOSED);
    ASSERT_FALSE(closed.empty());
    const u16 n = closed.front();
    const u64 scans = stat(stats().leb_scans);
    // Urgent: taken at once, ahead of the day's pass.
    EXPECT_EQ(on_driver_thread([&] { return qtx_leb_request_scan(dlog(), n, 1); }), 0);
    EXPECT_TRUE(until([&] { return stat(stats().leb_scans) == scans + 1 && idle(); }, 60));
    EXPECT_EQ(qtx_leb_proc_state(&L(n)), (u32)QTX_LEB_PROC_NORMAL);
    EXPECT_EQ(qtx_leb_request_scan(dlog(), 0, 0), -EBADF);
    EXPECT_EQ(qtx_leb_request_scan(dlog(), (u16)(dlog()->first_leb + dlog()->leb_count), 0), -EBADF);
    // A LEB on its way to the groomer is not scanned.
    ASSERT_EQ(qtx_gc_queue_groom(dlog(), n, QTX_GROOM_REASON_REFRESH), 0);
    EXPECT_EQ(qtx_leb_request_scan(dlog(), n, 0), -EBUSY);
}

}  // namespace
