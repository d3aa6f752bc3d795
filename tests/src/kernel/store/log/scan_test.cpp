// The attach scan over media images written through the channel and read back after a power
// cycle: every entry handed to its callback slot, the power-cut flag, entries out of place and
// scans that stop, the pre-scan's corrupt LEBs, and the searches for the newest checkpoint start
// and for what the stream ends with.
#include <functional>

#include "channel/fail.h"
#include "log_image.h"
#include "store/log/scan.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

// A callback as the scan made it.
struct call {
    int slot;
    qtx_log_addr at;
    std::vector<u8> bytes;
};

struct recorder {
    u32 P = 0, mblk = 0;
    int data_result = 0;  // what the data callback answers
    std::vector<call> calls;
    u32 bytes_of(int slot) const {
        switch (slot) {
        case 0: case 3: case 8: return P;
        case 1: case 4: return QTX_LOG_CKPT_START_BYTES;
        case 6: return QTX_LOG_ATOMIC_NOTE_BYTES;
        default: return QTX_LOG_PACKET_HEADER_BYTES;
        }
    }
};

// Keeps what the slot was given; the slots that step over their entries themselves do so.
template <int Slot>
int keep(qtx_log_scan_cursor *c, const u8 *entry, qtx_log_addr at) {
    auto *r = static_cast<recorder *>(c->context);
    r->calls.push_back({Slot, at, std::vector<u8>(entry, entry + r->bytes_of(Slot))});
    if (Slot == 2 && r->data_result) return r->data_result;
    if (Slot == 2 || Slot == 7) return qtx_logf_advance(c->reader, r->P);
    if (Slot == 5) return qtx_logf_advance(c->reader, r->mblk);
    return 0;
}
const qtx_log_scan_callbacks kEverySlot = {keep<0>, keep<1>, keep<2>, keep<3>, keep<4>,
                                           keep<5>, keep<6>, keep<7>, keep<8>};

// The calls a scan with every slot filled makes for these entries.
std::vector<call> calls_for(const std::vector<image_entry> &entries, const recorder &r) {
    std::vector<call> v;
    auto add = [&](int slot, const image_entry &e) {
        v.push_back({slot, e.at, std::vector<u8>(e.bytes.begin(), e.bytes.begin() + r.bytes_of(slot))});
    };
    for (const image_entry &e : entries) {
        const u32 t = qtx_log_entry_family(e.type);
        if (t == QTX_LOG_ENTRY_DATA) add(2, e);
        if (t == QTX_LOG_ENTRY_CKPT_START) add(1, e);
        if (t == QTX_LOG_ENTRY_CKPT_HEADER) add(4, e);
        if (t == QTX_LOG_ENTRY_MBLK) add(5, e);
        if (t != QTX_LOG_ENTRY_NOTE) continue;
        const u64 a = qtx_log_packet_address(e.bytes.data());
        if (qtx_note_is_trim(a)) add(0, e);
        if (qtx_note_is_param(a) || qtx_note_is_vsu(a)) add(2, e);
        if (qtx_note_is_leb_ready(a)) add(3, e);
        if (qtx_note_is_atomic(a)) add(6, e);
        if (qtx_note_is_vbm(a)) add(7, e);
        if (qtx_note_is_erase(a)) add(8, e);
    }
    return v;
}

void expect_calls(const std::vector<call> &got, const std::vector<call> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(testing::Message() << "call " << i << " slot " << want[i].slot << " at " << want[i].at);
        EXPECT_EQ(got[i].slot, want[i].slot);
        EXPECT_EQ(got[i].at, want[i].at);
        EXPECT_TRUE(got[i].bytes == want[i].bytes) << "the bytes differ";
    }
}

class ScanTest : public LogImageTest {
  protected:
    recorder make_recorder() {
        recorder r;
        r.P = P();
        r.mblk = log()->sizes.mblk_entry_bytes;
        return r;
    }
    qtx_log_addr first_entry(size_t leb = 0) { return {H(), lebs[leb], 0}; }
    static constexpr qtx_log_addr kNoEnd{0, QTX_LEB_NONE, 0};

    // A run of an operation with a cursor over a new reader.
    int with_cursor(recorder &rec, const qtx_log_scan_callbacks *cb,
                    const std::function<int(qtx_log_scan_cursor *)> &op) {
        reader rd(this);
        qtx_log_scan_cursor cursor;
        return on_driver_thread([&] {
            qtx_log_scan_cursor_init(&cursor, &rd.r, cb);
            cursor.context = &rec;
            return op(&cursor);
        });
    }
    int scan_log(recorder &rec, qtx_log_addr start, qtx_log_addr end = kNoEnd, int fast = 0,
                 const qtx_log_scan_callbacks *cb = &kEverySlot) {
        return with_cursor(rec, cb, [&](qtx_log_scan_cursor *c) { return qtx_log_scan_log(c, start, end, fast); });
    }
    // What the searches for the stream's end find: the start search's result, and the trailer
    // search's from a LEB.
    struct ends {
        int rc = 1, trailer_rc = 1;
        qtx_log_addr at{}, trailer{};
        u8 type = 0;
        u32 kind = 99;
        u8 end_record[QTX_LOG_CKPT_END_BYTES] = {};
    };
    // The trailer search found the start that is entry `trailer`, or none (-1).
    void expect_trailer(const ends &e, int trailer) {
        if (trailer < 0) {
            EXPECT_EQ(e.trailer_rc, -2);
        } else {
            EXPECT_EQ(e.trailer_rc, 0);
            EXPECT_EQ(e.trailer, expected[trailer].at);
        }
    }
    ends search_ends(u16 trailer_from) {
        ends e;
        recorder rec = make_recorder();
        e.rc = with_cursor(rec, nullptr, [&](qtx_log_scan_cursor *cur) {
            const int r = qtx_log_find_start(cur->reader, &e.at, e.end_record, &e.type, &e.kind);
            e.trailer_rc = qtx_log_find_trailer(cur->reader, trailer_from, &e.trailer);
            return r;
        });
        return e;
    }
    bool powercut_flag() { return kqtx_test_bit(QTX_LOG_FLAG_POWERCUT_BIT, &log()->flags); }

    // A LEB of a few data packets, its page filled up.
    void small_image() {
        start_writing();
        packets(0x90, 3, 0x100);
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        reattach();
    }

    // A checkpoint: data and the start in one LEB, the header, a metadata block and the end in
    // the next. Entries 0 to 2 data, 3 the start, 4 the header, 5 the block, 6 the end.
    void checkpoint(bool fill_page = true) {
        packets(0x90, 3, 0x10);
        record(QTX_LOG_ENTRY_CKPT_START, QTX_LOG_CKPT_START_BYTES);
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        next_leb();
        record(QTX_LOG_ENTRY_CKPT_HEADER, QTX_LOG_CKPT_HEADER_BYTES);
        record(QTX_LOG_ENTRY_MBLK, log()->sizes.mblk_entry_bytes);
        fill_to_packet(QTX_LOG_ENTRY_FILL);
        record(QTX_LOG_ENTRY_CKPT_END, QTX_LOG_CKPT_END_BYTES);
        fill_to_packet(QTX_LOG_ENTRY_FILL);
        if (fill_page) fill_to_page_end(QTX_LOG_ENTRY_FILL);
    }

    // Reads of the LEB's header chunk come back with every copy of it broken.
    void break_header(u16 leb) {
        qtxboard::nand_fault f{qtxboard::nand_fault::chunk_bits, 0, -1, 0, leb, 0};
        f.offset = 0;
        for (u32 q = 0; q < 8 * chan()->geom.ecc_chunk_size; q += 4) f.positions.push_back(q);
        model().add_nand_fault(0, f);
    }
    std::vector<u16> ring() {
        std::vector<u16> v;
        for (u16 l = log()->head; l != QTX_LEB_NONE && v.size() <= log()->ring_count; l = log()->lebs[l].next)
            v.push_back(l);
        return v;
    }
};

TEST_F(ScanTest, HandsEveryEntryToItsSlotAndFlagsAStreamEndedByAPowerCut) {
    write_main_image();
    set_scanning();
    for (int fast : {0, 1}) {
        // With LEB summaries kept, the scan goes LEB by LEB.
        SCOPED_TRACE(fast ? "LEB by LEB" : "entry by entry");
        log()->format.fast_rescan = static_cast<u8>(fast);
        kqtx_clear_bit(QTX_LOG_FLAG_POWERCUT_BIT, &log()->flags);
        log()->progress_count = 0;
        recorder rec = make_recorder();
        EXPECT_EQ(scan_log(rec, first_entry(), kNoEnd, fast), 0);
        expect_calls(rec.calls, calls_for(expected, rec));
        EXPECT_TRUE(powercut_flag());
        EXPECT_EQ(log()->progress_count, 2u) << "two LEBs scanned";
    }
    EXPECT_EQ(log_matching("Powercut detected").size(), 2u);
    EXPECT_TRUE(log_matching("scan log failed").empty());
}

TEST_F(ScanTest, RefusesAnEntryOutOfPlace) {
    struct {
        const char *name;
        u8 type;
        u32 bytes;
        const char *message;
    } cases[] = {
        {"an EB opener inside the stream", QTX_LOG_ENTRY_OPENER, 0, "Found EB opener at wrong offset: %d+%d"},
        {"a type that is no entry", 0x42, 40, "Unknown opcode 66 @ %d:%d"},
        {"a header-area filler", QTX_LOG_ENTRY_HEADER_FILL, 8, "Unknown opcode 250 @ %d:%d"},
        // What the model pads a page with when it programs it before it is full.
        {"zeros", 0x00, 8, "Unknown opcode 0 @ %d:%d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_writing();
        packets(0x90, 2, 0x100);
        record(c.type, c.bytes ? c.bytes : log()->sizes.header_bytes);
        const qtx_log_addr bad = expected.back().at;
        fill_to_packet(QTX_LOG_ENTRY_FILL);
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        reattach();
        set_scanning();
        recorder rec = make_recorder();
        EXPECT_EQ(scan_log(rec, first_entry()), -EINVAL);
        expected.pop_back();
        expect_calls(rec.calls, calls_for(expected, rec));
        char text[128];
        snprintf(text, sizeof text, c.message, bad.leb, bad.offset);
        EXPECT_EQ(log_matching(text).size(), 1u) << text;
        EXPECT_EQ(log_matching("scan log failed with error -22").size(), 1u);
        power_off();
        hostctl::log_clear();
    }
}

TEST_F(ScanTest, StopsWhereItIsToldTo) {
    small_image();
    const qtx_log_addr second = expected[1].at, third = expected[2].at;
    struct {
        const char *name;
        std::function<void()> before;
        qtx_log_addr end;
        int data_result;
        int rc;
        std::vector<size_t> seen;  // of the image's packets
        const char *message;
    } cases[] = {
        {"at the end of the log", [] {}, kNoEnd, 0, 0, {0, 1, 2}, nullptr},
        {"at an end position", [] {}, third, 0, 0, {0, 1}, nullptr},
        {"after a callback's error", [] {}, kNoEnd, -ENOSPC, -ENOSPC, {0}, "scan log failed with error -28"},
        // An unfinished atomic write's packets are no part of the stream.
        {"over a skip window",
         [&] {
             qtx_leb_skip &w = log()->lebs[lebs[0]].skip;
             w.start_offset = expected[0].at.offset;
             w.end_offset = second.offset + P();
         },
         kNoEnd, 0, 0, {2}, nullptr},
        {"when the log is not scanning",
         [&] { set_state(&log()->state, QTX_LOG_RUNNING); },
         kNoEnd, 0, -EINTR, {}, "interrupted scan"},
        {"when the attach is aborted",
         [&] {
             set_state(&log()->state, QTX_LOG_SCANNING);
             set_state(&chan()->client_state, QTX_CLIENT_ABORT_ATTACH);
         },
         kNoEnd, 0, -EINTR, {}, "interrupted scan"},
    };
    set_scanning();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hostctl::log_clear();
        c.before();
        recorder rec = make_recorder();
        rec.data_result = c.data_result;
        EXPECT_EQ(scan_log(rec, first_entry(), c.end), c.rc);
        std::vector<image_entry> seen;
        for (size_t i : c.seen) seen.push_back(expected[i]);
        expect_calls(rec.calls, calls_for(seen, rec));
        if (c.message) {
            EXPECT_EQ(log_matching(c.message).size(), 1u);
        }
        log()->lebs[lebs[0]].skip = qtx_leb_skip{};
    }
    EXPECT_FALSE(powercut_flag()) << "the stream ends in an ordinary filler";
    EXPECT_TRUE(log_matching("Powercut detected").empty());
}

// A packet that runs on from a programmed page into one the power cut left unprogrammed never
// all reached the flash: the scan ends the LEB before it, entry by entry and LEB by LEB alike,
// while a packet whose tail reads erased in a page that was programmed is whole and stays.
class ScanCutTest : public ScanTest {
  protected:
    // One run of packets from the start of the LEB up to and over the end of page 0, the last
    // one's payload as given: that one. (One append: the channel's sync deadline pads the open
    // page of a channel left idle.)
    image_entry straddle(const std::vector<u8> &last_payload = {}) {
        const u32 S = log()->sizes.sector_size;
        const u32 n = (page_bytes() - H()) / P() + 1;
        std::vector<u8> payload;
        if (!last_payload.empty()) {
            for (u32 k = 0; k + 1 < n; k++)
                for (u32 i = 0; i < S; i++) payload.push_back(payload_byte(0x200 + k, i));
            payload.insert(payload.end(), last_payload.begin(), last_payload.end());
        }
        packets(0x90, n, 0x200, payload);
        const image_entry e = expected.back();
        EXPECT_GT(e.at.offset % page_bytes() + P(), page_bytes()) << "a packet spans pages 0 and 1";
        return e;
    }
    // Both scans of the LEB give the data slot exactly these packets.
    void expect_both_scans(const std::vector<image_entry> &want) {
        set_scanning();
        for (int fast : {0, 1}) {
            SCOPED_TRACE(fast ? "LEB by LEB" : "entry by entry");
            log()->format.fast_rescan = static_cast<u8>(fast);
            recorder rec = make_recorder();
            EXPECT_EQ(scan_log(rec, first_entry(), kNoEnd, fast), 0);
            expect_calls(rec.calls, calls_for(want, rec));
        }
    }
};

TEST_F(ScanCutTest, AnErasedLookingTailInAProgrammedPageIsWhole) {
    start_writing();
    // The sector the straddling packet carries reads as erased bytes; what follows it in its
    // page (a filler, ours or the channel's) shows the page was programmed.
    straddle(std::vector<u8>(log()->sizes.sector_size, 0xFF));
    fill_to_page_end(QTX_LOG_ENTRY_POWERCUT_FILL);
    reattach();
    expect_both_scans(expected);
    EXPECT_TRUE(log_matching("cut off by a power loss").empty());
}

TEST_F(ScanCutTest, APacketWhosePageWasNeverProgrammedEndsTheLeb) {
    start_writing();
    // Without the flush, the program the cut tears keeps none of its bytes: page 0 runs in full
    // and page 1, whenever the channel programs it, stays erased.
    nexora_channel *c = chan();
    c->powercut_flush = 0;
    qtx_chan_powercut_disarm(c);
    model().power_mark();
    power_cut cut;
    cut.unit = cut_unit::nand_ops;
    cut.after = 1;
    cut.prefix_bytes = 0;
    model().arm_power_cut(cut);
    const image_entry cut_off = straddle();
    const std::vector<image_entry> whole(expected.begin(), expected.end() - 1);
    ASSERT_TRUE(qtxtest::until([&] { return model().power().cut; }));
    const power_state s = model().power();
    EXPECT_EQ(s.under_way, power_state::program);
    EXPECT_TRUE(s.torn);
    qtx_chan_fail(c);
    ASSERT_TRUE(qtxtest::until([c] {
        return __atomic_load_n(&c->last_seen_state, __ATOMIC_ACQUIRE) == NEXORA_CHANNEL_BAD;
    }));
    power_off();

    power_on_image();
    ASSERT_EQ(make_log(), 0);
    attach_ring();
    hostctl::log_clear();
    expect_both_scans(whole);
    const std::string at = std::to_string(cut_off.at.leb) + "+" + std::to_string(cut_off.at.offset);
    EXPECT_EQ(log_matching("entry 0x90 at " + at + " was cut off by a power loss").size(), 2u);
    EXPECT_TRUE(log_matching("scan log failed").empty());
}

TEST_F(ScanTest, ScanRewindTellsAnErasedStretchBeforeThePosition) {
    small_image();
    struct {
        const char *name;
        qtx_log_addr at;
        u32 limit;
        int erased;
    } cases[] = {
        {"inside the erased page after the stream", {page_bytes() + 64, lebs[0], 0}, 64, 1},
        {"a limit reaching past the start of the page", {page_bytes() + 64, lebs[0], 0}, 4096, 1},
        {"behind a packet", {H() + P(), lebs[0], 0}, 64, 0},
        {"at the start of a page", {page_bytes(), lebs[0], 0}, 64, 0},
        {"with no limit", {page_bytes() + 64, lebs[0], 0}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reader rd(this);
        int got = -1;
        ASSERT_EQ(on_driver_thread([&] {
                      int rc = qtx_log_file_begin(&rd.r, &c.at, QTX_LOGF_FORWARD);
                      if (!rc) got = qtx_log_scan_rewind(&rd.r, c.limit);
                      return rc;
                  }),
                  0);
        EXPECT_EQ(got, c.erased);
    }
}

TEST_F(ScanTest, PrescanTakesALebWhoseEraseWasCutOffOutOfTheRing) {
    enum { kNone = -1 };
    struct {
        const char *name;
        int reclaim;     // the LEB the append LEB's header names under reclaim (an index of lebs)
        int erase_note;  // in the first LEB: 0 none, else the note's phase (1 started, 2 finished)
        int erase_of;    // the LEB it names
        bool unreadable_second;  // the second LEB's header cannot be read at attach
        int rc;
        std::vector<int> ring;
        std::vector<int> corrupt;
    } cases[] = {
        {"nothing was cut off", kNone, 0, 0, false, 0, {0, 1, 2}, {}},
        {"the append LEB names a LEB under reclaim", 0, 0, 0, false, 0, {1, 2}, {0}},
        {"an erase that finished clears the name", 1, 2, 1, false, 0, {0, 1, 2}, {}},
        {"an erase that started names its LEB", kNone, 1, 1, false, 0, {0, 2}, {1}},
        // The ring keeps one unreadable header as corrupt; recovery erases it again.
        {"one unreadable header", kNone, 0, 0, true, 0, {0, 2}, {1}},
        {"an unreadable header and a cut-off erase", 0, 0, 0, true, -EIO, {}, {0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hostctl::log_clear();
        start_writing();
        // The LEBs the appends that open a LEB will take: the erased list's first three.
        u16 names[3];
        nexora_spin_lock(&log()->leb_lock);
        names[0] = log()->erased_head;
        names[1] = log()->lebs[names[0]].next;
        names[2] = log()->lebs[names[1]].next;
        nexora_spin_unlock(&log()->leb_lock);
        packets(0x90, 3, 0x10);
        if (c.erase_note) {
            std::vector<u8> note(log()->sizes.sector_size, 0);
            note[QTX_ERASE_NOTE_PHASE_OFFSET - kPacketHeader] = static_cast<u8>(c.erase_note);
            note[QTX_ERASE_NOTE_LEB_OFFSET - kPacketHeader] = static_cast<u8>(names[c.erase_of]);
            packets(0xA0, 1, QTX_NOTE_ERASE_BASE + 1, note);
        }
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        next_leb();
        packets(0x90, 3, 0x20);
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        next_leb();
        nexora_spin_lock(&log()->leb_lock);
        log()->reclaim_leb = c.reclaim == kNone ? QTX_LEB_NONE : names[c.reclaim];
        nexora_spin_unlock(&log()->leb_lock);
        packets(0x90, 3, 0x30);
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        ASSERT_EQ(lebs, std::vector<u16>(names, names + 3));
        reattach([&] {
            if (c.unreadable_second) break_header(names[1]);
        });
        set_scanning();
        recorder rec = make_recorder();
        EXPECT_EQ(with_cursor(rec, nullptr,
                              [&](qtx_log_scan_cursor *cur) {
                                  return qtx_log_prescan(cur, first_entry(), kNoEnd);
                              }),
                  c.rc);
        EXPECT_EQ(log()->format.corrupt_count, c.corrupt.size());
        for (int i : c.corrupt)
            EXPECT_EQ(qtx_leb_func_state(&log()->lebs[names[i]]), u32(QTX_LEB_FUNC_CORRUPT)) << "LEB " << names[i];
        if (c.rc) {
            EXPECT_EQ(log_matching("too many corrupt ebs").size(), 1u);
            EXPECT_EQ(log_matching("pre-scan log failed with error -5").size(), 1u);
        } else {
            std::vector<u16> want;
            for (int i : c.ring) want.push_back(names[i]);
            EXPECT_EQ(ring(), want);
        }
        power_off();
    }
}

TEST_F(ScanTest, PrescanRunsThePassesTheFormatAsksFor) {
    write_main_image();
    set_scanning();
    log()->format.atomic_writes = 1;
    log()->format.persistent_trim = 1;
    recorder rec = make_recorder();
    auto prescan = [&](recorder &r) {
        return with_cursor(r, &kEverySlot,
                           [&](qtx_log_scan_cursor *c) { return qtx_log_prescan(c, first_entry(), kNoEnd); });
    };
    // Without LEB summaries there is nothing the pre-scan can do for them.
    EXPECT_EQ(prescan(rec), 0);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(log_matching("Drive does not support atomic writes").size(), 1u);
    EXPECT_EQ(log_matching("Drive does not support persistent trim").size(), 1u);
    // With them, it scans the whole range LEB by LEB with its cursor's callbacks.
    log()->format.fast_rescan = 1;
    EXPECT_EQ(prescan(rec), 0);
    expect_calls(rec.calls, calls_for(expected, rec));
}

TEST_F(ScanTest, FindsWhatTheStreamEndsWithAndTheNewestCheckpointStart) {
    // Entry indexes below are of the image's entries, in the order written.
    struct {
        const char *name;
        std::function<void()> write;
        int rc;
        u32 kind;
        u8 type;
        int at;             // the entry whose address comes back
        int trailer_from;   // the LEB the trailer search starts from (an index of lebs)
        int trailer;        // the checkpoint start it finds, -1: none
    } cases[] = {
        {"a complete checkpoint",
         [&] { checkpoint(); }, 0, QTX_LOG_START_CHECKPOINT, QTX_LOG_ENTRY_CKPT_END, 6, 1, 3},
        {"a checkpoint end and markers behind it",
         [&] {
             checkpoint(false);
             packets(0xA0, 1, QTX_NOTE_MARKER_BASE + 4);
             record(QTX_LOG_ENTRY_SUMMARY, log()->sizes.summary_bytes);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
         },
         0, QTX_LOG_START_CHECKPOINT, QTX_LOG_ENTRY_CKPT_END, 6, 1, 3},
        {"a note behind a checkpoint end",
         [&] {
             checkpoint(false);
             packets(0xA8, 1, QTX_NOTE_TRIM_BASE);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
         },
         0, QTX_LOG_START_DATA, 0xA8, 7, 1, 3},
        {"data behind a checkpoint",
         [&] {
             checkpoint();
             next_leb();
             packets(0x90, 2, 0x40);
             record(QTX_LOG_ENTRY_CKPT_START, QTX_LOG_CKPT_START_BYTES);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
         },
         0, QTX_LOG_START_DATA, 0x90, 7, 2, 9},
        {"a checkpoint in progress",
         [&] {
             packets(0x90, 3, 0x10);
             record(QTX_LOG_ENTRY_CKPT_START, QTX_LOG_CKPT_START_BYTES);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
             next_leb();
             record(QTX_LOG_ENTRY_CKPT_HEADER, QTX_LOG_CKPT_HEADER_BYTES);
             record(QTX_LOG_ENTRY_MBLK, log()->sizes.mblk_entry_bytes);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
         },
         0, QTX_LOG_START_IN_CHECKPOINT, QTX_LOG_ENTRY_MBLK, 5, 1, 3},
        {"a fresh format",
         [&] {
             record(QTX_LOG_ENTRY_FORMAT_MARK, P());
             packets(0xA0, 1, QTX_NOTE_MARKER_BASE + 1);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
         },
         0, QTX_LOG_START_FORMAT, QTX_LOG_ENTRY_FORMAT_MARK, 0, 0, -1},
        {"notes only",
         [&] {
             packets(0xA8, 1, QTX_NOTE_TRIM_BASE);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
         },
         0, QTX_LOG_START_NOTES, 0xA8, 0, 0, -1},
        // Nothing in the append LEB tells: the LEB before it does.
        {"an append LEB of skipped packets",
         [&] {
             packets(0x90, 3, 0x10);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
             next_leb();
             record(QTX_LOG_ENTRY_SKIP, P());
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
         },
         0, QTX_LOG_START_DATA, 0x90, 0, 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_writing();
        c.write();
        reattach();
        const ends e = search_ends(lebs[c.trailer_from]);
        EXPECT_EQ(e.rc, c.rc);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.at, expected[c.at].at);
        if (c.kind == QTX_LOG_START_CHECKPOINT) {
            EXPECT_TRUE(std::vector<u8>(e.end_record, e.end_record + sizeof e.end_record) == expected[c.at].bytes);
        }
        expect_trailer(e, c.trailer);
        power_off();
    }
}

// The banks program in parallel: a cut as the log moves on to a LEB can tear a page of the older
// LEB's last page row, its close padding, after the newer LEB's header and entries went down.
// That page ends its LEB and the stream goes on in the next one, for the scans and the searches
// for the stream's end alike; a torn page with more of its LEB behind it stays an error.
class ScanTornRowTest : public ScanTest {
  protected:
    // Fillers from the write position to the end of its LEB.
    void close_leb() {
        const u16 leb = write_pos().leb;
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        while (write_pos().leb == leb && write_pos().offset < leb_bytes()) fill(QTX_LOG_ENTRY_FILL, page_bytes());
    }
    // Every read of page `page` of a LEB (the first by default) is uncorrectable, as the cut leaves
    // a torn page.
    void tear(u32 page, size_t leb = 0) {
        const u32 banks = chan()->geom.banks;
        qtxboard::nand_fault f{qtxboard::nand_fault::chunk_bits, static_cast<int>(page % banks), -1, 0, lebs[leb],
                               static_cast<int>(page / banks)};
        for (u32 q = 0; q < 400; q += 3) f.positions.push_back(q);
        model().add_nand_fault(0, f);
    }
    static constexpr const char *kPassed = "in the last row of an older EB ends that EB";
};

TEST_F(ScanTornRowTest, ATornLastRowEndsItsLebAndTheStreamGoesOnInTheNext) {
    // The images' channel has two banks: the last page row is the LEB's last two pages.
    const u32 last_row = kImagePages - 2;
    struct {
        const char *name;
        u32 page;
        bool passes;
    } cases[] = {
        {"the last row's first page", last_row, true},
        {"the LEB's last page", kImagePages - 1, true},
        {"a page with entries of its LEB behind it", 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_writing();
        ASSERT_EQ(chan()->geom.banks, 2u);
        packets(0x90, (last_row * page_bytes() - H()) / P(), 0x300);
        close_leb();
        packets(0x90, 3, 0x400);
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        reattach();
        ASSERT_EQ(lebs.size(), 2u);
        ASSERT_EQ(log()->tail, lebs[1]);
        tear(c.page);
        set_scanning();
        for (int fast : {0, 1}) {
            SCOPED_TRACE(fast ? "LEB by LEB" : "entry by entry");
            log()->format.fast_rescan = static_cast<u8>(fast);
            hostctl::log_clear();
            recorder rec = make_recorder();
            const int rc = scan_log(rec, first_entry(), kNoEnd, fast);
            if (c.passes) {
                EXPECT_EQ(rc, 0);
                expect_calls(rec.calls, calls_for(expected, rec));
                EXPECT_EQ(log_matching(kPassed).size(), 1u);
            } else {
                EXPECT_EQ(rc, QTX_ERR_UNCORRECTABLE);
                EXPECT_TRUE(log_matching(kPassed).empty());
            }
        }
        power_off();
    }
}

TEST_F(ScanTornRowTest, TheSearchesForTheStreamsEndPassOverATornLastRow) {
    struct {
        const char *name;
        std::function<void()> write;
        u32 kind;
        u8 type;
        int at;       // the entry whose address the start search gives
        int trailer;  // the checkpoint start the trailer search from the append LEB finds, -1: none
    } cases[] = {
        // Nothing in the append LEB tells: the start search reads the older LEB to its torn row.
        {"a fresh format",
         [&] {
             record(QTX_LOG_ENTRY_FORMAT_MARK, P());
             packets(0xA0, 1, QTX_NOTE_MARKER_BASE + 1);
             close_leb();
             fill(QTX_LOG_ENTRY_FILL, page_bytes());
         },
         QTX_LOG_START_FORMAT, QTX_LOG_ENTRY_FORMAT_MARK, 0, -1},
        // The trailer search goes back into the older LEB for the start.
        {"a checkpoint cut short",
         [&] {
             packets(0x90, 3, 0x10);
             record(QTX_LOG_ENTRY_CKPT_START, QTX_LOG_CKPT_START_BYTES);
             close_leb();
             record(QTX_LOG_ENTRY_CKPT_HEADER, QTX_LOG_CKPT_HEADER_BYTES);
             record(QTX_LOG_ENTRY_MBLK, log()->sizes.mblk_entry_bytes);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
         },
         QTX_LOG_START_IN_CHECKPOINT, QTX_LOG_ENTRY_MBLK, 5, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_writing();
        c.write();
        reattach();
        ASSERT_EQ(lebs.size(), 2u);
        tear(kImagePages - 1);
        const ends e = search_ends(lebs[1]);
        EXPECT_EQ(e.rc, 0);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.at, expected[c.at].at);
        expect_trailer(e, c.trailer);
        power_off();
    }
}

// A cut that tears a page of the newest LEB ends the stream there for the start search too: what
// the LEB held before the tear tells, and when nothing did, the LEB before it. Only behind a
// checkpoint end the tear stays an error, and the trailer search finds that checkpoint's start.
TEST_F(ScanTornRowTest, ATornPageOfTheNewestLebEndsTheStreamForTheStartSearch) {
    struct {
        const char *name;
        bool checkpoint;               // the older LEB ends with a checkpoint start
        std::function<void()> newest;  // writes the newest LEB, whose page 1 tears
        int rc;
        u32 kind;
        u8 type;
        int at;       // the entry whose address the start search gives
        int trailer;  // the checkpoint start the trailer search from the append LEB finds, -1: none
    } cases[] = {
        {"nothing told before the tear", false,
         [&] {
             fill(QTX_LOG_ENTRY_FILL, page_bytes() - H());
             packets(0x90, 2, 0x500);
         },
         0, QTX_LOG_START_DATA, 0x90, 0, -1},
        {"notes before the tear", false,
         [&] {
             packets(0xA0, 1, QTX_NOTE_MARKER_BASE + 1);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
             packets(0x90, 2, 0x500);
         },
         0, QTX_LOG_START_NOTES, 0xA0, 3, -1},
        {"a checkpoint end before the tear", true,
         [&] {
             record(QTX_LOG_ENTRY_CKPT_HEADER, QTX_LOG_CKPT_HEADER_BYTES);
             record(QTX_LOG_ENTRY_MBLK, log()->sizes.mblk_entry_bytes);
             record(QTX_LOG_ENTRY_CKPT_END, QTX_LOG_CKPT_END_BYTES);
             fill_to_page_end(QTX_LOG_ENTRY_FILL);
             fill(QTX_LOG_ENTRY_FILL, page_bytes());
         },
         QTX_ERR_UNCORRECTABLE, 0, 0, -1, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_writing();
        packets(0x90, 3, 0x10);
        if (c.checkpoint) record(QTX_LOG_ENTRY_CKPT_START, QTX_LOG_CKPT_START_BYTES);
        close_leb();
        c.newest();
        fill_to_page_end(QTX_LOG_ENTRY_FILL);
        reattach();
        ASSERT_EQ(lebs.size(), 2u);
        ASSERT_EQ(log()->tail, lebs[1]);
        ASSERT_LT(H(), page_bytes());
        tear(1, 1);
        const ends e = search_ends(lebs[1]);
        EXPECT_EQ(e.rc, c.rc);
        if (c.at >= 0) {
            EXPECT_EQ(e.kind, c.kind);
            EXPECT_EQ(e.type, c.type);
            EXPECT_EQ(e.at, expected[c.at].at);
        }
        expect_trailer(e, c.trailer);
        power_off();
    }
}

}  // namespace
