// Reclaim of a LEB the groomer found empty, on a device attached over the model board. The log
// must show the erase note before the erase (with the LEB's erase count and chip masks), the one
// after it and the LEB-ready note with the count the erase left; the ready note is the LEB's
// newest, valid in the bitmap while an older one is not, through a checkpoint and a rescan alike.
// Failed elements of the erase, and banks whose reads failed, reach the erase-block map's error
// step. A note whose LEB field names no LEB fails the rescan with a message.
#include <cstring>
#include <memory>
#include <vector>

#include "agents/groom/gc.h"
#include "attach_fixture.h"
#include "channel/lebmap.h"
#include "store/log/entries.h"
#include "store/log/lebnote.h"
#include "store/log/reader.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;
using qtxtest::until;

u32 get_u32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u16 get_u16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

struct note_seen {
    u64 addr;
    std::vector<u8> bytes;
    qtx_log_addr at;
};

class ReclaimTest : public FormattedTest {
  protected:
    qtx_log *dlog() { return &device()->log; }
    qtx_leb &L(u16 n) { return dlog()->lebs[n]; }
    u32 func(u16 n) { return qtx_leb_func_state(&L(n)); }
    qtx_eb_info *ei(u16 n) { return qtx_chan_eb_info(chan(), n); }

    template <class F>
    auto locked(F f) {
        nexora_spin_lock(&dlog()->leb_lock);
        auto v = f();
        nexora_spin_unlock(&dlog()->leb_lock);
        return v;
    }
    // Two generations over the first sectors: the LEBs the first one filled hold nothing valid.
    u16 emptied_leb() {
        for (u32 g = 1; g <= 2; g++)
            for (u64 lba = 0; lba < 2 * dlog()->data_packets; lba += 64) EXPECT_EQ(write(lba, 64, g), 0);
        return locked([&] {
            qtx_log *l = dlog();
            for (u16 n = l->head; n != QTX_LEB_NONE && n != l->tail; n = L(n).next)
                if (func(n) == QTX_LEB_FUNC_CLOSED && !__atomic_load_n(&L(n).valid, __ATOMIC_SEQ_CST)) return n;
            return static_cast<u16>(QTX_LEB_NONE);
        });
    }
    // The groomer takes the LEB and its reclaim runs to the end: on the erased list, or retired.
    void reclaim(u16 n) {
        ASSERT_EQ(on_driver_thread([&] { return qtx_leb_request_groom(dlog(), n); }), 0);
        ASSERT_TRUE(until([&] { return on_erased_list(dlog(), n) || func(n) == QTX_LEB_FUNC_RETIRED; }));
        // The notes after the erase need not be on the flash yet.
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_barrier(&dlog()->note, QTX_LL_FORCE_SYNC); }), 0);
    }
    // Every note of the ring in log order, with its first 88 bytes.
    std::vector<note_seen> notes() {
        std::vector<note_seen> out;
        qtx_log *l = dlog();
        auto r = std::make_unique<qtx_logf>();
        const int rc = on_driver_thread([&] {
            int e = qtx_logf_init(r.get(), l);
            if (e) return e;
            const qtx_log_addr start = qtx_log_addr_make(l->head, l->sizes.header_bytes);
            e = qtx_log_file_begin(r.get(), &start, QTX_LOGF_FORWARD);
            while (!e) {
                u8 t;
                qtx_log_addr pos;
                e = qtx_log_get_next_entry(r.get(), &t, &pos);
                if (e) break;
                if (qtx_log_entry_is_note(t)) {
                    note_seen n{qtx_log_note_address(r.get()), std::vector<u8>(QTX_LEB_NOTE_BYTES), pos};
                    e = qtx_logf_copy_out(r.get(), n.bytes.data(), QTX_LEB_NOTE_BYTES);
                    if (e) break;
                    out.push_back(std::move(n));
                }
                e = qtx_logf_skip_entry(r.get(), t);
            }
            qtx_logf_free(r.get());
            return e == -2 ? 0 : e;
        });
        EXPECT_EQ(rc, 0);
        return out;
    }
    // The notes of one LEB's reclaim, in log order: erase started, erase done, ready.
    struct reclaim_notes {
        const note_seen *started = nullptr, *done = nullptr, *ready = nullptr;
        bool in_order = true;
    };
    reclaim_notes notes_of(const std::vector<note_seen> &all, u16 n) {
        reclaim_notes r;
        for (const note_seen &x : all) {
            if (x.addr == QTX_NOTE_ERASE_BASE && get_u16(&x.bytes[QTX_ERASE_NOTE_LEB_OFFSET]) == n) {
                if (x.bytes[QTX_ERASE_NOTE_PHASE_OFFSET] == QTX_ERASE_NOTE_STARTED) {
                    r.started = &x;
                    r.done = r.ready = nullptr;
                } else {
                    r.in_order &= r.started != nullptr && r.ready == nullptr;
                    r.done = &x;
                }
            } else if (x.addr == QTX_NOTE_LEB_READY_BASE + n && r.started) {
                r.in_order &= r.done != nullptr;
                r.ready = &x;
            }
        }
        return r;
    }
    qtx_log_position position_of(const note_seen &x) {
        qtx_log *l = dlog();
        return qtx_log_position_make(l, x.at.leb, (x.at.offset - l->sizes.header_bytes) / l->sizes.packet_size);
    }
    int bit(qtx_log_position pos) {
        qtx_log *l = dlog();
        return qtx_vbm_test_bit(l, qtx_log_position_leb(l, pos), qtx_log_position_packet(l, pos));
    }
};

TEST_F(ReclaimTest, TheEraseSitsBetweenItsTwoNotesAndTheReadyNoteBecomesTheLebsNewest) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    const u16 n = emptied_leb();
    ASSERT_NE(n, QTX_LEB_NONE);
    const u32 count = ei(n)->erase_count;
    u8 masks[QTX_ERASE_NOTE_MAP_BYTES];
    std::memcpy(masks, qtx_lebmap_get_record(chan(), n)->chip_mask, sizeof masks);
    ASSERT_NO_FATAL_FAILURE(reclaim(n));
    EXPECT_EQ(func(n), (u32)QTX_LEB_FUNC_ERASED);
    EXPECT_EQ(ei(n)->erase_count, count + 1);

    const std::vector<note_seen> all = notes();
    const reclaim_notes r = notes_of(all, n);
    ASSERT_NE(r.started, nullptr);
    ASSERT_NE(r.done, nullptr);
    ASSERT_NE(r.ready, nullptr);
    EXPECT_TRUE(r.in_order) << "erase started, erase done, then ready";
    EXPECT_EQ(get_u32(&r.started->bytes[QTX_ERASE_NOTE_COUNT_OFFSET]), count) << "the count before the erase";
    EXPECT_EQ(std::memcmp(&r.started->bytes[QTX_ERASE_NOTE_MAP_OFFSET], masks, sizeof masks), 0);
    EXPECT_EQ(get_u32(&r.done->bytes[QTX_ERASE_NOTE_COUNT_OFFSET]), count + 1);
    for (u32 i = 0; i < QTX_ERASE_NOTE_MAP_BYTES; i++)
        ASSERT_EQ(r.done->bytes[QTX_ERASE_NOTE_MAP_OFFSET + i], 0) << "only the note before the erase carries masks";
    EXPECT_EQ(get_u32(&r.ready->bytes[QTX_LEB_NOTE_COUNT_OFFSET]), count + 1);
    const qtx_log_position first = position_of(*r.ready);
    EXPECT_EQ(L(n).note_pos, first);
    EXPECT_EQ(bit(first), QTX_LEB_READY_NOTES_VALID) << "the newest ready note counts as the switch says";

    // A second ready note takes over as the LEB's newest.
    ASSERT_EQ(on_driver_thread([&] { return qtx_leb_write_ready_note(&dlog()->note, n, 0, QTX_LEB_NOTE_OPTIONS); }), 0);
    const qtx_log_position second = L(n).note_pos;
    ASSERT_NE(second, first);

    // The checkpoint keeps the newest note; a rescan finds it again.
    ASSERT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(L(n).note_pos, second);
    ASSERT_EQ(write(2000, 1, 3), 0);
    ASSERT_EQ(on_driver_thread([&] { return qtx_ll_barrier(&dlog()->note, QTX_LL_FORCE_SYNC); }), 0);
    power_cut();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(device()->flags & QTX_DEV_FLAG_RESTORED, 0u) << "the rescan ran";
    EXPECT_EQ(L(n).note_pos, second);
    EXPECT_EQ(ei(n)->erase_count, count + 1) << "the ready note restores the erased LEB's count";
    expect_sectors();
}

// Tracking a LEB's newest ready note with its bit: the newest is valid and the one before is not,
// whatever position the LEB held before (a checkpoint's record may name anything).
TEST_F(ReclaimTest, TheNewestReadyNoteIsValidAndTheOneBeforeItIsNot) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(write(0, 8), 0);
    qtx_log *l = dlog();
    const u16 n = locked([&] { return l->erased_head; });
    ASSERT_NE(n, QTX_LEB_NONE);
    auto write_note = [&] {
        EXPECT_EQ(on_driver_thread([&] { return qtx_leb_write_ready_note(&l->note, n, 0, QTX_LEB_NOTE_OPTIONS); }), 0);
        return L(n).note_pos;
    };
    auto track = [&](qtx_log_position pos, int set) {
        return on_driver_thread([&] {
            return qtx_leb_note_track(l, n, qtx_log_position_leb(l, pos), qtx_log_position_packet(l, pos), set);
        });
    };
    const qtx_log_position a = write_note();
    // A position from the media that names no packet of the log is forgotten, never cleared.
    __atomic_store_n(&L(n).note_pos, qtx_log_position_make(l, 0xFFF0, 3), __ATOMIC_SEQ_CST);
    const u16 holder = qtx_log_position_leb(l, a);
    const u32 before = L(holder).valid;
    ASSERT_EQ(track(a, 1), 0);
    EXPECT_EQ(bit(a), 1);
    EXPECT_EQ(L(holder).valid, before + 1 - QTX_LEB_READY_NOTES_VALID);
    // The same note met again (a rescan over a checkpoint's records) keeps one bit and one count.
    ASSERT_EQ(track(a, 1), 0);
    EXPECT_EQ(L(holder).valid, before + 1 - QTX_LEB_READY_NOTES_VALID);
    const qtx_log_position b = write_note();
    ASSERT_NE(a, b);
    // The note's own write kept its position; tracked with its bit, it takes over from `a`.
    __atomic_store_n(&L(n).note_pos, a, __ATOMIC_SEQ_CST);
    ASSERT_EQ(track(b, 1), 0);
    EXPECT_EQ(L(n).note_pos, b);
    EXPECT_EQ(bit(b), 1);
    EXPECT_EQ(bit(a), 0) << "the older note is no longer valid";
    // Moved without its bit (as the groomer moves it), the note's old place is left alone.
    ASSERT_EQ(track(a, 0), 0);
    EXPECT_EQ(L(n).note_pos, a);
    EXPECT_EQ(bit(b), 1);
    // Positions the log does not hold change nothing.
    EXPECT_EQ(on_driver_thread([&] { return qtx_leb_note_track(l, n, l->tail, qtx_log_leb_packets(l, l->tail), 1); }),
              -ERANGE);
    EXPECT_EQ(on_driver_thread([&] { return qtx_leb_note_track(l, 0xFFFF, l->tail, 0, 1); }), -ERANGE);
    EXPECT_EQ(L(n).note_pos, a);
}

// The groomer carries a LEB's newest ready note along when it empties the LEB holding it: the
// copy becomes the newest, valid while the original is gone with its LEB, and after an unclean
// stop the rescan still finds the erased LEB's count in it.
TEST_F(ReclaimTest, AnErasedLebsCountOutlivesTheReclaimOfTheLebHoldingItsReadyNote) {
    ASSERT_EQ(format(), 0);
    ASSERT_EQ(attach(), 0);
    const u16 n = emptied_leb();
    ASSERT_NE(n, QTX_LEB_NONE);
    // A count no average of the others gives, so that only the note can bring it back.
    constexpr u32 kCount = 777;
    ei(n)->erase_count = kCount;
    ASSERT_NO_FATAL_FAILURE(reclaim(n));
    ASSERT_EQ(ei(n)->erase_count, kCount + 1);
    const qtx_log_position original = L(n).note_pos;
    const u16 holder = qtx_log_position_leb(dlog(), original);
    ASSERT_EQ(bit(original), 1);

    // The holder fills and closes; its reclaim moves the note.
    for (u64 lba = 0; locked([&] { return dlog()->tail; }) == holder; lba += 64) {
        ASSERT_LT(lba, 4 * dlog()->data_packets);
        ASSERT_EQ(write(lba, 64, 5), 0);
    }
    ASSERT_NO_FATAL_FAILURE(reclaim(holder));
    ASSERT_EQ(func(n), (u32)QTX_LEB_FUNC_ERASED) << "the test needs the LEB still erased";
    const qtx_log_position moved = L(n).note_pos;
    ASSERT_NE(moved, QTX_LOG_POSITION_NONE);
    EXPECT_NE(qtx_log_position_leb(dlog(), moved), holder);
    EXPECT_EQ(bit(moved), 1) << "the copy is the LEB's valid note";
    const std::vector<note_seen> all = notes();
    const note_seen *copy = nullptr;
    for (const note_seen &x : all)
        if (position_of(x) == moved) copy = &x;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->addr, QTX_NOTE_LEB_READY_BASE + n);
    EXPECT_EQ(get_u32(&copy->bytes[QTX_LEB_NOTE_COUNT_OFFSET]), kCount + 1);
    EXPECT_EQ(valid_packets(), mapped() + own_mapped() + ready_notes()) << "one valid packet per tracked note, no more";

    ASSERT_EQ(on_driver_thread([&] { return qtx_ll_barrier(&dlog()->note, QTX_LL_FORCE_SYNC); }), 0);
    power_cut();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(device()->flags & QTX_DEV_FLAG_RESTORED, 0u) << "the rescan ran";
    ASSERT_EQ(func(n), (u32)QTX_LEB_FUNC_ERASED);
    EXPECT_EQ(ei(n)->erase_count, kCount + 1) << "the moved note restores the count";
    EXPECT_EQ(L(n).note_pos, moved);
    EXPECT_EQ(bit(moved), 1);
    expect_sectors();
}

// What the erase-block map's error step makes of failures around the erase.
TEST_F(ReclaimTest, FailuresAroundTheEraseReachTheMapsErrorStep) {
    struct fault_case {
        const char *what;
        bool erase_fails;   // the erase of one pad fails
        bool read_failed;   // reads of bank 0 exhausted their retries before the reclaim
        u32 state;          // of the LEB afterwards
    } cases[] = {
        {"a failed erase retires its pad", true, false, QTX_LEB_FUNC_ERASED},
        {"a bank whose reads failed retires the LEB", false, true, QTX_LEB_FUNC_RETIRED},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(), 0);
        const u16 n = emptied_leb();
        ASSERT_NE(n, QTX_LEB_NONE);
        constexpr u32 kPad = 1;
        const u32 usable = qtx_lebmap_get_record(chan(), n)->usable_mask[0];
        if (c.erase_fails) {
            ASSERT_TRUE(usable & (1u << kPad));
        }
        // The tests' boards keep no stored copy of the map: its writes wait, as they may.
        __atomic_store_n(&chan()->lebmap->write_deferred, 1u, __ATOMIC_RELEASE);
        if (c.erase_fails) model().add_nand_fault(0, {qtxboard::nand_fault::erase_fail, 0, (int)kPad, -1, (int)n});
        if (c.read_failed) __atomic_store_n(&ei(n)->read_failures[0], 1u, __ATOMIC_SEQ_CST);
        ASSERT_NO_FATAL_FAILURE(reclaim(n));
        EXPECT_EQ(func(n), c.state);
        EXPECT_EQ(on_erased_list(dlog(), n), c.state == QTX_LEB_FUNC_ERASED);
        const qtx_lebmap_record *rec = qtx_lebmap_get_record(chan(), n);
        if (c.state == QTX_LEB_FUNC_ERASED) {
            EXPECT_EQ(rec->usable_mask[0], usable & ~(1u << kPad)) << "only the failed pad leaves service";
        }
        EXPECT_EQ(ei(n)->read_failures[0], 0u) << "the failures were handed to the map";
        // A retired LEB still gets its ready note, after the erase's two.
        const reclaim_notes r = notes_of(notes(), n);
        EXPECT_NE(r.ready, nullptr);
        EXPECT_TRUE(r.in_order);
        expect_sectors();
        ASSERT_EQ(detach(), 0);
        model().nand_faults_clear(0);
    }
}

// Notes from the media are checked before their fields are used.
TEST_F(ReclaimTest, ANoteNamingNoLebIsRefusedOrIgnored) {
    struct note_case {
        const char *what;
        u64 addr;
        u16 leb_field;
        u32 leb_offset;
        bool attaches;
        const char *message;
    } cases[] = {
        {"a ready note for LEB 65535 fails the rescan", QTX_NOTE_LEB_READY_BASE + 0xFFFF, 0xFFFF, QTX_LEB_NOTE_LEB_OFFSET,
         false, "names no LEB"},
        {"an erase note for LEB 65535 names no LEB to erase again", QTX_NOTE_ERASE_BASE, 0xFFFF,
         QTX_ERASE_NOTE_LEB_OFFSET, true, nullptr},
    };
    for (const note_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(write(0, 8), 0);
        u8 note[QTX_LEB_NOTE_BYTES];
        if (c.addr == QTX_NOTE_ERASE_BASE)
            qtx_leb_erase_note_fill(chan(), 2, 1, note);
        else
            qtx_leb_ready_note_fill(chan(), 2, 0, note);
        note[c.leb_offset] = (u8)c.leb_field;
        note[c.leb_offset + 1] = (u8)(c.leb_field >> 8);
        ASSERT_EQ(on_driver_thread([&] {
                      return qtx_ll_append_note(&dlog()->note, note, sizeof note, QTX_LL_DURABLE, nullptr, nullptr);
                  }),
                  0);
        ASSERT_EQ(write(8, 8), 0);
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_barrier(&dlog()->note, QTX_LL_FORCE_SYNC); }), 0);
        power_cut();
        hostctl::log_clear();
        const int rc = attach();
        if (c.attaches) {
            ASSERT_EQ(rc, 0);
            expect_sectors();
            ASSERT_EQ(detach(), 0);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(client_state(), (u32)QTX_CLIENT_DETACHED);
            EXPECT_FALSE(log_matching(c.message).empty());
            EXPECT_FALSE(log_matching("Unable to recover drive data").empty());
        }
    }
}

}  // namespace
