// Discards on a device over the board model, with and without trim notes: the range out of the
// forward map and its packets out of the validity bitmap, the trim note at the append point and
// on the media after a power cycle, a discard of nothing, a discard racing a write, the refusals
// (read-only, failed device, ranges outside the device or wrapping), and the trim command.
#include "device_fixture.h"
#include "store/bdev/ioctl.h"
#include "store/io/discard.h"
#include "store/io/io_common.h"
#include "store/log/reader.h"

namespace {

using namespace devicetest;

class DiscardTest : public DeviceTest, public testing::WithParamInterface<bool> {
  protected:
    static qtx_log_format format(bool trim_notes) {
        qtx_log_format f = small_format();
        f.persistent_trim = trim_notes ? 1 : 0;
        return f;
    }
    bool notes() const { return GetParam(); }
    void start() { start_device(format(notes())); }

    qtx_log_addr append_point() { return chan()->flush->write_pos; }
    // Where the next packet goes: the append point moved onto the packet grid.
    u32 next_packet_offset() {
        const u32 h = dlog()->sizes.header_bytes, p = dlog()->sizes.packet_size;
        const u32 o = append_point().offset;
        return o <= h ? h : h + (o - h + p - 1) / p * p;
    }
    int discard(u64 first, u64 count, done_rec &rec, u32 flags = 0) {
        return submit(KQTX_BIO_DISCARD, first, count, nullptr, flags, &rec);
    }
    // Writes `count` blocks of generation `gen` from `first`.
    void write_gen(u64 first, u64 count, u32 gen) {
        dbuf w(count * sector());
        for (u64 i = 0; i < count; i++) fill_block(w.p + i * sector(), sector(), first + i, gen);
        ASSERT_EQ(write_blocks(first, count, w.p), 0);
    }
    // Whether block `lba` reads as generation `gen` (0: zeros).
    bool reads_as(u64 lba, u32 gen) {
        dbuf r(sector()), want(sector());
        if (gen) fill_block(want.p, sector(), lba, gen);
        return read_blocks(lba, 1, r.p) == 0 && std::memcmp(r.p, want.p, sector()) == 0;
    }
};

INSTANTIATE_TEST_SUITE_P(TrimNotes, DiscardTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "WithNotes" : "WithoutNotes"; });

TEST_P(DiscardTest, TheRangeLeavesTheMapAndItsPacketsTheBitmap) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(write_gen(100, 8, 1));
    ASSERT_NO_FATAL_FAILURE(write_gen(200, 4, 1));
    const u64 valid_before = valid_sum();
    const qtx_log_addr at = append_point();
    const u32 note_offset = next_packet_offset();

    done_rec rec;
    ASSERT_EQ(discard(102, 4, rec), 0);
    ASSERT_EQ(wait_done(rec), 0);
    EXPECT_EQ(rec.bytes.load(), 4u * sector());

    const std::vector<run> m = runs();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].first, 100u);
    EXPECT_EQ(m[0].count, 2u);
    EXPECT_EQ(m[1].first, 106u);
    EXPECT_EQ(m[1].count, 2u);
    EXPECT_EQ(m[2].first, 200u);
    EXPECT_EQ(mapped(), 8u);
    // The trimmed packets are garbage now; a note is the one packet the discard adds.
    EXPECT_EQ(valid_sum(), valid_before - 4 + (notes() ? 1 : 0));
    std::vector<u64> want = mapped_per_leb();
    if (notes()) want[at.leb]++;
    EXPECT_EQ(valid_per_leb(), want) << "every valid packet but the note is mapped";
    if (notes()) {
        const u32 p = dlog()->sizes.packet_size, h = dlog()->sizes.header_bytes;
        EXPECT_EQ(append_point().leb, at.leb);
        EXPECT_EQ(append_point().offset, note_offset + p) << "one note packet";
        EXPECT_EQ(qtx_vbm_test_bit(dlog(), at.leb, (note_offset - h) / p), 1) << "the note is valid";
    } else {
        EXPECT_EQ(append_point().offset, at.offset) << "a no-op writes nothing";
    }
    for (u64 b : {100u, 101u, 106u, 107u, 200u}) EXPECT_TRUE(reads_as(b, 1)) << b;
    for (u64 b = 102; b < 106; b++) EXPECT_TRUE(reads_as(b, 0)) << b;

    const qtx_dev_stats s = stats();
    EXPECT_EQ(s.discards, 1u);
    EXPECT_EQ(s.discarded_blocks, 4u);
    EXPECT_EQ(qtx_inflight_find_overlap(&dlog()->inflight, 0, dev()->block_count, nullptr), 0u);
    EXPECT_EQ(failure_.calls.load(), 0);
}

TEST_P(DiscardTest, ADiscardOfNothingWritesNoNote) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(write_gen(10, 2, 1));
    const qtx_log_addr at = append_point();
    const u64 valid_before = valid_sum();
    done_rec rec;
    ASSERT_EQ(discard(500, 64, rec), 0);
    EXPECT_EQ(wait_done(rec), 0);
    EXPECT_EQ(append_point().offset, at.offset);
    EXPECT_EQ(valid_sum(), valid_before);
    EXPECT_EQ(mapped(), 2u);
    EXPECT_EQ(stats().discards, 1u);
}

// A write that is still on its way when the discard looks is in the in-flight table only: the
// discard gets its note all the same, and completes behind the write, taking its blocks away.
TEST_P(DiscardTest, ADiscardBehindAWriteOnItsWayTakesTheWrittenBlocks) {
    ASSERT_NO_FATAL_FAILURE(start());
    nexora_channel *c = chan();
    const qtx_log_addr at = append_point();
    const u32 p = dlog()->sizes.packet_size;
    const u32 first_offset = next_packet_offset();
    dbuf w(3 * sector());
    done_rec wrote, trimmed;
    qtx_req_hold_issue(c);
    ASSERT_EQ(submit(KQTX_BIO_WRITE, 40, 3, w.p, 0, &wrote), 0);
    EXPECT_TRUE(runs().empty()) << "not in the map yet";
    ASSERT_EQ(discard(41, 1, trimmed), 0);
    qtx_req_release_hold(c);
    qtx_worker_kick(c);
    EXPECT_EQ(wait_done(wrote), 0);
    EXPECT_EQ(wait_done(trimmed), 0);
    const std::vector<run> m = runs();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].first, 40u);
    EXPECT_EQ(m[1].first, 42u);
    EXPECT_EQ(mapped(), 2u);
    EXPECT_EQ(append_point().leb, at.leb);
    EXPECT_EQ(append_point().offset, first_offset + (notes() ? 4 : 3) * p);
}

// Writes and discards whose completions all find the forward map held: each waits in the map's
// ordered steps, nothing is acknowledged before the map has it, and once the holder lets go the
// map takes them in the order they completed, which is the order they were issued: a discard
// never overtakes the write before it, nor a write the discard before it.
TEST_P(DiscardTest, CompletionsThatFindTheMapHeldReachItInTheirOrder) {
    struct op {
        bool write;
        u64 first, count;
        u32 gen;  // of a write
    };
    struct row {
        const char *what;
        std::vector<op> ops;
        std::vector<u32> want;  // generation of blocks 40 ... 45 (0: unmapped)
    };
    const std::vector<row> rows = {
        {"write then discard", {{true, 40, 3, 2}, {false, 41, 1, 0}}, {2, 0, 2, 1, 1, 1}},
        {"discard then write", {{false, 40, 3, 0}, {true, 41, 1, 2}}, {0, 2, 0, 1, 1, 1}},
        {"overlapping writes", {{true, 40, 4, 2}, {true, 42, 4, 3}}, {2, 2, 3, 3, 3, 3}},
        {"write, discard, write", {{true, 40, 2, 2}, {false, 40, 3, 0}, {true, 41, 1, 3}}, {0, 3, 0, 1, 1, 1}},
        {"discard, write, discard", {{false, 43, 3, 0}, {true, 42, 3, 2}, {false, 44, 1, 0}}, {1, 1, 2, 2, 0, 0}},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    nexora_channel *c = chan();
    qtx_mdtree *map = dev()->mdtree;
    u64 notes_kept = 0;
    for (size_t k = 0; k < rows.size(); k++) {
        const row &r = rows[k];
        SCOPED_TRACE(r.what);
        // Each row has blocks of its own: base + 0 ... base + 5, written once before.
        const u64 base = 16 * k;
        ASSERT_NO_FATAL_FAILURE(write_gen(base + 40, 6, 1));
        std::vector<std::unique_ptr<dbuf>> bufs;
        std::vector<std::unique_ptr<done_rec>> recs;
        // All issued before any completes, so that they complete in this order.
        qtx_req_hold_issue(c);
        for (const op &o : r.ops) {
            const u64 first = base + o.first;
            recs.push_back(std::make_unique<done_rec>());
            if (o.write) {
                bufs.push_back(std::make_unique<dbuf>(o.count * sector()));
                for (u64 i = 0; i < o.count; i++) fill_block(bufs.back()->p + i * sector(), sector(), first + i, o.gen);
                ASSERT_EQ(submit(KQTX_BIO_WRITE, first, o.count, bufs.back()->p, 0, recs.back().get()), 0);
            } else {
                ASSERT_EQ(discard(first, o.count, *recs.back()), 0);
                // Every discard of the table takes something away: its note stays valid.
                if (notes()) notes_kept++;
            }
        }
        qtx_mdtree_lock(map);
        qtx_req_release_hold(c);
        qtx_worker_kick(c);
        const bool all_waiting =
            qtxtest::until([&] { return qtx_mdtree_steps_waiting(map) == static_cast<u32>(r.ops.size()); });
        int acked = 0;
        for (const auto &rec : recs) acked += rec->calls.load();
        qtx_mdtree_unlock(map);
        EXPECT_TRUE(all_waiting) << "a completion waited for the map on the completing thread";
        EXPECT_EQ(acked, 0) << "acknowledged before the map had it";
        for (const auto &rec : recs) EXPECT_EQ(wait_done(*rec), 0);
        EXPECT_EQ(qtx_mdtree_steps_waiting(map), 0u);
        for (u64 i = 0; i < r.want.size(); i++) EXPECT_TRUE(reads_as(base + 40 + i, r.want[i])) << "block " << i;
        u64 want_mapped = 0;
        for (u32 g : r.want) want_mapped += g ? 1 : 0;
        EXPECT_EQ(runs(base + 40, 6).size() > 0, want_mapped > 0);
        u64 in_row = 0;
        for (const run &m : runs(base + 40, 6)) in_row += m.count;
        EXPECT_EQ(in_row, want_mapped);
        // Every valid packet is mapped, but for the trim notes.
        EXPECT_EQ(valid_sum(), mapped() + notes_kept);
        EXPECT_EQ(qtx_inflight_find_overlap(&dlog()->inflight, 0, dev()->block_count, nullptr), 0u);
        EXPECT_EQ(failure_.calls.load(), 0);
    }
}

// Ranges that would reach past the device's blocks (into the store's own addresses) or wrap the
// block numbers are refused, like discards of a device that is read-only or failed; nothing
// changes, nothing is written.
TEST_P(DiscardTest, RefusedDiscardsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    const u64 cap = dev()->block_count;
    ASSERT_NO_FATAL_FAILURE(write_gen(cap - 2, 2, 1));
    ASSERT_NO_FATAL_FAILURE(write_gen(0, 1, 1));
    struct row {
        const char *what;
        u64 first, count;
        u32 dev_flags;
        u32 write_mode;
        u32 state;  // 0: running
        int want;
    };
    const row rows[] = {
        {"read-only device", cap - 2, 2, QTX_DEV_FLAG_READ_ONLY, QTX_WRITE_MODE_NORMAL, 0, -EROFS},
        {"read-only mode", cap - 2, 2, 0, QTX_WRITE_MODE_READ_ONLY, 0, -EROFS},
        {"failed device", cap - 2, 2, 0, QTX_WRITE_MODE_NORMAL, QTX_DEV_UNRECOVERABLE_ERROR, -EIO},
        {"over the end", cap - 2, 3, 0, QTX_WRITE_MODE_NORMAL, 0, -EINVAL},
        {"from the end", cap, 1, 0, QTX_WRITE_MODE_NORMAL, 0, -EINVAL},
        {"the store's own addresses", QTX_IO_NOTE_FIRST, 16, 0, QTX_WRITE_MODE_NORMAL, 0, -EINVAL},
        {"wrapping to block 0", ~0ull - 7, 16, 0, QTX_WRITE_MODE_NORMAL, 0, -EINVAL},
    };
    const qtx_log_addr at = append_point();
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        dev()->flags = r.dev_flags;
        dev()->write_mode = r.write_mode;
        if (r.state) dev()->state.state = r.state;
        done_rec rec;
        EXPECT_EQ(discard(r.first, r.count, rec), r.want);
        EXPECT_EQ(wait_done(rec), r.want);
        EXPECT_EQ(rec.calls.load(), 1);
        dev()->flags = 0;
        dev()->write_mode = QTX_WRITE_MODE_NORMAL;
        dev()->state.state = QTX_DEV_RUNNING;
        EXPECT_EQ(mapped(), 3u);
        EXPECT_EQ(append_point().offset, at.offset);
    }
    EXPECT_EQ(stats().discards, 0u);
    EXPECT_EQ(failure_.calls.load(), 0);
}

TEST_P(DiscardTest, AForwardMapFailureFailsTheLog) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(write_gen(8, 2, 1));
    qtx_lrbtree_set_error(dev()->mdtree->subranges[0].tree, -EIO, __FILE__, __LINE__);
    hostctl::log_clear();
    done_rec rec;
    ASSERT_EQ(discard(8, 2, rec), 0);
    EXPECT_LT(wait_done(rec), 0);
    EXPECT_EQ(qtxtest::log_matching("qtxqel0: Failed to trim sectors from metadata. Failing").size(), 1u);
    EXPECT_TRUE(qtx_state_in_one_of(&dlog()->state, 1, (u32)QTX_LOG_UNRECOVERABLE_ERROR));
    EXPECT_EQ(failure_.calls.load(), 1);
    EXPECT_EQ(failure_.reason.load(), QTX_LOG_FAIL_META_WRITE);
    EXPECT_EQ(qtx_inflight_find_overlap(&dlog()->inflight, 0, dev()->block_count, nullptr), 0u);
    done_rec later;
    EXPECT_EQ(discard(8, 2, later), -EIO);
    EXPECT_EQ(wait_done(later), -EIO);
}

TEST_P(DiscardTest, TheTrimCommand) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(write_gen(0, 16, 1));
    auto trim_cmd = [&](u64 first, u64 count, u32 wait) {
        qtx_trim_record r{first, count, wait, 0};
        return on_driver_thread([&] { return qtx_ioctl(dev(), QTX_BLK_CMD_TRIM, &r); });
    };
    // With wait the range is gone when the command returns.
    EXPECT_EQ(trim_cmd(0, 4, 1), 0);
    EXPECT_EQ(mapped(), 12u);
    EXPECT_EQ(trim_cmd(4, 4, 0), 0);
    // Without wait it goes later; the walk takes the map's lock, which the completion holds.
    EXPECT_TRUE(qtxtest::until([&] {
        const std::vector<run> m = runs(0, 16);
        return m.size() == 1 && m[0].first == 8;
    }));
    // A count whose byte length wraps onto one block is refused before it becomes a length.
    EXPECT_EQ(trim_cmd(8, (1ull << 55) + 1, 1), -EINVAL);
    EXPECT_EQ(trim_cmd(8, 0, 1), 0);
    EXPECT_EQ(mapped(), 8u);

    hostctl::uaccess_fail(1);
    EXPECT_EQ(trim_cmd(8, 1, 1), -EFAULT);
    hostctl::uaccess_fail(0);
    dev()->write_mode = QTX_WRITE_MODE_READ_ONLY;
    EXPECT_EQ(trim_cmd(8, 1, 1), -EROFS);
    dev()->write_mode = QTX_WRITE_MODE_NORMAL;
    dev()->state.state = QTX_DEV_UNRECOVERABLE_ERROR;
    EXPECT_EQ(trim_cmd(8, 1, 1), -EIO);
    dev()->state.state = QTX_DEV_RUNNING;
    EXPECT_EQ(mapped(), 8u);
}

// With trim notes the note is on the media after a power cycle, behind the packets it trims,
// and the log reader reads it back; without them the media holds the packets alone.
TEST_P(DiscardTest, TheNoteIsOnTheMediaAfterAPowerCycle) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(write_gen(10, 4, 1));
    done_rec rec;
    ASSERT_EQ(discard(11, 2, rec), 0);
    ASSERT_EQ(wait_done(rec), 0);
    drop_device();
    power_cycle();

    ASSERT_EQ(make_log(format(notes())), 0);
    qtx_log_info info[1]{};
    ASSERT_EQ(on_driver_thread([&] { return qtx_log_read_eb_headers(chan(), log()->lebs, info, 1, 0); }), 0);
    ASSERT_EQ(qtx_log_attach_relink(log()), 0);
    ASSERT_EQ(qtx_log_attach_link(log()), 0);
    struct entry {
        u8 type;
        u64 address;
        std::vector<u8> bytes;
    };
    std::vector<entry> seen;
    on_driver_thread([&] {
        qtx_logf r{};
        int rc = qtx_logf_init(&r, log());
        if (!rc) rc = qtx_log_file_begin(&r, nullptr, QTX_LOGF_FORWARD);
        // The stream ends where the flush padded the page.
        while (!rc) {
            u8 t = 0;
            qtx_log_addr a{};
            if (qtx_log_get_next_entry(&r, &t, &a)) break;
            entry e{t, qtx_log_note_address(&r), std::vector<u8>(sizeof(qtx_trim_note))};
            if (qtx_log_entry_is_note(t) || qtx_log_entry_is_data(t)) {
                if (qtx_logf_copy_out(&r, e.bytes.data(), sizeof(qtx_trim_note))) break;
                seen.push_back(e);
            }
            if (qtx_logf_skip_entry(&r, t)) break;
        }
        qtx_logf_free(&r);
        return rc;
    });
    std::vector<u64> data;
    std::vector<entry> trim_notes;
    for (const entry &e : seen) {
        if (qtx_log_entry_is_data(e.type)) data.push_back(e.address);
        if (qtx_note_is_trim(e.address)) trim_notes.push_back(e);
    }
    EXPECT_EQ(data, (std::vector<u64>{10, 11, 12, 13}));
    ASSERT_EQ(trim_notes.size(), notes() ? 1u : 0u);
    if (notes()) {
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().address, QTX_TRIM_NOTE_ADDRESS) << "the note comes after the packets";
        qtx_trim_note n;
        std::memcpy(&n, trim_notes[0].bytes.data(), sizeof n);
        EXPECT_EQ(n.type, QTX_TRIM_NOTE_TYPE);
        EXPECT_EQ(n.one_10, 1u);
        EXPECT_EQ(n.first, 11u);
        EXPECT_EQ(n.count, 2u);
        EXPECT_EQ(n.zero_8 | n.zero_12 | n.zero_32, 0u);
    }
}

}  // namespace
