// Trims through an unclean stop on the model board: the attach rescan replays the trim notes in
// log order through each of its three ways of recording (the forward map directly, the reverse
// map, the reverse sort). A trim removes what the log holds from before its note and nothing
// written after it, whether the note's range carries a sequence of its own or takes the note's
// position. Without trim notes the rescan knows nothing of a trim: only a clean detach keeps it.
#include "rescan_fixture.h"
#include "store/io/discard.h"
#include "store/validity/vbm_note.h"

namespace {

using namespace storetest;

using path = recording_path;
const auto &kPaths = kRecordingPaths;

class ReplayTest : public RescanTest {
  protected:
    void format_with(bool trim_notes) {
        format_options = [trim_notes](qtx_format_request &r) {
            r.fast_rescan = 1;
            r.persistent_trim = trim_notes ? 1 : 0;
        };
        ASSERT_EQ(format(), 0);
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(device()->trim_notes, trim_notes ? 1 : 0);
    }
    int trim(u64 lba, u32 count) {
        qtx_device *d = device();
        const int rc = on_driver_thread([&] { return qtx_discard_range(d, nullptr, lba, count, 1); });
        if (rc == 0)
            for (u32 k = 0; k < count; k++) sectors_.erase(lba + k);
        return rc;
    }
    // An unclean stop and the rescan through the path.
    void rescan(const path &p) { reattach_through(p); }
    // The sequence position of the packet an LBA maps to.
    u64 seq_position_of(u64 lba) {
        qtx_log *l = &device()->log;
        const u64 pos = lookup(lba);
        EXPECT_NE(pos, 0u);
        return qtx_vbm_seq_position(l, qtx_log_position_leb(l, pos), qtx_log_position_packet(l, pos));
    }
};

class TrimReplay : public ReplayTest, public testing::WithParamInterface<path> {};

// Both ways round: the written range the trim note follows loses the trimmed sectors, and the
// write that follows the note keeps its sectors, in the same LEB and across a LEB end.
TEST_P(TrimReplay, WithTrimNotesATrimSurvivesAnUncleanStopAndLaterWritesSurviveIt) {
    ASSERT_NO_FATAL_FAILURE(format_with(true));
    const u32 D = device()->log.data_packets;
    ASSERT_EQ(write(0, 32), 0);
    ASSERT_EQ(trim(8, 16), 0);
    ASSERT_EQ(write(12, 4, 2), 0);
    // A run that ends in the next LEB, trimmed from there, then written again in part.
    const u64 far = 200;
    qtx_log *l = &device()->log;
    u64 last = 15, fill_lba = 1000;
    while (D - 1 - qtx_log_position_packet(l, lookup(last)) >= 32) {
        ASSERT_LE(fill_lba + 32, 2048u);
        ASSERT_EQ(write(fill_lba, 32), 0);
        last = fill_lba + 31;
        fill_lba += 32;
    }
    ASSERT_EQ(write(far, 64), 0);
    ASSERT_NE(qtx_log_position_leb(l, lookup(far)), qtx_log_position_leb(l, lookup(far + 63))) << "across a LEB end";
    ASSERT_EQ(trim(far + 16, 32), 0);
    ASSERT_EQ(write(far + 40, 4, 3), 0);
    expect_sectors();
    const u64 before = mapped();

    rescan(GetParam());
    expect_sectors();
    EXPECT_EQ(mapped(), before);
    for (u64 lba : {8u, 11u, 16u, 23u}) EXPECT_EQ(lookup(lba), 0u) << "LBA " << lba;
    for (u64 lba = far + 16; lba < far + 48; lba++)
        if (lba < far + 40 || lba >= far + 44) {
            EXPECT_EQ(lookup(lba), 0u) << "LBA " << lba;
        }
    // A note that removed something stays valid: the only record that the ranges are gone, unless
    // every LEB's validity-bitmap note (written by the reclaims meanwhile) already reflects it;
    // then it is not replayed and stays invalid. The LEB-ready notes the LEBs keep are valid too.
    const u64 base = before + own_mapped() + ready_notes();
    EXPECT_GE(valid_packets(), base);
    EXPECT_LE(valid_packets(), base + 2);
    const u64 kept = valid_packets() - base;

    // A second stop replays the same notes over the same log.
    rescan(GetParam());
    expect_sectors();
    EXPECT_LE(valid_packets(), before + own_mapped() + ready_notes() + kept);
}

// A note's ranges in order: one with a sequence of its own removes only what was written before
// that point, even though the note itself lands after later writes; one without takes the
// note's position. The same note with the points the other way round keeps both runs.
TEST_P(TrimReplay, ARangeWithItsOwnSequenceRemovesOnlyWhatWasWrittenBeforeIt) {
    ASSERT_NO_FATAL_FAILURE(format_with(true));
    // Runs apart in the log, so that each is an entry of its own in the map (a sequence is
    // judged by a map entry's first packet).
    ASSERT_EQ(write(0, 8), 0);
    ASSERT_EQ(write(500, 1), 0);
    ASSERT_EQ(write(8, 8, 2), 0);
    ASSERT_EQ(write(20, 4), 0);
    const u64 at_second = seq_position_of(8);
    const u64 at_first = seq_position_of(0);
    qtx_log *l = &device()->log;
    auto append_note = [&](std::vector<std::array<u64, 3>> ranges) {
        std::vector<u8> n(16 + 24 * ranges.size());
        put_header(n.data(), QTX_TRIM_NOTE_TYPE, QTX_TRIM_NOTE_ADDRESS);
        n[10] = static_cast<u8>(ranges.size());
        for (size_t i = 0; i < ranges.size(); i++)
            for (u32 f = 0; f < 3; f++)
                for (u32 b = 0; b < 8; b++) n[16 + 24 * i + 8 * f + b] = static_cast<u8>(ranges[i][f] >> (8 * b));
        ASSERT_EQ(on_driver_thread([&] {
                      return qtx_ll_append_note(&l->note, n.data(), static_cast<u32>(n.size()), 0, nullptr, nullptr);
                  }),
                  0);
    };
    // {count, first, sequence}: 0-15 before the second run's first packet, then 20-23 by the
    // note's own position.
    ASSERT_NO_FATAL_FAILURE(append_note({{16, 0, at_second}, {4, 20, 0}}));
    // A range older than every copy it names removes nothing.
    ASSERT_NO_FATAL_FAILURE(append_note({{8, 8, at_first}}));
    for (u64 k = 0; k < 8; k++) sectors_.erase(k);
    for (u64 k = 20; k < 24; k++) sectors_.erase(k);

    rescan(GetParam());
    expect_sectors();
    for (u64 lba : {0u, 7u, 20u, 23u}) EXPECT_EQ(lookup(lba), 0u) << "LBA " << lba;
    EXPECT_NE(lookup(8), 0u);
    // The first note removed something and is valid; the second removed nothing, which the
    // reverse sort learns only when it is sorted: it keeps every note it took valid.
    const bool sort = GetParam().rsort_mib != 0;
    EXPECT_EQ(valid_packets(), mapped() + own_mapped() + ready_notes() + (sort ? 2 : 1));
}

// Without trim notes the discard still leaves the map at once, but nothing of it is on the
// media: an unclean stop brings the trimmed sectors back, a clean detach keeps the trim in its
// checkpoint, and a forced rescan after that detach finds the sectors again.
TEST_P(TrimReplay, WithoutTrimNotesOnlyACleanDetachKeepsATrim) {
    ASSERT_NO_FATAL_FAILURE(format_with(false));
    ASSERT_EQ(write(0, 32), 0);
    const auto written = sectors_;
    ASSERT_EQ(trim(8, 16), 0);
    EXPECT_EQ(lookup(8), 0u);
    EXPECT_EQ(mapped(), 16u);

    rescan(GetParam());
    sectors_ = written;
    expect_sectors();

    ASSERT_EQ(trim(8, 16), 0);
    EXPECT_EQ(detach(), 0);
    ASSERT_EQ(attach(), 0);
    EXPECT_NE(device()->flags & QTX_DEV_FLAG_RESTORED, 0u);
    expect_sectors();
    EXPECT_EQ(lookup(8), 0u);

    EXPECT_EQ(detach(), 0);
    use(GetParam());
    ASSERT_EQ(attach(0, QTX_ATTACH_FORCE_RESCAN), 0);
    sectors_ = written;
    expect_sectors();
}

INSTANTIATE_TEST_SUITE_P(Paths, TrimReplay, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<path> &i) {
                             std::string n;
                             for (const char *p = i.param.name; *p; p++) n += *p == ' ' ? '_' : *p;
                             return n;
                         });

}  // namespace
