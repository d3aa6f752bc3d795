// The read defragmenter of a device attached over the model board: no state while every switch
// is off, the state and its figures when one is on, slot claims and cancels, a ready slot
// rewritten as one append that the forward map then follows, and the two threads from start to
// stop.
#include <cstring>
#include <vector>

#include "agents/defrag/defrag.h"
#include "attach_fixture.h"
#include "store/validity/vbm.h"

namespace {

using namespace storetest;
using qtxtest::until;

class DefragTest : public FormattedTest {
  protected:
    void TearDown() override {
        FormattedTest::TearDown();
        for (u32 &s : qtx_defrag_switch) s = 0;
    }
    qtx_log *dlog() { return &device()->log; }
    qtx_defrag *df() { return dlog()->defrag; }
    u32 thread_state(qtx_defrag_thread *t) { return __atomic_load_n(&t->state.state, __ATOMIC_SEQ_CST); }
    // Formatted and attached with switch `on` set (none for 3).
    void attach_with(u32 on) {
        for (u32 i = 0; i < QTX_DEFRAG_SWITCHES; i++) qtx_defrag_switch[i] = i == on;
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(), 0);
    }
    u64 valid_packets() {
        u64 valid = 0;
        qtx_log *l = dlog();
        for (u32 i = l->first_leb; i < (u32)l->first_leb + l->leb_count; i++) valid += l->lebs[i].valid;
        return valid;
    }
    // Claims a slot for [lba, lba + count) holding what the device reads there now.
    u32 fill_slot(u64 lba, u32 count) {
        const u32 s = qtx_defrag_claim_slot(df());
        EXPECT_NE(s, QTX_DEFRAG_NO_SLOT);
        u8 *buf = qtx_defrag_slot_buffer(df(), s);
        qtx_device *d = device();
        EXPECT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(d, lba, count, buf); }), 0);
        df()->slots[s].lba = lba;
        df()->slots[s].sectors = count;
        return s;
    }
};

TEST_F(DefragTest, TheStateExistsOnlyWhileASwitchIsOn) {
    for (u32 on : {3u, 0u, 1u, 2u}) {
        SCOPED_TRACE(on);
        attach_with(on);
        if (on == 3) {
            EXPECT_EQ(df(), nullptr) << "every switch off: no defragmenter";
        } else {
            ASSERT_NE(df(), nullptr);
            EXPECT_EQ(df()->control.state, (u32)QTX_DCS_INIT);
            EXPECT_EQ(df()->switches[on], 1u);
            EXPECT_EQ(df()->switches[(on + 1) % 3], 0u);
            // 512-byte sectors: the buffer, a page and a slot in sectors.
            EXPECT_EQ(df()->buffer_sectors, 1024u);
            EXPECT_EQ(df()->page_sectors, 8u);
            EXPECT_EQ(df()->slot_sectors, 32u);
            EXPECT_EQ(qtx_defrag_pending(dlog()), 0u);
        }
        // Attach starts neither thread.
        EXPECT_EQ(hostctl::find_thread("qtxqel0-defragger"), nullptr);
        EXPECT_EQ(hostctl::find_thread("qtxqel0-dselect"), nullptr);
        ASSERT_EQ(detach(), 0);
    }
}

TEST_F(DefragTest, SlotsAreClaimedLowestFirstAndCancelledByOverlap) {
    attach_with(0);
    qtx_defrag *d = df();
    for (u32 s = 0; s < QTX_DEFRAG_SLOTS; s++) {
        ASSERT_EQ(qtx_defrag_claim_slot(d), s);
        EXPECT_EQ(qtx_defrag_slot_buffer(d, s), d->buffer + s * 16384);
    }
    EXPECT_EQ(qtx_defrag_claim_slot(d), QTX_DEFRAG_NO_SLOT);
    EXPECT_EQ(qtx_defrag_pending(dlog()), 32u);
    qtx_defrag_release_slot(d, 5);
    qtx_defrag_release_slot(d, 9);
    EXPECT_EQ(qtx_defrag_pending(dlog()), 30u);
    EXPECT_EQ(qtx_defrag_claim_slot(d), 5u);
    EXPECT_EQ(qtx_defrag_claim_slot(d), 9u);
    for (u32 s = 0; s < QTX_DEFRAG_SLOTS; s++) qtx_defrag_release_slot(d, s);
    EXPECT_EQ(qtx_defrag_pending(dlog()), 0u);

    // Slot 0 holds [100, 110), slot 1 [200, 210); a write cancels the first it overlaps only.
    struct step {
        u64 lba, count;
        bool cancels0, cancels1;
    };
    for (const step &c : {step{90, 10, false, false}, step{110, 5, false, false}, step{109, 1, true, false},
                          step{90, 11, true, false}, step{205, 100, false, true}, step{100, 200, true, false}}) {
        SCOPED_TRACE(c.lba);
        ASSERT_EQ(qtx_defrag_claim_slot(d), 0u);
        ASSERT_EQ(qtx_defrag_claim_slot(d), 1u);
        d->slots[0].lba = 100;
        d->slots[0].sectors = 10;
        d->slots[1].lba = 200;
        d->slots[1].sectors = 10;
        qtx_defrag_cancel_overlap(d, c.lba, c.count);
        EXPECT_EQ(d->slots[0].cancelled, c.cancels0);
        EXPECT_EQ(d->slots[1].cancelled, c.cancels1);
        qtx_defrag_release_slot(d, 0);
        qtx_defrag_release_slot(d, 1);
    }
    // A released slot's range no longer counts.
    d->slots[2].lba = 300;
    d->slots[2].sectors = 10;
    qtx_defrag_cancel_overlap(d, 300, 10);
    EXPECT_EQ(d->slots[2].cancelled, 0);
}

// The threads: named after the device, asleep in WAITING, woken by a kick, stopped to STOPPED
// with their records gone; the detach stops threads still running.
TEST_F(DefragTest, TheThreadsSleepUntilKickedAndStopWhenAsked) {
    attach_with(1);
    ASSERT_EQ(qtx_defragger_start(dlog()), 0);
    ASSERT_EQ(qtx_defrag_selector_start(dlog()), 0);
    EXPECT_EQ(qtx_defragger_start(dlog()), -EBUSY);
    EXPECT_NE(hostctl::find_thread("qtxqel0-defragger"), nullptr);
    EXPECT_NE(hostctl::find_thread("qtxqel0-dselect"), nullptr);
    qtx_defrag_thread *e = df()->defragger, *s = df()->selector;
    ASSERT_TRUE(until([&] { return thread_state(e) == QTX_DF_WAITING && thread_state(s) == QTX_DF_WAITING; }));
    nexora_spin_lock(&e->lock);
    EXPECT_EQ(e->running, 0u) << "asleep";
    nexora_spin_unlock(&e->lock);

    // A kick asked for wakes both when the pending kick is served, and only once.
    qtx_defrag_kick(df());
    EXPECT_EQ(df()->kick_pending, 0u);
    qtx_defrag_request_kick(df());
    EXPECT_EQ(df()->kick_pending, 1u);
    qtx_defrag_kick(df());
    EXPECT_EQ(df()->kick_pending, 0u);
    EXPECT_TRUE(until([&] { return thread_state(e) == QTX_DF_WAITING && thread_state(s) == QTX_DF_WAITING; }));

    on_driver_thread([&] {
        qtx_defrag_selector_stop(dlog());
        return 0;
    });
    EXPECT_EQ(df()->selector, nullptr);
    EXPECT_TRUE(until([&] { return hostctl::find_thread("qtxqel0-dselect") == nullptr; }));
    EXPECT_NE(hostctl::find_thread("qtxqel0-defragger"), nullptr);
    ASSERT_EQ(detach(), 0);
    EXPECT_TRUE(until([&] { return hostctl::find_thread("qtxqel0-defragger") == nullptr; }));
}

// A ready slot is rewritten as one append: its sectors read back unchanged, the forward map
// follows the new packets and the old ones are no longer valid, also after a restart. A
// cancelled slot and one larger than a slot's buffer are dropped, writing nothing.
TEST_F(DefragTest, AReadySlotIsRewrittenContiguouslyAndTheMapFollows) {
    attach_with(0);
    // Every other sector first, then the gaps: the range lies in two interleaved runs.
    for (u64 lba = 0; lba < 32; lba += 2) ASSERT_EQ(write(lba, 1, 1), 0);
    for (u64 lba = 1; lba < 32; lba += 2) ASSERT_EQ(write(lba, 1, 2), 0);
    ASSERT_EQ(write(40, 4, 1), 0);
    ASSERT_EQ(write(50, 4, 1), 0);
    const u64 valid_before = valid_packets();
    const u64 pos40 = lookup(40), pos50 = lookup(50);
    EXPECT_NE(lookup(1), lookup(0) + 1);

    ASSERT_EQ(qtx_defragger_start(dlog()), 0);
    const u32 rewrite = fill_slot(0, 32);
    const u32 cancelled = fill_slot(40, 4);
    const u32 oversized = fill_slot(50, 4);
    df()->slots[oversized].sectors = 33;
    qtx_defrag_cancel_overlap(df(), 41, 1);
    for (u32 s : {rewrite, cancelled, oversized}) __atomic_store_n(&df()->slots[s].ready, (u8)1, __ATOMIC_RELEASE);
    qtx_defragger_kick(dlog());
    ASSERT_TRUE(until([&] { return qtx_defrag_pending(dlog()) == 0; }));

    EXPECT_EQ(df()->stats.rewrites, 1u);
    EXPECT_EQ(df()->stats.sectors, 32u);
    EXPECT_EQ(df()->stats.packets, 32u);
    EXPECT_EQ(df()->stats.dropped, 2u);
    EXPECT_EQ(df()->stats.cancelled, 1u);
    const u64 first = lookup(0);
    for (u64 lba = 1; lba < 32; lba++) EXPECT_EQ(lookup(lba), first + lba) << "LBA " << lba;
    EXPECT_EQ(lookup(40), pos40);
    EXPECT_EQ(lookup(50), pos50);
    EXPECT_EQ(valid_packets(), valid_before) << "the old packets were invalidated";
    expect_sectors();

    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(lookup(0), first);
    expect_sectors();
}

}  // namespace
