// Validity-bitmap notes on an attached device with persistent trim over the board model: once
// every ring LEB's note is newer than a trim, its trim note is let go when its LEB is groomed, and
// the trim still holds after a power cut, since the notes keep the trimmed packets out of the
// rebuilt map. A note of
// another LEB in a groomed LEB is written afresh, not copied. A note the media holds corrupt fails
// the attach with a line that names what is wrong, and reads nothing out of bounds.
#include <cstring>
#include <string>
#include <vector>

#include "agents/groom/gc.h"
#include "agents/groom/groomer.h"
#include "attach_fixture.h"
#include "channel/flush.h"
#include "store/io/discard.h"
#include "store/log/entries.h"
#include "store/validity/vbm.h"
#include "store/validity/vbm_note.h"

namespace {

using namespace storetest;
using qtxtest::until;

class VbmNoteTest : public FormattedTest {
  protected:
    void SetUp() override {
        FormattedTest::SetUp();
        format_options = [](qtx_format_request &r) {
            r.fast_rescan = 1;
            r.persistent_trim = 1;
        };
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(), 0);
        // The LEBs groomed and the notes written are the test's alone.
        dlog()->gc->idle_groom_rate = 0;
    }
    qtx_log *dlog() { return &device()->log; }
    u32 ring_count() {
        nexora_spin_lock(&dlog()->leb_lock);
        const u32 n = dlog()->ring_count;
        nexora_spin_unlock(&dlog()->leb_lock);
        return n;
    }
    u16 tail() {
        nexora_spin_lock(&dlog()->leb_lock);
        const u16 t = dlog()->tail;
        nexora_spin_unlock(&dlog()->leb_lock);
        return t;
    }
    // Grooms the LEB and waits until it is reclaimed.
    void groom(u16 n) {
        ASSERT_EQ(on_driver_thread([&] { return qtx_leb_request_groom(dlog(), n); }), 0);
        ASSERT_TRUE(until([&] { return on_erased_list(dlog(), n); })) << "LEB " << n << " reclaimed";
    }
    int trim(u64 lba, u32 count) {
        const int rc = on_driver_thread([&] { return qtx_discard_range(device(), nullptr, lba, count, 1); });
        if (rc == 0)
            for (u32 k = 0; k < count; k++) sectors_.erase(lba + k);
        return rc;
    }
    // The sequence position the log's appends have completed up to.
    u64 completed() {
        qtx_log_addr a{};
        qtx_flush_state_snapshot(chan(), &a);
        const u32 h = dlog()->sizes.header_bytes, p = dlog()->sizes.packet_size;
        return qtx_vbm_seq_position(dlog(), a.leb, a.offset > h ? (a.offset - h) / p : 0);
    }
    // Valid packets that are neither mapped sectors nor LEB-ready notes: the trim notes kept.
    u64 trim_notes_valid() { return valid_packets() - mapped() - own_mapped() - ready_notes(); }
    // Writes the 64 sectors from `lba` over and over until the ring holds `lebs` LEBs.
    void grow_ring(u64 lba, u32 lebs) {
        for (u32 gen = 1; ring_count() < lebs; gen++) {
            ASSERT_LT(gen, 10000u) << "the ring grows";
            ASSERT_EQ(write(lba, 64, gen), 0);
        }
    }
    // The writer's passes until every ring LEB's note is newer than the position.
    void notes_newer_than(u64 position) {
        for (int i = 0; i < 200 && qtx_vbm_is_older(dlog(), position); i++) {
            on_driver_thread([&] {
                qtx_vbm_note_flush(dlog());
                qtx_vbm_note_wait(dlog());
                return 0;
            });
        }
        ASSERT_FALSE(qtx_vbm_is_older(dlog(), position)) << "every ring LEB has a note newer than the trim";
    }
};

// The trimmed data and the trim note lie in a LEB that falls into the older half of the ring;
// once every ring LEB's note is newer than the trim, grooming that LEB lets the trim note go, and
// the trim holds through power cuts all the same: the notes keep the trimmed packets out.
TEST_F(VbmNoteTest, ATrimNoteGoesOnceEveryNoteIsNewerAndTheTrimHoldsThroughAPowerCut) {
    ASSERT_EQ(write(0, 64), 0);
    ASSERT_EQ(write(64, 64), 0);
    ASSERT_EQ(trim(16, 32), 0);
    const u64 after_trim = completed();
    const u16 trim_leb = tail();
    ASSERT_EQ(trim_notes_valid(), 1u);
    ASSERT_TRUE(qtx_vbm_is_older(dlog(), after_trim)) << "no LEB has a note newer than the trim yet";
    ASSERT_NO_FATAL_FAILURE(grow_ring(128, ring_count() * 2 + 3));
    ASSERT_NE(tail(), trim_leb);
    ASSERT_NO_FATAL_FAILURE(notes_newer_than(after_trim));
    ASSERT_NO_FATAL_FAILURE(groom(trim_leb));
    EXPECT_EQ(trim_notes_valid(), 0u) << "the trim note was let go";
    expect_sectors();
    power_cut();
    ASSERT_EQ(attach(), 0) << "attach after the cut";
    for (u64 lba = 16; lba < 48; lba++) EXPECT_EQ(lookup(lba), 0u) << "trimmed LBA " << lba << " came back";
    expect_sectors();
    // And once more, now that the rescan took its positions from the notes themselves.
    power_cut();
    ASSERT_EQ(attach(), 0);
    for (u64 lba = 16; lba < 48; lba++) EXPECT_EQ(lookup(lba), 0u) << "trimmed LBA " << lba;
    expect_sectors();
}

// A groomed LEB that holds another LEB's note has a fresh note of that LEB written instead of a
// copy: the old packets stop being valid and the LEB is reclaimed; the note the map then names is
// the new one, whole, and loads after a power cut.
TEST_F(VbmNoteTest, ANoteInAGroomedLebIsWrittenAfreshNotCopied) {
    ASSERT_EQ(write(0, 64), 0);
    ASSERT_EQ(write(64, 64), 0);
    ASSERT_NO_FATAL_FAILURE(grow_ring(128, 4));
    const u16 noted = dlog()->head;
    ASSERT_NO_FATAL_FAILURE(notes_newer_than(qtx_vbm_seq_make(dlog()->lebs[noted].sequence, 1)));
    // The writer may refresh it meanwhile: the LEB to groom is the one holding it, once that is
    // no longer the append LEB.
    qtx_log_addr first{};
    for (int i = 0; i < 20; i++) {
        ASSERT_NO_FATAL_FAILURE(grow_ring(1024, ring_count() + 1));
        first = dlog()->lebs[noted].vbm_note.at;
        if (first.leb != tail()) break;
    }
    ASSERT_NE(first.leb, QTX_LEB_NONE);
    ASSERT_NE(first.leb, noted);
    ASSERT_NE(first.leb, tail());
    qtx_groomer *g = qtx_gc_groomer(dlog()->gc, 0);
    const u64 written = g->packets_written;
    const u32 held = __atomic_load_n(&dlog()->lebs[first.leb].valid, __ATOMIC_SEQ_CST);
    const u32 w = dlog()->vbm->note_packets;
    // The notes of other LEBs the groomed LEB holds.
    u32 notes = 0;
    for (u32 l = 0; l < (chan()->geom.num_erase_blocks & 0xFFFFu); l++)
        notes += l != first.leb && dlog()->lebs[l].vbm_note.at.leb == first.leb;
    ASSERT_NO_FATAL_FAILURE(groom(first.leb));
    EXPECT_EQ(g->packets_written - written, held - notes * (w - 1)) << "every valid packet but the notes' copied";
    const qtx_log_addr now = dlog()->lebs[noted].vbm_note.at;
    EXPECT_NE(now.leb, first.leb);
    EXPECT_NE(now.leb, QTX_LEB_NONE);
    EXPECT_NE(lookup(QTX_NOTE_VBM_BASE + (u64)noted * w), 0u);
    expect_sectors();
    power_cut();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(dlog()->lebs[noted].vbm_note.at.leb, now.leb) << "the fresh note is the one loaded";
    expect_sectors();
}

// With no reclaim and no groom to write them, the notes still follow the ring as it grows: each
// new append LEB's header buffer, freed when its first request completes, has the channel start
// the writer's pending notes. The older half's notes are then newer than the middle of the ring,
// and a power cut after that loads them.
TEST_F(VbmNoteTest, TheChannelStartsNoteWritesAsTheAppendPointMovesOn) {
    ASSERT_EQ(write(0, 64), 0);
    // Only the channel is left to write notes.
    on_driver_thread([&] {
        qtx_gc_halt(dlog());
        return 0;
    });
    const u32 reclaimed = dlog()->reclaimed_count;
    const u16 first = tail();
    const u64 start = completed();
    ASSERT_NO_FATAL_FAILURE(grow_ring(64, ring_count() + 6));
    ASSERT_TRUE(until([&] { return qtx_vbm_note_pending(dlog()) == 0; }));
    EXPECT_EQ(dlog()->reclaimed_count, reclaimed) << "nothing was reclaimed";
    const qtx_log_addr at = dlog()->lebs[first].vbm_note.at;
    EXPECT_NE(at.leb, QTX_LEB_NONE) << "the first LEB of the ring has a note";
    EXPECT_NE(at.leb, first);
    EXPECT_FALSE(qtx_vbm_is_older(dlog(), start)) << "every ring LEB's note is newer than where the writes began";
    expect_sectors();
    power_cut();
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(dlog()->lebs[first].vbm_note.at.leb, at.leb) << "the note is found again";
    expect_sectors();
}

// A note appended with a header that does not hold, found by the attach after a power cut.
struct corrupt_case {
    const char *name;
    const char *line;  // what the attach's message says
    // The header's LEB, its reserved word and its position, from the noted LEB, its sequence,
    // the holder's sequence and the data packets per LEB.
    void (*make)(u8 *header, u16 leb, u64 seq, u64 holder_seq, u32 d);
    bool past_lebs;    // the note's address names a LEB the channel does not have
};
void put_u16(u8 *p, u16 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
void put_u64(u8 *p, u64 v) {
    for (int i = 0; i < 8; i++) p[i] = (u8)(v >> (8 * i));
}
const corrupt_case kCorrupt[] = {
    {"names another LEB", "names another LEB",
     [](u8 *h, u16 l, u64 s, u64, u32) { put_u16(h + 2, (u16)(l + 1)), put_u64(h + 8, qtx_vbm_seq_make(s, 1)); }, false},
    {"reserved bytes", "reserved bytes set",
     [](u8 *h, u16 l, u64 s, u64, u32) { put_u16(h + 2, l), h[5] = 1, put_u64(h + 8, qtx_vbm_seq_make(s, 1)); }, false},
    {"packet index past the LEB", "packet index past the LEB",
     [](u8 *h, u16 l, u64 s, u64, u32 d) { put_u16(h + 2, l), put_u64(h + 8, qtx_vbm_seq_make(s, d + 1)); }, false},
    {"older than its LEB", "older than its LEB",
     [](u8 *h, u16 l, u64 s, u64, u32) { put_u16(h + 2, l), put_u64(h + 8, qtx_vbm_seq_make(s - 1, 5)); }, false},
    {"newer than its holder", "newer than the LEB that holds it",
     [](u8 *h, u16 l, u64, u64 hs, u32) { put_u16(h + 2, l), put_u64(h + 8, qtx_vbm_seq_make(hs + 64, 0)); }, false},
    {"a LEB past the channel", "validity-bitmap note at LBA",
     [](u8 *h, u16 l, u64 s, u64, u32) { put_u16(h + 2, l), put_u64(h + 8, qtx_vbm_seq_make(s, 1)); }, true},
};

class CorruptNote : public VbmNoteTest, public testing::WithParamInterface<corrupt_case> {};

TEST_P(CorruptNote, FailsTheAttachWithItsLine) {
    const corrupt_case c = GetParam();
    ASSERT_EQ(write(0, 64), 0);
    ASSERT_NO_FATAL_FAILURE(grow_ring(64, 3));
    // No reclaim writes a note of its own behind the one made here.
    on_driver_thread([&] {
        qtx_gc_halt(dlog());
        return 0;
    });
    // The noted LEB: closed, opened after the first, older than the holder (the append LEB).
    nexora_spin_lock(&dlog()->leb_lock);
    const u16 noted = dlog()->lebs[dlog()->head].next;
    nexora_spin_unlock(&dlog()->leb_lock);
    ASSERT_NE(noted, tail());
    const u32 lebs = chan()->geom.num_erase_blocks & 0xFFFFu;
    const u32 w = dlog()->vbm->note_packets, S = dlog()->sizes.sector_size;
    dbuf note(size_t{w - 1} * S);
    std::memset(note.p, 0, size_t{w - 1} * S);
    std::memset(note.p + S, 0xFF, size_t{w - 2} * S);  // every packet valid
    c.make(note.p, noted, dlog()->lebs[noted].sequence, dlog()->lebs[tail()].sequence, dlog()->data_packets);
    const u64 address = QTX_NOTE_VBM_BASE + (u64)(c.past_lebs ? lebs : noted) * w;
    const qtx_pkt_geom geom = dlog()->note.geom;
    ASSERT_EQ(on_driver_thread([&] {
                  nexora_ioctx *ctx = qtx_request_get(chan(), QTX_REQ_WAIT);
                  if (!ctx) return -ENOMEM;
                  pellark_request *r = ctx->request;
                  qtx_ll_request_init_append(r, QTX_SYNC_MODE_KEEP);
                  qtx_ll_request_set_packets(r, &geom, 0xA0, w - 1, address);
                  if (qtx_sgl_map_buffer(chan(), &r->sgl, note.p, (w - 1) * S)) {
                      qtx_request_put(r);
                      return -EFAULT;
                  }
                  qtx_log_addr at{};
                  return qtx_ll_issue(ctx, &at, nullptr);
              }),
              0);
    ASSERT_EQ(on_driver_thread([&] { return qtx_ll_barrier(&dlog()->note, QTX_LL_DURABLE); }), 0);
    power_cut();
    hostctl::log_clear();
    EXPECT_NE(attach(), 0) << "a corrupt note fails the load";
    std::string lines;
    for (auto &l : qtxtest::log_matching("qtxerr")) lines += "\n  " + l;
    EXPECT_FALSE(qtxtest::log_matching(c.line).empty()) << c.line << lines;
    EXPECT_FALSE(qtxtest::log_matching("Unable to rebuild metadata").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptNote, testing::ValuesIn(kCorrupt),
                         [](const testing::TestParamInfo<corrupt_case> &i) {
                             std::string n;
                             for (const char *p = i.param.name; *p; p++) n += std::isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

}  // namespace
