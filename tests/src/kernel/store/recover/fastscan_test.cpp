// The rescan from LEB summaries on the model board: a device formatted to keep them is written,
// its power cut, and the rescan that reads each LEB's summary and index pages gives the same
// forward map, validity and data as the scan that reads every entry, LEB ends, overwrites and
// LEBs without a summary included.
#include <random>

#include "rescan_fixture.h"
#include "store/recover/fastscan.h"

namespace {

using namespace storetest;

constexpr u64 kSectors = 2048;

class FastRescanTest : public RescanTest {
  protected:
    // The tests scan the attached log again with its map and validity cleared; a groomer running
    // meanwhile would take LEBs whose valid packets the scan has not counted yet as empty and
    // reclaim them, so every attach here leaves grooming off.
    int attach(u32 index = 0, u32 options = 0) { return FormattedTest::attach(index, options | QTX_ATTACH_NO_GROOM); }

    // A fresh format that keeps LEB summaries, and the device attached over it.
    void format_fast() {
        if (board_ && device()) {
            ASSERT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        }
        ASSERT_EQ(format(kSectors, 1), 0);
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(device()->log.format.fast_rescan, 1);
    }

    // Random runs and overwrites, some of them most of a LEB long so that writes cross LEB ends.
    void write_random(u32 seed, int writes) {
        std::mt19937 rng(seed);
        const u32 D = device()->log.data_packets;
        for (int i = 0; i < writes; i++) {
            const u32 n = i % 11 == 3 ? D / 2 + rng() % (D / 2) : 1 + rng() % 40;
            const u64 lba = rng() % (kSectors - n);
            ASSERT_EQ(write(lba, n, static_cast<u32>(i + 1)), 0) << "write " << i;
        }
    }

    // The rescan of the attached device's log run again from an empty map, entry by entry or
    // from the summaries, its runs straight into the forward map.
    int rescan(bool fast, qtx_fast_rescan_stats *stats = nullptr,
               qtx_log_addr end = qtx_log_addr_make(QTX_LEB_NONE, 0)) {
        return rescan_from_empty(nullptr, [&](qtx_log_scan_cursor *cursor, qtx_log *l) {
            return fast ? qtx_log_fast_rescan(cursor, l->head, end, 0, stats)
                        : qtx_log_scan_log(cursor, qtx_log_addr_make(l->head, l->sizes.header_bytes), end, 0);
        });
    }

    // The valid bit of every packet of the ring.
    std::vector<u8> validity() {
        qtx_log *l = &device()->log;
        std::vector<u8> bits;
        for (u16 leb = l->head; leb != QTX_LEB_NONE; leb = l->lebs[leb].next) {
            for (u32 p = 0; p < l->data_packets; p++) bits.push_back(static_cast<u8>(qtx_vbm_test_bit(l, leb, p)));
            bits.push_back(static_cast<u8>(l->lebs[leb].valid & 0xFF));
            if (leb == l->tail) break;
        }
        return bits;
    }

    // The ring's LEBs in order, and which of them have a usable summary.
    std::vector<std::pair<u16, bool>> summaries() {
        qtx_log *l = &device()->log;
        std::vector<std::pair<u16, bool>> out;
        on_driver_thread([&] {
            qtx_fast_rescan_work *w = nullptr;
            if (int rc = qtx_fast_rescan_work_create(l, &w)) return rc;
            for (u16 leb = l->head; leb != QTX_LEB_NONE; leb = l->lebs[leb].next) {
                out.push_back({leb, qtx_fast_rescan_load(w, leb, 0) == 0});
                if (leb == l->tail) break;
            }
            qtx_fast_rescan_work_free(&w);
            return 0;
        });
        return out;
    }
    // A ring LEB with a usable summary between two others.
    u16 summarised_middle() {
        const auto s = summaries();
        for (size_t i = 1; i + 1 < s.size(); i++)
            if (s[i].second) return s[i].first;
        return QTX_LEB_NONE;
    }

    struct picture {
        sector_map map;
        std::vector<u8> valid;
    };
    picture picture_of() { return {map_of(), validity()}; }
    void expect_same(const picture &a, const picture &b) {
        EXPECT_TRUE(a.map == b.map) << "the forward map differs (" << a.map.size() << " and " << b.map.size()
                                    << " sectors)";
        EXPECT_TRUE(a.valid == b.valid) << "the validity differs";
    }
};

TEST_F(FastRescanTest, SummariesGiveTheSameMapValidityAndDataAsEveryEntry) {
    for (u32 seed : {11u, 12u, 13u}) {
        SCOPED_TRACE("image " + std::to_string(seed));
        ASSERT_NO_FATAL_FAILURE(format_fast());
        ASSERT_NO_FATAL_FAILURE(write_random(seed, 60));
        power_cut();
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(log_matching("Successfully reattached after unclean shutdown").size(), 1u);
        expect_sectors();
        const picture attached = picture_of();

        ASSERT_EQ(rescan(false), 0);
        expect_same(picture_of(), attached);
        qtx_fast_rescan_stats st{};
        ASSERT_EQ(rescan(true, &st), 0);
        expect_same(picture_of(), attached);
        expect_sectors();
        // Most LEBs came from their summaries; the one the power cut left open has none.
        EXPECT_GE(st.from_summary, 3u);
        EXPECT_GE(st.entry_by_entry, 1u);
        EXPECT_GE(st.index_pages, st.from_summary);
        printf("image %u: %u LEBs from summaries, %u entry by entry, %u index pages\n", seed, st.from_summary,
               st.entry_by_entry, st.index_pages);
        hostctl::log_clear();
    }
}

TEST_F(FastRescanTest, ALebLeftWithoutASummaryIsScannedEntryByEntryBetweenSummarisedOnes) {
    ASSERT_NO_FATAL_FAILURE(format_fast());
    ASSERT_NO_FATAL_FAILURE(write_random(21, 25));
    // A detach without a checkpoint closes the append LEB where it stands, before its footer: it
    // gets no summary. The writes after the next attach go on in LEBs of their own.
    const u16 closed_early = device()->log.tail;
    ASSERT_EQ(detach(QTX_DETACH_SKIP_CHECKPOINT), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_NO_FATAL_FAILURE(write_random(22, 25));
    power_cut();
    ASSERT_EQ(attach(), 0);
    expect_sectors();

    const auto s = summaries();
    size_t at = s.size();
    for (size_t i = 0; i < s.size(); i++)
        if (s[i].first == closed_early) at = i;
    ASSERT_LT(at, s.size()) << "the LEB closed at the detach is in the ring";
    ASSERT_TRUE(at > 0 && at + 1 < s.size());
    EXPECT_FALSE(s[at].second);
    EXPECT_TRUE(s[at - 1].second || s[at + 1].second) << "a neighbour keeps its summary";
    EXPECT_FALSE(s.back().second) << "the LEB the power cut left open has no summary";

    const picture attached = picture_of();
    ASSERT_EQ(rescan(false), 0);
    expect_same(picture_of(), attached);
    qtx_fast_rescan_stats st{};
    ASSERT_EQ(rescan(true, &st), 0);
    expect_same(picture_of(), attached);
    EXPECT_EQ(st.from_summary + st.entry_by_entry, s.size());
    EXPECT_GE(st.entry_by_entry, 2u);
    expect_sectors();
}

// What an unfinished atomic write leaves in a LEB is no part of the stream, and a scan that ends
// at a position sees nothing from there on: both scans agree wherever the window or the end lies
// in a summarised LEB.
TEST_F(FastRescanTest, AnAtomicWindowOrAnEndPositionInsideASummarisedLebCutsBothScansAlike) {
    ASSERT_NO_FATAL_FAILURE(format_fast());
    ASSERT_NO_FATAL_FAILURE(write_random(31, 60));
    power_cut();
    ASSERT_EQ(attach(), 0);
    const u16 leb = summarised_middle();
    ASSERT_NE(leb, QTX_LEB_NONE);
    qtx_log *l = &device()->log;
    const u32 H = l->sizes.header_bytes, P = l->sizes.packet_size, D = l->data_packets;
    const picture whole = picture_of();

    struct window {
        const char *what;
        u32 first, end;  // packets
    };
    const window windows[] = {
        {"at the LEB's start", 0, 5},
        {"inside runs", 3, 29},
        {"one packet", 17, 18},
        {"up to the data end", D - 9, D},
        {"the whole LEB", 0, D},
    };
    bool changed = false;
    for (const window &w : windows) {
        SCOPED_TRACE(w.what);
        l->lebs[leb].skip = qtx_leb_skip{H + w.first * P, H + w.end * P, w.first, w.end};
        ASSERT_EQ(rescan(false), 0);
        const picture slow = picture_of();
        qtx_fast_rescan_stats st{};
        ASSERT_EQ(rescan(true, &st), 0);
        expect_same(picture_of(), slow);
        EXPECT_GE(st.from_summary, 1u);
        changed = changed || !(slow.map == whole.map);
    }
    l->lebs[leb].skip = qtx_leb_skip{};
    EXPECT_TRUE(changed) << "some window hid packets the map would hold";

    for (u32 packet : {0u, 1u, 40u, D - 1}) {
        SCOPED_TRACE("end at packet " + std::to_string(packet));
        const qtx_log_addr end = qtx_log_addr_make(leb, H + packet * P);
        ASSERT_EQ(rescan(false, nullptr, end), 0);
        const picture slow = picture_of();
        ASSERT_EQ(rescan(true, nullptr, end), 0);
        expect_same(picture_of(), slow);
    }
    ASSERT_EQ(rescan(true), 0);
    expect_same(picture_of(), whole);
}

}  // namespace
