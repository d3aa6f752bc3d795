// The metadata checkpoint over a formatted channel on the board model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "store/checkpoint.h"
#include "store/log/entries.h"
#include "store/log/scan.h"
#include "store/validity/vbm.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

// Writes metadata checkpoints to a model board, cuts the power and checks what the loader restores
// or refuses. A fresh device gets a checkpoint either from the real writer or entry by entry with
// one planned defect, and a barrier makes it durable. After the power cycle, the stream-start
// search hands the end record to the loader, so the reattach step must come before any load.
// Copies of the mappings, cached blocks and LEB figures taken on the first device are compared
// with those of the second. Log calls mostly run on the driver thread, with results handed back as
// return codes.
struct mapped_run {
    u64 first, count, position;
    bool operator==(const mapped_run &o) const {
        return first == o.first && count == o.count && position == o.position;
    }
};

// Held by value, so a snapshot outlives the power cycle and the device it was read from. Two
// fields come from the channel's EB information, the other three from the log's own LEB table.
struct leb_figures {
    u32 valid, valid_at_close, erase_count, write_time;
    u64 note_pos;
    bool operator==(const leb_figures &o) const {
        return valid == o.valid && valid_at_close == o.valid_at_close && erase_count == o.erase_count &&
               write_time == o.write_time && note_pos == o.note_pos;
    }
};

// What a checkpoint written by hand holds, to make the ones the loader must refuse.
struct hand_plan {
    // The refusal test fills plans by position, so the order of these fields is part of what its
    // rows mean.
    u32 version = QTX_CKPT_VERSION;
    u8 inside = 0;           // an entry of this type among the blocks (0: none)
    u64 inside_address = 0;
    bool no_start_eb = false;  // the end names LEB 65535
    bool seq_gap = false;      // the LEB after the start EB is opened out of sequence
    // Few enough to keep a plan short; plans that need a second LEB get a larger number from the
    // refusal test.
    u32 blocks = 4;
};

class CheckpointTest : public DeviceTest {
  protected:
    // A formatted board, power-cycled, with a device attached over it and appending.
    void fresh_device() {
        // A failed ASSERT returns from this helper only, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        board_on();
        ASSERT_EQ(format(), 0);
        cycle();
        ASSERT_EQ(attach_device(true), 0);
        ASSERT_NO_FATAL_FAILURE(resume_appending());
    }
    // After a power cycle: a device whose map is still to be attached, and the end record the
    // stream-start search finds.
    void reattach(u8 *end, qtx_log_addr *at, u32 *kind, u8 *type) {
        cycle();
        ASSERT_EQ(attach_device(false), 0);
        ASSERT_EQ(qtx_logf_init(&reader_, dlog()), 0);
        // Set only once the init has succeeded, so that teardown never frees a reader that was not
        // set up.
        have_reader_ = true;
        EXPECT_EQ(on_driver_thread([&] { return qtx_log_find_start(&reader_, at, end, type, kind); }), 0);
    }
    // The end LEB is the one where the search found the end record, not one named inside that
    // record.
    int load(const u8 *end, u16 end_leb) {
        return on_driver_thread([&] { return qtx_checkpoint_load(dev(), &reader_, end, end_leb); });
    }
    void before_teardown() override {
        // The reader was set up over this device's log, so it is freed before the base class's
        // teardown runs. A test that frees it earlier must clear the flag, or it would be freed
        // twice.
        if (have_reader_) {
            on_driver_thread([&] {
                qtx_logf_free(&reader_);
                return 0;
            });
            have_reader_ = false;
        }
        DeviceTest::before_teardown();
    }
    // The durable barrier the detach puts behind a checkpoint.
    void barrier() {
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_barrier(&dlog()->note, QTX_LL_DURABLE); }), 0);
    }

    // n blocks of a pattern in the cache.
    void add_blocks(u64 base, u32 n) {
        for (u32 i = 0; i < n; i++) {
            qtx_mblk *b = nullptr;
            ASSERT_EQ(qtx_mblk_alloc(&b, dlog(), QTX_MBLK_CAT_BY_ADDRESS, base + i, QTX_MBLK_CREATE), 0);
            u8 *d = qtx_mblk_data(b);
            // The key term shifts the pattern by 29 from one block to the next. k * 7 alone
            // repeats every 256 bytes, so k >> 9 is added to tell 512-byte pieces apart: byte 512
            // gives 3584, which is 0 modulo 256, plus 1, and so differs from byte 0.
            for (u32 k = 0; k < QTX_MBLK_BYTES; k++) d[k] = static_cast<u8>((base + i) * 29 + k * 7 + (k >> 9));
            qtx_mblk_put(dlog(), b);
        }
    }
    std::map<u64, std::vector<u8>> blocks() {
        std::map<u64, std::vector<u8>> out;
        // The callback captures nothing, so it reaches the result through a static pointer that is
        // set again on each call. Two walks of this kind must therefore not overlap.
        static std::map<u64, std::vector<u8>> *sink;
        sink = &out;
        EXPECT_EQ(qtx_mblk_for_each(
                      dlog(),
                      [](qtx_log *l, qtx_mblk *b, void *, int) {
                          const u8 *d = qtx_mblk_data(b);
                          (*sink)[qtx_mblk_key(b)] = std::vector<u8>(d, d + QTX_MBLK_BYTES);
                          // The bytes are copied out before the block is put back, so the map does
                          // not depend on the block staying cached.
                          qtx_mblk_put(l, b);
                          return 0;
                      },
                      nullptr),
                  0);
        return out;
    }
    std::vector<mapped_run> mappings() {
        std::vector<mapped_run> out;
        static std::vector<mapped_run> *sink;
        sink = &out;
        // Built once, yet correct for later calls: the callback reads the sink pointer when it
        // runs, and that pointer was just set to this call's vector.
        static const qtx_lrbtree_ops ops = {
            [](u64 f, u64 c, void *, u64 p, qtx_lrbtree_entry_copy *) {
                sink->push_back({f, c, p});
                return 0;
            },
            nullptr, nullptr};
        EXPECT_EQ(on_driver_thread([&] {
                      return qtx_mdtree_for_each_range(dev()->mdtree, 0, info_.capacity, &ops, nullptr, 0);
                  }),
                  0);
        return out;
    }
    std::vector<leb_figures> figures() {
        // Entry 0 belongs to first_leb, so a caller adds first_leb to an index to get the LEB
        // number.
        std::vector<leb_figures> out;
        qtx_log *l = dlog();
        for (u32 i = l->first_leb; i < u32{l->first_leb} + l->leb_count; i++) {
            const qtx_eb_info *ei = qtx_chan_eb_info(chan(), static_cast<u16>(i));
            out.push_back({l->lebs[i].valid, l->lebs[i].valid_at_close, ei->erase_count, ei->write_time,
                           l->lebs[i].note_pos});
        }
        return out;
    }
    // Blocks that need more than one LEB.
    u32 blocks_for_lebs(double lebs) {
        // The integer division counts whole entries only, and the product is cut down as well: 101
        // entries per LEB times 1.5 gives 151.
        const u32 per_leb = qtx_chan_leb_pages(chan(), dlog()->tail) / dlog()->sizes.mblk_entry_bytes;
        return static_cast<u32>(per_leb * lebs);
    }

    // The upper address bytes are not in plain order: bits 48-55 come first, then 32-39, then
    // 40-47, and the low 32 bits follow in little-endian order. Address 0x66554433221100 is stored
    // as 66 44 55 00 11 22 33 after the type. Bits 56-63 are dropped.
    static void put_header(u8 *r, u8 type, u64 address) {
        r[0] = type;
        r[1] = static_cast<u8>(address >> 48);
        r[2] = static_cast<u8>(address >> 32);
        r[3] = static_cast<u8>(address >> 40);
        for (u32 i = 0; i < 4; i++) r[4 + i] = static_cast<u8>(address >> (8 * i));
    }
    int note(const u8 *rec, u32 bytes, qtx_log_addr *at = nullptr) {
        return on_driver_thread([&] { return qtx_ll_append_note(&dlog()->note, rec, bytes, 0, at, nullptr); });
    }
    // A checkpoint laid down entry by entry as the writer does, with the plan's defect.
    void write_by_hand(const hand_plan &p) {
        qtx_log *l = dlog();
        u8 start[QTX_LOG_CKPT_START_BYTES] = {};
        put_header(start, QTX_LOG_ENTRY_CKPT_START, QTX_CKPT_START_ADDRESS);
        // Receives the place of the start note; its LEB goes into the end record further down.
        qtx_log_addr at{};
        ASSERT_EQ(note(start, sizeof start, &at), 0);
        u16 start_eb = QTX_LEB_NONE;
        // Leaves the start note's LEB behind, so the header and blocks begin in a fresh one, as
        // the real writer arranges.
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_advance_append_point(chan(), &l->note.geom, at.leb, &start_eb); }),
                  0);
        // Read before the gap is made, so the end record carries the start EB's true sequence.
        // With a gap, the in-memory number moves one step on, and the next LEB opened is numbered
        // two steps after this value where the loader expects one.
        const u64 seq = l->lebs[start_eb].sequence;
        // The LEB the append switch opens next is numbered as if one had come between.
        if (p.seq_gap) l->lebs[start_eb].sequence = qtx_leb_seq_after(seq);
        u8 header[QTX_LOG_CKPT_HEADER_BYTES] = {};
        put_header(header, QTX_LOG_ENTRY_CKPT_HEADER, QTX_CKPT_HEADER_ADDRESS);
        // Low byte first: version 3329 is 0xd01 and is stored as 01 0d.
        header[QTX_CKPT_VERSION_OFFSET] = static_cast<u8>(p.version);
        header[QTX_CKPT_VERSION_OFFSET + 1] = static_cast<u8>(p.version >> 8);
        ASSERT_EQ(note(header, sizeof header), 0);
        // The stray entry sits between the header and the blocks, inside the stretch the loader
        // has to read. It has the size of a start record whatever its type.
        if (p.inside) {
            u8 rec[QTX_LOG_CKPT_START_BYTES] = {};
            put_header(rec, p.inside, p.inside_address);
            ASSERT_EQ(note(rec, sizeof rec), 0);
        }
        ASSERT_NO_FATAL_FAILURE(add_blocks(QTX_MBLK_PSTATES, p.blocks));
        // Writes every block the walk finds in the cache, not only those added just above.
        ASSERT_EQ(on_driver_thread([&] {
                      return qtx_mblk_for_each(
                          l, [](qtx_log *lg, qtx_mblk *b, void *, int) { return qtx_mblk_write(lg, b); }, nullptr);
                  }),
                  0);
        u8 end[QTX_LOG_CKPT_END_BYTES] = {};
        put_header(end, QTX_LOG_ENTRY_CKPT_END, QTX_CKPT_END_ADDRESS);
        // QTX_LEB_NONE is the 65535 that the loader's message is expected to quote.
        const u16 named = p.no_start_eb ? QTX_LEB_NONE : start_eb;
        end[QTX_CKPT_END_START_OFFSET] = static_cast<u8>(named);
        end[QTX_CKPT_END_START_OFFSET + 1] = static_cast<u8>(named >> 8);
        end[QTX_CKPT_END_NOTE_OFFSET] = static_cast<u8>(at.leb);
        end[QTX_CKPT_END_NOTE_OFFSET + 1] = static_cast<u8>(at.leb >> 8);
        for (u32 i = 0; i < 8; i++) end[QTX_CKPT_END_SEQ_OFFSET + i] = static_cast<u8>(seq >> (8 * i));
        qtx_log_addr end_at{};
        ASSERT_EQ(note(end, sizeof end, &end_at), 0);
        ASSERT_EQ(on_driver_thread([&] { return qtx_ll_close_append_point(chan(), &l->note.geom, end_at.leb, nullptr); }),
                  0);
        // The gap shows only on a LEB opened after the start EB. Were everything to fit into one
        // LEB, the plan would carry no defect.
        if (p.seq_gap) {
            ASSERT_NE(end_at.leb, start_eb) << "the blocks reach past the start EB";
        }
        // Kept in the fixture because the sequence check needs it after the power cycle.
        hand_start_ = start_eb;
    }

    // Valid only while have_reader_ is true.
    qtx_logf reader_{};
    bool have_reader_ = false;
    u16 hand_start_ = QTX_LEB_NONE;
};

TEST_F(CheckpointTest, AWrittenCheckpointLoadsEveryBlockBackAfterAPowerCycle) {
    ASSERT_NO_FATAL_FAILURE(fresh_device());
    qtx_log *l = dlog();
    // Mappings of the forward map, blocks of other kinds reaching over more than two LEBs, and
    // LEB figures the information records carry.
    const mapped_run runs[] = {{0, 8, qtx_log_position_make(l, 2, 0)},
                               {64, 200, qtx_log_position_make(l, 3, 10)},
                               {1000, 3, qtx_log_position_make(l, 4, 17)},
                               {4000, 96, qtx_log_position_make(l, 5, 100)}};
    // The longest reach within a LEB is the second run: 200 packets from offset 10 end at 209.
    ASSERT_GT(l->data_packets, 210u);
    for (const mapped_run &r : runs)
        ASSERT_EQ(on_driver_thread([&] { return qtx_mdtree_add_range(dev()->mdtree, r.first, r.count, r.position, nullptr, nullptr); }),
                  0);
    ASSERT_NO_FATAL_FAILURE(add_blocks(QTX_MBLK_PSTATES, blocks_for_lebs(2.3)));
    // Each LEB gets its own values, so a record loaded into the wrong LEB would show up.
    for (u32 i = l->first_leb; i < u32{l->first_leb} + l->leb_count; i++) {
        qtx_chan_eb_info(chan(), static_cast<u16>(i))->erase_count = 300 + i;
        l->lebs[i].valid_at_close = 7 * i;
        l->lebs[i].note_pos = 1000 + i;
    }
    const u64 before = qtx_mblk_count(l);
    EXPECT_EQ(qtx_device_metadata_bytes(dev()), before * QTX_MBLK_BYTES);
    // The estimate is the cached blocks in sectors plus two LEBs' worth of data packets.
    EXPECT_EQ(qtx_log_checkpoint_packets(l), before * qtx_mblk_sectors_per_block(l) + 2ull * l->data_packets);
    // The tail before the write. The start note must land here or in a LEB with a higher number.
    const u16 note_leb_expected = l->tail;
    // What the records take in, before the checkpoint's own LEBs are opened.
    const auto saved_figures = figures();
    // The save turns the trees into their on-flash form: they are walked before it.
    const auto saved_runs = mappings();
    // Summing to 307 proves the walk saw all four runs, so the later comparison is not between two
    // empty lists.
    u64 mapped = 0;
    for (const mapped_run &r : saved_runs) mapped += r.count;
    ASSERT_EQ(mapped, 8u + 200 + 3 + 96);

    hostctl::log_clear();
    ASSERT_EQ(on_driver_thread([&] { return qtx_checkpoint_write(dev()); }), 0);
    ASSERT_NO_FATAL_FAILURE(barrier());
    ASSERT_EQ(log_matching("zpn0: Writing metadata starting at EB").size(), 1u);
    EXPECT_EQ(failure_.calls, 0);
    // Taken after the write, so that it includes the information records the writer itself added,
    // and before the power cycle empties the cache.
    const auto saved = blocks();
    EXPECT_GT(saved.size(), before) << "the LEB information records joined the cache";

    u8 end[QTX_LOG_CKPT_END_BYTES];
    qtx_log_addr at{};
    u32 kind = 0;
    u8 type = 0;
    ASSERT_NO_FATAL_FAILURE(reattach(end, &at, &kind, &type));
    ASSERT_EQ(kind, (u32)QTX_LOG_START_CHECKPOINT);
    EXPECT_EQ(type, QTX_LOG_ENTRY_CKPT_END);
    const u16 start_eb = static_cast<u16>(end[QTX_CKPT_END_START_OFFSET] | end[QTX_CKPT_END_START_OFFSET + 1] << 8);
    const u16 note_leb = static_cast<u16>(end[QTX_CKPT_END_NOTE_OFFSET] | end[QTX_CKPT_END_NOTE_OFFSET + 1] << 8);
    EXPECT_NE(start_eb, note_leb) << "the blocks start in a fresh LEB";
    EXPECT_GE(note_leb, note_leb_expected);
    // With the end in another LEB, the load has to cross from one LEB to the next.
    ASSERT_NE(at.leb, start_eb) << "the checkpoint spans LEBs";
    // Only four bytes of the recorded sequence are put together, low byte first, so this holds for
    // sequences below 2^32.
    EXPECT_EQ(dlog()->lebs[start_eb].sequence,
              u64{end[16]} | u64{end[17]} << 8 | u64{end[18]} << 16 | u64{end[19]} << 24);
    // Nothing is cached before the load, so blocks found later cannot be left over from the first
    // device.
    EXPECT_EQ(qtx_mblk_count(dlog()), 0u);

    hostctl::log_clear();
    ASSERT_EQ(load(end, at.leb), 0);
    EXPECT_EQ(log_matching("zpn0: Found metadata in EBs " + std::to_string(start_eb) + "-" + std::to_string(at.leb) +
                           ", loading...")
                  .size(),
              1u);
    EXPECT_EQ(chan()->client_state.state, (u32)QTX_CLIENT_SCANNING_METADATA);
    EXPECT_EQ(dlog()->state.state, (u32)QTX_LOG_SCANNING);
    EXPECT_TRUE(mappings() == saved_runs);
    // The LEBs the checkpoint closed and opened before its records were saved changed their
    // close counts and header times; the counts set before hold everywhere.
    {
        const auto now = figures();
        ASSERT_EQ(now.size(), saved_figures.size());
        for (size_t i = 0; i < now.size(); i++) {
            const u16 leb = static_cast<u16>(i + dlog()->first_leb);
            SCOPED_TRACE(leb);
            EXPECT_EQ(now[i].erase_count, saved_figures[i].erase_count);
            EXPECT_EQ(now[i].note_pos, saved_figures[i].note_pos);
            if (leb == note_leb_expected || leb == note_leb || leb == start_eb) continue;
            EXPECT_TRUE(now[i] == saved_figures[i]);
        }
    }
    // The trees in their on-flash form again are the blocks the checkpoint wrote.
    ASSERT_EQ(on_driver_thread([&] { return qtx_mdtree_save(dev()->mdtree); }), 0);
    const auto loaded = blocks();
    // Equal sizes, together with every saved key being found below, mean the two key sets are the
    // same.
    ASSERT_EQ(loaded.size(), saved.size());
    for (const auto &[key, bytes] : saved) {
        ASSERT_TRUE(loaded.count(key)) << std::hex << key;
        EXPECT_TRUE(loaded.at(key) == bytes) << std::hex << key;
    }
    // Loaded blocks are dirty: the next checkpoint writes them again.
    u32 clean = 0;
    qtx_mblk_for_each(
        dlog(),
        [](qtx_log *lg, qtx_mblk *b, void *arg, int) {
            *static_cast<u32 *>(arg) += !(b->flags & QTX_MBLK_DIRTY);
            qtx_mblk_put(lg, b);
            return 0;
        },
        &clean);
    EXPECT_EQ(clean, 0u);
}

TEST_F(CheckpointTest, CheckpointsThatMustNotLoadAreRefused) {
    // The rows pair a defect with the error code and the log text it must produce. The sequence
    // row gives only the start of its message, since the LEB numbers are known only at run time.
    struct row {
        const char *what;
        hand_plan plan;
        int rc;
        std::string message;
    };
    std::vector<row> rows = {
        {"an older version", {3329}, -EINVAL, "zpn0: Unable to use metadata version d01, d02. Rebuilding."},
        {"a data packet", {QTX_CKPT_VERSION, 0x90, 5}, -EINVAL, "zpn0: found data packet in metadata log"},
        {"a trim note", {QTX_CKPT_VERSION, 0xA0, QTX_NOTE_TRIM_BASE}, -EINVAL, "zpn0: found trim note in metadata"},
        {"a checkpoint start", {QTX_CKPT_VERSION, QTX_LOG_ENTRY_CKPT_START, QTX_CKPT_START_ADDRESS}, -EINVAL,
         "zpn0: found checkpoint note in metadata log"},
        {"no start EB", {QTX_CKPT_VERSION, 0, 0, true}, -EINVAL, "zpn0: Invalid start eb: 65535"},
        {"a LEB out of sequence", {QTX_CKPT_VERSION, 0, 0, false, true, 0}, -EAGAIN,
         "zpn0: Metadata sequence mismatch: eb: "},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(fresh_device());
        // A data packet ends the stream-start search at once: the end it is to hide behind lies
        // in a later LEB, as do the LEBs out of sequence.
        if (r.plan.seq_gap || r.plan.inside == 0x90) r.plan.blocks = blocks_for_lebs(1.5);
        ASSERT_NO_FATAL_FAILURE(write_by_hand(r.plan));
        ASSERT_NO_FATAL_FAILURE(barrier());
        u8 end[QTX_LOG_CKPT_END_BYTES];
        qtx_log_addr at{};
        u32 kind = 0;
        u8 type = 0;
        ASSERT_NO_FATAL_FAILURE(reattach(end, &at, &kind, &type));
        // The search must still accept the checkpoint, so that the refusal tested next comes from
        // the loader.
        ASSERT_EQ(kind, (u32)QTX_LOG_START_CHECKPOINT);
        hostctl::log_clear();
        EXPECT_EQ(load(end, at.leb), r.rc);
        EXPECT_EQ(log_matching(r.message).size(), 1u);
        if (r.plan.seq_gap) {
            // This device took the sequence from flash, so it is the start EB's original number S,
            // without the step added in memory by hand. The message must then report the next LEB
            // at two steps after S, against an expected one step.
            const u64 seq = dlog()->lebs[hand_start_].sequence;
            const u16 next = dlog()->lebs[hand_start_].next;
            EXPECT_EQ(log_matching(std::to_string(next) + " " + std::to_string(qtx_leb_seq_after(qtx_leb_seq_after(seq))) +
                                   " != " + std::to_string(qtx_leb_seq_after(seq)) + " start: " +
                                   std::to_string(hand_start_) + " end: " + std::to_string(at.leb))
                          .size(),
                      1u);
        }
        // Refused before the scan: the attach is still where it was.
        if (r.rc == -EAGAIN || r.plan.no_start_eb) {
            EXPECT_EQ(chan()->client_state.state, (u32)QTX_CLIENT_ATTACHING);
        }
        on_driver_thread([&] {
            qtx_logf_free(&reader_);
            return 0;
        });
        // Cleared because the reader was just freed here; the next row, or the teardown, starts
        // without one.
        have_reader_ = false;
        // Each row ends with the board powered off, since the next one begins by switching a board
        // on.
        drop_device();
        stop_kicker();
        power_off();
    }
}

TEST_F(CheckpointTest, AWriteThatFailsAfterItsStartLeavesTheStartNewest) {
    ASSERT_NO_FATAL_FAILURE(fresh_device());
    // No further metadata block can be had: the information records cannot be saved.
    max_md_blocks_per_device = static_cast<int>(qtx_mblk_count(dlog()));
    hostctl::log_clear();
    // The start note is already in the log when the block limit stops the write. -ENOMEM is the
    // -12 quoted in the message.
    EXPECT_EQ(on_driver_thread([&] { return qtx_checkpoint_write(dev()); }), -ENOMEM);
    EXPECT_EQ(log_matching("zpn0: checkpoint write failed. (-12)  Reattach will require log scan").size(), 1u);
    // The limit is global, so it goes back to its saved value before the device is attached again.
    max_md_blocks_per_device = saved_max_blocks_;
    ASSERT_NO_FATAL_FAILURE(barrier());
    u8 end[QTX_LOG_CKPT_END_BYTES];
    qtx_log_addr at{};
    u32 kind = 0;
    u8 type = 0;
    ASSERT_NO_FATAL_FAILURE(reattach(end, &at, &kind, &type));
    // A start with no end behind it is reported as lying inside a checkpoint, which keeps a
    // half-written one from being taken for a complete one.
    EXPECT_EQ(kind, (u32)QTX_LOG_START_IN_CHECKPOINT);
    EXPECT_EQ(type, QTX_LOG_ENTRY_CKPT_START);
}

}  // namespace
