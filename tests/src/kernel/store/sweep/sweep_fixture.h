// The crash-point sweep's board: a formatted device with some sectors written and cleanly
// detached, saved once. The workload, a few host operations on a thread of its own, then runs
// once with the board recording every NAND operation and ring entry it causes (board/power.h),
// and the operations' acknowledgements stamped with the board's counts. Each cut point's board
// is then rebuilt from the saved base and the recording, as a real cut there would have left it
// (the operation under way torn, or completed and the open page buffers programmed by the
// power-cut flush), in state files that are copies on write of the base's; the device attaches
// on it, and every sector the workload or the base touched must read back as one of the versions
// the store may hold for it: the newest durable one or a later one, never a mix inside the
// sector. What the workload had acknowledged at a cut point is what it had acknowledged before
// the board's counts passed the point. (A few cuts of each kind still run live, the workload cut
// as it runs: see live_check.)
//
// Durable means: acknowledged, when the channel runs with the power-cut flush; without it,
// acknowledged with force unit access under strict flushing, or acknowledged before a pause that
// ended, longer ago than the channel's longest sync deadline (with slack for the program that
// sync starts). A trim is durable as a plain write is when the format keeps trim notes, and
// without them only once a clean detach follows it; an atomic write's vectors are all or nothing.
//
// Which cut points run: every one in the full sweep (QTX_SWEEP_FULL, label "sweep"); a slice of
// them in the dev suite's binaries, points i, i + K, i + 2K, ... of each workload for the slice
// i of K that QTX_SWEEP_SLICE="i/K" names (scripts/check takes it from the commit), slice 0 of
// kSweepSlices when it is not set. QTX_SWEEP_POINT=n runs point n alone (a failure names its
// point), QTX_SWEEP_TRACE=1 names each point before it runs.
#pragma once
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <chrono>

#include "attach_fixture.h"
#include "channel/fail.h"
#include "channel/flush.h"
#include "store/io/atomic.h"
#include "store/io/discard.h"
#include "store/map/rangeq.h"
#include "store/params/pps.h"
#include "channel/lebmap.h"
#include "channel/record.h"

namespace storetest {

enum class sweep_op_kind : uint8_t { write, fua, detach, format, pause, trim, atomic, groom, reclaim, pps };

// One vector of an atomic write: a write of `count` sectors, or their trim.
struct sweep_vec {
    u64 lba;
    u32 count;
    bool trim = false;
};

struct sweep_op {
    sweep_op_kind kind;
    u64 lba = 0;
    u32 count = 0;
    std::vector<sweep_vec> vecs{};  // of an atomic write
};

struct sweep_workload {
    const char *name;
    std::vector<sweep_op> ops;
    // Cases its cut points are shared out between (in runs of points), for a workload of many.
    u32 parts = 1;
    // How much finer the dev suite slices it, for a workload whose points cost many times the
    // others' (see sweep_selection).
    u32 spread = 1;
};

inline sweep_op W(u64 lba, u32 count) { return {sweep_op_kind::write, lba, count}; }
inline sweep_op FUA(u64 lba, u32 count) { return {sweep_op_kind::fua, lba, count}; }
inline sweep_op DETACH() { return {sweep_op_kind::detach}; }
inline sweep_op FORMAT() { return {sweep_op_kind::format}; }
// No host operation: model time passes, longer than every sync deadline.
inline sweep_op PAUSE() { return {sweep_op_kind::pause}; }
inline sweep_op TRIM(u64 lba, u32 count) { return {sweep_op_kind::trim, lba, count}; }
inline sweep_op ATOMIC(std::vector<sweep_vec> vecs) { return {sweep_op_kind::atomic, 0, 0, std::move(vecs)}; }
// The groomer empties the LEB that holds `lba` (its valid packets copied forward) and reclaims it.
inline sweep_op GROOM(u64 lba) { return {sweep_op_kind::groom, lba, 0}; }
// The groomer reclaims the oldest closed LEB that holds no valid packet but LEB-ready notes.
inline sweep_op RECLAIM() { return {sweep_op_kind::reclaim}; }
// A value of `bytes` bytes set in the parameter store under item `item` (of class 6, sub 1), the
// store saved with it; the bytes are the op's generation's.
inline sweep_op PPS(u16 item, u32 bytes) { return {sweep_op_kind::pps, item, bytes}; }
inline sweep_vec AW(u64 lba, u32 count) { return {lba, count, false}; }
inline sweep_vec AT(u64 lba, u32 count) { return {lba, count, true}; }

// How the cut tears what is under way.
struct sweep_tear {
    const char *name;
    program_tear program;
    erase_tear erase;
};
inline const sweep_tear kTearPrefix{"prefix/pages-left", program_tear::prefix, erase_tear::pages_left};
inline const sweep_tear kTearUncorrectable{"uncorrectable", program_tear::uncorrectable, erase_tear::uncorrectable};

// The cut points after ring entries a sweep takes: every one (a sweep that asks for fewer, a
// spread of them, says how many).
constexpr u64 kSweepPoints = 0;
// The slices of the dev suite's sweep: with one a commit, every point runs within this many.
constexpr u32 kSweepSlices = 4;
#ifdef QTX_SWEEP_FULL
constexpr bool kSweepSliced = false;
#else
constexpr bool kSweepSliced = true;
#endif

// The suite name of a fixture's tests (TEST_F, no parameter to print). ctest keys a test's label
// by its name: the full sweep's copy, labelled "sweep", takes a name of its own, or the dev
// suite's copy of the same name would take the label too and leave the dev suite. (The fixture
// is named for the full sweep with QTX_SWEEP_FULL_FIXTURE.)
#ifdef QTX_SWEEP_FULL
#define QTX_SWEEP_SUITE(fixture) fixture##InTheFullSweep
#define QTX_SWEEP_FULL_FIXTURE(fixture) using fixture##InTheFullSweep = fixture
#else
#define QTX_SWEEP_SUITE(fixture) fixture
#define QTX_SWEEP_FULL_FIXTURE(fixture) static_assert(true)
#endif

// A workload of a sweep's table, cut with or without the power-cut flush: one part of its points.
struct sweep_case {
    size_t workload;
    bool flush;
    u32 part = 0, parts = 1;
};
// How a case shows in the test's name (the printed parameter is part of the name ctest gives it):
// the full sweep's and the dev suite's binaries name their cases apart, so that the full sweep's
// label stays on its own.
inline void PrintTo(const sweep_case &c, std::ostream *os) {
    *os << "workload " << c.workload << (c.flush ? ", flush" : ", no flush") << ", part " << c.part + 1 << " of "
        << c.parts << (kSweepSliced ? ", a slice" : ", every point");
}
// Every workload of the table, with the flush and without it, in its parts.
template <size_t N>
std::vector<sweep_case> sweep_cases(const sweep_workload (&w)[N]) {
    std::vector<sweep_case> v;
    for (size_t i = 0; i < N; i++)
        for (bool f : {true, false})
            for (u32 p = 0; p < w[i].parts; p++) v.push_back({i, f, p, w[i].parts});
    return v;
}
// A case's test name: the workload's name in letters, digits and underscores, the flush, and the
// part when there are several.
inline std::string sweep_case_name(const char *workload, bool flush, u32 part = 0, u32 parts = 1) {
    std::string n;
    for (const char *p = workload; *p; p++) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    n += flush ? "_flush" : "_no_flush";
    if (parts > 1) n += "_part" + std::to_string(part + 1) + "_of_" + std::to_string(parts);
    return n;
}
// Which of a workload's cut points a run takes (see the top of this file).
struct sweep_selection {
    u64 slice = 0, slices = 1;
    bool one = false;
    u64 point = 0;
    // A workload that costs `spread` times the others' is sliced that much finer, the slice
    // number taken over the finer slices (QTX_SWEEP_SLICE's i is the commit's count, not yet
    // reduced, so that the finer slices turn too).
    u64 spread = 1;
    bool takes(u64 p) const {
        const u64 k = slices * (slices > 1 ? spread : 1);
        return one ? p == point : p % k == slice % k;
    }
    static sweep_selection from_env() {
        sweep_selection s;
        if (kSweepSliced) s.slices = kSweepSlices;
        if (const char *v = getenv("QTX_SWEEP_SLICE"); v && *v) {
            unsigned long long i = 0, k = 0;
            if (sscanf(v, "%llu/%llu", &i, &k) == 2 && k > 0) s.slice = i, s.slices = k;
        }
        if (const char *v = getenv("QTX_SWEEP_POINT"); v && *v) s.one = true, s.point = strtoull(v, nullptr, 10);
        return s;
    }
    std::string name() const {
        if (one) return "point " + std::to_string(point) + " alone";
        if (slices == 1) return "every point";
        const u64 k = slices * spread;
        return "slice " + std::to_string(slice % k) + " of " + std::to_string(k);
    }
};

class SweepTest : public FormattedTest {
  protected:
    // The base the workloads start from: these runs written (generation 0), then a clean detach.
    static constexpr u64 kBaseRuns[][2] = {{0, 16}, {40, 8}};
    static constexpr u64 kFormatSectors = 1024;
    // The longest sync deadline, and the slack after it for the sync's program to finish.
    // (The clock runs fast: the slack is generous so that a loaded machine does not make a sync
    // still under way look overdue.)
    static constexpr u64 kDurableAfterUsec = QTX_FLUSH_DEADLINE_MODE0_USEC + 10000000ull;
    static constexpr u32 kPauseMs = 20000;

    void SetUp() override {
        FormattedTest::SetUp();
        saved_strict_ = strict_sync;
        saved_dir_ = root_.dir.string() + "-base";
        // Once the base is saved, every board's NAND is a copy on write of it.
        board_options = [this](board_desc &d) {
            if (on_base_) d.base_state_dir = saved_dir_;
        };
    }
    void TearDown() override {
        FormattedTest::TearDown();
        strict_sync = saved_strict_;
        std::error_code ec;
        std::filesystem::remove_all(saved_dir_, ec);
    }

    // Powers the board on with or without the power-cut flush; without it, strict flushing.
    void board_on_mode() {
        board_on();
        if (!flush_) {
            nexora_channel *c = chan();
            c->powercut_flush = 0;
            c->strict_sync = 1;
            qtx_chan_powercut_disarm(c);
        }
    }
    // An unclean stop that leaves the board off: a device still attached is forgotten.
    void power_down() {
        if (board_ && device()) stop_agents();
        if (board_ && device()) {
            nexora_spin_lock(&qtx_attach_lk);
            host_list *n = reinterpret_cast<host_list *>(device());
            n->prev->next = n->next;
            n->next->prev = n->prev;
            nexora_spin_unlock(&qtx_attach_lk);
        }
        LogImageTest::power_off();
    }

    // Formats, writes the base and detaches cleanly, then keeps a copy of the state files. (A
    // sweep from another base makes it its own way, ending in save_base.)
    virtual void make_base() {
        board_on_mode();
        ASSERT_EQ(format(kFormatSectors, fast_rescan_), 0) << "the base format" << driver_errors();
        ASSERT_EQ(attach(), 0);
        for (auto &r : kBaseRuns) ASSERT_EQ(write(r[0], static_cast<u32>(r[1]), 0), 0);
        ASSERT_EQ(detach(), 0);
        base_erase_counts_ = erase_counts();
        power_down();
        save_base();
    }
    // The state files of the board just powered down become the base: every later board's NAND
    // is a copy on write of them.
    void save_base() {
        on_base_ = false;
        std::error_code ec;
        std::filesystem::remove_all(saved_dir_, ec);
        // Moved, not copied: a copy of the sparse NAND files fills their holes.
        move_files(root_.dir, saved_dir_);
        on_base_ = true;
    }
    static void move_files(const std::filesystem::path &from, const std::filesystem::path &to) {
        std::filesystem::create_directories(to);
        for (auto &e : std::filesystem::directory_iterator(from)) std::filesystem::rename(e.path(), to / e.path().filename());
    }
    // The state files as the base left them: the NAND files empty copies on write of the base's,
    // the others (the EEPROMs') copied.
    void restore_base() {
        for (auto &e : std::filesystem::directory_iterator(root_.dir)) std::filesystem::remove_all(e.path());
        for (auto &e : std::filesystem::directory_iterator(saved_dir_))
            if (!is_nand_file(e.path())) std::filesystem::copy(e.path(), root_.dir / e.path().filename());
    }
    static bool is_nand_file(const std::filesystem::path &p) {
        const std::string n = p.filename().string();
        return n.rfind("nand", 0) == 0 && p.extension() == ".bin";
    }
    // Whether the state files other than the NAND's hold what the base's do: a replayed cut
    // carries only the NAND's changes.
    bool other_state_as_base() {
        auto bytes = [](const std::filesystem::path &f) {
            std::vector<char> v(std::filesystem::file_size(f));
            FILE *fp = fopen(f.c_str(), "rb");
            if (fp) {
                if (fread(v.data(), 1, v.size(), fp) != v.size()) v.clear();
                fclose(fp);
            }
            return v;
        };
        for (auto &e : std::filesystem::directory_iterator(saved_dir_))
            if (!is_nand_file(e.path())) {
                const auto here = root_.dir / e.path().filename();
                if (!std::filesystem::exists(here) || bytes(here) != bytes(e.path())) {
                    ADD_FAILURE() << "the workload changed " << e.path().filename() << ", which a replayed cut does not carry";
                    return false;
                }
            }
        return true;
    }

    // What became of each operation of a run.
    struct op_result {
        bool issued = false, acked = false;
        u64 acked_usec = 0;
        // The board's counts (ring entries, NAND operations) as the op was issued, and once it
        // was acknowledged.
        u64 issued_entries = 0, issued_ops = 0, acked_entries = 0, acked_ops = 0;
        bool acked_in_power = false;  // acknowledged before the cut came (or with none)
    };
    struct run_result {
        std::vector<op_result> ops;
        bool cut = false;
        power_state state{};
        u64 cut_usec = 0;
        u64 entries = 0, nand_ops = 0;  // since the mark, at the end of a run without a cut
        int attach_rc = 0;              // of an attach the workload needed after a detach or format
    };

    // The workload reaches for the device's record at any moment, and a cut fails the log on
    // whatever thread meets it first: a failure detach started then would free the record under
    // the workload. The sweep's device is instead forgotten as an unclean stop forgets it (the
    // power-down stops its agents), so no failure detach may start: its once-only bit is taken
    // before the power can go.
    void keep_after_failure() {
        if (qtx_device *d = device()) kqtx_set_bit(qtx_dev::kBitFailDetach, &d->flags);
    }
    // An attach by the workload, its device kept the same way in the same driver call, before
    // anything it issues can meet a cut.
    int attach_kept() {
        return on_driver_thread([&] {
            const int rc = qtx_attach(chan(), 0, 0);
            if (!rc)
                if (qtx_device *d = qtx_chan_device(chan())) kqtx_set_bit(qtx_dev::kBitFailDetach, &d->flags);
            return rc;
        });
    }

    // A write of `count` sectors of generation `gen` in one block request.
    int write_request(u64 lba, u32 count, u32 gen, bool fua) {
        dbuf b(size_t{count} * kSector);
        for (u32 k = 0; k < count; k++) fill(b.p + size_t{k} * kSector, lba + k, gen);
        return write_bio(device(), lba, b.p, count, fua ? KQTX_BIO_FUA : 0u);
    }

    static constexpr u64 kNoCut = ~0ull;
    // Runs the workload from a mark; unless `cut_after` is kNoCut the power goes as it says.
    // With `rec` the board records the run into it (from the mark).
    run_result run(const sweep_workload &w, u64 cut_after, const sweep_tear &tear, cut_unit unit = cut_unit::ring_entries,
                   qtxboard::nand_recording *rec = nullptr) {
        run_result res;
        res.ops.resize(w.ops.size());
        restore_base();
        // The log from the board's bring-up on.
        hostctl::log_clear();
        board_on_mode();
        // A base that does not attach leaves nothing to run: the run ends, its caller sees the
        // fatal failure, and the driver's log says why.
        res.attach_rc = attach();
        [&] { ASSERT_EQ(res.attach_rc, 0) << "the base attaches" << driver_errors(); }();
        if (HasFatalFailure() || !device()) {
            power_down();
            return res;
        }
        EXPECT_NE(device()->flags & QTX_DEV_FLAG_RESTORED, 0u) << "the base was detached cleanly";
        keep_after_failure();
        std::atomic<u64> cut_usec{0};
        if (rec) {
            rec->clock = [] { return nexora_getmicrotime(); };
            model().record(rec);
        } else {
            model().power_mark();
        }
        if (cut_after != kNoCut) {
            qtxboard::power_cut c;
            c.unit = unit;
            c.after = cut_after;
            c.program = tear.program;
            c.erase = tear.erase;
            c.on_cut = [&cut_usec](const power_state &) { cut_usec = nexora_getmicrotime(); };
            model().arm_power_cut(c);
        }
        std::atomic<bool> done{false};
        std::atomic<bool> stop{false};
        const int threads = hostctl::live_threads();
        qtxtest::KThread runner(
            [&] {
                // Nothing is issued once the power is gone.
                for (size_t i = 0; i < w.ops.size() && !stop; i++) {
                    if (model().power().cut) break;
                    const sweep_op &o = w.ops[i];
                    op_result &r = res.ops[i];
                    if ((o.kind == sweep_op_kind::write || o.kind == sweep_op_kind::fua || o.kind == sweep_op_kind::trim ||
                         o.kind == sweep_op_kind::atomic || o.kind == sweep_op_kind::groom ||
                         o.kind == sweep_op_kind::reclaim || o.kind == sweep_op_kind::pps) &&
                        !device()) {
                        res.attach_rc = attach_kept();
                        if (res.attach_rc) break;
                    }
                    // Issued once the attach it needed is done: a cut inside that attach comes
                    // before the op.
                    const power_state at_issue = model().power();
                    r.issued_entries = at_issue.ring_entries;
                    r.issued_ops = at_issue.nand_ops;
                    r.issued = true;
                    int rc = 0;
                    switch (o.kind) {
                    case sweep_op_kind::write:
                    case sweep_op_kind::fua:
                        rc = write_request(o.lba, o.count, gen_of(i), o.kind == sweep_op_kind::fua);
                        break;
                    case sweep_op_kind::detach: rc = detach(); break;
                    case sweep_op_kind::format: rc = run_format(stop); break;
                    case sweep_op_kind::pause: kqtx_msleep(kPauseMs); break;
                    case sweep_op_kind::trim: rc = trim_request(o.lba, o.count); break;
                    case sweep_op_kind::atomic: rc = atomic_request(o, gen_of(i)); break;
                    case sweep_op_kind::groom: rc = groom_request(o.lba); break;
                    case sweep_op_kind::reclaim: rc = reclaim_request(stop); break;
                    case sweep_op_kind::pps: rc = pps_request(o, gen_of(i)); break;
                    }
                    if (rc) break;
                    // A detach that returns once the channel failed is the failed channel's, not a
                    // clean one.
                    if (o.kind == sweep_op_kind::detach && model().power().cut) break;
                    r.acked = true;
                    r.acked_usec = nexora_getmicrotime();
                    const power_state at_ack = model().power();
                    r.acked_entries = at_ack.ring_entries;
                    r.acked_ops = at_ack.nand_ops;
                    r.acked_in_power = !at_ack.cut;
                }
                done = true;
            },
            "qtx-sweep");
        // A workload with a detach and a format runs for many seconds on a loaded machine.
        EXPECT_TRUE(qtxtest::until([&] { return done.load() || model().power().cut; }, 240));
        res.state = model().power();
        res.cut = res.state.cut;
        if (res.cut) {
            res.cut_usec = cut_usec.load();
            // The worker would find the requests stuck and fail the channel after some seconds;
            // failed now, the channel lets go of them at once.
            // The device is forgotten as an unclean stop forgets it: the channel goes without
            // its client, and the device's failure starts no detach (keep_after_failure), while
            // the workload may still reach for its record.
            qtx_chan_set_client(chan(), nullptr, nullptr);
            qtx_chan_fail(chan());
            stop = true;
            // The board stays until the workload and whatever the failed channel started are
            // done.
            // A format under way has to meet the failed channel and end first, which a loaded
            // machine can stretch well past the usual ten seconds.
            EXPECT_TRUE(qtxtest::until([&] { return done.load() && hostctl::live_threads() <= threads; }, 150));
        } else {
            res.entries = res.state.ring_entries;
            res.nand_ops = res.state.nand_ops;
        }
        // What the stop does after the workload is no point of it.
        if (rec) model().record(nullptr);
        runner.join();
        power_down();
        return res;
    }

    // The board state a cut of `c` in the recorded run leaves, in the state files: the base's
    // copied on write, the recording replayed over them.
    qtxboard::replayed_cut replay_image(const qtxboard::nand_recording &rec, const qtxboard::power_cut &c) {
        restore_base();
        board_desc d = small_board();
        if (board_options) board_options(d);
        std::vector<std::unique_ptr<qtxboard::nand_array>> arrays;
        std::vector<qtxboard::nand_array *> ptrs;
        for (int p = 0; p < d.pipelines; p++) {
            const std::string f = "/nand" + std::to_string(p) + ".bin";
            arrays.push_back(std::make_unique<qtxboard::nand_array>(d.nand, root_.dir.string() + f, saved_dir_ + f));
            ptrs.push_back(arrays.back().get());
        }
        return qtxboard::replay_cut(rec, c, ptrs);
    }
    // What a run cut at a replayed cut had done: the recorded run's operations issued, and
    // acknowledged, before the board's counts passed the cut's. (A count read once the
    // acknowledgement came bounds what the store knew when it gave it: a store that acknowledged
    // with no more of the board's work behind it than a cut there leaves must have had the write
    // durable there.)
    static run_result result_at(const run_result &full, const qtxboard::replayed_cut &c) {
        run_result r = full;
        r.cut = c.reached;
        r.state = c.state;
        r.cut_usec = c.usec;
        const u64 entries = c.state.ring_entries, ops = c.ops_done;
        for (op_result &o : r.ops) {
            o.issued = o.issued && o.issued_entries <= entries && o.issued_ops <= ops;
            o.acked = o.issued && o.acked && o.acked_entries <= entries && o.acked_ops <= ops;
        }
        return r;
    }

    // Format of the formatted size, run to its end or until the power is gone: its result.
    int run_format(std::atomic<bool> &stop) {
        qtx_format_request r{};
        r.sector_size = kSector;
        r.capacity = kFormatSectors;
        r.quick = 1;
        r.fast_rescan = fast_rescan_;
        for (u8 i = 0; i < 16; i++) r.volume_id.b[i] = static_cast<u8>(0x30 + i);
        const int threads = hostctl::live_threads();
        const int rc = on_driver_thread([&] { return qtx_format_start(chan(), &r); });
        if (rc) return rc;
        // After a cut the format thread still has to meet the dead board and end: the board
        // and channel go away only once it has (it would touch them after they were freed).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!(client_state() == QTX_CLIENT_DETACHED && hostctl::live_threads() <= threads)) {
            if (stop && std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the format thread did not end after the cut";
                return -EIO;
            }
            kqtx_msleep(1);
        }
        return stop ? -EIO : chan()->client_result;
    }

    static u32 gen_of(size_t op) { return static_cast<u32>(op + 1); }

    // An atomic write of the op's vectors, the written sectors of generation `gen`: its result.
    int atomic_request(const sweep_op &o, u32 gen) {
        std::vector<std::unique_ptr<dbuf>> bufs;
        std::vector<qtx_atomic_vec> v;
        for (const sweep_vec &x : o.vecs) {
            bufs.push_back(std::make_unique<dbuf>(size_t{x.count} * kSector));
            u8 *p = bufs.back()->p;
            if (!x.trim)
                for (u32 k = 0; k < x.count; k++) fill(p + size_t{k} * kSector, x.lba + k, gen);
            v.push_back({reinterpret_cast<u64>(p), x.count * kSector, x.trim ? QTX_ATOMIC_VEC_TRIM : QTX_ATOMIC_VEC_WRITE,
                         x.lba});
        }
        qtx_device *d = device();
        u64 bytes = 0;
        return on_driver_thread(
            [&] { return qtx_atomic_write(d, v.data(), static_cast<u32>(v.size()), &bytes, 0); });
    }
    // Asks for a groom of the LEB holding `lba` and waits until it is erased again (or the power
    // went). It changes no sector's version.
    int groom_request(u64 lba) {
        qtx_device *d = device();
        qtx_log_addr a{};
        int rc = on_driver_thread([&] { return qtx_lba_to_log_addr(d, lba, &a); });
        if (rc) return rc;
        // Until the LEB's erase the wait watches the channel's own record of its erases; once the
        // power is gone the wait ends at its next look.
        const qtx_eb_info *ei = qtx_chan_eb_info(chan(), a.leb);
        if (!ei) return -ENOENT;
        const u32 erases = __atomic_load_n(&ei->erase_count, __ATOMIC_SEQ_CST);
        rc = on_driver_thread([&] { return qtx_leb_request_groom(&d->log, a.leb); });
        if (rc) return rc;
        const bool erased = qtxtest::until([&] {
            return model().power().cut || __atomic_load_n(&ei->erase_count, __ATOMIC_SEQ_CST) != erases;
        }, 30);
        if (!erased) return -ETIMEDOUT;
        const bool done = qtxtest::until([&] {
            if (model().power().cut) return true;
            qtx_leb *l = &d->log.lebs[a.leb];
            return qtx_leb_func_state(l) == QTX_LEB_FUNC_ERASED && qtx_leb_proc_state(l) == QTX_LEB_PROC_NORMAL;
        }, 30);
        return done ? 0 : -ETIMEDOUT;
    }
    // The LEB the last reclaim took, 65535 before any.
    u16 reclaimed_leb_ = QTX_LEB_NONE;
    // Hands the oldest closed LEB without a valid packet (but the LEB-ready notes it holds, which
    // the groomer moves) to the groomer and waits until it is erased and back on the erased list
    // or retired, or the power is gone: 0, or -ENOENT when there is no such LEB.
    int reclaim_request(std::atomic<bool> &stop) {
        qtx_log *l = &device()->log;
        u16 n = QTX_LEB_NONE;
        nexora_spin_lock(&l->leb_lock);
        for (u16 c = l->head; c != QTX_LEB_NONE && c != l->tail && n == QTX_LEB_NONE; c = l->lebs[c].next)
            if (qtx_leb_func_state(&l->lebs[c]) == QTX_LEB_FUNC_CLOSED &&
                __atomic_load_n(&l->lebs[c].valid, __ATOMIC_SEQ_CST) == ready_notes(c))
                n = c;
        nexora_spin_unlock(&l->leb_lock);
        if (n == QTX_LEB_NONE) return -ENOENT;
        reclaimed_leb_ = n;
        // Once the power is gone the failed channel's detach frees the log: the wait watches the
        // channel's own record of the LEB's erases instead.
        const qtx_eb_info *ei = qtx_chan_eb_info(chan(), n);
        if (!ei) return -ENOENT;
        const u32 erases = __atomic_load_n(&ei->erase_count, __ATOMIC_SEQ_CST);
        const int rc = on_driver_thread([&] { return qtx_leb_request_groom(l, n); });
        if (rc) return rc;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (__atomic_load_n(&ei->erase_count, __ATOMIC_SEQ_CST) == erases) {
            if (stop || model().power().cut) return -EIO;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the reclaim of LEB " << n << " did not erase it";
                return -ETIMEDOUT;
            }
            kqtx_msleep(1);
        }
        // The notes after the erase: while the power holds, the log is there to look at, and the
        // LEB ends on the erased list or retired. (The cut is looked at right before each look:
        // the detach it starts takes far longer than that to free the log.)
        auto finished = [&] {
            const u32 s = qtx_leb_func_state(&l->lebs[n]);
            if (s == QTX_LEB_FUNC_RETIRED) return true;
            nexora_spin_lock(&l->leb_lock);
            bool listed = false;
            for (u16 c = l->erased_head; c != QTX_LEB_NONE && !listed; c = l->lebs[c].next) listed = c == n;
            nexora_spin_unlock(&l->leb_lock);
            return listed;
        };
        for (;;) {
            if (stop || model().power().cut) return -EIO;
            if (finished()) return 0;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the reclaim of LEB " << n << " did not end";
                return -ETIMEDOUT;
            }
            kqtx_msleep(1);
        }
    }
    // The parameter store's key and value of a PPS op of generation `gen`.
    static qtx_pps_key pps_key(const sweep_op &o) { return qtx_pps_key{6, 1, 0, static_cast<u16>(o.lba)}; }
    static std::vector<u8> pps_value(const sweep_op &o, u32 gen) {
        std::vector<u8> v(o.count);
        for (u32 i = 0; i < o.count; i++) v[i] = static_cast<u8>(gen * 29 + i * 13 + (i >> 9) + o.lba);
        return v;
    }
    int pps_request(const sweep_op &o, u32 gen) {
        const std::vector<u8> v = pps_value(o, gen);
        dbuf b(v.size());
        std::memcpy(b.p, v.data(), v.size());
        qtx_device *d = device();
        const qtx_pps_key k = pps_key(o);
        return on_driver_thread([&] { return qtx_pps_set_value(d, &k, b.p, static_cast<u32>(v.size())); });
    }
    // A value of the parameter store as the attached device holds it; nullopt when there is none.
    std::optional<std::vector<u8>> pps_get(const qtx_pps_key &k) {
        qtx_device *d = device();
        u32 vb = 0;
        int rc = on_driver_thread([&] { return qtx_pps_get_value(d, &k, nullptr, 0, &vb); });
        if (rc && rc != -EFBIG) return std::nullopt;
        dbuf b(vb ? vb : 1);
        rc = on_driver_thread([&] { return qtx_pps_get_value(d, &k, b.p, vb, &vb); });
        if (rc) return std::nullopt;
        return std::vector<u8>(b.p, b.p + vb);
    }

    // Checks a workload adds to every attach after a run, before the device is detached.
    virtual void check_more(const sweep_workload &, const run_result &) {}

    int trim_request(u64 lba, u32 count) {
        qtx_device *d = device();
        return on_driver_thread([&] { return qtx_discard_range(d, nullptr, lba, count, 1); });
    }
    // The sectors an operation touches, with the version it gives each.
    static std::vector<std::pair<u64, std::optional<u32>>> op_sectors(const sweep_op &o, u32 gen) {
        std::vector<std::pair<u64, std::optional<u32>>> v;
        auto add = [&](u64 lba, u32 count, bool trim) {
            for (u64 k = 0; k < count; k++) v.push_back({lba + k, trim ? std::nullopt : std::optional<u32>(gen)});
        };
        switch (o.kind) {
        case sweep_op_kind::write:
        case sweep_op_kind::fua: add(o.lba, o.count, false); break;
        case sweep_op_kind::trim: add(o.lba, o.count, true); break;
        case sweep_op_kind::atomic:
            for (const sweep_vec &x : o.vecs) add(x.lba, x.count, x.trim);
            break;
        default: break;
        }
        return v;
    }
    // Whether the format the base was made with keeps trim notes.
    bool trim_notes_ = false;
    // The fast-rescan level the base and the workloads' formats are made with.
    u8 fast_rescan_ = 0;

    // One version of a sector: the generation written, or none (unmapped).
    using version = std::optional<u32>;

    // The driver's error lines since the log was last cleared, for a failure's message, with the
    // lines that say why an attach was refused or ECC turned off (they are not errors).
    static std::string driver_errors() {
        std::string t;
        for (auto &l : log_matching(""))
            if (l.find("qtxerr") != std::string::npos || l.find("ttach") != std::string::npos ||
                l.find("ECC bypass") != std::string::npos || l.find("LEB map") != std::string::npos)
                t += "\n  " + l;
        return t;
    }

    // Every usable LEB's erase count as the channel holds it (none for an unusable one).
    std::vector<std::optional<u32>> erase_counts() {
        nexora_channel *c = chan();
        std::vector<std::optional<u32>> v(c->geom.num_erase_blocks & 0xFFFFu);
        for (u32 l = 0; l < v.size(); l++) {
            const qtx_eb_info *ei = qtx_chan_eb_info(c, static_cast<u16>(l));
            if (ei && !qtx_leb_is_unusable(c, static_cast<u16>(l))) v[l] = ei->erase_count;
        }
        return v;
    }

    // A format the cut came in the middle of leaves a board the attach refuses as not formatted,
    // or a whole format. Refused, it takes a new format, after which it attaches with nothing
    // mapped, and no LEB has lost erases it went through (an erase the cut tore included).
    void check_reformat() {
        const bool says_unformatted = !log_matching("Please reformat.").empty() ||
                                      !log_matching("Please run qtx-format.").empty();
        EXPECT_TRUE(says_unformatted) << "the refusal says the board wants a format";
        hostctl::log_clear();
        ASSERT_EQ(format(kFormatSectors), 0) << "a new format over the cut one" << driver_errors();
        ASSERT_EQ(attach(), 0) << "attach after the new format" << driver_errors();
        EXPECT_EQ(mapped(), 0u);
        const auto counts = erase_counts();
        for (size_t l = 0; l < counts.size() && l < base_erase_counts_.size(); l++)
            if (counts[l] && base_erase_counts_[l] && *base_erase_counts_[l] != 0xFFFFFFFFu) {
                EXPECT_GE(*counts[l], *base_erase_counts_[l]) << "erase count of LEB " << l;
            }
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        power_down();
    }

    // Restarts on the files a run left and checks every promise against what the run did.
    void check_after(const sweep_workload &w, const run_result &res) {
        hostctl::log_clear();
        board_on_mode();
        bool format_cut = false;
        for (size_t i = 0; i < w.ops.size(); i++)
            format_cut |= w.ops[i].kind == sweep_op_kind::format && res.ops[i].issued && !res.ops[i].acked;
        const int attach_rc = attach();
        if (format_cut && attach_rc == -EINVAL) {
            check_reformat();
            return;
        }
        ASSERT_EQ(attach_rc, 0) << "attach after the cut" << driver_errors();
        // Every sector either run touched, with the versions it went through in order, each
        // marked durable or not.
        struct step {
            version v;
            bool durable;
        };
        std::map<u64, std::vector<step>> history, pps_history;
        for (auto &r : kBaseRuns)
            for (u64 k = 0; k < r[1]; k++) history[r[0] + k].push_back({0u, true});
        for (size_t i = 0; i < w.ops.size(); i++)
            for (auto &[lba, v] : op_sectors(w.ops[i], gen_of(i))) history[lba];
        const u64 now = res.cut ? res.cut_usec : ~0ull;
        // The last acknowledged clean detach, and whether anything was issued or made durable
        // behind it.
        bool detached = false, issued_after = false, durable_after = false;
        for (size_t i = 0; i < w.ops.size(); i++) {
            const sweep_op &o = w.ops[i];
            const op_result &r = res.ops[i];
            if (!r.issued) break;
            bool durable = r.acked;
            // Without trim notes only the checkpoint of a clean detach keeps a trim.
            bool detach_after = false;
            for (size_t j = i + 1; j < w.ops.size(); j++)
                detach_after |= w.ops[j].kind == sweep_op_kind::detach && res.ops[j].acked;
            if (o.kind == sweep_op_kind::trim && !trim_notes_) durable = r.acked && detach_after;
            // Without the flush a plain write is held durable only once a pause past the sync
            // deadlines has ended after it: short of that the sync may still be under way on a
            // loaded machine, which the clock alone cannot tell.
            if (!flush_ && (o.kind == sweep_op_kind::write || o.kind == sweep_op_kind::atomic || o.kind == sweep_op_kind::pps ||
                            (o.kind == sweep_op_kind::trim && trim_notes_))) {
                bool paused = false;
                for (size_t j = i + 1; j < w.ops.size(); j++)
                    paused |= w.ops[j].kind == sweep_op_kind::pause && res.ops[j].acked;
                durable = r.acked && paused && now > r.acked_usec && now - r.acked_usec > kDurableAfterUsec;
            }
            switch (o.kind) {
            case sweep_op_kind::write:
            case sweep_op_kind::fua:
                for (u64 k = 0; k < o.count; k++) history[o.lba + k].push_back({gen_of(i), durable});
                issued_after = true;
                durable_after |= durable;
                break;
            case sweep_op_kind::format:
                for (auto &[lba, h] : history) h.push_back({std::nullopt, durable});
                issued_after = true;
                durable_after |= durable;
                break;
            case sweep_op_kind::detach:
                if (r.acked) detached = true, issued_after = durable_after = false;
                break;
            case sweep_op_kind::pause:
            case sweep_op_kind::groom: break;
            case sweep_op_kind::reclaim: break;
            case sweep_op_kind::trim:
            case sweep_op_kind::atomic:
                for (auto &[lba, v] : op_sectors(o, gen_of(i))) history[lba].push_back({v, durable});
                issued_after = true;
                durable_after |= durable;
                break;
            case sweep_op_kind::pps:
                // A save is a plain write of the store's image.
                pps_history[o.lba].push_back({gen_of(i), durable});
                issued_after = true;
                durable_after |= durable;
                break;
            }
        }
        // A clean detach the cut came after, with nothing behind it, is attached from its
        // checkpoint; anything durable behind it means a rescan.
        if (detached && !issued_after) {
            EXPECT_NE(device()->flags & QTX_DEV_FLAG_RESTORED, 0u) << "the checkpoint is used";
        }
        if (detached && durable_after) {
            EXPECT_EQ(device()->flags & QTX_DEV_FLAG_RESTORED, 0u) << "data follows the checkpoint";
        }

        u64 mapped_seen = 0;
        dbuf b(kSector), want(kSector);
        // Every mapped sector read in one driver call (a thread for each read is most of the
        // check's time).
        std::map<u64, std::pair<int, std::vector<u8>>> reads;
        for (auto &[lba, h] : history)
            if (lookup(lba) != 0) reads[lba];
        on_driver_thread([&] {
            for (auto &[lba, r] : reads) {
                std::memset(b.p, 0xEE, kSector);
                r.first = qtx_blk_read_blocks(device(), lba, 1, b.p);
                r.second.assign(b.p, b.p + kSector);
            }
            return 0;
        });
        for (auto &[lba, h] : history) {
            // The newest durable version or any later one; none too when nothing durable holds it.
            size_t from = 0;
            bool any_durable = false;
            for (size_t i = 0; i < h.size(); i++)
                if (h[i].durable) from = i, any_durable = true;
            std::vector<version> allowed;
            if (!any_durable) allowed.push_back(std::nullopt);
            for (size_t i = from; i < h.size(); i++) allowed.push_back(h[i].v);
            const bool is_mapped = reads.count(lba) != 0;
            bool ok = false;
            if (!is_mapped) {
                for (auto &v : allowed) ok |= !v;
            } else {
                mapped_seen++;
                const auto &[rc, got] = reads[lba];
                EXPECT_EQ(rc, 0) << "LBA " << lba;
                for (auto &v : allowed) {
                    if (!v || ok) continue;
                    fill(want.p, lba, *v);
                    ok = std::memcmp(got.data(), want.p, kSector) == 0;
                }
            }
            std::string names;
            for (auto &v : allowed) names += v ? " gen " + std::to_string(*v) : " none";
            EXPECT_TRUE(ok) << "LBA " << lba << (is_mapped ? " reads as no allowed version" : " is unmapped")
                            << "; allowed:" << names;
        }
        EXPECT_EQ(mapped(), mapped_seen) << "only sectors the runs wrote are mapped";
        // A value of the parameter store is as one of the saves the store may hold left it, and
        // the store is never lost for an empty one.
        for (auto &[item, h] : pps_history) {
            if (h.empty()) continue;
            EXPECT_TRUE(log_matching("No PPS found").empty()) << "a written store was lost";
            size_t from = 0;
            bool any_durable = false;
            for (size_t i = 0; i < h.size(); i++)
                if (h[i].durable) from = i, any_durable = true;
            sweep_op o{};
            for (auto &x : w.ops)
                if (x.kind == sweep_op_kind::pps && x.lba == item) o = x;
            const auto got = pps_get(pps_key(o));
            bool ok = !got && !any_durable;
            std::string names = any_durable ? "" : " none";
            for (size_t i = from; i < h.size(); i++) {
                size_t op = 0;
                for (size_t j = 0; j < w.ops.size(); j++)
                    if (gen_of(j) == *h[i].v) op = j;
                ok |= got && *got == pps_value(w.ops[op], *h[i].v);
                names += " gen " + std::to_string(*h[i].v);
            }
            EXPECT_TRUE(ok) << "parameter-store item " << item << (got ? " holds no allowed value" : " is gone")
                            << "; allowed:" << names;
        }
        check_atomic_all_or_nothing(w, res);
        check_more(w, res);
        EXPECT_TRUE(model().errors().empty()) << model().errors().front();
        EXPECT_EQ(detach(QTX_DETACH_FORCE | QTX_DETACH_SKIP_CHECKPOINT), 0);
        power_down();
    }

    // The version a sector holds now: none, or the first of the candidates it reads as; nullopt
    // in `known` when it reads as none of them.
    version current(u64 lba, const std::vector<u32> &candidates, bool *known) {
        *known = true;
        if (!lookup(lba)) return std::nullopt;
        dbuf b(kSector), want(kSector);
        const int rc = on_driver_thread([&] { return qtx_blk_read_blocks(device(), lba, 1, b.p); });
        if (!rc)
            for (u32 g : candidates) {
                fill(want.p, lba, g);
                if (std::memcmp(b.p, want.p, kSector) == 0) return g;
            }
        *known = false;
        return std::nullopt;
    }
    // Every atomic write the run issued shows all of its vectors or none: no sector holds the
    // write's version while another still holds the one before it. Sectors a later operation
    // touched tell nothing and are left out.
    void check_atomic_all_or_nothing(const sweep_workload &w, const run_result &res) {
        for (size_t i = 0; i < w.ops.size(); i++) {
            if (w.ops[i].kind != sweep_op_kind::atomic || !res.ops[i].issued) continue;
            u32 news = 0, olds = 0;
            for (auto &[lba, nv] : op_sectors(w.ops[i], gen_of(i))) {
                bool later = false;
                for (size_t j = i + 1; j < w.ops.size() && !later; j++)
                    for (auto &[l2, v2] : op_sectors(w.ops[j], gen_of(j))) later |= l2 == lba;
                if (later) continue;
                // The version before the atomic write: the base's, or an earlier operation's.
                version before = std::nullopt;
                for (auto &r : kBaseRuns)
                    if (lba >= r[0] && lba < r[0] + r[1]) before = 0u;
                for (size_t j = 0; j < i; j++)
                    for (auto &[l2, v2] : op_sectors(w.ops[j], gen_of(j)))
                        if (l2 == lba) before = v2;
                if (before == nv) continue;
                std::vector<u32> cands;
                if (nv) cands.push_back(*nv);
                if (before) cands.push_back(*before);
                bool known = false;
                const version now = current(lba, cands, &known);
                if (!known) continue;
                news += now == nv;
                olds += now == before;
            }
            EXPECT_FALSE(news && olds) << "atomic write " << i << " is torn: " << news << " sectors new, " << olds
                                       << " old";
        }
    }

    // A cut point of a sweep: where the cut falls, how it tears.
    struct sweep_point {
        cut_unit unit;
        u64 after;
        sweep_tear tear;
        qtxboard::power_cut cut() const {
            qtxboard::power_cut c;
            c.unit = unit;
            c.after = after;
            c.program = tear.program;
            c.erase = tear.erase;
            return c;
        }
    };
    // The cut points of a recorded run of `entries` ring entries and `ops` NAND operations: after
    // every ring entry, or about `points_wanted` of them spread evenly (the last always), then as
    // every NAND operation begins (which is what tears a program or an erase) with each tear.
    // (`ring_tear` tears what a cut after a ring entry finds under way.)
    static std::vector<sweep_point> sweep_points(u64 entries, u64 ops, u64 points_wanted, const std::vector<sweep_tear> &tears,
                                                 const sweep_tear &ring_tear = kTearPrefix) {
        std::vector<sweep_point> points;
        const u64 stride = points_wanted && entries > points_wanted ? entries / points_wanted : 1;
        for (u64 p = 1; p <= entries; p += stride) points.push_back({cut_unit::ring_entries, p, ring_tear});
        if (entries && points.back().after != entries) points.push_back({cut_unit::ring_entries, entries, ring_tear});
        // A cut with nand_ops `after` k falls as operation k + 1 begins.
        for (const sweep_tear &t : tears)
            for (u64 p = 0; p < ops; p++) points.push_back({cut_unit::nand_ops, p, t});
        return points;
    }
    static std::string point_name(const sweep_point &pt, u64 entries, u64 ops) {
        if (pt.unit == cut_unit::host_accesses) return "as host register access " + std::to_string(pt.after + 1) + " begins";
        const bool by_ops = pt.unit == cut_unit::nand_ops;
        return std::string(by_ops ? "as NAND operation " : "after ring entry ") + std::to_string(pt.after + by_ops) +
               " of " + std::to_string(by_ops ? ops : entries) + (by_ops ? " begins" : "") + ", tear " + pt.tear.name;
    }

    // The sweep of one workload: a run without a cut, recorded, which must hold everything; then
    // every cut point of it the selection takes, each rebuilt from the recording (see the top of
    // this file) and attached on. Prints the count of cut points and the time taken.
    void sweep(const sweep_workload &w, bool flush, u64 points_wanted, std::vector<sweep_tear> tears, u32 part = 0,
               u32 parts = 1) {
        const auto started = std::chrono::steady_clock::now();
        flush_ = flush;
        make_base();
        if (HasFatalFailure()) return;
        qtxboard::nand_recording rec;
        const run_result full = run(w, kNoCut, kTearPrefix, cut_unit::ring_entries, &rec);
        if (HasFatalFailure()) return;
        ASSERT_FALSE(full.cut);
        for (size_t i = 0; i < w.ops.size(); i++) ASSERT_TRUE(full.ops[i].acked) << "op " << i << " without a cut";
        ASSERT_EQ(rec.entries.size(), full.entries);
        ASSERT_EQ(rec.ops.size(), full.nand_ops);
        ASSERT_TRUE(other_state_as_base());
        {
            SCOPED_TRACE(testing::Message() << w.name << (flush ? ", flush" : ", no flush")
                                            << ": the run without a cut (it runs before any point)");
            check_after(w, full);
        }
        if (HasFatalFailure()) return;
        const u64 n = full.entries;
        ASSERT_GT(n, 0u);
        const std::vector<sweep_point> points = sweep_points(n, full.nand_ops, points_wanted, tears, ring_tear_);
        // A sweep of a spread of points runs all of them; one of every point takes the selection.
        sweep_selection sel = sweep_selection::from_env();
        sel.spread = w.spread;
        if (points_wanted && !sel.one) sel = sweep_selection{};
        const std::string mode = std::string(flush ? "flush" : "no flush");
        u64 ran = 0, attached = 0;
        std::set<std::vector<u64>> seen;
        const u64 first = points.size() * part / parts, end = points.size() * (part + 1) / parts;
        every_point_ = !sel.one && sel.slices == 1 && part + 1 == parts;
        for (u64 i = first; i < end; i++) {
            if (!sel.takes(i)) continue;
            const sweep_point &pt = points[i];
            const std::string where = point_name(pt, n, full.nand_ops);
            SCOPED_TRACE(testing::Message() << w.name << ", " << mode << ": cut point " << i << " of " << points.size()
                                            << ", " << where << " (alone: QTX_SWEEP_POINT=" << i << " and this test's "
                                            << "--gtest_filter)");
            if (getenv("QTX_SWEEP_TRACE")) fprintf(stderr, "sweep: %s, %s, point %lu: %s\n", w.name, mode.c_str(), (unsigned long)i, where.c_str());
            const qtxboard::replayed_cut c = replay_image(rec, pt.cut());
            ASSERT_TRUE(c.reached) << "the recording has the point";
            EXPECT_EQ(c.state.flush, flush) << "the channel armed the flush as the mode asks";
            erase_cuts_ += c.state.under_way == power_state::erase;
            program_cuts_ += c.state.under_way == power_state::program;
            ran++;
            // A cut that leaves the board an earlier point left, with the same record of what the
            // workload had done, is that point's check again: it is not attached again.
            const run_result at = result_at(full, c);
            if (!seen.insert(board_key(c, pt.tear, at)).second) continue;
            check_after(w, at);
            attached++;
            if (HasFatalFailure()) return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const u64 by_entries = points.size() - full.nand_ops * tears.size();
        const std::string of = parts > 1 ? ", part " + std::to_string(part + 1) + " of " + std::to_string(parts) : "";
        printf("sweep: %s, %s%s: %zu cut points (%lu after ring entries, %lu NAND operations x %zu tears), %lu run (%s), "
               "%lu boards attached, %.1f s\n",
               w.name, mode.c_str(), of.c_str(), points.size(), (unsigned long)by_entries, (unsigned long)full.nand_ops,
               tears.size(), (unsigned long)ran, sel.name().c_str(), (unsigned long)attached, secs);
        fflush(stdout);
        RecordProperty("cut_points", static_cast<int>(points.size()));
        RecordProperty("cut_points_run", static_cast<int>(ran));
    }

    // What a check after a replayed cut depends on: the board it leaves (the operations run in
    // full, the one under way and its tear, the flush after it) and the record of the workload
    // at the cut (issued, acknowledged, and long enough before the cut to be past the sync
    // deadlines).
    static std::vector<u64> board_key(const qtxboard::replayed_cut &c, const sweep_tear &tear, const run_result &r) {
        std::vector<u64> k{c.ops_done, static_cast<u64>(c.under_way_op), static_cast<u64>(static_cast<int64_t>(c.flushed))};
        if (c.under_way_op >= 0 && c.state.torn)
            k.push_back(c.state.under_way == power_state::erase ? static_cast<u64>(tear.erase) : 16 + static_cast<u64>(tear.program));
        for (const op_result &o : r.ops)
            k.push_back(u64{o.issued} | u64{o.acked} << 1 |
                        u64{o.acked && c.usec > o.acked_usec && c.usec - o.acked_usec > kDurableAfterUsec} << 2);
        return k;
    }

    // The live path beside the replay: the workload run again for a cut at `pt`, with the board
    // recording up to the cut; the board that cut left must be the one the replay of that
    // recording builds on the base, page for page, and what the live run had acknowledged must
    // be what the replay's counts say it had. Then the attach checks run on the live cut's board.
    void live_check(const sweep_workload &w, const sweep_point &pt) {
        qtxboard::nand_recording rec;
        const run_result live = run(w, pt.after, pt.tear, pt.unit, &rec);
        if (HasFatalFailure()) return;
        // How many ring entries a run takes depends on its timing (what a sync deadline finds to
        // program): a live run may end before a point near the recorded run's end. It has
        // nothing to compare there; the replay of its own recording is what is checked.
        const bool passed = pt.unit == cut_unit::nand_ops ? live.nand_ops > pt.after : live.entries >= pt.after;
        if (!live.cut && !passed) {
            printf("live cut: the run ended before the point (%lu ring entries, %lu NAND operations)\n",
                   (unsigned long)live.entries, (unsigned long)live.nand_ops);
            return;
        }
        ASSERT_TRUE(live.cut) << "the live run was cut";
        // The live cut's board, kept aside while the replay is built in the state directory.
        const std::string live_dir = root_.dir.string() + "-live";
        std::error_code ec;
        std::filesystem::remove_all(live_dir, ec);
        move_files(root_.dir, live_dir);
        const qtxboard::replayed_cut c = replay_image(rec, pt.cut());
        ASSERT_TRUE(c.reached);
        EXPECT_EQ(c.state.under_way, live.state.under_way);
        EXPECT_EQ(c.state.torn, live.state.torn);
        EXPECT_EQ(c.state.flush, live.state.flush);
        EXPECT_EQ(c.state.flushed_pages, live.state.flushed_pages);
        EXPECT_EQ(c.state.ring_entries, live.state.ring_entries);
        EXPECT_EQ(c.state.nand_ops, live.state.nand_ops);
        const run_result replayed = result_at(live, c);
        // An acknowledgement that came after the cut (of completions posted before it) counts for
        // the live run, but its count is the cut's own and says nothing of what came before it.
        for (size_t i = 0; i < w.ops.size(); i++) {
            if (replayed.ops[i].acked) {
                EXPECT_TRUE(live.ops[i].acked) << "op " << i << " acknowledged";
            }
            if (live.ops[i].acked && live.ops[i].acked_in_power) {
                EXPECT_TRUE(replayed.ops[i].acked) << "op " << i << " acknowledged";
            }
            if (live.ops[i].issued) {
                EXPECT_TRUE(replayed.ops[i].issued) << "op " << i << " issued";
            }
        }
        board_desc d = small_board();
        if (board_options) board_options(d);
        u64 differ = 0, programmed = 0;
        for (int p = 0; p < d.pipelines; p++) {
            const std::string f = "/nand" + std::to_string(p) + ".bin";
            qtxboard::nand_array a(d.nand, live_dir + f, saved_dir_ + f), b(d.nand, root_.dir.string() + f, saved_dir_ + f);
            const qtxboard::nand_geometry &g = d.nand;
            std::vector<u8> x(g.raw_bytes()), y(g.raw_bytes());
            for (int bank = 0; bank < g.banks; bank++)
                for (int plane = 0; plane < g.planes; plane++)
                    for (int pad = 0; pad < g.pads(); pad++)
                        for (int block = 0; block < g.blocks; block++)
                            for (int page = 0; page < g.pages(); page++) {
                                bool px = false, py = false;
                                const bool ax = a.programmed(bank, plane, pad, block, page);
                                const bool ay = b.programmed(bank, plane, pad, block, page);
                                programmed += ax;
                                if (ax != ay) {
                                    differ++;
                                    continue;
                                }
                                if (!ax) continue;
                                a.read_stored(bank, plane, pad, block, page, x.data(), &px);
                                b.read_stored(bank, plane, pad, block, page, y.data(), &py);
                                differ += x != y || px != py;
                            }
        }
        EXPECT_EQ(differ, 0u) << "pages where the replayed board differs from the live cut's (of " << programmed
                              << " programmed)";
        // The attach on the live cut's own board.
        for (auto &e : std::filesystem::directory_iterator(root_.dir)) std::filesystem::remove_all(e.path());
        move_files(live_dir, root_.dir);
        std::filesystem::remove_all(live_dir, ec);
        check_after(w, live);
    }

    bool flush_ = true;
    // How a sweep's cuts after ring entries tear what is under way.
    sweep_tear ring_tear_ = kTearPrefix;
    u32 erase_cuts_ = 0, program_cuts_ = 0;
    // The last sweep took every point of its workload's last part (where its NAND operations'
    // cuts are): counts of the cuts there mean something.
    bool every_point_ = false;
    std::vector<std::optional<u32>> base_erase_counts_;

    // The base saved: boards are copies on write of it.
    bool on_base_ = false;
    std::string saved_dir_;

  private:
    int saved_strict_ = -1;
};

}  // namespace storetest
