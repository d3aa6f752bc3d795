// The pipeline's NV data record on the board model: stamped into the headers of the LEBs format and
// the log open, adopted again from the media after a power cycle, chosen among the copies the
// media hold, taken from older media, and its history sampled, thinned and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "adapter/nvdata/nvdata.h"
#include "attach_fixture.h"
#include "board/old_format.h"
#include "channel/upgrade/upgrade.h"
#include "old_media.h"

namespace {

using namespace storetest;

// Checks a board's lifetime record by comparing the copy in memory with the copies in LEB headers.
// The usual path is board_on, nv_on, format, attach, writes; body then shows the memory side, ring
// and header_body the media side, and sequence numbers tell which copy is newer. The record hangs
// off the pipeline, so helpers free it after the device is detached and before the board goes.
// Scan and upgrade tests lay headers by hand before nv_on, because the search for a copy happens
// there. Thinning tests work on a bare body without a board.
constexpr i64 kWall = 1700000000;
// 1,095 days of 86,400 seconds each make 94,608,000.
constexpr u64 kDefaultLifespan = 94608000;

class NvdataTest : public FormattedTest {
  protected:
    // The device is detached before the record is freed, because an attached device samples its
    // counters into it. Forcing and skipping the checkpoint lets a test that stopped halfway still
    // be taken down.
    void TearDown() override {
        if (board_ && device()) { EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0); }
        nv_off();
        FormattedTest::TearDown();
    }
    // Runs on a driver thread like the header reads. A failed ASSERT in a helper returns from the
    // helper alone, so the test body goes on after it.
    void nv_on() { ASSERT_EQ(on_driver_thread([&] { return qtx_nvdata_init(pipeline(), 1); }), 0); }
    // The guard allows a call with no board. A test may free the record itself, in which case
    // TearDown calls this a second time.
    void nv_off() {
        if (board_) qtx_nvdata_free(pipeline());
    }
    // The record goes with the board and is looked for again on the same NAND.
    void cycle() {
        // Unlike TearDown this is an ordinary detach, so the log is closed properly before power
        // goes. The record must be freed while its pipeline still exists, and nv_on comes last
        // because it searches the media of the new board.
        if (device()) { ASSERT_EQ(detach(), 0); }
        nv_off();
        StoreTest::power_off();
        board_on();
        nv_on();
    }
    // Looked up afresh on each call, since cycle replaces both the board and the record.
    qtx_nvdata *nv() { return pipeline()->nvdata; }
    // The in-memory body as the record's lock shows it (the worker stamps headers meanwhile).
    qtx_nvdata_body body() {
        // The whole body is copied in one hold of the lock, so its fields belong to the same
        // moment and can be compared with each other after the lock is dropped.
        qtx_nvdata_body b;
        nexora_spin_lock_irqsave(&nv()->lock);
        std::memcpy(&b, nv()->record + QTX_NVDATA_BODY_OFFSET, sizeof b);
        nexora_spin_unlock_irqrestore(&nv()->lock);
        return b;
    }
    // Goes through the driver's checked entry point, so a body that breaks its rules fails the
    // test here instead of being planted silently.
    void set_body(const qtx_nvdata_body &b) { ASSERT_EQ(qtx_nvdata_set_active_history(pipeline(), &b), 0); }
    // The body in a LEB's header as the media hold it, when the LEB has a header.
    // With `wait`, a header not readable yet is read again for a while: the header of the LEB the
    // log has just opened may still be on its way to the media.
    std::optional<qtx_nvdata_body> header_body(u16 leb, bool wait = false) {
        dbuf buf(chan()->geom.page_size);
        qtx_eb_header_record *r = nullptr;
        int rc = -1;
        qtxtest::until(
            [&] {
                // Cleared before each try, so a failed read cannot leave the pointer of an earlier
                // try to be taken for a result.
                r = nullptr;
                rc = on_driver_thread([&] { return qtx_eb_header_read(chan(), buf.p, leb, &r, 0); });
                return !wait || (rc == 0 && r && r->type == QTX_EB_OPENER);
            },
            wait ? 10 : 0);
        // No value means the read failed or the LEB has no opener header. A header without a
        // record still gives a body, with a magic of 0, so callers check the magic separately.
        if (rc || !r || r->type != QTX_EB_OPENER) return std::nullopt;
        qtx_nvdata_body b;
        std::memcpy(&b, r->nvdata, sizeof b);
        return b;
    }
    // Enough writes over the whole device to open a few LEBs.
    void write_lebs() {
        // Each generation is 2048 / 64 = 32 writes, so three make 96 and rewrite the same range,
        // which takes more room in the log than the data alone.
        for (u32 gen = 1; gen <= 3; gen++)
            for (u64 lba = 0; lba < 2048; lba += 64) ASSERT_EQ(write(lba, 64, gen), 0);
    }
    // The attached log's ring, oldest first.
    std::vector<u16> ring() {
        // Follows the next links from the head until QTX_LEB_NONE. The limit of 1000 entries ends
        // the walk even if the links formed a loop.
        std::vector<u16> out;
        qtx_log *l = &device()->log;
        for (u16 leb = l->head; leb != QTX_LEB_NONE && out.size() < 1000; leb = l->lebs[leb].next) out.push_back(leb);
        return out;
    }
    // The sequence number of the newest copy on the media, over the LEBs that hold one.
    u64 newest_on_media(qtx_nvdata_body *newest = nullptr) {
        // Returns 0 and leaves the output untouched when no LEB holds a copy. On equal sequences
        // the higher LEB wins here, while the driver's scan keeps the lower one; the sequence
        // returned is the same either way.
        u64 best = 0;
        for (u32 leb = 0; leb < chan()->geom.num_erase_blocks; leb++) {
            auto b = header_body((u16)leb);
            if (b && b->magic == QTX_NVDATA_MAGIC && b->sequence >= best) {
                best = b->sequence;
                if (newest) *newest = *b;
            }
        }
        return best;
    }
};

TEST_F(NvdataTest, AFreshRecordRidesInEveryHeaderFormatAndTheLogWrite) {
    // The board is powered and the wall clock set before the record is made, because a fresh
    // record takes its origin from that clock.
    board_on();
    hostctl::clock_set_wallclock(kWall);
    hostctl::log_clear();
    nv_on();
    EXPECT_TRUE(qtxtest::log_has_in_order({"<6>qtxinf zpn0: Init NV data"}));
    const qtx_nvdata_body fresh = body();
    EXPECT_EQ(fresh.magic, QTX_NVDATA_MAGIC);
    EXPECT_EQ(fresh.end_magic, QTX_NVDATA_MAGIC);
    EXPECT_EQ(fresh.sequence, 1u);
    // At least, not equal: the host clock keeps running between being set and being read.
    EXPECT_GE(fresh.origin, (u64)kWall);
    EXPECT_EQ(fresh.updated, fresh.origin);
    EXPECT_EQ(fresh.first_use, fresh.origin);
    EXPECT_EQ(fresh.target_time, fresh.first_use + kDefaultLifespan) << "no lifespan in a record: 1,095 days";
    EXPECT_EQ(fresh.usage_capacity, QTX_NVDATA_USAGE_CAPACITY);
    EXPECT_EQ(fresh.temp_capacity, QTX_NVDATA_TEMP_CAPACITY);
    qtx_nvdata_summary s;
    EXPECT_EQ(qtx_nvdata_get_summary(pipeline(), &s), -1) << "no format known yet";

    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    const std::vector<u16> formatted = ring();
    ASSERT_FALSE(formatted.empty());
    // The ring is walked oldest first, so the sequence must rise strictly from one LEB to the
    // next; starting at 0 also requires the first header to hold at least 1.
    u64 seq = 0;
    for (u16 leb : formatted) {
        auto b = header_body(leb);
        ASSERT_TRUE(b) << "LEB " << leb;
        EXPECT_EQ(b->magic, QTX_NVDATA_MAGIC) << "LEB " << leb;
        EXPECT_EQ(b->origin, fresh.origin) << "LEB " << leb;
        EXPECT_GT(b->sequence, seq) << "each header a newer copy, LEB " << leb;
        seq = b->sequence;
    }
    // The first header of the format gave the record its format.
    ASSERT_EQ(qtx_nvdata_get_summary(pipeline(), &s), 0);
    EXPECT_EQ(s.format_version, QTX_EB_HEADER_VERSION);
    EXPECT_EQ(s.sector_size, kSector);
    EXPECT_EQ(s.sector_count, 2048u);
    EXPECT_EQ(s.format_uuid[0], 0x30);

    write_lebs();
    const std::vector<u16> now = ring();
    // Without a new LEB the last header would be one from the format, and the counter checks below
    // would say nothing about the writes.
    ASSERT_GT(now.size(), formatted.size()) << "the writes opened LEBs";
    // The last ring entry is the LEB opened most recently, whose header may not be readable yet,
    // hence the wait.
    auto newest = header_body(now.back(), true);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->magic, QTX_NVDATA_MAGIC);
    EXPECT_GT(newest->sequence, seq);
    EXPECT_GT(newest->logical_written, 0u) << "the attached device's counters are sampled";
    EXPECT_GT(newest->phys_written, 0u);
    EXPECT_GT(newest->usage_count, 0u);
}

// A board formatted before it kept the record: the record made fresh at registration goes into
// the next LEB the log opens, not only into the headers of a later format.
TEST_F(NvdataTest, ARecordMadeFreshOverAFormattedBoardIsStampedByTheNextLeb) {
    // Format and attach run without nv_on, so the headers are written with no record to stamp and
    // their magic reads 0.
    board_on();
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    for (u16 leb : ring()) {
        auto b = header_body(leb);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->magic, 0u) << "LEB " << leb << " carries no record";
    }
    ASSERT_EQ(detach(), 0);
    StoreTest::power_off();
    board_on();
    nv_on();
    EXPECT_EQ(body().sequence, 1u) << "nothing to adopt";
    ASSERT_EQ(attach(), 0);
    // Taken after the second attach and before the writes, so LEBs opened by the attach itself
    // count as old and are skipped below.
    const std::vector<u16> old = ring();
    write_lebs();
    int opened = 0;
    for (u16 leb : ring()) {
        if (std::find(old.begin(), old.end(), leb) != old.end()) continue;
        opened++;
        auto b = header_body(leb, true);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->magic, QTX_NVDATA_MAGIC) << "LEB " << leb;
    }
    // Guards against a loop that skipped every LEB and so checked nothing.
    EXPECT_GT(opened, 0);
    qtx_nvdata_summary s;
    EXPECT_EQ(qtx_nvdata_get_summary(pipeline(), &s), 0) << "the first header gave the record its format";
    EXPECT_EQ(s.sector_count, 2048u);
}

TEST_F(NvdataTest, TheNewestCopyIsAdoptedAfterAPowerCycle) {
    board_on();
    hostctl::clock_set_wallclock(kWall);
    nv_on();
    // A target other than the default, set before the format so that the headers carry it. Finding
    // it after the cycle shows it came from the media and was not computed afresh.
    ASSERT_EQ(qtx_nvdata_set_target_time(pipeline(), kWall + 1000000), 1);
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    write_lebs();
    const qtx_nvdata_body before = body();
    // Detached before the log is cleared, so the messages examined below come from the power cycle
    // alone.
    ASSERT_EQ(detach(), 0);

    hostctl::log_clear();
    cycle();
    EXPECT_TRUE(qtxtest::log_matching("Init NV data").empty()) << "a copy was found";
    qtx_nvdata_body newest{};
    const u64 seq = newest_on_media(&newest);
    ASSERT_GT(seq, 1u);
    const qtx_nvdata_body after = body();
    // If the newest header holds 40, the record in memory starts at 41, so the next header stamped
    // is newer than any copy already on the media.
    EXPECT_EQ(after.sequence, seq + 1) << "adoption counts one more";
    EXPECT_EQ(after.origin, before.origin);
    EXPECT_EQ(after.first_use, before.first_use);
    EXPECT_EQ(after.target_time, (u64)kWall + 1000000);
    EXPECT_EQ(after.logical_written, newest.logical_written);
    EXPECT_GT(after.logical_written, 0u);
    EXPECT_GE(after.phys_written, newest.phys_written) << "the running counters start from the copy's";
    EXPECT_EQ(after.usage_count, newest.usage_count);

    // The attach goes on counting from the record.
    ASSERT_EQ(attach(), 0);
    // The statistics are read under their own lock. They must equal the record's logical bytes
    // exactly, as nothing has been written by the test since the attach.
    nexora_spin_lock(&device()->stats_lock);
    const u64 logical = device()->stats.bytes_written;
    nexora_spin_unlock(&device()->stats_lock);
    EXPECT_EQ(logical, after.logical_written);
}

// Copies laid into the headers of LEBs 2, 3 and 4 by hand; the one adopted is known by its origin.
struct scan_case {
    const char *name;
    struct copy {
        // Ends up in the low byte of both magics: 6 gives 0xc0ffee06.
        u32 version = 6;        // of the body's magics
        u64 sequence = 0;       // 0: the LEB carries no copy
        u16 header_version = QTX_EB_HEADER_VERSION;
        bool huge_counter = false;
        u16 usage_capacity = QTX_NVDATA_USAGE_CAPACITY;
        u16 usage_count = 0;
    } copies[3];
    // Index into copies, not a LEB number: index 1 is the copy in LEB 3.
    int adopted;  // index of the copy adopted, -1 none (a fresh record)
};

// In most rows the copy with sequence 9 would win but for the one property that rules it out. In
// the room case a count of 600 is below the stated capacity of 65535, so checking it against that
// capacity alone would let it through; the table's real size has to decide.
const scan_case kScanCases[] = {
    {"HighestSequenceWins", {{6, 5}, {6, 9}, {6, 7}}, 1},
    {"ATieKeepsTheLowerLeb", {{6, 9}, {6, 4}, {6, 9}}, 0},
    {"AHeaderVersionOfNoneIsNotNewer", {{6, 5}, {6, 9, 65535}, {6, 3}}, 0},
    {"AnOldHeaderVersionCarriesNoCopy", {{6, 5}, {6, 9, 3}, {}}, 0},
    {"ACounterBeyondReasonIsSkipped", {{6, 5}, {6, 9, QTX_EB_HEADER_VERSION, true}, {}}, 0},
    {"ACountBeyondTheRoomIsSkipped", {{6, 5}, {6, 9, QTX_EB_HEADER_VERSION, false, 65535, 600}, {}}, 0},
    {"AVersionTwoBodyIsNeverAdopted", {{2, 9}, {}, {}}, -1},
    {"AVersionOneBodyIsAdopted", {{6, 5}, {1, 9}, {}}, 1},
};

class NvdataScan : public NvdataTest, public ::testing::WithParamInterface<scan_case> {};

TEST_P(NvdataScan, TheValidCopyWithTheHighestSequenceIsAdopted) {
    const scan_case &c = GetParam();
    board_on();
    const u32 x = qtx_eb_header_unit(chan());
    // Called for each LEB laid down. The header version is set even when the case has no copy for
    // that LEB, and the return then leaves the header without a body from here.
    auto edit = [&](size_t i, u8 *area) {
        const scan_case::copy &cp = c.copies[i];
        auto *r = reinterpret_cast<qtx_eb_header_record *>(area + x);
        r->version = cp.header_version;
        if (!cp.sequence) return;
        qtx_nvdata_body b;
        qtx_nvdata_init_body(nullptr, &b);
        b.magic = b.end_magic = 0xc0ffee00u | cp.version;
        b.sequence = cp.sequence;
        // Origin and first use carry the index, so index 1 gives 1000001 and 2000001 and the
        // adopted copy can be recognised. The fixed 77 and 55 show how much of its body survived.
        b.origin = 1000000 + i;
        b.first_use = 2000000 + i;
        b.logical_read = 77;
        b.attach_seconds = 55;
        // One above the maximum, the smallest value that must be refused.
        b.phys_written = cp.huge_counter ? QTX_NVDATA_COUNTER_MAX + 1 : 4096;
        b.usage_capacity = cp.usage_capacity;
        b.usage_count = cp.usage_count;
        std::memcpy(r->nvdata, &b, sizeof b);
    };
    // The headers have to be on the media before nv_on, which does the scan.
    ASSERT_EQ(write_openers({2, 3, 4}, small_format(), {}, edit), 0);
    hostctl::log_clear();
    nv_on();
    const qtx_nvdata_body b = body();
    EXPECT_EQ(b.magic, QTX_NVDATA_MAGIC) << "rewritten as the current version";
    EXPECT_EQ(b.end_magic, QTX_NVDATA_MAGIC);
    if (c.adopted < 0) {
        EXPECT_EQ(b.sequence, 1u);
        EXPECT_FALSE(qtxtest::log_matching("Init NV data").empty());
        return;
    }
    EXPECT_EQ(b.origin, 1000000u + c.adopted);
    // For HighestSequenceWins the copy at index 1 holds 9, so the record must show origin 1000001
    // and sequence 10.
    EXPECT_EQ(b.sequence, c.copies[c.adopted].sequence + 1);
    if (c.copies[c.adopted].version == 1) {
        EXPECT_EQ(b.logical_read, 0u) << "only the first 52 bytes of a version-1 copy are kept";
        EXPECT_EQ(b.attach_seconds, 0u);
        EXPECT_NE(b.first_use, 2000000u + c.adopted) << "first use lies beyond them: it starts now";
    } else {
        EXPECT_EQ(b.first_use, 2000000u + c.adopted);
        EXPECT_EQ(b.logical_read, 77u);
        EXPECT_EQ(b.attach_seconds, 55u);
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, NvdataScan, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<scan_case> &i) { return i.param.name; });

// ---- history ----

qtx_nvdata_body full_body() {
    // A null pipeline is enough to set up a body, so the thinning functions can be tried with no
    // board. Each test fills the table it needs.
    qtx_nvdata_body b;
    qtx_nvdata_init_body(nullptr, &b);
    return b;
}

TEST(NvdataThinning, AFullUsageTableLosesAQuarterButNeverItsNewestEntries) {
    qtx_nvdata_body b = full_body();
    const u32 n = QTX_NVDATA_USAGE_CAPACITY;
    // Entries lie 56 seconds apart starting at 0. Were the oldest one dropped, the first time left
    // would be 56 or more, which the check on entry 0 would catch.
    for (u32 i = 0; i < n; i++) b.usage[i] = {i * 56, i, 2 * i, 3 * i};
    const qtx_nvdata_body before = b;
    const u32 left = qtx_nvdata_thin_usage(&b, n, n);
    EXPECT_LE(left, n - n / 4);
    EXPECT_EQ(b.usage[0].t, 0u) << "the oldest entry stays";
    for (u32 i = 1; i < left; i++) EXPECT_GT(b.usage[i].t, b.usage[i - 1].t) << i;
    // Counts back from both ends at once: the last n / 4 entries must be the same as before, so
    // thinning may remove only from the older part.
    for (u32 k = 1; k <= n / 4; k++) EXPECT_EQ(b.usage[left - k].t, before.usage[n - k].t) << "newest " << k;
    for (u32 i = left; i < n; i++) EXPECT_EQ(b.usage[i].t, 0u) << "freed entries are zero";
}

TEST(NvdataThinning, AFullTemperatureTableMergesNeighboursKeepingTheTimeItCovers) {
    qtx_nvdata_body b = full_body();
    const u32 n = QTX_NVDATA_TEMP_CAPACITY;
    u64 covered = 0;
    for (u32 i = 0; i < n; i++) {
        // The first field is the end of a period and the second its length: entry 0 covers 0 to
        // 26, entry 1 covers 26 to 52.
        b.temp[i] = {(i + 1) * 26, 26, (i8)(40 + i % 7), (i8)(30 + i % 5), (i8)(20 + i % 3), (i8)-3};
        covered += 26;
    }
    const u32 left = qtx_nvdata_merge_temps(&b, n, n);
    EXPECT_LE(left, n - n / 4);
    u64 after = 0;
    for (u32 i = 0; i < left; i++) after += b.temp[i].period;
    // Merging may join periods but not lose time, so the sum of the lengths and the end of the
    // last entry must both stay the same.
    EXPECT_EQ(after, covered);
    EXPECT_EQ(b.temp[left - 1].t, n * 26u);
    // The maxima cycle from 40 to 46 and 46 first occurs at i = 6, so the first merged entry has
    // to take in at least the first seven. The board average is -3 throughout, so averaging must
    // keep it, sign included.
    EXPECT_EQ(b.temp[0].fpga_max, 46) << "a merged entry keeps the larger maximum";
    EXPECT_EQ(b.temp[0].board_avg, -3);
}

// Periods no real table has (as a damaged copy could carry) must neither wrap the threshold nor
// keep the merge from ending.
TEST(NvdataThinning, HugePeriodsStillEndTheMerge) {
    qtx_nvdata_body b = full_body();
    const u32 n = QTX_NVDATA_TEMP_CAPACITY;
    // Two such periods add up to 0x1E0000000, which no longer fits in 32 bits.
    for (u32 i = 0; i < n; i++) b.temp[i] = {i + 1, 0xF0000000u, 0, 0, 0, 0};
    EXPECT_LE(qtx_nvdata_merge_temps(&b, n, n), n - n / 4);
    // And a stored capacity beyond the room the body has thins only the room.
    qtx_nvdata_body u = full_body();
    for (u32 i = 0; i < QTX_NVDATA_USAGE_CAPACITY; i++) u.usage[i].t = i * 100000;
    EXPECT_LE(qtx_nvdata_thin_usage(&u, 60000, 60000), QTX_NVDATA_USAGE_CAPACITY - QTX_NVDATA_USAGE_CAPACITY / 4);
}

TEST_F(NvdataTest, SamplesAreTakenOnlyAfterTheirIntervals) {
    board_on();
    hostctl::clock_set_wallclock(kWall);
    nv_on();
    struct step {
        i64 at;  // seconds after the origin
        u16 usage, temps;
    };
    // Usage every 56 seconds, temperatures every 26.
    const step steps[] = {{0, 1, 1}, {25, 1, 1}, {26, 1, 2}, {51, 1, 2}, {52, 1, 3}, {55, 1, 3}, {56, 2, 3}, {111, 2, 4}, {112, 3, 4}};
    // Times are counted from the record's own origin, which may be later than kWall because the
    // clock ran on.
    const u64 origin = body().origin;
    for (const step &s : steps) {
        // Intervals missed between calls are not made up. Temperatures are sampled at 52 and next
        // at 111, which gives a fourth entry and not a fifth, and at 112 only one second has
        // passed since.
        hostctl::clock_set_wallclock((i64)origin + s.at);
        qtx_nvdata_sample_history(pipeline(), 0);
        const qtx_nvdata_body b = body();
        EXPECT_EQ(b.usage_count, s.usage) << "at " << s.at;
        EXPECT_EQ(b.temp_count, s.temps) << "at " << s.at;
    }
}

TEST_F(NvdataTest, AFullUsageTableIsThinnedBeforeTheNextSample) {
    board_on();
    hostctl::clock_set_wallclock(kWall);
    nv_on();
    qtx_nvdata_body b = body();
    for (u32 i = 0; i < QTX_NVDATA_USAGE_CAPACITY; i++) b.usage[i].t = i * 60;
    b.usage_count = QTX_NVDATA_USAGE_CAPACITY;
    // The earlier reading of 50 and the channel's 70 set below must give a maximum of 70 and an
    // average of (50 + 70) / 2 = 60.
    b.fpga_temp = 50;
    set_body(b);
    chan()->fpga_temp_c = 70;
    qtx_nvdata_set_board_temp(pipeline(), 35);
    // The last entry lies at (capacity - 1) * 60, so this is 160 seconds later and a usage sample
    // is due on a full table.
    hostctl::clock_set_wallclock((i64)(b.origin + QTX_NVDATA_USAGE_CAPACITY * 60 + 100));
    qtx_nvdata_sample_history(pipeline(), 0);
    const qtx_nvdata_body a = body();
    // At least a quarter is freed first, then the new sample adds one.
    EXPECT_LE(a.usage_count, QTX_NVDATA_USAGE_CAPACITY - QTX_NVDATA_USAGE_CAPACITY / 4 + 1);
    EXPECT_EQ(a.usage[a.usage_count - 1].t, QTX_NVDATA_USAGE_CAPACITY * 60 + 100);
    ASSERT_EQ(a.temp_count, 1u);
    EXPECT_EQ(a.temp[0].fpga_max, 70);
    EXPECT_EQ(a.temp[0].fpga_avg, 60);
    EXPECT_EQ(a.temp[0].board_max, 35);
}

TEST_F(NvdataTest, HistoryIsCopiedInPagesOfTheCallersSize) {
    board_on();
    nv_on();
    qtx_nvdata_body b = body();
    // Stored times are offsets from the origin, while history is reported in absolute time:
    // offsets 100 to 1000 become 5100 to 6000.
    b.origin = 5000;
    for (u32 i = 0; i < 10; i++) b.usage[i] = {100 * (i + 1), i, 1000 + i, 2000 + i};
    b.usage_count = 10;
    for (u32 i = 0; i < 3; i++) b.temp[i] = {50 * (i + 1), 50, (i8)(60 + i), 40, 30, 20};
    b.temp_count = 3;
    set_body(b);

    qtx_nvdata_history_rec recs[10];
    u64 start = 0;
    u32 left = 0;
    std::vector<u64> counters;
    for (int page = 0; page < 3; page++) {
        // An end of 0 sets no upper limit. The call moves start on to the next entry: after four
        // entries it is 5500, after eight 5900, so the same variable can be passed again until
        // left is 0.
        const int n = qtx_nvdata_history_copy_type1(pipeline(), &start, 0, &left, recs, 4);
        ASSERT_EQ(n, page < 2 ? 4 : 2) << "page " << page;
        EXPECT_EQ(left, page == 0 ? 6u : page == 1 ? 2u : 0u);
        for (int i = 0; i < n; i++) counters.push_back(recs[i].b);
        if (left) { EXPECT_EQ(start, 5000u + 100 * (counters.size() + 1)) << "the next entry's time"; }
    }
    std::vector<u64> want;
    for (u32 i = 0; i < 10; i++) want.push_back(2000 + i);
    EXPECT_EQ(counters, want) << "type 1: physical bytes written";

    // Temperature periods in the window: from the first that starts at or after the start to the
    // last that ends at or before the end.
    start = 5000 + 50;
    // The three periods run 5000 to 5050, 5050 to 5100 and 5100 to 5150. A window of 5050 to 5150
    // leaves out the first and takes the other two whole.
    ASSERT_EQ(qtx_nvdata_history_copy_type4(pipeline(), &start, 5000 + 150, &left, recs, 10), 2);
    EXPECT_EQ(recs[0].a, 5000u + 50);
    EXPECT_EQ(recs[0].b, 5000u + 100);
    EXPECT_EQ(recs[1].b, 5000u + 150);
    EXPECT_EQ(recs[0].max, 30);
    EXPECT_EQ(recs[0].avg, 20);

    struct refusal {
        u32 type;
        u64 start, end;
        void *buf;
        int rc;
    };
    // The history ends at 6000, so a start of 9000 is out of range. The last buffer is an address
    // that is not null yet cannot be written, so a null check alone would not give -EFAULT.
    const refusal refusals[] = {
        {5, 0, 0, recs, -EINVAL},
        {1, 9000, 0, recs, -ERANGE},
        {1, 0, 0, reinterpret_cast<void *>(16), -EFAULT},
    };
    for (const refusal &r : refusals) {
        // A copy, because the call may change the start it is given.
        u64 s = r.start;
        EXPECT_EQ(qtx_nvdata_history_copy(pipeline(), &s, r.end, &left, r.buf, 4, r.type), r.rc) << r.type;
    }
    qtx_nvdata_history_req q{};
    q.type = 2;
    ASSERT_EQ(qtx_nvdata_history_get(pipeline(), &q), 0);
    EXPECT_EQ(q.total, 10u);
    EXPECT_EQ(q.in_window, 10u);
    EXPECT_EQ(q.first_start, 5100u);
    EXPECT_EQ(q.last_end, 6000u);
    for (u32 type : {0u, 6u}) {
        q.type = type;
        hostctl::log_clear();
        EXPECT_EQ(qtx_nvdata_history_get(pipeline(), &q), -EINVAL);
        EXPECT_FALSE(qtxtest::log_matching("Unknown history type").empty());
    }
}

TEST_F(NvdataTest, TargetDatesAreTakenOnlyInsideTheirWindow) {
    board_on();
    hostctl::clock_set_wallclock(kWall);
    nv_on();
    const u64 first = body().first_use;
    struct target_case {
        i64 proposed_from_now;  // seconds after now; INT64_MIN: 0
        int taken;
    };
    const u64 now = (u64)kWall;
    // The upper limit is six years of 365 days, 6 * 31,536,000 = 189,216,000 seconds. That
    // distance itself is refused and ten seconds less is taken.
    const target_case cases[] = {
        {(i64)first - (i64)now, 0},      // the first use itself
        {-10, 0},                        // in the past
        {189216000, 0},                  // six years ahead
        {189216000 - 10, 1},
        {3600, 1},
    };
    for (const target_case &c : cases) {
        // Set again for each case, as the clock runs on and the offsets are meant from the same
        // moment.
        hostctl::clock_set_wallclock(kWall);
        const u64 t = now + c.proposed_from_now;
        EXPECT_EQ(qtx_nvdata_set_target_time(pipeline(), t), c.taken) << c.proposed_from_now;
        if (c.taken) { EXPECT_EQ(qtx_nvdata_get_target_time(pipeline()), t); }
    }
    hostctl::clock_set_wallclock(kWall + 100);
    EXPECT_EQ(qtx_nvdata_set_target_time(pipeline(), 0), 1) << "0 restores the default once first use is past";
    // The default is counted from first use, not from the time of the call.
    EXPECT_EQ(qtx_nvdata_get_target_time(pipeline()), first + kDefaultLifespan);
}

TEST_F(NvdataTest, ABodyFromACallerIsCheckedBeforeItReplacesTheRecord) {
    board_on();
    nv_on();
    qtx_nvdata_body b = body();
    struct bad {
        const char *what;
        void (*spoil)(qtx_nvdata_body &);
    };
    // Each entry breaks one rule on an otherwise good body. The bad magic keeps the low byte 06,
    // so its upper part must be checked too, and the room case states a capacity above its count
    // so that the two agree with each other but not with the table.
    const bad bads[] = {
        {"magic", [](qtx_nvdata_body &x) { x.magic = 0x12345606; }},
        {"sequence", [](qtx_nvdata_body &x) { x.sequence = ~0ull; }},
        {"counter", [](qtx_nvdata_body &x) { x.phys_read = QTX_NVDATA_COUNTER_MAX + 1; }},
        {"flags", [](qtx_nvdata_body &x) { x.flags = 0x10; }},
        {"count", [](qtx_nvdata_body &x) { x.temp_count = x.temp_capacity + 1; }},
        {"room", [](qtx_nvdata_body &x) {
             x.usage_capacity = 60000;
             x.usage_count = 600;
         }},
    };
    for (const bad &c : bads) {
        // Each case spoils its own copy, so b stays good for the part that follows.
        qtx_nvdata_body x = b;
        c.spoil(x);
        EXPECT_EQ(qtx_nvdata_set_active_history(pipeline(), &x), -EINVAL) << c.what;
    }
    EXPECT_EQ(body().sequence, b.sequence) << "nothing was taken";
    b.phys_written = 123456;
    b.phys_read = 654321;
    // The body is checked in memory of the module's heap, not on the caller's stack: without it
    // the switch is refused and the record stays as it was. (A background allocation may take
    // the refusal first: the switch is then tried again.)
    int refused = 0;
    // Remembers whether a try succeeded because another allocation took the refusal. The new
    // counters are then already in the record and the check that nothing changed must be skipped.
    bool taken = false;
    for (int i = 0; i < 20 && refused != -ENOMEM; i++) {
        hostctl::heap_fail(0, 1);
        refused = qtx_nvdata_set_active_history(pipeline(), &b);
        hostctl::heap_fail(0, 0);
        taken |= refused == 0;
    }
    EXPECT_EQ(refused, -ENOMEM);
    if (!taken) {
        EXPECT_NE(body().phys_written, 123456u) << "nothing was taken";
    }
    // Puts the body in for certain, whichever way the loop ended, before the running counters are
    // compared with it.
    set_body(b);
    qtx_nvdata_counters c{};
    ASSERT_EQ(qtx_nvdata_update_counters(pipeline(), &c), 0);
    EXPECT_EQ(c.phys_written, 123456u) << "the running counters follow the body";
    EXPECT_EQ(c.phys_read, 654321u);
    // With the record freed the same good body must be refused, this time with -EFAULT. TearDown
    // frees once more after this.
    nv_off();
    hostctl::log_clear();
    EXPECT_EQ(qtx_nvdata_set_active_history(pipeline(), &b), -EFAULT);
    EXPECT_FALSE(qtxtest::log_matching("active history buffer null").empty());
}

// ---- older media ----

// An old EB header's first 248 bytes: with the old prefix the record lies at byte 64, scrambled
// in software with the prefix's seed; without it at byte 0.
std::vector<u8> old_record(u32 eb, u32 erases, u32 magic, u64 seq, const u64 values[9], bool prefix, u64 prefix_a) {
    std::vector<u8> r(QTX_OLD_NVDATA_READ_BYTES, 0);
    // Stores a value low byte first at a fixed offset, so the layout does not depend on the host's
    // structure packing.
    auto put = [&](u32 at, u64 v, u32 n) {
        for (u32 i = 0; i < n; i++) r[at + i] = static_cast<u8>(v >> (8 * i));
    };
    put(64, 20, 1);
    put(66, 1024, 2);
    put(68, eb, 4);
    put(76, erases, 4);
    put(154, magic, 4);
    put(158, seq, 8);
    for (u32 i = 0; i < 5; i++) put(166 + 8 * i, values[i], 8);
    put(206, values[5], 8);
    put(214, values[6], 4);
    put(218, 0, 4);
    put(222, values[7], 8);
    put(230, values[8], 8);
    if (!prefix) {
        // Moves the record down by 64 bytes and pads the end with zeros to the full read size. It
        // returns before the scrambling, so this form stays in plain bytes.
        std::vector<u8> at0(r.begin() + 64, r.end());
        at0.resize(r.size(), 0);
        return at0;
    }
    put(0, prefix_a, 8);
    // The second word is the first one's complement combined with the key, so a reader can check
    // the pair. A first word of 0 leaves the key alone.
    put(8, (prefix_a ? ~prefix_a : 0) ^ QTX_OLD_PREFIX_KEY, 8);
    // Must come last, since it scrambles the finished record. It starts at byte 64 and leaves the
    // prefix readable, because the seed is derived from it.
    qtxboard::old_keystream(qtxboard::old_prefix_seed(prefix_a), r.data(), 64, r.size());
    return r;
}

TEST_F(NvdataTest, OlderMediaKeepTheirRecordThroughTheUpgradeAndTheFormat) {
    board_on();
    hostctl::clock_set_wallclock(kWall);
    // The checks below tie the places to fields: 0 origin, 2 and 3 physical and logical bytes
    // written, 4 and 5 physical and logical bytes read, 7 target time, 8 first use.
    const u64 older[9] = {1500000000, 1600000000, 900000, 800000, 700000, 600000, 1, 1800000000, 1500000100};
    const u64 newer[9] = {1500000000, 1650000000, 990000, 880000, 770000, 660000, 1, 1900000000, 1500000100};
    struct laid {
        u16 eb;
        u32 erases;
        u64 seq;
        const u64 *values;
        bool prefix;
    };
    // One EB of each form. Both must be understood: EB 6 supplies the record because its sequence
    // 9 beats 5, while EB 3 still supplies an erase count.
    const laid eb_records[] = {{3, 40, 5, older, false}, {6, 60, 9, newer, true}};
    for (const laid &l : eb_records) {
        ASSERT_EQ(erase(l.eb), 0);
        const auto page0 = old_record(l.eb, l.erases, 0xc0ffee05u, l.seq, l.values, l.prefix, 0x1357);
        ASSERT_TRUE(qtxboard::write_old_page(model(), 0, l.eb, 0, page0, oldmedia::page_layout(chan(), l.eb, 0, 0).first));
    }
    // The map load found an old map: the media are of the older format.
    chan()->upgrade_mode = 1;
    // Both marks have to be set before nv_on for it to search for the old form of the record.
    chan()->upgrade_pending = 1;
    hostctl::log_clear();
    nv_on();
    EXPECT_TRUE(qtxtest::log_has_in_order({"<6>qtxinf zpn0: Upgrade: Scanning for old NV data...",
                                           "<6>qtxinf zpn0: Upgrade: Retrieving old NV data from block 6"}));
    EXPECT_TRUE(qtx_nvdata_upgraded(pipeline()));
    const qtx_nvdata_body b = body();
    EXPECT_EQ(b.origin, newer[0]);
    EXPECT_EQ(b.logical_written, newer[3]);
    EXPECT_GE(b.phys_read, newer[4]) << "the channel's reads so far come on top";
    EXPECT_EQ(b.logical_read, newer[5]);
    EXPECT_EQ(b.target_time, newer[7]);
    EXPECT_EQ(b.first_use, newer[8]);
    EXPECT_GE(b.phys_written, newer[2]);
    EXPECT_EQ(qtx_chan_eb_info(chan(), 3)->erase_count, 40u);
    EXPECT_EQ(qtx_chan_eb_info(chan(), 6)->erase_count, 60u);
    // EB 8 was given no old header, so it gets the average of the two known counts, (40 + 60) / 2
    // = 50.
    EXPECT_EQ(qtx_chan_eb_info(chan(), 8)->erase_count, 50u) << "EBs without an old header get the average";

    // The upgraded record goes into the headers from the format's first one on.
    ASSERT_EQ(format(), 0);
    // The format completes the upgrade, so the pending mark must be gone before the device is
    // attached.
    EXPECT_EQ(chan()->upgrade_pending, 0);
    ASSERT_EQ(attach(), 0);
    for (u16 leb : ring()) {
        auto h = header_body(leb);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->magic, QTX_NVDATA_MAGIC) << "LEB " << leb;
        EXPECT_EQ(h->first_use, newer[8]) << "LEB " << leb;
    }
}

}  // namespace
