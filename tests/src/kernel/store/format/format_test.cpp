// Format over a channel on the board model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "channel/ebstat/ebstat.h"
#include "channel/lebmap.h"
#include "channel/mapstore/mapstore.h"
#include "device_fixture.h"
#include "store/log/lebnote.h"
#include "store/log/scan.h"

namespace {

using namespace storetest;
using qtxtest::log_matching;

constexpr u64 kGB = 1000000000ull;

class FormatTest : public DeviceTest {
  protected:
    u32 lebs() { return chan()->geom.num_erase_blocks & 0xFFFFu; }
    bool claimed() { return chan()->claim_count || chan()->claim_holder; }

    // The LEB-ready notes of the log, LEB by LEB in the order written.
    std::map<u16, std::vector<std::vector<u8>>> ready_notes() {
        std::map<u16, std::vector<std::vector<u8>>> out;
        static std::map<u16, std::vector<std::vector<u8>>> *sink;
        sink = &out;
        qtx_log_scan_callbacks cb{};
        cb.leb_ready = [](qtx_log_scan_cursor *, const u8 *n, qtx_log_addr) {
            const u16 leb = static_cast<u16>(n[QTX_LEB_NOTE_LEB_OFFSET] | n[QTX_LEB_NOTE_LEB_OFFSET + 1] << 8);
            (*sink)[leb].emplace_back(n, n + QTX_LEB_NOTE_BYTES);
            return 0;
        };
        qtx_logf r{};
        EXPECT_EQ(qtx_logf_init(&r, dlog()), 0);
        qtx_log_scan_cursor cursor;
        qtx_log_scan_cursor_init(&cursor, &r, &cb);
        EXPECT_TRUE(qtx_transition_state(&dlog()->state, QTX_LOG_SCANNING, 1, (u32)QTX_LOG_LINKING_EBS));
        EXPECT_EQ(on_driver_thread([&] {
                      return qtx_log_scan_log(&cursor, qtx_log_addr_make(dlog()->head, dlog()->sizes.header_bytes),
                                              qtx_log_addr_make(QTX_LEB_NONE, 0), 0);
                  }),
                  0);
        on_driver_thread([&] {
            qtx_logf_free(&r);
            return 0;
        });
        return out;
    }
    static u32 u32_at(const std::vector<u8> &v, size_t o) {
        return v[o] | v[o + 1] << 8 | v[o + 2] << 16 | static_cast<u32>(v[o + 3]) << 24;
    }
};

TEST_F(FormatTest, CapacityFollowsTheRawClassTheBoardThePartAndTheController) {
    board_on();
    nexora_channel *c = chan();
    const qtx_chan_geom saved = c->geom;
    const qtx_nand_part *saved_part = c->ident.part;
    struct row {
        const char *what;
        u32 blocks, pages, page;  // raw = blocks x pages x page
        u32 default_mb, max_mb, board_kind;
        u8 second_gen;
        u32 part_kind;
        int rc;
        u64 def, max;
    };
    const row rows[] = {
        {"at the first class", 80000, 1000, 1000, 0, 0, 0, 0, 0, -EINVAL, 0, 0},
        {"just above it", 109739369, 729, 1, 0, 0, 0, 0, 0, 0, 80 * kGB, 80 * kGB * 108 / 100},
        {"exactly 160 GB", 160000, 1000, 1000, 0, 0, 0, 0, 0, 0, 80 * kGB, 86400000000ull},
        {"160 GB and a byte", 1797752809, 89, 1, 0, 0, 0, 0, 0, 0, 160 * kGB, 172800000000ull},
        {"the last class", 1280000, 1000, 1000, 0, 0, 0, 0, 0, 0, 640 * kGB, 691200000000ull},
        {"above the last class", 1280001, 1000, 1000, 0, 0, 0, 0, 0, -EINVAL, 0, 0},
        {"320 GB of a kind-1 part", 500000, 1000, 1000, 0, 0, 0, 0, 1, 0, 320 * kGB, 353 * kGB},
        {"board kind 4", 500000, 1000, 1000, 0, 0, 4, 0, 0, 0, 320 * kGB, 368640000000ull},
        {"board kind 5 before the controller", 500000, 1000, 1000, 0, 0, 5, 1, 0, 0, 320 * kGB, 368640000000ull},
        {"second-generation controller", 1000000, 1000, 1000, 0, 0, 0, 1, 0, 0, 640 * kGB, 720 * kGB},
        {"second generation keeps 353 GB", 1, 1, 1, 353000, 0, 0, 1, 0, 0, 353 * kGB, 353 * kGB},
        {"second generation keeps 720 GB", 1, 1, 1, 720000, 0, 0, 1, 0, 0, 720 * kGB, 720 * kGB},
        {"785 GB", 1, 1, 1, 785000, 0, 0, 0, 0, 0, 785 * kGB, 845 * kGB},
        {"365 GB", 1, 1, 1, 365000, 0, 0, 0, 0, 0, 365 * kGB, 395 * kGB},
        {"600 GB", 1, 1, 1, 600000, 0, 0, 0, 0, 0, 600 * kGB, 645 * kGB},
        {"1205 GB", 1, 1, 1, 1205000, 0, 0, 0, 0, 0, 1205 * kGB, 1294 * kGB},
        {"1294 GB stays", 1, 1, 1, 1294000, 0, 0, 0, 0, 0, 1294 * kGB, 1294 * kGB},
        {"1300 GB stays", 1, 1, 1, 1300000, 0, 0, 0, 0, 0, 1300 * kGB, 1300 * kGB},
        {"the record's maximum", 1, 1, 1, 2, 100, 0, 0, 0, 0, 2000000, 100000000},
        {"a maximum below the default", 1, 1, 1, 200, 100, 0, 0, 0, 0, 200000000, 200000000},
    };
    qtx_nand_part part{};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        c->geom.num_erase_blocks = r.blocks;
        c->geom.block_num_pages = r.pages;
        c->geom.page_size = r.page;
        c->device->mfg_default_mb = r.default_mb;
        c->device->mfg_max_mb = r.max_mb;
        c->device->board_kind = r.board_kind;
        c->second_gen = r.second_gen;
        part.kind = r.part_kind;
        c->ident.part = &part;
        qtx_format_capacity_request q{};
        hostctl::log_clear();
        EXPECT_EQ(qtx_format_capacity(c, &q), r.rc);
        if (r.rc) {
            EXPECT_EQ(log_matching("zpn0: Unknown device capacity.").size(), 1u);
            continue;
        }
        EXPECT_EQ(q.default_bytes, r.def);
        EXPECT_EQ(q.max_bytes, r.max);
        EXPECT_EQ(q.sector_size, saved.sector_size) << "0 asks for the channel's default";
        EXPECT_EQ(q.lba_space_bytes, u64{saved.sector_size} << 48);
    }
    // Only what the rows changed goes back: the worker reads the rest of the geometry meanwhile.
    c->geom.num_erase_blocks = saved.num_erase_blocks;
    c->geom.block_num_pages = saved.block_num_pages;
    c->geom.page_size = saved.page_size;
    c->ident.part = saved_part;
    c->second_gen = 0;
    c->device->board_kind = 0;

    // The sector limit is asked for by its flag.
    struct limit {
        u8 flag;
        u64 in, out;
    };
    const limit limits[] = {{0, 12345, 0}, {1, 0, 524288}, {1, 1000, 65536}, {1, 100000, 100000},
                            {1, 1ull << 40, 4096ull << 17}};
    for (const limit &l : limits) {
        qtx_format_capacity_request q{};
        q.sector_size = 4096;
        q.limit_flag = l.flag;
        q.sector_limit = l.in;
        ASSERT_EQ(qtx_format_capacity(c, &q), 0);
        EXPECT_EQ(q.sector_limit, l.out) << l.in;
        EXPECT_EQ(q.lba_space_bytes, 4096ull << 48);
    }
}

TEST_F(FormatTest, RequestsItRefusesLeaveTheChannelDetachedAndUnclaimed) {
    board_on();
    nexora_channel *c = chan();
    struct row {
        const char *what;
        std::function<void(qtx_format_request &)> edit;
        std::function<void()> before, after;
        int rc;
        const char *message;
    };
    const u64 max_sectors = u64{kMaxMb} * 1000000 / kSector;
    const row rows[] = {
        {"no sectors", [](qtx_format_request &r) { r.capacity = 0; }, {}, {}, -EINVAL,
         "zpn0: Unsupported physical capacity (0), OS max 3999744 bytes"},
        {"more sectors than the maximum", [&](qtx_format_request &r) { r.capacity = max_sectors + 1; }, {}, {},
         -EINVAL, "Unsupported physical capacity (4000256), OS max 3999744 bytes"},
        {"atomic writes without fast rescan", [](qtx_format_request &r) { r.atomic_writes = 1; }, {}, {}, -EINVAL,
         "zpn0: Atomic writes are not supported at requested fast rescan support level."},
        {"persistent trim without fast rescan", [](qtx_format_request &r) { r.persistent_trim = 1; }, {}, {},
         -EINVAL, "zpn0: Persistent trim is not supported at requested fast rescan support level."},
        {"no capacity of the board", {}, [c] { c->device->mfg_default_mb = 0; },
         [c] { c->device->mfg_default_mb = kDefaultMb; }, -EINVAL, "zpn0: Invalid geometry limits!"},
        {"a claim", {}, [c] { c->claim_count = 1; }, [c] { c->claim_count = 0; }, -EBUSY, nullptr},
        {"an exclusive holder", {}, [c] { c->claim_holder = c; }, [c] { c->claim_holder = nullptr; }, -EBUSY,
         nullptr},
        {"a map not yet written", {}, [c] { c->map_dirty = 1; }, [c] { c->map_dirty = 0; }, -EAGAIN, nullptr},
        {"a client", {},
         [c] { ASSERT_TRUE(qtx_transition_state(&c->client_state, QTX_CLIENT_ATTACHED, 1, (u32)QTX_CLIENT_DETACHED)); },
         [c] { ASSERT_TRUE(qtx_transition_state(&c->client_state, QTX_CLIENT_DETACHED, 1, (u32)QTX_CLIENT_ATTACHED)); },
         -EINVAL, nullptr},
        {"no thread", {}, [] { hostctl::fail_thread_create(1, -ENOMEM); }, {}, -ENOMEM,
         "zpn0: Unable to start the format thread (-12)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        qtx_format_request q = quick_request();
        if (r.edit) r.edit(q);
        if (r.before) r.before();
        hostctl::log_clear();
        const int threads = hostctl::live_threads();
        EXPECT_EQ(qtx_format_start(c, &q), r.rc);
        EXPECT_EQ(hostctl::live_threads(), threads);
        if (r.message) {
            EXPECT_EQ(log_matching(r.message).size(), 1u);
        }
        if (r.after) r.after();
        EXPECT_TRUE(detached());
        EXPECT_FALSE(claimed());
        EXPECT_EQ(c->client_kind, QTX_CLIENT_KIND_NONE);
        EXPECT_EQ(c->client_name, nullptr);
        EXPECT_EQ(c->client_ops, nullptr);
    }
    // Every request took an id, refused or not.
    qtx_format_request q = quick_request();
    ASSERT_EQ(format(q), 0);
    EXPECT_EQ(last_id_, QTX_FORMAT_FIRST_ID + sizeof rows / sizeof rows[0]);
}

TEST_F(FormatTest, TheFormattedLogIsTheRingTheAttachReadsBack) {
    board_on();
    // Erase counts the LEB-ready notes carry.
    for (u32 l = 0; l < lebs(); l++) qtx_chan_eb_info(chan(), static_cast<u16>(l))->erase_count = 100 + l;
    ASSERT_EQ(format(), 0);
    // The channel counts every erase.
    std::vector<u32> counts;
    for (u32 l = 0; l < lebs(); l++) counts.push_back(qtx_chan_eb_info(chan(), static_cast<u16>(l))->erase_count);
    EXPECT_EQ(counts[0], 100u) << "LEB 0 is no LEB of a log";
    EXPECT_EQ(last_id_, QTX_FORMAT_FIRST_ID);
    EXPECT_EQ(chan()->client_result, 0);
    EXPECT_EQ(chan()->client_tag, QTX_FORMAT_CLIENT_TAG);
    EXPECT_EQ(chan()->client_id, QTX_FORMAT_FIRST_ID);
    EXPECT_FALSE(claimed());
    EXPECT_TRUE(qtxtest::log_has_in_order({"zpn0: Format thread starting", "zpn0: Qelmora format complete.",
                                           "zpn0:   2097152 bytes, 4096 sectors, 512 bytes per sector",
                                           "zpn0: Format thread exiting"}));
    EXPECT_TRUE(model().errors().empty());

    cycle();
    ASSERT_EQ(attach_device(), 0);
    EXPECT_EQ(info_.log_id, 1);
    EXPECT_EQ(info_.format_seq, 1u) << "the first format on blank media";
    EXPECT_EQ(info_.capacity, 4096u);
    EXPECT_EQ(info_.sector_size, kSector);
    EXPECT_EQ(info_.volume_id.b[3], 0x33);
    EXPECT_EQ(info_.corrupt_count, 0u);
    qtx_log *l = dlog();
    // The ring is the opener alone, the first LEB a log may use; every other LEB is erased.
    EXPECT_EQ(l->ring_count, 1u);
    EXPECT_EQ(l->head, 1);
    EXPECT_EQ(l->tail, 1);
    EXPECT_EQ(l->lebs[1].sequence, QTX_LEB_SEQ_FIRST);
    EXPECT_EQ(l->erased_count, lebs() - 2);
    for (u32 e = 2; e < lebs(); e++) EXPECT_EQ(qtx_leb_func_state(&l->lebs[e]), (u32)QTX_LEB_FUNC_ERASED) << e;

    // Its stream ends with the fresh-format marker, behind a LEB-ready note of every LEB; the
    // LEBs the batches erased have a second note, which tells the count that erase left.
    qtx_logf r{};
    ASSERT_EQ(qtx_logf_init(&r, l), 0);
    qtx_log_addr at{};
    u8 end[QTX_LOG_CKPT_END_BYTES];
    u8 type = 0;
    u32 kind = 0;
    EXPECT_EQ(on_driver_thread([&] { return qtx_log_find_start(&r, &at, end, &type, &kind); }), 0);
    on_driver_thread([&] {
        qtx_logf_free(&r);
        return 0;
    });
    EXPECT_EQ(kind, (u32)QTX_LOG_START_FORMAT);
    EXPECT_EQ(type, QTX_LOG_ENTRY_FORMAT_MARK);
    EXPECT_EQ(at.leb, 1);
    const auto notes = ready_notes();
    for (u32 e = 0; e < lebs(); e++) {
        SCOPED_TRACE(e);
        ASSERT_TRUE(notes.count(static_cast<u16>(e)));
        const auto &n = notes.at(static_cast<u16>(e));
        // The opener and the last LEB, which held the format's guard, are no batch's.
        const bool batched = e >= 2 && e + 1 < lebs();
        ASSERT_EQ(n.size(), batched ? 2u : 1u);
        if (e + 1 < lebs()) {
            EXPECT_EQ(u32_at(n.back(), QTX_LEB_NOTE_COUNT_OFFSET), counts[e]);
        }
    }

    // A second format has the next format sequence.
    drop_device();
    ASSERT_EQ(format(), 0);
    EXPECT_EQ(last_id_, QTX_FORMAT_FIRST_ID + 1);
    cycle();
    ASSERT_EQ(attach_device(), 0);
    EXPECT_EQ(info_.format_seq, 2u);
    EXPECT_EQ(dlog()->ring_count, 1u);
}

TEST_F(FormatTest, AnEraseThatFailsMarksItsChipsAndTheLebCountsOnceInTheProgress) {
    board_on();
    nexora_channel *c = chan();
    model().add_nand_fault(0, {qtxboard::nand_fault::erase_fail, 1, 3, 0, 4});
    // A formatter of the test's own, to drive the erase and test steps one by one.
    qtx_formatter f{};
    f.chan = c;
    f.leb_count = lebs();
    f.lebs_to_test = f.leb_count;
    std::vector<qtx_format_leb> table(f.leb_count);
    f.lebs = table.data();
    f.current = f.next = f.cursor = f.guard = QTX_LEB_NONE;
    c->client_kind = QTX_CLIENT_KIND_FORMATTER;
    c->client = &f;
    auto progress = [&] {
        int p = -1;
        EXPECT_EQ(qtx_format_op_progress(c, &p), 0);
        return p;
    };
    EXPECT_EQ(progress(), 0);
    // A clean erase ends the LEB's tests; another erase of it counts nothing more.
    EXPECT_EQ(on_driver_thread([&] { return qtx_format_erase_leb(&f, 3); }), 0);
    EXPECT_EQ(on_driver_thread([&] { return qtx_format_erase_leb(&f, 3); }), 0);
    EXPECT_EQ(f.lebs_to_test, f.leb_count - 1);
    // The failing erase leaves its LEB to the test pass; the LEB is still the good one found, with
    // the failing chip marked.
    EXPECT_EQ(on_driver_thread([&] { return qtx_format_erase_leb(&f, 4); }), -1);
    EXPECT_EQ(table[4].pass, 1u);
    EXPECT_EQ(f.lebs_to_test, f.leb_count - 1);
    u16 good = 4;
    EXPECT_EQ(on_driver_thread([&] { return qtx_format_find_good_leb(c, &f, &good); }), 0);
    EXPECT_EQ(good, 4);
    EXPECT_EQ(table[4].pass, QTX_FORMAT_PASS_DONE);
    EXPECT_EQ(f.lebs_to_test, f.leb_count - 2);
    EXPECT_EQ(progress(), static_cast<int>(100 - (f.leb_count - 2) * 100 / f.leb_count));
    const qtx_eb_info *ei = qtx_chan_eb_info(c, 4);
    const u32 per_bank = c->geom.total_pads * c->geom.planes;
    u32 marked = 0;
    for (u32 chip = 0; chip < QTX_MAX_CHIPS; chip++) {
        if (!ei->error_level[chip]) continue;
        marked++;
        EXPECT_EQ(ei->error_level[chip], 146);
        EXPECT_TRUE(qtx_chip_bitmap_test(ei->chip_errors, chip));
        EXPECT_EQ(chip / per_bank, 1u) << "bank 1";
        EXPECT_EQ(c->chip_error_count[1][chip % per_bank], 1);
    }
    EXPECT_GE(marked, 1u);
    c->client_kind = QTX_CLIENT_KIND_NONE;
    c->client = nullptr;
    model().nand_faults_clear(0);
}

// A chip whose reads fail on one LEB: the quick format's erase does not see it, the scrub's probe
// of the LEB's banks doubts the bank, its check-reads find the chip, and the chip is marked and
// retired; the other bank and the other LEBs stay as they were.
TEST_F(FormatTest, AScrubChecksTheBanksItDoubtsAndRetiresTheChipThatFails) {
    constexpr u16 kLeb = 5;
    constexpr u32 kPad = 2;
    board_on();
    nexora_channel *c = chan();
    // The map on the flash that the retirements are written to.
    c->map_dirty = 1;
    ASSERT_EQ(on_driver_thread([&] { return qtx_lebmap_write(c, 1); }), 0);
    const u32 all = c->lebmap->records[kLeb].usable_mask[0];
    qtxboard::nand_fault fault{qtxboard::nand_fault::read_bits, 0, (int)kPad, -1, kLeb};
    fault.bits = 1 << 16;  // every byte of the pad: no chunk corrects it
    model().add_nand_fault(0, fault);
    const u32 chip = kPad;  // bank 0, plane 0
    for (bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "scrub");
        qtx_format_request q = quick_request();
        q.quick = quick;
        hostctl::log_clear();
        // The scrub reads every page of the doubted bank back: it may run long.
        ASSERT_EQ(start_format(&q), 0);
        ASSERT_TRUE(qtxtest::until([&] { return detached() && threads_gone(); }, 300));
        ASSERT_EQ(c->client_result, 0);
        // The levels and counts change under the ECC-count lock (the worker's reads raise them).
        const qtx_eb_info *ei = qtx_chan_eb_info(c, kLeb);
        nexora_spin_lock_irqsave(&c->ecc_count_lock);
        const u8 level = ei->error_level[chip];
        const u8 count = c->chip_error_count[0][kPad];
        nexora_spin_unlock_irqrestore(&c->ecc_count_lock);
        if (quick) {
            EXPECT_EQ(level, 0) << "the erase went well";
            EXPECT_EQ(c->lebmap->records[kLeb].usable_mask[0], all);
            continue;
        }
        EXPECT_EQ(level, QTX_EBSTAT_MARK_LEVEL);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(c->lebmap->records[kLeb].usable_mask[0] & (1u << kPad), 0u);
        EXPECT_EQ(c->lebmap->records[kLeb].usable_mask[1], all) << "bank 1 reads well";
        for (u16 l = 1; l < lebs(); l++) {
            if (l == kLeb) continue;
            EXPECT_EQ(c->lebmap->records[l].usable_mask[0], all) << l;
        }
    }
    model().nand_faults_clear(0);
}

// Good LEBs too few for the log are seen before the format starts: it is refused and leaves the
// media as they were; once the LEBs are back in service the format goes ahead.
TEST_F(FormatTest, AFormatWithTooFewGoodLebsIsRefusedBeforeItWritesAnything) {
    board_on();
    nexora_channel *c = chan();
    for (u16 e = 2; e + 1u < lebs(); e++) qtx_lebmap_get_record(c, e)->state = QTX_LEB_RETIRED;
    ASSERT_EQ(format(), -ENOSPC);
    EXPECT_GE(log_matching("does not fit the log").size(), 1u);
    EXPECT_TRUE(detached());
    EXPECT_FALSE(claimed());
    for (u16 e = 2; e + 1u < lebs(); e++) qtx_lebmap_get_record(c, e)->state = QTX_LEB_IN_SERVICE;
    cycle();
    // Nothing reached the media: no header of a log or of a format's guard.
    qtx_leb *array = nullptr;
    ASSERT_EQ(qtx_leb_array_alloc(chan(), &array), 0);
    qtx_log_info info[4];
    read_headers(info, array);
    EXPECT_EQ(chan()->format_changed, 0);
    qtx_leb_array_free(chan(), &array);
    EXPECT_EQ(attach_device(), -ENODEV);

    hostctl::log_clear();
    ASSERT_EQ(format(), 0);
    EXPECT_TRUE(log_matching("Unsupported features or interrupted format detected.").empty());
    cycle();
    ASSERT_EQ(attach_device(), 0);
}

TEST_F(FormatTest, AStoppedFormatNeverReadsAsFormatted) {
    board_on();
    // A format runs once to its end, so that the stopped one has a log to destroy.
    ASSERT_EQ(format(), 0);
    u32 last_seq = 1;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        qtx_format_request q = quick_request();
        ASSERT_EQ(start_format(&q), 0);
        // The stop comes at some point of the thread's work: early, or later after some requests.
        for (int i = 0; i < round * 3; i++) {
            qtx_worker_kick(chan());
            kqtx_udelay(300);
        }
        EXPECT_EQ(on_driver_thread([&] { return qtx_formatter_find(chan()); }), 0);
        EXPECT_TRUE(detached());
        wait_threads();
        const int result = chan()->client_result;
        EXPECT_TRUE(result == -EINTR || result == 0) << result;
        EXPECT_FALSE(claimed());
        cycle();
        // A format stopped before it touched the media leaves the log it found; once it wrote,
        // nothing of it reads as a log.
        const int rc = attach_device();
        if (result == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(info_.format_seq, ++last_seq);
        } else if (rc == 0) {
            EXPECT_EQ(info_.format_seq, last_seq) << "the log the format found";
        } else {
            EXPECT_EQ(rc, -ENODEV);
            EXPECT_EQ(chan()->format_changed, 1);
            // The next format starts after what the stopped one left.
            drop_device();
            ASSERT_EQ(format(), 0);
            cycle();
            ASSERT_EQ(attach_device(), 0);
            EXPECT_GT(info_.format_seq, last_seq);
            last_seq = info_.format_seq;
        }
        drop_device();
    }
}

TEST_F(FormatTest, FastRescanFormatsTakeAtomicWritesAndTheNextFormatRestoresTheEraseCounts) {
    board_on();
    qtx_format_request q = quick_request();
    q.fast_rescan = 1;
    q.atomic_writes = 1;
    q.persistent_trim = 0;
    for (u32 l = 0; l < lebs(); l++) qtx_chan_eb_info(chan(), static_cast<u16>(l))->erase_count = 100 + l;
    ASSERT_EQ(format(q), 0);
    std::vector<u32> counts;
    for (u32 l = 0; l < lebs(); l++) counts.push_back(qtx_chan_eb_info(chan(), static_cast<u16>(l))->erase_count);
    cycle();
    // A new channel knows nothing of the erased LEBs' counts: the old log's notes tell them, and
    // the second format's batches erase each once more.
    for (u32 l = 2; l + 1 < lebs(); l++) EXPECT_EQ(qtx_chan_eb_info(chan(), static_cast<u16>(l))->erase_count, 0u);
    ASSERT_EQ(format(q), 0);
    for (u32 l = 2; l + 1 < lebs(); l++)
        EXPECT_EQ(qtx_chan_eb_info(chan(), static_cast<u16>(l))->erase_count, counts[l] + 1) << l;
    cycle();
    ASSERT_EQ(attach_device(), 0);
    EXPECT_EQ(info_.fast_rescan, 1);
    EXPECT_EQ(info_.atomic_writes, 1);
    EXPECT_EQ(info_.format_seq, 2u);
}

}  // namespace
