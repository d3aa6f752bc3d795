// The LEB ring and the erased list over a channel on the model: the header-read pass over LEBs
// written as format writes them and read back after a power cycle, with each bad header it refuses
// and the one unreadable header it tolerates; the relink by sequence; the erased list by erase
// count and the append switch the channel's append path calls; unlinking, the metadata-sequence
// check, the append point restored at attach and held reads.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace {

using namespace storetest;
using qtxtest::log_has_in_order;
using qtxtest::log_matching;

// The record starts one ECC chunk into the header area. Zeroing the first chunk therefore leaves
// the record's bytes alone and still makes the header unreadable.
qtx_eb_header_record *record_of(nexora_channel *c, u8 *area) {
    return reinterpret_cast<qtx_eb_header_record *>(area + c->geom.ecc_chunk_size);
}

// The ring and the erased list are both chained through the next and prev fields of the LEBs, so
// the two helpers that collect them differ only in the head they start from. Tests either attach
// in one go or take the header read, the relink and the link one at a time, in that order, to look
// at the state in between.
class RingTest : public StoreTest {
  protected:
    // Writes the openers, power-cycles and makes a log of the format: ready for the attach steps.
    void written_then_cycled(const std::vector<u16> &lebs, const qtx_log_format &f = small_format(),
                             std::vector<u64> seqs = {}, std::function<void(size_t, u8 *)> edit = {}) {
        // The edit is called with the index into the list, not the LEB number: for {1, 2, 3},
        // index 1 is LEB 2. The log is made with the same format as the openers, so a field
        // changed by the edit is what sets a LEB apart from its log. Without sequences given, the
        // openers are spaced by 64 from 0.
        ASSERT_EQ(write_openers(lebs, f, std::move(seqs), std::move(edit)), 0);
        power_cycle();
        ASSERT_EQ(make_log(f), 0);
    }
    int read_headers(qtx_log_info *info, u32 n) {
        // Only the header pass runs here, on a driver thread. It leaves LEB states and log-info
        // entries behind; the ring is formed by the relink that follows.
        return on_driver_thread([&] { return qtx_log_read_eb_headers(chan(), log()->lebs, info, n, 0); });
    }
    std::vector<u16> ring() {
        std::vector<u16> v;
        // The size bound ends the walk if the links form a loop. The result is then one entry
        // longer than the LEB count, and a comparison fails instead of the test hanging.
        for (u16 l = log()->head; l != QTX_LEB_NONE && v.size() <= log()->leb_count; l = leb(l).next) v.push_back(l);
        return v;
    }
    std::vector<u16> erased() {
        std::vector<u16> v;
        for (u16 l = log()->erased_head; l != QTX_LEB_NONE && v.size() <= log()->leb_count; l = leb(l).next)
            v.push_back(l);
        return v;
    }
    u32 erase_count(u16 l) { return qtx_chan_eb_info(chan(), l)->erase_count; }
};

// ---- the header-read pass ----

TEST_F(RingTest, TheHeaderReadPassRefusesEachBadHeaderWithItsMessage) {
    // One way to spoil a header, the code the pass must return for it, and the messages it must
    // log in this order.
    struct bad_case {
        const char *what;
        std::function<void(nexora_channel *, u8 *)> edit;  // applied to LEB 2's header area
        int rc;
        std::vector<std::string> messages;
    };
    // The edits change one property each, except for the case of sector size and capacity. In the
    // opener of another LEB the field is stored with 0x20000 subtracted, wrapping around as an
    // unsigned value, and the message reports it as plain 9.
    const std::vector<bad_case> cases = {
        {"bogus opcode", [](nexora_channel *c, u8 *a) { record_of(c, a)->type = 0x42; }, -EINVAL,
         {"failed in reading eb headers at EB 2, corrupt eb header (bogus opcode 0x42)"}},
        {"format version", [](nexora_channel *c, u8 *a) { record_of(c, a)->version = 4; }, -EBADF,
         {"unsupported format version 4"}},
        {"log id", [](nexora_channel *c, u8 *a) { record_of(c, a)->log_id = 2; }, -EINVAL,
         {"EB 2 has invalid log_id: 2", "EB 2, corrupt eb header (qtx_match_or_add_log_info failed)"}},
        {"opener of another LEB", [](nexora_channel *c, u8 *a) { record_of(c, a)->leb_field = 9u - 0x20000u; },
         -EINVAL, {"EB 2 has EBO number mismatch: 9", "EB 2, corrupt eb header (qtx_match_or_add_log_info failed)"}},
        {"volume id", [](nexora_channel *c, u8 *a) { record_of(c, a)->volume_id.b[3] ^= 1; }, -EINVAL,
         {"eb 2 had volume id mismatch", "Possible incomplete format detected.",
          "EB 2, corrupt eb header (qtx_match_or_add_log_info failed)"}},
        {"sector size and capacity",
         [](nexora_channel *c, u8 *a) {
             // Two fields are wrong at once: the pass reports both mismatches before it refuses
             // the header, rather than stopping at the first.
             record_of(c, a)->sector_size = 4096;
             record_of(c, a)->capacity += 1;
         },
         -EINVAL,
         {"eb 2 had sector size mismatch", "eb 2 had capacity mismatch", "Possible incomplete format detected.",
          "EB 2, corrupt eb header (qtx_match_or_add_log_info failed)"}},
        {"sparse format", [](nexora_channel *c, u8 *a) { record_of(c, a)->format_bits = QTX_EB_FORMAT_SPARSE; },
         -EINVAL, {"eb 2 had sparse format mismatch", "Possible incomplete format detected."}},
        {"two unreadable headers",
         [](nexora_channel *c, u8 *a) { std::memset(a, 0, c->geom.ecc_chunk_size); }, -EINVAL,
         {"failed in reading eb headers at EB 3, corrupt eb header (read failed)."}},
    };
    power_on();
    for (const bad_case &k : cases) {
        SCOPED_TRACE(k.what);
        // The case's name selects this behaviour, so the two strings must stay equal. Here LEB 3
        // is spoiled along with LEB 2, and the refusal names EB 3 because a single unreadable
        // header is tolerated.
        const bool two = std::string(k.what) == "two unreadable headers";
        ASSERT_NO_FATAL_FAILURE(written_then_cycled({1, 2, 3}, small_format(), {}, [&](size_t i, u8 *a) {
            if (i == 1 || (two && i == 2)) k.edit(chan(), a);
        }));
        // Cleared after the power cycle and the making of the log, so that only messages of the
        // header pass are matched.
        hostctl::log_clear();
        qtx_log_info info[4];
        EXPECT_EQ(read_headers(info, 4), k.rc);
        EXPECT_TRUE(log_has_in_order(k.messages));
        EXPECT_TRUE(model().errors().empty());
    }
}

TEST_F(RingTest, OneUnreadableHeaderMakesACorruptLebAndTheRingFormsWithoutIt) {
    power_on();
    ASSERT_NO_FATAL_FAILURE(written_then_cycled({1, 2, 3}, small_format(), {}, [&](size_t i, u8 *a) {
        if (i == 1) std::memset(a, 0, chan()->geom.ecc_chunk_size);
    }));
    qtx_log_info info[4];
    ASSERT_EQ(read_headers(info, 4), 0);
    EXPECT_EQ(qtx_leb_func_state(&leb(2)), (u32)QTX_LEB_FUNC_CORRUPT);
    EXPECT_EQ(info[0].corrupt_count, 1u) << "the first entry counts unreadable headers";
    EXPECT_EQ(info[0].log_id, 1);
    EXPECT_EQ(info[0].format_seq, small_format().format_seq);
    EXPECT_EQ(info[1].log_id, 0) << "one log on the channel";
    // LEBs that were never written come out of the same pass as erased, which keeps them apart
    // from the unreadable LEB 2.
    for (u16 l : {0, 4, 9, 15}) EXPECT_EQ(qtx_leb_func_state(&leb(l)), (u32)QTX_LEB_FUNC_ERASED) << l;

    // The relink goes from sequence 0 in LEB 1 straight to 128 in LEB 3. The gap of the corrupt
    // LEB does not stop it, and the LEB keeps its corrupt state.
    ASSERT_EQ(qtx_log_attach_relink(log()), 0);
    EXPECT_EQ(ring(), (std::vector<u16>{1, 3}));
    EXPECT_EQ(qtx_leb_func_state(&leb(2)), (u32)QTX_LEB_FUNC_CORRUPT);
    EXPECT_TRUE(qtx_state_in_one_of(&log()->state, 1, (u32)QTX_LOG_LINKING_EBS));
}

TEST_F(RingTest, NewerAndOlderFormatSequencesRaiseTheChannelFlag) {
    struct seq_case {
        u32 second;  // format sequence of LEB 2; LEB 1 has 7
        u32 entry;   // what the log-info entry ends with
        u8 flag;
    };
    // The entry ends with the higher of the two sequences, while the flag tells only that they
    // differ: 7 and 8 give 8, 7 and 6 give 7, and both raise it.
    const seq_case cases[] = {{7, 7, 0}, {8, 8, 1}, {6, 7, 1}};
    power_on();
    for (const seq_case &k : cases) {
        SCOPED_TRACE(k.second);
        ASSERT_NO_FATAL_FAILURE(written_then_cycled({1, 2}, small_format(), {}, [&](size_t i, u8 *a) {
            if (i == 1) record_of(chan(), a)->format_seq = k.second;
        }));
        qtx_log_info info[2];
        ASSERT_EQ(read_headers(info, 2), 0);
        EXPECT_EQ(info[0].format_seq, k.entry);
        EXPECT_EQ(chan()->format_changed, k.flag);
    }
    // A relink that meets LEBs of another format refuses them, unless it was asked to be quiet.
    ASSERT_EQ(qtx_relink_leb_headers(log(), 1), 0);
    EXPECT_EQ(ring(), (std::vector<u16>{1}));
    // The header pass had raised the flag already; it is cleared to show that the relink raises it
    // by itself.
    chan()->format_changed = 0;
    EXPECT_EQ(qtx_relink_leb_headers(log(), 0), -EINVAL);
    EXPECT_EQ(chan()->format_changed, 1);
}

// ---- relink, sequence spacing and the metadata-sequence check ----

TEST_F(RingTest, LebsWrittenOneAfterAnotherFormARingThatPassesEverySuccessorCheck) {
    power_on();
    // Written in the order 4, 2, 7, 5: the ring follows the sequence numbers, not the LEB numbers.
    ASSERT_NO_FATAL_FAILURE(written_then_cycled({4, 2, 7, 5}));
    // After the attach the tail is the LEB being written and the ones before it are closed, as the
    // states below show.
    ASSERT_EQ(attach_ring(), 0);
    EXPECT_EQ(ring(), (std::vector<u16>{4, 2, 7, 5}));
    EXPECT_EQ(log()->head, 4);
    EXPECT_EQ(log()->tail, 5);
    EXPECT_EQ(log()->ring_count, 4u);
    u64 packets = 0;
    for (u16 l : {4, 2, 7, 5}) packets += qtx_log_leb_capacity(log(), l);
    EXPECT_EQ(log()->ring_packets, packets);
    EXPECT_EQ(packets, 4ull * log()->data_packets) << "full LEBs hold D packets";
    for (u16 l : {4, 2, 7}) EXPECT_EQ(qtx_leb_func_state(&leb(l)), (u32)QTX_LEB_FUNC_CLOSED);
    EXPECT_EQ(qtx_leb_func_state(&leb(5)), (u32)QTX_LEB_FUNC_WRITING);
    EXPECT_TRUE(qtx_leb_is_successor(log(), 4, 2));
    EXPECT_TRUE(qtx_leb_is_successor(log(), 7, 5));
    // The arguments are the start LEB, the end LEB and the sequence expected at the start. LEB 0
    // is never in the ring, so giving it as the end lets the check run up to the tail.
    EXPECT_EQ(qtx_log_check_meta_seq(log(), 4, 0, QTX_LEB_SEQ_FIRST), 0);
    // A check may start in the middle of the ring if it is given the sequence due there: LEB 2 is
    // the second LEB, so it must carry the one after the first.
    EXPECT_EQ(qtx_log_check_meta_seq(log(), 2, 7, qtx_leb_seq_after(QTX_LEB_SEQ_FIRST)), 0);

    // The running log's switch continues the same spacing.
    u16 opened = 0;
    ASSERT_EQ(advance(&opened), 0);
    EXPECT_TRUE(qtx_leb_is_successor(log(), 5, opened));
    // The same check from the head now covers the newly opened LEB too, so the switch must have
    // linked it with the right sequence.
    EXPECT_EQ(qtx_log_check_meta_seq(log(), 4, 0, QTX_LEB_SEQ_FIRST), 0);
    EXPECT_TRUE(model().errors().empty());
}

TEST_F(RingTest, RelinkPicksTheNextSequenceAndStopsAtASecondCorruptLeb) {
    power_on();
    // Sorted by sequence, the LEBs are 5 at 0, 6 at 64, 8 at 128 and 3 at 192. Neither the order
    // of writing nor the LEB numbers give that order, so a relink going by either would fail.
    ASSERT_NO_FATAL_FAILURE(written_then_cycled({3, 5, 6, 8}, small_format(), {192, 0, 64, 128}));
    qtx_log_info info[4];
    ASSERT_EQ(read_headers(info, 4), 0);
    ASSERT_EQ(qtx_relink_leb_headers(log(), 0), 0);
    EXPECT_EQ(ring(), (std::vector<u16>{5, 6, 8, 3}));
    // The ring is a chain with two ends, not a closed circle: the head has no predecessor and the
    // tail no successor.
    EXPECT_EQ(leb(5).prev, QTX_LEB_NONE);
    EXPECT_EQ(leb(3).next, QTX_LEB_NONE);
    EXPECT_EQ(leb(8).prev, 6);

    // A LEB the pre-scan found corrupt is passed over; a second one ends the relink.
    qtx_leb_set_func_state(&leb(6), QTX_LEB_FUNC_CORRUPT);
    // A relink builds the ring anew from the LEB states and sequences, so it can be repeated on a
    // log that is linked already.
    ASSERT_EQ(qtx_relink_leb_headers(log(), 0), 0);
    EXPECT_EQ(ring(), (std::vector<u16>{5, 8, 3}));
    qtx_leb_set_func_state(&leb(8), QTX_LEB_FUNC_CORRUPT);
    hostctl::log_clear();
    // Called through the attach step this time, because the second message comes from there and
    // names the step that failed.
    EXPECT_EQ(qtx_log_attach_relink(log()), -EINVAL);
    EXPECT_TRUE(log_has_in_order({"Unable to relink log -- too many corrupt lebs",
                                  "Failed attach for data due to qtx_relink_leb_headers"}));
}

TEST_F(RingTest, TheMetadataSequenceCheckFollowsTheRing) {
    power_on();
    ASSERT_NO_FATAL_FAILURE(written_then_cycled({1, 2, 3}));
    ASSERT_EQ(attach_ring(), 0);
    hostctl::log_clear();
    // Without a start LEB there is nothing to check, and the odd sequence given is not looked at.
    EXPECT_EQ(qtx_log_check_meta_seq(log(), QTX_LEB_NONE, 0, 12345), 0);
    EXPECT_EQ(qtx_log_check_meta_seq(log(), 99, 0, 0), -EINVAL);
    EXPECT_EQ(log_matching("Invalid start eb: 99").size(), 1u);
    // LEB 2 carries 64, so expecting 0 there fails at the first LEB. A mismatch gives -EAGAIN,
    // apart from the -EINVAL of a start LEB out of range.
    EXPECT_EQ(qtx_log_check_meta_seq(log(), 2, 0, 0), -EAGAIN);
    EXPECT_EQ(log_matching("Metadata sequence mismatch: eb: 2 64 != 0 start: 2 end: 0").size(), 1u);
    // A LEB in the ring that is not its predecessor's successor.
    leb(3).sequence += 1;
    EXPECT_EQ(qtx_log_check_meta_seq(log(), 1, 0, 0), -EAGAIN);
    EXPECT_EQ(log_matching("Metadata sequence mismatch: eb: 3 129 != 128 start: 1 end: 0").size(), 1u);
    // LEB 3 is still wrong here; the check succeeds because it ends at LEB 2 and does not get that
    // far.
    EXPECT_EQ(qtx_log_check_meta_seq(log(), 1, 2, 0), 0) << "the check ends at the end LEB";
}

// ---- the erased list and the append switch ----

TEST_F(RingTest, TheErasedListRunsByEraseCountAndTheSwitchTakesItsHead) {
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(), 0);
    ASSERT_EQ(write_openers({1}), 0);
    // Erase counts 0 to 4 over the LEBs, several LEBs sharing each.
    for (u16 l = 0; l < c->geom.num_erase_blocks; l++) qtx_chan_eb_info(c, l)->erase_count = (l * 3u) % 5u;
    ASSERT_EQ(attach_ring(), 0);

    // Every LEB but the ring's and LEB 0, which lies in the mapped range but is never a log's.
    const std::vector<u16> list = erased();
    ASSERT_EQ(log()->first_leb, 0u);
    ASSERT_EQ(list.size(), c->geom.num_erase_blocks - 2u);
    EXPECT_EQ(std::count(list.begin(), list.end(), 0), 0);
    EXPECT_EQ(log()->erased_count, list.size());
    u64 packets = 0;
    for (size_t i = 0; i < list.size(); i++) {
        packets += qtx_log_leb_capacity(log(), list[i]);
        if (i == 0) continue;
        // Comparing each neighbouring pair is enough to prove the order of the whole list.
        const u32 a = erase_count(list[i - 1]), b = erase_count(list[i]);
        EXPECT_LE(a, b) << "position " << i;
        if (a == b) {
            EXPECT_LT(list[i - 1], list[i]) << "equal counts keep their order of arrival";
        }
    }
    EXPECT_EQ(log()->erased_packets, packets);
    EXPECT_EQ(log()->erased_tail, list.back());
    EXPECT_EQ(leb(list.front()).prev, QTX_LEB_NONE);

    // The channel's append path asks for the next LEB: the least erased, 64 past the tail.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // Taken before the switch, which changes all four. The rounds open LEBs 5, 10 and 15 with
        // sequences 64, 128 and 192 behind LEB 1 at 0.
        const u16 least = log()->erased_head, old = log()->tail;
        const u32 ring_count = log()->ring_count, erased_count = log()->erased_count;
        u16 opened = 0;
        ASSERT_EQ(advance(&opened), 0);
        EXPECT_EQ(opened, least);
        EXPECT_EQ(c->flush->write_pos.leb, least);
        EXPECT_EQ(leb(opened).sequence, leb(old).sequence + 64);
        EXPECT_EQ(log()->tail, opened);
        EXPECT_EQ(leb(old).next, opened);
        EXPECT_EQ(leb(opened).prev, old);
        EXPECT_EQ(log()->ring_count, ring_count + 1);
        EXPECT_EQ(log()->erased_count, erased_count - 1);
        EXPECT_EQ(qtx_leb_func_state(&leb(opened)), (u32)QTX_LEB_FUNC_WRITING);
        EXPECT_EQ(qtx_leb_func_state(&leb(old)), (u32)QTX_LEB_FUNC_CLOSED);
        EXPECT_TRUE(qtx_chan_eb_info(c, opened)->flags & QTX_EBI_OPENED_FOR_APPEND);
    }
    EXPECT_EQ(board_->state(), u32(NEXORA_CHANNEL_RUNNING));
    EXPECT_TRUE(model().errors().empty());
}

TEST_F(RingTest, TheSwitchRefusesAnEmptyRingAndAnErasedHeadInAnotherState) {
    nexora_channel *c = power_on();
    ASSERT_EQ(make_log(), 0);
    // A channel without any opener attaches without error and has an empty ring; that is the state
    // the first refusals need.
    ASSERT_EQ(attach_ring(), 0);
    ASSERT_EQ(log()->ring_count, 0u);
    ASSERT_EQ(log()->tail, QTX_LEB_NONE);
    const u32 erased_count = log()->erased_count;
    dbuf header(c->geom.page_size);
    u16 l = QTX_LEB_NONE;
    u32 bytes = log()->sizes.header_bytes;
    hostctl::log_clear();
    // The buffer's size is checked before the ring: with 8 bytes too few the message is about the
    // buffer, although the ring is empty as well.
    u32 small = bytes - 8;
    EXPECT_EQ(qtx_log_switch_append_leb(c, &l, header.p, &small), -EINVAL);
    EXPECT_EQ(log_matching("EB header of " + std::to_string(bytes) + " bytes does not fit a buffer of").size(), 1u);
    // With room for the header, the switch gets as far as looking for a tail to continue from. It
    // must fail before it takes an erased LEB, or that LEB would be lost to the list.
    EXPECT_EQ(qtx_log_switch_append_leb(c, &l, header.p, &bytes), -EIO);
    EXPECT_EQ(log_matching("No append EB to switch from").size(), 1u);
    EXPECT_EQ(log()->erased_count, erased_count) << "nothing was taken off the erased list";
    EXPECT_EQ(l, QTX_LEB_NONE);

    // A LEB of the ring, and an erased head found written: it is made useless, nothing opened.
    ASSERT_EQ(write_openers({4}), 0);
    power_cycle();
    ASSERT_EQ(make_log(), 0);
    ASSERT_EQ(attach_ring(), 0);
    const u16 head = log()->erased_head;
    // Set by hand, so that the list's head contradicts the list it is on.
    qtx_leb_set_func_state(&leb(head), QTX_LEB_FUNC_CLOSED);
    hostctl::log_clear();
    // The switch does not try the next erased LEB. It gives -ENOSPC although the list held more,
    // and the ring keeps its tail.
    EXPECT_EQ(qtx_log_switch_append_leb(chan(), &l, header.p, &bytes), -ENOSPC);
    EXPECT_TRUE(log_has_in_order({"EB " + std::to_string(head) + " in invalid state QTX_LEB_FUNC_CLOSED for append allocation",
                                  "Unable to allocate erased EB"}));
    EXPECT_EQ(qtx_leb_func_state(&leb(head)), (u32)QTX_LEB_FUNC_USELESS);
    EXPECT_EQ(qtx_leb_proc_state(&leb(head)), (u32)QTX_LEB_PROC_BRICK);
    EXPECT_EQ(log()->tail, 4);
}

TEST_F(RingTest, UnlinkJoinsTheNeighboursAndEmptiesARingOfOne) {
    power_on();
    ASSERT_NO_FATAL_FAILURE(written_then_cycled({1, 2, 3}));
    ASSERT_EQ(attach_ring(), 0);
    const u64 packets = log()->ring_packets;
    // The three calls take a LEB from the middle, then the head, then the only one left. Each has
    // different links to mend: both neighbours, the head alone, and head and tail together.
    ASSERT_EQ(qtx_log_unlink_leb(log(), 2), 0);
    EXPECT_EQ(ring(), (std::vector<u16>{1, 3}));
    EXPECT_EQ(leb(3).prev, 1);
    EXPECT_EQ(leb(2).next, QTX_LEB_NONE);
    EXPECT_EQ(log()->ring_packets, packets - qtx_log_leb_capacity(log(), 2));
    ASSERT_EQ(qtx_log_unlink_leb(log(), 1), 0);
    EXPECT_EQ(log()->head, 3);
    ASSERT_EQ(qtx_log_unlink_leb(log(), 3), 0);
    EXPECT_EQ(log()->head, QTX_LEB_NONE);
    EXPECT_EQ(log()->tail, QTX_LEB_NONE);
    EXPECT_EQ(log()->ring_count, 0u);
    EXPECT_EQ(log()->ring_packets, 0u);
    hostctl::log_clear();
    // LEB 0 is refused although the range in the message starts at 0, because a log never uses it.
    EXPECT_EQ(qtx_log_unlink_leb(log(), 0), -EINVAL);
    EXPECT_EQ(qtx_log_unlink_leb(log(), 40), -EINVAL);
    EXPECT_EQ(log_matching("invalid LEB 40 (valid range 0-15).").size(), 1u);
}

TEST_F(RingTest, RestoringTheAppendPointMovesTheWritingState) {
    power_on();
    ASSERT_NO_FATAL_FAILURE(written_then_cycled({1, 2}));
    qtx_log_info info[4];
    // The attach steps are taken one by one, in the order they depend on: the states from the
    // headers, then the ring, then the link. The append point is left for the test to set.
    ASSERT_EQ(read_headers(info, 4), 0);
    ASSERT_EQ(qtx_log_attach_relink(log()), 0);
    ASSERT_EQ(qtx_log_attach_link(log()), 0);
    // The attach scan resumes the log at a page boundary.
    const u32 h = qtx_chan_page_phys(chan(), 1, 2);
    on_driver_thread([&] {
        qtx_log_restore_append_point(log(), qtx_log_addr_make(1, h));
        return 0;
    });
    EXPECT_EQ(qtx_leb_func_state(&leb(1)), (u32)QTX_LEB_FUNC_WRITING);
    on_driver_thread([&] {
        qtx_log_restore_append_point(log(), qtx_log_addr_make(2, h));
        return 0;
    });
    EXPECT_EQ(qtx_leb_func_state(&leb(1)), (u32)QTX_LEB_FUNC_CLOSED) << "the earlier append LEB is closed";
    EXPECT_EQ(qtx_leb_func_state(&leb(2)), (u32)QTX_LEB_FUNC_WRITING);
    EXPECT_EQ(chan()->flush->write_pos.leb, 2);
    // Checked before the failing call, so that the state seen after it can only come from that
    // call.
    EXPECT_FALSE(qtx_state_in_one_of(&log()->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR));
    // An erased LEB cannot be where the log resumes.
    on_driver_thread([&] {
        // LEB 9 was never written, so it is erased. The refusal shows in the state of the log,
        // which becomes unrecoverable.
        qtx_log_restore_append_point(log(), qtx_log_addr_make(9, h));
        return 0;
    });
    EXPECT_TRUE(qtx_state_in_one_of(&log()->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR));
}

// ---- held reads ----

struct held {
    // Must stay the first member: the resume callback gets a pointer to it and turns that into a
    // pointer to the whole struct.
    qtx_held_read r;
    // Neither 0 nor -EIO, the two statuses a release hands over here, so a read that was not
    // resumed can be told apart.
    int status = 1;
    int resumed = 0;
};
void resume_held(qtx_held_read *h, int status) {
    auto *x = reinterpret_cast<held *>(h);
    x->status = status;
    x->resumed++;
}

TEST_F(RingTest, HeldReadsWaitForTheirLebAndResumeWithTheStatus) {
    power_on();
    ASSERT_EQ(make_log(), 0);
    held a{}, b{}, c{};
    a.r.resume = b.r.resume = c.r.resume = resume_held;
    // False means that the read was not queued and the caller goes on with it itself; its callback
    // will not be called.
    EXPECT_FALSE(qtx_leb_hold_read(&leb(3), &a.r)) << "a LEB not on hold reads at once";
    qtx_leb_hold_reads(log(), 3);
    qtx_leb_hold_reads(log(), 4);
    ASSERT_TRUE(qtx_leb_hold_read(&leb(3), &a.r));
    ASSERT_TRUE(qtx_leb_hold_read(&leb(3), &b.r));
    ASSERT_TRUE(qtx_leb_hold_read(&leb(4), &c.r));
    // Ending the hold on LEB 3 resumes both of its reads with status 0 and leaves the one waiting
    // on LEB 4 alone.
    qtx_leb_release_hold(log(), 3);
    EXPECT_EQ(a.resumed, 1);
    EXPECT_EQ(b.resumed, 1);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(c.resumed, 0);
    EXPECT_FALSE(qtx_leb_hold_read(&leb(3), &a.r)) << "the hold ended";
    // Only the read on LEB 4 is still queued, and it gets the error. The reads of LEB 3 left the
    // queue when they were resumed, so their counts stay at 1.
    qtx_log_release_all_held_reads(log(), -EIO);
    EXPECT_EQ(c.resumed, 1);
    EXPECT_EQ(c.status, -EIO);
    EXPECT_EQ(a.resumed, 1) << "released reads are not resumed twice";
    hostctl::log_clear();
    // A hold on LEB 0 is refused with a message and leaves no mark on the LEB, so no read can get
    // stuck waiting there.
    qtx_leb_hold_reads(log(), 0);
    EXPECT_EQ(log_matching("invalid LEB 0 (valid range 0-15).").size(), 1u);
    EXPECT_EQ(leb(0).hold_reads, 0);
}

}  // namespace
