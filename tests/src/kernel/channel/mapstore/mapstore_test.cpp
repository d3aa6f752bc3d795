// The erase-block map's two copies on the model board: written, found and loaded again when the
// channel restarts on the same state files, one copy damaged, both damaged, failures of a copy's
// writes, the placement of the copies and the fill-up of a copy's EB.
#include <gtest/gtest.h>

#include "map_fixture.h"

namespace maptest {
namespace {

class MapStoreTest : public MapTest {};

// A board that never had a map: the load finds none, the channel goes on in minimal mode with the
// all-good map, dirty, and without copies.
TEST_F(MapStoreTest, AFreshBoardHasNoMapAndTheChannelStaysInMinimalMode) {
    EXPECT_EQ(power_on(), -2);
    EXPECT_EQ(state(), (u32)NEXORA_CHANNEL_MINIMAL_MODE);
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr zpn0: Error: no LEB map found.",
                                  "<3>qtxerr zpn0: Unable to read LEB map.  Disabling attach."}));
    EXPECT_EQ(chan()->map_dirty, 1);
    EXPECT_EQ(chan()->map_never_written, 1) << "every EB searched was erased";
    EXPECT_EQ(map()->copy_pos[0].leb, QTX_LEB_NONE);
    EXPECT_EQ(map()->copy_pos[1].leb, QTX_LEB_NONE);
}

// Written once with an event in its log, the map comes back whole after a restart: the same
// records, copies, user part and log, both copies valid and nothing rewritten.
TEST_F(MapStoreTest, AWrittenMapIsLoadedIdenticalAfterARestart) {
    power_on();
    std::vector<u8> user(QTX_LEBMAP_IMAGE_USER_BYTES);
    for (size_t i = 0; i < user.size(); i++) user[i] = static_cast<u8>(i * 7 + 1);
    ASSERT_EQ(on_driver_thread([&] { return qtx_lebmap_set_image(chan(), user.data()); }), 0);
    ASSERT_EQ(ecc_event(kind1(5, {3})), 0);
    EXPECT_EQ(chan()->map_dirty, 0);
    const map_snapshot before = snapshot();
    EXPECT_EQ(before.copy[0], 0);
    EXPECT_EQ(before.copy[1], 1);
    EXPECT_NE(before.usable[5 * 2 + 0], 0xFFu) << "the event retired a pad of EB 5";

    hostctl::log_clear();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(state(), (u32)NEXORA_CHANNEL_RUNNING);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(map()->copy_valid[0], 1u);
    EXPECT_EQ(map()->copy_valid[1], 1u);
    EXPECT_EQ(chan()->map_dirty, 0);
    EXPECT_TRUE(log_matching("map sizes differ").empty());
    std::vector<u8> got(QTX_LEBMAP_IMAGE_USER_BYTES);
    EXPECT_EQ(qtx_lebmap_get_image(chan(), got.data()), 0);
    EXPECT_EQ(got, user);
    EXPECT_EQ(qtx_leb_is_unusable(chan(), 0), 1);
    EXPECT_EQ(qtx_leb_is_unusable(chan(), 1), 1);
}

// One copy damaged on the flash: the other is loaded, the damaged one rewritten from it, and the
// next restart finds both copies again.
TEST_F(MapStoreTest, OneDamagedCopyIsLoadedFromTheOtherAndRewritten) {
    struct step {
        u16 damaged;
        const char *message;
    };
    for (const step &s : {step{0, "<6>qtxinf zpn0: first located copy of LEB map @ 1 is *not* primary, assuming "
                                  "primary @ 0 is corrupted."},
                          step{1, "<6>qtxinf zpn0: primary LEB block @ 0 points to invalid shadow LEB @ 1"}}) {
        SCOPED_TRACE(s.damaged);
        fresh_state();
        power_on();
        ASSERT_EQ(ecc_event(kind1(6, {2, 9})), 0);
        const map_snapshot before = snapshot();

        hostctl::log_clear();
        EXPECT_EQ(restart([&](board &m) { damage_row0(m, s.damaged); }), 0);
        EXPECT_EQ(state(), (u32)NEXORA_CHANNEL_RUNNING);
        EXPECT_TRUE(log_has_in_order({s.message, "<6>qtxinf zpn0: map sizes differ, selected"}));
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(map()->copy_valid[s.damaged], 1u) << "rewritten at load";

        hostctl::log_clear();
        EXPECT_EQ(restart(), 0);
        EXPECT_TRUE(log_matching("not* primary").empty());
        EXPECT_TRUE(log_matching("invalid shadow").empty());
        EXPECT_TRUE(log_matching("map sizes differ").empty());
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(MapStoreTest, BothCopiesDamagedLeaveTheChannelInMinimalModeWithItsMessage) {
    power_on();
    ASSERT_EQ(ecc_event(kind1(4, {1})), 0);
    hostctl::log_clear();
    EXPECT_EQ(restart([](board &m) {
                  damage_row0(m, 0);
                  damage_row0(m, 1);
              }),
              -2);
    EXPECT_EQ(state(), (u32)NEXORA_CHANNEL_MINIMAL_MODE);
    EXPECT_TRUE(log_has_in_order({"<3>qtxerr zpn0: Error: no LEB map found.",
                                  "<3>qtxerr zpn0: Unable to read LEB map.  Disabling attach."}));
    // Nothing of the stored map is taken: the map is the all-good one, dirty. The board is no new
    // one: its map was written and lost.
    EXPECT_EQ(chan()->map_dirty, 1);
    EXPECT_EQ(chan()->map_never_written, 0);
    EXPECT_EQ(map()->entities, 0u);
    EXPECT_EQ(map()->records[4].usable_mask[0], 0xFFu);
}

// A copy whose EB cannot be erased fails all its attempts: the write reports the failure and the
// client hears of it, whichever copy it is; the map stays dirty.
TEST_F(MapStoreTest, AFailedWriteOfEitherCopyIsReported) {
    for (u16 copy : {0, 1}) {
        SCOPED_TRACE(copy);
        fresh_state();
        power_on();
        g_map_events = 0;
        nand_fault f{};
        f.kind = nand_fault::erase_fail;
        f.bank = 0;
        f.pad = 0;
        f.block = copy;
        model().add_nand_fault(0, f);
        EXPECT_LT(write_map(), 0);
        EXPECT_EQ(g_map_events.load(), 1);
        EXPECT_EQ(chan()->map_dirty, 1);
        EXPECT_EQ(map()->copy_valid[copy], 0u);
        EXPECT_EQ(map()->copy_valid[1 - copy], 1u);
        model().nand_faults_clear(0);
        EXPECT_EQ(write_map(0), 0) << "the next write rewrites both copies";
        EXPECT_EQ(chan()->map_dirty, 0);
    }
}

// Copies without an EB take their default EB unless the other copy or a retirement has it.
TEST_F(MapStoreTest, PlacingTheCopiesNeverPutsBothOnOneEb) {
    power_on();
    struct placement {
        u16 copy0, copy1;
        int retired;
        u16 want0, want1;
    };
    const placement cases[] = {
        {QTX_LEB_NONE, QTX_LEB_NONE, -1, 0, 1},
        {1, QTX_LEB_NONE, -1, 1, 2},
        {QTX_LEB_NONE, 0, -1, 1, 0},
        {QTX_LEB_NONE, QTX_LEB_NONE, 1, 0, 2},
        {QTX_LEB_NONE, QTX_LEB_NONE, 0, 1, 2},
    };
    for (const placement &p : cases) {
        qtx_lebmap_rebuild_summary(chan());
        if (p.retired >= 0) map()->records[p.retired].state = QTX_LEB_RETIRED;
        map()->copy_pos[0].leb = p.copy0;
        map()->copy_pos[1].leb = p.copy1;
        EXPECT_EQ(qtx_lebmap_place_copies(chan()), 0);
        EXPECT_EQ(map()->copy_pos[0].leb, p.want0) << p.copy0 << " " << p.copy1 << " " << p.retired;
        EXPECT_EQ(map()->copy_pos[1].leb, p.want1) << p.copy0 << " " << p.copy1 << " " << p.retired;
        if (p.copy0 == QTX_LEB_NONE) {
            EXPECT_EQ(map()->records[p.want0].state, QTX_LEB_MAP_COPY);
        }
        if (p.copy1 == QTX_LEB_NONE) {
            EXPECT_EQ(map()->records[p.want1].state, QTX_LEB_MAP_COPY);
        }
    }
}

// Each append takes the next page row; the append that fills a copy's EB ends in -28 and the copy
// is rewritten whole, and the map still loads after a restart.
TEST_F(MapStoreTest, AppendsThatFillACopyRewriteItWholeAndTheMapStillLoads) {
    power_on();
    ASSERT_EQ(write_map(), 0);
    EXPECT_EQ(map()->copy_pos[0].page, 1u) << "row 0 the image, an empty log nothing more";
    ASSERT_EQ(ecc_event(kind1(7, {1})), 0);
    EXPECT_EQ(map()->copy_pos[0].page, 2u) << "the event's entities and the page end in row 1";
    u32 rows_seen = 0;
    bool wrapped = false;
    for (u32 i = 0; i < kLebPages + 2; i++) {
        const u32 before = map()->copy_pos[0].page;
        ASSERT_EQ(ecc_event(kind1(8 + i % 4, {i % 7})), 0) << i;
        const u32 after = map()->copy_pos[0].page;
        if (after < before) wrapped = true;
        rows_seen++;
        EXPECT_LT(after, kLebPages + 1u);
    }
    EXPECT_TRUE(wrapped) << "a copy filled and was rewritten";
    EXPECT_GT(rows_seen, 0u);
    const map_snapshot before = snapshot();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(snapshot(), before);
}

// A page of a copy that fails while it is written marks the copy for rewrite: the write that was
// under way ends -11 and is retried whole.
TEST_F(MapStoreTest, ACopyMarkedForRewriteFailsItsPageWriteWithMinusEleven) {
    power_on();
    ASSERT_EQ(write_map(), 0);
    __atomic_store_n(&map()->rewrite_needed[1], 1, __ATOMIC_RELEASE);
    u8 *page = static_cast<u8 *>(kqtx_vmalloc(map()->page_buf_bytes));
    memset(page, 0xFF, map()->page_buf_bytes);
    EXPECT_EQ(on_driver_thread([&] { return qtx_lebmap_write_page(chan(), map(), 1, page); }), -11);
    kqtx_vfree(page, map()->page_buf_bytes);
    // The next write's append fails the same way and its retries rewrite the copy.
    ASSERT_EQ(ecc_event(kind1(3, {4})), 0);
    EXPECT_EQ(map()->rewrite_needed[1], 0);
    EXPECT_EQ(map()->copy_valid[1], 1u);
    const map_snapshot before = snapshot();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(snapshot(), before);
}

// The weekly rewrite runs only once the first image is seven days old.
TEST_F(MapStoreTest, TheWeeklyRewriteWaitsForSevenDays) {
    hostctl::clock_set_wallclock(1700000000);
    power_on();
    ASSERT_EQ(write_map(), 0);
    const u32 day = 1700000000 / 86400;
    auto stamp = [&] { return *reinterpret_cast<u32 *>(map()->image + QTX_LEBMAP_IMAGE_DAY_OFFSET); };
    EXPECT_EQ(stamp(), day);
    hostctl::clock_set_wallclock(1700000000 + 6 * 86400);
    EXPECT_EQ(on_driver_thread([&] { return qtx_lebmap_weekly_write(chan()); }), 0);
    EXPECT_EQ(stamp(), day);
    hostctl::clock_set_wallclock(1700000000 + 7 * 86400);
    EXPECT_EQ(on_driver_thread([&] { return qtx_lebmap_weekly_write(chan()); }), 0);
    EXPECT_EQ(stamp(), day + 7);
}

TEST_F(MapStoreTest, ASetImageFromABadUserAddressIsRefused) {
    power_on();
    std::vector<u8> user(QTX_LEBMAP_IMAGE_USER_BYTES, 0xAB);
    hostctl::uaccess_fail(1);
    EXPECT_EQ(on_driver_thread([&] { return qtx_lebmap_set_image(chan(), user.data()); }), -14);
    EXPECT_EQ(chan()->map_dirty, 1) << "nothing written";
}

}  // namespace
}  // namespace maptest
